// What a durable acknowledgement proves of each imported event, over real stores on two devices
// of one account, and the strict native write of finalisation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/conflicts/conflicts.h"
#include "internal/securewire/errors.h"
#include "internal/sync/conversation_heads.h"
#include "internal/sync/guard.h"
#include "internal/sync/inbound_bridge_test_util.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::syncd {
namespace {

using remote::bridge::ImportOutcome;
using remote::bridge::InboundCanonicalEvidence;
using remote::bridge::RemoteEvent;
using testutil::Device;
using torvelin::testing::TempDir;

base::RawJSON Memory(const std::string& text) {
  return *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, text});
}

tcf::Event Head(Device& d, const char* kind, const std::string& id) {
  auto last = d.Store->LastEvent(kind, id);
  EXPECT_TRUE(last && last->Found);
  return last ? last->Header : tcf::Event{};
}

// Counts the writes queued for a retry.
class DeferredCount : public DeferredWrites {
 public:
  void Defer(const DeferredWrite&) override { ++Count; }
  QueueState State(const std::string&, const std::string&) override { return {}; }
  void ScheduleDrain(const std::string&) override {}
  void ReopenForDestination(const std::string&) override {}
  std::atomic<int> Count = 0;
};

struct Pair {
  Pair(const std::function<void(Config&)>& tweak_b = nullptr)
      : Account(remote::wire::testutil::NewAccount({"dev-a", "dev-b"})),
        A(Tmp, "dev-a", Account),
        B(Tmp, "dev-b", Account, tweak_b) {}
  TempDir Tmp;
  remote::wire::testutil::Account Account;
  Device A;
  Device B;
};

TEST(InboundEvidenceTest, AppliedAndPresentEventsAreProvenByTheirStoredEvent) {
  Pair p;
  const std::string id = tcf::NewID();
  std::vector<RemoteEvent> sent = p.A.Change(tcf::kKindMemory, id, Memory("milk"));
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(p.B.Engine->ImportInboundCanonicalResults(sent),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  const tcf::Event stored = Head(p.B, tcf::kKindMemory, id);
  const InboundCanonicalEvidence want{"canonical_materialize", "memory", id, stored.EventID,
                                      stored.Hash};
  for (ImportOutcome o : {ImportOutcome::kApplied, ImportOutcome::kAlreadyPresent}) {
    auto e = p.B.Engine->CanonicalEvidenceForTerminalInbound(o, sent[0]);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(*e, want);
  }
  EXPECT_EQ(p.B.Agent->Writes(id), 0);

  // A live event whose hash is not the stored one proves nothing.
  RemoteEvent forged = sent[0];
  forged.EventHash = std::string(64, 'a');
  auto e = p.B.Engine->CanonicalEvidenceForInbound(forged);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), securewire::ErrMetadataMismatch);
  // Malformed outer fields.
  for (auto mutate : std::vector<std::function<void(RemoteEvent&)>>{
           [](RemoteEvent& r) { r.Kind = "note"; }, [](RemoteEvent& r) { r.ArtifactID.clear(); },
           [](RemoteEvent& r) { r.EventID.clear(); }}) {
    RemoteEvent bad = sent[0];
    mutate(bad);
    auto got = p.B.Engine->CanonicalEvidenceForInbound(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), securewire::ErrMetadataMismatch);
  }
}

