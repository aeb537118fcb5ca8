// The relay model's checkpoint road, which the two-device tests rely on: a history trimmed through
// a position answers a parent fetch there with "checkpoint required"; a device's checkpoint request
// reaches the other devices of the namespace as the checkpoint-needed notification, naming the
// branch head the stream holds (the only state a publisher can checkpoint) and the place it
// covers, again each time the same request comes while nothing answers it; once a checkpoint of
// the branch is on the stream, the same request is answered with it.

#include "testing/fakeremote/relay.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "testing/temp_dir.h"

namespace torvelin::fakeremote {
namespace {

constexpr char kNS[] = "ns-1";

// A live event, or a checkpoint of the state after `of` covering the place coverage when coverage
// is not 0.
proto::RemoteEvent Event(const std::string& id, const std::string& parent, uint64_t coverage = 0,
                         const std::string& of = "e3") {
  const bool checkpoint = coverage != 0;
  proto::RemoteEvent e;
  e.EventID = id;
  e.EventHash = base::Sha256Hex(id);
  e.ParentHash = parent.empty() ? "" : base::Sha256Hex(parent);
  e.NamespaceID = kNS;
  e.ArtifactID = "artifact-1";
  e.BranchID = "main";
  e.Kind = "conversation";
  e.Lane = checkpoint ? "retained" : "live";
  e.Bytes.Bytes = R"({"body":")" + id + R"("})";
  e.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
  if (checkpoint) {
    e.CheckpointCoverage = coverage;
    e.CheckpointAlignmentHash = base::Sha256Hex(of);
  }
  return e;
}

template <class R>
R Call(Relay& relay, const std::string& device, const std::string& method,
       const std::string& params) {
  auto out = relay.Handle(device, method, params);
  EXPECT_TRUE(out.has_value()) << method << ": " << out.error().Message();
  R r{};
  if (out) {
    EXPECT_FALSE(base::DecodeJson(*out, &r)) << *out;
  }
  return r;
}

std::string Publish(const proto::RemoteEvent& e) {
  proto::RemotePublishParams p;
  p.Events = {e};
  return *base::EncodeJson(p);
}

// B's checkpoint request "gap-1" for artifact-1's main branch in kNS, blocked at place minimum
// below the missing parent's hash.
proto::RemoteRequestCheckpointV1Params Ask(const std::string& missing, uint64_t minimum) {
  proto::RemoteRequestCheckpointV1Params ask;
  ask.RequestID = "gap-1";
  ask.StreamID = StreamIDOf(kNS);
  ask.StreamEpoch = kStreamEpoch;
  ask.NamespaceID = kNS;
  ask.BranchID = "main";
  ask.ArtifactID = "artifact-1";
  ask.Kind = "conversation";
  ask.MissingParentHash = base::Sha256Hex(missing);
  ask.Reason = "missing-parent";
  ask.MinimumCoverage = minimum;
  return ask;
}

TEST(RelayCheckpointTest, ATrimmedParentIsAskedForAndAnsweredByTheOtherDevicesCheckpoint) {
  torvelin::testing::TempDir tmp;
  Script script;
  script.TrimmedThrough = 2;
  Relay relay(tmp.path(), script);
  const std::string stream = StreamIDOf(kNS);
  for (const char* dev : {"dev-a", "dev-b"}) {
    ASSERT_TRUE(relay.Handle(dev, "remote.subscribe", R"({"namespace_id":"ns-1"})"));
  }
  // A's branch: e1, e2 (both trimmed), e3.
  for (const auto& [id, parent] : {std::pair{"e1", ""}, {"e2", "e1"}, {"e3", "e2"}}) {
    ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(Event(id, parent))));
  }

  proto::RemoteFetchParentV1Params fetch;
  fetch.StreamID = stream;
  fetch.StreamEpoch = kStreamEpoch;
  fetch.NamespaceID = kNS;
  fetch.BranchID = "main";
  fetch.ArtifactID = "artifact-1";
  for (const auto& [id, trimmed] : {std::pair{"e2", true}, {"e3", false}}) {
    SCOPED_TRACE(id);
    fetch.EventHash = base::Sha256Hex(id);
    auto r = Call<proto::RemoteFetchParentV1Result>(relay, "dev-b", "remote.fetch_parent_v1",
                                                    *base::EncodeJson(fetch));
    EXPECT_EQ(r.CheckpointRequired, trimmed);
    EXPECT_EQ(r.Found, !trimmed);
    EXPECT_EQ(r.ReasonCode, trimmed ? "trimmed" : "");
    EXPECT_EQ(r.MinAvailableCursor, trimmed ? CursorOf(stream, 2) : "");
  }

  proto::RemoteRequestCheckpointV1Params ask = Ask("e2", 3);  // the blocked event's place
  ask.CheckpointGeneration = std::string(64, 'c');
  ask.SecurityGeneration = 4;
  ask.KeyMode = "namespace";
  auto first = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  EXPECT_TRUE(first.Requested);
  EXPECT_TRUE(first.Pending);
  EXPECT_FALSE(first.Duplicate);
  EXPECT_FALSE(first.Checkpoint.has_value());

