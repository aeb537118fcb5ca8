/*
 * Pins down how rollout bytes become conversation events and how events become rows again. Row and
 * Msg build small rollouts in memory, one fixture file supplies a longer one, and Summary flattens
 * events to strings so that a whole reading is compared at once. The same bytes go through the
 * default, portable and legacy readings and through the stream decoder, which must agree with the
 * matching whole-buffer results. The remaining tests cover where reading stops and resumes, how
 * echoed turns are removed, and the exact bytes written for a list of events. They share no
 * mutable state, so their order does not matter.
 */
#include "internal/adapter/codex/rollout.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "testing/temp_dir.h"
#include "internal/tcf/conversation/text_turns.h"

namespace torvelin::adapter::codex {
namespace {

// The path is joined by literal concatenation, so TV_TESTDATA_DIR has to expand to a string
// literal.
const char kFixture[] =
    TV_TESTDATA_DIR "/rollout-2025-09-14T10-02-11-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

// type|role|call|tool|input|text-of-blocks (images as [img:url]) per event.
std::vector<std::string> Summary(const std::vector<tcf::ConversationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e.Type + "|" + e.Role + "|" + e.CallID + "|" + e.ToolName + "|" + e.Input.Bytes +
                    "|";
    // Blocks are joined with nothing between them, so the summary cannot show where one ends: "a"
    // and "b" as two blocks look the same as a single "ab". A test that cares about the split has
    // to check Content.size() as well.
    for (const auto& b : e.Content) s += b.Type == "image" ? "[img:" + b.Data + "]" : b.Text;
    out.push_back(s);
  }
  return out;
}

// The payload is pasted in as raw JSON and must be a complete value by itself. The closing line
// feed belongs to the returned string, so a row's value ends at size() - 1, which is the number
// the resume checks below rely on.
std::string Row(std::string_view type, std::string_view payload,
                std::string_view ts = "2025-01-01T00:00:00Z") {
  return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})", ts, type, payload) + "\n";
}
// The text goes in unescaped, so quotes or backslashes in it would break the row. An empty phase
// leaves the key out altogether, and a missing phase counts as a final answer; assistant rows
// built without one are therefore kept by the portable reading.
std::string Msg(std::string_view role, std::string_view text, std::string_view phase = "") {
  std::string p = fmt::format(R"({{"type":"message","role":"{}",{}"content":[{{"type":"{}","text":"{}"}}]}})",
                              role, phase.empty() ? "" : fmt::format(R"("phase":"{}",)", phase),
                              role == "assistant" ? "output_text" : "input_text", text);
  return Row("response_item", p);
}

TEST(RolloutReading, RealShapedFixtureInEveryReading) {
  std::string data = testing::ReadFileOrDie(kFixture);
  RolloutEvents def = EncodeCanonicalFrom(data, 0);
  // The offset lies just behind the last row's closing brace, so the fixture's final line feed is
  // not counted. Trailing whitespace is left for the next reading, which skips it.
  EXPECT_EQ(def.Resume, static_cast<int64_t>(data.size() - 1));
  std::vector<std::string> want = {
      "turn|user||||Why does the build fail?[img:data:image/png;base64,iVBORw0KGgo=]",
      R"(tool_call||call_A1|shell|{"command":["bash","-lc","make"],"workdir":"/home/dev/proj"}|)",
      R"(tool_result||call_A1|||{"output":"make: *** No rule to make target 'all'.","metadata":{"exit_code":2}})",
      R"(tool_call||call_B2|apply_patch|"*** Begin Patch\n*** Add File: Makefile\n+all:\n*** End Patch"|)",
      "tool_result||call_B2|||Success. Updated the following files:\nA Makefile",
      R"(tool_call|||web_search|{"type":"search","query":"make no rule to make target all"}|)",
      "turn|assistant||||The Makefile had no `all` target; I added one.",
      "turn|user||||Thanks, now run the tests.",
      "turn|assistant||||All 12 tests pass.",
  };
  EXPECT_EQ(Summary(def.Events), want);
  EXPECT_TRUE(def.Events[0].Timestamp.Equal(*base::ParseRFC3339("2025-09-14T10:02:15.001Z")));

  // Tool traffic, want[1] to want[5], drops out here, while the image in the first user turn
  // stays.
  RolloutEvents portable = EncodePortableCanonicalFromMode(data, 0, false);
  EXPECT_EQ(Summary(portable.Events),
            (std::vector<std::string>{want[0], want[6], want[7], want[8]}));

  RolloutEvents legacy = EncodeCanonicalFromPolicy(data, 0, false, true);
  std::vector<std::string> got = Summary(legacy.Events);
  // A fatal check, because fixed indices are read next. Legacy gives eleven events against nine in
  // the default reading; the system turn and the assistant's interim remark below are among those
  // the default leaves out.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], "turn|system||||<permissions instructions>sandboxed</permissions instructions>");
  EXPECT_EQ(got[2], "turn|assistant||||Let me look at the build script.");

  // The stream decoder fed in small stretches agrees with the whole-file readings.
  RolloutStreamDecoder dec(true, std::nullopt);
  std::string carry;
  size_t base_off = 0;
  // Steps of 97 bytes cut rows at arbitrary places, so carry holds the unfinished tail until a
  // line feed arrives. Only what lies up to the last line feed is offered to Feed.
  for (size_t i = 0; i < data.size(); i += 97) {
    carry += data.substr(i, 97);
    size_t cut = carry.rfind('\n');
    if (cut == std::string::npos) continue;
    size_t used = dec.Feed(std::string_view(carry).substr(0, cut + 1), false);
    base_off += used;
    // Erases what Feed reports as consumed, not everything up to the cut. Feed needs the next
    // stretch to begin exactly where the last consumed part ended, so an unconsumed remainder has
    // to be offered again.
    carry.erase(0, used);
  }
  EXPECT_FALSE(dec.Stopped());
  EXPECT_EQ(Summary(dec.TakePortable()), Summary(portable.Events));
  EXPECT_EQ(Summary(dec.TakeLegacy()), got);
}

