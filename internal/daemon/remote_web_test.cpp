/*
 * Runs the web handlers for pairing, joining, transport and roles against real accessors whose
 * outside parts are replaced. A request goes through Do to a handler, from there to an accessor
 * that reads its dependencies by reference, and for the remote routes on to a shell script that
 * plays the plug-in in a temporary directory. The script leaves files there, so a case can check
 * the HTTP answer as well as what the child process received. Because dependencies are read by
 * reference, a case may change them after the handler is built. A script has to be written before
 * the first request that runs it.
 */
#include "internal/daemon/remote_web.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "internal/base/file_util.h"
#include "internal/daemon/web_api.h"
#include "internal/daemon/web_test_util.h"
#include "internal/rbac/policy.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
using testutil::Do;

// The record with a fake plug-in: a shell script whose body each case sets, verified by the
// replaceable verifier (with the capabilities pairing needs) and run by path. The script sees
// its arguments in $@; "$T/args" and "$T/stdin" record what it got.
struct Plugin {
  // Several callbacks capture this and the accessor keeps a reference to Deps, so a Plugin has to
  // stay where it was constructed; copying or moving one would leave them pointing at the old
  // object.
  Plugin() {
    Exe = Tmp.Join("plugin");
    Deps.StateDir = Tmp.Join("state");
    Deps.RemoteCfg.Executable = Exe;
    Deps.RemotePluginTimeout = 5s;
    // Caps is read at each verification, not copied here, so a case can take capabilities away
    // after construction and the next request sees it.
    Deps.RemotePluginVerifier = [this](const std::string&) -> base::Result<VerifiedRemotePlugin> {
      VerifiedRemotePlugin v;
      // A hex SHA-256 has 256 / 4 = 64 digits. The preparer below expects the same 64, which shows
      // that the digest from the verification is the one the run is pinned to.
      v.BinarySHA256 = std::string(64, 'a');
      v.Capabilities = Caps;
      return v;
    };
    Deps.RemotePluginCheckpointVerifier = [](const std::string&, const VerifiedRemotePlugin&) {
      return base::Error();
    };
    Deps.RemotePluginCommandPreparer = [](const base::Context&, const std::string& path,
                                          const std::string& digest,
                                          const std::vector<std::string>& args)
        -> base::Result<std::unique_ptr<PreparedRemotePluginCommand>> {
      EXPECT_EQ(digest, std::string(64, 'a'));
      // The path becomes argv[0] and the accessor's arguments follow, so in the script $1 is the
      // first plug-in option, such as --status.
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), args.begin(), args.end());
      return std::make_unique<testutil::ScriptCommand>(argv);
    };
    // Under the lock because PairingOutlivesTheClient polls Applied while the pairing request is
    // still being served.
    Deps.ApplyDeviceID = [this](const std::string& id) {
      std::lock_guard l(Mu);
      AppliedIDs.push_back(id);
    };
    Deps.RestartRemotePlugin = [this] { ++Restarts; };
    Acc = std::make_shared<RemoteWebAccessor>(Deps);
    Handler = std::make_unique<web::api::RemoteHandler>(Acc);
  }
  // Replaces the plug-in's program; it can be called again between requests, since every run
  // starts the file anew. The prologue writes the arguments one to a line into args before the
  // body runs, so that file tells of the latest run only. T is set in single quotes, so the
  // temporary path must not contain one.
  void Script(const std::string& body) {
    testing::WriteFileOrDie(Exe, "#!/bin/sh\nT='" + Tmp.Join("") +
                                     "'\nprintf '%s\\n' \"$@\" > \"$T/args\"\n" + body + "\n");
    // The shell script is started by path, so it needs the execute bit. A failed ASSERT leaves
    // only this function, not the calling test.
    ASSERT_EQ(::chmod(Exe.c_str(), 0700), 0);
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(*Handler, method, path, body);
  }
  std::string Recorded(const std::string& name) {
    auto r = base::ReadFile(Tmp.Join(name));
    return r ? *r : "<none>";
  }
  std::vector<std::string> Applied() {
    std::lock_guard l(Mu);
    return AppliedIDs;
  }

  // Members are destroyed in reverse order: the handler and the accessor go before the Deps they
  // refer to, and the directory with the script goes last.
  testing::TempDir Tmp;
  std::string Exe;
  std::vector<std::string> Caps{"pair_stdin_v1", "trust_protocol_v1", "inbound_ack_v2"};
  WebAPIDeps Deps;
  std::mutex Mu;
  std::vector<std::string> AppliedIDs;
  std::atomic<int> Restarts{0};
  std::shared_ptr<RemoteWebAccessor> Acc;
  std::unique_ptr<web::api::RemoteHandler> Handler;
};

