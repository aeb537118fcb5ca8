/*
 * Checks which Claude Code front ends the adapter reports as installed, and from which paths it
 * concludes that. The table test builds a throwaway home for each case, points PATH, the npm
 * prefix and the account's home at it, sets the adapter's optional path lists, and then compares
 * the candidates and the SurfaceDiscovery result. The second test covers an adapter without a home
 * and the roots that CandidateDiscovery names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/executable_search_test_util.h"
#include "internal/adapter/surface_test_util.h"

namespace torvelin::adapter::claudecode {
namespace {

using testutil::FakeEntry;
using testutil::ScopedEnv;
using testutil::SurfaceRoot;

// In the table $H stands for the adapter's home folder, $B for the one folder on PATH and $N for
// the npm prefix folder; fs.Sub puts the real paths in.
TEST(ClaudeSurface, DiscoveryTable) {
  struct Case {
    const char* Name;
    bool ActualHome;  // HomeDir is the account's home folder
    // The letter after a path gives its kind: f a file without execute permission, d a folder, l a
    // link to the path that follows. Without a letter it is an executable.
    std::vector<FakeEntry> Files;
    // Unset leaves the adapter's own search in force, while an empty list is a setting of its own
    // and means that there are no candidates.
    std::optional<std::vector<std::string>> CliPaths, DesktopPaths, SessionRoots;
    std::optional<std::string> NpmEnv;  // NPM_CONFIG_PREFIX
    // Unset when the case does not check the candidate list.
    std::optional<std::vector<std::string>> WantCandidates;
    bool Installed;
    std::vector<std::string> Surfaces, Roots;
    std::string Detail, Token;
  };
  const std::string none = "Claude surfaces: cli=false desktop=false shared-storage=";
  // Execute permission matters only for the PATH lookup: the npm case has a plain file and still
  // counts, as UsableClaudeExecutable asks just for a regular file. Installed can also be true
  // with no surface at all: in the case of another user's home neither candidate exists, but
  // $H/.claude does, which gives cli=false, desktop=false and shared-storage=true.
  const Case cases[] = {
      {"a configured empty list hides the search path", true, {{"$B/claude"}}, std::vector<std::string>{},
       {}, {}, "$N", std::vector<std::string>{}, false, {}, {},
       "$H/.claude and Claude surfaces not found", ""},
      {"claude on the search path of the account's home", true, {{"$B/claude"}}, {}, {}, {}, "$N",
       std::vector<std::string>{"$B/claude", "$N/bin/claude", "$H/.local/bin/claude",
                                "$H/.claude/local/claude"},
       true, {"cli"}, {}, "Claude surfaces: cli=true desktop=false shared-storage=false", ""},
      {"a file on PATH without execute permission is passed over", true, {{"$B/claude", 'f'}}, {},
       {}, {}, "$N",
       std::vector<std::string>{"$N/bin/claude", "$H/.local/bin/claude", "$H/.claude/local/claude"},
       false, {}, {}, "$H/.claude and Claude surfaces not found", ""},
      {"npm's global prefix from NPM_CONFIG_PREFIX", true, {{"$N/bin/claude", 'f'}}, {}, {}, {},
       "$N", {}, true, {"cli"}, {}, "Claude surfaces: cli=true desktop=false shared-storage=false",
       ""},
      {"npm's global prefix from ~/.npmrc", true,
       {{"$H/.npmrc", 'f'}, {"$H/npm-global/bin/claude"}}, {}, {}, {}, std::nullopt,
       std::vector<std::string>{"$H/npm-global/bin/claude", "$H/.local/bin/claude",
                                "$H/.claude/local/claude"},
       true, {"cli"}, {}, "Claude surfaces: cli=true desktop=false shared-storage=false", ""},
      {"another user's home: no search path, no npm", false,
       {{"$B/claude"}, {"$N/bin/claude"}, {"$H/.claude", 'd'}}, {}, {}, {}, "$N",
       std::vector<std::string>{"$H/.local/bin/claude", "$H/.claude/local/claude"}, true, {},
       {"$H/.claude"}, none + "true", ""},
      {"a link in ~/.local/bin to an executable counts", false,
       {{"$H/versions/2.0/claude"}, {"$H/.local/bin/claude", 'l', "$H/versions/2.0/claude"}}, {},
       {}, {}, "$N", {}, true, {"cli"}, {},
       "Claude surfaces: cli=true desktop=false shared-storage=false", ""},
      {"the per-user install folder counts; a folder named claude does not", false,
       {{"$H/.local/bin/claude", 'd'}, {"$H/.claude/local/claude"}}, {}, {}, {}, "$N", {}, true,
       {"cli"}, {"$H/.claude"}, "Claude surfaces: cli=true desktop=false shared-storage=true", ""},
      {"configured desktop app", false, {{"$H/apps/Claude", 'd'}}, {},
       std::vector<std::string>{"$H/apps/missing", "$H/apps/Claude"}, {}, "$N", {}, true,
       {"desktop"}, {}, "Claude surfaces: cli=false desktop=true shared-storage=false",
       "catalog-upsert-v5"},
      {"desktop session catalog folder", false, {{"$H/catalog", 'd'}, {"$H/.claude", 'd'}}, {}, {},
       std::vector<std::string>{"$H/catalog"}, "$N", {}, true, {"desktop"}, {"$H/.claude"},
       "Claude surfaces: cli=false desktop=true shared-storage=true", "catalog-upsert-v5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SurfaceRoot fs;
    fs.Make(c.Files);
    // Picked by the case's name, so that name must keep the word npmrc. The prefix ~/npm-global
    // then leads to the candidate $H/npm-global/bin/claude.
    if (std::string(c.Name).find("npmrc") != std::string::npos) {
      torvelin::testing::WriteFileOrDie(fs.Home() + "/.npmrc",
                                        "; user settings\nprefix = ~/npm-global\n");
    }
    // Replaces the whole search path, so that a claude installed on the machine running the test
    // can't change the result.
    ScopedEnv path("PATH", fs.Bin());
    ScopedEnv npm("NPM_CONFIG_PREFIX", c.NpmEnv ? std::optional(fs.Sub(*c.NpmEnv)) : std::nullopt);
    // With a different account home ClaudeActualUserHome is false, and the PATH and npm candidates
    // drop out.
    ScopedAccountHomeForTest account(c.ActualHome ? fs.Home() : fs.Sub("$H-other"));
    Adapter a;
    a.HomeDir = fs.Home();
    if (c.CliPaths) a.CLIExecutablePaths = fs.Sub(*c.CliPaths);
    if (c.DesktopPaths) a.DesktopAppPaths = fs.Sub(*c.DesktopPaths);
    if (c.SessionRoots) a.DesktopSessionRoots = fs.Sub(*c.SessionRoots);
    if (c.WantCandidates) {
      EXPECT_EQ(ClaudeCLIExecutableCandidates(a), fs.Sub(*c.WantCandidates));
    }
    Discovery d = a.SurfaceDiscovery();
    EXPECT_EQ(d.Installed, c.Installed);
    EXPECT_EQ(d.ActiveSurfaces, c.Surfaces);
    EXPECT_EQ(d.GlobalRoots, fs.Sub(c.Roots));
    EXPECT_EQ(d.Detail, fs.Sub(c.Detail));
    EXPECT_EQ(d.RuntimeToken, c.Token);
    EXPECT_TRUE(d.RecursiveRoots.empty() && d.MetadataRoots.empty() && d.WatchFiles.empty());
  }
}

TEST(ClaudeSurface, NoHomeAndCandidateRoots) {
  Adapter a;
  EXPECT_EQ(a.SurfaceDiscovery().Detail, "no home directory");
  EXPECT_FALSE(a.SurfaceDiscovery().Installed);
  EXPECT_TRUE(a.CandidateDiscovery().GlobalRoots.empty());

  // The test creates nothing below /h: candidate roots are named whether or not they exist, and
  // Installed stays false.
  a.HomeDir = "/h";
  a.DesktopSessionRoots = std::vector<std::string>{"/h/cat"};
  Discovery c = a.CandidateDiscovery();
  EXPECT_FALSE(c.Installed);
  EXPECT_EQ(c.GlobalRoots, std::vector<std::string>{"/h/.claude"});
  EXPECT_EQ(c.RecursiveRoots, (std::vector<std::string>{"/h/.claude/projects", "/h/.claude/skills"}));
  EXPECT_EQ(c.MetadataRoots, std::vector<std::string>{"/h/cat"});
  EXPECT_EQ(c.WatchFiles, std::vector<std::string>{"/h/.claude.json"});
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
