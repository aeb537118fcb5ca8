#include "internal/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace torvelin::crypto {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
  auto bytes = base::HexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// RFC 8032, section 7.1, TEST 1 (the empty message); the other vectors run through the signing
// of the key package.
TEST(Ed25519Test, ReferenceKeyAndSignature) {
  const auto seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(key);
  EXPECT_EQ(base::HexEncode(Ed25519PublicHalf(*key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_TRUE(Ed25519KeyConsistent(*key));
  auto sig = Ed25519Sign(*key, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(base::HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
            "9701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const Ed25519PublicKey pub = Ed25519PublicHalf(*key);
  EXPECT_TRUE(Ed25519Verify(pub, {}, *sig));
  Ed25519Signature bad = *sig;
  bad[63] ^= 0x01;
  EXPECT_FALSE(Ed25519Verify(pub, {}, bad));
  EXPECT_FALSE(Ed25519Verify(std::span<const uint8_t>(pub).first(31), {}, *sig));
  EXPECT_FALSE(Ed25519Verify(pub, {}, std::span<const uint8_t>(*sig).first(63)));
}

// A key whose public half its seed does not derive is refused, not used to sign under a public
// key it does not own.
TEST(Ed25519Test, InconsistentKeyRefused) {
  auto key = NewEd25519Key();
  ASSERT_TRUE(key);
  Ed25519PrivateKey altered = *key;
  altered[40] ^= 0x01;
  EXPECT_FALSE(Ed25519KeyConsistent(altered));
  EXPECT_FALSE(Ed25519KeyConsistent(std::span<const uint8_t>(*key).first(63)));
  const uint8_t msg[] = {1, 2, 3};
  auto sig = Ed25519Sign(altered, msg);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(), ErrEd25519InvalidKey);
  EXPECT_EQ(Ed25519Sign(std::span<const uint8_t>(*key).first(32), msg).error(),
            ErrEd25519InvalidKey);
}

}  // namespace
}  // namespace torvelin::crypto
