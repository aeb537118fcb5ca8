#pragma once
// What the trust drivers and their collectors need of the daemon's remote runner: this device's
// identifier as the relay knows it, the last sync negotiation, and the relay calls of
// sync-generation activation and of the authority endorsement exchange. The runner implements
// TrustRunner beside its daemon-side interface: while no plug-in session is connected each call
// fails at once ("daemon: remote plugin reconnecting"); the errors of a call itself come back
// unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::remote::trust::drivers {

namespace proto = plugin::proto;

// How long one endorsement exchange may take: a plug-in that never answers holds a scope's pass
// no longer than this (two exchanges make a round).
inline constexpr base::Duration kExchangeTimeout = std::chrono::seconds(20);

// The call "remote.exchange_authority_endorsements_v1".
class AuthorityEndorsementExchanger {
 public:
  virtual ~AuthorityEndorsementExchanger() = default;
  virtual base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result>
  ExchangeAuthorityEndorsementsV1(
      const base::Context& ctx,
      const proto::RemoteExchangeAuthorityEndorsementsV1Params& params) = 0;
};

class TrustRunner : public AuthorityEndorsementExchanger {
 public:
  // Empty until the plug-in has reported the device (it is paired).
  virtual std::string CurrentDeviceID() = 0;
  // A copy of the last negotiation; mode "legacy" and protocol 0 when nothing was negotiated.
  virtual proto::RemoteNegotiateSyncV1Result SyncNegotiation() = 0;

  virtual base::Result<proto::RemoteActivateSyncGenerationResult> ActivateSyncGeneration(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob) = 0;
  virtual base::Result<proto::RemoteGetSyncGenerationStatusResult> GetSyncGenerationStatus(
      const base::Context& ctx, std::vector<uint8_t> attestation_blob) = 0;
  [[nodiscard]] virtual base::Error RegisterDeviceCredential(
      const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& params) = 0;
  virtual base::Result<proto::RemoteSubmitTrustAnchorResult> SubmitTrustAnchor(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) = 0;
  [[nodiscard]] virtual base::Error SubmitAuthorityTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) = 0;
  [[nodiscard]] virtual base::Error SubmitRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) = 0;
  [[nodiscard]] virtual base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& params) = 0;
};

}  // namespace torvelin::remote::trust::drivers
