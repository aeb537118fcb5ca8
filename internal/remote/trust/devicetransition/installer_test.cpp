/*
 * Drives the transition installer through staging, install, recovery and sudden death against an
 * in-process relay model, then checks the files, the relay's state and the barrier calls left
 * behind. Each installer test builds a World, which seeds one namespace at its previous roster,
 * and makes Device objects over that same root and relay, so a fresh Device stands for a restarted
 * process. ExpectInstalled judges the outcome through newly opened stores. The crash test forks a
 * child that dies at a chosen point, and the parent finishes from what the child left in the
 * shared directories.
 */
#include "internal/remote/trust/devicetransition/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/identity/genesis_journal_internal.h"
#include "internal/remote/trust/devicetransition/installer_test_util.h"
#include "internal/remote/trust/devicetransition/journal.h"
#include "internal/remote/trust/rosterenewal/journal.h"
#include "internal/securewire/errors.h"
#include "testing/child.h"

namespace torvelin::remote::trust::devicetransition {
namespace {

namespace fs = std::filesystem;
using keyrotation::Issued;
using keyrotation::IssuedRotation;

// Built on first use and then shared, so all tests compare against one value; a test that needs a
// variant changes a copy.
const PlanV1& Plan() {
  static const PlanV1 kPlan = PlanOf(Issued());
  return kPlan;
}

// A second namespace with a plan of its own.
constexpr char kOtherNamespace[] = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c2e";
// Issued for kOtherNamespace, so its scope gets a folder of its own and can sit beside that of
// Issued() under one root.
const IssuedRotation& OtherIssued() {
  static const IssuedRotation kR = keyrotation::IssueRotation("mixed", 0, kOtherNamespace);
  return kR;
}

// A file as the daemon's own files are: owner-only.
void WritePrivate(const std::string& path, const std::string& data) {
  // The mode is set after the write because chmod needs the file to exist; 0600 leaves group and
  // others without access.
  testing::WriteFileOrDie(path, data);
  ::chmod(path.c_str(), 0600);
}

// Gives a marker text for a missing file, so one EXPECT_EQ can check either absence or exact
// bytes. The error_code overload makes a failed lookup count as absent instead of throwing.
std::string Contents(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return "<absent>";
  return testing::ReadFileOrDie(path);
}

// Every file below dir with its bytes, lock files aside.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Keyed by full path, so comparing two results catches a file added, removed or changed, but not
  // a changed mode or an empty folder.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (e.is_regular_file() && !name.ends_with(".lock")) {
      out[e.path().string()] = testing::ReadFileOrDie(e.path());
    }
  }
  return out;
}

// One temporary directory holds both the identity root and the relay's files. Tmp must stay the
// first member: Root and RelayModel are initialised from it in declaration order, and it is
// destroyed after them.
struct World {
  testing::TempDir Tmp;
  std::string Root = Tmp.Join("identity");
  fakeremote::Relay RelayModel{Tmp.Join("relay")};

  World() {
    fs::create_directories(Tmp.Join("relay"));
    SeedScope(Root, Issued(), Plan());
  }
  // Each call gives a new installer, key store, barrier and recorder over the same root and relay.
  // The Device lives on the heap so that its address stays fixed, since its installer holds
  // pointers to the members beside it.
  std::unique_ptr<Device> NewDevice(const std::string& id = "dev-a",
                                    const IssuedRotation& r = Issued()) {
    return std::make_unique<Device>(Root, RelayModel, id, r);
  }
  std::string ScopeFile(std::string_view name, const PlanV1& plan = Plan()) const {
    return Root + "/namespaces/" + plan.NamespaceID + "/" + std::string(name);
  }
  // Reads the journal from disk, so the answer is the phase a restart would resume from. Bytes
  // that DecodeJournal refuses give a marker of their own, apart from the one for a missing file.
  std::string Phase(const PlanV1& plan = Plan()) const {
    const std::string bytes = Contents(ScopeFile(securityepoch::kTransitionJournalName, plan));
    if (bytes == "<absent>") return bytes;
    auto j = DecodeJournal(bytes);
    return j ? j->Phase : "<damaged>";
  }
  // A failed snapshot is recorded as a test failure and gives an empty log, so a caller can go on
  // without touching the error result.
  std::vector<fakeremote::BarrierCall> Log() {
    auto s = RelayModel.Snapshot();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->BarrierLog : std::vector<fakeremote::BarrierCall>{};
  }

