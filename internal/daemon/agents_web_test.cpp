/*
 * Tests the agents accessor and the helpers around it: home shortening in paths, attribution of
 * records, event records and watched locations. The small functions run through tables of cases.
 * The accessor runs against a store with four artifacts, fake adapters and an engine, and its
 * results are compared as encoded JSON or as pairs of type and detail. One test instead supplies
 * the event logs through the accessor's reader function, which lets it see which logs were read.
 */
#include "internal/daemon/agents_web.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/json.h"
#include "internal/daemon/event_records.h"
#include "internal/daemon/fake_adapter_test_util.h"
#include "internal/daemon/web_store_fixture_test_util.h"
#include "internal/project/identity.h"
#include "internal/project/registry.h"
#include "internal/sync/conversation_heads.h"
#include "testing/scoped_env.h"

namespace torvelin::daemon {
namespace {

using testutil::At;
using testutil::Memory;

// An adapter with surfaces and artifact kinds of its own.
class KindsAdapter : public testutil::DiscoveringAdapter {
 public:
  // Accepts a failed discovery as well as a found one; the fixture's kilo is built that way.
  KindsAdapter(std::string name, base::Result<adapter::Discovery> d, adapter::ArtifactSupport kinds)
      : DiscoveringAdapter(std::move(name), std::move(d)), kinds_(kinds) {}
  adapter::Capabilities Capabilities() const override {
    adapter::Capabilities c = DiscoveringAdapter::Capabilities();
    c.Surfaces = {"cli", "desktop"};
    c.Artifacts = kinds_;
    return c;
  }

