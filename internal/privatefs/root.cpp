/*
 * Performs file and directory operations beneath one opened directory, so that a name can neither
 * leave it nor pass through a link. Opening a root checks the directory and stores its fds in a
 * shared State. A typical operation cleans its relative path with CleanRel, takes a counted
 * reference to the fds from WithRoot, makes a platform call relative to them, and on failure walks
 * the path to tell a link refusal from other errors. Opened files are checked on their own fd
 * before they are handed out. Replacing a file writes a temporary one in the same folder and
 * renames it over the target, and the folder is then flushed unless the policy says otherwise.
 */
#include "internal/privatefs/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal/base/paths.h"
#include "internal/platform/owner_access.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/privatefs/root_internal.h"
#include "internal/safepath/safepath.h"

namespace torvelin::privatefs {

using platform::File;
using platform::FileInfo;
using platform::UniqueFd;

namespace {

// Open flags for a first look at a node that is expected to be a file or directory: never block
// on a pipe or take a terminal swapped in under the name.
constexpr int kProbeFlags = O_NONBLOCK | O_NOCTTY;

// Empty pieces are dropped: "a//b/" gives "a" and "b", and an empty string gives none. The views
// point into rel, so its text must outlive the result.
std::vector<std::string_view> SplitSlash(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Joins the first n pieces, giving the prefixes a walk needs: for a, b, c and n = 2 the result is
// "a/b". n must not exceed pieces.size().
std::string JoinPieces(const std::vector<std::string_view>& pieces, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += pieces[i];
  }
  return out;
}

// The directory part of a cleaned relative path: "." for a top-level name.
std::string RelDir(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

}  // namespace

// ---- Lifecycle ----------------------------------------------------------------------------------

base::Result<Root> OpenRootImpl(const std::string& path, DirPolicy policy, bool native_names) {
  // This runs first because the policy may have the directory created or repaired here; the open
  // below expects it to exist.
  TV_TRY(EnsureDir(path, policy));
  DirLockGuard lock = RLockPrivateDir(base::filepath::Dir(base::filepath::Clean(path)));
  auto root_fd = platform::OpenDirPath(path);
  if (!root_fd)
    return std::unexpected(base::Errorf("privatefs: open root: {}", base::W(root_fd.error())));
  // The root fd must be a real directory.
  auto info = platform::StatFd(root_fd->get(), path);
  if (!info) return std::unexpected(AtNode(info.error(), "dir", path));
  if (base::Error err = ValidateDirInfo(*info)) return std::unexpected(AtNode(err, "dir", path));
  // The retained fd is opened through the root fd rather than by path again, so both are
  // certainly the same directory.
  auto dir_fd = platform::OpenBeneath(root_fd->get(), ".", O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // The access rules are checked on the retained fd. As it was opened through the root fd, one
  // check holds for both.
  if (base::Error err = ValidateRegularDirectoryHandle(dir_fd->get(), policy.Access)) {
    return std::unexpected(AtNode(err, "dir", path));
  }
  // State is built only after each check has passed. An earlier return leaves no half-open root,
  // and the UniqueFd locals close what was opened.
  Root root;
  root.state_ = std::make_shared<Root::State>();
  root.state_->Fds =
      std::make_shared<Root::Handles>(Root::Handles{std::move(*root_fd), std::move(*dir_fd)});
  root.state_->Path = path;
  root.state_->Access = policy.Access;
  root.state_->NativeNames = native_names;
  return root;
}

base::Result<Root> OpenRoot(const std::string& path, DirPolicy policy) {
  return OpenRootImpl(path, policy, false);
}

base::Result<Root> OpenNativeRoot(const std::string& path, DirPolicy policy) {
  return OpenRootImpl(path, policy, true);
}

// Calling this twice is harmless: the second call finds Closed set and returns no error. Once
// Closed is set, WithRoot refuses new operations on this state with ErrRootClosed.
base::Error Root::Close() {
  if (!state_) return {};
  std::unique_lock<std::shared_mutex> hold(state_->Mu);
  if (state_->Closed) return {};
  state_->Closed = true;
  // Moving the pointer out leaves the state without a reference, so a count of 1 means that no
  // operation and no borrowed root still uses the fds.
  std::shared_ptr<Handles> handles = std::move(state_->Fds);
  // With operations still running, the last of them closes the fds when it lets go.
  if (handles.use_count() != 1) return {};
  // Both fds are closed even when the first close fails, and the first error is the one reported.
  base::Error first = handles->RootFd.Close();
  base::Error second = handles->Dir.Close();
  return first ? first : second;
}

// The copy has its own State, with its own mutex and Closed flag, but shares the fds. Closing
// either root leaves the other usable, and the fds stay open until the last reference goes.
// Borrowing a root without state gives one whose WithRoot returns ErrNilRoot.
Root Root::Borrow() const {
  Root out;
  if (!state_) return out;
  out.state_ = std::make_shared<State>();
  // The lock keeps Close from moving Fds out between these reads, so Fds and Closed are copied as
  // a matching pair.
  std::shared_lock<std::shared_mutex> hold(state_->Mu);
  out.state_->Fds = state_->Fds;
  out.state_->Path = state_->Path;
  out.state_->Access = state_->Access;
  out.state_->NativeNames = state_->NativeNames;
  out.state_->Closed = state_->Closed;
  return out;
}

const std::string& Root::Path() const {
  // A reference is returned, so the fallback for a root without state has to be an object that
  // outlives the call.
  static const std::string kEmpty;
  return state_ ? state_->Path : kEmpty;
}

DirAccess Root::Access() const { return state_ ? state_->Access : kDirPrivate; }
bool Root::NativeNames() const { return state_ && state_->NativeNames; }

// The mutex is held only while the pointer is copied, so Close need not wait for a long operation.
// The returned reference keeps the fds open meanwhile; without it a closed fd number could be
// reused under a running call.
base::Result<std::shared_ptr<const Root::Handles>> Root::WithRoot() const {
  if (!state_) return std::unexpected(ErrNilRoot);
  std::shared_lock<std::shared_mutex> hold(state_->Mu);
  if (state_->Closed) return std::unexpected(ErrRootClosed);
  return std::shared_ptr<const Handles>(state_->Fds);
}

// ---- Paths --------------------------------------------------------------------------------------

base::Result<std::string> Root::CleanRel(std::string_view rel, bool allow_dot) const {
  if (allow_dot && rel == ".") return std::string(".");
  // A path that cleaning would change is refused, not rewritten, so what a caller passes is
  // exactly the name that is used.
  if (rel.empty() || rel.front() == '/' || base::filepath::Clean(rel) != rel) {
    return std::unexpected(ErrInvalidRelativePath);
  }
  std::vector<std::string_view> pieces = SplitSlash(rel);
  if (pieces.empty()) return std::unexpected(ErrInvalidRelativePath);
  for (std::string_view piece : pieces) {
    // How the root was opened picks the rule: a component such as "v2." is accepted by a native
    // root and refused by a store root.
    base::Error err = NativeNames() ? safepath::ValidateNativeComponent(piece)
                                    : safepath::ValidateStoreComponent(piece);
    if (err)
      return std::unexpected(base::Errorf("privatefs: unsafe path component: {}", base::W(err)));
  }
  return JoinPieces(pieces, pieces.size());
}

// Stats each prefix from the root down. For "a/b/c" that is a, a/b and a/b/c with include_last, or
// only a and a/b without it. The last node looked at may be a non-directory but not a link. rel
// must have at least one piece, as the count is reduced by one without include_last.
base::Error Root::RejectLinks(const Handles& h, std::string_view rel, bool include_last) const {
  std::vector<std::string_view> pieces = SplitSlash(rel);
  size_t n = include_last ? pieces.size() : pieces.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    TV_ASSIGN_OR_RETURN_ERR(FileInfo info,
                            platform::StatBeneath(h.RootFd.get(), JoinPieces(pieces, i + 1)));
    if (info.IsSymlink()) return ErrLinkOrNonDirectory;
    if (i + 1 < n && !info.IsDir()) return ErrLinkOrNonDirectory;
  }
  return {};
}

// Gives a failed call its most telling error: if the open of "a/b" failed because a is a link, the
// caller gets ErrLinkOrNonDirectory. When the walk finds nothing wrong, the original failure is
// returned unchanged.
base::Error Root::WalkRefusalOr(const Handles& h, std::string_view rel, bool include_last,
                                base::Error failure) const {
  if (base::Error walk = RejectLinks(h, rel, include_last)) return walk;
  return failure;
}

// The absolute form serves error texts, File names and the lock calls; the nodes themselves are
// reached relative to the root fd.
std::string Root::AbsOf(std::string_view rel) const { return base::filepath::Join({Path(), rel}); }

base::Error Root::AtRelNode(const base::Error& err, std::string_view kind,
                            std::string_view rel) const {
  return AtNode(err, kind, state_ ? AbsOf(rel) : std::string(rel));
}

// ---- Reading the root ---------------------------------------------------------------------------

base::Result<FileInfo> Root::StatRoot() const {
  TV_ASSIGN_OR_RETURN(auto h, WithRoot());
  return platform::StatBeneath(h->RootFd.get(), ".");
}

base::Result<FileInfo> Root::Lstat(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN(std::string clean, CleanRel(rel, true));
  TV_ASSIGN_OR_RETURN(auto h, WithRoot());
  auto info = platform::StatBeneath(h->RootFd.get(), clean);
  // The walk leaves out the last name because a link there is a valid answer for this method. For
  // "." there is nothing above to walk.
  if (!info && clean != ".") return std::unexpected(WalkRefusalOr(*h, clean, false, info.error()));
  return info;
}

base::Result<FileInfo> Root::IdentityAt(std::string_view rel) const {
  // Only the shape is checked (a relative path that does not climb): the answer is compared with
  // a node opened through the checked paths, never used to open one, so the component rules are
  // not needed here (and cost more than the look itself on a hot path).
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) {
    return std::unexpected(ErrInvalidRelativePath);
  }
  for (std::string_view piece : SplitSlash(rel)) {
    if (piece == "..") return std::unexpected(ErrInvalidRelativePath);
  }
  TV_ASSIGN_OR_RETURN(auto h, WithRoot());
  const std::string path(rel);
  struct stat st;
  // AT_SYMLINK_NOFOLLOW covers only the last name, and links earlier in the path are followed. The
  // answer is therefore fit for comparing identities, not for deciding what to open.
  if (::fstatat(h->RootFd.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::PathError("lstat", path, errno));
  }
  return platform::FileInfoFromStat(st, base::filepath::Base(path));
}

// Errors travel inside the listing, so callers must look at Err before relying on Entries.
platform::DirListing Root::ReadDir(std::string_view rel) const {
  platform::DirListing out;
  auto clean = CleanRel(rel, true);
  if (!clean) {
    out.Err = clean.error();
    return out;
  }
  auto h = WithRoot();
  if (!h) {
    out.Err = h.error();
    return out;
  }
  auto fd = platform::OpenBeneath((*h)->RootFd.get(), *clean, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    out.Err = *clean == "." ? fd.error() : WalkRefusalOr(**h, *clean, true, fd.error());
    return out;
  }
  out = platform::ReadDirFd(fd->get());
  // A close error is reported only when the listing itself gave none, so it never hides the
  // earlier cause.
  if (base::Error err = fd->Close(); err && !out.Err) out.Err = err;
  return out;
}

// ---- Opening files ------------------------------------------------------------------------------

base::Result<File> Root::OpenChecked(std::string_view rel, int flags, mode_t mode, bool walk_last,
                                     Prep prep, bool integrity, bool remove_on_failure) const {
  TV_ASSIGN_OR_RETURN(std::string clean, CleanRel(rel, false));
  TV_ASSIGN_OR_RETURN(auto h, WithRoot());
  // The lock on the parent folder is held until the function returns, so it spans the open, any
  // repair and the final check.
  DirLockGuard lock = RLockPrivateDir(AbsOf(RelDir(clean)));
  // Opening an existing name uses O_NONBLOCK so that a pipe cannot hang the call. Creation does
  // not need it, and the last step of the check clears the flag again for the caller.
  const bool create = (flags & O_CREAT) != 0;
  // The open itself refuses a link anywhere on the way (and a final one unless it creates, where
  // O_EXCL refuses any node) and a non-directory before the last name: the walk runs only to
  // tell such a refusal from any other failure.
  auto fd = platform::OpenBeneath(h->RootFd.get(), clean,
                                  flags | O_NOCTTY | (create ? 0 : O_NONBLOCK), mode);
  if (!fd) return std::unexpected(WalkRefusalOr(*h, clean, walk_last, fd.error()));
  File file(std::move(*fd), AbsOf(clean));
  auto check = [&]() -> base::Error {
    // The umask must not decide a new private file's mode.
    if (create) TV_TRY_ERR(platform::ChmodFd(file.Fd(), 0600));
    // The handle is validated before hardening so that only a regular, single-link file owned by
    // the user has its mode changed. With a second link, the change would show under the other
    // name too.
    if (prep == Prep::kRepair) {
      TV_TRY_ERR(ValidateRepairHandle(file.Fd(), false));
      TV_TRY_ERR(HardenRelative(*h, clean, file.Fd(), false));
    } else if (prep == Prep::kBestEffortRepair) {
      // An empty error is false, so the negation means that the handle passed. A failed repair is
      // ignored here because the validation below still decides the outcome.
      if (!ValidateRepairHandle(file.Fd(), false)) {
        (void)HardenRelative(*h, clean, file.Fd(), false);
      }
    }
    // Runs after any repair, so a file is returned only if its state at this point meets the
    // rules.
    TV_TRY_ERR(integrity ? ValidateIntegrityFile(file.Fd()) : ValidateRegularFile(file.Fd()));
    return platform::ClearNonblock(file.Fd());
  };
  if (base::Error err = check()) {
    (void)file.Close();
    // Only CreateExclusive asks for this. O_EXCL guarantees that the file was made by this call,
    // so no older file is removed.
    if (remove_on_failure) (void)platform::UnlinkBeneath(h->RootFd.get(), clean, false);
    return std::unexpected(AtRelNode(err, "file", clean));
  }
  return file;
}

base::Result<File> Root::OpenReadRegular(std::string_view rel) const {
  return OpenChecked(rel, O_RDONLY, 0, true, Prep::kNone, false, false);
}

base::Result<File> Root::OpenReadRegularIntegrity(std::string_view rel) const {
  return OpenChecked(rel, O_RDONLY, 0, true, Prep::kNone, true, false);
}

base::Result<File> Root::OpenReadRegularRepair(std::string_view rel) const {
  return OpenChecked(rel, O_RDONLY, 0, true, Prep::kRepair, false, false);
}

base::Result<File> Root::OpenReadWriteRegularRepair(std::string_view rel) const {
  return OpenChecked(rel, O_RDWR, 0, true, Prep::kRepair, false, false);
}

base::Result<File> Root::OpenWriteRegularRepair(std::string_view rel) const {
  return OpenChecked(rel, O_WRONLY, 0, true, Prep::kRepair, false, false);
}

base::Result<File> Root::OpenAppendRegular(std::string_view rel) const {
  return OpenAppend(rel, false);
}

base::Result<File> Root::OpenAppendRegularRepair(std::string_view rel) const {
  return OpenAppend(rel, true);
}

// Tries to open, then to create, then to open once more. The last step covers another process
// creating the file between the first two; its result is returned as it is, so there is no endless
// retry.
base::Result<File> Root::OpenAppend(std::string_view rel, bool repair) const {
  TV_ASSIGN_OR_RETURN(std::string clean, CleanRel(rel, false));
  const Prep prep = repair ? Prep::kRepair : Prep::kNone;
  auto opened = OpenChecked(clean, O_RDWR | O_APPEND, 0, true, prep, false, false);
  // Only a missing file leads to creation. A link, a wrong owner or another failure goes straight
  // back to the caller.
  if (opened || !base::Is(opened.error(), base::ErrNotExist)) return opened;
  auto created = CreateExclusive(clean);
  if (created) {
    // A new file is handed out in append mode too: a writer without O_APPEND would write at its
    // own offset over what another appender added in the meantime.
    int fl = ::fcntl(created->Fd(), F_GETFL);
    if (fl < 0 || ::fcntl(created->Fd(), F_SETFL, fl | O_APPEND) != 0) {
      return std::unexpected(base::PathError("fcntl", created->Name(), errno));
    }
    return created;
  }
  if (!base::Is(created.error(), base::ErrExist)) return created;
  return OpenChecked(clean, O_RDWR | O_APPEND, 0, true, prep, false, false);
}

// The walk skips the last name so that an occupied name, even a link, keeps its ErrExist.
// OpenAppend and CreateTemp test for that error to choose their next step.
base::Result<File> Root::CreateExclusive(std::string_view rel) const {
  return OpenChecked(rel, O_RDWR | O_CREAT | O_EXCL, 0600, false, Prep::kBestEffortRepair, false,
                     true);
}

namespace {

std::string RandomSuffix() {
  auto hex = base::RandomHex(12);
  if (!hex) {
    // Without a random source no temporary name is safe to use; this cannot be recovered from.
    std::fprintf(stderr, "privatefs: random source failed: %s\n", hex.error().Message().c_str());
    std::abort();
  }
  return *hex;
}

}  // namespace

base::Result<TempFile> Root::CreateTemp(std::string_view dir, std::string_view pattern) const {
  TV_ASSIGN_OR_RETURN(std::string clean_dir, CleanRel(dir, true));
  // The pattern is a plain prefix that gets a random suffix. Refusing separators keeps the new
  // file directly in dir.
  if (pattern.find_first_of("/\\") != std::string_view::npos) {
    return std::unexpected(ErrInvalidTempPattern);
  }
  // Each creation refuses a link or non-directory on the way to dir (see OpenChecked).
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::string name = std::string(pattern) + RandomSuffix();
    std::string rel = clean_dir == "." ? name : clean_dir + "/" + name;
    auto file = CreateExclusive(rel);
    // Only a name collision is worth another try; any other error would come back on each of the
    // 128 attempts.
    if (!file && base::Is(file.error(), base::ErrExist)) continue;
    if (!file) return std::unexpected(file.error());
    return TempFile{std::move(*file), std::move(rel)};
  }
  return std::unexpected(ErrCouldNotAllocateTemp);
}

