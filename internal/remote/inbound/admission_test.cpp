/*
 * Exercises the decisions taken before a delivery is imported: whether an admission may start,
 * whether its scopes are free, whether its envelopes are beyond use, and whether signed version-2
 * envelopes are required. Time comes from a fake clock that moves only when advanced, so the pause
 * is tested to the exact instant. Two small doubles replace the activation gate and the roster
 * provider, while the cutover decision runs against real folders and links in a temporary
 * directory.
 */
#include "internal/remote/inbound/admission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/remote/inbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RemoteAdmissionGateTest, OneAtATimeAndThirtySecondsAfterAFailure) {
  base::FakeClock clock(base::Time::Unix(1704110400, 0));  // 12:00:00
  RemoteAdmissionGate gate;
  ASSERT_TRUE(gate.Begin(clock.Now()));
  EXPECT_FALSE(gate.Begin(clock.Now())) << "one in flight";
  // The refused Begin above changed nothing, so this one Finish ends the first admission. The
  // pause is counted from the time given here, not from the time of Begin.
  gate.Finish(clock.Now(), false);
  clock.Advance(29900ms);
  EXPECT_FALSE(gate.Begin(clock.Now())) << "12:00:29.9";
  // Exactly 30 s after the failure the gate opens: Begin refuses only while now is strictly before
  // retry_at_.
  clock.Advance(100ms);
  ASSERT_TRUE(gate.Begin(clock.Now())) << "12:00:30";
  gate.Finish(clock.Now(), true);
  EXPECT_TRUE(gate.Begin(clock.Now())) << "success leaves no pause";
}

// Notes each scope before it decides, so a refused scope appears in Checked too. With Refuse left
// empty nothing is refused, because the function under test replaces an empty namespace with
// "account".
class RecordingGate final : public GenerationActivationAdmissionGate {
 public:
  std::vector<std::string> Checked;
  std::string Refuse;
  base::Error Check(const std::string& scope) override {
    Checked.push_back(scope);
    if (scope == Refuse)
      return base::NewError("generation activation: unresolved pending activation");
    return {};
  }
};

TEST(CheckGenerationActivationAdmissionTest, DistinctScopesInByteOrder) {
  std::vector<proto::RemoteEvent> events(4, Event(1));
  events[0].NamespaceID = "ns-b";
  events[1].NamespaceID = "";
  events[2].NamespaceID = "Ns-c";
  events[3].NamespaceID = "ns-b";
  RecordingGate gate;
  ASSERT_FALSE(CheckGenerationActivationAdmission(&gate, events));
  // Four events give three checks, as the two "ns-b" merge in the set. Upper case sorts before
  // lower case in byte order: 'N' is 0x4E, 'a' 0x61 and 'n' 0x6E.
  EXPECT_EQ(gate.Checked, (std::vector<std::string>{"Ns-c", "account", "ns-b"}));
  gate.Checked.clear();
  gate.Refuse = "account";
  base::Error err = CheckGenerationActivationAdmission(&gate, events);
  EXPECT_EQ(err.Message(), "generation activation: unresolved pending activation");
  EXPECT_EQ(gate.Checked, (std::vector<std::string>{"Ns-c", "account"})) << "stops at the first";
  EXPECT_EQ(CheckGenerationActivationAdmission(nullptr, events).Message(),
            "generation activation admission gate unavailable");
  // An empty event list is an error even with a gate present; with no scope to ask about, success
  // would mean that nothing had been checked.
  EXPECT_EQ(CheckGenerationActivationAdmission(&gate, {}).Message(),
            "generation activation admission gate unavailable");
}

TEST(TerminalEnvelopeReasonTest, TheFirstKeyDecides) {
  const std::string kMalformed = "malformed-envelope";
  const std::string kBelow = "envelope-version-below-minimum";
  // Each row pairs an envelope with its expected reason; an empty reason means not terminal.
  // 18446744073709551615 is the largest 64-bit value and passes, one more overflows. 1e3 is
  // refused for its exponent, although its value is whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v":1,"body":"x"})", kBelow},
      {R"({"v":0})", kBelow},
      {R"( {"version" : 1 })", kBelow},
      {R"({"\u0076":1})", kBelow},  // the key as it reads, not as it is written
      {R"({"v":1)", kBelow},        // only the first tokens are read
      {R"({"v":2})", ""},
      {R"({"version":18446744073709551615})", ""},
      {R"({"version":"2"})", kMalformed},
      {R"({"v":-1})", kMalformed},
      {R"({"v":1.5})", kMalformed},
      {R"({"v":1e3})", kMalformed},
      {R"({"v":18446744073709551616})", kMalformed},
      {R"({"v":null})", kMalformed},
      {R"({"v":{}})", kMalformed},
      {R"({"v" 1})", kMalformed},
      {R"({"v":})", kMalformed},
      {R"({})", kMalformed},
      {R"({])", kMalformed},
      {R"({)", kMalformed},
      {R"({1:2})", kMalformed},
      {R"({"v\x":1})", kMalformed},
      {"{\"v\n\":1}", kMalformed},
      {R"([{"v":1}])", kMalformed},
      {R"("v")", kMalformed},
      {"", kMalformed},
      {"null", kMalformed},
      {R"({"body":"x","v":1})", ""},  // another first key: left to the import
      {R"({"vv":0})", ""},
  };
  for (const auto& [envelope, reason] : cases) {
    const auto [got, terminal] = TerminalEnvelopeReason(envelope);
    EXPECT_EQ(terminal, !reason.empty()) << envelope;
    EXPECT_EQ(std::string(got), reason) << envelope;
  }
}

