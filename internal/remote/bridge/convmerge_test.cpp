/*
 * Checks the key, classification, union and replay functions on small hand-built conversations,
 * mostly through tables of named cases that a single loop runs. Short builders make the entries
 * and attachments, With derives a variant from one of them, and Json turns results into text so
 * that whole records can be compared. One test takes its expected keys from a separate Python
 * script, so the key format is not measured only against the code that produces it. Inline
 * attachment data has no place in the JSON and is therefore checked on its own.
 */
#include "internal/remote/bridge/convmerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/tcf/conversation/legacy_repair.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::bridge {
namespace {

using base::Time;
using tcf::Attachment;
using tcf::ConversationEvent;
using List = std::vector<ConversationEvent>;

// An entry; ts 0 is the zero time, otherwise seconds after 2024-01-01T00:00:00Z.
ConversationEvent E(const std::string& type, const std::string& role, const std::string& text,
                    int64_t ts) {
  ConversationEvent e;
  e.Type = type;
  e.Role = role;
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  // With ts 10 this is Unix second 1704067210. Since 0 selects the zero time, the first second of
  // 2024 itself cannot be built here.
  e.Timestamp = ts == 0 ? Time() : Time::Unix(1704067200 + ts, 0);
  return e;
}
ConversationEvent U(const std::string& text, int64_t ts) { return E("turn", "user", text, ts); }
ConversationEvent A(const std::string& text, int64_t ts) {
  return E("turn", "assistant", text, ts);
}
template <class F>
ConversationEvent With(ConversationEvent e, F change) {
  // The entry came in by value, so the one passed by the caller stays unchanged and can serve in
  // further cases.
  change(e);
  return e;
}

std::string Json(const auto& v) {
  auto json = base::EncodeJson(v);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; a failure is
  // recorded and the empty string returned.
  EXPECT_TRUE(json.has_value());
  return json ? *json : "";
}

// The entry keys of a 50-entry fixture (offsets, fractions, the zero time, instants that wrap the
// 64-bit nanosecond count, absent content, escapes the JSON writer makes) against
// testdata/conversation_keys.py, which computes them from the rule alone.
TEST(ConversationEventKey, MatchesIndependentComputation) {
  const std::string fixture = TV_TESTDATA_DIR "/conversation_keys_fixture.json";
  List entries;
  base::Error err = base::DecodeJson(testing::ReadFileOrDie(fixture), &entries);
  ASSERT_FALSE(err) << err.Message();
  // Guards against a shortened fixture, which both computations would read alike and agree on.
  ASSERT_EQ(entries.size(), 50u);

  std::string out;
  // The script gets the same fixture path as the C++ side and prints its keys as a JSON list. A
  // non-zero exit stops the test before that output is decoded.
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 " TV_TESTDATA_DIR "/conversation_keys.py " + fixture, &out),
            0)
      << "conversation_keys.py failed";
  std::vector<std::string> want;
  err = base::DecodeJson(out, &want);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ConversationEventKeys(entries), want);
}

TEST(ConversationEventKey, WhatTheKeyCovers) {
  const ConversationEvent base = U("hello <world> & more", 5);
  struct Case {
    const char* Name;
    ConversationEvent Other;
    bool Same;
  };
  // Each case departs from base, and Same says whether the key must survive the change. Moving to
  // another offset keeps the instant and so the nanosecond count, whereas one added nanosecond
  // changes it. Moving the text into the data member keeps the words but alters the block's JSON,
  // so the key must differ.
  const std::vector<Case> cases = {
      {"fields outside the key",
       With(base,
            [](auto& e) {
              e.CallID = "c1";
              e.ToolName = "Bash";
              e.Input = base::RawJSON{R"({"a":1})"};
              e.IsError = true;
              e.Tags = {"x"};
              e.NativeExtras = base::RawJSON{R"({"uuid":"u"})"};
              e.BranchID = "side";
              e.SourceEventID = "s";
              e.MergedBranchIDs = {"m"};
              e.SnapshotState = "sha256:00";
            }),
       true},
      {"the same instant in another offset",
       With(base, [](auto& e) { e.Timestamp = e.Timestamp.In(-5 * 3600); }), true},
      {"another timestamp",
       With(base, [](auto& e) { e.Timestamp = e.Timestamp.Add(std::chrono::nanoseconds(1)); }),
       false},
      {"another role", With(base, [](auto& e) { e.Role = "assistant"; }), false},
      {"another type", With(base, [](auto& e) { e.Type = "system_note"; }), false},
      {"text moved to data",
       With(base, [](auto& e) { e.Content = {{"text", "", "hello <world> & more"}}; }), false},
      {"no content", With(base, [](auto& e) { e.Content.clear(); }), false},
      {"a second block", With(base, [](auto& e) { e.Content.push_back({"text", "", ""}); }), false},
  };
  const std::string key = ConversationEventKey(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Comparing the equality with Same lets one table hold both the cases that must match and
    // those that must not.
    EXPECT_EQ(ConversationEventKey(c.Other) == key, c.Same);
  }
  // The zero time wraps to a negative nanosecond count (year 1 is far below the 64-bit range).
  EXPECT_TRUE(ConversationEventKey(U("x", 0)).starts_with("-6795364578871345152\x1f"));
  // The count above is -62135596800 seconds times 10^9, brought into the signed 64-bit range by
  // adding 2^64 three times. What follows the separator is the 32-byte digest as 64 hex digits.
  EXPECT_EQ(key.substr(key.find('\x1f') + 1).size(), 64u);
}

