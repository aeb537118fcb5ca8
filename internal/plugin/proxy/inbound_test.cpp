/*
 * Drives the request intake at two levels. The queue-level tests build valid deliveries or
 * finalize evidence, break a rule or sit on a limit, wrap the result in a JSON-RPC frame and check
 * the returned error together with the bytes charged to the queue. The proxy-level tests send the
 * same frames over a socket peer that first plays the plug-in's side of the handshake, then
 * compare the answers byte for byte or check how the connection ends. Waiting is timed with a fake
 * clock, so the 100 ms limit is tested to the nanosecond.
 */
#include "internal/plugin/proxy/inbound.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/replay_batch.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/plugin/proxy/socket_peer_testing.h"

namespace torvelin::plugin::proxy {
namespace {

using proto::RemoteInboundDeliveryV2;

// Has the shape of a digest, 64 lower-case hexadecimal digits, without being the hash of anything
// here. It serves where the intake checks shape alone; fields that are recomputed, such as
// CursorDigest, need a real hash.
const std::string kHexA(64, 'a');
// A second, different digest, so that two digest fields of one message do not hold the same value.
const std::string kHexB(64, 'b');

// A JSON text value of exactly n bytes (n >= 2), as an event's sealed envelope.
base::RawJSON Envelope(size_t n) { return base::RawJSON{"\"" + std::string(n - 2, 'q') + "\""}; }

proto::RemoteEvent Event() {
  proto::RemoteEvent e;
  e.NamespaceID = "ns";
  e.ArtifactID = "art";
  e.EventID = "ev";
  e.Kind = "memory";
  e.EventType = "update";
  e.TS = base::Time::Unix(1700000000, 0);
  e.Bytes = Envelope(16);
  e.Origin = "dev-a";
  return e;
}

// With no stream, epoch, position or batch field set, this is judged as a non-durable delivery,
// for which several events need no batch count or digest. Passing 0 gives the empty page that the
// event limit refuses.
RemoteInboundDeliveryV2 Plain(size_t events = 1) {
  RemoteInboundDeliveryV2 d;
  d.DeliveryID = "delivery-1";
  d.Cursor = "cursor-2";
  d.Events.assign(events, Event());
  return d;
}

// Adds a consistent place on a stream to Plain. A test that edits one of these fields must keep
// the others in step, or the delivery breaks more than the rule it is after.
RemoteInboundDeliveryV2 Durable(size_t events = 1) {
  RemoteInboundDeliveryV2 d = Plain(events);
  d.ProtocolVersion = 1;
  d.StreamID = "stream";
  d.StreamEpoch = "epoch-1";
  d.PredecessorCursor = "cursor-1";
  d.PredecessorPosition = 1;
  // One event gives position 2 and a batch of 16 gives 17, both counted from predecessor position
  // 1. A single event at position 3 would leave a gap and is refused.
  d.Position = 1 + events;  // the events take the places after the predecessor
  d.CursorDigest = base::Sha256Hex(d.Cursor);
  // A single event must carry neither batch field, so they are set from two events up. The digest
  // needs the right shape here, because recomputing it is the handler's work and not the intake's.
  if (events > 1) {
    d.BatchEventCount = static_cast<uint16_t>(events);
    d.BatchDigest = kHexA;
  }
  return d;
}

// Builds the smallest acceptable staged checkpoint: one retained event with empty bytes and a file
// on the same stream and epoch as the delivery.
RemoteInboundDeliveryV2 Staged() {
  RemoteInboundDeliveryV2 d = Durable();
  proto::RemoteEvent& e = d.Events[0];
  e.Bytes = {};
  e.Lane = "retained";
  e.CheckpointCoverage = 3;
  e.CheckpointGeneration = kHexA;
  e.CheckpointAlignmentHash = kHexB;
  e.BodyDigest = kHexA;
  proto::RemoteStagedFileV1 s;
  s.ProtocolVersion = 1;
  s.TransferID = kHexB;
  // The lower limit is exclusive, so 4 MiB + 1 byte is the smallest size that passes.
  s.SealedBytes = (4u << 20) + 1;
  s.BodyDigest = kHexA;
  s.StreamID = d.StreamID;
  s.StreamEpoch = d.StreamEpoch;
  // Computed last because it covers the event and the staged file as they stand now. Changing a
  // covered field afterwards makes the digest stale, and the delivery is then refused unless
  // Rebind is called.
  s.BindingDigest = proto::RemoteStagedBindingDigest(e, s);
  d.StagedCheckpoint = s;
  return d;
}

// Recomputes the binding after an edit to the staged file, so that a case meets the rule it names
// and not a stale digest. The delivery must have a staged checkpoint and at least one event.
void Rebind(RemoteInboundDeliveryV2& d) {
  d.StagedCheckpoint->BindingDigest =
      proto::RemoteStagedBindingDigest(d.Events[0], *d.StagedCheckpoint);
}

// Splices id in as raw JSON: 1 gives a number, "7" with its quotes gives a text, null gives a null
// id, and an empty view leaves the member out altogether. Neither id nor method is escaped, so
// callers must pass text that is already valid.
template <class P>
std::string Frame(std::string_view method, std::string_view id, const P& params) {
  auto p = base::EncodeJson(params);
  // An encoding failure is recorded here, but EXPECT does not stop the function, so the
  // dereference below relies on the parameters being encodable.
  EXPECT_TRUE(p);
  std::string f = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) f += R"("id":)" + std::string(id) + ",";
  return f + R"("method":")" + std::string(method) + R"(","params":)" + *p + "}";
}

std::string V2(const RemoteInboundDeliveryV2& d, std::string_view id = "1") {
  return Frame("remote.inbound_v2", id, d);
}

// Runs each case against queues of its own, so bytes charged by one case cannot affect the next.
TEST(InboundIntake, DeliveryRules) {
  struct Case {
    std::string Name;
    // A function and not a ready string, so that the frames of up to 32 MiB are built one at a
    // time as the loop reaches them.
    std::function<std::string()> Frame;
    base::Error Want;  // empty: queued
  };
  // Makes a case's frame builder from a base delivery and one edit. The base is passed as a
  // function pointer, which carries no default argument, hence the explicit event count n.
  auto with = [](std::function<void(RemoteInboundDeliveryV2&)> edit,
                 RemoteInboundDeliveryV2 (*base_fn)(size_t) = Plain, size_t n = 1) {
    // Captures by value because the builder runs in the loop below, long after edit, base_fn and n
    // have gone out of scope.
    return [=] {
      RemoteInboundDeliveryV2 d = base_fn(n);
      edit(d);
      return V2(d);
    };
  };
  auto none = [](RemoteInboundDeliveryV2&) {};
  // Limits are tested in pairs, the last accepted value next to the first refused one: 100 and 101
  // events, delivery ids of 256 and 257 characters, cursors of 4096 and 4097, stream ids of 512
  // and 513, batches of 16 and 17. When a limit changes, both halves of its pair must move.
  const Case cases[] = {
      {"one event", with(none), {}},
      {"100 events", with(none, Plain, 100), {}},
      {"101 events", with(none, Plain, 101), ErrInboundEventLimit},
      {"no events", with(none, Plain, 0), ErrInboundEventLimit},
      {"event of 4 MiB", with([](auto& d) { d.Events[0].Bytes = Envelope(4u << 20); }), {}},
      {"event of 4 MiB + 1", with([](auto& d) { d.Events[0].Bytes = Envelope((4u << 20) + 1); }),
       ErrInboundEventByteLimit},
      {"page of 32 MiB",
       with(
           [](auto& d) {
             // Eight events of 4 MiB make exactly 32 MiB, which the page limit still admits, while
             // each event stays at its own limit.
             for (auto& e : d.Events) e.Bytes = Envelope(4u << 20);
           },
           Plain, 8),
       {}},
      {"page of 32 MiB + 1",
       with(
           [](auto& d) {
             for (auto& e : d.Events) e.Bytes = Envelope(4u << 20);
             // A ninth event with the one-byte value 1 takes the page to 32 MiB + 1. No single
             // event is over 4 MiB, so the page limit is what refuses it.
             d.Events.push_back(Event());
             d.Events.back().Bytes = base::RawJSON{"1"};
           },
           Plain, 8),
       ErrInboundPageByteLimit},
      {"delivery id of 256", with([](auto& d) { d.DeliveryID.assign(256, 'd'); }), {}},
      {"delivery id of 257", with([](auto& d) { d.DeliveryID.assign(257, 'd'); }),
       ErrInvalidInboundIdentity},
      {"delivery id with a space", with([](auto& d) { d.DeliveryID = "a b"; }),
       ErrInvalidInboundIdentity},
      {"delivery id beyond ASCII", with([](auto& d) { d.DeliveryID = "d\u00e9"; }),
       ErrInvalidInboundIdentity},
      {"empty cursor", with([](auto& d) { d.Cursor.clear(); }), ErrInvalidInboundIdentity},
      {"cursor of 4096", with([](auto& d) { d.Cursor.assign(4096, 'c'); }), {}},
      {"cursor of 4097", with([](auto& d) { d.Cursor.assign(4097, 'c'); }),
       ErrInvalidInboundIdentity},
      {"null id", [] { return V2(Plain(), "null"); }, ErrInboundV2IDRequired},
      {"no id", [] { return V2(Plain(), ""); }, ErrInboundV2IDRequired},
      {"text id", [] { return V2(Plain(), R"("7")"); }, {}},
      {"durable", with(none, Durable), {}},
      {"durable, upper-case cursor digest",
       with(
           [](auto& d) {
             // The digest still names the same bytes once upper-cased; it is refused because a
             // digest must be written in lower case.
             for (char& c : d.CursorDigest) c = static_cast<char>(std::toupper(c));
           },
           Durable),
       ErrInvalidDurableAdjacency},
      {"durable, digest of another cursor",
       with([](auto& d) { d.CursorDigest = base::Sha256Hex("other"); }, Durable),
       ErrInvalidDurableAdjacency},
      {"durable, position not after its predecessor",
       with([](auto& d) { d.Position = 3; }, Durable), ErrInvalidDurableAdjacency},
      {"durable, position 0",
       with(
           [](auto& d) {
             // Zero is refused as a position in itself, and it also does not follow the
             // predecessor at position 1.
             d.Position = 0;
             d.ProtocolVersion = 1;
           },
           Durable),
       ErrInvalidDurableAdjacency},
      {"durable, predecessor is the cursor",
       with([](auto& d) { d.PredecessorCursor = d.Cursor; }, Durable), ErrInvalidDurableAdjacency},
      {"durable, protocol version 2", with([](auto& d) { d.ProtocolVersion = 2; }, Durable),
       ErrInvalidDurableAdjacency},
      {"durable, stream id of 512",
       with([](auto& d) { d.StreamID.assign(512, 's'); }, Durable),
       {}},
      {"durable, stream id of 513", with([](auto& d) { d.StreamID.assign(513, 's'); }, Durable),
       ErrInvalidDurableAdjacency},
      {"only a stream id makes it durable", with([](auto& d) { d.StreamID = "s"; }),
       ErrInvalidDurableAdjacency},
      {"durable, two events without batch fields",
       with(
           [](auto& d) {
             // The positions still fit two events, 1 to 3, so the absence of both batch fields is
             // what breaks the rule. Two plain events pass without them.
             d.BatchEventCount = 0;
             d.BatchDigest.clear();
           },
           Durable, 2),
       ErrInvalidDurableAdjacency},
      {"two plain events", with(none, Plain, 2), {}},
      {"durable replayed batch of 2", with(none, Durable, 2), {}},
      {"durable replayed batch of 2 one place past its predecessor",
       with([](auto& d) { d.Position = d.PredecessorPosition + 1; }, Durable, 2),
       ErrInvalidDurableAdjacency},
      {"durable replayed batch of 16", with(none, Durable, 16), {}},
      {"durable replayed batch of 17", with(none, Durable, 17), ErrInvalidDurableAdjacency},
      {"batch count 3 for 2 events", with([](auto& d) { d.BatchEventCount = 3; }, Durable, 2),
       ErrInvalidDurableAdjacency},
      {"batch digest in upper case",
       with([](auto& d) { d.BatchDigest = std::string(64, 'A'); }, Durable, 2),
       ErrInvalidDurableAdjacency},
      {"one event with a batch count", with([](auto& d) { d.BatchEventCount = 1; }, Durable),
       ErrInvalidDurableAdjacency},
      {"staged checkpoint", [] { return V2(Staged()); }, {}},
      {"staged checkpoint with null bytes",
       [] {
         // An explicit JSON null counts as empty bytes. The loop below also checks that such an
         // entry leaves the queue with its bytes truly empty, so a consumer need not tell the two
         // forms apart.
         RemoteInboundDeliveryV2 d = Staged();
         d.Events[0].Bytes = base::RawJSON{"null"};
         return V2(d);
       },
       {}},
      {"staged checkpoint with bytes",
       [] {
         // Any real content beside a staged file is refused, even eight bytes that are far below
         // the event limit.
         RemoteInboundDeliveryV2 d = Staged();
         d.Events[0].Bytes = Envelope(8);
         return V2(d);
       },
       ErrInvalidStagedCheckpoint},
      {"staged file of 4 MiB",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         // Exactly 4 MiB falls outside the exclusive lower limit. Rebind keeps the binding digest
         // right, so the size alone is at fault.
         d.StagedCheckpoint->SealedBytes = 4u << 20;
         Rebind(d);
         return V2(d);
       },
       ErrInvalidStagedCheckpoint},
      {"staged file of 256 MiB",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         // The upper limit is inclusive, unlike the lower one: 256 MiB passes and one byte more
         // does not.
         d.StagedCheckpoint->SealedBytes = 256u << 20;
         Rebind(d);
         return V2(d);
       },
       {}},
      {"staged file of 256 MiB + 1",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         d.StagedCheckpoint->SealedBytes = (256u << 20) + 1;
         Rebind(d);
         return V2(d);
       },
       ErrInvalidStagedCheckpoint},
      {"staged file bound to another event",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         // Seq is among the fields the binding digest covers. Rebind is left out on purpose, so
         // the digest still speaks for the event as it was before.
         d.Events[0].Seq = 9;
         return V2(d);
       },
       ErrInvalidStagedCheckpoint},
      {"staged file of another stream",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         // The delivery is on epoch-1. After Rebind the digest matches the file again, which
         // leaves the differing epoch as the reason for the refusal.
         d.StagedCheckpoint->StreamEpoch = "epoch-0";
         Rebind(d);
         return V2(d);
       },
       ErrInvalidStagedCheckpoint},
      {"replayed batch with a staged checkpoint",
       [] {
         RemoteInboundDeliveryV2 d = Staged();
         // Two events also break the one-event rule of a staged delivery; the expected error shows
         // that adjacency is decided before the staged checkpoint is.
         d.Events.push_back(d.Events[0]);
         d.BatchEventCount = 2;
         d.BatchDigest = kHexA;
         return V2(d);
       },
       ErrInvalidDurableAdjacency},
      {"legacy, staged checkpoint null",
       [] {
         // For a legacy delivery a null staged checkpoint is the same as none. The frame has no id
         // either, which the legacy method allows.
         return std::string(R"({"jsonrpc":"2.0","method":"remote.inbound","params":)"
                            R"({"events":[{"event_id":"e"}],"staged_checkpoint":null}})");
       },
       {}},
      {"legacy, staged checkpoint present",
       [] {
         // An empty object already counts as a staged checkpoint being present, whatever it lacks,
         // and the legacy method cannot carry one.
         return std::string(R"({"jsonrpc":"2.0","method":"remote.inbound","params":)"
                            R"({"events":[{"event_id":"e"}],"staged_checkpoint":{}}})");
       },
       ErrStagedCheckpointRequiresV2},
      {"legacy, no events",
       [] {
         return std::string(
             R"({"jsonrpc":"2.0","id":3,"method":"remote.inbound","params":{"events":[]}})");
       },
       ErrInboundEventLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::FakeClock clock;
    InboundQueues q(clock);
    const std::string frame = c.Frame();
    // The closing quote is part of the search text, so "remote.inbound_v2" does not match and only
    // the legacy method name does.
    const bool legacy = frame.find("\"remote.inbound\"") != std::string::npos;
    base::Error err = q.EnqueueInbound(frame, legacy);
    // An empty Error means success, so this one comparison covers both the queued and the refused
    // cases.
    EXPECT_EQ(err, c.Want) << err.Message();
    if (!c.Want) {
      // The charge is the length of the whole frame, not the sum of the event bytes. The budget
      // stays charged until Release.
      EXPECT_EQ(q.InboundQueuedBytes(), static_cast<int64_t>(frame.size()));
      auto e = q.NextInbound();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Legacy, legacy);
      if (e->Delivery.StagedCheckpoint) {
        // Holds for both ways of sending no content, an event left with empty bytes and one with
        // an explicit null.
        EXPECT_EQ(e->Delivery.Events[0].Bytes.Bytes, "");
      }
      q.Release(*e);
      EXPECT_EQ(q.InboundQueuedBytes(), 0);
    } else {
      // A refusal at any stage must leave nothing charged; a leaked charge would shrink the budget
      // for good, since no consumer ever gets an entry to release.
      EXPECT_EQ(q.InboundQueuedBytes(), 0);
    }
  }
}

