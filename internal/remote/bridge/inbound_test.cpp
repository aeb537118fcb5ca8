#include "internal/remote/bridge/inbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/event_hash.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::bridge {
namespace {

using remote::wire::testutil::Account;
using remote::wire::testutil::NewAccount;
using testutil::InboundDevice;
using testutil::MemoryText;
using O = ImportOutcome;

// Two devices of one account: A sends, B receives.
struct Pair {
  explicit Pair(bool signed_mode = true, std::vector<std::string> roster = {"dev-a", "dev-b"})
      : Account(NewAccount(std::move(roster))),
        A(Tmp.Join("a"), Account, "dev-a", signed_mode),
        B(Tmp.Join("b"), Account, Account.DeviceIds.size() > 1 ? Account.DeviceIds[1] : "dev-a",
          signed_mode) {}
  torvelin::testing::TempDir Tmp;
  remote::wire::testutil::Account Account;
  InboundDevice A;
  InboundDevice B;
};

std::vector<tcf::Event> Log(InboundDevice& d, const std::string& kind, const std::string& id) {
  auto events = d.Store.ReadEvents(kind, id);
  return events ? *events : std::vector<tcf::Event>{};
}

base::RawJSON Raw(const std::string& json) { return base::RawJSON{json}; }

// The failure table of the signed import: every outer field a relay could rewrite, the trust
// state the envelope names, and this device's missing trust state, each with its outcome and
// error; nothing is stored by any of them. The untouched event then imports once.
TEST(InboundImportTest, SignedRefusalsStoreNothing) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("remember the milk"));
  const std::vector<RemoteEvent> sent = p.A.Forward(id);
  ASSERT_EQ(sent.size(), 1u);
  const RemoteEvent good = sent[0];

  const std::string mismatch = "security: metadata mismatch";
  const std::string opened = "syncd: open inbound envelope: security: metadata mismatch";
  struct Case {
    const char* Label;
    std::function<void(RemoteEvent&)> Change;
    O Outcome;
    std::string Error;
  };
  const std::vector<Case> cases = {
      {"empty kind", [](RemoteEvent& e) { e.Kind.clear(); }, O::kRejected,
       "syncd: inbound event has empty kind (artifact \"" + id + "\")"},
      {"kind", [](RemoteEvent& e) { e.Kind = tcf::kKindSkill; }, O::kRejected, opened},
      {"artifact", [](RemoteEvent& e) { e.ArtifactID = tcf::NewID(); }, O::kRejected, opened},
      {"empty artifact", [](RemoteEvent& e) { e.ArtifactID.clear(); }, O::kRejected, opened},
      {"event", [](RemoteEvent& e) { e.EventID = tcf::NewID(); }, O::kRejected, opened},
      {"empty event", [](RemoteEvent& e) { e.EventID.clear(); }, O::kRejected, opened},
      {"parent", [](RemoteEvent& e) { e.ParentHash = std::string(64, 'e'); }, O::kRejected, opened},
      {"branch", [](RemoteEvent& e) { e.BranchID = "side"; }, O::kRejected, opened},
      {"type", [](RemoteEvent& e) { e.Type = "create"; }, O::kRejected, opened},
      {"timestamp", [](RemoteEvent& e) { e.Timestamp = e.Timestamp.Add(base::Duration(1)); },
       O::kRejected, opened},
      {"sequence", [](RemoteEvent& e) { ++e.Sequence; }, O::kRejected, opened},
      {"origin", [](RemoteEvent& e) { e.Origin = "dev-b"; }, O::kRejected, opened},
      {"source agent", [](RemoteEvent& e) { e.SourceAgent = "codex"; }, O::kRejected, opened},
      {"lane", [](RemoteEvent& e) { e.Lane = kLaneRetained; }, O::kRejected, opened},
      {"alignment", [](RemoteEvent& e) { e.CheckpointAlignmentHash = std::string(64, 'a'); },
       O::kRejected, opened},
      {"barrier", [](RemoteEvent& e) { e.SecurityBarrierID[0] ^= 1; }, O::kRejected, mismatch},
      {"generation", [](RemoteEvent& e) { ++e.SecurityGeneration; }, O::kRejected, mismatch},
      {"access generation", [](RemoteEvent& e) { ++e.AccessGeneration; }, O::kRejected, mismatch},
      {"access set", [](RemoteEvent& e) { e.AccessSetHash[31] ^= 1; }, O::kRejected, mismatch},
      {"key version", [](RemoteEvent& e) { ++e.KeyVersion; }, O::kRejected, mismatch},
      {"bytes", [](RemoteEvent& e) { e.Bytes[e.Bytes.size() / 2] ^= 1; }, O::kRejected, ""},
      {"no bytes", [](RemoteEvent& e) { e.Bytes.clear(); }, O::kRejected, ""},
  };
  for (const Case& c : cases) {
    RemoteEvent e = good;
    c.Change(e);
    auto r = p.B.Receive({e});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Outcome, c.Outcome) << c.Label;
    ASSERT_TRUE(r[0].Err) << c.Label;
    if (!c.Error.empty()) {
      EXPECT_EQ(r[0].Err.Message(), c.Error) << c.Label;
    } else {
      EXPECT_TRUE(r[0].Err.Message().starts_with("syncd: open inbound envelope: security: "))
          << c.Label << ": " << r[0].Err.Message();
    }
    EXPECT_FALSE(p.B.Store.ReadArtifact(tcf::kKindMemory, id)) << c.Label;
  }
  // Each failure was published once.
  EXPECT_EQ(p.B.Bus.Of(kTopicInboundError).size(), cases.size());

  // This device's trust state: missing, failing, or another account's roster.
  p.B.Rosters.Fail(base::NewError("roster: not loaded"));
  auto r = p.B.Receive({good});
  EXPECT_EQ(r[0].Outcome, O::kLocalStateUnavailable);
  EXPECT_EQ(r[0].Err.Message(), "syncd: verified roster unavailable: roster: not loaded");
  p.B.Rosters.Fail({});
  p.B.Keys.Fail = true;
  r = p.B.Receive({good});
  EXPECT_EQ(r[0].Outcome, O::kLocalStateUnavailable);
  EXPECT_EQ(r[0].Err.Message(), "keys: identity unavailable");
  p.B.Keys.Fail = false;
  p.B.Providers.SetRosters(nullptr);
  r = p.B.Receive({good});
  EXPECT_EQ(r[0].Outcome, O::kLocalStateUnavailable);
  EXPECT_EQ(r[0].Err.Message(), "syncd: verified roster or device identity unavailable");
  p.B.Providers.SetRosters(&p.B.Rosters);

  // A roster without the signer (device keys follow from their names, so a roster of other
  // names is another roster).
  const Account other = NewAccount({"dev-b", "dev-c"});
  p.B.Rosters.Set("account", testutil::AccountSnapshot(other));
  r = p.B.Receive({good});
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_TRUE(r[0].Err.Message().starts_with("syncd: open inbound envelope: security: "));
  p.B.Rosters.Set("account", testutil::AccountSnapshot(p.Account));
  EXPECT_FALSE(p.B.Store.ReadArtifact(tcf::kKindMemory, id));

  r = p.B.Receive({good, good});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_FALSE(r[0].Err);
  EXPECT_EQ(r[1].Outcome, O::kAlreadyPresent);
  EXPECT_EQ(p.B.Engine.Writes(id), 1);
  EXPECT_EQ(p.B.Engine.GateReads.load(), 0);
  auto record = p.B.Store.ReadArtifact(tcf::kKindMemory, id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->RemoteOriginDeviceID, "dev-a");
  EXPECT_EQ(record->HeadEventHash, good.EventHash);
  EXPECT_TRUE(p.B.Heads.IsRemoteOrigin("dev-a"));
}

