// The guarded inputs of backup: the passphrase piped on standard input, and the destination
// folder with its lock.

#include <sodium.h>
#include <sys/file.h>

#include <array>

#include "cmd/torvelin/backup_dest.h"
#include "cmd/torvelin/transfer_cmds.h"
#include "internal/backuppair/pair.h"
#include "internal/filelock/lock.h"

namespace torvelin::cli {

using base::Error;
using base::Errorf;

// At most one byte more than the longest passphrase is read, so that an overlong one shows.
constexpr size_t kMaxPassphraseBytes = 512;

base::Result<std::string> ReadBackupPassphrase(std::istream& in, bool is_tty) {
  if (is_tty) {
    return std::unexpected(
        base::NewError("--passphrase-stdin refuses a terminal; pipe the secret on stdin"));
  }
  std::array<char, kMaxPassphraseBytes + 1> buf{};
  in.read(buf.data(), buf.size());
  if (in.bad()) return std::unexpected(base::NewError("read stdin: read failed"));
  size_t n = static_cast<size_t>(in.gcount());
  std::string pass;
  if (n > 0 && n <= kMaxPassphraseBytes) {
    if (buf[n - 1] == '\n') --n;
    pass.assign(buf.data(), n);
  }
  const size_t got = static_cast<size_t>(in.gcount());
  sodium_memzero(buf.data(), buf.size());
  if (got == 0 || got > kMaxPassphraseBytes) {
    return std::unexpected(base::NewError("backup passphrase must be 1..512 bytes"));
  }
  if (pass.empty()) return std::unexpected(base::NewError("passphrase can't be empty"));
  return pass;
}

base::Result<BackupDestination> OpenBackupDestination(const std::string& folder,
                                                      const std::string& bundle_name,
                                                      base::Duration lock_timeout) {
  // The user's own folder, writable by nobody else; never created or repaired here.
  const privatefs::DirPolicy policy{
      .Access = privatefs::kDirIntegrity, .RepairOwned = false, .AllowExisting = false};
  if (Error err = privatefs::EnsureDir(folder, policy)) {
    return std::unexpected(Errorf("backup destination parent: {}", base::W(err)));
  }
  BackupDestination dest;
  TV_ASSIGN_OR_RETURN(dest.Root, privatefs::OpenRoot(folder, policy));
  // The lock file is created through the opened folder and locked in place: the folder keeps its
  // mode (a lock primitive that secures its own directory would make a shared folder, or the
  // home folder, owner-only).
  auto lock_file = dest.Root.OpenAppendRegular(backuppair::LockName(bundle_name));
  if (!lock_file) {
    (void)dest.Root.Close();
    return std::unexpected(Errorf("backup destination is busy: {}", base::W(lock_file.error())));
  }
  if (Error err = filelock::LockFd(lock_file->Fd(), LOCK_EX, lock_timeout)) {
    (void)dest.Root.Close();
    return std::unexpected(Errorf("backup destination is busy: {}", base::W(err)));
  }
  dest.Lock = std::move(*lock_file);
  return dest;
}

}  // namespace torvelin::cli
