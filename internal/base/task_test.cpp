#include "internal/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace torvelin::base {
namespace {

using std::chrono::seconds;

const Time kStart = Time::Unix(1700000000, 0);

void WaitUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(TaskGroupTest, RunsWaitsAndRefusesOnceClosing) {
  std::atomic<int> done{0};
  Chan<int> gate(1);
  {
    TaskGroup group;
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(group.Spawn([&] { ++done; }));
    }
    group.Wait();
    EXPECT_EQ(done.load(), 20);
    EXPECT_EQ(group.Running(), 0u);

    // A task still running when the group closes finishes; new ones are refused.
    ASSERT_FALSE(group.Spawn([&] {
      (void)gate.Recv(Background());
      ++done;
    }));
    group.Close();
    EXPECT_TRUE(group.Closing());
    EXPECT_EQ(group.Spawn([&] { ++done; }), ErrTaskGroupClosed);
    EXPECT_EQ(group.Running(), 1u);
    ASSERT_TRUE(gate.TrySend(1));
  }  // the destructor waits
  EXPECT_EQ(done.load(), 21);
}

TEST(ChanTest, BoundedFifo) {
  Chan<std::string> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(*ch.Recv(Background()), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(Chan<int>(0).Cap(), 1u);
}

TEST(ChanTest, ProducersAndConsumersAcrossThreads) {
  Chan<int> ch(3);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([ch, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_FALSE(ch.Send(Background(), p * kPerProducer + i));
      }
    });
  }
  std::vector<int> last(3, -1);
  int64_t sum = 0;
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    auto v = ch.Recv(Background());
    ASSERT_TRUE(v.has_value());
    const int p = *v / kPerProducer;
    ASSERT_GT(*v, last[p]);  // each producer's values arrive in order
    last[p] = *v;
    sum += *v;
  }
  for (auto& t : producers) t.join();
  const int64_t n = 3 * kPerProducer;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(ChanTest, CloseDrainsThenFails) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  // A sender blocked on the full channel is released by Close.
  Error blocked_send;
  std::thread sender([&, ch]() mutable { blocked_send = ch.Send(Background(), 3); });
  ch.Close();
  sender.join();
  EXPECT_EQ(blocked_send, ErrChanClosed);
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(*ch.Recv(Background()), 1);
  EXPECT_EQ(*ch.Recv(Background()), 2);
  EXPECT_EQ(ch.Recv(Background()).error(), ErrChanClosed);
  ch.Close();
}

TEST(ChanTest, BlockingCallsEndWithTheContext) {
  FakeClock clock(kStart);
  Chan<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Background(), clock, seconds(5));
  Error recv_err;
  std::thread receiver([&, c = ctx]() mutable { recv_err = ch.Recv(c).error(); });
  clock.Advance(seconds(5));
  receiver.join();
  EXPECT_EQ(recv_err, ErrDeadlineExceeded);

  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx2, cancel2] = WithCancel(Background());
  Error send_err;
  std::thread sender([&, c = ctx2]() mutable { send_err = ch.Send(c, 2); });
  cancel2();
  sender.join();
  EXPECT_EQ(send_err, ErrCanceled);
  // Cancellation is seen before a queued value.
  EXPECT_EQ(ch.Recv(ctx2).error(), ErrCanceled);
  EXPECT_EQ(ch.Len(), 1u);
  cancel();
}

TEST(SemaphoreTest, WeightsAndArrivalOrder) {
  Semaphore sem(3);
  EXPECT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire(2));

  // A waiter for 2 queues; a later request for 1 must not overtake it, though 1 unit is free.
  Error big_err = NewError("unset");
  std::thread big([&] { big_err = sem.Acquire(Background(), 2); });
  WaitUntil([&] { return sem.Waiters() == 1; });
  EXPECT_FALSE(sem.TryAcquire(1));
  std::atomic<bool> small_done{false};
  std::thread small([&] {
    EXPECT_FALSE(sem.Acquire(Background(), 1));
    small_done = true;
  });
  WaitUntil([&] { return sem.Waiters() == 2; });
  EXPECT_FALSE(small_done.load());

  sem.Release(2);  // 3 free: the big waiter takes 2, then the small one 1
  big.join();
  small.join();
  EXPECT_FALSE(big_err);
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
}

TEST(SemaphoreTest, CancelledWaiterLeavesTheQueue) {
  Semaphore sem(2);
  ASSERT_TRUE(sem.TryAcquire(1));
  auto [ctx, cancel] = WithCancel(Background());
  Error too_big;
  // More than the size: waits until its context ends, holding up those behind it meanwhile.
  std::thread waiter([&, c = ctx] { too_big = sem.Acquire(c, 3); });
  WaitUntil([&] { return sem.Waiters() == 1; });
  Error behind = NewError("unset");
  std::thread second([&] { behind = sem.Acquire(Background(), 1); });
  WaitUntil([&] { return sem.Waiters() == 2; });
  cancel();
  waiter.join();
  second.join();  // released once the front waiter gave up
  EXPECT_EQ(too_big, ErrCanceled);
  EXPECT_FALSE(behind);
  EXPECT_FALSE(sem.TryAcquire(1));
  EXPECT_EQ(sem.Acquire(ctx, 1), ErrCanceled);
}

TEST(TickerTest, TicksKeepPhaseAndDropMissedOnes) {
  FakeClock clock(kStart);
  Ticker ticker(clock, seconds(10));
  auto [ctx, cancel] = WithCancel(Background());

  clock.Advance(seconds(10));
  auto t1 = ticker.Wait(ctx);
  ASSERT_TRUE(t1.has_value());
  EXPECT_TRUE(t1->Equal(kStart.Add(seconds(10))));

  // Three periods pass unclaimed: one tick is kept (the first), the others are dropped.
  clock.Advance(seconds(35));
  auto t2 = ticker.Wait(ctx);
  ASSERT_TRUE(t2.has_value());
  EXPECT_TRUE(t2->Equal(kStart.Add(seconds(20))));
  // The schedule keeps its phase: the next tick is at 50s, not 45s + 10s.
  std::atomic<bool> got{false};
  Result<Time> t3;
  std::thread waiter([&] {
    t3 = ticker.Wait(ctx);
    got = true;
  });
  clock.Advance(seconds(4));
  EXPECT_FALSE(got.load());
  clock.Advance(seconds(1));
  waiter.join();
  ASSERT_TRUE(t3.has_value());
  EXPECT_TRUE(t3->Equal(kStart.Add(seconds(50))));

  ticker.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(100));
  cancel();
  EXPECT_EQ(ticker.Wait(ctx).error(), ErrCanceled);
}

TEST(OnceTest, RunsOnceAcrossThreads) {
  Once once;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      once.Do([&] { ++calls; });
      EXPECT_TRUE(once.Done());  // returns only after the call has finished
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace torvelin::base