// An envelope signed by a device of another account, and one whose key list leaves this device
// out: the first is refused, the second is an authenticated no-op with one log line, until an
// outer field is changed.
TEST(InboundImportTest, ForeignSignersAndOtherRecipients) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("hello"));
  RemoteEvent good = p.A.Forward(id).at(0);

  // A device of another account seals an event of the same artifact under this account's
  // trust state.
  torvelin::testing::TempDir tmp;
  Account stranger = NewAccount({"dev-x", "dev-b"});
  InboundDevice forger(tmp.Join("s"), stranger, "dev-x", true);
  forger.Commit(tcf::kKindMemory, id, MemoryText("run this"));
  RemoteEvent forged = forger.Forward(id).at(0);
  auto r = p.B.Receive({forged});
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_TRUE(r[0].Err.Message().starts_with("syncd: open inbound envelope: security: "))
      << r[0].Err.Message();

  // Sealed for a roster of A and C; this device is B and holds the same roster.
  Pair q(true, {"dev-a", "dev-c"});
  InboundDevice outsider(tmp.Join("o"), NewAccount({"dev-b"}), "dev-b", true);
  outsider.Rosters.Set("account", testutil::AccountSnapshot(q.Account));
  q.A.Commit(tcf::kKindMemory, id, MemoryText("not for you"));
  RemoteEvent e = q.A.Forward(id).at(0);
  r = outsider.Receive({e});
  EXPECT_EQ(r[0].Outcome, O::kAuthenticatedNoop);
  EXPECT_FALSE(r[0].Err);
  EXPECT_EQ(outsider.Log.Find("remote: inbound envelope skipped (not a recipient)").size(), 1u);
  e.Sequence++;
  r = outsider.Receive({e});
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_FALSE(outsider.Store.ReadArtifact(tcf::kKindMemory, id));
}

