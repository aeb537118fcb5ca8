/*
 * Asks the GitHub API for the latest release and turns it into an update Target. Refresh checks
 * the channel, builds the address and passes the body from BoundedFetch to ParseLatestRelease,
 * which accepts a release only if it is published, has a well-formed tag and carries the required
 * assets. A failure at any of these steps comes back as an error, not as a partial Target.
 */
#include "internal/update/discovery.h"

#include <cstdlib>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/update/settings.h"
#include "internal/update/version_sequence.h"

namespace torvelin::update {
namespace {

struct ReleaseAsset {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{base::Field("name", &ReleaseAsset::Name)}; }
};

// The part of a release record that discovery reads.
struct Release {
  std::string TagName;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<ReleaseAsset> Assets;

  // The strings are the JSON keys that DecodeJson matches to these members.
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("tag_name", &Release::TagName), Field("draft", &Release::Draft),
                      Field("prerelease", &Release::Prerelease),
                      Field("assets", &Release::Assets)};
  }
};

// GH_TOKEN, else GITHUB_TOKEN, trimmed; "" for none.
std::string Token() {
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    std::string_view t = base::TrimSpace(v);
    // A variable that is blank after trimming is passed over, so a blank GH_TOKEN still lets
    // GITHUB_TOKEN count.
    if (!t.empty()) return std::string(t);
  }
  return "";
}

}  // namespace

base::Result<std::string> BoundedFetch(const base::Context& ctx, const HTTPSClient& client,
                                       const std::string& address,
                                       const std::string& media_type) {
  std::vector<std::string> headers{"Accept: " + media_type, "X-GitHub-Api-Version: 2022-11-28",
                                   "User-Agent: torvelin-updater/1"};
  if (std::string token = Token(); !token.empty()) {
    headers.push_back("Authorization: Bearer " + token);
  }
  // One byte past the bound tells a body at the bound from a longer one.
  auto limit = [](int code) {
    return code >= 200 && code <= 299 ? kMaxReleaseBody + 1 : kMaxErrorBody;
  };
  TV_ASSIGN_OR_RETURN(HTTPResponse resp, client.Get(ctx, address, headers, limit));
  // The status is checked before the size, and the body of an error answer is not part of the
  // message.
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    return std::unexpected(base::Errorf("GET {}: {}", address, resp.Status));
  }
  if (static_cast<std::int64_t>(resp.Body.size()) > kMaxReleaseBody) {
    return std::unexpected(base::Errorf("GET {} exceeded {} bytes", address, kMaxReleaseBody));
  }
  // Body is a member of resp, so without std::move it would be copied.
  return std::move(resp.Body);
}

base::Result<Target> ParseLatestRelease(std::string_view body) {
  Release release;
  if (base::Error err = base::DecodeJson(body, &release)) {
    return std::unexpected(base::Errorf("parse latest release: {}", base::W(err)));
  }
  if (release.Draft || release.Prerelease) {
    return std::unexpected(base::NewError("latest release is draft or prerelease"));
  }
  const std::string& tag = release.TagName;
  // The 'v' is tested first so that substr(1) has a character to drop; "v1.2.3" goes on as
  // "1.2.3".
  if (!tag.starts_with('v') || !IsReleaseVersion(std::string_view(tag).substr(1))) {
    return std::unexpected(
        base::Errorf("release tag {} is not vMAJOR.MINOR.PATCH", base::Quote(tag)));
  }
  std::string version = tag.substr(1);
  TV_ASSIGN_OR_RETURN(std::uint64_t sequence, VersionSequence(version));
  // The first required name without an exact match ends the parse, so a release whose files are
  // not all published yet is not offered.
  for (const char* want : kRequiredAssets) {
    bool found = false;
    for (const ReleaseAsset& a : release.Assets) found = found || a.Name == want;
    if (!found) return std::unexpected(base::Errorf("release {} does not publish {}", tag, want));
  }
  Target target = MakeTarget(version, sequence);
  // The finished target must also pass its own check before it is handed out.
  TV_TRY(target.Validate());
  return target;
}

ReleaseDiscovery::ReleaseDiscovery() : BaseURL(APIBase()), Client(DefaultHTTPSClient()) {}

base::Result<Target> ReleaseDiscovery::Refresh(const base::Context& ctx,
                                               const std::string& channel) {
  // Any other channel is refused before a request is sent.
  if (channel != kStableChannel) {
    return std::unexpected(base::Errorf("unsupported update channel {}", base::Quote(channel)));
  }
  // Trailing slashes are dropped, or the address would contain "//repos".
  std::string base = BaseURL;
  while (base.ends_with('/')) base.pop_back();
  std::string address = base + "/repos/" + std::string(Repository()) + "/releases/latest";
  auto body = BoundedFetch(ctx, Client, address, "application/vnd.github+json");
  if (!body) return std::unexpected(base::Errorf("fetch latest release: {}", base::W(body.error())));
  return ParseLatestRelease(*body);
}

}  // namespace torvelin::update
