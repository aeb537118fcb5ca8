#include "internal/secrets/value_file.h"

#include <fcntl.h>

#include "internal/platform/dir_fd.h"
#include "internal/platform/owner_access.h"
#include "internal/secrets/store.h"

namespace torvelin::secrets {

base::Result<std::string> ReadValueFile(const std::string& root, std::string_view rel) {
  auto dir = platform::OpenDirPath(root);
  if (!dir) return std::unexpected(dir.error());
  auto unsafe = [&](std::string_view why) {
    return std::unexpected(base::Errorf("{}: {}", base::W(ErrUnsafeSecretFile), why));
  };
  // The name is looked at first so that a link is named as such; the open below refuses links on
  // its own, so a link swapped in after this look is refused too.
  auto info = platform::StatBeneath(dir->get(), rel);
  if (!info) return std::unexpected(info.error());
  if (info->IsSymlink()) return unsafe("a link");
  if (!info->IsRegular()) return unsafe("not a regular file");
  auto fd = platform::OpenBeneath(dir->get(), rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto id = platform::FstatIdentity(fd->get(), rel);
  if (!id) return std::unexpected(id.error());
  if (!id->IsRegular() || !id->SameNode(info->ID)) return unsafe("changed while opened");
  if (id->Nlink != 1) return unsafe("more than one link");
  if (!id->OwnedByEffectiveUser()) return unsafe("owned by another user");
  auto owner_only = platform::IsOwnerOnly(fd->get());
  if (!owner_only) return std::unexpected(owner_only.error());
  if (!*owner_only) return unsafe("readable or writable by others");
  if (auto err = platform::ClearNonblock(fd->get())) return std::unexpected(err);
  platform::File f(std::move(*fd), std::string(rel));
  return platform::ReadAll(f);
}

}  // namespace torvelin::secrets
