// The sync bases file written behind the changes: what is set reaches the file (the last text of
// each path, never an earlier one over it), a pair held apart is in the file when its call
// returns, and a write that fails is told.

#include "internal/sync/sync_bases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

using torvelin::testing::TempDir;

SyncBases::Entry Text(const std::string& content) {
  return {content, "", "skills", "artifact-" + content};
}

TEST(SyncBasesTest, ChangesFromManyImportsAllReachTheFile) {
  TempDir dir;
  const std::string file = dir.Join(kSyncBasesFile);
  constexpr int kThreads = 4;
  constexpr int kPaths = 150;
  auto path_of = [](int t, int i) {
    return "/home/u/.claude/skills/s" + std::to_string(t * 1000 + i);
  };
  {
    SyncBases bases(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPaths; ++i) {
          // Each path twice: the file must end with the second text.
          EXPECT_FALSE(bases.SetBase(path_of(t, i), Text("first")));
          EXPECT_FALSE(bases.SetBase(path_of(t, i), Text("second " + std::to_string(i))));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(bases.Flush());
    SyncBases read(file);
    ASSERT_FALSE(read.Load());
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPaths; ++i) {
        auto b = read.Base(path_of(t, i));
        ASSERT_TRUE(b) << path_of(t, i);
        EXPECT_EQ(b->Content, "second " + std::to_string(i));
      }
    }

    // A pair held apart is in the file as the call returns, with no flush.
    ASSERT_FALSE(bases.SetPairConflict("a", "b", "a"));
    SyncBases now(file);
    ASSERT_FALSE(now.Load());
    EXPECT_EQ(now.PairMembers("a"), (std::vector<std::string>{"a", "b"}));

    // Set last, flushed by nobody: the engine going away writes it.
    EXPECT_FALSE(bases.SetBase("/home/u/.codex/AGENTS.md", Text("at close")));
  }
  SyncBases after(file);
  ASSERT_FALSE(after.Load());
  ASSERT_TRUE(after.Base("/home/u/.codex/AGENTS.md"));
  EXPECT_EQ(after.Base("/home/u/.codex/AGENTS.md")->Content, "at close");
  EXPECT_EQ(after.PairMembers("a"), (std::vector<std::string>{"a", "b"}));
}

// A storm of imports, each setting its file's base a moment after the one before, costs about one
// write of the whole table a second (each write encodes every skill's text), and the last change
// still reaches the file; a flush writes at once.
TEST(SyncBasesTest, AStormIsWrittenAboutOnceASecond) {
  TempDir dir;
  const std::string file = dir.Join(kSyncBasesFile);
  SyncBases bases(file);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kChanges = 60;
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_FALSE(bases.SetBase("/home/u/.claude/skills/s" + std::to_string(i) + "/SKILL.md",
                               Text(std::to_string(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t during = bases.Writes();
  // One write a second, and one begun before the first second ended.
  EXPECT_LE(during, static_cast<uint64_t>(seconds) + 2) << "over " << seconds << " s";
  ASSERT_FALSE(bases.Flush());
  EXPECT_LE(bases.Writes(), during + 1);
  SyncBases read(file);
  ASSERT_FALSE(read.Load());
  for (int i = 0; i < kChanges; ++i) {
    auto b = read.Base("/home/u/.claude/skills/s" + std::to_string(i) + "/SKILL.md");
    ASSERT_TRUE(b) << i;
    EXPECT_EQ(b->Content, std::to_string(i));
  }
}

TEST(SyncBasesTest, AFailedWriteIsTold) {
  TempDir dir;
  SyncBases bases(dir.Join(std::string("missing/") + kSyncBasesFile));
  (void)bases.SetBase("/home/u/CLAUDE.md", Text("text"));
  EXPECT_TRUE(bases.Flush());
  // The next change is reported with the error of the write before it.
  EXPECT_TRUE(bases.SetBase("/home/u/CLAUDE.md", Text("other")));
  EXPECT_TRUE(bases.Base("/home/u/CLAUDE.md"));
}

}  // namespace
TEST(SyncBasesTest, ReadOnFirstUseKeepsWhatTheFileHeld) {
  TempDir dir;
  const std::string file = dir.Join(kSyncBasesFile);
  {
    SyncBases bases(file);
    ASSERT_FALSE(bases.SetBase("/home/u/CLAUDE.md", Text("kept")));
    ASSERT_FALSE(bases.SetPairConflict("a", "b", "a"));
  }
  {
    // The first call is a change: the table it writes still holds what the file held.
    SyncBases bases(file);
    int failures = 0;
    bases.LoadOnFirstUse([&](const base::Error&) { ++failures; });
    ASSERT_FALSE(bases.SetBase("/home/u/.codex/AGENTS.md", Text("new")));
    ASSERT_FALSE(bases.Flush());
    EXPECT_EQ(failures, 0);
  }
  SyncBases read(file);
  ASSERT_FALSE(read.Load());
  ASSERT_TRUE(read.Base("/home/u/CLAUDE.md"));
  EXPECT_EQ(read.Base("/home/u/CLAUDE.md")->Content, "kept");
  ASSERT_TRUE(read.Base("/home/u/.codex/AGENTS.md"));
  EXPECT_EQ(read.PairMembers("a"), (std::vector<std::string>{"a", "b"}));

  // Read only when asked: a table that does not decode is told then, once, and counts as empty.
  SyncBases late(file);
  int failures = 0;
  late.LoadOnFirstUse([&](const base::Error&) { ++failures; });
  std::ofstream(file, std::ios::trunc) << "{cut";
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(late.PairConflict("a"));
  EXPECT_FALSE(late.Base("/home/u/CLAUDE.md"));
  EXPECT_EQ(failures, 1);
}

}  // namespace torvelin::syncd
