// The proxy against the remote plug-in double, a real child process speaking the wire protocol:
// two devices sharing one relay, the double's fault switches, and its scripted pushes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/plugin/proxy/remote_proxy.h"
#include "testing/fakeremote/fakeremote.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::proxy {
namespace {

using std::chrono::seconds;

// Destruction runs in reverse of declaration, so Proxy goes first while Stream still holds the
// child. Tests keep Stream on its own to kill the child, close the pipe or read the exit status
// after the proxy is gone.
struct Device {
  std::shared_ptr<ChildStream> Stream;
  std::unique_ptr<RemoteProxy> Proxy;
};

// The switches form one comma-separated text. A switch may carry a value, such as a method name in
// "hang=remote.fetch", and several combine, as in "shuffle,text-ids,noise".
fakeremote::Options Faults(std::string faults) {
  fakeremote::Options o;
  o.faults = std::move(faults);
  return o;
}

// Sets the delivery mode alone and leaves the other options at their defaults.
fakeremote::Options Delivery(std::string mode) {
  fakeremote::Options o;
  o.delivery = std::move(mode);
  return o;
}

// Starts the double as a child process on the relay directory and runs the initialize exchange
// with it. Two devices share a relay by passing the same path with different device ids. If either
// step fails, its error is returned and the half-filled Device is dropped, which releases a stream
// that had already started.
base::Result<Device> Connect(const std::string& relay, const std::string& device_id,
                             fakeremote::Options opts = {}) {
  // Overwrites whatever the caller put in opts, so the relay argument alone decides where the
  // double works.
  opts.relay = relay;
  Device d;
  TV_ASSIGN_OR_RETURN(d.Stream, fakeremote::Start(TV_FAKEREMOTE, opts));
  TV_ASSIGN_OR_RETURN(d.Proxy, OpenRemote(base::Background(), d.Stream, device_id, "0.9"));
  return d;
}

// Values handed over by handlers on other tasks.
template <class T>
class Inbox {
 public:
  // Called from handler tasks, so the append is done under the lock that Wait and its predicate
  // also hold.
  void Put(T v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // The first n items; fails the test when they take longer than 20 s.
  std::vector<T> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so items that came in before the call count, and a
    // spurious wakeup does not end the wait.
    EXPECT_TRUE(cv_.wait_for(lock, seconds(20), [&] { return items_.size() >= n; }))
        << "got " << items_.size() << " of " << n;
    // Hands back a copy of everything held, which can be more than n, or fewer after a timeout,
    // because EXPECT_TRUE does not stop the test. Callers therefore check the size before they
    // index.
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Guards items_; cv_ is notified after every append.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Builds an event wholly from its namespace and id, with a fixed time, so building the same id
// twice gives equal content. For "e1" the artifact is "art-e1" and the bytes are {"sealed":"e1"}.
// The origin is fixed to "dev-a", the device that does the publishing in these tests.
proto::RemoteEvent Event(const std::string& ns, const std::string& id) {
  proto::RemoteEvent e;
  e.NamespaceID = ns;
  e.BranchID = "main";
  e.ArtifactID = "art-" + id;
  e.EventID = id;
  e.Kind = "memory";
  e.EventType = "update";
  e.TS = base::Time::Unix(1700000000, 0);
  e.Bytes.Bytes = R"({"sealed":")" + id + R"("})";
  e.Origin = "dev-a";
  return e;
}

// Gives every event of the delivery the same disposition. Outcomes refer to events by index, so a
// delivery of two events yields outcomes 0 and 1.
proto::RemoteInboundAckV2 Ack(const proto::RemoteInboundDeliveryV2& d, std::string_view disp) {
  proto::RemoteInboundAckV2 ack;
  ack.DeliveryID = d.DeliveryID;
  for (size_t i = 0; i < d.Events.size(); ++i) {
    ack.Outcomes.push_back({static_cast<uint32_t>(i), std::string(disp), ""});
  }
  return ack;
}

// Device A publishes, device B receives by push, then B reads the same stream by pull. Positions,
// duplicate handling and namespace filtering are checked on both ways.
TEST(FakeRemote, EventsSentOnOneDeviceAreDeliveredOnTheOther) {
  testing::TempDir relay;
  Inbox<proto::RemoteInboundDeliveryV2> got;  // outlives the proxies whose handlers fill it
  auto a = Connect(relay.path(), "dev-a");
  auto b = Connect(relay.path(), "dev-b");
  // The conditional picks the side that failed, since asking a successful result for its error
  // would make no sense.
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).Message();
  EXPECT_EQ(a->Proxy->Name(), "fakeremote");
  // Registered before Subscribe, so no delivery of this namespace can arrive while there is no
  // handler to accept it.
  b->Proxy->OnInboundV2([&](const proto::RemoteInboundDeliveryV2& d) {
    got.Put(d);
    return Ack(d, "accepted");
  });
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(b->Proxy->Subscribe(base::Background(), "ns-1"));
  auto outcomes = a->Proxy->Publish(base::Background(), {Event("ns-1", "e1"), Event("ns-1", "e2")});
  ASSERT_TRUE(outcomes) << outcomes.error().Message();
  ASSERT_EQ(outcomes->size(), 2u);
  // Positions in a stream start at 1, so the second of two events is committed at 2.
  EXPECT_EQ((*outcomes)[1].CommitPosition, 2u);
  auto again = a->Proxy->Publish(base::Background(), {Event("ns-1", "e1"), Event("ns-1", "e3")});
  ASSERT_TRUE(again);
  // The resent e1 is reported as a duplicate and takes no new position. That leaves position 3 for
  // e3, and B gets three deliveries from the four events sent to ns-1.
  EXPECT_TRUE((*again)[0].Duplicate);
  // Events of a namespace B does not follow stay with the relay.
  ASSERT_TRUE(a->Proxy->Publish(base::Background(), {Event("ns-2", "other")}));

  std::vector<proto::RemoteInboundDeliveryV2> ds = got.Wait(3);
  ASSERT_EQ(ds.size(), 3u);
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE(i);
    // Each delivery carries one event here, so delivery i stands at position i + 1.
    EXPECT_EQ(ds[i].Position, i + 1);
    EXPECT_EQ(ds[i].ProtocolVersion, 1);
    // The digest is the SHA-256 of the cursor text in hex, recomputed here from the cursor that
    // was received.
    EXPECT_EQ(ds[i].CursorDigest, base::Sha256Hex(ds[i].Cursor));
    ASSERT_EQ(ds[i].Events.size(), 1u);
    // The sealed bytes must arrive unchanged; they can be rebuilt from the event id because Event
    // derives them from it.
    EXPECT_EQ(ds[i].Events[0].Bytes.Bytes, R"({"sealed":")" + ds[i].Events[0].EventID + R"("})");
  }
  EXPECT_EQ(ds[2].Events[0].EventID, "e3");

