// The control socket's request line. A line that decodes is a request that encodes, and its
// encoding decodes to a request that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/daemon/control.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The server hands the parser the line up to and including its first line feed.
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf + 1);
  daemon::Request req;
  if (base::DecodeJson(line, &req)) return 0;
  auto once = base::EncodeJson(req);
  FUZZ_CHECK(once.has_value(), "a request that decodes does not encode");
  daemon::Request back;
  base::Error err = base::DecodeJson(*once, &back);
  FUZZ_CHECK(!err, "an encoded request does not decode: " + err.Message());
  auto twice = base::EncodeJson(back);
  FUZZ_CHECK(twice.has_value() && *twice == *once, "a request changes on a round trip");
  return 0;
}
