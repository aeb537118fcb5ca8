/*
 * Produces the next signed roster when this device alone may sign it. The authority set is checked
 * first, then the stored key against that set, and only then is the renewal built and signed.
 */
#include "internal/remote/trust/drivers/credential_renewer.h"

#include "internal/identity/renewal.h"

namespace torvelin::remote::trust::drivers {

base::Result<identity::RosterManifestV1> SoleAuthorityCredentialRenewer::RenewCredentials(
    const base::Context&, base::Time now, const identity::VerifiedRoster& current) {
  const identity::VerifiedAuthorityState& authority = current.Authority;
  if (Identity == nullptr || authority.Threshold != 1 || authority.Authorities.size() != 1) {
    return std::unexpected(remote::trust::rosterenewal::ErrCredentialRenewalUnavailable);
  }
  auto id = Identity->LoadExisting();
  // A failed load and a key outside the set give the same error; the load's own error is dropped.
  if (!id || !authority.Authorities.contains(id->SigningKeyID)) {
    return std::unexpected(remote::trust::rosterenewal::ErrCredentialRenewalUnavailable);
  }
  TV_ASSIGN_OR_RETURN(identity::FinalizedRenewal renewed,
                      identity::RenewCredentialsAsSoleAuthority(
                          Clock != nullptr ? *Clock : base::RealClock(), id->SigningPrivate.Span(),
                          id->SigningKeyID, current, now, Window));
  return std::move(renewed.Signed);
}

}  // namespace torvelin::remote::trust::drivers
