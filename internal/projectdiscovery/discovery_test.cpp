/*
 * Runs folder harvesting against real directories, git repositories and symlinks made under a
 * temporary root. Scripted sources feed HarvestAll, which drops the candidates that the path
 * policy refuses and merges the other reports by folder. Cache wraps that step, keeps the latest
 * result and adds the reporting agents to registered projects. Paths are compared as strings, so
 * the spelling of a folder matters as well as its target.
 */
#include "internal/projectdiscovery/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "testing/temp_dir.h"

namespace torvelin::projectdiscovery {
namespace {

using testing::TempDir;

// Scripted source whose call count lets a test follow harvests made on another thread. mu_ guards
// calls_ alone; the name, folders and failure flag are not written after construction, so they are
// read without it.
class FakeSource : public HarvestSource {
 public:
  FakeSource(std::string name, std::vector<adapter::ProjectPresence> dirs, bool fail = false)
      : name_(std::move(name)), dirs_(std::move(dirs)), fail_(fail) {}
  std::string Name() const override { return name_; }
  base::Result<std::vector<adapter::ProjectPresence>> ProjectDirs() override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    cv_.notify_all();
    if (fail_) return std::unexpected(base::NewError("source broken"));
    return dirs_;
  }
  // Waits until ProjectDirs has been called n times.
  void WaitCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  std::vector<adapter::ProjectPresence> dirs_;
  bool fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Zero seconds yields a default base::Time instead of the Unix epoch, standing for a report
// without a time; it comes out as 0 in the merged folder.
adapter::ProjectPresence At(const std::string& path, std::int64_t unix_seconds) {
  return {path, unix_seconds ? base::Time::Unix(unix_seconds, 0) : base::Time()};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so a symlink in the temporary path adds no second spelling to the strings
    // compared later.
    root_ = testing::RealPath(tmp_.path());
    state_ = Mkdir("state");
  }
  std::string Mkdir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(testing::RunCommand("mkdir -p '" + p + "'"), 0);
    return p;
  }
  std::string Repo(const std::string& rel) {
    std::string p = Mkdir(rel);
    EXPECT_EQ(testing::RunCommand("git init -q '" + p + "'"), 0);
    return p;
  }
  std::string Link(const std::string& target, const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    return p;
  }

  TempDir tmp_;
  std::string root_, state_;
};

// Three spellings of one repository, the link, the real path and one with "/./", collapse into a
// single entry. Its time is the latest report, 300 out of 100, 300 and 200, and its agents come
// out sorted although codex was asked first.
TEST_F(DiscoveryTest, MergesReportsOfOneFolder) {
  std::string app = Repo("work/app");
  std::string link = Link(app, "app-link");
  std::string notes = Mkdir("work/notes");
  FakeSource codex("codex", {At(link, 100), At(notes, 0)});
  FakeSource claude("claude-code", {At(app, 300), At(root_ + "/work/./app", 200)});
  // Fails between two working sources: neither "kilo" nor the time 900 may reach the result, and
  // the source after it must still be asked.
  FakeSource broken("kilo", {At(app, 900)}, /*fail=*/true);

  auto got = HarvestAll({&codex, &broken, &claude}, state_, {});
  ASSERT_EQ(got.size(), 2u);
  // The link's spelling wins: codex reported the folder first.
  EXPECT_EQ(got[0], (DiscoveredFolder{link, {"claude-code", "codex"}, 300, true}));
  EXPECT_EQ(got[1], (DiscoveredFolder{notes, {"codex"}, 0, false}));
}

