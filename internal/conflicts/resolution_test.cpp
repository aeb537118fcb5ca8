/*
 * Exercises the resolve path against a real store and record directory: which parent a resolution
 * names, what payload a picked head yields, and how a run behaves when the record changes or
 * another process resolves at the same time. The fixture grows an artifact's log one event at a
 * time, the tests turn those events into conflict heads with HeadFromEvent, and the log is then
 * read back to check its last event and its hash chain. The two concurrent tests force their
 * interleaving from the payload callback, which ResolveRecorded calls after it has read the record
 * and while it still holds the lock.
 */
#include "internal/conflicts/resolution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/child.h"
#include "testing/proc_locks.h"
#include "testing/temp_dir.h"

namespace torvelin::conflicts {
namespace {

using tcf::testutil::MemoryPayloadJSON;
using tcf::testutil::NewRecord;
using torvelin::testing::TempDir;

class ResolutionTest : public ::testing::Test {
 protected:
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on such a
  // call mean that it succeeded.
  void SetUp() override { ASSERT_FALSE(store_.Init()); }

  // Appends an event of agent carrying payload on main after the current head; returns it as
  // stored.
  tcf::Event Append(std::string_view kind, const std::string& id, const std::string& agent,
                    base::RawJSON payload, std::string_view type = tcf::kEventTypeUpdate) {
    // The record is written only for the first event of an id. Later appends must leave it alone,
    // because by then it carries the heads that the store moved.
    if (!store_.ReadArtifact(kind, id)) {
      EXPECT_FALSE(store_.WriteArtifact(NewRecord(kind, id)));
    }
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = std::string(type);
    ev.Timestamp = tcf::testutil::TestTime(++seq_);
    ev.Provenance.SourceAgent = agent;
    ev.Payload = std::move(payload);
    // The first event finds no main head and gets an empty parent; each later one names the head
    // left by the append before it, which is what ExpectChain relies on.
    ev.ParentHash = store_.HeadHashByBranch(kind, id, tcf::kMainBranch).value_or("");
    EXPECT_FALSE(store_.AppendEvent(kind, ev));
    // The local ev never has its Hash filled in here. Callers need the stored hash, as an expected
    // parent or for building heads, so the event is read back.
    return Log(kind, id).back();
  }

  std::vector<tcf::Event> Log(std::string_view kind, const std::string& id) {
    auto events = store_.ReadEvents(kind, id);
    // EXPECT rather than ASSERT, because the fatal gtest macros return void and cannot be used in
    // a function with a result.
    EXPECT_TRUE(events.has_value());
    return events.value_or(std::vector<tcf::Event>{});
  }

  void ExpectChain(std::string_view kind, const std::string& id) {
    std::vector<tcf::Event> log = Log(kind, id);
    base::Error err = tcf::VerifyChain(log);
    EXPECT_FALSE(err) << err.Message();
  }

  // Declared before the store and the records: members are built in this order and destroyed in
  // reverse, so the directory exists before their paths are taken from it and outlives both.
  TempDir dir_;
  tcf::Store store_{dir_.Join("store")};
  Store records_{dir_.Join("conflicts")};
  // The last number given to TestTime. A test that builds an event by hand advances it too, so no
  // number is used twice within a test.
  int64_t seq_ = 0;
};

tcf::ConversationEvent Turn(std::string role, std::string text) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = std::move(role);
  e.Content.push_back(tcf::ContentBlock{.Type = "text", .Text = std::move(text)});
  return e;
}

// The format alone marks the payload as a full transcript or as a delta; the turns are encoded the
// same way for both.
base::RawJSON ConversationJSON(std::string format, std::vector<tcf::ConversationEvent> turns) {
  tcf::ConversationPayload p;
  p.Format = std::move(format);
  p.Events = std::move(turns);
  auto raw = tcf::EncodePayload(p);
  EXPECT_TRUE(raw.has_value());
  return raw.value_or(base::RawJSON{});
}

// Flattens turns to "role: text" lines, so that one comparison of the whole list catches a
// repeated, lost or reordered turn.
std::vector<std::string> Texts(const std::vector<tcf::TextTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.Role + ": " + t.Text);
  return out;
}

