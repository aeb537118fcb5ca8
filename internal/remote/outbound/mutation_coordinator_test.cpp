/*
 * Runs the coordinator against real marker files in a temporary folder and checks what the markers
 * hold afterwards: state, reason bits, generations, record sequence and target. Tests mostly reach
 * a starting state through two fixture helpers, one ending a mutation with Complete and the other
 * with Close, then read the marker back through Snapshot, IsDirty or ListDirty. The record
 * sequence shows whether an operation wrote at all, which an unchanged state could not tell. Later
 * tests work on the files themselves, with misplaced entries and a lock held by a second process,
 * and the last one aims a marker at a checkpoint.
 */
#include "internal/remote/outbound/mutation_coordinator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/remote/outbound/obligation_store.h"
#include "internal/remote/outbound/test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Builds an event whose security fields form a complete generation, so that Begin copies them into
// the marker's target. A test wanting an incomplete one spoils a field afterwards.
plugin::proto::RemoteEvent Event(std::string id) {
  plugin::proto::RemoteEvent ev;
  ev.NamespaceID = "ns-1";
  ev.ArtifactID = "artifact-1";
  ev.EventID = std::move(id);
  // Upper-case hex is accepted here and decodes to 32 bytes of 0xaa. The head hash of a checkpoint
  // obligation is stricter: BindCheckpointTarget refuses the same text.
  ev.EventHash = std::string(64, 'A');
  ev.AccessGeneration = 3;
  ev.AccessSetHash.fill(0x11);
  ev.SecurityBarrierID.fill(0x22);
  ev.SecurityGeneration = 4;
  ev.KeyMode = "namespace-key-v1";
  ev.KeyVersion = 1;
  return ev;
}

// Leaves KeyVersion at its default, because a "recipient-wrap-v2" epoch with version 1 is refused
// as an invalid cutover. Two calls with different generations differ in that field alone.
securityepoch::SecurityEpoch Epoch(uint64_t generation) {
  securityepoch::SecurityEpoch e;
  e.CoordinatorGeneration = generation;
  e.AccessGeneration = 8;
  e.AccessSetHash.fill(0x44);
  e.BarrierID.fill(0x55);
  e.KeyMode = "recipient-wrap-v2";
  return e;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // Only the path is set; the folder does not exist until an operation first writes a marker,
  // which ArgumentRefusals relies on.
  void SetUp() override { c_.Root = dir_.Join("rescan-markers"); }
  RemoteRescanMarkerV1 Marker(std::string_view scope = "ns-1") {
    auto got = c_.Snapshot(scope);
    EXPECT_TRUE(got.has_value() && got->Found);
    // A failed lookup returns a default marker after recording the failure, so the caller's
    // comparisons go on without reading an empty result.
    return got ? got->Marker : RemoteRescanMarkerV1{};
  }
  void BeginComplete(std::string_view scope = "ns-1") {
    auto m = c_.Begin(scope, Event("e"));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that Complete
    // succeeded. The same reading applies to Close and the Require calls below.
    ASSERT_FALSE(m->Complete());
  }
  // Stands for an append cut short after Begin: the lock is released but the marker stays dirty
  // with the mutation bit. The id lets a test tell which event became the target.
  void BeginClose(std::string_view scope = "ns-1", std::string id = "e") {
    auto m = c_.Begin(scope, Event(std::move(id)));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_FALSE(m->Close());
  }

  torvelin::testing::TempDir dir_;
  RemoteMutationCoordinator c_;
};

TEST_F(CoordinatorTest, BeginThenCompleteLeavesACleanScopeClean) {
  BeginComplete();
  RemoteRescanMarkerV1 m = Marker();
  EXPECT_EQ(m.State, "clean");
  EXPECT_EQ(m.ReasonFlags, 0u);
  EXPECT_EQ(m.MutationGeneration, 1u);
  EXPECT_EQ(m.CompletedGeneration, 1u);
  // The first Begin on a fresh scope leaves sequence 2 and Complete writes once more, giving 3.
  EXPECT_EQ(m.RecordSequence, 3u);
  EXPECT_FALSE(*c_.IsDirty("ns-1"));
  EXPECT_TRUE(c_.ListDirty()->empty());
}

