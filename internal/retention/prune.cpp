#include "internal/retention/prune.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/privatefs/policy.h"
#include "internal/retention/snapshots.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/compacted_reader.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/log_rewrite.h"

namespace torvelin::retention {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;
using tcf::Event;

// Each walk back from a protected seed takes at most this many steps.
constexpr std::int64_t kMaxWalkSteps = 1073741824;
// The deflater's input buffer.
constexpr std::size_t kZBufferBytes = 64 * 1024;

// Which event a line of the log is, across plan and apply: the hash when there is one, else the
// identifier, else the whole canonical line. The prefixes keep the three forms apart.
std::string EventKey(std::string_view hash, std::string_view event_id, const Event* full) {
  if (!hash.empty()) return "h" + std::string(hash);
  if (!event_id.empty()) return "i" + std::string(event_id);
  if (full == nullptr) return "j";
  auto line = tcf::MarshalEvent(*full);
  return "j" + (line ? *line : std::string());
}

std::string EventKey(const Event& ev) { return EventKey(ev.Hash, ev.EventID, &ev); }

// The members of an event line that pruning looks at; the rest (the payload above all) is
// skipped by the decoder without being kept.
struct ChainLink {
  std::string EventID;
  std::string ParentHash;
  std::string Hash;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("eventId", &ChainLink::EventID),
                      Field("parentHash", &ChainLink::ParentHash), Field("hash", &ChainLink::Hash)};
  }
};

// ---- Gzip output -------------------------------------------------------------------------------

// Deflates everything src yields into one gzip member at level 6, with zlib's plain header (no
// file name, no other optional field). A failure of src is passed on unchanged.
class DeflateReader : public platform::Reader {
 public:
  explicit DeflateReader(platform::Reader& src) : src_(src), in_(kZBufferBytes, '\0') {}
  ~DeflateReader() override {
    if (started_) deflateEnd(&zs_);
  }
  DeflateReader(const DeflateReader&) = delete;
  DeflateReader& operator=(const DeflateReader&) = delete;

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty() || finished_) return size_t{0};
    if (!started_) {
      std::memset(&zs_, 0, sizeof zs_);
      if (deflateInit2(&zs_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(
            Errorf("retention: gzip write: {}", W(base::NewError("cannot start deflate"))));
      }
      started_ = true;
    }
    for (;;) {
      if (zs_.avail_in == 0 && !src_eof_) {
        TV_ASSIGN_OR_RETURN(size_t n, src_.Read(std::span<char>(in_.data(), in_.size())));
        if (n == 0) src_eof_ = true;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(n);
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      const uInt before = zs_.avail_out;
      const int flush = src_eof_ ? Z_FINISH : Z_NO_FLUSH;
      const int ret = deflate(&zs_, flush);
      const size_t produced = before - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        finished_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        Error cause = Errorf("deflate: {}", zs_.msg != nullptr ? zs_.msg : "stream error");
        return std::unexpected(flush == Z_FINISH ? Errorf("retention: gzip close: {}", W(cause))
                                                 : Errorf("retention: gzip write: {}", W(cause)));
      }
      if (produced > 0 || finished_) return produced;
    }
  }

 private:
  platform::Reader& src_;
  std::string in_;
  z_stream zs_{};
  bool started_ = false;
  bool src_eof_ = false;
  bool finished_ = false;
};

// Serves bytes that a subclass produces a line at a time.
class LineFeedReader : public platform::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    while (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      TV_ASSIGN_OR_RETURN(bool more, NextLine(pending_));
      if (!more) return size_t{0};
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 protected:
  // Appends the next line, with its LF, to out; false at the end.
  virtual Result<bool> NextLine(std::string& out) = 0;

 private:
  std::string pending_;
  size_t pos_ = 0;
};

// ---- The active log under its lock ------------------------------------------------------------

// A line's cheap 64-bit hash, to find candidates before comparing SHA-256 digests.
std::uint64_t QuickHash(std::string_view line) { return std::hash<std::string_view>{}(line); }

// One non-blank line of the locked log.
struct LogLine {
  std::string Hash;
  std::string Parent;
  std::string OtherKey;  // the line's key when it has no hash
  bool Move = false;
  // Of a moving line only: the bytes' hashes, so that the archive can tell a line it already
  // holds without the line being kept in memory.
  std::uint64_t Quick = 0;
  base::Sha256Digest Digest{};

  std::string Key() const { return Hash.empty() ? OtherKey : "h" + Hash; }
};

Error ReadEventsError(const Error& cause) { return Errorf("retention: read events: {}", W(cause)); }

// Walks the locked log's non-blank lines again, checking them against pass one, which saw the
// same file under the same lock. With end set, only the log's first end bytes are walked (what
// pass one saw, when a line was added under the lock since).
class LockedLineWalker {
 public:
  LockedLineWalker(platform::File& log, const std::vector<LogLine>& lines, std::int64_t end = -1)
      : log_(log), lines_(lines), end_(end) {}