// ---- Replacing files ----------------------------------------------------------------------------

base::Error Root::WriteFile(std::string_view rel, std::string_view data, FilePolicy policy,
                            const std::function<base::Error()>& before_replace) const {
  // The limit equals the data size, so the copy accepts exactly this input.
  platform::StringReader reader(data);
  return WriteReader(rel, reader, static_cast<std::int64_t>(data.size()), policy, before_replace)
      .Err;
}

WriteResult Root::WriteReader(std::string_view rel, platform::Reader& reader, std::int64_t limit,
                              FilePolicy policy,
                              const std::function<base::Error()>& before_replace) const {
  // Written is set on success and on a failed copy or install, while Digest is set only on
  // success. Returns before the temporary file exists leave Written untouched.
  WriteResult res;
  auto clean = CleanRel(rel, false);
  if (!clean) {
    res.Err = clean.error();
    return res;
  }
  auto h = WithRoot();
  if (!h) {
    res.Err = h.error();
    return res;
  }
  mode_t mode = 0600;
  auto info = platform::StatBeneath((*h)->RootFd.get(), *clean);
  // An existing target must be a regular file, and a missing one is fine. Any other stat failure
  // stops the write before a temporary file is made.
  if (info) {
    if (info->HasTypeBit()) {
      res.Err = ErrUnsafeReplacementTarget;
      return res;
    }
    if (policy.PreserveStricter) {
      // An old mode of 0644 gives 0600 and 0444 gives 0400. 0100 & 0600 is 0, which falls back to
      // 0400.
      mode = info->ID.Mode & 0600;
      if (mode == 0) mode = 0400;
    }
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    res.Err = info.error();
    return res;
  }

  // The temporary file sits in the target's own folder, because a rename replaces a name
  // atomically only within one filesystem.
  auto tmp = CreateTemp(RelDir(*clean), ".torvelin-write-");
  if (!tmp) {
    res.Err = tmp.error();
    return res;
  }
  File& file = tmp->File;
  base::Sha256 hasher;
  std::int64_t total = 0;
  auto copy_and_install = [&]() -> base::Error {
    // At most limit + 1 bytes are read: one byte past the limit proves the input too long.
    const std::uint64_t cap = limit < 0 ? 0 : static_cast<std::uint64_t>(limit) + 1;
    std::vector<char> buf(64 * 1024);
    // With limit 10 the cap is 11, and reading an eleventh byte makes total exceed the limit. A
    // negative limit gives cap 0, so nothing is read and 0 > limit reports the excess.
    while (static_cast<std::uint64_t>(total) < cap) {
      // For limit 100000 the cap is 100001: the first read asks for 65536 bytes and, if that is
      // filled, the next for 34465. Short reads just take more rounds.
      size_t want = static_cast<size_t>(
          std::min<std::uint64_t>(buf.size(), cap - static_cast<std::uint64_t>(total)));
      TV_ASSIGN_OR_RETURN_ERR(size_t n, reader.Read(std::span<char>(buf.data(), want)));
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      TV_TRY_ERR(file.Write(chunk));
      hasher.Update(chunk);
      total += static_cast<std::int64_t>(n);
    }
    if (total > limit) return ErrInputExceedsLimit;
    // The mode is set before the flush so that both reach the disk together. The close comes
    // before the rename so that its error can still stop the replacement.
    TV_TRY_ERR(platform::ChmodFd(file.Fd(), mode));
    if (!policy.Unflushed) TV_TRY_ERR(file.Sync());
    TV_TRY_ERR(file.Close());
    // The callback is the last chance to stop: its error removes the temporary file and leaves the
    // target as it was.
    if (before_replace) TV_TRY_ERR(before_replace());
    // RenameChecked leaves the folder unflushed, whereas Replace goes through Rename, which
    // flushes it.
    if (policy.Unflushed || policy.FolderUnflushed) return RenameChecked(**h, tmp->Rel, *clean);
    return Replace(tmp->Rel, *clean, "");
  };
  if (base::Error err = copy_and_install()) {
    // The failure may come after the close above, so the file is closed here only if still open.
    // If the rename had already happened, the unlink finds no such name and its error is dropped.
    if (file.IsOpen()) (void)file.Close();
    (void)platform::UnlinkBeneath((*h)->RootFd.get(), tmp->Rel, false);
    res.Written = total;
    res.Err = err;
    return res;
  }
  res.Written = total;
  res.Digest = hasher.Finish();
  return res;
}

