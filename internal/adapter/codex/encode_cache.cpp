#include "internal/adapter/codex/encode_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <type_traits>

#include "internal/adapter/codex/rollout.h"
#include "internal/agentfile/agentfile.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/tcf/conversation/conversation_cache.h"

namespace torvelin::adapter::codex {

namespace {

constexpr size_t kHeadSample = 4096;
constexpr size_t kTailSample = 256;

struct FileID {
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool Set = false;
  bool Same(const struct stat& st) const { return Set && st.st_dev == Dev && st.st_ino == Ino; }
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
  uint64_t Head = 0, Tail = 0;
};

// FNV-1a 64 of the first min(len, 4096) and of the last min(len, 256) bytes before len.
base::Result<Hashes> HashesAt(int fd, int64_t len, const char* head_text, const char* tail_text) {
  Hashes h;
  auto head = ReadAt(fd, 0, static_cast<size_t>(std::min<int64_t>(len, kHeadSample)));
  if (!head) return std::unexpected(base::Errorf("{}: {}", head_text, base::W(head.error())));
  h.Head = Fnv64A(*head);
  int64_t from = std::max<int64_t>(0, len - static_cast<int64_t>(kTailSample));
  auto tail = ReadAt(fd, from, static_cast<size_t>(len - from));
  if (!tail) return std::unexpected(base::Errorf("{}: {}", tail_text, base::W(tail.error())));
  h.Tail = Fnv64A(*tail);
  return h;
}

}  // namespace

uint64_t Fnv64A(std::string_view data) { return base::Fnv1a64(data); }

struct ConvEncodeCache::Entry {
  std::mutex Mu;
  int64_t PrefixLen = 0;
  int64_t ReadLen = 0;
  uint64_t HeadHash = 0;
  uint64_t TailHash = 0;
  std::vector<tcf::ConversationEvent> Events;
  std::vector<tcf::ConversationEvent> LegacyEvents;
  bool LegacyKnown = false;
  std::string Pending;
  bool PendingOversized = false;
  bool Generated = false;
  bool GeneratedKnown = false;
  FileID FileInfo;
  // Events holds nothing (a streamed or tail reading, or a store match recorded): the position
  // serves tail readings, and a reading of the list reads the file whole.
  bool ListDropped = false;
  // Counts the readings committed; Match holds for the reading MatchReading ("" StoreHead: none).
  uint64_t Reading = 0;
  ConversationStoreMatch Match;
  uint64_t MatchReading = 0;
  bool MatchHolds() const { return !Match.StoreHead.empty() && MatchReading == Reading; }
  // Mu held: the position (and the match) serve what comes next, a reading of the list reads
  // the file whole.
  void DropList() {
    ListDropped = true;
    std::vector<tcf::ConversationEvent>().swap(Events);
    std::vector<tcf::ConversationEvent>().swap(LegacyEvents);
    LegacyKnown = false;
  }
  // Guarded by the cache mutex.
  bool Grew = false;  // an incremental reading found bytes appended since the entry was filled
  int64_t RetainedBytes = 0;
  int64_t SparedBytes = 0;  // PrefixLen as of the last footprint: what a kept position spares
  uint64_t Tick = 0;
  int InUse = 0;
};

ConvEncodeCache::ConvEncodeCache(size_t max_entries, int64_t max_bytes, int64_t max_cold_bytes,
                                 RolloutKeptPositions kept)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      max_cold_bytes_(max_cold_bytes),
      kept_(kept) {
  RegisterQuietCache(this);
}
ConvEncodeCache::~ConvEncodeCache() { UnregisterQuietCache(this); }

void ConvEncodeCache::ReleaseQuiet() {
  std::lock_guard lock(mu_);
  for (auto& [path, e] : m_) {
    if (e->ListDropped || e->InUse != 0 || e->Tick > quiet_since_) continue;
    // The entry's own lock comes before the cache's: one held elsewhere is in use.
    std::unique_lock entry_lock(e->Mu, std::try_to_lock);
    if (!entry_lock.owns_lock()) continue;
    e->DropList();
    const int64_t estimate = static_cast<int64_t>(e->Pending.capacity()) + 512;
    total_bytes_ += estimate - e->RetainedBytes;
    e->RetainedBytes = estimate;
    e->SparedBytes = e->PrefixLen;
  }
  quiet_since_ = clock_;
  EvictLocked();  // the kept positions' counts
}

ConvEncodeCache::Entry* ConvEncodeCache::AcquireEntry(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = m_[path];
  if (!slot) slot = std::make_unique<Entry>();
  slot->Tick = ++clock_;
  ++slot->InUse;
  return slot.get();
}

void ConvEncodeCache::ReleaseEntry(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->InUse > 0) --e->InUse;
  EvictLocked();
}

