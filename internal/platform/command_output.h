#pragma once
// Running a program to read what it prints: found on the search path and started directly (no
// shell) with the caller's environment, standard input on /dev/null, in its own process group,
// which is killed when the context ends.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::platform {

struct CommandOutputOptions {
  // Standard error joins standard output in one stream (in the order the program wrote them);
  // otherwise it goes to /dev/null.
  bool CombineStderr = false;
  // More output than this fails the run (and kills the program).
  size_t MaxOutput = 1 << 20;
};

struct CommandOutputResult {
  std::string Output;  // what was read, also when the run failed
  // Why the run failed: `exec: "<name>": executable file not found in $PATH`, "fork/exec <path>:
  // <cause>", "exit status N", "signal: <name>", "<name>: output exceeds N bytes", or the
  // context's error. Empty on exit status 0.
  base::Error Err;
};

CommandOutputResult CommandOutput(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const CommandOutputOptions& opts = {});

}  // namespace torvelin::platform