// The bodies below spell this value out again; both have to stay equal, or the search for a leaked
// token would look for the wrong text.
constexpr std::string_view kToken = "tok-5ecret";

// Whether pid has ended: gone, or a zombie its new parent has not reaped yet.
bool Ended(pid_t pid) {
  // At most 200 rounds of 10 ms, about 2 s, because a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat) {
      // The state letter follows the command name, which stands in parentheses and may itself hold
      // spaces or a ')', hence the search from the end. In "123 (sh) Z 1" the last ')' is at index
      // 7 and the state at 7 + 2 = 9.
      const size_t close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Refusals fall into two groups: 400 before the plug-in starts, and 502 once it has run. In the
// 502 cases the reported text is the script's output if there is any, from either stream, else the
// exit status. The 70,000 bytes of the last case exceed the 65,536 allowed, and then the limit's
// text replaces the output. The token arrives without a line end; read still sets t at end of
// input, so the echoing scripts do print it.
TEST(RemoteWebTest, PairingOutputsAndRefusals) {
  struct Case {
    std::string Name, Script, Body;
    int Status;
    std::string Code, Error;  // Error: the whole text for refusals
  } cases[] = {
      {"ids", "cat > \"$T/stdin\"; echo 'paired: device_id=dev-1 account_id=acc-9'",
       R"({"token":"  tok-5ecret ","device_name":" laptop "})", 200, "", ""},
      {"no ids, token echoed", "read t; echo \"hello $t, try again\"", R"({"token":"tok-5ecret"})",
       502, "pair_failed",
       "api: remote pairing failed: could not parse device_id/account_id from plugin output: "
       "hello [redacted], try again"},
      {"failure echoing the token", "read t; echo \"bad token $t\" >&2; exit 3",
       R"({"token":"tok-5ecret"})", 502, "pair_failed",
       "api: remote pairing failed: bad token [redacted]"},
      {"silent failure", "exit 4", R"({"token":"tok-5ecret"})", 502, "pair_failed",
       "api: remote pairing failed: exit status 4"},
      {"white-space token", "echo ran > \"$T/ran\"", R"({"token":" \t "})", 400, "validation",
       "token is required"},
      {"not JSON", "echo ran > \"$T/ran\"", "{", 400, "validation",
       "invalid JSON: unexpected end of JSON input"},
      {"too much output", "head -c 70000 /dev/zero | tr '\\0' x", R"({"token":"tok-5ecret"})", 502,
       "pair_failed", "api: remote pairing failed: plugin output exceeded limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new Plugin for each case, so that restart counts, applied IDs and recorded files start
    // empty.
    Plugin p;
    p.Script(c.Script);
    Answer a = p.Call("POST", "/api/remote/pair", c.Body);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    // Checked on success too: whatever the script echoes, the token must not come back to the
    // client.
    EXPECT_EQ(a.Body.find(kToken), std::string::npos) << a.Body;
    if (c.Status == 200) {
      EXPECT_EQ(a.JSON.Find("paired")->AsBool(), true);
      EXPECT_EQ(a.Str("device_id"), "dev-1");
      EXPECT_EQ(a.Str("account_id"), "acc-9");
      // A pairing hands its device ID over once and restarts the long-running plug-in once; a
      // second entry or restart would fail here.
      EXPECT_EQ(p.Applied(), std::vector<std::string>{"dev-1"});
      EXPECT_EQ(p.Restarts.load(), 1);
      // The token went only to standard input; the name, trimmed, to the arguments.
      EXPECT_EQ(p.Recorded("stdin"), kToken);
      EXPECT_EQ(p.Recorded("args"), "--pair-stdin\n--device-name\nlaptop\n");
      continue;
    }
    EXPECT_EQ(a.Str("code"), c.Code);
    EXPECT_EQ(a.Str("error"), c.Error);
    // A failed pairing must leave the device ID in use untouched.
    EXPECT_TRUE(p.Applied().empty());
    if (c.Status == 400) {
      // The scripts of the 400 cases would create this file, so its absence proves that validation
      // came before the run.
      EXPECT_EQ(p.Recorded("ran"), "<none>");
    }
  }
}

// Every way of not having a usable plug-in answers remote_not_configured on the routes that run
// it, and the status shows it without failing.
TEST(RemoteWebTest, UnusablePluginsAreNotConfigured) {
  // Set changes the fixture after the handler exists. An empty Error means that only the common
  // prefix is checked, as for the missing file and the directory, whose full text is not fixed
  // here.
  struct Case {
    std::string Name;
    std::function<void(Plugin&)> Set;
    std::string Error;
  } cases[] = {
      {"none", [](Plugin& p) { p.Deps.RemoteCfg.Executable.clear(); },
       "api: remote plugin not configured"},
      {"missing", [](Plugin& p) { p.Deps.RemoteCfg.Executable = p.Tmp.Join("gone"); }, ""},
      {"a directory", [](Plugin& p) { p.Deps.RemoteCfg.Executable = p.Tmp.Join(""); }, ""},
      {"old", [](Plugin& p) { p.Caps = {"pair_stdin_v1"}; },
       "api: remote plugin not configured: plugin upgrade required for secure pairing"},
      {"unverified",
       [](Plugin& p) {
         p.Deps.RemotePluginCheckpointVerifier = [](const std::string&,
                                                    const VerifiedRemotePlugin&) {
           return base::NewError("remote plugin trust checkpoint is missing");
         };
       },
       "api: remote plugin not configured: signed plugin verification failed: remote plugin "
       "trust checkpoint is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Plugin p;
    // The script prints identifiers and OK, so a route that wrongly ran it would have usable
    // output and would not end in the expected refusal by chance.
    p.Script("echo 'device_id=d account_id=a'; echo OK");
    c.Set(p);
    for (const char* route : {"/api/remote/pair", "/api/remote/verify", "/api/remote/unpair"}) {
      // The token is there for the pairing route: without one its 400 would be the validation's,
      // as in the white-space case above. The other two routes get the same body.
      Answer a = p.Call("POST", route, R"({"token":"t"})");
      EXPECT_EQ(a.Status, 400) << route << a.Body;
      EXPECT_EQ(a.Str("code"), "remote_not_configured");
      if (!c.Error.empty()) {
        EXPECT_EQ(a.Str("error"), c.Error);
      }
      EXPECT_TRUE(a.Str("error").starts_with("api: remote plugin not configured")) << a.Body;
    }
    Answer s = p.Call("GET", "/api/remote/status");
    EXPECT_EQ(s.Status, 200);
    EXPECT_FALSE(s.JSON.Find("paired")->AsBool());
    EXPECT_EQ(s.Str("conn_state"), "unknown");
    // configured tells only that a path is set, not that the plug-in is usable: a missing file, a
    // directory or an unverified plug-in still shows true.
    EXPECT_EQ(s.JSON.Find("configured")->AsBool(), c.Name != "none");
  }
}

TEST(RemoteWebTest, StatusVerifyAndUnpairOutputs) {
  Plugin p;
  // The status lines test the parser: "  Yes " counts as paired despite its spaces and capital,
  // and of the two account_id lines the later one wins, giving a-1 and not old.
  p.Script(R"(case "$1" in
  --status) printf 'paired:  Yes \ndevice_id: d-1\naccount_id: old\naccount_id: a-1\n' ;;
  --connect-check) echo "relay OK" ;;
  --unpair) echo bye ;;
esac)");
  Answer s = p.Call("GET", "/api/remote/status");
  // Bodies are compared as whole text, which also fixes the order of the fields and the closing
  // line end.
  EXPECT_EQ(s.Body, R"({"configured":true,"enabled":true,"paired":true,"device_id":"d-1",)"
                    R"("account_id":"a-1","conn_state":"unknown","restart_count":0})"
                    "\n");
  Answer v = p.Call("POST", "/api/remote/verify");
  EXPECT_EQ(v.Body, R"({"connected":true,"message":"relay OK"})"
                    "\n");
  EXPECT_EQ(p.Call("POST", "/api/remote/unpair").Body, R"({"unpaired":true})"
                                                       "\n");
  // The one restart comes from unpairing; reading the status and checking the connection must not
  // cause any.
  EXPECT_EQ(p.Restarts.load(), 1);

  struct Case {
    std::string Script;
    int Status;
    std::string Body;
  } verify[] = {
      {"echo 'Device NOT PAIRED yet'", 400,
       R"({"error":"api: device not paired","code":"not_paired"})"},
      {"echo 'relay unreachable'; exit 1", 200,
       R"({"connected":false,"message":"relay unreachable"})"},
      {"exit 2", 200, R"({"connected":false,"message":"exit status 2"})"},
      {"echo fine", 200, R"({"connected":false,"message":"fine"})"},
  };
  // A failed connection check is still an answer, so it gives 200 with connected false. Exit
  // status 0 alone is not enough either: "fine" does not count as connected. Only the not-paired
  // message, matched whatever its case, turns into a 400.
  for (const Case& c : verify) {
    SCOPED_TRACE(c.Script);
    p.Script(c.Script);
    Answer a = p.Call("POST", "/api/remote/verify");
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.Body + "\n");
  }
  p.Script("echo 'relay says no'; exit 1");
  Answer u = p.Call("POST", "/api/remote/unpair");
  EXPECT_EQ(u.Status, 500);
  EXPECT_EQ(u.Str("error"), "api: remote unpair failed: relay says no");
  // A status run that fails or says nothing of the pairing shows the device unpaired.
  p.Script("echo device_id: x");
  EXPECT_FALSE(p.Call("GET", "/api/remote/status").JSON.Find("paired")->AsBool());
}

