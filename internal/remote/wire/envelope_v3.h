#pragma once
// The signed event envelope, version 3: what version 2 carries (the same header, wrapped keys,
// encrypted body, key modes, retained-clear form, checks and errors), in one deterministic CBOR
// map instead of JSON, with its own domain strings for the header AAD and the signature input,
// and the body compressed with Zstandard (level 9 on the retained lane, 3 on the live lane).
//
// The reader takes exactly one data item and refuses duplicate keys, tags, indefinite lengths,
// keys that name no field (matched case-sensitively), text that is not UTF-8, more than 32
// levels and containers of more than 4,096 elements or pairs; its errors come back unchanged and
// without a header. The writer is the canonical encoder: every map of these records is keyed by
// text strings, for which its length-first order and the bytewise order of deterministic CBOR are
// the same order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/records.h"
#include "internal/keyrotation/key_record.h"
#include "internal/keyrotation/key_store.h"
#include "internal/keys/device_identity.h"
#include "internal/project/project_info.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/records.h"
#include "internal/securewire/cbor.h"
#include "internal/tcf/core/records.h"

namespace torvelin::remote::wire {

// The reader's limits.
inline constexpr int kV3MaxNestedLevels = 32;
inline constexpr int kV3MaxItems = 4096;  // elements of an array, pairs of a map

// The CBOR reader of version 3, built when the program starts.
const securewire::DecMode& EnvelopeV3ReaderMode();

// Whether an envelope is version 3: its first byte is a CBOR map head (top three bits 101).
// Anything else is opened as version 2.
bool IsEnvelopeV3(std::string_view envelope);

// The relay's capability report, offered by a publisher that can answer it.
class EnvelopeCapsPublisher {
 public:
  virtual ~EnvelopeCapsPublisher() = default;
  virtual bool EnvelopeV3Enabled(const base::Context& ctx) = 0;
};

// Whether version 3 may be chosen for a scope, tested in this order: the publisher answers the
// capability query (caps not null), the roster lists a device, every device lists envelope
// version 3, and the relay reports version 3 enabled (asked with a background context).
bool EnvelopeV3Eligible(EnvelopeCapsPublisher* caps, const identity::VerifiedRoster& roster);

// Whether a version 3 envelope can reach the relay at all. The plug-in's event record carries
// the sealed envelope in `bytes` as JSON text, and a CBOR envelope is no JSON text: the record
// cannot be encoded and the event would be lost. Until the record carries binary envelopes,
// every event goes as version 2.
inline constexpr bool kEnvelopeV3CanTravel = false;

// Whether the next outbound event of the scope goes as version 3: only when a version 3
// envelope can travel and the scope is eligible. The publisher is the engine's remote publisher;
// its capability query is the EnvelopeCapsPublisher it may also be.
template <class Publisher>
  requires std::is_polymorphic_v<Publisher>
bool EnvelopeV3Selected(Publisher* publisher, const identity::VerifiedRoster& roster) {
  return kEnvelopeV3CanTravel &&
         EnvelopeV3Eligible(dynamic_cast<EnvelopeCapsPublisher*>(publisher), roster);
}

// The event envelope in "recipient-wrap-v2" mode, and in "namespace-key-v1" mode under
// namespace_key; the seal checks and errors of SealEnvelopeV2.
base::Result<std::string> SealEnvelopeV3(std::string_view scope,
                                         const project::ProjectInfo* project,
                                         const tcf::Event& event, EventHeaderV2 header,
                                         const identity::VerifiedRoster& roster,
                                         const keys::DeviceIdentity& identity);
base::Result<std::string> SealNamespaceEnvelopeV3(
    std::string_view scope, const project::ProjectInfo* project, const tcf::Event& event,
    EventHeaderV2 header, const identity::VerifiedRoster& roster,
    const keys::DeviceIdentity& identity, const keyrotation::NamespaceKeySnapshot& namespace_key);
// The retained-clear form: no body encoding, ciphertext or wrapped-key key at all.
base::Result<std::string> SealRetainedClearV3(
    const keyrotation::NamespaceKeySnapshot* namespace_key, const EventHeaderV2& header,
    const identity::VerifiedRoster& roster, const keys::DeviceIdentity& identity);

// The opens, as OpenEnvelopeV2 and OpenEnvelopeV2AuthenticatedWithNamespaceProvider; the body
// may also be "zstd".
OpenedEnvelope OpenEnvelopeV3(std::string_view envelope, std::string_view device_id,
                              keyrotation::NamespaceKeyProvider* namespace_keys,
                              const identity::VerifiedRoster& roster,
                              std::span<const uint8_t, 32> wrap_private,
                              AuthenticatedEnvelopeV2* authenticated);
AuthenticatedOpen OpenEnvelopeV3AuthenticatedWithNamespaceProvider(
    std::string_view envelope, std::string_view device_id,
    keyrotation::NamespaceKeyProvider* namespace_keys, const identity::VerifiedRoster& roster,
    std::span<const uint8_t, 32> wrap_private);

// An envelope of either version that this device can never open because it was sealed before
// the device joined the scope: a signed event in "recipient-wrap-v2" mode under an earlier roster
// epoch and access generation than roster's, with no key wrapped for device_id, signed by its
// origin device, which roster still lists with the same signing key. Gives the authenticated
// header; anything else is refused with the errors of the opens.
base::Result<AuthenticatedEnvelopeV2> AuthenticateSealedBeforeJoin(
    std::string_view envelope, std::string_view device_id, const identity::VerifiedRoster& roster);

// The header AAD and signature input of version 3: those of version 2 with the domains
// "torvelin.envelope.v3" and "torvelin.envelope.v3.sig".
base::Result<std::vector<uint8_t>> HeaderAADV3(const SignedEnvelope& env);
base::Result<std::vector<uint8_t>> SignatureInputV3(std::span<const uint8_t> header_aad,
                                                    const SignedEnvelope& env);

}  // namespace torvelin::remote::wire
