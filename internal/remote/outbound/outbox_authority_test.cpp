/*
 * Runs the outbox against a real directory and checks publishing, recovery appends, the security
 * purge and the pending observations. Each test builds on the state its earlier steps left behind,
 * such as a marker set by a conflict or a tombstone, so the order of the steps matters. Rescan
 * markers are read through a separate coordinator, while Target and Sealed supply the generations
 * for the purge test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/base/json_record.h"
#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::LiveEvent;
using testutil::RetainedEvent;
using torvelin::testing::WriteFileOrDie;

class OutboxAuthorityTest : public testutil::OutboxFixture {
 protected:
  // A second coordinator over the marker directory under the outbox root, so the tests see what
  // was left on disk and not the state inside box_.
  RemoteMutationCoordinator Coordinator() const { return {Root() + "/rescan-markers"}; }
};

TEST_F(OutboxAuthorityTest, AppendForPublishHandsBackThePendingCopyOrHoldsTheEvent) {
  InitOrDie();
  PublishAppend clean = box_.AppendForPublish(LiveEvent("e1"));
  ASSERT_FALSE(clean.Err) << clean.Err.Message();
  EXPECT_FALSE(clean.Held);
  EXPECT_EQ(clean.Event.Bytes.Bytes, LiveEvent("e1").Bytes.Bytes);

  // A re-seal with other ciphertext but the same authority gets the stored copy.
  plugin::proto::RemoteEvent resealed = LiveEvent("e1");
  resealed.Bytes.Bytes = R"({"ct":"other"})";
  PublishAppend again = box_.AppendForPublish(resealed);
  ASSERT_FALSE(again.Err);
  EXPECT_FALSE(again.Held);
  EXPECT_EQ(again.Event.Bytes.Bytes, LiveEvent("e1").Bytes.Bytes);

  // Another event hash is another event under the same ID: conflict, rescan reserved, held.
  plugin::proto::RemoteEvent forged = LiveEvent("e1");
  forged.EventHash = std::string(64, 'f');
  // This conflict also marks ns-1 dirty, and the e2 step below relies on that to be held.
  PublishAppend conflict = box_.AppendForPublish(forged);
  EXPECT_TRUE(base::Is(conflict.Err, ErrOutboxAuthorityConflict));
  EXPECT_TRUE(conflict.Held);
  EXPECT_TRUE(*Coordinator().IsDirty("ns-1"));

  // On a dirty scope a new event is written and held.
  PublishAppend held = box_.AppendForPublish(LiveEvent("e2"));
  ASSERT_FALSE(held.Err);
  EXPECT_TRUE(held.Held);
  EXPECT_EQ(held.Event.EventID, "e2");
  EXPECT_EQ(Pending(), (std::vector<std::string>{"e1", "e2"}));

  // A stored digest that does not match the stored bytes is no authority.
  plugin::proto::RemoteEvent digested = LiveEvent("e3", "ns-2");
  digested.BodyDigest = std::string(64, '0');
  PublishAppend bad = box_.AppendForPublish(digested);
  EXPECT_TRUE(base::Is(bad.Err, ErrOutboxAuthorityConflict));
  digested = LiveEvent("e4", "ns-2");
  digested.BodyDigest = base::Sha256Hex(digested.Bytes.Bytes);
  // Upper-case hex must be accepted, because the stored digest is lowered before it is compared.
  // Only the error is checked here, not whether the event is held.
  for (char& c : digested.BodyDigest) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(box_.AppendForPublish(digested).Err);
}

TEST_F(OutboxAuthorityTest, AppendRecoveredAppendsOnlyWhenAllowedAndWithoutAReservation) {
  InitOrDie();
  // The lookup says "not pending", and with appends disallowed that becomes the "unavailable"
  // error with nothing written.
  auto refused = box_.AppendRecovered(LiveEvent("e1"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrOutboxRecoveryAuthorityUnavailable));
  EXPECT_TRUE(Pending().empty());

  auto appended = box_.AppendRecovered(LiveEvent("e1"), true);
  ASSERT_TRUE(appended.has_value()) << appended.error().Message();
  EXPECT_EQ(appended->EventID, "e1");
  EXPECT_EQ(Pending(), std::vector<std::string>{"e1"});
  EXPECT_FALSE(Coordinator().Snapshot("ns-1")->Found);  // a recovery append marks nothing

  // An event with an empty namespace is marked under "account", the same scope name that the purge
  // test uses for such entries.
  ASSERT_FALSE(box_.RequireCanonicalRecovery(LiveEvent("x", "")));
  EXPECT_TRUE(*Coordinator().IsDirty("account"));
  // This outbox is never initialized and has no coordinator, so the call fails at its first check.
  Outbox bare;
  bare.Root = dir_.Join("none");
  EXPECT_EQ(bare.RequireCanonicalRecovery(LiveEvent("x")).Message(),
            "outbox: recovery coordinator unavailable");
}

// The hash and barrier are filled with non-zero bytes because the purge refuses all-zero ones. The
// three numbers differ, so mixing up two of the fields would show.
securityepoch::SecurityEpoch Target() {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = 5;
  e.AccessGeneration = 7;
  e.AccessSetHash.fill(1);
  e.BarrierID.fill(2);
  e.KeyMode = "namespace-key-v1";
  e.KeyVersion = 3;
  return e;
}

// Hash, barrier and key mode are always the target's. Whether an entry is older therefore rests on
// the three numbers, and its key version must be below 3.
plugin::proto::RemoteEvent Sealed(const std::string& id, const std::string& ns, uint64_t gen,
                                  uint64_t access, uint64_t key_version) {
  plugin::proto::RemoteEvent ev = LiveEvent(id, ns);
  const securityepoch::SecurityEpoch t = Target();
  ev.SecurityGeneration = gen;
  ev.AccessGeneration = access;
  ev.AccessSetHash = t.AccessSetHash;
  ev.SecurityBarrierID = t.BarrierID;
  ev.KeyMode = t.KeyMode;
  ev.KeyVersion = key_version;
  return ev;
}

TEST_F(OutboxAuthorityTest, SecurityPurgeRemovesOnlyStrictlyOlderEntriesOfAnExactCutover) {
  InitOrDie();
  securityepoch::SecurityEpoch bad_key = Target();
  bad_key.KeyVersion = 0;
  // Key version 0 fails argument validation, before any marker is looked at; the valid target
  // after it gets as far as the missing marker.
  auto invalid = box_.PurgeSecurityScope("ns-1", bad_key);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "outbox: invalid security scope purge");
  auto unmarked = box_.PurgeSecurityScope("ns-1", Target());
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_EQ(unmarked.error().Message(),
            "outbox: exact security rescan obligation required before purge");

  // Against 5/7/3, "current" matches in full, while "old1" at 4/6/2 and "old2" at 1/1/1 are lower
  // in all three. The last two entries are just as old but lie in other scopes, so a purge of ns-1
  // must leave them.
  for (const auto& ev : {Sealed("current", "ns-1", 5, 7, 3), Sealed("old1", "ns-1", 4, 6, 2),
                         Sealed("old2", "ns-1", 1, 1, 1), Sealed("elsewhere", "ns-2", 1, 1, 1),
                         Sealed("account-old", "", 4, 6, 2)}) {
    ASSERT_FALSE(box_.Append(ev));
  }
  ASSERT_FALSE(Coordinator().RequireSecurityCutover("ns-1", Target()));
  securityepoch::SecurityEpoch other = Target();
  // Only the key version differs from the marker, 4 against 3, and that alone is enough for a
  // refusal.
  other.KeyVersion = 4;
  EXPECT_FALSE(box_.PurgeSecurityScope("ns-1", other).has_value());  // not the marker's target

  // A newer entry anywhere in the scope stops the purge before anything goes.
  ASSERT_FALSE(box_.Append(Sealed("future", "ns-1", 6, 8, 3)));
  auto equivocal = box_.PurgeSecurityScope("ns-1", Target());
  ASSERT_FALSE(equivocal.has_value());
  EXPECT_EQ(equivocal.error().Message(), "outbox: future or equivocal security generation");
  // The five entries from the loop and "future" are all still there, although "old1" and "old2"
  // qualify for removal.
  EXPECT_EQ(Pending().size(), 6u);
  // While this entry stays in the scope, every purge of ns-1 towards this target is refused.
  ASSERT_FALSE(box_.Remove("future"));

  auto purged = box_.PurgeSecurityScope("ns-1", Target());
  ASSERT_TRUE(purged.has_value()) << purged.error().Message();
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(Pending(), (std::vector<std::string>{"current", "elsewhere", "account-old"}));
  EXPECT_TRUE(*Coordinator().IsDirty("ns-1"));  // the rescan is still owed

  // The marker on ns-1 does not cover the account scope, which needs its own before "account-old"
  // can go.
  ASSERT_FALSE(Coordinator().RequireSecurityCutover("account", Target()));
  EXPECT_EQ(*box_.PurgeSecurityScope("account", Target()), 1);
  EXPECT_EQ(Pending(), (std::vector<std::string>{"current", "elsewhere"}));
}

TEST_F(OutboxAuthorityTest, PendingObservationsCheckTheAccountingAgainstTheDisk) {
  EXPECT_EQ(box_.PendingSnapshot(clock_.Now()).error().Message(),
            "outbox: pending snapshot unavailable before initialization");
  // The zero time is reported even though the outbox is not initialized yet, as the time is
  // checked first.
  EXPECT_EQ(box_.PendingSnapshot(base::Time()).error().Message(),
            "outbox: invalid pending snapshot");
  EXPECT_EQ(box_.OldestPendingAge(base::Time()).error().Message(),
            "outbox: invalid oldest-pending observation");
  InitOrDie();
  auto empty = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Count, 0u);
  EXPECT_EQ(empty->Age, base::Duration{});
  EXPECT_FALSE(empty->Found);

  ASSERT_FALSE(box_.Append(LiveEvent("e1")));
  clock_.Advance(std::chrono::seconds(90));
  ASSERT_FALSE(box_.Append(LiveEvent("e2")));
  auto snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 2u);
  // The age is that of e1, enqueued 90 seconds before the clock's present time; e2 was enqueued at
  // that time and would give 0.
  EXPECT_EQ(snap->Age, std::chrono::seconds(90));
  EXPECT_EQ(snap->DeadLetters, 0u);
  // A dead-lettered event leaves the pending count for the dead-letter count, and stays there
  // after a restart's rebuild of the index.
  ASSERT_FALSE(box_.Deadletter("e1"));
  snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 1u);
  EXPECT_EQ(snap->DeadLetters, 1u);
  // A second outbox on the same root starts with no memory of the dead letter, so the 1 it reports
  // must come from disk.
  Outbox reopened;
  reopened.Root = box_.Root;
  reopened.Clock = &clock_;
  ASSERT_FALSE(reopened.Init());
  EXPECT_EQ(reopened.PendingSnapshot(clock_.Now())->DeadLetters, 1u);
  // The append reports no error although nothing becomes pending, so the unchanged count is what
  // shows that e1 was kept out.
  ASSERT_FALSE(box_.Append(LiveEvent("e1")));  // a tombstone keeps it out
  EXPECT_EQ(box_.PendingSnapshot(clock_.Now())->Count, 1u);
  // An enqueue time ahead of the clock gives age 0.
  auto ahead = box_.OldestPendingAge(clock_.Now().Add(-std::chrono::hours(1)));
  ASSERT_TRUE(ahead.has_value());
  EXPECT_TRUE(ahead->Found);
  EXPECT_EQ(ahead->Age, base::Duration{});

  // The file is written behind the outbox's back under a valid outbox name, so the accounting has
  // no size for it. The check compares names and sizes and never parses the content. This comes
  // last because every later snapshot from box_ would fail as well.
  WriteFileOrDie(Path(OutboxFileName(7, "stray")), "{}");
  auto differs = box_.PendingSnapshot(clock_.Now());
  ASSERT_FALSE(differs.has_value());
  EXPECT_EQ(differs.error().Message(), "outbox: pending inventory differs from locked accounting");
}

}  // namespace
}  // namespace torvelin::remote::outbound
