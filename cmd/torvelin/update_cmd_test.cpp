/*
 * Runs the whole `update` command in-process and checks its exit code and both output streams. The
 * fixture builds a fresh program for each run, replaces the build identity, executable, state
 * directory, release discovery and console test, and keeps the captured output for the assertions.
 * The local server, the state directory and PATH last for a whole test, so a later run sees what
 * an earlier one left; the rollback and package manager tests depend on that order. The exit codes
 * checked are 0, 1, 2, 3, 10 and 20.
 */
#include "cmd/torvelin/update_cmd.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/root.h"
#include "cmd/torvelin/run_test_util.h"
#include "internal/update/settings.h"
#include "internal/update/test_util.h"

namespace torvelin::cli {
namespace {

using ::testing::HasSubstr;
using update::test::LatestPath;
using update::test::OkRoute;
using update::test::ReleaseJSON;

constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";

// `torvelin update` run in-process as an official 1.2.0 build against a local release listing,
// in a temporary home with no package manager on PATH.
class UpdateCommandTest : public ::testing::Test {
 protected:
  // PATH will point at an empty folder, so a package manager on the host can't change the answers.
  // The empty "torvelin" file only has to exist as the executable being asked about. Unless a test
  // sets another route, the newest release is v1.3.0.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(::mkdir(dir_.Join("home").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.Join("path").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Join("state").c_str(), 0700), 0);
    testing::WriteFileOrDie(dir_.Join("torvelin"), "");
    server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.3.0")));
  }

  // Runs `update` with args and returns the exit code, leaving the streams in out_ and err_. The
  // overrides come after NewProgram, because registering the command stamps Build with the real
  // identity and would undo an earlier change.
  int Run(std::vector<std::string> args, const std::string& input = "", bool console = false) {
    AdapterBuilders none;
    auto program = NewProgram(none);
    UpdateFlags& u = program->Update;
    u.Build = update::BuildInfo{version_, kCommit, std::string(update::kReleaseSigningLabel)};
    u.Executable = dir_.Join("torvelin");
    u.Engine.StateDir = dir_.Join("state");
    // Each check gets its own discovery object, aimed at the local server instead of the release
    // service.
    u.Engine.Factory = [this](const std::string&)
        -> base::Result<std::unique_ptr<update::Discovery>> {
      return std::make_unique<update::ReleaseDiscovery>(update::test::LocalDiscovery(server_));
    };
    u.StdinIsConsole = [console] { return console; };
    args.insert(args.begin(), "update");
    test::RunOutcome r = test::RunProgram(*program, args, input);
    out_ = r.Out;
    err_ = r.Err;
    return r.Code;
  }