// A delivery of two newer texts arrives while an older one is being written into B's agent: it
// is taken in once the write is done, not under it (taken in between, the file held a text older
// than its artifact's in step with it, and a write of another artifact into it merged the two).
TEST(InboundEvidenceTest, ADeliveryIsTakenInOnceAWriteOfItsKindIsDone) {
  Pair p;
  const std::string id = tcf::NewID();
  const std::vector<RemoteEvent> first = p.A.Change(tcf::kKindMemory, id, Memory("be brief"));
  std::vector<RemoteEvent> batch = p.A.Change(tcf::kKindMemory, id, Memory("ship on mondays"));
  const std::vector<RemoteEvent> last = p.A.Change(tcf::kKindMemory, id, Memory("ship on fridays"));
  batch.insert(batch.end(), last.begin(), last.end());
  ASSERT_EQ(p.B.Engine->ImportInboundCanonicalResults(first),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  std::future<std::vector<ImportOutcome>> delivery;
  std::string head_under_write;
  bool sent = false;
  p.B.Agent->DuringExport = [&] {
    if (std::exchange(sent, true)) return;
    delivery = std::async(std::launch::async,
                          [&] { return p.B.Engine->ImportInboundCanonicalResults(batch); });
    (void)delivery.wait_for(std::chrono::milliseconds(300));
    head_under_write = Head(p.B, tcf::kKindMemory, id).EventID;
  };
  p.B.Engine->MaterializeInboundArtifacts({id});
  p.B.Agent->DuringExport = nullptr;
  ASSERT_TRUE(delivery.valid());
  EXPECT_EQ(delivery.get(),
            (std::vector<ImportOutcome>{ImportOutcome::kApplied, ImportOutcome::kApplied}));
  EXPECT_EQ(head_under_write, first[0].EventID);
  EXPECT_EQ(Head(p.B, tcf::kKindMemory, id).EventID, last[0].EventID);
}

TEST(InboundEvidenceTest, AnEvent65DeepFallsBackToTheHeadExceptForALiveConversation) {
  Pair p;
  const std::string id = tcf::NewID();
  std::vector<RemoteEvent> relay;
  for (int i = 0; i < 65; ++i) {
    auto sent = p.A.Change(tcf::kKindMemory, id, Memory("v" + std::to_string(i)));
    relay.insert(relay.end(), sent.begin(), sent.end());
  }
  ASSERT_EQ(relay.size(), 65u);
  (void)p.B.Engine->ImportInboundCanonicalResults(relay);
  const tcf::Event head = Head(p.B, tcf::kKindMemory, id);
  // 64 events later the first one is the 65th from the end: beyond the scan.
  auto e = p.B.Engine->CanonicalEvidenceForInbound(relay.front());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), securewire::ErrMetadataMismatch);
  ASSERT_TRUE(p.B.Engine->CanonicalEvidenceForInbound(relay[1]));  // the 64th is found
  for (ImportOutcome o : {ImportOutcome::kApplied, ImportOutcome::kAlreadyPresent}) {
    auto t = p.B.Engine->CanonicalEvidenceForTerminalInbound(o, relay.front());
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->EventID, head.EventID);
    EXPECT_EQ(t->EventHash, head.Hash);
  }
  // Outcome 5 and a live conversation event get no stand-in.
  EXPECT_FALSE(
      p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kMissingParent, relay[0]));
  RemoteEvent live = relay.front();
  live.Kind = tcf::kKindConversation;
  live.Lane = remote::bridge::kLaneLive;
  EXPECT_FALSE(p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, live));
}

TEST(InboundEvidenceTest, AConflictIsProvenByTheLocalHeadItKept) {
  TempDir conflicts_dir;
  conflicts::Store records(conflicts_dir.Join("conflicts"));
  ASSERT_FALSE(records.Init());
  Pair p([&](Config& cfg) { cfg.Conflicts = &records; });
  const std::string id = tcf::NewID();
  ASSERT_EQ(
      p.B.Engine->ImportInboundCanonicalResults(p.A.Change(tcf::kKindMemory, id, Memory("first"))),
      std::vector<ImportOutcome>{ImportOutcome::kApplied});
  (void)p.B.Change(tcf::kKindMemory, id, Memory("b's own edit"));
  const tcf::Event local = Head(p.B, tcf::kKindMemory, id);
  std::vector<RemoteEvent> theirs = p.A.Change(tcf::kKindMemory, id, Memory("a's own edit"));
  ASSERT_EQ(p.B.Engine->ImportInboundCanonicalResults(theirs),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  ASSERT_TRUE(records.Get(id));
  auto e = p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, theirs[0]);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->EventID, local.EventID);
  EXPECT_EQ(e->EventHash, local.Hash);
}

