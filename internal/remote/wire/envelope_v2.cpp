/*
 * Builds and checks the headers of version 2 envelopes and converts the envelopes to and from
 * JSON. A header made from an event and a roster is passed to a seal function, which hands the
 * signing and encryption work to the internal functions under kFormatV2 and encodes the result.
 * Opening checks the size, decodes the JSON and then hands over to the internal code. Header
 * building and header checking share CanonicalMetadataOf, so both derive the same values from an
 * event.
 */
#include "internal/remote/wire/envelope_v2.h"

#include <tuple>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/crypto/secret.h"
#include "internal/keys/sealing.h"
#include "internal/remote/wire/compress.h"
#include "internal/remote/wire/signed_internal.h"
#include "internal/securewire/cbor_record.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::remote::wire {

using securewire::ErrMetadataMismatch;

// The values are matched to members by position, so their order must follow the struct's
// declaration; two swapped strings would still compile. Branch is copied as it stands: an empty
// one stays empty here, while the routing part carries the normalized main branch.
CanonicalMetadataV2 CanonicalMetadataOf(const tcf::Event& event) {
  return CanonicalMetadataV2{event.ArtifactID,
                             event.EventID,
                             event.ParentHash,
                             event.Branch,
                             event.Type,
                             event.Timestamp.UnixNanos(),
                             event.Provenance.DeviceID,
                             event.Provenance.SourceAgent,
                             event.Hash,
                             event.AlignedHead,
                             event.AlignedEventID};
}

EventHeaderV2 NewEventHeaderV2(std::string_view kind, std::string_view namespace_id,
                               std::string_view wire_event_id, std::string_view lane,
                               uint64_t sequence, const tcf::Event& event,
                               const identity::VerifiedRoster& roster, const Bytes32& barrier_id) {
  EventHeaderV2 h;
  h.Purpose = std::string(kPurposeEvent);
  // There is no error return here, so a name that cannot be normalized leaves the routing branch
  // empty. ValidateHeaderBody normalizes the same name and returns the error.
  auto branch = tcf::NormalizeBranchName(event.Branch.empty() ? tcf::kMainBranch : event.Branch);
  // Also filled by position. Routing takes the caller's wire_event_id, while the canonical part
  // takes the event's own EventID.
  h.Routing = RoutingMetadataV2{std::string(namespace_id),
                                branch ? *branch : std::string(),
                                event.ArtifactID,
                                std::string(wire_event_id),
                                event.ParentHash,
                                std::string(kind),
                                event.Type,
                                event.Timestamp.UnixNanos(),
                                sequence,
                                event.Provenance.DeviceID,
                                event.Provenance.SourceAgent,
                                std::string(lane),
                                false};
  h.Canonical = CanonicalMetadataOf(event);
  const auto& manifest = roster.Manifest.Manifest;
  // Epoch, hash and access values come from the same roster, so together they describe a single
  // roster state.
  h.RosterEpoch = manifest.Epoch;
  h.RosterHash = roster.Hash;
  h.AccessGeneration = manifest.AccessGeneration;
  h.AccessSetHash = manifest.AccessSetHash;
  h.SecurityBarrierID = barrier_id;
  // Wrapping for recipients is the starting mode; a caller that uses a namespace key must change
  // the mode and set the key version afterwards.
  h.KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2);
  return h;
}

// Returns an empty error when header, event and signer agree. The event is taken by mutable
// reference because its hash is computed in place.
base::Error ValidateHeaderBody(std::string_view signer_device_id, const EventHeaderV2& header,
                               tcf::Event& event) {
  TV_ASSIGN_OR_RETURN_ERR(
      const std::string branch,
      tcf::NormalizeBranchName(event.Branch.empty() ? tcf::kMainBranch : event.Branch));
  const CanonicalMetadataV2& c = header.Canonical;
  const RoutingMetadataV2& r = header.Routing;
  // The comparisons form a chain: event to canonical, canonical to routing, routing to signer. An
  // event from dev-a therefore passes only if both header parts name dev-a and dev-a signed. The
  // branch is compared in normalized form, so an event with an empty Branch needs the main branch
  // in routing.
  if (!(c == CanonicalMetadataOf(event)) || c.ArtifactID != r.ArtifactID ||
      c.ParentHash != r.ParentHash || c.EventType != r.EventType ||
      c.TimestampUnixNano != r.TimestampUnixNano || c.ProvenanceDevice != r.OriginDevice ||
      c.ProvenanceSourceAgent != r.SourceAgent || r.OriginDevice != signer_device_id ||
      r.BranchID != branch) {
    return ErrMetadataMismatch;
  }
  // The check above shows only that header and event carry the same Hash value. Recomputing it
  // ties that value to the event's contents, since a body changed after hashing would still carry
  // the old one.
  auto hash = tcf::ComputeHashInPlace(event);
  if (!hash) return hash.error();
  if (*hash != event.Hash || event.Hash != c.EventHash) return ErrMetadataMismatch;
  return {};
}

