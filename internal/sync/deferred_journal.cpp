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

constexpr int kJournalVersion = 2;

struct entryDisk {
  std::string artifactId;
  bool includePrimary = false;
  bool mirrorsOnly = false;
  std::string originAgent;
  int64_t attempts = 0;
  base::Time firstDeferred;
  std::string lastError;
  base::Time quietSince;
  std::string lastHeadHash;
  std::string declineReason;
  std::string withheldReason;
  base::Time lastEscalatedAt;
  std::string escalatedReason;
  std::string escalatedGate;
  bool escalationHeld = false;

  static constexpr auto Fields() {
    using E = entryDisk;
    return std::tuple{Field("artifactId", &E::artifactId),
                      Field("includePrimary", &E::includePrimary, kOmitEmpty),
                      Field("mirrorsOnly", &E::mirrorsOnly, kOmitEmpty),
                      Field("originAgent", &E::originAgent, kOmitEmpty),
                      Field("attempts", &E::attempts, kOmitEmpty),
                      Field("firstDeferred", &E::firstDeferred, kOmitZero),
                      Field("lastError", &E::lastError, kOmitEmpty),
                      Field("quietSince", &E::quietSince, kOmitZero),
                      Field("lastHeadHash", &E::lastHeadHash, kOmitEmpty),
                      Field("declineReason", &E::declineReason, kOmitEmpty),
                      Field("withheldReason", &E::withheldReason, kOmitEmpty),
                      Field("lastEscalatedAt", &E::lastEscalatedAt, kOmitZero),
                      Field("escalatedReason", &E::escalatedReason, kOmitEmpty),
                      Field("escalatedGate", &E::escalatedGate, kOmitEmpty),
                      Field("escalationHeld", &E::escalationHeld, kOmitEmpty)};
  }
};

struct abandonedDisk {
  std::string artifactId;
  std::string originAgent;
  int64_t attempts = 0;
  base::Time firstDeferred;
  base::Time abandonedAt;
  std::string lastError;
  bool includePrimary = false;
  bool mirrorsOnly = false;
  std::string declineReason;
  std::string withheldReason;

  static constexpr auto Fields() {
    using A = abandonedDisk;
    return std::tuple{Field("artifactId", &A::artifactId),
                      Field("originAgent", &A::originAgent, kOmitEmpty),
                      Field("attempts", &A::attempts, kOmitEmpty),
                      Field("firstDeferred", &A::firstDeferred, kOmitZero),
                      Field("abandonedAt", &A::abandonedAt, kOmitZero),
                      Field("lastError", &A::lastError, kOmitEmpty),
                      Field("includePrimary", &A::includePrimary, kOmitEmpty),
                      Field("mirrorsOnly", &A::mirrorsOnly, kOmitEmpty),
                      Field("declineReason", &A::declineReason, kOmitEmpty),
                      Field("withheldReason", &A::withheldReason, kOmitEmpty)};
  }
};

struct queueDisk {
  std::string target;
  bool overflow = false;
  bool conversationsOnly = false;
  std::vector<entryDisk> entries;
  int64_t overflowAttempts = 0;
  base::Time overflowFirstDeferred;
  std::string overflowLastError;
  std::vector<abandonedDisk> abandoned;

  static constexpr auto Fields() {
    using Q = queueDisk;
    return std::tuple{Field("target", &Q::target),
                      Field("overflow", &Q::overflow, kOmitEmpty),
                      Field("conversationsOnly", &Q::conversationsOnly, kOmitEmpty),
                      Field("entries", &Q::entries, kOmitEmpty),
                      Field("overflowAttempts", &Q::overflowAttempts, kOmitEmpty),
                      Field("overflowFirstDeferred", &Q::overflowFirstDeferred, kOmitZero),
                      Field("overflowLastError", &Q::overflowLastError, kOmitEmpty),
                      Field("abandoned", &Q::abandoned, kOmitEmpty)};
  }
};

struct journalDisk {
  int64_t version = 0;
  std::vector<std::string> targets;  // the first format's per-target marks
  std::vector<queueDisk> queues;

