/*
 * Checks key agreement against published vectors, the refusal of small-order peers, and clamping.
 * Hex32 turns the hex constants into the fixed-size arrays that the functions take.
 */
#include "internal/crypto/x25519.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"

namespace torvelin::crypto {
namespace {

std::array<uint8_t, 32> Hex32(const std::string& hex) {
  auto bytes = base::HexDecode(hex);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // After bad input the test goes on with 32 zero bytes.
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  std::array<uint8_t, 32> out{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// RFC 7748, section 6.1.
TEST(X25519Test, ReferenceAgreement) {
  const auto alice = Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = Hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_pub = Hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bob_pub = Hex32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = Hex32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // Each side's public point must come out the same from X25519Base or X25519Agree and from the
  // vector, and both agreements must reach one shared point.
  EXPECT_EQ(X25519Base(alice), alice_pub);
  auto a = X25519Agree(alice, bob_pub);
  auto b = X25519Agree(bob, alice_pub);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->OwnPublic, alice_pub);
  EXPECT_EQ(b->OwnPublic, bob_pub);
  // The expected bytes are wrapped because Shared is a SecretArray, whose own equality operator
  // compares two of its kind.
  EXPECT_EQ(a->Shared, SecretArray<32>(shared));
  EXPECT_EQ(b->Shared, SecretArray<32>(shared));
}

// Every point of small order, in its canonical and its high-bit encoding, gives an all-zero
// shared point and is refused.
TEST(X25519Test, SmallOrderPeersRefused) {
  const std::string points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p (= 0)
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1 (= 1)
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
  };
  // One clamped scalar serves for all the points: it is a multiple of 8, and the order of each
  // point divides 8, so the result does not depend on which scalar was drawn.
  auto scalar = NewX25519Scalar();
  ASSERT_TRUE(scalar);
  for (const std::string& hex : points) {
    SCOPED_TRACE(hex);
    auto agreed = X25519Agree(*scalar, Hex32(hex));
    ASSERT_FALSE(agreed);
    EXPECT_EQ(agreed.error(), ErrX25519Agreement);
  }
}

TEST(X25519Test, ClampingAndFreshScalars) {
  std::array<uint8_t, 32> s;
  s.fill(0xFF);
  EXPECT_FALSE(IsClampedX25519(s));
  ClampX25519(s);
  // 0xFF & 0xF8 is 0xF8. In the last byte 0xFF & 0x7F is 0x7F, where bit 6 is set already.
  EXPECT_EQ(s[0], 0xF8);
  EXPECT_EQ(s[31], 0x7F);
  EXPECT_TRUE(IsClampedX25519(s));
  // From zero, the last byte can become 0x40 only if clamping sets bit 6 itself; the 0xFF case
  // above cannot show that.
  s.fill(0);
  ClampX25519(s);
  EXPECT_EQ(s[31], 0x40);

  auto a = NewX25519Scalar();
  auto b = NewX25519Scalar();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsClampedX25519(*a));
  // Two random scalars are equal only with negligible probability, so equality here would mean
  // that the source repeats itself.
  EXPECT_FALSE(*a == *b);
}

}  // namespace
}  // namespace torvelin::crypto
