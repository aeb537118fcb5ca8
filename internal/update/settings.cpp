/*
 * Turns the build's macro values into the identity strings and web addresses that the update code
 * asks for; the page addresses all grow from one base and the repository name.
 */
#include "internal/update/settings.h"

namespace torvelin::update {
namespace {

std::string RepositoryPage() { return std::string(TV_UPDATE_WEB_BASE) + "/" + TV_UPDATE_REPOSITORY; }

}  // namespace

std::string_view APIBase() { return TV_UPDATE_API_BASE; }
std::string_view Repository() { return TV_UPDATE_REPOSITORY; }
std::string_view CABundle() { return TV_UPDATE_CA_BUNDLE; }
// The slash at the end belongs to the prefix, so callers append the bare tag, as MakeTarget does
// with "v" + version.
std::string ReleasePagePrefix() { return RepositoryPage() + "/releases/tag/"; }
std::string ReleaseDownloadPrefix() { return RepositoryPage() + "/releases/download/"; }

std::string InstallGuide(std::string_view method) {
  if (method == "homebrew") return RepositoryPage() + "/blob/main/docs/install.md#homebrew";
  if (method == "winget") return RepositoryPage() + "/blob/main/docs/install.md#winget";
  // Other methods, "unknown" and "ambiguous" among them, also land here.
  return RepositoryPage() + "/blob/main/docs/install.md#build-from-source";
}

std::string VerifyGuide() { return RepositoryPage() + "/blob/main/docs/verify-release.md"; }

std::string_view BuildCommit() { return TV_BUILD_COMMIT; }
std::string_view BuildSigningLabel() { return TV_BUILD_SIGNING_LABEL; }

}  // namespace torvelin::update
