/*
 * Checks event encoding, hashing and chain verification against expectations built outside the
 * code under test. Three hand-written canonical lines, digested by the system's sha256sum, anchor
 * MarshalEvent and ComputeHash; those two then serve as the reference for MarshalHashedEvent,
 * whose line is in turn the reference for the streamed WriteHashedEventLine. If the first test
 * fails, the later comparisons therefore prove only that the encoders agree with each other. The
 * chain tests build logs with ChainBuilder, which seals each event as it is added, so a test that
 * edits an event afterwards must compute its hash again unless a wrong hash is the point.
 */
#include "internal/tcf/core/event_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using base::RawJSON;
using base::Time;

// SHA-256 of the bytes by the system's sha256sum: an oracle independent of our code.
std::string Sha256sumOf(const std::string& bytes) {
  // The bytes go through a file in a temporary directory, so quotes and control bytes in them
  // never meet the shell; the path alone is quoted. sha256sum prints the digest before the file
  // name, hence the first 64 characters. The checks here are EXPECT, since ASSERT cannot be used
  // in a function that returns a value.
  testing::TempDir dir;
  const std::string path = dir.Join("line");
  testing::WriteFileOrDie(path, bytes);
  std::string out;
  EXPECT_EQ(testing::RunCommand("sha256sum '" + path + "'", &out), 0);
  return out.substr(0, 64);
}

// Replaces the first empty hash member in the line. This works for the hand-built lines because no
// payload or earlier member in them contains that text; a line whose payload had an empty hash
// member would get the digest in the wrong place.
std::string WithHash(std::string line, const std::string& hash) {
  const std::string empty = "\"hash\":\"\"";
  size_t at = line.find(empty);
  EXPECT_NE(at, std::string::npos);
  return line.replace(at, empty.size(), "\"hash\":\"" + hash + "\"");
}

// Escaping, payload compaction, a non-UTC offset, invalid UTF-8, DEL, controls and every member.
Event TrickyEvent() {
  Event e;
  e.EventID = "01890a5d-ac96-774b-bcce-b302099a8057";
  e.ArtifactID = "01890a5d-ac96-774b-bcce-b302099a8058";
  e.Type = kEventTypeUpdate;
  // The offset is 19800 seconds, so 22:13:20 UTC is written as 03:43:20 on the next day with
  // +05:30. The 123456780 nanoseconds become .12345678, with the trailing zero dropped.
  e.Timestamp = Time::Unix(1700000000, 123456780, 5 * 3600 + 30 * 60);
  e.Provenance.DeviceID = "dev<1>&2";
  e.Provenance.SourceAgent = "claude\tcode";
  e.Provenance.AgentVersion = "1.0\xe2\x80\xa8rc";
  e.Provenance.AdapterVersion =
      "a\xff"
      "b\x7f";
  e.Payload = RawJSON{
      " {\n  \"format\" : \"markdown\",\t\"content\": \"<h1>Tom & Jerry</h1> \\u003c"
      "\xe2\x80\xa9 \xc3\xa9 \xc3\", \"n\" : [ 1.0 , -0, 1e3 ] , \"s\":\"a\\/b\\n\" }\n"};
  e.ParentHash = "ab";
  e.Hash = "ffff";  // ignored by the hash
  e.Branch = "main";
  e.ForkRationale = "why\x01\"q\"\\";
  e.MergeStrategy = "\b\f\n\r";
  e.EventTags = {"a<b>", "tab\there", ""};
  e.AlignedEventID = "x&y";
  return e;
}

