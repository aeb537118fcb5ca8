/*
 * Drives the native backup endpoints against a fake manager and checks the answers together with
 * their side effects: write blocks lifted, roots rescanned, jobs moved from state to state. A
 * request goes from the handler through the accessor to the fake, which can be paused so that a
 * test can act while a backup or restore is under way. The fixture starts with both agents blocked
 * and records each scanned root, so a lifted block and its rescan can be seen. The schedule test
 * moves a fake clock, and the restore test uses a loopback connection that the client can drop.
 */
#include "internal/daemon/native_backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/file_util.h"
#include "internal/base/text.h"
#include "internal/daemon/web_api.h"
#include "internal/daemon/web_test_util.h"
#include "internal/sync/guard.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;
using testutil::Answer;
using testutil::Do;
using web::api::BackupInfo;

// A manager that records what it is asked. Creations wait while Hold is set; a restore waits
// for the lease (LeaseFree) under its lease context and then restores Files files one by one,
// each after Step lets it, checking its run context between files.
class FakeManager final : public NativeBackupManager {
 public:
  std::map<std::string, std::vector<std::string>> AgentRoots() override { return Roots; }

  base::Result<BackupInfo> CreateContext(const base::Context& ctx, const std::string& kind,
                                         const std::vector<std::string>& agents) override {
    // Ending the context does not by itself wake a condition variable, so this callback does;
    // without it a cancelled job would stay asleep while Hold is set. It is declared before the
    // lock, so Mu is released first on return and a callback under way can still take it.
    base::DoneCallback on_end = ctx.OnDone([this] {
      std::lock_guard l(Mu);
      Cv.notify_all();
    });
    std::unique_lock l(Mu);
    Cv.wait(l, [&] { return !Hold || ctx.Done(); });
    // Cancellation wins even if Hold was cleared at the same moment, and it leaves no entry in
    // Kinds.
    if (ctx.Done()) return std::unexpected(ctx.Err());
    Kinds.push_back(kind);
    BackupInfo b;
    // The id depends on the kind alone, so two manual backups are both "manual-1"; tests tell runs
    // apart by job id.
    b.ID = kind + "-1";
    b.Kind = kind;
    b.Location = "local";
    // An empty list stands for every agent with roots. Roots is a sorted map, so the result is
    // claude-code, then codex, and the expected scan order rests on that.
    if (agents.empty()) {
      for (const auto& [a, r] : Roots) b.Agents.push_back(a);
    } else {
      b.Agents = agents;
    }
    return b;
  }
  base::Result<BackupInfo> Delete(const std::string& id) override {
    std::lock_guard l(Mu);
    Deleted.push_back(id);
    return BackupInfo{.ID = id};
  }
  base::Result<web::api::SafetyStatus> Override(const std::string& agent) override {
    // An agent without roots is refused by name: "kilo" gives the error agent "kilo" has no backup
    // roots.
    if (!Roots.contains(agent)) {
      return std::unexpected(base::Errorf("agent {} has no backup roots", base::Quote(agent)));
    }
    return web::api::SafetyStatus{.Agent = agent, .State = "overridden", .Override = true};
  }
  // Passes two gates: first the lease, which only lease_ctx can cut short, then one step per file,
  // which only ctx can cut short. Restored, Completed and Returned let a test see how far it got.
  base::Result<web::api::RestoreResult> Restore(const base::Context& ctx,
                                                const base::Context& lease_ctx,
                                                const std::string& dir,
                                                const std::string& agent) override {
    // Taking Mu before notifying closes the gap between a waiter's check of its predicate and its
    // going to sleep, where the wake-up would otherwise be lost.
    auto wake = [this] {
      std::lock_guard l(Mu);
      Cv.notify_all();
    };
    base::DoneCallback on_lease_end = lease_ctx.OnDone(wake);
    base::DoneCallback on_end = ctx.OnDone(wake);
    std::unique_lock l(Mu);
    RestoredFrom = dir;
    RestoredAgent = agent;
    // Published before the wait, so a test can tell that a restore has arrived and later watch for
    // the end of its lease context.
    LeaseCtx = lease_ctx;
    Cv.notify_all();
    // The body is a lambda so that its early error returns still pass through the code below that
    // sets Returned and wakes the test.
    auto result = [&]() -> base::Result<web::api::RestoreResult> {
      Cv.wait(l, [&] { return LeaseFree || lease_ctx.Done(); });
      // A free lease counts even if lease_ctx has ended by then; the error is given only when the
      // lease was not obtained.
      if (!LeaseFree) return std::unexpected(lease_ctx.Err());
      web::api::RestoreResult res{dir + ".pre", {}};
      for (int i = 0; i < Files; ++i) {
        // Between two files: a cut here leaves the agent's folder partly restored.
        Cv.wait(l, [&] { return Steps > 0 || ctx.Done(); });
        if (ctx.Done()) return std::unexpected(ctx.Err());
        // Each file uses up one step. With Files at 3 and Steps at 1, f0 is restored and the loop
        // waits; Let(2) then admits f1 and f2.
        --Steps;
        res.Files.push_back({"f" + std::to_string(i), 1, true, ""});
        ++Restored;
        Cv.notify_all();
      }
      Completed = true;
      return res;
    }();
    Returned = true;
    Cv.notify_all();
    return result;
  }
  base::Result<web::api::ScheduleConfig> SaveSchedule(const web::api::ScheduleConfig& s) override {
    std::lock_guard l(Mu);
    Schedule = s;
    return s;
  }
  base::Result<web::api::RetentionConfig> SaveRetention(
      const web::api::RetentionConfig& r) override {
    return r;
  }
  // Only the keys of blocked matter here: an agent found among them is reported as blocked, and
  // the reason text is ignored.
  base::Result<web::api::NativeBackupStatus> Status(
      const std::map<std::string, std::string>& blocked) override {
    web::api::NativeBackupStatus s;
    for (const auto& [a, r] : Roots) {
      s.Safety.push_back({.Agent = a,
                          .State = blocked.contains(a) ? "blocked" : "protected",
                          .Blocked = blocked.contains(a)});
    }
    s.Schedule = Schedule;
    return s;
  }
  // Treats an enabled schedule as due at each call and ignores its interval, so the caller's ticks
  // alone decide when a backup runs.
  base::Error RunScheduledIfDue(const base::Context&, const ScheduledBackupRun& run) override {
    std::vector<std::string> agents;
    std::string dest;
    {
      // The schedule is copied in a scope of its own because run comes back into CreateContext,
      // which locks Mu; holding this non-recursive mutex across the call would deadlock.
      std::lock_guard l(Mu);
      if (!Schedule.Enabled) return {};
      agents = Schedule.Agents;
      dest = Schedule.Destination;
    }
    auto made = run(agents, dest);
    std::lock_guard l(Mu);
    // Counted after run has returned, whether it succeeded or failed, so a test that sees the
    // count also sees the unblocking and rescan done inside the run.
    ++ScheduledRuns;
    Cv.notify_all();
    return made ? base::Error() : made.error();
  }

