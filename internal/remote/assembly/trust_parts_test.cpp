/*
 * Exercises the loop factories for generation activation and roster renewal with a fake runner in
 * place of the relay. The fixture fills one set of driver options from a temporary directory, a
 * secret store, a security-epoch handle and that runner, and the tests alter the set or run a loop
 * over it. One test checks when a factory answers null; the other two watch a running loop from
 * outside, through the fake's pass counter or the captured log. The options hold plain pointers to
 * the fixture's members, so a loop has to stop before its test ends.
 */
#include "internal/remote/assembly/trust_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/log.h"
#include "internal/remote/trust/drivers/relay.h"
#include "internal/secrets/store.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

namespace fs = std::filesystem;
namespace proto = plugin::proto;

// Shared by both fakes: calls that return a Result wrap it in std::unexpected, those that return a
// base::Error hand it back directly.
const base::Error kOffline = base::NewError("daemon: remote plugin reconnecting");

// The daemon's runner as the drivers see it: the device identifier, and relay calls that fail as
// while the plug-in reconnects. Counts the passes (each asks for the device identifier once).
class Runner final : public daemon::RemoteRunner, public remote::trust::drivers::TrustRunner {
 public:
  // Atomic because the loop's thread increments it while the test's thread polls it.
  std::atomic<int> Passes{0};

  void Start(const base::Context&) override {}
  std::string ConnState() override { return "connected"; }
  std::string CurrentDeviceID() override {
    // The activation test relies on one query per pass; a second query within a pass would push
    // the count beyond the exact values it expects.
    ++Passes;
    return "dev-1";
  }
  void SetDeviceID(const std::string&) override {}
  base::Result<base::RawJSON> Status(const base::Context&) override {
    return std::unexpected(kOffline);
  }
  void SetDurableStores(daemon::DurableCursorStore*, daemon::InboundInbox*) override {}
  void SetOnCheckpointNeededV1(
      std::function<void(const daemon::CheckpointNeededNotification&)>) override {}
  void SetRefreshIdentity(std::function<void(const base::Context&)>) override {}
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)>) override {}
  // An empty std::function, which throws std::bad_function_call when invoked, so a caller must
  // test it first.
  std::function<void(const std::string&)> OnEnumerateHint() override { return {}; }
  void SetOnEnumerateHint(std::function<void(const std::string&)>) override {}

  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override { return {}; }
  base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result> ExchangeAuthorityEndorsementsV1(
      const base::Context&, const proto::RemoteExchangeAuthorityEndorsementsV1Params&) override {
    return std::unexpected(kOffline);
  }
  base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context&, std::vector<uint8_t>) override {
    return std::unexpected(kOffline);
  }
  base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context&, std::vector<uint8_t>) override {
    return std::unexpected(kOffline);
  }
  base::Error RegisterDeviceCredential(
      const base::Context&, const proto::RemoteRegisterDeviceCredentialParams&) override {
    return kOffline;
  }
  base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context&, const proto::RemoteSubmitSignedObjectParams&) override {
    return std::unexpected(kOffline);
  }
  base::Error SubmitAuthorityTransition(const base::Context&,
                                        const proto::RemoteSubmitSignedObjectParams&) override {
    return kOffline;
  }
  base::Error SubmitRosterTransition(const base::Context&,
                                     const proto::RemoteSubmitSignedObjectParams&) override {
    return kOffline;
  }
  base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context&, const proto::RemoteSubmitSignedObjectParams&) override {
    return kOffline;
  }
};

// A runner that serves none of the drivers' calls.
class PlainRunner final : public daemon::RemoteRunner {
 public:
  void Start(const base::Context&) override {}
  std::string ConnState() override { return ""; }
  std::string CurrentDeviceID() override { return ""; }
  void SetDeviceID(const std::string&) override {}
  base::Result<base::RawJSON> Status(const base::Context&) override {
    return std::unexpected(kOffline);
  }
  void SetDurableStores(daemon::DurableCursorStore*, daemon::InboundInbox*) override {}
  void SetOnCheckpointNeededV1(
      std::function<void(const daemon::CheckpointNeededNotification&)>) override {}
  void SetRefreshIdentity(std::function<void(const base::Context&)>) override {}
  void SetOnRulesUpdate(
      std::function<void(const std::string&, const std::vector<syncrules::Rule>&)>) override {}
  std::function<void(const std::string&)> OnEnumerateHint() override { return {}; }
  void SetOnEnumerateHint(std::function<void(const std::string&)>) override {}
};

