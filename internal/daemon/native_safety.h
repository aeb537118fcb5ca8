#pragma once
// The daemon's side of the native safety gate: every agent is blocked in the sync engine until
// the start-up safety pass has decided it; agents that appear or change their roots while the
// daemon runs are decided again on the engine's task that reports them.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/adapter/types.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/nativemanager/manager.h"

namespace torvelin::syncd {
class AdapterBlocker;
}  // namespace torvelin::syncd

namespace torvelin::daemon {

// The start-up pass: its completion signal (done, for good, once the pass has ended) and its
// task. Destruction cuts the pass (the agent being decided stays blocked) and joins the task.
class NativeStartupSafety {
 public:
  // A signal that is complete at once (the gate is off).
  static std::unique_ptr<NativeStartupSafety> Completed();
  // Blocks every agent with "native safety backup verification pending", then decides them on a
  // task of its own under ctx and logs "native startup safety verification complete".
  static std::unique_ptr<NativeStartupSafety> Start(const base::Context& ctx,
                                                    nativemanager::Manager& manager,
                                                    base::Logger* logger,
                                                    std::vector<nativemanager::AgentRoots> agents,
                                                    syncd::AdapterBlocker* blocker);
  ~NativeStartupSafety();

  const base::Context& Done() const { return done_; }

 private:
  NativeStartupSafety();
  base::Context done_;
  std::function<void()> complete_;
  std::function<void()> cut_;
  std::thread task_;
};

// Waits for the start-up pass and then for the agent to be unblocked (looking again every
// 500 ms); false when ctx ends first.
bool WaitForNativeStartupSafety(const base::Context& ctx, const base::Context& done,
                                const syncd::AdapterBlocker* blocker, const std::string& agent,
                                base::Clock& clock);

// Waits for the start-up pass (safety_done), then runs the manager's history sweep once under
// ctx; nothing when ctx ends first.
void RunNativeHistorySweep(const base::Context& ctx, const base::Context& safety_done,
                           nativemanager::Manager& manager, base::Logger* logger);

// Blocks every agent of blocked with its reason; unblocks agent when the pass left it unblocked.
// Other agents' blocks stay as they are.
void ApplyRuntimeBackupBlocks(syncd::AdapterBlocker* blocker, const std::string& agent,
                              const nativemanager::BlockedMap& blocked);

}  // namespace torvelin::daemon