void ConvEncodeCache::RecordParse(Entry* e, bool incremental, uint64_t bytes, bool grew) {
  std::lock_guard lock(mu_);
  if (incremental) {
    ++inc_parses_;
    inc_bytes_ += bytes;
    e->Grew = e->Grew || grew;
  } else {
    ++full_parses_;
    full_bytes_ += bytes;
    e->Grew = false;
  }
  RecordFootprintLocked(e);
}

void ConvEncodeCache::RecordFootprintLocked(Entry* e) {
  int64_t estimate = tcf::ConversationEventsRetainedBytes(e->Events) +
                     tcf::ConversationEventsRetainedBytes(e->LegacyEvents) +
                     static_cast<int64_t>(e->Pending.capacity()) + 512;
  total_bytes_ += estimate - e->RetainedBytes;
  e->RetainedBytes = estimate;
  e->SparedBytes = e->PrefixLen;
  EvictLocked();
}

void ConvEncodeCache::EvictLocked() {
  enum class Among { kLists, kPositions, kShortPositions, kLongPositions, kColdLists };
  auto is_long = [&](const Entry& e) { return e.SparedBytes >= kept_.LongBytes; };
  // The least recently used entry not in use and not the one used last, among those named.
  auto victim_of = [&](Among among) {
    const bool positions = among == Among::kPositions || among == Among::kShortPositions ||
                           among == Among::kLongPositions;
    auto victim = m_.end();
    for (auto it = m_.begin(); it != m_.end(); ++it) {
      const Entry& e = *it->second;
      // The long position sparing the fewest bytes is the one to go, or none while it is in use.
      if (among != Among::kLongPositions && (e.InUse != 0 || e.Tick == clock_)) continue;
      if (e.ListDropped != positions) continue;
      if ((among == Among::kShortPositions && is_long(e)) ||
          (among == Among::kLongPositions && !is_long(e))) {
        continue;
      }
      // Rollouts read in the last few uses (an import and the checks right after it) stay.
      if (among == Among::kColdLists && (e.Grew || e.Tick + kColdKeptUses > clock_)) continue;
      if (victim == m_.end()) {
        victim = it;
        continue;
      }
      const Entry& v = *victim->second;
      // Of the long positions the one sparing the fewest bytes goes first.
      if (among == Among::kLongPositions && e.SparedBytes != v.SparedBytes) {
        if (e.SparedBytes < v.SparedBytes) victim = it;
      } else if (e.Tick < v.Tick) {
        victim = it;
      }
    }
    if (victim != m_.end() && (victim->second->InUse != 0 || victim->second->Tick == clock_)) {
      return m_.end();
    }
    return victim;
  };
  auto positions = [&](bool long_ones) {
    return static_cast<size_t>(std::count_if(m_.begin(), m_.end(), [&](const auto& kv) {
      return kv.second->ListDropped && is_long(*kv.second) == long_ones;
    }));
  };
  auto cold_bytes = [&] {
    int64_t n = 0;
    for (const auto& [path, e] : m_) n += e->Grew ? 0 : e->RetainedBytes;
    return n;
  };
  for (;;) {
    auto victim = m_.end();
    const size_t short_positions = positions(false);
    const size_t long_positions = positions(true);
    const size_t kept_positions = short_positions + long_positions;
    if (m_.size() - kept_positions > max_entries_ ||
        (max_bytes_ > 0 && total_bytes_ > max_bytes_)) {
      victim = victim_of(Among::kLists);
      if (victim == m_.end()) victim = victim_of(Among::kPositions);
    } else if (max_cold_bytes_ > 0 && cold_bytes() > max_cold_bytes_) {
      victim = victim_of(Among::kColdLists);
    }
    if (victim == m_.end() && short_positions > kept_.Short) {
      victim = victim_of(Among::kShortPositions);
    }
    if (victim == m_.end() && long_positions > kept_.Long) {
      victim = victim_of(Among::kLongPositions);
    }
    if (victim == m_.end()) return;
    total_bytes_ -= victim->second->RetainedBytes;
    m_.erase(victim);
  }
}

