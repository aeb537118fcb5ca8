/*
 * Tests UUID parsing, rendering and generation. The text tests compare accepted spellings with one
 * canonical string and check the exact message of each refusal. The version 7 test drives a
 * generator with a fake clock, so the time field can be predicted, and checks the order across a
 * burst, a step forward and a step back.
 */
#include "internal/base/uuid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/time.h"

namespace torvelin::base {
namespace {

// The 7 that opens the third group is the version, and byte 8, 0x8a, has the high bits 10 of the
// RFC 4122 variant.
constexpr char kCanonical[] = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

TEST(UUIDTest, ParsesEveryAcceptedForm) {
  const std::string forms[] = {
      kCanonical,
      "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B",
      "{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b}",
      "urn:uuid:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
      "URN:UUID:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b",
      "0190a1b2c3d47e5f8a6b7c8d9e0f1a2b",
  };
  for (const std::string& f : forms) {
    SCOPED_TRACE(f);
    auto u = ParseUUID(f);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), kCanonical);
    EXPECT_EQ(u->Version(), 7);
    EXPECT_EQ(u->Variant(), UUIDVariant::kRFC4122);
  }
}

TEST(UUIDTest, RefusesMalformedText) {
  struct Case {
    std::string In;
    std::string Err;
  };
  // Length is judged first: 35 characters never reach the digit checks, while the 45-character
  // urn:uuix text gets as far as its prefix.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2", "invalid UUID length: 35"},
      {"urn:uuix:0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "invalid urn prefix: \"urn:uuix:\""},
      {"0190a1b2-c3d4-7e5f-8a6b_7c8d9e0f1a2b", "invalid UUID format"},
      {"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2g", "invalid UUID format"},
      {"0190a1b2c3d47e5f8a6b7c8d9e0f1a2z", "invalid UUID format"},
      // Both braces must be there.
      {"(0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b)", "invalid UUID format"},
      {"{0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2bb", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto u = ParseUUID(c.In);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), c.Err);
  }
}

TEST(UUIDTest, Variants) {
  struct Case {
    uint8_t Byte8;
    UUIDVariant Want;
  };
  // Both ends of each range, so a wrong mask shows at a border such as 0xbf against 0xc0.
  const Case cases[] = {{0x00, UUIDVariant::kReserved},  {0x7f, UUIDVariant::kReserved},
                        {0x80, UUIDVariant::kRFC4122},   {0xbf, UUIDVariant::kRFC4122},
                        {0xc0, UUIDVariant::kMicrosoft}, {0xdf, UUIDVariant::kMicrosoft},
                        {0xe0, UUIDVariant::kFuture},    {0xff, UUIDVariant::kFuture}};
  for (const Case& c : cases) {
    UUID u;
    u.Bytes[8] = c.Byte8;
    EXPECT_EQ(u.Variant(), c.Want) << int{c.Byte8};
  }
}

TEST(UUIDTest, NewV4HasVersionAndVariant) {
  auto a = NewUUIDv4();
  auto b = NewUUIDv4();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->Version(), 4);
  EXPECT_EQ(a->Variant(), UUIDVariant::kRFC4122);
  EXPECT_NE(*a, *b);
}

// Reads bytes 0 to 5 as a big-endian number, the reverse of how the generator stores the
// milliseconds.
int64_t TimestampMs(const UUID& u) {
  int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u.Bytes[i];
  return ms;
}

TEST(UUIDTest, V7CarriesTimeAndStaysIncreasing) {
  const int64_t start_ms = 1720000000123;
  // The extra 456789 nanoseconds are less than a millisecond and must not show in the time field.
  FakeClock clock(Time::Unix(start_ms / 1000, start_ms % 1000 * 1000000 + 456789));
  UUIDv7Generator gen(clock);
  std::vector<UUID> ids;
  // Many within one millisecond (enough to exhaust the 12-bit counter), then time moves on,
  // then the clock steps back.
  for (int i = 0; i < 5000; ++i) ids.push_back(*gen.New());
  clock.Advance(std::chrono::milliseconds(10));
  ids.push_back(*gen.New());
  // A minute back: the generator goes on from its last stamp, so this id still sorts last.
  clock.Set(Time::Unix(start_ms / 1000 - 60, 0));
  ids.push_back(*gen.New());

  EXPECT_EQ(TimestampMs(ids.front()), start_ms);
  EXPECT_EQ(TimestampMs(ids[5000]), start_ms + 10);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i].Version(), 7) << i;
    ASSERT_EQ(ids[i].Variant(), UUIDVariant::kRFC4122) << i;
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
  // 5000 in one millisecond overflow the counter into the next millisecond or two, no further.
  EXPECT_LE(TimestampMs(ids[4999]), start_ms + 2);
  auto real = NewUUIDv7();
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(ParseUUID(real->String())->String(), real->String());
}

}  // namespace
}  // namespace torvelin::base
