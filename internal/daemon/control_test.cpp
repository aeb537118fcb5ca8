#include "internal/daemon/control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "testing/temp_dir.h"

// The tests build requests and records with designated initializers naming only the fields a
// case needs; the other fields keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace torvelin::daemon {
namespace {

using testing::RunCommand;
using testing::TempDir;
using namespace std::chrono_literals;

class FakeActivity : public Activity {
 public:
  std::map<std::string, std::string> AdapterLastErrors() override { return {{"codex", "boom"}}; }
  std::map<std::string, std::string> AdapterStates() override { return {{"codex", "running"}}; }
  std::vector<base::JsonValue> DeferredMaterializations() override { return {}; }
  base::Result<int64_t> DropDeferredMaterializations(const std::string& agent,
                                                     const std::string& artifact_id) override {
    if (agent.empty()) return std::unexpected(base::NewError("agent required"));
    return static_cast<int64_t>(artifact_id.size());
  }
  base::Time LastActivity() override { return base::Time::Unix(1700000000, 0); }
  base::Result<Materialized> MaterializeConversationBranch(const std::string& artifact_id,
                                                           const std::string& agent,
                                                           const std::string& branch) override {
    return Materialized{"/x/" + artifact_id + "/" + agent + "/" + branch, true};
  }
  int64_t PendingImports() override { return 2; }
  std::vector<base::JsonValue> PendingProjects() override {
    base::JsonValue p;
    p.Add("id", base::JsonValue::String("p1"));
    return {p};
  }
  base::Result<int64_t> RefanOutByProject(const std::string& project_id) override {
    return project_id == "p1" ? 3 : 0;
  }
  bool SyncStructurallyDisabled() override { return true; }
  std::vector<base::JsonValue> SyncSuppressions() override { return {}; }
};

StatusInfo FixedInfo() {
  StatusInfo info;
  info.PID = 4242;
  info.StartedAt = base::Time::Unix(1700000000, 5);
  info.WatchedDir = "/watched";
  info.Version = "1.2.3";
  return info;
}

// A raw client socket connected to path, with a receive time-out so a broken server fails the
// test instead of hanging it.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << strerror(errno);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse and close before taking it all
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends one raw request and returns the raw answer, the connection closed afterwards.
std::string RawExchange(const std::string& path, std::string_view request) {
  int fd = Connect(path);
  std::thread writer([&] {
    SendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
  });
  std::string out = ReadToEnd(fd);
  writer.join();
  ::close(fd);
  return out;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { sock_ = dir_.Join("state/torvelind.sock"); }

  ControlServer& StartServer(ControlServerOptions opts = {}) {
    opts.Clock = &clock_;
    opts.Logger = &log_;
    server_ = std::make_unique<ControlServer>(sock_, FixedInfo(), activity_, opts);
    base::Error err = server_->Start();
    EXPECT_FALSE(err) << err.Message();
    return *server_;
  }

  CommandResult Send(const Request& req) {
    base::Result<CommandResult> r = SendCommandWithTimeout(sock_, 20s, req);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : CommandResult{};
  }

  // The error text of a failed command.
  std::string Refusal(const Request& req) {
    CommandResult r = Send(req);
    EXPECT_FALSE(r.OK);
    return r.Error;
  }

  TempDir dir_;
  std::string sock_;
  base::FakeClock clock_;
  base::CapturingLogger log_;
  Activity* activity_ = nullptr;
  std::unique_ptr<ControlServer> server_;
};

TEST_F(ControlServerTest, SocketIsPrivateAndStopRemovesIt) {
  ControlServer& server = StartServer();
  struct stat st;
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  CommandResult r = Send(Request{.Command = "stop"});
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Data.AsString(), "shutting down");
  server.Done().Wait();
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  server.Stop();  // a second stop does nothing

