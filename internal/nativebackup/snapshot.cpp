#include "internal/nativebackup/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/copy_internal.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/redaction.h"
#include "internal/nativebackup/snapshot_internal.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/dir_fd.h"
#include "internal/platform/owner_access.h"
#include "internal/privatefs/root.h"
#include "internal/version/version.h"

namespace torvelin::nativebackup {

namespace {

namespace fp = base::filepath;

// The agents' folders are the user's but not this system's alone: others may read them, nobody
// else may write them. Nothing is repaired or created on the source side.
constexpr privatefs::DirPolicy kSourcePolicy{privatefs::kDirIntegrity, /*RepairOwned=*/false,
                                             /*AllowExisting=*/false};
// Checks the snapshot's own folders; the ones the engine creates are made private (0700).
constexpr privatefs::DirPolicy kDestPolicy{privatefs::kDirIntegrity, false, false};

constexpr std::string_view kCopyTempPrefix = ".nativebackup-";
constexpr std::string_view kRedactedTempPrefix = ".nativebackup-redacted-";

constexpr std::string_view kChangedWhileOpening =
    "source changed identity, type, size, or modification time while opening";
constexpr std::string_view kNotRegularSource =
    "not a regular file (a link or special file is never followed or copied)";
constexpr std::string_view kChangedWhileReading =
    "source changed identity, type, size, or modification time while reading";

const base::ContextKey<CopyHooks> kCopyHooksKey{"nativebackup.copy-hooks"};

const CopyHooks* HooksOf(const base::Context& ctx) { return ctx.Value(kCopyHooksKey); }

void RunAfterSourceInfo(const base::Context& ctx, const std::string& source) {
  if (const CopyHooks* h = HooksOf(ctx); h != nullptr && h->AfterSourceInfo) {
    h->AfterSourceInfo(source);
  }
}

void RunAfterSourceOpen(const base::Context& ctx, const std::string& source, platform::File& f) {
  if (const CopyHooks* h = HooksOf(ctx); h != nullptr && h->AfterSourceOpen) {
    h->AfterSourceOpen(source, f);
  }
}

bool IsNotExist(const base::Error& err) { return base::Is(err, base::ErrNotExist); }

bool ReservedRestoreName(std::string_view name) {
  return name.starts_with(kRestoreVerifiedPrefix) || name.starts_with(kRestoreRollbackPrefix);
}

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// A writer that remembers whether a failure was its own, so that a copy can tell a source that
// could not be read (the file is skipped) from a copy that could not be written (the snapshot
// fails: a snapshot that silently lost files to a full disk must never count as complete).
class TrackingWriter : public platform::Writer {
 public:
  explicit TrackingWriter(platform::Writer& inner) : inner_(inner) {}
  base::Error Write(std::string_view data) override {
    base::Error err = inner_.Write(data);
    if (err) failed_ = true;
    return err;
  }
  bool Failed() const { return failed_; }

 private:
  platform::Writer& inner_;
  bool failed_ = false;
};

// What one file copy gives: at most one of an entry and a skip record; neither when the source
// vanished. An error fails the snapshot.
struct CopyOutcome {
  std::optional<FileEntry> Entry;
  std::optional<SkippedFile> Skip;
};

// The files and skip records of a root, in walk order.
struct Gathered {
  std::vector<FileEntry> Files;
  std::vector<SkippedFile> Skipped;

  void Add(CopyOutcome&& one) {
    if (one.Entry) Files.push_back(std::move(*one.Entry));
    if (one.Skip) Skipped.push_back(std::move(*one.Skip));
  }
};

// The destination side of one snapshot: its open directory, the folders made so far (each is
// flushed once before the manifest goes in) and the running totals the verifier limits.
class SnapshotDest {
 public:
  SnapshotDest(privatefs::Root root, std::string dir)
      : root_(std::move(root)), dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  std::string Abs(std::string_view rel) const { return fp::Join({dir_, std::string(rel)}); }