  // Pulling sees the same stream; A's own events were never pushed back to A.
  auto fetched = b->Proxy->FetchV2(base::Background(), {"stream-ns-1", "epoch-1", "", "", 1, 0, 0});
  ASSERT_TRUE(fetched) << fetched.error().Message();
  // The request starts after position 1, so of the positions 1, 2 and 3 it returns the last two,
  // and the next position is 3.
  ASSERT_EQ(fetched->Events.size(), 2u);
  EXPECT_EQ(fetched->NextPosition, 3u);
  auto ns = b->Proxy->Enumerate(base::Background(), "ns-1");
  ASSERT_TRUE(ns && ns->size() == 1);
  // Three stored events: the duplicate e1 is not counted, and the event of ns-2 belongs to another
  // namespace.
  EXPECT_EQ((*ns)[0].Branches[0].EventCount, 3u);
}

// What a device has accepted is remembered across launches, and what it answered with "retryable"
// is still owed to it.
TEST(FakeRemote, EventsNotAcceptedAreDeliveredAgainByTheNextLaunch) {
  testing::TempDir relay;
  auto a = Connect(relay.path(), "dev-a");
  ASSERT_TRUE(a);
  {
    // Declared before b so that it outlives the proxy whose handler fills it. The end of this
    // block destroys b and so ends the first launch, while the relay directory and device A live
    // on.
    Inbox<std::string> got;
    auto b = Connect(relay.path(), "dev-b");
    ASSERT_TRUE(b);
    b->Proxy->OnInboundV2([&](const proto::RemoteInboundDeliveryV2& d) {
      got.Put(d.Events[0].EventID);
      // Accepts e1 and puts off e2, so e2 is the one event the relay still owes to dev-b when this
      // launch ends.
      return Ack(d, d.Events[0].EventID == "e1" ? "accepted" : "retryable");
    });
    ASSERT_FALSE(b->Proxy->Subscribe(base::Background(), "ns"));
    ASSERT_TRUE(a->Proxy->Publish(base::Background(), {Event("ns", "e1"), Event("ns", "e2")}));
    // A relay change may bring e2 again within this launch: the first two are what counts.
    std::vector<std::string> ids = got.Wait(2);
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], "e1");
    EXPECT_EQ(ids[1], "e2");
  }
  Inbox<std::string> got;
  // The same device id on the same relay makes this a second launch of dev-b. It does not
  // subscribe again, so the events below also show that the subscription outlived the first
  // launch.
  auto b = Connect(relay.path(), "dev-b");
  ASSERT_TRUE(b);
  b->Proxy->OnInboundV2([&](const proto::RemoteInboundDeliveryV2& d) {
    got.Put(d.Events[0].EventID);
    return Ack(d, "accepted");
  });
  // The handler is registered after initialize, so the first delivery may find no handler and be
  // answered "retryable"; a relay change makes the double try again.
  ASSERT_TRUE(a->Proxy->Publish(base::Background(), {Event("ns", "e3")}));
  std::vector<std::string> ids = got.Wait(2);
  ASSERT_GE(ids.size(), 2u);
  // e1 was accepted in the first launch and must not come back; the owed e2 comes before the newer
  // e3.
  EXPECT_EQ(ids[0], "e2");
  EXPECT_EQ(ids[1], "e3");
}

