/*
 * Checks the digests and plans in three ways. A Python script recomputes them from hex-encoded
 * inputs, and its lines are compared with the C++ results in order. Changing one field at a time
 * shows which fields a digest covers. Hand-made deliveries and plans, mostly with a single defect,
 * must be refused with the shared error. The builders at the top supply inputs full of awkward
 * characters and empty fields, and the tests themselves share no state.
 */
#include "internal/plugin/proto/replay_batch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/type_traits.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::proto {
namespace {

using base::Time;

// The oracle's input form of a value: texts, byte arrays and raw bytes as hex (so that invalid
// UTF-8 reaches the oracle unchanged), times as [seconds, nanoseconds], records as objects of
// every field.
template <class T>
void OracleForm(base::JsonWriter& w, const T& v) {
  // Picks the form by type at compile time and recurses into members, elements and optional
  // values, so one call on a vector of deliveries writes everything beneath it.
  if constexpr (base::JsonRecord<T>) {
    w.BeginObject();
    base::ForEachJsonField(v, [&](const auto& f, const auto& m) {
      w.Key(f.Name);
      OracleForm(w, m);
    });
    w.EndObject();
  } else if constexpr (std::is_same_v<T, std::string>) {
    // Hex also keeps the JSON writer from altering the input: "art\xff" arrives as 617274ff,
    // whereas written as text its last byte would turn into U+FFFD.
    w.String(base::HexEncode(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested ahead of the integers, so that a flag is written as true or false however kIsInteger
    // treats bool.
    w.Bool(v);
  } else if constexpr (base::kIsInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, Bytes32>) {
    w.String(base::HexEncode(v));
  } else if constexpr (std::is_same_v<T, base::RawJSON>) {
    w.String(base::HexEncode(v.Bytes));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.BeginArray();
    w.Int(v.UnixSeconds());
    w.Int(v.Nanosecond());
    w.EndArray();
  } else if constexpr (base::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) OracleForm(w, e);
    w.EndArray();
  } else if constexpr (base::IsOptional<T>::value) {
    if (v) {
      OracleForm(w, *v);
    } else {
      w.Null();
    }
  }
}

// An event whose texts hold what the preimage must escape: <, >, &, U+2028, U+2029, controls and
// invalid UTF-8.
RemoteEvent TrickyEvent(int i) {
  // The index decides which fields are filled, with different moduli so that the combinations
  // vary. For i = 0 there is no parent hash, key mode or lane; i = 1 has a key mode, lane and
  // clear flag but no project; i = 3 adds the checkpoint generation, coverage 12 and the alignment
  // hash.
  RemoteEvent e;
  e.ProjectID = i % 2 ? "" : "codehost/team/<app>&co";
  // Zero for i = 0 and 3, where the batch preimage must leave the key out.
  e.ProjectAuthorizationGeneration = i % 3;
  e.AccessGeneration = 3 + i;
  for (size_t k = 0; k < 32; ++k) e.AccessSetHash[k] = static_cast<uint8_t>(k * 7 + i);
  if (i % 2) e.SecurityBarrierID.fill(0xff);
  e.SecurityGeneration = i;
  e.KeyMode = i % 2 ? "namespace-key-v1" : "";
  e.KeyVersion = i % 2;
  e.CheckpointCoverage = i % 4 == 3 ? 12 : 0;
  e.CheckpointGeneration = i % 4 == 3 ? std::string(64, 'c') : "";
  e.NamespaceID = "0190a1b2-c3d4-7e5f-8a6b-00000000000" + std::to_string(i % 10);
  e.BranchID = i % 2 ? "" : "main\u2028line\u2029";
  // Neither \xff nor \xfe can occur in UTF-8. The next text breaks it in another way, with a
  // three-byte character cut off after two bytes.
  e.ArtifactID = "art\xff\xfe-" + std::to_string(i);
  e.EventID = "ev-\xe2\x82-" + std::to_string(i);
  e.ParentHash = i == 0 ? "" : std::string(64, 'a');
  e.CheckpointAlignmentHash = i % 4 == 3 ? std::string(64, 'b') : "";
  e.EventHash = i % 3 ? std::string(64, 'e') : "";
  // A tab, another control character, a quote and a backslash, which JSON has to escape each in
  // its own way.
  e.BodyDigest = i % 5 == 1 ? "" : "digest\t\x01\"\\";
  e.Kind = "memory";
  e.EventType = "update";
  // Before and after 1970, whole and fractional.
  e.TS = i % 2 ? Time::Unix(-86400 * 365 * 30 - i, 250000000) : Time::Unix(1700000000 + i, i);
  if (i % 3 == 1) {
    e.Bytes.Bytes = R"({"v":3,"ct":"<&>","note":"\u2028"})";
  } else if (i % 3 == 2) {
    e.Bytes.Bytes = "null";  // a JSON null received as the envelope: its four bytes count
  }
  e.Seq = 100 + i;
  e.Origin = "device-<" + std::to_string(i) + ">";
  e.SourceAgent = i % 2 ? "codex" : "";
  e.Lane = i % 2 ? "retained" : "";
  e.Clear = i % 4 == 1;
  return e;
}

// Builds a delivery that is accepted as it stands when events is 2 to 16. The events take the
// indexes seed, seed + 1 and so on, so Batch(3, 5) holds TrickyEvent 5, 6 and 7.
RemoteInboundDeliveryV2 Batch(int events, int seed) {
  RemoteInboundDeliveryV2 d;
  d.DeliveryID = "delivery-" + std::to_string(seed);
  d.ProtocolVersion = 1;
  d.StreamID = "stream<&>";
  // The byte \xc3 announces a two-byte character, but \x28 is a plain parenthesis, so the epoch is
  // not valid UTF-8 either.
  d.StreamEpoch = "epoch-\xc3\x28";
  d.PredecessorCursor = "cur-" + std::to_string(seed);
  d.PredecessorPosition = 41;
  d.Cursor = "cur-" + std::to_string(seed + 1);
  d.CursorDigest = base::Sha256Hex(d.Cursor);
  d.Position = 42;
  for (int i = 0; i < events; ++i) d.Events.push_back(TrickyEvent(seed + i));
  // Kept equal to the number of events, or the batch digest would be refused for that reason
  // alone.
  d.BatchEventCount = static_cast<uint16_t>(events);
  return d;
}

// The braces fill the members in their declared order. The artifact ID carries characters that the
// JSON writer escapes, and the hash letter runs from a to f, so entry 1 gets 64 times b.
RemoteBatchMaterializationEntryV1 MaterializedEntry(int i) {
  return {"conversation", "art-<" + std::to_string(i) + ">&\u2028", "0190a1b2-" + std::to_string(i),
          std::string(64, static_cast<char>('a' + i % 6))};
}

// Fields not set here, such as the branch, stay empty or zero, and the plan still writes their
// keys. The index is not checked, which lets the refusal test build an entry 16.
RemoteCheckpointCoverageEntryV1 CoverageEntry(uint32_t index) {
  RemoteCheckpointCoverageEntryV1 e;
  e.Index = index;
  e.BlockedPosition = 10 + index;
  e.RequestID = "req&" + std::to_string(index);
  e.MissingParentHash = std::string(64, '1');
  e.ArtifactID = "art\u2029";
  e.Kind = "memory";
  e.CheckpointEventID = "cp";
  e.CheckpointGeneration = std::string(64, '2');
  e.CheckpointPosition = 9;
  e.CheckpointCursor = "c<9>";
  e.CheckpointCoverage = 5;
  e.CheckpointCoverageDigest = std::string(64, '3');
  e.AccessSetHash = std::string(64, '4');
  e.KeyMode = "recipient-wrap-v2";
  return e;
}

RemoteStagedFileV1 StagedFile() {
  RemoteStagedFileV1 f;
  f.ProtocolVersion = 1;
  f.TransferID = std::string(64, 'f');
  f.SealedBytes = (4u << 20) + 1;
  f.BodyDigest = std::string(64, 'd');
  f.StreamID = "stream";
  // A byte that is not UTF-8 goes into the staged digest unchanged, as no JSON is involved there.
  f.StreamEpoch = "epoch\xff";
  f.BindingDigest = std::string(64, '0');
  return f;
}

// Runs the python3 oracle over the cases and returns its lines.
std::vector<std::string> Oracle(
    const std::vector<RemoteInboundDeliveryV2>& batches,
    const std::vector<RemoteBatchMaterializationPlan>& plans,
    const std::vector<std::vector<RemoteCheckpointCoverageEntryV1>>& cov,
    const std::vector<std::pair<RemoteEvent, RemoteStagedFileV1>>& st) {
  // The four groups are written in the order in which the caller reads the result lines back:
  // batches, materialisation plans, coverage plans, staged files.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("batches");
  OracleForm(w, batches);
  w.Key("materialization");
  OracleForm(w, plans);
  w.Key("coverage");
  OracleForm(w, cov);
  w.Key("staged");
  w.BeginArray();
  for (const auto& [event, staged] : st) {
    w.BeginObject();
    w.Key("event");
    OracleForm(w, event);
    w.Key("staged");
    OracleForm(w, staged);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("cases.json"), w.Str());
  std::string out;
  // A failing script is reported here without stopping; the caller's check on the number of lines
  // then ends the test.
  EXPECT_EQ(testing::RunCommand("/usr/bin/python3 " + std::string(TV_TESTDATA_DIR) +
                                    "/digest_oracle.py " + dir.Join("cases.json"),
                                &out),
            0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReplayBatch, DigestsMatchAnIndependentComputation) {
  // The sizes include both limits, 2 and 16 events. The indexes reach 3, 7, 11 and 15, where the
  // checkpoint fields are filled.
  const std::vector<RemoteInboundDeliveryV2> batches = {Batch(2, 0), Batch(3, 5), Batch(16, 1)};
  // A filled list, an empty one and an absent one: the last two are written [] and null and must
  // stay distinct through the round trip.
  const std::vector<RemoteBatchMaterializationPlan> plans = {
      std::vector{MaterializedEntry(0), MaterializedEntry(1)},
      std::vector<RemoteBatchMaterializationEntryV1>{}, std::nullopt};
  const std::vector<std::vector<RemoteCheckpointCoverageEntryV1>> coverage = {
      {CoverageEntry(0)}, {CoverageEntry(0), CoverageEntry(5), CoverageEntry(15)}};
  std::vector<std::pair<RemoteEvent, RemoteStagedFileV1>> staged;
  // Index 0 has mostly empty fields, 1 has a time before 1970, and 3 has the checkpoint fields.
  for (int i : {0, 1, 3}) staged.emplace_back(TrickyEvent(i), StagedFile());

  std::vector<std::string> want = Oracle(batches, plans, coverage, staged);
  // Stops before want is indexed below: 3 batches, 3 plans, 2 coverage lists and 3 staged files
  // need 11 lines.
  ASSERT_EQ(want.size(), batches.size() + plans.size() + coverage.size() + staged.size());
  size_t line = 0;
  for (const RemoteInboundDeliveryV2& d : batches) {
    auto got = RemoteReplayBatchDigest(d);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want[line++]) << d.Events.size() << " events";
  }
  for (const RemoteBatchMaterializationPlan& p : plans) {
    auto got = EncodeRemoteBatchMaterializationPlan(p);
    ASSERT_TRUE(got);
    // The script prints plan and digest on one line with a space between, so one comparison covers
    // both.
    EXPECT_EQ(got->Plan + " " + got->Digest, want[line++]);
    auto back = DecodeRemoteBatchMaterializationPlan(got->Plan, got->Digest);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, p);
  }
  for (const auto& entries : coverage) {
    auto got = EncodeRemoteCheckpointCoveragePlan(entries);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Plan + " " + got->Digest, want[line++]);
    auto back = DecodeRemoteCheckpointCoveragePlan(got->Plan, got->Digest);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, entries);
  }
  for (const auto& [event, file] : staged) {
    EXPECT_EQ(RemoteStagedBindingDigest(event, file), want[line++]);
  }
}

