#include "internal/syncstate/secret_sync_flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/atomicfile/write_file.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"

namespace torvelin::syncstate {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(base::PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

base::Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = base::filepath::Dir(dir);
  if (parent != dir) TV_TRY_ERR(MkdirAll(parent));
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int e = errno;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", dir, e);
  }
  return {};
}

base::Error Save(const std::string& path, const std::map<std::string, bool>& flags) {
  std::string dir = base::filepath::Dir(path);
  if (base::Error err = MkdirAll(dir)) {
    return base::Errorf("syncstate: mkdir {}: {}", dir, base::W(err));
  }
  base::JsonWriteOptions options;
  options.indent = true;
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
  auto data = ReadWholeFile(Path);
  if (!data) {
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
  if (!flags) return false;
  auto it = flags->find(std::string(tool_id));
  return it != flags->end() && it->second;
}

base::Error Store::Set(const std::string& tool_id, bool enabled) const {
  TV_ASSIGN_OR_RETURN_ERR(auto flags, Load());
  flags[tool_id] = enabled;
  return Save(Path, flags);
}

}  // namespace torvelin::syncstate
