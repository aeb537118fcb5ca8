// .safety.json, the safety status of one agent, and the override.

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/manager_internal.h"
#include "internal/nativeroots/roots.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativemanager {

namespace {

// Keeps the agents' safety records as JSON on disk and derives an agent's reported safety from
// them. Each change loads the whole file, edits the map in memory and writes the whole map back,
// so two unserialized changes could lose one another's records; Override takes mu_ for this, while
// the recording and clearing helpers take no lock and rely on their caller. A record's backup and
// override count only while its root signature equals that of the agent's current roots. Reading
// goes through an optional, so that a document without "agents" gives an empty state.
struct SafetyFile {
  std::optional<SafetyState> Agents;

  static constexpr auto Fields() { return std::tuple{base::Field("agents", &SafetyFile::Agents)}; }
};

// The write form holds a plain map, so "agents" is written even when there are no records.
struct SafetyFileOut {
  SafetyState Agents;

  static constexpr auto Fields() {
    return std::tuple{base::Field("agents", &SafetyFileOut::Agents)};
  }
};

}  // namespace

base::Error WriteStateFile(const std::string& path, std::string_view data) {
  // A folder that cannot be prepared ends the call before the file is touched.
  TV_TRY_ERR(privatefs::EnsureDir(base::filepath::Dir(path),
                                  privatefs::DirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                                       /*AllowExisting=*/true}));
  return atomicfile::WriteFile(path, data, 0600);
}

base::Result<SafetyState> LoadNativeBackupSafetyState(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file counts as empty. Other read errors go up, so that a caller about to
    // write the state back does not replace records it could not read.
    if (base::Is(data.error(), base::ErrNotExist)) return SafetyState{};
    return std::unexpected(data.error());
  }
  return ParseNativeBackupSafetyState(*data);
}

base::Result<SafetyState> ParseNativeBackupSafetyState(std::string_view data) {
  SafetyFile file;
  TV_TRY(base::DecodeJson(data, &file));
  return file.Agents ? std::move(*file.Agents) : SafetyState{};
}

base::Result<std::string> EncodeNativeBackupSafetyState(const SafetyState& state) {
  base::JsonWriteOptions options;
  options.Indent = true;
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(SafetyFileOut{state}, options));
  return text + "\n";
}

base::Error WriteNativeBackupSafetyState(const std::string& path, const SafetyState& state) {
  TV_ASSIGN_OR_RETURN_ERR(std::string text, EncodeNativeBackupSafetyState(state));
  return WriteStateFile(path, text);
}

// The state is chosen by rising precedence: backup required, then protected or partial, then
// overridden, then blocked. The backup ID and times are copied even from a record with an outdated
// signature. Such a record with BackupID "b1" and Override set thus still reports "b1", but gives
// backup_required, Override false and no missing files.
SafetyStatus SafetyStatusFromRecord(bool blocked, const AgentRoots& roots,
                                    const SafetyRecord& record) {
  SafetyStatus s;
  s.Agent = roots.Name;
  s.Roots = roots.Roots;
  s.RootSignature = nativeroots::AgentRootSignature(roots);
  s.BackupID = record.BackupID;
  s.LastBackupAt = record.LastBackupAt;
  s.LastError = record.LastError;
  s.LastFailureAt = record.LastFailureAt;
  s.OverrideAt = record.OverrideAt;
  s.Blocked = blocked;
  const bool current = record.RootSignature == s.RootSignature;
  s.Override = current && record.Override;
  const bool backed_up = current && !record.BackupID.empty();
  if (backed_up) s.Missing = record.Missing;
  s.State = std::string(!backed_up               ? kSafetyBackupRequired
                        : record.Missing.empty() ? kSafetyProtected
                                                 : kSafetyPartial);
  if (s.Override) s.State = std::string(kSafetyOverridden);
  if (blocked) s.State = std::string(kSafetyBlocked);
  return s;
}