TEST(InboundEvidenceTest, AMergedRetainedStateIsProvenByTheMergeHead) {
  Pair p;
  const std::string chat = tcf::NewID();
  (void)p.B.Engine->ImportInboundCanonicalResults(
      p.A.Change(tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Full({"hello"})}));
  (void)p.B.Change(tcf::kKindConversation, chat,
                   base::RawJSON{tcf::testutil::Full({"hello", "from b"})});
  const tcf::Event before = Head(p.B, tcf::kKindConversation, chat);
  std::vector<RemoteEvent> sent =
      p.A.Change(tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Delta({"from a"})});
  RemoteEvent retained;
  for (const RemoteEvent& r : sent) {
    if (r.Lane == remote::bridge::kLaneRetained) retained = r;
  }
  ASSERT_FALSE(retained.EventID.empty());
  ASSERT_EQ(p.B.Engine->ImportInboundCanonicalResults({retained}),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  const tcf::Event merged = Head(p.B, tcf::kKindConversation, chat);
  ASSERT_NE(merged.EventID, before.EventID);
  ASSERT_NE(merged.EventID, retained.EventID);
  auto e = p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, retained);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->EventID, merged.EventID);
  EXPECT_EQ(e->EventHash, merged.Hash);
}

TEST(InboundEvidenceTest, FinalisationWritesTheCurrentStateStrictly) {
  DeferredCount deferred;
  AdapterBlocker blocker;
  Pair p([&](Config& cfg) {
    cfg.Deferred = &deferred;
    cfg.Blocker = &blocker;
  });
  const std::string id = tcf::NewID();
  std::vector<RemoteEvent> first = p.A.Change(tcf::kKindMemory, id, Memory("old"));
  std::vector<RemoteEvent> second = p.A.Change(tcf::kKindMemory, id, Memory("new"));
  (void)p.B.Engine->ImportInboundCanonicalResults(first);
  auto evidence =
      p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, first[0]);
  ASSERT_TRUE(evidence);
  (void)p.B.Engine->ImportInboundCanonicalResults(second);
  EXPECT_EQ(p.B.Agent->Writes(id), 0);

  // A blocked agent: the write is a shortfall, and nothing waits in a queue.
  blocker.Set("claude-code", "verifying");
  base::Error err = p.B.Engine->FinalizeInboundCanonicalEvidence(*evidence);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInboundMaterializationIncomplete)) << err.Message();
  EXPECT_EQ(deferred.Count, 0);
  EXPECT_EQ(p.B.Agent->Writes(id), 0);

  // The first event is no longer the head: the agent gets the artifact's current state.
  blocker.Clear("claude-code");
  ASSERT_FALSE(p.B.Engine->FinalizeInboundCanonicalEvidence(*evidence));
  EXPECT_EQ(p.B.Agent->Writes(id), 1);
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(p.Tmp.Join("dev-b/agent/memory/" + id)),
            Memory("new").Bytes);

  // Malformed evidence, no-op evidence and an event the store does not hold.
  for (auto mutate : std::vector<std::function<void(InboundCanonicalEvidence&)>>{
           [](auto& e) { e.FinalizeKind = "authenticated_noop"; }, [](auto& e) { e.Kind = "note"; },
           [](auto& e) { e.EventHash.clear(); },
           [](auto& e) { e.EventHash = std::string(64, 'b'); },
           [](auto& e) { e.EventID = tcf::NewID(); }}) {
    InboundCanonicalEvidence bad = *evidence;
    mutate(bad);
    EXPECT_EQ(p.B.Engine->FinalizeInboundCanonicalEvidence(bad), securewire::ErrMetadataMismatch);
  }
  EXPECT_EQ(p.B.Agent->Writes(id), 1);

  // A redaction at the head is finalised without a write.
  tcf::Event redaction;
  redaction.EventID = tcf::NewID();
  redaction.ArtifactID = id;
  redaction.Type = tcf::kEventTypeRedaction;
  redaction.Timestamp = p.B.Clock.Now();
  redaction.ParentHash = Head(p.B, tcf::kKindMemory, id).Hash;
  ASSERT_FALSE(p.B.Store->AppendEvent(tcf::kKindMemory, redaction));
  const tcf::Event head = Head(p.B, tcf::kKindMemory, id);
  ASSERT_FALSE(p.B.Engine->FinalizeInboundCanonicalEvidence(
      {"canonical_materialize", "memory", id, head.EventID, head.Hash}));
  EXPECT_EQ(p.B.Agent->Writes(id), 1);
}

