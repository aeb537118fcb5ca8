/*
 * Tests the assembly of the daemon's remote sync stack with a recording double in place of every
 * remote part. FakeParts hands out doubles that exist before the stack does, so a test sets their
 * answers first, runs phase one or phase two, then reads what was recorded or calls the captured
 * callbacks as the real parts would. StackFixture supplies the state folder, secret store, log and
 * adapters for phase one; phase two also needs an engine built over temporary folders. The last
 * two tests run the whole daemon start-up over the same doubles, the first of them on its own
 * thread and through its control socket.
 */
#include "internal/daemon/remote_stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/daemon/fake_adapter_test_util.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/daemon/startup.h"
#include "internal/secrets/store.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// ---- a recording double of every remote part ----

struct FakeRunner : RemoteRunner {
  RemoteRunnerOptions Opts;
  std::string Device;
  // Counts every SetDeviceID call, also one that sets the same identifier again, so a test can
  // tell "not called" from "called with an equal value".
  int SetDeviceCalls = 0;
  // The default is a successful answer; a test assigns an unexpected error to act out a plug-in
  // that does not respond. This is separate from State, so Status can fail while ConnState still
  // says "connected".
  base::Result<base::RawJSON> StatusReply = base::RawJSON{R"({"conn_state":"connected"})"};
  DurableCursorStore* Cursors = nullptr;
  InboundInbox* Inbox = nullptr;
  std::function<void(const CheckpointNeededNotification&)> Checkpoint;
  std::function<void(const base::Context&)> Refresh;
  std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> Rules;
  std::function<void(const std::string&)> Hint;

  void Start(const base::Context&) override {}
  std::string State = "connected";
  std::string ConnState() override { return State; }
  std::string CurrentDeviceID() override { return Device; }
  void SetDeviceID(const std::string& id) override {
    Device = id;
    ++SetDeviceCalls;
  }
  base::Result<base::RawJSON> Status(const base::Context&) override { return StatusReply; }
  void SetDurableStores(DurableCursorStore* c, InboundInbox* i) override {
    Cursors = c;
    Inbox = i;
  }
  void SetOnCheckpointNeededV1(
      std::function<void(const CheckpointNeededNotification&)> fn) override {
    Checkpoint = std::move(fn);
  }
  void SetRefreshIdentity(std::function<void(const base::Context&)> fn) override {
    Refresh = std::move(fn);
  }
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> fn) override {
    Rules = std::move(fn);
  }
  // Returns the handler installed at that moment. Phase two can therefore fetch the earlier one
  // and chain to it before SetOnEnumerateHint replaces it.
  std::function<void(const std::string&)> OnEnumerateHint() override { return Hint; }
  void SetOnEnumerateHint(std::function<void(const std::string&)> fn) override {
    Hint = std::move(fn);
  }
};

struct FakeOutbox : ProjectOutbox {
  base::Error PurgeProject(const std::string&) override { return {}; }
};

// Setters store raw pointers and functions without calling them, so a test can compare the
// pointers with the objects the stack owns. An empty CheckpointErr means the request is accepted.
struct FakePublisher : RemotePublisher {
  std::string OutboxDir;
  base::Error CheckpointErr;
  std::vector<std::string> Checkpoints;
  OutboxEvidenceStatus Evidence;
  FakeOutbox OwnedOutbox;
  SecurityEpochCoordinator* Security = nullptr;
  GenerationActivationGate* Gate = nullptr;
  std::function<bool(const std::string&, uint64_t)> Authorizer;
  std::function<void(const std::string&, const base::JsonValue&)> Notifier;
  syncd::Orchestrator* Recovery = nullptr;

  void PublishOutbound(syncd::OutboundEvent) override {}
  base::Error HandleCheckpointNeededV1(const CheckpointNeededNotification& n) override {
    // The request is recorded before the error is returned, so a refused request shows up in
    // Checkpoints as well.
    Checkpoints.push_back(n.RequestID);
    return CheckpointErr;
  }
  OutboxEvidenceStatus OutboxEvidence(base::Time) override { return Evidence; }
  ProjectOutbox* Outbox() override { return &OwnedOutbox; }
  void SetSecurityEpochCoordinator(SecurityEpochCoordinator* c) override { Security = c; }
  void SetGenerationActivationGate(GenerationActivationGate* g) override { Gate = g; }
  void SetProjectAuthorizer(std::function<bool(const std::string&, uint64_t)> fn) override {
    Authorizer = std::move(fn);
  }
  void SetEventNotifier(
      std::function<void(const std::string&, const base::JsonValue&)> fn) override {
    Notifier = std::move(fn);
  }
  void SetRecoverySource(syncd::Orchestrator* e) override { Recovery = e; }
};

// One double plays the activation driver, the renewal driver and the transition service, which is
// why it has both interfaces. Run returns at once, so nothing here drains a trigger or works in
// the background.
struct FakeLoop : DeviceTransitionService, ActivationStateSource {
  RemoteDriverOptions Opts;
  std::vector<std::vector<uint8_t>> Plans;
  RemoteActivation Said;
  void Run(const base::Context&) override {}
  RemoteActivation AccountActivation() override { return Said; }
  base::Error SubmitPlan(const base::Context&, std::vector<uint8_t> plan) override {
    Plans.push_back(std::move(plan));
    return {};
  }
};

