// The reader of .safety.json, the native backups' per-agent safety records. A state that reads is
// written in the file form, and that form reads back to a state with the same file form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/nativemanager/manager.h"

using namespace torvelin;
using namespace torvelin::nativemanager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = ParseNativeBackupSafetyState(in);
  if (!state) return 0;
  auto file = EncodeNativeBackupSafetyState(*state);
  // Times outside the years 0 to 9999 read but cannot be written; the gate then keeps the
  // previous file.
  if (!file) return 0;
  auto again = ParseNativeBackupSafetyState(*file);
  FUZZ_CHECK(again.has_value(), "the written form does not read: " + again.error().Message());
  FUZZ_CHECK(EncodeNativeBackupSafetyState(*again) == file, "the written form changed on reading");
  return 0;
}