// A frame whose params have the wrong type is refused with the decoder's own error and not with
// one of the intake's constants. Params that are missing, or an array where an object is due, are
// refused too.
TEST(InboundIntake, ParamsThatDoNotDecodeAreRefused) {
  base::FakeClock clock;
  InboundQueues q(clock);
  base::Error err = q.EnqueueInbound(
      R"({"jsonrpc":"2.0","id":1,"method":"remote.inbound_v2","params":{"events":"x"}})", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("json: cannot unmarshal string")) << err.Message();
  EXPECT_TRUE(q.EnqueueInbound(R"({"jsonrpc":"2.0","id":1,"method":"remote.inbound_v2"})", false));
  EXPECT_TRUE(q.EnqueueFinalize(R"({"id":1,"params":[]})"));
}

// A delivery frame of exactly n bytes.
std::string FrameOfSize(size_t n) {
  // Measures the frame around a two-byte envelope, then sizes the envelope to fill the rest. This
  // works because the filler letters need no JSON escaping, so each added byte lengthens the frame
  // by one. n must be at least the overhead plus 2, or the unsigned subtractions wrap around.
  RemoteInboundDeliveryV2 d = Plain();
  d.Events[0].Bytes = Envelope(2);
  const size_t overhead = V2(d).size() - 2;
  d.Events[0].Bytes = Envelope(n - overhead);
  std::string f = V2(d);
  EXPECT_EQ(f.size(), n);
  return f;
}

