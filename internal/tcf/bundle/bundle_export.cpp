// Bundle: the bundle writer.
//
// Three steps. Plan: every member's body is copied once from its source into a private spool file
// (torvelin-bundle-plan-<random>/entries.spool under the temporary folder) and hashed on the way
// in; the plan keeps, per member, its name, size, mode, time and the body's offset in the spool.
// Meta: meta.json is built from the counts and digests. Replay: meta.json and then every planned
// member, in plan order, go through a tar writer and a gzip stream into the sink. Nothing reaches
// the sink before the plan is complete, and the spool is removed on every path.
//
// Two consistency rules keep every bundle restorable by this system's own restore:
//   - Each planned header is judged by the restore's member checker as it is planned, and the
//     whole header sequence, meta.json first, once more before anything is written. Files of the
//     store trees whose names the checker refuses (crash-left temporary files, "*.torn-*" copies,
//     editor leftovers) are not store content and are left out; any other refusal (a size or
//     count limit, a blob or secret with a refused name) fails the export.
//   - An artifact's record and its live log are copied together while a shared flock on the log
//     is held. Appends hold the exclusive flock from their parent check until the record is
//     written, so the pair is always one state: the record's head is the log's last event (a
//     record that a crash left behind its log is brought up to the log before it is copied). The
//     log's body is planned at its place in the events tree. The per-kind artifact counts are the
//     records actually planned, so a record created or removed during the export cannot make
//     counts and members disagree.

#include "internal/tcf/bundle/bundle_export.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/anonymize/scrub.h"
#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/blobstore/blob_store.h"
#include "internal/filelock/lock.h"
#include "internal/platform/dir_fd.h"
#include "internal/privatefs/root.h"
#include "internal/safepath/safepath.h"
#include "internal/securewire/errors.h"
#include "internal/targz/gzip.h"
#include "internal/tcf/bundle/archive_library.h"
#include "internal/tcf/core/store.h"

namespace torvelin::tcf {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

namespace {

constexpr size_t kCopyChunk = 256 * 1024;
constexpr char kSpoolName[] = "entries.spool";
constexpr char kSecretsPrefix[] = "secrets";
constexpr std::string_view kStoreTrees[] = {"tcf", "events", "eventTags", "branches"};

const Error ErrShortBody = base::NewError("unexpected EOF");
const Error ErrLongBody = base::NewError("tar: write too long");

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t pos = s.find('/');
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

std::string ArtifactKey(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += '/';
  key += id;
  return key;
}

// ---- The scratch spool
// ---------------------------------------------------------------------------

// A private directory under the temporary folder holding one file that member bodies are appended
// to. The directory and its content are removed by the destructor.
class Spool {
 public:
  Spool() = default;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() {
    if (file_.IsOpen()) (void)file_.Close();
    if (root_) {
      (void)root_->RemoveRegular(kSpoolName);
      (void)root_->Close();
    }
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  Error Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    Error mkdir_err;
    for (int attempt = 0; attempt < 16 && dir_.empty(); ++attempt) {
      auto suffix = base::RandomHex(12);
      if (!suffix) return Errorf("tcf: create private bundle plan: {}", W(suffix.error()));
      std::string path = base::filepath::Join({base_dir, "torvelin-bundle-plan-" + *suffix});
      if (::mkdir(path.c_str(), 0700) == 0) {
        dir_ = std::move(path);
      } else if (errno != EEXIST) {
        return Errorf("tcf: create private bundle plan: {}",
                      W(base::PathError("mkdir", path, errno)));
      } else {
        mkdir_err = base::PathError("mkdir", path, EEXIST);
      }
    }
    if (dir_.empty()) return Errorf("tcf: create private bundle plan: {}", W(mkdir_err));
    auto root =
        privatefs::OpenRoot(dir_, privatefs::DirPolicy{privatefs::kDirPrivate, false, false});
    if (!root) return Errorf("tcf: create private bundle plan: {}", W(root.error()));
    root_ = std::move(*root);
    auto file = root_->CreateExclusive(kSpoolName);
    if (!file) return Errorf("tcf: create bundle plan: {}", W(file.error()));
    file_ = std::move(*file);
    return {};
  }

  platform::File& SpoolFile() { return file_; }
  std::int64_t end() const { return end_; }
  Error Append(std::string_view data) {
    TV_TRY_ERR(file_.Write(data));
    end_ += static_cast<std::int64_t>(data.size());
    return {};
  }

