#pragma once
// The signed event envelope, version 2: a JSON document with a signed header in clear (what the
// relay routes by, the event's canonical identity, the security generation it was sealed under)
// and the event itself encrypted with XChaCha20-Poly1305, the header AAD as associated data. The
// body key is a fresh content key wrapped for every device of the scope's verified roster and for
// the account's recovery key ("recipient-wrap-v2"), or the scope's namespace key
// ("namespace-key-v1"). The sender signs the header and the encrypted parts with its Ed25519 key.
// The retained-clear form carries the signed header alone.
//
// Everything here is a pure function of its arguments: no state, no files. Refusals are the
// shared security errors (tested by identity), returned unchanged:
//   "security: metadata mismatch"        a header, form, key mode, recipient list or header/body
//                                        disagreement, trailing data, a project scope without a
//                                        project;
//   "security: untrusted roster"         the signer or sealing device not in the roster with the
//                                        stated keys;
//   "security: invalid signature";
//   "security: stale roster"             the namespace key missing, unfinalised or of another
//                                        generation;
//   "security: resource limit exceeded"  the envelope's size, the inflate bound, a corrupt
//                                        compressed body;
// and ErrNotAddressed. Every other failure is the failing step's own error, unwrapped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_record.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/project/project_info.h"
#include "internal/remote/wire/records.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire {

// The canonical metadata of an event: CanonicalMetadataV2 filled from its fields.
CanonicalMetadataV2 CanonicalMetadataOf(const tcf::Event& event);

// The header of an event envelope in "recipient-wrap-v2" mode, bound to the roster and the scope's
// security barrier; salt and tree head digest zero. A branch that cannot be normalised leaves
// branchId empty (the seal then fails with the normalisation error). Callers copy the scope's tree
// head digest, key mode and key version into it; for the retained-clear form they also set the
// purpose and the routing clear flag and empty the canonical part.
EventHeaderV2 NewEventHeaderV2(std::string_view kind, std::string_view namespace_id,
                               std::string_view wire_event_id, std::string_view lane,
                               uint64_t sequence, const tcf::Event& event,
                               const identity::VerifiedRoster& roster, const Bytes32& barrier_id);

// The sealed, signed JSON envelope of one event for the devices of roster (the verified roster of
// the artifact's scope), signed with identity. With a namespace key it is sealed in
// "namespace-key-v1" mode under that key, else in "recipient-wrap-v2" mode. The body is gzipped at
// level 9 on the retained lane and at the default level on the live lane.
base::Result<std::string> SealEnvelopeV2(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const keyrotation::NamespaceKeySnapshot* namespace_key,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity);

// The signed retained-clear envelope: the header alone.
base::Result<std::string> SealRetainedClearV2(
    const keyrotation::NamespaceKeySnapshot* namespace_key, const EventHeaderV2& header,
    const identity::VerifiedRoster& roster, const keys::DeviceIdentity& identity);

// The result of an open. Body is meaningful only without Err; Header is set on success and on
// every failure from the header checks on.
struct OpenedEnvelope {
  SealedBodyV2 Body;
  std::optional<EventHeaderV2> Header;
  base::Error Err;
};

// Opens and authenticates an envelope sealed for device_id, whose wrap private key is
// wrap_private; namespace_keys (may be null) serves namespace key versions. *authenticated (when
// given) is written once the signature has verified and stays written when a later step fails,
// which tells an authenticated but unusable envelope from a forged one. A retained-clear envelope
// opens with an empty body.
OpenedEnvelope OpenEnvelopeV2(std::string_view envelope, std::string_view device_id,
                              keyrotation::NamespaceKeyProvider* namespace_keys,
                              const identity::VerifiedRoster& roster,
                              std::span<const uint8_t, 32> wrap_private,
                              AuthenticatedEnvelopeV2* authenticated);

// The open of the inbound import: OpenEnvelopeV2 with its authenticated record in place of the
// header. Authenticated is set exactly when the signature verified, also when Err is set.
struct AuthenticatedOpen {
  SealedBodyV2 Body;
  std::optional<AuthenticatedEnvelopeV2> Authenticated;
  base::Error Err;
};
AuthenticatedOpen OpenEnvelopeV2AuthenticatedWithNamespaceProvider(
    std::string_view envelope, std::string_view device_id,
    keyrotation::NamespaceKeyProvider* namespace_keys, const identity::VerifiedRoster& roster,
    std::span<const uint8_t, 32> wrap_private);

// The version 2 header AAD (canonical CBOR of "torvelin/event-envelope/v2" and the header's
// members) and the signature input over it ("torvelin/event-signature/v2", the AAD, the nonce,
// the SHA-256 of the ciphertext and the wrapped keys, an absent list as null).
base::Result<std::vector<uint8_t>> HeaderAAD(const SignedEnvelope& env);
base::Result<std::vector<uint8_t>> SignatureInput(std::span<const uint8_t> header_aad,
                                                  const SignedEnvelope& env);
// The header evidence digest: SHA-256 of canonical CBOR
// ["torvelin/inbound-authenticated-header-evidence/v1", header AAD]; the same for both versions.
base::Result<Bytes32> HeaderEvidenceDigest(std::span<const uint8_t> header_aad);

// Canonical order of wrapped keys: by recipient type, then recipient ID, then wrap key ID,
// bytewise; so devices by ID, then the recovery entry.
bool WrapLess(const WrappedKeyEntryV2& a, const WrappedKeyEntryV2& b);
// Every entry of an allowed type with a recipient ID, a non-zero wrap key ID and a 48-byte
// ciphertext, each strictly after the one before.
bool WrapsCanonical(std::span<const WrappedKeyEntryV2> entries);

// The header checked against its event: the event's branch normalises (that error unchanged),
// the canonical part is the event's canonical metadata, routing and canonical agree, the origin
// is the signer and the branch the normalised one, and the event's hash recomputes to its stored
// hash and the canonical one. Any inequality is "security: metadata mismatch". The event's hash is
// cleared while it is recomputed and put back before this returns.
base::Error ValidateHeaderBody(std::string_view signer_device_id, const EventHeaderV2& header,
                               tcf::Event& event);

}  // namespace torvelin::remote::wire
