#pragma once
// The service run mode of `daemon serve`. Under systemd (a unit of Type=notify) the service
// manager hands the process a datagram socket in NOTIFY_SOCKET; the daemon reports "READY=1" once
// it runs and "STOPPING=1" once its serve loop has finished. The manager stops the service with
// SIGTERM (SIGINT counts the same), which only ends the serve loop's context; the serve loop then
// shuts down in its ordinary order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace torvelin::daemon {

// The serve loop as the service runs it: takes its parent context and returns an error value.
using ServeHandler = std::function<base::Error(const base::Context& ctx)>;

// Sends state lines to the service manager.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  [[nodiscard]] virtual base::Error Notify(std::string_view state) = 0;
};

// The systemd notify protocol (sd_notify) on the socket NOTIFY_SOCKET names.
std::unique_ptr<ServiceNotifier> SystemdNotifier();

// Whether a service manager waits for notifications: NOTIFY_SOCKET is set and not empty. A value
// that is neither an absolute path nor an abstract name ("@...") is an error
// ("daemon: NOTIFY_SOCKET <Quote(value)> is not a socket address").
base::Result<bool> RunningUnderServiceManager(const char* notify_socket);

// Runs handler as the service: reports READY=1 once the handler's task has started, turns the end
// of stop_requests (the stop or termination signal) into the cancellation of the handler's
// context (logged as "SCM requested stop" with cmd 1, once), waits for the handler, logs its
// error as "daemon handler exited with error", reports STOPPING=1 and returns. The handler's
// context derives from a background context, not from stop_requests. A failed notification is
// logged as a warning ("service notify failed") and changes nothing else. Always succeeds: the
// handler's error is logged, never returned.
void RunService(const base::Context& stop_requests, const ServeHandler& handler,
                base::Logger& logger, ServiceNotifier& notifier);

}  // namespace torvelin::daemon
