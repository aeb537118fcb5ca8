#pragma once
// What the remote bridge remembers, in memory only, about this device's heads: which head of each
// artifact branch the relay was last given and under which recipient set, which retained states
// were too large to send, when a large conversation's retained baseline was last attempted, which
// branches the backfill sweep tried in vain, which devices are remote origins, and when a
// "remote.needs_baseline" notice was last raised for a branch. A restarted daemon seeds the head
// index from the store (every head unpublished) and starts every other record empty.
//
// Every record is keyed by HeadKey (artifact ID and normalised branch). Each operation takes the
// object's mutex for its own duration only: it is never held across a store read, a provider
// call, a seal or a notice, so it is a leaf lock below the engine's own.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/remote/bridge/providers.h"
#include "internal/tcf/core/records.h"
#include "internal/tcf/core/store.h"

namespace torvelin::remote::bridge {

// A large conversation gets at most one retained re-seal per branch and recipient set within
// this window.
inline constexpr base::Duration kLargeRetainedAttemptWindow = std::chrono::seconds(300);
// "remote.needs_baseline" is raised at most once per branch within this interval, and for at
// most this many branches (the oldest is forgotten first).
inline constexpr base::Duration kNeedsBaselineInterval = std::chrono::seconds(60);
inline constexpr std::size_t kNeedsBaselineMax = 256;
inline constexpr char kTopicNeedsBaseline[] = "remote.needs_baseline";

// The device IDs of a recipient list without the empty ones, sorted bytewise.
std::vector<std::string> RecipientDeviceIDs(std::span<const Recipient> recipients);
// Those IDs joined with "\n"; empty for an empty list (which never counts as a change).
std::string RecipientsFingerprint(std::span<const Recipient> recipients);

// The last head known for an artifact branch.
struct RepublishedHead {
  std::string HeadHash;
  std::string RecipientsFP;  // the recipient set it was sent under; empty when seeded
  bool Published = false;    // handed to the publisher in this process
};
using RepublishedHeadIndex = std::unordered_map<std::string, RepublishedHead>;

// The last retained baseline attempt of a conversation branch.
struct LargeRetainedAttempt {
  base::Time At;
  std::string RecipientsFP;
  std::string HeadHash;
};

// Every head of the store, unpublished with an empty fingerprint: main's headEventHash, then each
// branch head (a "main" entry replacing the first). Kinds in the store's order; a kind whose
// listing fails is left out. Empty without a store.
RepublishedHeadIndex BuildRemoteRepublishedHeadIndex(const tcf::Store* store);

class RemoteHeads {
 public:
  struct Config {
    base::Clock* Clock = nullptr;                // required
    std::function<std::string()> LocalDeviceID;  // this device's current ID; may be empty
    // The engine's event bus; unset: no notice is raised.
    std::function<void(const std::string& topic, const base::JsonValue& body)> Publish;
  };
  RemoteHeads(Config config, RepublishedHeadIndex seeded);
  RemoteHeads(const RemoteHeads&) = delete;
  RemoteHeads& operator=(const RemoteHeads&) = delete;

  // The head was handed to the publisher under fingerprint. Nothing for an empty artifact ID or
  // head hash.
  void MarkRepublishedLocalRemoteHead(std::string_view artifact_id, std::string_view branch,
                                      std::string_view head_hash, std::string_view fingerprint);

  // The retained state of head_hash was over the cap and not staged: the sweeps skip the branch
  // while its head is still head_hash. Nothing for an empty artifact ID or head hash.
  void MarkRetainedOversized(std::string_view artifact_id, std::string_view branch,
                             std::string_view head_hash);
  void ClearRetainedOversized(std::string_view artifact_id, std::string_view branch);

  // Whether the retained baseline of a large conversation waits: true while an attempt for the
  // same recipient set is younger than the window (its head is moved to the artifact's head);
  // otherwise a new attempt is recorded and the answer is false. A redaction forgets the attempt
  // and never waits; is_large (the engine's large-conversation test, which reads files) is asked
  // before the mutex is taken, and a conversation that is not large changes nothing.
  bool DeferLargeRetainedBaseline(std::string_view fingerprint, const tcf::Artifact& artifact,
                                  const tcf::Event& event, const std::function<bool()>& is_large);
  // A retained baseline of any conversation failed: recorded as an attempt now.
  void RecordRetainedBaselineFailure(std::string_view fingerprint, const tcf::Artifact& artifact,
                                     const tcf::Event& event);
  void CompleteLargeRetainedBaseline(std::string_view artifact_id, std::string_view branch);

  // The republish sweep's test: the head changed since it was sent, or its recipient set did, or
  // a same attempt is old enough to try again; never for an oversized head or within the window
  // of a same attempt.
  bool ShouldRepublishLocalRemoteHead(std::string_view artifact_id, std::string_view branch,
                                      std::string_view head_hash, std::string_view fingerprint);
  // A head seeded at start-up and not yet sent in this process.
  bool ShouldRepublishSeededConversationHead(std::string_view artifact_id, std::string_view branch,
                                             std::string_view head_hash,
                                             std::string_view fingerprint);
  // The backfill sweep's test: never sent in this process (or sent under another non-empty
  // recipient set), not oversized, not attempted by the backfill already.
  bool ShouldBackfillLocalRemoteHead(std::string_view artifact_id, std::string_view branch,
                                     std::string_view head_hash, std::string_view fingerprint);
  // Nothing for an empty artifact ID.
  void MarkBackfillAttempted(std::string_view artifact_id, std::string_view branch);
  void ClearBackfillAttempted(std::string_view artifact_id, std::string_view branch);

  // Devices inbound events came from. This device (a non-empty local ID) and the empty ID are
  // never remote origins.
  void MarkRemoteOrigin(std::string_view device_id);
  bool IsRemoteOrigin(std::string_view device_id);

  // Raises "remote.needs_baseline" (artifact_id, event_id, branch_id) for the branch unless it
  // was raised within the interval; at the table's bound the oldest branch is forgotten first.
  // The notice goes out after the mutex is released. Nothing for an empty artifact ID.
  void MarkNeedsBaseline(std::string_view artifact_id, std::string_view branch,
                         std::string_view event_id);
  // A baseline was applied: the next need raises the notice at once.
  void ClearNeedsBaseline(std::string_view artifact_id, std::string_view branch);

  // True exactly once in the life of the object: the blanked-origin warning is due.
  bool FirstOriginLeakWarning();

 private:
  // A same attempt: the key's attempt is for head_hash under fingerprint (any fingerprint when
  // fingerprint is empty) and younger than the window.
  bool RecentSameAttempt(const std::string& key, std::string_view head_hash,
                         std::string_view fingerprint, base::Time now) TV_REQUIRES(mu_);
  bool Oversized(const std::string& key, std::string_view head_hash) TV_REQUIRES(mu_);

  base::Clock& clock_;
  const std::function<std::string()> local_device_id_;
  const std::function<void(const std::string&, const base::JsonValue&)> publish_;

  base::Mutex mu_;
  std::unordered_set<std::string> remote_origins_ TV_GUARDED_BY(mu_);
  RepublishedHeadIndex republished_ TV_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> retained_oversized_ TV_GUARDED_BY(mu_);
  std::unordered_map<std::string, LargeRetainedAttempt> large_retained_attempts_ TV_GUARDED_BY(mu_);
  std::unordered_set<std::string> backfill_attempted_ TV_GUARDED_BY(mu_);
  std::unordered_map<std::string, base::Time> needs_baseline_ TV_GUARDED_BY(mu_);
  std::atomic<bool> origin_leak_warned_{false};
};

}  // namespace torvelin::remote::bridge
