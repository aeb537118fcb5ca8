/*
 * Searches folder trees for repositories and returns each with its detected identity. Scan makes
 * the roots absolute, drops repeats and hands each to WalkOne, which calls itself per subfolder
 * and appends to one shared vector. Failures merely shorten the result, so an empty list can also
 * mean unreadable roots.
 */
#include "internal/pending/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "internal/base/paths.h"
#include "internal/project/identity.h"

namespace torvelin::pending {
namespace {

namespace fp = base::filepath;

bool ShouldSkip(std::string_view name) {
  static constexpr std::string_view kNames[] = {"dist",   "venv",        "build",       "target",
                                                "vendor", "__pycache__", "node_modules"};
  // front() on an empty view is undefined, so this test comes first.
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// A ".git" folder or file (a worktree or submodule marker; links followed), else a ".hg" folder.
bool IsVCSRoot(const std::string& dir) {
  struct stat st;
  if (::stat((dir + "/.git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return true;
  }
  return ::stat((dir + "/.hg").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in dir, sorted; none when it cannot be read.
std::vector<std::string> ReadNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting by bytes makes results repeatable, with "B" before "a".
  std::sort(names.begin(), names.end());
  return names;
}

void WalkOne(const std::string& dir, int depth, int max_depth, std::vector<Detected>& out) {
  // Depth 0 is exempt, so a root named "build" is still walked, while a repository named "build"
  // below it is not reported.
  if (depth >= 1 && ShouldSkip(fp::Base(dir))) return;
  if (IsVCSRoot(dir)) {
    if (auto info = project::Detect(dir)) out.push_back(Detected{dir, *info});
    return;
  }
  // Tested after the repository check: with max_depth 1, root/a can be reported but is never
  // listed.
  if (max_depth >= 0 && depth >= max_depth) return;
  for (const std::string& name : ReadNames(dir)) {
    std::string child = fp::Join({dir, name});
    struct stat st;
    // lstat sees a link as a link, which also keeps link cycles out of the recursion.
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      WalkOne(child, depth + 1, max_depth, out);
    }
  }
}

}  // namespace

std::vector<Detected> Scan(const std::vector<std::string>& roots, int max_depth) {
  std::vector<Detected> out;
  std::set<std::string> seen;
  for (const std::string& root : roots) {
    auto abs = fp::Abs(root);
    if (!abs || !seen.insert(*abs).second) continue;
    WalkOne(*abs, 0, max_depth, out);
  }
  return out;
}

std::vector<std::string> DefaultScanRoots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {"/"};
  return {home};
}

}  // namespace torvelin::pending