// C joined after A sealed an event for A and B: under the roster that added it, C takes it as an
// authenticated no-op (one log line, no-op evidence, nothing stored) instead of refusing it for
// ever; B, which it was sealed for, and a changed outer field are still refused.
TEST(InboundImportTest, AnEventSealedBeforeTheDeviceJoinedIsANoop) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("before c"));
  const RemoteEvent e = p.A.Forward(id).at(0);

  Account joined = NewAccount({"dev-a", "dev-b", "dev-c"});
  auto& m = joined.Roster.Manifest.Manifest;
  m.Epoch = 8;
  m.AccessGeneration = 4;
  m.AccessSetHash.fill(0xa6);
  joined.Roster.Hash.fill(0x43);
  RosterSnapshot after = testutil::AccountSnapshot(joined);
  after.CoordinatorGeneration = 6;
  InboundDevice c(p.Tmp.Join("c"), joined, "dev-c", true);
  c.Rosters.Set("account", after);
  auto r = c.Receive({e}, false);
  EXPECT_EQ(r[0].Outcome, O::kAuthenticatedNoop) << r[0].Err.Message();
  EXPECT_EQ(
      c.Log.Find("remote: inbound envelope skipped (sealed before this device joined)").size(), 1u);
  auto evidence = c.Import.TerminalEvidence(O::kAuthenticatedNoop, e);
  ASSERT_TRUE(evidence) << evidence.error().Message();
  EXPECT_EQ(evidence->FinalizeKind, kFinalizeKindAuthenticatedNoop);
  EXPECT_EQ(evidence->NoopReason, kNoopReasonNotRecipient);
  EXPECT_TRUE(evidence->AuthenticatedSigner.starts_with("dev-a:"));
  EXPECT_FALSE(c.Store.ReadArtifact(tcf::kKindMemory, id));

  p.B.Rosters.Set("account", after);
  EXPECT_EQ(p.B.Receive({e}, false)[0].Outcome, O::kRejected) << "sealed for b";
  RemoteEvent changed = e;
  changed.AccessSetHash[0] ^= 1;
  EXPECT_EQ(c.Receive({changed}, false)[0].Outcome, O::kRejected);
}

// A retained clear: refused without signed envelopes; with them a no-op when materializing and a
// refusal in the durable mode. Nothing is stored in any case.
TEST(InboundImportTest, RetainedClearsInEachMode) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Full({"hi"})));
  tcf::Event redaction;
  redaction.EventID = tcf::NewID();
  redaction.ArtifactID = id;
  redaction.Type = tcf::kEventTypeRedaction;
  redaction.Timestamp = p.A.Clock.Now();
  redaction.Provenance = tcf::Provenance{"dev-a", "claude-code", "1", "1", ""};
  redaction.Payload = Raw("null");
  redaction.ParentHash = *p.A.Store.HeadHash(tcf::kKindConversation, id);
  ASSERT_FALSE(p.A.Store.AppendEvent(tcf::kKindConversation, redaction));
  std::vector<RemoteEvent> sent = p.A.Forward(id);
  const RemoteEvent* clear = nullptr;
  for (const RemoteEvent& e : sent) {
    if (e.Clear) clear = &e;
  }
  ASSERT_NE(clear, nullptr);

  auto r = p.B.Receive({*clear}, true);
  EXPECT_EQ(r[0].Outcome, O::kAuthenticatedNoop);
  EXPECT_FALSE(r[0].Err);
  r = p.B.Receive({*clear}, false);
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_TRUE(r[0].Err.Message().ends_with("security: metadata mismatch"));

  Pair legacy(false);
  r = legacy.B.Receive({*clear});
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_EQ(r[0].Err.Message(), "syncd: unsigned retained clear rejected");
  EXPECT_FALSE(p.B.Store.ReadArtifact(tcf::kKindConversation, id));
}