TEST(RolloutReading, StopsAtUndecodableRowsAndKeepsResumeOffset) {
  std::string a = Msg("user", "one");
  std::string b = Msg("assistant", "two");
  struct Case {
    std::string Name, Data;
    size_t Events;
    int64_t Resume;
  } cases[] = {
      {"half-written last line", a + b + R"({"timestamp":"x","type":"respo)", 2,
       static_cast<int64_t>(a.size() + b.size() - 1)},
      {"bad row in the middle", a + "{nope}\n" + b, 1, static_cast<int64_t>(a.size() - 1)},
      {"wrong key type", a + R"({"type":5})" "\n" + b, 1, static_cast<int64_t>(a.size() - 1)},
      {"unknown rows go on",
       a + Row("turn_context", "{}") + Row("event_msg", R"({"type":"x"})") +
           Row("response_item", R"({"type":"reasoning"})") + b,
       2, 0},
      {"two values on one line and one across lines", "  " + a.substr(0, a.size() - 1) + " " +
                                                           "{\"type\":\"response_item\",\n\"payload\":" +
                                                           R"({"type":"message","role":"user","content":[{"type":"text","text":"x"}]}})",
       2, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RolloutEvents r = EncodeCanonicalFrom(c.Data, 0);
    EXPECT_EQ(r.Events.size(), c.Events);
    // A Resume of 0 in the table means the offset is not checked for that case; it is not an
    // expected value.
    if (c.Resume) {
      EXPECT_EQ(r.Resume, c.Resume);
    }
  }
  // A resume offset continues exactly where the reading stopped.
  std::string all = a + b;
  // The first ten bytes of b do not form a row, so the first reading yields one event and resumes
  // at a.size() - 1. The second starts on a's line feed and reads b whole: 1 + 1 = 2, with nothing
  // lost or read twice.
  RolloutEvents first = EncodeCanonicalFrom(a + b.substr(0, 10), 0);
  RolloutEvents rest = EncodeCanonicalFromPolicy(all, first.Resume, false, false);
  EXPECT_EQ(first.Events.size() + rest.Events.size(), 2u);
}

// A stretch that is not final may end anywhere inside a row: inside an escape, a number or a
// literal the scanner names the end as a character, and the row must still wait for more bytes.
// A row that is wrong before the end stops the scan whether final or not.
TEST(RolloutRows, StretchCutInsideATokenWaitsForMoreBytes) {
  const std::string a = Msg("user", "one");
  const std::string row = R"({"type":"response_item","payload":{"n":-12.5e3,"ok":true,"s":"a\"\u00e9"}})";
  // Stops one byte short of the full row, since the complete row would decode and make the count
  // 2. The cuts fall after the minus sign, inside the exponent, within "true" and in the middle of
  // both string escapes.
  for (size_t cut = 1; cut < row.size(); ++cut) {
    SCOPED_TRACE(row.substr(0, cut));
    size_t rows = 0;
    RowScan r = ScanRows(a + row.substr(0, cut), false, [&](const RawCodexRow&, size_t) {
      ++rows;
      return true;
    });
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(r.Incomplete);
    EXPECT_FALSE(r.Stopped);
    EXPECT_EQ(r.Resume, a.size() - 1);
  }
  // In these the wrong character is the very last byte, so an error position at the end of the
  // data is not enough to call a row cut off. No further bytes could make \q, -x or tx valid.
  for (const char* bad : {R"({"type":"x","payload":{"s":"a\q)", R"({"type":"x","payload":{"n":-x)",
                          R"({"type":"x","payload":{"b":tx)"}) {
    SCOPED_TRACE(bad);
    RowScan r = ScanRows(bad, false, [](const RawCodexRow&, size_t) { return true; });
    EXPECT_TRUE(r.Stopped);
    EXPECT_FALSE(r.Incomplete);
  }
}

