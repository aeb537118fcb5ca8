/*
 * Drives the registry controller, the revocation and the project scan against a real registry file
 * in a temporary directory, with one fake that stands in for both the engine and the outbox and
 * records what it is asked to do. The controller test runs the loop on a thread of its own under a
 * fake clock that the test moves forward; the fake's lists are shared with that thread and carry a
 * mutex. The other tests call the functions directly and then compare the registry, the fake's
 * lists and the captured log.
 */
#include "internal/daemon/project_controller.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/project/identity.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;
using ::torvelin::testing::ReadFileOrDie;
using ::torvelin::testing::RunCommand;
using ::torvelin::testing::WriteFileOrDie;

struct FakeEngine : ProjectEngine, ProjectOutbox {
  std::mutex Mu;
  std::vector<std::string> Watched, Unwatched, PurgedIDs, Refanned;
  base::Error WatchFolder(const base::Context&, const std::string& folder) override {
    std::lock_guard l(Mu);
    Watched.push_back(folder);
    return {};
  }
  base::Error UnwatchFolder(const std::string& folder) override {
    std::lock_guard l(Mu);
    Unwatched.push_back(folder);
    return {};
  }
  base::Result<int64_t> RefanOutByProject(const std::string& id) override {
    std::lock_guard l(Mu);
    Refanned.push_back(id);
    return 2;
  }
  base::Error PurgeProject(const std::string& id) override {
    std::lock_guard l(Mu);
    PurgedIDs.push_back(id);
    return {};
  }
  // Gives a copy made under the lock, so the test can compare it while the loop thread may still
  // append.
  std::vector<std::string> Purged() {
    std::lock_guard l(Mu);
    return PurgedIDs;
  }
};

class ProjectControllerTest : public ::testing::Test {
 protected:
  // The root is resolved first, so that paths built from it compare as plain strings with those
  // the registry and the fake give back. A fatal failure here keeps the test body from running, so
  // registry_ is set in each test.
  void SetUp() override {
    root_ = ::torvelin::testing::RealPath(tmp_.path());
    reg_path_ = root_ + "/state/projects.json";
    auto reg = project::NewRegistry(reg_path_);
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
  }
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here and ASSERT_FALSE below
  // mean success.
  std::string Dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_FALSE(base::MkdirAll(p, 0755));
    return p;
  }
  void Register(const std::string& id, const std::string& path) {
    project::Entry e;
    e.ID = id;
    e.Path = path;
    e.VCS = "none";
    ASSERT_FALSE(registry_->Add(e));
  }

  ::torvelin::testing::TempDir tmp_;
  std::string root_;
  std::string reg_path_;
  std::unique_ptr<project::Registry> registry_;
  FakeEngine engine_;
  base::CapturingLogger log_;
};

TEST_F(ProjectControllerTest, RemovalByAnotherProcessIsCleanedUpAndAnUnreadableFileChangesNothing) {
  std::string a = Dir("a"), b = Dir("b");
  Register("local:a", a);
  Register("local:b", b);
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture gives the thread its own copy of the context; the fake clock, registry and
  // log are shared by reference and must outlive the join at the end.
  std::thread loop([&, ctx = ctx] {
    RunProjectRegistryController(ctx, *registry_, &engine_, &engine_, log_, clock);
  });
  // Runs exactly one pass. The first wait makes sure the loop is already asleep on its timer: an
  // advance made before that would wake nobody.
  auto tick = [&] {
    clock.BlockUntilTimers(1);
    clock.Advance(1s);
    clock.BlockUntilTimers(1);  // the pass finished and the next wait began
  };

  // An unreadable registry: the projects are unknown, not revoked.
  std::string good = ReadFileOrDie(reg_path_);
  // JSON cut off after the key, so the re-read fails to parse instead of yielding an empty
  // registry, which would look like the removal of both projects.
  WriteFileOrDie(reg_path_, "{\"version\":");
  tick();
  tick();
  EXPECT_TRUE(engine_.Purged().empty());
  EXPECT_TRUE(engine_.Unwatched.empty());
  // One record for each of the two failed passes.
  EXPECT_EQ(log_.Find("project registry authorization paused").size(), 2u);
  WriteFileOrDie(reg_path_, good);
  tick();
  EXPECT_TRUE(engine_.Purged().empty()) << "a project still registered keeps working";

  // Another process adds a project: watched from then on and its artifacts fanned out, once.
  std::string c = Dir("c");
  {
    // A second registry object over the same file plays the other process: registry_ can learn of
    // the change only by re-reading the file.
    auto other = project::NewRegistry(reg_path_);
    ASSERT_TRUE(other.has_value());
    project::Entry e;
    e.ID = "local:c";
    e.Path = c;
    e.VCS = "none";
    ASSERT_FALSE((*other)->Add(e));
  }
  // The first pass finds the new project; the second shows that it is not watched or fanned out
  // again.
  tick();
  tick();
  {
    std::lock_guard l(engine_.Mu);
    // Only c is listed: a and b were registered before the loop began, and the controller starts
    // watches just for projects that join later.
    EXPECT_EQ(engine_.Watched, (std::vector<std::string>{c}));
    EXPECT_EQ(engine_.Refanned, (std::vector<std::string>{"local:c"}));
  }
  EXPECT_EQ(log_.Find("project joined").size(), 1u);

  // Another process removes a project.
  auto other = project::NewRegistry(reg_path_);
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE((*other)->Remove("local:a"));
  tick();
  // Only the removed project is purged; b and c are still registered.
  EXPECT_EQ(engine_.Purged(), (std::vector<std::string>{"local:a"}));
  {
    std::lock_guard l(engine_.Mu);
    EXPECT_EQ(engine_.Unwatched, (std::vector<std::string>{a}));
  }
  // The loop runs until its context ends, so the join would never return without the cancel before
  // it.
  cancel();
  loop.join();
}

