#pragma once
// Test support (end-to-end tests only): two devices of one account, each a temporary home with
// Claude Code and Codex installed and its own `daemon serve` of the test-key program, both
// talking through the remote plug-in double to one shared relay folder.
//
// What each home holds before its daemon starts:
//   - the agents' trees, both memories in step, fan-out on and one rule routing everything;
//   - the plug-in double installed, signed by the test key with the durable capabilities, and
//     pinned as `remote install` pins it; the configuration names it;
//   - this device's key pairs, created in its secret store by the product's own device identity
//     store (the call the daemon makes when it first needs them);
//   - the account: one trust anchor whose single authority is device A (threshold 1) and one
//     signed account roster listing both devices' credentials, with the account scope's security
//     epoch and coordinator record, identical in both homes. No command of the program builds
//     this: `remote initialize-existing-account` makes a one-device genesis only (from an
//     interactive terminal), and nothing enrolls a second device into the account roster, so the
//     fixture signs the chain with the test chain builder and writes it as the chain store and the
//     security-epoch coordinator write it.
// With a verified roster present both daemons seal and open signed envelopes, and the runner
// negotiates a durable mode with the double. Each daemon subscribes the account's stream itself,
// so the double pushes each the other's account events as durable deliveries.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/torvelin/daemon_proc_test_util.h"
#include "internal/base/context.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/daemon/control.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/chain_test_util.h"
#include "internal/keys/device_identity.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"
#include "internal/secrets/store.h"
#include "internal/securityepoch/coordinator.h"
#include "internal/securityepoch/epoch.h"
#include "testing/fakeremote/relay.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace torvelin::cli::twodevice {

using namespace std::chrono_literals;

// The plug-in double's manifest capabilities: everything the durable path asks for.
inline constexpr char kDurableDoubleEdits[] =
    R"({"manifest":{"capabilities":["durable_cursor_resume_v1","durable_delta_sync_v1","durable_multistream_v1","inbound_ack_v2","inbound_finalize_v1","redaction_safe_replay_batch_v1","staged_checkpoint_transfer_v1","trust_protocol_v1"]}})";

// One device's temporary home.
class DeviceHome {
 public:
  DeviceHome(std::string home, std::string device_id, std::string relay, std::string program)
      : home_(std::move(home)),
        device_id_(std::move(device_id)),
        relay_(std::move(relay)),
        program_(std::move(program)) {}

  const std::string& Home() const { return home_; }
  const std::string& DeviceID() const { return device_id_; }
  std::string State(const std::string& rel) const { return home_ + "/.torvelin/state/" + rel; }
  std::string IdentityRoot() const { return State("identity"); }
  std::string ClaudeMemory() const { return home_ + "/.claude/CLAUDE.md"; }
  std::string CodexMemory() const { return home_ + "/.codex/AGENTS.md"; }
  std::string LogText() const { return ReadOr(home_ + "/.torvelin/logs/torvelind.log"); }
  // The calls this device's double read, one JSON line each.
  std::string Calls() const { return ReadOr(relay_ + "/calls/" + device_id_ + ".jsonl"); }
  // The deliveries and finalize requests this device's double pushed, one JSON line each.
  std::string Pushes() const { return ReadOr(relay_ + "/pushes/" + device_id_ + ".jsonl"); }
  size_t CountMsg(const std::string& prefix) const {
    const std::string t = LogText();
    const std::string key = "\"msg\":\"" + prefix;
    size_t n = 0;
    for (size_t i = t.find(key); i != std::string::npos; i = t.find(key, i + 1)) ++n;
    return n;
  }

  // The trees, the memories (both agents in step), the configuration and the pinned double.
  void Prepare(const std::string& plugin_source, const std::string& memory) {
    for (const char* d : {"/.claude/projects", "/.claude/skills", "/.codex/sessions",
                          "/.codex/memories", "/work", "/.torvelin/state", "/plugin"}) {
      ASSERT_FALSE(base::MkdirAll(home_ + d, 0700));
    }
    testing::WriteFileOrDie(ClaudeMemory(), memory);
    testing::WriteFileOrDie(CodexMemory(), memory);
    testing::WriteFileOrDie(home_ + "/.codex/config.toml", "model = \"o4\"\n");
    testing::WriteFileOrDie(home_ + "/.torvelin/rules.toml", "[[sync.rules]]\nname = \"all\"\n");
    const std::string exe = home_ + "/plugin/torvelin-cloud-plugin";
    ASSERT_NO_FATAL_FAILURE(InstallPinnedRemotePlugin(
        plugin_source, exe, State("remote-plugin-trust"), kDurableDoubleEdits));
    // TORVELIN_TEST_DEBUG_LOGS set: both daemons log at debug level (for tracing a failure).
    const char* debug = std::getenv("TORVELIN_TEST_DEBUG_LOGS");
    const std::string level = debug != nullptr && *debug != '\0' ? R"("logLevel":"debug",)" : "";
    testing::WriteFileOrDie(
        State("config.json"),
        R"({"sync":{"all":true},)" + level + R"("remote":{"executable":")" + exe + R"("}})");
  }

