// Two `daemon serve` over the plug-in double, on the two roads of the durable push that the other
// two-device tests do not take: a device whose stream the relay starts at its tip (a new
// subscriber is sent only what is published after it joined) is sent an edit whose parent it was
// never sent, and fetches that parent from the relay; and a relay that sends several places of
// the stream as one replayed batch, finalised once for the whole batch.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"
#include "internal/base/json.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli::twodevice {
namespace {

namespace proto = plugin::proto;

// One line of the double's call or push record.
struct Recorded {
  std::string Method;
  base::RawJSON Params;

  static constexpr auto Fields() {
    return std::tuple{base::Field("method", &Recorded::Method),
                      base::Field("params", &Recorded::Params)};
  }
};

// The params of every recorded line of method, in order.
template <class P>
std::vector<P> ParamsOf(const std::string& lines, std::string_view method) {
  std::vector<P> out;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    Recorded r;
    if (base::DecodeJson(line, &r) || r.Method != method) continue;
    P p;
    if (!base::DecodeJson(r.Params.Bytes, &p)) out.push_back(std::move(p));
  }
  return out;
}

// The event IDs of the home's memory artifact, in log order (what a failure shows).
std::string LogOf(const DeviceHome& home, const std::string& artifact_id) {
  tcf::Store store(home.Home() + "/.torvelin/store");
  auto events = store.ReadEvents("memory", artifact_id);
  if (!events) return "no log: " + events.error().Message();
  std::string out;
  for (const tcf::Event& e : *events) out += e.EventID + " ";
  return out;
}

using TwoDeviceFetchE2E = TwoDeviceHomes;

