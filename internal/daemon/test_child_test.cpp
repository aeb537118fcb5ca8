// Shared helpers of the package's tests (compiled into the test binary only).
#include "internal/daemon/test_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace torvelin::daemon::testutil {

// Reads byte by byte, so nothing beyond the line feed is taken from the pipe and the next call
// starts at the right place. Lines without the prefix are skipped; a last line that lacks its line
// feed still counts.
std::string Child::ReadLine() {
  for (;;) {
    std::string line;
    char c;
    bool got = false;
    while (::read(Out, &c, 1) == 1) {
      got = true;
      if (c == '\n') break;
      line.push_back(c);
    }
    if (!got) return "";
    if (line.rfind(kMessagePrefix, 0) == 0) return line.substr(kMessagePrefix.size());
  }
}

void Say(const std::string& message) {
  std::string line = std::string(kMessagePrefix) + message + "\n";
  (void)!::write(1, line.data(), line.size());
}

// Closing In first lets a child that reads to the end of its input exit; waiting before that could
// block forever. Out stays open until the child is reaped, so its late writes do not meet a closed
// pipe.
int Child::Finish() {
  if (In >= 0) ::close(In);
  In = -1;
  int status = 0;
  ::waitpid(PID, &status, 0);
  if (Out >= 0) ::close(Out);
  Out = -1;
  return status;
}

void Child::Kill() {
  ::kill(PID, SIGKILL);
  (void)Finish();
}

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program, while the dup2 copies on 0
  // and 1 lose the flag. Otherwise the child would hold the write end of its own input and never
  // see it end.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  // The extra entries go before the inherited ones because getenv normally returns the first
  // match.
  std::vector<std::string> env_strings = env;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken only once env_strings is complete, since its growth could move the strings.
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Child{pid, to_child[1], from_child[0]};
}

std::vector<std::string> SelfTest(const std::string& filter) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe";
  return {self, "--gtest_filter=" + filter};
}

}  // namespace torvelin::daemon::testutil
