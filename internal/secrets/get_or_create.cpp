// GetOrCreate: one value per (artifact ID, key) across threads and processes. The value is staged
// in an exclusive temporary file, checked once more after it is on disk, and installed with a
// rename that never replaces: exactly one creator wins and every other caller reads the winner's
// value. Every copy of a value made here, other than the one returned, is wiped on the way out.

#include "internal/crypto/secret.h"
#include "internal/privatefs/root.h"
#include "internal/secrets/store.h"
#include "internal/secrets/value_file.h"

namespace torvelin::secrets {
namespace {

using base::Errorf;
using base::W;

// Reads and checks an installed value (steps of the stored-value read).
base::Result<std::string> ReadStored(const privatefs::Root& root, const std::string& rel,
                                     const ValidateFunc& validate) {
  auto f = root.OpenReadRegularRepair(rel);
  if (!f) return std::unexpected(f.error());
  auto data = platform::ReadLimited(*f, kMaxGetOrCreateBytes);
  (void)f->Close();
  if (!data) return std::unexpected(data.error());
  if (data->size() > kMaxGetOrCreateBytes) {
    crypto::Wipe(*data);
    return std::unexpected(ErrStoredSecretExceedsLimit);
  }
  auto canonical = validate(*data);
  if (!canonical) {
    crypto::Wipe(*data);
    return std::unexpected(Errorf("secrets: stored secret is invalid: {}", W(canonical.error())));
  }
  crypto::ScopedWipe wipe_canonical(*canonical);
  if (*canonical != *data) {
    crypto::Wipe(*data);
    return std::unexpected(ErrStoredSecretNotCanonical);
  }
  return data;
}

// Writes value into the staging file, flushes it and checks what landed on disk.
base::Error StageValue(const privatefs::Root& root, privatefs::TempFile& tmp,
                       const std::string& value, const ValidateFunc& validate) {
  base::Error err = tmp.File.Write(value);
  if (!err) err = tmp.File.Sync();
  base::Error close_err = tmp.File.Close();
  if (err) return err;
  if (close_err) return close_err;
  auto f = root.OpenReadRegular(tmp.Rel);
  if (!f) return f.error();
  auto data = platform::ReadLimited(*f, kMaxGetOrCreateBytes);
  (void)f->Close();
  if (!data) return data.error();
  crypto::ScopedWipe wipe_data(*data);
  auto canonical = validate(*data);
  if (!canonical) return ErrStagedSecretValidation;
  crypto::ScopedWipe wipe_canonical(*canonical);
  if (*canonical != value) return ErrStagedSecretValidation;
  return {};
}

}  // namespace

base::Result<GetOrCreateResult> Store::GetOrCreateUnaudited(std::string_view artifact_id,
                                                            std::string_view key,
                                                            const GenerateFunc& generate,
                                                            const ValidateFunc& validate) const {
  if (auto err = ValidateArtifactID(artifact_id)) return std::unexpected(err);
  if (auto err = ValidateKey(key)) return std::unexpected(err);
  if (!generate || !validate) return std::unexpected(ErrCallbacksRequired);
  if (auto err = Init()) return std::unexpected(err);
  auto opened = privatefs::OpenRoot(Root, privatefs::DirPolicy{privatefs::kDirPrivate, true, true});
  if (!opened) return std::unexpected(opened.error());
  privatefs::Root root = *opened;
  struct Closer {
    privatefs::Root& R;
    ~Closer() { (void)R.Close(); }
  } closer{root};

  std::string dir(artifact_id);
  if (auto err = root.EnsureDir(dir, privatefs::DirPolicy{privatefs::kDirPrivate, false, true})) {
    return std::unexpected(err);
  }
  std::string rel = dir + "/" + std::string(key);
  auto existing = ReadStored(root, rel, validate);
  if (existing) return GetOrCreateResult{std::move(*existing), false};
  if (!base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());

  auto generated = generate();
  if (!generated) return std::unexpected(generated.error());
  crypto::ScopedWipe wipe_generated(*generated);
  auto canonical = validate(*generated);
  if (!canonical) {
    return std::unexpected(
        Errorf("secrets: generated secret is invalid: {}", W(canonical.error())));
  }
  crypto::ScopedWipe wipe_canonical(*canonical);
  if (canonical->size() > kMaxGetOrCreateBytes) {
    return std::unexpected(ErrGeneratedSecretExceedsLimit);
  }

  auto tmp = root.CreateTemp(dir, ".secret-");
  if (!tmp) return std::unexpected(tmp.error());
  auto discard = [&] {
    if (tmp->File.IsOpen()) (void)tmp->File.Close();
    (void)root.RemoveRegular(tmp->Rel);
  };
  if (auto err = StageValue(root, *tmp, *canonical, validate)) {
    discard();
    return std::unexpected(err);
  }
  if (auto err = root.InstallNoReplace(tmp->Rel, rel)) {
    discard();
    if (!base::Is(err, base::ErrExist)) return std::unexpected(err);
    auto winner = ReadStored(root, rel, validate);
    if (!winner) return std::unexpected(winner.error());
    return GetOrCreateResult{std::move(*winner), false};
  }
  auto stored = ReadStored(root, rel, validate);
  if (!stored) return std::unexpected(stored.error());
  return GetOrCreateResult{std::move(*stored), true};
}

}  // namespace torvelin::secrets
