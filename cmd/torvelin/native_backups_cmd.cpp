/*
 * Registers the commands that list native snapshots and copy them back over the agents' live
 * files, and runs them. A restore turns its flags into targets, resolves each snapshot directory,
 * asks unless told not to, then handles the targets one after another. Each target is offered to
 * the daemon over its control socket, and only when no connection is made does this process
 * restore by itself under the daemon's PID lock. Both routes produce the same result type and end
 * in the same report. The flags object is the shared state: parsing fills it through pointers, and
 * the handlers read it when they run.
 */
#include "cmd/torvelin/native_backups_cmd.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <vector>

#include "cmd/torvelin/signal_context.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/agents/registry.h"
#include "internal/base/clock.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/daemon/control.h"
#include "internal/daemon/pid_lock.h"
#include "internal/nativebackup/listing.h"
#include "internal/nativebackup/restore.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativeroots/roots.h"

namespace torvelin::cli {

namespace {

// Rebuilds the time from whole Unix seconds, which drops the fraction. A UTC time such as
// 2026-05-29T14:00:00Z is then 20 characters, the width of the CREATED column.
std::string ListTime(const base::Time& t) {
  return base::FormatRFC3339(base::Time::Unix(t.UTC().UnixSeconds(), 0));
}

base::Error ListBackups(Invocation& inv, const NativeBackupsFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(std::string root, nativeroots::NativeBackupsRoot());
  TV_ASSIGN_OR_RETURN_ERR(std::vector<nativebackup::BackupInfo> list, nativebackup::List(root));
  // JSON is handled before the empty-list message, so a program reading the output gets JSON even
  // when there are no snapshots.
  if (flags.ListJSON) {
    TV_ASSIGN_OR_RETURN_ERR(std::string json, base::EncodeJson(list));
    // An empty list is written as a literal [] and does not depend on how the encoder renders an
    // empty vector.
    inv.Out << (list.empty() ? "[]" : json) << "\n";
    return {};
  }
  if (list.empty()) {
    inv.Out << fmt::format("no native snapshots under {}\n", root);
    return {};
  }
  // The ID column as wide as the longest ID (a pre-restore ID with its random suffix is 41).
  size_t id_width = 40;
  // Header and rows both use this width, so they stay aligned: IDs of 24 and 41 characters give
  // 41, while a list of short IDs keeps 40.
  for (const nativebackup::BackupInfo& b : list) id_width = std::max(id_width, b.ID.size());
  inv.Out << fmt::format("{:<{}}  {:<12}  {:<20}  {:>8}  {}\n", "ID", id_width, "KIND", "CREATED",
                         "FILES", "AGENTS");
  for (const nativebackup::BackupInfo& b : list) {
    std::string agents;
    // The comma goes in front of every name but the first, so two agents a and b give "a,b" and a
    // snapshot without agents gives an empty column.
    for (const std::string& a : b.Agents) agents += (agents.empty() ? "" : ",") + a;
    inv.Out << fmt::format("{:<{}}  {:<12}  {:<20}  {:>8}  {}\n", b.ID, id_width, b.Kind,
                           ListTime(b.CreatedAt), b.FileCount, agents);
  }
  return {};
}

// Finds the live folders a restore may write to, with the content exclusions applied. The
// confirmation preview and the local restore both get their roots here, so they judge a snapshot
// against roots found in the same way.
base::Result<std::vector<nativebackup::AgentRoots>> DiscoverNativeRootsForRestore(
    const AdapterBuilders& builders, const std::string& secrets_root) {
  std::vector<std::shared_ptr<adapter::Adapter>> adapters;
  // The built-in agents, each asked for its roots.
  for (const std::string& name : agents::IDs()) {
    auto a = BuildAdapter(builders, name, secrets_root);
    // An agent whose adapter cannot be built is passed over, so one failing agent does not block
    // the restore of the others.
    if (a) adapters.push_back(std::shared_ptr<adapter::Adapter>(std::move(*a)));
  }
  std::vector<nativebackup::AgentRoots> roots =
      nativeroots::RestoreAgentRootsFromAdapters(adapters);
  // An empty set is an error here, so callers that get a value can count on at least one root
  // having been discovered.
  if (roots.empty()) {
    return std::unexpected(base::NewError("no currently installed agent roots found"));
  }
  return nativeroots::WithNativeBackupContentExclusions(roots);
}

// The restore without a daemon: it holds the daemon's PID lock for its whole run, so that no
// daemon starts and writes the same folders meanwhile, and refuses while a daemon holds it (one
// starting up or not answering).
base::Result<nativebackup::RestoreResult> RestoreLocally(
    const base::Context& ctx, const NativeBackupsFlags& flags, const AdapterBuilders& builders,
    const std::string& backups_root, const std::string& dir, const std::string& agent) {
  // The lock file lies in the same state directory from which RestoreOne derives the control
  // socket, so both refer to the same daemon.
  const std::string pid_path = base::filepath::Join({flags.StateDir, daemon::kDaemonLockFileName});
  auto pid_lock = daemon::Acquire(pid_path);
  if (!pid_lock) {
    return std::unexpected(base::Errorf(
        "native restore: a daemon holds {} but does not answer (starting up or stopping); "
        "try again once it answers: {}",
        pid_path, base::W(pid_lock.error())));
  }
  // Gives the lock back on every return below, including the early ones inside the macros. Being
  // declared before the roots and the coordinator, it is destroyed after them, so the lock is held
  // until they are gone.
  struct Release {
    daemon::Lock& L;
    ~Release() { (void)L.Release(); }
  } release{*pid_lock};
  TV_ASSIGN_OR_RETURN(std::vector<nativebackup::AgentRoots> roots,
                      DiscoverNativeRootsForRestore(builders, flags.SecretsRoot));
  nativebackup::LocalRestoreCoordinator coordinator(
      nativebackup::RestoreLockPathForBackupsRoot(backups_root));
  // Journals left by an earlier unfinished restore are dealt with before a new one begins, and a
  // failure here ends the run. It needs the roots, so it must stay ahead of the move into opts
  // below.
  TV_TRY(nativebackup::RecoverNativeRestoreJournals(ctx, backups_root, roots, coordinator));
  nativebackup::NativeRestoreOptions opts;
  opts.Agent = agent;
  opts.CurrentAgentRoots = std::move(roots);
  // Only a pointer is handed over; the coordinator is a local that lives until RestoreWithOptions
  // has returned.
  opts.Coordinator = &coordinator;
  // The key directory is a sibling of the backups root: for ~/.torvelin/backups it is looked up
  // under ~/.torvelin. Confirm builds the same path for its preview, so the two must change
  // together.
  opts.ManifestKeyPath =
      base::filepath::Join({base::filepath::Dir(backups_root), nativebackup::kManifestKeysDirName,
                            nativebackup::kManifestKeyFileName});
  opts.ExcludeTarget = nativeroots::NativeBackupDynamicTargetExcluded;
  return nativebackup::RestoreWithOptions(ctx, dir, opts);
}

base::Error Report(Invocation& inv, const NativeBackupsFlags& flags, const std::string& id,
                   const nativebackup::RestoreResult& result) {
  if (flags.JSON) {
    TV_ASSIGN_OR_RETURN_ERR(std::string json, base::EncodeJson(result));
    inv.Out << json << "\n";
    return {};
  }
  // Counts the files that succeeded and takes the rest as failed: 5 files with 3 OK give 2 failed,
  // two FAILED lines on the error stream and an error as the command's result. With no files both
  // counts are 0 and the report succeeds.
  const auto ok = static_cast<int>(
      std::count_if(result.Files.begin(), result.Files.end(), [](const auto& f) { return f.OK; }));
  const int failed = static_cast<int>(result.Files.size()) - ok;
  inv.Out << fmt::format("restored {} file(s) from {} ({} ok, {} failed)\n", result.Files.size(),
                         base::Quote(id), ok, failed);
  inv.Out << fmt::format("reversible pre-restore snapshot of the prior state: {}\n",
                         result.PreRestoreDir);
  for (const auto& f : result.Files) {
    if (!f.OK) inv.Err << fmt::format("  FAILED {}: {}\n", f.Path, f.Err);
  }
  if (failed > 0) return base::Errorf("{} file(s) failed to restore", failed);
  return {};
}

// One restore of the command: a snapshot, and the agent restored from it ("" every agent in it).
struct RestoreTarget {
  // Dir starts empty; RestoreNative fills it from ID for every target before the confirmation or a
  // restore uses it.
  std::string Agent, ID, Dir;
};

// What each restore replaces, and the snapshot's age, then the question; refused without a
// terminal to answer on.
base::Error Confirm(Invocation& inv, const NativeBackupsFlags& flags,
                    const AdapterBuilders& builders, const std::string& backups_root,
                    const std::vector<RestoreTarget>& targets) {
  // The terminal check applies only when the input is the process's own standard input. Any other
  // stream passed in is read for the answer as it is.
  if (&inv.In == &std::cin && ::isatty(STDIN_FILENO) != 1) {
    return base::NewError(
        "native restore: no terminal to confirm on; pass --yes to restore without the prompt");
  }
  // A failure here is kept and not returned: the question is still asked, with the reason shown in
  // place of the file list.
  auto roots = DiscoverNativeRootsForRestore(builders, flags.SecretsRoot);
  const base::Time now = base::RealClock().Now();
  for (const RestoreTarget& t : targets) {
    // The line is left open on purpose; either the failure text or the snapshot's age below
    // completes it, and both start with a comma.
    inv.Out << fmt::format("About to restore {} from snapshot {}",
                           t.Agent.empty() ? std::string("every agent in it") : "agent " + t.Agent,
                           base::Quote(t.ID));
    nativebackup::NativeRestoreOptions opts;
    opts.Agent = t.Agent;
    opts.ManifestKeyPath =
        base::filepath::Join({base::filepath::Dir(backups_root), nativebackup::kManifestKeysDirName,
                              nativebackup::kManifestKeyFileName});
    opts.ExcludeTarget = nativeroots::NativeBackupDynamicTargetExcluded;
    if (roots) opts.CurrentAgentRoots = *roots;
    // Turns failed root discovery into a failed preview, so one branch below covers both causes.
    auto preview = roots
                       ? nativebackup::PreviewRestore(t.Dir, opts)
                       : base::Result<nativebackup::RestorePreview>(std::unexpected(roots.error()));
    if (!preview) {
      inv.Out << fmt::format(
          ", OVERWRITING current native files (which ones could not be read "
          "ahead: {}).\n",
          preview.error().Message());
      // Goes on to the next target, so one unreadable preview does not hide what the other
      // restores would replace.
      continue;
    }
    // The age is held at zero or above, so a snapshot stamped ahead of this machine's clock shows
    // no negative age. Fractions are cut: 90.7 seconds count as 90.
    const base::Duration age = std::chrono::duration_cast<std::chrono::seconds>(
        std::max(base::Duration::zero(), now.Sub(preview->CreatedAt)));
    inv.Out << fmt::format(", taken {} ({} ago).\n", ListTime(preview->CreatedAt),
                           base::FormatDuration(age));
    inv.Out << fmt::format("It replaces {} current file(s), creates {} and leaves {} as they are",
                           preview->Replaced.size(), preview->Created, preview->Unchanged);
    inv.Out << (preview->Replaced.empty() ? ".\n" : ":\n");
    for (const std::string& path : preview->Replaced) {
      // Binary search needs ChangedSince in ascending order; in an unsorted list a changed file
      // could miss its mark.
      const bool newer =
          std::binary_search(preview->ChangedSince.begin(), preview->ChangedSince.end(), path);
      inv.Out << "  " << path << (newer ? "  (changed since the snapshot)" : "") << "\n";
    }
  }
  // The prompt has no line end, so it is flushed to be visible before the read blocks. One answer
  // covers all targets listed above.
  inv.Out << "Type 'yes' to proceed: " << std::flush;
  std::string answer;
  // At end of input the answer stays empty, which counts as a refusal.
  std::getline(inv.In, answer);
  // Spaces and case do not matter, so " YES " is accepted, as is a plain "y".
  answer = base::ToLower(base::TrimSpace(answer));
  if (answer != "yes" && answer != "y") {
    return base::NewError("aborted (no confirmation; pass --yes to skip the prompt)");
  }
  return {};
}

// One restore, through the daemon when one answers, else by this process.
base::Error RestoreOne(Invocation& inv, const NativeBackupsFlags& flags,
                       const AdapterBuilders& builders, const base::Context& parent,
                       const std::string& root, const RestoreTarget& t) {
  // Ctrl-C stops only the wait for the daemon's answer; the daemon's restore runs to its end.
  SignalContext signals(parent);
  // The daemon is sent the snapshot's ID and agent, not the directory resolved here; that
  // directory serves the preview and the local restore.
  daemon::Request req;
  req.Command = "native-restore";
  req.BackupID = t.ID;
  req.Agent = t.Agent;
  daemon::CommandExchange ex =
      daemon::SendCommandContext(signals.Ctx(), ControlSocketIn(flags.StateDir), req);
  nativebackup::RestoreResult result;
  // There are three outcomes: an answer, a connection without an answer, and no connection. Only
  // the last may restore locally, since after a connection the daemon may already be working on
  // the request.
  if (ex.Result) {
    if (!ex.Result->OK) return base::Errorf("native restore: {}", ex.Result->Error);
    // The answer's data is encoded and decoded again to become the typed result that a local
    // restore returns directly, so Report need not know which route was taken.
    TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(ex.Result->Data));
    TV_TRY_ERR(base::DecodeJson(data, &result));
  } else if (ex.Connected) {
    // Stopped waiting (Ctrl-C) or still answering: the daemon's restore runs on. Gone: what the
    // restore left half done is put back by the daemon's next start (or the next restore).
    daemon::Request probe;
    probe.Command = "status";
    // After Ctrl-C the probe is skipped by short-circuit and the restore is taken as possibly
    // still running. Otherwise any reply within two seconds shows that a daemon is alive.
    if (signals.Ctx().Done() || daemon::SendCommandWithTimeout(ControlSocketIn(flags.StateDir),
                                                               std::chrono::seconds(2), probe)) {
      return base::Errorf(
          "native restore: no answer from the daemon ({}); it may still be restoring: its result "
          "shows as a new pre-restore snapshot in `torvelin backups list`",
          ex.Result.error().Message());
    }
    return base::Errorf(
        "native restore: the daemon stopped before it answered ({}); its next start (or the next "
        "restore) puts back every file the unfinished restore changed, so the files stay as they "
        "were: start the daemon and run the restore again",
        ex.Result.error().Message());
  } else {
    // Here the signal context goes to the restore itself, so Ctrl-C reaches the work and not just
    // a wait.
    TV_ASSIGN_OR_RETURN_ERR(result,
                            RestoreLocally(signals.Ctx(), flags, builders, root, t.Dir, t.Agent));
  }
  return Report(inv, flags, t.ID, result);
}

base::Error RestoreNative(Invocation& inv, const NativeBackupsFlags& flags,
                          const AdapterBuilders& builders, const base::Context& parent) {
  TV_ASSIGN_OR_RETURN_ERR(std::string root, nativeroots::NativeBackupsRoot());
  // Without --from: safety snapshots are per agent, so each agent's newest complete one.
  std::vector<RestoreTarget> targets;
  // With --from there is a single target, and an empty agent means all agents in that snapshot.
  // Without it, each agent found gets its own target, possibly from different snapshots.
  if (flags.From.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(auto ids, nativemanager::LatestPreSyncIDsByAgent(root, flags.Agent));
    for (auto& [agent, id] : ids) targets.push_back(RestoreTarget{agent, id, ""});
  } else {
    targets.push_back(RestoreTarget{flags.Agent, flags.From, ""});
  }
  // All directories are resolved before the question and the first restore, so an ID that cannot
  // be resolved ends the command with no file touched.
  for (RestoreTarget& t : targets) {
    TV_ASSIGN_OR_RETURN_ERR(t.Dir, nativemanager::ResolveBackupDir(root, t.ID));
  }
  if (!flags.Yes) TV_TRY_ERR(Confirm(inv, flags, builders, root, targets));
  // Targets run in order and the first error ends the loop: if the second of three fails, the
  // first stays restored and the third is not tried.
  for (const RestoreTarget& t : targets) {
    TV_TRY_ERR(RestoreOne(inv, flags, builders, parent, root, t));
  }
  return {};
}

}  // namespace

