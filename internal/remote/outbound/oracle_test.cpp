// The records against an independent python3 encoder (testdata/outbound_oracle.py: hashlib,
// struct and a JSON writer of its own with encoding/json's escaping): watermark checksums and
// file names, obligation checksums and keys, checkpoint generations and marker slots, byte for
// byte, over texts with <, >, &, U+2028, U+2029, control characters and bytes that are not UTF-8,
// and times with no fraction, half a second and one nanosecond.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/durable_record.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/rescan_marker.h"
#include "internal/remote/outbound/test_util.h"
#include "internal/remote/outbound/watermark_store.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::Digest;

// One case line: {"kind": ..., "fields": {...}}, texts as {"hex": ...}, times as {"t": [s, ns]}.
class CaseLine {
 public:
  // Hex keeps the case line plain ASCII, so quotes, control characters and bytes that are not
  // UTF-8 pass through the case file unchanged and need no JSON escaping here: "ab" becomes
  // {"hex":"6162"}.
  CaseLine& Text(const char* key, std::string_view v) {
    return Raw(key, "{\"hex\":\"" + base::HexEncode(v) + "\"}");
  }
  CaseLine& Num(const char* key, uint64_t v) { return Raw(key, std::to_string(v)); }
  // The time travels as two integers, not as formatted text, so each side has to format it alone:
  // half a second past 1704067200 becomes {"t":[1704067200,500000000]}.
  CaseLine& At(const char* key, const base::Time& t) {
    return Raw(key, "{\"t\":[" + std::to_string(t.UnixSeconds()) + "," +
                        std::to_string(t.Nanosecond()) + "]}");
  }
  // Copies the text of the inner object as it stands at the call, so fields added to inner
  // afterwards do not appear.
  CaseLine& Object(const char* key, const CaseLine& inner) { return Raw(key, inner.Body()); }
  std::string Body() const { return "{" + body_ + "}"; }
  // The line ends in exactly "}}\n": the brace from Body(), the outer brace and the newline.
  // MarkerLine counts on these three characters.
  std::string Line(const char* kind) const {
    return std::string("{\"kind\":\"") + kind + "\",\"fields\":" + Body() + "}\n";
  }

 private:
  // The value goes in as it is and must already be valid JSON, and the key is not escaped. The
  // comma is written only before the second and later fields: Num("a", 1).Num("b", 2) gives
  // "a":1,"b":2.
  CaseLine& Raw(const char* key, const std::string& v) {
    if (!body_.empty()) body_ += ",";
    body_ += std::string("\"") + key + "\":" + v;
    return *this;
  }
  std::string body_;
};

// Lists the fields by hand and does not call the record's own encoder; a mistake in that encoder
// would otherwise reach both sides and the comparison would still pass.
std::string WatermarkLine(const DurablePublishWatermark& w) {
  CaseLine key;
  key.Text("stream_id", w.Key.StreamID)
      .Text("stream_epoch", w.Key.StreamEpoch)
      .Text("artifact_id", w.Key.ArtifactID)
      .Text("branch_id", w.Key.BranchID);
  CaseLine c;
  c.Num("schema_version", w.SchemaVersion)
      .Object("key", key)
      .Text("canonical_event_id", w.CanonicalEventID)
      .Text("canonical_event_hash", w.CanonicalEventHash)
      .Num("position", w.Position)
      .Text("recipient_fingerprint", w.RecipientFingerprint)
      .Num("access_generation", w.AccessGeneration)
      .Num("security_generation", w.SecurityGeneration)
      .Text("security_barrier", w.SecurityBarrier)
      .Text("key_mode", w.KeyMode)
      .Num("key_version", w.KeyVersion)
      .Text("body_digest", w.BodyDigest)
      .Text("event_identity_digest", w.EventIdentityDigest)
      .Text("metadata_digest", w.MetadataDigest)
      .At("committed_at", w.CommittedAt);
  return c.Line("watermark");
}

