// The relay's checkpoint request: the field rules (each broken alone stores nothing), the checks
// against the negotiation and the security epoch, what an accepted request stores, a repeat, the
// conflicts with a stored obligation, and the checkpoint generations recomputed by python3
// (testdata/checkpoint_request_oracle.py) from the notification's JSON and the stored record.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/remote/outbound/recovery.h"
#include "internal/remote/outbound/recovery_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

namespace proto = plugin::proto;
using testutil::Digest;
using N = proto::RemoteCheckpointNeededV1Notification;

// Uses the same access and security values as ValidNotification, whose 0x11 and 0x22 fills are
// Digest('1') and Digest('2') in hex. Only the key version varies, so GenerationOf(2) is a
// well-formed digest that belongs to another generation.
std::string GenerationOf(uint64_t key_version) {
  return CheckpointGenerationForObligation(3, Digest('1'), 4, Digest('2'), "namespace-key-v1",
                                           key_version);
}

// The accepted baseline that the cases edit. Its stream must stay in step with ActiveNegotiation,
// and its six security values with the fixture's Current, or the handler refuses it before
// reaching what a test is about.
N ValidNotification() {
  N n;
  n.RequestID = "request-1";
  n.RequestingDeviceID = "device-2";
  n.StreamID = "stream-1";
  n.StreamEpoch = "epoch-1";
  n.NamespaceID = "ns-1";
  n.BranchID = "main";
  n.ArtifactID = "artifact-1";
  n.Kind = "memory";
  n.Reason = "rekey";
  n.CheckpointCoverage = 10;
  n.CheckpointAlignmentHash = Digest('a');
  n.AccessGeneration = 3;
  n.AccessSetHash.fill(0x11);
  n.SecurityGeneration = 4;
  n.SecurityBarrierID.fill(0x22);
  n.KeyMode = "namespace-key-v1";
  n.KeyVersion = 1;
  // Covers the six security values set above. A case that changes one of them and still wants
  // acceptance must compute this again.
  n.CheckpointGeneration = GenerationOf(1);
  return n;
}

// An active negotiation with one stream for ns-1 and one for the account scope, which is listed
// under an empty namespace.
proto::RemoteNegotiateSyncV1Result ActiveNegotiation() {
  proto::RemoteNegotiateSyncV1Result r;
  r.SelectedProtocol = 1;
  r.FeatureGateEnabled = true;
  r.Mode = "delta_required";
  r.Streams = {{.NamespaceID = "ns-1", .StreamID = "stream-1", .StreamEpoch = "epoch-1"},
               {.NamespaceID = "", .StreamID = "stream-a", .StreamEpoch = "epoch-a"}};
  return r;
}

// A lease whose release result is chosen by the test. The handler releases it before storing
// anything, so an error from Close must leave no obligation behind.
class Lease : public securityepoch::SecurityPublishLease {
 public:
  explicit Lease(base::Error close) : close_(std::move(close)) {}
  base::Error CheckCurrent() override { return {}; }
  base::Error Close() override { return close_; }

 private:
  base::Error close_;
};

// Runs the handler against the base fixture's stores, with a negotiation and a security epoch that
// the tests can edit. By default Current equals the generation in ValidNotification, so an
// unedited request is accepted.
class CheckpointRequestTest : public testutil::RecoveryFixture {
 protected:
  CheckpointRequestTest() {
    Current.CoordinatorGeneration = 4;
    Current.AccessGeneration = 3;
    Current.AccessSetHash.fill(0x11);
    Current.BarrierID.fill(0x22);
    Current.KeyMode = "namespace-key-v1";
    Current.KeyVersion = 1;
  }