  base::Error EnsureDir(const std::string& rel) {
    if (rel.empty() || rel == "." || made_.contains(rel)) return {};
    TV_TRY_ERR(EnsureDir(std::string(fp::Dir(rel))));
    TV_TRY_ERR(root_.Mkdir(rel, kDestPolicy));
    made_.insert(rel);
    return {};
  }

  // Whether one more file of size bytes keeps the manifest within the verifier's limits: a
  // snapshot that would exceed them fails before the file is copied, not after everything is.
  base::Error Fits(std::int64_t size) const {
    const auto bytes = static_cast<std::uint64_t>(size);
    if (bytes > kMaxManifestFileBytes || total_bytes_ + bytes > kMaxManifestTotalBytes ||
        files_ + 1 > kMaxManifestFiles) {
      return ErrManifestFileLimits;
    }
    return {};
  }
  base::Error Count(std::int64_t size) {
    TV_TRY_ERR(Fits(size));
    total_bytes_ += static_cast<std::uint64_t>(size);
    ++files_;
    return {};
  }

  // Writes reader into a new temporary file beside dest_rel and installs it under dest_rel with
  // mode. check runs after the bytes are written and before anything is installed: a reason it
  // gives turns the copy into a skip. A failure to read gives the skip "read: ..." (read_prefix),
  // every failure on the snapshot's side fails the copy. The temporary file never outlives the
  // call.
  base::Result<CopyOutcome> Install(const base::Context& ctx, const std::string& source,
                                    const std::string& dest_rel, std::string_view temp_prefix,
                                    platform::Reader& reader, mode_t mode,
                                    const std::function<std::string(std::int64_t)>& check) {
    const std::string dest = Abs(dest_rel);
    auto temp = root_.CreateTemp(std::string(fp::Dir(dest_rel)), temp_prefix);
    if (!temp) {
      return std::unexpected(base::Errorf("create temp for {}: {}", dest, base::W(temp.error())));
    }
    bool installed = false;
    auto discard = [&] {
      if (installed) return;
      if (temp->File.IsOpen()) (void)temp->File.Close();
      (void)root_.RemoveRegular(temp->Rel);
    };
    TrackingWriter tracking(temp->File);
    HashingWriter hashing(&tracking);
    CopyResult copied = CopyWithContext(ctx, hashing, reader);
    if (copied.Err) {
      discard();
      if (ctx.Done() && base::Is(copied.Err, ctx.Err())) return std::unexpected(copied.Err);
      if (tracking.Failed()) {
        return std::unexpected(base::Errorf("write temp for {}: {}", dest, base::W(copied.Err)));
      }
      return CopyOutcome{std::nullopt,
                         SkipReason(source, dest, dir_, "read: " + copied.Err.Message())};
    }
    if (std::string reason = check(copied.Written); !reason.empty()) {
      discard();
      return CopyOutcome{std::nullopt, SkipReason(source, dest, dir_, reason)};
    }
    if (!SkipFileSync(ctx)) {
      if (base::Error err = temp->File.Sync()) {
        discard();
        return std::unexpected(base::Errorf("fsync {}: {}", dest, base::W(err)));
      }
    }
    if (base::Error err = platform::ChmodFd(temp->File.Fd(), mode)) {
      discard();
      return std::unexpected(base::Errorf("chmod temp for {}: {}", dest, base::W(err)));
    }
    if (base::Error err = temp->File.Close()) {
      discard();
      return std::unexpected(base::Errorf("close temp for {}: {}", dest, base::W(err)));
    }
    // The destination is new in a snapshot directory created for this snapshot alone, so an
    // existing name is a fault, never something to replace. The folder is flushed once, later.
    if (base::Error err = root_.InstallNoReplace(temp->Rel, dest_rel, /*sync_dir=*/false)) {
      discard();
      return std::unexpected(base::Errorf("rename temp -> {}: {}", dest, base::W(err)));
    }
    installed = true;
    if (base::Error err = Count(copied.Written)) return std::unexpected(err);
    const base::Sha256Digest digest = hashing.Finish();
    return CopyOutcome{
        FileEntry{dest_rel, copied.Written, base::HexEncode(std::span<const std::uint8_t>(digest))},
        std::nullopt};
  }

