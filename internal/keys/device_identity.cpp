/*
 * Loads, and on request creates, a device's X25519 wrap key and Ed25519 signing key, which a
 * secret store keeps as base64 texts under one artifact. Creation hands the store a generator and
 * a validator for each key, while loading existing keys reads the texts and runs the same
 * validators here. Either way the two canonical texts are then decoded into one record, with
 * public keys and SHA-256 key IDs worked out afresh. The wrap key comes first, and nothing here
 * removes it if the signing key then fails.
 */
#include "internal/keys/device_identity.h"

#include <utility>

#include "internal/base/encoding.h"

namespace torvelin::keys {

namespace {

using base::Errorf;
using base::W;

// The secret store's view. Its texts are returned as they are; the callers below wipe them.
class SecretsStoreView final : public AtomicSecretsStore {
 public:
  explicit SecretsStoreView(secrets::Store store) : store_(std::move(store)) {}

  base::Result<std::string> Get(std::string_view artifact, std::string_view key) override {
    return store_.Get(artifact, key);
  }
  base::Result<secrets::GetOrCreateResult> GetOrCreate(
      std::string_view artifact, std::string_view key, const secrets::GenerateFunc& generate,
      const secrets::ValidateFunc& validate) override {
    return store_.GetOrCreate(artifact, key, generate, validate);
  }

