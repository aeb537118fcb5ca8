/*
 * Runs the start-up safety pass on its own thread and lets other tasks wait for it. Two signals
 * work together: the done context says the pass has ended, while the blocker holds the verdict for
 * each agent, so a finished pass can still leave an agent blocked. Later verdicts go into the same
 * blocker.
 */
#include "internal/daemon/native_safety.h"

#include <chrono>

#include "internal/sync/guard.h"

namespace torvelin::daemon {

using namespace std::chrono_literals;

NativeStartupSafety::NativeStartupSafety() {
  // Rooted in the background context, so the end of the caller's ctx alone doesn't mark the pass
  // as done.
  auto [done, complete] = base::WithCancel(base::Background());
  done_ = done;
  complete_ = complete;
}

NativeStartupSafety::~NativeStartupSafety() {
  // Empty after Completed(), which starts no thread. Otherwise the cut comes before the join,
  // which would else last as long as the whole pass.
  if (cut_) cut_();
  if (task_.joinable()) task_.join();
  complete_();
}

std::unique_ptr<NativeStartupSafety> NativeStartupSafety::Completed() {
  auto s = std::unique_ptr<NativeStartupSafety>(new NativeStartupSafety());
  s->complete_();
  return s;
}

std::unique_ptr<NativeStartupSafety> NativeStartupSafety::Start(
    const base::Context& ctx, nativemanager::Manager& manager, base::Logger* logger,
    std::vector<nativemanager::AgentRoots> agents, syncd::AdapterBlocker* blocker) {
  auto s = std::unique_ptr<NativeStartupSafety>(new NativeStartupSafety());
  // Must precede the thread: a pending block set later could overwrite a verdict already given.
  if (blocker != nullptr) {
    for (const auto& a : agents) {
      blocker->Set(a.Name, std::string(nativemanager::kReasonVerificationPending));
    }
  }
  auto [pass_ctx, cut] = base::WithCancel(ctx);
  s->cut_ = cut;
  // The manager, logger and blocker are borrowed until the join; the agents are moved in.
  s->task_ = std::thread([&manager, logger, blocker, agents = std::move(agents), pass_ctx,
                          complete = s->complete_] {
    nativemanager::BlockedMap blocked = manager.EnsureStartupSafetyForAgents(
        pass_ctx, logger, agents, [blocker](const std::string& agent, const std::string& reason) {
          if (blocker == nullptr) return;
          // An empty reason means the agent passed.
          if (reason.empty()) {
            blocker->Clear(agent);
          } else {
            blocker->Set(agent, reason);
          }
        });
    if (logger != nullptr) {
      logger->Info("native startup safety verification complete",
                   {{"agents", static_cast<int64_t>(agents.size())},
                    {"blocked", static_cast<int64_t>(blocked.size())}});
    }
    complete();
  });
  return s;
}

bool WaitForNativeStartupSafety(const base::Context& ctx, const base::Context& done,
                                const syncd::AdapterBlocker* blocker, const std::string& agent,
                                base::Clock& clock) {
  {
    // Ends on whichever comes first, ctx or done.
    auto [either, stop] = base::WithCancel(ctx);
    base::DoneCallback on_done = done.OnDone(stop);
    either.Wait();
    stop();
  }
  if (!done.Done()) return false;
  while (true) {
    if (blocker == nullptr || !blocker->Blocked(agent).second) return true;
    // Derived from ctx, so cancelling cuts the 500 ms pause short.
    auto [tick, stop] = base::WithDeadline(ctx, clock, clock.Now().Add(500ms));
    tick.Wait();
    stop();
    if (ctx.Done()) return false;
  }
}

void ApplyRuntimeBackupBlocks(syncd::AdapterBlocker* blocker, const std::string& agent,
                              const nativemanager::BlockedMap& blocked) {
  if (blocker == nullptr) return;
  for (const auto& [name, reason] : blocked) blocker->Set(name, reason);
  // With agent "a" and blocked holding only "b", "b" is set and "a" cleared; an empty agent clears
  // nothing.
  if (!agent.empty() && !blocked.contains(agent)) blocker->Clear(agent);
}

void RunNativeHistorySweep(const base::Context& ctx, const base::Context& safety_done,
                           nativemanager::Manager& manager, base::Logger* logger) {
  auto [either, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_done = safety_done.OnDone(cancel);
  either.Wait();
  on_done.Reset();
  // If both have ended, ctx wins and no sweep runs.
  if (ctx.Done()) return;
  manager.SweepNativeBackupHistory(ctx, logger);
}

}  // namespace torvelin::daemon
