// A renewal pass killed (SIGKILL) at each of its durable steps and at every file-system step of
// the pass up to its journal: what it leaves is whole, the daemon's start-up check of the scope's
// journal lets the daemon start, and the next pass ends with exactly one renewal installed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/identity/genesis_installer.h"
#include "internal/platform/sys_calls.h"
#include "internal/remote/trust/rosterenewal/coordinator.h"
#include "internal/remote/trust/rosterenewal/renewal_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::rosterenewal {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1704067200;

// Counts the file layer's stat and rename calls (through the system-call seam) and, when told,
// stops the process at the n-th.
class StepProbe final : public platform::SysCalls {
 public:
  int StopAt = 0;  // 0: count only
  int Seen = 0;

  int Fstat(int fd, struct stat* st) override {
    Step();
    return SysCalls::Fstat(fd, st);
  }
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    Step();
    return SysCalls::Fstatat(dirfd, name, st, flags);
  }
  int Renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    Step();
    return SysCalls::Renameat2(from_dir, from, to_dir, to, flags);
  }

 private:
  void Step() {
    if (++Seen == StopAt) ::kill(::getpid(), SIGKILL);
  }
};

struct Scope {
  Scope()
      : Chain(identity::MakeTestChain(3, kNow)),
        Fixture(TestScope::Of(Dir.Join("identity"), Chain, kNow)),
        Collector({&Chain.Devices[0], &Chain.Devices[1]}) {
    Fixture->Clock.Set(base::Time::Unix(Chain.Genesis.Manifest.IssuedAtUnix + 6 * 3600, 0));
  }
  // A pass as a daemon that has just started makes it: a fresh epoch coordinator.
  Coordinator Renewal() {
    Coordinator c = Fixture->Renewal(&Collector);
    c.Security = nullptr;
    return c;
  }

  testing::TempDir Dir;
  identity::TestChain Chain;
  std::unique_ptr<TestScope> Fixture;
  SigningCollector Collector;
};

int CountSteps() {
  Scope s;
  auto probe = std::make_shared<StepProbe>();
  platform::testing::SetSysCalls(probe);
  Coordinator c = s.Renewal();
  c.Hooks.AfterJournalDurable = [] { return base::NewError("counted"); };
  const base::Error err = c.RunOnce(base::Background());
  platform::testing::SetSysCalls(nullptr);
  EXPECT_EQ(err.Message(), "counted");
  return probe->Seen;
}

struct Kill {
  std::string Name;
  int Hook = 0;  // 1 after the journal, 2 inside the commit, 3 after the epoch transition
  int Step = 0;  // the n-th file-system step of the pass
};

void RunKill(const Kill& k) {
  SCOPED_TRACE(k.Name);
  Scope s;
  const identity::VerifiedRoster before = identity::TestMust(s.Fixture->Store->Head(), "head");
  const pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Coordinator c = s.Renewal();
    auto die = []() -> base::Error {
      ::kill(::getpid(), SIGKILL);
      return {};
    };
    if (k.Hook == 1) c.Hooks.AfterJournalDurable = die;
    if (k.Hook == 2) c.Hooks.AfterChainAppended = die;
    if (k.Hook == 3) c.Hooks.AfterEpochTransition = die;
    if (k.Step != 0) {
      auto probe = std::make_shared<StepProbe>();
      probe->StopAt = k.Step;
      platform::testing::SetSysCalls(probe);
    }
    (void)c.RunOnce(base::Background());
    ::_exit(3);  // the kill point was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // A journal, when there is one, is whole.
  const std::string journal = s.Fixture->JournalPath();
  if (fs::exists(journal)) {
    std::ifstream in(journal, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(DecodeRenewalJournal(bytes.str())) << "a torn journal";
  }
  // The daemon's start-up check of the account scope leaves a renewal journal to its coordinator.
  identity::ExistingAccountGenesisInstaller startup;
  startup.IdentityRoot = s.Fixture->Root;
  auto recovered = startup.Recover(base::Background());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_FALSE(recovered->Completed);

  s.Fixture->Clock.Advance(std::chrono::minutes(5));
  RenewalOutcome out;
  Coordinator c = s.Renewal();
  const base::Error err = c.RunOnce(base::Background(), &out);
  ASSERT_FALSE(err) << err.Message();
  const identity::VerifiedRoster head = identity::TestMust(s.Fixture->Store->Head(), "head");
  EXPECT_EQ(head.Manifest.Manifest.Epoch, before.Manifest.Manifest.Epoch + 1);
  EXPECT_FALSE(fs::exists(journal));
  securityepoch::Coordinator fresh(s.Fixture->Root);
  auto stored = fresh.CurrentForRecovery("account");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->CoordinatorGeneration, 2u);
  for (const auto& e : fs::directory_iterator(s.Fixture->Dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kJournalTempPrefix)) << e.path();
  }
}

TEST(RenewalCrashTest, KilledAtEachDurableStep) {
  TORVELIN_TEST_ALONE();
  RunKill({.Name = "after the journal", .Hook = 1});
  RunKill({.Name = "inside the commit, after the chain append", .Hook = 2});
  RunKill({.Name = "after the epoch transition", .Hook = 3});
}

TEST(RenewalCrashTest, KilledAtEveryStepUpToTheJournal) {
  TORVELIN_TEST_ALONE();
  const int steps = CountSteps();
  ASSERT_GT(steps, 3);
  for (int n = 1; n <= steps; ++n) {
    RunKill({.Name = "step " + std::to_string(n) + " of " + std::to_string(steps), .Step = n});
  }
}

}  // namespace
}  // namespace torvelin::remote::trust::rosterenewal