  // Flushes every folder made, deepest first, then the snapshot directory itself.
  base::Error SyncDirs() {
    std::vector<std::string> dirs(made_.begin(), made_.end());
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    dirs.push_back(".");
    for (const std::string& rel : dirs) {
      if (base::Error err = root_.SyncDir(rel)) {
        return base::Errorf("nativebackup: fsync {}: {}", Abs(rel), base::W(err));
      }
    }
    return {};
  }

  base::Error Close() { return root_.Close(); }

 private:
  privatefs::Root root_;
  std::string dir_;
  std::set<std::string> made_;
  std::uint64_t total_bytes_ = 0;
  std::size_t files_ = 0;
};

// Owner-execute survives the copy, so that a restore can give a hook script its x back; nothing
// else of the source's mode does.
mode_t CopyMode(const platform::FileInfo& info) {
  return (info.Perm() & S_IXUSR) != 0 ? 0700 : 0600;
}

// One regular file met in a walk (or a root that is a file, through its parent), after the
// observation hook that follows taking its information.
base::Result<CopyOutcome> CopyRetainedFileAfterInfo(const base::Context& ctx, SnapshotDest& dest,
                                                    const privatefs::Root& src,
                                                    const std::string& rel,
                                                    const platform::FileInfo& listed,
                                                    const std::string& source,
                                                    const std::string& dest_rel) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_TRY(dest.Fits(listed.Size));
  TV_TRY(WaitFile(ctx));
  const std::string dest_abs = dest.Abs(dest_rel);
  if (base::Error err = dest.EnsureDir(std::string(fp::Dir(dest_rel)))) {
    return std::unexpected(base::Errorf("mkdir parent of {}: {}", dest_abs, base::W(err)));
  }
  auto skip = [&](std::string_view reason) -> base::Result<CopyOutcome> {
    return CopyOutcome{std::nullopt, SkipReason(source, dest_abs, dest.Dir(), reason)};
  };
  auto f = src.OpenReadRegularIntegrity(rel);
  if (!f) {
    if (IsNotExist(f.error())) return CopyOutcome{};
    return skip("open: " + f.error().Message());
  }
  auto opened = f->Stat();
  if (!opened || !SameStableSnapshotFile(&listed, &*opened)) {
    (void)f->Close();
    return skip(kChangedWhileOpening);
  }
  RunAfterSourceOpen(ctx, source, *f);
  auto outcome = dest.Install(
      ctx, source, dest_rel, kCopyTempPrefix, *f, CopyMode(*opened),
      [&](std::int64_t written) -> std::string {
        auto after = f->Stat();
        if (!after || !SameStableSnapshotFile(&*opened, &*after) || written != opened->Size) {
          return std::string(kChangedWhileReading);
        }
        return {};
      });
  (void)f->Close();
  return outcome;
}

// The redacted copy of one configuration file: read whole (bounded), redacted, then written.
base::Result<CopyOutcome> CopyRetainedRedactedFileAfterInfo(
    const base::Context& ctx, SnapshotDest& dest, const privatefs::Root& src,
    const std::string& rel, const platform::FileInfo& listed, const std::string& source,
    const std::string& dest_rel, std::string_view kind) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  TV_TRY(WaitFile(ctx));
  const std::string dest_abs = dest.Abs(dest_rel);
  auto skip = [&](std::string_view reason) -> base::Result<CopyOutcome> {
    return CopyOutcome{std::nullopt, SkipReason(source, dest_abs, dest.Dir(), reason)};
  };
  auto f = src.OpenReadRegularIntegrity(rel);
  if (!f) {
    if (IsNotExist(f.error())) return CopyOutcome{};
    return skip("open for redaction: " + f.error().Message());
  }
  auto opened = f->Stat();
  if (!opened || !SameStableSnapshotFile(&listed, &*opened) ||
      opened->Size > kRedactionLimitBytes) {
    (void)f->Close();
    return skip("unsafe or oversized redaction source");
  }
  RunAfterSourceOpen(ctx, source, *f);
  auto data = platform::ReadLimited(*f, kRedactionLimitBytes);
  if (!data) {
    (void)f->Close();
    return skip("read for redaction: " + data.error().Message());
  }
  auto after = f->Stat();
  (void)f->Close();
  if (!after || !SameStableSnapshotFile(&*opened, &*after) ||
      static_cast<std::int64_t>(data->size()) != opened->Size) {
    return skip("redaction source changed while reading");
  }
  auto redacted = RedactBackupFile(kind, *data);
  if (!redacted) return skip(redacted.error().Message());
  if (base::Error err = dest.EnsureDir(std::string(fp::Dir(dest_rel)))) {
    return std::unexpected(base::Errorf("mkdir parent of {}: {}", dest_abs, base::W(err)));
  }
  platform::StringReader reader(*redacted);
  TV_ASSIGN_OR_RETURN(CopyOutcome written,
                      dest.Install(ctx, source, dest_rel, kRedactedTempPrefix, reader, 0600,
                                   [](std::int64_t) { return std::string(); }));
  // Reading from memory cannot fail: a skip here could only hide a fault on the snapshot's side.
  if (written.Skip) {
    return std::unexpected(base::Errorf("write redacted {}: {}", dest_abs, written.Skip->Reason));
  }
  return written;
}