// The join road as the dashboard reaches it: a relay's request list kept in memory, requests
// drafted from the identifiers the plug-in's status names.
class FakeJoins final : public JoinService {
 public:
  // One request in the relay's list, encoded under the JSON names given in Fields. approval is
  // left out while it is unset, which is how a pending request differs from an approved one.
  struct Listed {
    std::string RequestID;
    std::string DeviceID;
    std::optional<std::vector<uint8_t>> Request;
    std::optional<std::vector<uint8_t>> Approval;
    static constexpr auto Fields() {
      using base::Field;
      return std::tuple{Field("request_id", &Listed::RequestID),
                        Field("device_id", &Listed::DeviceID), Field("request", &Listed::Request),
                        Field("approval", &Listed::Approval, base::kOmitEmpty)};
    }
  };
  struct List {
    std::vector<Listed> Requests;
    static constexpr auto Fields() { return std::tuple{base::Field("requests", &List::Requests)}; }
  };

  // Guards the list and the two records below, which the calls fill and the test reads once a
  // request has been answered.
  std::mutex Mu;
  List Relay;
  bool Member = false;
  std::vector<JoinCandidate> Drafted;
  std::vector<std::string> Approved;

  void Run(const base::Context&) override {}
  // Draft has to come first: the device ID is taken from the latest draft, and back() on an empty
  // vector is undefined.
  base::Result<std::string> Submit(const base::Context&, std::vector<uint8_t> request) override {
    std::lock_guard l(Mu);
    // Numbered by list length, not by a counter: with join-0 already listed, the next request is 1
    // + 1 = join-2.
    const std::string id = "join-" + std::to_string(Relay.Requests.size() + 1);
    Relay.Requests.push_back({id, Drafted.back().DeviceID, std::move(request), std::nullopt});
    return id;
  }
  base::Result<base::RawJSON> List(const base::Context&) override {
    std::lock_guard l(Mu);
    TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(Relay));
    return base::RawJSON{std::move(text)};
  }
  base::Result<base::RawJSON> Approve(const base::Context&, const std::string& id) override {
    std::lock_guard l(Mu);
    for (Listed& r : Relay.Requests) {
      if (r.RequestID != id) continue;
      // Any bytes will do; it is their presence that marks the request approved.
      r.Approval = std::vector<uint8_t>{9};
      Approved.push_back(id);
      return base::RawJSON{R"({"request_id":")" + id + R"(","device_id":")" + r.DeviceID + "\"}"};
    }
    return std::unexpected(base::Errorf("the relay holds no join request {}", id));
  }
  base::Result<JoinDraft> Draft(const JoinCandidate& who) override {
    std::lock_guard l(Mu);
    Drafted.push_back(who);
    // The draft's code is made from the device ID, while ComparisonCode builds one from the
    // request's first byte. The two differ on purpose of the checks: a test can tell which source
    // an answer used.
    return JoinDraft{{static_cast<uint8_t>(Drafted.size())}, "code-" + who.DeviceID};
  }
  std::string ComparisonCode(const std::vector<uint8_t>& request) override {
    return request.empty() ? "(unreadable)" : "code-of-" + std::to_string(request[0]);
  }
  bool HoldsAccountChain() override { return Member; }
  // The pairing page never recovers an account.
  base::Result<base::RawJSON> AccountChain(const base::Context&) override {
    return std::unexpected(base::NewError("not asked by the pairing page"));
  }
  base::Result<base::RawJSON> PublishRecovery(const base::Context&, std::vector<uint8_t>) override {
    return std::unexpected(base::NewError("not asked by the pairing page"));
  }
};

