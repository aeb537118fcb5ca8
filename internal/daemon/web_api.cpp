/*
 * Backs the local web API with the daemon's live objects: small accessors answer the handlers'
 * questions from the engine, the pause store and the settings file, and UseWebAPI hands them to
 * the server. Settings are read from the file on each request and written back through
 * UpdateConfig. A fan-out switch goes further: it also gives the engine a new gate and, when it
 * turns something on, asks the re-fan-out runner for a background pass. The engine and the pause
 * store may be absent, and the accessors then answer with a default or an error.
 */
#include "internal/daemon/web_api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agents/registry.h"
#include "internal/daemon/agents_web.h"
#include "internal/daemon/conflicts_web.h"
#include "internal/daemon/conversation_branches_web.h"
#include "internal/daemon/conversations_web.h"
#include "internal/daemon/events_web.h"
#include "internal/daemon/projects_web.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/rules_web.h"
#include "internal/onboarding/checklist.h"
#include "internal/pausestate/pause_store.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// Passed to PauseGlobal for every pause asked for here; Resume can end one sooner.
constexpr base::Duration kWebPause = 1h;
constexpr base::Duration kActiveWindow = 60s;

base::Error NoPauseStore() { return base::NewError("daemon: pause store not wired"); }

// Builds a whole new gate from the settings rather than changing the one in use, so the engine can
// be handed a complete replacement.
std::shared_ptr<const syncgate::Gate> GateOf(const SyncConfig& s) {
  syncgate::Config g;
  g.All = s.All;
  for (const auto& [agent, on] : s.Agents) g.Agents[agent] = on;
  return syncgate::New(g);
}

}  // namespace

// ---- bus bridge ---------------------------------------------------------------------------

void SseBusPublisher::Publish(const std::string& topic, const base::JsonValue& body) {
  // Without a bus the event is dropped, and a publish error is ignored: announcing is best effort
  // and must not fail the caller.
  if (bus_ != nullptr) (void)bus_->PublishKind(topic, body);
}

// ---- re-fan-out runner --------------------------------------------------------------------

void RefanOutRunner::Request(const base::Context& ctx, const std::string& target) {
  // At most one Loop runs at a time. Requests made during a pass collect in a set, so repeats
  // merge: if "all" is running and "codex", "claude" and "codex" arrive, one more pass follows,
  // logged as "claude,codex".
  base::MutexLock l(mu_);
  if (closed_) return;
  if (running_) {
    queued_.insert(target);
    return;
  }
  // Set before the spawn and under the lock, so a second request queues instead of starting
  // another Loop. If the spawn fails the flag goes back, or every later request would queue for a
  // Loop that does not exist.
  running_ = true;
  if (tasks_.Spawn([this, ctx, target] { Loop(ctx, {target}); })) running_ = false;
}

// The context is the one given with the request that started the Loop; passes for queued targets
// run under it too.
void RefanOutRunner::Loop(base::Context ctx, std::set<std::string> targets) {
  for (;;) {
    const std::string target = fmt::format("{}", fmt::join(targets, ","));
    // Runs without the lock, so requests can queue meanwhile. The targets serve the log line only:
    // refan_ gets no target, which is why one pass can answer several requests.
    auto n = refan_(ctx);
    if (log_ != nullptr) {
      if (!n) {
        log_->Warn("fan-out backfill failed", {{"target", target}, {"err", n.error()}});
      } else {
        log_->Info("fan-out backfill complete (gate enabled)",
                   {{"target", target}, {"artifacts_refanned", *n}});
      }
    }
    base::MutexLock l(mu_);
    // The empty-queue check and the clearing of running_ share one lock hold. Otherwise a request
    // could slip in between, see running_ still true, queue its target and never be served.
    if (closed_ || queued_.empty() || ctx.Done()) {
      queued_.clear();
      running_ = false;
      return;
    }
    targets = std::move(queued_);
    // A moved-from set has unspecified contents, so it is emptied explicitly before new requests
    // add to it.
    queued_.clear();
  }
}