// Covers what one device sends to another through the relay besides events: a key broadcast and a
// request for a checkpoint. Both handlers sit on B, and A makes the calls that set them off.
TEST(FakeRemote, RelayNotificationsReachTheOtherDevice) {
  testing::TempDir relay;
  Inbox<int64_t> keys;
  Inbox<std::string> checkpoints;
  auto a = Connect(relay.path(), "dev-a");
  auto b = Connect(relay.path(), "dev-b");
  ASSERT_TRUE(a && b);
  b->Proxy->OnNamespaceKeyBroadcast(
      [&](const proto::RemoteNamespaceKeyBroadcastNotification& n) { keys.Put(n.KeyVersion); });
  b->Proxy->OnCheckpointNeededV1([&](const proto::RemoteCheckpointNeededV1Notification& n) {
    checkpoints.Put(n.RequestingDeviceID + " " + n.ArtifactID);
  });
  ASSERT_FALSE(b->Proxy->Subscribe(base::Background(), "ns"));
  auto claimed = a->Proxy->PutNamespaceKey(base::Background(), "ns", 1, {});
  // The first operand tells whether the call worked, the second whether the claim was won.
  ASSERT_TRUE(claimed && *claimed);
  // Version 1 is already taken by A. Losing the claim is a normal answer of false, not an error,
  // which is why the result is tested before its value.
  auto claimed_again = b->Proxy->PutNamespaceKey(base::Background(), "ns", 1, {});
  ASSERT_TRUE(claimed_again);
  EXPECT_FALSE(*claimed_again);
  auto role = a->Proxy->GetNamespaceRole(base::Background(), "ns");
  ASSERT_TRUE(role);
  // A won the claim on the first key version, and the relay reports it as the owner.
  EXPECT_EQ(role->Role, "owner");
  // Broadcasts version 2 with an entry for dev-b, so the 2 that B's handler records can only stem
  // from this call and not from the claim of version 1.
  ASSERT_FALSE(a->Proxy->BroadcastNamespaceKey(base::Background(), "ns", 2,
                                               {{"dev-b", std::vector<uint8_t>{1, 2}}}));
  proto::RemoteRequestCheckpointV1Params req;
  req.NamespaceID = "ns";
  req.ArtifactID = "art";
  auto requested = a->Proxy->RequestCheckpointV1(base::Background(), req);
  ASSERT_TRUE(requested && requested->Requested);
  // Wait returns all items held, so comparing the whole vector also fails if an extra notification
  // has already come in.
  EXPECT_EQ(keys.Wait(1), std::vector<int64_t>{2});
  EXPECT_EQ(checkpoints.Wait(1), std::vector<std::string>{"dev-a art"});
}

