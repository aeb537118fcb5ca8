#include <sys/stat.h>

#include "internal/adapter/discovery_probe.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/openclaw/agent_db.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/adapter/payload_codecs.h"
#include "internal/adapter/shared_memory.h"
#include "internal/adapter/skill.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/safepath/safepath.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::openclaw {
namespace fp = base::filepath;

namespace {

// Follows symbolic links, so a link to a folder counts as a folder. An empty path or a failed stat
// gives false, which lets Discover pass WorkspaceDir() without checking for a missing home.
bool IsDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Import and Capabilities both read these two lists, but NativeBasenames, NativePath and
// MemoryRoleOf spell the names out again and must be kept in step by hand.
constexpr const char* kMemoryNames[] = {"MEMORY.md", "AGENTS.md", "CLAUDE.md", "DREAMS.md"};
constexpr const char* kToolNames[] = {"openclaw.json", "openclaw.jsonc", "openclaw.json5"};

bool OneOf(std::string_view name, const auto& names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// A plain range test does not depend on the locale and is defined for negative char values, which
// isdigit is not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// OpenClaw's own side files beside its sessions, which hold nothing to import.
bool SessionSideFile(std::string_view name) {
  return name == "sessions.json" || name.ends_with(".trajectory.jsonl") ||
         name.ends_with(".trajectory-path.json") || name.ends_with(".codex-app-server.json");
}

}  // namespace

bool IsDailyNoteFilename(std::string_view name) {
  // The name becomes a file of the memory folder (a record's name may come from another
  // device): it never names another folder, nor holds "..".
  if (!name.ends_with(".md") || name.find("..") != std::string_view::npos) return false;
  // With ".md" gone, "2024-05-01-trip.md" leaves a ten-character date followed by "-trip".
  name.remove_suffix(3);
  if (name.size() < 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    // Only the shape is checked, dashes at indexes 4 and 7 and digits elsewhere, so "2024-99-99"
    // passes.
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : !IsDigit(name[i])) return false;
  }
  if (name.size() == 10) return true;
  // Anything after the date must be a dash and at least one more character: "2024-05-01x" and
  // "2024-05-01-" are both refused.
  if (name[10] != '-' || name.size() == 11) return false;
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return name.substr(11).find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::unique_ptr<Adapter> Adapter::New() {
  auto a = std::make_unique<Adapter>();
  // HomeDir has to be set before the secrets views, which are built from it.
  a->HomeDir = DefaultHomeDir();
  a->device_id_.Set(DefaultHostName());
  a->SecretsStore = secrets::HomeAdapterViews(a->HomeDir);
  return a;
}

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::DeviceID() const { return device_id_.Get(); }

std::string Adapter::OpenClawDir() const {
  return HomeDir.empty() ? "" : fp::Join({HomeDir, ".openclaw"});
}

std::string Adapter::WorkspaceDir() const {
  return HomeDir.empty() ? "" : fp::Join({HomeDir, ".openclaw", "workspace"});
}

std::string Adapter::SharedMemoryPath() const {
  // Without the guard, an empty WorkspaceDir() would leave a bare "MEMORY.md" that is not tied to
  // any home.
  return HomeDir.empty() ? "" : fp::Join({WorkspaceDir(), "MEMORY.md"});
}

std::string Adapter::InstructionsPath() const {
  return HomeDir.empty() ? "" : fp::Join({WorkspaceDir(), "AGENTS.md"});
}

bool Adapter::IsInstructionsPath(const std::string& path) const {
  const std::string want = InstructionsPath();
  if (want.empty()) return false;
  auto abs = fp::Abs(path);
  return abs && fp::Clean(*abs) == want;
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = kAgentName;
  c.Surfaces = {kSurfaceCLI};
  c.Artifacts = {true, true, true, true};
  c.Tools = {kToolKindMCPServer};
  // Daily notes and session files cannot be listed here because their names vary; Import
  // recognizes them by pattern.
  c.NativeBasenames = {"MEMORY.md", "AGENTS.md",     "CLAUDE.md",      "DREAMS.md",
                       "SKILL.md",  "openclaw.json", "openclaw.jsonc", "openclaw.json5"};
  for (const char* n : kMemoryNames) c.BasenameToKind[n] = tcf::kKindMemory;
  c.BasenameToKind["SKILL.md"] = tcf::kKindSkill;
  for (const char* n : kToolNames) c.BasenameToKind[n] = tcf::kKindTool;
  c.NotesURL = "docs/adapters/openclaw.md";
  return c;
}

base::Result<Discovery> Adapter::Discover() {
  Discovery d =
      ProbeGlobalRootWithInstallSignals(HomeDir, ".openclaw", {"openclaw.json"}, {"openclaw"});
  // When the probe finds no installation, its result goes back as it is, without the workspace,
  // session or database paths.
  if (!d.Installed) return d;
  if (IsDir(WorkspaceDir())) d.GlobalRoots.push_back(WorkspaceDir());
  // Skills and daily notes lie in folders below the workspace that a fresh setup has not made
  // yet: watched from the moment they appear.
  d.RecursiveRoots.push_back(fp::Join({WorkspaceDir(), "skills"}));
  d.RecursiveRoots.push_back(fp::Join({WorkspaceDir(), "memory"}));
  for (std::string& dir : SessionDirs()) d.GlobalRoots.push_back(std::move(dir));
  // The agent databases on their own (their folders hold much else of OpenClaw's); a change of
  // a database or its write-ahead log settles as a change of the database.
  for (const std::string& db : AgentDBPaths()) {
    d.WatchFiles.push_back(db);
    // In write-ahead mode SQLite puts new commits in the "-wal" file first, so watching the
    // database alone could miss them until a checkpoint.
    d.WatchFiles.push_back(db + "-wal");
  }
  return d;
}

std::string Adapter::InferScope(const std::string& path) const {
  return ScopeBelowAgentFolder(OpenClawDir(), path);
}

agentfile::Place Adapter::FilePlace(const std::string& path) const {
  return PlaceBelowAgentFolder(HomeDir, OpenClawDir(), Registry, path);
}

// The callbacks capture this, so the result must not outlive the adapter. The device ID is read
// now, while scope and place are worked out each time a callback runs.
ProvenanceArgs Adapter::OpaqueParams() const {
  return AdapterProvenance(
      DeviceID(), kAgentName, kAdapterVersion,
      [this](const std::string& path) { return InferScope(path); },
      [this](const std::string& file) { return FilePlace(file); }, Registry);
}

base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  const std::string base_name = fp::Base(path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (IsInstructionsPath(path)) return ImportInstructionsBlock(ctx, store, path, OpaqueParams());
  if (OneOf(base_name, kMemoryNames)) return ImportMemory(ctx, store, path);
  if (OneOf(base_name, kToolNames)) return ImportTool(ctx, store, path);
  if (IsDailyNoteFilename(base_name)) return ImportMemory(ctx, store, path);
  if (base_name == kAgentDBName) return ImportAgentDB(ctx, store, path);
  if (SessionSideFile(base_name)) return std::vector<std::string>{};
  if (fp::Ext(base_name) == ".jsonl") return ImportConversation(ctx, store, path);
  return std::unexpected(base::Errorf(
      "openclaw: unrecognized filename {} (expected MEMORY.md, AGENTS.md, CLAUDE.md, DREAMS.md, "
      "SKILL.md, openclaw.json[c|5], memory/YYYY-MM-DD[-slug].md, or *.jsonl): {}",
      base::Quote(base_name), base::W(ErrFileNotHandled)));
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  auto kind = ArtifactKindOf(
      store, artifact_id,
      {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}, "openclaw");
  if (!kind) return kind.error();
  if (!kind->has_value()) return base::Errorf("openclaw: artifact {} not found", artifact_id);
  if (**kind == tcf::kKindMemory && IsInstructionsPath(dest_path)) {
    return ExportInstructionsBlock(ctx, store, artifact_id, dest_path, DecodeMemoryContent,
                                   FilePlace(dest_path));
  }
  if (**kind == tcf::kKindMemory) return ExportMemory(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::kKindSkill) return ExportSkill(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::kKindTool) return ExportTool(ctx, store, artifact_id, dest_path);
  return ExportConversation(ctx, store, artifact_id, dest_path);
}

base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& context_dir) {
  const bool global = artifact.Scope == tcf::kScopeGlobal;
  if (context_dir.empty() && !global) {
    return std::unexpected(
        base::NewError("openclaw: NativePath needs a contextDir for non-global artifacts"));
  }
  const bool home = global && !HomeDir.empty();
  const std::string base_dir = home ? WorkspaceDir() : context_dir;
  if (artifact.Kind == tcf::kKindTool) {
    return std::optional(fp::Join({home ? OpenClawDir() : base_dir, "openclaw.json"}));
  }
  if (artifact.Kind == tcf::kKindSkill) {
    if (!home) return std::optional(fp::Join({base_dir, "SKILL.md"}));
    TV_ASSIGN_OR_RETURN(std::string dir, SkillDirName(artifact));
    return std::optional(fp::Join({WorkspaceDir(), "skills", dir, "SKILL.md"}));
  }
  if (artifact.Kind == tcf::kKindMemory) {
    // Every project's memory is a section of the workspace's MEMORY.md.
    if (artifact.Scope == tcf::kScopeProject && !HomeDir.empty()) {
      return std::optional(SharedMemoryPath());
    }
    if (IsDailyNoteFilename(artifact.Name)) {
      return std::optional(fp::Join({base_dir, "memory", artifact.Name}));
    }
    // The user's instructions (Claude Code's CLAUDE.md, Codex's and Kilo's AGENTS.md) go into
    // the workspace file OpenClaw loads, its AGENTS.md, as that file's instructions block. The
    // workspace's CLAUDE.md, where earlier releases of this system wrote them, is still read but
    // never written.
    const bool instructions = artifact.Name == "AGENTS.md" || artifact.Name == "CLAUDE.md";
    if (instructions && home) return std::optional(InstructionsPath());
    if (instructions || artifact.Name == "DREAMS.md") {
      return std::optional(fp::Join({base_dir, artifact.Name}));
    }
    return std::optional(fp::Join({base_dir, "MEMORY.md"}));
  }
  if (artifact.Kind == tcf::kKindConversation) {
    // The name travels from other agents and devices: it names the file only when it is one
    // plain component ending in ".jsonl".
    if (artifact.Name.empty()) return std::optional(fp::Join({base_dir, "session.jsonl"}));
    const bool usable = artifact.Name.size() > 6 && artifact.Name.ends_with(".jsonl") &&
                        !safepath::ValidateCreatedNativeComponent(artifact.Name);
    return std::optional(
        fp::Join({base_dir, usable ? artifact.Name : artifact.ArtifactID + ".jsonl"}));
  }
  return std::optional<std::string>();
}

