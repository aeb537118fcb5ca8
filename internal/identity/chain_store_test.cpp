/*
 * Drives ChainStore against real chain.cbor files in temporary folders and checks its answers, its
 * exact errors and the bytes it leaves behind. Chains come from two sources: records signed by the
 * C++ test utilities and encoded here, and files made by a Python script for the same fixed time,
 * which the store's own encoder did not write. Tests of broken or nearly full chains put the file
 * in place directly, because the store verifies a chain before it writes it; others start from
 * Initialize. Tests work in folders of their own and share only the Python output, which they copy
 * from and never change.
 */
#include "internal/identity/chain_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/securewire/errors.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

constexpr int64_t kNow = 1704067200;  // the python chains' time and the fake clock's start

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The chains of testdata/chain_file.py, made once for the whole binary.
const testing::TempDir& PythonChains() {
  // The static is initialized on the first call, so a run whose tests need no Python chain never
  // starts the script. The pointer is never deleted, so the TempDir destructor does not run at
  // exit.
  static const testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    const int rc = testing::RunCommand("/usr/bin/python3 " TV_TESTDATA_DIR "/chain_file.py " +
                                       d->path() + " --now " + std::to_string(kNow));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return
    // the folder. A failed script is reported once, in the test that happened to call first; later
    // tests notice it only by the files they cannot read.
    EXPECT_EQ(rc, 0) << "chain_file.py (python3-cbor2, python3-nacl) failed";
    return d;
  }();
  return *dir;
}

std::string PythonFile(const std::string& name) {
  return testing::ReadFileOrDie(PythonChains().Join(name));
}

// A scope folder holding chain.cbor with data; the chain file's path.
std::string PutChain(const testing::TempDir& dir, const std::string& data) {
  const std::string scope = dir.Join("account");
  mkdir(scope.c_str(), 0700);
  const std::string path = scope + "/chain.cbor";
  testing::WriteFileOrDie(path, data);
  // Sets the mode explicitly, so it depends neither on the umask nor on how the helper creates the
  // file.
  chmod(path.c_str(), 0600);
  return path;
}

// Encodes without verifying anything, which is how chains that the store would refuse to write
// still get to the disk.
std::string EncodeState(const ChainState& state) {
  return Str(TestMust(Encode(state), "encode chain"));
}

// The smallest chain that verifies: version 1, a pinned root equal to the anchor's, and the
// genesis roster alone. Tests derive their broken variants from copies of it, so each variant
// differs from a good chain in one known way.
ChainState OneStep(const TestChain& chain) {
  ChainState s;
  s.Version = 1;
  s.ExpectedRecoveryRoot = chain.RootPublic;
  s.Anchor = chain.Anchor;
  s.Steps.push_back(RosterStep::Plain(chain.Genesis));
  return s;
}

RosterManifestV1 DecodeRoster(const std::string& data) {
  RosterManifestV1 r;
  // Decode returns an error that tests true on failure, so EXPECT_FALSE here means that decoding
  // succeeded.
  EXPECT_FALSE(Decode(Bytes(data), &r));
  return r;
}

