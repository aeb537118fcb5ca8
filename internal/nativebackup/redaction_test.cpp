/*
 * Checks the redaction of OpenClaw config files, and the merge that puts secrets back at restore,
 * against a separate Python account and against a few results written out by hand. The two table
 * tests pass all their rows to PythonResults in one run and compare the answers by index, so
 * results must come back in the order of the rows. The remaining tests do without Python and fix
 * what it does not cover here: the literal text of numbers, the depth and size limits, and the
 * wording of refusals.
 */
#include "internal/nativebackup/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

// Runs testdata/openclaw_redact.py over cases (["redact", text] or ["merge", snapshot, live]) and
// returns its results: the expected text, or "" where Python refuses the input.
std::vector<std::string> PythonResults(const std::vector<std::vector<std::string>>& cases) {
  torvelin::testing::TempDir tmp;
  std::string lines;
  for (const auto& c : cases) {
    auto line = base::EncodeJson(c);
    EXPECT_TRUE(line);
    // Each case is one JSON array on one line. JSON escapes a newline inside a string, so a
    // document that holds one, like the last row of the redaction table, still takes a single
    // line.
    lines += *line + "\n";
  }
  torvelin::testing::WriteFileOrDie(tmp.Join("cases"), lines);
  std::string out;
  const std::string cmd = "/usr/bin/python3 " + std::string(TV_TESTDATA_DIR) +
                          "/openclaw_redact.py < '" + tmp.Join("cases") + "'";
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros return without a value, which a
  // function returning a vector cannot do.
  EXPECT_EQ(torvelin::testing::RunCommand(cmd, &out), 0) << cmd;
  auto parsed = base::ParseJson(out);
  EXPECT_TRUE(parsed) << out;
  std::vector<std::string> results;
  // The empty vector makes the callers' ASSERT_EQ on the size stop the test before they index into
  // want.
  if (!parsed) return results;
  for (const base::JsonValue& v : parsed->Items())
    results.push_back(v.IsNull() ? "" : v.AsString());
  return results;
}

// Every row of the redaction table, with the names' normalisation, against Python's json.
TEST(OpenClawRedaction, MatchesAnIndependentAccountOfTheTable) {
  const std::vector<std::string> docs = {
      // Secret names in every spelling; near misses left alone.
      R"({"apiKey":"k","model":"m","API_KEY":"a","api-key":"b","Api Key":"c","x-api-key":"x",)"
      R"("openaiApiKey":"o","tokens":"t"})",
      // Non-string and empty values under a secret name.
      R"({"token":"","password":null,"secret":0,"bearer":false,"cookie":{"a":1},"idToken":[1]})",
      // Credential blocks.
      R"({"headers":{},"Headers":{"Authorization":"x"},"credentials":null,"credential":"s",)"
      R"("custom_headers":{"a":"b"}})",
      // The environment map.
      R"({"env":{"A":"s","B":true,"C":3,"D":null,"E":"","F":{"x":1},"G":[1]},"nested":{"ENV":"x"},)"
      R"("list":[{"env":null}]})",
      // Secrets at depth, inside arrays of objects; escaping of <, >, & and U+2028.
      R"({"providers":[{"name":"<a&b>","auth":{"refresh_token":"r"}},{"x":[{"Secret-Key":"s"}]}],)"
      R"("note":"line\u2028sep","big":123456789012345678901234567890})",
      // Nothing to redact: copied byte for byte, whatever the layout.
      "{ \"model\" : \"m\",\n  \"env\": {\"N\": 1, \"E\": \"\"}, \"headers\": {}, \"token\": \"\" "
      "}",
  };
  std::vector<std::vector<std::string>> cases;
  for (const std::string& d : docs) cases.push_back({"redact", d});
  const std::vector<std::string> want = PythonResults(cases);
  ASSERT_EQ(want.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(docs[i]);
    auto got = RedactBackupFile(kFileRedactionOpenClawConfig, docs[i]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want[i]);
  }
  // This relies on the row with nothing to redact staying last in docs. It holds the rule of an
  // unchanged copy without leaning on the Python side.
  EXPECT_EQ(*RedactBackupFile(kFileRedactionOpenClawConfig, docs.back()), docs.back());
  auto first = RedactBackupFile(kFileRedactionOpenClawConfig, docs[0]);
  // A document that does change is written anew: members sorted by byte value, two spaces of
  // indent and a newline at the end. Upper case sorts before lower and '-' before letters, hence
  // "API_KEY", "Api Key", "api-key", "apiKey". The values of "openaiApiKey" and "tokens" survive,
  // since a name that merely contains or extends a secret name does not count as one.
  EXPECT_EQ(*first,
            "{\n  \"API_KEY\": \"\",\n  \"Api Key\": \"\",\n  \"api-key\": \"\",\n  \"apiKey\": "
            "\"\",\n  \"model\": \"m\",\n  \"openaiApiKey\": \"o\",\n  \"tokens\": \"t\",\n  "
            "\"x-api-key\": \"x\"\n}\n");
}

