// Secure restore: plan from the authenticated manifest against the agents' current roots, take
// the lease, recover what an interrupted restore left, stage and verify every file, take the
// pre-restore snapshot, journal the change, rename into place, commit.

#include "internal/nativebackup/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/uuid.h"
#include "internal/journal/journal.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/redaction.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

namespace {

// Runs a restore from an authenticated backup manifest into the agents' folders, and cleans up
// after one that was cut short. PlanNativeRestore turns the manifest into a list of targets, which
// PreviewRestore only compares with the live files and RestoreWithOptions carries out. A scratch
// record and then a journal, both kept in the state folder, name what is about to change before it
// changes, so that Recover can undo or finish it after a crash. RestoreRun holds the lease, the
// open roots and the cleanup state, and its destructor decides what stays on disk. The order
// lease, recovery, staging, snapshot, journal, rename and commit must be kept, since each step
// relies on the ones before it.
const base::Error ErrRootUnavailable =
    base::NewError("nativebackup: restore target root unavailable");

// Used for the agents' folders and for the backup folder itself, with repair switched off; the
// state folder below is opened with it on.
constexpr privatefs::DirPolicy kNativeRootPolicy{privatefs::kDirIntegrity, /*RepairOwned=*/false,
                                                 /*AllowExisting=*/false};
constexpr privatefs::DirPolicy kStateDirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                               /*AllowExisting=*/true};

// One file on its way through a restore. Root and FinalRel start as the planned target and are
// rewritten when the root is itself a file. FinalBytes and FinalSHA256 start as the manifest's
// values and are replaced by those of the staged file, which the journal then expects at the
// target.
struct RestoreJob {
  std::string BackupRel;
  std::string Target;
  FileEntry Want;
  std::string Root;
  std::string RootID;
  std::string FinalRel;
  std::string TempRel;
  // Stays empty when there was no file at the target; the apply and commit loops take that as
  // nothing to move aside and nothing to remove.
  std::string RollbackRel;
  std::string RedactionKind;
  std::int64_t FinalBytes = 0;
  std::string FinalSHA256;
};

// What a restore creates in the agents' folders before its journal can describe it: the staged
// files and the folders made for new targets. Written before anything is created there and
// removed last, so that recovery can take away what a crash left before the journal existed, and
// the folders a rolled-back restore made.
struct ScratchEntry {
  std::string RootID;
  // Relative to the folder that RootID stands for. Absolute paths are not stored: they are looked
  // up again from the current configuration at recovery.
  std::string Rel;
  bool Dir = false;

  // These key names are the on-disk format. A record left by a crash is read back with exact keys,
  // so renaming one would make recovery fail on it. A missing dir key means a file.
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("rootId", &ScratchEntry::RootID), Field("rel", &ScratchEntry::Rel),
                      Field("dir", &ScratchEntry::Dir, base::kOmitEmpty)};
  }
};

struct ScratchRecord {
  std::string TransactionID;
  std::vector<ScratchEntry> Entries;  // folders shallow before deep

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("transactionId", &ScratchRecord::TransactionID),
                      Field("entries", &ScratchRecord::Entries)};
  }
};

// JournalRootIDs and Recover find records by this prefix together with the .json ending, so
// ScratchName must keep producing both.
constexpr std::string_view kScratchPrefix = ".scratch-native-restore-";
// The temporary names of the state folder's atomic writes (privatefs) and journal creation.
constexpr std::string_view kStateWriteTempPrefix = ".torvelin-write-";
constexpr std::string_view kJournalTempPrefix = ".torvelin-journal-";
// 64 MiB, that is 67,108,864 bytes; a record of exactly that size is still accepted.
constexpr std::int64_t kMaxScratchBytes = std::int64_t{64} << 20;

std::string ScratchName(std::string_view txid) {
  return std::string(kScratchPrefix) + std::string(txid) + ".json";
}

// Reads a record back under strict JSON rules, so a damaged one gives an error and recovery stops
// instead of deleting by guesswork.
base::Result<ScratchRecord> ReadScratch(const privatefs::Root& state, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File f, state.OpenReadRegular(name));
  // One byte more than the limit is let through so that an oversized record can be told from one
  // that just fits; cutting at the limit would make both look the same.
  LimitedReader limited(f, kMaxScratchBytes + 1);
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadAll(limited));
  if (static_cast<std::int64_t>(data.size()) > kMaxScratchBytes) {
    return std::unexpected(base::NewError("nativebackup: restore scratch record exceeds limit"));
  }
  ScratchRecord rec;
  base::JsonReadOptions strict = base::JsonReadOptions::Strict();
  strict.ExactKeys = true;
  TV_TRY(base::DecodeJson(data, &rec, strict));
  return rec;
}

// Takes away the staged files a record names (gone already once renamed into place), then its
// folders that are empty, deepest first, then the record.
base::Error ClearScratch(const privatefs::Root& state, std::string_view name,
                         const ScratchRecord& rec,
                         const std::map<std::string, privatefs::Root>& roots) {
  for (const ScratchEntry& e : rec.Entries) {
    if (e.Dir) continue;
    auto it = roots.find(e.RootID);
    // An unknown root is passed over here and the record is still removed at the end, so callers
    // must make sure beforehand that the roots are open. Recover does this explicitly.
    if (it == roots.end()) continue;
    base::Error err = it->second.RemoveRegular(e.Rel);
    // Returning before the record is removed keeps the list of leftovers on disk for another
    // attempt.
    if (err && !base::Is(err, base::ErrNotExist)) return err;
  }
  // Walking backwards removes a/b before a, which works because folders are recorded shallow
  // first. The result is ignored on purpose: a folder that now holds restored files is not empty
  // and has to stay.
  for (auto e = rec.Entries.rbegin(); e != rec.Entries.rend(); ++e) {
    if (!e->Dir) continue;
    auto it = roots.find(e->RootID);
    if (it != roots.end()) (void)it->second.RemoveEmptyDir(e->Rel);
  }
  base::Error err = state.RemoveRegular(name);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  // The folder is synced so that the record's removal itself survives a crash.
  return state.SyncDir(".");
}

