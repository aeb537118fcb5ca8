/*
 * Checks the AEADs against fixed expected bytes and against altered input. The first test compares
 * the output of AES-256-GCM and XChaCha20-Poly1305 with known hex strings. The second walks a
 * table holding all three, seals and opens a message with each, then repeats the open with one
 * input changed at a time. The table's functions take nonces of run-time length and cut them to
 * the fixed-size spans the real functions want, so a test must supply at least the entry's nonce
 * length.
 */
#include "internal/crypto/aead.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace torvelin::crypto {
namespace {

// A malformed string is recorded as a failure without ending the test, so an empty vector is
// returned rather than dereferencing a result that holds no value.
std::vector<uint8_t> Hex(const std::string& hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// Only borrows the characters, so the string behind the view must outlive the span. A literal
// comes without its terminating zero.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One AEAD behind a common shape, so that the same cases run over all three.
struct Aead {
  const char* Name;
  // Tests slice their nonce to this length; a shorter one would break the precondition of first in
  // the functions below.
  size_t NonceBytes;
  std::function<std::vector<uint8_t>(AeadKey, std::span<const uint8_t>, std::span<const uint8_t>,
                                     std::span<const uint8_t>)>
      Seal;
  std::function<bool(AeadKey, std::span<const uint8_t>, std::span<const uint8_t>,
                     std::span<const uint8_t>, std::span<uint8_t>)>
      Open;
};

std::vector<Aead> AllAeads() {
  return {
      {"aes-256-gcm", kGcmNonceBytes,
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> p,
          std::span<const uint8_t> a) {
         auto r = AesGcmSeal(k, n.first<kGcmNonceBytes>(), p, a);
         EXPECT_TRUE(r);
         // Only the GCM seal returns a Result, so it is unwrapped here to give all entries one
         // signature. After a failure the empty vector is caught by the size assertion in the
         // test.
         return r ? *r : std::vector<uint8_t>{};
       },
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> c,
          std::span<const uint8_t> a,
          std::span<uint8_t> o) { return AesGcmOpen(k, n.first<kGcmNonceBytes>(), c, a, o); }},
      {"chacha20-poly1305", kChaChaNonceBytes,
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> p,
          std::span<const uint8_t> a) {
         return ChaCha20Poly1305Seal(k, n.first<kChaChaNonceBytes>(), p, a);
       },
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> c,
          std::span<const uint8_t> a, std::span<uint8_t> o) {
         return ChaCha20Poly1305Open(k, n.first<kChaChaNonceBytes>(), c, a, o);
       }},
      {"xchacha20-poly1305", kXChaChaNonceBytes,
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> p,
          std::span<const uint8_t> a) {
         return XChaCha20Poly1305Seal(k, n.first<kXChaChaNonceBytes>(), p, a);
       },
       [](AeadKey k, std::span<const uint8_t> n, std::span<const uint8_t> c,
          std::span<const uint8_t> a, std::span<uint8_t> o) {
         return XChaCha20Poly1305Open(k, n.first<kXChaChaNonceBytes>(), c, a, o);
       }},
  };
}

