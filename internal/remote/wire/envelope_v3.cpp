/*
 * Seals and opens event envelopes in their version 3 form, canonical CBOR, by handing a format
 * constant to steps shared with version 2. A seal picks the compression level from the header's
 * lane, lets the shared code build and sign the envelope, then encodes it. An open runs the other
 * way: size check, bounded CBOR decode, then the shared checks on the decoded structure. The one
 * thing kept between calls is the constant decoder mode.
 */
#include "internal/remote/wire/envelope_v3.h"

#include <algorithm>
#include <utility>

#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/signed_internal.h"
#include "internal/securewire/cbor_record.h"

namespace torvelin::remote::wire {

namespace {

// Takes the envelope by value so that the wrapper can be filled by move, without copying the
// ciphertext again.
base::Result<std::string> Encode(SignedEnvelope env) {
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                      securewire::Canonical(EventEnvelopeV3{std::move(env)}));
  return std::string(bytes.begin(), bytes.end());
}

// Any lane other than the retained one gets the live level, so an unknown lane name is compressed
// at 3, not 9.
int LevelFor(const EventHeaderV2& header) {
  return header.Routing.Lane == kLaneRetained ? kZstdRetainedLevel : kZstdLiveLevel;
}

// The reader is built while the program initialises; settings it refused would stop it there.
[[maybe_unused]] const bool kReaderBuilt = (EnvelopeV3ReaderMode(), true);

}  // namespace

const securewire::DecMode& EnvelopeV3ReaderMode() {
  // A function-local static is built on first use, once even under concurrent calls, so an
  // initialiser in another file may call this too.
  static const securewire::DecMode kMode = securewire::DecMode::MakeOrDie(
      securewire::DecOptions{kV3MaxNestedLevels, kV3MaxItems, kV3MaxItems, true});
  return kMode;
}

bool IsEnvelopeV3(std::string_view envelope) {
  // The top three bits of a CBOR item's first byte are its major type, and 5 is a map: 0xa5 >> 5
  // is 5, while a JSON '{' (0x7b) gives 3. The cast matters where char is signed, as 0xa5 would
  // shift as a negative number and never match. Only one byte is looked at, so true does not mean
  // the envelope decodes.
  return !envelope.empty() && (static_cast<uint8_t>(envelope.front()) >> 5) == 5;
}

bool EnvelopeV3Eligible(EnvelopeCapsPublisher* caps, const identity::VerifiedRoster& roster) {
  if (caps == nullptr) return false;
  const auto devices = identity::Items(roster.Manifest.Manifest.Devices);
  // Without this an empty roster would pass the loop below with no device having been checked.
  if (devices.empty()) return false;
  for (const identity::DeviceCertificateV1& d : devices) {
    const auto versions = identity::Items(d.Certificate.EnvelopeVersions);
    // One envelope goes to the whole roster, so a single device that does not list version 3 rules
    // it out.
    if (std::find(versions.begin(), versions.end(), kVersion3) == versions.end()) return false;
  }
  return caps->EnvelopeV3Enabled(base::Background());
}

namespace internal {

base::Result<std::string> SealEnvelopeV3(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const keyrotation::NamespaceKeySnapshot* namespace_key,
                                         std::string_view compression, int level,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity) {
  // The second argument is ignored: format and level were settled by the caller. The format is
  // captured as a view, so its text must outlive the seal.
  auto compress = [compression, level](std::string body, std::string_view) {
    return MaybeCompressBodyV3(std::move(body), compression, level);
  };
  TV_ASSIGN_OR_RETURN(SignedEnvelope env, SealEvent(kFormatV3, scope, project, namespace_key, event,
                                                    std::move(header), roster, identity, compress));
  return Encode(std::move(env));
}

}  // namespace internal

base::Result<std::string> SealEnvelopeV3(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity) {
  // Read before the header is moved from. Inside the call below, argument order is unspecified,
  // and a moved-out lane could turn a retained 9 into a live 3.
  const int level = LevelFor(header);
  return internal::SealEnvelopeV3(scope, project, nullptr, kBodyEncodingZstd, level, event,
                                  std::move(header), roster, identity);
}

