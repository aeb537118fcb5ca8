#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/crypto/secret.h"
#include "internal/keys/sealing.h"
#include "internal/project/identity.h"
#include "internal/remote/wire/signed_internal.h"
#include "internal/securewire/cbor_record.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::wire::internal {

namespace {

using securewire::ErrMetadataMismatch;
using securewire::ErrResourceLimitExceeded;
using securewire::ErrStaleRoster;
using securewire::ErrUntrustedRoster;

bool Zero(std::span<const uint8_t> b) { return crypto::IsAllZero(b); }

std::span<const identity::DeviceCertificateV1> Devices(const identity::VerifiedRoster& roster) {
  return identity::Items(roster.Manifest.Manifest.Devices);
}

// The header names this roster: its epoch and hash, and its manifest's access generation and
// access-set hash.
bool BoundToRoster(const EventHeaderV2& h, const identity::VerifiedRoster& roster) {
  const auto& m = roster.Manifest.Manifest;
  return h.RosterEpoch == m.Epoch && h.RosterHash == roster.Hash &&
         h.AccessGeneration == m.AccessGeneration && h.AccessSetHash == m.AccessSetHash;
}

// The key mode of a header being sealed. Without a namespace key: "recipient-wrap-v2", version 0.
// With one: "namespace-key-v1" under a finalised snapshot of exactly this namespace, version,
// access set and issuing roster. An event seal (event given) also requires the namespace scope, an
// artifact and a key that is not all zero.
bool SealKeyModeOK(const EventHeaderV2& h, const keyrotation::NamespaceKeySnapshot* ns,
                   const tcf::Event* event, std::string_view scope) {
  if (ns == nullptr) {
    return h.KeyMode == securityepoch::kKeyModeRecipientWrapV2 && h.KeyVersion == 0;
  }
  if (event != nullptr &&
      (scope != tcf::kScopeNamespace || event->ArtifactID.empty() || Zero(ns->Key))) {
    return false;
  }
  return ns->Finalized && h.KeyMode == securityepoch::kKeyModeNamespaceKeyV1 &&
         h.KeyVersion == ns->Version && h.Routing.NamespaceID == ns->NamespaceID &&
         h.AccessGeneration == ns->AccessGeneration && h.AccessSetHash == ns->AccessSetHash &&
         h.RosterEpoch == ns->IssuedRosterEpoch && h.RosterHash == ns->IssuedRosterHash;
}

// A roster device with this ID and signing key ID and, when wrap_key_id is given, this wrap key.
const identity::DeviceCertificateV1* FindDevice(const identity::VerifiedRoster& roster,
                                                std::string_view device_id,
                                                const Bytes32& signing_key_id,
                                                const Bytes32* wrap_key_id) {
  for (const identity::DeviceCertificateV1& d : Devices(roster)) {
    const auto& c = d.Certificate;
    if (c.DeviceID == device_id && c.SigningKeyID == signing_key_id &&
        (wrap_key_id == nullptr || c.WrapKeyID == *wrap_key_id)) {
      return &d;
    }
  }
  return nullptr;
}

// Signs env (every other member set) with the identity's signing key.
base::Error Sign(const SignedFormat& format, SignedEnvelope& env,
                 const keys::DeviceIdentity& identity) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<uint8_t> aad, HeaderAADFor(format, env));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<uint8_t> input, SignatureInputFor(format, aad, env));
  TV_ASSIGN_OR_RETURN_ERR(env.Signature, keys::SignV2(identity.SigningPrivate, input));
  return {};
}

// The content key wrapped for one recipient, appended to out.
base::Error Wrap(std::string_view type, std::string_view id, const keys::ContentKey& key,
                 const Bytes32& wrap_public, const Bytes32& aad_digest, const Bytes32& wrap_key_id,
                 std::vector<WrappedKeyEntryV2>& out) {
  TV_ASSIGN_OR_RETURN_ERR(keys::WrappedKeyV2 w, keys::WrapContentKeyV2(type, id, key, wrap_public,
                                                                       aad_digest, wrap_key_id));
  out.push_back(WrappedKeyEntryV2{std::string(type), std::string(id), wrap_key_id,
                                  w.EphemeralPublic, w.Nonce, std::move(w.Ciphertext)});
  return {};
}

