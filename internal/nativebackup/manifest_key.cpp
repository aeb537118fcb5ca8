// The manifest key file: 32 raw random bytes, created once by the first signing and never
// rewritten. Processes share it through the file alone: creation goes through an exclusive
// temporary file installed without replacing, so the key in use is always the one on disk.

#include <string.h>

#include <span>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"

namespace torvelin::nativebackup {

namespace {

constexpr std::string_view kKeyTempPrefix = ".native-manifest-key-";

// The keys directory is the user's alone; one the user owns that is open to others is made
// private again (never created here: DirPolicy::AllowExisting stays clear).
constexpr privatefs::DirPolicy kKeysDirPolicy{privatefs::kDirPrivate, /*RepairOwned=*/true,
                                              /*AllowExisting=*/false};

base::Result<ManifestKey> ReadKey(const privatefs::Root& root, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(name));
  auto data = platform::ReadLimited(f, sizeof(ManifestKey));
  base::Error closed = f.Close();
  if (!data || closed || data->size() != sizeof(ManifestKey)) {
    if (data) explicit_bzero(data->data(), data->size());
    return std::unexpected(ErrInvalidManifestKey);
  }
  ManifestKey key;
  std::copy(data->begin(), data->end(), key.begin());
  explicit_bzero(data->data(), data->size());
  return key;
}

// Writes a fresh key under name unless another process installed one first; either way the key
// on disk is read back afterwards by the caller.
base::Error CreateKey(const privatefs::Root& root, std::string_view name) {
  ManifestKey fresh;
  TV_TRY_ERR(base::RandomFill(std::span<std::uint8_t>(fresh)));
  auto temp = root.CreateTemp(".", kKeyTempPrefix);
  if (!temp) {
    explicit_bzero(fresh.data(), fresh.size());
    return temp.error();
  }
  base::Error err =
      temp->File.Write(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
  explicit_bzero(fresh.data(), fresh.size());
  if (!err) err = temp->File.Sync();
  base::Error closed = temp->File.Close();
  if (!err) err = closed;
  if (!err) err = root.InstallNoReplace(temp->Rel, name);
  if (!err) return {};
  base::Error removed = root.RemoveRegular(temp->Rel);
  // Another process created the key meanwhile: its key is the one everyone uses.
  if (base::Is(err, base::ErrExist)) return {};
  return removed ? base::Join({err, removed}) : err;
}

}  // namespace

std::string ManifestKeyPathForBackupDir(const std::string& snapshot_dir) {
  const std::string clean = base::filepath::Clean(snapshot_dir);
  return base::filepath::Join({base::filepath::Dir(base::filepath::Dir(clean)),
                               kManifestKeysDirName, kManifestKeyFileName});
}

base::Result<ManifestKey> LoadManifestKey(const std::string& key_path, bool create) {
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(key_path));
  const std::string dir = base::filepath::Dir(abs);
  const std::string name = base::filepath::Base(abs);
  privatefs::DirPolicy ensure = kKeysDirPolicy;
  ensure.AllowExisting = create;
  TV_TRY(privatefs::EnsureDir(dir, ensure));
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, kKeysDirPolicy));
  auto key = ReadKey(root, name);
  if (key || !create || !base::Is(key.error(), base::ErrNotExist)) {
    (void)root.Close();
    return key;
  }
  if (base::Error err = CreateKey(root, name)) {
    (void)root.Close();
    return std::unexpected(err);
  }
  key = ReadKey(root, name);
  (void)root.Close();
  return key;
}

}  // namespace torvelin::nativebackup
