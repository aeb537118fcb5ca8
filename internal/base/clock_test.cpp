/*
 * Checks firing order, stopping and time changes on the fake clock, then Sleep, then basic firing
 * and stopping on the real clock. The fake clock tests read results straight after moving time,
 * since callbacks run on the calling thread. The Sleep tests that block use a second thread and
 * wait until its timer is armed before they advance or cancel.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace torvelin::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Time kStart = Time::Unix(1700000000, 0);

TEST(FakeClockTest, FiresDueTimersInOrderAtTheirDeadlines) {
  FakeClock clock(kStart);
  std::vector<std::string> fired;
  std::unique_ptr<Timer> chained;
  // Armed before the 1s timer, so the expected order can only come from the deadlines. Each string
  // holds a label and the whole seconds since kStart seen inside the callback.
  auto t3 = clock.AfterFunc(seconds(3), [&] {
    fired.push_back("3@" + std::to_string(clock.Now().Sub(kStart).count() / 1000000000));
  });
  auto t1 = clock.AfterFunc(seconds(1), [&] {
    fired.push_back("1@" + std::to_string(clock.Now().Sub(kStart).count() / 1000000000));
    // Armed while firing and due inside the same advance: fires too, in order.
    chained = clock.AfterFunc(seconds(1), [&] { fired.push_back("chain"); });
  });
  auto stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back("stopped"); });
  auto later = clock.AfterFunc(seconds(10), [&] { fired.push_back("later"); });
  EXPECT_EQ(clock.PendingTimers(), 4u);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  clock.Advance(seconds(5));
  // The chained timer is armed at 1s for 1s more, so it fires at 2s, ahead of the one at 3s.
  EXPECT_EQ(fired, (std::vector<std::string>{"1@1", "chain", "3@3"}));
  EXPECT_TRUE(clock.Now().Equal(kStart.Add(seconds(5))));
  EXPECT_FALSE(t1->Stop());  // already fired

  // Dropping a handle stops its timer.
  later.reset();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(10));
  EXPECT_EQ(fired.size(), 3u);
}

TEST(FakeClockTest, ImmediateTimersAndSettingTime) {
  FakeClock clock(kStart);
  int immediate = 0;
  auto t = clock.AfterFunc(Duration::zero(), [&] { ++immediate; });
  EXPECT_EQ(immediate, 1);
  EXPECT_FALSE(t->Stop());

  int fired = 0;
  auto pending = clock.AfterFunc(seconds(30), [&] { ++fired; });
  clock.Set(kStart.Add(seconds(-60)));  // backward: nothing fires
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(clock.Now().Equal(kStart.Add(seconds(-60))));
  // Exactly the deadline: the timer was armed at kStart for 30s, and setting time back did not
  // shift it. A timer due at the target itself fires.
  clock.Set(kStart.Add(seconds(30)));  // forward past the deadline
  EXPECT_EQ(fired, 1);
  clock.Advance(seconds(-5));  // negative advance is no advance
  EXPECT_TRUE(clock.Now().Equal(kStart.Add(seconds(30))));
}

TEST(ClockSleepTest, WakesWhenTheClockReachesTheEnd) {
  FakeClock clock(kStart);
  std::atomic<bool> returned{false};
  // Starts as an error, so the check below passes only if Sleep stored an empty one.
  Error result = NewError("unset");
  std::thread sleeper([&] {
    result = clock.Sleep(Background(), seconds(5));
    returned = true;
  });
  // Without this, both advances could run before Sleep arms its timer. The deadline would then be
  // kStart plus 10s, which nothing reaches, and join would hang.
  clock.BlockUntilTimers(1);
  clock.Advance(seconds(4));
  EXPECT_FALSE(returned.load());
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ClockSleepTest, EndsWithTheContext) {
  FakeClock clock(kStart);
  auto [ctx, cancel] = WithCancel(Background());
  Error result;
  std::thread sleeper([&, c = ctx] { result = clock.Sleep(c, hours(1)); });
  // Sleep registers its context callback before arming the timer, so one pending timer means
  // cancel will find that callback and wake the sleeper.
  clock.BlockUntilTimers(1);
  cancel();
  sleeper.join();
  EXPECT_EQ(result, ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the sleep's timer is gone with it

  // Already done: no wait at all, even for a zero duration.
  EXPECT_EQ(clock.Sleep(ctx, Duration::zero()), ErrCanceled);
  EXPECT_FALSE(clock.Sleep(Background(), Duration::zero()));
}

TEST(RealClockTest, TimersFireAndStop) {
  Clock& clock = RealClock();
  const Time before = clock.Now();
  EXPECT_GT(before.UnixSeconds(), 1600000000);

  std::promise<void> fired;
  auto t = clock.AfterFunc(milliseconds(1), [&] { fired.set_value(); });
  // The long limit only bounds a failure; a passing run continues as soon as the callback sets the
  // promise.
  ASSERT_EQ(fired.get_future().wait_for(seconds(30)), std::future_status::ready);
  // False because the timer thread removed the entry before making the call that set the promise.
  EXPECT_FALSE(t->Stop());

  std::atomic<bool> never{false};
  auto far = clock.AfterFunc(hours(1), [&] { never = true; });
  EXPECT_TRUE(far->Stop());
  EXPECT_FALSE(clock.Sleep(Background(), milliseconds(1)));
  EXPECT_FALSE(clock.Now().Before(before));
}

}  // namespace
}  // namespace torvelin::base
