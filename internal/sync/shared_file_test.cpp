// Two devices of one account, each with the real Claude Code adapter on a home of its own: the
// global CLAUDE.md is one file on both, whichever device first read it. Its two texts meet as a
// merge or a recorded conflict, and no older text of it comes back over a newer one.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/file_util.h"
#include "internal/conflicts/conflicts.h"
#include "internal/sync/engine_test_peer.h"
#include "internal/sync/inbound_bridge_test_util.h"

namespace torvelin::syncd {
namespace {

using remote::bridge::RemoteEvent;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// One device: its home with ~/.claude (and ~/.codex), its conflict records, its engine over
// Claude Code (and Codex).
struct Home {
  Home(TempDir& tmp, const std::string& name, const remote::wire::testutil::Account& account,
       bool with_codex = false)
      : Root(torvelin::testing::RealPath(tmp.path()) + "/" + name + "-home"),
        Records(Root + "/conflicts") {
    EXPECT_FALSE(base::MkdirAll(Root + "/.claude", 0755));
    EXPECT_FALSE(base::MkdirAll(Root + "/.codex", 0755));
    WriteFileOrDie(Root + "/.codex/version.json", "{}");  // Codex's install signal
    EXPECT_FALSE(Records.Init());
    Dev = std::make_unique<testutil::Device>(tmp, name, account, [&](Config& cfg) {
      cfg.Dir = Root;
      cfg.Adapters = {adapter::testkit::ClaudeCode(Root)};
      if (with_codex) cfg.Adapters.push_back(adapter::testkit::Codex(Root));
      for (auto& agent : cfg.Adapters) {
        if (auto* ids = dynamic_cast<adapter::DeviceIDSetter*>(agent.get())) ids->SetDeviceID(name);
      }
      cfg.Conflicts = &Records;
      cfg.DynamicAdapterDiscovery = true;
    });
  }
  std::string Memory() const { return Root + "/.claude/CLAUDE.md"; }
  std::string CodexMemory() const { return Root + "/.codex/AGENTS.md"; }
  // The user saves the file; the engine imports it and forwards what it committed.
  std::vector<RemoteEvent> Save(const std::string& text) {
    WriteFileOrDie(Memory(), text);
    return Settle();
  }
  std::vector<RemoteEvent> Settle() {
    Dev->Clock.Advance(std::chrono::seconds(5));
    Dev->Published.Clear();
    EXPECT_TRUE(EngineTestPeer::OnSettled(*Dev->Engine, Memory()));
    Idle();
    return Sent();
  }
  // What the other device hands over is imported and written into the agent; what that made
  // here goes out.
  std::vector<RemoteEvent> Take(const std::vector<RemoteEvent>& events) {
    Dev->Clock.Advance(std::chrono::seconds(5));
    Dev->Published.Clear();
    if (Durable) {
      auto outcomes = Dev->Engine->ImportInboundCanonicalResults(events);
      for (size_t i = 0; i < events.size() && i < outcomes.size(); ++i) {
        auto evidence = Dev->Engine->CanonicalEvidenceForTerminalInbound(outcomes[i], events[i]);
        if (evidence) (void)Dev->Engine->FinalizeInboundCanonicalEvidence(*evidence);
      }
    } else {
      (void)Dev->Engine->ImportInboundResults(events);
    }
    Idle();
    return Sent();
  }
  std::vector<RemoteEvent> Sent() {
    std::vector<RemoteEvent> out;
    for (auto& e : Dev->Published.Events()) out.push_back(e);
    return out;
  }
  void Idle() { EngineTestPeer::Core(*Dev->Engine).WaitBackgroundIdle(); }
  std::string Text() const { return ReadFileOrDie(Memory()); }
  std::string CodexText() const { return ReadFileOrDie(CodexMemory()); }
  size_t ConflictCount() {
    auto all = Records.List();
    return all ? all->size() : 0;
  }
  // Whether line is in the agent's file or in a head of a recorded conflict.
  bool Keeps(const std::string& line) {
    if (Text().find(line) != std::string::npos) return true;
    auto all = Records.List();
    if (!all) return false;
    for (const auto& c : *all) {
      for (const auto& head : c.Heads) {
        if (head.FullPayload.Bytes.find(line) != std::string::npos) return true;
      }
    }
    return false;
  }

