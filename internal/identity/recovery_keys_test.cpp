/*
 * Checks the recovery key derivation against outside programs and against its own promises. The
 * slow Argon2id step is compared with a fixed digest, then whole derivations are compared with
 * vectors that a Python script prints, run in parallel because each is costly. The remaining tests
 * cover repeatability, the effect of the salt, and the wiping of the phrase on success and on
 * refusal.
 */
#include "internal/identity/recovery_keys.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/crypto/x25519.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/mnemonic.h"
#include "internal/identity/recovery_keys_internal.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A valid 24-word phrase: "abandon " 23 times (8 bytes each, 184 in all) and the checksum word
// "art", 187 bytes together. The refusal cases rely on these lengths.
std::string ZeroPhrase() {
  std::string p;
  for (int i = 0; i < 23; ++i) p += "abandon ";
  return p + "art";
}

// An empty span also counts as all zero, so the check says something only about a buffer that has
// kept its length.
bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t x : b) {
    if (x != 0) return false;
  }
  return true;
}

std::array<uint8_t, 16> Salt(uint8_t fill) {
  std::array<uint8_t, 16> s{};
  s.fill(fill);
  return s;
}

// The profile's work (three passes over 256 MiB, one lane) against the reference program, which
// takes only short passwords (it refuses 128 bytes or more, so never a whole phrase):
//   echo -n "abandon ability" | argon2 0123456789abcdef -id -t 3 -m 18 -p 1 -l 32 -r
TEST(RecoveryKeysTest, MasterSecretMatchesTheArgon2Program) {
  const std::string_view salt = "0123456789abcdef";
  // The temporary vector lives until the end of this full expression, so the span made from it
  // stays valid throughout the call.
  auto got = RecoveryMasterSecret(
      Bytes("abandon ability"),
      std::span<const uint8_t, 16>(reinterpret_cast<const uint8_t*>(salt.data()), 16));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::HexEncode(*got),
            "84586745cba59881b8fd440c6bad123bb5e21f439491bc3b0a6064dd310675d0");
}

// python3-nacl's Argon2id and python3-cryptography's HKDF give our master secret, seeds and keys
// for 20 random phrases; each phrase typed with tabs and newlines, in full-width letters and with
// ligatures and compatibility letters normalises to the same text and derives the same keys.
TEST(RecoveryKeysTest, AgreesWithPythonOracle) {
  // The count of 20 in the command must cover the loop bound below, which looks up p0 to p19.
  std::string out;
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 " TV_TESTDATA_DIR "/recovery_oracle.py vectors 20 7301", &out),
            0)
      << "recovery_oracle.py (python3-nacl, python3-cryptography, python3-mnemonic) failed";
  const BuilderFields f = ParseBuilderLines(out);
  const char* const kForms[] = {"plain", "tabbed", "fullwidth", "composed"};
  struct Derived {
    std::string Name;
    base::Result<RecoveryKeys> Keys;
    base::Result<crypto::SecretArray<32>> Master;
  };
  std::vector<std::future<Derived>> jobs;
  for (int i = 0; i < 20; ++i) {
    const std::string p = "p" + std::to_string(i);
    ASSERT_TRUE(f.contains(p + ".wrap_key_id")) << p;
    std::array<uint8_t, 16> salt{};
    std::copy_n(f.at(p + ".salt").begin(), 16, salt.begin());
    // Normalising is cheap, so all four forms are checked here, before any derivation of this
    // phrase is started.
    for (const char* form : kForms) {
      SCOPED_TRACE(p + " " + form);
      auto normalized = NormalizeRecoveryMnemonic(f.at(p + ".form." + form));
      ASSERT_TRUE(normalized) << normalized.error().Message();
      EXPECT_EQ(Bytes(*normalized), f.at(p + ".normalized"));
    }
    // Each phrase is derived plain and in one other form (an Argon2id pass costs about a second).
    for (const char* form : {kForms[0], kForms[1 + i % 3]}) {
      // The second form rotates with i: p0 is tabbed, p1 fullwidth, p2 composed, p3 tabbed again.
      // The loop's own values are captured by copy because the job outlives the iteration. f is
      // captured by reference: it is declared before jobs, and a future from std::async waits in
      // its destructor, so f is still alive even if an assertion returns early.
      jobs.push_back(std::async(std::launch::async, [&f, p, form, salt] {
        // A copy for this job, since the derivation zeroes its input and f is shared by all the
        // jobs.
        std::vector<uint8_t> phrase = f.at(p + ".form." + form);
        // Master starts as an error and is replaced for the plain form only, which saves a further
        // Argon2id run on the others.
        Derived d{p + " " + form, DeriveRecoveryKeys(phrase, kRecoveryKDFProfileID, salt),
                  std::unexpected(base::Error())};
        if (std::string_view(form) == "plain") {
          d.Master = RecoveryMasterSecret(f.at(p + ".normalized"), salt);
        }
        return d;
      }));
      // Slows the launches, as each derivation takes 256 MiB: with 4 jobs queued it waits for job
      // 0, with 8 for job 4. This is no strict limit, because jobs 1 to 3 may still be running
      // when job 4 starts.
      if (jobs.size() % 4 == 0) jobs[jobs.size() - 4].wait();
    }
  }
  for (auto& job : jobs) {
    Derived d = job.get();
    SCOPED_TRACE(d.Name);
    // The name up to the space is the vector's key, so "p7 tabbed" gives "p7".
    const std::string p = d.Name.substr(0, d.Name.find(' '));
    ASSERT_TRUE(d.Keys) << d.Keys.error().Message();
    if (d.Name.ends_with("plain")) {
      ASSERT_TRUE(d.Master);
      EXPECT_EQ(base::HexEncode(*d.Master), base::HexEncode(f.at(p + ".master")));
    }
    EXPECT_EQ(base::HexEncode(d.Keys->RootSeed), base::HexEncode(f.at(p + ".root_seed")));
    EXPECT_EQ(base::HexEncode(d.Keys->RootPublic), base::HexEncode(f.at(p + ".root_public")));
    EXPECT_EQ(base::HexEncode(d.Keys->WrapPrivate), base::HexEncode(f.at(p + ".wrap_private")));
    EXPECT_EQ(base::HexEncode(d.Keys->WrapPublic), base::HexEncode(f.at(p + ".wrap_public")));
    EXPECT_EQ(base::HexEncode(d.Keys->WrapKeyID), base::HexEncode(f.at(p + ".wrap_key_id")));
  }
}