// The state one root's walk shares.
struct RootWalk {
  const base::Context& Ctx;
  SnapshotDest& Dest;
  const privatefs::Root& Src;
  const std::map<std::string, FileRedactionKind>& Redactions;
  const std::vector<std::string>& Excludes;
  const std::vector<std::string>& WrittenNames;  // sorted

  const FileRedactionKind* RedactionOf(const std::string& source) const {
    auto it = Redactions.find(RedactionPathKey(source));
    return it == Redactions.end() ? nullptr : &it->second;
  }

  base::Error RedactionDirectory(const std::string& source) const {
    return base::Errorf("nativebackup: redaction target {} is a directory", base::Quote(source));
  }

  base::Result<CopyOutcome> CopyFile(const std::string& rel, const platform::FileInfo& info,
                                     const std::string& source, const std::string& dest_rel) {
    RunAfterSourceInfo(Ctx, source);
    if (const FileRedactionKind* kind = RedactionOf(source)) {
      return CopyRetainedRedactedFileAfterInfo(Ctx, Dest, Src, rel, info, source, dest_rel, *kind);
    }
    return CopyRetainedFileAfterInfo(Ctx, Dest, Src, rel, info, source, dest_rel);
  }

  // One directory below (or at) the root, walked through the retained root handle.
  base::Error Walk(const std::string& rel, const std::string& source, const std::string& dest_rel,
                   Gathered& out) {
    if (RedactionOf(source) != nullptr) return RedactionDirectory(source);
    if (base::Error err = Dest.EnsureDir(dest_rel)) {
      return base::Errorf("mkdir {}: {}", Dest.Abs(dest_rel), base::W(err));
    }
    platform::DirListing listing = Src.ReadDir(rel);
    if (listing.Err) {
      return base::Errorf("read retained dir {}: {}", source, base::W(listing.Err));
    }
    // Names a manifest cannot carry are left out, each named in one skip record of this folder
    // (a record under its own name could not be read back either).
    std::vector<std::string> unrecordable;
    for (const platform::DirEntry& e : listing.Entries) {
      if (Ctx.Done()) return Ctx.Err();
      const std::string child_source = fp::Join({source, e.Name});
      if (PathExcluded(child_source, Excludes) || GenericRebuildablePath(e.Name) ||
          ReservedRestoreName(e.Name)) {
        continue;
      }
      if (base::Error err = ValidateManifestName(e.Name)) {
        // Quoted: the name itself is what a manifest cannot hold as it stands.
        unrecordable.push_back(base::Quote(child_source) + ": open: " + err.Message());
        continue;
      }
      const std::string child_rel = JoinRel(rel, e.Name);
      auto info = Src.Lstat(child_rel);
      if (!info) {
        if (IsNotExist(info.error())) continue;
        return base::Errorf("inspect retained child {}: {}", child_source, base::W(info.error()));
      }
      const std::string child_dest = dest_rel + "/" + e.Name;
      if (info->IsDir()) {
        TV_TRY_ERR(Walk(child_rel, child_source, child_dest, out));
      } else if (info->IsRegular()) {
        TV_ASSIGN_OR_RETURN_ERR(CopyOutcome one,
                                CopyFile(child_rel, *info, child_source, child_dest));
        out.Add(std::move(one));
      } else if (std::binary_search(WrittenNames.begin(), WrittenNames.end(), e.Name)) {
        // Sync writes a file of this name here, and the snapshot could not hold it.
        out.Skipped.push_back(
            SkipReason(child_source, Dest.Abs(child_dest), Dest.Dir(), kNotRegularSource));
      }
    }
    if (!unrecordable.empty()) {
      std::string reason = unrecordable.front();
      for (size_t i = 1; i < unrecordable.size(); ++i) reason += "; " + unrecordable[i];
      out.Skipped.push_back(SkippedFile{dest_rel, std::move(reason)});
    }
    return {};
  }
};

