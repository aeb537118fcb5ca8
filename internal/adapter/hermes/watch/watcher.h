#pragma once
// Keeps Hermes' session database state.db and the canonical store in step by polling, since the
// sync engine's file watchers leave SQLite files alone. Each tick runs up to two passes:
//   outbound  sessions started or extended since the high-water mark are imported as
//             conversation artifacts (Adapter::ImportConversationsFromDB);
//   inbound   every conversation artifact whose head changed since it was last handled, and
//             whose newest payload is canonical or a Hermes session, is written into the
//             database (Adapter::ExportConversationsToDB). Neither the fan-out switch nor the
//             rules are consulted.
// The mark and the handled heads persist in a small JSON state file, so that a restart neither
// re-imports nor re-exports everything.
//
// What an idle tick costs: one stat of the conversation catalog folder and one lstat of each known
// conversation's log (appends to an existing conversation reach the log at once but its record
// only in batches, so the catalog folder alone does not show them); a complete pass (listing the
// records) only when the folder changed, on the first inbound pass of a run and after a reset.
// Folder and log times younger than kFreshWindow count as changed: the kernel stamps them from a
// coarse clock, so a later change within the same tick of that clock leaves the time as it was.
//
// Threads: Run and everything it calls run on one task; SetInterval, SetHWM and HWM may be called
// from any task. One mutex guards the state below; it is never held across a database, store,
// adapter, callback or file operation.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/adapter/database_watch.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"

namespace torvelin::adapter::hermes {
class Adapter;
}
namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter::hermes::watch {

inline constexpr const char* kDirectionOutbound = kDatabaseWatchOutbound;
inline constexpr const char* kDirectionInbound = kDatabaseWatchInbound;
inline constexpr const char* kDirectionBoth = kDatabaseWatchBoth;

inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(5);
inline constexpr int64_t kDefaultReconcileEvery = 720;
inline constexpr base::Duration kFreshWindow = std::chrono::seconds(2);
// Exports that met Hermes' lock or an I/O failure are tried again after one interval, then after
// twice as long each time, at most this long.
inline constexpr base::Duration kMaxRetryDelay = std::chrono::minutes(5);
inline constexpr int64_t kStateGateVersion = 3;

// The state file hermeswatch.state.json.
struct PersistedState {
  double HWM = 0;
  int64_t InboundFormatGateVersion = 0;
  int64_t ConversationCatalogModNano = 0;
  std::map<std::string, std::string> SeenHeads;
  std::map<std::string, std::string> FailedHeads;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using S = PersistedState;
    return std::tuple{
        Field("hwm", &S::HWM), Field("inbound_format_gate_version", &S::InboundFormatGateVersion),
        Field("conversation_catalog_mod_nano", &S::ConversationCatalogModNano, kOmitEmpty),
        Field("seen_heads", &S::SeenHeads), Field("failed_heads", &S::FailedHeads, kOmitEmpty)};
  }
  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};
// Two-space indented, no final line feed.
base::Result<std::string> EncodeState(const PersistedState& state);
// Any JSON object; members missing are left zero. Not an object, or a member of the wrong type:
// an error.
base::Result<PersistedState> DecodeState(std::string_view data);

using ImportedCallback = DatabaseImportedCallback;

struct Config {
  adapter::hermes::Adapter* Adapter = nullptr;
  tcf::Store* Store = nullptr;
  std::string DBPath;
  base::Duration Interval{};       // zero or negative: kDefaultInterval
  std::string Direction;           // empty: "both"; anything but the three names runs no pass
  std::string StateFile;           // empty: the state lives in memory only
  int64_t ReconcileEvery = 0;      // zero or negative: kDefaultReconcileEvery
  base::Logger* Logger = nullptr;  // null: nothing is logged
  ImportedCallback OnImported;     // may be empty
  base::Clock* Clock = &base::RealClock();
};

class Watcher final : public DatabaseWatch {
 public:
  explicit Watcher(Config config);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Runs until ctx ends or the database proves not to be a Hermes database; the state is saved
  // one last time either way.
  void Run(const base::Context& ctx) override;
  // Takes effect at once while Run runs (its ticker restarts; no tick is run for it).
  void SetInterval(base::Duration interval) override;
  base::Duration Interval() const;
  // Not marked for saving; a state file read by Run replaces it.
  void SetHWM(double seconds) override;
  double HWM() const;

  [[nodiscard]] base::Error LoadState();
  [[nodiscard]] base::Error SaveState();

  // One tick's passes; the IDs imported, then those exported.
  base::Result<std::vector<std::string>> Tick(const base::Context& ctx);
  base::Result<std::vector<std::string>> TickOutbound(const base::Context& ctx);
  base::Result<std::vector<std::string>> TickInbound(const base::Context& ctx);

  // For tests: the heads recorded as handled and as failed.
  std::map<std::string, std::string> SeenHeads() const;
  std::map<std::string, std::string> FailedHeads() const;

 private:
  // An export that met a busy or locked database or an I/O failure, tried again at Due.
  struct Retry {
    std::string Head;
    int Attempts = 0;
    base::Time Due;
  };
  struct Candidate {
    std::string ID;
    std::string Head;
  };
  enum class Outcome { kContinue, kStop };

  Outcome TickOnce(const base::Context& ctx, int64_t count, int64_t reconcile);
  [[nodiscard]] base::Error TickAndLog(const base::Context& ctx);
  void ResetSeenHeads();
  std::string DirectionOrDefault() const;
  base::Duration EffectiveInterval() const;
  // The heads of the artifacts the listed sessions may land in, before the import.
  std::map<std::string, std::string> HeadsBeforeImport(const std::string& abs_db,
                                                       const std::vector<std::string>& sessions);
  void RecordImportedHeads(const std::map<std::string, std::string>& before,
                           const std::vector<std::string>& ids);
  // The inbound work on one artifact; false when the pass must stop (the error is set).
  bool HandleArtifact(const base::Context& ctx, const Candidate& c, std::vector<std::string>& ids,
                      base::Error& stop);
  base::Result<std::vector<std::string>> InboundChangedLogs(const base::Context& ctx);
  void LogInfo(std::string_view msg, std::initializer_list<base::LogAttr> attrs);
  void LogError(std::string_view msg, std::initializer_list<base::LogAttr> attrs);

  const Config cfg_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  base::Duration interval_ TV_GUARDED_BY(mu_);
  double hwm_ TV_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> seen_ TV_GUARDED_BY(mu_);
  std::map<std::string, std::string> failed_ TV_GUARDED_BY(mu_);
  int64_t catalog_nano_ TV_GUARDED_BY(mu_) = 0;
  bool dirty_ TV_GUARDED_BY(mu_) = false;
  // While Run waits: ends that wait for an interval change.
  std::function<void()> wake_ TV_GUARDED_BY(mu_);
  bool running_ TV_GUARDED_BY(mu_) = false;
  bool interval_changed_ TV_GUARDED_BY(mu_) = false;

  // Run's own task only (not persisted): the log time of each conversation at the last pass that
  // looked at it, known once a complete pass of this run has listed them, and the retries.
  std::map<std::string, int64_t> log_nanos_;
  bool logs_known_ = false;
  std::map<std::string, Retry> retries_;
};

// Hermes' state.db as the registry row offers it: validation, the watch (over a Hermes adapter
// only) and the import of the sessions after a mark.
extern const DatabaseAccess kDatabaseAccess;

}  // namespace torvelin::adapter::hermes::watch
