/*
 * Tests the text functions and TabWriter against recorded vectors, the system's Unicode data files
 * and small tables written in place. LoadGolden supplies the records of quote.jsonl, strings.jsonl
 * and tabwriter.jsonl; a record's kind or func field, where it has one, selects the function to
 * call. ReadUcdFile parses the Unicode files into rows of fields for the two tests that compare
 * case mapping and folding with them. Those two need the files installed and stop at an ASSERT if
 * they are not.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/golden.h"

namespace torvelin::base {
namespace {

using testing::GoldenRecord;
using testing::LoadGolden;

// quote.jsonl mixes several kinds of record, and each test takes its own kind and skips the
// others.
TEST(QuoteTest, MatchesGoForStrings) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("quote.jsonl")) {
    if (r.Str("kind") != "string") continue;
    ++n;
    const std::string in = r.Str("in");
    SCOPED_TRACE(r.Str("desc"));
    EXPECT_EQ(Quote(in), r.Str("quote"));
    EXPECT_EQ(QuoteToASCII(in), r.Str("quote_ascii"));
  }
  // Without this count, a file with no string records would pass with nothing compared.
  EXPECT_GT(n, 0);
}

TEST(QuoteTest, MatchesGoForRunes) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("quote.jsonl")) {
    if (r.Str("kind") != "rune") continue;
    ++n;
    const int64_t rune = r.Int("rune");
    SCOPED_TRACE(rune);
    // The vectors' runes are signed 32-bit: -1 and 0x7FFFFFFF reach QuoteRune as themselves.
    const char32_t r32 = static_cast<char32_t>(static_cast<int32_t>(rune));
    EXPECT_EQ(QuoteRune(r32), r.Str("quote_rune"));
    EXPECT_EQ(QuoteRuneToASCII(r32), r.Str("quote_rune_ascii"));
    // FormatQ gets the 64-bit value itself, so -1 is caught by its signed range check, while
    // QuoteRune above sees it as 0xFFFFFFFF.
    EXPECT_EQ(FormatQ(rune), r.Str("fmt_q"));
  }
  EXPECT_GT(n, 0);
}

TEST(FormatVerbTest, MatchesReferenceVectors) {
  using SV = std::vector<std::string>;
  // The keys must equal the expr texts of the vectors character for character. The values are
  // functions, so each call runs inside the loop under the trace of its expression.
  const std::map<std::string, std::function<std::string()>> cases = {
      {R"(fmt.Sprintf("%q", []string{"a", "b c"}))", [] { return FormatQ(SV{"a", "b c"}); }},
      {R"(fmt.Sprintf("%v", []string{"a", "b c"}))", [] { return FormatV(SV{"a", "b c"}); }},
      {R"(fmt.Sprintf("%v", []int{1, 2}))", [] { return FormatV(std::vector<int>{1, 2}); }},
      {R"(fmt.Sprintf("%v", map[string]int{"b": 1, "a": 2}))",
       [] { return FormatV(std::map<std::string, int>{{"b", 1}, {"a", 2}}); }},
      {R"(fmt.Sprintf("%q", []string{}))", [] { return FormatQ(SV{}); }},
      {R"(fmt.Sprintf("%v", []string(nil)))", [] { return FormatV(SV{}); }},
      {R"(fmt.Sprintf("%v", map[string]int(nil)))",
       [] { return FormatV(std::map<std::string, int>{}); }},
      {R"(fmt.Sprintf("%q", []string{"", "\t", "é", "\xff"}))",
       [] { return FormatQ(SV{"", "\t", "é", "\xff"}); }},
      {R"(fmt.Sprintf("%+q", "é☺"))", [] { return QuoteToASCII("é☺"); }},
      {R"(fmt.Sprintf("%q", 'x'))", [] { return FormatQ(U'x'); }},
      {R"(fmt.Sprintf("%q", 0x1F600))", [] { return FormatQ(0x1F600); }},
      {R"(fmt.Sprintf("%q", -1) (invalid rune))", [] { return FormatQ(-1); }},
      {R"(fmt.Sprintf("%v", map[int]string{10: "x", 9: "y", -1: "z"}))",
       [] { return FormatV(std::map<int, std::string>{{10, "x"}, {9, "y"}, {-1, "z"}}); }},
      {R"(fmt.Sprintf("%v", map[string][]int{"k": {1, 2}, "": nil}))",
       [] { return FormatV(std::map<std::string, std::vector<int>>{{"k", {1, 2}}, {"", {}}}); }},
      {R"(fmt.Sprintf("%q", map[string]string{"k": "v w"}))",
       [] { return FormatQ(std::map<std::string, std::string>{{"k", "v w"}}); }},
  };
  // Shapes no message of ours prints: %#q (backquoting) and lists of mixed types.
  const std::set<std::string> not_needed = {
      R"(fmt.Sprintf("%#q", "a\"b") (backquoted when possible))",
      R"(fmt.Sprintf("%#q", "a`b") (cannot backquote))",
      R"(fmt.Sprintf("%v", []interface{}{nil, "a b", 1.5, true}))",
  };
  for (const GoldenRecord& r : LoadGolden("quote.jsonl")) {
    if (r.Str("kind") != "fmt") continue;
    const std::string expr = r.Str("expr");
    SCOPED_TRACE(expr);
    // Checked before the lookup, so an expression listed here needs no case.
    if (not_needed.contains(expr)) continue;
    auto it = cases.find(expr);
    if (it == cases.end()) {
      // A vector that is neither listed nor given a case fails the test, so additions to the file
      // cannot go unnoticed.
      ADD_FAILURE() << "vector without a case";
      continue;
    }
    EXPECT_EQ(it->second(), r.Str("out"));
  }
}

TEST(FormatVerbTest, ScalarsOfMixedLists) {
  EXPECT_EQ(FormatV(std::vector<double>{1.5, 1e6, -0.0}), "[1.5 1e+06 -0]");
  EXPECT_EQ(FormatV(std::vector<bool>{true, false}), "[true false]");
  // A default-constructed Error holds no error and prints as <nil>.
  EXPECT_EQ(FormatV(std::vector<Error>{Error(), NewError("boom")}), "[<nil> boom]");
  EXPECT_EQ(FormatV(nullptr), "<nil>");
  // 65 is the code of A; 0x110000 is one above kMaxRune and becomes U+FFFD, which is printable and
  // so appears unescaped.
  EXPECT_EQ(FormatQ(std::vector<uint32_t>{65, 0x110000}), "['A' '\uFFFD']");
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", '\n'), V{""});
  // Three separators make four pieces, with an empty one between the adjacent separators and
  // another after the last.
  EXPECT_EQ(Split("a\n\nb\n", '\n'), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("/x/y", '/'), (V{"", "x", "y"}));
}

TEST(StringsTest, MatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("strings.jsonl")) {
    ++n;
    const std::string fn = r.Str("func");
    if (fn == "unicode.IsSpace") {
      SCOPED_TRACE(r.Int("rune"));
      EXPECT_EQ(IsSpace(static_cast<char32_t>(r.Int("rune"))), r.Bool("out"));
      continue;
    }
    if (fn == "strings.EqualFold") {
      SCOPED_TRACE(Quote(r.Str("a")) + " vs " + Quote(r.Str("b")));
      EXPECT_EQ(EqualFold(r.Str("a"), r.Str("b")), r.Bool("out"));
      // Equality must not depend on the order of the arguments, so the same answer is expected
      // with them swapped.
      EXPECT_EQ(EqualFold(r.Str("b"), r.Str("a")), r.Bool("out"));
      continue;
    }
    const std::string in = r.Str("in");
    // Quoting the input keeps control characters and invalid bytes readable in a failure message.
    SCOPED_TRACE(fn + " " + Quote(in));
    if (fn == "strings.ToLower") {
      EXPECT_EQ(ToLower(in), r.Str("out"));
    } else if (fn == "strings.ToUpper") {
      EXPECT_EQ(ToUpper(in), r.Str("out"));
    } else if (fn == "strings.TrimSpace") {
      EXPECT_EQ(TrimSpace(in), r.Str("out"));
    } else if (fn == "strings.Fields") {
      EXPECT_EQ(Fields(in), r.StrList("out"));
    } else {
      ADD_FAILURE() << "unknown func";
    }
  }
  EXPECT_GT(n, 0);
}

// Our case mappings are UnicodeData's simple mappings and CaseFolding's C and S lines; the Debian
// package unicode-data has both for the Unicode version utf8proc implements.
constexpr char kUnicodeDir[] = "/usr/share/unicode/";

// Returns one row per data line, cut at semicolons and trimmed, without comments and blank lines.
// A file that cannot be opened yields no rows, which the callers detect by their minimum sizes.
std::vector<std::vector<std::string>> ReadUcdFile(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(kUnicodeDir + name);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (TrimSpace(line).empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t semi = line.find(';', start);
      // For the last field semi is npos and the oversized count is clipped to the end of the line.
      // The view from TrimSpace refers to a temporary string that lives until the end of this
      // statement, by when the field has been copied.
      fields.emplace_back(TrimSpace(line.substr(start, semi - start)));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Reads a code point written in hex without a prefix, such as 00DF; std::stoul throws if the text
// does not begin with a number.
char32_t Hex(const std::string& s) { return static_cast<char32_t>(std::stoul(s, nullptr, 16)); }

TEST(UnicodeCaseTest, SimpleMappingsMatchUnicodeData) {
  const auto rows = ReadUcdFile("UnicodeData.txt");
  ASSERT_GT(rows.size(), 30000u) << "install the Debian package unicode-data";
  // Large blocks such as the CJK ideographs are given in this file only by their first and last
  // code point, so the runes between them are not visited.
  for (const auto& f : rows) {
    const char32_t r = Hex(f[0]);
    SCOPED_TRACE(f[0]);
    // Fields 12 and 13 hold the simple upper and lower case mappings; an empty field means the
    // character maps to itself.
    EXPECT_EQ(ToUpperRune(r), f[12].empty() ? r : Hex(f[12]));
    EXPECT_EQ(ToLowerRune(r), f[13].empty() ? r : Hex(f[13]));
  }
}

TEST(UnicodeCaseTest, EqualFoldMatchesSimpleCaseFolding) {
  // Two runes are equal under folding exactly when their C/S foldings are equal.
  std::map<char32_t, char32_t> fold;
  for (const auto& f : ReadUcdFile("CaseFolding.txt")) {
    // The other status letters are left out: F folds one rune to several, and T holds the special
    // rules for Turkic languages.
    if (f[1] == "C" || f[1] == "S") fold[Hex(f[0])] = Hex(f[2]);
  }
  ASSERT_GT(fold.size(), 1000u) << "install the Debian package unicode-data";
  // A rune missing from the table folds to itself.
  auto canon = [&](char32_t r) {
    auto it = fold.find(r);
    return it == fold.end() ? r : it->second;
  };
  auto equal_fold = [](char32_t a, char32_t b) {
    std::string sa, sb;
    AppendRune(sa, a);
    AppendRune(sb, b);
    return EqualFold(sa, sb);
  };
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // AppendRune would write a surrogate as U+FFFD, so the comparison would no longer be about r.
    if (!ValidRune(r)) continue;
    // Every rune equals its folding; and any rune that case mapping relates it to is equal
    // exactly when the two fold alike (the partners a wrong folding would confuse).
    if (!equal_fold(r, canon(r))) ADD_FAILURE() << std::hex << uint32_t(r);
    // For U+0131 the upper case is I, yet the two fold differently, so EqualFold has to answer
    // false for that pair.
    for (char32_t other : {ToUpperRune(r), ToLowerRune(r), ToLowerRune(ToUpperRune(r))}) {
      if (equal_fold(r, other) != (canon(r) == canon(other))) {
        // The loop goes on after a mismatch and so lists every bad pair. The casts make the code
        // points print as hex numbers, since a char stream does not accept char32_t in C++20.
        ADD_FAILURE() << std::hex << uint32_t(r) << " vs " << uint32_t(other);
      }
    }
  }
}

TEST(UnicodeCaseTest, EqualFoldASCIIFoldsOnlyLetters) {
  struct Case {
    std::string_view A, B;
    bool Want;
  };
  const Case cases[] = {
      {"URN:uuid:", "urn:UUID:", true}, {"", "", true}, {"inf", "infinity", false},
      {"@[\\]^", "`{|}~", false},       // one bit apart, like the letters, but not letters
      {"\xe2\x84\xaa", "k", false},     // KELVIN SIGN: equal only under Unicode folding
      {"\xc3\x84", "\xc3\xa4", false},  // A and a with diaeresis
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.A) + " vs " + Quote(c.B));
    EXPECT_EQ(EqualFoldASCII(c.A, c.B), c.Want);
    // Swapping the arguments checks that both sides are folded in the same way.
    EXPECT_EQ(EqualFoldASCII(c.B, c.A), c.Want);
  }
}

TEST(Utf8Test, DecodingFollowsGo) {
  struct Case {
    std::string In;
    bool Valid;
    size_t Runes;
    char32_t Last;  // DecodeLastRune
    size_t LastSize;
  };
  const Case cases[] = {
      {"", true, 0, kRuneError, 0},
      {"a\u00e9", true, 2, 0xE9, 2},
      {"\U0010FFFF", true, 1, 0x10FFFF, 4},
      {"\xc0\x80", false, 2, kRuneError, 1},          // overlong NUL
      {"\xed\xa0\x80", false, 3, kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", false, 4, kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", false, 2, kRuneError, 1},          // truncated
      {"x\x80\xe2\x82\xac", false, 3, 0x20AC, 3},     // stray continuation, then a valid rune
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.In));
    EXPECT_EQ(ValidUTF8(c.In), c.Valid);
    // A bad sequence is consumed byte by byte, so the three bytes of an encoded surrogate count as
    // three runes.
    EXPECT_EQ(RuneCount(c.In), c.Runes);
    const DecodedRune last = DecodeLastRune(c.In);
    EXPECT_EQ(last.Rune, c.Last);
    EXPECT_EQ(last.Size, c.LastSize);
  }
  std::string out;
  AppendRune(out, 0xD800);  // not a scalar value
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\uFFFD\U0001F600");
}

TEST(PadTest, CountsRunesNotBytes) {
  EXPECT_EQ(PadRight("é", 3), "é  ");
  // Each of the two characters takes three bytes but counts as one, so two spaces fill the width
  // of 4.
  EXPECT_EQ(PadLeft("日本", 4), "  日本");
  EXPECT_EQ(PadRight("\xff", 2), "\xff ");  // an invalid byte is one rune wide
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

TEST(TabWriterTest, MatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("tabwriter.jsonl")) {
    ++n;
    SCOPED_TRACE(r.Str("desc"));
    const base::JsonValue& config = *r.Raw().Find("config");
    auto num = [&](std::string_view key) {
      // A value that is not an integer becomes -1, which makes the flags check below fail.
      return static_cast<int>(config.Find(key)->AsInt64().value_or(-1));
    };
    // TabWriter has no parameter for flags, so a vector recorded with some could not be
    // reproduced.
    ASSERT_EQ(num("flags"), 0);
    const int minwidth = num("minwidth");
    const int tabwidth = num("tabwidth");
    const int padding = num("padding");
    const char padchar = config.Find("padchar")->AsString()[0];
    const std::string in = r.Str("in");

    std::string whole;
    TabWriter tw(&whole, minwidth, tabwidth, padding, padchar);
    tw.Write(in);
    tw.Flush();
    EXPECT_EQ(whole, r.Str("out"));

    // Streaming must not change the result.
    std::string bytewise;
    TabWriter tb(&bytewise, minwidth, tabwidth, padding, padchar);
    // One byte per call cuts through multi-byte runes and escapes, which works only if widths are
    // counted at the end of a segment. The view of c need last only for the call, as Write copies
    // the text.
    for (char c : in) tb.Write(std::string_view(&c, 1));
    tb.Flush();
    EXPECT_EQ(bytewise, r.Str("out"));
  }
  EXPECT_GT(n, 0);
}

TEST(TabWriterTest, TabPaddingRoundsToTabStops) {
  std::string out;
  TabWriter tw(&out, 0, 8, 1, '\t');
  // The ten digits are the widest first cell and padding adds 1, giving the 11 that is rounded
  // below.
  tw.Write("a\tb\n0123456789\tc\n");
  tw.Flush();
  // Column width 11 rounds up to 16: two tabs after "a", one after the ten digits.
  EXPECT_EQ(out, "a\t\tb\n0123456789\tc\n");
}

TEST(TabWriterTest, WritesCompletedBlocksBeforeFlush) {
  std::string out;
  TabWriter tw(&out, 0, 2, 2, ' ');
  tw.Write("a\tb\nlonger\tc\n");
  EXPECT_EQ(out, "");  // the block may still widen
  // A line with a single cell ends every column block, so Write itself sends out all buffered
  // lines.
  tw.Write("plain\n");
  EXPECT_EQ(out, "a       b\nlonger  c\nplain\n");
  // The earlier lines have left the buffer, so this column starts afresh: x is padded to 1 + 2 = 3
  // and not to the former 8. The line has no line end, and none is added.
  tw.Write("x\ty");
  tw.Flush();
  EXPECT_EQ(out, "a       b\nlonger  c\nplain\nx  y");
}

}  // namespace
}  // namespace torvelin::base
