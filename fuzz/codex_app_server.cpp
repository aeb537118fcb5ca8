// The Codex app server's output and the stamp of a rollout, both outside input. The value stream
// gives the same values and the same final error whether the output arrives in pieces of any size
// or at once, and every value it hands on is one whole JSON value; awaiting a response and
// reading a stamp or a session id never crash.
//
// Input: two bytes choosing the piece size, then the output bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/split_input.h"
#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/app_server.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace cx = adapter::codex;

namespace {

cx::AppServerReader Pieces(std::string_view data, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [data, piece, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min({n, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Every value, then the error that ended the stream.
std::string Values(std::string_view data, size_t piece) {
  cx::JsonValueStream dec(Pieces(data, piece));
  std::string out;
  for (int i = 0; i < 10000; ++i) {
    auto v = dec.Next();
    if (!v) return out + "end: " + v.error().Message();
    FUZZ_CHECK(base::ParseJson(*v).has_value(), "not one JSON value: " + *v);
    out += *v + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::ReadSplitInput(data, size);
  if (!in) return 0;
  const std::string_view text = in->text;
  const size_t piece = in->split == 0 ? 1 : in->split;
  const std::string whole = Values(text, text.size() + 1);
  FUZZ_CHECK(Values(text, piece) == whole, "values differ in pieces of " + std::to_string(piece));

  cx::JsonValueStream dec(Pieces(text, piece));
  (void)cx::AwaitCodexAppServerResponse(dec, 1, "thread/resume");
  (void)cx::CodexThreadRef(text);
  (void)cx::CodexSessionMetaID(text);
  return 0;
}
