/*
 * Decides who installed an executable by asking brew where it keeps its files and comparing paths.
 * Classify turns the path into an absolute one with its links resolved, probes Homebrew under a
 * deadline, and falls back on the build's own identity when no package manager claims it. A failed
 * probe is not an error: it just means no claim. Executable and Version are filled in at the end,
 * whichever classification was picked.
 */
#include "internal/update/classify.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/update/settings.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {
namespace {

// path with its links resolved; path itself when that fails.
std::string ResolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

}  // namespace

bool IsOfficialBuild(const BuildInfo& build) {
  // The test for 'v' must come before substr(1), which would throw on an empty version.
  return build.SigningLabel == kReleaseSigningLabel && !build.Commit.empty() &&
         build.Commit != "unknown" && build.Version.starts_with('v') &&
         IsReleaseVersion(std::string_view(build.Version).substr(1));
}

bool PathWithin(const std::string& base, const std::string& path) {
  auto rel = base::filepath::Rel(base, path);
  if (!rel) return false;
  // Linux paths compare exactly (no lower-casing); ".." alone or as the first component leaves.
  if (*rel == ".") return true;
  // Only a whole ".." component leaves base: "../bc" (from /a/b to /a/bc) is outside, while a file
  // named "..x" in base is inside.
  if (*rel == "..") return false;
  return !rel->starts_with("../");
}

Installation HomebrewInstallation() {
  Installation i;
  i.Method = "homebrew";
  i.Reason =
      "Torvelin is managed by Homebrew; the Torvelin Homebrew tap has not been advanced yet.";
  i.ManagerCommand = "brew upgrade torvelin";
  return i;
}

Installation AmbiguousInstallation() {
  Installation i;
  i.Method = "ambiguous";
  i.Reason = "multiple package-manager receipts claim this executable";
  return i;
}

Installation SourceInstallation() {
  Installation i;
  i.Method = "source";
  i.Reason = "This is a source or development build; update the checkout and rebuild it.";
  return i;
}

Installation UnknownInstallation() {
  Installation i;
  i.Method = "unknown";
  i.Reason = "Torvelin cannot authenticate which installer owns this executable.";
  return i;
}

base::Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(base::PathError("readlink", "/proc/self/exe", errno));
  // readlink writes no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

bool Classifier::HomebrewOwns(const base::Context& ctx, const std::string& exe) {
  // A usable answer is a non-empty absolute path.
  auto prefix = [&](const std::vector<std::string>& args) -> std::string {
    // A missing brew, a timeout or a relative answer all end as "", which the code below reads as
    // no claim.
    auto out = runner_.Output(ctx, "brew", args);
    if (!out) return "";
    std::string p(base::TrimSpace(*out));
    if (p.empty() || !base::filepath::IsAbs(p)) return "";
    // Links are resolved here as they are for exe, since PathWithin compares the text of the
    // paths.
    return ResolveLinks(p);
  };
  if (std::string keg = prefix({"--prefix", "torvelin"}); !keg.empty() && PathWithin(keg, exe)) {
    return true;
  }
  // The first answer names one installed version; the Cellar directory holds all of them, so an
  // executable from another version's keg is still matched.
  std::string root = prefix({"--prefix"});
  return !root.empty() && PathWithin(base::filepath::Join({root, "Cellar", "torvelin"}), exe);
}

base::Result<Installation> Classifier::Classify(const base::Context& ctx,
                                                const std::string& executable,
                                                const BuildInfo& build) {
  std::string exe = executable;
  if (exe.empty()) {
    auto self = Executable();
    if (!self) return std::unexpected(base::Errorf("locate executable: {}", base::W(self.error())));
    exe = *self;
  }
  TV_ASSIGN_OR_RETURN(exe, base::filepath::Abs(exe));
  exe = ResolveLinks(exe);

  auto [probe_ctx, cancel] = base::WithTimeout(ctx, clock_, kProbeTimeout);
  std::vector<Installation> candidates;
  if (HomebrewOwns(probe_ctx, exe)) candidates.push_back(HomebrewInstallation());
  cancel();

  Installation found;
  if (candidates.size() > 1) {
    found = AmbiguousInstallation();
  } else if (candidates.size() == 1) {
    found = candidates.front();
  } else {
    found = IsOfficialBuild(build) ? UnknownInstallation() : SourceInstallation();
  }
  found.Executable = exe;
  // "v0.1.0" becomes "0.1.0"; a version without the "v" is kept as it is.
  found.Version = build.Version.starts_with('v') ? build.Version.substr(1) : build.Version;
  return found;
}

}  // namespace torvelin::update
