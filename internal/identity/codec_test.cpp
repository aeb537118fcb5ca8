/*
 * Checks the canonical encoding and the strict decoder from both sides: bytes that must come out,
 * and altered bytes that must be refused. The altered input is made by taking a valid roster body
 * apart into map entries, changing one and writing it back, either sorted by the canonical encoder
 * or in the given order by a raw writer. The last test sends records and signatures to a separate
 * builder, so that an error shared by this encoder and decoder can't hide.
 */
#include "internal/identity/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/roster.h"
#include "internal/securewire/cbor.h"

namespace torvelin::identity {
namespace {

using securewire::Value;
using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A CBOR map head holds a count below 24 in the head byte itself, so 5 entries give a5. From 24 on
// the count follows in one byte, so 30 entries give b8 1e. The count must not exceed 255, since
// the cast drops higher bits.
Bytes MapHead(size_t n) {
  if (n < 24) return {static_cast<uint8_t>(0xa0 + n)};
  return {0xb8, static_cast<uint8_t>(n)};
}

// A map written with its entries in the given order (not sorted), each key and value encoded
// canonically.
Bytes RawMap(const Value::Map& entries) {
  // The count is taken from the entries as given, so a repeated pair is counted too and the map
  // stays well formed.
  Bytes out = MapHead(entries.size());
  for (const auto& [k, v] : entries) {
    out = Concat({out, *securewire::Canonical(k), *securewire::Canonical(v)});
  }
  return out;
}

// The entries of a record in field-table (declaration) order.
template <class T>
Value::Map Entries(const T& record) {
  return securewire::ToValue(record).AsMap();
}

// Where the encoding of `key` ends inside data (the index of the byte after the key text).
size_t AfterKey(const Bytes& data, std::string_view key) {
  // The needle includes the text head with the key's length, so a longer key that merely ends in
  // the same letters doesn't match. A missing key gives 0, which a match can't give because the
  // needle is never empty: "epoch" found at index 0 gives 6. The first match wins, even if it lies
  // in a nested record.
  const Bytes needle = *securewire::Canonical(Value::Text(std::string(key)));
  const auto it = std::search(data.begin(), data.end(), needle.begin(), needle.end());
  return it == data.end() ? 0 : static_cast<size_t>(it - data.begin()) + needle.size();
}

TEST(Codec, AbsentAndEmptyListsStayApart) {
  const TestChain chain = MakeTestChain(2, kBuilderNow);
  for (const bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "absent" : "empty");
    RosterManifestUnsignedV1 body = chain.Genesis.Manifest;
    body.Devices.reset();
    if (!absent) body.Devices.emplace();
    const Bytes bytes = *Encode(body);
    const size_t at = AfterKey(bytes, "devices");
    // A missing key would give 0, and the next check would then look at the map head instead of
    // the value.
    ASSERT_GT(at, 0u);
    // 0xf6 is CBOR null and 0x80 is an array of no items, so the first byte after the key tells
    // the two states apart.
    EXPECT_EQ(bytes[at], absent ? 0xf6 : 0x80);
    RosterManifestUnsignedV1 back;
    // A true Error is a failure, so ASSERT_FALSE demands that the decoding succeeds.
    ASSERT_FALSE(Decode(bytes, &back));
    EXPECT_EQ(back.Devices.has_value(), !absent);
    EXPECT_EQ(*Encode(back), bytes);
  }
  // The same inside a nested credential.
  DeviceCertificateV1 cred = (*chain.Genesis.Manifest.Devices)[0];
  cred.Certificate.EnvelopeVersions.reset();
  const Bytes bytes = *Encode(cred);
  EXPECT_EQ(bytes[AfterKey(bytes, "envelopeVersions")], 0xf6);
  DeviceCertificateV1 back;
  ASSERT_FALSE(Decode(bytes, &back));
  EXPECT_EQ(back, cred);
}

TEST(Codec, IdentityDecoderRefusals) {
  const TestChain chain = MakeTestChain(2, kBuilderNow);
  const RosterManifestUnsignedV1& body = chain.Genesis.Manifest;
  // Exchanges one value and keeps the entries in declaration order. That works because the decoder
  // itself accepts map keys in another order than the canonical one.
  auto replaced = [&](std::string_view key, Value value) {
    Value::Map entries = Entries(body);
    for (auto& [k, v] : entries) {
      if (k.AsText() == key) v = std::move(value);
    }
    return RawMap(entries);
  };
  // Changes the name of one key and keeps its value. The canonical encoder puts the entries in
  // order again, so nothing but the name is wrong.
  auto renamed = [&](std::string_view key, std::string name) {
    Value::Map entries = Entries(body);
    for (auto& [k, v] : entries) {
      if (k.AsText() == key) k = Value::Text(name);
    }
    return *securewire::Canonical(Value::MapOf(entries));
  };
  // Wraps the integer 0 in the given number of one-item arrays: two levels give 81 81 00.
  auto nested = [](int levels) {
    Bytes out(static_cast<size_t>(levels), 0x81);
    out.push_back(0x00);
    return out;
  };
  const Bytes encoded = *Encode(body);
  auto array_of = [](size_t n) {
    Value::Array items(n, Value::Uint(0));
    return Value::ArrayOf(std::move(items));
  };
  Value::Map wide;
  // One pair more than the limit of 1,024, with distinct keys so that the rule against duplicates
  // can't refuse the map first.
  for (int i = 0; i < 1025; ++i) wide.emplace_back(Value::Text("k" + std::to_string(i)), Value());
  // Several rows sit one step past a border: 31 and 33 bytes around a 32-byte hash, 65536 for a
  // 16-bit field, 33 levels, 1,025 items. The indefinite map replaces the first byte with 0xbf and
  // adds the break byte 0xff, which needs a body of fewer than 24 entries, so that its map head is
  // a single byte.
  struct Case {
    const char* Name;
    Bytes Data;
    base::Error Want;
  } cases[] = {
      {"key differing only in case", renamed("scopeId", "scopeID"),
       securewire::ErrCBORUnknownField},
      {"unknown key", renamed("scopeId", "scopeName"), securewire::ErrCBORUnknownField},
      {"31-byte hash", replaced("previousHash", Value::ByteString(Bytes(31, 0))),
       securewire::ErrCBORTypeMismatch},
      {"33-byte hash", replaced("previousHash", Value::ByteString(Bytes(33, 0))),
       securewire::ErrCBORTypeMismatch},
      {"hash as an array of numbers", replaced("previousHash", array_of(32)),
       securewire::ErrCBORTypeMismatch},
      {"negative epoch", replaced("epoch", Value::Int(-1)), securewire::ErrCBORTypeMismatch},
      {"version over 16 bits", replaced("version", Value::Uint(65536)),
       securewire::ErrCBORTypeMismatch},
      {"33 nesting levels", nested(33), securewire::ErrCBORLimit},
      {"1,025 devices", replaced("devices", array_of(1025)), securewire::ErrCBORLimit},
      {"1,025 map pairs", *securewire::Canonical(Value::MapOf(wide)), securewire::ErrCBORLimit},
      {"tag", Concat({{0xc0}, encoded}), securewire::ErrCBORTag},
      {"trailing byte", Concat({encoded, {0x00}}), securewire::ErrCBORExtraneousData},
      {"indefinite map", Concat({{0xbf}, Bytes(encoded.begin() + 1, encoded.end()), {0xff}}),
       securewire::ErrCBORIndefiniteLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RosterManifestUnsignedV1 out;
    const base::Error err = Decode(c.Data, &out);
    EXPECT_TRUE(base::Is(err, c.Want)) << err.Message();
  }
  // Within the limits: 32 levels and 1,024 devices are decoded (and refused only for their kind).
  RosterManifestUnsignedV1 out;
  // The input is still refused, being an array where a record is due, so the test asks just that
  // the reason is not the limit.
  EXPECT_FALSE(base::Is(Decode(nested(32), &out), securewire::ErrCBORLimit));
  // An empty map decodes as a credential with its fields left at their defaults. The decoder thus
  // doesn't demand that fields are present, and code that needs them must check them itself.
  Value::Array empty_maps(1024, Value::MapOf({}));
  EXPECT_FALSE(Decode(replaced("devices", Value::ArrayOf(empty_maps)), &out));
  EXPECT_EQ(out.Devices->size(), 1024u);
}

TEST(Codec, DecodeCanonicalRosterUnsignedTakesOnlyItsOwnOutput) {
  const TestChain chain = MakeTestChain(3, kBuilderNow);
  const RosterManifestUnsignedV1& body = chain.Genesis.Manifest;
  const Bytes canonical = *CanonicalRosterBytes(body);
  // Encoded below with Encode, which keeps the device order; CanonicalRosterBytes would sort the
  // devices and undo the change.
  RosterManifestUnsignedV1 reversed = body;
  std::reverse(reversed.Devices->begin(), reversed.Devices->end());
  Value::Map extra = Entries(body);
  extra.emplace_back(Value::Text("note"), Value::Text("x"));
  Value::Map declared = Entries(body);
  Value::Map duplicated = declared;
  // The pair is repeated with its value, and RawMap writes it out as given.
  duplicated.push_back(duplicated.front());
  Value::Map folded = Entries(body);
  // Relies on the version entry being first in declaration order, so this changes just the case of
  // its first letter.
  folded.front().first = Value::Text("Version");
  // Some of these rows decode without error, such as the devices out of order, and fail only when
  // the bytes are compared. The signed roster fails because its outer map holds the body under a
  // key of its own rather than the body's fields.
  struct Case {
    const char* Name;
    Bytes Data;
  } refused[] = {
      {"devices out of order", *Encode(reversed)},
      {"extra key", *securewire::Canonical(Value::MapOf(extra))},
      {"duplicated key", RawMap(duplicated)},
      {"entries in declaration order", RawMap(declared)},
      {"key differing only in case", *securewire::Canonical(Value::MapOf(folded))},
      {"empty input", {}},
      {"over 8 MiB", Bytes(kMaxCanonicalRosterBytes + 1, 0)},
      {"trailing byte", Concat({canonical, {0x00}})},
      {"a signed roster", *Encode(chain.Genesis)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.Name);
    const auto got = DecodeCanonicalRosterUnsigned(c.Data);
    ASSERT_FALSE(got.has_value());
    // Compares for equality rather than through base::Is, so an error that merely wraps this one
    // would fail the test.
    EXPECT_EQ(got.error(), ErrInvalidFreshnessRenewal);
    EXPECT_EQ(got.error().Message(), "identity: invalid roster freshness renewal");
  }
  const auto got = DecodeCanonicalRosterUnsigned(canonical);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, body);
  RosterManifestUnsignedV1 no_devices = body;
  // Covers the early return for an absent list: null must survive the round trip and must not turn
  // into an empty array.
  no_devices.Devices.reset();
  EXPECT_TRUE(DecodeCanonicalRosterUnsigned(*CanonicalRosterBytes(no_devices)).has_value());
}

TEST(Codec, CanonicalRosterBytesSortsACopy) {
  const TestChain chain = MakeTestChain(4, kBuilderNow);
  RosterManifestUnsignedV1 shuffled = chain.Genesis.Manifest;
  // The two swaps turn the order 0 1 2 3 into 3 2 1 0.
  std::swap((*shuffled.Devices)[0], (*shuffled.Devices)[3]);
  std::swap((*shuffled.Devices)[1], (*shuffled.Devices)[2]);
  const RosterManifestUnsignedV1 before = shuffled;
  EXPECT_EQ(*CanonicalRosterBytes(shuffled), *CanonicalRosterBytes(chain.Genesis.Manifest));
  // The genesis devices are already in DeviceID order, so plain encoding gives the same bytes as
  // the sorting one.
  EXPECT_EQ(*CanonicalRosterBytes(shuffled), *Encode(chain.Genesis.Manifest));
  EXPECT_EQ(shuffled, before);
}

TEST(Codec, KeyOrderIsLengthFirst) {
  // The roster hash input: [domain, roster], whose roster map begins with "manifest".
  const TestChain chain = MakeTestChain(2, kBuilderNow);
  const Bytes input = *SigningPreimage(kDomainRosterManifestHash, chain.Genesis);
  // The first 35 bytes are 82 for an array of two, 78 20 for a text of 32 bytes, and those 32
  // bytes of domain. The next 10 are a3 for a map of three, 68 for a text of 8 bytes, and
  // "manifest". In hex the 35 bytes take 70 characters, hence the offset below.
  const std::string head = base::HexEncode(std::span(input).first(35 + 10));
  EXPECT_EQ(head.substr(0, 6), "827820");
  EXPECT_EQ(head.substr(70), "a3686d616e6966657374");  // A3, "manifest"
  // The body's first keys in length-first order: "epoch", "devices", "scopeId", "version" (the
  // devices left out, so that no credential's key comes between).
  RosterManifestUnsignedV1 bare = chain.Genesis.Manifest;
  bare.Devices.reset();
  const Bytes body = *Encode(bare);
  // "epoch" has 5 letters and goes first. The three keys of 7 letters then follow bytewise, d
  // before s before v.
  EXPECT_LT(AfterKey(body, "epoch"), AfterKey(body, "devices"));
  EXPECT_LT(AfterKey(body, "devices"), AfterKey(body, "scopeId"));
  EXPECT_LT(AfterKey(body, "scopeId"), AfterKey(body, "version"));
  // Both names have 18 letters, so the bytes decide, and a comes before m.
  EXPECT_LT(AfterKey(body, "authorityStateHash"), AfterKey(body, "minEnvelopeVersion"));
}

// Records and signatures made here, checked by the independent builder: cbor2 decodes and
// re-encodes each to the same bytes, and nacl verifies each signature over [domain, body] as
// cbor2 encodes it.
TEST(Codec, OurRecordsAndSignaturesHoldInTheIndependentBuilder) {
  const TestChain chain = MakeTestChain(3, kBuilderNow);
  const TestDevice& a = chain.Devices[0];
  // This device is not part of the chain. It joins by pairing, with the first device as its
  // approver, which yields the two proofs checked below.
  const TestDevice joiner = MakeTestDevice("dev-paired", "paired");
  const DeviceCertificateV1 paired =
      MakeTestCredential(joiner,
                         {.AccountID = std::string(kTestAccount),
                          .NotBeforeUnix = kBuilderNow - 500,
                          .IssuanceMode = std::string(kIssuancePairing),
                          .IssuingStateHash = chain.Authority.StateHash,
                          .Approver = &a,
                          .ApproverRoster = chain.GenesisHash},
                         {&chain.Devices[0], &chain.Devices[1]});

  const TestRecoveryStep recovery = MakeTestRecoveryStep(chain, kBuilderNow);
  const AtomicAuthorityRosterTransitionV1& atomic = recovery.Step;
  const AuthorityTransitionV1& transition = atomic.AuthorityTransition;
  const AuthorityTransitionUnsignedV1& t = transition.Transition;
  const RecoveryEnrollmentV1& enrollment = (*atomic.RecoveryEnrollments)[0];
  const RecoveryEnrollmentUnsignedV1& e = enrollment.Enrollment;
  {
    // The step made here is a valid one.
    base::FakeClock clock(base::Time::Unix(kBuilderNow, 0));
    // The step is verified against this verified genesis, so the two calls must run in this order.
    const auto genesis = VerifyGenesis(clock, chain.Authority, chain.Genesis);
    ASSERT_TRUE(genesis.has_value()) << genesis.error().Message();
    const auto next = VerifyAtomicAuthorityRosterTransition(
        clock, *genesis, transition, atomic.RecoveryEnrollments, atomic.NextRoster);
    EXPECT_TRUE(next.has_value()) << next.error().Message();
  }

  // Signers are listed by key ID and not by position in chain.Devices, so the key has to be looked
  // up.
  auto key_of = [&](const DeviceKeyID& id) {
    for (const TestDevice& d : chain.Devices) {
      if (d.SigningKeyID == id) return d.SigningPublicKey;
    }
    return Bytes32{};
  };
  const DeviceCertificateUnsignedV1& issued = (*chain.Genesis.Manifest.Devices)[2].Certificate;
  // One signature to check: the public key, the domain and the encoded body it covers. Proofs
  // stored inside the certificate can't cover the certificate as it stands, so the possession and
  // approval rows encode separate preimages built from its fields.
  struct Signed {
    std::string Name;
    Bytes32 Key;
    std::string_view Domain;
    Bytes Body;
    Bytes64 Sig;
  } sigs[] = {
      {"anchor", chain.RootPublic, kDomainTrustAnchor, *Encode(chain.Anchor.Anchor),
       chain.Anchor.RecoverySignature},
      {"roster", key_of((*chain.Renewal.SignerKeyIDs)[1]), kDomainRosterManifest,
       *Encode(chain.Renewal.Manifest), (*chain.Renewal.Signatures)[1]},
      {"issuance", key_of((*(*chain.Genesis.Manifest.Devices)[2].IssuerKeyIDs)[0]),
       kDomainDeviceCredential, *Encode(issued),
       (*(*chain.Genesis.Manifest.Devices)[2].IssuanceSignatures)[0]},
      {"possession", joiner.SigningPublicKey, kDomainDevicePossession,
       *Encode(DevicePossessionPreimage(paired.Certificate)), paired.Certificate.CandidateProof},
      {"approval", a.SigningPublicKey, kDomainPairingApproval,
       *Encode(PairingApprovalPreimage{.Possession = DevicePossessionPreimage(paired.Certificate),
                                       .PreviousRosterHash = chain.GenesisHash}),
       paired.Certificate.ApproverProof},
      {"transition", chain.RootPublic, kDomainAuthorityRecovery, *Encode(t),
       (*transition.Signatures)[0]},
      {"enrollment", chain.RootPublic, kDomainRecoveryEnrollment, *Encode(e),
       enrollment.RecoverySignature},
  };
  // A field named record.X asks the builder to decode and encode X again, and the answer is
  // same.X. The row without enrollments covers null in that place; it tests the encoding alone, so
  // its roster need not belong to the transition.
  BuilderFields request = {
      {"record.anchor", *Encode(chain.Anchor)},
      {"record.genesis", *Encode(chain.Genesis)},
      {"record.renewal", *Encode(chain.Renewal)},
      {"record.credential", *CanonicalDeviceCredentialBytes(paired)},
      {"record.transition", *Encode(transition)},
      {"record.enrollment", *Encode(enrollment)},
      {"record.atomic", *Encode(atomic)},
      {"record.recovered", *Encode(atomic.NextRoster)},
      {"record.no_enrollments",
       *Encode(AtomicAuthorityRosterTransitionV1{.AuthorityTransition = transition,
                                                 .RecoveryEnrollments = std::nullopt,
                                                 .NextRoster = chain.Renewal})},
  };
  // Each signature is spread over four fields with a common prefix, for example verify.anchor.key,
  // and is answered as valid.anchor.
  for (const Signed& s : sigs) {
    const std::string p = "verify." + s.Name;
    request[p + ".key"] = Bytes(s.Key.begin(), s.Key.end());
    request[p + ".domain"] = Bytes(s.Domain.begin(), s.Domain.end());
    request[p + ".body"] = s.Body;
    request[p + ".sig"] = Bytes(s.Sig.begin(), s.Sig.end());
  }
  // One run answers all records and signatures, so the request must be complete by now.
  const BuilderFields answers = RunBuilderCheck(request);
  for (const auto& [name, value] : request) {
    if (!name.starts_with("record.")) continue;
    // Cutting the 7 characters of "record." turns record.anchor into same.anchor. A missing answer
    // is read as empty bytes and fails its own row, whereas at() alone would throw and end the
    // test.
    EXPECT_EQ(
        answers.count("same." + name.substr(7)) ? answers.at("same." + name.substr(7)) : Bytes{},
        Bytes{1})
        << name;
  }
  for (const Signed& s : sigs) {
    EXPECT_EQ(answers.count("valid." + s.Name) ? answers.at("valid." + s.Name) : Bytes{}, Bytes{1})
        << s.Name;
  }
}

}  // namespace
}  // namespace torvelin::identity
