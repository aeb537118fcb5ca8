/*
 * Connects the doctor report to the conflict, secret and project stores through callbacks that
 * turn a store's listing into the pairs or the count the report prints. ListConflictRecords is the
 * step below the conflict count and returns the full records. The conflict and project lookups
 * first test whether their store exists and treat a missing one as empty.
 */
#include "cmd/torvelin/doctor_services.h"

#include <sys/stat.h>

#include <memory>

#include "internal/conflicts/conflicts.h"
#include "internal/pending/pending.h"
#include "internal/project/registry.h"
#include "internal/secrets/store.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A missing root gives an empty list and not an error; the test comes before the store is
// constructed.
base::Result<std::vector<StatusConflict>> ListConflictRecords(const std::string& root) {
  std::vector<StatusConflict> out;
  if (!Exists(root)) return out;
  conflicts::Store store(root);
  TV_ASSIGN_OR_RETURN(std::vector<conflicts::Conflict> records, store.List());
  for (const auto& c : records) {
    StatusConflict sc{c.ArtifactID, c.Kind, {}};
    for (const auto& h : c.Heads) {
      sc.Heads.push_back(
          {h.SourceAgent, h.EventID, h.ContentSHA256, h.AbsTimestamp, h.PayloadPreview});
    }
    out.push_back(std::move(sc));
  }
  return out;
}

DoctorServices ProgramDoctorServices() {
  DoctorServices s;
  s.CountConflicts = [](const std::string& root) -> base::Result<std::int64_t> {
    TV_ASSIGN_OR_RETURN(std::vector<StatusConflict> listed, ListConflictRecords(root));
    return static_cast<std::int64_t>(listed.size());
  };
  s.ListSecrets = [](const std::string& root)
      -> base::Result<std::vector<std::pair<std::string, std::string>>> {
    // Listing reads names only; a missing root lists nothing and is not created.
    TV_ASSIGN_OR_RETURN(std::vector<secrets::Pair> pairs, secrets::Store(root).ListAll());
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(pairs.size());
    for (auto& p : pairs) {
      // Sidecar pairs are left out of the list. Moving from p is fine because pairs is not used
      // again.
      if (!secrets::IsSidecarPair(p)) out.emplace_back(std::move(p.ArtifactID), std::move(p.Key));
    }
    return out;
  };
  s.CountPendingProjects = [](const std::string& store_root,
                              const std::string& registry_path) -> base::Result<std::int64_t> {
    // A report must not create what it looks at: no store means no pending projects, and the
    // registry is opened only when its file is there (opening makes its folder).
    if (!Exists(store_root)) return std::int64_t{0};
    // Stays null when there is no registry file, and pending::List then gets a null pointer.
    std::unique_ptr<project::Registry> registry;
    if (Exists(registry_path)) {
      TV_ASSIGN_OR_RETURN(registry, project::NewRegistry(registry_path));
    }
    tcf::Store store(store_root);
    TV_ASSIGN_OR_RETURN(std::vector<pending::Project> projects,
                        pending::List(&store, registry.get()));
    return static_cast<std::int64_t>(projects.size());
  };
  return s;
}

}  // namespace torvelin::cli
