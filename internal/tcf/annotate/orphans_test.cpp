/*
 * Checks the orphan marks through the records loaded back, the bytes on disk and the presence of
 * the file, which must vanish with its last agent. Marks are set with MarkOrphan, and files are
 * then overwritten by hand where a case needs content that MarkOrphan would not write. The last
 * two cases race threads and then processes on one record, using distinct agent names so that the
 * final set does not depend on timing.
 */
#include "internal/tcf/annotate/orphans.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

// True for a directory as well; any failure of stat counts as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class Orphans : public testutil::StoreFixture {
 protected:
  std::string OrphanPath(const std::string& id) { return Path("orphans/" + id + ".json"); }

  // Hands back a copy, so callers may index ByAgent with [] without touching the stored record. A
  // failed load is reported and gives an empty record.
  OrphanRecord Load(const std::string& id) {
    auto rec = LoadOrphanRecord(GetStore(), id);
    EXPECT_TRUE(rec) << rec.error().Message();
    return rec ? *rec : OrphanRecord{};
  }

  // Takes the IDs from the records' contents, not from file names; the two agree in the cases that
  // use it.
  static std::vector<std::string> IDs(const OrphanListing& listing) {
    std::vector<std::string> ids;
    for (const OrphanRecord& r : listing.Records) ids.push_back(r.ArtifactID);
    return ids;
  }
};

TEST_F(Orphans, MarkWritesOneEntryPerAgent) {
  const std::string id = NewID();
  const base::Time before = base::RealClock().Now();
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindSkill, id, "codex", "/old/path"));
  const base::Time first = Load(id).ByAgent["codex"].DetectedAt;
  // The whole entry is replaced, not merged: the empty path given here wipes out "/old/path".
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindSkill, id, "codex", ""));
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindSkill, id, "claude-code", "/p/skill.md"));

  OrphanRecord rec = Load(id);
  EXPECT_EQ(rec.ArtifactID, id);
  EXPECT_EQ(rec.Kind, "skill");
  ASSERT_EQ(rec.ByAgent.size(), 2u);
  const OrphanEntry& codex = rec.ByAgent["codex"];
  // Stated as "not before" instead of "after", since two clock readings close together may be
  // equal.
  EXPECT_FALSE(first.Before(before));
  EXPECT_FALSE(codex.DetectedAt.Before(first)) << "the later mark replaces the earlier one";
  EXPECT_EQ(codex.DetectedAt.Offset(), 0);
  EXPECT_EQ(codex.NativePath, "");

  // Agents sorted; an empty native path leaves its key out; no final line feed.
  const OrphanEntry& claude = rec.ByAgent["claude-code"];
  // The expected times are formatted from the loaded record, as they differ on each run; what is
  // pinned down is the layout, the key order and the time format.
  EXPECT_EQ(ReadFileOrDie(OrphanPath(id)),
            fmt::format(R"({{
  "artifactId": "{}",
  "kind": "skill",
  "byAgent": {{
    "claude-code": {{
      "detectedAt": "{}",
      "nativePath": "/p/skill.md"
    }},
    "codex": {{
      "detectedAt": "{}"
    }}
  }}
}})",
                        id, base::FormatRFC3339Nano(claude.DetectedAt),
                        base::FormatRFC3339Nano(codex.DetectedAt)));
}

TEST_F(Orphans, MarkWritesTheRequestedIdentityOverWhatTheFileSaid) {
  const std::string id = NewID();
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindTool, id, "a", ""));
  WriteFileOrDie(OrphanPath(id),
                 R"({"artifactId": "elsewhere", "kind": "memory", "byAgent": null})");
  OrphanRecord odd = Load(id);
  EXPECT_EQ(odd.ArtifactID, "elsewhere");
  EXPECT_TRUE(odd.ByAgent.empty());

  // MarkOrphan must set the ID and kind again before writing, because the path comes from the
  // record's ArtifactID. Otherwise this mark would go to orphans/elsewhere.json.
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindTool, id, "b", ""));
  OrphanRecord rec = Load(id);
  EXPECT_EQ(rec.ArtifactID, id);
  EXPECT_EQ(rec.Kind, "tool");
  // Only b is left: the null byAgent written by hand had already discarded the mark of a.
  EXPECT_EQ(rec.ByAgent.size(), 1u);
  EXPECT_FALSE(FileExists(OrphanPath("elsewhere")));
}

