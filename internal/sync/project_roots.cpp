// Where the agents keep a project's files below the project folder, and who owns such a file.

#include <sys/stat.h>

#include "internal/base/paths.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kProbeName = "probe";

// A project artifact of kind whose source would be source_path, as the adapters' NativePath sees
// it (SkillDirName takes a skill's folder from its source path, else from its name).
tcf::Artifact ProbeArtifact(std::string_view kind, const std::string& project_dir,
                            const std::string& source_path) {
  tcf::Artifact a;
  a.Kind = std::string(kind);
  a.Scope = tcf::kScopeProject;
  a.Name = std::string(kProbeName);
  a.SourcePath = source_path;
  a.Project = project::ProjectInfo{"", project_dir, "", false};
  return a;
}

bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir == "/" || path[dir.size()] == '/');
}

// How many folders above a project's file its project folder can lie:
// <p>/.agents/skills/x/SKILL.md.
constexpr int kProjectFileDepth = 4;

}  // namespace

std::vector<ProjectNativeRoot> EngineCore::ProjectNativeRoots(
    const std::string& project_dir) {
  std::vector<ProjectNativeRoot> out;
  const std::string p = fp::Clean(project_dir);
  auto add = [&](std::string dir, bool tree) {
    if (!Below(dir, p)) return;
    for (auto& r : out) {
      if (r.Dir == dir) {
        r.Tree = r.Tree || tree;
        return;
      }
    }
    out.push_back({std::move(dir), tree});
  };
  for (const auto& ad : cfg_.Adapters) {
    for (std::string_view kind : {tcf::kKindMemory, tcf::kKindSkill, tcf::kKindTool}) {
      auto np = ad->NativePath(ProbeArtifact(kind, p, ""), p);
      if (!np || !np->has_value()) continue;
      std::string dir = fp::Dir(fp::Clean(**np));
      // A skill lives in a folder of its own inside the skills folder, which is watched whole.
      if (kind == tcf::kKindSkill) {
        add(fp::Dir(dir), true);
      } else {
        add(std::move(dir), false);
      }
    }
  }
  return out;
}

std::set<std::string> EngineCore::ProjectNativeOwners(const std::string& path) {
  std::set<std::string> owners;
  const std::string file = fp::Clean(path);
  for (const auto& ad : cfg_.Adapters) {
    std::string dir = fp::Dir(file);
    for (int depth = 0; depth < kProjectFileDepth && dir != fp::Dir(dir); ++depth) {
      bool owns = false;
      for (std::string_view kind : {tcf::kKindSkill, tcf::kKindTool, tcf::kKindMemory}) {
        auto np = ad->NativePath(ProbeArtifact(kind, dir, file), dir);
        if (np && np->has_value() && fp::Clean(**np) == file) {
          owns = true;
          break;
        }
      }
      if (owns) {
        owners.insert(ad->Name());
        break;
      }
      dir = fp::Dir(dir);
    }
  }
  return owners;
}

void Orchestrator::ScanProjectNativeRoots(const std::string& dir) {
  if (cfg_.Recursive) return;  // a scan of the folder takes its whole tree
  for (const auto& r : core_.ProjectNativeRoots(dir)) {
    struct stat st {};
    if (::stat(r.Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    (void)(r.Tree ? ScanRootRecursive(r.Dir) : ScanRoot(r.Dir));
  }
}

}  // namespace torvelin::syncd
