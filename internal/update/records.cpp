/*
 * Builds a target from a version and an ordinal, and checks a target against the build's settings
 * and the ordinal its own version yields.
 */
#include "internal/update/records.h"

#include "internal/update/settings.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {

Target MakeTarget(const std::string& version, std::uint64_t sequence) {
  Target t;
  t.Repo = std::string(Repository());
  t.Version = version;
  t.Sequence = sequence;
  t.ReleaseNotesURL = ReleasePagePrefix() + "v" + version;
  return t;
}

base::Error Target::Validate() const {
  if (Schema != kTargetSchema || Channel != kStableChannel || Repo != Repository() ||
      !IsReleaseVersion(Version) || Sequence == 0) {
    return base::NewError("stable target has invalid fixed identity");
  }
  // The ordinal is worked out again from the version: 1.2.3 must carry 1002003. A version that
  // passed the syntax check can still fail here, as 1.1000.0 does.
  auto ordinal = VersionSequence(Version);
  if (!ordinal || *ordinal != Sequence) {
    return base::NewError("stable target sequence does not match its version");
  }
  if (ReleaseNotesURL != ReleasePagePrefix() + "v" + Version) {
    return base::NewError("stable target carries a release-notes URL it did not derive");
  }
  return {};
}

}  // namespace torvelin::update
