/*
 * Connects a Hermes home folder to the artifact store: it locates the folder, names the paths to
 * watch, and routes files and artifacts to the importer or exporter of their kind. Import chooses
 * the route by basename alone, Export by the kind the store holds under the ID, and NativePath
 * turns kind, scope and name into a destination path. The Hermes paths used here hang off HomeDir
 * through HermesDir, which is empty when HomeDir is, so the methods that join onto it test for
 * that first. Import, Capabilities and WatchedRoots draw on the name tables at the top.
 */
#include <sys/stat.h>

#include "internal/adapter/discovery_probe.h"
#include "internal/adapter/errors.h"
#include "internal/adapter/hermes/hermes.h"
#include "internal/adapter/host_defaults.h"
#include "internal/adapter/skill.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/secrets/adapter_views.h"
#include "internal/tcf/core/store.h"

namespace torvelin::adapter::hermes {
namespace fp = base::filepath;

namespace {

// An empty path, a missing one and one that cannot be examined all count as no directory. stat
// follows symbolic links, so a link to a directory passes.
bool IsDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr const char* kMemoryNames[] = {"SOUL.md", "USER.md", "AGENTS.md", "MEMORY.md"};
constexpr const char* kToolNames[] = {"config.yaml", "hermes.yaml", "hermes.yml"};

// Compares contents exactly and with case: "memory.md" does not match "MEMORY.md".
bool OneOf(std::string_view name, const auto& names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Adapter> Adapter::New() {
  auto a = std::make_unique<Adapter>();
  a->HomeDir = DefaultHomeDir();
  a->device_id_.Set(DefaultHostName());
  // Built from HomeDir, so HomeDir has to be set before this step.
  a->SecretsStore = secrets::HomeAdapterViews(a->HomeDir);
  return a;
}

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::DeviceID() const { return device_id_.Get(); }

std::string Adapter::HermesDir() const {
  return HomeDir.empty() ? "" : fp::Join({HomeDir, ".hermes"});
}

// With HomeDir "/home/u" this is "/home/u/.hermes/memories/MEMORY.md". Without the test for an
// empty HomeDir the join would produce a path that has nothing to do with a home folder.
std::string Adapter::SharedMemoryPath() const {
  return HomeDir.empty() ? "" : fp::Join({HermesDir(), "memories", "MEMORY.md"});
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = kAgentName;
  c.Surfaces = {kSurfaceCLI};
  c.Artifacts = {true, true, true, true};
  c.Tools = {kToolKindMCPServer};
  // Spelled out by hand, not built from kMemoryNames and kToolNames: a name added to those tables
  // has to be added here as well.
  c.NativeBasenames = {"MEMORY.md", "USER.md",     "AGENTS.md",   "SOUL.md",
                       "SKILL.md",  "config.yaml", "hermes.yaml", "hermes.yml"};
  for (const char* n : kMemoryNames) c.BasenameToKind[n] = tcf::kKindMemory;
  c.BasenameToKind["SKILL.md"] = tcf::kKindSkill;
  for (const char* n : kToolNames) c.BasenameToKind[n] = tcf::kKindTool;
  c.NotesURL = "docs/adapters/hermes.md";
  return c;
}

base::Result<Discovery> Adapter::Discover() {
  return ProbeGlobalRootWithInstallSignals(HomeDir, ".hermes",
                                           {"auth.json", ".install_method", "SOUL.md"}, {"hermes"});
}

// Starts from a copy so that what discovery filled in besides the four path lists is kept, then
// rebuilds those lists from the roots found.
Discovery Adapter::WatchedRoots(const Discovery& discovered) {
  Discovery out = discovered;
  out.GlobalRoots.clear();
  out.RecursiveRoots.clear();
  out.MetadataRoots.clear();
  out.WatchFiles.clear();
  for (const std::string& root : discovered.GlobalRoots) {
    // The folder is tested at the time of the call, so one made afterwards appears only when the
    // roots are computed again.
    if (std::string memories = fp::Join({root, "memories"}); IsDir(memories)) {
      out.GlobalRoots.push_back(memories);
    }
    // Watched whether or not it exists yet: a skill made later is carried too.
    out.RecursiveRoots.push_back(fp::Join({root, "skills"}));
    // These files are listed without a test for existence. They sit directly in the root, which
    // itself is not among the watched roots.
    out.WatchFiles.push_back(fp::Join({root, "SOUL.md"}));
    for (const char* n : kToolNames) out.WatchFiles.push_back(fp::Join({root, n}));
  }
  return out;
}

std::string Adapter::InferScope(const std::string& path) const {
  return ScopeBelowAgentFolder(HermesDir(), path);
}

agentfile::Place Adapter::FilePlace(const std::string& path) const {
  return PlaceBelowAgentFolder(HomeDir, HermesDir(), Registry, path);
}

// Both callbacks capture this, so the returned arguments must not be used after the adapter is
// gone.
ProvenanceArgs Adapter::OpaqueParams() const {
  return AdapterProvenance(
      DeviceID(), kAgentName, kAdapterVersion,
      [this](const std::string& path) { return InferScope(path); },
      [this](const std::string& file) { return FilePlace(file); }, Registry);
}

// The exact names are tried before the extension, and the folder plays no part: a config.yaml is
// taken for a tool file wherever it lies.
base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  const std::string base_name = fp::Base(path);
  if (OneOf(base_name, kMemoryNames)) return ImportMemory(ctx, store, path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (OneOf(base_name, kToolNames)) return ImportTool(ctx, store, path);
  // A database is known by its extension, whatever its name. The mark 0 asks for sessions from the
  // beginning instead of those after an earlier import.
  if (fp::Ext(base_name) == ".db") return ImportConversationsFromDB(ctx, store, path, 0);
  return std::unexpected(base::Errorf(
      "hermes: unrecognized filename {} (expected MEMORY.md, USER.md, AGENTS.md, SOUL.md, "
      "SKILL.md, config.yaml, or *.db): {}",
      base::Quote(base_name), base::W(ErrFileNotHandled)));
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  auto kind = ArtifactKindOf(
      store, artifact_id,
      {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool, tcf::kKindConversation}, "hermes");
  if (!kind) return kind.error();
  // Two failures are kept apart: an error above means the lookup itself failed, an empty value
  // here means the ID is held under none of the four kinds.
  if (!kind->has_value()) {
    return base::Errorf("hermes: artifact {} not found as memory, skill, tool, or conversation",
                        artifact_id);
  }
  if (**kind == tcf::kKindMemory) return ExportMemory(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::kKindSkill) return ExportSkill(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::kKindTool) return ExportTool(ctx, store, artifact_id, dest_path);
  return ExportConversationsToDB(ctx, store, artifact_id, dest_path);
}

// For example, a global skill goes to skills/torvelin/<dir>/SKILL.md in the Hermes folder, a
// project skill to SKILL.md in context_dir.
base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& context_dir) {
  const bool global = artifact.Scope == tcf::kScopeGlobal;
  if (context_dir.empty() && !global) {
    return std::unexpected(
        base::NewError("hermes: NativePath needs a contextDir for non-global artifacts"));
  }
  const std::string hermes = HermesDir();
  // True when the artifact is global and the Hermes folder is known. In the other cases the paths
  // for tools, skills and named memory files fall back to context_dir.
  const bool home = global && !hermes.empty();
  const std::string memories = hermes.empty() ? "" : fp::Join({hermes, "memories"});
  if (artifact.Kind == tcf::kKindTool) {
    return std::optional(fp::Join({home ? hermes : context_dir, "config.yaml"}));
  }
  if (artifact.Kind == tcf::kKindSkill) {
    if (!home) return std::optional(fp::Join({context_dir, "SKILL.md"}));
    TV_ASSIGN_OR_RETURN(std::string dir, SkillDirName(artifact));
    return std::optional(fp::Join({hermes, "skills", "torvelin", dir, "SKILL.md"}));
  }
  if (artifact.Kind == tcf::kKindMemory) {
    // Every project's memory is a section of the one global MEMORY.md.
    if (artifact.Scope == tcf::kScopeProject && !hermes.empty()) {
      return std::optional(fp::Join({memories, "MEMORY.md"}));
    }
    // Tested after the project case: with a Hermes folder known, a project artifact named SOUL.md
    // has already been sent to MEMORY.md. For a global one the file lies beside the memories
    // folder, not in it.
    if (artifact.Name == "SOUL.md") {
      return std::optional(fp::Join({home ? hermes : context_dir, "SOUL.md"}));
    }
    const std::string base_dir = home ? memories : context_dir;
    if (artifact.Name == "USER.md" || artifact.Name == "AGENTS.md") {
      return std::optional(fp::Join({base_dir, artifact.Name}));
    }
    // Any other memory name ends in MEMORY.md, so artifacts of different names can share this one
    // path.
    return std::optional(fp::Join({base_dir, "MEMORY.md"}));
  }
  // Scope does not matter here, but a non-global conversation without a context_dir was already
  // refused at the top.
  if (artifact.Kind == tcf::kKindConversation && !hermes.empty()) {
    return std::optional(fp::Join({hermes, "state.db"}));
  }
  // A success without a path: the artifact has no native place, which callers must tell apart from
  // an error.
  return std::optional<std::string>();
}

// Paths are compared as plain strings, so the argument has to be spelled as the joins here spell
// it. A relative path to the same file gets no role.
std::optional<MemoryRole> Adapter::MemoryRoleOf(const std::string& path) const {
  const std::string hermes = HermesDir();
  if (hermes.empty()) return std::nullopt;
  if (path == fp::Join({hermes, "SOUL.md"})) return MemoryRole::kPersona;
  const std::string memories = fp::Join({hermes, "memories"});
  // MEMORY.md and USER.md are written by Hermes' memory tool (its notes and what it learnt of the
  // user). Hermes reads no AGENTS.md from there: that file is left to whoever put it there.
  if (path == fp::Join({memories, "MEMORY.md"}) || path == fp::Join({memories, "USER.md"})) {
    return MemoryRole::kMemoryLog;
  }
  if (path == fp::Join({memories, "AGENTS.md"})) return MemoryRole::kAgentOwn;
  return std::nullopt;
}

bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::kKindMemory) return format == tcf::kFormatMarkdown;
  if (kind == tcf::kKindSkill) return format == tcf::kFormatSkillMD;
  if (kind == tcf::kKindTool) return format == tcf::kFormatMCPV1;
  if (kind == tcf::kKindConversation) {
    // Deltas are accepted because export folds the log into one payload before decoding it;
    // DecodeAnyConversationFormat itself refuses them.
    return format == tcf::kFormatHermesSessionV1 || format == tcf::kFormatConversationV1 ||
           format == tcf::kFormatConversationDeltaV1;
  }
  return false;
}

}  // namespace torvelin::adapter::hermes
