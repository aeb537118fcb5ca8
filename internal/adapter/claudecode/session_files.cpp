/*
 * Reads, creates, extends and replaces session files that another process may be writing at the
 * same moment. The guarded writes open a handle, compare handle and path with what the caller
 * knows, and write only when they agree; a mismatch is reported as raced instead of as an error.
 * The caller's knowledge is either a full snapshot, checked byte by byte, or a stamp plus a digest
 * of the file's end, which spares reading the whole file. New and replacing content is first
 * completed in a temporary file in the same folder and then renamed into place. The state shared
 * between calls is the process-wide write object, guarded by a mutex.
 */
#include "internal/adapter/claudecode/session_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/sys_calls.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::adapter::claudecode {

namespace fp = base::filepath;

ssize_t SessionFileWrites::Write(int fd, const char* data, size_t n) {
  return ::write(fd, data, n);
}

namespace {

std::mutex writes_mu;
// The slot is allocated once and never freed, so it stays usable while other static objects are
// destroyed. It returns a reference to shared state, so callers must hold writes_mu.
std::shared_ptr<SessionFileWrites>& WritesSlot() {
  static auto* slot = new std::shared_ptr<SessionFileWrites>(std::make_shared<SessionFileWrites>());
  return *slot;
}
// Hands out its own shared_ptr, which keeps the object alive for a write in progress even if
// SetSessionFileWrites replaces it meanwhile.
std::shared_ptr<SessionFileWrites> Writes() {
  std::lock_guard lock(writes_mu);
  return WritesSlot();
}

// Writes all of data; a write that makes no progress is the short-write error.
base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  auto w = Writes();
  while (!data.empty()) {
    ssize_t n = w->Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", name, errno);
    }
    if (n == 0) return base::Errorf("write {}: short write", name);
    // A partial write goes on with the rest: if 4 of 10 bytes were taken, the next round offers
    // the last 6. Empty data succeeds without a call.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads from the handle's current offset to the end, so a caller that needs the whole file must be
// at offset 0.
base::Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", name, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Opens the session file itself: never through a link at its name, never blocking on a pipe
// swapped in for it.
int OpenSession(const std::string& path, int flags) {
  // With O_NOFOLLOW a link at the name makes the open fail with ELOOP, which callers report as
  // raced, like a vanished file.
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The path's entry, or nullopt when it is gone.
base::Result<std::optional<platform::FileInfo>> LookPath(const std::string& path) {
  auto info = platform::Lstat(path);
  if (info) return std::optional<platform::FileInfo>(*info);
  if (base::Is(info.error(), base::ErrNotExist)) return std::optional<platform::FileInfo>();
  return std::unexpected(info.error());
}

// The temporary file beside a session: ".torvelin-claude-session-<random>.tmp", created
// exclusively and owner-only, then given mode.
struct TempFile {
  platform::UniqueFd Fd;
  std::string Name;
};
base::Result<TempFile> CreateTemp(int dirfd, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = base::RandomHex(8);
    if (!suffix) return std::unexpected(suffix.error());
    std::string name = ".torvelin-claude-session-" + *suffix + ".tmp";
    auto fd = platform::OpenBeneath(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      // Only a name that is already taken is tried again, with a fresh suffix; other errors end
      // the search at once.
      if (base::Is(fd.error(), base::ErrExist)) continue;
      return std::unexpected(fd.error());
    }
    // fchmod sets the mode exactly, whereas the mode given to open is reduced by the umask. The
    // mask keeps just the permission bits, so 0100644 becomes 0644.
    if (::fchmod(fd->get(), mode & 0777) != 0) {
      // errno is saved first because the unlink may overwrite it.
      int e = errno;
      (void)platform::UnlinkBeneath(dirfd, name, false);
      return std::unexpected(base::PathError("chmod", name, e));
    }
    return TempFile{std::move(*fd), std::move(name)};
  }
  return std::unexpected(base::Errorf("claudecode: no free temporary name in session folder"));
}

// Writes bytes to the temporary file, flushes and closes it; removes it on failure. written,
// when given, receives its metadata before the close.
base::Error FillTemp(int dirfd, TempFile& tmp, std::string_view bytes,
                     platform::FileInfo* written = nullptr) {
  base::Error err = WriteAll(tmp.Fd.get(), bytes, tmp.Name);
  if (!err) err = platform::SyncFd(tmp.Fd.get());
  if (!err && written != nullptr) {
    // A rename keeps node, size and modification time, so the metadata taken here, after the last
    // write, still describes the file under its final name.
    auto info = platform::StatFd(tmp.Fd.get(), tmp.Name);
    if (info) {
      *written = *info;
    } else {
      err = info.error();
    }
  }
  // A close error counts as a failed write. If an earlier step failed this close is skipped, and
  // the Reset below releases the handle before the unlink.
  if (!err) err = tmp.Fd.Close();
  tmp.Fd.Reset();
  if (err) (void)platform::UnlinkBeneath(dirfd, tmp.Name, false);
  return err;
}

bool SameNodeAll(std::initializer_list<const platform::FileInfo*> infos) {
  // The list must not be empty, since its first element is read unconditionally.
  const platform::FileInfo* first = *infos.begin();
  for (const auto* i : infos) {
    if (!first->SameNode(*i)) return false;
  }
  return true;
}

// The checks shared by append and rewrite: the open handle, the path and the snapshot name one
// file holding exactly the snapshot's bytes. Raced gives false; an error is returned.
base::Result<bool> HandleStillSnapshot(int fd, const std::string& path,
                                       std::string_view snapshot_bytes,
                                       const platform::FileInfo& snapshot) {
  auto h1 = platform::StatFd(fd, path);
  if (!h1) return std::unexpected(h1.error());
  auto p1 = LookPath(path);
  if (!p1) return std::unexpected(p1.error());
  if (!*p1) return false;
  // The cheap size test comes before any reading: a 100-byte snapshot whose file has grown to 120
  // is turned down here. An edit of equal length passes and is caught by the byte comparison
  // below.
  if (!SameNodeAll({&snapshot, &*h1, &**p1}) || h1->Size != (*p1)->Size ||
      h1->Size != static_cast<int64_t>(snapshot_bytes.size())) {
    return false;
  }
  // The read must start at the beginning to match the snapshot. Moving the offset does not disturb
  // an append handle, which writes at the end regardless.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(base::PathError("seek", path, errno));
  auto bytes = ReadAll(fd, path);
  if (!bytes) return std::unexpected(bytes.error());
  auto h2 = platform::StatFd(fd, path);
  if (!h2) return std::unexpected(h2.error());
  auto p2 = LookPath(path);
  if (!p2) return std::unexpected(p2.error());
  if (!*p2) return false;
  if (!SameNodeAll({&*h1, &*h2, &**p2}) || static_cast<int64_t>(bytes->size()) != h2->Size ||
      *bytes != snapshot_bytes) {
    return false;
  }
  auto h3 = platform::StatFd(fd, path);
  if (!h3) return std::unexpected(h3.error());
  auto p3 = LookPath(path);
  if (!p3) return std::unexpected(p3.error());
  if (!*p3) return false;
  return SameNodeAll({&*h2, &*h3, &**p3}) && h3->Size == (*p3)->Size &&
         static_cast<int64_t>(bytes->size()) == h3->Size;
}

base::Error RefuseNonRegular(const std::string& path) {
  return base::Errorf("claudecode: refusing non-regular session path {}", base::Quote(path));
}

}  // namespace

