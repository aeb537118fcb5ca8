/*
 * Runs small TOML policies through Parse and Engine::New and checks the Decision that Evaluate
 * returns, or the exact refusal text when a document is invalid. Each test builds its own engine,
 * so no rules or cached decisions pass from one to another. Most cases are about how several
 * matching rules fold into one answer: denials, modes, depths, tags and the remote switch. The
 * rest cover the glob helper, the cache limit and the JSON form of a rule.
 */
#include "internal/syncrules/syncrules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvelin::syncrules {
namespace {

using Agents = std::vector<std::string>;
// Kept in sorted order, because AllowedAgents comes back sorted and the cache test compares it
// with this list directly.
const Agents kAll = {"claude-code", "codex", "hermes"};

// A refused document is recorded as a failure with its message, then the helper carries on with an
// empty rule list, since ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<Engine> MustParse(const std::string& toml) {
  auto rules = Parse(toml);
  EXPECT_TRUE(rules.has_value()) << rules.error().Message();
  auto e = Engine::New(rules.value_or(std::vector<Rule>{}));
  EXPECT_TRUE(e.has_value());
  return *e;
}

// Folds "unset" into an empty list; tests that care about the difference check has_value()
// themselves.
Agents Allowed(const Decision& d) { return d.AllowedAgents.value_or(Agents{}); }

TEST(SyncRules, EmptyEngineRoutesNowhere) {
  auto e = MustParse("# nothing\n");
  // The tags are given out of order to show that an artifact's own tags reach AssignedTags,
  // sorted, even when no rule matches.
  Artifact a{.Kind = "memory", .Tags = {"b", "a"}, .Type = "memory"};
  Decision d = e->Evaluate(a, {kAll});
  EXPECT_FALSE(d.AllowedAgents.has_value());
  EXPECT_TRUE(d.DeniedAgents.empty());
  EXPECT_TRUE(d.MatchedRules.empty());
  EXPECT_EQ(d.AssignedTags, (Agents{"a", "b"}));
  EXPECT_TRUE(d.RemoteAllowed);
  EXPECT_EQ(d.Mode, "live");
  EXPECT_EQ(d.SkillMode, "lossy");
}

// A denial outlasts every allowance: the first rule has no agent list and so admits all three
// candidates, the second denies codex, and the third naming codex outright does not bring it back.
// Tags and skill mode of that third rule still apply.
TEST(SyncRules, RoutingAndDenials) {
  auto e = MustParse(R"(
[[sync.rules]]
name = "everything"

[[sync.rules]]
name = "not-codex"
route.agents = ["!codex"]

[[sync.rules]]
name = "codex-again"
route.agents = ["codex"]
assign.tags = ["routed"]
route.skillMode = "strict"
)");
  Decision d = e->Evaluate({.Type = "memory"}, {kAll});
  EXPECT_EQ(Allowed(d), (Agents{"claude-code", "hermes"}));
  EXPECT_EQ(d.DeniedAgents, (Agents{"codex"}));
  EXPECT_EQ(d.MatchedRules, (Agents{"everything", "not-codex", "codex-again"}));
  EXPECT_EQ(d.AssignedTags, (Agents{"routed"}));
  EXPECT_EQ(d.SkillMode, "strict");

  // Glob next to a denial is accepted and gives nothing for the denied agent.
  auto g = MustParse("[[sync.rules]]\nname = \"g\"\nroute.agents = [\"c*\", \"!codex\"]\n");
  // "c*" covers claude-code and codex, the denial removes codex, and hermes was never covered,
  // which leaves one agent.
  EXPECT_EQ(Allowed(g->Evaluate({}, {kAll})), (Agents{"claude-code"}));
}

// A rule can match and still leave AllowedAgents unset: with an empty OriginAgent the placeholder
// stands for nobody. MatchedRules is what tells this apart from no match.
TEST(SyncRules, OriginatingAgentWithoutOriginAllowsNothing) {
  auto e = MustParse("[[sync.rules]]\nname = \"own\"\nroute.agents = [\"__originatingAgent__\"]\n");
  Decision d = e->Evaluate({}, {kAll});
  EXPECT_EQ(d.MatchedRules, (Agents{"own"}));
  EXPECT_FALSE(d.AllowedAgents.has_value());
  EXPECT_EQ(Allowed(e->Evaluate({.OriginAgent = "codex"}, {kAll})), (Agents{"codex"}));
}

