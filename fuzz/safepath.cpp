// Path component and archive name rules: no accepted name can leave its directory. An accepted
// store component is one non-empty segment other than "." and "..", without "/", "\" or ":", and
// is a native component too; an accepted native component holds no "/" or NUL; an accepted
// archive name is a relative path whose every segment is a store component (bundle rule) or a
// native component without backslash or control characters (native backup rule).
#include "internal/safepath/safepath.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/paths.h"

using namespace torvelin;

namespace {

void CheckComponent(std::string_view name) {
  FUZZ_CHECK(!name.empty() && name != "." && name != "..", "an escaping component passed");
  FUZZ_CHECK(name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos,
             "a component with a separator passed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool store = !safepath::ValidateStoreComponent(name);
  const bool native = !safepath::ValidateNativeComponent(name);
  if (store) {
    CheckComponent(name);
    FUZZ_CHECK(name.size() <= safepath::kMaxComponentBytes, "an over-long component passed");
    FUZZ_CHECK(native, "a store component is not a native one");
  }
  if (native) {
    // Native names are what Linux allows, but never one that leaves the folder.
    FUZZ_CHECK(!name.empty() && name != "." && name != "..", "an escaping native name passed");
    FUZZ_CHECK(name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos,
               "a native name with a separator or NUL passed");
    FUZZ_CHECK(name.size() <= safepath::kMaxComponentBytes, "an over-long native name passed");
  }
  for (bool native_rules : {false, true}) {
    base::Error err = native_rules ? safepath::ValidateNativeArchiveName(name)
                                   : safepath::ValidateArchiveName(name);
    if (err) continue;
    FUZZ_CHECK(name.size() <= safepath::kMaxArchiveNameBytes, "an over-long name passed");
    FUZZ_CHECK(base::path::Clean(name) == name, "an archive name that cleaning changes passed");
    size_t segments = 0;
    for (size_t start = 0;; ++segments) {
      size_t slash = name.find('/', start);
      std::string_view seg =
          name.substr(start, slash == std::string_view::npos ? slash : slash - start);
      FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", "an escaping segment passed");
      FUZZ_CHECK(seg.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos,
                 "a segment with a separator passed");
      if (native_rules) {
        FUZZ_CHECK(!safepath::ValidateNativeArchiveComponent(seg), "a refused segment passed");
        FUZZ_CHECK(
            std::none_of(seg.begin(), seg.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a segment with a control character passed");
      } else {
        CheckComponent(seg);
        FUZZ_CHECK(!safepath::ValidateStoreComponent(seg), "a refused segment passed");
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    FUZZ_CHECK(segments + 1 <= safepath::kMaxArchiveSegments, "too many segments passed");
  }
  return 0;
}
