/*
 * Turns the two epoch records into JSON text and back, and holds the rule for a well-formed
 * coordinator record. Both decoders share one strict step; the coordinator record must then pass
 * validation before it is returned, while the state record is returned as decoded. Neither encoder
 * validates.
 */
#include "internal/securityepoch/epoch.h"

#include <algorithm>

#include "internal/base/json_value.h"
#include "internal/securewire/errors.h"

namespace torvelin::securityepoch {

namespace {

bool Nonzero(const Bytes32& v) {
  return std::any_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
}

// Exactly one JSON value decoded strictly into *out; anything after it but white space is a
// metadata mismatch.
template <class T>
base::Error DecodeOne(std::string_view data, T* out) {
  base::JsonReadOptions options = base::JsonReadOptions::Strict();
  options.AllowTrailingData = true;  // told apart below, with its own error
  TV_TRY_ERR(base::DecodeJson(data, out, options));
  // Comes after the decode so that a syntax failure keeps the decoder's own error; run first, this
  // check would report it as a mismatch.
  if (!base::ValidJson(data)) return securewire::ErrMetadataMismatch;
  return {};
}

}  // namespace

base::Error ValidateEpoch(const SecurityEpoch& epoch) {
  // Mode and version must agree: namespace-key-v1 with version 0 fails, and so does an empty mode
  // with any version.
  const bool key_mode_ok = (epoch.KeyMode == kKeyModeRecipientWrapV2 && epoch.KeyVersion == 0) ||
                           (epoch.KeyMode == kKeyModeNamespaceKeyV1 && epoch.KeyVersion != 0);
  if (epoch.CoordinatorGeneration == 0 || epoch.AccessGeneration == 0 ||
      !Nonzero(epoch.AccessSetHash) || !Nonzero(epoch.BarrierID) || !key_mode_ok) {
    return securewire::ErrMetadataMismatch;
  }
  return {};
}

base::Result<std::string> EncodeSecurityEpoch(const SecurityEpoch& epoch) {
  return base::EncodeJson(epoch);
}

base::Result<SecurityEpoch> DecodeSecurityEpoch(std::string_view data) {
  SecurityEpoch epoch;
  TV_TRY(DecodeOne(data, &epoch));
  // Absent keys leave their fields zero or empty, so {} gets through the decode and is refused
  // here.
  TV_TRY(ValidateEpoch(epoch));
  return epoch;
}

base::Result<std::string> EncodeSecurityEpochState(const SecurityEpochState& state) {
  return base::EncodeJson(state);
}

base::Result<SecurityEpochState> DecodeSecurityEpochState(std::string_view data) {
  SecurityEpochState state;
  TV_TRY(DecodeOne(data, &state));
  return state;
}

}  // namespace torvelin::securityepoch
