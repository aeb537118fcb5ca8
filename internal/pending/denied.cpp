/*
 * Keeps a set of refused entries in memory, indexed by ID, and mirrors it in a JSON file.
 * LoadDenied builds the store and settles whether it may write: a read failure other than a
 * missing file is kept in unreadable_, and Save then returns an error before it touches the disk.
 * Add and Remove change the map under mu_ and call Save with the lock still held, so concurrent
 * changes reach the file one after the other. Save writes the whole map each time through
 * ReplaceFile.
 */
#include "internal/pending/denied.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace torvelin::pending {
namespace {

struct DeniedFile {
  std::string Version;
  std::vector<DeniedEntry> Denied;

  static constexpr auto Fields() {
    return std::tuple{base::Field("version", &DeniedFile::Version),
                      base::Field("denied", &DeniedFile::Denied)};
  }
};

// Writes data to path + ".tmp" (mode 0600), flushes it and renames it over path.
base::Error ReplaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC discards what an interrupted attempt may have left under this name, and O_NOFOLLOW
  // makes the open fail when the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", tmp, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return base::PathError("write", tmp, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be flushed before the rename, or a crash could leave path naming a file whose
  // content had not reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::PathError("sync", tmp, err);
  }
  if (::close(fd) != 0) return base::PathError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::PathError("rename", tmp, errno);
  return {};
}

}  // namespace

namespace internal {

bool IsFilesystemRoot(const std::string& path) {
  // An empty path is no root: dismissed suggestions are stored without a path and must pass.
  if (path.empty()) return false;
  std::string clean = base::filepath::Clean(path);
  return clean == "/";
}

}  // namespace internal

LoadedDenied LoadDenied(const std::string& path) {
  LoadedDenied out{std::unique_ptr<DeniedStore>(new DeniedStore(path)), {}};
  auto data = base::ReadFile(path);
  if (!data) {
    if (!base::Is(data.error(), base::ErrNotExist)) {
      out.Err = data.error();
      out.Store->unreadable_ = data.error();
    }
    return out;
  }
  DeniedFile file;
  if (base::DecodeJson(*data, &file)) return out;  // not such a file: start empty
  for (DeniedEntry& e : file.Denied) {
    if (e.ID.empty() || internal::IsFilesystemRoot(e.Path)) continue;
    // A later entry replaces an earlier one with the same ID: d with /first, then d with /second,
    // leaves /second.
    out.Store->entries_[e.ID] = std::move(e);
  }
  return out;
}

base::Error DeniedStore::Save() {
  if (unreadable_) {
    return base::Errorf("pending: refusing to replace {}, which could not be read: {}",
                        base::Quote(path_), base::W(unreadable_));
  }
  DeniedFile file{"1", {}};
  for (const auto& [id, e] : entries_) file.Denied.push_back(e);  // map order: by ID
  base::JsonWriteOptions opts;
  opts.Indent = true;
  TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(file, opts));
  return ReplaceFile(path_, data);
}

base::Error DeniedStore::Add(const std::string& id, const std::string& path) {
  if (id.empty() || internal::IsFilesystemRoot(path)) return {};
  std::lock_guard lock(mu_);
  entries_[id] = DeniedEntry{id, path};
  return Save();
}

base::Error DeniedStore::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (entries_.erase(id) == 0) return {};
  return Save();
}

bool DeniedStore::Has(const std::string& id) const {
  std::lock_guard lock(mu_);
  return entries_.count(id) != 0;
}

std::vector<DeniedEntry> DeniedStore::List() const {
  std::vector<DeniedEntry> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) out.push_back(e);
  }
  // The entries arrive in ID order and the sort is stable, so those with equal paths stay ordered
  // by ID.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeniedEntry& a, const DeniedEntry& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace torvelin::pending
