/*
 * Checks the sealing functions against outside references and against damaged input. One test
 * trades wraps, bodies and signatures with a Python rendering of the same formats, and others
 * compare with published Ed25519 vectors or with CBOR bytes spelled out by hand. The refusal tests
 * seal something good, change one input in each case, and expect the one error that belongs to
 * that operation. Small helpers make keys and bytes and record a test failure instead of throwing,
 * and a process-wide counter of X25519 key objects shows whether an unwrap reached the curve.
 */
#include "internal/keys/sealing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/crypto/ed25519.h"
#include "internal/keys/device_identity.h"
#include "internal/keys/oracle_test_util.h"
#include "internal/keys/sealing_internal.h"

// Counts the X25519 key objects made, which is the first step of every curve operation of the
// unwraps: this definition stands in for OpenSSL's within the test program and forwards to it.
namespace {
// Grows for the whole life of the test program, so a reading means nothing alone. A test compares
// the values before and after one call.
std::atomic<int> g_x25519_keys{0};
}  // namespace

// Name, C linkage and parameter list must match OpenSSL's declaration, or calls would not bind to
// this definition. The count would then stand still, and the well-formed cases of
// WrongLengthsRefusedBeforeCurveWork would fail.
extern "C" EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, ENGINE* e, const unsigned char* priv,
                                                  size_t len) {
  using Fn = EVP_PKEY* (*)(int, ENGINE*, const unsigned char*, size_t);
  // RTLD_NEXT finds the next definition in library search order. Calling the function by its plain
  // name would come back here and recurse without end. The static makes the lookup happen once,
  // with thread-safe initialisation.
  static const Fn kReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_PKEY_new_raw_private_key"));
  // Other key types come through this entry point as well, so only X25519 is counted; an Ed25519
  // key leaves the number unchanged.
  if (type == EVP_PKEY_X25519) ++g_x25519_keys;
  return kReal(type, e, priv, len);
}