// Public answers with the fixed bytes {7, 7}, which a test can recognise after they have passed
// through the resolver's callback. Identity counts its calls before it looks at IdentityErr, so a
// failed attempt is counted too.
struct FakeKeys : syncd::DeviceKeyProvider {
  int Identities = 0;
  base::Error IdentityErr;
  base::Result<std::vector<uint8_t>> Public() override { return std::vector<uint8_t>{7, 7}; }
  base::Result<crypto::X25519Private> Private() override { return crypto::X25519Private{}; }
  base::Result<keys::DeviceIdentity> Identity() override {
    ++Identities;
    if (IdentityErr) return std::unexpected(IdentityErr);
    return keys::DeviceIdentity{};
  }
};
// Keeps the two callbacks given at construction instead of calling them. A test calls them later,
// which shows whether they read live state or a value copied at build time.
struct FakeResolver : RemoteRecipientResolver {
  std::function<std::string()> DeviceID;
  std::function<base::Result<std::vector<uint8_t>>()> SelfPublic;
  base::Duration Ttl{};
  int Invalidations = 0;
  void InvalidateAll() override { ++Invalidations; }
  base::Result<std::vector<syncd::Recipient>> Recipients(const std::string&) override {
    return std::vector<syncd::Recipient>{};
  }
};
struct FakeRoles : RoleService {
  std::function<RoleIdentity()> Identity;
  int Invalidations = 0;
  void InvalidateAll() override { ++Invalidations; }
  base::Error Authorize(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
};
struct FakeCoordinator : SecurityEpochCoordinator {};
struct FakeGate : GenerationActivationGate {};
struct FakeRosters : syncd::VerifiedRosterProvider {
  base::Result<syncd::RosterSnapshot> Current(const base::Context&, const std::string&,
                                              const std::string&) override {
    return syncd::RosterSnapshot{};
  }
};
// Carries the digest that Prepare was given, so a test can cast the command back to this type and
// see which verified binary would be launched.
struct FakePrepared : PreparedCommand {
  std::string Sha;
};

// The factory for all the doubles. Its fields fall into answers, which a test sets before phase
// one, and records, which it reads afterwards. A factory method that returns one of the shared
// members returns the same object on every call, so a test and the stack look at one instance.
struct FakeParts : RemoteParts {
  // Answers.
  base::Result<bool> Recovered = false;
  base::Error ValidateErr;
  // An empty error lets the check pass. The two are separate because phase one asks both the
  // compiled and the pinned trust, and either one can refuse alone.
  base::Error CompiledErr, PinnedErr;
  PluginStatus StatusReply;
  // False stands for an account whose signed envelope cutover is not established; phase two then
  // gives the engine no publisher.
  bool Cutover = false;
  // The number of heads a republish reports. It comes back as the "count" attribute of the log
  // record that phase two's test checks.
  base::Result<int64_t> Republished = int64_t{3};
  // What was asked.
  std::vector<std::string> Calls;
  std::shared_ptr<FakeRunner> Runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakePublisher> Publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeLoop> Activation = std::make_shared<FakeLoop>();
  std::shared_ptr<FakeLoop> Renewal = std::make_shared<FakeLoop>();
  std::shared_ptr<FakeLoop> Transitions = std::make_shared<FakeLoop>();
  std::shared_ptr<FakeResolver> Resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeRoles> Roles = std::make_shared<FakeRoles>();
  std::shared_ptr<FakeKeys> Keys = std::make_shared<FakeKeys>();
  RemoteInboundDeps Inbound;
  RemoteSyncLoopDeps SyncLoops;
  std::vector<std::string> PreparedArgs;

  std::shared_ptr<SecurityEpochCoordinator> NewSecurityEpochCoordinator(
      const std::string&) override {
    return std::make_shared<FakeCoordinator>();
  }
  // Logs its call before answering. Recovered has three meanings: true for a transition that was
  // recovered, false for nothing to do, and an error that ends the start.
  base::Result<bool> RecoverExistingAccountGenesis(const base::Context&, const std::string&,
                                                   SecurityEpochCoordinator&) override {
    Calls.push_back("recover");
    return Recovered;
  }
  // Leaves no entry in Calls, so the call sequences the tests compare do not show this step. Its
  // place is proved by the absence of later entries when it fails.
  base::Error ValidatePendingDeviceTransition(const std::string&) override { return ValidateErr; }
  std::shared_ptr<GenerationActivationGate> NewPendingGate(const std::string&) override {
    return std::make_shared<FakeGate>();
  }
  // On success the four digests are distinct words, so a mix-up between them is visible: "bin-sha"
  // is the one that must reach Prepare.
  base::Result<VerifiedRemotePlugin> VerifyWithCompiledTrust(const std::string&) override {
    Calls.push_back("verify-compiled");
    if (CompiledErr) return std::unexpected(CompiledErr);
    return VerifiedRemotePlugin{"bin-sha", "key-sha", "manifest-sha", "inventory-sha"};
  }
  base::Error VerifyPinned(const std::string&, const std::string&,
                           const VerifiedRemotePlugin&) override {
    Calls.push_back("verify-pinned");
    return PinnedErr;
  }
  // Runs nothing. It keeps the arguments and returns a command tagged with the digest, so the
  // digest can be followed from verification to launch.
  base::Result<std::shared_ptr<PreparedCommand>> Prepare(const base::Context&, const std::string&,
                                                         const std::vector<std::string>& args,
                                                         const std::string& sha) override {
    PreparedArgs = args;
    auto p = std::make_shared<FakePrepared>();
    p->Sha = sha;
    return p;
  }
  // The "status" entry is the proof that the plug-in was asked. Tests count it to show that a
  // plug-in which failed verification was left alone.
  PluginStatus QueryPluginStatus(const base::Context&, const std::string&,
                                 const CommandPreparer&) override {
    Calls.push_back("status");
    return StatusReply;
  }
  // Takes over the identifier from the options, as a runner started with it would report it. Later
  // changes go through SetDeviceID or a test's direct write to Device.
  std::shared_ptr<RemoteRunner> NewRunner(const RemoteRunnerOptions& o) override {
    Runner->Opts = o;
    Runner->Device = o.DeviceID;
    return Runner;
  }
  std::shared_ptr<RemotePublisher> NewPublisher(const base::Context&, RemoteRunner&,
                                                const std::string& dir, base::Logger&) override {
    Publisher->OutboxDir = dir;
    return Publisher;
  }
  // The stores are empty local types: the tests compare their addresses and use nothing of their
  // behaviour. The caller owns them through the returned pointers.
  RemoteDurableStores NewDurableStores(const std::string&, const std::string&,
                                       const std::string&) override {
    struct Inbox : InboundInbox {};
    struct Cursors : DurableCursorStore {};
    struct Gaps : DurableGapStore {};
    return {std::make_shared<Inbox>(), std::make_shared<Cursors>(), std::make_shared<Gaps>()};
  }
  std::shared_ptr<syncd::DeviceKeyProvider> NewDeviceKeyProvider(secrets::Store&) override {
    return Keys;
  }
  std::shared_ptr<RemoteLoop> NewGenerationActivationDriver(const RemoteDriverOptions& o) override {
    Activation->Opts = o;
    return Activation;
  }
  std::shared_ptr<RemoteLoop> NewRosterRenewalDriver(const RemoteDriverOptions& o) override {
    Renewal->Opts = o;
    return Renewal;
  }
  std::shared_ptr<syncd::VerifiedRosterProvider> NewVerifiedRosterProvider(
      const std::string&) override {
    return std::make_shared<FakeRosters>();
  }
  bool EnvelopeV2CutoverRequired(const base::Context&, const std::string&,
                                 syncd::VerifiedRosterProvider&) override {
    return Cutover;
  }
  // The runner argument is ignored on purpose of the test: the identifier must come through the
  // device_id callback, which the test then calls after changing the runner.
  std::shared_ptr<RemoteRecipientResolver> NewRecipientResolver(
      const base::Context&, RemoteRunner&, std::function<std::string()> device_id,
      std::function<base::Result<std::vector<uint8_t>>()> self_public, base::Logger&,
      base::Duration ttl) override {
    Resolver->DeviceID = std::move(device_id);
    Resolver->SelfPublic = std::move(self_public);
    Resolver->Ttl = ttl;
    return Resolver;
  }
  std::shared_ptr<DeviceTransitionService> NewDeviceTransitionService(
      const RemoteDriverOptions& o, RemotePublisher&, RemoteRecipientResolver&) override {
    Transitions->Opts = o;
    return Transitions;
  }
  void InstallInboundHandlers(const RemoteInboundDeps& deps) override { Inbound = deps; }
  // Keeps the dependencies and returns exactly one loop, which is why phase two's test expects a
  // SyncLoops size of 1.
  std::vector<std::shared_ptr<RemoteLoop>> NewRemoteSyncLoops(
      const RemoteSyncLoopDeps& deps) override {
    SyncLoops = deps;
    return {Transitions};
  }
  std::shared_ptr<RoleService> NewRoleService(RemoteRunner&, std::function<RoleIdentity()> identity,
                                              base::Logger&, base::Duration) override {
    Roles->Identity = std::move(identity);
    return Roles;
  }
  // The entry in Calls shows how many republishes a membership hint led to, whether or not the
  // answer is an error.
  base::Result<int64_t> RepublishLocalRemoteHeads(const base::Context&,
                                                  syncd::Orchestrator&) override {
    Calls.push_back("republish");
    return Republished;
  }
};

// Member order matters. Tmp comes first because State and Secrets take their paths from it, and as
// the first member it is destroyed last, after the store inside it. A stack built by PhaseOne was
// given raw pointers to Secrets, Log and Parts, so it must not outlive the fixture; declaring it
// after the fixture ensures that.
struct StackFixture {
  testing::TempDir Tmp;
  std::string State = Tmp.Join("state");
  secrets::Store Secrets{Tmp.Join("secrets")};
  base::CapturingLogger Log;
  FakeParts Parts;
  std::shared_ptr<testutil::DiscoveringAdapter> Claude =
      std::make_shared<testutil::DiscoveringAdapter>("claude-code", adapter::Discovery{});
  std::shared_ptr<testutil::DiscoveringAdapter> Codex =
      std::make_shared<testutil::DiscoveringAdapter>("codex", adapter::Discovery{});

