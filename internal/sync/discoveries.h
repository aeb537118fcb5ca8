#pragma once
// The cached discoveries of the agents that come and go at run time (RuntimeDiscoverable
// adapters, with Config::DynamicAdapterDiscovery): whether each is installed now, the safety
// callback on each new discovery, and the baseline kept across daemon runs in the store root.
// The live scan's loop refreshes them; every availability test of an import, a fan-out or a
// drain reads the cache and asks an adapter only when it holds nothing for it yet.
//
// Who may call: the importer, the target policy, the deferred queue and the loops (which refresh
// it); tests through EngineTestPeer.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "internal/adapter/adapter.h"
#include "internal/sync/engine_core.h"

namespace torvelin::syncd {

class Discoveries {
 public:
  explicit Discoveries(EngineCore& core);

  // Whether the agent may take part now: configured as available (Config::AdapterAvailable)
  // and, for a runtime-discoverable one, installed by its last discovery.
  bool AdapterAvailable(const std::string& agent);
  bool RuntimeAdapterAvailable(adapter::Adapter& ad);
  bool RuntimeAdapterInstalled(adapter::Adapter& ad);
  // The last discovery of the agent (a failed one counts as not installed); asks the adapter
  // only when there is none yet.
  adapter::Discovery CachedRuntimeDiscovery(adapter::Adapter& ad);
  // Calls Config::RuntimeAdapterActivated once per new discovery token of an installed agent.
  void EnsureRuntimeAdapterSafety(adapter::Adapter& ad, const adapter::Discovery& d);

  // Asks every runtime-discoverable adapter again and replaces the cache: the agents installed
  // since the last pass, and those whose discovery changed.
  struct Refreshed {
    std::set<std::string> Newly, Changed;
  };
  Refreshed Refresh();
  // The baseline of the last run (the store root's cache file), or a first discovery of each
  // agent written there; and its write after a refresh.
  void SeedRuntimeDiscoveryBaseline();
  void PersistRuntimeDiscoveryBaseline();

  static bool Discoverable(adapter::Adapter& a);
  // How many times an adapter's Discover() was called (tests bound what one change costs).
  uint64_t AdapterAsks() const { return asks_.load(std::memory_order_relaxed); }

 private:
  // Every ask of an adapter goes through here and is counted.
  base::Result<adapter::Discovery> Ask(adapter::Adapter& ad);

  EngineCore& core_;
  const Config& cfg_;
  std::atomic<uint64_t> asks_{0};

  std::mutex runtime_activation_mu_;  // one activation callback at a time
  std::mutex mu_;                     // guards the tables below
  std::map<std::string, std::string> runtime_discovery_tokens_;
  std::map<std::string, adapter::Discovery> runtime_discovery_cache_;
  std::map<std::string, bool> runtime_discovery_installed_;
  std::map<std::string, std::string> runtime_safety_tokens_;
};

}  // namespace torvelin::syncd