base::Result<std::string> SealNamespaceEnvelopeV3(
    std::string_view scope, const project::ProjectInfo* project, const tcf::Event& event,
    EventHeaderV2 header, const identity::VerifiedRoster& roster,
    const keys::DeviceIdentity& identity, const keyrotation::NamespaceKeySnapshot& namespace_key) {
  // As in SealEnvelopeV3, the level must be taken before the move; here the key is a reference, so
  // the pointer passed on is never null.
  const int level = LevelFor(header);
  return internal::SealEnvelopeV3(scope, project, &namespace_key, kBodyEncodingZstd, level, event,
                                  std::move(header), roster, identity);
}

base::Result<std::string> SealRetainedClearV3(
    const keyrotation::NamespaceKeySnapshot* namespace_key, const EventHeaderV2& header,
    const identity::VerifiedRoster& roster, const keys::DeviceIdentity& identity) {
  // The header travels alone, so no compressor or level is chosen here.
  TV_ASSIGN_OR_RETURN(
      SignedEnvelope env,
      internal::SealRetainedClear(internal::kFormatV3, namespace_key, header, roster, identity));
  return Encode(std::move(env));
}

OpenedEnvelope OpenEnvelopeV3(std::string_view envelope, std::string_view device_id,
                              keyrotation::NamespaceKeyProvider* namespace_keys,
                              const identity::VerifiedRoster& roster,
                              std::span<const uint8_t, 32> wrap_private,
                              AuthenticatedEnvelopeV2* authenticated) {
  // Checked before decoding, so an oversized input costs no parsing. A failure here or in the
  // decode returns no header and leaves *authenticated unwritten.
  if (base::Error err = internal::CheckEnvelopeSize(envelope)) return {{}, std::nullopt, err};
  EventEnvelopeV3 env;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(envelope.data()),
                                       envelope.size());
  if (base::Error err = securewire::Unmarshal(EnvelopeV3ReaderMode(), bytes, &env)) {
    return {{}, std::nullopt, err};
  }
  return internal::OpenDecoded(internal::kFormatV3, std::move(env), device_id, namespace_keys,
                               roster, wrap_private, authenticated);
}

AuthenticatedOpen OpenEnvelopeV3AuthenticatedWithNamespaceProvider(
    std::string_view envelope, std::string_view device_id,
    keyrotation::NamespaceKeyProvider* namespace_keys, const identity::VerifiedRoster& roster,
    std::span<const uint8_t, 32> wrap_private) {
  // The lambda captures by reference, so it may only run during this call.
  return internal::OpenAuthenticated([&](AuthenticatedEnvelopeV2* record) {
    return OpenEnvelopeV3(envelope, device_id, namespace_keys, roster, wrap_private, record);
  });
}

// Takes no private key, so it cannot unwrap a content key; it works from the signed parts and the
// roster.
base::Result<AuthenticatedEnvelopeV2> AuthenticateSealedBeforeJoin(
    std::string_view envelope, std::string_view device_id, const identity::VerifiedRoster& roster) {
  TV_TRY(internal::CheckEnvelopeSize(envelope));
  // The first byte alone picks the decoder: whatever is not a CBOR map is tried as JSON, and
  // garbage then fails with the JSON decoder's error.
  if (IsEnvelopeV3(envelope)) {
    EventEnvelopeV3 env;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(envelope.data()),
                                         envelope.size());
    TV_TRY(securewire::Unmarshal(EnvelopeV3ReaderMode(), bytes, &env));
    return internal::AuthenticateDecodedBeforeJoin(internal::kFormatV3, env, device_id, roster);
  }
  EventEnvelopeV2 env;
  TV_TRY(internal::DecodeOneJson(envelope, &env));
  return internal::AuthenticateDecodedBeforeJoin(internal::kFormatV2, env, device_id, roster);
}

base::Result<std::vector<uint8_t>> HeaderAADV3(const SignedEnvelope& env) {
  return internal::HeaderAADFor(internal::kFormatV3, env);
}

// header_aad must be the HeaderAADV3 result for this same env, or the signature input would mix
// two envelopes.
base::Result<std::vector<uint8_t>> SignatureInputV3(std::span<const uint8_t> header_aad,
                                                    const SignedEnvelope& env) {
  return internal::SignatureInputFor(internal::kFormatV3, header_aad, env);
}

}  // namespace torvelin::remote::wire
