/*
 * Turns the configured adapters into what the daemon runs and watches. Disabled adapters are
 * dropped from the list, discovery records one result per adapter name, and those results then
 * select the adapters to run and the paths to watch. Discovery has to come before both selections,
 * since an adapter without a recorded result counts as not installed. Adapters with runtime
 * discovery stay in even when they are not installed. A separate part hands a new device
 * identifier to each component that is present.
 */
#include "internal/daemon/adapter_set.h"

#include <algorithm>

#include "internal/agents/registry.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/daemon/remote_stack.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {
namespace {

std::string ListText(const std::vector<std::string>& v) { return base::QuotedList(v); }

}  // namespace

const std::vector<std::string>& BuiltinAdapterOrder() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and the order cannot change between calls.
  static const std::vector<std::string> kOrder = agents::IDs();
  return kOrder;
}

std::vector<AdapterPtr> DropDisabledAdapters(const std::vector<AdapterPtr>& adapters,
                                             const std::set<std::string>& disabled,
                                             const std::string& state_file, base::Logger& lg) {
  std::vector<AdapterPtr> kept;
  for (const AdapterPtr& a : adapters) {
    if (disabled.contains(a->Name())) {
      lg.Info("adapter disabled by user; skipping", {{"name", a->Name()}, {"state-file", state_file}});
      continue;
    }
    kept.push_back(a);
  }
  return kept;
}

std::set<std::string> ReservedPluginNames(const std::set<std::string>& disabled) {
  // Starting from the disabled names keeps the name of a disabled plug-in reserved too, not just
  // those of the built-in agents.
  std::set<std::string> names = disabled;
  names.insert(BuiltinAdapterOrder().begin(), BuiltinAdapterOrder().end());
  return names;
}

std::vector<AdapterPluginStatus> AdapterPluginStatuses(plugin::manager::Manager& plugins) {
  std::vector<AdapterPluginStatus> out;
  for (plugin::manager::PluginStatus& p : plugins.Statuses()) {
    out.push_back(AdapterPluginStatus{.Name = std::move(p.Name),
                                      .Version = std::move(p.Version),
                                      .State = std::move(p.State)});
  }
  return out;
}

Discoveries DiscoverAdapters(const std::vector<AdapterPtr>& adapters, base::Logger& lg) {
  Discoveries out;
  for (const AdapterPtr& a : adapters) {
    auto d = a->Discover();
    if (!d) {
      lg.Warn("adapter discovery failed; treating as not-installed",
              {{"name", a->Name()}, {"err", d.error()}});
      adapter::Discovery none;
      none.Detail = d.error().Message();
      // The failed adapter still gets an entry, so the error text can be looked up under its name,
      // and the loop goes on to the next adapter.
      out[a->Name()] = std::move(none);
      continue;
    }
    lg.Info("agent discovery", {{"name", a->Name()},
                                {"installed", d->Installed},
                                {"roots", ListText(d->GlobalRoots)},
                                {"detail", d->Detail}});
    // Moved only after the log call above has read the fields.
    out[a->Name()] = std::move(*d);
  }
  return out;
}

