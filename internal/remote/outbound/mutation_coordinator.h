#pragma once
// The remote mutation coordinator: one rescan marker (rescan_marker.h) per scope, and the
// operations that move it between clean and dirty. Every change is a read-modify-write under the
// scope's lock file (the marker's name + ".lock", 10 s), so tasks and processes on one folder
// exclude each other; the listing of dirty scopes takes no lock and relies on the two slots.
//
// The outbox brackets each live append with Begin (the scope turns dirty) and Complete (it turns
// clean again when it was clean before), holding the lock in between: a crash after the event
// exists but before it is safely queued leaves the scope dirty with the mutation bit. Each
// operation that marks the scope dirty raises its mutation generation, so a recovery based on an
// older generation can never clean a marker that received a newer mutation meanwhile.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/filelock/lock.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/outbound/rescan_marker.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::outbound {

struct RemoteCheckpointObligationV1;

inline constexpr base::Duration kRescanLockTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kAccountScope = "account";

extern const base::Error ErrRescanTransactionClosed;    // "remote rescan: transaction closed"
extern const base::Error ErrRescanUnavailable;          // "remote rescan: coordinator unavailable"
extern const base::Error ErrRescanUnsafeEntry;          // "remote rescan: unsafe marker entry"
extern const base::Error ErrRescanBindingMismatch;      // "... marker filename binding mismatch"
extern const base::Error ErrRescanInvalidCutover;       // "remote rescan: invalid security cutover"
extern const base::Error ErrRescanInvalidCompletion;    // "... invalid recovery completion"
extern const base::Error ErrRescanInvalidSatisfaction;  // "... invalid checkpoint satisfaction"
extern const base::Error ErrRescanInvalidTarget;  // "remote rescan: invalid checkpoint target"
extern const base::Error ErrRescanInvalidTargetDigest;  // "... invalid checkpoint target digest"

// The scope a marker is kept for: the empty scope is "account"; any other must be single-line
// text of at most 256 bytes, else ErrMarkerInvalidScope.
base::Result<std::string> RescanScope(std::string_view scope);

class RemoteMutationCoordinator;

// One open mutation of a scope, holding the scope's lock until Complete or Close.
class RemoteMutation {
 public:
  RemoteMutation() = default;
  RemoteMutation(RemoteMutation&&) noexcept = default;
  RemoteMutation& operator=(RemoteMutation&&) noexcept = default;
  // Releases a lock still held (as Close, ignoring its failure).
  ~RemoteMutation() { (void)Close(); }

  // Cleans the marker again when it was clean before Begin; releases the lock either way.
  [[nodiscard]] base::Error Complete();
  // Releases the lock, leaving the marker as Begin wrote it; nothing after Complete.
  [[nodiscard]] base::Error Close();

  const RemoteRescanMarkerV1& Marker() const { return marker_; }

 private:
  friend class RemoteMutationCoordinator;
  filelock::Lock lock_;
  std::string path_;
  RemoteRescanMarkerV1 marker_;  // as last written
  int slot_ = 0;                 // where it was written
  bool was_dirty_ = false;
};

struct RemoteRescanLookup {
  RemoteRescanMarkerV1 Marker;
  bool Found = false;
};

class RemoteMutationCoordinator {
 public:
  std::string Root;  // the folder of the marker files; the outbox's "rescan-markers"

  // Marks the scope dirty for the append of event and holds its lock.
  base::Result<RemoteMutation> Begin(std::string_view scope,
                                     const plugin::proto::RemoteEvent& event);
  // The dirty markers, sorted by scope. Any unreadable or misplaced marker fails the listing.
  base::Result<std::vector<RemoteRescanSnapshot>> ListDirty();
  // Neither creates the folder nor a marker.
  base::Result<bool> IsDirty(std::string_view scope);
  base::Result<RemoteRescanLookup> Snapshot(std::string_view scope);
  [[nodiscard]] base::Error RequireCheckpoint(std::string_view scope);
  [[nodiscard]] base::Error RequireSecurityCutover(std::string_view scope,
                                                   const securityepoch::SecurityEpoch& epoch);
  // Whether the scope is clean for generation (the mutation generation recovery was based on).
  base::Result<bool> CompleteRecovery(std::string_view scope, uint64_t generation);
  // Clears the checkpoint bit of a dirty marker still at generation.
  base::Result<bool> SatisfyCheckpoint(std::string_view scope, uint64_t generation);
  // Aims the target of a dirty marker that owes a checkpoint at the verified checkpoint made for
  // its mutation generation (head and security generation); nothing else changes.
  base::Result<bool> BindCheckpointTarget(const RemoteCheckpointObligationV1& obligation);

 private:
  std::string PathOf(std::string_view scope) const;
};

}  // namespace torvelin::remote::outbound
