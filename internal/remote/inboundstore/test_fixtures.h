/*
 * Builds matching protocol messages from a few small inputs, so that equal arguments give equal
 * messages. Event() turns a number into one event, Durable() chains such events into a stream
 * delivery, and DurableAck() answers that delivery with evidence copied from its fields. Plain()
 * and PlainAck() make the counterparts without stream data. A test that alters a delivery should
 * do so before deriving its acknowledgement, because the values are copied at that moment.
 */
#pragma once
// Deliveries, acknowledgements and evidence for the inbound stores' tests, fuzz seeds and
// benchmarks: a durable stream "stream-1" of device-a whose delivery at position p has the
// cursor "cur-<p>".

#include <algorithm>
#include <string>
#include <tuple>

#include "internal/base/hash.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/remote/inboundstore/records.h"

namespace torvelin::remote::inboundstore::testutil {

inline std::string Hex(std::string_view s) { return base::Sha256Hex(s); }

// A 64-digit lower-case digest derived from a label.
inline std::string Digest(std::string_view label) {
  // The prefix keeps a label's digest apart from Hex() of the same text, which is used for real
  // bodies and cursors.
  return Hex(std::string("d:") + std::string(label));
}

inline const std::string kIdentity = "device-a";
inline const std::string kStream = "stream-1";
inline const std::string kEpoch = "epoch-1";

// Deliveries link up through this text: Durable("a", 0, 2) ends at "cur-2", which is also the
// predecessor cursor of Durable("b", 2).
inline std::string CursorAt(uint64_t position) { return "cur-" + std::to_string(position); }

// The number i sets the identifiers, hashes, time, body and sequence; the access, security and key
// members are the same for every event. NamespaceID, SourceAgent, Clear and
// CheckpointAlignmentHash keep their defaults.
inline proto::RemoteEvent Event(int i) {
  proto::RemoteEvent e;
  e.AccessGeneration = 3;
  e.AccessSetHash.fill(7);
  e.SecurityBarrierID.fill(9);
  e.SecurityGeneration = 2;
  e.KeyMode = "recipient-wrap-v2";
  e.BranchID = "main";
  e.ArtifactID = "artifact-" + std::to_string(i);
  e.EventID = "event-" + std::to_string(i);
  e.EventHash = Digest("hash-" + std::to_string(i));
  e.ParentHash = Digest("parent-" + std::to_string(i));
  e.Kind = "memory";
  e.EventType = "memory.version";
  e.TS = base::Time::Unix(1700000000 + i, 123456789);
  // Already in the compact, escaped form a record holds.
  e.Bytes.Bytes = "{\"sealed\":" + std::to_string(i) + ",\"t\":\"\\u003c\\u0026\\u003e\"}";
  // Hashes the body exactly as stored, so a test that changes Bytes must compute this again.
  e.BodyDigest = Hex(e.Bytes.Bytes);
  e.Seq = static_cast<uint64_t>(i);
  e.Origin = "device-b";
  e.Lane = "live";
  return e;
}

// A durable delivery of n events ending at position pred + n.
inline proto::RemoteInboundDeliveryV2 Durable(const std::string& id, uint64_t pred, int n = 1) {
  proto::RemoteInboundDeliveryV2 d;
  d.DeliveryID = id;
  d.ProtocolVersion = 1;
  d.StreamID = kStream;
  d.StreamEpoch = kEpoch;
  d.PredecessorCursor = CursorAt(pred);
  d.PredecessorPosition = pred;
  d.Position = pred + static_cast<uint64_t>(n);
  d.Cursor = CursorAt(d.Position);
  d.CursorDigest = Hex(d.Cursor);
  // Event numbers start at pred, one below the stream position: pred 4 with n 2 gives event-4 and
  // event-5 in a delivery whose Position is 6.
  for (int i = 0; i < n; ++i) d.Events.push_back(Event(static_cast<int>(pred) + i));
  // A single event leaves both batch members at their defaults.
  if (n > 1) {
    d.BatchEventCount = static_cast<uint16_t>(n);
    // The digest is taken over the delivery itself, so the events and stream members have to be in
    // place first.
    auto digest = proto::RemoteReplayBatchDigest(d);  // refused above 16 events
    // A refused batch still gets a well-formed digest, so tests can build a delivery of 17 events.
    d.BatchDigest = digest ? *digest : Digest("no batch digest");
  }
  return d;
}

// Leaves the protocol version, stream, position and digest members unset, and numbers its events
// from 0 whatever the id, so two plain deliveries carry the same events.
inline proto::RemoteInboundDeliveryV2 Plain(const std::string& id, int n = 1) {
  proto::RemoteInboundDeliveryV2 d;
  d.DeliveryID = id;
  d.Cursor = "plain-cursor-" + id;
  for (int i = 0; i < n; ++i) d.Events.push_back(Event(i));
  return d;
}

// The canonical evidence of a one-event durable delivery.
inline proto::RemoteInboundFinalizeEvidenceV1 SingleEvidence(
    const proto::RemoteInboundDeliveryV2& d) {
  // The delivery must hold at least one event.
  const auto& ev = d.Events.front();
  proto::RemoteInboundFinalizeEvidenceV1 e;
  e.ProtocolVersion = 1;
  e.FinalizeKind = "canonical_materialize";
  // The deliveries built here carry no identity, so it comes from the shared constant.
  e.RemoteIdentity = kIdentity;
  e.DeliveryID = d.DeliveryID;
  e.StreamID = d.StreamID;
  e.StreamEpoch = d.StreamEpoch;
  e.Cursor = d.Cursor;
  e.CursorDigest = d.CursorDigest;
  e.Position = d.Position;
  e.NamespaceID = ev.NamespaceID;
  e.BranchID = ev.BranchID;
  e.Kind = ev.Kind;
  e.ArtifactID = ev.ArtifactID;
  e.WireEventID = ev.EventID;
  e.WireEventHash = ev.EventHash;
  e.BodyDigest = ev.BodyDigest;
  e.ParentHash = ev.ParentHash;
  e.CheckpointAlignmentHash = ev.CheckpointAlignmentHash;
  e.EventType = ev.EventType;
  e.TimestampUnixNano = ev.TS.UnixNanos();
  e.Sequence = ev.Seq;
  e.Origin = ev.Origin;
  e.SourceAgent = ev.SourceAgent;
  e.Lane = ev.Lane;
  e.Clear = ev.Clear;
  e.CanonicalEventID = "canonical-" + ev.EventID;
  // BatchEvidence() derives its canonical ids and hashes by the same rule, so event-4 maps to
  // canonical-event-4 in both forms.
  e.CanonicalHash = Digest("canonical-" + ev.EventID);
  return e;
}

// Describes the whole batch through its count, digests and an encoded plan with one entry per
// event, where SingleEvidence() copies the members of one event. The namespace is taken from the
// first event alone, so the batch must not be empty.
inline proto::RemoteInboundFinalizeEvidenceV1 BatchEvidence(
    const proto::RemoteInboundDeliveryV2& d) {
  proto::RemoteInboundFinalizeEvidenceV1 e;
  e.ProtocolVersion = 1;
  e.FinalizeKind = "canonical_batch_materialize";
  e.RemoteIdentity = kIdentity;
  e.DeliveryID = d.DeliveryID;
  e.StreamID = d.StreamID;
  e.StreamEpoch = d.StreamEpoch;
  e.Cursor = d.Cursor;
  e.CursorDigest = d.CursorDigest;
  e.Position = d.Position;
  e.NamespaceID = d.Events.front().NamespaceID;
  e.BatchEventCount = d.BatchEventCount;
  e.BatchDigest = d.BatchDigest;
  e.BatchResultDigest = Digest("result-" + d.DeliveryID);
  std::vector<proto::RemoteBatchMaterializationEntryV1> entries;
  for (const auto& ev : d.Events) {
    entries.push_back(
        {ev.Kind, ev.ArtifactID, "canonical-" + ev.EventID, Digest("canonical-" + ev.EventID)});
  }
  // Plan order is by kind, then artifact, compared as text and not by delivery order: for events 9
  // and 10, "artifact-10" comes before "artifact-9".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Kind, a.ArtifactID) < std::tie(b.Kind, b.ArtifactID);
  });
  auto plan = *proto::EncodeRemoteBatchMaterializationPlan(entries);
  e.BatchMaterializationPlan = plan.Plan;
  e.BatchMaterializationDigest = plan.Digest;
  return e;
}

