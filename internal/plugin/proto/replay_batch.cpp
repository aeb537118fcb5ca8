/*
 * Hashes deliveries, plan lists and staged files with SHA-256 over byte strings built in one fixed
 * way. For a batch, the delivery is copied into preimage records, written as JSON and hashed
 * behind a domain and a NUL. The two plan kinds share one path: PlanJSON writes a list and reads
 * it back before it becomes base64, and DecodePlan checks size and digest before ReadPlanJSON
 * parses. The staged digest uses no JSON and feeds its fields straight to the hash. No state is
 * kept between calls, so they can come in any order.
 */
#include "internal/plugin/proto/replay_batch.h"

#include <array>
#include <span>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"

namespace torvelin::plugin::proto {

// The header's extern declaration gives this const external linkage; without it a const at
// namespace scope would be local to this file, and callers could not compare their errors with it.
const base::Error ErrInvalidReplayBatch = base::NewError("plugin/proto: invalid replay batch");

namespace {

// A domain ties a digest to its purpose: the same JSON hashed under another domain gives another
// digest, so one kind cannot stand in for the other. Editing a text here changes the digests made
// with it.
constexpr std::string_view kReplayBatchDomain = "torvelin/redaction-safe-replay-batch/v1";
constexpr std::string_view kCoverageDomain = "torvelin/checkpoint-covered-finalize/v1";
constexpr std::string_view kStagedBindingDomain = "torvelin/remote-staged-checkpoint/v1";
constexpr size_t kMinBatchEvents = 2;
constexpr size_t kMaxBatchEvents = 16;
constexpr size_t kMaxPlanEntries = 16;
// Counted in bytes of JSON, before base64: 65,536 bytes become a plan text of 87,382 characters.
constexpr size_t kMaxPlanBytes = 65536;
// The last place in a delivery of kMaxBatchEvents events (16 - 1), so the two limits belong
// together.
constexpr uint32_t kMaxCoverageIndex = 15;

// One event of the batch digest's preimage.
struct ReplayBatchDigestEvent {
  std::string ProjectID;
  uint64_t ProjectAuthorizationGeneration = 0;
  uint64_t AccessGeneration = 0;
  Bytes32 AccessSetHash{};
  Bytes32 SecurityBarrierID{};
  uint64_t SecurityGeneration = 0;
  std::string KeyMode;
  uint64_t KeyVersion = 0;
  uint64_t CheckpointCoverage = 0;
  std::string CheckpointGeneration;
  std::string NamespaceID;
  std::string BranchID;
  std::string ArtifactID;
  std::string EventID;
  std::string ParentHash;
  std::string CheckpointAlignmentHash;
  std::string EventHash;
  std::string BodyDigest;
  std::string Kind;
  std::string EventType;
  int64_t TimestampUnixNano = 0;
  uint64_t Sequence = 0;
  std::string Origin;
  std::string SourceAgent;
  std::string Lane;
  bool Clear = false;
  ByteString Payload;  // the event's bytes exactly as received; null without bytes

  // A key marked kOmitEmpty disappears when its member is empty or zero, while the others are
  // written regardless: an event without lane and branch has no "lane" key but does have
  // "branch_id":"". Adding, moving or re-flagging a field changes the preimage, and so the digest
  // that both sides must agree on.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = ReplayBatchDigestEvent;
    return std::tuple{
        Field("project_id", &R::ProjectID, kOmitEmpty),
        Field("project_authorization_generation", &R::ProjectAuthorizationGeneration, kOmitEmpty),
        Field("access_generation", &R::AccessGeneration, kOmitEmpty),
        Field("access_set_hash", &R::AccessSetHash),
        Field("security_barrier_id", &R::SecurityBarrierID),
        Field("security_generation", &R::SecurityGeneration, kOmitEmpty),
        Field("key_mode", &R::KeyMode, kOmitEmpty),
        Field("key_version", &R::KeyVersion, kOmitEmpty),
        Field("checkpoint_coverage", &R::CheckpointCoverage, kOmitEmpty),
        Field("checkpoint_generation", &R::CheckpointGeneration, kOmitEmpty),
        Field("namespace_id", &R::NamespaceID),
        Field("branch_id", &R::BranchID),
        Field("artifact_id", &R::ArtifactID),
        Field("event_id", &R::EventID),
        Field("parent_hash", &R::ParentHash, kOmitEmpty),
        Field("checkpoint_alignment_hash", &R::CheckpointAlignmentHash, kOmitEmpty),
        Field("event_hash", &R::EventHash, kOmitEmpty),
        Field("body_digest", &R::BodyDigest),
        Field("kind", &R::Kind),
        Field("event_type", &R::EventType),
        Field("timestamp_unix_nano", &R::TimestampUnixNano),
        Field("sequence", &R::Sequence),
        Field("origin", &R::Origin),
        Field("source_agent", &R::SourceAgent, kOmitEmpty),
        Field("lane", &R::Lane, kOmitEmpty),
        Field("clear", &R::Clear, kOmitEmpty),
        Field("payload", &R::Payload)};
  }
};

// The batch digest's preimage; no key is left out.
struct ReplayBatchDigestBinding {
  uint16_t ProtocolVersion = 0;
  std::string StreamID;
  std::string StreamEpoch;
  std::string PredecessorCursor;
  uint64_t PredecessorPosition = 0;
  std::string Cursor;
  std::string CursorDigest;
  uint64_t Position = 0;
  std::vector<ReplayBatchDigestEvent> Events;