// Written by hand, not taken from the encoder, so that a change in the encoding shows up here. The
// raw literals keep their backslashes as text; DEL and the \xc3 bytes are joined in from ordinary
// literals, where hex escapes work. The hash is empty although the event carries one.
const std::string kTrickyLine =
    std::string(
        R"({"eventId":"01890a5d-ac96-774b-bcce-b302099a8057",)"
        R"("artifactId":"01890a5d-ac96-774b-bcce-b302099a8058","type":"update",)"
        R"("timestamp":"2023-11-15T03:43:20.12345678+05:30",)"
        R"("provenance":{"deviceId":"dev\u003c1\u003e\u00262","sourceAgent":"claude\tcode",)"
        R"("agentVersion":"1.0\u2028rc","adapterVersion":"a\ufffdb)") +
    "\x7f" +
    R"("},"payload":{"format":"markdown","content":"\u003ch1\u003eTom \u0026 Jerry\u003c/h1\u003e \u003c\u2029 )" +
    "\xc3\xa9 \xc3" +
    R"(","n":[1.0,-0,1e3],"s":"a\/b\n"},"parentHash":"ab","hash":"","branch":"main",)"
    R"("forkRationale":"why\u0001\"q\"\\","mergeStrategy":"\b\f\n\r",)"
    R"("eventTags":["a\u003cb\u003e","tab\there",""],"alignedEventId":"x\u0026y"})";

// The least an event carries: optional members absent, payload absent, the zero time.
Event MinimalEvent() {
  Event e;
  e.EventID = "e1";
  e.ArtifactID = "a1";
  e.Type = kEventTypeCreate;
  // Filled by position: device, source agent, agent version, adapter version, cause.
  e.Provenance = {"d", "s", "unknown", "1", "sync"};
  return e;
}

// The payload appears as null, and the empty parentHash and hash are still written, while the
// absent members from snapshotState onward leave no trace. The zero time is written as the first
// second of year 1.
const std::string kMinimalLine =
    R"({"eventId":"e1","artifactId":"a1","type":"create","timestamp":"0001-01-01T00:00:00Z",)"
    R"("provenance":{"deviceId":"d","sourceAgent":"s","agentVersion":"unknown",)"
    R"("adapterVersion":"1","causedBy":"sync"},"payload":null,"parentHash":"","hash":""})";

// Every optional member set, to pin their order.
Event FullEvent() {
  Event e = MinimalEvent();
  e.Type = "merge";
  e.Timestamp = Time::Unix(1700000000, 500000000);
  // Clears the cause set by MinimalEvent, so that the expected line also shows an empty causedBy
  // being left out of the provenance object.
  e.Provenance.CausedBy.clear();
  e.Payload = RawJSON{"[]"};
  e.ParentHash = "p";
  e.SnapshotState = "sha256:00";
  e.Branch = "b1";
  e.ForkFromEventID = "f1";
  e.ForkSourceBranch = "fs";
  e.ForkOriginAgent = "fo";
  e.ForkRationale = "fr";
  e.MergeFromBranch = "mb";
  e.MergeFromHash = "mh";
  e.MergeStrategy = "ms";
  e.MergeResolutionNotes = "mn";
  e.EventTags = {"t"};
  e.AlignedHead = "ah";
  e.AlignedEventID = "ae";
  return e;
}

const std::string kFullLine =
    R"({"eventId":"e1","artifactId":"a1","type":"merge","timestamp":"2023-11-14T22:13:20.5Z",)"
    R"("provenance":{"deviceId":"d","sourceAgent":"s","agentVersion":"unknown",)"
    R"("adapterVersion":"1"},"payload":[],"parentHash":"p","hash":"","snapshotState":"sha256:00",)"
    R"("branch":"b1","forkFromEventId":"f1","forkSourceBranch":"fs","forkOriginAgent":"fo",)"
    R"("forkRationale":"fr","mergeFromBranch":"mb","mergeFromHash":"mh","mergeStrategy":"ms",)"
    R"("mergeResolutionNotes":"mn","eventTags":["t"],"alignedHead":"ah","alignedEventId":"ae"})";

