#include "internal/tcf/bundle/bundle_open.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "internal/age/decrypt.h"
#include "internal/age/identity_file.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/node.h"
#include "internal/securewire/errors.h"
#include "internal/targz/gzip.h"
#include "internal/targz/tar_reader.h"
#include "internal/tcf/bundle/bundle_restore.h"
#include "internal/tcf/bundle/bundle_sign.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/compacted_reader.h"
#include "internal/tcf/core/event_hash.h"

namespace torvelin::tcf {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

// Reads a whole file (at most bound bytes; bound <= 0 means 1024) whose directory must exist and
// be private (private) or owned by the user and writable by nobody else (!private).
Result<std::string> ReadBoundedRegular(const std::string& path, std::int64_t bound,
                                       bool private_access);
// What follows the one JSON value of a strictly read document: white space only, else "trailing
// JSON value" for another value, or the decoder's error for a malformed remainder.
[[nodiscard]] Error RequireJSONEOF(std::string_view rest);
[[nodiscard]] Error ValidateManifestHashes(const BundleMeta& meta,
                                           const std::vector<PlannedBundleEntry>& entries);
// The events of a log in the store's line form (one event per line, CR LF or LF line ends, empty
// lines skipped, nothing after the last event's line), unknown keys refused.
Result<std::vector<Event>> ReadEventLogBounded(const privatefs::Root& root, std::string_view rel,
                                               std::int64_t bound);

constexpr auto kRestoreLockTimeout = std::chrono::seconds(10);
constexpr size_t kCopyBuffer = 64 * 1024;

// ---- Work folders
// ---------------------------------------------------------------------------------

// Takes the exclusive flock of an open folder without waiting.
bool TryLockDir(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Removes the work folders under the staging folder whose lock can be taken: their bundle was
// never closed (its process died) and nobody opens them again. The lock is held while the
// folder is removed, so an opening that made it a moment ago and has not locked it yet finds it
// gone and makes another. Failures leave a folder for the next opening to try.
void ClearStaleWorkDirs(const privatefs::Root& store, const std::string& staging_abs) {
  platform::DirListing listing = store.ReadDir(kBundleStagingDir);
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Kind != platform::NodeKind::kDirectory || !e.Name.starts_with(kBundleWorkDirPrefix)) {
      continue;
    }
    const std::string path = base::filepath::Join({staging_abs, e.Name});
    auto fd = platform::OpenDirPath(path);
    if (!fd || !TryLockDir(fd->get())) continue;  // gone, or its bundle is open
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// Removes the store's staging folder once no work folder is left in it, so that a store holds
// it only while a bundle is open (or a dead process's folder waits to be cleared). A folder that
// still holds another bundle's work folder, or is gone already, stays as it is; an opening that
// finds it removed under it makes it again (MakeWorkDir).
void RemoveEmptyStagingDir(const std::string& store_root) {
  auto store = privatefs::OpenRoot(store_root, kStoreSubdirPolicy);
  if (!store) return;
  (void)store->RemoveEmptyDir(kBundleStagingDir);
  (void)store->Close();
}

// A work folder of its own under the store's staging folder, locked for as long as the bundle
// is open. Stale folders of bundles that were never closed are cleared first.
struct WorkDir {
  std::string Path;
  std::string Rel;  // relative to the store root
  platform::UniqueFd Lock;
};

Result<WorkDir> MakeWorkDir(const std::string& store_root) {
  TV_ASSIGN_OR_RETURN(privatefs::Root store, privatefs::OpenRoot(store_root, kStoreRootPolicy));
  struct Closer {
    privatefs::Root& Root;
    ~Closer() { (void)Root.Close(); }
  } closer{store};
  TV_TRY(store.EnsureDir(kBundleStagingDir, kStoreSubdirPolicy));
  const std::string staging_abs = base::filepath::Join({store_root, kBundleStagingDir});
  ClearStaleWorkDirs(store, staging_abs);

  constexpr int kAttempts = 8;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The closing of another bundle removes the staging folder when it finds it empty.
    if (attempt > 0) TV_TRY(store.EnsureDir(kBundleStagingDir, kStoreSubdirPolicy));
    TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(12));
    const std::string name = kBundleWorkDirPrefix + suffix;
    const std::string rel = std::string(kBundleStagingDir) + "/" + name;
    if (Error err = store.Mkdir(rel, kStoreSubdirPolicy)) {
      last = err;
      if (base::Is(err, base::ErrExist) || base::Is(err, base::ErrNotExist)) continue;
      return std::unexpected(err);
    }
    const std::string path = base::filepath::Join({staging_abs, name});
    TV_ASSIGN_OR_RETURN(platform::UniqueFd fd, platform::OpenDirPath(path));
    // A clearing opening may have locked the fresh folder first; then it is being removed.
    if (!TryLockDir(fd.get())) continue;
    auto at_path = platform::Lstat(path);
    auto held = platform::StatFd(fd.get(), path);
    if (at_path && held && at_path->SameNode(*held)) return WorkDir{path, rel, std::move(fd)};
    last = !held ? held.error() : base::NewError("work folder removed while it was made");
  }
  return std::unexpected(
      Errorf("tcf: make bundle work folder: {}", W(last ? last : base::ErrExist)));
}

