/*
 * Builds a Discovery in stages. The folder probe fills in the surface, root and detail, and the
 * stricter probe starts from that result and takes it back when neither a marker nor a program
 * supports it. Programs are sought on the search path first and then under the home folder, with
 * file status as the only test there.
 */
#include "internal/adapter/discovery_probe.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/adapter/executable_search.h"
#include "internal/base/paths.h"
#include "internal/platform/process.h"

namespace torvelin::adapter {

namespace fp = base::filepath;


Discovery ProbeGlobalRoot(const std::string& home, const std::string& agent_dir) {
  Discovery d;
  if (home.empty()) {
    d.Detail = "no home directory";
    return d;
  }
  const std::string root = fp::Join({home, agent_dir});
  struct stat st;
  // stat follows links, so a link to a folder counts as the folder and a dangling one as absent.
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    d.Installed = true;
    d.ActiveSurfaces = {kSurfaceCLI};
    d.GlobalRoots = {root};
    d.Detail = root + " present";
    return d;
  }
  d.Detail = root + " not found";
  return d;
}

Discovery ProbeGlobalRootWithInstallSignals(const std::string& home, const std::string& agent_dir,
                                            const std::vector<std::string>& markers,
                                            const std::vector<std::string>& executables) {
  Discovery d = ProbeGlobalRoot(home, agent_dir);
  if (!d.Installed) return d;
  for (const auto& marker : markers) {
    // An empty marker would join to the root itself, which exists, and so would pass for a signal.
    if (marker.empty()) continue;
    struct stat st;
    if (::stat(fp::Join({d.GlobalRoots[0], marker}).c_str(), &st) == 0) return d;
  }
  if (ExecutableAvailableFrom(home, executables)) return d;
  // Everything the folder probe filled in is withdrawn, so an absent agent carries no roots to act
  // on; only the detail stays, and is extended.
  d.Installed = false;
  d.ActiveSurfaces.clear();
  d.GlobalRoots.clear();
  d.RecursiveRoots.clear();
  d.WatchFiles.clear();
  d.Detail += fmt::format("; no install signal (markers: {}; executables: {})",
                          fmt::join(markers, ", "), fmt::join(executables, ", "));
  return d;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ExecutableAvailableFrom(const std::string& home, const std::vector<std::string>& names) {
  const std::vector<std::string> dirs = SearchPathDirs();
  for (const auto& name : names) {
    if (name.empty()) continue;
    // A name holding a slash skips the search path but is still tried below .local/bin.
    if (name.find('/') == std::string::npos && !platform::FindExecutable(name, dirs).empty()) {
      return true;
    }
    if (home.empty()) continue;
    const std::string bin = fp::Join({home, ".local", "bin"});
    // The bare name comes first: agent, then agent.exe, agent.cmd and agent.bat.
    for (const char* suffix : {"", ".exe", ".cmd", ".bat"}) {
      if (IsExecutableFile(fp::Join({bin, name + suffix}))) return true;
    }
  }
  return false;
}

}  // namespace torvelin::adapter
