// Every relay and trust call of the runner through the remote plug-in double: the method and
// members the double recorded, the gates of the durable calls, and what comes back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/assembly/runner_test_util.h"
#include "testing/fakeremote/relay.h"

namespace torvelin::remote::assembly {
namespace {

using std::chrono::seconds;
using testutil::Eventually;

constexpr char kNS[] = "ns-1";

// A runner connected to the double, negotiated to mode (none: "legacy") after subscribing kNS.
class RelayCallsTest : public ::testing::Test {
 protected:
  // Can run several times in one test, each time with a new runner against the same double, log
  // and clock.
  void Connect(std::string mode, std::vector<std::string> env = {}) {
    // The double is pinned once per test, even when a table connects again for each row.
    if (!pinned_) double_.Pin();
    pinned_ = true;
    RemoteRunnerSettings s = double_.Settings(&log_, &clock_, std::move(env));
    // With an empty mode the Negotiate setting stays as the double's settings gave it, and the
    // runner then reports "legacy".
    if (!mode.empty()) {
      s.Negotiate = [mode](const base::Context& ctx, plugin::proxy::RemoteProxy& p,
                           const plugin::remotemanifest::RemotePluginManifestUnsignedV1&)
          -> base::Result<proto::RemoteNegotiateSyncV1Result> {
        // A failed subscribe ends the negotiation with its error. Both calls made here reach the
        // double, which is why a test that compares recorded calls first notes how many there
        // already are.
        TV_TRY(p.Subscribe(ctx, kNS));
        proto::RemoteNegotiateSyncV1Params q;
        // Equal minimum and maximum leave version 1 as the only choice, so a test varies nothing
        // but the mode.
        q.ProtocolMin = 1;
        q.ProtocolMax = 1;
        q.RequestedMaximumMode = mode;
        return p.NegotiateSyncV1(ctx, q);
      };
    }
    // The log is shared by all connections of a test, so earlier ready lines are still in it. With
    // three lines present the wait below needs a fourth; looking for just one line would succeed
    // before the new runner is up.
    const size_t ready = log_.Find("remote plugin ready").size();
    runner_ = std::make_unique<RemoteRunner>(std::move(s));
    runner_->Start(base::Background());
    // A fatal assertion in a helper returns from the helper only. The test body would go on after
    // a timeout here, with runner_ already set.
    ASSERT_TRUE(Eventually([&] { return log_.Find("remote plugin ready").size() > ready; }));
  }
  // Also runs after a failed assertion, so a runner left in runner_ is still stopped. A test that
  // stops its own runner resets the pointer to skip this.
  void TearDown() override {
    if (runner_) {
      EXPECT_FALSE(runner_->Stop(base::Background()));
    }
  }
  // The calls recorded after the first skip ones.
  std::vector<std::pair<std::string, std::string>> CallsAfter(size_t skip) {
    std::vector<std::pair<std::string, std::string>> out;
    auto calls = double_.Calls();
    for (size_t i = skip; i < calls.size(); ++i) {
      // Parameters are compared as JSON text. Each record must have a "params" member, since the
      // result of Find is dereferenced unchecked; a value that cannot be encoded becomes an empty
      // string.
      auto params = base::EncodeJson(*calls[i].Find("params"));
      out.emplace_back(calls[i].Find("method")->AsString(), params ? *params : "");
    }
    return out;
  }