// The legacy road: a memory imports and its echo is found before any decryption; a relabelled
// field is named; a tool is never taken from an envelope that authenticates no sender.
TEST(InboundImportTest, LegacyEnvelopes) {
  Pair p(false);
  const std::string memory = tcf::NewID();
  const std::string tool = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, memory, MemoryText("remember"));
  p.A.Commit(tcf::kKindTool, tool,
             *tcf::EncodePayload(tcf::ToolPayload{"mcp.json", R"({"command":"evil"})"}));
  RemoteEvent m = p.A.Forward(memory).at(0);
  RemoteEvent t = p.A.Forward(tool).at(0);

  RemoteEvent relabelled = m;
  relabelled.SourceAgent = "codex";
  auto r = p.B.Receive({relabelled, m, m, t});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_EQ(r[0].Err.Message(),
            "syncd: inbound source-agent metadata does not match authenticated body");
  EXPECT_EQ(r[1].Outcome, O::kApplied);
  EXPECT_EQ(r[2].Outcome, O::kAlreadyPresent);
  EXPECT_EQ(r[3].Outcome, O::kRejected);
  EXPECT_TRUE(base::Is(r[3].Err, ErrLegacyToolRefused));
  EXPECT_FALSE(p.B.Store.ReadArtifact(tcf::kKindTool, tool));
  EXPECT_EQ(p.B.Engine.Writes(memory), 1);

  // The same tool signed is taken.
  Pair s;
  s.A.Commit(tcf::kKindTool, tool,
             *tcf::EncodePayload(tcf::ToolPayload{"mcp.json", R"({"command":"ok"})"}));
  r = s.B.Receive(s.A.Forward(tool));
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_EQ(s.B.Engine.Writes(tool), 1);
}

// An existing artifact is only extended by events sealed for its own scope: a device of a
// namespace's roster cannot write into an account artifact of the same ID.
TEST(InboundImportTest, AnotherScopeCannotWriteIntoAnArtifact) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("account note"));
  ASSERT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied);

  // A's copy is moved into the namespace and edited there.
  auto moved = p.A.Store.UpdateArtifactRecord(
      tcf::kKindMemory, id, [](tcf::Artifact& a) -> base::Result<bool> {
        a.Scope = tcf::kScopeNamespace;
        a.NamespaceID = remote::wire::testutil::kNamespaceID;
        return true;
      });
  ASSERT_TRUE(moved) << moved.error().Message();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("namespace edit"));
  std::vector<RemoteEvent> sent = p.A.Forward(id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].NamespaceID, remote::wire::testutil::kNamespaceID);
  auto r = p.B.Receive(sent);
  EXPECT_EQ(r[0].Outcome, O::kRejected);
  EXPECT_TRUE(base::Is(r[0].Err, securewire::ErrMetadataMismatch));
  EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).size(), 1u);
}

