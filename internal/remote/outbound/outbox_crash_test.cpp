// Kills at each durable step of the outbox: a child process opens the outbox and is SIGKILLed at a
// named step of a live append, of a retained append that replaces its slot's entry, and of a
// dead-letter move. After the next Init and the dead-letter sweep the pending set is consistent,
// every retained slot holds its newest written entry, a scope whose append did not complete owes
// a rescan, and no dead letter is left without its tombstone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/dir_fd.h"
#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/outbox_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::LiveEvent;
using testutil::RetainedEvent;

enum class Action { kLive, kRetained, kDeadletter };

struct Case {
  Action Do;
  std::string Step;
  bool Written;  // the new entry reached the disk
  bool Dirty;    // the scope ns-1 must owe a rescan
};

void FillOutbox(const std::string& root) {
  Outbox box;
  box.Root = root;
  ASSERT_FALSE(box.Init());
  ASSERT_FALSE(box.Append(RetainedEvent("r1")));
  ASSERT_FALSE(box.Append(LiveEvent("l0", "ns-2")));
  // A dead letter whose tombstone rewrite has a full payload to replace.
  ASSERT_FALSE(box.Append(RetainedEvent("d1", "artifact-9", 20000)));
}

[[noreturn]] void Child(const std::string& root, const Case& c) {
  testing::SetOutboxStepHook([step = c.Step](std::string_view s) {
    if (s == step) ::kill(::getpid(), SIGKILL);
  });
  Outbox box;
  box.Root = root;
  if (box.Init()) ::_exit(2);
  base::Error err;
  switch (c.Do) {
    case Action::kLive:
      err = box.Append(LiveEvent("l1"));
      break;
    case Action::kRetained:
      err = box.Append(RetainedEvent("r2"));
      break;
    case Action::kDeadletter:
      err = box.Deadletter("d1");
      break;
  }
  ::_exit(err ? 3 : 4);  // the step was never reached
}

TEST(OutboxCrashTest, AKillAtEachDurableStepIsRepairedByInitAndTheSweep) {
  TORVELIN_TEST_ALONE();
  const Case cases[] = {
      {Action::kLive, "append-begun", false, true},
      {Action::kLive, "append-written", true, true},
      {Action::kLive, "append-completing", true, true},
      {Action::kRetained, "append-written", true, true},
      {Action::kRetained, "append-superseded", true, true},
      {Action::kDeadletter, "deadletter-renamed", false, false},
      {Action::kDeadletter, "deadletter-truncated", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step + (c.Do == Action::kRetained     ? " (retained)"
                           : c.Do == Action::kDeadletter ? " (dead letter)"
                                                         : " (live)"));
    torvelin::testing::TempDir dir;
    const std::string root = dir.Join("outbox");
    FillOutbox(root);
    if (HasFatalFailure()) return;
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) Child(root, c);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child exit " << WEXITSTATUS(status);

    Outbox box;
    box.Root = root;
    ASSERT_FALSE(box.Init());
    box.SweepDeadLetters();
    auto snap = box.PendingSnapshot(base::Time::Unix(1900000000, 0));
    ASSERT_TRUE(snap.has_value()) << snap.error().Message();

    auto list = box.List();
    ASSERT_TRUE(list.has_value());
    std::map<RetainedOutboxSlot, std::vector<std::string>> slots;
    std::set<std::string> pending;
    for (const OutboxEntry& e : *list) {
      pending.insert(e.Event.EventID);
      if (auto slot = RetainedSlotFor(e.Event)) slots[*slot].push_back(e.Event.EventID);
    }
    EXPECT_EQ(snap->Count, list->size());
    for (const auto& [slot, ids] : slots) EXPECT_EQ(ids.size(), 1u) << slot.ArtifactID;
    const std::string newest = c.Do == Action::kRetained && c.Written ? "r2" : "r1";
    EXPECT_TRUE(pending.contains(newest));
    if (c.Do == Action::kLive) {
      EXPECT_EQ(pending.contains("l1"), c.Written);
    }
    EXPECT_TRUE(pending.contains("l0"));
    EXPECT_EQ(pending.contains("d1"), c.Do != Action::kDeadletter);

    RemoteMutationCoordinator marks{root + "/rescan-markers"};
    if (c.Dirty) {
      EXPECT_TRUE(*marks.IsDirty("ns-1"));
    }
    EXPECT_FALSE(*marks.IsDirty("ns-2"));

    platform::DirListing dead =
        platform::ReadDirFd(platform::OpenDirPath(root + "/dead").value().get());
    ASSERT_FALSE(dead.Err);
    for (const platform::DirEntry& e : dead.Entries) {
      EXPECT_TRUE(
          DecodeDeadTombstone(e.Name, torvelin::testing::ReadFileOrDie(root + "/dead/" + e.Name))
              .has_value())
          << e.Name;
    }
    EXPECT_EQ(dead.Entries.size(), c.Do == Action::kDeadletter ? 1u : 0u);
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