// ---- Directories --------------------------------------------------------------------------------

base::Error Root::HardenRelative(const Handles& h, std::string_view rel, int fd,
                                 bool is_dir) const {
  // A directory is repaired under a lock on its own path. For a file, OpenChecked already holds
  // the lock on the parent folder.
  DirLockGuard lock;
  if (is_dir && rel != ".") lock = LockEnsureDirPath(AbsOf(rel));
  // The root itself is never repaired here: it was checked when it was opened.
  if (rel == ".") return ValidateRegularDirectoryHandle(fd, kDirPrivate);
  // A node that is already private returns here without a second open. If this stat fails, the
  // slower path below decides.
  auto first = platform::StatFd(fd, rel);
  if (first && !ValidatePrivateDescriptor(fd, first->ID, kDirPrivate)) return {};
  // A second look by name, through the retained fd: the mode is changed only when the name still
  // leads to the node that was opened and checked.
  TV_ASSIGN_OR_RETURN_ERR(
      UniqueFd second,
      platform::OpenBeneath(h.Dir.get(), rel, O_RDONLY | kProbeFlags | (is_dir ? O_DIRECTORY : 0)));
  // The order matters: changing the mode before this comparison could alter a different node that
  // was swapped in under the name.
  TV_TRY_ERR(SameNodeIdentity(fd, second.get(), is_dir));
  TV_ASSIGN_OR_RETURN_ERR(FileInfo now, platform::StatFd(second.get(), rel));
  TV_TRY_ERR(ApplyPrivateMode(second.get(), now.ID, is_dir));
  // The result is read through the caller's fd, which confirms that the change reached the very
  // node the caller will use.
  TV_ASSIGN_OR_RETURN_ERR(FileInfo after, platform::StatFd(fd, rel));
  return ValidatePrivateDescriptor(fd, after.ID, kDirPrivate);
}