  StackFixture() {
    // A base::Error converts to true when it holds an error, so EXPECT_FALSE means success here
    // and in the other setup calls.
    EXPECT_FALSE(base::MkdirAll(State, 0700));
    EXPECT_FALSE(Secrets.Init());
  }

  // May be changed before PhaseOne, for example to a file that really exists. The daemon tests do
  // not read it; they take the path from config.json.
  std::string Executable = "/opt/relay/plugin";
  // Builds fresh inputs from the fixture's current fields on each call, so any answer, stored
  // secret or path must be set beforehand. Both adapters go in as built-ins, whatever set phase
  // two is given later.
  base::Result<std::unique_ptr<RemoteStack>> PhaseOne() {
    RemotePhaseOneInputs in;
    in.Ctx = base::Background();
    in.Remote.Executable = Executable;
    in.StateDir = State;
    in.Version = "1.2.3";
    in.Secrets = &Secrets;
    in.Builtins = {Claude, Codex};
    in.Logger = &Log;
    in.Parts = &Parts;
    return BuildRemoteStackPhaseOne(in);
  }
  // Looks at the first record with this message and returns the text of its "err" attribute. The
  // two bracketed results let a failed comparison say whether the record or just its error was
  // absent, without a null dereference.
  std::string ErrOf(std::string_view msg) {
    auto e = Log.Find(msg);
    if (e.empty()) return "<not logged>";
    const base::LogValue* v = e[0].Attr("err");
    return v != nullptr && v->Get<base::Error>() ? v->Get<base::Error>()->Message() : "<no err>";
  }
};

bool IsPrivateDir(const std::string& p) {
  struct stat st{};
  // The mask 077 covers all group and other bits. Mode 0700 gives 0 and passes; 0750 gives 050 and
  // fails. A path that cannot be read, or is not a folder, also counts as not private.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

// The sample key: made once, the same on every load; a stored value must be the base64 of 32
// bytes that are not all zero.
TEST(RemoteStackTest, SyncObservationSampleKeyIsMadeOnceAndChecked) {
  testing::TempDir tmp;
  secrets::Store store(tmp.Join("secrets"));
  ASSERT_FALSE(store.Init());
  // A null store must give an error of its own, without the "load or create" prefix that the
  // stored-value failures below carry.
  auto none = LoadOrCreateRemoteSyncObservationSampleKey(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "daemon: sync observation secret store unavailable");
  auto first = LoadOrCreateRemoteSyncObservationSampleKey(&store);
  ASSERT_TRUE(first) << first.error().Message();
  // An all-zero array is what the runner gets when no key is available, so a newly made key has to
  // differ from it.
  EXPECT_NE(*first, (std::array<uint8_t, 32>{}));
  auto again = LoadOrCreateRemoteSyncObservationSampleKey(&store);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Fixes both the place and the encoding of the stored key. Changing either would leave an
  // existing device's key unread.
  EXPECT_EQ(*store.Get("_device", "durable-sync-observation-hmac-v1"),
            base::Base64StdEncode(*first));
  // Each case reaches a different check. The first is valid base64 but decodes to 31 bytes, the
  // second does not decode, and both share one message. The third has the right length of 32 and
  // fails only on its content, with a message that says zero.
  struct Case {
    const char* Name;
    std::string Stored;
    const char* Want;
  } cases[] = {
      {"short", base::Base64StdEncode(std::string(31, 'k')), "invalid sync observation sample key"},
      {"not base64", "not base64!", "invalid sync observation sample key"},
      {"zero", base::Base64StdEncode(std::string(32, '\0')),
       "invalid zero sync observation sample key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Put replaces the good key made above, and each round replaces the value of the one before.
    // The load must report the bad value and not quietly make a new key.
    ASSERT_FALSE(store.Put("_device", "durable-sync-observation-hmac-v1", c.Stored));
    auto bad = LoadOrCreateRemoteSyncObservationSampleKey(&store);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(),
              std::string("daemon: load or create sync observation sample key: secrets: stored "
                          "secret is invalid: ") +
                  c.Want);
  }
}

// The executable decides first: an empty path gives false even when Enabled is true. With a path,
// an absent Enabled counts as on, so {"/p", absent} is built and {"/p", false} is not.
TEST(RemoteStackTest, BuiltOnlyWithAnExecutableThatIsNotSwitchedOff) {
  struct Case {
    const char* Executable;
    std::optional<bool> Enabled;
    bool Want;
  } cases[] = {{"", std::nullopt, false},
               {"", true, false},
               {"/p", std::nullopt, true},
               {"/p", true, true},
               {"/p", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Executable) + " " +
                 (c.Enabled ? (*c.Enabled ? "true" : "false") : "absent"));
    RemoteConfig r;
    r.Executable = c.Executable;
    r.Enabled = c.Enabled;
    EXPECT_EQ(RemoteStackConfigured(r), c.Want);
  }
}

// An authorised plug-in: its identifier reaches every built-in adapter (adapters.json plays no
// part here) and the runner; the parts are built in order over the stack's folders and wired.
TEST(RemoteStackTest, AuthorisedPluginSeedsTheIdentifierAndThePartsAreWired) {
  StackFixture f;
  f.Parts.StatusReply = {false, "dev-1", ""};  // taken also from an unpaired answer
  f.Parts.Recovered = true;
  f.Parts.Cutover = true;
  auto st = f.PhaseOne();
  ASSERT_TRUE(st) << st.error().Message();
  RemoteStack& s = **st;

  // Compares the full sequence, so it fixes order as well as presence: recovery precedes any
  // contact with the plug-in, and both trust checks precede the status question that runs it.
  EXPECT_EQ(f.Parts.Calls,
            (std::vector<std::string>{"recover", "verify-compiled", "verify-pinned", "status"}));
  EXPECT_TRUE(IsPrivateDir(f.State + "/identity"));
  EXPECT_EQ(f.Log
                .Find("remote: recovered existing-account identity transition before plugin "
                      "startup")
                .size(),
            1u);
  EXPECT_EQ(s.DeviceID, "dev-1");
  // Both built-in adapters must have received the identifier, not just the stack's own field.
  EXPECT_EQ(f.Claude->Device, "dev-1");
  EXPECT_EQ(f.Codex->Device, "dev-1");
  auto seeded = f.Log.Find("remote: seeded device identity from plugin");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(*seeded[0].Attr("device_id")->Get<std::string>(), "dev-1");
  EXPECT_TRUE(s.RequireEnvelopeV2);
  EXPECT_EQ(f.Log.Find("remote: signed envelope v2 cutover is active").size(), 1u);
  EXPECT_EQ(f.Parts.Keys->Identities, 1);  // the first run makes the device keys

  const RemoteRunnerOptions& ro = f.Parts.Runner->Opts;
  EXPECT_EQ(ro.Executable, "/opt/relay/plugin");
  EXPECT_EQ(ro.DeviceID, "dev-1");
  EXPECT_EQ(ro.Version, "1.2.3");
  EXPECT_EQ(ro.TrustRoot, f.State + "/remote-plugin-trust");
  EXPECT_EQ(ro.TransferRoot, f.State + "/outbox/staged");
  // The sample key made in the secret store is the runner's.
  auto stored = f.Secrets.Get("_device", "durable-sync-observation-hmac-v1");
  ASSERT_TRUE(stored) << stored.error().Message();
  // Encodes the runner's 32 raw bytes in the stored form, so the test shows that the runner got
  // the persisted key and not a second random one.
  EXPECT_EQ(base::Base64StdEncode(ro.ObservationSampleKey), *stored);
  EXPECT_EQ(ro.RetainedInboundInterval, base::Duration(200ms));
  EXPECT_EQ(f.Parts.Publisher->OutboxDir, f.State + "/outbox");
  // Pointer equality shows that the runner uses the stack's own stores, so both sides see the same
  // cursors and inbox.
  EXPECT_EQ(f.Parts.Runner->Cursors, s.Stores.Cursors.get());
  EXPECT_EQ(f.Parts.Runner->Inbox, s.Stores.Inbox.get());
  EXPECT_EQ(f.Parts.Publisher->Security, s.Security.get());
  EXPECT_EQ(f.Parts.Publisher->Gate, s.PendingGate.get());
  EXPECT_FALSE(f.Parts.Publisher->Authorizer("p", 1));  // no registry: nothing is authorised

  // The trust drivers and the transition service: intervals, the activation trigger.
  EXPECT_EQ(f.Parts.Activation->Opts.Interval, base::Duration(5s));
  // The driver must hold the address of the stack's trigger. A request arriving through the
  // control hook is queued there, and a separate trigger would not wake the driver.
  EXPECT_EQ(f.Parts.Activation->Opts.Trigger, &s.ActivationTrigger);
  EXPECT_EQ(f.Parts.Renewal->Opts.Interval, base::Duration(60s));
  // Renewal runs on its 60 second interval alone; a null trigger means no request can wake it
  // early.
  EXPECT_EQ(f.Parts.Renewal->Opts.Trigger, nullptr);
  EXPECT_EQ(f.Parts.Transitions->Opts.Interval, base::Duration(5s));
  EXPECT_EQ(f.Parts.Transitions->Opts.Security, s.Security.get());
  EXPECT_EQ(f.Parts.Resolver->Ttl, base::Duration(30s));
  // Written straight into the runner after the build. The resolver's callback must then answer
  // "dev-9"; if it had copied the identifier during phase one, it would still say "dev-1".
  f.Parts.Runner->Device = "dev-9";
  EXPECT_EQ(f.Parts.Resolver->DeviceID(), "dev-9");  // the runner's current identifier
  EXPECT_EQ(*f.Parts.Resolver->SelfPublic(), (std::vector<uint8_t>{7, 7}));

  // A refused checkpoint request is logged with its request ID.
  f.Parts.Publisher->CheckpointErr = base::NewError("no checkpoint now");
  // Calls the callback the stack installed, as the runner would on a request. It reaches the
  // publisher, whose error cannot be returned through a void callback and so has to be logged.
  f.Parts.Runner->Checkpoint({"req-1", {}});
  EXPECT_EQ(f.Parts.Publisher->Checkpoints, std::vector<std::string>{"req-1"});
  auto rejected = f.Log.Find("remote: checkpoint request rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(*rejected[0].Attr("request_id")->Get<std::string>(), "req-1");
  EXPECT_EQ(f.ErrOf("remote: checkpoint request rejected"), "no checkpoint now");

  // The launch preparer refuses another path even when it would verify, and launches exactly
  // the verified binary of the configured one.
  auto other = s.Preparer(base::Background(), "/tmp/other", {"status"});
  // PinnedErr is still empty here, so both trust checks would pass; the refusal comes from the
  // path alone.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "configured remote plugin path changed before launch");
  auto ok = s.Preparer(base::Background(), "/opt/relay/plugin", {"status"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(static_cast<FakePrepared&>(**ok).Sha, "bin-sha");
  // Set after a successful launch preparation for the same path. The refusal that follows shows
  // that the pinned trust is checked again at each launch and that an earlier result is not
  // reused.
  f.Parts.PinnedErr = base::NewError("rolled back");
  auto refused = s.Preparer(base::Background(), "/opt/relay/plugin", {"status"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rolled back");
}

// Either verification failing: warned, the plug-in is never asked, the identifier stays empty,
// and the stack is built all the same. An unpaired plug-in logs that the identifier is unknown.
TEST(RemoteStackTest, UnauthorisedOrUnpairedPluginLeavesTheIdentifierEmpty) {
  struct Case {
    const char* Name;
    bool CompiledFails, PinnedFails;
  } cases[] = {{"compiled trust", true, false}, {"pinned trust", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    StackFixture f;
    // The plug-in would name "dev-1" if it were asked, so an empty DeviceID below is a result of
    // the failed verification and not of an empty answer.
    f.Parts.StatusReply = {true, "dev-1", "acct"};
    if (c.CompiledFails) f.Parts.CompiledErr = base::NewError("bad signature");
    if (c.PinnedFails) {
      // A plug-in that is there but not the pinned release.
      f.Parts.PinnedErr = base::NewError("bad signature");
      // The file must exist for this case, because the link status separates a plug-in that is
      // missing from one that is there and refused. The compiled-trust case keeps the fixture's
      // default path, which no test creates.
      f.Executable = f.Tmp.Join("plugin");
      std::ofstream(f.Executable) << "#!/bin/sh\n";
    }
    // A marker value: had the stack passed on its empty identifier, the adapter would now hold ""
    // and not "before".
    f.Claude->Device = "before";
    auto st = f.PhaseOne();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.ErrOf("remote: configured plugin is not authorized; cloud sync disabled until "
                      "reinstalled"),
              "bad signature");
    // Status says which, and what to run.
    const RemoteLinkStatus link = RemoteLink(**st, {});
    EXPECT_EQ(link.State, c.CompiledFails ? "plugin-missing" : "plugin-refused");
    EXPECT_FALSE(link.Authorized);
    EXPECT_NE(link.Reason.find(f.Executable), std::string::npos) << link.Reason;
    EXPECT_NE(link.Reason.find("torvelin remote install"), std::string::npos) << link.Reason;
    // Compares two truth values. The verification error belongs in the reason for the refused
    // plug-in and must be absent for the missing one, where the path and the install command are
    // what helps.
    EXPECT_EQ(link.Reason.find("bad signature") != std::string::npos, c.PinnedFails) << link.Reason;
    EXPECT_EQ(std::count(f.Parts.Calls.begin(), f.Parts.Calls.end(), "status"), 0);
    EXPECT_EQ((*st)->DeviceID, "");
    EXPECT_EQ(f.Claude->Device, "before");
    // Failed authorisation affects the identifier and the launch, not the construction: the parts
    // must be there so that the status, control and inbound paths have something to work with.
    EXPECT_TRUE((*st)->Runner && (*st)->Publisher && (*st)->Transitions && (*st)->Recipients);
    EXPECT_FALSE((*st)->RequireEnvelopeV2);
    EXPECT_EQ(f.Log
                  .Find("remote: signed envelope v2 migration not established; using encrypted "
                        "legacy overlap")
                  .size(),
              1u);
  }
  StackFixture f;
  // Verification passes here and the plug-in is asked, but its answer names no device. This
  // separates the unpaired case from the two refused ones above.
  f.Parts.StatusReply = {false, "", ""};
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->DeviceID, "");
  EXPECT_EQ(f.Log
                .Find("remote: device id not yet known (plugin unpaired); outbound origin will "
                      "be empty until pairing")
                .size(),
            1u);
  EXPECT_TRUE(f.Log.Find("remote: seeded device identity from plugin").empty());
}

// The identity root and the identity recovery stop the start; the sample key does not.
TEST(RemoteStackTest, FatalAndSurvivedFailuresOfPhaseOne) {
  {
    StackFixture f;
    // A plain file where the identity folder belongs makes the folder impossible to create,
    // without relying on permissions that a privileged test user would bypass.
    testing::WriteFileOrDie(f.State + "/identity", "not a folder");
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("daemon: secure identity state: "))
        << st.error().Message();
    // No recovery attempt was made, which shows that the folder is secured before the recovery
    // that works on identity state.
    EXPECT_EQ(std::count(f.Parts.Calls.begin(), f.Parts.Calls.end(), "recover"), 0);
  }
  {
    StackFixture f;
    // An error, as opposed to the value false: false lets the start go on, while an error must end
    // it with the cause at the end of the message.
    f.Parts.Recovered = std::unexpected(base::NewError("journal torn"));
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "daemon: remote identity startup: recover existing-account identity transition: "
              "journal torn");
  }
  {
    StackFixture f;
    f.Parts.ValidateErr = base::NewError("plan conflicts");
    auto st = f.PhaseOne();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "daemon: remote identity startup: validate pending namespace device transition: "
              "plan conflicts");
    // A conflicting pending transition has to stop the start before the plug-in is even verified,
    // so no plug-in code runs on an inconsistent identity.
    EXPECT_EQ(std::count(f.Parts.Calls.begin(), f.Parts.Calls.end(), "verify-compiled"), 0);
  }
  {
    // A damaged stored key: warned, the runner gets an all-zero key, the start goes on.
    StackFixture f;
    // Stored before PhaseOne, so phase one finds a value of the right length that fails the zero
    // check. The error that is survived here is the same text the direct load returns, with its
    // full prefix chain.
    ASSERT_FALSE(f.Secrets.Put("_device", "durable-sync-observation-hmac-v1",
                               base::Base64StdEncode(std::string(32, '\0'))));
    auto st = f.PhaseOne();
    ASSERT_TRUE(st);
    EXPECT_EQ(f.ErrOf("remote: durable sync observation sample key unavailable; client "
                      "observations disabled"),
              "daemon: load or create sync observation sample key: secrets: stored secret is "
              "invalid: invalid zero sync observation sample key");
    EXPECT_EQ(f.Parts.Runner->Opts.ObservationSampleKey, (std::array<uint8_t, 32>{}));
  }
  {
    // Device keys that cannot be made: warned, the start goes on.
    StackFixture f;
    f.Parts.Keys->IdentityErr = base::NewError("secret store locked");
    // The error comes from Identity, which phase one calls to make the keys on a first run.
    // Without device keys the stack still has to come up, so the failure ends as a log record.
    auto st = f.PhaseOne();
    ASSERT_TRUE(st);
    EXPECT_EQ(f.ErrOf("remote: device keys unavailable"), "secret store locked");
  }
}

// Phase two over a real engine: its remote paths, the runner's callbacks and their effects.
TEST(RemoteStackTest, PhaseTwoWiresTheEngineAndTheRunnersCallbacks) {
  StackFixture f;
  f.Parts.StatusReply = {true, "dev-1", ""};
  f.Parts.Cutover = true;
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  RemoteStack& s = **st;

  ASSERT_FALSE(base::MkdirAll(f.Tmp.Join("w"), 0700));
  tcf::Store store(f.Tmp.Join("store"));
  ASSERT_FALSE(store.Init());
  syncd::Config ecfg;
  ecfg.Dir = f.Tmp.Join("w");
  ecfg.Store = &store;
  // The engine starts with the identifier phase one learned, "dev-1". The change to "dev-2" later
  // in this test can then come from nothing but the refresh callback.
  ecfg.LocalDeviceID = s.DeviceID;
  auto engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  ASSERT_TRUE(engine) << engine.error().Message();
  syncd::Orchestrator& e = **engine;

  std::vector<std::string> passed_on;
  // Installed before phase two, since the stack can chain only to a handler that is already there
  // when it installs its own.
  f.Parts.Runner->Hint = [&](const std::string& h) { passed_on.push_back(h); };
  CloudRuleStore cloud;
  DeviceIdentity identity;
  // Time moves only when the test advances it, so the half-second delay before a republish is
  // tested without a real wait and without a race against it.
  base::FakeClock clock;
  RemotePhaseTwoInputs in;
  in.Ctx = base::Background();
  in.Engine = &e;
  // Codex was a built-in in phase one and so already holds "dev-1". Leaving it out here lets the
  // test show that a later refresh follows this set and not the built-ins.
  in.Adapters = {f.Claude};  // the adapter set: codex switched off here
  in.Identity = &identity;
  in.CloudRules = &cloud;
  in.UserRulesPath = f.Tmp.Join("rules.toml");
  in.Logger = &f.Log;
  in.Clock = &clock;
  in.Parts = &f.Parts;
  AssembleRemoteStackPhaseTwo(s, in);

  // The engine gets a publisher because Cutover made the stack require envelope v2. The next check
  // is the other side of the same decision: the warning about held commits stays out of the log.
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).RemotePublisher(), f.Parts.Publisher.get());
  EXPECT_TRUE(f.Log.Find(kOutboundHeldWithoutAccount).empty());
  EXPECT_EQ(f.Parts.Publisher->Recovery, &e);
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).Recipients(), f.Parts.Resolver.get());
  // The same key provider serves as the engine's device keys and as its v2 identity, so both roles
  // answer from one set of keys.
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).DeviceKeys(), f.Parts.Keys.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).V2Identity(), f.Parts.Keys.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).VerifiedRosters(), s.Rosters.get());
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).NamespaceKeys(), s.NamespaceKeys.get());
  EXPECT_NE(s.NamespaceKeys, nullptr);
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).Authorizer(), f.Parts.Roles.get());
  EXPECT_EQ(f.Parts.Inbound.Engine, &e);
  // The inbound handlers must lock the stack's own mutex. With one of their own they would not
  // exclude other users of the same durable stores.
  EXPECT_EQ(f.Parts.Inbound.DurableMu, &s.InboundMu);
  EXPECT_EQ(f.Parts.Inbound.Stores.Gaps, s.Stores.Gaps);
  // The pull-side loops over the runner, the device keys, the engine, the log and the bus.
  EXPECT_EQ(f.Parts.SyncLoops.Runner, f.Parts.Runner.get());
  EXPECT_EQ(f.Parts.SyncLoops.DeviceKeys, f.Parts.Keys.get());
  EXPECT_EQ(f.Parts.SyncLoops.Engine, &e);
  EXPECT_EQ(f.Parts.SyncLoops.Logger, &f.Log);
  EXPECT_EQ(f.Parts.SyncLoops.Events, s.Events);
  EXPECT_EQ(s.SyncLoops.size(), 1u);
  EXPECT_EQ(f.Log
                .Find("remote: team namespace rotation gate closed pending signed-manifest "
                      "cutover")
                .size(),
            1u);
  f.Parts.Runner->Device = "dev-1";
  EXPECT_EQ(f.Parts.Roles->Identity().DeviceID, "dev-1");

  // Identity refresh: an empty or unchanged answer changes nothing; a new identifier reaches the
  // runner, the engine and the adapter set.
  const int sets = f.Parts.Runner->SetDeviceCalls;
  // The empty answer is a plug-in that does not know its device at the moment. It must not erase
  // the identifier that is already in use.
  f.Parts.StatusReply = {true, "", ""};
  f.Parts.Runner->Refresh(base::Background());
  f.Parts.StatusReply = {true, "dev-1", ""};
  f.Parts.Runner->Refresh(base::Background());
  // Compared with the count taken just before the two refreshes, so calls made during assembly do
  // not matter. Zero new calls means an unchanged identifier is not even set again.
  EXPECT_EQ(f.Parts.Runner->SetDeviceCalls, sets);
  f.Parts.StatusReply = {true, "dev-2", ""};
  f.Parts.Runner->Refresh(base::Background());
  EXPECT_EQ(f.Parts.Runner->Device, "dev-2");
  // Runner, engine and adapter must change together; if one kept "dev-1", the same device would
  // act under two names.
  EXPECT_EQ(syncd::EngineTestPeer::Core(e).LocalDeviceID(), "dev-2");
  EXPECT_EQ(f.Claude->Device, "dev-2");
  EXPECT_EQ(f.Codex->Device, "dev-1");  // not in the adapter set

  // Cloud rules pushed through the runner are stored and merged into the engine's rules.
  syncrules::Rule pushed;
  pushed.Name = "team";
  // Fires the runner's push callback directly with one rule. The size of 1 in the cloud store and
  // the engine's non-null rules show both effects, storing and merging.
  f.Parts.Runner->Rules("change-1", {pushed});
  ASSERT_EQ(cloud.Get().size(), 1u);
  EXPECT_EQ(f.Log.Find("remote: applied cloud rules_update").size(), 1u);
  EXPECT_NE(syncd::EngineTestPeer::Policy(e).Rules(), nullptr);

  // Enumerate hints: only "membership_changed" (exactly) drops the caches and republishes, half
  // a second later; every hint goes on to the handler the runner had before.
  f.Parts.Runner->Hint("Membership_Changed");
  // The match is case-sensitive: "Membership_Changed" leaves the caches alone, yet it still
  // appears in passed_on below.
  EXPECT_EQ(f.Parts.Roles->Invalidations, 0);
  f.Parts.Runner->Hint("membership_changed");
  // The caches are dropped at once, before the clock moves; only the republish waits for the half
  // second.
  EXPECT_EQ(f.Parts.Roles->Invalidations, 1);
  EXPECT_EQ(f.Parts.Resolver->Invalidations, 1);
  EXPECT_EQ(passed_on, (std::vector<std::string>{"Membership_Changed", "membership_changed"}));
  // Waits until the delayed republish has armed its timer. If the clock were advanced first, the
  // timer would be set from the later time and the half second would not pass.
  clock.BlockUntilTimers(1);
  clock.Advance(500ms);
  s.Tasks.Close();
  // Wait returns when the background work has finished, so Calls and the log are read after the
  // republish has written to them. Close comes first so that no new task can be added while
  // waiting.
  s.Tasks.Wait();
  EXPECT_EQ(std::count(f.Parts.Calls.begin(), f.Parts.Calls.end(), "republish"), 1);
  auto republished = f.Log.Find("remote: republished local heads after membership change");
  ASSERT_EQ(republished.size(), 1u);
  EXPECT_EQ(*republished[0].Attr("count")->Get<int64_t>(), 3);
  // The engine is closed after the tasks are done, because the republish uses it.
  EXPECT_FALSE(e.Close());
}

