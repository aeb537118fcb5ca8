#include "internal/adapter/secret_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/errors.h"
#include "internal/atomicfile/concurrent_writer_test_util.h"
#include "internal/base/file_util.h"
#include "internal/platform/fault_sys_calls.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Git(const std::string& repo, const std::string& args) {
  ASSERT_EQ(
      RunCommand("cd '" + repo + "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git " +
                 args + " >/dev/null 2>&1"),
      0)
      << args;
}

class SecretConfigTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (RunCommand("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    repo_ = tmp_.Join("repo");
    std::filesystem::create_directories(repo_ + "/sub/deep");
    std::filesystem::create_directories(repo_ + "/.codex");
    Git(repo_, "init -q");
    // Neighbours first, so that an index of version 4 stores the tracked paths only as suffixes
    // of their predecessors.
    for (const char* f : {"sub/a.txt", "sub/deep/a.txt", "sub/deep/.mcp.json", ".mcp.json",
                          ".codex/config.toml", "kilo.jsonc", "sub/config.yaml"}) {
      WriteFileOrDie(repo_ + "/" + f, "committed\n");
    }
    Git(repo_, "add -A");
    Git(repo_, "update-index --index-version " + std::to_string(GetParam()));
  }

  TempDir tmp_;
  std::string repo_;
};

TEST_P(SecretConfigTest, TrackedProjectFilesAreNeverWritten) {
  struct Case {
    std::string Rel;
    base::Error Want;
  };
  const Case cases[] = {{".mcp.json", ErrTrackedProjectMCP},
                        {"sub/deep/.mcp.json", ErrTrackedProjectMCP},
                        {".codex/config.toml", ErrTrackedProjectCodexConfig},
                        {"kilo.jsonc", ErrTrackedSecretConfig},
                        {"sub/config.yaml", ErrTrackedSecretConfig}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto err = WriteSecretConfig(repo_ + "/" + c.Rel, "{\"token\":\"secret\"}");
    EXPECT_TRUE(base::Is(err, c.Want)) << err.Message();
    EXPECT_EQ(ReadFileOrDie(repo_ + "/" + c.Rel), "committed\n");
  }
  if (GetParam() == 4) {
    // The raw index does not hold the nested path whole: a byte search of it would miss it.
    std::string index = ReadFileOrDie(repo_ + "/.git/index");
    EXPECT_EQ(index.find("sub/deep/.mcp.json"), std::string::npos);
  }
  // An untracked one in the same repository is written, privately.
  ASSERT_FALSE(WriteSecretConfig(repo_ + "/sub/.mcp.json", "{}"));
  EXPECT_EQ(ReadFileOrDie(repo_ + "/sub/.mcp.json"), "{}");
  EXPECT_EQ(Mode(repo_ + "/sub/.mcp.json"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(IndexVersions, SecretConfigTest, ::testing::Values(2, 4));

TEST(WriteSecretConfigTest, DestinationsAndRepositoryShapes) {
  TempDir tmp;
  EXPECT_TRUE(base::Is(WriteSecretConfig("rel/.mcp.json", "x"), ErrSecretConfigNotAbsolute));
  EXPECT_TRUE(base::Is(WriteSecretConfig("", "x"), ErrSecretConfigNotAbsolute));
  EXPECT_FALSE(Exists("rel"));

  // A missing folder is created owner-only.
  const std::string fresh = tmp.Join("a/b/.mcp.json");
  ASSERT_FALSE(WriteSecretConfig(fresh, "{}"));
  EXPECT_EQ(Mode(tmp.Join("a/b")), 0700u);
  EXPECT_EQ(ReadFileOrDie(fresh), "{}");

  const bool have_git = RunCommand("git --version >/dev/null 2>&1") == 0;
  if (have_git) {
    // A repository with no index yet tracks nothing.
    std::filesystem::create_directories(tmp.Join("new"));
    Git(tmp.Join("new"), "init -q");
    EXPECT_FALSE(WriteSecretConfig(tmp.Join("new/.mcp.json"), "{}"));
  }

  // A ".git" that git does not take for a repository: the answer is unknown, so nothing is written.
  std::filesystem::create_directories(tmp.Join("fake/.git"));
  auto err = WriteSecretConfig(tmp.Join("fake/.mcp.json"), "{}");
  EXPECT_TRUE(base::Is(err, ErrTrackingUnknown)) << err.Message();
  EXPECT_FALSE(Exists(tmp.Join("fake/.mcp.json")));
  // So is a settings file of any other name.
  err = WriteSecretConfig(tmp.Join("fake/kilo.jsonc"), "{}");
  EXPECT_TRUE(base::Is(err, ErrTrackingUnknown)) << err.Message();
  EXPECT_FALSE(Exists(tmp.Join("fake/kilo.jsonc")));

  // A linked working tree and a linked ".git" are refused.
  std::filesystem::create_directories(tmp.Join("wt/sub"));
  WriteFileOrDie(tmp.Join("wt/.git"), "gitdir: /elsewhere\n");
  EXPECT_TRUE(
      base::Is(WriteSecretConfig(tmp.Join("wt/sub/.mcp.json"), "{}"), ErrLinkedWorktreeTracking));
  std::filesystem::create_directories(tmp.Join("ln"));
  ASSERT_EQ(::symlink(tmp.Join("fake/.git").c_str(), tmp.Join("ln/.git").c_str()), 0);
  EXPECT_TRUE(base::Is(WriteSecretConfig(tmp.Join("ln/.mcp.json"), "{}"), ErrUnsafeRepositoryLink));

  // A target that is a link is not followed.
  WriteFileOrDie(tmp.Join("outside"), "keep");
  std::filesystem::create_directories(tmp.Join("home"));
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("home/.claude.json").c_str()), 0);
  (void)WriteSecretConfig(tmp.Join("home/.claude.json"), "{\"mcpServers\":{}}");
  EXPECT_EQ(ReadFileOrDie(tmp.Join("outside")), "keep");
}

}  // namespace
}  // namespace torvelin::adapter

