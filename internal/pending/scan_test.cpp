/*
 * Runs the scan on real folder trees built in a temporary directory, then compares the paths
 * found, cut to the part below that directory, with exact ordered lists. The fixture's helpers
 * create the folders and repositories; a last test covers the default roots by changing HOME.
 * Working directory and HOME belong to the whole process, so the tests that change them also put
 * them back.
 */
#include "internal/pending/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/temp_dir.h"

namespace torvelin::pending {
namespace {

using testing::TempDir;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::RealPath(tmp_.path()); }
  std::string Repo(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    // The path sits in single quotes in a shell command, so rel must not contain one.
    EXPECT_EQ(testing::RunCommand("mkdir -p '" + p + "' && git init -q '" + p + "'"), 0);
    return p;
  }
  std::string Mkdir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(testing::RunCommand("mkdir -p '" + p + "'"), 0);
    return p;
  }
  std::vector<std::string> Paths(const std::vector<std::string>& roots, int depth) {
    std::vector<std::string> out;
    for (const Detected& d : Scan(roots, depth)) {
      EXPECT_FALSE(d.Info.ID.empty());
      // Cutting by length assumes that the roots passed in start with root_.
      out.push_back(d.Path.substr(root_.size()));
    }
    return out;
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(ScanTest, FindsRepositoriesInWalkOrder) {
  Repo("tree/a");
  Repo("tree/a/nested");  // inside a repository: never reached
  Repo("tree/b/c");
  Repo("tree/b/d/e");
  Repo("tree/node_modules/x");
  Repo("tree/.cache/y");
  Repo("tree/build/z");
  Repo("tree/Node_Modules/w");  // other letter case is walked
  Mkdir("tree/worktree");
  testing::WriteFileOrDie(root_ + "/tree/worktree/.git", "gitdir: " + root_ + "/tree/a/.git\n");
  Mkdir("tree/hgfile");
  testing::WriteFileOrDie(root_ + "/tree/hgfile/.hg", "");
  Mkdir("tree/hg/.hg");
  std::string outside = Repo("outside/linked");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/tree/link").c_str()), 0);

  std::string tree = root_ + "/tree";
  // "Node_Modules" comes first because uppercase letters sort before lowercase ones in byte order.
  EXPECT_EQ(Paths({tree}, -1),
            (std::vector<std::string>{"/tree/Node_Modules/w", "/tree/a", "/tree/b/c", "/tree/b/d/e",
                                      "/tree/hg", "/tree/worktree"}));
  // Depth counts from the root: b is 1, b/d is 2 and b/d/e is 3, so only the last drops out.
  EXPECT_EQ(Paths({tree}, 2),
            (std::vector<std::string>{"/tree/Node_Modules/w", "/tree/a", "/tree/b/c", "/tree/hg",
                                      "/tree/worktree"}));
  EXPECT_EQ(Paths({tree}, 1), (std::vector<std::string>{"/tree/a", "/tree/hg", "/tree/worktree"}));
  EXPECT_TRUE(Paths({tree}, 0).empty());

  // A root that is itself a repository is found even at depth 0, since the limit only stops the
  // descent.
  auto found = Scan({tree + "/a"}, 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Info.VCS, "git");
  EXPECT_EQ(found[0].Info.Path, tree + "/a");
}

TEST_F(ScanTest, RootsAreWalkedOnceAndNeverSkippedByName) {
  Repo("build/app");
  Repo("build/sub/lib");
  std::string build = root_ + "/build";
  ASSERT_EQ(::symlink(build.c_str(), (root_ + "/alias").c_str()), 0);

  // sub/lib lies two levels down, beyond the limit of 1.
  EXPECT_EQ(Paths({build}, 1), (std::vector<std::string>{"/build/app"}));
  // The same root twice, once relative: walked once.
  std::string cwd = testing::RealPath(".");
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto twice = Paths({"build", build}, 1);
  // Going back before the comparison means a mismatch cannot leave later tests in the temporary
  // directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(twice, (std::vector<std::string>{"/build/app"}));
  // Nested roots are both walked; a root that is a link is walked through it.
  EXPECT_EQ(Paths({build, build + "/sub"}, -1),
            (std::vector<std::string>{"/build/app", "/build/sub/lib", "/build/sub/lib"}));
  // The result keeps the link's name, as the root is not resolved to its target.
  EXPECT_EQ(Paths({root_ + "/alias"}, 1), (std::vector<std::string>{"/alias/app"}));
}

TEST(ScanDefaults, HomeOrSlash) {
  const char* home = std::getenv("HOME");
  // The text is copied because setenv may invalidate what getenv returned; afterwards the old
  // pointer serves only as a null check.
  std::string saved = home ? home : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultScanRoots(), (std::vector<std::string>{"/home/someone"}));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(DefaultScanRoots(), (std::vector<std::string>{"/"}));
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace torvelin::pending
