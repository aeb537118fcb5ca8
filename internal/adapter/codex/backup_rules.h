#pragma once
// What native backups leave out of a Codex home: Codex's machine state, and the rollouts of its
// internal sub-agent sessions (found by reading each rollout's head, remembered by file stamp);
// and config.toml, held with its secrets taken out.

#include <string>
#include <vector>

#include "internal/adapter/backup_rules.h"

namespace torvelin::adapter::codex {

// The rules of Codex's own home folders (a root named .codex).
extern const BackupRules kBackupRules;

// Whether a path relative to a Codex home is Codex machine state.
bool MachineStateRelativePathExcluded(const std::string& rel);
// Appends Codex's machine state below the Codex home home.
void AppendMachineStateBelow(const std::string& home, std::vector<std::string>& out);
// Appends the files below the Codex home home held only in redacted form.
void AppendRedactedBelow(const std::string& home, std::vector<BackupRedaction>& out);
// The rollout files below root/sessions that are internal sub-agent sessions, sorted. A rollout
// whose identity, size and modification time are as when it was last classified (this run, or
// the last one once KeepInternalSessionsIn named a file) is not opened again; one modified
// within 2 s of that read is.
std::vector<std::string> InternalSessionPaths(const std::string& root);
// Keeps those classifications in file across a restart: what file holds replaces what this process
// knew, and each walk that changes them writes it. An empty file: in memory only.
void KeepInternalSessionsIn(const std::string& file);

}  // namespace torvelin::adapter::codex
