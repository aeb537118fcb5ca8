/*
 * Checks the history sweep from end to end by building snapshots in a temporary home, running the
 * sweep and reading its effect from the remaining folders, the captured log and calls to hooks.
 * The hooks either pass through to the real sanitizer and record what it was given, or return
 * prepared results to steer the sweep into its recovery, failure and cancellation paths. Snapshots
 * are spaced by advancing the test clock, which settles their age.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"

namespace torvelin::nativemanager {
namespace {

using namespace std::chrono_literals;

// Reads an integer attribute of a log entry. A missing key or another type fails the test and
// yields -1, which none of the expected counts equals, so the caller can go on without a null
// dereference.
std::int64_t IntAttr(const base::LogEntry& e, std::string_view key) {
  const base::LogValue* v = e.Attr(key);
  EXPECT_NE(v, nullptr) << key;
  const std::int64_t* n = v != nullptr ? v->Get<std::int64_t>() : nullptr;
  EXPECT_NE(n, nullptr) << key;
  return n != nullptr ? *n : -1;
}

// Five pre-restore snapshots and one manual one go in; the sweep keeps 3 of the five, so 4
// snapshots in all reach the sanitizer.
TEST(HistorySweep, BoundsPreRestoreHistoryAndRebuildsOldSnapshots) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  base::CapturingLogger log;
  std::vector<std::string> seen;
  ManagerOps ops;
  ops.SanitizeSnapshot = [&](const base::Context& ctx, const std::string& dir,
                             const nativebackup::SanitizeOptions& o) {
    seen.push_back(std::filesystem::path(dir).filename().string());
    return nativebackup::SanitizeSnapshotContext(ctx, dir, o);
  };
  auto m = h.NewManager(ops, &log);
  for (int i = 0; i < 5; ++i) {
    auto dir = nativebackup::UniquePreRestoreDir(h.Backups(), h.Clock.Now());
    ASSERT_TRUE(dir.has_value());
    ASSERT_FALSE(nativebackup::CreateAuthenticatedPreRestoreSnapshot(base::Background(), h.Agents,
                                                                     *dir, m->ManifestKeyPath()));
    // A minute between snapshots gives them distinct ages. The manual backup follows the last step
    // and is therefore the newest, which the check on seen.front() depends on.
    h.Clock.Advance(1min);
  }
  auto manual = m->Create("manual", {});
  ASSERT_TRUE(manual.has_value()) << manual.error().Message();

  m->SweepNativeBackupHistory(base::Background(), &log);
  int pre_restore = 0;
  // The comparison yields a bool, so each match adds 1.
  for (const std::string& s : h.Snapshots()) pre_restore += s.starts_with("pre-restore-");
  EXPECT_EQ(pre_restore, 3);
  auto bounded = log.Find("native backup cleanup: bounded pre-restore history");
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(IntAttr(bounded[0], "removed"), 2);
  EXPECT_EQ(IntAttr(bounded[0], "retained"), 3);
  // Every snapshot was offered to the sanitizer, newest first; all conform, so no summary.
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front(), manual->Backup.ID);
  EXPECT_TRUE(log.Find("native backup sanitizer: maintenance complete").empty());

  // A legacy snapshot is enough for the summary; a second sweep prunes nothing more.
  testutil::WriteFile(h.Backups() + "/manual-2020-01-01T00-00-00Z/manifest.json",
                      R"({"createdAt":"2020-01-01T00:00:00Z","torvelinVersion":"v","agents":[],)"
                      R"("auth":{"algorithm":"","keyId":"","mac":""}})");
  // Drops the entries of the first sweep, whose pruning message would otherwise defeat the check
  // for none below.
  log.Clear();
  m->SweepNativeBackupHistory(base::Background(), &log);
  EXPECT_TRUE(log.Find("native backup cleanup: bounded pre-restore history").empty());
  auto summary = log.Find("native backup sanitizer: maintenance complete");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(IntAttr(summary[0], "legacySkipped"), 1);
  // The 4 snapshots from the first sweep still conform; with the legacy one, 5 are listed. The
  // legacy count above zero is what triggers the summary.
  EXPECT_EQ(IntAttr(summary[0], "unchanged"), 4);
  EXPECT_EQ(IntAttr(summary[0], "sanitized"), 0);
}

// Three sweeps share one manager and differ only in the recovery report: pending work, an error,
// then a settled recovery. Only the last may reach the sanitizer, while the broken safety state
// does not hold it back.
TEST(HistorySweep, RecoveryTroubleDefersRebuildsAndBrokenSafetyStateSkipsPruning) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  base::CapturingLogger log;
  int sanitized = 0;
  nativebackup::SanitizeRecoveryReport recovery;
  ManagerOps ops;
  // Captures the report by reference and returns a copy, so changing the variable between sweeps
  // changes what the next one is told.
  ops.RecoverSanitizeTransactions = [&](const base::Context&, const std::string&,
                                        const std::string&, bool) { return recovery; };
  ops.SanitizeSnapshot = [&](const base::Context&, const std::string&,
                             const nativebackup::SanitizeOptions&) {
    ++sanitized;
    return base::Result<nativebackup::SanitizeResult>(
        std::unexpected(base::NewError("cannot read")));
  };
  auto m = h.NewManager(ops, &log);
  ASSERT_TRUE(m->Create("manual", {}).has_value());
  torvelin::testing::WriteFileOrDie(m->SafetyPath(), "{broken");

  recovery.Counts.Pending = 1;
  m->SweepNativeBackupHistory(base::Background(), &log);
  EXPECT_EQ(sanitized, 0);
  EXPECT_EQ(log.Find("native backup sanitizer: transaction recovery remains pending; new rebuilds "
                     "deferred")
                .size(),
            1u);
  EXPECT_EQ(
      log.Find("native backup cleanup: safety state unreadable; history pruning skipped").size(),
      1u);

  // The reset brings the pending count back to 0, so the error alone must be what defers the
  // rebuilds here.
  recovery = {};
  recovery.Err = base::NewError("journal unreadable");
  m->SweepNativeBackupHistory(base::Background(), &log);
  EXPECT_EQ(sanitized, 0);
  EXPECT_EQ(log.Find("native backup sanitizer: transaction recovery incomplete").size(), 1u);

  recovery = {};
  recovery.Counts.Recovered = 1;
  log.Clear();
  m->SweepNativeBackupHistory(base::Background(), &log);
  // The single manual backup gives one call. The hook's failure is logged for that snapshot and
  // appears as failed = 1 in the summary, without ending the sweep abnormally.
  EXPECT_EQ(sanitized, 1);
  EXPECT_EQ(log.Find("native backup sanitizer: transaction recovery complete").size(), 1u);
  auto left = log.Find("native backup sanitizer: snapshot left unchanged");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_NE(left[0].Attr("backup"), nullptr);
  EXPECT_EQ(IntAttr(log.Find("native backup sanitizer: maintenance complete")[0], "failed"), 1);
}

// The context ends during the second of five snapshots. That call still completes, and the check
// at the top of the loop stops the sweep before a third.
TEST(HistorySweep, AnEndedContextStopsBetweenSnapshots) {
  testutil::Home h;
  h.Agents = {h.Agent("codex", {{"AGENTS.md", "agents"}})};
  int calls = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ManagerOps ops;
  // The initializer copies cancel into the hook, while the call counter stays shared with the test
  // by reference.
  ops.SanitizeSnapshot = [&, cancel = cancel](const base::Context&, const std::string&,
                                              const nativebackup::SanitizeOptions&) {
    if (++calls == 2) cancel();  // the daemon is told to stop during the second snapshot
    return base::Result<nativebackup::SanitizeResult>(
        nativebackup::SanitizeResult{std::string(nativebackup::kSanitizeStatusUnchanged)});
  };
  auto m = h.NewManager(ops);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m->Create("manual", {}).has_value());
    // A second between backups keeps their timestamps apart, so five separate snapshots are there
    // to be listed.
    h.Clock.Advance(1s);
  }
  m->SweepNativeBackupHistory(ctx, nullptr);
  EXPECT_EQ(calls, 2);
  // The manager is free again at once: a backup from the dashboard does not queue behind it.
  EXPECT_TRUE(m->Create("manual", {}).has_value());
}

}  // namespace
}  // namespace torvelin::nativemanager
