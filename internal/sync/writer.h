#pragma once
// The writer: the writes of committed artifacts into the agents. The fan-out (fanout.cpp) plans,
// for every committed artifact and every other agent, either a write or the target policy's
// reason why not, then writes: each destination is first brought into the store through the
// importer (a save there is never lost), is not replaced when it changed behind the engine's
// back, is marked in the recursion guard and exported by its adapter, and the target is credited
// among the artifact's synced agents. Conversations become rendered documents or native sessions
// (materialize.cpp); large ones wait for a quiet minute and are written once. The one-shot export
// of `sync run-once` (export_once.cpp) takes the same policy and bookkeeping. A write that cannot
// be made now goes to the deferred-write queue through the DeferredWrites seam.
//
// Who may call: the importer (clean commits come through the FanOut seam), the deferred queue
// (its strict retries), the loops (re-fan-outs, backfills), the Orchestrator and tests through
// EngineTestPeer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/sync/agent_notes.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/deferred_queue.h"
#include "internal/sync/engine_core.h"
#include "internal/sync/export_once.h"
#include "internal/sync/fanout_plan.h"
#include "internal/sync/guard.h"
#include "internal/sync/importer.h"
#include "internal/sync/scan_cache.h"
#include "internal/sync/target_policy.h"

namespace torvelin::syncd {

// Writes the artifact into dest through the adapter's value export when it offers one (no second
// read of the record), else through Export by its ID.
[[nodiscard]] base::Error ExportArtifactValue(adapter::Adapter& ad, const base::Context& ctx,
                                              tcf::Store& store, const tcf::Artifact& artifact,
                                              const std::string& dest_path);

struct FanOutRun;
struct FanOutArtifact;

class Writer : public FanOut {
 public:
  // scan_cache, when given, learns of session files the engine wrote (see
  // WriteConversationSession).
  Writer(EngineCore& core, AgentNotes& notes, TargetPolicy& policy, RecursionGuard* guard,
         DestFingerprints& fingerprints, Importer& importer, ImportScanCache* scan_cache = nullptr);

  // Where the follow-up fan-outs of a write go (a save found right after it): Config::Fanout when
  // set, else this writer. Set before the engine's tasks run.
  void SetFanOut(FanOut* fan_out) { fan_out_ = fan_out; }

  // ---- the fan-out (fanout.cpp) ----
  // Plans and makes the writes of the committed artifacts into the other agents, recording
  // every refusal; an error only in strict mode. source may be null when sourceAgent is given.
  base::Error FanOutWithOptions(const base::Context& ctx, adapter::Adapter* source,
                                const std::vector<std::string>& ids,
                                const FanOutOptions& opts) override;
  static base::Error StrictMaterializationFailure(const base::Error& kept);

  // ---- one-shot export (export_once.cpp) ----
  // Writes every artifact whose first event came from agent `from` into the configured adapter
  // `to`, once, in kind order, through the target policy (a withheld write is skipped with the
  // note "withheld: <reason>"). Fails on a list or event read error; every other failure is
  // counted in the report.
  base::Result<ExportOnceReport> ExportOnce(const base::Context& ctx, const std::string& from,
                                            const std::string& to, const std::string& context_dir,
                                            const ExportOnceOptions& opts);

