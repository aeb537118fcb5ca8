#include "internal/tcf/conversation/text_turns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

std::string Fixture(const std::string& name) {
  return testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/" + name);
}

// A transcript with injected context, local commands, tool traffic, odd roles, block mixes,
// scheduled-task and attachment preambles, and Unicode white space.
TEST(TextTurns, ExtractOverRealisticConversation) {
  ConversationPayload payload;
  ASSERT_FALSE(base::DecodeJson(Fixture("conversation_turns.json"), &payload));
  std::vector<TextTurn> want;
  ASSERT_FALSE(base::DecodeJson(Fixture("conversation_turns.expected.json"), &want));

  std::vector<TextTurn> got = ExtractTextTurns(payload.Events);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want[i]);
  }
  auto by_format = ConversationTextTurns(payload);
  ASSERT_TRUE(by_format.has_value());
  EXPECT_EQ(*by_format, got);

  // Turns serialise with the keys role and text.
  auto json = base::EncodeJson(got.front());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"({"role":"user","text":"The monthly report rounds totals wrong; can you fix parser.go?"})");
}

TEST(TextTurns, ScheduledTaskPreamble) {
  const std::string p = "[IMPORTANT: You are running as a scheduled";
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {p + " task.]\n\nDo X\n", "Do X"},
      // The shortest notice ends at the first bracket that a blank line follows.
      {p + " task [daily].] \n \nDo X ] \n\nmore", "Do X ] \n\nmore"},
      {p + " task.]\r\n\r\nDo X", "Do X"},
      {p + " task.]   \n", ""},
      // A bracket followed by more text on its line, and no later end: unchanged.
      {p + " task] and more\nDo X", p + " task] and more\nDo X"},
      {p + " task]\nDo X\n\nmore", p + " task]\nDo X\n\nmore"},
      // \s is ASCII white space: a no-break space does not make the blank line.
      {p + " task]\u00a0\n\nDo X", p + " task]\u00a0\n\nDo X"},
      {" " + p + " task]\n\nDo X", " " + p + " task]\n\nDo X"},
      // A byte that is not UTF-8 inside the notice is stepped over like any other character.
      {p + " \xff task.]\n\nDo X", "Do X"},
      {"[IMPORTANT: short", "[IMPORTANT: short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(StripScheduledTaskPreamble(c.In), c.Want);
  }
}

