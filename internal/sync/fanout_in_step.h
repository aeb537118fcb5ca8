#pragma once
// What the start-up's pass over every memory, skill and tool found settled, kept in the store
// root beside the import scan cache: per artifact, its event log as the pass left it, the facts
// of its newest event the targeting reads, a digest of every targeting fact, and each of its
// destinations as the pass left it. The next pass checks all of them before it trusts the entry
// and passes the artifact over without reading its log, its destinations or their merge bases;
// anything that differs, an entry of another form, or a file that cannot be read whole leads to
// the pass as before.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace torvelin::syncd {

inline constexpr char kFanOutInStepFile[] = ".fanout-in-step.json";
inline constexpr int kFanOutInStepVersion = 1;

// A file as a metadata read sees it, without following a final link: absent, or its type,
// identity, size and modification time (Unix nanoseconds). Two stamps are equal only when all
// of them are.
struct PathStamp {
  bool Present = false;
  uint32_t Mode = 0;  // st_mode: a link or a folder never equals the file it replaced
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t ModNano = 0;
  friend bool operator==(const PathStamp&, const PathStamp&) = default;
  static constexpr auto Fields() {
    using base::Field;
    using S = PathStamp;
    return std::tuple{Field("present", &S::Present), Field("mode", &S::Mode),
                      Field("dev", &S::Dev),         Field("ino", &S::Ino),
                      Field("size", &S::Size),       Field("mod_nano", &S::ModNano)};
  }
};
PathStamp StampPath(const std::string& path);

// One artifact's settled state.
struct FanOutInStep {
  PathStamp Log;  // the artifact's event log
  // The newest event's facts the targeting reads (known again while the log is as Log says).
  std::string LastHash;
  std::string LastBranch;
  std::string LastSourceAgent;
  std::optional<std::string> LastFormat;
  std::string Targeting;                   // hex SHA-256 of the targeting facts
  std::map<std::string, PathStamp> Dests;  // every destination path the targeting named
  // Per destination, the event log of the artifact it feeds (absent when none): what the
  // destination's reconcile compares the artifact's text with.
  std::map<std::string, PathStamp> DestLogs;
  // Held by a conflict instead of settled: the artifact whose record stands for it (its own, or
  // its pair's) and that record's file as the pass left it. Its reconcile found both files kept
  // as they were and changed nothing, so a pass over the same inputs does the same.
  std::string ConflictRecord;
  std::optional<PathStamp> Conflict;
  friend bool operator==(const FanOutInStep&, const FanOutInStep&) = default;
  static constexpr auto Fields() {
    using base::Field;
    using S = FanOutInStep;
    return std::tuple{Field("log", &S::Log),
                      Field("last_hash", &S::LastHash),
                      Field("last_branch", &S::LastBranch),
                      Field("last_source_agent", &S::LastSourceAgent),
                      Field("last_format", &S::LastFormat),
                      Field("targeting", &S::Targeting),
                      Field("dests", &S::Dests),
                      Field("dest_logs", &S::DestLogs),
                      Field("conflict_record", &S::ConflictRecord, base::kOmitEmpty),
                      Field("conflict", &S::Conflict, base::kOmitEmpty)};
  }
};

// The table of one store root. Not shared between tasks: the pass that loads it saves it.
class FanOutInStepRecords {
 public:
  // The table of the store root; empty when the root is empty, or the file is absent, cut
  // short, unreadable or of another version.
  static FanOutInStepRecords Load(const std::string& store_root);

  const FanOutInStep* Find(const std::string& key) const;
  void Put(const std::string& key, FanOutInStep entry);
  void Forget(const std::string& key);
  // Forgets every entry whose key is not in keys (artifacts gone since).
  void KeepOnly(const std::set<std::string>& keys);
  // Writes the table when it changed (0600, replaced whole); an empty root writes nothing.
  [[nodiscard]] base::Error Save();

  static std::string Key(const std::string& kind, const std::string& id) { return kind + '/' + id; }

 private:
  std::string path_;
  std::map<std::string, FanOutInStep> entries_;
  bool dirty_ = false;
};

}  // namespace torvelin::syncd
