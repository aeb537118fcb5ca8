#pragma once
// The fixture of the end-to-end tests whose devices are set up only with the commands a user
// runs: each device a home prepared as `remote install` leaves it, its daemon the test-key
// program's `daemon serve` over the remote plug-in double and one shared relay folder; the
// commands run as the user runs them (at a pseudo-terminal where they read hidden input).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/remote/inboundstore/cursor_store.h"

namespace torvelin::cli::twodevice {

inline constexpr const char* kAccount = "fake-account";

// What a command printed and how it ended.
struct CliRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

class JoinE2E : public ::testing::Test {
 protected:
  static constexpr const char* kMemory = "# Global instructions\n\nBe brief.\n";

  void SetUp() override {
#if defined(TV_TORVELIN_TESTKEY_BIN) && defined(TV_FAKEREMOTE)
    root_ = testing::RealPath(tmp_.path());
    relay_dir_ = root_ + "/relay";
    ASSERT_FALSE(base::MkdirAll(relay_dir_, 0700));
    relay_ = std::make_unique<fakeremote::Relay>(relay_dir_);
#else
    GTEST_SKIP() << "the test-key program or the double is not built";
#endif
  }

  // A new home, prepared as `remote install` leaves it (the trees, the configuration and the
  // pinned double); its device is paired with the relay as id.
  DeviceHome& AddHome(const std::string& id) {
#if defined(TV_TORVELIN_TESTKEY_BIN) && defined(TV_FAKEREMOTE)
    homes_.push_back(std::make_unique<DeviceHome>(root_ + "/" + id + "/home", id, relay_dir_,
                                                  TV_TORVELIN_TESTKEY_BIN));
    homes_.back()->Prepare(TV_FAKEREMOTE, kMemory);
#endif
    return *homes_.back();
  }

  // The double's one-shot status of the home's device, as a paired plug-in reports it.
  static std::string StatusEnv(const DeviceHome& h) {
    return "TORVELIN_FAKEREMOTE_STATUS=paired: yes\naccount_id: " + std::string(kAccount) +
           "\nuser_id: user-1\ndevice_id: " + h.DeviceID() +
           "\napi_base_url: https://relay.example/\n";
  }

  // A device of pushes_ pulls nothing (the double refuses every fetch): what reaches it comes by
  // the relay's durable push alone.
  std::unique_ptr<DaemonProc> StartReady(DeviceHome& h) {
    if (std::find(pushes_.begin(), pushes_.end(), &h) == pushes_.end()) {
      return h.StartReady({StatusEnv(h)});
    }
    return h.StartReady({StatusEnv(h), kNoPulls});
  }