// Checks that replies are matched to callers by id under load: 64 threads with 1000 calls each put
// 64000 requests through one connection while the double shuffles its answers and adds noise.
TEST(FakeRemote, ManyCallersGetTheirOwnAnswersInRandomOrder) {
  testing::TempDir relay;
  auto d = Connect(relay.path(), "dev-a", Faults("shuffle,text-ids,noise"));
  ASSERT_TRUE(d) << d.error().Message();
  constexpr int kTasks = 64;
  constexpr int kCalls = 1000;
  std::vector<std::thread> tasks;
  // Failures are counted rather than asserted in the threads, which keeps the check to one
  // comparison after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is taken by
    // reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        // Unique to each call, for example "t3-c17". The double returns it as the next cursor, so
        // a reply handed to the wrong caller shows up as a mismatch.
        const std::string since = "t" + std::to_string(t) + "-c" + std::to_string(c);
        auto r = d->Proxy->Fetch(base::Background(), "none", "", since, 0);
        // A failed call counts as wrong too, and the short circuit keeps its missing value from
        // being read.
        if (!r || r->NextCursor != since) ++wrong;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A failure in initialize comes out of Connect as an error and leaves no Device. The full texts
// are compared, so the prefix, the RPC code and the plug-in's own message are all pinned.
TEST(FakeRemote, InitializeFailures) {
  testing::TempDir relay;
  auto failed = Connect(relay.path(), "dev-a", Faults("error=initialize"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "plugin/proxy: remote initialize: plugin rpc error -32000: fakeremote: injected "
            "failure of initialize");
  // Here the exchange itself succeeds, but the plug-in reports ABI 2 while the proxy speaks 1.
  auto abi = Connect(relay.path(), "dev-a", Faults("abi=2"));
  ASSERT_FALSE(abi);
  EXPECT_EQ(abi.error().Message(),
            "plugin/proxy: remote abi_version mismatch — plugin \"2\", daemon \"1\"");
}

// Three ways for the connection to die under waiting calls: a line that is too long, an exit in
// mid-answer and a kill. The calls use the background context and have no deadline, so only the
// closing of the transport can end them.
TEST(FakeRemote, TransportFaultsFailEveryWaitingCall) {
  testing::TempDir relay;
  {
    auto d = Connect(relay.path(), "dev-a", Faults("overlong=remote.status"));
    ASSERT_TRUE(d);
    std::vector<std::future<base::Result<proto::RemoteStatusResult>>> calls;
    for (int i = 0; i < 8; ++i) {
      // Eight calls share the connection, and the first overlong answer must fail them all with
      // the same reason, not just the call it was meant for.
      calls.push_back(
          std::async(std::launch::async, [&] { return d->Proxy->Status(base::Background()); }));
    }
    for (auto& c : calls) {
      auto r = c.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "transport closed: bufio.Scanner: token too long");
    }
  }
  {
    // The plug-in exits in the middle of its answer: the half line is no frame.
    auto d = Connect(relay.path(), "dev-a", Faults("exit=remote.status"));
    ASSERT_TRUE(d);
    auto r = d->Proxy->Status(base::Background());
    ASSERT_FALSE(r);
    // The end of the stream gives the plain error with no reason attached, unlike the overlong
    // line above.
    EXPECT_EQ(r.error(), ErrTransportClosed);
  }
  {
    // The plug-in is killed while calls wait.
    auto d = Connect(relay.path(), "dev-a", Faults("hang=remote.status"));
    ASSERT_TRUE(d);
    auto call =
        std::async(std::launch::async, [&] { return d->Proxy->Status(base::Background()); });
    // Still unanswered after 50 ms, so the kill below meets a call in progress.
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ::kill(d->Stream->PID(), SIGKILL);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrTransportClosed);
  }
}

