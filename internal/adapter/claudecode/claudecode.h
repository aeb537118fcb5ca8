#pragma once
// The adapter for the outside agent Claude Code (command line and desktop app): which native
// file goes to which importer, where artifacts live natively, and the kind-specific imports and
// exports of its memories, skills, MCP settings and session transcripts.
//
// Native layout below HOME (the adapter's HomeDir):
//   .claude/CLAUDE.md                         global instructions (memory)
//   .claude/projects/<enc>/memory/*.md        auto memory entries, folded into memories
//   .claude/projects/<enc>/<session>.jsonl    session transcripts (conversations)
//   .claude/skills/<name>/SKILL.md            skills
//   .claude.json, <project>/.mcp.json         MCP server settings (tools)
//   <project>/CLAUDE.md                       project instructions (memory)
// <enc> is EncodeProjectDir of the project's path.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/backup_rules.h"
#include "internal/adapter/claudecode/conversation_cache.h"
#include "internal/adapter/claudecode/desktop_catalog.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/memory_role.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/platform/folder_listings.h"
#include "internal/platform/node.h"
#include "internal/projectdiscovery/discovery.h"

namespace torvelin::project {
class Registry;
}
namespace torvelin::secrets {
class AdapterViews;
}

namespace torvelin::adapter::claudecode {

inline constexpr char kAgentName[] = "claude-code";
// What native backups leave out of the agent's folders.
extern const BackupRules kBackupRules;
inline constexpr char kAdapterVersion[] = "0.14.2";

// Each "/", "\", ":", ".", "_" and blank of a project path replaced by "-": the name of the
// project's folder under HOME/.claude/projects.
std::string EncodeProjectDir(std::string_view project_path);

// One auto memory entry: its front matter type (empty without front matter) and its body.
struct AutoMemoryEntry {
  std::string Type;
  std::string Body;
};
AutoMemoryEntry ParseAutoMemoryEntry(std::string_view text);

// Where Claude Code keeps its sessions: below "/.claude/projects/"; a session file the engine
// has just imported or written is checked again while it stays hot.
class SessionLayout : public adapter::SessionFileLayout {
 public:
  bool HoldsSessionFile(const std::string& path) const override;
  adapter::SessionScanStyle SessionScan() const override {
    return adapter::SessionScanStyle::kHotFiles;
  }
  bool DatedSessionRoot(const std::string&) const override { return false; }
  base::Result<bool> SessionFileReady(const std::string&, int64_t) override { return true; }
  bool GeneratedMainSession(const std::string& path) const override;
  bool ReimportAfterScanCacheUpgrade(const std::string&) const override { return false; }
};

// What a generated session's write left there beyond the file's stamp, so that the next write of
// the thread appends the turns after the store event it presented alone, without the file read
// or the thread folded (ConversationSessionTailTarget): the thread, that event, the session's ID,
// the turns it shows (their count and hash, which goes on with the turns appended), the title and
// last prompt its rows carry, and the digest of the file's end (SessionEndDigest).
struct ClaudeSessionTail {
  std::string ArtifactID;
  std::string BranchID;
  std::string StoreHead;
  std::string SessionID;
  std::string ArtifactName;  // the thread's name when Title was made from it
  std::string Title;
  std::string LastPrompt;
  ConversationTurnsHasher Turns;
  base::Sha256Digest End{};
};

// The last write of a generated session: the write (sizes and times before and after), the file's
// metadata it left, and the tail behind it when known.
struct ClaudeSessionWrite {
  WrittenSession Written;
  platform::FileInfo After;
  std::optional<ClaudeSessionTail> Tail;
};

class Adapter final : public adapter::Adapter,
                      public DeviceIDSetter,
                      public RuntimeDiscoverable,
                      public ConversationSessionTarget,
                      public ConversationSessionDeclineReporter,
                      public ConversationSessionPathTarget,
                      public ConversationSessionPathDeclineReporter,
                      public ConversationSessionSourceInspector,
                      public ConversationSessionWriteReporter,
                      public ConversationSessionTailTarget,
                      public SessionWriteMemory,
                      public ArtifactExporter,
                      public NativeMirrorTarget,
                      public NativeMirrorFirstContactGuard,
                      public NativeMirrorTopologySource,
                      public ConversationMirrorRepairReporter,
                      public SessionLayout,
                      public MemoryRoleSource,
                      public projectdiscovery::HarvestSource {
 public:
  // Reads HOME and the host name (either left empty on failure); with a home directory the
  // secret store is HOME/.torvelin/secrets, created owner-private.
  static std::unique_ptr<Adapter> New();
  Adapter() = default;

  // ---- fields the caller completes before first use ----
  std::string HomeDir;
  std::shared_ptr<secrets::AdapterViews> SecretsStore;
  std::optional<std::vector<std::string>> DesktopSessionRoots;
  std::optional<std::vector<std::string>> CLIExecutablePaths;
  std::optional<std::vector<std::string>> DesktopAppPaths;
  bool CanonicalConversations = false;
  // A transcript of at least this many bytes with no conversation yet is imported a read chunk of
  // rows at a time, its events encoded as they are read and let go (see ImportNewLongTranscript).
  static constexpr int64_t kStreamedImportMinBytes = 8388608;
  int64_t StreamedImportMinBytes = kStreamedImportMinBytes;
  // For tests: called after each read chunk of such an import is encoded.
  std::function<void()> AfterStreamedChunk;
  bool RepairForkedMirrors = false;
  const project::Registry* Registry = nullptr;

  // ---- the contract ----
  adapter::Capabilities Capabilities() const override;
  std::optional<adapter::MemoryRole> MemoryRoleOf(const std::string& path) const override;
  base::Result<Discovery> Discover() override;
  [[nodiscard]] base::Error Export(const base::Context& ctx, tcf::Store& store,
                                   const std::string& artifact_id,
                                   const std::string& dest_path) override;
  [[nodiscard]] base::Error ExportArtifact(const base::Context& ctx, tcf::Store& store,
                                           const tcf::Artifact& artifact,
                                           const std::string& dest_path) override;
  bool HandlesFormat(const tcf::Kind& kind, const std::string& format) override;
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override;
  std::string Name() const override { return kAgentName; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string& project_dir) override;
  std::string Version() const override { return kAdapterVersion; }
  void SetDeviceID(const std::string& device_id) override;
  Discovery CandidateDiscovery() override;

  // ---- conversation threads as Claude Code sessions (session_*.cpp) ----
  // The branch presented is the head event's; the title takes the head event's source agent.
  base::Result<SessionAnswer> MaterializeConversationSession(const tcf::Artifact& artifact,
                                                             const tcf::Event& head,
                                                             const std::string& branch) override;
  base::Result<SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& branch) override;
  base::Result<SessionAnswer> ConversationSessionPath(const tcf::Artifact& artifact,
                                                      const tcf::Event& head,
                                                      const std::string& branch) override;
  base::Result<SessionAnswer> ConversationSessionPathReason(const tcf::Artifact& artifact,
                                                            const tcf::Event& head,
                                                            const std::string& branch) override;
  base::Result<SessionSourceInspection> InspectConversationSessionSource(
      const tcf::Artifact& artifact, const tcf::Event& head) override;
  base::Result<bool> ConversationSessionSourceNeedsNoRepair(const tcf::Artifact& artifact,
                                                            int64_t log_size,
                                                            int64_t log_mod_nano) override;
  std::optional<WrittenSession> LastSessionWrite(const std::string& path) override;
  // Remembers the last write of a generated session (none: it wrote nothing that can be told),
  // with what the next write may append behind (tail) when known.
  void RememberSessionWrite(const std::string& path, const std::optional<WrittenSession>& written,
                            const platform::FileInfo& after,
                            std::optional<ClaudeSessionTail> tail = std::nullopt);
  // What the last write of path left there, when remembered (whatever the file is now).
  std::optional<ClaudeSessionWrite> RememberedSessionWrite(const std::string& path);
  std::optional<SessionBehindWrite> ConversationSessionBehindWrite(
      const tcf::Artifact& artifact, const std::string& branch) override;
  base::Result<std::optional<SessionAnswer>> AppendConversationSessionTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
      const std::vector<tcf::ConversationPayload>& deltas,
      const std::string& source_agent) override;
  base::Result<std::optional<SessionAnswer>> AppendConversationSessionStateTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const SessionBehindWrite& at,
      const ConversationEventPass& events, const std::string& source_agent) override;

  // ---- kind-specific operations ----
  base::Result<std::vector<std::string>> ImportMemory(const base::Context& ctx, tcf::Store& store,
                                                      const std::string& path);
  [[nodiscard]] base::Error ExportMemory(const base::Context& ctx, tcf::Store& store,
                                         const tcf::Artifact& record, const std::string& dest_path);
  base::Result<std::vector<std::string>> ImportSkill(const base::Context& ctx, tcf::Store& store,
                                                     const std::string& path);
  [[nodiscard]] base::Error ExportSkill(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path);
  base::Result<std::vector<std::string>> ImportTool(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& path);
  [[nodiscard]] base::Error ExportTool(const base::Context& ctx, tcf::Store& store,
                                       const std::string& artifact_id,
                                       const std::string& dest_path);
  base::Result<std::vector<std::string>> ImportConversation(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path);
  // ImportConversation's canonical form: the rows behind the transcript's store match as a delta
  // of their own, else the whole transcript.
  base::Result<std::vector<std::string>> ImportCanonicalTranscript(const base::Context& ctx,
                                                                   tcf::Store& store,
                                                                   const std::string& path);
  // The first import of a long transcript (no conversation at its path, the file at least
  // StreamedImportMinBytes): the payload the whole road appends, written a read chunk of rows at
  // a time, so that the transcript's event list is never held whole; the encode cache keeps only
  // where the parse ended and the store match (the rows appended later import as a delta).
  // nullopt when this is not such an import.
  base::Result<std::optional<std::vector<std::string>>> ImportNewLongTranscript(
      const base::Context& ctx, tcf::Store& store, const std::string& abs_path);
  [[nodiscard]] base::Error ExportConversation(const base::Context& ctx, tcf::Store& store,
                                               const std::string& artifact_id,
                                               const std::string& dest_path);

  // ---- internals used by the parts of the adapter and their tests ----
  std::string InferScope(const std::string& path) const;
  // Where the file at path lies (file_place.h): a session transcript below ProjectsRoot() with
  // no link followed, a global file within HomeDir, or a project file within its project.
  agentfile::Place FilePlace(const std::string& path) const;
  ProvenanceArgs OpaqueParams() const;
  std::string DeviceID() const;
  ConvEncodeCache& ConversationCache();
  Discovery SurfaceDiscovery();
  // The memory the session writes keep across a restart: which transcripts' row graphs their
  // origin checks read (ConvEncodeCache::GraphPaths), so that the first parse of each after a
  // start builds its graph on the way instead of InspectGraph reading the file again.
  void KeepSessionWritesIn(const std::string& file) override;
  [[nodiscard]] base::Error SaveSessionWrites() override;

  bool IsGlobalClaudePath(const std::string& path) const;
  std::optional<std::string> AutoMemoryEnc(const std::string& path) const;
  std::optional<std::string> ProjectForEnc(const std::string& enc) const;
  std::optional<std::string> RegisteredProjectForClaudePath(const std::string& path) const;
  base::Result<std::vector<std::string>> ImportGlobalMemory(const base::Context& ctx,
                                                            tcf::Store& store);
  base::Result<std::vector<std::string>> ImportProjectMemory(const base::Context& ctx,
                                                             tcf::Store& store,
                                                             const std::string& project_path);
  std::string GlobalClaudePath() const;
  std::string ProjectsRoot() const;
  std::vector<std::string> UserMemoryBodies() const;
  std::vector<std::string> ProjectMemoryBodies(const std::string& project_path) const;

  // ---- desktop session catalog, project presence, registration ----
  // The registration proper: UpsertClaudeDesktopSession unless replaced. Unset: none.
  std::function<base::Error(const base::Context&, const DesktopSessionUpsert&)>
      UpsertDesktopSession = [this](const base::Context& ctx, const DesktopSessionUpsert& req) {
        return UpsertClaudeDesktopSession(ctx, req);
      };

  base::Result<std::vector<std::string>> NativeMirrorPaths(const tcf::Artifact& artifact,
                                                           const std::string& project_dir,
                                                           const std::string& native_path) override;
  base::Result<bool> NativeMirrorFirstContactSafe(tcf::Store& store, const tcf::Artifact& artifact,
                                                  const std::string& mirror_path) override;
  std::string NativeMirrorTopologyToken() override;
  bool ForkedMirrorRepairEnabled() override { return RepairForkedMirrors; }
  base::Result<std::vector<ProjectPresence>> ProjectDirs() override;
  void KeepPresenceMemoryIn(const std::string& file) override { transcript_cwds_.KeepIn(file); }

  std::vector<std::string> DesktopSessionCatalogRoots() const;
  std::vector<DesktopSessionRecord> DesktopSessions();
  std::optional<DesktopSessionRecord> DesktopSessionForCLI(const std::string& cli_session_id);
  bool IsDesktopSessionRecordPath(const std::string& path) const;
  std::optional<std::string> DesktopTranscriptPath(const DesktopSessionRecord& rec) const;

  void BestEffortUpsertDesktopSession(const std::string& session_id, const std::string& title,
                                      const std::string& cwd, base::Time activity) const;
  [[nodiscard]] base::Error UpsertClaudeDesktopSession(const base::Context& ctx,
                                                       const DesktopSessionUpsert& req) const;
  base::Result<DesktopUpsertTarget> DesktopSessionUpsertTarget(const std::string& session_id) const;

 private:
  DesktopCatalogCache desktop_cache_;
  mutable std::mutex desktop_registration_mu_;
  DeviceIDCell device_id_;
  std::once_flag conv_cache_once_;
  std::unique_ptr<ConvEncodeCache> conv_cache_;
  std::mutex session_memory_mu_;
  std::string session_memory_file_;   // "" for none
  std::string session_memory_saved_;  // what that file holds as last read or written
  // The last write of each generated session, by path, with the file as it left it; at most
  // kMaxSessionWrites (then the table starts again).
  static constexpr size_t kMaxSessionWrites = 4096;
  std::mutex session_writes_mu_;
  std::unordered_map<std::string, ClaudeSessionWrite> session_writes_;
  // One import of a transcript at a time (the start's scans may ask for the same one at once): a
  // second import of a long transcript while the first streams it found the conversation made
  // but not yet matched, and read the transcript again whole. By absolute path; unused locks go.
  std::shared_ptr<std::mutex> TranscriptImportLock(const std::string& abs_path);
  // What each session folder's transcripts told the project harvest, by their stamps.
  projectdiscovery::PresenceMemory transcript_cwds_;
  // The project folders' listings of the last harvest walk; taken out for a walk and put back.
  std::mutex project_listings_mu_;
  platform::FolderListings project_listings_;
  std::mutex import_locks_mu_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> import_locks_;
};