namespace testing {
void SetSessionFileWrites(std::shared_ptr<SessionFileWrites> w) {
  std::lock_guard lock(writes_mu);
  WritesSlot() = w ? std::move(w) : std::make_shared<SessionFileWrites>();
}
}  // namespace testing

base::Result<ClaudeSessionSnapshot> ReadClaudeSessionSnapshot(const std::string& path) {
  ClaudeSessionSnapshot snap;
  auto entry = LookPath(path);
  if (!entry) return std::unexpected(entry.error());
  // Absent is an ordinary answer, with Present and Raced both false.
  if (!*entry) return snap;
  if (!(*entry)->IsRegular()) return std::unexpected(RefuseNonRegular(path));
  platform::UniqueFd fd(OpenSession(path, O_RDONLY));
  if (!fd.Valid()) {
    // Gone, or replaced by a link since it was looked at: it changed under us.
    if (errno == ENOENT || errno == ELOOP) {
      snap.Raced = true;
      return snap;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  auto first = platform::StatFd(fd.get(), path);
  if (!first) return std::unexpected(first.error());
  // The earlier check was on the name; this one is on what was really opened, which may be a pipe
  // put there in between.
  if (!first->IsRegular()) return std::unexpected(RefuseNonRegular(path));
  auto bytes = ReadAll(fd.get(), path);
  if (!bytes) return std::unexpected(bytes.error());
  auto second = platform::StatFd(fd.get(), path);
  if (!second) return std::unexpected(second.error());
  auto third = LookPath(path);
  if (!third) return std::unexpected(third.error());
  if (!*third) {
    snap.Raced = true;
    return snap;
  }
  // The size of the very first look is left out on purpose of the comparison: rows appended before
  // the handle's first stat are simply part of the snapshot. From then on the size must hold still
  // and equal the bytes read.
  if (!SameNodeAll({&**entry, &*first, &*second, &**third}) || first->Size != second->Size ||
      second->Size != (*third)->Size || static_cast<int64_t>(bytes->size()) != second->Size) {
    snap.Raced = true;
    return snap;
  }
  snap.Bytes = std::move(*bytes);
  // Taken from the handle after the read, so it belongs to exactly these bytes.
  snap.Info = *second;
  snap.Present = true;
  return snap;
}

base::Result<bool> WriteClaudeSessionExclusive(const std::string& path, std::string_view bytes,
                                               mode_t mode, platform::FileInfo* written) {
  const std::string name = fp::Base(path);
  // One folder handle serves the temporary file, the rename and the flush, so all of them act on
  // the same folder even if its path is renamed meanwhile.
  auto dir = platform::OpenDirPath(fp::Dir(path));
  if (!dir) return std::unexpected(dir.error());
  auto tmp = CreateTemp(dir->get(), mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (base::Error err = FillTemp(dir->get(), *tmp, bytes, written)) return std::unexpected(err);
  // The rename moves the completed file in only where nothing is: an existing session (or
  // anything else at the name) is never replaced.
  base::Error err = platform::RenameNoReplaceBeneath(dir->get(), tmp->Name, name);
  if (err) {
    (void)platform::UnlinkBeneath(dir->get(), tmp->Name, false);
    if (base::Is(err, base::ErrExist)) return false;
    return std::unexpected(err);
  }
  // Flushing the folder makes the new name durable. The file is already in place by now, so an
  // error from here does not mean that it is absent.
  if (base::Error sync = platform::SyncFd(dir->get())) return std::unexpected(sync);
  return true;
}

namespace {

// Appends text through one handle opened for it when still (given that handle) finds the file
// as the caller knows it; raced, nothing written, otherwise.
base::Result<GuardedWrite> AppendIfStill(const std::string& path, std::string_view text,
                                         const std::function<base::Result<bool>(int fd)>& still) {
  GuardedWrite out;
  // Opened for reading too, because still reads the content through this same handle; checking one
  // handle and writing through another could touch two different files.
  platform::UniqueFd fd(OpenSession(path, O_RDWR | O_APPEND));
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      out.Raced = true;
      return out;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  auto current = still(fd.get());
  base::Error err;
  if (!current) {
    err = current.error();
  } else if (!*current) {
    out.Raced = true;
  } else {
    // Append mode puts the rows at the end whatever Claude Code wrote after the last check.
    err = WriteAll(fd.get(), text, path);
    if (!err) err = platform::SyncFd(fd.get());
    if (!err) {
      // A failed stat does not undo the append: Written is true and After keeps its default value.
      auto after = platform::StatFd(fd.get(), path);
      if (after) out.After = *after;
      out.Written = true;
    }
  }
  // The handle is closed on success, race and failure alike, and an earlier error takes precedence
  // over the close error.
  base::Error close_err = fd.Close();
  if (err) return std::unexpected(err);
  if (close_err) return std::unexpected(close_err);
  return out;
}

}  // namespace

base::Result<GuardedWrite> AppendClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                std::string_view snapshot_bytes,
                                                                const platform::FileInfo& snapshot,
                                                                std::string_view text) {
  return AppendIfStill(
      path, text, [&](int fd) { return HandleStillSnapshot(fd, path, snapshot_bytes, snapshot); });
}

// Digests the last 4096 bytes of end_before followed by appended, without joining them. With 4096
// bytes before and 100 appended it takes the last 3996 and then the 100; with 5000 appended, only
// the last 4096 of those. The result matches the file's end when end_before holds its last 4096
// bytes or, if shorter, all of it.
base::Sha256Digest SessionEndDigest(std::string_view end_before, std::string_view appended) {
  constexpr auto kKeep = static_cast<size_t>(kSessionEndBytes);
  base::Sha256 h;
  if (appended.size() >= kKeep) {
    h.Update(appended.substr(appended.size() - kKeep));
  } else {
    const size_t from_before = std::min(end_before.size(), kKeep - appended.size());
    h.Update(end_before.substr(end_before.size() - from_before));
    h.Update(appended);
  }
  return h.Finish();
}

namespace {

bool SameStamp(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.SameNode(b) && a.Size == b.Size && a.MtimeNs == b.MtimeNs;
}

// The file's last kSessionEndBytes bytes, read through fd.
base::Result<std::string> ReadSessionEnd(int fd, int64_t size, const std::string& path) {
  const int64_t n = std::min(size, kSessionEndBytes);
  std::string out(static_cast<size_t>(n), '\0');
  size_t done = 0;
  while (done < out.size()) {
    // For a size of 10000 the read starts at 5904, and for 100 it covers the whole file from 0.
    // pread leaves the handle's offset alone.
    ssize_t r = ::pread(fd, out.data() + done, out.size() - done,
                        static_cast<off_t>(size - n + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::PathError("read", path, errno));
    }
    // The end of the file arrived before size bytes, so it is shorter than the caller's metadata
    // says.
    if (r == 0) return std::unexpected(base::Errorf("read {}: file shrank", path));
    done += static_cast<size_t>(r);
  }
  return out;
}

// The handle and the path both still at `at`.
base::Result<bool> HandleStillAt(int fd, const std::string& path, const platform::FileInfo& at) {
  auto by_fd = platform::StatFd(fd, path);
  if (!by_fd) return std::unexpected(by_fd.error());
  auto by_path = LookPath(path);
  if (!by_path) return std::unexpected(by_path.error());
  return *by_path && SameStamp(*by_fd, at) && SameStamp(**by_path, at);
}

}  // namespace

std::optional<base::Sha256Digest> SessionEndDigestAt(const std::string& path,
                                                     const platform::FileInfo& at) {
  platform::UniqueFd fd(OpenSession(path, O_RDONLY));
  if (!fd.Valid()) return std::nullopt;
  auto still = HandleStillAt(fd.get(), path, at);
  if (!still || !*still) return std::nullopt;
  auto end = ReadSessionEnd(fd.get(), at.Size, path);
  if (!end) return std::nullopt;
  // The read is not atomic, so the stamp is checked on both sides of it; a digest taken across a
  // change would otherwise be remembered as the state of at.
  still = HandleStillAt(fd.get(), path, at);
  if (!still || !*still) return std::nullopt;
  return SessionEndDigest(*end, "");
}

base::Result<GuardedWrite> AppendClaudeSessionIfStamp(const std::string& path,
                                                      const platform::FileInfo& at,
                                                      const base::Sha256Digest& end,
                                                      std::string_view text,
                                                      base::Sha256Digest* end_after) {
  std::string last;
  auto wrote = AppendIfStill(path, text, [&](int fd) -> base::Result<bool> {
    // A failed look at the handle or path is passed on as an error, while an unreadable end
    // further down only answers raced.
    TV_ASSIGN_OR_RETURN(bool still, HandleStillAt(fd, path, at));
    if (!still) return false;
    // An end that cannot be read (the file shrank meanwhile) proves nothing: the whole road.
    auto read = ReadSessionEnd(fd, at.Size, path);
    if (!read || SessionEndDigest(*read, "") != end) return false;
    // Kept so that the digest after the append can be worked out from last and text without
    // reading the file again.
    last = std::move(*read);
    return HandleStillAt(fd, path, at);
  });
  // Set only after a successful append; in the other cases the caller's digest stays as it was.
  if (wrote && wrote->Written && end_after != nullptr) *end_after = SessionEndDigest(last, text);
  return wrote;
}

base::Result<GuardedWrite> RewriteClaudeSessionIfSnapshotCurrent(const std::string& path,
                                                                 std::string_view snapshot_bytes,
                                                                 const platform::FileInfo& snapshot,
                                                                 std::string_view bytes) {
  GuardedWrite out;
  const std::string name = fp::Base(path);
  auto dir = platform::OpenDirPath(fp::Dir(path));
  if (!dir) return std::unexpected(dir.error());
  const int dirfd = dir->get();

  // This handle stays on the old file through the swaps below, whatever name that file then has,
  // which is how a late write to it can be noticed.
  platform::UniqueFd fd(OpenSession(path, O_RDONLY));
  if (!fd.Valid()) {
    if (errno == ENOENT || errno == ELOOP) {
      out.Raced = true;
      return out;
    }
    return std::unexpected(base::PathError("open", path, errno));
  }
  // The new content is complete and flushed before the session is touched.
  auto tmp = CreateTemp(dirfd, snapshot.Perm() & 0777);
  if (!tmp) return std::unexpected(tmp.error());
  if (base::Error err = FillTemp(dirfd, *tmp, bytes)) return std::unexpected(err);
  auto drop_tmp = [&] { (void)platform::UnlinkBeneath(dirfd, tmp->Name, false); };

  // Checked after the slow work of filling the temporary file, which keeps the time between check
  // and swap short.
  auto current = HandleStillSnapshot(fd.get(), path, snapshot_bytes, snapshot);
  if (!current || !*current) {
    drop_tmp();
    if (!current) return std::unexpected(current.error());
    out.Raced = true;
    return out;
  }
  auto sys = platform::Sys();
  // The exchange trades the two names in one step: the new content takes the session's name and
  // the old file moves to the temporary one, so the session's name is never empty.
  if (sys->Renameat2(dirfd, tmp->Name.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) {
      drop_tmp();
      return std::unexpected(base::PathError("rename", path, e));
    }
    // A file system without the exchange: the checked file is replaced whole by the rename.
    if (base::Error err = platform::RenameBeneath(dirfd, tmp->Name, name)) {
      drop_tmp();
      return std::unexpected(err);
    }
    if (base::Error err = platform::SyncFd(dirfd)) return std::unexpected(err);
    out.Written = true;
    return out;
  }
  // The checked file should now sit at the temporary name. Another file swapped in at the name,
  // or a write that reached the checked file after the last check (a changed size), puts it
  // back, carrying over anything already appended to ours.
  auto old_after = platform::StatFd(fd.get(), path);
  auto displaced = platform::StatBeneath(dirfd, tmp->Name);
  if (old_after && displaced && displaced->SameNode(*old_after) &&
      old_after->Size == static_cast<int64_t>(snapshot_bytes.size())) {
    drop_tmp();
    if (base::Error err = platform::SyncFd(dirfd)) return std::unexpected(err);
    out.Written = true;
    return out;
  }
  // If the swap back fails, the temporary file must stay, because it holds the previous content;
  // the error therefore gives its name.
  if (sys->Renameat2(dirfd, tmp->Name.c_str(), dirfd, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    return std::unexpected(base::Errorf(
        "claudecode: session {} changed during rewrite; its previous content is kept at {}: {}",
        base::Quote(path), base::Quote(tmp->Name), base::W(base::PathError("rename", path, e))));
  }
  base::Error err;
  if (auto ours = platform::OpenBeneath(dirfd, tmp->Name, O_RDONLY)) {
    auto extra = ReadAll(ours->get(), tmp->Name);
    // After the swap back the temporary name holds our file again. If we wrote 300 bytes and it
    // now has 340, the last 40 were appended by someone else and go onto the restored session.
    if (extra && extra->size() > bytes.size()) {
      platform::UniqueFd target(OpenSession(path, O_WRONLY | O_APPEND));
      if (target.Valid()) {
        err = WriteAll(target.get(), std::string_view(*extra).substr(bytes.size()), path);
      }
    }
  }
  drop_tmp();
  if (err) return std::unexpected(err);
  // A failed look after the first swap also leads here and is returned as an error, but only once
  // the old file is back at its name.
  if (!old_after) return std::unexpected(old_after.error());
  if (!displaced) return std::unexpected(displaced.error());
  out.Raced = true;
  return out;
}

}  // namespace torvelin::adapter::claudecode
