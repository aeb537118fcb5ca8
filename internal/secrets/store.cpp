/*
 * Keeps secrets as files below Root: a per-artifact value at <artifact>/<key>, a global value at
 * <name>, and a global secret's metadata in the JSON sidecar .meta/<name>.json. The audited
 * operations check their names, do the file work, and then hand the outcome to Audited, which logs
 * it and may turn a success into an error. Listings, metadata reads and the tool links are not
 * logged. Nothing is cached, so each call works from what is on disk at that moment.
 */
#include "internal/secrets/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/atomicfile/write_file.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/secrets/audit_log.h"
#include "internal/secrets/value_file.h"

namespace torvelin::secrets {
namespace {

using base::Errorf;
using base::W;

// Lies directly under Root among the global values, which is why ValidateName reserves the name.
constexpr std::string_view kMetaDir = ".meta";

// Makes sure that a name is a single path segment, because callers join it into paths unescaped.
// "a/b" and ".." are refused, while "a..b" passes. The null byte matters because the system calls
// take C strings and would cut the path there.
base::Error ValidateComponent(std::string_view v, std::string_view what, const base::Error& empty) {
  if (v.empty()) return empty;
  if (v.find('\0') != std::string_view::npos) {
    return base::NewError(fmt::format("secrets: invalid {} (contains null byte)", what));
  }
  if (v.find_first_of("/\\") != std::string_view::npos || v == "." || v == "..") {
    return Errorf("secrets: invalid {} {} (no slashes or relative refs)", what, base::Quote(v));
  }
  return {};
}

base::Time NowUTC() { return base::RealClock().Now().UTC(); }

// Serves both as the path relative to Root and as the reference in the audit record. The latter is
// built even from names that failed validation, so use the result as a path only after both parts
// were checked.
std::string Ref(std::string_view artifact_id, std::string_view key) {
  return fmt::format("{}/{}", artifact_id, key);
}

// lstat of a path; a missing path fails wrapping base::ErrNotExist.
base::Error Exists(const std::string& path) {
  // Because success is an empty Error, !Exists(path) means that the path is there. A dangling link
  // counts as present.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  return {};
}

// Removes a file; a missing one is success when missing_ok.
base::Error RemoveFile(const std::string& path, bool missing_ok) {
  // errno is read only after unlink has failed, since the short circuit skips it on success.
  if (::unlink(path.c_str()) == 0 || (missing_ok && errno == ENOENT)) return {};
  return base::PathError("remove", path, errno);
}

// base::MkdirAll with the refusal of a final link: the folder that values are written into must
// be a real folder, never a link that would carry them elsewhere.
base::Error MkdirReal(const std::string& path) {
  if (auto err = base::MkdirAll(path, 0700)) return err;
  auto info = platform::Lstat(path);
  if (!info) return info.error();
  if (!info->IsDir()) return base::PathError("mkdir", path, ENOTDIR);
  return {};
}

base::Error Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::PathError("chmod", path, errno);
  return {};
}

// The entries of a folder; a missing folder gives none.
base::Result<std::vector<platform::DirEntry>> ListDir(const std::string& path) {
  auto fd = platform::OpenDirPath(path);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return std::vector<platform::DirEntry>{};
    return std::unexpected(fd.error());
  }
  auto listing = platform::ReadDirFd(fd->get());
  // A listing that broke off is refused as a whole, so callers never take a partial one for
  // complete.
  if (listing.Err) return std::unexpected(listing.Err);
  return std::move(listing.Entries);
}

