#include "internal/remote/assembly/relay_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/remote/assembly/plugin_status.h"
#include "internal/remote/assembly/runner_test_util.h"

namespace torvelin::remote::assembly {
namespace {

namespace fs = std::filesystem;

TEST(PluginStatusTest, KeyValueLinesOfTheStatusOutput) {
  struct Case {
    std::string Output;
    bool Paired;
    std::string Device, Account, Error;
  };
  const std::vector<Case> cases = {
      {"paired: yes\ndevice_id: d-1\naccount_id: a-1\n", true, "d-1", "a-1", ""},
      {"  paired:   TRUE  \r\ndevice_id: d-1\ndevice_id: d-2\n", true, "d-2", "", ""},
      {"paired: no\ndevice_id: d-1\n", false, "d-1", "", ""},
      {"note: starting\npaired:yes\ndevice-id: x\n", false, "", "", "no paired field"},
      {"", false, "", "", "no paired field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output);
    auto st = ParsePluginStatus(c.Output);
    if (!c.Error.empty()) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "plugin --status output has no paired field");
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->Paired, c.Paired);
    EXPECT_EQ(st->DeviceID, c.Device);
    EXPECT_EQ(st->AccountID, c.Account);
  }
}

// The status query runs exactly the pinned plug-in with "--status" and the daemon's environment.
TEST(PluginStatusTest, QueriesThePinnedPluginThroughTheDaemonPreparer) {
  testutil::InstalledDouble d;
  d.Pin();
  const std::string trust_root = fs::path(d.Exe()).parent_path() / "state/remote-plugin-trust";
  daemon::CommandPreparer prepare =
      daemon::NewRemoteCommandPreparer(d.Exe(), trust_root, d.HostParts());
  auto st = QueryPluginStatusChecked(base::Background(), d.Exe(), prepare,
                                     {"TORVELIN_FAKEREMOTE_DEVICE_ID=dev-7"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->Paired);
  EXPECT_EQ(st->DeviceID, "dev-7");
  EXPECT_EQ(st->AccountID, "fake-account");
  auto none = QueryPluginStatusChecked(base::Background(), "", prepare, {});
  EXPECT_EQ(none.error().Message(), "no remote plugin to query");
  d.Install(R"({"manifest":{"pluginVersion":"1.3.0"}})");  // no longer the pinned release
  EXPECT_EQ(QueryPluginStatus(base::Background(), d.Exe(), prepare, {}).DeviceID, "");
}

// What the concrete parts build: a runner that also serves the trust drivers, the transitions
// and the role service, a resolver over it, and stand-ins that say once that they are not built.
TEST(RelayRemotePartsTest, BuildsTheRelayLinkAndThePublisher) {
  torvelin::testing::TempDir dir;
  RelayRemoteParts parts(plugin::compiledtrust::ProgramTrust(), {"HOME=/nowhere"});
  base::CapturingLogger log;
  daemon::RemoteRunnerOptions o;
  o.Executable = dir.Join("torvelin-cloud-plugin");
  o.TrustRoot = dir.Join("remote-plugin-trust");
  o.TransferRoot = dir.Join("outbox/staged");
  o.DeviceID = "dev-a";
  o.Logger = &log;
  std::shared_ptr<daemon::RemoteRunner> runner = parts.NewRunner(o);
  ASSERT_NE(dynamic_cast<RemoteRunner*>(runner.get()), nullptr);
  EXPECT_NE(dynamic_cast<remote::trust::drivers::TrustRunner*>(runner.get()), nullptr);
  EXPECT_NE(dynamic_cast<remote::trust::devicetransition::TransitionRemote*>(runner.get()),
            nullptr);
  EXPECT_EQ(runner->CurrentDeviceID(), "dev-a");
  EXPECT_NE(parts.NewRoleService(
                *runner, [] { return daemon::RoleIdentity{}; }, log, std::chrono::seconds(30)),
            nullptr);
  // The publisher keeps what it is handed in the outbox, refuses what cannot be kept, and is the
  // outbox of project revocations and the security cutover of device transitions.
  auto publisher = parts.NewPublisher(base::Background(), *runner, dir.Join("outbox"), log);
  EXPECT_NE(publisher->Outbox(), nullptr);
  EXPECT_NE(
      dynamic_cast<remote::trust::devicetransition::SecurityCutoverPublisher*>(publisher.get()),
      nullptr);
  EXPECT_NE(dynamic_cast<remote::bridge::LargeRetainedCheckpointPublisher*>(publisher.get()),
            nullptr);
  publisher->PublishOutbound({});
  EXPECT_EQ(log.Find("remote outbox append failed; will recover via fetch/resume").size(), 1u);
  // A request reaches the checkpoint machinery, which judges it; after Close it reaches nothing.
  daemon::CheckpointNeededNotification n{"request-1",
                                         base::RawJSON{R"({"request_id":"request-1"})"}};
  EXPECT_EQ(publisher->HandleCheckpointNeededV1(n).Message(),
            "remote checkpoint request: invalid notification");
  const daemon::OutboxEvidenceStatus evidence = publisher->OutboxEvidence(base::RealClock().Now());
  EXPECT_TRUE(evidence.Available);
  EXPECT_EQ(evidence.Pending, 0u);
  publisher->Close();
  EXPECT_EQ(publisher->HandleCheckpointNeededV1(n).Message(),
            "remote publisher: checkpoint requests unavailable");
  // The resolver keeps its pins in the state directory.
  auto resolver = parts.NewRecipientResolver(
      base::Background(), *runner, [] { return std::string("dev-a"); },
      []() -> base::Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 1); }, log,
      std::chrono::seconds(30));
  auto got = resolver->Recipients("");
  ASSERT_FALSE(got.has_value()) << "the runner is not connected";
  EXPECT_EQ(got.error().Message(),
            "recipient resolver: refresh failed: daemon: remote plugin reconnecting");
}

}  // namespace
}  // namespace torvelin::remote::assembly
