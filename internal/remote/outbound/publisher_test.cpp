// The remote publisher: admission and the oversize rules, the pump's batches and retries, the
// settlement of each outcome, resume, the evidence and the forwards, and Close.

#include "internal/remote/outbound/publisher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/remote/outbound/publisher_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using testutil::Outbound;
using testutil::PadFor;
using testutil::RecordingDrain;
using testutil::RelayPublishDouble;
namespace proto = plugin::proto;

// Runs RemotePublishAdapter against a relay double, a recording drain and a fake clock, with a
// real outbox on disk. Background tasks are off in most tests, so the test plays the pump:
// PumpStep takes the next queued event, lets CoalesceFrom build the batch and hands it to Publish.
// Fake time moves only when a test moves it, so a call that waits runs on a second thread while
// the clock is advanced. The doubles belong to the fixture and carry over between the cases of a
// table, which therefore clear them or count from where they stood.
constexpr int64_t kMiB = 1048576;

std::vector<std::string> Ids(const std::vector<proto::RemoteEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.EventID);
  return out;
}

// Runs f on a thread of its own while fake time moves on in 10 ms steps, until f returns.
template <class F>
auto Drive(base::FakeClock& clock, F f) {
  // The call runs on a second thread because it may block on a fake timer that this loop has to
  // fire.
  auto fut = std::async(std::launch::async, std::move(f));
  // The bound is 100000 steps of 10 ms, or 1000 s of fake time; past it the clock stands still and
  // get() waits for f.
  for (int i = 0; i < 100000; ++i) {
    // The short real wait gives f a chance to arm its timer before time moves on, and ends the
    // loop soon after f is done.
    if (fut.wait_for(std::chrono::microseconds(100)) == std::future_status::ready) break;
    clock.Advance(std::chrono::milliseconds(10));
  }
  return fut.get();
}

// Counts regular files directly in dir. A directory that does not exist gives 0, so a test can ask
// for the dead-letter directory before a file was put there.
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_type == DT_REG ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

class PublisherTest : public ::testing::Test {
 protected:
  // The outbox root is the same on each call, so a second Make after the first adapter is gone
  // acts as a restart over the same entries. The tasks stay off unless asked for, which keeps the
  // queues in the test's hands.
  std::unique_ptr<RemotePublishAdapter> Make(bool with_outbox = true, bool tasks = false) {
    RemotePublishAdapterOptions o;
    o.Client = &relay_;
    if (with_outbox) o.OutboxRoot = Root();
    o.Logger = &log_;
    o.Clock = &clock_;
    o.StartTasks = tasks;
    auto p = std::make_unique<RemotePublishAdapter>(base::Background(), o);
    p->SetDrain(&drain_);
    // The lambda reads authorized_ at the time of the question, so a test revokes a project by
    // clearing the flag after the adapter is built.
    p->SetProjectAuthorizer([this](const std::string&, uint64_t) { return authorized_; });
    p->SetEventNotifier([this](const std::string& kind, const base::JsonValue&) {
      std::lock_guard l(mu_);
      notes_.push_back(kind);
    });
    return p;
  }
  std::string Root() const { return dir_.Join("state/outbox"); }
  // Needs an adapter that has an outbox. EXPECT is used because ASSERT cannot leave a function
  // that returns a value.
  std::vector<std::string> Pending(RemotePublishAdapter& p) {
    std::vector<std::string> out;
    auto list = p.OutboxStore()->List();
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const OutboxEntry& e : *list) out.push_back(e.Event.EventID);
    }
    return out;
  }
  size_t Notes() {
    std::lock_guard l(mu_);
    return notes_.size();
  }
  // Appends the events to the outbox as PublishOutbound would, and answers them as the batch.
  std::vector<proto::RemoteEvent> Appended(RemotePublishAdapter& p,
                                           const std::vector<remote::bridge::OutboundEvent>& evs) {
    std::vector<proto::RemoteEvent> out;
    for (const auto& e : evs) {
      out.push_back(ToRemoteEvent(e));
      // Append returns an error that is true on failure, so EXPECT_FALSE asks for success. The
      // entry is written straight to the store, past admission and the memory queues.
      EXPECT_FALSE(p.OutboxStore()->Append(out.back()));
    }
    return out;
  }
  // One turn of the pump. It runs under Drive because taking the event may wait for a retry and
  // coalescing may wait for the batch window.
  void PumpStep(RemotePublishAdapter& p) {
    Drive(clock_, [&] {
      auto next = p.NextEventWithSource(base::Background());
      ASSERT_TRUE(next.has_value());
      p.Publish(base::Background(),
                p.CoalesceFrom(base::Background(), std::move(next->Event), next->Source),
                next->Source);
    });
  }

  // The adapters point to these members. They are locals of the test bodies, so they are destroyed
  // before the fixture.
  torvelin::testing::TempDir dir_;
  base::FakeClock clock_;
  base::CapturingLogger log_;
  RelayPublishDouble relay_;
  RecordingDrain drain_;
  bool authorized_ = true;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

// ---- batching ----

