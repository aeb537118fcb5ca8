#include "internal/adapter/codex/worktrees.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <set>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/codex/project_dirs_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

class CodexWorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::RealPath(tmp_.path());
    codex_.HomeDir = root_ + "/home";
    codex_.CodexHome.clear();
    wt_root_ = root_ + "/home/.codex/worktrees";
    ASSERT_FALSE(base::MkdirAll(wt_root_, 0755));
    // An install signal, so that discovery counts Codex as installed.
    testing::WriteFileOrDie(root_ + "/home/.codex/config.toml", "");
    repo_ = root_ + "/proj";
    Git("init -q " + repo_);
    Git("-C " + repo_ + " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init");
  }
  void Git(const std::string& args) {
    std::string out;
    ASSERT_EQ(testing::RunCommand("git " + args + " 2>&1", &out), 0) << out;
  }
  // A linked worktree made by git itself under the managed root.
  std::string AddWorktree(const std::string& rel, const std::string& branch) {
    std::string path = wt_root_ + "/" + rel;
    Git("-C " + repo_ + " worktree add -q -b " + branch + " " + path);
    return path;
  }
  void Put(const std::string& path, const std::string& data) {
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    testing::WriteFileOrDie(path, data);
  }
  std::string Session(const std::string& cwd, const std::string& ts) {
    return R"({"timestamp":")" + ts + R"(","type":"session_meta","payload":{"id":"x","cwd":")" +
           cwd + R"(","timestamp":")" + ts + R"("}})" + "\n";
  }
  tcf::Artifact Project(const char* kind) {
    tcf::Artifact a;
    a.Kind = kind;
    a.Scope = tcf::kScopeProject;
    return a;
  }

  testing::TempDir tmp_;
  std::string root_, wt_root_, repo_;
  Adapter codex_;
};

TEST_F(CodexWorktreeTest, GitWorktreeMapsBackToItsRepository) {
  std::string token_before = codex_.NativeMirrorTopologyToken();
  EXPECT_EQ(token_before, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string wt = AddWorktree("a1b2/proj", "feature");
  // An ordinary repository and a plain folder under the root: no worktree, and the repository
  // is not walked into.
  Git("init -q " + wt_root_ + "/plain/repo");
  Git("-C " + repo_ + " worktree add -q -b hidden " + wt_root_ + "/plain/repo/inner");

  ASSERT_EQ(codex_.ManagedWorktrees(), (std::vector<ManagedCodexWorktree>{{wt, repo_}}));
  EXPECT_TRUE(codex_.HasManagedWorktreeRoot());
  auto discovery = codex_.Discover();
  ASSERT_TRUE(discovery.has_value());
  EXPECT_TRUE(discovery->Detail.ends_with("; Codex Desktop worktrees present"))
      << discovery->Detail;
  std::string token = codex_.NativeMirrorTopologyToken();
  EXPECT_NE(token, token_before);
  EXPECT_EQ(token, codex_.NativeMirrorTopologyToken());

  // Sessions that ran inside the worktree count for the repository.
  std::string sessions = root_ + "/home/.codex/sessions/2025/01/02";
  Put(sessions + "/rollout-a.jsonl", Session(wt + "/src", "2025-01-02T10:00:00Z"));
  Put(sessions + "/rollout-b.jsonl", "not json\n" + Session(wt + "/src", "2025-01-02T12:00:00Z"));
  Put(sessions + "/rollout-c.jsonl", Session(wt, "2025-01-02T11:00:00Z"));
  Put(sessions + "/rollout-d.jsonl", Session("/elsewhere", "2025-01-02T09:00:00Z"));
  Put(sessions + "/notes.txt", Session("/ignored", "2025-01-02T09:00:00Z"));
  auto dirs = codex_.ProjectDirs();
  ASSERT_TRUE(dirs.has_value());
  std::map<std::string, std::string> got;
  for (const auto& p : *dirs) got[p.Path] = base::FormatRFC3339(p.LastActive);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{repo_ + "/src", "2025-01-02T12:00:00Z"},
                                                     {repo_, "2025-01-02T11:00:00Z"},
                                                     {"/elsewhere", "2025-01-02T09:00:00Z"}}));

  // Mirrors: the project's AGENTS.md and skills reach the worktree, other files do not.
  struct Case {
    const char* Kind;
    std::string Rel;
    bool Mirrored;
  };
  Case cases[] = {
      {tcf::kKindMemory, "AGENTS.md", true},
      {tcf::kKindSkill, ".agents/skills/x/SKILL.md", true},
      {tcf::kKindSkill, ".agents/skills/x/notes.md", false},
      {tcf::kKindMemory, "sub/AGENTS.md", false},
      {tcf::kKindTool, "AGENTS.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto mirrors = codex_.NativeMirrorPaths(Project(c.Kind), repo_, repo_ + "/" + c.Rel);
    ASSERT_TRUE(mirrors.has_value());
    EXPECT_EQ(*mirrors,
              c.Mirrored ? std::vector<std::string>{wt + "/" + c.Rel} : std::vector<std::string>{});
  }
  tcf::Artifact global = Project(tcf::kKindMemory);
  global.Scope = tcf::kScopeGlobal;
  EXPECT_TRUE(codex_.NativeMirrorPaths(global, repo_, repo_ + "/AGENTS.md")->empty());
  // A parent inside the worktree that is a file, or a link, is not safe.
  Put(wt + "/.agents", "a file");
  EXPECT_TRUE(
      codex_
          .NativeMirrorPaths(Project(tcf::kKindSkill), repo_, repo_ + "/.agents/skills/x/SKILL.md")
          ->empty());
  ASSERT_EQ(::unlink((wt + "/.agents").c_str()), 0);
  ASSERT_EQ(::symlink(root_.c_str(), (wt + "/.agents").c_str()), 0);
  EXPECT_FALSE(SafeCodexMirrorParent(wt, ".agents/skills/x/SKILL.md"));
  // Another repository's project folder gets no mirrors from these worktrees.
  Git("init -q " + root_ + "/other");
  EXPECT_TRUE(codex_
                  .NativeMirrorPaths(Project(tcf::kKindMemory), root_ + "/other",
                                     root_ + "/other/AGENTS.md")
                  ->empty());
}

