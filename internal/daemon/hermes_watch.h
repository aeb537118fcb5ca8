#pragma once
// The daemon's Hermes database watcher: built at start-up when Hermes watching is on and the
// configured state.db is a Hermes database, run under the serve context once nothing holds
// Hermes back, its interval changed by a settings reload. What it imports goes to the sync
// engine, which writes it into the other agents and forwards it to the other devices.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/database_watch.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/daemon/adapter_set.h"

namespace torvelin::tcf {
class Store;
}
namespace torvelin::syncd {
class AdapterBlocker;
class Orchestrator;
}  // namespace torvelin::syncd

namespace torvelin::daemon {

struct HermesWatchInputs {
  bool Enabled = true;
  std::string DBPath;
  base::Duration Interval{};
  std::string StateDir;              // holds hermeswatch.state.json
  std::vector<AdapterPtr> Adapters;  // the enabled adapters; the watcher uses Hermes'
  tcf::Store* Store = nullptr;
  syncd::Orchestrator* Engine = nullptr;  // may be null: imports are then not fanned out
  syncd::AdapterBlocker* Blocker = nullptr;
  // Waits for the native safety gate to let the agent (Agent) be written; false when the context
  // ends first. Unset: no wait.
  std::function<bool(const base::Context&, const std::string& agent)> WaitForSafety;
  base::Logger* Logger = nullptr;
  base::Clock* Clock = &base::RealClock();
};

class HermesWatch {
 public:
  // Null, with the reason logged, when watching is off, no Hermes adapter is enabled or the
  // database does not validate.
  static std::unique_ptr<HermesWatch> Build(const HermesWatchInputs& in);

  // Waits while Hermes is blocked, then runs the watcher until ctx ends.
  void Run(const base::Context& ctx);
  void SetInterval(base::Duration interval) { watcher_->SetInterval(interval); }

 private:
  HermesWatch() = default;
  std::shared_ptr<adapter::Adapter> hermes_;  // keeps the adapter the watcher uses
  std::string agent_;                         // its name
  syncd::AdapterBlocker* blocker_ = nullptr;
  std::function<bool(const base::Context&, const std::string&)> wait_for_safety_;
  base::Logger* log_ = nullptr;
  std::unique_ptr<adapter::DatabaseWatch> watcher_;
};

}  // namespace torvelin::daemon