// Roots are compared as plain strings and hashed into ids, so both sides must first have this one
// spelling.
base::Result<std::string> AbsClean(const std::string& p) {
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(p));
  return base::filepath::Clean(abs);
}

// The one current root of agent a manifest path lies under, and the target it names.
base::Result<std::pair<std::string, NativeTarget>> ResolveAuthorizedTarget(
    const std::string& agent, const FileEntry& entry, const std::vector<AgentRoots>& current) {
  // Matches are counted over all roots instead of stopping at the first. With nested roots, or one
  // root listed twice, a path can match two of them, and it is then refused because its owner is
  // ambiguous.
  int matches = 0;
  std::pair<std::string, NativeTarget> found;
  for (const AgentRoots& a : current) {
    if (a.Name != agent) continue;
    for (const std::string& r : a.Roots) {
      TV_ASSIGN_OR_RETURN(std::string root, AbsClean(r));
      const std::string form = Relativize(root);
      const std::string prefix = form.empty() ? agent : agent + "/" + form;
      std::string_view p = entry.Path;
      // The character after the prefix must be a slash. With prefix a/home/u/cfg, the path
      // a/home/u/cfg/x/y gives the rest x/y, while a/home/u/cfg2/x is no match although it starts
      // with the same text.
      if (p != prefix &&
          !(p.starts_with(prefix) && p.size() > prefix.size() && p[prefix.size()] == '/')) {
        continue;
      }
      std::string_view rest = p.substr(prefix.size());
      if (rest.starts_with("/")) rest.remove_prefix(1);
      std::string rel = base::path::Clean(rest);
      // An empty rel means the manifest path is the root itself, which RestoreWithOptions later
      // handles as a file root.
      if (rel == ".") rel.clear();
      // Cleaning folds inner dot-dot steps, so a path that still climbs out shows it at the front:
      // x/../../y becomes ../y and is refused, while x/../y becomes y and stays inside the root.
      if (rel == ".." || rel.starts_with("../") || base::path::IsAbs(rel)) {
        return std::unexpected(base::NewError("nativebackup: path escapes current root"));
      }
      ++matches;
      found = {rel.empty() ? root : base::filepath::Join({root, rel}),
               NativeTarget{agent, root, rel}};
    }
  }
  if (matches != 1) {
    return std::unexpected(
        base::Errorf("nativebackup: manifest path has {} authorized root matches", matches));
  }
  return found;
}

// Whether root is a single file the restore writes through its folder: a root that is not a
// directory now (a file, or nothing yet). A link or other node is refused.
base::Result<bool> FileRoot(const std::string& root) {
  auto info = platform::Lstat(root);
  if (!info) {
    // A missing root counts as a file because nothing on disk says otherwise. Callers that know it
    // must be a folder create it first.
    if (base::Is(info.error(), base::ErrNotExist)) return true;
    return std::unexpected(info.error());
  }
  if (info->IsDir()) return false;
  if (info->IsRegular()) return true;
  return std::unexpected(ErrRootUnavailable);
}

// id -> absolute clean folder, over every root of every current agent, and the folder holding
// each root that is not a directory now (a file root is written, and rolled back, through it).
base::Result<std::map<std::string, std::string>> CurrentRootIDs(
    const std::vector<AgentRoots>& current) {
  // Lets a journal or scratch record, which stores ids only, be tied back to a path. An id whose
  // root has left the configuration is not found here and so is never opened.
  std::map<std::string, std::string> out;
  for (const AgentRoots& a : current) {
    for (const std::string& r : a.Roots) {
      TV_ASSIGN_OR_RETURN(std::string root, AbsClean(r));
      out.emplace(RestoreRootID(root), root);
      // An error from FileRoot only means that the parent is not added; the root keeps its own
      // entry, and the restore or recovery that needs the parent is refused later.
      if (auto file = FileRoot(root); file && *file) {
        const std::string parent = base::filepath::Dir(root);
        out.emplace(RestoreRootID(parent), parent);
      }
    }
  }
  return out;
}

// Creates root and its missing parents (owner-only) and appends each folder made to created,
// shallow before deep. An existing root is left as it is.
base::Error CreateMissingRoot(const std::string& root, std::vector<std::string>& created) {
  std::vector<std::string> missing;
  // Climbs to the nearest path that exists. For /h/u/a/b with only /h/u present, missing becomes
  // /h/u/a/b, /h/u/a, and the loop below makes them in reverse.
  for (std::string dir = root;; dir = base::filepath::Dir(dir)) {
    auto info = platform::Lstat(dir);
    if (info) break;
    if (!base::Is(info.error(), base::ErrNotExist)) return info.error();
    missing.push_back(dir);
    // The top of the file system is its own parent, so this ends the climb there.
    if (base::filepath::Dir(dir) == dir) break;
  }
  for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
    if (::mkdir(d->c_str(), 0700) != 0) return base::PathError("mkdir", *d, errno);
    // Appended right after each mkdir, so that when a deeper one fails the caller still knows
    // which folders to take away.
    created.push_back(*d);
  }
  return {};
}