// Answers the same whatever the arguments are. The user ID matters as well, since the join request
// is drafted with it.
constexpr std::string_view kPairedStatus =
    "printf 'paired: yes\\ndevice_id: dev-2\\naccount_id: acct-1\\nuser_id: user-1\\n"
    "api_base_url: https://relay.example\\n'";

// One device plays both sides in turn. With Member false it is dev-2 asking to join, and its state
// goes from not-joined through requested to approved; with Member true it holds the account's
// chain and may approve. anchored decides whether the relay knows a trust root.
TEST(JoinWebTest, RequestThenApprovalThroughTheJoinCommands) {
  Plugin p;
  p.Script(std::string(kPairedStatus));
  auto joins = std::make_shared<FakeJoins>();
  joins->Relay.Requests.push_back({"join-0", "dev-9", std::vector<uint8_t>{7}, std::nullopt});
  bool anchored = true;
  p.Deps.Joins = joins;
  p.Deps.Joiner = AccountJoinerOf(joins);
  p.Deps.TrustAnchor = [&anchored](const base::Context&) -> base::Result<base::RawJSON> {
    return base::RawJSON{anchored ? R"({"found":true})" : R"({"found":false})"};
  };
  web::api::JoinHandler h(std::make_shared<JoinWebAccessor>(p.Deps));
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") { return Do(h, method, path, body); };

  // Paired, outside the account: another device's request is listed with its code.
  Answer s = call("GET", "/api/remote/join");
  ASSERT_EQ(s.Status, 200) << s.Body;
  EXPECT_EQ(s.Body, R"({"state":"not-joined","device_id":"dev-2","account_id":"acct-1",)"
                    R"("request_id":"","code":"","requests":[{"request_id":"join-0",)"
                    R"("device_id":"dev-9","code":"code-of-7","approved":false}]})"
                    "\n");
  // No trust root at the relay: refused, nothing sent.
  anchored = false;
  Answer refused = call("POST", "/api/remote/join/request");
  EXPECT_EQ(refused.Status, 409);
  EXPECT_EQ(refused.Str("code"), "join_refused");
  EXPECT_NE(refused.Str("error").find(JoinRefusalNoTrustRoot("acct-1")), std::string::npos);
  // The refusal has to come before drafting, so not even an unsent request may exist.
  EXPECT_TRUE(joins->Drafted.empty());
  // The request: drafted for the plug-in's identifiers, sent through the join command.
  anchored = true;
  Answer sent = call("POST", "/api/remote/join/request");
  ASSERT_EQ(sent.Status, 200) << sent.Body;
  // This code is the draft's own, made from dev-2; the status below shows the one computed from
  // the stored bytes.
  EXPECT_EQ(sent.Body, R"({"request_id":"join-2","code":"code-dev-2"})"
                       "\n");
  ASSERT_EQ(joins->Drafted.size(), 1u);
  EXPECT_EQ(joins->Drafted[0].UserID, "user-1");
  s = call("GET", "/api/remote/join");
  EXPECT_EQ(s.Str("state"), "requested");
  EXPECT_EQ(s.Str("request_id"), "join-2");
  // The first draft is the single byte 1, hence code-of-1.
  EXPECT_EQ(s.Str("code"), "code-of-1");  // as the relay holds it
  // Approving needs the account's chain on this device.
  EXPECT_EQ(call("POST", "/api/remote/join/approve", R"({"request_id":"join-0"})").Status, 409);
  EXPECT_TRUE(joins->Approved.empty());

  // A device of the account approves; the request's own device then sees it approved.
  joins->Member = true;
  // Holding the chain outweighs the list, where dev-2's own request is still waiting.
  EXPECT_EQ(call("GET", "/api/remote/join").Str("state"), "member");
  Answer again = call("POST", "/api/remote/join/request");
  EXPECT_EQ(again.Status, 409);
  EXPECT_NE(again.Str("error").find(JoinRefusalAlreadyMember("acct-1")), std::string::npos);
  // A blank ID is refused as bad input, before membership or the relay comes into it.
  EXPECT_EQ(call("POST", "/api/remote/join/approve", R"({"request_id":"  "})").Status, 400);
  Answer approved = call("POST", "/api/remote/join/approve", R"({"request_id":"join-2"})");
  ASSERT_EQ(approved.Status, 200) << approved.Body;
  EXPECT_EQ(approved.Body, R"({"request_id":"join-2","device_id":"dev-2"})"
                           "\n");
  // No such request is listed, so the relay's own error comes back as a 502 and not as a refusal.
  Answer unknown = call("POST", "/api/remote/join/approve", R"({"request_id":"join-7"})");
  EXPECT_EQ(unknown.Status, 502);
  EXPECT_EQ(unknown.Str("code"), "join_failed");
  // Back to the requester's side: join-2 now carries an approval, and without the chain the state
  // is approved, not member.
  joins->Member = false;
  EXPECT_EQ(call("GET", "/api/remote/join").Str("state"), "approved");
}