  // The next line and its entry; false at the end.
  Result<bool> Next(const LogLine*& entry, std::string_view& line) {
    if (!scanner_) {
      if (end_ >= 0) {
        range_.emplace(log_, 0, end_);
        scanner_.emplace(*range_);
      } else {
        if (auto pos = log_.Seek(0, SEEK_SET); !pos) return std::unexpected(pos.error());
        scanner_.emplace(log_);
      }
    }
    while (scanner_->Next(line)) {
      if (line.empty()) continue;
      if (index_ >= lines_.size()) break;
      entry = &lines_[index_++];
      return true;
    }
    if (scanner_->Err()) return std::unexpected(scanner_->Err());
    if (index_ != lines_.size() || scanner_->Next(line)) {
      return std::unexpected(base::NewError("events file changed under its lock"));
    }
    return false;
  }

 private:
  platform::File& log_;
  const std::vector<LogLine>& lines_;
  std::int64_t end_;
  std::optional<tcf::RangeReader> range_;
  std::optional<tcf::EventLineScanner> scanner_;
  size_t index_ = 0;
};

// Pass one over the locked log: every non-blank line decoded (payloads skipped), keyed, and marked
// to move when its key is one of the plan's.
Result<std::vector<LogLine>> ScanLockedLog(platform::File& log, std::string_view kind,
                                           std::string_view id,
                                           const std::unordered_set<std::string>& pruned_keys) {
  if (auto pos = log.Seek(0, SEEK_SET); !pos) return std::unexpected(ReadEventsError(pos.error()));
  std::vector<LogLine> out;
  tcf::EventLineScanner scanner(log);
  std::string_view line;
  while (scanner.Next(line)) {
    if (line.empty()) continue;
    ChainLink link;
    if (Error err = base::DecodeJson(line, &link)) {
      return std::unexpected(ReadEventsError(Errorf("tcf: parse event: {}", W(err))));
    }
    LogLine& entry = out.emplace_back();
    if (link.Hash.empty()) {
      Event full;
      if (link.EventID.empty()) {
        if (Error err = base::DecodeJson(line, &full)) {
          return std::unexpected(ReadEventsError(Errorf("tcf: parse event: {}", W(err))));
        }
      }
      entry.OtherKey = EventKey("", link.EventID, &full);
    }
    entry.Hash = std::move(link.Hash);
    entry.Parent = std::move(link.ParentHash);
    entry.Move = pruned_keys.contains(entry.Key());
    if (entry.Move) {
      entry.Quick = QuickHash(line);
      entry.Digest = base::Sha256Sum(line);
    }
  }
  if (scanner.Err()) {
    return std::unexpected(
        ReadEventsError(Errorf("tcf: scan events {}/{}: {}", kind, id, W(scanner.Err()))));
  }
  return out;
}

// The new active log: the locked log's non-blank lines that stay, each ended by one LF.
class KeptLinesReader : public LineFeedReader {
 public:
  KeptLinesReader(platform::File& log, const std::vector<LogLine>& lines, std::int64_t end = -1,
                  std::string last = "")
      : walker_(log, lines, end), last_(std::move(last)) {}

 protected:
  Result<bool> NextLine(std::string& out) override {
    const LogLine* entry = nullptr;
    std::string_view line;
    for (;;) {
      TV_ASSIGN_OR_RETURN(bool more, walker_.Next(entry, line));
      if (!more) {
        if (last_.empty()) return false;
        out.append(last_);
        last_.clear();
        return true;
      }
      if (entry->Move) continue;
      out.append(line);
      out.push_back('\n');
      return true;
    }
  }

 private:
  LockedLineWalker walker_;
  std::string last_;  // a line (with its LF) that follows the kept ones
};

// ---- The archive ------------------------------------------------------------------------------

// The new archive's content: the existing archive's lines (blank ones dropped, a CR before LF
// dropped, each ended by one LF), then the locked log's moving lines that the archive does not
// already hold byte for byte. A failure to read the existing archive fails the stream, so the
// archive is never replaced by less.
class ArchiveContentReader : public LineFeedReader {
 public:
  ArchiveContentReader(platform::File* existing, platform::File& log,
                       const std::vector<LogLine>& lines, std::int64_t end)
      : walker_(log, lines, end) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].Move) moving_.emplace(lines[i].Quick, &lines[i]);
    }
    if (existing != nullptr) {
      inflate_.emplace(*existing);
      scanner_.emplace(*inflate_);
    }
  }

 protected:
  Result<bool> NextLine(std::string& out) override {
    if (scanner_) {
      std::string_view line;
      while (scanner_->Next(line)) {
        if (line.empty()) continue;
        auto [first, last] = moving_.equal_range(QuickHash(line));
        if (first != last) {
          const base::Sha256Digest digest = base::Sha256Sum(line);
          for (auto it = first; it != last; ++it) {
            if (it->second->Digest == digest) held_.insert(it->second);
          }
        }
        out.append(line);
        out.push_back('\n');
        return true;
      }
      if (scanner_->Err()) {
        return std::unexpected(
            Errorf("retention: open compacted for append: {}", W(scanner_->Err())));
      }
      scanner_.reset();
    }
    const LogLine* entry = nullptr;
    std::string_view line;
    for (;;) {
      auto more = walker_.Next(entry, line);
      if (!more) return std::unexpected(ReadEventsError(more.error()));
      if (!*more) return false;
      if (!entry->Move || held_.contains(entry)) continue;
      out.append(line);
      out.push_back('\n');
      return true;
    }
  }

 private:
  LockedLineWalker walker_;
  std::unordered_multimap<std::uint64_t, const LogLine*> moving_;
  std::unordered_set<const LogLine*> held_;
  std::optional<tcf::CompactedReader> inflate_;
  std::optional<tcf::EventLineScanner> scanner_;
};