  bool Durable = true;
  std::string Root;
  conflicts::Store Records;
  std::unique_ptr<testutil::Device> Dev;
};

// Events are carried between the two until neither has anything more to send.
void Exchange(Home& a, Home& b, std::vector<RemoteEvent> from_a, std::vector<RemoteEvent> from_b) {
  for (int round = 0; round < 6 && (!from_a.empty() || !from_b.empty()); ++round) {
    std::vector<RemoteEvent> next_a = from_b.empty() ? std::vector<RemoteEvent>{} : a.Take(from_b);
    std::vector<RemoteEvent> next_b = from_a.empty() ? std::vector<RemoteEvent>{} : b.Take(from_a);
    from_a = std::move(next_a);
    from_b = std::move(next_b);
  }
}

// Each device read its own CLAUDE.md before they met (each its own artifact of the file): the
// two texts, which share no line, are both kept on each device, merged or in a recorded conflict.
// With a second agent, each device's file is in step with that agent's when the other device's
// text arrives.
TEST(SharedFileTest, ADeviceWithItsOwnFileKeepsBothTexts) {
  for (bool with_codex : {false, true}) {
    SCOPED_TRACE(with_codex ? "with Codex" : "Claude Code alone");
    TempDir tmp;
    const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
    Home a(tmp, "dev-a", account, with_codex);
    Home b(tmp, "dev-b", account, with_codex);
    std::vector<RemoteEvent> from_a = a.Save("# Notes\n\nShip on Tuesdays.\n");
    std::vector<RemoteEvent> from_b = b.Save("# Notes\n\nTest on Mondays.\n");
    ASSERT_FALSE(from_a.empty());
    ASSERT_FALSE(from_b.empty());
    Exchange(a, b, from_a, from_b);
    for (Home* h : {&a, &b}) {
      for (const char* line : {"Ship on Tuesdays.", "Test on Mondays."}) {
        EXPECT_TRUE(h->Keeps(line)) << h->Dev->Engine->LocalDeviceID() << " lost " << line << ":\n"
                                    << h->Text();
      }
    }
  }
}

// A skill made on one device lands on the other in the folder its front matter names, in each of
// the other device's agents, not in one named after its id.
TEST(SharedFileTest, AReceivedSkillTakesTheFolderItsFrontMatterNames) {
  TempDir tmp;
  const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
  Home a(tmp, "dev-a", account, /*with_codex=*/true);
  Home b(tmp, "dev-b", account, /*with_codex=*/true);
  const std::string skill = a.Root + "/.claude/skills/deploy/SKILL.md";
  const std::string text = "---\nname: deploy\ndescription: ships it\n---\nRun the deploy.\n";
  ASSERT_FALSE(base::MkdirAll(a.Root + "/.claude/skills/deploy", 0755));
  WriteFileOrDie(skill, text);
  a.Dev->Clock.Advance(std::chrono::seconds(5));
  a.Dev->Published.Clear();
  ASSERT_TRUE(EngineTestPeer::OnSettled(*a.Dev->Engine, skill));
  a.Idle();
  const std::vector<RemoteEvent> from_a = a.Sent();
  ASSERT_FALSE(from_a.empty());
  Exchange(a, b, from_a, {});
  EXPECT_EQ(ReadFileOrDie(b.Root + "/.claude/skills/deploy/SKILL.md"), text);
  // Codex's copy carries the skill's mark after the text.
  EXPECT_TRUE(ReadFileOrDie(b.Root + "/.agents/skills/deploy/SKILL.md").starts_with(text));
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(b.Root + "/.claude/skills")) {
    folders.push_back(e.path().filename().string());
  }
  EXPECT_EQ(folders, std::vector<std::string>{"deploy"});
}

std::vector<RemoteEvent> Republish(Home& h) {
  h.Dev->Published.Clear();
  (void)h.Dev->Engine->RepublishLocalRemoteHeads(base::Background());
  return h.Sent();
}

// The device's one artifact of the memory file and its head event; "" when the file is claimed by
// none, or when more artifacts than one are memories.
std::string OneHead(Home& h) {
  auto list = h.Dev->Store->ListArtifacts(tcf::kKindMemory);
  if (!list || list->size() != 1 || list->front().SourcePath != h.Memory()) return "";
  auto head = h.Dev->Store->LastEvent(tcf::kKindMemory, list->front().ArtifactID);
  return head && head->Found ? head->Header.EventID : "";
}

// A device that had no file of its own takes the arriving artifact as its file's: its saves are
// events of that artifact, the other device's saves fast-forward it, and an older head delivered
// again (a sweep of a device that missed an edit) changes nothing.
TEST(SharedFileTest, EditsTakingTurnsStayOneArtifactWithOneHead) {
  TempDir tmp;
  const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
  Home a(tmp, "dev-a", account);
  Home b(tmp, "dev-b", account);
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "materializing");
    a.Durable = b.Durable = durable;
    const std::string tag = durable ? "d" : "m";
    Exchange(a, b, a.Save("# Notes\n\none " + tag + "\n"), {});
    const std::vector<RemoteEvent> older = b.Save("# Notes\n\none " + tag + "\ntwo\n");
    Exchange(a, b, {}, older);
    const std::string newest = "# Notes\n\none " + tag + "\ntwo\nthree\n";
    Exchange(a, b, a.Save(newest), {});
    EXPECT_EQ(a.Text(), newest);
    EXPECT_EQ(b.Text(), newest);
    EXPECT_NE(OneHead(a), "");
    EXPECT_EQ(OneHead(a), OneHead(b));

