#pragma once
// The adapter for the outside agent OpenClaw: which native file goes to which importer, where
// artifacts live natively, and the imports and exports of its memories, daily notes, skills and
// MCP settings.
//
// Native layout below HOME (the adapter's HomeDir):
//   .openclaw/workspace/MEMORY.md             global memory; also every project memory, one
//                                             section each (adapter/shared_memory.h)
//   .openclaw/workspace/AGENTS.md             OpenClaw's own template, and in it the user's
//                                             instructions to all agents as one marked block
//                                             (adapter/memory_text.h): only the block is read
//                                             and written
//   .openclaw/workspace/CLAUDE.md             instructions where earlier releases of this system
//                                             wrote them (OpenClaw does not load it): read, not
//                                             written
//   .openclaw/workspace/DREAMS.md             global memory
//   .openclaw/workspace/memory/YYYY-MM-DD[-slug].md       daily notes (memories)
//   .openclaw/workspace/skills/<folder>/SKILL.md          skills
//   .openclaw/openclaw.json                   MCP servers under "mcp"."servers" (openclaw.jsonc
//                                             and openclaw.json5 are read too)
//   .openclaw/agents/<agent>/agent/openclaw-agent.sqlite  sessions (conversations) of today's
//                                             OpenClaw (agent_db.h)
//   .openclaw/agents/<agent>/sessions/<id>.jsonl  sessions of earlier releases, listed in the
//                                             folder's index sessions.json (sessions.cpp)
//
// Thread safety: the device identifier is the only field that changes after construction (under
// its own lock); every other field is set before the adapter is handed out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/memory_role.h"
#include "internal/adapter/native_kinds.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/adapter/openclaw/session_writer.h"
#include "internal/adapter/provenance.h"
#include "internal/adapter/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/tcf/core/records.h"

namespace torvelin::project {
class Registry;
}
namespace torvelin::secrets {
class AdapterViews;
}

namespace torvelin::adapter::openclaw {

inline constexpr char kAgentName[] = "openclaw";
inline constexpr char kAdapterVersion[] = "0.3.1";

// The session this system writes for one branch of a conversation: where, under which index key,
// and what.
struct SessionPlan {
  // HOME/.openclaw/agents/<agent>/agent/openclaw-agent.sqlite when that database exists: the
  // session goes into it (today's OpenClaw), else into the session file and index below.
  std::string DBPath;
  std::string StoreDir;     // HOME/.openclaw/agents/<agent>/sessions
  std::string SessionPath;  // StoreDir/<session id>.jsonl
  std::string SessionKey;   // "agent:<agent>:<key name>"
  BuiltSession Session;
  std::vector<tcf::TextTurn> Turns;  // of the branch, as the session holds them
  // The ID of OpenClaw's own session in DBPath that the conversation was imported from, when the
  // branch is main: the branch goes on in that session rather than in one of its own.
  std::string NativeSessionID;
  MessageStamp Stamp;  // of the lines written for the branch
};

class Adapter final : public adapter::Adapter,
                      public adapter::DeviceIDSetter,
                      public adapter::ConversationSessionTarget,
                      public adapter::ConversationSessionDeclineReporter,
                      public adapter::ConversationSessionPathTarget,
                      public adapter::ConversationSessionPathDeclineReporter,
                      public NativeSharedMemory<Adapter>,
                      public NativeSkillFiles<Adapter>,
                      public NativeToolSettings<Adapter>,
                      public adapter::MemoryRoleSource,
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
  // Sessions import as canonical conversation events (the daemon), else as opaque copies.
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

  // ---- what the shared memory, skill and tool operations ask of the adapter (native_kinds.h)
  ToolSecretAccess ToolSecrets() const;
  ToolSettingsShape ToolShape() const;
  // Replaces only "mcp"."servers" of the destination (mcp::MergeIntoOpenClawJSON).
  base::Result<std::string> RenderToolSettings(const std::optional<std::string>& existing,
                                               const mcp::Canonical& set,
                                               const std::string& dest_path) const;