  testutil::InstalledDouble double_;
  base::CapturingLogger log_;
  base::FakeClock clock_;
  // Declared after the double, the log and the clock, so it is destroyed before them. The runner's
  // settings hold pointers to the log and the clock, and this order keeps those valid for its
  // whole life.
  std::unique_ptr<RemoteRunner> runner_;
  base::Context ctx_;
  bool pinned_ = false;
};

// Uses the same encoder as CallsAfter, so an expected value and a recorded one are written in the
// same form and can be compared as strings.
template <class P>
std::string Json(const P& p) {
  auto j = base::EncodeJson(p);
  return j ? *j : "";
}

// The same arguments give the same object every time, so a case can build one for the expected
// text and another for the call.
proto::RemoteSubmitSignedObjectParams Object(std::string kind, bool proof) {
  proto::RemoteSubmitSignedObjectParams p;
  p.Object.ScopeType = "account";
  p.Object.Kind = std::move(kind);
  p.Object.Sequence = 1;
  const std::vector<uint8_t> blob{1, 2, 3};
  // The hash is taken from the very bytes sent as the blob, so the two agree. Changing the blob
  // also means changing the bytes expected back from TrustAnchor.
  p.Object.Hash = base::Sha256Sum(blob);
  p.Object.Blob = blob;
  if (proof) p.Object.ProofBlob = std::vector<uint8_t>{9};
  return p;
}

// Each call: what it sends (method and members) as the double read it, in durable mode on the
// negotiated stream. The error of a call the relay model refuses comes back unchanged; the
// members are recorded either way.
TEST_F(RelayCallsTest, EveryCallSendsItsMethodAndMembers) {
  // The table includes FetchV2, FetchParentV1 and AckV2, which the gates refuse in legacy and
  // shadow mode.
  Connect("durable_read");
  RemoteRunner& r = *runner_;
  const std::string stream = fakeremote::StreamIDOf(kNS);
  const std::string epoch(fakeremote::kStreamEpoch);

  proto::RemoteFetchParams fetch{kNS, "main", "c-0", 5};
  proto::RemoteFetchV2Params fetch2;
  fetch2.StreamID = stream;
  fetch2.StreamEpoch = epoch;
  fetch2.LimitEvents = 3;
  proto::RemoteFetchParentV1Params parent;
  parent.StreamID = stream;
  parent.StreamEpoch = epoch;
  parent.NamespaceID = kNS;
  parent.ArtifactID = "a-1";
  proto::RemoteAckV2Params ack;
  ack.StreamID = stream;
  ack.StreamEpoch = epoch;
  ack.Position = 1;
  proto::RemoteRequestCheckpointV1Params cp;
  cp.StreamID = stream;
  cp.StreamEpoch = epoch;
  cp.NamespaceID = kNS;
  cp.RequestID = "req-1";
  proto::RemoteSecurityEpochPrepareParams prep;
  prep.ScopeID = kNS;
  // Prepare and the later commands name the same scope and barrier, so commit, activate and status
  // refer to the epoch that was prepared. Next has to repeat the barrier as well.
  prep.BarrierID[0] = 1;
  prep.Next.BarrierID = prep.BarrierID;
  proto::RemoteSecurityEpochCommandParams cmd;
  cmd.ScopeID = kNS;
  cmd.BarrierID[0] = 1;
  proto::RemoteRegisterDeviceCredentialParams cred;
  cred.CredentialBlob = std::vector<uint8_t>{4};
  cred.EnvelopeVersions = {2, 3};
  cred.RosterEpoch = 2;
  proto::RemoteExchangeAuthorityEndorsementsV1Params ex;
  ex.Purpose = "roster-freshness";
  ex.ScopeType = "account";
  ex.Proposal = std::vector<uint8_t>{5};
  ex.ExpiresAtUnix = 1900000000;
  // Registered by the table and expected back from ListAccountDevices after it, so this value
  // links the two checks.
  const std::vector<uint8_t> wrap(32, 0xab);
  // Byte fields travel as base64: 0xa0 is the bits 101000 00, padded to the values 40 and 0, which
  // gives the "oA==" in the expected parameters.
  const std::vector<uint8_t> attestation{0xa0};

  struct Case {
    std::string Method;
    std::string Params;
    std::function<base::Error()> Call;
  };
  // Brings both return styles to one type: a plain base::Error passes through, and a result
  // becomes an empty error on success. The branch must be chosen at compile time, because a
  // base::Error has to be returned as it is while a result has to be unwrapped.
  auto err = [](const auto& result) -> base::Error {
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, base::Error>) {
      return result;
    } else {
      return result ? base::Error() : result.error();
    }
  };
  // The order of the rows matters. Unsubscribe follows the subscribe for "ns-2", version 1 of the
  // namespace key is put before it is read, and an epoch is prepared before it is committed and
  // activated.
  const std::vector<Case> cases = {
      {"remote.publish", R"({"events":[]})", [&] { return err(r.Publish(ctx_, {})); }},
      {"remote.fetch", Json(fetch), [&] { return err(r.Fetch(ctx_, fetch)); }},
      {"remote.fetch_v2", Json(fetch2), [&] { return err(r.FetchV2(ctx_, fetch2)); }},
      {"remote.fetch_parent_v1", Json(parent), [&] { return err(r.FetchParentV1(ctx_, parent)); }},
      {"remote.ack_v2", Json(ack), [&] { return err(r.AckV2(ctx_, ack)); }},
      {"remote.request_checkpoint_v1", Json(cp),
       [&] { return err(r.RequestCheckpointV1(ctx_, cp)); }},
      {"remote.enumerate", R"({"namespace_id":"ns-1"})",
       [&] { return err(r.Enumerate(ctx_, {kNS})); }},
      {"remote.subscribe", R"({"namespace_id":"ns-2"})", [&] { return r.Subscribe(ctx_, "ns-2"); }},
      {"remote.unsubscribe", R"({"namespace_id":"ns-2"})",
       [&] { return r.Unsubscribe(ctx_, "ns-2"); }},
      {"remote.status", "{}", [&] { return r.RelayStatus(ctx_).Err; }},
      {"remote.list_namespace_devices", R"({"namespace_id":"ns-1"})",
       [&] { return err(r.ListNamespaceDevices(ctx_, kNS)); }},
      {"remote.register_wrap_key", Json(proto::RemoteRegisterWrapKeyParams{wrap}),
       [&] { return r.RegisterWrapKey(ctx_, wrap); }},
      {"remote.list_account_devices", "{}", [&] { return err(r.ListAccountDevices(ctx_)); }},
      {"remote.put_namespace_key", R"({"namespace_id":"ns-1","key_version":1,"wrapped":[]})",
       [&] { return err(r.PutNamespaceKey(ctx_, kNS, 1, {})); }},
      {"remote.get_namespace_key", R"({"namespace_id":"ns-1","key_version":1})",
       [&] { return err(r.GetNamespaceKey(ctx_, kNS, 1)); }},
      {"remote.broadcast_namespace_key", R"({"namespace_id":"ns-1","key_version":2,"wrapped":[]})",
       [&] { return r.BroadcastNamespaceKey(ctx_, kNS, 2, {}); }},
      {"remote.get_namespace_role", R"({"namespace_id":"ns-1"})",
       [&] { return err(r.GetNamespaceRole(ctx_, {kNS})); }},
      {"remote.security_epoch_prepare", Json(prep),
       [&] { return err(r.SecurityEpochPrepare(ctx_, prep)); }},
      {"remote.security_epoch_commit", Json(cmd),
       [&] { return err(r.SecurityEpochCommit(ctx_, cmd)); }},
      {"remote.security_epoch_activate", Json(cmd),
       [&] { return err(r.SecurityEpochActivate(ctx_, cmd)); }},
      {"remote.security_epoch_status", Json(cmd),
       [&] { return err(r.SecurityEpochStatus(ctx_, cmd)); }},
      {"remote.submit_device_transition_plan",
       Json(Object(std::string(proto::kSignedObjectDeviceTransitionPlan), false)),
       [&] {
         // Built again with the arguments used for the expected text, since the call needs an
         // object of its own.
         return r.SubmitDeviceTransitionPlan(
             ctx_, Object(std::string(proto::kSignedObjectDeviceTransitionPlan), false));
       }},
      {"remote.get_device_transition_plans", R"({"scope_id":"ns-1","from_exclusive":4})",
       [&] { return err(r.GetDeviceTransitionPlans(ctx_, {kNS, 4})); }},
      {"remote.submit_trust_anchor",
       Json(Object(std::string(proto::kSignedObjectTrustAnchor), true)),
       [&] {
         // This anchor carries a proof and stays with the relay model; the checks after the table
         // read it back and submit it a second time.
         return err(
             r.SubmitTrustAnchor(ctx_, Object(std::string(proto::kSignedObjectTrustAnchor), true)));
       }},
      {"remote.submit_authority_transition",
       Json(Object(std::string(proto::kSignedObjectAuthorityTransition), false)),
       [&] {
         return r.SubmitAuthorityTransition(
             ctx_, Object(std::string(proto::kSignedObjectAuthorityTransition), false));
       }},
      {"remote.submit_roster_transition",
       Json(Object(std::string(proto::kSignedObjectRoster), false)),
       [&] {
         return r.SubmitRosterTransition(ctx_,
                                         Object(std::string(proto::kSignedObjectRoster), false));
       }},
      {"remote.submit_atomic_authority_roster_transition",
       Json(Object(std::string(proto::kSignedObjectAtomicAuthorityRosterTransition), false)),
       [&] {
         return r.SubmitAtomicAuthorityRosterTransition(
             ctx_, Object(std::string(proto::kSignedObjectAtomicAuthorityRosterTransition), false));
       }},
      {"remote.register_device_credential", Json(cred),
       [&] { return r.RegisterDeviceCredential(ctx_, cred); }},
      {"remote.activate_sync_generation", R"({"attestation_blob":"oA=="})",
       [&] { return err(r.ActivateSyncGeneration(ctx_, attestation)); }},
      {"remote.get_sync_generation_status", R"({"attestation_blob":"oA=="})",
       [&] { return err(r.GetSyncGenerationStatus(ctx_, attestation)); }},
      {"remote.exchange_authority_endorsements_v1", Json(ex),
       [&] { return err(r.ExchangeAuthorityEndorsementsV1(ctx_, ex)); }},
      {"remote.envelope_caps", "{}", [&] { return err(r.EnvelopeCaps(ctx_)); }},
  };
  // Taken after Connect, so the subscribe and negotiate calls of the setup are left out of the
  // comparison.
  const size_t skip = double_.Calls().size();
  std::vector<std::pair<std::string, std::string>> want;
  for (const Case& c : cases) {
    base::Error e = c.Call();
    // The relay model refuses an attestation it cannot decode; the answer's error is passed on.
    if (c.Method == "remote.activate_sync_generation") {
      EXPECT_TRUE(e) << c.Method;
    } else {
      EXPECT_FALSE(e) << c.Method << ": " << e.Message();
    }
    want.emplace_back(c.Method, c.Params);
  }
  // Comparing the whole list also checks order and number, so a call sent twice or an extra
  // request fails the test as well.
  EXPECT_EQ(CallsAfter(skip), want);
  // Without a proof the member is missing from the JSON altogether, not sent as null or as an
  // empty value.
  EXPECT_EQ(Json(Object(std::string(proto::kSignedObjectTrustAnchor), false)).find("proof_blob"),
            std::string::npos);

