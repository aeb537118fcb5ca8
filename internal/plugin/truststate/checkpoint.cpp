/*
 * Converts the trust checkpoint to the bytes of its file and back. Encoding validates the record,
 * hashes it and serialises record and hash together. Decoding goes through size, strict parse,
 * byte comparison with a fresh encoding, validity rules and checksum, so a later check works only
 * on input the earlier ones let through. Both directions share the same validation and checksum
 * functions, which keeps reader and writer in step.
 */
#include "internal/plugin/truststate/checkpoint.h"

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/securewire/cbor.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::plugin::truststate {
namespace {

using remotemanifest::IsZero;

// The file's record.
struct CheckpointEnvelope {
  Checkpoint Body;
  Bytes32 Checksum{};

  static constexpr auto Fields() {
    using base::Field;
    using R = CheckpointEnvelope;
    return std::tuple{Field("checkpoint", &R::Body), Field("checksum", &R::Checksum)};
  }
};

const securewire::DecMode& CheckpointDecMode() {
  static const securewire::DecMode kMode = securewire::DecMode::MakeOrDie(securewire::DecOptions{
      .MaxNestedLevels = 8, .MaxArrayElements = 16, .MaxMapPairs = 32, .ExactFieldNames = true});
  return kMode;
}

// Built while the program initialises, before any other part runs.
[[maybe_unused]] const bool kModeBuilt = (CheckpointDecMode(), true);

// The digest covers the record only, never the envelope, so it can be computed before the
// envelope's own checksum field is filled.
base::Result<Bytes32> Checksum(const Checkpoint& c) {
  auto preimage = securewire::Canonical(std::tuple{kCheckpointSchema, c});
  if (!preimage) return std::unexpected(preimage.error());
  return base::Sha256Sum(*preimage);
}

}  // namespace

bool IsAbsoluteClean(std::string_view path) {
  return base::filepath::IsAbs(path) && base::filepath::Clean(path) == path;
}

base::Error ValidateCheckpoint(const Checkpoint& c) {
  if (c.Schema != kCheckpointSchema || c.Executable.empty() || !IsAbsoluteClean(c.Executable) ||
      c.PluginVersion.empty() || IsZero(c.BinarySHA256) || IsZero(c.ManifestSHA256) ||
      IsZero(c.PublisherKeySHA256)) {
    return base::NewError("invalid remote plugin checkpoint identity");
  }
  // A version 1 record has no sequence, floor or inventory, so a nonzero value in one of them
  // means the record mixes two versions.
  if (c.ManifestVersion == 1) {
    if (c.Sequence != 0 || c.RollbackFloor != 0 || !IsZero(c.InventorySHA256)) {
      return base::NewError("legacy remote plugin checkpoint carries v2 state");
    }
    return {};
  }
  if (c.ManifestVersion == 2) {
    // The floor may equal the sequence but not exceed it: sequence 5 with floor 3 passes, sequence
    // 2 with floor 3 is refused.
    if (c.Sequence == 0 || c.RollbackFloor == 0 || c.RollbackFloor > c.Sequence ||
        IsZero(c.InventorySHA256)) {
      return base::NewError("invalid v2 remote plugin checkpoint");
    }
    return {};
  }
  return base::NewError("unsupported remote plugin checkpoint version");
}

base::Result<std::vector<uint8_t>> EncodeCheckpoint(const Checkpoint& c) {
  TV_TRY(ValidateCheckpoint(c));
  CheckpointEnvelope envelope{c, {}};
  TV_ASSIGN_OR_RETURN(envelope.Checksum, Checksum(c));
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, securewire::Canonical(envelope));
  if (bytes.size() > kMaxCheckpointBytes) {
    return std::unexpected(base::NewError("remote plugin checkpoint has invalid size"));
  }
  return bytes;
}

base::Result<Checkpoint> DecodeCheckpoint(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxCheckpointBytes) {
    return std::unexpected(base::NewError("remote plugin checkpoint has invalid size"));
  }
  CheckpointEnvelope envelope;
  if (base::Error err = securewire::Unmarshal(CheckpointDecMode(), bytes, &envelope)) {
    return std::unexpected(base::Errorf("decode remote plugin checkpoint: {}", base::W(err)));
  }
  // The parser can accept map keys in another order. Encoding the parsed record again and
  // comparing the bytes leaves one accepted form for each record.
  auto again = securewire::Canonical(envelope);
  if (!again || !std::ranges::equal(*again, bytes)) {
    return std::unexpected(base::NewError("remote plugin checkpoint is not canonical"));
  }
  TV_TRY(ValidateCheckpoint(envelope.Body));
  TV_ASSIGN_OR_RETURN(Bytes32 sum, Checksum(envelope.Body));
  if (sum != envelope.Checksum) {
    return std::unexpected(base::NewError("remote plugin checkpoint checksum mismatch"));
  }
  return envelope.Body;
}

}  // namespace torvelin::plugin::truststate
