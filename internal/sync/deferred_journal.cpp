// The deferred-write queues' own operations and their journal file. The journal is rewritten
// whole through the atomic writer after every change, so a crash leaves either the state before
// or after that change, never a mixture.

#include <sys/stat.h>

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/sync/deferred_queue.h"

namespace torvelin::syncd {

namespace {

using base::Field;
using base::kOmitEmpty;
using base::kOmitZero;

// Carries the deferred writes over a restart and keeps each queue's order, entries and retry slots
// consistent. The writer flattens the live queues into the Disk types, whose Fields() give the
// JSON keys, and the loader rebuilds queues from them with fresh version numbers. What is not
// saved, such as most retry times, starts from its default, so loaded work is due at once unless
// its escalation is held. Format 1 knew only target names, and those load as overflowed queues
// that reconcile the whole target. The queue operations take no lock of their own; the caller
// holds the queues' mutex or owns a private copy.
constexpr int kJournalVersion = 2;

// The saved part of a DeferredMaterializationEntry. Its retry time, withheld count, destination
// witness and DeclineObserved are left out and must be learned again after a start. The writer
// fills this struct by position, so members and that initializer must change together.
struct EntryDisk {
  std::string ArtifactId;
  bool IncludePrimary = false;
  bool MirrorsOnly = false;
  std::string OriginAgent;
  int64_t Attempts = 0;
  base::Time FirstDeferred;
  std::string LastError;
  base::Time QuietSince;
  std::string LastHeadHash;
  std::string DeclineReason;
  std::string WithheldReason;
  base::Time LastEscalatedAt;
  std::string EscalatedReason;
  std::string EscalatedGate;
  bool EscalationHeld = false;

  static constexpr auto Fields() {
    using E = EntryDisk;
    // These keys are the file format: a member can be renamed freely, its key cannot. The artifact
    // ID has no omit flag because an entry without one is skipped on load.
    return std::tuple{Field("artifactId", &E::ArtifactId),
                      Field("includePrimary", &E::IncludePrimary, kOmitEmpty),
                      Field("mirrorsOnly", &E::MirrorsOnly, kOmitEmpty),
                      Field("originAgent", &E::OriginAgent, kOmitEmpty),
                      Field("attempts", &E::Attempts, kOmitEmpty),
                      Field("firstDeferred", &E::FirstDeferred, kOmitZero),
                      Field("lastError", &E::LastError, kOmitEmpty),
                      Field("quietSince", &E::QuietSince, kOmitZero),
                      Field("lastHeadHash", &E::LastHeadHash, kOmitEmpty),
                      Field("declineReason", &E::DeclineReason, kOmitEmpty),
                      Field("withheldReason", &E::WithheldReason, kOmitEmpty),
                      Field("lastEscalatedAt", &E::LastEscalatedAt, kOmitZero),
                      Field("escalatedReason", &E::EscalatedReason, kOmitEmpty),
                      Field("escalatedGate", &E::EscalatedGate, kOmitEmpty),
                      Field("escalationHeld", &E::EscalationHeld, kOmitEmpty)};
  }
};

// Member order matches AbandonedMaterialization, since ToDisk and FromDisk both fill their result
// by position.
struct AbandonedDisk {
  std::string ArtifactId;
  std::string OriginAgent;
  int64_t Attempts = 0;
  base::Time FirstDeferred;
  base::Time AbandonedAt;
  std::string LastError;
  bool IncludePrimary = false;
  bool MirrorsOnly = false;
  std::string DeclineReason;
  std::string WithheldReason;

  static constexpr auto Fields() {
    using A = AbandonedDisk;
    return std::tuple{Field("artifactId", &A::ArtifactId),
                      Field("originAgent", &A::OriginAgent, kOmitEmpty),
                      Field("attempts", &A::Attempts, kOmitEmpty),
                      Field("firstDeferred", &A::FirstDeferred, kOmitZero),
                      Field("abandonedAt", &A::AbandonedAt, kOmitZero),
                      Field("lastError", &A::LastError, kOmitEmpty),
                      Field("includePrimary", &A::IncludePrimary, kOmitEmpty),
                      Field("mirrorsOnly", &A::MirrorsOnly, kOmitEmpty),
                      Field("declineReason", &A::DeclineReason, kOmitEmpty),
                      Field("withheldReason", &A::WithheldReason, kOmitEmpty)};
  }
};

// The writer fills either Entries or the three overflow attempt fields, depending on Overflow;
// Abandoned goes with both.
struct QueueDisk {
  std::string Target;
  bool Overflow = false;
  bool ConversationsOnly = false;
  std::vector<EntryDisk> Entries;
  int64_t OverflowAttempts = 0;
  base::Time OverflowFirstDeferred;
  std::string OverflowLastError;
  std::vector<AbandonedDisk> Abandoned;

