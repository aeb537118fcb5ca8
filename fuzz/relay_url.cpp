// The relay API base URL rule: an accepted text is "https://" and a host with no user, path,
// query or fragment, and its forms with and without one trailing slash are accepted together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/plugin/oneshot/forms.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  if (!plugin::oneshot::ValidRelayAPIBaseURL(url)) return 0;
  FUZZ_CHECK(url.starts_with("https://"), "accepted without the https scheme");
  std::string_view host = url.substr(8);
  FUZZ_CHECK(host.find_first_of("@?#") == std::string_view::npos, "accepted a user or query");
  const bool slash = host.ends_with('/');
  if (slash) host.remove_suffix(1);
  FUZZ_CHECK(!host.empty() && host.find('/') == std::string_view::npos, "accepted a path");
  const std::string other = slash ? "https://" + std::string(host) : std::string(url) + "/";
  FUZZ_CHECK(plugin::oneshot::ValidRelayAPIBaseURL(other), "the trailing slash changed the answer");
  return 0;
}
