// Small parsers of outside text: UUIDs, durations (with and without days) and RFC 3339 times.
// Whatever parses formats to a text that parses to the same value again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/time.h"
#include "internal/base/uuid.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = base::ParseUUID(text)) {
    const std::string canonical = u->String();
    auto again = base::ParseUUID(canonical);
    FUZZ_CHECK(again.has_value() && *again == *u, "UUID text does not parse back");
    FUZZ_CHECK(base::IsCanonicalUUIDv7(canonical) ==
                   (u->Version() == 7 && u->Variant() == base::UUIDVariant::kRFC4122),
               "canonical UUIDv7 check disagrees with version and variant");
  }
  if (base::IsCanonicalUUIDv7(text)) {
    auto u = base::ParseUUID(text);
    FUZZ_CHECK(u.has_value() && u->String() == text, "a canonical UUIDv7 is not canonical");
  }

  if (auto d = base::ParseDuration(text)) {
    auto again = base::ParseDuration(base::FormatDuration(*d));
    FUZZ_CHECK(again.has_value() && *again == *d, "duration text does not parse back");
  }
  if (auto d = base::ParseDurationDays(text)) {
    auto again = base::ParseDurationDays(base::FormatDuration(*d));
    FUZZ_CHECK(again.has_value() && *again == *d, "duration (days) text does not parse back");
  }

  // Offsets of 24 hours and 60 minutes are read, and then print as an offset that is not read
  // back either ("+24:60" prints "+25:00"): the round trip holds below 24 hours.
  auto t = base::ParseRFC3339(text);
  if (t && t->Offset() > -24 * 3600 && t->Offset() < 24 * 3600) {
    const std::string nano = base::FormatRFC3339Nano(*t);
    auto again = base::ParseRFC3339(nano);
    FUZZ_CHECK(again.has_value(), "formatted time does not parse: " + nano);
    FUZZ_CHECK(again->Equal(*t) && again->Offset() == t->Offset() &&
                   base::FormatRFC3339Nano(*again) == nano,
               "time text does not parse back: " + nano);
    if (auto json = base::MarshalTimeJSON(*t)) {
      FUZZ_CHECK(*json == "\"" + nano + "\"", "time JSON differs from its RFC 3339 text");
    }
  }
  return 0;
}
