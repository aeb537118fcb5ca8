#pragma once
// The daemon's adapter set and what it derives from the adapters' discoveries: the adapters the
// engine runs, the directories it watches, and the hand-over of a new device identifier to every
// part that stamps it.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/base/log.h"
#include "internal/daemon/control.h"
#include "internal/plugin/manager/manager.h"

namespace torvelin::syncd {
class Orchestrator;
}

namespace torvelin::daemon {

class ControlServer;
class RemoteRunner;

using AdapterPtr = std::shared_ptr<adapter::Adapter>;
using Discoveries = std::map<std::string, adapter::Discovery>;

// The built-in agents in the daemon's fixed order.
const std::vector<std::string>& BuiltinAdapterOrder();

// The adapters in their order without those named in disabled; each one left out is logged as
// "adapter disabled by user; skipping" with name and state-file.
std::vector<AdapterPtr> DropDisabledAdapters(const std::vector<AdapterPtr>& adapters,
                                             const std::set<std::string>& disabled,
                                             const std::string& state_file, base::Logger& lg);

// The names no adapter plug-in may take: the built-in agents' and every disabled one's.
std::set<std::string> ReservedPluginNames(const std::set<std::string>& disabled);

// The loaded adapter plug-ins with their states, as the control socket's status shows them.
std::vector<AdapterPluginStatus> AdapterPluginStatuses(plugin::manager::Manager& plugins);

// Discovers every adapter in order. A failure is logged as "adapter discovery failed; treating
// as not-installed" and recorded as not installed with the error's text as Detail; a success is
// logged as "agent discovery" (name, installed, roots, detail).
Discoveries DiscoverAdapters(const std::vector<AdapterPtr>& adapters, base::Logger& lg);

// The installed adapters and those that offer runtime discovery, in the given order.
std::vector<AdapterPtr> RuntimeAdaptersFrom(const std::vector<AdapterPtr>& adapters,
                                            const Discoveries& discoveries);

// existing, then each cleaned extra path not yet among the cleaned existing ones.
std::vector<std::string> AppendUniquePaths(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& extra);

// base with the candidate's four root lists added (AppendUniquePaths); other fields are base's.
adapter::Discovery MergeDiscoveryRoots(const adapter::Discovery& base,
                                       const adapter::Discovery& candidate);

struct WatchRoots {
  std::vector<std::string> Global;
  std::vector<std::string> Recursive;
  std::vector<std::string> Metadata;
  std::vector<std::string> Files;
  std::map<std::string, std::vector<std::string>> ByAdapter;
  // Global, then recursive, then metadata roots (not the files).
  std::vector<std::string> Combined() const;
};

// The watch roots of the adapters (in order): a path is collected once, under the first list it
// came in; each list is sorted. Logs "watching discovered native roots" when any list is
// non-empty.
WatchRoots CollectWatchRoots(const std::vector<AdapterPtr>& adapters,
                             const Discoveries& discoveries, base::Logger& lg);

// Hands device identifiers to the remote runner, the engine, the adapters and the control server
// together; one process-wide lock orders every change.
class DeviceIdentity {
 public:
  // An empty identifier changes nothing. runner, engine and control may be null.
  void Apply(const std::string& id, RemoteRunner* runner, syncd::Orchestrator* engine,
             const std::vector<AdapterPtr>& adapters, ControlServer* control);
  // As Apply, for a caller that holds lock() already.
  static void ApplyLocked(const std::string& id, RemoteRunner* runner,
                          syncd::Orchestrator* engine, const std::vector<AdapterPtr>& adapters,
                          ControlServer* control);
  std::mutex& lock() { return mu_; }

 private:
  std::mutex mu_;
};

}  // namespace torvelin::daemon
