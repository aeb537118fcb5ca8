/*
 * Checks the conflict analysis against an in-memory log. Small builders encode payloads and heads,
 * and Log hands out a loader that serves them by event ID and records what was asked. The first
 * test runs a table of conflicts through AnalyzeConflict and compares summary, differences,
 * preferred head and loader calls. The other two look closer at head texts, a failing or absent
 * loader, and the exact lengths at which texts and payloads are cut.
 */
#include "internal/web/api/conflict_analysis.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/text.h"

namespace torvelin::web::api {
namespace {

// The format is fixed to markdown, so a case that needs equal content in differing payloads
// encodes its second memory itself. The dereference relies on the encoding succeeding.
base::RawJSON Memory(const std::string& content) {
  return *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, content});
}

// Makes one "turn" event with a single text block per pair. The format is a parameter so that the
// same turns can be stored as a full conversation or as a delta.
base::RawJSON Conversation(const std::string& format,
                           const std::vector<std::pair<std::string, std::string>>& turns) {
  tcf::ConversationPayload p;
  p.Format = format;
  for (const auto& [role, text] : turns) {
    tcf::ConversationEvent e;
    e.Type = "turn";
    e.Role = role;
    e.Content.push_back(tcf::ContentBlock{.Type = "text", .Text = text});
    p.Events.push_back(std::move(e));
  }
  return *tcf::EncodePayload(p);
}

// The preview is derived from the ID, which lets the fallback checks expect "preview of a". Heads
// built without t share time 1, so the last of them is preferred.
conflicts::Head Head(const std::string& id, const std::string& agent, double t = 1,
                     base::RawJSON full = {}) {
  return conflicts::Head{agent, id, "hash-" + id, t, "preview of " + id, std::move(full)};
}

// The loader over a fixed set of events by ID; every call is counted.
struct Log {
  std::map<std::string, base::RawJSON> Payloads;
  std::vector<std::string> Asked;
  // The loader captures this, so the Log must stay in place for as long as the loader is used.
  ConflictEventLoader Loader() {
    return [this](const base::Context&, std::string_view, std::string_view,
                  std::string_view id) -> base::Result<std::optional<tcf::Event>> {
      // Noted before the lookup, so a request for an unknown ID is counted too.
      Asked.emplace_back(id);
      auto it = Payloads.find(std::string(id));
      // A missing event is a successful empty result, not an error; this is what sends
      // AnalyzeConflict to the head's full payload.
      if (it == Payloads.end()) return std::optional<tcf::Event>{};
      tcf::Event ev;
      ev.EventID = it->first;
      ev.Payload = it->second;
      return std::optional<tcf::Event>(ev);
    };
  }
};

std::string Diffs(const ConflictAnalysis& a) {
  std::string out;
  for (const auto& d : a.Differences) {
    out += d.Label + "/" + d.Status + "/" + d.HeadA + "/" + d.HeadB + ";";
  }
  return out;
}

// Also serves as the mark of a fallback case: the loop below picks its checks by comparing the
// expected summary with it.
constexpr char kFallback[] =
    "Torvelin could not load enough payload detail to highlight the exact content difference.";