// Changes v, whatever its type, so that it differs from before.
template <class T>
void Perturb(T& v) {
  // The branches follow the kinds of member that the records hold.
  if constexpr (std::is_same_v<T, std::string>) {
    v += "x";
  } else if constexpr (std::is_same_v<T, bool>) {
    v = !v;
  } else if constexpr (base::kIsInteger<T>) {
    // For an unsigned member at its maximum this wraps to 0, which is still a different value.
    v += 1;
  } else if constexpr (std::is_same_v<T, Bytes32>) {
    v[31] ^= 1;
  } else if constexpr (std::is_same_v<T, Time>) {
    // One nanosecond, the smallest step, so that a digest that rounded its times would be caught.
    v = v.Add(base::Duration(1));
  } else if constexpr (std::is_same_v<T, base::RawJSON>) {
    v.Bytes = v.empty() ? "{}" : "";
  } else if constexpr (base::IsVector<T>::value) {
    v.emplace_back();
  } else if constexpr (base::IsOptional<T>::value) {
    // An optional switches between absent and present with a default value, whichever it was not.
    if (v) {
      v.reset();
    } else {
      v.emplace();
    }
  } else {
    // The condition depends on T, so it fires only when a record gains a member of a type without
    // a branch above. Such a field then stops the build instead of going untested.
    static_assert(base::kUnsupported<T>, "no perturbation for this member type");
  }
}

