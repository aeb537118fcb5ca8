// A source over a root that may not exist yet, or may be removed and made again.
//
// While the root is missing, the nearest existing folder above it is watched alone (no tree),
// and only an event for a folder on the way down to the root is looked at: it makes the source
// look again, one level deeper or at the root itself. Once the root exists it is watched like a
// root that was there from the start; the files it already holds are announced, because the
// agent (or this system) may have filled it before the watch was placed. When the root is
// removed or replaced, the source goes back to waiting for it.

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/paths.h"
#include "internal/base/task.h"
#include "internal/watcher/source.h"
#include "internal/watcher/walk.h"

namespace torvelin::watcher {
namespace {

using base::Error;
using base::Errorf;
using base::W;

constexpr size_t kQueue = 256;

struct Node {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool operator==(const Node&) const = default;
};

std::optional<Node> DirNode(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Node{st.st_dev, st.st_ino};
}

class LateRootSource final : public Source {
 public:
  LateRootSource(std::string root, bool recursive, const SourceOptions& opts)
      : root_(std::move(root)),
        recursive_(recursive),
        opts_(opts),
        clock_(opts.Clock != nullptr ? *opts.Clock : base::RealClock()),
        retry_(opts.FallbackScanInterval > base::Duration::zero() ? opts.FallbackScanInterval
                                                                  : std::chrono::seconds(30)),
        out_(kQueue) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~LateRootSource() override { (void)Close(); }

  // Places the first watch before returning, so that a change made right after the source was
  // made is seen.
  void Start() {
    // A root that is there from the start needs no announcement: its files are the engine's
    // start-up scan's business, exactly as for a root watched directly.
    announce_ = !DirNode(root_).has_value();
    Watch first = Open();
    task_ = std::jthread([this, first = std::move(first)]() mutable { Loop(std::move(first)); });
  }

  Error Add(const std::string&) override {
    return base::NewError("watcher: Source supports only the root passed to New");
  }

  Error Close() override {
    std::call_once(close_once_, [this] {
      cancel_();
      if (task_.joinable()) task_.join();
      out_.Close();
    });
    return Error();
  }

  base::Result<Notice> Next(const base::Context& ctx) override { return out_.Recv(ctx); }

 private:
  // The nearest existing folder at or above the root, with the node it was found as.
  struct Folder {
    std::string Path;
    std::optional<Node> Found;
  };
  Folder Nearest() const {
    Folder f{root_, DirNode(root_)};
    while (!f.Found) {
      std::string parent = base::filepath::Dir(f.Path);
      if (parent == f.Path) break;
      f.Path = std::move(parent);
      f.Found = DirNode(f.Path);
    }
    return f;
  }
  std::string NearestFolder() const { return Nearest().Path; }

  bool Send(Notice n) { return !out_.Send(ctx_, std::move(n)); }

  // The watch to place now: the root itself when it exists, else the nearest folder above it.
  struct Watch {
    std::unique_ptr<Source> Src;  // null when it could not be placed
    Error Err;
    std::optional<Node> RootNode;  // the root's, when src watches the root
    std::string Dir;               // the folder src watches
  };
  Watch Open() const {
    Watch w;
    // One look decides both: a root made between a look at it and a look for the folder above
    // would otherwise be watched as a folder to wait in, for a root that is already there.
    Folder f = Nearest();
    w.Dir = std::move(f.Path);
    if (w.Dir == root_) w.RootNode = f.Found;
    auto opened =
        w.RootNode && recursive_ ? NewRecursiveSource(w.Dir, opts_) : NewDirSource(w.Dir, opts_);
    if (opened) {
      w.Src = std::move(*opened);
    } else {
      w.Err = opened.error();
    }
    return w;
  }

  void Loop(Watch w) {
    bool reported = false;  // one open failure is reported until an open succeeds again
    for (;;) {
      if (!w.Src && base::Is(w.Err, base::ErrNotExist)) {
        // The folder went between finding it and watching it: look again at once.
        if (ctx_.Done()) break;
        w = Open();
        continue;
      }
      if (!w.Src) {
        if (!reported && !Send(Notice{Event{}, w.Err})) break;
        reported = true;
        if (clock_.Sleep(ctx_, retry_)) break;
      } else {
        reported = false;
        bool more = w.RootNode ? Pump(*w.Src, *w.RootNode) : Wait(*w.Src, w.Dir);
        (void)w.Src->Close();
        if (!more) break;
      }
      if (ctx_.Done()) break;
      w = Open();
    }
    if (w.Src) (void)w.Src->Close();
    out_.Close();
  }

  // Watches dir, an existing folder above the missing root, until the next folder towards the
  // root appears (or dir itself goes). Returns false when the source is closing.
  bool Wait(Source& src, const std::string& dir) {
    // The folder below dir may have been made while the watch was being placed.
    if (NearestFolder() != dir) return !ctx_.Done();
    announce_ = true;
    for (;;) {
      auto n = src.Next(ctx_);
      if (!n) return !ctx_.Done();
      if (n->Err) return true;  // dir removed or unreadable: look again
      if (n->Change.Op == kOpChanged && UnderOrEqual(root_, n->Change.Path) &&
          NearestFolder() != dir) {
        return true;
      }
    }
  }

  // Forwards the root's notices while it stays the folder that was opened. Returns false when
  // the source is closing.
  bool Pump(Source& src, const Node& node) {
    if (announce_) {
      announce_ = false;
      bool ok = true;
      (void)Walk(root_, recursive_, nullptr, [&](const std::string& p, const struct stat&) {
        ok = Send(Notice{Event{p, kOpChanged}, Error()});
        return ok;
      });
      if (!ok) return false;
    }
    // Whatever makes the source look again (the root removed or replaced, the watch ended), the
    // root found next is a new one: its files are announced.
    announce_ = true;
    for (;;) {
      auto n = src.Next(ctx_);
      if (!n) return !ctx_.Done();
      // Removed or replaced (a new folder may even have the old one's inode): look again.
      if (n->Err && (base::Is(n->Err, ErrWatchedRootGone) || DirNode(root_) != node)) return true;
      if (!Send(std::move(*n))) return false;
    }
  }

  const std::string root_;
  const bool recursive_;
  const SourceOptions opts_;
  base::Clock& clock_;
  const base::Duration retry_;
  base::Chan<Notice> out_;
  base::Context ctx_;
  std::function<void()> cancel_;
  bool announce_ = false;  // the loop's own
  std::once_flag close_once_;
  std::jthread task_;
};

}  // namespace

base::Result<std::unique_ptr<Source>> NewLateRootSource(const std::string& root, bool recursive,
                                                        const SourceOptions& opts) {
  auto abs = base::filepath::Abs(root);
  if (!abs) return std::unexpected(Errorf("watcher: resolve dir: {}", W(abs.error())));
  auto src = std::make_unique<LateRootSource>(base::filepath::Clean(*abs), recursive, opts);
  src->Start();
  return std::unique_ptr<Source>(std::move(src));
}

}  // namespace torvelin::watcher