 private:
  adapter::ArtifactSupport kinds_;
};

adapter::Discovery Installed(std::vector<std::string> global, std::vector<std::string> recursive) {
  adapter::Discovery d;
  d.Installed = true;
  d.ActiveSurfaces = {"cli"};
  d.GlobalRoots = std::move(global);
  d.RecursiveRoots = std::move(recursive);
  return d;
}

// The home matches where a path begins and only as whole components: /home/ab/x and /home/a.bak/x
// stay as they are, and so does /srv/home/a/y, where the same text sits further in. A trailing
// slash on the home makes no difference, while an empty home or / shortens nothing.
TEST(DisplayPathTest, TheHomeIsShortenedOnlyWhereAPathStartsWithIt) {
  struct Case {
    std::string Home, In;
    std::string Display;   // RedactedDisplayPath: the whole text is one path
    std::string Redacted;  // the engine's RedactHome: paths inside a text
  };
  // The two functions part ways on longer texts. For the "open" error RedactedDisplayPathFor
  // returns its input, as the text does not begin with the home, while RedactHomeIn rewrites the
  // path inside it. In the "cp" case it does so twice, the second time at the very end of the
  // text.
  const std::vector<Case> cases = {
      {"/home/a", "/home/a", "~", "~"},
      {"/home/a", "/home/a/.codex/AGENTS.md", "~/.codex/AGENTS.md", "~/.codex/AGENTS.md"},
      {"/home/a/", "/home/a/x", "~/x", "~/x"},
      {"/home/a", "/home/ab/x", "/home/ab/x", "/home/ab/x"},
      {"/home/a", "/srv/home/a/y", "/srv/home/a/y", "/srv/home/a/y"},
      {"/home/a", "/home/a.bak/x", "/home/a.bak/x", "/home/a.bak/x"},
      {"/home/a", "/home/a/x/home/a", "~/x/home/a", "~/x/home/a"},
      {"/", "/home/a/x", "/home/a/x", "/home/a/x"},
      {"", "/home/a/x", "/home/a/x", "/home/a/x"},
      {"/home/a", "", "", ""},
      {"/home/a", "open /home/a/x: permission denied", "open /home/a/x: permission denied",
       "open ~/x: permission denied"},
      {"/home/a", "cp /home/a/x /home/ab/y /home/a", "cp /home/a/x /home/ab/y /home/a",
       "cp ~/x /home/ab/y ~"},
      {"/home/a", R"(path="/home/a/x",dir=/home/a)", R"(path="/home/a/x",dir=/home/a)",
       R"(path="~/x",dir=~)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("home " + c.Home + ", " + c.In);
    EXPECT_EQ(RedactedDisplayPathFor(c.In, c.Home), c.Display);
    EXPECT_EQ(syncd::RedactHomeIn(c.In, c.Home), c.Redacted);
  }
  // Both take the home as the environment names it.
  testing::ScopedEnv home("HOME", "/home/a");
  EXPECT_EQ(RedactedDisplayPath("/home/a/.claude/CLAUDE.md"), "~/.claude/CLAUDE.md");
  EXPECT_EQ(syncd::RedactHome("at /home/ab and /home/a/x"), "at /home/ab and ~/x");
}

TEST(AgentAttributionTest, UnderARootOrSynced) {
  struct Case {
    std::vector<std::string> Roots;
    std::string Source;
    std::vector<std::string> Synced;
    bool Under, IsSynced;
  };
  // The root /home/a/.cod is a text prefix of the source but not a parent directory, so it gives
  // no match; nor does a source equal to the root. Agent names are compared byte for byte, hence
  // Codex does not count as codex. The flags are independent: a record without a source path can
  // still be synced.
  const std::vector<Case> cases = {
      {{"/home/a/.codex"}, "/home/a/.codex/AGENTS.md", {}, true, false},
      {{"/home/a/.codex/"}, "/home/a/.codex/AGENTS.md", {}, true, false},
      {{"/home/a/.cod"}, "/home/a/.codex/AGENTS.md", {}, false, false},
      {{"/home/a/.codex"}, "/home/a/.codex", {}, false, false},
      {{"", "/home/a/.claude"}, "/home/a/.codex/AGENTS.md", {}, false, false},
      {{"/home/a/.codex"}, "", {"codex"}, false, true},
      {{"/home/a/.codex"}, "/home/a/.claude/CLAUDE.md", {"claude-code", "codex"}, false, true},
      {{"/home/a/.codex"}, "/home/a/.claude/CLAUDE.md", {"Codex"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Source);
    tcf::Artifact r;
    r.SourcePath = c.Source;
    r.SyncedAgents = c.Synced;
    Attribution at = AgentAttribution("codex", c.Roots, r);
    EXPECT_EQ(at.UnderRoot, c.Under);
    EXPECT_EQ(at.Synced, c.IsSynced);
  }
}

TEST(EventRecordForTest, TypeActionOriginAgentAndPaths) {
  testing::ScopedEnv home("HOME", "/home/a");
  tcf::Artifact r;
  r.ArtifactID = "art";
  r.Name = "AGENTS.md";
  r.Scope = "project";
  r.SourcePath = "/home/a/work/shop/AGENTS.md";
  r.Project = project::ProjectInfo{"github.com/acme/shop", "/home/a/work/shop", "git"};
  struct Case {
    std::string Type, Device, Agent;
    std::vector<std::string> Synced;
    std::string Local;
    std::string WantType, WantAction, WantOrigin, WantAgent;
  };
  // The snapshot becomes a checkpoint of system origin. An update from dev-b seen on dev-a is
  // synced and remote, but with no local device known the same event is imported and local. In the
  // create case the synced agents change the action to synced and leave the type at
  // artifact.imported. The sources torvelin:web-fork and my-plugin yield an empty agent.
  const std::vector<Case> cases = {
      {"snapshot",
       "dev-a",
       "codex",
       {},
       "dev-a",
       "artifact.checkpoint",
       "checkpointed",
       "system",
       "codex"},
      {"update", "dev-b", "codex", {}, "dev-a", "artifact.synced", "synced", "remote", "codex"},
      {"update", "dev-b", "codex", {}, "", "artifact.imported", "imported", "local", "codex"},
      {"create",
       "dev-a",
       "claude-code",
       {"kilo", "", "codex", "kilo"},
       "dev-a",
       "artifact.imported",
       "synced",
       "local",
       "claude-code"},
      {"fork",
       "dev-a",
       "torvelin:web-fork",
       {},
       "dev-a",
       "artifact.imported",
       "imported",
       "local",
       ""},
      {"update", "", "my-plugin", {}, "dev-a", "artifact.imported", "imported", "local", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.Device + " " + c.Agent);
    r.SyncedAgents = c.Synced;
    tcf::Event ev;
    ev.Type = c.Type;
    ev.Timestamp = base::Time::Unix(1772359200, 123456789);
    ev.Provenance.DeviceID = c.Device;
    ev.Provenance.SourceAgent = c.Agent;
    web::api::EventRecord e = EventRecordFor("memory", c.Local, r, ev);
    EXPECT_EQ(e.Type, c.WantType);
    EXPECT_EQ(e.Action, c.WantAction);
    EXPECT_EQ(e.Origin, c.WantOrigin);
    EXPECT_EQ(e.Agent, c.WantAgent);
  }
  // The targets come out as codex, kilo: sorted, with the empty and the repeated name dropped. The
  // seq is the timestamp in milliseconds, 1772359200 seconds and 123456789 nanoseconds giving
  // 1772359200123. The event has no source agent, and the JSON no agent key.
  r.SyncedAgents = {"kilo", "", "codex", "kilo"};
  tcf::Event ev;
  ev.Type = "create";
  ev.Timestamp = base::Time::Unix(1772359200, 123456789);
  auto json = base::EncodeJson(EventRecordFor("memory", "", r, ev));
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"seq":1772359200123,"type":"artifact.imported",)"
      R"("timestamp":"2026-03-01T10:00:00.123456789Z","artifactId":"art","kind":"memory",)"
      R"("name":"AGENTS.md","action":"synced","sourcePath":"~/work/shop/AGENTS.md",)"
      R"("targetAgents":["codex","kilo"],"scope":"project","projectId":"github.com/acme/shop",)"
      R"("projectPath":"~/work/shop","origin":"local"})");
  EXPECT_TRUE(EventTargetAgents({"", ""}).empty());
}

// Home /home/a; Codex's root /home/a/.codex, Claude Code's /home/a/.claude; Kilo not found.
struct AgentsFixture {
  // Deps holds raw pointers into Web and Engine, so the fixture must outlive an accessor made from
  // it. The engine is declared after the store it is made from and so is destroyed first.
  testutil::WebStore Web;
  WebAPIDeps Deps;
  std::unique_ptr<syncd::Orchestrator> Engine;
  tcf::Artifact CodexMemory, ClaudeMemory, Received, NearMiss;

