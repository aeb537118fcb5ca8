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

bool isDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr const char* kMemoryNames[] = {"SOUL.md", "USER.md", "AGENTS.md", "MEMORY.md"};
constexpr const char* kToolNames[] = {"config.yaml", "hermes.yaml", "hermes.yml"};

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
  if (!a->HomeDir.empty()) {
    secrets::Store store(fp::Join({a->HomeDir, ".torvelin", "secrets"}));
    (void)store.Init();  // a failure shows on first use of the store
    a->SecretsStore = std::make_shared<secrets::AdapterViews>(std::move(store));
  }
  return a;
}

void Adapter::SetDeviceID(const std::string& device_id) { device_id_.Set(device_id); }

std::string Adapter::deviceID() const { return device_id_.Get(); }

std::string Adapter::HermesDir() const {
  return HomeDir.empty() ? "" : fp::Join({HomeDir, ".hermes"});
}

std::string Adapter::SharedMemoryPath() const {
  return HomeDir.empty() ? "" : fp::Join({HermesDir(), "memories", "MEMORY.md"});
}

adapter::Capabilities Adapter::Capabilities() const {
  adapter::Capabilities c;
  c.Name = AgentName;
  c.Surfaces = {SurfaceCLI};
  c.Artifacts = {true, true, true, true};
  c.Tools = {ToolKindMCPServer};
  c.NativeBasenames = {"MEMORY.md", "USER.md",     "AGENTS.md",   "SOUL.md",
                       "SKILL.md",  "config.yaml", "hermes.yaml", "hermes.yml"};
  for (const char* n : kMemoryNames) c.BasenameToKind[n] = tcf::KindMemory;
  c.BasenameToKind["SKILL.md"] = tcf::KindSkill;
  for (const char* n : kToolNames) c.BasenameToKind[n] = tcf::KindTool;
  c.NotesURL = "docs/adapters/hermes.md";
  return c;
}

base::Result<Discovery> Adapter::Discover() {
  return ProbeGlobalRootWithInstallSignals(HomeDir, ".hermes",
                                           {"auth.json", ".install_method", "SOUL.md"}, {"hermes"});
}

Discovery Adapter::WatchedRoots(const Discovery& discovered) {
  Discovery out = discovered;
  out.GlobalRoots.clear();
  out.RecursiveRoots.clear();
  out.MetadataRoots.clear();
  out.WatchFiles.clear();
  for (const std::string& root : discovered.GlobalRoots) {
    if (std::string memories = fp::Join({root, "memories"}); isDir(memories)) {
      out.GlobalRoots.push_back(memories);
    }
    if (std::string skills = fp::Join({root, "skills"}); isDir(skills)) {
      out.RecursiveRoots.push_back(skills);
    }
    out.WatchFiles.push_back(fp::Join({root, "SOUL.md"}));
    for (const char* n : kToolNames) out.WatchFiles.push_back(fp::Join({root, n}));
  }
  return out;
}

std::string Adapter::inferScope(const std::string& path) const {
  if (HomeDir.empty()) return tcf::ScopeProject;
  return path.starts_with(HermesDir() + "/") ? tcf::ScopeGlobal : tcf::ScopeProject;
}

agentfile::Place Adapter::filePlace(const std::string& path) const {
  auto abs = fp::Abs(path);
  const std::string p = abs ? fp::Clean(*abs) : path;
  if (inferScope(p) == tcf::ScopeGlobal) return GlobalFilePlace(HomeDir, p, HermesDir());
  return ProjectFilePlace(HomeDir, p, Registry);
}

ProvenanceArgs Adapter::opaqueParams() const {
  ProvenanceArgs p;
  p.DeviceID = deviceID();
  p.AgentName = AgentName;
  p.AdapterVersion = AdapterVersion;
  p.InferScope = [this](const std::string& path) { return inferScope(path); };
  p.InferProject = DefaultInferProject;
  p.Registry = Registry;
  p.FilePlace = [this](const std::string& file) { return filePlace(file); };
  return p;
}