  // A session file: one this system wrote merges back into its thread and branch (and never
  // becomes a conversation of its own); any other imports as a conversation by its path.
  base::Result<std::vector<std::string>> ImportConversation(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path);
  [[nodiscard]] base::Error ExportConversation(const base::Context& ctx, tcf::Store& store,
                                               const std::string& artifact_id,
                                               const std::string& dest_path);
  // Every session of the agent database at path: one this system wrote merges back as above,
  // any other imports as canonical events into the conversation of "<path>#session=<id>". A
  // session that fails is passed over; its error is returned when no session gave an ID.
  base::Result<std::vector<std::string>> ImportAgentDB(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path);

  // ---- the conversation-session extensions ----
  // The branch's session written into the chosen agent folder, with its index entry. Declines
  // ("opt_out") without a home or agent folder, for a payload that is neither a full canonical
  // conversation nor a Hermes session, and without text turns.
  base::Result<SessionAnswer> MaterializeConversationSession(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  base::Result<SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  base::Result<SessionAnswer> ConversationSessionPath(const tcf::Artifact& artifact,
                                                      const tcf::Event& head,
                                                      const std::string& source_agent) override;
  base::Result<SessionAnswer> ConversationSessionPathReason(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;

  // The folders OpenClaw's own sessions ran in (sessions this system wrote are left out), each
  // with the newest session time there.
  base::Result<std::vector<ProjectPresence>> ProjectDirs() override;

  // ---- internals used by the parts of the adapter and their tests ----
  std::string OpenClawDir() const;       // HOME/.openclaw; "" without a home folder
  std::string WorkspaceDir() const;      // HOME/.openclaw/workspace; "" without a home folder
  std::string SharedMemoryPath() const;  // WorkspaceDir()/MEMORY.md; "" without a home folder
  std::string InstructionsPath() const;  // WorkspaceDir()/AGENTS.md; "" without a home folder
  // Whether path (made absolute and clean) is InstructionsPath().
  bool IsInstructionsPath(const std::string& path) const;
  // "global" for a path below HOME/.openclaw (byte for byte), else "project".
  std::string InferScope(const std::string& path) const;
  agentfile::Place FilePlace(const std::string& path) const;
  ProvenanceArgs OpaqueParams() const;
  std::string DeviceID() const;
  // HOME/.openclaw/agents/<agent>/agent/openclaw-agent.sqlite when it is a regular file, else "".
  std::string AgentDBPath(const std::string& agent) const;
  // Those of every agent folder, by name.
  std::vector<std::string> AgentDBPaths() const;
  // Every folder HOME/.openclaw/agents/*/sessions, by name.
  std::vector<std::string> SessionDirs() const;
  // HOME/.openclaw/agents/<agent>/sessions of "main" when present, else of the first agent
  // folder by name; nullopt without a home folder or agent folder.
  std::optional<std::pair<std::string, std::string>> SessionStoreDir() const;
  // nullopt: declined. Errors: the head event's payload does not decode.
  base::Result<std::optional<SessionPlan>> ConversationSessionPlan(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent) const;
  base::Result<base::RawJSON> ConversationEncode(std::string_view bytes) const;

 private:
  // The merge of a session this system wrote (header own) back into its thread and branch.
  base::Result<std::vector<std::string>> MergeOwnSession(const base::Context& ctx,
                                                         tcf::Store& store,
                                                         const SessionHeader& header,
                                                         const std::string& session_id,
                                                         std::string_view transcript);

  DeviceIDCell device_id_;
};

// A daily note's base name: YYYY-MM-DD.md or YYYY-MM-DD-<slug>.md (ASCII digits, no calendar
// check, a slug of at least one character without "/", "\\" or a zero byte; no ".." anywhere).
bool IsDailyNoteFilename(std::string_view base_name);

}  // namespace torvelin::adapter::openclaw