// ---- Skills, MCP settings and surface discovery (skill_tool.cpp, surface.cpp) ----
// The user configuration existing (nullopt for a missing file) with its "mcpServers" member
// replaced by the one of rendered (ToMCPJSON's output): members in byte order, indented by two
// blanks, no final line feed. A missing file gives rendered itself; an empty one counts as {}. A
// text that is not a JSON object is refused ("claudecode: ~/.claude.json unparseable, refusing
// to rewrite: <cause>").
base::Result<std::string> MergeMCPServersIntoUserConfig(const std::optional<std::string>& existing,
                                                        std::string_view rendered);
// Whether path is the account's home folder as the user database reports it.
bool ClaudeActualUserHome(const std::string& path);
// Not blank, and a regular file once links are followed.
bool UsableClaudeExecutable(const std::string& path);
// CLIExecutablePaths when set (even empty); else, for the account's own home, "claude" on
// $PATH and in npm's global bin folder, then HomeDir/.local/bin/claude and
// HomeDir/.claude/local/claude.
std::vector<std::string> ClaudeCLIExecutableCandidates(const Adapter& a);
bool ClaudeCLISurfaceInstalled(const Adapter& a);
// DesktopAppPaths when set; none otherwise (the desktop app has no Linux build).
std::vector<std::string> ClaudeDesktopAppCandidates(const Adapter& a);
// The desktop session catalog folders (DesktopSessionCatalogRoots).
std::vector<std::string> ClaudeDesktopCatalogRoots(const Adapter& a);
// A catalog folder exists, or a desktop candidate is a folder or a regular file.
bool ClaudeDesktopSurfaceInstalled(const Adapter& a);

