// A folder of skills copied into Claude Code's skills at once, through the real Claude Code and
// Codex adapters: the watcher's workers settle them side by side, and every skill but the one
// refused lands in the store and in Codex's skills with its own text.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

TEST(SkillBurstTest, SkillsSettledSideBySideAllLandButTheRefusedOne) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/.claude/skills", 0755));
  ASSERT_FALSE(base::MkdirAll(home + "/.codex", 0755));
  WriteFileOrDie(home + "/.codex/version.json", "{}");  // Codex's install signal

  constexpr int kSkills = 24;
  constexpr int kRefused = 7;  // larger than the engine takes
  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    ASSERT_FALSE(base::MkdirAll(home + "/.claude/skills/" + name, 0755));
    std::string body = "the text of " + name + "\n";
    if (i == kRefused) body += std::string(8192, 'x') + "\n";
    paths.push_back(home + "/.claude/skills/" + name + "/SKILL.md");
    WriteFileOrDie(paths.back(),
                   "---\nname: " + name + "\ndescription: skill " + name + "\n---\n\n" + body);
  }

  base::FakeClock clock;
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());
  Config cfg;
  cfg.Dir = home;
  cfg.Store = &store;
  cfg.Adapters = {adapter::testkit::ClaudeCode(home), adapter::testkit::Codex(home)};
  cfg.Clock = &clock;
  cfg.MaxArtifactBytes = 4096;
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();

  // Four workers, as the watcher runs its settles, each taking the next file.
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kSkills; i = next++) {
        EXPECT_TRUE(EngineTestPeer::OnSettled(**engine, paths[i])) << paths[i];
      }
    });
  }
  for (auto& t : workers) t.join();
  EngineTestPeer::Core(**engine).WaitBackgroundIdle();

  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "burst-" + std::to_string(i);
    auto found = store.FindBySourcePath(tcf::kKindSkill, paths[i]);
    ASSERT_TRUE(found) << name;
    const std::string copy = home + "/.agents/skills/" + name + "/SKILL.md";
    if (i == kRefused) {
      EXPECT_FALSE(*found) << name;
      EXPECT_FALSE(std::filesystem::exists(copy));
      continue;
    }
    EXPECT_TRUE(*found) << name;
    ASSERT_TRUE(std::filesystem::exists(copy)) << name;
    EXPECT_NE(ReadFileOrDie(copy).find("the text of " + name + "\n"), std::string::npos) << name;
  }
  ASSERT_FALSE((*engine)->Close());
}

}  // namespace
}  // namespace torvelin::syncd
