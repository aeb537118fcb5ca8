// Devices of one account set up only with the commands a user runs: the first device makes the
// account's trust root from the recovery phrase (at a terminal), each further device asks to join,
// the first approves it, the new device installs the account's chain; then memory edits travel
// between them over the signed durable road: the first two devices pull nothing (their doubles
// refuse every fetch), the third, whose stream began before it joined, also pulls. Each daemon is
// the test-key program's `daemon serve` over the remote plug-in double and one shared relay
// folder; no account state is written by the test.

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
namespace {

constexpr const char* kAccount = "fake-account";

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

  // `remote initialize-existing-account` at a terminal (a pseudo-terminal whose other end the
  // test types into): the confirmation, then the phrase, each after its prompt.
  CliRun InitializeAccount(const DeviceHome& h, const std::string& phrase) {
    CliRun r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string slave = ptsname(master);
    std::vector<std::string> args{
#if defined(TV_TORVELIN_TESTKEY_BIN)
        TV_TORVELIN_TESTKEY_BIN,
#endif
        "remote", "initialize-existing-account"};
    std::vector<std::string> env = EnvOf(h);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    const std::string err = root_ + "/init-" + h.DeviceID() + ".err";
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
      type("INITIALIZE ACCOUNT " + std::string(kAccount));
      if (read_until("recovery phrase: ")) {
        type(phrase);
        (void)read_until("Generation activation");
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

// A makes the account, B and then C join it by commands (B, no authority, cannot approve C); edits
// on A reach both agents of B and of C, and an edit on B reaches A's. Nothing either device wrote
// before the account existed went out, and A and B ran the whole stream durably.
TEST_F(JoinE2E, DevicesJoinByCommandsAndEditsReachEachOther) {
  DeviceHome& a = AddHome("dev-a");
  DeviceHome& b = AddHome("dev-b");
  DeviceHome& c = AddHome("dev-c");
  pushes_ = {&a, &b};

  // Without A's trust root at the relay, B has nothing to join.
  auto bd = StartReady(b);
  const CliRun too_early = Cli(b, {"remote", "join", "request"});
  EXPECT_NE(too_early.Exit, 0);
  EXPECT_NE(too_early.Err.find("has no trust root at the relay yet"), std::string::npos)
      << too_early.Err;

  // A: the first run makes the keys; the account's trust root from the phrase; a restart.
  auto ad = StartReady(a);
  const CliRun init = InitializeAccount(a, identity::GenesisTestPhrase());
  ASSERT_EQ(init.Exit, 0) << init.Out << init.Err;
  EXPECT_NE(init.Out.find("Existing-account trust root installed successfully."), std::string::npos)
      << init.Out;
  EXPECT_TRUE(ad->Stop()) << ad->Err();
  ad = StartReady(a);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectTrustAnchor, 0); }, 30s))
      << a.LogText();

  // A second genesis on B is refused and writes nothing.
  const CliRun second = InitializeAccount(b, identity::GenesisTestPhrase());
  EXPECT_NE(second.Exit, 0);
  EXPECT_NE((second.Out + second.Err).find("already has a trust root at the relay"),
            std::string::npos)
      << second.Out << second.Err;
  EXPECT_FALSE(std::filesystem::exists(b.IdentityRoot() + "/account/chain.cbor"));

  bd = Join(a, b, std::move(bd), 2);
  ASSERT_TRUE(Eventually([&] { return RelayHas(plugin::proto::kSignedObjectRoster, 2); }, 30s))
      << a.LogText();
  for (DeviceHome* h : {&a, &b}) {
    EXPECT_NE(h->LogText().find("remote: signed envelope v2 cutover is active"), std::string::npos)
        << h->LogText();
  }

  const std::string from_a = "# Global instructions\n\nShip on Tuesdays.\n";
  testing::WriteFileOrDie(a.ClaudeMemory(), from_a);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(b.ClaudeMemory()) == from_a && ReadOr(b.CodexMemory()) == from_a; }, 60s))
      << "B: " << b.LogText() << "\nA: " << a.LogText();

  // A third device joins the same way and gets the next edit.
  auto cd = StartReady(c);
  cd = Join(a, c, std::move(cd), 3, &b);
  // B follows the roster that added C (its follower asks the relay every few seconds); an event
  // sealed for the three devices is refused by a B that still holds the two-device roster.
  ASSERT_TRUE(Eventually(
      [&] {
        return b.LogText().find(R"("msg":"remote: account roster followed","epoch":3)") !=
               std::string::npos;
      },
      30s))
      << b.LogText();
  const std::string third = "# Global instructions\n\nShip on Fridays.\n";
  testing::WriteFileOrDie(a.ClaudeMemory(), third);
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(c.ClaudeMemory()) == third && ReadOr(c.CodexMemory()) == third; }, 60s))
      << "C: " << c.LogText() << "\nA: " << a.LogText();
  EXPECT_TRUE(Eventually(
      [&] { return ReadOr(b.ClaudeMemory()) == third && ReadOr(b.CodexMemory()) == third; }, 60s))
      << "B: " << b.LogText();

  // An edit on B reaches A's agents. (Last: a later edit of the same memory on A forks on B,
  // where B's fan-out of its own edit and A's fan-out of it are two events of one artifact.)
  const std::string from_b = "# Global instructions\n\nShip on Thursdays.\n";
  testing::WriteFileOrDie(b.CodexMemory(), from_b);
  EXPECT_TRUE(Eventually(
      [&] {
        return ReadOr(a.ClaudeMemory()) == from_b && ReadOr(a.CodexMemory()) == from_b &&
               ReadOr(b.ClaudeMemory()) == from_b;
      },
      60s))
      << "A: " << a.LogText() << "\nB: " << b.LogText();
  ExpectDurableRoadRan({&a, &b});
  for (auto* d : {&ad, &bd, &cd}) EXPECT_TRUE((*d)->Stop()) << (*d)->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