// A device that holds no account trust chain hands the engine no publisher, so none of its
// commits is sealed in the legacy envelope the account's durable stream could never pass; it
// says so once. The inbound side is wired all the same.
TEST(RemoteStackTest, PhaseTwoWithoutAnAccountPublishesNothing) {
  StackFixture f;
  f.Parts.StatusReply = {true, "dev-1", ""};
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  // The premise of the test: Cutover keeps its default false, so phase one does not require
  // envelope v2. If this changed, the null publisher below would prove nothing.
  ASSERT_FALSE((*st)->RequireEnvelopeV2);
  ASSERT_FALSE(base::MkdirAll(f.Tmp.Join("w"), 0700));
  tcf::Store store(f.Tmp.Join("store"));
  ASSERT_FALSE(store.Init());
  syncd::Config ecfg;
  ecfg.Dir = f.Tmp.Join("w");
  ecfg.Store = &store;
  auto engine = syncd::Orchestrator::NewOrchestrator(std::move(ecfg));
  ASSERT_TRUE(engine) << engine.error().Message();
  CloudRuleStore cloud;
  DeviceIdentity identity;
  base::FakeClock clock;
  RemotePhaseTwoInputs in;
  in.Ctx = base::Background();
  in.Engine = engine->get();
  // No adapter set and no earlier hint handler are given, so assembly also has to work without
  // them.
  in.Identity = &identity;
  in.CloudRules = &cloud;
  in.UserRulesPath = f.Tmp.Join("rules.toml");
  in.Logger = &f.Log;
  in.Clock = &clock;
  in.Parts = &f.Parts;
  AssembleRemoteStackPhaseTwo(**st, in);

  EXPECT_EQ(syncd::EngineTestPeer::Core(**engine).RemotePublisher(), nullptr);
  auto held = f.Log.Find(kOutboundHeldWithoutAccount);
  // Exactly one record, at warning level: the condition is reported during assembly and not once
  // per commit that is held back.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Level, base::LogLevel::kWarn);
  // Without a publisher the device still receives, so the inbound handlers must have been
  // installed for this engine.
  EXPECT_EQ(f.Parts.Inbound.Engine, engine->get());
  (*st)->Tasks.Close();
  (*st)->Tasks.Wait();
  EXPECT_FALSE((*engine)->Close());
}