  // What an installed plan leaves, as a device that has just started finds it.
  void ExpectInstalled(const std::string& device, const IssuedRotation& r = Issued(),
                       const PlanV1& plan = Plan()) {
    // The clock and both stores are made here, so a value held in memory by a Device cannot stand
    // in for one that was not written.
    base::FakeClock clock(base::Time::Unix(keyrotation::kIssuerNow, 0));
    identity::ChainStore chain(ScopeFile("chain.cbor", plan), &clock);
    auto head = chain.Head();
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->Hash, r.Next.Hash);
    keyrotation::NamespaceKeyStore keys(Root + "/namespace-keys");
    auto key = keys.Current(base::Background(), plan.NamespaceID);
    ASSERT_TRUE(key) << key.error().Message();
    // Both issued rotations used here end at key version 2, so the number holds for either
    // namespace.
    EXPECT_EQ(key->Version, 2u);
    EXPECT_EQ(key->Key, r.Key);
    EXPECT_EQ(Contents(ScopeFile(securityepoch::kEpochFileName, plan)),
              *securityepoch::EncodeSecurityEpochState(plan.SecurityEpoch));
    // The coordinator file holds the form that CoordinatorEpoch derives from the plan's next
    // epoch, so it is compared with that and not with the bytes of the epoch file.
    EXPECT_EQ(Contents(ScopeFile(securityepoch::kCoordinatorFileName, plan)),
              *securityepoch::EncodeSecurityEpoch(CoordinatorEpoch(plan.SecurityEpoch)));
    // A finished transition leaves neither the rescan marker nor the journal; the phase checked
    // below shows that the relay finished too.
    EXPECT_EQ(Contents(ScopeFile(kRescanMarkerName, plan)), "<absent>");
    EXPECT_EQ(Contents(ScopeFile(securityepoch::kTransitionJournalName, plan)), "<absent>");
    auto state = RelayModel.Snapshot();
    ASSERT_TRUE(state);
    // The relay model keys its epochs by device name, a newline and the namespace, so each device
    // has a state of its own.
    EXPECT_EQ(state->SecurityEpochs[device + "\n" + plan.NamespaceID].Phase, "active");
  }
};

// Installs once, then runs a second Device over the same root and holds it to the same files and a
// single further relay call.
TEST(Installer, TheIssuersPlanInstallsThroughTheDoubleAndASecondInstallWritesNothing) {
  World w;
  auto dev = w.NewDevice();
  const base::Error err = dev->DeviceInstaller.Install(base::Background(), Plan());
  ASSERT_FALSE(err) << err.Message();
  w.ExpectInstalled("dev-a");
  // Comparing whole vectors fixes the order and the count: one rescan, then one purge of the old
  // sealing material.
  EXPECT_EQ(dev->Recorder.Calls, (std::vector<std::string>{"rescan " + Plan().NamespaceID,
                                                           "purge " + Plan().NamespaceID}));
  // Every barrier call ran under its own deadline.
  ASSERT_TRUE(dev->DeviceBarrier.LastDeadline.has_value());
  // This is an upper bound, so an earlier deadline would pass too.
  EXPECT_FALSE(dev->DeviceBarrier.LastDeadline->After(dev->Clock.Now().Add(kBarrierCallTimeout)));

  // Both baselines are taken after the first install; the second may then add just the status
  // query that tells it the plug-in is active.
  const auto before = Tree(w.Root);
  const size_t calls = w.Log().size();
  auto again = w.NewDevice();
  ASSERT_FALSE(again->DeviceInstaller.Install(base::Background(), Plan()));
  EXPECT_EQ(Tree(w.Root), before);
  const auto log = w.Log();
  ASSERT_EQ(log.size(), calls + 1);
  EXPECT_EQ(log.back().Method, proto::kRemoteSecurityEpochStatus.Name);
  // This Device has its own recorder, so an empty list means that neither the rescan nor the purge
  // ran again.
  EXPECT_TRUE(again->Recorder.Calls.empty());
  // Staging and marking an installed plan succeed without writing.
  ASSERT_FALSE(again->DeviceInstaller.StageForDistribution(base::Background(), Plan()));
  ASSERT_FALSE(again->DeviceInstaller.MarkDistributed(Plan()));
  EXPECT_EQ(Tree(w.Root), before);
}

