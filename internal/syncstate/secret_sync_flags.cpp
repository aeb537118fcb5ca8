/*
 * Keeps on/off flags in one JSON file, with no copy in memory, so a lookup parses the file afresh.
 * Set goes through sharedfile::Update, whose callback loads the map, changes one entry and hands
 * the result to Save; the map changed is thus the one read inside the callback, not the one from
 * Set's first check.
 */
#include "internal/syncstate/secret_sync_flags.h"

#include <sys/types.h>

#include "internal/atomicfile/write_file.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"

namespace torvelin::syncstate {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

base::Error MakeDir(const std::string& path) {
  std::string dir = base::filepath::Dir(path);
  if (base::Error err = base::MkdirAll(dir, kDirMode)) {
    return base::Errorf("syncstate: mkdir {}: {}", dir, base::W(err));
  }
  return {};
}

// The map is sorted by key, so the entries come out in byte order whatever order they were set in.
base::Error Save(const std::string& path, const std::map<std::string, bool>& flags) {
  base::JsonWriteOptions options;
  options.Indent = true;
  auto data = base::EncodeJson(flags, options);
  if (!data) return base::Errorf("syncstate: marshal: {}", base::W(data.error()));
  if (base::Error err = atomicfile::WriteFile(path, *data, kFileMode)) {
    return base::Errorf("syncstate: write {}: {}", path, base::W(err));
  }
  return {};
}

}  // namespace

std::string DefaultPath(std::string_view state_dir) {
  return base::filepath::Join({state_dir, "tool-sync-secrets.json"});
}

base::Result<std::map<std::string, bool>> Store::Load() const {
  if (Path.empty()) return std::unexpected(base::NewError("syncstate: empty path"));
  std::map<std::string, bool> flags;
  auto data = base::ReadFile(Path);
  if (!data) {
    // Only a missing file counts as no flags yet. Other read errors must surface, or Set would
    // replace flags it could not see.
    if (base::Is(data.error(), base::ErrNotExist)) return flags;
    return std::unexpected(base::Errorf("syncstate: read {}: {}", Path, base::W(data.error())));
  }
  if (data->empty()) return flags;
  if (base::Error err = base::DecodeJson(*data, &flags)) {
    return std::unexpected(base::Errorf("syncstate: parse {}: {}", Path, base::W(err)));
  }
  return flags;
}

bool Store::Get(std::string_view tool_id) const {
  auto flags = Load();
  // The error is dropped here; call Load to tell a broken file from a false flag.
  if (!flags) return false;
  auto it = flags->find(std::string(tool_id));
  return it != flags->end() && it->second;
}

base::Error Store::Set(const std::string& tool_id, bool enabled) const {
  // A file that cannot be read or parsed fails before anything is created; the folder is made
  // before the lock so that it keeps its own mode. The file is read again under the lock.
  if (auto pre = Load(); !pre) return pre.error();
  TV_TRY_ERR(MakeDir(Path));
  return sharedfile::Update(
      Path,
      [&]() -> base::Error {
        TV_ASSIGN_OR_RETURN_ERR(auto flags, Load());
        flags[tool_id] = enabled;
        return Save(Path, flags);
      },
      LockTimeout);
}

}  // namespace torvelin::syncstate
