#pragma once
// What native backups leave out of an agent's folders, or keep only redacted: each agent's rules,
// given to the backup roots through its registry row. Every hook is called with one of the
// agent's compacted backup roots; a null hook adds nothing.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvelin::adapter {

// A file held in snapshots only in redacted form: its absolute path and the redaction kind.
struct BackupRedaction {
  std::string Path;
  std::string Kind;
};

// The redaction kinds of agents' settings files, redacted in place: every secret value (a secret
// name's, or any below "env", "headers", "http_headers" and the like) emptied, the rest kept.
inline constexpr char kJsonSettingsRedaction[] = "json-settings";  // JSON, comments allowed
inline constexpr char kTomlSettingsRedaction[] = "toml-settings";
inline constexpr char kYamlSettingsRedaction[] = "yaml-settings";

// One row of an agent's redaction table: a file relative to a root, and its kind.
struct RedactedFile {
  std::string_view Rel;
  const char* Kind;
};

struct BackupRules {
  // Appends the paths below root that are never copied, restored or kept (credentials, caches,
  // logs, machine state), whatever they hold.
  void (*ExcludedBelow)(const std::string& root, std::vector<std::string>& out) = nullptr;
  // Appends the files below root held only in redacted form.
  void (*RedactedBelow)(const std::string& root, std::vector<BackupRedaction>& out) = nullptr;
  // Appends the single files outside root that the agent keeps with it and that sync writes as
  // it writes the folder's files; each becomes a backup root of its own (a missing one copies
  // nothing), so that the roots signature stays the same when the file appears.
  void (*FilesBeside)(const std::string& root, std::vector<std::string>& out) = nullptr;
  // Appends the paths below root excluded for what they hold; found anew for each operation.
  void (*ContentExcludedBelow)(const std::string& root, std::vector<std::string>& out) = nullptr;
  // Whether a path relative to one of the agent's roots is left alone by restore and sanitizing
  // whichever folders exist on this machine.
  bool (*RelativePathExcluded)(const std::string& relative_path) = nullptr;
  // Keeps what the content exclusions learnt in file across a restart ("" keeps it in memory
  // only); ContentMemoryFile names that file, relative to the store's root.
  void (*KeepContentMemoryIn)(const std::string& file) = nullptr;
  const char* ContentMemoryFile = "";
};

// True when path, already cleaned, stays below its base: not ".", "..", absolute or climbing out.
bool BelowBackupBase(const std::string& rel);
// Whether the root's last name is name (exactly: Linux names are case-sensitive).
bool BackupRootNamed(const std::string& root, std::string_view name);
// Appends base/rel, cleaned, for each rel.
void AppendBelow(std::vector<std::string>& out, const std::string& base,
                 std::span<const std::string_view> rels);

// Appends base/rel, cleaned, with its kind for each row.
void AppendRedactionsBelow(std::vector<BackupRedaction>& out, const std::string& base,
                           std::span<const RedactedFile> rows);

// An ExcludedBelow hook: the paths kRels below each root whose last name is kRootName (an empty
// kRootName: below every root).
template <const char* kRootName, const auto& kRels>
void ExcludeBelowNamedRoot(const std::string& root, std::vector<std::string>& out) {
  if (kRootName[0] == '\0' || BackupRootNamed(root, kRootName)) AppendBelow(out, root, kRels);
}

// A RedactedBelow hook: the files of kRows below each root whose last name is kRootName (an empty
// kRootName: below every root).
template <const char* kRootName, const auto& kRows>
void RedactBelowNamedRoot(const std::string& root, std::vector<BackupRedaction>& out) {
  if (kRootName[0] == '\0' || BackupRootNamed(root, kRootName)) {
    AppendRedactionsBelow(out, root, kRows);
  }
}

}  // namespace torvelin::adapter
