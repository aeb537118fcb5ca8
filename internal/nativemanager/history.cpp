// The history sweep: sanitize recovery, pre-sync and pre-restore pruning, and the rebuild of old
// snapshots under the current exclusion and redaction rules.

#include "internal/nativebackup/listing.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::nativemanager {

namespace {

// Pre-restore snapshots the sweep keeps.
constexpr int kPreRestoreHistoryKeep = 3;

}  // namespace

// Runs recovery, pruning and rebuilding in that order under op_mu_, so other operations that take
// this mutex wait until the sweep returns. Failures are logged rather than returned, and a null
// logger only silences them. Only the rebuild stage receives ctx; recovery and the pruning of
// pre-restore snapshots use a background context and are not cut short.
void Manager::SweepNativeBackupHistory(const base::Context& ctx, base::Logger* logger) {
  base::MutexLock op(op_mu_);
  // Recovery always runs to its end: a transaction left half settled would defer every rebuild.
  nativebackup::SanitizeRecoveryReport rec = RecoverSanitize(base::Background(), /*finalize=*/true);
  const nativebackup::SanitizeRecoveryResult& n = rec.Counts;
  if (logger != nullptr) {
    // An error outranks the counters, which are then logged only as detail. Pending work comes
    // next, so a run that recovered 2 and left 1 pending is a warning, not a completion.
    if (rec.Err) {
      logger->Warn("native backup sanitizer: transaction recovery incomplete",
                   {{"err", rec.Err},
                    {"recovered", n.Recovered},
                    {"finalized", n.Finalized},
                    {"pending", n.Pending}});
    } else if (n.Pending > 0) {
      logger->Warn(
          "native backup sanitizer: transaction recovery remains pending; new rebuilds "
          "deferred",
          {{"recovered", n.Recovered}, {"finalized", n.Finalized}, {"pending", n.Pending}});
    } else if (n.Recovered > 0 || n.Finalized > 0) {
      logger->Info("native backup sanitizer: transaction recovery complete",
                   {{"recovered", n.Recovered}, {"finalized", n.Finalized}});
    }
  }
  {
    // mu_ is taken inside op_mu_ and covers just the loading of the state and the pruning that
    // relies on it, so the state cannot change in between for others who hold mu_. It is released
    // before the slower stages below.
    base::MutexLock lock(mu_);
    auto state = LoadNativeBackupSafetyState(SafetyPath());
    // Without a readable state there is no telling which snapshots are still referenced, so
    // nothing is pruned here. Pre-restore pruning and rebuilding do not need the state and still
    // go ahead.
    if (!state) {
      if (logger != nullptr) {
        logger->Warn("native backup cleanup: safety state unreadable; history pruning skipped",
                     {{"err", state.error()}});
      }
    } else {
      (void)PruneIncompleteSnapshotsLocked(*state, logger);
      PruneUnreferencedPreSyncLocked(*state, logger);
    }
  }
  PrunePreRestoreHistoryLocked(logger);
  // A rebuild starts only when no earlier transaction is left open, that is, with no error and a
  // pending count of 0.
  if (!rec.Err && n.Pending == 0) SanitizeNativeBackupHistoryLocked(ctx, logger);
}

// Pruning holds a restore lease from before the first removal until it is done. If the lease
// cannot be had, nothing is removed and the next sweep tries again.
void Manager::PrunePreRestoreHistoryLocked(base::Logger* logger) {
  auto lease = RestoreCoordinator()->AcquireRestoreLease(base::Background(), {});
  if (!lease) {
    if (logger != nullptr) {
      logger->Warn("native backup cleanup: pre-restore lease unavailable",
                   {{"err", lease.error()}});
    }
    return;
  }
  nativebackup::PreRestorePruneResult pruned = nativebackup::PrunePreRestoreHistory(
      base::Background(), backups_root_, kPreRestoreHistoryKeep, "", logger);
  // Closed before the logger check, so the lease is given back even without a logger. Its error is
  // joined with the pruning error, and either one alone makes the result incomplete.
  base::Error closed = (*lease)->Close();
  if (logger == nullptr) return;
  if (pruned.Err || closed) {
    logger->Warn("native backup cleanup: pre-restore pruning incomplete",
                 {{"removed", pruned.Removed}, {"err", base::Join({pruned.Err, closed})}});
  } else if (pruned.Removed > 0) {
    logger->Info("native backup cleanup: bounded pre-restore history",
                 {{"removed", pruned.Removed}, {"retained", kPreRestoreHistoryKeep}});
  }
}

