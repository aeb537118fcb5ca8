/*
 * Checks the fold by comparing its encoded result with expected JSON text. Events are built from
 * raw payload strings, so a case can carry broken JSON to show that an event is skipped without
 * being decoded. A table covers how states replace, extend and reset each other; separate tests
 * cover decoding errors, a payload already attached to an event, and the encoded form.
 */
#include "internal/tcf/conversation/conversation_fold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/conversation/conversation_test_util.h"

namespace torvelin::tcf {
namespace {

using base::RawJSON;

// The payload text is stored unparsed, so malformed input surfaces only if the fold decodes it.
// The default empty branch counts as the main one.
Event Ev(std::string id, std::string type, std::string payload, std::string branch = "") {
  Event e;
  e.EventID = std::move(id);
  e.Type = std::move(type);
  e.Payload = RawJSON{std::move(payload)};
  e.Branch = std::move(branch);
  return e;
}

using testutil::Delta;
using testutil::Full;
using testutil::Turns;

// Gives a JSON fragment that ends in a comma, so it must be placed before another member of the
// payload object.
std::string Att(const std::string& hash) {
  return R"("attachments":[{"kind":"image","mimeType":"image/png","contentHash":")" + hash +
         R"(","bytes":3}],)";
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed encoding
// then yields an empty string.
std::string Encoded(const ConversationPayload& p) {
  auto bytes = EncodePayload(p);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? bytes->Bytes : "";
}

TEST(ConversationFold, Table) {
  // In a raw string the \n stays a backslash and an n, which is a JSON escape and not a line feed.
  const std::string opaque = R"({"format":"codex.session.jsonl","content":"line1\nline2"})";
  struct Case {
    const char* Name;
    std::vector<Event> Events;
    bool Found;
    std::string Want;  // the folded payload's JSON when found
  };
  // The snapshot and baseline case traces as a, then s, then s d, then b, then b e: each full
  // state discards what was gathered and each delta extends it. Payloads such as "{not json" and
  // "{bad" sit on event types that must not be decoded, so the case would fail with an error if
  // they were.
  const std::vector<Case> cases = {
      {"empty list", {}, false, ""},
      {"fork and merge only",
       {Ev("e1", "fork", Full({"x"}), "b"), Ev("e2", "merge", Full({"y"}))},
       false,
       ""},
      {"full state drops its content",
       {Ev("e1", "create", Full({"a"}, R"("content":"ignored",)"))},
       true,
       Full({"a"})},
      {"redaction resets",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "redaction", "null")},
       false,
       ""},
      {"state after redaction",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "redaction", "{not json"),
        Ev("e3", "update", Full({"b"}))},
       true,
       Full({"b"})},
      {"full then deltas append entries and attachments in order",
       {Ev("e1", "create", Full({"a"}, Att("h1"))), Ev("e2", "update", Delta({"b"}, Att("h2"))),
        Ev("e3", "update", Delta({"c", "d"}))},
       true,
       R"({"format":"tcf.conversation.v1","events":)" + Turns({"a", "b", "c", "d"}) +
           R"(,"attachments":[{"kind":"image","mimeType":"image/png","contentHash":"h1","bytes":3},)"
           R"({"kind":"image","mimeType":"image/png","contentHash":"h2","bytes":3}]})"},
      {"first event a delta",
       {Ev("e1", "create", Delta({"a"}, Att("h1")))},
       true,
       R"({"format":"tcf.conversation.v1","events":)" + Turns({"a"}) +
           R"(,"attachments":[{"kind":"image","mimeType":"image/png","contentHash":"h1","bytes":3}]})"},
      {"opaque state keeps its content", {Ev("e1", "create", opaque)}, true, opaque},
      {"delta after opaque discards it",
       {Ev("e1", "create", opaque), Ev("e2", "update", Delta({"a"}))},
       true,
       Full({"a"})},
      {"opaque after full replaces it",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "update", opaque)},
       true,
       opaque},
      {"snapshot without payload skipped",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "snapshot", "null"), Ev("e3", "snapshot", "")},
       true,
       Full({"a"})},
      {"snapshot and baseline with payload replace",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "snapshot", Full({"s"})),
        Ev("e3", "update", Delta({"d"})), Ev("e4", "baseline", Full({"b"})),
        Ev("e5", "update", Delta({"e"}))},
       true,
       Full({"b", "e"})},
      {"resolution replaces",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "resolution", Full({"r"}))},
       true,
       Full({"r"})},
      {"same entry in two deltas is kept twice",
       {Ev("e1", "update", Delta({"a"})), Ev("e2", "update", Delta({"a"}))},
       true,
       Full({"a", "a"})},
      {"unknown types are not decoded",
       {Ev("e1", "create", Full({"a"})), Ev("e2", "comment", "{bad"), Ev("e3", "fork", "{bad")},
       true,
       Full({"a"})},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since every case runs through the same assertions.
    SCOPED_TRACE(c.Name);
    auto got = MaterializedConversationPayload(c.Events);
    // Stops the whole table at the first fold that fails, because got has no value to look at
    // afterwards.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Found, c.Found);
    if (c.Found) {
      EXPECT_EQ(Encoded(got->Payload), c.Want);
    } else {
      // A fold that found nothing must hand back a default payload, so entries left over from
      // before a redaction would show up here.
      EXPECT_EQ(Encoded(got->Payload), R"({"format":""})");
    }
  }
}

