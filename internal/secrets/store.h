#pragma once
// The secret store: small secret values in a folder of their own, outside the canonical store, so
// that no secret value ends up in an artifact, an event or another agent's shared settings.
//
// Layout under the root R (names used exactly as passed):
// - R/<artifact ID>/<key>: one per-artifact value (the bytes as passed, nothing more);
// - R/<name>: one named ("global") value;
// - R/.meta/<name>.json: the Meta sidecar of a name;
// - R/<artifact ID>/.secret-<24 hex>: a GetOrCreate staging file, removed unless installed;
// - <parent of R>/logs: the audit log and its lock (audit_log.h).
// The bundle export and restore read and write this layout directly, so it is an interface of its
// own. Value files and sidecars are owner-only (0600), folders 0700.
//
// Every operation that reads, writes or deletes a value, and the sync toggle, ends by appending
// one record to the audit log; the value itself is never written there. A record that cannot be
// written fails the operation (the failure wraps ErrAuditNotRecorded), so a read or a change never
// goes unrecorded without the caller knowing.
//
// Store is a plain value: nothing is cached, every Store on a root sees the same entries, and any
// number of threads and processes may use one root at once (replacing writes are atomic; only
// GetOrCreate coordinates, through a no-replace install).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"

namespace torvelin::secrets {

// The most GetOrCreate stores or accepts, in bytes.
inline constexpr size_t kMaxGetOrCreateBytes = 8192;

// One per-artifact entry as listed by ListAll.
struct Pair {
  std::string ArtifactID;
  std::string Key;
  friend bool operator==(const Pair&, const Pair&) = default;
};

// ListAll lists the sidecar folder like an artifact's, one pair per name's sidecar
// (".meta", "<name>.json"): the store's own record about a secret, not a secret.
inline bool IsSidecarPair(const Pair& p) {
  return p.ArtifactID == ".meta" && p.Key.ends_with(".json");
}

// The sidecar of a name.
struct Meta {
  std::string Name;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::vector<std::string> UsedByTools;  // sorted in byte order, no repeats
  bool SyncEnabled = false;              // whether the named value may travel in bundles

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &Meta::Name), Field("createdAt", &Meta::CreatedAt),
                      Field("updatedAt", &Meta::UpdatedAt),
                      Field("usedByTools", &Meta::UsedByTools, base::kOmitEmpty),
                      Field("syncEnabled", &Meta::SyncEnabled)};
  }
};

inline const base::Error ErrEmptyKeyName = base::NewError("secrets: empty key name");
inline const base::Error ErrEmptyArtifactID = base::NewError("secrets: empty artifact ID");
inline const base::Error ErrCallbacksRequired =
    base::NewError("secrets: generate and validate callbacks are required");
inline const base::Error ErrStoredSecretExceedsLimit =
    base::NewError("secrets: stored secret exceeds limit");
inline const base::Error ErrStoredSecretNotCanonical =
    base::NewError("secrets: stored secret is not canonical");
inline const base::Error ErrGeneratedSecretExceedsLimit =
    base::NewError("secrets: generated secret exceeds limit");
inline const base::Error ErrStagedSecretValidation =
    base::NewError("secrets: staged secret validation failed");
// A value file that is a link, has more than one name, belongs to another user or grants access
// to group or others is refused, never read.
inline const base::Error ErrUnsafeSecretFile =
    base::NewError("secrets: secret file is not an owner-only regular file");
// The operation's audit record could not be appended.
inline const base::Error ErrAuditNotRecorded = base::NewError("secrets: audit record not written");

// GetOrCreate's callbacks: generate gives a new value; validate gives the canonical form of a
// value (and must give a canonical value back unchanged).
using GenerateFunc = std::function<base::Result<std::string>()>;
using ValidateFunc = std::function<base::Result<std::string>(std::string_view)>;

struct GetOrCreateResult {
  std::string Value;
  bool Created = false;
};

class Store {
 public:
  Store() = default;
  explicit Store(std::string root) : Root(std::move(root)) {}

  // Absolute path of the root folder. With an empty Root no audit record is written and
  // MaintainAuditLog does nothing.
  std::string Root;

  // Makes sure the root exists and is owner-private (created, or repaired when owned).
  [[nodiscard]] base::Error Init() const;

  [[nodiscard]] base::Error Put(std::string_view artifact_id, std::string_view key,
                                std::string_view value) const;
  base::Result<std::string> Get(std::string_view artifact_id, std::string_view key) const;
  // A missing value fails with a cause that tests as base::ErrNotExist.
  [[nodiscard]] base::Error Delete(std::string_view artifact_id, std::string_view key) const;
  // Removes the artifact's folder with everything in it; a missing folder is success.
  [[nodiscard]] base::Error DeleteForArtifact(std::string_view artifact_id) const;
  // The names of the artifact's entries that are not folders, in byte order; none for a missing
  // folder.
  base::Result<std::vector<std::string>> ListForArtifact(std::string_view artifact_id) const;
  base::Result<std::vector<Pair>> ListAll() const;
  // The value under (artifact ID, key), creating it once across threads and processes: every
  // caller gets the same value and created is true for exactly one of them.
  base::Result<GetOrCreateResult> GetOrCreate(std::string_view artifact_id, std::string_view key,
                                              const GenerateFunc& generate,
                                              const ValidateFunc& validate) const;

  [[nodiscard]] base::Error PutGlobal(std::string_view name, std::string_view value) const;
  [[nodiscard]] base::Error RotateGlobal(std::string_view name, std::string_view value) const;
  base::Result<std::string> GetGlobal(std::string_view name) const;
  [[nodiscard]] base::Error DeleteGlobal(std::string_view name) const;
  base::Result<std::vector<std::string>> ListGlobal() const;

  base::Result<Meta> ReadMeta(std::string_view name) const;
  [[nodiscard]] base::Error SetSyncEnabled(std::string_view name, bool enabled) const;
  [[nodiscard]] base::Error AddUsedByTool(std::string_view name, std::string_view tool_id) const;
  [[nodiscard]] base::Error RemoveUsedByTool(std::string_view name, std::string_view tool_id) const;
  // RemoveUsedByTool, then removes the sidecar once no tool uses the name, sync is off and no
  // named value exists (and the ".meta" folder when that emptied it).
  [[nodiscard]] base::Error UnlinkToolSecret(std::string_view name, std::string_view tool_id) const;

  // Cleans redundant archives, prunes old archives and leftovers and rotates a full live log.
  [[nodiscard]] base::Error MaintainAuditLog() const;

 private:
  std::string PathOf(std::string_view rel) const;
  base::Error WriteMeta(std::string_view name, const Meta& meta) const;
  base::Error WriteGlobal(std::string_view op, std::string_view name, std::string_view value) const;
  // Appends the audit record of an operation and gives the operation's outcome, or the audit
  // failure when the record could not be written.
  base::Error Audited(std::string_view op, std::string_view scope, std::string_view ref,
                      base::Error outcome) const;
  base::Result<GetOrCreateResult> GetOrCreateUnaudited(std::string_view artifact_id,
                                                       std::string_view key,
                                                       const GenerateFunc& generate,
                                                       const ValidateFunc& validate) const;
};

// The naming rules, checked before any file is touched.
[[nodiscard]] base::Error ValidateKey(std::string_view key);
[[nodiscard]] base::Error ValidateArtifactID(std::string_view id);
[[nodiscard]] base::Error ValidateName(std::string_view name);

}  // namespace torvelin::secrets
