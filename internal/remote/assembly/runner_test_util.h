#pragma once
// Test support for the relay link: the remote plug-in double installed as a signed, pinned
// release under the test-key trust, a runner over it, and small readers of what the double
// recorded (its calls and its pid) and what the runner logged.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/signer_test_util.h"
#include "internal/plugin/truststate/store.h"
#include "internal/remote/assembly/parts_test_util.h"
#include "internal/remote/assembly/plugin_host_parts.h"
#include "internal/remote/assembly/remote_runner.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly::testutil {

// Polls cond every 2 ms until it holds or 20 s have passed.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// A log attribute's value as text (errors by their message, durations in seconds).
inline std::string AttrText(const base::LogEntry& e, std::string_view key) {
  const base::LogValue* v = e.Attr(key);
  if (v == nullptr) return "";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, base::Error>) {
          return x.Message();
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(x).count());
        } else if constexpr (std::is_same_v<T, base::Time>) {
          return "";
        } else {
          return std::to_string(x);
        }
      },
      v->value());
}

inline bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

class Parts final : public StubRemainingParts<PluginHostRemoteParts> {
 public:
  Parts() : StubRemainingParts(plugin::compiledtrust::ProgramTrust()) {}
};

// The double as the configured plug-in in a temporary folder, its relay folder beside it.
class InstalledDouble {
 public:
  InstalledDouble() { Install(); }

  // Copies the double and signs it (edits as release_signer.py takes them).
  void Install(const std::string& edits = kCapabilities) {
    plugin::remotemanifest::testutil::InstallExecutable(TV_FAKEREMOTE, exe_);
    release_ = plugin::remotemanifest::testutil::SignRelease(
        exe_, "v2", plugin::compiledtrust::ProgramTrust().Names, edits);
  }
  // Pins the installed release, as the install command does.
  void Pin() {
    auto verified = parts_.VerifyWithCompiledTrust(exe_);
    ASSERT_TRUE(verified.has_value()) << verified.error().Message();
    const auto* host = dynamic_cast<const HostVerification*>(verified->Verification.get());
    ASSERT_NE(host, nullptr);
    plugin::truststate::Store store(trust_root_);
    auto pinned =
        store.Accept(exe_, host->Verified(),
                     plugin::compiledtrust::TrustPolicy(plugin::compiledtrust::ProgramTrust()),
                     {false, host->Verified().Manifest.Sequence,
                      host->Verified().Manifest.RollbackFloor, release_.InventorySHA256});
    ASSERT_TRUE(pinned.has_value()) << pinned.error().Message();
  }

  // The runner's settings over the parts: verification, pin and launch of the double.
  RemoteRunnerSettings Settings(base::Logger* log, base::Clock* clock,
                                std::vector<std::string> env = {}) {
    RemoteRunnerSettings s;
    s.Executable = exe_;
    s.DeviceID = "dev-a";
    s.Version = "0.9-test";
    s.PluginVerifier = [this](const std::string& exe) {
      return parts_.VerifyWithCompiledTrust(exe);
    };
    s.VerifyPinned = [this](const std::string& exe, const daemon::VerifiedRemotePlugin& p) {
      return parts_.VerifyPinned(trust_root_, exe, p);
    };
    s.Prepare = [this](const base::Context& ctx, const std::string& exe,
                       const std::vector<std::string>& args,
                       const std::string& sha) { return parts_.Prepare(ctx, exe, args, sha); };
    s.TransferRoot = dir_.Join("state/outbox/staged");
    s.Logger = log;
    s.Clock = clock;
    s.Environment = {"TORVELIN_FAKEREMOTE_RELAY=" + relay_, "TORVELIN_FAKEREMOTE_DELIVERY=none"};
    // An entry of env replaces the default of its name: the double reads only the first.
    for (const std::string& v : env) {
      const std::string name = v.substr(0, v.find('=') + 1);
      std::erase_if(s.Environment, [&](const std::string& e) { return e.starts_with(name); });
      s.Environment.push_back(v);
    }
    return s;
  }

  // The calls the double read from device, as {"method":...,"params":...} documents.
  std::vector<base::JsonValue> Calls(const std::string& device = "dev-a") const {
    std::vector<base::JsonValue> out;
    std::ifstream in(relay_ + "/calls/" + device + ".jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = base::ParseJson(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::string> Methods(const std::string& device = "dev-a") const {
    std::vector<std::string> out;
    for (const base::JsonValue& c : Calls(device)) out.push_back(c.Find("method")->AsString());
    return out;
  }
  // The pid the double wrote after its last initialize (0: none yet).
  pid_t PID(const std::string& device = "dev-a") const {
    std::ifstream in(relay_ + "/pids/" + device);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  const std::string& Exe() const { return exe_; }
  const std::string& Relay() const { return relay_; }
  Parts& HostParts() { return parts_; }

  static constexpr char kCapabilities[] =
      R"({"manifest":{"capabilities":["durable_delta_sync_v1","inbound_ack_v2","inbound_finalize_v1","staged_checkpoint_transfer_v1","trust_protocol_v1"]}})";

 private:
  torvelin::testing::TempDir dir_;
  std::string exe_ = dir_.Join("torvelin-cloud-plugin");
  std::string trust_root_ = dir_.Join("state/remote-plugin-trust");
  std::string relay_ = dir_.Join("relay");
  plugin::remotemanifest::testutil::SignedRelease release_;
  Parts parts_;
};

}  // namespace torvelin::remote::assembly::testutil