  // ---- conversation materialisation (materialize.cpp) ----
  struct ConvDocPlan {
    tcf::Artifact Art;
    std::string Branch;
    std::string Dest;
    std::string SourceAgent;
    std::string Target;  // the agent whose document folder holds dest (for deferral on close)
  };
  struct ConvSessionPlan {
    adapter::Adapter* St = nullptr;
    std::string Name;
    tcf::Artifact Art;
    std::string Branch;
    std::string SourceAgent;
    bool IncludePrimary = false;
    bool MirrorsOnly = false;
  };
  base::Error MaterializeConversationDoc(bool flush_large, const ConvDocPlan& p);
  base::Error MaterializeConversationSession(bool flush_large, const ConvSessionPlan& p);
  bool ConversationExceedsLargeThresholdBeforeReplay(const tcf::Artifact& art);
  // Whether agent's session file of the conversation branch is, by the in-step table, still
  // exactly what the engine's last write left there while the conversation's log is unchanged
  // since: nothing would be written. log, when known, is the log's stamp now.
  bool TargetSessionInStep(const std::string& agent, const tcf::Artifact& art,
                           const std::string& branch, const std::optional<ScanFP>& log);
  // How many conversation branches wait behind the large-write timer.
  size_t PendingLargeMaterializations();
  static constexpr int64_t kLargeConversationBytes = 8 << 20;
  // A held write reads a full state of more than this from its line in pieces (see
  // WriteHeldSessionsFromState).
  static constexpr int64_t kStreamedStateMinBytes = 1 << 20;
  static constexpr base::Duration kLargeMaterializeDelay = std::chrono::seconds(60);
  // One conversation's writes at a time; the returned function unlocks.
  [[nodiscard]] std::function<void()> LockConversationMaterialize(const std::string& artifact_id);

  // ---- closing ----
  // Hands the large conversations still waiting to the deferred-write queue (they survive the
  // restart); then, once every task has ended, the timers that fired are let go.
  void DeferPendingLargeOnClose();
  void ReleaseFiredTimers();

 private:
  // ---- the fan-out's steps (fanout.cpp) ----
  // Plans the writes of one artifact into every target (or records why not).
  void PlanArtifactFanOut(FanOutRun& run, const std::string& id);
  void PlanTargetFanOut(FanOutRun& run, const FanOutArtifact& a, const std::string& id,
                        adapter::Adapter* ad);
  // Carries out one plan: reconciles dest, refuses what may not be replaced, exports, credits.
  void WritePlanned(const base::Context& ctx, FanOutRun& run, adapter::Adapter* source_ad,
                    const std::string& dest, FanOutPlan& p);
  // Brings dest into the store before it is written; false when it is not written (in step,
  // held, or holding a newer text). reconciled: the text dest was reconciled with.
  bool ReconcilePlanned(FanOutRun& run, adapter::Adapter* source_ad, const std::string& dest,
                        const FanOutPlan& p, std::optional<std::string>& reconciled);
  // The refusal of a first write into a native mirror the engine has not seen; none when dest
  // is absent or its guard finds it safe.
  base::Error RefuseMirrorFirstContact(const std::string& dest, const FanOutPlan& p);
  void FailedExport(FanOutRun& run, const std::string& dest, const FanOutPlan& p, uint64_t mark,
                    const base::Error& err);
  // The follow-up fan-outs, co-target credits and conversation writes, then the outcome.
  base::Error FinishFanOut(const base::Context& ctx, FanOutRun& run);
  // Lists agent among the artifact's synced agents and notes its success. known: the artifact as
  // planned, when at hand.
  void CreditTarget(const std::string& kind, const std::string& id, const std::string& agent,
                    bool always_note, const tcf::Artifact* known = nullptr);

  // A destination over the size limit was never read into the store, so it is not replaced:
  // the refusal, recorded as a refused file of agent; none when it may be written.
  base::Error RefuseOversizeDestination(const std::string& agent, const std::string& dest);

