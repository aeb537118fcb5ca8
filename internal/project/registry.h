#pragma once
// A process's view of the project registry file and the only code that changes it.
//
// Every process opens its own Registry on projects.json; processes (and several objects in one
// process) exclude each other through projects.json.lock, and every change is made against a
// fresh read of the file. An object refuses file content that cannot have come from a legitimate
// sequence of changes after what it has already seen (revision rollback, a resurrected revoked
// ID, an authorization generation that went back) and is then unavailable, authorising nothing,
// until the file is acceptable again.
//
// Lock order: op_mu_, then the lock file, then mu_.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/project/registry_file.h"

namespace torvelin::project {

// Wrapped into AddOrUpdate's refusal to move a registration away from a directory that still
// exists with its recorded identity.
extern const base::Error ErrLocationDisplacementRefused;  // "location displacement refused"

// Whether a registration may bring back an ID that was removed. Only the user's own command
// (project add, link or init, the dashboard's create, approve and link) reinstates: the entry
// replaces the tombstone at a generation above it, so nothing stamped before the removal is
// authorised again. Everything the daemon registers by itself refuses.
enum class Revoked { kRefuse, kReinstate };

struct RegistryOptions {
  // How long a load or change waits for the lock file.
  base::Duration LockTimeout = std::chrono::seconds(30);
  // Stamps tombstones; the real clock when null.
  base::Clock* Clock = nullptr;
};

class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Canonicalises path, prepares its directory (0700, owner-private) and loads the file; no object
  // when the first load fails.
  static base::Result<std::unique_ptr<Registry>> New(const std::string& path,
                                                     RegistryOptions options = {});

  // Re-reads the file under the lock; replaces the in-memory state when the change is acceptable,
  // else makes the registry unavailable.
  [[nodiscard]] base::Error Reload();

  std::uint64_t Revision() const;
  bool Available() const;
  // Whether id is a valid project at exactly that generation.
  bool IsAuthorized(const std::string& id, std::uint64_t generation) const;
  // Valid entries, sorted by ID; empty while unavailable.
  std::vector<Entry> List() const;
  // Every entry, sorted by ID, also while unavailable.
  std::vector<Entry> ListAll() const;
  std::vector<Tombstone> Tombstones() const;
  // The valid entry with that ID.
  std::optional<Entry> Get(const std::string& id) const;
  // The valid entry whose path is that directory.
  std::optional<Entry> FindByPath(const std::string& dir) const;

  [[nodiscard]] base::Error Add(Entry e, Revoked revoked = Revoked::kRefuse);
  [[nodiscard]] base::Error Update(Entry e);
  [[nodiscard]] base::Error AddOrUpdate(Entry e, Revoked revoked = Revoked::kRefuse);
  [[nodiscard]] base::Error RefreshAgents(const std::string& dir,
                                          const std::vector<std::string>& agents);
  [[nodiscard]] base::Error Remove(const std::string& id);

  const std::string& Path() const { return path_; }

 private:
  Registry(std::string path, RegistryOptions options);

  std::vector<Entry> Entries(bool all) const;
  [[nodiscard]] base::Error Mutate(const std::function<base::Error(RegistryState&)>& change);
  void MarkUnavailable();
  base::Time Now() const;

  const std::string path_;
  const RegistryOptions options_;
  std::mutex op_mu_;
  mutable std::shared_mutex mu_;
  RegistryState state_;
  RegistryFileMemo file_memo_;  // guarded by op_mu_
  std::uint64_t high_water_ = 0;
  bool available_ = false;
  bool initialized_ = false;
};

// The named form of the constructor.
inline base::Result<std::unique_ptr<Registry>> NewRegistry(const std::string& path,
                                                           RegistryOptions options = {}) {
  return Registry::New(path, options);
}

namespace internal {
// Whether any authorization-relevant field differs.
bool AuthorizationChanged(const Entry& a, const Entry& b);
// The rules for a state another process wrote, and for a change this object makes.
[[nodiscard]] base::Error ValidateExternalRegistryTransition(const RegistryState& old_state,
                                                             const RegistryState& new_state);
[[nodiscard]] base::Error ValidateRegistryTransition(const RegistryState& before,
                                                     const RegistryState& after);
}  // namespace internal

}  // namespace torvelin::project
