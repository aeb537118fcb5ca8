#include "internal/adapter/codex/encode_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/adapter/codex/rollout.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"

namespace torvelin::adapter::codex {

namespace {

constexpr size_t kHeadSample = 4096;
constexpr size_t kTailSample = 256;

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
  bool Same(const struct stat& st) const { return set && st.st_dev == dev && st.st_ino == ino; }
};

// Reads up to len bytes at off; a short result means the end of the file was met.
base::Result<std::string> ReadAt(int fd, int64_t off, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SysError(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

struct Hashes {
  uint64_t head = 0, tail = 0;
};

// FNV-1a 64 of the first min(len, 4096) and of the last min(len, 256) bytes before len.
base::Result<Hashes> HashesAt(int fd, int64_t len, const char* head_text, const char* tail_text) {
  Hashes h;
  auto head = ReadAt(fd, 0, static_cast<size_t>(std::min<int64_t>(len, kHeadSample)));
  if (!head) return std::unexpected(base::Errorf("{}: {}", head_text, base::W(head.error())));
  h.head = fnv64a(*head);
  int64_t from = std::max<int64_t>(0, len - static_cast<int64_t>(kTailSample));
  auto tail = ReadAt(fd, from, static_cast<size_t>(len - from));
  if (!tail) return std::unexpected(base::Errorf("{}: {}", tail_text, base::W(tail.error())));
  h.tail = fnv64a(*tail);
  return h;
}

int64_t StrLen(const std::string& s) { return static_cast<int64_t>(s.size()); }

}  // namespace

uint64_t fnv64a(std::string_view data) { return base::Fnv1a64(data); }

int64_t conversationEventsRetainedBytes(const std::vector<tcf::ConversationEvent>& events) {
  int64_t n = 256 * static_cast<int64_t>(events.capacity());
  for (const tcf::ConversationEvent& e : events) {
    n += StrLen(e.Role) + StrLen(e.Type) + StrLen(e.CallID) + StrLen(e.ToolName) +
         StrLen(e.BranchID) + StrLen(e.SourceEventID) + StrLen(e.SnapshotState);
    n += static_cast<int64_t>(e.Input.bytes.capacity() + e.NativeExtras.bytes.capacity());
    n += 64 * static_cast<int64_t>(e.Content.capacity());
    for (const tcf::ContentBlock& b : e.Content) n += StrLen(b.Text) + StrLen(b.Type) + StrLen(b.Data);
    n += 16 * static_cast<int64_t>(e.Tags.capacity() + e.MergedBranchIDs.capacity());
    for (const std::string& t : e.Tags) n += StrLen(t);
    for (const std::string& t : e.MergedBranchIDs) n += StrLen(t);
  }
  return n;
}

struct convEncodeCache::Entry {
  std::mutex mu;
  int64_t prefixLen = 0;
  int64_t readLen = 0;
  uint64_t headHash = 0;
  uint64_t tailHash = 0;
  std::vector<tcf::ConversationEvent> events;
  std::vector<tcf::ConversationEvent> legacyEvents;
  bool legacyKnown = false;
  std::string pending;
  bool pendingOversized = false;
  bool generated = false;
  bool generatedKnown = false;
  FileID fileInfo;
  // Guarded by the cache mutex.
  int64_t retainedBytes = 0;
  uint64_t tick = 0;
  int inUse = 0;
};

convEncodeCache::convEncodeCache(size_t max_entries, int64_t max_bytes)
    : maxEntries_(max_entries), maxBytes_(max_bytes) {}
convEncodeCache::~convEncodeCache() = default;

convEncodeCache::Entry* convEncodeCache::entry(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = m_[path];
  if (!slot) slot = std::make_unique<Entry>();
  slot->tick = ++clock_;
  ++slot->inUse;
  return slot.get();
}

void convEncodeCache::releaseEntry(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->inUse > 0) --e->inUse;
  evictLocked();
}

void convEncodeCache::recordParse(Entry* e, bool incremental, uint64_t bytes) {
  std::lock_guard lock(mu_);
  if (incremental) {
    ++incParses_;
    incBytes_ += bytes;
  } else {
    ++fullParses_;
    fullBytes_ += bytes;
  }
  int64_t estimate = conversationEventsRetainedBytes(e->events) +
                     conversationEventsRetainedBytes(e->legacyEvents) +
                     static_cast<int64_t>(e->pending.capacity()) + 512;
  totalBytes_ += estimate - e->retainedBytes;
  e->retainedBytes = estimate;
  evictLocked();
}

void convEncodeCache::evictLocked() {
  while (m_.size() > maxEntries_ || (maxBytes_ > 0 && totalBytes_ > maxBytes_ && m_.size() >= 2)) {
    auto victim = m_.end();
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      if (it->second->inUse == 0 && (victim == m_.end() || it->second->tick < victim->second->tick)) {
        victim = it;
      }
    }
    if (victim == m_.end()) return;
    totalBytes_ -= victim->second->retainedBytes;
    m_.erase(victim);
  }
}

