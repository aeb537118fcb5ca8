// Kills at each durable step of a scope's finalisation, and inside a recovery pass: a child
// process runs the drain over the stores and is SIGKILLed at the named step. The next drains
// finish the cycle with no watermark conflict and no event lost, and the marker ends clean.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/remote/outbound/crash_points.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_test_util.h"
#include "testing/child.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::SealedLive;

class CheckpointFinalCrashTest : public testutil::WiredRecoveryFixture {
 public:
  void Drain() { OutboundRecovery(WiredDeps()).DrainOnce(base::Background()); }

  // Runs fn in a child that dies at its first call of kill(); true when it was killed.
  template <class Fn>
  bool KilledIn(Fn fn) {
    const pid_t pid = ::torvelin::testing::ForkAlone();
    if (pid == 0) {
      fn();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  static void Kill() { ::kill(::getpid(), SIGKILL); }

  // A committed local checkpoint of head-1 (sequence 5), a live event it covers, and one after.
  void CommittedLocalCheckpoint() {
    WatermarkAt(10);
    AppendOrDie(SealedLive("covered", 5));
    AppendOrDie(SealedLive("after", 6));
    DirtyScope("ns-1", true);
    PutOrDie(Local());
    OutboundRecovery(WiredDeps()).FulfillCheckpointObligationsOnce(base::Background());
    ASSERT_EQ(Settle(PendingCheckpoint(), 12), true);
  }

  // The restart: the outbox is opened again from its files, and the next drains finish the cycle
  // with the watermark installed once; then the stores are emptied for the next case.
  void FinishedAfterRestart() {
    ASSERT_FALSE(Box.Init());
    Drain();
    Drain();
    auto w = Marks.Load({"stream-1", "epoch-1", "artifact-1", "main"});
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Position, 12u);
    EXPECT_EQ(w->CanonicalEventID, "head-1");
    EXPECT_TRUE(Obligations().empty());
    EXPECT_EQ(Pending(), std::vector<std::string>{"after"});
    EXPECT_FALSE(Marker("ns-1").Dirty());

    ASSERT_FALSE(Box.Remove("after"));
    std::filesystem::remove_all(Marks.Root);
    ASSERT_FALSE(Marks.Init());
  }
};

TEST_F(CheckpointFinalCrashTest, EveryFinalisationStepCanBeInterrupted) {
  TORVELIN_TEST_ALONE();
  for (const char* step : {"finalize-bound", "finalize-watermarks", "finalize-outbox-clean",
                           "finalize-satisfied", "finalize-removed"}) {
    SCOPED_TRACE(step);
    CommittedLocalCheckpoint();

    const std::string name = step;
    EXPECT_TRUE(KilledIn([&] {
      testing::SetFinalizeStepHook([&](std::string_view s) {
        if (s == name) Kill();
      });
      Drain();
    }));

    FinishedAfterRestart();
  }
}

TEST_F(CheckpointFinalCrashTest, ARecoveryPassCanBeInterrupted) {
  TORVELIN_TEST_ALONE();
  // Three re-sealed events; the target is appended fresh, the other two are pending already.
  std::vector<remote::bridge::OutboundEvent> rebuilt;
  uint64_t seq = 0;
  for (const char* id : {"e1", "e2", "mutation"}) {
    rebuilt.push_back(testutil::FromRemote(SealedLive(id, ++seq)));
  }
  ASSERT_TRUE(Box.AppendRecovered(testutil::ToRemote(rebuilt[0]), true).has_value());
  ASSERT_TRUE(Box.AppendRecovered(testutil::ToRemote(rebuilt[1]), true).has_value());
  DirtyScope("ns-1", false);
  Engine.Rebuilt = rebuilt;

  EXPECT_TRUE(KilledIn([&] {
    torvelin::remote::outbound::testing::SetOutboxStepHook([](std::string_view s) {
      if (s == "append-written") Kill();
    });
    Drain();
  }));
  ASSERT_FALSE(Box.Init());
  EXPECT_TRUE(Marker("ns-1").Dirty());

  Drain();  // rebuilds the range again: every entry once
  EXPECT_EQ(Pending(), (std::vector<std::string>{"e1", "e2", "mutation"}));
  Engine.Rebuilt.clear();
  Drain();
  EXPECT_FALSE(Marker("ns-1").Dirty());
  EXPECT_EQ(Pending(), (std::vector<std::string>{"e1", "e2", "mutation"}));
}

// The crash points a daemon arms by name from its environment: the process dies at the named
// step's n-th occurrence and nowhere else; a malformed setting arms nothing.
TEST_F(CheckpointFinalCrashTest, ACrashPointArmedByNameKillsAtThatOccurrenceOnly) {
  TORVELIN_TEST_ALONE();
  const struct {
    const char* Spec;
    bool Killed;
  } kCases[] = {
      {"finalize-watermarks", true},
      {"finalize-removed#1", true},
      {"finalize-removed#2", false},  // one scope finalised once
      {"no-such-step", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Spec);
    CommittedLocalCheckpoint();
    EXPECT_EQ(KilledIn([&] {
                if (!testing::ArmCrashPoint(c.Spec)) ::_exit(2);
                Drain();
              }),
              c.Killed);
    FinishedAfterRestart();
  }
  for (const char* bad : {"", "#2", "finalize-bound#0", "finalize-bound#x", "finalize-bound#"}) {
    EXPECT_FALSE(testing::ArmCrashPoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
