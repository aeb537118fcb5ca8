// The native live scan: every interval it rescans the agents' native roots, re-fills the native
// mirrors of agents whose mirror topology changed and re-runs discovery of agents that can appear
// at run time. Also the runtime-availability test every import, fan-out and drain applies, and
// the discovery baseline kept across daemon runs.

#include <algorithm>
#include <condition_variable>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

std::string JoinSorted(std::vector<std::string> v, std::string_view sep) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out += v[i];
  }
  return out;
}

// Blocks until ctx is done.
void WaitDone(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::DoneCallback cb = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done || ctx.Done(); });
}

bool RuntimeDiscoverable(adapter::Adapter& a) {
  return adapter::Extension<adapter::RuntimeDiscoverable>(a) != nullptr;
}

}  // namespace

// The discovery's identity: two discoveries that differ only in list order or in Detail give
// the same token.
std::string runtimeDiscoveryToken(const adapter::Discovery& d) {
  static constexpr std::string_view kNul("\0", 1);
  return fmt::format(
      "installed={};surfaces={};global={};recursive={};metadata={};files={};runtime={}",
      d.Installed ? "true" : "false", JoinSorted(d.ActiveSurfaces, ","),
      JoinSorted(d.GlobalRoots, kNul), JoinSorted(d.RecursiveRoots, kNul),
      JoinSorted(d.MetadataRoots, kNul), JoinSorted(d.WatchFiles, kNul), d.RuntimeToken);
}

DeferredQueueInspector* Orchestrator::DeferredInspector() {
  return dynamic_cast<DeferredQueueInspector*>(cfg_.Deferred);
}

void Orchestrator::FanOutVia(const base::Context& ctx, adapter::Adapter* source,
                             const std::vector<std::string>& ids, const FanOutOptions& opts) {
  if (cfg_.Fanout != nullptr) {
    (void)cfg_.Fanout->FanOutWithOptions(ctx, source, ids, opts);
  } else {
    (void)FanOutWithOptions(ctx, source, ids, opts);
  }
}

void Orchestrator::RunNativeLiveScan(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero() || !core_.BeginBackground()) return;
  EndBackgroundOnExit end{core_};
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = bgDone_.OnDone(cancel);

  const bool native_roots = !cfg_.AdditionalRoots.empty() || !cfg_.RecursiveRoots.empty() ||
                            !cfg_.MetadataRoots.empty() || !cfg_.WatchFiles.empty();
  bool topology = false, discoverable = false;
  for (const auto& a : cfg_.Adapters) {
    topology = topology || adapter::Extension<adapter::NativeMirrorTopologySource>(*a) != nullptr;
    discoverable = discoverable || RuntimeDiscoverable(*a);
  }
  if (!native_roots && !topology && (!cfg_.DynamicAdapterDiscovery || !discoverable)) {
    WaitDone(run_ctx);
    cancel();
    return;
  }
  base::Ticker ticker(*clock_, interval);
  for (;;) {
    if (!ticker.Wait(run_ctx)) break;
    if (native_roots) ScanNativeRoots(run_ctx);
    if (run_ctx.Done()) break;
    RefreshNativeMirrorTopology(run_ctx);
    if (run_ctx.Done()) break;
    RefreshRuntimeAdapterDiscovery(run_ctx);
  }
  ticker.Stop();
  cancel();
}

adapter::Discovery Orchestrator::CachedRuntimeDiscovery(adapter::Adapter& ad) {
  const std::string name = ad.Name();
  {
    std::lock_guard lock(mu_);
    if (auto it = runtimeDiscoveryCache_.find(name); it != runtimeDiscoveryCache_.end()) {
      return it->second;
    }
  }
  auto d = ad.Discover();  // the first test before any refresh: asked once, outside the lock
  std::lock_guard lock(mu_);
  return runtimeDiscoveryCache_.try_emplace(name, d ? *d : adapter::Discovery{}).first->second;
}