TEST(ComputeHash, MatchesHandBuiltCanonicalLine) {
  struct Case {
    const char* Name;
    Event Input;
    std::string Line;
  } cases[] = {
      {"tricky", TrickyEvent(), kTrickyLine},
      {"minimal", MinimalEvent(), kMinimalLine},
      {"full", FullEvent(), kFullLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto hash = ComputeHash(c.Input);
    ASSERT_TRUE(hash.has_value()) << hash.error().Message();
    // A digest mismatch says that some byte differs but not which one; the comparison of the whole
    // line further down shows the text itself.
    EXPECT_EQ(*hash, Sha256sumOf(c.Line));

    // The log line is the same form, carrying the hash.
    Event sealed = c.Input;
    sealed.Hash = *hash;
    auto line = MarshalEvent(sealed);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(*line, WithHash(c.Line, *hash));
  }
}

TEST(ComputeHash, CoversOnlyTheCanonicalForm) {
  const Event base = TrickyEvent();
  const std::string h = *ComputeHash(base);

  // The base event carries the hash ffff and this copy none, so equal digests show that the stored
  // value has no influence.
  Event stored = base;
  stored.Hash.clear();
  EXPECT_EQ(*ComputeHash(stored), h) << "the stored hash is not hashed";

  Event attached = base;
  auto folded = std::make_shared<ConversationPayload>();
  folded->Format = kFormatConversationV1;
  attached.MaterializedConversation = folded;
  EXPECT_EQ(*ComputeHash(attached), h) << "the attached conversation is not hashed";

  Event respaced = base;
  respaced.Payload = RawJSON{*base::Compact(base.Payload.Bytes)};
  EXPECT_EQ(*ComputeHash(respaced), h) << "payload white space is not significant";

  Event reordered = MinimalEvent();
  reordered.Payload = RawJSON{R"({"content":"c","format":"markdown"})"};
  Event ordered = MinimalEvent();
  ordered.Payload = RawJSON{R"({"format":"markdown","content":"c"})"};
  EXPECT_NE(*ComputeHash(reordered), *ComputeHash(ordered)) << "payload member order counts";

  // An empty branch is left out of the line while "main" is written, so the digests differ even
  // though VerifyChain treats both as the same branch. Filling in a default branch on a stored
  // event would thus break its hash.
  Event implicit_main = MinimalEvent();
  Event explicit_main = MinimalEvent();
  explicit_main.Branch = "main";
  EXPECT_NE(*ComputeHash(implicit_main), *ComputeHash(explicit_main));

  Event utc = MinimalEvent();
  utc.Timestamp = Time::Unix(1700000000, 0);
  Event shifted = utc;
  // The same instant under another offset: 22:13:20Z becomes 23:13:20+01:00. Normalizing a stored
  // timestamp to UTC would therefore change the event's hash.
  shifted.Timestamp = utc.Timestamp.In(3600);
  EXPECT_NE(*ComputeHash(utc), *ComputeHash(shifted)) << "the offset text is covered";
}

TEST(ComputeHash, FailsForUnencodableEvents) {
  Event bad_payload = MinimalEvent();
  bad_payload.Payload = RawJSON{"{\"a\":"};
  Event year_10000 = MinimalEvent();
  year_10000.Timestamp = Time::Unix(253402300800, 0);  // 10000-01-01T00:00:00Z
  for (const Event& e : {bad_payload, year_10000}) {
    auto hash = ComputeHash(e);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().Message().starts_with("tcf: marshal event for hash: "))
        << hash.error().Message();
  }
}

