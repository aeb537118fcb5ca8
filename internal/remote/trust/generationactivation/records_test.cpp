// Statements, endorsements and attestations: against an independent maker (python3-cbor2,
// python3-nacl, hashlib), and the edge cases of their checks.

#include "internal/remote/trust/generationactivation/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/identity/codec.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/build.h"
#include "internal/remote/trust/generationactivation/state.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::generationactivation {
namespace {

using Fields = std::map<std::string, std::vector<uint8_t>>;

// Runs the Python maker and collects its output as name and hex pairs. A failed run is recorded as
// a test failure but does not stop the test, so the caller has to check that an expected name is
// there before it compares.
Fields RunOracle(const std::string& args) {
  std::string out;
  const int rc = testing::RunCommand(
      "/usr/bin/python3 " TV_TESTDATA_DIR "/activation_oracle.py " + args, &out);
  EXPECT_EQ(rc, 0) << "activation_oracle.py (python3-cbor2, python3-nacl) failed: " << out;
  Fields fields;
  std::istringstream lines(out);
  std::string name, hex;
  // Line ends count as plain white space here, so a name without a value would shift all pairs
  // after it.
  while (lines >> name >> hex) {
    auto bytes = base::HexDecode(hex);
    // A value that is not hex is left out; looking it up later gives an empty vector, which then
    // fails the comparison.
    if (bytes) fields[name] = *bytes;
  }
  return fields;
}

std::vector<uint8_t> Bytes(const Bytes32& b) { return {b.begin(), b.end()}; }

// 32 bytes for the nonce, then nothing.
class Nonce final : public platform::Reader {
 public:
  explicit Nonce(uint8_t fill) { bytes_.assign(32, fill); }
  Nonce() = default;  // an empty source
  // Gives out what is left and then 0 bytes, which the reader takes as the end. The position is
  // kept between calls, so one Nonce serves a single statement.
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<char> bytes_;
  size_t at_ = 0;
};

class RecordsTest : public ::testing::Test {
 protected:
  // dir_ is declared before scope_, so the folder exists when the scope is built in it and is
  // removed after the scope is gone. The 2 is the roster's threshold.
  RecordsTest() : scope_(dir_.Join("identity"), 2) {}

  // A statement of dev-000 issued now, with a fixed nonce.
  Prepared Fresh() {
    // Filled with 7 because an all-zero nonce is refused. The reader is a local, which is enough
    // as the input pointing to it ends with this method.
    Nonce nonce(7);
    BuildInput in = scope_.Input();
    in.Random = &nonce;
    return identity::TestMust(Prepare(in), "prepare");
  }

  testing::TempDir dir_;
  TestScope scope_;
};

// Our canonical statement, its digests, signatures and the threshold-2 attestation are the
// independent maker's bytes; the maker checks the encoded key order itself. Blobs that decode
// but are not in the canonical form are refused.
TEST_F(RecordsTest, AgreeWithTheIndependentMaker) {
  Prepared p = Fresh();
  p.Statement.PreviousAuthorityDigest.fill(9);  // a predecessor, so both digests differ
  BuildInput in = scope_.Input();
  // Both devices' inputs get the predecessor that was just written into the statement, so inputs
  // and statement agree.
  in.PreviousAuthorityDigest = p.Statement.PreviousAuthorityDigest;
  BuildInput other = scope_.Input(1);
  other.PreviousAuthorityDigest = p.Statement.PreviousAuthorityDigest;
  const auto a = identity::TestMust(Endorse(in, p.Statement), "endorse dev-000");
  const auto b = identity::TestMust(Endorse(other, p.Statement), "endorse dev-001");
  const Finalized f = identity::TestMust(Finalize(in, p.Statement, {a, b}), "finalize");

  JournalStatement journal_form;
  // Assigns only the base part of the journal's type, whose JSON form is what the maker reads.
  static_cast<GenerationActivationUnsignedV1&>(journal_form) = p.Statement;
  const std::string request = dir_.Join("request.json");
  {
    // The stream lives in its own block so that it is closed, and the request fully written,
    // before the maker opens the file.
    std::ofstream out(request);
    // The seeds must be the ones the test devices' signing keys come from, or the maker's
    // signatures would differ from ours.
    out << R"({"statement":)" << *base::EncodeJson(journal_form) << R"(,"seeds":[")"
        << base::HexEncode(base::Sha256Sum("signing:dev-000")) << R"(",")"
        << base::HexEncode(base::Sha256Sum("signing:dev-001")) << R"("]})";
  }
  Fields py = RunOracle("attest " + request);
  // Stops the test if the maker gave nothing; each lookup below would otherwise insert an empty
  // value and report a misleading difference.
  ASSERT_TRUE(py.contains("attestation"));

  EXPECT_EQ(*EncodeUnsignedCanonical(p.Statement), py["unsigned"]);
  EXPECT_EQ(Bytes(*BindingDigest(p.Statement)), py["binding"]);
  EXPECT_EQ(Bytes(*EndorsementRoundDigest(p.Statement)), py["round"]);
  EXPECT_NE(py["binding"], py["round"]);
  EXPECT_EQ(*SigningPreimage(p.Statement), py["preimage"]);
  // Ed25519 signatures are deterministic, so two implementations can be compared byte for byte.
  for (const ActivationEndorsementV1& e : {a, b}) {
    const std::string name = "signature." + base::HexEncode(e.SignerKeyID);
    EXPECT_EQ(std::vector<uint8_t>(e.Signature.begin(), e.Signature.end()), py[name]) << name;
  }
  EXPECT_EQ(f.Blob, py["attestation"]);

  auto decoded = DecodeCanonical(f.Blob);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, f.Attestation);
  EXPECT_EQ(*DecodeUnsignedCanonical(py["unsigned"]), p.Statement);
  for (const char* name : {"noncanonical.order", "noncanonical.longint"}) {
    SCOPED_TRACE(name);
    GenerationActivationAttestationV1 loose;
    // Decode returns an error, so false means that it succeeded. With the equal record on the next
    // line this shows that the refusal further down comes from comparing the re-encoded bytes and
    // not from decoding.
    EXPECT_FALSE(identity::Decode(py[name], &loose)) << "the strict decoder reads it";
    EXPECT_EQ(loose, f.Attestation);
    auto refused = DecodeCanonical(py[name]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrInvalidLocalState);
  }
}