TEST(AnalyzeConflictTest, FixtureConflicts) {
  std::string seven_a, seven_b;
  // No newline after the seventh entry, as it would add an empty eighth line and change the counts
  // in the summary.
  for (int i = 1; i <= 7; ++i) {
    seven_a += "a" + std::to_string(i) + (i < 7 ? "\n" : "");
    seven_b += "b" + std::to_string(i) + (i < 7 ? "\n" : "");
  }
  // The defaults are expectations as well: a case that leaves out Differences, Auto or Preferred
  // demands that they come back empty or false. The designated initializers below must follow the
  // order of these fields.
  struct Case {
    const char* Name;
    std::string Kind = tcf::kKindMemory;
    std::vector<conflicts::Head> Heads;
    std::map<std::string, base::RawJSON> Log;
    std::string Summary;
    std::string Differences;
    bool Auto = false;
    std::string Preferred;
    size_t HeadCount = 2;
    std::string Recommendation;
  };
  const std::string text_rec =
      "Review the highlighted line. Accept the head with the text you want to keep, or use manual "
      "merge if both sides contain useful edits.";
  // The cases come in groups: too little to compare, text differences, matching text, then
  // conversations. The one with spaces around a line expects no differences but also no automatic
  // resolution, while the identical memories differ only in format and expect it. The three-head
  // case expects "C" although only A and B are compared, as the times are equal.
  const Case cases[] = {
      {.Name = "one head",
       .Heads = {Head("a", "codex")},
       .Log = {{"a", Memory("x")}},
       .Summary = kFallback,
       .HeadCount = 1},
      {.Name = "head A missing, no full payload",
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"b", Memory("x")}},
       .Summary = kFallback},
      {.Name = "head A missing, analysed from its full payload",
       .Heads = {Head("a", "codex", 1, Memory("one\nb")), Head("b", "claude-code", 2)},
       .Log = {{"b", Memory("one\nc")}},
       .Summary = "Text differs at line 2. Head A has 2 lines; Head B has 2.",
       .Differences = "Line 2/changed/b/c;",
       .Preferred = "B",
       .Recommendation = text_rec},
      {.Name = "spaces around a line only",
       .Heads = {Head("a", "codex", 2), Head("b", "claude-code", 1)},
       .Log = {{"a", Memory("one\n  two ")}, {"b", Memory("one\ntwo")}},
       .Summary = "The text content matches. The raw payload differs in metadata or formatting. "
                  "Both heads have 2 lines.",
       .Preferred = "A",
       .Recommendation = text_rec},
      {.Name = "a final newline is no difference",
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"a", Memory("x")}, {"b", Memory("x\n")}},
       .Summary = "The text content matches. The raw payload differs in metadata or formatting. "
                  "Both heads have 1 lines.",
       .Preferred = "B",
       .Recommendation = text_rec},
      {.Name = "seven differing lines give five",
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"a", Memory(seven_a)}, {"b", Memory(seven_b)}},
       .Summary = "Text differs at line 1. Head A has 7 lines; Head B has 7.",
       .Differences = "Line 1/changed/a1/b1;Line 2/changed/a2/b2;Line 3/changed/a3/b3;Line "
                      "4/changed/a4/b4;Line 5/changed/a5/b5;",
       .Preferred = "B",
       .Recommendation = text_rec},
      {.Name = "identical memories",
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"a", Memory("same")},
               {"b", *tcf::EncodePayload(tcf::MemoryPayload{"text", "same"})}},
       .Summary = "The text content matches. The raw payload differs in metadata or formatting. "
                  "Both heads have 1 lines.",
       .Auto = true,
       .Preferred = "B",
       .Recommendation = text_rec},
      {.Name = "identical conversations",
       .Kind = tcf::kKindConversation,
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"a", Conversation(tcf::kFormatConversationV1, {{"user", "hi"}})},
               {"b", Conversation(tcf::kFormatConversationDeltaV1, {{"user", " hi "}})}},
       .Summary = "The visible conversation turns match. The raw payload differs in hidden "
                  "context, metadata, timestamps, or formatting. Both heads have 1 visible turns.",
       .Auto = true,
       .Preferred = "B",
       .Recommendation = "The human-visible turns match. Torvelin keeps the newest equivalent "
                         "head automatically; no manual decision is needed."},
      {.Name = "conversations differ; three heads of one time prefer C",
       .Kind = tcf::kKindConversation,
       .Heads = {Head("a", "codex"), Head("b", "claude-code"), Head("c", "hermes")},
       .Log = {{"a",
                Conversation(tcf::kFormatConversationV1, {{"user", "hi"}, {"assistant", "x"}})},
               {"b", Conversation(tcf::kFormatConversationV1, {{"user", "hi"}})}},
       .Summary = "Visible conversation differs at turn 2. Head A has 2 visible turns; Head B has "
                  "1.",
       .Differences = "Turn 2/only-a/assistant: x/;",
       .Preferred = "C",
       .Recommendation = "Review the highlighted turns. Accept the head with the transcript you "
                         "want to keep, or use manual merge if both sides contain useful "
                         "messages."},
      {.Name = "a conversation format without visible turns",
       .Kind = tcf::kKindConversation,
       .Heads = {Head("a", "codex"), Head("b", "claude-code")},
       .Log = {{"a", base::RawJSON{R"({"format":"opaque.v1","content":"x"})"}},
               {"b", Conversation(tcf::kFormatConversationV1, {{"user", "hi"}})}},
       .Summary = kFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh Log for each case, so Asked starts empty.
    Log log{c.Log, {}};
    auto got = AnalyzeConflict(conflicts::Conflict{"art", c.Kind, c.Heads, false}, log.Loader());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Summary, c.Summary);
    EXPECT_EQ(Diffs(*got), c.Differences);
    EXPECT_EQ(got->AutoResolvable, c.Auto);
    EXPECT_EQ(got->PreferredHead, c.Preferred);
    // ASSERT rather than EXPECT, because the lines below index into Heads.
    ASSERT_EQ(got->Heads.size(), c.HeadCount);
    EXPECT_EQ(got->Heads[0].Label, "A");
    // Fallback cases leave Recommendation unset in the table, so it is compared only in the other
    // branch.
    if (c.Summary == kFallback) {
      EXPECT_EQ(got->Heads[0].Summary, "Preview only");
      EXPECT_EQ(got->Heads[0].PrimaryText, "preview of a");
    } else {
      EXPECT_EQ(got->Recommendation, c.Recommendation);
      EXPECT_EQ(got->Heads[1].Label, "B");
      EXPECT_EQ(got->Heads[1].SourceAgent, "claude-code");
      // An event the log lacks must still give a payload: in the full-payload case head A is
      // analysed from its record.
      EXPECT_FALSE(got->Heads[1].PayloadJSON.empty());
    }
    // Each head is asked for once, A before B.
    if (c.Heads.size() >= 2) {
      // With three heads the list is still a, b: the third is not loaded. A single head returns
      // before the loader is used, so that case is left out.
      EXPECT_EQ(log.Asked, (std::vector<std::string>{"a", "b"}));
    }
  }
}