// A reader that remembers the first failure passing through it, so that the caller can tell
// its own stream's failures (already worded) from the writer's.
class FailureTap : public platform::Reader {
 public:
  explicit FailureTap(platform::Reader& src) : src_(src) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = src_.Read(buf);
    if (!n && !failure_) failure_ = n.error();
    return n;
  }
  const Error& Failure() const { return failure_; }

 private:
  platform::Reader& src_;
  Error failure_;
};

// Writes the archive with its existing lines and the locked log's moving ones.
Error WriteArchive(const tcf::Store& store, tcf::Store::EventLogRewrite& rw, std::string_view kind,
                   std::string_view id, const std::vector<LogLine>& lines, std::int64_t end = -1,
                   bool flush_folder = true) {
  const std::string rel = tcf::CompactedRel(kind, id);
  const std::string dir = rel.substr(0, rel.rfind('/'));
  // A batch (flush_folder false) has made sure of the folder once for all its archives.
  if (flush_folder) {
    if (Error err = rw.Root().EnsureDir(dir, tcf::kStoreSubdirPolicy)) {
      return Errorf("retention: mkdir compacted: {}", W(err));
    }
  }
  std::optional<platform::File> existing;
  if (auto file = store.OpenRead(rel)) {
    existing.emplace(std::move(*file));
  } else if (!base::Is(file.error(), base::ErrNotExist)) {
    return Errorf("retention: open compacted for append: {}", W(file.error()));
  }
  ArchiveContentReader content(existing ? &*existing : nullptr, rw.Log(), lines, end);
  DeflateReader gz(content);
  FailureTap tap(gz);
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max() - 1;
  privatefs::WriteResult res = rw.Root().WriteReader(
      rel, tap, kNoLimit, privatefs::FilePolicy{.FolderUnflushed = !flush_folder});
  if (existing) (void)existing->Close();
  if (tap.Failure()) return tap.Failure();
  if (res.Err) return Errorf("retention: write compacted: {}", W(res.Err));
  return {};
}

// ---- Protected history --------------------------------------------------------------------------

// Hashes are held as 32 bytes: the 64 hex digits decoded, or (for any other text) its SHA-256,
// which no decoded digest meets in practice.
using HashKey = std::array<std::uint8_t, 32>;