// The shell step and the event: the parent each record shape yields, the shell written for a
// missing record, and the event's fields, with the chain intact after every append.
TEST_F(ResolutionTest, ParentAndShellByRecordShape) {
  EXPECT_EQ(AppendConflictResolutionEvent(nullptr, "memory", "x", {}, "", "").Message(),
            "conflicts: canonical store not wired");
  // The state of the artifact's record and log just before the resolution is appended; each shape
  // leads to the parent hash by a different route.
  enum class Shape { kBranchHeadsMain, kNoMainEntry, kMissingWithLog, kMissingNoLog, kTombstoned };
  struct Case {
    const char* Name;
    Shape Kind;
  };
  const Case cases[] = {{"main entry wins over headEventHash", Shape::kBranchHeadsMain},
                        {"no main entry: headEventHash", Shape::kNoMainEntry},
                        {"missing record, log's last main event", Shape::kMissingWithLog},
                        {"missing record, no log", Shape::kMissingNoLog},
                        {"tombstoned on main", Shape::kTombstoned}};
  // The fake clock moves only when advanced, so the shell's times and the event's timestamp can be
  // compared for exact equality.
  base::FakeClock clock(base::Time::Unix(1750000000, 123000000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = tcf::NewID();
    // Stays empty for the case with no log, where the resolution becomes the first event and has
    // no parent.
    std::string want_parent;
    if (c.Kind != Shape::kMissingNoLog) {
      tcf::Event first = Append(tcf::kKindMemory, id, "codex", MemoryPayloadJSON("one"));
      want_parent = first.Hash;
      tcf::Artifact rec = *store_.ReadArtifact(tcf::kKindMemory, id);
      if (c.Kind == Shape::kBranchHeadsMain) {
        // A record whose head field lags its main entry: the entry is the parent.
        rec.HeadEventHash = "stale";
        ASSERT_FALSE(store_.WriteArtifact(rec));
      } else if (c.Kind == Shape::kNoMainEntry) {
        // With the branch entries gone, headEventHash still holds the first event's hash and is
        // the only place in the record to take the parent from.
        rec.BranchHeads.clear();
        ASSERT_FALSE(store_.WriteArtifact(rec));
      } else if (c.Kind == Shape::kTombstoned) {
        tcf::Event red;
        red.EventID = tcf::NewID();
        red.ArtifactID = id;
        red.Type = tcf::kEventTypeRedaction;
        red.Timestamp = tcf::testutil::TestTime(++seq_);
        red.ParentHash = first.Hash;
        ASSERT_FALSE(store_.AppendEvent(tcf::kKindMemory, red));
        // The redaction is now the newest event on main, so the resolution must follow it and not
        // the first event.
        want_parent = Log(tcf::kKindMemory, id).back().Hash;
        ASSERT_TRUE(store_.ReadArtifact(tcf::kKindMemory, id)->Tombstoned);
      } else if (c.Kind == Shape::kMissingWithLog) {
        // Removes only the record file. The log stays, and the shell has to recover the head hash
        // from it.
        ASSERT_EQ(::unlink((store_.Root() + "/" + tcf::ArtifactRel(tcf::kKindMemory, id)).c_str()),
                  0);
      }
    }
    const bool missing = c.Kind == Shape::kMissingWithLog || c.Kind == Shape::kMissingNoLog;
    if (missing) {
      auto parent = EnsureResolutionArtifactShell(store_, tcf::kKindMemory, id, clock.Now());
      ASSERT_TRUE(parent.has_value()) << parent.error().Message();
      EXPECT_EQ(*parent, want_parent);
      tcf::Artifact shell = *store_.ReadArtifact(tcf::kKindMemory, id);
      EXPECT_EQ(shell.TcfSchemaVersion, "1.0");
      EXPECT_EQ(shell.Scope, "global");
      EXPECT_EQ(shell.HeadEventHash, want_parent);
      // No log means no head, hence no branch entry: an empty hash under main would be a head that
      // names no event.
      EXPECT_EQ(shell.BranchHeads.size(), want_parent.empty() ? 0u : 1u);
      // Zero even where the log already holds one event: the shell takes the head from the log but
      // not the count.
      EXPECT_EQ(shell.EventCount, 0u);
      EXPECT_TRUE(shell.CreatedAt.Equal(clock.Now()));
      EXPECT_TRUE(shell.UpdatedAt.Equal(clock.Now()));
      // Where there is no log the shell is left in place, so that append takes its empty parent
      // from an existing record instead of writing a new one.
      if (c.Kind == Shape::kMissingWithLog) {
        // The shell stays as written; the append below starts from a fresh read of it.
        ASSERT_EQ(::unlink((store_.Root() + "/" + tcf::ArtifactRel(tcf::kKindMemory, id)).c_str()),
                  0);
      }
    }
    ASSERT_FALSE(AppendConflictResolutionEvent(
        &store_, tcf::kKindMemory, id, MemoryPayloadJSON("chosen"), kWebResolveAgent, "", clock));
    std::vector<tcf::Event> log = Log(tcf::kKindMemory, id);
    const tcf::Event& ev = log.back();
    EXPECT_EQ(ev.Type, "resolution");
    EXPECT_EQ(ev.ParentHash, want_parent);
    EXPECT_EQ(ev.Provenance.DeviceID, "");
    EXPECT_EQ(ev.Provenance.SourceAgent, "torvelin:web-resolve");
    EXPECT_EQ(ev.Payload, MemoryPayloadJSON("chosen"));
    EXPECT_TRUE(ev.Timestamp.Equal(clock.Now()));
    EXPECT_FALSE(tcf::ValidateWireEventID(ev.EventID));
    tcf::Artifact after = *store_.ReadArtifact(tcf::kKindMemory, id);
    // A resolution brings a tombstoned artifact back: the redaction case was asserted as
    // tombstoned above and must no longer be so here.
    EXPECT_FALSE(after.Tombstoned);
    EXPECT_EQ(after.HeadEventHash, ev.Hash);
    // The clock has not moved within the case, so the shell's creation time equals the event's
    // timestamp whether the shell was written by the check above or by the append itself.
    if (missing) {
      EXPECT_TRUE(after.CreatedAt.Equal(ev.Timestamp));
    }
    ExpectChain(tcf::kKindMemory, id);
    clock.Advance(std::chrono::seconds(1));
  }
}

// The payload of a picked head: text kinds copy the event's payload (or the record's), and
// conversations carry the fold at the head, so that delta heads keep each turn once.
TEST_F(ResolutionTest, HeadPayloads) {
  const std::string mem = tcf::NewID();
  tcf::Event a = Append(tcf::kKindMemory, mem, "claude-code", MemoryPayloadJSON("a"));
  tcf::Event b = Append(tcf::kKindMemory, mem, "codex", MemoryPayloadJSON("b"));
  Conflict text{mem, tcf::kKindMemory, {HeadFromEvent(a), HeadFromEvent(b)}, false};
  // Neither head of this copy can be found in the log. One keeps a payload in the record and the
  // other has none, which separates the fallback from the error.
  Conflict gone = text;
  gone.Heads[0].EventID = "gone";
  gone.Heads[0].FullPayload = MemoryPayloadJSON("kept in the record");
  gone.Heads[1].EventID = "gone-too";
  gone.Heads[1].FullPayload = {};
  struct Case {
    const char* Name;
    const Conflict* C;
    size_t Index;
    std::string Want;  // the payload, or the error
  };
  const Case cases[] = {
      {"head B's event", &text, 1, MemoryPayloadJSON("b").Bytes},
      {"missing event, the record's payload", &gone, 0,
       MemoryPayloadJSON("kept in the record").Bytes},
      {"missing event, no payload", &gone, 1, "winner event gone-too not found in artifact log"},
      {"no such head", &text, 2, "head 2 not present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = HeadPayload(store_, *c.C, c.Index);
    // Success and failure share one expected string, so a case that succeeds by mistake shows its
    // payload in the failure text.
    EXPECT_EQ(got ? got->Bytes : got.error().Message(), c.Want);
  }
}

TEST_F(ResolutionTest, ConversationDeltaHeadsFoldToTheChosenTurnsOnce) {
  const std::string id = tcf::NewID();
  Append(
      tcf::kKindConversation, id, "claude-code",
      ConversationJSON(tcf::kFormatConversationV1, {Turn("user", "u1"), Turn("assistant", "a1")}),
      tcf::kEventTypeCreate);
  tcf::Event a = Append(tcf::kKindConversation, id, "claude-code",
                        ConversationJSON(tcf::kFormatConversationDeltaV1,
                                         {Turn("user", "u2"), Turn("assistant", "from A")}));
  // Appended to main after A, so the log is linear: the base, A, then B. Both deltas repeat "u2",
  // which makes a wrong fold visible as a repeated turn.
  tcf::Event b = Append(tcf::kKindConversation, id, "codex",
                        ConversationJSON(tcf::kFormatConversationDeltaV1,
                                         {Turn("user", "u2"), Turn("assistant", "from B")}));
  ASSERT_FALSE(records_.Record(
      Conflict{id, tcf::kKindConversation, {HeadFromEvent(a), HeadFromEvent(b)}, false}));
  auto outcome =
      ResolveRecorded(records_, ResolveLockPath(records_.Root), &store_, id, kWebResolveAgent,
                      "dev", [&](const Conflict& c) { return HeadPayload(store_, c, 0); });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  EXPECT_FALSE(outcome->ReadErr);
  EXPECT_TRUE(outcome->Cleared);
  ExpectChain(tcf::kKindConversation, id);
  std::vector<tcf::Event> log = Log(tcf::kKindConversation, id);
  // The base, the two deltas and one resolution.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back().Type, "resolution");
  auto carried = tcf::DecodeConversationPayload(log.back());
  ASSERT_TRUE(carried.has_value());
  // The picked head was a delta, yet the resolution must carry a full transcript, because a full
  // state replaces what was folded before it, B's turns included.
  EXPECT_EQ(carried->Format, tcf::kFormatConversationV1);
  auto folded = tcf::MaterializedConversationPayload(log);
  ASSERT_TRUE(folded && folded->Found);
  auto turns = tcf::ConversationTextTurns(folded->Payload);
  ASSERT_TRUE(turns.has_value());
  // Folding up to A gives u1, a1, u2, "from A". Had the resolution carried only A's delta, the
  // fold would have kept B's turns and added "u2" and "from A" a second time.
  EXPECT_EQ(Texts(*turns), (std::vector<std::string>{"user: u1", "assistant: a1", "user: u2",
                                                     "assistant: from A"}));

  // A delta head whose event is gone cannot be folded: its payload alone would append its
  // turns again.
  Conflict orphan{id, tcf::kKindConversation, {HeadFromEvent(a)}, false};
  orphan.Heads[0].EventID = "gone";
  auto refused = HeadPayload(store_, orphan, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "winner event gone is a conversation delta missing from the artifact log");
}

// FindLogEvents reads each wanted event once and ignores a last line cut short by a crash.
TEST_F(ResolutionTest, FindLogEventsStopsAtTheWantedEvents) {
  const std::string id = tcf::NewID();
  tcf::Event a = Append(tcf::kKindMemory, id, "claude-code", MemoryPayloadJSON("a"));
  tcf::Event b = Append(tcf::kKindMemory, id, "codex", MemoryPayloadJSON("b"));
  const std::string log_path = store_.Root() + "/" + tcf::EventsRel(tcf::kKindMemory, id);
  std::string bytes = torvelin::testing::ReadFileOrDie(log_path);
  // The torn tail has no closing quote or newline but does contain a wanted ID, so a search by ID
  // alone would pick it up.
  torvelin::testing::WriteFileOrDie(log_path, bytes + "{\"eventId\":\"" + b.EventID);
  // The IDs are asked for in the reverse of log order, to show that results follow the request.
  // "absent" is never found, so the pass cannot stop early and has to reach the torn tail.
  const std::string ids[] = {b.EventID, "absent", a.EventID};
  auto found = FindLogEvents(store_, tcf::kKindMemory, id, ids);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 3u);
  ASSERT_TRUE((*found)[0] && (*found)[2]);
  EXPECT_EQ((*found)[0]->Hash, b.Hash);
  EXPECT_FALSE((*found)[1]);
  EXPECT_EQ((*found)[2]->Hash, a.Hash);
  // An artifact without a log is a successful lookup with empty positions, not an error.
  auto none = FindLogEvents(store_, tcf::kKindMemory, tcf::NewID(), ids);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)[0]);
}

