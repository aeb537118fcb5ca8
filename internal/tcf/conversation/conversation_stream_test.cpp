/*
 * Exercises the piecewise reading of a conversation's state line at two levels. The first tests
 * feed ForEachConversationStateEvent from strings in memory, over several chunk sizes and over
 * lines of the wrong shape, with ReadLine gathering the events, figures and error of a pass. The
 * last test appends events to a store and goes through LongConversationState, which has to find
 * the line itself and give the same events on a second pass.
 */
#include "internal/tcf/conversation/conversation_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::tcf {
namespace {

using base::RawJSON;
using testutil::Delta;
using testutil::Full;
using testutil::NewEvent;

// Events of every kind a state holds, with texts that look like the skeleton ("}]\"{[") and
// escapes, so that a reader that lost its place inside a string shows it.
std::vector<ConversationEvent> MixedEvents(int n) {
  std::vector<ConversationEvent> out;
  for (int i = 0; i < n; ++i) {
    ConversationEvent e;
    e.Type = "turn";
    e.Timestamp = base::Time::Unix(1714557600 + i, 0);
    e.Role = i % 3 == 0 ? "user" : "assistant";
    // The run of x grows with i % 7 from 0 to 1800 bytes, so events differ in length and meet the
    // chunk edges at changing places.
    e.Content.push_back({"text", "turn " + std::to_string(i) + " }],\"{[ \\ \n\t é " +
                                     std::string(static_cast<size_t>(i % 7) * 300, 'x')});
    if (i % 5 == 1) {
      e.Type = "tool_use";
      e.CallID = "call_" + std::to_string(i);
      e.ToolName = "Read";
      e.Input = RawJSON{R"({"file_path":"/src/f.cc","nested":[{"a":"]}"},[1,2,{"b":null}]]})"};
    }
    if (i % 11 == 2) e.Tags = {"x", "}"};
    out.push_back(std::move(e));
  }
  return out;
}

std::string Encoded(const ConversationEvent& e) {
  auto s = base::EncodeJson(e);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

struct Pass {
  std::vector<std::string> Events;  // each as encoded again
  ConversationStateLine Line;
  base::Error Err;
};

Pass ReadLine(const std::string& text, std::size_t chunk) {
  Pass out;
  const ReadBytesAt read = [&](std::int64_t off, char* buf, std::size_t n) {
    const std::size_t at = static_cast<std::size_t>(off);
    // Clamping at to the text's size keeps the subtraction from wrapping round; a read at or past
    // the end then gives 0 bytes, which is how the end of the text is told.
    const std::size_t k = std::min(n, text.size() - std::min(at, text.size()));
    std::memcpy(buf, text.data() + at, k);
    return base::Result<std::size_t>(k);
  };
  out.Err = ForEachConversationStateEvent(
      read, 0, static_cast<std::int64_t>(text.size()), chunk,
      [&](ConversationEvent&& e) {
        out.Events.push_back(Encoded(e));
        return base::Error{};
      },
      &out.Line);
  return out;
}

// The events come one at a time, as a whole decoding of the payload gives them, from reads of one
// chunk: what is held at once is a chunk and the event being decoded, however long the state.
TEST(ConversationStateStream, HandsTheEventsOfALineOnOneAtATime) {
  ConversationPayload p;
  p.Format = kFormatConversationV1;
  p.Events = MixedEvents(3000);
  p.Attachments.push_back(
      Attachment{"file", "text/plain", std::string(64, 'a'), 3, "a.txt", {}, {}});
  const std::string payload = EncodePayload(p)->Bytes;
  // Members on both sides of the payload hold braces and quotes inside strings, and the hash
  // stands last, so it is found only if the payload and the provenance were passed over exactly.
  const std::string line = R"({"eventId":"e1","parents":["p{"],"payload":)" + payload +
                           R"(,"provenance":{"a":"},\""},"hash":"h1"})";
  std::size_t longest = 0;
  std::vector<std::string> want;
  for (const ConversationEvent& e : p.Events) {
    want.push_back(Encoded(e));
    longest = std::max(longest, want.back().size());
  }
  // A chunk of 1 splits every longer token between reads. At 3000 events the x runs alone come to
  // 2698200 bytes, so even the 1 MiB chunk is smaller than the payload.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    Pass got = ReadLine(line, chunk);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Events, want);
    EXPECT_EQ(got.Line.Events, want.size());
    EXPECT_EQ(got.Line.PayloadBytes, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(got.Line.Hash, "h1");
    // The factor of two leaves room beyond one chunk and one event. With the 1 MiB chunk the bound
    // is 2097152 bytes plus twice the longest event, still below the payload, so a pass that held
    // everything would fail.
    EXPECT_LE(got.Line.MaxHeldBytes, 2 * (chunk + longest)) << "payload " << payload.size();
  }
  // An error of the receiver ends the pass at once.
  int seen = 0;
  const ReadBytesAt read = [&](std::int64_t off, char* buf, std::size_t n) {
    const std::size_t k = std::min(n, line.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, line.data() + off, k);
    return base::Result<std::size_t>(k);
  };
  const base::Error stop = base::NewError("stop");
  // The third call returns the error although thousands of events remain; seen staying at 3 shows
  // that no further event was handed on.
  base::Error err = ForEachConversationStateEvent(
      read, 0, static_cast<std::int64_t>(line.size()), 4096,
      [&](ConversationEvent&&) { return ++seen == 3 ? stop : base::Error{}; });
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(seen, 3);
}