bool AllZero(const base::Sha256Digest& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// Closes a root on every way out of a scope.
struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

bool IsMainBranch(const Event& e) { return e.Branch.empty() || e.Branch == kMainBranch; }

// text without the JSON white space (blank, tab, line feed, carriage return) at its start.
std::string_view SkipJSONSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return text.substr(i);
}

}  // namespace

namespace {

Error RequireJSONEOF(std::string_view rest) {
  rest = SkipJSONSpace(rest);
  if (rest.empty()) return {};
  base::JsonReadOptions scan;
  scan.AllowTrailingData = true;
  auto next = base::json_internal::CheckForDecode(rest, scan);
  if (!next) return next.error();
  return base::NewError("trailing JSON value");
}

}  // namespace

// ---- Limits, signature, trusted inputs
// -----------------------------------------------------------

Result<BundleLimits> EffectiveBundleLimits(const BundleLimits& limits) {
  if (limits == BundleLimits{}) return DefaultBundleLimits();
  const BundleLimits d = DefaultBundleLimits();
  const std::pair<std::int64_t, std::int64_t> bytes[] = {
      {limits.MaxCompressedBytes, d.MaxCompressedBytes},
      {limits.MaxSignatureBytes, d.MaxSignatureBytes},
      {limits.MaxTrustedKeyBytes, d.MaxTrustedKeyBytes},
      {limits.MaxIdentityFileBytes, d.MaxIdentityFileBytes},
      {limits.MaxMetaBytes, d.MaxMetaBytes},
      {limits.MaxEntryBytes, d.MaxEntryBytes},
      {limits.MaxTotalBytes, d.MaxTotalBytes},
      {limits.MaxSecretBytes, d.MaxSecretBytes},
      {limits.MaxBlobBytes, d.MaxBlobBytes}};
  for (const auto& [v, max] : bytes) {
    if (v < 1 || v > max) {
      return std::unexpected(
          Errorf("tcf: invalid bundle limit: {}", W(securewire::ErrResourceLimitExceeded)));
    }
  }
  const std::pair<std::int64_t, std::int64_t> counts[] = {{limits.MaxIdentities, d.MaxIdentities},
                                                          {limits.MaxPathBytes, d.MaxPathBytes},
                                                          {limits.MaxEntries, d.MaxEntries}};
  for (const auto& [v, max] : counts) {
    if (v < 1 || v > max) {
      return std::unexpected(
          Errorf("tcf: invalid bundle count limit: {}", W(securewire::ErrResourceLimitExceeded)));
    }
  }
  return limits;
}

