/*
 * Checks the `status` command at two levels. The StatusCommandTest cases run the command tree
 * against a temporary home with a fake clock, two shaped adapters and, where a daemon is wanted, a
 * ControlServer listening in the same state folder; they read back the JSON or the text. The
 * StatusRenderTest cases skip the command and hand a StatusInfo straight to one renderer,
 * comparing its output as a whole. The fixture's flag struct is shared by successive runs inside
 * one test, so a test that goes from `--json` to text must reset Json first.
 */
#include "cmd/torvelin/status_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/json.h"
#include "internal/daemon/control.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testutil::RunTree;
using testutil::ShapedAdapter;

// EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns a
// value. Bad text fails the test here and yields a default JsonValue.
base::JsonValue Parse(const std::string& text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::JsonValue();
}

// Keeps the members in document order, so comparing with a vector pins the order of the keys as
// well as their presence.
std::vector<std::string> Keys(const base::JsonValue& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.Members()) keys.push_back(m.Key);
  return keys;
}

class StatusCommandTest : public ::testing::Test {
 protected:
  // Every path lies under the temporary home. Only claude-code and codex get a builder, yet status
  // lists five agents; the others show how an agent without an adapter is reported.
  void SetUp() override {
    flags_.StateDir = home_.Join("state");
    flags_.ConflictsRoot = home_.Join("state/conflicts");
    flags_.Store = home_.Join("store");
    ShapedAdapter claude("claude-code");
    claude.Discovery.Installed = true;
    // The root ends in a slash, so it stands for the folder: `.claude/CLAUDE.md` is below it while
    // `.claude-other/CLAUDE.md` is not.
    claude.Discovery.GlobalRoots = {home_.Join(".claude") + "/"};
    claude.Discovery.Detail = "found ~/.claude";
    // Installed but without any root, so no source path can credit an artifact to codex; its count
    // can come only from the synced-agents list.
    ShapedAdapter codex("codex");
    codex.Discovery.Installed = true;
    builders_ = testutil::BuildersOf({{"claude-code", claude}, {"codex", codex}});
    // deps_ keeps plain pointers, so the builders and the clock are fixture members that live as
    // long as the test does.
    deps_.Builders = &builders_;
    deps_.Clock = &clock_;
  }

  // A record of kind at source path, updated at unix second `updated`, synced to `synced`.
  void AddArtifact(const std::string& kind, const std::string& source, int64_t updated,
                   std::vector<std::string> synced = {}) {
    // The store is made on the first artifact, so a test that adds none runs status against a
    // store folder that was never initialised. The ASSERTs here return from this helper only, not
    // from the calling test.
    if (!store_) {
      store_ = std::make_unique<tcf::Store>(flags_.Store);
      ASSERT_FALSE(store_->Init());
    }
    tcf::Artifact a = tcf::testutil::NewRecord(kind);
    a.SourcePath = source;
    a.UpdatedAt = base::Time::Unix(updated, 0);
    a.SyncedAgents = std::move(synced);
    ASSERT_FALSE(store_->WriteArtifact(a));
  }

  // Builds a new tree for each run and destroys the one before, so a reference from an earlier
  // call is dead. The flags stay bound to flags_, which is why values set by one run are still
  // there in the next.
  Command& Tree() {
    root_ = std::make_unique<Command>("torvelin", "test");
    AddStatusCommand(*root_, flags_, deps_);
    return *root_;
  }

  // Declared first and so destroyed last, after the store whose files lie below it.
  testutil::TempHome home_;
  // The half second shows the difference between the forms: JSON prints `08:00:00.5Z`, the text
  // heading `08:00:00Z`.
  base::FakeClock clock_{base::Time::Unix(1800000000, 500000000)};
  StatusFlags flags_;
  StatusDeps deps_;
  AdapterBuilders builders_;
  std::unique_ptr<tcf::Store> store_;
  std::unique_ptr<Command> root_;
};