TEST(ChainStoreTest, SizeBoundIsExactOnRead) {
  base::FakeClock clock;
  struct Case {
    const char* File;
    bool Ok;
  } cases[] = {{"exact.cbor", true}, {"over.cbor", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    testing::TempDir dir;
    const std::string data = PythonFile(c.File);
    ChainStore store(PutChain(dir, data), &clock);
    auto head = store.Head();
    if (c.Ok) {
      // Proves that the fixture really has 8 * 1024 * 1024 = 8,388,608 bytes; a smaller file would
      // also load and say nothing about the bound.
      EXPECT_EQ(data.size(), kMaxChainFileBytes);
      EXPECT_TRUE(head) << head.error().Message();
    } else {
      ASSERT_FALSE(head);
      // The "read chain" prefix shows that the size is refused while reading, before the decoder
      // sees the bytes.
      EXPECT_EQ(head.error().Message(), "identity: read chain: security: resource limit exceeded");
      EXPECT_TRUE(base::Is(head.error(), securewire::ErrResourceLimitExceeded));
    }
  }
}

// The loader reads at most 1,024 steps and 8 MiB: an append that would pass either bound is
// refused and leaves the file as it was, and one past 80% of a bound logs a warning.
TEST(ChainStoreTest, NeverWritesAChainTheLoaderRefuses) {
  base::FakeClock clock;
  {
    // One step too many is stopped by the decoder's limit of 1,024 array elements, so the error is
    // a decode error and not the step-count message that the write path gives below.
    testing::TempDir dir;
    ChainStore store(PutChain(dir, PythonFile("steps1025.cbor")), &clock);
    auto head = store.Head();
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().Message().starts_with("identity: decode chain: "))
        << head.error().Message();
  }
  // The first chain is full by its number of steps, the second by its bytes. Only the step bound
  // puts its numbers in the message.
  struct Case {
    const char* Chain;
    const char* Next;
    const char* Want;
  } cases[] = {{"steps1024.cbor", "step1025.cbor",
                "security: resource limit exceeded: identity chain of 1025 steps exceeds 1024"},
               {"big.cbor", "big_next.cbor", "security: resource limit exceeded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Chain);
    testing::TempDir dir;
    const std::string full = PythonFile(c.Chain);
    // One step less, so that appending the last one again is a write near the bound.
    ChainState state = TestMust(DecodeChainState(Bytes(full)), "decode");
    // Copied before pop_back, which destroys the element that back() refers to.
    const RosterManifestV1 last = state.Steps.back().Roster;
    state.Steps.pop_back();
    const std::string path = PutChain(dir, EncodeState(state));
    base::CapturingLogger log;
    ChainStore store(path, &clock, &log);
    // For steps1024.cbor this goes from 1,023 steps to 1,024: past the warning mark of 80% (819.2
    // steps) yet still within the bound, so the append must succeed and warn.
    auto head = store.AppendRosterExact(last);
    ASSERT_TRUE(head) << head.error().Message();
    const auto warnings = log.Find("identity: chain nears its bounds");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].Level, base::LogLevel::kWarn);

    // Taken after the successful append, so the comparison below covers the refused one alone.
    const std::string before = testing::ReadFileOrDie(path);
    auto refused = store.AppendRosterExact(DecodeRoster(PythonFile(c.Next)));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), securewire::ErrResourceLimitExceeded))
        << refused.error().Message();
    EXPECT_EQ(refused.error().Message(), c.Want);
    EXPECT_EQ(testing::ReadFileOrDie(path), before);
    auto again = store.Head();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Hash, head->Hash);
  }
}

TEST(ChainStoreTest, MissingChainAndInitialize) {
  base::FakeClock clock;
  const TestChain chain = MakeTestChain(3, kNow);
  testing::TempDir dir;
  const std::string ns = dir.Join("namespaces/0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1b");
  ChainStore absent(ns + "/chain.cbor", &clock);
  // Reading a missing chain fails, yet it still creates the folder, here together with the missing
  // "namespaces" level above it.
  auto head = absent.Head();
  ASSERT_FALSE(head);
  EXPECT_TRUE(base::Is(head.error(), base::ErrNotExist)) << head.error().Message();
  struct stat st{};
  ASSERT_EQ(stat(ns.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the setuid, setgid and sticky bits, so equality
  // with 0700 rules those out too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string path = dir.Join("account/chain.cbor");
  ChainStore store(path, &clock);
  // 31 bytes, one short of a root, while the anchor and genesis are good: only the length can be
  // the reason for the refusal.
  const std::vector<uint8_t> short_root(chain.RootPublic.begin(), chain.RootPublic.end() - 1);
  auto bad = store.Initialize(short_root, chain.Anchor, chain.Genesis);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), securewire::ErrUntrustedRoster);
  // Has to be checked before the call of Current below, which creates the account folder even
  // though it finds no chain.
  EXPECT_NE(stat(dir.Join("account").c_str(), &st), 0) << "the disk was touched";

  auto current = store.Current(base::Time::Unix(kNow, 0));
  ASSERT_FALSE(current);
  EXPECT_TRUE(base::Is(current.error(), base::ErrNotExist));
  auto made = store.Initialize(chain.RootPublic, chain.Anchor, chain.Genesis);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Hash, chain.GenesisHash);
  // Identical arguments are refused as well: unlike AppendRosterExact, Initialize does not accept
  // a repeat.
  auto twice = store.Initialize(chain.RootPublic, chain.Anchor, chain.Genesis);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), ErrChainAlreadyInitialized);
}

