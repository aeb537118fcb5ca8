/*
 * Runs the remote command group in process against a temporary state folder and checks exit codes,
 * output texts and what is left on disk. The fixture gives each test a fresh signed release and
 * points TORVELIN_STATE_DIR at a folder it does not create, so a test can prove that a command
 * wrote nothing by finding the folder absent. Run builds a new command tree for each call, so one
 * command's effect reaches the next through files in that folder. Tests that need a daemon start a
 * ControlServer on torvelind.sock there before they run the command.
 */
#include "cmd/torvelin/remote_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "cmd/torvelin/run_test_util.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/json_value.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

namespace fs = std::filesystem;
using plugin::remotemanifest::testutil::InstallExecutable;
using plugin::remotemanifest::testutil::SignRelease;
using torvelin::testing::ScopedEnv;

class RemoteCmdTest : public ::testing::Test {
 protected:
  // The executable is put in place before SignRelease is given its path. release_ keeps the
  // digests of that signing, which the tests use as expected values instead of fixed hex.
  void SetUp() override {
    fs::create_directories(dir_.Join("opt"));
    InstallExecutable(TV_FAKEREMOTE, exe_);
    release_ = SignRelease(exe_, "v2", plugin::compiledtrust::ProgramTrust().Names);
  }

  // Callers pass only what follows "remote". args is taken by value, so the inserted word does not
  // reach the caller's vector.
  test::RunOutcome Run(std::vector<std::string> args) {
    Command root("torvelin", "test");
    AddRemoteCommands(root);
    args.insert(args.begin(), "remote");
    return test::RunTree(root, args);
  }
  std::string Config() {
    auto text = base::ReadFile(state_ + "/config.json");
    return text ? *text : "<none>";
  }
  // The values match the release made in SetUp: sequence 1, rollback floor 1 and its own inventory
  // digest in hex. A first install needs them; InstallRefusals shows the same executable refused
  // without them.
  std::vector<std::string> InstallFlags() {
    return {"--initial-sequence",         "1",
            "--initial-rollback-floor",   "1",
            "--initial-inventory-sha256", base::HexEncode(release_.InventorySHA256)};
  }

  // dir_ stays first: state_ and exe_ are built from it, and state_env_ from state_. Members are
  // initialized in declaration order and destroyed in reverse, so the environment override ends
  // before the folder goes.
  torvelin::testing::TempDir dir_;
  std::string state_ = dir_.Join("state");
  std::string exe_ = dir_.Join("opt/torvelin-cloud-plugin");
  plugin::remotemanifest::testutil::SignedRelease release_;
  ScopedEnv state_env_{"TORVELIN_STATE_DIR", state_};
};