// An error answer is the result of one call and leaves the connection usable, and so does a call
// that runs into its deadline. The two faults let both happen on one connection.
TEST(FakeRemote, HungPluginTimesOutAndErrorAnswersKeepTheConnection) {
  testing::TempDir relay;
  auto d = Connect(relay.path(), "dev-a", Faults("error=remote.status,hang=remote.fetch"));
  ASSERT_TRUE(d);
  auto r = d->Proxy->Status(base::Background());
  ASSERT_FALSE(r);
  // The error can be recovered as an RPCError with its code, which sets a plug-in's refusal apart
  // from a broken transport.
  ASSERT_NE(base::As<proto::RPCError>(r.error()), nullptr);
  EXPECT_EQ(base::As<proto::RPCError>(r.error())->Code, -32000);
  // A different method on the same connection still gets its answer after the error.
  auto caps = d->Proxy->EnvelopeCaps(base::Background());
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(caps->Source, "fakeremote");

  // The ten-second deadline runs on this clock, so the test does not spend that time.
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, seconds(10));
  auto call =
      std::async(std::launch::async, [&, c = ctx] { return d->Proxy->Fetch(c, "ns", "", "", 0); });
  // Time is moved only once a timer is pending on the clock. Advancing by exactly ten seconds is
  // enough to reach the deadline.
  clock.BlockUntilTimers(1);
  clock.Advance(seconds(10));
  auto f = call.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), base::ErrDeadlineExceeded);
  cancel();
  // Shutdown of a hung plug-in still returns: closing the stream kills it.
  EXPECT_FALSE(d->Proxy->Shutdown(ctx));
  // The exit status is absent until the child has ended, so its presence is checked before the
  // signal is read.
  ASSERT_TRUE(d->Stream->Exit());
  // The child ended by a kill, not by leaving on its own.
  EXPECT_EQ(d->Stream->Exit()->Signal, SIGKILL);
}

// Closes the stream while sixteen callers and a flood of inbound deliveries are using it. Every
// caller must come back with an error, and the child must be gone.
TEST(FakeRemote, CallerClosesTheStreamInTheMiddleOfTraffic) {
  testing::TempDir relay;
  // This counter and the promise below are used by the handler, so both are declared before d and
  // outlive its proxy.
  std::atomic<int> delivered{0};
  std::promise<void> first;
  fakeremote::Options opts;
  opts.delivery = "none";
  opts.flood = "1000:65536:8";
  auto d = Connect(relay.path(), "dev-a", opts);
  ASSERT_TRUE(d);
  d->Proxy->OnInboundV2([&](const proto::RemoteInboundDeliveryV2& del) {
    // fetch_add returns the old value, so only the first delivery sees 0. Setting the promise a
    // second time would throw.
    if (delivered.fetch_add(1) == 0) first.set_value();
    proto::RemoteInboundAckV2 ack;
    ack.DeliveryID = del.DeliveryID;
    return ack;
  });
  std::vector<std::future<base::Result<proto::RemoteStatusResult>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      // Starts from a successful empty result so that the loop is entered; it then repeats the
      // call until one fails and returns that failure.
      base::Result<proto::RemoteStatusResult> r = proto::RemoteStatusResult{};
      while (r) r = d->Proxy->Status(base::Background());
      return r;
    }));
  }
  // Holds the close back until a delivery has reached the handler, so inbound traffic is known to
  // be flowing.
  first.get_future().wait();
  d->Stream->Close();  // the runner ending the plug-in: every call ends, no task is left behind
  // A caller that was never released would block in get, so reaching the end of this loop is part
  // of the check.
  for (auto& c : calls) EXPECT_FALSE(c.get());
  // The exit status is read after the proxy is gone, through the stream reference that the Device
  // still holds.
  d->Proxy.reset();
  ASSERT_TRUE(d->Stream->Exit());
  EXPECT_EQ(d->Stream->Exit()->Signal, SIGKILL);
}