TEST(JoinWebTest, WithoutAPairedPluginNothingIsAsked) {
  Plugin p;
  auto joins = std::make_shared<FakeJoins>();
  p.Deps.Joins = joins;
  p.Deps.Joiner = AccountJoinerOf(joins);
  p.Deps.TrustAnchor = [](const base::Context&) -> base::Result<base::RawJSON> {
    return base::RawJSON{R"({"found":true})"};
  };
  web::api::JoinHandler h(std::make_shared<JoinWebAccessor>(p.Deps));
  p.Script("printf 'paired: no\\n'");
  EXPECT_EQ(Do(h, "GET", "/api/remote/join").Str("state"), "not-paired");
  Answer refused = Do(h, "POST", "/api/remote/join/request");
  EXPECT_EQ(refused.Status, 409);
  EXPECT_NE(refused.Str("error").find("not paired"), std::string::npos) << refused.Body;
  // Clearing the path after the handler was built works because the accessor reads Deps at each
  // request.
  p.Deps.RemoteCfg.Executable.clear();
  EXPECT_EQ(Do(h, "GET", "/api/remote/join").Str("state"), "not-configured");
  EXPECT_EQ(Do(h, "POST", "/api/remote/join/request").Str("code"), "remote_not_configured");
  EXPECT_TRUE(joins->Drafted.empty());
}

