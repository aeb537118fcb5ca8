/*
 * Runs the adapter's install detection and root listing against small folder trees laid out
 * through SurfaceRoot. The first test is a table: a row gives the files to make, the configured
 * executable lists and the expected result, written with placeholders such as $H that fs.Sub
 * replaces with that row's paths. The environment and the account's home are overridden before the
 * adapter is asked, because its answers depend on both. The second test covers an empty home
 * folder, candidate roots whose folders may be missing, and the roots Discover reports for the
 * same tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/codex/adapter.h"
#include "internal/adapter/executable_search_test_util.h"
#include "internal/adapter/surface_test_util.h"

namespace torvelin::adapter::codex {
namespace {

using testutil::FakeEntry;
using testutil::ScopedEnv;
using testutil::SurfaceRoot;

TEST(CodexSurface, DiscoveryTable) {
  struct Case {
    const char* Name;
    // Decides whether the account's home equals HomeDir. When it does not, PATH, npm's prefix and
    // XDG_DATA_HOME must have no influence on the candidates.
    bool ActualHome;
    std::vector<FakeEntry> Files;
    // Unset leaves the adapter to its own search, while a set but empty list means there are no
    // executables at all. In the rows, {} is the unset form and std::vector<std::string>{} the
    // empty one.
    std::optional<std::vector<std::string>> CliPaths, DesktopPaths;
    // Unset skips the comparison of the candidate list for that row; an empty list demands that no
    // candidate is returned.
    std::optional<std::vector<std::string>> WantCli, WantDesktop;
    bool Installed;
    std::vector<std::string> Surfaces, Roots;
    // Token is sorted although the desktop candidates keep their configured order: d/2, d/1 in the
    // list becomes d/1, NUL, d/2 here.
    std::string Detail, Token;
  };
  const std::string shared_only = "Codex surfaces: cli=false desktop=false shared-storage=true";
  const std::string cli_only = "Codex surfaces: cli=true desktop=false shared-storage=false";
  const Case cases[] = {
      {".codex without an install signal", false, {{"$H/.codex/sessions", 'd'}}, {}, {}, {}, {},
       false, {}, {}, "$H/.codex present without a Codex install signal", ""},
      {"auth.json alone", false, {{"$H/.codex/auth.json", 'f'}}, {}, {}, {}, {}, true, {},
       {"$H/.codex"}, shared_only, ""},
      {"installation_id alone", false, {{"$H/.codex/installation_id", 'd'}}, {}, {}, {}, {}, true,
       {}, {"$H/.codex"}, shared_only, ""},
      {"codex on the search path and npm's prefix for the account's home", true,
       {{"$B/codex"}, {"$N/bin/codex", 'f'}}, {}, {},
       std::vector<std::string>{"$B/codex", "$N/bin/codex", "$H/.local/bin/codex",
                                "$X/OpenAI/Codex/bin/codex"},
       {}, true, {"cli"}, {}, cli_only, ""},
      {"a configured empty list hides the search path", true, {{"$B/codex"}},
       std::vector<std::string>{}, {}, std::vector<std::string>{}, {}, false, {}, {},
       "$H/.codex present without a Codex install signal", ""},
      {"another user's home: ~/.local/bin and its own data folder only", false,
       {{"$B/codex"}, {"$H/.local/share/OpenAI/Codex/bin/codex"}}, {}, {},
       std::vector<std::string>{"$H/.local/bin/codex", "$H/.local/share/OpenAI/Codex/bin/codex"},
       {}, true, {"cli"}, {}, cli_only, ""},
      {"the per-user program folder below $XDG_DATA_HOME", true,
       {{"$X/OpenAI/Codex/bin/codex", 'l', "$H/dl/codex"}, {"$H/dl/codex"}}, {}, {}, {}, {}, true,
       {"cli"}, {}, cli_only, ""},
      {"configured desktop executables: usable ones, clean, each once", false,
       {{"$H/d/2/codex"}, {"$H/d/1/codex"}, {"$H/d/dir/codex", 'd'}}, {},
       std::vector<std::string>{"$H/d/2/codex", "$H/d/1/codex", "$H/d/x/../1/codex",
                                "$H/missing/codex", "$H/d/dir/codex"},
       {}, std::vector<std::string>{"$H/d/2/codex", "$H/d/1/codex"}, true, {"desktop"}, {},
       "Codex surfaces: cli=false desktop=true shared-storage=false",
       "$H/d/1/codex" + std::string(1, '\0') + "$H/d/2/codex"},
      {"configured desktop executables that do not exist", false, {{"$H/.codex/config.toml", 'f'}},
       {}, std::vector<std::string>{"$H/nope/codex"}, {}, std::vector<std::string>{}, true, {},
       {"$H/.codex"}, shared_only, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SurfaceRoot fs;
    fs.Make(c.Files);
    // These overrides have to outlive the adapter calls below, so they are named locals of the
    // loop body.
    ScopedEnv path("PATH", fs.Bin());
    ScopedEnv npm("NPM_CONFIG_PREFIX", fs.Npm());
    ScopedEnv data("XDG_DATA_HOME", fs.Data());
    ScopedAccountHomeForTest account(c.ActualHome ? fs.Home() : fs.Sub("$H-other"));
    Adapter a;
    a.HomeDir = fs.Home();
    a.CodexHome.clear();
    if (c.CliPaths) a.CLIExecutablePaths = fs.Sub(*c.CliPaths);
    if (c.DesktopPaths) a.DesktopExecutablePaths = fs.Sub(*c.DesktopPaths);
    if (c.WantCli) {
      EXPECT_EQ(a.CodexCLIExecutableCandidates(), fs.Sub(*c.WantCli));
    }
    if (c.WantDesktop) {
      EXPECT_EQ(a.CodexDesktopExecutableCandidates(), fs.Sub(*c.WantDesktop));
    }
    Discovery d = a.SurfaceDiscovery();
    EXPECT_EQ(d.Installed, c.Installed);
    EXPECT_EQ(d.ActiveSurfaces, c.Surfaces);
    EXPECT_EQ(d.GlobalRoots, fs.Sub(c.Roots));
    EXPECT_EQ(d.Detail, fs.Sub(c.Detail));
    EXPECT_EQ(d.RuntimeToken, fs.Sub(c.Token));
  }
}

TEST(CodexSurface, DiscoverAndCandidateRoots) {
  Adapter none;
  none.HomeDir.clear();
  none.CodexHome.clear();
  EXPECT_EQ(none.SurfaceDiscovery().Detail, "no home directory");
  EXPECT_TRUE(none.CandidateDiscovery().GlobalRoots.empty());

  SurfaceRoot fs;
  fs.Make({{"$H/.codex/auth.json", 'f'}, {"$H/.codex/sessions", 'd'}, {"$H/.codex/skills", 'd'}});
  // With no known account home, CodexActualUserHome is false, so the real PATH and XDG_DATA_HOME
  // of the machine running the test cannot affect the result.
  ScopedAccountHomeForTest account(std::nullopt);
  Adapter a;
  a.HomeDir = fs.Home();
  a.CodexHome.clear();
  Discovery c = a.CandidateDiscovery();
  // Candidates are listed without looking for an installation, so Installed stays false even with
  // auth.json in place.
  EXPECT_FALSE(c.Installed);
  EXPECT_EQ(c.GlobalRoots, fs.Sub(std::vector<std::string>{"$H/.codex", "$H/.codex/memories"}));
  EXPECT_EQ(c.RecursiveRoots, fs.Sub(std::vector<std::string>{
                                  "$H/.codex/sessions", "$H/.agents/skills", "$H/.codex/skills"}));
  EXPECT_TRUE(c.MetadataRoots.empty() && c.WatchFiles.empty());
  // Codex's skill folder is a candidate before Codex made it.
  SurfaceRoot bare;
  bare.Make({{"$H/.codex/auth.json", 'f'}});
  Adapter b;
  b.HomeDir = bare.Home();
  b.CodexHome.clear();
  EXPECT_EQ(b.CandidateDiscovery().RecursiveRoots,
            bare.Sub(std::vector<std::string>{"$H/.codex/sessions", "$H/.agents/skills",
                                              "$H/.codex/skills"}));
  auto d = a.Discover();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Installed);
  EXPECT_EQ(d->GlobalRoots, fs.Sub(std::vector<std::string>{"$H/.codex"}));
  // The tree holds no .agents/skills, and Discover leaves it out, whereas CandidateDiscovery
  // listed it above.
  EXPECT_EQ(d->RecursiveRoots,
            fs.Sub(std::vector<std::string>{"$H/.codex/sessions", "$H/.codex/skills"}));
  EXPECT_NE(adapter::Extension<RuntimeDiscoverable>(a), nullptr);
}

}  // namespace
}  // namespace torvelin::adapter::codex
