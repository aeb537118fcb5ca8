#include "internal/crypto/kdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "testing/temp_dir.h"

namespace torvelin::crypto {
namespace {

// RFC 5869, test cases 1 and 3 (the first 32 bytes of their output: one expand block).
TEST(HkdfTest, ReferenceVectors) {
  const std::vector<uint8_t> ikm(22, 0x0b);
  std::vector<uint8_t> salt(13);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> info(10);
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(0xf0 + i);
  EXPECT_EQ(base::HexEncode(HkdfSha256(ikm, salt, info)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_EQ(base::HexEncode(HkdfSha256(ikm, {}, std::string_view())),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  // An absent salt is a salt of 32 zero bytes.
  const std::vector<uint8_t> zero_salt(32, 0);
  EXPECT_EQ(HkdfSha256(ikm, zero_salt, "x"), HkdfSha256(ikm, {}, "x"));
}

// Expected outputs from the reference implementation's command-line program (Debian's argon2):
//   echo -n password | argon2 somesalt12345678 -id -t 3 -m 10 -p 1 -l 32 -r
TEST(Argon2idTest, ReferenceVectorAndBounds) {
  const std::string_view salt = "somesalt12345678";
  const auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  auto got = Argon2id(bytes("password"), bytes(salt), 3, 1024);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::HexEncode(*got),
            "ba44073e237c737a73257f6c8d405d281dfd591b24e1bd9fd39d7d2b6f6a8f5e");
  EXPECT_TRUE(Argon2id({}, bytes(salt), 1, 8));  // an empty password is allowed
  struct Case {
    std::string_view Salt;
    uint32_t Passes, MemoryKib;
  };
  for (const Case& c : {Case{"short", 3, 1024}, Case{salt, 0, 1024}, Case{salt, 3, 0}}) {
    SCOPED_TRACE(c.Salt);
    auto bad = Argon2id(bytes("password"), bytes(c.Salt), c.Passes, c.MemoryKib);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "crypto: invalid argon2id parameters");
  }
}

// The web login's parameters (t = 1, 32768 KiB, 4 lanes) against python3-argon2 (argon2-cffi's
// low-level call into the same reference code) for random 43-character secrets and salts; one
// lane against libsodium shows the two libraries agree on the parameter they share.
TEST(Argon2idLanesTest, AgreesWithPythonArgon2AndLibsodium) {
  const auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  for (int i = 0; i < 3; ++i) {
    auto secret_raw = base::RandomBytes(32);
    auto salt = base::RandomBytes(16);
    ASSERT_TRUE(secret_raw && salt);
    const std::string secret = base::Base64RawURLEncode(*secret_raw);
    auto got = Argon2idLanes(bytes(secret), *salt, 1, 32768, 4);
    ASSERT_TRUE(got) << got.error().Message();
    std::string out;
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys,argon2.low_level as l; "
        "print(l.hash_secret_raw(sys.argv[1].encode(), bytes.fromhex(sys.argv[2]), 1, 32768, 4, "
        "32, l.Type.ID).hex())' " +
        secret + " " + base::HexEncode(*salt);
    ASSERT_EQ(testing::RunCommand(cmd, &out), 0) << out;
    EXPECT_EQ(base::HexEncode(*got) + "\n", out);
  }
  const std::string_view salt = "somesalt12345678";
  auto one = Argon2idLanes(bytes("password"), bytes(salt), 3, 1024, 1);
  auto sodium = Argon2id(bytes("password"), bytes(salt), 3, 1024);
  ASSERT_TRUE(one && sodium);
  EXPECT_EQ(base::HexEncode(*one), base::HexEncode(*sodium));
  for (uint32_t lanes : {0u, 256u}) {
    auto bad = Argon2idLanes(bytes("password"), bytes(salt), 1, 32768, lanes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "crypto: invalid argon2id parameters");
  }
}

}  // namespace
}  // namespace torvelin::crypto
