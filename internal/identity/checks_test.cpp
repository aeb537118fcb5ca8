/*
 * Pins where the shared checks on authority lists, text, timestamps, ID lists and signatures
 * accept and where they refuse. The tables mostly begin with valid data and change one aspect per
 * row, so a failing row points to the rule that moved. Signing key IDs are hashes and their order
 * can't be read from device names, so tests that need an order sort or swap at run time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/checks_internal.h"

namespace torvelin::identity {
namespace {

// Authorities dev-000 ... in ascending key ID order.
std::vector<RosterAuthorityV1> Authorities(size_t n) {
  std::vector<RosterAuthorityV1> out;
  for (size_t i = 0; i < n; ++i) {
    // The seed depends on the index alone, so repeated runs get the same keys while different
    // indexes get different ones.
    const Bytes32 seed = base::Sha256Sum("authority-" + std::to_string(i));
    out.push_back(TestDeviceFromSeeds("dev-" + std::to_string(i), seed).Authority());
  }
  // Without the sort, a list in index order would most likely be refused for its key ID order, and
  // rows meant for another rule would pass for the wrong reason.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.SigningKeyID < b.SigningKeyID; });
  return out;
}

TEST(Checks, AuthoritiesValid) {
  const std::vector<RosterAuthorityV1> many = Authorities(256);
  // A prefix of a sorted list is sorted too, so these three form the valid base list that the rows
  // below alter.
  const std::vector<RosterAuthorityV1> three(many.begin(), many.begin() + 3);
  // Hands a fresh copy of the base list to the change, so one row's damage can't reach the next.
  auto with = [&](auto change) {
    std::vector<RosterAuthorityV1> list = three;
    change(list);
    return list;
  };
  // The rows with 255 and 256 authorities bracket the list limit. Against three authorities,
  // thresholds 0, 3 and 4 show that the range runs from 1 to the count. The flipped key bit leaves
  // IDs and their order alone, so just the match between key and ID breaks.
  struct Case {
    const char* Name;
    List<RosterAuthorityV1> Authorities;
    uint16_t Threshold;
    bool Want;
  } cases[] = {
      {"255 authorities", std::vector(many.begin(), many.begin() + 255), 1, true},
      {"256 authorities", many, 1, false},
      {"absent list", std::nullopt, 1, false},
      {"empty list", std::vector<RosterAuthorityV1>{}, 1, false},
      {"threshold 0", three, 0, false},
      {"threshold equal to the count", three, 3, true},
      {"threshold above the count", three, 4, false},
      {"duplicate device ID", with([](auto& l) { l[2].DeviceID = l[0].DeviceID; }), 1, false},
      {"key IDs descending", with([](auto& l) { std::swap(l[0], l[1]); }), 1, false},
      {"key IDs equal", with([](auto& l) {
         // Copying the whole entry keeps key and ID matching, and the new device ID rules out the
         // duplicate-device check. What remains is two equal key IDs side by side, so the order
         // must be strictly ascending.
         l[1] = l[0];
         l[1].DeviceID = "other";
       }),
       1, false},
      {"empty device ID", with([](auto& l) { l[0].DeviceID = ""; }), 1, false},
      {"device ID with a line feed", with([](auto& l) { l[0].DeviceID = "a\nb"; }), 1, false},
      {"key ID not the key's hash", with([](auto& l) { l[0].SigningPublicKey[0] ^= 1; }), 1, false},
      {"all-zero public key", with([](auto& l) {
         // The ID is recomputed for the zero key, so a mismatch between key and ID can't be what
         // refuses this row.
         l[0].SigningPublicKey = {};
         l[0].SigningKeyID = base::Sha256Sum(l[0].SigningPublicKey);
       }),
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AuthoritiesValid(c.Authorities, c.Threshold), c.Want);
  }
}

TEST(Checks, ValidText) {
  // Max counts bytes: the last row is two characters but four bytes, over its limit of 3. ASCII
  // controls, 0x7f included, are refused, while U+00A0 and U+2028 pass. The "non" literal is split
  // because the escape \xa0 would otherwise take the following "b" as one more hex digit.
  struct Case {
    std::string Text;
    size_t Max;
    bool Want;
  } cases[] = {
      {std::string(256, 'a'), 256, true},
      {std::string(257, 'a'), 256, false},
      {"", 256, false},
      {"a\tb", 256, false},
      {"a\nb", 256, false},
      {"a\x7f", 256, false},
      {"a\x1f", 256, false},
      {"non\xc2\xa0"
       "breaking",
       256, true},                               // U+00A0
      {"line\xe2\x80\xa8separator", 256, true},  // U+2028
      {"\xc3\x28", 256, false},                  // invalid UTF-8
      {"\xc3\xa9\xc3\xa9", 3, false},            // counted in bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(ValidText(c.Text, c.Max), c.Want);
  }
}

TEST(Checks, FutureSaneReadsTheClock) {
  // The clock stands 999 ms into its second, yet 300 seconds ahead passes and 301 fails. The limit
  // is therefore measured from the whole second; rounding the clock up would let 301 through.
  base::FakeClock clock(base::Time::Unix(1'700'000'000, 999'000'000));
  EXPECT_TRUE(FutureSane(clock, 1'700'000'300));
  EXPECT_FALSE(FutureSane(clock, 1'700'000'301));
  EXPECT_TRUE(FutureSane(clock, 1));  // no lower bound
  EXPECT_FALSE(FutureSane(clock, 0));
  EXPECT_FALSE(FutureSane(clock, -1));
  // Now the whole second is 1,700,000,001, so the value refused before is exactly 300 seconds
  // ahead and passes.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(FutureSane(clock, 1'700'000'301));
}

TEST(Checks, SortedUniqueIDs) {
  // The two IDs differ in the last byte alone, so a comparison that stopped early would take them
  // for equal.
  const Bytes32 low = base::Sha256Sum("x"), high = [&] {
    Bytes32 h = low;
    h[31] ^= 0xff;
    return h;
  }();
  // Flipping the byte can make the hash larger or smaller, so the comparison decides which one is
  // a.
  const auto [a, b] = low < high ? std::pair{low, high} : std::pair{high, low};
  EXPECT_TRUE(SortedUniqueIDs({}));
  EXPECT_TRUE(SortedUniqueIDs(std::vector{a, b}));
  EXPECT_FALSE(SortedUniqueIDs(std::vector{b, a}));
  EXPECT_FALSE(SortedUniqueIDs(std::vector{a, a}));
  // Zero sorts before a, so the order is right and the zero ID itself must be what is refused.
  EXPECT_FALSE(SortedUniqueIDs(std::vector{Bytes32{}, a}));
}

TEST(Checks, VerifyThreshold) {
  TestDevice x = MakeTestDevice("dev-x", "x"), y = MakeTestDevice("dev-y", "y");
  // The rows below treat x, then y as ascending order, which holds only after this swap.
  if (y.SigningKeyID < x.SigningKeyID) std::swap(x, y);
  const auto authorities = MapAuthorities(std::vector{x.Authority(), y.Authority()});
  const std::string body = "body";
  const Bytes64 sx = TestSign(x.Signing, "domain", body), sy = TestSign(y.Signing, "domain", body);
  Bytes64 bad = sy;
  bad[0] ^= 1;
  const TestDevice stranger = MakeTestDevice("dev-z", "z");
  // In the row with a bad second signature, sx alone would meet the threshold of one, yet the call
  // fails: a bad signature is not skipped. With threshold 0 and no signer the count would suffice,
  // and that is refused as well.
  struct Case {
    const char* Name;
    List<DeviceKeyID> Ids;
    List<Bytes64> Sigs;
    uint16_t Threshold;
    bool Ok;
  } cases[] = {
      {"one of one needed", std::vector{x.SigningKeyID}, std::vector{sx}, 1, true},
      {"both, one needed", std::vector{x.SigningKeyID, y.SigningKeyID}, std::vector{sx, sy}, 1,
       true},
      {"second of two bad, one needed", std::vector{x.SigningKeyID, y.SigningKeyID},
       std::vector{sx, bad}, 1, false},
      {"below the threshold", std::vector{x.SigningKeyID}, std::vector{sx}, 2, false},
      {"signers out of order", std::vector{y.SigningKeyID, x.SigningKeyID}, std::vector{sy, sx}, 1,
       false},
      {"lengths differ", std::vector{x.SigningKeyID, y.SigningKeyID}, std::vector{sx}, 1, false},
      {"zero signer ID", std::vector{DeviceKeyID{}, x.SigningKeyID}, std::vector{sx, sx}, 1, false},
      {"not an authority", std::vector{stranger.SigningKeyID},
       std::vector{TestSign(stranger.Signing, "domain", body)}, 1, false},
      {"other domain", std::vector{x.SigningKeyID}, std::vector{TestSign(x.Signing, "other", body)},
       1, false},
      {"threshold 0 with no signer", std::nullopt, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const base::Error err =
        VerifyThreshold(c.Ids, c.Sigs, c.Threshold, authorities, "domain", body);
    if (c.Ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // All refusals give the same error, whichever rule was broken.
      EXPECT_EQ(err, securewire::ErrInvalidSignature) << err.Message();
    }
  }
}

TEST(Checks, VerifySigNeedsExactSizes) {
  const TestDevice x = MakeTestDevice("dev-x", "x");
  const Bytes64 sig = TestSign(x.Signing, "d", std::string("b"));
  // A base::Error converts to true when it holds a failure, so EXPECT_FALSE here means that the
  // signature is accepted.
  EXPECT_FALSE(VerifySig(x.SigningPublicKey, "d", std::string("b"), sig));
  EXPECT_EQ(VerifySig(std::span(x.SigningPublicKey).first(31), "d", std::string("b"), sig),
            securewire::ErrInvalidSignature);
  EXPECT_EQ(VerifySig(x.SigningPublicKey, "d", std::string("b"), std::span(sig).first(63)),
            securewire::ErrInvalidSignature);
  EXPECT_EQ(VerifySig(x.SigningPublicKey, "d", std::string("c"), sig),
            securewire::ErrInvalidSignature);
}

}  // namespace
}  // namespace torvelin::identity
