/*
 * Sends raw request bytes over real sockets and checks what Server answers, when handlers are
 * released and when Shutdown returns. Most tests use Served, which runs ServeConn for one end of a
 * socket pair on its own thread and keeps the other end as the client. That thread holds only a
 * reference to the Server, so the Server has to be declared before its connections and outlive
 * them. Waits for another thread poll an atomic for a bounded number of short sleeps.
 */
#include "internal/httpserver/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::httpserver {
namespace {

class PairConn final : public Conn {
 public:
  explicit PairConn(int fd) : fd_(fd) {}
  int Fd() const override { return fd_.get(); }
  std::string RemoteAddr() const override { return "pair"; }
  void Close() override { fd_.Reset(); }

 private:
  platform::UniqueFd fd_;
};

// Serves one connection over a socket pair; the client's end.
struct Served {
  explicit Served(Server& s) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Client = platform::UniqueFd(fds[0]);
    // The lambda copies the descriptor number, because fds is gone once the constructor returns;
    // PairConn then owns and closes it.
    Thread = std::thread([&s, fd = fds[1]] { s.ServeConn(std::make_unique<PairConn>(fd)); });
  }
  ~Served() {
    // The client's end goes first: a kept-alive connection could otherwise leave ServeConn waiting
    // for another request, and the join with it.
    Client.Reset();
    Thread.join();
  }
  // Sends data, half-closes and reads the whole answer.
  std::string RoundTrip(const std::string& data) {
    (void)!::write(Client.get(), data.data(), data.size());
    ::shutdown(Client.get(), SHUT_WR);
    std::string out;
    char buf[4096];
    // Reads to the end of the stream, so it relies on the server closing the connection once it
    // has seen the half-close.
    for (ssize_t n; (n = ::read(Client.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  platform::UniqueFd Client;
  std::thread Thread;
};

// total is the size of the whole header including the final blank line. head has 32 bytes and the
// ending 4, so 16384 gives 16348 bytes of padding. A total below 36 would wrap the unsigned
// subtraction.
std::string RequestOfSize(size_t total) {
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
}

TEST(ServerTest, HeaderLimitCountsTheWholeHeader) {
  Server s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  for (size_t total : {16383u, 16384u, 16385u, 16386u, 20000u}) {
    Served c(s);
    std::string answer = c.RoundTrip(RequestOfSize(total));
    EXPECT_TRUE(answer.starts_with(total <= 16384 ? "HTTP/1.1 200" : "HTTP/1.1 431"))
        << total << ": " << answer.substr(0, 40);
  }
}

TEST(ServerTest, RefusesBadFramingAndAddressing) {
  // The handler echoes the Host it was given, so an accepted case shows which authority won: b:1
  // from the absolute-form target, not the a of the Host field. The last case announces 5 body
  // bytes and sends 2, yet gets a 200 because this handler never reads the body.
  Server s([](ResponseWriter& w, Request& r) { (void)w.Write("host=" + r.Host); });
  struct Case {
    std::string Sent, StatusLine, Payload;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400", "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400", "too many Host headers"},
      {"GET http://b:1/x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200", "host=b:1"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501", ""},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200", "host="},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab", "HTTP/1.1 200", "host=a"},
  };
  for (const Case& c : cases) {
    Served conn(s);
    std::string answer = conn.RoundTrip(c.Sent);
    EXPECT_TRUE(answer.starts_with(c.StatusLine)) << c.Sent << answer;
    EXPECT_NE(answer.find(c.Payload), std::string::npos) << c.Sent << answer;
  }
}

TEST(ServerTest, ABodyCutShortFailsTheRead) {
  Server s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(100);
    (void)w.Write(body ? "read " + *body : "failed " + body.error().Message());
  });
  Served c(s);
  std::string answer = c.RoundTrip("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_NE(answer.find("failed http: request body: unexpected EOF"), std::string::npos) << answer;
  Served big(s);
  answer = big.RoundTrip("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" +
                         std::string(101, 'x'));
  EXPECT_NE(answer.find("failed http: request body too large"), std::string::npos) << answer;
}

// A header announcing more than Beast's own default (1 MiB) is still the handler's: it reads a
// body within its limit, and one past the server's cap fails its read, not the request.
TEST(ServerTest, TheBodySizeIsJudgedByTheReadNotTheHeader) {
  Server s([](ResponseWriter& w, Request& r) {
    // Asks for 16 MiB, twice the default MaxBodyBytes of 8 MiB, so the server's cap is what
    // decides here.
    auto body = r.ReadBody(size_t(16) << 20);
    (void)w.Write(body ? fmt::format("read {}", body->size()) : body.error().Message());
  });
  const size_t two_mib = size_t(2) << 20;
  Served fits(s);
  std::string answer = fits.RoundTrip(
      fmt::format("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", two_mib) +
      std::string(two_mib, 'x'));
  EXPECT_NE(answer.find(fmt::format("read {}", two_mib)), std::string::npos) << answer;
  Served over(s);
  // 9437184 is 9 MiB, above the 8 MiB cap. No body follows, so the expected error has to come from
  // the announced length; reading first would run into the end of the stream.
  answer = over.RoundTrip("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9437184\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 60);
  EXPECT_NE(answer.find("http: request body too large"), std::string::npos) << answer;
}

// A request's context ends when its client goes away; Shutdown cuts a request that outlives the
// grace period and returns only after its handler has.
TEST(ServerTest, ClientCloseEndsTheRequestAndShutdownJoinsHandlers) {
  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  auto s = std::make_unique<Server>([&](ResponseWriter& w, Request& r) {
    ++started;
    // Only the end of the context releases this handler, so ended counts requests that were cut or
    // whose client went away.
    r.Ctx.Wait();
    ++ended;
    (void)w.Write("late");
  });
  {
    Served c(*s);
    (void)!::write(c.Client.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 28);
    for (int i = 0; i < 500 && started.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(started.load(), 1);
    ::shutdown(c.Client.get(), SHUT_RDWR);
    for (int i = 0; i < 500 && ended.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ended.load(), 1);
  }
  auto listener = TCPListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::thread serve([&] { EXPECT_EQ(s->Serve(**listener), ErrServerClosed); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*listener)->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  (void)!::write(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 28);
  // The first part left started at 1. Shutdown may only begin once this second handler runs;
  // before that the connection could count as idle and be closed with nothing to cut.
  for (int i = 0; i < 500 && started.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(started.load(), 2);
  // The handler won't finish by itself, so the 100 ms of grace run out. The check that follows
  // does not poll, because Shutdown must not return before the handler has.
  s->Shutdown(std::chrono::milliseconds(100));
  EXPECT_EQ(ended.load(), 2);  // the handler was cut and has returned
  serve.join();
  ::close(fd);
}

// A client that stops reading holds a handler's write only until the deadline the handler set:
// then that write and every later one fail. Without a deadline the same write waits.
TEST(ServerTest, WriteDeadlineEndsAWriteToAClientThatDoesNotRead) {
  base::FakeClock clock;
  ServerOptions o;
  o.Clock = &clock;
  std::atomic<bool> armed{false};
  std::atomic<bool> failed{false};
  // A plain string is enough: the handler writes it before storing failed, and the test reads it
  // after waiting for failed.
  std::string first_error;
  Server s(
      [&](ResponseWriter& w, Request&) {
        (void)w.SetWriteDeadline(std::chrono::seconds(10));
        // Set after the deadline, so that the test can't advance the clock first: a deadline
        // counted from 9 s would not be reached at 11 s.
        armed = true;
        const std::string chunk(64 * 1024, 'x');
        for (;;) {
          base::Error err = w.Write(chunk);
          if (!err) err = w.Flush();
          if (err) {
            first_error = err.Message();
            break;
          }
        }
        EXPECT_TRUE(w.Write("more"));  // the answer stays broken
        failed = true;
      },
      o);
  // Built by hand rather than with Served, because the server's end needs its small send buffer
  // before the thread starts writing.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  int small = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  platform::UniqueFd client(fds[0]);
  std::thread t([&s, fd = fds[1]] { s.ServeConn(std::make_unique<PairConn>(fd)); });
  ASSERT_EQ(::write(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 28), 28);
  for (int i = 0; i < 1000 && !armed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The buffers fill and the write waits; time short of the deadline changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clock.Advance(std::chrono::seconds(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(failed.load());
  // 9 s and 2 s make 11 s, past the 10 s deadline.
  clock.Advance(std::chrono::seconds(2));
  for (int i = 0; i < 1000 && !failed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(failed.load());
  EXPECT_NE(first_error.find("http: write response: "), std::string::npos) << first_error;
  client.Reset();
  t.join();
}

}  // namespace
}  // namespace torvelin::httpserver