TEST(ChainStoreTest, CurrentHonoursTheHeadsWindow) {
  base::FakeClock clock;
  const TestChain chain = MakeTestChain(2, kNow);
  testing::TempDir dir;
  ChainStore store(PutChain(dir, EncodeState(OneStep(chain))), &clock);
  const int64_t not_after = chain.Genesis.Manifest.NotAfterUnix;
  const int64_t issued = chain.Genesis.Manifest.IssuedAtUnix;
  struct Case {
    int64_t At;
    // Both edges of the half-open window, from each side: the issue second is inside, the
    // not-after second is outside. The fake clock stays put throughout, since the window is judged
    // by the argument of Current.
    bool Ok;
  } cases[] = {{issued - 1, false}, {issued, true}, {not_after - 1, true}, {not_after, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.At);
    auto got = store.Current(base::Time::Unix(c.At, 0));
    if (c.Ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Hash, chain.GenesisHash);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), securewire::ErrStaleRoster);
    }
  }
  // Head ignores the window, so it still answers after the refusals above.
  EXPECT_TRUE(store.Head());
}

// A chain verified once is not verified again while its file is unchanged; that never lets a
// chain through that a fresh verification refuses: one read on a clock earlier than the first
// verification, or one whose file changed.
TEST(ChainStoreTest, AVerifiedChainIsKnownByItsFileOnly) {
  const TestChain chain = MakeTestChain(2, kNow + 100'000);  // issued well after kNow
  testing::TempDir dir;
  const std::string path = PutChain(dir, EncodeState(OneStep(chain)));
  base::FakeClock later(base::Time::Unix(kNow + 100'000, 0));
  base::FakeClock earlier(base::Time::Unix(kNow, 0));
  // Each read uses a new store object, so no answer can come from the members of an earlier one.
  ASSERT_TRUE(ChainStore(path, &later).Head());
  ASSERT_TRUE(ChainStore(path, &later).Head());
  // The same bytes on a clock 100,000 seconds earlier: the genesis now lies in the future, and the
  // chain is refused although it was accepted just before.
  auto early = ChainStore(path, &earlier).Head();
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), securewire::ErrUntrustedRoster)) << early.error().Message();

  ChainState damaged = OneStep(chain);
  // Flipping one bit always changes the byte and keeps the signature's length, so the refusal has
  // to come from checking the signature.
  damaged.Steps[0].Roster.Signatures->front()[5] ^= 1;
  testing::WriteFileOrDie(path, EncodeState(damaged));
  EXPECT_FALSE(ChainStore(path, &later).Head());
  // With the good bytes back, the same path is accepted again: a refusal belongs to the content
  // and does not stick to the path.
  testing::WriteFileOrDie(path, EncodeState(OneStep(chain)));
  EXPECT_TRUE(ChainStore(path, &later).Head());
}

TEST(ChainStoreTest, RefusesMalformedChains) {
  base::FakeClock clock;
  const TestChain chain = MakeTestChain(2, kNow);
  const TestRecoveryStep recovery = MakeTestRecoveryStep(chain, kNow);
  const List<RecoveryEnrollmentV1> enrollments = recovery.Step.RecoveryEnrollments;
  // An empty list would be left out of the encoding, and the two enrolled cases below would then
  // read back as good chains.
  ASSERT_TRUE(enrollments.has_value() && !enrollments->empty());

  ChainState genesis_enrolled = OneStep(chain);
  genesis_enrolled.Steps[0].Enrollments = enrollments;
  ChainState plain_enrolled = OneStep(chain);
  plain_enrolled.Steps.push_back(RosterStep::Plain(chain.Renewal));
  plain_enrolled.Steps.back().Enrollments = enrollments;
  ChainState skipped = OneStep(chain);
  RosterManifestV1 epoch3 = chain.Renewal;
  epoch3.Manifest.Epoch = 3;
  // Signed again after the epoch was changed, so the signatures match the record and the jump from
  // epoch 1 to 3 is what fails.
  SignRoster(epoch3, {&chain.Devices[0], &chain.Devices[1]});
  skipped.Steps.push_back(RosterStep::Plain(epoch3));
  ChainState empty = OneStep(chain);
  empty.Steps.clear();

  // The wording tells the checks apart: only the skipped epoch carries "verify step 1", counted
  // with the genesis as 0, while the other three errors come without a step number.
  struct Case {
    const char* Name;
    ChainState State;
    std::string Want;
    base::Error Shared;
  } cases[] = {
      {"genesis enrolled", genesis_enrolled, "security: untrusted roster: genesis has transition",
       securewire::ErrUntrustedRoster},
      {"plain step enrolled", plain_enrolled, "security: metadata mismatch",
       securewire::ErrMetadataMismatch},
      {"epoch skipped", skipped,
       "identity: verify step 1: security: untrusted roster: invalid roster transition",
       securewire::ErrUntrustedRoster},
      {"no steps", empty, "security: untrusted roster: empty identity chain",
       securewire::ErrUntrustedRoster},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempDir dir;
    ChainStore store(PutChain(dir, EncodeState(c.State)), &clock);
    auto got = store.Head();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
    EXPECT_TRUE(base::Is(got.error(), c.Shared));
  }
}

