#pragma once
// The daemon's driver of device transitions. It accepts a signed plan from the local submit
// command and carries it through staging, submission to the relay and installation on this
// device; every Interval it relays plans that have not yet reached the relay, resumes
// interrupted transitions, and asks the relay for the next plans of every namespace scope and
// installs them in order (at most kCatchUpBound per scope and pass). It also supplies the
// installer's cutover on the outbound side: the publisher must re-seal the scope under the new
// epoch, and what was sealed under older epochs is purged.
//
// Each namespace is handled on its own in every step: a scope that fails records its error and
// the pass goes on with the next. The last error text is kept per scope (and for the service as
// a whole, under ""); a new one is logged once, its end once.
//
// SubmitPlan and the passes are serialised by one mutex; a submission waits for it no longer
// than its context allows, and every relay and barrier call has its own deadline of 20 s, so a
// plug-in that stops answering holds neither for long.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/remote/trust/devicetransition/installer.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remote::trust::devicetransition {

inline const base::Error ErrServiceUnavailable =
    base::NewError("device transition: service unavailable");
inline const base::Error ErrPairedIdentityUnavailable =
    base::NewError("device transition: paired device identity unavailable");
inline const base::Error ErrRemotePublisherUnavailable =
    base::NewError("device transition: remote publisher unavailable");
inline const base::Error ErrInvalidRemotePlanPage =
    base::NewError("device transition: invalid remote plan page");
inline const base::Error ErrCatchUpBoundReached =
    base::NewError("device transition: catch-up bound reached");

inline constexpr base::Duration kServiceInterval = std::chrono::seconds(5);
inline constexpr base::Duration kRelayCallTimeout = std::chrono::seconds(20);
inline constexpr int kCatchUpBound = 32;

// What the service needs of the remote runner beside the barrier.
class TransitionRemote : public BarrierTransport {
 public:
  // Empty until the plug-in has reported the device (it is paired).
  virtual std::string CurrentDeviceID() = 0;
  virtual base::Result<proto::RemoteGetDeviceTransitionPlansResult> GetDeviceTransitionPlans(
      const base::Context& ctx, const proto::RemoteGetDeviceTransitionPlansParams& params) = 0;
  [[nodiscard]] virtual base::Error SubmitDeviceTransitionPlan(
      const base::Context& ctx, const proto::RemoteSubmitDeviceTransitionPlanParams& params) = 0;
};

// The remote publisher's two operations of a security cutover.
class SecurityCutoverPublisher {
 public:
  virtual ~SecurityCutoverPublisher() = default;
  // Marks the scope's rescan marker dirty for a security cutover to target (repeats change
  // nothing).
  [[nodiscard]] virtual base::Error RequireSecurityCutover(
      std::string_view scope_id, const securityepoch::SecurityEpoch& target) = 0;
  // Removes the scope's pending outbound entries sealed under epochs older than target; how many.
  virtual base::Result<int64_t> PurgeSecurityScope(std::string_view scope_id,
                                                   const securityepoch::SecurityEpoch& target) = 0;
};

// The recipient resolver's cache.
class RecipientCache {
 public:
  virtual ~RecipientCache() = default;
  virtual void InvalidateAll() = 0;
};

// The installer's cutover over the publisher.
class PublisherCutover final : public CutoverHooks {
 public:
  PublisherCutover(SecurityCutoverPublisher* publisher, RecipientCache* recipients)
      : publisher_(publisher), recipients_(recipients) {}
  base::Error RescanCanonical(const base::Context& ctx, const PlanV1& plan) override;
  base::Error PurgeOldSealingMaterial(const base::Context& ctx, const PlanV1& plan) override;

 private:
  SecurityCutoverPublisher* publisher_;
  RecipientCache* recipients_;
};

class DeviceTransitionService {
 public:
  std::string IdentityRoot;  // absolute
  TransitionRemote* Runner = nullptr;
  remote::trust::generationactivation::ExistingIdentitySource* Identity = nullptr;
  securityepoch::Coordinator* Security = nullptr;
  SecurityCutoverPublisher* Publisher = nullptr;
  RecipientCache* Recipients = nullptr;  // optional
  base::Logger* Logger = nullptr;        // optional
  base::Duration Interval{};             // not positive: kServiceInterval
  base::Clock* Clock = nullptr;          // the ticker's and the roster checks'; null: real clock

  // Stages, relays, marks and installs a plan blob. A failure after staging leaves the journal,
  // which the passes finish.
  [[nodiscard]] base::Error SubmitPlan(const base::Context& ctx, std::span<const uint8_t> blob);
  // A pass at once, then one per Interval until ctx ends.
  void Run(const base::Context& ctx);
  void RunPass(const base::Context& ctx);

 private:
  struct Built;
  base::Result<std::unique_ptr<Built>> BuildInstaller();
  [[nodiscard]] base::Error RelayPlan(const base::Context& ctx, std::span<const uint8_t> blob,
                                      const PlanV1& plan);
  [[nodiscard]] base::Error PollScope(const base::Context& ctx, const Installer& installer,
                                      const std::string& ns);
  void Record(const std::string& scope, const base::Error& err) TV_REQUIRES(mu_);
  [[nodiscard]] bool LockWithin(const base::Context& ctx) TV_TRY_ACQUIRE(true, mu_);

  base::Mutex mu_;
  std::map<std::string, std::string> last_ TV_GUARDED_BY(mu_);
};

}  // namespace torvelin::remote::trust::devicetransition