TEST(ConversationFold, DecodeErrorEndsTheFold) {
  // The last event is a valid full state that would replace everything, so an error here proves
  // the fold stopped at e2 and did not skip it.
  std::vector<Event> events = {Ev("e1", "create", Full({"a"})),
                               Ev("e2", "update", R"({"format":5})"),
                               Ev("e3", "update", Full({"b"}))};
  auto got = MaterializedConversationPayload(events);
  ASSERT_FALSE(got.has_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the cause after the prefix is left open.
  EXPECT_EQ(got.error().Message().rfind("tcf: decode conversation payload (event e2): ", 0), 0u)
      << got.error().Message();

  // An empty payload on a create is a decoding error, not a skipped event.
  std::vector<Event> empty = {Ev("e1", "create", "")};
  EXPECT_FALSE(MaterializedConversationPayload(empty).has_value());
}

TEST(ConversationFold, AttachedFoldIsPreferredAndLeftUnchanged) {
  auto attached = std::make_shared<ConversationPayload>();
  attached->Format = kFormatConversationV1;
  attached->Events.resize(1);
  attached->Events[0].Type = "turn";
  attached->Events[0].Role = "user";
  // The first event's own text is null, so the user entry expected below can come only from the
  // attached payload.
  std::vector<Event> events = {Ev("e1", "update", "null"), Ev("e2", "update", Delta({"b"}))};
  events[0].MaterializedConversation = attached;

  auto got = MaterializedConversationPayload(events);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->Found);
  ASSERT_EQ(got->Payload.Events.size(), 2u);
  EXPECT_EQ(got->Payload.Events[0].Role, "user");
  EXPECT_EQ(attached->Events.size(), 1u);  // the delta went into the fold's own copy
}

TEST(ConversationFold, Bytes) {
  std::vector<Event> events = {Ev("e1", "create", Full({"a<b"}))};
  auto got = MaterializedConversationPayloadBytes(events);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Bytes.Bytes, Full({"a\\u003cb"}));

  // The fork carries a readable full state, yet its type alone keeps it out of the fold.
  std::vector<Event> none = {Ev("e1", "fork", Full({"a"}))};
  got = MaterializedConversationPayloadBytes(none);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->Found);
  EXPECT_TRUE(got->Bytes.empty());

  // Valid JSON but not an object, so decoding fails and the error must come through the encoding
  // step's caller as well.
  std::vector<Event> bad = {Ev("e1", "create", "[1]")};
  EXPECT_FALSE(MaterializedConversationPayloadBytes(bad).has_value());
}

}  // namespace
}  // namespace torvelin::tcf