base::Error Root::Mkdir(std::string_view rel, DirPolicy policy) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean, CleanRel(rel, false));
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  TV_TRY_ERR(RejectLinks(*h, clean, false));
  DirLockGuard lock = RLockPrivateDir(AbsOf(RelDir(clean)));
  // An existing name fails here with its error passed on unwrapped, which EnsureDir relies on to
  // recognise ErrExist. The parent folder is not flushed here; EnsureDir does that.
  TV_TRY_ERR(platform::MkdirBeneath(h->RootFd.get(), clean, 0700));
  auto secure = [&]() -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(UniqueFd fd,
                            platform::OpenBeneath(h->RootFd.get(), clean, O_RDONLY | kProbeFlags));
    // Kind and owner are confirmed first, as the name could lead to another node between the mkdir
    // and the open.
    TV_TRY_ERR(ValidateRepairHandle(fd.get(), true));
    // The umask must not decide a private directory's mode.
    TV_TRY_ERR(platform::ChmodFd(fd.get(), 0700));
    // A new directory that picked up a default ACL (or a umask-shaped mode) from its parent is
    // made private whatever the policy's access level.
    TV_TRY_ERR(HardenRelative(*h, clean, fd.get(), true));
    TV_TRY_ERR(ValidateRegularDirectoryHandle(fd.get(), policy.Access));
    return fd.Close();
  };
  // The directory was made by this call, so a failed check removes it again and leaves no
  // half-secured folder behind.
  if (base::Error err = secure()) {
    (void)platform::UnlinkBeneath(h->RootFd.get(), clean, true);
    return AtRelNode(err, "dir", clean);
  }
  return {};
}