TEST_F(CodexWorktreeTest, RefusesWhatItCannotVerify) {
  std::string wt = AddWorktree("w/proj", "one");
  ASSERT_EQ(codex_.ManagedWorktrees().size(), 1u);

  // A root that is a link is not a root.
  std::string real_root = root_ + "/real-root";
  ASSERT_EQ(::rename(wt_root_.c_str(), real_root.c_str()), 0);
  ASSERT_EQ(::symlink(real_root.c_str(), wt_root_.c_str()), 0);
  EXPECT_FALSE(codex_.HasManagedWorktreeRoot());
  EXPECT_TRUE(codex_.ManagedWorktrees().empty());
  auto discovery = codex_.Discover();
  EXPECT_EQ(discovery->Detail.find("worktrees present"), std::string::npos);
  codex_.WorktreeRoots = std::vector<std::string>{real_root};
  std::vector<ManagedCodexWorktree> listed = codex_.ManagedWorktrees();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Origin, repo_);

  // Forged .git files: gitdir outside the common folder's worktrees, commondir not ".git".
  std::string fake_common = root_ + "/fake/notgit";
  ASSERT_FALSE(base::MkdirAll(fake_common + "/worktrees/f", 0755));
  testing::WriteFileOrDie(fake_common + "/worktrees/f/commondir", "../..");
  Put(real_root + "/forged1/.git", "gitdir: " + fake_common + "/worktrees/f\n");
  ASSERT_FALSE(base::MkdirAll(repo_ + "/.git/loose", 0755));
  testing::WriteFileOrDie(repo_ + "/.git/loose/commondir", "..");
  Put(real_root + "/forged2/.git", "gitdir: " + repo_ + "/.git/loose\n");
  EXPECT_EQ(codex_.ManagedWorktrees().size(), 1u);
  EXPECT_FALSE(LinkedCodexWorktree(real_root + "/forged1", real_root).has_value());
  EXPECT_FALSE(LinkedCodexWorktree(real_root + "/forged2", real_root).has_value());

  // The same worktree through two roots is listed once; an empty list means no root.
  codex_.WorktreeRoots = std::vector<std::string>{real_root, real_root + "/"};
  EXPECT_EQ(codex_.ManagedWorktrees().size(), 1u);
  codex_.WorktreeRoots = std::vector<std::string>{};
  EXPECT_TRUE(codex_.ManagedWorktrees().empty());

  // The walk stops after its entry budget: the root, "forged1" and "forged2" use it up.
  EXPECT_TRUE(ScanCodexWorktreeRoot(real_root, 3, 1000).empty());
  EXPECT_EQ(ScanCodexWorktreeRoot(real_root, 10000, 1000).size(), 1u);
  EXPECT_TRUE(ScanCodexWorktreeRoot(real_root, 10000, 0).empty());
}