bool Orchestrator::RuntimeAdapterAvailable(adapter::Adapter& ad) {
  if (!cfg_.DynamicAdapterDiscovery || !RuntimeDiscoverable(ad)) return true;
  const adapter::Discovery d = CachedRuntimeDiscovery(ad);
  if (!d.Installed) return false;
  EnsureRuntimeAdapterSafety(ad, d);
  return true;
}

bool Orchestrator::RuntimeAdapterInstalled(adapter::Adapter& ad) {
  if (!cfg_.DynamicAdapterDiscovery || !RuntimeDiscoverable(ad)) return true;
  return CachedRuntimeDiscovery(ad).Installed;
}

void Orchestrator::EnsureRuntimeAdapterSafety(adapter::Adapter& ad, const adapter::Discovery& d) {
  if (!cfg_.DynamicAdapterDiscovery || !cfg_.RuntimeAdapterActivated || !RuntimeDiscoverable(ad)) {
    return;
  }
  const std::string token = runtimeDiscoveryToken(d);
  const std::string name = ad.Name();
  std::lock_guard activation(runtimeActivationMu_);  // one callback at a time
  {
    std::lock_guard lock(mu_);
    auto it = runtimeSafetyTokens_.find(name);
    if (it != runtimeSafetyTokens_.end() && it->second == token) return;
  }
  cfg_.RuntimeAdapterActivated(name, d);
  std::lock_guard lock(mu_);
  runtimeSafetyTokens_[name] = token;
}

void Orchestrator::RefreshNativeMirrorTopology(const base::Context& ctx) {
  std::set<std::string> changed;
  for (const auto& a : cfg_.Adapters) {
    auto* src = adapter::Extension<adapter::NativeMirrorTopologySource>(*a);
    if (src == nullptr) continue;
    std::string token = src->NativeMirrorTopologyToken();
    std::lock_guard lock(mu_);
    auto it = nativeMirrorTopology_.find(a->Name());
    if (it == nativeMirrorTopology_.end() || it->second != token) {
      nativeMirrorTopology_[a->Name()] = token;
      changed.insert(a->Name());
    }
  }
  if (!changed.empty()) RefanNonConversationArtifactsInto(ctx, changed, true, false);
}

void Orchestrator::RefreshRuntimeAdapterDiscovery(const base::Context& ctx) {
  if (!cfg_.DynamicAdapterDiscovery) return;
  std::set<std::string> newly, changed;
  for (const auto& a : cfg_.Adapters) {
    if (!RuntimeDiscoverable(*a)) continue;
    auto d = a->Discover();
    {
      std::lock_guard lock(mu_);
      runtimeDiscoveryCache_[a->Name()] = d ? *d : adapter::Discovery{};
    }
    if (!d) continue;
    if (d->Installed) EnsureRuntimeAdapterSafety(*a, *d);
    const std::string token = runtimeDiscoveryToken(*d);
    const std::string name = a->Name();
    bool had = false, was_installed = false;
    std::string prev;
    {
      std::lock_guard lock(mu_);
      if (auto it = runtimeDiscoveryTokens_.find(name); it != runtimeDiscoveryTokens_.end()) {
        had = true;
        prev = it->second;
        was_installed = runtimeDiscoveryInstalled_[name];
      }
      runtimeDiscoveryTokens_[name] = token;
      runtimeDiscoveryInstalled_[name] = d->Installed;
    }
    if (d->Installed && (!had || !was_installed)) newly.insert(name);
    if (d->Installed && (!had || prev != token)) changed.insert(name);
  }
  if (cfg_.Store == nullptr) return;
  if (!newly.empty()) RefanNonConversationArtifactsInto(ctx, newly, false, true);
  if (!changed.empty()) {
    backfillRunOpts o;
    o.only = changed;
    o.includeSource = true;
    o.apply = true;
    (void)BackfillConversationsRun(ctx, o);
  }
  PersistRuntimeDiscoveryBaseline();
}