// For every field of rec: whether changing it changes digest_of(rec).
template <class R, class Fn>
std::map<std::string, bool> Sensitivity(const R& rec, Fn digest_of) {
  // Keyed by the field's JSON name, which the callers use to single out the fields that are not
  // covered.
  std::map<std::string, bool> changes;
  const std::string before = digest_of(rec);
  for (size_t i = 0; i < std::tuple_size_v<decltype(R::Fields())>; ++i) {
    // A fresh copy for every field keeps earlier changes from adding up, so a different digest can
    // only come from this one field.
    R copy = rec;
    std::string name;
    base::VisitJsonField(copy, i, [&](const auto& f, auto& m) {
      name = f.Name;
      Perturb(m);
    });
    changes[name] = digest_of(copy) != before;
  }
  return changes;
}

TEST(ReplayBatch, EveryCoveredFieldChangesTheDigest) {
  const RemoteInboundDeliveryV2 batch = Batch(2, 1);
  auto batch_digest = [](const RemoteInboundDeliveryV2& d) {
    auto got = RemoteReplayBatchDigest(d);
    // A refusal counts as a change. That is how a second protocol version, an added event, a wrong
    // event count or a staged checkpoint show up, none of which gives a digest to compare.
    return got ? *got : "refused";
  };
  // Only the second event varies, here TrickyEvent(2), while the rest of the delivery stays as it
  // was.
  for (const auto& [field, changed] : Sensitivity(batch.Events[1], [&](const RemoteEvent& ev) {
         RemoteInboundDeliveryV2 d = batch;
         d.Events[1] = ev;
         return batch_digest(d);
       })) {
    SCOPED_TRACE("event field " + field);
    // The table comes from the record itself, so a new event field is expected to change the
    // digest until it is named here as an exception.
    EXPECT_EQ(changed, field != "daemon_staged_payload_v1");
  }
  for (const auto& [field, changed] : Sensitivity(batch, batch_digest)) {
    SCOPED_TRACE("delivery field " + field);
    // The delivery's own ID and the field for the batch digest are not copied into the preimage,
    // so altering them must make no difference.
    EXPECT_EQ(changed, field != "delivery_id" && field != "batch_digest");
  }

  const RemoteEvent event = TrickyEvent(1);
  const RemoteStagedFileV1 file = StagedFile();
  for (const auto& [field, changed] : Sensitivity(
           event, [&](const RemoteEvent& ev) { return RemoteStagedBindingDigest(ev, file); })) {
    SCOPED_TRACE("staged event field " + field);
    // The event's bytes are not hashed here, but its body digest is, so a change of that text
    // still shows.
    EXPECT_EQ(changed, field != "bytes" && field != "daemon_staged_payload_v1");
  }
  for (const auto& [field, changed] : Sensitivity(file, [&](const RemoteStagedFileV1& f) {
         return RemoteStagedBindingDigest(event, f);
       })) {
    SCOPED_TRACE("staged file field " + field);
    // The field for the binding digest itself stays out, so the digest can be computed before the
    // field is filled.
    EXPECT_EQ(changed, field != "binding_digest");
  }
}

