// The reader of a sanitize transaction's journal. A journal that reads names a snapshot inside
// the backups folder and a known phase, and the writer's form of its record reads back to the
// same record under the same checksum.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/nativebackup/sanitize_journal_internal.h"

using namespace torvelin;
using namespace torvelin::nativebackup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name =
      std::string(kSanitizeTransactionPrefix) + "0123456789abcdef0123456789abcdef";
  auto record = ParseSanitizeJournal(name, in);
  if (!record) return 0;
  FUZZ_CHECK(!ValidateSanitizeSnapshotID(record->SnapshotID), "a journal names a bad snapshot");
  FUZZ_CHECK(record->SnapshotID.find('/') == std::string::npos, "a journal names a path");
  auto encoded = base::EncodeJson(*record);
  FUZZ_CHECK(encoded.has_value(), "a journal that reads does not encode");
  auto again = ParseSanitizeJournal(name, *encoded);
  FUZZ_CHECK(again.has_value(), "the written form does not read: " + again.error().Message());
  FUZZ_CHECK(again->Checksum == record->Checksum && again->Phase == record->Phase &&
                 again->SnapshotID == record->SnapshotID,
             "the written form reads back to another record");
  return 0;
}