Error VerifyBundleSignature(const base::Sha256Digest& digest, const RestoreOptions& opts) {
  const std::string& sig = opts.Signature;
  if (sig.empty()) return opts.UnsignedOK ? Error() : securewire::ErrUnsignedInput;
  const Error& invalid = securewire::ErrInvalidSignature;
  if (static_cast<std::int64_t>(sig.size()) > opts.Limits.MaxSignatureBytes ||
      opts.TrustedPubKey.size() != 32 || AllZero(opts.ExpectedKeyID)) {
    return Errorf("tcf: incomplete bundle trust policy: {}", W(invalid));
  }
  base::Sha256Digest key_id = base::Sha256Sum(opts.TrustedPubKey);
  if (!base::ConstantTimeEqual(key_id, opts.ExpectedKeyID)) {
    return Errorf("tcf: trusted key ID mismatch: {}", W(invalid));
  }
  if (!sig.ends_with('\n') || std::count(sig.begin(), sig.end(), '\n') != 1) {
    return Errorf("tcf: signature must be exactly one terminated record: {}", W(invalid));
  }
  std::string_view line(sig.data(), sig.size() - 1);
  if (!line.starts_with(kSigPrefix)) return Errorf("tcf: invalid signature prefix: {}", W(invalid));
  line.remove_prefix(kSigPrefix.size());
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (fields.size() != 3 || fields[0].size() != 64 || fields[1].size() != 128 ||
      fields[2].size() != 64) {
    return Errorf("tcf: invalid signature shape: {}", W(invalid));
  }
  auto pub = base::HexDecode(fields[0]);
  auto signature = base::HexDecode(fields[1]);
  auto signed_digest = base::HexDecode(fields[2]);
  Ed25519PublicKey trusted{};
  std::copy(opts.TrustedPubKey.begin(), opts.TrustedPubKey.end(), trusted.begin());
  if (!pub || !signature || !signed_digest || !base::ConstantTimeEqual(*pub, trusted) ||
      !base::ConstantTimeEqual(*signed_digest, digest) ||
      !crypto::Ed25519Verify(trusted, digest, *signature)) {
    return Errorf("tcf: bundle signature verification failed: {}", W(invalid));
  }
  return {};
}

namespace {

Result<std::string> ReadBoundedRegular(const std::string& path, std::int64_t bound,
                                       bool private_access) {
  if (bound <= 0) bound = 1024;
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(path));
  const privatefs::DirPolicy policy{
      private_access ? privatefs::kDirPrivate : privatefs::kDirIntegrity, false, false};
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenNativeRoot(base::filepath::Dir(abs), policy));
  RootCloser closer{root};
  const std::string name = base::filepath::Base(abs);
  TV_ASSIGN_OR_RETURN(platform::File file, private_access ? root.OpenReadRegular(name)
                                                          : root.OpenReadRegularIntegrity(name));
  return ReadFileBounded(std::move(file), bound);
}

}  // namespace

Result<TrustedPublicKey> LoadTrustedPublicKey(const std::string& path,
                                              const base::Sha256Digest& pinned_id,
                                              const BundleLimits& limits) {
  const BundleLimits l = limits == BundleLimits{} ? DefaultBundleLimits() : limits;
  TV_ASSIGN_OR_RETURN(std::string data, ReadBoundedRegular(path, l.MaxTrustedKeyBytes, false));
  if (!data.ends_with('\n') || std::count(data.begin(), data.end(), '\n') != 1) {
    return std::unexpected(base::NewError("tcf: public key must be one terminated record"));
  }
  std::string_view line(data.data(), data.size() - 1);
  if (!line.starts_with(kPubKeyPrefix)) {
    return std::unexpected(base::NewError("tcf: invalid public key record"));
  }
  line.remove_prefix(kPubKeyPrefix.size());
  if (line.size() != 64) return std::unexpected(base::NewError("tcf: invalid public key length"));
  TV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> key, base::HexDecode(line));
  TrustedPublicKey out;
  std::copy(key.begin(), key.end(), out.Key.begin());
  out.KeyID = KeyID(out.Key);
  if (AllZero(pinned_id) || !base::ConstantTimeEqual(pinned_id, out.KeyID)) {
    return std::unexpected(
        Errorf("tcf: public key ID is not the pinned key: {}", W(securewire::ErrInvalidSignature)));
  }
  return out;
}

