// The two trust drivers over real scope folders: which folders are scopes, what each driver logs
// (once per distinct text, and the recovery), a sole device kept fresh and active for a month on
// a fake clock, credentials renewed before they end, a daemon stopped for two days, two devices
// that renew and activate by exchanging endorsements through the remote plug-in double, and an
// exchange that never answers.

#include "internal/remote/trust/drivers/drivers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/log.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/drivers/exchange_test_util.h"
#include "internal/remote/trust/drivers/runner_test_util.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/double_transport_test_util.h"
#include "internal/remote/trust/generationactivation/state.h"
#include "internal/remote/trust/rosterenewal/renewal_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::drivers {
namespace {

namespace fs = std::filesystem;
namespace ga = remote::trust::generationactivation;
using ga::FixedIdentity;
using ga::IdentityOf;
using remote::trust::rosterenewal::TestScope;

constexpr int64_t kNow = 1704067200;
constexpr std::string_view kRenewed = "remote: signed roster freshness renewed";
constexpr std::string_view kRenewalUnavailable = "remote: signed roster renewal unavailable";
constexpr std::string_view kRenewalRecovered = "remote: roster renewal recovered";
constexpr std::string_view kActivationUnavailable =
    "remote: durable generation activation unavailable";
constexpr std::string_view kActivationRecovered = "remote: durable generation activation recovered";

std::string Text(const base::LogEntry& e, std::string_view key) {
  const base::LogValue* v = e.Attr(key);
  if (v == nullptr) return {};
  if (const auto* s = v->Get<std::string>()) return *s;
  if (const auto* err = v->Get<base::Error>()) return err->Message();
  return "?";
}

identity::VerifiedRoster CurrentOf(const std::string& scope_dir, base::Clock& clock) {
  identity::ChainStore chain(scope_dir + "/chain.cbor", &clock);
  return identity::TestMust(chain.Current(clock.Now()), "current roster");
}

identity::RosterHash HeadHash(const std::string& scope_dir, base::Clock& clock) {
  identity::ChainStore chain(scope_dir + "/chain.cbor", &clock);
  return identity::TestMust(chain.Head(), "chain head").Hash;
}

// A runner without a plug-in session for everything but the exchange, which goes to exchange.
class ExchangeOnlyRunner final : public TrustRunner {
 public:
  explicit ExchangeOnlyRunner(AuthorityEndorsementExchanger& exchange) : exchange_(exchange) {}
  std::string CurrentDeviceID() override { return "dev-000"; }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override { return {}; }
  base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context& ctx,
                                                       const Params& p) override {
    return exchange_.ExchangeAuthorityEndorsementsV1(ctx, p);
  }
  base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context&, std::vector<uint8_t>) override {
    return std::unexpected(ErrTestReconnecting);
  }
  base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context&, std::vector<uint8_t>) override {
    return std::unexpected(ErrTestReconnecting);
  }
  base::Error RegisterDeviceCredential(
      const base::Context&, const proto::RemoteRegisterDeviceCredentialParams&) override {
    return ErrTestReconnecting;
  }
  base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context&, const proto::RemoteSubmitSignedObjectParams&) override {
    return std::unexpected(ErrTestReconnecting);
  }
  base::Error SubmitAuthorityTransition(const base::Context&,
                                        const proto::RemoteSubmitSignedObjectParams&) override {
    return ErrTestReconnecting;
  }
  base::Error SubmitRosterTransition(const base::Context&,
                                     const proto::RemoteSubmitSignedObjectParams&) override {
    return ErrTestReconnecting;
  }
  base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context&, const proto::RemoteSubmitSignedObjectParams&) override {
    return ErrTestReconnecting;
  }

 private:
  AuthorityEndorsementExchanger& exchange_;
};

