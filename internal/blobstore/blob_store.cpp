#include "internal/blobstore/blob_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/paths.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::blobstore {
namespace {

using base::Errorf;
using base::W;

base::Time ModTimeOf(const struct stat& st) {
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool IsLive(const LiveSet& live, const std::string& name) {
  auto it = live.find(name);
  return it != live.end() && it->second;
}

// Plans one non-directory node found during the walk. A node that vanished is skipped.
base::Error PlanFile(const std::string& path, const std::string& name, const LiveSet& live,
                     base::Time cutoff, std::vector<PlanGCEntry>& out) {
  if (IsLive(live, name)) return {};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", path, errno);
  }
  if (ModTimeOf(st).Before(cutoff)) {
    out.push_back(PlanGCEntry{name, path, static_cast<std::int64_t>(st.st_size)});
  }
  return {};
}

// Walks one directory in lexical order. A directory that vanished is skipped.
base::Error WalkDir(const std::string& dir, const LiveSet& live, base::Time cutoff,
                    std::vector<PlanGCEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::PathError("open", dir, errno);
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  base::Error read_err;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0 && errno != ENOENT) read_err = base::PathError("readdirent", dir, errno);
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{std::string(name), ent->d_type});
  }
  ::closedir(d);
  if (read_err) return read_err;

  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    std::string path = dir + "/" + e.name;
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::PathError("lstat", path, errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    base::Error err =
        is_dir ? WalkDir(path, live, cutoff, out) : PlanFile(path, e.name, live, cutoff, out);
    if (err) return err;
  }
  return {};
}

}  // namespace

bool IsBlobName(std::string_view hash) {
  if (hash.empty()) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Store::Path(std::string_view hash) const {
  if (hash.size() < 4) return base::filepath::Join({Root, hash});
  return base::filepath::Join({Root, hash.substr(0, 2), hash.substr(2, 2), hash});
}

base::Result<platform::File> Store::Open(std::string_view hash) const {
  if (!IsBlobName(hash)) {
    return std::unexpected(Errorf("blobstore: open blob {}: {}", hash, W(base::ErrNotExist)));
  }
  std::string path = Path(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Errorf("blobstore: open blob {}: {}", hash, W(base::PathError("open", path, errno))));
  }
  return platform::File(platform::UniqueFd(fd), std::move(path));
}

base::Result<std::vector<PlanGCEntry>> Store::PlanGC(const LiveSet& live, base::Time cutoff) const {
  std::vector<PlanGCEntry> plan;
  struct stat st;
  base::Error err;
  if (::lstat(Root.c_str(), &st) != 0) {
    if (errno == ENOENT) return plan;
    err = base::PathError("lstat", Root, errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = WalkDir(Root, live, cutoff, plan);
  }
  // Root is the blob folder, never a blob: when it is not a directory (a link to the real folder
  // above all) nothing lies under it, and it is not removed, which would lose every blob at once.
  if (err) return std::unexpected(Errorf("blobstore: gc plan walk: {}", W(err)));
  return plan;
}

GCResult Store::GC(const LiveSet& live, base::Time cutoff) const {
  GCResult result;
  auto plan = PlanGC(live, cutoff);
  if (!plan) {
    result.Err = plan.error();
    return result;
  }
  for (const PlanGCEntry& entry : *plan) {
    if (::unlink(entry.Path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      result.Err = Errorf("blobstore: gc remove {}: {}", entry.Hash,
                          W(base::PathError("remove", entry.Path, errno)));
      return result;
    }
    ++result.Removed;
  }
  return result;
}

}  // namespace torvelin::blobstore
