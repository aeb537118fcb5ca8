/*
 * Connects Codex's files on disk with the artifact store. Import picks a reader by path, and
 * session rollouts pass several gates before their turns become a conversation; Export looks an
 * artifact up by ID and hands it to the writer for its kind. The path helpers build on CodexDir
 * and decide scope, file place and native destination, so a change there reaches both directions.
 * The free functions at the end read rollout rows to tell whether a session is internal, marked,
 * still running or worth importing.
 */
#include "internal/adapter/codex/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/adapter/codex/encode_cache.h"
#include "internal/adapter/codex/rollout.h"
#include "internal/adapter/conversation_echo.h"
#include "internal/adapter/conversation_merge.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/native_file.h"
#include "internal/adapter/skill.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::codex {

namespace {

// stat follows links, so a link to a folder counts; a path that can't be examined counts as no
// folder.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives "" when the path can't be made absolute. Two failed paths would compare equal, so a caller
// comparing results has to rule out "" first.
std::string Abs(const std::string& path) {
  auto abs = base::filepath::Abs(path);
  return abs ? base::filepath::Clean(*abs) : "";
}

// Whether path lies strictly below dir (both cleaned and absolute).
bool Below(const std::string& dir, const std::string& path) {
  // With dir /a/b, the path /a/b/x passes, while /a/b and /a/b/ are too short and /a/bc/x has a c
  // where the slash must be.
  if (dir.empty() || path.size() <= dir.size() + 1) return false;
  return path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Extension as the dispatch sees it: the text from the last "." of the base name.
std::string_view Ext(std::string_view base) {
  // "r.jsonl" gives ".jsonl", "a.tar.gz" gives ".gz", and a name without a dot gives an empty
  // view.
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

constexpr size_t kMaxMetaLine = 8 << 20;

// The first non-empty line of a rollout; "" for a file without one. Lines longer than 8 MiB fail.
base::Result<std::string> FirstRolloutLine(const std::string& path, const agentfile::Place& place,
                                           std::string_view what) {
  // The word in what serves only the error texts: "metadata" gives "codex: open session metadata"
  // or "codex: read session metadata".
  TV_ASSIGN_OR_RETURN(std::optional<std::string> line,
                      adapter::FirstNonEmptyLine(path, place, kMaxMetaLine,
                                                 fmt::format("codex: open session {}", what),
                                                 fmt::format("codex: read session {}", what)));
  return line.value_or("");
}

// The session_meta payload of a line; nullopt when the line is not such a row.
std::optional<CodexSessionMeta> MetaOfLine(std::string_view line) {
  RawCodexRow row;
  if (base::DecodeJson(base::TrimSpace(line), &row) || row.Type != "session_meta") {
    return std::nullopt;
  }
  CodexSessionMeta meta;
  // A session_meta row with a missing or unreadable payload still counts as one, with empty
  // fields. Returning nullopt instead would make CodexNativeSessionID go on to a later row.
  if (row.Payload.empty() || base::DecodeJson(row.Payload.Bytes, &meta)) {
    return CodexSessionMeta{};
  }
  return meta;
}

}  // namespace

Adapter::Adapter() {
  HomeDir = DefaultHomeDir();
  // An empty CODEX_HOME is treated like an unset one. A set value takes precedence over HomeDir in
  // CodexDir.
  if (const char* ch = std::getenv("CODEX_HOME"); ch != nullptr && *ch != '\0') CodexHome = ch;
  device_id_.Set(DefaultHostName());
  if (!HomeDir.empty()) {
    // The folder is made owner-private by the first value written (or by the owner that
    // replaces this store); constructing an adapter touches no file.
    SecretsStore = std::make_shared<secrets::AdapterViews>(
        secrets::Store(base::filepath::Join({HomeDir, ".torvelin", "secrets"})));
  }
  // This hook and the two below hold this, so they work on the object they were made in; a copied
  // hook must not outlive that adapter.
  PlanSession = [this](tcf::Store&, const tcf::Artifact& artifact,
                       const tcf::Event& head) -> base::Result<PlannedSession> {
    TV_ASSIGN_OR_RETURN(auto plan, PlanConversationSession(artifact, head));
    // Planning can succeed without finding a plan. Turning that into an error means that callers
    // of the hook get either a usable plan or a failure.
    if (!plan) return std::unexpected(base::NewError("codex: no session plan"));
    return PlannedSession{plan->Path, plan->Branch, plan->SessionID};
  };
  // Registration tries the desktop app's servers, then (for side branches) the command line's.
  FindAppServerExecutables = [this](const std::string&) {
    return CodexDesktopExecutableCandidates();
  };
  FindCLIAppServerExecutables = [this](const std::string&) {
    return CodexCLIExecutableCandidates();
  };
}

Adapter::~Adapter() = default;

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::DeviceID() const { return device_id_.Get(); }

// The root of the Codex paths: CodexHome if set, else .codex below HomeDir, so /h gives /h/.codex.
// With neither it is "", which callers must test before appending to it.
std::string Adapter::CodexDir() const {
  if (!CodexHome.empty()) return base::filepath::Clean(CodexHome);
  if (HomeDir.empty()) return "";
  return base::filepath::Join({HomeDir, ".codex"});
}
std::string Adapter::GlobalAgentsPath() const {
  std::string d = CodexDir();
  // Without this test an unknown Codex folder would give /AGENTS.md, a path at the root of the
  // file system. The two helpers below guard against the same thing.
  return d.empty() ? "" : d + "/AGENTS.md";
}
std::string Adapter::MemoriesDir() const {
  std::string d = CodexDir();
  return d.empty() ? "" : d + "/memories";
}
std::string Adapter::SessionsDir() const {
  std::string d = CodexDir();
  return d.empty() ? "" : d + "/sessions";
}

std::optional<std::string> Adapter::ConversationDocDir() {
  std::string d = CodexDir();
  if (d.empty()) return std::nullopt;
  return d + "/torvelin/conversations";
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = kAdapterName;
  c.Surfaces = {adapter::kSurfaceCLI, adapter::kSurfaceDesktop};
  c.Artifacts = {true, true, true, true};
  c.Tools = {adapter::kToolKindMCPServer};
  // These names and the map below must agree. Rollouts and the files of the memories folder are
  // absent because their names vary; Import knows them by their place.
  c.NativeBasenames = {"AGENTS.md", "SKILL.md", "config.toml"};
  c.BasenameToKind = {{"AGENTS.md", tcf::kKindMemory},
                      {"SKILL.md", tcf::kKindSkill},
                      {"config.toml", tcf::kKindTool}};
  c.NotesURL = "docs/adapters/codex.md";
  return c;
}

base::Result<adapter::Discovery> Adapter::Discover() {
  adapter::Discovery d = SurfaceDiscovery();
  // Without an installation the result goes back as it is, with none of the folders below added.
  if (!d.Installed) return d;
  if (HasManagedWorktreeRoot()) d.Detail += "; Codex Desktop worktrees present";
  // The memories folder is a plain root, as only files directly in it are memory logs. Sessions
  // and skills are recursive roots: rollouts may lie at any depth, and a SKILL.md lies in a folder
  // of its own.
  if (IsDir(MemoriesDir())) d.GlobalRoots.push_back(MemoriesDir());
  if (IsDir(SessionsDir())) d.RecursiveRoots.push_back(SessionsDir());
  if (!HomeDir.empty()) {
    std::string agents_skills = base::filepath::Join({HomeDir, ".agents", "skills"});
    if (IsDir(agents_skills)) d.RecursiveRoots.push_back(agents_skills);
  }
  if (std::string skills = CodexDir() + "/skills"; IsDir(skills)) {
    d.RecursiveRoots.push_back(skills);
  }
  return d;
}

// Compares text by prefix, so the path should be absolute and clean; a relative one comes out as
// project. The slash added to each prefix keeps /h/.codex-old/x from counting as below /h/.codex.
// Without HomeDir the answer is project for any path.
std::string Adapter::InferScope(const std::string& path) const {
  if (HomeDir.empty()) return tcf::kScopeProject;
  std::string codex = CodexDir() + "/";
  std::string agents_skills = base::filepath::Join({HomeDir, ".agents", "skills"}) + "/";
  if (path.starts_with(codex) || path.starts_with(agents_skills)) return tcf::kScopeGlobal;
  return tcf::kScopeProject;
}

agentfile::Place Adapter::FilePlace(const std::string& path) const {
  const std::string p = Abs(path);
  // Rollouts come first: the sessions folder lies below the Codex folder, so the scope test after
  // it would claim them as ordinary global files.
  if (IsRolloutPath(p)) return agentfile::Strict(Abs(SessionsDir()));
  if (InferScope(p) == tcf::kScopeGlobal) return adapter::GlobalFilePlace(HomeDir, p, CodexDir());
  return adapter::ProjectFilePlace(HomeDir, p, Registry);
}

adapter::ProvenanceArgs Adapter::Provenance() const {
  // The device ID is read at this moment, so a later SetDeviceID shows only in provenance made
  // after it. The two callbacks hold this and need the adapter to stay alive.
  return adapter::AdapterProvenance(
      DeviceID(), kAdapterName, kAdapterVersion,
      [this](const std::string& path) { return InferScope(path); },
      [this](const std::string& file) { return FilePlace(file); }, Registry);
}

bool Adapter::IsRolloutPath(const std::string& path) const {
  std::string sessions = SessionsDir();
  // Both conditions count: a .jsonl outside the sessions folder is not a rollout, nor is another
  // kind of file inside it.
  if (sessions.empty() || Ext(base::filepath::Base(path)) != ".jsonl") return false;
  return Below(Abs(sessions), Abs(path));
}

bool Adapter::IsCodexConfigPath(const std::string& path) const {
  if (base::filepath::Base(path) != "config.toml") return false;
  std::string dir = base::filepath::Dir(Abs(path));
  std::string codex = CodexDir();
  // Needed besides the name test below because CODEX_HOME may point to a folder of any name. For a
  // project, /w/p/.codex/config.toml is accepted and /w/p/config.toml is not.
  if (!codex.empty() && dir == Abs(codex)) return true;
  return base::filepath::Base(dir) == ".codex";
}

base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  // Must come before the test on the base name, as the global AGENTS.md has the same name as a
  // project's and would be imported as project memory.
  if (IsGlobalAgentsPath(path) || IsGlobalMemoriesFile(path)) return ImportGlobalMemory(ctx, store);
  std::string base_name = base::filepath::Base(path);
  if (base_name == "AGENTS.md") return ImportMemory(ctx, store, path);
  // Only Codex's own files are claimed: a project's Cargo.toml or a stray .jsonl is not Codex's,
  // and importing it would make an empty tool set (wiping other agents' MCP servers on fan-out)
  // or a bogus conversation.
  if (IsRolloutPath(path)) return ImportRollout(ctx, store, path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (IsCodexConfigPath(path)) return ImportTool(ctx, store, path);
  // Wraps ErrFileNotHandled, so that a caller can tell a file that isn't Codex's from an import
  // that failed.
  return std::unexpected(base::Errorf(
      "codex: unrecognized filename {} (expected AGENTS.md, SKILL.md, memories/*.md, *.jsonl, or "
      "*.toml): {}",
      base::Quote(base_name), base::W(adapter::ErrFileNotHandled)));
}

// Decides whether a rollout is skipped, merged into a thread that exists, or imported as a
// conversation of its own. An empty list means passed over for now and is no error. Only a marked
// session takes the merge path, and it falls back to ImportConversation when the thread reference
// is missing or the merge does not handle it.
base::Result<std::vector<std::string>> Adapter::ImportRollout(const base::Context& ctx,
                                                              tcf::Store& store,
                                                              const std::string& path) {
  const agentfile::Place place = FilePlace(path);
  TV_ASSIGN_OR_RETURN(bool internal, SessionIsInternal(path, place));
  if (internal) return std::vector<std::string>{};
  // A turn Codex is still running is handed on whole once it ends (its task_complete row makes
  // the file settle again): its user row alone would reach the other agents as a question
  // without its answer.
  TV_ASSIGN_OR_RETURN(bool running, CodexRolloutTurnRunning(path, place));
  if (running) return std::vector<std::string>{};
  TV_ASSIGN_OR_RETURN(bool marked, CodexSessionHasTorvelinThreadMarker(path, place));
  if (!marked) return ImportConversation(ctx, store, path);
  auto rollout = agentfile::Read(path, place, {.Text = true, .PrivateUse = true});
  if (!rollout) return std::unexpected(rollout.error());
  const std::string* data = &rollout->Data;
  TV_ASSIGN_OR_RETURN(bool ready, SessionReadyForImport(*data));
  if (!ready) return std::vector<std::string>{};
  std::optional<adapter::ThreadRef> ref = CodexThreadRef(*data);
  if (!ref) return ImportConversation(ctx, store, path);
  // Settled before the echo cleaning and the merge, since both receive ref with these fields.
  ref->AuthenticatedGeneratedPath =
      AuthenticatedGeneratedConversationPath(store, path, *data, *ref);
  if (ref->AuthenticatedGeneratedPath) {
    ref->SanitizedPortableProjection = true;
    ref->SanitizedLegacyTurns = GeneratedCodexLegacyVisibleTurns(*data);
  }
  RolloutEvents read = EncodeCanonicalFrom(*data, 0);
  EchoSanitized clean = SanitizeGeneratedMaterializedEchoes(std::move(read.Events), *ref);
  TV_ASSIGN_OR_RETURN(adapter::ThreadMerge merged,
                      adapter::MergeConversationByThreadRef(
                          ctx, store, clean.Events, adapter::EncodeCanonicalConversationPayload,
                          Provenance(), *ref));
  if (merged.Handled) {
    // Duplicates are set aside only after a handled merge and only for a file confirmed as
    // generated. The IDs of the merge are returned whatever comes of it.
    if (ref->AuthenticatedGeneratedPath) {
      BestEffortQuarantineCodexThreadDuplicates(path, ref->ArtifactID, ref->BranchID,
                                                tcf::ExtractTextTurns(clean.Events));
    }
    return merged.IDs;
  }
  return ImportConversation(ctx, store, path);
}

// Tells whether this file is the very one the adapter would generate for the thread's current
// head. The marker alone can't show that, because a copy of the file carries it too; branch, path
// and session ID must all match the plan. A failed lookup gives false instead of an error, and the
// import goes on without the special treatment.
bool Adapter::AuthenticatedGeneratedConversationPath(tcf::Store& store, const std::string& path,
                                                     std::string_view data,
                                                     const adapter::ThreadRef& ref) {
  if (!PlanSession) return false;
  auto artifact = store.ReadArtifact(tcf::kKindConversation, ref.ArtifactID);
  if (!artifact) return false;
  auto head = tcf::MaterializedConversationHeadFromStore(store, ref.ArtifactID);
  if (!head || !head->Found) return false;
  auto plan = PlanSession(store, *artifact, head->Head);
  if (!plan) return false;
  auto normalized = adapter::NormalizeThreadRef(ref);
  if (!normalized || plan->Branch != normalized->BranchID) return false;
  // The test for "" keeps two paths that both failed to resolve from passing as equal.
  if (Abs(path).empty() || Abs(path) != Abs(plan->RolloutPath)) return false;
  // CodexNativeSessionID gives "" for data without a session_meta row, so an empty planned ID must
  // not count as a match.
  return !plan->SessionID.empty() && CodexNativeSessionID(data) == plan->SessionID;
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  struct Try {
    const char* Kind;
    const char* Word;
  };
  // The caller gives only an ID, so the kinds are tried in this order and the first one that has
  // it wins.
  for (Try t : {Try{tcf::kKindMemory, "memory"}, Try{tcf::kKindSkill, "skill"},
                Try{tcf::kKindConversation, "conversation"}, Try{tcf::kKindTool, "tool"}}) {
    auto rec = store.ReadArtifact(t.Kind, artifact_id);
    if (!rec) {
      // Only a missing record leads on to the next kind. Any other read error stops here, as going
      // on would report a damaged artifact as not found.
      if (base::Is(rec.error(), base::ErrNotExist)) continue;
      return base::Errorf("codex: read {} artifact {}: {}", t.Word, artifact_id,
                          base::W(rec.error()));
    }
    return ExportArtifact(ctx, store, *rec, dest_path);
  }
  return base::Errorf("codex: artifact {} not found as memory, skill, conversation, or tool",
                      artifact_id);
}

base::Error Adapter::ExportArtifact(const base::Context& ctx, tcf::Store& store,
                                    const tcf::Artifact& artifact, const std::string& dest_path) {
  std::string_view kind = artifact.Kind;
  const std::string& id = artifact.ArtifactID;
  if (kind == tcf::kKindMemory) return ExportMemory(ctx, store, artifact, dest_path);
  if (kind == tcf::kKindConversation) return ExportConversation(ctx, store, id, dest_path);
  if (kind == tcf::kKindSkill) return ExportSkill(ctx, store, id, dest_path);
  if (kind == tcf::kKindTool) return ExportTool(ctx, store, id, dest_path);
  return base::Errorf("codex: artifact {} has unknown kind {}", id, kind);
}

base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& project_dir) {
  // With the Codex folder /h/.codex, a global memory goes to /h/.codex/AGENTS.md and a global tool
  // to /h/.codex/config.toml. For the project /w/p they go to /w/p/AGENTS.md and
  // /w/p/.codex/config.toml.
  bool global = artifact.Scope == tcf::kScopeGlobal;
  if (project_dir.empty() && !global) {
    return std::unexpected(
        base::NewError("codex: NativePath needs a contextDir for non-global artifacts"));
  }
  std::string codex = CodexDir();
  bool home = global && !codex.empty();
  std::string base_dir = home ? codex : project_dir;
  if (artifact.Kind == tcf::kKindMemory) return std::optional(base_dir + "/AGENTS.md");
  if (artifact.Kind == tcf::kKindTool) {
    return std::optional(global ? base_dir + "/config.toml" : base_dir + "/.codex/config.toml");
  }
  if (artifact.Kind == tcf::kKindSkill) {
    // A user skill of Codex's own skill folder (where its skill installer puts them) is written
    // back where it lies: a copy below ~/.agents/skills would be a second skill of the same name.
    if (home && OwnSkillFolderSource(artifact.SourcePath)) {
      return std::optional(base::filepath::Clean(artifact.SourcePath));
    }
    TV_ASSIGN_OR_RETURN(std::string dir, adapter::SkillDirName(artifact));
    // Global skills hang below the home folder and not below the Codex folder: /h/.agents/skills/,
    // then the skill's folder and SKILL.md.
    std::string root = global && !HomeDir.empty() ? HomeDir : base_dir;
    return std::optional(base::filepath::Join({root, ".agents", "skills", dir, "SKILL.md"}));
  }
  // Other kinds, conversations among them, have no fixed native path; the empty optional says so
  // without being an error.
  return std::optional<std::string>();
}

bool Adapter::OwnSkillFolderSource(const std::string& source_path) const {
  const std::string codex = CodexDir();
  if (codex.empty() || source_path.empty()) return false;
  const std::string p = base::filepath::Clean(source_path);
  // The depth is exact: /h/.codex/skills/foo/SKILL.md qualifies, but for
  // /h/.codex/skills/a/b/SKILL.md the second Dir gives /h/.codex/skills/a, which does not match.
  return base::filepath::Base(p) == "SKILL.md" &&
         base::filepath::Dir(base::filepath::Dir(p)) == base::filepath::Join({codex, "skills"}) &&
         !adapter::SkillPathVendorHidden(p);
}

std::optional<MemoryRole> Adapter::MemoryRoleOf(const std::string& path) const {
  const std::string memories = MemoriesDir();
  // Only files directly in the memories folder match, since the parent folder is compared as a
  // whole.
  if (!memories.empty() && base::filepath::Dir(path) == base::filepath::Clean(memories)) {
    return MemoryRole::kMemoryLog;
  }
  // AGENTS.md, global or in a project, holds instructions (the unclaimed default).
  return std::nullopt;
}

bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::kKindMemory) return format == tcf::kFormatMarkdown;
  if (kind == tcf::kKindSkill) return format == "skill.md";
  if (kind == tcf::kKindTool) return format == "tcf.mcp.v1";
  if (kind == tcf::kKindConversation) {
    return format == kFormatCodexSession || format == "tcf.conversation.v1" ||
           format == "tcf.conversation.delta.v1";
  }
  return false;
}

