// Construction, watchers, Run, Close and background accounting of the engine.

#include <sys/stat.h>

#include <algorithm>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

using base::Error;
using base::Errorf;
using base::W;

// Builds the engine, opens its file watchers, runs them and shuts everything down. NewOrchestrator
// checks the configuration, constructs the parts, wires them together and opens the watchers,
// which report to one debouncer whose settled paths go to OnSettled. Run and WatchFolder then run
// watchers as tasks counted by BeginBackground and EndBackground, and Close waits for that count
// before it saves what was learned. mu_ guards the watcher and closer lists; Run copies them once,
// so watchers added later must be started by whoever adds them.
Orchestrator::Orchestrator(Config cfg)
    : core_(std::move(cfg)),
      cfg_(core_.MutableCfg()),
      clock_(&core_.Clock()),
      bg_done_(core_.Closing()),
      tasks_(core_.Tasks()),
      notes_(core_),
      discoveries_(core_),
      policy_(core_, notes_, discoveries_),
      guard_(std::make_unique<RecursionGuard>(cfg_.GuardWindow, *clock_)),
      scan_cache_(ImportScanCache::Load(cfg_.Store->Root(), SessionLayoutsOf(cfg_.Adapters))),
      importer_(core_, notes_, discoveries_, guard_.get(), fingerprints_, scan_cache_.get()),
      writer_(core_, notes_, policy_, guard_.get(), fingerprints_, importer_, scan_cache_.get()),
      deferred_(core_, notes_, discoveries_, policy_, writer_, importer_),
      remote_(core_, policy_, writer_),
      inbound_(core_, writer_, importer_, remote_) {
  // Set afterwards because the parts depend on each other in a circle: remote_ takes writer_, and
  // writer_ takes importer_.
  importer_.SetRemote(&remote_);
  run_start_nano_ = clock_->Now().UnixNanos();
  // The engine's own queue serves the DeferredWrites seam unless the configuration replaced it.
  if (cfg_.Deferred == nullptr) cfg_.Deferred = &deferred_;
  // These depths hold from the first pass: {"gamma", 1} gives a newly appeared gamma only the
  // newest conversation, and 0 gives it none.
  conv_backfill_ = cfg_.ConvBackfill;
}