void RefanOutRunner::Close() {
  {
    // The lock is held for this block only. Loop takes it after its pass, so waiting below with it
    // held would deadlock. With closed_ set, Loop leaves after the current pass and Request does
    // nothing.
    base::MutexLock l(mu_);
    closed_ = true;
    queued_.clear();
  }
  tasks_.Close();
  tasks_.Wait();
}

bool RefanOutRunner::Busy() {
  base::MutexLock l(mu_);
  return running_;
}

// ---- discoveries --------------------------------------------------------------------------

void DiscoveryTable::Put(const std::string& name, adapter::Discovery d) {
  base::MutexLock l(mu_);
  table_[name] = std::move(d);
}

std::optional<adapter::Discovery> DiscoveryTable::Get(const std::string& name) {
  base::MutexLock l(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later Put cannot change what the caller holds.
  return it->second;
}

// Runs the discovery anew instead of reading the cache, then stores the outcome there. A failure
// is stored as well, as an otherwise default discovery whose Detail carries the error text, and so
// replaces an earlier success.
adapter::Discovery DiscoveryFor(const WebAPIDeps& deps, adapter::Adapter* a) {
  if (a == nullptr) return {};
  auto found = a->Discover();
  adapter::Discovery d;
  if (found) {
    d = std::move(*found);
  } else {
    d.Detail = found.error().Message();
  }
  deps.DiscoveryCache.Put(a->Name(), d);
  return d;
}

// ---- daemon -------------------------------------------------------------------------------

bool DaemonWebAccessor::Paused() {
  if (d_.PauseStore == nullptr) return false;
  return d_.PauseStore->IsPaused("", d_.Clock->Now()).Paused;
}

std::string DaemonWebAccessor::State() {
  // A pause outranks recent activity.
  if (Paused()) return "paused";
  if (d_.Orch != nullptr) {
    const base::Time last = d_.Orch->Notes().LastActivity();
    // A zero time means no activity to measure from. The limit is exclusive: 59 seconds ago is
    // "active", exactly 60 is "idle".
    if (!last.IsZero() && d_.Clock->Now().Sub(last) < kActiveWindow) return "active";
  }
  return "idle";
}

int64_t DaemonWebAccessor::PendingImports() {
  if (d_.Orch == nullptr) return 0;
  return static_cast<int64_t>(d_.Orch->Debouncer().Pending());
}

base::Error DaemonWebAccessor::Pause() {
  if (d_.PauseStore == nullptr) return NoPauseStore();
  return d_.PauseStore->PauseGlobal(kWebPause);
}

base::Error DaemonWebAccessor::Resume() {
  if (d_.PauseStore == nullptr) return NoPauseStore();
  return d_.PauseStore->ResumeGlobal();
}

bool DaemonWebAccessor::RemoteConfigured() { return !d_.RemoteCfg.Executable.empty(); }

bool DaemonWebAccessor::RemoteEnabled() {
  // An absent switch counts as on, so a configured plug-in is disabled only by an explicit false.
  return RemoteConfigured() && d_.RemoteCfg.Enabled.value_or(true);
}

// "unknown" covers both a runner that reports no state and a configured plug-in without a runner;
// "unconfigured" needs both to be missing.
std::string DaemonWebAccessor::RemoteConnState() {
  if (d_.Remote != nullptr) {
    std::string state = d_.Remote->ConnState();
    return state.empty() ? "unknown" : state;
  }
  return RemoteConfigured() ? "unknown" : "unconfigured";
}

// The runner of this build keeps no restart count.
uint64_t DaemonWebAccessor::RemoteRestartCount() { return 0; }

// ---- fan-out switches ---------------------------------------------------------------------

base::Result<web::api::SyncStateResponse> SyncWebAccessor::State() {
  TV_ASSIGN_OR_RETURN(Config cfg, LoadConfig(d_.ConfigPath));
  return web::api::SyncStateResponse{cfg.Sync.All, cfg.Sync.Agents};
}

base::Error SyncWebAccessor::Mutate(const std::function<void(Config&)>& change) {
  // Held across the file write and the gate change, so that concurrent switches install their
  // gates in the order they were written. Otherwise the older settings could end up in the engine.
  base::MutexLock l(gate_mu_);
  SyncConfig written;
  TV_TRY_ERR(UpdateConfig(d_.ConfigPath, [&](Config& cfg) {
    change(cfg);
    // Taken after the change, from the settings UpdateConfig supplied, so the gate matches this
    // write. If the update fails, the engine keeps its old gate.
    written = cfg.Sync;
    return base::Error();
  }));
  if (d_.Orch != nullptr) d_.Orch->SetSyncGate(GateOf(written));
  return {};
}

base::Error SyncWebAccessor::SetAll(bool enabled) {
  bool was = false;
  TV_TRY_ERR(Mutate([&](Config& cfg) {
    was = cfg.Sync.All;  // as the file holds it, read under the file's lock
    cfg.Sync.All = enabled;
  }));
  // Only a change from off to on needs a backfill; repeating "on" starts no pass.
  if (enabled && !was) Backfill("all");
  return {};
}

base::Error SyncWebAccessor::SetAgent(const std::string& name, bool enabled) {
  // Asked of the engine, not the file, and before Mutate, which replaces the gate this answer
  // comes from.
  const bool was = d_.Orch != nullptr && d_.Orch->FanOutEnabled(name);
  TV_TRY_ERR(Mutate([&](Config& cfg) { cfg.Sync.Agents[name] = enabled; }));
  if (enabled && !was) Backfill(name);
  return {};
}

// Work started from a web request runs under the daemon's context, not the request's. While the
// daemon has none to give, the background context stands in, which is never cancelled.
base::Context ServeContextOf(const WebAPIDeps& deps) {
  std::optional<base::Context> ctx = deps.DaemonCtx ? deps.DaemonCtx() : std::nullopt;
  return ctx.value_or(base::Background());
}

void SyncWebAccessor::Backfill(const std::string& target) {
  if (d_.Orch == nullptr || d_.Refan == nullptr) return;
  d_.Refan->Request(ServeContextOf(d_), target);
}

// ---- onboarding ---------------------------------------------------------------------------

onboarding::State OnboardingWebAccessor::State() {
  const base::Time last = d_.Orch != nullptr ? d_.Orch->Notes().LastActivity() : base::Time();
  return onboarding::Compute(static_cast<int>(d_.Adapters.size()), last, *d_.Clock);
}

// ---- configuration ------------------------------------------------------------------------

base::Result<base::RawJSON> ConfigWebAccessor::Load() {
  TV_ASSIGN_OR_RETURN(Config cfg, LoadConfig(d_.ConfigPath));
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(cfg));
  return base::RawJSON{std::move(json)};
}

