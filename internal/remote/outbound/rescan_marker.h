#pragma once
// The rescan marker of one scope: whether outbound events of the scope may be missing from the
// relay. A binary file of exactly 8,192 bytes, two 4,096-byte slots; each change is written into
// the slot that does not hold the current record, and the slot with the higher record sequence
// wins, so a write torn by a crash leaves the previous record current. Each slot carries its own
// SHA-256 under "torvelin/remote-rescan-marker/v1".
//
// A new marker is built whole beside its final name (NAME.tmp: slot 0 holding the first record,
// slot 1 zero), flushed, and moved into place without replacing anything, then the folder is
// flushed: a crash during creation leaves either no marker or a complete one, never a file whose
// slots are both invalid (which nothing could repair). The functions here take no lock; the
// coordinator (mutation_coordinator.h) calls them with the scope's lock file held.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::remote::outbound {

using Bytes32 = std::array<uint8_t, 32>;

inline constexpr uint32_t kRescanReasonMutation = 1;
inline constexpr uint32_t kRescanReasonCheckpoint = 2;
inline constexpr uint32_t kRescanReasonSecurityCutover = 4;

inline constexpr size_t kMarkerSlotBytes = 4096;
inline constexpr size_t kMarkerFileBytes = 2 * kMarkerSlotBytes;
inline constexpr std::string_view kMarkerTag = "torvelin/remote-rescan-marker/v1";
inline constexpr std::string_view kMarkerExt = ".marker";
// The name a marker is built under before it is moved into place (its name + this).
inline constexpr std::string_view kMarkerBuildSuffix = ".tmp";

inline constexpr std::string_view kMarkerClean = "clean";
inline constexpr std::string_view kMarkerDirty = "dirty";

extern const base::Error ErrMarkerInvalid;             // "remote rescan: invalid marker"
extern const base::Error ErrMarkerInvalidSlot;         // "remote rescan: invalid slot"
extern const base::Error ErrMarkerChecksumMismatch;    // "remote rescan: checksum mismatch"
extern const base::Error ErrMarkerInvalidScope;        // "remote rescan: invalid scope"
extern const base::Error ErrMarkerInvalidTarget;       // "... invalid target identity"
extern const base::Error ErrMarkerInvalidState;        // "remote rescan: invalid state"
extern const base::Error ErrMarkerInvalidRecoveryGen;  // "... invalid recovery generation"
extern const base::Error ErrMarkerCorrupt;             // "remote rescan: corrupt marker"
extern const base::Error ErrMarkerBothSlotsInvalid;    // "remote rescan: both slots invalid"
extern const base::Error ErrMarkerEquivocal;           // "remote rescan: equivocal slots"
extern const base::Error ErrMarkerScopeMismatch;       // "remote rescan: scope mismatch"

struct RemoteRescanMarkerV1 {
  uint16_t Version = 0;
  std::string ScopeID;
  std::string State;  // kMarkerClean or kMarkerDirty
  uint32_t ReasonFlags = 0;
  uint64_t MutationGeneration = 0;
  uint64_t CompletedGeneration = 0;
  uint64_t TargetAccessGeneration = 0;
  Bytes32 TargetAccessSetHash{};
  Bytes32 TargetSecurityBarrierID{};
  uint64_t TargetSecurityGeneration = 0;
  std::string TargetKeyMode;
  uint64_t TargetKeyVersion = 0;
  std::string TargetArtifactID;
  std::string TargetBranchID;
  std::string TargetEventID;
  Bytes32 TargetEventHash{};
  uint64_t RecordSequence = 0;
  Bytes32 Checksum{};  // of the slot it was decoded from

  bool Dirty() const { return State == kMarkerDirty; }
  friend bool operator==(const RemoteRescanMarkerV1&, const RemoteRescanMarkerV1&) = default;
};

struct RemoteRescanSnapshot {
  RemoteRescanMarkerV1 Marker;
};

// The six target generation fields all empty, or complete (both generations and both hashes
// non-zero, and a key mode with its valid version).
bool IsRecoveryGeneration(const RemoteRescanMarkerV1& m);
// The marker's file name of a scope: hex SHA-256 of the scope text, then ".marker".
std::string MarkerFileName(std::string_view scope);

// 4,096 bytes, or ErrMarkerInvalid.
base::Result<std::string> EncodeMarkerSlot(const RemoteRescanMarkerV1& m);
// A slot's record, or the first of its decoding errors (the order is the format's).
base::Result<RemoteRescanMarkerV1> DecodeMarkerSlot(std::string_view slot);

struct LoadedMarker {
  RemoteRescanMarkerV1 Marker;
  int Slot = 0;  // the slot it came from
};
// The current record of the two slots of the file's bytes.
base::Result<LoadedMarker> PickMarkerSlot(std::string_view file);
// The current record of the marker file at path (links refused: ErrMarkerCorrupt).
base::Result<LoadedMarker> LoadMarker(const std::string& path);
// The same, and its ScopeID must be scope byte for byte.
base::Result<LoadedMarker> LoadMarkerForScope(const std::string& path, std::string_view scope);
// Creates the marker at path with its first record (clean, sequence 1) when no entry is there;
// removes what an interrupted creation left first.
[[nodiscard]] base::Error EnsureMarker(const std::string& path, std::string_view scope);
// Writes m into slot (0 or 1) of the existing marker at path, flushed before it returns.
[[nodiscard]] base::Error WriteMarkerSlot(const std::string& path, int slot,
                                          const RemoteRescanMarkerV1& m);

// The file operations that make a marker durable: one seam, so that a test can stop the process
// at a chosen step. The default does the real thing.
class MarkerFileOps {
 public:
  virtual ~MarkerFileOps() = default;
  // Creates name in dirfd exclusively (O_EXCL), for reading and writing, mode 0600.
  virtual base::Result<platform::UniqueFd> CreateExclusive(int dirfd, std::string_view name);
  // Opens the existing regular file name in dirfd for reading and writing (links refused).
  virtual base::Result<platform::UniqueFd> OpenExisting(int dirfd, std::string_view name);
  virtual base::Error Extend(int fd, size_t size);
  // Writes all of data at offset.
  virtual base::Error WriteAt(int fd, std::string_view data, size_t offset);
  virtual base::Error DataSync(int fd);
  virtual base::Error RenameNoReplace(int dirfd, std::string_view from, std::string_view to);
  virtual base::Error SyncDir(int dirfd);
};

// The operations in use (the real ones unless a test installed others).
std::shared_ptr<MarkerFileOps> MarkerOps();
namespace testing {
// Replaces the operations for the whole process; nullptr restores the real ones. Tests only.
void SetMarkerFileOps(std::shared_ptr<MarkerFileOps> ops);
}  // namespace testing

}  // namespace torvelin::remote::outbound