  static constexpr auto Fields() {
    using J = journalDisk;
    return std::tuple{Field("version", &J::version), Field("targets", &J::targets, kOmitEmpty),
                      Field("queues", &J::queues, kOmitEmpty)};
  }
};

// The version alone, so that a journal of another shape still tells its age.
struct journalVersion {
  int64_t version = 0;
  static constexpr auto Fields() { return std::tuple{Field("version", &journalVersion::version)}; }
};

std::string JournalPath(const std::string& root) {
  return base::filepath::Join({root, kDeferredMaterializationJournal});
}

abandonedDisk ToDisk(const abandonedMaterialization& a) {
  return {a.artifactID, a.originAgent,    a.attempts,    a.firstDeferred, a.abandonedAt,
          a.lastErr,    a.includePrimary, a.mirrorsOnly, a.declineReason, a.withheldReason.code};
}

abandonedMaterialization FromDisk(const abandonedDisk& a) {
  return {a.artifactId,
          a.originAgent,
          static_cast<int>(a.attempts),
          a.firstDeferred.UTC(),
          a.abandonedAt.UTC(),
          a.lastError,
          a.includePrimary,
          a.mirrorsOnly,
          a.declineReason,
          SuppressionReason(a.withheldReason)};
}

std::shared_ptr<deferredMaterializationQueue> OverflowQueue() {
  auto q = std::make_shared<deferredMaterializationQueue>();
  q->overflow = true;
  q->generation = 1;
  return q;
}

}  // namespace

// ---- queue operations ----

void deferredWakeSignal::Post() {
  {
    std::lock_guard lock(mu);
    pending = true;
  }
  cv.notify_all();
}

std::optional<deferredMaterializationQueue::Due> deferredMaterializationQueue::nextDueLocked()
    const {
  std::optional<Due> best;
  for (const auto& id : ids) {
    auto it = entries.find(id);
    if (it == entries.end()) continue;
    const base::Time& at = it->second.nextAttempt;
    if (!best || (!best->due.IsZero() && (at.IsZero() || at.Before(best->due)))) {
      best = Due{id, at, it->second};
    }
  }
  return best;
}

base::Time deferredMaterializationQueue::heldRetryDueLocked(base::Time now) {
  base::Time due = now.Add(std::chrono::hours(1));
  if (nextHeldSlot.After(due)) due = nextHeldSlot;
  nextHeldSlot = due.Add(std::chrono::minutes(15));
  return due;
}

void deferredMaterializationQueue::appendAbandoned(abandonedMaterialization rec) {
  auto it = std::find_if(abandoned.begin(), abandoned.end(),
                         [&](const auto& a) { return a.artifactID == rec.artifactID; });
  if (it != abandoned.end()) abandoned.erase(it);
  abandoned.push_back(std::move(rec));
  if (abandoned.size() > kMaxAbandoned) {
    abandoned.erase(abandoned.begin(), abandoned.end() - kMaxAbandoned);
  }
}

void deferredMaterializationQueue::clearOverflow() {
  overflow = false;
  conversationsOnly = false;
  ids.clear();
  entries.clear();
  overflowAttempts = 0;
  overflowWithheldAttempts = 0;
  overflowFirstDeferred = base::Time();
  overflowNextAttempt = base::Time();
  overflowLastErr.clear();
}

