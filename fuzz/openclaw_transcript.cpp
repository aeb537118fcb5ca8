// OpenClaw session files read as canonical conversations: the rewrite into the Claude Code
// codec's rows never fails, writes one JSON object per line, changes nothing when applied again,
// and the events of the file are the events of its rewrite; they can be written back as rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/row_codec.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/base/json.h"

using namespace torvelin;
namespace oc = adapter::openclaw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string rows = oc::RewriteOpenClawTranscript(in);
  FUZZ_CHECK(rows.empty() || rows.back() == '\n', "rewrite does not end in a line feed");
  size_t pos = 0;
  while (pos < rows.size()) {
    const size_t nl = rows.find('\n', pos);
    auto v = base::ParseJson(std::string_view(rows).substr(pos, nl - pos));
    FUZZ_CHECK(v.has_value() && v->IsObject(), "a rewritten line is no JSON object");
    pos = nl + 1;
  }
  FUZZ_CHECK(oc::RewriteOpenClawTranscript(rows) == rows, "rewrite is not stable");

  auto events = oc::EncodeCanonical(in);
  auto again = oc::EncodeCanonical(rows);
  auto a = base::EncodeJson(events);
  auto b = base::EncodeJson(again);
  FUZZ_CHECK(a.has_value() && b.has_value() && *a == *b, "events differ from the rewrite's");
  (void)oc::DecodeCanonical(events);
  return 0;
}