// Stray temporary files of the state folder's own atomic writes, which only a crash mid-write
// leaves (no restore names them): taken away while the lease keeps every writer out.
base::Error RemoveStrayStateTemps(const privatefs::Root& state) {
  platform::DirListing listing = state.ReadDir(".");
  if (listing.Err) return listing.Err;
  bool removed = false;
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kStateWriteTempPrefix) && !e.Name.starts_with(kJournalTempPrefix)) {
      continue;
    }
    base::Error err = state.RemoveRegular(e.Name);
    if (err && !base::Is(err, base::ErrNotExist)) return err;
    removed = true;
  }
  // The sync is skipped when nothing was removed, which is the usual case.
  return removed ? state.SyncDir(".") : base::Error();
}

// The root ids the journals and scratch records of the state folder name.
base::Result<std::set<std::string>> JournalRootIDs(const privatefs::Root& state) {
  // Gathers the ids before any recovery starts, so that exactly the roots it needs can be opened.
  // Both callers take an empty result as nothing to recover. One unreadable journal or record
  // fails the whole call.
  std::set<std::string> out;
  platform::DirListing listing = state.ReadDir(".");
  if (listing.Err) return std::unexpected(listing.Err);
  const std::string prefix = ".journal-" + std::string(kRestoreJournalKind) + "-";
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.ends_with(".json")) continue;
    if (e.Name.starts_with(prefix)) {
      TV_ASSIGN_OR_RETURN(journal::JournalRecord rec, journal::ReadJournal(state, e.Name));
      for (const journal::JournalEntry& j : rec.Plan.Entries) out.insert(j.RootID);
    } else if (e.Name.starts_with(kScratchPrefix)) {
      TV_ASSIGN_OR_RETURN(ScratchRecord rec, ReadScratch(state, e.Name));
      for (const ScratchEntry& j : rec.Entries) out.insert(j.RootID);
    }
  }
  return out;
}

// Clearing the map makes a second call harmless: OpenRestoreRoots may already have closed these
// roots when the RestoreRun destructor gets here.
void CloseRoots(std::map<std::string, privatefs::Root>& roots) {
  for (auto& [id, r] : roots) (void)r.Close();
  roots.clear();
}

// Opens the roots of ids (those of planned jobs and of left journals). An id that no current root
// has stays out; recovery then refuses the journal that names it.
base::Error OpenRestoreRoots(const std::map<std::string, std::string>& known,
                             const std::set<std::string>& ids,
                             std::map<std::string, privatefs::Root>& out) {
  for (const std::string& id : ids) {
    auto it = known.find(id);
    if (it == known.end()) continue;
    auto root = privatefs::OpenNativeRoot(it->second, kNativeRootPolicy);
    if (!root) {
      CloseRoots(out);
      return root.error();
    }
    out.emplace(id, std::move(*root));
  }
  return {};
}

// Rolls back or completes every journal, then clears every scratch record (journals first: a
// committed restore's new folders are not empty, a rolled-back one's are).
base::Error Recover(const base::Context& ctx, const privatefs::Root& state,
                    const std::map<std::string, privatefs::Root>& roots) {
  // Gives every failure the same prefix while wrapping the cause.
  auto fail = [](const base::Error& err) {
    return base::Errorf("nativebackup: recover interrupted restore: {}", base::W(err));
  };
  if (base::Error err = journal::RecoverJournals(ctx, state, roots, kRestoreJournalKind, {})) {
    return fail(err);
  }
  platform::DirListing listing = state.ReadDir(".");
  if (listing.Err) return fail(listing.Err);
  std::vector<std::string> names;
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Name.starts_with(kScratchPrefix) && e.Name.ends_with(".json")) names.push_back(e.Name);
  }
  // Directory listings come in no promised order; sorting makes repeated recoveries work through
  // the records in the same sequence.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto rec = ReadScratch(state, name);
    if (!rec) return fail(rec.error());
    for (const ScratchEntry& e : rec->Entries) {
      // Checked for the whole record before anything is deleted. ClearScratch would pass over the
      // unknown root and then drop the record, and the leftovers there would no longer be named
      // anywhere.
      if (!roots.contains(e.RootID)) return fail(journal::ErrUnknownRoot);
    }
    if (base::Error err = ClearScratch(state, name, *rec, roots)) return fail(err);
  }
  return {};
}

// The flag tells whether the file exists; the digest means something only when it is true. A
// missing file is no error, since it is how the journal step picks an install over a replace. The
// file is hashed in 64 KiB pieces, so its size does not matter for memory.
base::Result<std::pair<bool, base::Sha256Digest>> DigestRegular(const privatefs::Root& root,
                                                                std::string_view rel) {
  auto f = root.OpenReadRegularIntegrity(rel);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) {
      return std::pair<bool, base::Sha256Digest>{false, {}};
    }
    return std::unexpected(f.error());
  }
  base::Sha256 h;
  char buf[64 * 1024];
  for (;;) {
    TV_ASSIGN_OR_RETURN(size_t n, f->Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    h.Update(std::string_view(buf, n));
  }
  TV_TRY(f->Close());
  return std::pair<bool, base::Sha256Digest>{true, h.Finish()};
}

