/*
 * Exercises the daemon, sync, onboarding and config handlers through their routes, each over a
 * fake accessor held in memory. A request passes the body cap, then the handler's own checks, and
 * only then reaches the fake; the refusal tests therefore look at the fake's call log as well as
 * the status and error text. Time comes from a FakeClock, which makes uptime and completion times
 * exact. The last test calls the config value conversions directly, without a handler.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json_value.h"
#include "internal/httpserver/router.h"
#include "internal/web/api/config.h"
#include "internal/web/api/conventions.h"
#include "internal/web/api/daemon.h"
#include "internal/web/api/handler_test_util.h"

namespace torvelin::web::api {
namespace {

using testutil::Answer;
using testutil::Do;
using testutil::Str;

// ---- daemon -------------------------------------------------------------------------------

class FakeDaemon : public DaemonAccessor {
 public:
  std::string Version() override { return "1.2.3"; }
  int64_t PID() override { return 42; }
  std::string WatchedDir() override { return "/w"; }
  base::Time StartedAt() override { return Started; }
  bool Paused() override { return PausedNow; }
  std::string State() override { return PausedNow ? "paused" : "idle"; }
  int64_t PendingImports() override { return 3; }
  // A failing call returns before PausedNow changes, so the state stays as it was.
  base::Error Pause() override {
    if (Fail) return base::NewError("daemon: pause store not wired");
    PausedNow = true;
    return {};
  }
  base::Error Resume() override {
    if (Fail) return base::NewError("disk full");
    PausedNow = false;
    return {};
  }
  base::Time Started;
  bool PausedNow = false;
  bool Fail = false;
};

// A daemon that also reports on its remote. The status answer gains a "remote" block for it, with
// false and zero values written out, whereas a plain FakeDaemon gets no such block.
class FakeDaemonWithRemote : public FakeDaemon, public RemoteStatusAccessor {
 public:
  bool RemoteConfigured() override { return false; }
  bool RemoteEnabled() override { return false; }
  std::string RemoteConnState() override { return "unconfigured"; }
  uint64_t RemoteRestartCount() override { return 0; }
};

TEST(DaemonHandlerTest, StatusPauseAndResume) {
  base::FakeClock clock;
  auto plain = std::make_shared<FakeDaemon>();
  plain->Started = clock.Now().Add(std::chrono::seconds(5));  // ahead of now: uptime 0
  DaemonHandler h(plain, clock);
  Answer a = Do(h, "GET", "/api/daemon");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
  // Compared whole, which also proves that no "remote" key is present for the plain daemon.
  EXPECT_EQ(a.Body, R"({"version":"1.2.3","pid":42,"watchedDir":"/w","paused":false,"uptime":0,)"
                    R"("state":"idle","pendingImports":3})"
                    "\n");

  auto remote = std::make_shared<FakeDaemonWithRemote>();
  remote->Started = clock.Now();
  DaemonHandler hr(remote, clock);
  // Uptime is in seconds with a fraction: 1500 ms after the start reads as 1.5.
  clock.Advance(std::chrono::milliseconds(1500));
  a = Do(hr, "GET", "/api/daemon");
  EXPECT_NE(a.Body.find(R"("uptime":1.5,)"), std::string::npos) << a.Body;
  EXPECT_NE(
      a.Body.find(
          R"("remote":{"configured":false,"enabled":false,"conn_state":"unconfigured","restart_count":0})"),
      std::string::npos)
      << a.Body;

  a = Do(hr, "POST", "/api/daemon/pause");
  EXPECT_EQ(a.Body, "{\"paused\":true}\n");
  // State() is derived from PausedNow, so "paused" here shows that the POST reached the accessor
  // and did not just echo its own answer.
  EXPECT_EQ(Str(Do(hr, "GET", "/api/daemon").JSON, "state"), "paused");
  EXPECT_EQ(Do(hr, "POST", "/api/daemon/resume").Body, "{\"paused\":false}\n");

  // Pause and resume answer failures with their own codes instead of the general "internal", while
  // the accessor's message is passed on unchanged.
  remote->Fail = true;
  a = Do(hr, "POST", "/api/daemon/pause");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "{\"error\":\"daemon: pause store not wired\",\"code\":\"pause_failed\"}\n");
  a = Do(hr, "POST", "/api/daemon/resume");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(Str(a.JSON, "code"), "resume_failed");
}

// ---- sync ---------------------------------------------------------------------------------

class FakeSync : public SyncAccessor {
 public:
  // Logs the call before it can fail, and touches Current only on success, so Calls tells what was
  // asked and Current what was applied.
  base::Error SetAgent(const std::string& name, bool enabled) override {
    Calls.push_back("agent " + name + "=" + (enabled ? "on" : "off"));
    if (Fail) return base::NewError("daemon: parse config /s/config.json: bad");
    Current.Agents[name] = enabled;
    return {};
  }
  base::Error SetAll(bool enabled) override {
    Calls.push_back(std::string("all=") + (enabled ? "on" : "off"));
    Current.All = enabled;
    return {};
  }
  // The switch routes answer with the whole state after the change, which the tests compare with
  // what the setters stored here.
  base::Result<SyncStateResponse> State() override { return Current; }
  SyncStateResponse Current;
  std::vector<std::string> Calls;
  bool Fail = false;
};

TEST(SyncHandlerTest, SwitchesAndTheirBodies) {
  auto acc = std::make_shared<FakeSync>();
  SyncHandler h(acc);
  EXPECT_EQ(Do(h, "GET", "/api/sync").Body, "{\"all\":false,\"agents\":{}}\n");
  // The key matches whatever its case, and members the handler does not know are ignored.
  Answer a = Do(h, "POST", "/api/sync/all", R"({"ENABLED":true,"extra":1})");
  EXPECT_EQ(a.Body, "{\"all\":true,\"agents\":{}}\n");
  a = Do(h, "POST", "/api/sync/all", "{}");  // no key: off
  EXPECT_EQ(a.Status, 200);
  // Only the first JSON value of the body is read; the text after it does not make the request
  // fail.
  a = Do(h, "POST", "/api/sync/agents/codex", R"({"enabled":true} trailing)");
  EXPECT_EQ(a.Body, "{\"all\":false,\"agents\":{\"codex\":true}}\n");
  EXPECT_EQ(acc->Calls, (std::vector<std::string>{"all=on", "all=off", "agent codex=on"}));

  // A cut-off object, an empty body and a value of the wrong type all share one prefix. Only the
  // prefix is compared, since the rest is the parser's own wording.
  struct Bad {
    std::string Body, Prefix;
  } bad[] = {
      {"{", "invalid JSON: "}, {"", "invalid JSON: "}, {R"({"enabled":"yes"})", "invalid JSON: "}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Body);
    a = Do(h, "POST", "/api/sync/all", b.Body);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(Str(a.JSON, "code"), "validation");
    EXPECT_TRUE(Str(a.JSON, "error").starts_with(b.Prefix)) << a.Body;
  }
  EXPECT_EQ(acc->Calls.size(), 3u);  // nothing called for a bad body

  // Called directly because the route cannot match without a name. The body is a good one, so the
  // missing name is the only thing left to refuse.
  httpserver::Request r;
  r.SetBody(R"({"enabled":true})");
  httpserver::Recorder w;
  h.SetAgent(w, r);  // no {name}
  EXPECT_EQ(w.Body(), "{\"error\":\"agent name required\",\"code\":\"validation\"}\n");

  acc->Fail = true;
  a = Do(h, "POST", "/api/sync/agents/kilo", R"({"enabled":true})");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body,
            "{\"error\":\"daemon: parse config /s/config.json: bad\",\"code\":\"internal\"}\n");
}

// A name outside the known agents (an escaped "x/y", say) is refused and never stored; the body
// is not looked at for it.
TEST(SyncHandlerTest, UnknownAgentsAreNotFound) {
  auto acc = std::make_shared<FakeSync>();
  // The second argument decides which names are known, and it compares exactly, so "Codex" fails.
  // Handlers built without it, as in the test above, accept both codex and kilo.
  SyncHandler h(acc, [](std::string_view name) { return name == "codex"; });
  for (const char* path : {"/api/sync/agents/x%2Fy", "/api/sync/agents/Codex"}) {
    SCOPED_TRACE(path);
    Answer a = Do(h, "POST", path, R"({"enabled":true})");
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(Str(a.JSON, "code"), "not_found");
    EXPECT_TRUE(Str(a.JSON, "error").starts_with("agent not found: ")) << a.Body;
  }
  // Sent without a body, and the answer is still about the name, given in its decoded form.
  EXPECT_EQ(Str(Do(h, "POST", "/api/sync/agents/x%2Fy").JSON, "error"), "agent not found: x/y");
  EXPECT_TRUE(acc->Calls.empty());
  EXPECT_EQ(Do(h, "POST", "/api/sync/agents/codex", R"({"enabled":true})").Status, 200);
}

// Every route's body past the API's cap gets the API's JSON error with 413, before its handler.
TEST(ConventionsTest, ABodyPastTheCapIsRefusedWith413) {
  auto acc = std::make_shared<FakeSync>();
  SyncHandler h(acc);
  // One byte over the cap. The body is all spaces, so a handler that did read it would answer 400
  // for bad JSON, not 413.
  Answer a = Do(h, "POST", "/api/sync/all", std::string(kMaxBody + 1, ' '));
  EXPECT_EQ(a.Status, 413);
  EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
  EXPECT_EQ(Str(a.JSON, "code"), "validation");
  EXPECT_EQ(Str(a.JSON, "error"), "request body too large (the limit is 8 MiB)");
  EXPECT_TRUE(acc->Calls.empty());
  // The object is 16 characters long, so the padding brings the body to exactly kMaxBody, the
  // largest size still accepted. The spaces after the object do no harm to the parse.
  a = Do(h, "POST", "/api/sync/all", R"({"enabled":true})" + std::string(kMaxBody - 16, ' '));
  EXPECT_EQ(a.Status, 200) << a.Body;
}

// ---- onboarding ---------------------------------------------------------------------------

class FakeOnboarding : public OnboardingAccessor {
 public:
  // Computed from a count of 0 and a zero time, the inputs for a daemon that has nothing to show
  // yet.
  onboarding::State State() override { return onboarding::Compute(0, base::Time(), Clock); }
  base::FakeClock Clock;
};

TEST(OnboardingHandlerTest, ANewDaemonHasNotSyncedYet) {
  OnboardingHandler h(std::make_shared<FakeOnboarding>());
  // The finished step takes its time from the fake clock, which starts at 2024-01-01. Open steps
  // carry the zero time, written as year 1 and not left out.
  EXPECT_EQ(
      Do(h, "GET", "/api/onboarding/state").Body,
      R"({"steps":[{"id":"install-daemon","complete":true,"completedAt":"2024-01-01T00:00:00Z"},)"
      R"({"id":"detect-agents","complete":false,"completedAt":"0001-01-01T00:00:00Z"},)"
      R"({"id":"first-sync","complete":false,"completedAt":"0001-01-01T00:00:00Z"}]})"
      "\n");
}

// ---- config -------------------------------------------------------------------------------

class FakeConfig : public ConfigAccessor {
 public:
  // Gives the settings as raw JSON text, which the handler sends on with its key order intact and
  // a newline added.
  base::Result<base::RawJSON> Load() override {
    if (!LoadError.empty()) return std::unexpected(base::NewError(LoadError));
    return base::RawJSON{R"({"tray":{},"web":{"port":8080}})"};
  }
  // Stores the change without judging it, so an empty Patched means that the handler itself
  // refused the request.
  base::Error Patch(const std::vector<base::JsonMember>& change) override {
    Patched.push_back(change);
    return {};
  }
  std::string RawPath() override { return "/s/config.json"; }
  std::vector<std::vector<base::JsonMember>> Patched;
  std::string LoadError;
};

TEST(ConfigHandlerTest, ReadsAndNamesTheFile) {
  auto acc = std::make_shared<FakeConfig>();
  ConfigHandler h(acc);
  EXPECT_EQ(Do(h, "GET", "/api/config").Body, "{\"tray\":{},\"web\":{\"port\":8080}}\n");
  EXPECT_EQ(Do(h, "GET", "/api/config/raw-path").Body, "{\"path\":\"/s/config.json\"}\n");
  acc->LoadError = "daemon: parse config /s/config.json: invalid character 'x'";
  Answer a = Do(h, "GET", "/api/config");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(Str(a.JSON, "code"), "internal");
}

TEST(ConfigHandlerTest, ChangesAreCheckedBeforeAnythingIsWritten) {
  // An Error that ends in ": " is compared as a prefix, any other as the full text. Fractions are
  // fine for integer fields (8080.9, -3.7), but size is not: 1e10 seconds would be 1e19 ns, past
  // the int64 limit of about 9.22e18, and 1e400 is beyond even a double. A duration text that is
  // too long does not parse at all, so it gets the type message and not a range one.
  struct Case {
    std::string Body;
    std::string Error;  // "" when the change is accepted
  } cases[] = {
      {R"({"hermesWatchInterval":"5s","logLevel":"verbose"})", ""},
      {R"({"hermesWatchInterval":30})", ""},
      {R"({"web":{"port":8080.9,"bind":"0.0.0.0"},"tray":{"enabled":false}})", ""},
      {R"({"snapshotCadenceMemory":-3.7,"storeHighWatermarkGB":-1})", ""},
      {R"({"hermesWatchInterval":"30"})",
       "config: hermesWatchInterval: expected duration string or number of seconds, got string"},
      {R"({"snapshotMaxAgeTool":true})",
       "config: snapshotMaxAgeTool: expected duration string or number of seconds, got bool"},
      {R"({"web":"on"})", "config: web: expected object, got string"},
      {R"({"tray":{"enabled":"yes"}})", "config: tray.enabled: expected bool, got string"},
      {R"({"web":{"port":"80"}})", "config: web.port: expected number, got string"},
      {R"({"logLevel":1})", "config: logLevel: expected string, got number"},
      {R"({"snapshotCadenceSkill":null})",
       "config: snapshotCadenceSkill: expected number, got null"},
      {R"({"dir":"/tmp"})", "key not allowed in PATCH /api/config: dir"},
      {R"({"LogLevel":"debug"})", "key not allowed in PATCH /api/config: LogLevel"},
      {"{}", "patch body must contain at least one key"},
      {"null", "patch body must contain at least one key"},
      {"[]", "invalid JSON: cannot unmarshal array into an object of settings"},
      {"{", "invalid JSON: "},
      // Values that do not fit the field they are stored in.
      {R"({"snapshotCadenceConversation":1e300})",
       "config: snapshotCadenceConversation: 1e300 out of range"},
      {R"({"snapshotCadenceTool":9223372036854775808})",
       "config: snapshotCadenceTool: 9223372036854775808 out of range"},
      {R"({"snapshotMaxAgeMemory":1e10})",
       "config: snapshotMaxAgeMemory: 1e10 out of range (seconds)"},
      {R"({"storeHighWatermarkGB":1e400})", "config: storeHighWatermarkGB: 1e400 out of range"},
      {R"({"web":{"port":70000}})", "config: web.port: 70000 out of range [0, 65535]"},
      {R"({"web":{"port":-1}})", "config: web.port: -1 out of range [0, 65535]"},
      {R"({"hermesWatchInterval":"9999999999h"})",
       "config: hermesWatchInterval: expected duration string or number of seconds, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    // A new fake for each case, so the size of Patched speaks for this one request.
    auto acc = std::make_shared<FakeConfig>();
    ConfigHandler h(acc);
    Answer a = Do(h, "PATCH", "/api/config", c.Body);
    if (c.Error.empty()) {
      EXPECT_EQ(a.Status, 200) << a.Body;
      ASSERT_EQ(acc->Patched.size(), 1u);
      // The expected echo is the sent body parsed and encoded again: the answer repeats the change
      // as received, so a port of 8080.9 comes back with its fraction.
      auto sent = base::ParseJson(c.Body);
      EXPECT_EQ(a.Body, "{\"updated\":" + *base::EncodeJson(*sent) + "}\n");
      continue;
    }
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(Str(a.JSON, "code"), "validation");
    if (c.Error.ends_with(": ")) {
      EXPECT_TRUE(Str(a.JSON, "error").starts_with(c.Error)) << a.Body;
    } else {
      EXPECT_EQ(Str(a.JSON, "error"), c.Error);
    }
    EXPECT_TRUE(acc->Patched.empty());
  }
}

TEST(ConfigValueTest, DurationsAndIntegersAsStored) {
  // A bare number is seconds, so 1.5 gives 1,500,000,000 ns. The text "0" needs no unit, unlike
  // "30", which the cases above refuse.
  struct Case {
    std::string JSON;
    int64_t NS;
  } durations[] = {
      {"\"5s\"", 5'000'000'000},        {"30", 30'000'000'000}, {"1.5", 1'500'000'000},
      {"\"1h30m\"", 5'400'000'000'000}, {"\"0\"", 0},           {"-2", -2'000'000'000}};
  for (const Case& c : durations) {
    SCOPED_TRACE(c.JSON);
    auto d = DurationFromAny(*base::ParseJson(c.JSON));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->count(), c.NS);
  }
  EXPECT_EQ(*IntegerFromNumber(*base::ParseJson("8080.9")), 8080);
  // Truncated towards zero; rounding down would give -4.
  EXPECT_EQ(*IntegerFromNumber(*base::ParseJson("-3.7")), -3);
  // The largest int64 has to survive exactly. As a double it would round up to 2^63 and no longer
  // fit.
  EXPECT_EQ(*IntegerFromNumber(*base::ParseJson("9223372036854775807")), INT64_MAX);
}

}  // namespace
}  // namespace torvelin::web::api