TEST(RolloutReading, ContentArgumentsPhasesAndGeneratedSessions) {
  std::string blocks =
      Row("response_item",
          R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"},{"type":"input_image","image_url":"u"},{"type":"output_text","text":"c"},{"type":"weird","text":"z"}]})");
  EXPECT_EQ(Summary(EncodeCanonicalFrom(blocks, 0).Events),
            (std::vector<std::string>{"turn|user||||ab[img:u]c"}));
  // Three blocks: the adjacent texts merged into "ab", the image, and "c". The block of unknown
  // type is dropped, and the image keeps the turn from being folded into a single text block.
  EXPECT_EQ(EncodeCanonicalFrom(blocks, 0).Events[0].Content.size(), 3u);

  // Arguments may arrive as a JSON string that itself contains JSON. Such a string is unwrapped to
  // the inner object, while text that is not JSON, like a bare command line, stays a quoted
  // string.
  EXPECT_EQ(NormalizeCodexArguments(base::RawJSON{R"("{\"a\":1}")"}).Bytes, R"({"a":1})");
  EXPECT_EQ(NormalizeCodexArguments(base::RawJSON{R"("ls -la")"}).Bytes, R"("ls -la")");
  std::string custom = Row(
      "response_item",
      R"({"type":"custom_tool_call","name":"t","call_id":"c","input":"\"in\"","arguments":"{\"x\":1}"})");
  // With both keys present, input wins over arguments. It is also kept verbatim: the string's
  // content is valid JSON too, yet it is not unwrapped as arguments would be.
  EXPECT_EQ(EncodeCanonicalFrom(custom, 0).Events[0].Input.Bytes, R"("\"in\"")");

  for (auto [phase, final] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"Final-Answer", true}, {" FINALANSWER ", true}, {"commentary", false}}) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(CodexFinalAnswerPhase(phase), final);
  }

  std::string gen_meta =
      Row("session_meta", R"({"id":"s","cli_version":"0.0.0-torvelin"})");
  std::string filler = Msg("assistant", "No response requested.");
  std::string call = Row("response_item", R"({"type":"function_call","name":"n","call_id":"c"})");
  std::string body = Msg("user", "hi") + filler + call + Msg("assistant", "yo");
  // The body holds four events. Under a generated header the filler turn and the tool call go,
  // leaving "hi" and "yo"; under an ordinary header all four stay.
  EXPECT_EQ(EncodeCanonicalFrom(gen_meta + body, 0).Events.size(), 2u);
  EXPECT_EQ(EncodeCanonicalFrom(Row("session_meta", R"({"id":"s"})") + body, 0).Events.size(), 4u);
  // The caller passes generated as false although the data carries the generated header, and all
  // four events remain.
  EXPECT_EQ(EncodeCanonicalFromPolicy(gen_meta + body, 0, false, true).Events.size(), 4u);
  EXPECT_EQ((GeneratedCodexSessionState(gen_meta).Generated), true);
  // A first row that does not decode leaves the state unknown, whereas decodable rows without a
  // session_meta row settle it as known.
  EXPECT_EQ((GeneratedCodexSessionState("{bad").Known), false);
  EXPECT_EQ((GeneratedCodexSessionState(body).Known), true);
  auto legacy_turns = GeneratedCodexLegacyVisibleTurns(gen_meta + body);
  ASSERT_EQ(legacy_turns.size(), 2u);
  EXPECT_TRUE(GeneratedCodexLegacyVisibleTurns(body).empty());

  // A session_meta row behind other rows still decides the stream decoder's state.
  RolloutStreamDecoder dec(false, std::nullopt);
  // The filler is decoded before the header is seen, so it has to be taken out afterwards: three
  // portable turns become two.
  dec.Feed(body + gen_meta, true);
  EXPECT_EQ(dec.TakePortable().size(), 2u);
}

// Leaves Timestamp unset, which is why the rows written from such turns carry an empty timestamp.
tcf::ConversationEvent Turn(std::string role, std::string text) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = std::move(role);
  e.Content.push_back({"text", std::move(text), ""});
  return e;
}