TEST(ChainStoreTest, AppendsAndLooksUp) {
  base::FakeClock clock;
  const TestChain chain = MakeTestChain(2, kNow);
  testing::TempDir dir;
  const std::string path = PutChain(dir, EncodeState(OneStep(chain)));
  ChainStore store(path, &clock);

  auto first = store.AppendRosterExact(chain.Renewal);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string after_first = testing::ReadFileOrDie(path);
  // Repeating the head is a success that adds nothing: the file keeps the same bytes and its two
  // steps, so a caller may retry an append whose outcome it did not learn.
  auto second = store.AppendRosterExact(chain.Renewal);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Hash, first->Hash);
  EXPECT_EQ(testing::ReadFileOrDie(path), after_first);
  EXPECT_EQ(TestMust(DecodeChainState(Bytes(after_first)), "decode").Steps.size(), 2u);

  // AppendRoster has no such exception: it treats the roster as a new step on top of itself, and
  // the transition check refuses it.
  auto repeat = store.AppendRoster(chain.Renewal);
  ASSERT_FALSE(repeat);
  EXPECT_TRUE(repeat.error().Message().ends_with("invalid roster transition"))
      << repeat.error().Message();

  auto genesis = store.VerifiedByHash(chain.GenesisHash);
  ASSERT_TRUE(genesis) << genesis.error().Message();
  EXPECT_EQ(genesis->Manifest, chain.Genesis);
  // The lookup returns the authority state as it was at that step, not just the manifest.
  EXPECT_EQ(genesis->Authority.StateHash, chain.Authority.StateHash);
  auto unknown = store.VerifiedByHash(RosterHash{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrRosterNotPinned);
}

TEST(ChainStoreTest, PublicationSnapshotOfAnAtomicStep) {
  base::FakeClock clock;
  const TestChain chain = MakeTestChain(2, kNow);
  const TestRecoveryStep recovery = MakeTestRecoveryStep(chain, kNow);
  testing::TempDir dir;
  const std::string path = dir.Join("account/chain.cbor");
  ChainStore store(path, &clock);
  // Must run before Initialize, which creates the folder whose absence is checked next.
  EXPECT_EQ(store.PublicationSnapshot(base::Time()).error(), ErrPublicationUnavailable);
  struct stat st{};
  EXPECT_NE(stat(dir.Join("account").c_str(), &st), 0) << "a zero time read the disk";

  ASSERT_TRUE(store.Initialize(chain.RootPublic, chain.Anchor, chain.Genesis));
  auto head = store.AppendAtomic(recovery.Step);
  ASSERT_TRUE(head) << head.error().Message();
  auto snap = store.PublicationSnapshot(base::Time::Unix(kNow, 0));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->AccountID, kTestAccount);
  EXPECT_EQ(snap->Current.Hash, head->Hash);
  const auto& o = snap->Objects;
  // One anchor, one genesis roster, and three objects for the atomic step: its transition, its
  // roster and its atomic record.
  ASSERT_EQ(o.size(), 5u);
  const std::pair<std::string_view, uint64_t> want[] = {
      {kObjectTrustAnchor, 1},
      {kObjectRoster, 1},
      {kObjectAuthorityTransition, 2},
      {kObjectRoster, 2},
      {kObjectAtomicAuthorityRosterTransition, 2}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(o[i].Kind, want[i].first) << i;
    EXPECT_EQ(o[i].Sequence, want[i].second) << i;
    EXPECT_EQ(o[i].Hash, base::Sha256Sum(o[i].Blob)) << i;
  }
  EXPECT_EQ(o[0].PreviousHash, Bytes32{});
  EXPECT_EQ(o[1].PreviousHash, Bytes32{});
  // Links follow the kind and not the order of the list: the transition points back to the anchor,
  // the new roster to the genesis roster. The atomic record points to that same genesis roster,
  // the one its step replaces.
  EXPECT_EQ(o[2].PreviousHash, o[0].Hash);
  EXPECT_EQ(o[3].PreviousHash, o[1].Hash);
  EXPECT_EQ(o[4].PreviousHash, o[1].Hash);
  EXPECT_EQ(o[0].ScopeType, kScopeAccount);
  EXPECT_EQ(o[3].ScopeID, kTestScope);
  // The chain file keeps the transition, enrollments and roster as separate fields of a step, so
  // the published record is put together again and must match the appended one byte for byte.
  EXPECT_EQ(o[4].Blob, TestMust(Encode(recovery.Step), "atomic"));

  // The not-after second is already outside the window. The error differs from the stale-roster
  // one that Current gives for the same condition.
  auto late = store.PublicationSnapshot(base::Time::Unix(head->Manifest.Manifest.NotAfterUnix, 0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrPublicationNotCurrent);
}

