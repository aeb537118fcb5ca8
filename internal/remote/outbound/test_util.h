/*
 * Builds fixed, fully filled sample records for the tests: a publish watermark, a checkpoint
 * obligation and a rescan marker. A test takes one and edits a field, so a refusal can be traced
 * to that edit. The obligation grows in stages on one object: RequestObligation fills the request,
 * Prepare adds the checkpoint and Commit the receipt. The order matters, since Prepare and Commit
 * both set CheckpointState and the last call wins.
 */
#pragma once
// Shared builders of the outbound record tests.

#include <string>

#include "internal/remote/outbound/watermark_store.h"

namespace torvelin::remote::outbound::testutil {

// A digest text of 64 copies of c.
inline std::string Digest(char c) { return std::string(64, c); }

// SchemaVersion stays 0 and Checksum empty, because EncodeWatermark turns the first into 1 and
// computes the second. AccessGeneration is nonzero, so the security and key fields must be
// complete too, and a test that clears only one of them gets a refusal.
inline DurablePublishWatermark ValidWatermark() {
  DurablePublishWatermark w;
  w.Key = {"stream-1", "epoch-1", "artifact-1", "main"};
  w.CanonicalEventID = "event-1";
  w.CanonicalEventHash = Digest('a');
  w.Position = 7;
  w.RecipientFingerprint = Digest('b');
  w.AccessGeneration = 5;
  w.SecurityGeneration = 2;
  w.SecurityBarrier = Digest('c');
  w.KeyMode = "namespace-key-v1";
  w.KeyVersion = 1;
  w.BodyDigest = Digest('d');
  w.EventIdentityDigest = Digest('e');
  w.MetadataDigest = Digest('f');
  // Half a second past the second, so the stored text shows a fraction: 2024-01-01T00:00:00.5Z.
  w.CommittedAt = base::Time::Unix(1704067200, 500000000);
  return w;
}

}  // namespace torvelin::remote::outbound::testutil

#include "internal/base/encoding.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/rescan_marker.h"

namespace torvelin::remote::outbound::testutil {

// A relay's request for a checkpoint of artifact-1/main under a complete generation.
inline RemoteCheckpointObligationV1 RequestObligation(uint64_t coverage = 10) {
  RemoteCheckpointObligationV1 o;
  o.ScopeID = "ns-1";
  o.ArtifactID = "artifact-1";
  o.Kind = "memory";
  o.HeadEventID = "head-1";
  o.HeadEventHash = Digest('a');
  o.AccessGeneration = 3;
  o.AccessSetHash = Digest('1');
  o.SecurityGeneration = 4;
  o.SecurityBarrier = Digest('2');
  o.KeyMode = "namespace-key-v1";
  o.KeyVersion = 1;
  o.Reason = "rekey";
  o.UpdatedAt = base::Time::Unix(1704067200, 0);
  o.RequestID = "request-1";
  o.RequestingDeviceID = "device-2";
  o.RequestStreamID = "stream-1";
  o.RequestStreamEpoch = "epoch-1";
  o.RequestCoverage = coverage;
  o.RequestAlignmentHash = Digest('a');
  // Derived from the six fields set above, so it has to come after them. A test that edits one of
  // them later must compute this again or the two no longer agree.
  o.RequestCheckpointGeneration =
      CheckpointGenerationForObligation(o.AccessGeneration, o.AccessSetHash, o.SecurityGeneration,
                                        o.SecurityBarrier, o.KeyMode, o.KeyVersion);
  return o;
}

// The progress of a prepared checkpoint of marker generation 1.
inline void Prepare(RemoteCheckpointObligationV1& o) {
  o.MarkerGeneration = 1;
  o.CheckpointState = "prepared";
  o.CheckpointEventID = "checkpoint-1";
  o.CheckpointHeadEventID = "head-1";
  o.CheckpointHeadHash = Digest('a');
  o.CheckpointBodyDigest = Digest('b');
  o.CheckpointCoverage = 10;
  o.CheckpointSourceSequence = 5;
  // Follows the request's generation so that both match; the fixed digest serves only an
  // obligation whose request names none.
  o.CheckpointGeneration =
      o.RequestCheckpointGeneration.empty() ? Digest('c') : o.RequestCheckpointGeneration;
  o.CheckpointPreparedAt = base::Time::Unix(1704067300, 0);
}

// The relay's receipt of it, in state `state` ("committed" or "verified").
inline void Commit(RemoteCheckpointObligationV1& o, const char* state = "committed") {
  o.CheckpointState = state;
  o.CheckpointCommitCursor = "cursor-11";
  // One above the coverage of 10 that Prepare sets.
  o.CheckpointPosition = 11;
  o.CheckpointStreamID = "stream-1";
  o.CheckpointStreamEpoch = "epoch-1";
  o.CheckpointIdentityHash = Digest('d');
  o.CheckpointMetadataHash = Digest('e');
  o.CheckpointCommittedAt = base::Time::Unix(1704067400, 0);
}

// A dirty marker with a complete target generation and target event.
inline RemoteRescanMarkerV1 DirtyMarker() {
  RemoteRescanMarkerV1 m{.Version = 1, .ScopeID = "ns-1", .State = "dirty"};
  m.ReasonFlags = kRescanReasonMutation;
  // Mutation generation 3 is one ahead of completed generation 2, in line with the dirty state.
  m.MutationGeneration = 3;
  m.CompletedGeneration = 2;
  m.TargetAccessGeneration = 4;
  // The byte arrays get different fill bytes, so a mix-up between them shows in a comparison.
  m.TargetAccessSetHash.fill(0x11);
  m.TargetSecurityBarrierID.fill(0x22);
  m.TargetSecurityGeneration = 6;
  m.TargetKeyMode = "namespace-key-v1";
  m.TargetKeyVersion = 2;
  m.TargetArtifactID = "artifact-1";
  m.TargetBranchID = "main";
  m.TargetEventID = "event-1";
  m.TargetEventHash.fill(0x33);
  m.RecordSequence = 5;
  return m;
}

}  // namespace torvelin::remote::outbound::testutil