// The recipient-wrap-v2 body key of env: the one entry addressed to device_id, after every entry
// has matched a recipient the roster expects (each once, with its wrap key).
base::Result<keys::ContentKey> UnwrapForDevice(const SignedEnvelope& env,
                                               const identity::VerifiedRoster& roster,
                                               std::string_view device_id,
                                               std::span<const uint8_t, 32> wrap_private,
                                               const Bytes32& aad_digest) {
  struct Expected {
    std::string_view Type, ID;
    Bytes32 WrapKeyID;
    bool Used = false;
  };
  std::vector<Expected> expected;
  expected.reserve(Devices(roster).size() + 1);
  expected.push_back({keys::kRecipientRecovery, kRecoveryRecipientID,
                      roster.Authority.Anchor.Anchor.RecoveryWrapKeyID});
  for (const identity::DeviceCertificateV1& d : Devices(roster)) {
    expected.push_back({keys::kRecipientDevice, d.Certificate.DeviceID, d.Certificate.WrapKeyID});
  }
  const WrappedKeyEntryV2* mine = nullptr;
  for (const WrappedKeyEntryV2& e : *env.WrappedKeys) {
    auto match = std::find_if(expected.begin(), expected.end(), [&](const Expected& x) {
      return !x.Used && x.Type == e.RecipientType && x.ID == e.RecipientID &&
             x.WrapKeyID == e.WrapKeyID;
    });
    if (match == expected.end()) return std::unexpected(ErrMetadataMismatch);
    match->Used = true;
    if (e.RecipientType == keys::kRecipientDevice && e.RecipientID == device_id) mine = &e;
  }
  if (mine == nullptr ||
      std::any_of(expected.begin(), expected.end(), [](const Expected& x) { return !x.Used; })) {
    return std::unexpected(ErrNotAddressed);
  }
  const keys::WrappedKeyV2 wrapped{mine->EphemeralPublic, mine->Nonce, mine->Ciphertext};
  return keys::UnwrapContentKeyV2(mine->RecipientType, mine->RecipientID, wrapped, wrap_private,
                                  aad_digest, mine->WrapKeyID);
}

// The namespace-key-v1 body key of a header: the installed version it names, of exactly the
// header's access set and issuing roster.
base::Result<keys::ContentKey> NamespaceKeyFor(const EventHeaderV2& h,
                                               keyrotation::NamespaceKeyProvider* provider) {
  if (provider == nullptr) return std::unexpected(ErrStaleRoster);
  auto snap = provider->ByVersion(base::Background(), h.Routing.NamespaceID, h.KeyVersion);
  if (!snap) return std::unexpected(ErrStaleRoster);
  const bool ok = snap->Finalized && snap->NamespaceID == h.Routing.NamespaceID &&
                  snap->Version == h.KeyVersion && snap->AccessGeneration == h.AccessGeneration &&
                  snap->AccessSetHash == h.AccessSetHash &&
                  snap->IssuedRosterEpoch == h.RosterEpoch &&
                  snap->IssuedRosterHash == h.RosterHash && !Zero(snap->Key);
  keys::ContentKey key(std::span<const uint8_t, 32>(snap->Key));
  crypto::Wipe(snap->Key);
  if (!ok) return std::unexpected(ErrStaleRoster);
  return key;
}

}  // namespace

base::Result<std::vector<uint8_t>> HeaderAADFor(const SignedFormat& format,
                                                const SignedEnvelope& env) {
  return securewire::Canonical(std::tuple{format.AadDomain, env.Version, env.Algorithm, env.Header,
                                          env.BodyEncoding, env.SignerDeviceID, env.SignerKeyID});
}

base::Result<std::vector<uint8_t>> SignatureInputFor(const SignedFormat& format,
                                                     std::span<const uint8_t> header_aad,
                                                     const SignedEnvelope& env) {
  const std::span<const uint8_t> ciphertext = env.BodyCiphertext
                                                  ? std::span<const uint8_t>(*env.BodyCiphertext)
                                                  : std::span<const uint8_t>();
  return securewire::Canonical(
      std::tuple{format.SignatureDomain, std::vector<uint8_t>(header_aad.begin(), header_aad.end()),
                 env.BodyNonce, base::Sha256Sum(ciphertext), env.WrappedKeys});
}

base::Error CheckEnvelopeSize(std::string_view envelope) {
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) return ErrResourceLimitExceeded;
  return {};
}

