#pragma once
// Change sources: the changes of one directory, of a whole tree, or of a chosen subset of
// either, as one ordered queue of notices (an event or an error). A Watcher reads any of them.
//
// On Linux a source is one inotify instance with one reader thread, however many directories
// of its tree it watches. When the kernel's watch limit (fs.inotify.max_user_watches) is
// reached, the source says so once in the log and falls back to scanning its tree periodically.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace torvelin::watcher {

// The error a source reports when its root folder is removed or renamed away (its watch ends);
// the text follows the root's path.
inline const base::Error ErrWatchedRootGone = base::NewError("was removed or renamed");

// Op of an Event.
inline constexpr int kOpChanged = 0;  // created, written, resized, renamed into place
inline constexpr int kOpRemoved = 1;  // removed or renamed away

struct Event {
  std::string Path;  // absolute path of the entry
  int Op = kOpChanged;
};

// One item of a source's queue: an error when err is set, else an event.
struct Notice {
  Event Change;
  base::Error Err;
};

class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual base::Error Add(const std::string& path) = 0;
  // Stops the source: ends its thread, then closes its queue. A second Close does nothing.
  [[nodiscard]] virtual base::Error Close() = 0;
  // The next notice. base::ErrChanClosed once the source has stopped and its queue is drained;
  // ctx.Err() when ctx ends first.
  virtual base::Result<Notice> Next(const base::Context& ctx) = 0;
};

// The kernel interface of the inotify sources: the one seam through which tests inject queue
// overflows and watch-limit failures. Results follow the system calls, with -errno on failure.
class InotifyOps {
 public:
  virtual ~InotifyOps() = default;
  virtual int Init();
  virtual int AddWatch(int fd, const std::string& path, uint32_t mask);
  virtual int RemoveWatch(int fd, int wd);
  virtual long Read(int fd, void* buf, size_t n);
};
InotifyOps& RealInotify();

struct SourceOptions {
  base::Clock* Clock = nullptr;    // times the fallback scans; the real clock when null
  base::Logger* Logger = nullptr;  // where the watch-limit fallback is reported
  InotifyOps* Ops = nullptr;       // RealInotify() when null
  // Pause between two scans of a tree whose watches could not all be placed.
  base::Duration FallbackScanInterval = std::chrono::seconds(30);
};

// A source over one directory alone (entries of sub-folders are not reported).
base::Result<std::unique_ptr<Source>> NewDirSource(const std::string& dir,
                                                   const SourceOptions& opts = {});
// A source over a whole tree: new sub-folders are watched as they appear and their files
// announced; removed or renamed-away ones are forgotten; skipped folder names are never watched.
base::Result<std::unique_ptr<Source>> NewRecursiveSource(const std::string& root,
                                                         const SourceOptions& opts = {});
// A source over root (a tree when recursive, else the folder alone) that need not exist yet: the
// nearest existing folder above it is watched until it appears, then it is watched and the files
// it already holds are announced; when it is removed it is waited for again. The announcement is
// skipped for a root that exists when the source is made.
base::Result<std::unique_ptr<Source>> NewLateRootSource(const std::string& root, bool recursive,
                                                        const SourceOptions& opts = {});
// Passes on only the events whose path allow accepts; errors pass unchanged. Add and Close go
// to inner.
std::unique_ptr<Source> NewFilteredSource(std::unique_ptr<Source> inner,
                                          std::function<bool(const std::string&)> allow);

// Folder names that are neither watched nor walked: version-control folders and node_modules.
bool SkipWalkDir(std::string_view name);

}  // namespace torvelin::watcher
