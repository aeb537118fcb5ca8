// Every wire record against its field list (testdata/wire_records.txt): a python3 check reads the
// list and the JSON each record writes unset and fully set, and every record reads back what it
// wrote.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/type_traits.h"
#include "internal/plugin/proto/adapter_messages.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/plugin/proto/message.h"
#include "internal/plugin/proto/observation.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/plugin/proto/remote_messages.h"
#include "testing/temp_dir.h"

namespace torvelin::plugin::proto {
namespace {

// Sets every field of v, recursively, to a value that is not empty: lists and maps get one
// element, optionals a value, byte arrays 1, 2, 3, ...
template <class T>
void Fill(T& v) {
  // The branch is picked at compile time for each T, and the branches not taken are discarded, so
  // an assignment such as v = 7 need not compile for a string. A type that satisfies several tests
  // takes the first one listed.
  if constexpr (base::JsonRecord<T>) {
    // The field's key is ignored and only the member is filled. A nested record comes back through
    // this branch, so the recursion ends at plain values. A record that held a list, map or
    // optional of its own type would never end here, because each level adds another element to
    // fill.
    base::ForEachJsonField(v, [](const auto&, auto& m) { Fill(m); });
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "x<&\u2028";
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (base::kIsInteger<T>) {
    // Small enough for every integer width, signed or not, and different from the zero of the
    // unset record.
    v = 7;
  } else if constexpr (std::is_same_v<T, double>) {
    // 1.5 has an exact binary form, so writing and reading it back cannot shift the last digit.
    v = 1.5;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    // This is 2023-11-14T22:13:20.12Z. The fraction is 120000000 ns, so its nine-digit form ends
    // in zeros, which a writer may keep or trim.
    v = base::Time::Unix(1700000000, 120000000);
  } else if constexpr (std::is_same_v<T, base::Duration>) {
    v = base::Duration(1500);
  } else if constexpr (std::is_same_v<T, base::RawJSON>) {
    // The blanks after the colon and commas and the bare < belong to the sample: they make it
    // visible whether embedded JSON is written as it stands or reformatted.
    v.Bytes = R"({"raw": [1, true, "<"]})";
  } else if constexpr (std::is_same_v<T, ByteString>) {
    v = std::vector<uint8_t>{1, 2, 3, 4};
  } else if constexpr (base::IsStdArray<T>::value) {
    // Each element gets its position plus one, so a 4-element array holds 1, 2, 3, 4 and a swapped
    // or dropped element changes the text. The cast narrows size_t to the element type.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<typename T::value_type>(i + 1);
  } else if constexpr (base::IsVector<T>::value) {
    // emplace_back returns a reference to the new element, which is then filled in place. One
    // element is enough to bring the element type's own fields into the JSON.
    Fill(v.emplace_back());
  } else if constexpr (base::IsMap<T>::value) {
    // operator[] inserts the entry before it is filled. The literal key means that only maps whose
    // key can be made from a string compile here.
    Fill(v["k"]);
  } else if constexpr (base::IsOptional<T>::value) {
    // emplace gives the optional a value first, and Fill then makes that value differ from its
    // default.
    Fill(v.emplace());
  } else {
    // The condition depends on T, so it fires only when a type reaches this branch. A record that
    // gains a member of a new kind stops the build here until a branch is added for it.
    static_assert(base::kUnsupported<T>, "no filler for this member type");
  }
}

// One record type reduced to text and a callback. The C++ type is gone from the struct, which is
// what lets records of different types share one vector.
struct RecordCase {
  std::string Name;
  std::string Zero, Full;                  // the JSON written unset and fully set
  std::function<std::string()> RoundTrip;  // "" or what went wrong
};

// Builds the case for record type T. The name is passed by hand because it becomes the key in the
// dump; T itself lives on only inside the RoundTrip lambda.
template <class T>
RecordCase Rec(std::string name) {
  RecordCase c;
  c.Name = std::move(name);
  // The braces value-initialise the record, so number and bool members without an initialiser of
  // their own are zero and not indeterminate.
  c.Zero = base::EncodeJson(T{}).value();
  T full;
  Fill(full);
  c.Full = base::EncodeJson(full).value();
  // The two texts are copied into the lambda because it outlives this function. Inside it, full
  // means the JSON text and not the record of that name above.
  c.RoundTrip = [zero = c.Zero, full = c.Full]() -> std::string {
    for (const std::string& json : {zero, full}) {
      // A fresh record for each pass, so a key the decoder skips cannot be hidden by a value left
      // from the pass before.
      T back;
      if (base::Error err = base::DecodeJson(json, &back)) return json + ": " + err.Message();
      std::string again = base::EncodeJson(back).value();
      // Comparing text means the records need no equality operator. A field that is written but
      // not read back shows up in the full pass, where its value differs from the default. A field
      // missing in both directions goes unnoticed here; the field list is what covers that.
      if (again != json) return json + " came back as " + again;
    }
    return "";
  };
  return c;
}

// The list is kept by hand, and a record type not named here is covered by neither of the tests
// that loop over it. Names must be unique, since they become the keys of one JSON object. Every
// call builds all cases anew, including the encoding of both forms.
std::vector<RecordCase> AllRecords() {
  return {
      Rec<Request>("Request"),
      Rec<Response>("Response"),
      Rec<RPCErrorPayload>("RPCErrorPayload"),
      Rec<InitializeParams>("InitializeParams"),
      Rec<InitializeResult>("InitializeResult"),
      Rec<Manifest>("Manifest"),
      Rec<ShutdownParams>("ShutdownParams"),
      Rec<CapabilitiesParams>("CapabilitiesParams"),
      Rec<EmptyParams>("EmptyParams"),
      Rec<CapabilitiesResult>("CapabilitiesResult"),
      Rec<ArtifactSupport>("ArtifactSupport"),
      Rec<HandlesFormatParams>("HandlesFormatParams"),
      Rec<HandlesFormatResult>("HandlesFormatResult"),
      Rec<NativePathParams>("NativePathParams"),
      Rec<NativePathResult>("NativePathResult"),
      Rec<ImportParams>("ImportParams"),
      Rec<ImportResult>("ImportResult"),
      Rec<ImportedItem>("ImportedItem"),
      Rec<NamedSecret>("NamedSecret"),
      Rec<ExportParams>("ExportParams"),
      Rec<ExportResult>("ExportResult"),
      Rec<RemoteSyncObservationV1Params>("RemoteSyncObservationV1Params"),
      Rec<RemoteSyncObservationV1Result>("RemoteSyncObservationV1Result"),
      Rec<RemoteEvent>("RemoteEvent"),
      Rec<RemoteDaemonStagedPayloadV1>("RemoteDaemonStagedPayloadV1"),
      Rec<RemoteStagedFileV1>("RemoteStagedFileV1"),
      Rec<RemotePublishParams>("RemotePublishParams"),
      Rec<RemotePublishStagedV1Params>("RemotePublishStagedV1Params"),
      Rec<RemotePublishResult>("RemotePublishResult"),
      Rec<RemotePublishOutcome>("RemotePublishOutcome"),
      Rec<RemoteFetchParams>("RemoteFetchParams"),
      Rec<RemoteFetchResult>("RemoteFetchResult"),
      Rec<RemoteFetchV2Params>("RemoteFetchV2Params"),
      Rec<RemoteFetchV2Result>("RemoteFetchV2Result"),
      Rec<RemoteFetchParentV1Params>("RemoteFetchParentV1Params"),
      Rec<RemoteFetchParentV1Result>("RemoteFetchParentV1Result"),
      Rec<RemoteRecoveryEventV1>("RemoteRecoveryEventV1"),
      Rec<RemoteEnumerateParams>("RemoteEnumerateParams"),
      Rec<RemoteEnumerateResult>("RemoteEnumerateResult"),
      Rec<RemoteNamespaceManifest>("RemoteNamespaceManifest"),
      Rec<RemoteBranchManifest>("RemoteBranchManifest"),
      Rec<RemoteArtifactManifest>("RemoteArtifactManifest"),
      Rec<RemoteSubscribeParams>("RemoteSubscribeParams"),
      Rec<RemoteUnsubscribeParams>("RemoteUnsubscribeParams"),
      Rec<RemoteInboundDeliveryV2>("RemoteInboundDeliveryV2"),
      Rec<RemoteInboundNotification>("RemoteInboundNotification"),
      Rec<RemoteInboundAckV2>("RemoteInboundAckV2"),
      Rec<RemoteInboundEventOutcomeV2>("RemoteInboundEventOutcomeV2"),
      Rec<RemoteInboundFinalizeV1Params>("RemoteInboundFinalizeV1Params"),
      Rec<RemoteInboundFinalizeEvidenceV1>("RemoteInboundFinalizeEvidenceV1"),
      Rec<RemoteInboundFinalizeV1Result>("RemoteInboundFinalizeV1Result"),
      Rec<RemoteAckV2Params>("RemoteAckV2Params"),
      Rec<RemoteAckV2Result>("RemoteAckV2Result"),
      Rec<RemoteRequestCheckpointV1Params>("RemoteRequestCheckpointV1Params"),
      Rec<RemoteRequestCheckpointV1Result>("RemoteRequestCheckpointV1Result"),
      Rec<RemoteCheckpointNeededV1Notification>("RemoteCheckpointNeededV1Notification"),
      Rec<RemoteNegotiateSyncV1Params>("RemoteNegotiateSyncV1Params"),
      Rec<RemoteNegotiateSyncV1Result>("RemoteNegotiateSyncV1Result"),
      Rec<RemoteStreamDescriptorV1>("RemoteStreamDescriptorV1"),
      Rec<RemoteResumeCursorV1Params>("RemoteResumeCursorV1Params"),
      Rec<RemoteResumeCursorV1Result>("RemoteResumeCursorV1Result"),
      Rec<RemoteResumeCursorsV1Params>("RemoteResumeCursorsV1Params"),
      Rec<RemoteResumeCursorsV1Result>("RemoteResumeCursorsV1Result"),
      Rec<RemoteStatusResult>("RemoteStatusResult"),
      Rec<NamespaceStatus>("NamespaceStatus"),
      Rec<RemoteSyncEvidenceV1>("RemoteSyncEvidenceV1"),
      Rec<RemoteSyncStreamEvidenceV1>("RemoteSyncStreamEvidenceV1"),
      Rec<RemoteOutboundEvidenceV1>("RemoteOutboundEvidenceV1"),
      Rec<RemoteEnvelopeCapsResult>("RemoteEnvelopeCapsResult"),
      Rec<RemoteConnStateNotification>("RemoteConnStateNotification"),
      Rec<RemoteEnumerateHintNotification>("RemoteEnumerateHintNotification"),
      Rec<RemoteRulesUpdateNotification>("RemoteRulesUpdateNotification"),
      Rec<RemoteListNamespaceDevicesParams>("RemoteListNamespaceDevicesParams"),
      Rec<RemoteListNamespaceDevicesResult>("RemoteListNamespaceDevicesResult"),
      Rec<RemoteDevice>("RemoteDevice"),
      Rec<RemoteListAccountDevicesResult>("RemoteListAccountDevicesResult"),
      Rec<RemoteAccountDevice>("RemoteAccountDevice"),
      Rec<RemoteRegisterWrapKeyParams>("RemoteRegisterWrapKeyParams"),
      Rec<RemoteWrappedKey>("RemoteWrappedKey"),
      Rec<RemotePutNamespaceKeyParams>("RemotePutNamespaceKeyParams"),
      Rec<RemoteBroadcastNamespaceKeyParams>("RemoteBroadcastNamespaceKeyParams"),
      Rec<RemotePutNamespaceKeyResult>("RemotePutNamespaceKeyResult"),
      Rec<RemoteGetNamespaceKeyParams>("RemoteGetNamespaceKeyParams"),
      Rec<RemoteGetNamespaceKeyResult>("RemoteGetNamespaceKeyResult"),
      Rec<RemoteNamespaceKeyRotatedNotification>("RemoteNamespaceKeyRotatedNotification"),
      Rec<RemoteNamespaceKeyBroadcastNotification>("RemoteNamespaceKeyBroadcastNotification"),
      Rec<RemoteGetNamespaceRoleParams>("RemoteGetNamespaceRoleParams"),
      Rec<RemoteGetNamespaceRoleResult>("RemoteGetNamespaceRoleResult"),
      Rec<RemoteOpaqueSignedObject>("RemoteOpaqueSignedObject"),
      Rec<RemoteSubmitSignedObjectParams>("RemoteSubmitSignedObjectParams"),
      Rec<RemoteSubmitDeviceTransitionPlanParams>("RemoteSubmitDeviceTransitionPlanParams"),
      Rec<RemoteSubmitTrustAnchorResult>("RemoteSubmitTrustAnchorResult"),
      Rec<RemoteGetTrustAnchorResult>("RemoteGetTrustAnchorResult"),
      Rec<RemoteGetSignedRosterResult>("RemoteGetSignedRosterResult"),
      Rec<RemoteGetSignedRosterParams>("RemoteGetSignedRosterParams"),
      Rec<RemoteGetAuthorityTransitionsParams>("RemoteGetAuthorityTransitionsParams"),
      Rec<RemoteGetAuthorityTransitionsResult>("RemoteGetAuthorityTransitionsResult"),
      Rec<RemoteGetDeviceTransitionPlansResult>("RemoteGetDeviceTransitionPlansResult"),
      Rec<RemoteGetDeviceTransitionPlansParams>("RemoteGetDeviceTransitionPlansParams"),
      Rec<RemoteGetServiceTrustConfigResult>("RemoteGetServiceTrustConfigResult"),
      Rec<RemoteGetRosterConsistencyParams>("RemoteGetRosterConsistencyParams"),
      Rec<RemoteGetRosterConsistencyResult>("RemoteGetRosterConsistencyResult"),
      Rec<RemoteSecurityEpoch>("RemoteSecurityEpoch"),
      Rec<RemoteSecurityEpochPrepareParams>("RemoteSecurityEpochPrepareParams"),
      Rec<RemoteSecurityEpochCommandParams>("RemoteSecurityEpochCommandParams"),
      Rec<RemoteSecurityEpochStatusResult>("RemoteSecurityEpochStatusResult"),
      Rec<RemoteRegisterDeviceCredentialParams>("RemoteRegisterDeviceCredentialParams"),
      Rec<RemoteActivateSyncGenerationParams>("RemoteActivateSyncGenerationParams"),
      Rec<RemoteGetSyncGenerationStatusParams>("RemoteGetSyncGenerationStatusParams"),
      Rec<RemoteActivateSyncGenerationResult>("RemoteActivateSyncGenerationResult"),
      Rec<RemoteGetSyncGenerationStatusResult>("RemoteGetSyncGenerationStatusResult"),
      Rec<RemoteAuthorityEndorsementV1>("RemoteAuthorityEndorsementV1"),
      Rec<RemoteExchangeAuthorityEndorsementsV1Params>(
          "RemoteExchangeAuthorityEndorsementsV1Params"),
      Rec<RemoteExchangeAuthorityEndorsementsV1Result>(
          "RemoteExchangeAuthorityEndorsementsV1Result"),
  };
}

// Joins all cases into one JSON object, writes it to a temporary file and leaves the comparison to
// the Python script, whose exit code decides the test.
TEST(WireRecords, WrittenAsListed) {
  std::string dump = "{";
  for (const RecordCase& c : AllRecords()) {
    // The size is 1 while only the opening brace is there, so the first record gets no comma
    // before it.
    if (dump.size() > 1) dump += ",\n";
    base::AppendJsonString(dump, c.Name);
    // Zero and Full are JSON already and are spliced in unquoted, giving
    // "Request":{"zero":{...},"full":{...}}. Only the name goes through the string writer.
    dump += ":{\"zero\":" + c.Zero + ",\"full\":" + c.Full + "}";
  }
  dump += "}";
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.Join("dump.json"), dump);
  const std::string testdata = TV_TESTDATA_DIR;
  std::string out;
  // The script and the list are named relative to the testdata directory, hence the cd; if that
  // fails, && keeps python3 from running and the code is not 0. 2>&1 brings a Python traceback
  // into out, which the check below prints.
  int rc = testing::RunCommand("cd " + testdata + " && /usr/bin/python3 check_wire_records.py " +
                                   "wire_records.txt " + dir.Join("dump.json") + " 2>&1",
                               &out);
  EXPECT_EQ(rc, 0) << out;
}

TEST(WireRecords, ReadBackWhatTheyWrite) {
  // The prefix skipped below matches both the Params and the Result record. Their written form is
  // still checked by WrittenAsListed.
  for (const RecordCase& c : AllRecords()) {
    // The observation records read only their exact, valid form (observation_test.cpp).
    if (c.Name.starts_with("RemoteSyncObservationV1")) continue;
    // The text from RoundTrip holds JSON but not the record's name, so the trace supplies it.
    // EXPECT lets the loop go on, and one run reports every record that fails.
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.RoundTrip(), "");
  }
}

// Keys a record does not have are ignored and keys match without regard to case; a missing key
// leaves its field at zero.
TEST(WireRecords, ReadingIsLenient) {
  RemoteEvent ev;
  // A base::Error is true when something went wrong, so ASSERT_FALSE means the decoding succeeded.
  // It is an ASSERT because the checks below read what it filled in.
  ASSERT_FALSE(base::DecodeJson(R"({"EVENT_ID":"e1","Bytes":{"v":3},"unknown":[1],)"
                                R"("access_set_hash":[9,9],"ts":"1969-12-31T23:59:59.5Z"})",
                                &ev));
  EXPECT_EQ(ev.EventID, "e1");
  // A raw JSON field takes the nested object as text and does not look inside it.
  EXPECT_EQ(ev.Bytes.Bytes, R"({"v":3})");
  EXPECT_EQ(ev.AccessSetHash[0], 9);
  // Only two numbers were given for the array: [9,9] fills the first two elements, and the rest
  // stay zero without an error.
  EXPECT_EQ(ev.AccessSetHash[2], 0);
  // The time is half a second before the epoch. It is held as -1 s plus 500000000 ns: seconds
  // round down and the nanosecond part counts forward from there.
  EXPECT_EQ(ev.TS.UnixSeconds(), -1);
  EXPECT_EQ(ev.TS.Nanosecond(), 500000000);
  EXPECT_EQ(ev.Seq, 0u);
}

// The answers the proxy writes on its own: a refused finalisation carries only its two keys, and
// an acknowledgement without a handler one outcome per event.
TEST(WireRecords, AnswersWrittenByTheDaemon) {
  // Only the reason is set. The expected text shows that accepted is written even when false,
  // while the other unset fields are left out. Comparing whole strings also fixes the order of the
  // keys.
  RemoteInboundFinalizeV1Result refused;
  refused.ReasonCode = "handler-unavailable";
  EXPECT_EQ(base::EncodeJson(refused).value(),
            R"({"accepted":false,"reason_code":"handler-unavailable"})");
  RemoteInboundAckV2 ack;
  ack.DeliveryID = "d-1";
  // The values go in by position: index, disposition, reason code. Index 0 must still appear in
  // the JSON, because it names the first event and does not mean unset.
  ack.Outcomes.push_back({0, "retryable", "handler-unavailable"});
  EXPECT_EQ(base::EncodeJson(ack).value(),
            R"({"delivery_id":"d-1","outcomes":[{"index":0,"disposition":"retryable",)"
            R"("reason_code":"handler-unavailable"}]})");
}

}  // namespace
}  // namespace torvelin::plugin::proto
