/*
 * Remembers, for each artifact and branch, which head was last sent and to which recipients, and
 * decides from that whether a head should be sent again now. The index built from the store seeds
 * this state with heads not yet marked as published; callers then ask the deciding methods and
 * report the outcome through the marking, completing and clearing ones. One mutex guards the maps
 * and sets, while the clock and the callbacks are called outside it. Separate records hold back
 * oversized heads, recent attempts and repeated requests for a baseline, and note which device IDs
 * are remote.
 */
#include "internal/remote/bridge/remote_heads.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/remote/bridge/head_key.h"

namespace torvelin::remote::bridge {

// Sorting makes the result independent of the resolver's order. Empty IDs are dropped and
// duplicates kept, so "b", "" and "a" give "a", "b".
std::vector<std::string> RecipientDeviceIDs(std::span<const Recipient> recipients) {
  std::vector<std::string> ids;
  ids.reserve(recipients.size());
  for (const Recipient& r : recipients) {
    if (!r.DeviceID.empty()) ids.push_back(r.DeviceID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Joins the sorted IDs with newlines, so devices b and a give "a\nb" in either order. No usable
// IDs give an empty string, which the republish and backfill checks below read as unknown
// recipients, not as a change.
std::string RecipientsFingerprint(std::span<const Recipient> recipients) {
  std::string out;
  for (const std::string& id : RecipientDeviceIDs(recipients)) {
    if (!out.empty()) out += '\n';
    out += id;
  }
  return out;
}

// Seeds each head with no fingerprint and as unpublished, because the store shows that a head
// exists but not that it was sent. A kind that cannot be listed is skipped; its heads then have no
// entry, and ShouldRepublishLocalRemoteHead treats them as new.
RepublishedHeadIndex BuildRemoteRepublishedHeadIndex(const tcf::Store* store) {
  RepublishedHeadIndex index;
  if (store == nullptr) return index;
  for (std::string_view kind : tcf::kAllKinds) {
    auto artifacts = store->ListArtifacts(kind);
    if (!artifacts) continue;
    for (const tcf::Artifact& a : *artifacts) {
      if (a.ArtifactID.empty() || a.HeadEventHash.empty()) continue;
      index[HeadKey(a.ArtifactID, tcf::kMainBranch)] = RepublishedHead{a.HeadEventHash, "", false};
      for (const auto& [branch, head] : a.BranchHeads) {
        if (head.empty()) continue;
        index[HeadKey(a.ArtifactID, branch)] = RepublishedHead{head, "", false};
      }
    }
  }
  return index;
}

// Clock is dereferenced here and must not be null. The two callbacks may be empty: without a
// device ID callback no ID counts as local, and without a publisher no notice is sent.
RemoteHeads::RemoteHeads(Config config, RepublishedHeadIndex seeded)
    : clock_(*config.Clock),
      local_device_id_(std::move(config.LocalDeviceID)),
      publish_(std::move(config.Publish)),
      republished_(std::move(seeded)) {}

// Replaces the entry whatever head it held, which also turns a seeded entry into a published one.
void RemoteHeads::MarkRepublishedLocalRemoteHead(std::string_view artifact_id,
                                                 std::string_view branch,
                                                 std::string_view head_hash,
                                                 std::string_view fingerprint) {
  if (artifact_id.empty() || head_hash.empty()) return;
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  republished_[key] = RepublishedHead{std::string(head_hash), std::string(fingerprint), true};
}

// The mark holds for this head hash only, so the branch's next head is considered afresh without a
// call to clear it.
void RemoteHeads::MarkRetainedOversized(std::string_view artifact_id, std::string_view branch,
                                        std::string_view head_hash) {
  if (artifact_id.empty() || head_hash.empty()) return;
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  retained_oversized_[key] = std::string(head_hash);
}

void RemoteHeads::ClearRetainedOversized(std::string_view artifact_id, std::string_view branch) {
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  retained_oversized_.erase(key);
}

// Returns true when the caller should hold the large state back. The first call records an attempt
// and returns false so that it goes ahead; later calls within the window with the same recipients
// are deferred. Different recipients start a new attempt at once.
bool RemoteHeads::DeferLargeRetainedBaseline(std::string_view fingerprint,
                                             const tcf::Artifact& artifact, const tcf::Event& event,
                                             const std::function<bool()>& is_large) {
  const std::string key = HeadKey(artifact.ArtifactID, event.Branch);
  // A redaction is never deferred, and it drops the earlier attempt so that nothing left from it
  // delays the branch.
  if (event.Type == tcf::kEventTypeRedaction) {
    base::MutexLock lock(mu_);
    large_retained_attempts_.erase(key);
    return false;
  }
  // The size test is the caller's code and may be slow, so it runs before the lock is taken. A
  // missing test counts as not large.
  if (!is_large || !is_large()) return false;
  const base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  auto it = large_retained_attempts_.find(key);
  if (it != large_retained_attempts_.end() && it->second.RecipientsFP == fingerprint &&
      now.Sub(it->second.At) < kLargeRetainedAttemptWindow) {
    // Only the head moves on; the time stays that of the first attempt. A steady run of new heads
    // therefore cannot extend the window, and the first call at or after its end goes ahead with
    // the latest state.
    it->second.HeadHash = artifact.HeadEventHash;
    return true;
  }
  large_retained_attempts_[key] =
      LargeRetainedAttempt{now, std::string(fingerprint), artifact.HeadEventHash};
  return false;
}

// Starts the window again from now, whatever the state's size. ShouldRepublishLocalRemoteHead
// answers false for this head and these recipients until the window ends, and then allows the
// retry.
void RemoteHeads::RecordRetainedBaselineFailure(std::string_view fingerprint,
                                                const tcf::Artifact& artifact,
                                                const tcf::Event& event) {
  const std::string key = HeadKey(artifact.ArtifactID, event.Branch);
  const base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  large_retained_attempts_[key] =
      LargeRetainedAttempt{now, std::string(fingerprint), artifact.HeadEventHash};
}

void RemoteHeads::CompleteLargeRetainedBaseline(std::string_view artifact_id,
                                                std::string_view branch) {
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  large_retained_attempts_.erase(key);
}

// The caller must hold mu_. An empty fingerprint matches an attempt for any recipients.
bool RemoteHeads::RecentSameAttempt(const std::string& key, std::string_view head_hash,
                                    std::string_view fingerprint, base::Time now) {
  auto it = large_retained_attempts_.find(key);
  if (it == large_retained_attempts_.end()) return false;
  const LargeRetainedAttempt& a = it->second;
  if (a.HeadHash != head_hash) return false;
  if (!fingerprint.empty() && a.RecipientsFP != fingerprint) return false;
  return now.Sub(a.At) < kLargeRetainedAttemptWindow;
}

// The caller must hold mu_.
bool RemoteHeads::Oversized(const std::string& key, std::string_view head_hash) {
  auto it = retained_oversized_.find(key);
  return it != retained_oversized_.end() && it->second == head_hash;
}

bool RemoteHeads::ShouldRepublishLocalRemoteHead(std::string_view artifact_id,
                                                 std::string_view branch,
                                                 std::string_view head_hash,
                                                 std::string_view fingerprint) {
  if (artifact_id.empty() || head_hash.empty()) return false;
  const std::string key = HeadKey(artifact_id, branch);
  const base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  if (Oversized(key, head_hash)) return false;
  // A same attempt of any age, and whether it is still within the window.
  bool same_attempt = false;
  if (auto it = large_retained_attempts_.find(key); it != large_retained_attempts_.end()) {
    const LargeRetainedAttempt& a = it->second;
    same_attempt =
        a.HeadHash == head_hash && (fingerprint.empty() || a.RecipientsFP == fingerprint);
    if (same_attempt && now.Sub(a.At) < kLargeRetainedAttemptWindow) return false;
  }
  auto it = republished_.find(key);
  // No entry, or an entry for another head, means this head has not been recorded as sent.
  if (it == republished_.end() || it->second.HeadHash != head_hash) return true;
  // Recipients count as changed only when both fingerprints are known: recorded "a" against "a\nb"
  // republishes, while a seeded entry with no fingerprint does not.
  if (!fingerprint.empty() && !it->second.RecipientsFP.empty() &&
      it->second.RecipientsFP != fingerprint) {
    return true;
  }
  // The head is already recorded, so it is due only if an attempt for it is still on file past its
  // window. CompleteLargeRetainedBaseline removes that attempt, which ends the retries.
  return same_attempt;
}

// Picks out the heads ShouldRepublishLocalRemoteHead passes over: those that still match their
// seeded entry and were never marked as published. A head that has moved since seeding gives false
// here and true there.
bool RemoteHeads::ShouldRepublishSeededConversationHead(std::string_view artifact_id,
                                                        std::string_view branch,
                                                        std::string_view head_hash,
                                                        std::string_view fingerprint) {
  if (artifact_id.empty() || head_hash.empty()) return false;
  const std::string key = HeadKey(artifact_id, branch);
  const base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  if (Oversized(key, head_hash) || RecentSameAttempt(key, head_hash, fingerprint, now)) {
    return false;
  }
  auto it = republished_.find(key);
  return it != republished_.end() && it->second.HeadHash == head_hash && !it->second.Published;
}

bool RemoteHeads::ShouldBackfillLocalRemoteHead(std::string_view artifact_id,
                                                std::string_view branch, std::string_view head_hash,
                                                std::string_view fingerprint) {
  if (artifact_id.empty()) return false;
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  // The attempted mark is tested first, so even changed recipients bring no second backfill until
  // ClearBackfillAttempted is called.
  if (Oversized(key, head_hash) || backfill_attempted_.contains(key)) return false;
  auto it = republished_.find(key);
  if (it != republished_.end() && it->second.Published) {
    // A published branch needs a backfill only for a known change of recipients; the head hash is
    // not compared here.
    return !fingerprint.empty() && !it->second.RecipientsFP.empty() &&
           it->second.RecipientsFP != fingerprint;
  }
  return true;
}

void RemoteHeads::MarkBackfillAttempted(std::string_view artifact_id, std::string_view branch) {
  if (artifact_id.empty()) return;
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  backfill_attempted_.insert(key);
}

void RemoteHeads::ClearBackfillAttempted(std::string_view artifact_id, std::string_view branch) {
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  backfill_attempted_.erase(key);
}

void RemoteHeads::MarkRemoteOrigin(std::string_view device_id) {
  if (device_id.empty()) return;
  const std::string local = local_device_id_ ? local_device_id_() : std::string();
  // The local ID is fetched before locking because it comes from a callback. While it is still
  // empty, any non-empty ID is recorded.
  if (!local.empty() && local == device_id) return;
  base::MutexLock lock(mu_);
  remote_origins_.insert(std::string(device_id));
}

bool RemoteHeads::IsRemoteOrigin(std::string_view device_id) {
  if (device_id.empty()) return false;
  const std::string local = local_device_id_ ? local_device_id_() : std::string();
  // Checked again on reading, so this device's own ID, if recorded before it was known, is not
  // reported as remote.
  if (!local.empty() && local == device_id) return false;
  base::MutexLock lock(mu_);
  return remote_origins_.contains(std::string(device_id));
}

// Publishes at most one notice per branch in each interval, unless the entry is cleared or evicted
// in between.
void RemoteHeads::MarkNeedsBaseline(std::string_view artifact_id, std::string_view branch,
                                    std::string_view event_id) {
  if (artifact_id.empty()) return;
  const std::string normalised = NormalizeBranchName(branch);
  const std::string key = HeadKey(artifact_id, normalised);
  const base::Time now = clock_.Now();
  {
    base::MutexLock lock(mu_);
    auto it = needs_baseline_.find(key);
    if (it != needs_baseline_.end()) {
      // A suppressed call leaves the stored time alone, so constant calls still produce a notice
      // once the interval has passed.
      if (now.Sub(it->second) < kNeedsBaselineInterval) return;
      it->second = now;
    } else {
      // Only a new key can grow the map, so the cap is enforced here by dropping the entry with
      // the oldest notice. That branch may then notify again before its interval is over.
      if (needs_baseline_.size() >= kNeedsBaselineMax) {
        auto oldest = std::min_element(
            needs_baseline_.begin(), needs_baseline_.end(),
            [](const auto& a, const auto& b) { return a.second.Before(b.second); });
        needs_baseline_.erase(oldest);
      }
      needs_baseline_.emplace(key, now);
    }
  }
  // The lock was released with the block above, so a subscriber may call back into this object
  // without deadlock.
  if (!publish_) return;
  base::JsonValue body;
  body.Add("artifact_id", base::JsonValue::String(std::string(artifact_id)));
  body.Add("event_id", base::JsonValue::String(std::string(event_id)));
  body.Add("branch_id", base::JsonValue::String(normalised));
  publish_(kTopicNeedsBaseline, body);
}

// Forgets the last notice, so the next MarkNeedsBaseline for the branch publishes at once.
void RemoteHeads::ClearNeedsBaseline(std::string_view artifact_id, std::string_view branch) {
  const std::string key = HeadKey(artifact_id, branch);
  base::MutexLock lock(mu_);
  needs_baseline_.erase(key);
}

bool RemoteHeads::FirstOriginLeakWarning() {
  bool expected = false;
  // The atomic exchange lets exactly one caller see true, even when several tasks arrive together,
  // and needs no lock.
  return origin_leak_warned_.compare_exchange_strong(expected, true);
}

}  // namespace torvelin::remote::bridge
