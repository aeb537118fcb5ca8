/*
 * Runs a durable cursor store against real files in a temporary directory that each test gets
 * afresh. The tests follow a record from its first swap through later swaps, repeats and refusals,
 * and pair many calls with the error kind they must give. A successful call returns the stored
 * state with its revision, and that state is the expectation the next swap must present. Other
 * tests write the record file directly or hold the lock file from another process, so the file
 * name, the exact bytes and the lock path are part of what is fixed here.
 */
#include "internal/remote/inboundstore/cursor_store.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "internal/base/paths.h"
#include "internal/remote/inboundstore/test_util.h"

namespace torvelin::remote::inboundstore {
namespace {

using testutil::Hex;

const DurableCursorKey kKey{"device-a", "stream-1", "epoch-1"};

// Builds a consistent state from a position: 4 gives cursor "c4" and the digest of that text. The
// revision stays 0 for a state offered as the next one, because the store assigns revisions; it is
// set only for expected or returned states.
DurableCursorState At(uint64_t position, uint64_t revision = 0) {
  std::string cursor = "c" + std::to_string(position);
  return {cursor, Hex(cursor), position, revision};
}

class CursorStoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.Join("durable-cursors"); }
  // Dereferences the digest unchecked, so it suits only keys that DurableCursorKeyDigest accepts.
  std::string FileOf(const DurableCursorKey& k) const {
    return Dir() + "/cursor-" + *DurableCursorKeyDigest(k) + ".json";
  }
  // Must stay declared before store_, whose initialiser calls tmp_.Join; members are built in
  // declaration order.
  torvelin::testing::TempDir tmp_;
  DurableCursorStore store_{tmp_.Join("durable-cursors")};
};

TEST_F(CursorStoreTest, FirstSwapThenStepsAndRepeats) {
  EXPECT_TRUE(base::Is(store_.Load(kKey).error(), ErrDurableCursorNotFound));
  // The first record needs no expected state and a position equal to the span.
  EXPECT_TRUE(
      base::Is(store_.CompareAndSwap(kKey, At(1, 1), At(2)).error(), ErrDurableCursorConflict));
  EXPECT_TRUE(
      base::Is(store_.CompareAndSwap(kKey, std::nullopt, At(2)).error(), ErrDurableCursorConflict));
  auto first = store_.CompareAndSwap(kKey, std::nullopt, At(1));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, At(1, 1));
  // A span of 3 moves position 1 to 4 in one swap, and the revision rises by one, not by three.
  auto second = store_.CompareAndSwapSpan(kKey, At(1, 1), At(4), 3);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, At(4, 2));
  // A step already applied succeeds again with the stored revision, whatever the expectation.
  EXPECT_EQ(*store_.CompareAndSwapSpan(kKey, std::nullopt, At(4), 3), At(4, 2));
  EXPECT_EQ(*store_.CompareAndSwapSpan(kKey, At(1, 1), At(4), 3), At(4, 2));
  // A stale expectation is a conflict; so is the stored cursor with another position.
  EXPECT_TRUE(
      base::Is(store_.CompareAndSwap(kKey, At(1, 1), At(5)).error(), ErrDurableCursorConflict));
  // Keeps the stored text "c4" but claims position 5. The expectation is current and 4 + 1 = 5 is
  // the right step, so the reused cursor alone causes the conflict.
  DurableCursorState same_cursor = At(4);
  same_cursor.Position = 5;
  same_cursor.CursorDigest = Hex(same_cursor.Cursor);
  EXPECT_TRUE(base::Is(store_.CompareAndSwap(kKey, At(4, 2), same_cursor).error(),
                       ErrDurableCursorConflict));
  // The refused swaps above must have left position 4 and revision 2 in place.
  EXPECT_EQ(*store_.Load(kKey), At(4, 2));
  EXPECT_EQ(testutil::RunOracle("cursor " + FileOf(kKey) + " device-a stream-1 epoch-1 c4 4 2"),
            "ok");
}

TEST_F(CursorStoreTest, PositionRuleForSpans) {
  // Stored position 12: span 3 accepts 15 only.
  ASSERT_TRUE(store_.CompareAndSwapSpan(kKey, std::nullopt, At(12), 12));
  struct Case {
    uint64_t Next;
    bool Ok;
  } cases[] = {{14, false}, {16, false}, {15, true}};
  // The accepted case comes last because it moves the record to 15, after which At(12, 1) would be
  // stale and the refusals would no longer test the position rule. 14 and 16 lie one either side
  // of 12 + 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Next);
    auto r = store_.CompareAndSwapSpan(kKey, At(12, 1), At(c.Next), 3);
    EXPECT_EQ(r.has_value(), c.Ok);
    if (!c.Ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrDurableCursorConflict));
    }
  }
  // A stream without positions stays without them.
  const DurableCursorKey plain{"device-a", "stream-2", "epoch-1"};
  // At position 0 the digest need not be the hash of the cursor: "opaque-digest" is taken here,
  // while a wrong digest at position 1 is refused in the invalid argument test.
  DurableCursorState p0{"x", "opaque-digest", 0, 0};
  ASSERT_TRUE(store_.CompareAndSwap(plain, std::nullopt, p0));
  p0.Revision = 1;
  // Position 1 would be a correct step of one from 0, yet it is refused because the stored record
  // has no positions.
  EXPECT_TRUE(base::Is(store_.CompareAndSwap(plain, p0, At(1)).error(), ErrDurableCursorConflict));
  EXPECT_EQ(store_.CompareAndSwap(plain, p0, {"y", "other", 0, 0})->Revision, 2u);
}