// Fills the byte budget with few entries: 16 frames of 4 MiB reach 64 MiB while the 64-entry limit
// stays far off, so the refusals here come from bytes alone.
TEST(InboundIntake, QueueBudgetChargesWholeFrames) {
  base::FakeClock clock;
  InboundQueues q(clock);
  const std::string four = FrameOfSize(4u << 20);
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(q.EnqueueInbound(four, false));
  EXPECT_EQ(q.InboundQueuedBytes(), 60 << 20);
  // 60 MiB are charged, so this frame would make 64 MiB + 1. Its event stays below 4 MiB because
  // the surrounding fields take part of the frame, so the event limit does not step in first.
  EXPECT_EQ(q.EnqueueInbound(FrameOfSize((4u << 20) + 1), false), ErrInboundQueueByteLimit);
  // Lands on exactly 64 MiB, which is still allowed. It also shows that the refusal just before
  // left no charge behind.
  EXPECT_FALSE(q.EnqueueInbound(four, false));
  EXPECT_EQ(q.InboundQueuedBytes(), kMaxInboundQueuedBytes);
  // The fields around the events count too: even a small delivery is refused now.
  EXPECT_EQ(q.EnqueueInbound(FrameOfSize(4096), false), ErrInboundQueueByteLimit);
  auto e = q.NextInbound();
  ASSERT_TRUE(e);
  // Taking an entry out does not free its bytes; Release does. The budget falls back to 60 MiB and
  // the 4096-byte frame now fits.
  q.Release(*e);
  EXPECT_FALSE(q.EnqueueInbound(FrameOfSize(4096), false));
}