// The line the store writes, from one encoding, is byte for byte the hash-then-marshal line,
// whatever the payload holds (members named hash, escapes, a payload long enough to be sized
// first) and with members after the hash.
TEST(MarshalHashedEvent, IsTheLineOfComputeHashThenMarshalEvent) {
  Event tricky = TrickyEvent();
  Event hash_keys = MinimalEvent();
  // An empty hash member occurs here at the top of the payload, in a nested object and inside a
  // string, and the branch after the event's own hash repeats the text. The digest must go into
  // the event's member and leave these alone.
  hash_keys.Payload = RawJSON{R"({"format":"x","hash":"","e":[{"hash":""},",\"hash\":\"\""]})"};
  hash_keys.Branch = R"(b,"hash":"")";
  Event long_payload = TrickyEvent();
  std::string text;
  // Of the 20000 rounds, 2858 add the four characters that need escaping, 6 bytes that become 24
  // in the line. The text thus grows from 171426 to 222870 bytes, so a buffer sized from the raw
  // payload length alone would be too small.
  for (int i = 0; i < 20000; ++i) text += i % 7 == 0 ? "<&>\u2028" : "row text ";
  long_payload.Payload = RawJSON{R"({"format":"tcf.conversation.v1","events":[{"text":")" + text +
                                 R"("}],"hash":""})"};
  // Each event is taken by value because MarshalHashedEvent sets the hash on the event it is
  // given.
  for (Event e : {tricky, hash_keys, long_payload, MinimalEvent()}) {
    Event before = e;
    before.Hash = *ComputeHash(before);
    auto want = MarshalEvent(before);
    ASSERT_TRUE(want.has_value());
    // A leftover hash must reach neither the digest nor the line, and must be replaced on the
    // event.
    e.Hash = "stale";
    auto line = MarshalHashedEvent(e);
    ASSERT_TRUE(line.has_value()) << line.error().Message();
    EXPECT_EQ(*line, *want);
    EXPECT_EQ(e.Hash, before.Hash);
  }
  Event bad = MinimalEvent();
  bad.Payload = RawJSON{"{\"a\":"};
  auto line = MarshalHashedEvent(bad);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().Message().starts_with("tcf: marshal event for hash: "));
}

// The line written a payload piece at a time is MarshalHashedEvent's, however the payload is cut
// (members named payload or hash in it, or in a string before it); a line too long, or a failing
// payload writer, fails.
TEST(WriteHashedEventLine, IsTheLineOfMarshalHashedEvent) {
  Event payload_keys = MinimalEvent();
  // The cause precedes the payload in the line and imitates the payload and parentHash members.
  // With the same names inside the payload and in the branch, this checks that the payload is put
  // in at the right place.
  payload_keys.Provenance.CausedBy = R"(x,"payload":0,"parentHash":"")";
  payload_keys.Payload = RawJSON{R"({"payload":0,"hash":"","e":[",\"payload\":0,"]})"};
  payload_keys.Branch = R"(b,"hash":"")";
  Event long_payload = TrickyEvent();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i % 7 == 0 ? "<&>\u2028" : "row text ";
  long_payload.Payload =
      RawJSON{R"({"format":"tcf.conversation.v1","events":[{"text":")" + text + R"("}]})"};
  for (const Event& e : {TrickyEvent(), payload_keys, long_payload, MinimalEvent()}) {
    Event marshalled = e;
    auto want = MarshalHashedEvent(marshalled);
    ASSERT_TRUE(want.has_value());
    // The payload as the line holds it (an empty one as null).
    std::string compact = e.Payload.empty() ? "null" : "";
    // The writer's pieces enter the line as they stand, so they must already have the compact,
    // escaped form that MarshalHashedEvent gives the payload.
    if (!e.Payload.empty()) {
      ASSERT_FALSE(base::AppendCompact(compact, e.Payload.Bytes, true));
    }
    // One-byte pieces cut through every escape and multi-byte character, and seven-byte pieces
    // fall at shifting places. The last size is never zero, which would keep the loop below from
    // advancing, because an empty payload is handed over as null.
    for (size_t piece : {size_t{1}, size_t{7}, compact.size()}) {
      SCOPED_TRACE(piece);
      Event streamed = e;
      // Emptied so that the payload bytes in the result can only have come from the writer.
      streamed.Payload = RawJSON{};
      streamed.Hash = "stale";
      std::string line;
      base::Error err = WriteHashedEventLine(
          streamed,
          [&](const PutBytes& put) -> base::Error {
            for (size_t at = 0; at < compact.size(); at += piece) {
              TV_TRY_ERR(put(std::string_view(compact).substr(at, piece)));
            }
            return {};
          },
          kMaxEventLineBytes,
          [&](std::string_view bytes) -> base::Error {
            line += bytes;
            return {};
          });
      ASSERT_FALSE(err) << err.Message();
      // The line feed is handed to out but is not part of the hashed bytes, so the hash still
      // equals that of the line without it.
      EXPECT_EQ(line, *want + "\n");
      EXPECT_EQ(streamed.Hash, marshalled.Hash);
    }
  }
  Event e = long_payload;
  auto want = MarshalHashedEvent(e);
  ASSERT_TRUE(want.has_value());
  std::string compact;
  ASSERT_FALSE(base::AppendCompact(compact, e.Payload.Bytes, true));
  const PayloadWriter whole = [&](const PutBytes& put) { return put(compact); };
  const PutBytes ignore = [](std::string_view) { return base::Error(); };
  // With its line feed the line is one byte longer than allowed.
  base::Error err = WriteHashedEventLine(e, whole, static_cast<std::int64_t>(want->size()), ignore);
  EXPECT_EQ(err.Message(),
            fmt::format("tcf: marshal event: event line exceeds {} bytes", want->size()));
  // The payload writer fails before handing over a byte, and its error comes back without a
  // prefix.
  err = WriteHashedEventLine(
      e, [](const PutBytes&) { return base::NewError("rollout gone"); }, kMaxEventLineBytes,
      ignore);
  EXPECT_EQ(err.Message(), "rollout gone");
}

