/*
 * Polls a Hermes database and a conversation store and carries changes both ways. Run loads the
 * saved state, ticks at once and then after each interval; a tick first imports sessions changed
 * since the high mark, then exports artifacts whose head is not yet handled. The map of handled
 * heads joins the two halves: an import records its new head there, so the export that follows
 * does not send it back. State that callers may read or set meanwhile is guarded by mu_, while
 * retries_, log_nanos_ and logs_known_ are used without the lock, so ticks must not overlap.
 */
#include "internal/adapter/hermes/watch/watcher.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "internal/adapter/hermes/db/hermesdb.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/platform/node.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::hermes::watch {

using base::Errorf;
using base::W;
namespace fp = base::filepath;

namespace {

// The zero time maps to 0, which the rest of the code reads as "no time known": a missing log, or
// a catalog that has not been recorded.
int64_t NanosOf(const base::Time& t) { return t.IsZero() ? 0 : t.UnixNanos(); }

// File system times come from the kernel's wall clock, whatever clock drives the ticks.
bool IsFresh(const base::Time& stamp) {
  // A fresh stamp cannot prove that nothing changed, because a second write soon after the first
  // may leave the same time. A stamp in the future gives a negative age and so counts as fresh
  // too.
  return !stamp.IsZero() && base::RealClock().Now().Sub(stamp) < kFreshWindow;
}

bool IsExportableFormat(const std::optional<std::string>& format) {
  return format &&
         (*format == tcf::kFormatHermesSessionV1 || *format == tcf::kFormatConversationV1 ||
          *format == tcf::kFormatConversationDeltaV1);
}

// The time of an artifact's log by one lstat of its path: nothing is opened or read (this runs
// for every known conversation on every tick). A link or any other node that is no regular file
// counts as no log.
int64_t LogNanos(const tcf::Store& store, const std::string& id) {
  std::string path = store.Root();
  if (path.empty() || path.back() != '/') path += '/';
  path += tcf::EventsRel(tcf::kKindConversation, id);
  auto info = platform::Lstat(path);
  return info && info->IsRegular() ? NanosOf(info->ModTime()) : 0;
}

bool IsCancellation(const base::Error& err) {
  // Both mean that the pass was cut short, which says nothing about the artifact, so neither may
  // be recorded as a failed head.
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// A failure that a later attempt may not meet: Hermes holding its lock past the busy time-out,
// or the file system failing an I/O.
bool IsTransient(const base::Error& err) {
  const int code = sqlitedb::CodeOf(err);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_IOERR;
}

}  // namespace

base::Result<std::string> EncodeState(const PersistedState& state) {
  base::JsonWriteOptions opts;
  opts.Indent = true;
  return base::EncodeJson(state, opts);
}

base::Result<PersistedState> DecodeState(std::string_view data) {
  PersistedState st;
  if (base::Error err = base::DecodeJson(data, &st)) return std::unexpected(err);
  return st;
}

// The clock and interval are read from cfg_ because config has already been moved from. Members
// are initialised in the order of their declaration, so cfg_ has to be declared before them.
Watcher::Watcher(Config config)
    : cfg_(std::move(config)),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : base::RealClock()),
      interval_(cfg_.Interval) {}

