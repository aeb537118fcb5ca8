/*
 * Sends requests to the projects and pending handlers and checks both the answer and what is left
 * behind. For the projects handler, a fixture supplies a real registry and two refusal lists kept
 * in files under a temporary home, and its callbacks write down what they were told. The pending
 * handler works on a fake accessor instead, which picks its outcome by the ID it is given. Many
 * tests run a table of requests against one shared state, so the order of the rows can matter and
 * the final checks cover all of them together.
 */
#include "internal/web/api/projects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/project/identity.h"
#include "internal/web/api/handler_test_util.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::web::api {
namespace {

using testutil::Answer;
using testutil::Do;
using testutil::Str;

// A registry, the two refusal lists and recording callbacks in a home of their own (project
// detection looks no higher than the home).
struct Fixture {
  testing::TempDir Tmp;
  // Resolved once, so that the paths a test builds compare equal to those in answers even when the
  // temporary directory is reached through a link.
  const std::string Root = testing::RealPath(Tmp.path());  // what the registry stores
  // Members are initialised in the order they are declared: HOME is set before the registry
  // exists, and is put back only after the handler and the registry are gone.
  testing::ScopedEnv Home{"HOME", Root};
  std::unique_ptr<project::Registry> Reg =
      std::move(project::NewRegistry(Tmp.Join("state/projects.json")).value());
  // The handler gets only raw pointers to the stores and the registry, so these members have to
  // stay above H, which is then destroyed first.
  pending::LoadedDenied Denied = pending::LoadDenied(Tmp.Join("denied.json"));
  pending::LoadedDenied Dismissed = pending::LoadDenied(Tmp.Join("suggestions-dismissed.json"));
  // One "id path" entry for each callback run, in call order.
  std::vector<std::string> Registered, Unregistered;
  // Empty means success. A test that sets it makes later registrations fail in the callback, which
  // still records the call first.
  base::Error RegisterErr;
  // Both lambdas capture this, so a Fixture must stay where it was built; copying or moving one
  // would leave the callbacks writing to the old object.
  ProjectsHandler H{Reg.get(), Denied.Store.get(),
                    [this](const std::string& id, const std::string& path) {
                      Registered.push_back(id + " " + path);
                      return RegisterErr;
                    },
                    [this](const std::string& id, const std::string& path) {
                      Unregistered.push_back(id + " " + path);
                      return base::Error();
                    }};

  Fixture() { H.WithSuggestionsDismissed(Dismissed.Store.get()); }
  // A folder below the home, made with its parents.
  std::string Dir(const std::string& rel) {
    const std::string p = Path(rel);
    // The single quotes let the path hold spaces but not a quote of its own. EXPECT is used
    // because ASSERT works only in functions that return void.
    EXPECT_EQ(testing::RunCommand("mkdir -p '" + p + "'"), 0);
    return p;
  }
  // A git working tree whose origin is remote (detection reads its config, not git).
  std::string Repo(const std::string& rel, const std::string& remote) {
    // Making the .git folder with its parents also makes the working tree itself.
    const std::string git = Dir(rel + "/.git");
    testing::WriteFileOrDie(git + "/config", "[remote \"origin\"]\n\turl = " + remote + "\n");
    return Path(rel);
  }
  // Plain joining, nothing is cleaned: Path("shortcut/") keeps its final slash, which one test
  // relies on.
  std::string Path(const std::string& rel) const { return Root + "/" + rel; }
  Answer Post(const std::string& path, const std::string& body) {
    return Do(H, "POST", path, body);
  }
};

// Nothing is escaped, so path must hold no quote or backslash. extra starts with its own comma:
// Body("/a", ",\"x\":1") gives {"path":"/a","x":1}.
std::string Body(const std::string& path, const std::string& extra = "") {
  return "{\"path\":\"" + path + "\"" + extra + "}";
}

TEST(ProjectsHandlerTest, RefusedRegistrationsRegisterNothing) {
  Fixture f;
  const std::string file = f.Path("notes.txt");
  testing::WriteFileOrDie(file, "x");
  const std::string loop = f.Path("loop");
  // A link that points to itself exists but can never be resolved, so it must be refused like a
  // missing folder.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string dir = f.Dir("plain");
  // Error is the whole text, except for "invalid JSON: ", where the parser's detail follows. The
  // row ending in /gone/ expects the path without its final slash, and the last row passes the
  // handler's own checks, so the registry's refusal of the empty agent name comes back as 500.
  struct Case {
    std::string Body;
    int Status;
    std::string Code, Error;
  } cases[] = {
      {"{", 400, "validation", "invalid JSON: "},
      {"", 400, "validation", "invalid JSON: "},
      {"[]", 400, "validation", "invalid JSON: "},
      {"{}", 400, "validation", "path is required"},
      {Body(dir, ",\"scope\":\"LOCAL\""), 400, "validation",
       "scope must be \"local\" or \"global\""},
      {Body("plain"), 400, "validation", "path must be absolute: plain"},
      {Body("./plain/.."), 400, "validation", "path must be absolute: ./plain/.."},
      {Body(file), 400, "validation", "path does not exist or is not a directory: " + file},
      {Body(dir + "/gone/"), 400, "validation",
       "path does not exist or is not a directory: " + dir + "/gone"},
      {Body(loop), 400, "validation", "path does not exist or is not a directory: " + loop},
      {Body(dir, ",\"agents\":[\"codex\",\"\"]"), 500, "internal", "project: invalid agent name"},
  };
  // Create and approve must refuse alike. The ID in the approve route is arbitrary, because the
  // folder comes from the body.
  for (std::string route : {"/api/projects", "/api/pending/any/approve"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + " " + c.Body);
      Answer a = f.Post(route, c.Body);
      EXPECT_EQ(a.Status, c.Status);
      EXPECT_EQ(Str(a.JSON, "code"), c.Code);
      EXPECT_TRUE(Str(a.JSON, "error").starts_with(c.Error)) << a.Body;
      if (c.Error != "invalid JSON: ") {
        EXPECT_EQ(Str(a.JSON, "error"), c.Error);
      }
    }
  }
  // Checked once after all 22 requests (11 bodies on 2 routes): a single one that registered
  // something would show up here.
  EXPECT_EQ(Do(f.H, "GET", "/api/projects").Body, "[]\n");
  EXPECT_TRUE(f.Registered.empty());
}