// The accepting acknowledgement of a durable delivery, with its evidence.
inline proto::RemoteInboundAckV2 DurableAck(const proto::RemoteInboundDeliveryV2& d) {
  proto::RemoteInboundAckV2 ack;
  ack.DeliveryID = d.DeliveryID;
  for (size_t i = 0; i < d.Events.size(); ++i) {
    // Outcomes follow the delivery order, each carrying the index of its event.
    ack.Outcomes.push_back({static_cast<uint32_t>(i), "accepted", "imported"});
  }
  // The acknowledged cursor, digest and position are the delivery's own end point, so accepting
  // Durable("a", 4, 2) moves on to "cur-6" at position 6.
  ack.NextCursor = d.Cursor;
  ack.NextCursorDigest = d.CursorDigest;
  ack.NextPosition = d.Position;
  // The event count picks the evidence form; both forms read the first event, so d must have one.
  ack.FinalizeEvidence = d.Events.size() == 1 ? SingleEvidence(d) : BatchEvidence(d);
  return ack;
}

// Gives every event the same disposition and sets neither a next cursor nor evidence.
inline proto::RemoteInboundAckV2 PlainAck(const proto::RemoteInboundDeliveryV2& d,
                                          std::string_view disposition = "accepted") {
  proto::RemoteInboundAckV2 ack;
  ack.DeliveryID = d.DeliveryID;
  for (size_t i = 0; i < d.Events.size(); ++i) {
    ack.Outcomes.push_back({static_cast<uint32_t>(i), std::string(disposition), "reason"});
  }
  return ack;
}