TEST(Installer, AnInstalledPlanWhosePluginIsNotActiveIsAConflict) {
  World w;
  auto dev = w.NewDevice();
  // A hook that returns an error makes Install stop there and return that error, here with the
  // plug-in committed but not yet activated.
  dev->DeviceInstaller.Hooks.AfterPluginCommit = [] { return base::NewError("stop"); };
  ASSERT_EQ(dev->DeviceInstaller.Install(base::Background(), Plan()).Message(), "stop");
  // Done by hand but for the activation: the journal removed with the plug-in still committed.
  fs::remove(w.ScopeFile(securityepoch::kTransitionJournalName));
  // With the journal gone the local files look like those of a finished install, and only the
  // relay's phase shows otherwise. Install must then report a conflict and not success.
  auto again = w.NewDevice();
  EXPECT_TRUE(base::Is(again->DeviceInstaller.Install(base::Background(), Plan()),
                       ErrDurableStateConflict));
}

TEST(Installer, ASubmittedPlanAwaitsDistributionThenInstalls) {
  World w;
  auto dev = w.NewDevice();
  Installer& in = dev->DeviceInstaller;
  ASSERT_FALSE(in.StageForDistribution(base::Background(), Plan()));
  ASSERT_FALSE(in.StageForDistribution(base::Background(), Plan()));  // the same plan again
  EXPECT_EQ(w.Phase(), kPhaseAwaitingDistribution);
  auto pending = in.PendingDistribution();
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->Plans.size(), 1u);
  EXPECT_EQ(pending->Plans[0], Plan());
  EXPECT_TRUE(pending->Failed.empty());

  // Neither Install nor Recover starts a plan the relay may not have.
  EXPECT_TRUE(base::Is(in.Install(base::Background(), Plan()), ErrDurableStateConflict));
  auto recovered = in.Recover(base::Background());
  ASSERT_TRUE(recovered);
  // Recover succeeds as a whole and lists the refusal under its namespace, so one waiting plan
  // does not fail the entire pass.
  EXPECT_TRUE(base::Is(recovered->Failed[Plan().NamespaceID], ErrDurableStateConflict));
  EXPECT_EQ(w.Phase(), kPhaseAwaitingDistribution);
  // An empty log shows that both refusals came before any barrier call, so the relay was never
  // asked to prepare.
  EXPECT_TRUE(w.Log().empty());

  // Another plan of the scope is refused while this one's journal exists.
  PlanV1 other = Plan();
  // One second's difference is enough to make this copy unequal to Plan() while it still names the
  // same namespace.
  other.AuthorizedAtUnix += 1;
  EXPECT_TRUE(
      base::Is(in.StageForDistribution(base::Background(), other), ErrDurableStateConflict));

  ASSERT_FALSE(in.MarkDistributed(Plan()));
  EXPECT_EQ(w.Phase(), kPhaseStaged);
  // The staged bytes are kept so that the second MarkDistributed can be held to the exact file,
  // not just to the same phase.
  const std::string staged = Contents(w.ScopeFile(securityepoch::kTransitionJournalName));
  ASSERT_FALSE(in.MarkDistributed(Plan()));  // later phases are left as they are
  EXPECT_EQ(Contents(w.ScopeFile(securityepoch::kTransitionJournalName)), staged);
  // Once staged, the plan is no longer pending, and the Install that was refused above now runs to
  // the end.
  EXPECT_TRUE(in.PendingDistribution()->Plans.empty());
  ASSERT_FALSE(in.Install(base::Background(), Plan()));
  w.ExpectInstalled("dev-a");
}