struct HashKeyHasher {
  size_t operator()(const HashKey& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

bool IsLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

HashKey KeyOf(std::string_view hash) {
  HashKey key{};
  if (IsLowerHex64(hash)) {
    auto bytes = base::HexDecode(hash);
    if (bytes && bytes->size() == key.size()) {
      std::copy(bytes->begin(), bytes->end(), key.begin());
      return key;
    }
  }
  return base::Sha256Sum(hash);
}

// hash -> parent over the merged history. The archive's part is loaded only when a walk reaches a
// hash the active log does not hold.
class ChainIndex {
 public:
  ChainIndex(const tcf::Store& store, std::string_view kind, std::string_view id)
      : store_(store), kind_(kind), id_(id) {}

  void Add(std::string_view hash, std::string_view parent) {
    if (hash.empty()) return;
    HashKey key = KeyOf(hash);
    Link link{parent.empty() ? HashKey{} : KeyOf(parent), !parent.empty()};
    parents_.try_emplace(key, link);
    if (!IsLowerHex64(hash)) texts_.try_emplace(key, hash);
  }

  // The walks from every seed; the hashes as text.
  Result<std::unordered_set<std::string>> Walk(const std::vector<std::string>& seeds) {
    std::unordered_set<HashKey, HashKeyHasher> found;
    for (const std::string& seed : seeds) {
      std::optional<HashKey> at = KeyOf(seed);
      if (!IsLowerHex64(seed)) texts_.try_emplace(*at, seed);
      for (std::int64_t step = 0; at && step < kMaxWalkSteps; ++step) {
        if (found.contains(*at)) break;
        auto it = parents_.find(*at);
        if (it == parents_.end() && !archive_loaded_) {
          TV_TRY(LoadArchive());
          it = parents_.find(*at);
        }
        if (it == parents_.end()) break;
        found.insert(*at);
        at = it->second.HasParent ? std::optional<HashKey>(it->second.Parent) : std::nullopt;
      }
    }
    std::unordered_set<std::string> out;
    out.reserve(found.size());
    for (const HashKey& key : found) {
      auto text = texts_.find(key);
      out.insert(text != texts_.end() ? text->second : base::HexEncode(key));
    }
    return out;
  }

 private:
  struct Link {
    HashKey Parent;
    bool HasParent;
  };

  Error LoadArchive() {
    archive_loaded_ = true;
    auto file = store_.OpenRead(tcf::CompactedRel(kind_, id_));
    if (!file) {
      if (base::Is(file.error(), base::ErrNotExist)) return {};
      return Errorf("tcf: open compacted: {}", W(file.error()));
    }
    tcf::CompactedReader gz(*file);
    tcf::EventLineScanner scanner(gz);
    std::string_view line;
    while (scanner.Next(line)) {
      if (line.empty()) continue;
      ChainLink link;
      if (Error err = base::DecodeJson(line, &link)) {
        return Errorf("tcf: parse compacted event: {}", W(err));
      }
      Add(link.Hash, link.ParentHash);
    }
    if (scanner.Err()) return Errorf("tcf: scan compacted {}/{}: {}", kind_, id_, W(scanner.Err()));
    return {};
  }

  const tcf::Store& store_;
  std::string kind_;
  std::string id_;
  std::unordered_map<HashKey, Link, HashKeyHasher> parents_;
  std::unordered_map<HashKey, std::string, HashKeyHasher> texts_;  // hashes that are not hex
  bool archive_loaded_ = false;
};

// The protected set over an active log given as (hash, parent) pairs.
template <class Links>
Result<std::unordered_set<std::string>> ProtectedAncestors(const tcf::Store& store,
                                                           std::string_view kind,
                                                           std::string_view id, const Links& active,
                                                           const tcf::Artifact* read = nullptr,
                                                           bool branch_index_may_exist = true) {
  // The record the caller already read, else read here.
  base::Result<tcf::Artifact> own;
  if (read == nullptr) {
    own = store.ReadArtifact(kind, id);
    if (!own) return std::unexpected(Errorf("read artifact: {}", W(own.error())));
    read = &*own;
  }
  const tcf::Artifact* record = read;
  std::vector<std::string> seeds;
  for (const auto& [branch, head] : record->BranchHeads) {
    if (branch != tcf::kMainBranch && !head.empty()) seeds.push_back(head);
  }
  if (branch_index_may_exist) {
    if (auto branches = LoadBranchIndex(store, kind, id)) {
      for (const auto& [name, info] : branches->Branches) {
        if (name == tcf::kMainBranch) continue;
        if (!info.Head.empty()) seeds.push_back(info.Head);
        if (!info.ForkedFromHash.empty()) seeds.push_back(info.ForkedFromHash);
      }
    }
  }
  // Without a branch there is nothing to protect (and no chain to index).
  if (seeds.empty()) return std::unordered_set<std::string>{};
  ChainIndex index(store, kind, id);
  for (const auto& [hash, parent] : active) index.Add(hash, parent);
  auto found = index.Walk(seeds);
  if (!found) return std::unexpected(Errorf("read merged events: {}", W(found.error())));
  return found;
}

std::vector<std::pair<std::string_view, std::string_view>> LinksOf(
    const std::vector<Event>& events) {
  std::vector<std::pair<std::string_view, std::string_view>> links;
  links.reserve(events.size());
  for (const Event& ev : events) links.emplace_back(ev.Hash, ev.ParentHash);
  return links;
}

// ---- Planning -----------------------------------------------------------------------------------

// The pin tags configured for one store (SetPinTags).
class ConfiguredPinTags {
 public:
  void Set(std::vector<std::string> tags) {
    base::MutexLock lock(mu_);
    tags_ = std::move(tags);
  }
  std::vector<std::string> Get() {
    base::MutexLock lock(mu_);
    return tags_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> tags_ TV_GUARDED_BY(mu_);
};

// The record and active log the planners work on.
struct PlanInput {
  tcf::Artifact Record;
  std::vector<Event> Events;
};

// Steps shared by both planners: the context, the record and its pins, then the active log.
// nullopt (no error) for a pinned artifact.
Result<std::optional<PlanInput>> ReadForPlan(const base::Context& ctx, const tcf::Store& store,
                                             std::string_view kind, std::string_view id) {
  TV_TRY(ctx.Err());
  auto record = store.ReadArtifact(kind, id);
  if (!record) return std::unexpected(Errorf("retention: read artifact: {}", W(record.error())));
  if (IsPinned(store, *record)) return std::optional<PlanInput>();
  auto events = store.ReadEvents(kind, id);
  if (!events) return std::unexpected(Errorf("retention: read events: {}", W(events.error())));
  return std::optional<PlanInput>(PlanInput{std::move(*record), std::move(*events)});
}

Result<PrunePlan> PlanAtAnchor(const tcf::Store& store, std::string_view kind, std::string_view id,
                               const tcf::Artifact& record, std::vector<Event> events,
                               std::optional<size_t> anchor, base::Time grace_cutoff,
                               base::Clock& clock, bool branch_index_may_exist = true) {
  if (!anchor || *anchor == 0) return PrunePlan{};
  auto protect =
      ProtectedAncestors(store, kind, id, LinksOf(events), &record, branch_index_may_exist);
  if (!protect) {
    return std::unexpected(
        Errorf("retention: collect protected ancestors: {}", W(protect.error())));
  }
  PrunePlan plan;
  for (size_t i = 0; i < events.size(); ++i) {
    if (i < *anchor && !protect->contains(events[i].Hash)) {
      plan.Pruned.push_back(std::move(events[i]));
    } else {
      plan.Kept.push_back(std::move(events[i]));
    }
  }
  if (plan.Pruned.empty()) return PrunePlan{};
  plan.DeleteArchive = !grace_cutoff.IsZero() && grace_cutoff.After(clock.Now());
  return plan;
}

}  // namespace

bool IsPinned(const tcf::Artifact& artifact, std::span<const std::string> extra_pin_tags) {
  return std::any_of(artifact.Tags.begin(), artifact.Tags.end(), [&](const std::string& tag) {
    return tag == kPinTagPinned || tag == kPinTagKeepForever ||
           std::find(extra_pin_tags.begin(), extra_pin_tags.end(), tag) != extra_pin_tags.end();
  });
}

void SetPinTags(const tcf::Store& store, std::vector<std::string> tags) {
  store.Attached<ConfiguredPinTags>().Set(std::move(tags));
}

bool IsPinned(const tcf::Store& store, const tcf::Artifact& artifact) {
  if (artifact.Tags.empty()) return false;
  return IsPinned(artifact, store.Attached<ConfiguredPinTags>().Get());
}

Result<PrunePlan> PlanPruneFromLog(const tcf::Store& store, std::string_view kind,
                                   std::string_view artifact_id, const tcf::Artifact& record,
                                   std::vector<Event> events, base::Time grace_cutoff,
                                   base::Clock& clock, bool branch_index_may_exist) {
  if (IsPinned(store, record)) return PrunePlan{};
  std::optional<size_t> anchor;
  for (size_t i = events.size(); i-- > 0;) {
    if (IsSnapshotOrBaseline(events[i])) {
      anchor = i;
      break;
    }
  }
  return PlanAtAnchor(store, kind, artifact_id, record, std::move(events), anchor, grace_cutoff,
                      clock, branch_index_may_exist);
}

Result<PrunePlan> PlanPruneKeepingSnapshotsFromLog(const tcf::Store& store, std::string_view kind,
                                                   std::string_view artifact_id,
                                                   const tcf::Artifact& record,
                                                   std::vector<Event> events, int keep_count,
                                                   base::Time grace_cutoff, base::Clock& clock,
                                                   bool branch_index_may_exist) {
  if (IsPinned(store, record)) return PrunePlan{};
  const auto count = std::count_if(events.begin(), events.end(), IsSnapshotOrBaseline);
  keep_count = std::max(keep_count, 2);
  if (count <= keep_count) return PrunePlan{};
  std::optional<size_t> anchor;
  int seen = 0;
  for (size_t i = events.size(); i-- > 0;) {
    if (IsSnapshotOrBaseline(events[i]) && ++seen == keep_count) {
      anchor = i;
      break;
    }
  }
  return PlanAtAnchor(store, kind, artifact_id, record, std::move(events), anchor, grace_cutoff,
                      clock, branch_index_may_exist);
}

Result<PrunePlan> PlanPruneArtifact(const base::Context& ctx, const tcf::Store& store,
                                    std::string_view kind, std::string_view artifact_id,
                                    base::Time grace_cutoff, base::Clock& clock) {
  TV_ASSIGN_OR_RETURN(auto in, ReadForPlan(ctx, store, kind, artifact_id));
  if (!in) return PrunePlan{};
  return PlanPruneFromLog(store, kind, artifact_id, in->Record, std::move(in->Events), grace_cutoff,
                          clock);
}

Result<PrunePlan> PlanPruneArtifactKeepingSnapshots(const base::Context& ctx,
                                                    const tcf::Store& store, std::string_view kind,
                                                    std::string_view artifact_id, int keep_count,
                                                    base::Time grace_cutoff, base::Clock& clock) {
  TV_ASSIGN_OR_RETURN(auto in, ReadForPlan(ctx, store, kind, artifact_id));
  if (!in) return PrunePlan{};
  return PlanPruneKeepingSnapshotsFromLog(store, kind, artifact_id, in->Record,
                                          std::move(in->Events), keep_count, grace_cutoff, clock);
}

Result<std::unordered_set<std::string>> CollectProtectedAncestors(const tcf::Store& store,
                                                                  std::string_view kind,
                                                                  std::string_view artifact_id) {
  auto events = store.ReadEvents(kind, artifact_id);
  if (!events) return std::unexpected(Errorf("read merged events: {}", W(events.error())));
  return ProtectedAncestors(store, kind, artifact_id, LinksOf(*events));
}

Result<PruneApplied> ApplyPrunePlan(tcf::Store& store, std::string_view kind,
                                    std::string_view artifact_id, const PrunePlan& plan,
                                    base::Logger& logger) {
  if (plan.Pruned.empty()) return PruneApplied{};
  std::unordered_set<std::string> pruned_keys;
  std::unordered_set<std::string> planned_keys;
  for (const Event& ev : plan.Pruned) pruned_keys.insert(EventKey(ev));
  planned_keys = pruned_keys;
  for (const Event& ev : plan.Kept) planned_keys.insert(EventKey(ev));

  PruneApplied applied;
  bool locked = false;
  Error err = store.RewriteEventLog(kind, artifact_id, [&](tcf::Store::EventLogRewrite& rw) {
    locked = true;
    // A pin set since planning holds: pins change under the same locks.
    auto record = store.ReadArtifact(kind, artifact_id);
    if (!record) return Errorf("retention: read artifact: {}", W(record.error()));
    if (IsPinned(store, *record)) return Error();

    TV_ASSIGN_OR_RETURN_ERR(std::vector<LogLine> lines,
                            ScanLockedLog(rw.Log(), kind, artifact_id, pruned_keys));
    const bool changed = lines.size() != planned_keys.size() ||
                         std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
                           return !planned_keys.contains(l.Key());
                         });
    auto moving = [&] {
      return static_cast<size_t>(
          std::count_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.Move; }));
    };
    if (changed && moving() > 0) {
      // Appends since planning may have made planned events protected (a new fork point).
      std::vector<std::pair<std::string_view, std::string_view>> links;
      links.reserve(lines.size());
      for (const LogLine& l : lines) links.emplace_back(l.Hash, l.Parent);
      auto protect = ProtectedAncestors(store, kind, artifact_id, links, &*record);
      if (!protect) {
        return Errorf("retention: collect protected ancestors: {}", W(protect.error()));
      }
      for (LogLine& l : lines) {
        if (l.Move && protect->contains(l.Hash)) l.Move = false;
      }
    }
    const size_t moved = moving();
    if (moved == 0 || moved == lines.size()) return Error();

