/*
 * Checks the file form of the state record from both sides: a Python process reads what the
 * encoder wrote, and the decoder is given good, odd-sized and refused texts. Both tests start from
 * one sample record whose fields all differ from their defaults, so a field lost between encoding
 * and decoding breaks the comparison.
 */
#include "internal/securityepoch/epoch.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::securityepoch {
namespace {

SecurityEpochState State() {
  SecurityEpochState s{.Version = 1,
                       .ScopeType = "namespace",
                       .ScopeID = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1b",
                       .AccessGeneration = 7,
                       .KeyMode = std::string(kKeyModeNamespaceKeyV1),
                       .KeyVersion = 2,
                       .CoordinatorGeneration = 5};
  // Each array gets a byte of its own, so one decoded into another's place would not equal the
  // sample. 255 is the largest value a byte can hold.
  s.RosterHash.fill(1);
  s.AccessSetHash.fill(2);
  s.BarrierID.fill(3);
  s.TreeHeadDigest.fill(255);
  return s;
}

// The file as another program reads it: the keys in record order, 32-byte values as arrays of 32
// numbers, compact, no trailing newline.
TEST(EpochStateTest, ReadsAsPlainJsonInKeyOrder) {
  testing::TempDir dir;
  const std::string path = dir.Join(std::string(kEpochFileName));
  testing::WriteFileOrDie(path, *EncodeSecurityEpochState(State()));
  std::string out;
  // object_pairs_hook=list keeps the keys as pairs in file order and would show a repeated key,
  // which a dict would fold into one.
  ASSERT_EQ(testing::RunCommand(
                "/usr/bin/python3 -c 'import json,sys\n"
                "raw=open(sys.argv[1],\"rb\").read()\n"
                "d=json.loads(raw, object_pairs_hook=list)\n"
                "print(raw.endswith(b\"}\"), b\" \" not in raw, [k for k,_ in d])\n"
                "v=dict(d)\n"
                "print(v[\"version\"], v[\"scopeType\"], v[\"keyVersion\"], len(v[\"rosterHash\"]),"
                " v[\"treeHeadDigest\"][31], v[\"coordinatorGeneration\"])' " +
                    path,
                &out),
            0);
  EXPECT_EQ(out,
            "True True ['version', 'scopeType', 'scopeId', 'rosterHash', 'accessGeneration', "
            "'accessSetHash', 'barrierId', 'treeHeadDigest', 'keyMode', 'keyVersion', "
            "'coordinatorGeneration']\n1 namespace 2 32 255 5\n");
}

TEST(EpochStateTest, DecodesStrictly) {
  const std::string good = *EncodeSecurityEpochState(State());
  EXPECT_EQ(DecodeSecurityEpochState(good + " \n"), State());

  // Short arrays keep zeros in the missing places, long ones drop the rest; the readers' non-zero
  // rules then decide.
  std::string forty = "1";
  // The text starts with one number and gains 39 more: 40 in all, 8 more than the array holds.
  for (int i = 1; i < 40; ++i) forty += ",1";
  // Nine of the eleven keys are absent, and the decode still succeeds because the state record is
  // not validated.
  auto arrays = DecodeSecurityEpochState(R"({"rosterHash":[9,8],"barrierId":[)" + forty + "]}");
  ASSERT_TRUE(arrays) << arrays.error().Message();
  EXPECT_EQ(arrays->RosterHash[0], 9);
  EXPECT_EQ(arrays->RosterHash[1], 8);
  EXPECT_EQ(arrays->RosterHash[2], 0);
  // Index 31 is the last place, so a 1 here shows that the long array was stored to the end.
  EXPECT_EQ(arrays->BarrierID[31], 1);

  // substr(1) drops the opening brace, so the extra key leads an otherwise good object. The second
  // text is two whole objects: the first decodes, and the check of the full text then fails.
  const struct {
    const char* Name;
    std::string Text;
    std::string Want;
  } refused[] = {
      {"unknown key", "{\"extra\":1," + good.substr(1), "json: unknown field \"extra\""},
      {"second value", good + "{}", "security: metadata mismatch"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeSecurityEpochState(c.Text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::securityepoch