// A root that is a single file: opened through its parent folder.
base::Result<CopyOutcome> CopyRootFile(const base::Context& ctx, SnapshotDest& dest,
                                       const std::string& source, const std::string& dest_rel,
                                       const FileRedactionKind* kind) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  const std::string dest_abs = dest.Abs(dest_rel);
  auto skip = [&](std::string_view reason) -> base::Result<CopyOutcome> {
    return CopyOutcome{std::nullopt, SkipReason(source, dest_abs, dest.Dir(), reason)};
  };
  const std::string_view what = kind != nullptr ? " for redaction" : "";
  auto info = platform::Lstat(source);
  if (!info) {
    if (IsNotExist(info.error())) return CopyOutcome{};
    return skip("inspect" + std::string(what) + ": " + info.error().Message());
  }
  if (!info->IsRegular()) {
    return skip(kind != nullptr ? "unsafe non-regular redaction source"
                                : "unsafe non-regular source");
  }
  RunAfterSourceInfo(ctx, source);
  auto parent = privatefs::OpenNativeRoot(std::string(fp::Dir(source)), kSourcePolicy);
  if (!parent) {
    if (IsNotExist(parent.error())) return CopyOutcome{};
    return skip(std::string(kind != nullptr ? "open redaction parent: " : "open source parent: ") +
                parent.error().Message());
  }
  const std::string name(fp::Base(source));
  auto outcome = kind != nullptr
                     ? CopyRetainedRedactedFileAfterInfo(ctx, dest, *parent, name, *info, source,
                                                         dest_rel, *kind)
                     : CopyRetainedFileAfterInfo(ctx, dest, *parent, name, *info, source, dest_rel);
  (void)parent->Close();
  return outcome;
}

// One root of an agent: a folder walked through a handle held for the whole walk, or a file.
base::Error CopyTree(const base::Context& ctx, SnapshotDest& dest, const std::string& root,
                     const std::string& dest_rel,
                     const std::map<std::string, FileRedactionKind>& redactions,
                     const std::vector<std::string>& excludes,
                     const std::vector<std::string>& written_names, Gathered& out) {
  if (ReservedRestoreName(fp::Base(root)) || PathExcluded(root, excludes)) return {};
  if (ctx.Done()) return ctx.Err();
  auto info = platform::Lstat(root);
  if (!info) {
    if (IsNotExist(info.error())) return {};
    return info.error();
  }
  auto redaction = redactions.find(RedactionPathKey(root));
  const FileRedactionKind* kind = redaction == redactions.end() ? nullptr : &redaction->second;
  if (info->IsRegular()) {
    TV_ASSIGN_OR_RETURN_ERR(CopyOutcome one, CopyRootFile(ctx, dest, root, dest_rel, kind));
    out.Add(std::move(one));
    return {};
  }
  if (!info->IsDir()) return {};
  if (kind != nullptr) {
    return base::Errorf("nativebackup: redaction target {} is a directory", base::Quote(root));
  }
  auto src = privatefs::OpenNativeRoot(root, kSourcePolicy);
  if (!src) {
    if (IsNotExist(src.error())) return {};
    return base::Errorf("retain native root {}: {}", root, base::W(src.error()));
  }
  base::Error err = [&]() -> base::Error {
    auto held = src->StatRoot();
    if (!held) {
      return base::Errorf("inspect retained native root {}: {}", root, base::W(held.error()));
    }
    if (!held->IsDir() || !held->SameNode(*info)) {
      return base::Errorf("native root {} changed identity while opening", root);
    }
    RootWalk walk{ctx, dest, *src, redactions, excludes, written_names};
    return walk.Walk(".", root, dest_rel, out);
  }();
  (void)src->Close();
  return err;
}

