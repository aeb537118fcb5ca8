/*
 * Exercises the locked read-modify-write on real files in a temporary folder. It covers where the
 * lock file lives and its modes, how a failing change is passed on, two processes that change one
 * file at once, and a holder that never lets go. Tests that need to know whether the lock is free
 * use a zero or short timeout, so a held lock shows up as ErrTimeout instead of a ten-second wait.
 */
#include "internal/sharedfile/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::sharedfile {
namespace {

using std::chrono::milliseconds;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. If
// stat fails, the test is marked failed and the result is 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One line per change, added by reading the whole file and replacing it.
base::Error AddLine(const std::string& path, const std::string& line) {
  // Takes no lock itself, so callers run it inside Update; otherwise two callers could read the
  // same text and the later write would drop the other's line. A missing file counts as empty, but
  // any other read error is returned before the write, so content that could not be read is not
  // replaced.
  auto data = base::ReadFile(path);
  std::string text = data ? *data : std::string();
  if (!data && !base::Is(data.error(), base::ErrNotExist)) return data.error();
  return atomicfile::WriteFile(path, text + line + "\n", 0644);
}

TEST(SharedFileTest, LockFileLivesInAPrivateFolderBesideTheFile) {
  EXPECT_EQ(LockPath("/s/state/sync-pause.json"), "/s/state/.locks/sync-pause.json.lock");
  EXPECT_EQ(LockPath("rel/x.json"), "rel/.locks/x.json.lock");

  TempDir tmp;
  const std::string dir = tmp.Join("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask, so chmod sets exactly 0755 for the comparison below.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string path = dir + "/shared.json";
  bool called = false;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the update succeeded.
  ASSERT_FALSE(Update(path, [&] {
    called = true;
    return AddLine(path, "a");
  }));
  EXPECT_TRUE(called);
  EXPECT_EQ(ReadFileOrDie(path), "a\n");
  EXPECT_EQ(Mode(dir), 0755u) << "the shared file's folder keeps its mode";
  EXPECT_EQ(Mode(dir + "/.locks"), 0700u);
  EXPECT_EQ(Mode(dir + "/.locks/shared.json.lock"), 0600u);

  // A relative path names the same lock: it excludes the absolute name's holders.
  base::Result<filelock::Lock> held = filelock::Acquire(LockPath(path), milliseconds(0));
  ASSERT_TRUE(held) << held.error().Message();
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  // The lock is still held through the absolute name, so this can time out only if the relative
  // name resolves to the same lock file. The working directory belongs to the whole process and is
  // put back before the result is checked.
  base::Error busy = Update(
      "state/shared.json", [] { return base::Error(); }, milliseconds(0));
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  EXPECT_TRUE(base::Is(busy, filelock::ErrTimeout)) << busy.Message();
}

TEST(SharedFileTest, ChangeErrorIsReturnedUnchangedAndReleasesTheLock) {
  TempDir tmp;
  const std::string path = tmp.Join("x.json");
  const base::Error failure = base::NewError("change failed");
  base::Error err = Update(path, [&] { return failure; });
  EXPECT_TRUE(err == failure) << err.Message();
  // With no time to wait, this second update succeeds only if the failed one has already released
  // the lock.
  EXPECT_FALSE(Update(
      path, [] { return base::Error(); }, milliseconds(0)));
}

// Two processes each add 150 lines of their own through read, change, replace: none is lost.
TEST(SharedFileTest, TwoProcessesKeepEveryChange) {
  TempDir tmp;
  const std::string path = tmp.Join("lines.txt");
  constexpr int kChanges = 150;
  // The callback runs in the forked child too, so it returns its error instead of asserting; the
  // helper brings the child's failure back as text.
  std::string failures = testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
    return Update(path,
                  [&] { return AddLine(path, std::to_string(side) + ":" + std::to_string(i)); });
  });
  ASSERT_EQ(failures, "");
  std::istringstream in(ReadFileOrDie(path));
  std::set<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Side and index make each line unique, from 0:0 to 1:149, so 300 distinct lines must remain;
  // one overwritten change would leave fewer.
  EXPECT_EQ(lines.size(), 2u * kChanges);
  for (int side : {0, 1}) {
    for (int i = 0; i < kChanges; ++i) {
      EXPECT_TRUE(lines.contains(std::to_string(side) + ":" + std::to_string(i)))
          << side << ":" << i;
    }
  }
}

// A process that takes the lock and never lets it go: the change gives up after its deadline with
// a clear error, is never run, and the file stays as it was.
TEST(SharedFileTest, HolderThatNeverLetsGoMakesTheChangeFailAfterItsDeadline) {
  TempDir tmp;
  const std::string path = tmp.Join("x.json");
  WriteFileOrDie(path, "before");
  // The constructor returns once the child has reported from inside its own change, so the lock is
  // already taken when the update below starts. The holder is declared after the folder and so is
  // destroyed first, which ends the child before the folder goes.
  testing::LockHolder holder(path);
  ASSERT_TRUE(holder.Holding());
  bool called = false;
  base::Error err = Update(
      path,
      [&] {
        called = true;
        return AddLine(path, "after");
      },
      milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, filelock::ErrTimeout));
  EXPECT_EQ(err.Message(), "sharedfile: " + path +
                               " is being changed by another process: gave up after 50ms: "
                               "filelock: timeout");
  EXPECT_FALSE(called);
  EXPECT_EQ(ReadFileOrDie(path), "before");
}

}  // namespace
}  // namespace torvelin::sharedfile