namespace torvelin::adapter {
namespace {

// A file saved between the read the merge was made from and the write is kept.
TEST(WriteSecretConfigTest, ReplacesOnlyTheContentTheMergeWasMadeFrom) {
  TempDir tmp;
  const std::string dest = tmp.Join("cfg/config.toml");
  struct Case {
    const char* Name;
    std::optional<std::string> OnDisk;    // nullopt: no file
    std::optional<std::string> Expected;  // what the merge read (nullopt: no file)
    bool Written;
  };
  const Case cases[] = {
      {"unchanged", "a = 1\n", "a = 1\n", true},
      {"saved meanwhile", "a = 2\n", "a = 1\n", false},
      {"created meanwhile", "a = 2\n", std::nullopt, false},
      {"still absent", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(tmp.Join("cfg"));
    if (c.OnDisk) {
      std::filesystem::create_directories(tmp.Join("cfg"));
      WriteFileOrDie(dest, *c.OnDisk);
    }
    base::Error err = WriteSecretConfig(dest, "merged\n", {}, c.Expected);
    EXPECT_EQ(static_cast<bool>(err), !c.Written) << err.Message();
    if (!c.Written) {
      EXPECT_TRUE(base::Is(err, ErrDestinationChanged));
    }
    auto now = base::ReadFile(dest);
    if (c.Written) {
      EXPECT_EQ(now.value_or(""), "merged\n");
    } else {
      EXPECT_EQ(now.value_or(""), *c.OnDisk);
    }
  }
}

// A save that lands while the new text is written and flushed, after the file was read, is kept:
// the file is replaced only while it is still the one read.
TEST(WriteSecretConfigTest, ASaveWhileTheNewTextIsFlushedIsKept) {
  TempDir tmp;
  const std::string dest = tmp.Join("config.toml");
  WriteFileOrDie(dest, "a = 1\n");
  auto calls = std::make_shared<atomicfile::testutil::SaveBeforeReplace>(dest, [&] {
    WriteFileOrDie(dest + ".editor", "a = 1\nb = 2\n");
    ASSERT_EQ(::rename((dest + ".editor").c_str(), dest.c_str()), 0);
  });
  platform::testutil::ScopedSysCalls seam(calls);
  base::Error err = WriteSecretConfig(dest, "merged\n", {}, std::string("a = 1\n"));
  EXPECT_TRUE(calls->Fired());
  EXPECT_TRUE(base::Is(err, ErrDestinationChanged)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(dest), "a = 1\nb = 2\n");
}

}  // namespace
}  // namespace torvelin::adapter
