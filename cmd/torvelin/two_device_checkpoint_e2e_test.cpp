// A device that first subscribes after the relay trimmed the account stream, end to end: two
// `daemon serve` over the plug-in double. Device A edits its memory several times; the relay's
// history is trimmed through the place just before A's last edit; B starts for the first time and
// is sent that edit, whose parent the relay no longer holds. B asks for a checkpoint, A's publisher
// takes the request, publishes the checkpoint of its branch head and finalises it; B imports it
// and its stream cursor is seeded from it.

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/obligation_store.h"

namespace torvelin::cli::twodevice {
namespace {

class TwoDeviceCheckpointE2E : public TwoDeviceHomes {
 protected:
  // A's checkpoint on the account stream that stands for the event at position (none yet: empty).
  std::optional<fakeremote::StoredEvent> CheckpointOf(const fakeremote::StoredEvent& head) {
    for (const fakeremote::StoredEvent& se : AccountStream(Relay())) {
      if (se.PublishedBy == "dev-a" && se.Event.Lane == "retained" &&
          se.Event.CheckpointAlignmentHash == head.Event.EventHash) {
        return se;
      }
    }
    return std::nullopt;
  }
  size_t ObligationsOfA() {
    remote::outbound::RemoteCheckpointObligationStore store;
    store.Root = A().State("outbox/checkpoint-obligations");
    if (store.Init()) return 1000;
    auto list = store.List();
    return list ? list->size() : 1000;
  }
  size_t DirtyMarkersOfA() {
    remote::outbound::RemoteMutationCoordinator c;
    c.Root = A().State("outbox/rescan-markers");
    auto list = c.ListDirty();
    return list ? list->size() : 1000;
  }
  // A's stored obligations, one JSON line each (what a failure shows).
  std::string ObligationsTextOfA() {
    remote::outbound::RemoteCheckpointObligationStore store;
    store.Root = A().State("outbox/checkpoint-obligations");
    if (store.Init()) return "no store";
    auto list = store.List();
    if (!list) return "no list";
    std::string out;
    for (const auto& o : *list) out += *base::EncodeJson(o) + "\n";
    return out;
  }
  // B's cursor of the account stream as its cursor store keeps it.
  std::optional<remote::inboundstore::DurableCursorRecord> CursorOfB() {
    const remote::inboundstore::DurableCursorKey key{"dev-b", fakeremote::StreamIDOf(""),
                                                     std::string(fakeremote::kStreamEpoch)};
    auto digest = remote::inboundstore::DurableCursorKeyDigest(key);
    if (!digest) return std::nullopt;
    const std::string data = ReadOr(B().State("durable-cursors/cursor-" + *digest + ".json"));
    if (data.empty()) return std::nullopt;
    auto rec = remote::inboundstore::DecodeDurableCursorRecord(data, *digest);
    return rec ? std::optional(*rec) : std::nullopt;
  }
};

TEST_F(TwoDeviceCheckpointE2E, ANewDeviceBehindATrimmedHistoryStartsOnACheckpoint) {
  auto a = A().StartReady();
  // B's own memories are older than A's edits.
  ASSERT_NO_FATAL_FAILURE(RunBOnceSentNothing(A(), B(), Relay()));
  // A edits its Claude memory three times.
  const std::vector<std::string> texts = {"# Global instructions\n\nShip on Mondays.\n",
                                          "# Global instructions\n\nShip on Tuesdays.\n",
                                          "# Global instructions\n\nShip on Fridays.\n"};
  for (const std::string& text : texts) {
    ASSERT_NO_FATAL_FAILURE(SaveOnAUntilPublished(A(), Relay(), text));
  }
  ASSERT_TRUE(Eventually([&] { return NothingPending(A().StatusJson({"--sync-evidence"})); }))
      << A().StatusJson({"--sync-evidence"});
  const fakeremote::StoredEvent head = ClaudeEditsOfA(Relay()).back();
  ASSERT_GE(head.Position, 3u);
  // The relay no longer holds anything before A's last edit; B has never been sent a thing. B
  // starts again and is pushed the stream for the first time.
  const uint64_t trimmed = head.Position - 1;
  ASSERT_EQ(DeliveredTo(Relay(), "dev-b"), 0u);
  const size_t backfills = B().CountMsg("fan-out backfill complete");
  auto b = B().StartReady({std::string(kNoPulls) + ",trimmed-through=" + std::to_string(trimmed)});
  ASSERT_TRUE(Eventually([&] { return B().CountMsg("fan-out backfill complete") > backfills; }))
      << B().LogText();

  // B asked for the checkpoint of A's branch head; A published and finalised it; B took it and
  // answered the finalize request (no obligation of B's left).
  std::optional<fakeremote::StoredEvent> checkpoint;
  ASSERT_TRUE(Eventually(
      [&] {
        checkpoint = CheckpointOf(head);
        return checkpoint && DeliveredTo(Relay(), "dev-b") >= checkpoint->Position &&
               !ObligationOf(Relay(), "dev-b");
      },
      30s))
      << "obligations of A " << ObligationsOfA() << ", dirty " << DirtyMarkersOfA() << "\n"
      << ObligationsTextOfA() << "B: " << B().LogText() << "\nA: " << A().LogText();
  auto state = Relay().Snapshot();
  ASSERT_TRUE(state);
  bool asked = false;
  for (const fakeremote::CheckpointRequest& r : state->CheckpointRequests) {
    asked = asked || (r.RequestedBy == "dev-b" && r.Params.MinimumCoverage == head.Position &&
                      r.Params.MissingParentHash == head.Event.ParentHash);
  }
  EXPECT_TRUE(asked) << "B's request for the head's place, naming its trimmed parent";
  EXPECT_EQ(checkpoint->Event.CheckpointCoverage, head.Position);
  EXPECT_EQ(A().LogText().find("remote: checkpoint request rejected"), std::string::npos)
      << A().LogText();

  // B's cursor started at the checkpoint: seeded at the head's place from A's checkpoint.
  auto cursor = CursorOfB();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->BootstrapCheckpointEventID, checkpoint->Event.EventID);
  EXPECT_EQ(cursor->BootstrapCheckpointCoverage, head.Position);
  EXPECT_EQ(cursor->BootstrapCursor,
            fakeremote::CursorOf(fakeremote::StreamIDOf(""), head.Position));
  EXPECT_GE(cursor->Position, checkpoint->Position);

  // B's store holds A's head once, as the state the checkpoint stands for, and both of B's agent
  // files show it.
  EXPECT_EQ(StoredCopies(B(), head.Event.EventID), 1u);
  for (const std::string& path : {B().ClaudeMemory(), B().CodexMemory()}) {
    EXPECT_TRUE(Eventually([&] { return ReadOr(path) == texts.back(); }))
        << path << ": " << ReadOr(path) << "\nB: " << B().LogText();
  }
  // A's cycle is finished and nothing waits on either device.
  EXPECT_TRUE(Eventually([&] { return ObligationsOfA() == 0 && DirtyMarkersOfA() == 0; }))
      << ObligationsOfA() << " " << DirtyMarkersOfA();
  ExpectNothingPendingOn({&A(), &B()});
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