// Writes a frame into the double's spool; it pushes it verbatim.
void Script(const std::string& relay, const std::string& device, const std::string& name,
            const std::string& frames) {
  const std::string dir = relay + "/push/" + device;
  std::filesystem::create_directories(dir);
  // The file is written under a dotted name and then renamed within the same directory, so the
  // final name never shows a half-written script.
  testing::WriteFileOrDie(dir + "/." + name, frames);
  std::filesystem::rename(dir + "/." + name, dir + "/" + name);
}

// Feeds hand-written frames to the proxy through the double's spool. The first script mixes noise,
// notifications and a request that must be answered; the second breaks a delivery rule and has to
// end the connection.
TEST(FakeRemote, ScriptedPushes) {
  testing::TempDir relay;
  fakeremote::Options opts = Delivery("none");
  opts.faults = "hang=remote.fetch";
  // Each handler adds one line of text, so a single inbox records which handlers ran and in what
  // order.
  Inbox<std::string> seen;
  std::promise<void> hung;
  auto d = Connect(relay.path(), "dev-a", opts);
  ASSERT_TRUE(d);
  d->Proxy->OnRulesUpdate([&](const std::string& change, const std::vector<syncrules::Rule>&) {
    seen.Put("rules " + change);
  });
  d->Proxy->OnNamespaceKeyRotated([&](const proto::RemoteNamespaceKeyRotatedNotification& n) {
    seen.Put("rotated " + n.NamespaceID);
  });
  d->Proxy->OnInbound(
      [&](std::vector<proto::RemoteEvent> events) { seen.Put("legacy " + events[0].EventID); });
  d->Proxy->OnInboundFinalizeV1([&](const proto::RemoteInboundFinalizeV1Params& p) {
    seen.Put("finalize " + p.Evidence.DeliveryID);
    // Refuses with the reason "busy". This value becomes the answer on the wire, which is read
    // back from the double's log further down.
    return proto::RemoteInboundFinalizeV1Result{false, false, false, false, "busy"};
  });
  // Called once the answer to the finalize request has been written, which lets the test wait for
  // that moment like any other event.
  d->Proxy->OnInboundFinalizeV1ResponseWritten(
      [&](const proto::RemoteInboundFinalizeV1Params&,
          const proto::RemoteInboundFinalizeV1Result&) { seen.Put("finalize answered"); });
  proto::RemoteInboundFinalizeV1Params fin;
  auto& e = fin.Evidence;
  e.ProtocolVersion = 1;
  e.FinalizeKind = "canonical_materialize";
  e.RemoteIdentity = "relay";
  e.DeliveryID = "delivery-9";
  e.StreamID = "s";
  e.StreamEpoch = "e";
  e.Cursor = "c";
  e.CursorDigest = base::Sha256Hex(e.Cursor);
  e.Position = 9;
  e.Kind = "memory";
  e.ArtifactID = "a";
  e.WireEventID = "w";
  // Sixty-four hex digits, the length of a SHA-256 in hex. The hashes use different letters so
  // that they can be told apart.
  e.WireEventHash = std::string(64, 'a');
  e.BodyDigest = std::string(64, 'b');
  e.EventType = "update";
  e.Origin = "o";
  e.CanonicalEventID = "c1";
  e.CanonicalHash = std::string(64, 'c');
  auto fin_json = base::EncodeJson(fin);
  ASSERT_TRUE(fin_json);
  // Five lines in one file: text that must be skipped, two notifications, a legacy inbound
  // delivery without an id, and a finalize request whose id is the text "7".
  Script(
      relay.path(), "dev-a", "1",
      "stray words, not JSON\n"
      R"({"jsonrpc":"2.0","method":"remote.rules_update","params":{"change_id":"c7","rules":[]}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"remote.namespace_key_rotated","params":{"namespace_id":"ns","new_version":3,"removed_user_id":"u"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"remote.inbound","params":{"events":[{"event_id":"old"}]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"7","method":"remote.inbound_finalize_v1","params":)" +
          *fin_json + "}\n");
  // The finalize request leaves two entries, one from its handler and one after its answer; the
  // other three frames leave one each.
  std::vector<std::string> got = seen.Wait(5);
  ASSERT_EQ(got.size(), 5u);
  // The first two notifications are handled in the order of their frames, so their places are
  // fixed.
  EXPECT_EQ(got[0], "rules c7");
  EXPECT_EQ(got[1], "rotated ns");
  // The legacy delivery and the finalize request run on their own workers.
  std::sort(got.begin() + 2, got.end());
  // After sorting, "finalize answered" stands before "finalize delivery-9" although it happened
  // later, because a sorts before d.
  EXPECT_EQ(got[2], "finalize answered");
  EXPECT_EQ(got[3], "finalize delivery-9");
  EXPECT_EQ(got[4], "legacy old");
  // The double reads in order: once it has answered a later call, it has logged the daemon's
  // answer to the scripted finalize request, with the id "7" unchanged.
  ASSERT_TRUE(d->Proxy->Status(base::Background()));
  // Of the four flags set to false only "accepted" is written; the others are left out of the
  // JSON.
  EXPECT_EQ(testing::ReadFileOrDie(relay.Join("answers/dev-a.jsonl")),
            R"({"jsonrpc":"2.0","id":"7","result":{"accepted":false,"reason_code":"busy"}})"
            "\n");

  // A pushed delivery that breaks a rule ends the connection: a call waiting on the hung reader
  // side of the double fails with the intake's reason.
  d->Proxy->OnEnumerateHint([&](const std::string& reason) {
    // The double sends this hint when it takes up the hung call. Other reasons are ignored so that
    // they cannot set the promise.
    if (reason == "fakeremote: hung") hung.set_value();
  });
  auto waiting = std::async(std::launch::async,
                            [&] { return d->Proxy->Fetch(base::Background(), "ns", "", "", 0); });
  // Makes sure the fetch has reached the double before the bad frame is sent, so the error below
  // belongs to a call in progress.
  hung.get_future().wait();
  // The delivery id contains a space, and the frame names neither stream nor position.
  Script(
      relay.path(), "dev-a", "2",
      R"({"jsonrpc":"2.0","id":8,"method":"remote.inbound_v2","params":{"delivery_id":"a b","cursor":"c","events":[{}]}})");
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // The waiting caller sees the intake's own reason behind the transport prefix, not just that the
  // connection closed.
  EXPECT_EQ(r.error().Message(),
            "transport closed: plugin/proxy: invalid inbound delivery identity");
}