// Offers each listed snapshot to the sanitizer under today's roots, exclusions and redactions. One
// that fails is counted and skipped, so it does not keep the others from being rebuilt. The caller
// holds op_mu_.
void Manager::SanitizeNativeBackupHistoryLocked(const base::Context& ctx, base::Logger* logger) {
  auto listed = nativebackup::List(backups_root_);
  if (!listed) {
    if (logger != nullptr) {
      logger->Warn("native backup sanitizer: list failed", {{"err", listed.error()}});
    }
    return;
  }
  nativebackup::SanitizeOptions opts;
  opts.CurrentAgentRoots = nativeroots::WithNativeBackupContentExclusions(agent_roots_());
  opts.ManifestKeyPath = ManifestKeyPath();
  opts.ExcludeTarget = nativeroots::NativeBackupDynamicTargetExcluded;
  opts.KnownAgentExcludePaths = nativeroots::NativeBackupExcludePaths;
  opts.KnownAgentRedactions = nativeroots::NativeBackupRedactFiles;
  // A hook in ops_ takes precedence; the library's own sanitizer is used when none is set.
  const auto& sanitize =
      ops_.SanitizeSnapshot ? ops_.SanitizeSnapshot : nativebackup::SanitizeSnapshotContext;
  int sanitized = 0, unchanged = 0, legacy_skipped = 0, failed = 0, removed_files = 0,
      redacted_files = 0;
  std::int64_t removed_bytes = 0;
  for (const BackupInfo& b : *listed) {
    // The daemon stopping ends the sweep here, between snapshots; the rest waits for the next
    // start.
    if (ctx.Done()) break;
    auto got = sanitize(ctx, b.Path, opts);
    if (!got) {
      // A rebuild cut by ctx was rolled back: the snapshot stands as it was.
      if (ctx.Done()) break;
      if (logger != nullptr) {
        logger->Warn("native backup sanitizer: snapshot left unchanged",
                     {{"backup", b.ID}, {"err", got.error()}});
      }
      // Reached only while ctx is still live, so a shutdown in the middle of a rebuild does not
      // show up as a failure.
      ++failed;
      continue;
    }
    if (got->Status == nativebackup::kSanitizeStatusSanitized) {
      ++sanitized;
      removed_files += got->RemovedFiles;
      removed_bytes += got->RemovedBytes;
      redacted_files += got->RedactedFiles;
    } else if (got->Status == nativebackup::kSanitizeStatusUnchanged) {
      ++unchanged;
    } else if (got->Status == nativebackup::kSanitizeStatusLegacySkipped) {
      ++legacy_skipped;
    }
  }
  // Unchanged snapshots alone do not merit a log line: with 5 unchanged and nothing else the sweep
  // stays quiet. A sweep ended early by ctx still reports what it had done up to then.
  if (logger != nullptr && (sanitized > 0 || legacy_skipped > 0 || failed > 0)) {
    logger->Info("native backup sanitizer: maintenance complete",
                 {{"sanitized", sanitized},
                  {"unchanged", unchanged},
                  {"legacySkipped", legacy_skipped},
                  {"failed", failed},
                  {"removedFiles", removed_files},
                  {"removedBytes", removed_bytes},
                  {"redactedFiles", redacted_files}});
  }
}

}  // namespace torvelin::nativemanager