// The python builder's standard chain (genesis, pairing, renewal, rekey, atomic recovery) reads
// and publishes as a whole.
TEST(ChainStoreTest, ReadsThePythonBuildersChain) {
  base::FakeClock clock;
  testing::TempDir dir;
  ChainStore store(PutChain(dir, PythonFile("builder.cbor")), &clock);
  auto head = store.Head();
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Manifest.Manifest.Epoch, 5u);
  auto snap = store.PublicationSnapshot(base::Time::Unix(kNow, 0));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Objects.size(), 8u);  // anchor, 5 rosters, the transition and the atomic record
}

// A writer killed at any moment of an append leaves the old chain or the new one.
TEST(ChainStoreTest, KilledAppendLeavesOldOrNewChain) {
  TORVELIN_TEST_ALONE();
  base::FakeClock clock;
  const std::string full = PythonFile("steps1024.cbor");
  ChainState state = TestMust(DecodeChainState(Bytes(full)), "decode");
  const RosterManifestV1 last = state.Steps.back().Roster;
  state.Steps.pop_back();
  const std::string old_bytes = EncodeState(state);
  // With one epoch per step from 1 on, the shortened chain ends at epoch 1023. A fixture of
  // another shape gets a default hash instead, and the check below then fails as soon as the old
  // chain is seen.
  const RosterHash old_head = state.Steps.back().Roster.Manifest.Epoch == 1023
                                  ? TestMust(HashRoster(state.Steps.back().Roster), "hash")
                                  : RosterHash{};
  const RosterHash new_head = TestMust(HashRoster(last), "hash");
  int saw_new = 0;
  // The child has to read and verify 1,023 steps before it can write, so the delays are spread out
  // to let kills land before, during and after the write. Each round starts from the old bytes in
  // a new folder.
  for (int delay_ms : {0, 150, 400, 900, 1600, 2500}) {
    SCOPED_TRACE(delay_ms);
    testing::TempDir dir;
    const std::string path = PutChain(dir, old_bytes);
    const pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ChainStore child(path, &clock);
      // _exit skips the destructors and exit handlers inherited from the parent; a normal exit
      // could run test framework code twice.
      _exit(child.AppendRosterExact(last) ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // A child that has already finished stays a zombie until waitpid, so its pid cannot have been
    // reused and the signal can hit no other process.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes during the read below. The status is not
    // checked, as being killed and finishing first are both allowed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ChainStore store(path, &clock);
    // Head verifies the whole file, so a torn or mixed one would fail here; the hash then tells
    // which of the two chains survived.
    auto head = store.Head();
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_TRUE(head->Hash == old_head || head->Hash == new_head);
    saw_new += head->Hash == new_head;
  }
  // Not asserted: on a slow machine every kill may come before the rename.
  RecordProperty("new_chain_seen", saw_new);
}

}  // namespace
}  // namespace torvelin::identity
