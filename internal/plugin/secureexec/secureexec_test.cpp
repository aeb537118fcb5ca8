/*
 * Runs Prepare and the commands it builds against real files, pipes and child processes, then
 * checks the identity rules for an installed plug-in. The launch tests share a fixture that puts a
 * copy of the fake remote program in a new folder and records its digest. The refusal and race
 * tests count open descriptors before and after Prepare and look for children, so a failure path
 * that leaks either one shows up. The race test also wraps the stat calls that Prepare makes and
 * changes the file system between two of its steps, so its cases depend on the order and number of
 * those calls.
 */
#include "internal/plugin/secureexec/secureexec.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/platform/sys_calls.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::secureexec {
namespace {

using remotemanifest::testutil::InstallExecutable;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// The whole standard output expected from the double when it runs with --build-marker, newline
// included.
constexpr char kMarker[] = "torvelin-fakeremote-double\n";

base::Sha256Digest DigestOf(const std::string& path) {
  return base::Sha256Sum(ReadFileOrDie(path));
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included:
// with only 0, 1 and 2 open the result is 6. The surplus is the same on every call, so compare two
// results and never read one as an absolute count.
int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// With WNOHANG, waitid returns 0 both for a child that has exited and for one still running, and
// fails with ECHILD only when there is no child left to wait for. WNOWAIT leaves an exited child
// to be reaped later. It sees every child of the test process, so each test must wait for the ones
// it starts.
bool HasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Runs a prepared command with stdout to a pipe: what it printed and how it ended.
struct Ran {
  std::string Out;
  // Keeps its default value when the start or the wait failed.
  platform::ChildExit Exit;
};
Ran RunToEnd(ProcessCommand& cmd) {
  Ran ran;
  auto pipe = platform::MakePipe();
  EXPECT_TRUE(pipe.has_value());
  cmd.Stdout = pipe->Write.get();
  auto child = cmd.Start();
  EXPECT_TRUE(child.has_value()) << child.error().Message();
  // The parent's copy of the write end has to go before the loop below, or read would never see
  // end of file. cmd.Stdout keeps the old number, so a later start needs a new descriptor first,
  // as the next call of this function gives it.
  pipe->Write.Reset();
  if (!child) return ran;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe->Read.get(), buf, sizeof buf)) > 0;) {
    ran.Out.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
  // block in write and never exit.
  auto exit = child->Wait();
  EXPECT_TRUE(exit.has_value());
  if (exit) ran.Exit = *exit;
  return ran;
}

class SecureExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    InstallExecutable(TV_FAKEREMOTE, exe_);
    digest_ = DigestOf(exe_);
  }

  // Declaration order matters here: bin_ is built from dir_, and exe_ from bin_.
  torvelin::testing::TempDir dir_;
  std::string bin_ = dir_.Join("bin");
  std::string exe_ = bin_ + "/torvelin-cloud-plugin";
  base::Sha256Digest digest_{};
};

TEST_F(SecureExecTest, StartsTheVerifiedFileWhateverThePathNamesLater) {
  auto command = Prepare(base::Background(), exe_, {"--build-marker"}, digest_);
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  ProcessCommand* cmd = command->Cmd();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{exe_, "--build-marker"}));

  // After Prepare the file is renamed, its folder too, and another program takes the old path.
  ASSERT_EQ(::rename(exe_.c_str(), (bin_ + "/old").c_str()), 0);
  ASSERT_EQ(::rename(bin_.c_str(), dir_.Join("bin.old").c_str()), 0);
  ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
  // Started by its path, this program would print its argument "--build-marker" instead of the
  // marker, so the output tells which file ran.
  InstallExecutable("/bin/echo", exe_);
  Ran ran = RunToEnd(*cmd);
  EXPECT_EQ(ran.Out, kMarker);
  EXPECT_TRUE(ran.Exit.Success());
  // The same command starts again while it is held; closed, it starts nothing.
  EXPECT_EQ(RunToEnd(*cmd).Out, kMarker);
  EXPECT_FALSE(command->Close());
  // The second Close finds the Closed flag set and returns no error.
  EXPECT_FALSE(command->Close());
  // Close leaves the ProcessCommand inside the Command, so cmd still points to a live object;
  // Start fails on the flag they share.
  auto late = cmd->Start();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "secureexec: command is closed");
  EXPECT_EQ(Command().Cmd(), nullptr);
}