std::optional<MemoryRole> Adapter::MemoryRoleOf(const std::string& path) const {
  const std::string ws = WorkspaceDir();
  if (ws.empty() || !path.starts_with(ws + "/")) return std::nullopt;
  const std::string rel = path.substr(ws.size() + 1);
  // OpenClaw's setup writes the workspace AGENTS.md (its bootstrap instructions to itself) and
  // reads it back in every session. Only its instructions block is read or written here, and
  // that holds the user's instructions to all agents; the template around it stays OpenClaw's.
  if (rel == "AGENTS.md" || rel == "CLAUDE.md") return MemoryRole::kInstructions;
  if (rel == "MEMORY.md" || rel == "DREAMS.md") return MemoryRole::kMemoryLog;
  if (fp::Dir(rel) == "memory" && IsDailyNoteFilename(fp::Base(rel))) return MemoryRole::kMemoryLog;
  return std::nullopt;
}

bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::kKindMemory) return format == tcf::kFormatMarkdown;
  if (kind == tcf::kKindSkill) return format == tcf::kFormatSkillMD;
  if (kind == tcf::kKindTool) return format == tcf::kFormatMCPV1;
  if (kind == tcf::kKindConversation) {
    // Conversations are accepted in OpenClaw's own session format and in two others, while each
    // other kind has exactly one.
    return format == tcf::kFormatOpenClawSessionJSONL || format == tcf::kFormatConversationV1 ||
           format == tcf::kFormatConversationDeltaV1;
  }
  return false;
}

}  // namespace torvelin::adapter::openclaw
