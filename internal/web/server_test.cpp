/*
 * Exercises the listener pairing and the whole server over real loopback sockets. NewListener is
 * checked for its refusals and for failing, rather than leaving out a second family, when that
 * port is held. The server tests run Start on a thread of its own, since it blocks until its
 * context ends, wait for the port to appear, talk to the server and cancel before joining. Running
 * wraps that sequence with a fake clock, and TestClient speaks plain HTTP text with deadlines in
 * real time.
 */
#include "internal/web/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace torvelin::web {
namespace {

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

using namespace std::chrono_literals;

// A listening socket of this test on [::1]:port (0: any), or an invalid fd without IPv6.
platform::UniqueFd HoldV6(int port, int* bound) {
  // A failure to create, bind or listen gives an invalid fd and leaves *bound untouched, so
  // callers check Valid first.
  platform::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return platform::UniqueFd();
  }
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(a.sin6_port);
  return fd;
}

TEST(NewListenerTest, RefusesOtherBindsAndPortsOutOfRange) {
  struct Case {
    std::string Bind;
    int64_t Port;
    std::string Err;
  } cases[] = {
      {"localhost", 0,
       "web: bind \"localhost\": only loopback (127.0.0.1 or ::1) is supported in V1; LAN access "
       "deferred to V2 with mDNS + passkey + cert provisioning"},
      {"0.0.0.0", 0, ""},
      {"127.0.0.1", 65536, "web: port 65536 out of range [0, 65535]"},
      {"127.0.0.1", -1, "web: port -1 out of range [0, 65535]"},
  };
  for (const Case& c : cases) {
    auto l = NewListener(c.Bind, c.Port);
    ASSERT_FALSE(l) << c.Bind;
    // An empty Err asks just that the bind is refused, whatever the text.
    if (!c.Err.empty()) {
      EXPECT_EQ(l.error().Message(), c.Err);
    }
  }
}

