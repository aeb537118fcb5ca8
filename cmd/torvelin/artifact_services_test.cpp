#include "cmd/torvelin/artifact_services.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

TEST(SummarizeTest, CutsOnACharacterBoundaryAndCountsCharactersLeft) {
  const std::string a200(200, 'a');
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {a200, a200},
      {a200 + "b", a200 + "...(1 more chars; use --full to see all)"},
      // "é" (2 bytes) straddles byte 200: it is left out whole, and counts as one character.
      {std::string(199, 'a') + "\u00e9xy",
       std::string(199, 'a') + "...(3 more chars; use --full to see all)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Summarize(c.In, 200), c.Want);
}

TEST(PromptForHeadIndexTest, ReadsOneAnswer) {
  std::vector<conflicts::Head> heads(2);
  heads[0].SourceAgent = "codex";
  heads[0].PayloadPreview = "first";
  heads[1].SourceAgent = "claude-code";
  heads[1].ContentSHA256 = "abc123";
  struct Case {
    std::string Input;
    int Want;  // -1: the error below
    std::string Err;
  } cases[] = {
      {"", 0, ""},
      {"\n", 0, ""},
      {"2\n", 1, ""},
      {"x\n", -1, "invalid selection \"x\""},
      {"3\n", -1, "selection 3 out of range [1, 2]"},
      {"0\n", -1, "selection 0 out of range [1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    Command cmd("x", "x");
    std::istringstream in(c.Input);
    std::ostringstream out, err;
    Invocation inv{cmd, {}, in, out, err};
    auto got = PromptForHeadIndex(inv, heads);
    EXPECT_EQ(out.str(),
              "Which head should become canonical?\n> 1) codex  first\n  2) claude-code  abc123\n"
              "Pick [1]: ");
    if (c.Want >= 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, static_cast<size_t>(c.Want));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Err);
    }
  }
}

TEST(RulesFileTest, WrittenRulesReadBack) {
  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("cfg/rules.toml");
  std::vector<syncrules::Rule> rules(2);
  rules[0].Name = "docs \"only\"";
  rules[0].Match.Tag = {"docs", "notes"};
  rules[0].Match.Scope.Project.ID = {"github.com/acme/*"};
  rules[0].Route.Agents = {"codex", "!kilo"};
  rules[0].Route.Remote = "exclude";
  rules[0].Route.HistoricalSyncDepth = {{"codex", 3}};
  rules[0].Assign.Tags = {"team"};
  rules[1].Name = "all";
  rules[1].Enabled = false;
  ASSERT_FALSE(WriteUserRules(path, rules));
  const std::string text = torvelin::testing::ReadFileOrDie(path);
  EXPECT_TRUE(text.starts_with(
      "# Torvelin user sync rules (auto-generated; safe to hand-edit).\n# Safe-by-default: with "
      "no rules, the daemon fans out nowhere.\n\n[sync]\n\n  [[sync.rules]]\n"))
      << text;
  auto back = LoadUserRules(path);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
  auto a = base::EncodeJson(rules), b = base::EncodeJson(*back);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(SummariseRule(rules[0]), "tag=docs,notes \u2192codex,!kilo remote=exclude assign=team");
  EXPECT_EQ(SummariseRule(rules[1]), "(catch-all)");
  EXPECT_FALSE(RejectReservedAssignTags(rules));
  rules[1].Assign.Tags = {"ok", "fork-of:x"};
  EXPECT_EQ(RejectReservedAssignTags(rules).Message(),
            "rule \"all\": assign.tags entry \"fork-of:x\" uses a reserved namespace (torvelin:* / "
            "fork-of:* / device:* / conflict:* are system-only)");
  // A missing file is no rules; the journal lands beside the rules file.
  EXPECT_TRUE(LoadAllRules(dir.Join("none.toml"))->empty());
  ASSERT_FALSE(JournalRuleChange(path, "add", {{"rule", base::RawJSON{"\"a<b\""}}}));
  const std::string line =
      torvelin::testing::ReadFileOrDie(dir.Join("cfg/logs/rule-changes.jsonl"));
  EXPECT_TRUE(line.starts_with("{\"at\":\"")) << line;
  EXPECT_TRUE(
      line.ends_with("\",\"op\":\"add\",\"rule\":\"a\\u003cb\",\"rulesFile\":\"" + path + "\"}\n"))
      << line;
}

