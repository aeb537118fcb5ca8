/*
 * Drives the metrics listener over real loopback sockets and checks what a client gets back. Raw
 * requests are written by hand, so the tests control the Host header, can stop in the middle of a
 * request and can stay silent. Fixture starts an endpoint on a free port, Exchange sends one
 * request on a fresh connection, and StatusOf reads the code from the text that ReadAll collected.
 * The limits are tested by opening quiet connections first and then asking for a scrape, which
 * must still be answered.
 */
#include "internal/daemon/metrics_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// Takes what follows the last colon, so the colons inside a bracketed IPv6 host do no harm:
// "[::1]:9090" gives 9090.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Connects and sends nothing, so a caller can leave the connection silent or write part of a
// request. The caller owns the descriptor; the connection closes when it goes out of scope.
platform::UniqueFd Connect(int port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A guard against a hang, not a timing check: a test that would wait this long has failed.
  timeval tv{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes.
std::string ReadAll(int fd) {
  // The loop ends on the server's close, on an error or when the 20 s receive limit set in Connect
  // runs out. In each case the bytes read so far are returned, so a hang shows up as short or
  // empty text.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Exchange(int port, const std::string& method, const std::string& path,
                     const std::string& host, const std::string& body = "") {
  platform::UniqueFd fd = Connect(port);
  // "Connection: close" makes the server close after its answer, which is what lets ReadAll
  // return. Content-Length is sent even for an empty body, so the end of the request is never in
  // doubt.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  EXPECT_EQ(::write(fd.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return ReadAll(fd.get());
}

int StatusOf(const std::string& response) {
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. An empty or cut answer
  // gives 0, which matches no expected status, instead of an exception from substr or stoi.
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

// Ep is declared after Reg, Log and Depth and so is destroyed before them: the listener uses the
// registry and the logger by reference and reads Depth through the callback.
struct Fixture {
  metrics::Registry Reg;
  base::CapturingLogger Log;
  int64_t Depth = 4;
  std::unique_ptr<MetricsListener> Ep;
  int Port = 0;

  explicit Fixture(MetricsListenerOptions options = {}) {
    SeedMandatedMetricFamilies(Reg);
    Ep = StartMetricsEndpoint("true", "127.0.0.1:0", Reg, [this] { return Depth; }, Log, options);
    EXPECT_NE(Ep, nullptr);
    if (Ep) Port = PortOf(Ep->Addr());
  }
};

TEST(MetricsListenerTest, OnlyWhenExactlyTrueAndABindFailureOnlyLogs) {
  metrics::Registry reg;
  base::CapturingLogger log;
  for (const char* off : {"", "True", "1", "yes", "true "}) {
    EXPECT_EQ(StartMetricsEndpoint(off, "127.0.0.1:0", reg, nullptr, log), nullptr) << off;
  }
  EXPECT_TRUE(log.Find("metrics endpoint listening").empty());
  auto ep = StartMetricsEndpoint("true", "127.0.0.1:0", reg, nullptr, log);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(log.Find("metrics endpoint listening").size(), 1u);
  // Four ways to fail: a port already taken by ep, an address without a port, a host that is no
  // address, and a port above 65535.
  for (const std::string& bad :
       {ep->Addr(), std::string("127.0.0.1"), std::string("x:1"), std::string("127.0.0.1:70000")}) {
    EXPECT_EQ(StartMetricsEndpoint("true", bad, reg, nullptr, log), nullptr) << bad;
  }
  // Four failures give four lines. The switched-off starts above used the same log, so the exact
  // count also shows that they wrote none.
  EXPECT_EQ(log.Find("metrics endpoint exited").size(), 4u);
}

TEST(MetricsListenerTest, RouteHostsAndMethods) {
  Fixture f;
  ASSERT_NE(f.Ep, nullptr);
  const std::string p = std::to_string(f.Port);
  // The Host rows cover a name in capitals, a name without a port, the other loopback address,
  // foreign names and the right address with the wrong port. The last two rows have a good Host,
  // so their 404 comes from the path alone.
  const struct {
    const char* Method;
    const char* Path;
    std::string Host;
    int Want;
  } cases[] = {
      {"GET", "/metrics", "127.0.0.1:" + p, 200},
      {"GET", "/metrics", "LOCALHOST:" + p, 200},
      {"GET", "/metrics", "localhost", 200},
      {"GET", "/metrics", "[::1]:" + p, 200},
      {"POST", "/metrics", "127.0.0.1:" + p, 200},
      {"DELETE", "/metrics?x=1", "127.0.0.1:" + p, 200},
      {"GET", "/metrics", "attacker.example:" + p, 421},
      {"GET", "/metrics", "attacker.example", 421},
      {"GET", "/metrics", "127.0.0.1:" + std::to_string(f.Port + 1), 421},
      {"GET", "/", "127.0.0.1:" + p, 404},
      {"GET", "/metrics/x", "127.0.0.1:" + p, 404},
  };
  for (const auto& c : cases) {
    const std::string r = Exchange(f.Port, c.Method, c.Path, c.Host, "ignored body");
    EXPECT_EQ(StatusOf(r), c.Want) << c.Method << " " << c.Path << " " << c.Host << "\n" << r;
    if (c.Want == 200) {
      // The newline in front ties the match to the start of a line, so a "# TYPE queue_depth"
      // comment line cannot satisfy it. The 4 is Fixture's Depth, read through the callback.
      EXPECT_NE(r.find("\nqueue_depth 4\n"), std::string::npos) << r;
      EXPECT_NE(r.find("text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
    }
  }
}

TEST(MetricsListenerTest, ASilentClientHoldsNoScrape) {
  MetricsListenerOptions o;
  o.ReadHeaderTimeout = 60s;  // served one by one, the scrape below would wait this long
  Fixture f(o);
  ASSERT_NE(f.Ep, nullptr);
  platform::UniqueFd silent = Connect(f.Port);
  platform::UniqueFd half = Connect(f.Port);
  // Eight bytes end inside the request line, so the server is left waiting for the rest of a
  // header.
  ASSERT_EQ(::write(half.get(), "GET /met", 8), 8);
  const std::string r = Exchange(f.Port, "GET", "/metrics", "127.0.0.1:" + std::to_string(f.Port));
  EXPECT_EQ(StatusOf(r), 200) << r;
}

TEST(MetricsListenerTest, IdleClientsAreClosedAndTheCapHoldsNoScrapeForever) {
  MetricsListenerOptions o;
  o.ReadHeaderTimeout = 300ms;
  o.IdleTimeout = 300ms;
  o.MaxConnections = 4;
  Fixture f(o);
  ASSERT_NE(f.Ep, nullptr);
  // More silent clients than the cap: each is closed by the server in its turn.
  std::vector<platform::UniqueFd> idle;
  // Taken in order, ten silent clients fill the four places as 4, 4 and 2, so the scrape waits for
  // about two timeouts of 300 ms, far below the 20 s receive limit.
  for (int i = 0; i < 10; ++i) idle.push_back(Connect(f.Port));
  const std::string r = Exchange(f.Port, "GET", "/metrics", "127.0.0.1:" + std::to_string(f.Port));
  EXPECT_EQ(StatusOf(r), 200) << r;
  for (auto& fd : idle) {
    std::string rest = ReadAll(fd.get());  // returns at the server's close (or a 408 answer)
    EXPECT_TRUE(rest.empty() || StatusOf(rest) == 408) << rest;
  }
  // A kept-alive client that goes quiet after its answer is closed as well.
  platform::UniqueFd kept = Connect(f.Port);
  // Without "Connection: close" HTTP/1.1 keeps the connection open after the answer, so ReadAll
  // goes on reading until the server ends it.
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::write(kept.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(StatusOf(ReadAll(kept.get())), 200);
}

TEST(MetricsListenerTest, AScrapePassesPromtool) {
  Fixture f;
  ASSERT_NE(f.Ep, nullptr);
  // Two samples far apart, 0.2 and 30, give the histogram real counts for promtool to check.
  f.Reg.ObserveHistogram("sync_latency_seconds", 0.2);
  f.Reg.ObserveHistogram("sync_latency_seconds", 30);
  std::string r = Exchange(f.Port, "GET", "/metrics", "127.0.0.1:" + std::to_string(f.Port));
  ASSERT_EQ(StatusOf(r), 200);
  const std::string body = r.substr(r.find("\r\n\r\n") + 4);
  // The skip comes after the status check, so a machine without promtool still proves that the
  // scrape is answered.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool missing";
  testing::TempDir tmp;
  testing::WriteFileOrDie(tmp.Join("m.txt"), body);
  std::string out;
  EXPECT_EQ(testing::RunCommand("promtool check metrics < '" + tmp.Join("m.txt") + "' 2>&1", &out),
            0)
      << out << body;
  f.Ep->Shutdown(2s);
  f.Ep->Shutdown(2s);  // a second call does nothing
}

}  // namespace
}  // namespace torvelin::daemon