TEST_F(Orphans, ClearRemovesEntriesAndTheFileWithTheLast) {
  const std::string id = NewID();
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, id, "a", "/x"));
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, id, "b", ""));
  const std::string two = ReadFileOrDie(OrphanPath(id));

  // Erasing an unknown agent changes nothing, but the record still has two agents and is written
  // again, with the same bytes.
  ASSERT_FALSE(ClearOrphan(GetStore(), id, "nobody"));
  EXPECT_EQ(ReadFileOrDie(OrphanPath(id)), two);
  ASSERT_FALSE(ClearOrphan(GetStore(), id, "a"));
  OrphanRecord rec = Load(id);
  EXPECT_EQ(rec.ByAgent.count("a"), 0u);
  EXPECT_EQ(rec.ByAgent.count("b"), 1u);
  EXPECT_EQ(rec.Kind, "memory");
  ASSERT_FALSE(ClearOrphan(GetStore(), id, "b"));
  EXPECT_FALSE(FileExists(OrphanPath(id)));

  // Nothing to clear: no error, no file.
  const std::string none = NewID();
  // With no record there is no kind to lock by, so the clear runs without the artifact lock. It
  // finds no agents and goes on to delete a file that does not exist, which counts as success.
  ASSERT_FALSE(ClearOrphan(GetStore(), none, "a"));
  EXPECT_FALSE(FileExists(OrphanPath(none)));
  EXPECT_FALSE(DeleteOrphanRecord(GetStore(), none));
}

TEST_F(Orphans, ListSortsByIDAndKeepsRecordsBeforeABrokenOne) {
  OrphanListing empty = ListOrphans(GetStore());
  EXPECT_FALSE(empty.Err) << empty.Err.Message();
  EXPECT_TRUE(empty.Records.empty());

  // Marked in the order b, a, so that the order a, b below can only come from the listing's own
  // sort.
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, "b", "x", ""));
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, "a", "x", ""));
  // The name has the right suffix, but directories are skipped; notes.txt is a file and is skipped
  // for its suffix.
  ASSERT_EQ(::mkdir(Path("orphans/folder.json").c_str(), 0700), 0);
  WriteFileOrDie(Path("orphans/notes.txt"), "ignored");
  OrphanListing two = ListOrphans(GetStore());
  EXPECT_FALSE(two.Err) << two.Err.Message();
  EXPECT_EQ(IDs(two), (std::vector<std::string>{"a", "b"}));

  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, "d", "x", ""));
  // Sorted, the IDs are a, b, c, d. The listing stops at the broken c, so a and b are kept and the
  // sound record d is never loaded.
  WriteFileOrDie(Path("orphans/c.json"), "{oops");
  OrphanListing partial = ListOrphans(GetStore());
  ASSERT_TRUE(partial.Err);
  EXPECT_TRUE(partial.Err.Message().starts_with("tcf: parse orphan record: "))
      << partial.Err.Message();
  EXPECT_EQ(IDs(partial), (std::vector<std::string>{"a", "b"}));

  WriteFileOrDie(Path("orphans/c.json"), std::string(kMaxOrphanRecordBytes + 1, ' '));
  auto big = LoadOrphanRecord(GetStore(), "c");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "tcf: read orphan record: tcf: private sidecar exceeds limit");
}

TEST_F(Orphans, ConcurrentMarksOfOneArtifactLoseNothing) {
  const std::string id = NewID();
  constexpr int kAgents = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      base::Error err = MarkOrphan(GetStore(), kKindMemory, id, "agent-" + std::to_string(i), "");
      EXPECT_FALSE(err) << err.Message();
    });
  }
  for (std::thread& th : threads) th.join();
  // One entry per thread. Each mark rewrites the whole file, so a missing agent would mean that
  // two marks had started from the same old record.
  EXPECT_EQ(Load(id).ByAgent.size(), static_cast<size_t>(kAgents));
}

// Two processes, each with its own Store, marking and clearing agents of one artifact: the record
// changes exclude each other through the artifact's log lock, as record updates do.
TEST_F(Orphans, TwoProcessesLoseNoMark) {
  // Must be the kind used for the marks below, as the lock is chosen by kind and ID. ClearOrphan
  // takes the kind from the record, which holds "skill" by then because the same process has just
  // marked it.
  const std::string id = MakeArtifact(kKindSkill);
  constexpr int kEach = 100;
  ASSERT_TRUE(testutil::RunInChildren(2, [&](int p) {
    Store mine(root_);
    for (int i = 0; i < kEach; ++i) {
      const std::string agent = "p" + std::to_string(p) + "-" + std::to_string(i);
      // The reverse of a Result: a true Error is a failure, so the child gives up here.
      if (MarkOrphan(mine, kKindSkill, id, agent, "/x")) return false;
      // Every fourth mark is cleared again, so clears race with marks too.
      if (i % 4 == 3 && ClearOrphan(mine, id, agent)) return false;
    }
    return true;
  }));
  std::set<std::string> want;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // Leaves 75 agents per process, 150 in all. Since p0-0 and p1-0 are never cleared, a clear
      // does not empty the record and delete the file during the run.
      if (i % 4 != 3) want.insert("p" + std::to_string(p) + "-" + std::to_string(i));
    }
  }
  // Only the names are compared, because the detection times vary from run to run.
  std::set<std::string> got;
  for (const auto& [agent, entry] : Load(id).ByAgent) got.insert(agent);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace torvelin::tcf
