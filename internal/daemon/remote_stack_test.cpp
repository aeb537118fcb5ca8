#include "internal/daemon/remote_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/daemon/fake_adapter_test_util.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/daemon/startup.h"
#include "internal/secrets/store.h"
#include "internal/sync/orchestrator.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// ---- a recording double of every remote part ----

struct fakeRunner : RemoteRunner {
  RemoteRunnerOptions opts;
  std::string device;
  int set_device_calls = 0;
  base::Result<base::RawJSON> status = base::RawJSON{R"({"conn_state":"connected"})"};
  DurableCursorStore* cursors = nullptr;
  InboundInbox* inbox = nullptr;
  std::function<void(const CheckpointNeededNotification&)> checkpoint;
  std::function<void(const base::Context&)> refresh;
  std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> rules;
  std::function<void(const std::string&)> hint;

  void Start(const base::Context&) override {}
  std::string ConnState() override { return "connected"; }
  std::string CurrentDeviceID() override { return device; }
  void SetDeviceID(const std::string& id) override {
    device = id;
    ++set_device_calls;
  }
  base::Result<base::RawJSON> Status(const base::Context&) override { return status; }
  void SetDurableStores(DurableCursorStore* c, InboundInbox* i) override {
    cursors = c;
    inbox = i;
  }
  void SetOnCheckpointNeededV1(
      std::function<void(const CheckpointNeededNotification&)> fn) override {
    checkpoint = std::move(fn);
  }
  void SetRefreshIdentity(std::function<void(const base::Context&)> fn) override {
    refresh = std::move(fn);
  }
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> fn) override {
    rules = std::move(fn);
  }
  std::function<void(const std::string&)> OnEnumerateHint() override { return hint; }
  void SetOnEnumerateHint(std::function<void(const std::string&)> fn) override {
    hint = std::move(fn);
  }
};

struct fakeOutbox : ProjectOutbox {
  base::Error PurgeProject(const std::string&) override { return {}; }
};

struct fakePublisher : RemotePublisher {
  std::string outbox_dir;
  base::Error checkpoint_err;
  std::vector<std::string> checkpoints;
  OutboxEvidenceStatus evidence;
  fakeOutbox outbox;
  SecurityEpochCoordinator* security = nullptr;
  GenerationActivationGate* gate = nullptr;
  std::function<bool(const std::string&, uint64_t)> authorizer;
  std::function<void(const std::string&, const base::JsonValue&)> notifier;
  syncd::Orchestrator* recovery = nullptr;

  void PublishOutbound(syncd::OutboundEvent) override {}
  base::Error HandleCheckpointNeededV1(const CheckpointNeededNotification& n) override {
    checkpoints.push_back(n.RequestID);
    return checkpoint_err;
  }
  OutboxEvidenceStatus OutboxEvidence(base::Time) override { return evidence; }
  ProjectOutbox* Outbox() override { return &outbox; }
  void SetSecurityEpochCoordinator(SecurityEpochCoordinator* c) override { security = c; }
  void SetGenerationActivationGate(GenerationActivationGate* g) override { gate = g; }
  void SetProjectAuthorizer(std::function<bool(const std::string&, uint64_t)> fn) override {
    authorizer = std::move(fn);
  }
  void SetEventNotifier(
      std::function<void(const std::string&, const base::JsonValue&)> fn) override {
    notifier = std::move(fn);
  }
  void SetRecoverySource(syncd::Orchestrator* e) override { recovery = e; }
};

struct fakeLoop : DeviceTransitionService {
  RemoteDriverOptions opts;
  std::vector<std::vector<uint8_t>> plans;
  void Run(const base::Context&) override {}
  base::Error SubmitPlan(const base::Context&, std::vector<uint8_t> plan) override {
    plans.push_back(std::move(plan));
    return {};
  }
};