// The control hooks the stack serves, through a live control socket.
TEST(RemoteStackTest, ControlHooksServeEvidenceActivationAndTransitions) {
  StackFixture f;
  auto st = f.PhaseOne();
  ASSERT_TRUE(st);
  RemoteStack& s = **st;
  // Sets 4 pending entries, an oldest age of 60 seconds and 2 dead letters. These numbers come
  // back unchanged in the evidence and again in the link's JSON below.
  f.Parts.Publisher->Evidence = {true, 4, true, 60, 2};

  // Evidence: the outbox always, the relay status only when the runner answers.
  SyncEvidenceStatus ev = RemoteSyncEvidence(f.Parts.Publisher.get(), f.Parts.Runner.get(),
                                             base::Background(), base::Time());
  EXPECT_TRUE(ev.RemoteAvailable);
  EXPECT_EQ(ev.Remote.Bytes, R"({"conn_state":"connected"})");
  EXPECT_EQ(ev.Outbox.Pending, 4u);
  // Stays in force for the rest of the test, which is why the status command further down reports
  // remoteAvailable as false while the connection state is still "connected".
  f.Parts.Runner->StatusReply = std::unexpected(base::NewError("plugin down"));
  ev = RemoteSyncEvidence(f.Parts.Publisher.get(), f.Parts.Runner.get(), base::Background(),
                          base::Time());
  EXPECT_FALSE(ev.RemoteAvailable);
  // A failed status must leave the bytes empty, not the text of the earlier good answer, while the
  // outbox half is still filled in.
  EXPECT_TRUE(ev.Remote.Bytes.empty());
  EXPECT_EQ(ev.Outbox.OldestPendingAgeSeconds, 60u);
  // Null for both parts is a valid call and gives evidence with neither side available.
  ev = RemoteSyncEvidence(nullptr, nullptr, base::Background(), base::Time());
  EXPECT_FALSE(ev.RemoteAvailable);
  EXPECT_FALSE(ev.Outbox.Available);

  ControlServer control(f.Tmp.Join("sock/torvelind.sock"), StatusInfo{}, nullptr);
  // The hooks are installed before Start, so the first request the socket accepts already finds
  // them.
  InstallRemoteControlHooks(s, control, base::RealClock());
  ASSERT_FALSE(control.Start());
  // A transport failure is reported as a test failure and turned into a default result, so the
  // caller can go on to its own checks without reading an empty Result.
  auto send = [&](Request req) {
    auto r = SendCommandWithTimeout(f.Tmp.Join("sock/torvelind.sock"), 5s, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CommandResult{};
  };
  // Two activation requests before the driver wakes leave one wake-up queued.
  Request activate;
  activate.Command = "generation-activation-request";
  EXPECT_TRUE(send(activate).OK);
  EXPECT_TRUE(send(activate).OK);
  // Both requests are accepted but merge into one wake-up. Nothing empties the trigger here,
  // because the doubles' loops do no work, so a length of 2 would mean that requests pile up.
  EXPECT_EQ(s.ActivationTrigger.Len(), 1u);
  Request submit;
  submit.Command = "device-transition-submit";
  submit.PlanBlob = {1, 2, 3};
  CommandResult r = send(submit);
  EXPECT_TRUE(r.OK) << r.Error;
  // The blob must cross the socket byte for byte and reach the transition service once.
  EXPECT_EQ(f.Parts.Transitions->Plans, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  f.Parts.Activation->Said = {"waiting-for-trust-root", "no chain"};
  Request status;
  status.Command = "status";
  status.IncludeSyncEvidence = true;
  r = send(status);
  ASSERT_TRUE(r.OK);
  const base::JsonValue* evidence = r.Data.Find("syncEvidence");
  ASSERT_NE(evidence, nullptr);
  EXPECT_FALSE(evidence->Find("remoteAvailable")->AsBool());
  // The link: the runner's connection, this device named or not, the activation driver's
  // word, the outbox's pending and dead-letter counts.
  EXPECT_EQ(base::EncodeJson(*r.Data.Find("remote")).value(),
            R"({"configured":true,"running":true,"authorized":false,"connected":false,)"
            R"("state":"not-paired","connState":"connected",)"
            R"("activation":"waiting-for-trust-root","activationReason":"no chain",)"
            R"("reason":"the remote plugin has not named this device: pair it on the )"
            R"x(dashboard's Pairing page (torvelin web open)","pending":4,"deadLetters":2})x");
  // Naming the device on the runner is enough: the link reads it live, so authorisation changes
  // without building the stack again, and the reason becomes empty.
  f.Parts.Runner->Device = "dev-1";
  RemoteLinkStatus paired = RemoteLink(s, {});
  EXPECT_TRUE(paired.Authorized);
  EXPECT_TRUE(paired.Connected);
  EXPECT_EQ(paired.State, "connected");
  EXPECT_EQ(paired.Reason, "");
  // With the device named, a lost connection gives "reconnecting", a passing state, and no longer
  // "not-paired".
  f.Parts.Runner->State = "disconnected";
  paired = RemoteLink(s, {});
  EXPECT_FALSE(paired.Connected);
  EXPECT_EQ(paired.State, "reconnecting");
  control.Stop();
}

