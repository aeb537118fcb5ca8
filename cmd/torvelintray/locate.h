#pragma once
// Finding the main program and the status helper that the tray runs. A candidate counts only
// when it exists and is not a folder.

#include <string>

namespace torvelin::tray {

inline constexpr char kMainProgramName[] = "torvelin";
inline constexpr char kStatusHelperName[] = "torvelin-status";

// "torvelin" in dir, or "".
std::string ResolveSiblingIn(const std::string& dir);
// "torvelin-status" in dir, or "".
std::string ResolveStatusHelperIn(const std::string& dir);

// The main program for the --torvelin value: a value other than exactly "torvelin" that is
// absolute or holds a "/" is taken as it is, whether or not it exists; otherwise "torvelin"
// beside this program (self, links resolved) wins, then the value looked up on PATH, then the
// value unchanged.
std::string ResolveTorvelinPath(const std::string& value, const std::string& self);

// The program that serves the status feed: "torvelin-status" beside the main program (also
// beside the file its links lead to), else on PATH, else the main program itself.
std::string ResolveStatusWatchPath(const std::string& main_program);

// This program's executable with links resolved, "" when unknown.
std::string SelfExecutable();

}  // namespace torvelin::tray
