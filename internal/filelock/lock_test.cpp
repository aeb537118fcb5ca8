/*
 * Exercises the named lock against a real file system, from its first creation to its release by
 * Close, destruction, move assignment or the death of the holder. The tests pair a holder with a
 * contender: another Lock in the same process, a waiting thread, a forked child or the flock
 * program. A timeout of 0 probes the current state without waiting, while long timeouts serve as
 * upper bounds for waits that should end early. Each test works in its own temporary directory, so
 * no lock state passes between them.
 */
#include "internal/filelock/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child.h"
#include "testing/privilege.h"
#include "testing/proc_locks.h"
#include "testing/temp_dir.h"

namespace torvelin::filelock {
namespace {

using std::chrono::milliseconds;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// lstat describes a symbolic link itself, not its target, so a before and after comparison sees
// the object at the path. A failed call records a test failure and returns the zeroed struct.
struct stat StatOrDie(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FileLockTest, RefusesRelativePath) {
  for (const std::string path : {"", "x.lock", "./x.lock", "dir/x.lock"}) {
    SCOPED_TRACE(path);
    base::Result<Lock> lock = Acquire(path, milliseconds(0));
    ASSERT_FALSE(lock);
    EXPECT_TRUE(base::Is(lock.error(), ErrNotAbsolute));
    EXPECT_EQ(lock.error().Message(), "filelock: path must be absolute");
  }
}

// The directory chain and the file are created private, an owned one is repaired, and the file
// stays empty however often it is locked.
TEST(FileLockTest, CreatesAndRepairsPrivateLockFile) {
  TempDir tmp;
  const std::string dir = tmp.Join("state");
  const std::string path = dir + "/sub/.restore.lock";
  // Round 0 creates the directories and the file, round 1 locks what is already there, and round 2
  // starts from loosened modes.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      // Owned but too open: both are made private again.
      ASSERT_EQ(::chmod((dir + "/sub").c_str(), 0755), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    base::Result<Lock> lock = Acquire(path, milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_TRUE(lock->Held());
    // A base::Error tests true when it carries a failure, so EXPECT_FALSE on Close means that the
    // release succeeded.
    EXPECT_FALSE(lock->Close());
    EXPECT_FALSE(lock->Held());
    for (const std::string& d : {dir, dir + "/sub"}) {
      EXPECT_TRUE(S_ISDIR(StatOrDie(d).st_mode));
      // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray special bit
      // fails the comparison as well.
      EXPECT_EQ(StatOrDie(d).st_mode & 07777, 0700u) << d;
    }
    struct stat st = StatOrDie(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST(FileLockTest, HoldersInOneProcessExcludeEachOther) {
  TempDir tmp;
  const std::string path = tmp.Join("x.lock");
  base::Result<Lock> first = Acquire(path, milliseconds(0));
  ASSERT_TRUE(first) << first.error().Message();

  base::Result<Lock> once = Acquire(path, milliseconds(0));
  ASSERT_FALSE(once);
  EXPECT_TRUE(base::Is(once.error(), ErrTimeout));

  auto start = std::chrono::steady_clock::now();
  base::Result<Lock> waited = Acquire(path, milliseconds(60));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "filelock: timeout");
  // Only the lower bound is checked: giving up before 60 ms would break the timeout, while a
  // loaded machine may return later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(60));

  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(first->Close());  // a second Close does nothing
  EXPECT_FALSE(Lock().Close());  // nor does closing an absent lock

  // The first Lock object is still in scope here, so this single try can succeed only because
  // Close itself released the lock.
  base::Result<Lock> second = Acquire(path, milliseconds(0));
  ASSERT_TRUE(second) << second.error().Message();
}

TEST(FileLockTest, ReleasedByDestructionAndMoveAssignment) {
  TempDir tmp;
  const std::string a = tmp.Join("a.lock"), b = tmp.Join("b.lock");
  {
    base::Result<Lock> scoped = Acquire(a, milliseconds(0));
    ASSERT_TRUE(scoped);
  }
  base::Result<Lock> holder = Acquire(a, milliseconds(0));
  ASSERT_TRUE(holder) << "destruction did not release the lock";
  base::Result<Lock> other = Acquire(b, milliseconds(0));
  ASSERT_TRUE(other);
  *holder = std::move(*other);  // releases a, now holds b
  // The Lock returned here is a temporary that is destroyed at the end of the statement, so the
  // probe does not keep a locked.
  EXPECT_TRUE(Acquire(a, milliseconds(0)));
  EXPECT_FALSE(Acquire(b, milliseconds(0)));
}

TEST(FileLockTest, SharedHoldersExcludeOnlyExclusiveOnes) {
  TempDir tmp;
  const std::string path = tmp.Join("x.lock");
  base::Result<Lock> a = AcquireShared(path, milliseconds(0));
  base::Result<Lock> b = AcquireShared(path, milliseconds(0));
  ASSERT_TRUE(a && b);
  base::Result<Lock> writer = Acquire(path, milliseconds(0));
  ASSERT_FALSE(writer);
  EXPECT_TRUE(base::Is(writer.error(), ErrTimeout));
  // Another process sees the shared lock too.
  EXPECT_NE(std::system(("flock -n -x '" + path + "' true 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(Acquire(path, milliseconds(0)));  // b still holds it
  EXPECT_FALSE(b->Close());

  // An exclusive holder keeps shared ones out until it lets go; the waiter is woken then.
  base::Result<Lock> holder = Acquire(path, milliseconds(0));
  ASSERT_TRUE(holder);
  // A single try fails while the exclusive holder is in place, which shows that the wait below
  // really starts against a held lock, unless the releaser runs first.
  EXPECT_FALSE(AcquireShared(path, milliseconds(0)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(holder->Close());
  });
  base::Result<Lock> reader = AcquireShared(path, std::chrono::seconds(30));
  // Join comes before the assertion because a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  releaser.join();
  ASSERT_TRUE(reader) << reader.error().Message();
}

TEST(FileLockTest, WaiterGetsLockWhenHolderCloses) {
  TempDir tmp;
  const std::string path = tmp.Join("x.lock");
  base::Result<Lock> holder = Acquire(path, milliseconds(0));
  ASSERT_TRUE(holder);
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(holder->Close());
  });
  // The 30 s limit is far above the 30 ms hold, so slow scheduling does not fail the test but a
  // missed wake-up does.
  base::Result<Lock> waiter = Acquire(path, std::chrono::seconds(30));
  releaser.join();
  ASSERT_TRUE(waiter) << waiter.error().Message();
}

// Another process holding the lock excludes us until it ends, even without closing.
TEST(FileLockTest, ExcludesOtherProcesses) {
  TORVELIN_TEST_ALONE();
  TempDir tmp;
  const std::string path = tmp.Join("x.lock");
  // The child reports over ready and then parks on hold. Nothing is written to hold, and the
  // child's own copy of the write end stays open, so its read does not return at end of file.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    base::Result<Lock> lock = Acquire(path, milliseconds(0));
    // The result travels as one byte because a gtest failure recorded in the forked child would
    // not reach the parent's results.
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);  // blocks until the parent kills us
    ::_exit(0);
  }
  char c = 0;
  // This read blocks until the child has made its try, so the parent contends with a lock known to
  // be held, without guessing a delay.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  base::Result<Lock> blocked = Acquire(path, milliseconds(20));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrTimeout));

  ::kill(pid, SIGKILL);
  int status = 0;
  // kill only queues the signal. Once waitpid has reaped the child, the kernel has closed its
  // descriptors and dropped the flock, so a single try is enough afterwards.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);

  base::Result<Lock> after = Acquire(path, milliseconds(0));
  EXPECT_TRUE(after) << "lock outlived its holder";
}

// The lock is the one flock(1) of util-linux sees.
TEST(FileLockTest, InteroperatesWithFlockProgram) {
  TempDir tmp;
  const std::string path = tmp.Join("x.lock");
  const std::string probe = "flock -n '" + path + "' true";
  base::Result<Lock> lock = Acquire(path, milliseconds(0));
  ASSERT_TRUE(lock);
  // With -n, flock exits with 1 at once on a conflict; otherwise it runs true and passes on its
  // status 0.
  EXPECT_EQ(RunCommand(probe), 1);
  EXPECT_FALSE(lock->Close());
  EXPECT_EQ(RunCommand(probe), 0);
}

// A lock file that fails the private file checks is refused at once: waiting cannot fix it.
TEST(FileLockTest, RefusesUnsafeLockFileWithoutWaiting) {
  struct Case {
    std::string Name;
    std::function<void(const std::string& dir, const std::string& path)> Setup;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [](const std::string& dir, const std::string& path) {
         // The target is an ordinary file, so the link itself is what must cause the refusal.
         WriteFileOrDie(dir + "/real", "");
         ASSERT_EQ(::symlink("real", path.c_str()), 0);
       }},
      {"second hard link",
       [](const std::string& dir, const std::string& path) {
         WriteFileOrDie(path, "");
         ASSERT_EQ(::link(path.c_str(), (dir + "/other").c_str()), 0);
       }},
      {"owned by another user",
       [](const std::string&, const std::string& path) {
         WriteFileOrDie(path, "");
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"a directory",
       [](const std::string&, const std::string& path) {
         ASSERT_TRUE(std::filesystem::create_directory(path));
       }},
  };
  bool needs_root = false;
  for (const Case& c : cases) {
    // Changing the owner needs privilege. Only this case is passed over, so the others still run,
    // and the skip is reported after the loop.
    if (std::string_view(c.Name) == "owned by another user" &&
        !::torvelin::testing::CanChownToOtherUser()) {
      needs_root = true;
      continue;
    }
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    const std::string path = tmp.Join("x.lock");
    c.Setup(tmp.path(), path);
    struct stat before = StatOrDie(path);
    // A retry on these failures would run into the (long) time-out instead.
    base::Result<Lock> lock = Acquire(path, std::chrono::seconds(60));
    ASSERT_FALSE(lock);
    EXPECT_FALSE(base::Is(lock.error(), ErrTimeout)) << lock.error().Message();
    // A refused file must be left as it was: the repair of modes must not touch an object that
    // fails the checks.
    struct stat after = StatOrDie(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  if (needs_root) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

// LockFd on descriptors of one file: a held lock makes a timed wait give up with ErrTimeout (also
// in a thread that blocks every signal), a shared lock admits shared holders, and a blocked
// waiter is woken by the holder's release.
TEST(FileLockTest, LockFdWaitsUpToItsDeadline) {
  TempDir dir;
  const std::string path = dir.Join("f");
  WriteFileOrDie(path, "");
  auto open_fd = [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); };
  // flock belongs to the open file description, so three separate opens give three independent
  // contenders. Descriptors made with dup would share one lock and not conflict.
  int holder = open_fd(), waiter = open_fd(), reader = open_fd();
  ASSERT_GE(holder, 0);
  ASSERT_FALSE(LockFd(holder, LOCK_EX, milliseconds(0)));

  EXPECT_TRUE(base::Is(LockFd(waiter, LOCK_EX, milliseconds(0)), ErrTimeout));
  EXPECT_TRUE(base::Is(LockFd(waiter, LOCK_SH, milliseconds(20)), ErrTimeout));
  // The signal mask is per thread, so blocking everything in a separate thread leaves the test's
  // main thread unaffected. The 20 ms deadline must still end the wait there.
  std::thread masked([&] {
    sigset_t all;
    sigfillset(&all);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
    base::Error err = LockFd(waiter, LOCK_EX, milliseconds(20));
    EXPECT_TRUE(base::Is(err, ErrTimeout)) << (err ? err.Message() : "locked");
  });
  masked.join();

  // Starting from an error means the final check passes only if LockFd returned success and
  // overwrote it.
  base::Error got = ErrTimeout;
  std::thread blocked([&] { got = LockFd(waiter, LOCK_EX, std::chrono::seconds(60)); });
  const ino_t ino = StatOrDie(path).st_ino;
  bool waiting = false;
  // Polls for up to 2000 times 5 ms, about 10 s, until the kernel lists a waiter on this inode.
  // Unlocking earlier could let the thread take a free lock without ever blocking.
  for (int i = 0; i < 2000 && !(waiting = torvelin::testing::FlockWaiterOn(ino)); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(waiting);
  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  blocked.join();
  EXPECT_FALSE(got) << got.Message();
  // The waiter now owns the exclusive lock and must drop it, or the shared tries below would time
  // out.
  ASSERT_EQ(::flock(waiter, LOCK_UN), 0);

  ASSERT_FALSE(LockFd(holder, LOCK_SH, milliseconds(0)));
  EXPECT_FALSE(LockFd(reader, LOCK_SH, milliseconds(0)));
  for (int fd : {holder, waiter, reader}) ::close(fd);
}

}  // namespace
}  // namespace torvelin::filelock