// Orders by type, then recipient, then key ID. IDs compare as text, so within one type "dev-10"
// comes before "dev-2".
bool WrapLess(const WrappedKeyEntryV2& a, const WrappedKeyEntryV2& b) {
  return std::tie(a.RecipientType, a.RecipientID, a.WrapKeyID) <
         std::tie(b.RecipientType, b.RecipientID, b.WrapKeyID);
}

// An empty list passes. Comparing neighbours is enough because the order is transitive, and
// because it is strict it also refuses a repeated entry. Only all three parts together count as a
// repeat: one device with two different WrapKeyIDs is accepted.
bool WrapsCanonical(std::span<const WrappedKeyEntryV2> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const WrappedKeyEntryV2& e = entries[i];
    if ((e.RecipientType != keys::kRecipientDevice &&
         e.RecipientType != keys::kRecipientRecovery) ||
        e.RecipientID.empty() || crypto::IsAllZero(e.WrapKeyID) ||
        e.Ciphertext.size() != keys::kWrappedKeyV2CiphertextBytes ||
        (i > 0 && !WrapLess(entries[i - 1], e))) {
      return false;
    }
  }
  return true;
}

base::Result<std::vector<uint8_t>> HeaderAAD(const SignedEnvelope& env) {
  return internal::HeaderAADFor(internal::kFormatV2, env);
}

base::Result<std::vector<uint8_t>> SignatureInput(std::span<const uint8_t> header_aad,
                                                  const SignedEnvelope& env) {
  return internal::SignatureInputFor(internal::kFormatV2, header_aad, env);
}

// The domain string is encoded into the record ahead of the header bytes, so this digest differs
// from a plain SHA-256 of the same bytes.
base::Result<Bytes32> HeaderEvidenceDigest(std::span<const uint8_t> header_aad) {
  TV_ASSIGN_OR_RETURN(
      std::vector<uint8_t> record,
      securewire::Canonical(std::tuple{
          kHeaderEvidenceDomain, std::vector<uint8_t>(header_aad.begin(), header_aad.end())}));
  return base::Sha256Sum(record);
}

base::Result<std::string> SealEnvelopeV2(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const keyrotation::NamespaceKeySnapshot* namespace_key,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity) {
  // Passed in as a function so that the shared seal code need not know how this version
  // compresses. Retained envelopes get the best gzip level, other lanes the default. A body left
  // uncompressed is labelled raw, whereas version 1 leaves the label out.
  auto gzip = [](std::string body, std::string_view lane) {
    CompressedBody c = MaybeCompressBody(
        std::move(body), lane == kLaneRetained ? kGzipBestLevel : kGzipDefaultLevel);
    return EncodedBody{std::move(c.Bytes), c.Compressed ? kBodyEncodingGzip : kBodyEncodingRaw};
  };
  TV_ASSIGN_OR_RETURN(SignedEnvelope env,
                      internal::SealEvent(internal::kFormatV2, scope, project, namespace_key, event,
                                          std::move(header), roster, identity, gzip));
  return base::EncodeJson(EventEnvelopeV2{std::move(env)});
}

// Takes no event, scope or project, so the header alone describes what is cleared and no
// compressor is needed.
base::Result<std::string> SealRetainedClearV2(
    const keyrotation::NamespaceKeySnapshot* namespace_key, const EventHeaderV2& header,
    const identity::VerifiedRoster& roster, const keys::DeviceIdentity& identity) {
  TV_ASSIGN_OR_RETURN(
      SignedEnvelope env,
      internal::SealRetainedClear(internal::kFormatV2, namespace_key, header, roster, identity));
  return base::EncodeJson(EventEnvelopeV2{std::move(env)});
}

OpenedEnvelope OpenEnvelopeV2(std::string_view envelope, std::string_view device_id,
                              keyrotation::NamespaceKeyProvider* namespace_keys,
                              const identity::VerifiedRoster& roster,
                              std::span<const uint8_t, 32> wrap_private,
                              AuthenticatedEnvelopeV2* authenticated) {
  // Runs before the JSON decoder, so an oversized envelope is turned away without being parsed.
  // This return and the next leave *authenticated untouched.
  if (base::Error err = internal::CheckEnvelopeSize(envelope)) return {{}, std::nullopt, err};
  EventEnvelopeV2 env;
  if (base::Error err = internal::DecodeOneJson(envelope, &env)) return {{}, std::nullopt, err};
  return internal::OpenDecoded(internal::kFormatV2, std::move(env), device_id, namespace_keys,
                               roster, wrap_private, authenticated);
}

AuthenticatedOpen OpenEnvelopeV2AuthenticatedWithNamespaceProvider(
    std::string_view envelope, std::string_view device_id,
    keyrotation::NamespaceKeyProvider* namespace_keys, const identity::VerifiedRoster& roster,
    std::span<const uint8_t, 32> wrap_private) {
  // The lambda captures the arguments by reference, so it is valid only during this call. It
  // passes the record it is given to OpenEnvelopeV2, which makes both entry points apply the same
  // checks.
  return internal::OpenAuthenticated([&](AuthenticatedEnvelopeV2* record) {
    return OpenEnvelopeV2(envelope, device_id, namespace_keys, roster, wrap_private, record);
  });
}

}  // namespace torvelin::remote::wire
