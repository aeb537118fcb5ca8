/*
 * Checks the SHA-256, HMAC, FNV-1a, comparison and random-byte functions against fixed vectors and
 * against each other. Most digests are compared as lower-case hex, so a mismatch prints readably.
 * The streaming hashers are fed the same messages in pieces and must agree with the one-shot
 * functions. Sha256State is also saved as text, restored and continued, and damaged texts must be
 * refused.
 */
#include "internal/base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/sha256_state.h"

namespace torvelin::base {
namespace {

TEST(Sha256Test, KnownDigestsOneShotAndIncremental) {
  struct Case {
    std::string In;
    std::string Hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In.substr(0, 20));
    EXPECT_EQ(Sha256Hex(c.In), c.Hex);
    // Uneven pieces, crossing the 64-byte block boundary at odd places.
    Sha256 h;
    // The increment adds the old step to i before computing the next one, so pieces run 1, 4, 13,
    // 40, 121, 364, 96 and start at offsets 0, 1, 5, 18, 58, 179. The piece at 58 spans the
    // boundaries at 64 and 128. The + 1 keeps step from reaching 0, which would loop forever, and
    // substr shortens the last piece. The empty message skips the loop, so Finish runs without an
    // Update.
    for (size_t i = 0, step = 1; i < c.In.size(); i += step, step = step * 3 % 997 + 1) {
      h.Update(std::string_view(c.In).substr(i, step));
    }
    EXPECT_EQ(HexEncode(h.Finish()), c.Hex);
  }
}

TEST(Sha256Test, FinishResetsAndCopiesForkTheState) {
  Sha256 h;
  h.Update("ab");
  // Both objects have absorbed "ab" here; the different last bytes show that neither one's later
  // updates reach the other.
  Sha256 fork = h;
  h.Update("c");
  fork.Update("x");
  EXPECT_EQ(h.Finish(), Sha256Sum("abc"));
  EXPECT_EQ(fork.Finish(), Sha256Sum("abx"));
  // After Finish the object starts over.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256Sum("abc"));
  // Finish has already reset fork, so the moved state must hash "abc" as a fresh message, with
  // nothing left of "abx".
  Sha256 moved = std::move(fork);
  moved.Update("abc");
  EXPECT_EQ(moved.Finish(), Sha256Sum("abc"));
}

// A state saved at any point, the unfinished block empty, short or nearly whole, goes on to the
// digest of the whole message once restored.
TEST(Sha256StateTest, SavedAndRestoredGoesOnToTheSameDigest) {
  const std::string msg = std::string(200, 'q') + "tail";
  // The message has 204 bytes. These cuts leave 0, 1, 63, 0, 1 and 8 bytes in the unfinished
  // 64-byte block; 200 is three whole blocks plus 8.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    SCOPED_TRACE(cut);
    Sha256State h;
    h.Update(std::string_view(msg).substr(0, cut));
    const Sha256Digest before = h.Digest();
    EXPECT_EQ(before, Sha256Sum(std::string_view(msg).substr(0, cut)));
    auto back = Sha256State::Restore(h.Saved());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Saved(), h.Saved());
    back->Update(std::string_view(msg).substr(cut));
    EXPECT_EQ(back->Digest(), Sha256Sum(msg));
    // Digest leaves the state where it was.
    EXPECT_EQ(h.Digest(), before);
  }
}

TEST(Sha256StateTest, RestoreRefusesWhatSavedDoesNotWrite) {
  Sha256State h;
  h.Update("abc");
  const std::string good = h.Saved();
  // Position 15 is just past the header, which is as long as "sha256-state-2:". The search
  // therefore stops at the colon ending the chaining words, and the cases below append their own
  // count and hex block; the valid ending for "abc" is 3:616263.
  const std::string words = good.substr(0, good.find(':', 15) + 1);
  // The empty entry is spelled std::string("") because a braced list in a range-for needs elements
  // of one type.
  for (const std::string& bad : {
           std::string(""), "sha256-state-2:" + good.substr(15),
           good.substr(0, good.size() - 2),       // the block one byte short of the count
           words + "3:61626364",                  // a block longer than the count says
           words + "x3:616263",                   // not a count
           words + "-3:616263",                   // nor this
           words + ":616263",                     // no count at all
           good.substr(0, 20) + good.substr(21),  // a chaining word short
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Sha256State::Restore(bad).has_value());
  }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HmacSha256Test, Rfc4231) {
  struct Case {
    std::string Key;
    std::string Data;
    std::string Hex;
  };
  std::string key4;
  // Builds the 25-byte key 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC hashes them first. The last entry,
  // with empty key and data, is not from the RFC.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hex);
    EXPECT_EQ(HexEncode(HmacSha256(c.Key, c.Data)), c.Hex);
  }
}

TEST(FnvTest, KnownValuesAndPiecewise) {
  struct Case {
    std::string In;
    uint32_t H32;
    uint64_t H64;
  };
  const Case cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"abc", 0x1a47e90bu, 0xe71fa2190541574bull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Fnv1a32(c.In), c.H32);
    EXPECT_EQ(Fnv1a64(c.In), c.H64);
  }
  // The hash of "foo" becomes the starting state for "bar".
  EXPECT_EQ(Fnv1a32("bar", Fnv1a32("foo")), Fnv1a32("foobar"));
  // A byte vector selects the span overload, which is separate from the constexpr string_view one.
  const std::vector<uint8_t> bytes = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(Fnv1a64(bytes), 0x85944171f73967e8ull);
}

TEST(ConstantTimeEqualTest, LengthAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // The explicit length 7 keeps the trailing NUL, so the lengths differ, 7 against 6.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("secret\0", 7), "secret"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(RandomTest, FillsAndDiffers) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two random 32-byte draws coincide with probability 2^-256, so equality means the source is not
  // filling the buffers.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RandomBytes(0).has_value());
  auto hex = RandomHex(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(hex->size(), 32u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace torvelin::base
