#pragma once
// The pause of synchronisation, for all agents or for one, for a while or until resumed. It lives
// in one small JSON file (sync-pause.json in the state directory) that several processes share
// without talking to each other: every question re-reads the file, every change reads, changes
// and atomically rewrites it while holding the file's cross-process lock (sharedfile), so a change
// made by another process at the same moment is never lost. Readers take no lock.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/sharedfile/update.h"

namespace torvelin::pausestate {

// A pause is in force at t when Paused and Until is either the zero time (until resumed) or
// strictly after t; it has expired when Paused and Until is set and not after t.
struct AdapterState {
  bool Paused = false;
  base::Time Until;

  static constexpr auto Fields() {
    return std::tuple{base::Field("paused", &AdapterState::Paused),
                      base::Field("until", &AdapterState::Until)};
  }
};

struct State {
  AdapterState Global;  // the pause of all agents
  // Pauses of single agents; absent (nullopt) when the file has no "adapters" member.
  std::optional<std::map<std::string, AdapterState>> Adapters;

  static constexpr auto Fields() {
    return std::tuple{base::Field("global", &State::Global),
                      base::Field("adapters", &State::Adapters, base::kOmitEmpty)};
  }
};

// The state directory joined with "sync-pause.json".
std::string DefaultPath(std::string_view state_dir);

// The pauses of s in force at t: "" for the global pause, and each paused agent's name. A pause
// that left this set ended (resumed, or its time ran out) between two looks.
std::set<std::string> InForcePauses(const State& s, base::Time t);

class Store {
 public:
  // clock gives "now" for timed pauses; it must outlive the store.
  explicit Store(std::string path, base::Clock& clock = base::RealClock())
      : Path(std::move(path)), clock_(&clock) {}

  std::string Path;  // the full path of the pause file
  // How long a change waits for another process's change of the file; past it the change fails
  // with an error that tests as filelock::ErrTimeout and the file is left alone.
  base::Duration LockTimeout = sharedfile::kDefaultLockTimeout;

  // The file's state. A missing or empty file is the zero state (nothing paused).
  base::Result<State> Load();

  // Every change below first creates the file's folder (mode 0755), then, holding the file's
  // lock, loads the file (a load failure is returned unchanged) and writes it back when changed.

  // Pauses everything until now + d (d > 0) or until resumed (d <= 0). Agent pauses stay.
  [[nodiscard]] base::Error PauseGlobal(base::Duration d);
  // Ends the global pause (the file is written even when nothing was paused). Agent pauses stay.
  [[nodiscard]] base::Error ResumeGlobal();
  // Pauses one agent as PauseGlobal does, replacing any earlier entry. The name is not checked.
  [[nodiscard]] base::Error PauseAdapter(const std::string& agent, base::Duration d);
  // Deletes the agent's entry. A file without an "adapters" member is not written.
  [[nodiscard]] base::Error ResumeAdapter(const std::string& agent);

  // (true, "global") while the global pause is in force at t, else (true, "adapter") while the
  // agent's own pause is, else (false, ""). An empty agent asks for the global pause only. A file
  // that cannot be read counts as nothing paused.
  struct Status {
    bool Paused = false;
    std::string Scope;
  };
  Status IsPaused(std::string_view agent, base::Time t);

  // Resets an expired global pause and deletes expired agent entries; writes only on a change.
  [[nodiscard]] base::Error CleanExpired(base::Time t);

 private:
  base::Result<State> LoadLocked();
  base::Error SaveLocked(const State& s);
  // Runs change on the loaded state under mu_ and the file's lock and writes the file when it
  // returns true. change must depend only on the state it is given (it may run twice).
  base::Error Change(const std::function<bool(State&)>& change);
  base::Time PauseEnd(base::Duration d);

  base::Clock* clock_;
  std::mutex mu_;  // each operation's read-change-write
};

}  // namespace torvelin::pausestate
