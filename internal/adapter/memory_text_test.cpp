/*
 * Pins, byte for byte, the text that results when memory and instructions are merged into an
 * agent's files and taken out again, and which files a folder read picks up. Most checks are table
 * rows of input and expected output. For project sections and the instructions block, the result
 * of the first upsert is fed into a second upsert, which must change nothing, and then into the
 * strip or read-back function. Expected blocks are assembled in the test itself, so a changed
 * marker, heading or blank line shows up as a failure. Only the folder test touches the disk.
 */
#include "internal/adapter/memory_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/file_util.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter {
namespace {

TEST(AppendedMemory, ComposeAndStrip) {
  // Stripped need not equal Base: stripping drops lines that match a body line, wherever they came
  // from. In the first row both base lines also occur in the bodies, so nothing is left.
  struct Case {
    std::string Name;
    std::string Base;
    std::vector<std::string> Bodies;
    std::string Composed;
    std::string Stripped;  // StripAppendedMemory(composed, bodies)
  };
  // Lines match with surrounding white space ignored, yet an added line keeps its indentation and
  // loses only its trailing blanks: "y  \t\r" is written as "y".
  const Case cases[] = {
      {"all lines already in base", "a\n  b\n", {"b\n", " a "}, "a\n  b\n", ""},
      {"one line without final feed", "base", {"x\ny  \t\r\n"}, "base\n\nx\ny\n", "base\n"},
      {"base ending in a feed", "base\n", {"x"}, "base\n\nx\n", "base\n"},
      {"blank base", " \n", {"x", "x\n  indented"}, "x\n  indented\n", ""},
      {"line repeated across bodies", "p\n", {"x\ny", "y\nz"}, "p\n\nx\ny\nz\n", "p\n"},
      {"kept paragraphs keep their gap", "p1\n\np2\n", {"x"}, "p1\n\np2\n\nx\n", "p1\n\np2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ComposeAppendedMemory(c.Base, c.Bodies), c.Composed);
    // Works on the expected text, not on the result above, so a fault in composing does not show
    // up here as well.
    EXPECT_EQ(StripAppendedMemory(c.Composed, c.Bodies), c.Stripped);
  }
  // Blank bodies name no line to remove, so even the surplus final feed stays.
  EXPECT_EQ(StripAppendedMemory("a\n\n", {"", " "}), "a\n\n");
}

// b.md is written before A.md, so creation order would give the wrong answer; byte order puts "A"
// (0x41) before "b" (0x62).
TEST(AppendedMemory, ReadMarkdownDirTakesLowerCaseMdFilesInByteOrder) {
  testing::TempDir tmp;
  testing::WriteFileOrDie(tmp.Join("b.md"), "B");
  testing::WriteFileOrDie(tmp.Join("A.md"), "A");
  testing::WriteFileOrDie(tmp.Join("MEMORY.md"), "main");
  testing::WriteFileOrDie(tmp.Join("c.MD"), "upper");
  testing::WriteFileOrDie(tmp.Join("d.txt"), "text");
  // The name passes the suffix test, so only the file type can keep this folder out.
  ASSERT_EQ(mkdir(tmp.Join("dir.md").c_str(), 0755), 0);
  EXPECT_EQ(ReadMarkdownDir(tmp.path(), {"MEMORY.md"}), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(ReadMarkdownDir(tmp.Join("missing"), {}).empty());
}

// The body is passed without its final feed, since the helper adds the one before the closing
// marker.
std::string Block(const std::string& id, const std::string& name, const std::string& body) {
  return "<!-- torvelin:project-memory:" + id + " -->\n## Project: " + name + "\n\n" + body +
         "\n<!-- /torvelin:project-memory:" + id + " -->\n";
}

TEST(ProjectSections, UpsertAndStrip) {
  const std::string spaced = "codehost/team/my app";
  const std::string other = "local:2b72f9:notes";
  struct Case {
    std::string Name;
    std::string Text;
    std::string ID;
    std::string Upserted;
    std::string Stripped;  // StripProjectSections(upserted)
  };
  // An ID must match up to the marker's real end: "my app" must not hit the block of "my app x",
  // and "a -->" must not be cut to "a". Stripping takes out blocks of every ID and closes the gap,
  // so "top", block, "tail" ends with one empty line between them.
  const Case cases[] = {
      {"empty file", "", spaced, Block(spaced, "N", "body"), ""},
      {"appended after one empty line", "global\n", spaced,
       "global\n\n" + Block(spaced, "N", "body"), "global\n"},
      {"text without final feed", "global", other, "global\n\n" + Block(other, "N", "body"),
       "global\n"},
      {"ID with spaces is replaced in place", "top\n\n" + Block(spaced, "Old", "old") + "\ntail\n",
       spaced, "top\n\n" + Block(spaced, "N", "body") + "\ntail\n", "top\n\ntail\n"},
      {"only the first of two equal IDs", Block(spaced, "1", "one") + Block(spaced, "2", "two"),
       spaced, Block(spaced, "N", "body") + Block(spaced, "2", "two"), ""},
      {"other IDs stay", Block(other, "O", "o") + "\nmine\n", spaced,
       Block(other, "O", "o") + "\nmine\n\n" + Block(spaced, "N", "body"), "\nmine\n"},
      {"closing marker with another ID is one block",
       "a\n<!-- torvelin:project-memory:" + spaced +
           " -->\nx\n<!-- /torvelin:project-memory:zz "
           "-->\nb\n",
       spaced, "a\n" + Block(spaced, "N", "body") + "b\n", "a\nb\n"},
      {"ID with a space prefix of another", Block("my app x", "X", "x"), "my app",
       Block("my app x", "X", "x") + "\n" + Block("my app", "N", "body"), ""},
      // A memory file is not always UTF-8: the markers are found in any bytes around them.
      {"Latin-1 text around the block", "caf\xe9\n\n" + Block(spaced, "Old", "na\xefve") + "\xe0\n",
       spaced, "caf\xe9\n\n" + Block(spaced, "N", "body") + "\xe0\n", "caf\xe9\n\n\xe0\n"},
      {"ID holding the marker's end", "top\n", "a -->", "top\n\n" + Block("a -->", "N", "body"),
       "top\n"},
      {"ID ending in the marker's end", Block("x -->", "O", "o"), "x -->",
       Block("x -->", "N", "body"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The two final feeds are trimmed, which is why the second upsert with plain "body" gives the
    // same text.
    const std::string got = UpsertProjectSection(c.Text, c.ID, "N", "body\n\n");
    EXPECT_EQ(got, c.Upserted);
    // Upserting again finds the block: nothing is duplicated.
    EXPECT_EQ(UpsertProjectSection(got, c.ID, "N", "body"), got);
    EXPECT_EQ(StripProjectSections(got), c.Stripped);
  }
  // A line break in an ID cannot end up inside a marker line; the block is still found again.
  const std::string broken = UpsertProjectSection("", "a\nb", "N", "x");
  EXPECT_EQ(broken, Block("a b", "N", "x"));
  // The raw ID is given again and must be turned into "a b" before the search, or a second block
  // would be appended.
  EXPECT_EQ(UpsertProjectSection(broken, "a\nb", "N", "x"), broken);
  // Gaps are closed even where no block was found: four empty lines become one.
  EXPECT_EQ(StripProjectSections("p1\n\n\n\n\np2\n\n\n"), "p1\n\np2\n");
  EXPECT_EQ(StripProjectSections("  \n\n"), "  ");
}

const char kOpen[] = "<!-- torvelin:instructions -->\n";
const char kHeading[] = "## Your instructions, kept in step with your other agents\n";
const char kClose[] = "<!-- /torvelin:instructions -->\n";

// The instructions block is replaced in place with every byte around it kept, and its body reads
// back as written.
TEST(InstructionsBlock, UpsertKeepsTheRestAndReadsBack) {
  const std::string block = std::string(kOpen) + kHeading + "\nuse tabs\n" + kClose;
  struct Case {
    std::string Name;
    std::string Text;
    std::string Upserted;  // UpsertInstructionsBlock(text, "use tabs\n")
  };
  const Case cases[] = {
      {"absent or blank file: the block alone", " \n", block},
      {"template without final feed", "# AGENTS.md\nline", "# AGENTS.md\nline\n\n" + block},
      {"old block replaced in place",
       "top\r\n\n" + std::string(kOpen) + kHeading + "\nold\n" + kClose + "tail  \n",
       "top\r\n\n" + block + "tail  \n"},
      {"only the first of two blocks", std::string(kOpen) + "a\n" + kClose + kOpen + "b\n" + kClose,
       block + kOpen + "b\n" + kClose},
      {"a project section is another block",
       "<!-- torvelin:project-memory:p -->\nx\n<!-- /torvelin:project-memory:p -->\n",
       "<!-- torvelin:project-memory:p -->\nx\n<!-- /torvelin:project-memory:p -->\n\n" + block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A refusal turns into "", which no row expects, so it fails the comparison below.
    const std::string got = UpsertInstructionsBlock(c.Text, "use tabs\n").value_or("");
    EXPECT_EQ(got, c.Upserted);
    EXPECT_EQ(UpsertInstructionsBlock(got, "use tabs\n"), got);
    EXPECT_EQ(InstructionsBlockBody(got), "use tabs\n");
  }
  struct Body {
    std::string Name;
    std::string Text;
    std::optional<std::string> Want;
  };
  // Only the exact heading and one empty line after it are dropped; an edited heading counts as
  // body. In the last row "\n\n  x\n\n" follows the heading and "\n  x\n\n" comes back.
  const Body bodies[] = {
      {"no block", "# AGENTS.md\n", std::nullopt},
      {"no closing marker", std::string("x\n") + kOpen + kHeading + "\nbody\n", std::nullopt},
      {"heading removed by the user", std::string(kOpen) + "mine\n" + kClose, "mine\n"},
      {"heading edited by the user", std::string(kOpen) + "## Mine\n\nx\n" + kClose,
       "## Mine\n\nx\n"},
      {"closing marker at the end of the file",
       std::string(kOpen) + kHeading + "\n\n  x\n\n" + "<!-- /torvelin:instructions -->",
       "\n  x\n\n"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.Name);
    EXPECT_EQ(InstructionsBlockBody(b.Text), b.Want);
  }
  // A body without a final line feed gets one; otherwise it goes in byte for byte.
  EXPECT_EQ(InstructionsBlockBody(UpsertInstructionsBlock("", "a\n\n\nb").value_or("")),
            "a\n\n\nb\n");
  // A body holding the closing marker would end the block early: it is not written.
  EXPECT_EQ(UpsertInstructionsBlock("x\n", std::string("a\n") + kClose + "b\n"), std::nullopt);
}

}  // namespace
}  // namespace torvelin::adapter
