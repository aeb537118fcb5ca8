#pragma once
// Running a program to read what it prints. CommandOutput finds the program on the search path
// and starts it directly (no shell) with the caller's environment, standard input on /dev/null,
// in its own process group, which is killed when the context ends. RunForOutput is the same read
// for a child the caller starts itself (a verified launch, a session of its own), optionally
// with bytes on its standard input.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace torvelin::platform {

struct CommandOutputOptions {
  // Standard error joins standard output in one stream (in the order the program wrote them);
  // otherwise it goes to /dev/null.
  bool CombineStderr = false;
  // More output than this fails the run (and kills the program's group); the first MaxOutput
  // bytes are kept.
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

// Starts the child with its standard streams on these descriptors (-1: /dev/null); the caller's
// copies are closed after the start.
using OutputChildStarter =
    std::function<base::Result<ChildProcess>(int stdin_fd, int stdout_fd, int stderr_fd)>;

struct RunForOutputOptions {
  CommandOutputOptions Output;
  // Written whole to the child's standard input (a pipe), which is then closed; without it the
  // input is /dev/null. It is written before any output is read, so it must be small (a pipe
  // holds 64 KiB); a child that never reads it gets the end of ctx, not a hang.
  std::optional<std::string_view> Input;
  // The failure when output passes MaxOutput.
  base::Error OutputLimit;
  // Whether the wait also kills what is left of the child's group.
  bool EndGroup = true;
};

struct RunForOutputResult {
  std::string Output;
  std::optional<ChildExit> Exit;  // when the child was started and reaped
  // The start's failure as start gave it, the context's error, the output limit, "wait:
  // <cause>" or the exit's text ("exit status N", "signal: killed"); empty on exit status 0.
  base::Error Err;
};

// Starts the child through start, reads its output until it ends (or ctx ends, or the output
// passes the limit: then its group is killed), and reaps it. The end of ctx kills its group
// whatever it is doing, also after its output closed.
RunForOutputResult RunForOutput(const base::Context& ctx, const OutputChildStarter& start,
                                const RunForOutputOptions& opts);

}  // namespace torvelin::platform
