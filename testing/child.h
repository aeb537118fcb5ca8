#pragma once
// A part of a test run in another process, without fork(2) in a test process that may have
// threads (the real clock's timer thread, one an earlier test left running): a child forked from
// such a process may find a lock held by a thread that does not exist in it and wait for good.
// Instead the test binary is started again (posix_spawn, which only execs) with a filter for the
// running test and the child's arguments in its environment; the test body opens with its child's
// branch:
//
//   if (testing::InChild()) RunKilledStep(testing::ChildArg("dir"));  // ends with _exit
//   ...
//   const pid_t pid = testing::SpawnChild({{"dir", dir.path()}});
//
// The child runs the fixture's SetUp and the body up to that branch again; what it needs from
// the parent (folders, the step to die at, pipe ends) comes as arguments.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvelin::testing {

using ChildArgs = std::vector<std::pair<std::string, std::string>>;

// True in the process SpawnChild started for the running test.
bool InChild();
// An argument the parent gave SpawnChild ("" when it gave none of that name).
std::string ChildArg(std::string_view name);

// Starts the running test again in a new process as its child, with args. Descriptors without
// close-on-exec (pipe(2)'s) are inherited under their numbers. -1 when it could not be started.
pid_t SpawnChild(const ChildArgs& args);

// For a test that forks a child which runs more than exec or async-signal-safe calls: fork(2) is
// safe only in a process with one thread. Opening the test with TORVELIN_TEST_ALONE() runs it in
// a process of its own (the test binary started again for it alone) unless this one has a single
// thread; the parent then only reports the child's result (and fails when the child never
// reached the test's body: a filter that selected nothing passes in gtest). ForkAlone forks where
// this process has one thread, and fails the test (returning -1) where it has more: the test
// started one itself.
bool RanAlone();
#define TORVELIN_TEST_ALONE()                    \
  do {                                           \
    if (::torvelin::testing::RanAlone()) return; \
  } while (false)
pid_t ForkAlone();
// How many threads this process has (the entries of /proc/self/task).
int ThreadCount();

// waitpid(2) for pid, again after an interruption: its status, or -1 when it failed.
int WaitChild(pid_t pid);

}  // namespace torvelin::testing