base::Result<std::vector<std::string>> Adapter::Import(const base::Context& ctx, tcf::Store& store,
                                                       const std::string& path) {
  const std::string base_name = fp::Base(path);
  if (OneOf(base_name, kMemoryNames)) return ImportMemory(ctx, store, path);
  if (base_name == "SKILL.md") return ImportSkill(ctx, store, path);
  if (OneOf(base_name, kToolNames)) return ImportTool(ctx, store, path);
  if (fp::Ext(base_name) == ".db") return ImportConversationsFromDB(ctx, store, path, 0);
  return std::unexpected(base::Errorf(
      "hermes: unrecognized filename {} (expected MEMORY.md, USER.md, AGENTS.md, SOUL.md, "
      "SKILL.md, config.yaml, or *.db): {}",
      base::Quote(base_name), base::W(ErrFileNotHandled)));
}

base::Error Adapter::Export(const base::Context& ctx, tcf::Store& store,
                            const std::string& artifact_id, const std::string& dest_path) {
  auto kind = ArtifactKindOf(
      store, artifact_id, {tcf::KindMemory, tcf::KindSkill, tcf::KindTool, tcf::KindConversation},
      "hermes");
  if (!kind) return kind.error();
  if (!kind->has_value()) {
    return base::Errorf("hermes: artifact {} not found as memory, skill, tool, or conversation",
                        artifact_id);
  }
  if (**kind == tcf::KindMemory) return ExportMemory(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::KindSkill) return ExportSkill(ctx, store, artifact_id, dest_path);
  if (**kind == tcf::KindTool) return ExportTool(ctx, store, artifact_id, dest_path);
  return ExportConversationsToDB(ctx, store, artifact_id, dest_path);
}

base::Result<std::optional<std::string>> Adapter::NativePath(const tcf::Artifact& artifact,
                                                             const std::string& context_dir) {
  const bool global = artifact.Scope == tcf::ScopeGlobal;
  if (context_dir.empty() && !global) {
    return std::unexpected(
        base::NewError("hermes: NativePath needs a contextDir for non-global artifacts"));
  }
  const std::string hermes = HermesDir();
  const bool home = global && !hermes.empty();
  const std::string memories = hermes.empty() ? "" : fp::Join({hermes, "memories"});
  if (artifact.Kind == tcf::KindTool) {
    return std::optional(fp::Join({home ? hermes : context_dir, "config.yaml"}));
  }
  if (artifact.Kind == tcf::KindSkill) {
    if (!home) return std::optional(fp::Join({context_dir, "SKILL.md"}));
    TV_ASSIGN_OR_RETURN(std::string dir, SkillDirName(artifact));
    return std::optional(fp::Join({hermes, "skills", "torvelin", dir, "SKILL.md"}));
  }
  if (artifact.Kind == tcf::KindMemory) {
    // Every project's memory is a section of the one global MEMORY.md.
    if (artifact.Scope == tcf::ScopeProject && !hermes.empty()) {
      return std::optional(fp::Join({memories, "MEMORY.md"}));
    }
    if (artifact.Name == "SOUL.md") {
      return std::optional(fp::Join({home ? hermes : context_dir, "SOUL.md"}));
    }
    const std::string base_dir = home ? memories : context_dir;
    if (artifact.Name == "USER.md" || artifact.Name == "AGENTS.md") {
      return std::optional(fp::Join({base_dir, artifact.Name}));
    }
    return std::optional(fp::Join({base_dir, "MEMORY.md"}));
  }
  if (artifact.Kind == tcf::KindConversation && !hermes.empty()) {
    return std::optional(fp::Join({hermes, "state.db"}));
  }
  return std::optional<std::string>();
}

bool Adapter::HandlesFormat(const tcf::Kind& kind, const std::string& format) {
  if (kind == tcf::KindMemory) return format == tcf::FormatMarkdown;
  if (kind == tcf::KindSkill) return format == tcf::FormatSkillMD;
  if (kind == tcf::KindTool) return format == tcf::FormatMCPV1;
  if (kind == tcf::KindConversation) {
    return format == tcf::FormatHermesSessionV1 || format == tcf::FormatConversationV1 ||
           format == tcf::FormatConversationDeltaV1;
  }
  return false;
}

}  // namespace torvelin::adapter::hermes