  std::vector<std::string> EnvOf(const DeviceHome& h) const {
    std::vector<std::string> env{"HOME=" + h.Home(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                 StatusEnv(h)};
    for (const std::string& e : h.RelayEnv()) env.push_back(e);
    return env;
  }

  // `torvelin ARGS` in h's home.
  CliRun Cli(const DeviceHome& h, std::vector<std::string> args) {
#if defined(TV_TORVELIN_TESTKEY_BIN)
    args.insert(args.begin(), TV_TORVELIN_TESTKEY_BIN);
#endif
    const std::string base = root_ + "/cli-" + std::to_string(++runs_);
    CliRun r;
    const pid_t pid = testing::SpawnRedirected(args, EnvOf(h), base + ".out", base + ".err");
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.Exit = WEXITSTATUS(st);
    r.Out = ReadOr(base + ".out");
    r.Err = ReadOr(base + ".err");
    return r;
  }

  // `remote initialize-existing-account` at a terminal: the confirmation, then the phrase.
  CliRun InitializeAccount(const DeviceHome& h, const std::string& phrase) {
    return AtTerminal(h, {"remote", "initialize-existing-account"},
                      "INITIALIZE ACCOUNT " + std::string(kAccount), phrase,
                      "Generation activation");
  }

  // `torvelin ARGS` at a terminal (a pseudo-terminal whose other end the test types into): the
  // confirmation, then the phrase, each after its prompt; the output is read until it holds last
  // and the line ends (or the command ends).
  CliRun AtTerminal(const DeviceHome& h, std::vector<std::string> args,
                    const std::string& confirmation, const std::string& phrase,
                    const std::string& last) {
    CliRun r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string slave = ptsname(master);
#if defined(TV_TORVELIN_TESTKEY_BIN)
    args.insert(args.begin(), TV_TORVELIN_TESTKEY_BIN);
#endif
    std::vector<std::string> env = EnvOf(h);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    const std::string err = root_ + "/tty-" + std::to_string(++runs_) + ".err";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Reads the terminal's output until it holds want (or the child's end or the deadline).
    auto read_until = [&](const std::string& want) {
      while (r.Out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
          if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
          continue;
        }
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        r.Out.append(buf, static_cast<size_t>(n));
      }
      return r.Out.find(want) != std::string::npos;
    };
    auto type = [&](const std::string& text) {
      (void)!write(master, text.data(), text.size());
      (void)!write(master, "\r", 1);
    };
    if (pid > 0 && read_until("Confirmation: ")) {
      type(confirmation);
      if (read_until("recovery phrase: ")) {
        type(phrase);
        (void)read_until(last);
        (void)read_until("\n");
      }
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.Exit = WEXITSTATUS(st);
    close(master);
    r.Err = ReadOr(err);
    return r;
  }

  bool RelayHas(std::string_view kind, uint64_t sequence) {
    auto state = relay_->Snapshot();
    if (!state) return false;
    return std::any_of(state->Objects.begin(), state->Objects.end(),
                       [&](const auto& o) { return o.Kind == kind && o.Sequence >= sequence; });
  }

  // The joining device asks, the approver lists and approves, the new device installs; the new
  // device's daemon is restarted as the finish command says. Returns the new device's daemon.
  // A device of the account that is no authority (when given) tries to approve first and is
  // refused.
  std::unique_ptr<DaemonProc> Join(DeviceHome& approver, DeviceHome& joining,
                                   std::unique_ptr<DaemonProc> joining_daemon, size_t devices,
                                   DeviceHome* not_authority = nullptr) {
    const CliRun asked = Cli(joining, {"remote", "join", "request"});
    EXPECT_EQ(asked.Exit, 0) << asked.Out << asked.Err;
    std::smatch m;
    const bool parsed = std::regex_search(asked.Out, m, std::regex(R"(Join request (\S+) sent)")) &&
                        asked.Out.find("Comparison code: ") != std::string::npos;
    EXPECT_TRUE(parsed) << asked.Out;
    if (!parsed) return joining_daemon;
    const std::string id = m[1];
    const std::string code = asked.Out.substr(asked.Out.find("Comparison code: ") + 17, 19);

    // Not yet approved: finish says so and installs nothing.
    const CliRun early = Cli(joining, {"remote", "join", "finish"});
    EXPECT_NE(early.Exit, 0);
    EXPECT_NE(early.Err.find("join request " + id + " is not approved yet"), std::string::npos)
        << early.Err;

    const CliRun listed = Cli(approver, {"remote", "join", "list"});
    EXPECT_EQ(listed.Exit, 0) << listed.Err;
    EXPECT_TRUE(std::regex_search(listed.Out, std::regex(id + R"(\s+)" + joining.DeviceID() +
                                                         R"(\s+)" + code + R"(\s+pending)")))
        << listed.Out;
    if (not_authority != nullptr) {
      const CliRun refused = Cli(*not_authority, {"remote", "join", "approve", id});
      EXPECT_NE(refused.Exit, 0);
      EXPECT_NE(refused.Err.find("this device is not an authority of the account"),
                std::string::npos)
          << refused.Err;
    }
    const CliRun approved = Cli(approver, {"remote", "join", "approve", id});
    EXPECT_EQ(approved.Exit, 0) << approved.Out << approved.Err << approver.LogText();
    const CliRun again = Cli(approver, {"remote", "join", "approve", id});
    EXPECT_NE(again.Err.find("join request " + id + " is already approved"), std::string::npos)
        << again.Err;

    const CliRun finished = Cli(joining, {"remote", "join", "finish"});
    EXPECT_EQ(finished.Exit, 0) << finished.Out << finished.Err;
    EXPECT_NE(finished.Out.find("Joined account " + std::string(kAccount) + " as device " +
                                joining.DeviceID() + " (" + std::to_string(devices) + " devices"),
              std::string::npos)
        << finished.Out;
    EXPECT_TRUE(joining_daemon->Stop()) << joining_daemon->Err();
    return StartReady(joining);
  }

