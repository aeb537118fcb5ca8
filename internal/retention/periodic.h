#pragma once
// The two periodic passes the daemon runs over the whole store until its context ends:
//   - the time-based snapshotter (Runner): a snapshot of every artifact whose newest event is
//     older than its kind's maximum age, for artifacts that stop changing before they reach the
//     event-count cadence;
//   - the stale-branch archiver (AutoArchiveRunner): every branch without an event for longer
//     than a threshold is marked archived in the artifact's branch index. No event is removed.
// Neither pass stops for a fault in one artifact; only a failed listing of a kind (or, for the
// archiver, a context that ends during the pass) ends a pass early, with the work done so far
// kept on disk.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/tcf/core/store.h"

namespace torvelin::retention {

// Artifact kind -> maximum age of its newest event. A kind that is absent or at 0 or less is
// not visited.
using MaxAgeMap = std::map<std::string, base::Duration>;

// The archive reason written by the stale-branch archiver, and the tag that exempts a branch.
inline constexpr char kAutoArchiveReason[] = "auto:stale";
inline constexpr char kDoNotArchiveTag[] = "do-not-archive";

// The artifacts that received a snapshot (in pass order), and the failure that ended the pass.
struct TimeBasedSnapshots {
  std::vector<std::string> IDs;
  base::Error Err;
};

// One pass of the snapshotter over the kinds memory, skill, tool, conversation in this order.
// The current time is taken once. An artifact gets a snapshot when its newest event is neither a
// snapshot nor a baseline, is at least the kind's maximum age old, and AutomaticSnapshotAllowed
// accepts it. The context is tested only at the start. A listing failure ends the pass with
// "retention: list <kind>: <cause>".
TimeBasedSnapshots TickTimeBasedSnapshots(const base::Context& ctx, tcf::Store& store,
                                          const MaxAgeMap& max_age,
                                          base::Clock& clock = base::RealClock());

// The time-based snapshotter. Thread-safe: the daemon's settings reload replaces the ages while
// the loop runs, and each pass works on its own copy.
class Runner {
 public:
  explicit Runner(tcf::Store& store, MaxAgeMap max_age = {},
                  base::Clock& clock = base::RealClock());

  void SetMaxAge(MaxAgeMap max_age);
  MaxAgeMap MaxAge() const;

  TimeBasedSnapshots Tick(const base::Context& ctx);

  // Runs a pass every interval (one hour when interval is 0 or less) until ctx ends, then
  // returns an empty error. The first pass comes one interval after the start; a pass that
  // outlasts the interval delays the next one.
  [[nodiscard]] base::Error Run(const base::Context& ctx, base::Duration interval);

 private:
  tcf::Store& store_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  MaxAgeMap max_age_;
};

// The outcome of one archiving pass.
struct AutoArchiveResult {
  int Inspected = 0;                  // branches eligible for the staleness test
  std::vector<std::string> Archived;  // "<kind>/<artifact id>:<branch>" per archived branch
};

struct AutoArchiveTick {
  AutoArchiveResult Result;
  base::Error Err;
};

// Archives, in every artifact's refreshed branch index, each branch whose last event lies
// strictly before now - threshold: Archived true, ArchivedAt now, ArchiveReason "auto:stale".
// "main", archived and merged branches and those tagged "do-not-archive" are neither archived nor
// counted; a branch without a last event is counted but never archived. A threshold of 0 or less
// does nothing. A listing failure ends the pass with the listing error; a context that ends
// during the pass ends it with the context's error. Index refresh and write failures skip the
// artifact.
AutoArchiveTick TickAutoArchive(const base::Context& ctx, tcf::Store& store,
                                base::Duration threshold, base::Time now);

// The stale-branch archiver. Its settings are fixed at construction; the outcome of the latest
// pass is kept for status reports. Thread-safe; the lock is never held during a pass.
class AutoArchiveRunner {
 public:
  AutoArchiveRunner(tcf::Store& store, base::Duration stale, base::Duration interval,
                    base::Clock& clock = base::RealClock());

  base::Duration Threshold() const;
  base::Duration Interval() const;
  // The result and error of the most recent pass.
  AutoArchiveResult LastTick() const;
  base::Error LastError() const;

  // One pass at time now; its outcome replaces the recorded one.
  AutoArchiveTick Tick(const base::Context& ctx, base::Time now);

  // With a threshold of 0 or less: waits for ctx to end and returns nothing when it was
  // cancelled, its error otherwise. Else runs a pass Interval after the start and then Interval
  // after the end of each pass (24 hours when Interval is 0 or less) until ctx ends, and
  // returns nothing.
  [[nodiscard]] base::Error Run(const base::Context& ctx);

 private:
  tcf::Store& store_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  base::Duration stale_;
  base::Duration interval_;
  AutoArchiveResult last_tick_;
  base::Error last_error_;
};

}  // namespace torvelin::retention