  // The callbacks capture the fixture and read its members when called, so edits to Negotiation,
  // Current or CloseErr made after this returns still count. The returned deps must not outlive
  // the fixture.
  CheckpointRecoveryDeps RequestDeps() {
    CheckpointRecoveryDeps d = Deps();
    d.DurableReceiptRequired = [] { return true; };
    d.SyncNegotiation = [this] { return Negotiation; };
    d.WakeRecovery = [this] { ++Wakes; };
    d.AcquirePublish = [this](const base::Context&, std::string_view scope,
                              const securityepoch::SecurityEpoch& want)
        -> base::Result<std::unique_ptr<securityepoch::SecurityPublishLease>> {
      // Recorded before the comparison, so it shows the scope asked for even when the lease is
      // refused.
      LeasedScope = std::string(scope);
      // All six values must agree. A single difference yields an error, which the handler reports
      // as a stale security generation whatever its text.
      if (want.CoordinatorGeneration != Current.CoordinatorGeneration ||
          want.AccessGeneration != Current.AccessGeneration ||
          want.AccessSetHash != Current.AccessSetHash || want.BarrierID != Current.BarrierID ||
          want.KeyMode != Current.KeyMode || want.KeyVersion != Current.KeyVersion) {
        return std::unexpected(base::NewError("security: stale roster"));
      }
      return std::make_unique<Lease>(CloseErr);
    };
    return d;
  }

  // Builds a new OutboundRecovery for every call, so what one request leaves for the next is found
  // in the fixture's stores.
  base::Error Handle(const N& n) {
    return OutboundRecovery(RequestDeps()).HandleCheckpointNeededV1(n);
  }
  // A failed snapshot also counts as no marker.
  bool MarkerExists(const std::string& scope) {
    auto snap = Rescan.Snapshot(scope);
    return snap && snap->Found;
  }

  // Edited by the cases of the refusal table.
 public:
  proto::RemoteNegotiateSyncV1Result Negotiation = ActiveNegotiation();
  securityepoch::SecurityEpoch Current;
  base::Error CloseErr;
  std::string LeasedScope;
  int Wakes = 0;
};