  explicit AgentsFixture(bool codex_fan_out) {
    adapter::ArtifactSupport codex_kinds{true, true, false, true};
    Deps.Adapters = {
        std::make_shared<KindsAdapter>("kilo", std::unexpected(base::NewError("kilo: no database")),
                                       adapter::ArtifactSupport{}),
        std::make_shared<KindsAdapter>(
            "codex",
            Installed({"/home/a/.codex", ""}, {"/home/a/.codex/sessions", "/home/a/.codex"}),
            codex_kinds),
        std::make_shared<KindsAdapter>("claude-code", Installed({"/home/a/.claude/"}, {}),
                                       adapter::ArtifactSupport{true, true, true, true}),
    };
    Deps.Store = &Web.Store;
    syncgate::Config gate;
    // Sets a switch for codex and no other agent; claude-code and kilo then come out with
    // syncEnabled false.
    gate.Agents["codex"] = codex_fan_out;
    Engine = testutil::NewEngine(Web, "dev-local", gate);
    Deps.Orch = Engine.get();

    // The last number of a record is the second of its update; an event's second follows its type.
    // These three events cover the details of an owned artifact: imported from the create,
    // internal checkpoint from the snapshot, and synced from another device from the update by
    // dev-other.
    CodexMemory = Web.Record("memory", 1, "AGENTS.md", "/home/a/.codex/AGENTS.md", 10);
    Web.Write(CodexMemory);
    Web.Append("memory", CodexMemory, "create", 10, "dev-local", "codex", Memory("a"));
    Web.Append("memory", CodexMemory, "snapshot", 20, "dev-local", "torvelin", Memory("a"));
    Web.Append("memory", CodexMemory, "update", 30, "dev-other", "codex", Memory("b"));
    // Claude Code's memory, copied into Codex.
    ClaudeMemory = Web.Record("memory", 2, "CLAUDE.md", "/home/a/.claude/CLAUDE.md", 40);
    ClaudeMemory.SyncedAgents = {"codex"};
    Web.Write(ClaudeMemory);
    Web.Append("memory", ClaudeMemory, "create", 40, "dev-local", "claude-code", Memory("c"));
    // Received by Codex, written by Codex itself; no name.
    Received = Web.Record("skill", 3, "", "/srv/shared/SKILL.md", 50);
    Received.SyncedAgents = {"codex"};
    Web.Write(Received);
    // Its path lies outside Codex's roots and its source is codex itself, so the detail is plain
    // "received skill", without "from" and without a name.
    Web.Append("skill", Received, "create", 50, "dev-local", "codex", {});
    // Beside Codex's root, not under it.
    NearMiss = Web.Record("memory", 4, "notes.md", "/home/a/.codex-old/notes.md", 60);
    Web.Write(NearMiss);
    Web.Append("memory", NearMiss, "create", 60, "dev-local", "codex", Memory("d"));
  }
};

std::vector<std::pair<std::string, std::string>> TypesAndDetails(
    const std::vector<web::api::AgentEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.Type, e.Detail);
  return out;
}

TEST(AgentsWebAccessorTest, ListingInNameOrderWithCountsStatesAndSwitches) {
  AgentsFixture f(/*codex_fan_out=*/true);
  AgentsWebAccessor acc(f.Deps);
  // Codex counts its own memory plus the two synced records, claude-code its one memory, kilo
  // none. The adapters are registered as kilo, codex, claude-code, so the order here comes from
  // the sort. Global roots appear as discovered, with the empty entry kept, and kilo's empty lists
  // are left out.
  auto json = base::EncodeJson(acc.List());
  ASSERT_TRUE(json);
  // The engine touched no agent: every one is idle and has no last activity.
  EXPECT_EQ(
      *json,
      R"([{"name":"claude-code","version":"1","surfaces":["cli","desktop"],)"
      R"("activeSurfaces":["cli"],"syncState":"idle","installed":true,)"
      R"("globalRoots":["/home/a/.claude/"],"artifactCount":1,"syncEnabled":false},)"
      R"({"name":"codex","version":"1","surfaces":["cli","desktop"],"activeSurfaces":["cli"],)"
      R"("syncState":"idle","installed":true,"globalRoots":["/home/a/.codex",""],)"
      R"("artifactCount":3,"syncEnabled":true},)"
      R"({"name":"kilo","version":"1","surfaces":["cli","desktop"],"syncState":"idle",)"
      R"("installed":false,"artifactCount":0,"syncEnabled":false}])");
  // Each listing ran every discovery again and kept it; a failed one keeps its text.
  auto kilo = f.Deps.DiscoveryCache.Get("kilo");
  ASSERT_TRUE(kilo);
  EXPECT_EQ(kilo->Detail, "kilo: no database");

  // Without a store and an engine: no counts, every switch off.
  WebAPIDeps bare;
  bare.Adapters = f.Deps.Adapters;
  // List returns its vector by value, so the loop may outlast the temporary accessor; bare has to
  // live through the call, as the accessor keeps a reference to it.
  for (const auto& s : AgentsWebAccessor(bare).List()) {
    EXPECT_EQ(s.ArtifactCount, 0) << s.Name;
    EXPECT_FALSE(s.SyncEnabled) << s.Name;
  }
}

TEST(AgentsWebAccessorTest, DetailKindsLocationsAndRecentEvents) {
  for (bool fan_out : {true, false}) {
    SCOPED_TRACE(fan_out ? "fan-out on" : "fan-out off");
    AgentsFixture f(fan_out);
    AgentsWebAccessor acc(f.Deps);
    // Names must match exactly: a different case, a prefix and a name with a trailing NUL byte
    // find no adapter. The length 6 keeps the NUL in the string.
    EXPECT_FALSE(acc.Get("Codex"));
    EXPECT_FALSE(acc.Get("code"));
    EXPECT_FALSE(acc.Get(std::string("codex\0", 6)));
    auto d = acc.Get("codex");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Namespaces, (std::vector<std::string>{"memory", "skill", "conversation"}));
    // The empty global root and the second /home/a/.codex, listed as a recursive root, are
    // dropped. The fixture sets no project registry, so no project paths follow.
    EXPECT_EQ(d->GlobalRoots,
              (std::vector<std::string>{"/home/a/.codex", "/home/a/.codex/sessions"}));
    EXPECT_EQ(d->ArtifactCount, 3);
    std::vector<std::pair<std::string, std::string>> want;
    if (fan_out) {
      want = {{"artifact.imported", "received skill"},
              {"artifact.synced", "received memory from claude-code \u00b7 CLAUDE.md"}};
    }
    // The owned artifact's events stay in both runs, at seconds 30, 20 and 10. With fan-out on
    // they follow the skill at 50 and the memory at 40; the near miss at 60 appears in neither.
    want.insert(want.end(),
                {{"artifact.synced", "synced memory from another device \u00b7 AGENTS.md"},
                 {"artifact.checkpoint", "internal checkpoint \u00b7 AGENTS.md"},
                 {"artifact.imported", "imported memory \u00b7 AGENTS.md"}});
    EXPECT_EQ(TypesAndDetails(d->RecentEvents), want);
    EXPECT_TRUE(d->RecentEvents.front().Timestamp.Equal(At(fan_out ? 50 : 30)));
  }
  AgentsFixture f(false);
  auto kilo = AgentsWebAccessor(f.Deps).Get("kilo");
  ASSERT_TRUE(kilo);
  auto json = base::EncodeJson(*kilo);
  ASSERT_TRUE(json);
  // namespaces and recentEvents are written as empty arrays, unlike the global roots and active
  // surfaces, which are left out when empty.
  EXPECT_EQ(*json, R"({"name":"kilo","version":"1","surfaces":["cli","desktop"],)"
                   R"("syncState":"idle","installed":false,"artifactCount":0,)"
                   R"("syncEnabled":false,"namespaces":[],"recentEvents":[]})");
}

