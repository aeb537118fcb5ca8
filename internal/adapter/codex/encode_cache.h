#pragma once
// The rollout encode cache: per rollout path, the canonical events already read and the offset
// where reading stopped, so that an import of a rollout that only grew reads and parses just the
// appended bytes. Codex appends to a rollout row by row while a conversation runs and the engine
// imports it after every settled change, so without this each import would parse the whole file.
//
// A row is decoded only once its line feed is in the file: the bytes of a row still being
// written wait (at most 1 MiB of them; a longer row is read again once it is complete). Whether
// the file only grew is checked by its identity, its size and FNV-1a 64 samples of its first
// 4096 and of the last 256 bytes read; anything else makes the next snapshot read it whole, in
// stretches of 1 MiB, never holding the file.
//
// Once the store's conversation is known to fold to exactly the events read so far (a store
// match), the entry lets go of its events and keeps only its position: the rows appended next are
// read alone and handed out as the conversation's new events (TailFile), so that an append to a
// long rollout neither reads it again nor holds its event list.
//
// Locking: the cache mutex guards the map, the clock, the totals and each entry's tick and use
// count; an entry's own mutex is held for a whole snapshot of its rollout. Order: entry, then
// cache. An entry in use is never evicted.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/adapter/conversation_import.h"
#include "internal/adapter/quiet_caches.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::codex {

struct RolloutSnapshot {
  std::vector<tcf::ConversationEvent> Portable;
  std::vector<tcf::ConversationEvent> Legacy;  // only with legacy requested
};

// The rows appended to a rollout behind its store match (where the store's conversation stood
// when it folded to exactly the rollout's events read before them).
struct RolloutTail {
  ConversationStoreMatch Match;
  std::span<const tcf::ConversationEvent> Events;  // the events of the appended rows alone
  uint64_t Reading = 0;                            // the reading they came from (RecordStoreMatch)
};

// What a restart keeps of an entry whose store match holds and whose events were let go: where
// the decoding stopped (Offset) and the reading (End), the bytes between them (Pending, in hex: a
// row not ended yet, at most kKeptPending), the rollout's node and the samples that prove it only
// grew since, and the match. The first rows appended after a start are then read alone.
struct RolloutPosition {
  std::string Path;
  int64_t Offset = 0;
  int64_t End = 0;
  uint64_t HeadHash = 0;
  uint64_t TailHash = 0;
  uint64_t Dev = 0, Ino = 0;
  bool Generated = false;
  std::string Pending;
  std::string StoreHead;
  int64_t LogSize = -1;
  int64_t LogModNano = 0;

  static constexpr auto Fields() {
    using base::Field;
    using P = RolloutPosition;
    return std::tuple{Field("path", &P::Path),
                      Field("offset", &P::Offset),
                      Field("end", &P::End),
                      Field("head", &P::HeadHash),
                      Field("tail", &P::TailHash),
                      Field("dev", &P::Dev),
                      Field("ino", &P::Ino),
                      Field("generated", &P::Generated, base::kOmitEmpty),
                      Field("pending", &P::Pending, base::kOmitEmpty),
                      Field("store_head", &P::StoreHead),
                      Field("log_size", &P::LogSize),
                      Field("log_mtime", &P::LogModNano)};
  }
};

struct ConvEncodeStats {
  uint64_t FullParses = 0, IncParses = 0;
  uint64_t FullBytes = 0, IncBytes = 0;
  int64_t TotalBytes = 0;
  size_t Entries = 0;
};

// The budgets are in bytes of memory as tcf::ConversationEventsRetainedBytes estimates them. A
// rollout that grew since it was first read (Codex is appending to it) is a live one, worth its
// list; one read whole and never extended (most of a first start's) only gets the small cold
// budget, so that a daemon idle after its first import does not hold every rollout it read last.
// The entry used last always stays, however large.
// How many of the entries that only keep a position (a few hundred bytes each) stay, of each kind:
// a position spares reading the bytes before it, and those sparing LongBytes or more are kept
// apart, so that many short rollouts do not push out a long one's position (its next row would
// read it whole again). Of the short ones the most recently used stay; of the long ones those
// that spare the most.
struct RolloutKeptPositions {
  size_t Short = 256;
  size_t Long = 256;
  int64_t LongBytes = 1048576;
};

class ConvEncodeCache : public QuietCache {
 public:
  // Entries that hold their rollout's events; those that only keep a position count against
  // RolloutKeptPositions instead.
  static constexpr size_t kDefaultMaxEntries = 32;
  // All entries together.
  static constexpr int64_t kDefaultMaxBytes = 268435456;
  // The entries of rollouts that have not grown since they were read whole.
  static constexpr int64_t kDefaultMaxColdBytes = 8388608;
  // Entries used within this many of the cache's last uses are never evicted for the cold budget.
  static constexpr uint64_t kColdKeptUses = 8;
  static constexpr size_t kMaxPending = 1048576;
  // Bytes of a row not ended yet that a saved position keeps (a longer one is read again).
  static constexpr size_t kKeptPending = 65536;
  // Bytes read per stretch of a full or tail reading.
  static constexpr size_t kReadChunk = 1048576;

