/*
 * Runs two kinds of periodic upkeep over the store: snapshots of artifacts whose last event has
 * reached a maximum age set per kind, and archive marks on branches that have gone stale. For
 * each, a free function makes one pass and returns what it did together with any error, and a
 * runner repeats that pass on a clock until its context ends. The runners copy their settings
 * under a mutex and release it before the pass, so reading or changing a setting does not wait for
 * store work. A failed pass does not end either loop; the archive runner keeps its latest result
 * and error for readers.
 */
#include "internal/retention/periodic.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/base/task.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/records.h"

namespace torvelin::retention {

using namespace std::chrono_literals;

TimeBasedSnapshots TickTimeBasedSnapshots(const base::Context& ctx, tcf::Store& store,
                                          const MaxAgeMap& max_age, base::Clock& clock) {
  TimeBasedSnapshots out;
  if (base::Error err = ctx.Err()) {
    out.Err = err;
    return out;
  }
  // Read once, so that one pass measures every artifact against the same instant.
  const base::Time now = clock.Now();
  // A kind missing from the map gets age zero, which the kind filter below treats as switched off.
  auto age_of = [&](std::string_view kind) {
    auto it = max_age.find(std::string(kind));
    return it == max_age.end() ? base::Duration::zero() : it->second;
  };
  out.Err = ForEachSnapshotCandidate(
      store, [&](std::string_view kind) { return age_of(kind) > base::Duration::zero(); },
      [&](std::string_view kind, const tcf::Artifact& artifact, const tcf::Event& last) {
        // An event exactly as old as the maximum age qualifies.
        if (now.Sub(last.Timestamp) < age_of(kind)) return;
        if (!AutomaticSnapshotAllowed(store, artifact)) return;
        // An artifact whose snapshot fails is left out of IDs and the walk goes on; Err carries
        // only what the walk itself returns.
        if (CreateSnapshot(ctx, store, kind, artifact.ArtifactID, clock)) {
          out.IDs.push_back(artifact.ArtifactID);
        }
      });
  return out;
}

// ---- Runner -------------------------------------------------------------------------------------

Runner::Runner(tcf::Store& store, MaxAgeMap max_age, base::Clock& clock)
    : store_(store), clock_(clock), max_age_(std::move(max_age)) {}

void Runner::SetMaxAge(MaxAgeMap max_age) {
  std::lock_guard lock(mu_);
  max_age_ = std::move(max_age);
}

// Returns a copy, so a pass keeps one consistent map even if SetMaxAge runs meanwhile.
MaxAgeMap Runner::MaxAge() const {
  std::lock_guard lock(mu_);
  return max_age_;
}

TimeBasedSnapshots Runner::Tick(const base::Context& ctx) {
  return TickTimeBasedSnapshots(ctx, store_, MaxAge(), clock_);
}

base::Error Runner::Run(const base::Context& ctx, base::Duration interval) {
  if (interval <= base::Duration::zero()) interval = 1h;
  base::Ticker ticker(clock_, interval);
  // The wait comes first, so the first pass runs one interval after the start, not at once.
  while (ticker.Wait(ctx)) {
    (void)Tick(ctx);
  }
  ticker.Stop();
  return base::Error();
}

// ---- Stale-branch archiving ---------------------------------------------------------------------

AutoArchiveTick TickAutoArchive(const base::Context& ctx, tcf::Store& store,
                                base::Duration threshold, base::Time now) {
  AutoArchiveTick out;
  // A zero or negative threshold turns archiving off: the result is empty and carries no error.
  if (threshold <= base::Duration::zero()) return out;
  const base::Time cutoff = now.Add(-threshold);
  for (std::string_view kind : tcf::kAllKinds) {
    auto artifacts = store.ListArtifacts(kind);
    if (!artifacts) {
      // Ends the pass, but out still holds the counts and names from the kinds already walked.
      out.Err = artifacts.error();
      return out;
    }
    for (const tcf::Artifact& artifact : *artifacts) {
      if (base::Error err = ctx.Err()) {
        out.Err = err;
        return out;
      }
      // The marks are made on an index rebuilt under its lock, so that a rename, tag or archive
      // change of another process is kept. A failure leaves the branches as they were; the next
      // pass tries again.
      std::vector<std::string> archived;
      int inspected = 0;
      tcf::BranchIndexRefresh updated =
          UpdateBranchIndex(store, kind, artifact.ArtifactID, [&](tcf::BranchIndex& index) {
            for (auto& [name, branch] : index.Branches) {
              if (name == "main") continue;
              if (branch.Archived || !branch.MergedInto.empty()) continue;
              if (std::ranges::find(branch.Tags, kDoNotArchiveTag) != branch.Tags.end()) continue;
              // Counted after the exclusions: of main, one merged and two open branches, two are
              // inspected, stale or not.
              ++inspected;
              // With a 24h threshold, a branch last active exactly 24h ago stays open, since
              // Before is strict. A zero time means no known activity and must be skipped, or it
              // would precede the cutoff and be archived.
              if (branch.LastEventAt.IsZero() || !branch.LastEventAt.Before(cutoff)) continue;
              branch.Archived = true;
              branch.ArchivedAt = now;
              branch.ArchiveReason = kAutoArchiveReason;
              archived.push_back(std::string(kind) + "/" + artifact.ArtifactID + ":" + name);
            }
          });
      out.Result.Inspected += inspected;
      // The names are reported only once the index update has succeeded; the inspected count is
      // kept either way.
      if (updated.Err) continue;
      std::ranges::move(archived, std::back_inserter(out.Result.Archived));
    }
  }
  return out;
}

AutoArchiveRunner::AutoArchiveRunner(tcf::Store& store, base::Duration stale,
                                     base::Duration interval, base::Clock& clock)
    : store_(store), clock_(clock), stale_(stale), interval_(interval) {}

base::Duration AutoArchiveRunner::Threshold() const {
  std::shared_lock lock(mu_);
  return stale_;
}

base::Duration AutoArchiveRunner::Interval() const {
  std::shared_lock lock(mu_);
  return interval_;
}

AutoArchiveResult AutoArchiveRunner::LastTick() const {
  std::shared_lock lock(mu_);
  return last_tick_;
}

base::Error AutoArchiveRunner::LastError() const {
  std::shared_lock lock(mu_);
  return last_error_;
}

AutoArchiveTick AutoArchiveRunner::Tick(const base::Context& ctx, base::Time now) {
  AutoArchiveTick tick = TickAutoArchive(ctx, store_, Threshold(), now);
  // Taken only after the pass, to store result and error together.
  std::unique_lock lock(mu_);
  last_tick_ = tick.Result;
  last_error_ = tick.Err;
  return tick;
}

base::Error AutoArchiveRunner::Run(const base::Context& ctx) {
  // When archiving is off, this blocks until the context ends instead of returning at once;
  // cancellation then counts as a normal stop.
  if (Threshold() <= base::Duration::zero()) {
    ctx.Wait();
    base::Error err = ctx.Err();
    return base::Is(err, base::ErrCanceled) ? base::Error() : err;
  }
  for (;;) {
    base::Duration interval = Interval();
    // A non-positive period would make the ticker spin.
    if (interval <= base::Duration::zero()) interval = 24h;
    // A fresh ticker after every pass: the next pass comes one interval after this one ended.
    base::Ticker ticker(clock_, interval);
    if (!ticker.Wait(ctx)) return base::Error();
    ticker.Stop();
    (void)Tick(ctx, clock_.Now());
  }
}

}  // namespace torvelin::retention