TEST(ScopesTest, TheAccountThenCanonicalVersionSevenFolders) {
  testing::TempDir dir;
  const std::string root = dir.Join("identity");
  const std::string ns = root + "/namespaces/";
  fs::create_directories(root + "/account");
  fs::create_directories(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
  fs::create_directories(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  fs::create_directories(ns + "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2D");  // upper case
  fs::create_directories(ns + "0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2e");  // version 4
  fs::create_directory_symlink(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
                               ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2f");  // a link
  {
    std::ofstream(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a30");
  }  // a file
  std::vector<std::string> labels;
  for (const TrustScope& s : ListScopes(root)) labels.push_back(s.Label());
  EXPECT_EQ(labels, (std::vector<std::string>{"account", "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
                                              "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c"}));
  fs::remove_all(root + "/namespaces");
  {
    std::ofstream(root + "/namespaces");
  }
  ASSERT_EQ(ListScopes(root).size(), 1u);

  fs::create_directories(root + "/x");
  {
    std::ofstream(root + "/x/file");
  }
  fs::create_symlink(root + "/x/file", root + "/x/link");
  EXPECT_TRUE(RegularFileExists(root + "/x/file"));
  EXPECT_FALSE(RegularFileExists(root + "/x/link"));
  EXPECT_FALSE(RegularFileExists(root + "/x"));
  EXPECT_FALSE(RegularFileExists(root + "/x/none"));
}

// A threshold-2 account whose other authority does not answer: the same trouble on a hundred
// passes is logged once, its recovery once, and the next trouble again.
TEST(RenewalDriverTest, LogsEachTroubleOnceAndItsRecovery) {
  testing::TempDir dir;
  const identity::TestChain chain = identity::MakeTestChain(3, kNow);
  auto scope = TestScope::Of(dir.Join("identity"), chain, kNow);
  // A namespace folder whose chain is a link, and one without security-epoch.json: no scopes.
  const std::string ns = scope->Root + "/namespaces/";
  fs::create_directories(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");
  fs::create_directories(ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c");
  fs::create_symlink(scope->Dir + "/chain.cbor",
                     ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b/chain.cbor");
  fs::copy_file(scope->EpochPath(),
                ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b/security-epoch.json");
  fs::copy_file(scope->Dir + "/chain.cbor", ns + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2c/chain.cbor");

  base::FakeClock clock(base::Time::Unix(kNow, 0));
  FixedIdentity identity(IdentityOf(chain.Devices[0]));
  RoundExchanger lonely;  // nobody else endorses
  ExchangeOnlyRunner runner(lonely);
  base::CapturingLogger log;
  RosterRenewalDriver driver;
  driver.IdentityRoot = scope->Root;
  driver.Runner = &runner;
  driver.Identity = &identity;
  driver.Security = &scope->Security;
  driver.Logger = &log;
  driver.Clock = &clock;

  clock.Advance(std::chrono::hours(6));  // due
  for (int i = 0; i < 100; ++i) {
    driver.RunPass(base::Background());
    clock.Advance(std::chrono::seconds(61));
  }
  auto lines = log.Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Msg, kRenewalUnavailable);
  EXPECT_EQ(Text(lines[0], "scope"), "account");
  EXPECT_EQ(Text(lines[0], "status"), "retrying");
  EXPECT_FALSE(Text(lines[0], "err").empty());

  // The other authority answers now: the renewal and then the recovery.
  SigningExchanger both(CurrentOf(scope->Dir, clock), {&chain.Devices[1]});
  ExchangeOnlyRunner answered(both);
  driver.Runner = &answered;
  log.Clear();
  driver.RunPass(base::Background());
  lines = log.Entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Msg, kRenewed);
  EXPECT_EQ(Text(lines[0], "roster_hash"), base::HexEncode(HeadHash(scope->Dir, clock)));
  EXPECT_EQ(lines[1].Msg, kRenewalRecovered);

  // Nothing due: a pass logs nothing. A renewal without an earlier trouble logs no recovery.
  log.Clear();
  driver.RunPass(base::Background());
  EXPECT_TRUE(log.Entries().empty());
  clock.Advance(std::chrono::hours(6));
  both.Reset(CurrentOf(scope->Dir, clock));
  driver.RunPass(base::Background());
  lines = log.Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Msg, kRenewed);

  // Alone again until the roster lapses: the status changes to the paused cloud sync, once.
  driver.Runner = &runner;
  log.Clear();
  clock.Advance(std::chrono::hours(6));
  driver.RunPass(base::Background());
  clock.Advance(std::chrono::hours(20));
  for (int i = 0; i < 5; ++i) {
    driver.RunPass(base::Background());
    clock.Advance(std::chrono::seconds(61));
  }
  lines = log.Find(kRenewalUnavailable);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Text(lines[0], "status"), "retrying");
  EXPECT_EQ(Text(lines[1], "status"), "expired-cloud-sync-paused");

  // Without a logger nothing is written and the driver goes on.
  driver.Logger = nullptr;
  driver.RunPass(base::Background());
}

TEST(RenewalDriverTest, WaitsForTheAuthorityThreshold) {
  testing::TempDir dir;
  const identity::TestChain chain = identity::MakeTestChain(3, kNow);
  auto scope = TestScope::Of(dir.Join("identity"), chain, kNow);
  base::FakeClock clock(base::Time::Unix(kNow + 6 * 3600, 0));
  FixedIdentity device(IdentityOf(chain.Devices[2]));  // no authority
  RoundExchanger relay;
  ExchangeOnlyRunner runner(relay);
  base::CapturingLogger log;
  RosterRenewalDriver driver;
  driver.IdentityRoot = scope->Root;
  driver.Runner = &runner;
  driver.Identity = &device;
  driver.Security = &scope->Security;
  driver.Logger = &log;
  driver.Clock = &clock;
  driver.RunPass(base::Background());
  const auto lines = log.Find(kRenewalUnavailable);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Text(lines[0], "status"), "waiting-for-authority-threshold");
  EXPECT_TRUE(relay.Sent.empty());
}

// One device of an account (device index of chain) against the plug-in double's relay.
struct DoubleDevice {
  DoubleDevice(const std::string& root, std::string relay_dir, const identity::TestChain& c,
               size_t index = 0)
      : Chain(c),
        Scope(TestScope::Of(root, Chain, kNow)),
        Relay(std::move(relay_dir)),
        Clock(base::Time::Unix(kNow, 0)),
        Identity(IdentityOf(Chain.Devices[index])),
        Runner(Chain.Devices[index].ID) {
    fs::create_directories(Relay);
    Renewal.IdentityRoot = Scope->Root;
    Renewal.Runner = &Runner;
    Renewal.Identity = &Identity;
    Renewal.Security = &Scope->Security;
    Renewal.Logger = &Log;
    Renewal.Clock = &Clock;
    Activation.IdentityRoot = Scope->Root;
    Activation.Runner = &Runner;
    Activation.Identity = &Identity;
    Activation.Logger = &Log;
    Activation.Clock = &Clock;
  }
  ga::DurableState State() {
    return identity::TestMust(
        ga::FileStateStoreAdapter(Scope->Dir + "/generation-activation.json").Load(),
        "activation state");
  }
  size_t Activations() { return ga::ReadRelay(Relay).Activations.size(); }

  identity::TestChain Chain;
  std::unique_ptr<TestScope> Scope;
  std::string Relay;
  base::FakeClock Clock;
  FixedIdentity Identity;
  ProxyTrustRunner Runner;
  base::CapturingLogger Log;
  RosterRenewalDriver Renewal;
  GenerationActivationDriver Activation;
};

struct SoleDevice : DoubleDevice {
  SoleDevice(const std::string& root, const identity::TestChain& c)
      : DoubleDevice(root + "/identity", root + "/relay", c) {}
};

// Two authorities of a threshold-2 account, each with its identity root and coordinators, over
// one relay: neither can finish alone; the second to come finishes with the first's proposal,
// and the first then finishes the same round.
TEST(TwoDevicesTest, RenewAndActivateByExchangingEndorsements) {
  testing::TempDir dir;
  const identity::TestChain chain = identity::MakeTestChain(3, kNow);
  DoubleDevice a(dir.Join("a"), dir.Join("relay"), chain, 0);
  DoubleDevice b(dir.Join("b"), dir.Join("relay"), chain, 1);
  ASSERT_FALSE(a.Runner.Connect(a.Relay));
  ASSERT_FALSE(b.Runner.Connect(b.Relay));
  const auto both = [&](auto step) {
    step(a);
    step(b);
  };
  const auto activate_in_turn = [&] {
    a.Activation.RunPass(base::Background());
    b.Activation.RunPass(base::Background());
    a.Activation.RunPass(base::Background());
  };

  activate_in_turn();
  ASSERT_EQ(a.Log.Find(kActivationUnavailable).size(), 1u);
  EXPECT_EQ(Text(a.Log.Find(kActivationUnavailable)[0], "status"),
            "waiting-for-existing-authority-key");
  EXPECT_EQ(a.Log.Find(kActivationRecovered).size(), 1u);
  EXPECT_TRUE(b.Log.Find(kActivationUnavailable).empty());
  const size_t first = a.Activations();
  ASSERT_GE(first, 1u);
  both([](DoubleDevice& d) {
    EXPECT_FALSE(d.State().Pending);
    EXPECT_NE(d.State().ActivatedBindingDigest, ga::Bytes32{});
  });
  EXPECT_EQ(a.State().ActivatedBindingDigest, b.State().ActivatedBindingDigest);

  // The renewal due 6 h after the genesis: dev-000 alone cannot; dev-001 finishes with
  // dev-000's proposal; dev-000's next try finishes the same roster.
  both([](DoubleDevice& d) { d.Clock.Set(base::Time::Unix(kNow - 5000 + 6 * 3600, 0)); });
  const identity::RosterHash genesis = HeadHash(a.Scope->Dir, a.Clock);
  a.Renewal.RunPass(base::Background());
  EXPECT_EQ(HeadHash(a.Scope->Dir, a.Clock), genesis);
  ASSERT_EQ(a.Log.Find(kRenewalUnavailable).size(), 1u);
  b.Renewal.RunPass(base::Background());
  ASSERT_EQ(b.Log.Find(kRenewed).size(), 1u) << Text(b.Log.Entries().back(), "err");
  both([](DoubleDevice& d) { d.Clock.Advance(std::chrono::seconds(61)); });
  a.Renewal.RunPass(base::Background());
  ASSERT_EQ(a.Log.Find(kRenewed).size(), 1u) << Text(a.Log.Entries().back(), "err");
  EXPECT_EQ(a.Log.Find(kRenewalRecovered).size(), 1u);
  const identity::RosterHash renewed = HeadHash(a.Scope->Dir, a.Clock);
  EXPECT_NE(renewed, genesis);
  EXPECT_EQ(HeadHash(b.Scope->Dir, b.Clock), renewed);

  // The renewed roster is activated the same way.
  activate_in_turn();
  EXPECT_GT(a.Activations(), first);
  EXPECT_EQ(a.State().ActivatedBindingDigest, b.State().ActivatedBindingDigest);
  both([](DoubleDevice& d) { EXPECT_FALSE(d.State().Pending); });
}

TEST(ActivationDriverTest, LogsEachTroubleOnceAndItsRecovery) {
  testing::TempDir dir;
  SoleDevice d(dir.path(), identity::MakeTestChain(2, kNow, 1, 1));
  const std::string state = d.Scope->Dir + "/generation-activation.json";
  // Not connected: nothing negotiated, no scope is touched. Connected to a device not reported
  // yet: the same.
  d.Activation.RunPass(base::Background());
  ProxyTrustRunner unpaired("");
  ASSERT_FALSE(unpaired.Connect(d.Relay));
  d.Activation.Runner = &unpaired;
  d.Activation.RunPass(base::Background());
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(d.Log.Entries().empty());
  EXPECT_EQ(d.Activation.AccountState().State, "waiting-for-pairing");

  ASSERT_FALSE(d.Runner.Connect(d.Relay));
  d.Activation.Runner = &d.Runner;
  d.Identity.Fail = base::NewError("keys: load existing signing identity: locked");
  d.Activation.RunPass(base::Background());
  d.Activation.RunPass(base::Background());
  d.Identity.Fail = {};
  d.Runner.Fail = base::NewError("relay: unavailable (1)");
  for (int i = 0; i < 3; ++i) d.Activation.RunPass(base::Background());
  d.Runner.Fail = base::NewError("relay: unavailable (2)");
  d.Activation.RunPass(base::Background());
  EXPECT_EQ(d.Activation.AccountState().State, "retrying");
  EXPECT_NE(d.Activation.AccountState().Reason.find("relay: unavailable (2)"), std::string::npos);
  d.Runner.Fail = {};
  d.Activation.RunPass(base::Background());
  d.Activation.RunPass(base::Background());
  EXPECT_EQ(d.Activation.AccountState().State, "active");
  EXPECT_EQ(d.Activation.AccountState().Reason, "");
  const auto lines = d.Log.Entries();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Msg, kActivationUnavailable);
  EXPECT_EQ(lines[0].Level, base::LogLevel::kWarn);  // the wait is a user's problem
  EXPECT_EQ(lines[3].Level, base::LogLevel::kInfo);
  EXPECT_EQ(Text(lines[0], "status"), "waiting-for-existing-authority-key");
  EXPECT_EQ(Text(lines[1], "status"), "retrying");
  EXPECT_NE(Text(lines[1], "err").find("relay: unavailable (1)"), std::string::npos);
  EXPECT_NE(Text(lines[2], "err").find("relay: unavailable (2)"), std::string::npos);
  EXPECT_EQ(lines[3].Msg, kActivationRecovered);
  EXPECT_EQ(Text(lines[3], "scope"), "account");
  EXPECT_EQ(d.Activations(), 1u);

  // A scope without security-epoch.json is still run while it has an activation state (its
  // pending activation could be resolved; here the zero epoch is another binding, which fails).
  // Without one it waits for a trust root: said once at WARN with what to run, and not again
  // on the passes after.
  d.Log.Clear();
  fs::remove(d.Scope->EpochPath());
  d.Activation.RunPass(base::Background());
  EXPECT_EQ(d.Log.Find(kActivationUnavailable).size(), 1u);
  fs::remove(state);
  d.Log.Clear();
  for (int i = 0; i < 3; ++i) d.Activation.RunPass(base::Background());
  const auto waits = d.Log.Entries();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].Level, base::LogLevel::kWarn);
  EXPECT_EQ(Text(waits[0], "status"), "waiting-for-trust-root");
  EXPECT_NE(Text(waits[0], "err").find("torvelin remote join request"), std::string::npos);
  EXPECT_EQ(d.Activation.AccountState().State, "waiting-for-trust-root");
  EXPECT_FALSE(fs::exists(state));
}

// The account's exchange never answers: after its 20 s the pass goes on to the namespace, whose
// authorities answer, and renews it.
TEST(RenewalDriverTest, AHungExchangeTimesOutAndTheOtherScopesGoOn) {
  testing::TempDir dir;
  const identity::TestChain chain = identity::MakeTestChain(3, kNow);
  auto account = TestScope::Of(dir.Join("identity"), chain, kNow);
  auto ns =
      TestScope::Of(dir.Join("identity"), chain, kNow, remote::trust::rosterenewal::kTestNamespace);
  base::FakeClock clock(base::Time::Unix(kNow - 5000 + 6 * 3600, 0));
  Hanging hung;
  SigningExchanger answered(CurrentOf(ns->Dir, clock), {&chain.Devices[1]});
  struct ByScope final : AuthorityEndorsementExchanger {
    AuthorityEndorsementExchanger* Account;
    AuthorityEndorsementExchanger* Other;
    base::Result<Answer> ExchangeAuthorityEndorsementsV1(const base::Context& ctx,
                                                         const Params& p) override {
      return (p.ScopeType == "account" ? Account : Other)->ExchangeAuthorityEndorsementsV1(ctx, p);
    }
  } exchange;
  exchange.Account = &hung;
  exchange.Other = &answered;
  ExchangeOnlyRunner runner(exchange);
  FixedIdentity identity(IdentityOf(chain.Devices[0]));
  base::CapturingLogger log;
  RosterRenewalDriver driver;
  driver.IdentityRoot = account->Root;
  driver.Runner = &runner;
  driver.Identity = &identity;
  driver.Security = &account->Security;
  driver.Logger = &log;
  driver.Clock = &clock;
  std::thread pass([&] { driver.RunPass(base::Background()); });
  hung.WaitEntered();
  clock.Advance(std::chrono::seconds(20));
  pass.join();
  const auto lines = log.Entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Msg, kRenewalUnavailable);
  EXPECT_EQ(Text(lines[0], "scope"), "account");
  EXPECT_EQ(Text(lines[0], "status"), "retrying");
  EXPECT_EQ(lines[1].Msg, kRenewed);
  EXPECT_EQ(Text(lines[1], "scope"), std::string(remote::trust::rosterenewal::kTestNamespace));
  EXPECT_EQ(hung.Returned.load(), 1);
}

