// Where the agents keep a project's files below the project folder, and who owns them: worked out
// from the real adapters' NativePath answers.

#include <gtest/gtest.h>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/file_util.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/orchestrator.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

TEST(ProjectRootsTest, TheAgentsFoldersOfAProjectAndTheirOwners) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/work", 0755));
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());
  auto claude = adapter::testkit::ClaudeCode(home);
  auto codex = adapter::testkit::Codex(home);
  Config cfg;
  cfg.Dir = home + "/work";
  cfg.Store = &store;
  cfg.Adapters = {codex, claude};
  // The agents' global roots own what lies below them; a project's files lie below none.
  cfg.RootsByAdapter = {{"claude-code", {home + "/.claude"}}, {"codex", {home + "/.codex"}}};
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();
  Orchestrator& e = **engine;

  const std::string p = home + "/work/app";
  auto roots = EngineTestPeer::Core(e).ProjectNativeRoots(p);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : roots) got.emplace_back(r.Dir, r.Tree);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{p + "/.agents/skills", true},
                                                            {p + "/.claude/skills", true},
                                                            {p + "/.codex", false}}));

  struct Case {
    std::string Path;
    std::set<std::string> Owners;
  };
  const Case cases[] = {
      {p + "/.agents/skills/x/SKILL.md", {"codex"}},
      {p + "/.claude/skills/x/SKILL.md", {"claude-code"}},
      {p + "/.codex/config.toml", {"codex"}},
      {p + "/.mcp.json", {"claude-code"}},
      {p + "/AGENTS.md", {"codex"}},
      {p + "/CLAUDE.md", {"claude-code"}},
      {p + "/notes/readme.md", {}},
      {home + "/.claude/skills/y/SKILL.md", {"claude-code"}},  // a global root decides first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto owners = EngineTestPeer::Core(e).PathOwners(c.Path);
    ASSERT_TRUE(owners.has_value());
    EXPECT_EQ(*owners, c.Owners);
  }
  EXPECT_FALSE(e.Close());
}

}  // namespace
}  // namespace torvelin::syncd