// A daemon starting up reads every agent's files before it writes into any: until then a
// delivery's write is not made. Finalisation answers "native materialization incomplete" (the
// relay asks again); every write waits and is made when the import is done.
TEST(InboundEvidenceTest, NothingIsWrittenBeforeTheStartUpImport) {
  Pair p;
  p.B.Engine->HoldInboundWritesUntilInitialScan();
  const std::string strict = tcf::NewID(), held = tcf::NewID();
  std::vector<RemoteEvent> first = p.A.Change(tcf::kKindMemory, strict, Memory("finalised"));
  (void)p.B.Engine->ImportInboundCanonicalResults(first);
  auto evidence =
      p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, first[0]);
  ASSERT_TRUE(evidence);
  base::Error err = p.B.Engine->FinalizeInboundCanonicalEvidence(*evidence);
  EXPECT_TRUE(base::Is(err, ErrInboundMaterializationIncomplete)) << err.Message();
  EXPECT_EQ(p.B.Engine->ImportInboundResults(p.A.Change(tcf::kKindMemory, held, Memory("held"))),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  EXPECT_EQ(p.B.Agent->Writes(strict), 0);
  EXPECT_EQ(p.B.Agent->Writes(held), 0);

  ASSERT_FALSE(p.B.Engine->InitialScan(base::Background()));
  EXPECT_EQ(p.B.Agent->Writes(held), 1);
  EXPECT_EQ(p.B.Agent->Writes(strict), 1);
  for (const auto& [id, text] : {std::pair{held, "held"}, std::pair{strict, "finalised"}}) {
    EXPECT_EQ(torvelin::testing::ReadFileOrDie(p.Tmp.Join("dev-b/agent/memory/" + id)),
              Memory(text).Bytes);
  }
}

// Until the start-up import has read this device's own transcripts, which may have grown while
// the daemon was stopped, a delivery holding a conversation event is not imported (the relay
// delivers it again): imported first, the other device's turn would become the head that this
// device's own exchange then diverges from. A delivery of other kinds goes ahead.
TEST(InboundEvidenceTest, AConversationDeliveryWaitsForTheStartUpImport) {
  Pair p;
  p.B.Engine->HoldInboundWritesUntilInitialScan();
  const std::string chat = tcf::NewID(), note = tcf::NewID();
  const std::vector<RemoteEvent> conversation = p.A.Change(
      tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Full({"hello", "hi there"})});
  const std::vector<RemoteEvent> memory = p.A.Change(tcf::kKindMemory, note, Memory("milk"));
  std::vector<RemoteEvent> mixed = memory;
  mixed.insert(mixed.end(), conversation.begin(), conversation.end());
  const auto unavailable = ImportOutcome::kLocalStateUnavailable;
  EXPECT_EQ(p.B.Engine->ImportInboundCanonicalResults(mixed),
            std::vector<ImportOutcome>(mixed.size(), unavailable));
  EXPECT_EQ(p.B.Engine->ImportInboundCanonicalResults(conversation),
            std::vector<ImportOutcome>(conversation.size(), unavailable));
  for (auto [kind, id] : {std::pair{tcf::kKindConversation, chat}, {tcf::kKindMemory, note}}) {
    auto last = p.B.Store->LastEvent(kind, id);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->Found) << kind;
  }
  EXPECT_EQ(p.B.Engine->ImportInboundCanonicalResults(memory),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});

  ASSERT_FALSE(p.B.Engine->InitialScan(base::Background()));
  const std::vector<ImportOutcome> after = p.B.Engine->ImportInboundCanonicalResults(mixed);
  ASSERT_EQ(after.size(), mixed.size());
  EXPECT_EQ(after[0], ImportOutcome::kAlreadyPresent);
  EXPECT_EQ(after[1], ImportOutcome::kApplied);
  auto imported = p.B.Store->LastEvent(tcf::kKindConversation, chat);
  EXPECT_TRUE(imported && imported->Found);
}

// An agent that declines every conversation session with one reason.
class DecliningAgent : public testutil::AllKindsAgent,
                       public adapter::ConversationSessionDeclineReporter {
 public:
  using AllKindsAgent::AllKindsAgent;
  base::Result<adapter::SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& a, const tcf::Event&, const std::string&) override {
    ++Declined;
    return adapter::SessionAnswer{"/sessions/" + a.ArtifactID, false, Reason};
  }
  std::string Reason;
  std::atomic<int> Declined = 0;
};