  // This device's key pairs, created in its secret store as the daemon creates them, as a device
  // of the test chain.
  identity::TestDevice CreateIdentity() const {
    const std::string secrets_root = home_ + "/.torvelin/secrets";
    EXPECT_FALSE(base::MkdirAll(secrets_root, 0700));
    keys::DeviceIdentityStore store{keys::NewAtomicSecretsStore(secrets::Store(secrets_root))};
    auto id = identity::TestMust(store.LoadOrCreate(), "device identity");
    std::array<uint8_t, 32> seed{};
    std::copy(id.SigningPrivate.begin(), id.SigningPrivate.begin() + 32, seed.begin());
    identity::Bytes32 wrap{};
    std::copy(id.WrapPrivate.begin(), id.WrapPrivate.end(), wrap.begin());
    identity::TestDevice d = identity::TestDeviceFromSeeds(device_id_, seed, &wrap);
    EXPECT_EQ(d.SigningPublicKey, id.SigningPublic);
    EXPECT_EQ(d.WrapPublicKey, id.WrapPublic);
    return d;
  }

  // The account scope's chain, security epoch and coordinator record, as the genesis installer
  // leaves them.
  void InstallAccount(const identity::TestChain& chain,
                      const securityepoch::SecurityEpochState& epoch) const {
    const std::string dir = IdentityRoot() + "/" + std::string(securityepoch::kAccountScopeDir);
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    securityepoch::Coordinator coordinator(IdentityRoot());
    const securityepoch::SecurityEpoch next{.CoordinatorGeneration = epoch.CoordinatorGeneration,
                                            .AccessGeneration = epoch.AccessGeneration,
                                            .AccessSetHash = epoch.AccessSetHash,
                                            .BarrierID = epoch.BarrierID,
                                            .KeyMode = epoch.KeyMode,
                                            .KeyVersion = epoch.KeyVersion};
    base::Error err =
        coordinator.Transition(base::Background(), "account", next, [&]() -> base::Error {
          identity::ChainStore store(dir + "/" + std::string(identity::kChainFileName));
          auto installed = store.Initialize(chain.RootPublic, chain.Anchor, chain.Genesis);
          if (!installed) return installed.error();
          auto json = securityepoch::EncodeSecurityEpochState(epoch);
          if (!json) return json.error();
          const std::string path = dir + "/" + std::string(securityepoch::kEpochFileName);
          testing::WriteFileOrDie(path, *json);
          if (chmod(path.c_str(), 0600) != 0) return base::NewError("chmod epoch");
          return {};
        });
    ASSERT_FALSE(err) << err.Message();
  }

  // What the double of this device needs: the shared relay, its device identifier, durable
  // deliveries.
  std::vector<std::string> RelayEnv() const {
    return {"TORVELIN_FAKEREMOTE_RELAY=" + relay_, "TORVELIN_FAKEREMOTE_DEVICE_ID=" + device_id_,
            "TORVELIN_FAKEREMOTE_DELIVERY=durable"};
  }