TEST(ClassifyConversationEvents, Table) {
  // b and c share role, type and timestamp, so only their text tells their keys apart.
  const ConversationEvent a = U("a", 1), b = A("b", 2), c = A("c", 2);
  struct Case {
    const char* Name;
    List Local, Inbound;
    ConversationRelation Want;
  };
  // The last four cases all diverge, by different routes: two have equal lengths with a difference
  // at some position, and two have a shorter list that does not match the start of the longer.
  // Tags lie outside the key, so the tagged copy of b still counts as the same entry.
  const std::vector<Case> cases = {
      {"two empty lists", {}, {}, ConversationRelation::kSame},
      {"equal lists", {a, b}, {a, b}, ConversationRelation::kSame},
      {"equal except outside the key",
       {a, b},
       {a, With(b, [](auto& e) { e.Tags = {"t"}; })},
       ConversationRelation::kSame},
      {"inbound a prefix", {a, b}, {a}, ConversationRelation::kInboundBehind},
      {"inbound empty", {a}, {}, ConversationRelation::kInboundBehind},
      {"local a prefix", {a}, {a, b}, ConversationRelation::kInboundAhead},
      {"local empty", {}, {a}, ConversationRelation::kInboundAhead},
      {"equal lengths that differ", {a, b}, {a, c}, ConversationRelation::kDiverged},
      {"inbound shorter, not a prefix", {a, b}, {b}, ConversationRelation::kDiverged},
      {"local shorter, not a prefix", {b}, {a, b}, ConversationRelation::kDiverged},
      {"same entries, other order", {a, b}, {b, a}, ConversationRelation::kDiverged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ClassifyConversationEvents(c.Local, c.Inbound), c.Want);
  }
}

