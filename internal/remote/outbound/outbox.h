#pragma once
// The durable outbox: every sealed event the remote publisher accepted stays here, one file per
// event (outbox_entry.h), until the relay has committed it, across crashes and restarts.
//
// Folder layout under Root (the state directory's "outbox"): the pending entries; "dead" with the
// tombstones of events that must never go out; "staged" with the sealed bodies of large retained
// checkpoints (the remote runner's transfer root: it writes them, the outbox checks, keeps and
// removes them, and leaves its "inbound" folder and partial files alone); "rescan-markers" of the
// mutation coordinator; the publisher's "checkpoint-obligations".
//
// Caps: 25,000 entries, 8 MiB per entry and 128 MiB in all, tested against the accounting held in
// memory, net of the entries a retained event replaces. A live append marks its scope dirty
// (Begin) before it writes and clean again (Complete) after, so a crash in between leaves the
// scope for the canonical recovery. A retained append writes its entry before it removes the
// entries of its slot it replaces; a crash between the two is repaired by Init's compaction, which
// keeps the highest sequence per slot.
//
// Every operation but List holds the outbox mutex for its whole run; lock order: the outbox mutex,
// then a scope's marker lock. An index by event ID, by retained slot and of the dead-letter
// names is rebuilt by Init and kept by every change, so an append reads no folder.
//
// Every open of an entry, dead letter or staged file is handle-relative through one private root
// (no links, regular single-link files, bounded reads).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/privatefs/root.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/outbox_entry.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::outbound {

inline constexpr int kOutboxMaxEntries = 25000;
inline constexpr int64_t kOutboxMaxEntryBytes = 8388608;
inline constexpr int64_t kOutboxMaxPendingBytes = 134217728;
inline constexpr int64_t kOutboxListMaxBytes = 33554432;
inline constexpr base::Duration kOutboxWarnInterval = std::chrono::seconds(60);
inline constexpr int kOutboxWarnEntries = 5000;
inline constexpr int64_t kOutboxWarnBytes = 67108864;
inline constexpr int kDeadTombstoneMaxCount = 10000;
inline constexpr int64_t kDeadTombstoneMaxTotalBytes = 33554432;

extern const base::Error ErrOutboxRecoveryTombstone;  // "... recovery event has terminal tombstone"
extern const base::Error
    ErrOutboxAuthorityConflict;  // "... authority conflicts with canonical ..."
extern const base::Error ErrOutboxRecoveryNotPending;  // "outbox: recovery event is not pending"
extern const base::Error ErrOutboxRecoveryAuthorityUnavailable;  // "... seal authority unavailable"

// An entry read from its file: the entry when valid, and the bytes charged to the reader.
struct OutboxEntryRead {
  std::optional<OutboxEntry> Entry;
  int64_t Charged = 0;
};
// Reads the pending entry name below dir (its staged files under "staged"), at most max_bytes.
OutboxEntryRead ReadOutboxEntryFile(const privatefs::Root& dir, std::string_view name,
                                    int64_t max_bytes);

// What AppendForPublish answers: the authoritative pending event, and whether publication must
// wait (the scope owes a rescan, or any error).
struct PublishAppend {
  plugin::proto::RemoteEvent Event;
  bool Held = true;
  base::Error Err;
};

struct PendingObservation {
  uint64_t Count = 0;
  base::Duration Age{};
  bool Found = false;
  uint64_t DeadLetters = 0;  // events with a file in "dead"
};

struct OldestPending {
  base::Duration Age{};
  bool Found = false;
};

class Outbox {
 public:
  std::string Root;
  base::Logger* Logger = nullptr;  // nothing is logged when null
  base::Clock* Clock = nullptr;    // the real clock when null
  // Zero or negative takes the default in Init.
  int MaxEntries = 0;
  int64_t MaxEntryBytes = 0;
  int64_t MaxPendingBytes = 0;
  int64_t ListMaxBytes = 0;
  base::Duration WarnInterval{};

  // Prepares the folders, rebuilds the sequence, accounting and index from the files, compacts
  // superseded retained entries and reconciles the staged payloads.
  [[nodiscard]] base::Error Init();
  // The live append, its appended flag dropped.
  [[nodiscard]] base::Error Append(const plugin::proto::RemoteEvent& event);
  // Drops the pending entries of an event (committed, or covered by a checkpoint).
  [[nodiscard]] base::Error Remove(std::string_view event_id);
  // Whether the event has a pending entry; true when the index cannot be read.
  bool HoldsPending(std::string_view event_id);
  // The pending entries in sequence order within the read budget; takes no lock.
  base::Result<std::vector<OutboxEntry>> List();
  // Drops the staged payload files no pending entry references.
  [[nodiscard]] base::Error ReconcileStagedPayloads();

  // Moves every pending file of the event into "dead" as a tombstone.
  [[nodiscard]] base::Error Deadletter(std::string_view event_id);
  // Rewrites leftover dead-letter payloads as tombstones and enforces the tombstone bounds;
  // reports by logging only.
  void SweepDeadLetters();
  // Dead-letters every valid pending entry of a revoked project; how many were moved.
  base::Result<int> PurgeProject(std::string_view project_id);

  PublishAppend AppendForPublish(const plugin::proto::RemoteEvent& event);
  base::Result<plugin::proto::RemoteEvent> AppendRecovered(const plugin::proto::RemoteEvent& event,
                                                           bool allow_append);
  // Marks the event's scope for rescan; takes only the scope's marker lock.
  [[nodiscard]] base::Error RequireCanonicalRecovery(const plugin::proto::RemoteEvent& event);
  // Removes the scope's entries sealed under a generation strictly older than target, once the
  // scope's marker demands a cutover rescan for exactly target; how many were removed.
  base::Result<int> PurgeSecurityScope(std::string_view scope_id,
                                       const securityepoch::SecurityEpoch& target);
  base::Result<PendingObservation> PendingSnapshot(base::Time now);
  base::Result<OldestPending> OldestPendingAge(base::Time now);
  // The scopes' rescan markers once Init has prepared them; null before.
  RemoteMutationCoordinator* RescanCoordinator() {
    return has_coordinator_.load() ? &mutations_ : nullptr;
  }

