/*
 * Runs the pending listings against a real store, registry and git repositories in a temporary
 * directory. The fixture's helpers register folders and write artifacts, and each test compares
 * whole rows, so an unexpected field value fails as well as a missing row. Later checks in a test
 * build on earlier state: the discovery test passes its rows on to ApplyDenied, and the log test
 * makes the same log longer between its rounds. The last test covers the two string helpers
 * without the fixture.
 */
#include "internal/pending/pending.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/json.h"
#include "internal/project/identity.h"
#include "internal/tcf/core/ids.h"
#include "testing/temp_dir.h"

namespace torvelin::pending {
namespace {

using projectdiscovery::DiscoveredFolder;
using testing::TempDir;

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // root_ comes first because the store, the registry and Repo build their paths on it. A fatal
    // failure in SetUp keeps the test body from running.
    root_ = testing::RealPath(tmp_.path());
    store_ = std::make_unique<tcf::Store>(root_ + "/store");
    ASSERT_FALSE(store_->Init());
    auto reg = project::NewRegistry(root_ + "/state/projects.json");
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
  }
  std::string Repo(const std::string& rel, const std::string& origin = "") {
    std::string p = root_ + "/" + rel;
    // EXPECT and not ASSERT, because the fatal macros need a function that returns void.
    EXPECT_EQ(testing::RunCommand("mkdir -p '" + p + "' && git init -q '" + p + "'"), 0);
    if (!origin.empty()) {
      EXPECT_EQ(testing::RunCommand("git -C '" + p + "' remote add origin " + origin), 0);
    }
    return p;
  }
  void Register(const std::string& id, const std::string& path,
                std::vector<std::string> agents = {}) {
    project::Entry e;
    e.ID = id;
    e.Path = path;
    e.VCS = "git";
    e.Agents = std::move(agents);
    // A failure here ends only this helper; the calling test goes on and reports its own
    // mismatches.
    ASSERT_FALSE(registry_->Add(e));
  }
  // A project-scoped artifact naming the project (id, path), written oldest first.
  void Put(std::string_view kind, const std::string& id, const std::string& path,
           const std::string& source = "", bool tombstoned = false,
           const std::string& scope = tcf::kScopeProject) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = tcf::NewID();
    a.Kind = std::string(kind);
    a.Scope = scope;
    a.Name = "notes.md";
    a.SourcePath = source;
    // Each call moves the clock on by one second, starting at 1700000001, so no two artifacts of a
    // test share a time.
    a.CreatedAt = a.UpdatedAt = base::Time::Unix(1700000000 + ++seq_, 0);
    a.Tombstoned = tombstoned;
    // The project is filled in for the global scope too, so such an artifact is left out of the
    // listing by its scope alone.
    a.Project = project::ProjectInfo{id, path, "git", false};
    ASSERT_FALSE(store_->WriteArtifact(a));
  }

  // Declared before store_ and registry_ so that it is destroyed after them, as both work on files
  // inside it.
  TempDir tmp_;
  std::string root_;
  std::unique_ptr<tcf::Store> store_;
  std::unique_ptr<project::Registry> registry_;
  int seq_ = 0;
};