// A conversation copy that someone else changed and that holds the thread's turns in another
// order cannot be written by any retry of the finalisation: the finalisation does not wait for it
// (the stream behind it would wait for good) and hands the write to the deferred retries, which
// record the decline. A decline a retry may cure still fails the finalisation.
TEST(InboundEvidenceTest, AChangedConversationCopyGoesToTheRetriesAndDoesNotHoldFinalisation) {
  struct Case {
    const char* Reason;
    bool Finalised;
  };
  for (const Case c : {Case{adapter::kDeclineMirrorDiverged, true}, Case{"race", false},
                       Case{adapter::kDeclineDiverged, false}}) {
    SCOPED_TRACE(c.Reason);
    DeferredCount deferred;
    std::shared_ptr<DecliningAgent> agent;
    Pair p([&](Config& cfg) {
      cfg.Deferred = &deferred;
      agent = std::make_shared<DecliningAgent>("claude-code", cfg.Dir + "/declining");
      agent->Reason = c.Reason;
      cfg.Adapters = {agent};
    });
    const std::string chat = tcf::NewID();
    const std::vector<RemoteEvent> sent = p.A.Change(
        tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Full({"hello", "hi there"})});
    (void)p.B.Engine->ImportInboundCanonicalResults(sent);
    auto evidence =
        p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kApplied, sent[0]);
    ASSERT_TRUE(evidence) << evidence.error().Message();
    base::Error err = p.B.Engine->FinalizeInboundCanonicalEvidence(*evidence);
    EXPECT_GE(agent->Declined, 1);
    if (c.Finalised) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(deferred.Count, 1);
    } else {
      EXPECT_TRUE(base::Is(err, ErrInboundMaterializationIncomplete)) << err.Message();
      EXPECT_EQ(deferred.Count, 0);
    }
  }
}

TEST(InboundEvidenceTest, AnEventForOtherDevicesOnlyIsAnAuthenticatedNoop) {
  Pair p;
  const std::string id = tcf::NewID();
  std::vector<RemoteEvent> mine = p.A.Change(tcf::kKindMemory, id, Memory("for everyone"));
  // Addressed to dev-b: the open succeeds, so it is no no-op.
  auto opened =
      p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kAuthenticatedNoop, mine[0]);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), securewire::ErrMetadataMismatch);

  // A roster that does not list dev-b yet (it is joining): sealed for the others only.
  remote::bridge::RosterSnapshot joining = remote::bridge::testutil::AccountSnapshot(p.Account);
  auto& devices = *joining.Roster.Manifest.Manifest.Devices;
  std::erase_if(devices, [](const auto& d) { return d.Certificate.DeviceID == "dev-b"; });
  p.A.Rosters.Set("account", joining);
  p.B.Rosters.Set("account", joining);
  std::vector<RemoteEvent> others = p.A.Change(tcf::kKindMemory, id, Memory("not for b"));
  ASSERT_EQ(others.size(), 1u);
  ASSERT_EQ(p.B.Engine->ImportInboundCanonicalResults(others),
            std::vector<ImportOutcome>{ImportOutcome::kAuthenticatedNoop});
  auto e =
      p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kAuthenticatedNoop, others[0]);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->FinalizeKind, "authenticated_noop");
  EXPECT_EQ(e->NoopReason, "not_recipient");
  EXPECT_EQ(e->Kind, "memory");
  EXPECT_EQ(e->ArtifactID, id);
  EXPECT_TRUE(e->EventID.empty() && e->EventHash.empty());
  EXPECT_EQ(e->AuthenticatedHeaderDigest.size(), 64u);
  const std::string& signer = e->AuthenticatedSigner;
  ASSERT_EQ(signer.size(), std::string("dev-a:").size() + 64);
  EXPECT_EQ(signer.substr(0, 6), "dev-a:");
  EXPECT_EQ(signer.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // No-op evidence is never finalised.
  EXPECT_EQ(p.B.Engine->FinalizeInboundCanonicalEvidence(*e), securewire::ErrMetadataMismatch);

  // A changed outer field, and a retained clear, are refused.
  for (auto mutate : std::vector<std::function<void(RemoteEvent&)>>{
           [](RemoteEvent& r) { r.SecurityGeneration++; },
           [](RemoteEvent& r) { r.Clear = true; }}) {
    RemoteEvent bad = others[0];
    mutate(bad);
    EXPECT_FALSE(
        p.B.Engine->CanonicalEvidenceForTerminalInbound(ImportOutcome::kAuthenticatedNoop, bad));
  }
}

}  // namespace
}  // namespace torvelin::syncd