// Without a running loop the value is only stored. Otherwise the flag is set before the wait is
// ended, so that Run can tell a new interval from other ends of the wait. The wake function is
// copied and called after mu_ is released, so it never runs under the lock.
void Watcher::SetInterval(base::Duration interval) {
  std::function<void()> wake;
  {
    base::MutexLock l(mu_);
    interval_ = interval;
    if (!running_) return;
    interval_changed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

base::Duration Watcher::Interval() const {
  base::MutexLock l(mu_);
  return interval_;
}

base::Duration Watcher::EffectiveInterval() const {
  base::Duration d = Interval();
  // Zero and negative intervals fall back to the default here, while Interval still returns the
  // value as it was set.
  return d > base::Duration::zero() ? d : kDefaultInterval;
}

// Unlike the raise after an import, this can also lower the mark. It does not set dirty_, so the
// value reaches the state file only with the next save.
void Watcher::SetHWM(double seconds) {
  base::MutexLock l(mu_);
  hwm_ = seconds;
}

double Watcher::HWM() const {
  base::MutexLock l(mu_);
  return hwm_;
}

std::map<std::string, std::string> Watcher::SeenHeads() const {
  base::MutexLock l(mu_);
  return seen_;
}

std::map<std::string, std::string> Watcher::FailedHeads() const {
  base::MutexLock l(mu_);
  return failed_;
}

std::string Watcher::DirectionOrDefault() const {
  return cfg_.Direction.empty() ? std::string(kDirectionBoth) : cfg_.Direction;
}

void Watcher::LogInfo(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (cfg_.Logger != nullptr) cfg_.Logger->Info(msg, attrs);
}

void Watcher::LogError(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (cfg_.Logger != nullptr) cfg_.Logger->Error(msg, attrs);
}

// ---- State file ---------------------------------------------------------------------------------

base::Error Watcher::LoadState() {
  if (cfg_.StateFile.empty()) return {};
  auto data = base::ReadFile(cfg_.StateFile);
  if (!data) {
    // No file yet is the normal first start, so it counts as an empty state.
    if (base::Is(data.error(), base::ErrNotExist)) return {};
    return Errorf("hermeswatch: read state file: {}", W(data.error()));
  }
  auto st = DecodeState(*data);
  if (!st) return Errorf("hermeswatch: parse state file: {}", W(st.error()));
  base::MutexLock l(mu_);
  hwm_ = st->HWM;
  // The mark is kept whatever the gate version, but heads recorded under a different version are
  // dropped, so each conversation is judged again by the present rules.
  if (st->InboundFormatGateVersion != kStateGateVersion) return {};
  seen_ = std::move(st->SeenHeads);
  failed_ = std::move(st->FailedHeads);
  catalog_nano_ = st->ConversationCatalogModNano;
  // Heads without a catalog time get the catalog's present one, and dirty_ makes sure it is saved.
  // If the time cannot be read, 0 stays and still means unknown.
  if (catalog_nano_ == 0 && !seen_.empty() && cfg_.Store != nullptr) {
    if (auto t = cfg_.Store->ArtifactCatalogModTime(tcf::kKindConversation)) {
      catalog_nano_ = NanosOf(*t);
      dirty_ = true;
    }
  }
  return {};
}

base::Error Watcher::SaveState() {
  if (cfg_.StateFile.empty()) return {};
  PersistedState st;
  {
    // The state is copied under the lock, so that encoding and writing the file do not block
    // callers.
    base::MutexLock l(mu_);
    st.HWM = hwm_;
    st.InboundFormatGateVersion = kStateGateVersion;
    st.ConversationCatalogModNano = catalog_nano_;
    st.SeenHeads = seen_;
    st.FailedHeads = failed_;
  }
  auto json = EncodeState(st);
  if (!json) return Errorf("hermeswatch: marshal state: {}", W(json.error()));
  if (base::Error err = base::MkdirAll(fp::Dir(cfg_.StateFile), 0755)) {
    return Errorf("hermeswatch: mkdir state dir: {}", W(err));
  }
  TV_TRY_ERR(atomicfile::WriteFile(cfg_.StateFile, *json, 0644));
  // Reached only once the file is written. After any failure dirty_ keeps its value, and a change
  // still waiting is saved by a later tick.
  base::MutexLock l(mu_);
  dirty_ = false;
  return {};
}

// Makes the next inbound pass list the whole catalog and export each eligible head again. failed_
// is left alone on purpose of HandleArtifact's check: a head that failed for good stays skipped
// until the artifact gets a new one.
void Watcher::ResetSeenHeads() {
  base::MutexLock l(mu_);
  seen_.clear();
  catalog_nano_ = 0;
  dirty_ = true;
}

// ---- Run
// ------------------------------------------------------------------------------------------

void Watcher::Run(const base::Context& ctx) {
  if (base::Error err = LoadState()) {
    LogError("hermeswatch: load state failed (continuing with fresh state)", {{"err", err}});
  }
  base::Duration interval = EffectiveInterval();
  if (base::Error err = SaveState()) {
    LogError("hermeswatch: initial state save failed", {{"err", err}});
  }
  LogInfo("hermeswatch starting", {{"db", cfg_.DBPath},
                                   {"interval", interval},
                                   {"direction", DirectionOrDefault()},
                                   {"state_file", cfg_.StateFile}});
  {
    base::MutexLock l(mu_);
    running_ = true;
    interval_changed_ = false;
  }
  // The log times live only in memory, so the first inbound pass of a run has to list the whole
  // catalog, even if the saved catalog time still matches.
  logs_known_ = false;
  const int64_t reconcile = cfg_.ReconcileEvery > 0 ? cfg_.ReconcileEvery : kDefaultReconcileEvery;
  int64_t count = 0;
  std::optional<base::Ticker> ticker;
  ticker.emplace(clock_, interval);
  // The first tick does not wait for the ticker. Counting starts at 1, so with a reconcile value
  // of 3 the heads are reset before ticks 3, 6 and 9.
  bool stop = TickOnce(ctx, ++count, reconcile) == Outcome::kStop;
  while (!stop) {
    // Each wait ends at the next tick, at the end of ctx, or when SetInterval wakes it.
    auto [wait_ctx, cancel] = base::WithCancel(ctx);
    bool changed = false;
    {
      // wake_ is set and the flag read under one lock, so a SetInterval at this moment either
      // shows up in changed or finds a wake_ to call. With two separate locks it could fall in
      // between and go unnoticed until the next tick.
      base::MutexLock l(mu_);
      wake_ = cancel;
      changed = interval_changed_;
    }
    // Starts as an error, so that a change seen before the wait skips it and goes straight to the
    // branch that rebuilds the ticker.
    base::Result<base::Time> tick = std::unexpected(base::ErrCanceled);
    if (!changed) tick = ticker->Wait(wait_ctx);
    {
      base::MutexLock l(mu_);
      wake_ = nullptr;
      changed = interval_changed_;
      interval_changed_ = false;
    }
    cancel();
    // Checked before the tick result, so that no further tick starts once ctx has ended, even if
    // the ticker fired at the same time.
    if (ctx.Done()) {
      LogInfo("hermeswatch exiting", {{"reason", ctx.Err()}});
      break;
    }
    if (!tick) {
      if (!changed) continue;
      ticker.reset();
      interval = EffectiveInterval();
      ticker.emplace(clock_, interval);
      LogInfo("hermeswatch interval updated", {{"new", interval}});
      continue;
    }
    stop = TickOnce(ctx, ++count, reconcile) == Outcome::kStop;
  }
  ticker.reset();
  {
    base::MutexLock l(mu_);
    running_ = false;
    wake_ = nullptr;
  }
  // Runs after a stop for a wrong database as well as after the end of ctx, and picks up what
  // ticks that failed midway had already recorded.
  if (base::Error err = SaveState()) {
    LogError("hermeswatch: save state on shutdown failed", {{"err", err}});
  }
}

Watcher::Outcome Watcher::TickOnce(const base::Context& ctx, int64_t count, int64_t reconcile) {
  // The reset comes before the tick, so the full comparison happens within this tick and not the
  // next.
  if (count % reconcile == 0) ResetSeenHeads();
  base::Error err = TickAndLog(ctx);
  if (!err) return Outcome::kContinue;
  // Only this error ends the loop, since polling again cannot turn the file into a Hermes
  // database. Any other error is logged, and the next tick tries again.
  if (base::Is(err, adapter::hermes::db::ErrNotHermesStateDB)) {
    LogError("hermeswatch disabled: target is not a Hermes state.db; stopping poll loop",
             {{"db", cfg_.DBPath}, {"err", err}});
    return Outcome::kStop;
  }
  LogError("hermeswatch tick failed", {{"err", err}});
  return Outcome::kContinue;
}

base::Error Watcher::TickAndLog(const base::Context& ctx) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> ids, Tick(ctx));
  bool dirty = false;
  double hwm = 0;
  {
    base::MutexLock l(mu_);
    dirty = dirty_;
    hwm = hwm_;
  }
  // State can change without any artifact being synced, for example when only the mark rose or a
  // head was recorded as failed, so an empty list alone is no reason to skip the save.
  if (ids.empty() && !dirty) return {};
  if (!ids.empty()) {
    LogInfo("hermeswatch synced artifacts",
            {{"count", ids.size()}, {"direction", DirectionOrDefault()}, {"hwm", hwm}});
  }
  if (base::Error err = SaveState()) {
    LogError("hermeswatch: incremental state save failed", {{"err", err}});
  }
  return {};
}

