#pragma once
// An agent that keeps its conversations in a database of its own, which the sync engine's file
// watchers leave alone: what its registry row offers so that the daemon and the commands can
// import from it, and keep it and the store in step by polling, without knowing the agent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"

namespace torvelin::tcf {
class Store;
}

namespace torvelin::adapter {

class Adapter;

// The directions a database watch may run.
inline constexpr char kDatabaseWatchOutbound[] = "outbound";  // database to store
inline constexpr char kDatabaseWatchInbound[] = "inbound";    // store to database
inline constexpr char kDatabaseWatchBoth[] = "both";

using DatabaseImportedCallback =
    std::function<void(const base::Context& ctx, const std::vector<std::string>& ids)>;

struct DatabaseWatchConfig {
  tcf::Store* Store = nullptr;
  std::string DBPath;
  base::Duration Interval{};            // zero or negative: the watch's default
  std::string Direction;                // empty: "both"; anything but the three names runs no pass
  std::string StateFile;                // empty: the state lives in memory only
  base::Logger* Logger = nullptr;       // null: nothing is logged
  DatabaseImportedCallback OnImported;  // may be empty
  base::Clock* Clock = &base::RealClock();
};

// A poller over one database. Run and everything it calls run on one task; SetInterval and
// SetHWM may be called from any task.
class DatabaseWatch {
 public:
  virtual ~DatabaseWatch() = default;
  // Runs until ctx ends or the database proves not to be the agent's.
  virtual void Run(const base::Context& ctx) = 0;
  // Takes effect at once while Run runs.
  virtual void SetInterval(base::Duration interval) = 0;
  // The high-water mark of the outbound pass (Unix seconds); a state file read by Run replaces it.
  virtual void SetHWM(double seconds) = 0;
};

struct DatabaseAccess {
  // Whether path is a database of the agent's (an error says why not).
  base::Error (*Validate)(const std::string& path) = nullptr;
  // A watch over the database for the agent's adapter a (null when a is not that agent's).
  std::unique_ptr<DatabaseWatch> (*Watch)(Adapter& a, DatabaseWatchConfig config) = nullptr;
  // The conversations of the database at db_path changed after mark (Unix seconds), imported
  // into store; their artifact IDs in the database's order.
  base::Result<std::vector<std::string>> (*ImportConversations)(Adapter& a,
                                                                const base::Context& ctx,
                                                                tcf::Store& store,
                                                                const std::string& db_path,
                                                                double mark) = nullptr;
};

}  // namespace torvelin::adapter
