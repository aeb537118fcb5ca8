/*
 * Keeps a ledger of declined writes and turns it into status rows a person can read. Record folds
 * each decline into one row per agent and reason code, holding a count, first and last times and a
 * few exemplars. SnapshotAt copies those rows and joins each to the static table, which supplies
 * the code's class, explanation and remedy. Whether a row is stale comes from the caller's live
 * check where it knows the answer, and otherwise, for defects, from how long the row has been
 * quiet. One mutex guards the rows; the table is constant and needs none.
 */
#include "internal/sync/suppression.h"

#include <algorithm>
#include <unordered_map>

namespace torvelin::syncd {
namespace {

// The strings are literals, so a Meta can be copied or pointed to without owning anything.
struct Meta {
  SuppressionClass Cls;
  const char* Explain;
  // May be empty, as in the capability entries: there is no command to offer.
  const char* Remedy;
};

constexpr SuppressionClass kP = SuppressionClass::kPolicy;
constexpr SuppressionClass kD = SuppressionClass::kDefect;
constexpr SuppressionClass kC = SuppressionClass::kCapability;
// The fan-out switch lives in the daemon settings' sync section, which the daemon reads at
// start and on reload; "config set" writes the layered configuration, which the gate never reads.
constexpr char kEnableFanOut[] = "torvelin sync enable <agent>  (then torvelin daemon reload)";
constexpr char kRetried[] = "torvelin status  (retried automatically)";
constexpr char kRestart[] =
    "torvelin daemon restart  (re-runs the verification; it also clears on its own)";

// Built on the first call, which the language makes safe across threads, and only read afterwards.
// A code without an entry here still works but gets the generic fallbacks of Class, Explain and
// Remedy.
const std::unordered_map<std::string, Meta>& Table() {
  static const std::unordered_map<std::string, Meta> kTable = {
      {"no_rules_configured",
       {kP, "No sync rules are configured, so nothing is copied between agents on this device.",
        "torvelin rules add <file.toml>"}},
      {"rules_denied",
       {kP, "Your sync rules do not route this artifact to this agent.",
        "torvelin rules test <artifact-id>"}},
      {"target_sync_disabled",
       {kP, "Sync is turned off for this agent.", kEnableFanOut}},
      {"source_sync_disabled",
       {kP, "Sync is turned off for the agent this artifact came from.",
        kEnableFanOut}},
      {"project_agent_not_listed",
       {kP, "This project is limited to specific agents and this one is not listed.",
        "torvelin project list --json"}},
      {"project_unregistered",
       {kP, "This artifact belongs to a project that is not registered on this device.",
        "torvelin project link <id> <path>"}},
      {"paused", {kP, "Sync is paused for this agent.", "torvelin sync resume"}},
      {"skill_mode_strict",
       {kP, "Strict skill mode is on and this agent cannot represent the skill without loss.",
        "torvelin rules edit  (set route.skillMode)"}},
      {"backfill_depth_exhausted",
       {kP, "This artifact is older than the backfill depth configured for this agent.",
        "torvelin backfill --agent <agent>"}},
      {"adapter_blocked_safety",
       {kD, "Writes to this agent are blocked until its safety snapshot finishes verifying.",
        kRestart}},
      {"source_adapter_blocked",
       {kD, "The source agent is blocked until its safety snapshot finishes verifying.",
        kRestart}},
      {"quarantined",
       {kD, "This agent is quarantined after repeated failures.",
        "torvelin status  (quarantine clears automatically)"}},
      {"conflict_unresolved",
       {kD, "This artifact has an unresolved conflict, so it is not written anywhere.",
        "torvelin conflicts list"}},
      {"artifact_missing",
       {kD, "The artifact was not found in the canonical store when the write was attempted.",
        "torvelin doctor"}},
      {"head_read_failed", {kD, "The artifact's event history could not be read.", "torvelin doctor"}},
      {"export_failed", {kD, "Writing the artifact into this agent failed.", kRetried}},
      {"dest_changed_under_us",
       {kD, "The destination file changed while it was being written.", kRetried}},
      {"mirror_first_contact_unsafe",
       {kD, "Refused to overwrite existing agent data Torvelin has never read.",
        "torvelin daemon restart  (its startup scan imports the agent's own copy first)"}},
      {"conversation_session_write_failed",
       {kD, "Writing the conversation into this agent's session store failed.", kRetried}},
      {"conversation_doc_write_failed",
       {kD, "Writing the conversation transcript for this agent failed.", kRetried}},
      {"artifact_read_failed",
       {kD, "The artifact record could not be read while crediting the write.", "torvelin doctor"}},
      {"artifact_write_failed",
       {kD, "The artifact record could not be updated after the write.", "torvelin doctor"}},
      {"native_file_refused",
       {kD,
        "An agent file was not read, so nothing of it is synced: it is a link leading out of its "
        "folder, not a regular file, too large, not UTF-8 text, or settings that do not parse.",
        "torvelin daemon logs  (\"agent file refused\" names the file)"}},
      {"secret_sync_off",
       {kP,
        "An MCP server was written into this agent without a secret whose sync is off: the value "
        "stays in the agent file it was read from.",
        "torvelin secret sync-enable NAME  (\"secret kept out of an agent file\" in the daemon "
        "logs names it)"}},
      {"adapter_not_installed", {kC, "This agent is not installed on this device.", ""}},
      {"format_unsupported", {kC, "This agent cannot read this artifact's format.", ""}},
      {"native_path_unsupported",
       {kC, "This agent has no place to store this kind of artifact.", ""}},
      {"conversation_session_opt_out",
       {kC, "This agent declined to store the conversation as a native session.", ""}},
      {"conversation_doc_dir_unavailable",
       {kC, "This agent has no transcript directory configured.", ""}},
      {"conversation_target_unsupported",
       {kC, "This agent cannot hold conversations in any supported form.", ""}},
  };
  return kTable;
}

// Null for an unknown code; otherwise the pointer stays good, since the table is never changed.
const Meta* Find(const std::string& code) {
  auto it = Table().find(code);
  return it == Table().end() ? nullptr : &it->second;
}

// Shortest silence after which a defect row can count as stale; Row::Stale widens it for failures
// that recur slowly.
constexpr base::Duration kQuietWindow = std::chrono::minutes(30);

}  // namespace

std::string String(SuppressionClass c) {
  switch (c) {
    case SuppressionClass::kPolicy:
      return "policy";
    case SuppressionClass::kDefect:
      return "defect";
    case SuppressionClass::kCapability:
      return "capability";
  }
  return "unknown";
}

// An unknown code counts as a defect, so without a live answer its row still goes stale with time
// in SnapshotAt.
SuppressionClass SuppressionReason::Class() const {
  const Meta* m = Find(Code);
  return m != nullptr ? m->Cls : SuppressionClass::kDefect;
}

std::string SuppressionReason::Explain() const {
  const Meta* m = Find(Code);
  return m != nullptr ? m->Explain : "This write was declined for an unrecognized reason.";
}

// The fallback is for unknown codes only: a known code with an empty remedy returns the empty
// string.
std::string SuppressionReason::Remedy() const {
  const Meta* m = Find(Code);
  return m != nullptr ? m->Remedy : "torvelin doctor";
}

void SuppressionLedger::Record(const std::string& agent, const SuppressionReason& reason,
                               const std::string& exemplar, base::Time at) {
  // A row needs both halves of its key, so a decline without an agent or a reason is dropped
  // uncounted.
  if (agent.empty() || reason.empty()) return;
  std::lock_guard lock(mu_);
  // An existing row is left as it is and only a missing one is created, so FirstAt is set once and
  // keeps the time of the first decline.
  auto [it, fresh] = rows_.try_emplace({agent, reason.Code});
  Row& row = it->second;
  if (fresh) row.FirstAt = at;
  ++row.Count;
  row.LastAt = at;
  // A repeated exemplar keeps its place and is not moved to the end. The list runs from oldest to
  // newest by first insertion, and the front is dropped once it exceeds kMaxExemplars.
  if (!exemplar.empty() &&
      std::find(row.Exemplars.begin(), row.Exemplars.end(), exemplar) == row.Exemplars.end()) {
    row.Exemplars.push_back(exemplar);
    if (row.Exemplars.size() > kMaxExemplars) row.Exemplars.erase(row.Exemplars.begin());
  }
}

bool SuppressionLedger::Row::Stale(base::Time now) const {
  if (LastAt.IsZero()) return false;
  base::Duration window = kQuietWindow;
  // Both conditions matter: Count above 1 keeps the division below from dividing by zero, and a
  // LastAt not after FirstAt gives no usable interval.
  if (Count > 1 && LastAt.After(FirstAt)) {
    base::Duration mean = LastAt.Sub(FirstAt) / (Count - 1);
    // Four declines spread over three hours have a mean gap of one hour, so the window is four
    // hours; with a mean gap of five minutes, four times that is 20 minutes and the 30-minute
    // minimum holds.
    window = std::max(window, 4 * mean);
  }
  // Strictly greater: a row quiet for exactly the window is not yet stale.
  return now.Sub(LastAt) > window;
}

std::vector<SuppressionSnapshot> SuppressionLedger::SnapshotAt(base::Time now,
                                                                const Liveness& live) {
  // Rows are copied so that the lock is released before live runs; the callback may then be slow,
  // or lead back to Record, without blocking on mu_.
  std::vector<std::pair<std::pair<std::string, std::string>, Row>> copy;
  {
    std::lock_guard lock(mu_);
    copy.assign(rows_.begin(), rows_.end());
  }
  std::vector<SuppressionSnapshot> out;
  out.reserve(copy.size());
  for (auto& [key, row] : copy) {
    SuppressionReason reason(key.second);
    SuppressionSnapshot s;
    s.Agent = key.first;
    s.Reason = key.second;
    s.Class = String(reason.Class());
    s.Count = row.Count;
    s.Explain = reason.Explain();
    s.Remedy = reason.Remedy();
    // A zero time is not formatted, which leaves the snapshot's field at its default.
    if (!row.FirstAt.IsZero()) s.FirstAt = base::FormatRFC3339Nano(row.FirstAt.UTC());
    if (!row.LastAt.IsZero()) s.LastAt = base::FormatRFC3339Nano(row.LastAt.UTC());
    // Moving the exemplars out is fine here because Row::Stale, called further down, reads only
    // the count and the times.
    s.Exemplars = std::move(row.Exemplars);
    bool decided = false;
    if (live) {
      auto [is_live, known] = live(key.first, key.second);
      // A known answer overrides the clock for every class: a condition that still holds is not
      // stale however old its last decline, and one that has ended is stale at once.
      if (known) {
        s.Stale = !is_live;
        decided = true;
      }
    }
    // Only defects age by silence. A policy or capability row without a known answer keeps the
    // snapshot's default, since no new declines does not show that the setting or limit has
    // changed.
    if (!decided && reason.Class() == SuppressionClass::kDefect) s.Stale = row.Stale(now);
    out.push_back(std::move(s));
  }
  // The copy came from an ordered map keyed by (agent, reason): already sorted.
  return out;
}

}  // namespace torvelin::syncd
