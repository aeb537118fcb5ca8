#pragma once
// The daemon's two background drivers of trust-state coordination, each run on a task of its own
// for as long as the daemon runs with a remote plug-in:
//
//   GenerationActivationDriver  a pass at once, then every Interval (5 s) and at once on each
//                               wake-up of Trigger (the control command
//                               "generation-activation-request"): for every scope that the relay
//                               has a stream epoch for, one activation coordinator pass.
//   RosterRenewalDriver         a pass at once, then every Interval (60 s): for every scope with a
//                               chain and a security epoch, one roster renewal pass.
//
// Each builds its coordinators afresh for every scope and pass from the scope's files and the
// runner, and logs a scope's trouble once per distinct error text (and its recovery); an error
// never stops a driver. Passes never overlap: ticks and wake-ups that come during a pass are
// served after it, at most one of each. A driver's memory of what it logged is lost with it.

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/remote/trust/drivers/relay.h"
#include "internal/remote/trust/drivers/scopes.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/remote/trust/rosterenewal/coordinator.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remote::trust::drivers {

inline constexpr base::Duration kActivationInterval = std::chrono::seconds(5);
inline constexpr base::Duration kRenewalDriverInterval = std::chrono::seconds(60);
// The renewal coordinator's settings in the daemon.
inline constexpr base::Duration kRenewalInterval = std::chrono::hours(6);
inline constexpr base::Duration kRenewalRetryDelay = std::chrono::seconds(60);
inline constexpr base::Duration kCredentialWindow = std::chrono::hours(24 * 30);

// Where the account scope's activation stands, as the last pass found it; State is one of:
//   "waiting-for-pairing"                 the plug-in has not named this device yet
//   "waiting-for-sync-negotiation"        the relay has offered no durable sync stream
//   "waiting-for-trust-root"              this device holds no account trust chain yet
//   "waiting-for-existing-authority-key"  this device's keys cannot sign for the account
//   "pending-exact-recovery"              an earlier activation must be resolved first
//   "retrying"                            the last try failed (Reason says why)
//   "active"                              the relay accepted the current generation
// Empty before the first pass.
struct ActivationState {
  std::string State;
  std::string Reason;  // why it waits; empty when active
};

class GenerationActivationDriver {
 public:
  std::string IdentityRoot;
  TrustRunner* Runner = nullptr;
  remote::trust::generationactivation::ExistingIdentitySource* Identity = nullptr;
  base::Logger* Logger = nullptr;       // may be absent
  base::Duration Interval{};            // not positive: kActivationInterval
  base::Chan<bool>* Trigger = nullptr;  // may be absent; a closed one is no longer waited on
  base::Clock* Clock = nullptr;  // ticks, exchange deadlines and the passes' time; null: real

  // Returns at once without Runner, Identity or IdentityRoot; else runs until ctx ends.
  void Run(const base::Context& ctx);
  // One pass over every scope.
  void RunPass(const base::Context& ctx);
  // The account scope's state; may be called from any task.
  ActivationState AccountState();

 private:
  void Record(const TrustScope& scope, const base::Error& err);
  // A wait that is no error of a pass: remembered, and logged like one when logged is set.
  void Wait(const TrustScope& scope, std::string_view state, std::string_view reason, bool logged);
  void SetState(const TrustScope& scope, std::string_view state, std::string reason);

  ScopeTroubles troubles_;
  base::Mutex state_mu_;
  ActivationState account_ TV_GUARDED_BY(state_mu_);
};

class RosterRenewalDriver {
 public:
  std::string IdentityRoot;
  TrustRunner* Runner = nullptr;
  remote::trust::generationactivation::ExistingIdentitySource* Identity = nullptr;
  securityepoch::Coordinator* Security = nullptr;  // the daemon's shared one
  base::Logger* Logger = nullptr;                  // may be absent
  base::Duration Interval{};                       // not positive: kRenewalDriverInterval
  base::Clock* Clock = nullptr;

  void Run(const base::Context& ctx);
  void RunPass(const base::Context& ctx);

 private:
  void Record(const TrustScope& scope, const base::Error& err,
              const remote::trust::rosterenewal::RenewalOutcome& outcome);

  ScopeTroubles troubles_;
};

}  // namespace torvelin::remote::trust::drivers
