// The native live scan: every interval it rescans the agents' native roots, re-fills the native
// mirrors of agents whose mirror topology changed and refreshes the discoveries of agents that
// can appear at run time (writing into those that appeared or changed).

#include <algorithm>
#include <condition_variable>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace {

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

}  // namespace

DeferredQueueInspector* Orchestrator::DeferredInspector() {
  return dynamic_cast<DeferredQueueInspector*>(cfg_.Deferred);
}

void Orchestrator::FanOutVia(const base::Context& ctx, adapter::Adapter* source,
                             const std::vector<std::string>& ids, const FanOutOptions& opts) {
  if (cfg_.Fanout != nullptr) {
    (void)cfg_.Fanout->FanOutWithOptions(ctx, source, ids, opts);
  } else {
    (void)writer_.FanOutWithOptions(ctx, source, ids, opts);
  }
}

void Orchestrator::RunNativeLiveScan(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero() || !core_.BeginBackground()) return;
  EndBackgroundOnExit end{core_};
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = bg_done_.OnDone(cancel);

  const bool native_roots = !cfg_.AdditionalRoots.empty() || !cfg_.RecursiveRoots.empty() ||
                            !cfg_.MetadataRoots.empty() || !cfg_.WatchFiles.empty();
  bool topology = false, discoverable = false;
  for (const auto& a : cfg_.Adapters) {
    topology = topology || adapter::Extension<adapter::NativeMirrorTopologySource>(*a) != nullptr;
    discoverable = discoverable || Discoveries::Discoverable(*a);
  }
  if (!native_roots && !topology && (!cfg_.DynamicAdapterDiscovery || !discoverable)) {
    WaitDone(run_ctx);
    cancel();
    return;
  }
  base::Ticker ticker(*clock_, interval);
  for (;;) {
    if (!ticker.Wait(run_ctx)) break;
    // While the first import still walks these roots, a rescan would only take the files it has
    // not reached yet, on this task's thread beside its own: the same work, split between two
    // threads that each keep part of what it leaves in memory. The first tick after it ends
    // rescans them; until then the watchers report every change.
    if (native_roots && !initial_scanning_.load()) ScanNativeRoots(run_ctx);
    if (run_ctx.Done()) break;
    RefreshNativeMirrorTopology(run_ctx);
    if (run_ctx.Done()) break;
    RefreshRuntimeAdapterDiscovery(run_ctx);
  }
  ticker.Stop();
  cancel();
}

void Orchestrator::RefreshNativeMirrorTopology(const base::Context& ctx) {
  std::set<std::string> changed;
  for (const auto& a : cfg_.Adapters) {
    auto* src = adapter::Extension<adapter::NativeMirrorTopologySource>(*a);
    if (src == nullptr) continue;
    std::string token = src->NativeMirrorTopologyToken();
    base::MutexLock lock(mu_);
    auto it = native_mirror_topology_.find(a->Name());
    if (it == native_mirror_topology_.end() || it->second != token) {
      native_mirror_topology_[a->Name()] = token;
      changed.insert(a->Name());
    }
  }
  if (!changed.empty()) RefanNonConversationArtifactsInto(ctx, changed, true, false);
}

bool Orchestrator::PeerAuthoredInboundShell(const tcf::Artifact& art) {
  if (cfg_.Store == nullptr) return false;
  const std::string own = core_.LocalDeviceID();
  return !own.empty() && art.Name.empty() && art.SourcePath.empty() &&
         !art.RemoteOriginDeviceID.empty() && art.RemoteOriginDeviceID != own;
}

void Orchestrator::RefreshRuntimeAdapterDiscovery(const base::Context& ctx) {
  if (!cfg_.DynamicAdapterDiscovery) return;
  const auto [newly, changed] = discoveries_.Refresh();
  if (cfg_.Store == nullptr) return;
  if (!newly.empty()) RefanNonConversationArtifactsInto(ctx, newly, false, true);
  if (!changed.empty()) {
    BackfillRunOpts o;
    o.Only = changed;
    o.IncludeSource = true;
    o.Apply = true;
    (void)BackfillConversationsRun(ctx, o);
  }
  discoveries_.PersistRuntimeDiscoveryBaseline();
}

void Orchestrator::RefanNonConversationArtifactsInto(const base::Context& ctx,
                                                     const std::set<std::string>& targets,
                                                     bool mirrors_only, bool peer_shells) {
  for (const char* kind : {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool}) {
    auto listed = cfg_.Store->ListArtifacts(kind);
    if (!listed) continue;
    for (const auto& art : *listed) {
      if (ctx.Done() || bg_done_.Done()) return;
      auto [primary, name] = BackfillPrimary(art);
      FanOutOptions opts;
      if (art.Scope == tcf::kScopeProject && art.Project) opts.ContextDir = art.Project->Path;
      if (mirrors_only) opts.SourcePath = art.SourcePath;
      opts.SourceAgent = name;
      opts.MirrorsOnly = mirrors_only;
      const std::vector<std::string> ids{art.ArtifactID};
      if (peer_shells && primary != nullptr && PeerAuthoredInboundShell(art)) {
        FanOutOptions o = opts;
        o.IncludePrimary = true;
        o.Targets = targets;
        FanOutVia(ctx, primary, ids, o);
        continue;
      }
      std::set<std::string> rest = targets;
      if (peer_shells && primary != nullptr && primary->Name() == name && targets.contains(name)) {
        if (policy_.FanOutEnabled(name) && !core_.AdapterBlocked(name).second) {
          FanOutOptions o = opts;
          o.IncludePrimary = true;
          o.Targets = std::set<std::string>{name};
          FanOutVia(ctx, primary, ids, o);
        }
        rest.erase(name);
      }
      if (!rest.empty()) {
        FanOutOptions o = opts;
        o.Targets = std::move(rest);
        FanOutVia(ctx, primary, ids, o);
      }
    }
  }
}

}  // namespace torvelin::syncd
