/*
 * Tests snapshot creation and the size gate on a store set up by ConversationFixture. The cases
 * append events, take a snapshot and in the successful ones read the last log line back, so both
 * the returned and the stored event are checked. They cover the size limits, the folded state of a
 * conversation, the choice of state for another kind, and the errors. Snapshots get the fixture's
 * clock, which lets the timestamp be compared exactly.
 */
#include "internal/retention/snapshots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/retention/eviction_test_util.h"
#include "internal/tcf/conversation/conversation_fold.h"

namespace torvelin::retention {
namespace {

using testutil::Att;
using testutil::TestTime;
using testutil::Turn;

class Snapshots : public testutil::ConversationFixture {
 protected:
  // The context here is never cancelled; the cancellation case calls CreateSnapshot directly.
  base::Result<tcf::Event> Snap(std::string_view kind, const std::string& id) {
    return CreateSnapshot(base::Background(), GetStore(), kind, id, clock_);
  }
  std::string NewArtifact(std::string_view kind) { return MakeArtifact(kind); }
  // Encodes a memory payload to its stored bytes. Inputs and expected values both come from here,
  // so states can be compared byte for byte. An encoding failure is recorded and yields "".
  std::string Memory(std::string content) {
    auto raw = tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::move(content)});
    EXPECT_TRUE(raw.has_value());
    return raw ? raw->Bytes : "";
  }
  // The newest line of the log, as stored.
  tcf::Event LastStored(std::string_view kind, const std::string& id) {
    auto lines = Lines(LogPath(kind, id));
    tcf::Event ev;
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      // DecodeJson returns an error that tests false on success. If the log is empty or does not
      // decode, the failure is recorded and the test goes on with whatever ev holds.
      EXPECT_FALSE(base::DecodeJson(lines.back(), &ev));
    }
    return ev;
  }
};

