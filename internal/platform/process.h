#pragma once
// Running a helper program (git) as a child process: no shell, a fixed argument vector and
// environment, standard streams on /dev/null, its own process group, and a deadline after which
// the whole group is killed. Only the exit status comes back.

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::platform {

// The first of dirs holding an executable regular file named name ("" when none does).
std::string FindExecutable(const std::string& name, const std::vector<std::string>& dirs);

// Runs path with argv (argv[0] included) and exactly the environment env ("NAME=value" items) and
// waits at most timeout for it. Gives the exit code; a child killed by a signal, or one still
// running at the deadline (then killed with its group), fails.
base::Result<int> RunDiscarded(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, base::Duration timeout);

extern const base::Error ErrChildTimeout;  // "platform: child process timed out"

}  // namespace torvelin::platform
