/*
 * Turns a stored event and its artifact into the record the dashboard shows. EventRecordType
 * classifies the event first, and EventRecordFor derives the action and origin from that type.
 * Names, scope, targets and paths come from the artifact, so events of one artifact share them,
 * while the time and the agent come from the event itself.
 */
#include "internal/daemon/event_records.h"

#include <algorithm>

#include "internal/adapter/host_defaults.h"
#include "internal/agents/registry.h"

namespace torvelin::daemon {

// The snapshot test comes first, so a snapshot written on another device is still a checkpoint. If
// either device identifier is empty, the event counts as imported.
std::string EventRecordType(const tcf::Event& event, std::string_view local_device_id) {
  if (event.Type == tcf::kEventTypeSnapshot) return "artifact.checkpoint";
  const std::string& device = event.Provenance.DeviceID;
  if (!local_device_id.empty() && !device.empty() && device != local_device_id) {
    return "artifact.synced";
  }
  return "artifact.imported";
}

web::api::EventRecord EventRecordFor(std::string_view kind, std::string_view local_device_id,
                                     const tcf::Artifact& record, const tcf::Event& event) {
  web::api::EventRecord r;
  // Nanoseconds to milliseconds: 1500000000 gives 1500. The event backfill replaces this value
  // with the key of the header it read.
  r.Seq = event.Timestamp.UnixNanos() / 1000000;
  r.Type = EventRecordType(event, local_device_id);
  r.Timestamp = event.Timestamp;
  r.ArtifactID = record.ArtifactID;
  r.Kind = std::string(kind);
  r.Name = record.Name;
  r.Scope = record.Scope;
  // Plug-in adapters and the program's own tools ("torvelin:web-fork") name no agent.
  if (agents::Find(event.Provenance.SourceAgent) != nullptr) r.Agent = event.Provenance.SourceAgent;
  r.TargetAgents = EventTargetAgents(record.SyncedAgents);
  if (r.Type == "artifact.checkpoint") {
    r.Action = "checkpointed";
    r.Origin = "system";
  } else if (r.Type == "artifact.synced") {
    r.Action = "synced";
    r.Origin = "remote";
  } else {
    // An imported event of an artifact that has target agents shows the action "synced", while its
    // type stays "artifact.imported" and its origin "local".
    r.Action = r.TargetAgents.empty() ? "imported" : "synced";
    r.Origin = "local";
  }
  r.SourcePath = RedactedDisplayPath(record.SourcePath);
  if (record.Project) {
    r.ProjectID = record.Project->ID;
    r.ProjectPath = RedactedDisplayPath(record.Project->Path);
  }
  return r;
}

std::vector<std::string> EventTargetAgents(const std::vector<std::string>& agents) {
  std::vector<std::string> out;
  for (const std::string& a : agents) {
    if (!a.empty()) out.push_back(a);
  }
  // std::unique removes adjacent duplicates, so the sort must come first: b, a, b becomes a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string RedactedDisplayPathFor(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (path.empty() || home.empty() || home == "/" || !path.starts_with(home)) {
    return std::string(path);
  }
  if (path.size() == home.size()) return "~";
  if (path[home.size()] != '/') return std::string(path);  // "/home/ab" is not inside "/home/a"
  // The rest keeps its leading slash: with home "/home/a", "/home/a/x" becomes "~/x".
  return "~" + std::string(path.substr(home.size()));
}

std::string RedactedDisplayPath(const std::string& path) {
  if (path.empty()) return "";
  return RedactedDisplayPathFor(path, adapter::DefaultHomeDir());
}

}  // namespace torvelin::daemon