TEST(ProjectsHandlerTest, RegistersTheDetectedIdentityAtTheFolderGiven) {
  Fixture f;
  const std::string repo = f.Repo("src/app", "https://codehost/team/app.git");
  // The subfolder has no .git of its own, so its identity has to come from the repository above
  // it.
  const std::string sub = f.Dir("src/app/web");
  ASSERT_EQ(::symlink(sub.c_str(), f.Path("shortcut").c_str()), 0);
  // Recorded with a different path, so the check after the registration shows that the denial is
  // lifted by ID and not by folder.
  ASSERT_FALSE(f.Denied.Store->Add("codehost/team/app", "/elsewhere"));

  // Through a link to a subfolder of the repository: the repository's ID, the physical subfolder.
  Answer a = f.Post("/api/projects", Body(f.Path("shortcut/"), R"(,"agents":["codex"])"));
  ASSERT_EQ(a.Status, 201) << a.Body;
  // The display name is "web", from the resolved folder, not "shortcut" from the link, and the
  // scope is "local" although the body sent none.
  const std::string view =
      R"({"id":"codehost/team/app","path":")" + sub +
      R"(","scope":"local","agents":["codex"],"displayName":"web","vcs":"git"})";
  EXPECT_EQ(a.Body, view + "\n");
  EXPECT_EQ(f.Registered, std::vector<std::string>{"codehost/team/app " + sub});
  EXPECT_FALSE(f.Denied.Store->Has("codehost/team/app")) << "a registration lifts the denial";

  // Approve answers 200 and registers what the body's path detects, whatever the route names.
  const std::string plain = f.Dir("notes");
  // The escaped slashes keep the ID within one path segment of the route. It names a project other
  // than the one registered, to show that it has no influence.
  a = f.Post("/api/pending/codehost%2Fteam%2Fother/approve", Body(plain, R"(,"scope":"global")"));
  ASSERT_EQ(a.Status, 200) << a.Body;
  // Without a repository the ID is derived from the folder's path.
  EXPECT_EQ(Str(a.JSON, "id"), project::PathDerivedID(plain));
  EXPECT_EQ(Str(a.JSON, "vcs"), "none");
  EXPECT_EQ(Str(a.JSON, "scope"), "global");
  // No agents were sent; the field must still be there, as an empty array.
  EXPECT_EQ(a.JSON.Find("agents")->Items().size(), 0u);

  a = Do(f.H, "GET", "/api/projects");
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(a.JSON.Items().size(), 2u);
  EXPECT_EQ(Str(a.JSON.Items()[0], "id"), "codehost/team/app");
  EXPECT_EQ(Str(a.JSON.Items()[1], "id"), project::PathDerivedID(plain));

  // A second clone of the same remote would displace the first: 409 with the registry's text,
  // and the first registration stays as it was.
  const std::string clone = f.Repo("other/app", "git@codehost:team/app.git");
  a = f.Post("/api/projects", Body(clone));
  EXPECT_EQ(a.Status, 409);
  EXPECT_EQ(Str(a.JSON, "code"), "conflict");
  EXPECT_EQ(Str(a.JSON, "error"),
            "project: location displacement refused: \"codehost/team/app\" is already registered "
            "at " +
                sub + ", which still exists; use \"torvelin project link\" to re-point it to " +
                clone + " deliberately");
  EXPECT_EQ(f.Reg->Get("codehost/team/app")->Path, sub);

  // A failing callback is reported; the registration stays.
  f.RegisterErr = base::NewError("syncd: watch folder: no space");
  const std::string third = f.Dir("third");
  a = f.Post("/api/projects", Body(third));
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(
      a.Body,
      "{\"error\":\"register callback: syncd: watch folder: no space\",\"code\":\"internal\"}\n");
  EXPECT_TRUE(f.Reg->Get(project::PathDerivedID(third)).has_value());
  (void)repo;
}

