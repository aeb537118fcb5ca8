#pragma once
// The user's on/off switch per built-in agent adapter. The names of the switched-off adapters
// live in adapters.json in the state directory; the daemon reads them once when it starts and
// builds none of those adapters, the `adapters` commands change them.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/sharedfile/update.h"

namespace torvelin::adapterstate {

// The content of adapters.json. Written with its list unique and sorted, and without the key
// when the list is empty ("{}"); read as it stands (repeats and unknown names are kept).
struct State {
  std::vector<std::string> Disabled;

  static constexpr auto Fields() {
    return std::tuple{base::Field("disabled", &State::Disabled, base::kOmitEmpty)};
  }
};

// The state directory joined with "adapters.json".
std::string DefaultPath(std::string_view state_dir);

// One handle on the file. It caches nothing: every call reads the file again. Changes hold the
// file's cross-process lock from the read to the replace; reads take none and see the file whole.
class Store {
 public:
  explicit Store(std::string path) : Path(std::move(path)) {}

  std::string Path;
  // How long a change waits for another process's change of the file.
  base::Duration LockTimeout = sharedfile::kDefaultLockTimeout;

  // The disabled names as stored. A missing or zero-byte file gives an empty list; a file that
  // cannot be read or parsed is an error.
  base::Result<std::vector<std::string>> Load();

  // Adds name; a name already listed (byte for byte) writes nothing.
  [[nodiscard]] base::Error Disable(const std::string& name);
  // Removes every occurrence of name and saves, also when it was not listed (the file and its
  // folder are then created, holding "{}").
  [[nodiscard]] base::Error Enable(const std::string& name);

  // The set of disabled names. A missing or empty file is the empty set. A file that cannot be
  // read or parsed is an error, never an empty set: the names the user switched off are unknown
  // then, and reading that as "every adapter on" would start writing into agents the user had
  // switched off. Callers report the error and keep the adapters they cannot clear off.
  base::Result<std::set<std::string>> DisabledSet();

 private:
  base::Result<std::vector<std::string>> LoadLocked();
  [[nodiscard]] base::Error SaveLocked(std::vector<std::string> names);
  // Reads the list, lets change edit it and saves it when change returns true.
  [[nodiscard]] base::Error Change(const std::function<bool(std::vector<std::string>&)>& change);

  std::mutex mu_;  // each operation's read-change-write
};

}  // namespace torvelin::adapterstate
