#include "internal/watcher/debouncer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"

namespace torvelin::watcher {

namespace {

// The digest each path's file was last read to, with the file's node, size, and modification and
// status-change times as found before and after that read: a file found so again has not been
// written since (a write that keeps the size and puts the modification time back still moves the
// status-change time), so it is not read again; the importer's look right after the settle's
// costs nothing. Only a file left alone for kSettledForMemo before the read is kept: a write in the
// same clock tick as the read could leave both times as they were. At most kMemoPaths paths
// (then the memo starts again).
struct HashedStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t Mtime = 0, Ctime = 0;
  std::string Digest;
  bool Same(const HashedStamp& o) const {
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && Mtime == o.Mtime && Ctime == o.Ctime;
  }
};
constexpr int64_t kSettledForMemo = 50'000'000;  // ns
constexpr size_t kMemoPaths = 4096;
std::mutex memo_mu;
std::unordered_map<std::string, HashedStamp>& Memo() {
  static auto* memo = new std::unordered_map<std::string, HashedStamp>();
  return *memo;
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
HashedStamp StampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim), ""};
}

// HashFile, except that a file found at the size and time of known is not read: known's digest is
// its digest.
base::Result<std::string> HashFileUnlessWritten(const std::string& path,
                                                const WrittenStamp* known) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return std::unexpected(base::PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return std::unexpected(base::PathError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (known != nullptr && !known->Digest.empty() && known->Size == st.st_size &&
      known->MtimeNano == mtime) {
    close(fd);
    return known->Digest;
  }
  base::Sha256 h;
  if (st.st_size > kMaxHashedBytes) {
    close(fd);
    h.Update("torvelin-watcher-meta");
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(static_cast<int64_t>(st.st_size)));
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(mtime));
    auto d = h.Finish();
    return base::HexEncode(d);
  }
  HashedStamp before = StampOf(st);
  {
    std::lock_guard lock(memo_mu);
    auto it = Memo().find(path);
    if (it != Memo().end() && it->second.Same(before)) {
      close(fd);
      return it->second.Digest;
    }
  }
  struct timespec began{};
  clock_gettime(CLOCK_REALTIME, &began);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return std::unexpected(base::PathError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  struct stat after{};
  const bool still = fstat(fd, &after) == 0 && StampOf(after).Same(before);
  close(fd);
  auto d = h.Finish();
  std::string digest = base::HexEncode(d);
  if (still && before.Ctime < Nanos(began) - kSettledForMemo &&
      before.Mtime < Nanos(began) - kSettledForMemo) {
    before.Digest = digest;
    std::lock_guard lock(memo_mu);
    if (Memo().size() >= kMemoPaths) Memo().clear();
    Memo()[path] = std::move(before);
  }
  return digest;
}

// Something is at path, seen without following a link, that is neither a folder nor gone: the
// hash failed on what it is, not on its absence.
bool NotHashableFile(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  // A link is handed on unless it leads to a folder (or nowhere): those are the watcher's.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<std::string> HashFile(const std::string& path) {
  return HashFileUnlessWritten(path, nullptr);
}

Debouncer::Debouncer(base::Duration quiet_period, SettleFunc on_settled, base::Clock& clock,
                     int slots)
    : clock_(clock),
      on_settled_(std::move(on_settled)),
      quiet_period_(quiet_period),
      q_(std::make_shared<DueQueue>()) {
  q_->Slots = slots > 0 ? slots : 1;
}

Debouncer::~Debouncer() { Stop(); }

void Debouncer::Notify(const std::string& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  Armed& a = timers_[path];
  if (a.Timer) a.Timer->Stop();
  uint64_t seq = ++seq_;
  a.Seq = seq;
  // The timer's call only queues the path: evaluations run on the workers.
  a.Timer =
      clock_.AfterFunc(quiet_period_, [q = q_, this, path, seq] { Expired(q, this, path, seq); });
}

void Debouncer::Expired(const std::shared_ptr<DueQueue>& q, Debouncer* d, std::string path,
                        uint64_t seq) {
  std::lock_guard lock(q->Mu);
  if (q->Closed) return;  // d may be gone: only a live queue reaches it
  q->Ready.push_back(Due{std::move(path), seq});
  // Workers are started on demand, up to the slot count; they stay until Stop.
  if (q->IdleWorkers == 0 && static_cast<int>(q->Workers.size()) < q->Slots) {
    q->Workers.emplace_back([d] { d->Worker(); });
  } else {
    q->Cv.notify_one();
  }
}

