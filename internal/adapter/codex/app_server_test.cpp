#include "internal/adapter/codex/app_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/adapter/codex/adapter.h"
#include "internal/base/clock.h"
#include "internal/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

// A stand-in for `codex app-server`. Its behaviour comes from its file name's first word:
//   ok      answers every request (after a notification of its own) and exits at end of input
//   error   answers thread/resume with an error
//   stringid answers thread/resume with the id as a JSON string, then waits for more input
//   hang    answers everything, starts a grandchild, and never exits
//   exit    exits at once without reading
// It appends every line it reads to $FAKE_DIR/<word>.log, its argv and environment to
// <word>.env, and the hanging kinds write "<pid> <grandchild pid>" to fd $FAKE_READY_FD.
constexpr char kFakeServer[] = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, time
word = os.path.basename(sys.argv[0]).split("-")[0]
d = os.environ["FAKE_DIR"]
with open(os.path.join(d, word + ".env"), "w") as env:
    env.write(" ".join(sys.argv[1:]) + "\n")
    env.write(os.environ.get("CODEX_HOME", "-") + "\n")
    env.write(os.environ.get("codex_home", "-") + "\n")
if word == "exit":
    sys.exit(3)
log = open(os.path.join(d, word + ".log"), "a")
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
def ready():
    child = subprocess.Popen(["sleep", "300"])
    os.write(int(os.environ["FAKE_READY_FD"]), ("%d %d\n" % (os.getpid(), child.pid)).encode())
for line in sys.stdin:
    log.write(line)
    log.flush()
    msg = json.loads(line)
    if "id" not in msg:
        continue
    send({"method": "codex/event", "params": {"id": msg["id"]}})
    if msg["method"] == "thread/resume" and word == "error":
        send({"id": msg["id"], "error": {"code": -32600, "message": "no such thread"}})
    elif msg["method"] == "thread/resume" and word == "stringid":
        send({"id": str(msg["id"]), "result": {}})
        ready()
    else:
        send({"id": msg["id"], "result": {}})
if word == "hang":
    ready()
    while True:
        time.sleep(60)
)PY";

// Whether the process of pidfd has ended, waiting at most timeout_ms: the wait is for a kill
// already sent to take effect, never for a window to pass.
bool Ended(int pidfd, int timeout_ms) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  return ::poll(&p, 1, timeout_ms) == 1;
}

class CodexAppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::RealPath(tmp_.path());
    for (const char* word : {"ok", "error", "stringid", "hang", "exit"}) {
      std::string path = Server(word);
      testing::WriteFileOrDie(path, kFakeServer);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // the write end is inherited by the servers
    ready_r_ = platform::UniqueFd(fds[0]);
    ready_w_ = platform::UniqueFd(fds[1]);
    ::setenv("FAKE_DIR", dir_.c_str(), 1);
    ::setenv("FAKE_READY_FD", std::to_string(ready_w_.get()).c_str(), 1);
    ::setenv("codex_home", "/parent/value", 1);
    codex_.HomeDir = dir_ + "/home";
    codex_.CodexHome.clear();
  }
  void TearDown() override { ::unsetenv("codex_home"); }

  std::string Server(const std::string& word) { return dir_ + "/" + word + "-server"; }
  std::string Log(const std::string& word) {
    std::string path = dir_ + "/" + word + ".log";
    return ::access(path.c_str(), F_OK) == 0 ? testing::ReadFileOrDie(path) : "<not run>";
  }
  // The pids a hanging server reports, as pidfds.
  std::pair<platform::UniqueFd, platform::UniqueFd> AwaitReady() {
    struct pollfd p {
      ready_r_.get(), POLLIN, 0
    };
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "server never became ready";
    char buf[64] = {};
    EXPECT_GT(::read(ready_r_.get(), buf, sizeof buf - 1), 0);
    int pid = 0, grandchild = 0;
    EXPECT_EQ(std::sscanf(buf, "%d %d", &pid, &grandchild), 2);
    return {platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
            platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0)))};
  }

  testing::TempDir tmp_;
  std::string dir_;
  platform::UniqueFd ready_r_, ready_w_;
  Adapter codex_;
};

TEST_F(CodexAppServerTest, SendsExactlyTheRequestLinesInOrder) {
  const std::string init =
      R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"torvelin","title":"Torvelin","version":"0.9.3"}}})"
      "\n"
      R"({"method":"initialized","params":{}})"
      "\n";
  struct Case {
    const char* Name;
    std::string Cwd, Title, Want;
  };
  Case cases[] = {
      {"title and cwd", "/w/a&b", "Fix <it>",
       init +
           R"({"id":1,"method":"thread/resume","params":{"cwd":"/w/a\u0026b","threadId":"sid-1"}})"
           "\n"
           R"({"id":2,"method":"thread/name/set","params":{"name":"Fix \u003cit\u003e","threadId":"sid-1"}})"
           "\n"},
      {"no title: no name request", "/w", "",
       init + R"({"id":1,"method":"thread/resume","params":{"cwd":"/w","threadId":"sid-1"}})"
              "\n"},
      {"no cwd: threadId alone", "", "T",
       init + R"({"id":1,"method":"thread/resume","params":{"threadId":"sid-1"}})"
              "\n"
              R"({"id":2,"method":"thread/name/set","params":{"name":"T","threadId":"sid-1"}})"
              "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ::unlink((dir_ + "/ok.log").c_str());
    base::Error err = RegisterCodexAppServerThread(base::Background(), Server("ok"),
                                                   dir_ + "/home/.codex", "sid-1", c.Cwd, c.Title);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Log("ok"), c.Want);
  }
  // The child runs as "<exe> app-server" and sees only the new CODEX_HOME entry.
  EXPECT_EQ(testing::ReadFileOrDie(dir_ + "/ok.env"), "app-server\n" + dir_ + "/home/.codex\n-\n");

  base::Error refused =
      RegisterCodexAppServerThread(base::Background(), Server("error"), "/c", "sid-1", "/w", "T");
  EXPECT_EQ(refused.Message(), "codex app-server thread/resume failed (-32600): no such thread");
}

