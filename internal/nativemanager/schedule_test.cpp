/*
 * Tests the schedule file, the scheduler step and the status built from them. Time comes from the
 * test home's clock, which moves only when a test advances it, so the due times can be checked
 * exactly. Most step tests go through Stepper, which replaces the snapshot with a recorded call;
 * one lets the manager take real local snapshots.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"

namespace torvelin::nativemanager {
namespace {

using namespace std::chrono_literals;
using torvelin::testing::ReadFileOrDie;

// Follows one schedule file through a load with no file, a save over an earlier run, a disabling
// save, and an interval that is too large.
TEST(Schedule, SaveNormalizesKeepsLastRunAndRefusesOverflow) {
  testutil::Home h;
  auto m = h.NewManager();
  auto none = m->LoadSchedule();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Enabled);
  EXPECT_EQ(none->IntervalMinutes, 1440);
  // The defaults for a missing file aren't normalized, so the destination isn't "local" yet.
  EXPECT_EQ(none->Destination, "");

  ScheduleConfig prior;
  prior.Enabled = false;
  prior.IntervalMinutes = 60;
  prior.LastRunAt = base::Time::Unix(1700000000, 0);
  // Written directly, because SaveSchedule would ignore the LastRunAt set here.
  ASSERT_FALSE(WriteNativeBackupSchedule(m->SchedulePath(), prior));

  ScheduleConfig req;
  // The interval and destination are left unset, so the save has to fill in 1440 and "local".
  req.Enabled = true;
  req.Agents = {"codex", "claude-code"};
  req.LastRunAt = base::Time::Unix(5, 0);  // ignored
  req.NextRunAt = base::Time::Unix(6, 0);  // ignored
  auto saved = m->SaveSchedule(req);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->IntervalMinutes, 1440);
  EXPECT_EQ(saved->Destination, "local");
  EXPECT_EQ(saved->Agents, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_TRUE(saved->LastRunAt.Equal(prior.LastRunAt));
  EXPECT_TRUE(saved->NextRunAt.Equal(h.Clock.Now().Add(1440min)));
  const std::string text = ReadFileOrDie(m->SchedulePath());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"enabled\": true,\n  \"intervalMinutes\": 1440,"), std::string::npos)
      << text;
  EXPECT_EQ(std::filesystem::status(m->SchedulePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  req.Enabled = false;
  ASSERT_TRUE(m->SaveSchedule(req).has_value());
  // Disabling sets the next run to the zero time, which the file leaves out.
  EXPECT_EQ(ReadFileOrDie(m->SchedulePath()).find("nextRunAt"), std::string::npos);

  // Minutes whose nanoseconds would not fit 64 bits: a save names the field; a file clamps.
  req.IntervalMinutes = kMaxScheduleIntervalMinutes + 1;
  auto refused = m->SaveSchedule(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("intervalMinutes"), std::string::npos);
  // 9000000000000000000 still fits a signed 64-bit integer, so it decodes and reaches the clamp
  // instead of failing as bad JSON.
  torvelin::testing::WriteFileOrDie(m->SchedulePath(),
                                    R"({"enabled":true,"intervalMinutes":9000000000000000000})");
  auto clamped = m->LoadSchedule();
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(clamped->IntervalMinutes, kMaxScheduleIntervalMinutes);
  // An overflow in the conversion could show up as a negative or zero interval.
  EXPECT_GT(ScheduleInterval(*clamped).count(), 0);
}

// A schedule file in a given state and a create operation that records its calls and answers
// with next_result.
struct Stepper {
  // Must stay declared before M, which is built from it and has to be destroyed first.
  testutil::Home H;
  std::unique_ptr<Manager> M = H.NewManager();
  base::CapturingLogger Log;
  std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> Calls;
  // Empty means the call succeeds. It stays set between steps, so a test clears it to let a run
  // succeed.
  base::Error NextErr;
  // Called from inside the create operation, to act while a step is under way.
  std::function<void()> During;

  ScheduledCreate Create() {
    return [this](std::string_view kind, const std::vector<std::string>& agents,
                  const std::string& dest) -> base::Result<BackupInfo> {
      Calls.emplace_back(std::string(kind), agents, dest);
      if (During) During();
      if (NextErr) return std::unexpected(NextErr);
      return BackupInfo{};
    };
  }
  void Step() { M->RunScheduledIfDue(&Log, Create()); }
  // Dereferences without a check, so the file must be readable when this is called.
  ScheduleConfig Stored() { return *LoadNativeBackupSchedule(M->SchedulePath()); }
};

// Walks one 60-minute schedule through its states on a single timeline: armed at t0, a plain
// failure at t1 = t0 + 60 min, the upload limit at t2 = t1 + 5, an unpaired cloud at t3 = t2 + 60,
// and success at t4 = t3 + 5. Each advance lands exactly on the next due time.
TEST(Schedule, StepArmsWaitsRunsAndRetries) {
  Stepper s;
  s.Step();  // disabled: nothing, no file
  EXPECT_FALSE(std::filesystem::exists(s.M->SchedulePath()));

  ScheduleConfig cfg;
  cfg.Enabled = true;
  cfg.IntervalMinutes = 60;
  cfg.Agents = {"codex"};
  // Written directly with no next run; SaveSchedule would have armed it already.
  ASSERT_FALSE(WriteNativeBackupSchedule(s.M->SchedulePath(), cfg));
  const base::Time t0 = s.H.Clock.Now();
  s.Step();  // unarmed: armed one interval on, no backup
  EXPECT_TRUE(s.Calls.empty());
  EXPECT_TRUE(s.Stored().NextRunAt.Equal(t0.Add(60min)));

  // One minute short of the due time, so the step must do nothing.
  s.H.Clock.Advance(59min);
  s.Step();  // waiting
  EXPECT_TRUE(s.Calls.empty());

  s.H.Clock.Advance(1min);
  const base::Time t1 = s.H.Clock.Now();
  s.NextErr = base::NewError("disk full");
  s.Step();  // due, fails: again in five minutes, last run unchanged
  ASSERT_EQ(s.Calls.size(), 1u);
  EXPECT_EQ(s.Calls[0], std::make_tuple(std::string("scheduled"), std::vector<std::string>{"codex"},
                                        std::string("local")));
  EXPECT_TRUE(s.Stored().NextRunAt.Equal(t1.Add(5min)));
  EXPECT_TRUE(s.Stored().LastRunAt.IsZero());
  EXPECT_EQ(s.Log.Find("scheduled native backup failed").size(), 1u);

  s.H.Clock.Advance(5min);
  const base::Time t2 = s.H.Clock.Now();
  // The limit is wrapped in another error, to show that the step looks through the chain and not
  // just at the outer error.
  s.NextErr = base::Errorf("upload: {}", base::W(ErrCloudSingleUploadLimit));
  s.Step();  // the single-upload limit waits a whole interval
  EXPECT_TRUE(s.Stored().NextRunAt.Equal(t2.Add(60min)));

  s.H.Clock.Advance(60min);
  const base::Time t3 = s.H.Clock.Now();
  s.NextErr = ErrCloudNotPaired;
  s.Step();
  EXPECT_EQ(s.Log.Find("scheduled cloud backup skipped: cloud plugin is not paired").size(), 1u);
  EXPECT_TRUE(s.Stored().NextRunAt.Equal(t3.Add(5min)));

  s.H.Clock.Advance(5min);
  const base::Time t4 = s.H.Clock.Now();
  s.NextErr = {};
  s.Step();
  // One call each at t1, t2, t3 and t4; arming and waiting made none.
  EXPECT_EQ(s.Calls.size(), 4u);
  EXPECT_TRUE(s.Stored().LastRunAt.Equal(t4));
  EXPECT_TRUE(s.Stored().NextRunAt.Equal(t4.Add(60min)));

  torvelin::testing::WriteFileOrDie(s.M->SchedulePath(), "{broken");
  s.Step();
  EXPECT_EQ(s.Log.Find("native backup schedule load failed").size(), 1u);
}

// The callback saves a new schedule in the middle of a run. If the step stored its own copy
// afterwards, the interval would go back to 60 and the agents would be lost.
TEST(Schedule, ASaveDuringTheRunSurvivesIt) {
  Stepper s;
  ScheduleConfig cfg;
  cfg.Enabled = true;
  cfg.IntervalMinutes = 60;
  // Due at once, since a step runs when the clock equals the next run time.
  cfg.NextRunAt = s.H.Clock.Now();
  ASSERT_FALSE(WriteNativeBackupSchedule(s.M->SchedulePath(), cfg));
  ScheduleConfig changed;
  changed.Enabled = true;
  changed.IntervalMinutes = 10;
  changed.Agents = {"codex"};
  s.During = [&] {
    // Moves the clock so that the save's next run is counted from a later moment than the step's
    // start.
    s.H.Clock.Advance(1min);
    ASSERT_TRUE(s.M->SaveSchedule(changed).has_value());
  };
  s.Step();
  ASSERT_EQ(s.Calls.size(), 1u);
  const ScheduleConfig stored = s.Stored();
  EXPECT_EQ(stored.IntervalMinutes, 10);
  EXPECT_EQ(stored.Agents, std::vector<std::string>{"codex"});
  // Ten minutes after the save, not 60 after the start of the run.
  EXPECT_TRUE(stored.NextRunAt.Equal(s.H.Clock.Now().Add(10min)));
}

TEST(Schedule, BrokenRetentionStillCountsTheScheduledSnapshotAsTaken) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  auto m = h.NewManager();
  torvelin::testing::WriteFileOrDie(m->RetentionPath(), "{not json");
  ScheduleConfig cfg;
  cfg.Enabled = true;
  cfg.IntervalMinutes = 60;
  cfg.NextRunAt = h.Clock.Now();
  ASSERT_FALSE(WriteNativeBackupSchedule(m->SchedulePath(), cfg));
  // Two hours of steps, one a minute, with the manager's own local snapshot.
  for (int i = 0; i < 120; ++i) {
    // The empty callback makes the step use the manager's own local snapshot, the path where
    // retention is applied.
    m->RunScheduledIfDue(nullptr, {});
    h.Clock.Advance(1min);
  }
  // The steps cover minutes 0 to 119, so the hourly schedule runs at 0 and 60. Had the broken
  // retention counted as a failed run, the five-minute retry would have made 24 attempts.
  EXPECT_EQ(h.Snapshots().size(), 2u);
  auto status = m->Status({});
  EXPECT_FALSE(status.has_value());  // the broken retention shows on the backups page
}

TEST(Schedule, StatusListsEveryAgentByNameWithDefaultRetention) {
  testutil::Home h;
  // Given out of name order, so the sorted result below proves the sort.
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "a"}}), h.Agent("claude-code", {{"CLAUDE.md", "b"}})};
  auto m = h.NewManager();
  // Sets a count for codex only; claude-code must show up in the status with the default of 5.
  ASSERT_TRUE(m->SaveRetention(RetentionConfig{{{"codex", 2}}}).has_value());
  auto st = m->Status({{"codex", "pending"}});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(st->Safety.size(), 2u);
  EXPECT_EQ(st->Safety[0].Agent, "claude-code");
  EXPECT_EQ(st->Safety[0].State, "backup_required");
  EXPECT_EQ(st->Safety[1].Agent, "codex");
  EXPECT_EQ(st->Safety[1].State, "blocked");
  EXPECT_EQ(st->Retention.PerAgent, (std::map<std::string, int>{{"claude-code", 5}, {"codex", 2}}));
  EXPECT_FALSE(st->Schedule.Enabled);
  EXPECT_EQ(st->Schedule.IntervalMinutes, 1440);
  // No schedule was saved, so the status carries the defaults for a missing file, with an empty
  // destination.
  EXPECT_EQ(st->Schedule.Destination, "");
}

}  // namespace
}  // namespace torvelin::nativemanager
