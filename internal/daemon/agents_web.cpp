/*
 * Builds the web view of the daemon's agents from adapter discovery, the store's records and the
 * orchestrator's notes. Listing and detail take the same route: discover an adapter's roots, fill
 * the common summary, then walk the records once and attribute them by source path or synced
 * agents. The detail also gathers candidate artifacts on that walk and reads their logs, newest
 * artifact first, until older ones can no longer enter the list. A null store, orchestrator or
 * registry leaves counts at zero, switches off or project paths out.
 */
#include "internal/daemon/agents_web.h"

#include <algorithm>
#include <map>

#include "internal/daemon/event_records.h"
#include "internal/project/registry.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"

namespace torvelin::daemon {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The records of every kind (a kind whose listing fails is passed over), in kind order.
void ForEachRecord(const tcf::Store* store,
                   const std::function<void(std::string_view kind, const tcf::Artifact&)>& fn) {
  if (store == nullptr) return;
  for (std::string_view kind : tcf::kAllKinds) {
    auto records = store->ListArtifacts(kind);
    if (!records) continue;
    for (const tcf::Artifact& r : *records) fn(kind, r);
  }
}

// Strict order, newest first: entries with equal timestamps compare false both ways, so the stable
// sort that uses this keeps them in the order they were read.
bool NewerEntry(const web::api::AgentEvent& a, const web::api::AgentEvent& b) {
  return a.Timestamp.After(b.Timestamp);
}

}  // namespace

Attribution AgentAttribution(std::string_view agent, const std::vector<std::string>& roots,
                             const tcf::Artifact& record) {
  Attribution out;
  out.Synced = Contains(record.SyncedAgents, agent);
  if (record.SourcePath.empty()) return out;
  for (std::string_view root : roots) {
    if (root.empty()) continue;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // The slash is put back after trimming so that a match ends at a directory boundary: root
    // /home/a/.codex accepts /home/a/.codex/AGENTS.md but rejects /home/a/.codex-old/notes.md and
    // the root path itself. A root of / trims to nothing and becomes / again.
    const std::string prefix = std::string(root) + "/";
    if (record.SourcePath.starts_with(prefix)) {
      out.UnderRoot = true;
      break;
    }
  }
  return out;
}

std::vector<std::string> AgentWatchedLocations(const project::Registry* registry,
                                               std::string_view agent,
                                               const adapter::Discovery& discovery) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    if (!p.empty() && !Contains(out, p)) out.push_back(p);
  };
  // Roots go in first and the first of equal entries stays, so a project path that is also a root
  // keeps the root's position.
  for (const std::string& r : discovery.GlobalRoots) add(r);
  for (const std::string& r : discovery.RecursiveRoots) add(r);
  if (registry == nullptr) return out;
  std::vector<project::Entry> projects = registry->List();
  std::sort(projects.begin(), projects.end(),
            [](const project::Entry& a, const project::Entry& b) { return a.Path < b.Path; });
  for (const project::Entry& e : projects) {
    if (e.EffectiveScope() != "local") continue;
    if (!e.Agents.empty() && !Contains(e.Agents, agent)) continue;
    add(e.Path);
  }
  return out;
}

base::Result<std::vector<tcf::Event>> AgentsWebAccessor::ReadEvents(std::string_view kind,
                                                                    std::string_view id) {
  if (read_events_) return read_events_(kind, id);
  return d_.Store->ReadEvents(kind, id);
}

web::api::AgentSummary AgentsWebAccessor::Summary(adapter::Adapter& a,
                                                  const adapter::Discovery& discovery) {
  web::api::AgentSummary s;
  s.Name = a.Name();
  s.Version = a.Version();
  s.Surfaces = a.Capabilities().Surfaces;
  s.ActiveSurfaces = discovery.ActiveSurfaces;
  s.Installed = discovery.Installed;
  // Holds when there is no orchestrator or its notes have no state for this agent; List and Get
  // overwrite it otherwise.
  s.SyncState = "idle";
  s.GlobalRoots = discovery.GlobalRoots;
  s.SyncEnabled = d_.Orch != nullptr && d_.Orch->FanOutEnabled(s.Name);
  return s;
}

std::vector<web::api::AgentSummary> AgentsWebAccessor::List() {
  std::map<std::string, std::string> states;
  base::Time last;
  if (d_.Orch != nullptr) {
    states = d_.Orch->Notes().AdapterStates();
    last = d_.Orch->Notes().LastActivity();
  }
  std::vector<web::api::AgentSummary> out;
  // Runs parallel to out: roots[i] belongs to out[i] until the counting is done, which is why the
  // sort by name comes after it.
  std::vector<std::vector<std::string>> roots;
  for (const AdapterPtr& a : d_.Adapters) {
    if (!a) continue;
    adapter::Discovery discovery = DiscoveryFor(d_, a.get());
    web::api::AgentSummary s = Summary(*a, discovery);
    if (auto it = states.find(s.Name); it != states.end()) {
      s.SyncState = it->second;
      s.LastActivity = last;
    }
    out.push_back(std::move(s));
    roots.push_back(std::move(discovery.GlobalRoots));
  }
  // One pass over the records counts for every agent.
  ForEachRecord(d_.Store, [&](std::string_view, const tcf::Artifact& r) {
    for (size_t i = 0; i < out.size(); ++i) {
      Attribution at = AgentAttribution(out[i].Name, roots[i], r);
      // One record can count for several agents, but just once for an agent that both has it under
      // a root and is synced.
      if (at.UnderRoot || at.Synced) ++out[i].ArtifactCount;
    }
  });
  std::sort(out.begin(), out.end(),
            [](const web::api::AgentSummary& x, const web::api::AgentSummary& y) {
              return x.Name < y.Name;
            });
  return out;
}

