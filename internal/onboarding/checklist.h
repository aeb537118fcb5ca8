#pragma once
// The onboarding checklist that the dashboard shows a new user: three steps computed on request
// from facts the daemon knows; nothing is stored.

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::onboarding {

using StepID = std::string;
inline const StepID kStepInstallDaemon = "install-daemon";
inline const StepID kStepDetectAgents = "detect-agents";
inline const StepID kStepFirstSync = "first-sync";

struct Step {
  StepID ID;
  bool Complete = false;
  base::Time CompletedAt;  // the zero time while the step is not complete; always written

  static constexpr auto Fields() {
    return std::tuple{base::Field("id", &Step::ID), base::Field("complete", &Step::Complete),
                      base::Field("completedAt", &Step::CompletedAt)};
  }
};

struct State {
  std::vector<Step> Steps;  // always the three steps, in the order above

  static constexpr auto Fields() { return std::tuple{base::Field("steps", &State::Steps)}; }
};

// The checklist now (read once from clock): the daemon is installed (complete now, in UTC);
// agents are detected when agent_count > 0 (complete now); the first sync is done when
// first_sync is not the zero time (complete at first_sync, as given).
State Compute(int agent_count, base::Time first_sync, base::Clock& clock = base::RealClock());

}  // namespace torvelin::onboarding