// Takes a prefix that EnsureDir has already cleaned, so the path rules are not applied again.
base::Error Root::EnsureExistingComponent(std::string_view rel, DirPolicy policy) const {
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  DirLockGuard lock = RLockPrivateDir(AbsOf(RelDir(rel)));
  TV_ASSIGN_OR_RETURN_ERR(UniqueFd fd,
                          platform::OpenBeneath(h->RootFd.get(), rel, O_RDONLY | kProbeFlags));
  auto check = [&]() -> base::Error {
    // Private access hardens an existing directory before the check. Integrity access only checks
    // it and leaves its mode alone.
    if (policy.Access == kDirPrivate) {
      TV_TRY_ERR(ValidateRepairHandle(fd.get(), true));
      TV_TRY_ERR(HardenRelative(*h, rel, fd.get(), true));
    }
    TV_TRY_ERR(ValidateRegularDirectoryHandle(fd.get(), policy.Access));
    return fd.Close();
  };
  if (base::Error err = check()) return AtRelNode(err, "dir", rel);
  return {};
}

base::Error Root::EnsureDir(std::string_view rel, DirPolicy policy) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean, CleanRel(rel, true));
  if (clean == ".") return {};
  std::vector<std::string_view> pieces = SplitSlash(clean);
  // For "a/b/c" the steps are a, a/b and a/b/c. Creating first and handling ErrExist afterwards
  // leaves no gap between a look and the creation.
  for (size_t i = 1; i <= pieces.size(); ++i) {
    std::string prefix = JoinPieces(pieces, i);
    if (base::Error err = Mkdir(prefix, policy)) {
      if (!base::Is(err, base::ErrExist)) return err;
      TV_TRY_ERR(EnsureExistingComponent(prefix, policy));
      continue;  // an existing entry was made durable by whoever created it
    }
    // A new name is durable only once its parent folder is flushed: after "a" that is ".", after
    // "a/b" it is "a". This happens before the next level is created.
    TV_TRY_ERR(SyncDir(i == 1 ? "." : JoinPieces(pieces, i - 1)));
  }
  return {};
}

