// The control socket's framing and the client's response decoding. The input arrives in chunks
// (each led by a byte giving its length): the server's frame holds the bytes up to and including
// the first line feed, or reports the request over its limit; the client's holds that line
// whatever its length. A response line that decodes encodes to a line that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/daemon/control.h"

using namespace torvelin;

namespace {

constexpr size_t kLimit = 256;  // a small limit, so that inputs reach it

// Feeds the chunks to frame until it is done; what was fed.
std::string Feed(daemon::LineFrame& frame, std::string_view in) {
  std::string fed;
  while (!in.empty()) {
    size_t n = static_cast<unsigned char>(in[0]) % 64 + 1;
    in.remove_prefix(1);
    n = std::min({n, in.size(), frame.Want(n)});
    if (n == 0) break;
    fed.append(in.substr(0, n));
    const bool done = frame.Add(in.substr(0, n));
    in.remove_prefix(n);
    if (done) break;
  }
  return fed;
}

// The response as the daemon writes it.
std::string Encode(const daemon::CommandResult& r) {
  auto data = base::EncodeJson(r.Data);
  FUZZ_CHECK(data.has_value(), "decoded data does not encode");
  auto text = base::EncodeJson(daemon::Response{r.OK, base::RawJSON(*data), r.Error});
  FUZZ_CHECK(text.has_value(), "a decoded response does not encode");
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  daemon::LineFrame server(kLimit);
  const std::string fed = Feed(server, in);
  const std::string& line = server.Line();
  FUZZ_CHECK(fed.starts_with(line), "the frame is not what arrived first");
  FUZZ_CHECK(line.size() <= kLimit + 1, "the server read past its limit");
  const size_t lf = line.find('\n');
  if (server.Complete()) {
    FUZZ_CHECK(lf == line.size() - 1, "a complete frame does not end at its first line feed");
  } else {
    FUZZ_CHECK(lf == std::string::npos, "an incomplete frame holds a line feed");
    FUZZ_CHECK(server.Over() || line == fed, "an open frame lost bytes");
  }

  daemon::LineFrame client;
  (void)Feed(client, in);
  if (!client.Complete()) return 0;
  auto resp = daemon::DecodeResponseLine(client.Line());
  if (!resp) return 0;
  auto text = Encode(*resp);
  auto back = daemon::DecodeResponseLine(text + "\n");
  FUZZ_CHECK(back.has_value(), "an encoded response does not decode");
  FUZZ_CHECK(Encode(*back) == text, "a response changes on a round trip");
  return 0;
}