  // Adds n steps to those left over rather than setting the number, and wakes a restore waiting
  // between files.
  void Let(int n) {
    std::lock_guard l(Mu);
    Steps += n;
    Cv.notify_all();
  }
  // Gives the predicate's value after at most 10 seconds. The predicate runs with Mu held, so it
  // may read the fields directly but must not call a method that locks Mu.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock l(Mu);
    return Cv.wait_for(l, 10s, pred);
  }
  void SetHold(bool hold) {
    std::lock_guard l(Mu);
    Hold = hold;
    Cv.notify_all();
  }

  std::mutex Mu;
  std::condition_variable Cv;
  std::map<std::string, std::vector<std::string>> Roots{{"claude-code", {"/r/claude"}},
                                                        {"codex", {"/r/codex", "/r/codex2"}}};
  bool Hold = false;
  // Set by default, so a restore goes straight to its files; a test clears it to keep the restore
  // waiting for the lease.
  bool LeaseFree = true;
  int Files = 3;
  // Far more than the 3 files need, so a restore pauses between files only when a test lowers it.
  int Steps = 1000;
  int Restored = 0;
  bool Completed = false;
  bool Returned = false;
  // Empty until a restore arrives. A test that runs a second restore resets it first, or it would
  // mistake the old context for the new one.
  std::optional<base::Context> LeaseCtx;
  int ScheduledRuns = 0;
  std::vector<std::string> Kinds;
  std::vector<std::string> Deleted;
  std::string RestoredFrom, RestoredAgent;
  web::api::ScheduleConfig Schedule;
};