TEST(SoleDeviceTest, AMonthOfRenewalsEachFollowedByAnActivation) {
  testing::TempDir dir;
  SoleDevice d(dir.path(), identity::MakeTestChain(2, kNow, 1, 1));
  ASSERT_FALSE(d.Runner.Connect(d.Relay));
  d.Activation.RunPass(base::Background());
  ASSERT_EQ(d.Activations(), 1u);
  // The genesis roster was issued 5,000 s before the clock's start: a renewal is due every 6 h
  // from there.
  // The drivers run a minute before each due time (nothing to do) and at it. (Every pass loads
  // and verifies the whole chain, which grows by a step a renewal: more passes cost minutes.)
  int renewals = 0;
  identity::RosterHash head = HeadHash(d.Scope->Dir, d.Clock);
  for (int period = 1; period <= 30 * 4; ++period) {
    d.Clock.Set(base::Time::Unix(kNow - 5000 + period * 6 * 3600 - 60, 0));
    d.Renewal.RunPass(base::Background());
    ASSERT_EQ(HeadHash(d.Scope->Dir, d.Clock), head) << "renewed early in period " << period;
    d.Clock.Advance(std::chrono::seconds(60));
    d.Renewal.RunPass(base::Background());
    const identity::RosterHash now = HeadHash(d.Scope->Dir, d.Clock);
    ASSERT_NE(now, head) << "no renewal in period " << period;
    head = now;
    ++renewals;
    d.Activation.RunPass(base::Background());
    ASSERT_EQ(d.Activations(), static_cast<size_t>(renewals + 1));
    ASSERT_FALSE(d.State().Pending);
  }
  EXPECT_EQ(renewals, 30 * 4);
  EXPECT_TRUE(d.Log.Find(kRenewalUnavailable).empty());
  EXPECT_TRUE(d.Log.Find(kActivationUnavailable).empty());
  EXPECT_EQ(d.Log.Find(kRenewed).size(), 120u);
}

