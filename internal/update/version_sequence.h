#pragma once
// Release versions: "MAJOR.MINOR.PATCH" with decimal components and no leading zeros, and their
// ordinals, through which alone versions are compared.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace torvelin::update {

// Whether text is a release version (no prefix, no pre-release or build suffix).
bool IsReleaseVersion(std::string_view text);

// major × 1,000,000 + minor × 1,000 + patch. Fails for text that is not a release version, for a
// component above 999 and for 0.0.0.
base::Result<std::uint64_t> VersionSequence(std::string_view text);

}  // namespace torvelin::update
