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

base::JsonValue ToJson(Row row) {
  base::JsonValue v = base::JsonValue::Object();
  for (auto& [k, val] : row) v.Add(k, std::move(val));
  return v;
}

std::string WholeSeconds(base::Time t) {
  base::Time u = t.UTC();
  return base::FormatRFC3339(base::Time::Unix(u.UnixSeconds(), 0));
}

void addDeferredMaterializationTimes(Row& row, base::Time first, base::Time next,
                                     base::Time abandoned) {
  if (!first.IsZero()) row["firstDeferredAt"] = base::JsonValue::String(WholeSeconds(first));
  if (!next.IsZero()) row["nextAttemptAt"] = base::JsonValue::String(WholeSeconds(next));
  if (!abandoned.IsZero()) row["abandonedAt"] = base::JsonValue::String(WholeSeconds(abandoned));
}

}  // namespace

std::vector<base::JsonValue> deferredMaterializationAbandonedRows(
    const std::string& target, const deferredMaterializationQueue& q, bool supported,
    bool enabled) {
  std::vector<base::JsonValue> rows;
  for (const auto& a : q.abandoned) {
    Row row;
    row["agent"] = base::JsonValue::String(target);
    row["artifactId"] = base::JsonValue::String(a.artifactID);
    row["state"] = base::JsonValue::String("needs_attention");
    row["attempts"] = base::JsonValue::Int(a.attempts);
    if (!a.originAgent.empty()) row["originAgent"] = base::JsonValue::String(a.originAgent);
    row["explain"] = base::JsonValue::String(
        escalatedMaterializationExplain(a.declineReason, a.withheldReason, supported, enabled) +
        " Torvelin resumes this write automatically if the artifact changes again.");
    std::string remedy = escalatedMaterializationRemedy(target, a.artifactID, a.declineReason,
                                                        a.withheldReason, supported, enabled);
    if (!remedy.empty()) row["remedy"] = base::JsonValue::String(remedy);
    if (!a.declineReason.empty()) {
      row["reason"] = base::JsonValue::String(a.declineReason);
      row["retryClass"] = base::JsonValue::String(conversationRetryClass(a.declineReason));
    } else if (!a.withheldReason.empty()) {
      row["reason"] = base::JsonValue::String(a.withheldReason.code);
    }
    addDeferredMaterializationTimes(row, a.firstDeferred, base::Time(), a.abandonedAt);
    if (!a.lastErr.empty()) row["lastError"] = base::JsonValue::String(a.lastErr);
    rows.push_back(ToJson(std::move(row)));
  }
  return rows;
}

std::vector<base::JsonValue> deferredMaterializationRows(
    const deferredQueues& queues, const std::map<std::string, materializationSurface>& surfaces) {
  std::vector<base::JsonValue> rows;
  for (const auto& [target, q] : queues) {  // byte order
    if (target.empty()) continue;
    if (q->overflow) {
      Row row;
      row["agent"] = base::JsonValue::String(target);
      row["state"] = base::JsonValue::String("overflow");
      row["attempts"] = base::JsonValue::Int(q->overflowAttempts);
      addDeferredMaterializationTimes(row, q->overflowFirstDeferred, q->overflowNextAttempt,
                                      base::Time());
      if (!q->overflowLastErr.empty()) {
        row["lastError"] = base::JsonValue::String(q->overflowLastErr);
      }
      rows.push_back(ToJson(std::move(row)));
    } else {
      for (const auto& id : q->ids) {
        auto it = q->entries.find(id);
        if (it == q->entries.end()) continue;
        bool abandoned = std::any_of(q->abandoned.begin(), q->abandoned.end(),
                                     [&](const auto& a) { return a.artifactID == id; });
        if (abandoned) continue;  // shown once, as needing attention
        const auto& e = it->second;
        Row row;
        row["agent"] = base::JsonValue::String(target);
        row["artifactId"] = base::JsonValue::String(id);
        row["state"] = base::JsonValue::String("pending");
        row["attempts"] = base::JsonValue::Int(e.attempts);
        if (!e.originAgent.empty()) row["originAgent"] = base::JsonValue::String(e.originAgent);
        if (e.escalationHeld) row["escalationDeferred"] = base::JsonValue::Bool(true);
        addDeferredMaterializationTimes(row, e.firstDeferred, e.nextAttempt, base::Time());
        if (!e.lastErr.empty()) row["lastError"] = base::JsonValue::String(e.lastErr);
        rows.push_back(ToJson(std::move(row)));
      }
    }
    materializationSurface s;
    if (auto it = surfaces.find(target); it != surfaces.end()) s = it->second;
    auto attention = deferredMaterializationAbandonedRows(target, *q, s.mirrorRepairSupported,
                                                          s.mirrorRepairEnabled);
    rows.insert(rows.end(), attention.begin(), attention.end());
  }
  return rows;
}

base::Result<std::vector<base::JsonValue>> LoadDeferredMaterializationJournal(
    const std::string& store_root) {
  auto queues = loadDeferredMaterializationQueues(store_root, base::Time());
  if (!queues) return std::unexpected(queues.error());
  return deferredMaterializationRows(*queues, {});
}

int dropDeferredMaterializationsIn(deferredQueues& queues, const std::string& agent,
                                   const std::string& artifact_id) {
  int count = 0;
  for (auto& [target, q] : queues) {
    if (!agent.empty() && target != agent) continue;
    for (const auto& id : std::vector<std::string>(q->ids)) {
      if (!artifact_id.empty() && id != artifact_id) continue;
      q->removeID(id);
      ++count;
    }
    for (const auto& a : std::vector<abandonedMaterialization>(q->abandoned)) {
      if (!artifact_id.empty() && a.artifactID != artifact_id) continue;
      auto it = std::find_if(q->abandoned.begin(), q->abandoned.end(),
                             [&](const auto& r) { return r.artifactID == a.artifactID; });
      if (it != q->abandoned.end()) q->abandoned.erase(it);
      ++count;
    }
    if (artifact_id.empty() && q->overflow) {
      q->clearOverflow();
      ++count;
    }
  }
  return count;
}

DropResult DropDeferredMaterializationJournal(const std::string& store_root,
                                              const std::string& agent,
                                              const std::string& artifact_id) {
  if (deferredMaterializationProjectionMigrationNeeded(store_root) &&
      ::access((store_root + "/" + kDeferredMaterializationJournal).c_str(), F_OK) == 0) {
    return {0, base::NewError(
                   "deferred materialization journal predates per-artifact tracking; start the "
                   "daemon once to migrate it, then retry")};
  }
  // Two command-line edits of the journal must not lose each other's drop.
  int count = 0;
  base::Error err = sharedfile::Update(
      base::filepath::Join({store_root, kDeferredMaterializationJournal}), [&]() -> base::Error {
        auto queues = loadDeferredMaterializationQueues(store_root, base::Time());
        if (!queues) return queues.error();
        count = dropDeferredMaterializationsIn(*queues, agent, artifact_id);
        if (count == 0) return {};
        return writeDeferredMaterializationQueues(store_root, *queues);
      });
  return {count, err};
}

}  // namespace torvelin::syncd
