#pragma once
// The tray program's command line. A flag is written with one or two leading dashes, its value
// follows as the next argument or after "="; --version takes none. Parsing stops at the first
// argument that is not a flag (or after "--"); what follows is ignored.

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace torvelin::tray {

struct Flags {
  std::string Torvelin = "torvelin";
  base::Duration Interval = std::chrono::seconds(5);
  std::string LogDir;
  base::Duration ActiveWindow = std::chrono::minutes(1);
  base::Duration PausedThreshold = std::chrono::minutes(10);  // accepted; has no effect
  std::string StateDir;
  std::string ConflictsRoot;
  bool Version = false;
};

struct ParsedFlags {
  enum class Outcome {
    kRun,    // Values holds the flags
    kHelp,   // -h or --help: print the usage, exit 0
    kError,  // error says why: print it and the usage, exit 2
  };
  Outcome Action = Outcome::kRun;
  Flags Values;
  std::string Error;
};

// Parses the arguments after the program name. Errors:
//   "flag provided but not defined: -<name>", "bad flag syntax: <arg>",
//   "flag needs an argument: -<name>", "invalid value \"<v>\" for flag -<name>: parse error",
//   "invalid boolean value \"<v>\" for -<name>: parse error", and for --interval and
//   --active-window, whose periods drive the feed and the menu's timer,
//   "invalid value \"<v>\" for flag -<name>: must be positive".
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// "Usage of torvelintray:" and one entry per flag with its default and usage text.
std::string Usage();

}  // namespace torvelin::tray
