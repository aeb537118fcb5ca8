// The Claude desktop app's session records as the catalog and the registration read them: the
// record decoder never fails hard, and a record's members written back (the registration keeps
// every member it does not set) read again as the same members.
//
// Input: a record file's bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/adapter/claudecode/desktop_catalog.h"
#include "internal/base/json.h"

using namespace torvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  adapter::claudecode::DesktopSessionRecord rec;
  if (!base::DecodeJson(text, &rec)) (void)rec.ProjectPath(), (void)rec.LastActive();
  std::map<std::string, base::RawJSON> members;
  if (base::DecodeJson(text, &members)) return 0;
  auto encoded = base::EncodeJson(members);
  FUZZ_CHECK(encoded.has_value(), "record members do not encode");
  std::map<std::string, base::RawJSON> again;
  FUZZ_CHECK(!base::DecodeJson(*encoded, &again), "written record does not read");
  auto twice = base::EncodeJson(again);
  FUZZ_CHECK(twice.has_value() && *twice == *encoded, "record members change when written again");
  return 0;
}
