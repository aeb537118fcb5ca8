#include "internal/anonymize/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvelin::anonymize {
namespace {

struct Want {
  std::string Kind;
  std::int64_t Offset;
  std::int64_t Length;
};

std::string Alnum(size_t n) {
  const std::string pool = "A1b2C3d4E5f6G7h8I9j0";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += pool[i % pool.size()];
  return s;
}

const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kGhp = "ghp_" + Alnum(36);

TEST(ScrubTest, Cases) {
  struct Case {
    std::string Name;
    std::string Input;
    std::string Home;
    std::string Output;
    std::vector<Want> Matches;
  };
  const std::vector<Case> cases = {
      {"empty home leaves paths alone",
       "/home/al/x me@example.com " + kGhp,
       "",
       "/home/al/x [REDACTED-EMAIL] [REDACTED-SECRET]",
       {{"email", 11, 14}, {"secret", 28, 40}}},
      {"home twice, offsets in the input",
       "a /home/al/x and /home/al/y",
       "/home/al",
       "a ~/x and ~/y",
       {{"path", 2, 8}, {"path", 17, 8}}},
      {"home in another case",
       "/HOME/AL/x /home/al",
       "/home/al",
       "/HOME/AL/x ~",
       {{"path", 11, 8}}},
      {"home occurrences do not overlap", "aaa", "aa", "~a", {{"path", 0, 2}}},
      {"e-mail under home, offset after the home step",
       "/home/al/bob@example.com/x",
       "/home/al",
       "~/[REDACTED-EMAIL]/x",
       {{"path", 0, 8}, {"email", 2, 15}}},
      {"e-mail shapes",
       "a.b+c%d_e-f@sub-1.example.co x@y.z",
       "",
       "[REDACTED-EMAIL] x@y.z",
       {{"email", 0, 28}}},
      {"token followed by letters",
       kGhp + "xyz tail",
       "",
       "[REDACTED-SECRET] tail",
       {{"secret", 0, 43}}},
      {"token inside a word", "prefix" + kGhp, "", "prefix[REDACTED-SECRET]", {{"secret", 6, 40}}},
      {"token too short", "ghp_" + Alnum(35), "", "ghp_" + Alnum(35), {}},
      {"each pattern sees the previous one's output",
       kGhp + " AKIAABCDEFGHIJKLMNOPXY",
       "",
       "[REDACTED-SECRET] [REDACTED-SECRET]XY",
       {{"secret", 0, 40}, {"secret", 18, 20}}},
      {"oauth, chat and api key shapes",
       "gho_" + Alnum(36) + " xoxb-123-456-789 xoxz-1234567890 sk-" + Alnum(32),
       "",
       "[REDACTED-SECRET] [REDACTED-SECRET] xoxz-1234567890 [REDACTED-SECRET]",
       {{"secret", 0, 40}, {"secret", 18, 16}, {"secret", 52, 35}}},
      {"lower-case cloud key id", "akiaabcdefghijklmnop", "", "akiaabcdefghijklmnop", {}},
      {"40 hex digits as a word",
       "id " + kHex40 + ".",
       "",
       "id [REDACTED-SECRET].",
       {{"secret", 3, 40}}},
      {"40 upper-case hex digits",
       "ABCDEF" + kHex40.substr(6),
       "",
       "[REDACTED-SECRET]",
       {{"secret", 0, 40}}},
      {"39 hex digits", kHex40.substr(1), "", kHex40.substr(1), {}},
      {"40 hex digits inside a word",
       "x" + kHex40 + " " + kHex40 + "_",
       "",
       "x" + kHex40 + " " + kHex40 + "_",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScrubResult r = Scrub(c.Input, c.Home, true, true);
    EXPECT_EQ(r.Data, c.Output);
    ASSERT_EQ(r.Matches.size(), c.Matches.size());
    for (size_t i = 0; i < c.Matches.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.Matches[i].Kind, c.Matches[i].Kind);
      EXPECT_EQ(r.Matches[i].Offset, c.Matches[i].Offset);
      EXPECT_EQ(r.Matches[i].Length, c.Matches[i].Length);
    }
  }
}

TEST(ScrubTest, SwitchesAndSamples) {
  const std::string input = "/home/al me@example.com " + kGhp;
  ScrubResult off = Scrub(input, "", false, false);
  EXPECT_EQ(off.Data, input);
  EXPECT_TRUE(off.Matches.empty());

  ScrubResult only_home = Scrub(input, "/home/al", false, false);
  EXPECT_EQ(only_home.Data, "~ me@example.com " + kGhp);
  ASSERT_EQ(only_home.Matches.size(), 1u);
  EXPECT_EQ(only_home.Matches[0].Sample, "/home/al");

  ScrubResult only_secrets = Scrub(input, "", false, true);
  EXPECT_EQ(only_secrets.Data, "/home/al me@example.com [REDACTED-SECRET]");
  ASSERT_EQ(only_secrets.Matches.size(), 1u);
  EXPECT_EQ(only_secrets.Matches[0].Sample, kGhp);

  // A finding longer than 80 bytes keeps 80 bytes and an ellipsis; its length stays whole.
  const std::string long_token = "ghp_" + Alnum(100);
  ScrubResult long_one = Scrub("x " + long_token, "", false, true);
  ASSERT_EQ(long_one.Matches.size(), 1u);
  EXPECT_EQ(long_one.Matches[0].Length, 104);
  EXPECT_EQ(long_one.Matches[0].Sample, long_token.substr(0, 80) + "\u2026");

  // Bytes that are not UTF-8 pass through untouched.
  const std::string binary("\xff\x00\xfeme@example.com\x80", 18);
  ScrubResult bin = Scrub(binary, "", true, false);
  EXPECT_EQ(bin.Data, std::string("\xff\x00\xfe[REDACTED-EMAIL]\x80", 20));
}

}  // namespace
}  // namespace torvelin::anonymize
