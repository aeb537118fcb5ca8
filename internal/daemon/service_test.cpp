/*
 * Exercises the service runner with an in-memory notifier and a capturing logger, then the systemd
 * notifier against a real datagram socket. The runner tests cover both ways a run can end: a stop
 * request that has to travel through to the handler's context, and a handler that returns by
 * itself. Each checks the order of reported states and which log lines appear.
 */
#include "internal/daemon/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

class RecordingNotifier : public ServiceNotifier {
 public:
  base::Error Notify(std::string_view state) override {
    std::lock_guard l(mu_);
    states_.emplace_back(state);
    return {};
  }
  std::vector<std::string> States() {
    std::lock_guard l(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> states_;
};

// The handler itself raises the stop and then waits on its own context, so RunService can return
// only if the stopper thread carries the request across. A broken link shows up as a hang, not as
// a failed expectation.
TEST(ServiceTest, StopRequestEndsTheHandlerThenStoppingIsReported) {
  auto [stop, request_stop] = base::WithCancel(base::Background());
  base::CapturingLogger lg;
  RecordingNotifier n;
  std::atomic<bool> saw_stop_ctx_done{false};
  RunService(
      stop,
      [&](const base::Context& ctx) {
        // The handler runs after READY=1 could be sent and ends only through its own context.
        request_stop();
        ctx.Wait();
        saw_stop_ctx_done = stop.Done();
        return base::Error();
      },
      lg, n);
  EXPECT_TRUE(saw_stop_ctx_done);
  EXPECT_EQ(n.States(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  ASSERT_EQ(lg.Find("SCM requested stop").size(), 1u);
  EXPECT_TRUE(lg.Find("daemon handler exited with error").empty());
}

// Nothing requests a stop here; the run ends because the handler returns. Both states are still
// reported, and the cancel that follows must not be logged as a stop request.
TEST(ServiceTest, HandlerErrorIsLoggedNotReturned) {
  base::CapturingLogger lg;
  RecordingNotifier n;
  RunService(base::Background(), [](const base::Context&) { return base::NewError("boom"); }, lg,
             n);
  EXPECT_EQ(n.States(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  auto e = lg.Find("daemon handler exited with error");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(lg.Find("SCM requested stop").empty());
}

TEST(ServiceTest, ServiceManagerDetection) {
  EXPECT_EQ(RunningUnderServiceManager(nullptr), false);
  EXPECT_EQ(RunningUnderServiceManager(""), false);
  EXPECT_EQ(RunningUnderServiceManager("/run/systemd/notify"), true);
  EXPECT_EQ(RunningUnderServiceManager("@abstract"), true);
  auto bad = RunningUnderServiceManager("relative/sock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "daemon: NOTIFY_SOCKET \"relative/sock\" is not a socket address");
}

// The systemd notifier speaks the real protocol: datagrams on the socket NOTIFY_SOCKET names.
TEST(ServiceTest, SystemdNotifierSendsDatagrams) {
  testing::TempDir tmp;
  std::string path = tmp.Join("notify.sock");
  // Binding before Notify lets the kernel queue the datagram, so one thread can send first and
  // receive afterwards.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char* old = std::getenv("NOTIFY_SOCKET");
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards the
  // pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  auto n = SystemdNotifier();
  EXPECT_FALSE(n->Notify("READY=1"));
  char buf[64];
  timeval tv{5, 0};
  // Five seconds bound the recv, so a datagram that never arrives fails the test instead of
  // blocking it.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "READY=1");
  // Without the variable sd_notify returns 0, which the notifier must turn into an error rather
  // than a silent success.
  unsetenv("NOTIFY_SOCKET");
  base::Error none = n->Notify("STOPPING=1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), "daemon: notify \"STOPPING=1\": no service manager socket");
  if (old) setenv("NOTIFY_SOCKET", saved.c_str(), 1);
  close(fd);
}

}  // namespace
}  // namespace torvelin::daemon
