/*
 * Tests the native backup routes, the job handling and the schedule loop over a real manager
 * working on a temporary home. Home wires the manager, the blocker, a fake clock and the accessor
 * together the way the daemon does, but records rescans instead of running them. Requests go
 * through the HTTP handler, jobs run on their own tasks, and Settled polls until a job has ended.
 * HeldCopies sits in front of the manager when a test needs a snapshot that stays unfinished until
 * it is cancelled.
 */
#include "internal/daemon/native_backup_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/file_util.h"
#include "internal/daemon/web_api.h"
#include "internal/daemon/web_test_util.h"
#include "internal/nativebackup/copy.h"
#include "internal/sync/guard.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Answer;
using testutil::Do;

// Holds every copy of a creation on a clock that never moves: the snapshot waits mid-way, after
// its folder exists, until its context ends.
class HeldCopies final : public NativeBackupManager {
 public:
  // Every method but CreateContext passes straight through, so the accessor sees a normal manager
  // whose copies never finish on their own.
  explicit HeldCopies(NativeBackupManager& inner) : inner_(inner) {}
  std::map<std::string, std::vector<std::string>> AgentRoots() override {
    return inner_.AgentRoots();
  }
  base::Result<web::api::BackupInfo> CreateContext(
      const base::Context& ctx, const std::string& kind,
      const std::vector<std::string>& agents) override {
    // The budget allows one byte per second of stopped_, which nobody advances. The six bytes of
    // "agents" therefore never become due, and only the end of ctx releases the copy.
    return inner_.CreateContext(
        nativebackup::WithScheduledBackgroundBudget(ctx, stopped_, /*bytes_per_second=*/1, 0), kind,
        agents);
  }
  base::Result<web::api::BackupInfo> Delete(const std::string& id) override {
    return inner_.Delete(id);
  }
  base::Result<web::api::SafetyStatus> Override(const std::string& agent) override {
    return inner_.Override(agent);
  }
  base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                const base::Context& lease_ctx,
                                                const std::string& dir,
                                                const std::string& agent) override {
    return inner_.Restore(ctx, lease_ctx, dir, agent);
  }
  base::Result<web::api::ScheduleConfig> SaveSchedule(const web::api::ScheduleConfig& s) override {
    return inner_.SaveSchedule(s);
  }
  base::Result<web::api::RetentionConfig> SaveRetention(
      const web::api::RetentionConfig& r) override {
    return inner_.SaveRetention(r);
  }
  base::Result<web::api::NativeBackupStatus> Status(
      const std::map<std::string, std::string>& blocked) override {
    return inner_.Status(blocked);
  }
  base::Error RunScheduledIfDue(const base::Context& ctx, const ScheduledBackupRun& run) override {
    return inner_.RunScheduledIfDue(ctx, run);
  }

 private:
  NativeBackupManager& inner_;
  base::FakeClock stopped_;
};

