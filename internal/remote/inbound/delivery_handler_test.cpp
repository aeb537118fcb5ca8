#include "internal/remote/inbound/delivery_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/remote/inbound/reasons.h"
#include "internal/remote/inbound/relay_double_test_util.h"
#include "internal/remote/inboundstore/evidence.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::inbound {
namespace {

using namespace testutil;  // NOLINT
using O = ImportOutcome;

// The runner over the relay double.
class FakeRunner final : public InboundRunner {
 public:
  explicit FakeRunner(RelayDouble& relay) : relay_(relay) {}
  std::string CurrentDeviceID() override { return kReceiver; }
  bool SignedRedactionSafeBatchReady() override { return BatchReady; }
  bool SignedInboundFinalizeReady() override { return FinalizeReady; }
  proto::RemoteNegotiateSyncV1Result SyncNegotiation() override {
    return RelayDouble::Negotiated();
  }
  base::Result<proto::RemoteInboundDeliveryV2> HydrateInboundStagedCheckpoint(
      const base::Context&, const proto::RemoteInboundDeliveryV2& d) override {
    if (HydrateErr) return std::unexpected(HydrateErr);
    proto::RemoteInboundDeliveryV2 out = d;
    out.Events[0].Bytes.Bytes = StagedBody;
    return out;
  }
  base::Error CompleteInboundStagedCheckpoint(const proto::RemoteInboundDeliveryV2& d) override {
    if (!CleanupErr) Cleaned.push_back(d.DeliveryID);
    return CleanupErr;
  }
  bool ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                          std::string_view subject) override {
    EXPECT_EQ(value, 1.0);
    EXPECT_EQ(unit, "Count");
    Observed.push_back(std::string(metric) + " " + std::string(subject));
    return true;
  }
  base::Result<proto::RemoteFetchParentV1Result> FetchParentV1(
      const base::Context& ctx, const proto::RemoteFetchParentV1Params& p) override {
    return relay_.FetchParentV1(ctx, p);
  }
  base::Result<proto::RemoteRequestCheckpointV1Result> RequestCheckpointV1(
      const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& p) override {
    return relay_.RequestCheckpointV1(ctx, p);
  }

  bool BatchReady = true;
  bool FinalizeReady = true;
  base::Error HydrateErr, CleanupErr;
  std::string StagedBody = R"({"v":2,"staged":true})";
  std::vector<std::string> Cleaned;
  std::vector<std::string> Observed;

 private:
  RelayDouble& relay_;
};

class FakeGate final : public GenerationActivationAdmissionGate {
 public:
  base::Error Check(const std::string&) override { return Err; }
  base::Error Err;
};

// One device's handlers over its own stores, the relay double and fakes of the engine.
struct Harness {
  explicit Harness(fakeremote::Script script = {}) : Relay(Tmp.path(), std::move(script)) {
    Relay.PublishChain(1, 6);
  }

  InboundHandlerDeps Deps() {
    InboundHandlerDeps d;
    d.Ctx = base::Background();
    d.PendingGate = &Gate;
    d.Logger = &Logs;
    d.Runner = &Runner;
    d.Admission = [this](const std::string& scope, const auto& admit) {
      Scopes.push_back(scope);
      if (DuringAdmission) DuringAdmission();
      return AdmissionErr ? AdmissionErr : admit(Epoch());
    };
    d.Inbox = &Inbox;
    d.Cursors = &Cursors;
    d.Gaps = &Gaps;
    d.Engine.ImportCanonical = Importer.Fn();
    d.Engine.ImportNative = [this](const std::vector<proto::RemoteEvent>& events) {
      Native.push_back(events.size());
      std::vector<O> out;
      for (const auto& e : events) {
        auto it = NativeOutcomes.find(e.EventID);
        out.push_back(it == NativeOutcomes.end() ? O::kApplied : it->second);
      }
      return out;
    };
    d.Engine.Evidence = [this](O o, const proto::RemoteEvent& e)
        -> base::Result<remote::bridge::InboundCanonicalEvidence> {
      if (EvidenceErr) return std::unexpected(EvidenceErr);
      auto c = CanonicalEvidenceOf(o, e);
      if (EvidenceChange) EvidenceChange(c);
      return c;
    };
    d.Engine.Finalize = [this](const remote::bridge::InboundCanonicalEvidence& c) {
      Written.push_back(c.EventID);
      return base::Error();
    };
    d.DurableMu = &Mu;
    d.Clock = &Clock;
    d.AfterStep = [this](std::string_view step) {
      if (AfterStep) AfterStep(step);
    };
    return d;
  }