TEST_F(CoordinatorTest, BeginThenCloseLeavesTheScopeDirtyWithTheEventAsTarget) {
  // The empty scope and "account" are one scope, so both names must find the same marker and the
  // listing must hold it once.
  BeginClose("");
  EXPECT_TRUE(*c_.IsDirty(""));
  EXPECT_TRUE(*c_.IsDirty("account"));
  auto dirty = c_.ListDirty();
  ASSERT_TRUE(dirty.has_value());
  ASSERT_EQ(dirty->size(), 1u);
  const RemoteRescanMarkerV1& m = (*dirty)[0].Marker;
  EXPECT_EQ(m.ScopeID, "account");
  EXPECT_EQ(m.ReasonFlags, kRescanReasonMutation);
  EXPECT_EQ(m.TargetArtifactID, "artifact-1");
  EXPECT_EQ(m.TargetBranchID, "main");
  EXPECT_EQ(m.TargetEventID, "e");
  Bytes32 aa;
  aa.fill(0xaa);
  EXPECT_EQ(m.TargetEventHash, aa);
  EXPECT_EQ(m.TargetSecurityGeneration, 4u);
  EXPECT_EQ(m.TargetKeyVersion, 1u);

  // A second mutation keeps the first target.
  BeginClose("", "later");
  // The generation rises to 2 although the target stays at "e". The earliest unsettled event is
  // kept, while the higher generation still stops a recovery based on generation 1.
  EXPECT_EQ(Marker("account").TargetEventID, "e");
  EXPECT_EQ(Marker("account").MutationGeneration, 2u);
}

TEST_F(CoordinatorTest, AnEventWithoutACompleteGenerationLeavesOnlyItsIdentity) {
  plugin::proto::RemoteEvent ev = Event("e");
  ev.KeyVersion = 0;  // namespace key without a version: not a recovery generation
  ev.EventHash = "not hex";
  // Begin tolerates both faults: the hash becomes zero and the whole security generation is
  // dropped, including the access generation 3 that was valid by itself.
  auto m = c_.Begin("ns-1", ev);
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE(m->Close());
  RemoteRescanMarkerV1 got = Marker();
  EXPECT_EQ(got.TargetAccessGeneration, 0u);
  EXPECT_EQ(got.TargetSecurityGeneration, 0u);
  EXPECT_TRUE(got.TargetKeyMode.empty());
  EXPECT_EQ(got.TargetEventID, "e");
  EXPECT_EQ(got.TargetEventHash, Bytes32{});

  // The bad hash and missing key version are still set but were accepted above, so the refusal
  // comes from the 513-byte id.
  ev.EventID = std::string(513, 'x');
  auto refused = c_.Begin("ns-2", ev);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrMarkerInvalid));
  EXPECT_FALSE(*c_.IsDirty("ns-2"));  // the lock was released: this does not wait
}

