/*
 * Checks the conversion between Hermes rows and canonical events in both directions, mostly with
 * small tables of input and the exact output it must give. Rows are wrapped by Bundle and encoded,
 * then either printed by Describe and compared as text, or decoded again and compared with the
 * rows they came from. Other tests decode events written by hand, and the titles and time
 * conversions are also called directly. The tests share only constants, so their order does not
 * matter.
 */
#include "internal/adapter/hermes/transcode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace torvelin::adapter::hermes {
namespace {

using adapter::hermes::db::MessageRow;
using adapter::hermes::db::SessionBundle;

// The length is given because the string starts with a NUL byte, where a constructor without a
// length would stop and yield an empty string. The six bytes are the NUL, four letters and the
// colon.
const std::string kPrefix("\0json:", 6);

// Only the rows vary between tests. After a round trip the session's ID comes from the decoder's
// argument and its start from the rows, so the values set here are not expected back.
SessionBundle Bundle(std::vector<MessageRow> rows) {
  SessionBundle b;
  b.Session = {.ID = "s1", .Source = "cli", .StartedAt = 1};
  b.Messages = std::move(rows);
  return b;
}

// One line per event: type, role, call id, tool name, input, blocks, extras.
std::string Describe(const std::vector<tcf::ConversationEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.Type + "|" + e.Role + "|" + e.CallID + "|" + e.ToolName + "|" + e.Input.Bytes + "|";
    // Text and Data are joined without a separator, so a block shows whichever of the two is
    // filled. Empty fields keep their bars, which is why a plain user text reads
    // turn|user||||[text:hello]| and no event at all gives an empty string.
    for (const auto& b : e.Content) out += "[" + b.Type + ":" + b.Text + b.Data + "]";
    out += "|" + e.NativeExtras.Bytes + "\n";
  }
  return out;
}

// The first call carries a type and arguments, the second has no type and an empty arguments
// string. Both must be accepted as valid calls, the second with an empty input.
constexpr char kTwoCalls[] =
    R"([{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}},)"
    R"({"id":"c2","function":{"name":"ls","arguments":""}}])";

