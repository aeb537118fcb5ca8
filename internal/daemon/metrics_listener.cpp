/*
 * Serves the metrics registry over HTTP on an address of its own. A start parses the listen
 * address, binds it, and wraps the /metrics route in a check of the Host header; the constructor
 * then adds a connection limit and timeouts and serves on a background thread. Shutdown stops the
 * server and waits for that thread, and the destructor does the same. The registry and the logger
 * are held by reference and have to outlive the listener.
 */
#include "internal/daemon/metrics_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "internal/base/text.h"
#include "internal/httpserver/router.h"

namespace torvelin::daemon {
namespace {

struct HostPort {
  std::string Ip;  // a literal address, never bracketed
  int Port = 0;
};

base::Result<HostPort> ParseListenAddr(const std::string& addr) {
  auto fail = [&addr](std::string_view why) {
    return std::unexpected(base::Errorf("metrics: listen {}: {}", addr, why));
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string_view port_text = std::string_view(addr).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text has to be a number: "90x" stops early and fails, and "-1" parses but is out of
  // range. Port 0 passes and lets the system choose.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("invalid port");
  }
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = v6 ? "::" : "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  // The larger IPv6 structure has room for either family's result; only the success of the parse
  // matters.
  in6_addr probe{};
  const int family = v6 ? AF_INET6 : AF_INET;
  if (::inet_pton(family, host.c_str(), &probe) != 1) return fail("invalid address");
  return HostPort{host, port};
}

// Expects an address already accepted by ParseListenAddr, since the "127." prefix alone would also
// match a host name.
bool LoopbackOrWildcard(const std::string& ip) {
  return ip == "0.0.0.0" || ip == "::" || ip == "::1" || ip.starts_with("127.");
}

// The loopback names of the port, and the bound address itself when the user chose a specific
// address that is not loopback (a scraper on another machine names that address).
httpserver::Handler HostCheck(const HostPort& bound, int port, httpserver::Handler next) {
  httpserver::Handler loopback = web::HostAllowlist(port)(next);
  if (LoopbackOrWildcard(bound.Ip)) return loopback;
  const bool v6 = bound.Ip.find(':') != std::string::npos;
  // Host headers carry IPv6 addresses in brackets, so these are put back before comparing. The
  // address matches with or without the port, and any other host falls through to the loopback
  // check.
  const std::string bare = base::ToLower(v6 ? "[" + bound.Ip + "]" : bound.Ip);
  const std::string with_port = fmt::format("{}:{}", bare, port);
  return [bare, with_port, loopback = std::move(loopback), next = std::move(next)](
             httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string host = base::ToLower(base::TrimSpace(r.Host));
    if (host == bare || host == with_port) {
      next(w, r);
      return;
    }
    loopback(w, r);
  };
}

}  // namespace

base::Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(
    const std::string& addr, metrics::Registry& reg, std::function<int64_t()> queue_depth,
    base::Logger& log, MetricsListenerOptions options) {
  TV_ASSIGN_OR_RETURN(HostPort hp, ParseListenAddr(addr));
  auto tcp = httpserver::TCPListener::Listen(hp.Ip, hp.Port);
  if (!tcp) {
    return std::unexpected(base::Errorf("metrics: listen {}: {}", addr, base::W(tcp.error())));
  }
  // Read from the bound socket, because a requested port of 0 is replaced by a real one that the
  // host check must know.
  const int port = (*tcp)->Port();
  auto route = [scrape = reg.Handler(*options.Clock), &reg, queue_depth = std::move(queue_depth)](
                   httpserver::ResponseWriter& w, httpserver::Request& r) {
    // The depth is sampled on each request, before the scrape renders the registry, so the answer
    // shows the current value. Without a callback it is 0.
    reg.SetGauge("queue_depth", queue_depth ? queue_depth() : 0);
    scrape(w, r);
  };
  auto router = std::make_shared<httpserver::Router>();
  router->Handle("/metrics", route);  // every method
  // Capturing the router next to its handler keeps it alive for as long as requests are served.
  httpserver::Handler served = [router, serve = router->AsHandler()](httpserver::ResponseWriter& w,
                                                                     httpserver::Request& r) {
    serve(w, r);
  };
  return std::unique_ptr<MetricsListener>(
      new MetricsListener(std::move(*tcp), HostCheck(hp, port, std::move(served)), options, log));
}

MetricsListener::MetricsListener(std::unique_ptr<httpserver::TCPListener> tcp,
                                 httpserver::Handler handler, const MetricsListenerOptions& options,
                                 base::Logger& log)
    : tcp_(std::move(tcp)), log_(log) {
  // The limiter wraps the listener by reference, so tcp_ has to stay alive while limited_ is in
  // use. The thread is spawned last because it uses both server_ and limited_.
  limited_ = std::make_unique<web::LimitedListener>(*tcp_, options.MaxConnections);
  httpserver::ServerOptions so;
  so.ReadHeaderTimeout = options.ReadHeaderTimeout;
  so.ReadTimeout = options.ReadHeaderTimeout * 2;
  so.IdleTimeout = options.IdleTimeout;
  so.MaxBodyBytes = 64 << 10;  // the route reads no body; what a client sends is drained
  so.Clock = options.Clock;
  so.Logger = &log;
  server_ = std::make_unique<httpserver::Server>(std::move(handler), so);
  (void)serving_.Spawn([this] {
    base::Error err = server_->Serve(*limited_);
    // ErrServerClosed is the normal result of a shutdown and is not logged.
    if (err && err != httpserver::ErrServerClosed) {
      log_.Error("metrics endpoint exited", {{"err", err}});
    }
  });
}

MetricsListener::~MetricsListener() { Shutdown(std::chrono::seconds(2)); }

void MetricsListener::Shutdown(base::Duration grace) {
  // Runs once, so the destructor does nothing more after an explicit call, and the grace of the
  // first call is the one that counts. The server stops before the wait, since the thread returns
  // only when Serve does.
  std::call_once(shut_, [&] {
    server_->Shutdown(grace);
    limited_->Close();
    serving_.Close();
    serving_.Wait();
  });
}

// Of these families, only queue_depth gets its value from the listener itself, at each scrape.
void SeedMandatedMetricFamilies(metrics::Registry& reg) {
  reg.RegisterCounter("adapter_events_inbound_total");
  reg.RegisterCounter("adapter_events_outbound_total");
  reg.RegisterCounter("adapter_errors_total");
  reg.RegisterGauge("store_size_bytes");
  reg.RegisterGauge("store_events_total");
  reg.RegisterGauge("conflict_count");
  reg.RegisterGauge("queue_depth");
  reg.RegisterHistogram("sync_latency_seconds");
}

std::unique_ptr<MetricsListener> StartMetricsEndpoint(
    const std::string& enabled, const std::string& listen, metrics::Registry& reg,
    std::function<int64_t()> queue_depth, base::Logger& log, MetricsListenerOptions options) {
  // Only the exact text "true" turns the endpoint on; "TRUE" or "1" leaves it off. With no address
  // given it listens on loopback only.
  if (enabled != "true") return nullptr;
  const std::string addr = listen.empty() ? "127.0.0.1:9090" : listen;
  auto started = MetricsListener::Start(addr, reg, std::move(queue_depth), log, options);
  // A bad address or a port in use is logged and gives null, the same result as a disabled
  // endpoint, so callers have to handle null either way.
  if (!started) {
    log.Error("metrics endpoint exited", {{"err", started.error()}});
    return nullptr;
  }
  log.Info("metrics endpoint listening", {{"addr", (*started)->Addr()}});
  return std::move(*started);
}

}  // namespace torvelin::daemon