 private:
  std::string dir_;
  std::optional<privatefs::Root> root_;
  platform::File file_;
  std::int64_t end_ = 0;
};

// ---- The output: tar over gzip over the sink
// -----------------------------------------------------

la_ssize_t TarToGzip(struct archive* a, void* ctx, const void* buf, size_t n) {
  auto* gz = static_cast<targz::GzipWriter*>(ctx);
  if (Error err = gz->Write(std::string_view(static_cast<const char*>(buf), n))) {
    // Only a tar writer that loaded libarchive calls back here.
    (*Archive())->SetError(a, EIO, "%s", err.Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// Makes the calling thread's character type UTF-8 while it lives. Member names are UTF-8, and
// libarchive converts names through the current locale; under the "C" locale a name with a
// non-ASCII character could not be converted for the PAX header.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype() : loc_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (loc_ != static_cast<locale_t>(nullptr)) old_ = uselocale(loc_);
  }
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;
  ~ScopedUtf8Ctype() {
    if (loc_ != static_cast<locale_t>(nullptr)) {
      uselocale(old_);
      freelocale(loc_);
    }
  }

 private:
  locale_t loc_;
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// A POSIX tar writer (ustar headers, PAX extended headers where a member needs them) whose end
// marker is not padded to a record size.
class TarOut {
 public:
  explicit TarOut(platform::Writer& sink) : gz_(sink) {}
  TarOut(const TarOut&) = delete;
  TarOut& operator=(const TarOut&) = delete;
  ~TarOut() {
    // Freeing an archive that was not closed would write its end marker: after a failure nothing
    // more goes to the sink.
    if (!closed_) gz_.Fail(base::NewError("tcf: bundle writer abandoned"));
    if (a_ != nullptr) (void)lib_->WriteFree(a_);
    if (entry_ != nullptr) lib_->EntryFree(entry_);
  }

  Error Open() {
    base::Result<const ArchiveLibrary*> lib = Archive();
    if (!lib) return lib.error();
    lib_ = *lib;
    TV_TRY_ERR(gz_.Start());
    a_ = lib_->WriteNew();
    entry_ = lib_->EntryNew();
    if (a_ == nullptr || entry_ == nullptr) return base::NewError("tcf: tar writer: out of memory");
    if (lib_->WriteSetFormatPaxRestricted(a_) != ARCHIVE_OK ||
        lib_->WriteAddFilterNone(a_) != ARCHIVE_OK ||
        lib_->WriteSetBytesPerBlock(a_, 64 * 1024) != ARCHIVE_OK ||
        lib_->WriteSetBytesInLastBlock(a_, 1) != ARCHIVE_OK ||
        lib_->WriteOpen2(a_, &gz_, nullptr, TarToGzip, nullptr, nullptr) != ARCHIVE_OK) {
      return Failure();
    }
    return {};
  }

  // A regular member (perm 0600 for every file this writer makes) or a directory member.
  Error Header(std::string_view name, std::int64_t size, mode_t perm, std::int64_t mtime,
               bool dir) {
    ScopedUtf8Ctype utf8;
    lib_->EntryClear(entry_);
    std::string path(name);
    if (dir) path += '/';
    lib_->EntrySetPathnameUtf8(entry_, path.c_str());
    if (lib_->EntryPathname(entry_) == nullptr) {
      return Errorf("tar: member name {} cannot be encoded", base::Quote(path));
    }
    lib_->EntrySetFiletype(entry_, dir ? AE_IFDIR : AE_IFREG);
    lib_->EntrySetPerm(entry_, perm);
    lib_->EntrySetSize(entry_, dir ? 0 : size);
    lib_->EntrySetMtime(entry_, static_cast<time_t>(mtime), 0);
    if (lib_->WriteHeader(a_, entry_) < ARCHIVE_WARN) return Failure();
    return {};
  }

  Error Data(std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = lib_->WriteData(a_, data.data(), data.size());
      if (n <= 0) return Failure();
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Ends the archive (end-of-archive marker), then the gzip stream (trailer).
  Error Close() {
    closed_ = true;
    if (lib_->WriteClose(a_) != ARCHIVE_OK) return Failure();
    return gz_.Finish();
  }

 private:
  Error Failure() {
    if (gz_.Err()) return gz_.Err();
    const char* msg = a_ != nullptr ? lib_->ErrorString(a_) : nullptr;
    return base::NewError(msg != nullptr ? std::string("tar: ") + msg : "tar: write failed");
  }

  targz::GzipWriter gz_;
  const ArchiveLibrary* lib_ = nullptr;
  struct archive* a_ = nullptr;
  struct archive_entry* entry_ = nullptr;
  bool closed_ = false;
};

// ---- Secrets
// -------------------------------------------------------------------------------------

// The two members of a named secret's metadata that the export reads.
struct SecretSyncMeta {
  std::string Name;
  bool SyncEnabled = false;

  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("name", &SecretSyncMeta::Name),
                      Field("syncEnabled", &SecretSyncMeta::SyncEnabled)};
  }
};

// Reads an open file to its end, failing beyond limit bytes.
Result<std::string> ReadBounded(platform::File& file, std::int64_t limit) {
  TV_ASSIGN_OR_RETURN(std::string out, platform::ReadLimited(file, limit));
  if (static_cast<std::int64_t>(out.size()) > limit) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return out;
}

// ---- The exporter
// --------------------------------------------------------------------------------

struct PlanEntry {
  std::string Name;  // member name; a directory's without its trailing "/"
  std::int64_t Size = 0;
  std::int64_t Offset = 0;  // of the body in the spool
  std::int64_t Mtime = 0;   // Unix seconds
  mode_t Perm = 0600;
  bool Dir = false;
};

class Exporter {
 public:
  Exporter(Store& store, const BundleOpts& opts)
      : store_(store), opts_(opts), limits_(DefaultBundleLimits()), checker_(limits_) {}

  Error Run(platform::Writer& sink);

 private:
  Error CountAndSelect();
  Error PlanStoreTrees();
  Error PlanStoreNode(const std::string& rel, const platform::FileInfo& info);
  Error PlanRecordWithLog(const std::string& rel, const platform::FileInfo& info,
                          const ArtifactRef& ref);
  Error PlanBlobs();
  Result<std::vector<std::string>> CollectBlobHashes();
  Error PlanSecrets();
  Result<std::set<std::string, std::less<>>> LoadSyncEnabledNames(int secrets_fd);
  Error WriteBundle(platform::Writer& sink);

  // Judges a header of the plan with the restore's member checker.
  Error Admit(const std::string& name, std::int64_t size, bool dir);
  // writeTarFileFromPath: the walked node must be a regular file that the open handle still
  // names; its body is spooled.
  Result<PlanEntry> SpoolFromPath(int dirfd, const std::string& rel, const std::string& name,
                                  const platform::FileInfo& walked, bool store_file);
  // Spools an open file's body with the size of its status (scrubbed for a store file of an
  // anonymised export).
  Result<PlanEntry> SpoolOpenFile(platform::File& file, const std::string& name, bool store_file);
  // writeTarReader: at most size + 1 bytes of src; fewer or more than size fails.
  Result<PlanEntry> SpoolReader(const std::string& name, platform::Reader& src, std::int64_t size);
  Result<PlanEntry> SpoolBytes(const std::string& name, std::string_view data);
  void Add(PlanEntry entry) { plan_.push_back(std::move(entry)); }

  Store& store_;
  const BundleOpts& opts_;
  BundleLimits limits_;
  BundlePathValidator checker_;
  Spool spool_;
  platform::UniqueFd root_fd_;  // the store root; invalid when it does not exist
  std::optional<std::set<std::string, std::less<>>> include_;
  std::map<std::string, std::int64_t> counts_;
  std::vector<PlanEntry> plan_;
  std::map<std::string, std::string> hashes_;
  std::int64_t total_ = 0;
  // Live logs spooled together with their records, waiting for their place in the events tree.
  std::map<std::string, PlanEntry, std::less<>> logs_ahead_;
};

bool IncludeArtifact(const Artifact& a, const BundleOpts& opts) {
  if (!opts.ScopeFilter.empty() && a.Scope != opts.ScopeFilter) return false;
  if (!opts.ProjectFilter.empty()) {
    if (!a.Project || a.Project->ID.empty()) return false;
    if (std::find(opts.ProjectFilter.begin(), opts.ProjectFilter.end(), a.Project->ID) ==
        opts.ProjectFilter.end()) {
      return false;
    }
  }
  if (!opts.PendingIDs.empty() && a.Project && opts.PendingIDs.contains(a.Project->ID)) {
    return false;
  }
  return true;
}

// A member name the restore could accept at all (its name rules and one of its file shapes).
bool RestorableFileName(std::string_view name) {
  return !safepath::ValidateArchiveName(name) && AllowedBundleFile(name);
}

Error Exporter::Admit(const std::string& name, std::int64_t size, bool dir) {
  BundleTarHeader header{name, dir ? '5' : '0', dir ? 0 : size};
  if (dir) header.Name += '/';
  if (Error err = checker_.ValidateHeader(&header)) {
    return Errorf("tcf: bundle member {} would not restore: {}", base::Quote(name), W(err));
  }
  return {};
}

Error Exporter::Run(platform::Writer& sink) {
  if (opts_.Anonymize && !opts_.SecretsRoot.empty()) {
    return base::NewError("tcf: BundleOpts.Anonymize and SecretsRoot are mutually exclusive");
  }
  TV_TRY_ERR(CountAndSelect());
  TV_TRY_ERR(spool_.Create());
  // meta.json comes first; its size is judged again once it is known.
  TV_TRY_ERR(Admit(kBundleMetaName, 0, false));
  TV_TRY_ERR(PlanStoreTrees());
  if (!opts_.Anonymize) TV_TRY_ERR(PlanBlobs());
  if (!opts_.SecretsRoot.empty()) TV_TRY_ERR(PlanSecrets());
  return WriteBundle(sink);
}

// Every kind is listed, filters or not: a record that does not read ends the export here rather
// than travel into a bundle. The counts themselves are those of the records planned.
Error Exporter::CountAndSelect() {
  if (opts_.HasFilters()) include_.emplace();
  for (std::string_view kind : kAllKinds) {
    counts_[std::string(kind)] = 0;
    auto records = store_.ListArtifacts(kind);
    if (!records) return Errorf("tcf: bundle list {}: {}", kind, W(records.error()));
    if (!include_) continue;
    for (const Artifact& a : *records) {
      if (IncludeArtifact(a, opts_)) include_->insert(ArtifactKey(kind, a.ArtifactID));
    }
  }
  return {};
}

// Depth first below rel (a directory below dirfd), names in ascending byte order, no link
// followed; a directory is visited before its content. A node that vanishes between the listing
// and its status is no longer part of the tree and is passed over.
Error WalkBeneath(
    int dirfd, const std::string& rel,
    const std::function<Error(const std::string&, const platform::FileInfo&)>& visit) {
  std::vector<std::string> names;
  {
    auto dir = platform::OpenBeneath(dirfd, rel, O_RDONLY | O_DIRECTORY);
    if (!dir) return dir.error();
    platform::DirListing listing = platform::ReadDirFd(dir->get());
    if (listing.Err) return listing.Err;
    names.reserve(listing.Entries.size());
    for (auto& e : listing.Entries) names.push_back(std::move(e.Name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child = rel == "." ? name : rel + "/" + name;
    auto info = platform::StatBeneath(dirfd, child);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return info.error();
    }
    TV_TRY_ERR(visit(child, *info));
    if (info->IsDir()) TV_TRY_ERR(WalkBeneath(dirfd, child, visit));
  }
  return {};
}

Error Exporter::PlanStoreTrees() {
  auto root = platform::OpenDirPath(store_.Root());
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return {};
    return root.error();
  }
  root_fd_ = std::move(*root);
  for (std::string_view tree : kStoreTrees) {
    const std::string tree_rel(tree);
    const std::string tree_path = base::filepath::Join({store_.Root(), tree});
    auto info = platform::StatBeneath(root_fd_.get(), tree_rel);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return Errorf("tcf: stat {}: {}", tree_path, W(info.error()));
    }
    if (!info->IsDir()) return Errorf("tcf: {} is not a directory", tree_path);
    TV_TRY_ERR(WalkBeneath(root_fd_.get(), tree_rel,
                           [this](const std::string& rel, const platform::FileInfo& node) {
                             return PlanStoreNode(rel, node);
                           }));
    if (tree == "events" && !logs_ahead_.empty()) {
      // Logs whose file left the tree after their record was copied: still the record's state.
      for (auto& [name, entry] : logs_ahead_) Add(std::move(entry));
      logs_ahead_.clear();
    }
  }
  return {};
}

Error Exporter::PlanStoreNode(const std::string& rel, const platform::FileInfo& info) {
  if (info.IsDir()) return {};
  // The store itself only writes restorable names; anything else is a stray file.
  if (!RestorableFileName(rel)) return {};
  std::optional<ArtifactRef> ref = ParseArchivePath(rel);
  if (include_ && ref && !include_->contains(ArtifactKey(ref->Kind, ref->ID))) return {};
  if (auto ahead = logs_ahead_.find(rel); ahead != logs_ahead_.end()) {
    Add(std::move(ahead->second));
    logs_ahead_.erase(ahead);
    return {};
  }
  if (ref && rel.starts_with("tcf/")) return PlanRecordWithLog(rel, info, *ref);
  TV_ASSIGN_OR_RETURN_ERR(PlanEntry entry, SpoolFromPath(root_fd_.get(), rel, rel, info, true));
  Add(std::move(entry));
  return {};
}

Error Exporter::PlanRecordWithLog(const std::string& rel, const platform::FileInfo& info,
                                  const ArtifactRef& ref) {
  const std::string log_rel = EventsRel(ref.Kind, ref.ID);
  // The log is opened and share-locked first when it is a plain file; anything else is left to
  // the events tree's walk, which refuses it there.
  platform::File log;
  if (auto walked = platform::StatBeneath(root_fd_.get(), log_rel); walked && walked->IsRegular()) {
    auto fd = platform::OpenBeneath(root_fd_.get(), log_rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd) {
      platform::File f(std::move(*fd), log_rel);
      auto opened = f.Stat();
      if (opened && opened->IsRegular() && opened->SameNode(*walked) &&
          !platform::ClearNonblock(f.Fd())) {
        log = std::move(f);
      }
    }
  }
  platform::FileInfo record_info = info;
  std::int64_t whole_lines = -1;  // where a torn last line starts, when there is one
  if (log.IsOpen()) {
    if (Error err = filelock::LockFd(log.Fd(), LOCK_SH, store_.EventLogLockTimeout)) {
      return Errorf("tcf: lock events file: {}", W(err));
    }
    // A record left behind its log by a crash would make the bundle unrestorable (head
    // mismatch); it is brought up to the log first. No append runs while the shared lock is held.
    // A log too large to restore is refused by the member check, unread.
    TV_ASSIGN_OR_RETURN_ERR(platform::FileInfo log_info, log.Stat());
    if (log_info.Size <= limits_.MaxEntryBytes) {
      TV_TRY_ERR(store_.ReconcileRecordWithLog(ref.Kind, ref.ID, log));
      TV_ASSIGN_OR_RETURN_ERR(record_info, platform::StatBeneath(root_fd_.get(), rel));
      // A last line cut short by a crash is no event: the bundle holds the log without it.
      TV_ASSIGN_OR_RETURN_ERR(std::int64_t complete, CompleteLogSize(log, log_info.Size));
      if (complete < log_info.Size) whole_lines = complete;
    }
  }
  TV_ASSIGN_OR_RETURN_ERR(PlanEntry record,
                          SpoolFromPath(root_fd_.get(), rel, rel, record_info, true));
  Add(std::move(record));
  counts_[ref.Kind] += 1;
  if (!log.IsOpen()) return {};
  Result<PlanEntry> body = std::unexpected(Error());
  if (whole_lines >= 0 && !opts_.Anonymize) {
    RangeReader lines(log, 0, whole_lines);
    body = SpoolReader(log_rel, lines, whole_lines);
  } else {
    body = SpoolOpenFile(log, log_rel, true);
  }
  Error close_err = log.Close();  // releases the lock
  if (!body) return body.error();
  if (close_err) return close_err;
  logs_ahead_.emplace(log_rel, std::move(*body));
  return {};
}

Result<PlanEntry> Exporter::SpoolFromPath(int dirfd, const std::string& rel,
                                          const std::string& name, const platform::FileInfo& walked,
                                          bool store_file) {
  const bool scrub = store_file && opts_.Anonymize;
  if (!walked.IsRegular()) {
    if (scrub) return std::unexpected(securewire::ErrUnsafeFilesystemNode);
    return std::unexpected(
        Errorf("tcf: unsafe bundle producer node: {}", W(securewire::ErrUnsafeFilesystemNode)));
  }
  // Non-blocking, so that a pipe swapped in after the walk cannot stall the open.
  TV_ASSIGN_OR_RETURN(platform::UniqueFd fd,
                      platform::OpenBeneath(dirfd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  platform::File file(std::move(fd), rel);
  auto opened = file.Stat();
  if (!opened || !opened->IsRegular() || !opened->SameNode(walked)) {
    return std::unexpected(Errorf("tcf: bundle producer identity changed: {}",
                                  W(securewire::ErrUnsafeFilesystemNode)));
  }
  TV_TRY(platform::ClearNonblock(file.Fd()));
  auto entry = SpoolOpenFile(file, name, store_file);
  Error close_err = file.Close();
  if (!entry) return entry;
  if (close_err) return std::unexpected(close_err);
  return entry;
}

Result<PlanEntry> Exporter::SpoolOpenFile(platform::File& file, const std::string& name,
                                          bool store_file) {
  TV_ASSIGN_OR_RETURN(platform::FileInfo info, file.Stat());
  if (!(store_file && opts_.Anonymize)) return SpoolReader(name, file, info.Size);
  // An anonymised store file is scrubbed whole, so it is bounded first by the restore's limit.
  if (info.Size > limits_.MaxEntryBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  TV_ASSIGN_OR_RETURN(std::string data, ReadBounded(file, limits_.MaxEntryBytes));
  anonymize::ScrubResult scrubbed = anonymize::Scrub(data, opts_.AnonymizeHomeDir, true, true);
  return SpoolBytes(name, scrubbed.Data);
}

Result<PlanEntry> Exporter::SpoolReader(const std::string& name, platform::Reader& src,
                                        std::int64_t size) {
  if (size < 0) return std::unexpected(securewire::ErrResourceLimitExceeded);
  TV_TRY(Admit(name, size, false));
  PlanEntry entry{name, size, spool_.end(), std::time(nullptr), 0600, false};
  base::Sha256 sha;
  std::string buf(kCopyChunk, '\0');
  std::int64_t copied = 0;
  for (;;) {
    // Never ask for more than one byte past the expected end: that byte alone shows growth.
    std::int64_t want =
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size + 1 - copied);
    if (want <= 0) break;
    auto n = src.Read(std::span<char>(buf.data(), static_cast<size_t>(want)));
    if (!n) return std::unexpected(Errorf("tcf: tar body {}: {}", name, W(n.error())));
    if (*n == 0) break;
    copied += static_cast<std::int64_t>(*n);
    if (copied > size) {
      return std::unexpected(Errorf("tcf: tar body {}: {}", name, W(ErrLongBody)));
    }
    std::string_view chunk(buf.data(), *n);
    sha.Update(chunk);
    if (Error err = spool_.Append(chunk)) {
      return std::unexpected(Errorf("tcf: tar body {}: {}", name, W(err)));
    }
  }
  if (copied < size) return std::unexpected(Errorf("tcf: tar body {}: {}", name, W(ErrShortBody)));
  hashes_[name] = base::HexEncode(sha.Finish());
  total_ += size;
  return entry;
}

Result<PlanEntry> Exporter::SpoolBytes(const std::string& name, std::string_view data) {
  platform::StringReader reader(data);
  return SpoolReader(name, reader, static_cast<std::int64_t>(data.size()));
}

// ---- Blobs
// ---------------------------------------------------------------------------------------

Result<std::vector<std::string>> Exporter::CollectBlobHashes() {
  auto records = store_.ListArtifacts(kKindConversation);
  if (!records) {
    return std::unexpected(
        Errorf("tcf: bundle list conversations for blobs: {}", W(records.error())));
  }
  std::set<std::string> live;
  for (const Artifact& a : *records) {
    if (include_ && !include_->contains(ArtifactKey(kKindConversation, a.ArtifactID))) continue;
    auto events = store_.ReadEventsIncludingCompacted(kKindConversation, a.ArtifactID);
    if (!events) {
      return std::unexpected(
          Errorf("tcf: bundle read events {}: {}", a.ArtifactID, W(events.error())));
    }
    // Whether each hash's latest mention in log order carries eviction information.
    std::map<std::string, bool> evicted;
    for (const Event& ev : *events) {
      if (!IsPayloadBearing(ev)) continue;
      ConversationPayload payload;
      if (base::DecodeJson(ev.Payload.Bytes, &payload)) continue;
      for (const Attachment& att : payload.Attachments) {
        if (!att.ContentHash.empty()) evicted[att.ContentHash] = att.IsEvicted();
      }
    }
    for (const auto& [hash, is_evicted] : evicted) {
      if (!is_evicted) live.insert(hash);
    }
  }
  return std::vector<std::string>(live.begin(), live.end());
}

Error Exporter::PlanBlobs() {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<std::string> hashes, CollectBlobHashes());
  const blobstore::Store blobs{store_.BlobsDir()};
  for (const std::string& hash : hashes) {
    const std::string name = BlobArchivePath(blobs.Root, hash);
    if (!blobstore::IsBlobName(hash) || !root_fd_.Valid()) {
      auto missing = blobs.Open(hash);  // the blob store's own "not found" for this hash
      Error cause = missing ? base::ErrNotExist : missing.error();
      return Errorf("tcf: bundle attachment blob {}: {}", hash, W(cause));
    }
    // Opened below the store root without following links, like every other store file.
    auto fd = platform::OpenBeneath(root_fd_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return Errorf("tcf: bundle attachment blob {}: {}", hash, W(fd.error()));
    platform::File file(std::move(*fd), blobs.Path(hash));
    auto info = file.Stat();
    if (!info) return Errorf("tcf: bundle stat attachment blob {}: {}", hash, W(info.error()));
    if (!info->IsRegular()) {
      return Errorf("tcf: bundle stat attachment blob {}: not a regular file", hash);
    }
    TV_TRY_ERR(platform::ClearNonblock(file.Fd()));
    auto entry = SpoolReader(name, file, info->Size);
    Error close_err = file.Close();
    if (!entry) return entry.error();
    if (close_err) return close_err;
    Add(std::move(*entry));
  }
  return {};
}

// ---- Secrets
// -------------------------------------------------------------------------------------

Result<std::set<std::string, std::less<>>> Exporter::LoadSyncEnabledNames(int secrets_fd) {
  std::set<std::string, std::less<>> enabled;
  auto dir = platform::OpenBeneath(secrets_fd, ".meta", O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (base::Is(dir.error(), base::ErrNotExist)) return enabled;
    return std::unexpected(dir.error());
  }
  platform::DirListing listing = platform::ReadDirFd(dir->get());
  if (listing.Err) return std::unexpected(listing.Err);
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory || !e.Name.ends_with(".json")) continue;
    const std::string rel = ".meta/" + e.Name;
    auto fd = platform::OpenBeneath(secrets_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd)
      return std::unexpected(Errorf("tcf: bundle read secret metadata {}: {}", rel, W(fd.error())));
    platform::File file(std::move(*fd), rel);
    auto data = ReadBounded(file, limits_.MaxSecretBytes);
    (void)file.Close();
    if (!data) {
      return std::unexpected(
          Errorf("tcf: bundle read secret metadata {}: {}", rel, W(data.error())));
    }
    SecretSyncMeta meta;
    if (base::DecodeJson(*data, &meta)) continue;  // not a metadata record: no flag
    if (!meta.SyncEnabled) continue;
    enabled.insert(meta.Name.empty() ? e.Name.substr(0, e.Name.size() - 5) : meta.Name);
  }
  return enabled;
}

Error Exporter::PlanSecrets() {
  const std::string& root = opts_.SecretsRoot;
  auto info = platform::Lstat(root);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return {};
    return Errorf("tcf: stat {}: {}", root, W(info.error()));
  }
  if (!info->IsDir()) return Errorf("tcf: {} is not a directory", root);
  TV_ASSIGN_OR_RETURN_ERR(platform::UniqueFd secrets_fd, platform::OpenDirPath(root));
  const int fd = secrets_fd.get();

