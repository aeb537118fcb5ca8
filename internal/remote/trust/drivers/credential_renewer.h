#pragma once
// Device credentials renewed by the scope's only authority. About 30 days before a credential
// ends (the renewal coordinator's window), the credential must be issued again or the roster can
// no longer be renewed. Where this device is the scope's sole authority (one authority, threshold
// 1: the account after an existing-account genesis) it re-issues every due credential with the
// same keys and key epoch, valid from now for a year, and signs the next roster itself; a scope
// with other authorities gets ErrCredentialRenewalUnavailable, since no single device may do it.

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/remote/trust/rosterenewal/coordinator.h"

namespace torvelin::remote::trust::drivers {

struct SoleAuthorityCredentialRenewer final : remote::trust::rosterenewal::CredentialRenewer {
  remote::trust::generationactivation::ExistingIdentitySource* Identity = nullptr;
  base::Duration Window{};       // a credential is renewed this long before it ends
  base::Clock* Clock = nullptr;  // bounds the issue time while verifying; null: the real clock

  base::Result<identity::RosterManifestV1> RenewCredentials(
      const base::Context& ctx, base::Time now, const identity::VerifiedRoster& current) override;
};

}  // namespace torvelin::remote::trust::drivers
