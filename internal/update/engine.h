#pragma once
// The update engine: classifies the installation, asks the release listing for the newest stable
// release (only for an official build that no package manager owns), applies the anti-rollback
// floor and answers with a Result on every path.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/update/classify.h"
#include "internal/update/command_runner.h"
#include "internal/update/discovery.h"
#include "internal/update/records.h"

namespace torvelin::update {

struct Request {
  std::string Executable;  // empty: the running program
  BuildInfo Build;
  std::string Channel;  // empty: "stable"
  bool AllowDowngrade = false;
};

struct CheckOutcome {
  Result Answer;
  Installation Current;
  std::optional<Target> Newest;
  base::Error Err;
};

using DiscoveryFactory =
    std::function<base::Result<std::unique_ptr<Discovery>>(const std::string& state_dir)>;

class Engine {
 public:
  // Each setting has a default when unset: the runner runs programs found on PATH, the factory
  // makes a ReleaseDiscovery with the build's settings, the state directory is resolved from
  // TORVELIN_STATE_DIR or <home>/.torvelin/state, the clock is the real one.
  std::shared_ptr<CommandRunner> Runner;
  DiscoveryFactory Factory;
  std::string StateDir;
  base::Clock* Clock = nullptr;

  CheckOutcome Check(const base::Context& ctx, const Request& req) const;

  // The state directory the check uses: StateDir, else TORVELIN_STATE_DIR trimmed, else
  // <home>/.torvelin/state; "" when the home directory cannot be found.
  std::string ResolveStateDir() const;
};

}  // namespace torvelin::update