// Everything a restore holds, released in order on every way out.
struct RestoreRun {
  // The destructor below works in a fixed order: scratch cleanup needs State and Roots still open,
  // and the lease is given up last so that no other restore starts while this one is still
  // tidying.
  std::unique_ptr<NativeRestoreLease> Lease;
  std::map<std::string, privatefs::Root> Roots;
  privatefs::Root Snapshot;
  privatefs::Root State;
  std::string PreRestoreDir;
  // Set just before the first rename. Until then the agents' files are unchanged and the
  // pre-restore snapshot is of no use, so it is deleted; from then on it is kept, even if the
  // restore is rolled back.
  bool Begun = false;
  // The scratch record written, and whether a journal stays for the next recovery (the rollback
  // failed), which then clears the scratch too.
  std::optional<ScratchRecord> Scratch;
  // When set, the scratch record and the created root folders stay as well, because the recovery
  // that will read the journal needs them.
  bool JournalLeft = false;
  // Root folders the restore made because they were gone, shallow before deep: those still
  // empty at the end (the restore failed, or put nothing there) are taken away again.
  std::vector<std::string> CreatedRoots;

  ~RestoreRun() {
    if (!PreRestoreDir.empty() && !Begun) (void)RemoveSnapshotTree(PreRestoreDir);
    if (Scratch && !JournalLeft) {
      (void)ClearScratch(State, ScratchName(Scratch->TransactionID), *Scratch, Roots);
    }
    (void)State.Close();
    (void)Snapshot.Close();
    CloseRoots(Roots);
    if (!JournalLeft) {
      // rmdir refuses a folder that is not empty, so after a successful restore this leaves in
      // place the roots that received files.
      for (auto d = CreatedRoots.rbegin(); d != CreatedRoots.rend(); ++d) (void)::rmdir(d->c_str());
    }
    if (Lease) (void)Lease->Close();
  }
};

}  // namespace

// Cleaning first gives /a/b and /a/b/ the same id. The id is root- and 16 hex digits, 64 bits of
// the hash. Journals and scratch records on disk hold these ids, so changing the formula would cut
// them off from their roots.
std::string RestoreRootID(std::string_view root) {
  return "root-" + base::Sha256Hex(base::filepath::Clean(root)).substr(0, 16);
}

// Recovery on its own, without a restore to follow. The lease comes before the first look at the
// state folder, so that the journal of a restore still running is not mistaken for an abandoned
// one.
base::Error RecoverNativeRestoreJournals(const base::Context& ctx, const std::string& state_parent,
                                         const std::vector<AgentRoots>& current,
                                         NativeRestoreCoordinator& coordinator) {
  const std::string state_path =
      base::filepath::Join({base::filepath::Clean(state_parent), kRestoreStateDirName});
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<NativeRestoreLease> lease,
                          coordinator.AcquireRestoreLease(ctx, {}));
  RestoreRun run;
  run.Lease = std::move(lease);
  if (auto info = platform::Lstat(state_path); !info) {
    // No state folder means there is no journal either. It is not created here, so checking leaves
    // no trace.
    if (base::Is(info.error(), base::ErrNotExist)) return {};
    return info.error();
  }
  TV_ASSIGN_OR_RETURN_ERR(run.State, privatefs::OpenRoot(state_path, kStateDirPolicy));
  if (base::Error err = RemoveStrayStateTemps(run.State)) {
    return base::Errorf("nativebackup: recover interrupted restore: {}", base::W(err));
  }
  auto ids = JournalRootIDs(run.State);
  if (!ids)
    return base::Errorf("nativebackup: recover interrupted restore: {}", base::W(ids.error()));
  if (ids->empty()) return {};
  TV_ASSIGN_OR_RETURN_ERR(auto known, CurrentRootIDs(current));
  TV_TRY_ERR(OpenRestoreRoots(known, *ids, run.Roots));
  return Recover(ctx, run.State, run.Roots);
}

