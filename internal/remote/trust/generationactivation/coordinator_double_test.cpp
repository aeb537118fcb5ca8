// The coordinator against the remote plug-in double, a real child process whose relay model
// keeps the published chain, the credentials and the committed activations: whole passes, and a
// pass killed at each of its durable steps, resumed by the next pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/platform/sys_calls.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/double_transport_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::generationactivation {
namespace {

namespace fs = std::filesystem;

size_t Activations(const std::string& relay) {
  size_t n = 0;
  for (const fakeremote::Activation& a : ReadRelay(relay).Activations) n += a.NamespaceID.empty();
  return n;
}

// Decorators through which a child stops itself at one durable step.
class StopAfterSave final : public StateStore {
 public:
  StopAfterSave(StateStore& inner, int stop_after) : inner_(inner), stop_after_(stop_after) {}
  base::Result<DurableState> Load() override { return inner_.Load(); }
  base::Error Save(const DurableState& s) override {
    base::Error err = inner_.Save(s);
    if (++saves_ == stop_after_) ::kill(::getpid(), SIGKILL);
    return err;
  }

 private:
  StateStore& inner_;
  int stop_after_;
  int saves_ = 0;
};

class StopAfterActivate final : public Transport {
 public:
  explicit StopAfterActivate(Transport& inner) : inner_(inner) {}
  base::Result<ActivationReceipt> ActivateGeneration(const base::Context& ctx,
                                                     const std::vector<uint8_t>& blob) override {
    auto r = inner_.ActivateGeneration(ctx, blob);
    if (r) ::kill(::getpid(), SIGKILL);  // the relay committed; the receipt is never saved
    return r;
  }
  base::Result<ActivationStatus> GetActivationStatus(const base::Context& ctx,
                                                     const std::vector<uint8_t>& blob) override {
    return inner_.GetActivationStatus(ctx, blob);
  }
  base::Error RegisterDeviceCredential(const base::Context& ctx,
                                       const CredentialRegistration& c) override {
    return inner_.RegisterDeviceCredential(ctx, c);
  }
  base::Error SubmitAtomicAuthorityRosterTransition(const base::Context& ctx,
                                                    const SignedObject& o) override {
    return inner_.SubmitAtomicAuthorityRosterTransition(ctx, o);
  }
  base::Error SubmitAuthorityTransition(const base::Context& ctx, const SignedObject& o) override {
    return inner_.SubmitAuthorityTransition(ctx, o);
  }
  base::Error SubmitRosterTransition(const base::Context& ctx, const SignedObject& o) override {
    return inner_.SubmitRosterTransition(ctx, o);
  }
  base::Error SubmitTrustAnchor(const base::Context& ctx, const SignedObject& o) override {
    return inner_.SubmitTrustAnchor(ctx, o);
  }

 private:
  Transport& inner_;
};

// Counts the file layer's stat calls made while a journal write runs (through the system-call
// seam) and, when told, stops the process at the n-th of them: every step of the write, from
// reading the old journal to the rename of the new one.
class JournalWriteProbe final : public platform::SysCalls {
 public:
  int StopAt = 0;  // 0: count only
  int Seen = 0;
  bool Armed = false;

  int Fstat(int fd, struct stat* st) override {
    Step();
    return SysCalls::Fstat(fd, st);
  }
  int Fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    Step();
    return SysCalls::Fstatat(dirfd, name, st, flags);
  }

 private:
  void Step() {
    if (Armed && ++Seen == StopAt) ::kill(::getpid(), SIGKILL);
  }
};

class ProbedJournal final : public EndorsementJournal {
 public:
  ProbedJournal(EndorsementJournal& inner, JournalWriteProbe& probe)
      : inner_(inner), probe_(probe) {}
  base::Result<JournalEntry> Load(const Bytes32& b) override { return inner_.Load(b); }
  base::Error Remove(const Bytes32& b) override { return inner_.Remove(b); }
  base::Error Save(const Bytes32& b, const GenerationActivationUnsignedV1& s,
                   const std::vector<ActivationEndorsementV1>& e) override {
    probe_.Armed = true;
    base::Error err = inner_.Save(b, s, e);
    probe_.Armed = false;
    return err;
  }
  base::Error Replace(const Bytes32& b, const GenerationActivationUnsignedV1& s,
                      const std::vector<ActivationEndorsementV1>& e) override {
    probe_.Armed = true;
    base::Error err = inner_.Replace(b, s, e);
    probe_.Armed = false;
    return err;
  }

