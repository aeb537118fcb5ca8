#pragma once
// The event logs this process keeps open between appends to them, so that an append to a log it
// used a moment ago is one lock, one look at the log's path, the write and the flush, not a walk
// and a checked open of the path every time.
//
// A kept log is only a descriptor: it carries no lock between appends and proves nothing about the
// path. Another process may replace the log by rename (a rewrite, a restore) or remove it at any
// time, so every use locks the descriptor and then asks whether the log's path still names that
// very file, private as it was when it was opened (Store::LockLogForAppend); on any doubt the
// descriptor is closed and the log opened afresh. At most kCapacity logs stay open, the least
// recently used closed first; Store::FlushRecords closes them all, so a log that another process
// removed is not held on to for longer than the daemon's flush interval.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"

namespace torvelin::tcf {

struct KeptLog {
  // Open for appending (O_APPEND); passed the private checks when it was opened.
  platform::File File;
  // The node it was opened as: device, inode.
  platform::NodeIdentity ID;
  // The log's size after this process's last append to it (it then ended in a line feed); -1
  // when unknown. A log found at this size needs no look for a torn last line.
  std::int64_t End = -1;
  std::int64_t EndMtimeNs = 0;  // its modification time then
};

class KeptLogs {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Takes the log kept under key out of the set (the caller has it to itself until it keeps it
  // again); null when none is kept.
  std::unique_ptr<KeptLog> Take(const std::string& key);
  // Keeps log under key as the most recently used one, closing the least recently used ones
  // beyond kCapacity.
  void Keep(const std::string& key, std::unique_ptr<KeptLog> log);
  // Closes every kept log.
  void Clear();
  std::size_t Size() const;

 private:
  using Entry = std::pair<std::string, std::unique_ptr<KeptLog>>;
  mutable base::Mutex mu_;
  std::list<Entry> lru_ TV_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ TV_GUARDED_BY(mu_);
};

}  // namespace torvelin::tcf