TEST(RolloutEchoes, RemovesEchoedPrefixAndAdjacentAssistantRepeats) {
  std::vector<tcf::ConversationEvent> u1a1 = {Turn("user", "u1"), Turn("assistant", "a1")};
  ThreadRef ref;
  ref.MaterializedTurnCount = 2;
  // The hash has to cover exactly the first MaterializedTurnCount turns, here u1 and a1, for a
  // list to be recognised as starting with the stamped prefix.
  ref.MaterializedTurnsHash = ConversationTurnsHash(tcf::ExtractTextTurns(u1a1));
  auto texts = [](const std::vector<tcf::ConversationEvent>& ev) {
    std::vector<std::string> out;
    for (const auto& e : ev) out.push_back(ContentToText(e.Content));
    return out;
  };
  std::vector<tcf::ConversationEvent> echoed = {Turn("user", "u1"), Turn("assistant", "a1"),
                                                Turn("user", "u1"), Turn("assistant", "a1"),
                                                Turn("user", "u2"), Turn("assistant", "a2")};
  // Turns three and four repeat the two-turn prefix and are removed; u2 and a2, which are new,
  // stay.
  EchoSanitized r = SanitizeGeneratedMaterializedEchoes(echoed, ref);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(texts(r.Events), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  std::vector<tcf::ConversationEvent> dup = {Turn("user", "u1"), Turn("assistant", "a1"),
                                             Turn("user", "u2"), Turn("assistant", "a2"),
                                             Turn("assistant", "a2")};
  r = SanitizeGeneratedMaterializedEchoes(dup, ref);
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(texts(r.Events), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  // The count is still 2 but the hash now covers the whole of dup, so it no longer matches the
  // first two turns. Without a matching prefix nothing is removed, even though echoed does contain
  // a repeat.
  ref.MaterializedTurnsHash = ConversationTurnsHash(tcf::ExtractTextTurns(dup));
  r = SanitizeGeneratedMaterializedEchoes(echoed, ref);
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Events.size(), 6u);
}

TEST(RolloutRows, EventsToRowsAndBack) {
  std::vector<tcf::ConversationEvent> events = {Turn("user", "a <b> & c"),
                                                Turn("assistant", "done"), Turn("tool", "t")};
  // The trailing zero is dropped on writing, .120 becoming .12, so the way back is compared as an
  // instant and not as text.
  events[0].Timestamp = *base::ParseRFC3339("2025-01-02T03:04:05.120Z");
  tcf::ConversationEvent call;
  call.Type = "tool_call";
  call.CallID = "c1";
  call.ToolName = "shell";
  call.Input = base::RawJSON{R"({"cmd":"ls"})"};
  tcf::ConversationEvent result;
  result.Type = "tool_result";
  result.CallID = "c1";
  result.Content.push_back({"text", "out", ""});
  tcf::ConversationEvent note;
  note.Type = "system_note";
  note.Content.push_back({"text", "n", ""});
  events.push_back(call);
  events.push_back(result);
  events.push_back(note);
  auto rows = DecodeCanonical(events);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(
      *rows,
      R"({"payload":{"content":[{"text":"a \u003cb\u003e \u0026 c","type":"input_text"}],"role":"user","type":"message"},"timestamp":"2025-01-02T03:04:05.12Z","type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"done","type":"output_text"}],"role":"assistant","type":"message"},"timestamp":"","type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"t","type":"input_text"}],"role":"user","type":"message"},"timestamp":"","type":"response_item"})"
      "\n"
      R"({"payload":{"arguments":"{\"cmd\":\"ls\"}","call_id":"c1","name":"shell","type":"function_call"},"timestamp":"","type":"response_item"})"
      "\n"
      R"({"payload":{"call_id":"c1","output":"out","type":"function_call_output"},"timestamp":"","type":"response_item"})"
      "\n"
      R"({"payload":{"content":[{"text":"n","type":"input_text"}],"role":"developer","type":"message"},"timestamp":"","type":"response_item"})"
      "\n");
  // Back: the turns read as the same turns, the tool call keeps its input.
  RolloutEvents back = EncodeCanonicalFromPolicy(*rows, 0, false, false);
  // Six rows give five events, because this reading leaves out the developer message that the note
  // became.
  ASSERT_EQ(back.Events.size(), 5u);
  EXPECT_EQ(ContentToText(back.Events[0].Content), "a <b> & c");
  EXPECT_TRUE(back.Events[0].Timestamp.Equal(events[0].Timestamp));
  EXPECT_EQ(back.Events[1].Role, "assistant");
  // The row stores the input as a string with JSON inside, and reading unwraps it, so the object
  // comes back unchanged.
  EXPECT_EQ(back.Events[3].Input.Bytes, R"({"cmd":"ls"})");
}

}  // namespace
}  // namespace torvelin::adapter::codex
