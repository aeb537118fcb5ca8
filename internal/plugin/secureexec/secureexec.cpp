#include "internal/plugin/secureexec/secureexec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/platform/unique_fd.h"
#include "internal/plugin/proto/manifest.h"
#include "internal/privatefs/harden.h"

namespace torvelin::plugin::secureexec {

// The descriptors a Command holds, shared with its ProcessCommand: one for "/", one for each
// directory below it, the executable's last.
struct internal::Retained {
  std::mutex Mu;
  std::vector<platform::UniqueFd> Handles;  // guarded by mu
  bool Closed = false;                      // guarded by mu
};

namespace {

using platform::FileInfo;
using platform::UniqueFd;

const base::Error ErrInvalidRequest =
    base::NewError("secureexec: invalid authenticated launch request");

bool IsAbsoluteClean(const std::string& path) {
  return base::filepath::IsAbs(path) && base::filepath::Clean(path) == path;
}

// Closes handles from the last to the first; the joined failures.
base::Error CloseResources(std::vector<UniqueFd>& handles) {
  std::vector<base::Error> failures;
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
    if (!it->Valid()) continue;
    if (base::Error err = it->Close()) failures.push_back(err);
  }
  handles.clear();
  return base::Join(failures);
}

// Opens every component of path from "/" (directories as O_PATH descriptors, the executable
// read-only), none through a link, each checked for its type. handles receives each descriptor as
// it is opened, so a failure leaves the ones opened so far with the caller.
base::Error LockExecutablePath(const std::string& path, std::vector<UniqueFd>& handles) {
  const std::string_view rest = std::string_view(path).substr(1);
  if (rest.empty()) return base::NewError("secureexec: executable path is invalid");
  std::vector<std::string_view> components;
  for (size_t start = 0;;) {
    const size_t end = rest.find('/', start);
    components.push_back(rest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  int volume = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (volume < 0) {
    return base::Errorf("secureexec: acquire launch lock for /: {}",
                        base::W(base::PathError("open", "/", errno)));
  }
  handles.emplace_back(volume);
  std::string so_far;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string_view name = components[i];
    if (name.empty() || name == "." || name == "..") {
      return base::NewError("secureexec: executable path has an unsafe component");
    }
    so_far += '/';
    so_far += name;
    const bool last = i + 1 == components.size();
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const std::string name_z(name);
    const int fd = ::openat(handles.back().get(), name_z.c_str(), flags);
    if (fd < 0) {
      // A link (or, for a directory, anything but a directory) is what O_NOFOLLOW and O_DIRECTORY
      // refuse: the type text, as for a node of the wrong type that opened.
      if (errno == ELOOP || (!last && errno == ENOTDIR)) {
        return base::Errorf("secureexec: launch path has an invalid type or reparse point: {}",
                            so_far);
      }
      return base::Errorf("secureexec: acquire launch lock for {}: {}", so_far,
                          base::W(base::PathError("open", so_far, errno)));
    }
    UniqueFd handle(fd);
    auto info = platform::StatFd(handle.get(), so_far);
    if (!info) {
      return base::Errorf("secureexec: acquire launch lock for {}: {}", so_far,
                          base::W(info.error()));
    }
    if (last ? !info->IsRegular() : !info->IsDir()) {
      return base::Errorf("secureexec: launch path has an invalid type or reparse point: {}",
                          so_far);
    }
    handles.push_back(std::move(handle));
  }
  return {};
}

// The SHA-256 of what the descriptor holds from its start and its length, reading at most one
// byte more than the limit.
base::Result<std::pair<base::Sha256Digest, int64_t>> HashDescriptor(int fd) {
  base::Sha256 h;
  std::vector<uint8_t> buf(1 << 16);
  int64_t total = 0;
  while (total <= kMaxExecutableBytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxExecutableBytes + 1 - total));
    const ssize_t n = ::pread(fd, buf.data(), want, total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::SysError(errno));
    }
    if (n == 0) break;
    h.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  return std::pair{h.Finish(), total};
}

