#pragma once
// Crash points of the outbound side armed by name, for tests that SIGKILL a whole daemon at one
// durable step: the process kills itself the n-th time the outbox, the publisher or a scope's
// finalisation reaches the step (the names of the step hooks in outbox.h, publisher.h and
// recovery.h). `daemon serve` arms the setting kCrashAtEnvironment when a test sets it.

#include <string_view>

namespace torvelin::remote::outbound::testing {

inline constexpr const char* kCrashAtEnvironment = "TORVELIN_TEST_CRASH_AT";

// spec is "STEP" (the first time) or "STEP#N" (the N-th time, N from 1). Installs the three step
// hooks, replacing any others; call before the publisher's tasks start. False, and nothing
// armed, when spec is malformed.
[[nodiscard]] bool ArmCrashPoint(std::string_view spec);

}  // namespace torvelin::remote::outbound::testing