TEST_F(CheckpointRequestTest, EveryBrokenFieldRuleRefusesTheNotification) {
  struct Case {
    const char* Name;
    void (*Edit)(N&);
  };
  // Each row breaks one rule of a notification that is otherwise accepted. The length rows sit one
  // byte over the limit; the cursor of 4,097 bytes has its counterpart in the acceptance test,
  // where 4,096 bytes pass.
  const Case cases[] = {
      {"capitalised reason", [](N& n) { n.Reason = "Rekey"; }},
      {"unknown reason", [](N& n) { n.Reason = "because"; }},
      {"4,097-byte cursor", [](N& n) { n.MinAvailableCursor = std::string(4097, 'c'); }},
      {"cursor with a line feed", [](N& n) { n.MinAvailableCursor = "cursor\n1"; }},
      {"no branch_id", [](N& n) { n.BranchID.clear(); }},
      {"digest of another generation", [](N& n) { n.CheckpointGeneration = GenerationOf(2); }},
      {"incomplete generation", [](N& n) { n.AccessGeneration = 0; }},
      {"missing-parent without its hash", [](N& n) { n.Reason = "missing-parent"; }},
      {"cursor-expired with a parent hash",
       [](N& n) {
         // Two fields change because the rule joins them: a parent hash belongs to the reason
         // missing-parent, so under cursor-expired it is refused.
         n.Reason = "cursor-expired";
         n.MissingParentHash = Digest('f');
       }},
      {"coverage 0", [](N& n) { n.CheckpointCoverage = 0; }},
      {"alignment hash too short", [](N& n) { n.CheckpointAlignmentHash = Digest('a').substr(1); }},
      {"no request ID", [](N& n) { n.RequestID.clear(); }},
      {"request ID of 513 bytes", [](N& n) { n.RequestID = std::string(513, 'r'); }},
      {"namespace of 257 bytes", [](N& n) { n.NamespaceID = std::string(257, 'n'); }},
      {"kind of 65 bytes", [](N& n) { n.Kind = std::string(65, 'k'); }},
      {"artifact with a carriage return", [](N& n) { n.ArtifactID = "artifact\r1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    N n = ValidNotification();
    c.Edit(n);
    // The validator is asked directly as well, because the handler returns the same message when a
    // store is absent. Only both checks together show that the field rule was the cause.
    EXPECT_FALSE(ValidCheckpointNeededNotification(n));
    EXPECT_EQ(Handle(n).Message(), "remote checkpoint request: invalid notification");
  }
  // One check after the loop is enough: nothing is cleared between rows, so a write by any of them
  // would still be here.
  EXPECT_TRUE(Obligations().empty());
  EXPECT_FALSE(MarkerExists("ns-1"));
  EXPECT_EQ(Wakes, 0);
}

TEST_F(CheckpointRequestTest, RefusalsOfTheNegotiationAndTheSecurityEpochStoreNothing) {
  struct Case {
    const char* Name;
    std::function<void(CheckpointRequestTest&, N&, CheckpointRecoveryDeps&)> Edit;
    const char* Want;
  };
  // Each row breaks one condition and leaves the others intact, so the expected message tells
  // which check stopped the request. The store row gets the field rules' message because the
  // handler tests both in its first condition.
  const std::vector<Case> cases = {
      {"no negotiation", [](auto&, N&, auto& d) { d.SyncNegotiation = nullptr; },
       "remote checkpoint request: negotiation unavailable"},
      {"legacy mode", [](auto& t, N&, auto&) { t.Negotiation.Mode = "legacy"; },
       "remote checkpoint request: inactive negotiation"},
      {"protocol 2", [](auto& t, N&, auto&) { t.Negotiation.SelectedProtocol = 2; },
       "remote checkpoint request: inactive negotiation"},
      {"feature gate off", [](auto& t, N&, auto&) { t.Negotiation.FeatureGateEnabled = false; },
       "remote checkpoint request: inactive negotiation"},
      {"\"account\" as namespace",
       [](auto&, N& n, auto&) {
         // This names the account's real stream and epoch, so the stream is found. It is still
         // refused, because the negotiated stream has an empty namespace and the request says
         // "account"; the account scope must be requested with an empty one.
         n.NamespaceID = "account";
         n.StreamID = "stream-a";
         n.StreamEpoch = "epoch-a";
       },
       "remote checkpoint request: stream generation mismatch"},
      {"namespace without a stream list",
       [](auto& t, N&, auto&) {
         // The negotiation's single stream pair matches the request exactly, yet it does not serve
         // a namespace that has no entry in the stream list.
         t.Negotiation.Streams.clear();
         t.Negotiation.StreamID = "stream-1";
         t.Negotiation.StreamEpoch = "epoch-1";
       },
       "remote checkpoint request: stream generation mismatch"},
      {"another epoch", [](auto&, N& n, auto&) { n.StreamEpoch = "epoch-0"; },
       "remote checkpoint request: stream generation mismatch"},
      {"listed stream without an epoch",
       [](auto& t, N&, auto&) { t.Negotiation.Streams[0].StreamEpoch.clear(); },
       "remote checkpoint request: stream generation mismatch"},
      {"no security coordinator", [](auto&, N&, auto& d) { d.AcquirePublish = nullptr; },
       "remote checkpoint request: security generation unavailable"},
      {"epoch moved on", [](auto& t, N&, auto&) { t.Current.CoordinatorGeneration = 5; },
       "remote checkpoint request: stale security generation"},
      {"lease release fails",
       [](auto& t, N&, auto&) { t.CloseErr = base::NewError("security: release"); },
       "remote checkpoint request: security generation release failed"},
      {"no obligation store", [](auto&, N&, auto& d) { d.Obligations = nullptr; },
       "remote checkpoint request: invalid notification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Rows edit the fixture itself, so what they touch is restored first. Of Current only
    // CoordinatorGeneration is reset, as no row changes another of its fields; a new row that does
    // must add its own reset.
    Negotiation = ActiveNegotiation();
    Current.CoordinatorGeneration = 4;
    CloseErr = {};
    N n = ValidNotification();
    // A fresh copy for each row, so a dependency set to null by one is back for the next.
    CheckpointRecoveryDeps d = RequestDeps();
    c.Edit(*this, n, d);
    EXPECT_EQ(OutboundRecovery(d).HandleCheckpointNeededV1(n).Message(), c.Want);
  }
  EXPECT_TRUE(Obligations().empty());
  EXPECT_FALSE(MarkerExists("ns-1"));
  // The "account" row would have marked this scope and not ns-1.
  EXPECT_FALSE(MarkerExists("account"));
  EXPECT_EQ(Wakes, 0);
}

TEST_F(CheckpointRequestTest, AnAcceptedRequestIsStoredMarkedAndWakesTheDrain) {
  N n = ValidNotification();
  n.Reason = "missing-parent";
  // The hashes and the digest arrive in upper case here, and the expectations below are lower
  // case: the handler lowers them before storing, so later comparisons need not care about case.
  n.MissingParentHash = std::string(64, 'F');
  n.CheckpointGeneration = base::ToUpper(GenerationOf(1));
  n.CheckpointAlignmentHash = std::string(64, 'A');
  n.MinAvailableCursor = std::string(4096, 'c');  // validated, not kept
  ASSERT_FALSE(Handle(n));

  auto list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  const RemoteCheckpointObligationV1& o = list[0];
  EXPECT_EQ(o.ScopeID, "ns-1");
  // A request gives only the head's hash, so the event ID stays empty, while the one alignment
  // hash fills both HeadEventHash and RequestAlignmentHash.
  EXPECT_EQ(o.HeadEventID, "");
  EXPECT_EQ(o.HeadEventHash, Digest('a'));
  EXPECT_EQ(o.RequestAlignmentHash, Digest('a'));
  EXPECT_EQ(o.RequestCheckpointGeneration, GenerationOf(1));
  EXPECT_EQ(o.MissingParentHash, Digest('f'));
  EXPECT_EQ(o.AccessSetHash, Digest('1'));
  EXPECT_EQ(o.SecurityBarrier, Digest('2'));
  EXPECT_EQ(o.RequestCoverage, 10u);
  EXPECT_EQ(o.RequestStreamID, "stream-1");
  EXPECT_EQ(o.RequestingDeviceID, "device-2");
  // An empty state and marker generation 0 mean that fulfilment has not begun; accepting a request
  // only stores it, marks the scope and wakes the drain.
  EXPECT_TRUE(o.CheckpointState.empty());
  EXPECT_EQ(o.MarkerGeneration, 0u);
  EXPECT_NE(Marker("ns-1").ReasonFlags & kRescanReasonCheckpoint, 0u);
  EXPECT_EQ(LeasedScope, "ns-1");
  EXPECT_EQ(Wakes, 1);

  // An empty namespace is the account scope, on the negotiation's account stream.
  N account = ValidNotification();
  // CheckpointGeneration stays valid after this edit, since the digest covers the six security
  // values and neither the namespace nor the stream.
  account.NamespaceID.clear();
  account.StreamID = "stream-a";
  account.StreamEpoch = "epoch-a";
  ASSERT_FALSE(Handle(account));
  // Two obligations are stored by now, and the account's is expected first in the list.
  EXPECT_EQ(Obligations()[0].ScopeID, "account");
  EXPECT_EQ(LeasedScope, "account");
}

// The relay may send the same request again while it is being fulfilled. The second must succeed
// without resetting the prepared checkpoint or writing the marker anew.
TEST_F(CheckpointRequestTest, ARepeatKeepsProgressAndWritesTheMarkerOnce) {
  const N n = ValidNotification();
  ASSERT_FALSE(Handle(n));
  const RemoteRescanMarkerV1 marked = Marker("ns-1");
  // Fulfilment has prepared it meanwhile.
  ASSERT_TRUE(ObligationsStore
                  .Update("ns-1", "artifact-1", "main",
                          [&](RemoteCheckpointObligationV1& o) {
                            // Stands for a pass that ran between the two requests; the event ID it
                            // sets, checkpoint-1, must survive the repeat.
                            testutil::Prepare(o);
                            o.MarkerGeneration = marked.MutationGeneration;
                            return base::Error();
                          })
                  .has_value());
  ASSERT_FALSE(Handle(n));
  auto list = Obligations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CheckpointState, kCheckpointPrepared);
  EXPECT_EQ(list[0].CheckpointEventID, "checkpoint-1");
  // The sequence would have moved had the repeat written the marker, even with the same content.
  EXPECT_EQ(Marker("ns-1").RecordSequence, marked.RecordSequence);
}

// Covers the two conflicts for one scope, artifact and branch: a request meeting a local
// obligation, and a request meeting a different one that already has progress. Both are refused
// and the stored record stays.
TEST_F(CheckpointRequestTest, AStoredLocalOrProgressingRequestIsNotReplaced) {
  // A local obligation of the branch.
  RemoteCheckpointObligationV1 bare;
  // No RequestID is set, which is what makes this obligation local.
  bare.ScopeID = "ns-1";
  bare.ArtifactID = "artifact-1";
  bare.BranchID = "main";
  bare.Kind = "memory";
  bare.Reason = "live-event-exceeds-transport-ceiling";
  PutOrDie(bare);
  EXPECT_EQ(Handle(ValidNotification()).Message(),
            "remote checkpoint obligation: request authority conflict");
  EXPECT_TRUE(Obligations()[0].RequestID.empty());

  // A stored request with progress, and another request for the branch.
  torvelin::testing::TempDir other;
  // A second, empty store is needed because the fixture's already holds the local obligation under
  // the same scope, artifact and branch. The rescan store is still the fixture's.
  RemoteCheckpointObligationStore store;
  store.Root = other.Join("obligations");
  ASSERT_FALSE(store.Init());
  CheckpointRecoveryDeps d = RequestDeps();
  d.Obligations = &store;
  OutboundRecovery rec(d);
  ASSERT_FALSE(rec.HandleCheckpointNeededV1(ValidNotification()));
  ASSERT_TRUE(store
                  .Update("ns-1", "artifact-1", "main",
                          [](RemoteCheckpointObligationV1& o) {
                            testutil::Prepare(o);
                            return base::Error();
                          })
                  .has_value());
  // Valid in itself, with another ID and coverage 12 instead of 10, so the refusal can only come
  // from the stored request.
  N newer = ValidNotification();
  newer.RequestID = "request-2";
  newer.CheckpointCoverage = 12;
  EXPECT_EQ(rec.HandleCheckpointNeededV1(newer).Message(),
            "remote checkpoint obligation: request authority conflict");
  EXPECT_EQ(store.List()->at(0).RequestID, "request-1");
}

// Has an independent implementation recompute the digests, so an error shared by the C++ forms
// would show. Each case is handled here, written as one JSON line with the record it left, and
// judged by the script in the same order.
TEST_F(CheckpointRequestTest, Python3RecomputesTheGenerationsOfNotificationsAndObligations) {
  struct Case {
    N Notification;
    bool Accepted;
  };
  std::vector<Case> cases;
  cases.push_back({ValidNotification(), true});
  {
    N upper = ValidNotification();
    upper.CheckpointGeneration = base::ToUpper(upper.CheckpointGeneration);
    // Every case has its own artifact ID; with the same one it would meet the obligation of an
    // earlier case.
    upper.ArtifactID = "artifact-2";
    cases.push_back({upper, true});
  }
  {
    // The recipient-wrap mode (key version 0) under other values and hashes.
    N wrap = ValidNotification();
    wrap.ArtifactID = "artifact-3";
    wrap.KeyMode = "recipient-wrap-v2";
    wrap.KeyVersion = 0;
    // This is 18446744073709551600, far above 2^53, so a value that passed through a double on its
    // way to the script would change and the digest would not match.
    wrap.AccessGeneration = 0xfffffffffffffff0;
    wrap.SecurityGeneration = 7;
    for (size_t i = 0; i < 32; ++i) {
      // Unlike the repeated bytes of the baseline, these differ by position, so a reordering
      // shows. The product wraps at 256: index 28 gives 252 and index 29 gives 261, stored as 5.
      wrap.AccessSetHash[i] = static_cast<uint8_t>(i * 9);
      wrap.SecurityBarrierID[i] = static_cast<uint8_t>(255 - i);
    }
    wrap.CheckpointGeneration = CheckpointGenerationForObligation(
        wrap.AccessGeneration, base::HexEncode(wrap.AccessSetHash), wrap.SecurityGeneration,
        base::HexEncode(wrap.SecurityBarrierID), wrap.KeyMode, wrap.KeyVersion);
    Current.CoordinatorGeneration = 7;  // accepted under its own epoch, set below
    cases.push_back({wrap, true});
  }
  {
    N swapped = ValidNotification();
    swapped.ArtifactID = "artifact-4";
    // The generation with access set and barrier exchanged.
    swapped.CheckpointGeneration =
        CheckpointGenerationForObligation(3, Digest('2'), 4, Digest('1'), "namespace-key-v1", 1);
    // The digest is well formed but made from exchanged hashes, so acceptance here would mean that
    // the two positions are not told apart.
    cases.push_back({swapped, false});
  }

  torvelin::testing::TempDir dir;
  const std::string input = dir.Join("cases.jsonl");
  std::ofstream f(input, std::ios::binary);
  for (const Case& c : cases) {
    const N& n = c.Notification;
    // The epoch follows each notification, so the security check passes for all of them and only
    // the digest can cause a refusal.
    Current.CoordinatorGeneration = n.SecurityGeneration;
    Current.AccessGeneration = n.AccessGeneration;
    Current.AccessSetHash = n.AccessSetHash;
    Current.BarrierID = n.SecurityBarrierID;
    Current.KeyMode = n.KeyMode;
    Current.KeyVersion = n.KeyVersion;
    base::Error err = Handle(n);
    EXPECT_EQ(!err, c.Accepted) << n.ArtifactID << ": " << err.Message();
    // Stays null when the request was refused; the script then answers "-" for the stored half.
    std::string stored = "null";
    for (const RemoteCheckpointObligationV1& o : Obligations()) {
      // The store gathers the accepted cases as the loop runs, so the record is picked by artifact
      // ID.
      if (o.ArtifactID == n.ArtifactID) stored = *base::EncodeJson(o);
    }
    f << "{\"notification\":" << *base::EncodeJson(n) << ",\"obligation\":" << stored << "}\n";
  }
  // Must come before the script starts, or lines still in the stream's buffer would be absent from
  // its input.
  f.close();

  std::string out;
  ASSERT_EQ(torvelin::testing::RunCommand(
                "/usr/bin/python3 " TV_TESTDATA_DIR "/checkpoint_request_oracle.py " + input, &out),
            0)
      << out;
  std::istringstream lines(out);
  for (const Case& c : cases) {
    std::string line;
    // A script that stops early fails here instead of leaving the remaining cases unchecked.
    ASSERT_TRUE(std::getline(lines, line));
    // "<notification generation matches> <stored generation matches or -> "
    EXPECT_EQ(line, c.Accepted ? "match match" : "mismatch -") << c.Notification.ArtifactID;
  }
}

}  // namespace
}  // namespace torvelin::remote::outbound
