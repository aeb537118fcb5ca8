/*
 * Checks a decoded manifest and matches short texts against two fixed patterns. Validate stops at
 * the first problem, so a manifest with several faults reports one at a time, and the rule for the
 * list of kinds depends on which sort of plug-in it is.
 */
#include "internal/plugin/proto/manifest.h"

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/plugin/proto/message.h"

namespace torvelin::plugin::proto {

base::Error Manifest::Validate() const {
  if (ManifestVersion != 1) {
    return base::Errorf("plugin/proto: manifest_version must be 1, got {}", ManifestVersion);
  }
  if (Name.empty()) return base::NewError("plugin/proto: manifest.name is required");
  if (Version.empty()) return base::NewError("plugin/proto: manifest.version is required");
  // The versions are compared as text, so "1.0" is refused although "1" is accepted.
  if (ABIVersion != kABIVersion) {
    return base::Errorf("plugin/proto: manifest.abi_version = {}, daemon supports {}",
                        base::Quote(ABIVersion), base::Quote(kABIVersion));
  }
  if (Executable.empty()) return base::NewError("plugin/proto: manifest.executable is required");
  if (IsRemote()) {
    if (!Kinds.empty()) {
      return base::Errorf("plugin/proto: remote plugins must NOT declare kinds (got {})",
                          Kinds.size());
    }
    return base::Error();
  }
  if (IsAdapter()) {
    if (Kinds.empty()) {
      return base::NewError(
          "plugin/proto: adapter plugin manifest.kinds must list at least one kind");
    }
    return base::Error();
  }
  // Reached when Kind is neither empty nor one of the two names; case matters, so "Adapter" ends
  // here.
  return base::Errorf("plugin/proto: manifest.kind={} is not supported (use {} or {} or omit)",
                      base::Quote(Kind), base::Quote(kManifestKindAdapter),
                      base::Quote(kManifestKindRemote));
}

// Both patterns are compiled once, on first use, and only read afterwards.
bool MatchReleaseVersion(std::string_view text) {
  static const re2::RE2 kPattern("^[a-z0-9][a-z0-9._-]{0,127}$");
  return re2::RE2::FullMatch(text, kPattern);
}

bool MatchSourceObject(std::string_view text) {
  // The group makes both anchors apply to both lengths; 41 digits fit neither.
  static const re2::RE2 kPattern("^(?:[0-9a-f]{40}|[0-9a-f]{64})$");
  return re2::RE2::FullMatch(text, kPattern);
}

}  // namespace torvelin::plugin::proto
