#include "internal/adapterstate/adapter_state.h"

#include <sys/types.h>

#include <algorithm>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/sharedfile/update.h"

namespace torvelin::adapterstate {
namespace {

// The daemon and the commands run as the same user; other users may read the switch.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

}  // namespace

std::string DefaultPath(std::string_view state_dir) {
  return base::filepath::Join({state_dir, "adapters.json"});
}

base::Result<std::vector<std::string>> Store::LoadLocked() {
  if (Path.empty()) return std::unexpected(base::NewError("adapterstate: empty path"));
  auto data = base::ReadFile(Path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(base::Errorf("adapterstate: read {}: {}", Path, base::W(data.error())));
  }
  State s;
  if (data->empty()) return s.Disabled;
  if (base::Error err = base::DecodeJson(*data, &s)) {
    return std::unexpected(base::Errorf("adapterstate: parse {}: {}", Path, base::W(err)));
  }
  return s.Disabled;
}

base::Error Store::SaveLocked(std::vector<std::string> names) {
  // Sorting then dropping neighbours keeps one copy of each name: the same list as keeping first
  // occurrences and sorting them.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  base::JsonWriteOptions options;
  options.Indent = true;
  auto data = base::EncodeJson(State{std::move(names)}, options);
  if (!data) return base::Errorf("adapterstate: marshal: {}", base::W(data.error()));
  if (base::Error err = atomicfile::WriteFile(Path, *data, kFileMode)) {
    return base::Errorf("adapterstate: write {}: {}", Path, base::W(err));
  }
  return {};
}

base::Result<std::vector<std::string>> Store::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

base::Error Store::Change(const std::function<bool(std::vector<std::string>&)>& change) {
  std::lock_guard lock(mu_);
  if (Path.empty()) return base::NewError("adapterstate: empty path");
  // The folder first, with its own mode: the shared-file lock would create it owner-only.
  std::string dir = base::filepath::Dir(Path);
  if (base::Error err = base::MkdirAll(dir, kDirMode)) {
    return base::Errorf("adapterstate: mkdir {}: {}", dir, base::W(err));
  }
  // Several commands may switch adapters at once: each read-change-write holds the file's
  // cross-process lock, so no switch is lost.
  return sharedfile::Update(
      Path,
      [&]() -> base::Error {
        TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> names, LoadLocked());
        if (!change(names)) return {};
        return SaveLocked(std::move(names));
      },
      LockTimeout);
}

base::Error Store::Disable(const std::string& name) {
  return Change([&](std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return false;
    names.push_back(name);
    return true;
  });
}

base::Error Store::Enable(const std::string& name) {
  return Change([&](std::vector<std::string>& names) {
    std::erase(names, name);
    return true;
  });
}

base::Result<std::set<std::string>> Store::DisabledSet() {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(std::vector<std::string> names, LoadLocked());
  return std::set<std::string>(names.begin(), names.end());
}

}  // namespace torvelin::adapterstate