// Whatever is not a directory counts as a file here, links included. Sorting gives callers a
// stable order.
std::vector<std::string> FileNames(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (e.Kind != platform::NodeKind::kDirectory) names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Error ValidateKey(std::string_view key) {
  return ValidateComponent(key, "key name", ErrEmptyKeyName);
}

base::Error ValidateArtifactID(std::string_view id) {
  return ValidateComponent(id, "artifact ID", ErrEmptyArtifactID);
}

// A value named ".meta" would collide with the sidecar folder. The match is exact, so ".metadata"
// is allowed.
base::Error ValidateName(std::string_view name) {
  if (auto err = ValidateKey(name)) return err;
  if (name == kMetaDir) return Errorf("secrets: name {} is reserved", base::Quote(name));
  return {};
}

// A plain join without checks; rel must be built from validated parts.
std::string Store::PathOf(std::string_view rel) const { return fmt::format("{}/{}", Root, rel); }

// The outcome is computed before this runs, so the record describes something that has already
// happened. If logging fails after a success, the caller gets ErrAuditNotRecorded although the
// change is on disk; if both fail, the two errors are joined. An empty Root gives no place for a
// log, and the outcome passes through unrecorded.
base::Error Store::Audited(std::string_view op, std::string_view scope, std::string_view ref,
                           base::Error outcome) const {
  if (Root.empty()) return outcome;
  auto err = AppendAuditRecord(Root, op, scope, ref, !outcome, NowUTC());
  if (!err) return outcome;
  auto audit_err = Errorf("{} ({} {}): {}", W(ErrAuditNotRecorded), op, base::Quote(ref), W(err));
  if (!outcome) return audit_err;
  return base::Join({outcome, audit_err});
}

base::Error Store::Init() const {
  return privatefs::EnsureDir(Root, privatefs::DirPolicy{privatefs::kDirPrivate, true, true});
}

// Validation runs inside the lambda so that a refused name also leaves an "error" record. The
// other audited operations follow the same pattern.
base::Error Store::Put(std::string_view artifact_id, std::string_view key,
                       std::string_view value) const {
  auto run = [&]() -> base::Error {
    if (auto err = ValidateArtifactID(artifact_id)) return err;
    if (auto err = ValidateKey(key)) return err;
    std::string dir = PathOf(artifact_id);
    if (auto err = MkdirReal(dir)) return Errorf("secrets: mkdir {}: {}", dir, W(err));
    std::string path = PathOf(Ref(artifact_id, key));
    if (auto err = atomicfile::WriteFile(path, value, 0600)) {
      return Errorf("secrets: write {}/{}: {}", artifact_id, key, W(err));
    }
    if (auto err = Chmod(path, 0600)) {
      return Errorf("secrets: chmod {}/{}: {}", artifact_id, key, W(err));
    }
    return {};
  };
  return Audited("write", "per-artifact", Ref(artifact_id, key), run());
}

base::Result<std::string> Store::Get(std::string_view artifact_id, std::string_view key) const {
  auto run = [&]() -> base::Result<std::string> {
    if (auto err = ValidateArtifactID(artifact_id)) return std::unexpected(err);
    if (auto err = ValidateKey(key)) return std::unexpected(err);
    auto v = ReadValueFile(Root, Ref(artifact_id, key));
    if (!v)
      return std::unexpected(Errorf("secrets: read {}/{}: {}", artifact_id, key, W(v.error())));
    return v;
  };
  auto v = run();
  // Audited returns the read error itself when the read failed, so passing this check means that
  // the value was both read and recorded. If the record can't be written, the value is withheld.
  if (auto err =
          Audited("read", "per-artifact", Ref(artifact_id, key), v ? base::Error{} : v.error())) {
    return std::unexpected(err);
  }
  return v;
}

// A missing value is an error here, unlike in DeleteGlobal.
base::Error Store::Delete(std::string_view artifact_id, std::string_view key) const {
  auto run = [&]() -> base::Error {
    if (auto err = ValidateArtifactID(artifact_id)) return err;
    if (auto err = ValidateKey(key)) return err;
    if (auto err = RemoveFile(PathOf(Ref(artifact_id, key)), false)) {
      return Errorf("secrets: delete {}/{}: {}", artifact_id, key, W(err));
    }
    // The artifact's folder goes with its last value; rmdir refuses a folder that still holds
    // anything, and a failure here changes nothing.
    (void)::rmdir(PathOf(artifact_id).c_str());
    return {};
  };
  return Audited("delete", "per-artifact", Ref(artifact_id, key), run());
}

// An artifact without a folder is a success, as remove_all doesn't report a missing path. On
// failure, some values may already be gone. The record's reference has no slash, which tells it
// apart from the deletion of a single key.
base::Error Store::DeleteForArtifact(std::string_view artifact_id) const {
  auto run = [&]() -> base::Error {
    if (auto err = ValidateArtifactID(artifact_id)) return err;
    std::error_code ec;
    // remove_all removes a link itself, never what it points to.
    std::filesystem::remove_all(PathOf(artifact_id), ec);
    if (ec) return Errorf("secrets: delete {}: {}", artifact_id, W(base::SysError(ec.value())));
    return {};
  };
  return Audited("delete", "per-artifact", artifact_id, run());
}

// An artifact with no folder gives an empty list, which fits Delete removing the folder along with
// the last value.
base::Result<std::vector<std::string>> Store::ListForArtifact(std::string_view artifact_id) const {
  if (auto err = ValidateArtifactID(artifact_id)) return std::unexpected(err);
  auto entries = ListDir(PathOf(artifact_id));
  if (!entries)
    return std::unexpected(Errorf("secrets: list {}: {}", artifact_id, W(entries.error())));
  return FileNames(*entries);
}

base::Result<std::vector<Pair>> Store::ListAll() const {
  auto entries = ListDir(Root);
  if (!entries) return std::unexpected(Errorf("secrets: list root: {}", W(entries.error())));
  std::vector<Pair> pairs;
  for (const auto& e : *entries) {
    // Global values are files at this level and are skipped. ValidateArtifactID yields true for a
    // bad name, so a folder called "a\b" is passed over instead of failing the whole listing.
    if (e.Kind != platform::NodeKind::kDirectory || ValidateArtifactID(e.Name)) continue;
    auto keys = ListForArtifact(e.Name);
    // A folder removed since Root was listed gives no keys and no error; any other failure ends
    // the listing.
    if (!keys) return std::unexpected(keys.error());
    for (auto& k : *keys) pairs.push_back(Pair{e.Name, std::move(k)});
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::tie(a.ArtifactID, a.Key) < std::tie(b.ArtifactID, b.Key);
  });
  return pairs;
}

