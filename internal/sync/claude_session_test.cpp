// A conversation begun in Codex reaches Claude Code through the engine's fan-out and the real
// Claude Code adapter: a resumable session appears, grows with the thread, and its echo imports
// nothing new.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/fake_adapter_test_util.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using torvelin::testing::ReadFileOrDie;

// Builds one message as a single plain text block. Both tests stamp it from the fake clock, which
// they never advance, so the turns of a thread share one timestamp and their order comes from
// their place in the list alone.
tcf::ConversationEvent Turn(const std::string& role, const std::string& text, base::Time at) {
  tcf::ConversationEvent e;
  e.Type = "turn";
  e.Role = role;
  e.Timestamp = at;
  e.Content = {tcf::ContentBlock{"text", text, ""}};
  return e;
}

TEST(ClaudeSessionMaterialization, CodexBegunThreadBecomesAClaudeCodeSession) {
  torvelin::testing::TempDir tmp;
  // Resolved once here because the agent home, the store and the expected session path are all
  // joined from it as plain strings. The scan entry is later looked up by such a string, so the
  // spelling has to match the engine's.
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/native", 0755));
  base::FakeClock clock;
  // Store and clock are handed to the engine by address, so they are declared before it and
  // destroyed after it.
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());

  // Only the source side is a fake. The Claude Code side is the real adapter, so the session file
  // checked below is what it really writes under home.
  auto codex = std::make_shared<testutil::FakeAdapter>("codex", clock);
  auto claude = adapter::testkit::ClaudeCode(home);
  Config cfg;
  cfg.Dir = home + "/native";
  cfg.Store = &store;
  cfg.Adapters = {codex, claude};
  cfg.Clock = &clock;
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();

  // The thread as Codex's import committed it.
  const std::string id = tcf::NewID();
  tcf::Artifact art;
  art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  art.ArtifactID = id;
  art.Kind = tcf::kKindConversation;
  art.Scope = tcf::kScopeGlobal;
  art.Name = "rollout-2026-01-01T00-00-00-" + id + ".jsonl";
  art.SourcePath = home + "/.codex/sessions/2026/01/01/" + art.Name;
  art.CreatedAt = art.UpdatedAt = clock.Now();
  ASSERT_FALSE(store.WriteArtifact(art));
  std::vector<tcf::ConversationEvent> turns{
      Turn("user", "rotate the deploy key", clock.Now()),
      Turn("assistant", "done: new key in vault", clock.Now())};
  // Appends the whole list as a full state, not just the turns that are new. The record is read
  // again on each call for its current head: the first call finds none and makes a create event
  // with an empty parent, the second makes an update whose parent is the first event. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto commit = [&](const std::vector<tcf::ConversationEvent>& events) {
    auto rec = store.ReadArtifact(tcf::kKindConversation, id);
    ASSERT_TRUE(rec);
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    p.Events = events;
    tcf::Event ev;
    ev.EventID = tcf::NewID();
    ev.ArtifactID = id;
    ev.Type = rec->HeadEventHash.empty() ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate;
    ev.Timestamp = clock.Now().UTC();
    ev.Provenance = tcf::Provenance{"dev-1", "codex", "1", "0.0.1", ""};
    ev.Payload = *tcf::EncodePayload(p);
    ev.ParentHash = rec->HeadEventHash;
    ASSERT_FALSE(store.AppendEvent(tcf::kKindConversation, ev));
  };
  commit(turns);

  FanOutOptions to_claude;
  // Naming the target keeps this fan-out to the real adapter; codex is passed to the call as the
  // side the change came from.
  to_claude.Targets = std::set<std::string>{"claude-code"};
  to_claude.Strict = true;
  base::Error err = EngineTestPeer::Writer(**engine).FanOutWithOptions(
      base::Background(), codex.get(), {id}, to_claude);
  ASSERT_FALSE(err) << err.Message();

  // The session file carries the artifact's own id as its name, so the path can be worked out
  // beforehand and stays the same when the thread grows.
  const std::string session = home + "/.claude/projects/" +
                              adapter::testkit::ClaudeCodeProjectFolder(home) + "/" + id + ".jsonl";
  ASSERT_TRUE(std::filesystem::exists(session));
  const std::string first = ReadFileOrDie(session);
  // The import scan knows the engine's own file as it is: a restart does not read it back.
  ImportScanCache& scan = EngineTestPeer::ScanCache(**engine);
  EXPECT_EQ(scan.Entry(session), FingerprintPath(session));
  EXPECT_NE(first.find("\"customTitle\":\"↪ Codex: rotate the deploy key\""), std::string::npos);
  // Runs the Python checker on the session as it is on disk at the time of the call, with n as the
  // number of turns committed so far: 2 after the first fan-out, 4 after the second. Standard
  // error is folded into the output so that a failure shows the script's own message.
  auto check = [&](int n) {
    std::string out;
    int rc = torvelin::testing::RunCommand(
        "/usr/bin/python3 " TV_SOURCE_DIR
        "/internal/adapter/claudecode/testdata/check_session.py '" +
            session + "' '" + home + "' " + std::to_string(n) + " 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
  };
  check(2);

  // Codex continues the thread: the session grows by appended rows.
  turns.push_back(Turn("user", "and the staging key?", clock.Now()));
  turns.push_back(Turn("assistant", "rotated as well", clock.Now()));
  // The payload now holds all four turns, though the session already has the first two; the
  // adapter has to work out that only the last two are to be added.
  commit(turns);
  err = EngineTestPeer::Writer(**engine).FanOutWithOptions(base::Background(), codex.get(), {id},
                                                           to_claude);
  ASSERT_FALSE(err) << err.Message();
  const std::string grown = ReadFileOrDie(session);
  // The old content must be an exact prefix. A rewrite of the file, even one with the same visible
  // turns, would fail here.
  EXPECT_TRUE(grown.starts_with(first));
  // The append changed the file, so the entry recorded after the first write no longer fits; this
  // holds only if the second write recorded the file again.
  EXPECT_EQ(scan.Entry(session), FingerprintPath(session));
  check(4);
  auto shown = adapter::testkit::ClaudeCodeVisibleTurns(grown);
  ASSERT_TRUE(shown);
  // Fatal on purpose, as the next line indexes the fourth turn.
  ASSERT_EQ(shown->size(), 4u);
  EXPECT_EQ((*shown)[3].Text, "rotated as well");

  // The engine's own write comes back as a file event: no new thread, no new event.
  const size_t events = store.ReadEvents(tcf::kKindConversation, id)->size();
  (void)EngineTestPeer::HandleScanEvent(*(*engine), session);
  // Work started by the scan event may still be running. Counting before it is idle could miss an
  // event appended late and pass wrongly.
  EngineTestPeer::Core(**engine).WaitBackgroundIdle();
  EXPECT_EQ(store.ReadEvents(tcf::kKindConversation, id)->size(), events);
  auto ids = store.ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(ids);
  // A second id would mean the session was taken in as a thread of its own instead of being
  // matched to the one it came from.
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_FALSE((*engine)->Close());
}