ConvEncodeStats ConvEncodeCache::Stats() const {
  std::lock_guard lock(mu_);
  return {full_parses_, inc_parses_, full_bytes_, inc_bytes_, total_bytes_, m_.size()};
}

base::Result<std::vector<tcf::ConversationEvent>> ConvEncodeCache::EncodeFile(
    const std::string& path) {
  TV_ASSIGN_OR_RETURN(RolloutSnapshot snap, SnapshotFileMode(path, false));
  return std::move(snap.Portable);
}

base::Result<RolloutSnapshot> ConvEncodeCache::SnapshotFileMode(const std::string& path,
                                                                bool legacy) {
  RolloutSnapshot out;
  base::Result<bool> done = Refresh(path, legacy, [&](const Entry& e) {
    out.Portable = e.Events;
    if (legacy) out.Legacy = e.LegacyEvents;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

base::Error ConvEncodeCache::VisitFile(
    const std::string& path,
    const std::function<void(const std::vector<tcf::ConversationEvent>&)>& visit,
    uint64_t* reading) {
  base::Result<bool> done = Refresh(path, false, [&](const Entry& e) {
    if (reading != nullptr) *reading = e.Reading;
    visit(e.Events);
  });
  return done ? base::Error() : done.error();
}

base::Error ConvEncodeCache::StreamFile(const std::string& path, const EventBatchSink& take,
                                        uint64_t* reading) {
  base::Result<bool> done = Refresh(
      path, false,
      [&](const Entry& e) {
        if (reading != nullptr) *reading = e.Reading;
      },
      Reading::kStream, &take);
  return done ? base::Error() : done.error();
}

base::Result<bool> ConvEncodeCache::TailFile(const std::string& path,
                                             const std::function<void(const RolloutTail&)>& take) {
  std::vector<tcf::ConversationEvent> fresh;
  EventBatchSink collect = [&](std::vector<tcf::ConversationEvent> batch) {
    fresh.insert(fresh.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    return base::Error();
  };
  return Refresh(
      path, false, [&](const Entry& e) { take(RolloutTail{e.Match, fresh, e.Reading}); },
      Reading::kTail, &collect);
}

void ConvEncodeCache::RecordStoreMatch(const std::string& path, uint64_t reading,
                                       ConversationStoreMatch match) {
  if (match.StoreHead.empty()) return;
  Entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(path);
    if (it == m_.end()) return;
    e = it->second.get();
    ++e->InUse;
  }
  struct Release {
    ConvEncodeCache* C;
    Entry* E;
    ~Release() { C->ReleaseEntry(E); }
  } release{this, e};
  std::lock_guard entry_lock(e->Mu);
  if (e->Reading != reading || e->ReadLen == 0 || !e->GeneratedKnown) return;
  e->Match = std::move(match);
  e->MatchReading = reading;
  // The rows appended next are read by TailFile alone: the list is no longer needed.
  e->DropList();
  std::lock_guard lock(mu_);
  RecordFootprintLocked(e);
}

std::vector<RolloutPosition> ConvEncodeCache::Positions() {
  std::vector<std::pair<uint64_t, std::pair<std::string, Entry*>>> held;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, e] : m_) {
      ++e->InUse;
      held.push_back({e->Tick, {path, e.get()}});
    }
  }
  std::sort(held.begin(), held.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // The eviction already holds each kind to what stays of it.
  std::vector<RolloutPosition> out;
  for (auto& [tick, pe] : held) {
    Entry* e = pe.second;
    {
      std::lock_guard entry_lock(e->Mu);
      if (e->ListDropped && e->MatchHolds() && e->GeneratedKnown && e->ReadLen > 0 &&
          !e->PendingOversized && e->Pending.size() <= kKeptPending &&
          e->PrefixLen + static_cast<int64_t>(e->Pending.size()) == e->ReadLen && e->FileInfo.Set) {
        out.push_back(RolloutPosition{pe.first, e->PrefixLen, e->ReadLen, e->HeadHash, e->TailHash,
                                      static_cast<uint64_t>(e->FileInfo.Dev),
                                      static_cast<uint64_t>(e->FileInfo.Ino), e->Generated,
                                      base::HexEncode(e->Pending), e->Match.StoreHead,
                                      e->Match.LogSize, e->Match.LogModNano});
      }
    }
    ReleaseEntry(e);
  }
  return out;
}

void ConvEncodeCache::RestorePositions(const std::vector<RolloutPosition>& positions) {
  std::lock_guard lock(mu_);
  // The least recently used first, so that the ticks keep their order.
  for (size_t i = std::min(positions.size(), kept_.Short + kept_.Long); i-- > 0;) {
    const RolloutPosition& p = positions[i];
    if (p.Path.empty() || p.Offset <= 0 || p.StoreHead.empty() || p.LogSize < 0) continue;
    auto pending = base::HexDecode(p.Pending);
    if (!pending || p.End != p.Offset + static_cast<int64_t>(pending->size()) ||
        pending->size() > kKeptPending) {
      continue;
    }
    auto& slot = m_[p.Path];
    if (slot) continue;  // what this run read knows better
    slot = std::make_unique<Entry>();
    Entry& e = *slot;
    e.PrefixLen = p.Offset;
    e.ReadLen = p.End;
    e.Pending.assign(pending->begin(), pending->end());
    e.HeadHash = p.HeadHash;
    e.TailHash = p.TailHash;
    e.FileInfo = FileID{static_cast<dev_t>(p.Dev), static_cast<ino_t>(p.Ino), true};
    e.Generated = p.Generated;
    e.GeneratedKnown = true;
    e.ListDropped = true;
    e.Reading = 1;
    e.Match = ConversationStoreMatch{p.StoreHead, p.LogSize, p.LogModNano};
    e.MatchReading = 1;
    e.Tick = ++clock_;
    RecordFootprintLocked(&e);
  }
}

base::Result<bool> ConvEncodeCache::Refresh(const std::string& path, bool legacy,
                                            const std::function<void(const Entry&)>& use,
                                            Reading reading, const EventBatchSink* sink) {
  const bool stream = reading == Reading::kStream;
  const bool tail = reading == Reading::kTail;
  Entry* e = AcquireEntry(path);
  struct Release {
    ConvEncodeCache* C;
    Entry* E;
    int Fd = -1;
    ~Release() {
      if (Fd >= 0) ::close(Fd);
      C->ReleaseEntry(E);
    }
  } release{this, e};
  std::lock_guard entry_lock(e->Mu);
  // A tail reading goes on only from a position whose events the store match covers.
  if (tail && !(e->MatchHolds() && e->GeneratedKnown)) return false;

  // Never through a link at the rollout's name, never waiting on a pipe put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(base::Errorf("codex: open conversation: {}",
                                        base::W(base::PathError("open", path, errno))));
  }
  release.Fd = fd;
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
  const int64_t previous_read_len = e->ReadLen;

  bool incremental = !stream && e->ReadLen > 0 && size >= e->ReadLen && e->FileInfo.Same(st) &&
                     (!legacy || e->LegacyKnown) && (tail || !e->ListDropped);
  if (stream) {
    // Whatever the stream's reading meets, the entry is left to be read whole next time.
    e->ReadLen = 0;
    e->FileInfo = FileID{};
    e->Match = ConversationStoreMatch{};
    std::vector<tcf::ConversationEvent>().swap(e->Events);
  }
  if (incremental) {
    auto h = HashesAt(fd, e->ReadLen, "head", "tail");
    incremental = h && h->Head == e->HeadHash && h->Tail == e->TailHash;
  }
  if (tail && !incremental) return false;

  // The stretch to decode starts at `start`; its first bytes may already be in memory (carry).
  int64_t start = 0;
  int64_t read_from = 0;  // file offset of the next read
  std::string carry;
  std::optional<bool> generated;
  uint64_t bytes_read = 0;
  bool unchanged = false;  // incremental with an oversized pending row still incomplete
  if (incremental) {
    start = e->PrefixLen;
    if (e->GeneratedKnown) generated = e->Generated;
    if (!e->PendingOversized) {
      carry = e->Pending;
      read_from = e->ReadLen;
    } else {
      // The long row is read again only once its line feed is in the file.
      bool lf = false;
      for (int64_t off = e->ReadLen; off < size && !lf;) {
        auto chunk =
            ReadAt(fd, off, static_cast<size_t>(std::min<int64_t>(kReadChunk, size - off)));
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
  bool refused = false;  // a row that is not UTF-8 text, whichever reading met it
  bool stream_failed = false;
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
          read_failed_tail = incremental && read_from >= e->ReadLen;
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
      if (!dec.Stopped()) {
        size_t cut = carry.rfind('\n');
        if (cut != std::string::npos) {
          // Whole rows only (a line feed never lies inside a character): a row that is not
          // UTF-8 text would reach the other agents changed.
          if (!base::ValidUTF8(std::string_view(carry).substr(0, cut + 1))) {
            read_err = agentfile::Refused(path, "is not valid UTF-8 text");
            refused = true;
            break;
          }
          size_t used = dec.Feed(std::string_view(carry).substr(0, cut + 1), false);
          consumed += static_cast<int64_t>(used);
          carry.erase(0, used);
          if (sink != nullptr) {
            std::vector<tcf::ConversationEvent> batch = dec.TakeSettledPortable();
            if (!batch.empty()) read_err = (*sink)(std::move(batch));
            if (read_err) {
              stream_failed = true;
              break;
            }
          }
        }
      }
      // Once decoding stopped only the first bytes behind it are kept.
      if (eof || (dec.Stopped() && carry.size() >= kMaxPending)) break;
    }
  }
  if (stream_failed) return std::unexpected(read_err);
  if (read_err) {
    const char* what = refused       ? "codex: read conversation"
                       : incremental ? (read_failed_tail ? "codex: read conversation tail"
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
      e->Events.clear();
      e->LegacyEvents.clear();
      e->LegacyKnown = false;
    }
    if (state.Known && sink != nullptr) {
      std::vector<tcf::ConversationEvent> rest = dec.TakePortable();
      if (!rest.empty()) {
        if (base::Error err = (*sink)(std::move(rest))) return std::unexpected(err);
      }
      std::vector<tcf::ConversationEvent>().swap(e->Events);
    } else if (state.Known) {
      std::vector<tcf::ConversationEvent> fresh = dec.TakePortable();
      if (e->Events.empty()) {
        e->Events = std::move(fresh);  // a full reading: no second buffer
        // The list grew by doubling: up to half its array is slack, kept as long as the entry,
        // and held at the import's peak beside the payload. Moving the events into an array of
        // their size copies none of their strings.
        static_assert(std::is_nothrow_move_constructible_v<tcf::ConversationEvent>);
        if (e->Events.capacity() - e->Events.size() > e->Events.size() / 4) {
          e->Events.shrink_to_fit();
        }
      } else {
        e->Events.insert(e->Events.end(), std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
      }
      if (legacy) {
        std::vector<tcf::ConversationEvent> fresh_legacy = dec.TakeLegacy();
        e->LegacyEvents.insert(e->LegacyEvents.end(), std::make_move_iterator(fresh_legacy.begin()),
                               std::make_move_iterator(fresh_legacy.end()));
      }
    } else {
      consumed = 0;
      e->LegacyEvents.clear();
    }
    e->LegacyKnown = legacy && state.Known;
    e->Generated = state.Generated;
    e->GeneratedKnown = state.Known;
    e->PrefixLen = start + consumed;
    // carry now holds the stretch's bytes behind the resume position (all of them, or at least
    // the first 1 MiB when decoding stopped early).
    int64_t behind = size - e->PrefixLen;
    e->PendingOversized = behind > static_cast<int64_t>(kMaxPending);
    if (carry.size() > kMaxPending) carry.resize(kMaxPending);
    e->Pending = std::move(carry);
    e->Pending.shrink_to_fit();
  }
  if (!legacy) {
    e->LegacyEvents.clear();
    e->LegacyEvents.shrink_to_fit();
    e->LegacyKnown = false;
  }
  e->ReadLen = size;
  e->HeadHash = hashes.Head;
  e->TailHash = hashes.Tail;
  e->FileInfo = FileID{st.st_dev, st.st_ino, true};
  // The events went to the sink: the position stays for a tail reading, and the next snapshot
  // reads whole.
  e->ListDropped = sink != nullptr;
  ++e->Reading;
  RecordParse(e, incremental, bytes_read, incremental && size > previous_read_len);
  use(*e);
  return true;
}

}  // namespace torvelin::adapter::codex
