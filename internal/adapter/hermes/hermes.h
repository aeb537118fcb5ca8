#pragma once
// The adapter for the outside agent Hermes: which native file goes to which importer, where
// artifacts live natively, and the imports and exports of its memories, skills and MCP settings.
//
// Native layout below HOME (the adapter's HomeDir):
//   .hermes/SOUL.md                          persona (global memory)
//   .hermes/memories/MEMORY.md               global memory; also every project memory, one
//                                            section each (adapter/shared_memory.h)
//   .hermes/memories/USER.md, AGENTS.md      global memories
//   .hermes/skills/torvelin/<name>/SKILL.md  skills this system writes; any SKILL.md is read
//   .hermes/config.yaml                      MCP servers under "mcp_servers" (hermes.yaml and
//                                            hermes.yml are read too)
//   .hermes/state.db                         sessions (SQLite, Hermes' own): imported by
//                                            ImportConversationsFromDB, written by
//                                            ExportConversationsToDB
//
// Thread safety: the device identifier is the only field that changes after construction (a
// DeviceIDCell); every other field is set before the adapter is handed out.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/backup_rules.h"
#include "internal/adapter/hermes/db/rows.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/memory_role.h"
#include "internal/adapter/native_kinds.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::project {
class Registry;
}
namespace torvelin::secrets {
class AdapterViews;
}

namespace torvelin::adapter::hermes {

inline constexpr char kAgentName[] = "hermes";
// What native backups leave out of the agent's folders.
extern const BackupRules kBackupRules;
inline constexpr char kAdapterVersion[] = "0.2.1";

class Adapter final : public adapter::Adapter,
                      public adapter::DeviceIDSetter,
                      public adapter::WatchedRootsChooser,
                      public NativeSharedMemory<Adapter>,
                      public NativeSkillFiles<Adapter>,
                      public NativeToolSettings<Adapter>,
                      public adapter::MemoryRoleSource {
 public:
  // HOME and the host name (either empty when unknown); with a home folder the secret store is
  // HOME/.torvelin/secrets.
  static std::unique_ptr<Adapter> New();
  Adapter() = default;

  // ---- fields the builder completes before first use ----
  std::string HomeDir;  // empty: no home-relative path exists
  std::shared_ptr<secrets::AdapterViews> SecretsStore;
  const project::Registry* Registry = nullptr;
  // Imported sessions are stored as canonical events ("tcf.conversation.v1") instead of the
  // session's own JSON ("tcf.hermes.session.v1"). A merge into an existing thread is canonical
  // either way.
  bool CanonicalConversations = false;

  // ---- the contract ----
  adapter::Capabilities Capabilities() const override;
  std::optional<adapter::MemoryRole> MemoryRoleOf(const std::string& path) const override;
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
  // Hermes' folder also holds its session database, written on every turn: the daemon watches
  // only the memories and skills folders and the files SOUL.md, config.yaml, hermes.yaml and
  // hermes.yml of each global root.
  Discovery WatchedRoots(const Discovery& discovered) override;

  // ---- what the shared memory, skill and tool operations ask of the adapter (native_kinds.h)
  ToolSecretAccess ToolSecrets() const;
  ToolSettingsShape ToolShape() const;
  // Replaces only "mcp_servers" of the destination's YAML (mcp::MergeIntoHermesYAML).
  base::Result<std::string> RenderToolSettings(const std::optional<std::string>& existing,
                                               const mcp::Canonical& set,
                                               const std::string& dest_path) const;

  // The sessions of the database at db_path started after mark (Unix seconds) as conversation
  // artifacts: a session this system wrote (its ID is an artifact's) is merged into that
  // artifact's main branch; any other is recorded by its source path "<abs db>#session=<id>". An
  // unchanged session, and one that would roll its artifact's main branch back, appends nothing
  // and still gives its ID. The IDs come in session order; the first failure ends the import.
  base::Result<std::vector<std::string>> ImportConversationsFromDB(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& db_path,
                                                                   double mark);
  // The same for sessions already read from the database at abs_db (an absolute path), in the
  // order given.
  base::Result<std::vector<std::string>> ImportSessionBundles(
      const base::Context& ctx, tcf::Store& store, const std::string& abs_db,
      const std::vector<adapter::hermes::db::SessionBundle>& bundles);
  // Writes one conversation artifact into the database at db_path as one Hermes session, in one
  // transaction: a stored Hermes session goes back under its own ID and source; a canonical
  // conversation becomes the portable session whose ID is the artifact's. A conversation without
  // messages writes nothing; a redacted one fails.
  [[nodiscard]] base::Error ExportConversationsToDB(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& artifact_id,
                                                    const std::string& db_path);

  // ---- internals used by the parts of the adapter and their tests ----
  std::string HermesDir() const;  // HOME/.hermes; "" without a home folder
  // HOME/.hermes/memories/MEMORY.md, the file that holds the project memories as sections.
  std::string SharedMemoryPath() const;
  // "global" for a path below HOME/.hermes (byte for byte), else "project".
  std::string InferScope(const std::string& path) const;
  agentfile::Place FilePlace(const std::string& path) const;
  ProvenanceArgs OpaqueParams() const;
  std::string DeviceID() const;
  base::Result<std::string> ImportOneSession(tcf::Store& store, const std::string& abs_db,
                                             const adapter::hermes::db::SessionBundle& bundle,
                                             const std::vector<tcf::ConversationEvent>& events);

 private:
  DeviceIDCell device_id_;
};

}  // namespace torvelin::adapter::hermes
