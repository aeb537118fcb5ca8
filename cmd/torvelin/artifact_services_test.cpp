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

// One event of a graph case; the hash is the event's name padded so that its first eight
// characters are easy to read in the goldens.
tcf::Event GraphEvent(std::string type, std::string id, std::string branch, std::string hash) {
  tcf::Event ev;
  ev.Type = std::move(type);
  ev.EventID = std::move(id);
  ev.Branch = std::move(branch);
  ev.Hash = std::move(hash);
  ev.Timestamp = base::Time::Date(2025, 3, 14, 9, 15, 2, 123456789);
  return ev;
}

tcf::Event GraphFork(std::string branch, std::string source, std::string parent, std::string hash) {
  tcf::Event ev = GraphEvent(tcf::kEventTypeFork, "f", std::move(branch), std::move(hash));
  ev.ForkSourceBranch = std::move(source);
  ev.ParentHash = std::move(parent);
  return ev;
}

tcf::Event GraphMerge(std::string from, std::string from_hash, std::string strategy,
                      std::string hash) {
  tcf::Event ev = GraphEvent(tcf::kEventTypeMerge, "m", "", std::move(hash));
  ev.MergeFromBranch = std::move(from);
  ev.MergeFromHash = std::move(from_hash);
  ev.MergeStrategy = std::move(strategy);
  return ev;
}

TEST(RenderGraphTest, Goldens) {
  const std::string t = "2025-03-14T09:15:02Z";
  // A label of exactly 60 bytes, and the same label one byte longer.
  const std::string id51(51, 'x');
  // "é" at bytes 58 and 59 of a 62-byte label: the cut moves back before it.
  const std::string id49e = std::string(49, 'y') + "\u00e9" + "zz";
  tcf::Event plus2 = GraphEvent("update", "e1", "", "a1a1a1a1a1");
  plus2.Timestamp = base::Time::Date(2025, 3, 14, 11, 15, 2, 0, 2 * 3600);
  struct Case {
    std::string Name;
    std::vector<tcf::Event> Events;
    std::string Want;
  } cases[] = {
      {"no events", {}, "\nBranches: main\n"},
      {"worked example",
       {GraphEvent("create", "c1", "", "11111111aa"),
        GraphEvent("update", "u1", "main", "22222222bb"),
        GraphFork("alt", "main", "22222222bb", "33333333cc"),
        GraphEvent("update", "u2", "alt", "44444444dd"),
        GraphMerge("alt", "44444444dd", "ours", "55555555ee")},
       "*   11111111  " + t +
           "  [create] c1\n"
           "*   22222222  " +
           t +
           "  [update] u1\n"
           "| * 33333333  " +
           t +
           "  [fork] alt \u2190 main/22222222\n"
           "| | \n"
           "| * 44444444  " +
           t +
           "  [update] u2\n"
           "*   55555555  " +
           t +
           "  [merge] main \u2190 alt/44444444 (ours)\n"
           "| | \n"
           "\nBranches: main, alt\n"},
      {"all on main, stored offset kept",
       {plus2, GraphEvent("update", "e2", "", "b2")},
       "* a1a1a1a1  2025-03-14T11:15:02+02:00  [update] e1\n"
       "* b2  " +
           t +
           "  [update] e2\n"
           "\nBranches: main\n"},
      // Lanes stay where they first appeared; a fork from lane 0 into lane 3 bridges 1 and 2.
      {"fixed lanes and a long connector",
       {GraphEvent("update", "a", "b1", "aaaaaaaa"), GraphEvent("update", "b", "b2", "bbbbbbbb"),
        GraphFork("b3", "", "aaaaaaaa", "cccccccc"), GraphEvent("update", "d", "b2", "dddddddd")},
       "| *     aaaaaaaa  " + t +
           "  [update] a\n"
           "| | *   bbbbbbbb  " +
           t +
           "  [update] b\n"
           "| | | * cccccccc  " +
           t +
           "  [fork] b3 \u2190 /aaaaaaaa\n"
           "| ----| \n"
           "| | *   dddddddd  " +
           t +
           "  [update] d\n"
           "\nBranches: main, b1, b2, b3\n"},
      // No source branch: "?" and no connector; a source with no lane of its own: lane 0.
      {"merge without a source, fork from an unseen branch",
       {GraphEvent("update", "a", "side", "aaaaaaaa"), GraphMerge("", "abc", "theirs", "bbbbbbbb"),
        GraphFork("side", "gone", "abc", "cccccccc")},
       "| * aaaaaaaa  " + t +
           "  [update] a\n"
           "*   bbbbbbbb  " +
           t +
           "  [merge] main \u2190 ?/abc (theirs)\n"
           "| * cccccccc  " +
           t +
           "  [fork] side \u2190 gone/abc\n"
           "| | \n"
           "\nBranches: main, side\n"},
      {"labels at and past 60 bytes",
       {GraphEvent("update", id51, "", "aaaaaaaa"),
        GraphEvent("update", id51 + "x", "", "bbbbbbbb"),
        GraphEvent("update", id49e, "", "cccccccc")},
       "* aaaaaaaa  " + t + "  [update] " + id51 +
           "\n"
           "* bbbbbbbb  " +
           t + "  [update] " + id51.substr(0, 50) +
           "\u2026\n"
           "* cccccccc  " +
           t + "  [update] " + std::string(49, 'y') +
           "\u2026\n"
           "\nBranches: main\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    EXPECT_FALSE(RenderGraph(out, c.Events));
    EXPECT_EQ(out.str(), c.Want);
  }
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