// The engine records new heads while a resolve runs: the resolution is appended, and the newer
// record survives because only the record that was read is deleted.
TEST_F(ResolutionTest, AConflictRecordedDuringTheResolveSurvives) {
  const std::string id = tcf::NewID();
  tcf::Event a = Append(tcf::kKindMemory, id, "claude-code", MemoryPayloadJSON("a"));
  tcf::Event b = Append(tcf::kKindMemory, id, "codex", MemoryPayloadJSON("b"));
  const Conflict first{id, tcf::kKindMemory, {HeadFromEvent(a), HeadFromEvent(b)}, false};
  ASSERT_FALSE(records_.Record(first));
  // Same artifact, different second head: enough for ClearIf to see that the stored record is no
  // longer the one that was read.
  Conflict newer = first;
  newer.Heads[1].EventID = "newer";

  // Guards both flags. The waits test the flags, so a notification sent before the other side
  // starts waiting is not lost.
  std::mutex mu;
  std::condition_variable cv;
  bool resolving = false, recorded = false;
  std::thread engine([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return resolving; });
    // Runs while the resolve lock is held, and the callback does not return until it is done.
    // Record must therefore not need that lock, or the two threads would wait for each other.
    EXPECT_FALSE(records_.Record(newer));
    recorded = true;
    cv.notify_all();
  });
  auto outcome = ResolveRecorded(records_, ResolveLockPath(records_.Root), &store_, id,
                                 kCommandResolveAgent, "", [&](const Conflict& c) {
                                   std::unique_lock lock(mu);
                                   resolving = true;
                                   cv.notify_all();
                                   cv.wait(lock, [&] { return recorded; });
                                   // c is the record read before the newer one was written, so
                                   // index 1 still names the codex event, which is in the log.
                                   return HeadPayload(store_, c, 1);
                                 });
  engine.join();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  EXPECT_FALSE(outcome->Cleared);
  auto kept = records_.Get(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Heads[1].EventID, "newer");
  EXPECT_EQ(Log(tcf::kKindMemory, id).back().Type, "resolution");
  ExpectChain(tcf::kKindMemory, id);
}

