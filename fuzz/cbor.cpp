// Canonical CBOR: strict decoding of any bytes never crashes, and whatever decodes re-encodes to
// bytes that decode to the same value and encode again to the very same bytes.
#include "internal/securewire/cbor.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"

using namespace torvelin::securewire;

namespace {

// Equality that treats NaN as equal to itself (the encoder writes every NaN one way).
bool SameValue(const Value& a, const Value& b) {
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case Value::Kind::kFloat:
      return a.AsFloat() == b.AsFloat() ||
             (a.AsFloat() != a.AsFloat() && b.AsFloat() != b.AsFloat());
    case Value::Kind::kArray:
      if (a.AsArray().size() != b.AsArray().size()) return false;
      for (size_t i = 0; i < a.AsArray().size(); ++i) {
        if (!SameValue(a.AsArray()[i], b.AsArray()[i])) return false;
      }
      return true;
    case Value::Kind::kMap:
      // The decoder keeps wire order and the encoder sorts, so compare as sets of pairs.
      if (a.AsMap().size() != b.AsMap().size()) return false;
      for (const auto& [k, v] : a.AsMap()) {
        bool found = false;
        for (const auto& [k2, v2] : b.AsMap()) {
          if (SameValue(k, k2)) {
            found = SameValue(v, v2);
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace

// The decoder recurses once per nesting level, through arrays, map keys and map values: every mix
// of those is another allocation stack for the sanitizer to keep, and with the default 30 frames
// a long run fills gigabytes with them. Eight frames still say where an allocation came from.
extern "C" const char* __asan_default_options() { return "malloc_context_size=8"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A deeper mode too, so that the depth cap itself is exercised.
  static const DecMode deep = *DecMode::Make({.MaxNestedLevels = kMaxNestedLevelsLimit});
  for (const DecMode* mode : {&StrictDecMode(), &deep}) {
    auto v = mode->Decode(std::span<const uint8_t>(data, size));
    if (!v) continue;
    auto once = Canonical(*v);
    FUZZ_CHECK(once.has_value(), "a decoded value does not encode: " + once.error().Message());
    auto back = mode->Decode(*once);
    FUZZ_CHECK(back.has_value(), "canonical bytes do not decode: " + back.error().Message());
    FUZZ_CHECK(SameValue(*v, *back), "canonical bytes decode to another value");
    auto twice = Canonical(*back);
    FUZZ_CHECK(twice.has_value() && *twice == *once, "re-encoding is not stable");
  }
  return 0;
}
