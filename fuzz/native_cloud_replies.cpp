// The remote plug-in's cloud-backup replies as the cloud backups decode them: the first input
// byte picks one backup record (even: the upload, download and delete replies) or a list of them
// (odd), the rest is the plug-in's output. Whatever the bytes, every accepted record has an
// identifier the plug-in may be handed back, a listed one is marked as a cloud backup, and a
// record that is written again reads back to the same form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/nativemanager/cloud.h"

using namespace torvelin;
using namespace torvelin::nativemanager;

namespace {

void CheckRecord(const BackupInfo& b) {
  FUZZ_CHECK(!ValidateCloudBackupID(b.ID), "accepted an unsafe backup id");
  FUZZ_CHECK(b.ID.find('/') == std::string::npos && b.ID.front() != '-',
             "an id that is a path or an option");
  auto text = base::EncodeJson(b);
  // Times outside the years 0 to 9999 read but cannot be written.
  if (!text) return;
  auto again = DecodeCloudBackupInfo(*text);
  FUZZ_CHECK(again.has_value(), "the written record does not read: " + again.error().Message());
  FUZZ_CHECK(base::EncodeJson(*again) == text, "the written record changed on reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto info = DecodeCloudBackupInfo(reply);
    if (info) CheckRecord(*info);
    return 0;
  }
  auto list = DecodeCloudBackupList(reply);
  if (!list) return 0;
  for (const BackupInfo& b : *list) {
    FUZZ_CHECK(b.Location == "cloud" && b.Encrypted, "a listed backup not marked as cloud");
    CheckRecord(b);
  }
  return 0;
}
