// The inotify change sources: one inotify instance and one reader thread per source, one watch
// per watched directory.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/watcher/source.h"
#include "internal/watcher/walk.h"

namespace torvelin::watcher {
namespace {

using base::Error;
using base::Errorf;
using base::W;

constexpr size_t kReadBuffer = 65536;
constexpr size_t kDirQueue = 64;
constexpr size_t kTreeQueue = 256;
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Errors of add_watch that mean "the kernel's inotify limits are reached", not a broken folder.
bool IsLimitErrno(int e) { return e == ENOSPC || e == EMFILE || e == ENFILE || e == ENOMEM; }

struct FileStamp {
  int64_t Bytes = 0;
  int64_t MtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

class InotifySource final : public Source {
 public:
  InotifySource(std::string root, bool recursive, const SourceOptions& opts)
      : root_(std::move(root)),
        recursive_(recursive),
        prefix_(recursive ? "watcher/recursive: " : "watcher: "),
        clock_(opts.Clock != nullptr ? *opts.Clock : base::RealClock()),
        logger_(opts.Logger),
        ops_(opts.Ops != nullptr ? *opts.Ops : RealInotify()),
        interval_(opts.FallbackScanInterval > base::Duration::zero()
                      ? opts.FallbackScanInterval
                      : std::chrono::seconds(30)),
        out_(recursive ? kTreeQueue : kDirQueue) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  ~InotifySource() override { (void)Close(); }

  Error Open() {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Errorf("{}eventfd: {}", prefix_, W(base::SysError(errno)));
    int fd = ops_.Init();
    if (fd < 0) {
      if (!IsLimitErrno(-fd)) {
        CloseFds();
        return Errorf("{}inotify_init: {}", prefix_, W(base::SysError(-fd)));
      }
      fallback_reason_ = base::SysError(-fd);
    } else {
      fd_ = fd;
      if (Error err = AttachTree(root_)) {
        if (!fallback_reason_) {
          CloseFds();
          return err;
        }
      }
    }
    reader_ = std::jthread([this] { ReaderLoop(); });
    return Error();
  }

  Error Add(const std::string&) override {
    if (recursive_) {
      return base::NewError(
          "watcher/recursive: Add not supported (recursive watching auto-discovers via the root "
          "passed to NewRecursiveSource)");
    }
    return base::NewError("watcher: Source supports only the directory passed to New");
  }

  Error Close() override {
    std::call_once(close_once_, [this] {
      cancel_();
      Wake();
      if (reader_.joinable()) reader_.join();
      {
        std::lock_guard lock(timer_mu_);
        if (scan_timer_) scan_timer_->Stop();
        scan_timer_.reset();
        timer_closed_ = true;
      }
      CloseFds();
      out_.Close();
    });
    return Error();
  }

  base::Result<Notice> Next(const base::Context& ctx) override { return out_.Recv(ctx); }

 private:
  void Wake() {
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
  }

  void CloseFds() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
  }

  // ---- watches (reader thread only, or before it starts) ----

  // Watches dir and, for a tree, every folder beneath it. A limit failure switches the source to
  // periodic scanning (fallback_reason_ set) and ends the walk; another failure is returned.
  Error AttachTree(const std::string& dir) {
    if (recursive_ && dir == root_ && SkipWalkDir(base::filepath::Base(root_))) return Error();
    return Walk(dir, recursive_, [this](const std::string& d) { return AttachDir(d); }, nullptr);
  }

  Error AttachDir(const std::string& dir) {
    if (fd_ < 0) return base::NewError("inotify closed");
    if (wds_.contains(dir)) return Error();
    int wd = ops_.AddWatch(fd_, dir, kWatchMask);
    if (wd < 0) {
      if (IsLimitErrno(-wd)) {
        fallback_reason_ = base::SysError(-wd);
        return Errorf("{}watch limit reached at {}", prefix_, dir);
      }
      return Errorf("{}open {}: {}", prefix_, dir, W(base::SysError(-wd)));
    }
    auto it = dirs_.find(wd);
    if (it != dirs_.end()) wds_.erase(it->second);  // the same folder under an older name
    dirs_[wd] = dir;
    wds_[dir] = wd;
    return Error();
  }

  // Forgets path and every watched folder beneath it; remove_watch also drops the kernel watch
  // (for a folder renamed away, whose watch would otherwise follow it).
  void Detach(const std::string& path, bool remove_watch) {
    auto it = wds_.lower_bound(path);
    while (it != wds_.end() && UnderOrEqual(it->first, path)) {
      if (remove_watch && fd_ >= 0) ops_.RemoveWatch(fd_, it->second);
      dirs_.erase(it->second);
      it = wds_.erase(it);
    }
  }