TEST_F(RecordsTest, DecodingTakesOnlyCanonicalBlobsWithinBounds) {
  const Prepared p = Fresh();
  const std::vector<uint8_t> unsigned_blob = *EncodeUnsignedCanonical(p.Statement);
  std::vector<uint8_t> trailing = unsigned_blob;
  trailing.push_back(0);
  // One byte over the limit: 1,048,577 bytes.
  std::vector<uint8_t> huge(kMaxCanonicalBytes + 1, 0x40);
  // An empty input, a good statement with one byte after it, and one that is too long; both
  // decoders have to refuse all three with the same error.
  for (const auto& bad : {std::vector<uint8_t>{}, trailing, huge}) {
    EXPECT_EQ(DecodeUnsignedCanonical(bad).error(), ErrInvalidLocalState);
    EXPECT_EQ(DecodeCanonical(bad).error(), ErrInvalidLocalState);
  }
  // A statement is no attestation and the other way round.
  EXPECT_EQ(DecodeCanonical(unsigned_blob).error(), ErrInvalidLocalState);
}

TEST_F(RecordsTest, TheBindingLeavesOutTimesNonceAndPredecessor) {
  const Prepared p = Fresh();
  const Bytes32 binding = *BindingDigest(p.Statement);
  const Bytes32 round = *EndorsementRoundDigest(p.Statement);
  EXPECT_EQ(p.Binding, binding);
  GenerationActivationUnsignedV1 s = p.Statement;
  // Nonce and times change first, and neither digest may move.
  s.Nonce.fill(3);
  s.IssuedAtUnix += 5;
  s.NotAfterUnix += 5;
  EXPECT_EQ(*BindingDigest(s), binding);
  EXPECT_EQ(*EndorsementRoundDigest(s), round);
  // The predecessor is the one field that separates the two digests: the binding stays and the
  // round changes.
  s.PreviousAuthorityDigest.fill(4);
  EXPECT_EQ(*BindingDigest(s), binding);
  EXPECT_NE(*EndorsementRoundDigest(s), round);
  // A field that both digests cover, to show that the binding does react to the state it
  // describes.
  s.SecurityGeneration += 1;
  EXPECT_NE(*BindingDigest(s), binding);
}

