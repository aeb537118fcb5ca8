#pragma once
// What the builders of signed trust-chain records share (the genesis and the pairing join), and
// the check of a genesis credential, shared by the genesis builder and the installer, which
// applies it again to every journal it reads.

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/records.h"
#include "internal/keys/device_identity.h"

namespace torvelin::identity {

// A signature of body under domain by an Ed25519 key of 64 bytes, copied into *out; the scratch
// signature is wiped.
template <class Body>
base::Error SignInto(std::span<const uint8_t> private_key, std::string_view domain,
                     const Body& body, Bytes64* out) {
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> message, SigningPreimage(domain, body));
  TV_ASSIGN_OR_RETURN_ERR(crypto::Ed25519Signature sig, crypto::Ed25519Sign(private_key, message));
  std::copy(sig.begin(), sig.end(), out->begin());
  crypto::Wipe(sig);
  return {};
}

// A clock that always reads one instant: the verifiers bound issue times against the build time.
class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(base::Time now) : now_(now) {}
  base::Time Now() override { return now_; }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration, std::function<void()>) override {
    return nullptr;  // the verifiers arm no timers
  }

 private:
  base::Time now_;
};

// The device's key pairs must be whole and consistent: the signing key ID names the public key,
// the private key's second half is that public key and its seed derives all 64 bytes, the wrap
// key is clamped and its public point non-zero and named by the wrap key ID.
bool ValidDeviceIdentity(const keys::DeviceIdentity& id);

// What a builder of a device's credential starts from: the account, user and device IDs valid
// texts (at most kMaxAccountIDBytes, 256 and kMaxDeviceIDBytes bytes) and id consistent
// (ValidDeviceIdentity); else kind with "invalid account, user or device" or "inconsistent device
// identity".
[[nodiscard]] base::Error CheckCredentialInput(std::string_view account_id,
                                               std::string_view user_id, std::string_view device_id,
                                               const keys::DeviceIdentity* id,
                                               const base::Error& kind);

// The fields every first credential of a device shares, genesis and join alike: version 1, key
// epoch 1, the device's public keys and the envelope versions it speaks (2 and 3).
void FillFirstDeviceCertificate(DeviceCertificateUnsignedV1& c, std::string_view account_id,
                                std::string_view user_id, std::string_view device_id,
                                const keys::DeviceIdentity& id);

// A credential issued in recovery mode at genesis: mode "recovery", a non-zero join nonce, the
// anchor hash as enrollment context, no approver (empty ID, zero key ID and proof), else
// ErrInvalidExistingAccountGenesisInput; then its possession proof must verify under its own
// signing key ("security: invalid signature").
[[nodiscard]] base::Error VerifyExistingAccountGenesisCredential(
    const DeviceCertificateUnsignedV1& certificate, const VerifiedAuthorityState& authority);

}  // namespace torvelin::identity
