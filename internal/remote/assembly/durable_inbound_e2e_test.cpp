// A durable delivery end to end through the plug-in double: device B's daemon (a child process:
// engine, inbox, cursor and gap stores, runner and the inbound handlers as the daemon installs
// them) admits each delivery, imports it canonical-only, proves it, completes it, advances its
// cursor and prunes what is finalised behind it; the relay's finalize request writes the agents and
// marks the record. The daemon is SIGKILLed after the import, the completion, the cursor advance
// and in the middle of the native write (the agent's file written, the engine not yet told), in
// turn, and started again; every run ends in the same state as one that was never killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/daemon/remote_durable_stores.h"
#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/assembly/inbound_handlers.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/remote/bridge/wire_event.h"
#include "internal/remote/inboundstore/test_fixtures.h"
#include "internal/sync/inbound_bridge_test_util.h"
#include "testing/child.h"
#include "testing/fakeremote/relay.h"

namespace torvelin::remote::assembly {
namespace {

constexpr char kDurableCapabilities[] =
    R"({"manifest":{"capabilities":["durable_cursor_resume_v1","durable_delta_sync_v1","durable_multistream_v1","inbound_ack_v2","inbound_finalize_v1","redaction_safe_replay_batch_v1","staged_checkpoint_transfer_v1","trust_protocol_v1"]}})";

// The handlers' steps, in the order one run of two deliveries takes them ("asked": the relay's
// finalize request came, so the acknowledgement before it went through; "writing": the agent's
// file is written and the native write has not returned).
const std::vector<std::string> kSteps = {"imported:1", "completed:1", "advanced:1", "asked:1",
                                         "writing:1",  "marked:1",    "imported:2", "completed:2",
                                         "advanced:2", "asked:2",     "writing:2",  "marked:2"};

const std::string kStreamID = fakeremote::StreamIDOf("");

// A run takes a fraction of a second alone; the waits for one only bound a hang, also on a
// loaded machine.
constexpr auto kHangBound = std::chrono::seconds(120);

securityepoch::SecurityEpoch EpochOf(const remote::bridge::RosterSnapshot& s) {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = s.CoordinatorGeneration;
  e.AccessGeneration = s.Roster.Manifest.Manifest.AccessGeneration;
  e.AccessSetHash = s.Roster.Manifest.Manifest.AccessSetHash;
  e.BarrierID = s.BarrierID;
  e.KeyMode = s.KeyMode;
  e.KeyVersion = s.KeyVersion;
  return e;
}

// The agent of every kind that also reads its files back, as a real agent's adapter does: after a
// restart the engine no longer knows it wrote a file, and must import it before it writes again.
class ReadingAgent final : public syncd::testutil::AllKindsAgent {
 public:
  ReadingAgent(std::string name, std::string dir)
      : AllKindsAgent(std::move(name), dir), dir_(dir) {}
  base::Error Export(const base::Context& ctx, tcf::Store& store, const std::string& id,
                     const std::string& dest) override {
    base::Error err = AllKindsAgent::Export(ctx, store, id, dest);
    if (AfterExport) AfterExport();
    return err;
  }
  std::function<void()> AfterExport;
  base::Result<std::vector<std::string>> Import(const base::Context&, tcf::Store& store,
                                                const std::string& path) override {
    const std::string rel = path.starts_with(dir_ + "/") ? path.substr(dir_.size() + 1) : "";
    const size_t slash = rel.find('/');
    if (slash == std::string::npos) return std::unexpected(adapter::ErrFileNotHandled);
    auto bytes = base::ReadFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    syncd::testutil::Note note;
    note.ID = rel.substr(slash + 1);
    note.Kind = rel.substr(0, slash);
    note.Path = path;
    note.Payload = base::RawJSON{*bytes};
    note.Provenance.SourceAgent = name_;
    return syncd::testutil::AppendNote(store, note);
  }

 private:
  std::string dir_;
};

class DurableInboundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.Install(kDurableCapabilities);
    double_.Pin();
    // What A published: two memories, as its forwarding sealed them for the account.
    remote::bridge::testutil::InboundDevice sender(tmp_.Join("a"), account_, "dev-a", true);
    for (int i = 0; i < 2; ++i) {
      ids_.push_back(tcf::NewID());
      texts_.push_back(remote::bridge::testutil::MemoryText("memory " + std::to_string(i)).Bytes);
      sender.Commit(tcf::kKindMemory, ids_.back(), base::RawJSON{texts_.back()});
      for (const auto& e : sender.Forward(ids_.back())) {
        proto::RemoteEvent w = remote::bridge::testutil::WireRecordOf(e);
        w.BodyDigest = base::Sha256Hex(w.Bytes.Bytes);
        wire_.push_back(std::move(w));
      }
    }
    ASSERT_EQ(wire_.size(), 2u);
  }