base::Result<std::vector<std::string>> Watcher::Tick(const base::Context& ctx) {
  const std::string dir = DirectionOrDefault();
  std::vector<std::string> ids;
  // Outbound goes first so that the heads it imports are already marked as handled when the
  // inbound half looks at them. If it fails, the inbound half is skipped for this tick. A
  // direction that is none of the three known values does nothing.
  if (dir == kDirectionOutbound || dir == kDirectionBoth) {
    TV_ASSIGN_OR_RETURN(ids, TickOutbound(ctx));
  }
  if (dir == kDirectionInbound || dir == kDirectionBoth) {
    TV_ASSIGN_OR_RETURN(std::vector<std::string> in, TickInbound(ctx));
    ids.insert(ids.end(), in.begin(), in.end());
  }
  return ids;
}

// ---- Outbound
// -------------------------------------------------------------------------------------

base::Result<std::vector<std::string>> Watcher::TickOutbound(const base::Context& ctx) {
  const double mark = HWM();
  auto abs = fp::Abs(cfg_.DBPath);
  if (!abs) return std::unexpected(Errorf("hermeswatch: resolve db path: {}", W(abs.error())));
  auto changed = adapter::hermes::db::ListChangedSessions(*abs, mark);
  if (!changed) {
    return std::unexpected(Errorf("hermeswatch: list changed sessions: {}", W(changed.error())));
  }
  // Called only once there is nothing to import or the import has succeeded, so a failed import
  // leaves the mark and the same sessions are asked for again. The comparison keeps the mark from
  // going back if SetHWM raised it meanwhile.
  auto raise_mark = [&] {
    base::MutexLock l(mu_);
    if (changed->Mark > hwm_) {
      hwm_ = changed->Mark;
      dirty_ = true;
    }
  };
  if (changed->Bundles.empty()) {
    raise_mark();
    return std::vector<std::string>{};
  }
  std::vector<std::string> sessions;
  for (const auto& b : changed->Bundles) sessions.push_back(b.Session.ID);
  // Has to be read before the import, which replaces these heads; RecordImportedHeads needs the
  // old ones to notice a change still waiting to go to Hermes.
  const std::map<std::string, std::string> before = HeadsBeforeImport(*abs, sessions);
  // Only the sessions listed as changed are imported, with the rows just read: every other
  // session started since the oldest of them is unchanged since its last import, which would
  // append nothing for it at the cost of reading its log.
  if (ctx.Done()) {
    return std::unexpected(Errorf("hermeswatch: import: {}", W(ctx.Err())));
  }
  auto ids = cfg_.Adapter->ImportSessionBundles(ctx, *cfg_.Store, *abs, changed->Bundles);
  if (!ids) return std::unexpected(Errorf("hermeswatch: import: {}", W(ids.error())));
  raise_mark();
  RecordImportedHeads(before, *ids);
  if (!ids->empty() && cfg_.OnImported) cfg_.OnImported(ctx, *ids);
  return std::move(*ids);
}

