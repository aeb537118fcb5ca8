/*
 * Drives a Tray with hand-made snapshots and checks what the menu, icon, tooltip and log show
 * afterwards. The fixture builds the tray on a recording facility, a fake clock, a capturing
 * logger and a shutdown recorder, then runs OnReady so each fixture test starts from a full menu.
 * Most tests call Apply directly on the test's thread and move time by hand; the ones about
 * shutdown and the timer go through Run or a clicked item. Items are found by their handle, so the
 * constants below must follow the order in which OnReady adds them. The last test checks StateText
 * and DeriveState without a tray.
 */
#include "cmd/torvelintray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cmd/torvelintray/icons.h"
#include "cmd/torvelintray/recording_facility_test_util.h"
#include "internal/base/json_value.h"

namespace torvelin::tray {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The menu's items in the order OnReady adds them (1-based handles of the recording facility).
constexpr ItemId kOpenWeb = 1, kStatus = 2, kConflicts = 3, kFirstConflictSlot = 4,
                 kConflictMore = 20, kPending = 21, kFirstPendingSlot = 22, kPendingMore = 38,
                 kOpenDir = 39, kPauseResume = 40, kDaemonControl = 41, kPauseFor = 42,
                 kPauseForCustom = 46, kOpenConfig = 49, kAbout = 50, kQuit = 51;
// Serves both as the active window given to Apply and as the period given to Run, so one Advance
// by it lapses the tray's own mark and fires the loop's timer.
constexpr base::Duration kWindow = minutes(1);
// 15 s plus 60 s, so 75 s. It has to be longer than kWindow, or a silent feed would show stopped
// without ever passing through idle.
constexpr base::Duration kStaleAfter = 3 * seconds(5) + kWindow;

// Fills Info, since the tests write through s.Info-> without checking it. Conflicts, ConflictCount
// and LastActivity are left for the test to set.
StatusSnapshot Available(std::string watched_dir = "/home/u/work") {
  StatusSnapshot s;
  s.DaemonAvailable = true;
  s.Info.emplace();
  s.Info->WatchedDir = std::move(watched_dir);
  return s;
}

Conflict MakeConflict(std::string id, std::string kind = "memory") {
  Conflict c;
  c.ArtifactID = std::move(id);
  c.Kind = std::move(kind);
  return c;
}

// The id is a JSON value rather than a string so that a test can pass one that is not a text. The
// count is a number literal, which lets "12.9" in; nullptr leaves the key out altogether.
PendingProject Pending(base::JsonValue id, const char* count_literal) {
  PendingProject p{{"id", std::move(id)}};
  if (count_literal != nullptr) p["artifactCount"] = base::JsonValue::Number(count_literal);
  return p;
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest()
      : tray_(facility_, clock_, log_, recorder_,
              Tray::Options{.StaleAfter = kStaleAfter,
                            .IsSyncPaused = [this] { return paused_.load(); }}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    tray_.OnReady(ctx_, tasks_);
  }
  // Cancelling comes first so that tasks still waiting on the context can end; Wait then keeps the
  // members alive until the last task is done with them.
  ~TrayTest() override {
    cancel_();
    tasks_.Wait();
  }

  // Leaving from_feed true plays a snapshot that arrived from the daemon; false plays the timer
  // applying the last one again.
  void Apply(StatusSnapshot s, bool from_feed = true) {
    tray_.Apply(clock_.Now(), kWindow, std::move(s), from_feed);
  }
  std::string Label(ItemId id) const { return facility_.ItemAt(id).Text; }
  bool Enabled(ItemId id) const { return facility_.ItemAt(id).IsEnabled; }
  bool Visible(ItemId id) const { return facility_.ItemAt(id).IsVisible; }

  // Order matters: tray_ is declared last because its constructor takes the members above it, and
  // it is destroyed before them.
  RecordingFacility facility_;
  base::FakeClock clock_;
  base::CapturingLogger log_;
  ShutdownRecorder recorder_;
  std::atomic<bool> paused_{false};
  base::Context ctx_;
  std::function<void()> cancel_;
  base::TaskGroup tasks_;
  Tray tray_;
};

TEST_F(TrayTest, OnReadyBuildsTheMenuWithTheCatalogTexts) {
  // Equals kQuit, the last handle. An item added in the middle shifts each handle after it, and
  // the constants have to move along.
  EXPECT_EQ(facility_.ItemCount(), 51u);
  EXPECT_EQ(facility_.SeparatorsAfter(), (std::vector<ItemId>{kOpenWeb, kStatus, kOpenConfig}));
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kError));
  EXPECT_EQ(facility_.Tooltip(), "Torvelin — starting up");
  struct Case {
    ItemId ID;
    std::string Text, Tooltip;
    // 0 for an item of the top level, which cannot clash with a real item because handles start at
    // 1.
    ItemId Parent;
    bool IsEnabled, IsVisible;
  } cases[] = {
      {kOpenWeb, "Open Torvelin", "Open the local Torvelin dashboard in your default browser", 0,
       true, true},
      {kStatus, "Status: starting…", "", 0, false, true},
      {kConflicts, "Conflicts (0)", "Unresolved conflicts", 0, false, true},
      {kFirstConflictSlot + 15, "", "Open this conflict in a terminal", kConflicts, true, false},
      {kConflictMore, "", "Run `torvelin conflicts list` to see all conflicts", kConflicts, true,
       false},
      {kPending, "Pending projects (0)",
       "Project-scope artifacts whose project isn't linked locally yet", 0, false, true},
      {kFirstPendingSlot, "", "Open a terminal to link this project to a local path", kPending,
       true, false},
      {kPendingMore, "", "Run `torvelin pending list` to see all pending projects", kPending, true,
       false},
      {kOpenDir, "Open watched directory", "Reveal the watched dir in your file manager", 0, true,
       true},
      {kPauseResume, "Pause sync", "Pause cross-agent sync without stopping the daemon", 0, true,
       true},
      {kDaemonControl, "Stop daemon", "Start or stop the background sync daemon", 0, true, true},
      {kPauseForCustom, "Custom…", "", kPauseFor, true, true},
      {kAbout, "About Torvelin…", "", 0, true, true},
      {kQuit, "Quit Torvelin Tray", "Quit the tray indicator (daemon keeps running)", 0, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ID);
    RecordingFacility::Item item = facility_.ItemAt(c.ID);
    EXPECT_EQ(item.Text, c.Text);
    EXPECT_EQ(item.Tooltip, c.Tooltip);
    EXPECT_EQ(item.Parent, c.Parent);
    EXPECT_EQ(item.IsEnabled, c.IsEnabled);
    EXPECT_EQ(item.IsVisible, c.IsVisible);
  }
}