struct fakeKeys : syncd::DeviceKeyProvider {
  base::Result<std::vector<uint8_t>> Public() override { return std::vector<uint8_t>{7, 7}; }
  base::Result<crypto::X25519Private> Private() override { return crypto::X25519Private{}; }
  base::Result<keys::DeviceIdentity> Identity() override { return keys::DeviceIdentity{}; }
};
struct fakeResolver : RemoteRecipientResolver {
  std::function<std::string()> device_id;
  std::function<base::Result<std::vector<uint8_t>>()> self_public;
  base::Duration ttl{};
  int invalidations = 0;
  void InvalidateAll() override { ++invalidations; }
  base::Result<std::vector<syncd::Recipient>> Recipients(const std::string&) override {
    return std::vector<syncd::Recipient>{};
  }
};
struct fakeRoles : RoleService {
  std::function<RoleIdentity()> identity;
  int invalidations = 0;
  void InvalidateAll() override { ++invalidations; }
  base::Error Authorize(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
};
struct fakeCoordinator : SecurityEpochCoordinator {};
struct fakeGate : GenerationActivationGate {};
struct fakeRosters : syncd::VerifiedRosterProvider {
  base::Result<syncd::RosterSnapshot> Current(const base::Context&, const std::string&,
                                              const std::string&) override {
    return syncd::RosterSnapshot{};
  }
};
struct fakePrepared : PreparedCommand {
  std::string sha;
};

struct fakeParts : RemoteParts {
  // Answers.
  base::Result<bool> recovered = false;
  base::Error validate_err;
  base::Error compiled_err, pinned_err;
  PluginStatus status;
  bool cutover = false;
  base::Result<int64_t> republished = int64_t{3};
  // What was asked.
  std::vector<std::string> calls;
  std::shared_ptr<fakeRunner> runner = std::make_shared<fakeRunner>();
  std::shared_ptr<fakePublisher> publisher = std::make_shared<fakePublisher>();
  std::shared_ptr<fakeLoop> activation = std::make_shared<fakeLoop>();
  std::shared_ptr<fakeLoop> renewal = std::make_shared<fakeLoop>();
  std::shared_ptr<fakeLoop> transitions = std::make_shared<fakeLoop>();
  std::shared_ptr<fakeResolver> resolver = std::make_shared<fakeResolver>();
  std::shared_ptr<fakeRoles> roles = std::make_shared<fakeRoles>();
  std::shared_ptr<fakeKeys> keys = std::make_shared<fakeKeys>();
  RemoteInboundDeps inbound;
  std::vector<std::string> prepared_args;

