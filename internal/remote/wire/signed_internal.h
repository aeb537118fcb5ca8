#pragma once
// The seal and the open that versions 2 and 3 share: the same header, key wraps, body and
// checks, in the same order with the same errors. A format names what differs (the version
// number, the two domain strings, the body encodings a reader takes); the version files add the
// outer encoding and the compressor.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_record.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/project/project_info.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/records.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire::internal {

struct SignedFormat {
  uint16_t Version;
  std::string_view AadDomain;
  std::string_view SignatureDomain;
  bool ReadsZstd;  // "zstd" is a body encoding the reader takes
};

inline constexpr SignedFormat kFormatV2{kVersion2, kHeaderAADDomainV2, kSignatureDomainV2, false};
inline constexpr SignedFormat kFormatV3{kVersion3, kHeaderAADDomainV3, kSignatureDomainV3, true};

// The header AAD: canonical CBOR [domain, version, algorithm, header, bodyEncoding,
// signerDeviceId, signerKeyId].
base::Result<std::vector<uint8_t>> HeaderAADFor(const SignedFormat& format,
                                                const SignedEnvelope& env);
// The signature input: canonical CBOR [domain, header AAD, bodyNonce, SHA-256 of bodyCiphertext,
// wrappedKeys or null].
base::Result<std::vector<uint8_t>> SignatureInputFor(const SignedFormat& format,
                                                     std::span<const uint8_t> header_aad,
                                                     const SignedEnvelope& env);

// Turns a sealed body's JSON into the bytes that are encrypted and the name of their encoding;
// given the routing lane.
using BodyCompressor = std::function<EncodedBody(std::string body, std::string_view lane)>;

// The event seal up to the finished record (every member set and signed); the caller encodes it.
base::Result<SignedEnvelope> SealEvent(const SignedFormat& format, std::string_view scope,
                                       const project::ProjectInfo* project,
                                       const keyrotation::NamespaceKeySnapshot* namespace_key,
                                       const tcf::Event& event, EventHeaderV2 header,
                                       const identity::VerifiedRoster& roster,
                                       const keys::DeviceIdentity& identity,
                                       const BodyCompressor& compress);
base::Result<SignedEnvelope> SealRetainedClear(
    const SignedFormat& format, const keyrotation::NamespaceKeySnapshot* namespace_key,
    const EventHeaderV2& header, const identity::VerifiedRoster& roster,
    const keys::DeviceIdentity& identity);

// The open from the header checks on, over a decoded envelope (taken by value: its ciphertext is
// released as soon as it is decrypted).
OpenedEnvelope OpenDecoded(const SignedFormat& format, SignedEnvelope env,
                           std::string_view device_id,
                           keyrotation::NamespaceKeyProvider* namespace_keys,
                           const identity::VerifiedRoster& roster,
                           std::span<const uint8_t, 32> wrap_private,
                           AuthenticatedEnvelopeV2* authenticated);

// The authentication of an event sealed under an earlier roster of the scope for other devices
// (AuthenticateSealedBeforeJoin), over a decoded envelope.
base::Result<AuthenticatedEnvelopeV2> AuthenticateDecodedBeforeJoin(
    const SignedFormat& format, const SignedEnvelope& env, std::string_view device_id,
    const identity::VerifiedRoster& roster);

// Decodes text as exactly one JSON value into *out, refusing keys unknown to its records at any
// level (the decoder's error, unchanged); anything but white space after the value is "security:
// metadata mismatch".
template <class T>
base::Error DecodeOneJson(std::string_view text, T* out) {
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  options.AllowTrailingData = true;  // told apart below, with its own error
  TV_TRY_ERR(base::DecodeJson(text, out, options));
  if (!base::ValidJson(text)) return securewire::ErrMetadataMismatch;
  return {};
}

// The version 3 seal with a chosen body compression (format "zstd" or "gzip" at level).
base::Result<std::string> SealEnvelopeV3(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const keyrotation::NamespaceKeySnapshot* namespace_key,
                                         std::string_view compression, int level,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity);

// The size rule of every signed open: empty or over 64 MiB is "security: resource limit
// exceeded".
base::Error CheckEnvelopeSize(std::string_view envelope);

// An authenticated open built on an open function of either version.
AuthenticatedOpen OpenAuthenticated(
    const std::function<OpenedEnvelope(AuthenticatedEnvelopeV2*)>& open);

}  // namespace torvelin::remote::wire::internal
