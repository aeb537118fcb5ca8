#pragma once
// The project registry file, projects.json ("Registry v3"): its records, the strict reader, the
// one canonical byte encoding (a file is accepted only when it is exactly that encoding), the
// rules every read and write passes, the canonical paths and directory identities it stores, the
// lock file projects.json.lock and the durable replacement of the file.
//
// Paths are compared exactly: Linux paths are case-sensitive, so two directories whose names
// differ only in letter case are two locations.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/filelock/lock.h"

namespace torvelin::project {

// The identity of a project directory as the file system reports it. On Linux the platform is
// "unix" with (st_dev, st_ino); "windows" identities are accepted in the file and validated.
struct FileIdentity {
  std::string Platform;
  std::uint64_t UnixDevice = 0;
  std::uint64_t UnixInode = 0;
  std::uint64_t VolumeSerial = 0;
  std::string WindowsFileID;  // 32 lower-case hex digits

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using F = FileIdentity;
    return std::tuple{Field("platform", &F::Platform),
                      Field("unixDevice", &F::UnixDevice, kOmitEmpty),
                      Field("unixInode", &F::UnixInode, kOmitEmpty),
                      Field("volumeSerial", &F::VolumeSerial, kOmitEmpty),
                      Field("windowsFileId", &F::WindowsFileID, kOmitEmpty)};
  }
  [[nodiscard]] base::Error Validate() const;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One registered project.
struct Entry {
  std::string ID;
  std::string Path;  // canonical physical path of the project directory
  std::string VCS;   // "git", "hg" or "none"
  bool Ephemeral = false;
  bool Inactive = false;  // never authorised; carries no file identity
  std::string DisplayName;
  std::string Scope;                     // "", "local" or "global"
  std::vector<std::string> Agents;       // sorted by bytes, unique, non-empty
  std::optional<FileIdentity> Identity;  // present exactly for active entries
  std::uint64_t AuthorizationGeneration = 0;

  // The scope, "local" when empty.
  std::string EffectiveScope() const { return Scope.empty() ? "local" : Scope; }

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using E = Entry;
    return std::tuple{Field("id", &E::ID),
                      Field("path", &E::Path),
                      Field("vcs", &E::VCS),
                      Field("ephemeral", &E::Ephemeral, kOmitEmpty),
                      Field("inactive", &E::Inactive, kOmitEmpty),
                      Field("displayName", &E::DisplayName, kOmitEmpty),
                      Field("scope", &E::Scope, kOmitEmpty),
                      Field("agents", &E::Agents, kOmitEmpty),
                      Field("fileIdentity", &E::Identity, kOmitEmpty),
                      Field("authorizationGeneration", &E::AuthorizationGeneration)};
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The permanent record of a removed project ID.
struct Tombstone {
  std::string ID;
  std::uint64_t AuthorizationGeneration = 0;  // one more than the removed entry's
  base::Time RemovedAt;                       // UTC

  static constexpr auto Fields() {
    using base::Field;
    using T = Tombstone;
    return std::tuple{Field("id", &T::ID),
                      Field("authorizationGeneration", &T::AuthorizationGeneration),
                      Field("removedAt", &T::RemovedAt)};
  }
  friend bool operator==(const Tombstone& a, const Tombstone& b) {
    return a.ID == b.ID && a.AuthorizationGeneration == b.AuthorizationGeneration &&
           a.RemovedAt.Equal(b.RemovedAt);
  }
};

// The whole content of the registry file.
struct RegistryState {
  std::string Version = "3";
  std::uint64_t Revision = 0;
  std::vector<Entry> Projects;
  std::vector<Tombstone> Tombstones;

  // The file's members (the migration plan embeds the state in this form).
  static constexpr auto Fields() {
    using base::Field;
    using S = RegistryState;
    return std::tuple{Field("version", &S::Version), Field("revision", &S::Revision),
                      Field("projects", &S::Projects),
                      Field("tombstones", &S::Tombstones, base::kOmitEmpty)};
  }

