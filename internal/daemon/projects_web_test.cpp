/*
 * Checks which memories ProjectMemoryFiles gives for one project, and in what order, by writing
 * records and their event logs into a fixture store. Six memories are set up, of which two
 * qualify; each of the others misses for a different reason.
 */
#include "internal/daemon/projects_web.h"

#include <gtest/gtest.h>

#include "internal/adapter/payload_codecs.h"
#include "internal/daemon/web_store_fixture_test_util.h"

namespace torvelin::daemon {
namespace {

using testutil::WebStore;

TEST(ProjectMemoryFilesTest, TheProjectsLiveMemoriesByName) {
  WebStore ws;
  // Writes one memory record and its log: the first text becomes a create event and later ones
  // updates, so the last text is the expected content. An empty project leaves the scope as the
  // fixture made it.
  auto memory = [&](int n, const std::string& name, const std::string& project, bool tombstoned,
                    const std::vector<std::string>& texts) {
    tcf::Artifact a = ws.Record(tcf::kKindMemory, n, name, "/srv/" + name, n);
    if (!project.empty()) {
      a.Scope = tcf::kScopeProject;
      a.Project = project::ProjectInfo{project, "/srv", "git", false};
    }
    a.SyncedAgents = {"codex"};
    ws.Write(a);
    for (size_t i = 0; i < texts.size(); ++i) {
      ws.Append(tcf::kKindMemory, a, i == 0 ? "create" : "update", n, "dev", "claude-code",
                *adapter::EncodeMarkdownMemory(texts[i]));
    }
    // The deletion is written as a redaction event only; the record itself is not changed here, so
    // the replay has to notice it.
    if (tombstoned) ws.Append(tcf::kKindMemory, a, tcf::kEventTypeRedaction, n, "dev", "codex");
  };
  memory(1, "b.md", "codehost/team/app", false, {"# b\n", "# b, later\n"});
  memory(2, "a.md", "codehost/team/app", false, {"# a\n"});
  memory(3, "gone.md", "codehost/team/app", true, {"# gone\n"});
  memory(4, "empty.md", "codehost/team/app", false, {});  // no log to replay
  memory(5, "other.md", "codehost/team/other", false, {"# other\n"});
  memory(6, "global.md", "", false, {"# global\n"});

  auto files = ProjectMemoryFiles(ws.Store, "codehost/team/app");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "a.md");
  EXPECT_EQ((*files)[0].Content, "# a\n");
  EXPECT_EQ((*files)[1].Name, "b.md");
  EXPECT_EQ((*files)[1].SourcePath, "/srv/b.md");
  EXPECT_EQ((*files)[1].Content, "# b, later\n");
  EXPECT_EQ((*files)[1].SyncedAgents, std::vector<std::string>{"codex"});
  EXPECT_TRUE(ProjectMemoryFiles(ws.Store, "codehost/team").value().empty()) << "IDs match exactly";
}

}  // namespace
}  // namespace torvelin::daemon
