#include "internal/metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace torvelin::metrics {
namespace {

// One raw HTTP exchange with the endpoint on 127.0.0.1.
std::string Fetch(const std::string& addr, const std::string& request) {
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(MetricsTest, ExpositionOfEveryKindPassesPromtool) {
  Registry reg;
  reg.RegisterCounter("adapter_events_inbound_total", "Events imported from agents");
  reg.RegisterGauge("queue_depth", "Events waiting in the debouncer");
  reg.RegisterGauge("store_size_bytes", "Bytes under the store root");
  reg.RegisterHistogram("sync_latency_seconds", "Settled file to committed event");
  reg.AddCounter("adapter_events_inbound_total", {{"agent", "codex"}});
  reg.AddCounter("adapter_events_inbound_total", {{"agent", "codex"}}, 2);
  reg.AddCounter("adapter_events_inbound_total", {{"agent", "codex"}}, -5);  // ignored
  reg.SetGauge("queue_depth", 3);
  reg.SetGauge("store_size_bytes", 1.5e9, {{"path", "C:\\store \"x\"\n"}});
  reg.SetGauge("not_registered", 1);
  reg.ObserveHistogram("sync_latency_seconds", {}, 0.003);
  reg.ObserveHistogram("sync_latency_seconds", {}, 0.2);
  reg.ObserveHistogram("sync_latency_seconds", {}, 60);

  std::string text = reg.Render();
  EXPECT_NE(text.find("adapter_events_inbound_total{agent=\"codex\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("store_size_bytes{path=\"C:\\\\store \\\"x\\\"\\n\"} 1.5e+09\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sync_latency_seconds_bucket{le=\"0.005\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("sync_latency_seconds_bucket{le=\"0.25\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("sync_latency_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("sync_latency_seconds_count 3\n"), std::string::npos);
  EXPECT_EQ(text.find("not_registered"), std::string::npos);

  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool missing";
  testing::TempDir tmp;
  testing::WriteFileOrDie(tmp.Join("m.txt"), text);
  std::string out;
  EXPECT_EQ(testing::RunCommand("promtool check metrics < '" + tmp.Join("m.txt") + "' 2>&1", &out),
            0)
      << out << text;
}

TEST(MetricsTest, EndpointServesOnlyTheMetricsRoute) {
  int renders = 0;
  Endpoint ep("127.0.0.1:0", [&] {
    ++renders;
    return std::string("# TYPE queue_depth gauge\nqueue_depth 7\n");
  });
  ASSERT_FALSE(ep.Start());
  std::string addr = ep.Addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;

  std::string r = Fetch(addr, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(r.find("queue_depth 7\n"), std::string::npos);
  EXPECT_EQ(Fetch(addr, "GET /other HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Fetch(addr, "POST /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(renders, 1);

  Endpoint taken(addr, [] { return std::string(); });
  EXPECT_EQ(taken.Start().Message().rfind("metrics: listen " + addr + ": ", 0), 0u);
  ep.Shutdown(std::chrono::seconds(2));
  EXPECT_EQ(Endpoint("nonsense", [] { return std::string(); }).Start().Message(),
            "metrics: listen nonsense: missing port in address");
}

}  // namespace
}  // namespace torvelin::metrics
