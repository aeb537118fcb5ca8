// .schedule.json, the scheduler step and the manager's status.

#include <algorithm>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"

namespace torvelin::nativemanager {

namespace {

// The one destination the scheduler step can serve by itself, without a create callback.
constexpr std::string_view kLocal = "local";

// Interval, agents and destination as they are read and stored.
void NormalizeSchedule(ScheduleConfig& s) {
  // Zero and negative minutes mean the default, so an interval left out of a request becomes 1440;
  // values over the maximum are cut down to it.
  if (s.IntervalMinutes <= 0) s.IntervalMinutes = kDefaultScheduleIntervalMinutes;
  if (s.IntervalMinutes > kMaxScheduleIntervalMinutes)
    s.IntervalMinutes = kMaxScheduleIntervalMinutes;
  if (s.Destination.empty()) s.Destination = std::string(kLocal);
  // SameSchedule compares the agents as ordered lists, so the same set in another order must not
  // look like a change.
  std::sort(s.Agents.begin(), s.Agents.end());
}

// The run times are part of the comparison: a save that keeps all settings but arms a new next run
// still counts as a different schedule.
bool SameSchedule(const ScheduleConfig& a, const ScheduleConfig& b) {
  return a.Enabled == b.Enabled && a.IntervalMinutes == b.IntervalMinutes && a.Agents == b.Agents &&
         a.Destination == b.Destination && a.LastRunAt.Equal(b.LastRunAt) &&
         a.NextRunAt.Equal(b.NextRunAt);
}

}  // namespace

// Applies the same bounds as NormalizeSchedule, for a config that never went through it. The upper
// bound keeps the duration from overflowing when it is held in 64-bit nanoseconds.
base::Duration ScheduleInterval(const ScheduleConfig& schedule) {
  std::int64_t minutes = schedule.IntervalMinutes;
  if (minutes <= 0) minutes = kDefaultScheduleIntervalMinutes;
  minutes = std::min(minutes, kMaxScheduleIntervalMinutes);
  return std::chrono::minutes(minutes);
}

// A missing file gives a disabled schedule with the default interval. It skips NormalizeSchedule,
// so its Destination stays empty, while one read from a file becomes "local".
base::Result<ScheduleConfig> LoadNativeBackupSchedule(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) {
      ScheduleConfig defaults;
      defaults.IntervalMinutes = kDefaultScheduleIntervalMinutes;
      return defaults;
    }
    return std::unexpected(data.error());
  }
  ScheduleConfig s;
  TV_TRY(base::DecodeJson(*data, &s));
  NormalizeSchedule(s);
  return s;
}

base::Error WriteNativeBackupSchedule(const std::string& path, const ScheduleConfig& schedule) {
  base::JsonWriteOptions options;
  options.Indent = true;
  TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(schedule, options));
  return WriteStateFile(path, text + "\n");
}

std::string Manager::SchedulePath() const {
  return base::filepath::Join({backups_root_, std::string(kScheduleFileName)});
}

base::Result<ScheduleConfig> Manager::LoadSchedule() {
  base::MutexLock lock(mu_);
  return LoadNativeBackupSchedule(SchedulePath());
}

// Refuses an interval over the maximum, where loading a file would clamp it, so the user learns of
// the mistake. The stored schedule must load first, so a broken file fails the save and isn't
// replaced.
base::Result<ScheduleConfig> Manager::SaveSchedule(const ScheduleConfig& schedule) {
  if (schedule.IntervalMinutes > kMaxScheduleIntervalMinutes) {
    return std::unexpected(base::Errorf("intervalMinutes must be at most {} (got {})",
                                        kMaxScheduleIntervalMinutes, schedule.IntervalMinutes));
  }
  base::MutexLock lock(mu_);
  TV_ASSIGN_OR_RETURN(ScheduleConfig current, LoadNativeBackupSchedule(SchedulePath()));
  ScheduleConfig next = schedule;
  NormalizeSchedule(next);
  // The caller's run times are ignored: the last run comes from the file, and the next is counted
  // from now. Each save of an enabled schedule therefore restarts the wait, and a disabled one has
  // no next run.
  next.LastRunAt = current.LastRunAt;
  next.NextRunAt = next.Enabled ? clock_->Now().UTC().Add(ScheduleInterval(next)) : base::Time();
  TV_TRY(WriteNativeBackupSchedule(SchedulePath(), next));
  return next;
}

