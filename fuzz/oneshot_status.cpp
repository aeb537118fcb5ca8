// The remote plug-in's status answers, as the two status readers take them: the first input byte
// picks the pairing status (even) or the private status an existing account's trust root is
// built from (odd), the rest is the plug-in's output. Whatever the bytes, a value taken is a
// trimmed, non-empty value the output holds, and an accepted private status meets the identity
// and URL rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/text.h"
#include "internal/plugin/oneshot/forms.h"

using namespace torvelin;

namespace {

void CheckValue(std::string_view output, const std::string& value, const char* what) {
  if (value.empty()) return;
  FUZZ_CHECK(base::TrimSpace(value) == value, std::string(what) + " is not trimmed");
  FUZZ_CHECK(output.find(value) != std::string_view::npos,
             std::string(what) + " is not in the output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto st = plugin::oneshot::ParsePairingStatus(output);
    if (!st) return 0;
    FUZZ_CHECK(output.find("paired") != std::string_view::npos, "paired without a paired line");
    CheckValue(output, st->DeviceID, "device_id");
    CheckValue(output, st->AccountID, "account_id");
    return 0;
  }
  auto st = plugin::oneshot::ParseExistingGenesisStatus(output);
  if (!st) return 0;
  FUZZ_CHECK(plugin::oneshot::ValidExistingGenesisStatus(*st), "accepted an invalid status");
  CheckValue(output, st->AccountID, "account_id");
  CheckValue(output, st->UserID, "user_id");
  CheckValue(output, st->DeviceID, "device_id");
  CheckValue(output, st->APIBaseURL, "api_base_url");
  return 0;
}
