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
  std::vector<tcf::ConversationEvent> portable;
  std::vector<tcf::ConversationEvent> legacy;  // only with legacy requested
};

struct convEncodeStats {
  uint64_t fullParses = 0, incParses = 0;
  uint64_t fullBytes = 0, incBytes = 0;
  int64_t totalBytes = 0;
  size_t entries = 0;
};

class convEncodeCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 32;
  static constexpr int64_t kDefaultMaxBytes = 268435456;
  static constexpr size_t kMaxPending = 1048576;
  // Bytes read per stretch of a full or tail reading.
  static constexpr size_t kReadChunk = 1048576;

  explicit convEncodeCache(size_t max_entries = kDefaultMaxEntries,
                           int64_t max_bytes = kDefaultMaxBytes);
  ~convEncodeCache();

  // The portable events of the whole rollout and, with legacy, its legacy events.
  base::Result<RolloutSnapshot> snapshotFileMode(const std::string& path, bool legacy);
  // The portable events alone: the file encoder of the conversation import.
  base::Result<std::vector<tcf::ConversationEvent>> encodeFile(const std::string& path);

  convEncodeStats Stats() const;

 private:
  struct Entry;
  Entry* entry(const std::string& path);
  void releaseEntry(Entry* e);
  void recordParse(Entry* e, bool incremental, uint64_t bytes);
  void evictLocked();

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> m_;
  size_t maxEntries_;
  int64_t maxBytes_;
  int64_t totalBytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t fullParses_ = 0, incParses_ = 0, fullBytes_ = 0, incBytes_ = 0;
};

uint64_t fnv64a(std::string_view data);
// The memory estimate of an event list (see convEntryRetainedBytes in the .cpp).
int64_t conversationEventsRetainedBytes(const std::vector<tcf::ConversationEvent>& events);

}  // namespace torvelin::adapter::codex