// The label of an exported title names where the thread began, not which agent imported its
// newest turn: a thread begun in Codex and continued in another agent is still "↪ Codex: ..." in
// Claude Code, so the user's session list does not rename it with every writer.
TEST(ClaudeSessionMaterialization, TitleLabelNamesTheAgentTheThreadBeganIn) {
  torvelin::testing::TempDir tmp;
  const std::string root = torvelin::testing::RealPath(tmp.path());
  const std::string home = root + "/home";
  ASSERT_FALSE(base::MkdirAll(home + "/native", 0755));
  base::FakeClock clock;
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init());

  auto codex = std::make_shared<testutil::FakeAdapter>("codex", clock);
  auto kilo = std::make_shared<testutil::FakeAdapter>("kilo", clock);
  auto claude = adapter::testkit::ClaudeCode(home);
  Config cfg;
  cfg.Dir = home + "/native";
  cfg.Store = &store;
  cfg.Adapters = {codex, kilo, claude};
  cfg.Clock = &clock;
  // The artifact's SourcePath below lies under the first of these roots. That path is what ties
  // the thread to Codex, since both the event's provenance and the fan-out's source name Kilo.
  cfg.RootsByAdapter = {{"codex", {home + "/.codex"}},
                        {"kilo", {home + "/.local/share/kilo"}},
                        {"claude-code", {home + "/.claude"}}};
  auto engine = Orchestrator::NewOrchestrator(std::move(cfg));
  ASSERT_TRUE(engine) << engine.error().Message();

  const std::string id = tcf::NewID();
  tcf::Artifact art;
  art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  art.ArtifactID = id;
  art.Kind = tcf::kKindConversation;
  art.Scope = tcf::kScopeGlobal;
  art.Name = "rollout-2026-01-01T00-00-00-" + id + ".jsonl";
  art.SourcePath = home + "/.codex/sessions/2026/01/01/" + art.Name;
  art.CreatedAt = art.UpdatedAt = clock.Now();
  ASSERT_FALSE(store.WriteArtifact(art));
  // Kilo imported the thread's only event: the head's provenance names Kilo.
  tcf::ConversationPayload p;
  p.Format = tcf::kFormatConversationV1;
  p.Events = {Turn("user", "rotate the deploy key", clock.Now()),
              Turn("assistant", "done: new key in vault", clock.Now())};
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  // The thread has no earlier event, so this is a create and its parent hash stays empty.
  ev.Type = tcf::kEventTypeCreate;
  ev.Timestamp = clock.Now().UTC();
  ev.Provenance = tcf::Provenance{"dev-1", "kilo", "1", "0.0.1", ""};
  ev.Payload = *tcf::EncodePayload(p);
  ASSERT_FALSE(store.AppendEvent(tcf::kKindConversation, ev));

  FanOutOptions to_claude;
  to_claude.Targets = std::set<std::string>{"claude-code"};
  to_claude.Strict = true;
  base::Error err = EngineTestPeer::Writer(**engine).FanOutWithOptions(base::Background(),
                                                                       kilo.get(), {id}, to_claude);
  ASSERT_FALSE(err) << err.Message();
  const std::string session = home + "/.claude/projects/" +
                              adapter::testkit::ClaudeCodeProjectFolder(home) + "/" + id + ".jsonl";
  const std::string text = ReadFileOrDie(session);
  EXPECT_NE(text.find("\"customTitle\":\"↪ Codex: rotate the deploy key\""), std::string::npos)
      << text.substr(0, 400);
  // Searches the whole file, not just the title row, so a Kilo label in any other row fails too.
  EXPECT_EQ(text.find("↪ Kilo"), std::string::npos);
  EXPECT_FALSE((*engine)->Close());
}

}  // namespace
}  // namespace torvelin::syncd