Result<age::IdentityList> LoadAgeIdentitiesBounded(const std::string& path,
                                                   const BundleLimits& limits) {
  const BundleLimits l = limits == BundleLimits{} ? DefaultBundleLimits() : limits;
  TV_ASSIGN_OR_RETURN(std::string data, ReadBoundedRegular(path, l.MaxIdentityFileBytes, true));
  struct Wipe {
    std::string& S;
    ~Wipe() { sodium_memzero(S.data(), S.size()); }
  } wipe{data};  // the file holds secret keys
  std::int64_t count = 0;
  for (size_t start = 0; start <= data.size();) {
    size_t nl = data.find('\n', start);
    std::string_view line =
        std::string_view(data).substr(start, nl == std::string::npos ? nl : nl - start);
    if (line.size() > 4096) return std::unexpected(securewire::ErrResourceLimitExceeded);
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty() && !trimmed.starts_with('#')) ++count;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (count < 1 || count > l.MaxIdentities) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  auto parsed = age::ParseIdentities(data);
  if (!parsed) return std::unexpected(Errorf("tcf: parse age identities: {}", W(parsed.error())));
  if (static_cast<std::int64_t>(parsed->size()) != count) {
    return std::unexpected(Errorf("tcf: parse age identities: {}",
                                  W(base::NewError("identity count differs from its lines"))));
  }
  age::IdentityList out;
  for (age::X25519Identity& id : *parsed) {
    out.push_back(std::make_shared<age::X25519Identity>(std::move(id)));
  }
  return out;
}

// ---- Opening
// --------------------------------------------------------------------------------------

Result<std::unique_ptr<ValidatedBundle>> OpenValidatedBundle(platform::Reader& input,
                                                             BundleTarget target,
                                                             RestoreOptions opts) {
  if (target.Store == nullptr || target.Store->Root().empty()) {
    return std::unexpected(base::NewError("tcf: bundle target is required"));
  }
  TV_ASSIGN_OR_RETURN(opts.Limits, EffectiveBundleLimits(opts.Limits));
  const std::string store_root = target.Store->Root();
  if (!opts.Audit) {
    opts.Audit =
        std::make_shared<audit::FileRecorder>(base::filepath::Join({store_root, ".audit"}));
  }

  // An unsigned bundle that is not accepted as such needs no spool to be refused: it is refused
  // before the store is touched.
  if (opts.Signature.empty() && !opts.UnsignedOK) {
    return std::unexpected(securewire::ErrUnsignedInput);
  }
  // The work folder lives in the store's own private tree, where a crash leaves it for the next
  // opening to clear, so the store root is ensured first.
  TV_TRY(privatefs::EnsureDir(store_root, kStoreRootPolicy));
  TV_ASSIGN_OR_RETURN(WorkDir work, MakeWorkDir(store_root));
  auto work_root = privatefs::OpenRoot(work.Path, kStoreRootPolicy);
  if (!work_root) {
    std::error_code ec;
    std::filesystem::remove_all(work.Path, ec);
    work.Lock.Reset();
    RemoveEmptyStagingDir(store_root);
    return std::unexpected(work_root.error());
  }

  std::unique_ptr<ValidatedBundle> b(new ValidatedBundle());
  b->target_ = std::move(target);
  b->opts_ = std::move(opts);
  b->work_dir_ = std::move(work.Path);
  b->work_rel_to_store_ = std::move(work.Rel);
  b->work_lock_ = std::move(work.Lock);
  b->work_root_ = std::move(*work_root);

  Error err = [&]() -> Error {
    TV_ASSIGN_OR_RETURN_ERR(b->spool_, b->work_root_.CreateExclusive("bundle.raw"));
    base::Sha256 hasher;
    const std::int64_t max = b->opts_.Limits.MaxCompressedBytes;
    std::int64_t total = 0;
    std::vector<char> buf(kCopyBuffer);
    while (total <= max) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(buf.size(), max + 1 - total));
      auto n = input.Read(std::span<char>(buf.data(), want));
      if (!n) return Errorf("tcf: spool bundle: {}", W(n.error()));
      if (*n == 0) break;
      std::string_view chunk(buf.data(), *n);
      if (Error werr = b->spool_.Write(chunk)) return Errorf("tcf: spool bundle: {}", W(werr));
      hasher.Update(chunk);
      total += static_cast<std::int64_t>(*n);
    }
    if (total > max) {
      return Errorf("tcf: spool bundle: {}", W(securewire::ErrResourceLimitExceeded));
    }
    if (Error serr = b->spool_.Sync()) return Errorf("tcf: spool bundle: {}", W(serr));

    TV_TRY_ERR(VerifyBundleSignature(hasher.Finish(), b->opts_));

    auto lock = filelock::Acquire(base::filepath::Join({store_root, ".restore.lock"}),
                                  std::chrono::duration_cast<base::Duration>(kRestoreLockTimeout));
    if (!lock) return Errorf("tcf: acquire restore lock: {}", W(lock.error()));
    b->lock_ = std::move(*lock);

    TV_TRY_ERR(b->spool_.Close());
    TV_ASSIGN_OR_RETURN_ERR(b->spool_, b->work_root_.OpenReadRegular("bundle.raw"));
    return b->ParseToStage();
  }();
  if (err) {
    (void)b->Close();
    return std::unexpected(err);
  }
  return b;
}

