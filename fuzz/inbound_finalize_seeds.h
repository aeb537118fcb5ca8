#pragma once
// Seeds of the inbound_finalize target (the byte before each seed picks the check, as in the
// target), and what the target and its seeds share: the negotiation of an evidence's own stream,
// the canonical evidence the batch builder is given and the batch builder's input.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/inbound/test_fixtures.h"
#include "internal/remoteinbound/batch_evidence.h"

namespace torvelin::fuzz {

inline const std::string kFinalizeDevice = "device-a";

// A durable negotiation of the stream with every capability a finalisation needs.
inline plugin::proto::RemoteNegotiateSyncV1Result NegotiationFor(const std::string& stream,
                                                                 const std::string& epoch) {
  namespace proto = plugin::proto;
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

// The engine's evidence as the builder's input: canonical for applied and present events, a
// no-op for authenticated no-ops.
inline base::Result<remotesync::InboundCanonicalEvidence> SeedEvidence(
    remotesync::ImportOutcome o, const plugin::proto::RemoteEvent& e) {
  namespace proto = plugin::proto;
  remotesync::InboundCanonicalEvidence c;
  c.Kind = e.Kind;
  c.ArtifactID = e.ArtifactID;
  if (o == remotesync::ImportOutcome::kAuthenticatedNoop) {
    c.FinalizeKind = std::string(proto::kFinalizeKindAuthenticatedNoop);
    c.NoopReason = std::string(proto::kNoopReasonNotRecipient);
    c.AuthenticatedHeaderDigest = base::Sha256Hex(e.EventID);
    c.AuthenticatedSigner = "device-c:" + base::Sha256Hex(e.Origin);
  } else {
    c.FinalizeKind = std::string(proto::kFinalizeKindCanonicalMaterialize);
    c.EventID = "canonical-" + e.EventID;
    c.EventHash = base::Sha256Hex(c.EventID);
  }
  return c;
}

struct BatchInput {
  plugin::proto::RemoteInboundDeliveryV2 Delivery;
  std::vector<uint8_t> Outcomes;  // one import outcome per byte (modulo 6); padded base64

  static constexpr auto Fields() {
    using base::Field;
    using R = BatchInput;
    return std::tuple{Field("delivery", &R::Delivery), Field("outcomes", &R::Outcomes)};
  }
};

inline void InboundFinalizeSeeds(
    const std::function<void(const std::string& name, std::string_view data)>& seed) {
  using namespace inbound::testutil;  // NOLINT
  namespace proto = plugin::proto;
  auto with = [](char selector, const auto& v) {
    auto s = base::EncodeJson(v);
    FUZZ_CHECK(s.has_value(), "encode seed");
    return std::string(1, selector) + *s;
  };
  const auto single = Durable("seed-single", 4);
  seed("evidence-canonical", with('\0', SingleEvidence(single)));
  auto noop = SingleEvidence(single);
  noop.FinalizeKind = std::string(proto::kFinalizeKindAuthenticatedNoop);
  noop.CanonicalEventID.clear();
  noop.CanonicalHash.clear();
  noop.NoopReason = std::string(proto::kNoopReasonNotRecipient);
  noop.AuthenticatedHeaderDigest = Digest("header");
  noop.AuthenticatedSignerIdentity = "device-c:" + Digest("signer");
  seed("evidence-noop", with('\0', noop));
  seed("evidence-batch", with('\0', BatchEvidence(Durable("seed-batch", 5, 3))));

  proto::RemoteCheckpointCoverageEntryV1 c;
  c.BlockedPosition = 5;
  c.RequestID = "gap-request";
  c.MissingParentHash = Digest("missing");
  c.ArtifactID = "artifact-4";
  c.BranchID = "main";
  c.Kind = "memory";
  c.CheckpointEventID = "checkpoint-event";
  c.CheckpointEventHash = Digest("ce");
  c.CheckpointBodyDigest = Digest("cb");
  c.CheckpointAlignmentHash = Digest("ca");
  c.CheckpointGeneration = Digest("cg");
  c.CheckpointPosition = 7;
  c.CheckpointCursor = "checkpoint-cursor";
  c.CheckpointCursorDigest = Hex(c.CheckpointCursor);
  c.CheckpointCoverage = 6;
  c.CheckpointCoverageCursor = "coverage-cursor";
  c.CheckpointCoverageDigest = Hex(c.CheckpointCoverageCursor);
  c.AccessGeneration = 3;
  c.AccessSetHash = Digest("as");
  c.SecurityGeneration = 2;
  c.SecurityBarrier = Digest("sb");
  c.KeyMode = "recipient-wrap-v2";
  seed("coverage-entry", with('\1', c));
  seed("signer", std::string("\2") + "device-c:" + Digest("signer"));

  BatchInput b;
  b.Delivery = Durable("seed-batch", 5, 3);
  b.Outcomes = {0, 1, 2};
  seed("batch", with('\3', b));
}

}  // namespace torvelin::fuzz