base::Result<SignedEnvelope> SealEvent(const SignedFormat& format, std::string_view scope,
                                       const project::ProjectInfo* project,
                                       const keyrotation::NamespaceKeySnapshot* namespace_key,
                                       const tcf::Event& event, EventHeaderV2 header,
                                       const identity::VerifiedRoster& roster,
                                       const keys::DeviceIdentity& identity,
                                       const BodyCompressor& compress) {
  // 1-3: the header's purpose, roster binding, salt, barrier, key mode and origin.
  if (header.Purpose != kPurposeEvent || !BoundToRoster(header, roster) ||
      !Zero(header.EventSalt) || Zero(header.SecurityBarrierID) ||
      !SealKeyModeOK(header, namespace_key, &event, scope) || header.Routing.OriginDevice.empty() ||
      header.Routing.OriginDevice != event.Provenance.DeviceID) {
    return std::unexpected(ErrMetadataMismatch);
  }
  const std::string origin = header.Routing.OriginDevice;
  // 4: this device is in the roster with both of its keys.
  if (FindDevice(roster, origin, identity.SigningKeyID, &identity.WrapKeyID) == nullptr) {
    return std::unexpected(ErrUntrustedRoster);
  }
  // 5: the canonical part is the event's own.
  SealedBodyV2 body{event, std::string(scope), std::nullopt};
  header.Canonical = CanonicalMetadataOf(body.Event);
  TV_TRY(ValidateHeaderBody(origin, header, body.Event));
  // 6: a project-scoped event names its project and the remote identity of the project's ID.
  if (scope == tcf::kScopeProject) {
    if (project == nullptr) return std::unexpected(ErrMetadataMismatch);
    TV_ASSIGN_OR_RETURN(std::string remote,
                        project::NormalizeRemoteIdentity(project->ID, project->VCS));
    body.EnvProject = RemoteProjectClaimV2{project->ID, project->VCS, std::move(remote)};
  }
  // 7: the body's JSON, compressed as the lane asks.
  TV_ASSIGN_OR_RETURN(std::string plain, base::EncodeJson(body));
  body = SealedBodyV2{};
  const EncodedBody encoded = compress(std::move(plain), header.Routing.Lane);
  // 8-10: the envelope around it, its nonce and its AAD.
  SignedEnvelope env;
  env.Version = format.Version;
  env.Algorithm = std::string(kAlgorithmEvent);
  env.BodyEncoding = std::string(encoded.Encoding);
  env.Header = std::move(header);
  env.SignerDeviceID = origin;
  env.SignerKeyID = identity.SigningKeyID;
  TV_TRY(base::RandomFill(env.BodyNonce));
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> aad, HeaderAADFor(format, env));
  const Bytes32 aad_digest = base::Sha256Sum(aad);
  // 11: the body key: the namespace key, or a fresh key wrapped for every device of the roster
  // and for the account's recovery key, in canonical order.
  keys::ContentKey key;
  if (namespace_key != nullptr) {
    key = keys::ContentKey(std::span<const uint8_t, 32>(namespace_key->Key));
  } else {
    TV_ASSIGN_OR_RETURN(key, keys::NewContentKey());
    std::vector<WrappedKeyEntryV2> wraps;
    wraps.reserve(Devices(roster).size() + 1);
    for (const identity::DeviceCertificateV1& d : Devices(roster)) {
      TV_TRY(Wrap(keys::kRecipientDevice, d.Certificate.DeviceID, key, d.Certificate.WrapPublicKey,
                  aad_digest, d.Certificate.WrapKeyID, wraps));
    }
    const auto& anchor = roster.Authority.Anchor.Anchor;
    TV_TRY(Wrap(keys::kRecipientRecovery, kRecoveryRecipientID, key, anchor.RecoveryWrapPublicKey,
                aad_digest, anchor.RecoveryWrapKeyID, wraps));
    std::sort(wraps.begin(), wraps.end(), WrapLess);
    env.WrappedKeys = std::move(wraps);
  }
  // 12-13: the body encrypted under the AAD, and the signature.
  const std::span<const uint8_t> plain_bytes(reinterpret_cast<const uint8_t*>(encoded.Bytes.data()),
                                             encoded.Bytes.size());
  TV_ASSIGN_OR_RETURN(env.BodyCiphertext, keys::SealBodyV2(plain_bytes, aad, key, env.BodyNonce));
  TV_TRY(Sign(format, env, identity));
  return env;
}

