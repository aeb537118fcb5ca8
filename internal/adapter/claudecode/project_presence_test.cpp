/*
 * Checks how project folders and their last activity are gathered from transcripts and desktop
 * records, using real files below a temporary directory. The fixture points an Adapter at a home
 * and a catalog there; tests write files first and then call ProjectDirs or FirstSessionMetadata.
 * One test counts the bytes the process reads to show that unchanged transcripts stay unopened,
 * also for a second Adapter that shares the saved memory. The last one exercises the merge rule on
 * a bare map.
 */
#include "internal/adapter/claudecode/project_presence.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using torvelin::testing::WriteFileOrDie;

class ProjectPresenceTest : public ::testing::Test {
 protected:
  // Home and catalog both lie below the temporary directory, so the files a test writes decide
  // what ProjectDirs finds.
  void SetUp() override {
    root_ = torvelin::testing::RealPath(tmp_.path());
    a_.HomeDir = root_ + "/home";
    a_.DesktopSessionRoots = std::vector<std::string>{root_ + "/catalog"};
  }
  void Put(const std::string& path, const std::string& data) {
    // MkdirAll returns an error value that is false on success. A failed ASSERT here leaves only
    // this helper, not the test that called it.
    ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    WriteFileOrDie(path, data);
  }
  void Session(const std::string& folder, const std::string& name, const std::string& lines) {
    Put(a_.HomeDir + "/.claude/projects/" + folder + "/" + name, lines);
  }
  // Turns the result into a map by path and fails if a path comes twice, which a plain map would
  // hide. A failed call is recorded and yields an empty map.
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
  // Dereferences without a check, so it is only for valid literals.
  static base::Time T(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }
  torvelin::testing::TempDir tmp_;
  std::string root_;
  Adapter a_;
};

// In "-a" the summary line supplies the session id s1 but no directory. The line with the
// unreadable timestamp and the one that is not JSON are skipped, and the fourth supplies "/a"
// while s1, seen first, is kept over s9.
TEST_F(ProjectPresenceTest, FirstLineWithAWorkingDirectory) {
  Session("-a", "1.jsonl",
          "{\"type\":\"summary\",\"sessionId\":\"s1\"}\n"
          "{\"cwd\":\"/bad-time\",\"timestamp\":\"yesterday\"}\n"
          "not json\n"
          "{\"cwd\":\"/a\",\"sessionId\":\"s9\",\"timestamp\":\"2026-01-02T03:04:05Z\"}\n");
  Session("-none", "1.jsonl", "{\"type\":\"summary\"}\n");
  // Carries a directory but lacks the ".jsonl" extension, so "-none" adds no project.
  Session("-none", "notes.txt", "{\"cwd\":\"/ignored\"}\n");
  Session("-b", "1.jsonl", "{\"cwd\":\"/same\",\"timestamp\":\"2026-01-01T00:00:00Z\"}\n");
  // Two folders name "/same"; the March sighting must win over the January one.
  Session("-c", "1.jsonl", "{\"cwd\":\"/same\",\"timestamp\":\"2026-03-01T00:00:00Z\"}\n");
  // A line ending in "\r\n" and without a timestamp still counts, with a zero time.
  Session("-d", "1.jsonl", "{\"cwd\":\"/no-time\"}\r\n");

  ClaudeSessionMetadata meta = FirstSessionMetadata(a_.HomeDir + "/.claude/projects/-a");
  EXPECT_EQ(meta.Cwd, "/a");
  EXPECT_EQ(meta.SessionID, "s1");
  auto got = Presence();
  // Five folders give three projects: "/a", "/same" once, and "/no-time".
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got["/a"].Equal(T("2026-01-02T03:04:05Z")));
  EXPECT_TRUE(got["/same"].Equal(T("2026-03-01T00:00:00Z")));
  EXPECT_TRUE(got["/no-time"].IsZero());
}

// The harvest walks every session folder each time: a transcript whose stamp is unchanged since
// it was read is not opened again, in this run or after a restart; a changed one is read.
TEST_F(ProjectPresenceTest, AHarvestWithNothingChangedOpensNoTranscript) {
  // Makes each transcript larger than the 4096 bytes per file that the read checks below ask for.
  const std::string padding(6000, 'x');
  auto transcript = [&](int i, const std::string& cwd) {
    const std::string path = a_.HomeDir + "/.claude/projects/-p" + std::to_string(i) + "/1.jsonl";
    Put(path, "{\"cwd\":\"" + cwd + "\",\"timestamp\":\"2026-01-02T03:04:05Z\"}\n{\"pad\":\"" +
                  padding + "\"}\n");
    // Settled: older than a write in the same tick of the file system's clock could be.
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 10;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  };
  for (int i = 0; i < 6; ++i) transcript(i, "/w/" + std::to_string(i));
  const std::string kept = root_ + "/presence.json";
  a_.KeepPresenceMemoryIn(kept);
  // Reading the counter may itself add to it; two readings in a row measure that cost, which
  // harvest subtracts.
  const int64_t probe = [] {
    const int64_t before = torvelin::testing::ProcessBytesRead();
    return torvelin::testing::ProcessBytesRead() - before;
  }();
  auto harvest = [&](Adapter& a, int64_t* read) {
    const int64_t before = torvelin::testing::ProcessBytesRead();
    auto got = a.ProjectDirs();
    *read = torvelin::testing::ProcessBytesRead() - before - probe;
    std::set<std::string> paths;
    for (const auto& p : got.value_or(std::vector<ProjectPresence>{})) paths.insert(p.Path);
    return paths;
  };
  int64_t read = 0;
  EXPECT_EQ(harvest(a_, &read).size(), 6u);
  // The first walk has learnt nothing yet, so all six files are read: at least 24576 bytes.
  EXPECT_GE(read, 6 * 4096);
  EXPECT_EQ(harvest(a_, &read).size(), 6u);
  EXPECT_LT(read, 64);

  // The new directory name is four characters longer, so the size changes too.
  transcript(2, "/w/moved");
  auto got = harvest(a_, &read);
  EXPECT_TRUE(got.contains("/w/moved"));
  EXPECT_FALSE(got.contains("/w/2"));
  EXPECT_GE(read, 4096);
  // The bound is 12400 bytes, while reading all six again would take over 36000.
  EXPECT_LT(read, 2 * 6200);

  // Shares only the folders and the saved memory file with the first adapter, so the low read
  // count must come from what was stored on disk.
  Adapter restarted;
  restarted.HomeDir = a_.HomeDir;
  restarted.DesktopSessionRoots = a_.DesktopSessionRoots;
  restarted.KeepPresenceMemoryIn(kept);
  EXPECT_EQ(harvest(restarted, &read), got);
  EXPECT_LT(read, 64);
}

// The first record's cliSessionId ties it to the transcript s1, so its origin "/proj/./x/",
// cleaned to "/proj/x", replaces the transcript's "/proj/x/wt" and one entry remains. Its
// 1893456000000 milliseconds are 1893456000 seconds, later than the transcript's time. The record
// with a relative directory adds nothing.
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
  // The missing folder lists as empty, so the call still succeeds with the record's own entry.
  got = Presence();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("/proj/x"));
}

// Starting at 10, a sighting at 5 changes nothing and one at 20 replaces the entry.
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