// ---- Removing and renaming ----------------------------------------------------------------------

base::Error Root::RemoveTyped(std::string_view rel, bool want_dir) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean, CleanRel(rel, false));
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  // The last name is included, so a link is refused and not removed.
  TV_TRY_ERR(RejectLinks(*h, clean, true));
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatBeneath(h->RootFd.get(), clean));
  // The type is tested on a new stat, since the node may have changed after the walk. Pipes,
  // sockets and devices are not directories, so the next test refuses them when a file is wanted.
  if (info.IsSymlink() || info.IsDir() != want_dir) return ErrUnexpectedObjectType;
  if (!want_dir && info.HasTypeBit()) return ErrNonRegularFile;
  TV_TRY_ERR(platform::UnlinkBeneath(h->RootFd.get(), clean, want_dir));
  // Flushing the parent folder makes the removal itself survive a crash.
  return SyncDir(RelDir(clean));
}

base::Error Root::RemoveRegular(std::string_view rel) const { return RemoveTyped(rel, false); }
base::Error Root::RemoveEmptyDir(std::string_view rel) const { return RemoveTyped(rel, true); }

base::Error Root::RenameChecked(const Handles& h, const std::string& from,
                                const std::string& to) const {
  // The rename opens both folders beneath the root, refusing a link or non-directory on the way;
  // only the name moved is looked at first, so that a link is never what moves.
  auto info = platform::StatBeneath(h.RootFd.get(), from);
  if (info && info->IsSymlink()) return ErrLinkOrNonDirectory;
  // When the look at the source failed, that failure takes the place of the rename's error and
  // goes through the same diagnosis below.
  base::Error err =
      info ? platform::RenameBeneath(h.RootFd.get(), from, to) : base::Error(info.error());
  if (!err) return {};
  // The source path is examined first, including its last name, then the folders leading to the
  // target. If neither explains the failure, the original error is returned.
  if (base::Error walk = RejectLinks(h, from, true)) return walk;
  return WalkRefusalOr(h, to, false, err);
}