TEST_F(CursorStoreTest, InvalidArgumentsTouchNoDisk) {
  DurableCursorState with_rev = At(1, 1);
  DurableCursorState long_cursor{std::string(4097, 'a'), Hex(std::string(4097, 'a')), 1, 0};
  DurableCursorState spaced{"a b", Hex("a b"), 1, 0};
  DurableCursorState bad_digest{"c1", Hex("c2"), 1, 0};
  // Every case breaks one rule and keeps the others. "span 17", for example, pairs position 17
  // with span 17, so the first-record position rule holds and only the span is out of range.
  struct Case {
    const char* Name;
    DurableCursorState Next;
    uint16_t Span;
  } cases[] = {{"revision", with_rev, 1}, {"span 0", At(1), 0}, {"span 17", At(17), 17},
               {"4097", long_cursor, 1},  {"space", spaced, 1}, {"digest", bad_digest, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = store_.CompareAndSwapSpan(kKey, std::nullopt, c.Next, c.Span);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidDurableCursorState)) << r.error().Message();
  }
  // Neither building the store nor a refused swap may create the directory.
  EXPECT_NE(::access(Dir().c_str(), F_OK), 0) << "the directory was made";
  // The constructor has no way to return an error, so a relative path, or one with a ".." part,
  // shows up at the first call.
  DurableCursorStore relative("durable-cursors");
  EXPECT_TRUE(base::Is(relative.Load(kKey).error(), ErrInvalidDurableCursorState));
  DurableCursorStore unclean(tmp_.path() + "/x/../durable-cursors");
  EXPECT_TRUE(base::Is(unclean.Load(kKey).error(), ErrInvalidDurableCursorState));
}

TEST_F(CursorStoreTest, CorruptRecordsAreReportedNotRepaired) {
  ASSERT_TRUE(store_.CompareAndSwap(kKey, std::nullopt, At(1)));
  const std::string good = torvelin::testing::ReadFileOrDie(FileOf(kKey));
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* Name;
    std::string Data;
    const char* Text;
  } cases[] = {
      {"newline", good + "\n", "non-canonical record"},
      {"space after colon", replace("\"version\":", "\"version\": "), "non-canonical record"},
      {"member order", replace("{\"version\":1,\"key_digest\"", "{\"key_digest\""),
       "non-canonical record"},  // version missing, read as 0: not the canonical bytes
      {"unknown member", replace("{\"version\":1", "{\"version\":1,\"extra\":1"), "decode"},
      {"repeated member", replace("{\"version\":1", "{\"version\":1,\"version\":1"), "decode"},
      {"escaped plain character", replace("\"cursor\":\"c1\"", "\"cursor\":\"\\u00631\""),
       "non-canonical record"},
      {"trailing", good + "x", "trailing bytes"},
      {"checksum", replace("\"revision\":1", "\"revision\":2"), "checksum mismatch"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    torvelin::testing::WriteFileOrDie(FileOf(kKey), c.Data);
    auto r = store_.Load(kKey);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrDurableCursorCorrupt));
    std::string want = std::string("daemon: durable cursor state is corrupt") +
                       (*c.Text ? std::string(": ") + c.Text : "");
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(FileOf(kKey)), c.Data) << "the store rewrote it";
  }
  // A record copied under another stream's name.
  const DurableCursorKey other{"device-a", "stream-9", "epoch-1"};
  // These bytes form an intact record with a matching checksum, so the refusal comes from the key
  // they were written for.
  torvelin::testing::WriteFileOrDie(FileOf(other), good);
  ASSERT_EQ(::chmod(FileOf(other).c_str(), 0600), 0);
  EXPECT_EQ(store_.Load(other).error().Message(),
            "daemon: durable cursor state is corrupt: invalid metadata");
}

// Coverage 40 lies just below checkpoint position 41, and the seed's own position equals the
// coverage, so the next ordinary swap goes to 41.
DurableCheckpointSeed Seed() {
  return {"seed-cursor",
          Hex("seed-cursor"),
          40,
          "checkpoint-event",
          Hex("ev"),
          Hex("align"),
          Hex("gen"),
          41,
          40};
}