// The state table: each row runs its steps on a fresh scope and checks the marker after the last.
TEST_F(CoordinatorTest, StateTable) {
  using Step = std::function<std::string(RemoteMutationCoordinator&, const std::string&)>;
  auto begin_complete = [](auto& c, const std::string& s) {
    auto m = c.Begin(s, Event("e"));
    // The two tests read in opposite senses: a true result means Begin succeeded, while a true
    // error means Complete failed.
    return m ? (m->Complete() ? "error" : "ok") : "error";
  };
  auto begin_close = [](auto& c, const std::string& s) {
    auto m = c.Begin(s, Event("e"));
    return m ? (m->Close() ? "error" : "ok") : "error";
  };
  auto require = [](auto& c, const std::string& s) {
    return std::string(c.RequireCheckpoint(s) ? "error" : "ok");
  };
  auto cutover = [](auto& c, const std::string& s) {
    return std::string(c.RequireSecurityCutover(s, Epoch(9)) ? "error" : "ok");
  };
  // Makes a step for a given generation. "no" is a regular answer, meaning the scope is not clean
  // for that generation, and is kept apart from "error".
  auto recover = [](uint64_t g) {
    return Step([g](auto& c, const std::string& s) {
      auto r = c.CompleteRecovery(s, g);
      return r ? (*r ? "yes" : "no") : "error";
    });
  };
  auto satisfy = [](uint64_t g) {
    return Step([g](auto& c, const std::string& s) {
      auto r = c.SatisfyCheckpoint(s, g);
      return r ? (*r ? "yes" : "no") : "error";
    });
  };
  struct Case {
    const char* Name;
    std::vector<Step> Steps;
    std::string Last;  // what the last step answered
    const char* State;
    // The reason bits add up: 1 for a mutation, 2 for an owed checkpoint, 4 for a security
    // cutover. A cutover followed by a mutation therefore gives 5.
    uint32_t Bits;
    uint64_t Mutation, Completed, Sequence;
  };
  // In the overtaken row, two closed mutations leave generation 2 and sequence 3; recover(1)
  // answers "no" and the sequence stays 3, so nothing was written. In the satisfied-then-recovered
  // row, require leaves sequence 2, satisfy(1) makes it 3 and recover(1) makes it 4, with the
  // completed generation now 1.
  const Case cases[] = {
      {"clean, begin, complete", {begin_complete}, "ok", "clean", 0, 1, 1, 3},
      {"dirty, begin, complete: unchanged but the sequence",
       {begin_close, begin_complete},
       "ok",
       "dirty",
       1,
       2,
       0,
       4},
      {"checkpoint required, then a mutation",
       {require, begin_complete},
       "ok",
       "dirty",
       3,
       2,
       0,
       4},
      {"checkpoint required twice writes once", {require, require}, "ok", "dirty", 2, 1, 0, 2},
      {"cutover twice with one epoch writes once", {cutover, cutover}, "ok", "dirty", 4, 1, 0, 2},
      {"recovery at the current generation", {begin_close, recover(1)}, "yes", "clean", 0, 1, 1, 3},
      {"recovery overtaken by a newer mutation",
       {begin_close, begin_close, recover(1)},
       "no",
       "dirty",
       1,
       2,
       0,
       3},
      {"recovery while a checkpoint is owed", {require, recover(1)}, "no", "dirty", 2, 1, 0, 2},
      {"recovery of a clean marker at its generation",
       {begin_complete, recover(1)},
       "yes",
       "clean",
       0,
       1,
       1,
       3},
      {"recovery of a clean marker ahead of it: no write",
       {begin_complete, recover(2)},
       "no",
       "clean",
       0,
       1,
       1,
       3},
      {"checkpoint satisfied, then recovered",
       {require, satisfy(1), recover(1)},
       "yes",
       "clean",
       0,
       1,
       1,
       4},
      {"satisfied leaves the marker dirty",
       {begin_close, require, satisfy(2)},
       "yes",
       "dirty",
       1,
       2,
       0,
       4},
      {"satisfaction of an older generation",
       {require, begin_close, satisfy(1)},
       "no",
       "dirty",
       3,
       2,
       0,
       3},
      {"satisfaction without a checkpoint owed",
       {begin_close, satisfy(1)},
       "no",
       "dirty",
       1,
       1,
       0,
       2},
      {"cutover then a mutation", {cutover, begin_complete}, "ok", "dirty", 5, 2, 0, 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The rows share one coordinator and folder, so each needs its own scope for its counts to
    // start afresh.
    const std::string scope = "scope-" + std::to_string(n++);
    std::string last;
    for (const Step& step : c.Steps) last = step(c_, scope);
    EXPECT_EQ(last, c.Last);
    RemoteRescanMarkerV1 m = Marker(scope);
    EXPECT_EQ(m.State, c.State);
    EXPECT_EQ(m.ReasonFlags, c.Bits);
    EXPECT_EQ(m.MutationGeneration, c.Mutation);
    EXPECT_EQ(m.CompletedGeneration, c.Completed);
    EXPECT_EQ(m.RecordSequence, c.Sequence);
  }
}

// Unlike a later mutation, which keeps the first target, a cutover replaces it: the event fields
// are emptied because the marker now aims at an epoch.
TEST_F(CoordinatorTest, ACutoverAimsAtTheEpochAndClearsTheTargetEvent) {
  BeginClose();
  ASSERT_FALSE(c_.RequireSecurityCutover("ns-1", Epoch(9)));
  RemoteRescanMarkerV1 m = Marker();
  EXPECT_EQ(m.TargetSecurityGeneration, 9u);
  EXPECT_EQ(m.TargetAccessGeneration, 8u);
  EXPECT_EQ(m.TargetKeyMode, "recipient-wrap-v2");
  EXPECT_TRUE(m.TargetEventID.empty());
  EXPECT_TRUE(m.TargetArtifactID.empty());
  EXPECT_EQ(m.TargetEventHash, Bytes32{});
  // Another epoch writes again.
  ASSERT_FALSE(c_.RequireSecurityCutover("ns-1", Epoch(10)));
  EXPECT_EQ(Marker().MutationGeneration, 3u);

  securityepoch::SecurityEpoch bad = Epoch(11);
  bad.KeyVersion = 1;
  EXPECT_TRUE(base::Is(c_.RequireSecurityCutover("ns-1", bad), ErrRescanInvalidCutover));
  // A bad scope is reported here as an invalid cutover, whereas Begin reports
  // ErrMarkerInvalidScope for the same kind of text.
  EXPECT_TRUE(base::Is(c_.RequireSecurityCutover("a\nb", Epoch(11)), ErrRescanInvalidCutover));
  EXPECT_TRUE(base::Is(c_.RequireSecurityCutover("ns-1", {}), ErrRescanInvalidCutover));
}

TEST_F(CoordinatorTest, ArgumentRefusals) {
  EXPECT_TRUE(base::Is(c_.Begin(std::string(257, 's'), Event("e")).error(), ErrMarkerInvalidScope));
  EXPECT_TRUE(base::Is(c_.Begin("a\rb", Event("e")).error(), ErrMarkerInvalidScope));
  // The scope has no marker yet, but the answer is not ErrMarkerCorrupt: generation 0 is refused
  // before the marker matters.
  EXPECT_TRUE(base::Is(c_.CompleteRecovery("ns-1", 0).error(), ErrRescanInvalidCompletion));
  EXPECT_TRUE(base::Is(c_.SatisfyCheckpoint("ns-1", 0).error(), ErrRescanInvalidSatisfaction));
  // No folder and no marker: nothing is created.
  EXPECT_TRUE(base::Is(c_.CompleteRecovery("ns-1", 1).error(), ErrMarkerCorrupt));
  EXPECT_FALSE(*c_.IsDirty("ns-1"));
  EXPECT_FALSE(c_.Snapshot("ns-1")->Found);
  EXPECT_NE(::access(c_.Root.c_str(), F_OK), 0);
  // A coordinator without a Root is an error, while a Root whose folder does not exist yet simply
  // lists nothing.
  RemoteMutationCoordinator none;
  EXPECT_TRUE(base::Is(none.ListDirty().error(), ErrRescanUnavailable));
  EXPECT_TRUE(c_.ListDirty()->empty());
}

TEST_F(CoordinatorTest, AMutationEndsOnce) {
  auto m = c_.Begin("ns-1", Event("e"));
  ASSERT_TRUE(m.has_value());
  ASSERT_FALSE(m->Complete());
  EXPECT_TRUE(base::Is(m->Complete(), ErrRescanTransactionClosed));
  // Close after Complete succeeds and does nothing, which lets the destructor call it
  // unconditionally. The sequence of 3 checked below confirms that no later call wrote.
  EXPECT_FALSE(m->Close());
  RemoteMutation empty;
  EXPECT_TRUE(base::Is(empty.Complete(), ErrRescanTransactionClosed));
  EXPECT_FALSE(empty.Close());
  EXPECT_EQ(Marker().RecordSequence, 3u);
}

TEST_F(CoordinatorTest, ListDirtyRefusesStrayAndMisplacedMarkers) {
  BeginClose("ns-1");
  BeginComplete("ns-0");
  // A directory with a marker's suffix and a half-built marker file must both be passed over, as
  // must the clean ns-0, leaving ns-1 alone in the list.
  ASSERT_EQ(::mkdir((c_.Root + "/x.marker").c_str(), 0700), 0);
  WriteFileOrDie(c_.Root + "/" + MarkerFileName("ns-9") + std::string(kMarkerBuildSuffix),
                 std::string(8192, '\0'));
  auto listed = c_.ListDirty();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);

  const std::string stray = c_.Root + "/stray.marker";
  WriteFileOrDie(stray, "0123456789");
  EXPECT_TRUE(base::Is(c_.ListDirty().error(), ErrRescanUnsafeEntry));
  ASSERT_EQ(::unlink(stray.c_str()), 0);
  // The link leads to a good marker and is refused all the same.
  ASSERT_EQ(::symlink((c_.Root + "/" + MarkerFileName("ns-1")).c_str(), stray.c_str()), 0);
  EXPECT_TRUE(base::Is(c_.ListDirty().error(), ErrRescanUnsafeEntry));
  ASSERT_EQ(::unlink(stray.c_str()), 0);

  const std::string moved = c_.Root + "/" + MarkerFileName("ns-7");
  // The record inside still names ns-1. The listing notices that the file name does not belong to
  // that scope, and a direct lookup of ns-7 notices that the record is for another scope.
  ASSERT_EQ(::rename((c_.Root + "/" + MarkerFileName("ns-1")).c_str(), moved.c_str()), 0);
  EXPECT_TRUE(base::Is(c_.ListDirty().error(), ErrRescanBindingMismatch));
  EXPECT_TRUE(base::Is(c_.IsDirty("ns-7").error(), ErrMarkerScopeMismatch));
  ASSERT_EQ(::unlink(moved.c_str()), 0);

  // The same zero bytes were ignored under the build suffix; under a real marker name they fail
  // the whole listing.
  WriteFileOrDie(moved, std::string(8192, '\0'));
  EXPECT_TRUE(base::Is(c_.ListDirty().error(), ErrMarkerBothSlotsInvalid));
}