std::optional<web::api::AgentDetail> AgentsWebAccessor::Get(const std::string& name) {
  adapter::Adapter* found = nullptr;
  for (const AdapterPtr& a : d_.Adapters) {
    if (a && a->Name() == name) {
      found = a.get();
      break;
    }
  }
  if (found == nullptr) return std::nullopt;
  web::api::AgentDetail detail;
  const adapter::ArtifactSupport support = found->Capabilities().Artifacts;
  for (auto [on, kind] :
       {std::pair{support.Memory, tcf::kKindMemory}, std::pair{support.Skill, tcf::kKindSkill},
        std::pair{support.Tool, tcf::kKindTool},
        std::pair{support.Conversation, tcf::kKindConversation}}) {
    if (on) detail.Namespaces.emplace_back(kind);
  }
  adapter::Discovery discovery = DiscoveryFor(d_, found);
  // Assigns just the base part of detail, so the Namespaces set above survive. It replaces the
  // whole summary, so the watched locations, state and last activity have to be set after it.
  static_cast<web::api::AgentSummary&>(detail) = Summary(*found, discovery);
  detail.GlobalRoots = AgentWatchedLocations(d_.ProjectReg, name, discovery);
  if (d_.Orch != nullptr) {
    std::map<std::string, std::string> states = d_.Orch->Notes().AdapterStates();
    if (auto it = states.find(name); it != states.end()) detail.SyncState = it->second;
    detail.LastActivity = d_.Orch->Notes().LastActivity();
  }
  // One pass over the records gives the count and the artifacts whose events may show.
  const bool fan_out = detail.SyncEnabled;
  std::vector<Candidate> candidates;
  ForEachRecord(d_.Store, [&](std::string_view kind, const tcf::Artifact& r) {
    // Takes the discovered global roots, not detail.GlobalRoots: that list may now also hold
    // recursive roots and project paths, which do not make an artifact the agent's own.
    Attribution at = AgentAttribution(name, discovery.GlobalRoots, r);
    if (at.UnderRoot || at.Synced) ++detail.ArtifactCount;
    // With fan-out off a synced copy still counts, but its events are left out.
    if (at.UnderRoot || (at.Synced && fan_out)) {
      candidates.push_back({std::string(kind), r.ArtifactID, r.Name, r.UpdatedAt, at.UnderRoot});
    }
  });
  detail.RecentEvents = RecentEvents(name, std::move(candidates), kRecentEvents);
  return detail;
}

std::vector<web::api::AgentEvent> AgentsWebAccessor::RecentEvents(const std::string& agent,
                                                                  std::vector<Candidate> candidates,
                                                                  int limit) {
  std::vector<web::api::AgentEvent> entries;
  if (d_.Store == nullptr || limit <= 0) return entries;
  const std::string device = d_.Orch != nullptr ? d_.Orch->LocalDeviceID() : "";
  // Newest artifact first lets the loop below stop at the first candidate that is too old, since
  // the rest are no newer.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.UpdatedAt.After(b.UpdatedAt); });
  const auto keep_newest = [&] {
    std::stable_sort(entries.begin(), entries.end(), NewerEntry);
    if (entries.size() > static_cast<size_t>(limit)) entries.resize(limit);
  };
  for (const Candidate& c : candidates) {
    // A log is added whole, so entries may pass the limit between checks. Once trimmed,
    // entries.back() is the oldest entry that would be shown: if the 25th of 25 is at second 4, a
    // candidate updated at second 4 or earlier ends the loop.
    if (entries.size() >= static_cast<size_t>(limit)) {
      keep_newest();
      // Every event of an older artifact is at most as new as its record's update time.
      if (!c.UpdatedAt.After(entries.back().Timestamp)) break;
    }
    auto events = ReadEvents(c.Kind, c.ID);
    // An unreadable log costs its own events and nothing else; older candidates may then fill the
    // places.
    if (!events) continue;
    for (const tcf::Event& ev : *events) {
      web::api::AgentEvent e;
      e.Timestamp = ev.Timestamp;
      e.Type = EventRecordType(ev, device);
      if (e.Type == "artifact.checkpoint") {
        e.Detail = "internal checkpoint";
      } else if (e.Type == "artifact.synced") {
        e.Detail = "synced " + c.Kind + " from another device";
      } else if (c.Owned) {
        e.Detail = "imported " + c.Kind;
      } else {
        e.Detail = "received " + c.Kind;
        const std::string& source = ev.Provenance.SourceAgent;
        if (!source.empty() && source != agent) {
          // Another agent as the source turns the type into a synced one: for codex, a memory
          // written by claude-code reads "received memory from claude-code", while a copy whose
          // source is codex itself keeps its type and has no "from".
          e.Detail += " from " + source;
          e.Type = "artifact.synced";
        }
      }
      if (!c.Name.empty()) e.Detail += " \u00b7 " + c.Name;
      entries.push_back(std::move(e));
    }
  }
  // The loop can end right after reading a log, with entries unsorted or over the limit, so the
  // trim is needed once more.
  keep_newest();
  return entries;
}

}  // namespace torvelin::daemon
