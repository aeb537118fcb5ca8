/*
 * Runs recovery and checkpoint sealing against real stores of two devices in one account, where
 * device A does the sealing and device B imports the outcome. Except for the digest test, which
 * needs no device, a test commits events, builds a request with the helpers of Pair, spoils a
 * field where a refusal is wanted, and runs the call. It then checks the obligations, the events
 * captured from emit or the materialized event, and in several cases what the receiving store
 * makes of them. Replays and checkpoints share the idea of a generation, which the helpers derive
 * from the account and not from A's roster provider, so a test can let the two drift apart.
 */
#include "internal/remote/bridge/remote_recovery.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/remote/bridge/inbound_test_util.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::bridge {
namespace {

using remote::wire::testutil::NewAccount;
using testutil::InboundDevice;
using testutil::MemoryText;

// Two devices of one account: A recovers, B receives what A re-seals.
struct Pair {
  // signed_mode also becomes RequireEnvelopeV2. The registry is null, so every project passes and
  // no test here depends on project routing.
  explicit Pair(bool signed_mode = true)
      : Account(NewAccount({"dev-a", "dev-b"})),
        A(Tmp.Join("a"), Account, "dev-a", signed_mode),
        B(Tmp.Join("b"), Account, "dev-b", signed_mode),
        Recovery(RemoteRecoveryConfig{&A.Store, nullptr, signed_mode, &A.Providers}) {}

  // Computed from Account on each call. Replacing the snapshot in A.Rosters leaves this value as
  // it was, which is how a test gets a marker older than the roster.
  RemoteRecoveryGeneration Generation() const {
    return GenerationOf(testutil::AccountSnapshot(Account));
  }
  // An event of A's store authored by another device.
  tcf::Event CommitAs(const std::string& device, const std::string& kind, const std::string& id,
                      const std::string& text) {
    const std::string self = A.ID;
    // The commit takes its author from A.ID, so the ID is swapped for this one call and put back
    // before returning. Left swapped, later commits of A would count as another device's.
    A.ID = device;
    tcf::Event e = A.Commit(kind, id, MemoryText(text));
    A.ID = self;
    return e;
  }
  // Carries no anchors, which means the relay has committed nothing and replay starts at the first
  // event of each branch. Tests add anchors or damage single fields afterwards.
  RemoteRecoveryRequest Request(const tcf::Event& target) const {
    RemoteRecoveryRequest r;
    r.ScopeID = "account";
    r.Generation = Generation();
    r.Target = {target.ArtifactID, "main", target.EventID, target.Hash};
    return r;
  }
  RemoteRecoveryAnchor Anchor(const tcf::Event& e) const {
    return {e.ArtifactID, "main", e.EventID, e.Hash, Generation()};
  }
  // Emitted holds only the latest run. The empty error returned from emit reports a successful
  // append, so the run goes on to the next event.
  RemoteRecoveryRun Rebuild(const RemoteRecoveryRequest& r) {
    Emitted.clear();
    return Recovery.Rebuild(base::Background(), r, [this](const OutboundEvent& e) {
      Emitted.push_back(e);
      return base::Error{};
    });
  }

