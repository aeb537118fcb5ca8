// The torvelin program.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"

int main(int argc, char** argv) {
  // A faulty compiled trust table stops the program before any command runs.
  torvelin::plugin::compiledtrust::CheckProgramTrust();
  auto program = torvelin::cli::NewProgram(torvelin::cli::BuiltinAdapterBuilders());
  std::vector<std::string> args(argv + 1, argv + argc);
  return torvelin::cli::Main(*program->Root, args, std::cin, std::cout, std::cerr);
}