// The record, a blocker holding both agents and a scanner that records the roots it is given.
struct Fixture {
  // Deps is filled before the accessor is built. The accessor keeps a reference to Deps, not a
  // copy, so a test may still set a field such as DaemonCtx afterwards.
  explicit Fixture(bool with_manager = true, base::Clock* clock = &base::RealClock()) {
    Root = Tmp.Join("backups");
    // An error tests true when it is set, so EXPECT_FALSE means the folder was made. The folder
    // holds no manifest, yet its name is enough for a restore or delete to resolve it.
    EXPECT_FALSE(base::MkdirAll(Root + "/manual-2024", 0700));
    Deps.BackupsRoot = Root;
    Deps.StateDir = Tmp.Join("state");
    if (with_manager) Deps.BackupMgr = &Mgr;
    Deps.BackupBlocker = &Blocker;
    Deps.Clock = clock;
    // Both agents start out blocked, so a test can show which blocks were lifted and which were
    // left alone.
    Blocker.Set("claude-code", "native safety backup verification pending");
    Blocker.Set("codex", "native safety backup verification pending");
    // Stands in for the engine's scan. It can run in a job's task while the test reads the roots,
    // hence ScanMu.
    Acc = std::make_shared<NativeBackupsWebAccessor>(
        Deps, [this](const base::Context&, const std::vector<std::string>& roots) {
          std::lock_guard l(ScanMu);
          for (const auto& r : roots) ScannedRoots.push_back(r);
        });
    Handler = std::make_unique<web::api::NativeBackupsHandler>(Acc);
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(*Handler, method, path, body);
  }
  // Gives "<gone>" for an id the table does not list, a value that matches no job state the tests
  // wait for.
  std::string JobState(const std::string& id) {
    for (const auto& j : Acc->Jobs().List()) {
      if (j.ID == id) return j.State;
    }
    return "<gone>";
  }
  // Polls up to 2000 times with 5 ms between, about 10 seconds. It looks for exactly this state,
  // so a job that ends in another one fails only after the full wait.
  bool WaitJob(const std::string& id, std::string_view state) {
    for (int i = 0; i < 2000; ++i) {
      if (JobState(id) == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> Scanned() {
    std::lock_guard l(ScanMu);
    return ScannedRoots;
  }

  // Members are destroyed in reverse order, so the handler and the accessor go first. The
  // accessor's job table cancels and waits for its jobs on the way out, while the manager,
  // blocker, dependencies and scan record they use are still alive; keep those declared above Acc.
  testing::TempDir Tmp;
  std::string Root;
  FakeManager Mgr;
  syncd::AdapterBlocker Blocker;
  WebAPIDeps Deps;
  std::mutex ScanMu;
  std::vector<std::string> ScannedRoots;
  std::shared_ptr<NativeBackupsWebAccessor> Acc;
  std::unique_ptr<web::api::NativeBackupsHandler> Handler;
};

}  // namespace

// Without a manager every route but the listing refuses with the manager's absence; the listing
// still shows the backups root (a folder without a manifest is listed with fallback values).
TEST(NativeBackupsWebTest, EveryRouteWithoutAManager) {
  Fixture f(/*with_manager=*/false);
  // The folder manual-2024 exists, so the restore and delete cases below fail for want of a
  // manager and not of a backup. The cancel case is answered by the job table, which needs no
  // manager.
  const std::string kNotWired = "native backup manager not wired";
  struct Case {
    std::string Method, Path, Body;
    int Status;
    std::string Code, Error;
  } cases[] = {
      {"GET", "/api/native-backups/status", "", 500, "internal", kNotWired},
      {"POST", "/api/native-backups/override", R"({"agent":"codex"})", 400, "validation",
       kNotWired},
      {"PUT", "/api/native-backups/schedule", R"({"enabled":true})", 400, "validation", kNotWired},
      {"PUT", "/api/native-backups/retention", R"({"perAgent":{"codex":3}})", 400, "validation",
       kNotWired},
      {"POST", "/api/native-backups/restore", R"({"backupId":"manual-2024"})", 400, "validation",
       kNotWired},
      {"DELETE", "/api/native-backups", R"({"backupId":"manual-2024"})", 400, "validation",
       kNotWired},
      {"POST", "/api/native-backups/jobs/cancel", R"({"jobId":"manual-backup-x"})", 400,
       "validation", R"(backup job "manual-backup-x" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    Answer a = f.Call(c.Method, c.Path, c.Body);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    EXPECT_EQ(a.Str("code"), c.Code);
    EXPECT_EQ(a.Str("error"), c.Error);
  }
  Answer list = f.Call("GET", "/api/native-backups");
  ASSERT_EQ(list.Status, 200) << list.Body;
  ASSERT_EQ(list.JSON.Items().size(), 1u);
  EXPECT_EQ(list.JSON.Items()[0].Find("id")->AsString(), "manual-2024");
  EXPECT_EQ(list.JSON.Items()[0].Find("location")->AsString(), "local");
  // A create is accepted; its job fails on the missing manager, and no block is lifted.
  Answer job = f.Call("POST", "/api/native-backups", "{}");
  ASSERT_EQ(job.Status, 202) << job.Body;
  ASSERT_TRUE(f.WaitJob(job.Str("id"), "failed"));
  EXPECT_EQ(f.Acc->Jobs().List()[0].Error, kNotWired);
  // The second part of the answer tells whether the agent is blocked.
  EXPECT_TRUE(f.Blocker.Blocked("codex").second);
}

// Bad identifiers, destinations and locations get the routes' answers, and nothing reaches the
// manager for a name that is not a bare backup name under the root.
TEST(NativeBackupsWebTest, BadInputIsRefusedBeforeTheManager) {
  Fixture f;
  testing::WriteFileOrDie(f.Root + "/manual-file", "x");
  // The link points at a real backup folder, so it can be refused only because links are not
  // followed.
  ASSERT_EQ(::symlink((f.Root + "/manual-2024").c_str(), (f.Root + "/manual-link").c_str()), 0);
  struct Case {
    std::string Method, Path, Body;
    int Status;
    std::string Error;
  } cases[] = {
      {"POST", "/api/native-backups/restore", R"({"backupId":"../x"})", 400,
       R"(invalid backup id "../x")"},
      {"POST", "/api/native-backups/restore", R"({"backupId":".."})", 400,
       R"(invalid backup id "..")"},
      {"POST", "/api/native-backups/restore", R"({"backupId":"a\u0000b"})", 400,
       R"(invalid backup id "a\x00b")"},
      {"POST", "/api/native-backups/restore", R"({"backupId":"manual-none"})", 400,
       "no such backup \"manual-none\" under " + f.Root},
      {"POST", "/api/native-backups/restore", R"({"backupId":"manual-file"})", 400,
       R"(backup "manual-file" is not a directory)"},
      {"POST", "/api/native-backups/restore", R"({"backupId":"manual-link"})", 400,
       R"(backup "manual-link" is not a directory)"},
      {"POST", "/api/native-backups/restore", R"({"agent":"codex"})", 400, "backupId is required"},
      {"DELETE", "/api/native-backups", R"({"backupId":"manual-2024/../x"})", 400,
       R"(invalid backup id "manual-2024/../x")"},
      {"DELETE", "/api/native-backups", R"({"backupId":"2024"})", 400,
       R"(invalid backup id "2024")"},
      {"DELETE", "/api/native-backups", R"({"backupId":"manual-2024","location":"elsewhere"})", 400,
       R"(unsupported backup location "elsewhere")"},
      {"PUT", "/api/native-backups/schedule", R"({"enabled":true,"destination":"ftp"})", 400,
       R"(unsupported backup destination "ftp")"},
      {"POST", "/api/native-backups/override", "{}", 400, "agent is required"},
      {"POST", "/api/native-backups/jobs/cancel", "{}", 400, "jobId is required"},
      {"POST", "/api/native-backups", "", 400, "invalid JSON: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Body);
    Answer a = f.Call(c.Method, c.Path, c.Body);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    EXPECT_EQ(a.Str("code"), "validation");
    EXPECT_EQ(a.Str("error"), c.Error);
  }
  // Checked after all the bad requests, so one restore or delete that slipped through would show
  // here.
  EXPECT_TRUE(f.Mgr.Deleted.empty());
  EXPECT_TRUE(f.Mgr.RestoredFrom.empty());
  // An unknown location restores locally; a good delete reaches the manager.
  Answer r = f.Call("POST", "/api/native-backups/restore",
                    R"({"backupId":"manual-2024","location":"elsewhere"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(f.Mgr.RestoredFrom, f.Root + "/manual-2024");
  EXPECT_EQ(f.Call("DELETE", "/api/native-backups", R"({"backupId":"manual-2024"})").Status, 200);
  EXPECT_EQ(f.Mgr.Deleted, std::vector<std::string>{"manual-2024"});
}

// One job at a time: a second create returns the running job; a finished backup lifts its
// agents' blocks and rescans their roots; a bad destination fails the job, not the request; a
// cancelled job ends "canceled".
TEST(NativeBackupsWebTest, JobsRunOneAtATimeAndUnblockTheirAgents) {
  Fixture f;
  // Set before the first create, so that its job is still running when the second create arrives.
  f.Mgr.SetHold(true);
  Answer first = f.Call("POST", "/api/native-backups", "{}");
  ASSERT_EQ(first.Status, 202) << first.Body;
  EXPECT_EQ(first.Str("kind"), "manual");
  EXPECT_EQ(first.Str("destination"), "local");
  EXPECT_EQ(first.Str("state"), "running");
  EXPECT_TRUE(first.Str("id").starts_with("manual-backup-")) << first.Str("id");
  Answer second = f.Call("POST", "/api/native-backups", R"({"agents":["codex"]})");
  // The second request's agent list has no effect: it gets the running job, which covers both
  // agents.
  EXPECT_EQ(second.Str("id"), first.Str("id"));
  f.Mgr.SetHold(false);
  // Unblocking and rescanning belong to the job's work, so both are finished once the job reads
  // "succeeded" and the checks below need no further wait.
  ASSERT_TRUE(f.WaitJob(first.Str("id"), "succeeded"));
  EXPECT_FALSE(f.Blocker.Blocked("claude-code").second);
  EXPECT_FALSE(f.Blocker.Blocked("codex").second);
  // Each root appears once, which also shows that the second create did not start a backup of its
  // own.
  EXPECT_EQ(f.Scanned(), (std::vector<std::string>{"/r/claude", "/r/codex", "/r/codex2"}));
  // Cancelling a finished job gives it back unchanged.
  Answer again = f.Call("POST", "/api/native-backups/jobs/cancel",
                        R"({"jobId":")" + first.Str("id") + R"("})");
  EXPECT_EQ(again.Status, 200);
  EXPECT_EQ(again.Str("state"), "succeeded");
  EXPECT_EQ(again.JSON.Find("backup")->Find("id")->AsString(), "manual-1");

  Answer tape = f.Call("POST", "/api/native-backups", R"({"destination":"tape"})");
  ASSERT_EQ(tape.Status, 202);
  ASSERT_TRUE(f.WaitJob(tape.Str("id"), "failed"));
  // The listing puts the newest job first, so index 0 is the tape job and not the finished one
  // before it.
  EXPECT_EQ(f.Acc->Jobs().List()[0].Error, R"(unsupported backup destination "tape")");

  // Without the hold the job could finish before the cancel arrives and would be given back as
  // "succeeded".
  f.Mgr.SetHold(true);
  Answer held = f.Call("POST", "/api/native-backups", "{}");
  Answer cancel =
      f.Call("POST", "/api/native-backups/jobs/cancel", R"({"jobId":")" + held.Str("id") + R"("})");
  EXPECT_EQ(cancel.Str("state"), "canceling");
  ASSERT_TRUE(f.WaitJob(held.Str("id"), "canceled"));

  Answer status = f.Call("GET", "/api/native-backups/status");
  ASSERT_EQ(status.Status, 200) << status.Body;
  // Three jobs from four creates: the first, the tape one and the cancelled one; the second create
  // added none.
  EXPECT_EQ(status.JSON.Find("jobs")->Items().size(), 3u);
  EXPECT_EQ(status.JSON.Find("jobs")->Items()[0].Find("id")->AsString(), held.Str("id"));
  EXPECT_EQ(status.JSON.Find("schedule")->Find("destination")->AsString(), "local");
  EXPECT_EQ(status.JSON.Find("cloud")->Find("message")->AsString(),
            "api: remote plugin not configured");
}

// The override answers after the rescan; the schedule body's two times never reach the manager.
TEST(NativeBackupsWebTest, OverrideRescansAndScheduleTimesAreDropped) {
  Fixture f;
  Answer o = f.Call("POST", "/api/native-backups/override", R"({"agent":"codex"})");
  ASSERT_EQ(o.Status, 200) << o.Body;
  EXPECT_EQ(o.Str("state"), "overridden");
  EXPECT_FALSE(f.Blocker.Blocked("codex").second);
  EXPECT_TRUE(f.Blocker.Blocked("claude-code").second);
  // Read without waiting, since the rescan runs within the override request itself.
  EXPECT_EQ(f.Scanned(), (std::vector<std::string>{"/r/codex", "/r/codex2"}));
  Answer unknown = f.Call("POST", "/api/native-backups/override", R"({"agent":"kilo"})");
  EXPECT_EQ(unknown.Str("error"), R"(agent "kilo" has no backup roots)");

  Answer s = f.Call("PUT", "/api/native-backups/schedule",
                    R"({"enabled":true,"intervalMinutes":30,"lastRunAt":"2020-01-01T00:00:00Z",)"
                    R"("NextRunAt":"2020-01-01T00:00:00Z","nextRunAt":"2020-01-01T00:00:00Z"})");
  ASSERT_EQ(s.Status, 200) << s.Body;
  EXPECT_TRUE(f.Mgr.Schedule.LastRunAt.IsZero());
  EXPECT_EQ(f.Mgr.Schedule.Destination, "local");
  // The interval shows that the rest of the body gets through while the times are dropped; the
  // destination, absent from the body, became "local".
  EXPECT_EQ(f.Mgr.Schedule.IntervalMinutes, 30);
}

// The schedule loop: at each tick of its clock a due scheduled backup runs through CreateKind,
// lifting the agent's block and rescanning its roots.
TEST(NativeBackupsWebTest, ScheduleLoopRunsADueBackupAndUnblocks) {
  base::FakeClock clock;
  Fixture f(true, &clock);
  f.Mgr.Schedule = {.Enabled = true, .IntervalMinutes = 60, .Agents = {"claude-code"}};
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread loop(
      [&, ctx = ctx] { RunNativeBackupSchedule(ctx, *f.Acc, &f.Mgr, clock, nullptr, 60s); });
  // Waits until the loop has set its timer. If the clock moved earlier, the timer would start from
  // the later time and the single 60-second advance would not reach it.
  clock.BlockUntilTimers(1);
  EXPECT_EQ(f.Mgr.ScheduledRuns, 0);
  clock.Advance(60s);
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.ScheduledRuns == 1; }));
  EXPECT_EQ(f.Mgr.Kinds, std::vector<std::string>{"scheduled"});
  EXPECT_FALSE(f.Blocker.Blocked("claude-code").second);
  // Only the schedule's own agents are unblocked, and codex is not among them.
  EXPECT_TRUE(f.Blocker.Blocked("codex").second);
  EXPECT_EQ(f.Scanned(), std::vector<std::string>{"/r/claude"});
  // The loop ends only with its context, so stop must come before join or the join would hang.
  stop();
  loop.join();
  // Without a manager the loop returns at once.
  RunNativeBackupSchedule(base::Background(), *f.Acc, nullptr, clock, nullptr, 60s);
}

// A client that leaves while its restore runs does not cut it: the restore holds the lease and
// finishes under the serve context. A client that leaves while the restore waits for the lease
// ends only that wait.
TEST(NativeBackupsWebTest, RestoreOutlivesTheClientOnceItHoldsTheLease) {
  Fixture f;
  auto [serve, end_serve] = base::WithCancel(base::Background());
  // Gives restores a context of their own to run under, separate from the request's, so the two
  // can end at different times.
  f.Deps.DaemonCtx = [serve = serve]() -> std::optional<base::Context> { return serve; };
  testutil::LoopbackServer server(*f.Handler);
  ASSERT_TRUE(server.Ok());
  f.Mgr.Steps = 1;  // the first file, then wait
  int fd = server.Send("POST", "/api/native-backups/restore", R"({"backupId":"manual-2024"})");
  // One restored file means the lease is held and the restore now waits for its next step, the
  // moment at which the client should leave.
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.Restored == 1; }));
  testutil::LoopbackServer::Leave(fd);
  // The server has seen the client go once the lease wait's context ends.
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.LeaseCtx->Done(); }));
  // The last two files are released only after the lease context has ended, so they are restored
  // with the client already gone.
  f.Mgr.Let(2);
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.Returned; }));
  EXPECT_TRUE(f.Mgr.Completed);
  EXPECT_EQ(f.Mgr.Restored, 3);

  {
    // The reset happens under Mu, which the restore also uses. Steps is back at 0 by now (1 + 2 -
    // 3), and with LeaseFree false the next restore stops at the lease.
    std::lock_guard l(f.Mgr.Mu);
    f.Mgr.Completed = f.Mgr.Returned = false;
    f.Mgr.Restored = 0;
    f.Mgr.LeaseFree = false;
    f.Mgr.LeaseCtx.reset();
  }
  fd = server.Send("POST", "/api/native-backups/restore", R"({"backupId":"manual-2024"})");
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.LeaseCtx.has_value(); }));
  testutil::LoopbackServer::Leave(fd);
  // LeaseFree stays false, so the end of the lease context is the only thing that can make this
  // restore return.
  ASSERT_TRUE(f.Mgr.WaitFor([&] { return f.Mgr.Returned; }));
  EXPECT_FALSE(f.Mgr.Completed);  // gave up waiting for the lease
  EXPECT_EQ(f.Mgr.Restored, 0);
  // Ended only after the checks, so the serve context cannot be what stopped the second restore.
  end_serve();
}

}  // namespace torvelin::daemon
