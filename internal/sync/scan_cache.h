#pragma once
// Two small files in the store root that let the engine remember, across restarts, what it has
// already looked at: the import scan cache (size and modification time of every native file
// that was imported or offered to the adapters without any taking it), and the runtime discovery
// cache (per agent, the token of its last discovery and whether it was installed).

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "internal/base/mutex.h"
#include "internal/base/repack.h"
#include "internal/base/thread_annotations.h"

namespace torvelin::adapter {
class Adapter;
class SessionFileLayout;
}  // namespace torvelin::adapter

namespace torvelin::syncd {

// The size and modification time (Unix nanoseconds) of one regular file.
struct ScanFP {
  int64_t Size = 0;
  int64_t ModNano = 0;
  friend bool operator==(const ScanFP&, const ScanFP&) = default;
};

// The extension exactly as the last path element spells it, from its last dot ("" without one).
std::string PathExt(const std::string& path);

// The fingerprint of a regular file, examined without following a final link; nothing for a
// missing file, a directory, a link, a pipe, a socket or a device.
std::optional<ScanFP> FingerprintPath(const std::string& path);
// The same from metadata already read (lstat or fstatat with AT_SYMLINK_NOFOLLOW).
std::optional<ScanFP> FingerprintFromStat(const struct stat& st);

inline constexpr char kImportScanCacheFile[] = ".import-scan-cache.json";
// The changes made to the table since the cache file was last written, one JSON line each, after
// a first line naming the SHA-256 of the cache file they continue. A journal that continues
// another content (left by a rewrite cut short) is not read.
inline constexpr char kImportScanCacheJournalFile[] = ".import-scan-cache.journal";
inline constexpr char kRuntimeDiscoveryCacheFile[] = ".runtime-discovery-cache.json";
inline constexpr int kImportScanCacheVersion = 4;
// The file in the store root where an agent's session writer keeps what its writes left
// (adapter::SessionWriteMemory): ".session-writes-<agent>.json".
std::string SessionWritesFileName(const std::string& agent);

// What a conversation session file held when the engine last wrote a conversation branch into it
// and nobody else wrote in between: the file as that write left it, and the conversation's event
// log as it stood before the head that was written was read. While both are still so, the file
// holds that branch as the store has it, and a restart's pass over every conversation need not
// read the head or the file to find nothing to write.
struct SessionInStep {
  std::string Path;
  ScanFP File;
  ScanFP Log;
  friend bool operator==(const SessionInStep&, const SessionInStep&) = default;
};
// The key of one target agent's copy of one conversation branch (the rule branch name).
std::string SessionInStepKey(const std::string& agent, const std::string& artifact_id,
                             const std::string& branch);

// The agents' session layouts the upgrade of an older cache form asks which files to forget.
using SessionLayouts = std::vector<const adapter::SessionFileLayout*>;
// The layouts of those adapters that describe their session files.
SessionLayouts SessionLayoutsOf(const std::vector<std::shared_ptr<adapter::Adapter>>& adapters);

// The import scan cache. Every method may be called from several tasks; the table is guarded by
// one mutex and a file is only looked at outside it.
//
// A flush costs what changed: the fingerprints and in-step entries recorded since the last flush
// are appended to the journal, and the whole table is written again only once the journal has
// grown past the cache file (or an entry was removed: the cache file alone never promises a
// fingerprint the table has let go). So the bytes written over a first start grow with the files
// looked at, not with files times polls. A restart reads the cache file and then the journal's
// lines up to the first that is not whole.
class ImportScanCache {
 public:
  // Loads the cache of the store root; never fails: anything unreadable gives an empty cache.
  // With an empty root the cache lives in memory only and is never written. layouts serve the
  // upgrade of an older cache form.
  static std::unique_ptr<ImportScanCache> Load(const std::string& store_root,
                                               const SessionLayouts& layouts = {});

  // True only when the file has a fingerprint now, the table holds one for it and both agree.
  bool Unchanged(const std::string& path);
  // The same against a fingerprint the caller has just taken (one metadata read per file).
  bool UnchangedAs(const std::string& path, const ScanFP& now);
  // Stores the fingerprint when it differs from the entry (absent counts as zero).
  void RecordFingerprint(const std::string& path, const ScanFP& fp);
  // Removes the path's entry.
  void Invalidate(const std::string& path);
  // Writes what the table changed since the last flush (journal lines, or the whole file when the
  // journal has grown past it); the write's error. Flushes run one at a time, so the journal's
  // lines stand in the order the changes were made.
  [[nodiscard]] base::Error Flush();

