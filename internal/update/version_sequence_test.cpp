/*
 * Runs a table of versions through VersionSequence, checking the ordinal of the valid ones and the
 * exact error text of the refused ones, then checks one comparison.
 */
#include "internal/update/version_sequence.h"

#include <gtest/gtest.h>

namespace torvelin::update {
namespace {

TEST(VersionSequence, OrdinalsAndRefusals) {
  struct Case {
    const char* Text;
    std::uint64_t Want;  // 0: fails
    const char* Err;
  } cases[] = {
      {"1.2.3", 1002003, ""},
      {"0.0.1", 1, ""},
      {"999.999.999", 999999999, ""},
      {"1.10.0", 1010000, ""},
      {"v1.2.3", 0, "\"v1.2.3\" is not a release version"},
      {"1.2.3-rc1", 0, "\"1.2.3-rc1\" is not a release version"},
      {"1.2.3+build", 0, "\"1.2.3+build\" is not a release version"},
      {"01.2.3", 0, "\"01.2.3\" is not a release version"},
      {"1.2", 0, "\"1.2\" is not a release version"},
      {"1..3", 0, "\"1..3\" is not a release version"},
      {"", 0, "\"\" is not a release version"},
      {"1.1000.0", 0, "release version \"1.1000.0\" has a component this updater cannot order"},
      {"99999999999999999999.0.0", 0,
       "release version \"99999999999999999999.0.0\" has a component this updater cannot order"},
      {"0.0.0", 0, "release version \"0.0.0\" has no ordinal position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    auto got = VersionSequence(c.Text);
    // Want can use 0 as its mark for failure because no accepted version has the ordinal 0.
    if (c.Want != 0) {
      // ASSERT leaves the test on failure, so the value below is not read from an error result.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.Err);
    }
  }
  // This compares 1010000 with 1009009; compared as text, "1.10.0" would come before "1.9.9".
  EXPECT_GT(*VersionSequence("1.10.0"), *VersionSequence("1.9.9"));
}

}  // namespace
}  // namespace torvelin::update
