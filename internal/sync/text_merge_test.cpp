/*
 * Checks the line-based three-way merge, its variants that settle an overlap in favour of one
 * text, the carrying of added lines into another text, and the per-server merge of JSON sets. Most
 * tests are tables: each row gives input texts and the wanted result, and one loop runs the rows
 * under a trace that names the row. Expected refusals appear as an empty optional, not as an
 * error. The last test replaces fixed rows with generated edits and checks a property of the
 * result. The tests share no state and can run in any order.
 */
#include "internal/sync/text_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace torvelin::syncd {
namespace {

TEST(MergeTextTest, MergesEditsOfDifferentLinesAndRefusesOverlaps) {
  struct Case {
    const char* Name;
    const char* Base;
    const char* Ours;
    const char* Theirs;
    // An empty optional means the merge must refuse. A row that wants text fails if the merge
    // refuses, and the reverse.
    std::optional<std::string> Want;
    bool Ordered = false;  // the merge puts ours first: not the same merged the other way
  };
  // The rows around removals draw the line between neighbouring edits and overlapping ones. From
  // a, u, z, one side drops u while the other adds a line after it: both edits stand and the
  // result is a, added, z. If the other side rewrites u as U instead, both touched the same line
  // and the merge must refuse.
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
      {"additions at the same place", "a\nz\n", "a\nmine\nz\n", "a\ntheirs\nz\n",
       "a\nmine\ntheirs\nz\n", true},
      {"additions at the same place, one the other's start", "a\n", "a\nx\ny\n", "a\nx\n",
       "a\nx\ny\n"},
      {"a removal beside an addition", "a\nu\nz\n", "a\nz\n", "a\nu\nadded\nz\n", "a\nadded\nz\n"},
      {"a removal beside an addition at the end", "a\nu\n", "a\n", "a\nadded\nu\n", "a\nadded\n"},
      {"removals of neighbouring lines", "a\nu\nv\nz\n", "a\nv\nz\n", "a\nu\nz\n", "a\nz\n"},
      {"a removal where the other replaced", "a\nu\nz\n", "a\nz\n", "a\nU\nz\n", std::nullopt},
      {"a removal where the other replaced and added", "a\nu\nz\n", "a\nz\n", "a\nU\nadded\nz\n",
       std::nullopt},
      {"an addition where the other replaced", "a\nb\n", "a\nmine\nb\n", "a\nB\n", std::nullopt},
      {"the same line changed twice", "a\nb\nc\n", "a\nB1\nc\n", "a\nB2\nc\n", std::nullopt},
      {"no base, different texts", "", "claude\n", "codex\n", std::nullopt},
      {"no base, one side empty", "", "claude\n", "", "claude\n"},
      // Blank lines are nothing in common: two texts alike only there are two different texts.
      {"a base of blank lines only", "\n \n", "# mine\n\n- a\n \n", "# theirs\n\n- c\n \n",
       std::nullopt},
      {"a base of one real line", "\n# notes\n", "\n# notes\n- a\n", "- c\n\n# notes\n",
       "- c\n\n# notes\n- a\n"},
      {"last line without newline", "a\nb", "a\nb\nc", "z\na\nb", "z\na\nb\nc"},
      // A base that missed a carried line: both files hold it, each at its own place.
      {"a line both added at different places comes once, at the first", "a\nb\nc\n",
       "a\nnew\nb\nc\n", "a\nb\nc\nnew\n", "a\nnew\nb\nc\n"},
      {"a line one side added twice comes twice", "a\nb\nc\n", "a\nnew\nb\nnew\nc\n",
       "a\nb\nc\nnew\n", "a\nnew\nb\nnew\nc\n"},
      {"blank lines both added stay", "a\nb\nc\n", "a\n\nb\nc\n", "a\nb\nc\n\n", "a\n\nb\nc\n\n"},
  };
  // A failed EXPECT does not end the loop, so one run reports every broken row. The trace is what
  // tells which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MergeText(c.Base, c.Ours, c.Theirs), c.Want);
    // Swapping the sides must give the same text, except in an ordered row, where swapping would
    // put "theirs" above "mine". Refusal rows are checked in the given direction only.
    if (c.Want && !c.Ordered) {  // symmetric
      EXPECT_EQ(MergeText(c.Base, c.Theirs, c.Ours), c.Want);
    }
  }
}