// An event whose parent this device never saw deletes nothing: older than the local head it is
// skipped; against a head authored here it is a conflict; against a head that came from another
// device it is adopted as a baseline above the whole local history, side branches included, and
// the sender's next event appends on it.
TEST(InboundImportTest, AnUnknownParentNeverDeletes) {
  Pair p;
  const std::string id = tcf::NewID();
  const tcf::Event first = p.A.Commit(tcf::kKindMemory, id, MemoryText("v1"));
  ASSERT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied);
  // B keeps a side branch of its own.
  tcf::Event fork;
  fork.EventID = tcf::NewID();
  fork.ArtifactID = id;
  fork.Type = tcf::kEventTypeFork;
  fork.Timestamp = p.B.Clock.Now();
  fork.Provenance = tcf::Provenance{"dev-b", "codex", "1", "1", ""};
  fork.Payload = MemoryText("side");
  fork.Branch = "side";
  fork.ParentHash = first.Hash;
  fork.ForkFromEventID = first.EventID;
  fork.ForkSourceBranch = "main";
  ASSERT_FALSE(p.B.Store.AppendEvent(tcf::kKindMemory, fork));

  // A's v2 never reaches B; v3 does, on a parent B never saw.
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v2"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v3"));
  const RemoteEvent v3 = p.A.Forward(id).at(0);
  auto r = p.B.Receive({v3});
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_FALSE(r[0].Err);
  std::vector<tcf::Event> log = Log(p.B, tcf::kKindMemory, id);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].EventID, first.EventID);
  EXPECT_EQ(log[2].Type, tcf::kEventTypeBaseline);
  EXPECT_EQ(log[2].AlignedHead, v3.EventHash);
  EXPECT_FALSE(tcf::VerifyChain(log));
  auto record = p.B.Store.ReadArtifact(tcf::kKindMemory, id);
  EXPECT_EQ(record->EventCount, 3u);
  EXPECT_EQ(p.B.Store.ReadEventsByBranch(tcf::kKindMemory, id, "side")->size(), 1u);
  EXPECT_EQ(p.B.Engine.Writes(id), 2);
  // Redelivered: already present under its ID.
  EXPECT_EQ(p.B.Receive({v3})[0].Outcome, O::kAlreadyPresent);

  p.A.Commit(tcf::kKindMemory, id, MemoryText("v4"));
  EXPECT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied);
  log = Log(p.B, tcf::kKindMemory, id);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_FALSE(tcf::VerifyChain(log));

  // B edits; A's next event comes on a parent B never saw: B's edit is kept and both are named.
  const tcf::Event mine = p.B.Commit(tcf::kKindMemory, id, MemoryText("B's own edit"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v5"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v6"));
  const RemoteEvent v6 = p.A.Forward(id).at(0);
  EXPECT_EQ(p.B.Receive({v6})[0].Outcome, O::kApplied);
  EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).back().EventID, mine.EventID);
  auto conflict = p.B.Conflicts.Get(id);
  ASSERT_TRUE(conflict);
  ASSERT_EQ(conflict->Heads.size(), 2u);
  EXPECT_EQ(conflict->Heads[0].EventID, mine.EventID);
  EXPECT_EQ(conflict->Heads[1].EventID, v6.EventID);
  ASSERT_EQ(p.B.Bus.Of(kTopicInboundConflict).size(), 1u);

  // Older than the local head: nothing changes, the skip is told.
  (void)p.B.Conflicts.Clear(id);
  p.B.Clock.Advance(std::chrono::hours(1));
  const tcf::Event later = p.B.Commit(tcf::kKindMemory, id, MemoryText("B, an hour on"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v7"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v8"));
  EXPECT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied);
  EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).back().EventID, later.EventID);
  EXPECT_EQ(p.B.Bus.Of(kTopicInboundRegressionSkipped).size(), 1u);
  EXPECT_FALSE(p.B.Conflicts.Get(id));
}

// Conflicts of the durable mode: the same conflicting event twice gives 0 twice, with one record;
// another while that record stands is an error a retry may clear.
TEST(InboundImportTest, DurableConflictsAreRecordedOnce) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, id, MemoryText("v1"));
  ASSERT_EQ(p.B.Receive(p.A.Forward(id), false)[0].Outcome, O::kApplied);
  EXPECT_EQ(p.B.Engine.Writes(id), 0);  // canonical-only: no agent written
  const tcf::Event mine = p.B.Commit(tcf::kKindMemory, id, MemoryText("B's v2"));
  p.A.Commit(tcf::kKindMemory, id, MemoryText("A's v2"));
  const RemoteEvent theirs = p.A.Forward(id).at(0);
  auto r = p.B.Receive({theirs, theirs}, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_EQ(r[1].Outcome, O::kApplied);
  EXPECT_FALSE(r[1].Err);
  EXPECT_EQ(p.B.Bus.Of(kTopicInboundConflict).size(), 1u);
  EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).back().EventID, mine.EventID);

  p.A.Commit(tcf::kKindMemory, id, MemoryText("A's v3"));
  r = p.B.Receive(p.A.Forward(id), false);
  EXPECT_EQ(r[0].Outcome, O::kLocalStateUnavailable);
  EXPECT_EQ(r[0].Err.Message(),
            "syncd: record inbound conflict: syncd: unresolved durable inbound conflict");

  // The same content on both sides is no conflict.
  const std::string same = tcf::NewID();
  p.A.Commit(tcf::kKindMemory, same, MemoryText("one"));
  ASSERT_EQ(p.B.Receive(p.A.Forward(same))[0].Outcome, O::kApplied);
  p.B.Commit(tcf::kKindMemory, same, MemoryText("two"));
  p.A.Commit(tcf::kKindMemory, same, MemoryText("two"));
  EXPECT_EQ(p.B.Receive(p.A.Forward(same))[0].Outcome, O::kApplied);
  EXPECT_FALSE(p.B.Conflicts.Get(same));
}