// The manifest is signed in memory and written as JSON, where invalid UTF-8 turns into U+FFFD: a
// text that would change on the way must change before it is signed.
std::string ValidText(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    base::AppendRune(out, r.Rune);
    s.remove_prefix(r.Size);
  }
  return out;
}

base::Error CheckRecordableRoot(const std::string& root) {
  const std::string form = Relativize(root);
  if (form.empty()) return {};
  for (std::string_view piece : base::Split(form, '/')) TV_TRY_ERR(ValidateManifestName(piece));
  return {};
}

// Creates snapshot_dir (never an existing one) with its missing parents, and flushes its parent so
// that the new entry survives a crash.
base::Error CreateSnapshotDir(const std::string& dir) {
  const std::string parent(fp::Dir(dir));
  TV_TRY_ERR(base::MkdirAll(parent, 0700));
  if (::mkdir(dir.c_str(), 0700) != 0) return base::PathError("mkdir", dir, errno);
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd fd, platform::OpenDirPath(parent));
  return platform::SyncFd(fd.get());
}

base::Result<Manifest> SnapshotInto(
    const base::Context& ctx, const std::vector<AgentRoots>& agents,
    const std::string& snapshot_dir, bool sign,
    const std::vector<std::vector<std::string>>& excludes,
    const std::vector<std::map<std::string, FileRedactionKind>>& redactions, SnapshotDest& dest) {
  Manifest manifest;
  manifest.CreatedAt = base::RealClock().Now().UTC();
  manifest.TorvelinVersion = std::string(version::kVersion);
  for (size_t i = 0; i < agents.size(); ++i) {
    const AgentRoots& agent = agents[i];
    if (ctx.Done()) return std::unexpected(ctx.Err());
    AgentManifest section;
    section.Name = agent.Name;
    Gathered gathered;
    std::vector<std::string> written_names = agent.WrittenNames;
    std::sort(written_names.begin(), written_names.end());
    for (const std::string& root : agent.Roots) {
      auto fail = [&](const base::Error& err) -> base::Result<Manifest> {
        // Over the verifier's limits the verifier's own refusal is the snapshot's error.
        if (base::Is(err, ErrManifestFileLimits)) return std::unexpected(err);
        return std::unexpected(base::Errorf("nativebackup: snapshot agent {} root {}: {}",
                                            base::Quote(agent.Name), base::Quote(root),
                                            base::W(err)));
      };
      auto abs = fp::Abs(root);
      if (!abs) return fail(abs.error());
      const std::string clean = fp::Clean(*abs);
      if (base::Error err = CheckRecordableRoot(clean)) return fail(err);
      section.SourceRoots.push_back(clean);
      const std::string form = Relativize(clean);
      const std::string dest_rel = form.empty() ? agent.Name : agent.Name + "/" + form;
      if (base::Error err = CopyTree(ctx, dest, clean, dest_rel, redactions[i], excludes[i],
                                     written_names, gathered)) {
        return fail(err);
      }
    }
    section.Roots = std::move(gathered.Files);
    section.Skipped = std::move(gathered.Skipped);
    for (SkippedFile& skipped : section.Skipped) skipped.Reason = ValidText(skipped.Reason);
    auto by_path = [](const auto& a, const auto& b) { return a.Path < b.Path; };
    std::sort(section.Roots.begin(), section.Roots.end(), by_path);
    std::sort(section.Skipped.begin(), section.Skipped.end(), by_path);
    std::sort(section.SourceRoots.begin(), section.SourceRoots.end());
    manifest.Agents.push_back(std::move(section));
  }
  if (sign) {
    manifest.SchemaVersion = kManifestSchemaVersion;
    TV_TRY(SignDefaultManifest(manifest, snapshot_dir));
  }
  TV_TRY(CheckManifestWritable(manifest));
  TV_TRY(dest.SyncDirs());
  TV_TRY(WriteManifest(snapshot_dir, manifest));
  return manifest;
}

}  // namespace