std::map<std::string, std::string> Watcher::HeadsBeforeImport(
    const std::string& abs_db, const std::vector<std::string>& sessions) {
  std::map<std::string, std::string> heads;
  for (const std::string& sid : sessions) {
    // A session this system wrote is named by its artifact; any other by its source path.
    if (auto rec = cfg_.Store->ReadArtifact(tcf::kKindConversation, sid)) {
      heads[sid] = rec->HeadEventHash;
    }
    // The source path is the database path with the session appended, such as
    // /h/state.db#session=s1. The result is stored under the artifact's ID, since that is what the
    // import returns and what the seen heads use.
    auto found = cfg_.Store->FindBySourcePath(tcf::kKindConversation, abs_db + "#session=" + sid);
    if (found && *found) heads[(*found)->ArtifactID] = (*found)->HeadEventHash;
  }
  return heads;
}

// The head an import produced mirrors what Hermes holds: writing it back would only set the
// session's counters and title to the values of the import, undoing what Hermes did since. So
// it counts as handled, unless the artifact already had a head the inbound pass had not handled
// (a change from elsewhere that Hermes has yet to get).
void Watcher::RecordImportedHeads(const std::map<std::string, std::string>& before,
                                  const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto rec = cfg_.Store->ReadArtifact(tcf::kKindConversation, id);
    if (!rec || rec->HeadEventHash.empty()) continue;
    base::MutexLock l(mu_);
    auto prior = before.find(id);
    // Suppose the head was h1 and the import made it h2. If seen_ holds h1, h2 is recorded and
    // will not be exported. If seen_ holds an older h0 or nothing, h1 was still waiting for
    // Hermes, so h2 stays unrecorded and goes out. An artifact without an earlier head is always
    // recorded.
    if (prior != before.end() && !prior->second.empty()) {
      auto seen = seen_.find(id);
      if (seen == seen_.end() || seen->second != prior->second) continue;
    }
    if (seen_[id] != rec->HeadEventHash) {
      seen_[id] = rec->HeadEventHash;
      dirty_ = true;
    }
  }
}