base::Error Root::Rename(std::string_view from, std::string_view to) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_from, CleanRel(from, false));
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_to, CleanRel(to, false));
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  TV_TRY_ERR(RenameChecked(*h, clean_from, clean_to));
  // The folder that gains the name is flushed. An error from here comes after the move, so the
  // file may already be under its new name.
  return SyncDir(RelDir(clean_to));
}

base::Error Root::InstallNoReplace(std::string_view tmp, std::string_view final_rel,
                                   bool sync_dir) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_tmp, CleanRel(tmp, false));
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_final, CleanRel(final_rel, false));
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  // Only a non-directory is installed this way. The probe refuses a link anywhere on the way to
  // tmp, the rename one on the way to either folder (see RenameChecked).
  auto probe = platform::OpenBeneath(h->Dir.get(), clean_tmp, O_PATH);
  // O_PATH gives an fd without opening the content, so a pipe cannot block the probe and an
  // unreadable file can still be checked.
  if (!probe) return WalkRefusalOr(*h, clean_tmp, true, probe.error());
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatFd(probe->get(), clean_tmp));
  if (info.IsDir()) return base::PathError("open", clean_tmp, EISDIR);
  if (base::Error err = platform::RenameNoReplaceBeneath(h->Dir.get(), clean_tmp, clean_final)) {
    // The wrapped error still matches ErrExist, so callers can tell an occupied destination from
    // other failures. The existing file is left untouched.
    if (base::Is(err, base::ErrExist)) {
      return base::Errorf("privatefs: install destination exists: {}", base::W(err));
    }
    return WalkRefusalOr(*h, clean_final, false, err);
  }
  // With sync_dir clear, a caller installing many files can flush the folder once afterwards.
  return sync_dir ? SyncDir(RelDir(clean_final)) : base::Error();
}