  // Declaration order matters from here to Recovery: the devices are built from Tmp and Account,
  // and Recovery keeps pointers into A. A Pair must therefore stay where it was constructed.
  torvelin::testing::TempDir Tmp;
  remote::wire::testutil::Account Account;
  InboundDevice A;
  InboundDevice B;
  RemoteRecovery Recovery;
  std::vector<OutboundEvent> Emitted;
};

// One "reason@artifact:head " per obligation, with a trailing space, in result order. Comparing
// the whole string checks order, count and content at once; no obligations give an empty string.
std::string Reasons(const RemoteRecoveryResult& r) {
  std::string out;
  for (const RemoteCheckpointObligation& o : r.Obligations) {
    out += o.Reason + "@" + o.ArtifactID + ":" + o.HeadEventID + " ";
  }
  return out;
}

TEST(CheckpointGenerationTest, DigestOfAFixedGenerationMatchesPython) {
  RemoteRecoveryGeneration g;
  g.AccessGeneration = 7;
  for (size_t i = 0; i < 32; ++i) {
    g.AccessSetHash[i] = static_cast<uint8_t>(i);
    // Runs from 0xf0 down to 0xd1, sharing no byte with the access hash (0x00 to 0x1f), so
    // exchanging the two fields would change the digest.
    g.SecurityBarrierID[i] = static_cast<uint8_t>(0xf0 - i);
  }
  // The largest uint64 value. A detour through a signed integer or a double would print other
  // digits in the JSON and break the match.
  g.SecurityGeneration = 18446744073709551615ull;
  g.KeyMode = "namespace-key-v1";
  g.KeyVersion = 3;
  auto digest = RemoteCheckpointGenerationDigest(g);
  ASSERT_TRUE(digest.has_value());
  // An independent computation of the same digest. The JSON has no spaces and keeps the field
  // order, and the outer hash covers the hex text of the inner one, not its 32 raw bytes.
  const std::string script =
      "import hashlib,json\n"
      "j=json.dumps({'access_generation':7,'access_hash':bytes(range(32)).hex(),"
      "'security_generation':18446744073709551615,"
      "'security_barrier':bytes(0xf0-i for i in range(32)).hex(),"
      "'key_mode':'namespace-key-v1','key_version':3},separators=(',',':'))\n"
      "s=hashlib.sha256(b'torvelin/security-generation/v1\\0'+j.encode()).hexdigest()\n"
      "print(hashlib.sha256(b'torvelin/checkpoint-generation/v1\\0'+s.encode()).hexdigest())\n";
  torvelin::testing::TempDir tmp;
  torvelin::testing::WriteFileOrDie(tmp.Join("g.py"), script);
  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand("/usr/bin/python3 " + tmp.Join("g.py"), &out), 0);
  // Python's print ends the line, hence the added newline.
  EXPECT_EQ(*digest + "\n", out);

  // Each field moves it; an invalid generation has none.
  std::vector<RemoteRecoveryGeneration> moved(6, g);
  moved[0].AccessGeneration = 8;
  moved[1].AccessSetHash[31] ^= 1;
  moved[2].SecurityGeneration = 1;
  moved[3].SecurityBarrierID[0] ^= 1;
  moved[4] = g;
  // Mode and version have to change together: recipient wraps demand version 0, and keeping 3
  // would make the generation invalid instead of merely different.
  moved[4].KeyMode = "recipient-wrap-v2";
  moved[4].KeyVersion = 0;
  moved[5].KeyVersion = 4;
  for (const RemoteRecoveryGeneration& m : moved) {
    auto other = RemoteCheckpointGenerationDigest(m);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *digest);
  }
  RemoteRecoveryGeneration bad = g;
  bad.KeyVersion = 0;  // namespace keys start at 1
  auto refused = RemoteCheckpointGenerationDigest(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteCheckpointUnavailable));
}