// A home with a Codex folder, the real manager over <home>/.torvelin/backups, a blocker holding
// codex, and a scanner that records the roots it is given.
struct Home {
  // With held set, creations go through HeldCopies and stay unfinished until cancelled; otherwise
  // they run straight on the real manager.
  explicit Home(bool held = false) {
    const std::string backups = Tmp.Join(".torvelin/backups");
    // MkdirAll returns an error that is true on failure, so EXPECT_FALSE means the folder was
    // made.
    EXPECT_FALSE(base::MkdirAll(backups, 0700));
    ::chmod(Tmp.Join(".torvelin").c_str(), 0700);
    Codex = Tmp.Join("agents/codex");
    EXPECT_FALSE(base::MkdirAll(Codex, 0700));
    torvelin::testing::WriteFileOrDie(Codex + "/AGENTS.md", "agents");
    // The manager asks for the roots through this callback, which captures this, so a Home must
    // stay where it was built.
    Manager = std::make_unique<nativemanager::Manager>(
        backups,
        [this] { return std::vector<nativemanager::AgentRoots>{{"codex", {Codex}, {}, {}}}; },
        nullptr, &Clock);
    Local = std::make_unique<LocalNativeBackupManager>(*Manager, nullptr);
    if (held) Held = std::make_unique<HeldCopies>(*Local);
    Deps.BackupsRoot = backups;
    // The cast gives both branches of the conditional one pointer type. Deps holds a raw pointer;
    // Held and Local own the objects.
    Deps.BackupMgr = held ? static_cast<NativeBackupManager*>(Held.get()) : Local.get();
    Deps.BackupBlocker = &Blocker;
    Deps.Clock = &Clock;
    // Codex starts out blocked, so a test can tell by the block whether a backup went through.
    Blocker.Set("codex", "native safety backup verification pending");
    // The given scanner takes the place of the default one, which would need an orchestrator. It
    // runs on the job's or the loop's thread, hence the lock around Scanned.
    Acc = std::make_shared<NativeBackupsWebAccessor>(
        Deps, [this](const base::Context&, const std::vector<std::string>& roots) {
          std::lock_guard l(ScanMu);
          for (const auto& r : roots) Scanned.push_back(r);
        });
    Handler = std::make_unique<web::api::NativeBackupsHandler>(Acc);
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(*Handler, method, path, body);
  }
  // The job's state once it has left "running" and "canceling".
  std::string Settled(const std::string& id) {
    // Real time, not the fake clock: 4000 rounds of 5 ms allow about 20 s. A job that never
    // settles, or an ID that is not listed, gives "<unsettled>", which no test accepts.
    for (int i = 0; i < 4000; ++i) {
      for (const auto& j : Acc->Jobs().List()) {
        if (j.ID == id && j.State != "running" && j.State != "canceling") return j.State;
      }
      std::this_thread::sleep_for(5ms);
    }
    return "<unsettled>";
  }
  std::vector<std::string> SnapshotFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Deps.BackupsRoot)) {
      const std::string name = e.path().filename().string();
      // Counts only names the backup code recognises as a snapshot of some kind, so other entries
      // in the backups root do not disturb the tests.
      if (nativebackup::SnapshotKindFromID(name).second) out.push_back(name);
    }
    return out;
  }

  // Members are destroyed in reverse order, so Handler and Acc go before the blocker, the managers
  // and the clock they reach through raw pointers. New members that Acc uses belong above it.
  torvelin::testing::TempDir Tmp;
  std::string Codex;
  // 1767225600 is 2026-01-01T00:00:00Z, the base for the run times expected below.
  base::FakeClock Clock{base::Time::Unix(1767225600, 0)};
  std::unique_ptr<nativemanager::Manager> Manager;
  std::unique_ptr<LocalNativeBackupManager> Local;
  std::unique_ptr<HeldCopies> Held;
  syncd::AdapterBlocker Blocker;
  WebAPIDeps Deps;
  std::mutex ScanMu;
  std::vector<std::string> Scanned;
  std::shared_ptr<NativeBackupsWebAccessor> Acc;
  std::unique_ptr<web::api::NativeBackupsHandler> Handler;
};