base::Result<SafetyStatus> Manager::Override(const std::string& agent) {
  base::MutexLock lock(mu_);
  const std::vector<AgentRoots> roots = agent_roots_();
  auto it = std::find_if(roots.begin(), roots.end(),
                         [&](const AgentRoots& r) { return r.Name == agent; });
  if (it == roots.end()) {
    return std::unexpected(base::Errorf("agent {} has no backup roots", base::Quote(agent)));
  }
  TV_ASSIGN_OR_RETURN(SafetyState state, LoadNativeBackupSafetyState(SafetyPath()));
  // Creates an empty record for an agent that has none; an existing one keeps its backup fields.
  SafetyRecord& r = state[agent];
  // Ties the override to the roots of this moment: once they change, the signatures differ and the
  // status no longer honours it.
  r.RootSignature = nativeroots::AgentRootSignature(*it);
  r.Override = true;
  r.OverrideAt = clock_->Now().UTC();
  TV_TRY(WriteNativeBackupSafetyState(SafetyPath(), state));
  return SafetyStatusFromRecord(false, *it, r);
}

std::vector<std::string> LeftOutFiles(const Manifest& manifest, const std::string& agent) {
  std::vector<std::string> out;
  // The slash keeps agent "ab" from matching a path under "abc/". For agent "ab", the record
  // "ab/home/u/x" becomes "/home/u/x".
  const std::string prefix = agent + "/";
  for (const nativebackup::AgentManifest& section : manifest.Agents) {
    if (section.Name != agent) continue;
    // A record's path is where the copy would be: the agent, then the source path without its
    // leading "/".
    for (const nativebackup::SkippedFile& s : section.Skipped) {
      if (s.Path.starts_with(prefix)) out.push_back("/" + s.Path.substr(prefix.size()));
    }
  }
  std::sort(out.begin(), out.end());
  // Several sections may carry the same agent name and list the same file; unique drops only
  // neighbours, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Error Manager::RecordSuccessfulSafetyBackup(const std::vector<AgentRoots>& roots,
                                                  const std::string& id, const Manifest& manifest) {
  TV_ASSIGN_OR_RETURN_ERR(SafetyState state, LoadNativeBackupSafetyState(SafetyPath()));
  for (const AgentRoots& r : roots) {
    // Starting from an empty record drops the previous error, failure time and override, so a
    // recorded backup ends an override.
    SafetyRecord fresh;
    fresh.RootSignature = nativeroots::AgentRootSignature(r);
    fresh.BackupID = id;
    fresh.LastBackupAt = manifest.CreatedAt;
    fresh.Missing = LeftOutFiles(manifest, r.Name);
    state[r.Name] = std::move(fresh);
  }
  return WriteNativeBackupSafetyState(SafetyPath(), state);
}

// Forgets a snapshot in every record that names it, since one snapshot can serve several agents.
// Signature, override and last error stay, so an agent with a current override remains overridden,
// while one without falls back to backup_required. The file is written only if a record changed.
base::Error Manager::ClearSafetyBackupReferenceLocked(const std::string& id) {
  TV_ASSIGN_OR_RETURN_ERR(SafetyState state, LoadNativeBackupSafetyState(SafetyPath()));
  bool changed = false;
  for (auto& [agent, r] : state) {
    if (r.BackupID != id) continue;
    r.BackupID.clear();
    r.LastBackupAt = base::Time();
    r.Missing.clear();
    changed = true;
  }
  return changed ? WriteNativeBackupSafetyState(SafetyPath(), state) : base::Error();
}

// Reads the full listing on each call and picks the entry by exact ID; an unknown ID is an error,
// not an empty entry.
base::Result<BackupInfo> Manager::InfoForBackupLocked(const std::string& id) {
  TV_ASSIGN_OR_RETURN(std::vector<BackupInfo> all, nativebackup::List(backups_root_));
  for (BackupInfo& b : all) {
    if (b.ID == id) return std::move(b);
  }
  return std::unexpected(
      base::Errorf("no such backup {} under {}", base::Quote(id), backups_root_));
}

}  // namespace torvelin::nativemanager