// Walks through signed objects, sync generations and the security epoch barrier. Signed objects
// are shared through the relay, while a barrier belongs to the plug-in of one device.
TEST(FakeRemote, TrustObjectsAndSecurityEpochs) {
  testing::TempDir relay;
  auto a = Connect(relay.path(), "dev-a");
  auto b = Connect(relay.path(), "dev-b");
  ASSERT_TRUE(a && b);
  proto::RemoteSubmitSignedObjectParams anchor;
  anchor.Object.ScopeType = "account";
  anchor.Object.ScopeID = "acct";
  anchor.Object.Kind = "trust-anchor";
  anchor.Object.Blob = std::vector<uint8_t>{9};
  // The hash is taken from the blob and has to be computed again whenever the blob changes, as
  // happens below.
  anchor.Object.Hash = base::Sha256Sum(*anchor.Object.Blob);
  auto first = a->Proxy->SubmitTrustAnchor(base::Background(), anchor);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->Duplicate);
  // The same object from the other device is a success marked as a duplicate, which shows that
  // both see one store.
  auto dup = b->Proxy->SubmitTrustAnchor(base::Background(), anchor);
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->Duplicate);
  auto got = b->Proxy->GetTrustAnchor(base::Background());
  ASSERT_TRUE(got && got->Found);
  EXPECT_EQ(got->Object.Blob, anchor.Object.Blob);
  anchor.Object.Blob = std::vector<uint8_t>{8};
  anchor.Object.Hash = base::Sha256Sum(*anchor.Object.Blob);
  // With other bytes the same scope already has its anchor, so this is refused, where the
  // identical object was a duplicate.
  EXPECT_FALSE(b->Proxy->SubmitTrustAnchor(base::Background(), anchor));
  anchor.Object.Kind = "roster";
  anchor.Object.Sequence = 2;
  anchor.Object.PreviousHash[0] = 1;  // a predecessor the relay does not hold
  EXPECT_TRUE(a->Proxy->SubmitRosterTransition(base::Background(), anchor));

  // Activations are read as attestations (the generation activation tests run the whole road).
  EXPECT_FALSE(a->Proxy->ActivateSyncGeneration(base::Background(), {1, 2, 3}));
  auto absent = b->Proxy->GetSyncGenerationStatus(base::Background(), {1, 2, 3});
  ASSERT_TRUE(absent);
  // An unknown generation is answered with a status, not an error, and the refused activation has
  // left no trace.
  EXPECT_EQ(absent->Status, "absent");

  // The steps run in the order prepare, commit, activate. The barrier id stands in the parameters
  // and in Next alike, and the later commands name the barrier by it.
  proto::RemoteSecurityEpochPrepareParams prep;
  prep.ScopeID = "acct";
  prep.BarrierID[0] = 7;
  prep.Next.BarrierID[0] = 7;
  prep.Next.Generation = 2;
  ASSERT_TRUE(a->Proxy->SecurityEpochPrepare(base::Background(), prep));
  proto::RemoteSecurityEpochCommandParams cmd{"acct", prep.BarrierID};
  EXPECT_FALSE(a->Proxy->SecurityEpochActivate(base::Background(), cmd));  // not committed yet
  // Each device's plug-in has a barrier of its own.
  EXPECT_FALSE(b->Proxy->SecurityEpochCommit(base::Background(), cmd));
  auto none = b->Proxy->SecurityEpochStatus(base::Background(), cmd);
  ASSERT_TRUE(none);
  // A device without a barrier reports an empty phase instead of failing.
  EXPECT_EQ(none->Phase, "");
  ASSERT_TRUE(a->Proxy->SecurityEpochCommit(base::Background(), cmd));
  auto active = a->Proxy->SecurityEpochActivate(base::Background(), cmd);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Phase, "active");
  // The generation prepared as Next has become the current one.
  EXPECT_EQ(active->Current.Generation, 2u);
  // A repeated step answers the same and changes nothing.
  auto again = a->Proxy->SecurityEpochActivate(base::Background(), cmd);
  ASSERT_TRUE(again);
  // Comparing the encoded forms covers the whole encoded answer without listing its fields.
  EXPECT_EQ(base::EncodeJson(*again), base::EncodeJson(*active));
}

}  // namespace
}  // namespace torvelin::plugin::proxy