TEST(Installer, APrepareAnswerForAnotherStagedPackageStopsBeforeTheFirstPhaseWrite) {
  World w;
  auto dev = w.NewDevice();
  dev->DeviceBarrier.Alter = [](proto::RemoteSecurityEpochStatusResult& r) {
    // Flipping the lowest bit changes the byte whatever it held: 0x10 becomes 0x11 and 0x11
    // becomes 0x10. The relay has already handled the call by then, so only the installer sees the
    // wrong hash.
    r.StagedPackageHash[0] ^= 1;
  };
  EXPECT_TRUE(
      base::Is(dev->DeviceInstaller.Install(base::Background(), Plan()), ErrDurableStateConflict));
  // The answer that did not match was not recorded as plugin-prepared, so the journal still stands
  // at the phase before the prepare.
  EXPECT_EQ(w.Phase(), kPhaseStaged);
}

// Points first the key store and then the coordinator at another root, one at a time, so that each
// is shown to be checked by itself.
TEST(Installer, RefusesAnInstallerWhoseStoresBelongToAnotherRoot) {
  World w;
  auto dev = w.NewDevice();
  keyrotation::NamespaceKeyStore elsewhere(w.Tmp.Join("other/namespace-keys"));
  dev->DeviceInstaller.Keys = &elsewhere;
  const base::Context ctx;
  EXPECT_TRUE(base::Is(dev->DeviceInstaller.Install(ctx, Plan()), ErrDurableStateConflict));
  EXPECT_TRUE(
      base::Is(dev->DeviceInstaller.StageForDistribution(ctx, Plan()), ErrDurableStateConflict));
  EXPECT_TRUE(base::Is(dev->DeviceInstaller.MarkDistributed(Plan()), ErrDurableStateConflict));
  EXPECT_FALSE(dev->DeviceInstaller.Recover(ctx));
  EXPECT_TRUE(dev->DeviceInstaller.PendingDistribution());  // reads without the stores
  securityepoch::Coordinator coordinator(w.Tmp.Join("other"));
  // The right key store goes back before the coordinator is swapped; with both wrong, the conflict
  // would not show which of them was noticed.
  dev->DeviceInstaller.Keys = &dev->Keys;
  dev->DeviceInstaller.Coordinator = &coordinator;
  EXPECT_TRUE(base::Is(dev->DeviceInstaller.Install(ctx, Plan()), ErrDurableStateConflict));
  // None of the refused calls created a journal, so the check against the root comes before the
  // first write.
  EXPECT_EQ(w.Phase(), "<absent>");
}

// A journal of the scope's roster renewal coordinator.
std::string RenewalJournalBytes() {
  remote::trust::rosterenewal::RenewalJournal j;
  // Only the version and one byte of the previous roster hash are set; the test that uses these
  // bytes first asserts that they are recognised as a renewal journal.
  j.Version = 1;
  j.PreviousRosterHash[0] = 1;
  return *remote::trust::rosterenewal::EncodeRenewalJournal(j);
}

