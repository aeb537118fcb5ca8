#include "internal/base/context.h"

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

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  DoneCallback cb = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  // A context made under a done parent is done from the start.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), ErrCanceled);
  cancel_parent();  // a second call changes nothing
  EXPECT_EQ(parent.Err(), ErrCanceled);
  cancel_late();
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Background());
  int a = 0, b = 0;
  DoneCallback cb_a = ctx.OnDone([&] { ++a; });
  DoneCallback cb_b = ctx.OnDone([&] { ++b; });
  cb_b.Reset();
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // Registered after the end: runs at once, on this thread.
  int c = 0;
  DoneCallback cb_c = ctx.OnDone([&] { ++c; });
  EXPECT_EQ(c, 1);
}

TEST(ContextTest, DeadlineOnAFakeClock) {
  FakeClock clock(kStart);
  auto [ctx, cancel] = WithTimeout(Background(), clock, seconds(10));
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.Deadline()->Equal(kStart.Add(seconds(10))));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.Deadline()->Equal(kStart.Add(seconds(10))));
  // A later deadline under an earlier one keeps the earlier one.
  auto [later, cancel_later] = WithTimeout(ctx, clock, seconds(60));
  EXPECT_TRUE(later.Deadline()->Equal(kStart.Add(seconds(10))));
  // An earlier one under it takes effect.
  auto [sooner, cancel_sooner] = WithTimeout(ctx, clock, seconds(5));
  EXPECT_TRUE(sooner.Deadline()->Equal(kStart.Add(seconds(5))));

  clock.Advance(seconds(5));
  EXPECT_EQ(sooner.Err(), ErrDeadlineExceeded);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(seconds(5));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);  // the parent's reason is passed down
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  cancel();  // too late to change the reason
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel_child();
  cancel_later();
  cancel_sooner();

  // A deadline already passed ends the context at once.
  auto [past, cancel_past] = WithDeadline(Background(), clock, clock.Now());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  cancel_past();
}

TEST(ContextTest, CancellingOrDroppingReleasesTheTimer) {
  FakeClock clock(kStart);
  {
    auto [ctx, cancel] = WithTimeout(Background(), clock, seconds(10));
    EXPECT_EQ(clock.PendingTimers(), 1u);
    cancel();
    EXPECT_EQ(clock.PendingTimers(), 0u);
    EXPECT_EQ(ctx.Err(), ErrCanceled);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), clock, seconds(10));
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  // Neither the context nor its cancel function is left: nothing can observe the timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ContextTest, ParentHoldsNoDroppedChild) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::weak_ptr<int> probe;
  {
    auto token = std::make_shared<int>(1);
    probe = token;
    auto [child, cancel_child] = WithCancel(parent);
    DoneCallback cb = child.OnDone([token] {});
  }
  EXPECT_TRUE(probe.expired());  // the child's callback (and its captures) went with it
  cancel_parent();
}

const ContextKey<std::string> kUserKey("user");
const ContextKey<std::string> kOtherKey("other");
const ContextKey<int> kCountKey("count");

TEST(ContextTest, ValuesNearestFirst) {
  Context a = WithValue(Background(), kUserKey, std::string("alice"));
  Context b = WithValue(a, kCountKey, 3);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, kUserKey, std::string("bob"));

  ASSERT_NE(d.Value(kUserKey), nullptr);
  EXPECT_EQ(*d.Value(kUserKey), "bob");
  EXPECT_EQ(*c.Value(kUserKey), "alice");
  EXPECT_EQ(*d.Value(kCountKey), 3);
  EXPECT_EQ(d.Value(kOtherKey), nullptr);  // same type, other key
  EXPECT_EQ(Background().Value(kUserKey), nullptr);
  cancel();
  EXPECT_TRUE(d.Done());  // value contexts share their parent's end
}

TEST(ContextTest, WaitAndConcurrentCancel) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<Context> leaves;
  std::vector<std::function<void()>> cancels;
  for (int i = 0; i < 64; ++i) {
    auto [c, f] = WithCancel(root);
    leaves.push_back(c);
    cancels.push_back(f);
  }
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      leaves[i].Wait();
      ++woken;
    });
  }
  // Leaves cancel themselves while the root cancels them all.
  for (int i = 0; i < 64; i += 2) {
    threads.emplace_back([f = cancels[i]] { f(); });
  }
  threads.emplace_back([&] { cancel_root(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 8);
  for (const Context& c : leaves) EXPECT_EQ(c.Err(), ErrCanceled);
}

}  // namespace
}  // namespace torvelin::base