TEST_F(Snapshots, AutomaticSnapshotAllowedBySizes) {
  // The path is stored in the artifact's record, which is where AutomaticSnapshotAllowed finds the
  // source file to measure.
  const std::string source = tmp_.Join("session.jsonl");
  std::string conv = NewConversation({}, source);
  AppendConv(conv, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t", TestTime(1))}, {},
             TestTime(1));
  const std::string log = LogPath(tcf::kKindConversation, conv);
  torvelin::testing::WriteFileOrDie(source, "");
  struct Case {
    std::string Name;
    off_t SourceSize;  // -1: no source file
    off_t LogSize;
    bool Allowed;
  } cases[] = {
      {"both at the limit", kMaxAutomaticSnapshotBytes, kMaxAutomaticSnapshotBytes, true},
      {"source one byte over", kMaxAutomaticSnapshotBytes + 1, 100, false},
      {"log one byte over", 100, kMaxAutomaticSnapshotBytes + 1, false},
      {"missing source ignored", -1, 100, true},
      {"missing source, log over", -1, kMaxAutomaticSnapshotBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The source is recreated because truncate needs an existing file and a case with size -1
    // removes it, so the cases do not depend on their order. Growing an empty file with truncate
    // reaches the limit without writing all those bytes.
    if (c.SourceSize >= 0) {
      torvelin::testing::WriteFileOrDie(source, "");
      ASSERT_EQ(::truncate(source.c_str(), c.SourceSize), 0);
    } else {
      ::unlink(source.c_str());
    }
    // Only the size of the log matters to the gate, so its events may be cut off or padded here.
    ASSERT_EQ(::truncate(log.c_str(), c.LogSize), 0);
    EXPECT_EQ(AutomaticSnapshotAllowed(GetStore(), Record(tcf::kKindConversation, conv)),
              c.Allowed);
  }

  // Without an active log a conversation is refused; other kinds are always allowed.
  std::string no_log = NewConversation();
  // No event was appended, so there is no log to measure and the answer is false, although no
  // source file is too large.
  EXPECT_FALSE(AutomaticSnapshotAllowed(GetStore(), Record(tcf::kKindConversation, no_log)));
  std::string memory = NewArtifact(tcf::kKindMemory);
  // The kind is tested before any size, so this result does not depend on a log or a source file.
  EXPECT_TRUE(AutomaticSnapshotAllowed(GetStore(), Record(tcf::kKindMemory, memory)));
}

// A full state followed by deltas is stored as one full payload holding all of them; the event's
// shape and state hash follow the stored bytes.
TEST_F(Snapshots, ConversationSnapshotRestatesTheFold) {
  std::string id = NewConversation();
  AppendConv(id, tcf::kEventTypeCreate, tcf::kFormatConversationV1, {Turn("t1", TestTime(1))},
             {Att('a', 10)}, TestTime(1));
  AppendConv(id, tcf::kEventTypeUpdate, tcf::kFormatConversationDeltaV1, {Turn("t2", TestTime(2))},
             {Att('b', 20)}, TestTime(2));
  // The parent and the fold are taken before the snapshot, because appending it moves the head and
  // changes the log being folded.
  const std::string parent = Record(tcf::kKindConversation, id).HeadEventHash;
  const tcf::ConversationPayload fold = Fold(id);

  auto ev = Snap(tcf::kKindConversation, id);
  ASSERT_TRUE(ev) << ev.error().Message();
  tcf::Event stored = LastStored(tcf::kKindConversation, id);
  // Equal id and hash show that the event handed back is the one that was written.
  EXPECT_EQ(stored.EventID, ev->EventID);
  EXPECT_EQ(stored.Hash, ev->Hash);
  EXPECT_EQ(stored.Type, tcf::kEventTypeSnapshot);
  EXPECT_EQ(stored.ParentHash, parent);
  EXPECT_EQ(stored.Provenance, tcf::Provenance{});
  EXPECT_TRUE(stored.Branch.empty());
  EXPECT_TRUE(stored.Timestamp.Equal(clock_.Now()));
  // The hash is recomputed from the bytes read back, so a payload altered on its way to the log
  // would be noticed.
  EXPECT_EQ(stored.SnapshotState, "sha256:" + base::Sha256Hex(stored.Payload.Bytes));
  EXPECT_EQ(ev->SnapshotState, stored.SnapshotState);
  auto payload = tcf::DecodeConversationPayload(stored);
  ASSERT_TRUE(payload);
  // The update was a delta, yet the snapshot must be in the full format and hold both turns, t1
  // and t2, because a reader may start at it without the earlier events.
  EXPECT_EQ(payload->Format, tcf::kFormatConversationV1);
  EXPECT_EQ(payload->Events.size(), 2u);
  EXPECT_EQ(Encode(*payload), Encode(fold));
  // Folding again with the snapshot in the log must give the same conversation; turns counted
  // twice would show here.
  EXPECT_EQ(Encode(Fold(id)), Encode(fold));
}

// The state of another kind: the newest full state on main after the newest redaction.
TEST_F(Snapshots, OtherKindsRestateTheNewestStoredState) {
  struct Step {
    std::string Type;
    std::string Content;  // "" with a snapshot: a null payload
    bool OnBranch = false;
  };
  struct Case {
    std::string Name;
    std::vector<Step> Steps;
    std::string Want;  // "" : the missing-state error
  } cases[] = {
      {"null snapshot skipped", {{"create", "c1"}, {"update", "c2"}, {"snapshot", ""}}, "c2"},
      {"redaction last", {{"create", "c1"}, {"update", "c2"}, {"redaction", ""}}, ""},
      {"update after redaction", {{"create", "c1"}, {"redaction", ""}, {"update", "c3"}}, "c3"},
      {"branch update ignored", {{"create", "c1"}, {"update", "on-branch", true}}, "c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string id = NewArtifact(tcf::kKindSkill);
    std::string branch_head;
    // Each event takes the next number, the fork included, so the steps of a case stay in order.
    int seq = 1;
    for (const Step& s : c.Steps) {
      // The fork hangs off main's head and the update off the fork, so main itself gains no new
      // state. The snapshot must therefore restate c1 and not the branch content.
      if (s.OnBranch) {
        tcf::Event fork = tcf::testutil::NewEvent(id, tcf::kEventTypeFork,
                                                  MainHead(tcf::kKindSkill, id), "side", seq++);
        branch_head = Append(tcf::kKindSkill, fork);
        tcf::Event ev = tcf::testutil::NewEvent(id, s.Type, branch_head, "side", seq++);
        ev.Payload = base::RawJSON{Memory(s.Content)};
        Append(tcf::kKindSkill, ev);
        continue;
      }
      tcf::Event ev = tcf::testutil::NewEvent(id, s.Type, MainHead(tcf::kKindSkill, id), "", seq++);
      // A redaction carries no payload, while a snapshot step without content carries a JSON null.
      // The null must be passed over, so create c1, update c2, null snapshot gives c2.
      ev.Payload = s.Type == tcf::kEventTypeRedaction ? base::RawJSON{}
                   : s.Content.empty()                ? base::RawJSON{"null"}
                                                      : base::RawJSON{Memory(s.Content)};
      Append(tcf::kKindSkill, ev);
    }
    auto ev = Snap(tcf::kKindSkill, id);
    // An empty Want marks the cases in which no state is left after the redaction.
    if (c.Want.empty()) {
      ASSERT_FALSE(ev);
      EXPECT_EQ(ev.error().Message(), "retention: no create/update event found in " + id +
                                          " log \u2014 nothing to snapshot");
      continue;
    }
    ASSERT_TRUE(ev) << ev.error().Message();
    // The state must be the stored bytes unchanged, not a decoded and re-encoded form.
    EXPECT_EQ(ev->Payload.Bytes, Memory(c.Want));
    tcf::Event stored = LastStored(tcf::kKindSkill, id);
    EXPECT_EQ(stored.Payload.Bytes, Memory(c.Want));
    EXPECT_EQ(stored.SnapshotState, "sha256:" + base::Sha256Hex(Memory(c.Want)));
  }
}

TEST_F(Snapshots, Errors) {
  // A new id that no artifact was created with makes the record read fail. The cause must stay
  // recognizable as ErrNotExist through the added prefix.
  std::string missing = tcf::NewID();
  auto ev = Snap(tcf::kKindMemory, missing);
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), base::ErrNotExist));
  // Finding the prefix at position 0 tests only how the message begins and leaves the wording of
  // the cause open.
  EXPECT_EQ(ev.error().Message().rfind("retention: read artifact " + missing + ": ", 0), 0u);

  // Here the record exists but the log is empty, so both reads succeed and the error comes from
  // building the event.
  std::string empty = NewConversation();
  ev = Snap(tcf::kKindConversation, empty);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "retention: no events to snapshot for " + empty);

  std::string id = NewArtifact(tcf::kKindMemory);
  // The artifact has a state that could be snapshotted, so the cancelled context is the only
  // reason to fail. Its error must come back without a prefix.
  AppendRaw(tcf::kKindMemory, id, tcf::kEventTypeCreate, Memory("c1"), TestTime(1));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ev = CreateSnapshot(ctx, GetStore(), tcf::kKindMemory, id, clock_);
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error(), base::ErrCanceled);
}

}  // namespace
}  // namespace torvelin::retention