TEST(SyncRules, Conditions) {
  auto e = MustParse(R"(
[[sync.rules]]
name = "any"
match.kind = "any"
match.tag = ["priv*"]
match.type = ["tool"]

[[sync.rules]]
name = "toolkind"
match.toolKind = ["mcp"]

[[sync.rules]]
name = "branch"
match.branchName = "^feat"

[[sync.rules]]
name = "off"
enabled = false
)");
  auto names = [&](Artifact a) { return e->Evaluate(a, {kAll}).MatchedRules; };
  EXPECT_EQ(names({.Type = "tool"}), (Agents{"any"}));
  EXPECT_EQ(names({.Tags = {"private"}, .Type = "memory"}), Agents{"any"});
  // The toolKind condition fails on a memory artifact even though its ToolKind is mcp; the next
  // case differs only in Type and matches.
  EXPECT_EQ(names({.Type = "memory", .ToolKind = "mcp"}), Agents{});
  EXPECT_EQ(names({.Type = "tool", .ToolKind = "mcp"}), (Agents{"any", "toolkind"}));
  EXPECT_EQ(names({.Type = "x", .BranchName = "feature-x"}), Agents{"branch"});
  EXPECT_EQ(names({.Type = "x", .BranchName = "x-feat"}), Agents{});

  auto u = MustParse("[[sync.rules]]\nname = \"b\"\nmatch.branchName = \"feat\"\n");
  EXPECT_EQ(u->Evaluate({.BranchName = "x-feat"}, {kAll}).MatchedRules, Agents{"b"});
  // '*' stops only at '/', so a Windows path is covered whole.
  EXPECT_TRUE(GlobMatch("*", R"(C:\Users\x\memory.md)"));
  EXPECT_FALSE(GlobMatch("*", "a/b"));
  EXPECT_FALSE(GlobMatch("abc", "abcd"));
}

TEST(SyncRules, ModeIntervalDepthAndSecrets) {
  auto e = MustParse(R"(
[[sync.rules]]
name = "s"
mode = "scheduled"
route.historicalSyncDepth = { codex = 5 }
route.includeSecrets = true

[[sync.rules]]
name = "m"
mode = "manual"
route.historicalSyncDepth = { codex = 20 }
route.remote = "exclude"
)");
  // Both rules match. Scheduled wins over the later manual, the interval falls back to 900 because
  // neither rule sets one, and the second rule's unset includeSecrets does not erase the first
  // rule's true.
  Decision d = e->Evaluate({}, {kAll});
  EXPECT_EQ(d.Mode, "scheduled");
  EXPECT_EQ(d.ScheduledIntervalSeconds, 900);
  EXPECT_EQ(d.HistoricalSyncDepth.at("codex"), 20);
  EXPECT_EQ(d.IncludeSecrets, std::optional<bool>(true));
  EXPECT_FALSE(d.RemoteAllowed);

  auto l = MustParse(
      "[[sync.rules]]\nname = \"s\"\nmode = \"scheduled\"\n"
      "[[sync.rules]]\nname = \"l\"\nmode = \"live\"\n");
  // Live wins over scheduled, and the interval then drops to 0 instead of keeping the scheduled
  // default.
  Decision dl = l->Evaluate({}, {kAll});
  EXPECT_EQ(dl.Mode, "live");
  EXPECT_EQ(dl.ScheduledIntervalSeconds, 0);
}

