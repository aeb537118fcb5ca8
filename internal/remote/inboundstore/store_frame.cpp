/*
 * Runs a store operation with its directory locked and opened, and gives such operations two
 * helpers that work on an open root: a size-limited record read and a sweep of leftover write
 * files. RunInStoreFrame returns at the first setup step that fails, so the callback runs only
 * once all of them have succeeded.
 */
#include "internal/remote/inboundstore/store_frame.h"

#include <ctime>

#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/platform/file.h"

namespace torvelin::remote::inboundstore {

// The mutex is not recursive, so fn must not call this again with the same mu.
base::Error RunInStoreFrame(std::mutex& mu, const std::string& root, const StoreFrameTexts& texts,
                            const std::function<base::Error(privatefs::Root&)>& fn) {
  std::lock_guard guard(mu);
  if (!base::filepath::IsAbs(root) || base::filepath::Clean(root) != root) {
    return texts.InvalidRoot;
  }
  privatefs::DirPolicy ensure{privatefs::kDirPrivate, /*RepairOwned=*/true,
                              /*AllowExisting=*/true};
  if (base::Error err = privatefs::EnsureDir(root, ensure)) {
    return base::Errorf("{}: {}", texts.SecurePrefix, base::W(err));
  }
  auto lock = filelock::Acquire(root + "/" + std::string(texts.LockName), kStoreLockTimeout);
  if (!lock) return base::Errorf("{}: {}", texts.LockPrefix, base::W(lock.error()));
  auto opened = privatefs::OpenRoot(root, privatefs::DirPolicy{privatefs::kDirPrivate});
  // The lock is already held here, so this early return has to release it as well.
  if (!opened) {
    (void)lock->Close();
    if (texts.OpenPrefix.empty()) return opened.error();
    return base::Errorf("{}: {}", texts.OpenPrefix, base::W(opened.error()));
  }
  base::Error result = fn(*opened);
  (void)opened->Close();
  (void)lock->Close();
  return result;
}

BoundedRead ReadBoundedRecord(const privatefs::Root& root, std::string_view rel, size_t limit) {
  BoundedRead out;
  auto file = root.OpenReadRegular(rel);
  if (!file) {
    out.OpenErr = file.error();
    return out;
  }
  auto data = platform::ReadLimited(*file, static_cast<std::int64_t>(limit));
  base::Error close_err = file->Close();
  if (!data) {
    out.ReadErr = data.error();
  } else if (close_err) {
    // A failed close discards bytes that were read in full, so Data is filled only when both error
    // members are empty.
    out.ReadErr = close_err;
  } else if (data->size() > limit) {
    out.ReadErr = base::NewError("record exceeds its size limit");
  } else {
    out.Data = std::move(*data);
  }
  return out;
}

void RemoveStaleTemporaries(const privatefs::Root& root, const platform::DirListing& list) {
  constexpr std::string_view kTempPrefix = ".torvelin-write-";
  constexpr int64_t kStaleNanos = 60LL * 1000 * 1000 * 1000;
  // Whole seconds make a file look up to a second younger than it is: written at 100.9 and checked
  // at 160.95, it counts as 59.1 seconds old and stays.
  const int64_t now_ns = static_cast<int64_t>(std::time(nullptr)) * 1000000000LL;
  for (const auto& e : list.Entries) {
    if (e.Kind != platform::NodeKind::kRegular || !e.Name.starts_with(kTempPrefix)) continue;
    if (auto info = root.Lstat(e.Name); info && now_ns - info->MtimeNs >= kStaleNanos) {
      (void)root.RemoveRegular(e.Name);
    }
  }
}

}  // namespace torvelin::remote::inboundstore