TEST(TerminalPreAdmissionAckTest, QuarantinedOnlyWhenEveryEnvelopeIsTerminal) {
  proto::RemoteInboundDeliveryV2 d = Plain("delivery-1", 2);
  d.Events[0].Bytes.Bytes = R"({"v":1})";
  d.Events[1].Bytes.Bytes = R"({"v":"2"})";
  auto [ack, terminal] = TerminalPreAdmissionAck(d);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(ack.DeliveryID, "delivery-1");
  EXPECT_EQ(ack.NextCursor, d.Cursor);
  // Only the delivery ID, the cursor and the outcomes are filled in; the other members must keep
  // their defaults.
  EXPECT_TRUE(ack.NextCursorDigest.empty() && ack.NextPosition == 0 && !ack.FinalizeEvidence);
  ASSERT_EQ(ack.Outcomes.size(), 2u);
  EXPECT_EQ(ack.Outcomes[0].Index, 0u);
  EXPECT_EQ(ack.Outcomes[0].Disposition, "quarantined");
  EXPECT_EQ(ack.Outcomes[0].ReasonCode, "envelope-version-below-minimum");
  EXPECT_EQ(ack.Outcomes[1].Index, 1u);
  EXPECT_EQ(ack.Outcomes[1].ReasonCode, "malformed-envelope");
  // One usable envelope withdraws the whole acknowledgement, including the outcome already
  // collected for event 0, and leaves the delivery to the normal import.
  d.Events[1].Bytes.Bytes = R"({"v":2})";
  EXPECT_FALSE(TerminalPreAdmissionAck(d).second) << "the second envelope is usable";
  // No events needs its own answer: a loop over none would find no usable envelope and so
  // acknowledge an empty delivery.
  d.Events.clear();
  EXPECT_FALSE(TerminalPreAdmissionAck(d).second) << "no events";
}

// Succeeds only for the arguments the cutover decision passes, type "account" with an empty ID.
// While Ok is false it returns an error, which leaves the decision to the folder.
class Rosters final : public remote::bridge::VerifiedRosterProvider {
 public:
  bool Ok = false;
  base::Result<remote::bridge::RosterSnapshot> Current(const base::Context&,
                                                       const std::string& type,
                                                       const std::string& id) override {
    if (Ok && type == "account" && id.empty()) return remote::bridge::RosterSnapshot{};
    return std::unexpected(base::NewError("security: untrusted roster"));
  }
};

// The decision over real folders: only a missing or empty identity state leaves it off.
TEST(RemoteEnvelopeV2CutoverRequiredTest, DecidedFromTheRosterAndTheIdentityFolder) {
  torvelin::testing::TempDir dir;
  const base::Context ctx;
  Rosters rosters;
  const std::string root = dir.Join("identity");
  struct Row {
    std::string Name;
    std::function<void()> Make;
    bool Required;
  };
  // The rows build on each other: each Make changes what the previous row left on disk, so their
  // order matters. The lock files, for example, need the account folder made one row earlier.
  const std::vector<Row> rows = {
      {"no identity folder", [] {}, false},
      {"identity folder without account", [&] { fs::create_directories(root); }, false},
      {"empty account folder", [&] { fs::create_directories(root + "/account"); }, false},
      {"account folder with its writers' lock files only",
       [&] {
         for (const char* lock :
              {".existing-genesis.lock", ".device-transition.lock", ".roster-renewal.lock"}) {
           std::ofstream(root + "/account/" + lock);
         }
       },
       false},
      {"account folder with an entry", [&] { std::ofstream(root + "/account/chain.cbor") << "x"; },
       true},
      {"account is a file",
       [&] {
         fs::remove_all(root + "/account");
         std::ofstream(root + "/account") << "x";
       },
       true},
      {"identity root is a file",
       [&] {
         fs::remove_all(root);
         std::ofstream(root) << "x";
       },
       true},
      {"identity root is a link to a folder",
       [&] {
         // The folder linked to has no "account", so the listing fails as not found. The decision
         // then rests on lstat, which sees the link itself and not the folder behind it.
         // remove_all likewise removes a link without touching its target.
         fs::remove_all(root);
         fs::create_directories(dir.Join("elsewhere"));
         fs::create_directory_symlink(dir.Join("elsewhere"), root);
       },
       true},
      {"identity root is a dangling link",
       [&] {
         fs::remove_all(root);
         fs::create_directory_symlink(dir.Join("gone"), root);
       },
       true},
  };
  for (const Row& r : rows) {
    r.Make();
    EXPECT_EQ(RemoteEnvelopeV2CutoverRequired(ctx, root, &rosters), r.Required) << r.Name;
    // A null provider must decide as one without a verified roster does, from the folder alone.
    EXPECT_EQ(RemoteEnvelopeV2CutoverRequired(ctx, root, nullptr), r.Required) << r.Name;
  }
  rosters.Ok = true;
  // This folder does not exist and alone would give false, so the true can come only from the
  // roster.
  EXPECT_TRUE(RemoteEnvelopeV2CutoverRequired(ctx, dir.Join("missing"), &rosters))
      << "a verified account roster";
}

}  // namespace
}  // namespace torvelin::remote::inbound
