// Gap recovery killed outright: a child process recovers a delivery whose parent the relay lacks
// (the checkpoint is ready) and is SIGKILLed after the gap record, after the checkpoint import and
// after the cursor was seeded. The redelivery in a new process finds the gap record, which the
// spool accepts unchanged, asks under the same request ID and completes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "internal/remote/inbound/gap_recovery.h"
#include "internal/remote/inbound/relay_double_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT

fakeremote::Script MissingParentScript() {
  fakeremote::Script s;
  s.MissingAncestor = ChainHash(4);
  return s;
}

// One process's stores over dir and its relay, recovering the chain's event 5.
struct Side {
  explicit Side(const std::string& dir)
      : Relay(dir + "/relay", MissingParentScript()),
        Spool(dir + "/durable-gaps"),
        Cursors(dir + "/durable-cursors") {
    Importer.Journal = dir + "/store.txt";
    Importer.Load();
    Pushed = Relay.Delivery("delivery-5", 5, 1);
    Binding = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), Pushed);
  }
  RecoveryResult Recover() {
    return RecoverDurableInboundGap(base::Background(), &Spool, &Relay, &Cursors, Importer.Fn(),
                                    &Binding, Pushed, {ImportOutcome::kMissingParent}, nullptr);
  }
  RelayDouble Relay;
  remote::inboundstore::DurableGapStore Spool;
  remote::inboundstore::DurableCursorStore Cursors;
  ChainImporter Importer;
  proto::RemoteInboundDeliveryV2 Pushed;
  DurableInboundCursorBinding Binding;
};

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  _exit(9);
}

// The child: recovers in a new process over dir and dies at the step named at.
[[noreturn]] void RecoverAndDieAt(const std::string& dir, const std::string& at) {
  Side s(dir);
  s.Relay.BeforeCall = [&](std::string_view method) {
    if (at == "gap" && method == proto::kRemoteFetchParentV1.Name) Die();
  };
  s.Importer.AfterImport = [&](const proto::RemoteEvent& e) {
    if (at == "checkpoint" && e.EventHash == Digest("checkpoint")) Die();
    // The replay on top of the checkpoint comes after the cursor was seeded.
    if (at == "seed" && e.EventHash == ChainHash(5) && s.Importer.Known.contains(ChainHash(4))) {
      Die();
    }
  };
  (void)s.Recover();
  _exit(0);
}

TEST(GapCrashTest, ARedeliveryAfterEachKillCompletes) {
  if (torvelin::testing::InChild()) {
    RecoverAndDieAt(torvelin::testing::ChildArg("dir"), torvelin::testing::ChildArg("at"));
  }
  for (const std::string at : {"gap", "checkpoint", "seed"}) {
    torvelin::testing::TempDir dir;
    std::filesystem::create_directories(dir.Join("relay"));
    std::string request_id;
    RelayDouble(dir.Join("relay")).PublishChain(1, 5);
    {
      // The relay learns of the gap once and device a answers it.
      Side first(dir.path());
      ASSERT_TRUE(base::Is(first.Recover().Err, ErrDurableGapRecoveryPending)) << at;
      request_id = first.Relay.CheckpointRequests.at(0).RequestID;
      first.Relay.Publish({CheckpointEvent(4, ChainHash(4))});
      ASSERT_FALSE(first.Spool.Resolve({kReceiver, kRelayStream, kRelayEpoch, 5}, "delivery-5"));
    }
    const pid_t child = torvelin::testing::SpawnChild({{"dir", dir.path()}, {"at", at}});
    ASSERT_GE(child, 0);
    const int status = torvelin::testing::WaitChild(child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at << ": " << status;

    Side again(dir.path());
    const remote::inboundstore::DurableGapKey key{kReceiver, kRelayStream, kRelayEpoch, 5};
    auto recorded = again.Spool.Load(key);
    ASSERT_TRUE(recorded) << at;
    EXPECT_EQ(recorded->MissingEventIndex, 0) << at;
    EXPECT_EQ(recorded->MissingParentHash, ChainHash(4)) << at;
    auto same = again.Spool.Put(key, again.Pushed, ChainHash(4), 0);
    ASSERT_TRUE(same) << at << ": " << same.error().Message();
    EXPECT_EQ(same->CreatedAt.UnixNanos(), recorded->CreatedAt.UnixNanos()) << at;
    const remote::inboundstore::DurableCursorKey stream{kReceiver, kRelayStream, kRelayEpoch};
    EXPECT_EQ(again.Cursors.Load(stream).has_value(), at == "seed") << at;

    RecoveryResult r = again.Recover();
    ASSERT_FALSE(r.Err) << at << ": " << r.Err.Message();
    // Killed after seeding, the child had imported event 5 already.
    const ImportOutcome want =
        at == "seed" ? ImportOutcome::kAlreadyPresent : ImportOutcome::kApplied;
    EXPECT_EQ(r.Outcomes, std::vector<ImportOutcome>{want}) << at;
    EXPECT_EQ(again.Relay.CheckpointRequests.at(0).RequestID, request_id) << at;
    EXPECT_FALSE(again.Spool.Load(key).has_value()) << at << ": resolved";
    EXPECT_EQ(again.Cursors.Load(stream)->Position, 4u) << at;
  }
}

}  // namespace
}  // namespace torvelin::remote::inbound
