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
// Locking: the cache mutex guards the map, the clock, the totals and each entry's tick and use
// count; an entry's own mutex is held for a whole snapshot of its rollout. Order: entry, then
// cache. An entry in use is never evicted.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/tcf/core/records.h"

namespace torvelin::adapter::codex {

struct RolloutSnapshot {
  std::vector<tcf::ConversationEvent> Portable;
  std::vector<tcf::ConversationEvent> Legacy;  // only with legacy requested
};

struct ConvEncodeStats {
  uint64_t FullParses = 0, IncParses = 0;
  uint64_t FullBytes = 0, IncBytes = 0;
  int64_t TotalBytes = 0;
  size_t Entries = 0;
};

class ConvEncodeCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 32;
  static constexpr int64_t kDefaultMaxBytes = 268435456;
  static constexpr size_t kMaxPending = 1048576;
  // Bytes read per stretch of a full or tail reading.
  static constexpr size_t kReadChunk = 1048576;

  explicit ConvEncodeCache(size_t max_entries = kDefaultMaxEntries,
                           int64_t max_bytes = kDefaultMaxBytes);
  ~ConvEncodeCache();

  // The portable events of the whole rollout and, with legacy, its legacy events.
  base::Result<RolloutSnapshot> SnapshotFileMode(const std::string& path, bool legacy);
  // The portable events alone: the file encoder of the conversation import.
  base::Result<std::vector<tcf::ConversationEvent>> EncodeFile(const std::string& path);

  ConvEncodeStats Stats() const;

 private:
  struct Entry;
  Entry* AcquireEntry(const std::string& path);
  void ReleaseEntry(Entry* e);
  void RecordParse(Entry* e, bool incremental, uint64_t bytes);
  void EvictLocked();

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> m_;
  size_t max_entries_;
  int64_t max_bytes_;
  int64_t total_bytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t full_parses_ = 0, inc_parses_ = 0, full_bytes_ = 0, inc_bytes_ = 0;
};

uint64_t Fnv64A(std::string_view data);
// The memory estimate of an event list (see convEntryRetainedBytes in the .cpp).
int64_t ConversationEventsRetainedBytes(const std::vector<tcf::ConversationEvent>& events);

}  // namespace torvelin::adapter::codex
