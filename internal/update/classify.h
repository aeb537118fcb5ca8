#pragma once
// Which installer owns the running executable: a package manager whose program claims it, else
// an official release build ("unknown": nothing can vouch for its installer) or a source build.
//
// On Linux the Homebrew probe stays (Linuxbrew installs under its own prefix); the WinGet probe
// is left out, since WinGet does not exist here.

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/update/command_runner.h"
#include "internal/update/records.h"

namespace torvelin::update {

// The identity stamped into a build.
struct BuildInfo {
  std::string Version;       // "v0.1.0"
  std::string Commit;        // 40 hex digits; "unknown" or "" when not stamped
  std::string SigningLabel;  // ReleaseSigningLabel in official release builds
};

// Whether the build is an official release build: the release pipeline's label, a commit, and a
// version "v" + release version.
bool IsOfficialBuild(const BuildInfo& build);

// Whether path lies within base (both absolute).
bool PathWithin(const std::string& base, const std::string& path);

// The fixed classifications, with Executable and Version left empty.
Installation HomebrewInstallation();
Installation AmbiguousInstallation();
Installation SourceInstallation();
Installation UnknownInstallation();

// Every probe together gets this long.
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(4);

class Classifier {
 public:
  Classifier(CommandRunner& runner, base::Clock& clock) : runner_(runner), clock_(clock) {}

  // executable: empty means the running program. "locate executable: <cause>" when that cannot
  // be found.
  base::Result<Installation> Classify(const base::Context& ctx, const std::string& executable,
                                      const BuildInfo& build);

 private:
  bool HomebrewOwns(const base::Context& ctx, const std::string& exe);

  CommandRunner& runner_;
  base::Clock& clock_;
};

// The running program's own path (/proc/self/exe).
base::Result<std::string> Executable();

}  // namespace torvelin::update