TEST(ReplayBatch, RefusedBatches) {
  // int64 nanoseconds reach from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
  const Time earliest = Time::Unix(-9223372037, 145224192);
  // 9223372036 s and 854775807 ns make exactly the int64 maximum, 9223372036854775807.
  const Time latest = Time::Unix(9223372036, 854775807);
  // Every case starts from the accepted Batch(2, 0), and Change alters it or replaces it.
  struct Case {
    const char* Name;
    std::function<void(RemoteInboundDeliveryV2&)> Change;
    bool Refused;
  } cases[] = {
      {"two events", [](auto&) {}, false},
      {"one event",
       [](auto& d) {
         d.Events.resize(1);
         // The count follows the shortened list, so the refusal comes from having fewer than 2
         // events and not from a mismatch.
         d.BatchEventCount = 1;
       },
       true},
      {"sixteen events", [](auto& d) { d = Batch(16, 0); }, false},
      {"seventeen events", [](auto& d) { d = Batch(17, 0); }, true},
      {"a staged checkpoint", [](auto& d) { d.StagedCheckpoint = StagedFile(); }, true},
      {"count 3 for 4 events",
       [](auto& d) {
         d = Batch(4, 0);
         // Both 3 and 4 lie within the limits, so only their disagreement can cause the refusal.
         d.BatchEventCount = 3;
       },
       true},
      {"protocol version 0", [](auto& d) { d.ProtocolVersion = 0; }, true},
      {"protocol version 2", [](auto& d) { d.ProtocolVersion = 2; }, true},
      {"earliest time", [&](auto& d) { d.Events[0].TS = earliest; }, false},
      {"a nanosecond earlier", [&](auto& d) { d.Events[0].TS = earliest.Add(base::Duration(-1)); },
       true},
      {"latest time", [&](auto& d) { d.Events[1].TS = latest; }, false},
      {"a nanosecond later", [&](auto& d) { d.Events[1].TS = latest.Add(base::Duration(1)); },
       true},
      {"the zero time", [](auto& d) { d.Events[1].TS = Time(); }, true},
      {"year 9999", [](auto& d) { d.Events[0].TS = Time::Date(9999, 1, 1, 0, 0, 0, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RemoteInboundDeliveryV2 d = Batch(2, 0);
    c.Change(d);
    auto got = RemoteReplayBatchDigest(d);
    // Accepted cases are listed next to the refused ones, so a limit that is off by one in either
    // direction fails the test.
    EXPECT_EQ(!got, c.Refused);
    if (!got) {
      EXPECT_EQ(got.error(), ErrInvalidReplayBatch);
    }
  }
}

// A plan of the given JSON with the right digest (hex of SHA-256, with the coverage domain when
// coverage is set).
EncodedPlan RawPlan(std::string_view json, bool coverage) {
  // Bypasses the encoders, which would not write such JSON. With a correct digest, the decoder
  // gets past its digest check and has to judge the JSON itself.
  std::string digest;
  if (coverage) {
    base::Sha256 h;
    // The domain is spelled out again because the constant is local to the implementation; editing
    // it there alone makes the tests fail.
    h.Update("torvelin/checkpoint-covered-finalize/v1").Update(std::string_view("\0", 1));
    digest = base::HexEncode(h.Update(json).Finish());
  } else {
    digest = base::Sha256Hex(json);
  }
  return {base::Base64RawURLEncode(json), digest};
}

TEST(ReplayBatch, MaterializationPlanRefusals) {
  // The accepted plan that most cases vary in one respect; the end of the test decodes it
  // unchanged to show that nothing else in it causes a refusal.
  const std::string good =
      R"([{"kind":"memory","artifact_id":"a","canonical_event_id":"e","canonical_hash":"h"}])";
  // Serves the seventeen-entry case: the list is well formed and its digest is right, so only the
  // limit of 16 on decoding refuses it.
  std::vector<RemoteBatchMaterializationEntryV1> seventeen(17, MaterializedEntry(1));
  const std::string many = base::EncodeJson(seventeen).value();
  ASSERT_TRUE(EncodeRemoteBatchMaterializationPlan(seventeen)) << "encoding takes 17 entries";
  // An empty Digest asks the loop to work out the right one. In the last case, a bracket, 65,535
  // spaces and a bracket make 65,537 bytes, one more than a plan may hold.
  struct Case {
    const char* Name;
    std::string Plan, Digest;
  } cases[] = {
      {"space after a comma",
       RawPlan(
           R"([{"kind":"memory", "artifact_id":"a","canonical_event_id":"e","canonical_hash":"h"}])",
           false)
           .Plan,
       ""},
      {"keys reordered",
       RawPlan(
           R"([{"artifact_id":"a","kind":"memory","canonical_event_id":"e","canonical_hash":"h"}])",
           false)
           .Plan,
       ""},
      {"a key differently cased",
       RawPlan(
           R"([{"Kind":"memory","artifact_id":"a","canonical_event_id":"e","canonical_hash":"h"}])",
           false)
           .Plan,
       ""},
      {"a duplicate key",
       RawPlan(
           R"([{"kind":"x","kind":"memory","artifact_id":"a","canonical_event_id":"e","canonical_hash":"h"}])",
           false)
           .Plan,
       ""},
      {"an unknown key",
       RawPlan(
           R"([{"kind":"memory","artifact_id":"a","canonical_event_id":"e","canonical_hash":"h","x":1}])",
           false)
           .Plan,
       ""},
      {"an escaped letter",
       RawPlan(
           R"([{"kind":"m\u0065mory","artifact_id":"a","canonical_event_id":"e","canonical_hash":"h"}])",
           false)
           .Plan,
       ""},
      {"trailing content", RawPlan(good + " ", false).Plan, ""},
      {"a second list", RawPlan(good + "[]", false).Plan, ""},
      {"seventeen entries", RawPlan(many, false).Plan, ""},
      {"an object", RawPlan(R"({"kind":"memory"})", false).Plan, ""},
      {"padded base64", base::Base64URLEncode(good), base::Sha256Hex(good)},
      {"standard base64", base::Base64RawStdEncode(std::string("[]\xfb\xff")), ""},
      {"upper-case digest", base::Base64RawURLEncode(good),
       [&] {
         // The same hash value in other letters: the decoder compares the digest as text, so upper
         // case does not match.
         std::string d = base::Sha256Hex(good);
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         return d;
       }()},
      {"another digest", base::Base64RawURLEncode(good), base::Sha256Hex(good + " ")},
      {"empty plan", "", base::Sha256Hex("")},
      {"too long", RawPlan("[" + std::string(65535, ' ') + "]", false).Plan, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string digest = c.Digest;
    if (digest.empty()) {
      auto bytes = base::Base64RawURLDecode(c.Plan);
      // A plan that does not decode leaves the digest empty. The four bytes of the standard base64
      // case encode to W137/w, whose slash is outside the URL-safe alphabet.
      digest = bytes ? base::Sha256Hex(std::string(bytes->begin(), bytes->end())) : "";
    }
    auto got = DecodeRemoteBatchMaterializationPlan(c.Plan, digest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrInvalidReplayBatch);
  }
  EncodedPlan ok = RawPlan(good, false);
  EXPECT_TRUE(DecodeRemoteBatchMaterializationPlan(ok.Plan, ok.Digest));

  // A text that is not UTF-8 would be written as \ufffd and read back as U+FFFD, so its plan could
  // never be decoded: encoding refuses it.
  RemoteBatchMaterializationEntryV1 bad = MaterializedEntry(0);
  // MaterializedEntry(0) is valid before this line, so the stray byte alone causes the refusal.
  bad.ArtifactID = "art\xff";
  auto refused = EncodeRemoteBatchMaterializationPlan(std::vector{bad});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrInvalidReplayBatch);
  RemoteCheckpointCoverageEntryV1 bad_coverage = CoverageEntry(0);
  // The first byte of a two-byte character with nothing after it. Both plan kinds get the check
  // from PlanJSON, and this covers the coverage side.
  bad_coverage.KeyMode = "\xc3";
  EXPECT_FALSE(EncodeRemoteCheckpointCoveragePlan({bad_coverage}));
}

TEST(ReplayBatch, CoveragePlanRefusals) {
  // Builds a list with the given indexes in the given order, valid or not.
  auto entries = [](std::initializer_list<uint32_t> indexes) {
    std::vector<RemoteCheckpointCoverageEntryV1> v;
    for (uint32_t i : indexes) v.push_back(CoverageEntry(i));
    return v;
  };
  std::vector<uint32_t> seventeen_indexes;
  // In turn: no entries, a repeated index, a falling one, one above 15, and 17 entries. The last
  // list has to repeat 15, since 0 to 15 offers only 16 different indexes.
  const std::vector<std::vector<RemoteCheckpointCoverageEntryV1>> refused = {
      {},
      entries({0, 2, 2}),
      entries({3, 1}),
      entries({16}),
      entries({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15})};
  for (const auto& list : refused) {
    // The index is the first key of an entry, so 40 characters are enough to tell the lists apart
    // in a failure message.
    SCOPED_TRACE(base::EncodeJson(list).value().substr(0, 40));
    auto enc = EncodeRemoteCheckpointCoveragePlan(list);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error(), ErrInvalidReplayBatch);
    // The same list written by hand, with its right digest, is refused on reading too.
    EncodedPlan raw = RawPlan(base::EncodeJson(list).value(), true);
    // RawPlan's digest is right, so the refusal comes from the index rules and not from the
    // digest.
    auto dec = DecodeRemoteCheckpointCoveragePlan(raw.Plan, raw.Digest);
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error(), ErrInvalidReplayBatch);
  }
  // Both ends of the index range with a gap between them, which is allowed.
  auto ok = EncodeRemoteCheckpointCoveragePlan(entries({0, 15}));
  ASSERT_TRUE(ok);
  // The digest carries the domain: the plain hash of the plan's JSON does not open it.
  auto json = base::Base64RawURLDecode(ok->Plan).value();
  EXPECT_FALSE(DecodeRemoteCheckpointCoveragePlan(
      ok->Plan, base::Sha256Hex(std::string(json.begin(), json.end()))));
  EXPECT_TRUE(DecodeRemoteCheckpointCoveragePlan(ok->Plan, ok->Digest));
  // The digest covers the leading space and therefore matches; the plan fails only because the
  // writer would not put that space back.
  EncodedPlan spaced = RawPlan(" " + std::string(json.begin(), json.end()), true);
  EXPECT_FALSE(DecodeRemoteCheckpointCoveragePlan(spaced.Plan, spaced.Digest));
}

}  // namespace
}  // namespace torvelin::plugin::proto
