// A tool's MCP settings through the whole secret path: import keeps only references in the
// payload and the values in owner-only files of the store (audited); export expands them into a
// private settings file, never into a file a repository tracks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/adapter/secret_config.h"
#include "internal/adapter/tool_secrets.h"
#include "internal/mcp/canonical.h"
#include "internal/mcp/json_shapes.h"
#include "internal/secrets/adapter_views.h"
#include "testing/temp_dir.h"

namespace torvelin::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

constexpr const char* kTool = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What an adapter's tool import stores: the payload and the extracted secrets.
std::string Import(AdapterViews& views, const std::string& native) {
  auto set = mcp::FromMCPJSON(native);
  EXPECT_TRUE(set.has_value());
  auto secrets = mcp::ExtractSecrets(*set);
  EXPECT_FALSE(adapter::WriteToolSecrets(views, kTool, secrets));
  return mcp::Encode(*set).value();
}

// What an adapter's tool export writes.
base::Error Export(AdapterViews& views, const std::string& payload, const std::string& dest) {
  auto set = mcp::Decode(payload);
  if (!set) return set.error();
  std::map<std::string, std::string> secrets;
  auto keys = views.ListForArtifact(kTool);
  if (!keys) return keys.error();
  for (const auto& key : *keys) {
    auto v = views.Get(kTool, key);
    if (!v) return v.error();
    secrets[key] = *v;
  }
  if (auto err = mcp::ExpandSecrets(*set, secrets)) return err;
  auto out = mcp::ToMCPJSON(*set);
  if (!out) return out.error();
  return adapter::WriteSecretConfig(dest, *out);
}

TEST(ToolFlowTest, SecretsStayOutOfPayloadsAndTrackedFiles) {
  TempDir tmp;
  AdapterViews views(Store(tmp.Join("data/secrets")));
  ASSERT_FALSE(views.GetStore().Init());
  const std::string payload = Import(views, R"({"numStartups": 12, "mcpServers": {
      "gh": {"command": "gh-mcp", "env": {"GITHUB_TOKEN": "ghp_live_1", "GH_HOST": "github.com",
             "RETRIES": 3}}}})");

  EXPECT_THAT(payload, HasSubstr(R"("GITHUB_TOKEN":"${secret:gh.GITHUB_TOKEN}")"));
  EXPECT_THAT(payload, Not(HasSubstr("ghp_live_1")));
  const std::string value_file = tmp.Join("data/secrets/") + kTool + "/gh.GITHUB_TOKEN";
  EXPECT_EQ(ReadFileOrDie(value_file), "ghp_live_1");
  EXPECT_EQ(Mode(value_file), 0600u);
  auto meta = views.GetStore().ReadMeta("gh.GITHUB_TOKEN");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->UsedByTools, std::vector<std::string>{kTool});
  const std::string log = ReadFileOrDie(tmp.Join("data/logs/secrets-audit.jsonl"));
  EXPECT_THAT(log, HasSubstr(std::string(R"("op":"write","scope":"per-artifact","ref":")") + kTool +
                             R"(/gh.GITHUB_TOKEN","result":"ok"})"));
  EXPECT_THAT(log, Not(HasSubstr("ghp_live_1")));

  // Export into an untracked project file expands the references.
  std::filesystem::create_directories(tmp.Join("proj"));
  ASSERT_FALSE(Export(views, payload, tmp.Join("proj/.mcp.json")));
  const std::string written = ReadFileOrDie(tmp.Join("proj/.mcp.json"));
  EXPECT_THAT(written, HasSubstr(R"("GITHUB_TOKEN":"ghp_live_1")"));
  EXPECT_THAT(written, HasSubstr(R"("RETRIES":3)"));
  EXPECT_EQ(Mode(tmp.Join("proj/.mcp.json")), 0600u);

  // A tracked one is refused and keeps its bytes.
  if (RunCommand("git --version >/dev/null 2>&1") == 0) {
    WriteFileOrDie(tmp.Join("proj/.mcp.json"), "{}\n");
    ASSERT_EQ(RunCommand("cd '" + tmp.Join("proj") +
                         "' && GIT_CONFIG_GLOBAL=/dev/null git init -q && git add .mcp.json && "
                         "git update-index --index-version 4"),
              0);
    EXPECT_TRUE(base::Is(Export(views, payload, tmp.Join("proj/.mcp.json")),
                         adapter::ErrTrackedProjectMCP));
    EXPECT_EQ(ReadFileOrDie(tmp.Join("proj/.mcp.json")), "{}\n");
  }

  // A later import without GH_HOST drops its value and its sidecar.
  Import(views, R"({"mcpServers": {"gh": {"command": "gh-mcp",
                   "env": {"GITHUB_TOKEN": "ghp_live_2"}}}})");
  EXPECT_EQ(views.ListForArtifact(kTool).value(), std::vector<std::string>{"gh.GITHUB_TOKEN"});
  EXPECT_FALSE(views.GetStore().ReadMeta("gh.GH_HOST"));
  EXPECT_EQ(views.Get(kTool, "gh.GITHUB_TOKEN").value(), "ghp_live_2");
}

}  // namespace
}  // namespace torvelin::secrets