// Sync stops while the daemon is off; the first passes after two days renew the lapsed roster
// and activate it again.
TEST(SoleDeviceTest, TheDaemonStoppedForTwoDaysResumes) {
  testing::TempDir dir;
  SoleDevice d(dir.path(), identity::MakeTestChain(2, kNow, 1, 1));
  ASSERT_FALSE(d.Runner.Connect(d.Relay));
  d.Activation.RunPass(base::Background());
  ASSERT_EQ(d.Activations(), 1u);
  d.Runner.Disconnect();
  d.Clock.Advance(std::chrono::hours(48));
  identity::ChainStore chain(d.Scope->Dir + "/chain.cbor", &d.Clock);
  EXPECT_FALSE(chain.Current(d.Clock.Now()));  // lapsed

  // The plug-in is not back yet: the sole authority renews without it.
  d.Renewal.RunPass(base::Background());
  const auto current = chain.Current(d.Clock.Now());
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->Manifest.Manifest.IssuedAtUnix, d.Clock.Now().UnixSeconds());
  ASSERT_FALSE(d.Runner.Connect(d.Relay));
  d.Activation.RunPass(base::Background());
  EXPECT_EQ(d.Activations(), 2u);
  EXPECT_FALSE(d.State().Pending);
  EXPECT_TRUE(d.Log.Find(kRenewalUnavailable).empty());
}

