/*
 * Turns a text such as "STEP#3" into a single hook with its own counter and hands it to the
 * outbox, the publisher and the finalisation.
 */
#include "internal/remote/outbound/crash_points.h"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>

#include "internal/remote/outbound/outbox.h"
#include "internal/remote/outbound/publisher.h"
#include "internal/remote/outbound/recovery.h"

namespace torvelin::remote::outbound::testing {

bool ArmCrashPoint(std::string_view spec) {
  std::string_view step = spec;
  uint64_t nth = 1;
  if (const size_t hash = spec.find('#'); hash != std::string_view::npos) {
    step = spec.substr(0, hash);
    const std::string_view count = spec.substr(hash + 1);
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), nth);
    // The whole text after '#' must be a number from 1: "S#", "S#2x" and "S#0" are refused before
    // a hook is set.
    if (ec != std::errc() || end != count.data() + count.size() || nth == 0) return false;
  }
  if (step.empty()) return false;
  // Shared by the three hooks: one step name is reached through one of them only.
  auto seen = std::make_shared<std::atomic<uint64_t>>(0);
  auto hook = [name = std::string(step), nth, seen](std::string_view reached) {
    // The name is compared first, so other steps do not count. With nth 2 the second match gets 1
    // from fetch_add, and 1 + 1 == 2 kills.
    if (reached == name && seen->fetch_add(1) + 1 == nth) ::kill(::getpid(), SIGKILL);
  };
  SetOutboxStepHook(hook);
  SetPublisherStepHook(hook);
  SetFinalizeStepHook(hook);
  return true;
}

}  // namespace torvelin::remote::outbound::testing