TEST(UnionConversationEvents, Table) {
  const ConversationEvent hello = U("hello", 10);
  // Has the same key as hello but different JSON, which makes it visible which of the two copies a
  // union kept.
  const ConversationEvent hello_tagged = With(hello, [](auto& e) {
    e.CallID = "c9";
    e.Tags = {"inbound"};
    e.NativeExtras = base::RawJSON{R"({"k":1})"};
  });
  const ConversationEvent hello_later = U("hello", 20);
  const ConversationEvent reply = A("hi", 15);
  const ConversationEvent untimed = A("no time", 0);
  // Two entries at one instant, one per side (a single entry carries no legacy re-timestamp
  // signature, so the ordinary union applies): ordered by the digest part of their keys.
  const ConversationEvent tie_x = U("tie x", 30), tie_y = A("tie y", 30);
  // The digest order cannot be read off the texts, so the expected order is computed from the
  // keys.
  const bool x_first = ConversationEventKey(tie_x) < ConversationEventKey(tie_y);
  const List tie_order = x_first ? List{tie_x, tie_y} : List{tie_y, tie_x};
  struct Case {
    const char* Name;
    List Local, Inbound, Want;
  };
  // The list united with itself brings in six entries but only three keys, and comes out ordered
  // by the seconds 10, 15 and 20. The untimed entry sorts first because its instant lies in year
  // 1. Swapping the sides of the tie must not change the result, since the key decides there and
  // not the side.
  const std::vector<Case> cases = {
      {"one key: the local entry survives", {hello}, {hello_tagged}, {hello}},
      {"the same text at two times", {hello_later}, {hello}, {hello, hello_later}},
      // Repeats share a timestamp; a shared real timestamp is the legacy re-timestamp signature,
      // which hands the pair to the repair (below), so the plain case is an untimed one.
      {"a repeat within one list", {untimed, untimed}, {}, {untimed}},
      {"a list with itself",
       {hello_later, reply, hello},
       {hello_later, reply, hello},
       {hello, reply, hello_later}},
      {"untimed entries first", {hello}, {untimed}, {untimed, hello}},
      {"a tie, local first", {tie_x}, {tie_y}, tie_order},
      {"a tie, inbound first", {tie_y}, {tie_x}, tie_order},
      {"interleaved by time", {hello, hello_later}, {reply}, {hello, reply, hello_later}},
      {"both empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Whole JSON and not keys: hello and its tagged copy share a key, so comparing keys could not
    // show that the local one survived.
    EXPECT_EQ(Json(UnionConversationEvents(c.Local, c.Inbound)), Json(c.Want));
  }
}

TEST(UnionConversationEvents, LegacyRepairAnswersFirst) {
  // A re-import stamped every entry with one time; the repair returns the first import, where
  // the ordinary union would keep both copies of every entry.
  const List first = {U("hi", 1), A("hello", 2), U("fix it", 3), A("done", 4)};
  // The same four texts as the first import, all stamped at second 50, so none of them shares a
  // key with its original.
  const List reimport = {U("hi", 50), A("hello", 50), U("fix it", 50), A("done", 50)};
  auto repaired = tcf::RepairLegacyRetimestampedConversation(reimport, first);
  // Asserted because the value is dereferenced below, and because the test means nothing if the
  // repair does not apply to this pair.
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(Json(UnionConversationEvents(reimport, first)), Json(*repaired));
  // The ordinary union would hold eight entries here, four from each list.
  EXPECT_EQ(UnionConversationEvents(reimport, first).size(), 4u);
}

Attachment Att(const std::string& hash, std::string data = "", std::string filename = "") {
  Attachment a;
  a.Kind = "image";
  a.MimeType = "image/png";
  a.ContentHash = hash;
  // Fixed whatever the data, so two attachments that differ only in inline data have the same
  // JSON.
  a.Bytes = 3;
  a.Filename = std::move(filename);
  a.Data.assign(data.begin(), data.end());
  return a;
}

TEST(UnionConversationAttachments, Table) {
  // r has the content hash of p but also a filename, which is part of the JSON and so makes it a
  // different attachment.
  const Attachment p = Att("aa"), q = Att("bb"), r = Att("aa", "", "r.png");
  struct Case {
    const char* Name;
    std::vector<Attachment> Local, Inbound, Want;
  };
  // Two local copies and one inbound give max(2, 1) = 2. The pair with different inline data
  // shares one key, counted once on each side, and comes out as a single attachment without data.
  // Where r precedes p, the order follows the JSON texts and not the inputs.
  const std::vector<Case> cases = {
      {"twice local, once inbound", {p, p}, {p}, {p, p}},
      {"once local, three times inbound", {p}, {p, p, p}, {p, p, p}},
      {"disjoint, in key order", {q}, {p}, {p, q}},
      {"a JSON field makes another attachment", {p}, {r}, {r, p}},
      {"inline data does not count", {Att("aa", "one")}, {Att("aa", "two")}, {p}},
      {"both empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto got = UnionConversationAttachments(c.Local, c.Inbound);
    EXPECT_EQ(Json(got), Json(c.Want));
    // The JSON comparison above cannot see inline data, so its removal is checked directly.
    for (const auto& a : got) EXPECT_TRUE(a.Data.empty());
    // Independent of the order of either input.
    std::vector<Attachment> local(c.Local.rbegin(), c.Local.rend());
    std::vector<Attachment> inbound(c.Inbound.rbegin(), c.Inbound.rend());
    // Reversing the lists changes neither the counts nor the key order, so the same result is
    // expected.
    EXPECT_EQ(Json(UnionConversationAttachments(local, inbound)), Json(c.Want));
  }
}

TEST(ConversationAttachmentKeys, SameAttachmentsInAnyOrder) {
  const Attachment p = Att("aa"), q = Att("bb");
  // Both lists hold p once and q twice, in different positions.
  const std::vector<Attachment> one = {q, p, q}, two = {q, q, p};
  EXPECT_EQ(ConversationAttachmentKeys(one), ConversationAttachmentKeys(two));
  // The same two attachments, but q only once: repetition must count, not just presence.
  const std::vector<Attachment> fewer = {q, p};
  EXPECT_NE(ConversationAttachmentKeys(one), ConversationAttachmentKeys(fewer));
  // The key is the attachment's JSON, inline data not included.
  EXPECT_EQ(ConversationAttachmentKeys(std::vector<Attachment>{Att("aa", "data")}),
            std::vector<std::string>{Json(p)});
}

TEST(InboundOnlyReplaysLocalTurns, Table) {
  const ConversationEvent a = U("a", 1);
  struct Case {
    const char* Name;
    List Local, Inbound;
    bool Want;
  };
  // Only the tail beyond the local length matters. For local a, b and inbound a, b, b, a the tail
  // is b, a, and its order does not matter. The tagged copy of a would have the same event key,
  // yet its JSON differs, so it is no replay. The tool call matches a local entry exactly but is
  // refused for its type. In the last case the unrelated first entry is skipped and only the
  // second, a, is compared.
  const std::vector<Case> cases = {
      {"a repeated identical turn", {a}, {a, a}, true},
      {"repeats of several local turns", {a, A("b", 2)}, {a, A("b", 2), A("b", 2), a}, true},
      {"another timestamp", {a}, {a, U("a", 2)}, false},
      {"another field", {a}, {a, With(a, [](auto& e) { e.Tags = {"t"}; })}, false},
      {"a tool call identical to a local one",
       {E("tool_call", "assistant", "ls", 1)},
       {E("tool_call", "assistant", "ls", 1), E("tool_call", "assistant", "ls", 1)},
       false},
      {"equal lengths", {a}, {a}, false},
      {"inbound shorter", {a, a}, {a}, false},
      {"the first len(local) entries are not looked at", {a}, {U("other", 7), a}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(InboundOnlyReplaysLocalTurns(c.Local, c.Inbound), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::remote::bridge
