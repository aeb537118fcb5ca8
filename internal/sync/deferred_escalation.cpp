// When a deferred write stops being retried, and how an abandoned write is explained: the retry
// backoff, the exhaustion and quiet tests, the engine-wide escalation budget, and the texts of a
// write that needs the user's attention. Pure functions of their arguments.

#include "internal/base/context.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"

namespace torvelin::syncd {

namespace {

// Decides how long a failed write waits, when it has been tried enough, and what the user is told
// afterwards. The failure recorder asks for the back-off first, then whether the entry escalates,
// and for a new cause whether the budget across all queues has room. Escalation has two separate
// routes: many failures over a long time, or a shorter age with a quiet period. The explanation
// and remedy functions work from the recorded decline and gate reasons and should be changed
// together, so that the advice fits the cause.
constexpr int kExhaustedAttempts = 64;
constexpr base::Duration kExhaustedAge = std::chrono::hours(24);
// The quiet route needs both limits: a write first deferred 7 hours ago whose quiet period began 1
// hour ago does not qualify yet, but does an hour later.
constexpr base::Duration kQuietAge = std::chrono::hours(6);
constexpr base::Duration kQuietFor = std::chrono::hours(2);

constexpr char kDiverged[] =
    "This agent's own session has diverged from the canonical conversation — each side holds "
    "turns the other does not, so neither can be written over the other.";
constexpr char kForked[] =
    "This agent's session file holds rows its own resume walk cannot reach, so Torvelin cannot "
    "append to it without stranding them.";
constexpr char kChain[] =
    "This agent's session file holds a conversational row its own resume walk did not reach, and "
    "the file is not forked — several independent conversation roots share the one file.";
// This text and the next begin with a space because they are appended to a finished sentence.
constexpr char kOff[] = " The automatic rebuild that repairs this is switched off on this device.";
constexpr char kRefused[] =
    " The automatic rebuild is enabled and still refused, which means the file holds a row the "
    "canonical conversation cannot reproduce.";
constexpr char kRebuildHint[] =
    "set \"sync\": {\"repairForkedMirrors\": true} in <state-dir>/config.json, then run: "
    "torvelin daemon restart";

// A zero time means it did not happen and is outside the window. An age of exactly
// kEscalationWindow is outside too.
bool Within(base::Time at, base::Time now) {
  return !at.IsZero() && now.Sub(at) < kEscalationWindow;
}

// Adds why the automatic rebuild did not help: switched off, or enabled and still refused. Where
// it is not supported, the caller's own ending is used, which may be empty.
std::string WithRebuild(const char* text, bool supported, bool enabled, const char* unsupported) {
  if (!supported) return std::string(text) + unsupported;
  return std::string(text) + (enabled ? kRefused : kOff);
}

}  // namespace

// Doubles from 250 ms, so n = 1 gives 500 ms, n = 2 gives 1 second and n = 11 gives 512 seconds.
// At n = 12 the value would be 1024 seconds, so the 15 minute cap applies. Returning inside the
// loop also keeps a large n from overflowing the duration.
base::Duration DeferredMaterializationBackoff(int n) {
  constexpr base::Duration kCap = std::chrono::minutes(15);
  base::Duration d = std::chrono::milliseconds(250);
  for (int i = 0; i < n; ++i) {
    d *= 2;
    if (d >= kCap) return kCap;
  }
  return d;
}

bool DeferredMaterializationWithheld(const base::Error& err) {
  return base::Is(err, ErrMaterializationWithheld) || base::Is(err, base::ErrCanceled) ||
         base::Is(err, base::ErrDeadlineExceeded);
}

// Both limits must be met. With back-off alone the 64th failure comes after about 13.3 hours, so a
// target that fails steadily is normally held to the 24 hours. A missing first time prevents
// exhaustion.
bool DeferredMaterializationExhausted(int attempts, base::Time first_deferred, base::Time now) {
  return attempts >= kExhaustedAttempts && !first_deferred.IsZero() &&
         now.Sub(first_deferred) >= kExhaustedAge;
}

bool DeferredMaterializationQuiescent(base::Time now, const DeferredMaterializationEntry& e) {
  return !e.FirstDeferred.IsZero() && !e.QuietSince.IsZero() &&
         now.Sub(e.FirstDeferred) >= kQuietAge && now.Sub(e.QuietSince) >= kQuietFor;
}

bool DeferredMaterializationEscalates(base::Time now, const DeferredMaterializationEntry& e) {
  return DeferredMaterializationExhausted(e.Attempts, e.FirstDeferred, now) ||
         DeferredMaterializationQuiescent(now, e);
}

// Counts recent escalations over all targets, since the budget is shared. An artifact deferred
// again carries its old escalation time in the entry while its record may still exist, so the
// entry is counted only when its queue has no record for it. The caller must keep the queues from
// changing meanwhile.
int EscalationsInWindow(const DeferredQueues& queues, base::Time now) {
  int n = 0;
  for (const auto& [target, q] : queues) {
    for (const auto& a : q->Abandoned) {
      if (Within(a.AbandonedAt, now)) ++n;
    }
    for (const auto& [id, e] : q->Entries) {
      bool has_record = false;
      for (const auto& a : q->Abandoned) has_record = has_record || a.ArtifactID == id;
      if (!has_record && Within(e.LastEscalatedAt, now)) ++n;
    }
  }
  return n;
}

std::string EscalatedMaterializationExplain(const std::string& decline,
                                            const SuppressionReason& withheld, bool supported,
                                            bool enabled) {
  // The decline reason is tested before the gate, because it names what the target itself refused.
  // A reason not listed here falls through to the gate's text.
  if (decline == "race") {
    return "The destination was being written on every attempt, so Torvelin never had a settled "
           "file to update.";
  }
  if (decline == "opt_out") {
    return "This agent cannot store this payload as a native session, so this write will never "
           "land.";
  }
  if (decline == "diverged") return WithRebuild(kDiverged, supported, enabled, "");
  if (decline == "native_ahead") {
    return "This agent's own session is ahead of the canonical conversation and its turns have "
           "not been imported yet. Closing the conversation in the agent lets the import finish.";
  }
  if (decline == "forked_mirror") return WithRebuild(kForked, supported, enabled, "");
  if (decline == "chain_unspanned") {
    return WithRebuild(kChain, supported, enabled,
                       " The daemon log records the file's structural fault.");
  }
  if (decline == "graph_malformed") {
    return "The session file on disk could not be authenticated as this conversation, so "
           "re-reading it reaches the same conclusion every time.";
  }
  if (decline == "mirror_diverged") {
    return "The copy Torvelin maintains for this agent holds a turn the canonical conversation has "
           "not imported, so rewriting it would delete that turn. It clears on its own once that "
           "turn is imported.";
  }
  if (withheld.empty()) {
    return "Torvelin stopped retrying this write and the agent reported no reason for refusing "
           "it. The daemon log records the last error.";
  }
  return withheld.Explain() + " Torvelin stopped retrying the write while that held.";
}

std::string EscalatedMaterializationRemedy(const std::string& target,
                                           const std::string& artifact_id,
                                           const std::string& decline,
                                           const SuppressionReason& withheld, bool supported,
                                           bool enabled) {
  // An empty string means there is no command to offer for these causes.
  if (decline == "race" || decline == "native_ahead" || decline == "graph_malformed" ||
      decline == "mirror_diverged") {
    return "";
  }
  if (decline == "opt_out") {
    return artifact_id.empty() ? ""
                               : "torvelin repair materialization --drop --artifact " + artifact_id;
  }
  if (decline == "diverged") {
    // The setting is suggested only where it is supported and still off. Once it is on, or where
    // it is unsupported, the repair command is offered instead, and that needs an artifact id.
    if (supported && !enabled) return kRebuildHint;
    return artifact_id.empty() ? "" : "torvelin repair conversation " + artifact_id;
  }
  if (decline == "forked_mirror" || decline == "chain_unspanned") {
    return supported && !enabled ? kRebuildHint : "";
  }
  if (withheld.empty()) return "";
  std::string remedy = withheld.Remedy();
  const std::string placeholder = "<agent>";
  // The search goes on after the inserted name, so a target name that itself contained the
  // placeholder could not cause an endless loop.
  for (size_t at = remedy.find(placeholder); at != std::string::npos;
       at = remedy.find(placeholder, at + target.size())) {
    remedy.replace(at, placeholder.size(), target);
  }
  return remedy;
}

}  // namespace torvelin::syncd
