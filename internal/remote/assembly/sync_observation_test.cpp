/*
 * Runs the observation queue against scripted send functions, then drives the same path through a
 * runner and an installed plug-in double. Harness owns the queue and its worker thread, while the
 * queue tests steer that worker by failing, blocking or counting sends. State shared with the
 * worker is guarded by a mutex, and the tests wait on condition variables or poll with Eventually
 * instead of assuming timing.
 */
#include "internal/remote/assembly/sync_observation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/runner_test_util.h"

namespace torvelin::remote::assembly {
namespace {

namespace proto = plugin::proto;
using testutil::Eventually;

// A fixed key with bytes 1 to 32, shared by the queue samples and the keyed runner cases.
std::array<uint8_t, 32> Key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  return k;
}

// Builds a count of 1 for the subject. A build failure is recorded as a test failure and yields a
// default value, so an empty result is not dereferenced.
proto::RemoteSyncObservationV1Params Sample(const std::string& subject) {
  auto o = proto::NewRemoteSyncObservationV1(Key(), "Quarantine", "Count", subject, 1);
  EXPECT_TRUE(o.has_value());
  return o ? *o : proto::RemoteSyncObservationV1Params{};
}

// A worker over a send function the test scripts, on a fake clock; warnings are kept.
struct Harness {
  explicit Harness(SyncObservationQueue::Send send)
      : Queue(
            std::move(send),
            [this](std::string_view msg, const std::string& metric) {
              std::lock_guard lock(Mu);
              Warnings.push_back(std::string(msg) + " " + metric);
            },
            Clock) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Cancel = cancel;
    // Started in the constructor body, when the members are already constructed, because Run uses
    // Queue and may call the warning lambda, which touches Mu and Warnings.
    Worker = std::thread([this, ctx = ctx] { Queue.Run(ctx); });
  }
  ~Harness() {
    // Cancelling has to come before the join, since Run loops until its context ends.
    Cancel();
    Worker.join();
  }
  // Returns a copy taken under the lock, as the worker may append at the same time.
  std::vector<std::string> Warned() {
    std::lock_guard lock(Mu);
    return Warnings;
  }

  // Clock, Mu and Warnings are declared before Queue so that they outlive it: the queue keeps a
  // reference to the clock and a lambda that writes to the other two.
  base::FakeClock Clock;
  std::mutex Mu;
  std::vector<std::string> Warnings;
  SyncObservationQueue Queue;
  std::function<void()> Cancel;
  std::thread Worker;
};

TEST(SyncObservationQueueTest, AFailingSampleIsTriedSixteenTimesThenDropped) {
  // An error and an accepted value of false both make Deliver report failure, so both must follow
  // the same retry schedule.
  for (const bool as_error : {true, false}) {
    SCOPED_TRACE(as_error ? "error" : "accepted false");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::Time> attempts;
    base::FakeClock* clock = nullptr;
    Harness h([&](const base::Context&,
                  const proto::RemoteSyncObservationV1Params&) -> base::Result<bool> {
      std::lock_guard lock(mu);
      attempts.push_back(clock->Now());
      cv.notify_all();
      if (as_error) return std::unexpected(base::NewError("relay busy"));
      return false;
    });
    // The callback reads this pointer, and it cannot run before the first Enqueue, so setting it
    // here is early enough.
    clock = &h.Clock;
    ASSERT_TRUE(h.Queue.Enqueue(Sample("terminal-quarantine:d-1")));
    // Fifteen waits separate sixteen attempts: five values from 250 to 4000 ms, then ten at the
    // 5000 ms maximum.
    const std::vector<int64_t> want_ms = {250,  500,  1000, 2000, 4000, 5000, 5000, 5000,
                                          5000, 5000, 5000, 5000, 5000, 5000, 5000};
    for (size_t k = 1; k <= 16; ++k) {
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return attempts.size() >= k; }));
      }
      // The sixteenth failure spends the budget, so there is no further retry wait to block on.
      if (k == 16) break;
      // The worker's sleep must be registered before time moves; otherwise it would start from the
      // advanced time and the next attempt would not come due.
      h.Clock.BlockUntilTimers(1);
      h.Clock.Advance(std::chrono::milliseconds(want_ms[k - 1]));
    }
    ASSERT_TRUE(Eventually([&] { return !h.Warned().empty(); }));
    EXPECT_EQ(h.Warned()[0],
              "remote sync observation retry budget exhausted; sample omitted Quarantine");
    std::lock_guard lock(mu);
    ASSERT_EQ(attempts.size(), 16u);
    for (size_t i = 1; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].Sub(attempts[i - 1]), std::chrono::milliseconds(want_ms[i - 1]));
    }
  }
}