// Merge at restore: settings from the snapshot, secrets, credential blocks and environment
// strings from the live file, live sections holding secrets added whole.
TEST(OpenClawRedaction, MergeMatchesAnIndependentAccount) {
  const std::vector<std::vector<std::string>> cases = {
      {"merge", R"({"apiKey":"","model":"a"})", R"({"apiKey":"k","model":"b","theme":"dark"})"},
      {"merge", R"({"model":"a"})", R"({"providers":{"x":{"token":"t"}},"plain":{"y":1}})"},
      {"merge", R"({"env":{"A":"","N":1}})", R"({"env":{"A":"s","N":2,"M":false}})"},
      {"merge", R"({"env":"x"})", R"({"env":{"A":"s"}})"},
      {"merge", R"({"env":{"A":""}})", R"({"env":null})"},
      {"merge", R"({"list":[{"token":""}]})", R"({"list":[{"token":"t"}]})"},
      {"merge", R"({"nums":[1,2]})", R"({"nums":[3,4,5]})"},
      {"merge", R"({"a":{"headers":{}}})", R"({"a":{"headers":{"X":"y"},"b":2}})"},
      {"merge", R"({"same":"<x>"})", R"({"same":"<x>"})"},
  };
  const std::vector<std::string> want = PythonResults(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i][1] + " + " + cases[i][2]);
    // The snapshot's text goes first and the live text second, the same order as in the rows given
    // to Python.
    auto got = MergeRedactedBackupFile(kFileRedactionOpenClawConfig, cases[i][1], cases[i][2]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want[i]);
  }
}

TEST(OpenClawRedaction, NumbersKeepTheirLiteralText) {
  // Each number would change if it passed through a machine type: 1.10 would lose its last zero,
  // 1e400 overflows a double, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // integer holds.
  const std::string doc = R"({"a":1.10,"b":1e400,"c":-0.0,"d":18446744073709551616,"token":"t"})";
  auto redacted = RedactBackupFile(kFileRedactionOpenClawConfig, doc);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(*redacted,
            "{\n  \"a\": 1.10,\n  \"b\": 1e400,\n  \"c\": -0.0,\n  \"d\": 18446744073709551616,\n"
            "  \"token\": \"\"\n}\n");
  // The two sides disagree on purpose. The setting "a" must come from the snapshot as 1.10 and not
  // from the live 2.50, while the blanked token must be filled with the live "t".
  auto merged =
      MergeRedactedBackupFile(kFileRedactionOpenClawConfig, *redacted, R"({"a":2.50,"token":"t"})");
  ASSERT_TRUE(merged);
  EXPECT_NE(merged->find("\"a\": 1.10"), std::string::npos) << *merged;
  EXPECT_NE(merged->find("\"token\": \"t\""), std::string::npos) << *merged;
}

TEST(OpenClawRedaction, RefusesWhatItCannotReadSafely) {
  std::string nested;
  // Builds one object more than the permitted depth, with as many closing braces as opening ones,
  // so that depth is the one reason to refuse it.
  for (int i = 0; i < kOpenClawConfigMaxDepth + 1; ++i) nested += "{\"a\":";
  nested += "1";
  for (int i = 0; i < kOpenClawConfigMaxDepth + 1; ++i) nested += "}";
  // An empty object padded with spaces to exactly the limit. Trailing white space is valid JSON,
  // so this row passes, and the row with one more space must fail on size.
  std::string exact(kRedactionLimitBytes, ' ');
  exact.replace(0, 2, "{}");
  struct Case {
    std::string Name;
    std::string Data;
    std::string Want;  // the refusal's text begins so; "" accepts
  };
  const Case cases[] = {
      {"repeated member at depth", R"({"a":{"b":1,"b":2}})",
       "nativebackup: parse OpenClaw config: nativebackup: duplicate manifest key"},
      {"comment", "{\"a\":1 /* c */}", "nativebackup: parse OpenClaw config: "},
      {"trailing comma", R"({"a":1,})", "nativebackup: parse OpenClaw config: "},
      {"second value", R"({"a":1} {"b":2})",
       "nativebackup: parse OpenClaw config: nativebackup: trailing manifest data"},
      {"array root", R"([{"token":"t"}])", "nativebackup: OpenClaw config root is not an object"},
      {"string root", R"("token")", "nativebackup: OpenClaw config root is not an object"},
      {"deep nesting", nested, "nativebackup: parse OpenClaw config: "},
      {"one byte over the limit", exact + " ",
       "nativebackup: OpenClaw config exceeds redaction limit"},
      {"exactly the limit", exact, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = RedactBackupFile(kFileRedactionOpenClawConfig, c.Data);
    if (c.Want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Data);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.Want)) << got.error().Message();
    // A live file that cannot be read is named as such; the snapshot's side passes its own text.
    auto merged = MergeRedactedBackupFile(kFileRedactionOpenClawConfig, "{}", c.Data);
    ASSERT_FALSE(merged);
    // The refusal seen above is kept whole behind the prefix, so an array root reads
    // "nativebackup: parse live OpenClaw config before restore: nativebackup: OpenClaw config root
    // is not an object".
    EXPECT_TRUE(merged.error().Message().starts_with(
        "nativebackup: parse live OpenClaw config before restore: " + c.Want))
        << merged.error().Message();
  }
  // An unknown kind is an error even for a harmless document, so a file is not passed through
  // unredacted because its kind was misspelt.
  auto kind = RedactBackupFile("yaml-config", "{}");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Message(), "nativebackup: unsupported file redaction \"yaml-config\"");
}

}  // namespace
}  // namespace torvelin::nativebackup
