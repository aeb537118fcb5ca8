#pragma once
// The adapter for the outside agent Kilo: which native file goes to which importer, where
// artifacts live natively, and the imports and exports of its memories, skills and MCP settings.
//
// Kilo keeps most of its material in each project (P) and its global material in two folders of
// the home folder (H):
//   H/.config/kilo/kilo.jsonc, P/kilo.jsonc   MCP servers under "mcp" (mcp.json is read too)
//   H/.config/kilo/AGENTS.md                  where a global memory that is no rule file goes
//   P/AGENTS.md, P/AGENT.md                   project instructions (only AGENTS.md is written)
//   .kilo/rules/..., .kilo/rules-<mode>/...,  rule files (".md", any depth), in H or P
//   .kilocode/rules/..., .kilocode/rules-<mode>/...
//   .kilo/skills/<folder>/SKILL.md            skills, in H or P
//   the kilo.db candidates                    sessions, read only; written through `kilo import`
//                                             (sessions.h)
//
// Thread safety: the device identifier is the only field that changes after construction (under
// its own lock); every other field is set before the adapter is handed out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/backup_rules.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/native_kinds.h"
#include "internal/adapter/provenance.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filelock/lock.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/tcf/core/records.h"

namespace torvelin::project {
class Registry;
}
namespace torvelin::secrets {
class AdapterViews;
}

namespace torvelin::adapter::kilo {

inline constexpr char kAgentName[] = "kilo";
// What native backups leave out of the agent's folders.
extern const BackupRules kBackupRules;
inline constexpr char kAdapterVersion[] = "0.1.1";

struct KiloSessionBundle;
struct KiloExportFile;

// What one `kilo import` run printed (standard output and error together, the first 64 KiB) and
// why it failed, if it did.
struct KiloImportRun {
  std::string Output;
  base::Error Err;
};

class Adapter final : public adapter::Adapter,
                      public adapter::DeviceIDSetter,
                      public adapter::ConversationSessionTarget,
                      public adapter::ConversationSessionDeclineReporter,
                      public NativeSkillFiles<Adapter>,
                      public NativeToolSettings<Adapter>,
                      public projectdiscovery::HarvestSource {
 public:
  // HOME and the host name (either empty when unknown); with a home folder the secret store is
  // HOME/.torvelin/secrets.
  static std::unique_ptr<Adapter> New();
  Adapter() = default;

  // ---- fields the builder completes before first use ----
  std::string HomeDir;  // empty: no home-relative path exists
  std::shared_ptr<secrets::AdapterViews> SecretsStore;
  const project::Registry* Registry = nullptr;
  // The clock of the import run's deadline and of the clean-up's; null is the real clock.
  base::Clock* Clock = nullptr;
  base::Duration ImportDeadline = std::chrono::seconds(60);     // one `kilo import` run
  base::Duration ImportLockTimeout = std::chrono::seconds(60);  // waiting for another writer

  // ---- the contract ----
  adapter::Capabilities Capabilities() const override;
  base::Result<Discovery> Discover() override;
  [[nodiscard]] base::Error Export(const base::Context& ctx, tcf::Store& store,
                                   const std::string& artifact_id,
                                   const std::string& dest_path) override;
  bool HandlesFormat(const tcf::Kind& kind, const std::string& format) override;
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override;
  std::string Name() const override { return kAgentName; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string& context_dir) override;
  std::string Version() const override { return kAdapterVersion; }
  void SetDeviceID(const std::string& device_id) override;

  // ---- kind-specific operations ----
  base::Result<std::vector<std::string>> ImportMemory(const base::Context& ctx, tcf::Store& store,
                                                      const std::string& path);
  [[nodiscard]] base::Error ExportMemory(const base::Context& ctx, tcf::Store& store,
                                         const std::string& artifact_id,
                                         const std::string& dest_path);
  // Tools: kilo.jsonc ("mcp", ImportTool and ExportTool) and the older mcp.json ("mcpServers",
  // only read).
  base::Result<std::vector<std::string>> ImportLegacyMCPTool(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& path);
  // ---- what the shared memory, skill and tool operations ask of the adapter (native_kinds.h)
  ToolSecretAccess ToolSecrets() const;
  ToolSettingsShape ToolShape() const;
  // Replaces only "mcp" of the destination kilo.jsonc (mcp::MergeIntoKiloJSONC).
  base::Result<std::string> RenderToolSettings(const std::optional<std::string>& existing,
                                               const mcp::Canonical& set,
                                               const std::string& dest_path) const;

  // ---- conversations (sessions.h) ----
  // Imports every session of the database updated after since (milliseconds): Kilo's own
  // sessions as conversation artifacts, sessions this system wrote merged back into their branch.
  base::Result<std::vector<std::string>> ImportConversationsFromDB(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& db_path,
                                                                   int64_t since);
  // The folders Kilo's sessions ran in, over every candidate database.
  base::Result<std::vector<ProjectPresence>> ProjectDirs() override;
  // Writes the head event's branch as a Kilo session through `kilo import`; not written (and no
  // error) without a Kilo program or without text turns.
  base::Result<SessionAnswer> MaterializeConversationSession(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  base::Result<SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  // Removes the rows of earlier writes of the document's session that it no longer holds, in the
  // newest database holding the session.
  [[nodiscard]] base::Error CleanupImportedKiloSession(const KiloExportFile& doc) const;
  // The candidate databases that are regular files (links not followed), newest first.
  std::vector<std::string> ExistingKiloDBCandidatesNewest() const;

  // ---- internals used by the parts of the adapter and their tests ----
  // XDG_DATA_HOME/kilo, H/Library/Application Support/kilo, H/.local/share/kilo, each with
  // kilo.db, a repeated path once; none without a home folder.
  std::vector<std::string> KiloDBCandidates() const;
  // H/.config/kilo, H/.kilo, then each candidate database's folder (existing or not).
  std::vector<std::string> GlobalRootsForScope() const;
  // "global" for a path in one of GlobalRootsForScope(), else "project".
  std::string InferScope(const std::string& path) const;
  agentfile::Place FilePlace(const std::string& path) const;
  ProvenanceArgs OpaqueParams() const;
  std::string DeviceID() const;
  base::Result<std::string> ImportOneKiloSession(tcf::Store& store, const std::string& abs_db_path,
                                                 const KiloSessionBundle& bundle);
  // HOME/.torvelin/state/.kilo-session-import.lock, waited for up to ImportLockTimeout.
  base::Result<filelock::Lock> AcquireKiloImportLock() const;
  KiloImportRun RunKiloImport(const std::string& binary, const std::string& doc_path) const;

 private:
  DeviceIDCell device_id_;
};

// The Kilo program for the user whose home folder is home: "kilo" on $PATH, then in npm's global
// bin folder, then the newest (by version) H/.vscode/extensions/kilocode.kilo-code-*/bin/kilo;
// "" when none is found.
std::string KiloBinary(const std::string& home);

// Whether version a sorts before b: runs of digits compare as numbers, other runs as text.
bool VersionLess(std::string_view a, std::string_view b);

// The part of path from its first ".kilo" or ".kilocode" component that a rules folder ("rules"
// or "rules-<mode>") follows, joined by "/"; nullopt when there is none, or when a component after
// it is "..". Both "/" and "\" separate components (a source path may come from another system),
// and "." components are dropped.
std::optional<std::string> KiloRuleRelPath(std::string_view path);
// A rule file: the extension is exactly ".md" and KiloRuleRelPath finds a rule path.
bool IsKiloRuleMarkdown(std::string_view path);

}  // namespace torvelin::adapter::kilo