base::Error ConfigWebAccessor::Patch(const std::vector<base::JsonMember>& change) {
  // Changes the file only; nothing is applied to the running engine here.
  return UpdateConfig(d_.ConfigPath, [&](Config& cfg) {
    ApplyConfigPatch(cfg, change);
    return base::Error();
  });
}

// Members apply in order, so the last of two equal keys wins. Unlisted keys are ignored, the sync
// switches among them: those go through SyncWebAccessor, which also updates the gate.
void ApplyConfigPatch(Config& cfg, const std::vector<base::JsonMember>& change) {
  using web::api::DurationFromAny;
  using web::api::IntegerFromNumber;
  // A value that does not convert leaves the setting as it was, and the other members still apply.
  auto duration = [](const base::JsonValue& v, base::Duration& out) {
    if (auto d = DurationFromAny(v)) out = *d;
  };
  auto integer = [](const base::JsonValue& v, int64_t& out) {
    if (auto n = IntegerFromNumber(v)) out = *n;
  };
  for (const base::JsonMember& m : change) {
    const std::string& k = m.Key;
    const base::JsonValue& v = m.Value;
    if (k == "logLevel") {
      cfg.LogLevel = v.AsString();
    } else if (k == "hermesWatchInterval") {
      duration(v, cfg.HermesWatchInterval);
    } else if (k == "snapshotMaxAgeConversation") {
      duration(v, cfg.SnapshotMaxAgeConversation);
    } else if (k == "snapshotMaxAgeMemory") {
      duration(v, cfg.SnapshotMaxAgeMemory);
    } else if (k == "snapshotMaxAgeSkill") {
      duration(v, cfg.SnapshotMaxAgeSkill);
    } else if (k == "snapshotMaxAgeTool") {
      duration(v, cfg.SnapshotMaxAgeTool);
    } else if (k == "snapshotCadenceConversation") {
      integer(v, cfg.SnapshotCadenceConversation);
    } else if (k == "snapshotCadenceMemory") {
      integer(v, cfg.SnapshotCadenceMemory);
    } else if (k == "snapshotCadenceSkill") {
      integer(v, cfg.SnapshotCadenceSkill);
    } else if (k == "snapshotCadenceTool") {
      integer(v, cfg.SnapshotCadenceTool);
    } else if (k == "storeHighWatermarkGB") {
      if (auto d = v.AsDouble()) cfg.StoreHighWatermarkGB = *d;
    } else if (k == "tray" || k == "web") {
      // Merges the members present instead of replacing the object: {"web":{"port":8080}} keeps
      // the enabled switch, and an "enabled" that is not a boolean is skipped.
      if (const base::JsonValue* en = v.Find("enabled"); en != nullptr && en->IsBool()) {
        (k == "tray" ? cfg.Tray.Enabled : cfg.Web.Enabled) = en->AsBool();
      }
      if (k == "web") {
        if (const base::JsonValue* port = v.Find("port"); port != nullptr && port->IsNumber()) {
          integer(*port, cfg.Web.Port);
        }
      }
    }
  }
}