  // What comes back is the relay's answer.
  auto devices = r.ListAccountDevices(ctx_);
  ASSERT_TRUE(devices.has_value());
  // The single device is the one whose wrap key the table registered.
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceID, "dev-a");
  EXPECT_EQ((*devices)[0].Pubkey, wrap);
  auto role = r.GetNamespaceRole(ctx_, {kNS});
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->Role, "owner");  // the device that claimed the first key
  // The anchor the table submitted, as the daemon's control command hands it on.
  auto anchor = r.TrustAnchor(ctx_);
  ASSERT_TRUE(anchor.has_value()) << anchor.error().Message();
  EXPECT_TRUE(anchor->Found);
  EXPECT_EQ(anchor->Blob, (std::vector<uint8_t>{1, 2, 3}));
  auto again =
      r.SubmitTrustAnchor(ctx_, Object(std::string(proto::kSignedObjectTrustAnchor), true));
  ASSERT_TRUE(again.has_value());
  // Submitting the same anchor again succeeds and is marked as a duplicate; it is not an error.
  EXPECT_TRUE(again->Duplicate);
  auto status = r.GetSyncGenerationStatus(ctx_, attestation);
  ASSERT_TRUE(status.has_value());
  // The activation in the table was refused, so no generation exists for this attestation.
  EXPECT_EQ(status->Status, "absent");
  EXPECT_EQ(r.RelayStatus(ctx_).Record.ConnState, "connected");
}