bool Orchestrator::PeerAuthoredInboundShell(const tcf::Artifact& art) {
  if (cfg_.Store == nullptr) return false;
  const std::string own = core_.LocalDeviceID();
  return !own.empty() && art.Name.empty() && art.SourcePath.empty() &&
         !art.RemoteOriginDeviceID.empty() && art.RemoteOriginDeviceID != own;
}

void Orchestrator::RefanNonConversationArtifactsInto(const base::Context& ctx,
                                                     const std::set<std::string>& targets,
                                                     bool mirrorsOnly, bool peerShells) {
  for (const char* kind : {tcf::KindMemory, tcf::KindSkill, tcf::KindTool}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) continue;
    for (const auto& art : *listed) {
      if (ctx.Done() || bgDone_.Done()) return;
      auto [primary, name] = BackfillPrimary(art);
      FanOutOptions opts;
      if (art.Scope == tcf::ScopeProject && art.Project) opts.contextDir = art.Project->Path;
      if (mirrorsOnly) opts.sourcePath = art.SourcePath;
      opts.sourceAgent = name;
      opts.mirrorsOnly = mirrorsOnly;
      const std::vector<std::string> ids{art.ArtifactID};
      if (peerShells && primary != nullptr && PeerAuthoredInboundShell(art)) {
        FanOutOptions o = opts;
        o.includePrimary = true;
        o.targets = targets;
        FanOutVia(ctx, primary, ids, o);
        continue;
      }
      std::set<std::string> rest = targets;
      if (peerShells && primary != nullptr && primary->Name() == name && targets.contains(name)) {
        if (FanOutEnabled(name) && !core_.AdapterBlocked(name).second) {
          FanOutOptions o = opts;
          o.includePrimary = true;
          o.targets = std::set<std::string>{name};
          FanOutVia(ctx, primary, ids, o);
        }
        rest.erase(name);
      }
      if (!rest.empty()) {
        FanOutOptions o = opts;
        o.targets = std::move(rest);
        FanOutVia(ctx, primary, ids, o);
      }
    }
  }
}

void Orchestrator::SeedRuntimeDiscoveryBaseline() {
  if (!cfg_.DynamicAdapterDiscovery) return;
  if (auto table = loadRuntimeDiscoveryCache(cfg_.Store->Root())) {
    std::lock_guard lock(mu_);
    for (const auto& [name, st] : *table) {
      runtimeDiscoveryTokens_[name] = st.token;
      runtimeDiscoveryInstalled_[name] = st.installed;
    }
    return;
  }
  runtimeDiscoveryTable table;
  for (const auto& a : cfg_.Adapters) {
    if (!RuntimeDiscoverable(*a)) continue;
    auto d = a->Discover();
    {
      std::lock_guard lock(mu_);
      runtimeDiscoveryCache_[a->Name()] = d ? *d : adapter::Discovery{};
    }
    if (!d) continue;
    table[a->Name()] = {runtimeDiscoveryToken(*d), d->Installed};
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, st] : table) {
      runtimeDiscoveryTokens_[name] = st.token;
      runtimeDiscoveryInstalled_[name] = st.installed;
    }
  }
  (void)writeRuntimeDiscoveryCache(cfg_.Store->Root(), table);
}

void Orchestrator::PersistRuntimeDiscoveryBaseline() {
  if (!cfg_.DynamicAdapterDiscovery || cfg_.Store == nullptr) return;
  runtimeDiscoveryTable table;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, token] : runtimeDiscoveryTokens_) {
      table[name] = {token, runtimeDiscoveryInstalled_[name]};
    }
  }
  (void)writeRuntimeDiscoveryCache(cfg_.Store->Root(),
                                   table);  // a failed write is retried next pass
}

}  // namespace torvelin::syncd
