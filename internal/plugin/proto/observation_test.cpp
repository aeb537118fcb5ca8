/*
 * Tests observations from three sides: identifiers compared with the output of a separate Python
 * script, refusals of bad keys, inputs and values, and the strict JSON readers. The identifier
 * test writes its cases to a temporary file, runs the script over it and reads back two words per
 * case, so the script's output has to follow the order of the case table. A fixed key keeps the
 * runs repeatable.
 */
#include "internal/plugin/proto/observation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/message.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::proto {
namespace {

// A sample key as the remote stack keeps it: 32 random-looking bytes, not all zero.
std::array<uint8_t, 32> SampleKey() {
  // Each byte is i * 37 + 11 cut to 8 bits: 11, 48, 85 and so on; at i = 7 the sum 270 becomes 14.
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + 11);
  return k;
}

TEST(Observation, SampleIDsMatchHmacOverTheMessage) {
  // The values lie around the points where the text form switches: 0.0001 stays plain while
  // 0.00001 becomes 1e-05, and 123456 stays plain while 1000000 becomes 1e+06. The \xff input is
  // not valid UTF-8, so it also covers input that is plain bytes and not text.
  struct Case {
    std::string Metric, Unit;
    double Value;
    std::string Input, Text;
  } cases[] = {
      {"Quarantine", "Count", 1, "delivery d-1 event 0", "1"},
      {"HintToFetchLatencyMs", "Milliseconds", 2.5, "hint 7", "2.5"},
      {"FetchToCanonicalLatencyMs", "Milliseconds", 123456, "fetch \xff 9", "123456"},
      {"AvoidedPerTurnCheckpointBytes", "Bytes", 1000000, "turn 3", "1e+06"},
      {"OldestOutboxAgeSeconds", "Seconds", 0.00001, "outbox", "1e-05"},
      {"OldestOutboxAgeSeconds", "Seconds", 0.0001, "outbox", "0.0001"},
      {"OldestOutboxAgeSeconds", "Seconds", 1.5e-5, "oldest-outbox:2026-12-20T01:00:00Z",
       "1.5e-05"},
      {"HintToFetchLatencyMs", "Milliseconds", 1234567.25, "hint 8", "1.23456725e+06"},
      {"HintToFetchLatencyMs", "Milliseconds", 0, "zero", "0"},
      {"HintToFetchLatencyMs", "Milliseconds", -0.0, "zero", "0"},
  };
  const auto key = SampleKey();
  std::string lines;
  for (const Case& c : cases) {
    // Tab-separated columns: key, metric, unit, value, input, value text. 17 significant digits
    // are enough to read back the same double, and hex carries bytes such as \xff through the text
    // file.
    lines += base::HexEncode(key) + "\t" + c.Metric + "\t" + c.Unit + "\t" +
             fmt::format("{:.17g}", c.Value) + "\t" + base::HexEncode(c.Input) + "\t" + c.Text +
             "\n";
  }
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("cases.txt"), lines);
  std::string out;
  ASSERT_EQ(testing::RunCommand("/usr/bin/python3 " + std::string(TV_TESTDATA_DIR) +
                                    "/observation_oracle.py " + dir.Join("cases.txt"),
                                &out),
            0)
      << out;
  std::istringstream want(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string text, mac;
    // Takes the next two whitespace-separated words; fails if the script wrote fewer pairs than
    // there are cases.
    ASSERT_TRUE(want >> text >> mac);
    auto got = RemoteSyncObservationSampleID(key, c.Metric, c.Unit, c.Input, c.Value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, mac);
    auto obs = NewRemoteSyncObservationV1(key, c.Metric, c.Unit, c.Input, c.Value);
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->SampleID, mac);
    EXPECT_EQ(obs->SchemaVersion, 1);
  }
  // -0 and 0 give one identifier.
  EXPECT_EQ(RemoteSyncObservationSampleID(key, "HintToFetchLatencyMs", "Milliseconds", "z", -0.0),
            RemoteSyncObservationSampleID(key, "HintToFetchLatencyMs", "Milliseconds", "z", 0));
}