TEST_F(TrayTest, ADaemonNotAvailableShowsStopped) {
  Apply(StatusSnapshot{});
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kError));
  EXPECT_EQ(facility_.IconSets(), 1);  // the starting icon already was the error icon
  EXPECT_EQ(Label(kStatus), "Status: stopped");
  // No directory in brackets here, since no snapshot has named one yet.
  EXPECT_EQ(facility_.Tooltip(), "Status: stopped");
  EXPECT_FALSE(Enabled(kOpenWeb));
  EXPECT_EQ(Label(kDaemonControl), "Start daemon");
  EXPECT_FALSE(Enabled(kConflicts));
  EXPECT_FALSE(Enabled(kPending));
  // Covers handles 4 to 19 and 22 to 37, the slots between each submenu's parent and its overflow
  // item.
  for (ItemId i = 0; i < 16; ++i) {
    EXPECT_FALSE(Visible(kFirstConflictSlot + i));
    EXPECT_FALSE(Visible(kFirstPendingSlot + i));
  }
}

TEST_F(TrayTest, StateLabelsAndTooltipFollowTheSnapshot) {
  // Conflicts win over the pause; the tooltip names their number.
  paused_ = true;
  StatusSnapshot s = Available("/w");
  s.Conflicts = {MakeConflict("a"), MakeConflict("b"), MakeConflict("c")};
  // The count is a field apart from the list, so a test sets both.
  s.ConflictCount = 3;
  Apply(s);
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kConflict));
  EXPECT_EQ(Label(kStatus), "Status: attention  (/w)");
  EXPECT_EQ(facility_.Tooltip(), "Status: attention  (/w) — 3 conflict(s)");
  EXPECT_EQ(Label(kConflicts), "Conflicts (3)");
  EXPECT_TRUE(Enabled(kConflicts));
  // This label follows the pause itself and not the state shown: sync is paused although the icon
  // says conflict.
  EXPECT_EQ(Label(kPauseResume), "Resume sync");
  EXPECT_TRUE(Enabled(kOpenWeb));
  EXPECT_EQ(Label(kDaemonControl), "Stop daemon");

  // The pause file decides, whatever the feed carried.
  s = Available("/w");
  s.Info->Paused = false;
  s.Info->PendingImports = 7;
  Apply(s);
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kPaused));
  EXPECT_EQ(Label(kStatus), "Status: paused  (/w) — 7 pending");
  // Apply writes the callback's answer into the snapshot it keeps, over the false set above;
  // DeriveState reads it from there.
  EXPECT_TRUE(tray_.LastSnapshot().Info->Paused);

  // Store pressure needs attention too.
  paused_ = false;
  s = Available("/w");
  // With no conflicts in the snapshot, the store's quota alone must lead to the conflict state.
  s.Info->OverEmergency = true;
  Apply(s);
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kConflict));
  EXPECT_EQ(Label(kPauseResume), "Pause sync");
}