  // A folder renamed inside the tree: its watches stay on the same inodes, only their names move.
  void Rename(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, int>> moved;
    auto it = wds_.lower_bound(from);
    while (it != wds_.end() && UnderOrEqual(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = wds_.erase(it);
    }
    for (auto& [p, wd] : moved) {
      dirs_[wd] = p;
      wds_[p] = wd;
    }
  }

  // ---- output ----

  bool Emit(std::string path, int op) {
    // One read batch repeating itself (a write reported as modify, then close-write).
    if (path == last_path_ && op == last_op_) return true;
    last_path_ = path;
    last_op_ = op;
    return !out_.Send(ctx_, Notice{Event{std::move(path), op}, Error()});
  }

  bool EmitError(Error err) {
    last_path_.clear();
    return !out_.Send(ctx_, Notice{Event{}, std::move(err)});
  }

  // Announces every file beneath dir (of dir alone for a single-folder source).
  bool Announce(const std::string& dir) {
    last_path_.clear();
    bool ok = true;
    Error err = Walk(dir, recursive_, nullptr, [&](const std::string& p, const struct stat&) {
      ok = Emit(p, kOpChanged);
      return ok;
    });
    (void)err;  // a folder that vanished meanwhile has nothing to announce
    return ok;
  }

  // After an overflow: watch whatever folders are new and announce every file of the tree.
  bool Rescan() {
    if (fd_ >= 0 && recursive_) {
      if (Error err = AttachTree(root_); err && !fallback_reason_) {
        if (!EmitError(Errorf("{}attach new subtree {}: {}", prefix_, root_, W(err)))) return false;
      }
    }
    if (fallback_reason_ && !polling_) return StartFallback();
    return Announce(root_);
  }

  // ---- fallback: periodic scanning ----

  bool StartFallback() {
    polling_ = true;
    if (logger_ != nullptr) {
      logger_->Warn("inotify watch limit reached; scanning the tree periodically instead",
                    {{"root", root_}, {"interval", interval_}, {"err", fallback_reason_}});
    }
    if (fd_ >= 0) {
      for (auto& [wd, dir] : dirs_) ops_.RemoveWatch(fd_, wd);  // give the watches back
      close(fd_);
      fd_ = -1;
    }
    dirs_.clear();
    wds_.clear();
    // Whatever changed while watches were missing is announced now; the debouncer drops the
    // files whose content did not change.
    stamps_.clear();
    last_path_.clear();
    bool ok = true;
    (void)Walk(root_, recursive_, nullptr, [&](const std::string& p, const struct stat& st) {
      stamps_[p] = StampOf(st);
      ok = Emit(p, kOpChanged);
      return ok;
    });
    ArmScan();
    return ok;
  }

  void ArmScan() {
    std::lock_guard lock(timer_mu_);
    if (timer_closed_) return;
    scan_timer_ = clock_.AfterFunc(interval_, [this] {
      scan_due_.store(true);
      Wake();
    });
  }

  bool PollScan() {
    last_path_.clear();
    std::unordered_map<std::string, FileStamp> now;
    bool ok = true;
    (void)Walk(root_, recursive_, nullptr, [&](const std::string& p, const struct stat& st) {
      FileStamp s = StampOf(st);
      auto it = stamps_.find(p);
      if (it == stamps_.end() || !(it->second == s)) ok = Emit(p, kOpChanged);
      now.emplace(p, s);
      return ok;
    });
    if (!ok) return false;
    for (const auto& [p, s] : stamps_) {
      if (!now.contains(p) && !Emit(p, kOpRemoved)) return false;
    }
    stamps_ = std::move(now);
    ArmScan();
    return true;
  }

  // ---- reader ----

  void ReaderLoop() {
    if (fallback_reason_ && !StartFallback()) return;
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
      int n = poll(fds, fd_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        (void)EmitError(Errorf("{}poll: {}", prefix_, W(base::SysError(errno))));
        return;
      }
      if (ctx_.Done()) return;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!read(wake_fd_, &v, sizeof v);
        if (scan_due_.exchange(false) && polling_ && !PollScan()) return;
      }
      if (fd_ >= 0 && (fds[1].revents & POLLIN)) {
        // A buffer for this batch alone, not filled beforehand: an idle reader (one per watched
        // root) holds none, and a batch touches only the pages its events fill.
        auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
        long got = ops_.Read(fd_, buf.get(), kReadBuffer);
        if (got < 0) {
          if (-got == EINTR || -got == EAGAIN) continue;
          (void)EmitError(Errorf("{}read: {}", prefix_, W(base::SysError(static_cast<int>(-got)))));
          return;
        }
        if (!HandleBatch(buf.get(), static_cast<size_t>(got))) return;
      }
    }
  }

