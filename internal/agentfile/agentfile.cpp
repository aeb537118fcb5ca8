#include "internal/agentfile/agentfile.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/owner_access.h"

namespace torvelin::agentfile {

namespace fp = base::filepath;

const base::Error ErrRefused = base::NewError("agentfile: refused");

namespace {

int ErrnoOf(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e != nullptr ? e->Value : 0;
}

// The path with every link resolved; nullopt with errno_out set when that fails.
std::optional<std::string> RealPath(const std::string& path, int* errno_out) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) {
    *errno_out = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

// rel of target below folder ("." for the folder itself), or nullopt when it lies elsewhere.
std::optional<std::string> Inside(const std::string& folder, const std::string& target) {
  auto rel = fp::Rel(folder, target);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return *rel;
}

std::string JoinedFolders(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += " or ";
    out += f;
  }
  return out;
}

atomicfile::FileIdentity IdentityOf(const platform::FileInfo& info) {
  atomicfile::FileIdentity id;
  id.Exists = true;
  id.Dev = static_cast<dev_t>(info.ID.Dev);
  id.Ino = static_cast<ino_t>(info.ID.Ino);
  id.Size = static_cast<off_t>(info.Size);
  id.MtimeNsec = info.MtimeNs;
  return id;
}

// Opens rel below dirfd when it is a regular file, with no link anywhere on the way (ELOOP tells
// the caller that one was met). The node is looked at before it is opened, so a pipe or device is
// never opened; the open is non-blocking, and the node opened must be the one looked at. path
// names the file in refusals; via_link words them for the target of a link.
base::Result<Opened> OpenRegular(int dirfd, const std::string& rel, const std::string& path,
                                 const std::string& name, bool via_link) {
  // Failures name the file by its whole path, with the errno the walk met (ELOOP for a link).
  auto failed = [&name](const base::Error& err) -> base::Error {
    const int e = ErrnoOf(err);
    return e != 0 ? base::PathError("open", name, e) : err;
  };
  auto looked = platform::StatBeneath(dirfd, rel);
  if (!looked) return std::unexpected(failed(looked.error()));
  const platform::FileInfo& seen = *looked;
  if (seen.IsSymlink()) return std::unexpected(base::PathError("open", name, ELOOP));
  if (!seen.IsRegular()) {
    const char* kind = platform::KindName(seen.Kind());
    return std::unexpected(Refused(path, via_link
                                             ? fmt::format("is a symbolic link to a {}", kind)
                                             : fmt::format("is not a regular file ({})", kind)));
  }
  auto fd = platform::OpenBeneath(dirfd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(failed(fd.error()));
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, platform::StatFd(fd->get(), name));
  if (!info.IsRegular() || !info.SameNode(seen)) {
    return std::unexpected(Refused(path, "was replaced while it was being opened"));
  }
  if (base::Error err = platform::ClearNonblock(fd->get())) return std::unexpected(err);
  return Opened{platform::File(std::move(*fd), name), name, info};
}

// Whether the file a link resolved to is a known holder of credentials: an environment file
// (".env", ".env.local"), anything in a key or credential folder (".ssh", ".gnupg", ".aws"), a
// private key by its usual names. What is read through a link is copied into the store and into
// other agents' files (which a repository may commit), so such a target is never followed, whatever
// its mode says.
bool SecretFile(const std::string& target) {
  std::string_view rest = target;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == ".ssh" || part == ".gnupg" || part == ".aws") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string base = fp::Base(target);
  if (base.starts_with(".env")) return true;
  for (const char* name :
       {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", ".netrc", ".pgpass", ".git-credentials"}) {
    if (base == name) return true;
  }
  for (const char* ext : {".pem", ".key", ".p12", ".pfx"}) {
    if (base.ends_with(ext)) return true;
  }
  return false;
}

// A link was met on the way to path: the file it leads to, when place permits it.
base::Result<Opened> OpenThroughLink(const std::string& path, const Place& place) {
  if (place.LinksWithin.empty()) return std::unexpected(Refused(path, "is a symbolic link"));
  int err = 0;
  auto target = RealPath(path, &err);
  if (!target) {
    if (err == ENOENT || err == ELOOP) {
      return std::unexpected(Refused(path, "is a symbolic link to a missing file"));
    }
    return std::unexpected(base::PathError("realpath", path, err));
  }
  if (SecretFile(*target)) {
    return std::unexpected(Refused(path, "is a symbolic link to a secret file " + *target));
  }
  for (const auto& within : place.LinksWithin) {
    int e = 0;
    auto real_within = RealPath(within, &e);
    if (!real_within) continue;
    auto rel = Inside(*real_within, *target);
    if (!rel) continue;
    // Opened below the folder it must lie in, again without following any link: a link swapped
    // in after the resolution is refused, never followed.
    TV_ASSIGN_OR_RETURN(platform::UniqueFd dir, platform::OpenDirPath(*real_within));
    auto opened = OpenRegular(dir.get(), *rel, path, *target, true);
    if (!opened && ErrnoOf(opened.error()) == ELOOP) {
      return std::unexpected(Refused(path, "was replaced while it was being opened"));
    }
    if (opened && !opened->Info.ID.OwnedByEffectiveUser()) {
      return std::unexpected(Refused(path, "is a symbolic link to a file owned by another user"));
    }

    return opened;
  }
  return std::unexpected(
      Refused(path, "is a symbolic link to a file outside " + JoinedFolders(place.LinksWithin)));
}

}  // namespace

