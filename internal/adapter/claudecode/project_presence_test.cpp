#include "internal/adapter/claudecode/project_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using torvelin::testing::WriteFileOrDie;

class ProjectPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = torvelin::testing::RealPath(tmp_.path());
    a_.HomeDir = root_ + "/home";
    a_.DesktopSessionRoots = std::vector<std::string>{root_ + "/catalog"};
  }
  void Put(const std::string& path, const std::string& data) {
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    WriteFileOrDie(path, data);
  }
  void Session(const std::string& folder, const std::string& name, const std::string& lines) {
    Put(a_.HomeDir + "/.claude/projects/" + folder + "/" + name, lines);
  }
  std::map<std::string, base::Time> Presence() {
    auto got = a_.ProjectDirs();
    EXPECT_TRUE(got);
    std::map<std::string, base::Time> out;
    for (const auto& p : got.value_or(std::vector<ProjectPresence>{})) {
      EXPECT_FALSE(out.contains(p.Path)) << p.Path;
      out[p.Path] = p.LastActive;
    }
    return out;
  }
  static base::Time T(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
  torvelin::testing::TempDir tmp_;
  std::string root_;
  Adapter a_;
};

TEST_F(ProjectPresenceTest, FirstLineWithAWorkingDirectory) {
  Session("-a", "1.jsonl",
          "{\"type\":\"summary\",\"sessionId\":\"s1\"}\n"
          "{\"cwd\":\"/bad-time\",\"timestamp\":\"yesterday\"}\n"
          "not json\n"
          "{\"cwd\":\"/a\",\"sessionId\":\"s9\",\"timestamp\":\"2026-01-02T03:04:05Z\"}\n");
  Session("-none", "1.jsonl", "{\"type\":\"summary\"}\n");
  Session("-none", "notes.txt", "{\"cwd\":\"/ignored\"}\n");
  Session("-b", "1.jsonl", "{\"cwd\":\"/same\",\"timestamp\":\"2026-01-01T00:00:00Z\"}\n");
  Session("-c", "1.jsonl", "{\"cwd\":\"/same\",\"timestamp\":\"2026-03-01T00:00:00Z\"}\n");
  Session("-d", "1.jsonl", "{\"cwd\":\"/no-time\"}\r\n");

  ClaudeSessionMetadata meta = FirstSessionMetadata(a_.HomeDir + "/.claude/projects/-a");
  EXPECT_EQ(meta.Cwd, "/a");
  EXPECT_EQ(meta.SessionID, "s1");
  auto got = Presence();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got["/a"].Equal(T("2026-01-02T03:04:05Z")));
  EXPECT_TRUE(got["/same"].Equal(T("2026-03-01T00:00:00Z")));
  EXPECT_TRUE(got["/no-time"].IsZero());
}

TEST_F(ProjectPresenceTest, DesktopRecordsAndTheirSessions) {
  Put(root_ + "/catalog/local_1.json",
      R"({"sessionId":"local_1","cliSessionId":"s1","originCwd":"/proj/./x/","cwd":"/proj/x/wt",)"
      R"("lastActivityAt":1893456000000})");
  Put(root_ + "/catalog/local_2.json", R"({"sessionId":"local_2","cwd":"relative","createdAt":1})");
  Session("-proj-x-wt", "s1.jsonl",
          "{\"cwd\":\"/proj/x/wt\",\"sessionId\":\"s1\",\"timestamp\":\"2026-01-01T00:00:00Z\"}\n");
  auto got = Presence();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got["/proj/x"].Equal(base::Time::Unix(1893456000, 0)));

  // Without the projects folder only the catalog's folders remain.
  std::filesystem::remove_all(a_.HomeDir + "/.claude/projects");
  got = Presence();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("/proj/x"));
}

TEST(ClaudeProjectPresence, LaterSightingWinsEqualKeepsTheFirst) {
  std::map<std::string, ProjectPresence> m;
  AddClaudeProjectPresence(m, "/p", base::Time::Unix(10, 0));
  AddClaudeProjectPresence(m, "/p", base::Time::Unix(5, 0));
  EXPECT_TRUE(m["/p"].LastActive.Equal(base::Time::Unix(10, 0)));
  AddClaudeProjectPresence(m, "/p", base::Time::Unix(20, 0));
  EXPECT_TRUE(m["/p"].LastActive.Equal(base::Time::Unix(20, 0)));
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