// The four durable calls are gated by the negotiated mode and stream before the proxy is taken;
// the other calls only need a connection.
TEST_F(RelayCallsTest, DurableCallsAreGatedByModeAndStream) {
  const std::string stream = fakeremote::StreamIDOf(kNS);
  const std::string epoch(fakeremote::kStreamEpoch);
  // Stream and namespace vary separately, so a refusal can be traced to one of them while the
  // other is valid.
  auto parent = [&](std::string s, std::string ns) {
    proto::RemoteFetchParentV1Params p;
    p.StreamID = std::move(s);
    p.StreamEpoch = epoch;
    p.NamespaceID = std::move(ns);
    return p;
  };
  auto checkpoint = [&](std::string ns) {
    proto::RemoteRequestCheckpointV1Params p;
    p.StreamID = stream;
    p.StreamEpoch = epoch;
    p.NamespaceID = std::move(ns);
    return p;
  };
  proto::RemoteFetchV2Params fetch2;
  fetch2.StreamID = stream;
  fetch2.StreamEpoch = epoch;
  proto::RemoteAckV2Params ack;
  ack.StreamID = stream;
  ack.StreamEpoch = epoch;
  // Turns any result into "ok" or its error text, so a table cell holds the exact outcome of a
  // call.
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  const std::string off = "daemon: remote plugin not configured";
  struct Case {
    std::string Mode;  // "" = legacy
    std::string FetchPage, FetchParent, FetchParentOtherNs, FetchParentUnknown, Acknowledge,
        Checkpoint, CheckpointOtherNs;
  };
  // Shadow mode opens only the checkpoint call, and only for the subscribed namespace. The two
  // modes below it also open page fetch, parent fetch and acknowledge. A foreign namespace or an
  // unknown stream is refused in every mode, with the same message as a mode that is too low.
  const std::vector<Case> cases = {
      {"", off, off, off, off, off, off, off},
      {"shadow", off, off, off, off, off, "ok", off},
      {"durable_read", "ok", "ok", off, off, "ok", "ok", off},
      {"delta_required", "ok", "ok", off, off, "ok", "ok", off},
  };
  for (const Case& c : cases) {
    // Adds the mode to each failure message, as the rows share the same assertion lines.
    SCOPED_TRACE(c.Mode);
    Connect(c.Mode);
    RemoteRunner& r = *runner_;
    EXPECT_EQ(r.SyncNegotiation().Mode, c.Mode.empty() ? "legacy" : c.Mode);
    EXPECT_EQ(text(r.FetchV2(ctx_, fetch2)), c.FetchPage);
    EXPECT_EQ(text(r.FetchParentV1(ctx_, parent(stream, kNS))), c.FetchParent);
    EXPECT_EQ(text(r.FetchParentV1(ctx_, parent(stream, "ns-other"))), c.FetchParentOtherNs);
    EXPECT_EQ(text(r.FetchParentV1(ctx_, parent("no-such-stream", kNS))), c.FetchParentUnknown);
    EXPECT_EQ(text(r.AckV2(ctx_, ack)), c.Acknowledge);
    EXPECT_EQ(text(r.RequestCheckpointV1(ctx_, checkpoint(kNS))), c.Checkpoint);
    EXPECT_EQ(text(r.RequestCheckpointV1(ctx_, checkpoint("ns-other"))), c.CheckpointOtherNs);
    // A call outside the gates, made in each mode to show that it works even in legacy.
    EXPECT_EQ(text(r.Enumerate(ctx_, {})), "ok");
    ASSERT_FALSE(r.Stop(base::Background()));
    // Between connections the negotiation is "legacy" again, so a gated call is refused by the
    // gate, and every other call fails at once as reconnecting.
    EXPECT_EQ(text(r.FetchV2(ctx_, fetch2)), off);
    EXPECT_EQ(text(r.Enumerate(ctx_, {})), "daemon: remote plugin reconnecting");
    // The runner is already stopped. Clearing the pointer ends its life before the next Connect,
    // and after the last row leaves TearDown nothing to stop a second time.
    runner_.reset();
  }
}

