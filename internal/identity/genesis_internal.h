#pragma once
// The check of a genesis credential, shared by the genesis builder and the installer, which
// applies it again to every journal it reads.

#include "internal/base/error.h"
#include "internal/identity/records.h"

namespace torvelin::identity {

// A credential issued in recovery mode at genesis: mode "recovery", a non-zero join nonce, the
// anchor hash as enrollment context, no approver (empty ID, zero key ID and proof), else
// ErrInvalidExistingAccountGenesisInput; then its possession proof must verify under its own
// signing key ("security: invalid signature").
[[nodiscard]] base::Error VerifyExistingAccountGenesisCredential(
    const DeviceCertificateUnsignedV1& certificate, const VerifiedAuthorityState& authority);

}  // namespace torvelin::identity
