#pragma once
// The checkpoint generation: the one digest by which the relay's checkpoint requests, the stored
// checkpoint obligations and the sealed checkpoint events name the security generation a
// checkpoint is bound to. Both forms below go through the sync engine's own digest
// (remote::bridge::RemoteCheckpointGenerationDigest), so every side agrees byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::remote::outbound {

// "namespace-key-v1" with a version above 0, or "recipient-wrap-v2" with version 0.
bool ValidRecoveryKeyModeVersion(std::string_view key_mode, uint64_t key_version);
// The event's six security values form a complete security generation.
bool ValidRemoteEventRecoveryGeneration(const plugin::proto::RemoteEvent& event);

// The checkpoint generation of the event's security generation; empty when it is not complete.
std::string CheckpointGenerationForEvent(const plugin::proto::RemoteEvent& event);
// The same from an obligation's stored form: the two hashes as hex of either case; empty when
// either does not decode to exactly 32 bytes or the generation is not complete.
std::string CheckpointGenerationForObligation(uint64_t access_generation,
                                              std::string_view access_set_hash,
                                              uint64_t security_generation,
                                              std::string_view security_barrier,
                                              std::string_view key_mode, uint64_t key_version);

}  // namespace torvelin::remote::outbound
