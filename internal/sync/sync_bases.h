#pragma once
// The text each agent file last held in step with the store (what the engine last wrote there,
// or what it imported from there and carried into the other agents), and the pairs of artifacts
// whose files hold edits that could not be merged. Kept in one file beside the store, so that a
// restart still tells an edit made while the daemon was stopped from the engine's own write, and
// can merge two such edits against the text both files last held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::syncd {

inline constexpr char kSyncBasesFile[] = "sync-bases.json";

class SyncBases {
 public:
  // file: absolute; empty keeps everything in memory only.
  explicit SyncBases(std::string file) : file_(std::move(file)) {}
  // Writes what is still pending.
  ~SyncBases();
  SyncBases(const SyncBases&) = delete;
  SyncBases& operator=(const SyncBases&) = delete;

  // Reads the file; a missing one is empty. A file that does not read is reported and ignored
  // (every agent file then counts as not yet in step: nothing is overwritten unmerged).
  [[nodiscard]] base::Error Load();
  // The same, made by the first call that needs the table (a start that finds everything as its
  // last run left it reads no base at all); a file that does not read is handed to failed then.
  void LoadOnFirstUse(std::function<void(const base::Error&)> failed);

  struct Entry {
    std::string Content;  // the canonical content text of the artifact kind
    std::string Hash;     // SHA-256 (hex) of the file's bytes then; empty: unknown
    std::string Kind;     // the artifact the file fed then (empty: unknown)
    std::string Artifact;
    // The two files never held one text (each kept its own in a conflict): Content is this
    // file's own text then, and the lines it adds to it are carried into the other file.
    bool Apart = false;
    // The engine made the file, as a copy of another file's text, and no save of the user's has
    // been read from it since: Content is that copy.
    bool Copy = false;
    // The event the file's own import last committed from a save of the user's that has not
    // gone across yet (empty: none): a save imported on top of it after a restart is an edit of
    // it, as within one run.
    std::string OwnSave = {};
    static constexpr auto Fields() {
      return std::tuple{base::Field("content", &Entry::Content),
                        base::Field("sha256", &Entry::Hash),
                        base::Field("kind", &Entry::Kind, base::kOmitEmpty),
                        base::Field("artifactId", &Entry::Artifact, base::kOmitEmpty),
                        base::Field("apart", &Entry::Apart, base::kOmitEmpty),
                        base::Field("copy", &Entry::Copy, base::kOmitEmpty),
                        base::Field("ownSave", &Entry::OwnSave, base::kOmitEmpty)};
    }
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // What the file last held in step.
  std::optional<Entry> Base(const std::string& path);
  // Records it; when it changed, the file is written behind the call by the writer thread, one
  // write for every change made while the one before it ran (a burst of N files costs a few
  // writes of the whole table, not N). The error is the last write's.
  [[nodiscard]] base::Error SetBase(const std::string& path, const Entry& e);
  // Returns once every change made before the call is in the file (the error of that write).
  [[nodiscard]] base::Error Flush();
  // How many times the file was written (tests).
  uint64_t Writes();

  // The artifact whose conflict record stands for the unmerged pair the artifact belongs to.
  std::optional<std::string> PairConflict(const std::string& artifact_id);
  [[nodiscard]] base::Error SetPairConflict(const std::string& a, const std::string& b,
                                            const std::string& record_id);
  // Forgets every pair the record stood for; the ids that were in it.
  std::vector<std::string> ClearPairConflict(const std::string& record_id);
  // The artifacts of the pair the record stands for, in ID order (none: no such pair).
  std::vector<std::string> PairMembers(const std::string& record_id);

 private:
  // How long the writer gathers the changes of a burst before it writes them, and the least time
  // from the start of one write to the start of the next while changes keep coming: each write
  // encodes and flushes the whole table (every skill's text), so a storm of imports costs about
  // one write a second instead of one every kGather. Somebody waiting for the file (Flush, a pair
  // held apart, the engine closing) has it written at once.
  static constexpr std::chrono::milliseconds kGather{50};
  static constexpr std::chrono::milliseconds kBurstInterval{1000};
  // Reads the file when LoadOnFirstUse left it to this call; lock holds mu_.
  void LoadedLocked(std::unique_lock<std::mutex>& lock);
  base::Error ReadFileLocked();
  // Counts a change and wakes the writer (started by the first change); lock holds mu_.
  void ChangedLocked(std::unique_lock<std::mutex>& lock);
  // Waits until the write of change seq has ended.
  base::Error WaitWrittenLocked(std::unique_lock<std::mutex>& lock, uint64_t seq);
  void WriteBehind();

  const std::string file_;
  std::mutex mu_;
  std::map<std::string, Entry> bases_;
  std::map<std::string, std::string> pairs_;  // artifact ID -> conflict record ID
  // LoadOnFirstUse's read, still to be made (before any change, so that no write of the table
  // leaves out what the file held).
  std::function<void(const base::Error&)> load_failed_;
  bool load_pending_ = false;
  // Changes counted, and the newest of them in the file: every write takes all of them.
  uint64_t changed_ = 0;
  uint64_t written_ = 0;
  int waiters_ = 0;        // callers waiting for the file (a flush, a pair held apart)
  base::Error write_err_;  // the last write's
  uint64_t writes_ = 0;    // writes of the file made
  bool stopping_ = false;
  std::condition_variable cv_;
  std::thread writer_;
};

}  // namespace torvelin::syncd
