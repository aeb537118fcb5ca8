#include "internal/web/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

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
    if (!c.Err.empty()) {
      EXPECT_EQ(l.error().Message(), c.Err);
    }
  }
}

TEST(NewListenerTest, BothFamiliesOnOnePortAndAHeldSecondFamilyIsNeverLeftOut) {
  auto l = NewListener("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(l->V4);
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
  EXPECT_EQ(url->size(), srv.Origin().size() + 12 + 66);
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
  EXPECT_TRUE(result.Ok()) << result.Message();
  EXPECT_TRUE(Exists(tmp.Join("portinfo.json")));
}

}  // namespace
}  // namespace torvelin::web