TEST_F(RecordsTest, StatementWindow) {
  const Prepared p = Fresh();
  struct Case {
    const char* Name;
    int64_t IssuedOffset;  // from now
    int64_t Lifetime;
    bool Ok;
  };
  // The limits are tested on both sides. Issued at now - 600 with a lifetime of 600, a statement
  // ends exactly now and is refused; issued at now - 599 it ends at now + 1 and still passes.
  // Ahead of the clock, 300 s is accepted and 301 s is not.
  const Case cases[] = {
      {"600 s", 0, 600, true},
      {"601 s", 0, 601, false},
      {"expires at issue", 0, 0, false},
      {"300 s ahead", 300, 600, true},
      {"301 s ahead", 301, 600, false},
      {"at the second of its expiry", -600, 600, false},
      {"a second before it", -599, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    GenerationActivationUnsignedV1 s = p.Statement;
    s.IssuedAtUnix = kTestNow + c.IssuedOffset;
    s.NotAfterUnix = s.IssuedAtUnix + c.Lifetime;
    const base::Error err = ValidatePrepared(scope_.Input(), s);
    EXPECT_EQ(!err, c.Ok) << err.Message();
    if (!c.Ok) {
      EXPECT_EQ(err, ErrInvalidLocalState);
    }
  }
  // The times are still good here, so the nonce alone causes the refusal.
  GenerationActivationUnsignedV1 zero_nonce = p.Statement;
  zero_nonce.Nonce = {};
  EXPECT_EQ(ValidatePrepared(scope_.Input(), zero_nonce), ErrInvalidLocalState);
  GenerationActivationUnsignedV1 extreme = p.Statement;
  // The distance between these two times is 2^64 - 1, which does not fit in int64_t. A check that
  // simply subtracted them would overflow, so the window has to be tested in a way that avoids
  // that.
  extreme.IssuedAtUnix = std::numeric_limits<int64_t>::min();
  extreme.NotAfterUnix = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ValidatePrepared(scope_.Input(), extreme), ErrInvalidLocalState);
}

TEST_F(RecordsTest, InputsThatDoNotDescribeTheScope) {
  struct Case {
    const char* Name;
    std::function<void(BuildInput&)> Change;
  };
  // Exactly the longest opaque text allowed. One more "x" makes the 257 bytes that are refused,
  // while the 256 bytes pass at the end of the test.
  const std::string long_text(256, 'x');
  const Case cases[] = {
      {"recipient wraps with key version 1",
       [](BuildInput& in) { in.SecurityEpoch.KeyVersion = 1; }},
      {"namespace key in the account scope",
       [](BuildInput& in) {
         in.SecurityEpoch.KeyMode = "namespace-key-v1";
         in.SecurityEpoch.KeyVersion = 1;
       }},
      {"device ID of 257 bytes", [&](BuildInput& in) { in.DeviceID = long_text + "x"; }},
      {"stream epoch with a tab", [](BuildInput& in) { in.StreamEpoch = "a\tb"; }},
      {"stream epoch with DEL", [](BuildInput& in) { in.StreamEpoch = "a\x7f"; }},
      {"another account", [](BuildInput& in) { in.AccountID = "acct-other"; }},
      {"a namespace the roster is not of",
       [](BuildInput& in) { in.NamespaceID = "0190a0b0-0000-7000-8000-000000000001"; }},
      {"epoch of another roster", [](BuildInput& in) { in.SecurityEpoch.RosterHash.fill(5); }},
      {"epoch of another access generation",
       [](BuildInput& in) { in.SecurityEpoch.AccessGeneration += 1; }},
      {"epoch of version 2", [](BuildInput& in) { in.SecurityEpoch.Version = 2; }},
      {"zero barrier", [](BuildInput& in) { in.SecurityEpoch.BarrierID = {}; }},
      {"zero tree head", [](BuildInput& in) { in.SecurityEpoch.TreeHeadDigest = {}; }},
      {"zero generation", [](BuildInput& in) { in.SecurityEpoch.CoordinatorGeneration = 0; }},
  };
  // Each case starts from a fresh, valid input, so exactly one change is behind each refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BuildInput in = scope_.Input();
    c.Change(in);
    EXPECT_EQ(PrepareUnsigned(in).error(), ErrInvalidLocalState);
  }
  BuildInput in = scope_.Input();
  in.DeviceID = long_text;
  // The first character takes two bytes in UTF-8, both above 0x7F, so the rule against control
  // characters must not catch it.
  in.StreamEpoch = "\xc3\xa9poque";
  EXPECT_TRUE(PrepareUnsigned(in));
  EXPECT_TRUE(ValidOpaque("\xc2\x85"));  // a C1 control passes
}

TEST_F(RecordsTest, NonceFromTheRandomSource) {
  BuildInput in = scope_.Input();
  // Supplies a full 32 bytes, so the read succeeds and it is the all-zero value that is refused.
  // The message therefore names no cause, unlike the one for the empty source below.
  Nonce zeros(0);
  in.Random = &zeros;
  auto zero = Prepare(in);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "generation activation: nonce");
  Nonce empty;
  in.Random = &empty;
  auto eof = Prepare(in);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Message(), "generation activation: nonce: EOF");
  // Without a source the system's random one is used: two statements from the same input get
  // different nonces but the same binding.
  in.Random = nullptr;
  auto a = Prepare(in);
  auto b = Prepare(in);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Statement.Nonce, b->Statement.Nonce);
  EXPECT_EQ(a->Binding, b->Binding);
  EXPECT_EQ(a->Statement.NotAfterUnix, kTestNow + 600);
}