  if (!opts_.RespectSyncFlags) {
    return WalkBeneath(fd, ".", [&](const std::string& rel, const platform::FileInfo& node) {
      if (node.IsDir()) return Error();
      auto entry = SpoolFromPath(fd, rel, std::string(kSecretsPrefix) + "/" + rel, node, false);
      if (!entry) return entry.error();
      Add(std::move(*entry));
      return Error();
    });
  }

  TV_ASSIGN_OR_RETURN_ERR(auto enabled, LoadSyncEnabledNames(fd));
  return WalkBeneath(fd, ".", [&](const std::string& rel, const platform::FileInfo& node) {
    const std::string name = std::string(kSecretsPrefix) + "/" + rel;
    if (node.IsDir()) {
      TV_TRY_ERR(Admit(name, 0, true));
      Add(PlanEntry{name, 0, 0, node.ModTime().UnixSeconds(), node.Perm() & 0777, true});
      return Error();
    }
    if (rel.starts_with(".meta/")) {
      std::string_view secret = std::string_view(rel).substr(6);
      if (secret.ends_with(".json")) secret.remove_suffix(5);
      if (!enabled.contains(secret)) return Error();
    } else if (rel.find('/') == std::string::npos && !enabled.contains(rel)) {
      return Error();  // a named secret whose sync flag is off
    }
    auto entry = SpoolFromPath(fd, rel, name, node, false);
    if (!entry) return entry.error();
    Add(std::move(*entry));
    return Error();
  });
}

// ---- Meta and replay
// -----------------------------------------------------------------------------

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
  return std::string(buf);
}