// The events after the anchor go again, in log order, on the live lane, and the other device
// opens and applies them.
TEST(OutboundRecoveryTest, ReplaysAfterTheAnchorAndTheReceiverAppliesThem) {
  Pair p;
  const std::string id = tcf::NewID();
  const tcf::Event e1 = p.A.Commit(tcf::kKindMemory, id, MemoryText("one"));
  // B gets e1 the ordinary way first, so the parent of the replayed e2 is already there when the
  // replay arrives.
  for (const InboundResult& r : p.B.Receive(p.A.Forward(id))) ASSERT_FALSE(r.Err);
  const tcf::Event e2 = p.A.Commit(tcf::kKindMemory, id, MemoryText("two"));
  const tcf::Event e3 = p.A.Commit(tcf::kKindMemory, id, MemoryText("three"));
  RemoteRecoveryRequest req = p.Request(e3);
  req.Target.EventHash = base::ToUpper(e3.Hash);  // upper case is accepted
  req.Anchors = {p.Anchor(e1)};
  const RemoteRecoveryRun run = p.Rebuild(req);
  ASSERT_FALSE(run.Err) << run.Err.Message();
  EXPECT_EQ(Reasons(run.Result), "");
  // e1 is the anchor and stays out; e2 and e3 go. Complete is still false, because it is reserved
  // for runs that had nothing to re-seal.
  EXPECT_EQ(run.Result.Rebuilt, 2);
  EXPECT_FALSE(run.Result.Complete);
  ASSERT_EQ(p.Emitted.size(), 2u);
  EXPECT_EQ(p.Emitted[0].EventID, e2.EventID);
  EXPECT_EQ(p.Emitted[1].EventID, e3.EventID);
  EXPECT_EQ(p.Emitted[1].ParentHash, e2.Hash);
  // Sequences count from 1 over the whole log, not from the anchor: e2 is the second of three
  // events, so it gets 2.
  EXPECT_EQ(p.Emitted[0].Sequence, 2u);
  EXPECT_EQ(p.Emitted[0].Lane, "live");
  EXPECT_EQ(p.Emitted[0].SecurityGeneration, p.Generation().SecurityGeneration);
  for (const InboundResult& r : p.B.Receive(p.Emitted)) {
    EXPECT_EQ(r.Outcome, ImportOutcome::kApplied) << r.Err.Message();
  }
  auto head = p.B.Store.HeadHash(tcf::kKindMemory, id);
  ASSERT_TRUE(head.has_value());
  // Re-sealing changes the envelope and not the event, so B ends on the very hash A committed.
  EXPECT_EQ(*head, e3.Hash);

  // Anchored at the head: nothing to do.
  req.Anchors = {p.Anchor(e3)};
  const RemoteRecoveryRun none = p.Rebuild(req);
  EXPECT_TRUE(none.Result.Complete);
  EXPECT_EQ(none.Result.Rebuilt, 0);
}

// What cannot be replayed becomes obligations, per artifact in ID order, then the target's, then
// those of anchors whose artifact is gone.
TEST(OutboundRecoveryTest, ObligationsComeInOrder) {
  Pair p;
  const std::string conflicted = tcf::NewID();
  const std::string anchored = tcf::NewID();
  const std::string foreign = tcf::NewID();
  const tcf::Event c1 = p.A.Commit(tcf::kKindMemory, conflicted, MemoryText("c1"));
  // Marks the artifact as conflicted, which stops its replay altogether: c1 is A's own event and
  // has no anchor, yet it is not emitted.
  p.A.Providers.Conflict(conflicted);
  const tcf::Event a1 = p.A.Commit(tcf::kKindMemory, anchored, MemoryText("a1"));
  const tcf::Event f1 = p.A.Commit(tcf::kKindMemory, foreign, MemoryText("f1"));
  const tcf::Event f2 = p.CommitAs("dev-b", tcf::kKindMemory, foreign, "f2");
  const tcf::Event f3 = p.A.Commit(tcf::kKindMemory, foreign, MemoryText("f3"));
  RemoteRecoveryRequest req = p.Request(f3);
  // Only the ID is spoiled. The hash stays well formed, so the request is accepted and the target
  // is found missing later.
  req.Target.EventID = "gone";  // the target was compacted away
  RemoteRecoveryAnchor missing = p.Anchor(a1);
  // The artifact exists but its log does not hold this event, so the point to resume from is
  // unknown and the branch is not replayed.
  missing.CanonicalEventID = "compacted";
  RemoteRecoveryAnchor elsewhere = p.Anchor(a1);
  // An artifact the store does not have. With no log to take a head from, the obligation names the
  // anchor's own event, a1.
  elsewhere.ArtifactID = tcf::NewID();
  req.Anchors = {missing, elsewhere};
  const RemoteRecoveryRun run = p.Rebuild(req);
  ASSERT_FALSE(run.Err) << run.Err.Message();
  // The first three entries follow the order in which the IDs were created. The target's entry
  // shows "gone" as its head, copied from the request, although the branch's real head is f3.
  const std::string want = std::string("artifact-conflict-unresolved@") + conflicted + ":" +
                           c1.EventID + " durable-anchor-compacted-or-missing@" + anchored + ":" +
                           a1.EventID + " canonical-parent-unavailable@" + foreign + ":" +
                           f3.EventID + " marker-target-compacted-or-missing@" + foreign + ":gone" +
                           " anchored-artifact-unavailable@" + elsewhere.ArtifactID + ":" +
                           a1.EventID + " ";
  EXPECT_EQ(Reasons(run.Result), want);
  // f1 went (no anchor, no parent); f2 is another device's and never goes; f3 names it.
  ASSERT_EQ(p.Emitted.size(), 1u);
  EXPECT_EQ(p.Emitted[0].EventID, f1.EventID);
  EXPECT_NE(f2.EventID, f3.EventID);
}

