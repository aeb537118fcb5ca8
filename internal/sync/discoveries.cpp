// The cached discoveries of the agents that come and go at run time, and their baseline.

#include "internal/sync/discoveries.h"

#include <algorithm>

#include "internal/sync/loops.h"
#include "internal/sync/scan_cache.h"

namespace torvelin::syncd {

namespace {

// Sorts its own copy, so the caller's list keeps its order. {"b", "a"} with "," gives "a,b";
// duplicates stay, and an empty list gives an empty string.
std::string JoinSorted(std::vector<std::string> v, std::string_view sep) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out += v[i];
  }
  return out;
}

}  // namespace

Discoveries::Discoveries(EngineCore& core) : core_(core), cfg_(core.Cfg()) {}

// Relaxed order is enough because the counter is only a tally; no other data is published through
// it.
base::Result<adapter::Discovery> Discoveries::Ask(adapter::Adapter& ad) {
  asks_.fetch_add(1, std::memory_order_relaxed);
  return ad.Discover();
}

bool Discoveries::Discoverable(adapter::Adapter& a) {
  return adapter::Extension<adapter::RuntimeDiscoverable>(a) != nullptr;
}

// The discovery's identity: two discoveries that differ only in list order or in Detail give
// the same token.
std::string RuntimeDiscoveryToken(const adapter::Discovery& d) {
  // The length is given because a view built from the literal alone would end at the NUL and be
  // empty. A path cannot contain a NUL, so joined roots cannot run together into the same text as
  // a different list.
  static constexpr std::string_view kNul("\0", 1);
  // These tokens are also stored in the baseline file. Changing this format makes the stored ones
  // differ, and the next refresh then reports every installed agent as changed.
  return fmt::format(
      "installed={};surfaces={};global={};recursive={};metadata={};files={};runtime={}",
      d.Installed ? "true" : "false", JoinSorted(d.ActiveSurfaces, ","),
      JoinSorted(d.GlobalRoots, kNul), JoinSorted(d.RecursiveRoots, kNul),
      JoinSorted(d.MetadataRoots, kNul), JoinSorted(d.WatchFiles, kNul), d.RuntimeToken);
}

// The configured test can only veto. A name with no adapter behind it counts as available once
// that test has passed.
bool Discoveries::AdapterAvailable(const std::string& agent) {
  if (cfg_.AdapterAvailable && !cfg_.AdapterAvailable(agent)) return false;
  adapter::Adapter* ad = core_.AdapterNamed(agent);
  return ad == nullptr || RuntimeAdapterAvailable(*ad);
}

adapter::Discovery Discoveries::CachedRuntimeDiscovery(adapter::Adapter& ad) {
  const std::string name = ad.Name();
  {
    std::lock_guard lock(mu_);
    if (auto it = runtime_discovery_cache_.find(name); it != runtime_discovery_cache_.end()) {
      return it->second;
    }
  }
  auto d = Ask(ad);  // the first test before any refresh: asked once, outside the lock
  std::lock_guard lock(mu_);
  // If a refresh or another caller filled the entry during the ask, try_emplace keeps theirs and
  // drops this answer. A failed ask is stored as an empty discovery, so it is not repeated until a
  // refresh replaces it.
  return runtime_discovery_cache_.try_emplace(name, d ? *d : adapter::Discovery{}).first->second;
}

// The safety callback for this discovery has finished before true is returned, so no caller goes
// on to use an agent ahead of it. RuntimeAdapterInstalled gives the same answer without that step.
bool Discoveries::RuntimeAdapterAvailable(adapter::Adapter& ad) {
  if (!cfg_.DynamicAdapterDiscovery || !Discoverable(ad)) return true;
  const adapter::Discovery d = CachedRuntimeDiscovery(ad);
  if (!d.Installed) return false;
  EnsureRuntimeAdapterSafety(ad, d);
  return true;
}

bool Discoveries::RuntimeAdapterInstalled(adapter::Adapter& ad) {
  if (!cfg_.DynamicAdapterDiscovery || !Discoverable(ad)) return true;
  return CachedRuntimeDiscovery(ad).Installed;
}