TEST_F(ProjectControllerTest, RevocationIsAuditedOnlyForActiveEntries) {
  std::string a = Dir("a");
  Register("local:a", a);
  // The missing recorder is refused before the removal, so the entry must still be there
  // afterwards.
  EXPECT_EQ(RevokeProject(*registry_, &engine_, &engine_, nullptr, "local:a").Message(),
            "project revocation: audit recorder unavailable");
  EXPECT_TRUE(registry_->Get("local:a").has_value()) << "nothing changed";

  audit::FileRecorder recorder(root_ + "/state/audit");
  ASSERT_FALSE(RevokeProject(*registry_, &engine_, &engine_, &recorder, "local:a"));
  EXPECT_FALSE(registry_->Get("local:a").has_value());
  EXPECT_EQ(engine_.Purged(), (std::vector<std::string>{"local:a"}));
  EXPECT_EQ(engine_.Unwatched, (std::vector<std::string>{a}));
  std::string out;
  // The glob stands outside the quotes so that the shell expands it, while the path before it
  // stays one word.
  ASSERT_EQ(RunCommand("cat '" + root_ + "/state/audit/'*", &out), 0);
  EXPECT_NE(out.find("\"project.revoked\""), std::string::npos);

  // Unknown ID: removed from the file only, no cleanup.
  ASSERT_FALSE(RevokeProject(*registry_, &engine_, &engine_, &recorder, "local:nothing"));
  // Still the one purge of local:a from above.
  EXPECT_EQ(engine_.Purged().size(), 1u);
}

TEST_F(ProjectControllerTest, ImplicitDirProjectAndScanLinksPendingRepositories) {
  // The space shows that the display name is the folder's last path element, taken as it is.
  std::string plain = Dir("watched dir");
  RegisterImplicitDirProject(*registry_, log_, plain);
  auto e = registry_->FindByPath(plain);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->VCS, "none");
  EXPECT_EQ(e->DisplayName, "watched dir");
  EXPECT_EQ(e->EffectiveScope(), "local");

  tcf::Store store(root_ + "/store");
  ASSERT_FALSE(store.Init());
  // Nothing pending: no scan at all (a missing root would not even be looked at).
  RunProjectScanTick(base::Background(), log_, &store, *registry_, &engine_, 6, {root_ + "/none"});
  EXPECT_TRUE(engine_.Refanned.empty());

  // Two clones of one remote: the first in walk order is linked, the second skipped.
  for (const char* rel : {"src/a-clone", "src/b-clone"}) {
    std::string p = Dir(rel);
    // Both clones get the same remote, and so the same project ID.
    ASSERT_EQ(RunCommand("git init -q '" + p + "' && git -C '" + p +
                         "' remote add origin https://codehost.example/acme/lib.git"),
              0);
  }
  // The ID is taken from the detection itself, so the artifact below names the very project the
  // scan will find on disk.
  auto detected = project::Detect(root_ + "/src/a-clone");
  ASSERT_TRUE(detected.has_value());
  tcf::Artifact art;
  art.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  art.ArtifactID = tcf::NewID();
  art.Kind = tcf::kKindMemory;
  art.Scope = tcf::kScopeProject;
  art.Name = "notes.md";
  art.CreatedAt = art.UpdatedAt = base::Time::Unix(1700000000, 0);
  // The store now names a project the registry does not hold, which makes it pending. Its recorded
  // path lies outside the scanned root, so the link must come from the matching ID.
  art.Project = project::ProjectInfo{detected->ID, "/elsewhere/lib", "git", false};
  ASSERT_FALSE(store.WriteArtifact(art));

  RunProjectScanTick(base::Background(), log_, &store, *registry_, &engine_, 6, {root_ + "/src"});
  auto linked = registry_->Get(detected->ID);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->Path, root_ + "/src/a-clone");
  EXPECT_EQ(engine_.Refanned, (std::vector<std::string>{detected->ID}));
  EXPECT_EQ(log_.Find("project-scan: auto-linked pending project").size(), 1u);
  // The second clone is passed over before any attempt to add it, so no failed add is logged.
  EXPECT_TRUE(log_.Find("project-scan: registry add failed").empty());
}

}  // namespace
}  // namespace torvelin::daemon