TEST(OutboundRecoveryTest, RefusedRequestsAndUnavailableSealAuthority) {
  Pair p;
  const std::string id = tcf::NewID();
  const tcf::Event e1 = p.A.Commit(tcf::kKindMemory, id, MemoryText("one"));
  RemoteRecoveryRequest req = p.Request(e1);
  // A malformed marker is not an error: the run answers with one obligation that names neither
  // artifact nor head.
  req.Target.EventHash.pop_back();  // 63 characters
  RemoteRecoveryRun run = p.Rebuild(req);
  EXPECT_FALSE(run.Err);
  EXPECT_EQ(Reasons(run.Result), "marker-authority-incomplete@: ");
  req = p.Request(e1);
  req.Anchors = {p.Anchor(e1), p.Anchor(e1)};
  EXPECT_EQ(p.Rebuild(req).Err.Message(), "remote recovery: duplicate anchor");
  req.Anchors = {p.Anchor(e1)};
  // The account scope uses recipient wraps, whose key version must be 0, so 1 makes the anchor's
  // generation invalid.
  req.Anchors[0].Generation.KeyVersion = 1;
  EXPECT_EQ(p.Rebuild(req).Err.Message(), "remote recovery: invalid generation-bound anchor");

  // The roster moved past the marker's generation: the branch needs a checkpoint.
  RosterSnapshot moved = testutil::AccountSnapshot(p.Account);
  // Only A's provider sees the new coordinator generation; Request still carries the old one, so
  // the marker is out of date.
  moved.CoordinatorGeneration += 1;
  p.A.Rosters.Set("account", moved);
  run = p.Rebuild(p.Request(e1));
  EXPECT_EQ(Reasons(run.Result),
            "generation-or-seal-authority-unavailable@" + id + ":" + e1.EventID + " ");
  // Calls the sealing step directly to see the error that Rebuild turns into an obligation.
  auto prepared =
      p.Recovery.PrepareSeal(base::Background(), *p.A.Store.ReadArtifact(tcf::kKindMemory, id),
                             {true, "", 0}, p.Generation());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Message(), "remote recovery: marker generation is no longer current");

  // Signed mode off: no seal authority at all.
  Pair legacy(false);
  const tcf::Event l1 = legacy.A.Commit(tcf::kKindMemory, id, MemoryText("one"));
  run = legacy.Rebuild(legacy.Request(l1));
  EXPECT_EQ(Reasons(run.Result),
            "generation-or-seal-authority-unavailable@" + id + ":" + l1.EventID + " ");
}

TEST(OutboundRecoveryTest, AnOversizedEventNeedsACheckpointAndOtherBranchesGoOn) {
  Pair p;
  std::mt19937 rng(94);
  // 4 MiB of random bytes become 8 MiB of hex text. Being random, they could not be compressed
  // much below 4 MiB, and the fixed seed keeps each run the same.
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string big = tcf::NewID();
  const std::string small = tcf::NewID();
  const tcf::Event b1 = p.A.Commit(tcf::kKindMemory, big, MemoryText(base::HexEncode(noise)));
  const tcf::Event s1 = p.A.Commit(tcf::kKindMemory, small, MemoryText("small"));
  // The target lies in the small artifact, yet the big one is visited too: a rebuild covers the
  // scope, not just the target's branch.
  const RemoteRecoveryRun run = p.Rebuild(p.Request(s1));
  EXPECT_EQ(Reasons(run.Result), "live-path-unavailable@" + big + ":" + b1.EventID + " ");
  ASSERT_EQ(p.Emitted.size(), 1u);
  EXPECT_EQ(p.Emitted[0].EventID, s1.EventID);
}