// Decides what may be written, without touching the disk targets. The manifest is checked against
// the current configuration, so a root that was dropped since the backup is refused. Entries that
// are excluded are skipped silently, while a malformed or oversized one fails the whole plan.
base::Result<std::vector<PlannedRestoreFile>> PlanNativeRestore(const Manifest& manifest,
                                                                const NativeRestoreOptions& opts,
                                                                const NativeRestoreLimits& limits) {
  // The current configuration, every agent.
  ExclusionPolicies excludes;
  RedactionPolicies redactions;
  TV_TRY(AddCurrentAgentPolicies(opts.CurrentAgentRoots, "restore", excludes, redactions));

  // Planning.
  std::vector<PlannedRestoreFile> jobs;
  std::set<std::string> planned;
  std::int64_t total = 0;
  for (const AgentManifest& agent : manifest.Agents) {
    if (!opts.Agent.empty() && opts.Agent != agent.Name) continue;
    // The agent name is the first segment of its manifest paths; a separator in it would make it
    // span several segments and upset the prefix match in ResolveAuthorizedTarget.
    if (agent.Name.empty() || agent.Name.find_first_of("/\\") != std::string::npos) {
      return std::unexpected(base::NewError("nativebackup: unsafe agent name"));
    }
    std::set<std::string> authorized;
    for (const AgentRoots& a : opts.CurrentAgentRoots) {
      if (a.Name != agent.Name) continue;
      for (const std::string& r : a.Roots) {
        TV_ASSIGN_OR_RETURN(std::string root, AbsClean(r));
        authorized.insert(root);
      }
    }
    if (agent.SourceRoots.empty()) {
      return std::unexpected(base::NewError("nativebackup: manifest source roots missing"));
    }
    std::set<std::string> seen_roots;
    for (const std::string& r : agent.SourceRoots) {
      // Source roots must already be in the spelling that AbsClean gives, because they are looked
      // up as exact strings. A root named twice is refused as well.
      if (!base::filepath::IsAbs(r) || base::filepath::Clean(r) != r || !authorized.contains(r) ||
          !seen_roots.insert(r).second) {
        return std::unexpected(
            base::NewError("nativebackup: manifest source root is not currently authorized"));
      }
    }
    const auto red_it = redactions.find(agent.Name);
    for (const FileEntry& entry : agent.Roots) {
      TV_ASSIGN_OR_RETURN(auto resolved,
                          ResolveAuthorizedTarget(agent.Name, entry, opts.CurrentAgentRoots));
      const auto& [target, nt] = resolved;
      if (RestoreTargetExcluded(target, nt, excludes[agent.Name])) continue;
      if (opts.ExcludeTarget && opts.ExcludeTarget(nt)) continue;
      // The total is tested by subtraction so that the sum cannot overflow. With a total limit of
      // 100 and 70 planned, an entry of 30 passes and one of 31 is refused.
      if (entry.Bytes < 0 || entry.Bytes > limits.MaxFileBytes ||
          entry.Bytes > limits.MaxTotalBytes - total) {
        return std::unexpected(base::NewError("nativebackup: restore limits exceeded"));
      }
      // Two entries for one file would leave the result to their order, and the second could not
      // be journaled sensibly against the first.
      if (!planned.insert(target).second) {
        return std::unexpected(base::NewError("nativebackup: duplicate restore target"));
      }
      PlannedRestoreFile job{entry.Path, target, nt, entry, ""};
      if (red_it != redactions.end()) {
        auto k = red_it->second.find(ManifestTargetKey(target));
        if (k != red_it->second.end()) job.RedactionKind = k->second;
      }
      total += entry.Bytes;
      jobs.push_back(std::move(job));
      // Tested after the append: a plan of exactly MaxFiles passes, and the next file fails it.
      if (static_cast<std::int64_t>(jobs.size()) > limits.MaxFiles) {
        return std::unexpected(base::NewError("nativebackup: restore file limit exceeded"));
      }
    }
  }
  // Also reached when the agent filter or the exclusions removed every entry, so a restore that
  // would do nothing reports an error instead of success.
  if (jobs.empty()) {
    return std::unexpected(base::NewError("nativebackup: no authorized restore entries"));
  }
  return jobs;
}

namespace {

// The manifest of backup_dir, read strictly and authenticated as a restore requires.
base::Result<Manifest> AuthenticatedRestoreManifest(const std::string& backup_dir,
                                                    const NativeRestoreOptions& opts) {
  TV_ASSIGN_OR_RETURN(Manifest manifest, ReadManifestStrict(backup_dir));
  const std::string key_path =
      opts.ManifestKeyPath.empty() ? ManifestKeyPathForBackupDir(backup_dir) : opts.ManifestKeyPath;
  // A plain inequality, so any other version number is refused, and this happens before the
  // signature is looked at.
  if (manifest.SchemaVersion != kManifestSchemaVersion) {
    return std::unexpected(base::NewError("nativebackup: legacy unsigned manifest refused"));
  }
  TV_TRY(VerifyManifestWithKeyPath(key_path, manifest));
  return manifest;
}

NativeRestoreLimits EffectiveLimits(const NativeRestoreOptions& opts) {
  NativeRestoreLimits limits = opts.Limits;
  // Defaults apply only when all three limits are zero. A caller who sets one must set the others
  // too: MaxFiles 10 with the rest left at zero refuses every entry larger than 0 bytes.
  if (limits.MaxFiles == 0 && limits.MaxTotalBytes == 0 && limits.MaxFileBytes == 0) {
    limits = kDefaultRestoreLimits;
  }
  return limits;
}

// The live file at target as a restore compares it: its bytes when it is a regular file no
// larger than limit (read without following a link), nullopt when there is none.
base::Result<std::optional<std::pair<std::string, platform::FileInfo>>> LiveFile(
    const std::string& target, std::int64_t limit) {
  // Lstat reports a link as a link, so one standing at the target is returned with its own info
  // and is not read.
  auto info = platform::Lstat(target);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(info.error());
  }
  if (!info->IsRegular() || info->Size > limit) return std::pair{std::string(), *info};
  TV_ASSIGN_OR_RETURN(platform::UniqueFd parent,
                      platform::OpenDirPath(base::filepath::Dir(target)));
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(parent.get(), base::filepath::Base(target), O_RDONLY));
  platform::File f(std::move(fd), target);
  // The limit is given again because the file may have grown since Lstat.
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(f, limit));
  return std::pair{std::move(data), *info};
}

}  // namespace