  base::Result<CommandResult> gone =
      SendCommandWithTimeout(sock_, 1s, Request{.Command = "status"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "connect to " + sock_ + ": dial unix " + sock_ +
                                        ": connect: no such file or directory");
}

TEST_F(ControlServerTest, StatusOverSocatAndPython) {
  FakeActivity activity;
  activity_ = &activity;
  StartServer();
  const std::string request = R"({"command":"status"})";
  const std::string commands[] = {
      "printf '%s\\n' '" + request + "' | socat -t5 - UNIX-CONNECT:'" + sock_ + "'",
      "/usr/bin/python3 -c 'import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
      "s.sendall(sys.argv[2].encode()+b\"\\n\")\nsys.stdout.write(s.makefile().read())' '" +
          sock_ + "' '" + request + "'",
  };
  for (const std::string& cmd : commands) {
    SCOPED_TRACE(cmd);
    std::string out;
    ASSERT_EQ(RunCommand(cmd, &out), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // exactly one line
    EXPECT_EQ(
        out,
        "{\"ok\":true,\"data\":{\"pid\":4242,\"startedAt\":\"2023-11-14T22:13:20.000000005Z\","
        "\"watchedDir\":\"/watched\",\"version\":\"1.2.3\",\"lastActivity\":"
        "\"2023-11-14T22:13:20Z\",\"pendingImports\":2,\"adapterStates\":{\"codex\":"
        "\"running\"},\"adapterLastErrors\":{\"codex\":\"boom\"},\"pendingProjects\":[{\"id\":"
        "\"p1\"}],\"syncDisabledReason\":\"no sync rules are configured, so nothing is "
        "copied between agents on this device\"}}\n");
  }
}

TEST_F(ControlServerTest, StatusPressureEvidenceAndDeviceID) {
  ControlServer& server = StartServer();
  std::atomic<int> evidence_calls = 0;
  server.SetPressureProvider([] {
    return StorePressure{.StoreBytes = 10, .OverEmergency = true, .WatermarkUnreachable = true};
  });
  server.SetSyncEvidenceProvider([&](const base::Context& ctx) {
    ++evidence_calls;
    EXPECT_TRUE(ctx.Deadline().has_value());
    return SyncEvidenceStatus{.RemoteAvailable = false, .Remote = {}, .Outbox = {.Pending = 4}};
  });
  server.SetLocalDeviceID("dev-1");
  server.SetLocalDeviceID("");  // ignored

  CommandResult plain = Send(Request{.Command = "status"});
  ASSERT_TRUE(plain.OK);
  EXPECT_EQ(evidence_calls, 0);
  EXPECT_EQ(plain.Data.Find("syncEvidence"), nullptr);
  EXPECT_EQ(plain.Data.Find("localDeviceId")->AsString(), "dev-1");
  EXPECT_EQ(plain.Data.Find("storeBytes")->NumberText(), "10");
  EXPECT_TRUE(plain.Data.Find("storeWatermarkUnreachable")->AsBool());
  EXPECT_EQ(plain.Data.Find("overHighWatermark"), nullptr);
  EXPECT_EQ(plain.Data.Find("lastActivity"), nullptr);  // no activity provider

  CommandResult with = Send(Request{.Command = "status", .IncludeSyncEvidence = true});
  ASSERT_TRUE(with.OK);
  EXPECT_EQ(evidence_calls, 1);
  const base::JsonValue* ev = with.Data.Find("syncEvidence");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(base::EncodeJson(*ev).value(),
            R"({"remoteAvailable":false,"outbox":{"available":false,"pending":4,)"
            R"("oldestPendingPresent":false,"oldestPendingAgeSeconds":0}})");
}

TEST_F(ControlServerTest, CommandTable) {
  ControlServer& server = StartServer();
  // Nothing wired: every command answers its fixed text.
  struct Unwired {
    Request Req;
    std::string Text;
  };
  const Unwired unwired[] = {
      {{.Command = "reload"}, "no reloader wired"},
      {{.Command = "backfill"}, "backfill is not wired (daemon may be in a degraded state)"},
      {{.Command = "refanout"}, "no activity provider wired (daemon may be in a degraded state)"},
      {{.Command = "materialize"},
       "no activity provider wired (daemon may be in a degraded state)"},
      {{.Command = "deferred-drop"},
       "no activity provider wired (daemon may be in a degraded state)"},
      {{.Command = "native-restore"}, "native restore controller unavailable"},
      {{.Command = "project-remove"}, "project controller unavailable"},
      {{.Command = "web-issue-token"}, "web UI not running"},
      {{.Command = "web-issue-bootstrap-file"}, "web UI not running"},
      {{.Command = "web-revoke-sessions"}, "web UI not running"},
      {{.Command = "device-transition-submit"}, "device transition service unavailable"},
      {{.Command = "generation-activation-request"}, "generation activation driver unavailable"},
      {{.Command = "remote-trust-anchor"}, "remote plugin not configured"},
      {{.Command = "remote-join-list"}, "remote plugin not configured"},
      {{.Command = "STOP"}, "unknown command: STOP"},
      {{.Command = "frobnicate"}, "unknown command: frobnicate"},
  };
  for (const Unwired& c : unwired) {
    SCOPED_TRACE(c.Req.Command);
    EXPECT_EQ(Refusal(c.Req), c.Text);
  }

  std::vector<std::string> removed;
  std::atomic<int> activations = 0;
  server.SetReloader(
      [] { return base::Result<base::RawJSON>(base::RawJSON{R"({"changed":[]})"}); });
  server.SetBackfillRunner([](const std::vector<std::string>& agents, int64_t depth,
                              const std::string& scope,
                              bool dry_run) -> base::Result<base::RawJSON> {
    if (base::Error err = ValidateBackfillScope(scope, false)) return std::unexpected(err);
    return base::RawJSON{
        fmt::format(R"({{"agents":{},"depth":{},"dry":{}}})", agents.size(), depth, dry_run)};
  });
  server.SetProjectRemover([&](const std::string& id) {
    removed.push_back(id);
    return id == "bad" ? base::NewError("project: not found") : base::Error();
  });
  server.SetWebTokenIssuer([] { return base::Result<std::string>("http://127.0.0.1:1/t"); });
  server.SetWebBootstrapFileIssuer(
      [] { return base::Result<std::string>(std::unexpected(base::NewError("no dir"))); });
  server.SetWebSessionRevoker([] { return int64_t{5}; });
  server.SetDeviceTransitionSubmitter([](const base::Context&, std::vector<uint8_t> plan) {
    return plan == std::vector<uint8_t>{1, 2, 3} ? base::Error() : base::NewError("bad plan");
  });
  server.SetGenerationActivationRequester([&] { ++activations; });
  // The join commands reach one hook with the request as sent.
  server.SetAccountJoiner(
      [](const base::Context&, const Request& req) -> base::Result<base::RawJSON> {
        if (req.JoinRequestID == "gone") return std::unexpected(base::NewError("no such request"));
        return base::RawJSON{
            fmt::format(R"({{"{}":"{}{}"}})", req.Command, req.JoinRequestID, req.PlanBlob.size())};
      });
  server.SetNativeRestorer([](const base::Context& ctx, const std::string& backup,
                              const std::string& agent) -> base::Result<base::RawJSON> {
    EXPECT_FALSE(ctx.Deadline().has_value());
    return base::RawJSON{fmt::format(R"({{"preRestoreDir":"{}-{}","files":[]}})", backup, agent)};
  });

  struct Wired {
    Request Req;
    bool Ok;
    std::string Out;  // the data's JSON when ok, else the error text
  };
  const Wired wired[] = {
      {{.Command = "reload"}, true, R"({"changed":[]})"},
      {{.Command = "backfill", .Agents = {"a", "b"}, .Depth = 7, .DryRun = true},
       true,
       R"({"agents":2,"depth":7,"dry":true})"},
      {{.Command = "backfill", .Scope = "cloud"},
       false,
       "cloud backfill is disabled (sync.cloudBackfill=false) and is reserved for a future "
       "release; only --scope local is available"},
      {{.Command = "project-remove"}, false, "project id is required"},
      {{.Command = "project-remove", .ProjectID = "p9"}, true, R"({"removed":"p9"})"},
      {{.Command = "project-remove", .ProjectID = "bad"}, false, "project: not found"},
      {{.Command = "web-issue-token"}, true, R"({"url":"http://127.0.0.1:1/t"})"},
      {{.Command = "web-issue-bootstrap-file"}, false, "no dir"},
      {{.Command = "web-revoke-sessions"}, true, R"({"revoked":5})"},
      {{.Command = "device-transition-submit"}, false, "signed transition plan is required"},
      {{.Command = "device-transition-submit", .PlanBlob = {1, 2, 3}},
       true,
       R"("device transition accepted")"},
      {{.Command = "device-transition-submit", .PlanBlob = {9}}, false, "bad plan"},
      {{.Command = "generation-activation-request"}, true, R"("generation activation requested")"},
      {{.Command = "remote-join-request"}, false, "join request is required"},
      {{.Command = "remote-join-request", .PlanBlob = {7, 7}},
       true,
       R"({"remote-join-request":"2"})"},
      {{.Command = "remote-join-list"}, true, R"({"remote-join-list":"0"})"},
      {{.Command = "remote-join-approve"}, false, "join request id is required"},
      {{.Command = "remote-join-approve", .JoinRequestID = "join-4"},
       true,
       R"({"remote-join-approve":"join-40"})"},
      {{.Command = "remote-join-approve", .JoinRequestID = "gone"}, false, "no such request"},
      {{.Command = "native-restore", .Agent = "codex", .BackupID = "b1"},
       true,
       R"({"preRestoreDir":"b1-codex","files":[]})"},
  };
  for (const Wired& c : wired) {
    SCOPED_TRACE(base::EncodeJson(c.Req).value());
    CommandResult r = Send(c.Req);
    EXPECT_EQ(r.OK, c.Ok);
    EXPECT_EQ(c.Ok ? base::EncodeJson(r.Data).value() : r.Error, c.Out);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"p9", "bad"}));
  EXPECT_EQ(activations, 1);
}

TEST_F(ControlServerTest, ActivityCommands) {
  FakeActivity activity;
  activity_ = &activity;
  StartServer();
  struct Case {
    Request Req;
    bool Ok;
    std::string Out;
  };
  const Case cases[] = {
      {{.Command = "refanout", .ProjectID = "p1"}, true, R"({"refanouted":3})"},
      {{.Command = "materialize", .ArtifactID = "a1", .Agent = "codex", .Branch = "main"},
       true,
       R"({"path":"/x/a1/codex/main","materialized":true})"},
      {{.Command = "deferred-drop", .ArtifactID = "abcd", .Agent = "codex"},
       true,
       R"({"dropped":4})"},
      {{.Command = "deferred-drop"}, false, "agent required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Req.Command);
    CommandResult r = Send(c.Req);
    EXPECT_EQ(r.OK, c.Ok);
    EXPECT_EQ(c.Ok ? base::EncodeJson(r.Data).value() : r.Error, c.Out);
  }
}

TEST_F(ControlServerTest, MalformedRequests) {
  StartServer();
  EXPECT_EQ(RawExchange(sock_, "{bad\n"),
            "{\"ok\":false,\"error\":\"parse request: invalid character 'b' looking for "
            "beginning of object key string\"}\n");
  EXPECT_EQ(RawExchange(sock_, "{\"command\":5}\n")
                .rfind("{\"ok\":false,\"error\":\"parse request: json: cannot unmarshal number", 0),
            0u);
  // A valid request without its line feed, then the write side closed: no answer.
  EXPECT_EQ(RawExchange(sock_, R"({"command":"status"})"), "");
}

TEST_F(ControlServerTest, RequestSizeLimit) {
  StartServer();
  // Exactly the limit, line feed included, is served.
  const std::string head = R"({"command":"status","agent":")";
  std::string at_limit =
      head + std::string(kMaxControlRequestBytes - head.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(at_limit.size(), kMaxControlRequestBytes);
  std::string answer = RawExchange(sock_, at_limit);
  EXPECT_EQ(answer.rfind("{\"ok\":true,", 0), 0u) << answer.substr(0, 200);

  const std::string refused = "{\"ok\":false,\"error\":\"control request exceeds size limit\"}\n";
  std::string over = at_limit;
  over.insert(over.size() - 3, "a");
  EXPECT_EQ(RawExchange(sock_, over), refused);
  EXPECT_EQ(RawExchange(sock_, std::string(13 * 1024 * 1024, 'x') + "\n"), refused);
  EXPECT_TRUE(Send(Request{.Command = "status"}).OK);  // the server still answers
}

TEST_F(ControlServerTest, ConnectionsTogetherHoldBoundedRequestBytes) {
  ControlServerOptions opts;
  opts.MaxBufferedBytes = 0;  // the floor: one whole request
  ControlServer& server = StartServer(opts);
  // One client holds most of a request. The socket buffers may still hold its last few hundred
  // KiB: until the server has read them, the next request could take the room and the large one
  // would be refused instead.
  int big = Connect(sock_);
  SendAll(big, std::string(kMaxControlRequestBytes - 1000, 'x'));
  const size_t held = kMaxControlRequestBytes - 1000;
  for (int i = 0; i < 1000 && server.BufferedRequestBytes() < held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.BufferedRequestBytes(), held);

  const std::string head = R"({"command":"status","agent":")";
  const std::string mib = head + std::string(1024 * 1024, 'a') + "\"}\n";
  EXPECT_EQ(RawExchange(sock_, mib),
            "{\"ok\":false,\"error\":\"control server busy: requests in flight hold too much "
            "memory; try again\"}\n");
  EXPECT_EQ(log_.Find("control: request refused, requests in flight hold too much memory").size(),
            1u);

  // Once the large request is answered its bytes are free again.
  SendAll(big, "\n");
  EXPECT_NE(ReadToEnd(big), "");
  ::close(big);
  std::string answer = RawExchange(sock_, mib);
  EXPECT_EQ(answer.rfind("{\"ok\":true,", 0), 0u) << answer.substr(0, 200);
}

TEST_F(ControlServerTest, ParallelLargeRequestsShareOneBound) {
  // Sixteen clients at once, each with a request of 6 MiB whose line feed has not come yet: the
  // default budget (two whole requests, 24 MiB) holds at most four of them, whatever the order in
  // which the server reads them. Without the shared bound all sixteen would be held (96 MiB).
  StartServer();
  constexpr int kClients = 16;
  const std::string head = R"({"command":"status","agent":")";
  const std::string body = head + std::string((6 << 20) - head.size() - 3, 'a') + "\"}";
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) fds.push_back(Connect(sock_));
  for (int fd : fds) senders.emplace_back([&body, fd] { SendAll(fd, body); });
  for (std::thread& t : senders) t.join();

  // A socket buffer keeps at most a few hundred KiB of a request from the server, so each
  // request held counts more than 5.5 MiB: at least twelve are refused. Wait for twelve answers.
  const std::string busy =
      "{\"ok\":false,\"error\":\"control server busy: requests in flight hold too much memory; "
      "try again\"}\n";
  std::vector<bool> answered(kClients, false);
  int refused = 0;
  while (refused < 12) {
    std::vector<pollfd> ready;
    for (int i = 0; i < kClients; ++i) {
      if (!answered[i]) ready.push_back({fds[i], POLLIN, 0});
    }
    // No answer within 30 s: the requests were all held.
    ASSERT_GT(::poll(ready.data(), ready.size(), 30000), 0) << refused << " refused";
    for (int i = 0, r = 0; i < kClients; ++i) {
      if (answered[i]) continue;
      if (ready[r++].revents == 0) continue;
      answered[i] = true;
      EXPECT_EQ(ReadToEnd(fds[i]), busy);
      ++refused;
    }
  }
  // The others were held: each is answered once its line ends (one more may still be refused).
  int served = 0;
  for (int i = 0; i < kClients; ++i) {
    if (answered[i]) continue;
    SendAll(fds[i], "\n");
    std::string answer = ReadToEnd(fds[i]);
    if (answer == busy) {
      ++refused;
    } else {
      EXPECT_EQ(answer.rfind("{\"ok\":true,", 0), 0u) << answer.substr(0, 200);
      ++served;
    }
  }
  for (int fd : fds) ::close(fd);
  // Requests read at the same moment can each find the room the others hold for now and all be
  // refused, so fewer than four may be held in the end; never none.
  EXPECT_GE(served, 1);
  EXPECT_EQ(served + refused, kClients);
  EXPECT_EQ(log_.Find("control: request refused, requests in flight hold too much memory").size(),
            static_cast<size_t>(refused));
}