  // A relay folder with A's events published (B's runner subscribes the account's stream).
  std::string NewRelay(const std::string& name) {
    const std::string dir = tmp_.Join(name);
    ::mkdir(dir.c_str(), 0700);
    fakeremote::Relay relay(dir + "/relay");
    std::filesystem::create_directories(dir + "/relay");
    proto::RemotePublishParams publish;
    publish.Events = wire_;
    EXPECT_TRUE(relay.Handle("dev-a", "remote.publish", *base::EncodeJson(publish)));
    return dir;
  }

  // Device B's daemon, in this (child) process, until it is killed; SIGKILLs itself right after
  // the step kill_at.
  [[noreturn]] void Daemon(const std::string& dir, const std::string& kill_at) {
    // Every step and refusal is noted in <dir>/trace, for a failure's message.
    auto note = [trace = dir + "/trace"](const std::string& line) {
      if (FILE* f = std::fopen(trace.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    };
    auto step = [&](const std::string& label) {
      note(label);
      if (label == kill_at) ::raise(SIGKILL);
    };
    const remote::bridge::RosterSnapshot snapshot =
        remote::bridge::testutil::AccountSnapshot(account_);
    base::FakeClock engine_clock{base::Time::Unix(1704067200, 0)};
    tcf::Store store(dir + "/b/store");
    if (store.Init()) _exit(10);
    auto agent = std::make_shared<ReadingAgent>("claude-code", dir + "/b/agent");
    remote::bridge::testutil::FakeRosters rosters;
    rosters.Set("account", snapshot);
    remote::bridge::testutil::FakeKeys keys{account_.Device("dev-b")};
    syncd::Config cfg;
    cfg.Dir = dir + "/b";
    cfg.Store = &store;
    cfg.Adapters = {agent};
    cfg.Clock = &engine_clock;
    cfg.LocalDeviceID = "dev-b";
    cfg.RequireEnvelopeV2 = true;
    cfg.VerifiedRosters = &rosters;
    cfg.V2Identity = &keys;
    auto engine = syncd::Orchestrator::NewOrchestrator(std::move(cfg));
    if (!engine) _exit(11);
    daemon::RemoteDurableStores handles = daemon::NewInboundDurableStores(
        dir + "/b/inbox-v2", dir + "/b/durable-cursors", dir + "/b/durable-gaps");

    // The runner's log goes to the trace too.
    struct TraceLog : base::Logger {
      std::function<void(const std::string&)> Note;
      bool Enabled(base::LogLevel) const override { return true; }
      void Log(base::LogLevel, std::string_view msg,
               std::span<const base::LogAttr> attrs) override {
        std::string line(msg);
        for (const base::LogAttr& a : attrs) {
          base::LogEntry e{base::LogLevel::kInfo, "", {a}};
          line += " " + a.Key + "=" + testutil::AttrText(e, a.Key);
        }
        Note(line);
      }
    } log;
    log.Note = note;
    RemoteRunnerSettings s =
        double_.Settings(&log, &base::RealClock(), {"TORVELIN_FAKEREMOTE_DELIVERY=durable"});
    for (std::string& v : s.Environment) {
      if (v.starts_with("TORVELIN_FAKEREMOTE_RELAY="))
        v = "TORVELIN_FAKEREMOTE_RELAY=" + dir + "/relay";
    }
    s.DeviceID = "dev-b";
    s.SignedEnvelopes = true;
    RemoteRunner runner(std::move(s));
    runner.SetDurableStores(handles.Cursors.get(), handles.Inbox.get());

    // The daemon's held values: the pending gate and the security state of the identity folder
    // (the account scope at the roster's epoch), the stores, the engine and the one lock.
    PendingGateHandle pending(dir + "/b/identity");
    SecurityEpochHandle security(dir + "/b/identity");
    securityepoch::SecurityEpoch epoch = EpochOf(snapshot);
    epoch.CoordinatorGeneration = 1;
    (void)security.Coordinator().Transition(base::Background(), "account", epoch,
                                            [] { return base::Error(); });  // once per folder
    std::mutex durable_mu;
    daemon::RemoteInboundDeps deps;
    deps.Ctx = base::Background();
    deps.PendingGate = &pending;
    deps.Logger = &log;
    deps.Engine = engine->get();
    deps.Security = &security;
    deps.Runner = &runner;
    deps.Stores = handles;
    deps.DurableMu = &durable_mu;
    // The positions of the delivery and of the finalize request in hand (their own tasks).
    std::string delivery_at, finalize_at;
    if (!InstallInboundHandlers(runner, deps, [&](std::string_view label) {
          step(std::string(label) + ":" + delivery_at);
        })) {
      _exit(13);
    }
    auto v2 = runner.OnInboundV2;
    runner.OnInboundV2 = [&, v2](const proto::RemoteInboundDeliveryV2& d) {
      delivery_at = std::to_string(d.Position);
      // The double pushes as soon as it has answered the negotiation; the runner hands the
      // delivery on only once it has stored it. One judged by no negotiation would be answered
      // "durable-metadata-invalid", and the double tries a refused delivery again only when the
      // relay changes: the run would never end.
      if (runner.SyncNegotiation().Mode == proto::kSyncModeLegacy) {
        note("delivery " + delivery_at + " handed on before the negotiation was stored");
        _exit(14);
      }
      auto ack = v2(d);
      for (const auto& o : ack.Outcomes) note("answered " + delivery_at + ": " + o.ReasonCode);
      return ack;
    };
    auto finalize = runner.OnInboundFinalizeV1;
    runner.OnInboundFinalizeV1 = [&, finalize](const proto::RemoteInboundFinalizeV1Params& p) {
      finalize_at = std::to_string(p.Evidence.Position);
      step("asked:" + finalize_at);
      auto r = finalize(p);
      if (r.Accepted) step("marked:" + finalize_at);
      note("finalized " + finalize_at + ": " + r.ReasonCode);
      return r;
    };
    agent->AfterExport = [&] { step("writing:" + finalize_at); };
    runner.Start(base::Background());
    for (;;) ::pause();
  }

  pid_t Fork(const std::string& dir, const std::string& kill_at) {
    // Forked from one thread only (ForkAlone checks): no lock of another thread's is left held in
    // the child.
    const pid_t pid = ::torvelin::testing::ForkAlone();
    if (pid == 0) Daemon(dir, kill_at);
    return pid;
  }

  // Whether B's state is final: both memories written, every inbox record finalised, the cursor
  // at 2, and nothing owed to the relay.
  bool Final(const std::string& dir) {
    for (int i = 0; i < 2; ++i) {
      auto text = base::ReadFile(dir + "/b/agent/memory/" + ids_[i]);
      if (!text || *text != texts_[i]) return false;
    }
    std::vector<std::string> records;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(dir + "/b/inbox-v2", ec)) {
      records.push_back(f.path().string());
    }
    // Finalised records behind the cursor are pruned at the next durable delivery; after a kill
    // between the completion and the advance, none may come (the cursor handoff told the relay).
    if (records.empty() || records.size() > 2) return false;
    for (const std::string& path : records) {
      auto record = base::ReadFile(path);
      if (!record || !record->starts_with(R"({"version":2,)")) return false;
    }
    remote::inboundstore::DurableCursorStore cursors(dir + "/b/durable-cursors");
    auto at = cursors.Load({"dev-b", kStreamID, std::string(fakeremote::kStreamEpoch)});
    if (!at || at->Position != 2 || at->Cursor != fakeremote::CursorOf(kStreamID, 2)) return false;
    fakeremote::Relay relay(dir + "/relay");
    auto state = relay.Snapshot();
    if (!state) return false;
    const fakeremote::Device& b = state->Devices["dev-b"];
    return b.Obligations.empty() && b.Delivered.count(kStreamID) != 0 &&
           b.Delivered.at(kStreamID) == 2;
  }

  static std::string Trace(const std::string& dir) {
    auto t = base::ReadFile(dir + "/trace");
    return t ? *t : std::string();
  }

  // Waits until the state is final, the daemon has ended by itself or kHangBound has passed,
  // then stops the daemon.
  bool RunToEnd(const std::string& dir) {
    const pid_t pid = Fork(dir, "");
    if (pid <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    bool done = false;
    int status = 0;
    pid_t ended = 0;
    while (!(done = Final(dir)) && std::chrono::steady_clock::now() < end &&
           (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return done;
  }

  torvelin::testing::TempDir tmp_;
  remote::wire::testutil::Account account_ = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
  testutil::InstalledDouble double_;
  std::vector<std::string> ids_, texts_;
  std::vector<proto::RemoteEvent> wire_;
};

TEST_F(DurableInboundE2E, EveryKillEndsInTheStateOfAnUninterruptedRun) {
  TORVELIN_TEST_ALONE();
  const std::string reference = NewRelay("reference");
  ASSERT_TRUE(RunToEnd(reference)) << Trace(reference);
  auto head = [](const std::string& dir, const std::string& id) {
    tcf::Store store(dir + "/b/store");
    auto last = store.LastEvent(tcf::kKindMemory, id);
    return last && last->Found ? last->Header.Hash : std::string();
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(head(reference, ids_[i]), wire_[i].EventHash);
  // Each memory imported once: its one event is A's.
  auto events = [](const std::string& dir, const std::string& id) {
    tcf::Store store(dir + "/b/store");
    auto all = store.ReadEvents(tcf::kKindMemory, id);
    return all ? all->size() : 0;
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(events(reference, ids_[i]), 1u);

  for (const std::string& kill_at : kSteps) {
    SCOPED_TRACE(kill_at);
    const std::string dir = NewRelay("kill-" + kill_at.substr(0, kill_at.find(':')) + "-" +
                                     kill_at.substr(kill_at.find(':') + 1));
    const pid_t pid = Fork(dir, kill_at);
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waited == 0) {  // the step never came
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the daemon never reached " << kill_at << "\n" << Trace(dir);
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(RunToEnd(dir)) << Trace(dir);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(head(dir, ids_[i]), head(reference, ids_[i]));
      EXPECT_EQ(events(dir, ids_[i]), 1u);
    }
  }
}

}  // namespace
}  // namespace torvelin::remote::assembly