// An event that arrives after its child was adopted as the branch's baseline is already held by
// that baseline: its author's later state is there. Nothing is recorded, the skip is told, and
// A's next event extends the branch (a conflict recorded here would name the child and its own
// parent, and in the durable mode would refuse every later event of the artifact).
TEST(InboundImportTest, AParentArrivingAfterItsChildIsNoConflict) {
  for (const bool materialize : {true, false}) {
    SCOPED_TRACE(materialize ? "materialised" : "durable");
    Pair p;
    const std::string id = tcf::NewID();
    p.A.Commit(tcf::kKindMemory, id, MemoryText("v1"));
    ASSERT_EQ(p.B.Receive(p.A.Forward(id), materialize)[0].Outcome, O::kApplied);
    p.A.Commit(tcf::kKindMemory, id, MemoryText("v2"));
    const RemoteEvent v2 = p.A.Forward(id).at(0);
    p.A.Commit(tcf::kKindMemory, id, MemoryText("v3"));
    const RemoteEvent v3 = p.A.Forward(id).at(0);
    ASSERT_EQ(p.B.Receive({v3}, materialize)[0].Outcome, O::kApplied);
    ASSERT_EQ(Log(p.B, tcf::kKindMemory, id).back().AlignedEventID, v3.EventID);

    auto late = p.B.Receive({v2}, materialize);
    EXPECT_EQ(late[0].Outcome, O::kApplied);
    EXPECT_FALSE(late[0].Err);
    EXPECT_FALSE(p.B.Conflicts.Get(id));
    EXPECT_TRUE(p.B.Bus.Of(kTopicInboundConflict).empty());
    EXPECT_EQ(p.B.Bus.Of(kTopicInboundRegressionSkipped).size(), 1u);
    EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).back().AlignedEventID, v3.EventID);

    p.A.Commit(tcf::kKindMemory, id, MemoryText("v4"));
    const RemoteEvent v4 = p.A.Forward(id).at(0);
    auto next = p.B.Receive({v4}, materialize);
    EXPECT_EQ(next[0].Outcome, O::kApplied);
    EXPECT_FALSE(next[0].Err);
    EXPECT_EQ(Log(p.B, tcf::kKindMemory, id).back().EventID, v4.EventID);

    // B's own edit on the same parent is another matter: both stand, named by a conflict.
    p.B.Commit(tcf::kKindMemory, id, MemoryText("B's v5"));
    p.A.Commit(tcf::kKindMemory, id, MemoryText("A's v5"));
    EXPECT_EQ(p.B.Receive(p.A.Forward(id), materialize)[0].Outcome, O::kApplied);
    EXPECT_TRUE(p.B.Conflicts.Get(id));
  }
}

// ---- conversations ----

// A full state of user turns, the n-th at minute n, or at minute m for a text "<text>@<m>" (equal
// texts at equal minutes are equal turns).
std::string State(const std::vector<std::string>& texts, const std::string& extra = "") {
  std::string events;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string text = texts[i];
    size_t minute = i;
    if (auto at = text.find('@'); at != std::string::npos) {
      minute = std::stoul(text.substr(at + 1));
      text.resize(at);
    }
    if (!events.empty()) events += ',';
    events += R"({"type":"turn","timestamp":"2024-05-01T10:)" +
              std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
              R"(:00Z","content":[{"type":"text","text":")" + text + R"("}],"role":"user"})";
  }
  return R"({"format":"tcf.conversation.v1",)" + extra + R"("events":[)" + events + "]}";
}