// ---- VerifyChain ------------------------------------------------------------------------------

class ChainBuilder {
 public:
  // Appends an event and seals it with its computed hash; returns its hash.
  std::string Add(Event e) {
    // The number is the event's index, so the first event is ev0 and error messages can be
    // predicted. Identifier, artifact, timestamp and provenance given by the caller are
    // overwritten; a test that needs its own must set them on Events afterwards and seal again.
    // The hash comes last because it covers the other members.
    e.EventID = "ev" + std::to_string(Events.size());
    e.ArtifactID = "a1";
    e.Timestamp = Time::Unix(1700000000 + static_cast<int64_t>(Events.size()), 0);
    e.Provenance = {"d", "s", "1", "1", ""};
    e.Hash = *ComputeHash(e);
    Events.push_back(e);
    return e.Hash;
  }
  std::string Add(const std::string& type, const std::string& branch, const std::string& parent,
                  const std::string& payload = R"({"format":"markdown","content":"x"})") {
    Event e;
    e.Type = type;
    e.Branch = branch;
    // The parent is taken as given and not checked against the branch's head, which lets the tests
    // build broken chains.
    e.ParentHash = parent;
    e.Payload = RawJSON{payload};
    return Add(e);
  }
  std::string Baseline(const std::string& branch, const std::string& parent,
                       const std::string& aligned_head, const std::string& aligned_id = "remote",
                       const std::string& payload = R"({"format":"markdown","content":"b"})") {
    Event e;
    e.Type = kEventTypeBaseline;
    e.Branch = branch;
    // The parent is the head the baseline is checked against; the aligned head is what the
    // branch's next event must name as its parent.
    e.ParentHash = parent;
    e.AlignedHead = aligned_head;
    e.AlignedEventID = aligned_id;
    e.Payload = RawJSON{payload};
    return Add(e);
  }

  // Public so that tests can alter an event after it was sealed.
  std::vector<Event> Events;
};

TEST(VerifyChain, AcceptsValidChains) {
  EXPECT_TRUE(VerifyChain({}).Ok());

  ChainBuilder c;
  const std::string h0 = c.Add("create", "", "");
  const std::string h1 = c.Add("update", "main", h0);  // "main" and "" are one branch
  c.Add("fork", "b1", h0, "null");                     // a fork may name any earlier event
  // The fork's own hash becomes the head of b1, so the next event there names it and not the
  // fork's parent.
  const std::string f1 = c.Events.back().Hash;
  c.Add("update", "b1", f1);
  c.Baseline("", h1, "aligned-main");
  c.Add("update", "", "aligned-main");  // after a baseline the head is its alignedHead
  c.Baseline("b2", "", "aligned-b2");   // a recovery baseline opens a branch
  c.Add("redaction", "b2", "aligned-b2");
  // Event 5 is the update after the main baseline. Events 6 and 7 are on b2 and leave the head of
  // main where it was, so its hash is still the right parent here. A type without rules of its own
  // is chained like an update.
  c.Add("custom-type", "", c.Events[5].Hash);
  base::Error err = VerifyChain(c.Events);
  EXPECT_TRUE(err.Ok()) << err.Message();
}