  friend bool operator==(const RegistryState&, const RegistryState&) = default;
};

// The file's largest accepted size.
inline constexpr std::int64_t kMaxRegistryBytes = 16 * 1024 * 1024;

// ---- Operations of the file ----------------------------------------------------------------

// The bytes of the registry file as a read found them, by the file's stamp, so that a read of a
// file nobody changed since takes the kept bytes instead (the daemon reloads the file once a
// second). The stamp holds the change time too, which no writer can set back; a file modified
// within kRacy of the read that kept it is read again (a write in the same tick of the file
// system's clock leaves its time as it was).
struct RegistryFileMemo {
  static constexpr std::int64_t kRacyNs = 2'000'000'000;
  std::uint64_t Dev = 0, Ino = 0;
  std::int64_t Size = -1, MtimeNs = 0, CtimeNs = 0;
  std::int64_t ReadAtNs = 0;  // the wall clock before the read
  std::string Data;
};

// The state in the file at path; the empty state (revision 0) when the file does not exist. With
// memo, the file's bytes come from it while the file's stamp is the one kept, and a read keeps
// them there; every check of the file and its bytes is made either way.
base::Result<RegistryState> ReadRegistry(const std::string& path, RegistryFileMemo* memo = nullptr);
// Validates the file's bytes against every rule, the canonical encoding included.
base::Result<RegistryState> DecodeRegistry(std::string_view data);
// The canonical bytes of a state (sorts its lists in place).
base::Result<std::string> MarshalRegistry(RegistryState& state);

// Strict JSON into a record: valid UTF-8, one value, no repeated key at any depth, no unknown key.
template <class T>
[[nodiscard]] base::Error DecodeStrictJSON(std::string_view data, T* out);

// An entry handed in by a caller, normalised: checked, path resolved, identity measured (active
// entries), agents sorted and deduplicated. The generation is left as it was.
base::Result<Entry> NormalizeEntry(Entry e);
// The persisted-entry rules of one entry read from a file.
base::Result<Entry> ValidatePersistedV3Entry(Entry e);

// The canonical physical form of an absolute path: links resolved; for a missing directory the
// path through its nearest existing ancestor (missing = true, no identity).
struct ResolvedPath {
  std::string Path;
  bool Missing = false;
  std::optional<FileIdentity> Identity;
};
base::Result<ResolvedPath> ResolveMigrationProjectPath(const std::string& path);
// The identity of the directory at path, which `prior` (a stat following links) described just
// before.
base::Result<FileIdentity> MeasureProjectIdentity(const std::string& path,
                                                  const struct stat* prior);
// True when the entry is active and its directory still carries the recorded identity.
bool CurrentEntryIdentity(const Entry& e);
bool ValidRegistryProjectID(std::string_view id);
base::Result<std::string> CanonicalRegistryPath(const std::string& path);
// The form a directory is looked up by (never stored): absolute, clean, links resolved when
// they resolve.
base::Result<std::string> CanonicalProjectPath(const std::string& path);
// Every link in p resolved (realpath(3)); a failure is a PathError that keeps errno testable
// (a missing component tests as base::ErrNotExist).
base::Result<std::string> EvalSymlinks(const std::string& p);
// The key two entries share a location by.
std::string RegistryPathKey(std::string_view path);

// The registry lock on lock_path, waiting up to timeout (tried every 10 ms).
base::Result<filelock::Lock> AcquireRegistryLock(const std::string& lock_path,
                                                 base::Duration timeout);
// Flushes the directory so a replaced file's new name survives a crash.
[[nodiscard]] base::Error SyncRegistryParent(const std::string& dir);

bool HasControl(std::string_view s);
// Sorted by bytes, empty and repeated names dropped.
std::vector<std::string> CompactStrings(std::vector<std::string> v);

// ---- Strict JSON ------------------------------------------------------------------------------

namespace internal {
// The first pass of DecodeStrictJSON: UTF-8, one value, no repeated keys, nothing after it.
[[nodiscard]] base::Error CheckStrictJSON(std::string_view data);
}  // namespace internal

template <class T>
base::Error DecodeStrictJSON(std::string_view data, T* out) {
  TV_TRY_ERR(internal::CheckStrictJSON(data));
  base::JsonReadOptions opts = base::JsonReadOptions::Strict();
  if (base::Error err = base::DecodeJson(data, out, opts)) {
    return base::Errorf("project: parse JSON: {}", base::W(err));
  }
  return {};
}

}  // namespace torvelin::project
