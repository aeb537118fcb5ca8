// Gap recovery killed outright: a child process recovers a delivery whose parent the relay lacks
// (the checkpoint is ready) and is SIGKILLed after the gap record, after the checkpoint import and
// after the cursor was seeded. The redelivery in a new process finds the gap record, which the
// spool accepts unchanged, asks under the same request ID and completes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal/remoteinbound/gap_recovery.h"
#include "internal/remoteinbound/relay_double_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remoteinbound {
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
      : relay(dir + "/relay", MissingParentScript()),
        spool(dir + "/durable-gaps"),
        cursors(dir + "/durable-cursors") {
    importer.Journal = dir + "/store.txt";
    importer.Load();
    delivery = relay.Delivery("delivery-5", 5, 1);
    binding = **BindDurableInboundCursor(kReceiver, RelayDouble::Negotiated(), delivery);
  }
  RecoveryResult Recover() {
    return RecoverDurableInboundGap(base::Background(), &spool, &relay, &cursors, importer.Fn(),
                                    &binding, delivery, {ImportOutcome::kMissingParent}, nullptr);
  }
  RelayDouble relay;
  inbound::DurableGapStore spool;
  inbound::DurableCursorStore cursors;
  ChainImporter importer;
  proto::RemoteInboundDeliveryV2 delivery;
  DurableInboundCursorBinding binding;
};

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  _exit(9);
}

TEST(GapCrashTest, ARedeliveryAfterEachKillCompletes) {
  for (const std::string at : {"gap", "checkpoint", "seed"}) {
    torvelin::testing::TempDir dir;
    std::filesystem::create_directories(dir.Join("relay"));
    std::string request_id;
    RelayDouble(dir.Join("relay")).PublishChain(1, 5);
    {
      // The relay learns of the gap once and device a answers it.
      Side first(dir.path());
      ASSERT_TRUE(base::Is(first.Recover().Err, ErrDurableGapRecoveryPending)) << at;
      request_id = first.relay.CheckpointRequests.at(0).RequestID;
      first.relay.Publish({CheckpointEvent(4, ChainHash(4))});
      ASSERT_FALSE(first.spool.Resolve({kReceiver, kRelayStream, kRelayEpoch, 5}, "delivery-5"));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Side s(dir.path());
      s.relay.BeforeCall = [&](std::string_view method) {
        if (at == "gap" && method == proto::kRemoteFetchParentV1.Name) Die();
      };
      s.importer.AfterImport = [&](const proto::RemoteEvent& e) {
        if (at == "checkpoint" && e.EventHash == Digest("checkpoint")) Die();
        // The replay on top of the checkpoint comes after the cursor was seeded.
        if (at == "seed" && e.EventHash == ChainHash(5) &&
            s.importer.Known.contains(ChainHash(4))) {
          Die();
        }
      };
      (void)s.Recover();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << at << ": " << status;

    Side again(dir.path());
    const inbound::DurableGapKey key{kReceiver, kRelayStream, kRelayEpoch, 5};
    auto recorded = again.spool.Load(key);
    ASSERT_TRUE(recorded) << at;
    EXPECT_EQ(recorded->MissingEventIndex, 0) << at;
    EXPECT_EQ(recorded->MissingParentHash, ChainHash(4)) << at;
    auto same = again.spool.Put(key, again.delivery, ChainHash(4), 0);
    ASSERT_TRUE(same) << at << ": " << same.error().Message();
    EXPECT_EQ(same->CreatedAt.UnixNanos(), recorded->CreatedAt.UnixNanos()) << at;
    const inbound::DurableCursorKey stream{kReceiver, kRelayStream, kRelayEpoch};
    EXPECT_EQ(again.cursors.Load(stream).has_value(), at == "seed") << at;

    RecoveryResult r = again.Recover();
    ASSERT_FALSE(r.Err) << at << ": " << r.Err.Message();
    // Killed after seeding, the child had imported event 5 already.
    const ImportOutcome want =
        at == "seed" ? ImportOutcome::kAlreadyPresent : ImportOutcome::kApplied;
    EXPECT_EQ(r.Outcomes, std::vector<ImportOutcome>{want}) << at;
    EXPECT_EQ(again.relay.CheckpointRequests.at(0).RequestID, request_id) << at;
    EXPECT_FALSE(again.spool.Load(key).has_value()) << at << ": resolved";
    EXPECT_EQ(again.cursors.Load(stream)->Position, 4u) << at;
  }
}

}  // namespace
}  // namespace torvelin::remoteinbound
