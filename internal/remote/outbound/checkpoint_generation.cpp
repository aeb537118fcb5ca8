/*
 * Turns the six security values, read from an event or from an obligation's stored fields, into
 * one digest string. Both routes fill the same RemoteRecoveryGeneration and end in DigestOrEmpty,
 * so equal values give equal strings whichever form they came in. Callers see an incomplete
 * generation as an empty string, not as an error.
 */
#include "internal/remote/outbound/checkpoint_generation.h"

#include <algorithm>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/remote/bridge/remote_recovery.h"

namespace torvelin::remote::outbound {
namespace {

std::optional<std::array<uint8_t, 32>> Hash32(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  // The size check must precede the copy, because out has room for exactly 32 bytes: 64 hex digits
  // fit, 62 give nullopt.
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

std::string DigestOrEmpty(const remote::bridge::RemoteRecoveryGeneration& g) {
  auto digest = remote::bridge::RemoteCheckpointGenerationDigest(g);
  return digest ? *digest : std::string();
}

remote::bridge::RemoteRecoveryGeneration GenerationOfEvent(const plugin::proto::RemoteEvent& e) {
  // Filled by position, so this order must stay that of the struct's fields.
  return {e.AccessGeneration,  e.AccessSetHash, e.SecurityGeneration,
          e.SecurityBarrierID, e.KeyMode,       e.KeyVersion};
}

}  // namespace

bool ValidRecoveryKeyModeVersion(std::string_view key_mode, uint64_t key_version) {
  // The other four values are fixed and non-zero, so only the key mode and version can decide the
  // result.
  remote::bridge::RemoteRecoveryGeneration g{1, {1}, 1, {1}, std::string(key_mode), key_version};
  return g.Valid();
}

bool ValidRemoteEventRecoveryGeneration(const plugin::proto::RemoteEvent& event) {
  return GenerationOfEvent(event).Valid();
}

std::string CheckpointGenerationForEvent(const plugin::proto::RemoteEvent& event) {
  return DigestOrEmpty(GenerationOfEvent(event));
}

std::string CheckpointGenerationForObligation(uint64_t access_generation,
                                              std::string_view access_set_hash,
                                              uint64_t security_generation,
                                              std::string_view security_barrier,
                                              std::string_view key_mode, uint64_t key_version) {
  auto access = Hash32(access_set_hash);
  auto barrier = Hash32(security_barrier);
  if (!access || !barrier) return {};
  return DigestOrEmpty({access_generation, *access, security_generation, *barrier,
                        std::string(key_mode), key_version});
}

}  // namespace torvelin::remote::outbound