std::vector<AdapterPtr> RuntimeAdaptersFrom(const std::vector<AdapterPtr>& adapters,
                                            const Discoveries& discoveries) {
  std::vector<AdapterPtr> out;
  for (const AdapterPtr& a : adapters) {
    auto it = discoveries.find(a->Name());
    bool installed = it != discoveries.end() && it->second.Installed;
    if (installed || adapter::Extension<adapter::RuntimeDiscoverable>(*a) != nullptr) {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> AppendUniquePaths(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& extra) {
  // The existing entries are copied as they stand, empty ones and duplicates included; cleaning
  // affects only the comparison set and what is added.
  std::vector<std::string> out = existing;
  std::set<std::string> known;
  for (const std::string& p : existing) {
    if (!p.empty()) known.insert(base::filepath::Clean(p));
  }
  for (const std::string& p : extra) {
    if (p.empty()) continue;
    std::string c = base::filepath::Clean(p);
    // insert reports whether the path was new. With "/a/../b" existing, an extra "/b/" cleans to
    // the known "/b" and is dropped, while "/d//e/." is added as "/d/e" and blocks a later "/d/e".
    if (known.insert(c).second) out.push_back(c);
  }
  return out;
}

adapter::Discovery MergeDiscoveryRoots(const adapter::Discovery& base,
                                       const adapter::Discovery& candidate) {
  // Installed stays as in base, so candidate roots alone never mark an adapter as installed.
  adapter::Discovery out = base;
  out.GlobalRoots = AppendUniquePaths(base.GlobalRoots, candidate.GlobalRoots);
  out.RecursiveRoots = AppendUniquePaths(base.RecursiveRoots, candidate.RecursiveRoots);
  out.MetadataRoots = AppendUniquePaths(base.MetadataRoots, candidate.MetadataRoots);
  out.WatchFiles = AppendUniquePaths(base.WatchFiles, candidate.WatchFiles);
  return out;
}

std::vector<std::string> WatchRoots::Combined() const {
  std::vector<std::string> out = Global;
  out.insert(out.end(), Recursive.begin(), Recursive.end());
  out.insert(out.end(), Metadata.begin(), Metadata.end());
  return out;
}

WatchRoots CollectWatchRoots(const std::vector<AdapterPtr>& adapters,
                             const Discoveries& discoveries, base::Logger& lg) {
  WatchRoots w;
  // Shared by all four lists and all adapters, so the first list to bring a path keeps it. Paths
  // are compared as written, without cleaning.
  std::set<std::string> seen;
  auto collect = [&](std::vector<std::string>& list, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      if (seen.insert(p).second) list.push_back(p);
    }
  };
  for (const AdapterPtr& a : adapters) {
    const std::string name = a->Name();
    adapter::Discovery d;
    if (auto it = discoveries.find(name); it != discoveries.end()) d = it->second;
    auto* runtime = adapter::Extension<adapter::RuntimeDiscoverable>(*a);
    // Merged before the chooser below runs, so the chooser sees the candidate roots as well as the
    // discovered ones.
    if (runtime != nullptr) d = MergeDiscoveryRoots(d, runtime->CandidateDiscovery());
    if (!d.Installed && runtime == nullptr) continue;
    // Taken after the skip above, so a skipped adapter has no entry, while one that is kept has an
    // entry even if it ends up with no paths. References into a std::map survive later insertions.
    std::vector<std::string>& mine = w.ByAdapter[name];
    if (auto* chooser = adapter::Extension<adapter::WatchedRootsChooser>(*a)) {
      d = chooser->WatchedRoots(d);
    }
    // These lists bypass the shared set: a path that two adapters report appears under both here,
    // but once in the combined lists. They keep the order global, recursive, metadata, files and
    // are not sorted.
    for (const auto* list : {&d.GlobalRoots, &d.RecursiveRoots, &d.MetadataRoots, &d.WatchFiles}) {
      mine.insert(mine.end(), list->begin(), list->end());
    }
    collect(w.Global, d.GlobalRoots);
    collect(w.Recursive, d.RecursiveRoots);
    collect(w.Metadata, d.MetadataRoots);
    collect(w.Files, d.WatchFiles);
  }
  // Sorting waits until every adapter is collected, because the order of the adapters decides
  // which list a shared path lands in.
  for (auto* list : {&w.Global, &w.Recursive, &w.Metadata, &w.Files}) {
    std::sort(list->begin(), list->end());
  }
  if (!w.Global.empty() || !w.Recursive.empty() || !w.Metadata.empty() || !w.Files.empty()) {
    lg.Info("watching discovered native roots", {{"roots", ListText(w.Global)},
                                                 {"recursiveRoots", ListText(w.Recursive)},
                                                 {"metadataRoots", ListText(w.Metadata)},
                                                 {"watchFiles", ListText(w.Files)}});
  }
  return w;
}

void DeviceIdentity::Apply(const std::string& id, RemoteRunner* runner,
                           syncd::Orchestrator* engine, const std::vector<AdapterPtr>& adapters,
                           ControlServer* control) {
  // Held for the whole hand-over, so two concurrent changes cannot leave some parts with one
  // identifier and the rest with the other.
  std::lock_guard l(mu_);
  ApplyLocked(id, runner, engine, adapters, control);
}

// Being static, it cannot take the mutex itself. A caller that holds lock() must use this one,
// since Apply would lock the same non-recursive mutex again.
void DeviceIdentity::ApplyLocked(const std::string& id, RemoteRunner* runner,
                                 syncd::Orchestrator* engine,
                                 const std::vector<AdapterPtr>& adapters, ControlServer* control) {
  if (id.empty()) return;
  if (runner != nullptr) runner->SetDeviceID(id);
  if (engine != nullptr) engine->SetLocalDeviceID(id);
  for (const AdapterPtr& a : adapters) {
    if (auto* s = adapter::Extension<adapter::DeviceIDSetter>(*a)) s->SetDeviceID(id);
  }
  if (control != nullptr) control->SetLocalDeviceID(id);
}

}  // namespace torvelin::daemon