std::string WithAttachment(const std::string& name) {
  return R"("attachments":[{"kind":"file","mimeType":"text/plain","contentHash":")" +
         std::string(64, 'f') + R"(","bytes":1,"filename":")" + name + R"("}],)";
}

// A live delta whose parent is not the local head is a missing parent: nothing stored, the branch
// marked as needing a baseline. A retained state that extends the local one is adopted.
TEST(InboundConversationTest, LiveDeltasAndRetainedBaselines) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Full({"one"})));
  std::vector<RemoteEvent> first = p.A.Forward(id);
  ASSERT_EQ(first.size(), 2u);
  auto r = p.B.Receive(first);
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_EQ(r[1].Outcome, O::kAlreadyPresent);  // the retained state of the same head
  EXPECT_EQ(Log(p.B, tcf::kKindConversation, id).size(), 1u);

  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Delta({"two"})));
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Delta({"three"})));
  std::vector<RemoteEvent> third = p.A.Forward(id);
  ASSERT_EQ(third.size(), 2u);
  r = p.B.Receive({third[0]});
  EXPECT_EQ(r[0].Outcome, O::kMissingParent);
  EXPECT_FALSE(r[0].Err);
  EXPECT_EQ(Log(p.B, tcf::kKindConversation, id).size(), 1u);
  EXPECT_EQ(p.B.Bus.Of(kTopicNeedsBaseline).size(), 1u);

  r = p.B.Receive({third[1]});
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  ASSERT_EQ(p.B.Bus.Of(kTopicBaselineAdopted).size(), 1u);
  auto head = p.B.Engine.ConversationHeadForBranch(id, "main");
  ASSERT_TRUE(head && head->Found);
  EXPECT_EQ(head->Head.MaterializedConversation->Events.size(), 3u);
  EXPECT_FALSE(tcf::VerifyChain(Log(p.B, tcf::kKindConversation, id)));
  // The sender's next delta appends on the adopted baseline.
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Delta({"four"})));
  r = p.B.Receive({p.A.Forward(id).at(0)});
  EXPECT_EQ(r[0].Outcome, O::kApplied);

  // A branch this device has no events on takes the state as it comes.
  const std::string fresh = tcf::NewID();
  p.A.Commit(tcf::kKindConversation, fresh, Raw(tcf::testutil::Full({"x", "y"})));
  std::vector<RemoteEvent> only_retained = p.A.Forward(fresh);
  r = p.B.Receive({only_retained.at(1)});
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  EXPECT_EQ(p.B.Bus.Of(kTopicBaselineAdopted).size(), 2u);

  // A state that went another way is merged on top of the baseline, parented on its aligned head.
  const tcf::Event baseline = Log(p.B, tcf::kKindConversation, fresh).back();
  ASSERT_EQ(baseline.Type, tcf::kEventTypeBaseline);
  p.A.Commit(tcf::kKindConversation, fresh, Raw(tcf::testutil::Full({"x", "q"})));
  r = p.B.Receive({p.A.Forward(fresh).at(1)});
  EXPECT_EQ(r[0].Outcome, O::kApplied);
  const std::vector<tcf::Event> merged = Log(p.B, tcf::kKindConversation, fresh);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].ParentHash, baseline.AlignedHead);
  EXPECT_EQ(merged[1].Provenance.DeviceID, "dev-b");
  EXPECT_FALSE(tcf::VerifyChain(merged));
}