  std::shared_ptr<SecurityEpochCoordinator> NewSecurityEpochCoordinator(
      const std::string&) override {
    return std::make_shared<fakeCoordinator>();
  }
  base::Result<bool> RecoverExistingAccountGenesis(const base::Context&, const std::string&,
                                                   SecurityEpochCoordinator&) override {
    calls.push_back("recover");
    return recovered;
  }
  base::Error ValidatePendingDeviceTransition(const std::string&) override { return validate_err; }
  std::shared_ptr<GenerationActivationGate> NewPendingGate(const std::string&) override {
    return std::make_shared<fakeGate>();
  }
  base::Result<VerifiedRemotePlugin> VerifyWithCompiledTrust(const std::string&) override {
    calls.push_back("verify-compiled");
    if (compiled_err) return std::unexpected(compiled_err);
    return VerifiedRemotePlugin{"bin-sha", "key-sha", "manifest-sha", "inventory-sha"};
  }
  base::Error VerifyPinned(const std::string&, const std::string&,
                           const VerifiedRemotePlugin&) override {
    calls.push_back("verify-pinned");
    return pinned_err;
  }
  base::Result<std::shared_ptr<PreparedCommand>> Prepare(const base::Context&, const std::string&,
                                                         const std::vector<std::string>& args,
                                                         const std::string& sha) override {
    prepared_args = args;
    auto p = std::make_shared<fakePrepared>();
    p->sha = sha;
    return p;
  }
  PluginStatus QueryPluginStatus(const base::Context&, const std::string&,
                                 const CommandPreparer&) override {
    calls.push_back("status");
    return status;
  }
  std::shared_ptr<RemoteRunner> NewRunner(const RemoteRunnerOptions& o) override {
    runner->opts = o;
    runner->device = o.DeviceID;
    return runner;
  }
  std::shared_ptr<RemotePublisher> NewPublisher(const base::Context&, RemoteRunner&,
                                                const std::string& dir, base::Logger&) override {
    publisher->outbox_dir = dir;
    return publisher;
  }
  RemoteDurableStores NewDurableStores(const std::string&, const std::string&,
                                       const std::string&) override {
    struct inbox : InboundInbox {};
    struct cursors : DurableCursorStore {};
    struct gaps : DurableGapStore {};
    return {std::make_shared<inbox>(), std::make_shared<cursors>(), std::make_shared<gaps>()};
  }
  std::shared_ptr<syncd::DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store&) override {
    return keys;
  }
  std::shared_ptr<RemoteLoop> NewGenerationActivationDriver(const RemoteDriverOptions& o) override {
    activation->opts = o;
    return activation;
  }
  std::shared_ptr<RemoteLoop> NewRosterRenewalDriver(const RemoteDriverOptions& o) override {
    renewal->opts = o;
    return renewal;
  }
  std::shared_ptr<syncd::VerifiedRosterProvider> NewVerifiedRosterProvider(
      const std::string&) override {
    return std::make_shared<fakeRosters>();
  }
  bool EnvelopeV2CutoverRequired(const base::Context&, const std::string&,
                                 syncd::VerifiedRosterProvider&) override {
    return cutover;
  }
  std::shared_ptr<RemoteRecipientResolver> NewRecipientResolver(
      const base::Context&, RemoteRunner&, std::function<std::string()> device_id,
      std::function<base::Result<std::vector<uint8_t>>()> self_public, base::Logger&,
      base::Duration ttl) override {
    resolver->device_id = std::move(device_id);
    resolver->self_public = std::move(self_public);
    resolver->ttl = ttl;
    return resolver;
  }
  std::shared_ptr<DeviceTransitionService> NewDeviceTransitionService(
      const RemoteDriverOptions& o, RemotePublisher&, RemoteRecipientResolver&) override {
    transitions->opts = o;
    return transitions;
  }
  void InstallInboundHandlers(const RemoteInboundDeps& deps) override { inbound = deps; }
  std::shared_ptr<RoleService> NewRoleService(RemoteRunner&, std::function<RoleIdentity()> identity,
                                              base::Logger&, base::Duration) override {
    roles->identity = std::move(identity);
    return roles;
  }
  base::Result<int64_t> RepublishLocalRemoteHeads(const base::Context&,
                                                  syncd::Orchestrator&) override {
    calls.push_back("republish");
    return republished;
  }
};

struct stackFixture {
  testing::TempDir tmp;
  std::string state = tmp.Join("state");
  secrets::Store secrets{tmp.Join("secrets")};
  base::CapturingLogger log;
  fakeParts parts;
  std::shared_ptr<testutil::discoveringAdapter> claude =
      std::make_shared<testutil::discoveringAdapter>("claude-code", adapter::Discovery{});
  std::shared_ptr<testutil::discoveringAdapter> codex =
      std::make_shared<testutil::discoveringAdapter>("codex", adapter::Discovery{});

  stackFixture() {
    EXPECT_FALSE(base::MkdirAll(state, 0700));
    EXPECT_FALSE(secrets.Init());
  }

  base::Result<std::unique_ptr<RemoteStack>> PhaseOne() {
    RemotePhaseOneInputs in;
    in.Ctx = base::Background();
    in.Remote.Executable = "/opt/relay/plugin";
    in.StateDir = state;
    in.Version = "1.2.3";
    in.Secrets = &secrets;
    in.Builtins = {claude, codex};
    in.Logger = &log;
    in.Parts = &parts;
    return BuildRemoteStackPhaseOne(in);
  }
  std::string errOf(std::string_view msg) {
    auto e = log.Find(msg);
    if (e.empty()) return "<not logged>";
    const base::LogValue* v = e[0].Attr("err");
    return v != nullptr && v->Get<base::Error>() ? v->Get<base::Error>()->Message() : "<no err>";
  }
};

bool isPrivateDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

