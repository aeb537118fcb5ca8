// The header of an OpenClaw session file: read from a file (its first line, bounded), it is
// taken only when that line is a JSON object whose "type" is exactly "session", and each field
// is the string member of exactly that name.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

using namespace torvelin;
namespace oc = adapter::openclaw;

namespace {

std::string Str(const base::JsonValue& obj, std::string_view key) {
  const base::JsonValue* v = obj.Find(key);
  return v != nullptr ? v->AsString() : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::Scratch::Get().Path("s.jsonl");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  auto h = oc::ReadOpenclawSessionHeader(path);
  // The first line that is not blank.
  std::string_view rest = in, line;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!base::TrimSpace(line).empty()) break;
    line = {};
  }
  auto v = base::ParseJson(line);
  const bool want = line.size() <= oc::kMaxHeaderLineBytes && v.has_value() && v->IsObject() &&
                    Str(*v, "type") == "session";
  FUZZ_CHECK(h.has_value() == want, "header taken or refused against its first line");
  if (!h) return 0;
  FUZZ_CHECK(h->ID == Str(*v, "id") && h->Cwd == Str(*v, "cwd") &&
                 h->Timestamp == Str(*v, "timestamp") && h->Torvelin == Str(*v, "_torvelin") &&
                 h->TorvelinThreadID == Str(*v, "torvelinThreadId") &&
                 h->TorvelinBranchID == Str(*v, "torvelinBranchId"),
             "a header field is not its exact member");
  return 0;
}
