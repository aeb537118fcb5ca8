// A relay-requested checkpoint across whole daemons: device A's `daemon serve` takes the relay's
// checkpoint-needed notification, publishes the checkpoint of its memory's branch head and
// finalises it; A is SIGKILLed at each durable step of the finalisation, and in the middle of a
// recovery pass, and started again. The next run finishes the cycle: the publish watermark at the
// checkpoint's place, no obligation and no dirty marker left, nothing pending in the outbox, every
// event on the relay once, and the asking device answered with the checkpoint. Device B is played
// by the test through the relay model (its request is what B's gap recovery sends).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_homes_test_util.h"
#include "internal/remote/outbound/checkpoint_generation.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/watermark_store.h"

namespace torvelin::cli::twodevice {
namespace {

namespace proto = plugin::proto;

class CheckpointCrashE2E : public TwoDeviceHomes {
 protected:
  // The account stream as the relay holds it.
  std::vector<fakeremote::StoredEvent> Stream() {
    auto state = Relay().Snapshot();
    if (!state) return {};
    for (const fakeremote::Stream& s : state->Streams) {
      if (s.NamespaceID.empty()) return s.Events;
    }
    return {};
  }
  // The last live memory event A published (of the artifact, when one is named): the head a
  // checkpoint of its branch stands for.
  std::optional<fakeremote::StoredEvent> MemoryHead(const std::string& artifact = "") {
    std::optional<fakeremote::StoredEvent> head;
    for (const fakeremote::StoredEvent& se : Stream()) {
      if (se.PublishedBy == "dev-a" && se.Event.Kind == "memory" && se.Event.Lane == "live" &&
          (artifact.empty() || se.Event.ArtifactID == artifact)) {
        head = se;
      }
    }
    return head;
  }
  // B's checkpoint request for the memory's branch, covering the head's place.
  proto::RemoteRequestCheckpointV1Params Request(const fakeremote::StoredEvent& head,
                                                 const std::string& id) {
    const proto::RemoteEvent& e = head.Event;
    proto::RemoteRequestCheckpointV1Params p;
    p.RequestID = id;
    p.StreamID = fakeremote::StreamIDOf("");
    p.StreamEpoch = fakeremote::kStreamEpoch;
    p.BranchID = e.BranchID.empty() ? "main" : e.BranchID;
    p.ArtifactID = e.ArtifactID;
    p.Kind = e.Kind;
    p.Reason = "bootstrap";
    p.Position = head.Position - 1;
    p.Cursor = fakeremote::CursorOf(p.StreamID, p.Position);
    p.CursorDigest = base::Sha256Hex(p.Cursor);
    p.MinimumCoverage = head.Position;
    p.CheckpointGeneration = remote::outbound::CheckpointGenerationForEvent(e);
    p.AccessGeneration = e.AccessGeneration;
    p.AccessSetHash = e.AccessSetHash;
    p.SecurityBarrierID = e.SecurityBarrierID;
    p.SecurityGeneration = e.SecurityGeneration;
    p.KeyMode = e.KeyMode;
    p.KeyVersion = e.KeyVersion;
    return p;
  }
  // The relay's answer to B's request (sent again: the same ID is only answered).
  std::optional<proto::RemoteRecoveryEventV1> Answer(
      const proto::RemoteRequestCheckpointV1Params& p) {
    auto out = Relay().Handle("dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(p));
    if (!out) return std::nullopt;
    proto::RemoteRequestCheckpointV1Result r;
    if (base::DecodeJson(*out, &r)) return std::nullopt;
    return r.Checkpoint;
  }
  std::vector<remote::outbound::RemoteCheckpointObligationV1> Obligations() {
    remote::outbound::RemoteCheckpointObligationStore store;
    store.Root = A().State("outbox/checkpoint-obligations");
    if (store.Init()) return {};
    auto list = store.List();
    return list ? *list : std::vector<remote::outbound::RemoteCheckpointObligationV1>{};
  }
  size_t DirtyMarkers() {
    remote::outbound::RemoteMutationCoordinator c;
    c.Root = A().State("outbox/rescan-markers");
    auto list = c.ListDirty();
    return list ? list->size() : 1000;
  }
  bool OutboxSettled() {
    auto ev = A().SyncEvidence();
    const base::JsonValue* box = ev ? ev->Find("outbox") : nullptr;
    const base::JsonValue* pending = box != nullptr ? box->Find("pending") : nullptr;
    return pending != nullptr && pending->NumberText() == "0";
  }
  // Every event on the relay once.
  void ExpectNoDuplicates() {
    std::map<std::string, int> seen;
    for (const fakeremote::StoredEvent& se : Stream()) {
      EXPECT_EQ(++seen[se.Event.EventID], 1) << se.Event.EventID;
    }
  }
  // A's run that finishes what the killed one left: the cycle ends, the relay answers B.
  void FinishesAfterRestart(const proto::RemoteRequestCheckpointV1Params& ask) {
    auto a = A().StartReady();
    std::optional<proto::RemoteRecoveryEventV1> cp;
    EXPECT_TRUE(Eventually(
        [&] {
          cp = Answer(ask);
          return cp && Obligations().empty() && DirtyMarkers() == 0 && OutboxSettled();
        },
        60s))
        << "answered " << cp.has_value() << ", obligations " << Obligations().size() << ", dirty "
        << DirtyMarkers() << "\n"
        << A().LogText();
    if (cp) {
      // The watermark of the branch at the checkpoint's place, bound to the head it stands for.
      remote::outbound::DurablePublishWatermarkStore marks;
      marks.Root = A().State("publish-watermarks");
      ASSERT_FALSE(marks.Init());
      auto w = marks.Load({ask.StreamID, ask.StreamEpoch, ask.ArtifactID, ask.BranchID});
      ASSERT_TRUE(w.has_value()) << w.error().Message();
      EXPECT_GE(w->Position, cp->Position);
      EXPECT_EQ(cp->CoveragePosition, ask.MinimumCoverage);
      EXPECT_EQ(cp->Event.CheckpointAlignmentHash, MemoryHead(ask.ArtifactID)->Event.EventHash);
    }
    ExpectNoDuplicates();
    EXPECT_EQ(A().LogText().find("durable publish watermark: conflict"), std::string::npos);
    EXPECT_TRUE(a->Stop()) << a->Err();
  }

  // A's first run publishes the memories it found.
  void FirstRun() {
    auto a = A().StartReady();
    ASSERT_TRUE(Eventually([&] { return MemoryHead() && OutboxSettled(); })) << A().LogText();
    EXPECT_TRUE(a->Stop()) << a->Err();
  }
};

TEST_F(CheckpointCrashE2E, AKillAtEachFinalisationStepEndsInAFinishedCycle) {
  ASSERT_NO_FATAL_FAILURE(FirstRun());
  for (const char* step : {"finalize-bound", "finalize-watermarks", "finalize-outbox-clean",
                           "finalize-satisfied", "finalize-removed"}) {
    SCOPED_TRACE(step);
    auto head = MemoryHead();
    ASSERT_TRUE(head.has_value());
    const auto ask = Request(*head, std::string("request-") + step);
    ASSERT_TRUE(Relay().Handle("dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask)));
    auto a = A().Start({std::string("TORVELIN_TEST_CRASH_AT=") + step});
    // B asks again until A takes the request (one that comes before A's sync session is
    // refused) and dies at the step.
    ASSERT_TRUE(Eventually(
        [&] {
          (void)Answer(ask);
          return a->Wait(500ms);
        },
        60s))
        << A().LogText();
    ASSERT_TRUE(WIFSIGNALED(a->Status) && WTERMSIG(a->Status) == SIGKILL)
        << a->Status << a->Err() << A().LogText();
    // Killed before the obligation went: the cycle is left to the next run.
    if (std::string(step) != "finalize-removed") {
      EXPECT_FALSE(Obligations().empty());
    }
    ASSERT_NO_FATAL_FAILURE(FinishesAfterRestart(ask));
    // A new edit makes the next round's head.
    testing::WriteFileOrDie(A().ClaudeMemory(), std::string(kMemory) + "Step " + step + ".\n");
    auto again = A().StartReady();
    ASSERT_TRUE(
        Eventually([&] { return MemoryHead() && MemoryHead()->Position > head->Position; }, 30s))
        << A().LogText();
    EXPECT_TRUE(again->Stop()) << again->Err();
  }
}

// A kill in the middle of an outbox append leaves the scope dirty; the next run's recovery pass
// rebuilds it from the store and is killed in its own append; the run after that finishes: the
// edit on the relay once, nothing pending, the marker clean.
TEST_F(CheckpointCrashE2E, AKillInsideARecoveryPassEndsWithEveryEventOnce) {
  ASSERT_NO_FATAL_FAILURE(FirstRun());
  const uint64_t before = MemoryHead()->Position;
  auto killed = [&](const char* what) {
    // The log holds the earlier runs too: this run is up once its own lines are there.
    const size_t scans = A().CountMsg("initial reconciliation scan complete\"");
    const size_t plugin = A().CountMsg("remote plugin ready\"");
    auto a = A().Start({"TORVELIN_TEST_CRASH_AT=append-written"});
    if (std::string(what) == "edit") {
      EXPECT_TRUE(Eventually(
          [&] {
            return A().CountMsg("initial reconciliation scan complete\"") > scans &&
                   A().CountMsg("remote plugin ready\"") > plugin;
          },
          30s));
      testing::WriteFileOrDie(A().ClaudeMemory(), std::string(kMemory) + "Killed mid-append.\n");
    }
    EXPECT_TRUE(a->Wait(60s)) << what << "\n" << A().LogText();
    EXPECT_TRUE(WIFSIGNALED(a->Status) && WTERMSIG(a->Status) == SIGKILL)
        << what << " " << a->Status << a->Err() << A().LogText();
  };
  killed("edit");
  EXPECT_GE(DirtyMarkers(), 1u);
  const size_t passes = A().CountMsg("remote outbound canonical recovery complete");
  killed("recovery");
  EXPECT_EQ(A().CountMsg("remote outbound canonical recovery complete"), passes);
  EXPECT_GE(DirtyMarkers(), 1u);

  auto a = A().StartReady();
  EXPECT_TRUE(Eventually(
      [&] {
        auto head = MemoryHead();
        return head && head->Position > before && DirtyMarkers() == 0 && OutboxSettled();
      },
      60s))
      << "dirty " << DirtyMarkers() << "\n"
      << A().LogText();
  ExpectNoDuplicates();
  EXPECT_EQ(A().LogText().find("durable publish watermark: conflict"), std::string::npos);
  EXPECT_TRUE(a->Stop()) << a->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