// The JSON is compared as one whole string, not parsed, because the order of the keys is part of
// what is checked.
TEST_F(RemoteCmdTest, VerifyPrintsEvidenceInKeyOrder) {
  auto r = Run({"verify", "--json", exe_});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string hex_manifest = base::HexEncode(release_.ManifestSHA256);
  EXPECT_EQ(r.Out,
            "{\"verified\":true,\"executable\":\"" + exe_ + "\",\"manifestPath\":\"" + exe_ +
                ".manifest.cbor\",\"pluginId\":\"torvelin-cloud\",\"pluginVersion\":\"1.4.0\","
                "\"binarySha256\":\"" +
                base::HexEncode(release_.BinarySHA256) + "\",\"publisherKeySha256\":\"" +
                base::HexEncode(release_.PublisherKeySHA256) +
                "\",\"manifestVersion\":2,\"releaseSequence\":1,\"rollbackFloor\":1,"
                "\"manifestSha256\":\"" +
                hex_manifest + "\",\"inventorySha256\":\"" +
                base::HexEncode(release_.InventorySHA256) +
                "\",\"capabilities\":[\"inbound_ack_v2\",\"pair_stdin_v1\",\"trust_"
                "protocol_v1\"],\"protocolMin\":1,\"protocolMax\":1}\n");
  // The text form is checked in fragments, so lines between them may change without failing here;
  // the JSON form above pins every field.
  r = Run({"verify", exe_});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("Remote plugin verification: OK\nExecutable: " + exe_ + "\n"),
            std::string::npos);
  EXPECT_NE(r.Out.find("Release sequence: 1 (rollback floor 1)\n"), std::string::npos);
  EXPECT_NE(r.Out.find("Capabilities: inbound_ack_v2,pair_stdin_v1,trust_protocol_v1\n"
                       "Protocol: 1-1\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(state_)) << "verify writes nothing";
}

// Install from a relative path: the absolute path is stored and printed, the release pinned and
// every other key of config.json kept.
TEST_F(RemoteCmdTest, InstallPinsAndKeepsTheOtherSettings) {
  fs::create_directories(state_);
  // The interval is in nanoseconds: 5400000000000 is 5400 seconds, which the status row below
  // prints as 1h30m0s. The manual mode and the keys outside remote are there to show that install
  // leaves them as they were.
  testing::WriteFileOrDie(
      state_ + "/config.json",
      R"({"logLevel":"debug","web":{"port":7411},"remote":{"syncMode":"manual",)"
      R"("scheduledInterval":5400000000000},"sync":{"all":true}})");
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests in this folder.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.Join("opt"));
  std::vector<std::string> args{"install", "./torvelin-cloud-plugin"};
  for (const std::string& f : InstallFlags()) args.push_back(f);
  auto r = Run(args);
  fs::current_path(old_cwd);
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Remote plugin installed: " + exe_ +
                       "\nAccepted release: 1.4.0 (sequence 1, rollback floor 1)\n"
                       "Sync mode: manual\nRestart or reload the daemon to start the plugin:\n"
                       "  torvelin daemon reload\n");
  // Read back through the daemon's own loader, so the file is proved usable by the daemon and not
  // only textually right.
  auto cfg = daemon::LoadConfig(state_ + "/config.json");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Remote.Executable, exe_);
  EXPECT_EQ(cfg->Remote.Enabled, std::optional<bool>(true));
  EXPECT_EQ(cfg->Remote.SyncMode, "manual");
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_EQ(cfg->Web.Port, 7411);
  EXPECT_TRUE(cfg->Sync.All);
  // Any entry in the trust folder satisfies this. checkpoint.json is tried first, but its name is
  // not required.
  EXPECT_TRUE(fs::is_regular_file(state_ + "/remote-plugin-trust/checkpoint.json") ||
              !fs::is_empty(state_ + "/remote-plugin-trust"));

  // The other subcommands over the installed plug-in.
  struct Case {
    // Args is what follows "remote", and Out must match in full. The rows depend on each other and
    // must keep their order.
    std::vector<std::string> Args;
    int Code;
    std::string Out, Err;
  } cases[] = {
      {{"status"},
       0,
       "=== Remote plugin configuration ===\nExecutable:        " + exe_ +
           "\nEnabled:           true\nSync mode:         manual\nScheduled cadence: 1h30m0s\n\n"
           "=== Remote link ===\n"
           "  Remote: configured; the daemon is not running (torvelin daemon start)\n",
       ""},
      {{"mode", "Manual"}, 1, "", "error: unknown mode \"Manual\" (want manual|scheduled)\n"},
      {{"mode"}, 1, "", ""},
      {{"mode", "scheduled"},
       0,
       "Sync mode set to \"scheduled\".\nReload the daemon:\n  torvelin daemon reload\n",
       ""},
      {{"disable"},
       0,
       "Remote plugin disabled.\nReload the daemon:\n  torvelin daemon reload\n",
       ""},
      {{"uninstall"},
       0,
       "Remote plugin uninstalled.\nNote: canonical store + pairing state are untouched.\n"
       "Restart or reload the daemon:\n  torvelin daemon reload\n",
       ""},
      {{"enable"},
       1,
       "",
       "error: no remote plugin configured; run `torvelin remote install <path>` first\n"},
      {{"status"},
       0,
       "=== Remote plugin configuration ===\nExecutable:        (not configured)\n"
       "Enabled:           false\nSync mode:         scheduled\nScheduled cadence: 15m0s\n\n"
       "=== Remote link ===\n"
       "  Remote: not configured (torvelin remote install <path-to-plugin>)\n",
       ""},
  };
  // Each row runs on the state the earlier ones left. Uninstall clears the executable, so the
  // enable after it fails with the install hint, and the last status shows the cadence back at
  // 15m0s from 1h30m0s, which means that uninstall drops the stored interval as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    auto got = Run(c.Args);
    EXPECT_EQ(got.Code, c.Code) << got.Err;
    EXPECT_EQ(got.Out, c.Out);
    // An empty Err means that the error text is not compared; it does not claim that stderr was
    // empty. The mode row without an argument relies on this and checks only the exit code and the
    // empty output.
    if (!c.Err.empty()) {
      EXPECT_EQ(got.Err, c.Err);
    }
  }
  // The unrelated keys have to survive the whole sequence of mode, disable and uninstall writes,
  // not just the first install.
  cfg = daemon::LoadConfig(state_ + "/config.json");
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_EQ(cfg->Web.Port, 7411);
  EXPECT_TRUE(cfg->Sync.All);
  EXPECT_TRUE(cfg->Remote.Executable.empty());
  // The pin stays after uninstall.
  EXPECT_FALSE(fs::is_empty(state_ + "/remote-plugin-trust"));
}