// With an empty backup this is a plain rename over the target. Otherwise the old file first moves
// to the backup name, and the target name is absent until the second rename.
base::Error Root::Replace(std::string_view tmp, std::string_view final_rel,
                          std::string_view backup) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_tmp, CleanRel(tmp, false));
  TV_ASSIGN_OR_RETURN_ERR(std::string clean_final, CleanRel(final_rel, false));
  bool moved = false;
  std::string clean_backup;
  if (!backup.empty()) {
    TV_ASSIGN_OR_RETURN_ERR(clean_backup, CleanRel(backup, false));
    TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
    auto info = platform::StatBeneath(h->RootFd.get(), clean_final);
    if (info) {
      // InstallNoReplace refuses an occupied backup name, so an earlier backup is never
      // overwritten and the target stays in place. A missing target needs no backup, and moved
      // stays false.
      TV_TRY_ERR(InstallNoReplace(clean_final, clean_backup));
      moved = true;
    } else if (!base::Is(info.error(), base::ErrNotExist)) {
      return info.error();
    }
  }
  if (base::Error err = Rename(clean_tmp, clean_final)) {
    // The old file is put back on a best-effort basis. The error returned is the one that stopped
    // the replacement, not one from this step.
    if (moved) (void)Rename(clean_backup, clean_final);
    return err;
  }
  return {};
}

base::Error Root::SyncFileSystem() const {
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  // syncfs writes back the whole filesystem holding the root, so its cost also depends on what
  // other programs have pending there.
  if (::syncfs(h->RootFd.get()) != 0) return base::PathError("syncfs", Path(), errno);
  return {};
}

base::Error Root::SyncDir(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN_ERR(std::string clean, CleanRel(rel, true));
  TV_ASSIGN_OR_RETURN_ERR(auto h, WithRoot());
  // O_DIRECTORY is left out so that a non-directory opens and gets its own error below; the probe
  // flags keep a pipe from blocking the open.
  auto fd = platform::OpenBeneath(h->RootFd.get(), clean, O_RDONLY | kProbeFlags);
  if (!fd) return clean == "." ? fd.error() : WalkRefusalOr(*h, clean, true, fd.error());
  TV_ASSIGN_OR_RETURN_ERR(FileInfo info, platform::StatFd(fd->get(), clean));
  if (!info.IsDir()) return ErrSyncTargetNotRealDir;
  TV_TRY_ERR(platform::SyncFd(fd->get()));
  return fd->Close();
}

}  // namespace torvelin::privatefs
