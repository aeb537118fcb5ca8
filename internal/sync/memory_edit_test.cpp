// One memory edit through the real Claude Code and Codex adapters: the settled file is imported
// and written into the other agent while the artifact's record is read once by the engine (the
// importer reads it after the commit and hands the value on to the conflict check, the policy,
// the writer and the adapter's export) and no adapter is asked for a discovery (the cached
// discoveries serve every availability test). The adapters' own imports find the artifact of a
// file through the store's source-path index, which reads only the records of that file: this
// record once for the edited file, none for the engine's import of its own write into Codex's
// file.

#include <gtest/gtest.h>

#include <atomic>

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

TEST(MemoryEditTest, ReadsTheRecordOnceInTheEngineAndAsksNoDiscovery) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/.claude", 0755));
  ASSERT_FALSE(base::MkdirAll(home + "/.codex", 0755));
  WriteFileOrDie(home + "/.codex/version.json", "{}");  // Codex's install signal
  const std::string claude_md = home + "/.claude/CLAUDE.md";
  const std::string agents_md = home + "/.codex/AGENTS.md";
  WriteFileOrDie(claude_md, "# notes\n\nfirst line\n");

  base::FakeClock clock;
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());
  auto claude = adapter::testkit::ClaudeCode(home);
  auto codex = adapter::testkit::Codex(home);
  Config cfg;
  cfg.Dir = home;
  cfg.Store = &store;
  cfg.Adapters = {claude, codex};
  cfg.Clock = &clock;
  cfg.DynamicAdapterDiscovery = true;
  cfg.SnapshotCadence = {{tcf::kKindMemory, 50}};  // the daemon's default cadence
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();
  auto settle = [&] {
    ASSERT_TRUE(EngineTestPeer::OnSettled(*(*engine), claude_md));
    EngineTestPeer::Core(**engine).WaitBackgroundIdle();
  };

  settle();  // the first import and the first write into Codex
  ASSERT_NE(ReadFileOrDie(agents_md).find("first line"), std::string::npos);
  auto memory = store.FindBySourcePath(tcf::kKindMemory, claude_md);
  ASSERT_TRUE(memory && *memory);
  const std::string id = (*memory)->ArtifactID;

  std::atomic<int> reads{0};
  store.SetReadObserver([&](std::string_view, std::string_view read_id) {
    if (read_id == id) ++reads;
  });
  WriteFileOrDie(claude_md, "# notes\n\nfirst line\nsecond line\n");
  const uint64_t asks = EngineTestPeer::Discoveries(**engine).AdapterAsks();
  settle();
  EXPECT_NE(ReadFileOrDie(agents_md).find("second line"), std::string::npos);
  EXPECT_LE(reads.load(), 2);  // the engine's one read and the edited file's import
  EXPECT_EQ(EngineTestPeer::Discoveries(**engine).AdapterAsks(), asks);
  store.SetReadObserver(nullptr);
  ASSERT_FALSE((*engine)->Close());
}

}  // namespace
}  // namespace torvelin::syncd
