/*
 * Serialises work on a store directory with a mutex and a lock file, then hands the opened root to
 * a callback. That callback can pass the root to ReadBoundedRecord for size-capped reads under
 * both locks.
 */
#include "internal/inbound/store_frame.h"

#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/platform/file.h"

namespace torvelin::inbound {

base::Error RunInStoreFrame(std::mutex& mu, const std::string& root, const StoreFrameTexts& texts,
                            const std::function<base::Error(privatefs::Root&)>& fn) {
  std::lock_guard guard(mu);
  // A root such as "/srv/a/../b" is refused because cleaning turns it into "/srv/b".
  if (!base::filepath::IsAbs(root) || base::filepath::Clean(root) != root) {
    return texts.invalid_root;
  }
  privatefs::DirPolicy ensure{privatefs::DirPrivate, /*RepairOwned=*/true,
                              /*AllowExisting=*/true};
  if (base::Error err = privatefs::EnsureDir(root, ensure)) {
    return base::Errorf("{}: {}", texts.secure_prefix, base::W(err));
  }
  // The lock file lives inside root, so the directory has to exist first.
  auto lock = filelock::Acquire(root + "/" + std::string(texts.lock_name), kStoreLockTimeout);
  if (!lock) return base::Errorf("{}: {}", texts.lock_prefix, base::W(lock.error()));
  auto opened = privatefs::OpenRoot(root, privatefs::DirPolicy{privatefs::DirPrivate});
  if (!opened) {
    (void)lock->Close();
    if (texts.open_prefix.empty()) return opened.error();
    return base::Errorf("{}: {}", texts.open_prefix, base::W(opened.error()));
  }
  // fn must not reenter with the same mu, since std::mutex is not recursive.
  base::Error result = fn(*opened);
  (void)opened->Close();
  (void)lock->Close();
  return result;
}

BoundedRead ReadBoundedRecord(const privatefs::Root& root, std::string_view rel, size_t limit) {
  BoundedRead out;
  auto file = root.OpenReadRegular(rel);
  if (!file) {
    out.open_err = file.error();
    return out;
  }
  auto data = platform::ReadLimited(*file, static_cast<std::int64_t>(limit));
  // Closing before the checks covers both outcomes; a read error takes precedence over a close
  // error.
  base::Error close_err = file->Close();
  if (!data) {
    out.read_err = data.error();
  } else if (close_err) {
    out.read_err = close_err;
  } else if (data->size() > limit) {
    // With limit 100, 100 bytes pass and 101 fail.
    out.read_err = base::NewError("record exceeds its size limit");
  } else {
    out.data = std::move(*data);
  }
  return out;
}

}  // namespace torvelin::inbound
