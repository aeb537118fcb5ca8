/*
 * Tests BuildExistingAccountGenesis through its result, its error texts and the marks it leaves on
 * its inputs. The first test builds the same genesis twice, then has a separate Python program
 * make it again from the same inputs, so key derivation and encoding are compared with a second
 * implementation. The other tests spoil inputs, cut the random source short or go to the length
 * bounds. A build wipes the caller's phrase whether it succeeds or is refused, so each build here
 * starts from a fresh phrase buffer.
 */
#include "internal/identity/genesis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/genesis_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

// True for an empty span as well, so it proves a wipe only on a buffer that held bytes, as the
// phrase buffers here do.
bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// A failed encoding comes back as text instead of being dereferenced. That text is not hex, so it
// cannot equal a value from the Python builder, and the mismatch prints the reason.
std::string Hex(const base::Result<std::vector<uint8_t>>& bytes) {
  return bytes ? base::HexEncode(*bytes) : "encode failed: " + bytes.error().Message();
}

std::string EpochJSON(const GenesisSecurityEpochV1& e) {
  auto json = securityepoch::EncodeSecurityEpochState(e);
  return json ? *json : "encode failed";
}

// The python builder (chain_builder.py, python3-nacl's Argon2id and python3-cryptography's HKDF)
// makes the same anchor, roster and epoch from the same phrase, keys, random bytes and time; a
// second build gives the same bytes.
TEST(ExistingAccountGenesisTest, ReproducibleAndMatchesPythonBuilder) {
  // The input refers to this buffer rather than to a copy, which is why the wipe can be seen here
  // after the build.
  std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
  // This source hands out at most 7 bytes a read, so a longer value has to be gathered from
  // several reads.
  ScriptedRandom random(GenesisTestRandom());
  auto got = BuildExistingAccountGenesis(GenesisTestInput(phrase, &random));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(AllZero(phrase)) << "the phrase is wiped";

  std::vector<uint8_t> phrase2 = PhraseBytes(GenesisTestPhrase());
  // The same bytes in reads of up to 128: equal results below show that the genesis does not
  // depend on how the source splits its bytes.
  ScriptedRandom random2(GenesisTestRandom(), 128);
  auto again = BuildExistingAccountGenesis(GenesisTestInput(phrase2, &random2));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Hex(Encode(got->Chain.Anchor)), Hex(Encode(again->Chain.Anchor)));
  EXPECT_EQ(Hex(Encode(got->Chain.Roster)), Hex(Encode(again->Chain.Roster)));
  EXPECT_EQ(EpochJSON(got->SecurityEpoch), EpochJSON(again->SecurityEpoch));

  // The request file is written in an inner block so that the stream is flushed and closed before
  // the Python program opens it.
  testing::TempDir dir;
  {
    const keys::DeviceIdentity id = GenesisTestIdentity();
    std::ofstream f(dir.Join("request"));
    // One line per input, the name, a space and the value in hex, so no byte of a value can be
    // taken for a separator or a line end.
    auto line = [&f](const char* name, std::span<const uint8_t> value) {
      f << name << ' ' << base::HexEncode(value) << '\n';
    };
    auto text = [&line](const char* name, std::string_view value) {
      line(name,
           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    };
    text("origin", "https://relay.example.test");
    text("account", "acct-genesis");
    text("user", "user-genesis");
    text("device", "dev-genesis");
    text("now", std::to_string(kGenesisTestNow));
    // An Ed25519 private key of 64 bytes is the 32-byte seed followed by the public key; the first
    // half is all the builder needs to grow the pair again.
    line("signing_seed", std::span<const uint8_t>(id.SigningPrivate.data(), 32));
    line("wrap_private", id.WrapPrivate);
    text("phrase", GenesisTestPhrase());
    // All 128 bytes are passed on, so both sides must draw the random values in the same order and
    // sizes to agree.
    line("random", GenesisTestRandom());
  }
  std::string out;
  ASSERT_EQ(
      testing::RunCommand(
          "/usr/bin/python3 " TV_TESTDATA_DIR "/genesis_builder.py " + dir.Join("request"), &out),
      0)
      << "genesis_builder.py failed";
  const BuilderFields py = ParseBuilderLines(out);
  ASSERT_TRUE(py.contains("epoch"));
  EXPECT_EQ(Hex(Encode(got->Chain.Anchor)), base::HexEncode(py.at("anchor")));
  EXPECT_EQ(Hex(Encode(got->Chain.Roster)), base::HexEncode(py.at("roster")));
  EXPECT_EQ(base::HexEncode(got->Verified.Hash), base::HexEncode(py.at("roster_hash")));
  // The epoch is compared as JSON text, so key order and number formatting have to match too, not
  // just the values.
  EXPECT_EQ(EpochJSON(got->SecurityEpoch),
            std::string(py.at("epoch").begin(), py.at("epoch").end()));
  EXPECT_EQ(base::HexEncode(got->Chain.ExpectedRecoveryRoot),
            base::HexEncode(py.at("root_public")));

  // The scope ID is a version-7 UUID of the truncated build time.
  const std::string& scope = got->Chain.Anchor.Anchor.PersonalScopeID;
  EXPECT_EQ(scope, std::string(py.at("scope_id").begin(), py.at("scope_id").end()));
  // A version-7 UUID begins with 48 bits of Unix milliseconds, which are 12 hex digits and the
  // closing NUL here. 1766000000 seconds are 1766000000000 ms, or 019b2dcd7c00, so the ID starts
  // 019b2dcd-7c00; the dash at index 8 is skipped. The clock's extra half second would show as
  // other digits if it were not dropped.
  char ms[13];
  std::snprintf(ms, sizeof ms, "%012llx", static_cast<unsigned long long>(kGenesisTestNow) * 1000);
  EXPECT_EQ(scope.substr(0, 8) + scope.substr(9, 4), std::string(ms));
  // Index 14 is the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a or b.
  EXPECT_EQ(scope[14], '7');
  EXPECT_NE(std::string("89ab").find(scope[19]), std::string::npos);

  // Windows start at the truncated time; one device, this one, in the personal scope.
  const RosterManifestUnsignedV1& m = got->Verified.Manifest.Manifest;
  const DeviceCertificateUnsignedV1& c = m.Devices->at(0).Certificate;
  // The roster lasts one day, to 1766086400, and the device certificate 365 days, to 1797536000;
  // both count from the same whole second.
  EXPECT_EQ(m.IssuedAtUnix, kGenesisTestNow);
  EXPECT_EQ(m.NotAfterUnix, kGenesisTestNow + 86'400);
  EXPECT_EQ(c.NotBeforeUnix, kGenesisTestNow);
  EXPECT_EQ(c.NotAfterUnix, kGenesisTestNow + 365 * 86'400);
  EXPECT_EQ(m.ScopeID, scope);
  ASSERT_EQ(m.Devices->size(), 1u);
  EXPECT_EQ(c.DeviceID, "dev-genesis");
  EXPECT_EQ(got->SecurityEpoch.RosterHash, got->Verified.Hash);
}

// Refusals before any key is derived, with what was used of the clock and the random source.
TEST(ExistingAccountGenesisTest, InputRefusals) {
  // The full text expected of a plain refusal; a case with a more exact reason appends to it.
  const std::string kInvalid = "identity: invalid existing-account genesis input";
  struct Case {
    std::string Name;
    std::function<void(ExistingAccountGenesisInput&)> Change;
    std::string Want;  // empty: accepted
    int RandomReads;   // -1: not checked
    bool ClockUsed;
  };
  // The cases follow the order of the checks. The first ten fail on confirmation, texts or keys,
  // before the clock or the random source is touched. The next three fail on the time, with the
  // clock read but nothing drawn. The last two get as far as the salt. Key cases flip or clear a
  // single bit, for example in byte 40, which lies in the public half of the signing key.
  std::vector<Case> cases = {
      {"unconfirmed", [](auto& in) { in.Confirmed = false; }, kInvalid, 0, false},
      {"origin of 513 bytes", [](auto& in) { in.ServiceOrigin = std::string(513, 'o'); }, kInvalid,
       0, false},
      {"device ID of 257 bytes", [](auto& in) { in.DeviceID = std::string(257, 'd'); }, kInvalid, 0,
       false},
      {"tab in the user ID", [](auto& in) { in.UserID = "user\t1"; }, kInvalid, 0, false},
      {"DEL in the account ID", [](auto& in) { in.AccountID = "acct\x7f"; }, kInvalid, 0, false},
      {"empty device ID", [](auto& in) { in.DeviceID.clear(); }, kInvalid, 0, false},
      {"signing key halves differ", [](auto& in) { in.Identity.SigningPrivate[40] ^= 1; }, kInvalid,
       0, false},
      {"signing key ID of another key", [](auto& in) { in.Identity.SigningKeyID[0] ^= 1; },
       kInvalid, 0, false},
      {"wrap key with bit 6 of byte 31 clear",
       [](auto& in) { in.Identity.WrapPrivate[31] &= 0xbf; }, kInvalid, 0, false},
      {"wrap public key of another key", [](auto& in) { in.Identity.WrapPublic[0] ^= 1; }, kInvalid,
       0, false},
      {"zero time", [](auto& in) { in.Now = [] { return base::Time(); }; }, kInvalid, 0, true},
      {"the Unix epoch", [](auto& in) { in.Now = [] { return base::Time::Unix(0, 999); }; },
       kInvalid, 0, true},
      {"before 1970", [](auto& in) { in.Now = [] { return base::Time::Unix(-5, 0); }; }, kInvalid,
       0, true},
      {"the end of time",
       [](auto& in) {
         // Within 10 seconds of the largest int64, so the seconds are still positive but cannot be
         // turned into milliseconds. The three expected reads of up to 7 bytes are those that
         // gather the salt.
         in.Now = [] { return base::Time::Unix(std::numeric_limits<int64_t>::max() - 10, 0); };
       },
       kInvalid, 3, true},  // the time field of the scope ID overflows, after the salt
      {"zero salt",
       [](auto& in) {
         // Static because the input keeps only a pointer, which must stay valid after this lambda
         // returns. The reads go to this source and not to the loop's counter, hence the -1 for
         // this case.
         static ScriptedRandom zeros(std::vector<uint8_t>(128, 0));
         in.Random = &zeros;
       },
       kInvalid + ": zero recovery salt", -1, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    ScriptedRandom random(GenesisTestRandom());
    ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
    c.Change(in);
    bool clock_used = false;
    if (in.Now) {
      // Wrapped after the change, so that a clock replaced by the case is observed too. The old
      // function is captured by value because in.Now is being overwritten.
      in.Now = [now = in.Now, &clock_used] {
        clock_used = true;
        return now();
      };
    }
    auto got = BuildExistingAccountGenesis(std::move(in));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
    // The sentinel must be found even where the message carries a longer reason, since callers can
    // test for it without comparing texts.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidExistingAccountGenesisInput));
    if (c.RandomReads >= 0) {
      EXPECT_EQ(random.Reads, c.RandomReads);
    }
    EXPECT_EQ(clock_used, c.ClockUsed);
    EXPECT_TRUE(AllZero(phrase));
  }
}

TEST(ExistingAccountGenesisTest, RandomSourceEndsOrFails) {
  const std::vector<uint8_t> all = GenesisTestRandom();
  const std::vector<uint8_t> first10(all.begin(), all.begin() + 10);
  {
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    // Chunks of 128 leave the 10 available bytes as the only limit: the first read returns 10, the
    // second returns 0, which the build reports as an unexpected end. That makes the two reads
    // expected below.
    ScriptedRandom random(first10, 128);
    auto got = BuildExistingAccountGenesis(GenesisTestInput(phrase, &random));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "identity: generate recovery salt: unexpected EOF");
    EXPECT_TRUE(base::Is(got.error(), ErrRandomUnexpectedEOF));
    EXPECT_EQ(random.Reads, 2) << "no later value is drawn";
    EXPECT_TRUE(AllZero(phrase));
  }
  {
    // The source fails at the tree head (after 64 good bytes).
    const std::vector<uint8_t> first64(all.begin(), all.begin() + 64);
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    ScriptedRandom random(first64, 128);
    // With Fail set, the exhausted source returns this error instead of a count of 0, and the
    // build must pass its text on behind the name of the value being drawn.
    random.Fail = base::NewError("entropy pool gone");
    auto got = BuildExistingAccountGenesis(GenesisTestInput(phrase, &random));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "identity: generate tree head: entropy pool gone");
    EXPECT_TRUE(AllZero(phrase));
  }
}

// Texts at their bounds are accepted (U+00A0 is no control character), and a phrase that does
// not derive stops the build with the derivation's error.
TEST(ExistingAccountGenesisTest, BoundsAcceptedAndPhraseRefused) {
  {
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    ScriptedRandom random(GenesisTestRandom());
    ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
    in.ServiceOrigin = std::string(512, 'o');
    // The limit counts bytes, not characters: U+00A0 takes two in UTF-8, so 3 + 2 + 251 makes 256.
    in.DeviceID = "dev\u00a0" + std::string(251, 'd');
    ASSERT_EQ(in.DeviceID.size(), 256u);
    auto got = BuildExistingAccountGenesis(std::move(in));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Chain.Anchor.Anchor.ServiceOrigin.size(), 512u);
  }
  {
    // A 25th word that is itself in the word list, so the count alone is wrong.
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase() + " zoo");
    ScriptedRandom random(GenesisTestRandom());
    auto got = BuildExistingAccountGenesis(GenesisTestInput(phrase, &random));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "identity: recovery phrase must contain 24 words");
    EXPECT_TRUE(AllZero(phrase));
  }
}

}  // namespace
}  // namespace torvelin::identity
