#pragma once
// The daemon's side of the conflicts endpoints: the records of the conflict store, each analysed
// from its heads' events (read in one pass over the artifact's log that stops at them), cleared
// when its two heads are equivalent, and settled through the one resolve run the command line
// uses too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/conflicts/conflicts.h"
#include "internal/conflicts/resolution.h"
#include "internal/daemon/web_api.h"
#include "internal/tcf/core/store.h"
#include "internal/web/api/conflicts.h"

namespace torvelin::daemon {

// The payload a dashboard resolution carries: "accept-a" and "accept-b" the payload of head 0 or
// 1 (conflicts::HeadPayload), "manual" the typed body (a JSON object with a format as it stands,
// else the kind's payload record around the body exactly as typed).
base::Result<base::RawJSON> WebResolutionPayload(const tcf::Store& store,
                                                 const conflicts::Conflict& c,
                                                 const std::string& action,
                                                 const std::string& manual_body);

// What one resolution run needs of the daemon: the records, the canonical store, and the engine
// that settles a conflict of two agents' files in both (null: the resolution event alone).
struct ConflictResolveDeps {
  conflicts::Store* Conflicts = nullptr;
  tcf::Store* Store = nullptr;
  syncd::Orchestrator* Orch = nullptr;
};

// One resolution run (conflicts::ResolveRecorded) of the record id from source_agent, with this
// device's identifier, settled through the engine when one is wired. The dashboard's resolve and
// the command line's (asked of a running daemon) both go through it.
base::Result<conflicts::ResolveOutcome> ResolveThroughEngine(
    const ConflictResolveDeps& d, const std::string& id, std::string_view source_agent,
    const std::function<base::Result<base::RawJSON>(const conflicts::Conflict&)>& payload);

// The control request "conflict-resolve" of `torvelin conflicts resolve --pick`: head pick of the
// record id, from "torvelin:resolve". Data {"source": the head's agent, "cleared": whether the
// record read went}; a missing or unreadable record is the record store's error.
base::Result<base::RawJSON> ResolvePickedHeadForCommand(const ConflictResolveDeps& d,
                                                        const std::string& id, int64_t pick);

class ConflictsWebAccessor final : public web::api::ConflictsAccessor {
 public:
  explicit ConflictsWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<std::vector<conflicts::Conflict>> List() override;
  std::optional<web::api::ConflictDetail> Get(const std::string& id) override;
  base::Error Resolve(const std::string& id, const std::string& action,
                      const std::string& manual_body) override;
  std::optional<web::api::ConflictListSummary> ListSummary(const conflicts::Conflict& c) override;

 private:
  const WebAPIDeps& d_;
};

}  // namespace torvelin::daemon
