#pragma once
// The durable cursor store: for every inbound stream (remote identity, stream identifier, stream
// epoch) the last cursor this device has fully committed, one small checksummed JSON file per
// stream ("cursor-<key digest>.json"), moved only by compare-and-swap so that a crash or a second
// process can never move a stream backwards, skip a batch or apply one twice.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/privatefs/root.h"
#include "internal/remote/inboundstore/records.h"

namespace torvelin::remote::inboundstore {

inline const base::Error ErrInvalidDurableCursorState =
    base::NewError("daemon: invalid durable cursor state");
inline const base::Error ErrDurableCursorNotFound =
    base::NewError("daemon: durable cursor not found");
inline const base::Error ErrDurableCursorConflict =
    base::NewError("daemon: durable cursor compare-and-swap conflict");
// Every read failure of a record wraps this one.
inline const base::Error ErrDurableCursorCorrupt =
    base::NewError("daemon: durable cursor state is corrupt");

inline constexpr std::string_view kDurableCursorLockName = ".durable-cursors.lock";
inline constexpr size_t kMaxDurableCursorRecordBytes = 16384;

struct DurableCursorKey {
  std::string RemoteIdentity;
  std::string StreamID;
  std::string StreamEpoch;
  friend bool operator==(const DurableCursorKey&, const DurableCursorKey&) = default;
};

struct DurableCursorState {
  std::string Cursor;
  std::string CursorDigest;  // SHA-256 hex of Cursor when Position is not 0
  uint64_t Position = 0;     // stream events up to Cursor; 0 on a stream without positions
  uint64_t Revision = 0;     // set by the store; 0 in a proposed next state
  friend bool operator==(const DurableCursorState&, const DurableCursorState&) = default;
};

// Where a stream was bootstrapped from a relay checkpoint.
struct DurableCheckpointSeed {
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;  // equals CheckpointCoverage
  std::string CheckpointEventID;
  std::string CheckpointEventHash;
  std::string CheckpointAlignmentHash;
  std::string CheckpointGeneration;
  uint64_t CheckpointPosition = 0;
  uint64_t CheckpointCoverage = 0;
  friend bool operator==(const DurableCheckpointSeed&, const DurableCheckpointSeed&) = default;
};

// One stream file.
struct DurableCursorRecord {
  uint64_t Version = 0;
  std::string KeyDigest;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  uint64_t Revision = 0;
  std::string BootstrapCheckpointEventID;
  std::string BootstrapCheckpointEventHash;
  std::string BootstrapCheckpointAlignmentHash;
  std::string BootstrapCheckpointGeneration;
  uint64_t BootstrapCheckpointPosition = 0;
  uint64_t BootstrapCheckpointCoverage = 0;
  std::string BootstrapCursor;
  std::string BootstrapCursorDigest;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = DurableCursorRecord;
    return std::tuple{
        Field("version", &R::Version),
        Field("key_digest", &R::KeyDigest),
        Field("cursor", &R::Cursor),
        Field("cursor_digest", &R::CursorDigest),
        Field("position", &R::Position, kOmitEmpty),
        Field("revision", &R::Revision),
        Field("bootstrap_checkpoint_event_id", &R::BootstrapCheckpointEventID, kOmitEmpty),
        Field("bootstrap_checkpoint_event_hash", &R::BootstrapCheckpointEventHash, kOmitEmpty),
        Field("bootstrap_checkpoint_alignment_hash", &R::BootstrapCheckpointAlignmentHash,
              kOmitEmpty),
        Field("bootstrap_checkpoint_generation", &R::BootstrapCheckpointGeneration, kOmitEmpty),
        Field("bootstrap_checkpoint_position", &R::BootstrapCheckpointPosition, kOmitEmpty),
        Field("bootstrap_checkpoint_coverage", &R::BootstrapCheckpointCoverage, kOmitEmpty),
        Field("bootstrap_cursor", &R::BootstrapCursor, kOmitEmpty),
        Field("bootstrap_cursor_digest", &R::BootstrapCursorDigest, kOmitEmpty),
        Field("checksum", &R::Checksum)};
  }

  DurableCursorState State() const { return {Cursor, CursorDigest, Position, Revision}; }
  // The seed the record carries, when any bootstrap member is set.
  std::optional<DurableCheckpointSeed> Seed() const;
};

[[nodiscard]] base::Error ValidateDurableCursorKey(const DurableCursorKey& key);
[[nodiscard]] base::Error ValidateDurableCursorValue(std::string_view cursor,
                                                     std::string_view digest, uint64_t position,
                                                     uint64_t revision, bool require_revision);
inline base::Error ValidateDurableCursorValue(const DurableCursorState& s, bool require_revision) {
  return ValidateDurableCursorValue(s.Cursor, s.CursorDigest, s.Position, s.Revision,
                                    require_revision);
}
[[nodiscard]] base::Error ValidateDurableCheckpointSeed(const DurableCheckpointSeed& seed);
base::Result<std::string> DurableCursorKeyDigest(const DurableCursorKey& key);

std::string DurableCursorChecksum(const DurableCursorRecord& rec);
// Checks and checksums the record, then encodes it ("daemon: invalid durable cursor state").
base::Result<std::string> EncodeDurableCursorRecord(DurableCursorRecord rec);
// Every failure wraps ErrDurableCursorCorrupt.
base::Result<DurableCursorRecord> DecodeDurableCursorRecord(std::string_view data,
                                                            std::string_view expected_digest);

class DurableCursorStore {
 public:
  explicit DurableCursorStore(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  base::Result<DurableCursorState> Load(const DurableCursorKey& key);
  // expected absent: no record may exist yet.
  base::Result<DurableCursorState> CompareAndSwap(const DurableCursorKey& key,
                                                  const std::optional<DurableCursorState>& expected,
                                                  const DurableCursorState& next);
  base::Result<DurableCursorState> CompareAndSwapSpan(
      const DurableCursorKey& key, const std::optional<DurableCursorState>& expected,
      const DurableCursorState& next, uint16_t span);
  base::Result<DurableCursorState> SeedFromCheckpoint(const DurableCursorKey& key,
                                                      const DurableCheckpointSeed& seed);
  base::Result<bool> IsCurrentCheckpointSeed(const DurableCursorKey& key,
                                             const DurableCursorState& state);
  base::Result<DurableCursorState> RepairFromCompletedDurable(const InboundDurableCompletion& c);

 private:
  [[nodiscard]] base::Error Framed(const std::function<base::Error(privatefs::Root&)>& fn);

  std::string root_;
  std::mutex mu_;
};

}  // namespace torvelin::remote::inboundstore
