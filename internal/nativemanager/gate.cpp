// The safety pass: before the system writes into an agent's native files, a verified snapshot of
// the agent's current roots must exist (its safety backup) or the user must have overridden the
// requirement. Each decision is saved in .safety.json before the next agent is examined.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/verify.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/nativebackup/verify_seal.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"
#include "internal/nativeroots/roots.h"
#include "internal/platform/node.h"

namespace torvelin::nativemanager {

namespace {

// The pass takes the agents in order and looks for a backup, cheapest source first: the recorded
// one, the newest authenticated pre-sync snapshot with the same roots, a legacy one, and last a
// new snapshot. An active override ends the search before the last two. All of them work on one
// SafetyState, which is written out as decisions change it. File checks of authenticated snapshots
// go through a seal, so an unchanged snapshot costs little more than its manifest. The methods
// ending in Locked rely on their caller for op_mu_, and all but the pass itself for mu_ too.
bool IsLegacy(const Manifest& m) {
  return m.SchemaVersion == 0 && m.Auth.Algorithm.empty() && m.Auth.KeyID.empty() &&
         m.Auth.MAC.empty();
}

// Used only for folders already known to be pre-sync snapshots, which is why the kind is fixed.
// The agents come in manifest order, and the totals cover all of them.
BackupInfo InfoFromManifest(const std::string& name, const std::string& dir, const Manifest& m) {
  BackupInfo b;
  b.ID = name;
  b.Path = dir;
  b.Kind = std::string(nativebackup::kSnapshotKindPreSync);
  b.CreatedAt = m.CreatedAt;
  for (const auto& a : m.Agents) {
    b.Agents.push_back(a.Name);
    for (const auto& f : a.Roots) {
      b.TotalBytes += f.Bytes;
      ++b.FileCount;
    }
  }
  b.Location = "local";
  return b;
}

// Verification seals of the backups root's snapshots, one file per snapshot named by its
// identifier, kept outside the snapshots (which hold nothing but their manifest and files).
constexpr std::string_view kSealsDirName = ".seals";

// The file name is the bare identifier, which lets DropOrphanSeals go from a seal back to its
// snapshot by name alone.
std::string SealPath(const std::string& backups_root, const std::string& id) {
  return base::filepath::Join({backups_root, std::string(kSealsDirName), id});
}

// The seal kept for id; empty when there is none or it cannot be read (a full verification).
std::string ReadSeal(const std::string& backups_root, const std::string& id) {
  auto data = base::ReadFile(SealPath(backups_root, id));
  if (!data) return {};
  // KeepSeal ends the text with a newline, which is not part of the seal. It is trimmed here,
  // since the verification compares the bare text.
  std::string text = std::move(*data);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Keeping a seal is an optimisation: a seal that cannot be written only means that the next
// check reads the snapshot in full again.
void KeepSeal(const std::string& backups_root, const std::string& id, const std::string& seal) {
  // An empty seal means there is nothing to renew: the old seal still held, or a stamp moved
  // during the full verification. The stored file is then left as it is.
  if (seal.empty()) return;
  (void)WriteStateFile(SealPath(backups_root, id), seal + "\n");
}

// Removes the seals whose snapshot is gone.
void DropOrphanSeals(const std::string& backups_root) {
  std::error_code ec;
  const std::string dir = base::filepath::Join({backups_root, std::string(kSealsDirName)});
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto info = platform::Lstat(base::filepath::Join({backups_root, name}));
    // A seal goes only when its snapshot is proven absent. If Lstat fails for another reason the
    // seal stays, since losing it would cost a full verification.
    if (info || !base::Is(info.error(), base::ErrNotExist)) continue;
    std::filesystem::remove(entry.path(), ec);
  }
}

// The full authenticated verification of the snapshot id, trusting its seal while the snapshot
// is unchanged and renewing the seal when a full verification passes.
base::Result<Manifest> VerifySafetySnapshot(const base::Context& ctx,
                                            const std::string& backups_root, const std::string& id,
                                            const std::string& dir, const std::string& key_path) {
  std::string renewed;
  auto verified = nativebackup::VerifyAuthenticatedSnapshotSealed(
      ctx, dir, key_path, ReadSeal(backups_root, id), &renewed);
  // A seal is stored only after a passed verification, so a failed one cannot renew trust in the
  // snapshot.
  if (verified) KeepSeal(backups_root, id, renewed);
  return verified;
}

// The engine hashed every byte as it wrote and synced it: a new snapshot is sealed as it stands,
// so the next pass need not read it back. Unsynced copies (a rate-limited job) are left to a full
// verification.
void SealFreshSnapshot(const base::Context& ctx, const std::string& backups_root,
                       const std::string& key_path, const std::string& id, const std::string& dir,
                       const Manifest& manifest) {
  if (nativebackup::SkipFileSync(ctx)) return;
  // With create=false a missing key is not replaced by a new one. Without a key the snapshot is
  // left unsealed, and the next check reads it in full.
  auto key = nativebackup::LoadManifestKey(key_path, /*create=*/false);
  if (!key) return;
  if (auto seal = nativebackup::SnapshotSeal(ctx, dir, manifest, *key)) {
    KeepSeal(backups_root, id, *seal);
  }
}

// Later first; at equal instants the greater identifier first.
bool Newer(const BackupInfo& a, const BackupInfo& b) {
  // The identifier breaks ties so that the order does not depend on how the directory happens to
  // be enumerated.
  if (!a.CreatedAt.Equal(b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
  return a.ID > b.ID;
}

}  // namespace

// Roots are compared as sorted lists of absolute paths, so their order does not matter but their
// number does. Roots /h/a and /h/b match a section recorded as /h/b, /h/a, but not one with /h/a
// alone, nor one with a third root. A root that cannot be made absolute gives no match.
bool ManifestMatchesAgentRoots(const Manifest& manifest, const AgentRoots& agent) {
  std::vector<std::string> want;
  for (const std::string& root : agent.Roots) {
    auto abs = base::filepath::Abs(root);
    if (!abs) return false;
    want.push_back(base::filepath::Clean(*abs));
  }
  std::sort(want.begin(), want.end());
  for (const auto& section : manifest.Agents) {
    // A section of the right name with other roots does not end the search; a later section of
    // that name may still match.
    if (section.Name != agent.Name) continue;
    std::vector<std::string> got;
    for (const std::string& r : section.SourceRoots) got.push_back(base::filepath::Clean(r));
    std::sort(got.begin(), got.end());
    if (got == want) return true;
  }
  return false;
}

base::Result<std::string> LatestPreSyncID(const std::string& backups_root) {
  TV_ASSIGN_OR_RETURN(std::vector<BackupInfo> all, nativebackup::List(backups_root));
  for (const BackupInfo& b : all) {
    if (b.Kind == nativebackup::kSnapshotKindPreSync) return b.ID;
  }
  return std::unexpected(base::Errorf("no pre-sync snapshots found under {}", backups_root));
}

base::Result<std::vector<std::pair<std::string, std::string>>> LatestPreSyncIDsByAgent(
    const std::string& backups_root, const std::string& agent) {
  TV_ASSIGN_OR_RETURN(std::vector<BackupInfo> all, nativebackup::List(backups_root));
  std::map<std::string, std::string> newest;
  // The listing is newest first; a snapshot cut short has no manifest, so no agents.
  for (const BackupInfo& b : all) {
    if (b.Kind != nativebackup::kSnapshotKindPreSync) continue;
    for (const std::string& a : b.Agents) {
      // try_emplace leaves an existing entry alone, so the first and therefore newest snapshot
      // wins. For s3 with a, then s2 with a and b, the result is a: s3 and b: s2, in order of
      // agent name.
      if (agent.empty() || a == agent) newest.try_emplace(a, b.ID);
    }
  }
  if (newest.empty()) {
    return std::unexpected(base::Errorf("no pre-sync snapshots found under {}", backups_root));
  }
  return std::vector<std::pair<std::string, std::string>>(newest.begin(), newest.end());
}

// Only manifests are read here, not the files they list; those are checked when a candidate is
// about to be used. Authenticated snapshots come back newest first with their manifests, legacy
// ones as the newest for each agent.
std::pair<std::vector<Manager::Candidate>, std::map<std::string, BackupInfo>>
Manager::PreSyncSafetyCandidatesLocked() {
  std::vector<Candidate> candidates;
  std::map<std::string, BackupInfo> legacy;
  std::error_code ec;
  std::filesystem::directory_iterator it(backups_root_, ec);
  // If the root cannot be enumerated both groups are empty, and the agents that needed them go on
  // to a new snapshot.
  if (ec) return {};
  const std::string key_path = ManifestKeyPath();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto [kind, ok] = nativebackup::SnapshotKindFromID(name);
    if (!ok || kind != nativebackup::kSnapshotKindPreSync) continue;
    const std::string dir = entry.path().string();
    auto info = platform::Lstat(dir);
    if (!info || !info->IsDir()) continue;
    if (auto m =
            nativebackup::AuthenticateSnapshotManifestContext(base::Background(), dir, key_path)) {
      candidates.push_back(Candidate{InfoFromManifest(name, dir, *m), *m});
      continue;
    }
    auto m = nativebackup::ReadSnapshotManifestContext(base::Background(), dir);
    // Legacy means schema 0 with every authentication field empty. A snapshot that failed
    // authentication but carries any of these marks is dropped, so a damaged signed manifest
    // cannot pass as an old unsigned one.
    if (!m || !IsLegacy(*m)) continue;
    const BackupInfo b = InfoFromManifest(name, dir, *m);
    for (const std::string& agent : b.Agents) {
      auto old = legacy.find(agent);
      if (old == legacy.end() || Newer(b, old->second)) legacy[agent] = b;
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return Newer(a.Info, b.Info); });
  return {std::move(candidates), std::move(legacy)};
}

std::pair<BackupInfo, bool> Manager::NewestValidAuthenticatedPreSyncLocked(
    const base::Context& ctx, const std::vector<Candidate>& candidates, const AgentRoots& agent) {
  for (const Candidate& c : candidates) {
    // An interrupted search ends like one that found nothing. The caller has to look at ctx before
    // it takes that as an answer.
    if (ctx.Done()) break;
    // The roots are compared first because it needs only the manifest in memory, while the
    // verification may read every file.
    if (!ManifestMatchesAgentRoots(c.Verified, agent)) continue;
    auto verified =
        VerifySafetySnapshot(ctx, backups_root_, c.Info.ID, c.Info.Path, ManifestKeyPath());
    // The verification reads the manifest from disk again, so the roots are checked once more
    // against what was really verified, and the time below is taken from it too.
    if (!verified || !ManifestMatchesAgentRoots(*verified, agent)) continue;
    BackupInfo b = c.Info;
    b.CreatedAt = verified->CreatedAt;
    return {b, true};
  }
  return {BackupInfo{}, false};
}

// Returns an empty error when the backup can serve as the agent's safety backup. An authenticated
// snapshot is checked through its seal, an unsigned schema 0 one by a file and inventory check
// each time. Both then have the agent's own files looked at one by one.
base::Error Manager::ValidateSafetyBackupLocked(const base::Context& ctx, const std::string& id,
                                                const std::string& agent) {
  // The identifier may come from the saved state and is joined to the backups root below.
  // Requiring a single plain name keeps the path directly under that root.
  if (id.empty() || base::filepath::Base(id) != id || id == "." || id == "..") {
    return base::Errorf("invalid backup id {}", base::Quote(id));
  }
  auto [kind, ok] = nativebackup::SnapshotKindFromID(id);
  // Manual and scheduled snapshots may serve as well as pre-sync ones; only pre-restore ones are
  // refused.
  if (!ok || kind == nativebackup::kSnapshotKindPreRestore) {
    return base::Errorf("backup {} is not eligible for native safety", base::Quote(id));
  }
  const std::string dir = base::filepath::Join({backups_root_, id});
  Manifest manifest;
  auto named_in = [&](const Manifest& m) {
    return std::any_of(m.Agents.begin(), m.Agents.end(),
                       [&](const auto& a) { return a.Name == agent; });
  };
  // The verification authenticates the manifest first; only when it fails is the manifest read
  // again to tell which check failed, so a valid backup costs one reading of its manifest.
  auto verified = VerifySafetySnapshot(ctx, backups_root_, id, dir, ManifestKeyPath());
  auto authed =
      verified ? std::move(verified)
               : nativebackup::AuthenticateSnapshotManifestContext(ctx, dir, ManifestKeyPath());
  if (authed) {
    if (!named_in(*authed)) {
      return base::Errorf("backup {} does not contain agent {}", base::Quote(id),
                          base::Quote(agent));
    }
    // The manifest is authentic but the files did not pass, so the error of the verification is
    // the one reported. A missing agent is reported ahead of it.
    if (!verified) return verified.error();
    manifest = std::move(*authed);
  } else {
    auto plain = nativebackup::ReadSnapshotManifestContext(ctx, dir);
    if (!plain) return authed.error();
    // Any authentication field shows that the manifest was meant to be signed. Since
    // authentication failed, it must not fall through to the unsigned path below.
    if (!plain->Auth.Algorithm.empty() || !plain->Auth.KeyID.empty() || !plain->Auth.MAC.empty()) {
      return base::Errorf("backup {} contains authentication metadata but failed authentication",
                          base::Quote(id));
    }
    // Schema 2 without authentication data is refused with the original authentication error. Past
    // these checks only schema 0 is left.
    if (plain->SchemaVersion == 2) return authed.error();
    if (plain->SchemaVersion != 0) {
      return base::Errorf("backup {} uses unsupported manifest schema {}", base::Quote(id),
                          plain->SchemaVersion);
    }
    // An unsigned manifest has no MAC to bind a seal to, so the files and the inventory are
    // checked on every call.
    TV_TRY_ERR(nativebackup::VerifySnapshotFilesAndInventory(ctx, dir, *plain));
    manifest = std::move(*plain);
  }
  bool named = false;
  for (const auto& section : manifest.Agents) {
    if (section.Name != agent) continue;
    named = true;
    for (const auto& f : section.Roots) {
      const std::string clean = base::filepath::Clean(f.Path);
      // The path comes from the manifest and is joined to the snapshot folder next. Absolute
      // paths, ones that lead to the folder itself or above it, and ones with a backslash are
      // refused before they touch the disk.
      if (clean == "." || clean == ".." || base::filepath::IsAbs(clean) ||
          clean.starts_with("../") || f.Path.find('\\') != std::string::npos) {
        return base::Errorf("backup {} contains unsafe path {}", base::Quote(id),
                            base::Quote(f.Path));
      }
      auto info = platform::Lstat(base::filepath::Join({dir, clean}));
      if (!info) {
        return base::Errorf("backup {} file {} unavailable: {}", base::Quote(id),
                            base::Quote(f.Path), base::W(info.error()));
      }
      // Lstat shows a link as a link, so a link put in a file's place fails here. So does a
      // changed size: 120 bytes in the manifest and 118 on disk reject the backup.
      if (!info->IsRegular() || info->Size != f.Bytes) {
        return base::Errorf("backup {} file {} does not match its manifest", base::Quote(id),
                            base::Quote(f.Path));
      }
    }
  }
  if (!named) {
    return base::Errorf("backup {} does not contain agent {}", base::Quote(id), base::Quote(agent));
  }
  return {};
}

// For each agent the newest and the oldest pre-sync snapshot are kept, together with everything a
// safety record names. If an agent has s4, s3, s2 and s1 and the record names s3, only s2 is
// removed. A failed removal is logged and the rest go on.
void Manager::PruneUnreferencedPreSyncLocked(const SafetyState& state, base::Logger* logger) {
  std::set<std::string> kept;
  for (const auto& [agent, r] : state) {
    if (!r.BackupID.empty()) kept.insert(r.BackupID);
  }
  auto all = nativebackup::List(backups_root_);
  if (!all) {
    if (logger != nullptr) {
      logger->Warn("native backup cleanup: list safety snapshots failed", {{"err", all.error()}});
    }
    return;
  }
  auto walk = [&](auto begin, auto end) {
    std::set<std::string> seen;
    for (auto it = begin; it != end; ++it) {
      if (it->Kind != nativebackup::kSnapshotKindPreSync) continue;
      bool fresh = false;
      // The insert has to stand before the "||". The other way round, the first new agent would
      // cut the expression short, the snapshot's other agents would not be marked as seen, and
      // more snapshots than needed would be kept.
      for (const std::string& a : it->Agents) fresh = seen.insert(a).second || fresh;
      if (fresh) kept.insert(it->ID);
    }
  };
  walk(all->begin(), all->end());
  // The listing is newest first, so the reversed walk meets each agent's oldest snapshot first.
  walk(all->rbegin(), all->rend());
  int removed = 0;
  for (const BackupInfo& b : *all) {
    if (b.Kind != nativebackup::kSnapshotKindPreSync || kept.contains(b.ID)) continue;
    if (base::Error err = RemoveTree(b.Path)) {
      if (logger != nullptr) {
        logger->Warn("native backup cleanup: superseded safety snapshot removal failed",
                     {{"backup", b.ID}, {"err", err}});
      }
      continue;
    }
    ++removed;
  }
  if (removed > 0 && logger != nullptr) {
    logger->Info("native backup cleanup: removed superseded safety snapshots",
                 {{"removed", removed}});
  }
}

BlockedMap Manager::EnsureStartupSafety(const base::Context& ctx, base::Logger* logger) {
  base::MutexLock op(op_mu_);
  return EnsureStartupSafetyLocked(ctx, logger, nullptr, {});
}

BlockedMap Manager::EnsureStartupSafetyForAgents(const base::Context& ctx, base::Logger* logger,
                                                 const std::vector<AgentRoots>& agents,
                                                 const BlockCallback& callback) {
  base::MutexLock op(op_mu_);
  return EnsureStartupSafetyLocked(ctx, logger, &agents, callback);
}

// Returns the agents that must not be written to, each with its reason; an empty map lets all of
// them through. A null given means the configured agents. The callback hears of each decision as
// it is made, so an early agent need not wait for the whole pass.
BlockedMap Manager::EnsureStartupSafetyLocked(const base::Context& ctx, base::Logger* logger,
                                              const std::vector<AgentRoots>* given,
                                              const BlockCallback& callback) {
  // Interrupted swaps are recovered before any snapshot is examined, so the checks below see the
  // recovered files. A failure is only logged; a snapshot left damaged by it is judged by its own
  // verification.
  nativebackup::SanitizeRecoveryReport recovery = RecoverSanitize(ctx, /*finalize=*/false);
  if (logger != nullptr) {
    if (recovery.Err) {
      logger->Warn("native backup sanitizer: fast recovery incomplete", {{"err", recovery.Err}});
    } else if (recovery.Counts.Recovered > 0) {
      logger->Info("native backup sanitizer: recovered interrupted swaps",
                   {{"recovered", recovery.Counts.Recovered}});
    }
  }
  base::MutexLock lock(mu_);
  SafetyState state;
  // With an unreadable state the pass starts from an empty one. Backups are found again by
  // searching the snapshots, but overrides stored in it are not carried over.
  if (auto loaded = LoadNativeBackupSafetyState(SafetyPath())) {
    state = std::move(*loaded);
  } else if (logger != nullptr) {
    logger->Warn("native backup safety state unreadable; rebuilding best effort",
                 {{"err", loaded.error()}});
  }
  (void)PruneIncompleteSnapshotsLocked(state, logger);
  const std::vector<AgentRoots> agents = given != nullptr ? *given : agent_roots_();
  BlockedMap blocked;
  if (agents.empty()) return blocked;
  // Collected once, when the first agent needs them: a pass whose recorded backups all hold
  // reads no other snapshot's manifest.
  std::optional<std::pair<std::vector<Candidate>, std::map<std::string, BackupInfo>>> collected;
  // Snapshots taken later in this pass are not added. Each of them holds a single agent that has
  // been decided by then, so the agents still to come lose nothing.
  auto candidates_of = [&]() -> auto& {
    if (!collected) collected = PreSyncSafetyCandidatesLocked();
    return *collected;
  };

  // An empty reason tells the callback that the agent is allowed.
  auto unblock = [&](const std::string& agent) {
    if (callback) callback(agent, "");
  };
  auto block = [&](const std::string& agent, const std::string& reason) {
    blocked[agent] = reason;
    if (callback) callback(agent, reason);
  };
  // Blocks this agent and every later one with reason and ends the pass.
  auto stop_from = [&](size_t index, const std::string& reason) {
    for (size_t j = index; j < agents.size(); ++j) block(agents[j].Name, reason);
  };
  // Writes the whole state, not only this agent's record. A decision that cannot be saved is not
  // acted on: this agent and all later ones are blocked, while earlier agents keep what was
  // decided for them. On false the caller has to return at once.
  auto checkpoint = [&](size_t index) -> bool {
    base::Error err = WriteNativeBackupSafetyState(SafetyPath(), state);
    if (!err) return true;
    stop_from(index, fmt::format("persist native backup safety state: {}", err.Message()));
    if (logger != nullptr) {
      logger->Error("native backup safety state checkpoint failed; blocking remaining agents",
                    {{"agent", agents[index].Name}, {"err", err}});
    }
    return false;
  };
  // A pass cut by ctx (the daemon stopping) records nothing more: the agent being decided and
  // every later one stay blocked as pending.
  auto cut = [&](size_t index) {
    stop_from(index, std::string(kReasonVerificationPending));
    if (logger != nullptr) {
      logger->Warn("native safety backup pass interrupted; agents stay blocked",
                   {{"agent", agents[index].Name}, {"err", ctx.Err()}});
    }
  };
  // The agent's record names b; the files b left out of the agent's roots come from manifest,
  // or from b's own manifest when none is at hand.
  auto adopt = [&](SafetyRecord& r, const std::string& agent, const std::string& sig,
                   const BackupInfo& b, const Manifest* manifest) {
    // Adopting a real backup also clears the last failure and the override, which was only needed
    // while there was no backup.
    r.RootSignature = sig;
    r.BackupID = b.ID;
    r.LastBackupAt = b.CreatedAt;
    r.Missing.clear();
    if (manifest != nullptr) {
      r.Missing = LeftOutFiles(*manifest, agent);
    } else if (auto m = nativebackup::ReadSnapshotManifestContext(ctx, b.Path)) {
      r.Missing = LeftOutFiles(*m, agent);
    }
    r.LastError.clear();
    r.LastFailureAt = base::Time();
    r.Override = false;
    r.OverrideAt = base::Time();
  };

  for (size_t i = 0; i < agents.size(); ++i) {
    // Checked before each agent, so that an interrupted pass starts no further verification or
    // copy.
    if (ctx.Done()) {
      cut(i);
      return blocked;
    }
    const AgentRoots& agent = agents[i];
    const std::string sig = nativeroots::AgentRootSignature(agent);
    // r is a copy. A change to it counts only once it is put back into state, and the checkpoint
    // saves state, not r.
    SafetyRecord r = state.contains(agent.Name) ? state[agent.Name] : SafetyRecord{};
    bool changed = false;
    bool searched = false;
    // The record was made for other roots. Its backup does not cover the new ones and its override
    // was given for the old ones, so both are dropped. An empty signature means that nothing has
    // been recorded yet.
    if (!r.RootSignature.empty() && r.RootSignature != sig) {
      r = SafetyRecord{};
      state[agent.Name] = r;
      changed = true;
    }
    if (r.RootSignature == sig && !r.BackupID.empty()) {
      base::Error invalid = ValidateSafetyBackupLocked(ctx, r.BackupID, agent.Name);
      if (!invalid) {
        // The common case: the recorded backup still holds, nothing in the state changed, and so
        // nothing is written.
        unblock(agent.Name);
        continue;
      }
      // A verification cut short by ctx also returns an error. Without this check a good backup
      // would lose its reference merely because the daemon is stopping.
      if (ctx.Done()) {
        cut(i);
        return blocked;
      }
      if (logger != nullptr) {
        logger->Warn("native safety backup missing or unreadable; taking a replacement",
                     {{"agent", agent.Name}, {"backup", r.BackupID}, {"err", invalid}});
      }
      r.BackupID.clear();
      r.Missing.clear();
      r.LastError = std::string(kReferencedBackupUnreadable);
      // Stored at once, so that the cleanup further down no longer sees the snapshot as referenced
      // and may reclaim it if it is incomplete.
      state[agent.Name] = r;
      auto [found_info, found] =
          NewestValidAuthenticatedPreSyncLocked(ctx, candidates_of().first, agent);
      if (ctx.Done()) {
        cut(i);
        return blocked;
      }
      // The search may have read many files. This flag keeps the branch for an empty BackupID from
      // repeating it.
      searched = true;
      if (found) {
        adopt(r, agent.Name, sig, found_info, nullptr);
        state[agent.Name] = r;
        if (!checkpoint(i)) return blocked;
        if (logger != nullptr) {
          logger->Info("native safety backup replacement recovered",
                       {{"agent", agent.Name}, {"backup", found_info.ID}});
        }
        unblock(agent.Name);
        continue;
      }
      // The reference was cleared in state but is not on disk yet. The flag makes the override
      // branch below save it before it ends this agent's turn.
      changed = true;
    }
    // An override counts only for the roots it was given for. It is looked at after the recorded
    // backup and its replacement, so a backup that holds is preferred to going without one.
    if (r.RootSignature == sig && r.Override) {
      if (logger != nullptr) {
        logger->Warn("native backup safety override active; agent allowed without backup",
                     {{"agent", agent.Name}});
      }
      if (changed) {
        state[agent.Name] = r;
        if (!checkpoint(i)) return blocked;
      }
      unblock(agent.Name);
      continue;
    }
    if (r.BackupID.empty()) {
      if (!searched) {
        auto [found_info, found] =
            NewestValidAuthenticatedPreSyncLocked(ctx, candidates_of().first, agent);
        if (ctx.Done()) {
          cut(i);
          return blocked;
        }
        if (found) {
          adopt(r, agent.Name, sig, found_info, nullptr);
          state[agent.Name] = r;
          if (!checkpoint(i)) return blocked;
          unblock(agent.Name);
          continue;
        }
      }
      const auto& legacy = candidates_of().second;
      auto old = legacy.find(agent.Name);
      // The signature is empty here for an agent without a record or one whose record was just
      // reset. An agent that already had a decision for these roots does not fall back to a legacy
      // snapshot.
      if (old != legacy.end() && r.RootSignature.empty()) {
        auto m = nativebackup::ReadSnapshotManifestContext(ctx, old->second.Path);
        // The comparison of roots needs only the manifest and comes first; the validation after it
        // reads the snapshot's files.
        if (m && ManifestMatchesAgentRoots(*m, agent) &&
            !ValidateSafetyBackupLocked(ctx, old->second.ID, agent.Name)) {
          r.RootSignature = sig;
          r.BackupID = old->second.ID;
          r.LastBackupAt = old->second.CreatedAt;
          r.Missing = LeftOutFiles(*m, agent.Name);
          r.LastError.clear();
          r.Override = false;
          state[agent.Name] = r;
          if (!checkpoint(i)) return blocked;
          unblock(agent.Name);
          continue;
        }
      }
    }
    // A new safety snapshot. Incomplete ones are reclaimed first so that the name allocated
    // next never collides with a partial directory.
    base::Error failure;
    std::string dest;
    std::string id;
    Manifest manifest;
    // If the cleanup fails, nothing is allocated and its error becomes this agent's failure,
    // handled like a failed copy.
    if (base::Error reclaim = PruneIncompleteSnapshotsLocked(state, logger)) {
      failure = base::Errorf("reclaim incomplete pre-sync snapshots before allocation: {}",
                             base::W(reclaim));
    } else if (auto allocated = AllocateBackupDestinationIn(backups_root_, "pre-sync-", {agent},
                                                            clock_->Now().UTC());
               !allocated) {
      failure = allocated.error();
    } else {
      id = allocated->first;
      dest = allocated->second;
      if (logger != nullptr) {
        logger->Info("native safety backup starting", {{"agent", agent.Name}, {"dest", dest}});
      }
      const std::vector<AgentRoots> effective =
          nativeroots::WithNativeBackupContentExclusions({agent});
      auto taken = ops_.SnapshotSafety
                       ? ops_.SnapshotSafety(ctx, effective, dest)
                       : nativebackup::SnapshotContextAuthenticated(ctx, effective, dest);
      if (taken) {
        manifest = std::move(*taken);
      } else {
        failure = taken.error();
      }
    }
    // Tested before the failure, so an error caused by the stop is not recorded as a failed
    // backup. A snapshot that finished just as ctx ended is not adopted here, but a later pass can
    // find it among the candidates.
    if (ctx.Done()) {
      // The partial destination has no manifest; the next reclaim removes it.
      cut(i);
      return blocked;
    }
    if (failure) {
      // The signature is stored with the failure because an override is honoured only when the
      // record's signature matches the current roots.
      r.RootSignature = sig;
      r.BackupID.clear();
      r.LastBackupAt = base::Time();
      r.Missing.clear();
      r.LastError = failure.Message();
      r.LastFailureAt = clock_->Now().UTC();
      state[agent.Name] = r;
      // Only the map is set before the checkpoint. If saving fails, the checkpoint replaces this
      // reason and calls the callback itself; otherwise block below calls it, so the agent is
      // reported once.
      blocked[agent.Name] = failure.Message();
      if (!checkpoint(i)) return blocked;
      if (logger != nullptr) {
        logger->Error("native safety backup failed; blocking agent until backup or override",
                      {{"agent", agent.Name}, {"err", failure}});
      }
      block(agent.Name, failure.Message());
      // One agent's failed backup does not hold up the others.
      continue;
    }
    SealFreshSnapshot(ctx, backups_root_, ManifestKeyPath(), id, dest, manifest);
    // The identifier and the time are enough here: with the manifest passed along, adopt does not
    // use the path.
    BackupInfo made;
    made.ID = id;
    made.CreatedAt = manifest.CreatedAt;
    adopt(r, agent.Name, sig, made, &manifest);
    state[agent.Name] = r;
    if (!checkpoint(i)) return blocked;
    if (logger != nullptr) {
      logger->Info("native safety backup complete", {{"agent", agent.Name}, {"dest", dest}});
      // Files that could not be taken are recorded and logged, but they do not block the agent.
      if (!r.Missing.empty()) {
        logger->Warn("native safety backup could not take every file; agent is partial",
                     {{"agent", agent.Name}, {"files", base::FormatQ(r.Missing)}});
      }
    }
    unblock(agent.Name);
  }
  // Reached only when every agent has had its turn. A pass that ends early leaves orphaned seals
  // to a later one.
  DropOrphanSeals(backups_root_);
  return blocked;
}

}  // namespace torvelin::nativemanager
