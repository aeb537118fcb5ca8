/*
 * Builds well-formed records for the outbound fuzz targets and hands them, as encoded bytes, to a
 * callback that receives the target's name and a seed name. A small lambda for each record kind
 * encodes the record, checks that encoding succeeded and passes the bytes on. Many seeds are
 * copies of an earlier record with a few fields changed, so the order of the statements decides
 * what each seed contains. Outbox file names go to the callback as plain text.
 */
#pragma once
// Seeds of the outbound record targets, written by the records' own encoders: watermarks,
// obligations (a request, a prepared and a committed checkpoint, a scope-wide one) and marker
// slots and files (fresh, dirty with a target, two slots of one sequence), outbox entries,
// tombstones and entry file names, and relay checkpoint requests (a namespace request, an account
// request for a missing parent, one under recipient wraps).
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json_record.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/outbox_entry.h"
#include "internal/remote/outbound/rescan_marker.h"
#include "internal/remote/outbound/test_util.h"
#include "internal/remote/outbound/watermark_store.h"

namespace torvelin::fuzz {

using OutboundSeedFn =
    std::function<void(const std::string& target, const std::string& name, std::string_view)>;

// The view given to the callback points into a buffer that ends with the call, so a callback that
// keeps the bytes must copy them.
inline void OutboundSeeds(const OutboundSeedFn& seed) {
  using namespace remote::outbound;  // NOLINT
  // Taken by value because the encoder gets a pointer to the record; the caller's own record stays
  // as it was.
  auto watermark = [&](const std::string& name, DurablePublishWatermark w) {
    auto bytes = EncodeWatermark(&w);
    FUZZ_CHECK(bytes.has_value(), "watermark seed");
    seed("outbound_watermark", name, *bytes);
  };
  watermark("namespace-key.json", testutil::ValidWatermark());
  DurablePublishWatermark plain = testutil::ValidWatermark();
  plain.AccessGeneration = plain.SecurityGeneration = plain.KeyVersion = 0;
  plain.SecurityBarrier.clear();
  plain.KeyMode.clear();
  // These characters are ones that some JSON encoders escape, so the seed covers their way through
  // encoder and reader.
  plain.Key.ArtifactID = "a<b>&c";
  watermark("no-generation.json", plain);

  auto obligation = [&](const std::string& name, RemoteCheckpointObligationV1 o) {
    auto bytes = EncodeObligation(&o);
    FUZZ_CHECK(bytes.has_value(), "obligation seed");
    seed("outbound_obligation", name, *bytes);
  };
  obligation("scope-wide.json", {.ScopeID = "account",
                                 .Reason = "gap",
                                 .UpdatedAt = base::Time::Unix(1704067200, 500000000)});
  // One record is moved through its states, and each call encodes a copy of the state reached so
  // far. Moving a call past the next step would change what its seed holds.
  RemoteCheckpointObligationV1 o = testutil::RequestObligation();
  obligation("request.json", o);
  testutil::Prepare(o);
  obligation("prepared.json", o);
  testutil::Commit(o, "verified");
  obligation("verified.json", o);

  RemoteRescanMarkerV1 fresh{
      .Version = 1, .ScopeID = "account", .State = "clean", .RecordSequence = 1};
  const RemoteRescanMarkerV1 dirty = testutil::DirtyMarker();
  auto slot = [](const RemoteRescanMarkerV1& m) {
    auto s = EncodeMarkerSlot(m);
    FUZZ_CHECK(s.has_value(), "marker seed");
    return *s;
  };
  seed("outbound_marker_slot", "fresh-slot", slot(fresh));
  seed("outbound_marker_slot", "dirty-slot", slot(dirty));
  // Two slots in length, so the target takes the path that chooses between slots; the second slot
  // is all zero bytes. The single-slot seeds above reach the one-slot decoder instead.
  seed("outbound_marker_slot", "fresh-file", slot(fresh) + std::string(kMarkerSlotBytes, '\0'));
  seed("outbound_marker_slot", "two-slots", slot(fresh) + slot(dirty));
  // Identical slots have equal sequences, so neither can win by a higher one.
  seed("outbound_marker_slot", "one-sequence", slot(dirty) + slot(dirty));

  // Outbox entries: live, retained, a staged checkpoint (its file the target's 64 'a'), an entry
  // of schema 1 without intent and one with null bytes; tombstones; file names.
  auto entry = [&](const std::string& name, plugin::proto::RemoteEvent ev, bool intent = true) {
    OutboxEntry e{intent ? 2 : 1, 3, base::Time::Unix(1704067200, 123456789), ev, {}};
    // The intent is derived from the same event that the entry carries, so the two agree.
    if (intent) e.Intent = IntentForEvent(ev);
    auto bytes = base::EncodeJson(e);
    FUZZ_CHECK(bytes.has_value(), "outbox entry seed");
    seed("outbound_outbox_entry", name, *bytes);
  };
  plugin::proto::RemoteEvent live;
  live.NamespaceID = "ns-1";
  live.ArtifactID = "artifact-1";
  live.EventID = "event-1";
  live.EventHash = testutil::Digest('a');
  live.ParentHash = testutil::Digest('b');
  live.Kind = "memory";
  live.EventType = "update";
  live.TS = base::Time::Unix(1704067200, 0);
  live.Bytes.Bytes = R"({"ct":"c2VhbGVk","v":2})";
  live.Lane = "live";
  entry("live.json", live);
  plugin::proto::RemoteEvent retained = live;
  retained.Lane = "retained";
  retained.ProjectID = "project-1";
  entry("retained.json", retained);
  plugin::proto::RemoteEvent staged = retained;
  staged.Bytes.Bytes.clear();
  staged.BodyDigest = testutil::Digest('d');
  // The body is moved out of the event: the inline bytes are empty and the descriptor names a
  // staged file. Its ID and size must match the one file the target's StagedSize knows, and its
  // digest repeats BodyDigest.
  staged.DaemonStagedPayloadV1 = {
      {testutil::Digest('a'), kStagedPayloadMinBytes, staged.BodyDigest}};
  entry("staged.json", staged);
  entry("schema-1.json", live, false);
  // Cleared only now, since the retained and staged events were copied from this one and the
  // earlier entries need its bytes.
  live.Bytes.Bytes.clear();
  entry("null-bytes.json", live);

  auto tombstone = [&](const std::string& name, DeadOutboxEntry t) {
    auto bytes = base::EncodeJson(t);
    FUZZ_CHECK(bytes.has_value(), "tombstone seed");
    seed("outbound_tombstone", name, *bytes);
  };
  tombstone("tombstone.json", {1, 7, "event-1", base::Time::Unix(1704067200, 5)});
  // Covers sequence 0 and an event ID with a dot in it.
  tombstone("restart.json", {1, 0, "e.v-1", base::Time::Unix(1704067300, 0)});

  seed("outbound_outbox_name", "entry", OutboxFileName(7, "event-1"));
  // The event ID itself ends in ".json", so the name ends in ".json.json" and only the last suffix
  // may be removed for it to round-trip.
  seed("outbound_outbox_name", "dotted", OutboxFileName(0, "a.json"));
  seed("outbound_outbox_name", "temporary", OutboxFileName(1, "e") + ".tmp.0123456789abcdef");
  // With 17 digits, index 16 holds the digit '1' where the target expects '-'; length and suffix
  // are fine, so only the digit count is wrong.
  seed("outbound_outbox_name", "seventeen", "00000000000000001-e.json");

  auto request = [&](const std::string& name,
                     const plugin::proto::RemoteCheckpointNeededV1Notification& n) {
    auto bytes = base::EncodeJson(n);
    FUZZ_CHECK(bytes.has_value(), "checkpoint request seed");
    seed("outbound_checkpoint_request", name, *bytes);
  };
  plugin::proto::RemoteCheckpointNeededV1Notification n{
      .RequestID = "request-1",
      .RequestingDeviceID = "device-2",
      .StreamID = "stream-1",
      .StreamEpoch = "epoch-1",
      .NamespaceID = "ns-1",
      .BranchID = "main",
      .ArtifactID = "artifact-1",
      .Kind = "memory",
      .Reason = "rekey",
      .CheckpointCoverage = 10,
      .CheckpointAlignmentHash = testutil::Digest('a'),
      .AccessGeneration = 3,
      .SecurityGeneration = 4,
      .KeyMode = "namespace-key-v1",
      .KeyVersion = 1};
  n.AccessSetHash.fill(0x11);
  n.SecurityBarrierID.fill(0x22);
  // The generation must be computed from the values set above, as the target recomputes it from
  // them. Filling with 0x11 gives a hex text of only '1' digits, hence Digest('1') here, and 0x22
  // likewise gives Digest('2').
  n.CheckpointGeneration = CheckpointGenerationForObligation(
      3, testutil::Digest('1'), 4, testutil::Digest('2'), "namespace-key-v1", 1);
  request("rekey.json", n);
  plugin::proto::RemoteCheckpointNeededV1Notification parent = n;
  // Reason and parent hash change together, because a request may carry a parent hash only with
  // this reason. The security values stay, so the copied generation still holds.
  parent.Reason = "missing-parent";
  parent.MissingParentHash = std::string(64, 'F');
  parent.MinAvailableCursor = "cursor-1";
  parent.NamespaceID.clear();
  request("missing-parent.json", parent);
  plugin::proto::RemoteCheckpointNeededV1Notification wrap = n;
  wrap.KeyMode = "recipient-wrap-v2";
  wrap.KeyVersion = 0;
  // Key mode and key version enter the generation, so it is computed again; the value copied from
  // the first request would no longer match.
  wrap.CheckpointGeneration = CheckpointGenerationForObligation(
      3, testutil::Digest('1'), 4, testutil::Digest('2'), "recipient-wrap-v2", 0);
  request("recipient-wrap.json", wrap);
}

}  // namespace torvelin::fuzz