 private:
  EndorsementJournal& inner_;
  JournalWriteProbe& probe_;
};

// One scope, its relay folder and the coordinator's parts; a pass over a fresh connection.
struct DoubleScope {
  explicit DoubleScope(uint16_t threshold)
      : Scope(Dir.Join("identity"), threshold),
        Relay(Dir.Join("relay")),
        Source(IdentityOf(Scope.Device(0))),
        State(Scope.StatePath()),
        Journal(Scope.JournalPath()),
        Collector(Scope) {
    fs::create_directories(Relay);
  }

  // A pass through the given parts (the plain ones when null).
  base::Error Pass(StateStore* state_store = nullptr, EndorsementJournal* j = nullptr,
                   std::function<Transport&(Transport&)> wrap = nullptr,
                   ActivationOutcome* out = nullptr) {
    auto conn = ConnectDouble(TV_FAKEREMOTE, Relay, "dev-000");
    if (!conn) return conn.error();
    ProxyTransport transport(*conn->Proxy);
    Coordinator c;
    c.Chain = Scope.Store.get();
    c.SecurityEpoch = Scope.Epoch;
    c.StreamEpoch = std::string(fakeremote::kStreamEpoch);
    c.DeviceID = "dev-000";
    c.Identity = &Source;
    c.State = state_store != nullptr ? state_store : &State;
    c.Transport = wrap ? &wrap(transport) : &transport;
    c.Collector = &Collector;
    c.Journal = j != nullptr ? j : &Journal;
    c.Now = [this] { return Scope.Clock.Now(); };
    base::Error err = c.RunOnce(base::Background(), out);
    (void)conn->Proxy->Shutdown(base::Background());
    return err;
  }

  testing::TempDir Dir;
  TestScope Scope;
  std::string Relay;
  FixedIdentity Source;
  FileStateStoreAdapter State;
  FileEndorsementJournalAdapter Journal;
  OtherAuthorityCollector Collector;
};

TEST(CoordinatorDoubleTest, ThePublishedChainAndTheActivationReachTheRelay) {
  DoubleScope d(1);
  ActivationOutcome out;
  ASSERT_FALSE(d.Pass(nullptr, nullptr, nullptr, &out)) << d.Pass().Message();
  const fakeremote::RelayState relay = ReadRelay(d.Relay);
  ASSERT_EQ(relay.Objects.size(), 3u);  // anchor and two rosters, in order
  EXPECT_EQ(relay.Objects[0].Kind, "trust-anchor");
  EXPECT_EQ(relay.Devices.at("dev-000").Credential->RosterEpoch, 2u);
  ASSERT_EQ(relay.Activations.size(), 1u);
  EXPECT_EQ(relay.Activations[0].AuthorityDigest, out.AuthorityDigest);
  EXPECT_EQ(relay.Activations[0].Revision, 1u);

  // A renewal: the whole plan again (the relay takes what it holds as duplicates), then the
  // second activation of the scope.
  d.Scope.Clock.Advance(std::chrono::seconds(60));
  d.Scope.Renew();
  ActivationOutcome next;
  ASSERT_FALSE(d.Pass(nullptr, nullptr, nullptr, &next)) << d.Pass().Message();
  EXPECT_EQ(next.AuthorityRevision, 2u);
  EXPECT_EQ(ReadRelay(d.Relay).Objects.size(), 4u);
  EXPECT_EQ(Activations(d.Relay), 2u);
  ActivationOutcome again;
  ASSERT_FALSE(d.Pass(nullptr, nullptr, nullptr, &again));
  EXPECT_TRUE(again.AlreadyActive);
}

TEST(CoordinatorDoubleTest, TheDoubleRefusesAnActivationBeforeThePublication) {
  DoubleScope d(1);
  auto conn = ConnectDouble(TV_FAKEREMOTE, d.Relay, "dev-000");
  ASSERT_TRUE(conn) << conn.error().Message();
  const Finalized built = *Build(d.Scope.Input());
  auto refused = conn->Proxy->ActivateSyncGeneration(base::Background(), built.Blob);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("fakeremote: activation before publication"),
            std::string::npos)
      << refused.error().Message();
  auto absent = conn->Proxy->GetSyncGenerationStatus(base::Background(), built.Blob);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Status, "absent");
}

