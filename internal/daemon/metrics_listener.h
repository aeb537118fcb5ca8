#pragma once
// The /metrics listener: the registry served on a listener of its own (no login, no other
// route), over the program's one HTTP layer. Any method on "/metrics" is answered; other paths
// are 404. Only the loopback host names of the bound port are admitted (and the bound address
// itself when the user binds a specific other address), so a web page the user opens cannot read
// the metrics through a name of its own that resolves to 127.0.0.1: others get 421. Each client
// is served on its own task, with a few seconds for its header, an idle limit and a small cap on
// open connections, so a silent client cannot hold a scrape.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/httpserver/listener.h"
#include "internal/httpserver/server.h"
#include "internal/metrics/metrics.h"
#include "internal/web/guards.h"

namespace torvelin::daemon {

struct MetricsListenerOptions {
  base::Duration ReadHeaderTimeout = std::chrono::seconds(5);
  base::Duration IdleTimeout = std::chrono::seconds(30);
  int MaxConnections = 16;
  // Reads the time each scrape reports; must outlive the listener.
  base::Clock* Clock = &base::RealClock();
};

class MetricsListener {
 public:
  // Binds addr ("host:port", "[v6]:port"; an empty host is every address, "localhost" is
  // 127.0.0.1, port 0 picks a free one) and serves reg. Each request to the route first sets the
  // gauge "queue_depth" from queue_depth() (0 without one). A serving failure later logs "metrics
  // endpoint exited". Bind failures: "metrics: listen <addr>: <cause>".
  static base::Result<std::unique_ptr<MetricsListener>> Start(const std::string& addr,
                                                              metrics::Registry& reg,
                                                              std::function<int64_t()> queue_depth,
                                                              base::Logger& log,
                                                              MetricsListenerOptions options = {});
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // The bound address ("127.0.0.1:9090", "[::1]:9090").
  std::string Addr() const { return tcp_->Addr(); }
  // Stops accepting and waits up to grace for requests in progress; later calls do nothing.
  void Shutdown(base::Duration grace);

 private:
  MetricsListener(std::unique_ptr<httpserver::TCPListener> tcp, httpserver::Handler handler,
                  const MetricsListenerOptions& options, base::Logger& log);

  std::unique_ptr<httpserver::TCPListener> tcp_;
  std::unique_ptr<web::LimitedListener> limited_;
  std::unique_ptr<httpserver::Server> server_;
  base::Logger& log_;
  base::TaskGroup serving_;
  std::once_flag shut_;
};

// Registers the families every daemon exposes, present before their first sample.
void SeedMandatedMetricFamilies(metrics::Registry& reg);

// The listener when enabled is exactly "true" (the metrics.enabled setting), on listen
// ("127.0.0.1:9090" when empty). Null when it is off or could not bind ("metrics endpoint
// exited" is logged; the daemon goes on without it); "metrics endpoint listening" otherwise.
std::unique_ptr<MetricsListener> StartMetricsEndpoint(
    const std::string& enabled, const std::string& listen, metrics::Registry& reg,
    std::function<int64_t()> queue_depth, base::Logger& log, MetricsListenerOptions options = {});

}  // namespace torvelin::daemon