// ---- Session metadata ---------------------------------------------------------------------------

base::Result<bool> SessionIsInternal(const std::string& rollout_path,
                                     const agentfile::Place& place) {
  TV_ASSIGN_OR_RETURN(std::string line, FirstRolloutLine(rollout_path, place, "metadata"));
  auto meta = MetaOfLine(line);
  if (!meta) return false;
  if (meta->ThreadSource == "subagent") return true;
  // Source is kept as raw JSON and may be a plain string or an object. Only an object can name a
  // subagent, so anything not starting with a brace is settled without parsing.
  if (meta->Source.empty() || meta->Source.Bytes.front() != '{') return false;
  auto source = base::ParseJson(meta->Source.Bytes);
  return source && source->Find("subagent") != nullptr;
}

base::Result<bool> CodexSessionHasTorvelinThreadMarker(const std::string& rollout_path,
                                                       const agentfile::Place& place) {
  // Only the first non-empty line is looked at; a session_meta row further down does not make the
  // session marked.
  TV_ASSIGN_OR_RETURN(std::string line, FirstRolloutLine(rollout_path, place, "marker"));
  auto meta = MetaOfLine(line);
  return meta && !meta->TorvelinThreadID.empty();
}

// Unlike the two checks above, this goes through all lines until the first session_meta row, and
// stops there even if that row has no ID.
std::string CodexNativeSessionID(std::string_view data) {
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
    if (base::TrimSpace(line).empty()) continue;
    if (auto meta = MetaOfLine(line)) return meta->ID;
  }
  return "";
}

