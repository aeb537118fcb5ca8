/*
 * Runs the guarded session-file functions on real files in a temporary directory and checks both
 * the returned flags and the bytes left on disk. Changes that must land at an exact moment are
 * staged through process-wide seams: a SysCalls subclass that acts around one system call, or a
 * SessionFileWrites subclass that dies part-way through a write. Other tests disturb the file
 * directly between taking the snapshot and using it. Because the seams are global, TearDown
 * restores the real ones, and the crash test installs its own only in a forked child.
 */
#include "internal/adapter/claudecode/session_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/platform/sys_calls.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Another writer (Claude Code) appending to the session.
void AppendRaw(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A fatal assertion returns only from this helper, so the calling test goes on with the failure
  // recorded.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Sorted because directory_iterator gives no fixed order. A temporary file left behind shows up as
// an extra entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class SessionFilesTest : public ::testing::Test {
 protected:
  // A failed ASSERT skips the rest of a test body, so the seams are reset here, where they cannot
  // leak into the next test.
  void TearDown() override {
    platform::testing::SetSysCalls(nullptr);
    testing::SetSessionFileWrites(nullptr);
  }
  // On an error this records a failure without stopping the test and returns an empty snapshot,
  // which looks the same as that of an absent file.
  ClaudeSessionSnapshot Snap(const std::string& path) {
    auto s = ReadClaudeSessionSnapshot(path);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : ClaudeSessionSnapshot{};
  }

  // Members are initialised in this order: dir_ needs tmp_ and path_ needs dir_, so they must not
  // be reordered.
  torvelin::testing::TempDir tmp_;
  std::string dir_ = torvelin::testing::RealPath(tmp_.path());
  std::string path_ = dir_ + "/s.jsonl";
};

TEST_F(SessionFilesTest, SnapshotReadsRegularFilesAndRefusesEverythingElse) {
  auto absent = Snap(path_);
  EXPECT_FALSE(absent.Present);
  EXPECT_FALSE(absent.Raced);

  WriteFileOrDie(path_, "{\"a\":1}\n");
  auto s = Snap(path_);
  EXPECT_TRUE(s.Present);
  EXPECT_EQ(s.Bytes, "{\"a\":1}\n");
  // Seven characters of JSON and the newline.
  EXPECT_EQ(s.Info.Size, 8);

  // The link points at an existing regular file, so it can only be refused for being a link.
  ASSERT_EQ(::symlink(path_.c_str(), (dir_ + "/link.jsonl").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir.jsonl").c_str(), 0755), 0);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang here instead
  // of failing.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.jsonl").c_str(), 0644), 0);
  for (const char* name : {"link.jsonl", "dir.jsonl", "fifo.jsonl"}) {
    SCOPED_TRACE(name);
    auto r = ReadClaudeSessionSnapshot(dir_ + "/" + name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "claudecode: refusing non-regular session path \"" + dir_ +
                                       "/" + name + "\"");
  }
}

// A file that changes while it is read (here: grows between the first and second look of the
// handle) reads as raced.
TEST_F(SessionFilesTest, SnapshotOfAGrowingFileIsRaced) {
  WriteFileOrDie(path_, "{\"a\":1}\n");
  struct GrowOnFstat : platform::SysCalls {
    std::string Path;
    int Calls = 0;
    int Fstat(int fd, struct stat* st) override {
      // Fires on the second call only: the 8 bytes seen by the first look have become 16, and
      // later calls leave the file alone.
      if (++Calls == 2) AppendRaw(Path, "{\"b\":2}\n");
      return SysCalls::Fstat(fd, st);
    }
  };
  auto sys = std::make_shared<GrowOnFstat>();
  sys->Path = path_;
  platform::testing::SetSysCalls(sys);
  auto s = Snap(path_);
  EXPECT_FALSE(s.Present);
  EXPECT_TRUE(s.Raced);
}

TEST_F(SessionFilesTest, ExclusiveCreateNeverReplacesAndLeavesNoTemporaryFile) {
  auto created = WriteClaudeSessionExclusive(path_, "new\n", 0644);
  ASSERT_TRUE(created) << created.error().Message();
  // The result has two layers: the check before says that no error occurred, the bool inside says
  // whether the file was created.
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadFileOrDie(path_), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = WriteClaudeSessionExclusive(path_, "other\n", 0644);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadFileOrDie(path_), "new\n");

  // A link at the name is not followed or replaced either.
  const std::string link = dir_ + "/l.jsonl";
  // The link dangles on purpose. A check that follows links would find the name free, and a create
  // through the link would make the target.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), link.c_str()), 0);
  auto via_link = WriteClaudeSessionExclusive(link, "x\n", 0644);
  ASSERT_TRUE(via_link);
  EXPECT_FALSE(*via_link);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"l.jsonl", "s.jsonl"}));
}