  static constexpr auto Fields() {
    using base::Field;
    using R = ReplayBatchDigestBinding;
    return std::tuple{Field("protocol_version", &R::ProtocolVersion),
                      Field("stream_id", &R::StreamID),
                      Field("stream_epoch", &R::StreamEpoch),
                      Field("predecessor_cursor", &R::PredecessorCursor),
                      Field("predecessor_position", &R::PredecessorPosition),
                      Field("cursor", &R::Cursor),
                      Field("cursor_digest", &R::CursorDigest),
                      Field("position", &R::Position),
                      Field("events", &R::Events)};
  }
};

// Nanoseconds since 1970 of t, or nullopt when they do not fit in int64 (before
// 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z).
std::optional<int64_t> UnixNanosChecked(const base::Time& t) {
  int64_t sec = t.UnixSeconds();
  int64_t nsec = t.Nanosecond();
  // Borrow a second before 1970, so that the earliest representable instant does not overflow
  // on the way.
  if (sec < 0 && nsec > 0) {
    // Half a second before 1970 arrives as -1 s and 500000000 ns and becomes 0 s and -500000000
    // ns. For the earliest instant, -9223372037 s and 145224192 ns become -9223372036 s and
    // -854775808 ns, which sum to exactly the int64 minimum; multiplying the unborrowed seconds
    // would already overflow.
    sec += 1;
    nsec -= 1000000000;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nsec, &ns)) {
    return std::nullopt;
  }
  return ns;
}

// The NUL marks where the domain ends. As the domains hold no NUL themselves, no other split of
// the same bytes into domain and JSON is possible.
std::string DigestHex(std::string_view domain, std::string_view json) {
  base::Sha256 h;
  h.Update(domain);
  h.Update(std::string_view("\0", 1));
  h.Update(json);
  return base::HexEncode(h.Finish());
}

// The list a plan's JSON holds: only the entry's keys, and written back exactly as it stands (so
// no other key order, case, white space, escapes, duplicates or trailing content).
template <class L>
base::Result<L> ReadPlanJSON(std::string_view json) {
  base::JsonReadOptions options;
  options.RejectUnknownFields = true;
  L list;
  // A true result of DecodeJson is an error, so this branch is the failed parse.
  if (base::DecodeJson(json, &list, options)) return std::unexpected(ErrInvalidReplayBatch);
  auto again = base::EncodeJson(list);
  // The comparison does the strict part: whatever spelling the parser tolerated, the writer yields
  // only its own. A missing key is refused too, because the plan entries have no omit-empty fields
  // and the writer would put the key back.
  if (!again || *again != json) return std::unexpected(ErrInvalidReplayBatch);
  return list;
}

// The JSON of a plan's list, within the plan size. A list its own reader would refuse (a text
// that is not UTF-8 comes back as U+FFFD) is refused here, so that no plan is handed out that no
// one can read.
template <class L>
base::Result<std::string> PlanJSON(const L& list) {
  auto json = base::EncodeJson(list);
  if (!json || json->empty() || json->size() > kMaxPlanBytes || !ReadPlanJSON<L>(*json)) {
    return std::unexpected(ErrInvalidReplayBatch);
  }
  return json;
}

// A plan's list: its bytes decode from the plan text, digest to exactly `digest` (hashed by
// digest_of) and are read by ReadPlanJSON.
template <class L, class DigestOf>
base::Result<L> DecodePlan(std::string_view plan, std::string_view digest, DigestOf digest_of) {
  // Size is checked on the decoded bytes, and the digest before the parse, so JSON that does not
  // match its digest does not reach the parser.
  auto bytes = base::Base64RawURLDecode(plan);
  if (!bytes || bytes->empty() || bytes->size() > kMaxPlanBytes) {
    return std::unexpected(ErrInvalidReplayBatch);
  }
  // The view borrows from bytes, which lives until the return; the list handed back owns its
  // strings.
  std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (digest_of(json) != digest) return std::unexpected(ErrInvalidReplayBatch);
  return ReadPlanJSON<L>(json);
}

