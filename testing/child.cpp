#include "testing/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace torvelin::testing {
namespace {

constexpr std::string_view kChildVar = "TORVELIN_TEST_CHILD";
constexpr std::string_view kArgPrefix = "TORVELIN_TEST_CHILD_ARG_";
constexpr std::string_view kAloneVar = "TORVELIN_TEST_ALONE";
constexpr std::string_view kReachedVar = "TORVELIN_TEST_ALONE_REACHED";

std::string CurrentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// ThreadSanitizer keeps a thread of its own once a program's first thread was started; it takes
// its locks across fork(2) itself. A thread of the test's beside it is still found by the build
// without the sanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// Variables of the parent the child must not see: its own role and arguments (a child's child
// starts afresh) and gtest's sharding and report files, which would filter the test out or
// overwrite the parent's report.
bool Dropped(std::string_view entry) {
  for (std::string_view name :
       {"TORVELIN_TEST_CHILD", "TORVELIN_TEST_ALONE", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
        "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT", "XML_OUTPUT_FILE"}) {
    if (entry.starts_with(name) && entry.size() > name.size() &&
        (entry[name.size()] == '=' || entry[name.size()] == '_')) {
      return true;
    }
  }
  return false;
}

// The running test started again in a new process, with extra variables.
pid_t SpawnSelf(const std::vector<std::string>& extra) {
  const std::string test = CurrentTest();
  if (test.empty()) return -1;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return -1;
  std::vector<std::string> argv = {std::string(buf, static_cast<size_t>(n)),
                                   "--gtest_filter=" + test, "--gtest_brief=1",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Dropped(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argp[0], nullptr, nullptr, argp.data(), envp.data()) != 0) return -1;
  return pid;
}

}  // namespace

bool InChild() {
  const char* role = std::getenv(std::string(kChildVar).c_str());
  return role != nullptr && role == CurrentTest();
}

std::string ChildArg(std::string_view name) {
  const char* v = std::getenv((std::string(kArgPrefix) + std::string(name)).c_str());
  return v == nullptr ? "" : v;
}

pid_t SpawnChild(const ChildArgs& args) {
  std::vector<std::string> extra = {std::string(kChildVar) + "=" + CurrentTest()};
  for (const auto& [name, value] : args) {
    extra.push_back(std::string(kArgPrefix) + name + "=" + value);
  }
  return SpawnSelf(extra);
}

int ThreadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

bool RanAlone() {
  const char* alone = std::getenv(std::string(kAloneVar).c_str());
  if (alone != nullptr && alone == CurrentTest()) {
    // The body is reached: one byte on the descriptor the parent named.
    const char* named = std::getenv(std::string(kReachedVar).c_str());
    const int fd = named == nullptr ? -1 : std::atoi(named);
    if (fd < 0 || ::write(fd, "r", 1) != 1) ADD_FAILURE() << "the parent's pipe is missing";
    return false;
  }
  if (ThreadCount() == 1) return false;
  int reached[2];
  if (::pipe2(reached, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return true;
  }
  // Only the child's end is inherited.
  const int child_end = ::fcntl(reached[1], F_DUPFD, 3);
  const pid_t pid = child_end < 0
                        ? -1
                        : SpawnSelf({std::string(kAloneVar) + "=" + CurrentTest(),
                                     std::string(kReachedVar) + "=" + std::to_string(child_end)});
  if (child_end >= 0) ::close(child_end);
  ::close(reached[1]);
  if (pid < 0) {
    ::close(reached[0]);
    ADD_FAILURE() << "the test could not be started in a process of its own";
    return true;
  }
  const int status = WaitChild(pid);
  char c = 0;
  const bool ran = ::read(reached[0], &c, 1) == 1;
  ::close(reached[0]);
  EXPECT_TRUE(ran) << "the process started for the test alone never ran its body";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its own process (its output is above): status " << status;
  return true;
}

pid_t ForkAlone() {
  const int threads = ThreadCount();
  if (threads < 1 || threads > 1 + kSanitizerThreads) {
    ADD_FAILURE() << "fork in a process of " << threads
                  << " threads: the child could wait for good on a lock another thread held";
    return -1;
  }
  return ::fork();
}

int WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

}  // namespace torvelin::testing