TEST(Installer, OneNamespaceNeverHoldsUpAnother) {
  World w;
  const IssuedRotation& o = OtherIssued();
  const PlanV1 other = PlanOf(o);
  SeedScope(w.Root, o, other);
  // The issuer's namespace holds a damaged journal; the other one a staged plan; a third folder
  // holds a renewal journal, and one folder is no scope at all.
  auto dev = w.NewDevice();
  auto odev = w.NewDevice("dev-a", o);
  ASSERT_FALSE(odev->DeviceInstaller.StageForDistribution(base::Background(), other));
  ASSERT_FALSE(odev->DeviceInstaller.MarkDistributed(other));
  WritePrivate(w.ScopeFile(securityepoch::kTransitionJournalName), "{damaged");
  const std::string renewal_dir = w.Root + "/namespaces/0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c3f";
  fs::create_directories(renewal_dir);
  ::chmod(renewal_dir.c_str(), 0700);
  // Guards the test data: if these bytes were not recognised, the checks below would be about a
  // damaged journal and not about one with another owner.
  ASSERT_TRUE(identity::IsRosterRenewalJournal(RenewalJournalBytes()));
  WritePrivate(renewal_dir + "/" + std::string(securityepoch::kTransitionJournalName),
               RenewalJournalBytes());
  fs::create_directories(w.Root + "/namespaces/not-a-scope");

  auto pending = dev->DeviceInstaller.PendingDistribution();
  ASSERT_TRUE(pending);
  // The other namespace's plan was already marked distributed, so it is not pending. The renewal
  // journal and the folder that is no scope count neither as plans nor as failures.
  EXPECT_TRUE(pending->Plans.empty());
  ASSERT_EQ(pending->Failed.size(), 1u);
  EXPECT_TRUE(base::Is(pending->Failed[Plan().NamespaceID], ErrDurableStateConflict));

  odev->Recorder.Calls.clear();
  // Recovery runs through odev because its private key comes from OtherIssued(), the rotation
  // whose plan is staged.
  auto recovered = odev->DeviceInstaller.Recover(base::Background());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  // Handled is expected to be true although the same pass also reports a failure, so a caller has
  // to look at both.
  EXPECT_TRUE(recovered->Handled);
  ASSERT_EQ(recovered->Failed.size(), 1u);
  EXPECT_TRUE(base::Is(recovered->Failed[Plan().NamespaceID], ErrDurableStateConflict));
  w.ExpectInstalled("dev-a", o, other);
  // The damaged journal and the renewal journal are left as they were.
  EXPECT_EQ(Contents(w.ScopeFile(securityepoch::kTransitionJournalName)), "{damaged");
  EXPECT_EQ(Contents(renewal_dir + "/" + std::string(securityepoch::kTransitionJournalName)),
            RenewalJournalBytes());
  // The start-up check passes over the renewal journal but stops at the damaged one.
  fs::remove(w.ScopeFile(securityepoch::kTransitionJournalName));
  auto valid = ValidatePending(w.Root);
  ASSERT_TRUE(valid) << valid.error().Message();
  // Success holding false means that nothing is wrong and no device transition is in flight,
  // although the renewal journal is still there.
  EXPECT_FALSE(*valid);
  WritePrivate(w.ScopeFile(securityepoch::kTransitionJournalName), "{damaged");
  EXPECT_TRUE(base::Is(ValidatePending(w.Root).error(), ErrDurableStateConflict));
}

// Covers the three outcomes: an error for a bad root, false where there is no journal, and true at
// an early and at a later phase.
TEST(Installer, ValidatePendingFindsAValidJournalOfAnyPhase) {
  World w;
  // A root that does not exist yet is not an error; it simply has nothing pending.
  auto valid = ValidatePending(w.Tmp.Join("nowhere"));
  ASSERT_TRUE(valid);
  EXPECT_FALSE(*valid);
  EXPECT_TRUE(base::Is(ValidatePending("relative/identity").error(), ErrDurableStateConflict));
  // This path leads back to the same folder but is still refused: /x/identity/../identity cleans
  // to /x/identity, which differs from the text given.
  EXPECT_TRUE(base::Is(ValidatePending(w.Root + "/../identity").error(), ErrDurableStateConflict));
  EXPECT_FALSE(*ValidatePending(w.Root));
  auto dev = w.NewDevice();
  ASSERT_FALSE(dev->DeviceInstaller.StageForDistribution(base::Background(), Plan()));
  EXPECT_TRUE(*ValidatePending(w.Root));
  dev->DeviceInstaller.Hooks.AfterEpoch = [] { return base::NewError("stop"); };
  ASSERT_FALSE(dev->DeviceInstaller.MarkDistributed(Plan()));
  ASSERT_EQ(dev->DeviceInstaller.Install(base::Background(), Plan()).Message(), "stop");
  // The hook stops Install after the epoch is written but before local-committed is recorded, so
  // the journal still names the earlier phase.
  EXPECT_EQ(w.Phase(), kPhasePluginPrepared);
  EXPECT_TRUE(*ValidatePending(w.Root));
}

