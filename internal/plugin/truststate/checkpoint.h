#pragma once
// The trust checkpoint: the one release of the remote plug-in this device has accepted, and the
// path it runs from, in "checkpoint.cbor" of the trust folder. The file is a canonical CBOR map
// {checkpoint, checksum}, 1 to 65,536 bytes, whose checksum is the SHA-256 of the canonical
// ["torvelin/remote-plugin-checkpoint/v1", checkpoint]. A reader accepts exactly what the writer
// writes: the strict decoder (duplicate and unknown keys, indefinite lengths, tags refused; depth
// 8, 16 array elements, 32 map pairs), byte-identical re-encoding, the validity rules, the
// checksum. The texts carry no package prefix; callers wrap them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/plugin/remotemanifest/records.h"

namespace torvelin::plugin::truststate {

using remotemanifest::Bytes32;

inline constexpr std::string_view kCheckpointSchema = "torvelin/remote-plugin-checkpoint/v1";
inline constexpr size_t kMaxCheckpointBytes = 65536;

struct Checkpoint {
  std::string Schema;      // always kCheckpointSchema
  std::string Executable;  // absolute clean path of the pinned executable
  uint16_t ManifestVersion = 0;
  std::string PluginVersion;
  uint64_t Sequence = 0;       // 0 for version 1
  uint64_t RollbackFloor = 0;  // 0 for version 1
  Bytes32 BinarySHA256{};
  Bytes32 ManifestSHA256{};
  Bytes32 InventorySHA256{};  // zero for version 1
  Bytes32 PublisherKeySHA256{};

  static constexpr auto Fields() {
    using base::Field;
    using R = Checkpoint;
    return std::tuple{Field("schema", &R::Schema),
                      Field("executable", &R::Executable),
                      Field("manifestVersion", &R::ManifestVersion),
                      Field("pluginVersion", &R::PluginVersion),
                      Field("sequence", &R::Sequence),
                      Field("rollbackFloor", &R::RollbackFloor),
                      Field("binarySha256", &R::BinarySHA256),
                      Field("manifestSha256", &R::ManifestSHA256),
                      Field("inventorySha256", &R::InventorySHA256),
                      Field("publisherKeySha256", &R::PublisherKeySHA256)};
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Whether a path is absolute and unchanged by lexical cleaning.
bool IsAbsoluteClean(std::string_view path);

// The validity rules, applied before every write and after every read. Texts: "invalid remote
// plugin checkpoint identity", "legacy remote plugin checkpoint carries v2 state", "invalid v2
// remote plugin checkpoint", "unsupported remote plugin checkpoint version".
[[nodiscard]] base::Error ValidateCheckpoint(const Checkpoint& c);

// The file's bytes for c: valid, checksummed, canonical, at most 65,536 bytes.
base::Result<std::vector<uint8_t>> EncodeCheckpoint(const Checkpoint& c);

// The checkpoint a file's bytes hold. Texts: "remote plugin checkpoint has invalid size", "decode
// remote plugin checkpoint: <cause>", "remote plugin checkpoint is not canonical", the validity
// texts, "remote plugin checkpoint checksum mismatch".
base::Result<Checkpoint> DecodeCheckpoint(std::span<const uint8_t> bytes);

}  // namespace torvelin::plugin::truststate