base::Error CheckManifestWritable(const Manifest& manifest) {
  if (auto valid = ValidateManifestStructure(manifest); !valid) return valid.error();
  TV_ASSIGN_OR_RETURN_ERR(std::string encoded, EncodeManifestFile(manifest));
  if (static_cast<std::int64_t>(encoded.size()) > kMaxManifestBytes)
    return ErrManifestLimitExceeded;
  return {};
}

base::Context WithCopyHooks(const base::Context& ctx, const CopyHooks& hooks) {
  return base::WithValue(ctx, kCopyHooksKey, hooks);
}

base::Result<Manifest> SnapshotContext(const base::Context& ctx,
                                       const std::vector<AgentRoots>& agents,
                                       const std::string& snapshot_dir, bool sign) {
  if (snapshot_dir.empty()) return std::unexpected(base::NewError("nativebackup: empty destDir"));
  if (ctx.Done()) return std::unexpected(ctx.Err());
  std::vector<std::vector<std::string>> excludes;
  std::vector<std::map<std::string, FileRedactionKind>> redactions;
  for (const AgentRoots& agent : agents) {
    auto ex = ValidateExcludePaths(agent.Roots, agent.ExcludePaths);
    if (!ex) {
      return std::unexpected(base::Errorf("nativebackup: snapshot agent {} exclusions: {}",
                                          base::Quote(agent.Name), base::W(ex.error())));
    }
    auto red = ValidateRedactionPaths(agent.Roots, agent.RedactFiles);
    if (!red) {
      return std::unexpected(base::Errorf("nativebackup: snapshot agent {} redactions: {}",
                                          base::Quote(agent.Name), base::W(red.error())));
    }
    excludes.push_back(std::move(*ex));
    redactions.push_back(std::move(*red));
  }
  auto abs = fp::Abs(snapshot_dir);
  if (!abs) {
    return std::unexpected(
        base::Errorf("nativebackup: create dest {}: {}", snapshot_dir, base::W(abs.error())));
  }
  const std::string dir = fp::Clean(*abs);
  if (base::Error err = CreateSnapshotDir(dir)) {
    return std::unexpected(
        base::Errorf("nativebackup: create dest {}: {}", snapshot_dir, base::W(err)));
  }
  auto root = privatefs::OpenNativeRoot(dir, kDestPolicy);
  if (!root) {
    return std::unexpected(
        base::Errorf("nativebackup: create dest {}: {}", snapshot_dir, base::W(root.error())));
  }
  SnapshotDest dest(std::move(*root), dir);
  auto out = SnapshotInto(ctx, agents, dir, sign, excludes, redactions, dest);
  (void)dest.Close();
  return out;
}

base::Result<Manifest> SnapshotContextAuthenticated(const base::Context& ctx,
                                                    const std::vector<AgentRoots>& agents,
                                                    const std::string& snapshot_dir) {
  return SnapshotContext(ctx, agents, snapshot_dir, /*sign=*/true);
}

base::Result<Manifest> SnapshotAuthenticated(const std::vector<AgentRoots>& agents,
                                             const std::string& snapshot_dir) {
  return SnapshotContext(base::Background(), agents, snapshot_dir, /*sign=*/true);
}

}  // namespace torvelin::nativebackup