void Debouncer::Worker() {
  DueQueue& q = *q_;
  std::unique_lock lock(q.Mu);
  for (;;) {
    ++q.IdleWorkers;
    q.Cv.wait(lock, [&q] { return q.Closed || !q.Ready.empty(); });
    --q.IdleWorkers;
    if (q.Closed) return;
    Due due = std::move(q.Ready.front());
    q.Ready.pop_front();
    lock.unlock();
    Evaluate(due);
    lock.lock();
  }
}

void Debouncer::Evaluate(const Due& due) {
  uint64_t own_writes = 0;
  std::optional<WrittenStamp> written;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Forgotten since its timer fired (the folder is no longer watched).
    if (!timers_.contains(due.Path)) return;
    if (auto h = handed_.find(due.Path); h != handed_.end()) {
      own_writes = h->second.OwnWrites;
      written = h->second.Written;
    }
  }
  // The program's own write, still as written, is not read again: its digest is known.
  auto digest = HashFileUnlessWritten(due.Path, written ? &*written : nullptr);
  // Deleted, renamed away or a folder: nothing to hand on. Anything else that cannot be hashed
  // (a FIFO, socket or device, or a link to one) is handed on unremembered, so the import's
  // reader refuses it and says so.
  const bool unhashable = !digest && NotHashableFile(due.Path);
  std::string previous;
  bool had_previous = false;
  {
    std::lock_guard lock(mu_);
    // Only this evaluation's own entry goes: an event noted meanwhile armed a newer timer.
    auto it = timers_.find(due.Path);
    if (it != timers_.end() && it->second.Seq == due.Seq) timers_.erase(it);
    if (!digest && !unhashable) return;
    auto h = handed_.find(due.Path);
    // What was handed before is gone: the same text put back is an edit again.
    if (unhashable && h != handed_.end()) h->second.Known = false;
    if (h != handed_.end() && h->second.Known && h->second.OwnWrites == own_writes) {
      had_previous = true;
      previous = h->second.Digest;
    }
  }
  if (had_previous && digest && previous == *digest) return;
  if (!on_settled_ || !on_settled_(due.Path) || !digest) return;
  std::lock_guard lock(mu_);
  // An own write noted since the digest was taken may have replaced what was read: the digest is
  // not remembered.
  Handed& h = handed_[due.Path];
  if (h.OwnWrites != own_writes) return;
  h.Digest = *digest;
  h.Known = true;
  h.Written.reset();
}

void Debouncer::NoteOwnWrite(const std::string& path, std::optional<WrittenStamp> written) {
  std::lock_guard lock(mu_);
  Handed& h = handed_[path];
  h.Known = false;
  h.Digest.clear();
  ++h.OwnWrites;
  h.Written = std::move(written);
}

void Debouncer::SetQuietPeriod(base::Duration d) {
  std::lock_guard lock(mu_);
  quiet_period_ = d;
}

base::Duration Debouncer::QuietPeriod() {
  std::lock_guard lock(mu_);
  return quiet_period_;
}

size_t Debouncer::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void Debouncer::Forget(const std::string& dir) {
  auto under = [&dir](const std::string& path) {
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) &&
                           (dir.ends_with('/') || path[dir.size()] == '/'));
  };
  std::vector<std::unique_ptr<base::Timer>> stopped;
  {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (under(it->first)) {
        stopped.push_back(std::move(it->second.Timer));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : stopped) {
    if (t) t->Stop();
  }
  std::lock_guard lock(q_->Mu);
  std::erase_if(q_->Ready, [&](const Due& d) { return under(d.Path); });
}

void Debouncer::Stop() {
  std::unordered_map<std::string, Armed> timers;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    timers.swap(timers_);
  }
  for (auto& [path, a] : timers) {
    if (a.Timer) a.Timer->Stop();
  }
  timers.clear();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(q_->Mu);
    q_->Closed = true;
    q_->Ready.clear();
    workers.swap(q_->Workers);
  }
  q_->Cv.notify_all();
  for (auto& w : workers) w.join();  // each finishes the evaluation it is in
}

}  // namespace torvelin::watcher
