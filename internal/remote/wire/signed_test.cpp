// The behaviour versions 2 and 3 share, run for both: every check of the seal and the open, in
// their order, with their errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/keys/sealing.h"
#include "internal/project/identity.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/remote/wire/envelope_v3.h"
#include "internal/remote/wire/signed_internal.h"
#include "internal/securewire/cbor_record.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::wire {
namespace {

using namespace testutil;
using keyrotation::NamespaceKeySnapshot;
using securewire::ErrInvalidSignature;
using securewire::ErrMetadataMismatch;
using securewire::ErrStaleRoster;
using securewire::ErrUntrustedRoster;

// One version's wire form.
struct Version {
  // Printed on failure and also used as the suffix of each generated test name, so it may hold
  // only letters, digits and underscores, as gtest requires of parameter names.
  const char* Name;
  // Points at one of the constexpr formats, so it outlives every test. The helpers pass it to the
  // functions that build the AAD and the signature input, which lets a test sign with the same
  // domain strings as the real seal; its Version number also selects the expectations that differ
  // between the two.
  const internal::SignedFormat* Format;
  // One signature for all ways to seal an event. A null namespace key asks for one wrap per
  // recipient, a non-null one for namespace-key mode with no wraps; the header passed along must
  // already name the same mode, or the seal refuses it.
  std::function<base::Result<std::string>(
      std::string_view, const project::ProjectInfo*, const NamespaceKeySnapshot*, const tcf::Event&,
      EventHeaderV2, const identity::VerifiedRoster&, const keys::DeviceIdentity&)>
      Seal;
  // Takes the key first and the header by const reference, since a retained clear has no event,
  // scope or project to seal. The key is null when the header is in recipient mode.
  std::function<base::Result<std::string>(const NamespaceKeySnapshot*, const EventHeaderV2&,
                                          const identity::VerifiedRoster&,
                                          const keys::DeviceIdentity&)>
      SealClear;
  // The provider may be null when no namespace key is needed, and the last argument may be null
  // when the caller does not want the authenticated record. When it is given, it is filled once
  // the signature has verified, even if a later step fails, and the tests use that to tell at
  // which stage a refusal happened.
  std::function<OpenedEnvelope(std::string_view, std::string_view,
                               keyrotation::NamespaceKeyProvider*, const identity::VerifiedRoster&,
                               std::span<const uint8_t, 32>, AuthenticatedEnvelopeV2*)>
      Open;
  // Parses the wire form without checking the signature, so a test can take an envelope apart,
  // change one member and put it back together.
  std::function<SignedEnvelope(const std::string&)> Decode;
  // The inverse of Decode. It writes the Signature that env holds and does not compute a new one,
  // so a change made after Decode reaches the opener with the old signature unless Resign is used.
  std::function<std::string(const SignedEnvelope&)> Encode;
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a Version
// would be shown as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const Version& v) { return os << v.Name; }

// Version 2 travels as JSON, and its public functions already have the shapes the fields ask for,
// so only Decode and Encode need a lambda.
const Version kV2{
    "v2",
    &internal::kFormatV2,
    SealEnvelopeV2,
    SealRetainedClearV2,
    OpenEnvelopeV2,
    [](const std::string& data) {
      EventEnvelopeV2 env;
      // A decoding error is reported but does not stop the lambda, which has a value to return; a
      // test that goes on after such a failure works with a partly filled envelope.
      EXPECT_FALSE(base::DecodeJson(data, &env));
      return SignedEnvelope(env);
    },
    [](const SignedEnvelope& env) { return Must(base::EncodeJson(EventEnvelopeV2{env}), "v2"); }};

// Version 3 travels as CBOR held in a std::string, so the bytes are reinterpreted on the way in
// and copied out by range on the way back; they may contain zero bytes and must never pass through
// a C string.
const Version kV3{
    "v3",
    &internal::kFormatV3,
    [](std::string_view scope, const project::ProjectInfo* project, const NamespaceKeySnapshot* ns,
       const tcf::Event& event, EventHeaderV2 header, const identity::VerifiedRoster& roster,
       const keys::DeviceIdentity& identity) {
      // Version 3 has separate functions for the two key modes, and the namespace one takes its
      // key by reference. The null test therefore has to come before the dereference in the next
      // line.
      if (ns == nullptr) return SealEnvelopeV3(scope, project, event, header, roster, identity);
      return SealNamespaceEnvelopeV3(scope, project, event, header, roster, identity, *ns);
    },
    SealRetainedClearV3,
    OpenEnvelopeV3,
    [](const std::string& data) {
      EventEnvelopeV3 env;
      // Reads with the reader mode of version 3 itself, so an envelope that this helper accepts
      // has passed the same CBOR rules that mode sets.
      EXPECT_FALSE(securewire::Unmarshal(
          EnvelopeV3ReaderMode(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
          &env));
      return SignedEnvelope(env);
    },
    [](const SignedEnvelope& env) {
      // Encodes canonically, so equal records give equal bytes and a changed member is the only
      // difference the opener sees.
      auto bytes = Must(securewire::Canonical(EventEnvelopeV3{env}), "v3");
      return std::string(bytes.begin(), bytes.end());
    }};

// Runs every test once per version. The tests decode a sealed envelope, change it, and then either
// encode it as it stands, which leaves a signature that no longer fits, or pass it through Resign,
// which makes the signature fit the change. The first way exercises the signature, the second the
// checks that a valid signature does not replace.
class SignedEnvelopeTest : public ::testing::TestWithParam<Version> {
 protected:
  const Version& V() const { return GetParam(); }

  // Signs env again with the sender's key, as a sender that built it so would have.
  std::string Resign(SignedEnvelope env, const keys::DeviceIdentity& signer) const {
    // The AAD is computed first because the signature input contains it; a changed header thus
    // reaches the signature through the AAD. The body is not encrypted again, so after a change to
    // the header the old ciphertext no longer matches its AAD. That is fine for envelopes expected
    // to be refused before the body is opened.
    auto aad = Must(internal::HeaderAADFor(*V().Format, env), "aad");
    auto input = Must(internal::SignatureInputFor(*V().Format, aad, env), "input");
    // Signs with the given identity but leaves SignerDeviceID and SignerKeyID alone. To sign as
    // another device, the caller has to set both before the call, since they are part of the AAD.
    env.Signature = Must(keys::SignV2(signer.SigningPrivate, input), "sign");
    return V().Encode(env);
  }
  // Replaces the body of a namespace-mode envelope (key known) and signs it again.
  std::string Reseal(SignedEnvelope env, const std::string& body, const NamespaceKeySnapshot& k,
                     const keys::DeviceIdentity& signer) const {
    // Must be set before the AAD is built, because the encoding is one of its members. Raw means
    // the bytes of body are encrypted as they are, so a test controls the JSON the opener decodes
    // to the last character.
    env.BodyEncoding = std::string(kBodyEncodingRaw);
    auto aad = Must(internal::HeaderAADFor(*V().Format, env), "aad");
    // Uses the nonce already in env, which the signature covers, so nonce and ciphertext still
    // belong together. k has to be the key the opener will find for this header, or the body fails
    // to decrypt before its JSON is looked at.
    env.BodyCiphertext = Must(
        keys::SealBodyV2(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
            aad, k.Key, env.BodyNonce),
        "seal body");
    // Resign builds the AAD again and gets the same bytes, because the ciphertext just replaced is
    // not part of it; only its SHA-256 enters the signature input.
    return Resign(std::move(env), signer);
  }
  // The event sealed in namespace-key mode under k, and sealed for the roster.
  std::string SealNamespace(const Account& a, const tcf::Event& e,
                            const NamespaceKeySnapshot& k) const {
    // The header starts in recipient mode and is switched to k before sealing. Handing over a key
    // with an unswitched header, or the reverse, is refused with a metadata mismatch.
    EventHeaderV2 h = HeaderFor(a, e);
    UseNamespaceKey(h, k);
    return Must(V().Seal(tcf::kScopeNamespace, nullptr, &k, e, h, a.Roster, a.Sender()), "seal");
  }
  // Seals without a project or a namespace key, so the content key is wrapped for each device of
  // the roster and for the recovery recipient.
  std::string SealGlobal(const Account& a, const tcf::Event& e) const {
    return Must(
        V().Seal(tcf::kScopeGlobal, nullptr, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender()),
        "seal");
  }
  OpenedEnvelope Open(const Account& a, const std::string& data, const std::string& device,
                      keyrotation::NamespaceKeyProvider* keys = nullptr,
                      AuthenticatedEnvelopeV2* auth = nullptr) const {
    // Opens with the private wrap key of the device that is named, under the account's current
    // roster. The account must hold an identity for the device, which is why a test that opens as
    // an unlisted device adds one to Devices first.
    return V().Open(data, device, keys, a.Roster, a.Device(device).WrapPrivate, auth);
  }
};

// The generator turns the index suffix into the version's name, so a test reads as .../v2 or
// .../v3 and can be filtered by it.
INSTANTIATE_TEST_SUITE_P(Versions, SignedEnvelopeTest, ::testing::Values(kV2, kV3),
                         [](const auto& info) { return std::string(info.param.Name); });

// Turns an event into text so that two events can be compared whole with a readable difference; it
// also supplies the event part of hand-written bodies.
std::string EventJSON(const tcf::Event& e) { return Must(tcf::MarshalEvent(e), "event"); }

TEST_P(SignedEnvelopeTest, EveryDeviceOfTheRosterOpensWhatIsSealedForIt) {
  const Account a = NewAccount({"dev-a", "dev-b", "dev-c"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  FakeNamespaceKeys provider;
  provider.Install(ns);
  // The ID contains an "@" in its path on purpose: code that took it for the user part of an
  // address would seal a different remote identity.
  const project::ProjectInfo project{"codehost/team/a@b", "/home/u/app", "git", false};
  struct Case {
    const char* Name;
    std::string Text;
    std::string_view Lane;
    std::string_view Scope;
    bool NamespaceKey;
    const project::ProjectInfo* Project;
    // The encoding the seal is expected to pick by itself. The five bytes of "hello" stay raw,
    // while 20000 equal characters are compressed, with gzip in version 2 and zstd in version 3.
    std::string_view Encoding;
  } cases[] = {
      {"small live event", "hello", kLaneLive, tcf::kScopeGlobal, false, nullptr, kBodyEncodingRaw},
      {"large retained event", std::string(20000, 'x'), kLaneRetained, tcf::kScopeGlobal, false,
       nullptr, V().Format->Version == 2 ? kBodyEncodingGzip : kBodyEncodingZstd},
      {"namespace key", "in the namespace", kLaneLive, tcf::kScopeNamespace, true, nullptr,
       kBodyEncodingRaw},
      {"project", "of a project", kLaneLive, tcf::kScopeProject, false, &project, kBodyEncodingRaw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The branch is given in mixed case with a slash, so the later check has something to prove:
    // "Feature/Envelopes" in the event must appear as "feature-envelopes" in the routing header,
    // while the event itself comes back unchanged.
    tcf::Event e = NewEvent(a, c.Text, "Feature/Envelopes");
    EventHeaderV2 h = HeaderFor(a, e, c.Lane);
    if (c.NamespaceKey) UseNamespaceKey(h, ns);
    const std::string data = Must(
        V().Seal(c.Scope, c.Project, c.NamespaceKey ? &ns : nullptr, e, h, a.Roster, a.Sender()),
        "seal");
    const SignedEnvelope env = V().Decode(data);
    EXPECT_EQ(env.BodyEncoding, c.Encoding);
    // Wraps are present exactly when there is no namespace key. An engaged but empty list would
    // fail here for the namespace case, and it would also be signed differently from an absent
    // one.
    EXPECT_EQ(env.WrappedKeys.has_value(), !c.NamespaceKey);
    for (const std::string& device : a.DeviceIds) {
      SCOPED_TRACE(device);
      AuthenticatedEnvelopeV2 auth;
      // The provider is passed in all cases, although only the namespace case needs it; a
      // recipient-mode envelope opens with the device's own wrap. The loop includes the sender,
      // which must be able to read back what it sealed.
      OpenedEnvelope got = Open(a, data, device, &provider, &auth);
      ASSERT_FALSE(got.Err) << got.Err.Message();
      EXPECT_EQ(EventJSON(got.Body.Event), EventJSON(e));
      EXPECT_EQ(got.Body.EnvScope, c.Scope);
      if (c.Project != nullptr) {
        // Asserted, not just expected, because the next check dereferences the optional.
        ASSERT_TRUE(got.Body.EnvProject.has_value());
        // The ID's remote identity is the ID itself, "@" and all.
        EXPECT_EQ(*got.Body.EnvProject,
                  (RemoteProjectClaimV2{project.ID, project.VCS, project.ID}));
      } else {
        EXPECT_FALSE(got.Body.EnvProject.has_value());
      }
      ASSERT_TRUE(got.Header.has_value());
      EXPECT_EQ(got.Header->Canonical, CanonicalMetadataOf(e));
      EXPECT_EQ(got.Header->Routing.BranchID, "feature-envelopes");
      // The record returned through the pointer and the header of the open must agree, since
      // callers may keep the one and discard the other.
      EXPECT_EQ(auth.Header, *got.Header);
      EXPECT_EQ(auth.SignerDeviceID, "dev-a");
      EXPECT_EQ(auth.SignerKeyID, a.Sender().SigningKeyID);
      // Rebuilds the AAD from the decoded envelope and compares digests. This ties the stored
      // evidence to the bytes the signature covered and not merely to a header that looks equal.
      auto aad = Must(internal::HeaderAADFor(*V().Format, env), "aad");
      EXPECT_EQ(auth.HeaderAADSHA256, Must(HeaderEvidenceDigest(aad), "evidence"));
    }
  }
}

// A project's ID is what the registries of sender and receiver hold, made from the same remote;
// the remote identity sealed beside it is the same text, however the remote's path reads.
TEST_P(SignedEnvelopeTest, TheSealedRemoteIdentityIsTheProjectID) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  // These remotes read differently if they are normalised or unescaped twice. "a%2541" decodes
  // once to "a%41" and a second time to "aA"; "app.git.git" loses one suffix to give "app.git" and
  // would give "app" after another. The sealed identity must therefore be taken from the ID as it
  // is.
  for (const char* remote :
       {"git@codehost:team/app.git", "https://codehost/team/a@b.git", "https://codehost/a%2541",
        "https://codehost/a%3Fb%23c", "https://codehost/a%20", "ssh://codehost/app.git.git"}) {
    SCOPED_TRACE(remote);
    // The ID is made by the project package's own normaliser, so the test follows whatever form
    // that gives and does not spell out the expected text.
    const std::string id = Must(project::internal::NormalizeRemoteURL(remote, "git"), "id");
    const project::ProjectInfo p{id, "/home/u/app", "git", false};
    const std::string data =
        Must(V().Seal(tcf::kScopeProject, &p, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender()),
             "seal");
    OpenedEnvelope got = Open(a, data, "dev-b");
    ASSERT_FALSE(got.Err) << got.Err.Message();
    ASSERT_TRUE(got.Body.EnvProject.has_value());
    EXPECT_EQ(got.Body.EnvProject->ID, id);
    EXPECT_EQ(got.Body.EnvProject->RemoteIdentity, id);
  }
}

TEST_P(SignedEnvelopeTest, ARosterOfThreeGivesFourWrapsDevicesByIDThenRecovery) {
  // The IDs are given out of order, so the sorted result below can only come from the seal and not
  // from the order of the input.
  Account a = NewAccount({"dev-c", "dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  const SignedEnvelope env = V().Decode(SealGlobal(a, e));
  ASSERT_TRUE(env.WrappedKeys.has_value());
  std::vector<std::string> order;
  for (const WrappedKeyEntryV2& w : *env.WrappedKeys) {
    order.push_back(w.RecipientType + "/" + w.RecipientID);
  }
  // Three devices and one recovery recipient make four entries. Type comes before ID in the order,
  // so recovery stands last whatever the devices are called.
  EXPECT_EQ(order, (std::vector<std::string>{"device/dev-a", "device/dev-b", "device/dev-c",
                                             "recovery/account-recovery"}));
  EXPECT_TRUE(WrapsCanonical(*env.WrappedKeys));
  // The recovery entry opens the body too.
  auto aad = Must(internal::HeaderAADFor(*V().Format, env), "aad");
  // The order checked above guarantees that the last entry is the recovery one.
  const WrappedKeyEntryV2& r = env.WrappedKeys->back();
  // Unwrapping binds the key to the recipient type, the recipient ID, the wrap key ID and the
  // SHA-256 of the header AAD. All four must come from this same envelope, or the unwrap fails
  // even with the right private key.
  auto key = keys::UnwrapContentKeyV2(r.RecipientType, r.RecipientID,
                                      {r.EphemeralPublic, r.Nonce, r.Ciphertext}, a.RecoveryPrivate,
                                      base::Sha256Sum(aad), r.WrapKeyID);
  ASSERT_TRUE(key.has_value());
  // Only opens the ciphertext; the result is not decoded, since the point is that the recovery key
  // reaches the same content key as the devices.
  EXPECT_TRUE(keys::OpenBodyV2(*env.BodyCiphertext, aad, *key, env.BodyNonce).has_value());
}

TEST_P(SignedEnvelopeTest, SealRefusals) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const project::ProjectInfo no_vcs{"local:2b72f9:notes", "/home/u/notes", "none", false};
  // All inputs of one seal. Everything but the project is held by value, so a case can alter its
  // own key, event, header or roster without affecting the cases after it.
  struct State {
    std::string Scope;
    const project::ProjectInfo* Project = nullptr;
    NamespaceKeySnapshot Key;
    tcf::Event Event;
    EventHeaderV2 Header;
    identity::VerifiedRoster Roster;
  };
  struct Case {
    const char* Name;
    bool NamespaceKey;  // starts from a header sealed under the namespace's key
    std::function<void(State&)> Change;
    // Compared as an error value. It is left empty, and not looked at, when WantText is set.
    base::Error Want;
    const char* WantText = nullptr;  // an error of another package
  };
  // The first certificate of the roster is the sender's here. The reference leads into the state's
  // copy of the roster, so the sender's identity in the account stays as it was and the two
  // disagree after a change.
  auto device0 = [](State& s) -> identity::DeviceCertificateUnsignedV1& {
    return (*s.Roster.Manifest.Manifest.Devices)[0].Certificate;
  };
  // Each case starts from inputs that fit together and breaks one relation, so the error belongs
  // to that relation. The errors fall in two groups: a metadata mismatch when header, key, scope
  // and event contradict each other, and an untrusted roster when the sender's ID or keys are not
  // those the roster lists.
  const Case cases[] = {
      {"retained-clear purpose", false, [](State& s) { s.Header.Purpose = "retained-clear"; },
       ErrMetadataMismatch},
      {"other roster epoch", false, [](State& s) { ++s.Header.RosterEpoch; }, ErrMetadataMismatch},
      {"other roster hash", false, [](State& s) { s.Header.RosterHash[0] ^= 1; },
       ErrMetadataMismatch},
      {"other access generation", false, [](State& s) { ++s.Header.AccessGeneration; },
       ErrMetadataMismatch},
      {"other access set", false, [](State& s) { s.Header.AccessSetHash[5] ^= 1; },
       ErrMetadataMismatch},
      {"event salt", false, [](State& s) { s.Header.EventSalt[31] = 1; }, ErrMetadataMismatch},
      {"zero barrier", false, [](State& s) { s.Header.SecurityBarrierID = {}; },
       ErrMetadataMismatch},
      {"namespace mode without a key", false,
       [](State& s) { s.Header.KeyMode = "namespace-key-v1"; }, ErrMetadataMismatch},
      {"key version without a key", false, [](State& s) { s.Header.KeyVersion = 1; },
       ErrMetadataMismatch},
      {"key not finalised", true, [](State& s) { s.Key.Finalized = false; }, ErrMetadataMismatch},
      {"key outside the namespace scope", true, [](State& s) { s.Scope = "global"; },
       ErrMetadataMismatch},
      {"key without an artifact", true, [](State& s) { s.Event.ArtifactID.clear(); },
       ErrMetadataMismatch},
      {"key of another version", true, [](State& s) { s.Key.Version = 3; }, ErrMetadataMismatch},
      {"key of another namespace", true,
       [](State& s) { s.Key.NamespaceID = "0190a5c4-7d2e-7b3a-9c1d-ffffffffffff"; },
       ErrMetadataMismatch},
      {"key of another access set", true, [](State& s) { ++s.Key.AccessGeneration; },
       ErrMetadataMismatch},
      {"key issued under another roster", true, [](State& s) { s.Key.IssuedRosterHash[0] ^= 1; },
       ErrMetadataMismatch},
      {"all-zero key", true, [](State& s) { s.Key.Key = {}; }, ErrMetadataMismatch},
      {"no origin", false, [](State& s) { s.Header.Routing.OriginDevice.clear(); },
       ErrMetadataMismatch},
      {"origin is not the event's device", false,
       [](State& s) { s.Header.Routing.OriginDevice = "dev-b"; }, ErrMetadataMismatch},
      {"sender not in the roster", false, [&](State& s) { device0(s).DeviceID = "dev-0"; },
       ErrUntrustedRoster},
      {"sender's signing key differs", false, [&](State& s) { device0(s).SigningKeyID[0] ^= 1; },
       ErrUntrustedRoster},
      {"sender's wrap key differs", false, [&](State& s) { device0(s).WrapKeyID[0] ^= 1; },
       ErrUntrustedRoster},
      {"routing disagrees with the event", false,
       [](State& s) { s.Header.Routing.EventType = "create"; }, ErrMetadataMismatch},
      {"routing branch not the normalised one", false,
       [](State& s) { s.Header.Routing.BranchID = "Main"; }, ErrMetadataMismatch},
      {"stale event hash", false, [](State& s) { s.Event.Hash = std::string(64, '0'); },
       ErrMetadataMismatch},
      {"project scope without a project", false, [](State& s) { s.Scope = "project"; },
       ErrMetadataMismatch},
      {"branch that does not normalise",
       false,
       [&](State& s) {
         s.Event.Branch = "???";
         // The header is made again from the changed event, so that the branch itself is refused
         // and not a header left over from the old one.
         s.Header = HeaderFor(a, s.Event);
       },
       {},
       "tcf: invalid branch name \"???\" (must match ^[a-z0-9][a-z0-9-]{0,63}$)"},
      {"project without version control",
       false,
       [&](State& s) {
         s.Scope = "project";
         // A project is supplied, so the case gets past the one above that has none. The pointer
         // refers to a local of the test, which outlives the state.
         s.Project = &no_vcs;
       },
       {},
       "project: remote unsupported vcs: security: unsafe identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    State s{c.NamespaceKey ? "namespace" : "global",
            nullptr,
            NamespaceKeyOf(a),
            NewEvent(a),
            {},
            a.Roster};
    // Filled in after the state exists, because the header has to describe the very event stored
    // in it.
    s.Header = HeaderFor(a, s.Event);
    if (c.NamespaceKey) UseNamespaceKey(s.Header, s.Key);
    // Applied last, after the header has been put in its key mode, so nothing overwrites the
    // change before the seal sees it.
    c.Change(s);
    // The state holds a key in every case, but it is handed over only where the case asks for one;
    // the others must see null, or they would be refused for having a key at all.
    auto got = V().Seal(s.Scope, s.Project, c.NamespaceKey ? &s.Key : nullptr, s.Event, s.Header,
                        s.Roster, a.Sender());
    // Stops here if the seal succeeded, since error() may only be read from a result without a
    // value.
    ASSERT_FALSE(got.has_value());
    if (c.WantText != nullptr) {
      EXPECT_EQ(got.error().Message(), c.WantText);
    } else {
      EXPECT_EQ(got.error(), c.Want) << got.error().Message();
    }
  }
}

// Changes of a sealed envelope that its sender signs again: each is refused by its own check.
TEST_P(SignedEnvelopeTest, OpenRefusalsOfSignedChanges) {
  const Account a = NewAccount({"dev-a", "dev-b", "dev-c"});
  const tcf::Event e = NewEvent(a);
  // Three base envelopes are needed because the rules differ: one with wraps, one under a
  // namespace key and without wraps, and one retained clear with neither wraps nor a body. Each
  // case names the one it alters.
  const std::string sealed = SealGlobal(a, e);
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  const std::string ns_sealed = SealNamespace(a, e, ns);
  const std::string clear =
      Must(V().SealClear(nullptr, RetainedClearHeaderFor(a, e), a.Roster, a.Sender()), "clear");
  // Dereferences the optional list, so it may be used only on the recipient-mode envelope; the
  // other two carry no list.
  auto wraps = [](SignedEnvelope& env) -> std::vector<WrappedKeyEntryV2>& {
    return *env.WrappedKeys;
  };
  struct Case {
    const char* Name;
    const std::string* Base;
    std::function<void(SignedEnvelope&)> Change;
    base::Error Want;
    // True where the refusal comes from a step after the signature check, so the authenticated
    // record is already filled; false where it comes before, and the record stays empty. It pins
    // the order of the checks, which the error alone cannot show because most cases share one.
    bool MatchedAfterSignature = false;
  };
  // The four wraps are dev-a, dev-b, dev-c and recovery, at index 0 to 3. Swapping 0 and 1 breaks
  // the order and is caught before the signature. Renaming index 2 to "dev-d" keeps both count and
  // order, so it passes those checks and fails only when the recipients are matched with the
  // roster.
  const Case cases[] = {
      {"other version", &sealed, [](auto& env) { env.Version = env.Version == 2 ? 3 : 2; },
       ErrMetadataMismatch},
      {"other roster epoch", &sealed, [](auto& env) { ++env.Header.RosterEpoch; },
       ErrMetadataMismatch},
      {"other roster hash", &sealed, [](auto& env) { env.Header.RosterHash[1] ^= 1; },
       ErrMetadataMismatch},
      {"zero barrier", &sealed, [](auto& env) { env.Header.SecurityBarrierID = {}; },
       ErrMetadataMismatch},
      {"event salt", &sealed, [](auto& env) { env.Header.EventSalt[0] = 9; }, ErrMetadataMismatch},
      {"recipient mode with a key version", &sealed, [](auto& env) { env.Header.KeyVersion = 1; },
       ErrMetadataMismatch},
      {"namespace mode of version 0", &ns_sealed, [](auto& env) { env.Header.KeyVersion = 0; },
       ErrMetadataMismatch},
      {"namespace mode without a namespace", &ns_sealed,
       [](auto& env) { env.Header.Routing.NamespaceID.clear(); }, ErrMetadataMismatch},
      {"unknown key mode", &sealed, [](auto& env) { env.Header.KeyMode = "none"; },
       ErrMetadataMismatch},
      {"event algorithm with retained-clear purpose", &sealed,
       [](auto& env) { env.Header.Purpose = "retained-clear"; }, ErrMetadataMismatch},
      {"unknown algorithm", &sealed, [](auto& env) { env.Algorithm = "aes"; }, ErrMetadataMismatch},
      {"unknown body encoding", &sealed, [](auto& env) { env.BodyEncoding = "lz4"; },
       ErrMetadataMismatch},
      {"one wrap too few", &sealed, [&](auto& env) { wraps(env).erase(wraps(env).begin()); },
       ErrMetadataMismatch},
      {"one wrap too many", &sealed,
       [&](auto& env) { wraps(env).insert(wraps(env).begin(), wraps(env).front()); },
       ErrMetadataMismatch},
      {"wraps out of order", &sealed, [&](auto& env) { std::swap(wraps(env)[0], wraps(env)[1]); },
       ErrMetadataMismatch},
      {"a device wrapped twice", &sealed,
       [&](auto& env) {
         // Overwrites dev-b's entry and does not insert another, so the count stays at four and
         // the count check has nothing to object to.
         wraps(env)[1] = wraps(env)[0];
         // One flipped bit makes the two entries for dev-a differ, so they are not plain
         // duplicates and the case reaches the matching of recipients.
         wraps(env)[1].WrapKeyID[31] ^= 1;
       },
       ErrMetadataMismatch, true},
      {"unknown recipient type", &sealed,
       [&](auto& env) { wraps(env).back().RecipientType = "service"; }, ErrMetadataMismatch},
      {"empty recipient", &sealed, [&](auto& env) { wraps(env)[0].RecipientID.clear(); },
       ErrMetadataMismatch},
      {"zero wrap key", &sealed, [&](auto& env) { wraps(env)[0].WrapKeyID = {}; },
       ErrMetadataMismatch},
      {"short wrapped key", &sealed, [&](auto& env) { wraps(env)[0].Ciphertext.pop_back(); },
       ErrMetadataMismatch},
      {"a device outside the roster", &sealed,
       [&](auto& env) { wraps(env)[2].RecipientID = "dev-d"; }, ErrMetadataMismatch, true},
      {"another wrap key of a device", &sealed, [&](auto& env) { wraps(env)[1].WrapKeyID[0] ^= 1; },
       ErrMetadataMismatch, true},
      {"namespace mode with a wrap", &ns_sealed,
       [&](auto& env) { env.WrappedKeys = V().Decode(sealed).WrappedKeys; }, ErrMetadataMismatch},
      {"retained clear with a ciphertext", &clear,
       [](auto& env) { env.BodyCiphertext = std::vector<uint8_t>{1}; }, ErrMetadataMismatch},
      {"retained clear with a nonce", &clear, [](auto& env) { env.BodyNonce[0] = 1; },
       ErrMetadataMismatch},
      {"retained clear with an encoding", &clear, [](auto& env) { env.BodyEncoding = "raw"; },
       ErrMetadataMismatch},
      {"retained clear with a wrap", &clear,
       [&](auto& env) { env.WrappedKeys = V().Decode(sealed).WrappedKeys; }, ErrMetadataMismatch},
      {"retained clear not clear", &clear, [](auto& env) { env.Header.Routing.Clear = false; },
       ErrMetadataMismatch},
      {"retained clear on the live lane", &clear,
       [](auto& env) { env.Header.Routing.Lane = "live"; }, ErrMetadataMismatch},
      {"retained clear with canonical metadata", &clear,
       [](auto& env) { env.Header.Canonical.EventID = "x"; }, ErrMetadataMismatch},
      {"no ciphertext", &ns_sealed, [](auto& env) { env.BodyCiphertext.reset(); },
       keys::ErrBodyAuthentication, true},
      {"origin is another device of the roster", &sealed,
       [](auto& env) { env.Header.Routing.OriginDevice = "dev-b"; }, ErrMetadataMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SignedEnvelope env = V().Decode(*c.Base);
    c.Change(env);
    AuthenticatedEnvelopeV2 auth;
    FakeNamespaceKeys provider;
    // The key is installed so that the namespace cases can go as far as their own check. The one
    // without a ciphertext depends on it: with no key to be found it would end in a stale roster
    // before the body was tried.
    provider.Install(ns);
    // Opened as dev-b while the sender signs, so the signature holds over the changed envelope and
    // cannot be the reason for the refusal.
    OpenedEnvelope got = Open(a, Resign(env, a.Sender()), "dev-b", &provider, &auth);
    EXPECT_EQ(got.Err, c.Want) << got.Err.Message();
    EXPECT_TRUE(got.Header.has_value()) << "the header comes back from the header checks on";
    // The recipients are matched after the signature has verified.
    EXPECT_EQ(auth.SignerDeviceID.empty(), !c.MatchedAfterSignature);
  }
}

// Any signed or sealed value changed after signing.
TEST_P(SignedEnvelopeTest, ChangedSignedValuesAreRefused) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  // The body has to be long enough to be compressed. If it had been sealed raw, the case that sets
  // the body encoding to "raw" would change nothing and the envelope would open.
  const std::string sealed = SealGlobal(a, NewEvent(a, std::string(6000, 'y')));
  struct Case {
    const char* Name;
    std::function<void(SignedEnvelope&)> Change;
    base::Error Want;
  };
  // The expected errors show three stages. A list left out is refused by the shape rules before
  // any key is looked up. A signer ID and key ID that do not belong to one roster entry leave no
  // key to verify with, so they are untrusted. Whatever keeps its shape and its signer is left to
  // the signature, which covers header, encoding, nonce, ciphertext and wraps.
  const Case cases[] = {
      {"wire event ID", [](auto& env) { env.Header.Routing.WireEventID += "x"; },
       ErrInvalidSignature},
      {"sequence", [](auto& env) { ++env.Header.Routing.Sequence; }, ErrInvalidSignature},
      {"lane", [](auto& env) { env.Header.Routing.Lane = "retained"; }, ErrInvalidSignature},
      {"tree head digest", [](auto& env) { env.Header.TreeHeadDigest[3] ^= 1; },
       ErrInvalidSignature},
      {"canonical event ID", [](auto& env) { env.Header.Canonical.EventID += "x"; },
       ErrInvalidSignature},
      {"body encoding", [](auto& env) { env.BodyEncoding = "raw"; }, ErrInvalidSignature},
      {"body nonce", [](auto& env) { env.BodyNonce[0] ^= 1; }, ErrInvalidSignature},
      {"ciphertext", [](auto& env) { (*env.BodyCiphertext)[7] ^= 1; }, ErrInvalidSignature},
      {"wrapped key", [](auto& env) { (*env.WrappedKeys)[0].Ciphertext[0] ^= 1; },
       ErrInvalidSignature},
      {"ephemeral key", [](auto& env) { (*env.WrappedKeys)[1].EphemeralPublic[0] ^= 1; },
       ErrInvalidSignature},
      {"wrap list left out", [](auto& env) { env.WrappedKeys.reset(); }, ErrMetadataMismatch},
      {"signature", [](auto& env) { env.Signature[63] ^= 1; }, ErrInvalidSignature},
      {"signer not in the roster", [](auto& env) { env.SignerDeviceID = "dev-z"; },
       ErrUntrustedRoster},
      {"signer's other key", [](auto& env) { env.SignerKeyID[0] ^= 1; }, ErrUntrustedRoster},
      {"signer another device", [](auto& env) { env.SignerDeviceID = "dev-b"; },
       ErrUntrustedRoster},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SignedEnvelope env = V().Decode(sealed);
    c.Change(env);
    AuthenticatedEnvelopeV2 auth;
    // Encoded without signing again, in contrast to the test above.
    OpenedEnvelope got = Open(a, V().Encode(env), "dev-b", nullptr, &auth);
    EXPECT_EQ(got.Err, c.Want) << got.Err.Message();
    // Nothing may be recorded as authenticated in these cases, because in none of them has a
    // signature verified.
    EXPECT_TRUE(auth.SignerDeviceID.empty());
  }
  // dev-b is in the roster, but signerKeyId stays dev-a's: untrusted. With dev-b's key it would
  // be signed by dev-b, whose ID is not the event's origin.
  SignedEnvelope env = V().Decode(sealed);
  env.SignerDeviceID = "dev-b";
  env.SignerKeyID = a.Device("dev-b").SigningKeyID;
  EXPECT_EQ(Open(a, Resign(env, a.Device("dev-b")), "dev-b").Err, ErrMetadataMismatch);
}

TEST_P(SignedEnvelopeTest, AbsentAndEmptyWrapListsSignDifferently) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  FakeNamespaceKeys provider;
  provider.Install(ns);
  const std::string sealed = SealNamespace(a, NewEvent(a), ns);
  SignedEnvelope env = V().Decode(sealed);
  ASSERT_FALSE(env.WrappedKeys.has_value());
  auto aad = Must(internal::HeaderAADFor(*V().Format, env), "aad");
  // The same AAD serves both inputs, since the wrap list is not part of it. The two results can
  // therefore differ only in the last element.
  const auto absent = Must(internal::SignatureInputFor(*V().Format, aad, env), "input");
  // Engages the optional with an empty list, which is a different state from no list at all.
  env.WrappedKeys.emplace();
  const auto empty = Must(internal::SignatureInputFor(*V().Format, aad, env), "input");
  EXPECT_NE(absent, empty);
  // The wrap list is the last element of the signed array, so a value that takes a single byte in
  // CBOR is the last byte of the whole input.
  EXPECT_EQ(absent.back(), 0xf6) << "an absent list is CBOR null";
  EXPECT_EQ(empty.back(), 0x80) << "an empty list is an empty CBOR array";
  if (V().Format->Version == 2) {
    // Only JSON can carry an empty list; version 3 leaves it out, which reads as absent.
    EXPECT_EQ(Open(a, V().Encode(env), "dev-b", &provider).Err, ErrInvalidSignature);
  }
  // The untouched envelope opens with the same provider, which shows that the refusal above came
  // from the list and not from the key.
  EXPECT_FALSE(Open(a, sealed, "dev-b", &provider).Err);
}

TEST_P(SignedEnvelopeTest, AuthenticatedButUnusableEnvelopesKeepTheirRecord) {
  Account a = NewAccount({"dev-a", "dev-b"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  const tcf::Event e = NewEvent(a);
  const std::string ns_sealed = SealNamespace(a, e, ns);
  const std::string sealed = SealGlobal(a, e);
  a.Devices["dev-z"] = NewIdentity("dev-z");  // a device the roster does not list
  // The two variants keep the version and the key bytes and differ in one property each. The
  // provider does hand over a key for them, and the opener itself has to reject it.
  keyrotation::NamespaceKeySnapshot other_generation = ns;
  ++other_generation.AccessGeneration;
  keyrotation::NamespaceKeySnapshot unfinalised = ns;
  unfinalised.Finalized = false;
  struct Case {
    const char* Name;
    const std::string* Data;
    std::string Device;
    // The key put into the provider, if any. Together with Provider it separates three situations:
    // no provider at all, a provider that holds nothing, and one that holds an unsuitable key.
    std::optional<NamespaceKeySnapshot> Installed;
    bool Provider;
    base::Error Want;
  } cases[] = {
      {"no key provider", &ns_sealed, "dev-b", std::nullopt, false, ErrStaleRoster},
      {"key version not installed", &ns_sealed, "dev-b", std::nullopt, true, ErrStaleRoster},
      {"key of another generation", &ns_sealed, "dev-b", other_generation, true, ErrStaleRoster},
      {"key not finalised", &ns_sealed, "dev-b", unfinalised, true, ErrStaleRoster},
      {"device outside the roster", &sealed, "dev-z", std::nullopt, false, ErrNotAddressed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeNamespaceKeys provider;
    if (c.Installed) provider.Install(*c.Installed);
    // Both functions have the same signature, so the conditional can choose between them before
    // the call and the arguments are written once.
    AuthenticatedOpen got =
        (V().Format->Version == 2 ? OpenEnvelopeV2AuthenticatedWithNamespaceProvider
                                  : OpenEnvelopeV3AuthenticatedWithNamespaceProvider)(
            *c.Data, c.Device, c.Provider ? &provider : nullptr, a.Roster,
            a.Device(c.Device).WrapPrivate);
    EXPECT_EQ(got.Err, c.Want) << got.Err.Message();
    // The record must be there although the open failed: the sender and header were verified, and
    // only the key for the body is missing. A caller can thus tell an envelope it cannot read yet
    // from one that is not genuine.
    ASSERT_TRUE(got.Authenticated.has_value());
    EXPECT_EQ(got.Authenticated->SignerDeviceID, "dev-a");
    EXPECT_EQ(got.Authenticated->Header.Canonical, CanonicalMetadataOf(e));
  }
  // dev-b's entry opened with another device's wrap private key: the unwrap's own error.
  OpenedEnvelope unwrapped =
      V().Open(sealed, "dev-b", nullptr, a.Roster, a.Device("dev-a").WrapPrivate, nullptr);
  EXPECT_EQ(unwrapped.Err, keys::ErrWrappedKeyAuthentication);
  // A forged envelope has no record.
  SignedEnvelope forged = V().Decode(sealed);
  // Not signed again, so verification fails and the record has to stay absent, unlike in the cases
  // above.
  forged.Signature[0] ^= 1;
  AuthenticatedOpen refused =
      (V().Format->Version == 2 ? OpenEnvelopeV2AuthenticatedWithNamespaceProvider
                                : OpenEnvelopeV3AuthenticatedWithNamespaceProvider)(
          V().Encode(forged), "dev-b", nullptr, a.Roster, a.Device("dev-b").WrapPrivate);
  EXPECT_EQ(refused.Err, ErrInvalidSignature);
  EXPECT_FALSE(refused.Authenticated.has_value());
}

TEST_P(SignedEnvelopeTest, RetainedClearCarriesTheHeaderAlone) {
  Account a = NewAccount({"dev-a", "dev-b"});
  const tcf::Event e = NewEvent(a);
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  EventHeaderV2 nsh = RetainedClearHeaderFor(a, e);
  // A retained clear may also name a namespace key in its header, although there is no body to
  // encrypt under it. The key is then needed for sealing, but not for opening.
  UseNamespaceKey(nsh, ns);
  // The cast gives both pairs the same type. A bare nullptr would deduce another one, and the list
  // in braces could not be formed.
  for (const auto& [header, key] :
       {std::pair{RetainedClearHeaderFor(a, e), (const NamespaceKeySnapshot*)nullptr},
        std::pair{nsh, &ns}}) {
    const std::string data = Must(V().SealClear(key, header, a.Roster, a.Sender()), "clear");
    AuthenticatedEnvelopeV2 auth;
    // No provider is passed, even for the header in namespace mode: with nothing to decrypt, the
    // opener never has to ask for the key.
    OpenedEnvelope got = Open(a, data, "dev-b", nullptr, &auth);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    // The body comes back as a default event, so everything a reader learns from a retained clear
    // is in the header.
    EXPECT_EQ(EventJSON(got.Body.Event), EventJSON(tcf::Event{}));
    ASSERT_TRUE(got.Header.has_value());
    EXPECT_EQ(*got.Header, header);
    EXPECT_EQ(auth.Header, header);
    const SignedEnvelope env = V().Decode(data);
    EXPECT_EQ(env.Algorithm, kAlgorithmRetainedClear);
    EXPECT_FALSE(env.BodyCiphertext.has_value());
    EXPECT_FALSE(env.WrappedKeys.has_value());
  }
  // A sender whose roster entry carries another wrap key may still seal retained clears, since
  // nothing is encrypted; its events are refused.
  (*a.Roster.Manifest.Manifest.Devices)[0].Certificate.WrapKeyID[0] ^= 1;
  EXPECT_TRUE(V().SealClear(nullptr, RetainedClearHeaderFor(a, e), a.Roster, a.Sender()));
  EXPECT_EQ(V().Seal(tcf::kScopeGlobal, nullptr, nullptr, e, HeaderFor(a, e), a.Roster, a.Sender())
                .error(),
            ErrUntrustedRoster);
  // The retained-clear seal's own refusals.
  EventHeaderV2 live = RetainedClearHeaderFor(a, e);
  // The roster keeps the altered wrap key ID from here on. That does not disturb these refusals,
  // because the retained-clear seal has just been shown to accept it.
  live.Routing.Lane = std::string(kLaneLive);
  EXPECT_EQ(V().SealClear(nullptr, live, a.Roster, a.Sender()).error(), ErrMetadataMismatch);
  EventHeaderV2 named = RetainedClearHeaderFor(a, e);
  // Canonical metadata must be empty in a retained clear, which is signed but not encrypted; a
  // single filled member is enough for a refusal.
  named.Canonical.EventID = e.EventID;
  EXPECT_EQ(V().SealClear(nullptr, named, a.Roster, a.Sender()).error(), ErrMetadataMismatch);
  EventHeaderV2 outsider = RetainedClearHeaderFor(a, e);
  // An origin that the roster does not list is reported as an untrusted roster, not as a metadata
  // mismatch like the two headers before it.
  outsider.Routing.OriginDevice = "dev-z";
  EXPECT_EQ(V().SealClear(nullptr, outsider, a.Roster, a.Sender()).error(), ErrUntrustedRoster);
}

// Bodies that are signed and decrypt, but do not hold the event the header names, or hold more.
TEST_P(SignedEnvelopeTest, TheBodyMustBeTheHeadersEvent) {
  const Account a = NewAccount({"dev-a", "dev-b"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(a);
  FakeNamespaceKeys provider;
  provider.Install(ns);
  const tcf::Event e = NewEvent(a);
  // Namespace-key mode is used because the test then knows the content key and can encrypt any
  // body it likes; in recipient mode the key exists only inside the wraps.
  const SignedEnvelope env = V().Decode(SealNamespace(a, e, ns));
  const std::string event = EventJSON(e);
  auto with = [&](std::string from, std::string to) {
    std::string body = R"({"event":)" + event + R"(,"envScope":"namespace"})";
    // Replaces the first occurrence only. An empty from is found at position 0 with length 0, so
    // with("", "") returns the body unchanged. A from that does not occur gives npos, and replace
    // then throws, so a case cannot quietly run with an unaltered body.
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  tcf::Event other = e;
  other.EventID = "0190a5c4-7d2e-7b3a-9c1d-000000000099";
  // Computed after the ID was changed, so the other event is consistent in itself and can be
  // refused only because the header names a different one.
  other.Hash = Must(tcf::ComputeHash(other), "hash");
  tcf::Event rehashed = e;
  // Here it is the other way round: the ID still fits the header, but the hash does not belong to
  // the event's content.
  rehashed.Hash = std::string(64, 'f');
  struct Case {
    const char* Name;
    std::string Body;
    base::Error Want;  // empty: the decoder's own error
  } cases[] = {
      {"as sealed", with("", ""), {}},
      {"trailing white space", with(R"("namespace"})", "\"namespace\"} \n\t"), {}},
      {"another event", R"({"event":)" + EventJSON(other) + R"(,"envScope":"namespace"})",
       ErrMetadataMismatch},
      {"a stale hash", R"({"event":)" + EventJSON(rehashed) + R"(,"envScope":"namespace"})",
       ErrMetadataMismatch},
      {"trailing value", with(R"("namespace"})", R"("namespace"} {})"), ErrMetadataMismatch},
      {"unknown body key", with(R"("envScope")", R"("x":1,"envScope")"), {}},
      {"unknown event key", with(R"("eventId")", R"("x":1,"eventId")"), {}},
      {"unknown provenance key", with(R"("deviceId")", R"("x":1,"deviceId")"), {}},
      {"unknown project key",
       with(R"("envScope":"namespace")", R"("envScope":"namespace","envProject":{"id":"a","x":1})"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OpenedEnvelope got = Open(a, Reseal(env, c.Body, ns, a.Sender()), "dev-b", &provider);
    // The two accepted bodies are told apart by name, because their empty Want looks the same as
    // that of the cases which expect the decoder's error.
    if (std::string(c.Name) == "as sealed" || std::string(c.Name) == "trailing white space") {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    } else if (c.Want) {
      EXPECT_EQ(got.Err, c.Want) << got.Err.Message();
    } else {
      ASSERT_TRUE(got.Err);
      // Matches only a part of the message, since the rest may name the key and where it was
      // found. It is enough to show that the decoder refused the key and that its error came
      // through unchanged.
      EXPECT_NE(got.Err.Message().find("unknown field"), std::string::npos) << got.Err.Message();
    }
    // The header is returned in all cases, because it was verified before the body was decrypted
    // and does not depend on what the body holds.
    EXPECT_TRUE(got.Header.has_value());
  }
}

// An event sealed for a and b before c joined: c, under the roster that added it, authenticates its
// header and finds no key of its own; anything c might yet read, or whose signer or signature does
// not hold, is refused.
TEST_P(SignedEnvelopeTest, SealedBeforeJoinAuthenticatesWhatANewDeviceCannotRead) {
  const Account before = NewAccount({"dev-a", "dev-b"});
  // The next roster of the account, of these devices (the same keys as before for a and b).
  auto next = [](std::vector<std::string> ids) {
    Account a = NewAccount(std::move(ids));
    auto& m = a.Roster.Manifest.Manifest;
    // A new roster differs from the old one in its epoch, access generation, access set and hash.
    // All four are set by hand, as these are the values a header pins and the test needs no
    // manifest that is really signed.
    m.Epoch = 8;
    m.AccessGeneration = 4;
    m.AccessSetHash = Filled(0xa6);
    a.Roster.Hash = Filled(0x43);
    return a;
  };
  const Account joined = next({"dev-a", "dev-b", "dev-c"});
  const tcf::Event e = NewEvent(before);
  const std::string sealed = SealGlobal(before, e);

  auto got = AuthenticateSealedBeforeJoin(sealed, "dev-c", joined.Roster);
  ASSERT_TRUE(got) << got.error().Message();
  AuthenticatedEnvelopeV2 opened_by_b;
  // The same envelope is opened normally by dev-b under the old roster, to have an independent
  // record to compare with.
  ASSERT_FALSE(Open(before, sealed, "dev-b", nullptr, &opened_by_b).Err);
  EXPECT_EQ(*got, opened_by_b) << "the header and evidence b authenticated";

  SignedEnvelope forged = V().Decode(sealed);
  forged.Signature[0] ^= 1;
  // dev-a signed the envelope but is missing from this roster, so there is no listed key to verify
  // it with.
  const Account signer_left = next({"dev-b", "dev-c"});
  const NamespaceKeySnapshot ns = NamespaceKeyOf(before);
  // Each case fails one condition for using this path. dev-b is refused because it has a wrap of
  // its own and can simply open the envelope. An envelope under a namespace key is refused because
  // the device might still be given that key. For the envelope of the current roster the device is
  // dev-z, which has no wrap, so only the roster itself can be the reason.
  struct Case {
    const char* Name;
    std::string Data;
    std::string Device;
    const identity::VerifiedRoster* Roster;
    base::Error Want;
  } cases[] = {
      {"addressed to the device", sealed, "dev-b", &joined.Roster, ErrMetadataMismatch},
      {"of the current roster", SealGlobal(joined, e), "dev-z", &joined.Roster,
       ErrMetadataMismatch},
      {"under a namespace key", SealNamespace(before, e, ns), "dev-c", &joined.Roster,
       ErrMetadataMismatch},
      {"a forged signature", V().Encode(forged), "dev-c", &joined.Roster, ErrInvalidSignature},
      {"its signer no longer listed", sealed, "dev-c", &signer_left.Roster, ErrUntrustedRoster},
  };
  for (const Case& c : cases) {
    auto refused = AuthenticateSealedBeforeJoin(c.Data, c.Device, *c.Roster);
    // Stops at a case that was wrongly accepted, as there is no error to read from it.
    ASSERT_FALSE(refused) << c.Name;
    EXPECT_EQ(refused.error(), c.Want) << c.Name << ": " << refused.error().Message();
  }
}

}  // namespace
}  // namespace torvelin::remote::wire