TEST(SyncObservationQueueTest, TheQueueRefusesThe257thWhileTheWorkerIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Harness h(
      [&](const base::Context&, const proto::RemoteSyncObservationV1Params&) -> base::Result<bool> {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
      });
  ASSERT_TRUE(h.Queue.Enqueue(Sample("busy")));
  {
    // Once the callback is entered, the worker has taken the first item off the channel, so all
    // 256 places are free for the loop below.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(h.Queue.Enqueue(Sample("s" + std::to_string(i))));
  EXPECT_FALSE(h.Queue.Enqueue(Sample("one too many")));
  EXPECT_EQ(h.Warned(), std::vector<std::string>{
                            "remote sync observation queue saturated; sample omitted Quarantine"});
  proto::RemoteSyncObservationV1Params invalid = Sample("x");
  invalid.Value = 2;  // a count is always 1
  // Validation comes before the channel in Enqueue, so this sample is refused for its value and
  // adds no saturation warning.
  EXPECT_FALSE(h.Queue.Enqueue(invalid));
  // The callback must be released before h is destroyed, because the destructor joins the thread
  // waiting in it. The lock is declared after h, so it is given up first and the callback can take
  // mu again.
  std::lock_guard lock(mu);
  release = true;
  cv.notify_all();
}

// While an inbound request is answered nothing goes out; the samples follow its answer.
TEST(SyncObservationQueueTest, NothingIsSentWhileAnInboundRequestIsAnswered) {
  std::mutex mu;
  int sent = 0, during_barrier = 0;
  SyncObservationQueue* queue = nullptr;
  Harness h(
      [&](const base::Context&, const proto::RemoteSyncObservationV1Params&) -> base::Result<bool> {
        std::lock_guard lock(mu);
        ++sent;
        if (queue->InboundRequests() != 0) ++during_barrier;
        return true;
      });
  queue = &h.Queue;
  h.Queue.BeginInbound();
  h.Queue.BeginInbound();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(h.Queue.Enqueue(Sample("s" + std::to_string(i))));
  // The first end takes the count from 2 to 1 and the barrier holds; the second takes it to 0 and
  // lets the worker send.
  h.Queue.EndInbound();
  h.Queue.EndInbound();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return sent == 50;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(during_barrier, 0);
  // More ends than begins leave the count at zero; a reset opens the barrier at once.
  h.Queue.EndInbound();
  EXPECT_EQ(h.Queue.InboundRequests(), 0);
  h.Queue.BeginInbound();
  h.Queue.ResetInbound();
  EXPECT_EQ(h.Queue.InboundRequests(), 0);
}

// Through the runner and the double: a sample is taken only with a plug-in that signs the
// capability and a usable key, and reaches the relay as "remote.observe_sync_v1".
TEST(SyncObservationRunnerTest, SamplesNeedTheSignedCapabilityAndAKey) {
  struct Case {
    const char* Name;
    bool Capability;
    bool Key;
    bool Want;
  };
  for (const Case& c :
       {Case{"signed, keyed", true, true, true}, Case{"zero key", true, false, false},
        Case{"not signed", false, true, false}}) {
    SCOPED_TRACE(c.Name);
    testutil::InstalledDouble d;
    // The two manifests differ only in durable_sync_observation_v1, so that entry alone decides
    // between the signed and unsigned cases.
    d.Install(
        c.Capability
            ? R"({"manifest":{"capabilities":["durable_sync_observation_v1","inbound_ack_v2","trust_protocol_v1"]}})"
            : R"({"manifest":{"capabilities":["inbound_ack_v2","trust_protocol_v1"]}})");
    d.Pin();
    base::CapturingLogger log;
    base::FakeClock clock;
    RemoteRunnerSettings s = d.Settings(&log, &clock);
    if (c.Key) s.ObservationSampleKey = Key();
    RemoteRunner runner(std::move(s));
    // Refused in every case, since the runner has not been started yet.
    EXPECT_FALSE(runner.ObserveSyncV1Async("Quarantine", 1, "Count", "terminal-quarantine:d"));
    runner.Start(base::Background());
    ASSERT_TRUE(Eventually([&] { return !log.Find("remote plugin ready").empty(); }));
    EXPECT_EQ(runner.ObserveSyncV1Async("Quarantine", 1, "Count", "terminal-quarantine:d"), c.Want);
    // A count must be 1, so the value 2 is refused even when signed and keyed. The total of one
    // call checked at the end confirms that it was not sent.
    EXPECT_FALSE(runner.ObserveSyncV1Async("Quarantine", 2, "Count", "terminal-quarantine:d"));
    if (c.Want) {
      ASSERT_TRUE(Eventually([&] {
        auto m = d.Methods();
        return std::ranges::find(m, "remote.observe_sync_v1") != m.end();
      }));
    }
    EXPECT_FALSE(runner.Stop(base::Background()));
    auto m = d.Methods();
    EXPECT_EQ(std::ranges::count(m, "remote.observe_sync_v1"), c.Want ? 1 : 0);
  }
}

}  // namespace
}  // namespace torvelin::remote::assembly