struct TrustPartsTest : ::testing::Test {
  // Members are built in declaration order, so Dir exists before Secrets and Security take paths
  // under it, and it is destroyed after them. O then keeps the addresses of its sibling members.
  TrustPartsTest() : Secrets(Dir.Join("secrets")), Security(Dir.Join("identity")) {
    O.IdentityRoot = Dir.Join("identity");
    O.Runner = &FullRunner;
    O.Secrets = &Secrets;
    O.Security = &Security;
    O.Logger = &Log;
    // An hour keeps the timer out of the tests: a second pass within their waiting time has to
    // come from the trigger.
    O.Interval = std::chrono::hours(1);
    O.Trigger = &Trigger;
  }
  testing::TempDir Dir;
  secrets::Store Secrets;
  SecurityEpochHandle Security;
  Runner FullRunner;
  base::CapturingLogger Log;
  base::Chan<bool> Trigger{1};
  daemon::RemoteDriverOptions O;
};

TEST_F(TrustPartsTest, NoDriverWithoutWhatItNeeds) {
  PlainRunner plain;
  struct {
    const char* Name;
    std::function<void(daemon::RemoteDriverOptions&)> Change;
  } cases[] = {
      {"no identity root", [](auto& x) { x.IdentityRoot.clear(); }},
      {"no secret store", [](auto& x) { x.Secrets = nullptr; }},
      {"a runner without the trust calls", [&](auto& x) { x.Runner = &plain; }},
  };
  for (const auto& c : cases) {
    // Each case spoils one option in a fresh copy, so a null result can be put down to that option
    // alone.
    daemon::RemoteDriverOptions changed = O;
    c.Change(changed);
    EXPECT_EQ(NewGenerationActivationDriverLoop(changed), nullptr) << c.Name;
    EXPECT_EQ(NewRosterRenewalDriverLoop(changed), nullptr) << c.Name;
  }
  daemon::RemoteDriverOptions other = O;
  // Kept out of the table because only the renewal driver needs the coordinator, while the table
  // expects both factories to refuse.
  other.Security = nullptr;
  EXPECT_EQ(NewRosterRenewalDriverLoop(other), nullptr);
  // The counterpart of the refusals: without a loop from the unchanged options, the null results
  // above would prove nothing.
  EXPECT_NE(NewRosterRenewalDriverLoop(O), nullptr);
}

// The activation loop runs a pass at once and one for each wake-up of the trigger (the control
// command's), and stops with its context.
TEST_F(TrustPartsTest, TheActivationLoopAnswersItsTrigger) {
  auto loop = NewGenerationActivationDriverLoop(O);
  ASSERT_NE(loop, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Run blocks until its context is cancelled, so it gets a thread, with its own copy of the
  // context.
  std::thread run([&, ctx = ctx] { loop->Run(ctx); });
  // Polls up to 2000 times at 5 ms, about ten seconds, then returns whatever count was reached. A
  // pass that never comes therefore shows as a mismatch, for example 1 instead of 2, and not as a
  // hang.
  const auto wait_for = [&](int n) {
    for (int i = 0; i < 2000 && FullRunner.Passes.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FullRunner.Passes.load();
  };
  // EXPECT, not ASSERT, between the start and the join: an early return would destroy a joinable
  // thread and terminate the process. Waiting for the first pass also ties the second one to the
  // request below.
  EXPECT_EQ(wait_for(1), 1);
  daemon::RequestGenerationActivation(Trigger);
  EXPECT_EQ(wait_for(2), 2);
  // Must come before the join, which would otherwise wait for a loop that has no reason to end.
  cancel();
  run.join();
}

// The renewal loop reads the scopes under the identity root and logs through the daemon's log.
TEST_F(TrustPartsTest, TheRenewalLoopRunsAPassOverTheScopes) {
  const std::string account = O.IdentityRoot + "/account";
  fs::create_directories(account);
  // fs::permissions replaces the whole mode by default, so both directories end up open to their
  // owner only, whatever the umask gave them.
  fs::permissions(O.IdentityRoot, fs::perms::owner_all);
  fs::permissions(account, fs::perms::owner_all);
  testing::WriteFileOrDie(account + "/chain.cbor", "not a chain");
  testing::WriteFileOrDie(account + "/security-epoch.json", "{}");
  auto loop = NewRosterRenewalDriverLoop(O);
  ASSERT_NE(loop, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling first lets Run be called on the test's own thread; with a live context it would
  // wait for the next interval.
  cancel();
  loop->Run(ctx);  // the first pass, then the stopped context
  const auto lines = Log.Find("remote: signed roster renewal unavailable");
  // One scope and one pass give one line. ASSERT, because the checks below index the first
  // element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].Attr("scope")->Get<std::string>(), "account");
  EXPECT_EQ(*lines[0].Attr("status")->Get<std::string>(), "retrying");
}

}  // namespace
}  // namespace torvelin::remote::assembly
