/*
 * Appends one step per fact, done or not, so the list keeps its length and order.
 */
#include "internal/onboarding/checklist.h"

namespace torvelin::onboarding {

State Compute(int agent_count, base::Time first_sync, base::Clock& clock) {
  // Read once, so the steps completed now carry equal times even if the clock moves on.
  const base::Time now = clock.Now().UTC();
  State s;
  s.Steps.push_back(Step{kStepInstallDaemon, true, now});
  s.Steps.push_back(agent_count > 0 ? Step{kStepDetectAgents, true, now}
                                    : Step{kStepDetectAgents, false, base::Time()});
  s.Steps.push_back(first_sync.IsZero() ? Step{kStepFirstSync, false, base::Time()}
                                        : Step{kStepFirstSync, true, first_sync});
  return s;
}

}  // namespace torvelin::onboarding