TEST(Observation, Refusals) {
  const auto key = SampleKey();
  const std::array<uint8_t, 32> zero_key{};
  // 31 bytes of 1, so the length alone can be the reason for refusal.
  const std::vector<uint8_t> short_key(31, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Key is a span over the arrays above, which therefore have to stay alive for the whole test.
  // 1e15 + 1 is a distinct double, as whole numbers are exact up to 2^53, so that case really lies
  // above the bound.
  struct Case {
    const char* Name;
    std::span<const uint8_t> Key;
    std::string Metric, Unit, Input;
    double Value;
    // True for "Surprise" with no unit and the value 3: the lookup gives an empty unit for an
    // unknown metric, which equals the one given, and the exactly-1 rule applies to Count alone.
    bool Ok;
  } cases[] = {
      {"a count of 1", key, "DuplicateDelivery", "Count", "x", 1, true},
      {"a count of 2", key, "DuplicateDelivery", "Count", "x", 2, false},
      {"whole bytes", key, "AvoidedPerTurnCheckpointBytes", "Bytes", "x", 1024, true},
      {"half a byte", key, "AvoidedPerTurnCheckpointBytes", "Bytes", "x", 1024.5, false},
      {"half a millisecond", key, "HintToFetchLatencyMs", "Milliseconds", "x", 0.5, true},
      {"the largest value", key, "OldestOutboxAgeSeconds", "Seconds", "x", 1e15, true},
      {"above the largest", key, "OldestOutboxAgeSeconds", "Seconds", "x", 1e15 + 1, false},
      {"negative", key, "OldestOutboxAgeSeconds", "Seconds", "x", -1, false},
      {"NaN", key, "OldestOutboxAgeSeconds", "Seconds", "x", nan, false},
      {"infinite", key, "OldestOutboxAgeSeconds", "Seconds", "x", inf, false},
      {"another metric's unit", key, "OldestOutboxAgeSeconds", "Milliseconds", "x", 1, false},
      {"an unknown metric with no unit", key, "Surprise", "", "x", 3, true},
      {"an unknown metric with a unit", key, "Surprise", "Count", "x", 1, false},
      {"4,096 bytes of input", key, "Quarantine", "Count", std::string(4096, 'i'), 1, true},
      {"4,097 bytes of input", key, "Quarantine", "Count", std::string(4097, 'i'), 1, false},
      {"no input", key, "Quarantine", "Count", "", 1, false},
      {"a zero key", zero_key, "Quarantine", "Count", "x", 1, false},
      {"a 31-byte key", short_key, "Quarantine", "Count", "x", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto id = RemoteSyncObservationSampleID(c.Key, c.Metric, c.Unit, c.Input, c.Value);
    auto obs = NewRemoteSyncObservationV1(c.Key, c.Metric, c.Unit, c.Input, c.Value);
    EXPECT_EQ(id.has_value(), c.Ok);
    EXPECT_EQ(obs.has_value(), c.Ok);
    if (!c.Ok) {
      // The bare shared error: refused arguments carry no cause, unlike a JSON member that fails
      // to decode.
      EXPECT_EQ(id.error(), ErrInvalidRemoteSyncObservation);
      EXPECT_EQ(obs.error(), ErrInvalidRemoteSyncObservation);
    }
  }

  // One good record; each change below breaks a single rule of Validate. 'A' is upper case,
  // pop_back leaves 63 digits, 'g' is no hex digit, Bytes is not Quarantine's unit, and a count
  // can't be 2.
  auto valid = NewRemoteSyncObservationV1(key, "Quarantine", "Count", "x", 1).value();
  EXPECT_FALSE(valid.Validate());
  for (auto change : std::vector<std::function<void(RemoteSyncObservationV1Params&)>>{
           [](auto& p) { p.SchemaVersion = 2; },
           [](auto& p) { p.SampleID[0] = 'A'; },
           [](auto& p) { p.SampleID.pop_back(); },
           [](auto& p) { p.SampleID[5] = 'g'; },
           [](auto& p) { p.Unit = "Bytes"; },
           [](auto& p) { p.Value = 2; },
       }) {
    // A fresh copy per change, so that an earlier break can't cause a later refusal.
    RemoteSyncObservationV1Params p = valid;
    change(p);
    EXPECT_EQ(p.Validate(), ErrInvalidRemoteSyncObservation);
  }
}

TEST(Observation, ReadsExactlyItsKeys) {
  // Well formed but not computed from any key. Reading accepts it, as UnmarshalJSON is given no
  // key and checks only the form.
  const std::string id(64, 'a');
  // Keys in the order of Fields() and without spaces, because the last check compares the
  // encoder's output with this text byte for byte.
  const std::string good =
      R"({"schema_version":1,"sample_id":")" + id +
      R"(","metric":"HintToFetchLatencyMs","value":0.5,"unit":"Milliseconds"})";
  // The "two values" case has five members, the right number, so the size test lets it through; it
  // fails at "metric", which occurs 0 times. A cause follows the shared text only where a member
  // of the right name fails to decode, such as 65536 for a uint16, whose largest value is 65535.
  struct Case {
    const char* Name;
    std::string Json;
    std::string Error;  // empty: read
  } cases[] = {
      {"as written", good, ""},
      {"reordered, with white space",
       " {\"unit\":\"Milliseconds\", \"value\":5e-1,\"metric\":\"HintToFetchLatencyMs\","
       "\"sample_id\":\"" +
           id + "\",\"schema_version\":1}\n",
       ""},
      {"an extra key", good.substr(0, good.size() - 1) + R"(,"extra":1})",
       "plugin/proto: invalid durable sync observation"},
      {"metric with a capital",
       R"({"schema_version":1,"sample_id":")" + id +
           R"(","Metric":"HintToFetchLatencyMs","value":0.5,"unit":"Milliseconds"})",
       "plugin/proto: invalid durable sync observation"},
      {"two values",
       R"({"schema_version":1,"sample_id":")" + id +
           R"(","value":1,"value":0.5,"unit":"Milliseconds"})",
       "plugin/proto: invalid durable sync observation"},
      {"no unit",
       R"({"schema_version":1,"sample_id":")" + id +
           R"(","metric":"HintToFetchLatencyMs","value":0.5})",
       "plugin/proto: invalid durable sync observation"},
      {"a second object", good + good, "plugin/proto: invalid durable sync observation"},
      {"an array", "[" + good + "]", "plugin/proto: invalid durable sync observation"},
      {"null", "null", "plugin/proto: invalid durable sync observation"},
      {"a quoted value",
       R"({"schema_version":1,"sample_id":")" + id +
           R"(","metric":"HintToFetchLatencyMs","value":"0.5","unit":"Milliseconds"})",
       "plugin/proto: invalid durable sync observation: json: cannot unmarshal string into value "
       "of type float64"},
      {"schema version out of range",
       R"({"schema_version":65536,"sample_id":")" + id +
           R"(","metric":"HintToFetchLatencyMs","value":0.5,"unit":"Milliseconds"})",
       "plugin/proto: invalid durable sync observation: json: cannot unmarshal number 65536 into "
       "value of type uint16"},
      {"a null member leaves zero, then fails validation",
       R"({"schema_version":null,"sample_id":")" + id +
           R"(","metric":"HintToFetchLatencyMs","value":0.5,"unit":"Milliseconds"})",
       "plugin/proto: invalid durable sync observation"},
      {"valid shape, invalid value",
       R"({"schema_version":1,"sample_id":")" + id +
           R"(","metric":"Quarantine","value":2,"unit":"Count"})",
       "plugin/proto: invalid durable sync observation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // New for each case, so an empty SampleID afterwards shows that a failed read left it alone.
    RemoteSyncObservationV1Params p;
    base::Error err = p.UnmarshalJSON(c.Json);
    EXPECT_EQ(err ? err.Message() : "", c.Error);
    if (err) {
      // Holds with and without a cause, so callers can test for the one error instead of its text.
      EXPECT_TRUE(base::Is(err, ErrInvalidRemoteSyncObservation));
      EXPECT_EQ(p.SampleID, "") << "a refused read leaves the record as it was";
    } else {
      EXPECT_EQ(p.SampleID, id);
      EXPECT_EQ(p.Value, 0.5);
    }
  }
  // Written and read back.
  RemoteSyncObservationV1Params p;
  ASSERT_FALSE(p.UnmarshalJSON(good));
  EXPECT_EQ(base::EncodeJson(p).value(), good);
}