// Reads three state files under one lock, and a failure in one of them fails the whole status. In
// blocked only the presence of the agent's name matters here, not the text stored with it.
base::Result<ManagerStatus> Manager::Status(const std::map<std::string, std::string>& blocked) {
  base::MutexLock lock(mu_);
  ManagerStatus out;
  TV_ASSIGN_OR_RETURN(SafetyState state, LoadNativeBackupSafetyState(SafetyPath()));
  std::vector<AgentRoots> roots = agent_roots_();
  std::sort(roots.begin(), roots.end(),
            [](const AgentRoots& a, const AgentRoots& b) { return a.Name < b.Name; });
  for (const AgentRoots& r : roots) {
    // find, unlike operator[], adds nothing to the state; an agent without a record is judged by
    // an empty one.
    auto it = state.find(r.Name);
    out.Safety.push_back(SafetyStatusFromRecord(blocked.contains(r.Name), r,
                                                it != state.end() ? it->second : SafetyRecord{}));
  }
  TV_ASSIGN_OR_RETURN(out.Schedule, LoadNativeBackupSchedule(SchedulePath()));
  TV_ASSIGN_OR_RETURN(auto counts, LoadNativeBackupRetention(RetentionPath()));
  out.Retention = RetentionConfig{EffectiveRetention(counts)};
  return out;
}

// One step of the scheduler, meant to be called again and again. It loads the schedule, returns if
// there is nothing to do, takes the snapshot without holding mu_ so that a save can go through
// meanwhile, then locks again to store the new times.
void Manager::RunScheduledIfDue(base::Logger* logger, const ScheduledCreate& create) {
  auto read = LoadSchedule();
  if (!read) {
    if (logger != nullptr)
      logger->Warn("native backup schedule load failed", {{"err", read.error()}});
    return;
  }
  const ScheduleConfig started = *read;
  if (!started.Enabled || started.IntervalMinutes <= 0) return;
  // Taken before the snapshot, so its duration doesn't shift the plan: a 60-minute schedule
  // started at 12:00 is next due at 13:00 even if the run took ten minutes.
  const base::Time start = clock_->Now().UTC();
  const base::Duration interval = ScheduleInterval(started);
  ScheduleConfig moved = started;
  // Enabled but never armed: this step only sets the first run one interval ahead and takes no
  // snapshot.
  if (started.NextRunAt.IsZero()) {
    moved.NextRunAt = start.Add(interval);
  } else {
    // A start equal to NextRunAt is already due.
    if (start.Before(started.NextRunAt)) return;
    const std::string destination =
        started.Destination.empty() ? std::string(kLocal) : started.Destination;
    base::Result<BackupInfo> made = std::unexpected(base::Error());
    // A given callback serves all destinations, "local" included; without one, only "local" works.
    if (create) {
      made = create(nativebackup::kSnapshotKindScheduled, started.Agents, destination);
    } else if (destination == kLocal) {
      // A snapshot that stands counts as taken even when retention failed after it (the
      // manager logged that): retrying would add one snapshot every few minutes.
      auto created =
          CreateContext(base::Background(), nativebackup::kSnapshotKindScheduled, started.Agents);
      if (created) {
        made = created->Backup;
      } else {
        made = std::unexpected(created.error());
      }
    } else {
      made = std::unexpected(
          base::Errorf("scheduled {} backup requires the local web/cloud accessor", destination));
    }
    if (made) {
      moved.LastRunAt = start;
      moved.NextRunAt = start.Add(interval);
    } else {
      if (logger != nullptr) {
        // Only the log level differs here; an unpaired cloud is still tried again after the short
        // delay.
        if (base::Is(made.error(), ErrCloudNotPaired)) {
          logger->Info("scheduled cloud backup skipped: cloud plugin is not paired");
        } else {
          logger->Warn("scheduled native backup failed", {{"err", made.error()}});
        }
      }
      // LastRunAt stays as it was after a failure. The upload limit waits a whole interval and
      // other errors only the retry delay: for a 60-minute schedule, 60 minutes against 5.
      moved.NextRunAt = start.Add(
          base::Is(made.error(), ErrCloudSingleUploadLimit) ? interval : kScheduleRetryDelay);
    }
  }
  // Only the schedule the step started with has its times moved: one saved meanwhile (a new
  // interval, agents, or a schedule turned off) stays as the user saved it.
  base::MutexLock lock(mu_);
  // Comparison and write happen under the same lock, so no save can slip in between. If the file
  // can't be read now, it is left alone.
  auto now_stored = LoadNativeBackupSchedule(SchedulePath());
  if (!now_stored || !SameSchedule(*now_stored, started)) return;
  (void)WriteNativeBackupSchedule(SchedulePath(), moved);
}

}  // namespace torvelin::nativemanager