TEST(VerifyChain, ReportsFirstViolation) {
  struct Case {
    const char* Name;
    std::function<void(ChainBuilder&)> Build;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"stored hash differs",
       [](ChainBuilder& c) {
         c.Add("create", "", "");
         // Not sealed again, so the stored hash no longer fits the event.
         c.Events[0].Hash = "00";
       },
       "tcf: event 0 (ev0): Hash \"00\" does not match recomputed \"<recomputed0>\""},
      {"first main event has a parent", [](ChainBuilder& c) { c.Add("create", "", "p0"); },
       "tcf: event 0 (ev0): ParentHash \"p0\" does not match head of branch \"main\" (\"\")"},
      {"parent is the baseline's own hash",
       [](ChainBuilder& c) {
         const std::string h0 = c.Add("create", "", "");
         const std::string b = c.Baseline("", h0, "aligned");
         c.Add("update", "", b);
       },
       "tcf: event 2 (ev2): ParentHash \"<hash1>\" does not match head of branch \"main\" "
       "(\"aligned\")"},
      {"fork onto existing main",
       [](ChainBuilder& c) {
         // The parent is a valid earlier event, so what fails is opening a branch that exists
         // already.
         const std::string h0 = c.Add("create", "", "");
         c.Add("fork", "main", h0);
       },
       "tcf: event 1 (ev1): fork onto branch \"main\" which already exists"},
      {"fork with empty parent",
       [](ChainBuilder& c) {
         c.Add("create", "", "");
         c.Add("fork", "b1", "");
       },
       "tcf: event 1 (ev1): fork ParentHash \"\" does not reference a prior event"},
      {"non-fork opens a branch",
       [](ChainBuilder& c) {
         const std::string h0 = c.Add("create", "", "");
         c.Add("update", "b1", h0);
       },
       "tcf: event 1 (ev1): non-fork event is first on non-main branch \"b1\" (only a fork or "
       "recovery baseline may introduce a branch)"},
      {"branch baseline with a parent is no recovery baseline",
       [](ChainBuilder& c) {
         const std::string h0 = c.Add("create", "", "");
         c.Baseline("b1", h0, "aligned");
       },
       "tcf: event 1 (ev1): non-fork event is first on non-main branch \"b1\" (only a fork or "
       "recovery baseline may introduce a branch)"},
      {"branch baseline with null payload is no recovery baseline",
       [](ChainBuilder& c) { c.Baseline("b1", "", "aligned", "remote", "null"); },
       "tcf: event 0 (ev0): non-fork event is first on non-main branch \"b1\" (only a fork or "
       "recovery baseline may introduce a branch)"},
      {"baseline without alignedHead", [](ChainBuilder& c) { c.Baseline("", "", ""); },
       "tcf: event 0 (ev0): baseline event has empty alignedHead"},
      {"baseline without alignedEventId",
       [](ChainBuilder& c) { c.Baseline("", "", "aligned", ""); },
       "tcf: event 0 (ev0): baseline event has empty alignedEventId"},
      {"baseline on main with null payload",
       [](ChainBuilder& c) { c.Baseline("", "", "aligned", "remote", "null"); },
       "tcf: event 0 (ev0): baseline event has no full-state payload"},
      {"baseline on main without payload",
       [](ChainBuilder& c) { c.Baseline("", "", "aligned", "remote", ""); },
       "tcf: event 0 (ev0): baseline event has no full-state payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ChainBuilder chain;
    c.Build(chain);
    // Hashes known only once the chain is built.
    std::string want = c.Want;
    // Replaces the first occurrence of a mark and leaves a text without the mark unchanged, so
    // both marks can be tried on every case.
    auto fill = [&](const std::string& mark, const std::string& value) {
      if (size_t at = want.find(mark); at != std::string::npos)
        want.replace(at, mark.size(), value);
    };
    fill("<hash1>", chain.Events.size() > 1 ? chain.Events[1].Hash : "");
    // The stored hash is not covered, so this gives the digest the event had before its hash was
    // altered.
    fill("<recomputed0>", *ComputeHash(chain.Events[0]));
    base::Error err = VerifyChain(chain.Events);
    ASSERT_FALSE(err.Ok());
    EXPECT_EQ(err.Message(), want);
  }
}