// Compares the plan with the live files and takes no lease, so the answer can be out of date by
// the time a restore runs. It shares authentication and planning with RestoreWithOptions, and
// therefore refuses the same manifests.
base::Result<RestorePreview> PreviewRestore(const std::string& backup_dir,
                                            const NativeRestoreOptions& opts) {
  TV_ASSIGN_OR_RETURN(Manifest manifest, AuthenticatedRestoreManifest(backup_dir, opts));
  TV_ASSIGN_OR_RETURN(std::vector<PlannedRestoreFile> plan,
                      PlanNativeRestore(manifest, opts, EffectiveLimits(opts)));
  RestorePreview out;
  out.CreatedAt = manifest.CreatedAt;
  for (const PlannedRestoreFile& p : plan) {
    // The live file may be larger than its redacted copy in the backup, so the read limit is the
    // larger of the entry's size and the redaction limit.
    TV_ASSIGN_OR_RETURN(auto live,
                        LiveFile(p.Target, std::max(p.Want.Bytes, kRedactionLimitBytes)));
    if (!live) {
      ++out.Created;
      continue;
    }
    std::string compared = std::move(live->first);
    if (!p.RedactionKind.empty()) {
      // A redacted copy matches the live file when the live file redacts to it.
      auto redacted = RedactBackupFile(p.RedactionKind, compared);
      compared = redacted ? std::move(*redacted) : std::string();
    }
    if (live->second.IsRegular() && static_cast<std::int64_t>(compared.size()) == p.Want.Bytes &&
        base::Sha256Hex(compared) == p.Want.SHA256) {
      ++out.Unchanged;
      continue;
    }
    out.Replaced.push_back(p.Target);
    // ChangedSince is a subset of Replaced: files modified after the backup was made, whose newer
    // content the restore would overwrite.
    if (live->second.ModTime().After(manifest.CreatedAt)) out.ChangedSince.push_back(p.Target);
  }
  std::sort(out.Replaced.begin(), out.Replaced.end());
  std::sort(out.ChangedSince.begin(), out.ChangedSince.end());
  return out;
}