  // dir_ must stay ahead of home_ and path_: members are initialized in declaration order, and
  // both take their value from it.
  testing::TempDir dir_;
  testing::HTTPSServer server_;
  update::test::ScopedEnv home_{"HOME", dir_.Join("home")};
  update::test::ScopedEnv path_{"PATH", dir_.Join("path")};
  std::string version_ = "v1.2.0";
  std::string out_, err_;
};

// Every row asks a 1.2.0 build about release 1.3.0, so only the flags, the input and the console
// decide between the report, the steps and a refusal.
TEST_F(UpdateCommandTest, UpdateAvailableAnswers) {
  // This link is printed only as part of the manual steps, so its presence or absence tells
  // whether they were shown.
  const std::string steps_url =
      update::ReleaseDownloadPrefix() + "v1.3.0/torvelin-1.3.0-linux-amd64.tar.gz";
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Input;
    bool Console;
    int Code;
    std::string Out;      // expected in standard output
    std::string NotOut;  // must not be in standard output
    std::string Err;      // standard error, exactly
  } cases[] = {
      {"check", {"--check"}, "", false, 10,
       "Current: 1.2.0 (unknown, stable)\nNewest complete GitHub release: 1.3.0\nRelease notes: " +
           update::ReleasePagePrefix() +
           "v1.3.0\nNo release asset was downloaded or verified by this check.\n"
           "Run `torvelin update` for the upgrade steps.\n",
       steps_url, ""},
      {"json check", {"--check", "--json"}, "", false, 10,
       "{\"schema\":\"torvelin.update-result/v1\",\"status\":\"update_available\"", "Current:",
       ""},
      {"yes", {"--yes"}, "", false, 0, "  " + steps_url + "\n", "Run `torvelin update`", ""},
      {"no console", {}, "", false, 2,
       "Confirmation is required; re-run with --yes in a non-interactive shell.\n", steps_url,
       ""},
      {"json no console", {"--json"}, "", false, 2,
       "\"status\":\"declined\",\"install_method\":\"unknown\"", steps_url, ""},
      {"confirmed", {}, " Yes \n", true, 0, "Then restart the daemon: torvelin daemon restart\n",
       "declined",
       "Torvelin 1.3.0 is available. Print the upgrade steps? [y/N] "},
      {"declined", {}, "n\n", true, 2, "Update declined.\n", steps_url,
       "Torvelin 1.3.0 is available. Print the upgrade steps? [y/N] "},
      {"end of input", {}, "", true, 2, "Update declined.\n", steps_url,
       "Torvelin 1.3.0 is available. Print the upgrade steps? [y/N] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Run(c.Args, c.Input, c.Console), c.Code);
    EXPECT_THAT(out_, HasSubstr(c.Out));
    // NotOut must never be empty in a row: every string contains the empty one, and the check
    // would fail.
    EXPECT_THAT(out_, ::testing::Not(HasSubstr(c.NotOut)));
    EXPECT_EQ(err_, c.Err);
  }
  // The JSON form is one line and nothing else; a declined result keeps the target.
  Run({"--json"});
  // Compared whole, so a new, renamed or reordered field in the result breaks this test and has to
  // be changed here on purpose.
  EXPECT_EQ(out_,
            "{\"schema\":\"torvelin.update-result/v1\",\"status\":\"declined\","
            "\"install_method\":\"unknown\",\"channel\":\"stable\",\"current_version\":\"1.2.0\","
            "\"current_sequence\":1002000,\"target_version\":\"1.3.0\",\"target_sequence\":1003000,"
            "\"restart_required\":true,\"manager_command\":null,\"release_notes_url\":\"" +
                update::ReleasePagePrefix() +
                "v1.3.0\",\"message\":\"Confirmation is required; re-run with --yes in a "
                "non-interactive shell.\"}\n");
}

// The order of the runs matters. The first, at 1.3.0, leaves that version as the accepted floor in
// the shared state directory, and the rollback case needs it.
TEST_F(UpdateCommandTest, OtherOutcomes) {
  // Up to date.
  version_ = "v1.3.0";
  EXPECT_EQ(Run({}), 0);
  EXPECT_EQ(out_,
            "Torvelin 1.3.0 matches the newest complete GitHub release (unknown, stable).\n"
            "No release asset was downloaded or verified by this check.\n");

  // Below the floor that 1.3.0 left: a loud failure, shown on both streams.
  version_ = "v1.0.0";
  server_.SetRoute(LatestPath(), OkRoute(ReleaseJSON("v1.1.0")));
  // 1.1.0 is newer than the running 1.0.0 but below the floor of 1.3.0, so the check fails with 3
  // instead of offering it.
  EXPECT_EQ(Run({"--check"}), 3);
  std::string rollback =
      "rollback: stable version 1.1.0 is below accepted floor 1.3.0; pass --allow-downgrade to "
      "accept it";
  EXPECT_EQ(out_, rollback + "\n");
  EXPECT_EQ(err_, "error: " + rollback + "\n");
  // With the floor waived, 1.1.0 is simply newer than 1.0.0 and is reported as an available
  // update.
  EXPECT_EQ(Run({"--check", "--allow-downgrade"}), 10);

  // A release listing that redirects fails with status 1.
  server_.SetRoute(LatestPath(), R"({"status":302,"headers":{"Location":"/elsewhere"}})");
  EXPECT_EQ(Run({"--check"}), 1);
  EXPECT_THAT(err_, HasSubstr("error: discover: fetch latest release: Get \"" +
                              server_.BaseURL() + LatestPath() +
                              "\": release discovery does not follow redirects\n"));
}

// The same executable is asked about before and after a `brew` script appears on PATH, so the
// change from 10 to 20 comes from the script alone.
TEST_F(UpdateCommandTest, PackageManagerOnPathTakesOver) {
  EXPECT_EQ(Run({"--check"}), 10);
  // The script answers with the folder that holds the test's executable, which makes Homebrew its
  // owner.
  update::test::WriteScript(dir_.Join("path/brew"), "echo " + dir_.path() + "\n");
  EXPECT_EQ(Run({"--check"}), 20);
  EXPECT_EQ(out_,
            "Torvelin is managed by Homebrew; the Torvelin Homebrew tap has not been advanced "
            "yet.\n`torvelin update` never replaces files; run the upgrade yourself.\nSee: " +
                update::InstallGuide("homebrew") + "\n");
  // The delegated answer is a quiet failure: the code is 20, but no "error:" line follows the
  // advice.
  EXPECT_EQ(err_, "");
  EXPECT_EQ(Run({"--json"}), 20);
  EXPECT_THAT(out_, HasSubstr("\"status\":\"manager_delegated\",\"install_method\":\"homebrew\""));
  EXPECT_THAT(out_, HasSubstr("\"manager_command\":null"));
}

}  // namespace
}  // namespace torvelin::cli
