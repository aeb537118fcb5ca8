#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/secret_config.h"
#include "internal/secrets/adapter_views.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// Python's json reading of a file as sorted JSON.
std::string JsonTree(const std::string& path) {
  std::string out;
  // Sorted keys make two files compare equal whatever their member order. Python also reads 1.50
  // as 1.5 and 2e3 as 2000.0, so this comparison can't see a changed spelling of a number. The
  // path stands in single quotes for the shell and so must not contain one.
  int rc = RunCommand(
      "/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
      "sort_keys=True))' '" + path + "'",
      &out);
  EXPECT_EQ(rc, 0) << path;
  return out;
}

class ClaudeToolTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    a_.HomeDir = home_;
    a_.SetDeviceID("dev-1");
    secrets_ = std::make_shared<secrets::AdapterViews>(secrets::Store(root_ + "/secrets"));
    // A base::Error is true when it holds a failure, so ASSERT_FALSE around a call here means that
    // it succeeded.
    ASSERT_FALSE(secrets_->GetStore().Init());
    a_.SecretsStore = secrets_;
  }
  // Returns the ID only when the import gave exactly one; a failure, no ID or several give "".
  // Callers therefore assert that the ID is not empty before using it.
  std::string ImportOne(const std::string& path) {
    auto ids = a_.Import(ctx_, *store_, path);
    EXPECT_TRUE(ids.has_value()) << ids.error().Message();
    return ids && ids->size() == 1 ? ids->front() : "";
  }

  std::string home_;
  Adapter a_;
  std::shared_ptr<secrets::AdapterViews> secrets_;
  base::Context ctx_ = base::Background();
};

const char kServers[] =
    R"({"mcpServers": {"files": {"command": "files-mcp", "args": ["/data"], )"
    R"("env": {"ROOT_DIR": "/data"}}}})";

TEST_F(ClaudeToolTest, UserConfigKeepsEveryOtherMember) {
  const std::string cfg = Put("home/.claude.json", R"({
  "numStartups": 12,
  "theme": "dark <&>",
  "projects": {"/w/p": {"allowedTools": ["Bash"], "history": [1.50, 2e3]}},
  "mcpServers": {"files": {"command": "files-mcp", "args": ["/data"],
                           "env": {"ROOT_DIR": "/data"}}},
  "autoUpdates": false
})");
  // Taken before the export below, which overwrites this same file.
  const std::string before = JsonTree(cfg);
  const std::string id = ImportOne(cfg);
  ASSERT_FALSE(id.empty());
  auto evs = Events(tcf::kKindTool, id);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_THAT(evs[0].Payload.Bytes, HasSubstr("${secret:files.ROOT_DIR}"));
  // The payload carries the servers as JSON inside a JSON string, hence the escaped quotes. The
  // closing brace in the pattern aims at the env value: the same text in args is followed by a
  // bracket and may stay readable.
  EXPECT_THAT(evs[0].Payload.Bytes, ::testing::Not(HasSubstr("\\\"/data\\\"}")));
  EXPECT_EQ(secrets_->Get(id, "files.ROOT_DIR").value_or(""), "/data");
  EXPECT_EQ(evs[0].Provenance.SourceAgent, "claude-code");
  EXPECT_EQ(evs[0].Provenance.AdapterVersion, "0.14.2");

  // Written back: the value returns and every other member keeps its value.
  ASSERT_FALSE(a_.Export(ctx_, *store_, id, cfg));
  EXPECT_EQ(JsonTree(cfg), before);
  const std::string text = ReadFileOrDie(cfg);
  // Members in byte order, two-blank indentation, HTML characters escaped, no final line feed.
  EXPECT_EQ(text.substr(0, 27), "{\n  \"autoUpdates\": false,\n ");
  EXPECT_THAT(text, HasSubstr("\"theme\": \"dark \\u003c\\u0026\\u003e\""));
  // Checked on the text because JsonTree would accept 1.5 and 2000.0 here: numbers must keep the
  // spelling they had in the file.
  EXPECT_THAT(text, HasSubstr("\"history\": [\n        1.50,\n        2e3\n"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ClaudeToolTest, UserConfigDestinations) {
  const std::string id = ImportOne(Put("proj/.mcp.json", kServers));
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(secrets_->GetStore().SetSyncEnabled("files.ROOT_DIR", true));  // may travel
  const std::string want = JsonTree(root_ + "/proj/.mcp.json");

  // Missing: the file holds only mcpServers. Empty: the same.
  const std::string missing = root_ + "/u1/.claude.json";
  ASSERT_FALSE(a_.Export(ctx_, *store_, id, missing));
  EXPECT_EQ(JsonTree(missing), want);
  const std::string empty = Put("u2/.claude.json", "");
  ASSERT_FALSE(a_.Export(ctx_, *store_, id, empty));
  EXPECT_EQ(JsonTree(empty), want);

  // Not JSON, or not an object: refused, untouched.
  for (const char* bad : {"{\"numStartups\": ", "null", "[1]"}) {
    SCOPED_TRACE(bad);
    const std::string path = Put("u3/.claude.json", bad);
    base::Error err = a_.Export(ctx_, *store_, id, path);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                HasSubstr("claudecode: ~/.claude.json unparseable, refusing to rewrite: "));
    EXPECT_EQ(ReadFileOrDie(path), bad);
  }
}