base::Result<SignedEnvelope> SealRetainedClear(
    const SignedFormat& format, const keyrotation::NamespaceKeySnapshot* namespace_key,
    const EventHeaderV2& header, const identity::VerifiedRoster& roster,
    const keys::DeviceIdentity& identity) {
  if (header.Purpose != kPurposeRetainedClear || !header.Routing.Clear ||
      header.Routing.Lane != kLaneRetained || !(header.Canonical == CanonicalMetadataV2{}) ||
      !BoundToRoster(header, roster) || Zero(header.SecurityBarrierID) || !Zero(header.EventSalt) ||
      !SealKeyModeOK(header, namespace_key, nullptr, {})) {
    return std::unexpected(ErrMetadataMismatch);
  }
  // Nothing is encrypted, so the wrap key is not compared.
  if (FindDevice(roster, header.Routing.OriginDevice, identity.SigningKeyID, nullptr) == nullptr) {
    return std::unexpected(ErrUntrustedRoster);
  }
  SignedEnvelope env;
  env.Version = format.Version;
  env.Algorithm = std::string(kAlgorithmRetainedClear);
  env.Header = header;
  env.SignerDeviceID = header.Routing.OriginDevice;
  env.SignerKeyID = identity.SigningKeyID;
  TV_TRY(Sign(format, env, identity));
  return env;
}

base::Result<AuthenticatedEnvelopeV2> AuthenticateDecodedBeforeJoin(
    const SignedFormat& format, const SignedEnvelope& env, std::string_view device_id,
    const identity::VerifiedRoster& roster) {
  const EventHeaderV2& h = env.Header;
  const auto& m = roster.Manifest.Manifest;
  // An event in "recipient-wrap-v2" mode bound to an earlier roster and access set of the scope.
  if (env.Version != format.Version || env.Algorithm != kAlgorithmEvent ||
      h.Purpose != kPurposeEvent || h.KeyMode != securityepoch::kKeyModeRecipientWrapV2 ||
      h.KeyVersion != 0 || Zero(h.SecurityBarrierID) || !Zero(h.EventSalt) ||
      h.RosterEpoch >= m.Epoch || h.AccessGeneration >= m.AccessGeneration || !env.WrappedKeys ||
      !WrapsCanonical(*env.WrappedKeys)) {
    return std::unexpected(ErrMetadataMismatch);
  }
  // No key of it is wrapped for this device: nothing this device holds, now or later, opens it.
  for (const WrappedKeyEntryV2& e : *env.WrappedKeys) {
    if (e.RecipientType == keys::kRecipientDevice && e.RecipientID == device_id) {
      return std::unexpected(ErrMetadataMismatch);
    }
  }
  // Signed by its origin, a device the current roster still lists with the same signing key.
  const identity::DeviceCertificateV1* signer =
      FindDevice(roster, env.SignerDeviceID, env.SignerKeyID, nullptr);
  if (signer == nullptr) return std::unexpected(ErrUntrustedRoster);
  if (h.Routing.OriginDevice.empty() || h.Routing.OriginDevice != env.SignerDeviceID) {
    return std::unexpected(ErrMetadataMismatch);
  }
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> aad, HeaderAADFor(format, env));
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> input, SignatureInputFor(format, aad, env));
  if (!keys::VerifyV2(signer->Certificate.SigningPublicKey, input, env.Signature)) {
    return std::unexpected(securewire::ErrInvalidSignature);
  }
  TV_ASSIGN_OR_RETURN(Bytes32 evidence, HeaderEvidenceDigest(aad));
  return AuthenticatedEnvelopeV2{h, env.SignerDeviceID, env.SignerKeyID, evidence};
}

