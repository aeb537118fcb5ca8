#pragma once
// Fixtures of the inbound pipeline's tests: the inbound stores' durable stream "stream-1" of
// device-a (internal/remote/inboundstore/test_fixtures.h) and a negotiation that admits it.

#include <string>

#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/remote/inboundstore/test_fixtures.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::inbound::testutil {

using namespace remote::inboundstore::testutil;  // NOLINT: the stores' fixtures are this package's
                                                 // too

// A durable negotiation of a stream (the fixtures' by default) with every capability a durable
// delivery and its finalisation need, without a stream list.
inline proto::RemoteNegotiateSyncV1Result Negotiation(const std::string& stream = kStream,
                                                      const std::string& epoch = kEpoch) {
  proto::RemoteNegotiateSyncV1Result n;
  n.SelectedProtocol = 1;
  n.Mode = std::string(proto::kSyncModeDurableRead);
  n.FeatureGateEnabled = true;
  n.StreamID = stream;
  n.StreamEpoch = epoch;
  n.ServerCapabilities = {std::string(proto::kCapabilityDurableDeltaSyncV1),
                          std::string(proto::kCapabilityInboundAckV2),
                          std::string(proto::kCapabilityInboundFinalizeV1),
                          std::string(proto::kCapabilityRedactionSafeReplayBatchV1)};
  return n;
}

// The security epoch the fixtures' events were sealed under.
inline securityepoch::SecurityEpoch Epoch() {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = 1;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.BarrierID.fill(9);
  e.KeyMode = "recipient-wrap-v2";
  return e;
}

// The engine's canonical evidence as a fake: canonical for applied and present events, a no-op
// (not a recipient) for authenticated no-ops.
inline remote::bridge::InboundCanonicalEvidence CanonicalEvidenceOf(remote::bridge::ImportOutcome o,
                                                                    const proto::RemoteEvent& e) {
  remote::bridge::InboundCanonicalEvidence c;
  c.Kind = e.Kind;
  c.ArtifactID = e.ArtifactID;
  if (o == remote::bridge::ImportOutcome::kAuthenticatedNoop) {
    c.FinalizeKind = std::string(proto::kFinalizeKindAuthenticatedNoop);
    c.NoopReason = std::string(proto::kNoopReasonNotRecipient);
    c.AuthenticatedHeaderDigest = Digest("header-" + e.EventID);
    c.AuthenticatedSigner = "device-c:" + Digest("signer");
  } else {
    c.FinalizeKind = std::string(proto::kFinalizeKindCanonicalMaterialize);
    c.EventID = "canonical-" + e.EventID;
    c.EventHash = Digest("canonical-" + e.EventID);
  }
  return c;
}

}  // namespace torvelin::remote::inbound::testutil