TEST(SyncRules, RefusalsNameTheLine) {
  struct Case {
    std::string TOML;
    std::string Want;
  };
  const Case cases[] = {
      {"[[sync.rules]]\nname = \"a\"\n\n[[sync.rules]]\nname = \"a\"\n",
       "syncrules: duplicate rule name \"a\" at index 1 (first at 0) (line 4)"},
      {"[[sync.rules]]\nname = \"\"\n", "syncrules: rule[0] missing name (line 1)"},
      {"[[sync.rules]]\nname = \"r\"\nroute.agents = [\"codex\", \"!codex\"]\n",
       "syncrules: rule \"r\": contradictory pattern: route.agents contains both \"codex\" and "
       "\"!codex\" (line 1)"},
      {"[[sync.rules]]\nname = \"r\"\nmode = \"Live\"\n",
       "syncrules: rule \"r\": invalid mode \"Live\" (allowed: \"live\", \"scheduled\", "
       "\"manual\") (line 1)"},
      {"[[sync.rules]]\nname = \"r\"\nscheduledIntervalSeconds = -1\n",
       "syncrules: rule \"r\": scheduledIntervalSeconds must be >= 0 (line 1)"},
      {"[[sync.rules]]\nname = \"r\"\nmatch.size = \"1MB\"\n",
       "syncrules: rule \"r\": match.size not supported in V1 (line 1)"},
      {"x = 1\n[[sync.rules]]\nname = \"r\"\nroute.agent = [\"codex\"]\n",
       "syncrules: parse: unrecognized key(s): x (line 1), sync.rules.route.agent (line 4)"},
      {"[[sync.rules]]\nname = 3\n",
       "syncrules: parse: sync.rules.name: expected a string, found an integer (line 2)"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.TOML);
    ASSERT_FALSE(r.has_value()) << c.TOML;
    EXPECT_EQ(r.error().Message(), c.Want);
  }
  auto re = Parse(
      "[[sync.rules]]\nname = \"ok\"\n[[sync.rules]]\nname = \"r\"\nmatch.branchName = \"(\"\n");
  ASSERT_FALSE(re.has_value());
  // The middle of the message is the regex library's own wording, so only the start and the line
  // suffix are pinned.
  EXPECT_TRUE(re.error().Message().starts_with(
      "syncrules: rule \"r\": invalid match.branchName regex \"(\": "))
      << re.error().Message();
  EXPECT_TRUE(re.error().Message().ends_with("(line 3)"));
  auto glob = Parse("[[sync.rules]]\nname = \"g\"\nmatch.tag = [\"[a\"]\n");
  ASSERT_FALSE(glob.has_value());
  EXPECT_TRUE(glob.error().Message().starts_with(
      "syncrules: rule \"g\": invalid match.tag pattern \"[a\": "))
      << glob.error().Message();
  // An invalid rule wins over an unrecognised key.
  auto both = Parse("[[sync.rules]]\nname = \"r\"\nmode = \"x\"\nbogus = 1\n");
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().Message().starts_with("syncrules: rule \"r\": invalid mode"));
}

TEST(SyncRules, CacheResetKeepsResultsRight) {
  auto e = MustParse("[[sync.rules]]\nname = \"p\"\nmatch.tag = [\"keep\"]\n");
  // The inclusive bound gives 10001 distinct artifacts, one more than kCacheLimit. Neighbours
  // alternate between match and no match, so an answer served for the wrong artifact would show.
  for (size_t i = 0; i <= Engine::kCacheLimit; ++i) {
    Artifact a{.ArtifactID = std::to_string(i), .Tags = {i % 2 ? "keep" : "drop"}};
    ASSERT_EQ(e->Evaluate(a, {kAll}).AllowedAgents.has_value(), i % 2 == 1) << i;
  }
  // Repeats the artifact of i = 1, first evaluated before the limit was passed; its answer must be
  // the same whether it is cached or computed again.
  Artifact again{.ArtifactID = "1", .Tags = {"keep"}};
  EXPECT_EQ(Allowed(e->Evaluate(again, {kAll})), kAll);
}

TEST(SyncRules, JsonForm) {
  auto rules = Parse(
      "[[sync.rules]]\nname = \"r\"\nenabled = false\nroute.agents = [\"codex\"]\n"
      "route.historicalSyncDepth = { codex = -1 }\n");
  ASSERT_TRUE(rules.has_value());
  auto json = base::EncodeJson((*rules)[0]);
  ASSERT_TRUE(json.has_value());
  // An explicit enabled = false survives because only an unset optional counts as empty. Mode,
  // scope and project lack kOmitEmpty and so appear even when blank, while the zero interval and
  // empty Source vanish.
  EXPECT_EQ(*json, R"({"Name":"r","Match":{"scope":{"project":{}}},"Route":{"agents":["codex"],)"
                   R"("historicalSyncDepth":{"codex":-1}},"Assign":{},"Mode":"","enabled":false})");
}

}  // namespace
}  // namespace torvelin::syncrules
