/*
 * Finds artifact heads that are due for forwarding again and hands them to the engine one at a
 * time. Both sweeps have the same shape: ForEachArtifact feeds a visitor that filters by the
 * engine's gates, the RemoteHeads bookkeeping and RemoteSweepLocalHead, then the survivors are
 * sorted by event time, cut to the batch size and passed to ForwardCommitted. They differ in what
 * makes a head due and in sort direction, and only the backfill marks its attempts here. A store
 * error is remembered while the walk goes on.
 */
#include "internal/remote/bridge/sweeps.h"

#include <algorithm>
#include <vector>

#include "internal/remote/bridge/head_key.h"

namespace torvelin::remote::bridge {
namespace {

// Holds copies, because each kind's listing is gone by the time the candidates are forwarded.
struct Candidate {
  std::string ArtifactID;
  std::string Branch;  // normalised
  std::string EventID;
  std::string HeadHash;
  base::Time Timestamp;
};

// The first error of a sweep wins; later ones are dropped.
void Remember(base::Error& first, const base::Error& err) {
  if (!first && err) first = err;
}

base::Error DoneError(const base::Context& ctx, const base::Error& first) {
  return first ? first : ctx.Err();
}

// Calls visit for every artifact of every kind, in listing order, until ctx is done (then false).
template <class Visit>
bool ForEachArtifact(const base::Context& ctx, const tcf::Store& store, base::Error& first,
                     Visit&& visit) {
  for (std::string_view kind : tcf::kAllKinds) {
    auto artifacts = store.ListArtifacts(kind);
    if (!artifacts) {
      Remember(first, artifacts.error());
      continue;
    }
    for (const tcf::Artifact& a : *artifacts) {
      // Tested before each visit, so a cancel during the very last visit still returns true; the
      // forwarding loops therefore test ctx again.
      if (ctx.Done()) return false;
      visit(kind, a);
    }
  }
  return true;
}

}  // namespace

bool RemoteSweepLocalHead(const tcf::Store& store, std::string_view kind,
                          std::string_view artifact_id, std::string_view local_device_id,
                          const tcf::Event& head) {
  if (local_device_id.empty()) return true;
  if (head.Provenance.DeviceID == local_device_id) return true;
  // Past this line the head is a resolution without a device ID, and its parent has to vouch for
  // it.
  if (!head.Provenance.DeviceID.empty() || head.Type != tcf::kEventTypeResolution) return false;
  const std::string& agent = head.Provenance.SourceAgent;
  if (agent != "torvelin:web-resolve" && agent != "torvelin:resolve") return false;
  auto recent = store.ReadRecentEvents(kind, artifact_id, 2, {});
  // A failed read counts as not authored here and is not reported to the sweep.
  if (!recent || recent->size() < 2) return false;
  const tcf::Event& before = (*recent)[recent->size() - 2];
  // The hash test makes sure the event before is really the parent. If C is appended after head B
  // was read, the two newest are B and C, B is compared with its own parent hash, and the answer
  // is false.
  return before.Hash == head.ParentHash && before.Provenance.DeviceID == local_device_id;
}

SweepOutcome RepublishLocalRemoteHeads(const base::Context& ctx, const tcf::Store* store,
                                       RemoteHeads& heads, SweepEngine& engine,
                                       base::Clock& clock) {
  if (store == nullptr) return {0, base::NewError("remote republish: store is nil")};
  if (!engine.RemotePublisherSet()) return {};
  const base::Time cutoff = clock.Now().Add(-kRepublishWindow);
  const std::string fingerprint = engine.AccountRecipientsFingerprint();
  const std::string local_device_id = engine.LocalDeviceID();

  base::Error first;
  std::vector<Candidate> candidates;
  const bool finished =
      ForEachArtifact(ctx, *store, first, [&](std::string_view kind, const tcf::Artifact& a) {
        if (engine.InUnresolvedConflict(a) || !engine.RemoteProjectAuthorized(a)) return;
        // An artifact without an update time passes, and so does one updated exactly 24 hours ago,
        // since Before is strict.
        if (!a.UpdatedAt.IsZero() && a.UpdatedAt.Before(cutoff)) return;
        // Asked for main first, as the head's real branch is known only after its last event is
        // read; a side branch is asked about again below.
        const bool changed = heads.ShouldRepublishLocalRemoteHead(a.ArtifactID, tcf::kMainBranch,
                                                                  a.HeadEventHash, fingerprint);
        const bool seeded = kind == tcf::kKindConversation &&
                            heads.ShouldRepublishSeededConversationHead(
                                a.ArtifactID, tcf::kMainBranch, a.HeadEventHash, fingerprint);
        if (!changed && !seeded) return;
        // The size limit binds only heads that qualify as seeded alone. A log of exactly 16 << 20
        // = 16777216 still goes; a changed head goes whatever its log size.
        if (!changed) {
          auto size = store->EventLogSize(kind, a.ArtifactID);
          if (!size) return Remember(first, size.error());
          if (*size > kRepublishEventLogLimit) return;
        }
        auto last = store->LastEvent(kind, a.ArtifactID);
        if (!last) return Remember(first, last.error());
        if (!last->Found) return;
        if (!RemoteSweepLocalHead(*store, kind, a.ArtifactID, local_device_id, last->Header))
          return;
        std::string branch = NormalizeBranchName(last->Header.Branch);
        // A head on a side branch must also be due under its own name, even if it got this far as
        // a seeded conversation under main.
        if (branch != tcf::kMainBranch && !heads.ShouldRepublishLocalRemoteHead(
                                              a.ArtifactID, branch, a.HeadEventHash, fingerprint)) {
          return;
        }
        candidates.push_back(Candidate{a.ArtifactID, std::move(branch), last->Header.EventID,
                                       a.HeadEventHash, last->Header.Timestamp});
      });
  if (!finished) return {0, DoneError(ctx, first)};

  // Sorting comes before the cut, so the batch holds the newest heads. The sort is stable: equal
  // times keep listing order.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.Timestamp.After(b.Timestamp); });
  // Heads cut off here are not marked in any way and stay due: of 300 candidates, 256 go now and
  // 44 are left for the next run.
  if (candidates.size() > kRepublishBatch) candidates.resize(kRepublishBatch);
  SweepOutcome out;
  for (const Candidate& c : candidates) {
    // A cancel between two heads keeps the count of those already forwarded.
    if (ctx.Done()) return {out.Count, DoneError(ctx, first)};
    if (engine.ForwardCommitted(c.ArtifactID)) ++out.Count;
  }
  out.Err = first;
  return out;
}

SweepOutcome BackfillLocalRemoteHeads(const base::Context& ctx, const tcf::Store* store,
                                      RemoteHeads& heads, SweepEngine& engine) {
  if (store == nullptr) return {0, base::NewError("remote backfill: store is nil")};
  if (!engine.RemotePublisherSet()) return {};
  const std::string fingerprint = engine.AccountRecipientsFingerprint();
  // Without recipients the sweep must stop here: going on would mark heads as attempted when
  // nobody could receive them, and so keep them out of later backfills.
  if (fingerprint.empty()) return {};
  const std::string local_device_id = engine.LocalDeviceID();

  base::Error first;
  std::vector<Candidate> candidates;
  const bool finished =
      ForEachArtifact(ctx, *store, first, [&](std::string_view kind, const tcf::Artifact& a) {
        if (engine.InUnresolvedConflict(a) || !engine.RemoteProjectAuthorized(a)) return;
        // Read ahead of the bookkeeping test, which needs the head's branch. Neither the update
        // window nor the log size limit applies in this sweep.
        auto last = store->LastEvent(kind, a.ArtifactID);
        if (!last) return Remember(first, last.error());
        if (!last->Found) return;
        if (!heads.ShouldBackfillLocalRemoteHead(a.ArtifactID, last->Header.Branch, a.HeadEventHash,
                                                 fingerprint)) {
          return;
        }
        // Comes after the bookkeeping test because it may need another store read.
        if (!RemoteSweepLocalHead(*store, kind, a.ArtifactID, local_device_id, last->Header))
          return;
        candidates.push_back(Candidate{a.ArtifactID, NormalizeBranchName(last->Header.Branch),
                                       last->Header.EventID, a.HeadEventHash,
                                       last->Header.Timestamp});
      });
  if (!finished) return {0, DoneError(ctx, first)};

  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.Timestamp.Before(b.Timestamp); });
  // Cut before any marking, so the rest stay eligible: of 100 candidates, the 64 oldest go first
  // and 36 in the next run.
  if (candidates.size() > kBackfillBatch) candidates.resize(kBackfillBatch);
  SweepOutcome out;
  for (const Candidate& c : candidates) {
    if (ctx.Done()) return {out.Count, DoneError(ctx, first)};
    // Set before forwarding and lifted only on success, so a head that fails is not picked by
    // every later backfill and cannot hold a place in the batch. The mark names artifact and
    // branch, not the hash, so a new commit on that branch does not lift it; the republish sweep
    // can still send it.
    heads.MarkBackfillAttempted(c.ArtifactID, c.Branch);
    if (engine.ForwardCommitted(c.ArtifactID)) {
      heads.ClearBackfillAttempted(c.ArtifactID, c.Branch);
      ++out.Count;
    }
  }
  out.Err = first;
  return out;
}

}  // namespace torvelin::remote::bridge