// A credential that ends in 29 days (the python builder's sole-authority account) is issued
// again with the same keys by the next pass, and the scope activates with the new roster.
TEST(SoleDeviceTest, ACredentialEndingWithinThirtyDaysIsRenewedWithTheSameKeys) {
  const identity::BuiltRenewal b =
      identity::RunRenewalBuilder("sole --now " + std::to_string(kNow) + " --days 29");
  ASSERT_TRUE(b.Fields.contains("anchor"));
  testing::TempDir dir;
  TestScope scope(dir.Join("identity"), b.RootPublic, b.Anchor, b.Genesis,
                  base::Time::Unix(kNow, 0));
  base::FakeClock clock(base::Time::Unix(kNow + 60, 0));
  FixedIdentity identity(IdentityOf(b.Device("dev-a")));
  Disconnected offline;
  ExchangeOnlyRunner runner(offline);
  base::CapturingLogger log;
  RosterRenewalDriver driver;
  driver.IdentityRoot = scope.Root;
  driver.Runner = &runner;
  driver.Identity = &identity;
  driver.Security = &scope.Security;
  driver.Logger = &log;
  driver.Clock = &clock;
  driver.RunPass(base::Background());
  ASSERT_EQ(log.Find(kRenewed).size(), 1u) << (log.Entries().empty() ? "" : log.Entries()[0].Msg);

  identity::ChainStore chain(scope.Dir + "/chain.cbor", &clock);
  const auto head = identity::TestMust(chain.Head(), "head");
  const auto& before = *b.Genesis.Manifest.Devices;
  const auto& after = *head.Manifest.Manifest.Devices;
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const auto& old_cert = before[i].Certificate;
    const auto& new_cert = after[i].Certificate;
    EXPECT_EQ(new_cert.SigningPublicKey, old_cert.SigningPublicKey);
    EXPECT_EQ(new_cert.WrapPublicKey, old_cert.WrapPublicKey);
    EXPECT_EQ(new_cert.KeyEpoch, old_cert.KeyEpoch);
    EXPECT_EQ(new_cert.NotBeforeUnix, kNow + 60);
    EXPECT_EQ(new_cert.NotAfterUnix, kNow + 60 + identity::kMaxCredentialValiditySeconds);
  }
  // The next roster is a plain freshness renewal again, a day later.
  clock.Advance(std::chrono::hours(6));
  driver.RunPass(base::Background());
  EXPECT_EQ(log.Find(kRenewed).size(), 2u);
  EXPECT_TRUE(log.Find(kRenewalUnavailable).empty());
}

}  // namespace
}  // namespace torvelin::remote::trust::drivers
