/*
 * Walks one temporary home folder through the states the probes tell apart: no home, no agent
 * folder, a bare folder, then a folder backed by a program or a marker. The steps build on each
 * other: what one creates or removes is the starting point of the next, so their order matters.
 */
#include "internal/adapter/discovery_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/file_util.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter {
namespace {

TEST(DiscoveryProbe, FolderMarkersAndExecutables) {
  testing::TempDir tmp;
  const std::string home = tmp.path();
  const std::string root = home + "/.agent";

  Discovery none = ProbeGlobalRoot("", ".agent");
  EXPECT_FALSE(none.Installed);
  EXPECT_EQ(none.Detail, "no home directory");
  Discovery missing = ProbeGlobalRoot(home, ".agent");
  EXPECT_FALSE(missing.Installed);
  EXPECT_EQ(missing.Detail, root + " not found");

  // MkdirAll gives an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::MkdirAll(root, 0755));
  Discovery present = ProbeGlobalRoot(home, ".agent");
  EXPECT_TRUE(present.Installed);
  EXPECT_EQ(present.ActiveSurfaces, std::vector<std::string>{"cli"});
  EXPECT_EQ(present.GlobalRoots, std::vector<std::string>{root});
  EXPECT_EQ(present.Detail, root + " present");

  // The empty marker must not match the agent folder itself. It still appears in the detail, as
  // the gap before the first comma.
  const std::vector<std::string> markers = {"", "config.yaml", "state.db"};
  const std::vector<std::string> exes = {"torvelin-test-no-such-agent"};
  Discovery absent = ProbeGlobalRootWithInstallSignals(home, ".agent", markers, exes);
  EXPECT_FALSE(absent.Installed);
  EXPECT_TRUE(absent.GlobalRoots.empty());
  EXPECT_TRUE(absent.ActiveSurfaces.empty());
  EXPECT_EQ(absent.Detail, root +
                               " present; no install signal (markers: , config.yaml, state.db; "
                               "executables: torvelin-test-no-such-agent)");

  // The executable as name.cmd in HOME/.local/bin counts.
  ASSERT_FALSE(base::MkdirAll(home + "/.local/bin", 0755));
  testing::WriteFileOrDie(home + "/.local/bin/torvelin-test-no-such-agent.cmd", "");
  // The whole struct is compared, so a found signal must leave the folder probe's result
  // untouched, detail included. The file written above is empty, since its content plays no part.
  EXPECT_EQ(ProbeGlobalRootWithInstallSignals(home, ".agent", markers, exes), present);
  ASSERT_EQ(::unlink((home + "/.local/bin/torvelin-test-no-such-agent.cmd").c_str()), 0);
  // The same name as a folder is no program, so the agent is absent again.
  ASSERT_FALSE(base::MkdirAll(home + "/.local/bin/torvelin-test-no-such-agent", 0755));
  EXPECT_FALSE(ProbeGlobalRootWithInstallSignals(home, ".agent", markers, exes).Installed);

  // A marker folder counts as well as a file; a program on the search path too.
  ASSERT_FALSE(base::MkdirAll(root + "/state.db", 0755));
  EXPECT_TRUE(ProbeGlobalRootWithInstallSignals(home, ".agent", markers, exes).Installed);
  // With no home only the search path is left; this needs sh to be on the PATH of the test run,
  // and the empty name before it is skipped.
  EXPECT_TRUE(ExecutableAvailableFrom("", {"", "sh"}));
  EXPECT_FALSE(ExecutableAvailableFrom("", {"torvelin-test-no-such-agent"}));
}

}  // namespace
}  // namespace torvelin::adapter
