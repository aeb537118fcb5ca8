/*
 * Adds one line to Codex's thread name index under a separate lock file. The line is encoded
 * first, so a failed encoding touches no file. The lock file is then opened and locked, and only
 * after that is the index opened, written and closed. Both files go through the same guarded open.
 */
#include "internal/adapter/codex/session_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/platform/file.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter::codex {

namespace {

struct IndexLine {
  std::string ID;
  std::string ThreadName;
  std::string UpdatedAt;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("id", &IndexLine::ID), Field("thread_name", &IndexLine::ThreadName),
                      Field("updated_at", &IndexLine::UpdatedAt)};
  }
};

// Opens path for the append or the lock; a link is refused by O_NOFOLLOW, a FIFO or device by
// the check after the open (O_NONBLOCK keeps the open of a FIFO from waiting for a reader).
base::Result<platform::UniqueFd> OpenRegular(const std::string& path, int flags) {
  platform::UniqueFd fd(
      ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.Valid()) return std::unexpected(base::PathError("open", path, errno));
  struct stat st{};
  // Asks the open descriptor rather than the path, so the type checked is that of the very file
  // the caller gets.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("{} is no regular file", path));
  return fd;
}

}  // namespace

std::string CodexSessionIndexLine(std::string_view thread_id, std::string_view name,
                                  const base::Time& at) {
  // The instant is kept and only its zone changes: 10:00:00+02:00 is written as 08:00:00Z.
  IndexLine line{std::string(thread_id), std::string(name), base::FormatRFC3339Nano(at.UTC())};
  auto encoded = base::EncodeJson(line);
  // An empty string means the encoding failed; a good line holds at least its line feed, so the
  // caller can tell them apart.
  return encoded ? *encoded + "\n" : std::string();
}

base::Error AppendCodexThreadName(const std::string& codex_home, std::string_view thread_id,
                                  std::string_view name, const base::Time& at) {
  const std::string line = CodexSessionIndexLine(thread_id, name, at);
  if (line.empty()) return base::Errorf("codex: session index line for {}", thread_id);
  const std::string index = base::filepath::Join({codex_home, kCodexSessionIndexName});
  // Declared before the index's descriptor and so destroyed after it: the lock still holds when
  // the index closes, on the error returns too.
  auto lock = OpenRegular(index + ".lock", O_RDWR);
  if (!lock) return base::Errorf("codex: session index lock: {}", base::W(lock.error()));
  if (base::Error err = filelock::LockFd(lock->get(), LOCK_EX, kCodexSessionIndexLockWait)) {
    return base::Errorf("codex: session index lock: {}", base::W(err));
  }
  // O_APPEND places the write at the file's current end, so existing lines are not overwritten.
  auto fd = OpenRegular(index, O_WRONLY | O_APPEND);
  if (!fd) return base::Errorf("codex: session index: {}", base::W(fd.error()));
  platform::File file(std::move(*fd), index);
  if (base::Error err = file.Write(line)) {
    return base::Errorf("codex: append to {}: {}", index, base::W(err));
  }
  // Closing the lock file's descriptor (on return) lets the lock go.
  return file.Close();
}

}  // namespace torvelin::adapter::codex