// The frames are small, so the entry limit is reached long before the byte limit and the intake
// has to wait for room.
TEST(InboundIntake, FullQueueWaits100msThenIsSaturated) {
  base::FakeClock clock;
  InboundQueues q(clock);
  const std::string small = V2(Plain());
  for (size_t i = 0; i < kInboundQueueCapacity; ++i) ASSERT_FALSE(q.EnqueueInbound(small, false));
  const int64_t before = q.InboundQueuedBytes();
  // The call blocks while it waits for room, so it runs on another thread and leaves this one free
  // to move the clock.
  auto refused = std::async(std::launch::async, [&] { return q.EnqueueInbound(small, false); });
  // The clock must not move before the waiting call has set its timer; otherwise the advance would
  // be lost and the timer would fall due later than the test expects.
  clock.BlockUntilTimers(1);
  clock.Advance(kInboundQueueWait - std::chrono::nanoseconds(1));
  // At 100 ms less one nanosecond the call must still be waiting. The 20 ms are real time, giving
  // a timer that fired too early the chance to show itself.
  EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(refused.get(), ErrInboundQueueSaturated);
  // The frame that found no room must not remain charged.
  EXPECT_EQ(q.InboundQueuedBytes(), before);

  // Room made within the wait lets the delivery in.
  auto queued = std::async(std::launch::async, [&] { return q.EnqueueInbound(small, false); });
  // From here the clock stands still, so the wait cannot run out: the call succeeds because
  // NextInbound takes an entry and frees a place.
  clock.BlockUntilTimers(1);
  auto e = q.NextInbound();
  ASSERT_TRUE(e);
  q.Release(*e);
  EXPECT_FALSE(queued.get());
}