  std::optional<ScanFP> Entry(const std::string& path);
  size_t size();
  bool Dirty();
  // Copies the tables into fresh storage once settled (base/repack.h).
  void RepackSettled();

  // The in-step table (SessionInStep), kept in the same file. At most kMaxSessionsInStep
  // entries: a table grown past it starts again empty (a forgotten entry costs one full write).
  void RecordSessionInStep(const std::string& key, const SessionInStep& in_step);
  std::optional<SessionInStep> SessionInStepOf(const std::string& key);
  void ForgetSessionInStep(const std::string& key);
  static constexpr size_t kMaxSessionsInStep = 1 << 16;

 private:
  // The whole table as the cache file's JSON.
  base::Result<std::string> EncodeTable() TV_REQUIRES(mu_);
  // The journal lines of the entries changed since the last flush.
  base::Result<std::string> EncodeChanges() TV_REQUIRES(mu_);
  void ReadJournal(const std::string& data) TV_REQUIRES(mu_, flush_mu_);
  base::Error WriteTable(const std::string& encoded) TV_REQUIRES(flush_mu_);
  base::Error AppendJournal(const std::string& lines) TV_REQUIRES(flush_mu_);

  std::string path_;
  std::string journal_path_;
  // Held over a whole flush, before mu_.
  base::Mutex flush_mu_ TV_ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::unordered_map<std::string, ScanFP> fps_ TV_GUARDED_BY(mu_);
  std::unordered_map<std::string, SessionInStep> sessions_ TV_GUARDED_BY(mu_);
  base::SettledRepack fps_repack_ TV_GUARDED_BY(mu_), sessions_repack_ TV_GUARDED_BY(mu_);
  bool dirty_ TV_GUARDED_BY(mu_) = false;
  // Entries recorded (or, for in-step entries, forgotten) since the last flush.
  std::unordered_set<std::string> changed_fps_ TV_GUARDED_BY(mu_);
  std::unordered_set<std::string> changed_sessions_ TV_GUARDED_BY(mu_);
  // The next flush writes the whole table: an entry was removed, the table came from an older
  // form or a journal that ends in a torn line, or a write failed.
  bool rewrite_ TV_GUARDED_BY(mu_) = false;
  // The SHA-256 of what the cache file holds as this table last read or wrote it, and its size.
  std::optional<base::Sha256Digest> written_ TV_GUARDED_BY(flush_mu_);
  size_t written_bytes_ TV_GUARDED_BY(flush_mu_) = 0;
  // Whether the journal on disk continues the cache file as written_ has it, and its size.
  bool journal_live_ TV_GUARDED_BY(flush_mu_) = false;
  size_t journal_bytes_ TV_GUARDED_BY(flush_mu_) = 0;
};

// Invalidation run on a table read from an older cache form: drops this system's own
// main-branch conversation sessions and the newest sessions the agents wrote themselves that a
// layout asks to import again (at most 16 files and 256 MiB) so that the next scan imports them
// again.
void InvalidateConversationProjectionFingerprints(std::unordered_map<std::string, ScanFP>& fps,
                                                  const SessionLayouts& layouts);
void InvalidateNewestNativeSessionFingerprints(std::unordered_map<std::string, ScanFP>& fps,
                                               const SessionLayouts& layouts, int64_t budget_bytes,
                                               size_t count);

// One agent's entry in the runtime discovery cache.
struct RuntimeDiscoveryState {
  std::string Token;
  bool Installed = false;
  friend bool operator==(const RuntimeDiscoveryState&, const RuntimeDiscoveryState&) = default;
  static constexpr auto Fields() {
    using base::Field;
    using R = RuntimeDiscoveryState;
    return std::tuple{Field("token", &R::Token), Field("installed", &R::Installed)};
  }
};
using RuntimeDiscoveryTable = std::map<std::string, RuntimeDiscoveryState>;

// The table, or nothing when the root is empty or the file is absent, unreadable or not a table.
std::optional<RuntimeDiscoveryTable> LoadRuntimeDiscoveryCache(const std::string& store_root);
// Writes the table (0600); an empty root writes nothing.
[[nodiscard]] base::Error WriteRuntimeDiscoveryCache(const std::string& store_root,
                                                     const RuntimeDiscoveryTable& table);

}  // namespace torvelin::syncd