// The sample key: made once, the same on every load; a stored value must be the base64 of 32
// bytes that are not all zero.
TEST(RemoteStackTest, SyncObservationSampleKeyIsMadeOnceAndChecked) {
  testing::TempDir tmp;
  secrets::Store store(tmp.Join("secrets"));
  ASSERT_FALSE(store.Init());
  auto none = LoadOrCreateRemoteSyncObservationSampleKey(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "daemon: sync observation secret store unavailable");
  auto first = LoadOrCreateRemoteSyncObservationSampleKey(&store);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(*first, (std::array<uint8_t, 32>{}));
  auto again = LoadOrCreateRemoteSyncObservationSampleKey(&store);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*store.Get("_device", "durable-sync-observation-hmac-v1"),
            base::Base64StdEncode(*first));
  struct Case {
    const char* name;
    std::string stored;
    const char* want;
  } cases[] = {
      {"short", base::Base64StdEncode(std::string(31, 'k')), "invalid sync observation sample key"},
      {"not base64", "not base64!", "invalid sync observation sample key"},
      {"zero", base::Base64StdEncode(std::string(32, '\0')),
       "invalid zero sync observation sample key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(store.Put("_device", "durable-sync-observation-hmac-v1", c.stored));
    auto bad = LoadOrCreateRemoteSyncObservationSampleKey(&store);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              std::string("daemon: load or create sync observation sample key: secrets: stored "
                          "secret is invalid: ") +
                  c.want);
  }
}

TEST(RemoteStackTest, BuiltOnlyWithAnExecutableThatIsNotSwitchedOff) {
  struct Case {
    const char* executable;
    std::optional<bool> enabled;
    bool want;
  } cases[] = {{"", std::nullopt, false},
               {"", true, false},
               {"/p", std::nullopt, true},
               {"/p", true, true},
               {"/p", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " " +
                 (c.enabled ? (*c.enabled ? "true" : "false") : "absent"));
    RemoteConfig r;
    r.Executable = c.executable;
    r.Enabled = c.enabled;
    EXPECT_EQ(RemoteStackConfigured(r), c.want);
  }
}