TEST_F(PendingTest, ListsProjectsThatNoRegistrationMatches) {
  std::string app = Repo("work/app");
  Register("codehost/acme/app", app);
  // The two api folders differ only in their parents, which gives the slug api a count of two and
  // makes it useless for matching.
  Register("codehost/acme/api1", Repo("one/api"));
  Register("codehost/acme/api2", Repo("two/api"));

  Put(tcf::kKindMemory, "codehost/acme/app", "");  // registered ID
  Put(tcf::kKindSkill, "codehost/old/app", app);   // registered folder
  Put(tcf::kKindTool, "local:0a0b0c:app", "");     // one folder named app
  Put(tcf::kKindMemory, "local:0a0b0c:api", "");   // two folders named api
  Put(tcf::kKindMemory, "codehost/acme/lib", "", "/x/lib/NOTES.md");
  // A tombstoned artifact still counts, which makes the ArtifactCount of lib 2 below.
  Put(tcf::kKindConversation, "codehost/acme/lib", "", "/y/lib", /*tombstoned=*/true);
  Put(tcf::kKindMemory, "codehost/acme/global", "", "", false, tcf::kScopeGlobal);
  Put(tcf::kKindSkill, "local:0a0b0c:app", "", "/elsewhere/app");  // a folder: no slug rule

  auto got = List(store_.get(), registry_.get());
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<Project> want = {
      {.ID = "codehost/acme/lib", .ArtifactCount = 2, .SamplePath = "/x/lib", .Source = "artifact"},
      {.ID = "local:0a0b0c:api", .ArtifactCount = 1, .Source = "artifact"},
      {.ID = "local:0a0b0c:app",
       .ArtifactCount = 1,
       .SamplePath = "/elsewhere/app",
       .Source = "artifact"},
  };
  EXPECT_EQ(*got, want);
  // The row has neither agents nor activity, so this also checks that empty optional fields are
  // left out of the JSON.
  auto json = base::EncodeJson(got->front());
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"id":"codehost/acme/lib","artifactCount":2,"samplePath":"/x/lib","source":"artifact"})");

  // Without a registry nothing is matched; without a store nothing is listed.
  auto unmatched = List(store_.get(), nullptr);
  ASSERT_TRUE(unmatched);
  // The eight artifacts name five projects: acme/app, old/app, acme/lib and the two local IDs. The
  // global one is skipped, and the pairs for acme/lib and local:0a0b0c:app each share a row.
  EXPECT_EQ(unmatched->size(), 5u);
  auto none = List(nullptr, registry_.get());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "pending: store is required");
}

TEST_F(PendingTest, DiscoveredFoldersJoinTheList) {
  std::string app = Repo("work/app");
  Register("codehost/acme/app", app, {"claude-code"});
  std::string lib = Repo("work/lib", "https://codehost.example/acme/lib.git");
  auto lib_info = project::Detect(lib);
  ASSERT_TRUE(lib_info);
  // The artifact carries the ID that detection gives for lib but an old source folder, so the
  // discovered folder must join its row and replace /old/lib.
  Put(tcf::kKindMemory, lib_info->ID, "", "/old/lib/NOTES.md");
  std::string fresh = Repo("work/fresh");
  std::string plain = root_ + "/work/plain";
  ASSERT_EQ(testing::RunCommand("mkdir -p '" + plain + "'"), 0);

  std::vector<DiscoveredFolder> found = {
      {fresh, {"codex"}, 300, true},
      {app, {"claude-code", "codex", "kilo"}, 200, true},
      {lib, {"codex"}, 100, true},
      {plain, {"kilo"}, 50, false},
  };
  auto rows = ListWithDiscovered(store_.get(), registry_.get(), found);
  ASSERT_TRUE(rows) << rows.error().Message();
  // The artifact row stays in front although lib was active before fresh; new folders follow in
  // the order found. The registered app is absent.
  std::vector<Project> want = {
      {.ID = lib_info->ID,
       .ArtifactCount = 1,
       .SamplePath = lib,
       .Source = "discovered",
       .Agents = {"codex"},
       .LastActive = 100,
       .IsGitRepo = true},
      {.ID = project::Detect(fresh)->ID,
       .SamplePath = fresh,
       .Source = "discovered",
       .Agents = {"codex"},
       .LastActive = 300,
       .IsGitRepo = true},
      {.ID = project::PathDerivedID(plain),
       .SamplePath = plain,
       .Source = "discovered",
       .Agents = {"kilo"},
       .LastActive = 50},
  };
  EXPECT_EQ(*rows, want);

  // The registered folder's other agents are proposed, less the dismissed one.
  auto dismissed = LoadDenied(root_ + "/state/suggestions-dismissed.json");
  ASSERT_FALSE(dismissed.Err);
  // Of the three agents reported for app, claude-code is already listed and kilo is dismissed
  // here, which leaves codex. The other folders are not registered and propose nothing.
  ASSERT_FALSE(dismissed.Store->Add(DismissedSuggestionKey("codehost/acme/app", "kilo"), ""));
  auto suggestions = AgentSuggestions(registry_.get(), found, dismissed.Store.get());
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0], (Project{.ID = "codehost/acme/app",
                                     .SamplePath = app,
                                     .Source = "agent-suggestion",
                                     .LastActive = 200,
                                     .SuggestAgents = {"codex"}}));
  EXPECT_TRUE(AgentSuggestions(nullptr, found, nullptr).empty());

  // Denied rows are marked; a denied ID listed nowhere appears once.
  auto denied = ApplyDenied(*rows, {{"gone/project", "/somewhere"}, {lib_info->ID, lib}});
  ASSERT_EQ(denied.size(), 4u);
  EXPECT_TRUE(denied[0].Denied);
  EXPECT_FALSE(denied[1].Denied);
  EXPECT_EQ(denied[3], (Project{.ID = "gone/project",
                                .SamplePath = "/somewhere",
                                .Source = "discovered",
                                .Denied = true}));
}