base::Error Refused(const std::string& path, std::string_view why) {
  return base::Errorf("{} {}: {}", base::W(ErrRefused), path, why);
}

Place Strict(std::string folder) { return Place{std::move(folder), {}}; }

Place Confined(std::string folder) {
  Place p{folder, {}};
  p.LinksWithin.push_back(std::move(folder));
  return p;
}

base::Result<Opened> Open(const std::string& path, const Place& place, int64_t max_bytes) {
  TV_ASSIGN_OR_RETURN(std::string abs, fp::Abs(path));
  std::string folder = place.Folder.empty() ? fp::Dir(abs) : fp::Clean(place.Folder);
  if (!fp::IsAbs(folder)) {
    TV_ASSIGN_OR_RETURN(std::string abs_folder, fp::Abs(folder));
    folder = std::move(abs_folder);
  }
  std::optional<std::string> rel = Inside(folder, abs);
  if (!rel) return std::unexpected(Refused(abs, "lies outside " + folder));

  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::PathError("open", folder, errno));
  platform::UniqueFd folder_fd(fd);

  auto opened = OpenRegular(folder_fd.get(), *rel, abs, abs, false);
  if (!opened && ErrnoOf(opened.error()) == ELOOP) opened = OpenThroughLink(abs, place);
  if (!opened) return opened;
  if (opened->Info.Size > max_bytes) {
    return std::unexpected(Refused(abs, fmt::format("is larger than {} bytes", max_bytes)));
  }
  return opened;
}

namespace {

// Open, with the refusal of a link to an owner-only file for a read copied elsewhere.
base::Result<Opened> OpenToRead(const std::string& abs, const Place& place, const Limits& limits) {
  TV_ASSIGN_OR_RETURN(Opened opened, Open(abs, place, limits.MaxBytes));
  // What is read is copied into files others may read: a file the user keeps to themselves, met
  // through a link, stays so.
  if (!limits.PrivateUse && opened.Path != abs && (opened.Info.Perm() & 077) == 0) {
    return std::unexpected(Refused(abs, "is a symbolic link to an owner-only file " + opened.Path));
  }
  return opened;
}

}  // namespace

base::Result<Contents> Read(const std::string& path, const Place& place, const Limits& limits) {
  TV_ASSIGN_OR_RETURN(std::string abs, fp::Abs(path));
  TV_ASSIGN_OR_RETURN(Opened opened, OpenToRead(abs, place, limits));
  TV_ASSIGN_OR_RETURN(std::string data, platform::ReadLimited(opened.File, limits.MaxBytes));
  if (static_cast<int64_t>(data.size()) > limits.MaxBytes) {
    return std::unexpected(Refused(abs, fmt::format("is larger than {} bytes", limits.MaxBytes)));
  }
  if (limits.Text && !base::ValidUTF8(data)) {
    return std::unexpected(Refused(abs, "is not valid UTF-8 text"));
  }
  return Contents{std::move(opened.Path), IdentityOf(opened.Info), std::move(data)};
}

base::Result<Contents> ReadForReplace(const std::string& path, const Place& place,
                                      const Limits& limits) {
  auto read = Read(path, place, limits);
  if (read || !base::Is(read.error(), base::ErrNotExist)) return read;
  TV_ASSIGN_OR_RETURN(std::string abs, fp::Abs(path));
  return Contents{std::move(abs), {}, {}};
}

base::Result<Contents> OpenForReplace(const std::string& path, const Place& place,
                                      const Limits& limits) {
  TV_ASSIGN_OR_RETURN(std::string abs, fp::Abs(path));
  auto opened = OpenToRead(abs, place, limits);
  if (!opened) {
    if (!base::Is(opened.error(), base::ErrNotExist)) return std::unexpected(opened.error());
    return Contents{std::move(abs), {}, {}};
  }
  return Contents{std::move(opened->Path), IdentityOf(opened->Info), {}};
}

}  // namespace torvelin::agentfile