TEST_F(PublisherTest, BatchesCloseAtFourEventsAt32MiBAtTheWindowAndBeforeARetainedEvent) {
  // An offset of 0 means queued before the batch is opened; a later one arrives while the window
  // runs, unless AfterClose is set.
  struct Arrival {
    int Ms;
    int64_t Bytes;
    bool Retained = false;
    bool AfterClose = false;  // arrives once the batch was closed
  };
  struct Case {
    const char* Name;
    std::vector<Arrival> Arrivals;  // the first opens the batch
    bool Waits;                     // the batch is closed by the 100 ms window
    std::vector<std::string> Batch;
    std::vector<std::string> Next;  // what the pump takes afterwards, in order
  };
  const int64_t small = 200;
  // The window counts from the first event: arrivals at 10 and 20 ms join, the one at 150 ms
  // misses the close at 100 ms. The byte limit takes effect after an event has joined: 15 MiB is
  // under 32, so the 20 MiB event is added, and the sum of 35 closes the batch.
  const Case cases[] = {
      {"three 10 ms apart, a fourth at 150 ms",
       {{0, small}, {10, small}, {20, small}, {150, small, false, true}},
       true,
       {"e0", "e1", "e2"},
       {"e3"}},
      {"six together",
       {{0, small}, {0, small}, {0, small}, {0, small}, {0, small}, {0, small}},
       false,
       {"e0", "e1", "e2", "e3"},
       {"e4", "e5"}},
      {"a first event of exactly 16 MiB goes alone",
       {{0, 16 * kMiB}, {0, small}},
       false,
       {"e0"},
       {"e1"}},
      {"16 MiB less one byte is joined", {{0, 16 * kMiB - 1}, {0, small}}, true, {"e0", "e1"}, {}},
      {"15 MiB and 20 MiB close the batch at 35 MiB",
       {{0, 15 * kMiB}, {0, 20 * kMiB}, {0, small}},
       false,
       {"e0", "e1"},
       {"e2"}},
      {"a retained event second is sent alone next, before newer live events",
       {{0, small}, {10, small, true}, {20, small, false, true}},
       true,
       {"e0"},
       {"e1", "e2"}},
      {"a retained first event goes alone", {{0, small, true}, {0, small}}, false, {"e0"}, {"e1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::FakeClock clock;
    RemotePublishAdapterOptions o;
    o.Client = &relay_;
    o.Clock = &clock;
    o.StartTasks = false;
    RemotePublishAdapter p(base::Background(), o);
    std::vector<proto::RemoteEvent> evs;
    for (size_t i = 0; i < c.Arrivals.size(); ++i) {
      const std::string id = "e" + std::to_string(i);
      const std::string lane = c.Arrivals[i].Retained ? "retained" : "live";
      const std::string artifact = "artifact-" + std::to_string(i);
      evs.push_back(ToRemoteEvent(
          Outbound(id, artifact, PadFor(id, artifact, c.Arrivals[i].Bytes, lane), lane)));
      ASSERT_EQ(RemoteEventApproxBytes(evs.back()), c.Arrivals[i].Bytes);
    }
    const base::Time start = clock.Now();
    // Queued before CoalesceFrom starts, these are found at once and can fill the batch with no
    // time passing.
    for (size_t i = 1; i < evs.size(); ++i) {
      if (c.Arrivals[i].Ms == 0 && !c.Arrivals[i].AfterClose) p.EnqueueRecovered(evs[i]);
    }
    // The opening event is passed in directly and is not queued, as if the pump had already taken
    // it.
    auto fut = std::async(std::launch::async, [&] {
      return Ids(p.CoalesceFrom(base::Background(), evs[0], PublishQueueSource::kResume));
    });
    // Waits until the window's timer is armed. Were the clock moved earlier, the window could
    // start late and its end would not match start plus 100 ms. A batch that closes at once may
    // arm no timer, so the wait is left out there.
    if (c.Waits) clock.BlockUntilTimers(1);
    for (size_t i = 1; i < evs.size(); ++i) {
      if (c.Arrivals[i].Ms == 0 || c.Arrivals[i].AfterClose) continue;
      clock.Set(start.Add(std::chrono::milliseconds(c.Arrivals[i].Ms)));
      p.EnqueueRecovered(evs[i]);
    }
    if (c.Waits) clock.Set(start.Add(kBatchWindow));
    EXPECT_EQ(fut.get(), c.Batch);
    for (size_t i = 1; i < evs.size(); ++i) {
      if (!c.Arrivals[i].AfterClose) continue;
      clock.Set(start.Add(std::chrono::milliseconds(c.Arrivals[i].Ms)));
      p.EnqueueRecovered(evs[i]);
    }
    std::vector<std::string> next;
    for (size_t i = 0; i < c.Next.size(); ++i) {
      auto n = p.NextEventWithSource(base::Background());
      ASSERT_TRUE(n.has_value());
      next.push_back(n->Event.EventID);
    }
    EXPECT_EQ(next, c.Next);
    EXPECT_TRUE(p.QueuesIdle());
  }
}

// Holding is per artifact: while a1 waits for its retry, a2 may not go, but b1 may. After the 2 s
// the third step takes a1 and joins a2 to it, so the artifact's order is kept within one batch.
TEST_F(PublisherTest, ALiveEventWaitsBehindItsArtifactsRetryAndOthersGoFirst) {
  auto p = Make(/*with_outbox=*/false);
  relay_.FailCalls(1);
  p->PublishOutbound(Outbound("a1", "artifact-a"));
  PumpStep(*p);  // fails: a1 waits 2 s for its retry
  ASSERT_EQ(Ids(p->PendingRetry()), std::vector<std::string>{"a1"});
  p->PublishOutbound(Outbound("a2", "artifact-a"));
  p->PublishOutbound(Outbound("b1", "artifact-b"));
  PumpStep(*p);
  PumpStep(*p);
  const auto calls = relay_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Ids(calls[0]), std::vector<std::string>{"a1"});
  EXPECT_EQ(Ids(calls[1]), std::vector<std::string>{"b1"});
  EXPECT_EQ(Ids(calls[2]), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(p->PendingRetry().empty());
}

// Five requeues keep the event in memory and the sixth gives it up, so six calls reach the relay.
// The event is not lost: its outbox entry stays for a resume.
TEST_F(PublisherTest, TheSixthRequeueDropsTheEventFromMemoryUntilResume) {
  auto p = Make();
  relay_.FailCalls(-1);
  p->PublishOutbound(Outbound("a1", "artifact-a"));
  for (int i = 0; i < 6; ++i) PumpStep(*p);
  EXPECT_EQ(relay_.Calls().size(), 6u);
  EXPECT_TRUE(p->PendingRetry().empty());
  // The count is cleared with the event, so a resumed copy starts with a full budget.
  EXPECT_EQ(p->RetryCount("a1"), 0);
  EXPECT_EQ(log_.Find("remote publish in-memory retry budget exhausted; event persists in outbox "
                      "(resume will retry)")
                .size(),
            1u);
  EXPECT_EQ(Pending(*p), std::vector<std::string>{"a1"});
  // Only a resume takes it up again.
  EXPECT_TRUE(p->QueuesIdle());
  p->Resume(base::Background());
  auto next = p->NextEventWithSource(base::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Event.EventID, "a1");
  EXPECT_EQ(next->Source, PublishQueueSource::kResume);
}

// For resumed events the requeue waits out the backoff inside Publish, which keeps the pump from
// taking other entries ahead of them. Live events go to the retry list instead, and Publish
// returns at once.
TEST_F(PublisherTest, AFailedBatchOfResumedEventsHoldsThePumpForTheDelay) {
  auto p = Make();
  relay_.FailCalls(1);
  const auto evs = Appended(*p, {Outbound("r1", "artifact-r")});
  const base::Time start = clock_.Now();
  Drive(clock_, [&] { p->Publish(base::Background(), evs, PublishQueueSource::kResume); });
  EXPECT_GE(clock_.Now().Sub(start), kPublishRetryBackoff);
  auto next = p->NextEventWithSource(base::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Event.EventID, "r1");
  EXPECT_EQ(next->Source, PublishQueueSource::kResume);
}

// ---- admission ----

TEST_F(PublisherTest, TheTransportCeilingParksLiveDeltaEventsAndDeadLettersTheOthers) {
  // Queued events are in memory and in the outbox, parked ones in the outbox and with the drain,
  // dead ones in neither the queue nor the pending list.
  enum class Fate { kQueued, kParked, kDead };
  struct Case {
    const char* Name;
    bool Durable;
    const char* Lane;
    int64_t Bytes;
    Fate Want;
  };
  // The ceiling itself is allowed: 4194304 bytes pass and 4194305 do not. The last case runs in
  // delta mode and is still dead-lettered, because its lane is not live.
  const Case cases[] = {
      {"exactly 4 MiB is published", false, "live", kRemoteTransportCeiling, Fate::kQueued},
      {"one byte more is dead-lettered", false, "live", kRemoteTransportCeiling + 1, Fate::kDead},
      {"a live delta event is parked", true, "live", kRemoteTransportCeiling + 1, Fate::kParked},
      {"a retained event without staging is dead-lettered", true, "retained",
       kRemoteTransportCeiling + 1, Fate::kDead},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    relay_.SetDurable(c.Durable);
    auto p = Make();
    drain_.Parked.clear();
    notes_.clear();
    const std::string id = "big-" + std::to_string(i);
    const std::string artifact = "artifact-" + std::to_string(i++);
    p->PublishOutbound(Outbound(id, artifact, PadFor(id, artifact, c.Bytes, c.Lane), c.Lane));
    const bool queued = !p->QueuesIdle();
    EXPECT_EQ(queued, c.Want == Fate::kQueued);
    EXPECT_EQ(Pending(*p).size(), c.Want == Fate::kDead ? 0u : 1u);
    EXPECT_EQ(drain_.Parked.size(), c.Want == Fate::kParked ? 1u : 0u);
    if (c.Want == Fate::kParked) {
      EXPECT_EQ(drain_.Parked[0], "live-event-exceeds-transport-ceiling:" + id);
    }
    EXPECT_EQ(Notes(), c.Want == Fate::kQueued ? 0u : 1u);
    // The adapter is closed before its directory is deleted, and the next case opens an empty
    // outbox.
    p->Close();
    ASSERT_EQ(::system(("rm -rf " + dir_.Join("state")).c_str()), 0);
  }
}

// The hour is counted per artifact from the last notice sent: a1 notifies, a2 is silent, b1 has
// its own count. 59 min after a1 is within the hour and 61 min is past it, so the total goes 1, 2,
// 2, 3. The silent a3 does not restart the hour.
TEST_F(PublisherTest, OversizeNotificationsAreThrottledPerArtifactForAnHour) {
  auto p = Make();
  auto big = [&](const std::string& id, const std::string& artifact) {
    p->PublishOutbound(Outbound(id, artifact, PadFor(id, artifact, kRemoteTransportCeiling + 1)));
  };
  big("a1", "artifact-a");
  big("a2", "artifact-a");
  EXPECT_EQ(Notes(), 1u);
  big("b1", "artifact-b");
  EXPECT_EQ(Notes(), 2u);
  clock_.Advance(std::chrono::minutes(59));
  big("a3", "artifact-a");
  EXPECT_EQ(Notes(), 2u);
  clock_.Advance(std::chrono::minutes(2));
  big("a4", "artifact-a");
  EXPECT_EQ(Notes(), 3u);
  EXPECT_EQ(notes_[0], "remote.outbound_oversized");
}

TEST_F(PublisherTest, RefusedEventsAreNeverWritten) {
  {
    SCOPED_TRACE("revoked project");
    auto p = Make();
    authorized_ = false;
    auto e = Outbound("p1", "artifact-p");
    e.ProjectID = "project-1";
    e.ProjectAuthorizationGeneration = 2;
    // The project is revoked before admission, so the event reaches neither the outbox nor the
    // queue.
    p->PublishOutbound(e);
    EXPECT_TRUE(Pending(*p).empty());
    EXPECT_TRUE(p->QueuesIdle());
    EXPECT_EQ(log_.Find("remote publish rejected for revoked project").size(), 1u);
    // Without an authoriser every project event is refused.
    p->SetProjectAuthorizer(nullptr);
    EXPECT_FALSE(p->IsProjectAuthorized(ToRemoteEvent(e)));
    // An event on which the test sets no project passes even with no authoriser installed.
    EXPECT_TRUE(p->IsProjectAuthorized(ToRemoteEvent(Outbound("x", "artifact-x"))));
  }
  {
    SCOPED_TRACE("outbox root that cannot be opened");
    // A plain file where a directory is needed makes the outbox root impossible to create.
    torvelin::testing::WriteFileOrDie(dir_.Join("blocked"), "");
    RemotePublishAdapterOptions o;
    o.Client = &relay_;
    o.OutboxRoot = dir_.Join("blocked/outbox");
    o.Logger = &log_;
    o.Clock = &clock_;
    o.StartTasks = false;
    RemotePublishAdapter p(base::Background(), o);
    EXPECT_EQ(log_.Find("remote outbox init failed; durable retention disabled").size(), 1u);
    // A root that was asked for and failed stops publication, unlike an adapter built with no
    // root, which publishes from memory.
    p.PublishOutbound(Outbound("q1", "artifact-q"));
    EXPECT_TRUE(p.QueuesIdle());
    EXPECT_EQ(log_.Find("remote publication paused: durable outbox unavailable").size(), 1u);
  }
}

// A 5 MiB payload is over the 4 MiB ceiling. Staging moves it to a file, so the kept event carries
// a reference and an empty body and passes admission.
TEST_F(PublisherTest, ALargeRetainedCheckpointIsStagedBeforeItIsKept) {
  relay_.StagedDir = Root() + "/staged";
  auto p = Make();
  const std::string pad(5 * kMiB, 'x');
  p->PublishOutbound(Outbound("c1", "artifact-c", pad.size(), "retained"));
  auto list = p->OutboxStore()->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const proto::RemoteEvent& kept = (*list)[0].Event;
  ASSERT_TRUE(kept.DaemonStagedPayloadV1.has_value());
  EXPECT_TRUE(kept.Bytes.Bytes.empty());
  EXPECT_EQ(CountFiles(relay_.StagedDir), 1u);
  // Carried by the staged file, it is no longer oversized.
  EXPECT_FALSE(p->QueuesIdle());
  EXPECT_EQ(Notes(), 0u);
}

// ---- settlement ----

TEST_F(PublisherTest, EachOutcomeSettlesItsOwnEvent) {
  auto p = Make();
  const auto evs = Appended(
      *p, {Outbound("e1", "a1"), Outbound("e2", "a2"), Outbound("e3", "a3"), Outbound("e4", "a4")});
  // Events without a script are accepted, so e1 and e4 leave the outbox, e2 stays for its retry in
  // 5 s, and e3 goes to the dead-letter directory.
  relay_.Script("e2", RelayPublishDouble::Retryable(std::chrono::seconds(5)));
  relay_.Script("e3", RelayPublishDouble::Terminal());
  p->Publish(base::Background(), evs, PublishQueueSource::kLive);
  EXPECT_EQ(Pending(*p), std::vector<std::string>{"e2"});
  EXPECT_EQ(Ids(p->PendingRetry()), std::vector<std::string>{"e2"});
  EXPECT_TRUE(p->PendingRetryNotBefore().Equal(clock_.Now().Add(std::chrono::seconds(5))));
  EXPECT_EQ(CountFiles(Root() + "/dead"), 1u);
  EXPECT_EQ(log_.Find("remote publish event rejected (non-retryable; dead-lettered)").size(), 1u);
}

TEST_F(PublisherTest, RetryDelaysAndMissingOutcomes) {
  struct Case {
    const char* Name;
    base::Duration RetryAfter;
    base::Duration Want;
  };
  // Zero is passed through, not replaced by the 2 s backoff; 120 s exceeds the cap and becomes 30
  // s.
  const Case cases[] = {
      {"no retry-after", base::Duration::zero(), base::Duration::zero()},
      {"2 min is cut to 30 s", std::chrono::minutes(2), kPublishRetryCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto p = Make();
    const auto evs = Appended(*p, {Outbound("r1", "a1")});
    relay_.Script("r1", RelayPublishDouble::Retryable(c.RetryAfter));
    p->Publish(base::Background(), evs, PublishQueueSource::kLive);
    EXPECT_TRUE(p->PendingRetryNotBefore().Equal(clock_.Now().Add(c.Want)));
    p->Close();
    ASSERT_EQ(::system(("rm -rf " + dir_.Join("state")).c_str()), 0);
  }
  {
    SCOPED_TRACE("three events, two outcomes");
    auto p = Make();
    const auto evs =
        Appended(*p, {Outbound("t1", "a1"), Outbound("t2", "a2"), Outbound("t3", "a3")});
    // Two answers for three events settle t1 and t2. The missing one does not count as a failed
    // try: the retry count of t3 stays 0, and its outbox entry is kept.
    relay_.AnswerAtMost(2);
    p->Publish(base::Background(), evs, PublishQueueSource::kLive);
    EXPECT_EQ(Pending(*p), std::vector<std::string>{"t3"});
    EXPECT_TRUE(p->PendingRetry().empty());
    EXPECT_EQ(p->RetryCount("t3"), 0);
  }
}

TEST_F(PublisherTest, OutcomesInAnotherOrderAreRetriedAndLoseNothing) {
  auto p = Make();
  const auto evs = Appended(*p, {Outbound("s1", "a1"), Outbound("s2", "a2")});
  // Scripted twice because each call uses up one answer: the swapped answer is discarded
  // unsettled, and the repeat needs its own.
  relay_.Script("s2", RelayPublishDouble::Terminal());
  relay_.Script("s2", RelayPublishDouble::Terminal());
  relay_.SwapFirstTwo(1);
  // Settled by position, s1 (accepted) would be dead-lettered by s2's rejection and s2 removed
  // although the relay refused it.
  p->Publish(base::Background(), evs, PublishQueueSource::kLive);
  // Neither event is settled by the mixed answer, and the retry keeps the batch order.
  EXPECT_EQ(Pending(*p), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(Ids(p->PendingRetry()), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(CountFiles(Root() + "/dead"), 0u);
  EXPECT_EQ(log_.Find("remote publish outcomes do not name the batch's events in order; will retry")
                .size(),
            1u);
  // Answered in order, each settles by its own outcome.
  PumpStep(*p);
  EXPECT_TRUE(Pending(*p).empty());
  EXPECT_EQ(CountFiles(Root() + "/dead"), 1u);
  ASSERT_EQ(relay_.Calls().size(), 2u);
  EXPECT_EQ(Ids(relay_.Calls()[1]), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(PublisherTest, DurableReceiptsBecomeWatermarksOrRetriesOrParks) {
  struct Case {
    const char* Name;
    std::function<void(proto::RemotePublishOutcome&)> Receipt;
    std::function<void(remote::bridge::OutboundEvent&)> Event;
    bool Settled;
    bool Retried;
    const char* Parked;  // the reason, or null
  };
  // An invalid receipt splits on the event's generation fields: complete ones give a retry,
  // incomplete ones a park. The body digest may differ in case, while an upper-case identity
  // digest is refused.
  const Case cases[] = {
      {"a valid receipt", nullptr, nullptr, true, false, nullptr},
      {"a body digest differing only in case",
       [](proto::RemotePublishOutcome& o) {
         for (char& ch : o.BodyDigest) ch = static_cast<char>(std::toupper(ch));
       },
       nullptr, true, false, nullptr},
      {"durability accepted, complete generation",
       [](proto::RemotePublishOutcome& o) { o.Durability = "accepted"; }, nullptr, false, true,
       nullptr},
      {"durability accepted, incomplete generation",
       [](proto::RemotePublishOutcome& o) { o.Durability = "accepted"; },
       [](remote::bridge::OutboundEvent& e) {
         // Changing just the key mode and version, with the other generation fields left as built,
         // makes the set incomplete.
         e.KeyMode = "recipient-wrap-v2";
         e.KeyVersion = 3;
       },
       false, false, "publish-generation-authority-incomplete"},
      {"an upper-case identity digest",
       [](proto::RemotePublishOutcome& o) { o.EventIdentityDigest = std::string(64, 'A'); },
       nullptr, false, true, nullptr},
      {"a terminal rejection",
       [](proto::RemotePublishOutcome& o) { o = RelayPublishDouble::Terminal(); }, nullptr, false,
       false, "terminal-publish-rejection"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    relay_.SetDurable(true);
    auto p = Make();
    drain_.Parked.clear();
    const std::string id = "d" + std::to_string(i++);
    auto ev = Outbound(id, "artifact-d");
    if (c.Event) c.Event(ev);
    const auto evs = Appended(*p, {ev});
    proto::RemotePublishOutcome o = RelayPublishDouble::Committed(evs[0], 7);
    if (c.Receipt) c.Receipt(o);
    relay_.Script(id, o);
    p->Publish(base::Background(), evs, PublishQueueSource::kLive);
    // Retried and parked events both stay in the outbox; settlement alone removes one here.
    EXPECT_EQ(Pending(*p).empty(), c.Settled);
    EXPECT_EQ(!p->PendingRetry().empty(), c.Retried);
    auto marks = p->Watermarks()->List();
    ASSERT_TRUE(marks.has_value());
    EXPECT_EQ(marks->size(), c.Settled ? 1u : 0u);
    if (c.Settled) {
      EXPECT_EQ((*marks)[0].Position, 7u);
      EXPECT_EQ((*marks)[0].CanonicalEventID, id);
      // The fingerprint is the access set hash in hex: 32 bytes of 0x11 give 64 characters 1.
      EXPECT_EQ((*marks)[0].RecipientFingerprint, std::string(64, '1'));
    }
    EXPECT_EQ(drain_.Parked.size(), c.Parked ? 1u : 0u);
    if (c.Parked) {
      EXPECT_EQ(drain_.Parked[0], std::string(c.Parked) + ":" + id);
    }
    // The cases share the artifact and position 7, so a watermark left behind would refuse the
    // next case's event as a conflict.
    p->Close();
    ASSERT_EQ(::system(("rm -rf " + dir_.Join("state")).c_str()), 0);
  }
}

// The head forwarded again after its first copy settled: the new seal carries other bytes and the
// relay answers it as the event it holds, at the first copy's position. A watermark naming that
// very event there, or past it (a checkpoint of it), settles the copy and stays as it was; a
// watermark naming another event keeps the refusal.
TEST_F(PublisherTest, ASecondSealOfADurableEventIsSettledByTheWatermarkNamingIt) {
  struct Case {
    const char* Name;
    const char* StoredEvent;  // the event the stored watermark names
    uint64_t StoredAt;
    bool Settled;
  };
  const Case cases[] = {
      {"the same event at the same position", "e1", 7, true},
      {"the same event's checkpoint past it", "e1", 9, true},
      {"another event at the same position", "e0", 7, false},
      {"another event past it", "e0", 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    relay_.SetDurable(true);
    auto p = Make();
    auto first = Outbound(c.StoredEvent, "artifact-d");
    if (std::string(c.StoredEvent) != "e1") first.EventHash = std::string(64, 'c');
    const auto firsts = Appended(*p, {first});
    relay_.Script(c.StoredEvent, RelayPublishDouble::Committed(firsts[0], c.StoredAt));
    p->Publish(base::Background(), firsts, PublishQueueSource::kLive);
    ASSERT_TRUE(Pending(*p).empty());
    auto before = p->Watermarks()->List();
    ASSERT_TRUE(before && before->size() == 1u);

    // The same event as a stored e1, but with a 32-byte body, so its digest differs.
    const auto again = Appended(*p, {Outbound("e1", "artifact-d", 32)});
    ASSERT_NE(again[0].BodyDigest, SealedBodyDigest(firsts[0].Bytes.Bytes));
    // The relay answers at 7 in each case. A stored e1 at 7 or 9 covers that, as the stored
    // position is not below it. A stored e0 at 7 conflicts, and at 9 it would have to go back;
    // neither names e1, so the copy is retried.
    relay_.Script("e1", RelayPublishDouble::Committed(again[0], 7));
    p->Publish(base::Background(), again, PublishQueueSource::kLive);
    EXPECT_EQ(Pending(*p).empty(), c.Settled);
    EXPECT_EQ(p->PendingRetry().empty(), c.Settled);
    auto after = p->Watermarks()->List();
    ASSERT_TRUE(after && after->size() == 1u);
    EXPECT_EQ(after->front().Checksum, before->front().Checksum) << "the watermark stays";
    p->Close();
    ASSERT_EQ(::system(("rm -rf " + dir_.Join("state")).c_str()), 0);
  }
}

// Grants each lease and writes acquisitions and closes into one log, so a test can compare their
// order across scopes.
class RecordingCoordinator final : public SecurityPublishCoordinator {
 public:
  // Holds a plain pointer to the coordinator, which has to outlive its leases; the tests declare
  // it before the adapter.
  class Lease final : public securityepoch::SecurityPublishLease {
   public:
    Lease(RecordingCoordinator* c, std::string scope) : c_(c), scope_(std::move(scope)) {}
    base::Error CheckCurrent() override { return {}; }
    // Logged here and not in the destructor, so a lease dropped without Close shows up as a
    // missing entry.
    base::Error Close() override {
      c_->Log.push_back("close " + scope_);
      return {};
    }

   private:
    RecordingCoordinator* c_;
    std::string scope_;
  };
  base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> AcquirePublish(
      const base::Context&, std::string_view scope, const securityepoch::SecurityEpoch&) override {
    Log.push_back("acquire " + std::string(scope));
    return std::make_unique<Lease>(this, std::string(scope));
  }
  std::vector<std::string> Log;
};

TEST_F(PublisherTest, LeasesAreTakenInScopeOrderAndClosedInReverse) {
  RecordingCoordinator coordinator;
  auto p = Make();
  p->SetSecurityEpochCoordinator(&coordinator);
  // An empty namespace gives the scope account, which sorts before ns-a and ns-b. The batch order
  // ns-b, account, ns-a thus becomes account, ns-a, ns-b, and the closes run back from ns-b.
  const auto evs =
      Appended(*p, {Outbound("l1", "a1", 16, "live", "ns-b"), Outbound("l2", "a2", 16, "live", ""),
                    Outbound("l3", "a3", 16, "live", "ns-a")});
  p->Publish(base::Background(), evs, PublishQueueSource::kLive);
  EXPECT_EQ(coordinator.Log,
            (std::vector<std::string>{"acquire account", "acquire ns-a", "acquire ns-b",
                                      "close ns-b", "close ns-a", "close account"}));
  coordinator.Log.clear();
  p->Publish(base::Background(),
             Appended(*p, {Outbound("m1", "a1"), Outbound("m2", "a2"), Outbound("m3", "a3")}),
             PublishQueueSource::kLive);
  EXPECT_EQ(coordinator.Log, (std::vector<std::string>{"acquire ns-1", "close ns-1"}));
}

TEST_F(PublisherTest, TwoEpochsForOneScopeBlockTheBatch) {
  RecordingCoordinator coordinator;
  auto p = Make();
  p->SetSecurityEpochCoordinator(&coordinator);
  auto second = Outbound("x2", "a2");
  second.SecurityGeneration = 5;
  const auto evs = Appended(*p, {Outbound("x1", "a1"), second});
  p->Publish(base::Background(), evs, PublishQueueSource::kLive);
  EXPECT_TRUE(relay_.Calls().empty());
  // The conflict is found while the epochs are gathered, before a lease is asked for.
  EXPECT_TRUE(coordinator.Log.empty());
  const auto blocked = log_.Find("remote publish blocked by security epoch");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Attr("err")->Get<base::Error>()->Message(), "security: metadata mismatch");
  EXPECT_EQ(Ids(p->PendingRetry()), (std::vector<std::string>{"x1", "x2"}));
}

TEST_F(PublisherTest, RevokedAndStoppingBatches) {
  {
    SCOPED_TRACE("an event of a revoked project found in a batch");
    auto p = Make();
    auto e = Outbound("v1", "a1");
    e.ProjectID = "project-1";
    e.ProjectAuthorizationGeneration = 1;
    // Appended writes to the store directly and the revocation follows, as for an event admitted
    // while its project was still authorised.
    const auto evs = Appended(*p, {e, Outbound("v2", "a2")});
    authorized_ = false;
    p->Publish(base::Background(), evs, PublishQueueSource::kLive);
    ASSERT_EQ(relay_.Calls().size(), 1u);
    EXPECT_EQ(Ids(relay_.Calls()[0]), std::vector<std::string>{"v2"});
    EXPECT_EQ(log_.Find("remote queued event quarantined after project revocation").size(), 1u);
    EXPECT_TRUE(Pending(*p).empty());
    EXPECT_EQ(CountFiles(Root() + "/dead"), 1u);
    authorized_ = true;
    p->Close();
    ASSERT_EQ(::system(("rm -rf " + dir_.Join("state")).c_str()), 0);
  }
  {
    SCOPED_TRACE("the daemon stops during the relay call");
    auto p = Make();
    const auto evs = Appended(*p, {Outbound("w1", "a1")});
    relay_.HangUntilCancelled(true);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto fut = std::async(std::launch::async,
                          [&, ctx = ctx] { p->Publish(ctx, evs, PublishQueueSource::kLive); });
    // The relay double has already counted the call of the block above, so the second call is this
    // one.
    ASSERT_TRUE(relay_.WaitForCalls(2));
    cancel();
    fut.get();
    // A stop is not a failed try: nothing is requeued, no failure is logged, and the entry waits
    // on disk.
    EXPECT_TRUE(p->PendingRetry().empty());
    EXPECT_TRUE(log_.Find("remote publish failed; will retry").empty());
    EXPECT_EQ(Pending(*p), std::vector<std::string>{"w1"});
  }
}

// ---- resume, evidence, forwards ----

TEST_F(PublisherTest, ResumeOrdersRetainedEntriesBySizeInTheirOwnPlaces) {
  auto entry = [](uint64_t seq, const char* lane, int64_t bytes) {
    OutboxEntry e;
    e.Seq = seq;
    const std::string id = "s" + std::to_string(seq);
    e.Event = ToRemoteEvent(
        Outbound(id, "artifact-" + id, PadFor(id, "artifact-" + id, bytes, lane), lane));
    return e;
  };
  std::vector<OutboxEntry> listed{
      entry(10, "live", 400),           entry(11, "retained", 5 * kMiB),
      entry(12, "live", 400),           entry(13, "retained", 300 * 1024),
      entry(14, "live", 400),           entry(15, "retained", 100 * 1024),
      entry(16, "retained", 100 * 1024)};
  std::vector<std::string> got;
  for (const OutboxEntry& e : OrderResumeEntries(listed)) got.push_back(e.Event.EventID);
  // Live entries keep places 1, 3 and 5. The retained ones fill places 2, 4, 6 and 7 by size: 100
  // KiB (s15, then s16, as equal sizes keep their sequence), 300 KiB (s13), 5 MiB (s11).
  EXPECT_EQ(got, (std::vector<std::string>{"s10", "s15", "s12", "s16", "s14", "s13", "s11"}));
  EXPECT_EQ(listed[1].Seq, 11u);  // the listing passed in is left as it was
}

TEST_F(PublisherTest, ResumeSkipsWhileDisconnectedAndDirtyScopesInDeltaMode) {
  auto p = Make();
  Appended(*p,
           {Outbound("u1", "a1", 16, "live", "ns-1"), Outbound("u2", "a2", 16, "live", "ns-2")});
  relay_.SetConnState("reconnecting");
  p->Resume(base::Background());
  EXPECT_TRUE(p->QueuesIdle());
  relay_.SetConnState("connected");
  relay_.SetDurable(true);
  // Marks ns-1 as needing a checkpoint. In delta mode the resume then passes over its entries, so
  // u2 alone is queued.
  ASSERT_FALSE(p->RescanCoordinator()->RequireCheckpoint("ns-1"));
  p->Resume(base::Background());
  auto next = p->NextEventWithSource(base::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Event.EventID, "u2");
  EXPECT_TRUE(p->QueuesIdle());
}

// A start finds p1 of artifact-a still pending from the run before (the relay refused it then).
// The start-up's new head a2, whose parent is p1, must not overtake it, neither its retained copy
// a2r nor its live delta; b1 of another artifact goes live at once; once p1, a2r and a2 are
// settled, a3 goes live again.
TEST_F(PublisherTest, AFreshEventWaitsBehindItsArtifactsEntriesLeftByTheRunBefore) {
  // The temporary adapter is destroyed at the end of this statement, and p1 stays on disk as if
  // from an earlier run.
  Appended(*Make(), {Outbound("p1", "artifact-a")});
  auto p = Make();
  relay_.SetConnState("reconnecting");  // the plug-in is not up yet when the start forwards
  p->PublishOutbound(Outbound("a2r", "artifact-a", 16, "retained"));
  p->PublishOutbound(Outbound("a2", "artifact-a"));
  p->PublishOutbound(Outbound("b1", "artifact-b"));
  p->Resume(base::Background());
  relay_.SetConnState("connected");
  EXPECT_EQ(log_.Find("remote publish waits behind pending outbox events of its artifact").size(),
            2u);
  PumpStep(*p);
  p->Resume(base::Background());
  while (!p->QueuesIdle()) PumpStep(*p);
  std::vector<std::vector<std::string>> calls;
  for (const auto& call : relay_.Calls()) calls.push_back(Ids(call));
  // p1 is not joined by a2r, nor a2r by a2, because a retained event travels alone.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"b1"}, {"p1"}, {"a2r"}, {"a2"}}));
  EXPECT_EQ(Pending(*p), std::vector<std::string>{});

  p->PublishOutbound(Outbound("a3", "artifact-a"));
  auto next = p->NextEventWithSource(base::Background());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Event.EventID, "a3");
  // The source is live again, so the artifact's hold ended with its last waiting entry.
  EXPECT_EQ(next->Source, PublishQueueSource::kLive);
}

// The same start, and the first resumed publication of p1 is not taken (the plug-in is still
// coming up, or the relay answers it busy): p1 is published again before a2r and a2, whose parent
// it is, not behind them.
TEST_F(PublisherTest, AResumedEventRetriedKeepsItsPlaceBeforeItsArtifactsLaterEvents) {
  const struct {
    const char* Refusal;
    std::function<void(RelayPublishDouble&)> Refuse;
  } refusals[] = {
      {"the call fails", [](RelayPublishDouble& r) { r.FailCalls(1); }},
      {"p1 answered busy",
       [](RelayPublishDouble& r) {
         r.Script("p1", RelayPublishDouble::Retryable(std::chrono::seconds(1)));
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.Refusal);
    std::filesystem::remove_all(Root());
    // relay_ keeps the calls of the case before, so this case's calls are counted from here.
    const size_t before = relay_.Calls().size();
    Appended(*Make(), {Outbound("p1", "artifact-a")});
    auto p = Make();
    relay_.SetConnState("reconnecting");
    p->PublishOutbound(Outbound("a2r", "artifact-a", 16, "retained"));
    p->PublishOutbound(Outbound("a2", "artifact-a"));
    relay_.SetConnState("connected");
    refusal.Refuse(relay_);
    p->Resume(base::Background());
    while (!p->QueuesIdle()) PumpStep(*p);
    std::vector<std::vector<std::string>> calls;
    const auto all = relay_.Calls();
    for (size_t i = before; i < all.size(); ++i) calls.push_back(Ids(all[i]));
    // The second p1 is the retry; had it gone to the back of the queue, a2r would stand between
    // the two.
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"p1"}, {"p1"}, {"a2r"}, {"a2"}}));
    EXPECT_EQ(Pending(*p), std::vector<std::string>{});
  }
}

// An entry left by the run before may leave the outbox by another road than its publication:
// once it is gone, the artifact's fresh events go live again at once, not through resume.
TEST_F(PublisherTest, AnEntryLeftByTheRunBeforeHoldsNothingBackOnceItLeftTheOutbox) {
  // The first road removes the entry through the store itself, not through the adapter's
  // OutboxRemove, so the hold has to end without that function's call to ReleaseHeld.
  const struct {
    const char* Road;
    std::function<void(RemotePublishAdapter&)> Remove;
  } roads[] = {
      {"covered by a finalised checkpoint",
       [](RemotePublishAdapter& p) { EXPECT_FALSE(p.OutboxStore()->Remove("p1")); }},
      {"its project purged",
       [](RemotePublishAdapter& p) { EXPECT_EQ(p.PurgeProject("project-1"), 1); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.Road);
    std::filesystem::remove_all(Root());
    log_.Clear();
    remote::bridge::OutboundEvent left = Outbound("p1", "artifact-a");
    left.ProjectID = "project-1";
    Appended(*Make(), {left});
    auto p = Make();
    road.Remove(*p);
    p->PublishOutbound(Outbound("a2", "artifact-a"));
    EXPECT_TRUE(
        log_.Find("remote publish waits behind pending outbox events of its artifact").empty());
    ASSERT_FALSE(p->QueuesIdle());
    auto next = p->NextEventWithSource(base::Background());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Event.EventID, "a2");
    EXPECT_EQ(next->Source, PublishQueueSource::kLive);
  }
}

TEST_F(PublisherTest, EvidenceAndForwardsWithAndWithoutAnOutbox) {
  {
    // Without an outbox, purging a project succeeds with 0 entries, while purging a scope and
    // requiring a cutover report errors.
    auto p = Make(/*with_outbox=*/false);
    const OutboxEvidence none = p->OutboxEvidenceStatus(clock_.Now());
    EXPECT_FALSE(none.Available);
    EXPECT_EQ(p->PurgeProject("project-1").value_or(-1), 0);
    auto purge = p->PurgeSecurityScope("ns-1", {});
    ASSERT_FALSE(purge.has_value());
    EXPECT_EQ(purge.error().Message(), "remote publisher: durable outbox unavailable");
    EXPECT_EQ(p->RequireSecurityCutover("ns-1", {}).Message(),
              "remote publisher: rescan coordinator unavailable");
  }
  auto p = Make();
  Appended(*p, {Outbound("o1", "a1")});
  clock_.Advance(std::chrono::seconds(1));
  Appended(*p, {Outbound("o2", "a2")});
  // A default time gives evidence marked unavailable, even though the outbox has entries.
  EXPECT_FALSE(p->OutboxEvidenceStatus(base::Time()).Available);
  const OutboxEvidence ev =
      p->OutboxEvidenceStatus(clock_.Now().Add(std::chrono::milliseconds(89700)));
  EXPECT_TRUE(ev.Available);
  EXPECT_EQ(ev.Pending, 2u);
  EXPECT_TRUE(ev.OldestPendingPresent);
  // o1 was stored 1 s before the clock's present time: 1 s plus 89.7 s is 90.7 s, reported as 90
  // whole seconds.
  EXPECT_EQ(ev.OldestPendingAgeSeconds, 90u);
  // The age observation: 90.7 s, sampled at the minute.
  p->ObserveOldestOutboxOnce(clock_.Now().Add(std::chrono::milliseconds(89700)));
  ASSERT_EQ(relay_.Observations().size(), 1u);
  // The observation keeps the fraction, and its key carries the sampling time cut to the minute: 1
  // min 30.7 s becomes minute 1.
  EXPECT_EQ(relay_.Observations()[0],
            "OldestOutboxAgeSeconds 90.700000 Seconds oldest-outbox:2024-01-01T00:01:00Z");
}

TEST_F(PublisherTest, CheckpointRequestsGoToTheDrainOrAreRefused) {
  auto p = Make();
  proto::RemoteCheckpointNeededV1Notification n;
  n.RequestID = "request-1";
  EXPECT_FALSE(p->HandleCheckpointNeededV1(n));
  EXPECT_EQ(drain_.Requests, std::vector<std::string>{"request-1"});
  // With no drain to take it, the request is refused with an error rather than silently dropped.
  p->SetDrain(nullptr);
  EXPECT_EQ(p->HandleCheckpointNeededV1(n).Message(),
            "remote publisher: checkpoint requests unavailable");
}

// Counts the threads of this process through /proc, which ties it to Linux; the dot entries are
// skipped.
size_t TaskCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

TEST_F(PublisherTest, TasksPublishWakeAndEndWithClose) {
  const size_t before = TaskCount();
  base::FakeClock clock;
  RemotePublishAdapterOptions o;
  o.Client = &relay_;
  o.OutboxRoot = Root();
  o.Logger = &log_;
  o.Clock = &clock;
  RemotePublishAdapter p(base::Background(), o);
  p.SetDrain(&drain_);
  EXPECT_GT(TaskCount(), before);
  p.PublishOutbound(Outbound("t1", "a1"));
  // The adapter's own threads do the work, so the loop moves fake time and sleeps in real time to
  // let them run; it gives up after 1000 rounds.
  for (int i = 0; i < 1000 && relay_.Calls().empty(); ++i) {
    clock.Advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(relay_.Calls().size(), 1u);
  p.Close();
  EXPECT_EQ(TaskCount(), before);
}

// A drain whose first pass waits until it is let go.
class BlockingDrain final : public PublisherDrain {
 public:
  // Reports the pass under Mu, then waits for Released. The flag stays set, so later passes go
  // through without waiting.
  void DrainOnce(const base::Context&) override {
    std::unique_lock l(Mu);
    ++Passes;
    Cv.notify_all();
    Cv.wait(l, [&] { return Released; });
  }
  base::Error HandleCheckpointNeededV1(
      const proto::RemoteCheckpointNeededV1Notification&) override {
    return {};
  }
  base::Error ParkLiveForCheckpoint(std::string_view, const proto::RemoteEvent&) override {
    return {};
  }
  std::mutex Mu;
  std::condition_variable Cv;
  int Passes = 0;
  bool Released = false;
};

TEST_F(PublisherTest, TwoWakesDuringABusyDrainCauseExactlyOneFurtherPass) {
  base::FakeClock clock;  // no tick falls due
  BlockingDrain drain;
  RemotePublishAdapterOptions o;
  o.Client = &relay_;
  o.OutboxRoot = Root();
  o.Clock = &clock;
  RemotePublishAdapter p(base::Background(), o);
  p.SetDrain(&drain);
  p.WakeOutboundRecovery();
  {
    std::unique_lock l(drain.Mu);
    // The drain is now known to be inside its first pass, so the two wakes below arrive while it
    // is busy.
    ASSERT_TRUE(drain.Cv.wait_for(l, std::chrono::seconds(10), [&] { return drain.Passes == 1; }));
  }
  // Wakes are merged, not counted: two during a pass leave one further pass due.
  p.WakeOutboundRecovery();
  p.WakeOutboundRecovery();
  {
    std::unique_lock l(drain.Mu);
    drain.Released = true;
    drain.Cv.notify_all();
    ASSERT_TRUE(drain.Cv.wait_for(l, std::chrono::seconds(10), [&] { return drain.Passes == 2; }));
    // No third pass follows.
    EXPECT_FALSE(
        drain.Cv.wait_for(l, std::chrono::milliseconds(200), [&] { return drain.Passes > 2; }));
  }
  p.Close();
}

}  // namespace
}  // namespace torvelin::remote::outbound
