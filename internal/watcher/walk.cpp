/*
 * Visits a directory's own entries first, then its sub-folders by recursion; the change sources
 * hang watch placement on one callback and file announcements on the other. The path helpers build
 * and compare the absolute names they share.
 */
#include "internal/watcher/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "internal/watcher/source.h"

namespace torvelin::watcher {

using base::Error;

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  // "/" already ends in a slash, so "/" and "a" give "/a", not "//a".
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

bool UnderOrEqual(const std::string& path, const std::string& prefix) {
  // The slash check keeps "/a/bc" from counting as below "/a/b".
  return path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
          (prefix == "/" || path[prefix.size()] == '/'));
}

Error Walk(const std::string& dir, bool recursive,
           const std::function<Error(const std::string&)>& on_dir,
           const std::function<bool(const std::string&, const struct stat&)>& on_file) {
  // Runs before the listing, so an entry created meanwhile is caught by the new watch, the listing
  // or both.
  if (on_dir) {
    if (Error err = on_dir(dir)) return err;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  std::vector<std::string> subdirs;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = JoinPath(dir, name);
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    if (S_ISDIR(st.st_mode)) {
      // Descending waits until closedir, so depth does not pile up open directory streams.
      if (recursive && !SkipWalkDir(name)) subdirs.push_back(std::move(path));
      continue;
    }
    if (on_file && !on_file(path, st)) {
      closedir(d);
      return Error();
    }
  }
  closedir(d);
  for (const auto& sub : subdirs) {
    Error err = Walk(sub, recursive, on_dir, on_file);
    // A sub-folder that vanished while walking is not a failure of the walk.
    if (err && !base::Is(err, base::ErrNotExist)) return err;
  }
  return Error();
}

}  // namespace torvelin::watcher