  proto::RemoteInboundDeliveryV2 Chain(uint64_t from, size_t count = 1) {
    return Relay.Delivery("delivery-" + std::to_string(from + count - 1), from, count);
  }
  std::string RecordPath(const std::string& id) {
    return Tmp.Join("inbox") + "/" + remote::inboundstore::InboxName(id);
  }
  void Garbage(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "not a record";
  }
  std::optional<remote::inboundstore::DurableCursorState> Cursor() {
    auto c = Cursors.Load({kReceiver, kRelayStream, kRelayEpoch});
    return c ? std::optional(*c) : std::nullopt;
  }
  // Delivers and finalises d.
  void Through(const proto::RemoteInboundDeliveryV2& d) {
    auto ack = Handlers.HandleV2(d);
    ASSERT_TRUE(ack.FinalizeEvidence) << ack.Outcomes.at(0).ReasonCode;
    ASSERT_TRUE(Handlers.HandleFinalize({*ack.FinalizeEvidence}).Accepted);
  }
  static std::vector<std::string> Reasons(const proto::RemoteInboundAckV2& ack) {
    std::vector<std::string> out;
    for (const auto& o : ack.Outcomes) out.push_back(o.Disposition + " " + o.ReasonCode);
    return out;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (const auto& e : Logs.Entries()) {
      EXPECT_EQ(e.Level, base::LogLevel::kInfo) << e.Msg;
      out.push_back(e.Msg);
    }
    return out;
  }

  torvelin::testing::TempDir Tmp;
  base::FakeClock Clock;
  RelayDouble Relay;
  FakeRunner Runner{Relay};
  FakeGate Gate;
  base::CapturingLogger Logs;
  remote::inboundstore::InboundInbox Inbox{Tmp.Join("inbox"), Clock};
  remote::inboundstore::DurableCursorStore Cursors{Tmp.Join("cursors")};
  remote::inboundstore::DurableGapStore Gaps{Tmp.Join("gaps"), Clock};
  ChainImporter Importer;
  std::mutex Mu;
  base::Error AdmissionErr, EvidenceErr;
  std::function<void(remote::bridge::InboundCanonicalEvidence&)> EvidenceChange;
  std::function<void(std::string_view)> AfterStep;
  std::function<void()> DuringAdmission;
  std::map<std::string, O> NativeOutcomes;
  std::vector<size_t> Native;
  std::vector<std::string> Written, Scopes;
  InboundHandlers Handlers{Deps()};
};

class HandlerTest : public ::testing::Test, public Harness {};

// One failure case: a fault set before the delivery, the answer and log line it gives, the fault
// cleared, and what the redelivery then finds.
struct FailureCase {
  std::string Name;
  size_t Events;        // of the delivery at position 1 of the chain
  std::string Reason;   // of every event
  std::string LogLine;  // "" for none
  std::function<void(Harness&)> Fault;
  std::function<void(Harness&)> Clear;
  bool Completed;  // the first answer left a completed record (the redelivery is a repeat)
};

void RunFailure(Harness& t, const FailureCase& c) {
  SCOPED_TRACE(c.Name);
  const auto d = t.Chain(1, c.Events);
  if (c.Fault) c.Fault(t);
  const auto ack = t.Handlers.HandleV2(d);
  EXPECT_EQ(Harness::Reasons(ack), std::vector<std::string>(c.Events, "retryable " + c.Reason));
  EXPECT_FALSE(ack.FinalizeEvidence || !ack.NextCursor.empty() || ack.NextPosition != 0);
  const auto lines = t.LogLines();
  if (c.LogLine.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.LogLine);
    EXPECT_NE(t.Logs.Entries()[0].Attr("err"), nullptr);
  }
  if (c.Clear) c.Clear(t);
  t.Clock.Advance(kAdmissionBackoff);
  t.Runner.Observed.clear();
  const auto again = t.Handlers.HandleV2(d);
  EXPECT_EQ(Harness::Reasons(again), std::vector<std::string>(c.Events, "accepted durable"));
  ASSERT_TRUE(again.FinalizeEvidence);
  EXPECT_EQ(t.Cursor()->Position, c.Events);
  // A repeat of a completed delivery is answered from the inbox and counted as a duplicate.
  const std::vector<std::string> duplicate = {"DuplicateDelivery durable-inbox-duplicate:" +
                                              d.DeliveryID};
  EXPECT_EQ(t.Runner.Observed, c.Completed ? duplicate : std::vector<std::string>{});
  EXPECT_TRUE(t.Handlers.HandleFinalize({*again.FinalizeEvidence}).Materialized);
}