// Where two edits overlap, theirs' (or base's) lines stay and ours' other edits still come in.
TEST(MergeTextTest, KeepingTheirsOrBaseTakesOursAroundTheOverlap) {
  struct Case {
    const char* Name;
    const char* Base;
    const char* Ours;
    const char* Theirs;
    const char* WantTheirs;
    const char* WantBase;
  };
  // In the first row both sides rewrite b, and ours also appends "end". Keeping theirs gives a,
  // B2, c, d, end; keeping base gives a, b, c, d, end. B1 is lost both ways, yet "end" arrives
  // both ways. Without an overlap the two variants agree.
  const Case cases[] = {
      {"an overlap and an edit elsewhere", "a\nb\nc\nd\n", "a\nB1\nc\nd\nend\n", "a\nB2\nc\nd\n",
       "a\nB2\nc\nd\nend\n", "a\nb\nc\nd\nend\n"},
      {"no overlap", "a\nb\n", "top\na\nb\n", "a\nb\nend\n", "top\na\nb\nend\n",
       "top\na\nb\nend\n"},
      {"only an overlap", "a\nb\n", "a\nB1\n", "a\nB2\n", "a\nB2\n", "a\nb\n"},
      {"no base", "", "claude\n", "codex\n", "codex\n", ""},
      {"a blank base", "\n", "claude\n\n", "\ncodex\n", "\ncodex\n", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Wrapping the wanted text in an optional keeps a refusal distinct from a result that has no
    // text.
    EXPECT_EQ(MergeTextKeepingTheirs(c.Base, c.Ours, c.Theirs),
              std::optional<std::string>(c.WantTheirs));
    EXPECT_EQ(MergeTextKeepingBase(c.Base, c.Ours, c.Theirs),
              std::optional<std::string>(c.WantBase));
  }
}

TEST(MergeTextTest, CommonLinesAndServers) {
  EXPECT_EQ(CommonLines("a\nb\nc\n", "a\nx\nc\ny\n"), "a\nc\n");
  EXPECT_EQ(CommonLines("", "a\n"), "");
  // The blank line is the one thing these texts share, and that alone does not count as common. In
  // the next check the heading is shared too, so the blank line after it is kept.
  EXPECT_EQ(CommonLines("# My notes\n\n- a\n- b\n", "# Codex rules\n\n- c\n"), "");
  EXPECT_EQ(CommonLines("# notes\n\n- a\n", "# notes\n\n- c\n"), "# notes\n\n");
  // A server is common only if its whole definition agrees: both sides have b, but with commands y
  // and z, so only a remains. The exact comparison also pins the serialised form, with no added
  // whitespace.
  EXPECT_EQ(
      CommonServers(R"({"servers":{"a":{"other":{"command":"x"}},"b":{"other":{"command":"y"}}}})",
                    R"({"servers":{"a":{"other":{"command":"x"}},"b":{"other":{"command":"z"}}}})"),
      R"({"servers":{"a":{"other":{"command":"x"}}}})");
}

TEST(MergeTextTest, KeepsAddedLinesTellsWhetherAReplacementLosesText) {
  // The arguments are the base, the current text and its proposed replacement. "mine" is the line
  // added over the base, and the replacement still holds it.
  EXPECT_TRUE(KeepsAddedLines("a\n", "a\nmine\n", "a\ntheirs\nmine\n"));
  EXPECT_FALSE(KeepsAddedLines("a\n", "a\nmine\n", "a\ntheirs\n"));
  EXPECT_TRUE(KeepsAddedLines("a\nb\n", "b\n", "x\n"));  // only base lines dropped
  // With no base, every line of the current text counts as added, so "codex" would be lost.
  EXPECT_FALSE(KeepsAddedLines("", "codex\n", "claude\n"));
  EXPECT_TRUE(KeepsAddedLines("", "", "claude\n"));
}

// Lines added to one text carried into a different one, anchored on the lines both share.
TEST(MergeTextTest, CarryAddedLinesPutsNewLinesBesideSharedOnesAndDropsNothing) {
  // Before and After describe the edit; Other is the text that receives it.
  struct Case {
    const char* Name;
    const char* Before;
    const char* After;
    const char* Other;
    const char* Want;
  };
  // In the second row the shared lines are "# h" and "# e", and "new" was added between them. It
  // lands at the end of that stretch in Other, below "codex", although in After it stood above
  // "claude". Where Other's last line has no newline, one must be added first, or the two lines
  // would run together.
  const Case cases[] = {
      {"below the shared line above it: below other's own lines there", "# h\n\nclaude\n",
       "# h\n\nnew\nclaude\n", "# h\n\ncodex\n", "# h\n\ncodex\nnew\n"},
      {"between two shared lines: above the lower one", "# h\nclaude\n# e\nx\n",
       "# h\nnew\nclaude\n# e\nx\n", "# h\ncodex\n# e\ny\n", "# h\ncodex\nnew\n# e\ny\n"},
      {"above the shared line below it", "claude\n# end\n", "claude\nnew\n# end\n",
       "codex\n# end\n", "codex\nnew\n# end\n"},
      {"below lines of its own: at the end of the stretch", "# h\nclaude\n# e\n",
       "# h\nclaude\nnew\n# e\n", "# h\ncodex\n# e\n", "# h\ncodex\nnew\n# e\n"},
      {"nothing shared: at the end", "claude\n", "claude\nnew\n", "codex\n", "codex\nnew\n"},
      {"several added lines keep their order", "# h\nclaude\n", "# h\none\ntwo\nclaude\nend\n",
       "# h\ncodex\n", "# h\ncodex\none\ntwo\nend\n"},
      {"a line removed there is not removed here", "# h\nclaude\nx\n", "# h\nclaude\n",
       "# h\ncodex\nx\n", "# h\ncodex\nx\n"},
      {"a line other already holds is not doubled", "# h\nclaude\n", "# h\nclaude\ncodex\n",
       "# h\ncodex\n", "# h\ncodex\n"},
      {"last lines without newline", "# h\nclaude", "# h\nnew\nclaude", "# h\ncodex",
       "# h\ncodex\nnew\n"},
      {"added below a last line without newline", "x", "x\nnew", "codex", "codex\nnew\n"},
      {"nothing added", "# h\nclaude\n", "# h\nclaude\n", "# h\ncodex\n", "# h\ncodex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CarryAddedLines(c.Before, c.After, c.Other), std::optional<std::string>(c.Want));
  }
}

// Into a skill, lines go below its frontmatter, which stays the other file's own.
TEST(MergeTextTest, CarryAddedSkillLinesLeavesTheFrontmatterAlone) {
  // The first two rows use this text; its "description: codex" must survive whatever happens to
  // the description in Before and After.
  const char* other = "---\nname: r\ndescription: codex\n---\n\nbody\n";
  struct Case {
    const char* Name;
    const char* Before;
    const char* After;
    const char* Other;
    const char* Want;
  };
  // In the second row the edit adds both a "license" key and a body line: the key is left behind
  // and only "new" is carried. The third row shows that Other needs no frontmatter of its own for
  // body lines to arrive.
  const Case cases[] = {
      {"a description changed", "---\nname: r\ndescription: claude\n---\n\nbody\n",
       "---\nname: r\ndescription: claude 2\n---\n\nbody\n", other, other},
      {"a key and a body line added", "---\nname: r\ndescription: claude\n---\n\nbody\n",
       "---\nname: r\ndescription: claude\nlicense: x\n---\n\nbody\nnew\n", other,
       "---\nname: r\ndescription: codex\n---\n\nbody\nnew\n"},
      {"no frontmatter in other", "---\nname: r\n---\nbody\n", "---\nname: r\n---\nbody\nnew\n",
       "body\n", "body\nnew\n"},
      {"no frontmatter anywhere", "body\n", "body\nnew\n", "other\n", "other\nnew\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(CarryAddedSkillLines(c.Before, c.After, c.Other), std::optional<std::string>(c.Want));
  }
}

TEST(MergeServerSetsTest, MergesPerServer) {
  const std::string base = R"({"servers":{"a":{"other":{"command":"x"}}}})";
  const std::string add_b =
      R"({"servers":{"a":{"other":{"command":"x"}},"b":{"other":{"command":"y"}}}})";
  const std::string add_c =
      R"({"servers":{"a":{"other":{"command":"x"}},"c":{"other":{"command":"z"}}}})";
  auto merged = MergeServerSets(base, add_b, add_c);
  // This must be an ASSERT, because the checks below dereference the result.
  ASSERT_TRUE(merged);
  // Searching for the quoted key leaves the order and layout of the JSON open.
  EXPECT_NE(merged->find("\"b\""), std::string::npos) << *merged;
  EXPECT_NE(merged->find("\"c\""), std::string::npos) << *merged;
  EXPECT_NE(merged->find("\"a\""), std::string::npos) << *merged;
  // One side removed a, the other added c: a goes, c comes.
  auto removed = MergeServerSets(base, R"({"servers":{}})", add_c);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find("\"a\""), std::string::npos) << *removed;
  EXPECT_NE(removed->find("\"c\""), std::string::npos) << *removed;
  // Both changed a differently.
  const std::string a1 =
      R"({"servers":{"a":{"other":{"command":"1"}},"c":{"other":{"command":"z"}}}})";
  const std::string a2 = R"({"servers":{"a":{"other":{"command":"2"}}}})";
  // One server in conflict refuses the whole merge, even though c was added by one side only and
  // would merge by itself.
  EXPECT_FALSE(MergeServerSets(base, a1, a2));
  // Keeping theirs: their a, and our c all the same.
  auto kept = MergeServerSetsKeepingTheirs(base, a1, a2);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find(R"("command":"2")"), std::string::npos) << *kept;
  EXPECT_EQ(kept->find(R"("command":"1")"), std::string::npos) << *kept;
  EXPECT_NE(kept->find("\"c\""), std::string::npos) << *kept;
  // Keeping base: a as it was, and c.
  auto common = MergeServerSetsKeepingBase(base, a1, a2);
  ASSERT_TRUE(common);
  EXPECT_NE(common->find(R"("command":"x")"), std::string::npos) << *common;
  EXPECT_NE(common->find("\"c\""), std::string::npos) << *common;
}

}  // namespace
}  // namespace torvelin::syncd