base::Result<std::unique_ptr<Orchestrator>> Orchestrator::NewOrchestrator(Config cfg) {
  if (cfg.Dir.empty()) return std::unexpected(base::NewError("syncd: Dir is required"));
  if (cfg.Store == nullptr) return std::unexpected(base::NewError("syncd: Store is required"));
  auto abs = base::filepath::Abs(cfg.Dir);
  if (!abs) return std::unexpected(Errorf("syncd: resolve dir: {}", W(abs.error())));
  // WatchFolder compares absolute folders with this path as text, so it has to be absolute too.
  cfg.Dir = *abs;
  // Zero or negative durations mean the default. They are replaced before construction because the
  // constructor already hands GuardWindow to the recursion guard.
  if (cfg.QuietPeriod <= base::Duration::zero()) cfg.QuietPeriod = std::chrono::milliseconds(500);
  if (cfg.GuardWindow <= base::Duration::zero()) cfg.GuardWindow = std::chrono::seconds(5);
  if (cfg.ConflictWindow <= base::Duration::zero()) cfg.ConflictWindow = std::chrono::seconds(30);
  // Gives every loop over the adapters the same order however they were configured; equal names
  // keep their given order.
  std::stable_sort(cfg.Adapters.begin(), cfg.Adapters.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  if (cfg.SourceOptions.Clock == nullptr) cfg.SourceOptions.Clock = cfg.Clock;
  if (cfg.SourceOptions.Logger == nullptr) cfg.SourceOptions.Logger = cfg.Logger;

  std::unique_ptr<Orchestrator> o(new Orchestrator(std::move(cfg)));
  // What the agents' session writers left in their files, as the last run saved it: the first
  // write after a start appends behind it instead of reading the file whole.
  if (const std::string root = o->cfg_.Store->Root(); !root.empty()) {
    for (const auto& a : o->cfg_.Adapters) {
      if (auto* m = adapter::Extension<adapter::SessionWriteMemory>(*a)) {
        // One file per agent under the store root. Close writes it through SaveSessionWrites.
        m->KeepSessionWritesIn(base::filepath::Join({root, SessionWritesFileName(a->Name())}));
      }
    }
  }
  // The queue is loaded early, but its drains are scheduled only as the last step, when the
  // debouncer, fan-out and holds are in place.
  o->deferred_.LoadDeferredMaterialization();
  // ---- background loops: the discovery baseline ----
  o->discoveries_.SeedRuntimeDiscoveryBaseline();
  o->importer_.BuildSourcePathHeadIndex();
  // The callbacks below sit in the engine's own parts, so a plain pointer is enough; returning the
  // unique_ptr does not move the engine itself.
  Orchestrator* self = o.get();
  o->debouncer_ = std::make_unique<watcher::Debouncer>(
      o->cfg_.QuietPeriod, [self](const std::string& p) { return self->OnSettled(p); }, *o->clock_,
      4);
  o->importer_.SetDebouncer(o->debouncer_.get());
  o->fingerprints_.SetWriteObserver(
      [deb = o->debouncer_.get()](const std::string& p, const DestFingerprint* fp) {
        std::optional<watcher::WrittenStamp> stamp;
        // Without a fingerprint or a hash there is nothing to compare content by, so the debouncer
        // gets the path with an empty stamp.
        if (fp != nullptr && !fp->Hash.empty()) {
          stamp = watcher::WrittenStamp{fp->Size, fp->MtimeNano, fp->Hash};
        }
        deb->NoteOwnWrite(p, std::move(stamp));
      });
  // The importer and the writer must share one fan-out; a configured one takes the place of the
  // engine's writer.
  FanOut* fan_out = o->cfg_.Fanout != nullptr ? o->cfg_.Fanout : &o->writer_;
  o->importer_.SetFanOut(fan_out);
  o->writer_.SetFanOut(fan_out);
  o->importer_.SetImportedObserver(
      [self](const std::string& p) { self->MarkImportedHotSession(p); });
  // Needs the debouncer, whose pointer goes into each watcher.
  auto built = o->BuildWatchers();
  if (!built) {
    // Returning the error also destroys the engine, so Close runs on this half-built state and
    // must cope with the closers still being empty.
    o->debouncer_->Stop();
    return std::unexpected(built.error());
  }
  {
    base::MutexLock lock(o->mu_);
    o->watcher_ = std::move(built->Main);
    o->src_closer_ = std::move(built->MainCloser);
    o->extra_watchers_ = std::move(built->Extra);
    o->extra_closers_ = std::move(built->ExtraClosers);
  }
  if (o->cfg_.Blocker != nullptr && o->cfg_.Deferred != nullptr) {
    // A cleared block lets the agent's held writes go.
    DeferredWrites* deferred = o->cfg_.Deferred;
    o->adapter_blocker_unsubscribe_ = o->cfg_.Blocker->SubscribeClears(
        [deferred](const std::string& agent) { deferred->ResumeAfterUnblock(agent); });
  }
  // The holds must be set before the drains are scheduled below, or held writes could start ahead
  // of the initial scan.
  if (o->cfg_.HoldWritesUntilInitialScan) {
    o->importer_.HoldFanOut();
    o->deferred_.HoldDrains();
    o->inbound_.HoldUntilStartupImport();
  }
  o->deferred_.SeedDeferredMaterializationMigration();
  o->SeedMissingRemoteConversationProjections();
  o->deferred_.ScheduleAllDeferredMaterializationDrains();
  return o;
}

// After an explicit Close this does nothing, since BeginClose succeeds only once.
Orchestrator::~Orchestrator() { (void)Close(); }

void Orchestrator::RecordWatcherError(const Error& err) {
  notes_.RecordAdapterError("watcher", err);
}

// Opens the configured watchers without running them; the caller installs the result under mu_.
// Failure of the main watcher is returned, while a failing extra root or file is only recorded and
// the rest are still watched.
base::Result<Orchestrator::BuiltWatchers> Orchestrator::BuildWatchers() {
  BuiltWatchers b;
  auto on_error = [this](const Error& e) { RecordWatcherError(e); };
  const auto& opts = cfg_.SourceOptions;
  if (cfg_.Recursive) {
    auto src = watcher::NewRecursiveSource(cfg_.Dir, opts);
    if (!src) return std::unexpected(Errorf("syncd: recursive watcher: {}", W(src.error())));
    std::shared_ptr<watcher::Source> s(std::move(*src));
    b.Main = std::make_unique<watcher::Watcher>(s, debouncer_.get(), false);
    // The closer shares ownership of the source, so the source stays alive for as long as the
    // closer does.
    b.MainCloser = [s] { return s->Close(); };
  } else {
    auto w = watcher::NewWatcher(cfg_.Dir, debouncer_.get(), opts);
    if (!w) return std::unexpected(Errorf("syncd: watcher: {}", W(w.error())));
    b.Main = std::move(*w);
    // Moving the result moves the unique_ptr, not the watcher, so this pointer stays good while
    // watcher_ holds it. watcher_ and src_closer_ are therefore replaced together.
    watcher::Watcher* raw = b.Main.get();
    b.MainCloser = [raw] { return raw->Close(); };
  }
  b.Main->OnError = on_error;

  // The agents' roots are watched whether or not they exist yet: a missing root is waited for
  // from the folder above it and watched from the moment it appears, whoever makes it.
  auto late = [&](const std::string& root, bool recursive) {
    auto abs = base::filepath::Abs(root);
    if (!abs) return;
    auto src = watcher::NewLateRootSource(*abs, recursive, opts);
    if (!src) {
      RecordWatcherError(Errorf("native root {}: {}", *abs, W(src.error())));
      return;
    }
    std::shared_ptr<watcher::Source> s(std::move(*src));
    auto w = std::make_shared<watcher::Watcher>(s, debouncer_.get(), false);
    w->OnError = on_error;
    b.ExtraClosers.push_back([s] { return s->Close(); });
    b.Extra.push_back(w);
  };
  // Additional roots follow the Recursive setting; the recursive and metadata roots below are
  // watched as whole trees regardless.
  for (const auto& root : cfg_.AdditionalRoots) late(root, cfg_.Recursive);
  for (const auto* list : {&cfg_.RecursiveRoots, &cfg_.MetadataRoots}) {
    for (const auto& root : *list) late(root, true);
  }
  // The watched directory's own agent folders (.claude/skills, .agents/skills, .codex, ...); a
  // recursive watch of the directory already holds them.
  if (!cfg_.Recursive) {
    for (const auto& r : core_.ProjectNativeRoots(cfg_.Dir)) late(r.Dir, r.Tree);
  }
  for (const auto& file : cfg_.WatchFiles) {
    auto abs = base::filepath::Abs(file);
    if (!abs) continue;
    // A single file is watched through its folder, so it need not exist yet. For /h/w.json the
    // source watches /h without its subfolders, and the filter drops /h/x.json.
    auto dir = watcher::NewLateRootSource(base::filepath::Dir(*abs), false, opts);
    if (!dir) {
      RecordWatcherError(Errorf("watched file {}: {}", *abs, W(dir.error())));
      continue;
    }
    std::string want = *abs;
    std::shared_ptr<watcher::Source> s(watcher::NewFilteredSource(
        std::move(*dir), [want](const std::string& p) { return p == want; }));
    auto w = std::make_shared<watcher::Watcher>(s, debouncer_.get(), false);
    w->OnError = on_error;
    b.ExtraClosers.push_back([s] { return s->Close(); });
    b.Extra.push_back(w);
  }
  return b;
}

// The closers are copied, not removed, and run without mu_. One can run again after UnwatchFolder
// has closed the same watcher, so closers must tolerate a second call.
Error Orchestrator::CloseWatchers() {
  std::vector<std::function<Error()>> closers;
  std::function<Error()> main;
  {
    base::MutexLock lock(mu_);
    closers = extra_closers_;
    main = src_closer_;
  }
  for (auto& c : closers) (void)c();  // only the main source's error is reported
  return main ? main() : Error();
}

// To be called before Run, which copies the watcher lists once and would not run watchers
// installed after that.
Error Orchestrator::ReopenWatchersBeforeRun() {
  (void)CloseWatchers();
  auto built = BuildWatchers();
  if (!built) return built.error();
  base::MutexLock lock(mu_);
  watcher_ = std::move(built->Main);
  src_closer_ = std::move(built->MainCloser);
  extra_watchers_ = std::move(built->Extra);
  extra_closers_ = std::move(built->ExtraClosers);
  // BuildWatchers knows only the configured roots, so folders added through WatchFolder have to be
  // added again.
  watched_folders_.clear();
  return Error();
}

// Watches one more folder and takes its present files; a folder already watched is left alone. The
// prefix test includes the slash, so with a recursive Dir of /w/app, /w/app2 still gets watchers
// of its own.
Error Orchestrator::WatchFolder(const base::Context& ctx, const std::string& folder) {
  auto abs = base::filepath::Abs(folder);
  if (!abs) return Errorf("syncd: resolve folder: {}", W(abs.error()));
  // The watched directory has its watchers already, and a recursive watch covers its whole tree:
  // only the folder's files as they are now are taken.
  if (*abs == cfg_.Dir || (cfg_.Recursive && abs->starts_with(cfg_.Dir + "/"))) {
    (void)ScanRoot(*abs);
    ScanProjectNativeRoots(*abs);
    return Error();
  }
  {
    base::MutexLock lock(mu_);
    // watching_folders_ marks a folder whose watchers are being opened outside the lock. A second
    // caller returns at once, possibly before the first has finished.
    if (watched_folders_.contains(*abs) || watching_folders_.contains(*abs)) return Error();
    watching_folders_.insert(*abs);
  }
  std::vector<std::shared_ptr<watcher::Watcher>> ws;
  auto w = watcher::NewWatcher(*abs, debouncer_.get(), cfg_.SourceOptions);
  if (!w) {
    base::MutexLock lock(mu_);
    // Without removing the mark, a later attempt for this folder would return success and watch
    // nothing.
    watching_folders_.erase(*abs);
    return Errorf("syncd: watch folder {}: {}", *abs, W(w.error()));
  }
  ws.emplace_back(std::move(*w));
  // The project's agent folders, also those not made yet; each watcher owns its source.
  for (const auto& r : core_.ProjectNativeRoots(*abs)) {
    auto src = watcher::NewLateRootSource(r.Dir, r.Tree, cfg_.SourceOptions);
    if (!src) {
      RecordWatcherError(Errorf("project folder {}: {}", r.Dir, W(src.error())));
      continue;
    }
    ws.push_back(std::make_shared<watcher::Watcher>(
        std::shared_ptr<watcher::Source>(std::move(*src)), debouncer_.get(), true));
  }
  for (auto& sw : ws) sw->OnError = [this](const Error& e) { RecordWatcherError(e); };
  auto close_all = [&ws] {
    for (auto& sw : ws) (void)sw->Close();
  };
  {
    base::MutexLock lock(mu_);
    watching_folders_.erase(*abs);
    // Looked up again because mu_ was released while the watchers were opened.
    if (watched_folders_.contains(*abs)) {
      close_all();
      return Error();
    }
    // Registered twice on purpose: here for UnwatchFolder, and in the extra lists for Close.
    watched_folders_[*abs] = ws;
    for (auto& sw : ws) {
      extra_watchers_.push_back(sw);
      extra_closers_.push_back([sw] { return sw->Close(); });
    }
  }
  for (auto& sw : ws) {
    // Counted before the task starts, so Close cannot miss it. A refusal means the engine is
    // closing, which is not reported as an error.
    if (!core_.BeginBackground()) {
      close_all();
      return Error();
    }
    if (Error err = tasks_.Spawn([this, sw, ctx] {
          sw->Run(ctx);
          core_.EndBackground();
        })) {
      // The task never ran, so its own EndBackground will not come and the count is given back
      // here.
      core_.EndBackground();
      close_all();
      return Error();
    }
  }
  // ---- background loops: the folder's files as they are now, newest first ----
  (void)ScanRoot(*abs);
  // Both scans follow the opening of the watchers, so a file written in between is not lost.
  ScanProjectNativeRoots(*abs);
  return Error();
}

// Closes every watcher of the folder and returns the first error; an unknown folder is a success.
Error Orchestrator::UnwatchFolder(const std::string& folder) {
  auto abs = base::filepath::Abs(folder);
  if (!abs) return Errorf("syncd: resolve folder: {}", W(abs.error()));
  std::vector<std::shared_ptr<watcher::Watcher>> ws;
  {
    base::MutexLock lock(mu_);
    auto it = watched_folders_.find(*abs);
    if (it == watched_folders_.end()) return Error();
    // Taken out under the lock, so a concurrent call finds nothing and the closing happens without
    // mu_.
    ws = std::move(it->second);
    watched_folders_.erase(it);
  }
  Error first;
  for (auto& w : ws) {
    if (Error err = w->Close(); err && !first) first = err;
  }
  // Changes noted before the close and not yet settled would be read after it, with whatever
  // was saved there since.
  debouncer_->Forget(*abs);
  return first;
}

// Blocks in the main watcher until it ends; the extra watchers and the live scan run as tasks,
// which Close waits for, not Run.
void Orchestrator::Run(const base::Context& ctx) {
  if (!core_.BeginBackground()) return;
  EndBackgroundOnExit end{core_};
  std::vector<std::shared_ptr<watcher::Watcher>> extra;
  watcher::Watcher* main = nullptr;
  {
    base::MutexLock lock(mu_);
    extra = extra_watchers_;
    main = watcher_.get();
  }
  for (auto& w : extra) {
    if (!core_.BeginBackground()) return;
    // Spawn returns an error, so a true value here means the task did not start.
    if (tasks_.Spawn([this, w, ctx] {
          w->Run(ctx);
          core_.EndBackground();
        })) {
      core_.EndBackground();
      return;
    }
  }
  // ---- background loops: the live scan of every configured root ----
  if (cfg_.LiveScanInterval > base::Duration::zero() && core_.BeginBackground()) {
    // Unlike a failed watcher task above, a live scan that cannot start does not keep the main
    // watcher from running.
    if (tasks_.Spawn([this, ctx] {
          RunLiveScan(ctx);
          core_.EndBackground();
        })) {
      core_.EndBackground();
    }
  }
  if (main != nullptr) main->Run(ctx);
}

Error Orchestrator::Close() {
  if (!core_.BeginClose()) return Error();  // closed once; callers close the engine once
  // Comes first, so that a block cleared during shutdown no longer resumes held writes.
  if (adapter_blocker_unsubscribe_) adapter_blocker_unsubscribe_();
  writer_.DeferPendingLargeOnClose();
  core_.SignalClosing();
  if (debouncer_) debouncer_->Stop();
  // Must come before the wait below: closing the sources ends the watchers' Run calls even when
  // their context is never cancelled.
  Error err = CloseWatchers();
  core_.WaitBackgroundDone();
  // ---- background loops: what imports and scans learned, once every one of them has ended ----
  if (scan_cache_) (void)scan_cache_->Flush();
  (void)importer_.Bases().Flush();
  for (const auto& a : cfg_.Adapters) {
    if (auto* m = adapter::Extension<adapter::SessionWriteMemory>(*a)) {
      // A failed save is recorded under its agent and does not change the result, which is the
      // main watcher's close error.
      if (Error saved = m->SaveSessionWrites()) notes_.RecordAdapterError(a->Name(), saved);
    }
  }
  writer_.ReleaseFiredTimers();
  return err;
}

}  // namespace torvelin::syncd