TEST_F(ControlServerTest, SlowClientIsCutAtItsDeadline) {
  ControlServerOptions opts;
  opts.ReadTimeout = 3s;
  StartServer(opts);
  int slow = Connect(sock_);
  SendAll(slow, R"({"command":)");  // half a line, and then nothing
  clock_.BlockUntilTimers(1);       // its read deadline is armed
  clock_.Advance(3s);
  EXPECT_EQ(ReadToEnd(slow), "");  // cut without an answer
  ::close(slow);
  // Logged by the connection's task once the cut has woken it.
  for (int i = 0; i < 2000 && log_.Find("control: request not received in time").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_.Find("control: request not received in time").size(), 1u);
}

// Clients that connect and send nothing take every slot; the clock stands still, so no deadline
// frees one. A waiting client still gets its answer: the connections that have delivered the
// least give way, idle ones before one that has sent half its request, the oldest first.
TEST_F(ControlServerTest, WaitingClientTakesTheSlotOfAnUnfinishedRequest) {
  ControlServerOptions opts;
  opts.MaxConnections = 3;
  StartServer(opts);
  constexpr std::string_view kHead = R"({"command":)";
  int half = Connect(sock_);
  SendAll(half, kHead);
  while (server_->BufferedRequestBytes() < kHead.size()) std::this_thread::yield();

  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(Connect(sock_));
  base::Result<CommandResult> status =
      SendCommandWithTimeout(sock_, 20s, Request{.Command = "status"});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(status->OK);

  // Two idle clients made room for the last two, the third for the status request.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadToEnd(idle[i]), "") << "idle client " << i;
  EXPECT_EQ(log_.Find("control: unfinished request dropped, another client is waiting").size(), 3u);
  EXPECT_TRUE(log_.Find("control: request not received in time").empty());
  // The half-sent request kept its slot and is answered once complete.
  SendAll(half, "\"status\"}\n");
  EXPECT_NE(ReadToEnd(half).find(R"("ok":true)"), std::string::npos);
  ::close(half);
  for (int fd : idle) ::close(fd);
}