// The file at path holds text, in place (the same file), modified at mtime.
void Rewrite(const std::string& path, const std::string& text, const timespec& mtime) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  EXPECT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST_F(CodexWorktreeTest, ARolloutUnchangedSinceTheLastWalkIsNotOpenedAgain) {
  const std::string memory = root_ + "/.project-presence-codex.json";
  const std::string day = root_ + "/home/.codex/sessions/2025/01/02";
  const std::string a = day + "/rollout-a.jsonl", b = day + "/rollout-b.jsonl";
  const std::string ts = "2025-01-02T10:00:00Z";
  const timespec hour_ago{::time(nullptr) - 3600, 123456789};
  // A start of the daemon: a fresh adapter over the memory the last one left.
  auto start = [&] {
    auto codex = std::make_unique<Adapter>();
    codex->HomeDir = codex_.HomeDir;
    codex->CodexHome.clear();
    codex->KeepPresenceMemoryIn(memory);
    return codex;
  };
  auto walk = testutil::WalkedProjectDirs;
  Put(b, Session("/p/bbbb", ts));
  Rewrite(b, Session("/p/bbbb", ts), hour_ago);

  // Each case: rollout a named /p/aaaa when a walk read it, then names /p/cccc, its stamp
  // changed as the case says. A walk that still finds /p/aaaa did not open it.
  struct Case {
    const char* Name;
    bool Settled;     // modified well before the walk that read it (else just before)
    int64_t Later;    // seconds added to its modification time
    bool Grown;       // a byte longer
    bool Replaced;    // another file renamed over it
    const char* Now;  // what the next walk reports
  };
  const Case cases[] = {
      {"unchanged", true, 0, false, false, "/p/aaaa"},
      {"modified", true, 1, false, false, "/p/cccc"},
      {"grown", true, 0, true, false, "/p/cccc"},
      {"replaced", true, 0, false, true, "/p/cccc"},
      {"written in the tick of the read", false, 0, false, false, "/p/cccc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Put(a, Session("/p/aaaa", ts));
    timespec stamp = hour_ago;
    if (!c.Settled) {
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &stamp), 0);
    }
    Rewrite(a, Session("/p/aaaa", ts), stamp);
    auto first = start();
    EXPECT_EQ(walk(*first), (std::set<std::string>{"/p/aaaa", "/p/bbbb"}));

    const std::string text = Session("/p/cccc", ts) + (c.Grown ? "\n" : "");
    stamp.tv_sec += c.Later;
    if (c.Replaced) {
      Put(day + "/.next", text);
      Rewrite(day + "/.next", text, stamp);
      ASSERT_EQ(::rename((day + "/.next").c_str(), a.c_str()), 0);
    } else {
      Rewrite(a, text, stamp);
    }
    // The same run, and the next start.
    EXPECT_EQ(walk(*first), (std::set<std::string>{c.Now, "/p/bbbb"}));
    EXPECT_EQ(walk(*start()), (std::set<std::string>{c.Now, "/p/bbbb"}));
  }

  // A rollout gone is forgotten (a, settled, is kept).
  Rewrite(a, Session("/p/cccc", ts), hour_ago);
  ASSERT_EQ(::unlink(b.c_str()), 0);
  EXPECT_EQ(walk(*start()), (std::set<std::string>{"/p/cccc"}));
  auto kept = base::ReadFile(memory);
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find("rollout-a.jsonl"), std::string::npos);
  EXPECT_EQ(kept->find("rollout-b.jsonl"), std::string::npos);
}

TEST(CodexWorktreePaths, NormalizesIntoTheInnermostWorktree) {
  std::vector<ManagedCodexWorktree> wts{{"/wt/a", "/repo"}, {"/wt/a/b", "/inner"}};
  EXPECT_EQ(NormalizeManagedWorktreeCwd("/wt/a/b/c", wts), "/inner/c");
  EXPECT_EQ(NormalizeManagedWorktreeCwd("/wt/a/x", wts), "/repo/x");
  EXPECT_EQ(NormalizeManagedWorktreeCwd("/wt/a", wts), "/repo");
  EXPECT_EQ(NormalizeManagedWorktreeCwd("/wt/ab", wts), "/wt/ab");
  EXPECT_TRUE(ValidCodexMirrorRelativePath(tcf::kKindSkill, ".agents/skills/a/b/SKILL.md"));
  EXPECT_FALSE(ValidCodexMirrorRelativePath(tcf::kKindSkill, ".agents/skills/SKILL.md"));
  EXPECT_FALSE(ValidCodexMirrorRelativePath(tcf::kKindMemory, "./sub/../AGENTS.md/"));
}

}  // namespace
}  // namespace torvelin::adapter::codex