// True once the session holds a real user turn or a final assistant answer. Every branch of the
// callback returns true, so the scan runs on to the end of the rows. Row order matters: stamped
// affects only the assistant rows that come after the marked session_meta.
base::Result<bool> SessionReadyForImport(const ByteReader& reader) {
  bool stamped = false;
  bool ready = false;
  // A reader error only ends the reading: what was established up to it is the answer.
  (void)ScanRowStream(reader, [&](const RawCodexRow& row) {
    if (row.Type == "session_meta") {
      CodexSessionMeta meta;
      if (!row.Payload.empty() && !base::DecodeJson(row.Payload.Bytes, &meta) &&
          !meta.TorvelinThreadID.empty()) {
        stamped = true;
      }
      return true;
    }
    if (row.Type != "response_item" || row.Payload.empty()) return true;
    RawCodexPayload p;
    if (base::DecodeJson(row.Payload.Bytes, &p) || p.Type != "message") return true;
    std::vector<tcf::ContentBlock> content = CodexContent(p.Content);
    if (content.empty()) return true;
    if (p.Role == "user") {
      if (NormalizeCodexTurnContent("user", std::move(content))) ready = true;
    } else if (p.Role == "assistant") {
      // A lone text block equal to kNoResponseRequested is no answer in a marked session. In an
      // unmarked one it counts like any other reply.
      bool filler = content.size() == 1 && content[0].Type == "text" &&
                    content[0].Text == kNoResponseRequested;
      if (!(stamped && filler) && CodexFinalAnswerPhase(p.Phase)) ready = true;
    }
    return true;
  });
  return ready;
}

