#include "internal/update/records.h"

#include "internal/update/settings.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {

Target MakeTarget(const std::string& version, std::uint64_t sequence) {
  Target t;
  t.repository = std::string(Repository());
  t.version = version;
  t.sequence = sequence;
  t.release_notes_url = ReleasePagePrefix() + "v" + version;
  return t;
}

base::Error Target::Validate() const {
  if (schema != kTargetSchema || channel != kStableChannel || repository != Repository() ||
      !IsReleaseVersion(version) || sequence == 0) {
    return base::NewError("stable target has invalid fixed identity");
  }
  auto ordinal = VersionSequence(version);
  if (!ordinal || *ordinal != sequence) {
    return base::NewError("stable target sequence does not match its version");
  }
  if (release_notes_url != ReleasePagePrefix() + "v" + version) {
    return base::NewError("stable target carries a release-notes URL it did not derive");
  }
  return {};
}

}  // namespace torvelin::update
