#pragma once
// This device's two long-term key pairs, kept in the secret store: the X25519 wrap key pair, under
// which other devices wrap content and namespace keys for it, and the Ed25519 signing key pair.
//
// Entries of the artifact "_device" in the secret store's per-artifact area:
//   "x25519"   the clamped 32-byte private scalar, standard base64 with padding (44 characters)
//   "ed25519"  the 64-byte private key (seed, then public key), standard base64 (88 characters)
// Public keys and key ids are derived on every load, never stored. A key id is the SHA-256 of the
// raw 32-byte public key, without a domain tag.
//
// Nothing is cached: every load reads the secret store again, so a key another process wrote is
// seen at once. The stores hold no lock and no state; creation is race-free because the secret
// store installs a generated entry without replacing one, and the loser of a race (in this
// process or another) reads the winner's value. A stored entry is never rewritten, rotated or
// deleted here.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/x25519.h"
#include "internal/secrets/store.h"

namespace torvelin::keys {

inline constexpr std::string_view kDeviceArtifact = "_device";
inline constexpr std::string_view kWrapKeyName = "x25519";
inline constexpr std::string_view kSigningKeyName = "ed25519";

inline const base::Error ErrNilAtomicSecretsStore =
    base::NewError("keys: nil atomic secrets store");
inline const base::Error ErrInvalidX25519Encoding =
    base::NewError("keys: invalid X25519 private key encoding");
inline const base::Error ErrX25519NotClamped =
    base::NewError("keys: X25519 private key is not canonically clamped");
inline const base::Error ErrInvalidX25519Key = base::NewError("keys: invalid X25519 private key");
inline const base::Error ErrInvalidEd25519Encoding =
    base::NewError("keys: invalid Ed25519 private key encoding");
inline const base::Error ErrInconsistentEd25519Key =
    base::NewError("keys: inconsistent Ed25519 private key");

// This device's key pairs. The private halves wipe themselves.
struct DeviceIdentity {
  crypto::X25519Private WrapPrivate;  // clamped
  crypto::X25519Public WrapPublic{};
  base::Sha256Digest WrapKeyID{};
  crypto::Ed25519PrivateKey SigningPrivate;  // seed, then public key
  crypto::Ed25519PublicKey SigningPublic{};  // bytes 32 to 63 of SigningPrivate
  base::Sha256Digest SigningKeyID{};
};

// An X25519 wrap key pair.
struct WrapKeyPair {
  crypto::X25519Private Private;
  crypto::X25519Public Public{};
};

// The view of the secret store that the key stores need; the secret store's semantics apply
// (GetOrCreate installs without replacing and requires a stored text to equal its validated,
// canonical form).
class AtomicSecretsStore {
 public:
  virtual ~AtomicSecretsStore() = default;
  virtual base::Result<std::string> Get(std::string_view artifact, std::string_view key) = 0;
  virtual base::Result<secrets::GetOrCreateResult> GetOrCreate(
      std::string_view artifact, std::string_view key, const secrets::GenerateFunc& generate,
      const secrets::ValidateFunc& validate) = 0;
};

// The secret store as an AtomicSecretsStore.
std::shared_ptr<AtomicSecretsStore> NewAtomicSecretsStore(secrets::Store store);

struct DeviceIdentityStore {
  // Without it every load fails with ErrNilAtomicSecretsStore.
  std::shared_ptr<AtomicSecretsStore> Secrets;

  // Creates either missing key (wrap first, then signing; the signing key is not touched when the
  // wrap key fails), then loads both. Errors: "keys: load or create wrap identity: <cause>",
  // "keys: load or create signing identity: <cause>"; a stored text that differs from its
  // canonical form, even by a line break, is refused by the secret store.
  base::Result<DeviceIdentity> LoadOrCreate() const;
  // Loads both keys; never creates or writes anything. Errors: "keys: load existing wrap
  // identity: <cause>" and "keys: load existing signing identity: <cause>" for a failed read (a
  // missing entry included), the validation errors unchanged. Line breaks in a stored text are
  // skipped.
  base::Result<DeviceIdentity> LoadExisting() const;
};

// The narrow view for code that needs only the wrap key pair.
struct DeviceKeyStore {
  DeviceIdentityStore Identity;

  // The wrap fields of Identity.LoadOrCreate().
  base::Result<WrapKeyPair> LoadOrCreate() const;
};

DeviceKeyStore NewDeviceKeyStore(std::shared_ptr<AtomicSecretsStore> secrets);

// A fresh clamped X25519 key pair. Errors: "keys: rand for device key: <cause>", "keys: derive
// device pub: <cause>".
base::Result<WrapKeyPair> NewDeviceKey();

}  // namespace torvelin::keys
