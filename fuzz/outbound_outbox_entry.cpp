// The outbox's pending-entry reader, as a file named after the entry's own sequence and event ID
// is read: decoded once leniently to learn the name, then read under that name with one staged
// file of the descriptor's size. No crash; an accepted entry agrees with its name, has a valid
// descriptor or none, and encodes to bytes that read back as the same entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/outbox_entry.h"

using namespace torvelin;
using namespace torvelin::remote::outbound;

namespace {

// The staged folder holds one file, of kStagedPayloadMinBytes, named 64 'a'.
std::optional<int64_t> StagedSize(std::string_view id) {
  if (id == std::string(64, 'a')) return static_cast<int64_t>(kStagedPayloadMinBytes);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  OutboxEntry first;
  if (base::DecodeJson(in, &first) || SanitizeEventID(first.Event.EventID)) return 0;
  const std::string name = OutboxFileName(first.Seq, first.Event.EventID);
  std::optional<OutboxEntry> entry = DecodeOutboxEntry(name, in, StagedSize);
  if (!entry) return 0;
  auto parsed = ParseOutboxName(name);
  FUZZ_CHECK(parsed.has_value(), "an accepted entry's name does not parse");
  FUZZ_CHECK(parsed->Seq == entry->Seq && parsed->EventID == entry->Event.EventID,
             "an accepted entry disagrees with its name");
  FUZZ_CHECK(ValidOutboxStagedDescriptor(entry->Event, StagedSize),
             "an accepted entry has an invalid staged descriptor");
  auto bytes = base::EncodeJson(*entry);
  FUZZ_CHECK(bytes.has_value(), "an accepted entry does not encode");
  std::optional<OutboxEntry> back = DecodeOutboxEntry(name, *bytes, StagedSize);
  FUZZ_CHECK(back.has_value(), "a re-encoded entry is refused");
  FUZZ_CHECK(*base::EncodeJson(*back) == *bytes, "the entry's encoding is not stable");
  return 0;
}