namespace torvelin::keys {
namespace {

// Malformed hex is recorded as a non-fatal failure and gives an empty vector, so the caller runs
// on without reading a value that is not there.
std::vector<uint8_t> Hex(const std::string& hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// A wrong length is recorded as a failure but never read past: at most 32 bytes are copied, and a
// shorter input leaves zeros at the end.
std::array<uint8_t, 32> Array32(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 32), out.begin());
  return out;
}

// The array starts uninitialised and fill sets each element, so Filled<24>(3) is 24 bytes of 0x03.
template <size_t N>
std::array<uint8_t, N> Filled(uint8_t v) {
  std::array<uint8_t, N> a;
  a.fill(v);
  return a;
}

// The tests that use a stranger's private key count on a second call giving an unrelated pair, so
// the result must not be cached.
WrapKeyPair Recipient() {
  auto pair = NewDeviceKey();
  EXPECT_TRUE(pair);
  return pair ? *pair : WrapKeyPair{};
}

// If the random source fails, the failure is recorded and a default key is returned, so callers
// need no check of their own.
ContentKey FreshContentKey() {
  auto key = NewContentKey();
  EXPECT_TRUE(key);
  return key ? *key : ContentKey{};
}

// At 36 characters the id is too long for a one-byte CBOR text header, which reaches 23. Its
// header is therefore 78 24 (hexadecimal), and the context length checked below depends on this.
const std::string kDeviceID = "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1d";  // 36 characters

// ---- Interoperability with an independent rendering ---------------------------------------------

// Our wraps, bodies and signatures open and verify in python3-cryptography, python3-nacl and
// python3-cbor2, and theirs open and verify here.
TEST(SealingOracleTest, BothWaysAgainstPython) {
  const WrapKeyPair recipient = Recipient();
  const ContentKey content_key = FreshContentKey();
  // The wrap takes the digest and the key id as 32 opaque bytes. What matters is that the same two
  // values go to the wrap, to Python and to the unwrap.
  const auto digest = base::Sha256Sum("envelope header");
  const auto key_id = base::Sha256Sum(recipient.Public);

  auto v1 = WrapContentKey(content_key, recipient.Public);
  ASSERT_TRUE(v1);
  auto v2 =
      WrapContentKeyV2(kRecipientDevice, kDeviceID, content_key, recipient.Public, digest, key_id);
  ASSERT_TRUE(v2);

  const ContentKey body_key = FreshContentKey();
  const std::string plaintext = "{\"type\":\"update\",\"payload\":\"private text\"}";
  const std::string aad = "authenticated header bytes";
  auto body1 = SealBody(body_key, Bytes(plaintext));
  ASSERT_TRUE(body1);
  // A fixed nonce is enough here because body_key is drawn anew on each run and seals just one
  // version 2 body.
  const auto body2_nonce = Filled<24>(0x5a);
  auto body2 = SealBodyV2(Bytes(plaintext), Bytes(aad), body_key, body2_nonce);
  ASSERT_TRUE(body2);

  auto signer = crypto::NewEd25519Key();
  ASSERT_TRUE(signer);
  const std::string message = "signature input";
  auto sig = SignV2(*signer, Bytes(message));
  ASSERT_TRUE(sig);

  // The field names are the contract with the Python side. It receives the recipient's private
  // key, the content key and the body key, so it can open what was sealed here and also seal its
  // own under the same keys. Its signing key is its own, and the public half comes back as
  // py_signing_public.
  OracleFields answers = RunOracle({
      {"recipient_private", Bytes(recipient.Private)},
      {"content_key", Bytes(content_key)},
      {"v1_wrapped", *v1},
      {"v2_type", Bytes(kRecipientDevice)},
      {"v2_id", Bytes(kDeviceID)},
      {"v2_digest", Bytes(digest)},
      {"v2_key_id", Bytes(key_id)},
      {"v2_ephemeral", Bytes(v2->EphemeralPublic)},
      {"v2_nonce", Bytes(v2->Nonce)},
      {"v2_ciphertext", v2->Ciphertext},
      {"body_key", Bytes(body_key)},
      {"plaintext", Bytes(plaintext)},
      {"v1_body_nonce", Bytes(body1->Nonce)},
      {"v1_body_ciphertext", body1->Ciphertext},
      {"v2_body_aad", Bytes(aad)},
      {"v2_body_nonce", Bytes(body2_nonce)},
      {"v2_body_ciphertext", *body2},
      {"signing_public", Bytes(crypto::Ed25519PublicHalf(*signer))},
      {"message", Bytes(message)},
      {"signature", Bytes(*sig)},
  });

  // Ours, opened and checked there.
  EXPECT_EQ(answers["v1_opened"], Bytes(content_key));
  // Opening succeeds only if Python arrives at the same salt, info and wrap context from the raw
  // fields, so this one comparison covers the whole version 2 derivation.
  EXPECT_EQ(answers["v2_opened"], Bytes(content_key));
  EXPECT_EQ(answers["v1_body"], Bytes(plaintext));
  EXPECT_EQ(answers["v2_body"], Bytes(plaintext));
  // The verdict comes back as a field of bytes like the others: a single byte 1 means that the
  // signature verified.
  EXPECT_EQ(answers["signature_ok"], std::vector<uint8_t>{1});

  // The wrap context as cbor2 writes it canonically.
  auto context = internal::WrapContext(kRecipientDevice, kDeviceID, digest, key_id);
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, answers["v2_context"]);
  // One byte of array header, 2 + 24 for the domain, 2 + 32 for the digest, 1 + 6 for "device", 2
  // + 36 for the id and 2 + 32 for the key id: 1 + 26 + 34 + 7 + 38 + 34 = 140.
  ASSERT_EQ(context->size(), 140u);
  // 85 opens an array of five items; 78 18 opens a text string whose length, 0x18 = 24, follows in
  // one byte.
  EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(*context).first(3)), "857818");

  // Theirs, opened and verified here.
  auto py_v1 = UnwrapContentKey(answers["py_v1_wrapped"], recipient.Private);
  ASSERT_TRUE(py_v1) << py_v1.error().Message();
  EXPECT_EQ(*py_v1, content_key);
  WrappedKeyV2 py_v2;
  py_v2.EphemeralPublic = Array32(answers["py_v2_ephemeral"]);
  // Must be a fatal assertion: the copy below reads 24 bytes whatever the field holds.
  ASSERT_EQ(answers["py_v2_nonce"].size(), 24u);
  std::copy_n(answers["py_v2_nonce"].begin(), 24, py_v2.Nonce.begin());
  py_v2.Ciphertext = answers["py_v2_ciphertext"];
  // Type, id, digest and key id are passed again because the wrap carries none of them. The unwrap
  // rebuilds the context from these arguments, so Python must have bound the same four.
  auto opened_v2 =
      UnwrapContentKeyV2(kRecipientDevice, kDeviceID, py_v2, recipient.Private, digest, key_id);
  ASSERT_TRUE(opened_v2) << opened_v2.error().Message();
  EXPECT_EQ(*opened_v2, content_key);

  auto py_body1 = OpenBody(body_key, answers["py_v1_body_nonce"], answers["py_v1_body_ciphertext"]);
  ASSERT_TRUE(py_body1);
  EXPECT_EQ(*py_body1, Bytes(plaintext));
  // The fixed-extent span below takes a bare pointer and a length of 24, so the size has to be
  // settled first. The signature further down is guarded in the same way with 64 bytes.
  ASSERT_EQ(answers["py_v2_body_nonce"].size(), 24u);
  auto py_body2 = OpenBodyV2(answers["py_v2_body_ciphertext"], Bytes(aad), body_key,
                             std::span<const uint8_t, 24>(answers["py_v2_body_nonce"].data(), 24));
  ASSERT_TRUE(py_body2);
  EXPECT_EQ(*py_body2, Bytes(plaintext));

  ASSERT_EQ(answers["py_signature"].size(), kSignatureBytes);
  EXPECT_TRUE(VerifyV2(answers["py_signing_public"], Bytes(message),
                       std::span<const uint8_t, 64>(answers["py_signature"].data(), 64)));
}