// An outside process holding the scope's lock file (flock(1)) makes Begin wait 10 s and fail
// with the lock's time-out, leaving the marker as it was.
TEST_F(CoordinatorTest, ALockHeldByAnotherProcessTimesOutAndLeavesTheMarker) {
  BeginComplete();
  const std::string path = c_.Root + "/" + MarkerFileName("ns-1");
  const std::string before = ReadFileOrDie(path);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);  // flock and its command in one group, ended together below
    ::dup2(ready[1], 1);
    ::close(ready[0]);
    ::execl("/usr/bin/flock", "flock", "-x", (path + ".lock").c_str(), "-c",
            "echo held; exec sleep 60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[5] = {};
  // "held" and its newline make 5 bytes. The parent has closed its own write end, so if flock
  // cannot start, the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], buf, 5), 5);  // the lock is held once flock runs its command
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  auto m = c_.Begin("ns-1", Event("e"));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the holder is killed and reaped, so a failure here leaves no process behind
  // with the lock.
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "filelock: timeout");
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_EQ(ReadFileOrDie(path), before);
}

}  // namespace
}  // namespace torvelin::remote::outbound

namespace torvelin::remote::outbound {
namespace {

class BindTest : public CoordinatorTest {};

TEST_F(BindTest, AVerifiedCheckpointOfTheMarkersGenerationBecomesItsTarget) {
  RemoteCheckpointObligationV1 o = testutil::RequestObligation();
  testutil::Prepare(o);
  testutil::Commit(o, "verified");
  o.BranchID = "main";
  o.CheckpointHeadEventID = "checkpoint-head";
  o.CheckpointHeadHash = testutil::Digest('7');

  EXPECT_TRUE(base::Is(c_.BindCheckpointTarget(o).error(), ErrMarkerCorrupt));  // no marker
  BeginClose();  // generation 1, no checkpoint owed
  // False means a well-formed obligation that does not fit the marker, here because no checkpoint
  // is owed. A malformed obligation gives ErrRescanInvalidTarget instead.
  EXPECT_FALSE(*c_.BindCheckpointTarget(o));
  ASSERT_FALSE(c_.RequireCheckpoint("ns-1"));  // generation 2
  EXPECT_FALSE(*c_.BindCheckpointTarget(o));   // made for generation 1
  o.MarkerGeneration = 2;
  const uint64_t seq = Marker().RecordSequence;
  ASSERT_TRUE(*c_.BindCheckpointTarget(o));
  RemoteRescanMarkerV1 m = Marker();
  // Binding writes one record but leaves the mutation generation at 2 and both reason bits set, so
  // a recovery or satisfaction based on generation 2 still matches.
  EXPECT_EQ(m.RecordSequence, seq + 1);
  EXPECT_EQ(m.ReasonFlags, kRescanReasonMutation | kRescanReasonCheckpoint);
  EXPECT_EQ(m.MutationGeneration, 2u);
  EXPECT_EQ(m.TargetEventID, "checkpoint-head");
  EXPECT_EQ(base::HexEncode(m.TargetEventHash), testutil::Digest('7'));
  EXPECT_EQ(base::HexEncode(m.TargetAccessSetHash), testutil::Digest('1'));
  EXPECT_EQ(m.TargetSecurityGeneration, 4u);

  struct Case {
    const char* Name;
    void (*Edit)(RemoteCheckpointObligationV1&);
  };
  const Case refusals[] = {
      {"committed, not verified", [](auto& x) { x.CheckpointState = "committed"; }},
      {"no branch", [](auto& x) { x.BranchID.clear(); }},
      {"head hash in upper case", [](auto& x) { x.CheckpointHeadHash = std::string(64, 'A'); }},
      {"marker generation 0", [](auto& x) { x.MarkerGeneration = 0; }},
      {"recipient wraps with version 1", [](auto& x) { x.KeyMode = "recipient-wrap-v2"; }},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.Name);
    // Each row spoils one field in a copy of the obligation that was just accepted, so the refusal
    // can only come from that edit.
    RemoteCheckpointObligationV1 bad = o;
    c.Edit(bad);
    EXPECT_TRUE(base::Is(c_.BindCheckpointTarget(bad).error(), ErrRescanInvalidTarget));
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