Result<std::unique_ptr<ValidatedBundle>> OpenValidatedBundleFile(const std::string& bundle_path,
                                                                 const std::string& signature_path,
                                                                 BundleTarget target,
                                                                 RestoreOptions opts) {
  if (!signature_path.empty()) {
    TV_ASSIGN_OR_RETURN(opts.Signature,
                        ReadBoundedRegular(signature_path, opts.Limits.MaxSignatureBytes, false));
  }
  int fd = ::open(bundle_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::PathError("open", bundle_path, errno));
  platform::File file(platform::UniqueFd(fd), bundle_path);
  auto opened = OpenValidatedBundle(file, std::move(target), std::move(opts));
  Error close_err = file.Close();
  if (!opened) return opened;
  if (close_err) {
    (void)(*opened)->Close();
    return std::unexpected(close_err);
  }
  return opened;
}

Error ValidatedBundle::ParseToStage() {
  const BundleLimits& limits = opts_.Limits;
  if (static_cast<std::int64_t>(opts_.DecryptIdentities.size()) > limits.MaxIdentities) {
    return securewire::ErrResourceLimitExceeded;
  }
  platform::Reader* src = &spool_;
  std::unique_ptr<age::DecryptReader> decrypted;
  if (!opts_.DecryptIdentities.empty()) {
    auto d = age::Decrypt(spool_, opts_.DecryptIdentities);
    if (!d) return Errorf("tcf: decrypt authenticated bundle: {}", W(d.error()));
    decrypted = std::move(*d);
    src = decrypted.get();
  }
  targz::GzipReader gz(*src);
  if (Error err = gz.Start()) return Errorf("tcf: bundle gzip header: {}", W(err));
  TV_TRY_ERR(work_root_.EnsureDir("stage", kStoreSubdirPolicy));
  BundlePathValidator checker = NewBundlePathValidator(limits);

  // Each folder of the stage is made (and its parents flushed) once, not once per member in it.
  std::set<std::string, std::less<>> stage_dirs;
  auto ensure_stage_dir = [&](const std::string& dir) -> Error {
    if (stage_dirs.contains(dir)) return {};
    TV_TRY_ERR(work_root_.EnsureDir(StageRel(dir), kStoreSubdirPolicy));
    stage_dirs.insert(dir);
    return {};
  };
  targz::TarReader tar(gz);
  bool seen_meta = false;
  while (true) {
    auto next = tar.Next();
    if (!next) return Errorf("tcf: bundle tar: {}", W(next.error()));
    if (!*next) break;
    const BundleTarHeader& h = **next;
    TV_TRY_ERR(checker.ValidateHeader(&h));
    const bool is_dir = h.Typeflag == '5';
    std::string name = h.Name;
    if (name.ends_with('/')) name.pop_back();
    if (!seen_meta && name != kBundleMetaName) {
      return Errorf("tcf: meta.json must be first: {}", W(securewire::ErrUnsafeIdentifier));
    }
    if (is_dir) {
      TV_TRY_ERR(ensure_stage_dir(name));
      Entries.push_back(PlannedBundleEntry{name, 0, {}, true});
      continue;
    }
    if (std::string parent = base::path::Dir(name); parent != ".") {
      TV_TRY_ERR(ensure_stage_dir(parent));
    }
    // Each member is written once, straight under its own name: the commit moves this file into
    // the store, it is not copied again. No flush here: the commit makes the files it moves
    // durable all at once, and a crash leaves the work folder to the next opening to remove.
    // (Member names are unique, so the exclusive create meets no earlier file.)
    Result<HashedCopy> res = [&]() -> Result<HashedCopy> {
      TV_ASSIGN_OR_RETURN(platform::File f, work_root_.CreateExclusive(StageRel(name)));
      auto copied = CopyHashed(tar.Body(), &f, h.Size);
      Error close_err = f.Close();
      if (copied && close_err) return std::unexpected(close_err);
      return copied;
    }();
    if (!res) return Errorf("tcf: stage bundle entry: {}", W(res.error()));
    if (res->Written != h.Size) return Errorf("tcf: stage bundle entry: {}", W(ErrUnexpectedEOF));
    if (name == kBundleMetaName) {
      Error err = [&]() -> Error {
        TV_ASSIGN_OR_RETURN_ERR(platform::File f, work_root_.OpenReadRegular(StageRel(name)));
        TV_ASSIGN_OR_RETURN_ERR(std::string data,
                                ReadFileBounded(std::move(f), limits.MaxMetaBytes));
        base::JsonReadOptions ro;
        ro.RejectUnknownFields = true;
        ro.AllowTrailingData = true;  // what follows is judged by RequireJSONEOF
        TV_ASSIGN_OR_RETURN_ERR(std::string_view first,
                                base::json_internal::CheckForDecode(data, ro));
        TV_TRY_ERR(base::DecodeJson(first, &Meta, ro));
        return RequireJSONEOF(std::string_view(data).substr(first.size()));
      }();
      if (err) return Errorf("tcf: invalid bundle metadata: {}", W(err));
      if (!VersionCompatible(Meta.BundleVersion)) {
        return Errorf("tcf: bundle version {} is newer than supported {}",
                      base::Quote(Meta.BundleVersion), kBundleVersion);
      }
      seen_meta = true;
    }
    Entries.push_back(PlannedBundleEntry{name, h.Size, res->Digest, false});
  }
  if (!seen_meta) return base::NewError("tcf: bundle missing meta.json");

  // The end marker must end the stream: no padding, no further member, intact trailer.
  std::array<char, 512> rest;
  auto n = gz.Read(rest);
  if (!n) return Errorf("tcf: finish bundle stream: {}", W(n.error()));
  if (*n != 0) {
    return Errorf("tcf: finish bundle stream: {}",
                  W(base::NewError("trailing uncompressed bundle data")));
  }
  return ValidateManifestHashes(Meta, Entries);
}

