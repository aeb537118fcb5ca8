/*
 * Raises real signals in the test process and checks what the watch passes on. One test puts a
 * counting handler underneath to see that it is bypassed while the watch is held and works again
 * after Stop; the other stops a watch that saw no signal.
 */
#include "internal/platform/signal_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

namespace torvelin::platform {
namespace {

std::atomic<int> g_previous_handler_calls{0};
void PreviousHandler(int) { g_previous_handler_calls.fetch_add(1); }

TEST(SignalWatch, FirstSignalIsReportedOnceAndStopRestoresTheHandlers) {
  g_previous_handler_calls = 0;
  struct sigaction mine {};
  mine.sa_handler = PreviousHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved_int {
  }, saved_term{};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);

  std::promise<int> first;
  std::atomic<int> calls{0};
  {
    SignalWatch watch([&](int signo) {
      // A second set_value would throw on the watch's thread, so a repeated call only shows in the
      // count.
      if (calls.fetch_add(1) == 0) first.set_value(signo);
    });
    ASSERT_EQ(::raise(SIGTERM), 0);
    auto got = first.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(got.get(), SIGTERM);
    // The waiter ended after its first byte, so this one stays unread in the pipe.
    ASSERT_EQ(::raise(SIGINT), 0);  // absorbed while the watch is held
    watch.Stop();
    watch.Stop();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(g_previous_handler_calls.load(), 0);

  ASSERT_EQ(::raise(SIGINT), 0);  // the handler from before is back
  EXPECT_EQ(g_previous_handler_calls.load(), 1);

  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

TEST(SignalWatch, StopWithoutASignalCallsNobody) {
  // A plain bool is enough, since Stop joins the watch's thread before the value is read.
  bool called = false;
  SignalWatch watch([&](int) { called = true; });
  watch.Stop();
  EXPECT_FALSE(called);
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace torvelin::platform
