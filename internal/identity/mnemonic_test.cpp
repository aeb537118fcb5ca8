/*
 * Checks the recovery phrase codec against fixed phrases and against python3-mnemonic as an
 * independent judge. The word list is compared first, since phrase decoding looks up its words
 * there. A table then feeds typed variants and broken phrases through normalisation and compares
 * the text or the error. Last, a script's phrases and verdicts are replayed, which needs Python
 * and that package installed.
 */
#include "internal/identity/mnemonic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/identity/mnemonic_internal.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

// A view only: the string must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The phrase of 32 zero bytes of entropy (the BIP-39 reference vector).
std::string ZeroPhrase() {
  // Each "abandon" is index 0, so 23 of them give 253 zero bits. "art" is index 102: three more
  // zero bits, then the checksum byte 0x66.
  std::string p;
  for (int i = 0; i < 23; ++i) p += "abandon ";
  return p + "art";
}

TEST(Bip39WordListTest, IsTheListOfPython3Mnemonic) {
  const std::string installed =
      testing::ReadFileOrDie("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt");
  // Compares whole files, line feeds included; the lines below check the splitting and the lookup.
  EXPECT_EQ(Bip39EnglishText(), installed) << "python3-mnemonic's list differs";
  EXPECT_EQ(Bip39EnglishWords()[0], "abandon");
  EXPECT_EQ(Bip39EnglishWords()[2047], "zoo");
  EXPECT_EQ(Bip39WordIndex("zoo"), 2047);
  EXPECT_EQ(Bip39WordIndex("Zoo"), std::nullopt);
  // The binary search lands on "abandon" here, and only the equality test after it rejects the
  // prefix.
  EXPECT_EQ(Bip39WordIndex("abando"), std::nullopt);
}

TEST(NormalizeRecoveryMnemonicTest, Cases) {
  const std::string zero = ZeroPhrase();
  std::string zoo;  // entropy of 32 bytes 0xff
  for (int i = 0; i < 23; ++i) zoo += "zoo ";
  zoo += "vote";
  std::string words23 = zero.substr(zero.find(' ') + 1);
  std::string with_upper = zero;
  with_upper.replace(0, 7, "ABANDON");
  // "zoo" is a listed word, so the lookup succeeds and the checksum has to catch it.
  std::string wrong_last = zero.substr(0, zero.rfind(' ')) + " zoo";
  std::string tabbed = "\t" + zero + "\n";
  // The step of 3 skips the text just inserted. A smaller step would find its trailing space and
  // never end.
  for (size_t p = tabbed.find(' '); p != std::string::npos; p = tabbed.find(' ', p + 3)) {
    tabbed.replace(p, 1, " \t ");
  }
  struct Case {
    std::string Name;
    std::string In;
    std::string Want;  // normalised text, or the error text
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"reference", zero, zero, true},
      {"all ones", zoo, zoo, true},
      {"tabs, runs of spaces and a newline", tabbed, zero, true},
      {"no-break and ideographic spaces",
       [&] {
         // NFKD turns both of these into plain spaces before the words are split.
         std::string s = zero;
         s.replace(s.find(' '), 1, "\u00a0");
         s.replace(s.rfind(' '), 1, "\u3000");
         return s;
       }(),
       zero, true},
      {"empty", "", "identity: recovery phrase length is invalid", false},
      {"513 bytes", zero + std::string(513 - zero.size(), ' '),
       "identity: recovery phrase length is invalid", false},
      {"only white space", "  \t\n", "identity: recovery phrase must contain 24 words", false},
      {"23 words", words23, "identity: recovery phrase must contain 24 words", false},
      {"25 words", zero + " abandon", "identity: recovery phrase must contain 24 words", false},
      {"last word replaced", wrong_last, "identity: recovery phrase checksum is invalid", false},
      {"upper case", with_upper, "identity: recovery phrase checksum is invalid", false},
      {"unknown word", zero.substr(0, zero.rfind(' ')) + " arts",
       "identity: recovery phrase checksum is invalid", false},
      {"invalid UTF-8 in a word", zero.substr(0, zero.rfind(' ')) + " a\xffrt",
       "identity: recovery phrase checksum is invalid", false},
      // 24 fields whose joined text is over 512 bytes, while the input is not.
      {"joined text too long",
       [] {
         std::string s;
         // U+3300 (3 bytes) is five kana (15 bytes) in NFKD.
         for (int i = 0; i < 24; ++i) {
           // Input: 24 words of 18 bytes and 23 spaces, 455 bytes, within the limit. In NFKD each
           // word is 90 bytes, so the joined text would be 2,183.
           s += std::string(i == 0 ? 0 : 1, ' ') + "\u3300\u3300\u3300\u3300\u3300\u3300";
         }
         return s;
       }(),
       "identity: recovery phrase checksum is invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = NormalizeRecoveryMnemonic(Bytes(c.In));
    if (c.Ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

// python3-mnemonic's check and ours agree on 200 phrases, half of them broken.
TEST(NormalizeRecoveryMnemonicTest, AgreesWithPythonMnemonic) {
  std::string out;
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 " TV_TESTDATA_DIR "/recovery_oracle.py phrases 200 73", &out),
            0)
      << "recovery_oracle.py (python3-mnemonic) failed";
  std::istringstream lines(out);
  std::string valid, hex;
  int n = 0, accepted = 0;
  // Each line holds a verdict, 1 for valid, and the phrase in hex, which keeps the phrase's own
  // spaces from splitting the read.
  while (lines >> valid >> hex) {
    ++n;
    auto phrase = base::HexDecode(hex);
    ASSERT_TRUE(phrase);
    const auto got = NormalizeRecoveryMnemonic(*phrase);
    SCOPED_TRACE(std::string(phrase->begin(), phrase->end()));
    EXPECT_EQ(got.has_value(), valid == "1") << (got ? "" : got.error().Message());
    accepted += got.has_value();
  }
  // Guards against a short run of the script; the bounds below make sure both verdicts were well
  // exercised.
  EXPECT_EQ(n, 200);
  EXPECT_GT(accepted, 90);
  EXPECT_LT(accepted, 110);
}

}  // namespace
}  // namespace torvelin::identity
