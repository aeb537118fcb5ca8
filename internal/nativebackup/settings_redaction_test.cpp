/*
 * Checks redaction and restore of settings files on sample documents in JSON, TOML and YAML. Docs
 * pairs a full text with its redacted form, and two tests run over these pairs in opposite
 * directions: one empties the secrets, the other merges them back from a live text. A third test
 * feeds broken documents and expects a refusal. The samples go through RedactBackupFile and
 * MergeRedactedBackupFile, which choose the format by kind, while other cases call the settings
 * functions directly.
 */
#include "internal/nativebackup/settings_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/nativebackup/path_rules.h"
#include "internal/nativebackup/redaction.h"

namespace torvelin::nativebackup {
namespace {

// In Text, a capital S directly followed by a digit must occur only inside secrets, since the
// merge test rewrites exactly those places to make its live file.
struct Doc {
  const char* Name;
  std::string_view Kind;
  std::string Text;      // as the agent keeps it, every secret "S<n>"
  std::string Redacted;  // what a snapshot holds
};

// Each agent's secret-bearing fields, beside values that are no secrets, in the layouts the
// agents write (comments, trailing commas, inline tables, flow mappings, lists of servers).
std::vector<Doc> Docs() {
  // The two texts of a pair may differ only in the secret values. Some secrets cover two lines,
  // such as S4 and S5 in one TOML string or S7 and S8 in one plain YAML scalar, and collapse into
  // a single pair of quotes.
  return {
      {"claude settings", kFileRedactionJsonSettings,
       "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"S1\", \"DEBUG\": \"S2\"},\n"
       "  \"model\": \"opus\", \"apiKeyHelper\": \"/bin/key\"\n}\n",
       "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"\", \"DEBUG\": \"\"},\n"
       "  \"model\": \"opus\", \"apiKeyHelper\": \"/bin/key\"\n}\n"},
      {"claude.json", kFileRedactionJsonSettings,
       R"({"primaryApiKey":"S1","mcpServers":{"gh":{"command":"npx","args":["-y"],)"
       R"("env":{"TOKEN":"S2"},"headers":{"Authorization":"S3"}}},)"
       R"("projects":{"/w":{"mcpServers":{"s":{"type":"http","url":"https://x",)"
       R"("headers":{"X-Key":"S4"}}}}}})",
       R"({"primaryApiKey":"","mcpServers":{"gh":{"command":"npx","args":["-y"],)"
       R"("env":{"TOKEN":""},"headers":{"Authorization":""}}},)"
       R"("projects":{"/w":{"mcpServers":{"s":{"type":"http","url":"https://x",)"
       R"("headers":{"X-Key":""}}}}}})"},
      {"kilo jsonc", kFileRedactionJsonSettings,
       "// servers\n{\"mcp\": {\"s\": {\"type\": \"remote\", \"url\": \"u\", /* keys */\n"
       "  \"headers\": {\"Authorization\": \"S1\",},\n"
       "  \"environment\": {\"K\": \"S2\"}},},\n \"provider\": {\"p\": {\"options\": "
       "{\"apiKey\": \"S3\", \"baseURL\": \"b\"}}}}\n",
       "// servers\n{\"mcp\": {\"s\": {\"type\": \"remote\", \"url\": \"u\", /* keys */\n"
       "  \"headers\": {\"Authorization\": \"\",},\n"
       "  \"environment\": {\"K\": \"\"}},},\n \"provider\": {\"p\": {\"options\": "
       "{\"apiKey\": \"\", \"baseURL\": \"b\"}}}}\n"},
      {"codex config.toml", kFileRedactionTomlSettings,
       "model = \"o3\" # the model\nsince = 1979-05-27 07:32:00Z\n[mcp_servers.gh]\n"
       "command = \"npx\"\nargs = [\n  \"-y\", # pkg\n  \"pkg\",\n]\nenv = { GITHUB_TOKEN = "
       "\"S1\", \"B.C\" = 'S2' }\n"
       "env_vars = [\"HOME\"]\n\n[mcp_servers.gh.http_headers]\nAuthorization = \"S3\"  # c\n"
       "[mcp_servers.x.env]\nK = \"\"\"S4\nS5\"\"\"\n[[model_providers]]\napi_key = 'S6'\n",
       "model = \"o3\" # the model\nsince = 1979-05-27 07:32:00Z\n[mcp_servers.gh]\n"
       "command = \"npx\"\nargs = [\n  \"-y\", # pkg\n  \"pkg\",\n]\nenv = { GITHUB_TOKEN = \"\", "
       "\"B.C\" = \"\" }\n"
       "env_vars = [\"HOME\"]\n\n[mcp_servers.gh.http_headers]\nAuthorization = \"\"  # c\n"
       "[mcp_servers.x.env]\nK = \"\"\n[[model_providers]]\napi_key = \"\"\n"},
      {"hermes config.yaml", kFileRedactionYamlSettings,
       "model:\n  provider: openrouter\n  api_key: S1  # key\n  base_url: https://x\n"
       "mcp_servers:\n  gh:\n    command: npx\n    args:\n    - -y\n    env:\n"
       "      GITHUB_TOKEN: \"S2\"\n      OTHER: |\n        S3\n        S4\n"
       "    headers: {Authorization: 'S5', X: S6}\n"
       "providers:\n  - name: a\n    api_key: &k S7\n      S8\n  - token: S9\n"
       "telegram:\n  enabled: true\n",
       "model:\n  provider: openrouter\n  api_key: \"\"  # key\n  base_url: https://x\n"
       "mcp_servers:\n  gh:\n    command: npx\n    args:\n    - -y\n    env:\n"
       "      GITHUB_TOKEN: \"\"\n      OTHER: \"\"\n"
       "    headers: {Authorization: \"\", X: \"\"}\n"
       "providers:\n  - name: a\n    api_key: &k \"\"\n  - token: \"\"\n"
       "telegram:\n  enabled: true\n"},
  };
}

TEST(SettingsRedaction, EmptiesEverySecretAndKeepsEveryOtherByte) {
  for (const Doc& d : Docs()) {
    // Compares the whole text, so a lost comment, a changed space or a secret left behind fails
    // alike.
    auto got = RedactBackupFile(d.Kind, d.Text);
    ASSERT_TRUE(got) << d.Name << ": " << got.error().Message();
    EXPECT_EQ(*got, d.Redacted) << d.Name;
    EXPECT_EQ(got->find("S1"), std::string::npos) << d.Name;
    // A redacted document is redacted already.
    EXPECT_EQ(*RedactBackupFile(d.Kind, *got), *got) << d.Name;
  }
}

// A restore puts back what the live file holds now (not what the snapshot held), keeps the
// snapshot's other values, and leaves empty a secret the live file does not have.
TEST(SettingsRedaction, MergeTakesTheLiveSecretsIntoTheSnapshotsText) {
  for (const Doc& d : Docs()) {
    // The live file is the same text with other secrets: S1 becomes L1 and so on, which shows that
    // the merged values come from live.
    std::string live = d.Text;
    for (size_t at = 0; (at = live.find('S', at)) != std::string::npos; ++at) {
      // The digit test leaves words such as mcpServers alone, where the S is followed by a letter.
      if (at + 1 < live.size() && std::isdigit(static_cast<unsigned char>(live[at + 1]))) {
        live[at] = 'L';
      }
    }
    // Text and Redacted differ only in secrets, so putting all of them back must give the live
    // text byte for byte, including values over several lines, whose indentation is the same on
    // both sides.
    auto merged = MergeRedactedBackupFile(d.Kind, d.Redacted, live);
    ASSERT_TRUE(merged) << d.Name << ": " << merged.error().Message();
    EXPECT_EQ(*merged, live) << d.Name;
    // A live file without secrets has to scan in its own format: "{}" is valid both as JSON and as
    // a YAML flow mapping, but TOML would refuse it for want of a key, so it gets a plain entry.
    auto without = MergeRedactedBackupFile(
        d.Kind, d.Redacted, d.Kind == kFileRedactionTomlSettings ? "model = \"x\"\n" : "{}\n");
    ASSERT_TRUE(without) << d.Name << ": " << without.error().Message();
    EXPECT_EQ(*without, d.Redacted) << d.Name;
  }
  // Snapshot and live laid out differently: each secret goes by its key path.
  auto moved = MergeSettingsSecrets(SettingsFormat::kJson, R"({"b":1,"env":{"X":"","Y":""}})",
                                    "{\"env\": {\"Y\": \"y\",\n \"X\": \"x\"}}");
  ASSERT_TRUE(moved);
  // X and Y are swapped in live, so matching by position would exchange them. The member b is
  // missing from live and keeps the snapshot's value.
  EXPECT_EQ(*moved, R"({"b":1,"env":{"X":"x","Y":"y"}})");
}

TEST(SettingsRedaction, RefusesWhatItCannotReadToTheEnd) {
  // The cases cover strings, a comment and inline collections left open, and a second JSON value
  // behind the first. In the last one the plain value v ends with its line, and then neither a
  // comma nor the closing brace follows.
  const struct {
    SettingsFormat Format;
    std::string_view Text;
  } cases[] = {
      {SettingsFormat::kJson, R"({"env":{"K":"open)"},
      {SettingsFormat::kJson, R"({"a":1} {"token":"t"})"},
      {SettingsFormat::kJson, "{\"a\": 1 /* open"},
      {SettingsFormat::kToml, "[mcp_servers.a.env]\nK = \"open\n"},
      {SettingsFormat::kToml, "K = \"\"\"open\n"},
      {SettingsFormat::kToml, "env = { K = \"v\" \n"},
      {SettingsFormat::kYaml, "env:\n  K: \"open\n"},
      {SettingsFormat::kYaml, "env: {K: v\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(FindSettingsSecrets(c.Format, c.Text)) << c.Text;
  // A kind that names no known format has to give an error too, not the text unredacted.
  EXPECT_FALSE(RedactBackupFile("settings", "{}"));
}

}  // namespace
}  // namespace torvelin::nativebackup