// B first follows the account stream after A's first edit and its relay starts B at the tip; A's
// next edit is B's first delivery, and its parent is neither in B's store nor sent to B. B fetches
// the parent from the relay and takes it in; its stream cursor starts at the checkpoint A publishes
// of that edit, and the edit reaches both of B's agents.
TEST_F(TwoDeviceFetchE2E, ANewSubscriberFetchesTheParentItWasNeverSent) {
  auto a = A().StartReady();
  ASSERT_NO_FATAL_FAILURE(RunBOnceSentNothing(A(), B(), Relay()));
  const std::string parent_text = "# Global instructions\n\nShip on Mondays.\n";
  const std::string child_text = "# Global instructions\n\nShip on Fridays.\n";
  ASSERT_NO_FATAL_FAILURE(SaveOnAUntilPublished(A(), Relay(), parent_text));
  ASSERT_TRUE(Eventually([&] { return NothingPending(A().StatusJson({"--sync-evidence"})); }));
  const fakeremote::StoredEvent parent = ClaudeEditsOfA(Relay()).back();

  // B starts and subscribes; its relay starts the stream for it after what is there now.
  const size_t backfills = B().CountMsg("fan-out backfill complete");
  auto b = B().StartReady({std::string(kNoPulls) + ",start-at-tip"});
  ASSERT_TRUE(Eventually([&] { return B().CountMsg("fan-out backfill complete") > backfills; }))
      << B().LogText();
  ASSERT_TRUE(Eventually([&] { return DeliveredTo(Relay(), "dev-b") >= parent.Position; }))
      << B().LogText();

  testing::WriteFileOrDie(A().ClaudeMemory(), child_text);
  ASSERT_TRUE(
      Eventually([&] { return ClaudeEditsOfA(Relay()).back().Position > parent.Position; }, 30s))
      << A().LogText();
  const fakeremote::StoredEvent child = ClaudeEditsOfA(Relay()).back();
  ASSERT_EQ(child.Event.ParentHash, parent.Event.EventHash);

  // The child reaches both of B's agents and B answers its finalize request.
  for (const std::string& path : {B().ClaudeMemory(), B().CodexMemory()}) {
    EXPECT_TRUE(Eventually([&] { return ReadOr(path) == child_text; }, 60s))
        << path << ": " << ReadOr(path) << "\nB: " << B().LogText() << "\nA: " << A().LogText();
  }
  EXPECT_TRUE(Eventually([&] {
    return DeliveredTo(Relay(), "dev-b") >= child.Position && !ObligationOf(Relay(), "dev-b");
  }));
  // B was never sent the parent: it fetched it from the relay.
  for (const auto& d :
       ParamsOf<proto::RemoteInboundDeliveryV2>(B().Pushes(), "remote.inbound_v2")) {
    for (const proto::RemoteEvent& e : d.Events) EXPECT_NE(e.EventID, parent.Event.EventID);
  }
  bool fetched = false;
  for (const auto& p :
       ParamsOf<proto::RemoteFetchParentV1Params>(B().Calls(), "remote.fetch_parent_v1")) {
    fetched = fetched ||
              (p.EventHash == parent.Event.EventHash && p.ArtifactID == parent.Event.ArtifactID);
  }
  EXPECT_TRUE(fetched) << B().Calls();
  // A memory event is its artifact's whole text: the child, imported first, became B's baseline
  // of A's memory, and the fetched parent was taken in as older than it (not stored again).
  EXPECT_EQ(StoredCopies(B(), child.Event.EventID), 1u)
      << LogOf(B(), child.Event.ArtifactID) << "\nB: " << B().LogText();
  EXPECT_LE(StoredCopies(B(), parent.Event.EventID), 1u);
  ExpectNothingPendingOn({&A(), &B()});
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

// While B is stopped A edits its memory twice; when B starts again its relay sends everything B
// has not had as one replayed batch. B takes the batch in whole, answers one finalize request for
// it, and both of B's agents show A's last text.
TEST_F(TwoDeviceFetchE2E, EditsSentAsOneBatchAreFinalisedOnceForTheBatch) {
  const std::string batched = std::string(kNoPulls) + ",batch=16";
  auto a = A().StartReady();
  {
    auto first = B().StartReady({batched});
    ASSERT_TRUE(Eventually(
        [&] {
          const auto stream = AccountStream(Relay());
          return !stream.empty() && DeliveredTo(Relay(), "dev-b") >= stream.back().Position &&
                 !ObligationOf(Relay(), "dev-b") &&
                 NothingPending(B().StatusJson({"--sync-evidence"}));
        },
        30s))
        << "B: " << B().LogText() << "\nA: " << A().LogText();
    EXPECT_TRUE(first->Stop()) << first->Err();
  }
  const uint64_t delivered = DeliveredTo(Relay(), "dev-b");
  const std::vector<std::string> texts = {"# Global instructions\n\nShip on Mondays.\n",
                                          "# Global instructions\n\nShip on Fridays.\n"};
  for (const std::string& text : texts) {
    ASSERT_NO_FATAL_FAILURE(SaveOnAUntilPublished(A(), Relay(), text));
  }
  ASSERT_TRUE(Eventually([&] { return NothingPending(A().StatusJson({"--sync-evidence"})); }));
  const std::vector<fakeremote::StoredEvent> edits = ClaudeEditsOfA(Relay());
  const fakeremote::StoredEvent last = edits.back();
  const fakeremote::StoredEvent previous = edits[edits.size() - 2];
  ASSERT_GT(previous.Position, delivered);

  auto b = B().StartReady({batched});
  for (const std::string& path : {B().ClaudeMemory(), B().CodexMemory()}) {
    EXPECT_TRUE(Eventually([&] { return ReadOr(path) == texts.back(); }, 60s))
        << path << ": " << ReadOr(path) << "\nB: " << B().LogText();
  }
  EXPECT_TRUE(Eventually([&] {
    return DeliveredTo(Relay(), "dev-b") >= last.Position && !ObligationOf(Relay(), "dev-b");
  }));
  // Both edits travelled together in deliveries of several places (one the relay sent again after
  // B's refusal may reach further), and every finalize request for them was for one of those
  // deliveries as a whole.
  std::set<std::string> batches;
  for (const auto& d :
       ParamsOf<proto::RemoteInboundDeliveryV2>(B().Pushes(), "remote.inbound_v2")) {
    bool has_previous = false, has_last = false;
    for (const proto::RemoteEvent& e : d.Events) {
      has_previous = has_previous || e.EventID == previous.Event.EventID;
      has_last = has_last || e.EventID == last.Event.EventID;
    }
    if (!has_previous && !has_last) continue;
    EXPECT_TRUE(has_previous && has_last) << d.DeliveryID;
    EXPECT_GE(d.BatchEventCount, 2u) << d.DeliveryID;
    batches.insert(d.DeliveryID);
  }
  ASSERT_FALSE(batches.empty()) << B().Pushes();
  std::set<std::string> finalized;
  for (const auto& f :
       ParamsOf<proto::RemoteInboundFinalizeV1Params>(B().Pushes(), "remote.inbound_finalize_v1")) {
    if (!batches.contains(f.Evidence.DeliveryID)) continue;
    finalized.insert(f.Evidence.DeliveryID);
    EXPECT_EQ(f.Evidence.FinalizeKind, "canonical_batch_materialize");
    EXPECT_GE(f.Evidence.BatchEventCount, 2u);
  }
  EXPECT_EQ(finalized.size(), 1u) << B().Pushes();
  EXPECT_EQ(StoredCopies(B(), previous.Event.EventID), 1u);
  EXPECT_EQ(StoredCopies(B(), last.Event.EventID), 1u);
  ExpectNothingPendingOn({&A(), &B()});
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
