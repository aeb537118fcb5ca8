/*
 * Checks the elevation rule, the refusal error and the tray-session test. The identities, the
 * check and the environment lookup are all passed in as values or lambdas, so the results do not
 * depend on who runs the tests or from which session.
 */
#include "internal/daemon/elevation.h"

#include <gtest/gtest.h>

#include <map>

namespace torvelin::daemon {
namespace {

TEST(ElevationTest, OnlyRootActingForAnotherUserIsElevated) {
  struct Case {
    const char* Name;
    ProcessIdentity ID;
    bool Elevated;
  };
  // The identity's fields are in the order real uid, effective uid, SUDO_UID, PKEXEC_UID. The last
  // row has a SUDO_UID that differs from its uid, yet expects false: an effective uid other than 0
  // settles the answer before the variables are read.
  const Case cases[] = {
      {"ordinary user", {1000, 1000, std::nullopt, std::nullopt}, false},
      {"plain root login", {0, 0, std::nullopt, std::nullopt}, false},
      {"root login with SUDO_UID=0 (sudo from root)", {0, 0, "0", std::nullopt}, false},
      {"sudo from a user", {0, 0, "1000", std::nullopt}, true},
      {"pkexec from a user", {0, 0, std::nullopt, "1000"}, true},
      {"set-uid root binary", {1000, 0, std::nullopt, std::nullopt}, true},
      {"SUDO_UID not a number", {0, 0, "bob", std::nullopt}, true},
      {"empty SUDO_UID", {0, 0, "", std::nullopt}, false},
      {"user with a stale SUDO_UID", {1000, 1000, "0", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsElevated(c.ID), c.Elevated);
  }
}

TEST(ElevationTest, RefusalText) {
  base::Error err = RefusePrivilegedStartup([] { return true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "torvelin daemon: refusing to run elevated/as administrator; run as your normal user");
  EXPECT_FALSE(RefusePrivilegedStartup([] { return false; }));
}

TEST(ElevationTest, TrayNeedsAGraphicalSession) {
  std::map<std::string, std::string> env;
  auto get = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto [ok, reason] = CanLaunchTrayFromCurrentSession(get);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, kNonInteractiveTrayText);
  // A variable that is set but empty counts as absent.
  env["DISPLAY"] = "";
  EXPECT_FALSE(CanLaunchTrayFromCurrentSession(get).first);
  // DISPLAY is still empty here, so the lookup has to go on to the second name.
  env["WAYLAND_DISPLAY"] = "wayland-0";
  EXPECT_EQ(CanLaunchTrayFromCurrentSession(get), std::make_pair(true, std::string()));
}

}  // namespace
}  // namespace torvelin::daemon