// The logs of seconds 29 down to 4 make 26 reads and one of them fails, so 25 entries are held
// when second 3 comes up. Their oldest is at 4, and 3 is not after it, so the loop ends.
TEST(AgentsWebAccessorTest, RecentEventsStopReadingOnceOlderArtifactsCannotCount) {
  testutil::WebStore web;
  WebAPIDeps deps;
  deps.Store = &web.Store;
  deps.Adapters = {
      std::make_shared<KindsAdapter>("codex", Installed({"/home/a/.codex"}, {}),
                                     adapter::ArtifactSupport{true, false, false, false})};
  // 30 memories, one event each; an unreadable log in the middle is passed over.
  for (int i = 0; i < 30; ++i) {
    // Writes records without events: the update second i decides the reading order, and the logs
    // come from the function given to the accessor.
    web.WriteQuickly(web.Record("memory", 100 + i, "m" + std::to_string(i),
                                "/home/a/.codex/m" + std::to_string(i) + ".md", i));
  }
  std::map<std::string, int, std::less<>> second_of;
  for (int i = 0; i < 30; ++i) second_of[testutil::ArtifactID(100 + i)] = i;
  std::vector<std::string> read;
  AgentsWebAccessor acc(
      deps, [&](std::string_view, std::string_view id) -> base::Result<std::vector<tcf::Event>> {
        read.emplace_back(id);
        // Artifact 120 is the one updated at second 20, well inside the newest 25, so its failure
        // makes room for one older event.
        if (id == testutil::ArtifactID(120)) return std::unexpected(base::NewError("torn log"));
        tcf::Event ev;
        ev.Type = "create";
        ev.Timestamp = At(second_of.find(id)->second);
        return std::vector<tcf::Event>{ev};
      });
  auto d = acc.Get("codex");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->RecentEvents.size(), 25u);
  EXPECT_TRUE(d->RecentEvents.front().Timestamp.Equal(At(29)));
  EXPECT_TRUE(d->RecentEvents.back().Timestamp.Equal(At(4)));  // 29..5 less 20, then 4
  EXPECT_EQ(read.size(), 26u);  // the 26 newest; the four oldest are never read
}