  bool HandleBatch(const char* data, size_t len) {
    last_path_.clear();
    // A rename inside the tree comes as IN_MOVED_FROM then IN_MOVED_TO with one cookie.
    struct PendingMove {
      uint32_t Cookie;
      std::string Path;
    };
    std::vector<PendingMove> moved_dirs;
    size_t off = 0;
    while (off + sizeof(inotify_event) <= len) {
      const auto* ev = reinterpret_cast<const inotify_event*>(data + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        if (!EmitError(Errorf("{}inotify queue overflow; re-scanning {}", prefix_, root_)))
          return false;
        if (!Rescan()) return false;
        if (polling_) return true;
        continue;
      }
      auto dit = dirs_.find(ev->wd);
      if (dit == dirs_.end()) continue;
      const std::string dir = dit->second;
      if (ev->mask & IN_IGNORED) {
        wds_.erase(dir);
        dirs_.erase(dit);
        continue;
      }
      if (ev->len == 0 || ev->name[0] == '\0') {
        // Events about a watched folder itself.
        if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && dir == root_) {
          if (!EmitError(Errorf("{}watched root {} {}", prefix_, root_, W(ErrWatchedRootGone))))
            return false;
        }
        if (ev->mask & IN_DELETE_SELF) Detach(dir, false);
        continue;
      }
      std::string path = JoinPath(dir, ev->name);
      bool is_dir = ev->mask & IN_ISDIR;
      if (is_dir) {
        if (ev->mask & IN_MOVED_FROM) {
          moved_dirs.push_back({ev->cookie, path});
          if (!Emit(path, kOpRemoved)) return false;
        } else if (ev->mask & (IN_DELETE)) {
          Detach(path, false);
          if (!Emit(path, kOpRemoved)) return false;
        } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          if (recursive_ && !SkipWalkDir(ev->name)) {
            if (ev->mask & IN_MOVED_TO) {
              for (auto it = moved_dirs.begin(); it != moved_dirs.end(); ++it) {
                if (it->Cookie == ev->cookie) {
                  Rename(it->Path, path);
                  moved_dirs.erase(it);
                  break;
                }
              }
            }
            Error err = AttachTree(path);  // also picks up folders made before the watch
            if (fallback_reason_) {
              if (!polling_) return StartFallback();
            } else if (err && !base::Is(err, base::ErrNotExist)) {
              if (!EmitError(Errorf("{}attach new subtree {}: {}", prefix_, path, W(err))))
                return false;
            }
            // Files may already be inside: created before the watch, or moved in with it.
            if (!Announce(path)) return false;
          }
          if (!Emit(path, kOpChanged)) return false;
        }
        // Attribute and time changes of folders are not changes of any file: dropped.
        continue;
      }
      int op = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) ? kOpRemoved : kOpChanged;
      if (!Emit(std::move(path), op)) return false;
    }
    // A folder renamed to outside the tree: its watches would follow it, so drop them.
    for (const auto& m : moved_dirs) Detach(m.Path, true);
    return true;
  }

  const std::string root_;
  const bool recursive_;
  const std::string prefix_;
  base::Clock& clock_;
  base::Logger* logger_;
  InotifyOps& ops_;
  const base::Duration interval_;

  base::Chan<Notice> out_;
  base::Context ctx_;
  std::function<void()> cancel_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::jthread reader_;
  std::once_flag close_once_;

  // Reader-thread state (or set before the thread starts).
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder
  std::map<std::string, int> wds_;             // folder -> watch descriptor, ordered for prefixes
  std::string last_path_;
  int last_op_ = -1;
  Error fallback_reason_;
  bool polling_ = false;
  std::unordered_map<std::string, FileStamp> stamps_;

  std::mutex timer_mu_;
  std::unique_ptr<base::Timer> scan_timer_;
  bool timer_closed_ = false;
  std::atomic<bool> scan_due_{false};
};

base::Result<std::unique_ptr<Source>> Open(const std::string& dir, bool recursive,
                                           const SourceOptions& opts) {
  std::string_view prefix = recursive ? "watcher/recursive: " : "watcher: ";
  auto abs = base::filepath::Abs(dir);
  if (!abs) return std::unexpected(Errorf("{}resolve dir: {}", prefix, W(abs.error())));
  struct stat st{};
  if (stat(abs->c_str(), &st) != 0) {
    return std::unexpected(Errorf("{}open {}: {}", prefix, *abs, W(base::SysError(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(Errorf("{}open {}: {}", prefix, *abs, W(base::SysError(ENOTDIR))));
  }
  auto src = std::make_unique<InotifySource>(*abs, recursive, opts);
  if (Error err = src->Open()) return std::unexpected(err);
  return std::unique_ptr<Source>(std::move(src));
}

}  // namespace

int InotifyOps::Init() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  return fd < 0 ? -errno : fd;
}
int InotifyOps::AddWatch(int fd, const std::string& path, uint32_t mask) {
  int wd = inotify_add_watch(fd, path.c_str(), mask);
  return wd < 0 ? -errno : wd;
}
int InotifyOps::RemoveWatch(int fd, int wd) { return inotify_rm_watch(fd, wd) < 0 ? -errno : 0; }
long InotifyOps::Read(int fd, void* buf, size_t n) {
  ssize_t got = read(fd, buf, n);
  return got < 0 ? -errno : got;
}
InotifyOps& RealInotify() {
  static InotifyOps ops;
  return ops;
}

bool SkipWalkDir(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".jj" || name == ".svn" ||
         name == "node_modules";
}

base::Result<std::unique_ptr<Source>> NewDirSource(const std::string& dir,
                                                   const SourceOptions& opts) {
  return Open(dir, false, opts);
}

base::Result<std::unique_ptr<Source>> NewRecursiveSource(const std::string& root,
                                                         const SourceOptions& opts) {
  return Open(root, true, opts);
}

}  // namespace torvelin::watcher
