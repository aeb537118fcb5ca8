#pragma once
// What native backups leave out of an OpenClaw folder, or keep only redacted: OpenClaw's own
// caches and state, the machine state of the Codex homes its agents embed, and openclaw.json,
// held with its secrets taken out.

#include <string>
#include <vector>

#include "internal/adapter/backup_rules.h"

namespace torvelin::adapter::openclaw {

// The rules of OpenClaw's folders (a root named .openclaw).
extern const BackupRules kBackupRules;

// The redaction kind of openclaw.json.
inline constexpr char kConfigRedactionKind[] = "openclaw-config";

// The Codex homes embedded in an OpenClaw root: root/agents/main/agent/codex-home always, and
// root/agents/<N>/agent/codex-home for each N whose folders on the way are real directories.
std::vector<std::string> EmbeddedCodexHomes(const std::string& root);

}  // namespace torvelin::adapter::openclaw
