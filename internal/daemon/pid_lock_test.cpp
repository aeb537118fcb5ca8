#include "internal/daemon/pid_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/daemon/test_child.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Child side: takes the lock named by TV_LOCK_CHILD_PATH, says "held <pid>" or the failure text,
// holds it until its standard input closes (or until told "crash", exits without releasing).
// Told "fork", it forks a child that never runs another program (as the child of a fork is until
// its exec) and lives on for 30 s with copies of all its descriptors; it says "forked <pid>".
TEST(PidLockChild, Hold) {
  const char* path = std::getenv("TV_LOCK_CHILD_PATH");
  if (path == nullptr) GTEST_SKIP() << "runs only as a child of the lock tests";
  base::Result<Lock> lock = Acquire(path);
  if (!lock) {
    testutil::Say(lock.error().Message());
    std::_Exit(3);
  }
  testutil::Say("held " + std::to_string(::getpid()));
  // Cleared before each read: at the end of the input read leaves c as it was, and a stale byte
  // must not read as "crash".
  char c = 0;
  while ((c = 0, ::read(0, &c, 1) == 1) && c == 'f') {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(30);
      std::_Exit(0);
    }
    testutil::Say("forked " + std::to_string(pid));
  }
  if (c == 'x') std::_Exit(0);  // crash: no release
  (void)lock->Release();
  std::_Exit(0);
}

testutil::Child SpawnHolder(const std::string& path) {
  return testutil::Spawn(testutil::SelfTest("PidLockChild.Hold"), {"TV_LOCK_CHILD_PATH=" + path});
}

TEST(PidLockTest, AcquireWritesPidAndReleaseRemoves) {
  TempDir dir;
  const std::string path = dir.Join("state/deeper/torvelind.lock");
  base::Result<Lock> lock = Acquire(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("state/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second holder in the same process is refused too.
  base::Result<Lock> second = Acquire(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "daemon: lock " + path + " held by pid " + std::to_string(::getpid()));
  // The refused try kept the first holder's lock against other processes.
  testutil::Child other = SpawnHolder(path);
  EXPECT_EQ(other.ReadLine(),
            "daemon: lock " + path + " held by pid " + std::to_string(::getpid()));
  other.Finish();

  ASSERT_FALSE(lock->Release());
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(lock->Release());  // a second release does nothing

  base::Result<Lock> again = Acquire(path);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(::unlink(path.c_str()), 0);  // deleted by hand
  EXPECT_FALSE(again->Release());
}

TEST(PidLockTest, SecondProcessIsRefusedWithHolderPid) {
  TempDir dir;
  const std::string path = dir.Join("torvelind.lock");
  testutil::Child holder = SpawnHolder(path);
  ASSERT_EQ(holder.ReadLine(), "held " + std::to_string(holder.PID));

  testutil::Child second = SpawnHolder(path);
  EXPECT_EQ(second.ReadLine(),
            "daemon: lock " + path + " held by pid " + std::to_string(holder.PID));
  int status = second.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

  base::Result<Lock> here = Acquire(path);
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(here.error().Message(),
            "daemon: lock " + path + " held by pid " + std::to_string(holder.PID));

  // The holder crashes: its file stays, its flock goes, and the next process takes over.
  ASSERT_EQ(::write(holder.In, "x", 1), 1);
  holder.Finish();
  EXPECT_TRUE(Exists(path));
  base::Result<Lock> taken = Acquire(path);
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
}

// A holder that forked a child and died: the child, alive with copies of the holder's
// descriptors (a child between its fork and its exec, such as a plug-in being started when the
// daemon was killed), does not keep the next daemon out.
TEST(PidLockTest, AChildOfADeadHolderDoesNotHoldTheLock) {
  TempDir dir;
  const std::string path = dir.Join("torvelind.lock");
  testutil::Child holder = SpawnHolder(path);
  ASSERT_EQ(holder.ReadLine(), "held " + std::to_string(holder.PID));
  ASSERT_EQ(::write(holder.In, "f", 1), 1);
  const std::string forked = holder.ReadLine();
  ASSERT_EQ(forked.rfind("forked ", 0), 0u) << forked;
  const pid_t orphan = static_cast<pid_t>(std::stol(forked.substr(7)));
  struct KillOrphan {
    pid_t PID;
    ~KillOrphan() { ::kill(PID, SIGKILL); }
  } kill_orphan{orphan};

  // Still held while its holder lives, by it.
  base::Result<Lock> early = Acquire(path);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(),
            "daemon: lock " + path + " held by pid " + std::to_string(holder.PID));

  ASSERT_EQ(::write(holder.In, "x", 1), 1);
  holder.Finish();
  ASSERT_EQ(::kill(orphan, 0), 0) << "the forked child should still live";
  base::Result<Lock> taken = Acquire(path);
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
  // And the new holder keeps the lock against other processes.
  testutil::Child third = SpawnHolder(path);
  EXPECT_EQ(third.ReadLine(),
            "daemon: lock " + path + " held by pid " + std::to_string(::getpid()));
  third.Finish();
}

// A holder that takes only the flock (one from before the record lock) keeps the lock while it
// lives; once it is gone the flock left on a copy of its descriptor does not.
TEST(PidLockTest, AnFlockKeepsTheLockWhileItsRecordedProcessLives) {
  TempDir dir;
  const std::string path = dir.Join("torvelind.lock");
  for (const bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "recorded process alive" : "recorded process gone");
    // This test process is the live holder; a number past the largest process ID a dead one.
    WriteFileOrDie(path, alive ? std::to_string(::getpid()) : "999999999");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    testutil::Child second = SpawnHolder(path);
    const std::string said = second.ReadLine();
    if (alive) {
      EXPECT_EQ(said, "daemon: lock " + path + " held by pid " + std::to_string(::getpid()));
    } else {
      EXPECT_EQ(said, "held " + std::to_string(second.PID));
    }
    second.Finish();
    ::close(fd);
  }
}

