/*
 * Checks that a dead-lettered event leaves a tombstone which blocks its ID, and what happens to
 * the files around it. The tests put files straight into the dead folder, run the outbox over them
 * and read the result back from disk. They cover the sweep that rewrites invalid dead files,
 * pruning by time of death, the purge of one project and the removal of a staged payload. The
 * outbox learns of dead files at Init, so a test that needs planted tombstones counted must
 * initialize again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/json_record.h"
#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::LiveEvent;
using testutil::RetainedEvent;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

class OutboxDeadTest : public testutil::OutboxFixture {
 protected:
  std::string Dead(const std::string& name) const { return Path("dead/" + name); }
  // The tombstone in dead/name, or none when the file is not a valid one.
  std::optional<DeadOutboxEntry> Tombstone(const std::string& name) const {
    struct stat st;
    // lstat is used so that a symbolic link counts as no tombstone, whatever it points to.
    if (::lstat(Dead(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return DecodeDeadTombstone(name, ReadFileOrDie(Dead(name)));
  }
  // Bypasses the outbox, so the tombstone is missing from its index until the next InitOrDie.
  void WriteTombstone(uint64_t seq, const std::string& id, base::Time at) {
    const std::string name = OutboxFileName(seq, id);
    WriteFileOrDie(Dead(name), *base::EncodeJson(DeadOutboxEntry{1, seq, id, at}));
    ASSERT_EQ(::chmod(Dead(name).c_str(), 0600), 0);
  }
};

TEST_F(OutboxDeadTest, ADeadLetteredEventNeverComesBack) {
  InitOrDie();
  // Dead-lettering an ID with no pending file succeeds and does nothing.
  ASSERT_FALSE(box_.Deadletter("absent"));
  ASSERT_FALSE(box_.Append(LiveEvent("e1")));
  ASSERT_FALSE(box_.Append(LiveEvent("e2")));
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_FALSE(box_.Deadletter("e1"));
  // e1 was the first append, so its sequence is 0. The dead file keeps that name.
  const std::string name = OutboxFileName(0, "e1");
  EXPECT_FALSE(Exists(name));
  auto t = Tombstone(name);
  ASSERT_TRUE(t.has_value()) << ReadFileOrDie(Dead(name));
  // Compares the exact bytes, so a change of field names, order or time format fails here. The
  // clock had moved on three seconds before the move.
  EXPECT_EQ(
      ReadFileOrDie(Dead(name)),
      R"({"schemaVersion":1,"seq":0,"eventId":"e1","deadletteredAt":"2024-01-01T00:00:03Z"})");

  ASSERT_FALSE(box_.Append(LiveEvent("e1")));  // nothing, no error
  EXPECT_EQ(Pending(), std::vector<std::string>{"e2"});
  // A live append drops a dead event silently, but recovery and publishing must report the
  // tombstone, because their callers expect an event back.
  auto recovered = box_.AppendRecovered(LiveEvent("e1"), true);
  ASSERT_FALSE(recovered.has_value());
  EXPECT_TRUE(base::Is(recovered.error(), ErrOutboxRecoveryTombstone));
  PublishAppend published = box_.AppendForPublish(LiveEvent("e1"));
  EXPECT_TRUE(base::Is(published.Err, ErrOutboxRecoveryTombstone));
  EXPECT_TRUE(published.Held);

  // The tombstone survives a restart; the accounting knows only e2.
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("e1")));
  auto snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 1u);
}

TEST_F(OutboxDeadTest, TheSweepRewritesLegacyDeadLettersInPlaceAndLeavesUnsafeOnes) {
  InitOrDie();
  struct Case {
    std::string Name;
    std::string Content;
  } legacy[] = {
      {OutboxFileName(1, "big"), std::string(4097, ' ')},
      {OutboxFileName(2, "seq"), R"({"schemaVersion":1,"seq":9,"eventId":"seq"})"},
      {OutboxFileName(3, "id"), R"({"schemaVersion":1,"seq":3,"eventId":"other"})"},
      {OutboxFileName(4, "empty"), ""},
  };
  for (const Case& c : legacy) {
    WriteFileOrDie(Dead(c.Name), c.Content);
    // A wider mode than 0600, so the check further down proves that the rewrite narrows it.
    ASSERT_EQ(::chmod(Dead(c.Name).c_str(), 0644), 0);
  }
  const std::string linked = OutboxFileName(5, "linked");
  WriteFileOrDie(Dead(linked), std::string(5000, 'p'));
  ASSERT_EQ(::chmod(Dead(linked).c_str(), 0600), 0);
  // The second name lies outside the outbox. Rewriting in place would change the file seen there
  // too, so the sweep has to leave both as they are.
  ASSERT_EQ(::link(Dead(linked).c_str(), dir_.Join("second-name").c_str()), 0);
  const std::string link_name = OutboxFileName(6, "link");
  ASSERT_EQ(::symlink(dir_.Join("second-name").c_str(), Dead(link_name).c_str()), 0);
  // A directory with a valid outbox name is passed over without an error.
  ASSERT_EQ(::mkdir(Dead(OutboxFileName(7, "dir")).c_str(), 0700), 0);

  box_.SweepDeadLetters();
  for (const Case& c : legacy) {
    SCOPED_TRACE(c.Name);
    auto t = Tombstone(c.Name);
    ASSERT_TRUE(t.has_value());
    // Where name and content disagree, the name wins: the file named with sequence 2 gets 2, not
    // the 9 it held.
    EXPECT_EQ(t->Seq, ParseOutboxName(c.Name)->Seq);
    EXPECT_EQ(t->EventID, ParseOutboxName(c.Name)->EventID);
    struct stat st;
    ASSERT_EQ(::stat(Dead(c.Name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(ReadFileOrDie(Dead(linked)), std::string(5000, 'p'));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("second-name")), std::string(5000, 'p'));
  auto warned = log_.Find("outbox: dead-letter payload cleanup incomplete");
  // Two files fail in this sweep, but there is one warning with the first error in name order:
  // "linked" has sequence 5 and "link" has 6.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("err")->Get<base::Error>()->Message(),
            "outbox: dead letter linked is unsafe for in-place rewrite: link count is 2, want 1");
  EXPECT_EQ(*warned[0].Attr("compacted")->Get<int64_t>(), 4);

  // With the hard link gone only the symbolic link is left to report; it is never followed.
  ASSERT_EQ(::unlink(dir_.Join("second-name").c_str()), 0);
  log_.Clear();
  box_.SweepDeadLetters();
  // Now that its link count is 1, the same file is rewritten by an ordinary sweep.
  EXPECT_TRUE(Tombstone(linked).has_value());
  warned = log_.Find("outbox: dead-letter payload cleanup incomplete");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Attr("err")->Get<base::Error>()->Message(),
            "outbox: dead letter link is not a regular file");
  struct stat st;
  EXPECT_EQ(::lstat(Dead(link_name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Sequences start again at 0 after a restart with nothing pending, so the tombstone with the
// lowest sequence may be the newest: pruning goes by the time of death.
TEST_F(OutboxDeadTest, PruningRemovesTheEarliestDeadLetteredTombstonesFirst) {
  InitOrDie();
  const base::Time t0 = base::Time::Unix(1704067200, 0);
  WriteTombstone(0, "newest-after-restart", t0.Add(std::chrono::hours(2)));
  // The highest sequence has the earliest time, so pruning by sequence would keep this one and
  // fail the test.
  WriteTombstone(50000, "oldest", t0);
  // Adds 9,999 tombstones, which makes 10,001 with the two above. Dead-lettering "e" brings the
  // total to 10,002.
  for (int i = 1; i < kDeadTombstoneMaxCount; ++i) {
    WriteTombstone(static_cast<uint64_t>(i), "t" + std::to_string(i),
                   t0.Add(std::chrono::hours(1)));
  }
  // Loads the planted tombstones into the index, whose count decides whether pruning reads the
  // folder.
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("e")));
  // Puts the death of "e" after all the others, so it survives although its sequence is 0 again.
  clock_.Advance(std::chrono::hours(3));
  ASSERT_FALSE(box_.Deadletter("e"));  // 10,002 tombstones: two go
  EXPECT_FALSE(Exists("dead/" + OutboxFileName(50000, "oldest")));
  EXPECT_TRUE(Exists("dead/" + OutboxFileName(0, "newest-after-restart")));
  EXPECT_TRUE(Exists("dead/" + OutboxFileName(0, "e")));
  // Of the 9,999 equal times the first name goes.
  EXPECT_FALSE(Exists("dead/" + OutboxFileName(1, "t1")));
  EXPECT_TRUE(Exists("dead/" + OutboxFileName(2, "t2")));
  auto pruned = log_.Find("outbox: pruned oldest dead-letter tombstones");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(*pruned[0].Attr("removed")->Get<int64_t>(), 2);
  // The pruned event IDs are free again.
  ASSERT_FALSE(box_.Append(LiveEvent("oldest")));
  EXPECT_EQ(Pending(), std::vector<std::string>{"oldest"});
}

TEST_F(OutboxDeadTest, PurgeProjectMovesOnlyTheProjectsValidEntries) {
  InitOrDie();
  auto purged = box_.PurgeProject("");
  ASSERT_FALSE(purged.has_value());
  EXPECT_EQ(purged.error().Message(), "outbox: empty project id");
  plugin::proto::RemoteEvent a = LiveEvent("a"), b = RetainedEvent("b"), c = LiveEvent("c");
  a.ProjectID = b.ProjectID = "p1";
  c.ProjectID = "p2";
  // The sequences follow the order of the appends: a gets 0, b gets 1 and c gets 2. The file names
  // below rely on this.
  for (auto* ev : {&a, &b, &c}) ASSERT_FALSE(box_.Append(*ev));
  // A project without entries is no error and moves nothing.
  EXPECT_EQ(*box_.PurgeProject("nobody"), 0);
  EXPECT_EQ(*box_.PurgeProject("p1"), 2);
  EXPECT_EQ(Pending(), std::vector<std::string>{"c"});
  EXPECT_TRUE(Tombstone(OutboxFileName(0, "a")).has_value());
  EXPECT_TRUE(Tombstone(OutboxFileName(1, "b")).has_value());
  // The snapshot compares the accounting with the disk, so it would fail if the purge had moved
  // files without forgetting them.
  auto snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 1u);
}

TEST_F(OutboxDeadTest, TheStagedPayloadOfADeadLetteredCheckpointGoesWithTheMove) {
  InitOrDie();
  const std::string token(64, 'a');
  const std::string staged = Path("staged/" + token);
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file its full length without writing that much data.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kStagedPayloadMinBytes)), 0);
  ::close(fd);
  plugin::proto::RemoteEvent ev = RetainedEvent("big");
  // The event carries no body of its own; the staged reference names the file by token, size and
  // digest.
  ev.Bytes.Bytes.clear();
  ev.BodyDigest = std::string(64, 'd');
  ev.DaemonStagedPayloadV1 = {{token, kStagedPayloadMinBytes, ev.BodyDigest}};
  ASSERT_FALSE(box_.Append(ev));
  ASSERT_FALSE(box_.Deadletter("big"));
  // The payload goes within the same call, without waiting for a sweep or a restart.
  EXPECT_FALSE(Exists("staged/" + token));
  EXPECT_TRUE(Tombstone(OutboxFileName(0, "big")).has_value());
}

}  // namespace
}  // namespace torvelin::remote::outbound
