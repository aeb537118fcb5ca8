#pragma once
// The activation coordinator's relay (remote::trust::generationactivation::Transport) over the
// runner's calls. Every method copies its byte arguments before it calls.

#include "internal/remote/trust/drivers/relay.h"
#include "internal/remote/trust/generationactivation/coordinator.h"

namespace torvelin::remote::trust::drivers {

class RemoteGenerationActivationTransport final
    : public remote::trust::generationactivation::Transport {
 public:
  explicit RemoteGenerationActivationTransport(TrustRunner& runner) : runner_(runner) {}

  base::Result<remote::trust::generationactivation::ActivationReceipt> ActivateGeneration(
      const base::Context& ctx, const std::vector<uint8_t>& attestation_blob) override;
  // "committed" gives the receipt; "absent" with no digest, revision or duplicate flag gives
  // Absent; any other answer is ErrInvalidLocalState.
  base::Result<remote::trust::generationactivation::ActivationStatus> GetActivationStatus(
      const base::Context& ctx, const std::vector<uint8_t>& attestation_blob) override;
  base::Error RegisterDeviceCredential(
      const base::Context& ctx,
      const remote::trust::generationactivation::CredentialRegistration& c) override;
  base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx,
      const remote::trust::generationactivation::SignedObject& o) override;
  base::Error SubmitAuthorityTransition(
      const base::Context& ctx,
      const remote::trust::generationactivation::SignedObject& o) override;
  base::Error SubmitRosterTransition(
      const base::Context& ctx,
      const remote::trust::generationactivation::SignedObject& o) override;
  // The answer is not used.
  base::Error SubmitTrustAnchor(
      const base::Context& ctx,
      const remote::trust::generationactivation::SignedObject& o) override;

 private:
  TrustRunner& runner_;
};

}  // namespace torvelin::remote::trust::drivers