// ---- Inbound
// --------------------------------------------------------------------------------------

bool Watcher::HandleArtifact(const base::Context& ctx, const Candidate& c,
                             std::vector<std::string>& ids, base::Error& stop) {
  // False is returned only for a cancellation, with stop set, and ends the whole pass. Every other
  // outcome, a failed export included, returns true so that the remaining artifacts get their
  // turn.
  if (ctx.Done()) {
    stop = Errorf("hermeswatch: tick-inbound cancelled: {}", W(ctx.Err()));
    return false;
  }
  {
    base::MutexLock l(mu_);
    auto s = seen_.find(c.ID);
    if (s != seen_.end() && s->second == c.Head) return true;
    // Checked apart from seen_, because ResetSeenHeads clears only that map; this keeps a
    // reconcile from repeating an export that failed for good.
    auto f = failed_.find(c.ID);
    if (f != failed_.end() && f->second == c.Head) return true;
  }
  // The waiting time belongs to one head. A new head drops it and is tried at once, while the same
  // head is passed over until it is due.
  if (auto r = retries_.find(c.ID); r != retries_.end()) {
    if (r->second.Head != c.Head) {
      retries_.erase(r);
    } else if (clock_.Now().Before(r->second.Due)) {
      return true;
    }
  }
  auto events = cfg_.Store->ReadEvents(tcf::kKindConversation, c.ID);
  if (!events) {
    LogError("hermeswatch: read events failed", {{"id", c.ID}, {"err", events.error()}});
    return true;
  }
  // A failed head goes into both maps, so it counts as handled now and is still known as failed
  // after a reset. A success removes any earlier failure of the artifact.
  auto handled = [&](bool failed) {
    base::MutexLock l(mu_);
    seen_[c.ID] = c.Head;
    if (failed) {
      failed_[c.ID] = c.Head;
    } else {
      failed_.erase(c.ID);
    }
    dirty_ = true;
  };
  // A conversation whose latest format is not exportable, or that has none, is marked as handled,
  // so its events are not read again until its head changes or the heads are reset.
  if (!IsExportableFormat(tcf::LatestEventFormat(*events))) {
    retries_.erase(c.ID);
    handled(false);
    return true;
  }
  base::Error err = cfg_.Adapter->ExportConversationsToDB(ctx, *cfg_.Store, c.ID, cfg_.DBPath);
  // Tested before the other errors and without recording anything, so the head is still open when
  // the watcher next looks at it.
  if (err && IsCancellation(err)) {
    stop = Errorf("hermeswatch: tick-inbound cancelled: {}", W(err));
    return false;
  }
  if (err && IsTransient(err)) {
    Retry& r = retries_[c.ID];
    // A new entry starts with an empty head, and an entry for another head is outdated; both begin
    // again with no attempts.
    if (r.Head != c.Head) r = Retry{c.Head, 0, {}};
    base::Duration delay = EffectiveInterval();
    // The first failure waits one interval and each further one twice as long: at 2 seconds that
    // is 2, 4, then 8, as long as kMaxRetryDelay is not reached. The loop stops at the limit, so
    // many attempts cannot overflow the duration, and the min below trims the last doubling.
    for (int i = 0; i < r.Attempts && delay < kMaxRetryDelay; ++i) delay *= 2;
    delay = std::min(delay, kMaxRetryDelay);
    ++r.Attempts;
    r.Due = clock_.Now().Add(delay);
    LogError("hermeswatch: inbound export failed",
             {{"id", c.ID}, {"err", err}, {"retry_in", delay}});
    return true;
  }
  retries_.erase(c.ID);
  if (err) {
    LogError("hermeswatch: inbound export failed", {{"id", c.ID}, {"err", err}});
    // An error that is neither a cancellation nor transient would most likely come back, so the
    // head is closed and only a new one is tried.
    handled(true);
    return true;
  }
  handled(false);
  // Only artifacts really exported are reported; skipped, ineligible and failed ones are not.
  ids.push_back(c.ID);
  return true;
}