  static constexpr auto Fields() {
    using Q = QueueDisk;
    return std::tuple{Field("target", &Q::Target),
                      Field("overflow", &Q::Overflow, kOmitEmpty),
                      Field("conversationsOnly", &Q::ConversationsOnly, kOmitEmpty),
                      Field("entries", &Q::Entries, kOmitEmpty),
                      Field("overflowAttempts", &Q::OverflowAttempts, kOmitEmpty),
                      Field("overflowFirstDeferred", &Q::OverflowFirstDeferred, kOmitZero),
                      Field("overflowLastError", &Q::OverflowLastError, kOmitEmpty),
                      Field("abandoned", &Q::Abandoned, kOmitEmpty)};
  }
};

struct JournalDisk {
  int64_t Version = 0;
  std::vector<std::string> Targets;  // the first format's per-target marks
  std::vector<QueueDisk> Queues;

  static constexpr auto Fields() {
    using J = JournalDisk;
    return std::tuple{Field("version", &J::Version), Field("targets", &J::Targets, kOmitEmpty),
                      Field("queues", &J::Queues, kOmitEmpty)};
  }
};

// The version alone, so that a journal of another shape still tells its age.
struct JournalVersion {
  int64_t Version = 0;
  static constexpr auto Fields() { return std::tuple{Field("version", &JournalVersion::Version)}; }
};

std::string JournalPath(const std::string& root) {
  return base::filepath::Join({root, kDeferredMaterializationJournal});
}

// Only the code of the withheld reason is stored; FromDisk builds the reason again from it.
AbandonedDisk ToDisk(const AbandonedMaterialization& a) {
  return {a.ArtifactID, a.OriginAgent,    a.Attempts,    a.FirstDeferred, a.AbandonedAt,
          a.LastErr,    a.IncludePrimary, a.MirrorsOnly, a.DeclineReason, a.WithheldReason.Code};
}

AbandonedMaterialization FromDisk(const AbandonedDisk& a) {
  return {a.ArtifactId,
          a.OriginAgent,
          static_cast<int>(a.Attempts),
          a.FirstDeferred.UTC(),
          a.AbandonedAt.UTC(),
          a.LastError,
          a.IncludePrimary,
          a.MirrorsOnly,
          a.DeclineReason,
          SuppressionReason(a.WithheldReason)};
}

// Holds no IDs, yet HasWork() is true because of Overflow. ConversationsOnly stays false, so the
// reconcile is not narrowed to conversations.
std::shared_ptr<DeferredMaterializationQueue> OverflowQueue() {
  auto q = std::make_shared<DeferredMaterializationQueue>();
  q->Overflow = true;
  q->Generation = 1;
  return q;
}

}  // namespace

// ---- queue operations ----

void DeferredWakeSignal::Post() {
  {
    // Pending is set under Mu, so a waiter that tests it under the same mutex cannot miss a post
    // made just before it sleeps. Being a flag, it merges several posts into one wake-up.
    std::lock_guard lock(Mu);
    Pending = true;
  }
  Cv.notify_all();
}

std::optional<DeferredMaterializationQueue::Due> DeferredMaterializationQueue::NextDueLocked()
    const {
  std::optional<Due> best;
  for (const auto& id : Ids) {
    auto it = Entries.find(id);
    // An ID without an entry is passed over, not reported as due.
    if (it == Entries.end()) continue;
    const base::Time& at = it->second.NextAttempt;
    // A zero time means due now and beats any set time, and nothing replaces it afterwards. With a
    // at 10:05, b at zero and c at 10:01, a is taken first, b replaces it and c is refused. The
    // strict comparison leaves ties with the earlier ID.
    if (!best || (!best->Due.IsZero() && (at.IsZero() || at.Before(best->Due)))) {
      // The entry is copied, so the result stays valid after the lock is released and the queue
      // changes.
      best = Due{id, at, it->second};
    }
  }
  return best;
}

base::Time DeferredMaterializationQueue::HeldRetryDueLocked(base::Time now) {
  // Spreads held entries out so they do not all retry together. Three calls at 10:00 give 11:00,
  // 11:15 and 11:30 and leave the next slot at 11:45; a call at 12:00 finds that slot past and
  // gives 13:00.
  base::Time due = now.Add(std::chrono::hours(1));
  if (NextHeldSlot.After(due)) due = NextHeldSlot;
  NextHeldSlot = due.Add(std::chrono::minutes(15));
  return due;
}

void DeferredMaterializationQueue::AppendAbandoned(AbandonedMaterialization rec) {
  // Removing the old record before appending moves the artifact to the newest end. Abandoned
  // whole-target reconciles share the empty ID, so a new one replaces the previous one.
  auto it = std::find_if(Abandoned.begin(), Abandoned.end(),
                         [&](const auto& a) { return a.ArtifactID == rec.ArtifactID; });
  if (it != Abandoned.end()) Abandoned.erase(it);
  Abandoned.push_back(std::move(rec));
  if (Abandoned.size() > kMaxAbandoned) {
    // Cuts from the front, where the oldest are. Normally one goes, but the loader sets no limit:
    // 70 loaded records plus a new one make 71, and the first 7 are erased.
    Abandoned.erase(Abandoned.begin(), Abandoned.end() - kMaxAbandoned);
  }
}

// Entries go too, as the whole-target pass covered them. Generation stays, since restarting it
// could give a later entry the same Version as a forgotten one; abandoned records and the next
// held slot stay as well.
void DeferredMaterializationQueue::ClearOverflow() {
  Overflow = false;
  ConversationsOnly = false;
  Ids.clear();
  Entries.clear();
  OverflowAttempts = 0;
  OverflowWithheldAttempts = 0;
  OverflowFirstDeferred = base::Time();
  OverflowNextAttempt = base::Time();
  OverflowLastErr.clear();
}

// Both containers must change together: an ID left in Ids alone would keep HasWork() true while
// NextDueLocked finds nothing.
void DeferredMaterializationQueue::RemoveID(const std::string& id) {
  Entries.erase(id);
  Ids.erase(std::remove(Ids.begin(), Ids.end(), id), Ids.end());
}

// ---- journal ----

base::Error WriteDeferredMaterializationQueues(const std::string& store_root,
                                               const DeferredQueues& queues) {
  JournalDisk disk;
  disk.Version = kJournalVersion;
  for (const auto& [target, q] : queues) {  // a std::map: byte order
    // Queues with nothing to keep are left out, but the file is written even when none remain. Its
    // version then tells the migration check that this store is already on the current format.
    if (target.empty() || (!q->Overflow && q->Ids.empty() && q->Abandoned.empty())) continue;
    QueueDisk qd;
    qd.Target = target;
    qd.Overflow = q->Overflow;
    qd.ConversationsOnly = q->ConversationsOnly;
    if (q->Overflow) {
      // Per-artifact tracking of an overflowed queue does not survive a restart.
      qd.OverflowAttempts = q->OverflowAttempts;
      // The reconcile's next attempt time is not saved, so after a load it is due at once.
      qd.OverflowFirstDeferred = q->OverflowFirstDeferred;
      qd.OverflowLastError = q->OverflowLastErr;
    } else {
      for (const auto& id : q->Ids) {
        auto it = q->Entries.find(id);
        if (it == q->Entries.end()) continue;
        const auto& e = it->second;
        // Filled by position: swapping two neighbouring strings would still compile and would save
        // them under each other's keys.
        qd.Entries.push_back({id, e.IncludePrimary, e.MirrorsOnly, e.OriginAgent, e.Attempts,
                              e.FirstDeferred, e.LastErr, e.QuietSince, e.LastHeadHash,
                              e.DeclineReason, e.WithheldReason.Code, e.LastEscalatedAt,
                              e.EscalatedReason, e.EscalatedGate.Code, e.EscalationHeld});
      }
    }
    for (const auto& a : q->Abandoned) qd.Abandoned.push_back(ToDisk(a));
    disk.Queues.push_back(std::move(qd));
  }
  auto data = base::EncodeJson(disk);
  if (!data) return data.error();
  // Mode 0600 lets only the file's owner read or write it.
  return atomicfile::WriteFile(JournalPath(store_root), *data, 0600);
}

base::Result<DeferredQueues> LoadDeferredMaterializationQueues(const std::string& store_root,
                                                               base::Time now) {
  DeferredQueues out;
  if (store_root.empty()) return out;
  auto data = base::ReadFile(JournalPath(store_root));
  if (!data) {
    // A missing journal just means no queues; any other read failure is returned, so it is not
    // mistaken for an empty state.
    if (base::Is(data.error(), base::ErrNotExist)) return out;
    return std::unexpected(
        base::Errorf("read deferred materialization state: {}", base::W(data.error())));
  }
  JournalDisk disk;
  if (base::Error err = base::DecodeJson(*data, &disk)) {
    return std::unexpected(base::Errorf("decode deferred materialization state: {}", base::W(err)));
  }
  // Format 1 does not say which artifacts were waiting, so each named target gets a full
  // reconcile.
  if (disk.Version == 1) {
    for (const auto& t : disk.Targets) {
      if (!t.empty()) out[t] = OverflowQueue();
    }
    return out;
  }
  // A journal without a version decodes as 0 and is refused here, as is one from a newer format.
  if (disk.Version != kJournalVersion) {
    return std::unexpected(
        base::Errorf("unsupported deferred materialization state version {}", disk.Version));
  }
  for (const auto& qd : disk.Queues) {
    if (qd.Target.empty()) continue;
    auto q = std::make_shared<DeferredMaterializationQueue>();
    q->Overflow = qd.Overflow;
    q->ConversationsOnly = qd.ConversationsOnly;
    q->OverflowAttempts = static_cast<int>(qd.OverflowAttempts);
    q->OverflowFirstDeferred = qd.OverflowFirstDeferred.UTC();
    q->OverflowLastErr = qd.OverflowLastError;
    for (const auto& ed : qd.Entries) {
      // When an ID appears twice, the first entry wins, which keeps each ID once in Ids.
      if (ed.ArtifactId.empty() || q->Entries.contains(ed.ArtifactId)) continue;
      DeferredMaterializationEntry e;
      // Versions are not saved but dealt out again in file order: three entries get 1, 2 and 3,
      // and Generation ends at 3, ready for the next deferral.
      e.Version = ++q->Generation;
      e.IncludePrimary = ed.IncludePrimary;
      e.MirrorsOnly = ed.MirrorsOnly;
      e.OriginAgent = ed.OriginAgent;
      e.Attempts = static_cast<int>(ed.Attempts);
      e.FirstDeferred = ed.FirstDeferred.UTC();
      e.LastErr = ed.LastError;
      e.QuietSince = ed.QuietSince.UTC();
      e.LastHeadHash = ed.LastHeadHash;
      e.DeclineReason = ed.DeclineReason;
      e.WithheldReason = SuppressionReason(ed.WithheldReason);
      e.LastEscalatedAt = ed.LastEscalatedAt.UTC();
      e.EscalatedReason = ed.EscalatedReason;
      e.EscalatedGate = SuppressionReason(ed.EscalatedGate);
      e.EscalationHeld = ed.EscalationHeld;
      // Held entries would otherwise load with a zero time and be due at once. Loaded at 10:00,
      // the first held entry of a queue waits until 11:00 and the second until 11:15.
      if (e.EscalationHeld) e.NextAttempt = q->HeldRetryDueLocked(now);
      q->Ids.push_back(ed.ArtifactId);
      q->Entries.emplace(ed.ArtifactId, std::move(e));
    }
    for (const auto& ad : qd.Abandoned) q->Abandoned.push_back(FromDisk(ad));
    // Skipping entries with empty IDs can leave a queue with nothing in it, so the writer's test
    // is repeated here.
    if (!q->Overflow && q->Ids.empty() && q->Abandoned.empty()) continue;
    out[qd.Target] = std::move(q);
  }
  return out;
}

// Ask this before the journal is first rewritten in a start: the writer stores the current
// version, and the answer is false from then on.
bool DeferredMaterializationProjectionMigrationNeeded(const std::string& store_root) {
  if (store_root.empty()) return false;
  auto data = base::ReadFile(JournalPath(store_root));
  // Only a missing file counts as old; with any other read failure the age is unknown and no
  // migration is asked for.
  if (!data) return base::Is(data.error(), base::ErrNotExist);
  JournalVersion v;
  if (base::DecodeJson(*data, &v)) return false;
  // Version 1 and a journal without a version, read as 0, need the migration; 2 and above do not.
  return v.Version < kJournalVersion;
}

}  // namespace torvelin::syncd
