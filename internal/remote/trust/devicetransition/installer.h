#pragma once
// Carries a verified device transition plan (plan.h) through a crash-safe cutover of its
// namespace on this device. On the device that submits a plan the plan is first recorded until
// the relay has it ("awaiting-distribution"). On every device of the scope the installer then
//   1. prepares the security barrier of this device's remote plug-in            -> plugin-prepared
//   2. installs the new namespace key, writes the rescan marker and, inside one security-epoch
//      transition (the scope's write lock held, so nothing is sealed meanwhile), requires a
//      rescan of the scope, purges outbound material sealed under older epochs, appends the next
//      roster to the scope's chain and writes security-epoch.json               -> local-committed
//   3. commits the barrier                                                       ->
//   plugin-committed
//   4. activates it, checks the chain and the epoch, removes the marker and the journal.
// The phase reached is written to the scope's journal (journal.h) before each step that must not
// be repeated blindly; each entry point resumes from it, so a crash or a cancelled context at any
// point leaves what the next call completes. A barrier call repeated after a crash must get the
// same answer from the plug-in. While the journal exists the security-epoch coordinator refuses
// publishing and inbound admission in the scope.
//
// Scope folder: IdentityRoot/namespaces/<namespace id>/ (owner-private, created when missing
// except by ValidatePending): the journal, "rekey-rescan-required.json" (the plan's rescan
// obligation, from the local cutover until completion), ".device-transition.lock" (held by each
// entry point that changes the scope, 30 s), "chain.cbor" and "security-epoch.json".
//
// One namespace never holds up another: PendingDistribution and Recover report each scope's
// failure on its own and go on with the next; folders under "namespaces" whose names are not
// canonical version-7 UUIDs are not scopes and are passed over. A journal of the scope's roster
// renewal coordinator (which shares the journal's name) is never touched here: the entry points
// that change the scope refuse to act beside it, and Recover, PendingDistribution and
// ValidatePending leave it to its owner.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/chain_store.h"
#include "internal/keyrotation/key_store.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/remote/trust/devicetransition/plan.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remote::trust::devicetransition {

namespace proto = plugin::proto;

inline constexpr std::string_view kRescanMarkerName = "rekey-rescan-required.json";
inline constexpr std::string_view kLockName = ".device-transition.lock";
inline constexpr base::Duration kLockTimeout = std::chrono::seconds(30);
// Every barrier call gets at most this long, within the caller's context: a plug-in that stops
// answering must not hold a transition (and the service's serialisation) forever.
inline constexpr base::Duration kBarrierCallTimeout = std::chrono::seconds(20);

inline constexpr std::string_view kBarrierPrepared = "prepared";
inline constexpr std::string_view kBarrierCommitted = "committed";
inline constexpr std::string_view kBarrierActive = "active";

// This device's remote plug-in security barrier.
class BarrierTransport {
 public:
  virtual ~BarrierTransport() = default;
  virtual base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochActivate(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) = 0;
  virtual base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochCommit(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) = 0;
  virtual base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochPrepare(
      const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& params) = 0;
  virtual base::Result<proto::RemoteSecurityEpochStatusResult> SecurityEpochStatus(
      const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& params) = 0;
};

// The daemon's operations on the outbound side, run inside the cutover. Each must accept being
// repeated for the same plan.
class CutoverHooks {
 public:
  virtual ~CutoverHooks() = default;
  [[nodiscard]] virtual base::Error PurgeOldSealingMaterial(const base::Context& ctx,
                                                            const PlanV1& plan) = 0;
  [[nodiscard]] virtual base::Error RescanCanonical(const base::Context& ctx,
                                                    const PlanV1& plan) = 0;
};

