// The double's own key tables against the daemon's records: every record the double reads or
// writes, filled in key by key from the table, must decode strictly into the daemon's record
// (so the record knows every key by the protocol's name) and encode back to exactly those keys
// (so it writes none the protocol does not name). A key misspelt in the daemon's records fails
// here, and at run time the double refuses the message that carries it.

#include "testing/fakeremote/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "internal/base/json.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/plugin/proto/remote_messages.h"
#include "testing/fakeremote/relay.h"
#include "testing/temp_dir.h"

namespace torvelin::fakeremote {
namespace {

namespace proto = plugin::proto;

// The keys of an object, at every depth, as paths.
void KeysOf(const base::JsonValue& v, const std::string& path, std::set<std::string>& out) {
  // Paths join object keys with dots and mark array levels with "[]": {"events":[{"id":1}]} yields
  // "events" and "events[].id". A scalar adds nothing itself, since its key was recorded by the
  // object that holds it.
  if (v.IsObject()) {
    for (const base::JsonMember& m : v.Members()) {
      const std::string at = path.empty() ? m.Key : path + "." + m.Key;
      out.insert(at);
      // A member named "bytes" is recorded, but its value is not walked, at whatever depth it
      // stands. Keys inside such a value therefore never reach the comparison of the two sets.
      if (m.Key != "bytes") KeysOf(m.Value, at, out);
    }
  } else if (v.IsArray()) {
    // All items share one path, with no index, so their keys merge in the set. A key present in
    // one item hides its absence from another, and the number of items is not compared; an empty
    // array leaves only its own key.
    for (const base::JsonValue& item : v.Items()) KeysOf(item, path + "[]", out);
  }
}

// Hides the record type R behind one function signature, so that records of unrelated types can
// sit in one table and be run by the same loop.
template <class R>
std::function<base::Result<std::string>(const std::string&)> RoundTrip() {
  return [](const std::string& json) -> base::Result<std::string> {
    // Value-initialised, so a scalar member that the decoder does not set holds zero when the
    // record is encoded, not an indeterminate value.
    R r{};
    // A decoding error leaves the lambda here, so the caller sees one failed Result whether
    // decoding or encoding went wrong.
    TV_TRY(base::DecodeJson(json, &r, base::JsonReadOptions::Strict()));
    return base::EncodeJson(r);
  };
}

TEST(WireTablesTest, TheDaemonsRecordsUseTheProtocolsKeys) {
  // The string selects the double's table and the template argument the daemon's type; the two
  // names need not match. "RemoteFoundObjectResult", for example, is tried with
  // RemoteGetSignedRosterResult. A record that is not listed here is not covered by this test, so
  // a new one needs its own line.
  const std::vector<
      std::pair<std::string, std::function<base::Result<std::string>(const std::string&)>>>
      cases = {
          {"RemoteEvent", RoundTrip<proto::RemoteEvent>()},
          {"RemotePublishStagedV1Params", RoundTrip<proto::RemotePublishStagedV1Params>()},
          {"RemotePublishResult", RoundTrip<proto::RemotePublishResult>()},
          {"RemoteFetchParams", RoundTrip<proto::RemoteFetchParams>()},
          {"RemoteFetchV2Params", RoundTrip<proto::RemoteFetchV2Params>()},
          {"RemoteFetchV2Result", RoundTrip<proto::RemoteFetchV2Result>()},
          {"RemoteFetchParentV1Params", RoundTrip<proto::RemoteFetchParentV1Params>()},
          {"RemoteFetchParentV1Result", RoundTrip<proto::RemoteFetchParentV1Result>()},
          {"RemoteEnumerateResult", RoundTrip<proto::RemoteEnumerateResult>()},
          {"RemoteSubscribeParams", RoundTrip<proto::RemoteSubscribeParams>()},
          {"RemoteInboundDeliveryV2", RoundTrip<proto::RemoteInboundDeliveryV2>()},
          {"RemoteInboundAckV2", RoundTrip<proto::RemoteInboundAckV2>()},
          {"RemoteInboundFinalizeV1Params", RoundTrip<proto::RemoteInboundFinalizeV1Params>()},
          {"RemoteInboundFinalizeV1Result", RoundTrip<proto::RemoteInboundFinalizeV1Result>()},
          {"RemoteAckV2Params", RoundTrip<proto::RemoteAckV2Params>()},
          {"RemoteAckV2Result", RoundTrip<proto::RemoteAckV2Result>()},
          {"RemoteRequestCheckpointV1Params", RoundTrip<proto::RemoteRequestCheckpointV1Params>()},
          {"RemoteRequestCheckpointV1Result", RoundTrip<proto::RemoteRequestCheckpointV1Result>()},
          {"RemoteCheckpointNeededV1Notification",
           RoundTrip<proto::RemoteCheckpointNeededV1Notification>()},
          {"RemoteNegotiateSyncV1Params", RoundTrip<proto::RemoteNegotiateSyncV1Params>()},
          {"RemoteNegotiateSyncV1Result", RoundTrip<proto::RemoteNegotiateSyncV1Result>()},
          {"RemoteResumeCursorsV1Params", RoundTrip<proto::RemoteResumeCursorsV1Params>()},
          {"RemoteResumeCursorsV1Result", RoundTrip<proto::RemoteResumeCursorsV1Result>()},
          {"RemoteStatusResult", RoundTrip<proto::RemoteStatusResult>()},
          {"RemoteEnvelopeCapsResult", RoundTrip<proto::RemoteEnvelopeCapsResult>()},
          {"RemoteConnStateNotification", RoundTrip<proto::RemoteConnStateNotification>()},
          {"RemoteListDevicesResult", RoundTrip<proto::RemoteListNamespaceDevicesResult>()},
          {"RemoteRegisterWrapKeyParams", RoundTrip<proto::RemoteRegisterWrapKeyParams>()},
          {"RemoteNamespaceKeyParams", RoundTrip<proto::RemotePutNamespaceKeyParams>()},
          {"RemoteGetNamespaceKeyResult", RoundTrip<proto::RemoteGetNamespaceKeyResult>()},
          {"RemoteNamespaceKeyBroadcastNotification",
           RoundTrip<proto::RemoteNamespaceKeyBroadcastNotification>()},
          {"RemoteGetNamespaceRoleResult", RoundTrip<proto::RemoteGetNamespaceRoleResult>()},
          {"RemoteSubmitSignedObjectParams", RoundTrip<proto::RemoteSubmitSignedObjectParams>()},
          {"RemoteSubmitTrustAnchorResult", RoundTrip<proto::RemoteSubmitTrustAnchorResult>()},
          {"RemoteFoundObjectResult", RoundTrip<proto::RemoteGetSignedRosterResult>()},
          {"RemoteGetSignedRosterParams", RoundTrip<proto::RemoteGetSignedRosterParams>()},
          {"RemoteObjectsResult", RoundTrip<proto::RemoteGetAuthorityTransitionsResult>()},
          {"RemoteGetDeviceTransitionPlansParams",
           RoundTrip<proto::RemoteGetDeviceTransitionPlansParams>()},
          {"RemoteSecurityEpochPrepareParams",
           RoundTrip<proto::RemoteSecurityEpochPrepareParams>()},
          {"RemoteSecurityEpochStatusResult", RoundTrip<proto::RemoteSecurityEpochStatusResult>()},
          {"RemoteRegisterDeviceCredentialParams",
           RoundTrip<proto::RemoteRegisterDeviceCredentialParams>()},
          {"RemoteAttestationParams", RoundTrip<proto::RemoteActivateSyncGenerationParams>()},
          {"RemoteGetSyncGenerationStatusResult",
           RoundTrip<proto::RemoteGetSyncGenerationStatusResult>()},
          {"RemoteExchangeAuthorityEndorsementsV1Params",
           RoundTrip<proto::RemoteExchangeAuthorityEndorsementsV1Params>()},
          {"RemoteExchangeAuthorityEndorsementsV1Result",
           RoundTrip<proto::RemoteExchangeAuthorityEndorsementsV1Result>()},
      };
  for (const auto& [record, round_trip] : cases) {
    SCOPED_TRACE(record);
    const std::string sample = wire::SampleOf(record);
    auto encoded = round_trip(sample);
    // Must be an ASSERT, as the lines below dereference encoded. It also ends the whole test, so
    // the records after the first one that fails are not tried in that run.
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Message() << "\n" << sample;
    // A true result is a complaint: the encoded text must also satisfy the double's own check of
    // the record.
    EXPECT_FALSE(wire::CheckRecord(record, *encoded)) << *encoded;
    std::set<std::string> want, got;
    KeysOf(*base::ParseJson(sample), "", want);
    KeysOf(*base::ParseJson(*encoded), "", got);
    // Equality works both ways: a key lost in the round trip is missing from got, and one added by
    // the encoder is missing from want. Only key paths are compared here, not values.
    EXPECT_EQ(got, want);
  }
}

// At run time: a call whose params carry a key the protocol does not name, at any depth, or a
// value of another type, is refused before the relay changes.
TEST(WireTablesTest, TheRelayRefusesAMisspeltKeyAndChangesNothing) {
  // Declared before the relay that is given its path, so that the directory is removed only after
  // the relay has been destroyed.
  torvelin::testing::TempDir tmp;
  Relay relay(tmp.path());
  const std::string event = wire::SampleOf("RemoteEvent");
  // Error is the complete message, compared for equality, so it pins the method prefix and the
  // path of the offending key as well as the reason.
  struct Case {
    const char* Name;
    std::string Method, Params, Error;
  };
  // In the event case the first event is good and the second has "branch_id" altered in letter
  // case alone, hence events[1] in the message. The 11 is the nine letters of the key plus its two
  // quotes. The replacement is made on a copy, since event is used again at the end.
  const Case cases[] = {
      {"a misspelt key", "remote.subscribe", R"({"namespce_id":"ns-1"})",
       "remote.subscribe params: fakeremote: key unknown to RemoteSubscribeParams at "
       "namespce_id"},
      {"a misspelt key of an event", "remote.publish",
       R"({"events":[)" + event + "," +
           std::string(event).replace(event.find("\"branch_id\""), 11, "\"branch_ID\"") + "]}",
       "remote.publish params: fakeremote: key unknown to RemoteEvent at events[1].branch_ID"},
      {"a number for a text", "remote.subscribe", R"({"namespace_id":7})",
       "remote.subscribe params: fakeremote: not a text at namespace_id"},
      {"a short byte array", "remote.security_epoch_status",
       R"({"scope_id":"account","barrier_id":[1,2]})",
       "remote.security_epoch_status params: fakeremote: not a fixed byte array at barrier_id"},
  };
  // One relay serves all the cases, so a trace left by any of them is still there for the check
  // after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = relay.Handle("dev-a", c.Method, c.Params);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), c.Error);
  }
  // Taken before the good calls below, which go to the same relay and could change what it holds.
  auto state = relay.Snapshot();
  ASSERT_TRUE(state.has_value());
  // The good first event of the refused publish must not have been kept either: a batch with one
  // bad event is refused whole.
  EXPECT_TRUE(state->Streams.empty() && state->Devices.empty());
  // The same calls spelt right are answered.
  EXPECT_TRUE(relay.Handle("dev-a", "remote.subscribe", R"({"namespace_id":"ns-1"})"));
  // Sends the unaltered sample alone, which shows that the earlier publish was refused for its
  // altered key and not for the rest of the event.
  EXPECT_TRUE(relay.Handle("dev-a", "remote.publish", R"({"events":[)" + event + "]}"));
}

}  // namespace
}  // namespace torvelin::fakeremote