// RFC 8032, section 7.1: TEST 2, TEST 3 and TEST SHA(abc). TEST 1 signs the empty message, which
// these functions refuse.
TEST(SignatureTest, ReferenceVectors) {
  // Fields are hex. The private key the functions take is not stored but joined from Seed and
  // PublicKey.
  struct Case {
    std::string Seed, PublicKey, Message, Signature;
  } cases[] = {
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6643"
       "1e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.PublicKey);
    // 64 hex digits of seed and 64 of public key decode to the 64-byte form, seed first, that
    // SignV2 expects.
    const std::vector<uint8_t> private_key = Hex(c.Seed + c.PublicKey);
    const std::vector<uint8_t> message = Hex(c.Message);
    auto sig = SignV2(private_key, message);
    ASSERT_TRUE(sig);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte; a round
    // trip alone would not notice a consistent deviation from the standard.
    EXPECT_EQ(base::HexEncode(*sig), c.Signature);
    EXPECT_TRUE(VerifyV2(Hex(c.PublicKey), message, *sig));
    Signature bad = *sig;
    // One flipped bit in the first half of the signature is enough to make it fail under the same
    // key and message.
    bad[0] ^= 0x01;
    EXPECT_FALSE(VerifyV2(Hex(c.PublicKey), message, bad));
  }
}

TEST(SignatureTest, InvalidInputs) {
  auto key = crypto::NewEd25519Key();
  ASSERT_TRUE(key);
  const std::vector<uint8_t> msg = {1, 2, 3};
  crypto::Ed25519PrivateKey inconsistent = *key;
  // Byte 63 is the last of the public half. The key keeps its right size of 64, so only the
  // comparison with the public key derived from the seed can refuse it.
  inconsistent[63] ^= 0x01;
  const std::vector<uint8_t> long_key(65, 1);
  struct Case {
    // The spans borrow from the locals above, which must outlive the loop.
    const char* What;
    std::span<const uint8_t> Key;
    std::span<const uint8_t> Msg;
  } cases[] = {
      {"empty message", *key, {}},
      {"32-byte key", std::span<const uint8_t>(*key).first(32), msg},
      {"65-byte key", long_key, msg},
      {"public half its seed does not derive", inconsistent, msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto sig = SignV2(c.Key, c.Msg);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), ErrInvalidSigningInput);
  }

  // TEST 1 of RFC 8032 is a valid signature of the empty message; an empty message is still
  // refused.
  const auto pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto empty_sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  // The signature itself is valid, so false here can come only from the rule on empty messages.
  EXPECT_FALSE(VerifyV2(pub, {}, std::span<const uint8_t, 64>(empty_sig.data(), 64)));
  // The control for the last check: the same signature and message verify under the full public
  // key, so the refusal that follows is due to its missing byte.
  auto sig = SignV2(*key, msg);
  ASSERT_TRUE(sig);
  const auto own_pub = crypto::Ed25519PublicHalf(*key);
  EXPECT_TRUE(VerifyV2(own_pub, msg, *sig));
  EXPECT_FALSE(VerifyV2(std::span<const uint8_t>(own_pub).first(31), msg, *sig));
}

// ---- Bodies -------------------------------------------------------------------------------------