TEST(ProjectsHandlerTest, RemoveStopsTheWatchAlsoOfAStaleFolder) {
  Fixture f;
  const std::string live = f.Dir("live");
  const std::string stale = f.Dir("stale");
  for (const std::string& d : {live, stale})
    ASSERT_EQ(f.Post("/api/projects", Body(d)).Status, 201);
  const std::string live_id = project::PathDerivedID(live);
  const std::string stale_id = project::PathDerivedID(stale);
  // Deleted and made again: another directory at the recorded path, so no longer current. The
  // old one goes only after the new one exists, so that the two cannot share an inode.
  ASSERT_EQ(::rename(stale.c_str(), (stale + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  ASSERT_EQ(::rmdir((stale + ".old").c_str()), 0);
  // Confirms the setup: the registry no longer counts this entry as current, yet removing it must
  // still reach the callback with the recorded path.
  ASSERT_FALSE(f.Reg->Get(stale_id).has_value());

  // Unregistered is what the callback must have been told. An ID that was not registered still
  // gets 204, but no callback runs.
  struct Case {
    std::string ID;
    std::vector<std::string> Unregistered;
  } cases[] = {
      {"local:000000:nothing", {}},
      {live_id, {live_id + " " + live}},
      {stale_id, {stale_id + " " + stale}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    // Emptied for each row, so that a row sees only its own calls.
    f.Unregistered.clear();
    Answer a = Do(f.H, "DELETE", "/api/projects/" + c.ID);
    EXPECT_EQ(a.Status, 204);
    EXPECT_EQ(a.Body, "");
    EXPECT_EQ(a.ContentType, "");
    EXPECT_EQ(f.Unregistered, c.Unregistered);
  }
  // Get would prove nothing for the stale entry, since it found none even before the removal.
  EXPECT_TRUE(f.Reg->ListAll().empty());
  std::vector<std::string> tombstones;
  for (const auto& t : f.Reg->Tombstones()) tombstones.push_back(t.ID);
  // Both sides are sorted, so the test does not depend on the order in which the registry returns
  // tombstones.
  std::sort(tombstones.begin(), tombstones.end());
  std::vector<std::string> want{live_id, stale_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tombstones, want) << "an ID that was not registered records no tombstone";

  // The daemon's remover takes the registry's place; its failure is the answer.
  const std::string other = f.Dir("other");
  ASSERT_EQ(f.Post("/api/projects", Body(other)).Status, 201);
  std::vector<std::string> removed;
  // From here on removals go through this function. It records the ID and fails, so the answer
  // must carry its error.
  f.H.WithRemover([&](const std::string& id) {
    removed.push_back(id);
    return base::NewError("project revocation: begin audit: disk full");
  });
  f.Unregistered.clear();
  Answer a = Do(f.H, "DELETE", "/api/projects/" + project::PathDerivedID(other));
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(Str(a.JSON, "error"), "project revocation: begin audit: disk full");
  EXPECT_EQ(removed, std::vector<std::string>{project::PathDerivedID(other)});
  // A removal that failed must not stop the folder's watch, so the unregister callback stays
  // silent.
  EXPECT_TRUE(f.Unregistered.empty());
}

// Removal leaves a tombstone; the user's own create or approve registers the folder again, at a
// generation above everything the removed registration was authorised at.
TEST(ProjectsHandlerTest, ARemovedProjectCanBeRegisteredAgain) {
  Fixture f;
  const std::string dir = f.Dir("again");
  const std::string id = project::PathDerivedID(dir);
  ASSERT_EQ(f.Post("/api/projects", Body(dir)).Status, 201);
  // Each round removes the project and registers it again, first by create and then by approve,
  // and starts from the registration the round before left.
  for (const std::string route : {"/api/projects", "/api/pending/x/approve"}) {
    SCOPED_TRACE(route);
    ASSERT_EQ(Do(f.H, "DELETE", "/api/projects/" + id).Status, 204);
    // Exactly one also in the second round, because the registration before it cleared the earlier
    // tombstone.
    ASSERT_EQ(f.Reg->Tombstones().size(), 1u);
    Answer a = f.Post(route, Body(dir));
    EXPECT_EQ(a.Status, route == "/api/projects" ? 201 : 200) << a.Body;
    EXPECT_EQ(Str(a.JSON, "id"), id);
    EXPECT_TRUE(f.Reg->Tombstones().empty());
  }
  ASSERT_TRUE(f.Reg->Get(id).has_value());
  // Each removal and each registration adds one to the count, which carries on through the
  // tombstone instead of starting again: 1 + 2 rounds of 2 = 5.
  EXPECT_EQ(f.Reg->Get(id)->AuthorizationGeneration, 5u);  // 1, tombstone 2, 3, tombstone 4, 5
}

TEST(ProjectsHandlerTest, DenyRestoreAndDismiss) {
  Fixture f;
  // The rows run in order on the same stores: p1 is denied and later restored. Deny and restore
  // accept an empty body, and deny even a broken one, while a dismissal without a readable agent
  // is refused.
  struct Case {
    std::string Route, Body;
    int Status;
    std::string Error;
  } cases[] = {
      {"/api/pending/p1/deny", R"({"path":"/srv/p1"})", 204, ""},
      {"/api/pending/p2/deny", "", 204, ""},
      {"/api/pending/p3/deny", R"({"path":"/srv/p3", )", 204, ""},  // broken: the path is dropped
      {"/api/pending/p4/deny", R"({"path":"/"})", 204, ""},         // a root records nothing
      {"/api/pending/p1/restore", "", 204, ""},
      {"/api/pending/never/restore", "", 204, ""},
      {"/api/projects/p5/dismiss-suggestion", R"({"agent":"codex"})", 204, ""},
      {"/api/projects/p5/dismiss-suggestion", R"({"agent":""})", 400, "agent is required"},
      {"/api/projects/p5/dismiss-suggestion", "{", 400, "agent is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Route + " " + c.Body);
    Answer a = f.Post(c.Route, c.Body);
    EXPECT_EQ(a.Status, c.Status);
    if (c.Status == 204) {
      EXPECT_EQ(a.Body, "");
    } else {
      EXPECT_EQ(a.Body, "{\"error\":\"" + c.Error + "\",\"code\":\"validation\"}\n");
    }
  }
  // p1 was restored and p4 never recorded. p2 sent no path and p3 lost its path with the broken
  // body, so both remain with an empty one.
  EXPECT_EQ(f.Denied.Store->List(), (std::vector<pending::DeniedEntry>{{"p2", ""}, {"p3", ""}}));
  // A dismissal is kept under a key made from project and agent, so it covers this one pair; the
  // two refused requests left nothing.
  EXPECT_EQ(
      f.Dismissed.Store->List(),
      (std::vector<pending::DeniedEntry>{{pending::DismissedSuggestionKey("p5", "codex"), ""}}));

  // Without the stores and the resolver.
  ProjectsHandler bare(f.Reg.get(), nullptr, nullptr, nullptr);
  for (const auto& [method, route, text] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/pending/p/deny", "deny store not configured"},
           {"POST", "/api/pending/p/restore", "deny store not configured"},
           {"POST", "/api/projects/p/dismiss-suggestion", "suggestions store not configured"},
           {"GET", "/api/projects/p/memory", "memory resolver not configured"}}) {
    SCOPED_TRACE(route);
    // The body names an agent, so the dismissal cannot stop at "agent is required" before it gets
    // to the missing store.
    Answer a = Do(bare, method, route, "{\"agent\":\"codex\"}");
    EXPECT_EQ(a.Status, 503);
    EXPECT_EQ(a.Body, "{\"error\":\"" + text + "\",\"code\":\"internal\"}\n");
  }
}

TEST(ProjectsHandlerTest, MemoryFilesFromTheResolver) {
  Fixture f;
  std::vector<std::string> asked;
  // The ID chooses the outcome: an error, an empty list or one file.
  f.H.WithProjectMemory([&](const std::string& id) -> base::Result<std::vector<ProjectMemoryFile>> {
    asked.push_back(id);
    if (id == "broken") return std::unexpected(base::NewError("tcf: list memory: EIO"));
    if (id == "none") return std::vector<ProjectMemoryFile>{};
    return std::vector<ProjectMemoryFile>{
        {"CLAUDE.md", "/srv/a/CLAUDE.md", "# a <b>\n", {"codex"}}};
  });
  EXPECT_EQ(Do(f.H, "GET", "/api/projects/none/memory").Body, "[]\n");
  EXPECT_EQ(
      Do(f.H, "GET", "/api/projects/codehost%2Fteam%2Fapp/memory").Body,
      R"([{"name":"CLAUDE.md","sourcePath":"/srv/a/CLAUDE.md","content":"# a \u003cb\u003e\n",)"
      R"("syncedAgents":["codex"]}])"
      "\n");
  Answer a = Do(f.H, "GET", "/api/projects/broken/memory");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body, "{\"error\":\"tcf: list memory: EIO\",\"code\":\"internal\"}\n");
  // The resolver gets the ID with its slashes decoded.
  EXPECT_EQ(asked, (std::vector<std::string>{"none", "codehost/team/app", "broken"}));
}

// Stands in for the daemon's pending projects. Link notes each call before deciding its result, so
// refused links are recorded too.
class FakePending : public PendingAccessor {
 public:
  base::Error Link(const std::string& id, const std::string& path) override {
    Links.push_back(id + " " + path);
    // Wrapped on purpose: the handler has to find the known error inside another one to answer
    // 404.
    if (id == "gone") return base::Errorf("pending: {}", base::W(ErrPendingProjectNotFound));
    // An error the handler has no special case for; its text is passed on with 400.
    if (id == "taken") return base::NewError("project: \"taken\" already registered (path: /x)");
    return {};
  }
  base::Result<std::vector<pending::Project>> List() override {
    if (Fail) return std::unexpected(base::NewError("pending: store is required"));
    return Projects;
  }
  std::vector<std::string> Links;
  std::vector<pending::Project> Projects;
  bool Fail = false;
};

TEST(PendingHandlerTest, ListAndLink) {
  auto acc = std::make_shared<FakePending>();
  PendingHandler h(acc);
  EXPECT_EQ(Do(h, "GET", "/api/pending").Body, "[]\n");
  pending::Project p;
  p.ID = "codehost/team/app";
  p.ArtifactCount = 2;
  p.Source = "artifact";
  acc->Projects = {p};
  EXPECT_EQ(Do(h, "GET", "/api/pending").Body,
            R"([{"id":"codehost/team/app","artifactCount":2,"source":"artifact"}])"
            "\n");
  acc->Fail = true;
  EXPECT_EQ(Do(h, "GET", "/api/pending").Status, 500);

  // Answer is compared as a prefix, since the parser's detail after "invalid JSON: " is not fixed
  // here. The 404 row expects the handler's own text with the ID, not the accessor's error. In the
  // last row the field name matches in capitals, the unknown field is ignored and the path comes
  // back uncleaned.
  struct Case {
    std::string ID, Body;
    int Status;
    std::string Answer;
  } cases[] = {
      {"p", "{", 400, "{\"error\":\"invalid JSON: "},
      {"p", "{}", 400, "{\"error\":\"localPath is required\",\"code\":\"validation\"}\n"},
      {"p", R"({"localPath":"src/app"})", 400,
       "{\"error\":\"localPath must be absolute: src/app\",\"code\":\"validation\"}\n"},
      {"gone", R"({"localPath":"/srv/app"})", 404,
       "{\"error\":\"pending project not found: gone\",\"code\":\"not_found\"}\n"},
      {"taken", R"({"localPath":"/srv/app"})", 400,
       "{\"error\":\"project: \\\"taken\\\" already registered (path: "
       "/x)\",\"code\":\"validation\"}\n"},
      {"codehost%2Fteam%2Fapp", R"({"LOCALPATH":"/srv/app/../app2","x":1})", 200,
       "{\"linked\":\"codehost/team/app\",\"localPath\":\"/srv/app/../app2\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID + " " + c.Body);
    Answer a = Do(h, "POST", "/api/pending/" + c.ID + "/link", c.Body);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_TRUE(a.Body.starts_with(c.Answer)) << a.Body;
  }
  // Three calls for six rows: the bodies refused with a validation message of the handler's own
  // never reached the accessor.
  EXPECT_EQ(acc->Links, (std::vector<std::string>{"gone /srv/app", "taken /srv/app",
                                                  "codehost/team/app /srv/app/../app2"}));
}

}  // namespace
}  // namespace torvelin::web::api