// Sessions that are never imported: below a "subagents" folder, or whose first non-empty line
// is a side chain or carries an agent ID. The file is read through agentfile at place (by
// default its own folder, without links).
base::Result<bool> ClaudeSessionIsInternal(const std::string& path,
                                           const agentfile::Place& place = {});
// Whether the first non-empty line carries a non-empty torvelinThreadId.
base::Result<bool> ClaudeSessionHasTorvelinThreadMarker(const std::string& path,
                                                        const agentfile::Place& place = {});

// How much of a transcript's end is read to tell whether Claude Code is within a turn: each
// import reads it again, so it stays small beside the appended rows (a request row is about 1.5
// KiB).
inline constexpr int64_t kTurnStateTailBytes = int64_t{16} << 10;
// Whether the transcript's whole lines show Claude Code inside a turn: a request sent to the
// model ("api-request", which Claude Code writes right behind the prompt) or a tool result with
// no reply behind it, or a reply that asks for a tool ("stop_reason": "tool_use"). An
// interruption ends the turn; a prompt alone and rows of other kinds change nothing (releases
// that write no request rows are never taken to be inside a turn).
bool ClaudeTurnRunning(std::string_view lines);
// The same for the transcript at path, reading only its last kTurnStateTailBytes; a turn in a
// file left alone for kAbandonedTurnQuiet counts as ended.
base::Result<bool> ClaudeSessionTurnRunning(const std::string& path,
                                            const agentfile::Place& place = {});

// The thread stamp of a transcript: the first stamped row names thread and branch, the stamped
// rows the turn count and hash written; without a stamp the first sessionId on "main"; nullopt
// when there is neither.
std::optional<ThreadRef> ClaudeSessionThreadRef(std::string_view bytes);

// The legacy conversation payload ("claude-code.session.jsonl", the transcript as text) and its
// decoder (the canonical formats are written back as rows).
base::Result<base::RawJSON> ConversationEncode(std::string_view bytes);
base::Result<std::string> ConversationDecode(const tcf::Event& event);
// Replays the conversation artifact into transcript rows (ConversationDecode) and writes them to
// dest_path, as ExportConversation does; OpenClaw's session files take the same rows.
[[nodiscard]] base::Error ExportTranscriptConversation(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& artifact_id,
                                                       const std::string& dest_path);

// The native text of a memory and of a skill event (the worktree mirrors compare with them).
base::Result<std::string> MemoryDecode(const tcf::Event& ev);
base::Result<std::string> SkillDecode(const tcf::Event& ev);

}  // namespace torvelin::adapter::claudecode
