#include "internal/daemon/hermes_watch.h"

#include "internal/adapter/hermes/hermes.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/sync/guard.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {

std::unique_ptr<HermesWatch> HermesWatch::Build(const HermesWatchInputs& in) {
  base::Logger& lg = in.Logger != nullptr ? *in.Logger : base::DiscardLogger();
  if (!in.Enabled) {
    lg.Info("hermeswatch disabled (hermes-watch=false)");
    return nullptr;
  }
  std::shared_ptr<adapter::Adapter> owner;
  adapter::hermes::Adapter* hermes = nullptr;
  for (const AdapterPtr& a : in.Adapters) {
    if (a && a->Name() == adapter::hermes::kAgentName) {
      hermes = dynamic_cast<adapter::hermes::Adapter*>(a.get());
      owner = a;
    }
  }
  if (hermes == nullptr) {
    lg.Info("hermeswatch skipped: the hermes adapter is disabled", {{"db", in.DBPath}});
    return nullptr;
  }
  if (base::Error err = adapter::hermes::db::Validate(in.DBPath)) {
    lg.Info("hermeswatch skipped: state.db did not validate", {{"db", in.DBPath}, {"err", err}});
    return nullptr;
  }
  auto w = std::unique_ptr<HermesWatch>(new HermesWatch());
  w->hermes_ = owner;
  w->blocker_ = in.Blocker;
  w->wait_for_safety_ = in.WaitForSafety;
  w->log_ = &lg;
  adapter::hermes::watch::Config cfg;
  cfg.Adapter = hermes;
  cfg.Store = in.Store;
  cfg.DBPath = in.DBPath;
  cfg.Interval = in.Interval;
  cfg.Direction = adapter::hermes::watch::kDirectionBoth;
  cfg.StateFile = base::filepath::Join({in.StateDir, "hermeswatch.state.json"});
  cfg.Logger = &lg;
  cfg.Clock = in.Clock;
  if (syncd::Orchestrator* engine = in.Engine) {
    adapter::Adapter* source = owner.get();
    cfg.OnImported = [engine, source](const base::Context& ctx,
                                      const std::vector<std::string>& ids) {
      engine->IngestExternalConversations(ctx, source, ids);
    };
  }
  w->watcher_ = std::make_unique<adapter::hermes::watch::Watcher>(std::move(cfg));
  return w;
}

void HermesWatch::Run(const base::Context& ctx) {
  // The watcher writes into Hermes outside the fan-out: it starts only once the safety gate has
  // let Hermes be written.
  if (wait_for_safety_ && !wait_for_safety_(ctx)) return;
  if (blocker_ != nullptr && blocker_->Blocked(adapter::hermes::kAgentName).second) {
    log_->Info("hermeswatch waits until hermes is no longer blocked",
               {{"reason", blocker_->Blocked(adapter::hermes::kAgentName).first}});
    struct Gate {
      base::Mutex Mu;
      base::CondVar Cv;
      bool IsOpen TV_GUARDED_BY(Mu) = false;
      void Open() {
        base::MutexLock l(Mu);
        IsOpen = true;
        Cv.NotifyAll();
      }
    };
    auto gate = std::make_shared<Gate>();
    std::function<void()> unsubscribe = blocker_->SubscribeClears([gate](const std::string& a) {
      if (a == adapter::hermes::kAgentName) gate->Open();
    });
    base::DoneCallback done = ctx.OnDone([gate] { gate->Open(); });
    // A clear between the first test and the subscription is caught here.
    if (!blocker_->Blocked(adapter::hermes::kAgentName).second) gate->Open();
    {
      base::MutexLock l(gate->Mu);
      while (!gate->IsOpen) gate->Cv.Wait(l);
    }
    unsubscribe();
    if (ctx.Done()) return;
  }
  watcher_->Run(ctx);
}

}  // namespace torvelin::daemon
