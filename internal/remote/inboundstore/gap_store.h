#pragma once
// The durable gap spool: deliveries that wait for a missing parent event stay on disk, one
// checksummed canonical JSON file per delivery ("gap-<key digest>.json"), with a selector naming
// the blocked event and the parent hash it waits for. The selector only moves forward; a gap
// disappears only when it is resolved with its delivery's identifier. At most 1,024 files and
// 256 MiB in all.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/privatefs/root.h"
#include "internal/remote/inboundstore/records.h"

namespace torvelin::remote::inboundstore {

inline const base::Error ErrInvalidDurableGap = base::NewError("daemon: invalid durable gap");
inline const base::Error ErrDurableGapNotFound = base::NewError("daemon: durable gap not found");
inline const base::Error ErrDurableGapConflict = base::NewError("daemon: durable gap conflict");
inline const base::Error ErrDurableGapSpoolFull = base::NewError("daemon: durable gap spool full");
// Every read failure of a gap file wraps this one.
inline const base::Error ErrCorruptDurableGap = base::NewError("daemon: corrupt durable gap");

inline constexpr std::string_view kDurableGapLockName = ".durable-gaps.lock";
inline constexpr size_t kMaxGapRecordBytes = 34603008;  // 33 MiB
inline constexpr size_t kMaxGapFiles = 1024;
inline constexpr uint64_t kMaxGapSpoolBytes = 268435456;  // 256 MiB
inline constexpr size_t kMaxGapEventBytes = 4194304;      // 4 MiB

struct DurableGapKey {
  std::string RemoteIdentity;
  std::string StreamID;
  std::string StreamEpoch;
  uint64_t Position = 0;  // the stream position at the end of the delivery
  friend bool operator==(const DurableGapKey&, const DurableGapKey&) = default;
};

struct DurableGap {
  DurableGapKey Key;
  proto::RemoteInboundDeliveryV2 Delivery;
  std::string MissingParentHash;
  uint16_t MissingEventIndex = 0;
  base::Time CreatedAt;
};

struct DurableGapRecord {
  uint64_t Version = 0;
  std::string KeyDigest;
  std::string RemoteIdentity;
  std::string StreamID;
  std::string StreamEpoch;
  uint64_t Position = 0;
  proto::RemoteInboundDeliveryV2 Delivery;
  std::string MissingParentHash;
  uint16_t MissingEventIndex = 0;
  base::Time CreatedAt;
  std::string Checksum;

  static constexpr auto Fields() {
    using base::Field;
    using R = DurableGapRecord;
    return std::tuple{Field("version", &R::Version),
                      Field("key_digest", &R::KeyDigest),
                      Field("remote_identity", &R::RemoteIdentity),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("position", &R::Position),
                      Field("delivery", &R::Delivery),
                      Field("missing_parent_hash", &R::MissingParentHash),
                      Field("missing_event_index", &R::MissingEventIndex, base::kOmitEmpty),
                      Field("created_at", &R::CreatedAt),
                      Field("checksum", &R::Checksum)};
  }
};

bool ValidDurableGapDigest(std::string_view s);
[[nodiscard]] base::Error ValidateDurableGapKey(const DurableGapKey& key);
base::Result<std::string> DurableGapKeyDigest(const DurableGapKey& key);
[[nodiscard]] base::Error ValidateDurableGapRecord(const DurableGapRecord& rec,
                                                   std::string_view expected_digest);
std::string DurableGapChecksum(const DurableGapRecord& rec);
base::Result<std::string> EncodeDurableGapRecord(DurableGapRecord rec);
// Every failure wraps ErrCorruptDurableGap.
base::Result<DurableGapRecord> DecodeDurableGapRecord(std::string_view data,
                                                      std::string_view expected_digest);
// Both encode and the encodings are byte-identical.
bool SameDurableGapDelivery(const proto::RemoteInboundDeliveryV2& a,
                            const proto::RemoteInboundDeliveryV2& b);

class DurableGapStore {
 public:
  explicit DurableGapStore(std::string root, base::Clock& clock = base::RealClock())
      : root_(std::move(root)), clock_(&clock) {}

  const std::string& Root() const { return root_; }

  // index: the blocked event (0 when not given).
  base::Result<DurableGap> Put(const DurableGapKey& key,
                               const proto::RemoteInboundDeliveryV2& delivery,
                               const std::string& missing_parent_hash,
                               std::optional<uint16_t> index = std::nullopt);
  base::Result<DurableGap> AdvanceSelector(const DurableGapKey& key,
                                           const proto::RemoteInboundDeliveryV2& delivery,
                                           const std::string& current_parent,
                                           uint16_t current_index, const std::string& next_parent,
                                           uint16_t next_index);
  base::Result<DurableGap> Load(const DurableGapKey& key);
  [[nodiscard]] base::Error Resolve(const DurableGapKey& key, const std::string& delivery_id);
  // Sorted by identity, stream, epoch, position.
  base::Result<std::vector<DurableGap>> List();

 private:
  [[nodiscard]] base::Error Framed(const std::function<base::Error(privatefs::Root&)>& fn);
  base::Result<DurableGapRecord> BuildRecord(const DurableGapKey& key, const std::string& digest,
                                             const proto::RemoteInboundDeliveryV2& delivery,
                                             const std::string& parent, uint16_t index);

  std::string root_;
  base::Clock* clock_;
  std::mutex mu_;
};

}  // namespace torvelin::remote::inboundstore