// Covers both ways an artifact is credited to an agent: its source path lies under one of the
// agent's roots, or the agent is in its synced list.
TEST_F(StatusCommandTest, JsonWithoutDaemonListsEveryAgentInNameOrder) {
  AddArtifact("memory", home_.Join(".claude/CLAUDE.md"), 1700000100);
  AddArtifact("skill", home_.Join(".claude/skills/x/SKILL.md"), 1700000300);
  AddArtifact("memory", home_.Join(".claude-other/CLAUDE.md"), 1700000900);  // a sibling, not under
  AddArtifact("tool", "/elsewhere/.mcp.json", 1700000200, {"codex"});

  auto r = RunTree(Tree(), {"status", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // One line feed in total means the snapshot is a single line of JSON ended by a newline, so a
  // reader can take it line by line.
  ASSERT_EQ(std::count(r.Out.begin(), r.Out.end(), '\n'), 1) << r.Out;
  base::JsonValue snap = Parse(r.Out);
  EXPECT_EQ(Keys(snap), (std::vector<std::string>{"timestamp", "daemonAvailable", "conflicts",
                                                  "conflictCount", "agents"}));
  EXPECT_EQ(snap.Find("timestamp")->AsString(), "2027-01-15T08:00:00.5Z");
  EXPECT_FALSE(snap.Find("daemonAvailable")->AsBool());
  // With no conflict lister set, the key is still present but null, not an empty array.
  EXPECT_TRUE(snap.Find("conflicts")->IsNull());

  std::vector<std::string> names;
  for (const base::JsonValue& a : snap.Find("agents")->Items()) {
    names.push_back(a.Find("name")->AsString());
  }
  // Name order, and independent of the builders map, which holds two of the five.
  EXPECT_EQ(names, (std::vector<std::string>{"claude-code", "codex", "hermes", "kilo", "openclaw"}));
  const base::JsonValue& claude = snap.Find("agents")->Items()[0];
  EXPECT_EQ(Keys(claude), (std::vector<std::string>{"name", "installed", "artifactCount",
                                                    "lastActivity", "detail"}));
  // Two records lie under `.claude/`. The latest is 1700000300, which is 22:18:20; had the sibling
  // at 1700000900 counted, this would read 3 and 22:28:20.
  EXPECT_EQ(claude.Find("artifactCount")->NumberText(), "2");
  EXPECT_EQ(claude.Find("lastActivity")->AsString(), "2023-11-14T22:18:20Z");
  const base::JsonValue& codex = snap.Find("agents")->Items()[1];
  EXPECT_EQ(codex.Find("artifactCount")->NumberText(), "1");  // by its synced-agents entry
  const base::JsonValue& hermes = snap.Find("agents")->Items()[2];
  EXPECT_FALSE(hermes.Find("installed")->AsBool());
  // An agent without activity has no lastActivity key at all, while the text form prints "never".
  EXPECT_EQ(hermes.Find("lastActivity"), nullptr);
}

TEST_F(StatusCommandTest, DaemonBlockAndConflictsWhenAvailable) {
  daemon::StatusInfo info;
  info.PID = 4242;
  // The third argument is the zone offset in seconds. 1700000000 is 22:13:20 UTC, so with 3600 it
  // prints as 23:13:20+01:00; the offset must survive the trip through the socket.
  info.StartedAt = base::Time::Unix(1700000000, 0, 3600);
  info.WatchedDir = "/work";
  info.Version = "1.0.0";
  // The socket path has to come from the same StateDir the command is given, since that is how
  // status finds the daemon.
  daemon::ControlServer server(ControlSocketIn(flags_.StateDir), info, nullptr);
  ASSERT_FALSE(server.Start());
  server.SetPressureProvider([] {
    daemon::StorePressure p;
    // The cast comes before the shift because 3 << 30 doesn't fit a 32-bit int. The text shows
    // these as 3.0 and 10.0 GB, so its GB is 2^30 bytes.
    p.StoreBytes = int64_t{3} << 30;
    p.StoreMaxBytes = int64_t{10} << 30;
    return p;
  });
  server.SetRemoteLinkProvider([](base::Time) {
    // State is left empty, so the text label falls back to ConnState. Authorized stays false,
    // which gives "connected, not authorized".
    return daemon::RemoteLinkStatus{
        .Configured = true, .Running = true, .ConnState = "connected", .Pending = 2};
  });
  deps_.ListConflicts = [](const std::string&) -> base::Result<std::vector<StatusConflict>> {
    StatusConflict c;
    c.ArtifactID = "a1";
    c.Kind = "memory";
    c.Heads = {{"claude-code", "e1", "aa", 1.5, "hello"}, {"codex", "e2", "bb", 2.25, ""}};
    return std::vector<StatusConflict>{c};
  };

  auto r = RunTree(Tree(), {"status", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  base::JsonValue snap = Parse(r.Out);
  EXPECT_TRUE(snap.Find("daemonAvailable")->AsBool());
  const base::JsonValue* di = snap.Find("daemonInfo");
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(di->Find("pid")->NumberText(), "4242");
  EXPECT_EQ(di->Find("startedAt")->AsString(), "2023-11-14T23:13:20+01:00");
  // Optional parts the daemon has nothing for are left out of the object, not written as null.
  EXPECT_EQ(di->Find("syncEvidence"), nullptr);
  // Compares the encoded text, which fixes key order and shows that false and zero values are
  // written while the empty state and reason strings are dropped.
  EXPECT_EQ(base::EncodeJson(*di->Find("remote")).value(),
            R"({"configured":true,"running":true,"authorized":false,"connected":false,)"
            R"("connState":"connected","pending":2,"deadLetters":0})");
  EXPECT_EQ(snap.Find("conflictCount")->NumberText(), "1");
  const base::JsonValue& head = snap.Find("conflicts")->Items()[0].Find("heads")->Items()[0];
  EXPECT_EQ(Keys(head), (std::vector<std::string>{"sourceAgent", "eventId", "contentSha256",
                                                  "absTimestamp", "payloadPreview"}));

  flags_.Json = false;  // the flag variables outlive one run of the tree
  r = RunTree(Tree(), {"status"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("  Daemon: running (pid 4242, watching /work, started "
                       "2023-11-14T23:13:20+01:00)\n  Remote: connected, not authorized\n"
                       "    Outbox: 2 pending, 0 dead-lettered\n  Store: 3.0 / 10.0 GB\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("  Conflicts: 1 unresolved\n    a1  memory  2 heads\n"), std::string::npos);
  // Agent names are padded to the longest one, claude-code with 11 characters, plus two spaces;
  // hermes therefore gets seven spaces. The store was never created, hence 0 artifacts.
  EXPECT_NE(r.Out.find("    claude-code  installed \u2014 0 artifacts, last activity never\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("    hermes       not installed\n"), std::string::npos);
  server.Stop();
}

// The daemon runs but its web server did not start: status says why, in both forms.
TEST_F(StatusCommandTest, AWebServerThatDidNotStartIsReported) {
  daemon::StatusInfo info;
  info.PID = 4242;
  daemon::ControlServer server(ControlSocketIn(flags_.StateDir), info, nullptr);
  ASSERT_FALSE(server.Start());
  const std::string cause = "web: bind 127.0.0.1:8080: listen tcp 127.0.0.1:8080: bind: in use";
  // Set after Start, so the reason must reach a client that asks later, not just be part of the
  // info the server was built with.
  server.SetWebError(cause);
  auto r = RunTree(Tree(), {"status", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const base::JsonValue snap = Parse(r.Out);
  const base::JsonValue* di = snap.Find("daemonInfo");
  ASSERT_NE(di, nullptr);
  ASSERT_NE(di->Find("webError"), nullptr) << r.Out;
  EXPECT_EQ(di->Find("webError")->AsString(), cause);
  flags_.Json = false;
  r = RunTree(Tree(), {"status"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The leading newline in the search makes sure the message starts its own line.
  EXPECT_NE(r.Out.find("\n  Web UI: not running: " + cause + "\n"), std::string::npos) << r.Out;
  server.Stop();
}

TEST_F(StatusCommandTest, TextWithoutDaemonAndRefusedInterval) {
  // Extra positional arguments are accepted and ignored.
  auto r = RunTree(Tree(), {"status", "extra", "args"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The heading is 22 characters, then the newline and the first space of the indented block make
  // 24.
  EXPECT_EQ(r.Out.substr(0, 24), "[2027-01-15T08:00:00Z]\n ");
  EXPECT_NE(r.Out.find("  Daemon: not running (no socket)\n"), std::string::npos);
  EXPECT_NE(r.Out.find("  Conflicts: none\n"), std::string::npos);
  EXPECT_EQ(r.Out.find("Remote:"), std::string::npos) << "no plug-in configured";

  // A configured plug-in without a daemon: nothing reaches the relay, and status says so.
  std::filesystem::create_directories(flags_.StateDir);
  // Written to the state folder after the first run, so the two outputs differ only by this
  // configuration: before it there is no Remote line.
  torvelin::testing::WriteFileOrDie(flags_.StateDir + "/config.json",
                          R"({"remote":{"executable":"/opt/plugin","enabled":true}})");
  r = RunTree(Tree(), {"status"});
  EXPECT_NE(r.Out.find("  Daemon: not running (no socket)\n  Remote: configured; the daemon is "
                       "not running (torvelin daemon start)\n"),
            std::string::npos)
      << r.Out;
  flags_.Json = true;
  r = RunTree(Tree(), {"status", "--json"});
  const base::JsonValue snap = Parse(r.Out);
  // Without a daemon there is no daemonInfo to hold the link, so `remote` sits at the top level of
  // the snapshot.
  ASSERT_NE(snap.Find("remote"), nullptr) << r.Out;
  EXPECT_EQ(snap.Find("remote")->Find("state")->AsString(), "daemon-not-running");
  flags_.Json = false;

  // Zero is refused as well as negative values would be by the wording "positive"; the run ends
  // with code 1 instead of starting to watch.
  r = RunTree(Tree(), {"status", "--watch", "--interval", "0s"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("--interval must be a positive duration"), std::string::npos);
}

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
base::JsonValue Obj(std::string_view json) { return *base::ParseJson(json); }

// The renderers share this signature, so one helper can capture any of them without a daemon or a
// command tree.
std::string Render(void (*fn)(std::ostream&, const daemon::StatusInfo&),
                   const daemon::StatusInfo& info) {
  std::ostringstream w;
  fn(w, info);
  return w.str();
}

TEST(StatusRenderTest, DeferredMaterializations) {
  struct Case {
    const char* Name;
    int Pending, Deferred, Attention;
    std::string Want;
  };
  const std::string tail =
      "    These resume automatically if the artifact changes again.\n"
      "    See why with: torvelin repair materialization\n";
  // The list of writes needing attention stops at ten; both attention cases share these lines and
  // the eleventh becomes "... and 1 more".
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) ten_lines += "    codex  a" + std::to_string(i) + "\n";
  // A deferred entry is counted twice on purpose of the wording: 2 pending plus 1 deferred give "3
  // pending retries", and the 1 then has its own line as well.
  const Case cases[] = {
      {"one pending", 1, 0, 0, "  Materialization: 1 pending retry\n"},
      {"two pending, one deferred", 2, 1, 0,
       "  Materialization: 3 pending retries\n"
       "  Materialization: 1 more write waiting to be raised (max 3 new per day)\n"},
      {"ten attention", 0, 0, 10,
       "  Materialization: WARNING \u2014 10 writes need attention (retries exhausted)\n" +
           ten_lines + tail},
      {"eleven attention", 0, 0, 11,
       "  Materialization: WARNING \u2014 11 writes need attention (retries exhausted)\n" +
           ten_lines + "    ... and 1 more\n" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    daemon::StatusInfo info;
    for (int i = 0; i < c.Pending; ++i) info.DeferredMaterializations.push_back(Obj(R"({"state":"pending"})"));
    for (int i = 0; i < c.Deferred; ++i) {
      // The unknown state "x" still counts as a pending retry; what sets the entry apart is
      // escalationDeferred.
      info.DeferredMaterializations.push_back(Obj(R"({"state":"x","escalationDeferred":true})"));
    }
    for (int i = 0; i < c.Attention; ++i) {
      // Odd indexes are abandoned and even ones needs_attention, so both states must land in the
      // same warning. Index 3 gives state abandoned and artifactId a3, matching ten_lines.
      info.DeferredMaterializations.push_back(Obj(
          R"({"state":")" + std::string(i % 2 ? "abandoned" : "needs_attention") +
          R"(","agent":"codex","artifactId":"a)" + std::to_string(i) + R"("})"));
    }
    EXPECT_EQ(Render(RenderDeferredMaterializations, info), c.Want);
  }
  daemon::StatusInfo one;
  one.DeferredMaterializations.push_back(
      Obj(R"({"state":"abandoned","agent":"kilo","artifactId":"z","remedy":"torvelin fix z"})"));
  // One entry switches to the singular "1 write needs", and its remedy is printed under its own
  // line, ahead of the shared ending.
  EXPECT_EQ(Render(RenderDeferredMaterializations, one),
            "  Materialization: WARNING \u2014 1 write needs attention (retries exhausted)\n"
            "    kilo  z\n      Fix with: torvelin fix z\n" +
                tail);
}

TEST(StatusRenderTest, SyncSuppressionsAndStorePressure) {
  daemon::StatusInfo info;
  // Traced in order: the fresh defect is printed, the stale one dropped; the policy counts give 2
  // from 2.9 and nothing from the string "7"; class other is ignored. The two secret entries are
  // summed apart, 1 + 2 = 3, with their agents joined and the one remedy given.
  info.SyncSuppressions = {
      Obj(R"({"class":"defect","agent":"codex","explain":"cannot write","remedy":"fix it"})"),
      Obj(R"({"class":"defect","agent":"kilo","explain":"old","stale":true})"),
      Obj(R"({"class":"policy","count":2.9})"),
      Obj(R"({"class":"policy","count":"7"})"),
      Obj(R"({"class":"other","count":5})"),
      Obj(R"({"class":"policy","reason":"secret_sync_off","agent":"codex","count":1,)"
          R"("explain":"kept out","remedy":"torvelin secret sync-enable NAME"})"),
      Obj(R"({"class":"policy","reason":"secret_sync_off","agent":"kilo","count":2,)"
          R"("explain":"kept out"})"),
  };
  // A held secret is no rule of the user's: it is told apart, with its command.
  EXPECT_EQ(Render(RenderSyncSuppressions, info),
            "  Sync: codex \u2014 cannot write\n    Fix with: fix it\n"
            "  Sync: 2 writes not copied by your own rules (torvelin status --json for detail)\n"
            "  Sync: 3 writes into codex, kilo \u2014 kept out\n"
            "    Fix with: torvelin secret sync-enable NAME\n");
  // With sync disabled as a whole, the policy and secret lines disappear because nothing would be
  // copied anyway; the defect is still reported.
  info.SyncDisabledReason = "no rules";
  EXPECT_EQ(Render(RenderSyncSuppressions, info),
            "  Sync: DISABLED \u2014 no rules\n    Fix with: torvelin rules add <file.toml>\n"
            "  Sync: codex \u2014 cannot write\n    Fix with: fix it\n");

  // The optional tells a daemon that says nothing about the link (no output) from one that reports
  // it as not configured (a hint to install).
  struct Link {
    std::optional<daemon::RemoteLinkStatus> Remote;
    std::string Want;
  };
  // State wins over ConnState: the not-paired case reads "not paired" although ConnState is
  // connected. Hyphens become spaces in that label but stay in the activation value. A link that
  // isn't running gets one line with its reason and no outbox line.
  const Link links[] = {
      {std::nullopt, ""},  // a daemon that does not report it
      {daemon::RemoteLinkStatus{}, "  Remote: not configured (torvelin remote install "
                                   "<path-to-plugin>)\n"},
      {daemon::RemoteLinkStatus{.Configured = true, .Reason = "not part of this build"},
       "  Remote: configured, not running: not part of this build\n"},
      {daemon::RemoteLinkStatus{.Configured = true,
                                .Running = true,
                                .State = "plugin-missing",
                                .Reason = "the remote plugin /x is missing: install it again"},
       "  Remote: plugin missing, not authorized\n"
       "    the remote plugin /x is missing: install it again\n"
       "    Outbox: 0 pending, 0 dead-lettered\n"},
      {daemon::RemoteLinkStatus{.Configured = true,
                                .Running = true,
                                .State = "not-paired",
                                .ConnState = "connected",
                                .Activation = "waiting-for-pairing",
                                .ActivationReason = "not named yet",
                                .Reason = "pair it",
                                .Pending = 4,
                                .DeadLetters = 1},
       "  Remote: not paired, not authorized\n    pair it\n"
       "    Activation: waiting-for-pairing \u2014 not named yet\n"
       "    Outbox: 4 pending, 1 dead-lettered\n"},
      {daemon::RemoteLinkStatus{.Configured = true,
                                .Running = true,
                                .Authorized = true,
                                .Connected = true,
                                .State = "connected",
                                .ConnState = "connected",
                                .Activation = "active"},
       "  Remote: connected, authorized\n    Activation: active\n"
       "    Outbox: 0 pending, 0 dead-lettered\n"},
  };
  for (const Link& l : links) {
    daemon::StatusInfo link;
    link.Remote = l.Remote;
    EXPECT_EQ(Render(RenderRemoteLink, link), l.Want);
  }

  daemon::StatusInfo plugins;
  EXPECT_EQ(Render(RenderAdapterPlugins, plugins), "");
  // Names are padded to a fixed column, and the state is printed as it comes, including the exit
  // status in brackets.
  plugins.AdapterPlugins = {{.Name = "notes", .Version = "0.1.0", .State = "running"},
                            {.Name = "tickets", .Version = "2.0", .State = "exited (exit status 3)"}};
  EXPECT_EQ(Render(RenderAdapterPlugins, plugins),
            "  Adapter plug-ins:\n"
            "    notes        0.1.0 \u2014 running\n"
            "    tickets      2.0 \u2014 exited (exit status 3)\n");

  daemon::StatusInfo import;
  EXPECT_EQ(Render(RenderInitialImport, import), "");  // no initial scan reported
  import.InitialImport = daemon::InitialImportStatus{3, 10, int64_t{3} << 20, int64_t{25} << 19};
  // 3 << 20 bytes is 3.0 MB and 25 << 19 is 13107200 bytes, or 12.5 MB; the odd shift gives a half
  // to check the decimal.
  EXPECT_EQ(Render(RenderInitialImport, import),
            "  First import: 3 of 10 files, 3.0 of 12.5 MB (more are counted as each folder is "
            "listed)\n");
  auto json = base::EncodeJson(import.InitialImport);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"filesDone":3,"filesTotal":10,"bytesDone":3145728,"bytesTotal":13107200,)"
                   R"("finished":false})");
  import.InitialImport->Finished = true;
  // A finished import prints nothing, though its counts are still in the struct.
  EXPECT_EQ(Render(RenderInitialImport, import), "");

  daemon::StatusInfo store;
  store.StorePinnedBytes = int64_t{1} << 30;
  // Pinned bytes alone don't produce output; the cap is what turns the store lines on.
  EXPECT_EQ(Render(RenderStorePressure, store), "");  // no cap: no lines at all
  store.StoreMaxBytes = int64_t{4} << 30;
  store.StoreBytes = int64_t{5} << 30;
  store.OverEmergency = true;
  store.OverHighWatermark = true;
  store.StoreWatermarkUnreachable = true;
  store.StoreHighWatermarkBytes = int64_t{3} << 29;
  // Both over-quota flags are set, but just the emergency warning appears. 5 << 30 over 4 << 30
  // gives 5.0 / 4.0, and 3 << 29 gives the 1.5 GB watermark. The log and reclaimable sizes were
  // left at zero.
  EXPECT_EQ(Render(RenderStorePressure, store),
            "  Store: WARNING \u2014 over emergency quota (5.0 / 4.0 GB); NEW INGESTION IS BEING "
            "REFUSED\n"
            "    Pinned: 1.0 GB (append-only event logs 0.0 GB) \u00b7 reclaimable by retention: "
            "0.0 GB\n"
            "    Watermark unreachable: 1.0 GB pinned meets the 1.5 GB high watermark \u2014 "
            "retention cannot get under it\n");
}

}  // namespace
}  // namespace torvelin::cli
