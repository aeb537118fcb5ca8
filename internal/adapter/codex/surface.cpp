// Which of Codex's front ends are installed. On Linux the command-line program is looked for on
// the search path, in npm's global bin folder, in ~/.local/bin and in the per-user program
// folder below the local data folder ($XDG_DATA_HOME, else ~/.local/share) at
// OpenAI/Codex/bin/codex. Codex's desktop app has no Linux build: its executables are only the
// configured DesktopExecutablePaths.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/executable_search.h"
#include "internal/base/paths.h"

namespace torvelin::adapter::codex {

namespace fp = base::filepath;

namespace {

// Both non-empty, cleaned and resolved through links (the longest existing leading part is
// resolved, the rest appended), then equal. Linux paths are case-sensitive.
std::string ResolvedPath(const std::string& path) {
  std::string clean = fp::Clean(path);
  std::string head = clean;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      return tail.empty() ? std::string(buf) : fp::Join({buf, tail});
    }
    const std::string parent = fp::Dir(head);
    if (parent == head) return clean;
    tail = tail.empty() ? fp::Base(head) : fp::Join({fp::Base(head), tail});
    head = parent;
  }
}

bool SameResolvedPath(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && ResolvedPath(a) == ResolvedPath(b);
}

// The install signals looked for in Codex's home folder, in this order.
constexpr const char* kInstallSignals[] = {"auth.json", "config.toml", "config.json",
                                           "version.json", "installation_id"};

}  // namespace

bool CodexActualUserHome(const std::string& path) {
  auto home = AccountHomeDir();
  return home && SameResolvedPath(*home, path);
}

std::string CodexLocalDataDir(const std::string& home) {
  if (home.empty()) return "";
  if (CodexActualUserHome(home)) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fp::IsAbs(xdg)) {
      return fp::Clean(xdg);
    }
  }
  return fp::Join({home, ".local", "share"});
}

bool IsUsableCodexExecutable(const std::string& path) { return RegularFileAt(path); }

std::vector<std::string> FilterUsableCodexExecutables(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!IsUsableCodexExecutable(p)) continue;
    std::string clean = fp::Clean(p);
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

bool CodexDirectoryPresent(const std::string& path) { return DirectoryAt(path); }

std::vector<std::string> Adapter::CodexCLIExecutableCandidates() const {
  if (CLIExecutablePaths) return *CLIExecutablePaths;
  std::vector<std::string> out;
  if (CodexActualUserHome(HomeDir)) {
    if (auto found = LookPath("codex")) out.push_back(*found);
    out.push_back(fp::Join({NpmGlobalBinDir(HomeDir), "codex"}));
  }
  if (!HomeDir.empty()) {
    out.push_back(fp::Join({HomeDir, ".local", "bin", "codex"}));
    out.push_back(fp::Join({CodexLocalDataDir(HomeDir), "OpenAI", "Codex", "bin", "codex"}));
  }
  return out;
}

bool Adapter::CodexCLISurfaceInstalled() const {
  for (const auto& p : CodexCLIExecutableCandidates()) {
    if (IsUsableCodexExecutable(p)) return true;
  }
  return false;
}

std::vector<std::string> Adapter::CodexDesktopExecutableCandidates() const {
  if (DesktopExecutablePaths) return FilterUsableCodexExecutables(*DesktopExecutablePaths);
  return {};
}

bool Adapter::CodexDesktopSurfaceInstalled() const {
  return !CodexDesktopExecutableCandidates().empty();
}

std::string Adapter::CodexDesktopRuntimeToken() const {
  std::vector<std::string> exes = CodexDesktopExecutableCandidates();
  std::sort(exes.begin(), exes.end());
  std::string token;
  for (size_t i = 0; i < exes.size(); ++i) {
    if (i > 0) token.push_back('\0');
    token += exes[i];
  }
  return token;
}

adapter::Discovery Adapter::SurfaceDiscovery() const {
  adapter::Discovery d;
  if (HomeDir.empty()) {
    d.Detail = "no home directory";
    return d;
  }
  const std::string shared = CodexDir();
  const bool has_shared = CodexDirectoryPresent(shared);
  const bool cli = CodexCLISurfaceInstalled();
  const bool desktop = CodexDesktopSurfaceInstalled();
  bool signal = false;
  if (has_shared) {
    for (const char* name : kInstallSignals) {
      struct stat st;
      if (::stat(fp::Join({shared, name}).c_str(), &st) == 0) {
        signal = true;
        break;
      }
    }
  }
  d.RuntimeToken = CodexDesktopRuntimeToken();
  if (!cli && !desktop && !signal) {
    d.Detail = shared + " present without a Codex install signal";
    return d;
  }
  d.Installed = true;
  if (cli) d.ActiveSurfaces.push_back(adapter::kSurfaceCLI);
  if (desktop) d.ActiveSurfaces.push_back(adapter::kSurfaceDesktop);
  if (has_shared) d.GlobalRoots.push_back(shared);
  d.Detail =
      fmt::format("Codex surfaces: cli={} desktop={} shared-storage={}", cli, desktop, has_shared);
  return d;
}

adapter::Discovery Adapter::CandidateDiscovery() {
  adapter::Discovery d;
  if (HomeDir.empty()) return d;
  const std::string codex = CodexDir();
  d.GlobalRoots = {codex, fp::Join({codex, "memories"})};
  // Codex's own skill folder is listed whether or not it exists yet: its skill installer makes it
  // on first use, and a root that appears later is watched from then on.
  d.RecursiveRoots = {fp::Join({codex, "sessions"}), fp::Join({HomeDir, ".agents", "skills"}),
                      fp::Join({codex, "skills"})};
  return d;
}

}  // namespace torvelin::adapter::codex
