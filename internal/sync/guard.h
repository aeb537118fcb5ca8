#pragma once
// Small gates the rest of the system acts on: the recursion guard (the engine's own writes do not
// come back as imports), the destination fingerprints (a file that changed behind the engine's
// back is not replaced) and per-agent write blocks.
//
// Who may call: RecursionGuard and DestFingerprints are the engine's (its intake, importer,
// writer and loops mark and test through them); AdapterBlocker is the daemon's, read by the
// engine.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/repack.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace torvelin::syncd {

// Remembers the native files the engine has just written. Paths are exact texts: the engine
// marks a destination as it hands it to the target adapter and tests the path as the watcher
// reports it.
class RecursionGuard {
 public:
  explicit RecursionGuard(base::Duration window, base::Clock& clock = base::RealClock());

  // Records a write of path now; returns the mark's number.
  uint64_t Mark(const std::string& path);
  // Removes the mark only while it is still the mark with that number (a later write of the
  // same path keeps its own).
  void Unmark(const std::string& path, uint64_t seq);
  // True while the path was marked at most the window ago (the boundary included); an expired
  // mark is removed.
  bool Suppressed(const std::string& path);
  void SetWindow(base::Duration d);
  base::Duration Window();

 private:
  struct MarkEntry {
    base::Time At;
    uint64_t Seq = 0;
  };
  base::Clock& clock_;
  base::Mutex mu_;
  base::Duration window_ TV_GUARDED_BY(mu_);
  std::map<std::string, MarkEntry> marks_ TV_GUARDED_BY(mu_);
  uint64_t seq_ TV_GUARDED_BY(mu_) = 0;
};

// The engine's last known state of the native files it wrote or imported (size, modification
// time and content hash). A file that differs from it changed behind the engine's back.
struct DestFingerprint {
  int64_t Size = 0;
  int64_t MtimeNano = 0;
  std::string Hash;  // lower-case hex SHA-256; empty above 8 MiB
  // Recorded after the engine's own write (and kept while an import records the file at the same
  // size and time): nobody but the engine has written the file as it is.
  bool Written = false;
};

class DestFingerprints {
 public:
  // The file's fingerprint now; none for a missing file or a folder.
  static std::optional<DestFingerprint> FingerprintDest(const std::string& path);
  // The same without the content hash (Hash stays empty): for a caller that compares only size
  // and modification time, so that the file is not read for it.
  static std::optional<DestFingerprint> StatDest(const std::string& path);
  // FingerprintDest, except that a file still at the size and modification time of the engine's
  // own last write into it is not read: that write's recorded digest is its digest (the trust
  // DestChangedUnderUs puts in size and time). The read-back right after a write hashes nothing.
  std::optional<DestFingerprint> FingerprintUnlessWritten(const std::string& path);
  void RecordDestFingerprint(const std::string& path, const DestFingerprint& fp);
  // Records the file's fingerprint now (forgets it when the file is gone), right after one of the
  // engine's writes into it; then tells the write observer.
  void RecordDestHash(const std::string& path);
  // RecordDestHash only while the file holds the bytes whose hash is written (the engine's write,
  // not a save that landed right after it): false, and nothing recorded, otherwise.
  bool RecordDestHashIfWritten(const std::string& path, const std::string& written);
  // Told the path of every write recorded by RecordDestHash, with the fingerprint taken (none
  // when the file could not be read; set once, before the engine's tasks run): the watcher's
  // debouncer, so that a save putting back the text it last handed on is not taken for no
  // change, and the write's own settle does not read the file once more.
  using WriteObserver = std::function<void(const std::string&, const DestFingerprint*)>;
  void SetWriteObserver(WriteObserver fn) { written_ = std::move(fn); }
  bool DestHashKnown(const std::string& path);
  // Copies the table into fresh storage once settled (base/repack.h).
  void RepackSettled();
  // The fingerprint recorded at the file's last import or write, if any.
  std::optional<DestFingerprint> Recorded(const std::string& path);
  // Whether the file differs from the fingerprint of it (false without one); a file touched but
  // identical is no change.
  bool DestChangedUnderUs(const std::string& path);
  // Whether the file's size and modification time (from a stat just taken) are those recorded at
  // its last import or write: the file is still as the engine left it, and is not read for it.
  bool StillAsRecorded(const std::string& path, int64_t size, int64_t mtime_nano);
  // The same, and what was recorded is the engine's own write.
  bool StillAsWritten(const std::string& path, int64_t size, int64_t mtime_nano);

 private:
  base::Mutex mu_;
  std::map<std::string, DestFingerprint> dest_hashes_ TV_GUARDED_BY(mu_);
  base::SettledRepack repack_ TV_GUARDED_BY(mu_);
  WriteObserver written_;
};

// Per-agent write blocks with a reason (a safety snapshot not yet verified). Every operation is
// safe for concurrent use.
class AdapterBlocker {
 public:
  std::pair<std::string, bool> Blocked(const std::string& agent) const;
  // Blocks the agent (or replaces its reason); an empty agent name is ignored.
  void Set(const std::string& agent, const std::string& reason);
  // Removes the block and then, without the lock, calls every clear listener with the agent.
  // Nothing is called when the agent was not blocked.
  void Clear(const std::string& agent);
  // Registers a listener; the returned operation removes it (later calls do nothing).
  std::function<void()> SubscribeClears(std::function<void(const std::string&)> fn);
  std::map<std::string, std::string> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> reasons_;
  std::map<uint64_t, std::function<void(const std::string&)>> listeners_;
  uint64_t next_listener_id_ = 0;
};

}  // namespace torvelin::syncd