// Empty texts and zero numbers are written as well, so an unset RequestID arrives as {"hex":""}.
// Whether such a field shows up in the encoded record is left to each encoder.
std::string ObligationLine(const RemoteCheckpointObligationV1& o) {
  CaseLine c;
  c.Num("schema_version", o.SchemaVersion)
      .Text("scope_id", o.ScopeID)
      .Text("artifact_id", o.ArtifactID)
      .Text("branch_id", o.BranchID)
      .Text("kind", o.Kind)
      .Text("head_event_id", o.HeadEventID)
      .Text("head_event_hash", o.HeadEventHash)
      .Num("access_generation", o.AccessGeneration)
      .Text("access_set_hash", o.AccessSetHash)
      .Num("security_generation", o.SecurityGeneration)
      .Text("security_barrier", o.SecurityBarrier)
      .Text("key_mode", o.KeyMode)
      .Num("key_version", o.KeyVersion)
      .Text("reason", o.Reason)
      .At("updated_at", o.UpdatedAt)
      .Text("request_id", o.RequestID)
      .Text("requesting_device_id", o.RequestingDeviceID)
      .Text("request_stream_id", o.RequestStreamID)
      .Text("request_stream_epoch", o.RequestStreamEpoch)
      .Num("request_coverage", o.RequestCoverage)
      .Text("request_alignment_hash", o.RequestAlignmentHash)
      .Text("request_checkpoint_generation", o.RequestCheckpointGeneration)
      .Text("missing_parent_hash", o.MissingParentHash)
      .Num("marker_generation", o.MarkerGeneration)
      .Text("checkpoint_state", o.CheckpointState)
      .Text("checkpoint_event_id", o.CheckpointEventID)
      .Text("checkpoint_head_event_id", o.CheckpointHeadEventID)
      .Text("checkpoint_head_hash", o.CheckpointHeadHash)
      .Text("checkpoint_body_digest", o.CheckpointBodyDigest)
      .Num("checkpoint_coverage", o.CheckpointCoverage)
      .Num("checkpoint_source_sequence", o.CheckpointSourceSequence)
      .Text("checkpoint_generation", o.CheckpointGeneration)
      .At("checkpoint_prepared_at", o.CheckpointPreparedAt)
      .Text("checkpoint_commit_cursor", o.CheckpointCommitCursor)
      .Num("checkpoint_position", o.CheckpointPosition)
      .Text("checkpoint_stream_id", o.CheckpointStreamID)
      .Text("checkpoint_stream_epoch", o.CheckpointStreamEpoch)
      .Text("checkpoint_identity_hash", o.CheckpointIdentityHash)
      .Text("checkpoint_metadata_hash", o.CheckpointMetadataHash)
      .At("checkpoint_committed_at", o.CheckpointCommittedAt);
  return c.Line("obligation");
}

// The table in the test fills this by position, in the argument order of
// CheckpointGenerationForObligation. SecurityBarrier and KeyMode are both strings, so swapping
// these two members would still compile and quietly change every row.
struct Generation {
  uint64_t AccessGeneration;
  std::string AccessSetHash;
  uint64_t SecurityGeneration;
  std::string SecurityBarrier;
  std::string KeyMode;
  uint64_t KeyVersion;
};

std::string MarkerLine(const RemoteRescanMarkerV1& m) {
  CaseLine c;
  c.Num("version", m.Version)
      .Text("scope", m.ScopeID)
      .Text("state", m.State)
      .Num("reasons", m.ReasonFlags)
      .Num("mutation", m.MutationGeneration)
      .Num("completed", m.CompletedGeneration)
      .Num("access_generation", m.TargetAccessGeneration)
      .Num("key_version", m.TargetKeyVersion)
      .Num("sequence", m.RecordSequence)
      .Num("security_generation", m.TargetSecurityGeneration)
      .Text("key_mode", m.TargetKeyMode)
      .Text("artifact", m.TargetArtifactID)
      .Text("branch", m.TargetBranchID)
      .Text("event_id", m.TargetEventID);
  // The three hashes go as plain hex strings.
  std::string line = c.Line("marker");
  const std::string hashes = ",\"access_set_hash\":\"" + base::HexEncode(m.TargetAccessSetHash) +
                             "\",\"barrier\":\"" + base::HexEncode(m.TargetSecurityBarrierID) +
                             "\",\"event_hash\":\"" + base::HexEncode(m.TargetEventHash) + "\"";
  // In a line of 100 characters the insert goes in at index 97, the brace that closes "fields", so
  // the hashes become members of that object. Their text opens with a comma because other fields
  // come before it. A different ending in Line() would put them in the wrong place.
  line.insert(line.size() - 3, hashes);  // before the closing "}}\n"
  return line;
}