 private:
  secrets::Store store_;
};

// Strict standard base64 (padding required, non-zero trailing bits refused, line breaks skipped)
// of exactly N bytes. The decoder's error comes back unchanged; a wrong length is wrong_length.
// The decoded copy is wiped.
template <size_t N>
base::Result<crypto::SecretArray<N>> DecodeKey(std::string_view text,
                                               const base::Error& wrong_length) {
  auto bytes = base::Base64Decode(text, base::Base64Kind::kStd, /*strict=*/true);
  if (!bytes) return std::unexpected(bytes.error());
  // Set up before the length check, so that the bytes are wiped on the refusal path too.
  crypto::ScopedWipe wipe(*bytes);
  // The fixed-size span below requires exactly N bytes. For N = 32 that is a text of 44 characters
  // with one padding sign, for N = 64 one of 88 with two.
  if (bytes->size() != N) return std::unexpected(wrong_length);
  return crypto::SecretArray<N>(std::span<const uint8_t, N>(bytes->data(), N));
}

// The wrap key's validation: the canonical text of a stored or generated entry.
base::Result<std::string> ValidateWrapKeyText(std::string_view text) {
  auto key = DecodeKey<crypto::kX25519Bytes>(text, ErrInvalidX25519Encoding);
  if (!key) return std::unexpected(ErrInvalidX25519Encoding);
  // X25519 overrides the clamped bits when it uses a scalar, so an unclamped text would be a
  // second spelling of the same key. Refusing it leaves one stored form per key.
  if (!crypto::IsClampedX25519(*key)) return std::unexpected(ErrX25519NotClamped);
  if (!crypto::X25519Base(*key)) return std::unexpected(ErrInvalidX25519Key);
  // Encoding again drops any line breaks the decoder skipped, so equal keys give equal texts.
  return base::Base64StdEncode(*key);
}

// The signing key's validation: the seed must derive the whole stored key.
base::Result<std::string> ValidateSigningKeyText(std::string_view text) {
  auto key = DecodeKey<crypto::kEd25519PrivateKeyBytes>(text, ErrInvalidEd25519Encoding);
  if (!key) return std::unexpected(ErrInvalidEd25519Encoding);
  // The 64 bytes hold the seed followed by the public key. IdentityFromTexts takes the public half
  // from them, so a mismatched half would publish a key that the signatures don't verify under.
  if (!crypto::Ed25519KeyConsistent(*key)) return std::unexpected(ErrInconsistentEd25519Key);
  return base::Base64StdEncode(*key);
}

base::Result<std::string> GenerateWrapKeyText() {
  TV_ASSIGN_OR_RETURN(WrapKeyPair pair, NewDeviceKey());
  // Only the private half is stored, because the public one can be derived from it at each load.
  return base::Base64StdEncode(pair.Private);
}

base::Result<std::string> GenerateSigningKeyText() {
  TV_ASSIGN_OR_RETURN(crypto::Ed25519PrivateKey key, crypto::NewEd25519Key());
  return base::Base64StdEncode(key);
}

// The record of two canonical texts.
base::Result<DeviceIdentity> IdentityFromTexts(std::string_view wrap_text,
                                               std::string_view signing_text) {
  // Checks lengths only, not clamping or consistency, so both texts must have passed the
  // validators first.
  DeviceIdentity id;
  TV_ASSIGN_OR_RETURN(id.WrapPrivate,
                      DecodeKey<crypto::kX25519Bytes>(wrap_text, ErrInvalidX25519Encoding));
  TV_ASSIGN_OR_RETURN(id.WrapPublic, crypto::X25519Base(id.WrapPrivate));
  id.WrapKeyID = base::Sha256Sum(id.WrapPublic);
  TV_ASSIGN_OR_RETURN(id.SigningPrivate, DecodeKey<crypto::kEd25519PrivateKeyBytes>(
                                             signing_text, ErrInvalidEd25519Encoding));
  id.SigningPublic = crypto::Ed25519PublicHalf(id.SigningPrivate);
  id.SigningKeyID = base::Sha256Sum(id.SigningPublic);
  return id;
}

}  // namespace

std::shared_ptr<AtomicSecretsStore> NewAtomicSecretsStore(secrets::Store store) {
  return std::make_shared<SecretsStoreView>(std::move(store));
}

base::Result<WrapKeyPair> NewDeviceKey() {
  auto scalar = crypto::NewX25519Scalar();
  if (!scalar) return std::unexpected(Errorf("keys: rand for device key: {}", W(scalar.error())));
  auto pub = crypto::X25519Base(*scalar);
  if (!pub) return std::unexpected(Errorf("keys: derive device pub: {}", W(pub.error())));
  return WrapKeyPair{*scalar, *pub};
}

base::Result<DeviceIdentity> DeviceIdentityStore::LoadOrCreate() const {
  if (!Secrets) return std::unexpected(ErrNilAtomicSecretsStore);
  auto wrap =
      Secrets->GetOrCreate(kDeviceArtifact, kWrapKeyName, GenerateWrapKeyText, ValidateWrapKeyText);
  if (!wrap) {
    return std::unexpected(Errorf("keys: load or create wrap identity: {}", W(wrap.error())));
  }
  // Placed after the error check, since a failed result has no text to wipe, and before the
  // signing step, so that a failure there still wipes this one.
  crypto::ScopedWipe wipe_wrap(wrap->Value);
  auto signing = Secrets->GetOrCreate(kDeviceArtifact, kSigningKeyName, GenerateSigningKeyText,
                                      ValidateSigningKeyText);
  if (!signing) {
    return std::unexpected(Errorf("keys: load or create signing identity: {}", W(signing.error())));
  }
  crypto::ScopedWipe wipe_signing(signing->Value);
  return IdentityFromTexts(wrap->Value, signing->Value);
}

// Creates nothing: a failed read of either key is returned as an error. Get brings back the text
// without a validator, hence the explicit validation of each one.
base::Result<DeviceIdentity> DeviceIdentityStore::LoadExisting() const {
  if (!Secrets) return std::unexpected(ErrNilAtomicSecretsStore);
  auto wrap = Secrets->Get(kDeviceArtifact, kWrapKeyName);
  if (!wrap)
    return std::unexpected(Errorf("keys: load existing wrap identity: {}", W(wrap.error())));
  crypto::ScopedWipe wipe_wrap(*wrap);
  auto wrap_canonical = ValidateWrapKeyText(*wrap);
  if (!wrap_canonical) return std::unexpected(wrap_canonical.error());
  // The canonical text is a second copy of the secret and needs its own wipe.
  crypto::ScopedWipe wipe_wrap_canonical(*wrap_canonical);

  auto signing = Secrets->Get(kDeviceArtifact, kSigningKeyName);
  if (!signing) {
    return std::unexpected(Errorf("keys: load existing signing identity: {}", W(signing.error())));
  }
  crypto::ScopedWipe wipe_signing(*signing);
  auto signing_canonical = ValidateSigningKeyText(*signing);
  if (!signing_canonical) return std::unexpected(signing_canonical.error());
  crypto::ScopedWipe wipe_signing_canonical(*signing_canonical);
  return IdentityFromTexts(*wrap_canonical, *signing_canonical);
}

// Goes through the whole identity, so it also creates the signing key if there is none, and fails
// if that key is invalid.
base::Result<WrapKeyPair> DeviceKeyStore::LoadOrCreate() const {
  TV_ASSIGN_OR_RETURN(DeviceIdentity id, Identity.LoadOrCreate());
  return WrapKeyPair{id.WrapPrivate, id.WrapPublic};
}

// A null store is accepted here and shows up as ErrNilAtomicSecretsStore at the first load.
DeviceKeyStore NewDeviceKeyStore(std::shared_ptr<AtomicSecretsStore> secrets) {
  return DeviceKeyStore{DeviceIdentityStore{std::move(secrets)}};
}

}  // namespace torvelin::keys
