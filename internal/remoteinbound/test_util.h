#pragma once
// Fixtures of the inbound pipeline's tests: the inbound stores' durable stream "stream-1" of
// device-a (internal/inbound/test_fixtures.h) and a negotiation that admits it.

#include <string>

#include "internal/inbound/test_fixtures.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remoteinbound::testutil {

using namespace inbound::testutil;  // NOLINT: the stores' fixtures are this package's too

// A durable negotiation of the fixtures' stream, without a stream list.
inline proto::RemoteNegotiateSyncV1Result Negotiation() {
  proto::RemoteNegotiateSyncV1Result n;
  n.SelectedProtocol = 1;
  n.Mode = std::string(proto::kSyncModeDurableRead);
  n.FeatureGateEnabled = true;
  n.StreamID = kStream;
  n.StreamEpoch = kEpoch;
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

// A coverage entry that passes the entry rule, for the delivery event at index whose stream
// position is blocked.
inline proto::RemoteCheckpointCoverageEntryV1 CoverageEntry(const proto::RemoteEvent& event,
                                                            uint32_t index, uint64_t blocked) {
  proto::RemoteCheckpointCoverageEntryV1 c;
  c.Index = index;
  c.BlockedPosition = blocked;
  c.RequestID = "gap-request-" + std::to_string(index);
  c.MissingParentHash = Digest("missing");
  c.ArtifactID = event.ArtifactID;
  c.BranchID = event.BranchID;
  c.Kind = event.Kind;
  c.CheckpointEventID = "checkpoint-event";
  c.CheckpointEventHash = Digest("ce");
  c.CheckpointBodyDigest = Digest("cb");
  c.CheckpointAlignmentHash = Digest("ca");
  c.CheckpointGeneration = Digest("cg");
  c.CheckpointPosition = blocked + 2;
  c.CheckpointCursor = "checkpoint-cursor";
  c.CheckpointCursorDigest = Hex(c.CheckpointCursor);
  c.CheckpointCoverage = blocked + 1;
  c.CheckpointCoverageCursor = "coverage-cursor";
  c.CheckpointCoverageDigest = Hex(c.CheckpointCoverageCursor);
  c.AccessGeneration = 3;
  c.AccessSetHash = Digest("as");
  c.SecurityGeneration = 2;
  c.SecurityBarrier = Digest("sb");
  c.KeyMode = "recipient-wrap-v2";
  return c;
}

}  // namespace torvelin::remoteinbound::testutil