TEST_F(SecureExecTest, EndOfTheContextKillsTheProcessGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto command = Prepare(ctx, exe_, {}, digest_);
  ASSERT_TRUE(command.has_value()) << command.error().Message();
  ProcessCommand* cmd = command->Cmd();
  cmd->Env = {"TORVELIN_FAKEREMOTE_RELAY=" + dir_.Join("relay")};
  auto in = platform::MakePipe();  // the double waits for requests on its standard input
  ASSERT_TRUE(in.has_value());
  // The test holds the write end open to the end, so the double gets no end of file. Left at -1,
  // its input would be /dev/null and it could exit by itself before the kill.
  cmd->Stdin = in->Read.get();
  auto child = cmd->Start();
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  cancel();
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  // A signal rather than an exit code shows that the child was killed and did not finish.
  EXPECT_EQ(exit->Signal, SIGKILL);
}

TEST_F(SecureExecTest, RefusalsLeaveNoDescriptorOrChild) {
  base::Sha256Digest other = digest_;
  other[0] ^= 1;
  const std::string script = bin_ + "/script";
  WriteFileOrDie(script, "#!/bin/sh\necho run\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(bin_.c_str(), dir_.Join("link").c_str()), 0);
  const std::string through_link = dir_.Join("link/torvelin-cloud-plugin");
  const base::Sha256Digest zero{};
  // The script's true digest gets this case past the digest comparison and on to the "#!" check.
  const base::Sha256Digest script_digest = DigestOf(script);
  // 31 bytes, one under the required 32.
  const std::vector<uint8_t> short_digest(digest_.begin(), digest_.end() - 1);
  struct Case {
    const char* Name;
    std::string Path;
    // A view only: the digests declared above must outlive the table.
    std::span<const uint8_t> Digest;
    std::string Text;  // ending in ": ": a prefix
  } cases[] = {
      {"relative path", "bin/torvelin-cloud-plugin", digest_,
       "secureexec: invalid authenticated launch request"},
      {"unclean path", bin_ + "/../bin/torvelin-cloud-plugin", digest_,
       "secureexec: invalid authenticated launch request"},
      {"zero digest", exe_, zero, "secureexec: invalid authenticated launch request"},
      {"short digest", exe_, short_digest, "secureexec: invalid authenticated launch request"},
      {"other digest", exe_, other, "secureexec: executable differs from the authorized digest"},
      {"missing file", bin_ + "/missing", digest_, "secureexec: open authenticated executable: "},
      {"link on the path", through_link, digest_,
       "secureexec: open authenticated executable: privatefs: trusted input link or type "
       "rejected"},
      {"script", script, script_digest,
       "secureexec: executable is a script; only a compiled program can be launched from its "
       "verified file"},
  };
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Prepare(base::Background(), c.Path, {}, c.Digest);
    ASSERT_FALSE(got.has_value());
    if (c.Text.ends_with(": ")) {
      EXPECT_TRUE(got.error().Message().starts_with(c.Text)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.Text);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(HasChildren());
  }
}

// The system-call seam, with an action run at the n-th look at the executable's inode by one
// kind of stat: the moment between two steps of Prepare at which a test changes the file system.
class RaceAt : public platform::SysCalls {
 public:
  enum class Look { kFstat, kFstatat };
  // Records the inode before Prepare runs, so a file that later takes the same path is not
  // counted. The direct stat call does not pass through the overrides and adds nothing to the
  // count.
  RaceAt(const std::string& exe, Look look, int nth, std::function<void()> act)
      : look_(look), nth_(nth), act_(std::move(act)) {
    struct stat st;
    EXPECT_EQ(::stat(exe.c_str(), &st), 0);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  int Fstat(int fd, struct stat* st) override {
    // The real call fills st before the action runs, so this look still reports the old state and
    // the next step of Prepare meets the changed one.
    const int rc = SysCalls::Fstat(fd, st);
    Saw(Look::kFstat, rc, st);
    return rc;
  }
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    const int rc = SysCalls::Fstatat(dirfd, name, st, flags);
    Saw(Look::kFstatat, rc, st);
    return rc;
  }

 private:
  void Saw(Look look, int rc, const struct stat* st) {
    // rc is tested first because a failed call leaves nothing usable in st.
    if (rc != 0 || look != look_ || st->st_dev != dev_ || st->st_ino != ino_) return;
    // Looks count from 1. The counter rises before the action and is compared for equality, so the
    // action runs once, even if it stats the same inode itself.
    if (++seen_ == nth_) act_();
  }
  Look look_;
  int nth_;
  std::function<void()> act_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int seen_ = 0;
};

TEST_F(SecureExecTest, LaunchRacesAreCaught) {
  // The trusted read stats the file twice by fstat (open, end of read) and twice by fstatat (its
  // chain check before and after the read); the walk's open adds a third fstat, the identity
  // check a fourth, and the pathname check a third fstatat.
  const std::string other = bin_ + "/other";
  // The new file is complete before the rename, while the old one still exists, so the two have
  // different inodes. A descriptor already open keeps the old inode.
  auto replace = [&] {
    InstallExecutable("/bin/echo", other);
    ASSERT_EQ(::rename(other.c_str(), exe_.c_str()), 0);
  };
  struct Case {
    const char* Name;
    RaceAt::Look Look;
    int Nth;
    std::function<void()> Act;
    std::string Text;
  } cases[] = {
      {"file replaced after the trusted read", RaceAt::Look::kFstatat, 2, replace,
       "secureexec: executable identity changed before launch lock"},
      {"folder replaced by a link after the trusted read", RaceAt::Look::kFstatat, 2,
       [&] {
         // The same executable stays reachable through the link, so its identity and digest would
         // still match; the walk has to refuse the link, and the error names the folder, not the
         // file.
         ASSERT_EQ(::rename(bin_.c_str(), dir_.Join("real").c_str()), 0);
         ASSERT_EQ(::symlink(dir_.Join("real").c_str(), bin_.c_str()), 0);
       },
       "secureexec: launch path has an invalid type or reparse point: " + bin_},
      {"file grown before the second hash", RaceAt::Look::kFstat, 4,
       [&] {
         // The retained descriptor refers to this same inode, so a file of N bytes now hashes as N
         // + 1 and fails the comparison with the size first read.
         FILE* f = std::fopen(exe_.c_str(), "ab");
         std::fputc(0, f);
         std::fclose(f);
       },
       "secureexec: retained executable has invalid size"},
      {"file rewritten in place before the second hash", RaceAt::Look::kFstat, 4,
       [&] {
         // One bit flipped: a fixed byte could be the one already there.
         FILE* f = std::fopen(exe_.c_str(), "r+b");
         std::fseek(f, 100, SEEK_SET);
         const int old = std::fgetc(f);
         // The read moved the position to 101, and C requires a reposition between reading and
         // writing one stream. The length stays the same, so the size check passes and the digest
         // decides.
         std::fseek(f, 100, SEEK_SET);
         std::fputc(old ^ 0x01, f);
         std::fclose(f);
       },
       "secureexec: retained executable digest mismatch"},
      {"pathname replaced after the lock", RaceAt::Look::kFstat, 4, replace,
       "secureexec: executable pathname identity changed under launch lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy each time, in a fresh folder.
    ASSERT_EQ(std::system(("rm -rf '" + bin_ + "' '" + dir_.Join("real") + "'").c_str()), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    InstallExecutable(TV_FAKEREMOTE, exe_);
    const int before = OpenDescriptors();
    {
      // Built after the copy is installed, because the constructor stats it. The seam and the
      // result leave scope before the descriptors are counted.
      platform::testutil::ScopedSysCalls seam(std::make_shared<RaceAt>(exe_, c.Look, c.Nth, c.Act));
      auto got = Prepare(base::Background(), exe_, {}, digest_);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Text);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_FALSE(HasChildren());
  }
}

// Identifier and version go through the same matcher, so the rows cover both: an upper-case
// letter, an empty string and a leading dot fail, and 128 characters pass where 129 do not. The
// trailing slash in "/opt/torvelin/" makes that path unclean.
TEST(ValidateInstalledRemotePlugin, IdentityRules) {
  struct Case {
    std::string Path, ID, Version;
    bool Ok;
  } cases[] = {
      {"/opt/torvelin/plugin", "torvelin-cloud", "1.2.3", true},
      {"/opt/torvelin/plugin", "Torvelin-cloud", "1.2.3", false},
      {"/opt/torvelin/plugin", "torvelin-cloud", "", false},
      {"/opt/torvelin/plugin", "torvelin-cloud", std::string(129, '1'), false},
      {"/opt/torvelin/plugin", "torvelin-cloud", std::string(128, '1'), true},
      {"/opt/torvelin/plugin", "torvelin-cloud", ".1.2", false},
      {"opt/plugin", "torvelin-cloud", "1.2.3", false},
      {"/opt/torvelin/", "torvelin-cloud", "1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + c.ID + " " + c.Version);
    base::Error err = ValidateInstalledRemotePlugin(c.Path, c.ID, c.Version);
    if (c.Ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "secureexec: invalid installed remote-plugin identity");
    }
  }
}

}  // namespace
}  // namespace torvelin::plugin::secureexec
