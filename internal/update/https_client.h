#pragma once
// The HTTPS client of the release discovery (on libcurl): GET only, HTTPS only, certificates
// verified, redirects refused, one overall time limit per request, and a body bound chosen by
// the answer's status so that a huge answer is never held whole.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::update {

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // the status line without the protocol: "404 Not Found"
  // At most the bound's bytes of the body; holding exactly the bound means that the body may be
  // longer (the transfer stopped there).
  std::string Body;
};

struct HTTPSClient {
  // Overall limit of one request, from its start to its last body byte.
  base::Duration Timeout = std::chrono::seconds(120);
  // CA bundle file; empty means the system's certificate store.
  std::string CABundle;
  // Clock of the time limit; null means the real clock.
  base::Clock* Clock = nullptr;

  // GET url with the given "Name: value" header lines. body_limit gets the status code and
  // returns the most body bytes to read. A redirect answer fails with
  // `Get "<url>": release discovery does not follow redirects`; transport failures, the time
  // limit and the end of ctx fail as `Get "<url>": <reason>`.
  base::Result<HTTPResponse> Get(const base::Context& ctx, const std::string& url,
                                 const std::vector<std::string>& headers,
                                 const std::function<std::int64_t(int)>& body_limit) const;
};

// The client with the build's settings.
HTTPSClient DefaultHTTPSClient();

}  // namespace torvelin::update