namespace torvelin::syncd {
namespace {

// Random insertions on both sides of a text: a merge that succeeds holds every inserted line,
// and every line of the base that neither side removed.
TEST(MergeTextTest, AMergeKeepsEveryLineEitherSideAdded) {
  // The fixed seed makes each run draw the same edits, so a failing round can be reproduced.
  std::mt19937 rng(42);
  int merged_count = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> base;
    // Gives 0 to 7 lines, so an empty base is tried too.
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) base.push_back("b" + std::to_string(i));
    auto edit = [&](const char* tag) {
      std::vector<std::string> out = base;
      const int adds = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < adds; ++i) {
        // The + 1 allows insertion after the last line and avoids a modulo by zero when the text
        // is empty. Tag, round and index make each added line unique within its round.
        out.insert(out.begin() + static_cast<long>(rng() % (out.size() + 1)),
                   std::string(tag) + std::to_string(round) + "-" + std::to_string(i));
      }
      return out;
    };
    auto ours = edit("o"), theirs = edit("t");
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& l : v) s += l + "\n";
      return s;
    };
    auto merged = MergeText(join(base), join(ours), join(theirs));
    // A refusal is a permitted outcome here; only merges that succeed must keep every line.
    if (!merged) continue;
    ++merged_count;
    for (const auto* side : {&ours, &theirs, &base}) {
      for (const auto& l : *side) {
        // The newline in the search stops a line from matching as the mere start of a longer one.
        // Only presence is tested, not order or repetition.
        EXPECT_NE(merged->find(l + "\n"), std::string::npos) << l << "\nbase:\n"
                                                             << join(base) << "ours:\n"
                                                             << join(ours) << "theirs:\n"
                                                             << join(theirs) << "merged:\n"
                                                             << *merged;
      }
    }
    // Stops after the first failing round, so that its texts are not buried under later failures.
    if (HasFailure()) return;
  }
  // Without this bound, a merge that refused everything would pass. More than 300 of the 3000
  // rounds must merge.
  EXPECT_GT(merged_count, 300);  // the case is not vacuous
}

}  // namespace
}  // namespace torvelin::syncd