TEST(Observation, ResultReadsOnlyAccepted) {
  // Trailing white space is allowed; a second key or a differently cased one is not. Refused cases
  // expect Accepted to stay false even when the text says true.
  struct Case {
    std::string Json;
    bool Ok, Accepted;
  } cases[] = {
      {"{\"accepted\":true} \n\t", true, true},
      {R"({"accepted":false})", true, false},
      {R"({"accepted":true,"reason":"x"})", false, false},
      {R"({"Accepted":true})", false, false},
      {"{}", false, false},
      {R"({"accepted":"yes"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Json);
    RemoteSyncObservationV1Result r;
    base::Error err = r.UnmarshalJSON(c.Json);
    EXPECT_EQ(!err, c.Ok) << err.Message();
    EXPECT_EQ(r.Accepted, c.Accepted);
  }
  // The exact reader is the only way in, also for a call's result.
  Response resp;
  // The refusal of "extra" shows that DecodeCallResult goes through the record's own UnmarshalJSON
  // and puts "decode result: " in front of its error.
  resp.Result.Bytes = R"({"accepted":true,"extra":0})";
  RemoteSyncObservationV1Result r;
  base::Error err = DecodeCallResult(resp, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "decode result: plugin/proto: invalid durable sync observation");
}

}  // namespace
}  // namespace torvelin::plugin::proto