// A plug-in that hangs is killed with its whole group at the deadline; nothing is left running.
TEST(RemoteWebTest, AHangingPluginIsKilledWithItsGroup) {
  Plugin p;
  p.Deps.RemotePluginTimeout = 300ms;
  // The background sleep stays in the shell's process group and inherits its output. Killing the
  // shell alone would leave that sleep running with the output pipe open, so the case needs the
  // whole group to be killed.
  p.Script("sleep 30 & echo $! > \"$T/bg\"; echo $$ > \"$T/pid\"; read t; sleep 30");
  const auto start = std::chrono::steady_clock::now();
  Answer a = p.Call("POST", "/api/remote/pair", R"({"token":"tok-5ecret"})");
  // Far below the 30 s of either sleep, so passing means that the run was cut off and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(a.Status, 502);
  // The script printed nothing to its output, so the deadline's own error is the text reported.
  EXPECT_EQ(a.Str("error"), "api: remote pairing failed: context deadline exceeded");
  for (const char* f : {"pid", "bg"}) {
    const pid_t pid = std::stoi(p.Recorded(f));
    EXPECT_TRUE(Ended(pid)) << f << " " << pid << " still runs";
  }
}

// A client that leaves while the plug-in pairs does not kill it: the new device ID is still
// handed over.
TEST(RemoteWebTest, PairingOutlivesTheClient) {
  Plugin p;
  // The script holds back its identifiers until go exists, and go is written only after the client
  // has left. An applied dev-2 can therefore come only from a run that survived the disconnect.
  p.Script(
      "read t; touch \"$T/started\"; while [ ! -e \"$T/go\" ]; do sleep 0.02; done; "
      "echo device_id=dev-2 account_id=acc-2");
  testutil::LoopbackServer server(*p.Handler);
  ASSERT_TRUE(server.Ok());
  int fd = server.Send("POST", "/api/remote/pair", R"({"token":"tok-5ecret"})");
  // Waits up to 500 × 10 ms = 5 s for the plug-in to be running; leaving earlier would not test a
  // pairing under way.
  for (int i = 0; i < 500 && p.Recorded("started") == "<none>"; ++i)
    std::this_thread::sleep_for(10ms);
  testutil::LoopbackServer::Leave(fd);
  std::this_thread::sleep_for(200ms);  // the server notices the client's end
  testing::WriteFileOrDie(p.Tmp.Join("go"), "");
  for (int i = 0; i < 500 && p.Applied().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.Applied(), std::vector<std::string>{"dev-2"});
}