// The real start-up with the parts of a configured plug-in: the identifier it reports is the
// engine's and the status record's, the stack's hooks answer and the serve loop starts the
// runner; a failing identity root ends the start after closing what it opened.
struct DaemonRun {
  StackFixture& F;
  ServeFlags Flags;
  std::ostringstream Err;
  StartupEnv Env;
  std::function<void()> Stop;

  explicit DaemonRun(StackFixture& fx) : F(fx) {
    Flags.StateDir = F.State;
    Flags.LogDir = F.Tmp.Join("logs");
    Flags.Dir = F.Tmp.Join("w");
    Flags.Store = F.Tmp.Join("store");
    // The same folder as the fixture's secret store, which its constructor has already
    // initialised.
    Flags.SecretsRoot = F.Tmp.Join("secrets");
    Flags.NoInitialBackup = true;
    EXPECT_FALSE(base::MkdirAll(Flags.Dir, 0700));
    // The daemon learns of the plug-in from this file, as it would in normal use. It has to be
    // written before Run, which reads the configuration during start-up.
    testing::WriteFileOrDie(F.State + "/config.json",
                            R"({"remote":{"executable":"/opt/relay/plugin"}})");
    Env.Err = &Err;
    Env.Elevated = [] { return false; };
    // Every variable reads as unset, so the environment of the machine running the test cannot
    // change the configuration.
    Env.GetenvFn = [](const char*) -> const char* { return nullptr; };
    Env.RulesPath = F.Tmp.Join("rules.toml");
    Env.Remote = &F.Parts;
    // Cancelling this context takes the place of a stop signal, so the test can end the daemon
    // without signalling its own process.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Env.Signals = ctx;
    Stop = cancel;
  }
  base::Error Run() {
    return RunDaemonServe(Flags, [](std::string_view) { return false; }, Env);
  }
  std::string Log() {
    // A log that cannot be read yet counts as empty. The polling loop relies on this, because it
    // may look before the daemon has created the file.
    auto t = base::ReadFile(Flags.LogDir + "/torvelind.log");
    return t ? *t : std::string();
  }
};