TEST(AnalyzeConflictTest, HeadTextsAndTheLoadersError) {
  Log log{{{"a", Memory("\n  first   line  \nsecond")},
           {"b", Conversation(tcf::kFormatConversationV1, {{"", ""}, {"user", "hello\n there"}})}},
          {}};
  // Both heads name event "a", so one payload serves both sides and only the per-head texts are of
  // interest.
  auto text = AnalyzeConflict(
      conflicts::Conflict{"art", "memory", {Head("a", "codex"), Head("a", "codex")}, false},
      log.Loader());
  ASSERT_TRUE(text.has_value());
  // The leading newline gives an empty first line, which counts: "", "  first   line  ", "second".
  EXPECT_EQ(text->Heads[0].Summary, "3 lines");
  // The empty first line is skipped and the inner spaces are collapsed.
  EXPECT_EQ(text->Heads[0].PrimaryText, "first line");
  // The payload keeps the spaces that PrimaryText loses, and "content" sorts before "format".
  EXPECT_EQ(text->Heads[0].PayloadJSON,
            "{\n  \"content\": \"\\n  first   line  \\nsecond\",\n  \"format\": \"markdown\"\n}");

  ConflictEventLoader failing = [](const base::Context&, std::string_view, std::string_view,
                                   std::string_view) -> base::Result<std::optional<tcf::Event>> {
    return std::unexpected(base::NewError("disk gone"));
  };
  // The loader's error must come back unchanged and not turn into a fallback analysis.
  auto err = AnalyzeConflict(
      conflicts::Conflict{"art", "memory", {Head("a", "codex"), Head("b", "codex")}, false},
      failing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "disk gone");
  // The {} is an empty loader: the result is a fallback with both heads, not an error.
  auto none = AnalyzeConflict(
      conflicts::Conflict{"art", "memory", {Head("a", "codex"), Head("b", "codex")}, false}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Summary, kFallback);
  EXPECT_EQ(none->Heads.size(), 2u);
}

TEST(AnalyzeConflictTest, TextsAndPayloadsAreCut) {
  // The "…" takes one of the 240 places.
  EXPECT_EQ(NormalizeAndCut(std::string(300, 'x'), 240), std::string(239, 'x') + "…");
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(NormalizeAndCut(std::string(240, 'x'), 240), std::string(240, 'x'));
  // The ideographic space U+3000 separates words like a tab or newline does.
  EXPECT_EQ(NormalizeAndCut(" a \t\n b\u3000c ", 240), "a b c");
  EXPECT_EQ(NormalizeAndCut("  ", 240), "");
  // 301 code points come down to 240. The count is in code points, as the "…" alone takes three
  // bytes in UTF-8.
  EXPECT_EQ(base::RuneCount(NormalizeAndCut(std::string(300, 'x') + "é", 240)), 240u);

  // A pretty form of 5000 characters keeps 4000 and the marker.
  const std::string long_text(5000 - 19, 'y');
  const std::string pretty = PrettyPayload(base::RawJSON{"{\"format\":\"" + long_text + "\"}"});
  // 15 characters stand before the first y: the brace, the newline, two spaces, the quoted key,
  // the colon, a space and the opening quote. That leaves 3985 of the 4000 for the text.
  EXPECT_EQ(pretty, "{\n  \"format\": \"" + std::string(4000 - 15, 'y') +
                        "\n… truncated raw payload preview …");
  // Sorted keys, numbers as doubles, no HTML escaping; what Go cannot read as a map stays as it
  // was, re-indented.
  EXPECT_EQ(PrettyPayload(base::RawJSON{R"({"b":1.50,"a":"<&>","b":2e3})"}),
            "{\n  \"a\": \"<&>\",\n  \"b\": 2000\n}");
  // 1e999 overflows a double, so the sorted form is given up: z stays before a and the number
  // keeps its spelling.
  EXPECT_EQ(PrettyPayload(base::RawJSON{R"({"z":1e999,"a":1})"}),
            "{\n  \"z\": 1e999,\n  \"a\": 1\n}");
  // Neither parsing nor indenting works here, so the bytes come back as they are.
  EXPECT_EQ(PrettyPayload(base::RawJSON{"not json"}), "not json");
  EXPECT_EQ(PrettyPayload(base::RawJSON{}), "");
}

}  // namespace
}  // namespace torvelin::web::api
