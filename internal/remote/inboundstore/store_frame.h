#pragma once
// The frame every operation of the cursor store and the gap spool runs in: the store's mutex,
// then its directory ensured owner-private, then its exclusive lock file (so the daemon and
// command processes exclude each other), then the directory opened as a private root. On every
// way out the root is closed, then the lock released, then the mutex.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/dir_fd.h"
#include "internal/privatefs/root.h"

namespace torvelin::remote::inboundstore {

inline constexpr base::Duration kStoreLockTimeout = std::chrono::seconds(10);

struct StoreFrameTexts {
  base::Error InvalidRoot;        // Root not absolute or not clean
  std::string_view SecurePrefix;  // "<prefix>: <cause>" when the directory cannot be secured
  std::string_view LockPrefix;    // "<prefix>: <cause>" when the lock is not obtained
  std::string_view OpenPrefix;    // "<prefix>: <cause>"; empty: the open failure unchanged
  std::string_view LockName;      // the lock file's name inside the directory
};

// Runs fn with the open root inside the frame and returns its result (or the frame's failure).
[[nodiscard]] base::Error RunInStoreFrame(std::mutex& mu, const std::string& root,
                                          const StoreFrameTexts& texts,
                                          const std::function<base::Error(privatefs::Root&)>& fn);

// Reads the regular file rel through root, at most limit bytes: the bytes, or the open failure
// (first) or read failure (second) as the caller words them. More than limit bytes read is a
// read failure.
struct BoundedRead {
  std::string Data;
  base::Error OpenErr;
  base::Error ReadErr;
};
BoundedRead ReadBoundedRecord(const privatefs::Root& root, std::string_view rel, size_t limit);

// Removes the temporary files of the private-file layer's atomic write that a killed write left
// in the listed directory: those at least a minute old (a live write finishes in well under a
// second). Nothing refers to them; each could otherwise hold a whole record's bytes for good.
void RemoveStaleTemporaries(const privatefs::Root& root, const platform::DirListing& list);

}  // namespace torvelin::remote::inboundstore