// A checkpoint of each kind, sealed from A's head, is accepted by B's import: the receiver's
// alignment check holds for heads sealed as themselves as well as for a conversation's state.
TEST(RemoteCheckpointTest, ACheckpointOfEachKindImportsAtAReceiver) {
  Pair p;
  struct Case {
    const char* Kind;
    base::RawJSON Payload;
  };
  const Case cases[] = {
      {tcf::kKindMemory, MemoryText("milk")},
      {tcf::kKindSkill, *tcf::EncodePayload(tcf::SkillPayload{tcf::kFormatSkillMD, "# Skill"})},
      {tcf::kKindTool, *tcf::EncodePayload(tcf::ToolPayload{"mcp.json", R"({"command":"ls"})"})},
      {tcf::kKindConversation, base::RawJSON{tcf::testutil::Full({"hi", "there"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    const std::string id = tcf::NewID();
    // Two commits give the head a parent and sequence 2. B receives neither, so the checkpoint has
    // to stand on its own.
    p.A.Commit(c.Kind, id, c.Payload);
    const tcf::Event head = p.A.Commit(c.Kind, id, c.Payload);
    // The empty branch is normalised and the upper-case hash accepted; the checkpoint below
    // carries the hash in lower case.
    RemoteCheckpointMaterializeRequest req{
        "account", id, "", c.Kind, 3, base::ToUpper(head.Hash), p.Generation()};
    auto m = p.Recovery.MaterializeCheckpoint(base::Background(), req);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    const OutboundEvent& e = m->Event;
    // The wire ID combines the head's ID with the sealing device, so checkpoints of one head by
    // two devices get different IDs.
    EXPECT_EQ(e.EventID, RetainedWireEventID(head.EventID, "dev-a"));
    EXPECT_EQ(e.Lane, "retained");
    EXPECT_EQ(e.CheckpointCoverage, 3u);
    EXPECT_EQ(e.CheckpointGeneration, *RemoteCheckpointGenerationDigest(p.Generation()));
    EXPECT_EQ(e.CheckpointAlignmentHash, head.Hash);
    EXPECT_EQ(e.Sequence, 2u);
    EXPECT_EQ(m->HeadHash, head.Hash);
    const std::vector<InboundResult> got = p.B.Receive({e});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].Err) << got[0].Err.Message();
    EXPECT_EQ(got[0].Outcome, ImportOutcome::kApplied);
  }
}

// A device whose conversation head is a baseline taken from the other device's checkpoint (the
// head is an event that device wrote) still answers with a checkpoint of its own, sealed under
// its own identity, and the other device takes it. Rows: the state was new to A, or A held a
// prefix of it.
TEST(RemoteCheckpointTest, AHeadTakenFromTheOtherDevicesCheckpointIsSealedAsThisDevicesOwn) {
  struct Case {
    const char* Name;
    std::vector<std::string> HeldByA;
  };
  const Case cases[] = {{"new to A", {}}, {"A held a prefix", {"hi"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Pair p;
    RemoteRecovery b_recovery(RemoteRecoveryConfig{&p.B.Store, nullptr, true, &p.B.Providers});
    const std::string id = tcf::NewID();
    if (!c.HeldByA.empty()) {
      p.A.Commit(tcf::kKindConversation, id, base::RawJSON{tcf::testutil::Full(c.HeldByA)});
    }
    p.B.Commit(tcf::kKindConversation, id, base::RawJSON{tcf::testutil::Full({"hi", "there"})});
    // The empty alignment hash accepts whatever head is current, which lets the same request serve
    // both devices.
    const RemoteCheckpointMaterializeRequest req{
        "account", id, "main", tcf::kKindConversation, 2, "", p.Generation()};
    auto from_b = b_recovery.MaterializeCheckpoint(base::Background(), req);
    ASSERT_TRUE(from_b.has_value()) << from_b.error().Message();
    const std::vector<InboundResult> taken = p.A.Receive({from_b->Event});
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_FALSE(taken[0].Err) << taken[0].Err.Message();
    auto head = p.A.Store.LastEventByBranch(tcf::kKindConversation, id, "main");
    ASSERT_TRUE(head && head->Found);
    // Confirms the setup: A's head must really be B's event, or the rest would only repeat the
    // ordinary case. Rebuild would skip such an event, while a checkpoint may be sealed from it.
    ASSERT_EQ(head->Header.Provenance.DeviceID, "dev-b");

    auto from_a = p.Recovery.MaterializeCheckpoint(base::Background(), req);
    ASSERT_TRUE(from_a.has_value()) << from_a.error().Message();
    EXPECT_EQ(from_a->Event.Origin, "dev-a");
    EXPECT_EQ(from_a->Event.EventID, RetainedWireEventID(head->Header.EventID, "dev-a"));
    EXPECT_EQ(from_a->Event.CheckpointAlignmentHash, head->Header.Hash);
    const std::vector<InboundResult> back = p.B.Receive({from_a->Event});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].Err) << back[0].Err.Message();
    // B wrote this state itself, so finding it already present is as good a result as applying it.
    EXPECT_TRUE(back[0].Outcome == ImportOutcome::kApplied ||
                back[0].Outcome == ImportOutcome::kAlreadyPresent)
        << static_cast<int>(back[0].Outcome);
  }
}

TEST(RemoteCheckpointTest, RefusalsAndTheSupersededGeneration) {
  Pair p;
  const std::string id = tcf::NewID();
  const tcf::Event head = p.A.Commit(tcf::kKindMemory, id, MemoryText("milk"));
  // The empty kind, empty hash and default generation each switch off their check, so a row fails
  // only through its own edit.
  const RemoteCheckpointMaterializeRequest good{"account", id, "main", "", 1, "", {}};
  struct Case {
    const char* Name;
    std::function<void(RemoteCheckpointMaterializeRequest&)> Edit;
    const char* Want;
  };
  const Case cases[] = {
      {"no coverage", [](auto& r) { r.Coverage = 0; }, "remote checkpoint: unavailable"},
      {"no scope", [](auto& r) { r.ScopeID.clear(); }, "remote checkpoint: unavailable"},
      {"another scope", [](auto& r) { r.ScopeID = remote::wire::testutil::kNamespaceID; },
       "remote checkpoint: unavailable"},
      {"63 characters", [&](auto& r) { r.ExpectedAlignmentHash = head.Hash.substr(1); },
       "remote checkpoint: unavailable"},
      {"another head", [](auto& r) { r.ExpectedAlignmentHash = std::string(64, 'a'); },
       "remote checkpoint: unavailable"},
      {"another kind", [](auto& r) { r.Kind = tcf::kKindSkill; }, "remote checkpoint: unavailable"},
      {"key version moved",
       [&](auto& r) {
         r.Generation = p.Generation();
         // Mode and version change together so that the generation stays valid. Version 1 under
         // recipient wraps would be invalid, and an invalid generation is not compared at all.
         r.Generation.KeyMode = "namespace-key-v1";
         r.Generation.KeyVersion = 1;
       },
       "remote checkpoint: generation superseded"},
      {"the current generation", [&](auto& r) { r.Generation = p.Generation(); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy for each row keeps edits from adding up.
    RemoteCheckpointMaterializeRequest r = good;
    c.Edit(r);
    auto m = p.Recovery.MaterializeCheckpoint(base::Background(), r);
    if (c.Want == nullptr) {
      EXPECT_TRUE(m.has_value()) << m.error().Message();
      continue;
    }
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.Want);
  }
  // Comes after the table, whose rows need a readable roster. The provider's own text does not
  // appear in the message, but the error still matches ErrRemoteCheckpointUnavailable.
  p.A.Rosters.Fail(base::NewError("roster store locked"));
  auto m = p.Recovery.MaterializeCheckpoint(base::Background(), good);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "remote checkpoint: unavailable: verified roster unavailable");
  EXPECT_TRUE(base::Is(m.error(), ErrRemoteCheckpointUnavailable));
}

}  // namespace
}  // namespace torvelin::remote::bridge