TEST(HandlerFailureTest, EveryStepAnswersItsReasonAndTheRedeliveryCompletes) {
  using H = Harness&;
  const std::vector<FailureCase> cases = {
      {"pending activation", 1, "generation-activation-pending",
       "remote: inbound blocked by pending generation activation",
       [](H t) {
         t.Gate.Err = base::NewError("generation activation: unresolved pending activation");
       },
       [](H t) { t.Gate.Err = {}; }, false},
      {"batch capability", 2, "batch-capability-unavailable", "",
       [](H t) { t.Runner.BatchReady = false; }, [](H t) { t.Runner.BatchReady = true; }, false},
      {"restart repair", 1, "cursor-repair-failed",
       "remote: durable inbound restart repair unavailable (will retry)",
       [](H t) { t.Garbage(t.RecordPath("stray")); },
       [](H t) { std::filesystem::remove(t.RecordPath("stray")); }, false},
      {"admission", 1, "admission-unavailable",
       "remote: inbound admission unavailable (will retry)",
       [](H t) { t.AdmissionErr = base::NewError("security: stale roster"); },
       [](H t) { t.AdmissionErr = {}; }, false},
      {"gap resolve", 1, "gap-resolve-failed",
       "remote: durable inbound gap cleanup unavailable (will retry)",
       [](H t) {
         auto other = t.Relay.Delivery("other-delivery", 1, 1);
         other.Events[0].ParentHash = Digest("x");
         auto put = t.Gaps.Put({kReceiver, kRelayStream, kRelayEpoch, 1}, other, Digest("x"));
         ASSERT_TRUE(put) << put.error().Message();
       },
       [](H t) {
         ASSERT_FALSE(t.Gaps.Resolve({kReceiver, kRelayStream, kRelayEpoch, 1}, "other-delivery"));
       },
       false},
      {"canonical evidence", 2, "canonical-evidence-unavailable",
       "remote: durable inbound canonical evidence unavailable (will retry)",
       [](H t) { t.EvidenceErr = base::NewError("syncd: canonical event not durable"); },
       [](H t) { t.EvidenceErr = {}; }, false},
      {"inbox completion", 1, "admission-commit-failed", "",
       [](H t) {
         t.EvidenceChange = [](remote::bridge::InboundCanonicalEvidence& c) { c.EventID.clear(); };
       },
       [](H t) { t.EvidenceChange = nullptr; }, false},
      {"cursor advance", 1, "cursor-commit-failed",
       "remote: durable inbound cursor commit unavailable (will retry)",
       [](H t) {
         t.AfterStep = [&t](std::string_view step) {
           if (step != "completed") return;
           // Another writer moved the stream on meanwhile.
           ASSERT_TRUE(
               t.Cursors.CompareAndSwapSpan({kReceiver, kRelayStream, kRelayEpoch}, std::nullopt,
                                            {fakeremote::CursorOf(kRelayStream, 3),
                                             Hex(fakeremote::CursorOf(kRelayStream, 3)), 3, 0},
                                            3));
         };
       },
       [](H t) {
         t.AfterStep = nullptr;
         std::filesystem::remove_all(t.Tmp.Join("cursors"));
       },
       true},
      {"completion pruning", 1, "inbox-prune-failed",
       "remote: durable inbound completion pruning unavailable (will retry)",
       [](H t) {
         t.AfterStep = [&t](std::string_view step) {
           if (step == "advanced") t.Garbage(t.RecordPath("stray"));
         };
       },
       [](H t) {
         t.AfterStep = nullptr;
         std::filesystem::remove(t.RecordPath("stray"));
       },
       true},
  };
  for (const FailureCase& c : cases) {
    // Each case on stores of its own.
    Harness t;
    RunFailure(t, c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST_F(HandlerTest, RefusalsBeforeAdmissionWriteNothing) {
  proto::RemoteInboundDeliveryV2 empty = Chain(1);
  empty.Events.clear();
  EXPECT_TRUE(Handlers.HandleV2(empty).Outcomes.empty());
  // Protocol 2, 17 events, a cursor digest of another cursor.
  auto v2 = Chain(1);
  v2.ProtocolVersion = 2;
  auto digest = Chain(1);
  digest.CursorDigest = Hex("cur-other");
  auto seventeen = Chain(1);
  seventeen.Events.assign(17, seventeen.Events[0]);
  seventeen.BatchEventCount = 17;
  seventeen.Position = 17;
  for (const auto& d : {v2, digest, seventeen}) {
    const auto ack = Handlers.HandleV2(d);
    EXPECT_EQ(Reasons(ack),
              std::vector<std::string>(d.Events.size(), "retryable durable-metadata-invalid"));
  }
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(Importer.Calls.empty());
  EXPECT_TRUE(!std::filesystem::exists(Tmp.Join("inbox")) ||
              std::filesystem::is_empty(Tmp.Join("inbox")));
}

TEST_F(HandlerTest, ADeliveryWaitsForItsPredecessorsNativeWrite) {
  auto first = Handlers.HandleV2(Chain(1));
  ASSERT_TRUE(first.FinalizeEvidence);
  EXPECT_TRUE(Written.empty());  // durable: the canonical store only
  auto second = Handlers.HandleV2(Chain(2));
  EXPECT_EQ(Reasons(second), std::vector<std::string>{"retryable predecessor-finalize-required"});
  EXPECT_EQ(LogLines(),
            std::vector<std::string>{"remote: durable inbound predecessor awaits native finalize"});
  EXPECT_EQ(Importer.Calls.size(), 1u);  // nothing admitted or imported
  auto done = Handlers.HandleFinalize({*first.FinalizeEvidence});
  EXPECT_TRUE(done.Accepted && done.Materialized);
  EXPECT_EQ(Written, std::vector<std::string>{"canonical-chain-event-1"});
  EXPECT_TRUE(Handlers.HandleV2(Chain(2)).FinalizeEvidence);
  EXPECT_EQ(Cursor()->Position, 2u);
}

TEST_F(HandlerTest, BackOffWhileInFlightAndThirtySecondsAfterAFailure) {
  AdmissionErr = base::NewError("security: stale roster");
  EXPECT_EQ(Reasons(Handlers.HandleV2(Chain(1))),
            std::vector<std::string>{"retryable admission-unavailable"});
  AdmissionErr = {};
  Clock.Advance(kAdmissionBackoff - std::chrono::seconds(1));
  EXPECT_EQ(Reasons(Handlers.HandleV2(Chain(1))),
            std::vector<std::string>{"retryable admission-backoff"});
  Clock.Advance(std::chrono::seconds(1));
  // A delivery that comes while another is being admitted.
  std::vector<std::string> inner;
  DuringAdmission = [&] {
    DuringAdmission = nullptr;
    inner = Reasons(Handlers.HandleV2(Plain("plain-2")));
  };
  EXPECT_EQ(Reasons(Handlers.HandleV2(Plain("plain-1"))),
            std::vector<std::string>{"accepted durable"});
  EXPECT_EQ(inner, std::vector<std::string>{"retryable admission-backoff"});
  EXPECT_EQ(Reasons(Handlers.HandleV2(Chain(1))), std::vector<std::string>{"accepted durable"});
}

TEST_F(HandlerTest, ARepeatAfterTheRecordBeforeTheCursorIsAnsweredAndRepaired) {
  AfterStep = [](std::string_view step) {
    if (step == "completed") throw std::runtime_error("killed");
  };
  EXPECT_THROW(Handlers.HandleV2(Chain(1)), std::runtime_error);
  AfterStep = nullptr;
  EXPECT_FALSE(Cursor());
  auto again = Handlers.HandleV2(Chain(1));
  ASSERT_TRUE(again.FinalizeEvidence);
  EXPECT_EQ(Cursor()->Position, 1u);
  EXPECT_EQ(Runner.Observed,
            std::vector<std::string>{"DuplicateDelivery durable-inbox-duplicate:delivery-1"});
  EXPECT_EQ(Importer.Calls.size(), 1u);  // not imported again
}

TEST_F(HandlerTest, AMissingParentIsFetchedFromTheRelay) {
  Through(Chain(1));
  Importer.Known.erase(ChainHash(1));  // event 2's parent is not in the store
  auto ack = Handlers.HandleV2(Chain(2));
  EXPECT_EQ(Reasons(ack), std::vector<std::string>{"accepted durable"});
  EXPECT_EQ(Relay.FetchedHashes, std::vector<std::string>{ChainHash(1)});
  EXPECT_EQ(Cursor()->Position, 2u);
  for (const auto& f : std::filesystem::directory_iterator(Tmp.Join("gaps"))) {
    if (!f.path().filename().string().starts_with(".")) ADD_FAILURE() << f.path();
  }
}

// A device that starts after the relay trimmed the stream through position 4: its first delivery
// (event 5, predecessor 4) passes the barrier although the stream has no cursor, and gap recovery
// asks for a checkpoint, also when the import took event 5 without its parent (a memory event is
// adopted as a baseline). A checkpoint at the predecessor seeds the cursor there and event 5 goes
// in on top; one at event 5 itself (what the publisher can make: its head) seeds the cursor at 5
// and stands for the event. Beyond the delivery, standing for another state than the event at its
// coverage point, or short of the predecessor, the delivery does not go on.
TEST(HandlerCheckpointSeedTest, AStreamWithoutACursorStartsOnACheckpointAtOrAfterItsPredecessor) {
  struct Case {
    std::string Name;
    uint64_t Coverage;
    uint64_t Alignment;              // the chain event whose state the checkpoint stands for
    bool Adopted;                    // the import takes event 5 without its parent
    std::optional<uint64_t> Cursor;  // the stream's cursor after the delivery
    std::string Written;             // what the finalisation writes; empty: refused
  };
  const std::vector<Case> cases = {
      {"at the predecessor", 4, 4, false, 5, "canonical-chain-event-5"},
      {"at the delivered event", 5, 5, false, 5, "canonical-checkpoint-event"},
      {"at the delivered event, taken without its parent", 5, 5, true, 5,
       "canonical-checkpoint-event"},
      {"beyond the delivery", 6, 6, false, std::nullopt, ""},
      {"at the delivered event, standing for its parent", 5, 4, false, std::nullopt, ""},
      {"short of the predecessor, standing for the missing parent", 3, 4, false, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fakeremote::Script trimmed;
    trimmed.TrimmedThrough = 4;
    Harness t(trimmed);
    if (c.Adopted) t.Importer.Scripted[ChainHash(5)] = O::kApplied;
    // The relay has no checkpoint yet: it asks the publishers and the delivery waits.
    const auto pending = t.Handlers.HandleV2(t.Chain(5));
    EXPECT_EQ(Harness::Reasons(pending), std::vector<std::string>{"retryable missing-parent"});
    EXPECT_FALSE(t.Cursor());
    ASSERT_EQ(t.Relay.CheckpointRequests.size(), 1u);
    EXPECT_EQ(t.Relay.CheckpointRequests[0].MissingParentHash, ChainHash(4));
    // A publisher's checkpoint; the redelivery asks again under the same request ID.
    t.Relay.Publish({CheckpointEvent(c.Coverage, ChainHash(c.Alignment))});
    const auto ack = t.Handlers.HandleV2(t.Chain(5));
    ASSERT_EQ(t.Relay.CheckpointRequests.size(), 2u);
    EXPECT_EQ(t.Relay.CheckpointRequests[1].RequestID, t.Relay.CheckpointRequests[0].RequestID);
    const auto cursor = t.Cursor();
    EXPECT_EQ(cursor ? std::optional(cursor->Position) : std::nullopt, c.Cursor);
    if (c.Written.empty()) {
      EXPECT_EQ(Harness::Reasons(ack), std::vector<std::string>{"retryable missing-parent"});
      EXPECT_FALSE(ack.FinalizeEvidence);
      EXPECT_TRUE(t.Inbox.CompletedDurable()->empty()) << "nothing recorded as completed";
      continue;
    }
    // Event 5 is in, on top of the checkpoint or answered by it; the finalisation writes it and
    // the next delivery of the stream follows.
    EXPECT_EQ(Harness::Reasons(ack), std::vector<std::string>{"accepted durable"});
    ASSERT_TRUE(ack.FinalizeEvidence);
    ASSERT_TRUE(t.Handlers.HandleFinalize({*ack.FinalizeEvidence}).Materialized);
    EXPECT_EQ(t.Written, std::vector<std::string>{c.Written});
    EXPECT_EQ(Harness::Reasons(t.Handlers.HandleV2(t.Chain(6))),
              std::vector<std::string>{"accepted durable"});
    EXPECT_EQ(t.Cursor()->Position, 6u);
  }
}

// A first delivery of events 5 and 6 after a trim through 4, answered by a checkpoint at event 5:
// the cursor is seeded inside the delivery, event 6 goes in on top and the cursor follows the
// seed to 6, also when the process was killed between the record and the cursor advance (the
// next run's restart repair moves it).
TEST(HandlerCheckpointSeedTest, ASeedInsideABatchIsFollowedToItsEnd) {
  fakeremote::Script trimmed;
  trimmed.TrimmedThrough = 4;
  Harness t(trimmed);
  const auto batch = t.Chain(5, 2);
  EXPECT_EQ(Harness::Reasons(t.Handlers.HandleV2(batch)),
            std::vector<std::string>(2, "retryable missing-parent"));
  t.Relay.Publish({CheckpointEvent(5, ChainHash(5))});
  t.AfterStep = [](std::string_view step) {
    if (step == "completed") throw std::runtime_error("killed");
  };
  EXPECT_THROW(t.Handlers.HandleV2(batch), std::runtime_error);
  t.AfterStep = nullptr;
  ASSERT_TRUE(t.Cursor());
  EXPECT_EQ(t.Cursor()->Position, 5u) << "seeded, not yet advanced";
  EXPECT_TRUE(t.Importer.Known.contains(ChainHash(6)));
  InboundHandlers next_run{t.Deps()};
  const auto ack = next_run.HandleV2(batch);
  EXPECT_EQ(Harness::Reasons(ack), std::vector<std::string>(2, "accepted durable"));
  EXPECT_EQ(t.Cursor()->Position, 6u);
  ASSERT_TRUE(ack.FinalizeEvidence);
  EXPECT_TRUE(next_run.HandleFinalize({*ack.FinalizeEvidence}).Materialized);
  // Position 7 holds the checkpoint itself: already present.
  EXPECT_EQ(Harness::Reasons(next_run.HandleV2(t.Chain(7))),
            std::vector<std::string>{"accepted durable"});
  EXPECT_EQ(t.Cursor()->Position, 7u);
}

// A first delivery past the start of a stream that has no cursor here, while the relay still
// holds what lies before it (a relay that starts a new subscriber at its tip), or whose first event
// is the first of a new artifact: the history is fetched as far as the store lacks it, and the
// cursor still starts only at a checkpoint that covers the delivered event; until one comes the
// delivery is not recorded as completed (it could never advance, and every durable delivery would
// wait behind it).
TEST(HandlerCheckpointSeedTest, AStartPastTheStreamsBeginningWaitsForACheckpointOfItsFirstEvent) {
  struct Case {
    std::string Name;
    std::function<void(Harness&)> Setup;
    uint64_t Position;  // of the delivered event
    std::vector<std::string> Fetched;
    std::string Missing;  // the checkpoint request's missing parent hash
  };
  proto::RemoteEvent fresh = ChainEvent(1);  // the first event of another artifact
  fresh.ArtifactID = "artifact-2";
  fresh.EventID = "artifact-2-event-1";
  fresh.EventHash = Digest("artifact-2-1");
  const std::vector<Case> cases = {
      {"its parent in the store",
       [](Harness& t) { t.Importer.Known.insert(ChainHash(4)); },
       5,
       {ChainHash(4)},
       ChainHash(4)},
      {"its history fetched back to the artifact's first event",
       nullptr,
       5,
       {ChainHash(4), ChainHash(3), ChainHash(2), ChainHash(1)},
       ChainHash(4)},
      {"the first event of a new artifact",
       [&](Harness& t) { t.Relay.Publish({fresh}); },
       7,
       {},
       fresh.EventHash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Harness t;
    if (c.Setup) c.Setup(t);
    const auto d = t.Chain(c.Position);
    const auto pending = t.Handlers.HandleV2(d);
    EXPECT_EQ(Harness::Reasons(pending), std::vector<std::string>{"retryable missing-parent"});
    EXPECT_EQ(t.Relay.FetchedHashes, c.Fetched);
    EXPECT_TRUE(t.Importer.Known.contains(d.Events[0].EventHash));
    EXPECT_FALSE(t.Cursor());
    EXPECT_TRUE(t.Inbox.CompletedDurable()->empty());
    ASSERT_EQ(t.Relay.CheckpointRequests.size(), 1u);
    EXPECT_EQ(t.Relay.CheckpointRequests[0].MissingParentHash, c.Missing);
    EXPECT_EQ(t.Relay.CheckpointRequests[0].MinimumCoverage, c.Position);
    // The publisher checkpoints its head, the delivered event.
    proto::RemoteEvent checkpoint = CheckpointEvent(c.Position, d.Events[0].EventHash);
    checkpoint.ArtifactID = d.Events[0].ArtifactID;
    t.Relay.Publish({checkpoint});
    const auto ack = t.Handlers.HandleV2(d);
    EXPECT_EQ(Harness::Reasons(ack), std::vector<std::string>{"accepted durable"});
    ASSERT_TRUE(t.Cursor());
    EXPECT_EQ(t.Cursor()->Position, c.Position);
    ASSERT_TRUE(ack.FinalizeEvidence);
    EXPECT_EQ(ack.FinalizeEvidence->FinalizeKind, "checkpoint_covered_materialize");
    ASSERT_TRUE(t.Handlers.HandleFinalize({*ack.FinalizeEvidence}).Materialized);
    EXPECT_EQ(t.Written, std::vector<std::string>{"canonical-checkpoint-event"});
    // The stream's next place follows.
    EXPECT_EQ(Harness::Reasons(t.Handlers.HandleV2(t.Chain(c.Position + 1))),
              std::vector<std::string>{"accepted durable"});
    EXPECT_EQ(t.Cursor()->Position, c.Position + 1);
  }
}

TEST_F(HandlerTest, AFullGapSpoolStopsTheGapAndIsObserved) {
  Through(Chain(1));
  Through(Chain(2));
  // 1,024 gaps of other streams fill the spool (written as the spool writes them).
  std::filesystem::create_directories(Tmp.Join("gaps"));
  for (int i = 0; i < 1024; ++i) {
    remote::inboundstore::DurableGapRecord rec;
    rec.Version = 1;
    rec.Delivery = Durable("spool-" + std::to_string(i), 0);
    rec.Delivery.StreamID = "stream-" + std::to_string(i);
    rec.RemoteIdentity = kReceiver;
    rec.StreamID = rec.Delivery.StreamID;
    rec.StreamEpoch = kEpoch;
    rec.Position = 1;
    rec.KeyDigest =
        *remote::inboundstore::DurableGapKeyDigest({kReceiver, rec.StreamID, kEpoch, 1});
    rec.MissingParentHash = rec.Delivery.Events[0].ParentHash;
    rec.CreatedAt = Clock.Now();
    auto bytes = remote::inboundstore::EncodeDurableGapRecord(rec);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    const std::string path = Tmp.Join("gaps") + "/gap-" + rec.KeyDigest + ".json";
    std::ofstream(path, std::ios::binary) << *bytes;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  Importer.Known.erase(ChainHash(2));
  auto ack = Handlers.HandleV2(Chain(3));
  EXPECT_EQ(Reasons(ack), std::vector<std::string>{"retryable missing-parent"});
  EXPECT_EQ(LogLines(), std::vector<std::string>{"remote: durable inbound gap remains stopped"});
  EXPECT_EQ(Logs.Entries()[0].Attrs.at(0).Key, "delivery_id");
  EXPECT_EQ(Runner.Observed, std::vector<std::string>{"UnfillableGap unfillable-gap:delivery-3"});
  EXPECT_EQ(Cursor()->Position, 2u);
}

TEST_F(HandlerTest, NonDurableDeliveriesAreWrittenAtOnceAndRecorded) {
  // One event's local state unavailable: nothing recorded, a redelivery imports again.
  auto d = Plain("plain-1", 3);
  NativeOutcomes[d.Events[1].EventID] = O::kLocalStateUnavailable;
  auto ack = Handlers.HandleV2(d);
  EXPECT_EQ(Reasons(ack),
            (std::vector<std::string>{"accepted durable", "retryable local-state-unavailable",
                                      "accepted durable"}));
  EXPECT_TRUE(ack.NextCursor.empty());
  NativeOutcomes.clear();
  ack = Handlers.HandleV2(d);
  EXPECT_EQ(Reasons(ack), std::vector<std::string>(3, "accepted durable"));
  EXPECT_EQ(ack.NextCursor, d.Cursor);
  EXPECT_FALSE(ack.FinalizeEvidence);
  // A repeat gets the recorded answer unchanged, without an import.
  EXPECT_EQ(*base::EncodeJson(Handlers.HandleV2(d)), *base::EncodeJson(ack));
  EXPECT_EQ(Native, (std::vector<size_t>{3, 3}));
  EXPECT_EQ(Scopes, (std::vector<std::string>{"account", "account", "account"}));
  EXPECT_TRUE(Runner.Observed.empty());
}

TEST_F(HandlerTest, TerminalEnvelopesAreQuarantinedOnlyWhenNotDurable) {
  auto d = Plain("plain-1", 2);
  for (auto& e : d.Events) e.Bytes.Bytes = R"({"v":1,"ciphertext":"x"})";
  auto ack = Handlers.HandleV2(d);
  EXPECT_EQ(Reasons(ack),
            std::vector<std::string>(2, "quarantined envelope-version-below-minimum"));
  EXPECT_EQ(Runner.Observed, std::vector<std::string>{"Quarantine terminal-quarantine:plain-1"});
  EXPECT_EQ(*base::EncodeJson(Handlers.HandleV2(d)), *base::EncodeJson(ack));
  EXPECT_TRUE(Native.empty());
  // A quarantine that cannot be recorded.
  auto broken = Plain("plain-2");
  broken.Events[0].Bytes.Bytes = R"({"v":1})";
  Garbage(RecordPath("plain-2"));
  EXPECT_EQ(Reasons(Handlers.HandleV2(broken)),
            std::vector<std::string>{"retryable quarantine-commit-failed"});
  EXPECT_TRUE(LogLines().empty());
  std::filesystem::remove(RecordPath("plain-2"));
  // The same envelope in a durable delivery goes through admission and import.
  auto durable = Chain(1);
  durable.Events[0].Bytes.Bytes = R"({"v":1})";
  durable.Events[0].BodyDigest = Hex(durable.Events[0].Bytes.Bytes);
  auto dack = Handlers.HandleV2(durable);
  EXPECT_EQ(Reasons(dack), std::vector<std::string>{"accepted durable"});
  EXPECT_EQ(Importer.Calls.size(), 1u);
}

TEST_F(HandlerTest, TenThousandAndOneDeliveries) {
  // 10,000 completed plain records, as many deliveries leave them.
  ASSERT_EQ(Reasons(Handlers.HandleV2(Plain("plain-0"))),
            std::vector<std::string>{"accepted durable"});
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto first = remote::inboundstore::DecodeInboxRecord(read(RecordPath("plain-0")));
  ASSERT_TRUE(first) << first.error().Message();
  for (int i = 1; i < 10000; ++i) {
    remote::inboundstore::InboxRecord rec = *first;
    const std::string id = "plain-" + std::to_string(i);
    rec.Admission.DeliveryID = id;
    rec.Ack->DeliveryID = id;
    auto bytes = remote::inboundstore::EncodeInboxRecord(rec);
    ASSERT_TRUE(bytes);
    std::ofstream(RecordPath(id), std::ios::binary) << *bytes;
    std::filesystem::permissions(
        RecordPath(id), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Within the retention the inbox is full.
  EXPECT_EQ(Reasons(Handlers.HandleV2(Plain("plain-10000"))),
            std::vector<std::string>{"retryable admission-unavailable"});
  // Past it, the handler's pruning makes room.
  Clock.Advance(remote::inboundstore::kPlainRecordRetention + std::chrono::minutes(1));
  EXPECT_EQ(Reasons(Handlers.HandleV2(Plain("plain-10000"))),
            std::vector<std::string>{"accepted durable"});
  size_t left = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(Tmp.Join("inbox"))) {
    ++left;
  }
  EXPECT_EQ(left, 1u) << Logs.Entries()[1].Attr("err")->Get<base::Error>()->Message();
}

TEST_F(HandlerTest, StagedCheckpointDeliveries) {
  // A retained checkpoint whose body the plug-in staged.
  auto d = Chain(1);
  auto& e = d.Events[0];
  e = CheckpointEvent(1, ChainHash(1));
  e.Bytes.Bytes.clear();
  e.BodyDigest = Hex(Runner.StagedBody);
  proto::RemoteStagedFileV1 s;
  s.ProtocolVersion = 1;
  s.TransferID = Digest("transfer");
  s.SealedBytes = 4194305;
  s.BodyDigest = e.BodyDigest;
  s.StreamID = d.StreamID;
  s.StreamEpoch = d.StreamEpoch;
  s.BindingDigest = proto::RemoteStagedBindingDigest(e, s);
  d.StagedCheckpoint = s;
  ASSERT_TRUE(remote::inboundstore::ValidInboxStagedCheckpoint(d));

  Runner.HydrateErr = base::NewError("daemon: staged inbound authority unavailable");
  EXPECT_EQ(Reasons(Handlers.HandleV2(d)),
            std::vector<std::string>{"retryable staged-checkpoint-unavailable"});
  Runner.HydrateErr = {};
  // The checkpoint's parent is missing: no gap recovery for a staged delivery.
  Importer.Scripted[e.EventHash] = O::kMissingParent;
  Clock.Advance(kAdmissionBackoff);
  EXPECT_EQ(Reasons(Handlers.HandleV2(d)),
            std::vector<std::string>{"retryable staged-checkpoint-gap"});
  EXPECT_TRUE(Relay.FetchedHashes.empty());
  Importer.Scripted.clear();
  Runner.CleanupErr = base::NewError("daemon: remote plugin reconnecting");
  EXPECT_EQ(Reasons(Handlers.HandleV2(d)),
            std::vector<std::string>{"retryable staged-cleanup-failed"});
  EXPECT_FALSE(Cursor());
  // The repeat cleans up, moves the cursor and answers the recorded acknowledgement.
  Runner.CleanupErr = {};
  auto ack = Handlers.HandleV2(d);
  EXPECT_EQ(Reasons(ack), std::vector<std::string>{"accepted durable"});
  EXPECT_EQ(Runner.Cleaned, std::vector<std::string>{d.DeliveryID});
  EXPECT_EQ(Cursor()->Position, 1u);
  EXPECT_EQ(ack.FinalizeEvidence->BodyDigest, e.BodyDigest);
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"remote: staged inbound checkpoint unavailable (will retry)",
                                      "remote: staged inbound cleanup unavailable (will retry)"}));
}

TEST_F(HandlerTest, FinalizeNeedsTheNegotiatedCapabilities) {
  auto batch = Handlers.HandleV2(Chain(1, 2));
  ASSERT_TRUE(batch.FinalizeEvidence);
  Runner.BatchReady = false;
  auto r = Handlers.HandleFinalize({*batch.FinalizeEvidence});
  EXPECT_FALSE(r.Accepted || r.Materialized || r.NoopFinalized || r.AlreadyFinalized);
  EXPECT_EQ(r.ReasonCode, "capability-unavailable");
  Runner.BatchReady = true;
  Runner.FinalizeReady = false;
  EXPECT_EQ(Handlers.HandleFinalize({*batch.FinalizeEvidence}).ReasonCode,
            "capability-unavailable");
  Runner.FinalizeReady = true;
  EXPECT_TRUE(Handlers.HandleFinalize({*batch.FinalizeEvidence}).Materialized);
  EXPECT_EQ(Written.size(), 1u);  // one artifact: the later event
}

TEST_F(HandlerTest, LegacyBatchesAreImportedUnlessActivationIsPending) {
  Handlers.HandleLegacy(Plain("x", 2).Events);
  EXPECT_EQ(Native, std::vector<size_t>{2});
  Handlers.HandleLegacy({});
  Gate.Err = base::NewError("generation activation: unresolved pending activation");
  Handlers.HandleLegacy(Plain("x", 1).Events);
  EXPECT_EQ(Native, std::vector<size_t>{2});
  EXPECT_EQ(LogLines(), (std::vector<std::string>(
                            2, "remote: legacy inbound blocked by pending generation activation")));
}

}  // namespace
}  // namespace torvelin::remote::inbound
