/*
 * Exercises signing and verification on real files in a temporary directory, with keys built from
 * fixed seeds so that each run sees the same ones. The fixture writes a bundle and its public-key
 * file, then makes a valid record through Sha256File and SignDigest. The tests start from these
 * and mostly spoil one part at a time, expecting the message of the step that must catch it. One
 * test hands the signature to the openssl command, which would expose a mistake that signer and
 * verifier share.
 */
#include "internal/tcf/bundle/bundle_sign.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

std::string Bytes(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Every seed byte equals fill, so FixedKey(3) and FixedKey(4) are two different but repeatable
// signers.
Ed25519PrivateKey FixedKey(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  auto key = crypto::Ed25519KeyFromSeed(seed);
  EXPECT_TRUE(key);
  return *key;
}

class BundleSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = FixedKey(3);
    // The explicit length keeps the embedded zero byte: 12 characters, two control bytes and 10
    // more characters make 24. Without it the string would end after "bundle bytes".
    WriteFileOrDie(Path("bundle"), std::string("bundle bytes\x00\x01 as stored", 24));
    WriteFileOrDie(Path("key.pub"), MarshalPubKeyRecord(crypto::Ed25519PublicHalf(key_)));
    auto digest = Sha256File(Path("bundle"));
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty sig_.
    ASSERT_TRUE(digest);
    auto sig = SignDigest(key_, *digest);
    ASSERT_TRUE(sig) << sig.error().Message();
    sig_ = *sig;
  }
  std::string Path(const std::string& name) const { return tmp_.Join(name); }

  TempDir tmp_;
  Ed25519PrivateKey key_;
  // Matches the bundle as SetUp wrote it; once a test rewrites that file, verification with this
  // record must fail.
  std::string sig_;
};

TEST_F(BundleSignTest, SignatureRecordShapeAndVerification) {
  ASSERT_EQ(sig_.size(), kSignatureRecordBytes);
  EXPECT_TRUE(
      sig_.starts_with("tcf-sig v1 " + base::HexEncode(crypto::Ed25519PublicHalf(key_)) + " "));
  EXPECT_TRUE(sig_.ends_with(" " + base::Sha256Hex(ReadFileOrDie(Path("bundle"))) + "\n"));
  EXPECT_EQ(sig_, base::ToLower(sig_));
  // A base::Error converts to true when it holds a failure, so false here means the record
  // verified.
  EXPECT_FALSE(VerifyBundle(Path("key.pub"), Path("bundle"), sig_));

  // One changed byte of the bundle.
  std::string bundle = ReadFileOrDie(Path("bundle"));
  // Turns the 'd' of "bundle" into 'D'. The file keeps its length, so only the hash can reveal the
  // change.
  bundle[3] ^= 0x20;
  WriteFileOrDie(Path("bundle"), bundle);
  EXPECT_EQ(VerifyBundle(Path("key.pub"), Path("bundle"), sig_).Message(),
            "tcf: bundle hash mismatch: file has been modified after signing");
}

TEST_F(BundleSignTest, DetachedSignatureVerifiesWithOpenssl) {
  // The public key as a DER SubjectPublicKeyInfo: the fixed Ed25519 prefix and the 32 bytes.
  auto der_prefix = base::HexDecode("302a300506032b6570032100");
  ASSERT_TRUE(der_prefix);
  // The 24 hex digits give 12 bytes, so the file is 44 bytes long.
  WriteFileOrDie(Path("pub.der"), Bytes(*der_prefix) + Bytes(crypto::Ed25519PublicHalf(key_)));
  std::vector<std::string> fields = base::Fields(sig_.substr(kSigPrefix.size()));
  ASSERT_EQ(fields.size(), 3u);
  auto sig = base::HexDecode(fields[1]);
  auto digest = base::HexDecode(fields[2]);
  ASSERT_TRUE(sig && digest);
  WriteFileOrDie(Path("sig.bin"), Bytes(*sig));
  WriteFileOrDie(Path("digest.bin"), Bytes(*digest));
  // The digest file is the message itself: -rawin passes its 32 bytes unhashed to Ed25519,
  // matching what SignDigest signs. Standard error is merged in so that a failure shows openssl's
  // own text.
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey '" +
                             Path("pub.der") + "' -sigfile '" + Path("sig.bin") + "' -in '" +
                             Path("digest.bin") + "' 2>&1";
  std::string out;
  EXPECT_EQ(RunCommand(verify, &out), 0) << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

  (*digest)[0] ^= 1;
  // With key and signature unchanged, one flipped digest bit must make the same command fail,
  // which shows that the success above depended on the message.
  WriteFileOrDie(Path("digest.bin"), Bytes(*digest));
  EXPECT_NE(RunCommand(verify, &out), 0) << out;
}