TEST_F(SessionFilesTest, ConcurrentExclusiveCreatesMakeExactlyOneFile) {
  for (int round = 0; round < 5; ++round) {
    const std::string p = dir_ + "/r" + std::to_string(round) + ".jsonl";
    std::atomic<int> created{0}, errors{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      // i is captured by value because the loop goes on changing it; p and the counters are
      // captured by reference, which holds because the threads are joined before the round ends.
      ts.emplace_back([&, i] {
        auto r = WriteClaudeSessionExclusive(p, "writer " + std::to_string(i) + "\n", 0644);
        if (!r) ++errors;
        if (r && *r) ++created;
      });
    }
    for (auto& t : ts) t.join();
    // One of the four writers gets true and the other three get false; losing is an answer and
    // must not count as an error.
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(errors.load(), 0);
  }
  for (const auto& n : Names(dir_)) EXPECT_TRUE(n.ends_with(".jsonl")) << n;
}

TEST_F(SessionFilesTest, AppendOnlyWhileTheFileIsTheSnapshot) {
  WriteFileOrDie(path_, "{\"a\":1}\n");
  auto s = Snap(path_);

  // One byte more than the snapshot: refused, nothing written.
  AppendRaw(path_, "x");
  auto r = AppendClaudeSessionIfSnapshotCurrent(path_, s.Bytes, s.Info, "{\"b\":2}\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Raced);
  EXPECT_FALSE(r->Written);
  EXPECT_EQ(ReadFileOrDie(path_), "{\"a\":1}\nx");

  // Replaced by another file with identical content: a different node, refused.
  WriteFileOrDie(dir_ + "/other", "{\"a\":1}\n");
  // This first replacement puts the original 8 bytes back, so that the next one differs from the
  // snapshot s3 in nothing but the node.
  ASSERT_EQ(::rename((dir_ + "/other").c_str(), path_.c_str()), 0);
  auto s3 = Snap(path_);
  // Created while the old file still exists, so it cannot be given the same inode number.
  WriteFileOrDie(dir_ + "/other2", "{\"a\":1}\n");
  ASSERT_EQ(::rename((dir_ + "/other2").c_str(), path_.c_str()), 0);
  r = AppendClaudeSessionIfSnapshotCurrent(path_, s3.Bytes, s3.Info, "{\"b\":2}\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Raced);
  EXPECT_EQ(ReadFileOrDie(path_), "{\"a\":1}\n");

  // Same size, other bytes: refused.
  auto s4 = Snap(path_);
  // Node and size come from a current snapshot and only the bytes passed differ, so the content
  // comparison alone can refuse this.
  r = AppendClaudeSessionIfSnapshotCurrent(path_, "{\"a\":2}\n", s4.Info, "{\"b\":2}\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Raced);

  // The refused call changed nothing, so s4 is still current and the same append with the right
  // bytes goes through.
  r = AppendClaudeSessionIfSnapshotCurrent(path_, s4.Bytes, s4.Info, "{\"b\":2}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Written);
  EXPECT_EQ(ReadFileOrDie(path_), "{\"a\":1}\n{\"b\":2}\n");

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // A vanished file is a race too, and the append must not create it again.
  r = AppendClaudeSessionIfSnapshotCurrent(path_, s4.Bytes, s4.Info, "{\"b\":2}\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Raced);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SessionFilesTest, RewriteSwapsWholeFilesAndKeepsTheMode) {
  WriteFileOrDie(path_, "old\n");
  // 0640 differs from the usual 0644 and 0600 of new files, so a mode that was not carried over
  // would show.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto s = Snap(path_);
  auto r = RewriteClaudeSessionIfSnapshotCurrent(path_, s.Bytes, s.Info, "new content\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Written);
  EXPECT_EQ(ReadFileOrDie(path_), "new content\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // After the exchange the old file sits under the temporary name; a single entry shows that it
  // was removed.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.jsonl"});

  // A stale snapshot writes nothing.
  r = RewriteClaudeSessionIfSnapshotCurrent(path_, s.Bytes, s.Info, "newer\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Raced);
  EXPECT_EQ(ReadFileOrDie(path_), "new content\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.jsonl"});
}

// Claude Code writes after the last check but before the swap (appends a row, or replaces the
// file with another): its file goes back in place and the rewrite reports raced.
TEST_F(SessionFilesTest, RewriteUndoesTheSwapWhenAWriteSlipsIn) {
  struct WriteBeforeExchange : platform::SysCalls {
    std::function<void()> Write;
    int Renameat2(int fd, const char* from, int tfd, const char* to, unsigned flags) override {
      if (flags == RENAME_EXCHANGE && Write) {
        Write();
        // Cleared after one use, because swapping the old file back may be another exchange, which
        // must run undisturbed.
        Write = nullptr;
      }
      return SysCalls::Renameat2(fd, from, tfd, to, flags);
    }
  };
  struct Case {
    const char* Name;
    std::function<void()> Write;
    std::string After;
  } cases[] = {
      {"a row appended", [&] { AppendRaw(path_, "claude row\n"); }, "old\nclaude row\n"},
      {"the file replaced",
       [&] {
         // The rename puts a different node at the session's name, so the exchange takes out a
         // file that the snapshot never described.
         WriteFileOrDie(dir_ + "/other", "replaced\n");
         ASSERT_EQ(::rename((dir_ + "/other").c_str(), path_.c_str()), 0);
       },
       "replaced\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(path_, "old\n");
    auto s = Snap(path_);
    auto sys = std::make_shared<WriteBeforeExchange>();
    sys->Write = c.Write;
    platform::testing::SetSysCalls(sys);
    auto r = RewriteClaudeSessionIfSnapshotCurrent(path_, s.Bytes, s.Info, "rebuilt\n");
    // Restored before the checks, so that the next case takes its snapshot with the real calls.
    platform::testing::SetSysCalls(nullptr);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Raced);
    EXPECT_FALSE(r->Written);
    EXPECT_EQ(ReadFileOrDie(path_), c.After);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"s.jsonl"});
  }
}

// The process is killed in the middle of a write (the seam writes half of the bytes and raises
// SIGKILL, or lets the swap happen and then dies): the session holds its old bytes or the new
// ones, never a mixture.
TEST_F(SessionFilesTest, AKilledWriteLeavesTheOldFileOrTheNewOne) {
  TORVELIN_TEST_ALONE();
  struct KillMidWrite : SessionFileWrites {
    ssize_t Write(int fd, const char* data, size_t n) override {
      // Of 200000 bytes passed in one call, 100000 reach the file. SIGKILL cannot be caught, so no
      // cleanup code runs afterwards.
      ssize_t done = ::write(fd, data, n / 2);
      (void)done;
      ::raise(SIGKILL);
      return -1;
    }
  };
  // Does the real rename first, so the process dies with the new file in place but before any step
  // that follows.
  struct KillAfterSwap : platform::SysCalls {
    int Renameat2(int fd, const char* from, int tfd, const char* to, unsigned flags) override {
      int rc = SysCalls::Renameat2(fd, from, tfd, to, flags);
      ::raise(SIGKILL);
      return rc;
    }
  };
  enum class Op { kCreate, kRewrite };
  struct Case {
    const char* Name;
    Op Action;
    bool AfterSwap;
    bool ExpectNew;
  } cases[] = {
      {"create killed mid-write", Op::kCreate, false, false},
      {"create killed after rename", Op::kCreate, true, true},
      {"rewrite killed mid-write", Op::kRewrite, false, false},
      {"rewrite killed after swap", Op::kRewrite, true, true},
  };
  const std::string old_bytes = "{\"old\":true}\n";
  // Half of this string, 100000 bytes, equals neither the whole of it nor the 13 old bytes, so a
  // partial file cannot pass for either.
  const std::string new_bytes(200000, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases get the names 0b, 0a, 1b and 1a in turn, so what one killed child leaves behind
    // cannot affect the next case.
    const std::string p = dir_ + "/" + std::to_string(static_cast<int>(c.Action)) +
                          (c.AfterSwap ? "a" : "b") + ".jsonl";
    if (c.Action == Op::kRewrite) WriteFileOrDie(p, old_bytes);
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.AfterSwap) {
        // Installed after the fork, so the parent keeps the real calls.
        platform::testing::SetSysCalls(std::make_shared<KillAfterSwap>());
      } else {
        testing::SetSessionFileWrites(std::make_shared<KillMidWrite>());
      }
      if (c.Action == Op::kCreate) {
        (void)WriteClaudeSessionExclusive(p, new_bytes, 0644);
      } else {
        auto s = ReadClaudeSessionSnapshot(p);
        // A failed or raced snapshot skips the rewrite and ends in exit code 3, which the parent
        // treats as a failure.
        if (s && s->Present) (void)RewriteClaudeSessionIfSnapshotCurrent(p, s->Bytes, s->Info, new_bytes);
      }
      ::_exit(3);  // not reached when the seam fired
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by SIGKILL shows that the seam fired; after a normal exit the file checks below would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const bool exists = std::filesystem::exists(p);
    if (c.ExpectNew) {
      ASSERT_TRUE(exists);
      // Compared as a bool, since EXPECT_EQ would print both long strings on a failure.
      EXPECT_TRUE(ReadFileOrDie(p) == new_bytes);
    } else if (c.Action == Op::kCreate) {
      // Only the session's own name is checked: a killed process cannot remove its temporary file,
      // so one may remain in the directory.
      EXPECT_FALSE(exists);
    } else {
      EXPECT_EQ(ReadFileOrDie(p), old_bytes);
    }
  }
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
