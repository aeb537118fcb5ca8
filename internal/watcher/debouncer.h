#pragma once
// One call per settled file: a path must stay free of events for the quiet period, then its
// content digest is taken and compared with the digest last handed on; only a changed file
// reaches the settle callback.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace torvelin::watcher {

// Files above this size are never read: their digest is built from size and modification time.
inline constexpr int64_t kMaxHashedBytes = 8 * 1024 * 1024;

// The digest of a file: the lower-case hex SHA-256 of its content, or for a file above
// kMaxHashedBytes a SHA-256 over "torvelin-watcher-meta", its size and modification time. A file
// still at the node, size, modification and status-change times it had when it was last read
// here (and settled then) is not read again.
base::Result<std::string> HashFile(const std::string& path);

// What the program knows of a file it has just written: its size, modification time and digest
// (as HashFile gives it).
struct WrittenStamp {
  int64_t Size = 0;
  int64_t MtimeNano = 0;
  std::string Digest;
};

class Debouncer {
 public:
  using SettleFunc = std::function<bool(const std::string& path)>;

  // slots bounds the evaluations (digest plus callback) that run at once.
  Debouncer(base::Duration quiet_period, SettleFunc on_settled,
            base::Clock& clock = base::RealClock(), int slots = 4);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Notes one event for path (of any kind): its quiet period starts again.
  void Notify(const std::string& path);
  // The program itself has just written path: its next settle is handed on whatever its digest.
  // (A save that puts back the text last handed on, made before the program's write settled,
  // is a change of that write.) An evaluation in flight does not remember its digest. With the
  // write's stamp given, a settle that finds the file at that size and time takes the stamp's
  // digest instead of reading the file again.
  void NoteOwnWrite(const std::string& path, std::optional<WrittenStamp> written = std::nullopt);
  // Applies to timers armed from now on.
  void SetQuietPeriod(base::Duration d);
  base::Duration QuietPeriod();
  // Paths whose timer is armed or whose evaluation has not yet taken the digest.
  size_t Pending();
  // Drops every armed timer and queued evaluation of dir and the paths below it (a folder no
  // longer watched: a settle after that would read what was saved there since). An evaluation
  // already running finishes.
  void Forget(const std::string& dir);
  // Stops for good: armed timers are dropped, and Stop returns once every evaluation in flight
  // (callbacks included) has returned. Must not be called from the settle callback.
  void Stop();

 private:
  struct Armed {
    std::unique_ptr<base::Timer> Timer;
    uint64_t Seq = 0;
  };
  struct Due {
    std::string Path;
    uint64_t Seq;
  };
  // The digest last handed on, the count of the program's own writes noted since it was, and the
  // stamp of the last of them when it was given.
  struct Handed {
    std::string Digest;
    bool Known = false;
    uint64_t OwnWrites = 0;
    std::optional<WrittenStamp> Written;
  };
  // The queue of expired paths waiting for one of the evaluation workers (at most slots of
  // them). Shared with the timer calls, which may still be running when the Debouncer goes.
  struct DueQueue {
    std::mutex Mu;
    std::condition_variable Cv;
    std::deque<Due> Ready;
    bool Closed = false;
    int IdleWorkers = 0;
    int Slots = 1;
    std::vector<std::jthread> Workers;
  };
  static void Expired(const std::shared_ptr<DueQueue>& q, Debouncer* d, std::string path,
                      uint64_t seq);
  void Worker();
  void Evaluate(const Due& due);

  base::Clock& clock_;
  SettleFunc on_settled_;

  std::mutex mu_;  // guards the fields below; never held while a file is read or a callback runs
  base::Duration quiet_period_;
  std::unordered_map<std::string, Armed> timers_;
  std::unordered_map<std::string, Handed> handed_;
  uint64_t seq_ = 0;
  bool stopped_ = false;

  std::shared_ptr<DueQueue> q_;
};

}  // namespace torvelin::watcher