// The handlers keep references to flags and builders, and the options keep pointers into flags, so
// both must outlive the command tree. The parent context is captured by value.
void AddNativeBackupCommands(Command& root, NativeBackupsFlags& flags,
                             const AdapterBuilders& builders, base::Context parent) {
  Command& backups = root.Add(
      "backups", "Manage native agent-state snapshots (first-run + reversible pre-restore)");
  backups.Long =
      "Native snapshots capture each agent's own on-disk state (the files\n"
      "agents like Claude, Codex, and Hermes write for themselves) so you can\n"
      "roll back to your pre-Torvelin state. They live under\n"
      "~/.torvelin/backups and are distinct from store bundles produced by\n"
      "'torvelin backup'.";
  Command& list = backups.Add("list", "List native snapshots (newest first)", ArgRule::None(),
                              [&flags](Invocation& inv) { return ListBackups(inv, flags); });
  // Both commands have an option named json but bind it to separate fields, ListJSON here and JSON
  // for the restore.
  list.Flags().Bool("json", &flags.ListJSON, "Emit the snapshot list as JSON");

  Command& restore = root.Add("restore-native",
                              "Restore agents' native on-disk state from a snapshot (DESTRUCTIVE)",
                              ArgRule::None(), [&flags, &builders, parent](Invocation& inv) {
                                return RestoreNative(inv, flags, builders, parent);
                              });
  restore.Long =
      "Copy a native snapshot's files back over the live agent roots\n"
      "(~/.claude, ~/.codex, ~/.hermes, …), rolling back to the captured\n"
      "state. By default each agent's newest complete \"pre-sync\" safety snapshot\n"
      "is used (safety snapshots are taken per agent).\n"
      "\n"
      "Before anything changes it lists the files the restore replaces (marking\n"
      "those changed since the snapshot was taken) and the snapshot's age, and\n"
      "asks; without a terminal to answer on, it needs --yes.\n"
      "\n"
      "This is DESTRUCTIVE — it overwrites the agents' current native files.\n"
      "It is REVERSIBLE: before overwriting anything, the current native state\n"
      "is snapshotted into ~/.torvelin/backups/pre-restore-<timestamp>/, so a\n"
      "mistaken restore can itself be undone with another restore-native.\n"
      "\n"
      "Examples:\n"
      "  torvelin restore-native --yes\n"
      "  torvelin restore-native --from pre-sync-2026-05-29T14-00-00Z --agent hermes --yes";
  restore.Flags().String("agent", &flags.Agent,
                         "Restore only this agent (default: every agent in the snapshot)");
  // Leaving this empty is what selects the newest-per-agent search in RestoreNative, so it must
  // have no other default.
  restore.Flags().String(
      "from", &flags.From,
      "Snapshot ID to restore from (default: each agent's newest pre-sync-* snapshot)");
  restore.Flags().Bool("yes", &flags.Yes,
                       "Skip the interactive confirmation (the restore is destructive)");
  restore.Flags().Bool("json", &flags.JSON, "Emit the per-file RestoreResult as JSON");
}

}  // namespace torvelin::cli
