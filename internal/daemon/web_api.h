#pragma once
// The daemon's side of the web API: the record of live objects the accessors share, one accessor
// per endpoint family, the bridge from the sync engine's publisher to the event bus, and the
// runner of the re-fan-outs that turning a fan-out switch on starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/daemon/adapter_set.h"
#include "internal/daemon/config.h"
#include "internal/daemon/native_backups.h"
#include "internal/daemon/remote_web.h"
#include "internal/pending/denied.h"
#include "internal/pending/pending.h"
#include "internal/sync/engine_config.h"
#include "internal/web/api/config.h"
#include "internal/web/api/daemon.h"
#include "internal/web/server.h"
#include "internal/web/sse/bus.h"

namespace torvelin::conflicts {
class Store;
}
namespace torvelin::pausestate {
class Store;
}
namespace torvelin::project {
class Registry;
}
namespace torvelin::tcf {
class Store;
}
namespace torvelin::syncd {
class AdapterBlocker;
class Orchestrator;
}  // namespace torvelin::syncd

namespace torvelin::daemon {

class CloudRuleStore;
class RemoteRunner;

// Hands what the sync engine and the remote parts announce to the bus (null: nothing happens).
class SseBusPublisher final : public syncd::EventPublisher {
 public:
  explicit SseBusPublisher(web::sse::Bus* bus) : bus_(bus) {}
  void Publish(const std::string& topic, const base::JsonValue& body) override;

 private:
  web::sse::Bus* bus_;
};

// Runs the re-fan-outs the fan-out switches ask for, one at a time, under the context each request
// names (the serve context): a request while one runs is queued, and further requests join the
// queued one, so at most one runs and one waits however often a switch is toggled. Close refuses
// new requests, drops the queued one and waits for the running one; the daemon calls it before
// the engine closes.
class RefanOutRunner {
 public:
  using RefanFn = std::function<base::Result<int64_t>(const base::Context&)>;
  RefanOutRunner(RefanFn refan, base::Logger* log) : refan_(std::move(refan)), log_(log) {}
  ~RefanOutRunner() { Close(); }
  RefanOutRunner(const RefanOutRunner&) = delete;
  RefanOutRunner& operator=(const RefanOutRunner&) = delete;

  // target labels the log line ("all" or an agent's name): the pass covers every allowed agent.
  void Request(const base::Context& ctx, const std::string& target);
  void Close();
  // Requests started or queued so far that have not finished.
  bool Busy();

 private:
  void Loop(base::Context ctx, std::set<std::string> targets);

  const RefanFn refan_;
  base::Logger* const log_;
  base::Mutex mu_;
  bool closed_ TV_GUARDED_BY(mu_) = false;
  bool running_ TV_GUARDED_BY(mu_) = false;
  std::set<std::string> queued_ TV_GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

// The adapters' newest discoveries by name: those of start-up, each replaced when DiscoveryFor
// runs the adapter's discovery again.
class DiscoveryTable {
 public:
  void Put(const std::string& name, adapter::Discovery d);
  std::optional<adapter::Discovery> Get(const std::string& name);

 private:
  base::Mutex mu_;
  Discoveries table_ TV_GUARDED_BY(mu_);
};

// The daemon's objects that every accessor holds a reference to; built once, late in start-up,
// read-only afterwards but for the discovery table.
struct WebAPIDeps {
  tcf::Store* Store = nullptr;              // the canonical store
  std::vector<AdapterPtr> Adapters;         // the adapters in service
  mutable DiscoveryTable DiscoveryCache;    // filled by DiscoveryFor
  project::Registry* ProjectReg = nullptr;  // the project registry
  pausestate::Store* PauseStore = nullptr;  // sync-pause.json
  syncd::Orchestrator* Orch = nullptr;      // the sync engine
  conflicts::Store* Conflicts = nullptr;    // the conflict records
  std::string ConfigPath;                   // config.json
  std::string RulesPath;                    // the user rules file (rules.toml)
  CloudRuleStore* CloudRules = nullptr;     // the relay's rules; null: none
  std::string StateDir;
  base::Time StartedAt;
  int64_t PID = 0;
  std::string WatchedDir;
  std::string Version;
  RemoteRunner* Remote = nullptr;  // the relay link; null without one
  RemoteConfig RemoteCfg;          // config.json's remote section at start-up
  base::Logger* Logger = nullptr;
  std::function<std::optional<base::Context>()> DaemonCtx;  // the serve context once it runs
  RefanOutRunner* Refan = nullptr;
  base::Clock* Clock = &base::RealClock();

  // The projects pages: the pending list (absent: none), the refusal lists denied.json and
  // suggestions-dismissed.json (null: those routes answer 503), and the revocation a removal
  // goes through (absent: the registry's own Remove).
  std::function<base::Result<std::vector<pending::Project>>()> PendingFn;
  pending::DeniedStore* Denied = nullptr;
  pending::DeniedStore* SuggestionsDismissed = nullptr;
  std::function<base::Error(const std::string& id)> RevokeProject;

