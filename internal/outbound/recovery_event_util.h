#pragma once
// The conversions between the engine's outbound event and the event the plug-in carries, for the
// recovery tests and benchmark (the publisher has its own).

#include "internal/base/hash.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remotesync/providers.h"

namespace torvelin::outbound::testutil {

// The engine's event as the plug-in carries it (the publisher's conversion, for the tests).
inline plugin::proto::RemoteEvent ToRemote(const remotesync::OutboundEvent& e) {
  plugin::proto::RemoteEvent r;
  r.ProjectID = e.ProjectID;
  r.ProjectAuthorizationGeneration = e.ProjectAuthorizationGeneration;
  r.AccessGeneration = e.AccessGeneration;
  r.AccessSetHash = e.AccessSetHash;
  r.SecurityBarrierID = e.SecurityBarrierID;
  r.SecurityGeneration = e.SecurityGeneration;
  r.KeyMode = e.KeyMode;
  r.KeyVersion = e.KeyVersion;
  r.CheckpointCoverage = e.CheckpointCoverage;
  r.CheckpointGeneration = e.CheckpointGeneration;
  r.NamespaceID = e.NamespaceID;
  r.BranchID = e.BranchID;
  r.ArtifactID = e.ArtifactID;
  r.EventID = e.EventID;
  r.ParentHash = e.ParentHash;
  r.CheckpointAlignmentHash = e.CheckpointAlignmentHash;
  r.EventHash = e.EventHash;
  r.BodyDigest = base::Sha256Hex(e.Bytes);
  r.Kind = e.Kind;
  r.EventType = e.Type;
  r.TS = e.Timestamp;
  r.Bytes.Bytes = e.Bytes;
  r.Seq = e.Sequence;
  r.Origin = e.Origin;
  r.SourceAgent = e.SourceAgent;
  r.Lane = e.Lane;
  r.Clear = e.Clear;
  return r;
}

// The event as the engine hands it over (the inverse of ToRemote).
inline remotesync::OutboundEvent FromRemote(const plugin::proto::RemoteEvent& r) {
  remotesync::OutboundEvent e;
  e.ProjectID = r.ProjectID;
  e.ProjectAuthorizationGeneration = r.ProjectAuthorizationGeneration;
  e.AccessGeneration = r.AccessGeneration;
  e.AccessSetHash = r.AccessSetHash;
  e.SecurityBarrierID = r.SecurityBarrierID;
  e.SecurityGeneration = r.SecurityGeneration;
  e.KeyMode = r.KeyMode;
  e.KeyVersion = r.KeyVersion;
  e.CheckpointCoverage = r.CheckpointCoverage;
  e.CheckpointGeneration = r.CheckpointGeneration;
  e.NamespaceID = r.NamespaceID;
  e.BranchID = r.BranchID;
  e.ArtifactID = r.ArtifactID;
  e.EventID = r.EventID;
  e.ParentHash = r.ParentHash;
  e.CheckpointAlignmentHash = r.CheckpointAlignmentHash;
  e.EventHash = r.EventHash;
  e.Kind = r.Kind;
  e.Type = r.EventType;
  e.Timestamp = r.TS;
  e.Bytes = r.Bytes.Bytes;
  e.Sequence = r.Seq;
  e.Origin = r.Origin;
  e.SourceAgent = r.SourceAgent;
  e.Lane = r.Lane;
  e.Clear = r.Clear;
  return e;
}

}  // namespace torvelin::outbound::testutil