TEST_F(ControlServerTest, PeerOfAnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  StartServer();
  // Open the way for the other uid, so that the server's own peer check is what refuses it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.Join("state").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock_.c_str(), 0666), 0);
  std::string out;
  ASSERT_EQ(RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c "
                       "'import socket,sys\ns=socket.socket(socket.AF_UNIX)\n"
                       "s.connect(sys.argv[1])\nd=b\"\"\ntry:\n"
                       " s.sendall(b\"{\\\"command\\\":\\\"status\\\"}\\n\")\n"
                       " d=s.recv(100)\nexcept (ConnectionResetError, BrokenPipeError):\n pass\n"
                       "print(\"answer:\", len(d))' '" +
                           sock_ + "'",
                       &out),
            0);
  EXPECT_EQ(out, "answer: 0\n");
  auto refused = log_.Find("control: refused connection from another user");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(*refused[0].Attr("peer_uid")->Get<int64_t>(), 65534);
  EXPECT_TRUE(Send(Request{.Command = "status"}).OK);
}

TEST_F(ControlServerTest, StartFailures) {
  testing::WriteFileOrDie(dir_.Join("file"), "x");
  ControlServer server(dir_.Join("file/torvelind.sock"), FixedInfo(), nullptr,
                       {.Clock = &clock_, .Logger = &log_});
  base::Error err = server.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("daemon: mkdir control dir: ", 0), 0u) << err.Message();

  ControlServer too_long(dir_.Join(std::string(120, 'a')), FixedInfo(), nullptr,
                         {.Clock = &clock_, .Logger = &log_});
  err = too_long.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("daemon: bind control socket: ", 0), 0u) << err.Message();
}

TEST(ControlClientTest, TimeoutMustBePositive) {
  for (base::Duration d : {base::Duration(0), base::Duration(-1)}) {
    base::Result<CommandResult> r = SendCommandWithTimeout("/nonexistent/sock", d, Request{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "control command timeout must be positive");
  }
}

TEST(ControlClientTest, BackfillScopes) {
  struct Case {
    std::string Scope;
    bool Cloud;
    std::string Want;  // "" = accepted
  };
  const Case cases[] = {
      {"", false, ""},
      {"local", true, ""},
      {"cloud", true,
       "sync.cloudBackfill is enabled, but cloud backfill is not implemented in this daemon "
       "version; only --scope local is available"},
      {"cloud", false,
       "cloud backfill is disabled (sync.cloudBackfill=false) and is reserved for a future "
       "release; only --scope local is available"},
      {"Local\n", false, "unknown backfill scope \"Local\\n\" (expected local or cloud)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Scope);
    base::Error err = ValidateBackfillScope(c.Scope, c.Cloud);
    EXPECT_EQ(err ? err.Message() : "", c.Want);
  }
}

}  // namespace
}  // namespace torvelin::daemon