// A child runs a pass and is killed at one durable step; the next pass resumes, and the relay
// holds exactly one committed activation of the scope.
struct KillCase {
  std::string Name;
  uint16_t Threshold = 1;
  int StopAfterSave = 0;  // the n-th state save (1 publication, 2 pending, 3 receipt)
  bool StopAfterActivate = false;
  int StopInJournal = 0;    // the n-th step inside the journal writes
  int64_t ResumeAfter = 0;  // seconds between the kill and the next pass
};

void RunKillCase(const KillCase& k) {
  SCOPED_TRACE(k.Name);
  DoubleScope d(k.Threshold);
  const pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto probe = std::make_shared<JournalWriteProbe>();
    probe->StopAt = k.StopInJournal;
    platform::testing::SetSysCalls(probe);
    StopAfterSave state(d.State, k.StopAfterSave);
    ProbedJournal journal(d.Journal, *probe);
    std::unique_ptr<StopAfterActivate> wrapped;
    (void)d.Pass(&state, &journal, [&](Transport& t) -> Transport& {
      if (!k.StopAfterActivate) return t;
      wrapped = std::make_unique<StopAfterActivate>(t);
      return *wrapped;
    });
    ::_exit(3);  // the step was never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // Whatever the kill left is whole: a journal, when there is one, reads for its binding.
  const Bytes32 binding = *BindingDigest(*PrepareUnsigned(d.Scope.Input()));
  if (fs::exists(d.Scope.JournalPath())) {
    auto kept = FileEndorsementJournal{d.Scope.JournalPath()}.Load(binding);
    EXPECT_TRUE(kept) << kept.error().Message();
  }
  d.Scope.Clock.Advance(std::chrono::seconds(k.ResumeAfter));
  ActivationOutcome out;
  const base::Error err = d.Pass(nullptr, nullptr, nullptr, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Activations(d.Relay), 1u);
  EXPECT_FALSE(fs::exists(d.Scope.JournalPath()));
  EXPECT_EQ(out.AuthorityRevision, 1u);
  ActivationOutcome again;
  ASSERT_FALSE(d.Pass(nullptr, nullptr, nullptr, &again));
  EXPECT_TRUE(again.AlreadyActive);
  EXPECT_EQ(Activations(d.Relay), 1u);
}

TEST(CoordinatorDoubleTest, KilledAfterEachDurableStep) {
  TORVELIN_TEST_ALONE();
  const KillCase cases[] = {
      {.Name = "after the publication save", .StopAfterSave = 1},
      {.Name = "after the pending save", .StopAfterSave = 2},
      {.Name = "after the pending save, resumed once it expired",
       .StopAfterSave = 2,
       .ResumeAfter = 700},
      {.Name = "after the relay committed", .StopAfterActivate = true},
      {.Name = "after the relay committed, resumed once it expired",
       .StopAfterActivate = true,
       .ResumeAfter = 700},
      {.Name = "after the receipt save", .StopAfterSave = 3},
  };
  for (const KillCase& k : cases) RunKillCase(k);
}

TEST(CoordinatorDoubleTest, KilledInsideTheJournalWrites) {
  TORVELIN_TEST_ALONE();
  // How many steps the two journal writes of one round take, counted in a pass of its own.
  int steps = 0;
  {
    DoubleScope d(2);
    auto probe = std::make_shared<JournalWriteProbe>();
    platform::testing::SetSysCalls(probe);
    ProbedJournal journal(d.Journal, *probe);
    const base::Error err = d.Pass(nullptr, &journal);
    platform::testing::SetSysCalls(nullptr);
    ASSERT_FALSE(err) << err.Message();
    steps = probe->Seen;
  }
  ASSERT_GT(steps, 4);
  for (int step = 1; step <= steps; ++step) {
    RunKillCase({.Name = "journal step " + std::to_string(step) + " of " + std::to_string(steps),
                 .Threshold = 2,
                 .StopInJournal = step});
  }
}

}  // namespace
}  // namespace torvelin::remote::trust::generationactivation