base::Result<std::vector<std::string>> Watcher::TickInbound(const base::Context& ctx) {
  if (ctx.Done()) {
    return std::unexpected(Errorf("hermeswatch: tick-inbound cancelled: {}", W(ctx.Err())));
  }
  auto catalog = cfg_.Store->ArtifactCatalogModTime(tcf::kKindConversation);
  if (!catalog) {
    return std::unexpected(
        Errorf("hermeswatch: stat conversation catalog: {}", W(catalog.error())));
  }
  // Taken before the listing, so an artifact added while the pass runs changes the catalog time
  // and leads to another full listing at the next tick.
  const int64_t catalog_nano = NanosOf(*catalog);
  int64_t recorded = 0;
  {
    base::MutexLock l(mu_);
    recorded = catalog_nano_;
  }
  // The short way needs log times from an earlier full pass and a catalog that has stayed the same
  // and is not fresh. A recorded time of 0, as ResetSeenHeads leaves it, forces the full listing.
  if (logs_known_ && recorded != 0 && recorded == catalog_nano && !IsFresh(*catalog)) {
    return InboundChangedLogs(ctx);
  }

  auto listed = cfg_.Store->ListArtifacts(tcf::kKindConversation);
  if (!listed) {
    return std::unexpected(
        Errorf("hermeswatch: list conversation artifacts: {}", W(listed.error())));
  }
  std::vector<tcf::Artifact>& arts = *listed;
  // Most recently updated first, then most recently created; the ID settles what is left, so the
  // order is the same for any order of listing.
  std::stable_sort(arts.begin(), arts.end(), [](const tcf::Artifact& a, const tcf::Artifact& b) {
    if (!a.UpdatedAt.Equal(b.UpdatedAt)) return a.UpdatedAt.After(b.UpdatedAt);
    if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
    return a.ArtifactID > b.ArtifactID;
  });
  std::map<std::string, int64_t> logs;
  std::vector<std::string> ids;
  base::Error stop;
  for (const tcf::Artifact& a : arts) {
    // The log's time is read before the artifact is looked at: an append made meanwhile shows
    // as a change at the next tick.
    logs[a.ArtifactID] = LogNanos(*cfg_.Store, a.ArtifactID);
    if (!HandleArtifact(ctx, {a.ArtifactID, a.HeadEventHash}, ids, stop)) {
      return std::unexpected(stop);
    }
  }
  {
    // Reached only when each artifact has been visited. A cancelled pass returns earlier and
    // leaves the recorded catalog time and the log times as they were.
    base::MutexLock l(mu_);
    catalog_nano_ = catalog_nano;
    dirty_ = true;
  }
  log_nanos_ = std::move(logs);
  logs_known_ = true;
  return ids;
}

base::Result<std::vector<std::string>> Watcher::InboundChangedLogs(const base::Context& ctx) {
  std::vector<std::string> changed;
  for (auto& [id, nanos] : log_nanos_) {
    const int64_t now_nanos = LogNanos(*cfg_.Store, id);
    // A fresh log is looked at even if its time is the same, since a later append may share that
    // time. The repeat costs little, because HandleArtifact returns early for a head it has seen.
    const bool fresh = now_nanos != 0 && IsFresh(base::Time::UnixNano(now_nanos));
    // A waiting export has no new log time to give it away, so its due time has to be checked as
    // well. It is measured by clock_, which also set it, not by the wall clock that IsFresh uses.
    const bool due_retry = retries_.contains(id) && !clock_.Now().Before(retries_[id].Due);
    if (now_nanos != nanos || fresh || due_retry) changed.push_back(id);
    nanos = now_nanos;
  }
  std::vector<std::string> ids;
  base::Error stop;
  for (const std::string& id : changed) {
    auto rec = cfg_.Store->ReadArtifact(tcf::kKindConversation, id);
    if (!rec) continue;
    // The head is read just now and not kept from the last listing, because an append changes it
    // without the catalog time having to change.
    if (!HandleArtifact(ctx, {id, rec->HeadEventHash}, ids, stop)) return std::unexpected(stop);
  }
  return ids;
}

}  // namespace torvelin::adapter::hermes::watch