// ---- registration -------------------------------------------------------------------------

void UseWebAPI(web::Server& server, const WebAPIDeps& deps,
               std::shared_ptr<web::HandlerRegistrar> stream) {
  base::Clock& clock = *deps.Clock;
  // The daemon's order: daemon, agents, events, rules, sync, native backups, conflicts,
  // conversations, conversation branches, pending, projects, config, transport, onboarding,
  // remote, role access and the event stream; the families this build has keep it.
  server.UseProtected(
      std::make_shared<web::api::DaemonHandler>(std::make_shared<DaemonWebAccessor>(deps), clock));
  server.UseProtected(
      std::make_shared<web::api::AgentsHandler>(std::make_shared<AgentsWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::EventsHandler>(std::make_shared<EventsWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::RulesHandler>(std::make_shared<RulesWebAccessor>(deps)));
  // The lookup lets the handler tell known agent names from others.
  server.UseProtected(std::make_shared<web::api::SyncHandler>(
      std::make_shared<SyncWebAccessor>(deps),
      [](std::string_view name) { return agents::Find(name) != nullptr; }));
  server.UseProtected(std::make_shared<web::api::ConversationsHandler>(
      std::make_shared<ConversationsWebAccessor>(deps)));
  server.UseProtected(std::make_shared<web::api::ConversationBranchesHandler>(
      std::make_shared<ConversationBranchesWebAccessor>(deps)));
  // Shares the startup's accessor when there is one, because the backup schedule and the shutdown
  // step that closes its jobs use that same object.
  server.UseProtected(std::make_shared<web::api::NativeBackupsHandler>(
      deps.NativeBackups ? deps.NativeBackups : std::make_shared<NativeBackupsWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::ConflictsHandler>(std::make_shared<ConflictsWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::PendingHandler>(std::make_shared<PendingWebAccessor>(deps)));
  // The factory may return nothing, and the projects routes are then not registered.
  if (auto projects = NewProjectsHandler(deps)) server.UseProtected(std::move(projects));
  server.UseProtected(
      std::make_shared<web::api::ConfigHandler>(std::make_shared<ConfigWebAccessor>(deps)));
  server.UseProtected(std::make_shared<web::api::TransportHandler>(
      std::make_shared<web::api::LocalTransportAccessor>()));
  server.UseProtected(
      std::make_shared<web::api::OnboardingHandler>(std::make_shared<OnboardingWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::RemoteHandler>(std::make_shared<RemoteWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::JoinHandler>(std::make_shared<JoinWebAccessor>(deps)));
  server.UseProtected(
      std::make_shared<web::api::RBACHandler>(std::make_shared<RBACWebAccessor>(deps)));
  if (stream) server.UseProtected(std::move(stream));
}

}  // namespace torvelin::daemon
