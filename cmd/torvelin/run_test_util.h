#pragma once
// Running the program's command tree in-process, as tests of single commands do.

#include <sstream>
#include <string>
#include <vector>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"

namespace torvelin::cli::test {

struct RunOutcome {
  int Code = 0;
  std::string Out;
  std::string Err;
};

// Main on a command tree (the program's, or one a test assembled) with args and input as
// standard input.
inline RunOutcome RunTree(Command& root, const std::vector<std::string>& args,
                          const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  RunOutcome r;
  r.Code = Main(root, args, in, out, err);
  r.Out = out.str();
  r.Err = err.str();
  return r;
}

inline RunOutcome RunProgram(Program& program, const std::vector<std::string>& args,
                             const std::string& input = "") {
  return RunTree(*program.Root, args, input);
}

}  // namespace torvelin::cli::test
