#include "internal/sharedfile/update.h"

#include "internal/base/paths.h"
#include "internal/filelock/lock.h"

namespace torvelin::sharedfile {

std::string LockPath(std::string_view path) {
  return base::filepath::Join(
      {base::filepath::Dir(path), ".locks", base::filepath::Base(path) + ".lock"});
}

base::Error Update(const std::string& path, const std::function<base::Error()>& change,
                   base::Duration timeout) {
  TV_ASSIGN_OR_RETURN_ERR(std::string abs, base::filepath::Abs(path));
  auto lock = filelock::Acquire(LockPath(abs), timeout);
  if (!lock) {
    if (base::Is(lock.error(), filelock::ErrTimeout)) {
      return base::Errorf(
          "sharedfile: {} is being changed by another process: gave up after {}: {}", path,
          base::FormatDuration(timeout), base::W(lock.error()));
    }
    return base::Errorf("sharedfile: lock {}: {}", path, base::W(lock.error()));
  }
  base::Error err = change();
  // The change is done (or failed) either way; closing the lock file releases the lock even when
  // the explicit unlock fails, so a failure here is not the caller's.
  (void)lock->Close();
  return err;
}

}  // namespace torvelin::sharedfile
