/*
 * Runs the command through platform::CommandOutput and turns its result record into a
 * base::Result, an error taking precedence over any output already read.
 */
#include "internal/update/command_runner.h"

#include "internal/platform/command_output.h"

namespace torvelin::update {

base::Result<std::string> ExecRunner::Output(const base::Context& ctx, const std::string& program,
                                             const std::vector<std::string>& args) {
  platform::CommandOutputResult res = platform::CommandOutput(ctx, program, args);
  if (res.Err) return std::unexpected(res.Err);
  return std::move(res.Output);
}

}  // namespace torvelin::update