TEST(AgentWatchedLocationsTest, RootsThenLocalProjectsForTheAgent) {
  testing::TempDir tmp;
  auto reg = project::NewRegistry(tmp.Join("state/projects.json"));
  ASSERT_TRUE(reg);
  auto add = [&](const std::string& dir, const std::string& scope,
                 std::vector<std::string> agents) {
    const std::string path = tmp.Join(dir);
    EXPECT_FALSE(base::MkdirAll(path, 0700));
    project::Entry e;
    e.ID = project::PathDerivedID(path);
    e.Path = path;
    e.VCS = "none";
    e.Scope = scope;
    e.Agents = std::move(agents);
    EXPECT_FALSE((*reg)->AddOrUpdate(e)) << dir;
    return path;
  };
  // An empty scope counts as local, and an empty agent list lets the project serve both agents
  // asked about below.
  const std::string every = add("b-every", "", {});
  const std::string codex_only = add("a-codex", "local", {"codex"});
  const std::string kilo_only = add("c-kilo", "local", {"kilo"});
  add("d-global", "global", {});
  const std::string gone = add("e-gone", "", {});
  // Removed from disk after it was registered; its path then appears in none of the expected
  // lists.
  std::filesystem::remove_all(gone);
  const std::string root = tmp.Join("root");
  // Repeats the root, adds an empty one and lists a project as a recursive root too. That project
  // keeps its place among the roots and is not added again from the registry, which puts b-every
  // before a-codex although the paths sort the other way.
  adapter::Discovery d = Installed({root, root, ""}, {every});

  EXPECT_EQ(AgentWatchedLocations(reg->get(), "codex", d),
            (std::vector<std::string>{root, every, codex_only}));
  EXPECT_EQ(AgentWatchedLocations(reg->get(), "kilo", d),
            (std::vector<std::string>{root, every, kilo_only}));
  EXPECT_EQ(AgentWatchedLocations(nullptr, "codex", d), (std::vector<std::string>{root, every}));
}

}  // namespace
}  // namespace torvelin::daemon