    TV_TRY_ERR(WriteArchive(store, rw, kind, artifact_id, lines));

    KeptLinesReader kept(rw.Log(), lines);
    Error replaced = rw.Replace(kept);
    if (replaced) return Errorf("retention: rewrite active events: {}", W(replaced));
    applied.Moved = static_cast<int>(moved);

    if (plan.DeleteArchive) {
      const std::string rel = tcf::CompactedRel(kind, artifact_id);
      if (Error del = rw.Root().RemoveRegular(rel)) {
        logger.Warn("retention: grace-delete of compacted file failed",
                    {{"kind", kind},
                     {"artifact", artifact_id},
                     {"path", store.Root() + "/" + rel},
                     {"err", del}});
      } else {
        applied.ArchiveDeleted = true;
      }
    }
    return Error();
  });
  if (err) {
    // The log vanished after planning (the artifact was deleted): nothing to move.
    if (!locked && base::Is(err, base::ErrNotExist)) return PruneApplied{};
    if (!locked) return std::unexpected(ReadEventsError(err));
    return std::unexpected(err);
  }
  return applied;
}

namespace {

// What one job of a batch carries from its first locked step to its second.
struct FoldState {
  std::unordered_set<std::string> PrunedKeys;
  std::unordered_set<std::string>
      PlannedKeys;             // the plan's events the log holds (not the snapshot)
  std::string Line;            // the snapshot's log line, with its LF
  std::vector<LogLine> Lines;  // the log as scanned before the snapshot joined it
  std::int64_t End = 0;        // the log's size then
  platform::FileInfo After;    // the log once the snapshot joined it
  size_t Moved = 0;
  bool Ready = false;  // step one done: the log may be replaced
};

bool SameLogState(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.ID.SameNode(b.ID) && a.Size == b.Size && a.MtimeNs == b.MtimeNs;
}

// Step one of a job under the log's locks: the checks, then the snapshot line (flushed), the
// archive and the record (their folders left to the caller).
Error FoldStepOne(tcf::Store& store, std::string_view kind, SnapshotPruneJob& job, FoldState& st,
                  tcf::Store::EventLogRewrite& rw) {
  const std::string& id = job.ArtifactID;
  SnapshotPruneApplied& applied = job.Result;
  auto record = store.ReadArtifact(kind, id);
  if (!record) return Errorf("retention: read artifact: {}", W(record.error()));
  if (IsPinned(store, *record)) return Error();
  // The snapshot restates the head it was made from: anything appended since, or a log that is
  // no longer the one planned from, sends the caller the two-step way.
  if (record->HeadEventHash != job.Snapshot.ParentHash) {
    applied.Stale = true;
    return Error();
  }
  TV_ASSIGN_OR_RETURN_ERR(st.Lines, ScanLockedLog(rw.Log(), kind, id, st.PrunedKeys));
  st.Moved = static_cast<size_t>(
      std::count_if(st.Lines.begin(), st.Lines.end(), [](const LogLine& l) { return l.Move; }));
  if (st.Lines.size() != st.PlannedKeys.size() || st.Moved != st.PrunedKeys.size() ||
      std::any_of(st.Lines.begin(), st.Lines.end(),
                  [&](const LogLine& l) { return !st.PlannedKeys.contains(l.Key()); })) {
    applied.Stale = true;
    return Error();
  }
  auto info = rw.Log().Stat();
  if (!info) return ReadEventsError(info.error());
  st.End = info->Size;
  char last = 0;
  Result<size_t> got = size_t{0};
  if (st.End > 0) {
    got = tcf::RangeReader(rw.Log(), st.End - 1, st.End).Read(std::span<char>(&last, 1));
  }
  if (!got || *got != 1 || last != '\n') {
    applied.Stale = true;  // a last line without its line feed: the append path repairs it
    return Error();
  }

  // The snapshot joins the log as an append adds it (the log is locked as an append locks it),
  // so that the record, written next, shows an event the log holds whatever happens after: a
  // record ahead of its log could not be brought up to it.
  {
    auto out = rw.Root().OpenAppendRegular(rw.Rel());
    if (!out) {
      return Errorf("retention: append snapshot event: {}",
                    W(Errorf("tcf: open events file: {}", W(out.error()))));
    }
    Error write = out->Write(st.Line);
    if (!write) write = out->Sync();
    Error close = out->Close();
    if (write || close) {
      return Errorf("retention: append snapshot event: {}",
                    W(Errorf("tcf: write event: {}", W(write ? write : close))));
    }
  }
  store.CacheAppendedEventID(kind, id, job.Snapshot.EventID);
  applied.Snapshotted = true;

  // The archive takes the moving lines of the log as scanned (its first end bytes); the record,
  // brought up to the log with the snapshot, is written before the log loses the events it was
  // anchored to.
  TV_TRY_ERR(WriteArchive(store, rw, kind, id, st.Lines, st.End, /*flush_folder=*/false));
  auto current = store.ReadArtifact(kind, id);
  if (!current) return Errorf("retention: read artifact: {}", W(current.error()));
  if (Error err = rw.WriteRecordFolderUnflushed(*current)) {
    return Errorf("retention: rewrite active events: {}", W(err));
  }
  auto after = rw.Log().Stat();
  if (!after) return ReadEventsError(after.error());
  st.After = *after;
  st.Ready = true;
  return Error();
}

// Step two under the log's locks again: the log, unchanged since step one, is replaced by its
// kept lines and the snapshot (its folder left to the caller).
Error FoldStepTwo(tcf::Store& store, std::string_view kind, SnapshotPruneJob& job, FoldState& st,
                  tcf::Store::EventLogRewrite& rw, base::Logger& logger) {
  auto now = rw.Log().Stat();
  if (!now) return ReadEventsError(now.error());
  // An append since step one leaves the snapshot, the archive and the record as they are (all
  // consistent): the events stay in the log until the next prune.
  if (!SameLogState(*now, st.After)) return Error();
  KeptLinesReader kept(rw.Log(), st.Lines, st.End, st.Line);
  if (Error err = rw.Replace(kept, /*flush_folder=*/false)) {
    return Errorf("retention: rewrite active events: {}", W(err));
  }
  job.Result.Moved = static_cast<int>(st.Moved);
  if (job.Plan.DeleteArchive) {
    const std::string rel = tcf::CompactedRel(kind, job.ArtifactID);
    if (Error del = rw.Root().RemoveRegular(rel)) {
      logger.Warn("retention: grace-delete of compacted file failed",
                  {{"kind", kind},
                   {"artifact", job.ArtifactID},
                   {"path", store.Root() + "/" + rel},
                   {"err", del}});
    }
  }
  return Error();
}

// Runs one locked step; an error before the lock (the log gone: stale) is worded as a read.
void RunFoldStep(tcf::Store& store, std::string_view kind, SnapshotPruneJob& job,
                 const std::function<Error(tcf::Store::EventLogRewrite&)>& step) {
  bool locked = false;
  Error err = store.RewriteEventLog(kind, job.ArtifactID, [&](tcf::Store::EventLogRewrite& rw) {
    locked = true;
    return step(rw);
  });
  if (!err) return;
  if (!locked && base::Is(err, base::ErrNotExist) && !job.Result.Snapshotted) {
    job.Result.Stale = true;
    return;
  }
  job.Result.Err = locked ? err : ReadEventsError(err);
}

// Flushes a folder of the store once for a batch; its failure is every ready job's.
void FlushFolder(const tcf::Store& store, const std::string& rel,
                 std::vector<SnapshotPruneJob>& jobs, std::vector<FoldState>& states,
                 const char* what) {
  auto root = store.OpenPrivateRoot();
  Error err = root ? root->SyncDir(rel) : root.error();
  if (root) (void)root->Close();
  if (!err) return;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!states[i].Ready) continue;
    states[i].Ready = false;
    if (!jobs[i].Result.Err) jobs[i].Result.Err = Errorf("{}: {}", what, W(err));
  }
}

}  // namespace