TEST_F(TrayTest, SlotsShowAtMostSixteenEntriesAndTheOverflowCountsTheRest) {
  StatusSnapshot s = Available();
  // 45 bytes, so the label keeps the 40 x's and drops the five y's.
  const std::string id45 = std::string(40, 'x') + "yyyyy";
  s.Conflicts.push_back(MakeConflict(id45, "skill"));
  s.Conflicts.push_back(MakeConflict("no-kind", ""));
  // Adds 18 entries to the two above. Of 20 conflicts 16 get a slot, which leaves the 4 in the
  // overflow text.
  for (int i = 2; i < 20; ++i) s.Conflicts.push_back(MakeConflict("c" + std::to_string(i)));
  s.ConflictCount = 20;
  // One case for each branch of the label: a count of 0 adds no suffix, 12.9 is cut to 12, a
  // numeric id gives an empty name before the suffix, and a missing count leaves the id alone.
  s.Info->PendingProjects = {Pending(base::JsonValue::String("p-zero"), "0"),
                             Pending(base::JsonValue::String("p-frac"), "12.9"),
                             Pending(base::JsonValue::Int(5), "3"),
                             Pending(base::JsonValue::String("p-none"), nullptr)};
  // 14 more make 18 projects, 2 beyond the 16 slots.
  for (int i = 4; i < 18; ++i) {
    s.Info->PendingProjects.push_back(
        Pending(base::JsonValue::String("p" + std::to_string(i)), "1"));
  }
  Apply(s);
  EXPECT_EQ(Label(kFirstConflictSlot), std::string(40, 'x') + "…  (skill)");
  EXPECT_EQ(Label(kFirstConflictSlot + 1), "no-kind");
  for (ItemId i = 0; i < 16; ++i) EXPECT_TRUE(Visible(kFirstConflictSlot + i));
  EXPECT_TRUE(Visible(kConflictMore));
  EXPECT_EQ(Label(kConflictMore), "+ 4 more — see `torvelin conflicts list`");

  EXPECT_EQ(Label(kPending), "Pending projects (18)");
  EXPECT_TRUE(Enabled(kPending));
  EXPECT_EQ(Label(kFirstPendingSlot), "p-zero");
  EXPECT_EQ(Label(kFirstPendingSlot + 1), "p-frac  (12 artifacts)");
  EXPECT_EQ(Label(kFirstPendingSlot + 2), "  (3 artifacts)");
  EXPECT_EQ(Label(kFirstPendingSlot + 3), "p-none");
  EXPECT_TRUE(Visible(kPendingMore));
  EXPECT_EQ(Label(kPendingMore), "+ 2 more — see `torvelin pending list`");

  // Fewer entries hide the slots beyond them; the overflow follows the count.
  s.Conflicts.resize(3);
  s.ConflictCount = 3;
  s.Info->PendingProjects.resize(1);
  Apply(s);
  EXPECT_TRUE(Visible(kFirstConflictSlot + 2));
  EXPECT_FALSE(Visible(kFirstConflictSlot + 3));
  EXPECT_FALSE(Visible(kConflictMore));
  EXPECT_FALSE(Visible(kFirstPendingSlot + 1));
  EXPECT_FALSE(Visible(kPendingMore));
}

TEST_F(TrayTest, AnEmptyWatchedDirKeepsTheRememberedOne) {
  Apply(Available("/home/u/work"));
  Apply(Available(""));
  EXPECT_EQ(tray_.WatchedDir(), "/home/u/work");
  // Active because this is the second snapshot in a row that finds the daemon available. The label
  // takes its directory from the snapshot, so it has none even though WatchedDir() still returns
  // the old one.
  EXPECT_EQ(Label(kStatus), "Status: active");  // the simple label
}

TEST_F(TrayTest, OnlyTheFeedRenewsActivityAndASilentFeedShowsStopped) {
  // A daemon without lastActivity: the second snapshot in a row that finds it available marks
  // the tray active.
  Apply(Available());
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kIdle));
  Apply(Available());
  EXPECT_EQ(Label(kStatus), "Status: active  (/home/u/work)");

  // The timer re-applies the last snapshot without renewing the mark: the state lapses.
  clock_.Advance(kWindow);
  // The mark is now exactly 60 s old, and only an age below the window counts as active. With
  // from_feed true the mark would be renewed and the state would stay active.
  Apply(tray_.LastSnapshot(), /*from_feed=*/false);
  EXPECT_EQ(Label(kStatus), "Status: idle  (/home/u/work)");

  // Nobody has heard from the daemon for three intervals plus the window: stopped.
  clock_.Advance(kStaleAfter - kWindow);
  // 60 s and another 15 s make 75 s since the feed last spoke, and reaching kStaleAfter exactly is
  // enough.
  Apply(tray_.LastSnapshot(), /*from_feed=*/false);
  EXPECT_EQ(facility_.Icon(), StateIcon(TrayState::kError));
  EXPECT_EQ(Label(kStatus), "Status: stopped  (/home/u/work)");

  // The feed comes back.
  Apply(Available());
  // Active at once, not idle as after the very first snapshot: the silence does not break the row
  // of snapshots that found the daemon available.
  EXPECT_EQ(Label(kStatus), "Status: active  (/home/u/work)");
}

