// One member of a JSON object as Kilo stores its rows' data columns, read as a string (a message's
// "role", a part's "type"): the input is the key, a NUL byte and the object's text. Reading never
// crashes, and a text it reads agrees with the document model: the member's last occurrence is a
// string (or null for "").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/base/json.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view key = input.substr(0, nul);
  const std::string_view text = input.substr(nul + 1);
  auto got = adapter::kilo::KiloRawString(text, key);
  if (!got) return 0;
  auto doc = base::ParseJson(text);
  FUZZ_CHECK(doc.has_value() && doc->IsObject(), "read a member of no JSON object");
  const base::JsonValue* member = doc->Find(key);
  FUZZ_CHECK(member != nullptr, "read a missing member");
  FUZZ_CHECK(member->IsNull() ? got->empty() : (member->IsString() && member->AsString() == *got),
             "the member reads otherwise than the document holds it: " + *got);
  return 0;
}