// Published vectors: the original GCM test cases 13 and 14, and the XChaCha20-Poly1305
// example of the IRTF draft (section A.3.1).
TEST(AeadTest, ReferenceVectors) {
  const std::array<uint8_t, 32> zero_key{};
  const std::array<uint8_t, 12> zero_nonce{};
  // With neither text nor associated data the output is the tag alone: 16 bytes, 32 hex digits.
  EXPECT_EQ(base::HexEncode(*AesGcmSeal(zero_key, zero_nonce, {}, {})),
            "530f8afbc74536b9a963b4f1c4cb738b");
  const std::array<uint8_t, 16> zero_block{};
  // One 16-byte block gives 64 hex digits, the first 32 being ciphertext and the rest the tag.
  EXPECT_EQ(base::HexEncode(*AesGcmSeal(zero_key, zero_nonce, zero_block, {})),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  std::array<uint8_t, 32> key;
  // The key bytes run from 80 to 9f in hex, and the nonce bytes below from 40 to 57.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  std::array<uint8_t, 24> nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<uint8_t> sealed = XChaCha20Poly1305Seal(key, nonce, Bytes(plain), aad);
  EXPECT_EQ(base::HexEncode(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
            "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc3"
            "69488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52ec0875924c1c7987947deafd8780"
            "acf49");
  // Must match the plaintext length exactly, as opening refuses a buffer of another size.
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(XChaCha20Poly1305Open(key, nonce, sealed, aad, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
}

// Any change of key, nonce, associated data or ciphertext fails, and the output buffer is left
// without plaintext; a buffer of the wrong size or an input shorter than a tag is refused.
TEST(AeadTest, TamperingRefused) {
  std::array<uint8_t, 32> key;
  key.fill(7);
  // As long as the longest nonce in the table; the 12-byte AEADs use its first half.
  const std::vector<uint8_t> nonce(24, 9);
  const std::string plain = "private event body";
  const auto aad = Bytes("header");
  for (const Aead& a : AllAeads()) {
    SCOPED_TRACE(a.Name);
    const std::span<const uint8_t> n(nonce.data(), a.NonceBytes);
    const std::vector<uint8_t> sealed = a.Seal(key, n, Bytes(plain), aad);
    // The 18-byte text must give 34 bytes. This asserts rather than expects because the code below
    // indexes into sealed.
    ASSERT_EQ(sealed.size(), plain.size() + kAeadTagBytes);
    std::vector<uint8_t> out(plain.size());
    ASSERT_TRUE(a.Open(key, n, sealed, aad, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);

    std::array<uint8_t, 32> other_key = key;
    other_key[0] ^= 1;
    // Cut to the length this AEAD reads before the last byte is flipped. In the full 24 bytes that
    // flip would lie beyond a 12-byte nonce, and the open would succeed.
    std::vector<uint8_t> other_nonce(nonce.begin(), nonce.begin() + a.NonceBytes);
    other_nonce.back() ^= 1;
    std::vector<uint8_t> flipped_body = sealed;
    flipped_body[0] ^= 1;
    std::vector<uint8_t> flipped_tag = sealed;
    flipped_tag.back() ^= 1;
    // The spans borrow from the arrays and vectors above, which therefore have to stay alive and
    // unchanged while the cases run.
    struct Case {
      const char* What;
      AeadKey Key;
      std::span<const uint8_t> Nonce;
      std::span<const uint8_t> Sealed;
      std::span<const uint8_t> Aad;
    } cases[] = {
        {"key", other_key, n, sealed, aad},       {"nonce", key, other_nonce, sealed, aad},
        {"body", key, n, flipped_body, aad},      {"tag", key, n, flipped_tag, aad},
        {"aad", key, n, sealed, Bytes("headex")}, {"no aad", key, n, sealed, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.What);
      // On the first round out still holds the plaintext of the successful open, so it is cleared
      // to make the check below show only what this open left behind.
      std::fill(out.begin(), out.end(), 0);
      EXPECT_FALSE(a.Open(c.Key, c.Nonce, c.Sealed, c.Aad, out));
      EXPECT_EQ(out, std::vector<uint8_t>(plain.size(), 0));
    }
    // A buffer one byte too large is refused too, although the plaintext would fit.
    std::vector<uint8_t> wrong_size(plain.size() + 1);
    EXPECT_FALSE(a.Open(key, n, sealed, aad, wrong_size));
    std::vector<uint8_t> none;
    // 15 bytes cannot hold a tag, so the length test alone must refuse this, whatever the buffer
    // size.
    EXPECT_FALSE(
        a.Open(key, n, std::span<const uint8_t>(sealed).first(kAeadTagBytes - 1), aad, none));
  }
}

}  // namespace
}  // namespace torvelin::crypto
