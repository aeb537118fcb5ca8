// A conversation begun in Claude Code reaches Codex through the engine's fan-out and the real
// Codex adapter. The import scan learns of the engine's own rows, so that a restart does not read
// them back, but never of rows it has not read.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "internal/adapter/codex/adapter.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

tcf::ConversationEvent Turn(const std::string& role, const std::string& text, base::Time at) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = at;
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  return e;
}

TEST(CodexSessionMaterialization, TheScanLearnsOfTheEnginesOwnRowsOnly) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/native", 0755));
  ASSERT_FALSE(base::MkdirAll(home + "/.codex", 0755));
  torvelin::testing::WriteFileOrDie(home + "/.codex/config.toml", "model = \"m\"\n");
  base::FakeClock clock;
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());

  auto claude = std::make_shared<testutil::FakeAdapter>("claude-code", clock);
  auto codex = std::make_shared<adapter::codex::Adapter>();
  codex->HomeDir = home;
  codex->SessionClock = &clock;
  codex->FindAppServerExecutables = [](const std::string&) { return std::vector<std::string>{}; };
  codex->FindCLIAppServerExecutables = [](const std::string&) {
    return std::vector<std::string>{};
  };
  Config cfg;
  cfg.Dir = home + "/native";
  cfg.Store = &store;
  cfg.Adapters = {claude, codex};
  cfg.Clock = &clock;
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();

  const std::string id = tcf::NewID();
  tcf::Artifact art;
  art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  art.ArtifactID = id;
  art.Kind = tcf::kKindConversation;
  art.Scope = tcf::kScopeGlobal;
  art.Name = id + ".jsonl";
  art.CreatedAt = art.UpdatedAt = clock.Now();
  ASSERT_FALSE(store.WriteArtifact(art));
  std::vector<tcf::ConversationEvent> turns;
  base::Error last_err;
  // The thread grows by two turns, committed as Claude Code's import would, and is written into
  // Codex; the rollout's path.
  auto grow = [&](const std::string& question) -> std::string {
    turns.push_back(Turn("user", question, clock.Now()));
    turns.push_back(Turn("assistant", "answer to " + question, clock.Now()));
    auto rec = store.ReadArtifact(tcf::kKindConversation, id);
    EXPECT_TRUE(rec);
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = turns;
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = rec->HeadEventHash.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
    ev.Timestamp = clock.Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", "claude-code", "1", "0.0.1", ""};
    ev.Payload = *tcf::EncodePayload(p);
    ev.ParentHash = rec->HeadEventHash;
    EXPECT_FALSE(store.AppendEvent(tcf::kKindConversation, ev));
    FanOutOptions to_codex;
    to_codex.Targets = std::set<std::string>{"codex"};
    to_codex.Strict = true;
    to_codex.FlushLarge = true;
    last_err = EngineTestPeer::Writer(**engine).FanOutWithOptions(base::Background(), claude.get(),
                                                                  {id}, to_codex);
    auto ans = codex->ConversationSessionPath(art, ev, "claude-code");
    EXPECT_TRUE(ans && ans->OK);
    return ans ? ans->Path : "";
  };
  ImportScanCache& scan = EngineTestPeer::ScanCache(**engine);

  // Created, then grown by the engine alone: the scan knows the file as it is.
  const std::string rollout = grow("first");
  ASSERT_FALSE(last_err) << last_err.Message();
  ASSERT_TRUE(std::filesystem::exists(rollout));
  EXPECT_EQ(scan.entry(rollout), FingerprintPath(rollout));
  const std::string created = torvelin::testing::ReadFileOrDie(rollout);
  EXPECT_EQ(grow("second"), rollout);
  EXPECT_FALSE(last_err) << last_err.Message();
  EXPECT_EQ(scan.entry(rollout), FingerprintPath(rollout));
  EXPECT_NE(torvelin::testing::ReadFileOrDie(rollout), created);

  // A file whose earlier content the scan never took in: the engine's rows go behind it, and
  // the scan still reads the whole file.
  scan.Invalidate(rollout);
  EXPECT_EQ(grow("third"), rollout);
  EXPECT_FALSE(last_err) << last_err.Message();
  EXPECT_NE(torvelin::testing::ReadFileOrDie(rollout).find("answer to third"), std::string::npos);
  EXPECT_EQ(scan.entry(rollout), std::nullopt);

  // Codex writes a row of its own: the engine does not write behind a row it has not read, and
  // the scan still has that row to read.
  scan.RecordFingerprint(rollout, *FingerprintPath(rollout));
  FILE* f = std::fopen(rollout.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs(
      R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"turn_context","payload":{"cwd":"/w"}})"
      "\n",
      f);
  std::fclose(f);
  const std::string with_codex_row = torvelin::testing::ReadFileOrDie(rollout);
  grow("fourth");
  EXPECT_TRUE(last_err);  // declined: the file changed behind the engine's back
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(rollout), with_codex_row);
  EXPECT_FALSE(scan.Unchanged(rollout));
  EXPECT_FALSE((*engine)->Close());
}

}  // namespace
}  // namespace torvelin::syncd
