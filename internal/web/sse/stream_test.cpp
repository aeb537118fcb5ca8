/*
 * Runs the stream handler behind an HTTP server over socket pairs: a thread per client serves the
 * connection, while the test thread publishes into the bus and searches the raw bytes that come
 * back. Fake clocks drive keepalives, session expiry and, in the test of a stuck client, the write
 * deadline; waits for the server's threads use real time. The 200 answer leaves before the handler
 * subscribes, so a test must see the subscriber count rise before it publishes, or its event may
 * reach nobody.
 */
#include "internal/web/sse/stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/server.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::web::sse {
namespace {

using namespace std::chrono_literals;

// Bounds a wait for what must come (a frame, a subscription): only a hang reaches it, also on a
// loaded machine.
constexpr auto kPatience = 30s;
// How long a check that nothing comes looks.
constexpr auto kQuietLook = 2s;

TEST(FrameTest, FramesAreWrittenAsTheStreamCarriesThem) {
  httpserver::Recorder w;
  ASSERT_FALSE(WriteFrame(w, Event{.Seq = 7,
                                   .Kind = "artifact.synced",
                                   .Body = {R"({"agent":"codex","name":"CLAUDE.md"})"}}));
  ASSERT_FALSE(WriteFrame(w, Event{.Seq = 8, .Kind = "daemon.state"}));
  EXPECT_EQ(w.Body(),
            "id: 7\nevent: artifact.synced\ndata: {\"agent\":\"codex\",\"name\":\"CLAUDE.md\"}\n\n"
            "id: 8\nevent: daemon.state\ndata: null\n\n");
}

// The server's end of a socket pair as a connection; it owns the descriptor.
class PairConn final : public httpserver::Conn {
 public:
  explicit PairConn(int fd) : fd_(fd) {}
  int Fd() const override { return fd_.get(); }
  std::string RemoteAddr() const override { return "pair"; }
  void Close() override { fd_.Reset(); }

 private:
  platform::UniqueFd fd_;
};

// One client of the stream over a socket pair, served on a thread of its own.
class Client {
 public:
  // A positive server_sndbuf shrinks the buffers in the server-to-client direction on both ends,
  // so that a few unread frames are enough to block the server; 0 keeps the system's sizes. The
  // thread holds s by reference, so the server must outlive the client.
  Client(httpserver::Server& s, int server_sndbuf = 0, const std::string& cookie = "") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (server_sndbuf > 0) {
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &server_sndbuf, sizeof server_sndbuf);
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &server_sndbuf, sizeof server_sndbuf);
    }
    fd_ = platform::UniqueFd(fds[0]);
    thread_ = std::thread([&s, fd = fds[1]] { s.ServeConn(std::make_unique<PairConn>(fd)); });
    // Last-Event-ID goes out with every request, so a stream that replayed on it would show up in
    // these tests.
    std::string req = "GET /api/events/stream HTTP/1.1\r\nHost: h\r\nLast-Event-ID: 3\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "\r\n";
    EXPECT_EQ(::write(fd_.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  }
  ~Client() { Close(); }
  void Close() {
    // Lets the destructor run after an explicit Close.
    if (!thread_.joinable()) return;
    // The descriptor must go before the join: its closing tells the server that the client left,
    // and joining first would wait on a stream that is still open.
    fd_.Reset();
    thread_.join();
  }
  // Reads until Got holds needle at or after from (true) or within passes without it.
  bool ReadUntil(std::string_view needle, size_t from = 0,
                 std::chrono::milliseconds within = kPatience) {
    // Searches all that was gathered so far, so a needle split over two reads is still found.
    auto found = [&] { return Got.find(needle, from) != std::string::npos; };
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (found()) return true;
      pollfd p{fd_.get(), POLLIN, 0};
      // Waits in slices of 10 ms, so the deadline is looked at again even when nothing arrives.
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // The server closed its end or the read failed: nothing more will come, so what is there
      // decides.
      if (n <= 0) return found();
      Got.append(buf, static_cast<size_t>(n));
    }
    return found();
  }
  // Bytes the server sent that this client has not read.
  int Unread() {
    int n = 0;
    ::ioctl(fd_.get(), FIONREAD, &n);
    return n;
  }
  // All bytes read so far, with the response head and the chunk framing still in them.
  std::string Got;

 private:
  platform::UniqueFd fd_;
  std::thread thread_;
};

