#pragma once
// Running a child program in the foreground with the program's own standard streams.

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::cli {

// Runs argv[0] (looked up in PATH when it holds no "/") with argv, waits for it and returns
// success for exit status 0. A program that cannot be started fails with
// `exec: "<name>": executable file not found in $PATH` (or the start failure's text); one that
// exits unsuccessfully with "exit status N" carrying N as its exit code (ChildExit), one killed
// by a signal with "signal: <name>".
[[nodiscard]] base::Error RunChild(const std::vector<std::string>& argv);

}  // namespace torvelin::cli
