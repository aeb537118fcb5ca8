#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "testing/temp_dir.h"

namespace torvelin::platform {
namespace {

// Whether the process ended within timeout_ms (the wait is for a kill already sent to land).
bool Ended(pid_t pid, int timeout_ms) {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.Valid()) return errno == ESRCH;
  struct pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Starts sh with a script whose first output line is the pid of a background grandchild.
struct Started {
  ChildProcess Child;
  pid_t Grandchild = 0;
};
Started StartWithGrandchild(const std::string& script) {
  auto out = MakePipe();
  EXPECT_TRUE(out.has_value());
  auto child =
      StartChild("/bin/sh", {"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, -1, out->Write.get(), -1);
  EXPECT_TRUE(child.has_value());
  out->Write.Reset();
  char buf[32] = {};
  EXPECT_GT(::read(out->Read.get(), buf, sizeof buf - 1), 0);
  return {std::move(*child), static_cast<pid_t>(std::atoi(buf))};
}

TEST(ChildProcess, KillGroupAndWaitLeaveNothingRunning) {
  // Killed while running: the leader ends by the signal, its grandchild with it.
  Started hung = StartWithGrandchild("sleep 300 & echo $!; exec sleep 300");
  ASSERT_GT(hung.Grandchild, 0);
  EXPECT_FALSE(Ended(hung.Child.PID(), 0));
  hung.Child.KillGroup();
  auto exit = hung.Child.Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->Exited);
  EXPECT_EQ(exit->Signal, SIGKILL);
  EXPECT_EQ(exit->Text(), "signal: killed");
  EXPECT_TRUE(Ended(hung.Grandchild, 20000));
  hung.Child.KillGroup();  // after the reap: names no group any more, does nothing

  // A leader that exits on its own: Wait still ends what it left in its group.
  Started left = StartWithGrandchild("sleep 300 & echo $!; exit 4");
  auto code = left.Child.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->Text(), "exit status 4");
  EXPECT_TRUE(Ended(left.Grandchild, 20000));
}

TEST(ChildProcess, TerminateAsksFirstThenKills) {
  // A child that honours SIGTERM ends by it, well before the grace period is over.
  Started polite = StartWithGrandchild("sleep 300 & echo $!; exec sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto exit = polite.Child.Terminate(std::chrono::seconds(30));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(Ended(polite.Grandchild, 20000));

  // One that ignores it is killed once the grace period has passed; its group goes with it.
  Started stubborn = StartWithGrandchild("trap '' TERM; sleep 300 & echo $!; while :; do :; done");
  exit = stubborn.Child.Terminate(std::chrono::milliseconds(200));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGKILL);
  EXPECT_TRUE(Ended(stubborn.Grandchild, 20000));
}

TEST(ChildProcess, WaitWithContextEndsTheChildWhenCancelled) {
  Started running = StartWithGrandchild("echo 0; exec sleep 300");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto exit = running.Child.Wait(ctx, std::chrono::seconds(30));
  canceller.join();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGTERM);

  // Without a cancellation it is an ordinary wait.
  Started quick = StartWithGrandchild("echo 0; exit 3");
  exit = quick.Child.Wait(base::Background(), std::chrono::seconds(30));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Text(), "exit status 3");
}

