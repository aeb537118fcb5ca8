/*
 * Turns the sync engine into a foreground importer for one adapter and one directory. RunWatch
 * opens the store, builds the adapter, and configures an engine whose two callbacks report each
 * settled file and import each settled database. It then blocks until the signal context ends and
 * closes the engine before returning. The callbacks share the line writer, the store and the
 * adapter with RunWatch's stack frame, so these have to live until the engine is closed.
 */
#include "cmd/torvelin/watch_cmd.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>

#include "cmd/torvelin/signal_context.h"
#include "internal/adapter/errors.h"
#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"
#include "internal/syncgate/gate.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using base::Error;

// Lines from the import tasks and the watcher interleave by whole lines.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  // The lock covers both the write and the flush, so a line from one thread can't be split by
  // another, and it is visible as soon as it is written.
  void Line(const std::string& text) {
    std::lock_guard lock(mu_);
    out_ << text << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Setup errors return before the "monitoring" line is printed, so that line means the store, the
// adapter and the engine were all created.
Error RunWatch(Invocation& inv, const WatchFlags& flags, const AdapterBuilders& builders,
               const base::Context& parent) {
  const std::string& name = inv.Args[0];
  const std::string& dir = inv.Args[1];
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          BuildAdapter(builders, name, flags.SecretsRoot));
  // The run ends on a signal or when parent is cancelled, whichever comes first.
  SignalContext signals(parent);
  // Only for showing paths relative to the watched directory.
  const std::string abs_dir = base::filepath::Abs(dir).value_or(dir);
  LineWriter out(inv.Out);

  // The sync engine with this one adapter does the watching, settling and importing. Its fan-out
  // gate has every agent off: a watch imports into the store and writes into no agent.
  syncd::Config cfg;
  cfg.Dir = dir;
  // Shared because the engine's configuration and the database callback both use the adapter.
  std::shared_ptr<adapter::Adapter> adapter_ptr(std::move(ad));
  cfg.Adapters = {adapter_ptr};
  cfg.Store = &store;
  cfg.QuietPeriod = flags.Quiet;
  cfg.Recursive = flags.Recursive;
  syncgate::Config all_off;
  all_off.All = false;
  cfg.SyncGate = syncgate::New(all_off);
  // Both callbacks capture locals by reference. The engine is declared after those locals and is
  // therefore destroyed before them.
  cfg.ImportObserver = [&](const std::string& path, const std::string& agent,
                           const base::Result<std::vector<std::string>>& ids) {
    auto rel = base::filepath::Rel(abs_dir, path);
    const std::string shown = rel ? *rel : path;
    if (!ids) {
      out.Line(fmt::format("watch: skip {}: {}", shown, ids.error().Message()));
      return;
    }
    for (const std::string& id : *ids) {
      out.Line(fmt::format("watch: imported {} ({}) \u2192 {}", shown, agent, id));
    }
  };
  // A database (and its write-ahead log) that settles is imported whole through the adapter;
  // only the artifacts it moved on are shown, so each change of a session shows once.
  std::mutex db_mu;
  std::map<std::string, uint64_t> shown_counts;  // artifact -> event count last shown
  cfg.DatabaseSettled = [&](const std::string& db_path) {
    // Held during the import as well, so settled databases are handled one at a time and
    // shown_counts has one user at once.
    std::lock_guard lock(db_mu);
    auto rel = base::filepath::Rel(abs_dir, db_path);
    const std::string shown = rel ? *rel : db_path;
    auto ids = adapter_ptr->Import(signals.Ctx(), store, db_path);
    if (!ids) {
      // An adapter that doesn't handle this database is no failure, so it is passed over without a
      // line.
      if (!base::Is(ids.error(), adapter::ErrFileNotHandled)) {
        out.Line(fmt::format("watch: skip {}: {}", shown, ids.error().Message()));
      }
      return;
    }
    for (const std::string& id : *ids) {
      // An id doesn't tell its kind, so each kind is tried until the store has a record. With none
      // found, the count stays 0.
      uint64_t count = 0;
      for (std::string_view kind : tcf::kAllKinds) {
        if (auto rec = store.ReadArtifact(kind, id)) {
          count = rec->EventCount;
          break;
        }
      }
      // Importing the whole database returns unchanged sessions too. One first shown with 1 event
      // is skipped while its count is still 1 and shown again at 2.
      auto [it, fresh] = shown_counts.try_emplace(id, count);
      if (!fresh && it->second == count) continue;
      it->second = count;
      out.Line(fmt::format("watch: imported {} ({}) \u2192 {}", shown, name, id));
    }
  };
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<syncd::Orchestrator> engine,
                          syncd::Orchestrator::NewOrchestrator(std::move(cfg)));

  out.Line(fmt::format("watch: monitoring {} for {} ({}, quiet={}); Ctrl-C to stop", dir, name,
                       flags.Recursive ? "recursive" : "non-recursive",
                       base::FormatDuration(flags.Quiet)));
  engine->Run(signals.Ctx());
  // Printed before Close, so lines of imports still in flight can follow it.
  out.Line("watch: stopped");
  (void)engine->Close();  // waits for the imports in flight
  return {};
}

}  // namespace

// The handler keeps references to flags and builders, which must outlive root, but its own copy of
// parent.
void AddWatchCommand(Command& root, WatchFlags& flags, const AdapterBuilders& builders,
                     base::Context parent) {
  // The rule of exactly two arguments is what lets RunWatch read Args[0] and Args[1] without a
  // check.
  Command& cmd = root.Add("watch <adapter> <dir>",
                          "Watch a directory and import settled files through one adapter",
                          ArgRule::Exactly(2), [&flags, &builders, parent](Invocation& inv) {
                            return RunWatch(inv, flags, builders, parent);
                          });
  cmd.Long =
      "Watch a directory and import every settled file through one adapter (foreground).\n\n"
      "Events for one path within the quiet period collapse into one change, and a content\n"
      "digest suppresses events that did not change the file. A settled file is imported\n"
      "through the adapter exactly as `torvelin import` does; a settled SQLite database, or its\n"
      "write-ahead log, imports the database whole. The command writes into no other\n"
      "agent (no fan-out), is not a daemon and does not start at log-on. Ctrl-C stops it\n"
      "cleanly, after the imports in flight have finished.";
  FlagSet& f = cmd.Flags();
  f.String("store", &flags.Store, "Canonical store root directory");
  f.String("secrets-root", &flags.SecretsRoot, "Secrets store root directory");
  f.Duration("quiet", &flags.Quiet, "Quiet period before reading a settled file");
  f.Bool("recursive", &flags.Recursive,
         "Watch the directory tree recursively (new subdirectories are auto-registered as they "
         "appear)")
      .Short("r");
}

}  // namespace torvelin::cli