convEncodeStats convEncodeCache::Stats() const {
  std::lock_guard lock(mu_);
  return {fullParses_, incParses_, fullBytes_, incBytes_, totalBytes_, m_.size()};
}

base::Result<std::vector<tcf::ConversationEvent>> convEncodeCache::encodeFile(
    const std::string& path) {
  TV_ASSIGN_OR_RETURN(RolloutSnapshot snap, snapshotFileMode(path, false));
  return std::move(snap.portable);
}

base::Result<RolloutSnapshot> convEncodeCache::snapshotFileMode(const std::string& path,
                                                                bool legacy) {
  Entry* e = entry(path);
  struct Release {
    convEncodeCache* c;
    Entry* e;
    int fd = -1;
    ~Release() {
      if (fd >= 0) ::close(fd);
      c->releaseEntry(e);
    }
  } release{this, e};
  std::lock_guard entry_lock(e->mu);

  // Never through a link at the rollout's name, never waiting on a pipe put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(base::Errorf("codex: open conversation: {}",
                                        base::W(base::PathError("open", path, errno))));
  }
  release.fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(base::Errorf("codex: stat conversation: {}",
                                        base::W(base::PathError("stat", path, errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        base::Errorf("codex: open conversation: {} is not a regular file", path));
  }
  if (base::Error err = platform::ClearNonblock(fd)) {
    return std::unexpected(base::Errorf("codex: open conversation: {}", base::W(err)));
  }
  const int64_t size = st.st_size;

  bool incremental =
      e->readLen > 0 && size >= e->readLen && e->fileInfo.Same(st) && (!legacy || e->legacyKnown);
  if (incremental) {
    auto h = HashesAt(fd, e->readLen, "head", "tail");
    incremental = h && h->head == e->headHash && h->tail == e->tailHash;
  }

  // The stretch to decode starts at `start`; its first bytes may already be in memory (carry).
  int64_t start = 0;
  int64_t read_from = 0;  // file offset of the next read
  std::string carry;
  std::optional<bool> generated;
  uint64_t bytes_read = 0;
  bool unchanged = false;  // incremental with an oversized pending row still incomplete
  if (incremental) {
    start = e->prefixLen;
    if (e->generatedKnown) generated = e->generated;
    if (!e->pendingOversized) {
      carry = e->pending;
      read_from = e->readLen;
    } else {
      // The long row is read again only once its line feed is in the file.
      bool lf = false;
      for (int64_t off = e->readLen; off < size && !lf;) {
        auto chunk = ReadAt(fd, off, static_cast<size_t>(std::min<int64_t>(kReadChunk, size - off)));
        if (!chunk) {
          return std::unexpected(
              base::Errorf("codex: read conversation tail: {}", base::W(chunk.error())));
        }
        if (chunk->empty()) break;
        bytes_read += chunk->size();
        lf = chunk->find('\n') != std::string::npos;
        off += static_cast<int64_t>(chunk->size());
      }
      if (!lf) unchanged = true;
      read_from = start;
    }
  }

  RolloutStreamDecoder dec(legacy, generated);
  int64_t consumed = 0;  // bytes of the stretch decoded (relative to start)
  bool read_failed_tail = false;
  base::Error read_err;
  if (!unchanged) {
    // carry holds the stretch's bytes from start + consumed on.
    for (;;) {
      bool eof = read_from >= size;
      if (!eof) {
        auto chunk = ReadAt(fd, read_from,
                            static_cast<size_t>(std::min<int64_t>(kReadChunk, size - read_from)));
        if (!chunk) {
          read_err = chunk.error();
          read_failed_tail = incremental && read_from >= e->readLen;
          break;
        }
        if (chunk->empty()) {
          eof = true;
        } else {
          bytes_read += chunk->size();
          read_from += static_cast<int64_t>(chunk->size());
          carry += *chunk;
        }
      }
      if (!dec.stopped()) {
        size_t cut = carry.rfind('\n');
        if (cut != std::string::npos) {
          // Whole rows only (a line feed never lies inside a character): a row that is not
          // UTF-8 text would reach the other agents changed.
          if (!base::ValidUTF8(std::string_view(carry).substr(0, cut + 1))) {
            read_err = agentfile::Refused(path, "is not valid UTF-8 text");
            break;
          }
          size_t used = dec.Feed(std::string_view(carry).substr(0, cut + 1), false);
          consumed += static_cast<int64_t>(used);
          carry.erase(0, used);
        }
      }
      // Once decoding stopped only the first bytes behind it are kept.
      if (eof || (dec.stopped() && carry.size() >= kMaxPending)) break;
    }
  }
  if (read_err) {
    const char* what = incremental ? (read_failed_tail ? "codex: read conversation tail"
                                                       : "codex: reread completed oversized row")
                                   : "codex: read conversation";
    return std::unexpected(base::Errorf("{}: {}", what, base::W(read_err)));
  }

  // Re-check by path: the file read must still be the file at the path, and not shorter.
  struct stat now;
  if (::stat(path.c_str(), &now) != 0) {
    return std::unexpected(base::Errorf("codex: restat conversation: {}",
                                        base::W(base::PathError("stat", path, errno))));
  }
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_size < size) {
    return std::unexpected(
        base::NewError("codex: conversation changed non-append-only during snapshot"));
  }
  TV_ASSIGN_OR_RETURN(Hashes hashes, HashesAt(fd, size, "codex: verify conversation head",
                                              "codex: verify conversation tail"));

  // Commit.
  if (!unchanged) {
    GeneratedState state = dec.State();
    if (!incremental) {
      e->events.clear();
      e->legacyEvents.clear();
      e->legacyKnown = false;
    }
    if (state.known) {
      std::vector<tcf::ConversationEvent> fresh = dec.TakePortable();
      if (e->events.empty()) {
        e->events = std::move(fresh);  // a full reading: no second buffer
      } else {
        e->events.insert(e->events.end(), std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
      }
      if (legacy) {
        std::vector<tcf::ConversationEvent> fresh_legacy = dec.TakeLegacy();
        e->legacyEvents.insert(e->legacyEvents.end(), std::make_move_iterator(fresh_legacy.begin()),
                               std::make_move_iterator(fresh_legacy.end()));
      }
    } else {
      consumed = 0;
      e->legacyEvents.clear();
    }
    e->legacyKnown = legacy && state.known;
    e->generated = state.generated;
    e->generatedKnown = state.known;
    e->prefixLen = start + consumed;
    // carry now holds the stretch's bytes behind the resume position (all of them, or at least
    // the first 1 MiB when decoding stopped early).
    int64_t behind = size - e->prefixLen;
    e->pendingOversized = behind > static_cast<int64_t>(kMaxPending);
    if (carry.size() > kMaxPending) carry.resize(kMaxPending);
    e->pending = std::move(carry);
    e->pending.shrink_to_fit();
  }
  if (!legacy) {
    e->legacyEvents.clear();
    e->legacyEvents.shrink_to_fit();
    e->legacyKnown = false;
  }
  e->readLen = size;
  e->headHash = hashes.head;
  e->tailHash = hashes.tail;
  e->fileInfo = FileID{st.st_dev, st.st_ino, true};
  recordParse(e, incremental, bytes_read);

  RolloutSnapshot out;
  out.portable = e->events;
  if (legacy) out.legacy = e->legacyEvents;
  return out;
}

}  // namespace torvelin::adapter::codex
