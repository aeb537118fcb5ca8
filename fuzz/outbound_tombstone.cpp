// The dead-letter tombstone reader, as the sweep and the pruning read a file named after the
// tombstone's own sequence and event ID. No crash; an accepted tombstone is at most 4,096 bytes,
// agrees with its name and encodes to bytes that read back as the same tombstone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/outbox_entry.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DeadOutboxEntry first;
  if (base::DecodeJson(in, &first) || SanitizeEventID(first.EventID)) return 0;
  const std::string name = OutboxFileName(first.Seq, first.EventID);
  auto t = DecodeDeadTombstone(name, in);
  if (!t) return 0;
  FUZZ_CHECK(size <= static_cast<size_t>(kDeadTombstoneMaxBytes), "an oversized tombstone passed");
  FUZZ_CHECK(t->SchemaVersion == 1 && t->Seq == first.Seq && t->EventID == first.EventID,
             "an accepted tombstone disagrees with its name");
  auto bytes = base::EncodeJson(*t);
  FUZZ_CHECK(bytes.has_value(), "an accepted tombstone does not encode");
  if (bytes->size() > static_cast<size_t>(kDeadTombstoneMaxBytes)) return 0;
  auto back = DecodeDeadTombstone(name, *bytes);
  FUZZ_CHECK(back.has_value(), "a re-encoded tombstone is refused");
  FUZZ_CHECK(*base::EncodeJson(*back) == *bytes, "the tombstone's encoding is not stable");
  return 0;
}