Error Exporter::WriteBundle(platform::Writer& sink) {
  BundleMeta meta;
  meta.BundleVersion = kBundleVersion;
  meta.CreatedAt = base::RealClock().Now().UTC();
  meta.TorvelinVersion = opts_.TorvelinVersion;
  meta.ArtifactCounts = counts_;
  meta.IncludesSecrets = !opts_.SecretsRoot.empty();
  meta.Anonymized = opts_.Anonymize;
  meta.Hostname = Hostname();
  meta.TotalBytes = total_;
  meta.Hashes = std::move(hashes_);
  auto encoded = base::EncodeJson(meta, base::JsonWriteOptions{true, true});
  if (!encoded) return Errorf("tcf: marshal bundle meta: {}", W(encoded.error()));

  // The whole header sequence as the restore will see it, meta.json first with its real size.
  BundlePathValidator final_check(limits_);
  BundleTarHeader meta_header{kBundleMetaName, '0', static_cast<std::int64_t>(encoded->size())};
  if (Error err = final_check.ValidateHeader(&meta_header)) {
    return Errorf("tcf: bundle member {} would not restore: {}", base::Quote(kBundleMetaName),
                  W(err));
  }
  for (const PlanEntry& e : plan_) {
    BundleTarHeader h{e.Dir ? e.Name + "/" : e.Name, e.Dir ? '5' : '0', e.Size};
    if (Error err = final_check.ValidateHeader(&h)) {
      return Errorf("tcf: bundle member {} would not restore: {}", base::Quote(e.Name), W(err));
    }
  }

  TarOut out(sink);
  TV_TRY_ERR(out.Open());
  if (Error err = out.Header(kBundleMetaName, static_cast<std::int64_t>(encoded->size()), 0600,
                             std::time(nullptr), false)) {
    return Errorf("tcf: tar header {}: {}", kBundleMetaName, W(err));
  }
  if (Error err = out.Data(*encoded))
    return Errorf("tcf: tar body {}: {}", kBundleMetaName, W(err));

  auto replay_failed = [](const Error& err) {
    return Errorf("tcf: replay bundle bodies: {}", W(err));
  };
  const int spool_fd = spool_.SpoolFile().Fd();
  std::string buf(kCopyChunk, '\0');
  for (const PlanEntry& e : plan_) {
    if (Error err = out.Header(e.Name, e.Size, e.Perm, e.Mtime, e.Dir)) return replay_failed(err);
    if (e.Dir) continue;
    std::int64_t done = 0;
    while (done < e.Size) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(kCopyChunk, e.Size - done));
      ssize_t n = ::pread(spool_fd, buf.data(), want, e.Offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return replay_failed(base::PathError("read", spool_.SpoolFile().Name(), errno));
      if (n == 0) return replay_failed(ErrShortBody);
      if (Error err = out.Data(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        return replay_failed(err);
      }
      done += n;
    }
  }
  return out.Close();
}

}  // namespace