    // An edit B misses; then B's older head again, and B's sweep: A keeps its newest text.
    const std::string missed = newest + "four\n";
    (void)a.Save(missed);
    Exchange(a, b, {}, older);
    Exchange(a, b, {}, Republish(b));
    EXPECT_EQ(a.Text(), missed);
    EXPECT_EQ(b.Text(), newest);
    EXPECT_EQ(a.ConflictCount() + b.ConflictCount(), 0u);
    // The next round starts from a file neither device has.
    for (Home* h : {&a, &b}) {
      auto list = h->Dev->Store->ListArtifacts(tcf::kKindMemory);
      ASSERT_TRUE(list);
      for (const auto& art : *list)
        ASSERT_FALSE(h->Dev->Store->DeleteArtifact(art.Kind, art.ArtifactID));
      std::filesystem::remove(h->Memory());
    }
  }
}

// With a second agent on each device, whose file is in step with Claude Code's: every file
// follows the edits taking turns, and no older text comes back into either device's files.
TEST(SharedFileTest, WithASecondAgentNoOlderTextComesBack) {
  TempDir tmp;
  const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
  Home a(tmp, "dev-a", account, true);
  Home b(tmp, "dev-b", account, true);
  Exchange(a, b, a.Save("# Notes\n\none\n"), {});
  const std::vector<RemoteEvent> older = b.Save("# Notes\n\none\ntwo\n");
  Exchange(a, b, {}, older);
  const std::string newest = "# Notes\n\none\ntwo\nthree\n";
  Exchange(a, b, a.Save(newest), {});
  for (Home* h : {&a, &b}) {
    EXPECT_EQ(h->Text(), newest) << h->Dev->Engine->LocalDeviceID();
    EXPECT_EQ(h->CodexText(), newest) << h->Dev->Engine->LocalDeviceID();
  }
  const std::string missed = newest + "four\n";
  (void)a.Save(missed);
  Exchange(a, b, {}, older);
  Exchange(a, b, {}, Republish(b));
  EXPECT_EQ(a.Text(), missed);
  EXPECT_EQ(a.CodexText(), missed);
  EXPECT_EQ(a.ConflictCount() + b.ConflictCount(), 0u);
}

}  // namespace
}  // namespace torvelin::syncd
