#pragma once
// Where the agents' programs are looked for on Linux: the executable search path, the npm global
// prefix, and the account's own home folder as the user database reports it. The probes never
// fail: a lookup or status error means "not found".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::adapter {

// The absolute entries of $PATH in their order (a relative or empty entry would find a program
// in whatever the working folder is, and is skipped).
std::vector<std::string> SearchPathDirs();

// The first regular file named name that the process may execute (X_OK) in SearchPathDirs();
// nullopt when there is none. No suffixes are tried.
std::optional<std::string> LookPath(std::string_view name);

// The bin folder of npm's global prefix for the user whose home folder is home: the prefix is
// $NPM_CONFIG_PREFIX when set, else the value of the last "prefix=" line of home/.npmrc (a
// leading "~/" meaning home), else /usr/local.
std::string NpmGlobalBinDir(const std::string& home);

// The current account's home folder from the user database (getpwuid_r of the effective uid);
// nullopt when the lookup fails.
std::optional<std::string> AccountHomeDir();

// Whether path, following links, is a regular file.
bool RegularFileAt(const std::string& path);
// Whether path, following links, is a folder.
bool DirectoryAt(const std::string& path);

}  // namespace torvelin::adapter