TEST(Journal, ReadsOnlyItsOwnExactBytes) {
  JournalStateV1 j{.Version = 1, .Phase = std::string(kPhaseLocalCommitted), .Plan = Plan()};
  auto bytes = EncodeJournal(j);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  auto back = DecodeJournal(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, j);
  std::string tampered = *bytes;
  // The phase comes before the plan in the file, so the first match is the phase value, which
  // becomes Local-committed and is none of the known phases.
  tampered[tampered.find("local")] = 'L';
  const std::string spaced = " " + *bytes;
  // White space before or after leaves the JSON value as it was, so these two cases rest on the
  // rule that the bytes must match exactly.
  const std::string trailing = *bytes + "\n";
  std::string phase = *bytes;
  // Both texts are 15 characters long, so the file keeps its length and only the phase is unknown.
  phase.replace(phase.find(kPhaseLocalCommitted), kPhaseLocalCommitted.size(), "committed-local");
  for (const std::string& bad : {tampered, spaced, trailing, phase, std::string("{}")}) {
    EXPECT_TRUE(base::Is(DecodeJournal(bad).error(), ErrDurableStateConflict)) << bad.substr(0, 40);
  }
  // One byte over the limit, 8388609, is refused on size before any parsing, hence the different
  // error. At exactly the limit the same spaces would be a conflict.
  EXPECT_TRUE(base::Is(DecodeJournal(std::string(kMaxJournalBytes + 1, ' ')).error(),
                       securewire::ErrResourceLimitExceeded));
  j.Phase = "done";
  EXPECT_TRUE(base::Is(EncodeJournal(j).error(), ErrDurableStateConflict));
}

// ---- crashes ------------------------------------------------------------------------------

// A kill point: a boundary, or the moment a barrier call has been answered (before the phase that
// records it is written).
struct Kill {
  std::string Name;
  // A pointer to member lets the table name a hook before any installer exists. Each entry sets
  // either this or AfterCall, not both.
  std::function<base::Error()> TransitionHooks::* Hook = nullptr;
  std::string_view AfterCall;
};

// Each barrier step was answered once and, when repeated, answered the same as a repeat; the step
// whose answer the kill cut off was repeated.
void ExpectEachBarrierStepRepeatsItsCall(const std::vector<fakeremote::BarrierCall>& log,
                                         std::string_view cut_off) {
  std::map<std::string, std::string> first;  // method -> phase answered
  int cut_off_calls = 0;
  for (const fakeremote::BarrierCall& c : log) {
    // Status queries are no step of the barrier, and the closing Install adds one of its own, so
    // they are left out of the count.
    if (c.Method == proto::kRemoteSecurityEpochStatus.Name) continue;
    if (c.Method == cut_off) ++cut_off_calls;
    EXPECT_EQ(c.BarrierID, Plan().SecurityEpoch.BarrierID);
    // emplace inserts only a method not seen before, so fresh marks its first call. That call must
    // not be flagged as a repeat; later ones must be, with the phase answered first. Prepare,
    // commit, commit, activate passes if the second commit is a repeat.
    auto [it, fresh] = first.emplace(c.Method, c.Phase);
    EXPECT_EQ(c.Repeat, !fresh) << c.Method;
    EXPECT_EQ(c.Phase, it->second) << c.Method;
  }
  // The three methods are prepare, commit and activate, each of which must have been answered at
  // least once.
  EXPECT_EQ(first.size(), 3u);
  if (!cut_off.empty()) {
    // One call was answered before the kill and one came from the recovering pass; a third would
    // mean that its answer was again not recorded.
    EXPECT_EQ(cut_off_calls, 2) << cut_off;
  }
}

