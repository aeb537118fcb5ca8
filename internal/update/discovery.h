#pragma once
// Release discovery: the newest stable release of the fixed repository, read from the release
// listing over HTTPS. It never downloads a release asset.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/https_client.h"
#include "internal/update/records.h"

namespace torvelin::update {

// Most bytes of a release listing answer, and of an error answer that is read and discarded.
inline constexpr std::int64_t kMaxReleaseBody = 1048576;
inline constexpr std::int64_t kMaxErrorBody = 4096;

// The assets every complete release publishes, in the order they are checked.
inline constexpr const char* kRequiredAssets[] = {"SHA256SUMS", "SHA256SUMS.sigstore.json",
                                                  "torvelin.provenance.sigstore.json"};

class Discovery {
 public:
  virtual ~Discovery() = default;
  // The newest release of channel. A discovery that needs setup first fails with an update
  // failure of class "bootstrap".
  virtual base::Result<Target> Refresh(const base::Context& ctx, const std::string& channel) = 0;
};

// The target a release listing answer names: the body must be the latest release record, not a
// draft or prerelease, tagged vMAJOR.MINOR.PATCH and publishing every required asset.
base::Result<Target> ParseLatestRelease(std::string_view body);

class ReleaseDiscovery : public Discovery {
 public:
  // The service's base address (trailing slashes are ignored).
  std::string BaseURL;
  HTTPSClient Client;

  // With the build's base address and client.
  ReleaseDiscovery();

  base::Result<Target> Refresh(const base::Context& ctx, const std::string& channel) override;
};

// GET address through client with the release listing's headers (Accept: media_type, the API
// version, the user agent and, when GH_TOKEN or else GITHUB_TOKEN is set, the bearer token). A
// 2xx answer returns its body of at most kMaxReleaseBody bytes ("GET <address> exceeded 1048576
// bytes" past it); any other status fails with "GET <address>: <status>".
base::Result<std::string> BoundedFetch(const base::Context& ctx, const HTTPSClient& client,
                                       const std::string& address, const std::string& media_type);

}  // namespace torvelin::update