TEST_F(CodexAppServerTest, TriesCandidatesInOrderAndOnlyDesktopOnesOnMain) {
  codex_.FindAppServerExecutables = [&](const std::string& home) {
    EXPECT_EQ(home, codex_.HomeDir);
    return std::vector<std::string>{Server("exit"), Server("ok")};
  };
  codex_.BestEffortRegisterAppThread("sid-2", "/w", "Title", false);
  EXPECT_EQ(testing::ReadFileOrDie(dir_ + "/exit.env"),
            "app-server\n" + dir_ + "/home/.codex\n-\n");
  EXPECT_NE(Log("ok").find(R"("params":{"name":"Title","threadId":"sid-2"})"), std::string::npos);

  base::Error exited =
      RegisterCodexAppServerThread(base::Background(), Server("exit"), "/c", "s", "", "");
  EXPECT_TRUE(exited.Message().starts_with("codex app-server initialize")) << exited.Message();

  // Command-line executables only for other branches; none found for main: nothing starts.
  int calls = 0;
  codex_.FindAppServerExecutables = [](const std::string&) { return std::vector<std::string>{}; };
  codex_.FindCLIAppServerExecutables = [&](const std::string&) {
    return std::vector<std::string>{"cli-codex"};
  };
  codex_.RegisterAppServerThread = [&](const base::Context&, const std::string& exe,
                                       const std::string&, const std::string&, const std::string&,
                                       const std::string&) {
    ++calls;
    EXPECT_EQ(exe, "cli-codex");
    return base::Error();
  };
  codex_.BestEffortRegisterAppThread("sid-3", "/w", "T", false);
  EXPECT_EQ(calls, 0);
  codex_.BestEffortRegisterAppThread("sid-3", "/w", "T", true);
  EXPECT_EQ(calls, 1);
  codex_.BestEffortRegisterAppThread("", "/w", "T", true);  // no session id: nothing
  EXPECT_EQ(calls, 1);
}

// A server that never exits, or never answers with the right id, is killed with everything it
// started when the deadline passes, and no further candidate is tried.
TEST_F(CodexAppServerTest, HungServerIsKilledAtTheDeadline) {
  for (const char* word : {"hang", "stringid"}) {
    SCOPED_TRACE(word);
    ::unlink((dir_ + "/ok.log").c_str());
    base::FakeClock clock;
    codex_.SessionClock = &clock;
    codex_.FindAppServerExecutables = [&](const std::string&) {
      return std::vector<std::string>{Server(word), Server("ok")};
    };
    std::thread run([&] { codex_.BestEffortRegisterAppThread("sid-4", "/w", "T", false); });
    auto [leader, grandchild] = AwaitReady();
    ASSERT_TRUE(leader.Valid());
    ASSERT_TRUE(grandchild.Valid());
    clock.Advance(kAppServerDeadline - base::Duration(1));
    EXPECT_FALSE(Ended(leader.get(), 0));  // not due yet
    clock.Advance(base::Duration(1));
    run.join();
    EXPECT_TRUE(Ended(leader.get(), 20000));
    EXPECT_TRUE(Ended(grandchild.get(), 20000));
    EXPECT_EQ(Log("ok"), "<not run>");
  }
}

TEST(CodexAppServer, EnvWithValue) {
  EXPECT_EQ(EnvWithValue({"A=1", "codex_home=x", "NOEQUALS", "Codex_Home=y", "B=CODEX_HOME=z"},
                         "CODEX_HOME", "/h"),
            (std::vector<std::string>{"A=1", "NOEQUALS", "B=CODEX_HOME=z", "CODEX_HOME=/h"}));
}

TEST(CodexAppServer, AwaitSkipsNotificationsAndOtherIDs) {
  struct Case {
    const char* Name;
    std::string Output;
    std::string Want;  // "" = success
  };
  Case cases[] = {
      {"notification, other id, then match",
       R"({"method":"x","id":1} {"id":"1"} {"id":1.0} {"id":2}
{"id":1,"result":{}})",
       ""},
      {"error response", R"({"id":1,"error":{"code":7,"message":"bad"}})",
       "codex app-server m failed (7): bad"},
      {"output ends", R"({"id":2})", "codex app-server m response: EOF"},
      {"output cut inside a value", R"({"id":)", "codex app-server m response: unexpected EOF"},
      {"not JSON", "hello",
       "codex app-server m response: invalid character 'h' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // One byte per read: every value arrives in pieces.
    size_t pos = 0;
    JsonValueStream dec([&](char* buf, size_t n) -> base::Result<size_t> {
      if (pos >= c.Output.size() || n == 0) return size_t{0};
      buf[0] = c.Output[pos++];
      return size_t{1};
    });
    base::Error err = AwaitCodexAppServerResponse(dec, 1, "m");
    EXPECT_EQ(err ? err.Message() : "", c.Want);
  }
}

}  // namespace
}  // namespace torvelin::adapter::codex