// The daemon's status lists pending projects while a long conversation's first state goes into
// the store as one line: the listing reads the record files, never that line, whether it is still
// being written or whole with its record file not yet rewritten.
TEST_F(PendingTest, ListingReadsNoLogLineHoweverLong) {
  Put(tcf::kKindMemory, "codehost/acme/lib", "", "/x/lib/NOTES.md");
  auto listed = store_->ListPlacements(tcf::kKindMemory);
  ASSERT_TRUE(listed && listed->size() == 1u);
  const std::string id = listed->front().ID;
  // The payload is 8388608 bytes, eight times the 1048576 allowed below, so a single pass over the
  // log would break the limit.
  constexpr size_t kLong = 8 << 20;
  tcf::Event ev;
  ev.EventID = tcf::NewID();
  ev.ArtifactID = id;
  ev.Type = tcf::kEventTypeCreate;
  ev.Timestamp = base::Time::Unix(1700000100, 0);
  ev.Provenance = tcf::Provenance{"device-1", "claude-code", "1.2.3", "0.1.0", ""};
  auto payload =
      tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, std::string(kLong, 'x')});
  ASSERT_TRUE(payload);
  ev.Payload = std::move(*payload);
  // The appending store leaves the record file behind its log (it is rewritten in batches).
  ASSERT_FALSE(store_->AppendEvent(tcf::kKindMemory, ev));
  const std::string log = root_ + "/store/" + tcf::EventsRel(tcf::kKindMemory, id);
  const std::vector<Project> want = {{.ID = "codehost/acme/lib",
                                      .ArtifactCount = 1,
                                      .SamplePath = "/x/lib",
                                      .Source = "artifact"}};
  // The whole line must be tested first, since the second round lengthens the log for good.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "a line still being written" : "a whole line, record behind it");
    if (partial) {
      std::string data = testing::ReadFileOrDie(log);
      // The added text has no closing quote, brace or newline, as if the writer had stopped in the
      // middle of the event.
      testing::WriteFileOrDie(log, data + R"({"eventId":")" + std::string(kLong, 'y'));
    }
    // Another process's view: nothing of this log is remembered.
    tcf::Store reader(root_ + "/store");
    ASSERT_FALSE(reader.Init());
    // Counting starts after Init, so only the bytes read by the listing are measured.
    const int64_t before = testing::ProcessBytesRead();
    auto got = List(&reader, registry_.get());
    const int64_t read = testing::ProcessBytesRead() - before;
    ASSERT_TRUE(got) << got.error().Message();
    // The row must be right as well as cheap: a listing that skipped the artifact would also read
    // little.
    EXPECT_EQ(*got, want);
    EXPECT_LT(read, 1 << 20);
  }
}

TEST(PendingHelpers, SlugAndFolder) {
  // Covers a missing second colon, an empty slug, a foreign prefix and a slug that itself contains
  // a colon.
  struct {
    std::string ID, Slug;
  } slugs[] = {{"local:0a0b0c:app", "app"},
               {"local:0a0b0c:", ""},
               {"local:0a0b0c", ""},
               {"codehost/a/app", ""},
               {"local:0a:b:c", "b:c"}};
  for (const auto& c : slugs) EXPECT_EQ(internal::LocalIDSlug(c.ID), c.Slug) << c.ID;
  // The first case sets both paths to show that the project path wins; the last has a dot only in
  // a parent folder, which must not make dir a file.
  struct {
    std::string ProjectPath, Source, Folder;
  } folders[] = {{"/p", "/s/file.md", "/p"},
                 {"", "/s/file.md", "/s"},
                 {"", "/s/dir", "/s/dir"},
                 {"", "", ""},
                 {"", "/s.d/dir", "/s.d/dir"}};
  for (const auto& c : folders) {
    tcf::Placement a;
    a.SourcePath = c.Source;
    a.Project = project::ProjectInfo{"x", c.ProjectPath, "git", false};
    EXPECT_EQ(internal::ArtifactFolderPath(a), c.Folder) << c.Source;
  }
}

}  // namespace
}  // namespace torvelin::pending
