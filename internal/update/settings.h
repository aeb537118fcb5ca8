#pragma once
// The fixed settings of the build: where the release listing lives, which repository publishes
// the releases, and the identity stamped into this program. Their values come from CMake cache
// variables (see CMakeLists.txt).

#include <string>
#include <string_view>

namespace torvelin::update {

// The label the release pipeline stamps into official builds; a build carrying any other label
// (or none) is not an official release build.
inline constexpr std::string_view kReleaseSigningLabel = "torvelin-release-pipeline/v1";

// The release-listing service's base address ("https://api.github.com").
std::string_view APIBase();
// owner/name of the release repository.
std::string_view Repository();
// The CA bundle file for the service; empty means the system's certificate store.
std::string_view CABundle();
// The release page of a tag is ReleasePagePrefix() + tag.
std::string ReleasePagePrefix();
// The downloads of a tag live under ReleaseDownloadPrefix() + tag.
std::string ReleaseDownloadPrefix();
// Installation guides by method ("homebrew", "winget", "source"), and the verification guide.
std::string InstallGuide(std::string_view method);
std::string VerifyGuide();

// This build's source commit ("unknown" when not stamped) and signing label ("" when not stamped).
std::string_view BuildCommit();
std::string_view BuildSigningLabel();

}  // namespace torvelin::update