// One record covers both reading and creating and does not say which took place. If logging fails
// after a creation, the caller gets an error but the value stays installed, and a later call will
// read it.
base::Result<GetOrCreateResult> Store::GetOrCreate(std::string_view artifact_id,
                                                   std::string_view key,
                                                   const GenerateFunc& generate,
                                                   const ValidateFunc& validate) const {
  auto r = GetOrCreateUnaudited(artifact_id, key, generate, validate);
  if (auto err = Audited("get-or-create", "per-artifact", Ref(artifact_id, key),
                         r ? base::Error{} : r.error())) {
    return std::unexpected(err);
  }
  return r;
}

// Shared by PutGlobal and RotateGlobal; op decides whether the value must already exist. The value
// is written before the sidecar, so an error from the metadata step can leave the new value in
// place.
base::Error Store::WriteGlobal(std::string_view op, std::string_view name,
                               std::string_view value) const {
  // Checked before any folder is made, so rotating an unknown secret leaves the disk unchanged.
  if (op == "rotate") {
    base::Error err = ValidateName(name);
    if (!err) err = Exists(PathOf(name));
    if (err)
      return Errorf("secrets: rotate: secret {} does not exist: {}", base::Quote(name), W(err));
  }
  if (auto err = ValidateName(name)) return err;
  // Root comes first because .meta lies inside it.
  for (const std::string& dir : {Root, PathOf(kMetaDir)}) {
    if (auto err = MkdirReal(dir)) return Errorf("secrets: mkdir {}: {}", dir, W(err));
    (void)Chmod(dir, 0700);
  }
  std::string path = PathOf(name);
  if (auto err = atomicfile::WriteFile(path, value, 0600)) {
    return Errorf("secrets: write {}: {}", name, W(err));
  }
  if (auto err = Chmod(path, 0600)) return Errorf("secrets: chmod {}: {}", name, W(err));
  base::Time now = NowUTC();
  auto meta = ReadMeta(name);
  // When no sidecar can be read, a new one starts with both times set to now, no tools and sync
  // off. Otherwise the creation time, tools and sync flag carry over and just UpdatedAt moves.
  if (!meta) meta = Meta{std::string(name), now, now, {}, false};
  meta->UpdatedAt = now;
  return WriteMeta(name, *meta);
}

