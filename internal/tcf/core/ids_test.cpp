/*
 * Checks the two identifier validators against tables of accepted and refused strings, and the
 * generator against the validator and the system clock. Each refusal must carry both the exact
 * message and the wrapped securewire::ErrUnsafeIdentifier, so rewording the text or dropping the
 * wrap fails the tests.
 */
#include "internal/tcf/core/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "internal/securewire/errors.h"

namespace torvelin::tcf {
namespace {

constexpr char kV7[] = "01890a5d-ac96-774b-bcce-b302099a8057";

TEST(ValidateWireUUIDv7, AcceptsOnlyCanonicalVersion7) {
  struct Case {
    std::string ID;
    bool Ok;
  } cases[] = {
      {kV7, true},
      {"01890a5d-ac96-774b-8cce-b302099a8057", true},   // variant 10 with high nibble 8
      {"01890a5d-ac96-474b-bcce-b302099a8057", false},  // version 4
      {"01890a5d-ac96-774b-ccce-b302099a8057", false},  // variant 110
      {"01890a5d-ac96-774b-7cce-b302099a8057", false},  // variant 0
      {"01890A5D-AC96-774B-BCCE-B302099A8057", false},  // upper case
      {"{01890a5d-ac96-774b-bcce-b302099a8057}", false},
      {"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057", false},
      {"01890a5dac96774bbcceb302099a8057", false},
      {"01890a5d-ac96-774b-bcce-b302099a805", false},
      {"01890a5d-ac96-774b-bcce-b302099a80577", false},
      {"01890a5d+ac96-774b-bcce-b302099a8057", false},
      {"01890a5d-ac96-774b-bcce-b302099a805g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    base::Error err = ValidateWireUUIDv7(c.ID);
    EXPECT_EQ(err.Ok(), c.Ok);
    if (!c.Ok) {
      EXPECT_EQ(err.Message(), "tcf: uuidv7: security: unsafe identifier");
      EXPECT_TRUE(base::Is(err, securewire::ErrUnsafeIdentifier));
    }
  }
}

// ValidateWireEventID tries the plain form first, then a fixed shape of 47 characters: 36 for the
// identifier, 3 for "-r-" and 8 hex digits. Seven digits give 46 and nine give 48, so both fail on
// length, as does the trailing newline.
TEST(ValidateWireEventID, AcceptsVersion7AndRelaySuffix) {
  const std::string v7 = kV7;
  struct Case {
    std::string ID;
    bool Ok;
  } cases[] = {
      {v7, true},
      {v7 + "-r-0a1b2c3d", true},
      {v7 + "-r-0a1b2c3", false},
      {v7 + "-r-0a1b2c3d4", false},
      {v7 + "-r-0A1B2C3D", false},
      {v7 + "-R-0a1b2c3d", false},
      {"01890a5d-ac96-474b-bcce-b302099a8057-r-0a1b2c3d", false},
      {"01890A5D-AC96-774B-BCCE-B302099A8057-r-0a1b2c3d", false},
      {v7 + "-r-0a1b2c3d\n", false},
      {"x" + v7 + "-r-0a1b2c3d", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    base::Error err = ValidateWireEventID(c.ID);
    EXPECT_EQ(err.Ok(), c.Ok);
    if (!c.Ok) {
      EXPECT_EQ(err.Message(), "tcf: wire event id: security: unsafe identifier");
      EXPECT_TRUE(base::Is(err, securewire::ErrUnsafeIdentifier));
    }
  }
}

TEST(NewID, MakesDistinctValidVersion7IDsStampedWithNow) {
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now_ms();
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewID();
    // Stopping at a malformed identifier keeps the fixed substr offsets below valid.
    ASSERT_TRUE(ValidateWireUUIDv7(id).Ok()) << id;
    ids.insert(id);
  }
  const int64_t after = now_ms();
  EXPECT_EQ(ids.size(), 1000u);

  // The first 48 bits are the Unix time in milliseconds.
  const std::string& first = *ids.begin();
  // Skipping the hyphen at index 8 leaves 12 hex digits: 01890a5d-ac96 is read as 0x01890a5dac96.
  // Lower-case hex of fixed width sorts in numeric order, so the set's first element carries the
  // smallest stamp of the batch.
  const int64_t stamp = std::stoll(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace torvelin::tcf