Result<HashedCopy> CopyHashed(platform::Reader& src, platform::Writer* dst, std::int64_t limit) {
  base::Sha256 hasher;
  std::vector<char> buf(kCopyBuffer);
  HashedCopy out;
  while (out.Written <= limit) {
    const size_t want =
        static_cast<size_t>(std::min<std::int64_t>(buf.size(), limit + 1 - out.Written));
    TV_ASSIGN_OR_RETURN(size_t n, src.Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    if (dst != nullptr) TV_TRY(dst->Write(chunk));
    hasher.Update(chunk);
    out.Written += static_cast<std::int64_t>(n);
  }
  out.Digest = hasher.Finish();
  return out;
}

namespace {

Error ValidateManifestHashes(const BundleMeta& meta,
                             const std::vector<PlannedBundleEntry>& entries) {
  if (meta.Hashes.empty() && meta.BundleVersion == "1.0") return {};
  std::int64_t total = 0;
  std::set<std::string, std::less<>> noted;
  for (const PlannedBundleEntry& e : entries) {
    if (e.Dir || e.Path == kBundleMetaName) continue;
    total += e.Size;
    auto it = meta.Hashes.find(e.Path);
    if (it == meta.Hashes.end() || it->second != base::HexEncode(e.SHA256)) {
      return Errorf("tcf: bundle entry digest mismatch: {}", W(securewire::ErrInvalidSignature));
    }
    noted.insert(e.Path);
  }
  if (meta.Hashes.size() != noted.size() || meta.TotalBytes != total) {
    return Errorf("tcf: bundle manifest totals mismatch: {}", W(securewire::ErrMetadataMismatch));
  }
  for (const auto& [path, digest] : meta.Hashes) {
    if (!noted.contains(path)) {
      return Errorf("tcf: bundle manifest names an absent entry: {}",
                    W(securewire::ErrMetadataMismatch));
    }
  }
  return {};
}

}  // namespace

// ---- Semantic verification
// -------------------------------------------------------------------------

namespace {

Result<std::vector<Event>> ParseEventLines(std::string_view data) {
  base::JsonReadOptions decode;
  decode.RejectUnknownFields = true;
  // The log is read in the form the store's readers read it once it is restored: lines split at
  // LF, one CR before the LF dropped, empty lines skipped, every other line exactly one event.
  // (Events merely separated by white space would pass here and then fail every read of the
  // restored log: two events on one line, or a line of blanks.)
  std::vector<Event> events;
  std::string_view rest = data;
  std::string_view after_last = data;  // what follows the last event's line
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    Event ev;
    TV_TRY(base::DecodeJson(line, &ev, decode));
    events.push_back(std::move(ev));
    after_last = rest;
  }
  // The store's logs end with one line end. Blank lines after the last event would be restored
  // as they are, and every read from the end of the log would first walk over them.
  if (!after_last.empty() && !(events.empty() && (after_last == "\n" || after_last == "\r\n"))) {
    return std::unexpected(base::NewError("white space after the last event"));
  }
  return events;
}

Result<std::vector<Event>> ReadEventLogBounded(const privatefs::Root& root, std::string_view rel,
                                               std::int64_t bound) {
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(rel));
  TV_ASSIGN_OR_RETURN(std::string data, ReadFileBounded(std::move(f), bound));
  return ParseEventLines(data);
}