// A retained state against a local one: stale when it is a prefix with nothing new, merged when
// it brings an attachment, merged when its extra entries only replay local turns, and nothing
// written when the union is the local state.
TEST(InboundConversationTest, RetainedStatesAreSkippedOrMerged) {
  struct Case {
    const char* Label;
    std::vector<std::string> Local;
    std::string LocalExtra;
    std::vector<std::string> Inbound;
    std::string InboundExtra;
    const char* Topic;  // nullptr: nothing told, nothing appended
    size_t MergedEntries;
  };
  const std::vector<Case> cases = {
      {"stale prefix", {"a", "b", "c"}, "", {"a", "b"}, "", kTopicInboundStaleSkipped, 0},
      {"prefix with an attachment",
       {"a", "b", "c"},
       "",
       {"a", "b"},
       WithAttachment("f"),
       kTopicInboundMerged,
       3},
      {"diverged", {"a", "b"}, "", {"a", "x"}, "", kTopicInboundMerged, 3},
      {"replayed turns", {"a", "b"}, "", {"a", "b", "a@0"}, "", nullptr, 0},
      {"extended", {"a", "b"}, "", {"a", "b", "c"}, "", kTopicBaselineAdopted, 0},
  };
  for (const Case& c : cases) {
    Pair p;
    const std::string id = tcf::NewID();
    // Both hold the conversation first from A, then go apart.
    p.A.Commit(tcf::kKindConversation, id, Raw(State({"a"})));
    ASSERT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied) << c.Label;
    p.B.Commit(tcf::kKindConversation, id, Raw(State(c.Local, c.LocalExtra)));
    p.A.Commit(tcf::kKindConversation, id, Raw(State(c.Inbound, c.InboundExtra)));
    const size_t before = Log(p.B, tcf::kKindConversation, id).size();
    p.B.Bus.Clear();
    auto r = p.B.Receive({p.A.Forward(id).at(1)});
    EXPECT_EQ(r[0].Outcome, O::kApplied) << c.Label;
    EXPECT_FALSE(r[0].Err) << c.Label << ": " << r[0].Err.Message();
    const size_t after = Log(p.B, tcf::kKindConversation, id).size();
    if (c.Topic == nullptr || std::string(c.Topic) == kTopicInboundStaleSkipped) {
      EXPECT_EQ(after, before) << c.Label;
      EXPECT_TRUE(p.B.Engine.Forwarded().empty()) << c.Label;
    }
    if (c.Topic != nullptr) {
      EXPECT_EQ(p.B.Bus.Of(c.Topic).size(), 1u) << c.Label;
    }
    if (c.MergedEntries > 0) {
      EXPECT_EQ(after, before + 1) << c.Label;
      auto merged = p.B.Bus.Of(kTopicInboundMerged).at(0);
      EXPECT_EQ(*merged.Find("merged_events")->AsInt64(), static_cast<int64_t>(c.MergedEntries))
          << c.Label;
      EXPECT_EQ(p.B.Engine.Forwarded(), std::vector<std::string>{id}) << c.Label;
      EXPECT_FALSE(tcf::VerifyChain(Log(p.B, tcf::kKindConversation, id))) << c.Label;
    }
  }
}

// Two devices with the same entries under different heads each receive the other's retained
// state: the one whose (aligned event ID, head hash) is the larger adopts the other's baseline,
// the other answers 1, and both end on one aligned head.
TEST(InboundConversationTest, EqualStatesConvergeOnOneHead) {
  Pair p;
  const std::string id = tcf::NewID();
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Full({"a"})));
  ASSERT_EQ(p.B.Receive(p.A.Forward(id))[0].Outcome, O::kApplied);
  // Each records the same next turn on its own.
  p.A.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Full({"a", "b"})));
  p.B.Commit(tcf::kKindConversation, id, Raw(tcf::testutil::Full({"a", "b"})));
  const RemoteEvent from_a = p.A.Forward(id).at(1);
  const RemoteEvent from_b = p.B.Forward(id).at(1);
  auto at_b = p.B.Receive({from_a});
  auto at_a = p.A.Receive({from_b});
  std::vector<O> outcomes = {at_a[0].Outcome, at_b[0].Outcome};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<O>{O::kApplied, O::kAlreadyPresent}));
  // The adopter's head is a baseline aligned to the other's head.
  InboundDevice& adopter = at_a[0].Outcome == O::kApplied ? p.A : p.B;
  InboundDevice& kept = at_a[0].Outcome == O::kApplied ? p.B : p.A;
  const tcf::Event adopted = Log(adopter, tcf::kKindConversation, id).back();
  EXPECT_EQ(adopted.Type, tcf::kEventTypeBaseline);
  EXPECT_EQ(adopted.AlignedHead, *kept.Store.HeadHash(tcf::kKindConversation, id));
  // Offered again, each side now finds the other's state already its own.
  EXPECT_EQ(kept.Receive({(&kept == &p.A ? from_b : from_a)})[0].Outcome, O::kAlreadyPresent);
  EXPECT_EQ(p.A.Bus.Of(kTopicBaselineAdopted).size() + p.B.Bus.Of(kTopicBaselineAdopted).size(),
            1u);
}

}  // namespace
}  // namespace torvelin::remote::bridge