// ---- transport and roles --------------------------------------------------------------------

TEST(TransportWebTest, ModesAndRelaySetUp) {
  // local-only is accepted but reported as local, and modes are matched by exact case, so LOCAL is
  // refused like a missing mode. The relay set-up checks its url first: an empty body gives 400,
  // and only a filled one reaches the 501.
  web::api::TransportHandler h(std::make_shared<web::api::LocalTransportAccessor>());
  struct Case {
    std::string Method, Path, Body;
    int Status;
    std::string Answer;
  } cases[] = {
      {"GET", "/api/transport", "", 200, R"({"mode":"local","available":["local"]})"},
      {"PUT", "/api/transport", R"({"mode":"local-only"})", 200,
       R"({"mode":"local","available":["local"]})"},
      {"PUT", "/api/transport", R"({"mode":"LOCAL"})", 400,
       R"({"error":"mode must be one of local, local-only, byo-relay","code":"validation"})"},
      {"PUT", "/api/transport", R"({})", 400,
       R"({"error":"mode must be one of local, local-only, byo-relay","code":"validation"})"},
      {"PUT", "/api/transport", R"({"mode":"byo-relay"})", 501,
       R"({"error":"BYO relay is not yet implemented","code":"not_yet_implemented"})"},
      {"POST", "/api/transport/byo", "{}", 400,
       R"({"error":"url is required","code":"validation"})"},
      {"POST", "/api/transport/byo", R"({"url":"https://relay"})", 501,
       R"({"error":"BYO relay setup is not yet implemented","code":"not_yet_implemented"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Body);
    Answer a = Do(h, c.Method, c.Path, c.Body);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Body, c.Answer + "\n");
  }
}

