// The rows that show the deferred writes (pending, overflowed, needing attention) and the drops
// that clear them, on queues in memory or on the journal file while no engine runs.

#include <unistd.h>

#include <algorithm>

#include "internal/base/paths.h"
#include "internal/sharedfile/update.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"

namespace torvelin::syncd {

namespace {

using Row = std::map<std::string, base::JsonValue>;  // keys in byte order, as the views show them

// Takes the row by value so that its values can be moved out. Members go into the object in the
// map's key order, so "agent" comes before "artifactId" whatever order the caller set them in.
base::JsonValue ToJson(Row row) {
  base::JsonValue v = base::JsonValue::Object();
  for (auto& [k, val] : row) v.Add(k, std::move(val));
  return v;
}

// Rebuilds the time from its whole Unix seconds with a zero fraction, so 12:00:05.9 is shown as
// 12:00:05, in UTC.
std::string WholeSeconds(base::Time t) {
  base::Time u = t.UTC();
  return base::FormatRFC3339(base::Time::Unix(u.UnixSeconds(), 0));
}

// A zero time adds no key at all, so callers pass base::Time() for a column that does not apply to
// their kind of row.
void AddDeferredMaterializationTimes(Row& row, base::Time first, base::Time next,
                                     base::Time abandoned) {
  if (!first.IsZero()) row["firstDeferredAt"] = base::JsonValue::String(WholeSeconds(first));
  if (!next.IsZero()) row["nextAttemptAt"] = base::JsonValue::String(WholeSeconds(next));
  if (!abandoned.IsZero()) row["abandonedAt"] = base::JsonValue::String(WholeSeconds(abandoned));
}

}  // namespace

// One row per abandoned write, in the order the queue holds them. The two flags never decide
// whether a row appears; they only shape its explanation and remedy texts.
std::vector<base::JsonValue> DeferredMaterializationAbandonedRows(
    const std::string& target, const DeferredMaterializationQueue& q, bool supported,
    bool enabled) {
  std::vector<base::JsonValue> rows;
  for (const auto& a : q.Abandoned) {
    Row row;
    row["agent"] = base::JsonValue::String(target);
    row["artifactId"] = base::JsonValue::String(a.ArtifactID);
    row["state"] = base::JsonValue::String("needs_attention");
    row["attempts"] = base::JsonValue::Int(a.Attempts);
    if (!a.OriginAgent.empty()) row["originAgent"] = base::JsonValue::String(a.OriginAgent);
    row["explain"] = base::JsonValue::String(
        EscalatedMaterializationExplain(a.DeclineReason, a.WithheldReason, supported, enabled) +
        " Torvelin resumes this write automatically if the artifact changes again.");
    std::string remedy = EscalatedMaterializationRemedy(target, a.ArtifactID, a.DeclineReason,
                                                        a.WithheldReason, supported, enabled);
    if (!remedy.empty()) row["remedy"] = base::JsonValue::String(remedy);
    // A decline reason wins over a withheld one when both are set, and only a decline carries a
    // retryClass. With neither, the row has no reason key.
    if (!a.DeclineReason.empty()) {
      row["reason"] = base::JsonValue::String(a.DeclineReason);
      row["retryClass"] = base::JsonValue::String(ConversationRetryClass(a.DeclineReason));
    } else if (!a.WithheldReason.empty()) {
      row["reason"] = base::JsonValue::String(a.WithheldReason.Code);
    }
    // An abandoned write has no next attempt to show, so the zero time in the middle keeps
    // nextAttemptAt out of the row.
    AddDeferredMaterializationTimes(row, a.FirstDeferred, base::Time(), a.AbandonedAt);
    if (!a.LastErr.empty()) row["lastError"] = base::JsonValue::String(a.LastErr);
    rows.push_back(ToJson(std::move(row)));
  }
  return rows;
}

// For each agent the overflow row or the pending rows come first, then the rows needing attention.
// The latter are added in both cases, so an overflow does not hide them.
std::vector<base::JsonValue> DeferredMaterializationRows(
    const DeferredQueues& queues, const std::map<std::string, MaterializationSurface>& surfaces) {
  std::vector<base::JsonValue> rows;
  for (const auto& [target, q] : queues) {  // byte order
    if (target.empty()) continue;
    // An overflowed queue is shown as a single row without an artifactId, and the IDs it may still
    // hold are not listed.
    if (q->Overflow) {
      Row row;
      row["agent"] = base::JsonValue::String(target);
      row["state"] = base::JsonValue::String("overflow");
      row["attempts"] = base::JsonValue::Int(q->OverflowAttempts);
      AddDeferredMaterializationTimes(row, q->OverflowFirstDeferred, q->OverflowNextAttempt,
                                      base::Time());
      if (!q->OverflowLastErr.empty()) {
        row["lastError"] = base::JsonValue::String(q->OverflowLastErr);
      }
      rows.push_back(ToJson(std::move(row)));
    } else {
      // Walking Ids rather than Entries keeps the queue's own order. An ID without an entry has no
      // attempts or times to show and is passed over.
      for (const auto& id : q->Ids) {
        auto it = q->Entries.find(id);
        if (it == q->Entries.end()) continue;
        bool abandoned = std::any_of(q->Abandoned.begin(), q->Abandoned.end(),
                                     [&](const auto& a) { return a.ArtifactID == id; });
        if (abandoned) continue;  // shown once, as needing attention
        const auto& e = it->second;
        Row row;
        row["agent"] = base::JsonValue::String(target);
        row["artifactId"] = base::JsonValue::String(id);
        row["state"] = base::JsonValue::String("pending");
        row["attempts"] = base::JsonValue::Int(e.Attempts);
        if (!e.OriginAgent.empty()) row["originAgent"] = base::JsonValue::String(e.OriginAgent);
        if (e.EscalationHeld) row["escalationDeferred"] = base::JsonValue::Bool(true);
        AddDeferredMaterializationTimes(row, e.FirstDeferred, e.NextAttempt, base::Time());
        if (!e.LastErr.empty()) row["lastError"] = base::JsonValue::String(e.LastErr);
        rows.push_back(ToJson(std::move(row)));
      }
    }
    // An agent missing from surfaces gets the flags of a default-constructed surface, so its rows
    // are still built.
    MaterializationSurface s;
    if (auto it = surfaces.find(target); it != surfaces.end()) s = it->second;
    auto attention = DeferredMaterializationAbandonedRows(target, *q, s.MirrorRepairSupported,
                                                          s.MirrorRepairEnabled);
    rows.insert(rows.end(), attention.begin(), attention.end());
  }
  return rows;
}

// Reads the journal with no live engine to ask about the agents' surfaces. The empty map makes
// every agent's explanations and remedies use the default flags. A load failure is passed on
// instead of an empty list.
base::Result<std::vector<base::JsonValue>> LoadDeferredMaterializationJournal(
    const std::string& store_root) {
  auto queues = LoadDeferredMaterializationQueues(store_root, base::Time());
  if (!queues) return std::unexpected(queues.error());
  return DeferredMaterializationRows(*queues, {});
}

// An empty agent matches every queue and an empty artifact_id every artifact. The queues change in
// memory only; saving them is up to the caller. For a queue with IDs a and b, nothing abandoned
// and the overflow set, an empty artifact_id returns 3, while "a" returns 1 and leaves the
// overflow set.
int DropDeferredMaterializationsIn(DeferredQueues& queues, const std::string& agent,
                                   const std::string& artifact_id) {
  int count = 0;
  for (auto& [target, q] : queues) {
    if (!agent.empty() && target != agent) continue;
    // The loop runs over a copy because RemoveID changes the queue, which could invalidate both
    // the iterators and the id reference.
    for (const auto& id : std::vector<std::string>(q->Ids)) {
      if (!artifact_id.empty() && id != artifact_id) continue;
      q->RemoveID(id);
      ++count;
    }
    for (const auto& a : std::vector<AbandonedMaterialization>(q->Abandoned)) {
      if (!artifact_id.empty() && a.ArtifactID != artifact_id) continue;
      // Searched afresh each time, since an earlier erase shifts the records. Two records with the
      // same ID both go: each copy in the loop erases the first one still left.
      auto it = std::find_if(q->Abandoned.begin(), q->Abandoned.end(),
                             [&](const auto& r) { return r.ArtifactID == a.ArtifactID; });
      if (it != q->Abandoned.end()) q->Abandoned.erase(it);
      ++count;
    }
    // The overflow names no artifact, so a drop of one artifact cannot tell whether it is covered
    // and leaves it in place.
    if (artifact_id.empty() && q->Overflow) {
      q->ClearOverflow();
      ++count;
    }
  }
  return count;
}

DropResult DropDeferredMaterializationJournal(const std::string& store_root,
                                              const std::string& agent,
                                              const std::string& artifact_id) {
  // Both conditions must hold for the refusal: without a journal file there is nothing to migrate,
  // and the drop goes on to the ordinary path.
  if (DeferredMaterializationProjectionMigrationNeeded(store_root) &&
      ::access((store_root + "/" + kDeferredMaterializationJournal).c_str(), F_OK) == 0) {
    return {0, base::NewError(
                   "deferred materialization journal predates per-artifact tracking; start the "
                   "daemon once to migrate it, then retry")};
  }
  // Two command-line edits of the journal must not lose each other's drop.
  int count = 0;
  // The load, the drop and the write all happen inside the callback. Loading before it would let
  // this edit write back queues read before another command's drop.
  base::Error err = sharedfile::Update(
      base::filepath::Join({store_root, kDeferredMaterializationJournal}), [&]() -> base::Error {
        auto queues = LoadDeferredMaterializationQueues(store_root, base::Time());
        if (!queues) return queues.error();
        // The count is set before the write is tried, so a failed write returns a nonzero count
        // together with its error. Callers must look at the error before reporting anything as
        // dropped.
        count = DropDeferredMaterializationsIn(*queues, agent, artifact_id);
        // With nothing matched, the callback ends without rewriting the queues.
        if (count == 0) return {};
        return WriteDeferredMaterializationQueues(store_root, *queues);
      });
  return {count, err};
}

}  // namespace torvelin::syncd