// The dashboard (here) and the command (a child process) resolve one conflict at once: the
// child waits on the resolve lock until the first resolution is appended and its record gone,
// then reads no record and appends nothing.
TEST_F(ResolutionTest, TwoProcessesResolvingOneConflictAppendOneResolution) {
  TORVELIN_TEST_ALONE();
  const std::string id = tcf::NewID();
  tcf::Event a = Append(tcf::kKindMemory, id, "claude-code", MemoryPayloadJSON("a"));
  tcf::Event b = Append(tcf::kKindMemory, id, "codex", MemoryPayloadJSON("b"));
  ASSERT_FALSE(
      records_.Record(Conflict{id, tcf::kKindMemory, {HeadFromEvent(a), HeadFromEvent(b)}, false}));
  const std::string lock_path = ResolveLockPath(records_.Root);
  // The command starts before anything is held and waits for the word to go.
  int go[2];
  // The child blocks reading this pipe, so it cannot reach the lock before the parent holds it.
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::torvelin::testing::ForkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // If the parent closes its end without writing, the read returns 0 and the child exits with 2
    // instead of hanging; that works only because the child closed its own copy of the write end.
    // Leaving through _exit keeps the fixture's destructors and gtest's reporting from running a
    // second time in the child.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    // The child opens its own store and records on the same directories, as a separate command
    // would, rather than using the objects copied by the fork.
    tcf::Store s(store_.Root());
    Store r(records_.Root);
    // Exit status 0 needs both a run that returned an outcome and a record that could not be read.
    // A lock timeout or a second append gives 1.
    auto o = ResolveRecorded(r, lock_path, &s, id, kCommandResolveAgent, "",
                             [&s](const Conflict& c) { return HeadPayload(s, c, 0); });
    ::_exit(o && o->ReadErr ? 0 : 1);
  }
  ::close(go[0]);
  auto outcome = ResolveRecorded(
      records_, lock_path, &store_, id, kWebResolveAgent, "", [&](const Conflict& c) {
        // Under the lock: let the command go and wait until it blocks on the lock.
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        struct stat st{};
        EXPECT_EQ(::stat(lock_path.c_str(), &st), 0);
        bool waiting = false;
        // Polls for at most 2000 times 5 ms, about 10 seconds, which stays below the 30 seconds
        // the child is ready to wait for the lock.
        for (int i = 0; i < 2000 && !(waiting = torvelin::testing::FlockWaiterOn(st.st_ino)); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(waiting);
        // This side picks head 1 and the child would pick head 0, so the payload at the end of the
        // log tells which run appended.
        return HeadPayload(store_, c, 1);
      });
  ::close(go[1]);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  EXPECT_TRUE(outcome->Cleared);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<tcf::Event> log = Log(tcf::kKindMemory, id);
  // Two updates and one resolution; a second resolution would make it four.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log.back().Provenance.SourceAgent, "torvelin:web-resolve");
  EXPECT_EQ(log.back().Payload, MemoryPayloadJSON("b"));
  ExpectChain(tcf::kKindMemory, id);
}

}  // namespace
}  // namespace torvelin::conflicts
