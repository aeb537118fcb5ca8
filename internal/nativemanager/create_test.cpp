/*
 * Drives the backup manager through a test home and checks both what it returns and what it leaves
 * on disk. The creation tests copy fixture agents for real, whereas the retention and deletion
 * tests plant bare manifests so that age and agent membership can be set exactly. Expected
 * identifiers rely on the manager's clock standing at 2026-01-01T00:00:00Z, so names made in one
 * test share a timestamp. Methods with the Locked suffix are called directly, since each test runs
 * on one thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"

namespace torvelin::nativemanager {
namespace {

namespace fs = std::filesystem;
using torvelin::testing::ReadFileOrDie;

// A snapshot directory with an unsigned manifest naming agents at second `at`.
void FakeSnapshot(const testutil::Home& h, const std::string& id, int at,
                  const std::vector<std::string>& agents) {
  std::string list;
  for (const std::string& a : agents) {
    if (!list.empty()) list += ",";
    // The roots list stays empty, so the manifest claims no files; agent A gets the single source
    // root /r/A.
    list += R"({"name":")" + a + R"(","sourceRoots":["/r/)" + a + R"("],"roots":[]})";
  }
  // The second is padded to two digits, so 5 becomes 00:00:05Z; keep it within 0 to 59. A larger
  // value makes a newer snapshot.
  testutil::WriteFile(
      h.Backups() + "/" + id + "/manifest.json",
      fmt::format(R"({{"createdAt":"2026-01-01T00:00:{:02d}Z","torvelinVersion":"v",)"
                  R"("agents":[{}],"auth":{{"algorithm":"","keyId":"","mac":""}}}})",
                  at, list));
}

TEST(Create, ManualSnapshotIsListedRecordedAndCancellable) {
  testutil::Home h;
  h.Agents = {h.Agent("claude-code", {{"CLAUDE.md", "memory"}}),
              h.Agent("codex", {{"AGENTS.md", "agents"}})};
  auto m = h.NewManager();
  SafetyState prior;
  // Starts codex with a failure at second 5 and an override at second 6, so that the checks below
  // can see both being cleared.
  prior["codex"] = SafetyRecord{
      "x", "", {}, "failed before", base::Time::Unix(5, 0), true, base::Time::Unix(6, 0)};
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(WriteNativeBackupSafetyState(m->SafetyPath(), prior));

  auto made = m->Create("manual", {"codex"});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_FALSE(made->RetentionErr);
  EXPECT_EQ(made->Backup.ID, "manual-codex-2026-01-01T00-00-00Z");
  EXPECT_EQ(made->Backup.Kind, "manual");
  EXPECT_EQ(made->Backup.Agents, std::vector<std::string>{"codex"});
  EXPECT_EQ(made->Backup.FileCount, 1);
  EXPECT_TRUE(nativebackup::VerifyAuthenticatedSnapshot(base::Background(), made->Backup.Path,
                                                        m->ManifestKeyPath(), true));
  // The backup replaces the record: failure, override and its times are gone.
  auto state = LoadNativeBackupSafetyState(m->SafetyPath());
  // The subscript would insert an empty record if codex were absent; the BackupID comparison that
  // follows catches that case.
  const SafetyRecord& r = (*state)["codex"];
  EXPECT_EQ(r.BackupID, made->Backup.ID);
  EXPECT_TRUE(r.LastError.empty());
  EXPECT_FALSE(r.Override);
  EXPECT_TRUE(r.LastFailureAt.IsZero());
  EXPECT_EQ(SafetyStatusFromRecord(false, h.Agents[1], r).State, "protected");

  // Same second, all agents: the name without segment; a second one gets the suffix.
  EXPECT_EQ(m->Create("", {})->Backup.ID, "manual-2026-01-01T00-00-00Z");
  // Another kind means another prefix, so this name does not collide with the manual one of the
  // same second.
  EXPECT_EQ(m->Create("scheduled", {})->Backup.ID, "scheduled-2026-01-01T00-00-00Z");
  // The empty kind above already took the plain manual name, so this call must move on to -02.
  EXPECT_EQ(m->Create("manual", {})->Backup.ID, "manual-2026-01-01T00-00-00Z-02");
  EXPECT_EQ(m->Create("pre-restore", {}).error().Message(),
            "unsupported backup kind \"pre-restore\"");

  // A cancelled copy leaves no directory behind.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Comparing the whole listing shows both that nothing was added and that the earlier snapshots
  // survived.
  const auto before = h.Snapshots();
  EXPECT_FALSE(m->CreateContext(ctx, "manual", {}).has_value());
  EXPECT_EQ(h.Snapshots(), before);
}

// A retention failure travels in RetentionErr beside a successful result, so a caller has to look
// at both.
TEST(Create, UndecodableRetentionReportsBesideTheNewSnapshot) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  base::CapturingLogger log;
  auto m = h.NewManager({}, &log);
  testutil::WriteFile(m->RetentionPath(), "{not json");
  auto made = m->Create("scheduled", {});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(made->RetentionErr);
  // No agent was requested, yet the name carries codex because it is the home's sole agent; with
  // two agents the test above gets no segment.
  EXPECT_EQ(made->Backup.ID, "scheduled-codex-2026-01-01T00-00-00Z");
  EXPECT_TRUE(fs::exists(made->Backup.Path + "/manifest.json"));
  EXPECT_EQ(log.Find("native backup retention failed; snapshot kept").size(), 1u);
}

TEST(Retention, KeepsPerAgentCountsAndLeavesOtherKindsAlone) {
  testutil::Home h;
  h.Agents = {AgentRoots{"A", {"/r/A"}, {}, {}}, AgentRoots{"B", {"/r/B"}, {}, {}}};
  auto m = h.NewManager();
  FakeSnapshot(h, "manual-s1", 40, {"A"});
  FakeSnapshot(h, "scheduled-s2", 30, {"A", "B"});
  FakeSnapshot(h, "manual-s3", 20, {"A"});
  FakeSnapshot(h, "manual-s4", 10, {"B"});
  // These two are the oldest snapshots of A, so they would be the first to go if their kinds
  // counted towards the limit.
  FakeSnapshot(h, "pre-sync-old", 1, {"A"});
  FakeSnapshot(h, "pre-restore-old", 2, {"A"});
  fs::create_directory(h.Backups() + "/manual-unreadable");
  // Newest first, A appears in s1, s2 and s3; with a limit of 2 the third goes. B has no limit in
  // this map and keeps s4, and the directory without a manifest stays too.
  ASSERT_FALSE(m->PruneRetainedHistoryLocked({{"A", 2}}));
  EXPECT_EQ(h.Snapshots(),
            (std::vector<std::string>{"manual-s1", "manual-s4", "manual-unreadable",
                                      "pre-restore-old", "pre-sync-old", "scheduled-s2"}));

  // Saving normalises the limits and prunes at once: 0 for A becomes 5, B keeps its 1, and the
  // unknown agent ghost is dropped.
  auto saved = m->SaveRetention(RetentionConfig{{{"A", 0}, {"B", 1}, {"ghost", 7}}});
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->PerAgent, (std::map<std::string, int>{{"A", 5}, {"B", 1}}));
  EXPECT_EQ(ReadFileOrDie(m->RetentionPath()),
            "{\n  \"perAgent\": {\n    \"A\": 5,\n    \"B\": 1\n  }\n}\n");
  // B keeps only s2 now; s4 goes.
  EXPECT_FALSE(fs::exists(h.Backups() + "/manual-s4"));
  EXPECT_EQ(m->LoadRetention()->PerAgent, (std::map<std::string, int>{{"A", 5}, {"B", 1}}));
}

TEST(Delete, RefusesUnknownIdsAndClearsEveryReference) {
  testutil::Home h;
  h.Agents = {AgentRoots{"A", {"/r/A"}, {}, {}}, AgentRoots{"B", {"/r/B"}, {}, {}}};
  auto m = h.NewManager();
  FakeSnapshot(h, "manual-shared", 5, {"A", "B"});
  FakeSnapshot(h, "manual-other", 6, {"A"});
  SafetyState state;
  // Both records name the same snapshot, so one deletion has to clear two references; A also
  // carries an override that must outlive it.
  state["A"] = SafetyRecord{"sa", "manual-shared", base::Time::Unix(5, 0), "", {}, true, {}};
  state["B"] = SafetyRecord{"sb", "manual-shared", base::Time::Unix(5, 0), "", {}, false, {}};
  ASSERT_FALSE(WriteNativeBackupSafetyState(m->SafetyPath(), state));

  // A name without a kind prefix is refused as invalid, while a well-formed name with no directory
  // gets a separate error.
  EXPECT_EQ(m->Delete("foo").error().Message(), "invalid backup id \"foo\"");
  EXPECT_EQ(m->Delete("manual-gone").error().Message(),
            "no such backup \"manual-gone\" under " + h.Backups());
  const auto stamp = fs::last_write_time(m->SafetyPath());
  auto other = m->Delete("manual-other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->ID, "manual-other");
  EXPECT_EQ(fs::last_write_time(m->SafetyPath()), stamp);  // no record named it: not written

  ASSERT_TRUE(m->Delete("manual-shared").has_value());
  EXPECT_FALSE(fs::exists(h.Backups() + "/manual-shared"));
  auto after = LoadNativeBackupSafetyState(m->SafetyPath());
  for (const char* agent : {"A", "B"}) {
    EXPECT_TRUE((*after)[agent].BackupID.empty()) << agent;
    EXPECT_TRUE((*after)[agent].LastBackupAt.IsZero()) << agent;
  }
  EXPECT_TRUE((*after)["A"].Override);  // deleting a snapshot does not end an override
}

// Builds one directory for each way a snapshot can look incomplete and checks which of them
// cleanup may remove.
TEST(IncompleteSnapshots, OnlyMissingOrUnparseableManifestsAreIncomplete) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  base::CapturingLogger log;
  auto m = h.NewManager({}, &log);
  auto complete = m->Create("pre-sync", {});
  ASSERT_TRUE(complete.has_value());
  const std::string good = complete->Backup.ID;
  fs::create_directory(h.Backups() + "/pre-sync-no-manifest");
  fs::create_directory(h.Backups() + "/pre-sync-named");
  testutil::WriteFile(h.Backups() + "/pre-sync-garbled/manifest.json", "{\"agents\":[");
  // What crashed manual and scheduled jobs left.
  testutil::WriteFile(h.Backups() + "/manual-crashed/codex/home/AGENTS.md", "part");
  fs::create_directory(h.Backups() + "/scheduled-crashed");
  // A copy made with `cp -al`: the manifest has a second link, its strict read fails, and yet
  // the snapshot is whole.
  fs::create_directory(h.Backups() + "/pre-sync-linked");
  // Hard links raise the link count of the original's manifest as well as the copy's, so both
  // strict reads fail and two warnings are expected below.
  fs::copy(h.Backups() + "/" + good, h.Backups() + "/pre-sync-linked",
           fs::copy_options::recursive | fs::copy_options::create_hard_links);
  SafetyState state;
  // This directory has no manifest either; being named in the safety state is what keeps it.
  state["codex"].BackupID = "pre-sync-named";
  EXPECT_FALSE(m->PruneIncompleteSnapshotsLocked(state, &log));
  EXPECT_EQ(h.Snapshots(), (std::vector<std::string>{good, "pre-sync-linked", "pre-sync-named"}));
  auto removed = log.Find("native backup cleanup: removed incomplete snapshots");
  ASSERT_EQ(removed.size(), 1u);
  // The four are pre-sync-no-manifest, pre-sync-garbled, manual-crashed and scheduled-crashed.
  EXPECT_EQ(*removed[0].Attr("removed")->Get<int64_t>(), 4);
  // The linked copy and the snapshot it shares its files with.
  EXPECT_EQ(log.Find("native backup cleanup: snapshot unreadable; kept").size(), 2u);

  // A failing removal is reported per directory.
  ManagerOps ops;
  // Replaces the removal step with one that fails, so the error path runs without needing a
  // directory that cannot be deleted.
  ops.RemoveIncompletePreSync = [](const std::string&) { return base::NewError("busy"); };
  auto failing = h.NewManager(ops, &log);
  fs::create_directory(h.Backups() + "/pre-sync-again");
  EXPECT_EQ(failing->PruneIncompleteSnapshotsLocked(state, &log).Message(),
            "remove incomplete pre-sync snapshot pre-sync-again: busy");
}

}  // namespace
}  // namespace torvelin::nativemanager