TEST(HermesTranscode, EncodeRowsAsEvents) {
  struct Case {
    std::string Name;
    MessageRow Row;
    std::string Want;
  };
  // An empty Want means the row gives no event, as for blank user text and an unlisted role. Calls
  // without text give only tool_call events, but reasoning needs a turn in front of them to carry
  // its extras. If one call cannot be read, no tool_call is made and the whole string is kept in
  // raw_tool_calls.
  const Case cases[] = {
      {"blank user text", {.Role = "user", .Content = " \n\t", .Timestamp = 1}, ""},
      {"user text",
       {.Role = "user", .Content = "  hello  ", .Timestamp = 1},
       "turn|user||||[text:hello]|\n"},
      {"user with a call id is a result",
       {.Role = "user", .Content = "out", .ToolCallID = "c9", .Timestamp = 1},
       "tool_result||c9|||[text:out]|\n"},
      {"tool row",
       {.Role = "tool", .ToolCallID = "c1", .ToolName = "read", .Timestamp = 1},
       "tool_result||c1|||[text:]|{\"tool_name\":\"read\"}\n"},
      {"system row",
       {.Role = "system", .Content = "be brief", .Timestamp = 1},
       "system_note|||||[text:be brief]|\n"},
      {"two calls, nothing else",
       {.Role = "assistant", .Content = "", .ToolCalls = kTwoCalls, .Timestamp = 1},
       "tool_call||c1|read|{\"p\":1}||\ntool_call||c2|ls|||\n"},
      {"two calls with reasoning",
       {.Role = "assistant", .ToolCalls = kTwoCalls, .Timestamp = 1, .Reasoning = "plan"},
       "turn|assistant|||||{\"reasoning\":\"plan\"}\ntool_call||c1|read|{\"p\":1}||\n"
       "tool_call||c2|ls|||\n"},
      {"calls that are no list",
       {.Role = "assistant", .Content = "ok", .ToolCalls = "{not json", .Timestamp = 1},
       "turn|assistant||||[text:ok]|{\"raw_tool_calls\":\"{not json\"}\n"},
      {"arguments that are no JSON",
       {.Role = "assistant",
        .Content = "ok",
        .ToolCalls = R"([{"id":"c","function":{"name":"x","arguments":"{oops"}}])",
        .Timestamp = 1},
       "turn|assistant||||[text:ok]|{\"raw_tool_calls\":\"[{\\\"id\\\":\\\"c\\\",\\\"function\\\":"
       "{\\\"name\\\":\\\"x\\\",\\\"arguments\\\":\\\"{oops\\\"}}]\"}\n"},
      {"structured content",
       {.Role = "assistant",
        .Content = kPrefix + R"([{"type":"text","text":"see"},{"type":"image","source":)"
                             R"({"url":"","data":"AAA"}},{"type":"image_url","image_url":)"
                             R"({"url":"http://x/i.png"}},{"type":"other"}])",
        .Timestamp = 1},
       ""},  // checked below: three blocks and the raw content
      {"malformed structured content",
       {.Role = "user", .Content = kPrefix + "[{\"type\":", .Timestamp = 1},
       "turn|user||||[text:[{\"type\":]|{\"raw_content\":\"\\u0000json:[{\\\"type\\\":\"}\n"},
      {"other role", {.Role = "developer", .Content = "x", .Timestamp = 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto events = EncodeBundleAsCanonical(Bundle({c.Row}));
    // This case is compared block by block, so its Want is not used. Four items give three blocks:
    // the one of type "other" gives none, and the image whose url is empty takes its data instead.
    if (c.Name == "structured content") {
      ASSERT_EQ(events.size(), 1u);
      ASSERT_EQ(events[0].Content.size(), 3u);
      EXPECT_EQ(events[0].Content[0], (tcf::ContentBlock{.Type = "text", .Text = "see"}));
      EXPECT_EQ(events[0].Content[1], (tcf::ContentBlock{.Type = "image", .Data = "AAA"}));
      EXPECT_EQ(events[0].Content[2],
                (tcf::ContentBlock{.Type = "image", .Data = "http://x/i.png"}));
      continue;
    }
    EXPECT_EQ(Describe(events), c.Want);
  }
}

// Whole rows are compared, so every column set here has to survive. The inputs are shapes that
// must not be tidied up on the way: an image_url that is a plain string, and a call list with
// leading spaces and no closing bracket.
TEST(HermesTranscode, DetailsComeBackByteForByte) {
  const MessageRow rows[] = {
      {.Role = "assistant",
       .Content = kPrefix + R"([{"type":"text","text":"a"},{"type":"image_url","image_url":"u"}])",
       .Timestamp = 5},
      {.Role = "assistant", .Content = "x", .ToolCalls = "  [1, 2 ", .Timestamp = 6},
      {.Role = "tool",
       .Content = "r",
       .ToolCallID = "c",
       .ToolName = "t",
       .Timestamp = 7,
       .Reasoning = "",
       .ReasoningDetails = "[{\"k\":1}]",
       .CodexReasoningItems = "ci",
       .CodexMessageItems = "cm"},
  };
  for (const MessageRow& row : rows) {
    auto back = DecodeBundleFromCanonical("s", "", EncodeBundleAsCanonical(Bundle({row})));
    ASSERT_EQ(back.Messages.size(), 1u);
    EXPECT_EQ(back.Messages[0], row);
  }
}

TEST(HermesTranscode, RoundTripKeepsRolesTextsCallsAndTimes) {
  SessionBundle b = Bundle({
      {.Role = "user", .Content = "list files", .Timestamp = 1734600000.123456, .TokenCount = 3},
      {.Role = "assistant",
       .Content = "",
       .ToolCalls =
           R"([{"id":"call_1","type":"function","function":{"name":"ls","arguments":"{}"}}])",
       .Timestamp = 1734600001.000001,
       .FinishReason = "tool_calls"},
      {.Role = "tool", .Content = "a.txt", .ToolCallID = "call_1", .Timestamp = 1734600002.5},
      {.Role = "assistant",
       .Content = "One file.",
       .Timestamp = 1734600003.999999,
       .PlatformMessageID = "p1"},
  });
  auto back = DecodeBundleFromCanonical("0190-xyz", "hermes", EncodeBundleAsCanonical(b));
  ASSERT_EQ(back.Messages.size(), b.Messages.size());
  for (size_t i = 0; i < b.Messages.size(); ++i) {
    SCOPED_TRACE(i);
    const MessageRow& got = back.Messages[i];
    const MessageRow& want = b.Messages[i];
    EXPECT_EQ(got.Role, want.Role);
    // An absent text and an empty one count as equal here, since the events need not keep that
    // difference. ToolCalls is compared exactly, which works because the input is already spelled
    // the way the decoder writes a call: id, type, then function with name and arguments.
    EXPECT_EQ(got.Content.value_or(""), want.Content.value_or(""));
    EXPECT_EQ(got.ToolCallID.value_or(""), want.ToolCallID.value_or(""));
    EXPECT_EQ(got.ToolCalls, want.ToolCalls);
    // Exact equality is possible because doubles near 1.7e9 lie about 238 ns apart, so rounding to
    // a whole nanosecond and back lands on the same double.
    EXPECT_EQ(got.Timestamp, want.Timestamp);
    // The input sets each of these three columns in some row, so this shows that they are dropped
    // and not merely absent.
    EXPECT_FALSE(got.TokenCount || got.FinishReason || got.PlatformMessageID);
  }
  EXPECT_EQ(back.Session.ID, "0190-xyz");
  EXPECT_EQ(back.Session.Source, "torvelin:canonical-import");
  EXPECT_EQ(back.Session.StartedAt, 1734600000.123456);
  EXPECT_EQ(back.Session.EndedAt, 1734600003.999999);
  EXPECT_EQ(back.Session.MessageCount, 4);
  EXPECT_EQ(back.Session.Title, "↪ Hermes: list files");
}

TEST(HermesTranscode, DecodeEventsAndTitles) {
  tcf::ConversationEvent call{.Type = "tool_call",
                              .CallID = "c",
                              .ToolName = "ls",
                              .Input = base::RawJSON{"{\"a\":\"<b>\"}"}};
  tcf::ConversationEvent dev{
      .Type = "turn", .Content = {{.Type = "text", .Text = "as user"}}, .Role = "developer"};
  tcf::ConversationEvent note{.Type = "attachment"};
  // Three events give two rows, because the attachment has no counterpart in Hermes, and the
  // developer turn becomes a user row. None of the events has a time, so the session starts at 0
  // and has no end.
  auto b = DecodeBundleFromCanonical("s", "", {call, dev, note});
  ASSERT_EQ(b.Messages.size(), 2u);
  EXPECT_EQ(b.Messages[0].Role, "assistant");
  EXPECT_EQ(b.Messages[0].Content, "");
  EXPECT_EQ(b.Messages[0].ToolCalls,
            R"([{"id":"c","type":"function","function":{"name":"ls","arguments":)"
            R"("{\"a\":\"\u003cb\u003e\"}"}}])");
  EXPECT_EQ(b.Messages[1].Role, "user");
  EXPECT_EQ(b.Session.StartedAt, 0);
  EXPECT_FALSE(b.Session.EndedAt);

  auto empty = DecodeBundleFromCanonical("s", "codex", {});
  EXPECT_EQ(empty.Session.StartedAt, 0);
  EXPECT_EQ(empty.Session.MessageCount, 0);
  EXPECT_FALSE(empty.Session.EndedAt || empty.Session.Title);

  // One character over the limit of 56, so the title must be cut and end in an ellipsis.
  const std::string long_text(57, 'x');
  struct Case {
    std::string Agent, FirstUser, Want;
  };
  // The limit counts code points, not bytes: 55 letters and two é are 57 code points in 59 bytes,
  // so one é stays and the other gives way to the ellipsis. Line breaks inside the text become
  // spaces, and an empty agent leaves out the label with its colon.
  const Case cases[] = {
      {"codex", "two\nlines ", "↪ Codex: two lines"},
      {"", long_text, "↪ " + std::string(56, 'x') + "…"},
      {"claude", std::string(55, 'x') + "éé", "↪ Claude: " + std::string(55, 'x') + "é…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    // An assistant row and a blank user row come first, so the title has to pass over both to
    // reach the first real user text.
    EXPECT_EQ(SyncedSessionTitle(c.Agent, {{.Role = "assistant", .Content = "first"},
                                           {.Role = "user", .Content = "   "},
                                           {.Role = "user", .Content = c.FirstUser}}),
              c.Want);
  }
  EXPECT_FALSE(SyncedSessionTitle("codex", {{.Role = "user", .Content = " \t"}}));
}

TEST(HermesTranscode, PortableBundleHoldsVisibleTextOnly) {
  // A quarter is exact in binary, so the row's timestamp can be compared with 100.25 directly.
  base::Time t = UnixToTime(100.25);
  std::vector<tcf::ConversationEvent> events = {
      {.Type = "turn",
       .Timestamp = t,
       .Content = {{.Type = "text", .Text = " q "}, {.Type = "image", .Data = "img"}},
       .Role = "user",
       .NativeExtras = base::RawJSON{"{\"reasoning\":\"r\"}"}},
      {.Type = "tool_call", .Timestamp = t, .CallID = "c", .ToolName = "ls"},
      {.Type = "tool_result",
       .Timestamp = t,
       .Content = {{.Type = "text", .Text = "r"}},
       .CallID = "c"},
      {.Type = "system_note", .Timestamp = t, .Content = {{.Type = "text", .Text = "n"}}},
      {.Type = "turn",
       .Timestamp = UnixToTime(101),
       .Content = {{.Type = "text", .Text = "a"}},
       .Role = "assistant",
       .NativeExtras = base::RawJSON{"{\"tool_name\":\"x\"}"}},
      {.Type = "turn",
       .Timestamp = t,
       .Content = {{.Type = "text", .Text = "  "}},
       .Role = "assistant"},
  };
  auto b = DecodePortableBundleFromCanonical("id", "codex", events);
  // Of the six events only the first user turn and the non-blank assistant turn remain. The user
  // text is trimmed to "q", its image is left out, and neither the reasoning nor the tool name
  // from the extras reappears in the rows.
  ASSERT_EQ(b.Messages.size(), 2u);
  EXPECT_EQ(b.Messages[0], (MessageRow{.Role = "user", .Content = "q", .Timestamp = 100.25}));
  EXPECT_EQ(b.Messages[1], (MessageRow{.Role = "assistant", .Content = "a", .Timestamp = 101}));
  EXPECT_EQ(b.Session.Source, "torvelin:canonical-import");
  EXPECT_EQ(b.Session.EndedAt, 101);
  EXPECT_EQ(b.Session.Title, "↪ Codex: q");
}

TEST(HermesTranscode, TimesOutsideWhatAnInstantHoldsAreUnknown) {
  // The two tiny values round to zero nanoseconds, which would be the epoch itself; like the huge
  // and non-finite ones they must give the zero time.
  for (double v : {0.0, 1e-10, -1e-10, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(UnixToTime(v).IsZero());
  }
  // The large whole number is the last second of year 9999, so it must still be accepted, and the
  // negative value shows that instants before the epoch work as well.
  for (double v : {1.5, 1734600000.123456, 1e-3, 253402300799.0, -5.25}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(TimeToUnix(UnixToTime(v)), v);
  }
}

}  // namespace
}  // namespace torvelin::adapter::hermes
