// `sync <dir>`: the sync engine in the foreground on one directory.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <ostream>
#include <thread>

#include "cmd/torvelin/progress.h"
#include "cmd/torvelin/signal_context.h"
#include "cmd/torvelin/status_cmd.h"
#include "cmd/torvelin/sync_cmd.h"
#include "internal/agents/registry.h"
#include "internal/base/task.h"
#include "internal/sync/orchestrator.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

// How often the progress line is refreshed while files wait to be imported.
constexpr base::Duration kProgressRefresh = std::chrono::milliseconds(200);

}  // namespace

base::Error RunSyncDir(Invocation& inv, const SyncFlags& flags, const AdapterBuilders& builders,
                       const base::Context& parent) {
  tcf::Store store(flags.Store);
  TV_TRY_ERR(store.Init());
  // BuildAdapter makes the secrets directory owner-private before the first adapter uses it.
  // The registry's foreground agents that this program has adapters for (the daemon alone runs
  // the others); a known agent whose adapter is not in this build is left out, not an error.
  std::vector<std::shared_ptr<adapter::Adapter>> adapters;
  std::vector<std::string> names;
  for (const agents::Agent& agent : agents::All()) {
    if (!agent.ForegroundSync || !builders.contains(agent.ID)) continue;
    TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<adapter::Adapter> a,
                            BuildAdapter(builders, std::string(agent.ID), flags.SecretsRoot));
    adapters.push_back(std::move(a));
    names.emplace_back(agent.ID);
  }

  SignalContext signals(parent);
  syncd::Config cfg;
  cfg.Dir = inv.Args[0];
  cfg.Adapters = std::move(adapters);
  cfg.Store = &store;
  cfg.QuietPeriod = flags.Quiet;
  cfg.GuardWindow = flags.GuardWindow;
  cfg.Recursive = flags.Recursive;
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<syncd::Orchestrator> engine,
                          syncd::Orchestrator::NewOrchestrator(std::move(cfg)));

  inv.Out << fmt::format("sync: watching {} ({}, {} adapters: {}); Ctrl-C to stop", inv.Args[0],
                         flags.Recursive ? "recursive" : "non-recursive", names.size(),
                         fmt::join(names, ", "))
          << "\n"
          << std::flush;

  // On a terminal, one line tells how many changed files still wait to be imported (a large
  // tree takes a while); elsewhere nothing extra is written.
  Progress progress(inv.Err);
  auto [progress_ctx, stop_progress] = base::WithCancel(signals.Ctx());
  std::jthread progress_task;
  if (progress.Enabled()) {
    progress_task = std::jthread([&, ctx = progress_ctx] {
      base::Ticker ticker(base::RealClock(), kProgressRefresh);
      while (ticker.Wait(ctx)) {
        const size_t pending = engine->Debouncer().Pending();
        if (pending > 0) {
          progress.Update(fmt::format("sync: {} changed file{} waiting to be imported", pending,
                                      pending == 1 ? "" : "s"));
        } else {
          progress.Done();
        }
      }
    });
  }

  engine->Run(signals.Ctx());
  stop_progress();
  if (progress_task.joinable()) progress_task.join();
  progress.Done();
  inv.Out << "sync: stopped\n" << std::flush;
  (void)engine->Close();
  return {};
}

}  // namespace torvelin::cli
