// The readers of a scope's activation files (the first byte picks one): the durable state
// (generation-activation.json), the endorsement journal (the next 32 bytes are the binding asked
// for, the rest the file) and the security epoch as the activation reads it. No crash; an
// accepted state is valid and encodes to a stable form that reads back to itself; an accepted
// journal is exactly its writer's bytes with a right checksum; an accepted epoch reads back to
// itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/remote/trust/generationactivation/state.h"
#include "internal/securityepoch/epoch.h"

using namespace torvelin;
using namespace torvelin::remote::trust::generationactivation;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto state = DecodeDurableState(in);
      if (!state) return 0;
      FUZZ_CHECK(!ValidateDurableState(*state), "an invalid state was accepted");
      const auto bytes = EncodeDurableState(*state);
      FUZZ_CHECK(bytes.has_value(), "an accepted state does not encode");
      const auto back = DecodeDurableState(*bytes);
      FUZZ_CHECK(back && *back == *state, "a re-encoded state reads back otherwise");
      FUZZ_CHECK(*EncodeDurableState(*back) == *bytes, "the state's encoding is not stable");
      break;
    }
    case 1: {
      if (in.size() < 32) return 0;
      Bytes32 binding{};
      std::copy_n(in.begin(), 32, binding.begin());
      const std::string_view file = in.substr(32);
      const auto record = DecodeEndorsementJournal(file, binding);
      if (!record) return 0;
      FUZZ_CHECK(record->Binding == binding, "a journal of another binding was accepted");
      const auto checksum = EndorsementChecksum(*record);
      FUZZ_CHECK(checksum && *checksum == record->Checksum, "a wrong checksum was accepted");
      const bool empty_list = record->Endorsements && record->Endorsements->empty();
      const auto written = EncodeEndorsementJournal(
          binding, record->Unsigned,
          record->Endorsements.value_or(std::vector<ActivationEndorsementV1>{}));
      FUZZ_CHECK(empty_list || (written && *written == file),
                 "an accepted journal is not its writer's bytes");
      break;
    }
    default: {
      const auto epoch = DecodeSecurityEpoch(in);
      if (!epoch) return 0;
      const auto bytes = securityepoch::EncodeSecurityEpochState(*epoch);
      FUZZ_CHECK(bytes.has_value(), "an accepted epoch does not encode");
      const auto back = DecodeSecurityEpoch(*bytes);
      FUZZ_CHECK(back && *back == *epoch, "a re-encoded epoch reads back otherwise");
      break;
    }
  }
  return 0;
}