  auto state = relay.Snapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->Devices["dev-b"].Outbox.empty());  // not told its own request
  ASSERT_EQ(state->Devices["dev-a"].Outbox.size(), 1u);
  auto frame = base::ParseJson(state->Devices["dev-a"].Outbox[0]);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->Find("method")->AsString(), "remote.checkpoint_needed_v1");
  proto::RemoteCheckpointNeededV1Notification n;
  ASSERT_FALSE(base::DecodeJson(*base::EncodeJson(*frame->Find("params")), &n));
  EXPECT_EQ(n.RequestID, "gap-1");
  EXPECT_EQ(n.RequestingDeviceID, "dev-b");
  EXPECT_EQ(n.StreamID, stream);
  EXPECT_EQ(n.MissingParentHash, base::Sha256Hex("e2"));
  EXPECT_EQ(n.CheckpointAlignmentHash, base::Sha256Hex("e3"));  // the head, not the parent
  EXPECT_EQ(n.CheckpointCoverage, 3u);
  EXPECT_EQ(n.CheckpointGeneration, ask.CheckpointGeneration);
  EXPECT_EQ(n.SecurityGeneration, 4u);
  EXPECT_EQ(n.MinAvailableCursor, CursorOf(stream, 2));

  // Asked again while nothing answers it: the publishers are asked again (a notification that
  // came before the publisher's sync session was refused there).
  auto waiting = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  EXPECT_TRUE(waiting.Duplicate);
  EXPECT_TRUE(waiting.Pending);
  EXPECT_FALSE(waiting.Checkpoint.has_value());
  state = relay.Snapshot();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->Devices["dev-a"].Outbox.size(), 2u);
  EXPECT_EQ(state->Devices["dev-a"].Outbox[1], state->Devices["dev-a"].Outbox[0]);

  // An older checkpoint that does not reach the blocked place answers nothing (position 4).
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(Event("cp-old", "", 2))));
  waiting = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  EXPECT_TRUE(waiting.Pending);
  EXPECT_FALSE(waiting.Checkpoint.has_value());

  // A's checkpoint of its head, committed at position 5: the repeated request is answered with
  // it, covering position 3, and nobody is asked any more.
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(Event("cp", "", 3))));
  auto again = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  EXPECT_TRUE(again.Duplicate);
  EXPECT_FALSE(again.Pending);
  ASSERT_TRUE(again.Checkpoint.has_value());
  EXPECT_EQ(again.Checkpoint->Event.EventID, "cp");
  EXPECT_EQ(again.Checkpoint->Position, 5u);
  EXPECT_EQ(again.Checkpoint->CoveragePosition, 3u);
  EXPECT_EQ(again.Checkpoint->CoverageCursor, CursorOf(stream, 3));
  EXPECT_EQ(again.Checkpoint->CoverageCursorDigest, base::Sha256Hex(CursorOf(stream, 3)));
  state = relay.Snapshot();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Devices["dev-a"].Outbox.size(), 3u);

  // A checkpoint below the blocked place serves when it stands for exactly the missing parent.
  ask.RequestID = "gap-2";
  ask.MinimumCoverage = 4;
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(Event("cp-e2", "", 2, "e2"))));
  (void)Call<proto::RemoteRequestCheckpointV1Result>(relay, "dev-b", "remote.request_checkpoint_v1",
                                                     *base::EncodeJson(ask));  // recorded
  auto parent = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  ASSERT_TRUE(parent.Checkpoint.has_value());
  EXPECT_EQ(parent.Checkpoint->Event.EventID, "cp-e2");
}

// A conversation travels as a live delta and a retained copy of its full state, and a checkpoint
// of that head carries the copy's wire event ID. A request names the head the copy stands for
// (its alignment, not the copy's own hash, which no device holds as a head), and the checkpoint
// is committed at a place of its own, not taken for a repeat of the copy.
TEST(RelayCheckpointTest, ARetainedCopyNamesItsHeadAndACheckpointSharingItsIDIsCommitted) {
  torvelin::testing::TempDir tmp;
  Relay relay(tmp.path());
  for (const char* dev : {"dev-a", "dev-b"}) {
    ASSERT_TRUE(relay.Handle(dev, "remote.subscribe", R"({"namespace_id":"ns-1"})"));
  }
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(Event("e1", ""))));
  proto::RemoteEvent copy = Event("e1-r", "");
  copy.Lane = "retained";
  copy.CheckpointAlignmentHash = base::Sha256Hex("e1");
  ASSERT_TRUE(relay.Handle("dev-a", "remote.publish", Publish(copy)));

  const proto::RemoteRequestCheckpointV1Params ask = Ask("e0", 1);
  (void)Call<proto::RemoteRequestCheckpointV1Result>(relay, "dev-b", "remote.request_checkpoint_v1",
                                                     *base::EncodeJson(ask));
  auto state = relay.Snapshot();
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->Devices["dev-a"].Outbox.size(), 1u);
  auto frame = base::ParseJson(state->Devices["dev-a"].Outbox[0]);
  ASSERT_TRUE(frame.has_value());
  proto::RemoteCheckpointNeededV1Notification n;
  ASSERT_FALSE(base::DecodeJson(*base::EncodeJson(*frame->Find("params")), &n));
  EXPECT_EQ(n.CheckpointAlignmentHash, base::Sha256Hex("e1"));
  EXPECT_EQ(n.CheckpointCoverage, 2u);

  proto::RemoteEvent cp = Event("e1-r", "", 2, "e1");
  auto published = Call<proto::RemotePublishResult>(relay, "dev-a", "remote.publish", Publish(cp));
  ASSERT_EQ(published.Outcomes.size(), 1u);
  EXPECT_FALSE(published.Outcomes[0].Duplicate);
  EXPECT_EQ(published.Outcomes[0].CommitPosition, 3u);
  auto answered = Call<proto::RemoteRequestCheckpointV1Result>(
      relay, "dev-b", "remote.request_checkpoint_v1", *base::EncodeJson(ask));
  ASSERT_TRUE(answered.Checkpoint.has_value());
  EXPECT_EQ(answered.Checkpoint->Position, 3u);
  EXPECT_EQ(answered.Checkpoint->CoveragePosition, 2u);
}

}  // namespace
}  // namespace torvelin::fakeremote