TEST_F(ClaudeToolTest, ProjectFilesScopeAndTracking) {
  // A folder that is not a repository: still that folder's project artifact, never a global one
  // (it would replace the servers of ~/.claude.json and Codex's config.toml).
  const std::string adhoc = ImportOne(Put("adhoc/.mcp.json", kServers));
  auto art = store_->ReadArtifact(tcf::kKindTool, adhoc);
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Scope, tcf::kScopeProject);
  ASSERT_TRUE(art->Project.has_value());
  EXPECT_EQ(art->Project->Path, root_ + "/adhoc");
  EXPECT_EQ(art->Project->VCS, "none");

  // A tracked .mcp.json never receives expanded secrets; an untracked one does.
  const std::string mcp = Put("repo/.mcp.json", kServers);
  // The file is only staged, not committed: being in git's index is enough to count as tracked.
  ASSERT_EQ(RunCommand("cd '" + root_ + "/repo' && git init -q && git add .mcp.json"), 0);
  const std::string id = ImportOne(mcp);
  art = store_->ReadArtifact(tcf::kKindTool, id);
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->Scope, tcf::kScopeProject);
  // Different content from what the export would write, so that the check below can tell a refused
  // export from one that wrote the file.
  Put("repo/.mcp.json", "{}");
  base::Error err = a_.Export(ctx_, *store_, id, mcp);
  EXPECT_TRUE(base::Is(err, ErrTrackedProjectMCP)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(mcp), "{}");
  // --cached takes the file out of the index and leaves it on disk. -f is needed because the
  // staged text differs from the file, now {}, and there is no commit that holds it; git would
  // otherwise refuse.
  ASSERT_EQ(RunCommand("cd '" + root_ + "/repo' && git rm -q -f --cached .mcp.json"), 0);
  ASSERT_FALSE(a_.Export(ctx_, *store_, id, mcp));
  // No blank after the colon: a .mcp.json is written compactly, unlike the indented user
  // configuration.
  EXPECT_THAT(ReadFileOrDie(mcp), HasSubstr("\"ROOT_DIR\":\"/data\""));
}

TEST_F(ClaudeToolTest, UserConfigWithoutServersIsPassedOverUntilTracked) {
  const std::string cfg = Put("home/.claude.json", R"({"numStartups": 1})");
  auto none = a_.Import(ctx_, *store_, cfg);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  Put("home/.claude.json", kServers);
  const std::string id = ImportOne(cfg);
  ASSERT_FALSE(id.empty());
  Put("home/.claude.json", R"({"numStartups": 2})");
  // The file has no servers again, but it now belongs to an artifact. The import keeps the ID and
  // records the empty set as a second event, so the removal is not lost.
  EXPECT_EQ(ImportOne(cfg), id);
  auto evs = Events(tcf::kKindTool, id);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_THAT(evs[1].Payload.Bytes, HasSubstr(R"({\"servers\":{}})"));
}

TEST_F(ClaudeToolTest, ExportAndImportFailures) {
  const std::string id = ImportOne(Put("proj/.mcp.json", kServers));
  ASSERT_FALSE(id.empty());

  // A deleted secret: the export fails and writes nothing.
  const std::string dest = Put("d/.claude.json", R"({"a": 1})");
  ASSERT_FALSE(secrets_->Delete(id, "files.ROOT_DIR"));
  base::Error err = a_.Export(ctx_, *store_, id, dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "claudecode: mcp: missing secrets: [files.ROOT_DIR]");
  EXPECT_EQ(ReadFileOrDie(dest), R"({"a": 1})");

  // A tool artifact of an older payload format: the migration error.
  tcf::Artifact old;
  // Written straight into the store, since an import would produce the current format and never
  // reach the migration error.
  old.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
  old.ArtifactID = "old-tool";
  old.Kind = tcf::kKindTool;
  old.Scope = tcf::kScopeGlobal;
  old.Name = ".mcp.json";
  ASSERT_FALSE(store_->WriteArtifact(old));
  tcf::Event ev = NewAdapterEvent("old-tool", tcf::kEventTypeCreate, ImportTime(), "dev-1",
                                  "claude-code", "0.1", "",
                                  *tcf::EncodePayload(tcf::ToolPayload{"mcp.json", "{}"}), "");
  ASSERT_FALSE(store_->AppendEvent(tcf::kKindTool, ev));
  err = a_.Export(ctx_, *store_, "old-tool", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "claudecode: tool artifact old-tool has Format \"mcp.json\" (expected "
            "\"tcf.mcp.v1\") — re-import the source file to migrate (an earlier version changed "
            "the canonical tool format)");

  // A secret store that fails for a new file: no tool artifact stays behind.
  a_.SecretsStore = std::make_shared<secrets::AdapterViews>(secrets::Store(Put("blocked", "x")));
  // The secret store's folder is the path of a regular file, so no value can be written below it
  // and the import fails on saving ROOT_DIR.
  auto failed = a_.Import(ctx_, *store_, Put("other/.mcp.json", kServers));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("claudecode: secrets: "));
  auto tools = store_->ListArtifacts(tcf::kKindTool);
  ASSERT_TRUE(tools.has_value());
  // Compared by source path because the artifacts of the earlier steps are still in the list.
  for (const auto& t : *tools) EXPECT_NE(t.SourcePath, root_ + "/other/.mcp.json");

  a_.SecretsStore.reset();
  auto no_store = a_.Import(ctx_, *store_, root_ + "/proj/.mcp.json");
  ASSERT_FALSE(no_store.has_value());
  EXPECT_EQ(no_store.error().Message(),
            "claudecode: ImportTool requires a SecretsStore (call New() or set "
            "Adapter.SecretsStore)");
  EXPECT_EQ(a_.Export(ctx_, *store_, id, dest).Message(),
            "claudecode: ExportTool requires a SecretsStore");
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
