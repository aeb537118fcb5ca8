/*
 * Translates the plug-in protocol's event record into the bridge's own type, one assignment per
 * member, pairing by hand the members whose names differ, such as Seq with Sequence.
 */
#include "internal/remote/bridge/wire_event.h"

namespace torvelin::remote::bridge {

RemoteEvent InboundEventFromWire(const plugin::proto::RemoteEvent& e) {
  RemoteEvent out;
  out.ProjectID = e.ProjectID;
  out.ProjectAuthorizationGeneration = e.ProjectAuthorizationGeneration;
  out.AccessGeneration = e.AccessGeneration;
  out.AccessSetHash = e.AccessSetHash;
  out.SecurityBarrierID = e.SecurityBarrierID;
  out.SecurityGeneration = e.SecurityGeneration;
  out.KeyMode = e.KeyMode;
  out.KeyVersion = e.KeyVersion;
  out.CheckpointCoverage = e.CheckpointCoverage;
  out.CheckpointGeneration = e.CheckpointGeneration;
  out.NamespaceID = e.NamespaceID;
  out.BranchID = e.BranchID;
  out.ArtifactID = e.ArtifactID;
  out.EventID = e.EventID;
  out.ParentHash = e.ParentHash;
  out.CheckpointAlignmentHash = e.CheckpointAlignmentHash;
  out.EventHash = e.EventHash;
  out.Kind = e.Kind;
  out.Type = e.EventType;
  out.Timestamp = e.TS;
  // The text null means that the record has no envelope: out.Bytes then keeps its initial value,
  // so the import is not handed four characters of JSON. Other text passes unparsed.
  if (e.Bytes.Bytes != "null") out.Bytes = e.Bytes.Bytes;
  out.Sequence = e.Seq;
  out.Origin = e.Origin;
  out.SourceAgent = e.SourceAgent;
  out.Lane = e.Lane;
  out.Clear = e.Clear;
  return out;
}

}  // namespace torvelin::remote::bridge