// A bus, stream and server wired together without a session store, so requests need no cookie. The
// server's clock and the stream's are separate, so a test can move keepalives without touching
// write deadlines, or the reverse. Members are destroyed in reverse order: the server goes first,
// then the routes, whose handler points into the Stream, then the Stream, then the bus it refers
// to.
struct Fixture {
  Fixture(base::Clock& server_clock, base::Clock& stream_clock, int slots = kStreamSlots)
      : Events(stream_clock) {
    StreamOptions o;
    o.Clock = &stream_clock;
    o.Slots = slots;
    Handler = std::make_unique<Stream>(Events, o);
    Handler->Register(Routes);
    httpserver::ServerOptions so;
    so.Clock = &server_clock;
    HTTP = std::make_unique<httpserver::Server>(Routes.AsHandler(), so);
  }
  Bus Events;
  std::unique_ptr<Stream> Handler;
  httpserver::Router Routes;
  std::unique_ptr<httpserver::Server> HTTP;
};

// Polls because subscribing and unsubscribing happen on the server's threads. The count is read
// once more at the end, so running out of time gives false unless it fits by then.
bool WaitForSubscribers(Bus& bus, size_t n) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (bus.SubscriberCount() != n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  return bus.SubscriberCount() == n;
}

TEST(StreamTest, DeliversEventsPublishedAfterItOpensWithTheStreamHeaders) {
  base::FakeClock ticks;
  Fixture f(base::RealClock(), ticks);
  f.Events.PublishKind("artifact.synced", base::JsonValue::Object());  // before: never delivered
  Client c(*f.HTTP);
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  // The head alone does not prove that the subscription exists yet; an event published in between
  // would be lost.
  ASSERT_TRUE(WaitForSubscribers(f.Events, 1));
  EXPECT_TRUE(c.Got.starts_with("HTTP/1.1 200 OK\r\n")) << c.Got;
  for (const char* h :
       {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache, no-transform\r\n",
        "X-Accel-Buffering: no\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(c.Got.find(h), std::string::npos) << h << c.Got;
  }
  auto body = base::ParseJson(R"({"name":"CLAUDE.md","agent":"claude-code"})");
  f.Events.PublishKind("artifact.synced", *body);
  ASSERT_TRUE(c.ReadUntil("data: {\"agent\":\"claude-code\",\"name\":\"CLAUDE.md\"}\n\n")) << c.Got;
  // The event published before the client came took number 1, so the first one delivered carries
  // 2.
  EXPECT_NE(c.Got.find("id: 2\nevent: artifact.synced\n"), std::string::npos) << c.Got;
  EXPECT_EQ(c.Got.find("id: 1\n"), std::string::npos) << "no replay, Last-Event-ID ignored";
  c.Close();
  EXPECT_TRUE(WaitForSubscribers(f.Events, 0));
}

TEST(StreamTest, KeepalivesComeOnTheirFixedPeriod) {
  base::FakeClock ticks;
  Fixture f(base::RealClock(), ticks);
  Client c(*f.HTTP);
  ASSERT_TRUE(WaitForSubscribers(f.Events, 1));
  // The handler subscribes before it starts the keepalive timer, so the subscriber count is not
  // enough here: a clock advanced too early would start the 25 s period late and shift every step
  // below.
  ticks.BlockUntilTimers(1);
  ticks.Advance(24s);
  f.Events.PublishKind("artifact.synced", base::JsonValue::Object());  // does not reset the period
  ASSERT_TRUE(c.ReadUntil("event: artifact.synced\n"));
  EXPECT_EQ(c.Got.find(": keepalive"), std::string::npos);
  // 24 s + 1 s reaches the 25 s period, although an event was written in between.
  ticks.Advance(1s);
  ASSERT_TRUE(c.ReadUntil(": keepalive\n\n")) << c.Got;
  const size_t first = c.Got.find(": keepalive");
  ticks.Advance(24s);
  // The search starts just behind the first keepalive so as not to find it again. The clock stands
  // at 49 s and the second is due at 50 s.
  EXPECT_FALSE(c.ReadUntil(": keepalive", first + 1, kQuietLook));
  ticks.Advance(1s);
  ASSERT_TRUE(c.ReadUntil(": keepalive\n\n", first + 1));
  size_t count = 0;
  for (size_t at = 0; (at = c.Got.find(": keepalive\n\n", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
}

TEST(StreamTest, TheClosingContextEndsOpenStreams) {
  base::FakeClock ticks;
  auto [serve, stop] = base::WithCancel(base::Background());
  Bus bus(ticks);
  StreamOptions o;
  o.Clock = &ticks;
  o.Closing = [ctx = serve]() -> std::optional<base::Context> { return ctx; };
  Stream stream(bus, o);
  httpserver::Router router;
  stream.Register(router);
  httpserver::Server server(router.AsHandler());
  Client c(server);
  ASSERT_TRUE(WaitForSubscribers(bus, 1));
  stop();
  EXPECT_TRUE(WaitForSubscribers(bus, 0));
  // The zero-length chunk that ends a chunked body: the handler returned and the answer was
  // completed, not cut off.
  EXPECT_TRUE(c.ReadUntil("0\r\n\r\n")) << c.Got;  // the answer ends properly
}

// A stream lives no longer than the session that opened it: a logout, a revocation of every
// session and the session's expiry each end it, and nothing published afterwards reaches it.
TEST(StreamTest, AStreamEndsWithItsSession) {
  // The three ways a session ends. RevokeAll counts 2 because each round creates a second session
  // beside the stream's own, and the last entry moves the clock one second past the hour given to
  // the store.
  const std::function<void(SessionStore&, base::FakeClock&, const std::string&)> endings[] = {
      [](SessionStore& s, base::FakeClock&, const std::string& id) { s.Revoke(id); },
      [](SessionStore& s, base::FakeClock&, const std::string&) { EXPECT_EQ(s.RevokeAll(), 2); },
      [](SessionStore&, base::FakeClock& c, const std::string&) { c.Advance(1h + 1s); },
  };
  for (size_t i = 0; i < std::size(endings); ++i) {
    SCOPED_TRACE(i);
    // One clock serves the store and the stream, so a single Advance both expires the session and
    // fires the stream's deadline.
    base::FakeClock ticks;
    SessionStore sessions("inst", 1h, ticks);
    auto mine = sessions.Create("local");
    auto other = sessions.Create("local");
    ASSERT_TRUE(mine && other);
    Bus bus(ticks);
    StreamOptions o;
    o.Clock = &ticks;
    o.Sessions = &sessions;
    Stream stream(bus, o);
    httpserver::Router router;
    stream.Register(router);
    httpserver::Server server(router.AsHandler());
    Client c(server, 0, std::string(kSessionCookie) + "=" + mine->ID);
    ASSERT_TRUE(WaitForSubscribers(bus, 1));
    bus.PublishKind("artifact.synced", base::JsonValue::Object());
    ASSERT_TRUE(c.ReadUntil("event: artifact.synced\n")) << c.Got;
    endings[i](sessions, ticks, mine->ID);
    EXPECT_TRUE(WaitForSubscribers(bus, 0));
    // Published once the subscription is gone. The next line reads up to the end of the answer, so
    // the check for its absence covers everything the stream sent.
    bus.PublishKind("conflict.detected", base::JsonValue::Object());
    EXPECT_TRUE(c.ReadUntil("0\r\n\r\n")) << c.Got;
    EXPECT_EQ(c.Got.find("conflict.detected"), std::string::npos) << c.Got;
    // Its cookie opens no new stream.
    Client again(server, 0, std::string(kSessionCookie) + "=" + mine->ID);
    // No guard stands in front of the handler here: the 401 comes from its own session lookup,
    // made before the stream's head is written.
    EXPECT_TRUE(again.ReadUntil("unauthorized\n")) << again.Got;
    EXPECT_TRUE(again.Got.starts_with("HTTP/1.1 401")) << again.Got;
  }
}

TEST(StreamTest, ANinthStreamIsRefusedUntilOneCloses) {
  base::FakeClock ticks;
  Fixture f(base::RealClock(), ticks);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < kStreamSlots; ++i) {
    open.push_back(std::make_unique<Client>(*f.HTTP));
    // The slot is taken before the head is written, so eight heads seen mean eight slots in use.
    ASSERT_TRUE(open.back()->ReadUntil("200 OK")) << i;
  }
  ASSERT_TRUE(WaitForSubscribers(f.Events, 8));
  {
    Client ninth(*f.HTTP);
    ASSERT_TRUE(ninth.ReadUntil("too many streams\n")) << ninth.Got;
    EXPECT_TRUE(ninth.Got.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << ninth.Got;
    EXPECT_NE(ninth.Got.find("Retry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(ninth.Got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  }
  open.front()->Close();
  ASSERT_TRUE(WaitForSubscribers(f.Events, 7));
  bool admitted = false;
  // The handler gives up its subscription before its slot, so a count of 7 does not yet promise a
  // free slot; a refused attempt is repeated on a new connection.
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {  // the slot is freed just after
    Client again(*f.HTTP);
    ASSERT_TRUE(again.ReadUntil("\r\n\r\n"));
    admitted = again.Got.starts_with("HTTP/1.1 200");
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

// A client that never reads: its buffers fill, the next frame cannot leave, and at the write
// deadline the stream ends, unsubscribes and frees its slot for a new client.
TEST(StreamTest, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  base::FakeClock server_clock;  // the write deadlines
  base::FakeClock ticks;
  // With a single slot, a second client shows directly whether the stuck stream still holds it.
  Fixture f(server_clock, ticks, 1);
  Client stuck(*f.HTTP, 4096);
  ASSERT_TRUE(WaitForSubscribers(f.Events, 1));
  std::map<std::string, std::string> body{{"pad", std::string(4000, 'x')}};
  // Publishing does not block on the stuck client: its queue keeps up to 64 frames of about 4000
  // bytes, far more than the shrunken buffers take, and the rest is dropped.
  for (int i = 0; i < 200; ++i) f.Events.PublishKind("artifact.synced", body);
  // The handler is stuck in a write once the bytes waiting for the client stop growing.
  for (int last = -1, same = 0; same < 10; std::this_thread::sleep_for(5ms)) {
    const int now = stuck.Unread();
    // Ten equal readings in a row, about 5 ms apart, count as settled; any change starts the count
    // again.
    same = now == last ? same + 1 : 0;
    last = now;
  }
  // One second short of the 10 s write timeout. The short real sleep gives a stream that ended too
  // early time to show it.
  server_clock.Advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.Events.SubscriberCount(), 1u) << "ended before its deadline";
  {
    Client refused(*f.HTTP);
    // The stuck stream still holds the only slot.
    ASSERT_TRUE(refused.ReadUntil("too many streams"));
  }
  // 9 s + 2 s passes the 10 s deadline, which was set before the clock first moved.
  server_clock.Advance(2s);
  ASSERT_TRUE(WaitForSubscribers(f.Events, 0));
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    Client next(*f.HTTP);
    ASSERT_TRUE(next.ReadUntil("\r\n\r\n"));
    admitted = next.Got.starts_with("HTTP/1.1 200");
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace torvelin::web::sse