// An authorised plug-in: its identifier reaches every built-in adapter (adapters.json plays no
// part here) and the runner; the parts are built in order over the stack's folders and wired.
TEST(RemoteStackTest, AuthorisedPluginSeedsTheIdentifierAndThePartsAreWired) {
  stackFixture f;
  f.parts.status = {false, "dev-1", ""};  // taken also from an unpaired answer
  f.parts.recovered = true;
  f.parts.cutover = true;
  auto st = f.PhaseOne();
  ASSERT_TRUE(st) << st.error().Message();
  RemoteStack& s = **st;

  EXPECT_EQ(f.parts.calls,
            (std::vector<std::string>{"recover", "verify-compiled", "verify-pinned", "status"}));
  EXPECT_TRUE(isPrivateDir(f.state + "/identity"));
  EXPECT_EQ(f.log
                .Find("remote: recovered existing-account identity transition before plugin "
                      "startup")
                .size(),
            1u);
  EXPECT_EQ(s.DeviceID, "dev-1");
  EXPECT_EQ(f.claude->device, "dev-1");
  EXPECT_EQ(f.codex->device, "dev-1");
  auto seeded = f.log.Find("remote: seeded device identity from plugin");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(*seeded[0].Attr("device_id")->Get<std::string>(), "dev-1");
  EXPECT_TRUE(s.RequireEnvelopeV2);
  EXPECT_EQ(f.log.Find("remote: signed envelope v2 cutover is active").size(), 1u);

  const RemoteRunnerOptions& ro = f.parts.runner->opts;
  EXPECT_EQ(ro.Executable, "/opt/relay/plugin");
  EXPECT_EQ(ro.DeviceID, "dev-1");
  EXPECT_EQ(ro.Version, "1.2.3");
  EXPECT_EQ(ro.TrustRoot, f.state + "/remote-plugin-trust");
  EXPECT_EQ(ro.TransferRoot, f.state + "/outbox/staged");
  // The sample key made in the secret store is the runner's.
  auto stored = f.secrets.Get("_device", "durable-sync-observation-hmac-v1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(base::Base64StdEncode(ro.ObservationSampleKey), *stored);
  EXPECT_EQ(ro.RetainedInboundInterval, base::Duration(200ms));
  EXPECT_EQ(f.parts.publisher->outbox_dir, f.state + "/outbox");
  EXPECT_EQ(f.parts.runner->cursors, s.Stores.Cursors.get());
  EXPECT_EQ(f.parts.runner->inbox, s.Stores.Inbox.get());
  EXPECT_EQ(f.parts.publisher->security, s.Security.get());
  EXPECT_EQ(f.parts.publisher->gate, s.PendingGate.get());
  EXPECT_FALSE(f.parts.publisher->authorizer("p", 1));  // no registry: nothing is authorised

  // The trust drivers and the transition service: intervals, the activation trigger.
  EXPECT_EQ(f.parts.activation->opts.Interval, base::Duration(5s));
  EXPECT_EQ(f.parts.activation->opts.Trigger, &s.ActivationTrigger);
  EXPECT_EQ(f.parts.renewal->opts.Interval, base::Duration(60s));
  EXPECT_EQ(f.parts.renewal->opts.Trigger, nullptr);
  EXPECT_EQ(f.parts.transitions->opts.Interval, base::Duration(5s));
  EXPECT_EQ(f.parts.transitions->opts.Security, s.Security.get());
  EXPECT_EQ(f.parts.resolver->ttl, base::Duration(30s));
  f.parts.runner->device = "dev-9";
  EXPECT_EQ(f.parts.resolver->device_id(), "dev-9");  // the runner's current identifier
  EXPECT_EQ(*f.parts.resolver->self_public(), (std::vector<uint8_t>{7, 7}));

  // A refused checkpoint request is logged with its request ID.
  f.parts.publisher->checkpoint_err = base::NewError("no checkpoint now");
  f.parts.runner->checkpoint({"req-1", {}});
  EXPECT_EQ(f.parts.publisher->checkpoints, std::vector<std::string>{"req-1"});
  auto rejected = f.log.Find("remote: checkpoint request rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(*rejected[0].Attr("request_id")->Get<std::string>(), "req-1");
  EXPECT_EQ(f.errOf("remote: checkpoint request rejected"), "no checkpoint now");

  // The launch preparer refuses another path even when it would verify, and launches exactly
  // the verified binary of the configured one.
  auto other = s.Preparer(base::Background(), "/tmp/other", {"status"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "configured remote plugin path changed before launch");
  auto ok = s.Preparer(base::Background(), "/opt/relay/plugin", {"status"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<fakePrepared&>(**ok).sha, "bin-sha");
  f.parts.pinned_err = base::NewError("rolled back");
  auto refused = s.Preparer(base::Background(), "/opt/relay/plugin", {"status"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rolled back");
}

// Either verification failing: warned, the plug-in is never asked, the identifier stays empty,
// and the stack is built all the same. An unpaired plug-in logs that the identifier is unknown.
TEST(RemoteStackTest, UnauthorisedOrUnpairedPluginLeavesTheIdentifierEmpty) {
  struct Case {
    const char* name;
    bool compiled_fails, pinned_fails;
  } cases[] = {{"compiled trust", true, false}, {"pinned trust", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stackFixture f;
    f.parts.status = {true, "dev-1", "acct"};
    if (c.compiled_fails) f.parts.compiled_err = base::NewError("bad signature");
    if (c.pinned_fails) f.parts.pinned_err = base::NewError("bad signature");
    f.claude->device = "before";
    auto st = f.PhaseOne();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.errOf("remote: configured plugin is not authorized; cloud sync disabled until "
                      "reinstalled"),
              "bad signature");
    EXPECT_EQ(std::count(f.parts.calls.begin(), f.parts.calls.end(), "status"), 0);
    EXPECT_EQ((*st)->DeviceID, "");
    EXPECT_EQ(f.claude->device, "before");
    EXPECT_TRUE((*st)->Runner && (*st)->Publisher && (*st)->Transitions && (*st)->Recipients);
    EXPECT_FALSE((*st)->RequireEnvelopeV2);
    EXPECT_EQ(f.log
                  .Find("remote: signed envelope v2 migration not established; using encrypted "
                        "legacy overlap")
                  .size(),
              1u);
  }
  stackFixture f;
  f.parts.status = {false, "", ""};
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->DeviceID, "");
  EXPECT_EQ(f.log
                .Find("remote: device id not yet known (plugin unpaired); outbound origin will "
                      "be empty until pairing")
                .size(),
            1u);
  EXPECT_TRUE(f.log.Find("remote: seeded device identity from plugin").empty());
}

// The identity root and the identity recovery stop the start; the sample key does not.
TEST(RemoteStackTest, FatalAndSurvivedFailuresOfPhaseOne) {
  {
    stackFixture f;
    testing::WriteFileOrDie(f.state + "/identity", "not a folder");
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("daemon: secure identity state: "))
        << st.error().Message();
    EXPECT_EQ(std::count(f.parts.calls.begin(), f.parts.calls.end(), "recover"), 0);
  }
  {
    stackFixture f;
    f.parts.recovered = std::unexpected(base::NewError("journal torn"));
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "daemon: remote identity startup: recover existing-account identity transition: "
              "journal torn");
  }
  {
    stackFixture f;
    f.parts.validate_err = base::NewError("plan conflicts");
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "daemon: remote identity startup: validate pending namespace device transition: "
              "plan conflicts");
    EXPECT_EQ(std::count(f.parts.calls.begin(), f.parts.calls.end(), "verify-compiled"), 0);
  }
  {
    // A damaged stored key: warned, the runner gets an all-zero key, the start goes on.
    stackFixture f;
    ASSERT_FALSE(f.secrets.Put("_device", "durable-sync-observation-hmac-v1",
                               base::Base64StdEncode(std::string(32, '\0'))));
    auto st = f.PhaseOne();
    ASSERT_TRUE(st);
    EXPECT_EQ(f.errOf("remote: durable sync observation sample key unavailable; client "
                      "observations disabled"),
              "daemon: load or create sync observation sample key: secrets: stored secret is "
              "invalid: invalid zero sync observation sample key");
    EXPECT_EQ(f.parts.runner->opts.ObservationSampleKey, (std::array<uint8_t, 32>{}));
  }
}

// Phase two over a real engine: its remote paths, the runner's callbacks and their effects.
TEST(RemoteStackTest, PhaseTwoWiresTheEngineAndTheRunnersCallbacks) {
  stackFixture f;
  f.parts.status = {true, "dev-1", ""};
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  RemoteStack& s = **st;

  ASSERT_FALSE(base::MkdirAll(f.tmp.Join("w"), 0700));
  tcf::Store store(f.tmp.Join("store"));
  ASSERT_FALSE(store.Init());
  syncd::Config ecfg;
  ecfg.Dir = f.tmp.Join("w");
  ecfg.Store = &store;
  ecfg.LocalDeviceID = s.DeviceID;
  auto engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  ASSERT_TRUE(engine) << engine.error().Message();
  syncd::Orchestrator& e = **engine;

  std::vector<std::string> passed_on;
  f.parts.runner->hint = [&](const std::string& h) { passed_on.push_back(h); };
  CloudRuleStore cloud;
  DeviceIdentity identity;
  base::FakeClock clock;
  RemotePhaseTwoInputs in;
  in.Ctx = base::Background();
  in.Engine = &e;
  in.Adapters = {f.claude};  // the adapter set: codex switched off here
  in.Identity = &identity;
  in.CloudRules = &cloud;
  in.UserRulesPath = f.tmp.Join("rules.toml");
  in.Logger = &f.log;
  in.Clock = &clock;
  in.Parts = &f.parts;
  AssembleRemoteStackPhaseTwo(s, in);

  EXPECT_EQ(syncd::EngineTestPeer::Core(e).RemotePublisher(), f.parts.publisher.get());
  EXPECT_EQ(f.parts.publisher->recovery, &e);
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).Recipients(), f.parts.resolver.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).DeviceKeys(), f.parts.keys.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).V2Identity(), f.parts.keys.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).VerifiedRosters(), s.Rosters.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).NamespaceKeys(), s.NamespaceKeys.get());
  EXPECT_NE(s.NamespaceKeys, nullptr);
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).Authorizer(), f.parts.roles.get());
  EXPECT_EQ(f.parts.inbound.Engine, &e);
  EXPECT_EQ(f.parts.inbound.DurableMu, &s.InboundMu);
  EXPECT_EQ(f.parts.inbound.Stores.Gaps, s.Stores.Gaps);
  EXPECT_EQ(f.log
                .Find("remote: team namespace rotation gate closed pending signed-manifest "
                      "cutover")
                .size(),
            1u);
  f.parts.runner->device = "dev-1";
  EXPECT_EQ(f.parts.roles->identity().DeviceID, "dev-1");

  // Identity refresh: an empty or unchanged answer changes nothing; a new identifier reaches the
  // runner, the engine and the adapter set.
  const int sets = f.parts.runner->set_device_calls;
  f.parts.status = {true, "", ""};
  f.parts.runner->refresh(base::Background());
  f.parts.status = {true, "dev-1", ""};
  f.parts.runner->refresh(base::Background());
  EXPECT_EQ(f.parts.runner->set_device_calls, sets);
  f.parts.status = {true, "dev-2", ""};
  f.parts.runner->refresh(base::Background());
  EXPECT_EQ(f.parts.runner->device, "dev-2");
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).LocalDeviceID(), "dev-2");
  EXPECT_EQ(f.claude->device, "dev-2");
  EXPECT_EQ(f.codex->device, "dev-1");  // not in the adapter set

  // Cloud rules pushed through the runner are stored and merged into the engine's rules.
  syncrules::Rule pushed;
  pushed.Name = "team";
  f.parts.runner->rules("change-1", {pushed});
  ASSERT_EQ(cloud.Get().size(), 1u);
  EXPECT_EQ(f.log.Find("remote: applied cloud rules_update").size(), 1u);
  EXPECT_NE(syncd::EngineTestPeer::Policy(e).Rules(), nullptr);

  // Enumerate hints: only "membership_changed" (exactly) drops the caches and republishes, half
  // a second later; every hint goes on to the handler the runner had before.
  f.parts.runner->hint("Membership_Changed");
  EXPECT_EQ(f.parts.roles->invalidations, 0);
  f.parts.runner->hint("membership_changed");
  EXPECT_EQ(f.parts.roles->invalidations, 1);
  EXPECT_EQ(f.parts.resolver->invalidations, 1);
  EXPECT_EQ(passed_on, (std::vector<std::string>{"Membership_Changed", "membership_changed"}));
  clock.BlockUntilTimers(1);
  clock.Advance(500ms);
  s.Tasks.Close();
  s.Tasks.Wait();
  EXPECT_EQ(std::count(f.parts.calls.begin(), f.parts.calls.end(), "republish"), 1);
  auto republished = f.log.Find("remote: republished local heads after membership change");
  ASSERT_EQ(republished.size(), 1u);
  EXPECT_EQ(*republished[0].Attr("count")->Get<int64_t>(), 3);
  EXPECT_FALSE(e.Close());
}

