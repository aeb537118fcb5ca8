/*
 * Runs a serve handler as a service on two helper threads. One runs the handler and puts its error
 * into a channel; the other sleeps until either the stop context or the handler's context ends,
 * and turns a stop into a cancel. The calling thread waits on the channel, then cancels, joins
 * both threads and only then reports STOPPING=1. Failed notifications become warnings and leave
 * this sequence alone.
 */
#include "internal/daemon/service.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <thread>

#include "internal/base/task.h"
#include "internal/base/text.h"

namespace torvelin::daemon {
namespace {

class SdNotifyNotifier final : public ServiceNotifier {
 public:
  base::Error Notify(std::string_view state) override {
    std::string s(state);
    // The first argument 0 leaves NOTIFY_SOCKET in the environment, so the later STOPPING=1 still
    // finds the socket. A negative result is a negated errno, hence strerror(-r); 0 means the
    // variable is not set.
    int r = sd_notify(0, s.c_str());
    if (r < 0) return base::Errorf("daemon: notify {}: {}", base::Quote(s), std::strerror(-r));
    if (r == 0) return base::Errorf("daemon: notify {}: no service manager socket", base::Quote(s));
    return {};
  }
};

void Notify(ServiceNotifier& n, base::Logger& lg, std::string_view state) {
  if (base::Error err = n.Notify(state)) {
    lg.Warn("service notify failed", {{"state", std::string(state)}, {"err", err}});
  }
}

}  // namespace

std::unique_ptr<ServiceNotifier> SystemdNotifier() { return std::make_unique<SdNotifyNotifier>(); }

base::Result<bool> RunningUnderServiceManager(const char* notify_socket) {
  if (notify_socket == nullptr || *notify_socket == '\0') return false;
  if (notify_socket[0] == '/' || notify_socket[0] == '@') return true;
  return std::unexpected(base::Errorf("daemon: NOTIFY_SOCKET {} is not a socket address",
                                      base::Quote(notify_socket)));
}

void RunService(const base::Context& stop_requests, const ServeHandler& handler,
                base::Logger& logger, ServiceNotifier& notifier) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Room for one value lets a handler that returns before Recv is reached still leave its error
  // behind.
  base::Chan<base::Error> result(1);
  std::thread serve([&, ctx = ctx] { (void)result.TrySend(handler(ctx)); });
  Notify(notifier, logger, "READY=1");

  // A stop request only cancels the serve loop's context; its shutdown runs on its own task.
  std::thread stopper([&, stop_requests, ctx = ctx] {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    auto on_stop = stop_requests.OnDone([&] {
      std::lock_guard l(mu);
      fired = true;
      cv.notify_all();
    });
    auto on_end = ctx.OnDone([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return fired || ctx.Done(); });
    // The cancel after Recv also wakes this wait; with fired still false, a handler that ended by
    // itself logs no stop request.
    const bool stop = fired && !ctx.Done();
    l.unlock();  // cancelling runs on_end, which takes mu
    if (stop) {
      logger.Info("SCM requested stop", {{"cmd", int64_t{1}}});
      cancel();
    }
  });

  base::Result<base::Error> err = result.Recv(base::Background());
  cancel();  // ends the stopper's wait when the serve loop ended on its own
  stopper.join();
  serve.join();
  if (err && *err) logger.Error("daemon handler exited with error", {{"err", *err}});
  Notify(notifier, logger, "STOPPING=1");
}

}  // namespace torvelin::daemon