// Every route over the real manager: status, create (a job), list, schedule, retention,
// override, restore and delete.
TEST(NativeBackupManagerTest, EveryRouteOverTheRealManager) {
  Home h;
  Answer status = h.Call("GET", "/api/native-backups/status");
  ASSERT_EQ(status.Status, 200) << status.Body;
  // The state comes from the blocker: the accessor passes its snapshot of blocks to the manager's
  // Status.
  EXPECT_TRUE(status.Body.starts_with(R"({"safety":[{"agent":"codex","state":"blocked")"))
      << status.Body;
  // Nothing has been saved yet, so these are the defaults: schedule off, 1440 minutes, local
  // destination, five snapshots for codex.
  EXPECT_NE(status.Body.find(R"("schedule":{"enabled":false,"intervalMinutes":1440,)"
                             R"("destination":"local"},"retention":{"perAgent":{"codex":5}},)"
                             R"("cloud":{)"),
            std::string::npos)
      << status.Body;

  Answer job = h.Call("POST", "/api/native-backups", R"({"agents":["codex"]})");
  ASSERT_EQ(job.Status, 202) << job.Body;
  ASSERT_EQ(h.Settled(job.Str("id")), "succeeded");
  // CreateKind lifts the block and rescans before it returns, and the job is marked succeeded only
  // after that. Once Settled has answered, both effects must be visible.
  EXPECT_FALSE(h.Blocker.Blocked("codex").second);
  {
    std::lock_guard l(h.ScanMu);
    EXPECT_EQ(h.Scanned, std::vector<std::string>{h.Codex});
  }
  // List puts the newest job first, and Backup is filled because the job succeeded.
  const std::string id = h.Acc->Jobs().List()[0].Backup->ID;
  Answer list = h.Call("GET", "/api/native-backups");
  ASSERT_EQ(list.Status, 200);
  ASSERT_EQ(list.JSON.Items().size(), 1u) << list.Body;
  EXPECT_EQ(list.JSON.Items()[0].Find("id")->AsString(), id);

  // An interval of 0 is replaced by the default of 1440 minutes. The clock has not moved in this
  // test, so the next run falls exactly one day after its start.
  Answer sched = h.Call("PUT", "/api/native-backups/schedule",
                        R"({"enabled":true,"intervalMinutes":0,"agents":["codex"]})");
  ASSERT_EQ(sched.Status, 200) << sched.Body;
  EXPECT_EQ(sched.JSON.Find("intervalMinutes")->NumberText(), "1440");
  EXPECT_EQ(sched.Str("nextRunAt"), "2026-01-02T00:00:00Z");
  // 200000000 minutes is about 380 years. The request must be refused with an answer that names
  // the field.
  Answer huge = h.Call("PUT", "/api/native-backups/schedule",
                       R"({"enabled":true,"intervalMinutes":200000000})");
  EXPECT_EQ(huge.Status, 400);
  EXPECT_NE(huge.Body.find("intervalMinutes"), std::string::npos) << huge.Body;
  Answer kept = h.Call("PUT", "/api/native-backups/retention", R"({"perAgent":{"codex":2}})");
  ASSERT_EQ(kept.Status, 200) << kept.Body;
  EXPECT_EQ(kept.Body, R"({"perAgent":{"codex":2}})"
                       "\n");
  Answer over = h.Call("POST", "/api/native-backups/override", R"({"agent":"codex"})");
  ASSERT_EQ(over.Status, 200) << over.Body;
  EXPECT_EQ(over.Str("state"), "overridden");

  // The file is changed after the snapshot, so finding "agents" again proves that the restore
  // wrote it back.
  torvelin::testing::WriteFileOrDie(h.Codex + "/AGENTS.md", "changed by hand");
  Answer restored =
      h.Call("POST", "/api/native-backups/restore", R"({"backupId":")" + id + R"("})");
  ASSERT_EQ(restored.Status, 200) << restored.Body;
  EXPECT_FALSE(restored.Str("preRestoreDir").empty());
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(h.Codex + "/AGENTS.md"), "agents");

  Answer gone = h.Call("DELETE", "/api/native-backups", R"({"backupId":")" + id + R"("})");
  ASSERT_EQ(gone.Status, 200) << gone.Body;
  // Only the deleted ID has to be gone; other snapshot folders may still be there.
  for (const std::string& name : h.SnapshotFolders()) EXPECT_NE(name, id);
}

