// Which of Claude Code's front ends are installed. On Linux the command-line program is looked
// for on the search path, in npm's global bin folder, in ~/.local/bin (the native installer's
// link) and in ~/.claude/local (the per-user install); the desktop app has no Linux build, so
// the desktop surface exists only through configured app paths or desktop catalog folders.

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/executable_search.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

namespace {

// Both non-empty and equal once cleaned (Linux paths are case-sensitive).
bool SameCleanPath(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && fp::Clean(a) == fp::Clean(b);
}

}  // namespace

bool ClaudeActualUserHome(const std::string& path) {
  auto home = AccountHomeDir();
  return home && SameCleanPath(*home, path);
}

bool UsableClaudeExecutable(const std::string& path) {
  return !base::TrimSpace(path).empty() && RegularFileAt(path);
}

std::vector<std::string> ClaudeCLIExecutableCandidates(const Adapter& a) {
  if (a.CLIExecutablePaths) return *a.CLIExecutablePaths;
  std::vector<std::string> out;
  if (ClaudeActualUserHome(a.HomeDir)) {
    if (auto found = LookPath("claude")) out.push_back(*found);
    out.push_back(fp::Join({NpmGlobalBinDir(a.HomeDir), "claude"}));
  }
  if (!a.HomeDir.empty()) {
    out.push_back(fp::Join({a.HomeDir, ".local", "bin", "claude"}));
    out.push_back(fp::Join({a.HomeDir, ".claude", "local", "claude"}));
  }
  return out;
}

bool ClaudeCLISurfaceInstalled(const Adapter& a) {
  for (const auto& p : ClaudeCLIExecutableCandidates(a)) {
    if (UsableClaudeExecutable(p)) return true;
  }
  return false;
}

std::vector<std::string> ClaudeDesktopAppCandidates(const Adapter& a) {
  if (a.DesktopAppPaths) return *a.DesktopAppPaths;
  return {};
}

std::vector<std::string> ClaudeDesktopCatalogRoots(const Adapter& a) {
  return a.DesktopSessionCatalogRoots();
}

bool ClaudeDesktopSurfaceInstalled(const Adapter& a) {
  for (const auto& root : ClaudeDesktopCatalogRoots(a)) {
    if (DirectoryAt(root)) return true;
  }
  for (const auto& p : ClaudeDesktopAppCandidates(a)) {
    if (RegularFileAt(p) || DirectoryAt(p)) return true;
  }
  return false;
}

}  // namespace torvelin::adapter::claudecode