// The literal is cut after \xa8 and \xa9 because a hex escape takes in every hex digit that
// follows: joined up, the "d" and "e" would be read as part of the escape.
const std::string kAwkward =
    "a<b>&c\xe2\x80\xa8"
    "d\xe2\x80\xa9"
    "e\"f\\g \xc3\xa9\x7e";
// 0xc3 opens a two-byte sequence but is followed by "(", and ed a0 80 would spell U+D800, which
// UTF-8 does not allow. The valid x, ( and y around them show whether an encoder swallows a good
// neighbour along with the bad bytes.
const std::string kNotUTF8 =
    "x\xff\xfe\xc3(\xed\xa0\x80y";  // bad bytes, a truncated pair, a surrogate

// Each case adds one entry to lines, the input for the script, and one to mine, the result
// expected back. The two vectors are paired by index, so they must grow together.
TEST(OracleTest, AnIndependentEncoderAgreesOnEveryDigestAndSlot) {
  std::vector<std::string> lines;
  std::vector<std::string> mine;

  // Publish watermarks.
  std::vector<DurablePublishWatermark> watermarks;
  for (int64_t ns : {0, 500000000, 1}) {
    DurablePublishWatermark w = testutil::ValidWatermark();
    w.CommittedAt = base::Time::Unix(1704067200, ns);
    watermarks.push_back(w);
  }
  {
    DurablePublishWatermark w = testutil::ValidWatermark();
    w.CanonicalEventID = kAwkward;
    w.Key.ArtifactID = kAwkward;
    // The generations, key version, barrier and key mode are emptied together, and the loop below
    // still asserts that the record is valid, so the encoding of empty values is covered too.
    w.AccessGeneration = w.SecurityGeneration = w.KeyVersion = 0;
    w.SecurityBarrier.clear();
    w.KeyMode.clear();
    watermarks.push_back(w);
    // The same record is used again, so its ArtifactID still holds kAwkward and this case mixes
    // both kinds of text.
    w.CanonicalEventID = kNotUTF8;
    w.Key.BranchID = kNotUTF8;
    watermarks.push_back(w);
  }
  for (DurablePublishWatermark w : watermarks) {
    // Normalized first, so the case line and the checksum describe the same record and the script
    // does not have to repeat the normalization.
    w = NormalizeWatermark(w);
    ASSERT_FALSE(ValidateWatermark(w));
    lines.push_back(WatermarkLine(w));
    mine.push_back(*RecordChecksum(kWatermarkTag, w) + " " + *WatermarkFileName(w.Key));
  }

  // Checkpoint obligations: scope-wide, a request, a committed checkpoint, awkward texts.
  std::vector<RemoteCheckpointObligationV1> obligations;
  // Artifact and branch stay empty, which makes this the scope-wide case. Whatever else validation
  // asks for has to come from the defaults or from NormalizeObligation.
  obligations.push_back(
      {.ScopeID = "ns-1", .Reason = "gap", .UpdatedAt = base::Time::Unix(1704067200, 0)});
  obligations.push_back(testutil::RequestObligation());
  {
    RemoteCheckpointObligationV1 o = testutil::RequestObligation();
    o.BranchID = "main";
    testutil::Prepare(o);
    testutil::Commit(o);
    // Set after Prepare and Commit, so these fixed times replace whatever the helpers left in the
    // fields.
    o.CheckpointPreparedAt = base::Time::Unix(1704067300, 500000000);
    o.CheckpointCommittedAt = base::Time::Unix(1704067400, 1);
    obligations.push_back(o);
    RemoteCheckpointObligationV1 odd{.ScopeID = kAwkward,
                                     .ArtifactID = "art\t\x01\x1f" + kNotUTF8,
                                     .BranchID = kAwkward,
                                     .Reason = kNotUTF8,
                                     .UpdatedAt = base::Time::Unix(1704067200, 1)};
    obligations.push_back(odd);
  }
  for (RemoteCheckpointObligationV1 o : obligations) {
    o = NormalizeObligation(o);
    ASSERT_FALSE(ValidateObligation(o));
    lines.push_back(ObligationLine(o));
    mine.push_back(*RecordChecksum(kObligationTag, o) + " " +
                   ObligationFileName(o.ScopeID, o.ArtifactID, o.BranchID));
  }

  // Checkpoint generations, complete and not.
  const std::vector<Generation> generations = {
      {3, Digest('1'), 4, Digest('2'), "namespace-key-v1", 1},
      {3, Digest('1'), 4, Digest('2'), "namespace-key-v1", 2},
      {1, Digest('a'), 1, Digest('b'), "recipient-wrap-v2", 0},
      {3, Digest('1'), 4, Digest('2'), "namespace-key-v1", 0},
      {3, std::string(64, '0'), 4, Digest('2'), "namespace-key-v1", 1},
      {3, Digest('1'), 4, Digest('2').substr(1), "namespace-key-v1", 1},
      {3, Digest('1'), 4, Digest('2'), "recipient-wrap-v2", 1},
  };
  // Five of the seven rows change a single field of the first row: the key version twice, the set
  // hash, the barrier (one character short) and the key mode. A disagreement on one of them
  // therefore points at one input.
  for (const Generation& g : generations) {
    CaseLine c;
    c.Num("access_generation", g.AccessGeneration)
        .Text("access_set_hash", g.AccessSetHash)
        .Num("security_generation", g.SecurityGeneration)
        .Text("security_barrier", g.SecurityBarrier)
        .Text("key_mode", g.KeyMode)
        .Num("key_version", g.KeyVersion);
    lines.push_back(c.Line("generation"));
    std::string got =
        CheckpointGenerationForObligation(g.AccessGeneration, g.AccessSetHash, g.SecurityGeneration,
                                          g.SecurityBarrier, g.KeyMode, g.KeyVersion);
    // An empty result is written as "-", so the case still takes up one visible line in the
    // comparison.
    mine.push_back(got.empty() ? "-" : got);
  }

  // Marker slots: a fresh one, a dirty one with a full target, one at the size limits.
  std::vector<RemoteRescanMarkerV1> markers;
  markers.push_back({.Version = 1, .ScopeID = "account", .State = "clean", .RecordSequence = 1});
  {
    // Numbers that use every byte of their fields.
    RemoteRescanMarkerV1 m = testutil::DirtyMarker();
    m.ReasonFlags = 7;
    // Eight different bytes, so a swapped order or a cut-off write shows in the slot.
    m.MutationGeneration = 0x0102030405060708;
    m.TargetKeyVersion = 0xfffffffffffffffe;
    m.TargetArtifactID = kAwkward;
    // 2^63 + 1 fits neither a signed 64-bit integer nor, exactly, a double, so a detour through
    // either would change the value.
    m.RecordSequence = 0x8000000000000001;
    markers.push_back(m);
    RemoteRescanMarkerV1 big{.Version = 1, .ScopeID = std::string(256, 's'), .State = "dirty"};
    big.TargetArtifactID = std::string(256, 'a');
    big.TargetBranchID = std::string(128, 'b');
    big.TargetEventID = std::string(512, 'e');
    big.RecordSequence = 2;
    markers.push_back(big);
  }
  for (const RemoteRescanMarkerV1& m : markers) {
    lines.push_back(MarkerLine(m));
    // The whole slot is compared as hex, not just the fields that a decoder would read back.
    mine.push_back(base::HexEncode(*EncodeMarkerSlot(m)));
  }

  torvelin::testing::TempDir dir;
  const std::string cases = dir.Join("cases.jsonl");
  {
    // The enclosing block closes the stream, so all lines have been written out before the script
    // opens the file. Binary mode keeps "\n" as one byte.
    std::ofstream f(cases, std::ios::binary);
    for (const std::string& l : lines) f << l;
  }
  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand(
                "/usr/bin/python3 " TV_TESTDATA_DIR "/outbound_oracle.py " + cases, &out),
            0)
      << out;
  std::istringstream in(out);
  std::string line;
  // Runs over the expected results, so too little output stops the test at the first missing line,
  // while a wrong line is reported and the later cases are still compared.
  for (size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + lines[i]);
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, mine[i]);
  }
  // A leftover line would mean that the script did not answer with one line for each case.
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
}  // namespace torvelin::remote::outbound