// Reads a pipe to its end.
std::string ReadToEnd(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Copies a file and gives it mode.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  torvelin::testing::WriteFileOrDie(to, data.str());
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

UniqueFd OpenExec(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

// Whether this process has any child left, running or unreaped.
bool HasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(StartChildFromDescriptor, RunsTheOpenFileWhateverItsPathNamesNow) {
  torvelin::testing::TempDir dir;
  const std::string path = dir.Join("tool");
  CopyFile("/bin/echo", path, 0755);
  UniqueFd fd = OpenExec(path);
  ASSERT_TRUE(fd.Valid());
  // The path moves away and another program takes its place: the descriptor still names echo.
  ASSERT_EQ(::rename(path.c_str(), dir.Join("moved").c_str()), 0);
  CopyFile("/bin/true", path, 0755);
  auto out = MakePipe();
  ASSERT_TRUE(out.has_value());
  auto child = StartChild(OpenExecutable{fd.get(), path}, {"tool", "still", "echo"}, {}, -1,
                          out->Write.get(), -1);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  out->Write.Reset();
  EXPECT_EQ(ReadToEnd(out->Read), "still echo\n");
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success());
}

TEST(StartChildFromDescriptor, OwnSessionAndGroup) {
  UniqueFd fd = OpenExec("/bin/cat");
  auto out = MakePipe();
  ASSERT_TRUE(out.has_value());
  auto child = StartChild(OpenExecutable{fd.get(), "/bin/cat"}, {"cat", "/proc/self/stat"}, {}, -1,
                          out->Write.get(), -1);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  out->Write.Reset();
  const std::string stat = ReadToEnd(out->Read);
  // Fields after the command name in parentheses: state, ppid, pgrp, session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pgrp, child->PID());
  EXPECT_EQ(session, child->PID());
  ASSERT_TRUE(child->Wait().has_value());
}

TEST(StartChildFromDescriptor, FilesThatCannotRunLeaveNoChild) {
  torvelin::testing::TempDir dir;
  // An interpreter script: its descriptor is closed on exec before the interpreter could read it.
  const std::string script = dir.Join("script");
  torvelin::testing::WriteFileOrDie(script, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // A file without an execute bit (root too needs one bit set to run a file).
  const std::string data = dir.Join("data");
  CopyFile("/bin/true", data, 0644);
  struct Case {
    std::string Path;
    std::string Text;
  } cases[] = {
      {script, "execveat " + script + ": no such file or directory"},
      {data, "execveat " + data + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    UniqueFd fd = OpenExec(c.Path);
    ASSERT_TRUE(fd.Valid());
    auto child = StartChild(OpenExecutable{fd.get(), c.Path}, {"x"}, {}, -1, -1, -1);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().Message(), c.Text);
    EXPECT_FALSE(HasChildren());
  }
}

TEST(StartChildFromDescriptor, KilledWhenItsContextEnds) {
  UniqueFd fd = OpenExec("/bin/sleep");
  auto child = StartChild(OpenExecutable{fd.get(), "/bin/sleep"}, {"sleep", "300"}, {}, -1, -1, -1);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  child->KillGroupWhenDone(ctx);
  EXPECT_FALSE(Ended(child->PID(), 0));
  cancel();
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGKILL);

  // A context already done kills at once; one that ends after the reap kills nothing.
  auto [done, end] = base::WithCancel(base::Background());
  end();
  auto second =
      StartChild(OpenExecutable{fd.get(), "/bin/sleep"}, {"sleep", "300"}, {}, -1, -1, -1);
  ASSERT_TRUE(second.has_value());
  second->KillGroupWhenDone(done);
  exit = second->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->Signal, SIGKILL);
}

TEST(WritePipe, GoneReaderIsAnErrorNotASignal) {
  auto p = MakePipe();
  ASSERT_TRUE(p.has_value());
  p->Read.Reset();
  base::Error err = WritePipe(p->Write.get(), "data");
  const base::Errno* e = base::As<base::Errno>(err);
  ASSERT_NE(e, nullptr) << err.Message();
  EXPECT_EQ(e->Value, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The child runs in the folder it is given, and a relative program path is taken from there; a
// folder that cannot be entered fails the start instead of running the child elsewhere.
TEST(StartChild, RunsInTheGivenFolder) {
  testing::TempDir tmp;
  const std::string dir = testing::RealPath(tmp.path());
  ASSERT_EQ(::symlink("/bin/sh", (dir + "/sh").c_str()), 0);
  auto out = MakePipe();
  ASSERT_TRUE(out.has_value());
  auto child = StartChild("./sh", {"sh", "-c", "pwd"}, {"PATH=/usr/bin:/bin"}, -1, out->Write.get(),
                          -1, ChildOptions{dir});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  out->Write.Reset();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out->Read.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << exit->Text();
  EXPECT_EQ(got, dir + "\n");

  auto missing =
      StartChild("/bin/sh", {"sh", "-c", "exit 0"}, {}, -1, -1, -1, ChildOptions{dir + "/absent"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
}

}  // namespace
}  // namespace torvelin::platform
