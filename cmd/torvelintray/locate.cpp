/*
 * Picks program paths by trying candidates in a fixed order and taking the first that passes
 * IfPresent or a PATH lookup. When nothing is found the two path resolvers give their input back
 * unchanged, so a returned path need not exist.
 */
#include "cmd/torvelintray/locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "internal/base/paths.h"
#include "internal/platform/look_path.h"

namespace torvelin::tray {

namespace {

std::string IfPresent(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a file passes and a dangling one does not; execute permission
  // is not checked.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

// path with every link resolved, "" when that fails.
std::string ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

}  // namespace

std::string ResolveSiblingIn(const std::string& dir) {
  return IfPresent(base::filepath::Join({dir, kMainProgramName}));
}

std::string ResolveStatusHelperIn(const std::string& dir) {
  return IfPresent(base::filepath::Join({dir, kStatusHelperName}));
}

std::string ResolveTorvelinPath(const std::string& value, const std::string& self) {
  if (value != kMainProgramName &&
      (base::filepath::IsAbs(value) || value.find('/') != std::string::npos)) {
    return value;
  }
  if (!self.empty()) {
    std::string resolved = ResolveLinks(self);
    // Links are resolved first so that a program started through a link elsewhere still finds its
    // real neighbours.
    std::string beside = ResolveSiblingIn(base::filepath::Dir(resolved.empty() ? self : resolved));
    if (!beside.empty()) return beside;
  }
  std::string found = platform::LookPath(value);
  return found.empty() ? value : found;
}

std::string ResolveStatusWatchPath(const std::string& main_program) {
  if (!main_program.empty()) {
    std::string helper = ResolveStatusHelperIn(base::filepath::Dir(main_program));
    if (!helper.empty()) return helper;
    std::string resolved = ResolveLinks(main_program);
    // With /usr/bin/torvelin linking to /opt/t/torvelin, /usr/bin is tried first, then /opt/t; an
    // unlinked path would only repeat the first look.
    if (!resolved.empty() && resolved != main_program) {
      helper = ResolveStatusHelperIn(base::filepath::Dir(resolved));
      if (!helper.empty()) return helper;
    }
  }
  std::string found = platform::LookPath(kStatusHelperName);
  return found.empty() ? main_program : found;
}

std::string SelfExecutable() { return ResolveLinks("/proc/self/exe"); }

}  // namespace torvelin::tray