// Valid evidence for one materialised event, and the base the other single-event builders start
// from. It sets no lane, batch field or no-op field, since those bring rules of their own.
proto::RemoteInboundFinalizeEvidenceV1 Evidence() {
  proto::RemoteInboundFinalizeEvidenceV1 e;
  e.ProtocolVersion = 1;
  e.FinalizeKind = "canonical_materialize";
  e.RemoteIdentity = "relay";
  e.DeliveryID = "delivery-1";
  e.StreamID = "stream";
  e.StreamEpoch = "epoch-1";
  e.Cursor = "cursor-2";
  e.CursorDigest = base::Sha256Hex(e.Cursor);
  e.Position = 2;
  e.Kind = "memory";
  e.ArtifactID = "art";
  e.WireEventID = "ev";
  e.WireEventHash = kHexA;
  e.BodyDigest = kHexB;
  e.EventType = "update";
  e.Origin = "dev-a";
  e.CanonicalEventID = "canon-1";
  e.CanonicalHash = kHexA;
  return e;
}

// A delivery answered by a relay checkpoint: a canonical materialisation with its coverage plan.
proto::RemoteInboundFinalizeEvidenceV1 Covered() {
  proto::RemoteInboundFinalizeEvidenceV1 e = Evidence();
  e.FinalizeKind = "checkpoint_covered_materialize";
  e.CheckpointCoveragePlan = "W3siaW5kZXgiOjB9XQ";
  e.CheckpointCoverageDigest = kHexB;
  return e;
}

// A no-op wrote no canonical event, so both canonical fields must be empty, and a reason, a header
// digest and a signer take their place.
proto::RemoteInboundFinalizeEvidenceV1 Noop() {
  proto::RemoteInboundFinalizeEvidenceV1 e = Evidence();
  e.FinalizeKind = "authenticated_noop";
  e.CanonicalEventID.clear();
  e.CanonicalHash.clear();
  e.NoopReason = "not_recipient";
  e.AuthenticatedHeaderDigest = kHexA;
  // The signer is split at its last colon, so the name here is device:with:colons and the 64
  // digits after it are the digest.
  e.AuthenticatedSignerIdentity = "device:with:colons:" + kHexB;
  return e;
}

// A replayed batch of two that wrote one canonical event.
proto::RemoteInboundFinalizeEvidenceV1 Batch() {
  // Starts from an empty value and not from Evidence, because a batch must leave the single-event
  // fields unset: naming an artifact or giving a sequence makes it invalid.
  proto::RemoteInboundFinalizeEvidenceV1 e;
  e.ProtocolVersion = 1;
  e.FinalizeKind = "canonical_batch_materialize";
  e.RemoteIdentity = "relay";
  e.DeliveryID = "delivery-1";
  e.StreamID = "stream";
  e.StreamEpoch = "epoch-1";
  e.Cursor = "cursor-3";
  e.CursorDigest = base::Sha256Hex(e.Cursor);
  e.Position = 3;
  e.NamespaceID = "ns";
  e.BatchEventCount = 2;
  e.BatchDigest = kHexA;
  e.BatchResultDigest = kHexB;
  // Plan and digest come from the same encoder call and must be stored together, as a plan is
  // refused when the digest beside it is another's.
  auto plan = proto::EncodeRemoteBatchMaterializationPlan(
      std::vector<proto::RemoteBatchMaterializationEntryV1>{{"memory", "art", "canon-1", kHexA}});
  EXPECT_TRUE(plan);
  e.BatchMaterializationPlan = plan->Plan;
  e.BatchMaterializationDigest = plan->Digest;
  return e;
}

proto::RemoteInboundFinalizeEvidenceV1 BatchNoop() {
  proto::RemoteInboundFinalizeEvidenceV1 e = Batch();
  // Changes the kind and the plan together. An empty plan is valid for a batch no-op alone, and a
  // plan with an entry is not valid for one.
  e.FinalizeKind = "authenticated_batch_noop";
  auto plan = proto::EncodeRemoteBatchMaterializationPlan(
      std::vector<proto::RemoteBatchMaterializationEntryV1>{});
  EXPECT_TRUE(plan);
  e.BatchMaterializationPlan = plan->Plan;
  e.BatchMaterializationDigest = plan->Digest;
  return e;
}