TEST(NewListenerTest, BothFamiliesOnOnePortAndAHeldSecondFamilyIsNeverLeftOut) {
  auto l = NewListener("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(l->V4);
  // l->V6 may rightly be absent on a host without IPv6, so a probe decides whether the rest can be
  // tested; its port is released before going on.
  int probe_port = 0;
  platform::UniqueFd probe = HoldV6(0, &probe_port);
  if (!probe.Valid()) GTEST_SKIP() << "no IPv6 loopback here";
  probe.Reset();
  ASSERT_TRUE(l->V6);
  EXPECT_EQ(l->V4->Port(), l->V6->Port());

  // [::1]:P held: a fixed port fails with the bind error of the second family...
  int held_port = 0;
  platform::UniqueFd held = HoldV6(0, &held_port);
  ASSERT_TRUE(held.Valid());
  auto fixed = NewListener("127.0.0.1", held_port);
  ASSERT_FALSE(fixed);
  EXPECT_TRUE(
      fixed.error().Message().starts_with("web: bind [::1]:" + std::to_string(held_port) + ": "))
      << fixed.error().Message();
  // ...and 127.0.0.1:P is free again afterwards.
  auto v4 = httpserver::TCPListener::Listen("127.0.0.1", held_port);
  EXPECT_TRUE(v4) << v4.error().Message();
}

TEST(ServerTest, StartsOnceIssuesAfterBindingAndWritesPortInfo) {
  testing::TempDir tmp;
  Options o;
  o.PortInfoDir = tmp.path();
  o.Version = "9.9";
  EXPECT_EQ(NewServer(Options{}).error().Message(), "web: NewServer requires Options.PortInfoDir");
  auto s = NewServer(o);
  ASSERT_TRUE(s);
  Server& srv = **s;
  EXPECT_EQ(srv.Origin(), "");
  EXPECT_EQ(srv.IssueTokenURL().error().Message(), "web: cannot issue token before listener binds");
  EXPECT_EQ(srv.IssueBootstrapFile().error().Message(),
            "web: cannot issue bootstrap before listener binds");
  // 9 characters of "torvelin-", 26 of the ID and 10 of ".localhost" make 45.
  EXPECT_EQ(srv.Inst().Hostname.size(), 45u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  std::thread run([&] { result = srv.Start(ctx); });
  for (int i = 0; i < 500 && srv.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(srv.Port(), 0);
  EXPECT_EQ(srv.Start(ctx).Message(), "web: Server.Start called more than once");
  auto url = srv.IssueTokenURL();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with(srv.Origin() + "/?bootstrap="));
  // The query prefix "/?bootstrap=" takes 12 characters and the token 66.
  EXPECT_EQ(url->size(), srv.Origin().size() + 12 + 66);
  // Start stores the port before it writes the file, so a visible port does not mean the file is
  // there yet.
  for (int i = 0; i < 500 && !Exists(tmp.Join("portinfo.json")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto info = ReadPortInfo(tmp.Join("portinfo.json"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Port, srv.Port());
  EXPECT_EQ(info->Origin, srv.Origin());
  EXPECT_EQ(info->Version, "9.9");
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Join("portinfo.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  cancel();
  run.join();
  // A cancelled context is an ordinary end and gives an empty error; portinfo.json is left in
  // place.
  EXPECT_TRUE(result.Ok()) << result.Message();
  EXPECT_TRUE(Exists(tmp.Join("portinfo.json")));
}

// A client socket of this test on 127.0.0.1.
class TestClient {
 public:
  explicit TestClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Connected() const { return connected_; }
  void Send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a failed expectation
    // instead of a SIGPIPE that ends the test program.
    EXPECT_EQ(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // One whole answer (its header and a Content-Length body), or what came before the server
  // closed or within passed.
  std::string ReadAnswer(std::chrono::seconds within = 30s) {
    // One deadline for the whole answer, on the real clock, so a FakeClock that stands still
    // cannot stall the wait.
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (size_t head = got_.find("\r\n\r\n"); head != std::string::npos) {
        size_t length = 0;
        if (size_t cl = got_.find("Content-Length: "); cl != std::string::npos && cl < head) {
          length = std::stoul(got_.substr(cl + 16));
        }
        // With the blank line found at 80 and a length of 16, the answer is 80 + 4 + 16 = 100
        // bytes; with fewer, the loop reads on.
        if (got_.size() >= head + 4 + length) {
          std::string answer = got_.substr(0, head + 4 + length);
          // Bytes past the answer stay in got_ for the next call on the same connection.
          got_.erase(0, answer.size());
          return answer;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return std::exchange(got_, "");
  }

 private:
  platform::UniqueFd fd_;
  bool connected_ = false;
  std::string got_;
};

// A started server on a fake clock (no read deadline or idle time ever passes on its own).
struct Running {
  Running() {
    Options o;
    o.PortInfoDir = Tmp.path();
    o.Clock = &Clock;
    auto made = NewServer(o);
    EXPECT_TRUE(made);
    Srv = std::move(*made);
    auto [c, stop] = base::WithCancel(base::Background());
    Cancel = stop;
    Run = std::thread([this, ctx = c] { EXPECT_FALSE(Srv->Start(ctx)); });
    for (int i = 0; i < 500 && Srv->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // Start uses Srv, Clock and Tmp until it returns, so the thread is joined here, before the
  // members are destroyed.
  ~Running() {
    Cancel();
    Run.join();
  }
  // Tmp and Clock stand before Srv, so they are destroyed after the server that uses them.
  testing::TempDir Tmp;
  base::FakeClock Clock;
  std::unique_ptr<Server> Srv;
  std::function<void()> Cancel;
  std::thread Run;
};

// More clients without a session than the connection cap, idle after one health probe or
// never finishing their header, do not keep out a logged-in client: the newcomer makes room by
// closing the oldest of them, and the logged-in connection, once idle, outlasts them.
TEST(ServerTest, ConnectionsWithoutASessionMakeRoomForALoggedInOne) {
  struct Case {
    std::string Name;
    bool Finish;  // a whole /healthz request, answered, then idle; else a header left open
  } cases[] = {{"idle keep-alive probes", true}, {"headers trickling", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::unique_ptr<TestClient>> crowd;
    {
      Running r;
      ASSERT_NE(r.Srv->Port(), 0);
      const int port = r.Srv->Port();
      const std::string probe =
          fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
      auto fill = [&](int n) {
        for (int i = 0; i < n; ++i) {
          auto client = std::make_unique<TestClient>(port);
          ASSERT_TRUE(client->Connected());
          client->Send(c.Finish ? probe + "\r\n" : probe);
          // Of 130 clients the first 128 are awaited, the two past the cap are not. In the second
          // crowd the slots are already full, so those answers depend on older connections being
          // shed.
          if (c.Finish && i < kConnectionSlots) {
            ASSERT_TRUE(client->ReadAnswer().starts_with("HTTP/1.1 200")) << i;
          }
          // Keeps the socket open, since a closed client would give its slot back by itself.
          crowd.push_back(std::move(client));
        }
      };
      fill(kConnectionSlots + 2);
      auto session = r.Srv->Sessions().Create("local");
      ASSERT_TRUE(session);
      // The /api/ routes need the instance host name, and the cookie's valid session is what marks
      // the connection trusted.
      const std::string ask =
          fmt::format("GET /api/auth/session HTTP/1.1\r\nHost: {}:{}\r\nCookie: {}={}\r\n\r\n",
                      r.Srv->Inst().Hostname, port, kSessionCookie, session->ID);
      TestClient owner(port);
      ASSERT_TRUE(owner.Connected());
      owner.Send(ask);
      std::string answer = owner.ReadAnswer();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      // Another crowd arrives; the idle logged-in connection is not the one that goes.
      fill(kConnectionSlots + 2);
      // Same socket as before: a shed connection could not answer, so a 200 shows that it kept its
      // slot through 130 newcomers.
      owner.Send(ask);
      answer = owner.ReadAnswer();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      crowd.clear();  // before the shutdown: requests still reading would hold its grace
    }
  }
}

}  // namespace
}  // namespace torvelin::web
