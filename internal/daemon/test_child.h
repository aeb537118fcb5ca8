#pragma once
// A child process for tests: the test binary itself, started on one test that only does its work
// when the environment says so, with pipes on its standard input and output.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace torvelin::daemon::testutil {

// Lines of the child's protocol carry this prefix; gtest's own output has none.
inline constexpr std::string_view kMessagePrefix = "@@ ";

// Writes one protocol line to standard output (in the child).
void Say(const std::string& message);

struct Child {
  pid_t PID = -1;
  int In = -1;   // the child's standard input (write end)
  int Out = -1;  // the child's standard output (read end)

  // Reads the next protocol line (without prefix and line feed); "" at the output's end.
  std::string ReadLine();
  // Closes the child's input and waits for it; returns its wait status.
  int Finish();
  // Kills the child (SIGKILL) and reaps it.
  void Kill();
};

// Runs `prefix argv...` (prefix may be empty) with the given extra environment entries.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// argv that re-runs this test binary on one test.
std::vector<std::string> SelfTest(const std::string& filter);

}  // namespace torvelin::daemon::testutil