// Sends evidence through EnqueueFinalize, so the encoding, the decoding and the check are covered
// together. Whichever rule is broken, the answer is the same error.
TEST(InboundIntake, FinalizeEvidence) {
  using E = proto::RemoteInboundFinalizeEvidenceV1;
  struct Case {
    std::string Name;
    std::function<E()> Evidence;
    bool Valid;
  };
  // Makes a case from a base and one edit, captured by value because the closure is called after
  // edit has returned.
  auto edit = [](std::function<void(E&)> f, E (*base_fn)() = Evidence) {
    return [=] {
      E e = base_fn();
      f(e);
      return e;
    };
  };
  // The batch of 16 keeps the one-entry plan and is accepted: the number of plan entries need not
  // equal the number of events.
  const Case cases[] = {
      {"materialize", Evidence, true},
      {"noop", Noop, true},
      {"checkpoint covered", Covered, true},
      {"checkpoint covered without a plan",
       edit([](E& e) { e.CheckpointCoveragePlan.clear(); }, Covered), false},
      {"checkpoint covered, plan digest not a digest",
       edit([](E& e) { e.CheckpointCoverageDigest = "d"; }, Covered), false},
      {"checkpoint covered without a canonical hash",
       edit([](E& e) { e.CanonicalHash.clear(); }, Covered), false},
      {"position 0", edit([](E& e) { e.Position = 0; }), false},
      {"protocol 2", edit([](E& e) { e.ProtocolVersion = 2; }), false},
      {"unknown kind", edit([](E& e) { e.FinalizeKind = "other"; }), false},
      {"origin missing", edit([](E& e) { e.Origin.clear(); }), false},
      {"lane of 128", edit([](E& e) { e.Lane.assign(128, 'l'); }), true},
      {"lane of 129", edit([](E& e) { e.Lane.assign(129, 'l'); }), false},
      {"retained without alignment hash", edit([](E& e) { e.Lane = "retained"; }), false},
      {"retained with alignment hash", edit([](E& e) {
         // The retained lane and the alignment hash belong together: retained without the hash is
         // refused, and so is the hash on the live lane.
         e.Lane = "retained";
         e.CheckpointAlignmentHash = kHexA;
       }),
       true},
      {"live with alignment hash", edit([](E& e) {
         e.Lane = "live";
         e.CheckpointAlignmentHash = kHexA;
       }),
       false},
      {"parent hash not a digest", edit([](E& e) { e.ParentHash = "p"; }), false},
      {"cursor digest of another cursor", edit([](E& e) { e.CursorDigest = kHexA; }), false},
      {"materialize with noop reason", edit([](E& e) { e.NoopReason = "not_recipient"; }), false},
      {"materialize, clear", edit([](E& e) { e.Clear = true; }), false},
      {"noop with canonical hash", edit([](E& e) { e.CanonicalHash = kHexA; }, Noop), false},
      {"noop, signer without digest",
       edit([](E& e) { e.AuthenticatedSignerIdentity = "device"; }, Noop), false},
      {"noop, signer colon first",
       edit([](E& e) { e.AuthenticatedSignerIdentity = ":" + kHexA; }, Noop), false},
      {"noop, signer digest upper case",
       edit([](E& e) { e.AuthenticatedSignerIdentity = "d:" + std::string(64, 'A'); }, Noop),
       false},
      {"noop, other reason", edit([](E& e) { e.NoopReason = "other"; }, Noop), false},
      {"batch", Batch, true},
      {"batch noop", BatchNoop, true},
      {"batch of 16", edit([](E& e) { e.BatchEventCount = 16; }, Batch), true},
      {"batch of 17", edit([](E& e) { e.BatchEventCount = 17; }, Batch), false},
      {"batch of 1", edit([](E& e) { e.BatchEventCount = 1; }, Batch), false},
      {"batch kind without a count", edit([](E& e) { e.BatchEventCount = 0; }, Batch), false},
      {"single kind with a batch count",
       edit([](E& e) { e.FinalizeKind = "canonical_materialize"; }, Batch), false},
      {"batch without its result digest", edit([](E& e) { e.BatchResultDigest.clear(); }, Batch),
       false},
      {"batch digest in upper case",
       edit([](E& e) { e.BatchDigest = std::string(64, 'A'); }, Batch), false},
      {"batch naming an artifact", edit([](E& e) { e.ArtifactID = "art"; }, Batch), false},
      {"batch with a sequence", edit([](E& e) { e.Sequence = 1; }, Batch), false},
      {"batch plan of another digest",
       edit([](E& e) { e.BatchMaterializationDigest = kHexA; }, Batch), false},
      {"batch materialisation with an empty plan",
       edit([](E& e) { e.FinalizeKind = "canonical_batch_materialize"; }, BatchNoop), false},
      {"batch noop with an entry",
       edit([](E& e) { e.FinalizeKind = "authenticated_batch_noop"; }, Batch), false},
      {"batch with a coverage plan",
       edit(
           [](E& e) {
             // Unlike the fixed text in Covered, this plan comes from the encoder with its
             // matching digest, which a batch needs because its coverage plan is decoded.
             proto::RemoteCheckpointCoverageEntryV1 entry;
             entry.Index = 1;
             auto plan = proto::EncodeRemoteCheckpointCoveragePlan({entry});
             ASSERT_TRUE(plan);
             e.CheckpointCoveragePlan = plan->Plan;
             e.CheckpointCoverageDigest = plan->Digest;
           },
           Batch),
       true},
      {"batch coverage plan without its digest",
       edit([](E& e) { e.CheckpointCoveragePlan = "W3siaW5kZXgiOjB9XQ"; }, Batch), false},
      {"batch coverage plan that does not decode",
       edit(
           [](E& e) {
             // The same plan and digest pass in Covered; a batch is held to the stricter rule and
             // refuses them.
             e.CheckpointCoveragePlan = "W3siaW5kZXgiOjB9XQ";
             e.CheckpointCoverageDigest = kHexB;
           },
           Batch),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::FakeClock clock;
    InboundQueues q(clock);
    proto::RemoteInboundFinalizeV1Params p;
    p.Evidence = c.Evidence();
    const std::string frame = Frame("remote.inbound_finalize_v1", "\"f-1\"", p);
    EXPECT_EQ(q.EnqueueFinalize(frame), c.Valid ? base::Error() : ErrInvalidFinalizeEvidence);
    // A queued request is charged its whole frame, a refused one nothing.
    EXPECT_EQ(q.FinalizeQueuedBytes(), c.Valid ? static_cast<int64_t>(frame.size()) : 0);
  }
  base::FakeClock clock;
  InboundQueues q(clock);
  proto::RemoteInboundFinalizeV1Params p;
  // The evidence is valid, so the null id is the sole reason for the refusal: without an id there
  // is nothing to address the answer to.
  p.Evidence = Evidence();
  EXPECT_EQ(q.EnqueueFinalize(Frame("remote.inbound_finalize_v1", "null", p)),
            ErrFinalizeIDRequired);
}

// An accepted result must set exactly one flag, suit the kind of evidence and give no reason. A
// refusal must set no flag and give a reason of 1 to 96 characters without spaces. "Already
// finalized" suits both kinds.
TEST(InboundChecks, FinalizeResult) {
  using R = proto::RemoteInboundFinalizeV1Result;
  struct Case {
    std::string Name;
    R Result;
    // ForMaterialize is the expectation for single, checkpoint-covered and batch materialisations
    // alike; ForNoop is the one for single and batch no-ops.
    bool ForMaterialize, ForNoop;
  } cases[] = {
      {"materialized", R{true, true, false, false, ""}, true, false},
      {"noop finalized", R{true, false, true, false, ""}, false, true},
      {"already finalized", R{true, false, false, true, ""}, true, true},
      {"two flags", R{true, true, false, true, ""}, false, false},
      {"no flag", R{true, false, false, false, ""}, false, false},
      {"accepted with a reason", R{true, false, false, true, "x"}, false, false},
      {"refused with a reason", R{false, false, false, false, "busy"}, true, true},
      {"refused without a reason", R{false, false, false, false, ""}, false, false},
      {"refused with a flag", R{false, true, false, false, "busy"}, false, false},
      {"refused, reason of 96", R{false, false, false, false, std::string(96, 'r')}, true, true},
      {"refused, reason of 97", R{false, false, false, false, std::string(97, 'r')}, false, false},
      {"refused, reason with a space", R{false, false, false, false, "a b"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ValidInboundFinalizeResult(Evidence(), c.Result), c.ForMaterialize);
    EXPECT_EQ(ValidInboundFinalizeResult(Covered(), c.Result), c.ForMaterialize);
    EXPECT_EQ(ValidInboundFinalizeResult(Noop(), c.Result), c.ForNoop);
    EXPECT_EQ(ValidInboundFinalizeResult(Batch(), c.Result), c.ForMaterialize);
    EXPECT_EQ(ValidInboundFinalizeResult(BatchNoop(), c.Result), c.ForNoop);
  }
}

// ---- through the proxy ----

struct Connected {
  SocketPeer Peer;
  // Declared after Peer so that it is destroyed first, while the peer it is connected to still
  // exists.
  std::unique_ptr<RemoteProxy> Proxy;

  explicit Connected(base::Clock* clock = nullptr) {
    auto stream = Peer.Stream();
    // OpenRemote does not return until its first request is answered, so the plug-in's side has to
    // run on a thread of its own.
    std::thread plugin([&] {
      proto::Request req;
      EXPECT_FALSE(base::DecodeJson(Peer.ReadLine(), &req));
      // Puts the id back exactly as it was received, so the answer is matched to the request
      // whatever form the id has.
      Peer.Send(R"({"jsonrpc":"2.0","id":)" + req.ID.Bytes +
                R"(,"result":{"plugin_name":"p","plugin_version":"1","abi_version":"1"}})");
    });
    RemoteOptions opts;
    opts.Clock = clock;
    auto p = OpenRemote(base::Background(), stream, "dev-1", "0.9", opts);
    plugin.join();
    EXPECT_TRUE(p);
    if (p) Proxy = std::move(*p);
  }
};

// With no handler installed, a delivery still gets one retryable outcome per event, so its two
// events give indexes 0 and 1, and a finalize request is answered as not accepted.
TEST(InboundAnswers, DefaultsWithoutHandlersAndIdBytesUnchanged) {
  Connected c;
  ASSERT_TRUE(c.Proxy);
  c.Peer.Send(V2(Plain(2), R"("7")"));
  EXPECT_EQ(c.Peer.ReadLine(),
            R"({"jsonrpc":"2.0","id":"7","result":{"delivery_id":"delivery-1","outcomes":[)"
            R"({"index":0,"disposition":"retryable","reason_code":"handler-unavailable"},)"
            R"({"index":1,"disposition":"retryable","reason_code":"handler-unavailable"}]}})");
  proto::RemoteInboundFinalizeV1Params p;
  p.Evidence = Evidence();
  // The id is an object with odd spacing and an escaped letter. It must come back unchanged, which
  // would fail if the id were decoded and encoded again.
  c.Peer.Send(Frame("remote.inbound_finalize_v1", R"({"k": [1, "\u0041"]})", p));
  EXPECT_EQ(c.Peer.ReadLine(), R"({"jsonrpc":"2.0","id":{"k": [1, "\u0041"]},"result":)"
                               R"({"accepted":false,"reason_code":"handler-unavailable"}})");
}

TEST(InboundAnswers, HandlersAnswerInOrderAndInvalidResultsAreReplaced) {
  // Declared before the connection, so that these outlive the proxy whose workers call the
  // handlers that refer to them.
  std::vector<std::string> written;
  std::mutex mu;
  std::promise<void> legacy_seen;
  Connected c;
  ASSERT_TRUE(c.Proxy);
  c.Proxy->OnInbound([&](std::vector<proto::RemoteEvent> events) {
    EXPECT_EQ(events.size(), 1u);
    // A promise can be set once, and a second call would throw; this test sends exactly one legacy
    // delivery.
    legacy_seen.set_value();
  });
  c.Proxy->OnInboundV2([](const RemoteInboundDeliveryV2& d) {
    proto::RemoteInboundAckV2 ack;
    ack.DeliveryID = d.DeliveryID;
    ack.NextCursor = d.Cursor;
    return ack;
  });
  c.Proxy->OnInboundV2ResponseWritten([&](const proto::RemoteInboundAckV2& ack) {
    std::lock_guard lock(mu);
    written.push_back(ack.DeliveryID);
  });
  c.Proxy->OnInboundFinalizeV1([](const proto::RemoteInboundFinalizeV1Params& p) {
    proto::RemoteInboundFinalizeV1Result r;
    r.Accepted = true;
    // Materialized is not an answer to a no-op finalize.
    r.Materialized = true;
    (void)p;
    return r;
  });
  for (int i = 0; i < 3; ++i) {
    RemoteInboundDeliveryV2 d = Plain();
    d.DeliveryID = "d" + std::to_string(i);
    c.Peer.Send(V2(d, std::to_string(10 + i)));
  }
  // One worker serves the queue, so the answers for ids 10, 11 and 12 arrive in the order the
  // deliveries were sent.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.Peer.ReadLine(), R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
                                     R"(,"result":{"delivery_id":"d)" + std::to_string(i) +
                                     R"(","outcomes":[],"next_cursor":"cursor-2"}})");
  }
  proto::RemoteInboundFinalizeV1Params p;
  // The handler claims a materialisation, which does not suit a no-op, so the proxy sends its own
  // refusal in place of the handler's result.
  p.Evidence = Noop();
  c.Peer.Send(Frame("remote.inbound_finalize_v1", "4", p));
  EXPECT_EQ(
      c.Peer.ReadLine(),
      R"({"jsonrpc":"2.0","id":4,"result":{"accepted":false,"reason_code":"handler-invalid-result"}})");
  c.Peer.Send(
      R"({"jsonrpc":"2.0","method":"remote.inbound","params":{"events":[{"event_id":"e"}]}})");
  // A legacy delivery gets no answer that could be read here, so the promise is the sign that its
  // handler has run.
  legacy_seen.get_future().wait();
  // The peer can read an answer before the callback for it has run. Ending the proxy first makes
  // the list complete and lets it be read without the mutex.
  c.Proxy.reset();
  EXPECT_EQ(written, (std::vector<std::string>{"d0", "d1", "d2"}));
}

