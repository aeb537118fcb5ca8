#include "internal/adapter/codex/backup_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

TEST(BackupRules, MachineStateIsMatchedByWholeNamesBelowTheHome) {
  EXPECT_TRUE(MachineStateRelativePathExcluded("sqlite/logs_2.sqlite-wal"));
  EXPECT_TRUE(MachineStateRelativePathExcluded("plugins/cache/x"));
  EXPECT_FALSE(MachineStateRelativePathExcluded("plugins/cachex"));
  EXPECT_FALSE(MachineStateRelativePathExcluded("/auth.json"));
  EXPECT_FALSE(MachineStateRelativePathExcluded("../auth.json"));
}

// The file at path holds text, in place (the same file), modified at mtime.
void Rewrite(const std::string& path, const std::string& text, const timespec& mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileOrDie(path, text);
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A rollout classified before is not opened again while its stamp is as it was, after a restart
// too: each case makes rollout a internal at the same size, its stamp changed as the case says.
TEST(BackupRules, ARolloutUnchangedSinceItWasClassifiedIsNotOpenedAgain) {
  TempDir tmp;
  const std::string root = tmp.Join(".codex"), memory = tmp.Join("internal.json");
  const std::string day = root + "/sessions/2026/01/02";
  const std::string a = day + "/rollout-a.jsonl", b = day + "/rollout-b.jsonl";
  auto meta = [](const char* source) {
    return std::string(R"({"type":"session_meta","payload":{"id":"s","thread_source":")") + source +
           "\"}}\n";
  };
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  Rewrite(b, meta("subagent"), hour_ago);
  struct Case {
    const char* Name;
    bool Settled;  // modified well before the walk that read it (else just before)
    int64_t Later;
    bool Grown, Replaced;
    std::vector<std::string> Internal;  // what the next walk finds
  };
  const Case cases[] = {
      {"unchanged", true, 0, false, false, {b}},
      {"modified", true, 1, false, false, {a, b}},
      {"grown", true, 0, true, false, {a, b}},
      {"replaced", true, 0, false, true, {a, b}},
      {"written in the tick of the read", false, 0, false, false, {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    timespec stamp = hour_ago;
    if (!c.Settled) {
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &stamp), 0);
    }
    Rewrite(a, meta("user-cli"), stamp);
    KeepInternalSessionsIn(memory);
    EXPECT_EQ(InternalSessionPaths(root), std::vector<std::string>{b});
    const std::string text = meta("subagent") + (c.Grown ? "\n" : "");
    stamp.tv_sec += c.Later;
    if (c.Replaced) {
      Rewrite(day + "/next", text, stamp);
      ASSERT_EQ(::rename((day + "/next").c_str(), a.c_str()), 0);
    } else {
      Rewrite(a, text, stamp);
    }
    EXPECT_EQ(InternalSessionPaths(root), c.Internal);  // the same run
    KeepInternalSessionsIn(memory);
    EXPECT_EQ(InternalSessionPaths(root), c.Internal);  // the next start
  }
  KeepInternalSessionsIn("");
}

}  // namespace
}  // namespace torvelin::adapter::codex
