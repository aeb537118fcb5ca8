#pragma once
// The inbound admission gates: one admission at a time with a 30 s pause after a failed one, no
// admission for a scope while a sync-generation activation of it is pending, the quarantine
// acknowledgement of a delivery whose every envelope is unusable, and the start-up decision
// whether signed version-2 envelopes are in force.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/providers.h"

namespace torvelin::remote::inbound {

namespace proto = plugin::proto;

inline const base::Error ErrGenerationActivationGateUnavailable =
    base::NewError("generation activation admission gate unavailable");

inline constexpr base::Duration kAdmissionBackoff = std::chrono::seconds(30);

// Idle (not in flight, no pause), in flight, or paused until retry_at_. One per daemon run,
// shared by every delivery.
class RemoteAdmissionGate {
 public:
  // Whether an admission may start now; when it may, the gate is in flight until Finish.
  bool Begin(base::Time now);
  // Ends the admission: idle on success, paused for 30 s from now on failure.
  void Finish(base::Time now, bool succeeded);

 private:
  std::mutex mu_;
  bool in_flight_ = false;  // under mu_
  base::Time retry_at_;     // under mu_; zero: no pause
};

// The generation-activation pending gate of the identity directory, as the check reaches it.
class GenerationActivationAdmissionGate {
 public:
  virtual ~GenerationActivationAdmissionGate() = default;
  [[nodiscard]] virtual base::Error Check(const std::string& scope) = 0;
};

// Checks every distinct scope of the events (an event's namespace, or "account"), in byte order;
// the gate's first refusal is returned unchanged.
[[nodiscard]] base::Error CheckGenerationActivationAdmission(
    GenerationActivationAdmissionGate* gate, const std::vector<proto::RemoteEvent>& events);

// The reason an envelope is refused before admission, and whether it is terminal: the bytes must
// open a non-empty JSON object whose first key is a string; a first key "v" or "version" must hold
// an unsigned 64-bit integer, and 0 or 1 is below the minimum. Any other first key is left to the
// import.
std::pair<std::string_view, bool> TerminalEnvelopeReason(std::string_view envelope);

// When every event's envelope is terminal: the quarantine acknowledgement (each outcome
// "quarantined" with its envelope's reason, next_cursor the delivery's cursor) and true.
std::pair<proto::RemoteInboundAckV2, bool> TerminalPreAdmissionAck(
    const proto::RemoteInboundDeliveryV2& delivery);

// Whether signed version-2 envelopes are required: the account's verified roster can be read
// (rosters may be null), or else the identity directory's "account" folder has an entry, is not a
// folder or cannot be listed. Fails closed:
// only a missing identity directory, one without "account" or an empty "account" folder is not
// required.
bool RemoteEnvelopeV2CutoverRequired(const base::Context& ctx, const std::string& identity_root,
                                     remote::bridge::VerifiedRosterProvider* rosters);

}  // namespace torvelin::remote::inbound