// Shared by the encoder and the decoder of coverage plans, so both accept the same lists.
bool ValidCoverageEntries(const std::vector<RemoteCheckpointCoverageEntryV1>& entries) {
  if (entries.empty() || entries.size() > kMaxPlanEntries) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Index > kMaxCoverageIndex) return false;
    // Strict order also rules out duplicates: 0, 2, 2 stops at the third entry. Gaps such as 0, 15
    // are fine. The test on i keeps the first entry from looking at one before it.
    if (i > 0 && entries[i].Index <= entries[i - 1].Index) return false;
  }
  return true;
}

std::string CoverageDigest(std::string_view json) { return DigestHex(kCoverageDomain, json); }

// Feeds of the staged binding digest: a text as its 8-byte big-endian length and its bytes, an
// unsigned integer as 8 bytes big-endian.
void StagedHashU64(base::Sha256& h, uint64_t v) {
  std::array<uint8_t, 8> b;
  // Fills from the last byte backwards, taking the low byte each time: 0x0102 puts 2 in b[7] and 1
  // in b[6], and the rest become 0.
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  h.Update(b);
}
void StagedHashString(base::Sha256& h, std::string_view s) {
  // The length in front keeps neighbouring texts apart: without it "ab", "c" and "a", "bc" would
  // feed the same bytes.
  StagedHashU64(h, s.size());
  h.Update(s);
}

}  // namespace

base::Result<std::string> RemoteReplayBatchDigest(const RemoteInboundDeliveryV2& delivery) {
  const size_t n = delivery.Events.size();
  // All checks on the delivery as a whole come before any event is copied, so the reserve below is
  // for at most 16 events.
  if (delivery.ProtocolVersion != 1 || n < kMinBatchEvents || n > kMaxBatchEvents ||
      delivery.StagedCheckpoint || delivery.BatchEventCount != n) {
    return std::unexpected(ErrInvalidReplayBatch);
  }
  ReplayBatchDigestBinding b;
  b.ProtocolVersion = delivery.ProtocolVersion;
  b.StreamID = delivery.StreamID;
  b.StreamEpoch = delivery.StreamEpoch;
  b.PredecessorCursor = delivery.PredecessorCursor;
  b.PredecessorPosition = delivery.PredecessorPosition;
  b.Cursor = delivery.Cursor;
  b.CursorDigest = delivery.CursorDigest;
  b.Position = delivery.Position;
  b.Events.reserve(n);
  for (const RemoteEvent& ev : delivery.Events) {
    std::optional<int64_t> ns = UnixNanosChecked(ev.TS);
    // One event time out of range refuses the whole batch, since the preimage holds times only as
    // int64 nanoseconds.
    if (!ns) return std::unexpected(ErrInvalidReplayBatch);
    ReplayBatchDigestEvent& d = b.Events.emplace_back();
    d.ProjectID = ev.ProjectID;
    d.ProjectAuthorizationGeneration = ev.ProjectAuthorizationGeneration;
    d.AccessGeneration = ev.AccessGeneration;
    d.AccessSetHash = ev.AccessSetHash;
    d.SecurityBarrierID = ev.SecurityBarrierID;
    d.SecurityGeneration = ev.SecurityGeneration;
    d.KeyMode = ev.KeyMode;
    d.KeyVersion = ev.KeyVersion;
    d.CheckpointCoverage = ev.CheckpointCoverage;
    d.CheckpointGeneration = ev.CheckpointGeneration;
    d.NamespaceID = ev.NamespaceID;
    d.BranchID = ev.BranchID;
    d.ArtifactID = ev.ArtifactID;
    d.EventID = ev.EventID;
    d.ParentHash = ev.ParentHash;
    d.CheckpointAlignmentHash = ev.CheckpointAlignmentHash;
    d.EventHash = ev.EventHash;
    d.BodyDigest = ev.BodyDigest;
    d.Kind = ev.Kind;
    d.EventType = ev.EventType;
    d.TimestampUnixNano = *ns;
    d.Sequence = ev.Seq;
    d.Origin = ev.Origin;
    d.SourceAgent = ev.SourceAgent;
    d.Lane = ev.Lane;
    d.Clear = ev.Clear;
    // An event without bytes leaves Payload null, and its key is still written. Received bytes
    // that spell null are four bytes of payload and so give a different digest.
    if (!ev.Bytes.empty()) d.Payload.emplace(ev.Bytes.Bytes.begin(), ev.Bytes.Bytes.end());
  }
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(b));
  return DigestHex(kReplayBatchDomain, json);
}