base::Error Store::PutGlobal(std::string_view name, std::string_view value) const {
  return Audited("write", "global", name, WriteGlobal("write", name, value));
}

base::Error Store::RotateGlobal(std::string_view name, std::string_view value) const {
  return Audited("rotate", "global", name, WriteGlobal("rotate", name, value));
}

base::Result<std::string> Store::GetGlobal(std::string_view name) const {
  auto run = [&]() -> base::Result<std::string> {
    if (auto err = ValidateName(name)) return std::unexpected(err);
    auto v = ReadValueFile(Root, name);
    if (!v) return std::unexpected(Errorf("secrets: read {}: {}", name, W(v.error())));
    return v;
  };
  auto v = run();
  // As in Get, a value whose read could not be recorded is not handed out.
  if (auto err = Audited("read", "global", name, v ? base::Error{} : v.error())) {
    return std::unexpected(err);
  }
  return v;
}

// Missing files count as deleted, so the call can be repeated. That matters when the value was
// removed but the sidecar was not: a second call gets past the first step and finishes the job.
base::Error Store::DeleteGlobal(std::string_view name) const {
  auto run = [&]() -> base::Error {
    if (auto err = ValidateName(name)) return err;
    if (auto err = RemoveFile(PathOf(name), true)) {
      return Errorf("secrets: delete value {}: {}", name, W(err));
    }
    if (auto err = RemoveFile(PathOf(fmt::format("{}/{}.json", kMetaDir, name)), true)) {
      return Errorf("secrets: delete meta {}: {}", name, W(err));
    }
    return {};
  };
  return Audited("delete", "global", name, run());
}

base::Result<std::vector<std::string>> Store::ListGlobal() const {
  auto entries = ListDir(Root);
  if (!entries) return std::unexpected(Errorf("secrets: list global: {}", W(entries.error())));
  auto names = FileNames(*entries);
  // Drops files whose names begin with a dot, although ValidateName accepts such names apart from
  // ".meta".
  std::erase_if(names, [](const std::string& n) { return n.starts_with('.'); });
  return names;
}

// A missing sidecar is an error here; the callers in this class decide whether that means starting
// a new one or having nothing to do.
base::Result<Meta> Store::ReadMeta(std::string_view name) const {
  if (auto err = ValidateName(name)) return std::unexpected(err);
  auto data = base::ReadFile(PathOf(fmt::format("{}/{}.json", kMetaDir, name)));
  if (!data) return std::unexpected(Errorf("secrets: read meta {}: {}", name, W(data.error())));
  Meta meta;
  if (auto err = base::DecodeJson(*data, &meta)) {
    return std::unexpected(Errorf("secrets: parse meta {}: {}", name, W(err)));
  }
  return meta;
}

base::Error Store::WriteMeta(std::string_view name, const Meta& meta) const {
  // The folder may be absent even for an established store, since UnlinkToolSecret removes it once
  // it is empty.
  if (auto err = MkdirReal(PathOf(kMetaDir))) return Errorf("secrets: mkdir meta: {}", W(err));
  // Works on a copy so that the caller's times keep their zone while the file holds UTC.
  Meta out = meta;
  out.CreatedAt = out.CreatedAt.UTC();
  out.UpdatedAt = out.UpdatedAt.UTC();
  auto data = base::EncodeJson(out, base::JsonWriteOptions{.Indent = true});
  if (!data) return Errorf("secrets: marshal meta: {}", W(data.error()));
  if (auto err =
          atomicfile::WriteFile(PathOf(fmt::format("{}/{}.json", kMetaDir, name)), *data, 0600)) {
    return Errorf("secrets: write meta {}: {}", name, W(err));
  }
  return {};
}