// The events of a staged compacted archive (gzip of event lines), at most bound bytes once
// inflated; nullopt when the bundle holds no archive for the artifact.
Result<std::optional<std::vector<Event>>> ReadCompactedLogBounded(const privatefs::Root& root,
                                                                  std::string_view rel,
                                                                  std::int64_t bound) {
  auto f = root.OpenReadRegular(rel);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(f.error());
  }
  CompactedReader gz(*f);
  Error err = gz.Start();
  auto data = err ? Result<std::string>(std::unexpected(err)) : platform::ReadLimited(gz, bound);
  Error close_err = f->Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (static_cast<std::int64_t>(data->size()) > bound) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  TV_ASSIGN_OR_RETURN(std::vector<Event> events, ParseEventLines(*data));
  return events;
}

}  // namespace

Error ValidatedBundle::VerifySemantic(bool refuse_existing) {
  if (closed_) return base::NewError("tcf: validated bundle is closed");
  if (!recovered_) {
    TV_TRY_ERR(RecoverRestoreJournals(*target_.Store, target_.SecretsRoot, opts_.Audit.get()));
    recovered_ = true;
  }
  semantic_done_ = false;
  artifact_n_ = event_n_ = 0;

  const BundleLimits& limits = opts_.Limits;
  std::map<std::pair<std::string, std::string>, Artifact> records;
  std::map<std::string, std::int64_t> per_kind;
  base::JsonReadOptions strict;
  strict.RejectUnknownFields = true;
  for (const PlannedBundleEntry& e : Entries) {
    if (e.Dir || e.Path == kBundleMetaName) continue;
    if (std::optional<ArtifactRef> ref = TCFArtifactRef(e.Path)) {
      Artifact a;
      Error err = [&]() -> Error {
        TV_ASSIGN_OR_RETURN_ERR(platform::File f, work_root_.OpenReadRegular(StageRel(e.Path)));
        TV_ASSIGN_OR_RETURN_ERR(std::string data,
                                ReadFileBounded(std::move(f), limits.MaxEntryBytes));
        return base::DecodeJson(data, &a, strict);
      }();
      if (err) return Errorf("tcf: invalid artifact entry {}: {}", e.Path, W(err));
      if (a.Kind != ref->Kind || a.ArtifactID != ref->ID) {
        return Errorf("tcf: invalid artifact entry {}: {}", e.Path,
                      W(base::NewError("record kind or artifactId differs from its name")));
      }
      ++per_kind[ref->Kind];
      ++artifact_n_;
      records.emplace(std::make_pair(ref->Kind, ref->ID), std::move(a));
    } else if (e.Path.starts_with("blobs/")) {
      if (base::path::Base(e.Path) != base::HexEncode(e.SHA256)) {
        return Errorf("tcf: blob digest mismatch: {}", W(securewire::ErrMetadataMismatch));
      }
    }
  }
  for (const auto& [kind, count] : Meta.ArtifactCounts) {
    auto it = per_kind.find(kind);
    if ((it == per_kind.end() ? 0 : it->second) != count) {
      return Errorf("tcf: artifact count mismatch: {}", W(securewire::ErrMetadataMismatch));
    }
  }
  for (const auto& [key, record] : records) {
    const auto& [kind, id] = key;
    const std::string log_rel = StageRel("events/" + KindDir(kind) + "/" + id + ".jsonl");
    auto log_file = work_root_.OpenReadRegular(log_rel);
    if (!log_file) {
      if (base::Is(log_file.error(), base::ErrNotExist) && record.HeadEventHash.empty()) {
        // A record without events: nothing to check.
      } else {
        return Errorf("tcf: artifact event log missing: {}", W(log_file.error()));
      }
    } else {
      (void)log_file->Close();
      auto events = ReadEventLogBounded(work_root_, log_rel, limits.MaxEntryBytes);
      if (!events) return Errorf("tcf: invalid event chain: {}", W(events.error()));
      // A pruned artifact's log begins after the events moved to its compacted archive; the
      // chain is walked over both, merged by time (archive first among equal times) as the
      // store's own reader merges them, but with each file's own order kept, so that a log whose
      // times go back (an event stamped on another device) is walked as it was written.
      auto compacted = ReadCompactedLogBounded(work_root_, StageRel(CompactedRel(kind, id)),
                                               limits.MaxEntryBytes);
      if (!compacted) return Errorf("tcf: invalid compacted events: {}", W(compacted.error()));
      std::vector<Event> merged;
      if (*compacted) {
        merged.reserve((*compacted)->size() + events->size());
        std::merge((*compacted)->begin(), (*compacted)->end(), events->begin(), events->end(),
                   std::back_inserter(merged),
                   [](const Event& a, const Event& b) { return a.Timestamp.Before(b.Timestamp); });
      }
      const std::vector<Event>& chain = *compacted ? merged : *events;
      if (Error err = VerifyChain(chain)) return Errorf("tcf: invalid event chain: {}", W(err));
      event_n_ += static_cast<std::int64_t>(chain.size());
      if (!events->empty() && !record.HeadEventHash.empty()) {
        // The record's head is main's; events of other branches may follow it in the log.
        auto last_main = std::find_if(events->rbegin(), events->rend(), IsMainBranch);
        if (last_main == events->rend() ||
            (last_main->Type != kEventTypeBaseline && last_main->Hash != record.HeadEventHash)) {
          return Errorf("tcf: artifact head mismatch: {}", W(securewire::ErrMetadataMismatch));
        }
      }
    }
    if (refuse_existing) {
      auto existing = target_.Store->ReadArtifact(kind, id);
      if (existing) return Errorf("tcf: artifact {}/{} already exists", kind, id);
      if (!base::Is(existing.error(), base::ErrNotExist)) return existing.error();
    }
  }
  semantic_done_ = true;
  return {};
}

// ---- Lifecycle
// ---------------------------------------------------------------------------------------

std::string ValidatedBundle::StagePath(std::string_view member) const {
  return base::filepath::Join({work_dir_, "stage", member});
}

Error ValidatedBundle::Hook(std::string_view step) const {
  return CommitHook ? CommitHook(step) : Error();
}

Error ValidatedBundle::Close() {
  if (closed_) return {};
  closed_ = true;
  Error first;
  auto note = [&](Error err) {
    if (err && !first) first = std::move(err);
  };
  if (spool_.IsOpen()) note(spool_.Close());
  note(work_root_.Close());
  note(lock_.Close());
  if (!work_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
    if (ec) note(base::PathError("remove", work_dir_, ec.value()));
  }
  note(work_lock_.Close());
  if (!work_dir_.empty()) RemoveEmptyStagingDir(target_.Store->Root());
  return first;
}

ValidatedBundle::~ValidatedBundle() { (void)Close(); }

}  // namespace torvelin::tcf