// A job cancelled while its snapshot copies ends "canceled" and leaves no snapshot folder; of 21
// jobs the 20 newest are listed; closing cancels the running job and waits for it.
TEST(NativeBackupManagerTest, CancelMidSnapshotAndTheKeptJobs) {
  Home h(/*held=*/true);
  Answer job = h.Call("POST", "/api/native-backups", "{}");
  ASSERT_EQ(job.Status, 202) << job.Body;
  // Waits for the snapshot folder, so that the cancel below hits a copy in progress and not a job
  // that has yet to begin.
  for (int i = 0; i < 4000 && h.SnapshotFolders().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.SnapshotFolders().size(), 1u);  // the copy is under way
  // While a job is active a new request gets that job back, even when it names other agents.
  Answer again = h.Call("POST", "/api/native-backups", R"({"agents":["other"]})");
  EXPECT_EQ(again.Str("id"), job.Str("id"));
  Answer cancel =
      h.Call("POST", "/api/native-backups/jobs/cancel", R"({"jobId":")" + job.Str("id") + R"("})");
  // Cancel sets this state itself and returns at once; "canceled" follows when the work has ended.
  EXPECT_EQ(cancel.Str("state"), "canceling");
  ASSERT_EQ(h.Settled(job.Str("id")), "canceled");
  EXPECT_TRUE(h.SnapshotFolders().empty());
  // A cancelled creation returns before the step that lifts blocks, so codex stays blocked.
  EXPECT_TRUE(h.Blocker.Blocked("codex").second);

  // Twenty more jobs, each cancelled: only the twenty newest stay listed.
  std::vector<std::string> ids{job.Str("id")};
  // Each job must have settled before the next request, or Start would hand back the old one; the
  // check against ids.back() catches that. The clock step gives every ID its own second.
  for (int i = 0; i < 20; ++i) {
    h.Clock.Advance(1s);
    Answer next = h.Call("POST", "/api/native-backups", "{}");
    ASSERT_NE(next.Str("id"), ids.back());
    ids.push_back(next.Str("id"));
    ASSERT_TRUE(h.Acc->CancelJob(next.Str("id")).has_value());
    ASSERT_EQ(h.Settled(next.Str("id")), "canceled");
  }
  std::vector<web::api::BackupJob> listed = h.Acc->Jobs().List();
  ASSERT_EQ(listed.size(), 20u);
  // ids holds 21 entries, oldest first, and the list runs newest first. ids[0] has been dropped,
  // so the last one listed is ids[1].
  EXPECT_EQ(listed.front().ID, ids.back());
  EXPECT_EQ(listed.back().ID, ids[1]);

  // Closing cancels a running job and waits for it.
  Answer last = h.Call("POST", "/api/native-backups", "{}");
  ASSERT_EQ(last.Status, 202);
  // Close returns only after the job's task has ended, so the state and the folders can be checked
  // at once, without polling.
  h.Acc->Jobs().Close();
  EXPECT_EQ(h.Acc->Jobs().List()[0].State, "canceled");
  EXPECT_TRUE(h.SnapshotFolders().empty());
}

// The 60 s loop over the real manager: a due scheduled snapshot (paced on the daemon's clock)
// lifts the agent's block and rescans its roots, and the schedule moves on by one interval.
TEST(NativeBackupManagerTest, ScheduledBackupThroughTheLoopUnblocksAndRescans) {
  Home h;
  // Saved before the loop starts, so the first tick at 60 s finds a schedule with a one-minute
  // interval.
  ASSERT_TRUE(h.Manager->SaveSchedule({.Enabled = true, .IntervalMinutes = 1}).has_value());
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] {
    RunNativeBackupSchedule(ctx, *h.Acc, h.Deps.BackupMgr, h.Clock, nullptr, 60s);
  });
  // Time moves in steps of 50 ms, enough for the loop's tick and the snapshot's pacing.
  for (int i = 0; i < 4000 && h.Blocker.Blocked("codex").second; ++i) {
    // 1200 steps make the 60 s of one tick, and 4000 steps, or 200 s, leave room for the paced
    // copy. The short real sleep lets the loop's thread run between steps.
    h.Clock.Advance(50ms);
    std::this_thread::sleep_for(1ms);
  }
  stop();
  // The block is lifted inside CreateKind, before the rescan and before the manager's step
  // returns. Joining waits for the rest, so the scans and the schedule read below are final.
  loop.join();
  EXPECT_FALSE(h.Blocker.Blocked("codex").second);
  {
    std::lock_guard l(h.ScanMu);
    EXPECT_EQ(h.Scanned, std::vector<std::string>{h.Codex});
  }
  // The clock stands still once the block is gone, so no second run can come due.
  ASSERT_EQ(h.SnapshotFolders().size(), 1u);
  EXPECT_TRUE(h.SnapshotFolders()[0].starts_with("scheduled-")) << h.SnapshotFolders()[0];
  auto after = h.Manager->LoadSchedule();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->LastRunAt.IsZero());
  EXPECT_TRUE(after->NextRunAt.Equal(after->LastRunAt.Add(1min)));
}

}  // namespace
}  // namespace torvelin::daemon
