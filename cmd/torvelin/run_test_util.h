#pragma once
// Running the program's command tree in-process, as tests of single commands do.

#include <sstream>
#include <string>
#include <vector>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"

namespace torvelin::cli::test {

struct RunOutcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Main on program's tree with args and input as standard input.
inline RunOutcome RunProgram(Program& program, const std::vector<std::string>& args,
                             const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  RunOutcome r;
  r.code = Main(*program.root, args, in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace torvelin::cli::test
