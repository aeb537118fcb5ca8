#pragma once
// How the web answers show store events and local paths: the event record of one event (the
// agents endpoints, the event backfill), its target agents, and the display form of a path (the
// user's home directory as "~").

#include <string>
#include <string_view>
#include <vector>

#include "internal/tcf/core/records.h"
#include "internal/web/api/agents.h"

namespace torvelin::daemon {

// "artifact.checkpoint" for a snapshot event; "artifact.synced" for an event written on another
// device (both identifiers known and different); else "artifact.imported".
std::string EventRecordType(const tcf::Event& event, std::string_view local_device_id);

// The record of event, one of record's, for the dashboard (every field but Data).
// local_device_id is this device's identifier, empty when there is none.
web::api::EventRecord EventRecordFor(std::string_view kind, std::string_view local_device_id,
                                     const tcf::Artifact& record, const tcf::Event& event);

// The distinct non-empty names, sorted; empty when there are none.
std::vector<std::string> EventTargetAgents(const std::vector<std::string>& agents);

// path with the user's home directory shown as "~": the home itself becomes "~" and a path
// inside it "~/..."; any other path, and every path while the home is "/" or unknown, is given
// unchanged.
std::string RedactedDisplayPath(const std::string& path);
// The same for a given home directory (trailing slashes ignored).
std::string RedactedDisplayPathFor(std::string_view path, std::string_view home);

}  // namespace torvelin::daemon
