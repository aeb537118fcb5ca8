/*
 * Checks how a store appends events to an artifact's log and keeps the artifact's record in step
 * with it. The tests append through the fixture's store, or through a second store on the same
 * root that plays another process, then compare the log's bytes, the record read back and the
 * error text. An event names as parent the hash its branch stands at, so most tests carry the last
 * hash from one append to the next. Logs and records are also damaged, forged, replaced or put
 * back to an older state by hand, to show what the next append, read or confirmation does with
 * them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/fault_file_ops.h"
#include "internal/tcf/core/log_rewrite.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;
using testutil::HashOf;
using testutil::NewEvent;
using testutil::TestTime;

// SHA-256 in lower-case hex, computed with OpenSSL directly (not through the store's helpers).
std::string OpenSslSha256Hex(std::string_view data) {
  // Sized for the largest digest OpenSSL produces; len receives the real size, 32 bytes for
  // SHA-256, which gives 64 hex digits. A failed digest marks the test failed but does not stop
  // it, and the result is then not a usable hash.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Two hex digits and the terminating NUL. The zero in %02x matters: the byte 0x0a must become
    // "0a", or the text would be shorter than 64 characters.
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// Writes a log or record by hand, private as the store's own files are.
void WritePrivate(const std::string& path, const std::string& data) {
  // The mode is set after the write, so it holds for a new file and for one that already existed
  // with another mode. The assertion returns from this helper alone; the calling test runs on,
  // marked as failed.
  WriteFileOrDie(path, data);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Reads the whole file and writes it back longer, going round the store: no lock is taken, no hash
// is computed and the record learns nothing of the added bytes. That is how the tests produce a
// damaged tail.
void AppendRaw(const std::string& path, const std::string& bytes) {
  WritePrivate(path, ReadFileOrDie(path) + bytes);
}

// Finds the files that hold a log's cut-off tails, which sit beside the log under its name
// followed by ".torn-" and a suffix. The folder is listed through a shell with dir in single
// quotes, so dir must not contain a quote itself. An empty result means that nothing was set
// aside.
std::vector<std::string> TornFiles(const std::string& dir, const std::string& log_name) {
  std::vector<std::string> out;
  std::string listing;
  testing::RunCommand("ls -1 '" + dir + "'", &listing);
  size_t start = 0;
  while (start < listing.size()) {
    size_t lf = listing.find('\n', start);
    // When the last name has no line feed, lf is npos and the length comes out far too large;
    // substr cuts it at the end of the listing, so that name is still taken whole.
    std::string name = listing.substr(start, lf - start);
    if (name.starts_with(log_name + ".torn-")) out.push_back(dir + "/" + name);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// Adds to the store fixture a well-formed baseline to spoil or append, a check that log, chain and
// record agree, and the text of the parent mismatch error.
class EventAppend : public testutil::StoreFixture {
 protected:
  // Builds a baseline that passes the append checks as it stands. The aligned head is a real
  // 64-digit digest that depends on seq alone: it differs from the baseline's own hash, and two
  // baselines in one test need different seq values to have different aligned heads. The aligned
  // event identifier is new on each call, and no event with it exists in the log.
  Event Baseline(std::string_view id, std::string parent, std::string_view branch, int seq) {
    Event b = NewEvent(id, kEventTypeBaseline, std::move(parent), branch, seq);
    b.AlignedHead = OpenSslSha256Hex("other device " + std::to_string(seq));
    b.AlignedEventID = NewID();
    return b;
  }

  // Ties three views together: the number of events read from the log, the links between them, and
  // the count in the record. The assertion on the read leaves this helper only, since the checks
  // below need the events; the test itself continues.
  void ExpectChainValid(std::string_view kind, std::string_view id, size_t count) {
    auto events = GetStore().ReadEvents(kind, id);
    ASSERT_TRUE(events) << events.error().Message();
    EXPECT_EQ(events->size(), count);
    // An Error converts to true when something failed, while the results returned by reads convert
    // to true on success. That is why success is asserted with FALSE here and with TRUE above.
    base::Error err = VerifyChain(*events);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Record(kind, id).EventCount, count);
  }

  // The branch has to be passed in the form the store reports: "main" even when the event left its
  // branch empty. For a branch without events the head is the empty string, which prints as
  // (\"\").
  static std::string Mismatch(const std::string& parent, const std::string& branch,
                              const std::string& head) {
    return "tcf: append rejected: ParentHash does not match branch head: ParentHash \"" + parent +
           "\" vs head of branch \"" + branch + "\" (\"" + head + "\")";
  }
};

// Follows one artifact through its first two events. The event time 5 must become the record's
// update time while the creation time 0 stays, and the empty branch name must appear in the branch
// heads as "main".
TEST_F(EventAppend, FirstEventsUpdateRecordAndWriteCanonicalLines) {
  const std::string id = MakeArtifact(kKindMemory);
  Event first = NewEvent(id, kEventTypeCreate, "", "", 5);
  ASSERT_FALSE(GetStore().AppendEvent(kKindMemory, first));
  EXPECT_TRUE(first.Hash.empty());  // the caller's copy never receives the hash
  const std::string h1 = HashOf(first);

  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.EventCount, 1u);
  EXPECT_EQ(rec.HeadEventHash, h1);
  EXPECT_EQ(rec.BranchHeads, (std::map<std::string, std::string>{{"main", h1}}));
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(5)));
  EXPECT_TRUE(rec.CreatedAt.Equal(TestTime(0)));

  // The second event names the first one's hash as parent; with an empty parent it would be
  // refused, because the branch now has a head.
  Event second = NewEvent(id, kEventTypeUpdate, h1, "", 6);
  const std::string h2 = Append(kKindMemory, second);
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 2u);
  EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, h2);

  // The stored lines carry the hashes but the events in hand do not, so they are filled in before
  // marshalling. The comparison then covers the whole file, including the line feed after the last
  // event.
  first.Hash = h1;
  second.Hash = h2;
  EXPECT_EQ(ReadFileOrDie(LogPath(kKindMemory, id)),
            MarshalEvent(first).value() + "\n" + MarshalEvent(second).value() + "\n");
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0600 and not merely include it.
  struct stat st;
  ASSERT_EQ(::stat(LogPath(kKindMemory, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A payload written into the line as it comes: the line of the same event appended whole; a writer
// failing half way leaves a torn line that no reader counts and the next append removes, and the
// newest event read after a streamed append is the one in the log.
TEST_F(EventAppend, AStreamedPayloadWritesTheLineOfTheWholeOne) {
  const std::string id = MakeArtifact(kKindMemory);
  Event first = NewEvent(id, kEventTypeCreate, "", "", 5);
  const std::string payload = first.Payload.Bytes;
  // Makes a writer that hands over the payload in two pieces, cut after 5 bytes. The failing
  // variant returns its error once the first piece has been put, so part of a line has already
  // been passed on. The writers refer to the local payload, which therefore has to outlive both
  // appends.
  auto pieces = [&](bool fail_half_way) -> PayloadWriter {
    return [&payload, fail_half_way](const PutBytes& put) -> base::Error {
      TV_TRY_ERR(put(std::string_view(payload).substr(0, 5)));
      if (fail_half_way) return base::NewError("rollout gone");
      return put(std::string_view(payload).substr(5));
    };
  };
  // Same event with its payload emptied: the payload bytes can now come from the writer alone,
  // while first keeps the whole event for the comparison at the end.
  Event streamed = first;
  streamed.Payload = base::RawJSON{};
  base::Error err = GetStore().AppendEventWithStreamedPayload(kKindMemory, streamed, pieces(true));
  // The writer's own error comes back behind the store's prefix, so a caller still learns why the
  // payload ended early.
  EXPECT_EQ(err.Message(), "tcf: write event: rollout gone");
  // Zero events in the log and zero in the record: a torn line neither makes the read fail nor
  // counts.
  ExpectChainValid(kKindMemory, id, 0);
  auto none = GetStore().LastEvent(kKindMemory, id);
  // A log without a complete event is not an error for LastEvent: the call succeeds and Found says
  // that there is nothing.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);

  // Appends again after the failure without any cleaning by the caller. The file must afterwards
  // equal the one marshalled line exactly, so a remainder of the first attempt would show up here
  // as well as a wrongly joined payload.
  ASSERT_FALSE(GetStore().AppendEventWithStreamedPayload(kKindMemory, streamed, pieces(false)));
  ExpectChainValid(kKindMemory, id, 1);
  first.Hash = HashOf(first);
  EXPECT_EQ(ReadFileOrDie(LogPath(kKindMemory, id)), MarshalEvent(first).value() + "\n");
  EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, first.Hash);
  auto last = GetStore().LastEvent(kKindMemory, id);
  ASSERT_TRUE(last.has_value() && last->Found);
  EXPECT_EQ(last->Header.Hash, first.Hash);
  EXPECT_EQ(last->Header.Payload.Bytes, payload);
}

// After a streamed append the log's newest event is summarised as a reader of its line would
// find it, without that line (a long conversation's first state) being read back: the fan-out
// that asks for the summary right after an import would otherwise hold the line and its decoded
// event at once. A payload whose opening does not tell its format plainly is read as before.
TEST_F(EventAppend, AStreamedLineIsSummarisedWithoutBeingReadBack) {
  // Long enough that reading the line back cannot be missed: 300000 bytes against the 65536
  // allowed below when the summary has to come from what the append kept.
  const std::string events(300000, 'e');
  struct Case {
    const char* Name;
    std::string Payload;
    bool Known;  // summarised without a read of the line
  } cases[] = {
      {"format first", R"({"format":"tcf.conversation.v1","events":[")" + events + R"("]})", true},
      {"format later", R"({"events":[")" + events + R"("],"format":"tcf.conversation.v1"})", false},
  };
  // Runs the same append for both payloads and compares the summary with that of a store which has
  // to read the log. The two must agree however the summary was obtained; just the number of bytes
  // read may differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = MakeArtifact(kKindConversation);
    Event ev = NewEvent(id, kEventTypeCreate, "", "", 1);
    ev.Payload = base::RawJSON{};
    const std::string& payload = c.Payload;
    ASSERT_FALSE(GetStore().AppendEventWithStreamedPayload(
        kKindConversation, ev, [&payload](const PutBytes& put) -> base::Error {
          // The cut after 7 bytes falls inside the first key: {\"forma is in one piece and the
          // rest of the key in the next. Finding the format must therefore not depend on where the
          // writer splits the payload.
          TV_TRY_ERR(put(std::string_view(payload).substr(0, 7)));
          return put(std::string_view(payload).substr(7));
        }));
    // The counter covers the whole process, so nothing else may read files between the two calls
    // or the difference would be charged to the summary.
    const std::int64_t before = torvelin::testing::ProcessBytesRead();
    auto sum = GetStore().LastEventSummary(kKindConversation, id);
    const std::int64_t read = torvelin::testing::ProcessBytesRead() - before;
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    if (c.Known) {
      EXPECT_LT(read, 65536);
    } else {
      // The line contains the payload and more, so reading it back costs more bytes than the
      // payload has. This case also shows that the counter does notice such a read.
      EXPECT_GT(read, static_cast<std::int64_t>(payload.size()));
    }
    // A new store on the same root remembers nothing of the append, so its summary comes from the
    // log and serves as the reference.
    Store fresh(GetStore().Root());
    auto read_back = fresh.LastEventSummary(kKindConversation, id);
    ASSERT_TRUE(read_back.has_value());
    EXPECT_TRUE(sum->Found);
    EXPECT_EQ(sum->PayloadBearing, read_back->PayloadBearing);
    EXPECT_EQ(sum->FullState, read_back->FullState);
    EXPECT_EQ(sum->Format, read_back->Format);
    EXPECT_EQ(sum->Format, std::optional<std::string>("tcf.conversation.v1"));
    EXPECT_EQ(sum->PayloadBytes, read_back->PayloadBytes);
    // The two fallbacks differ on purpose: if both headers failed to marshal, "a" against "b"
    // would still fail the comparison instead of passing it.
    EXPECT_EQ(MarshalEvent(sum->Header).value_or("a"),
              MarshalEvent(read_back->Header).value_or("b"));
    // The payload itself still comes from the line.
    auto last = GetStore().LastEvent(kKindConversation, id);
    ASSERT_TRUE(last.has_value() && last->Found);
    EXPECT_EQ(last->Header.Payload.Bytes, payload);
  }
}

// Recomputes each stored hash from the bytes of its line with OpenSSL alone, so an error shared by
// the store's writer and its own verification cannot hide. The five events cover create, update,
// fork, merge and baseline, with text that is escaped, outside ASCII or invalid.
TEST_F(EventAppend, StoredHashesMatchAnIndependentDigestOfEachLine) {
  const std::string id = MakeArtifact(kKindConversation);
  Event create = NewEvent(id, kEventTypeCreate, "", "", 1);
  // Characters the writer escapes, a payload member named like the event's own hash, and text
  // outside ASCII.
  create.Payload = base::RawJSON{
      R"({"format":"tcf.conversation.v1","content":"<b>&amp;</b> é 😀)"
      "\xe2\x80\xa8"
      R"(",)"
      R"("hash":"0000000000000000000000000000000000000000000000000000000000000000"})"};
  create.Provenance.CausedBy = "sync <x>";
  const std::string h1 = Append(kKindConversation, create);
  // Follows the create event on main. Its hash is taken from the record, because the invalid byte
  // in SourceAgent is replaced when the event is written: the event in the log is no longer the
  // one held here, and hashing this copy could give another value.
  Event tagged = NewEvent(id, kEventTypeUpdate, h1, "", 2);
  tagged.EventTags = {"a&b", "ü"};
  tagged.Provenance.SourceAgent = "agent\xff";  // invalid UTF-8 in a text member
  ASSERT_FALSE(GetStore().AppendEvent(kKindConversation, tagged));
  const std::string h2 = Record(kKindConversation, id).HeadEventHash;
  // Starts at h1 although main already stands at h2, since a fork may begin at an older event. The
  // merge below then has main's h2 as parent and names the fork's h3 as what it merges.
  Event fork = NewEvent(id, kEventTypeFork, h1, "b1", 3);
  fork.ForkFromEventID = create.EventID;
  fork.ForkRationale = "try \"other\" path";
  const std::string h3 = Append(kKindConversation, fork);
  Event merge = NewEvent(id, kEventTypeMerge, h2, "", 4);
  merge.MergeFromBranch = "b1";
  merge.MergeFromHash = h3;
  const std::string h4 = Append(kKindConversation, merge);
  ASSERT_FALSE(GetStore().AppendEvent(kKindConversation, Baseline(id, h4, "", 5)));

  std::vector<std::string> lines = Lines(LogPath(kKindConversation, id));
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The event's own hash is the last structural "hash" member: only text members follow it.
    const std::string key = "\"hash\":\"";
    // Searches from the end because the payload of the first event has a member of the same name
    // earlier in the line; a search from the front would stop there, at the 64 zeros.
    size_t at = line.rfind(key);
    ASSERT_NE(at, std::string::npos);
    const std::string stored = line.substr(at + key.size(), 64);
    ASSERT_EQ(line[at + key.size() + 64], '"');
    // Removes the 64 digits and leaves the empty string between its quotes, \"hash\":\"\". That is
    // the text the hash is taken over, as the hash cannot cover itself.
    const std::string blanked = line.substr(0, at + key.size()) + line.substr(at + key.size() + 64);
    EXPECT_EQ(OpenSslSha256Hex(blanked), stored);
  }
  ExpectChainValid(kKindConversation, id, 5);
}

// Each invalid byte turns into one U+FFFD: two for \"\\xff\\xfe\", one for the lead byte \\xc3
// with nothing after it, one for the lone continuation byte \\x80. The hash must belong to the
// replaced text, otherwise the event read back would not verify.
TEST_F(EventAppend, InvalidUTF8InTextMembersReadsBackAndVerifies) {
  const std::string id = MakeArtifact(kKindMemory);
  Event ev = NewEvent(id, kEventTypeCreate, "", "", 1);
  ev.Provenance.SourceAgent = "agent\xff\xfe";
  ev.Provenance.CausedBy = "cut \xc3";
  ev.EventTags = {"t\x80"};
  ASSERT_FALSE(GetStore().AppendEvent(kKindMemory, ev));

  auto events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  const Event& back = (*events)[0];
  EXPECT_EQ(back.Provenance.SourceAgent, "agent\uFFFD\uFFFD");
  EXPECT_EQ(back.Provenance.CausedBy, "cut \uFFFD");
  EXPECT_EQ(back.EventTags, std::vector<std::string>{"t\uFFFD"});
  EXPECT_FALSE(VerifyChain(*events));
  EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, back.Hash);

  // The recorded head is the hash of what was written: the chain continues from it.
  Append(kKindMemory, NewEvent(id, kEventTypeUpdate, back.Hash, "", 2));
  // Confirms the first event by its identifier and stored hash when it is no longer the head, so
  // the lookup has to go through the log and cannot rely on the record's head.
  auto confirmed =
      GetStore().ConfirmEventDurableAndRepairMetadata(kKindMemory, id, back.EventID, back.Hash);
  EXPECT_TRUE(confirmed) << confirmed.error().Message();
  ExpectChainValid(kKindMemory, id, 2);
}

// Tries parents that are not the head of the branch being extended. An empty branch and \"main\"
// give the same answer, and b1 has no events, so its head is empty and even main's current head
// does not match it. Starting a branch takes a fork event.
TEST_F(EventAppend, ParentMustBeTheBranchHead) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  struct Case {
    const char* Name;
    std::string Parent;
    std::string Branch;
    std::string Error;
  } cases[] = {
      {"stale parent", h[0], "", Mismatch(h[0], "main", h[1])},
      {"empty parent on a chain", "", "", Mismatch("", "main", h[1])},
      {"explicit main is main", h[0], "main", Mismatch(h[0], "main", h[1])},
      {"branch without events", h[1], "b1", Mismatch(h[1], "b1", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err =
        GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, c.Parent, c.Branch, 3));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Error);
    // Callers tell this refusal from others by its identity and not by its text; AppendWithRetry
    // below depends on that to know when to try again.
    EXPECT_TRUE(base::Is(err, ErrParentHashMismatch));
  }
  // Four refusals have left the log at its two lines: the parent is compared before anything is
  // written.
  EXPECT_EQ(Lines(LogPath(kKindMemory, id)).size(), 2u);
  ExpectChainValid(kKindMemory, id, 2);
}

// The line goes into the log before the missing record is noticed. A caller that gets this error
// must therefore not conclude that nothing was written: one line is there, and the log exists
// without a record.
TEST_F(EventAppend, WithoutRecordTheLineIsWrittenThenNotFound) {
  const std::string id = NewID();
  base::Error err = GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeCreate, "", "", 1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("tcf: read artifact memory/" + id + ": "));
  EXPECT_EQ(Lines(LogPath(kKindMemory, id)).size(), 1u);
}

// Checks that a refusal by the gate comes before any write, for a plain append, for one with a
// refreshed parent and for the first event of a new artifact.
TEST_F(EventAppend, IngestGateRefusalWritesNothing) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 1);
  const std::string log_before = ReadFileOrDie(LogPath(kKindMemory, id));
  const std::string record_before = ReadFileOrDie(RecordPath(kKindMemory, id));
  const base::Error quota = base::NewError("store over emergency quota");
  // Set after the first event is in place, and left set for the rest of the test. The gate refers
  // to quota, which is declared before it and stays alive as long as the appends below need it.
  GetStore().IngestGate = [&] { return quota; };

  // Compares with the gate's error itself: it comes back as it was given, without a prefix from
  // the store.
  EXPECT_EQ(GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h[0], "", 2)),
            quota);
  EXPECT_EQ(GetStore().AppendEventWithRefreshedParent(kKindMemory,
                                                      NewEvent(id, kEventTypeUpdate, h[0], "", 2)),
            quota);
  // This artifact has a record but no log yet. The refused append must not leave an empty log
  // behind, which the check for the missing file at the end shows.
  const std::string fresh = MakeArtifact(kKindSkill);
  EXPECT_EQ(GetStore().AppendEvent(kKindSkill, NewEvent(fresh, kEventTypeCreate, "", "", 1)),
            quota);

  EXPECT_EQ(ReadFileOrDie(LogPath(kKindMemory, id)), log_before);
  EXPECT_EQ(ReadFileOrDie(RecordPath(kKindMemory, id)), record_before);
  EXPECT_NE(::access(LogPath(kKindSkill, fresh).c_str(), F_OK), 0);
}

// A line that no reader could read back must never reach the log.
TEST_F(EventAppend, LineOverTheReadLimitIsRefusedBeforeWriting) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 1);
  const std::string log_before = ReadFileOrDie(LogPath(kKindMemory, id));
  Event big = NewEvent(id, kEventTypeUpdate, h[0], "", 2);
  // The text alone is as long as the limit, 268435456 bytes, so the members around it are what
  // takes the line over.
  big.Payload =
      testutil::MemoryPayloadJSON(std::string(static_cast<size_t>(kMaxEventLineBytes), 'x'));

  // Moved, because a copy would hold a second 256 MiB of text during the append. The event is not
  // used again afterwards.
  base::Error err = GetStore().AppendEvent(kKindMemory, std::move(big));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tcf: marshal event: event line exceeds 268435456 bytes");
  EXPECT_EQ(ReadFileOrDie(LogPath(kKindMemory, id)), log_before);
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 1u);
}

// Walks one artifact through redactions on both branches. A redaction on main sets the tombstone,
// a snapshot leaves it, and an update or a resolution on main clears it. Redactions on b1 change
// nothing in either direction: the second step finds it set and keeps it, the fifth finds it clear
// and keeps that.
TEST_F(EventAppend, RedactionTombstonesOnlyOnMain) {
  const std::string id = MakeArtifact(kKindMemory);
  std::string main_head = AppendChain(kKindMemory, id, 1)[0];
  const std::string b1 = Append(kKindMemory, NewEvent(id, kEventTypeFork, main_head, "b1", 2));
  std::string b1_head = b1;
  struct Step {
    const char* Type;
    bool OnMain;
    bool TombstonedAfter;
  } steps[] = {
      {kEventTypeRedaction, true, true},   {kEventTypeRedaction, false, true},
      {kEventTypeSnapshot, true, true},    {kEventTypeUpdate, true, false},
      {kEventTypeRedaction, false, false}, {kEventTypeRedaction, true, true},
      {kEventTypeResolution, true, false},
  };
  // The create event and the fork used 1 and 2.
  int seq = 3;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.Type) + (s.OnMain ? " on main" : " on b1"));
    // A reference, so that assigning the new hash moves the right branch on; the next step on the
    // same branch then has its correct parent.
    std::string& head = s.OnMain ? main_head : b1_head;
    head = Append(kKindMemory, NewEvent(id, s.Type, head, s.OnMain ? "" : "b1", seq++));
    EXPECT_EQ(Record(kKindMemory, id).Tombstoned, s.TombstonedAfter);
  }
  // Two events before the loop and seven steps make nine, over both branches.
  ExpectChainValid(kKindMemory, id, 2 + std::size(steps));
}

// Forks follow rules of their own: the target must be a branch other than main without events, and
// the parent must be the hash of some event in the artifact's history, not necessarily a head. An
// empty parent is no such hash, so a fork cannot begin a history.
TEST_F(EventAppend, ForkChecks) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  const std::string unknown(64, 'f');
  struct Case {
    const char* Name;
    std::string Branch, Parent, Error;
  } cases[] = {
      {"onto main", "", h[0], "tcf: fork rejected: cannot fork onto main branch"},
      {"onto main by name", "main", h[0], "tcf: fork rejected: cannot fork onto main branch"},
      {"unknown parent", "b1", unknown,
       "tcf: fork rejected: parent hash \"" + unknown + "\" not found in artifact history"},
      {"empty parent", "b1", "",
       "tcf: fork rejected: parent hash \"\" not found in artifact history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err =
        GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeFork, c.Parent, c.Branch, 3));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Error);
  }

  // A fork is not compared with any head: the older event is a valid fork point.
  const std::string fork = Append(kKindMemory, NewEvent(id, kEventTypeFork, h[0], "b1", 3));
  // The fork moves the head of b1 alone. Main still stands at the second event, and so does the
  // update time.
  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.HeadEventHash, h[1]);
  EXPECT_EQ(rec.BranchHeads["b1"], fork);
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(2)));  // events off main leave the update time

  // The parent is valid this time, so the refusal is due to b1 having events already. Otherwise a
  // second fork could give one branch two beginnings.
  base::Error again =
      GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeFork, h[1], "b1", 4));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "tcf: fork rejected: branch \"b1\" already has events");

  // From here b1 grows like main, with its own head as parent. Two events on main and two on b1
  // give the count of 4.
  Append(kKindMemory, NewEvent(id, kEventTypeUpdate, fork, "b1", 5));
  ExpectChainValid(kKindMemory, id, 4);
}

// Takes a valid baseline and spoils one member per case. A baseline has to say where the history
// continues and carry the full state, and a payload that is the JSON word null counts as absent,
// just like empty bytes.
TEST_F(EventAppend, BaselineRefusals) {
  const std::string id = MakeArtifact(kKindMemory);
  const std::string h = AppendChain(kKindMemory, id, 1)[0];
  const std::string log_before = ReadFileOrDie(LogPath(kKindMemory, id));
  struct Case {
    const char* Name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*Mutate)(Event&);
    const char* What;
  } cases[] = {
      {"no aligned head", [](Event& e) { e.AlignedHead.clear(); }, "empty alignedHead"},
      {"no aligned event", [](Event& e) { e.AlignedEventID.clear(); }, "empty alignedEventId"},
      {"null payload", [](Event& e) { e.Payload = base::RawJSON{"null"}; },
       "no full-state payload"},
      {"absent payload", [](Event& e) { e.Payload = base::RawJSON{}; }, "no full-state payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew for each case, so one mutation does not carry over into the next. Its identifier
    // appears in the expected text.
    Event b = Baseline(id, h, "", 2);
    c.Mutate(b);
    base::Error err = GetStore().AppendEvent(kKindMemory, b);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("tcf: baseline append rejected: ") + c.What +
                                 " (artifact " + id + ", event " + b.EventID + ")");
  }
  EXPECT_EQ(ReadFileOrDie(LogPath(kKindMemory, id)), log_before);
}

// A baseline has two hashes that must be kept apart. Its own hash identifies its line, while the
// branch continues from its aligned head, which no line in this log has as its hash. The record
// therefore names the aligned head.
TEST_F(EventAppend, BaselineMovesTheHeadToItsAlignedHead) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  Event b = Baseline(id, h[1], "", 3);
  const std::string own = Append(kKindMemory, b);
  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.HeadEventHash, b.AlignedHead);
  EXPECT_EQ(rec.BranchHeads["main"], b.AlignedHead);
  // HeadHashByBranch reports the baseline's own hash, not the head it leaves.
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "").value(), own);

  // Using the baseline's own hash as parent looks natural and is refused; the same event with the
  // aligned head as parent is accepted, and the chain of four verifies across the jump.
  base::Error err = GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, own, "", 4));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), Mismatch(own, "main", b.AlignedHead));
  Append(kKindMemory, NewEvent(id, kEventTypeUpdate, b.AlignedHead, "", 4));
  ExpectChainValid(kKindMemory, id, 4);
}

// Empties the heads in a record while its count still says 2, so the count gives no hint that
// anything is missing. The append has to work out the head from the log, and for a log ending in a
// baseline this is the aligned head and not the hash of the last line.
TEST_F(EventAppend, RecordWithoutHeadTakesTheChainHeadFromTheLog) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 1);
  Event b = Baseline(id, h[0], "", 2);
  const std::string own = Append(kKindMemory, b);
  Artifact rec = Record(kKindMemory, id);
  rec.HeadEventHash.clear();
  rec.BranchHeads.clear();
  ASSERT_FALSE(GetStore().WriteArtifact(rec));

  // The chain continues from the baseline's aligned head, so that is the parent accepted.
  EXPECT_TRUE(GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, own, "", 3)));
  Append(kKindMemory, NewEvent(id, kEventTypeUpdate, b.AlignedHead, "", 3));
  auto events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events);
  EXPECT_FALSE(VerifyChain(*events));
}

// Puts back a record that is one event older than its log. Were the parent checked against that
// record, h[2] would pass and the log would get two children of one event. The log decides
// instead, so h4 is the head an append must name.
TEST_F(EventAppend, ARecordBehindItsLogIsBroughtUpBeforeTheParentCheck) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 3);
  // Kept from before the fourth event, to be written over the newer record below.
  const Artifact lagging = Record(kKindMemory, id);
  // The state a crash between the line and the record write leaves: the fourth event is in the
  // log, the record is not.
  const std::string h4 = Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h[2], "", 4));
  ASSERT_FALSE(GetStore().WriteArtifact(lagging));

  // The record's head already has a child in the log: a second one would fork the chain.
  for (bool refresh : {false, true}) {
    // The variant with a refreshed parent does not quietly move the event to the new head: it
    // refuses a stale parent with the same message as the strict one.
    SCOPED_TRACE(refresh ? "refresh" : "strict");
    Event stale = NewEvent(id, kEventTypeUpdate, h[2], "", 5);
    base::Error err = refresh ? GetStore().AppendEventWithRefreshedParent(kKindMemory, stale)
                              : GetStore().AppendEvent(kKindMemory, stale);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), Mismatch(h[2], "main", h4));
  }
  // The refused attempt repaired the record from the log.
  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.HeadEventHash, h4);
  EXPECT_EQ(rec.BranchHeads["main"], h4);
  EXPECT_EQ(rec.EventCount, 4u);
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(4)));
  // The repair brings the heads, the count and the update time up to the log and leaves the
  // record's other members as they were.
  EXPECT_EQ(rec.Name, lagging.Name);

  Event e5 = NewEvent(id, kEventTypeUpdate, h4, "", 5);
  ASSERT_FALSE(GetStore().AppendEvent(kKindMemory, e5));
  const std::string h5 = HashOf(e5);
  rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.HeadEventHash, h5);
  EXPECT_EQ(rec.EventCount, 5u);
  ExpectChainValid(kKindMemory, id, 5);

  // Confirmation repairs the record too. Here nothing is missing, so the count must stay 5 and not
  // be raised a second time for an event the record already includes.
  auto confirmed = GetStore().ConfirmEventDurableAndRepairMetadata(kKindMemory, id, e5.EventID, h5);
  ASSERT_TRUE(confirmed) << confirmed.error().Message();
  EXPECT_EQ(confirmed->Hash, h5);
  rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.EventCount, 5u);
  EXPECT_EQ(rec.HeadEventHash, h5);
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(5)));
}

// A record behind its log by an event of another branch, by a baseline (whose head is not its own
// hash), or by the whole log (a record written back from before the first event) is brought up to
// the log by the next append, whatever branch that append extends.
TEST_F(EventAppend, LaggingRecordsOfEveryShapeAreRepairedByTheNextAppend) {
  // Each shape ends with four events in the log before the record is put back: two on main, the
  // fork, and then one more event on b or a baseline on main. The record written back knows three
  // of them, or none for kWholeLog.
  enum Shape { kBranch, kBaseline, kWholeLog };
  for (Shape shape : {kBranch, kBaseline, kWholeLog}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const std::string id = MakeArtifact(kKindMemory);
    const Artifact empty = Record(kKindMemory, id);
    std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
    const std::string fork = Append(kKindMemory, NewEvent(id, kEventTypeFork, h[1], "b", 3));
    // For kWholeLog the record dates from before the first event, so its count is 0 and it has no
    // heads. For the other shapes it lacks just the fourth event.
    const Artifact before = shape == kWholeLog ? empty : Record(kKindMemory, id);
    std::string main_head = h[1];
    std::string b_head = fork;
    if (shape == kBaseline) {
      Event b = Baseline(id, h[1], "", 4);
      Append(kKindMemory, b);
      // What main continues from after the baseline; the append below would be refused with the
      // baseline's own hash as parent.
      main_head = b.AlignedHead;
    } else {
      b_head = Append(kKindMemory, NewEvent(id, kEventTypeUpdate, fork, "b", 4));
    }
    ASSERT_FALSE(GetStore().WriteArtifact(before));

    // Goes to main whatever the shape. For kBranch the missing event is on b, so the repair must
    // not stop at the branch being extended, or b's head would stay at the fork. The count reaches
    // 5 in all three cases: four events from the log and this one.
    const std::string h5 = Append(kKindMemory, NewEvent(id, kEventTypeUpdate, main_head, "", 5));
    Artifact rec = Record(kKindMemory, id);
    EXPECT_EQ(rec.EventCount, 5u);
    EXPECT_EQ(rec.HeadEventHash, h5);
    EXPECT_EQ(rec.BranchHeads["main"], h5);
    EXPECT_EQ(rec.BranchHeads["b"], b_head);
    auto events = GetStore().ReadEvents(kKindMemory, id);
    ASSERT_TRUE(events);
    EXPECT_FALSE(VerifyChain(*events));
  }
}

// An event off main normally leaves the update time alone, as ForkChecks shows. When the append
// also records which branch an agent has materialised, the record takes the event's time, 9, while
// main's head stays at h1.
TEST_F(EventAppend, MaterializedBranchIsRecordedWithTheEventTime) {
  const std::string id = MakeArtifact(kKindMemory);
  const std::string h1 = AppendChain(kKindMemory, id, 1)[0];
  const std::string fork = Append(kKindMemory, NewEvent(id, kEventTypeFork, h1, "b1", 2));
  ASSERT_FALSE(GetStore().AppendEventWithMaterializedBranch(
      kKindMemory, "codex", "b1", NewEvent(id, kEventTypeUpdate, fork, "b1", 9)));
  Artifact rec = Record(kKindMemory, id);
  EXPECT_EQ(rec.MaterializedBranchByAgent, (std::map<std::string, std::string>{{"codex", "b1"}}));
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(9)));
  EXPECT_EQ(rec.HeadEventHash, h1);
  EXPECT_EQ(rec.EventCount, 3u);
}

// The identifier belongs to no artifact, so each refusal must come before the record or the log is
// created. Adoption writes both for an unknown artifact, and a late check would leave one of them
// behind.
TEST_F(EventAppend, AdoptBaselineRefusals) {
  const std::string id = NewID();
  struct Case {
    const char* Name;
    bool MainOnly;  // AdoptBaseline instead of AdoptBranchBaseline
    void (*Mutate)(Event&);
    std::string Error;  // "{a}" and "{e}" stand for the identifiers; prefix when ending in ": "
  } cases[] = {
      {"branch off main", true, [](Event& e) { e.Branch = "b1"; },
       "tcf: adopt baseline rejected: branch \"b1\" \u2014 use branch-baseline adoption for "
       "non-main recovery (artifact {a}, event {e})"},
      {"not a baseline", false, [](Event& e) { e.Type = kEventTypeUpdate; },
       "tcf: adopt baseline rejected: event type \"update\" is not \"baseline\""},
      {"no artifact", false, [](Event& e) { e.ArtifactID.clear(); },
       "tcf: adopt baseline rejected: empty artifact id (event {e})"},
      {"no aligned head", false, [](Event& e) { e.AlignedHead.clear(); },
       "tcf: adopt baseline rejected: empty alignedHead (artifact {a}, event {e})"},
      {"no aligned event", false, [](Event& e) { e.AlignedEventID.clear(); },
       "tcf: adopt baseline rejected: empty alignedEventId (artifact {a}, event {e})"},
      {"null payload", true, [](Event& e) { e.Payload = base::RawJSON{"null"}; },
       "tcf: adopt baseline rejected: no payload (artifact {a}, event {e}) \u2014 a baseline is "
       "a full-state checkpoint"},
      {"unusable branch", false, [](Event& e) { e.Branch = "!!!"; },
       "tcf: adopt baseline rejected: invalid branch \"!!!\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Event b = Baseline(id, "", "", 1);
    // Spoils one member of a baseline that would otherwise be adopted, so the message can be
    // traced to that member.
    c.Mutate(b);
    base::Error err = c.MainOnly ? GetStore().AdoptBaseline(kKindMemory, b)
                                 : GetStore().AdoptBranchBaseline(kKindMemory, b);
    ASSERT_TRUE(err);
    std::string want = c.Error;
    // Puts in the identifiers, which are not known when the table is written. One replacement per
    // mark is enough, because no text contains the same mark twice.
    if (size_t at = want.find("{a}"); at != std::string::npos) want.replace(at, 3, id);
    if (size_t at = want.find("{e}"); at != std::string::npos) want.replace(at, 3, b.EventID);
    if (want.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want);
    }
  }
  EXPECT_NE(::access(RecordPath(kKindMemory, id).c_str(), F_OK), 0);
  EXPECT_NE(::access(LogPath(kKindMemory, id).c_str(), F_OK), 0);
}

// Adopts a baseline for an artifact this store does not know. A minimal record is made from the
// event, with both times set to the event's, and the baseline opens the log. The parent given by
// the caller is dropped, since there is nothing to chain to, and \"B1\" is stored as \"b1\". Main
// gets no head.
TEST_F(EventAppend, AdoptBranchBaselineWritesAShellAndARecoveryBaseline) {
  const std::string id = NewID();
  Event b = Baseline(id, "ignored", "B1", 7);
  ASSERT_FALSE(GetStore().AdoptBranchBaseline(kKindConversation, b));

  Artifact rec = Record(kKindConversation, id);
  EXPECT_EQ(rec.TcfSchemaVersion, "1.0");
  EXPECT_EQ(rec.Kind, kKindConversation);
  EXPECT_EQ(rec.Scope, kScopeGlobal);
  EXPECT_TRUE(rec.CreatedAt.Equal(TestTime(7)));
  EXPECT_TRUE(rec.UpdatedAt.Equal(TestTime(7)));
  EXPECT_EQ(rec.HeadEventHash, "");
  EXPECT_EQ(rec.BranchHeads, (std::map<std::string, std::string>{{"b1", b.AlignedHead}}));

  auto events = GetStore().ReadEvents(kKindConversation, id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Branch, "b1");  // normalised
  EXPECT_EQ((*events)[0].ParentHash, "");
  ExpectChainValid(kKindConversation, id, 1);
}

// The parent named by the caller does not count here: adoption puts in the head the record holds
// at that moment. The first baseline is chained to h[1], the second to the first one's aligned
// head, which keeps the chain verifiable.
TEST_F(EventAppend, AdoptBaselineOnMainChainsToTheRecordedHead) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  Event first = Baseline(id, "ignored", "", 3);
  ASSERT_FALSE(GetStore().AdoptBaseline(kKindMemory, first));
  Event second = Baseline(id, "", "", 4);
  ASSERT_FALSE(GetStore().AdoptBaseline(kKindMemory, second));

  auto events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ((*events)[2].Branch, "main");
  EXPECT_EQ((*events)[2].ParentHash, h[1]);
  EXPECT_EQ((*events)[3].ParentHash, first.AlignedHead);
  EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, second.AlignedHead);
  ExpectChainValid(kKindMemory, id, 4);
}

// A record that exists but does not parse is not the same as a missing one. Adoption must stop
// with the parse error; writing a fresh shell over the file would destroy what is left of it.
TEST_F(EventAppend, AdoptBaselineLeavesAnUnreadableRecordAlone) {
  const std::string id = NewID();
  WritePrivate(RecordPath(kKindMemory, id), "{\"name\": ");
  base::Error err = GetStore().AdoptBaseline(kKindMemory, Baseline(id, "", "", 1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("tcf: unmarshal artifact memory/" + id)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(RecordPath(kKindMemory, id)), "{\"name\": ");
  EXPECT_NE(::access(LogPath(kKindMemory, id).c_str(), F_OK), 0);
}

// Records the order of the file operations, then makes one fail at a time. The folder is flushed
// for a new log because its entry there is new; a later line changes the file alone.
TEST_F(EventAppend, AnAppendFlushesItsLineAndTheFolderOnlyForANewLog) {
  const std::string id = MakeArtifact(kKindMemory);
  const std::string record_file = ReadFileOrDie(RecordPath(kKindMemory, id));
  std::vector<std::string> steps;
  auto ops = std::make_shared<testutil::FaultFileOps>();
  // The callback writes into the local list, which must therefore live for as long as these
  // operations are in use.
  ops->OnCall = [&](std::string_view call) { steps.push_back(std::string(call)); };
  GetStore().SetFileOps(ops);
  std::string head = Append(kKindMemory, NewEvent(id, kEventTypeCreate, "", "", 1));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync", "close", "dir events/memories"}));
  steps.clear();
  head = Append(kKindMemory, NewEvent(id, kEventTypeUpdate, head, "", 2));
  EXPECT_EQ(steps, (std::vector<std::string>{"sync", "close"}));
  // The record file is not written by an append; its reader brings it up to the log.
  EXPECT_EQ(ReadFileOrDie(RecordPath(kKindMemory, id)), record_file);
  // The file on disk still shows the state before both appends, while a read through the store
  // gives the count and the head that follow from the log.
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 2u);
  EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, head);

  const base::Error boom = base::NewError("disk gone");
  struct Case {
    const char* Step;
    bool NewLog;
    std::string Error;
  } cases[] = {
      {"sync", false, "tcf: sync event: disk gone"},
      {"close", false, "tcf: close event: disk gone"},
      {"dir", true, "tcf: sync canonical directory events/memories: disk gone"},
  };
  // The first two cases extend the existing log, and the last needs a new artifact, because the
  // folder is flushed only when the log is created.
  int seq = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    const std::string target = c.NewLog ? MakeArtifact(kKindMemory) : id;
    auto faulty = std::make_shared<testutil::FaultFileOps>();
    faulty->FaultAt = c.Step;
    faulty->FailWith = boom;
    GetStore().SetFileOps(faulty);
    const std::string record_before = ReadFileOrDie(RecordPath(kKindMemory, target));
    const size_t lines_before = c.NewLog ? 0 : Lines(LogPath(kKindMemory, target)).size();
    Event ev = NewEvent(target, c.NewLog ? kEventTypeCreate : kEventTypeUpdate,
                        c.NewLog ? "" : head, "", seq++);
    base::Error err = GetStore().AppendEvent(kKindMemory, ev);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Error);
    // The prefix names the step that failed and the cause stays recognisable underneath.
    EXPECT_TRUE(base::Is(err, boom));
    // The line stays in the log; the record file is untouched.
    EXPECT_EQ(Lines(LogPath(kKindMemory, target)).size(), lines_before + 1);
    EXPECT_EQ(ReadFileOrDie(RecordPath(kKindMemory, target)), record_before);
    // The failed append did put its line into the log, so the next one has to name that line's
    // hash as parent. Keeping the old head would lead to a mismatch.
    if (!c.NewLog) head = HashOf(ev);
    // Takes the fault away before the next case sets up its artifact.
    GetStore().SetFileOps(nullptr);
  }
  // Two events from the start and one each from the sync and close cases; the line of the dir case
  // went to another artifact.
  ExpectChainValid(kKindMemory, id, 4);
}

// Whether this process holds a descriptor of the log at path, and of a removed one.
struct OpenLog {
  bool Open = false;
  bool Removed = false;
};
// Looks at the links in /proc, where Linux adds \" (deleted)\" to the target of a descriptor whose
// file has been removed. The process number is written out because the listing runs in another
// process, for which /proc/self would mean itself. Open is also true for a removed log, as the
// path is part of that text too.
OpenLog OpenDescriptorsOf(const std::string& path) {
  OpenLog out;
  std::string listing;
  testing::RunCommand("ls -l /proc/" + std::to_string(::getpid()) + "/fd", &listing);
  out.Open = listing.find(path) != std::string::npos;
  out.Removed = listing.find(path + " (deleted)") != std::string::npos;
  return out;
}

// A log stays open between appends; another process may replace it by rename (a rewrite, a
// restore), remove it with its artifact, or make it readable to others meanwhile. No line may go
// to a file the log's path no longer names, and a log made public is refused as before.
TEST_F(EventAppend, AKeptLogIsUsedOnlyWhileItsPathStillNamesIt) {
  // The blocks build on one another: the kept log is replaced, then removed and created again,
  // then opened to others, while the fixture's store goes on appending.
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  const std::string log = LogPath(kKindMemory, id);
  EXPECT_TRUE(OpenDescriptorsOf(log).Open);

  {
    SCOPED_TRACE("replaced by rename");
    const std::string before = ReadFileOrDie(log);
    const std::string old_name = log + ".old";
    // A second link keeps the old file reachable after the rename, so the test can see whether a
    // line went into it by way of the old descriptor.
    ASSERT_EQ(::link(log.c_str(), old_name.c_str()), 0);
    // Same content and same private mode as the old log. What differs is the file behind the path,
    // and that is what the append has to notice.
    WritePrivate(log + ".new", before);
    ASSERT_EQ(::rename((log + ".new").c_str(), log.c_str()), 0);
    h.push_back(Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", 3)));
    EXPECT_EQ(Lines(log).size(), 3u);
    EXPECT_EQ(ReadFileOrDie(old_name), before);  // the replaced file got nothing
    ASSERT_EQ(::unlink(old_name.c_str()), 0);
    ExpectChainValid(kKindMemory, id, 3);
  }
  {
    SCOPED_TRACE("removed with its artifact by another process");
    Store other(GetStore().Root());
    ASSERT_FALSE(other.DeleteArtifact(kKindMemory, id));
    // The removal came from the other store, so this one still holds the old file open. Writing
    // there would succeed and the line would vanish with the descriptor.
    EXPECT_TRUE(OpenDescriptorsOf(log).Removed);
    Artifact again = testutil::NewRecord(kKindMemory);
    again.ArtifactID = id;
    ASSERT_FALSE(other.WriteArtifact(again));
    // Accepted with an empty parent only if the store no longer goes by the old chain, whose head
    // would demand a parent.
    Append(kKindMemory, NewEvent(id, kEventTypeCreate, "", "", 4));
    // Reads from disk without anything remembered, so it sees what really reached the new log: one
    // event, none of the three removed ones.
    Store fresh(GetStore().Root());
    auto events = fresh.ReadEvents(kKindMemory, id);
    ASSERT_TRUE(events) << events.error().Message();
    EXPECT_EQ(events->size(), 1u);
    EXPECT_FALSE(OpenDescriptorsOf(log).Removed);
    // FlushRecords lets go of every log kept open.
    ASSERT_FALSE(GetStore().FlushRecords());
    EXPECT_FALSE(OpenDescriptorsOf(log).Open);
  }
  {
    SCOPED_TRACE("made readable to others");
    // Taken from the store, because the chain began again with the create event in the block
    // above.
    const std::string head = GetStore().HeadHash(kKindMemory, id).value();
    Append(kKindMemory, NewEvent(id, kEventTypeUpdate, head, "", 5));
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    base::Error err =
        GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, head, "", 6));
    ASSERT_TRUE(err);
    // The create event and the update made before the mode changed; the attempt after it added no
    // line.
    EXPECT_EQ(Lines(log).size(), 2u);
  }
}

// The record an append leaves remembered answers later reads only while one look at each file
// shows both unchanged: a change by another process, or a record made readable to others (which
// the checked open repairs), is seen.
TEST_F(EventAppend, ARememberedRecordAnswersOnlyWhileBothFilesAreUnchanged) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  // This read comes from what the appends left remembered. The changes below are made by other
  // stores on the same files, so the fixture's store is not told of them.
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 2u);
  {
    Store other(GetStore().Root());
    auto rename = [](Artifact& a) -> base::Result<bool> {
      a.Name = "renamed.md";
      return true;
    };
    auto changed = other.UpdateArtifactRecord(kKindMemory, id, rename);
    ASSERT_TRUE(changed) << changed.error().Message();
  }
  // The new name and the old count must both be right: the other store's change has to be picked
  // up without losing the events.
  EXPECT_EQ(Record(kKindMemory, id).Name, "renamed.md");
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 2u);
  {
    Store other(GetStore().Root());
    // The parent is still the second event's hash, since changing the record's name added nothing
    // to the log.
    ASSERT_FALSE(other.AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", 3)));
  }
  EXPECT_EQ(Record(kKindMemory, id).EventCount, 3u);
  // Changes neither a byte nor the size of the record. The read that follows returns the same name
  // and must also put the mode back to 0600.
  ASSERT_EQ(::chmod(RecordPath(kKindMemory, id).c_str(), 0644), 0);
  EXPECT_EQ(Record(kKindMemory, id).Name, "renamed.md");
  struct stat st;
  ASSERT_EQ(::stat(RecordPath(kKindMemory, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EventAppend, TheRecordFileFollowsInBatchesOnFlushAndAtClose) {
  const std::string id = MakeArtifact(kKindMemory);
  // Decodes the record file directly, since a read through the store would already bring the count
  // up to the log. A file that does not decode gives the largest 64-bit number, which matches no
  // count expected here.
  auto file_count = [&] {
    Artifact rec;
    if (base::DecodeJson(ReadFileOrDie(RecordPath(kKindMemory, id)), &rec))
      return ~std::uint64_t{0};
    return rec.EventCount;
  };
  // One event short of a batch leaves the file at 0. The next one completes the batch and the file
  // jumps to kRecordBatch, the one after it leaves the file alone, and a flush then writes
  // kRecordBatch + 1.
  std::vector<std::string> h = AppendChain(kKindMemory, id, Store::kRecordBatch - 1);
  EXPECT_EQ(file_count(), 0u);
  h.push_back(
      Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", Store::kRecordBatch + 1)));
  EXPECT_EQ(file_count(), static_cast<std::uint64_t>(Store::kRecordBatch));
  h.push_back(
      Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", Store::kRecordBatch + 2)));
  EXPECT_EQ(file_count(), static_cast<std::uint64_t>(Store::kRecordBatch));
  ASSERT_FALSE(GetStore().FlushRecords());
  EXPECT_EQ(file_count(), static_cast<std::uint64_t>(Store::kRecordBatch + 1));

  // A store let go of writes what it left behind; a deleted artifact is not brought back.
  const std::string gone = MakeArtifact(kKindMemory);
  {
    // Lives in its own block because the write happens when the store is destroyed. It leaves two
    // artifacts behind its logs and deletes one of them first: the other must be written, giving
    // kRecordBatch + 2, and the deleted one must not reappear through that late write.
    Store other(GetStore().Root());
    ASSERT_FALSE(other.AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", 200)));
    ASSERT_FALSE(other.AppendEvent(kKindMemory, NewEvent(gone, kEventTypeCreate, "", "", 201)));
    ASSERT_FALSE(other.DeleteArtifact(kKindMemory, gone));
  }
  EXPECT_EQ(file_count(), static_cast<std::uint64_t>(Store::kRecordBatch + 2));
  EXPECT_NE(::access(RecordPath(kKindMemory, gone).c_str(), F_OK), 0);
  EXPECT_NE(::access(LogPath(kKindMemory, gone).c_str(), F_OK), 0);
}

// A record change made under the append locks writes the record brought up to the log: the
// appends it holds are not written again by the next flush, and later appends still are.
TEST_F(EventAppend, ARecordChangeWritesTheAppendsLeftForTheFlush) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  // Reads the file and not the store, which would hide whether the change has been written.
  auto on_disk = [&] {
    Artifact rec;
    EXPECT_FALSE(base::DecodeJson(ReadFileOrDie(RecordPath(kKindMemory, id)), &rec));
    return rec;
  };
  // Tells whether the file was written at all, even with equal content: a record is replaced by a
  // new file, which has another inode number.
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(RecordPath(kKindMemory, id).c_str(), &st), 0);
    return st.st_ino;
  };
  // Confirms the starting point: both appends are in the log and the record file does not show
  // them yet.
  ASSERT_EQ(on_disk().EventCount, 0u);
  auto credited = GetStore().UpdateArtifactRecord(kKindMemory, id, [](Artifact& a) {
    a.SyncedAgents.push_back("codex");
    return base::Result<bool>(true);
  });
  ASSERT_TRUE(credited) << credited.error().Message();
  Artifact written = on_disk();
  // The change touched the agents alone, yet the file now also has the count and the head of the
  // two appends, because the record was brought up to the log before it was written.
  EXPECT_EQ(written.EventCount, 2u);
  EXPECT_EQ(written.HeadEventHash, h.back());
  EXPECT_EQ(written.SyncedAgents, std::vector<std::string>{"codex"});
  const auto before = inode();
  ASSERT_FALSE(GetStore().FlushRecords());
  EXPECT_EQ(inode(), before) << "the flush wrote a record that was already up to its log";

  h.push_back(Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h.back(), "", 3)));
  ASSERT_FALSE(GetStore().FlushRecords());
  // The later flush must add the third event on top of the changed record. Writing from a copy
  // remembered before the change would lose the agent.
  EXPECT_EQ(on_disk().EventCount, 3u);
  EXPECT_EQ(on_disk().HeadEventHash, h.back());
  EXPECT_EQ(on_disk().SyncedAgents, std::vector<std::string>{"codex"});
}

// A record this store saw in step with its log is trusted after a restart while neither file
// changed: the log's tail is not read. Each case forges the log's last hash at the same size;
// a restart that reads the tail shows the forged head.
TEST_F(EventAppend, ARestartTrustsARecordInStepWithItsUnchangedLog) {
  const std::string id = MakeArtifact(kKindMemory);
  const std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  // A store not asked to keep them leaves the store as it found it.
  ASSERT_FALSE(GetStore().FlushRecords());
  EXPECT_NE(::access((GetStore().Root() + "/.records-in-step.json").c_str(), F_OK), 0);
  GetStore().KeepRecordsInStep();
  const std::string log = LogPath(kKindMemory, id);
  const std::string real = ReadFileOrDie(log);
  // Changes one digit of the last hash, to 1 if it was 0 and to 0 otherwise, so the text differs
  // for certain and keeps its length. Which of the two heads a restarted store reports then
  // reveals whether it read the log.
  std::string forged = real;
  const size_t at = forged.rfind(h.back());
  ASSERT_NE(at, std::string::npos);
  forged[at] = forged[at] == '0' ? '1' : '0';
  const std::string forged_head = forged.substr(at, h.back().size());
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  // The file at path holds text in place (the same file), modified at mtime.
  auto put = [](const std::string& path, const std::string& text, const timespec& mtime) {
    WritePrivate(path, text);
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  auto later = [](timespec t, std::int64_t seconds) {
    t.tv_sec += seconds;
    return t;
  };
  // Starts with an empty memory and has just the files to go by. A failed read gives an empty
  // string, which equals neither the real head nor the forged one.
  auto head_after_restart = [&] {
    Store restarted(GetStore().Root());
    restarted.KeepRecordsInStep();
    auto rec = restarted.ReadArtifact(kKindMemory, id);
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec ? rec->HeadEventHash : std::string();
  };

  // The record the flush wrote from the log the appends left.
  ASSERT_FALSE(GetStore().FlushRecords());
  ASSERT_EQ(::access((GetStore().Root() + "/.records-in-step.json").c_str(), F_OK), 0);
  // Takes the modification time before the forgery and puts it back with it. File, size and time
  // are as the flush saw them, so the restart keeps the real head.
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  put(log, forged, st.st_mtim);
  EXPECT_EQ(head_after_restart(), h.back());

  struct Case {
    const char* Name;
    std::int64_t Later;  // seconds added to the log's modification time
    bool Grown;          // a blank line longer
    bool Replaced;       // another file renamed over the log
    bool RecordTouched;  // the record file's modification time moved
    bool Trusted;        // the restart shows the real head
  };
  const Case cases[] = {
      {"unchanged", 0, false, false, false, true},
      {"log modified", 1, false, false, false, false},
      {"log grown", 0, true, false, false, false},
      {"log replaced", 0, false, true, false, false},
      {"record touched", 0, false, false, true, false},
  };
  // Each round first restores agreement between record and log, then forges the log while changing
  // at most one further thing. The unchanged case must show the real head; a difference in time,
  // size, file or record must make the restart read the log and show the forged one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A store that reads the record finds it in step with the real log and keeps that.
    put(log, real, hour_ago);
    {
      // Closed before the log is forged, so what it noted describes the real log. The same block
      // also repeats the check that the record still has the real head.
      Store reader(GetStore().Root());
      reader.KeepRecordsInStep();
      auto rec = reader.ReadArtifact(kKindMemory, id);
      ASSERT_TRUE(rec) << rec.error().Message();
      EXPECT_EQ(rec->HeadEventHash, h.back());
    }
    const std::string text = forged + (c.Grown ? "\n" : "");
    // Same size and same time under another inode. Renaming is needed for this, because writing in
    // place would keep the file.
    if (c.Replaced) {
      put(log + ".next", text, later(hour_ago, c.Later));
      ASSERT_EQ(::rename((log + ".next").c_str(), log.c_str()), 0);
    } else {
      put(log, text, later(hour_ago, c.Later));
    }
    if (c.RecordTouched) {
      const std::string record = RecordPath(kKindMemory, id);
      // The record was written during this test, so an hour ago is certainly another time than the
      // one noted.
      const timespec times[2] = {{0, UTIME_OMIT}, hour_ago};
      ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
    }
    EXPECT_EQ(head_after_restart(), c.Trusted ? h.back() : forged_head);
  }
}

// Prepares one damaged log per way a confirmation can fail, then goes from bad arguments to events
// that do not match and to logs that cannot be trusted as evidence. The identifier and the hash
// must both fit exactly one event, in a log whose whole chain verifies.
TEST_F(EventAppend, DurableConfirmationRefusals) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  auto events = GetStore().ReadEvents(kKindMemory, id).value();
  // An artifact whose log carries one identifier twice (appends do not look for duplicates).
  const std::string dup = MakeArtifact(kKindMemory);
  Event d1 = NewEvent(dup, kEventTypeCreate, "", "", 1);
  const std::string dh1 = Append(kKindMemory, d1);
  // Linked properly to the first event, so the chain is in order and the repeated identifier is
  // the sole reason for refusing.
  Event d2 = NewEvent(dup, kEventTypeUpdate, dh1, "", 2);
  d2.EventID = d1.EventID;
  Append(kKindMemory, d2);
  // Logs that fail while scanning: a foreign event, a line that is not an event, a broken chain.
  const std::string foreign = MakeArtifact(kKindMemory);
  // The copied log is intact, but its events name the other artifact, so an event found there
  // proves nothing about this one.
  WritePrivate(LogPath(kKindMemory, foreign), ReadFileOrDie(LogPath(kKindMemory, id)));
  const std::string garbled = MakeArtifact(kKindMemory);
  WritePrivate(LogPath(kKindMemory, garbled), "{\"eventId\": 1}\n");
  const std::string broken = MakeArtifact(kKindMemory);
  {
    std::string log = ReadFileOrDie(LogPath(kKindMemory, id));
    // Alters a payload without changing its length and leaves the stored hash as it was, so the
    // hash no longer fits its line.
    size_t at = log.find("content 1");
    ASSERT_NE(at, std::string::npos);
    log.replace(at, 9, "content X");
    // Gives the events this artifact's own identifier, or the case would end at the artifact
    // mismatch before the chain is looked at. The loop ends because the replacement is a different
    // identifier and does not contain the one being searched for.
    for (size_t pos; (pos = log.find(id)) != std::string::npos;)
      log.replace(pos, id.size(), broken);
    WritePrivate(LogPath(kKindMemory, broken), log);
  }
  const std::string broken_record = ReadFileOrDie(RecordPath(kKindMemory, broken));

  struct Case {
    const char* Name;
    std::string Kind, Artifact, Event, Hash;
    std::string Error;  // prefix when it ends in ": "
  } cases[] = {
      {"kind", "memories", id, events[1].EventID, h[1], "tcf: kind: security: unsafe identifier"},
      {"artifact id", kKindMemory, "not-a-uuid", events[1].EventID, h[1],
       "tcf: uuidv7: security: unsafe identifier"},
      {"event id", kKindMemory, id, "x", h[1], "tcf: invalid durable event identity"},
      {"short hash", kKindMemory, id, events[1].EventID, h[1].substr(1),
       "tcf: invalid durable event identity"},
      {"unknown event", kKindMemory, id, NewID(), h[1], "tcf: durable event identity mismatch"},
      {"other hash", kKindMemory, id, events[1].EventID, h[0],
       "tcf: durable event identity mismatch"},
      {"identifier twice", kKindMemory, dup, d1.EventID, dh1,
       "tcf: durable event identity mismatch"},
      {"foreign event", kKindMemory, foreign, events[1].EventID, h[1],
       "tcf: durable confirmation artifact mismatch"},
      {"not an event", kKindMemory, garbled, events[1].EventID, h[1],
       "tcf: parse events for durable confirmation: "},
      {"broken chain", kKindMemory, broken, events[1].EventID, h[1],
       "tcf: durable confirmation chain invalid: "},
  };
  // Compares the whole message, or its beginning where the rest comes from a lower layer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = GetStore().ConfirmEventDurableAndRepairMetadata(c.Kind, c.Artifact, c.Event, c.Hash);
    ASSERT_FALSE(got);
    if (c.Error.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.Error)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
  // A refused confirmation leaves the record file as it was.
  EXPECT_EQ(ReadFileOrDie(RecordPath(kKindMemory, broken)), broken_record);

  // A log that does not open names the confirmation once (it read "... for durable confirmation:
  // tcf: open events file: ...").
  const std::string not_a_file = MakeArtifact(kKindMemory);
  // A directory under the log's name makes the open itself fail, whatever user runs the test.
  ASSERT_EQ(::mkdir(LogPath(kKindMemory, not_a_file).c_str(), 0700), 0);
  auto got = GetStore().ConfirmEventDurableAndRepairMetadata(kKindMemory, not_a_file,
                                                             events[1].EventID, h[1]);
  ASSERT_FALSE(got);
  const std::string message = got.error().Message();
  EXPECT_TRUE(message.starts_with("tcf: open events for durable confirmation: ")) << message;
  // Searches from the second character on, so the leading prefix does not count and a second one
  // further in is found.
  EXPECT_EQ(message.find("tcf: ", 1), std::string::npos) << message;
}

// Runs each kind of damage through an append and through a confirmation, as both must repair the
// log first. A tail that is no event is moved to a file of its own, even if it is just blanks. A
// whole event that lacks its line feed is kept and gets the line feed back.
TEST_F(EventAppend, TornLastLineIsRepairedBeforeAppendOrConfirmation) {
  struct Case {
    const char* Name;
    std::string Tail;  // "" = the last event's own line loses its LF
    bool SetAside;
  } cases[] = {
      {"partial event", "{\"eventId\":\"0190a1b2-c3d4-7e5f", true},
      {"white space only", "   ", true},
      {"whole event without LF", "", false},
  };
  for (const Case& c : cases) {
    for (bool confirm : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (confirm ? " / confirm" : " / append"));
      const std::string id = MakeArtifact(kKindMemory);
      std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
      const std::string log_path = LogPath(kKindMemory, id);
      const std::string intact = ReadFileOrDie(log_path);
      if (c.Tail.empty()) {
        // Cuts one byte, the final line feed, so the last event is complete but its line is not
        // closed. Appending without a repair would join two events in one line.
        ASSERT_EQ(::truncate(log_path.c_str(), static_cast<off_t>(intact.size() - 1)), 0);
      } else {
        AppendRaw(log_path, c.Tail);
      }

      std::string expected = intact;
      if (confirm) {
        Event probe;
        // Index 1 is the second event in all three cases; a torn tail would come after it. The
        // identifier is read here because the chain helper returns hashes only.
        ASSERT_FALSE(base::DecodeJson(Lines(log_path)[1], &probe));
        auto got =
            GetStore().ConfirmEventDurableAndRepairMetadata(kKindMemory, id, probe.EventID, h[1]);
        ASSERT_TRUE(got) << got.error().Message();
      } else {
        Event ev = NewEvent(id, kEventTypeUpdate, h[1], "", 3);
        const std::string h3 = Append(kKindMemory, ev);
        ev.Hash = h3;
        // The expected text begins with the intact log in each case, so the damaged tail must be
        // gone before the new line and the missing line feed back in place.
        expected += MarshalEvent(ev).value() + "\n";
      }
      EXPECT_EQ(ReadFileOrDie(log_path), expected);
      std::vector<std::string> torn = TornFiles(Path("events/memories"), id + ".jsonl");
      if (c.SetAside) {
        ASSERT_EQ(torn.size(), 1u);
        // The removed bytes are kept exactly as they were, so nothing of a cut-off line is lost.
        EXPECT_EQ(ReadFileOrDie(torn[0]), c.Tail);
      } else {
        EXPECT_TRUE(torn.empty());
      }
      ExpectChainValid(kKindMemory, id, confirm ? 2 : 3);
    }
  }
}

// Appends n events to artifact id, each after the head the record names, retrying when another
// writer got there first. Returns false on any other failure.
bool AppendWithRetry(Store& store, const std::string& id, int n, int seq_base) {
  for (int i = 0; i < n; ++i) {
    // Has no limit on tries. A mismatch means that the head has moved since it was read, so some
    // other writer got an event in and the writers together still make progress.
    for (;;) {
      auto rec = store.ReadArtifact(kKindMemory, id);
      if (!rec) return false;
      const std::string& head = rec->HeadEventHash;
      // Built again on each try, because the parent is part of the event and has to be the head
      // just read. The first event of an empty artifact must be a create with an empty parent.
      Event ev =
          NewEvent(id, head.empty() ? kEventTypeCreate : kEventTypeUpdate, head, "", seq_base + i);
      base::Error err = store.AppendEventWithRefreshedParent(kKindMemory, ev);
      if (!err) break;
      // Other errors would not go away by trying again, so they end the loop and are printed,
      // since the caller learns no more than true or false.
      if (!base::Is(err, ErrParentHashMismatch)) {
        std::fprintf(stderr, "append: %s\n", err.Message().c_str());
        return false;
      }
    }
  }
  return true;
}

// Threads share one store. Each alternates between the common artifact, where it competes for the
// head, and one of its own, so appends to different artifacts overlap as well. No event may be
// lost or doubled: 8 times 25 gives 200 on the common chain and 25 on each own one.
TEST_F(EventAppend, ManyThreadsOnOneArtifactAndOnTheirOwn) {
  constexpr int kThreads = 8, kEach = 25;
  const std::string shared = MakeArtifact(kKindMemory);
  std::vector<std::string> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(MakeArtifact(kKindMemory));
  std::atomic<int> failures{0};
  {
    // The block ends before the checks because the threads are joined when the vector is
    // destroyed. The own identifiers are complete before the first thread starts and are read
    // without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!AppendWithRetry(GetStore(), shared, 1, t * 1000 + i)) ++failures;
          if (!AppendWithRetry(GetStore(), own[t], 1, i)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  ExpectChainValid(kKindMemory, shared, kThreads * kEach);
  for (const std::string& id : own) ExpectChainValid(kKindMemory, id, kEach);
}

// Does the same across processes, where locks in memory do not help and the files are all the two
// stores have in common. The common chain must hold 400 events and each own chain 200.
TEST_F(EventAppend, TwoProcessesOnOneArtifactKeepOneChain) {
  TORVELIN_TEST_ALONE();
  constexpr int kEach = 200;
  const std::string shared = MakeArtifact(kKindMemory);
  const std::string own[2] = {MakeArtifact(kKindMemory), MakeArtifact(kKindMemory)};
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      // A separate process with its own Store on the same root, as a command beside the daemon.
      Store mine(root_);
      // The child leaves through _exit with its result as status. That skips destructors,
      // including the store's, so its record files may stay behind their logs; the counts checked
      // by the parent then have to come from the logs.
      bool ok = true;
      for (int i = 0; i < kEach && ok; ++i) {
        ok = AppendWithRetry(mine, shared, 1, p * 1000 + i) && AppendWithRetry(mine, own[p], 1, i);
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    // Waits for each child before the logs are checked. A child ended by a signal counts as a
    // failure, like a nonzero status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ExpectChainValid(kKindMemory, shared, 2 * kEach);
  for (const std::string& id : own) ExpectChainValid(kKindMemory, id, kEach);
}

// Arranges for an append to wait on the lock of a log that is replaced in the meantime. When it
// gets the lock, the file it waited on is no longer the one the path names, and a line written
// there would be lost.
TEST_F(EventAppend, AppendWaitingWhileAnotherProcessRewritesTheLogLandsInTheNewLog) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  const std::string log = LogPath(kKindMemory, id);

  // A second Store on the same root has its own append locks, as another process has: only the
  // flock on the log stands between its rewrite (pruning) and this store's append.
  Store other(root_);
  // Declared before the thread that writes it, so it outlives the thread on every way out of the
  // test. It is read only after the join.
  base::Error append_err;
  std::jthread appender;
  base::Error rewrite_err =
      other.RewriteEventLog(kKindMemory, id, [&](Store::EventLogRewrite& rw) -> base::Error {
        struct stat st;
        EXPECT_EQ(::stat(log.c_str(), &st), 0);
        // Started inside the callback, while the rewrite holds the log's lock; started earlier,
        // the append could finish before the rewrite began.
        appender = std::jthread([&] {
          append_err =
              GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h[1], "", 3));
        });
        bool waiting = false;
        // Waits up to 2000 times 5 ms, about ten seconds, until the system shows a waiter on the
        // old file's inode. Replacing the log sooner could let the append open the new file
        // directly, and the case would not be tested.
        for (int i = 0; i < 2000 && !waiting; ++i) {
          waiting = testutil::FlockWaiterOn(st.st_ino);
          if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(waiting) << "the append never waited for the log's lock";
        // The new log has the same content, so h[1] is still the head and the append must succeed,
        // giving three events.
        const std::string content = ReadFileOrDie(log);
        platform::StringReader reader(content);
        return rw.Replace(reader);
      });
  ASSERT_FALSE(rewrite_err) << rewrite_err.Message();
  appender.join();
  EXPECT_FALSE(append_err) << append_err.Message();
  ExpectChainValid(kKindMemory, id, 3);
}

// Answers from the log for one branch at a time. No log and a branch without events both give an
// empty hash and no error, and the fork on b1 does not change the answer for main.
TEST_F(EventAppend, HeadHashByBranch) {
  const std::string id = MakeArtifact(kKindMemory);
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "").value(), "");  // no log
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  const std::string fork = Append(kKindMemory, NewEvent(id, kEventTypeFork, h[0], "b1", 3));
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "").value(), h[1]);
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "main").value(), h[1]);
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "b1").value(), fork);
  EXPECT_EQ(GetStore().HeadHashByBranch(kKindMemory, id, "b2").value(), "");

  // The line ends with a line feed, so it is a complete line and not a torn tail to be passed
  // over. It names no branch, so the question about b1 fails instead of returning a head that may
  // be out of date.
  AppendRaw(LogPath(kKindMemory, id), "not json\n");
  auto bad = GetStore().HeadHashByBranch(kKindMemory, id, "b1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tcf: parse branch head event: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace torvelin::tcf
