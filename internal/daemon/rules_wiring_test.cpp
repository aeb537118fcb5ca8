/*
 * Exercises the rule wiring with real files in a temporary directory. The push test is one running
 * sequence: its store, current engine, log and rules file carry over between pushes, so each step
 * relies on those before it. A captured log lets it check which outcome was reported.
 */
#include "internal/daemon/rules_wiring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using ::torvelin::testing::TempDir;
using ::torvelin::testing::WriteFileOrDie;

// An empty skill passes validation, while the push test uses "sometimes" to get a rule the engine
// refuses.
syncrules::Rule R(const std::string& name, std::vector<std::string> agents,
                  std::string skill = "") {
  syncrules::Rule r;
  r.Name = name;
  r.Route.Agents = std::move(agents);
  r.Route.SkillMode = std::move(skill);
  return r;
}

std::vector<std::string> Names(const std::vector<syncrules::Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

TEST(RulesWiringTest, UserRulesFileFallsBackToDenyAll) {
  TempDir tmp;
  auto [none, err] = BuildRulesEngineFromPath(tmp.Join("rules.toml"));
  EXPECT_FALSE(err) << "a missing file is no error";
  ASSERT_TRUE(none);
  EXPECT_EQ(none->RuleCount(), 0u);

  // The bogus key is what gets this file refused; a rule with only a name loads, as the last push
  // below shows.
  WriteFileOrDie(tmp.Join("rules.toml"), "[[sync.rules]]\nname = \"a\"\nbogus = 1\n");
  auto [bad, bad_err] = BuildRulesEngineFromPath(tmp.Join("rules.toml"));
  EXPECT_TRUE(bad_err);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->RuleCount(), 0u);
  // With no rule to match, the agent list stays unset, which differs from being set but empty.
  EXPECT_FALSE(bad->Evaluate({.Type = "memory"}, {{"codex"}}).AllowedAgents.has_value());

  WriteFileOrDie(tmp.Join("rules.toml"),
                 "[[sync.rules]]\nname = \"a\"\nroute.agents = [\"codex\"]\n");
  auto [good, good_err] = BuildRulesEngineFromPath(tmp.Join("rules.toml"));
  EXPECT_FALSE(good_err);
  EXPECT_EQ(good->RuleCount(), 1u);
}

TEST(RulesWiringTest, SignatureComparesRuleSets) {
  // The lists a and b are built separately, so equal signatures must come from equal content.
  std::vector<syncrules::Rule> a{R("x", {"codex"})}, b{R("x", {"codex"})}, c{R("x", {"hermes"})};
  EXPECT_EQ(RulesSignature(a), RulesSignature(b));
  EXPECT_NE(RulesSignature(a), RulesSignature(c));
  // SHA-256 gives 32 bytes, so 64 hex digits; the fallback "unmarshalable:1" would be 15
  // characters long.
  EXPECT_EQ(RulesSignature(a).size(), 64u);
}

TEST(RulesWiringTest, CloudPushMergesOverTheUserRules) {
  TempDir tmp;
  std::string path = tmp.Join("rules.toml");
  WriteFileOrDie(path,
                 "[[sync.rules]]\nname = \"local-only\"\nroute.agents = [\"codex\"]\n"
                 "[[sync.rules]]\nname = \"shared\"\nroute.agents = [\"codex\"]\n");
  CloudRuleStore store;
  std::shared_ptr<syncrules::Engine> current;
  auto set = [&](std::shared_ptr<syncrules::Engine> e) { current = std::move(e); };
  base::CapturingLogger log;

  ApplyCloudRulesUpdate("c1", {R("shared", {"hermes"}), R("cloud", {"kilo"})}, store, path, set,
                        log);
  ASSERT_TRUE(current);
  // The file gives local-only and shared, the push shared and cloud. The local shared is dropped,
  // so index 1 is the pushed rule, routed to hermes instead of codex.
  EXPECT_EQ(Names(current->Rules()), (std::vector<std::string>{"local-only", "shared", "cloud"}));
  EXPECT_EQ(current->Rules()[1].Route.Agents, (std::vector<std::string>{"hermes"}));
  EXPECT_EQ(log.Find("remote: applied cloud rules_update").size(), 1u);

  // An invalid pushed rule changes nothing, not even the store.
  auto before = current;
  ApplyCloudRulesUpdate("c2", {R("broken", {"codex"}, "sometimes")}, store, path, set, log);
  // Compares pointers, so even a rebuilt engine with identical rules would fail here.
  EXPECT_EQ(current, before);
  EXPECT_EQ(Names(store.Get()), (std::vector<std::string>{"shared", "cloud"}));
  EXPECT_EQ(log.Find("remote: rejected cloud rules_update (validation failed; keeping current "
                     "ruleset)")
                .size(),
            1u);

  // A malformed user file: the cloud rules apply alone, with a warning.
  WriteFileOrDie(path, "[[sync.rules]\n");
  ApplyCloudRulesUpdate("c3", {R("cloud", {"kilo"})}, store, path, set, log);
  // The shared rule from the first push is gone as well: each accepted push replaces the whole
  // cloud list instead of adding to it.
  EXPECT_EQ(Names(current->Rules()), (std::vector<std::string>{"cloud"}));
  EXPECT_EQ(log.Find("remote: applied cloud rules over a malformed local rules.toml (local rules "
                     "ignored)")
                .size(),
            1u);

  // An empty push leaves the user rules alone in force.
  WriteFileOrDie(path, "[[sync.rules]]\nname = \"local-only\"\n");
  // An empty list builds a valid engine, so this push is accepted and clears the store.
  ApplyCloudRulesUpdate("c4", {}, store, path, set, log);
  EXPECT_EQ(Names(current->Rules()), (std::vector<std::string>{"local-only"}));
  EXPECT_TRUE(store.Get().empty());
}

}  // namespace
}  // namespace torvelin::daemon