OpenedEnvelope OpenDecoded(const SignedFormat& format, SignedEnvelope env,
                           std::string_view device_id,
                           keyrotation::NamespaceKeyProvider* namespace_keys,
                           const identity::VerifiedRoster& roster,
                           std::span<const uint8_t, 32> wrap_private,
                           AuthenticatedEnvelopeV2* authenticated) {
  const EventHeaderV2& h = env.Header;
  OpenedEnvelope out{{}, h, {}};
  auto fail = [&out](base::Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };
  // 3: the header's version, roster binding, barrier, key mode and salt.
  const bool recipient_mode =
      h.KeyMode == securityepoch::kKeyModeRecipientWrapV2 && h.KeyVersion == 0;
  const bool namespace_mode = h.KeyMode == securityepoch::kKeyModeNamespaceKeyV1 &&
                              h.KeyVersion >= 1 && !h.Routing.NamespaceID.empty();
  if (env.Version != format.Version || !BoundToRoster(h, roster) || Zero(h.SecurityBarrierID) ||
      !(recipient_mode || namespace_mode) || !Zero(h.EventSalt)) {
    return fail(ErrMetadataMismatch);
  }
  // 4: the form, by algorithm and purpose.
  const size_t wrapped = env.WrappedKeys ? env.WrappedKeys->size() : 0;
  const size_t ciphertext = env.BodyCiphertext ? env.BodyCiphertext->size() : 0;
  const bool retained_clear =
      env.Algorithm == kAlgorithmRetainedClear && h.Purpose == kPurposeRetainedClear;
  if (retained_clear) {
    if (!env.BodyEncoding.empty() || ciphertext != 0 || !Zero(env.BodyNonce) || wrapped != 0 ||
        !h.Routing.Clear || h.Routing.Lane != kLaneRetained ||
        !(h.Canonical == CanonicalMetadataV2{})) {
      return fail(ErrMetadataMismatch);
    }
  } else if (env.Algorithm == kAlgorithmEvent && h.Purpose == kPurposeEvent) {
    const bool encoding_ok = env.BodyEncoding == kBodyEncodingRaw ||
                             env.BodyEncoding == kBodyEncodingGzip ||
                             (format.ReadsZstd && env.BodyEncoding == kBodyEncodingZstd);
    const bool keys_ok =
        recipient_mode ? wrapped == Devices(roster).size() + 1 && WrapsCanonical(*env.WrappedKeys)
                       : wrapped == 0;
    if (!encoding_ok || !keys_ok) return fail(ErrMetadataMismatch);
  } else {
    return fail(ErrMetadataMismatch);
  }
  // 5-6: the signer is a roster device with the stated signing key, and the event's origin.
  const identity::DeviceCertificateV1* signer =
      FindDevice(roster, env.SignerDeviceID, env.SignerKeyID, nullptr);
  if (signer == nullptr) return fail(ErrUntrustedRoster);
  if (h.Routing.OriginDevice.empty() || h.Routing.OriginDevice != env.SignerDeviceID) {
    return fail(ErrMetadataMismatch);
  }
  // 7: the signature.
  auto aad = HeaderAADFor(format, env);
  if (!aad) return fail(aad.error());
  auto input = SignatureInputFor(format, *aad, env);
  if (!input) return fail(input.error());
  if (!keys::VerifyV2(signer->Certificate.SigningPublicKey, *input, env.Signature)) {
    return fail(securewire::ErrInvalidSignature);
  }
  // 8: authenticated from here on, whatever follows.
  auto evidence = HeaderEvidenceDigest(*aad);
  if (!evidence) return fail(evidence.error());
  if (authenticated != nullptr) {
    *authenticated = AuthenticatedEnvelopeV2{h, env.SignerDeviceID, env.SignerKeyID, *evidence};
  }
  // 9: nothing more to open in retained clear.
  if (retained_clear) return out;
  // 10: the body key.
  auto key = namespace_mode
                 ? NamespaceKeyFor(h, namespace_keys)
                 : UnwrapForDevice(env, roster, device_id, wrap_private, base::Sha256Sum(*aad));
  if (!key) return fail(key.error());
  // 11: the body decrypted (an absent ciphertext is an empty one, which fails to open); the
  // ciphertext is not needed after this.
  auto plain = keys::OpenBodyV2(env.BodyCiphertext ? std::span<const uint8_t>(*env.BodyCiphertext)
                                                   : std::span<const uint8_t>(),
                                *aad, *key, env.BodyNonce);
  env.BodyCiphertext.reset();
  if (!plain) return fail(plain.error());
  // 12: inflated; each form is released as soon as the next one exists, so that a large body is
  // held at most twice (inflated and decoded, or decoded and re-encoded for its hash).
  std::string inflated;
  std::string_view json(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (env.BodyEncoding != kBodyEncodingRaw) {
    auto body = DecompressBodyV3(json, env.BodyEncoding);
    std::vector<uint8_t>().swap(*plain);
    if (!body) return fail(body.error());
    inflated = std::move(*body);
    json = inflated;
  }
  // 13: one JSON object with no key unknown to it, at any level.
  if (base::Error err = DecodeOneJson(json, &out.Body)) return fail(err);
  std::string().swap(inflated);
  std::vector<uint8_t>().swap(*plain);
  // 14: the event is the one the header names.
  if (base::Error err = ValidateHeaderBody(env.SignerDeviceID, h, out.Body.Event)) {
    return fail(err);
  }
  return out;
}

AuthenticatedOpen OpenAuthenticated(
    const std::function<OpenedEnvelope(AuthenticatedEnvelopeV2*)>& open) {
  AuthenticatedEnvelopeV2 record;
  OpenedEnvelope opened = open(&record);
  AuthenticatedOpen out{std::move(opened.Body), std::nullopt, std::move(opened.Err)};
  // Written only once the signature verified, and then never with an empty signer.
  if (!record.SignerDeviceID.empty()) out.Authenticated = std::move(record);
  return out;
}

}  // namespace torvelin::remote::wire::internal