// Boundaries of a transition, for tests that stop it there; a failure at one stops the installer
// exactly as a crash would. None is set in the daemon.
struct TransitionHooks {
  std::function<base::Error()> AfterJournal;
  std::function<base::Error()> AfterPluginPrepare;
  std::function<base::Error()> AfterKey;
  std::function<base::Error()> AfterChain;
  std::function<base::Error()> AfterRescan;
  std::function<base::Error()> AfterEpoch;
  std::function<base::Error()> AfterPluginCommit;
  std::function<base::Error()> AfterPluginActivate;
};

// The plan's epoch records as the security-epoch coordinator and the plug-in's barrier carry
// them, and the barrier parameters of a plan.
securityepoch::SecurityEpoch CoordinatorEpoch(const SecurityEpochRecordV1& e);
proto::RemoteSecurityEpoch RemoteEpoch(const SecurityEpochRecordV1& e);
proto::RemoteSecurityEpochPrepareParams PrepareParams(const PlanV1& plan);
proto::RemoteSecurityEpochCommandParams CommandParams(const PlanV1& plan);

// What a pass over every scope did; a failing scope is reported here and the others go on.
struct ScopeFailures {
  std::map<std::string, base::Error> Failed;  // by namespace id
};
struct PendingPlans : ScopeFailures {
  std::vector<PlanV1> Plans;  // in ascending order of namespace id
};
struct Recovery : ScopeFailures {
  bool Handled = false;  // at least one journal of this installer was resumed
};

// A plain record built by its caller per call; it keeps nothing between calls. The pointers are
// not owned.
struct Installer {
  std::string IdentityRoot;  // absolute and clean
  // Null: a store of the scope's chain.cbor per call; when set it must be that store.
  identity::ChainStore* Chain = nullptr;
  keyrotation::NamespaceKeyStore* Keys = nullptr;  // required; rooted at "namespace-keys"
  // Null: one over IdentityRoot per call; when set its root must be IdentityRoot.
  securityepoch::Coordinator* Coordinator = nullptr;
  crypto::X25519Private RecipientPrivate;  // this recipient's wrap private key
  std::string RecipientType;               // "device" or "recovery"
  std::string RecipientID;                 // the device id
  BarrierTransport* Barrier = nullptr;     // required
  CutoverHooks* Cutover = nullptr;         // required
  base::Clock* Clock = nullptr;            // bounds roster issue times; null: the real clock
  TransitionHooks Hooks;

  // Submitting device, before the plan is relayed: records the plan as awaiting distribution
  // (nothing when this plan's journal exists already or the plan is installed).
  [[nodiscard]] base::Error StageForDistribution(const base::Context& ctx,
                                                 const PlanV1& plan) const;
  // Submitting device, once the relay accepted the plan: "awaiting-distribution" becomes "staged".
  [[nodiscard]] base::Error MarkDistributed(const PlanV1& plan) const;
  // The plans whose journals still await distribution. Reads without the lock.
  base::Result<PendingPlans> PendingDistribution() const;
  // Installs plan on this device, or confirms it is installed (then nothing is written).
  [[nodiscard]] base::Error Install(const base::Context& ctx, const PlanV1& plan) const;
  // Resumes every journal of this installer under the identity root. The error is for the root
  // itself (missing installer parts, the listing); a scope's failure is in Failed.
  base::Result<Recovery> Recover(const base::Context& ctx) const;
  // Resumes the journal of one scope: true when there was one of this installer.
  base::Result<bool> RecoverScope(const base::Context& ctx, std::string_view namespace_id) const;
};

// The folders below identity_root/namespaces whose names are canonical version-7 UUIDs, ascending
// (none when "namespaces" is missing): the namespace scopes. Links are not followed.
base::Result<std::vector<std::string>> ListNamespaceScopes(const std::string& identity_root);

// Whether a device transition is pending under identity_root, checking each journal of this
// installer (its plan names its folder and verifies against the folder's chain). Opens without
// creating, takes no lock, writes nothing, asks nothing of the plug-in. A journal of the roster
// renewal coordinator is not pending here and not an error.
base::Result<bool> ValidatePending(std::string_view identity_root);

}  // namespace torvelin::remote::trust::devicetransition