bool CodexTurnRunning(std::string_view data) {
  // The cut may fall inside a row, so everything up to the next line feed is dropped. A tail
  // without a line feed leaves nothing to read, and the answer is false.
  if (static_cast<int64_t>(data.size()) > kTurnStateTailBytes) {
    data.remove_prefix(data.size() - static_cast<size_t>(kTurnStateTailBytes));
    const size_t lf = data.find('\n');
    data = lf == std::string_view::npos ? std::string_view() : data.substr(lf + 1);
  }
  // The last matching row decides: started, complete, started gives true, and a task_complete or
  // turn_aborted after that gives false again.
  bool running = false;
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    if (lf == std::string_view::npos) break;  // Codex is still writing it
    std::string_view line = data.substr(0, lf);
    data.remove_prefix(lf + 1);
    // A cheap text test that spares most other rows the JSON decoding. The words may also occur
    // inside a message, so the decoded type is checked again below.
    if (line.find("\"event_msg\"") == std::string_view::npos) continue;
    RawCodexRow row;
    if (base::DecodeJson(base::TrimSpace(line), &row) || row.Type != "event_msg" ||
        row.Payload.empty()) {
      continue;
    }
    RawCodexPayload p;
    if (base::DecodeJson(row.Payload.Bytes, &p)) continue;
    if (p.Type == "task_started") running = true;
    if (p.Type == "task_complete" || p.Type == "turn_aborted") running = false;
  }
  return running;
}

base::Result<bool> CodexRolloutTurnRunning(const std::string& path, const agentfile::Place& place) {
  // Reads just the end of the file, as the newest events decide. The modification time goes into
  // TurnStillRunning too, so the rows alone do not settle the answer.
  TV_ASSIGN_OR_RETURN(adapter::NativeTail tail,
                      adapter::ReadNativeTail(path, place, kTurnStateTailBytes));
  return adapter::TurnStillRunning(CodexTurnRunning(tail.Lines), tail.MtimeNs);
}

base::Result<bool> SessionReadyForImport(std::string_view data) {
  // Feeds the text to the streaming version piece by piece. The view shrinks with each call, and
  // once it is empty the reader returns 0, which marks the end. Only this function's own copy of
  // the view changes, not the caller's.
  return SessionReadyForImport([&data](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size());
    std::memcpy(buf, data.data(), k);
    data.remove_prefix(k);
    return k;
  });
}

}  // namespace torvelin::adapter::codex