TEST(ToolPayloadTest, SecretNamesAndFormatOfTheNewestEvent) {
  torvelin::testing::TempDir dir;
  tcf::Store store(dir.Join("store"));
  ASSERT_FALSE(store.Init());
  const std::string id = testutil::FixtureID(1);
  tcf::Artifact a = testutil::FixtureRecord(id, tcf::kKindTool, "mcp", 0);
  ASSERT_FALSE(store.WriteArtifact(a));
  EXPECT_TRUE(ExtractSecretNames(store, a).empty());
  EXPECT_EQ(CurrentFormat({}), "(unknown)");
  tcf::Event ev = testutil::FixtureEvent(
      id, 2, tcf::kEventTypeCreate, 1, "codex",
      *tcf::EncodePayload(tcf::ToolPayload{
          tcf::kFormatMCPV1,
          R"({"env":{"A":"${secret:gh}","B":"${secret:aws}","C":"${secret:gh}","D":"${secret:}"}})"}),
      "");
  ASSERT_FALSE(store.AppendEvent(tcf::kKindTool, ev));
  EXPECT_EQ(ExtractSecretNames(store, a), (std::vector<std::string>{"aws", "gh"}));
  EXPECT_EQ(CurrentFormat(*store.ReadEvents(tcf::kKindTool, id)), "tcf.mcp.v1");
}

// pin and unpin through the record's locked update; the tag must be a configured pin tag.
TEST(RunPinTest, PinsOnceAndUnpinsEveryCopy) {
  torvelin::testing::TempDir dir;
  const std::string root = dir.Join("store");
  testutil::BrowseFixture f = testutil::BuildBrowseFixture(root);
  ConfigFlags cfg;
  cfg.SystemPath = dir.Join("none-system.toml");
  cfg.UserPath = dir.Join("none-user.toml");
  cfg.ConfigSet = {"retention.pin_tags=[hold, keep-forever]"};
  EXPECT_EQ(PinTag(cfg), "hold");
  EXPECT_EQ(ResolvePinTag(cfg, "other").error().Message(),
            "--tag \"other\" is not a configured retention pin tag (configured: [hold "
            "keep-forever])");
  auto run = [&](const std::string& tag, bool pin) {
    Command cmd("pin", "pin");
    std::istringstream in;
    std::ostringstream out, err;
    Invocation inv{cmd, {}, in, out, err};
    base::Error e = RunPin(inv, root, tag, cfg, f.Skill, pin);
    return e ? "error: " + e.Message() : out.str();
  };
  EXPECT_EQ(run("", true), "pinned " + f.Skill + " (kind skill, tag \"hold\")\n");
  EXPECT_EQ(run("hold", true), "skill " + f.Skill + " already pinned (no-op)\n");
  EXPECT_EQ(run("keep-forever", true),
            "pinned " + f.Skill + " (kind skill, tag \"keep-forever\")\n");
  tcf::Store store(root);
  EXPECT_EQ(store.ReadArtifact(tcf::kKindSkill, f.Skill)->Tags,
            (std::vector<std::string>{"hold", "keep-forever"}));
  EXPECT_EQ(run("hold", false), "unpinned " + f.Skill + " (kind skill, tag \"hold\")\n");
  EXPECT_EQ(run("hold", false), "skill " + f.Skill + " already unpinned (no-op)\n");
  EXPECT_EQ(store.ReadArtifact(tcf::kKindSkill, f.Skill)->Tags,
            std::vector<std::string>{"keep-forever"});
}

TEST(FindCompactedEventTest, FindsOnlyEventsTheActiveLogNoLongerHolds) {
  torvelin::testing::TempDir dir;
  const std::string root = dir.Join("store");
  testutil::BrowseFixture f = testutil::BuildBrowseFixture(root);
  tcf::Store store(root);
  for (const std::string& scope : {f.Conversation, std::string()}) {
    auto got = FindCompactedEvent(store, f.ConversationEvents[0].EventID, scope);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Hash, f.ConversationEvents[0].Hash);
    auto active = FindCompactedEvent(store, f.ConversationEvents[1].EventID, scope);
    ASSERT_TRUE(active.has_value());
    EXPECT_FALSE(active->has_value());
  }
}

}  // namespace
}  // namespace torvelin::cli
