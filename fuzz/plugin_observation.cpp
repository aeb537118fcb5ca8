// The exact readers of a durable-sync observation and its result. What reads is valid, writes,
// and reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/observation.h"

using namespace torvelin;
namespace proto = torvelin::plugin::proto;

namespace {

// Calls the record's own UnmarshalJSON directly, on the input and again on the encoded copy, so
// the check sees the reader's error as returned. A refusal of the input ends the check but must
// match the shared error; the encoded copy may not be refused.
template <class T>
void Check(std::string_view json) {
  T rec;
  base::Error err = rec.UnmarshalJSON(json);
  if (err) {
    FUZZ_CHECK(base::Is(err, proto::ErrInvalidRemoteSyncObservation),
               "a refusal without the shared error: " + err.Message());
    return;
  }
  // This branch is dropped at compile time for the result type, so that type needs no Validate
  // method here.
  if constexpr (std::is_same_v<T, proto::RemoteSyncObservationV1Params>) {
    FUZZ_CHECK(!rec.Validate(), "an accepted observation is not valid");
  }
  auto once = base::EncodeJson(rec);
  FUZZ_CHECK(once.has_value(), "an accepted record does not write");
  T back;
  err = back.UnmarshalJSON(*once);
  FUZZ_CHECK(!err, "a written record does not read back: " + err.Message());
  FUZZ_CHECK(base::EncodeJson(back).value() == *once, "a record changes on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  // Both readers get the same bytes, and a refusal by the first does not stop the second.
  Check<proto::RemoteSyncObservationV1Params>(json);
  Check<proto::RemoteSyncObservationV1Result>(json);
  return 0;
}