base::Error Store::SetSyncEnabled(std::string_view name, bool enabled) const {
  auto run = [&]() -> base::Error {
    if (auto err = ValidateName(name)) return err;
    base::Time now = NowUTC();
    auto meta = ReadMeta(name);
    if (!meta) {
      // The value file is looked for only when there is no readable sidecar. This keeps a toggle
      // from creating metadata for a secret that doesn't exist.
      if (auto err = Exists(PathOf(name))) {
        return Errorf("secrets: sync toggle on missing secret {}: {}", base::Quote(name), W(err));
      }
      meta = Meta{std::string(name), now, now, {}, false};
    }
    meta->SyncEnabled = enabled;
    meta->UpdatedAt = now;
    return WriteMeta(name, *meta);
  };
  return Audited("sync-toggle", "global", name, run());
}

// Doesn't require the value to exist, so a tool can be linked before its secret is stored. Tool
// IDs follow the same rules as artifact IDs.
base::Error Store::AddUsedByTool(std::string_view name, std::string_view tool_id) const {
  if (auto err = ValidateName(name)) return err;
  if (auto err = ValidateArtifactID(tool_id)) return err;
  base::Time now = NowUTC();
  auto meta = ReadMeta(name);
  if (!meta) meta = Meta{std::string(name), now, now, {}, false};
  auto& tools = meta->UsedByTools;
  // A repeated link returns without writing, which leaves UpdatedAt as it was.
  if (std::find(tools.begin(), tools.end(), tool_id) != tools.end()) return {};
  tools.emplace_back(tool_id);
  // Keeps the stored list in order whatever the order of linking: adding "b" to "a", "c" gives
  // "a", "b", "c".
  std::sort(tools.begin(), tools.end());
  meta->UpdatedAt = now;
  return WriteMeta(name, *meta);
}

base::Error Store::RemoveUsedByTool(std::string_view name, std::string_view tool_id) const {
  if (auto err = ValidateName(name)) return err;
  if (auto err = ValidateArtifactID(tool_id)) return err;
  auto meta = ReadMeta(name);
  if (!meta) return {};
  // Nothing erased means that the tool was not linked, so the sidecar isn't rewritten.
  if (std::erase(meta->UsedByTools, tool_id) == 0) return {};
  meta->UpdatedAt = NowUTC();
  return WriteMeta(name, *meta);
}

// Unlinks the tool, then drops the sidecar if it no longer serves a purpose: no tool left, sync
// off and no value stored. The metadata is read again after the unlink so that the test sees the
// shortened list.
base::Error Store::UnlinkToolSecret(std::string_view name, std::string_view tool_id) const {
  if (auto err = RemoveUsedByTool(name, tool_id)) return err;
  auto meta = ReadMeta(name);
  if (!meta || !meta->UsedByTools.empty() || meta->SyncEnabled) return {};
  // No error from Exists means that the value is still there, and its metadata must stay with it.
  if (!Exists(PathOf(name))) return {};
  std::string sidecar = fmt::format("{}/{}.json", kMetaDir, name);
  if (auto err = RemoveFile(PathOf(sidecar), true)) {
    return Errorf("secrets: prune sidecar {}: {}", name, W(err));
  }
  (void)::rmdir(PathOf(kMetaDir).c_str());
  return {};
}

base::Error Store::MaintainAuditLog() const {
  // Matches Audited, which writes no log for an empty Root, so there is nothing to maintain.
  if (Root.empty()) return {};
  return MaintainAuditLogAt(Root, NowUTC());
}

}  // namespace torvelin::secrets