void ApplySnapshotsAndPrunes(tcf::Store& store, std::string_view kind,
                             std::vector<SnapshotPruneJob>& jobs, base::Logger& logger) {
  std::vector<FoldState> states(jobs.size());
  const std::string kinds = tcf::KindDir(kind);
  const std::string archives = "events/.compacted/" + kinds;
  // The archives' folder, made sure of once for the batch (creating and checking it flushes
  // every folder on its way).
  Error folder = [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, store.OpenPrivateRoot());
    Error err = root.EnsureDir(archives, tcf::kStoreSubdirPolicy);
    (void)root.Close();
    return err;
  }();
  if (folder) {
    for (SnapshotPruneJob& job : jobs) {
      job.Result = SnapshotPruneApplied{};
      job.Result.Err = Errorf("retention: mkdir compacted: {}", W(folder));
    }
    return;
  }
  bool any = false;
  for (size_t i = 0; i < jobs.size(); ++i) {
    SnapshotPruneJob& job = jobs[i];
    FoldState& st = states[i];
    job.Result = SnapshotPruneApplied{};
    const PrunePlan& plan = job.Plan;
    const std::string snapshot_key = EventKey(job.Snapshot);
    for (const Event& ev : plan.Pruned) st.PrunedKeys.insert(EventKey(ev));
    st.PlannedKeys = st.PrunedKeys;
    for (const Event& ev : plan.Kept) {
      std::string key = EventKey(ev);
      if (key != snapshot_key) st.PlannedKeys.insert(std::move(key));
    }
    if (plan.Pruned.empty() || st.PrunedKeys.contains(snapshot_key) || plan.Kept.empty() ||
        EventKey(plan.Kept.back()) != snapshot_key) {
      job.Result.Stale = true;  // not a plan made with this snapshot as its newest event
      continue;
    }
    auto line = tcf::MarshalEvent(job.Snapshot);
    if (!line) {
      job.Result.Err = Errorf("retention: append snapshot event: {}",
                              W(Errorf("tcf: marshal event: {}", W(line.error()))));
      continue;
    }
    st.Line = std::move(*line);
    st.Line.push_back('\n');
    RunFoldStep(store, kind, job, [&](tcf::Store::EventLogRewrite& rw) {
      return FoldStepOne(store, kind, job, st, rw);
    });
    if (job.Result.Err) st.Ready = false;
    any = any || st.Ready;
  }
  if (!any) return;
  // The archives and the records must be durable before any log that drops the archived events
  // or names the records' heads is.
  FlushFolder(store, archives, jobs, states, "retention: write compacted");
  FlushFolder(store, "tcf/" + kinds, jobs, states, "retention: rewrite active events");
  any = false;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!states[i].Ready) continue;
    RunFoldStep(store, kind, jobs[i], [&](tcf::Store::EventLogRewrite& rw) {
      return FoldStepTwo(store, kind, jobs[i], states[i], rw, logger);
    });
    states[i].Ready = !jobs[i].Result.Err && jobs[i].Result.Moved > 0;
    any = any || states[i].Ready;
  }
  if (!any) return;
  FlushFolder(store, "events/" + kinds, jobs, states, "retention: rewrite active events");
}