TEST(VerifyChain, ForkParentMustComeEarlier) {
  // The fork names the hash of the event that follows it in the list.
  ChainBuilder c;
  const std::string h0 = c.Add("create", "", "");
  Event fork;
  fork.Type = kEventTypeFork;
  fork.Branch = "b1";
  c.Add(fork);
  const std::string h2 = c.Add("update", "", h0);
  // The fork was added with an empty parent because the hash of the later event was not known yet.
  // That event names h0 as its parent, so changing the fork does not alter it. Sealing the fork
  // again lets the check get past its hash and reach the parent rule.
  c.Events[1].ParentHash = h2;
  c.Events[1].Hash = *ComputeHash(c.Events[1]);
  base::Error err = VerifyChain(c.Events);
  EXPECT_EQ(err.Message(),
            "tcf: event 1 (ev1): fork ParentHash \"" + h2 + "\" does not reference a prior event");
}

TEST(VerifyChain, ReportsUnencodableEvent) {
  ChainBuilder c;
  c.Add("create", "", "");
  // Broken after sealing, since Add needs an event that can be encoded. The expected message is
  // ComputeHash's own with the index and identifier in front.
  c.Events[0].Payload = RawJSON{"{"};
  base::Error err = VerifyChain(c.Events);
  auto direct = ComputeHash(c.Events[0]);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(err.Message(), "tcf: event 0 (ev0): " + direct.error().Message());
}

TEST(VerifyChain, LogLinesReadBackStillVerify) {
  // Write every event as its log line, read the lines back and verify the decoded chain: the
  // payload bytes, the offset of the timestamp and every member must survive the round trip.
  ChainBuilder c;
  Event first;
  first.Type = kEventTypeCreate;
  first.Payload = RawJSON{"{ \"format\": \"markdown\", \"content\": \"<&>\xe2\x80\xa8\" }"};
  const std::string h0 = c.Add(first);
  c.Add("fork", "b1", h0, "");
  c.Events.back().ForkFromEventID = "ev0";
  c.Events.back().Hash = *ComputeHash(c.Events.back());
  c.Baseline("", h0, "aligned");
  c.Events.back().EventTags = {"pinned", "x<y"};
  // Written as 15:13:20.000000042-07:00, so both the nanoseconds and the offset must survive. It
  // is also earlier than the fork before it (1700000001), which shows that the chain follows list
  // order and not time.
  c.Events.back().Timestamp = Time::Unix(1700000000, 42, -7 * 3600);
  c.Events.back().Hash = *ComputeHash(c.Events.back());

  std::vector<Event> read_back;
  for (const Event& e : c.Events) {
    auto line = MarshalEvent(e);
    ASSERT_TRUE(line.has_value());
    Event decoded;
    ASSERT_TRUE(base::DecodeJson(*line, &decoded).Ok()) << *line;
    // The decoded payload holds the compact, escaped bytes from the line, not the spaced original.
    // Encoding it again must change nothing, or the stored hash would fail once a log is read
    // back.
    EXPECT_EQ(*MarshalEvent(decoded), *line);
    read_back.push_back(decoded);
  }
  base::Error err = VerifyChain(read_back);
  EXPECT_TRUE(err.Ok()) << err.Message();
}

}  // namespace
}  // namespace torvelin::tcf
