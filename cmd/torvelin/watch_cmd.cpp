#include "cmd/torvelin/watch_cmd.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <ostream>

#include "cmd/torvelin/signal_context.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/store.h"
#include "internal/watcher/debouncer.h"
#include "internal/watcher/source.h"
#include "internal/watcher/watcher.h"

namespace torvelin::cli {
namespace {

using base::Error;

// Lines from the import tasks and the watcher interleave by whole lines.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void Line(const std::string& text) {
    std::lock_guard lock(mu_);
    out_ << text << '\n' << std::flush;
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

Error RunWatch(Invocation& inv, const WatchFlags& flags, const AdapterBuilders& builders,
               const base::Context& parent) {
  const std::string& name = inv.args[0];
  const std::string& dir = inv.args[1];
  tcf::Store store(flags.store);
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> ad,
                          buildAdapter(builders, name, flags.secrets_root));
  SignalContext signals(parent);
  const base::Context& ctx = signals.ctx();
  // Only for showing paths relative to the watched directory.
  const std::string abs_dir = base::filepath::Abs(dir).value_or(dir);
  LineWriter out(inv.out);

  watcher::Debouncer debouncer(flags.quiet, [&](const std::string& path) {
    auto rel = base::filepath::Rel(abs_dir, path);
    const std::string shown = rel ? *rel : path;
    auto ids = ad->Import(ctx, store, path);
    if (!ids) {
      out.Line(fmt::format("watch: skip {}: {}", shown, ids.error().Message()));
    } else {
      for (const std::string& id : *ids) {
        out.Line(fmt::format("watch: imported {} ({}) \u2192 {}", shown, name, id));
      }
    }
    return true;  // handled either way: the same content is not offered again
  });

  std::shared_ptr<watcher::Source> recursive_source;
  std::unique_ptr<watcher::Watcher> w;
  if (flags.recursive) {
    auto src = watcher::NewRecursiveSource(dir);
    if (!src) {
      debouncer.Stop();
      return src.error();
    }
    recursive_source = std::move(*src);
    w = std::make_unique<watcher::Watcher>(recursive_source, &debouncer, false);
  } else {
    auto made = watcher::NewWatcher(dir, &debouncer);
    if (!made) {
      debouncer.Stop();
      return made.error();
    }
    w = std::move(*made);
  }
  w->OnError = [&](const Error& err) { out.Line(fmt::format("watch: error: {}", err.Message())); };

  out.Line(fmt::format("watch: monitoring {} for {} ({}, quiet={}); Ctrl-C to stop", dir, name,
                       flags.recursive ? "recursive" : "non-recursive",
                       base::FormatDuration(flags.quiet)));
  w->Run(ctx);
  out.Line("watch: stopped");
  if (recursive_source) {
    (void)recursive_source->Close();
  } else {
    (void)w->Close();
  }
  debouncer.Stop();  // waits for the imports in flight
  return {};
}

}  // namespace

void AddWatchCommand(Command& root, WatchFlags& flags, const AdapterBuilders& builders,
                     base::Context parent) {
  Command& cmd = root.Add("watch <adapter> <dir>",
                          "Watch a directory and import settled files through one adapter",
                          ArgRule::Exactly(2), [&flags, &builders, parent](Invocation& inv) {
                            return RunWatch(inv, flags, builders, parent);
                          });
  cmd.Long =
      "Watch a directory and import every settled file through one adapter (foreground).\n\n"
      "Events for one path within the quiet period collapse into one change, and a content\n"
      "digest suppresses events that did not change the file. A settled file is imported\n"
      "through the adapter exactly as `torvelin import` does. The command writes into no other\n"
      "agent (no fan-out), is not a daemon and does not start at log-on. Ctrl-C stops it\n"
      "cleanly, after the imports in flight have finished.";
  FlagSet& f = cmd.Flags();
  f.String("store", &flags.store, "Canonical store root directory");
  f.String("secrets-root", &flags.secrets_root, "Secrets store root directory");
  f.Duration("quiet", &flags.quiet, "Quiet period before reading a settled file");
  f.Bool("recursive", &flags.recursive,
         "Watch the directory tree recursively (new subdirectories are auto-registered as they "
         "appear)")
      .Short("r");
}

}  // namespace torvelin::cli