  explicit ConvEncodeCache(size_t max_entries = kDefaultMaxEntries,
                           int64_t max_bytes = kDefaultMaxBytes,
                           int64_t max_cold_bytes = kDefaultMaxColdBytes,
                           RolloutKeptPositions kept = {});
  ~ConvEncodeCache() override;
  ConvEncodeCache(const ConvEncodeCache&) = delete;
  ConvEncodeCache& operator=(const ConvEncodeCache&) = delete;

  // Lets go of the event lists of the rollouts not read since the last call (most of what a
  // first start read, and the rollouts written into Codex then read back), whatever the budgets
  // would keep; each entry keeps its position and store match, so that the rows appended next
  // are read from there, as after a restart, and a reader of the whole list reads the file
  // again. An entry in use stays.
  void ReleaseQuiet() override;

  // The portable events of the whole rollout and, with legacy, its legacy events.
  base::Result<RolloutSnapshot> SnapshotFileMode(const std::string& path, bool legacy);
  // The portable events alone, as a copy the caller owns.
  base::Result<std::vector<tcf::ConversationEvent>> EncodeFile(const std::string& path);
  // The portable events handed to visit in place, under the entry's lock (the file encoder of the
  // conversation import): a long rollout's list is never copied. visit keeps no reference. With
  // reading given, it is set to the reading the events came from.
  [[nodiscard]] base::Error VisitFile(
      const std::string& path,
      const std::function<void(const std::vector<tcf::ConversationEvent>&)>& visit,
      uint64_t* reading = nullptr);

  // The portable events of the whole rollout, read whole, handed to take a stretch of rows at a
  // time in their order (the first import of a long rollout): the list is never held whole, and
  // the entry keeps none of it, only the position reached (a snapshot reads the file whole, a
  // TailFile after a store match the appended rows alone). An error of take ends the reading and
  // is returned.
  using EventBatchSink = std::function<base::Error(std::vector<tcf::ConversationEvent>)>;
  [[nodiscard]] base::Error StreamFile(const std::string& path, const EventBatchSink& take,
                                       uint64_t* reading = nullptr);

  // The events of the rows appended since the reading the rollout's store match was recorded
  // for, handed to take with that match, under the entry's lock: only the appended bytes are read
  // (beside the samples that show the rest unchanged). False, with nothing read and take not
  // called, when there is no such match or the file did not only grow since it: the caller
  // imports the whole rollout. Either way the match no longer holds once more rows were read,
  // until take's caller records the next one.
  base::Result<bool> TailFile(const std::string& path,
                              const std::function<void(const RolloutTail&)>& take);
  // Records that the store's conversation folds to exactly the events of reading (VisitFile's,
  // StreamFile's or TailFile's), ignored when the rollout was read again since; the entry then
  // lets go of its events.
  void RecordStoreMatch(const std::string& path, uint64_t reading, ConversationStoreMatch match);

  ConvEncodeStats Stats() const;

  // The positions of the entries a TailFile could go on from now (their store match holds, no row
  // pending), the most recently used first, as many of each kind as stay (RolloutKeptPositions);
  // and their restoring, for the paths that have no entry yet (a restored entry serves
  // TailFile only until a whole reading).
  std::vector<RolloutPosition> Positions();
  void RestorePositions(const std::vector<RolloutPosition>& positions);

 private:
  struct Entry;
  // kList: the entry's events are brought up to the file. kStream: the file is read whole and its
  // events go to the sink as they are decoded. kTail: only the rows behind the entry's position
  // are read, their events going to the sink, and only while the entry's store match holds.
  enum class Reading { kList, kStream, kTail };
  // Brings path's entry up to the file (reading only what was appended when it only grew) and
  // hands it to use, under the entry's lock. False when a tail reading is not possible (nothing
  // read, use not called).
  base::Result<bool> Refresh(const std::string& path, bool legacy,
                             const std::function<void(const Entry&)>& use,
                             Reading reading = Reading::kList,
                             const EventBatchSink* sink = nullptr);
  Entry* AcquireEntry(const std::string& path);
  void ReleaseEntry(Entry* e);
  void RecordParse(Entry* e, bool incremental, uint64_t bytes, bool grew);
  // Charges e's present size to the totals and evicts what no longer fits.
  void RecordFootprintLocked(Entry* e);
  void EvictLocked();

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> m_;
  size_t max_entries_;
  int64_t max_bytes_;
  int64_t max_cold_bytes_;
  RolloutKeptPositions kept_;
  int64_t total_bytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t quiet_since_ = 0;  // clock_ at the last ReleaseQuiet
  uint64_t full_parses_ = 0, inc_parses_ = 0, full_bytes_ = 0, inc_bytes_ = 0;
};

uint64_t Fnv64A(std::string_view data);

}  // namespace torvelin::adapter::codex
