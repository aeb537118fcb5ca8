#pragma once
// What a durable inbound delivery's acknowledgement proves about each of its events, and the
// native write that the relay's later finalize request asks for.
//
// After a canonical-only import each event's outcome becomes an InboundCanonicalEvidence: the
// stored event (or the artifact's current head that stands for it) by ID and hash, or, for an
// authentic event sealed for other devices only, the envelope's authenticated header digest and
// signer. Finalisation re-checks canonical evidence against the store and then writes the
// artifact's current state into the agents strictly: every shortfall is an error, nothing is
// deferred. Nothing here keeps state between calls; each call holds the read side of the
// native-restore gate while it reads the store or writes the agents.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/plugin/proto/remote_messages.h"

namespace torvelin::remote::bridge {

using plugin::proto::kFinalizeKindAuthenticatedNoop;
using plugin::proto::kFinalizeKindCanonicalMaterialize;
using plugin::proto::kNoopReasonNotRecipient;

// The recent-event scan that looks for an event below the artifact's head.
inline constexpr int kEvidenceScanEvents = 64;
inline constexpr int64_t kEvidenceScanBytes = 64 << 20;

// Canonical evidence sets Kind, ArtifactID, EventID and EventHash; no-op evidence sets Kind,
// ArtifactID, NoopReason, AuthenticatedHeaderDigest (64 lower-case hex digits) and
// AuthenticatedSigner ("<device id>:<64 lower-case hex digits of the key id>"). Every error comes
// with an empty record.
struct InboundCanonicalEvidence {
  std::string FinalizeKind;
  std::string Kind;
  std::string ArtifactID;
  std::string EventID;
  std::string EventHash;
  std::string NoopReason;
  std::string AuthenticatedHeaderDigest;
  std::string AuthenticatedSigner;
  friend bool operator==(const InboundCanonicalEvidence&,
                         const InboundCanonicalEvidence&) = default;
};

}  // namespace torvelin::remote::bridge
