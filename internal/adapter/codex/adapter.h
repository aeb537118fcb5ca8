#pragma once
// The Codex adapter: the system's one point of contact with Codex's files. Codex keeps everything
// in one home folder, $CODEX_HOME (default ~/.codex): AGENTS.md and memories/*.md (memories),
// config.toml (MCP settings), sessions/YYYY/MM/DD/rollout-<time>-<uuid>.jsonl (conversations)
// and session_index.jsonl (thread titles). This file holds the adapter object and the dispatch
// of Import, Export, NativePath and HandlesFormat; the work lies in memory.cpp, conversation.cpp,
// encode_cache.cpp and rollout.cpp.
//
// Thread safety: Import and Export run from several tasks at once. The device identifier is the
// only field that changes after construction (a DeviceIDCell); the encode cache is created
// once and locks itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/adapter/codex/app_server.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/codex/rollout_day_index.h"
#include "internal/adapter/codex/session_writer.h"
#include "internal/adapter/codex/worktrees.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/memory_role.h"
#include "internal/adapter/provenance.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/folder_listings.h"
#include "internal/projectdiscovery/discovery.h"
#include "internal/tcf/core/records.h"

namespace torvelin::project {
class Registry;
}
namespace torvelin::secrets {
class AdapterViews;
}

namespace torvelin::adapter::codex {

class ConvEncodeCache;

inline constexpr char kAdapterName[] = "codex";
inline constexpr char kAdapterVersion[] = "0.9.3";
inline constexpr char kFormatCodexSession[] = "codex.session.jsonl";

// Where a stamped rollout of this system was planned to lie (written by the session writer):
// its rollout path, branch and session id. Supplied by the session writer; without one no
// stamped rollout counts as authenticated.
struct PlannedSession {
  std::string RolloutPath;
  std::string Branch;
  std::string SessionID;
};
using SessionPlanner = std::function<base::Result<PlannedSession>(
    tcf::Store& store, const tcf::Artifact& artifact, const tcf::Event& head)>;

// Where Codex keeps its rollouts: below "/.codex/sessions/", in YYYY/MM/DD folders of a
// "sessions" folder inside ".codex"; a rollout is ready once it holds a real turn.
class SessionLayout : public adapter::SessionFileLayout {
 public:
  bool HoldsSessionFile(const std::string& path) const override;
  adapter::SessionScanStyle SessionScan() const override {
    return adapter::SessionScanStyle::kDatedFolders;
  }
  bool DatedSessionRoot(const std::string& root) const override;
  base::Result<bool> SessionFileReady(const std::string& path, int64_t max_bytes) override;
  bool GeneratedMainSession(const std::string& path) const override;
  bool ReimportAfterScanCacheUpgrade(const std::string& path) const override;
};

class Adapter final : public adapter::Adapter,
                      public adapter::DeviceIDSetter,
                      public adapter::ConversationDocTarget,
                      public adapter::RuntimeDiscoverable,
                      public adapter::ConversationSessionTarget,
                      public adapter::ConversationSessionDeclineReporter,
                      public adapter::ConversationSessionPathTarget,
                      public adapter::ConversationSessionPathDeclineReporter,
                      public adapter::ConversationSessionWriteReporter,
                      public adapter::ConversationSessionStreamTarget,
                      public adapter::ConversationSessionTailTarget,
                      public adapter::SessionWriteMemory,
                      public adapter::ArtifactExporter,
                      public adapter::NativeMirrorTarget,
                      public adapter::NativeMirrorTopologySource,
                      public adapter::NativeMirrorFirstContactGuard,
                      public adapter::LegacyEchoRepairSource,
                      public SessionLayout,
                      public adapter::MemoryRoleSource,
                      public projectdiscovery::HarvestSource {
 public:
  Adapter();
  ~Adapter() override;

  // The user's home folder; empty when unknown (then no Codex path exists).
  std::string HomeDir;
  // Codex's home folder: $CODEX_HOME when set at construction, else HomeDir/.codex (CodexDir()).
  std::string CodexHome;
  // Rollouts import as canonical conversation events (the daemon); otherwise as the opaque
  // "codex.session.jsonl" form.
  bool CanonicalConversations = false;
  // A rollout of at least this many bytes with no conversation yet is imported a stretch of rows
  // at a time, its events encoded as they are read and let go (see ImportNewLongRollout).
  static constexpr int64_t kStreamedImportMinBytes = 8388608;
  int64_t StreamedImportMinBytes = kStreamedImportMinBytes;
  const project::Registry* Registry = nullptr;
  // Session planning of the session writer (see PlannedSession); may be empty.
  SessionPlanner PlanSession;

  // ---- adapter::Adapter -----------------------------------------------------------------------
  adapter::Capabilities Capabilities() const override;
  std::optional<adapter::MemoryRole> MemoryRoleOf(const std::string& path) const override;
  base::Result<adapter::Discovery> Discover() override;
  [[nodiscard]] base::Error Export(const base::Context& ctx, tcf::Store& store,
                                   const std::string& artifact_id,
                                   const std::string& dest_path) override;
  [[nodiscard]] base::Error ExportArtifact(const base::Context& ctx, tcf::Store& store,
                                           const tcf::Artifact& artifact,
                                           const std::string& dest_path) override;
  bool HandlesFormat(const tcf::Kind& kind, const std::string& format) override;
  base::Result<std::vector<std::string>> Import(const base::Context& ctx, tcf::Store& store,
                                                const std::string& path) override;
  std::string Name() const override { return kAdapterName; }
  base::Result<std::optional<std::string>> NativePath(const tcf::Artifact& artifact,
                                                      const std::string& project_dir) override;
  std::string Version() const override { return kAdapterVersion; }
  // Older releases echoed Claude Code's assistant turns into Codex rollouts.
  std::string LegacyEchoPeer() const override { return "claude-code"; }

  void SetDeviceID(const std::string& device_id) override;
  std::string DeviceID() const;
  std::optional<std::string> ConversationDocDir() override;

  // ---- Skills, MCP settings and surfaces (skill_tool.cpp, surface.cpp) ------------------------
  // Where tool secrets go; New construction opens HOME/.torvelin/secrets.
  std::shared_ptr<secrets::AdapterViews> SecretsStore;
  // When set (even to an empty list) the only command-line candidates.
  std::optional<std::vector<std::string>> CLIExecutablePaths;
  // When set (even to an empty list) the only desktop executables, after filtering.
  std::optional<std::vector<std::string>> DesktopExecutablePaths;

  base::Result<std::vector<std::string>> ImportSkill(const base::Context& ctx, tcf::Store& store,
                                                     const std::string& path);
  [[nodiscard]] base::Error ExportSkill(const base::Context& ctx, tcf::Store& store,
                                        const std::string& artifact_id,
                                        const std::string& dest_path);
  base::Result<std::vector<std::string>> ImportTool(const base::Context& ctx, tcf::Store& store,
                                                    const std::string& path);
  // Replaces only the "mcp_servers" table of the destination config.toml.
  [[nodiscard]] base::Error ExportTool(const base::Context& ctx, tcf::Store& store,
                                       const std::string& artifact_id,
                                       const std::string& dest_path);

  adapter::Discovery CandidateDiscovery() override;
  adapter::Discovery SurfaceDiscovery() const;
  // CLIExecutablePaths when set; else, for the account's own home, "codex" on $PATH and in npm's
  // global bin folder, then HomeDir/.local/bin/codex and <local data>/OpenAI/Codex/bin/codex.
  std::vector<std::string> CodexCLIExecutableCandidates() const;
  bool CodexCLISurfaceInstalled() const;
  // The usable DesktopExecutablePaths; none when unset (no desktop app on Linux).
  std::vector<std::string> CodexDesktopExecutableCandidates() const;
  bool CodexDesktopSurfaceInstalled() const;
  // The desktop executables sorted and joined by zero bytes.
  std::string CodexDesktopRuntimeToken() const;

  // ---- Paths ------------------------------------------------------------------------------------
  std::string CodexDir() const;          // "" when neither CodexHome nor HomeDir is known
  std::string GlobalAgentsPath() const;  // CodexDir()/AGENTS.md
  std::string MemoriesDir() const;       // CodexDir()/memories
  std::string SessionsDir() const;       // CodexDir()/sessions

  std::string InferScope(const std::string& path) const;
  // Where the file at path lies (adapter/file_place.h): a rollout below SessionsDir() with no
  // link followed, a global file within HomeDir (or CodexDir()), or a project file within its
  // project.
  agentfile::Place FilePlace(const std::string& path) const;
  adapter::ProvenanceArgs Provenance() const;

  // ---- Memories ---------------------------------------------------------------------------------
  bool IsGlobalAgentsPath(const std::string& path) const;
  bool IsGlobalMemoriesFile(const std::string& path) const;
  base::Result<std::vector<std::string>> ImportGlobalMemory(const base::Context& ctx,
                                                            tcf::Store& store);
  base::Result<std::vector<std::string>> ImportMemory(const base::Context& ctx, tcf::Store& store,
                                                      const std::string& path);
  [[nodiscard]] base::Error ExportMemory(const base::Context& ctx, tcf::Store& store,
                                         const tcf::Artifact& record, const std::string& dest_path);

  // ---- Conversations ----------------------------------------------------------------------------
  // Whether the path is one of Codex's own rollouts (a .jsonl file below SessionsDir()).
  bool IsRolloutPath(const std::string& path) const;
  // Whether the path is a Codex MCP settings file: config.toml in Codex's home or in a
  // project's .codex folder.
  bool IsCodexConfigPath(const std::string& path) const;
  base::Result<std::vector<std::string>> ImportConversation(const base::Context& ctx,
                                                            tcf::Store& store,
                                                            const std::string& path);
  [[nodiscard]] base::Error ExportConversation(const base::Context& ctx, tcf::Store& store,
                                               const std::string& artifact_id,
                                               const std::string& dest_path);
  struct RepairOutcome {
    std::vector<std::string> Ids;
    bool Handled = false;
  };
  base::Result<RepairOutcome> RepairLegacyNativeProjection(const base::Context& ctx,
                                                           tcf::Store& store,
                                                           const std::string& path);
  // The first import of a long rollout (no conversation at its path, the file at least
  // StreamedImportMinBytes): the payload the ordinary road appends, written a stretch of rows at
  // a time, so that the rollout's event list is never held whole; the encode cache keeps none of
  // it (the next import reads the file whole once). nullopt when this is not such an import.
  base::Result<std::optional<std::vector<std::string>>> ImportNewLongRollout(
      const base::Context& ctx, tcf::Store& store, const std::string& abs_path);
  // The rows appended to the rollout since its store match (ConvEncodeCache::TailFile), imported
  // as one delta of their events parented on the matched head: neither the earlier rows nor the
  // conversation's log are read. nullopt when there is no match or it no longer holds (the
  // rollout changed otherwise, or the log was written since): the whole rollout is imported.
  base::Result<std::optional<std::vector<std::string>>> ImportAppendedRows(
      const base::Context& ctx, tcf::Store& store, const std::string& abs_path);
  base::Result<std::vector<std::string>> ApplyConversationTitle(tcf::Store& store,
                                                                const std::string& path,
                                                                std::vector<std::string> ids);
  ConvEncodeCache& ConversationCache();

  // True only when every step of the generated-path authentication holds.
  bool AuthenticatedGeneratedConversationPath(tcf::Store& store, const std::string& path,
                                              std::string_view data, const adapter::ThreadRef& ref);

  // ---- Session writing (session_writer.cpp) -----------------------------------------------------
  // The third argument is the agent the thread came from ("torvelin" when none).
  base::Result<adapter::SessionAnswer> MaterializeConversationSession(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  std::optional<adapter::WrittenSession> LastSessionWrite(const std::string& path) override;
  void KeepSessionWritesIn(const std::string& file) override;
  [[nodiscard]] base::Error SaveSessionWrites() override;
  base::Result<adapter::SessionAnswer> MaterializeConversationSessionReason(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  base::Result<adapter::SessionAnswer> ConversationSessionPath(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  base::Result<adapter::SessionAnswer> ConversationSessionPathReason(
      const tcf::Artifact& artifact, const tcf::Event& head,
      const std::string& source_agent) override;
  // The road after a restart: the turns of the store events after a write's head appended behind
  // that write (its tail, kept in the session-writes file with the head it presented).
  std::optional<adapter::SessionBehindWrite> ConversationSessionBehindWrite(
      const tcf::Artifact& artifact, const std::string& branch) override;
  base::Result<std::optional<adapter::SessionAnswer>> AppendConversationSessionTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
      const std::vector<tcf::ConversationPayload>& deltas,
      const std::string& source_agent) override;
  base::Result<std::optional<adapter::SessionAnswer>> AppendConversationSessionStateTurns(
      const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
      const adapter::ConversationEventPass& events, const std::string& source_agent) override;
  // nullopt: nothing to write (no home folder, no text turns, a payload format without turns).
  base::Result<std::optional<ConversationSessionPlan>> PlanConversationSession(
      const tcf::Artifact& artifact, const tcf::Event& event) const;
  // The whole write of a new session from passes over a long state's events
  // (adapter::ConversationSessionStreamTarget): the same bytes, tail and registration as
  // MaterializeConversationSessionReason gives for a session that does not exist yet; every other
  // case is left to it.
  base::Result<std::optional<std::string>> StreamedConversationSessionPath(
      const tcf::Artifact& artifact, const tcf::Event& head) override;
  base::Result<std::optional<adapter::SessionAnswer>> MaterializeConversationSessionStreamed(
      const tcf::Artifact& artifact, const tcf::Event& head, const std::string& source_agent,
      const adapter::ConversationEventPass& events) override;
  // Whether a rollout of path's day folder other than path is stamped with the thread and branch
  // (or the folder cannot be listed); with changed_since_ns, only rollouts whose status changed
  // at or after that time (Unix nanoseconds) are looked at.
  bool OtherRolloutNamesThread(const std::string& path, std::string_view artifact_id,
                               std::string_view want_branch, int64_t changed_since_ns = 0);
  // The plan's place alone (its start, branch, session id, path, whether it is the thread's own
  // rollout), which the event's payload does not decide; no turns.
  ConversationSessionPlan PlaceConversationSession(const tcf::Artifact& artifact,
                                                   const tcf::Event& event) const;
  std::string ConversationCWD(std::string_view source_agent, const tcf::Artifact& artifact) const;
  // HomeDir/.torvelin/quarantine/codex-conversations/<16 hex of SHA-256(id ":" branch)>.
  std::string CodexQuarantineDir(std::string_view artifact_id, std::string_view branch) const;
  // Whether the rollout at path is stamped with this thread and normalized branch (its header,
  // remembered while the file's node, size and modification time stay the same).
  bool RolloutHeaderNames(const std::string& path, std::string_view artifact_id,
                          std::string_view want_branch);
  // Moves older generated copies of the thread's branch in path's day folder into quarantine.
  void BestEffortQuarantineCodexThreadDuplicates(const std::string& path,
                                                 std::string_view artifact_id,
                                                 std::string_view branch,
                                                 const std::vector<tcf::TextTurn>& turns);
  // The day folders' rollouts by the thread their header stamps, which that check asks instead of
  // listing the folder while its watch holds (tests switch the watch off and count its work).
  RolloutDayIndex& RolloutDays() { return rollout_days_; }

  // ---- App-server registration (app_server.cpp) -------------------------------------------------
  // The desktop app's server executables, tried first; unset: no registration.
  AppServerFinder FindAppServerExecutables;
  // The usable command-line executables, tried after them for branches other than main and for
  // sessions in the paginated form.
  AppServerFinder FindCLIAppServerExecutables;
  AppServerRegistrar RegisterAppServerThread = RegisterCodexAppServerThread;
  // The clock of the registration deadline and of appended rows; null: the real clock.
  base::Clock* SessionClock = nullptr;
  // The model provider that ~/.codex/config.toml selects, written into the rollouts created here
  // (CodexConfiguredModelProvider).
  std::string ConfiguredModelProvider() const;
  // Whether a skill's source path is <codex home>/skills/<name>/SKILL.md (not a hidden system
  // skill): such a skill is written back into that folder.
  bool OwnSkillFolderSource(const std::string& source_path) const;
  void BestEffortRegisterAppThread(const std::string& session_id, const std::string& cwd,
                                   const std::string& title, bool also_cli);

  // ---- Worktrees, native mirrors, project folders (worktrees.cpp) -------------------------------
  // Replaces the default root <codex home>/worktrees when set (an empty list: no root).
  std::optional<std::vector<std::string>> WorktreeRoots;
  std::vector<std::string> ManagedWorktreeRoots() const;
  bool HasManagedWorktreeRoot() const;
  std::vector<ManagedCodexWorktree> ManagedWorktrees() const;
  base::Result<std::vector<std::string>> NativeMirrorPaths(const tcf::Artifact& artifact,
                                                           const std::string& project_dir,
                                                           const std::string& native_path) override;
  base::Result<bool> NativeMirrorFirstContactSafe(tcf::Store& store, const tcf::Artifact& artifact,
                                                  const std::string& mirror_path) override;
  std::string NativeMirrorTopologyToken() override;
  base::Result<std::vector<adapter::ProjectPresence>> ProjectDirs() override;
  void KeepPresenceMemoryIn(const std::string& file) override { rollout_cwds_.KeepIn(file); }

 private:
  base::Result<std::vector<std::string>> ImportRollout(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path);
  // FirstSessionMetaCwd of the rollout at path (info: how a look at it just now saw it),
  // recalled while its stamp is unchanged.
  std::optional<adapter::ProjectPresence> RolloutCwd(const std::string& path,
                                                     const platform::FileInfo& info);
  // Tells the project discovery what the write that left tail put in path (header: the cwd row
  // that leads the text it created), so that its next walk does not open the rollout for it.
  void NoteRolloutWrite(const std::string& path, const CodexSessionTail& tail,
                        const std::optional<adapter::ProjectPresence>& header);

  adapter::DeviceIDCell device_id_;
  // What each rollout's session_meta row names for the project discovery, by the rollout's
  // stamp: every walk over the sessions folder opens only the rollouts changed since.
  projectdiscovery::PresenceMemory rollout_cwds_;
  // The sessions folder's listings of the last walk: a day folder whose entries did not change
  // is not listed again. Taken out for a walk and put back after it.
  std::mutex session_listings_mu_;
  platform::FolderListings session_listings_;
  // What the session_meta row of each rollout seen in a day folder names, by path, for the
  // duplicate check after a write: a day folder holds every conversation written that day, and a
  // rollout's header is read again only when its node, size or modification time changed.
  struct RolloutHeader {
    std::uint64_t Dev = 0, Ino = 0;
    std::int64_t Size = 0, MtimeNs = 0;
    std::string Thread, Branch;  // the stamp's thread and normalized branch; empty when none
  };
  std::mutex rollout_headers_mu_;
  std::unordered_map<std::string, RolloutHeader> rollout_headers_;
  RolloutDayIndex rollout_days_;
  // What the last write of each session file left there, by path: a thread written again is
  // appended behind it without reading the file whole (WriteCodexConversationSession). Taken out
  // for the write and put back after it, so that no two writes share one.
  CodexSessionTail TakeSessionTail(const std::string& path);
  void KeepSessionTail(const std::string& path, CodexSessionTail tail);
  // Notes in a write's tail the store head whose conversation its turns are (the plan's turns
  // of head, count of them, the first user turn's title), when they are a canonical main
  // branch's that the tail holds all of; clears it else.
  static void RememberStoreHead(CodexSessionTail& tail, const ConversationSessionPlan& plan,
                                const tcf::Event& head, int64_t turns, std::string title);
  // What a write into plan's session answers, err its outcome: a decline for a changed, foreign
  // or diverged file, else the thread registered with Codex under its title (the conversation's
  // own, else turns_title). A file the write made (created true) is also named through the
  // command line's app server, which keeps the name in Codex's thread list.
  base::Result<adapter::SessionAnswer> AnswerSessionWrite(
      const ConversationSessionPlan& plan, const tcf::Artifact& artifact,
      const std::string& source_agent, const std::string& cwd, const base::Error& err,
      const CodexRolloutFormat& form, const std::string& turns_title, bool created = false);
  // The turns behind what a tail records, as the store events after its store head give them;
  // nullopt when they do not continue it.
  using TurnsBehindTail =
      std::function<std::optional<std::vector<tcf::TextTurn>>(const CodexSessionTail& tail)>;
  // The restart roads' common part: more_of's turns appended behind the write at left (see
  // adapter::ConversationSessionTailTarget), its tail then presenting head.
  base::Result<std::optional<adapter::SessionAnswer>> AppendBehindWrite(
      const tcf::Artifact& artifact, const tcf::Event& head, const adapter::SessionBehindWrite& at,
      const std::string& source_agent, const TurnsBehindTail& more_of);
  static constexpr size_t kMaxSessionTails = 4096;
  std::mutex session_tails_mu_;
  std::unordered_map<std::string, CodexSessionTail> session_tails_;
  // Where the tails outlive a restart ("" for none), and the SHA-256 of what that file holds as
  // this adapter last read or wrote it.
  std::string session_tails_file_;
  std::optional<base::Sha256Digest> session_tails_saved_;
  std::once_flag cache_once_;
  std::unique_ptr<ConvEncodeCache> cache_;
};

// ---- Skills and surfaces (skill_tool.cpp, surface.cpp)
// -------------------------------------------

// The skill codec pair: SKILL.md bytes in Codex's tool names <-> the canonical skill payload.
base::Result<base::RawJSON> SkillEncode(std::string_view bytes);
base::Result<std::string> SkillDecode(const tcf::Event& event);
// Whether path is the account's home folder (user database), both resolved through links.
bool CodexActualUserHome(const std::string& path);
// The local data folder for home: $XDG_DATA_HOME (absolute) for the account's own home, else
// home/.local/share.
std::string CodexLocalDataDir(const std::string& home);
// A regular file once links are followed.
bool IsUsableCodexExecutable(const std::string& path);
// The usable paths in clean form and their order, each once.
std::vector<std::string> FilterUsableCodexExecutables(const std::vector<std::string>& paths);
bool CodexDirectoryPresent(const std::string& path);

// ---- Session metadata (first non-empty line of a rollout)
// -----------------------------------------

// Internal sessions (sub-agents) are never imported. "codex: open session metadata: <cause>",
// "codex: read session metadata: <cause>".
base::Result<bool> SessionIsInternal(const std::string& rollout_path,
                                     const agentfile::Place& place = {});
// The first non-empty line is a session_meta row with a non-empty torvelin_thread_id.
base::Result<bool> CodexSessionHasTorvelinThreadMarker(const std::string& rollout_path,
                                                       const agentfile::Place& place = {});
// The thread stamp of the first session_meta row; nullopt without one.
std::optional<adapter::ThreadRef> CodexThreadRef(std::string_view data);
// The id of the first line that decodes as a session_meta row; "" without one.
std::string CodexNativeSessionID(std::string_view data);

// Whether the rollout holds a real turn yet: a user message with visible text or a final-answer
// assistant message. Reads the rows as a stream from the start, holding only the current ones.
// Never fails; undecodable data or a read error ends the reading.
base::Result<bool> SessionReadyForImport(const ByteReader& reader);
// The same over bytes in memory.
base::Result<bool> SessionReadyForImport(std::string_view data);

// How much of a rollout's end is read to tell whether Codex is within a turn: each import reads
// it again, so it stays small beside the appended rows.
inline constexpr int64_t kTurnStateTailBytes = int64_t{16} << 10;
// Whether the rollout's last turn is still running: Codex marks a turn's start with a
// "task_started" event and its end with "task_complete" or "turn_aborted". Only the last
// kTurnStateTailBytes of data count (a turn whose rows so far are longer than that is taken as
// ended, as is a rollout without these events); a last line still being written counts as not
// yet written.
bool CodexTurnRunning(std::string_view data);
// The same for the rollout file at path, reading only its end; a turn in a file left alone for
// adapter::kAbandonedTurnQuiet counts as ended (Codex stopped inside it).
base::Result<bool> CodexRolloutTurnRunning(const std::string& path,
                                           const agentfile::Place& place = {});

// ---- Conversation helpers (conversation.cpp)
// -----------------------------------------------------

// The rollout text of a conversation event: the rows of a canonical payload, else its content.
base::Result<std::string> ConversationDecode(const tcf::Event& event);
// A stored event that the portable reading never yields (residue of an older reading).
bool LegacyCodexProjectionResidue(const tcf::ConversationEvent& event);
// A key that matches tool traffic, system and assistant messages that differ only in details.
std::optional<std::string> CodexExecutionMessageKey(const tcf::ConversationEvent& event);
struct ExecutionSanitized {
  std::vector<tcf::ConversationEvent> Events;
  bool Changed = false;
};
// current without the execution residue the legacy reading shows beyond the portable events.
ExecutionSanitized SanitizeLegacyCodexExecutionEvents(
    const std::vector<tcf::ConversationEvent>& current,
    const std::vector<tcf::ConversationEvent>& legacy,
    const std::vector<tcf::ConversationEvent>& portable);

// Memory payload codec.
base::Result<base::RawJSON> MemoryEncode(std::string_view bytes);
base::Result<std::string> MemoryDecode(const tcf::Event& event);

}  // namespace torvelin::adapter::codex
