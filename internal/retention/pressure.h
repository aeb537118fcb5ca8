#pragma once
// Store pressure: the store's size on disk against its cap (StoreMaxGB of the retention
// settings), the emergency-quota gate the store consults before every append, and the pressure
// sweep that reclaims space once the store is over its high watermark.
//
// Sizes: a settings gigabyte is 2^30 bytes. A byte threshold is fraction x cap x 2^30 computed in
// floating point (fraction and cap multiplied first) and truncated toward zero; a limit is reached
// at or above it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/blobstore/blob_store.h"
#include "internal/retention/gc_report.h"
#include "internal/retention/retention_config.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

inline constexpr double kBytesPerGB = 1073741824.0;

// The refusal of the emergency-quota gate; callers test for it by identity.
inline const base::Error ErrStoreEmergencyQuota =
    base::NewError("retention: store emergency quota exceeded; new ingestion refused");

// A gate called before every append (tcf::Store::IngestGate): an error refuses the append.
using IngestGate = std::function<base::Error()>;

// Bytes of the files under a store root, by area. Total is the sum of the other four.
struct StoreSize {
  std::int64_t Total = 0;
  std::int64_t Events = 0;     // events/ except events/.compacted/: the active logs
  std::int64_t Compacted = 0;  // events/.compacted/: the compacted archives
  std::int64_t Blobs = 0;      // blobs/
  std::int64_t Other = 0;      // records, side files, markers

  friend bool operator==(const StoreSize&, const StoreSize&) = default;
};

// Pressure figures of one measurement. Without a cap (StoreMaxGB <= 0) every figure after
// EventLogBytes is zero or false; a watermark or quota of 0 or less leaves its own figures so.
struct PressureState {
  std::int64_t Bytes = 0;             // Total
  std::int64_t ReclaimableBytes = 0;  // Compacted
  std::int64_t PinnedBytes = 0;       // Total - Compacted
  std::int64_t EventLogBytes = 0;     // Events
  std::int64_t MaxBytes = 0;
  std::int64_t HighWatermarkBytes = 0;
  std::int64_t EmergencyBytes = 0;
  bool OverHighWatermark = false;     // Bytes >= HighWatermarkBytes
  bool OverEmergency = false;         // Bytes >= EmergencyBytes
  bool WatermarkUnreachable = false;  // PinnedBytes >= HighWatermarkBytes

  friend bool operator==(const PressureState&, const PressureState&) = default;
};

// gigabytes x 2^30 (gigabytes being fraction x cap, already multiplied), truncated toward zero.
// Values beyond the 64-bit range, and NaN, give the largest count (a limit never reached).
std::int64_t GigabytesToBytes(double gigabytes);

struct PressureCheck {
  StoreSize Size;
  bool Over = false;  // limit > 0 and Size.Total >= limit
};

// Measures the tree under root without following links: every entry that is not a directory
// counts with its own size. Entries and folders that cannot be read are passed over (a folder's
// contents with it), so a missing root measures 0; no failure is reported.
PressureCheck CheckPressure(const std::string& root, std::int64_t limit);

PressureState ComputePressureState(const StoreSize& size, const Config& settings);

// Without a cap or quota (either 0 or less) the gate admits everything and never calls
// size_source. Otherwise each call reads size_source once and refuses with
// ErrStoreEmergencyQuota at or above StoreEmergencyQuota x StoreMaxGB x 2^30 bytes. size_source
// is called from every appending task at once and must be thread-safe.
IngestGate EmergencyQuotaGate(const Config& settings, std::function<std::int64_t()> size_source);

// Whether every peer has acknowledged an artifact, so that its history before a snapshot may
// leave the active log.
class PeerAckGate {
 public:
  virtual ~PeerAckGate() = default;
  virtual bool AllPeersAcked(std::string_view kind, std::string_view artifact_id) const = 0;
};

// The only gate there is: never acknowledged.
struct NoPeerAck final : PeerAckGate {
  bool AllPeersAcked(std::string_view, std::string_view) const override { return false; }
};

struct ForcedSnapshots {
  int Created = 0;
  base::Error Err;
};

// A snapshot of every artifact (pinned ones included) whose last event exists and is neither a
// snapshot nor a baseline, kinds memory, skill, tool, conversation in this order. The context is
// tested only at the start. Read and snapshot failures are passed over; a listing failure ends
// it with "retention: list <kind>: <cause>" and the count so far.
ForcedSnapshots ForceSnapshotsAll(const base::Context& ctx, tcf::Store& store,
                                  base::Clock& clock = base::RealClock());

// Whether the blob folder holds at least one regular file. No root configured, or a root that
// does not exist, is false; other walk failures are returned.
base::Result<bool> BlobStoreHasFiles(const blobstore::Store& blobs);

// Reclaims space, in phases, asking still_over between them (at most twice):
//   1. with AttachmentsOnly and a blob folder holding files: attachment eviction (reason
//      "pressure") and blob collection; done when still_over answers false;
//   2. with a finite KeepLastNSnapshots: ForceSnapshotsAll, then, when still_over answers true,
//      a prune of every artifact at its newest snapshot (no peer acknowledgement asked; pinned
//      artifacts are never pruned).
// The report has DryRun false. Per-artifact failures are logged at warning level and passed
// over; listing, blob-walk, blob-collection and snapshot-phase errors and a cancelled context end
// the sweep. A missing still_over counts as "still over".
GCRunResult RunPressureSweep(const base::Context& ctx, tcf::Store& store,
                             const blobstore::Store& blobs, const std::function<bool()>& still_over,
                             const Config& settings, base::Logger& logger = base::DiscardLogger(),
                             base::Clock& clock = base::RealClock());

}  // namespace torvelin::retention