  // extra_env: more of the double's switches (TORVELIN_FAKEREMOTE_FAULTS=...); one that names a
  // variable of RelayEnv replaces it (TORVELIN_FAKEREMOTE_DELIVERY=none: nothing is pushed).
  std::unique_ptr<DaemonProc> Start(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args{program_,
                                  "daemon",
                                  "serve",
                                  "--dir",
                                  home_ + "/work",
                                  "--quiet",
                                  "100ms",
                                  "--project-scan-interval",
                                  "0",
                                  "--no-initial-backup"};
    std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    for (const std::string& e : RelayEnv()) {
      const std::string name = e.substr(0, e.find('=') + 1);
      if (std::none_of(extra_env.begin(), extra_env.end(),
                       [&](const std::string& x) { return x.starts_with(name); })) {
        env.push_back(e);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto p = std::make_unique<DaemonProc>();
    p->ErrPath = home_ + "/../stderr-" + std::to_string(++starts_);
    p->PID = Spawn(args, env, "/dev/null", p->ErrPath);
    EXPECT_GT(p->PID, 0);
    return p;
  }

  // Starts the daemon and waits until it is ready, its start-up scan has ended and its plug-in
  // is connected.
  std::unique_ptr<DaemonProc> StartReady(const std::vector<std::string>& extra_env = {}) {
    const size_t ready = CountMsg("daemon ready\"");
    const size_t scans = ScansEnded();
    const size_t plugin = CountMsg("remote plugin ready\"");
    auto p = Start(extra_env);
    const bool up = Eventually(
        [&] {
          return (CountMsg("daemon ready\"") > ready && ScansEnded() > scans &&
                  CountMsg("remote plugin ready\"") > plugin) ||
                 waitpid(p->PID, nullptr, WNOHANG) != 0;
        },
        30s);
    EXPECT_TRUE(up && CountMsg("remote plugin ready\"") > plugin) << p->Err() << LogText();
    return p;
  }

  // What `torvelin status --json ARGS` prints.
  std::string StatusJson(const std::vector<std::string>& extra = {}) {
    const std::string out = home_ + "/../status-" + std::to_string(++status_runs_) + ".json";
    std::vector<std::string> args{program_, "status", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid =
        Spawn(args, {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}, out, "/dev/null");
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    return ReadOr(out);
  }

  // The daemon's sync evidence (its status with the evidence); null when it gives none.
  std::optional<base::JsonValue> SyncEvidence() const {
    daemon::Request req;
    req.Command = "status";
    req.IncludeSyncEvidence = true;
    auto r = daemon::SendCommandWithTimeout(State("torvelind.sock"), 10s, req);
    if (!r || !r->OK) return std::nullopt;
    const base::JsonValue* ev = r->Data.Find("syncEvidence");
    if (ev == nullptr) return std::nullopt;
    return *ev;
  }

 private:
  size_t ScansEnded() const {
    return CountMsg("initial reconciliation scan complete\"") +
           CountMsg("initial reconciliation scan failed\"");
  }

  static pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& out, const std::string& err) {
    return testing::SpawnRedirected(std::move(args), std::move(env), out, err);
  }

  std::string home_;
  std::string device_id_;
  std::string relay_;
  std::string program_;
  int starts_ = 0;
  int status_runs_ = 0;
};

// The account scope's first security epoch for chain's genesis roster.
inline securityepoch::SecurityEpochState AccountEpochOf(const identity::TestChain& chain) {
  const identity::RosterManifestUnsignedV1& m = chain.Genesis.Manifest;
  return {.Version = 1,
          .ScopeType = std::string(identity::kScopeAccount),
          .ScopeID = m.ScopeID,
          .RosterHash = chain.GenesisHash,
          .AccessGeneration = m.AccessGeneration,
          .AccessSetHash = m.AccessSetHash,
          .BarrierID = base::Sha256Sum("two-device barrier"),
          .TreeHeadDigest = base::Sha256Sum("two-device tree head"),
          .KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2),
          .KeyVersion = 0,
          .CoordinatorGeneration = 1};
}

// Homes A ("dev-a") and B ("dev-b") of one account over one relay folder. Neither daemon runs
// until a test starts it.
class TwoDeviceHomes : public ::testing::Test {
 protected:
  static constexpr const char* kMemory = "# Global instructions\n\nBe brief.\n";

  void SetUp() override {
#if defined(TV_TORVELIN_TESTKEY_BIN) && defined(TV_FAKEREMOTE)
    root_ = testing::RealPath(tmp_.path());
    relay_dir_ = root_ + "/relay";
    ASSERT_FALSE(base::MkdirAll(relay_dir_, 0700));
    a_ = std::make_unique<DeviceHome>(root_ + "/a/home", "dev-a", relay_dir_,
                                      TV_TORVELIN_TESTKEY_BIN);
    b_ = std::make_unique<DeviceHome>(root_ + "/b/home", "dev-b", relay_dir_,
                                      TV_TORVELIN_TESTKEY_BIN);
    ASSERT_NO_FATAL_FAILURE(a_->Prepare(TV_FAKEREMOTE, kMemory));
    ASSERT_NO_FATAL_FAILURE(b_->Prepare(TV_FAKEREMOTE, kMemory));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    chain_ = identity::MakeTestChainOf({a_->CreateIdentity(), b_->CreateIdentity()}, now, 1, 1);
    const securityepoch::SecurityEpochState epoch = AccountEpochOf(chain_);
    ASSERT_NO_FATAL_FAILURE(a_->InstallAccount(chain_, epoch));
    ASSERT_NO_FATAL_FAILURE(b_->InstallAccount(chain_, epoch));
    relay_ = std::make_unique<fakeremote::Relay>(relay_dir_);
#else
    GTEST_SKIP() << "the test-key program or the double is not built";
#endif
  }

  // TORVELIN_TEST_KEEP_FAILED=DIR: a failed case's homes and relay folder are copied below DIR
  // (its daemons' logs, stores, relay state and the double's call and push records).
  void TearDown() override {
    const char* keep = std::getenv("TORVELIN_TEST_KEEP_FAILED");
    if (!HasFailure() || keep == nullptr || *keep == '\0' || root_.empty()) return;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string to =
        std::string(keep) + "/" + info->test_suite_name() + "." + info->name() + "-" +
        std::to_string(getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string out;
    if (testing::RunCommand("mkdir -p '" + to + "' && cp -a '" + root_ + "/.' '" + to + "' 2>&1",
                            &out) != 0) {
      ADD_FAILURE() << "keeping " << root_ << " in " << to << ": " << out;
    }
  }

  DeviceHome& A() { return *a_; }
  DeviceHome& B() { return *b_; }
  fakeremote::Relay& Relay() { return *relay_; }
  const std::string& RelayDir() const { return relay_dir_; }
  const identity::TestChain& Chain() const { return chain_; }

  testing::TempDir tmp_;
  std::string root_;
  std::string relay_dir_;
  std::unique_ptr<DeviceHome> a_;
  std::unique_ptr<DeviceHome> b_;
  std::unique_ptr<fakeremote::Relay> relay_;
  identity::TestChain chain_;
};

}  // namespace torvelin::cli::twodevice