TEST_F(RecordsTest, EndorsementsAndTheThreshold) {
  const Prepared p = Fresh();
  BuildInput in = scope_.Input();
  const auto a = *Endorse(in, p.Statement);
  const auto b = *Endorse(scope_.Input(1), p.Statement);
  auto ab = Finalize(in, p.Statement, {a, b});
  auto ba = Finalize(in, p.Statement, {b, a});
  ASSERT_TRUE(ab && ba);
  // The order in which endorsements arrive must not show in the blob, because signer key IDs are
  // stored in ascending order.
  EXPECT_EQ(ab->Blob, ba->Blob);
  EXPECT_EQ(ab->Binding, p.Binding);

  ActivationEndorsementV1 forged = b;
  // Flipping one bit keeps the signer's key ID valid, so only verifying the signature can find
  // this.
  forged.Signature[0] ^= 1;
  // dev-002 holds a credential but is no authority.
  BuildInput third = scope_.Input(2);
  EXPECT_EQ(Endorse(third, p.Statement).error(), ErrSigningAuthorityUnavailable);
  // A genuine signature over the right statement and domain, made with dev-002's own key. Its
  // refusal therefore rests on the key not being an authority.
  const ActivationEndorsementV1 stranger{
      .SignerKeyID = scope_.Device(2).SigningKeyID,
      .Signature = identity::TestSign(scope_.Device(2).Signing, kDomainActivation, p.Statement)};
  struct Case {
    const char* Name;
    std::vector<ActivationEndorsementV1> List;
  };
  // Each list fails for its own reason. The last one holds two good endorsements, enough for the
  // threshold, and is still refused because it has three entries for two authorities.
  const Case cases[] = {
      {"one of two", {a}},
      {"the same authority twice", {a, a}},
      {"a signature that does not verify", {a, forged}},
      {"a key that is no authority", {a, stranger}},
      {"more than there are authorities", {a, b, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Finalize(in, p.Statement, c.List).error(), ErrSigningAuthorityUnavailable);
  }
  // A threshold above 1 needs the others: Build alone cannot make it.
  EXPECT_EQ(Build(in).error(), ErrSigningAuthorityUnavailable);
}

TEST_F(RecordsTest, AnAuthorityMustHoldACredentialCoveringTheStatement) {
  const Prepared p = Fresh();
  BuildInput in = scope_.Input();
  // dev-000's credential ends before the statement does.
  for (auto& cred : *in.Roster.Manifest.Manifest.Devices) {
    // The statement ends at now + 600, so this credential falls one second short of covering it.
    if (cred.Certificate.DeviceID == "dev-000") cred.Certificate.NotAfterUnix = kTestNow + 599;
  }
  EXPECT_EQ(Endorse(in, p.Statement).error(), ErrSigningAuthorityUnavailable);
  const auto b = *Endorse(scope_.Input(1), p.Statement);
  // Made from an untouched input, so the endorsement itself is good. Finalize gets the roster with
  // the shortened credential and must find the gap by itself.
  const auto a = *Endorse(scope_.Input(), p.Statement);
  EXPECT_EQ(Finalize(in, p.Statement, {a, b}).error(), ErrSigningAuthorityUnavailable);
  // A signing key whose public half is not the stored public key.
  BuildInput broken = scope_.Input();
  // Only the stored public key changes; the private key still belongs to the authority in the
  // roster.
  broken.DeviceIdentity.SigningPublic[0] ^= 1;
  EXPECT_EQ(Endorse(broken, p.Statement).error(), ErrSigningAuthorityUnavailable);
}

TEST(BuildTest, ThresholdOneBuildsAlone) {
  testing::TempDir dir;
  TestScope scope(dir.Join("identity"), 1);
  auto built = Build(scope.Input());
  ASSERT_TRUE(built) << built.error().Message();
  // With a threshold of 1 the device's own endorsement is enough, and the attestation names it as
  // the single signer.
  EXPECT_EQ(built->Attestation.SignerKeyIDs, std::vector<Bytes32>{scope.Device(0).SigningKeyID});
  // The blob has to pass the canonical decoder and give back the very attestation that was
  // returned beside it.
  EXPECT_EQ(*DecodeCanonical(built->Blob), built->Attestation);
  // dev-002 is no authority.
  EXPECT_EQ(Build(scope.Input(2)).error(), ErrSigningAuthorityUnavailable);
}

}  // namespace
}  // namespace torvelin::remote::trust::generationactivation
