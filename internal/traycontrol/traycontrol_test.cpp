/*
 * Checks the control protocol at two levels: the mapping from request to answer as a plain
 * function call, then a running Server reached over real Unix sockets in a temporary folder. The
 * socket tests share a fixture and small client helpers that connect, send and read until the
 * server hangs up. The deadline is tested by stepping a fake clock, so its 3 s pass without
 * waiting.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/platform/unique_fd.h"
#include "internal/traycontrol/protocol.h"
#include "internal/traycontrol/server.h"
#include "testing/temp_dir.h"

namespace torvelin::traycontrol {
namespace {

std::string Encode(const Response& r) { return base::EncodeJson(r).value(); }

TEST(Answer, RequestsAndTheirAnswers) {
  // Compared byte for byte, so key order counts and a refusal must leave out its empty version and
  // zero pid.
  const std::string ok = R"({"ok":true,"version":"v9","pid":42})";
  const std::string invalid = R"({"ok":false,"error":"invalid request"})";
  const std::string unknown = R"({"ok":false,"error":"unknown command"})";
  struct Case {
    std::string Line;
    std::string Answer;
    bool Quit;
  } cases[] = {
      {"{\"command\":\"status\"}\n", ok, false},
      {"{\"command\":\"quit-for-update\"}\n", ok, true},
      {"{\"Command\":\"status\"}\n", ok, false},             // keys match without case
      {"{\"command\":\"status\"} trailing {\n", ok, false},  // only the first value counts
      {"{\"command\":\"STATUS\"}\n", unknown, false},
      {"{\"command\":\"\"}\n", unknown, false},
      {"null\n", unknown, false},
      {"{}\n", unknown, false},
      {"{\"command\":\"status\",\"extra\":1}\n", invalid, false},
      {"{\"command\":7}\n", invalid, false},
      {"{\"command\":\"status\"\n", invalid, false},
      {"[1]\n", invalid, false},
      {"\n", invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    Reply r = Answer(c.Line, "v9", 42);
    EXPECT_EQ(Encode(r.Body), c.Answer);
    EXPECT_EQ(r.Quit, c.Quit);
  }
}

// A client connection to the server's socket.
platform::UniqueFd Dial(const std::string& path) {
  // A failed connect is reported with EXPECT because a fatal ASSERT cannot stand in a function
  // that returns a value. The zeroed address supplies the NUL after the path.
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0)
      << std::strerror(errno);
  return fd;
}

void Send(int fd, std::string_view data) {
  // A short send fails the test too. MSG_NOSIGNAL turns a closed peer into an error instead of a
  // SIGPIPE.
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Everything the server writes until it closes the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  // Reads until recv gives 0 or an error, so it blocks for as long as the server keeps the
  // connection open.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  std::string Sock() const { return dir_.Join("state/torvelintray.sock"); }

  testing::TempDir dir_;
  base::FakeClock clock_;
  // Atomic because the quit callback runs on a server task while the test thread polls.
  std::atomic<int> quits_{0};
};

TEST_F(ServerTest, ServesOneExchangePerConnectionAndQuitsAfterAnswering) {
  Server server(
      Sock(), "v1.2.3", [this] { quits_.fetch_add(1); },
      Server::Options{.Clock = &clock_, .Log = &base::DiscardLogger(), .PID = 77});
  ASSERT_FALSE(server.Start());

  struct stat st{};
  ASSERT_EQ(::lstat(Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second request on the same connection is never answered.
  platform::UniqueFd c = Dial(Sock());
  Send(c.get(), "{\"command\":\"status\"}\n{\"command\":\"quit-for-update\"}\n");
  EXPECT_EQ(ReadToEnd(c.get()), "{\"ok\":true,\"version\":\"v1.2.3\",\"pid\":77}\n");

  // Lines at the limit: 4,096 bytes with the line feed are read, 4,097 are not.
  const std::string head = "{\"command\":\"status\"}";
  for (auto [size, want] : {std::pair{kMaxRequestBytes, true}, {kMaxRequestBytes + 1, false}}) {
    SCOPED_TRACE(size);
    platform::UniqueFd l = Dial(Sock());
    // Spaces pad the line to size: head is 20 bytes and the line feed 1, so 4,096 takes 4,075
    // spaces. JSON ignores them, which leaves length as the only reason for a refusal.
    Send(l.get(), head + std::string(size - head.size() - 1, ' ') + "\n");
    EXPECT_EQ(ReadToEnd(l.get()).starts_with("{\"ok\":true"), want);
  }

  platform::UniqueFd q = Dial(Sock());
  Send(q.get(), "{\"command\":\"quit-for-update\"}\n");
  EXPECT_EQ(ReadToEnd(q.get()), "{\"ok\":true,\"version\":\"v1.2.3\",\"pid\":77}\n");
  // The client can see the connection close before the quit task has run, so this polls for about
  // 2 s.
  for (int i = 0; i < 2000 && quits_.load() == 0; ++i) ::usleep(1000);
  EXPECT_EQ(quits_.load(), 1);

  ASSERT_FALSE(server.Close());
  EXPECT_NE(::lstat(Sock().c_str(), &st), 0);
  ASSERT_FALSE(server.Close());  // closing twice does nothing
}

TEST_F(ServerTest, ALineWithoutLineFeedIsRefusedAtTheDeadline) {
  Server server(Sock(), "v1", nullptr, Server::Options{.Clock = &clock_});
  ASSERT_FALSE(server.Start());
  platform::UniqueFd c = Dial(Sock());
  Send(c.get(), "{\"command\":\"status\"}");
  // Advancing before Handle has set its timer would leave that timer counting from the later time,
  // and the read below would hang.
  clock_.BlockUntilTimers(1);  // the connection is being served
  clock_.Advance(kConnectionDeadline);
  EXPECT_EQ(ReadToEnd(c.get()), "{\"ok\":false,\"error\":\"invalid request\"}\n");

  // A peer that closes its side before the line feed gets the refusal.
  platform::UniqueFd h = Dial(Sock());
  Send(h.get(), "{\"command\":\"status\"}");
  ::shutdown(h.get(), SHUT_WR);
  // SHUT_WR ends only the client's sending half: the server reads end of stream with no clock
  // step, and the refusal can still come back.
  EXPECT_EQ(ReadToEnd(h.get()), "{\"ok\":false,\"error\":\"invalid request\"}\n");
}

TEST_F(ServerTest, ASocketLeftBehindIsReplacedAndAFailedStartLeavesNone) {
  // What a tray that did not end in order leaves: a socket node nobody listens on.
  ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
  {
    platform::UniqueFd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, Sock().data(), Sock().size());
    // Closing a bound Unix socket does not remove its node, so the path stays taken after this
    // block and a plain bind there would fail with EADDRINUSE.
    ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  }
  Server next(Sock(), "v2", nullptr);
  ASSERT_FALSE(next.Start());
  platform::UniqueFd c = Dial(Sock());
  Send(c.get(), "{\"command\":\"status\"}\n");
  // Only the beginning is compared, since the pid here is the test process's own.
  EXPECT_TRUE(ReadToEnd(c.get()).starts_with("{\"ok\":true,\"version\":\"v2\""));
  ASSERT_FALSE(next.Close());

  // A socket path too long for the address: the start fails, nothing is left.
  std::string long_path = dir_.Join(std::string(120, 'x'));
  // 120 characters plus the folder exceed the 108 bytes of sun_path on Linux; Start returns EINVAL
  // before it makes a socket.
  Server too_long(long_path, "v3", nullptr);
  base::Error err = too_long.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen unix " + long_path + ": bind: invalid argument");
  struct stat st{};
  EXPECT_NE(::lstat(long_path.c_str(), &st), 0);
}

}  // namespace
}  // namespace torvelin::traycontrol