  // The position of h's cursor of the account stream as its cursor store keeps it (0: none).
  static uint64_t CursorPosition(const DeviceHome& h) {
    const remote::inboundstore::DurableCursorKey key{h.DeviceID(), fakeremote::StreamIDOf(""),
                                                     std::string(fakeremote::kStreamEpoch)};
    auto digest = remote::inboundstore::DurableCursorKeyDigest(key);
    if (!digest) return 0;
    auto rec = remote::inboundstore::DecodeDurableCursorRecord(
        ReadOr(h.State("durable-cursors/cursor-" + *digest + ".json")), *digest);
    return rec ? rec->Position : 0;
  }

  // Every device ran the account stream durably: the stream holds signed envelopes only, and each
  // device was delivered every position, acknowledged it, moved its own cursor there and answered
  // the relay's finalize request of the last one (the relay keeps no obligation of it).
  void ExpectDurableRoadRan(std::initializer_list<DeviceHome*> homes) {
    const std::vector<fakeremote::StoredEvent> stream = AccountStream(*relay_);
    ASSERT_FALSE(stream.empty());
    for (const fakeremote::StoredEvent& e : stream) {
      EXPECT_TRUE(e.Event.Bytes.Bytes.starts_with(R"({"version":2,)"))
          << "position " << e.Position << " of " << e.PublishedBy << ": "
          << e.Event.Bytes.Bytes.substr(0, 40);
    }
    const uint64_t tip = stream.back().Position;
    for (DeviceHome* h : homes) {
      EXPECT_NE(h->LogText().find(R"("sync_mode":"delta_preferred")"), std::string::npos)
          << h->DeviceID();
      EXPECT_TRUE(Eventually([&] {
        return DeliveredTo(*relay_, h->DeviceID()) == tip && CursorPosition(*h) == tip &&
               !ObligationOf(*relay_, h->DeviceID());
      })) << h->DeviceID()
          << ": delivered " << DeliveredTo(*relay_, h->DeviceID()) << ", cursor "
          << CursorPosition(*h) << ", obligation " << ObligationOf(*relay_, h->DeviceID()) << " of "
          << tip << "\n"
          << h->LogText();
    }
  }

  // TORVELIN_TEST_KEEP_FAILED=DIR: a failed case's homes and relay folder are copied below DIR.
  void TearDown() override {
    const char* keep = std::getenv("TORVELIN_TEST_KEEP_FAILED");
    if (!HasFailure() || keep == nullptr || *keep == '\0' || root_.empty()) return;
    std::string out;
    (void)testing::RunCommand("cp -a '" + root_ + "' '" + keep + "/' 2>&1", &out);
  }

  testing::TempDir tmp_;
  std::string root_;
  std::string relay_dir_;
  std::unique_ptr<fakeremote::Relay> relay_;
  std::vector<std::unique_ptr<DeviceHome>> homes_;
  std::vector<const DeviceHome*> pushes_;
  int runs_ = 0;
};

}  // namespace torvelin::cli::twodevice