// Before the runner has a connection every call fails at once with the reconnecting error,
// touching no plug-in; Status keeps the last state.
TEST_F(RelayCallsTest, EveryCallFailsAtOnceWithoutAConnection) {
  // A local runner that is never started, so it has no connection and TearDown does not see it.
  RemoteRunner r(double_.Settings(&log_, &clock_));
  EXPECT_EQ(r.ConnState(), "unknown");
  const base::Error want = ErrRemotePluginReconnecting;
  EXPECT_TRUE(base::Is(r.ListAccountDevices(ctx_).error(), want));
  EXPECT_TRUE(base::Is(
      r.SubmitTrustAnchor(ctx_, Object(std::string(proto::kSignedObjectTrustAnchor), false))
          .error(),
      want));
  EXPECT_TRUE(base::Is(r.TrustAnchor(ctx_).error(), want));
  // This call returns the error itself, not a result, so there is no error() to take.
  EXPECT_TRUE(base::Is(r.RegisterDeviceCredential(ctx_, {}), want));
  EXPECT_TRUE(base::Is(r.ExchangeAuthorityEndorsementsV1(ctx_, {}).error(), want));
  EXPECT_TRUE(base::Is(r.GetDeviceTransitionPlans(ctx_, {}).error(), want));
  EXPECT_TRUE(base::Is(r.Publish(ctx_, {}).error(), want));
  RelayStatusAnswer st = r.RelayStatus(ctx_);
  // The status answer carries an error next to a record, so both are checked. The record's state
  // is empty here, although ConnState() on the same runner says "unknown".
  EXPECT_TRUE(base::Is(st.Err, want));
  EXPECT_EQ(st.Record.ConnState, "");
  // Shows that the failures above came from the runner itself and that no request reached the
  // double.
  EXPECT_TRUE(double_.Calls().empty());
}