TEST_F(TrayTest, TheMenuLoopAppliesSnapshotsAndLetsActivityLapseOnItsTimer) {
  // Room for one snapshot lets TrySend succeed even when the loop is not receiving yet.
  SnapshotChan ch(1);
  std::thread loop([&] { tray_.Run(ctx_, ch, kWindow); });
  StatusSnapshot s = Available();
  s.Info->LastActivity = clock_.Now().Add(-seconds(30));
  // Read before the send; taken later, it could already include the change the wait below is
  // looking for.
  const int before = facility_.LabelChanges();
  ASSERT_TRUE(ch.TrySend(s));
  facility_.WaitForLabelChanges(before);
  // The first label change may come while Apply is still at work, so the status is read only once
  // the loop is back at its timer. That also makes sure the Advance below finds a timer to fire.
  clock_.BlockUntilTimers(1);  // the loop waits again
  EXPECT_EQ(Label(kStatus), "Status: active  (/home/u/work)");

  // The first tick comes a window after the loop started, when the activity is 90 s old.
  const int applied = facility_.LabelChanges();
  // 30 s plus 60 s is past the window, so idle, but 60 s of silence is still under the 75 s that
  // would show stopped.
  clock_.Advance(kWindow);
  facility_.WaitForLabelChanges(applied);
  clock_.BlockUntilTimers(1);
  EXPECT_EQ(Label(kStatus), "Status: idle  (/home/u/work)");

  // The cause must be recorded before the cancel, because the loop puts it in its log line as soon
  // as it sees the context end.
  recorder_.Record("signal terminated");
  cancel_();
  loop.join();
  EXPECT_EQ(log_.Find("tray shutdown: context cancelled: signal terminated").size(), 1u);
  EXPECT_GE(facility_.Quits(), 1);
}

TEST_F(TrayTest, TheMenuLoopEndsWhenTheFeedIsOver) {
  SnapshotChan ch(1);
  ch.Close();
  // Runs on the test's own thread: the channel is already closed, so Run returns by itself with
  // the context still live.
  tray_.Run(ctx_, ch, kWindow);
  EXPECT_EQ(log_.Find("tray shutdown: status feed closed (the supervised `torvelin status "
                      "--watch` feed ended)")
                .size(),
            1u);
  EXPECT_EQ(facility_.Quits(), 1);
}

TEST_F(TrayTest, TheQuitItemRecordsItsCauseAndEndsTheEventLoop) {
  EXPECT_FALSE(facility_.Click(kAbout));  // nobody waits for it: dropped
  while (!facility_.Click(kQuit)) std::this_thread::yield();
  // Returns without cancel_, so the click alone ends the tasks; after it the cause, the log line
  // and the quit are all in place to be read.
  tasks_.Wait();
  EXPECT_EQ(recorder_.Cause(), "user clicked the Quit menu item");
  EXPECT_EQ(log_.Find("tray shutdown: user clicked the Quit menu item").size(), 1u);
  EXPECT_EQ(facility_.Quits(), 1);
}

TEST(TrayStateTest, TextsAndTheDerivationRule) {
  EXPECT_EQ(StateText(TrayState::kConflict), "attention");
  EXPECT_EQ(StateText(static_cast<TrayState>(7)), "unknown");
  const base::Time now = base::Time::Unix(1'800'000'000, 0);
  StatusSnapshot s = Available();
  s.Info->LastActivity = now.Add(-seconds(59));
  // 59 s is just inside the 60 s window; the empty last_active plays no part while the daemon
  // gives a time.
  EXPECT_EQ(DeriveState(s, {}, now, kWindow), TrayState::kActive);
  s.Info->LastActivity = now.Add(-kWindow);
  EXPECT_EQ(DeriveState(s, now, now, kWindow), TrayState::kIdle);  // the daemon's time wins
  s.Info.reset();
  // Without Info there is no daemon time, so the tray's own mark, 0 s old, decides.
  EXPECT_EQ(DeriveState(s, now, now, kWindow), TrayState::kActive);
}

}  // namespace
}  // namespace torvelin::tray
