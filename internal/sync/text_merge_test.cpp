#include "internal/sync/text_merge.h"

#include <gtest/gtest.h>

namespace torvelin::syncd {
namespace {

TEST(MergeTextTest, MergesEditsOfDifferentLinesAndRefusesOverlaps) {
  struct Case {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one side only", "a\nb\n", "a\nb\nc\n", "a\nb\n", "a\nb\nc\n"},
      {"other side only", "a\nb\n", "a\nb\n", "x\nb\n", "x\nb\n"},
      {"both sides the same", "a\n", "a\nz\n", "a\nz\n", "a\nz\n"},
      {"appends at both ends", "a\nb\nc\n", "top\na\nb\nc\n", "a\nb\nc\nend\n",
       "top\na\nb\nc\nend\n"},
      {"edits of separate lines", "1\n2\n3\n4\n5\n", "1\nTWO\n3\n4\n5\n", "1\n2\n3\n4\nFIVE\n",
       "1\nTWO\n3\n4\nFIVE\n"},
      {"a removal and an addition elsewhere", "1\n2\n3\n4\n", "1\n3\n4\n", "1\n2\n3\n4\n5\n",
       "1\n3\n4\n5\n"},
      {"appends at the same place", "a\n", "a\nmine\n", "a\ntheirs\n", std::nullopt},
      {"the same line changed twice", "a\nb\nc\n", "a\nB1\nc\n", "a\nB2\nc\n", std::nullopt},
      {"no base, different texts", "", "claude\n", "codex\n", std::nullopt},
      {"no base, one side empty", "", "claude\n", "", "claude\n"},
      {"last line without newline", "a\nb", "a\nb\nc", "z\na\nb", "z\na\nb\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeText(c.base, c.ours, c.theirs), c.want);
    if (c.want) {  // symmetric
      EXPECT_EQ(MergeText(c.base, c.theirs, c.ours), c.want);
    }
  }
}

TEST(MergeTextTest, KeepsAddedLinesTellsWhetherAReplacementLosesText) {
  EXPECT_TRUE(KeepsAddedLines("a\n", "a\nmine\n", "a\ntheirs\nmine\n"));
  EXPECT_FALSE(KeepsAddedLines("a\n", "a\nmine\n", "a\ntheirs\n"));
  EXPECT_TRUE(KeepsAddedLines("a\nb\n", "b\n", "x\n"));  // only base lines dropped
  EXPECT_FALSE(KeepsAddedLines("", "codex\n", "claude\n"));
  EXPECT_TRUE(KeepsAddedLines("", "", "claude\n"));
}

TEST(MergeServerSetsTest, MergesPerServer) {
  const std::string base = R"({"servers":{"a":{"other":{"command":"x"}}}})";
  const std::string add_b =
      R"({"servers":{"a":{"other":{"command":"x"}},"b":{"other":{"command":"y"}}}})";
  const std::string add_c =
      R"({"servers":{"a":{"other":{"command":"x"}},"c":{"other":{"command":"z"}}}})";
  auto merged = MergeServerSets(base, add_b, add_c);
  ASSERT_TRUE(merged);
  EXPECT_NE(merged->find("\"b\""), std::string::npos) << *merged;
  EXPECT_NE(merged->find("\"c\""), std::string::npos) << *merged;
  EXPECT_NE(merged->find("\"a\""), std::string::npos) << *merged;
  // One side removed a, the other added c: a goes, c comes.
  auto removed = MergeServerSets(base, R"({"servers":{}})", add_c);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find("\"a\""), std::string::npos) << *removed;
  EXPECT_NE(removed->find("\"c\""), std::string::npos) << *removed;
  // Both changed a differently.
  EXPECT_FALSE(MergeServerSets(base, R"({"servers":{"a":{"other":{"command":"1"}}}})",
                               R"({"servers":{"a":{"other":{"command":"2"}}}})"));
}

}  // namespace
}  // namespace torvelin::syncd