SnapshotPruneApplied ApplySnapshotAndPrune(tcf::Store& store, std::string_view kind,
                                           std::string_view artifact_id, const Event& snapshot,
                                           const PrunePlan& plan, base::Logger& logger) {
  std::vector<SnapshotPruneJob> jobs(1);
  jobs[0].ArtifactID = std::string(artifact_id);
  jobs[0].Snapshot = snapshot;
  jobs[0].Plan = plan;
  ApplySnapshotsAndPrunes(store, kind, jobs, logger);
  return std::move(jobs[0].Result);
}

Result<PruneResult> PruneArtifact(const base::Context& ctx, tcf::Store& store,
                                  std::string_view kind, std::string_view artifact_id,
                                  base::Time grace_cutoff, base::Logger& logger,
                                  base::Clock& clock) {
  TV_ASSIGN_OR_RETURN(PrunePlan plan,
                      PlanPruneArtifact(ctx, store, kind, artifact_id, grace_cutoff, clock));
  if (plan.Empty()) return PruneResult{};
  TV_ASSIGN_OR_RETURN(PruneApplied applied, ApplyPrunePlan(store, kind, artifact_id, plan, logger));
  return PruneResult{applied.Moved, applied.ArchiveDeleted ? 1 : 0};
}

}  // namespace torvelin::retention