// The control hooks the stack serves, through a live control socket.
TEST(RemoteStackTest, ControlHooksServeEvidenceActivationAndTransitions) {
  stackFixture f;
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  RemoteStack& s = **st;
  f.parts.publisher->evidence = {true, 4, true, 60};

  // Evidence: the outbox always, the relay status only when the runner answers.
  SyncEvidenceStatus ev = RemoteSyncEvidence(f.parts.publisher.get(), f.parts.runner.get(),
                                             base::Background(), base::Time());
  EXPECT_TRUE(ev.RemoteAvailable);
  EXPECT_EQ(ev.Remote.bytes, R"({"conn_state":"connected"})");
  EXPECT_EQ(ev.Outbox.Pending, 4u);
  f.parts.runner->status = std::unexpected(base::NewError("plugin down"));
  ev = RemoteSyncEvidence(f.parts.publisher.get(), f.parts.runner.get(), base::Background(),
                          base::Time());
  EXPECT_FALSE(ev.RemoteAvailable);
  EXPECT_TRUE(ev.Remote.bytes.empty());
  EXPECT_EQ(ev.Outbox.OldestPendingAgeSeconds, 60u);
  ev = RemoteSyncEvidence(nullptr, nullptr, base::Background(), base::Time());
  EXPECT_FALSE(ev.RemoteAvailable);
  EXPECT_FALSE(ev.Outbox.Available);

  ControlServer control(f.tmp.Join("sock/torvelind.sock"), StatusInfo{}, nullptr);
  InstallRemoteControlHooks(s, control, base::RealClock());
  ASSERT_FALSE(control.Start());
  auto send = [&](Request req) {
    auto r = SendCommandWithTimeout(f.tmp.Join("sock/torvelind.sock"), 5s, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CommandResult{};
  };
  // Two activation requests before the driver wakes leave one wake-up queued.
  Request activate;
  activate.Command = "generation-activation-request";
  EXPECT_TRUE(send(activate).OK);
  EXPECT_TRUE(send(activate).OK);
  EXPECT_EQ(s.ActivationTrigger.Len(), 1u);
  Request submit;
  submit.Command = "device-transition-submit";
  submit.PlanBlob = {1, 2, 3};
  CommandResult r = send(submit);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(f.parts.transitions->plans, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  Request status;
  status.Command = "status";
  status.IncludeSyncEvidence = true;
  r = send(status);
  ASSERT_TRUE(r.OK);
  const base::JsonValue* evidence = r.Data.Find("syncEvidence");
  ASSERT_NE(evidence, nullptr);
  EXPECT_FALSE(evidence->Find("remoteAvailable")->AsBool());
  control.Stop();
}

// The real start-up with the parts of a configured plug-in: the identifier it reports is the
// engine's and the status record's, the stack's hooks answer and the serve loop starts the
// runner; a failing identity root ends the start after closing what it opened.
struct daemonRun {
  stackFixture& f;
  ServeFlags flags;
  std::ostringstream err;
  StartupEnv env;
  std::function<void()> stop;

  explicit daemonRun(stackFixture& fx) : f(fx) {
    flags.StateDir = f.state;
    flags.LogDir = f.tmp.Join("logs");
    flags.Dir = f.tmp.Join("w");
    flags.Store = f.tmp.Join("store");
    flags.SecretsRoot = f.tmp.Join("secrets");
    flags.NoInitialBackup = true;
    EXPECT_FALSE(base::MkdirAll(flags.Dir, 0700));
    testing::WriteFileOrDie(f.state + "/config.json",
                            R"({"remote":{"executable":"/opt/relay/plugin"}})");
    env.err = &err;
    env.elevated = [] { return false; };
    env.getenv_fn = [](const char*) -> const char* { return nullptr; };
    env.rules_path = f.tmp.Join("rules.toml");
    env.remote = &f.parts;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    env.signals = ctx;
    stop = cancel;
  }
  base::Error Run() {
    return RunDaemonServe(
        flags, [](std::string_view) { return false; }, env);
  }
  std::string Log() {
    auto t = base::ReadFile(flags.LogDir + "/torvelind.log");
    return t ? *t : std::string();
  }
};

TEST(RemoteStackTest, DaemonStartUpWithAConfiguredPlugin) {
  stackFixture f;
  f.parts.status = {true, "dev-1", ""};
  daemonRun d(f);
  base::Error result;
  std::thread serve([&] { result = d.Run(); });
  const std::string sock = f.state + "/torvelind.sock";
  Request status;
  status.Command = "status";
  status.IncludeSyncEvidence = true;
  base::Result<CommandResult> r = std::unexpected(base::NewError("not asked"));
  for (int i = 0; i < 1000 && !(r && r->OK && d.Log().find("daemon ready") != std::string::npos);
       ++i) {
    std::this_thread::sleep_for(20ms);
    r = SendCommandWithTimeout(sock, 5s, status);
  }
  ASSERT_TRUE(r && r->OK) << d.Log();
  EXPECT_EQ(r->Data.Find("localDeviceId")->AsString(), "dev-1");
  ASSERT_NE(r->Data.Find("syncEvidence"), nullptr);
  EXPECT_TRUE(r->Data.Find("syncEvidence")->Find("remoteAvailable")->AsBool());
  Request activate;
  activate.Command = "generation-activation-request";
  auto a = SendCommandWithTimeout(sock, 5s, activate);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->OK) << a->Error;
  EXPECT_NE(
      d.Log().find(
          R"("msg":"remote: plugin runner started","executable":"/opt/relay/plugin","sync_mode":"scheduled")"),
      std::string::npos)
      << d.Log();
  d.stop();
  serve.join();
  EXPECT_FALSE(result) << result.Message();
}

TEST(RemoteStackTest, DaemonStartUpEndsOnAnIdentityRootItCannotMake) {
  stackFixture f;
  daemonRun d(f);
  testing::WriteFileOrDie(f.state + "/identity", "not a folder");
  base::Error err = d.Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("daemon: secure identity state: ")) << err.Message();
  struct stat st {};
  EXPECT_NE(::stat((f.state + "/torvelind.lock").c_str(), &st), 0);  // released
  EXPECT_NE(d.Log().find("daemon starting"), std::string::npos);
}

}  // namespace
}  // namespace torvelin::daemon