  // Native backups: the backups root, the manager (null: every route but the listing answers
  // "native backup manager not wired" and the schedule loop does nothing), the cloud backups
  // (null: no cloud backups), the per-agent write blocks.
  std::string BackupsRoot;
  NativeBackupManager* BackupMgr = nullptr;
  NativeCloudBackups* CloudBackups = nullptr;
  syncd::AdapterBlocker* BackupBlocker = nullptr;
  // The dashboard's backup jobs; built by UseWebAPI when absent.
  std::shared_ptr<NativeBackupsWebAccessor> NativeBackups;

  // Runs of the remote plug-in. Each function replaces its default when set: verification against
  // the compiled trust, the pinned-trust check and the verified launch, all through Parts (null:
  // this build cannot verify a plug-in, so none counts as configured).
  std::string SecretsRoot;
  RemoteParts* Parts = nullptr;
  RemotePluginVerifyFn RemotePluginVerifier;
  RemotePluginCheckpointFn RemotePluginCheckpointVerifier;
  RemotePluginPrepareFn RemotePluginCommandPreparer;
  base::Duration RemotePluginTimeout = kRemotePluginRunTimeout;
  // Hands a new device ID to the relay link, the engine, the adapters and the control server;
  // then the relay link's plug-in is restarted. Either may be absent.
  std::function<void(const std::string& device_id)> ApplyDeviceID;
  std::function<void()> RestartRemotePlugin;
  NamespaceRoles* Roles = nullptr;  // null: every namespace has an empty role
  // The join road (null without a remote stack), the join commands' handler the dashboard's join
  // routes go through as `torvelin remote join` does, and the relay's trust anchor.
  std::shared_ptr<JoinService> Joins;
  AccountJoiner Joiner;
  RelayTrustAnchorReader TrustAnchor;
};

// The serve context once the serve loop runs, else the background context: what work that must
// outlive the request runs under.
base::Context ServeContextOf(const WebAPIDeps& deps);

class DaemonWebAccessor final : public web::api::DaemonAccessor,
                                public web::api::RemoteStatusAccessor {
 public:
  explicit DaemonWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  std::string Version() override { return d_.Version; }
  int64_t PID() override { return d_.PID; }
  std::string WatchedDir() override { return d_.WatchedDir; }
  base::Time StartedAt() override { return d_.StartedAt; }
  bool Paused() override;
  std::string State() override;
  int64_t PendingImports() override;
  base::Error Pause() override;
  base::Error Resume() override;
  bool RemoteConfigured() override;
  bool RemoteEnabled() override;
  std::string RemoteConnState() override;
  uint64_t RemoteRestartCount() override;

 private:
  const WebAPIDeps& d_;
};

// The fan-out switches. Every change is one locked read-change-write of config.json
// (UpdateConfig), and the gate installed in the engine is built from the record just written, so
// neither concurrent requests nor the command line lose a change, and the running gate never
// differs from the file it was made from.
class SyncWebAccessor final : public web::api::SyncAccessor {
 public:
  explicit SyncWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Error SetAgent(const std::string& name, bool enabled) override;
  base::Error SetAll(bool enabled) override;
  base::Result<web::api::SyncStateResponse> State() override;

 private:
  base::Error Mutate(const std::function<void(Config&)>& change);
  void Backfill(const std::string& target);
  const WebAPIDeps& d_;
  base::Mutex gate_mu_;  // installs gates in the order their records were written
};

class OnboardingWebAccessor final : public web::api::OnboardingAccessor {
 public:
  explicit OnboardingWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  onboarding::State State() override;

 private:
  const WebAPIDeps& d_;
};

class ConfigWebAccessor final : public web::api::ConfigAccessor {
 public:
  explicit ConfigWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<base::RawJSON> Load() override;
  base::Error Patch(const std::vector<base::JsonMember>& change) override;
  std::string RawPath() override { return d_.ConfigPath; }

 private:
  const WebAPIDeps& d_;
};

// Applies a validated PATCH change to the record (keys it does not know are passed over).
void ApplyConfigPatch(Config& cfg, const std::vector<base::JsonMember>& change);

// The adapter's discovery run now (a failure gives a Discovery that only holds the error's text
// as Detail), also stored in the record's table; without an adapter an empty Discovery, stored
// nowhere. The discovery itself runs outside the table's lock.
adapter::Discovery DiscoveryFor(const WebAPIDeps& deps, adapter::Adapter* a);

// Adds the handler families this build has, in the daemon's order, and last the event stream.
void UseWebAPI(web::Server& server, const WebAPIDeps& deps,
               std::shared_ptr<web::HandlerRegistrar> stream);

}  // namespace torvelin::daemon