// The namespace name picks the outcome: no membership, a reconnecting link, another failure, or
// the editor role for any other name.
class FakeRoles final : public NamespaceRoles {
 public:
  base::Result<std::string> ResolveRole(const base::Context&, const std::string& ns) override {
    if (ns == "none") return std::unexpected(rbac::ErrNoMembership);
    if (ns == "later")
      return std::unexpected(base::Errorf("ask: {}", base::W(ErrRemotePluginReconnecting)));
    if (ns == "broken") return std::unexpected(base::NewError("relay: bad answer"));
    return std::string("editor");
  }
  base::Result<std::vector<std::string>> Capabilities(const base::Context& ctx,
                                                      const std::string& ns) override {
    auto role = ResolveRole(ctx, ns);
    // Having no membership is an empty list here, not an error; other failures are passed on
    // unchanged.
    if (!role && base::Is(role.error(), rbac::ErrNoMembership)) return std::vector<std::string>{};
    if (!role) return std::unexpected(role.error());
    return rbac::Capabilities(*role);
  }
};

TEST(RBACWebTest, RolesAndTheirRefusals) {
  WebAPIDeps deps;
  FakeRoles roles;
  // deps.Roles is not set yet, and the answer is the same empty role as for a device without
  // membership.
  web::api::RBACHandler none(std::make_shared<RBACWebAccessor>(deps));
  EXPECT_EQ(Do(none, "GET", "/api/rbac/namespace/ns-1").Body, R"({"role":"","capabilities":[]})"
                                                              "\n");
  // Only borrowed: roles is a local declared before the handlers, so it outlives them.
  deps.Roles = &roles;
  web::api::RBACHandler h(std::make_shared<RBACWebAccessor>(deps));
  struct Case {
    std::string Path;
    int Status;
    std::string Code;
  } cases[] = {
      {"/api/rbac/namespace/none", 200, ""},
      {"/api/rbac/namespace/  ", 400, "validation"},
      {"/api/rbac/namespace/later", 503, "rbac_unavailable"},
      {"/api/rbac/namespace/broken", 500, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    Answer a = Do(h, "GET", c.Path);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    if (!c.Code.empty()) {
      EXPECT_EQ(a.Str("code"), c.Code);
    }
  }
  EXPECT_EQ(Do(h, "GET", "/api/rbac/namespace/none").Body, R"({"role":"","capabilities":[]})"
                                                           "\n");
  Answer editor = Do(h, "GET", "/api/rbac/namespace/team");
  EXPECT_EQ(editor.Str("role"), "editor");
  // Compares only the number of capabilities, taken from the policy itself, so extending the
  // editor role needs no change here.
  EXPECT_EQ(editor.JSON.Find("capabilities")->Items().size(), rbac::Capabilities("editor").size());
  // The client gets a fixed text; the wrapped cause with its "ask:" prefix stays out of the
  // answer.
  EXPECT_EQ(Do(h, "GET", "/api/rbac/namespace/later").Str("error"),
            "api: namespace role temporarily unavailable");
}

}  // namespace
}  // namespace torvelin::daemon