base::Result<EncodedPlan> EncodeRemoteBatchMaterializationPlan(
    const RemoteBatchMaterializationPlan& entries) {
  TV_ASSIGN_OR_RETURN(std::string json, PlanJSON(entries));
  return EncodedPlan{base::Base64RawURLEncode(json), base::Sha256Hex(json)};
}

base::Result<RemoteBatchMaterializationPlan> DecodeRemoteBatchMaterializationPlan(
    std::string_view plan, std::string_view digest) {
  TV_ASSIGN_OR_RETURN(
      RemoteBatchMaterializationPlan list,
      DecodePlan<RemoteBatchMaterializationPlan>(
          plan, digest, [](std::string_view json) { return base::Sha256Hex(json); }));
  // An absent list has no size to check and passes as nullopt. The entry limit is applied on
  // decoding; encoding is bounded by bytes alone.
  if (list && list->size() > kMaxPlanEntries) return std::unexpected(ErrInvalidReplayBatch);
  return list;
}

base::Result<EncodedPlan> EncodeRemoteCheckpointCoveragePlan(
    const std::vector<RemoteCheckpointCoverageEntryV1>& entries) {
  if (!ValidCoverageEntries(entries)) return std::unexpected(ErrInvalidReplayBatch);
  TV_ASSIGN_OR_RETURN(std::string json, PlanJSON(entries));
  return EncodedPlan{base::Base64RawURLEncode(json), CoverageDigest(json)};
}

base::Result<std::vector<RemoteCheckpointCoverageEntryV1>> DecodeRemoteCheckpointCoveragePlan(
    std::string_view plan, std::string_view digest) {
  TV_ASSIGN_OR_RETURN(
      std::vector<RemoteCheckpointCoverageEntryV1> list,
      DecodePlan<std::vector<RemoteCheckpointCoverageEntryV1>>(plan, digest, CoverageDigest));
  // A matching digest only shows that the text and digest belong together, so the index rules are
  // checked again on what was read.
  if (!ValidCoverageEntries(list)) return std::unexpected(ErrInvalidReplayBatch);
  return list;
}

std::string RemoteStagedBindingDigest(const RemoteEvent& event, const RemoteStagedFileV1& staged) {
  base::Sha256 h;
  // The preimage carries no field names: position alone tells the fields apart, so the order of
  // these calls is part of the format. Here the domain is length-prefixed like any other text
  // instead of ending in a NUL. staged.BindingDigest is not fed in.
  StagedHashString(h, kStagedBindingDomain);
  StagedHashU64(h, staged.ProtocolVersion);
  StagedHashString(h, staged.TransferID);
  StagedHashU64(h, staged.SealedBytes);
  StagedHashString(h, staged.BodyDigest);
  StagedHashString(h, staged.StreamID);
  StagedHashString(h, staged.StreamEpoch);
  StagedHashString(h, event.ProjectID);
  StagedHashU64(h, event.ProjectAuthorizationGeneration);
  StagedHashU64(h, event.AccessGeneration);
  // The two 32-byte arrays go in without a length, as their size is fixed.
  h.Update(event.AccessSetHash);
  h.Update(event.SecurityBarrierID);
  StagedHashU64(h, event.SecurityGeneration);
  StagedHashString(h, event.KeyMode);
  StagedHashU64(h, event.KeyVersion);
  StagedHashU64(h, event.CheckpointCoverage);
  for (const std::string* s :
       {&event.CheckpointGeneration, &event.NamespaceID, &event.BranchID, &event.ArtifactID,
        &event.EventID, &event.ParentHash, &event.CheckpointAlignmentHash, &event.EventHash,
        &event.BodyDigest, &event.Kind, &event.EventType}) {
    StagedHashString(h, *s);
  }
  // Whole seconds in two's complement, then the nanoseconds within the second.
  StagedHashU64(h, static_cast<uint64_t>(event.TS.UnixSeconds()));
  // With seconds and nanoseconds hashed separately, no time is refused here, unlike in
  // RemoteReplayBatchDigest.
  StagedHashU64(h, static_cast<uint64_t>(event.TS.Nanosecond()));
  StagedHashU64(h, event.Seq);
  StagedHashString(h, event.Origin);
  StagedHashString(h, event.SourceAgent);
  StagedHashString(h, event.Lane);
  StagedHashU64(h, event.Clear ? 1 : 0);
  return base::HexEncode(h.Finish());
}

}  // namespace torvelin::plugin::proto