// All checks that need only the manifest and the options come first, so a bad request fails before
// a lease is taken or a folder made. From the lease on, each early return runs the RestoreRun
// destructor, which is why resources are put into run as soon as they exist.
base::Result<RestoreResult> RestoreWithOptions(const base::Context& ctx,
                                               const std::string& backup_dir,
                                               const NativeRestoreOptions& opts) {
  // Tells the caller's hook, if there is one, that a named stage has been reached.
  auto step = [&](std::string_view name) {
    if (opts.AfterStep) opts.AfterStep(name);
  };
  // Reading and authenticating.
  TV_ASSIGN_OR_RETURN(Manifest manifest, AuthenticatedRestoreManifest(backup_dir, opts));
  const NativeRestoreLimits limits = EffectiveLimits(opts);
  const std::string key_path =
      opts.ManifestKeyPath.empty() ? ManifestKeyPathForBackupDir(backup_dir) : opts.ManifestKeyPath;

  TV_ASSIGN_OR_RETURN(std::vector<PlannedRestoreFile> plan,
                      PlanNativeRestore(manifest, opts, limits));
  std::vector<RestoreJob> jobs;
  std::vector<NativeTarget> targets;
  for (PlannedRestoreFile& p : plan) {
    RestoreJob job;
    job.BackupRel = std::move(p.BackupRel);
    job.Target = std::move(p.Target);
    job.Want = p.Want;
    job.Root = p.Nt.Root;
    job.FinalRel = p.Nt.RelativePath;
    job.RedactionKind = std::move(p.RedactionKind);
    job.FinalBytes = p.Want.Bytes;
    job.FinalSHA256 = p.Want.SHA256;
    targets.push_back(std::move(p.Nt));
    jobs.push_back(std::move(job));
  }
  if (opts.Coordinator == nullptr) {
    return std::unexpected(base::NewError("nativebackup: restore coordinator required"));
  }

  // Lease, roots and recovery.
  RestoreRun run;
  TV_ASSIGN_OR_RETURN(run.Lease, opts.Coordinator->AcquireRestoreLease(ctx, targets));
  std::set<std::string> ids;
  std::set<std::string> folder_roots;  // roots that must exist as folders
  for (RestoreJob& job : jobs) {
    if (job.FinalRel.empty()) {
      // The root is the file itself (~/.claude.json): written through the folder holding it.
      TV_ASSIGN_OR_RETURN(bool file_root, FileRoot(job.Root));
      if (!file_root) return std::unexpected(ErrRootUnavailable);
      // For a root /home/u/.claude.json the job becomes Root /home/u and FinalRel .claude.json.
      // Its id is then that of the parent, which CurrentRootIDs lists for file roots.
      job.FinalRel = std::string(base::filepath::Base(job.Root));
      job.Root = base::filepath::Dir(job.Root);
    } else {
      folder_roots.insert(job.Root);
    }
    job.RootID = RestoreRootID(job.Root);
    ids.insert(job.RootID);
  }
  const std::string snapshot_dir = base::filepath::Clean(backup_dir);
  // This folder also receives the pre-restore snapshot; by default it is the one that holds the
  // backup.
  const std::string parent = opts.StateParent.empty() ? base::filepath::Dir(snapshot_dir)
                                                      : base::filepath::Clean(opts.StateParent);
  const std::string state_path = base::filepath::Join({parent, kRestoreStateDirName});
  TV_TRY(privatefs::EnsureDir(state_path, kStateDirPolicy));
  TV_ASSIGN_OR_RETURN(run.State, privatefs::OpenRoot(state_path, kStateDirPolicy));
  TV_TRY(RemoveStrayStateTemps(run.State));
  // A root folder that is gone (the agent's folder deleted) is made again: the snapshot's
  // verified manifest names it, and it is one of the agent's own roots.
  for (const std::string& root : folder_roots) TV_TRY(CreateMissingRoot(root, run.CreatedRoots));
  auto journal_ids = JournalRootIDs(run.State);
  if (!journal_ids) {
    return std::unexpected(base::Errorf("nativebackup: recover interrupted restore: {}",
                                        base::W(journal_ids.error())));
  }
  // Roots named only by leftover journals are opened too, otherwise Recover would refuse them.
  ids.insert(journal_ids->begin(), journal_ids->end());
  TV_ASSIGN_OR_RETURN(auto known, CurrentRootIDs(opts.CurrentAgentRoots));
  TV_TRY(OpenRestoreRoots(known, ids, run.Roots));
  // OpenRestoreRoots leaves out unknown ids without an error. This check is what allows the later
  // run.Roots.at calls to succeed.
  for (const RestoreJob& job : jobs) {
    if (!run.Roots.contains(job.RootID)) return std::unexpected(ErrRootUnavailable);
  }
  TV_ASSIGN_OR_RETURN(run.Snapshot, privatefs::OpenNativeRoot(snapshot_dir, kNativeRootPolicy));
  // Earlier leftovers are settled before anything new is staged, so that the pre-restore snapshot
  // and the rollback digests describe whole files and not a half-applied restore.
  if (!journal_ids->empty()) TV_TRY(Recover(ctx, run.State, run.Roots));

  // Staging.
  std::sort(jobs.begin(), jobs.end(),
            [](const RestoreJob& a, const RestoreJob& b) { return a.Target < b.Target; });
  TV_ASSIGN_OR_RETURN(base::UUID txid_value, base::NewUUIDv7());
  // Names both the scratch record and the journal of this restore.
  const std::string txid = txid_value.String();
  {
    ScratchRecord scratch{txid, {}};
    std::set<std::pair<std::string, std::string>> dirs;
    for (RestoreJob& job : jobs) {
      const privatefs::Root& root = run.Roots.at(job.RootID);
      std::string dir = base::path::Dir(job.FinalRel);
      std::vector<std::string> chain;
      // Collects the parents of the target from deep to shallow: a/b/c.txt gives a/b, then a. The
      // loop below reads them backwards.
      for (; dir != "." && !dir.empty(); dir = base::path::Dir(dir)) chain.push_back(dir);
      bool missing = false;
      for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        if (!missing) {
          auto info = root.Lstat(*c);
          if (info) continue;
          if (!base::Is(info.error(), base::ErrNotExist)) return std::unexpected(info.error());
          // Below a missing folder nothing can exist, so deeper ones are recorded without another
          // Lstat. If a exists and a/b does not, only a/b is listed, and cleanup never tries to
          // remove a.
          missing = true;
        }
        // Several files can share a new folder; the set keeps it from being recorded twice.
        if (dirs.emplace(job.RootID, *c).second) {
          scratch.Entries.push_back(ScratchEntry{job.RootID, *c, true});
        }
      }
      TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(12));
      std::string parent_dir = base::path::Dir(job.FinalRel);
      // The staged file sits in the same folder as its target, so putting it in place is a rename
      // and not a copy. The name is chosen now because the record has to list it before the file
      // exists.
      job.TempRel = (parent_dir == "." ? std::string() : parent_dir + "/") +
                    std::string(kRestoreVerifiedPrefix) + suffix;
      scratch.Entries.push_back(ScratchEntry{job.RootID, job.TempRel, false});
    }
    // Folders of every root before the files: ClearScratch removes folders deepest first.
    std::stable_partition(scratch.Entries.begin(), scratch.Entries.end(),
                          [](const ScratchEntry& e) { return e.Dir; });
    TV_ASSIGN_OR_RETURN(std::string data, base::EncodeJson(scratch));
    // Has to be on disk before staging begins. A crash from here until the journal exists can be
    // cleaned up only through this record.
    TV_TRY(run.State.WriteFile(ScratchName(txid), data, privatefs::FilePolicy{}));
    // Set after the write succeeded, so the destructor does not try to clear a record that was not
    // written.
    run.Scratch = std::move(scratch);
  }
  std::int64_t staged_total = 0;
  for (RestoreJob& job : jobs) {
    // Asked again for each file, since staging can take long and the lease may be lost in the
    // meantime.
    TV_TRY(run.Lease->CheckCurrent());
    const privatefs::Root& root = run.Roots.at(job.RootID);
    base::Result<StagedRestoreFile> staged =
        job.RedactionKind.empty()
            ? StageRetainedRestoreFile(ctx, run.Snapshot, job.BackupRel, root, job.FinalRel,
                                       job.TempRel, job.Want)
            : StageRedactedRestoreFile(ctx, run.Snapshot, job.BackupRel, root, job.FinalRel,
                                       job.TempRel, job.Want, job.RedactionKind);
    if (!staged) return std::unexpected(staged.error());
    job.FinalBytes = staged->Bytes;
    job.FinalSHA256 = staged->SHA256;
    // Planning checked the manifest's sizes; the staged file can have another size, so the limits
    // are applied once more to the real ones.
    if (job.FinalBytes < 0 || job.FinalBytes > limits.MaxFileBytes ||
        job.FinalBytes > limits.MaxTotalBytes - staged_total) {
      return std::unexpected(base::NewError("nativebackup: merged restore limits exceeded"));
    }
    staged_total += job.FinalBytes;
  }
  step("staged");
  TV_TRY(run.Lease->CheckCurrent());

  // Pre-restore snapshot.
  PreRestorePruneResult pruned =
      PrunePreRestoreHistory(ctx, parent, kRestorePreRestoreKeep, snapshot_dir, opts.Logger);
  // A failed prune stops the restore here, while no live file has been changed.
  if (pruned.Err) return std::unexpected(pruned.Err);
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::RealClock();
  // Stored in run before the snapshot is written, so that the destructor also removes one that
  // failed halfway.
  TV_ASSIGN_OR_RETURN(run.PreRestoreDir, UniquePreRestoreDir(parent, clock.Now()));
  // Covers the current roots of the chosen agent, or of all agents when none was chosen.
  std::vector<AgentRoots> before;
  for (const AgentRoots& a : opts.CurrentAgentRoots) {
    if (opts.Agent.empty() || a.Name == opts.Agent) before.push_back(a);
  }
  TV_TRY(opts.PreRestoreSnapshot
             ? opts.PreRestoreSnapshot(ctx, before, run.PreRestoreDir, key_path)
             : CreateAuthenticatedPreRestoreSnapshot(ctx, before, run.PreRestoreDir, key_path));
  step("pre-restore");

  // Journal.
  std::vector<journal::JournalEntry> entries;
  entries.reserve(jobs.size());
  for (RestoreJob& job : jobs) {
    auto want = base::HexDecode(job.FinalSHA256);
    // A SHA-256 digest is 32 bytes. The length must be checked before the copy into the fixed-size
    // journal field below.
    if (!want || want->size() != 32) {
      return std::unexpected(base::NewError("nativebackup: invalid manifest digest"));
    }
    // Taken from the live file right before the journal is written. Recovery can then recognise
    // the file that was moved aside by its content.
    TV_ASSIGN_OR_RETURN(auto current, DigestRegular(run.Roots.at(job.RootID), job.FinalRel));
    journal::JournalEntry e;
    e.RootID = job.RootID;
    e.ObjectKind = journal::kObjectFile;
    e.FinalRel = job.FinalRel;
    e.TempRel = job.TempRel;
    std::copy(want->begin(), want->end(), e.ExpectedFinalSHA256.begin());
    if (current.first) {
      TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(8));
      std::string dir = base::path::Dir(job.FinalRel);
      // In the same folder as the target, so moving the old file away and back is again a rename.
      job.RollbackRel =
          (dir == "." ? std::string() : dir + "/") + std::string(kRestoreRollbackPrefix) + suffix;
      e.Operation = journal::kOperationReplace;
      e.RollbackRel = job.RollbackRel;
      e.FinalExisted = true;
      e.ExpectedRollbackSHA256 = current.second;
    } else {
      // Nothing was there before, so undoing this entry means removing the file and there is no
      // old content to bring back.
      e.Operation = journal::kOperationInstall;
      e.CreatedByTransaction = true;
    }
    entries.push_back(std::move(e));
  }
  // From here on the restore can be undone after a crash, so no rename may come earlier.
  TV_ASSIGN_OR_RETURN(journal::Journal jr,
                      journal::BeginJournal(run.State, kRestoreJournalKind, txid, "",
                                            /*native_paths=*/true, std::move(entries)));
  step("journal");

  // Applying.
  RestoreResult result;
  result.PreRestoreDir = run.PreRestoreDir;
  // The index ties a job to its journal entry: entries were built in the order of jobs, which must
  // not be sorted or filtered in between.
  for (size_t i = 0; i < jobs.size(); ++i) {
    RestoreJob& job = jobs[i];
    const privatefs::Root& root = run.Roots.at(job.RootID);
    base::Error err = run.Lease->CheckCurrent();
    if (!err) {
      run.Begun = true;
      if (!job.RollbackRel.empty()) {
        // Moves the live file aside first, which frees the final name for the staged file. Until
        // the next rename there is no file at the target, and the journal already covers that gap.
        err = root.InstallNoReplace(job.FinalRel, job.RollbackRel);
        if (!err) step("rename-rollback");
      }
    }
    if (!err) err = root.InstallNoReplace(job.TempRel, job.FinalRel);
    if (!err) {
      step("rename-final");
      err = jr.MarkApplied(i);
    }
    if (err) {
      // Uses the same routine as recovery after a crash, which reads the journal from disk and
      // undoes the files already applied along with the current one.
      if (base::Error rb = Recover(ctx, run.State, run.Roots)) {
        run.JournalLeft = true;
        return std::unexpected(base::Join(
            {err, base::Errorf("nativebackup: restore rollback blocked: {}", base::W(rb))}));
      }
      return std::unexpected(err);
    }
    step("applied");
    result.Files.push_back(FileResult{job.Target, job.FinalBytes, true, ""});
  }

  // Committing.
  if (base::Error err = jr.MarkStateCommitted()) {
    run.JournalLeft = true;
    return std::unexpected(err);
  }
  step("committed");
  // The old files are deleted only now, because before the commit mark a rollback still needs
  // them.
  for (const RestoreJob& job : jobs) {
    if (job.RollbackRel.empty()) continue;
    base::Error err = run.Roots.at(job.RootID).RemoveRegular(job.RollbackRel);
    if (err && !base::Is(err, base::ErrNotExist)) {
      // The files are in place and committed at this point; the journal stays so that the next
      // recovery can finish removing the old copies.
      run.JournalLeft = true;
      return std::unexpected(err);
    }
    step("rollback-removed");
  }
  // The journal goes before the scratch record, which the destructor clears when this function
  // returns. By then the staged names are gone through renaming and the new folders hold files, so
  // as a rule only the record itself is removed.
  if (base::Error err = jr.CloseAndRemove()) {
    run.JournalLeft = true;
    return std::unexpected(err);
  }
  step("journal-removed");
  return result;
}

}  // namespace torvelin::nativebackup