TEST(InboundAnswers, RefusedDeliveryClosesTheConnection) {
  Connected c;
  ASSERT_TRUE(c.Proxy);
  // Keeps a call pending while the connection ends, because its error is where the reason can be
  // seen. Reading the request from the peer makes sure the call is under way before the bad
  // delivery is sent.
  auto call = std::async(std::launch::async, [&] { return c.Proxy->Status(base::Background()); });
  (void)c.Peer.ReadLine();
  c.Peer.Send(V2(Plain(101)));
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "transport closed: plugin/proxy: inbound page exceeds event limit");
  // The message has gained a prefix, but the original error must still be found inside it.
  EXPECT_TRUE(base::Is(r.error(), ErrInboundEventLimit));
  EXPECT_EQ(c.Peer.ReadLine(), "");  // no answer, and the stream is closed
}

TEST(InboundAnswers, BlockedHandlerAndFullQueueSaturateAfter100ms) {
  base::FakeClock clock;
  // The handler's state outlives the proxy, whose worker may still wait on it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  Connected c(&clock);
  ASSERT_TRUE(c.Proxy);
  c.Proxy->OnInboundV2([&](const RemoteInboundDeliveryV2& d) {
    // The handler runs again for the queued deliveries once it is released, and setting the
    // promise a second time would throw.
    if (first.exchange(false)) entered.set_value();
    released.wait();
    proto::RemoteInboundAckV2 ack;
    ack.DeliveryID = d.DeliveryID;
    return ack;
  });
  auto call = std::async(std::launch::async, [&] { return c.Proxy->Status(base::Background()); });
  (void)c.Peer.ReadLine();
  c.Peer.Send(V2(Plain()));  // taken by the worker, which blocks
  // The worker must have taken the first delivery before more are sent. Then the next 64 fill the
  // queue exactly, and the one after them, the 66th in all, finds no room.
  entered.get_future().wait();
  for (size_t i = 0; i < kInboundQueueCapacity; ++i) c.Peer.Send(V2(Plain()));
  c.Peer.Send(V2(Plain()));  // no room
  // Waits until the read task is timing its wait for room, so that the full 100 ms advance counts
  // against it.
  clock.BlockUntilTimers(1);
  clock.Advance(kInboundQueueWait);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transport closed: plugin/proxy: inbound queue saturated");
  // Lets the blocked worker go on, so that the proxy can be torn down when the test ends.
  release.set_value();
}

}  // namespace
}  // namespace torvelin::plugin::proxy