TEST_F(CursorStoreTest, SeedLifecycle) {
  auto seeded = store_.SeedFromCheckpoint(kKey, Seed());
  ASSERT_TRUE(seeded) << seeded.error().Message();
  EXPECT_EQ(seeded->Revision, 1u);
  // Repeating the same seed returns the same state without raising the revision, as long as no
  // swap has followed.
  EXPECT_EQ(*store_.SeedFromCheckpoint(kKey, Seed()), *seeded);
  DurableCheckpointSeed other = Seed();
  other.CheckpointEventHash = Hex("other");
  EXPECT_TRUE(base::Is(store_.SeedFromCheckpoint(kKey, other).error(), ErrDurableCursorConflict));
  EXPECT_TRUE(*store_.IsCurrentCheckpointSeed(kKey, *seeded));

  DurableCursorState next{"after", Hex("after"), 41, 0};
  auto moved = store_.CompareAndSwap(kKey, *seeded, next);
  ASSERT_TRUE(moved) << moved.error().Message();
  // A current state that is no longer the seed gives false, while a state that is not the stored
  // one is an error.
  EXPECT_FALSE(*store_.IsCurrentCheckpointSeed(kKey, *moved));
  EXPECT_TRUE(
      base::Is(store_.IsCurrentCheckpointSeed(kKey, *seeded).error(), ErrDurableCursorConflict));
  EXPECT_TRUE(base::Is(store_.SeedFromCheckpoint(kKey, Seed()).error(), ErrDurableCursorConflict));
  // The seed members are carried forward by every swap.
  std::string data = torvelin::testing::ReadFileOrDie(FileOf(kKey));
  EXPECT_NE(data.find("\"bootstrap_checkpoint_coverage\":40"), std::string::npos) << data;

  const DurableCursorKey never{"device-a", "stream-3", "epoch-1"};
  // A record begun by an ordinary swap is current but was never seeded, so the answer is false.
  ASSERT_TRUE(store_.CompareAndSwap(never, std::nullopt, At(1)));
  EXPECT_FALSE(*store_.IsCurrentCheckpointSeed(never, At(1, 1)));

  DurableCheckpointSeed bad = Seed();
  // This stream already has a record, so getting the invalid state error and not a conflict shows
  // that the seed is checked first.
  bad.CheckpointPosition = 40;  // coverage must lie below the checkpoint's position
  EXPECT_TRUE(
      base::Is(store_.SeedFromCheckpoint(never, bad).error(), ErrInvalidDurableCursorState));
}

// Without lengths, "ab","c","e" and "a","bc","e" would both be hashed as "abce" and share one
// record file.
TEST_F(CursorStoreTest, KeyDigestIsLengthPrefixed) {
  // Moving a byte between two key strings changes the digest.
  EXPECT_NE(*DurableCursorKeyDigest({"ab", "c", "e"}), *DurableCursorKeyDigest({"a", "bc", "e"}));
  EXPECT_TRUE(
      base::Is(DurableCursorKeyDigest({"", "s", "e"}).error(), ErrInvalidDurableCursorState));
}

TEST_F(CursorStoreTest, HeldLockFileTimesOutAfterTenSeconds) {
  // The first swap creates the directory, which flock needs before it can open the lock file.
  ASSERT_TRUE(store_.CompareAndSwap(kKey, std::nullopt, At(1)));
  std::string out;
  // flock(1) in the background holds the lock (-o: the sleep it runs does not inherit it, so
  // ending flock ends the hold). The wait below starts only once the lock is taken.
  const std::string lock = Dir() + "/.durable-cursors.lock";
  std::string cmd = "flock -o " + lock + " sleep 30 >/dev/null 2>&1 & echo $!";
  ASSERT_EQ(torvelin::testing::RunCommand(cmd, &out), 0);
  const int holder = std::stoi(out);
  bool held = false;
  // Probes up to 2000 times, 10 ms apart. flock -n exits non-zero when another process has the
  // lock, so a non-zero result means the holder is in place.
  for (int i = 0; i < 2000 && !held; ++i) {
    held = torvelin::testing::RunCommand("flock -n " + lock + " true") != 0;
    if (!held) ::usleep(10 * 1000);
  }
  if (!held) {
    ::kill(holder, SIGTERM);
    FAIL() << "flock(1) never took the lock";
  }
  auto start = std::chrono::steady_clock::now();
  auto r = store_.Load(kKey);
  auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGTERM);
  // The holder has been signalled before this point, so an early return from a failed assertion
  // does not leave it running.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "daemon: lock durable cursor store: filelock: timeout");
  // Allows 100 ms of slack below the ten second wait.
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
}

}  // namespace
}  // namespace torvelin::remote::inboundstore