TEST(InstallerCrash, AChildKilledAtEachPointLeavesWhatTheNextPassCompletes) {
  TORVELIN_TEST_ALONE();
  using H = TransitionHooks;
  const std::vector<Kill> kills = {
      {"after journal", &H::AfterJournal, ""},
      {"after prepare answered", nullptr, proto::kRemoteSecurityEpochPrepare.Name},
      {"after plugin prepare", &H::AfterPluginPrepare, ""},
      {"after key", &H::AfterKey, ""},
      {"after rescan", &H::AfterRescan, ""},
      {"after chain", &H::AfterChain, ""},
      {"after epoch", &H::AfterEpoch, ""},
      {"after commit answered", nullptr, proto::kRemoteSecurityEpochCommit.Name},
      {"after plugin commit", &H::AfterPluginCommit, ""},
      {"after activate answered", nullptr, proto::kRemoteSecurityEpochActivate.Name},
      {"after plugin activate", &H::AfterPluginActivate, ""},
  };
  for (const Kill& k : kills) {
    // Eleven kill points with 20 runs each make 220 children when nothing fails.
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(k.Name + " run " + std::to_string(run));
      // Built before the fork so that parent and child use the same paths. The child ends by
      // SIGKILL or _exit, neither of which runs destructors, so it cannot remove the directory
      // that the parent still needs.
      World w;
      const pid_t pid = testing::ForkAlone();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto dev = w.NewDevice();
        // SIGKILL cannot be caught, so the child gets no chance to tidy up. The return is there
        // for the hook's signature.
        auto die = []() -> base::Error {
          ::kill(::getpid(), SIGKILL);
          return {};
        };
        // The .* operator binds more loosely than the dots, so this assigns to the member of Hooks
        // that k.Hook points at.
        if (k.Hook != nullptr) dev->DeviceInstaller.Hooks.*k.Hook = die;
        const std::string_view method = k.AfterCall;
        // Runs once the relay has handled the call but before the installer has the answer. The
        // relay is then one step ahead of the journal, which is the case where recovery has to
        // repeat the call.
        dev->DeviceBarrier.AfterCall = [method, die](std::string_view m) {
          if (m == method) (void)die();
        };
        (void)dev->DeviceInstaller.Install(base::Background(), Plan());
        ::_exit(3);  // the kill point was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child that got through to _exit(3) fails here, so a kill point that is no longer reached
      // cannot pass unnoticed.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      // The daemon's start-up check lets a half-done transition through.
      auto valid = ValidatePending(w.Root);
      ASSERT_TRUE(valid) << valid.error().Message();

      auto dev = w.NewDevice();
      auto recovered = dev->DeviceInstaller.Recover(base::Background());
      ASSERT_TRUE(recovered) << recovered.error().Message();
      // Recover can succeed as a whole and still list failures by namespace, so each one is turned
      // into a test failure.
      for (const auto& [ns, err] : recovered->Failed) ADD_FAILURE() << ns << ": " << err.Message();
      // The plan fetched again finds itself installed.
      ASSERT_FALSE(dev->DeviceInstaller.Install(base::Background(), Plan()));
      w.ExpectInstalled("dev-a");
      ExpectEachBarrierStepRepeatsItsCall(w.Log(), k.AfterCall);
      // An ASSERT inside ExpectInstalled leaves only that function, so failures are checked here
      // to stop at the first bad run.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace torvelin::remote::trust::devicetransition