TEST(PidLockTest, StaleFilesAreTakenOverByTheLock) {
  struct Case {
    const char* Name;
    std::string Content;
  };
  const Case cases[] = {
      {"dead process with white space", " 999999999 \n"},
      // The recorded process is alive (this very test) but holds no flock: a reused ID.
      {"recorded pid of an unrelated live process", std::to_string(::getppid())},
      {"empty file left by a crash before the pid was written", ""},
      {"text", "not a pid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string path = dir.Join("torvelind.lock");
    WriteFileOrDie(path, c.Content);
    base::Result<Lock> lock = Acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().Message();
    EXPECT_EQ(ReadFileOrDie(path), std::to_string(::getpid()));
  }
}

TEST(PidLockTest, ContendersForOneStaleFileGetOneHolder) {
  TempDir dir;
  const std::string path = dir.Join("torvelind.lock");
  WriteFileOrDie(path, "999999999");
  constexpr int kContenders = 6;
  std::vector<testutil::Child> children;
  for (int i = 0; i < kContenders; ++i) children.push_back(SpawnHolder(path));
  int held = 0;
  for (auto& child : children) {
    std::string said = child.ReadLine();
    if (said.rfind("held ", 0) == 0) {
      ++held;
    } else {
      EXPECT_EQ(said.rfind("daemon: lock " + path + " held by pid ", 0), 0u) << said;
    }
  }
  EXPECT_EQ(held, 1);
  for (auto& child : children) child.Finish();
  EXPECT_FALSE(Exists(path));  // the holder released it on its way out
}

TEST(PidLockTest, ReadPIDRejectsNonNumbers) {
  TempDir dir;
  const std::string path = dir.Join("pid");
  WriteFileOrDie(path, "12x");
  int fd = ::open(path.c_str(), O_RDONLY);
  platform::File f(platform::UniqueFd(fd), path);
  base::Result<int64_t> pid = ReadPID(f);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().Message(), "invalid pid file contents: \"12x\" is not a decimal number");
}

}  // namespace
}  // namespace torvelin::daemon
