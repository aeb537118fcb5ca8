#pragma once
// The conversions between the engine's outbound event and the event the plug-in carries, for the
// recovery tests and benchmark.

#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/providers.h"
#include "internal/remote/outbound/publisher.h"

namespace torvelin::remote::outbound::testutil {

// The engine's event as the plug-in carries it: the publisher's own conversion.
inline plugin::proto::RemoteEvent ToRemote(const remote::bridge::OutboundEvent& e) {
  return ToRemoteEvent(e);
}

// The event as the engine hands it over (the inverse of ToRemote).
inline remote::bridge::OutboundEvent FromRemote(const plugin::proto::RemoteEvent& r) {
  remote::bridge::OutboundEvent e;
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

}  // namespace torvelin::remote::outbound::testutil
