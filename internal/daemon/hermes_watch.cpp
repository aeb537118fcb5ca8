/*
 * Connects the agent database watcher to the daemon. Build picks the adapter that owns the
 * database, validates the file and hands what gets imported to the sync engine; it returns null
 * when there is nothing to run. Run then holds the watcher back until the safety gate and the
 * blocker both let the agent through. The object shares ownership of the adapter, because the
 * watcher and the import callback use it by plain reference and pointer.
 */
#include "internal/daemon/hermes_watch.h"

#include "internal/agents/registry.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/sync/guard.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::daemon {

std::unique_ptr<HermesWatch> HermesWatch::Build(const HermesWatchInputs& in) {
  base::Logger& lg = in.Logger != nullptr ? *in.Logger : base::DiscardLogger();
  if (!in.Enabled) {
    lg.Info("hermeswatch disabled (hermes-watch=false)");
    return nullptr;
  }
  // The enabled adapter of the agent whose registry row offers the watched database (the last of
  // that name).
  const agents::Agent* watched = agents::DatabaseAgent();
  std::shared_ptr<adapter::Adapter> owner;
  const adapter::DatabaseAccess* database = nullptr;
  for (const AdapterPtr& a : in.Adapters) {
    const agents::Agent* row = a ? agents::Find(a->Name()) : nullptr;
    // Rows are compared by address, so both lookups must yield entries of the same registry. An
    // owner found here also proves that watched is not null, which the use of its ID below relies
    // on.
    if (row != nullptr && row == watched && row->Database != nullptr) {
      owner = a;
      database = row->Database;
    }
  }
  if (owner == nullptr) {
    lg.Info("hermeswatch skipped: the hermes adapter is disabled", {{"db", in.DBPath}});
    return nullptr;
  }
  if (base::Error err = database->Validate(in.DBPath)) {
    lg.Info("hermeswatch skipped: state.db did not validate", {{"db", in.DBPath}, {"err", err}});
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used.
  auto w = std::unique_ptr<HermesWatch>(new HermesWatch());
  w->hermes_ = owner;
  w->agent_ = std::string(watched->ID);
  w->blocker_ = in.Blocker;
  w->wait_for_safety_ = in.WaitForSafety;
  w->log_ = &lg;
  adapter::DatabaseWatchConfig cfg;
  cfg.Store = in.Store;
  cfg.DBPath = in.DBPath;
  cfg.Interval = in.Interval;
  cfg.Direction = adapter::kDatabaseWatchBoth;
  cfg.StateFile = base::filepath::Join({in.StateDir, "hermeswatch.state.json"});
  cfg.Logger = &lg;
  cfg.Clock = in.Clock;
  // Without an engine the callback stays unset. The captured adapter pointer stays valid through
  // hermes_, the engine has to outlive the watcher.
  if (syncd::Orchestrator* engine = in.Engine) {
    adapter::Adapter* source = owner.get();
    cfg.OnImported = [engine, source](const base::Context& ctx,
                                      const std::vector<std::string>& ids) {
      engine->IngestExternalConversations(ctx, source, ids);
    };
  }
  w->watcher_ = database->Watch(*owner, std::move(cfg));
  if (w->watcher_ == nullptr) {
    lg.Info("hermeswatch skipped: the hermes adapter is disabled", {{"db", in.DBPath}});
    return nullptr;
  }
  return w;
}

void HermesWatch::Run(const base::Context& ctx) {
  // The watcher writes into Hermes outside the fan-out: it starts only once the safety gate has
  // let Hermes be written.
  if (wait_for_safety_ && !wait_for_safety_(ctx, agent_)) return;
  if (blocker_ != nullptr && blocker_->Blocked(agent_).second) {
    log_->Info("hermeswatch waits until hermes is no longer blocked",
               {{"reason", blocker_->Blocked(agent_).first}});
    // The gate is shared with both callbacks, so a late call still finds it alive after this block
    // has been left.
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
    std::function<void()> unsubscribe =
        blocker_->SubscribeClears([gate, agent = agent_](const std::string& a) {
          if (a == agent) gate->Open();
        });
    // The end of the context opens the gate too; otherwise shutdown would wait for a clear that
    // may never come.
    base::DoneCallback done = ctx.OnDone([gate] { gate->Open(); });
    // A clear between the first test and the subscription is caught here.
    if (!blocker_->Blocked(agent_).second) gate->Open();
    {
      base::MutexLock l(gate->Mu);
      while (!gate->IsOpen) gate->Cv.Wait(l);
    }
    unsubscribe();
    // An open gate does not say why it opened, so an ended context is told apart from a clear
    // here.
    if (ctx.Done()) return;
  }
  watcher_->Run(ctx);
}

}  // namespace torvelin::daemon