// A coverage entry that passes the entry rule, for the delivery event at index whose stream
// position is blocked.
inline proto::RemoteCheckpointCoverageEntryV1 CoverageEntry(const proto::RemoteEvent& event,
                                                            uint32_t index, uint64_t blocked) {
  // Only the index, request id, positions and the three members copied from the event vary; the
  // checkpoint's own ids, digests and cursors are the same in every entry.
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
  // The positions rise strictly: blocked 5 gives coverage 6 and a checkpoint at 7, so the coverage
  // reaches past the blocked position and the checkpoint lies beyond what it covers.
  c.CheckpointPosition = blocked + 2;
  c.CheckpointCursor = "checkpoint-cursor";
  // Each cursor digest is the hash of the cursor beside it, so changing a cursor means recomputing
  // its digest.
  c.CheckpointCursorDigest = Hex(c.CheckpointCursor);
  c.CheckpointCoverage = blocked + 1;
  c.CheckpointCoverageCursor = "coverage-cursor";
  c.CheckpointCoverageDigest = Hex(c.CheckpointCoverageCursor);
  // Both generations and the key mode equal those in Event(), while the access set and barrier are
  // label digests here and filled byte arrays there.
  c.AccessGeneration = 3;
  c.AccessSetHash = Digest("as");
  c.SecurityGeneration = 2;
  c.SecurityBarrier = Digest("sb");
  c.KeyMode = "recipient-wrap-v2";
  return c;
}

}  // namespace torvelin::remote::inboundstore::testutil