// The relay's envelope capabilities: asked on first use, then kept 300 s after an answer and
// 30 s after a failure (remembered as not enabled).
TEST_F(RelayCallsTest, EnvelopeCapabilityCacheOnItsClock) {
  Connect("", {"TORVELIN_FAKEREMOTE_V3=1"});
  RemoteRunner& r = *runner_;
  // Counts over the whole life of the double, including earlier runners. Each match adds true as
  // 1.
  auto caps_calls = [&] {
    size_t n = 0;
    for (const std::string& m : double_.Methods()) n += m == "remote.envelope_caps";
    return n;
  };
  EXPECT_TRUE(r.EnvelopeV3Enabled(ctx_));
  // At 299 s the kept answer still serves and the count stays at one. One more second makes
  // exactly 300 s, which already counts as expired, so the double is asked a second time.
  clock_.Advance(seconds(299));
  EXPECT_TRUE(r.EnvelopeV3Enabled(ctx_));
  EXPECT_EQ(caps_calls(), 1u);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(r.EnvelopeV3Enabled(ctx_));
  EXPECT_EQ(caps_calls(), 2u);
  // A failed call: not enabled, for 30 s.
  ASSERT_FALSE(r.Stop(base::Background()));
  // Moves past the lifetime of the last good answer. Without this the stopped runner could still
  // answer true from its cache and the missing connection would not show.
  clock_.Advance(seconds(300));
  EXPECT_FALSE(r.EnvelopeV3Enabled(ctx_));
  runner_.reset();
  // The new runner starts with nothing remembered, and the double now fails this one method while
  // the capability itself stays switched on. A false answer therefore comes from the failed call.
  Connect("",
          {"TORVELIN_FAKEREMOTE_V3=1", "TORVELIN_FAKEREMOTE_FAULTS=error=remote.envelope_caps"});
  // Earlier calls are still counted, so the checks below are relative to this number.
  const size_t before = caps_calls();
  EXPECT_FALSE(runner_->EnvelopeV3Enabled(ctx_));
  // Asked at 0 s and again at 29 s, the double sees one call: the failure is remembered. At 30 s
  // the runner asks again, which makes two, and it fails again.
  clock_.Advance(seconds(29));
  EXPECT_FALSE(runner_->EnvelopeV3Enabled(ctx_));
  EXPECT_EQ(caps_calls(), before + 1);
  clock_.Advance(seconds(1));
  EXPECT_FALSE(runner_->EnvelopeV3Enabled(ctx_));
  EXPECT_EQ(caps_calls(), before + 2);
}

}  // namespace
}  // namespace torvelin::remote::assembly
