#pragma once
// Running a package manager's program to read its answer: found on the search path and started
// directly (no shell), standard input and error on /dev/null, killed with its process group when
// the context ends.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace torvelin::update {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The program's standard output. Fails when it cannot start, exits non-zero, is killed, prints
  // more than 1 MiB, or ctx ends first.
  virtual base::Result<std::string> Output(const base::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) = 0;
};

class ExecRunner : public CommandRunner {
 public:
  base::Result<std::string> Output(const base::Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args) override;
};

}  // namespace torvelin::update