TEST(TextTurns, CodexAttachmentPreamble) {
  const std::string p = "# Files mentioned by the user:\n\n## a.go: /src/a.go\n";
  struct Case {
    std::string In;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {p + "\n## My request for Codex:\n  Do X\n", "Do X"},
      {p + "\n# My request for Codex:\nDo Y", "Do Y"},
      // The two-hash marker wins even when the one-hash marker comes first.
      {p + "\n# My request for Codex:\nfirst\n## My request for Codex:\nsecond", "second"},
      {p + "\n## My request for Codex: inline", p + "\n## My request for Codex: inline"},
      {"Hi\n## My request for Codex:\nDo X", "Hi\n## My request for Codex:\nDo X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(StripCodexAttachmentPreamble(c.In), c.Want);
  }
}

TEST(TextTurns, NormalizeByRole) {
  struct Case {
    std::string Role;
    std::string In;
    std::optional<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"user", " \t\n", std::nullopt},
      {"assistant", "", std::nullopt},
      {"user", "  <user_instructions>be brief</user_instructions>", std::nullopt},
      {"assistant", "  <user_instructions>be brief</user_instructions>",
       "<user_instructions>be brief</user_instructions>"},
      {"user", "You are /root, the primary agent of this run", std::nullopt},
      {"user", "<command-args>--all</command-args>", std::nullopt},
      {"user", "I saw <environment_context> in the log", "I saw <environment_context> in the log"},
      // Preambles are removed for users only, then hidden context is tested on what remains.
      {"user", "[IMPORTANT: You are running as a scheduled task]\n\n<app-context>x", std::nullopt},
      {"assistant", "[IMPORTANT: You are running as a scheduled task]\n\nok",
       "[IMPORTANT: You are running as a scheduled task]\n\nok"},
      {"user",
       "[IMPORTANT: You are running as a scheduled task]\n\n# Files mentioned by the user:\n"
       "\n# My request for Codex:\nship it",
       "ship it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Role + ": " + c.In);
    EXPECT_EQ(NormalizeTextTurn(c.Role, c.In), c.Want);
  }
}

TEST(TextTurns, HermesBundleAndFormats) {
  ConversationPayload hermes;
  hermes.Format = kFormatHermesSessionV1;
  hermes.Content = R"({"session":{"id":"s1"},"messages":[
      {"role":"system","content":"You are Hermes."},
      {"role":"user","content":null},
      {"role":"user","content":"  What changed?  "},
      {"role":"tool","content":"{\"ok\":true}"},
      {"role":"user","content":"<environment_context>cwd</environment_context>"},
      {"role":"assistant","content":"Two files.","tool_calls":[]},
      {"role":"assistant"}]})";
  auto turns = ConversationTextTurns(hermes);
  ASSERT_TRUE(turns.has_value());
  EXPECT_EQ(*turns,
            (std::vector<TextTurn>{{"user", "What changed?"}, {"assistant", "Two files."}}));

  struct Bad {
    const char* Name;
    std::string Content;
  };
  const std::vector<Bad> bad = {
      {"not JSON", "messages: []"},
      {"list content",
       R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[]}]})"},
      {"messages not a list", R"({"messages":{}})"},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Name);
    EXPECT_FALSE(TurnsFromHermesBundleJSON(b.Content).has_value());
  }
  auto none = TurnsFromHermesBundleJSON(R"({"messages":[]})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ConversationPayload delta;
  delta.Format = kFormatConversationDeltaV1;
  ConversationEvent hi;
  hi.Type = "turn";
  hi.Role = "user";
  hi.Content = {{"text", "hi", ""}};
  delta.Events.push_back(hi);
  auto delta_turns = ConversationTextTurns(delta);
  ASSERT_TRUE(delta_turns.has_value());
  EXPECT_EQ(*delta_turns, (std::vector<TextTurn>{{"user", "hi"}}));

  ConversationPayload native;
  native.Format = kFormatClaudeCodeSessionJSONL;
  native.Content = R"({"type":"user","message":{"content":"hi"}})";
  EXPECT_FALSE(ConversationTextTurns(native).has_value());
}

// The memo beside a fold follows the fold as it grows in place, whoever still holds an earlier
// answer, and never answers for a fold it did not see.
TEST(TextTurns, SharedTurnsFollowAFoldThatGrows) {
  ConversationPayload all;
  ASSERT_FALSE(base::DecodeJson(Fixture("conversation_turns.json"), &all));
  ASSERT_GT(all.Events.size(), 12u);
  auto first = [&](std::size_t n) {
    return std::vector<ConversationEvent>(all.Events.begin(), all.Events.begin() + n);
  };
  auto fold = std::make_shared<ConversationPayload>();
  fold->Format = kFormatConversationV1;
  fold->Events = first(6);
  std::shared_ptr<const ConversationPayload> shared = fold;

  auto held = SharedTextTurns(shared);
  const std::vector<TextTurn> held_before = *held;
  EXPECT_EQ(held_before, ExtractTextTurns(fold->Events));
  EXPECT_EQ(SharedTextTurns(shared), held);  // asked again unchanged: the same list

  // Grown while the earlier answer is still read: a new list, the earlier one left as it was.
  fold->Events = first(12);
  auto grown = SharedTextTurns(shared);
  EXPECT_EQ(*grown, ExtractTextTurns(fold->Events));
  ASSERT_GT(grown->size(), held_before.size());
  EXPECT_EQ(*held, held_before);
  held.reset();
  grown.reset();

  // Grown again with nobody reading: the whole conversation's turns.
  fold->Events = all.Events;
  EXPECT_EQ(*SharedTextTurns(shared), ExtractTextTurns(all.Events));

  // Fewer events than the memo saw: extracted afresh.
  fold->Events = first(3);
  EXPECT_EQ(*SharedTextTurns(shared), ExtractTextTurns(fold->Events));

  // Another fold with the same events answers for itself; other formats give no turns.
  auto other = std::make_shared<const ConversationPayload>(*fold);
  EXPECT_EQ(*SharedTextTurns(other), ExtractTextTurns(fold->Events));
  auto delta = std::make_shared<ConversationPayload>(*fold);
  delta->Format = kFormatConversationDeltaV1;
  EXPECT_TRUE(SharedTextTurns(delta)->empty());
  EXPECT_TRUE(SharedTextTurns(nullptr)->empty());
}

}  // namespace
}  // namespace torvelin::tcf
