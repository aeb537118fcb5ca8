// An import whose parent this device never saw, killed (SIGKILL) at each durability step of its
// write: after the restart the artifact holds its old or its new state, its chain verifies and its
// side branch is still there; importing again completes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/fault_file_ops.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::bridge {
namespace {

using testutil::InboundDevice;
using testutil::MemoryText;

// B holds A's first version with a side branch of its own; A's third version arrives without
// the second.
struct Scene {
  Scene() : Account(remote::wire::testutil::NewAccount({"dev-a", "dev-b"})) {
    InboundDevice a(Tmp.Join("a"), Account, "dev-a", true);
    InboundDevice b(Tmp.Join("b"), Account, "dev-b", true);
    const tcf::Event first = a.Commit(tcf::kKindMemory, ID, MemoryText("v1"));
    EXPECT_EQ(b.Receive(a.Forward(ID))[0].Outcome, ImportOutcome::kApplied);
    tcf::Event fork;
    fork.EventID = tcf::NewID();
    fork.ArtifactID = ID;
    fork.Type = tcf::kEventTypeFork;
    fork.Timestamp = b.Clock.Now();
    fork.Provenance = tcf::Provenance{"dev-b", "codex", "1", "1", ""};
    fork.Payload = MemoryText("side");
    fork.Branch = "side";
    fork.ParentHash = first.Hash;
    fork.ForkFromEventID = first.EventID;
    fork.ForkSourceBranch = "main";
    EXPECT_FALSE(b.Store.AppendEvent(tcf::kKindMemory, fork));
    EXPECT_FALSE(b.Store.FlushRecords());
    a.Commit(tcf::kKindMemory, ID, MemoryText("v2"));
    a.Commit(tcf::kKindMemory, ID, MemoryText("v3"));
    Third = a.Forward(ID).at(0);
  }
  torvelin::testing::TempDir Tmp;
  remote::wire::testutil::Account Account;
  std::string ID = tcf::NewID();
  RemoteEvent Third;
};

// The artifact as a restarted device finds it: old (2 events) or new (3, the last a baseline of
// the inbound event), its chain valid and its side branch present.
void ExpectOldOrNew(const std::string& root, const Scene& s, const std::string& step) {
  tcf::Store store(root + "/store");
  ASSERT_FALSE(store.Init()) << step;
  auto events = store.ReadEvents(tcf::kKindMemory, s.ID);
  ASSERT_TRUE(events) << step;
  ASSERT_TRUE(events->size() == 2 || events->size() == 3) << step << ": " << events->size();
  if (events->size() == 3) {
    EXPECT_EQ(events->back().Type, tcf::kEventTypeBaseline) << step;
    EXPECT_EQ(events->back().AlignedHead, s.Third.EventHash) << step;
  }
  EXPECT_FALSE(tcf::VerifyChain(*events)) << step;
  auto side = store.ReadEventsByBranch(tcf::kKindMemory, s.ID, "side");
  ASSERT_TRUE(side) << step;
  EXPECT_EQ(side->size(), 1u) << step;
  auto record = store.ReadArtifact(tcf::kKindMemory, s.ID);
  ASSERT_TRUE(record) << step;
  EXPECT_EQ(record->EventCount, events->size()) << step;
}

TEST(InboundCrashTest, AnUnknownParentImportSurvivesAKillAtEachStep) {
  TORVELIN_TEST_ALONE();
  // How many durability steps the import takes.
  int steps = 0;
  {
    Scene s;
    InboundDevice b(s.Tmp.Join("b"), s.Account, "dev-b", true);
    auto ops = std::make_shared<tcf::testutil::FaultFileOps>();
    ops->OnCall = [&](std::string_view) { ++steps; };
    b.Store.SetFileOps(ops);
    ASSERT_EQ(b.Receive({s.Third})[0].Outcome, ImportOutcome::kApplied);
  }
  ASSERT_GT(steps, 0);

  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    const std::string step = "killed at step " + std::to_string(kill_at);
    Scene s;
    const pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InboundDevice b(s.Tmp.Join("b"), s.Account, "dev-b", true);
      auto ops = std::make_shared<tcf::testutil::FaultFileOps>();
      int calls = 0;
      ops->OnCall = [&](std::string_view) {
        if (++calls == kill_at) ::raise(SIGKILL);
      };
      b.Store.SetFileOps(ops);
      (void)b.Receive({s.Third});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    ExpectOldOrNew(s.Tmp.Join("b"), s, step);
    // Imported again after the restart, the event completes.
    {
      InboundDevice b(s.Tmp.Join("b"), s.Account, "dev-b", true);
      auto r = b.Receive({s.Third});
      EXPECT_FALSE(r[0].Err) << step << ": " << r[0].Err.Message();
    }
    tcf::Store store(s.Tmp.Join("b") + "/store");
    ASSERT_FALSE(store.Init());
    EXPECT_EQ(store.ReadEvents(tcf::kKindMemory, s.ID)->size(), 3u) << step;
  }
}

}  // namespace
}  // namespace torvelin::remote::bridge