// ---- Package functions
// ---------------------------------------------------------------------------

std::optional<ArtifactRef> ParseArchivePath(std::string_view path) {
  std::vector<std::string_view> parts = SplitSlash(path);
  std::string_view suffix;
  size_t kind_at = 1;
  if (parts.size() == 3 && parts[0] == "tcf") {
    suffix = ".json";
  } else if (parts.size() == 3 && parts[0] == "events") {
    suffix = ".jsonl";
  } else if (parts.size() == 4 && parts[0] == "events" && parts[1] == ".compacted") {
    suffix = ".jsonl.gz";
    kind_at = 2;
  } else if (parts.size() == 3 && (parts[0] == "eventTags" || parts[0] == "branches")) {
    suffix = ".json";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> kind = KindFromDir(parts[kind_at]);
  std::string_view leaf = parts.back();
  if (!kind || !leaf.ends_with(suffix) || leaf.size() == suffix.size()) return std::nullopt;
  leaf.remove_suffix(suffix.size());
  return ArtifactRef{std::move(*kind), std::string(leaf)};
}

std::string BlobArchivePath(std::string_view blobs_dir, std::string_view hash) {
  const blobstore::Store blobs{std::string(blobs_dir)};
  auto rel = base::filepath::Rel(blobs_dir, blobs.Path(hash));
  if (!rel) return "blobs/" + std::string(hash);
  return "blobs/" + *rel;
}

std::int64_t DryRunResult::TotalAdds() const {
  std::int64_t total = 0;
  for (const auto& [kind, k] : ByKind) total += k.Adds;
  return total;
}

std::int64_t DryRunResult::TotalCollisions() const {
  std::int64_t total = 0;
  for (const auto& [kind, k] : ByKind) total += static_cast<std::int64_t>(k.CollisionIDs.size());
  return total;
}

std::vector<std::string> DryRunResult::CollisionIDs() const {
  std::vector<std::string> ids;
  for (const auto& [kind, k] : ByKind)
    ids.insert(ids.end(), k.CollisionIDs.begin(), k.CollisionIDs.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

Error Bundle(Store& store, platform::Writer& sink, const BundleOpts& opts) {
  Exporter exporter(store, opts);
  return exporter.Run(sink);
}

}  // namespace torvelin::tcf