// The checks on the locked path: the executable's descriptor names the file that was read, holds
// the authorised bytes, and is still what the pathname names.
base::Error CheckLocked(const std::string& path, const std::vector<UniqueFd>& handles,
                        const FileInfo& read, int64_t read_size,
                        std::span<const uint8_t> authorized) {
  const int exe = handles.back().get();
  TV_ASSIGN_OR_RETURN_ERR(FileInfo locked, platform::StatFd(exe, path));
  if (!locked.SameNode(read)) {
    return base::NewError("secureexec: executable identity changed before launch lock");
  }
  auto hashed = HashDescriptor(exe);
  if (!hashed || hashed->second != read_size || hashed->second < 1 ||
      hashed->second > kMaxExecutableBytes) {
    return base::NewError("secureexec: retained executable has invalid size");
  }
  if (!std::ranges::equal(hashed->first, authorized)) {
    return base::NewError("secureexec: retained executable digest mismatch");
  }
  auto named = platform::StatBeneath(handles.front().get(), std::string_view(path).substr(1));
  if (!named || !named->SameNode(locked)) {
    return base::NewError("secureexec: executable pathname identity changed under launch lock");
  }
  return {};
}

}  // namespace

base::Result<platform::ChildProcess> ProcessCommand::Start() const {
  if (retained_ == nullptr) return std::unexpected(base::NewError("secureexec: command is closed"));
  std::lock_guard lock(retained_->Mu);
  if (retained_->Closed || retained_->Handles.empty()) {
    return std::unexpected(base::NewError("secureexec: command is closed"));
  }
  TV_ASSIGN_OR_RETURN(
      platform::ChildProcess child,
      platform::StartChild(
          platform::OpenExecutable{retained_->Handles.back().get(), Path}, Args, Env, Stdin, Stdout,
          Stderr,
          platform::ChildOptions{.Dir = {}, .KillWithStartingThread = KillWithStartingThread}));
  child.KillGroupWhenDone(ctx_);
  return child;
}

Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    (void)Close();
    cmd_ = std::move(other.cmd_);
    retained_ = std::move(other.retained_);
    other.cmd_.reset();
  }
  return *this;
}

Command::~Command() { (void)Close(); }

base::Error Command::Close() {
  if (retained_ == nullptr) return {};
  std::lock_guard lock(retained_->Mu);
  if (retained_->Closed) return {};
  retained_->Closed = true;
  return CloseResources(retained_->Handles);
}

base::Result<Command> Prepare(const base::Context& ctx, const std::string& executable,
                              const std::vector<std::string>& args,
                              std::span<const uint8_t> authorized_digest) {
  if (!IsAbsoluteClean(executable) || authorized_digest.size() != 32 ||
      std::ranges::all_of(authorized_digest, [](uint8_t b) { return b == 0; })) {
    return std::unexpected(ErrInvalidRequest);
  }
  auto read = privatefs::OpenTrustedInput(executable, kMaxExecutableBytes, {});
  if (!read) {
    return std::unexpected(
        base::Errorf("secureexec: open authenticated executable: {}", base::W(read.error())));
  }
  if (!std::ranges::equal(base::Sha256Sum(read->Data), authorized_digest)) {
    return std::unexpected(
        base::NewError("secureexec: executable differs from the authorized digest"));
  }
  // The kernel runs an interpreter script by opening its path again, which a close-on-exec
  // descriptor cannot give it; only a compiled program runs from the verified descriptor.
  if (read->Data.starts_with("#!")) {
    return std::unexpected(base::NewError(
        "secureexec: executable is a script; only a compiled program can be launched from its "
        "verified file"));
  }
  const int64_t read_size = static_cast<int64_t>(read->Data.size());
  read->Data = std::string();  // the bytes are hashed; do not hold 256 MiB through the walk

  std::vector<UniqueFd> handles;
  base::Error err = LockExecutablePath(executable, handles);
  if (!err) err = CheckLocked(executable, handles, read->Info, read_size, authorized_digest);
  if (err) return std::unexpected(base::Join({err, CloseResources(handles)}));

  auto retained = std::make_shared<internal::Retained>();
  retained->Handles = std::move(handles);
  Command out;
  out.retained_ = retained;
  out.cmd_.emplace();
  out.cmd_->Path = executable;
  out.cmd_->Args.push_back(executable);
  out.cmd_->Args.insert(out.cmd_->Args.end(), args.begin(), args.end());
  out.cmd_->ctx_ = ctx;
  out.cmd_->retained_ = std::move(retained);
  return out;
}

base::Error ValidateInstalledRemotePlugin(const std::string& executable,
                                          const std::string& plugin_id,
                                          const std::string& version) {
  if (!IsAbsoluteClean(executable) || !proto::MatchReleaseVersion(plugin_id) ||
      !proto::MatchReleaseVersion(version)) {
    return base::NewError("secureexec: invalid installed remote-plugin identity");
  }
  return {};
}

}  // namespace torvelin::plugin::secureexec