TEST(RemoteStackTest, DaemonStartUpWithAConfiguredPlugin) {
  StackFixture f;
  f.Parts.StatusReply = {true, "dev-1", ""};
  DaemonRun d(f);
  base::Error result;
  // Writes result on the other thread, so the test may read it only after join. Run blocks for the
  // daemon's lifetime, hence the thread.
  std::thread serve([&] { result = d.Run(); });
  const std::string sock = f.State + "/torvelind.sock";
  f.Parts.Activation->Said = {"waiting-for-trust-root", "no chain"};
  Request status;
  status.Command = "status";
  status.IncludeSyncEvidence = true;
  // Starts as an error so the loop below asks at least once, and so a printable message exists
  // whatever happens.
  base::Result<CommandResult> r = std::unexpected(base::NewError("not asked"));
  // Waits for two things: an OK answer on the socket and "daemon ready" in the log, as the socket
  // may answer earlier than the start-up ends. The pauses add up to at most 1000 times 20 ms, or
  // 20 seconds, plus the time spent in the requests.
  for (int i = 0; i < 1000 && !(r && r->OK && d.Log().find("daemon ready") != std::string::npos);
       ++i) {
    std::this_thread::sleep_for(20ms);
    r = SendCommandWithTimeout(sock, 5s, status);
  }
  // A failed check below still stops the daemon and joins its thread.
  struct StopDaemon {
    DaemonRun& D;
    std::thread& Serve;
    // Runs also when an ASSERT returns early; destroying a thread that is still joinable would end
    // the whole test program. It is declared after d and serve, so it is destroyed before them. On
    // the normal path the thread is already joined, and joinable then prevents a second join.
    ~StopDaemon() {
      D.Stop();
      if (Serve.joinable()) Serve.join();
    }
  } stop_daemon{d, serve};
  ASSERT_TRUE(r && r->OK) << (r ? r->Error : r.error().Message()) << "\n" << d.Log();
  const base::JsonValue* device = r->Data.Find("localDeviceId");
  ASSERT_NE(device, nullptr) << d.Log();
  // The identifier has come all the way from the plug-in's status answer through phase one to the
  // daemon's status record.
  EXPECT_EQ(device->AsString(), "dev-1");
  const base::JsonValue* evidence = r->Data.Find("syncEvidence");
  ASSERT_NE(evidence, nullptr);
  const base::JsonValue* available = evidence->Find("remoteAvailable");
  ASSERT_NE(available, nullptr);
  EXPECT_TRUE(available->AsBool());
  Request activate;
  activate.Command = "generation-activation-request";
  auto a = SendCommandWithTimeout(sock, 5s, activate);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->OK) << a->Error;
  // Searches for a run of adjacent JSON fields, so adding or moving a field between them breaks
  // this check. Finding it shows that the serve loop went on to start the runner.
  EXPECT_NE(
      d.Log().find(
          R"("msg":"remote: plugin runner started","executable":"/opt/relay/plugin","sync_mode":"scheduled")"),
      std::string::npos)
      << d.Log();
  d.Stop();
  // Joining before the next line makes result complete and visible to this thread. An empty error
  // means that a requested stop counts as a normal end.
  serve.join();
  EXPECT_FALSE(result) << result.Message();
}

TEST(RemoteStackTest, DaemonStartUpEndsOnAnIdentityRootItCannotMake) {
  StackFixture f;
  DaemonRun d(f);
  // Written after DaemonRun has prepared the state folder and before Run, so the rest of the
  // start-up has valid input and fails at this step.
  testing::WriteFileOrDie(f.State + "/identity", "not a folder");
  // Runs on the test's own thread, since this start must return by itself; no Stop is needed.
  base::Error err = d.Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("daemon: secure identity state: ")) << err.Message();
  struct stat st{};
  EXPECT_NE(::stat((f.State + "/torvelind.lock").c_str(), &st), 0);  // released
  // The log was already open when the failure came, so the lock's absence above is the result of
  // cleaning up and not of ending before anything was opened.
  EXPECT_NE(d.Log().find("daemon starting"), std::string::npos);
}

}  // namespace
}  // namespace torvelin::daemon