void Discoveries::EnsureRuntimeAdapterSafety(adapter::Adapter& ad, const adapter::Discovery& d) {
  if (!cfg_.DynamicAdapterDiscovery || !cfg_.RuntimeAdapterActivated || !Discoverable(ad)) {
    return;
  }
  const std::string token = RuntimeDiscoveryToken(d);
  const std::string name = ad.Name();
  // Taken before mu_, and mu_ is not held during the callback, which may therefore read the cache.
  // The callback must not itself lead back here with a token not yet recorded, since this mutex is
  // not recursive.
  std::lock_guard activation(runtime_activation_mu_);  // one callback at a time
  {
    // Tested after the wait for the activation lock: a second thread with the same token finds it
    // recorded by the first and returns without another call.
    std::lock_guard lock(mu_);
    auto it = runtime_safety_tokens_.find(name);
    if (it != runtime_safety_tokens_.end() && it->second == token) return;
  }
  cfg_.RuntimeAdapterActivated(name, d);
  std::lock_guard lock(mu_);
  runtime_safety_tokens_[name] = token;
}

Discoveries::Refreshed Discoveries::Refresh() {
  Refreshed r;
  if (!cfg_.DynamicAdapterDiscovery) return r;
  std::set<std::string>& newly = r.Newly;
  std::set<std::string>& changed = r.Changed;
  for (const auto& a : cfg_.Adapters) {
    if (!Discoverable(*a)) continue;
    auto d = Ask(*a);
    {
      std::lock_guard lock(mu_);
      // A failed ask empties the cache entry but leaves the baseline alone. An agent that fails
      // one pass and returns with its old token is therefore neither new nor changed.
      runtime_discovery_cache_[a->Name()] = d ? *d : adapter::Discovery{};
    }
    if (!d) continue;
    if (d->Installed) EnsureRuntimeAdapterSafety(*a, *d);
    const std::string token = RuntimeDiscoveryToken(*d);
    const std::string name = a->Name();
    bool had = false, was_installed = false;
    std::string prev;
    {
      std::lock_guard lock(mu_);
      // The old token and state must be read before they are overwritten below, as both
      // comparisons depend on them.
      if (auto it = runtime_discovery_tokens_.find(name); it != runtime_discovery_tokens_.end()) {
        had = true;
        prev = it->second;
        was_installed = runtime_discovery_installed_[name];
      }
      runtime_discovery_tokens_[name] = token;
      runtime_discovery_installed_[name] = d->Installed;
    }
    // The token includes the installed flag, so an agent going from absent to installed lands in
    // both sets. One that was uninstalled lands in neither.
    if (d->Installed && (!had || !was_installed)) newly.insert(name);
    if (d->Installed && (!had || prev != token)) changed.insert(name);
  }
  return r;
}

// Must run before the first Refresh; with no baseline, that pass would report every installed
// agent as new and changed. Seeding itself makes no safety callback.
void Discoveries::SeedRuntimeDiscoveryBaseline() {
  if (!cfg_.DynamicAdapterDiscovery) return;
  if (auto table = LoadRuntimeDiscoveryCache(cfg_.Store->Root())) {
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, st] : *table) {
        runtime_discovery_tokens_[name] = st.Token;
        runtime_discovery_installed_[name] = st.Installed;
      }
    }
    // The baseline is what the last run saw; the cache holds what is installed now, asked once
    // here so that no change has to ask before the first refresh.
    for (const auto& a : cfg_.Adapters) {
      if (Discoverable(*a)) (void)CachedRuntimeDiscovery(*a);
    }
    return;
  }
  RuntimeDiscoveryTable table;
  for (const auto& a : cfg_.Adapters) {
    if (!Discoverable(*a)) continue;
    auto d = Ask(*a);
    {
      std::lock_guard lock(mu_);
      runtime_discovery_cache_[a->Name()] = d ? *d : adapter::Discovery{};
    }
    if (!d) continue;
    // Only answered asks enter the baseline. An agent whose ask failed stays unknown, and its
    // first successful refresh as installed reports it as new.
    table[a->Name()] = {RuntimeDiscoveryToken(*d), d->Installed};
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, st] : table) {
      runtime_discovery_tokens_[name] = st.Token;
      runtime_discovery_installed_[name] = st.Installed;
    }
  }
  (void)WriteRuntimeDiscoveryCache(cfg_.Store->Root(), table);
}

// Copies the tables under the lock and writes the file after releasing it, so availability tests
// do not wait on the disk.
void Discoveries::PersistRuntimeDiscoveryBaseline() {
  if (!cfg_.DynamicAdapterDiscovery || cfg_.Store == nullptr) return;
  RuntimeDiscoveryTable table;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, token] : runtime_discovery_tokens_) {
      table[name] = {token, runtime_discovery_installed_[name]};
    }
  }
  (void)WriteRuntimeDiscoveryCache(cfg_.Store->Root(),
                                   table);  // a failed write is retried next pass
}

}  // namespace torvelin::syncd