TEST_F(BundleSignTest, SignDigestRefusesBadKeys) {
  base::Sha256Digest digest{};
  Ed25519PrivateKey inconsistent = key_;
  // Byte 63 lies in the public half, so the length is still right but the seed no longer derives
  // the rest. The second call has the opposite defect, consistent bytes with one missing.
  inconsistent[63] ^= 1;
  EXPECT_EQ(SignDigest(inconsistent, digest).error().Message(), "tcf: invalid signing key");
  EXPECT_EQ(SignDigest(std::span<const uint8_t>(key_.data(), 63), digest).error().Message(),
            "tcf: invalid signing key");
}

TEST_F(BundleSignTest, VerifyBundleFailures) {
  const std::string pub_hex = base::HexEncode(crypto::Ed25519PublicHalf(key_));
  const std::vector<std::string> f = base::Fields(sig_.substr(kSigPrefix.size()));
  const std::string other_pub = MarshalPubKeyRecord(crypto::Ed25519PublicHalf(FixedKey(4)));
  std::string bad_sig = f[1];
  // Swaps the first digit for another valid hex digit, so the field still decodes to the same
  // length and only the final signature check can refuse it.
  bad_sig[0] = bad_sig[0] == '0' ? '1' : '0';
  struct Case {
    std::string Name;
    std::string PubFile;  // content of key.pub; "-" = no file
    std::string Sig;
    std::string Want;  // "" = verifies
  };
  const std::string pub = MarshalPubKeyRecord(crypto::Ed25519PublicHalf(key_));
  // Each failing row passes all the checks before the one it names. In "pub key oversized", for
  // example, trimming the 2000 line feeds would leave a good record, so the size limit alone
  // rejects it; appending "00" to the key gives 33 bytes of valid hex.
  const std::vector<Case> cases = {
      {"loose white space", "\n\n  " + pub + "\n\n",
       "  tcf-sig v1 " + f[0] + "\t " + f[1] + "  " + f[2] + " \r\n\n", ""},
      {"upper-case hex", pub, "tcf-sig v1 " + f[0] + " " + base::ToUpper(f[1]) + " " + f[2], ""},
      {"no pub key file", "-", sig_, "tcf: read pub key: open "},
      {"pub key prefix", "tcf-pub v1 " + pub_hex + "\n", sig_,
       "tcf: pub key missing \"tcf-pub  v1\" prefix"},
      {"pub key hex", "tcf-pub  v1 " + pub_hex.substr(1) + "\n", sig_,
       "tcf: pub key hex: encoding/hex: odd length hex string"},
      {"pub key length", "tcf-pub  v1 " + pub_hex + "00\n", sig_,
       "tcf: pub key length 33, expected 32"},
      {"pub key oversized", pub + std::string(2000, '\n'), sig_,
       "tcf: read pub key: security: resource limit exceeded"},
      {"signature prefix", pub, "tcf-sig  v1 " + f[0] + " " + f[1] + " " + f[2],
       "tcf: signature missing \"tcf-sig v1\" prefix"},
      {"two fields", pub, "tcf-sig v1 " + f[0] + " " + f[1],
       "tcf: signature line expects 3 hex fields, got 2"},
      {"signer hex", pub, "tcf-sig v1 x" + f[0] + " " + f[1] + " " + f[2],
       "tcf: signature pubkey hex: encoding/hex: invalid byte: U+0078 'x'"},
      {"another signer", other_pub, sig_, "tcf: signature pubkey does not match supplied --pubkey"},
      {"signature hex", pub, "tcf-sig v1 " + f[0] + " " + f[1] + "0 " + f[2],
       "tcf: signature hex: encoding/hex: odd length hex string"},
      {"hash hex", pub, "tcf-sig v1 " + f[0] + " " + f[1] + " g" + f[2],
       "tcf: signature hash hex: encoding/hex: invalid byte: U+0067 'g'"},
      {"wrong signature", pub, "tcf-sig v1 " + f[0] + " " + bad_sig + " " + f[2],
       "tcf: signature does not verify against pubkey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // key.pub is deleted or rewritten for every case, so nothing carries over from the one before.
    if (c.PubFile == "-") {
      ::unlink(Path("key.pub").c_str());
    } else {
      WriteFileOrDie(Path("key.pub"), c.PubFile);
    }
    base::Error err = VerifyBundle(Path("key.pub"), Path("bundle"), c.Sig);
    // Success needs its own branch, since every message starts with the empty string and the
    // prefix test would accept any error.
    if (c.Want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.Want)) << err.Message();
    }
  }
  // Relies on the last case having left a valid key.pub that matches sig_; otherwise the key
  // checks would fail before the missing bundle is opened.
  EXPECT_TRUE(VerifyBundle(Path("key.pub"), Path("missing"), sig_)
                  .Message()
                  .starts_with("tcf: open bundle: open "));
}

}  // namespace
}  // namespace torvelin::tcf
