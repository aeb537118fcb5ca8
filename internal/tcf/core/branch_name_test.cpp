/*
 * Runs NormalizeBranchName over two tables, one pairing inputs with the exact name they become,
 * the other pairing inputs with the exact error text, so rewording a message breaks the second.
 */
#include "internal/tcf/core/branch_name.h"

#include <gtest/gtest.h>

#include <string>

namespace torvelin::tcf {
namespace {

TEST(NormalizeBranchName, Normalises) {
  const std::string letters70(70, 'a');
  // 68 bytes: the cut to 64 leaves the hyphen last, and the second trim then shortens the name to
  // 63.
  const std::string hyphen_at_cut = std::string(63, 'b') + "-" + "cdef";
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {"main", "main"},
      {"MAIN", "main"},
      {"Feature/Login_Fix", "feature-login-fix"},
      {" Feature / Login ", "feature-login"},
      {"--x--", "x"},
      {"a-!-b", "a-b"},
      {"a!b", "ab"},
      {"release.v1.2", "release-v1-2"},
      {"Ünïcode Ä", "ncode"},
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"a\xff"
       "b",
       "ab"},  // invalid UTF-8 is dropped
      {letters70, std::string(64, 'a')},
      {hyphen_at_cut, std::string(63, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = NormalizeBranchName(c.In);
    // Stops the whole test at the first refusal, because got holds no value to dereference below.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.Want);
    EXPECT_LE(got->size(), 64u);
  }
}

// Beyond the empty name, these inputs lose every character: leading separators are never written
// and the rest are dropped, so the pattern check fails on an empty result.
TEST(NormalizeBranchName, Refuses) {
  struct Case {
    std::string In;
    std::string Want;
  } cases[] = {
      {"", "tcf: branch name cannot be empty"},
      {"---", "tcf: invalid branch name \"---\" (must match ^[a-z0-9][a-z0-9-]{0,63}$)"},
      {"!!!", "tcf: invalid branch name \"!!!\" (must match ^[a-z0-9][a-z0-9-]{0,63}$)"},
      {"\t/\n", "tcf: invalid branch name \"\\t/\\n\" (must match ^[a-z0-9][a-z0-9-]{0,63}$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    auto got = NormalizeBranchName(c.In);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::tcf