 private:
  struct AppendOutcome {
    bool Appended = false;
    base::Error Err;
  };

  int EffMaxEntries() const { return MaxEntries > 0 ? MaxEntries : kOutboxMaxEntries; }
  int64_t EffMaxEntryBytes() const {
    return MaxEntryBytes > 0 ? MaxEntryBytes : kOutboxMaxEntryBytes;
  }
  int64_t EffMaxPendingBytes() const {
    return MaxPendingBytes > 0 ? MaxPendingBytes : kOutboxMaxPendingBytes;
  }
  int64_t EffListMaxBytes() const { return ListMaxBytes > 0 ? ListMaxBytes : kOutboxListMaxBytes; }
  base::Duration EffWarnInterval() const {
    return WarnInterval > base::Duration{} ? WarnInterval : kOutboxWarnInterval;
  }

  // The open outbox folder; with create set it is made (and repaired) when missing.
  base::Result<privatefs::Root> OpenDir(bool create);
  base::Error BuildIndexLocked(const privatefs::Root& dir) TV_REQUIRES(mu_);
  base::Error EnsureIndexLocked() TV_REQUIRES(mu_);
  AppendOutcome AppendEvent(const plugin::proto::RemoteEvent& event, bool live);
  std::vector<std::string> FindFilesLocked(std::string_view event_id) const TV_REQUIRES(mu_);
  bool HasDeadLocked(std::string_view event_id) const TV_REQUIRES(mu_);
  OutboxEntryRead ReadEntryLocked(std::string_view name) TV_REQUIRES(mu_);
  base::Error RemovePendingFilesLocked(const std::vector<std::string>& names) TV_REQUIRES(mu_);
  void ForgetPendingFileLocked(const std::string& name) TV_REQUIRES(mu_);
  void TrackPendingFileLocked(const std::string& name, int64_t size,
                              const std::optional<RetainedOutboxSlot>& slot) TV_REQUIRES(mu_);
  base::Error RemoveStagedPayloadLocked(const plugin::proto::RemoteEvent& event) TV_REQUIRES(mu_);
  base::Error CompactSupersededRetainedLocked() TV_REQUIRES(mu_);
  base::Error ReconcileStagedPayloadsLocked() TV_REQUIRES(mu_);
  std::vector<std::string> SupersededLocked(const plugin::proto::RemoteEvent& event)
      TV_REQUIRES(mu_);
  void MaybeWarnLocked() TV_REQUIRES(mu_);
  base::Time Now();

  base::Error MovePendingToDeadLocked(const std::string& name) TV_REQUIRES(mu_);
  base::Error RewriteDeadTombstoneInPlace(const std::string& name, uint64_t seq,
                                          const std::string& event_id) TV_REQUIRES(mu_);
  int CompactDeadFilesLocked(base::Error* first) TV_REQUIRES(mu_);
  int PruneDeadTombstonesLocked(int max_count, int64_t max_bytes, base::Error* first)
      TV_REQUIRES(mu_);
  void EnforceDeadTombstoneBoundsLocked() TV_REQUIRES(mu_);

  base::Result<plugin::proto::RemoteEvent> PendingRecoveryAuthority(
      const plugin::proto::RemoteEvent& event);
  base::Error ValidatePendingInventoryLocked() TV_REQUIRES(mu_);
  base::Result<OldestPending> OldestPendingAgeLocked(base::Time now) TV_REQUIRES(mu_);

  base::Mutex mu_;
  bool initialized_ TV_GUARDED_BY(mu_) = false;
  uint64_t seq_ TV_GUARDED_BY(mu_) = 0;
  int count_ TV_GUARDED_BY(mu_) = 0;
  int64_t pending_bytes_ TV_GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> pending_sizes_ TV_GUARDED_BY(mu_);
  base::Time last_warn_ TV_GUARDED_BY(mu_);
  std::atomic<bool> has_coordinator_{false};  // set by Init once mutations_ has its root
  RemoteMutationCoordinator mutations_;

  // Read lock-free by List: set by the first operation that opens the folder, then kept.
  base::Mutex dir_mu_;
  privatefs::Root dir_ TV_GUARDED_BY(dir_mu_);

  // The index: every pending name (parsing, not a folder) by event ID, the valid retained
  // entries by slot, and every dead-letter name by event ID.
  bool indexed_ TV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::set<std::string>, std::less<>> pending_by_event_ TV_GUARDED_BY(mu_);
  std::map<RetainedOutboxSlot, std::set<std::string>> by_slot_ TV_GUARDED_BY(mu_);
  std::map<std::string, RetainedOutboxSlot> slot_of_ TV_GUARDED_BY(mu_);
  std::map<std::string, std::string> staged_of_ TV_GUARDED_BY(mu_);  // name -> staged file ID
  std::map<std::string, std::set<std::string>, std::less<>> dead_by_event_ TV_GUARDED_BY(mu_);
};

namespace testing {
// Called with the name of each durable step of an append ("append-begun", "append-written",
// "append-superseded", "append-completing") and of a dead-letter move ("deadletter-renamed",
// "deadletter-truncated"); crash tests stop the process there. Empty: nothing is called.
void SetOutboxStepHook(std::function<void(std::string_view step)> hook);
}  // namespace testing

}  // namespace torvelin::remote::outbound