void deferredMaterializationQueue::removeID(const std::string& id) {
  entries.erase(id);
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// ---- journal ----

base::Error writeDeferredMaterializationQueues(const std::string& store_root,
                                               const deferredQueues& queues) {
  journalDisk disk;
  disk.version = kJournalVersion;
  for (const auto& [target, q] : queues) {  // a std::map: byte order
    if (target.empty() || (!q->overflow && q->ids.empty() && q->abandoned.empty())) continue;
    queueDisk qd;
    qd.target = target;
    qd.overflow = q->overflow;
    qd.conversationsOnly = q->conversationsOnly;
    if (q->overflow) {
      // Per-artifact tracking of an overflowed queue does not survive a restart.
      qd.overflowAttempts = q->overflowAttempts;
      qd.overflowFirstDeferred = q->overflowFirstDeferred;
      qd.overflowLastError = q->overflowLastErr;
    } else {
      for (const auto& id : q->ids) {
        auto it = q->entries.find(id);
        if (it == q->entries.end()) continue;
        const auto& e = it->second;
        qd.entries.push_back({id, e.includePrimary, e.mirrorsOnly, e.originAgent, e.attempts,
                              e.firstDeferred, e.lastErr, e.quietSince, e.lastHeadHash,
                              e.declineReason, e.withheldReason.code, e.lastEscalatedAt,
                              e.escalatedReason, e.escalatedGate.code, e.escalationHeld});
      }
    }
    for (const auto& a : q->abandoned) qd.abandoned.push_back(ToDisk(a));
    disk.queues.push_back(std::move(qd));
  }
  auto data = base::EncodeJson(disk);
  if (!data) return data.error();
  return atomicfile::WriteFile(JournalPath(store_root), *data, 0600);
}

base::Result<deferredQueues> loadDeferredMaterializationQueues(const std::string& store_root,
                                                               base::Time now) {
  deferredQueues out;
  if (store_root.empty()) return out;
  auto data = base::ReadFile(JournalPath(store_root));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return out;
    return std::unexpected(
        base::Errorf("read deferred materialization state: {}", base::W(data.error())));
  }
  journalDisk disk;
  if (base::Error err = base::DecodeJson(*data, &disk)) {
    return std::unexpected(base::Errorf("decode deferred materialization state: {}", base::W(err)));
  }
  if (disk.version == 1) {
    for (const auto& t : disk.targets) {
      if (!t.empty()) out[t] = OverflowQueue();
    }
    return out;
  }
  if (disk.version != kJournalVersion) {
    return std::unexpected(
        base::Errorf("unsupported deferred materialization state version {}", disk.version));
  }
  for (const auto& qd : disk.queues) {
    if (qd.target.empty()) continue;
    auto q = std::make_shared<deferredMaterializationQueue>();
    q->overflow = qd.overflow;
    q->conversationsOnly = qd.conversationsOnly;
    q->overflowAttempts = static_cast<int>(qd.overflowAttempts);
    q->overflowFirstDeferred = qd.overflowFirstDeferred.UTC();
    q->overflowLastErr = qd.overflowLastError;
    for (const auto& ed : qd.entries) {
      if (ed.artifactId.empty() || q->entries.contains(ed.artifactId)) continue;
      deferredMaterializationEntry e;
      e.version = ++q->generation;
      e.includePrimary = ed.includePrimary;
      e.mirrorsOnly = ed.mirrorsOnly;
      e.originAgent = ed.originAgent;
      e.attempts = static_cast<int>(ed.attempts);
      e.firstDeferred = ed.firstDeferred.UTC();
      e.lastErr = ed.lastError;
      e.quietSince = ed.quietSince.UTC();
      e.lastHeadHash = ed.lastHeadHash;
      e.declineReason = ed.declineReason;
      e.withheldReason = SuppressionReason(ed.withheldReason);
      e.lastEscalatedAt = ed.lastEscalatedAt.UTC();
      e.escalatedReason = ed.escalatedReason;
      e.escalatedGate = SuppressionReason(ed.escalatedGate);
      e.escalationHeld = ed.escalationHeld;
      if (e.escalationHeld) e.nextAttempt = q->heldRetryDueLocked(now);
      q->ids.push_back(ed.artifactId);
      q->entries.emplace(ed.artifactId, std::move(e));
    }
    for (const auto& ad : qd.abandoned) q->abandoned.push_back(FromDisk(ad));
    if (!q->overflow && q->ids.empty() && q->abandoned.empty()) continue;
    out[qd.target] = std::move(q);
  }
  return out;
}

bool deferredMaterializationProjectionMigrationNeeded(const std::string& store_root) {
  if (store_root.empty()) return false;
  auto data = base::ReadFile(JournalPath(store_root));
  if (!data) return base::Is(data.error(), base::ErrNotExist);
  journalVersion v;
  if (base::DecodeJson(*data, &v)) return false;
  return v.version < kJournalVersion;
}

}  // namespace torvelin::syncd