TEST(ConversationStateStream, ALineOfAnotherShapeIsRefused) {
  const std::string events = testutil::Turns({"a", "b"});
  struct Case {
    const char* Name;
    std::string Line;
    bool Streamable;  // else ErrConversationStateNotStreamable, or a decoding error
  };
  // The cut at 60 bytes falls inside the first event, just after its type member. The entry with a
  // number as its type has a sound outline and fails only when it is decoded.
  const Case cases[] = {
      {"full state", R"({"payload":)" + Full({"a", "b"}) + R"(,"hash":"h"})", true},
      {"content beside", R"({"payload":)" + Full({"a"}, R"("content":"x{",)") + "}", true},
      {"format later", R"({"payload":{"events":)" + events + R"(,"format":"tcf.conversation.v1"}})",
       false},
      {"delta", R"({"payload":)" + Delta({"a"}) + "}", false},
      {"events not a list", R"({"payload":{"format":"tcf.conversation.v1","events":{}}})", false},
      {"entry not an object", R"({"payload":{"format":"tcf.conversation.v1","events":[1]}})",
       false},
      {"two event lists", R"({"payload":{"format":"tcf.conversation.v1","events":[],"events":[]}})",
       false},
      {"no payload", R"({"hash":"h"})", false},
      {"cut short", R"({"payload":)" + Full({"a", "b"}).substr(0, 60), false},
      {"more after it", R"({"payload":)" + Full({"a"}) + "} {}", false},
      {"entry that does not decode",
       R"({"payload":{"format":"tcf.conversation.v1","events":[{"type":7}]}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pass got = ReadLine(c.Line, 16);
    EXPECT_EQ(!got.Err, c.Streamable) << got.Err.Message();
  }
}

class LongStateTest : public testutil::StoreFixture {
 protected:
  // Appends one event on top of parent and returns what Append gives, the hash that the next event
  // names as its parent; seq_ goes on rising over the cases of a test.
  std::string Add(const std::string& id, const std::string& type, const std::string& payload,
                  const std::string& parent) {
    Event ev = NewEvent(id, type, parent, "", ++seq_);
    ev.Payload = RawJSON{payload};
    return Append(kKindConversation, ev);
  }
  int seq_ = 0;
};

// Only a long full state that ends the log and is the record's head is read in pieces; its start
// is found from its end, whatever lines come before it.
TEST_F(LongStateTest, OpensOnlyALongFullStateAtTheHead) {
  // Twice the 2048 passed to Open, so one such text alone puts a payload over the limit, while a
  // state with just the text a stays below it.
  const std::string big(4096, 'b');
  struct Case {
    const char* Name;
    std::vector<std::pair<const char*, std::string>> Lines;  // type, payload
    bool Opens;
  };
  const Case cases[] = {
      {"alone", {{"create", Full({"a", big})}}, true},
      {"after other lines",
       {{"create", Full({"a"})}, {"update", Delta({"b"})}, {"update", Full({"c", big})}},
       true},
      {"short", {{"create", Full({"a"})}}, false},
      {"a delta on it", {{"create", Full({"a", big})}, {"update", Delta({"b"})}}, false},
      {"a long delta", {{"create", Full({"a"})}, {"update", Delta({big})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string id = MakeArtifact(kKindConversation);
    std::string parent;
    // Each line is chained to the one before; afterwards parent is the hash of the last, which the
    // head is compared with below.
    for (const auto& [type, payload] : c.Lines) parent = Add(id, type, payload, parent);
    auto opened = LongConversationState::Open(GetStore(), id, 2048);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_EQ(opened->has_value(), c.Opens);
    if (!c.Opens) continue;
    const LongConversationState& state = **opened;
    EXPECT_EQ(state.Head().Hash, parent);
    EXPECT_TRUE(state.Head().Payload.empty());
    std::vector<std::string> texts;
    for (int pass = 0; pass < 2; ++pass) {  // pass after pass, the same events
      texts.clear();
      base::Error err = state.ForEachEvent([&](ConversationEvent&& e) {
        texts.push_back(e.Content.at(0).Text);
        return base::Error{};
      });
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(texts.back(), big);
  }
}

}  // namespace
}  // namespace torvelin::tcf