TEST(BodyTest, VersionOneRoundTripAndRefusals) {
  // Sealing names the bad key length in its error, whereas opening folds the same mistake into
  // ErrBodyAuthentication, as the 31-byte case below shows.
  auto short_key = SealBody(std::vector<uint8_t>(31, 1), Bytes("x"));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "keys: body key must be 32 bytes, got 31");

  const ContentKey key = FreshContentKey();
  const std::string plain = "event body";
  auto sealed = SealBody(key, Bytes(plain));
  ASSERT_TRUE(sealed);
  // GCM keeps the plaintext length and adds a tag: the 10 bytes of "event body" become 26.
  EXPECT_EQ(sealed->Ciphertext.size(), plain.size() + 16);
  auto opened = OpenBody(key, sealed->Nonce, sealed->Ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(plain));
  // An empty body is legal. Its ciphertext is the 16-byte tag alone, and opening it must count as
  // success although the result holds no bytes.
  auto empty = SealBody(key, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(OpenBody(key, empty->Nonce, empty->Ciphertext));

  std::vector<uint8_t> nonce(sealed->Nonce.begin(), sealed->Nonce.end());
  std::vector<uint8_t> other_nonce = nonce;
  other_nonce[5] ^= 1;
  std::vector<uint8_t> other_body = sealed->Ciphertext;
  other_body[2] ^= 1;
  ContentKey other_key = key;
  other_key[31] ^= 1;
  // Each case departs from the good input in a single argument, so the failure can be put down to
  // that argument. The last one passes 15 bytes, one fewer than the tag needs.
  struct Case {
    const char* What;
    std::span<const uint8_t> Key, Nonce, Ciphertext;
  } cases[] = {
      {"nonce byte", key, other_nonce, sealed->Ciphertext},
      {"ciphertext byte", key, nonce, other_body},
      {"key byte", other_key, nonce, sealed->Ciphertext},
      {"11-byte nonce", key, std::span<const uint8_t>(nonce).first(11), sealed->Ciphertext},
      {"31-byte key", std::span<const uint8_t>(key).first(31), nonce, sealed->Ciphertext},
      {"shorter than a tag", key, nonce, std::span<const uint8_t>(sealed->Ciphertext).first(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto r = OpenBody(c.Key, c.Nonce, c.Ciphertext);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrBodyAuthentication);
  }
}

// Missing associated data is treated differently on the two sides: sealing has its own error for
// it, while opening reports it like any other authentication failure.
TEST(BodyTest, VersionTwoNeedsItsAssociatedData) {
  const ContentKey key = FreshContentKey();
  const auto nonce = Filled<24>(3);
  auto no_aad = SealBodyV2(Bytes("body"), {}, key, nonce);
  ASSERT_FALSE(no_aad);
  EXPECT_EQ(no_aad.error(), ErrV2AADRequired);

  auto sealed = SealBodyV2(Bytes("body"), Bytes("header"), key, nonce);
  ASSERT_TRUE(sealed);
  // The result equals a plain value only when it holds one, so this checks success and content
  // together.
  EXPECT_EQ(OpenBodyV2(*sealed, Bytes("header"), key, nonce), Bytes("body"));
  const auto other_nonce = Filled<24>(4);
  // Kept in named vectors because the cases below hold spans; a temporary placed in the table
  // would be gone before the loop reads it. "headex" has the length of "header", so only the
  // content differs.
  const std::vector<uint8_t> header = Bytes("header");
  const std::vector<uint8_t> other_header = Bytes("headex");
  struct Case {
    const char* What;
    std::span<const uint8_t> Aad;
    std::span<const uint8_t, 24> Nonce;
  } cases[] = {
      {"other associated data", other_header, nonce},
      {"no associated data", {}, nonce},
      {"other nonce", header, other_nonce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto r = OpenBodyV2(*sealed, c.Aad, key, c.Nonce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrBodyAuthentication);
  }
}

// ---- Key wraps ----------------------------------------------------------------------------------

TEST(WrapTest, VersionOneLayout) {
  const WrapKeyPair recipient = Recipient();
  const ContentKey key = FreshContentKey();
  // The wrap refuses a short content key itself and reports the length, so the key is not padded
  // or wrapped as it is.
  auto short_key = WrapContentKey(std::span<const uint8_t>(key).first(31), recipient.Public);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "keys: content key must be 32 bytes, got 31");

  auto wrapped = WrapContentKey(key, recipient.Public);
  ASSERT_TRUE(wrapped);
  // 32 bytes of ephemeral public key, 12 of nonce and 48 of sealed key make 92.
  ASSERT_EQ(wrapped->size(), kWrappedKeyBytes);
  // The first 32 bytes are the ephemeral public key and, as associated data, authenticated: a
  // change there fails even though the agreement itself would still succeed.
  EXPECT_EQ(UnwrapContentKey(*wrapped, recipient.Private), key);
  std::vector<uint8_t> changed = *wrapped;
  changed[0] ^= 0x02;
  EXPECT_EQ(UnwrapContentKey(changed, recipient.Private).error(), ErrWrappedKeyAuthentication);
  // A second call to Recipient gives another private key. The agreement then yields a different
  // secret and wrapping key, and the tag does not verify.
  EXPECT_EQ(UnwrapContentKey(*wrapped, Recipient().Private).error(), ErrWrappedKeyAuthentication);
}

// Inputs whose length cannot hold a wrapped key are refused before any curve operation; a
// well-formed one does curve work (which shows the count is live).
TEST(WrapTest, WrongLengthsRefusedBeforeCurveWork) {
  const WrapKeyPair recipient = Recipient();
  const ContentKey key = FreshContentKey();
  auto v1 = WrapContentKey(key, recipient.Public);
  auto v2 = WrapContentKeyV2(kRecipientDevice, kDeviceID, key, recipient.Public,
                             base::Sha256Sum("h"), base::Sha256Sum(recipient.Public));
  ASSERT_TRUE(v1 && v2);
  // Must repeat the digest and key id given to the wrap above, or the 48-byte case would fail
  // authentication instead of opening.
  const auto digest = base::Sha256Sum("h");
  const auto key_id = base::Sha256Sum(recipient.Public);

  // CurveWork serves as the expected outcome twice: the inputs that may reach the curve are also
  // the ones that must open.
  struct Case {
    const char* What;
    std::function<bool()> Unwrap;  // true when it succeeded
    bool CurveWork;
  };
  // Cuts or zero-pads a copy of the good wrap to n bytes; at 92 it is unchanged. The closure owns
  // its copy but refers to recipient, which must outlive the cases.
  auto v1_of = [&](size_t n) {
    std::vector<uint8_t> w = *v1;
    w.resize(n, 0);
    return [w, &recipient] { return UnwrapContentKey(w, recipient.Private).has_value(); };
  };
  // Only the ciphertext is resized. With 49 bytes the genuine 48 are still in front, so the exact
  // length check is what has to refuse it.
  auto v2_of = [&](size_t n) {
    WrappedKeyV2 w = *v2;
    w.Ciphertext.resize(n, 0);
    return [w, &recipient, digest, key_id] {
      return UnwrapContentKeyV2(kRecipientDevice, kDeviceID, w, recipient.Private, digest, key_id)
          .has_value();
    };
  };
  const Case cases[] = {
      {"v1 of 75 bytes", v1_of(75), false},   {"v1 of 0 bytes", v1_of(0), false},
      {"v2 with 47 bytes", v2_of(47), false}, {"v2 with 49 bytes", v2_of(49), false},
      {"v2 with 0 bytes", v2_of(0), false},   {"v1 of 92 bytes", v1_of(92), true},
      {"v2 with 48 bytes", v2_of(48), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Read just before the call, since making the recipients and wraps above may already have
    // raised the count.
    const int before = g_x25519_keys.load();
    EXPECT_EQ(c.Unwrap(), c.CurveWork);
    EXPECT_EQ(g_x25519_keys.load() > before, c.CurveWork);
  }
}

// Opens one wrap with the right inputs first, then changes one input per case. Without that first
// success the refusals would prove nothing about the binding.
TEST(WrapTest, VersionTwoBindsItsRecipient) {
  const WrapKeyPair recipient = Recipient();
  const ContentKey key = FreshContentKey();
  const auto digest = base::Sha256Sum("header");
  const auto key_id = base::Sha256Sum(recipient.Public);
  auto wrapped =
      WrapContentKeyV2(kRecipientDevice, kDeviceID, key, recipient.Public, digest, key_id);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Ciphertext.size(), kWrappedKeyV2CiphertextBytes);
  EXPECT_EQ(
      UnwrapContentKeyV2(kRecipientDevice, kDeviceID, *wrapped, recipient.Private, digest, key_id),
      key);

  auto other_digest = digest;
  other_digest[0] ^= 1;
  auto other_key_id = key_id;
  other_key_id[31] ^= 1;
  // Copies, so that the good wrap stays intact for the cases that alter only the context or the
  // private key.
  WrappedKeyV2 other_nonce = *wrapped;
  other_nonce.Nonce[0] ^= 1;
  WrappedKeyV2 other_ephemeral = *wrapped;
  other_ephemeral.EphemeralPublic[1] ^= 1;
  const WrapKeyPair stranger = Recipient();
  // Wrapped points at locals and the spans borrow from them, so these must stay alive and
  // unchanged until the loop ends. The other recipient id differs from kDeviceID in its last
  // character alone.
  struct Case {
    const char* What;
    std::string_view Type, ID;
    const WrappedKeyV2* Wrapped;
    std::span<const uint8_t, 32> PrivateKey, Digest, KeyID;
  } cases[] = {
      {"recovery instead of device", kRecipientRecovery, kDeviceID, &*wrapped, recipient.Private,
       digest, key_id},
      {"another recipient id", kRecipientDevice, "0190a5c4-7d2e-7b3a-9c1d-2e4f6a8b0c1e", &*wrapped,
       recipient.Private, digest, key_id},
      {"another binding digest", kRecipientDevice, kDeviceID, &*wrapped, recipient.Private,
       other_digest, key_id},
      {"another wrap key id", kRecipientDevice, kDeviceID, &*wrapped, recipient.Private, digest,
       other_key_id},
      {"another nonce", kRecipientDevice, kDeviceID, &other_nonce, recipient.Private, digest,
       key_id},
      {"another ephemeral key", kRecipientDevice, kDeviceID, &other_ephemeral, recipient.Private,
       digest, key_id},
      {"another private key", kRecipientDevice, kDeviceID, &*wrapped, stranger.Private, digest,
       key_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto r = UnwrapContentKeyV2(c.Type, c.ID, *c.Wrapped, c.PrivateKey, c.Digest, c.KeyID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrWrappedKeyAuthentication);
  }

  // A recipient id that is not UTF-8 cannot be put into the context: the encoder's error.
  auto bad_id = WrapContentKeyV2(kRecipientDevice, "\xff", key, recipient.Public, digest, key_id);
  ASSERT_FALSE(bad_id);
  // Byte 0xff occurs in no UTF-8 text. The check asks only that the encoder's error is not
  // replaced by the one for a bad recipient key.
  EXPECT_NE(bad_id.error(), ErrInvalidRecipientPublicKey);
}

// Every point of small order as the recipient's public key is refused by both wraps.
TEST(WrapTest, SmallOrderRecipientsRefused) {
  // Little-endian coordinates modulo p = 2^255 - 19. The last two are second spellings of earlier
  // points, since p reduces to 0 and p + 1 to 1, so comparing against canonical forms alone would
  // miss them. Agreement with a point of small order gives an all-zero secret whatever the
  // ephemeral key is.
  const std::string points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // zero
      "0100000000000000000000000000000000000000000000000000000000000000",  // one
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
  };
  const ContentKey key = FreshContentKey();
  for (const std::string& hex : points) {
    SCOPED_TRACE(hex);
    const auto point = Array32(Hex(hex));
    auto v1 = WrapContentKey(key, point);
    ASSERT_FALSE(v1);
    // The version 1 text ends with the underlying cause, so only its prefix is fixed; version 2
    // has a single error value to compare.
    EXPECT_TRUE(v1.error().Message().starts_with("keys: ecdh: ")) << v1.error().Message();
    auto v2 = WrapContentKeyV2(kRecipientDevice, kDeviceID, key, point, base::Sha256Sum("h"),
                               base::Sha256Sum(point));
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error(), ErrInvalidRecipientPublicKey);
  }
}

// Pins the encoding byte by byte without the Python side. The strings here also cover the short
// header form, 0x60 plus the length, up to 0x70 for the 16 characters of "account-recovery".
TEST(WrapTest, ContextShape) {
  auto context = internal::WrapContext(kRecipientRecovery, "account-recovery", Filled<32>(0x11),
                                       Filled<32>(0x22));
  ASSERT_TRUE(context);
  // 0x85, then "torvelin/wrap-context/v2" (78 18 + 24), the digest (58 20 + 32), "recovery"
  // (68 + 8), "account-recovery" (70 + 16), the key id (58 20 + 32).
  EXPECT_EQ(base::HexEncode(*context),
            "857818" + base::HexEncode(Bytes(internal::kWrapContextDomain)) + "5820" +
                base::HexEncode(Filled<32>(0x11)) + "68" + base::HexEncode(Bytes("recovery")) +
                "70" + base::HexEncode(Bytes("account-recovery")) + "5820" +
                base::HexEncode(Filled<32>(0x22)));
}

}  // namespace
}  // namespace torvelin::keys