  // Large conversations wait here, per conversation key (artifact ID, NUL, rule branch name).
  struct PendingLargeMaterialize {
    std::unique_ptr<base::Timer> Timer;
    std::map<std::string, ConvSessionPlan> Sessions;  // target NUL rule branch
    std::map<std::string, ConvDocPlan> Docs;          // dest
  };
  using LargeAdd = std::function<void(PendingLargeMaterialize&)>;
  bool JoinPendingLargeMaterialize(const std::string& key, const LargeAdd& add);
  void ScheduleLargeMaterialize(const std::string& key, const LargeAdd& add);
  void FlushLargeMaterialize(const std::string& key);
  base::Error WriteConversationDoc(const ConvDocPlan& p, const tcf::Event& head);
  // log_before: the conversation's log as it stood before head was read (ConversationLogStamp).
  base::Error WriteConversationSession(const ConvSessionPlan& p, const tcf::Event& head,
                                       const std::optional<ScanFP>& log_before);
  // How a session is planned and written: Plan (none without a planner) and Write answer nullopt
  // when their road does not take the session.
  struct SessionWriteRoad {
    std::function<base::Result<std::optional<adapter::SessionAnswer>>()> Plan;
    std::function<base::Result<std::optional<adapter::SessionAnswer>>()> Write;
  };
  // WriteConversationSession by road; nullopt when it did not take the session (nothing written,
  // nothing left marked).
  std::optional<base::Error> WriteConversationSessionBy(const ConvSessionPlan& p,
                                                        const SessionWriteRoad& road,
                                                        const std::optional<ScanFP>& log_before);
  // A held long conversation whose log ends in its full state, with no document waiting, is
  // written into the targets that take it (ConversationSessionStreamTarget) from
  // passes over that state's line, never folded; done is told each such write's outcome, and
  // the plans it took leave entry.Sessions (the rest are for the fold).
  void WriteHeldSessionsFromState(
      PendingLargeMaterialize& entry, const std::string& artifact_id, const std::string& branch,
      const std::optional<ScanFP>& log_before,
      const std::function<void(const ConvSessionPlan&, const base::Error&)>& done);
  // The held write's road that needs no fold: when p's target remembers the store head its last
  // write of the conversation presented and the log holds only deltas on top of it, their turns
  // are appended behind that write; when the log ends in a long full state instead, the turns of
  // that state behind those the write left (the target checks that the state begins with them).
  // nullopt when this road does not serve (nothing written: the caller folds and writes the whole
  // conversation), else the outcome as WriteConversationSession gives it (written, declined or
  // failed).
  std::optional<base::Error> WriteSessionBehindItsWrite(const ConvSessionPlan& p,
                                                        const std::optional<ScanFP>& log_before);
  // The roads of a held write that need no fold, in its order (behind the last write, then from
  // the state's line), for one session written at once; nullopt when neither takes it.
  std::optional<base::Error> WriteSessionWithoutFold(const ConvSessionPlan& p,
                                                     const std::optional<ScanFP>& log_before);
  base::Error DeclineConversation(const ConvSessionPlan& p, const std::string& path,
                                  const std::string& reason);
  // After a session write: when the target tells that the file is its old content, as the import
  // scan last took it in, with only the written rows behind it, the scan records the file as it is
  // now, so that no later scan (a restart's included) reads the engine's own rows back. When it
  // tells that the file is as this write left it, the in-step table records the file and
  // log_before for the plan's target and branch; so it does when nothing was written and the
  // file is still file_before, as found before the target looked at it; otherwise it forgets them.
  void RecordWrittenSession(adapter::Adapter& target, const std::string& path,
                            const ConvSessionPlan& p, const std::optional<ScanFP>& log_before,
                            const std::optional<ScanFP>& file_before);

  EngineCore& core_;
  const Config& cfg_;
  base::Clock* clock_;
  base::TaskGroup& tasks_;
  AgentNotes& notes_;
  TargetPolicy& policy_;
  RecursionGuard* guard_;
  DestFingerprints& fingerprints_;
  Importer& importer_;
  ImportScanCache* scan_cache_;
  FanOut* fan_out_ = this;

  std::mutex large_materialize_mu_;
  // Held across one held write: each folds a long conversation whole, two at once would hold both.
  std::mutex large_write_mu_;
  std::map<std::string, PendingLargeMaterialize> large_materialize_pending_;
  std::vector<std::unique_ptr<base::Timer>> fired_large_timers_;

  std::mutex conv_materialize_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> conv_materialize_locks_;
};

}  // namespace torvelin::syncd