TEST(RecoveryKeysTest, SaltsWipingAndClear) {
  std::vector<uint8_t> phrase = Bytes(ZeroPhrase());
  auto a = DeriveRecoveryKeys(phrase, kRecoveryKDFProfileID, Salt(1));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(AllZero(phrase)) << "the phrase is wiped after a derivation";

  // The buffer has to be refilled before each call, because the previous one left only zeros in
  // it.
  phrase = Bytes(ZeroPhrase());
  auto again = DeriveRecoveryKeys(phrase, kRecoveryKDFProfileID, Salt(1));
  phrase = Bytes(ZeroPhrase());
  auto other = DeriveRecoveryKeys(phrase, kRecoveryKDFProfileID, Salt(2));
  ASSERT_TRUE(again && other);
  EXPECT_TRUE(a->RootSeed == again->RootSeed && a->WrapPrivate == again->WrapPrivate);
  EXPECT_EQ(a->RootPublic, again->RootPublic);
  EXPECT_EQ(a->WrapPublic, again->WrapPublic);
  EXPECT_EQ(a->WrapKeyID, again->WrapKeyID);
  EXPECT_FALSE(a->RootSeed == other->RootSeed);
  EXPECT_NE(a->RootPublic, other->RootPublic);
  EXPECT_NE(a->WrapPublic, other->WrapPublic);

  // The public key is that of the clamped private key, which is stored unclamped.
  crypto::SecretArray<32> clamped = a->WrapPrivate;
  crypto::ClampX25519(clamped.Span());
  // Clamping sets fixed bits, so doing it twice changes nothing, and both forms of the key give
  // the same public key.
  EXPECT_EQ(crypto::X25519Base(clamped).value(), a->WrapPublic);
  EXPECT_EQ(a->WrapKeyID, base::Sha256Sum(a->WrapPublic));

  // Copies taken before Clear, to show that it leaves the public values alone.
  const Bytes32 root_public = a->RootPublic, wrap_public = a->WrapPublic, id = a->WrapKeyID;
  a->Clear();
  EXPECT_TRUE(AllZero(a->RootSeed) && AllZero(a->WrapPrivate));
  EXPECT_EQ(a->RootPublic, root_public);
  EXPECT_EQ(a->WrapPublic, wrap_public);
  EXPECT_EQ(a->WrapKeyID, id);
}

TEST(RecoveryKeysTest, RefusalsWipeThePhrase) {
  struct Case {
    std::string Name;
    std::string Phrase;
    std::string Profile;
    std::string Want;
  };
  const std::string zero = ZeroPhrase();
  // Each case breaks one rule. Dropping the first 8 bytes leaves 22 times "abandon" and "art",
  // which is 23 words. Padding 187 bytes with 326 spaces gives 513 bytes that still hold 24 valid
  // words, so only the length is wrong.
  const std::vector<Case> cases = {
      {"other profile", zero, "argon2id-256m-t3-p1-v2",
       "identity: unsupported recovery KDF profile"},
      {"bad checksum", zero.substr(0, zero.rfind(' ')) + " zoo", std::string(kRecoveryKDFProfileID),
       "identity: recovery phrase checksum is invalid"},
      {"23 words", zero.substr(8), std::string(kRecoveryKDFProfileID),
       "identity: recovery phrase must contain 24 words"},
      {"513 bytes", zero + std::string(513 - zero.size(), ' '), std::string(kRecoveryKDFProfileID),
       "identity: recovery phrase length is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> phrase = Bytes(c.Phrase);
    auto got = DeriveRecoveryKeys(phrase, c.Profile, Salt(1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
    EXPECT_TRUE(AllZero(phrase));
  }
}

}  // namespace
}  // namespace torvelin::identity