// With nothing installed, enable and disable fail and touch nothing, not even the state folder.
TEST_F(RemoteCmdTest, EnableWithoutAnInstallTouchesNothing) {
  for (const char* cmd : {"enable", "disable"}) {
    auto r = Run({cmd});
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err,
              "error: no remote plugin configured; run `torvelin remote install <path>` first\n");
  }
  // Checked once after both commands: the fixture never makes this folder, so either command
  // creating it would show.
  EXPECT_FALSE(fs::exists(state_));
}

// What is refused before anything is written.
TEST_F(RemoteCmdTest, InstallRefusals) {
  // This copy gets no SignRelease call, so its refusal comes from opening the manifest, before any
  // digest is compared.
  const std::string unsigned_exe = dir_.Join("opt/unsigned-plugin");
  InstallExecutable(TV_FAKEREMOTE, unsigned_exe);
  // Signed first and altered afterwards: the manifest then still carries the digest of the
  // original bytes, and the check ends in a digest mismatch. Signing after the change would make
  // the file valid again.
  const std::string flipped = dir_.Join("opt/flipped/torvelin-cloud-plugin");
  fs::create_directories(fs::path(flipped).parent_path());
  InstallExecutable(TV_FAKEREMOTE, flipped);
  SignRelease(flipped, "v2", plugin::compiledtrust::ProgramTrust().Names);
  {
    // Every bit of one byte inverted: never the byte it was.
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    // get moves the stream's shared position to 4097, so the seek before put is what makes the
    // write land on the same byte; a file stream also needs a seek between reading and writing. A
    // byte of 0x0F becomes 0xF0. The test binary has to be longer than 4096 bytes.
    f.seekg(4096);
    const char b = static_cast<char>(f.get());
    f.seekp(4096);
    f.put(static_cast<char>(~b));
  }
  const std::string old_caps = dir_.Join("opt/old/torvelin-cloud-plugin");
  fs::create_directories(fs::path(old_caps).parent_path());
  InstallExecutable(TV_FAKEREMOTE, old_caps);
  // The override leaves one capability in an otherwise properly signed manifest, so signature and
  // digest pass and only the capability check refuses. Its text lists the two absent names.
  SignRelease(old_caps, "v2", plugin::compiledtrust::ProgramTrust().Names,
              R"({"manifest":{"capabilities":["trust_protocol_v1"]}})");
  const std::string hex_text =
      "initial inventory SHA-256 must be exactly 64 lowercase hex characters";
  struct Case {
    // Only the start of the error is compared, because a system error or other detail may follow.
    // The four digest rows each break one rule: uppercase letters at the right length, 63 and 65
    // characters on either side of 64, and a letter outside hex. The last row has a good release
    // but no initial values to authorize it.
    std::vector<std::string> Args;
    std::string Prefix;
  } cases[] = {
      {{"install", unsigned_exe},
       "error: remote plugin preflight failed: verify signed remote plugin: provider manifest: "
       "plugin/proto: open signed remote manifest: "},
      {{"install", flipped},
       "error: remote plugin preflight failed: verify signed remote plugin: provider manifest: "
       "plugin/proto: remote binary digest mismatch; balanced authorization: "},
      {{"install", old_caps},
       "error: remote plugin preflight failed: remote plugin lacks required capabilities: "
       "inbound_ack_v2, pair_stdin_v1\n"},
      {{"verify", old_caps},
       "error: remote plugin preflight failed: remote plugin lacks required capabilities: "},
      {{"install", exe_, "--initial-inventory-sha256", std::string(64, 'A')}, "error: " + hex_text},
      {{"install", exe_, "--initial-inventory-sha256", std::string(63, 'a')}, "error: " + hex_text},
      {{"install", exe_, "--initial-inventory-sha256", std::string(65, 'a')}, "error: " + hex_text},
      {{"install", exe_, "--initial-inventory-sha256", std::string(64, 'g')}, "error: " + hex_text},
      {{"install", exe_, "--initial-sequence", "-1"}, "error: invalid argument \"-1\""},
      {{"install", exe_}, "error: authorize remote plugin release: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    auto r = Run(c.Args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_TRUE(r.Err.starts_with(c.Prefix)) << r.Err;
    // Checked after each row, so a refusal that had already written settings is reported under its
    // own trace and not hidden by a later one.
    EXPECT_EQ(Config(), "<none>");
  }
}

// With a daemon: the link as the daemon sees it, the same facts as `torvelin status`.
TEST_F(RemoteCmdTest, StatusShowsTheDaemonsLink) {
  fs::create_directories(state_);
  // The test puts no file at this path. Status needs an executable configured in order to go on to
  // the link, and the link itself comes from the daemon.
  testing::WriteFileOrDie(state_ + "/config.json",
                          R"({"remote":{"executable":"/opt/plugin","enabled":true}})");
  daemon::ControlServer server(state_ + "/torvelind.sock", daemon::StatusInfo{}, nullptr);
  // Start returns an error that tests true on failure, so ASSERT_FALSE here means that the server
  // is listening.
  ASSERT_FALSE(server.Start());
  // The values differ from one another so that each printed line can be traced to its field: State
  // and Authorized make the first line, Reason the second, Activation with its reason the third,
  // and 3 and 1 the outbox counts.
  server.SetRemoteLinkProvider([](base::Time) {
    return daemon::RemoteLinkStatus{.Configured = true,
                                    .Running = true,
                                    .Authorized = true,
                                    .State = "reconnecting",
                                    .ConnState = "disconnected",
                                    .Activation = "waiting-for-trust-root",
                                    .ActivationReason = "no chain yet",
                                    .Reason = "the relay is not reachable now",
                                    .Pending = 3,
                                    .DeadLetters = 1};
  });
  auto r = Run({"status"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("\n=== Remote link ===\n  Remote: reconnecting, authorized\n"
                       "    the relay is not reachable now\n"
                       "    Activation: waiting-for-trust-root \u2014 no chain yet\n"
                       "    Outbox: 3 pending, 1 dead-lettered\n"),
            std::string::npos)
      << r.Out;
  server.Stop();
}

// The join steps that only ask the daemon say what to do when it is not running.
TEST_F(RemoteCmdTest, JoinStepsWithoutADaemonSaySo) {
  // The folder exists but holds no socket, so the failure comes from reaching the daemon and not
  // from a missing state folder.
  fs::create_directories(state_);
  const std::string no_daemon =
      "the daemon is not running: start it (torvelin daemon start); it reaches the relay for the "
      "join";
  auto r = Run({"join", "list"});
  EXPECT_NE(r.Code, 0);
  EXPECT_NE(r.Err.find(no_daemon), std::string::npos) << r.Err;
  // Approve puts the request's identifier before the same text, so a user with several requests
  // sees which one was not handled.
  r = Run({"join", "approve", "join-1"});
  EXPECT_NE(r.Code, 0);
  EXPECT_NE(r.Err.find("approve join request join-1: " + no_daemon), std::string::npos) << r.Err;
}

// Goes in three stages: the reader alone against unsuitable files, the command with no daemon,
// then the command with a daemon that first accepts and then rejects the same plan.
TEST_F(RemoteCmdTest, TransitionPlansAreReadSafelyAndSubmitted) {
  fs::create_directories(state_);
  const std::string dir = dir_.Join("plans");
  fs::create_directories(dir + "/a-directory");
  testing::WriteFileOrDie(dir + "/empty", "");
  testing::WriteFileOrDie(dir + "/plan.json", "{\"signed\":1}");
  // Nothing opens the other end of this FIFO, so a reader that opened it in blocking mode would
  // hang the test.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // The link leads to a plan that is itself acceptable, so being a link is the only ground for
  // refusing it.
  fs::create_symlink(dir + "/plan.json", dir + "/link");
  {
    std::ofstream big(dir + "/big");
    big.close();
    // One byte over the limit, 8388609, is the smallest size that must be refused. Growing the
    // file by resize avoids writing 8 MiB of data.
    fs::resize_file(dir + "/big", kMaxSignedPlanBytes + 1);
  }
  const std::string refused =
      "signed device transition plan must be a non-empty regular file no larger than 8388608 "
      "bytes";
  for (const char* name : {"empty", "a-directory", "fifo", "link", "big"}) {
    auto got = ReadSignedDeviceTransitionPlan(dir + "/" + name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().Message(), refused) << name;
  }
  // A path that cannot be opened keeps its own text with the cause after it, apart from the single
  // text shared by the five unsuitable files.
  auto missing = ReadSignedDeviceTransitionPlan(dir + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("open signed device transition plan: "));

  // No daemon: the submit text wraps the connection failure.
  auto r = Run({"transition", "submit", dir + "/plan.json"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_TRUE(r.Err.starts_with("error: submit signed device transition to daemon: ")) << r.Err;

  daemon::ControlServer control(state_ + "/torvelind.sock", daemon::StatusInfo{}, nullptr);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> plans;
  // An empty error means accepted. The submitter returns whatever this holds, so setting it later
  // makes the same server reject the next plan.
  base::Error answer;
  control.SetDeviceTransitionSubmitter([&](const base::Context&, std::vector<uint8_t> plan) {
    std::lock_guard l(mu);
    plans.push_back(std::move(plan));
    return answer;
  });
  ASSERT_FALSE(control.Start());
  r = Run({"transition", "submit", dir + "/plan.json"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "Signed device transition plan accepted.\n");
  {
    // The lock is held only inside this block. The submitter takes the same mutex, so holding it
    // across the next Run would block the request.
    std::lock_guard l(mu);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(std::string(plans[0].begin(), plans[0].end()), "{\"signed\":1}");
    answer = base::NewError("device transition: plan signature invalid");
  }
  r = Run({"transition", "submit", dir + "/plan.json"});
  EXPECT_EQ(r.Code, 1);
  // A rejection carries the daemon's own reason after "device transition rejected", which sets it
  // apart from the connection failure tested above.
  EXPECT_EQ(r.Err,
            "error: device transition rejected: device transition: plan signature invalid\n");
  // The submitter refers to mu, plans and answer, which are declared after control and so
  // destroyed before it. The server has to stop while they still exist.
  control.Stop();
}

}  // namespace
}  // namespace torvelin::cli