TEST_F(DiscoveryTest, RefusesUnsafeCandidates) {
  std::string ok = Repo("work/ok");
  std::string agent_data = Mkdir("agent-data");
  std::string inside_agent = Mkdir("agent-data/projects/x");
  // The root is excluded through a link while the candidate uses the real path, so the refusal
  // depends on the link being resolved.
  std::string linked_root = Link(agent_data, "agent-link");
  std::string not_yet = root_ + "/later/data";  // its parent exists below
  Mkdir("later");
  Mkdir("later/data/y");  // created after the root was named
  std::string file = root_ + "/file.txt";
  testing::WriteFileOrDie(file, "x");
  std::string in_git = Mkdir("work/ok/.git/hooks");
  std::string in_modules = Mkdir("work/node_modules/pkg");
  std::string in_state = Mkdir("state/sub");
  // Nothing in this spelling names .git; the segment shows up once the link is resolved.
  std::string via_link_to_git = Link(ok + "/.git", "git-link");

  struct Case {
    std::string Candidate, Want;
  } cases[] = {
      {root_ + "/missing", "projectdiscovery: resolve candidate: "},
      {file, "projectdiscovery: candidate is not a directory"},
      {"/", "projectdiscovery: root is not a project candidate"},
      {in_git, "projectdiscovery: candidate contains an excluded segment"},
      {via_link_to_git, "projectdiscovery: candidate contains an excluded segment"},
      {in_modules, "projectdiscovery: candidate contains an excluded segment"},
      {state_, "projectdiscovery: candidate is under an excluded root"},
      {in_state, "projectdiscovery: candidate is under an excluded root"},
      {inside_agent, "projectdiscovery: candidate is under an excluded root"},
      {root_ + "/later/data/y", "projectdiscovery: candidate is under an excluded root"},
  };
  PathPolicy policy{state_, {"", linked_root, not_yet}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Candidate);
    auto r = policy.ResolveCandidate(c.Candidate);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.Want)) << r.error().Message();
  }
  auto good = policy.ResolveCandidate(ok);
  ASSERT_TRUE(good) << good.error().Message();
  struct stat st;
  ASSERT_EQ(::stat(ok.c_str(), &st), 0);
  EXPECT_EQ(good->Path, ok);
  EXPECT_EQ(good->Identity.UnixInode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(good->Identity.UnixDevice, static_cast<std::uint64_t>(st.st_dev));

  std::vector<adapter::ProjectPresence> all{At(ok, 5)};
  // The refused folders carry the newer time 9 against 5, yet just ok is left: a bad candidate
  // drops out without failing the harvest.
  for (const Case& c : cases) all.push_back(At(c.Candidate, 9));
  FakeSource source("codex", all);
  auto got = HarvestAll({&source}, state_, {linked_root, not_yet});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, ok);
}

// One excluded root that cannot be resolved makes the policy refuse a sound repository outside it
// too, and HarvestAll then returns an empty list instead of an error.
TEST_F(DiscoveryTest, UnresolvableExcludedRootRefusesEverything) {
  std::string ok = Repo("ok");
  std::string file = root_ + "/plain";
  testing::WriteFileOrDie(file, "");
  // An ancestor that is a file, not a missing folder, cannot be resolved.
  PathPolicy policy{state_, {file + "/sub"}};
  auto r = policy.ResolveCandidate(ok);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("projectdiscovery: unsafe exclusion root: "))
      << r.error().Message();
  FakeSource source("codex", {At(ok, 1)});
  EXPECT_TRUE(HarvestAll({&source}, state_, {file + "/sub"}).empty());
}

TEST_F(DiscoveryTest, CacheSnapshotsAndRefreshesRegisteredAgents) {
  std::string app = Repo("app");
  std::string other = Repo("other");
  auto registry = project::NewRegistry(state_ + "/projects.json");
  ASSERT_TRUE(registry) << registry.error().Message();
  project::Entry e;
  e.ID = "codehost/acme/app";
  e.Path = app;
  e.VCS = "git";
  e.Agents = {"claude-code"};
  ASSERT_FALSE((*registry)->Add(e));

  Cache cache;
  // No value means not harvested yet; after a harvest without sources the snapshot exists and is
  // empty.
  EXPECT_FALSE(cache.Snapshot().has_value());
  cache.Reharvest({}, registry->get(), state_, {});
  ASSERT_TRUE(cache.Snapshot().has_value());
  EXPECT_TRUE(cache.Snapshot()->empty());

  FakeSource codex("codex", {At(app, 10), At(other, 20)});
  FakeSource kilo("kilo", {At(app, 5)});
  cache.Reharvest({&codex, &kilo}, registry->get(), state_, {});
  auto snap = cache.Snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)[0].Path, other);  // newest first
  auto got = (*registry)->Get("codehost/acme/app");
  ASSERT_TRUE(got);
  // The harvested agents join the registered ones: claude-code stays though no source reported it
  // this time.
  EXPECT_EQ(got->Agents, (std::vector<std::string>{"claude-code", "codex", "kilo"}));
  EXPECT_FALSE((*registry)->Get("other").has_value()) << "discovery registers nothing";
}

TEST_F(DiscoveryTest, RunHarvestsAtOnceAndOnEveryTick) {
  std::string app = Repo("app");
  FakeSource codex("codex", {At(app, 10)});
  Cache cache;
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread runner([&, ctx = ctx] {
    cache.Run(ctx, {&codex}, nullptr, state_, std::chrono::seconds(120), {}, clock);
  });
  // Once Run's timer exists the first harvest must already be done, which the call count then
  // checks. Advancing the clock earlier would let the timer start from the later time, and the
  // second harvest would not come.
  clock.BlockUntilTimers(1);
  EXPECT_EQ(codex.Calls(), 1);
  clock.Advance(std::chrono::seconds(120));
  codex.WaitCalls(2);
  cancel();
  // WaitCalls returns as soon as the second call has begun, so it is the join that guarantees Run
  // is finished with the cache, the source and the clock.
  runner.join();
  ASSERT_TRUE(cache.Snapshot());
  EXPECT_EQ(cache.Snapshot()->size(), 1u);
}

}  // namespace
}  // namespace torvelin::projectdiscovery
