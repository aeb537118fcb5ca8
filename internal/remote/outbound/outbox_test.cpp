/*
 * Runs the outbox against real folders and checks both its answers and what is left on disk. The
 * naming test needs no folder; the fixture tests fill one through Append or by writing files
 * directly. After a direct write, Init is called again where the outbox has to count the new file
 * or take up its sequence. Caps are lowered on the outbox before Init where a test needs to reach
 * them with a few small entries.
 */
#include "internal/remote/outbound/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/encoding.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::LiveEvent;
using testutil::RetainedEvent;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

TEST(OutboxNameTest, ParsesOnlyTheSixteenDigitForm) {
  // The refused rows break the digit count, the digits themselves, the separator, the extension or
  // the non-empty ID. The ".json.tmp." row contains the extension but does not end with it.
  struct Case {
    std::string Name;
    bool Ok;
    uint64_t Seq;
    std::string EventID;
  } cases[] = {
      {"0000000000000007-e-1.json", true, 7, "e-1"},
      {"18446744073709551-x.json", false, 0, ""},  // 17 digits
      {"000000000000007-x.json", false, 0, ""},    // 15 digits
      {"9999999999999999-a.b.json", true, 9999999999999999u, "a.b"},
      {"0000000000000007-x.json.tmp.0123456789abcdef", false, 0, ""},
      {"0000000000000007-.json", false, 0, ""},
      {"000000000000000x-e.json", false, 0, ""},
      {"0000000000000007_e.json", false, 0, ""},
      {"0000000000000007-e.jsonx", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ParseOutboxName(c.Name);
    ASSERT_EQ(got.has_value(), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(got->Seq, c.Seq);
    EXPECT_EQ(got->EventID, c.EventID);
    // An accepted name must be rebuilt exactly from its parts, which ties the padding and
    // extension of both functions together.
    EXPECT_EQ(OutboxFileName(got->Seq, got->EventID), c.Name);
  }
  // An empty Err means the ID is accepted. The backslash row expects two backslashes because the
  // message quotes the ID with escapes.
  struct IdCase {
    std::string ID;
    std::string Err;
  } ids[] = {{"", "empty event id"},
             {"a/b", R"(unsafe event id "a/b")"},
             {"a\\b", R"(unsafe event id "a\\b")"},
             {"..", R"(unsafe event id "..")"},
             {"...", ""}};
  for (const IdCase& c : ids) {
    base::Error err = SanitizeEventID(c.ID);
    EXPECT_EQ(err ? err.Message() : "", c.Err) << c.ID;
  }
}

using OutboxTest = testutil::OutboxFixture;

TEST_F(OutboxTest, LiveAppendWritesTheEntryOnceAndLeavesItsScopeClean) {
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("e1")));
  const std::string name = OutboxFileName(0, "e1");
  ASSERT_EQ(name, "0000000000000000-e1.json");
  const std::string first = ReadFileOrDie(Path(name));
  // The first entry of an empty outbox gets sequence 0, and its time comes from the fixture's
  // clock.
  EXPECT_NE(first.find(R"("schemaVersion":2,"seq":0,"enqueuedAt":"2024-01-01T00:00:00Z")"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("intent":{"intentKind":"live-event","namespaceId":"ns-1")"),
            std::string::npos);
  EXPECT_NE(first.find(R"("canonicalEventId":"e1")"), std::string::npos);
  EXPECT_EQ(::access(Path("0000000000000000-e1.json").c_str(), F_OK), 0);

  // The same event again: nothing written, the stored copy keeps its sequence and bytes.
  clock_.Advance(std::chrono::seconds(5));
  plugin::proto::RemoteEvent again = LiveEvent("e1");
  // The payload differs from the stored one so that a rewrite would show in the byte comparison
  // below.
  again.Bytes.Bytes = R"({"ct":"resealed"})";
  ASSERT_FALSE(box_.Append(again));
  ASSERT_FALSE(box_.Append(LiveEvent("e2")));
  EXPECT_EQ(ReadFileOrDie(Path(name)), first);
  // Sequence 1 shows that the repeated e1 used up no number.
  EXPECT_TRUE(Exists("0000000000000001-e2.json"));

  RemoteMutationCoordinator c{Root() + "/rescan-markers"};
  EXPECT_FALSE(*c.IsDirty("ns-1"));
  auto snap = c.Snapshot("ns-1");
  // Three appends succeeded but the generation is 2, so the repeat of e1 did not count as a
  // mutation.
  EXPECT_EQ(snap->Marker.MutationGeneration, 2u);

  ASSERT_FALSE(box_.Remove("e1"));
  // Removing an ID that is no longer pending succeeds, so a caller may repeat a removal.
  ASSERT_FALSE(box_.Remove("e1"));
  EXPECT_EQ(Pending(), std::vector<std::string>{"e2"});
}

// At the byte cap a retained event that does not fit is refused and the older entry of its slot
// stays pending; one that fits once its predecessor is gone replaces it.
TEST_F(OutboxTest, ByteCapIsTestedNetOfTheEntriesARetainedEventReplaces) {
  box_.MaxPendingBytes = 4096;
  InitOrDie();
  ASSERT_FALSE(box_.Append(RetainedEvent("r1", "artifact-1", 1500)));
  ASSERT_FALSE(box_.Append(LiveEvent("l1")));
  // The lengths are read from the files because the cap is measured against encoded entries, not
  // payloads.
  const int64_t r1 = static_cast<int64_t>(ReadFileOrDie(Path(OutboxFileName(0, "r1"))).size());
  const int64_t l1 = static_cast<int64_t>(ReadFileOrDie(Path(OutboxFileName(1, "l1"))).size());

  // Larger than what is free even with r1 gone.
  base::Error err = box_.Append(RetainedEvent("r2", "artifact-1", 4096 - l1));
  // The padding of r2 alone equals the 4096 - l1 bytes left without r1, so the JSON around it
  // pushes it over the cap.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "outbox: aggregate byte capacity reached (4096 bytes)");
  EXPECT_EQ(Pending(), (std::vector<std::string>{"r1", "l1"}));

  // Fits only because r1 goes: r1 + l1 + r3 is above the cap, l1 + r3 is not.
  const size_t pad = static_cast<size_t>(4096 - l1 - r1) + 200;
  // The padding exceeds the free space by 200, so r3 cannot fit beside r1. With h bytes of JSON
  // around the padding, r1 takes 1500 + h and r3 needs 200 + h beyond the free space, so dropping
  // r1 makes enough room.
  ASSERT_FALSE(box_.Append(RetainedEvent("r3", "artifact-1", pad)));
  EXPECT_EQ(Pending(), (std::vector<std::string>{"l1", "r3"}));
  EXPECT_FALSE(Exists(OutboxFileName(0, "r1")));
  auto snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 2u);
}

TEST_F(OutboxTest, CountCapCountsTheReplacedEntryAsGone) {
  box_.MaxEntries = 3;
  InitOrDie();
  ASSERT_FALSE(box_.Append(RetainedEvent("r1")));
  ASSERT_FALSE(box_.Append(LiveEvent("l1")));
  ASSERT_FALSE(box_.Append(RetainedEvent("other", "artifact-2")));
  // A live event replaces nothing, so l2 would be a fourth entry and is refused.
  base::Error err = box_.Append(LiveEvent("l2"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "outbox: intent count capacity reached (3 entries)");
  // A refused live append closes its mutation without completing it: the scope owes a rescan.
  RemoteMutationCoordinator c{Root() + "/rescan-markers"};
  EXPECT_TRUE(*c.IsDirty("ns-1"));

  // The outbox is still full, but r2 takes the place of r1 and the count stays at 3. It is listed
  // last because it gets a new sequence instead of inheriting that of r1.
  ASSERT_FALSE(box_.Append(RetainedEvent("r2")));
  EXPECT_EQ(Pending(), (std::vector<std::string>{"l1", "other", "r2"}));
  // A retained clear shares its artifact's slot.
  plugin::proto::RemoteEvent clear = RetainedEvent("clear");
  clear.Clear = true;
  ASSERT_FALSE(box_.Append(clear));
  EXPECT_EQ(Pending(), (std::vector<std::string>{"l1", "other", "clear"}));
}

TEST_F(OutboxTest, PerEntryCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
  box_.MaxEntryBytes = 4096;
  InitOrDie();
  plugin::proto::RemoteEvent probe = LiveEvent("big");
  OutboxEntry entry{2, 0, clock_.Now(), probe, IntentForEvent(probe)};
  // The probe uses the ID, sequence 0 and clock time that Append will use, so its encoded length
  // is exactly that of the real entry before padding.
  const size_t base_len = base::EncodeJson(entry)->size();
  auto sized = [&](int64_t total) {
    plugin::proto::RemoteEvent ev = LiveEvent("big");
    // Each added x lengthens the encoded entry by one byte. The unpadded text has to match the
    // payload LiveEvent gives "big", or the totals would be off.
    ev.Bytes.Bytes = R"({"ct":"sealed-big)" + std::string(total - base_len, 'x') + R"("})";
    return ev;
  };
  base::Error err = box_.Append(sized(4097));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "outbox: entry big exceeds per-entry capacity (4096 bytes)");
  ASSERT_FALSE(box_.Append(sized(4096)));
  // The entry still gets sequence 0, so the refused one of 4097 bytes used up no number.
  EXPECT_EQ(ReadFileOrDie(Path(OutboxFileName(0, "big"))).size(), 4096u);

  plugin::proto::RemoteEvent bad = LiveEvent("bad");
  // The payload is embedded in the entry as JSON, so malformed text fails while encoding, before a
  // file exists.
  bad.Bytes.Bytes = "{not json";
  err = box_.Append(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("outbox: marshal bad: ")) << err.Message();
  err = box_.Append(LiveEvent("../x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(outbox: unsafe event id "../x")");
}

TEST_F(OutboxTest, InitResumesTheSequenceKeepsTheNewestOfEachSlotAndStartsAgainWhenEmpty) {
  InitOrDie();
  // The entries are written out of order and without Append, so only Init can sort out which of
  // each slot survives.
  WriteEntry(4, RetainedEvent("old"));
  WriteEntry(9, RetainedEvent("new"));
  WriteEntry(7, RetainedEvent("tie-b", "artifact-2"));
  // Both files carry sequence 7 for one slot; the tie goes to the smaller event ID, tie-a.
  WriteEntry(7, RetainedEvent("tie-a", "artifact-2"));
  WriteEntry(5, LiveEvent("live"));
  InitOrDie();
  EXPECT_EQ(Pending(), (std::vector<std::string>{"live", "tie-a", "new"}));
  ASSERT_FALSE(box_.Append(LiveEvent("next")));
  // The highest sequence on disk was 9, so the next append gets 10.
  EXPECT_TRUE(Exists(OutboxFileName(10, "next")));

  for (const char* id : {"live", "tie-a", "new", "next"}) ASSERT_FALSE(box_.Remove(id));
  // A new object has no sequence in memory and finds no entry on disk, so it begins at 0.
  Outbox fresh;
  fresh.Root = Root();
  ASSERT_FALSE(fresh.Init());
  ASSERT_FALSE(fresh.Append(LiveEvent("first")));
  EXPECT_TRUE(Exists("0000000000000000-first.json"));
}

// Files named like entries that are not usable entries: counted when they are regular files,
// never listed, never followed; the inventory refuses the non-files.
TEST_F(OutboxTest, ForeignAndDamagedFilesAreCountedOrIgnoredButNeverListed) {
  struct Case {
    std::string Name;
    std::function<void(const std::string& path)> Make;
    bool Counted;
    std::string Snapshot;  // the error of PendingSnapshot, "" when it answers
  };
  const std::string outside = dir_.Join("outside.json");
  Case cases[] = {
      {"0000000000000001-e.json", [](auto& p) { WriteFileOrDie(p, "{damaged"); }, true,
       "outbox: pending snapshot is inconsistent"},
      {"0000000000000001-e.json",
       [&](auto& p) {
         // The content says sequence 2 while the name says 1.
         WriteFileOrDie(p, *base::EncodeJson(OutboxEntry{2, 2, clock_.Now(), LiveEvent("e"), {}}));
       },
       true, "outbox: pending snapshot is inconsistent"},
      {"0000000000000001-e.json",
       [&](auto& p) {
         // The sequence agrees, but the content holds event f under a name that says e.
         WriteFileOrDie(p, *base::EncodeJson(OutboxEntry{2, 1, clock_.Now(), LiveEvent("f"), {}}));
       },
       true, "outbox: pending snapshot is inconsistent"},
      {"000000000000001-e.json", [](auto& p) { WriteFileOrDie(p, "{}"); }, false, ""},
      {"00000000000000001-e.json", [](auto& p) { WriteFileOrDie(p, "{}"); }, false, ""},
      {"0000000000000001-e.json", [](auto& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false,
       "outbox: pending inventory contains an unsafe entry"},
      {"0000000000000001-e.json",
       [&](auto& p) {
         // The link's target is a valid entry for this name, so it would be listed if the link
         // were followed.
         WriteFileOrDie(outside, *base::EncodeJson(OutboxEntry{2, 1, {}, LiveEvent("e"), {}}));
         ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
       },
       false, "outbox: pending inventory contains an unsafe entry"},
      {"0000000000000001-e.json", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
       "outbox: pending inventory contains an unsafe entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + (c.Counted ? " counted" : " ignored") + " " + c.Snapshot);
    torvelin::testing::TempDir dir;
    Outbox box;
    box.Root = dir.Join("outbox");
    // With room for one entry, a counted file fills the outbox and makes the append below fail; an
    // ignored one leaves room.
    box.MaxEntries = 1;
    ASSERT_FALSE(box.Init());
    c.Make(box.Root + "/" + c.Name);
    // A failed ASSERT inside a lambda returns from the lambda only, so the test has to stop
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
    // The first Init made the folder; this one takes in the file planted since.
    ASSERT_FALSE(box.Init());
    auto list = box.List();
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    base::Error err = box.Append(LiveEvent("x"));
    EXPECT_EQ(static_cast<bool>(err), c.Counted) << (err ? err.Message() : "");
    // Where the append went through, x is removed again so that the snapshot sees only the planted
    // node.
    if (!c.Counted) {
      ASSERT_FALSE(box.Remove("x"));
    }
    auto snap = box.PendingSnapshot(base::Time::Unix(1704067200, 0));
    EXPECT_EQ(snap ? "" : snap.error().Message(), c.Snapshot);
    struct stat st;
    // A name with 16 digits is 16 + 1 + 1 + 5 = 23 characters long. For those, lstat looks at the
    // node itself, even a link, and shows that neither Init nor Append removed it.
    if (c.Name.size() == 23) {
      EXPECT_EQ(::lstat((box.Root + "/" + c.Name).c_str(), &st), 0);
    }
  }
}

TEST_F(OutboxTest, AFileOfSizeZeroSaturatesThePendingBytesUntilItIsGoneAndInitRuns) {
  InitOrDie();
  // An empty file cannot be decoded, yet it blocks appends: Init treats the pending bytes as
  // already at the cap.
  WriteFileOrDie(Path("0000000000000003-empty.json"), "");
  InitOrDie();
  base::Error err = box_.Append(LiveEvent("e"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "outbox: aggregate byte capacity reached (134217728 bytes)");
  // Removal goes by the ID in the file name, so it works on an entry whose content is unreadable.
  ASSERT_FALSE(box_.Remove("empty"));
  // The file is gone, but the saturated total stays until Init counts the folder afresh.
  EXPECT_TRUE(box_.Append(LiveEvent("e")));
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("e")));
  // The folder was empty at the last Init, yet the sequence goes on after 3 because the same
  // object remembers it.
  EXPECT_TRUE(Exists(OutboxFileName(4, "e")));
}

// A large retained checkpoint whose body lies in staged/: the entry holds only the descriptor.
class OutboxStagedTest : public testutil::OutboxFixture {
 protected:
  std::string Staged(const std::string& rel) const { return Path("staged/" + rel); }
  // Builds the event and also creates its staged file, so descriptor and disk agree from the
  // start. The token character must be 0-9 or a-f, as it is repeated 64 times to form the file ID.
  plugin::proto::RemoteEvent StagedEvent(const std::string& id, char token) {
    plugin::proto::RemoteEvent ev = RetainedEvent(id, "artifact-" + id);
    ev.Bytes.Bytes.clear();
    ev.BodyDigest = std::string(64, 'd');
    ev.DaemonStagedPayloadV1 = {{std::string(64, token), kStagedPayloadMinBytes, ev.BodyDigest}};
    MakeStaged(std::string(64, token), kStagedPayloadMinBytes);
    return ev;
  }
  // Extends an empty file to the wanted length without writing a body, since the descriptor check
  // looks at the size only. Calling it again for the same name replaces the file, which lets a
  // test change the size.
  void MakeStaged(const std::string& name, uint64_t size) {
    int fd = ::open(Staged(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
};

TEST_F(OutboxStagedTest, ReconcileKeepsReferencedAndRunnerFilesAndRemovesOrphans) {
  InitOrDie();
  ASSERT_FALSE(box_.Append(StagedEvent("big", 'a')));
  MakeStaged(std::string(64, 'b'), 10);  // an orphan
  MakeStaged(std::string(64, 'c') + ".staging", 10);
  ASSERT_EQ(::mkdir(Staged("inbound").c_str(), 0700), 0);
  WriteFileOrDie(Staged("inbound/" + std::string(64, 'e')), "x");
  // Init also reconciles staged/, so the orphan goes here while the partial file and the inbound
  // folder stay.
  InitOrDie();
  EXPECT_TRUE(Exists("staged/" + std::string(64, 'a')));
  EXPECT_FALSE(Exists("staged/" + std::string(64, 'b')));
  EXPECT_TRUE(Exists("staged/" + std::string(64, 'c') + ".staging"));
  EXPECT_TRUE(Exists("staged/inbound/" + std::string(64, 'e')));
  EXPECT_EQ(Pending(), std::vector<std::string>{"big"});

  // A descriptor that no longer holds makes the entry invalid: not listed, its payload an orphan.
  MakeStaged(std::string(64, 'a'), kStagedPayloadMinBytes + 1);
  // The size is compared whenever the entry is read, so one extra byte hides it without another
  // Init.
  EXPECT_TRUE(Pending().empty());
  // An entry that fails to decode protects no payload, so its file is now removed as an orphan.
  ASSERT_FALSE(box_.ReconcileStagedPayloads());
  EXPECT_FALSE(Exists("staged/" + std::string(64, 'a')));

  ASSERT_FALSE(box_.Append(StagedEvent("big2", 'f')));
  ASSERT_FALSE(box_.Remove("big2"));
  // Removing the entry takes its staged payload along, with no reconciliation in between.
  EXPECT_FALSE(Exists("staged/" + std::string(64, 'f')));

  plugin::proto::RemoteEvent bad = StagedEvent("bad", '1');
  // One byte below the minimum of 4194305, so the range check refuses it before the file's size is
  // compared.
  bad.DaemonStagedPayloadV1->SealedBytes = 4194304;
  EXPECT_EQ(box_.Append(bad).Message(), "outbox: invalid staged payload descriptor");
}

TEST_F(OutboxStagedTest, AForeignNodeInStagedFailsInit) {
  InitOrDie();
  const std::string token(64, '9');
  std::function<void()> makers[] = {
      [&] { WriteFileOrDie(Staged("notes.txt"), "x"); },
      [&] { ASSERT_EQ(::symlink("/etc/passwd", Staged(token).c_str()), 0); },
      [&] { ASSERT_EQ(::mkdir(Staged(token).c_str(), 0700), 0); },
      [&] { ASSERT_EQ(::mkfifo(Staged(token).c_str(), 0600), 0); },
  };
  for (auto& make : makers) {
    // Each node is tried alone: it is made, must fail Init, and is deleted before the next one.
    make();
    base::Error err = box_.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "outbox: unsafe node in staged payload root");
    // For the link, rm deletes the link itself and leaves its target alone.
    ASSERT_EQ(std::system(("rm -rf " + Staged("notes.txt") + " " + Staged(token)).c_str()), 0);
  }
  // Once the nodes are gone the same object starts normally, so a failed Init leaves no lasting
  // refusal.
  InitOrDie();
}

// An outside process holding the scope's marker lock (flock(1)): the live append waits out the
// lock's 10 s and fails with the reserve text, writing nothing.
TEST_F(OutboxTest, AppendFailsWithTheReserveTextWhileAnotherProcessHoldsTheScopeLock) {
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("e1")));
  const std::string lock = Root() + "/rescan-markers/" + MarkerFileName("ns-1") + ".lock";
  // The child writes to this pipe only once flock holds the lock, so the append cannot start too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leads its own process group so that the kill of -pid also reaches what flock starts.
  // The sleeping command inherits the locked descriptor and would otherwise hold the lock for the
  // rest of its 60 s.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(ready[1], 1);
    ::close(ready[0]);
    ::execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "-c", "echo held; exec sleep 60",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[5] = {};
  // "held" and its newline are 5 bytes. If flock cannot be started, the child exits and the read
  // returns 0 instead of hanging, because the parent has closed its own write end.
  ASSERT_EQ(::read(ready[0], buf, 5), 5);
  ::close(ready[0]);
  base::Error err = box_.Append(LiveEvent("e2"));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "outbox: reserve rescan obligation: filelock: timeout");
  EXPECT_EQ(Pending(), std::vector<std::string>{"e1"});
  // The append failed before an entry file was made, so the next sequence has no file.
  EXPECT_FALSE(Exists(OutboxFileName(1, "e2")));
  auto snap = box_.PendingSnapshot(clock_.Now());
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  EXPECT_EQ(snap->Count, 1u);
}

TEST_F(OutboxTest, BacklogWarningIsLoggedOncePerInterval) {
  InitOrDie();
  // 67108864 bytes are half of the default cap of 134217728. The content is no valid entry, but
  // its size counts once Init has run.
  WriteFileOrDie(Path("0000000000000000-heavy.json"), std::string(67108864, ' '));
  ASSERT_EQ(::chmod(Path("0000000000000000-heavy.json").c_str(), 0600), 0);
  InitOrDie();
  ASSERT_FALSE(box_.Append(LiveEvent("a")));
  // The clock has not moved since a, so this append logs nothing; the one after 60 s logs again,
  // which makes two warnings.
  ASSERT_FALSE(box_.Append(LiveEvent("b")));
  clock_.Advance(std::chrono::seconds(60));
  ASSERT_FALSE(box_.Append(LiveEvent("c")));
  auto warned = log_.Find("remote outbox backlog growing; relay may be unreachable");
  ASSERT_EQ(warned.size(), 2u);
  // The first warning counts the heavy file and a.
  EXPECT_EQ(*warned[0].Attr("pending")->Get<int64_t>(), 2);
  EXPECT_EQ(*warned[0].Attr("byte_cap")->Get<int64_t>(), 134217728);
}

}  // namespace
}  // namespace torvelin::remote::outbound
