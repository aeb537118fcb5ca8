// The store root: initialisation, artifact records, relative paths and the private file helpers
// the other store topics use for their small files.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/log_rewrite.h"
#include "internal/tcf/core/source_path_index.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_internal.h"

namespace torvelin::tcf {

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr std::int64_t kVersionReadLimit = 128;
constexpr auto kRestoreLockTimeout = std::chrono::seconds(10);

// The three identity races of the private layer, which a read simply tries again.
bool RetryablePrivateRead(const Error& err) {
  return base::Is(err, privatefs::ErrOpenedFileUnlinked) ||
         base::Is(err, privatefs::ErrUnsafeFileIdentity) ||
         base::Is(err, privatefs::ErrNodeIdentityChanged);
}

// The folder part of a relative path ("." for a top-level name).
std::string_view RelParent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
}

// The atomic writer's temporary files (".torvelin-write-<random>", renamed over the target when
// complete). One that a killed process left behind is no longer written to; one older than this is
// taken to be such a leftover (a write in progress keeps its file's time fresh and renames it
// within moments of the last byte).
constexpr std::string_view kWriteTempPrefix = ".torvelin-write-";
constexpr auto kStaleWriteTempAge = std::chrono::hours(1);

// Removes stale temporary files from the folders the store writes whole files into: the root
// (VERSION), records, active logs (rewritten by pruning), compacted archives, branch indexes,
// event tags, tag metadata and orphan records. Only these folders are listed (names only; each
// temporary file found is stat'ed), never the whole tree. Best effort: a file that cannot be
// checked or removed is left for the next Init.
void RemoveStaleWriteTemps(const privatefs::Root& root) {
  std::vector<std::string> dirs = {".", "tags", "orphans"};
  for (std::string_view kind : AllKinds) {
    const std::string kinds = KindDir(kind);
    for (std::string_view tree :
         {"tcf/", "events/", "events/.compacted/", "branches/", "eventTags/"}) {
      dirs.push_back(std::string(tree) + kinds);
    }
  }
  const base::Time now = base::RealClock().Now();
  for (const std::string& dir : dirs) {
    platform::DirListing listing = root.ReadDir(dir);
    for (const platform::DirEntry& entry : listing.entries) {
      if (entry.kind != platform::NodeKind::kRegular || !entry.name.starts_with(kWriteTempPrefix)) {
        continue;
      }
      const std::string rel = dir == "." ? entry.name : dir + "/" + entry.name;
      auto file = root.OpenReadRegular(rel);
      if (!file) continue;
      auto info = file->Stat();
      (void)file->Close();
      if (info && now.Sub(info->ModTime()) > kStaleWriteTempAge) (void)root.RemoveRegular(rel);
    }
  }
}

// Closes a root on every way out of a scope.
struct RootCloser {
  privatefs::Root& root;
  ~RootCloser() { (void)root.Close(); }
};

}  // namespace

std::string artifactRel(std::string_view kind, std::string_view id) {
  return "tcf/" + KindDir(kind) + "/" + std::string(id) + ".json";
}

std::string eventsRel(std::string_view kind, std::string_view id) {
  return "events/" + KindDir(kind) + "/" + std::string(id) + ".jsonl";
}

std::string compactedRel(std::string_view kind, std::string_view id) {
  return "events/.compacted/" + KindDir(kind) + "/" + std::string(id) + ".jsonl.gz";
}

Store::Store(std::string root) : root_(std::move(root)) {}

Store::~Store() {
  (void)FlushRecords();
  base::MutexLock hold(rootMu_);
  (void)openRoot_.Close();
}

void Store::SetFileOps(std::shared_ptr<FileOps> ops) {
  fileOps_ = ops ? std::move(ops) : std::make_shared<FileOps>();
}

std::string Store::BlobsDir() const { return base::filepath::Join({root_, "blobs"}); }

Result<privatefs::Root> Store::openPrivateRoot() const {
  // One lstat of the path tells whether it still names the directory that was opened and checked
  // (same node, owner and mode); anything else opens and checks it again, repairing as before.
  auto now = platform::Lstat(root_);
  base::MutexLock hold(rootMu_);
  if (now && openRootID_.SameNode(now->id) && openRootID_.mode == now->id.mode &&
      openRootID_.uid == now->id.uid) {
    return openRoot_.Borrow();
  }
  TV_ASSIGN_OR_RETURN(privatefs::Root opened, privatefs::OpenRoot(root_, StoreRootPolicy));
  auto checked = opened.StatRoot();
  (void)openRoot_.Close();
  openRoot_ = privatefs::Root();
  openRootID_ = platform::NodeIdentity{};
  if (checked) {
    openRoot_ = opened;
    openRootID_ = checked->id;
    return opened.Borrow();
  }
  return opened;
}

Error Store::ensureEventsDir(const privatefs::Root& root, const std::string& rel) {
  {
    base::MutexLock hold(eventsDirsMu_);
    if (eventsDirs_.contains(rel)) return {};
  }
  TV_TRY_ERR(root.EnsureDir(rel, StoreSubdirPolicy));
  base::MutexLock hold(eventsDirsMu_);
  eventsDirs_.insert(rel);
  return {};
}

Error Store::Init() {
  if (Error err = privatefs::EnsureDir(root_, StoreRootPolicy)) {
    return Errorf("tcf: secure root: {}", W(err));
  }
  auto opened = privatefs::OpenRoot(root_, StoreRootPolicy);
  if (!opened) return Errorf("tcf: open private root: {}", W(opened.error()));
  privatefs::Root root = std::move(*opened);
  RootCloser closer{root};

  if (Error err = root.HardenPrivateTree()) {
    return Errorf("tcf: validate private store: {}", W(err));
  }
  RemoveStaleWriteTemps(root);
  for (std::string_view rel : {"tcf/memories", "events/memories", "blobs"}) {
    if (Error err = root.EnsureDir(rel, StoreSubdirPolicy)) {
      return Errorf("tcf: mkdir {}: {}", rel, W(err));
    }
  }

  const privatefs::FilePolicy policy = StoreNewFilePolicy;
  const std::string version_line = std::string(StoreSchemaVersion) + "\n";
  bool write_version = false;
  auto version_file = root.OpenReadRegular("VERSION");
  if (!version_file) {
    if (!base::Is(version_file.error(), base::ErrNotExist)) {
      return Errorf("tcf: read VERSION: {}", W(version_file.error()));
    }
    write_version = true;
  } else {
    auto data = platform::ReadLimited(*version_file, kVersionReadLimit - 1);
    Error close_err = version_file->Close();
    if (!data) return Errorf("tcf: read VERSION: {}", W(data.error()));
    if (close_err) return Errorf("tcf: read VERSION: {}", W(close_err));
    std::string_view found = base::TrimSpace(*data);
    if (found == "1") {
      write_version = true;  // the previous layout: only VERSION changes
    } else if (found != StoreSchemaVersion) {
      return Errorf("tcf: store schema version mismatch: file says {}, this build expects {}",
                    base::Quote(found), base::Quote(StoreSchemaVersion));
    }
  }
  if (write_version) {
    if (Error err = root.WriteFile("VERSION", version_line, policy)) {
      return Errorf("tcf: write VERSION: {}", W(err));
    }
  }
  return root.WriteFile(".permissions-v1", "1\n", policy);
}

Error Store::WriteArtifact(const Artifact& artifact) {
  TV_TRY_ERR(ValidateKind(artifact.Kind));
  if (artifact.Scope == ScopeNamespace) {
    if (Error err = ValidateWireUUIDv7(artifact.NamespaceID)) {
      return Errorf("tcf: namespace artifact identity: {}", W(err));
    }
  } else if (!artifact.NamespaceID.empty()) {
    return base::NewError("tcf: namespaceId is valid only for namespace scope");
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, openPrivateRoot());
  RootCloser closer{root};
  return writeRecordFile(root, artifact, /*flush_folder=*/true);
}

Error Store::writeRecordFile(const privatefs::Root& root, const Artifact& artifact,
                             bool flush_folder) {
  // Shared: record writes exclude a restore (which holds it exclusively), not each other (two
  // writes of one record are ordered by the artifact's log lock).
  auto lock =
      filelock::AcquireShared(base::filepath::Join({root_, ".restore.lock"}),
                              std::chrono::duration_cast<base::Duration>(kRestoreLockTimeout));
  if (!lock) return Errorf("tcf: restore coordination lock: {}", W(lock.error()));

  Error result = [&]() -> Error {
    auto data = base::EncodeJson(artifact, base::JsonWriteOptions{.indent = true});
    if (!data) return Errorf("tcf: marshal artifact: {}", W(data.error()));
    // The folder is made and checked once per store; when it has gone since, again.
    const std::string dir_rel = "tcf/" + KindDir(artifact.Kind);
    const std::string rel = artifactRel(artifact.Kind, artifact.ArtifactID);
    const privatefs::FilePolicy policy{.PreserveStricter = true, .FolderUnflushed = !flush_folder};
    Error err;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) {
        base::MutexLock hold(eventsDirsMu_);
        eventsDirs_.erase(dir_rel);
      }
      if (Error dir_err = ensureEventsDir(root, dir_rel)) {
        return Errorf("tcf: mkdir for artifact {}/{}: {}", artifact.Kind, artifact.ArtifactID,
                      W(dir_err));
      }
      err = root.WriteFile(rel, *data, policy);
      if (!err || !base::Is(err, base::ErrNotExist)) break;
    }
    if (err) {
      return Errorf("tcf: write artifact {}/{}: {}", artifact.Kind, artifact.ArtifactID, W(err));
    }
    return {};
  }();
  (void)lock->Close();
  if (!result)
    Attached<SourcePathIndex>().Enter(artifact.Kind, artifact.ArtifactID, artifact.SourcePath);
  return result;
}

bool looksPrivateSingleFile(const platform::FileInfo& info) {
  return info.IsRegular() && info.id.nlink == 1 && (info.id.mode & 077) == 0 &&
         privatefs::OwnerIsCurrent(info.id);
}

Result<Artifact> Store::ReadArtifact(std::string_view kind, std::string_view id) const {
  if (readObserver_) readObserver_(kind, id);
  TV_TRY(ValidateKind(kind));
  // The record this process remembers serves while one look at each file shows both unchanged;
  // otherwise both are opened, checked and read.
  bool remembered = false;
  {
    base::MutexLock hold(recordMemoMu_);
    remembered = recordMemo_.contains(std::string(kind) + '\0' + std::string(id));
  }
  if (remembered) {
    std::optional<Artifact> known;
    if (auto root = openPrivateRoot()) {
      auto log_now = root->IdentityAt(eventsRel(kind, id));
      if (log_now && looksPrivateSingleFile(*log_now)) {
        platform::FileInfo record_info;
        known = rememberedRecord(*root, kind, id, *log_now, &record_info);
      }
      (void)root->Close();
    }
    if (known) return std::move(*known);
  }
  auto log = openRead(eventsRel(kind, id));
  if (!log) return currentRecord(kind, id, nullptr, nullptr);
  auto info = log->Stat();
  auto record =
      info ? currentRecord(kind, id, &*log, &*info) : currentRecord(kind, id, nullptr, nullptr);
  (void)log->Close();
  return record;
}

Result<Artifact> Store::currentRecord(std::string_view kind, std::string_view id,
                                      const platform::File* log, const platform::FileInfo* log_info,
                                      Error* log_err, platform::FileInfo* record_info_out) const {
  TV_TRY(ValidateKind(kind));
  if (record_info_out != nullptr) record_info_out->size = -1;
  auto file = openRead(artifactRel(kind, id));
  if (!file)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(file.error())));
  auto record_info = file->Stat();
  if (record_info && record_info_out != nullptr) *record_info_out = *record_info;
  const std::string key = std::string(kind) + '\0' + std::string(id);
  if (record_info && log_info != nullptr) {
    base::MutexLock hold(recordMemoMu_);
    auto it = recordMemo_.find(key);
    if (it != recordMemo_.end() && it->second.record == stampOf(*record_info) &&
        it->second.log == stampOf(*log_info)) {
      Artifact out = it->second.value;
      (void)file->Close();
      return out;
    }
  }
  TV_ASSIGN_OR_RETURN(Artifact artifact, readRecordFrom(*file, kind, id));
  if (log == nullptr || log_info == nullptr) return artifact;
  if (log_info->size > 0) {
    Artifact current = artifact;
    auto moved = bringRecordUpToLog(current, *log, log_info->size);
    if (!moved) {
      if (log_err != nullptr) *log_err = moved.error();
      return artifact;  // a log being written meanwhile: the record file's values
    }
    if (*moved) artifact = std::move(current);
  }
  if (record_info) rememberRecord(kind, id, artifact, *record_info, *log_info);
  return artifact;
}

Result<Artifact> readRecordFrom(platform::File& file, std::string_view kind, std::string_view id) {
  auto data = platform::ReadLimited(file, MaxArtifactRecordBytes);
  Error close_err = file.Close();
  if (!data)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(data.error())));
  if (close_err)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(close_err)));
  if (static_cast<std::int64_t>(data->size()) > MaxArtifactRecordBytes) {
    return std::unexpected(base::NewError("tcf: artifact exceeds read limit"));
  }
  Artifact artifact;
  if (Error err = base::DecodeJson(*data, &artifact)) {
    return std::unexpected(Errorf("tcf: unmarshal artifact {}/{}: {}", kind, id, W(err)));
  }
  return artifact;
}

void Store::rememberRecord(std::string_view kind, std::string_view id, const Artifact& record,
                           const platform::FileInfo& record_info,
                           const platform::FileInfo& log_info) const {
  base::MutexLock hold(recordMemoMu_);
  if (recordMemo_.size() >= kRecordMemoSize) recordMemo_.clear();
  recordMemo_[std::string(kind) + '\0' + std::string(id)] =
      memoRecord{stampOf(record_info), stampOf(log_info), record};
}

Error Store::FlushRecords() {
  std::vector<std::pair<std::string, std::string>> due;
  {
    base::MutexLock hold(pendingMu_);
    for (auto& [key, p] : pendingRecords_) due.emplace_back(p.kind, p.id);
  }
  Error first;
  for (const auto& [kind, id] : due) {
    Error err = flushRecord(kind, id);
    if (err && !first) first = err;
  }
  keptLogs_.Clear();
  return first;
}

Error Store::flushRecord(std::string_view kind, std::string_view id) {
  std::lock_guard append_lock(appendLockFor(kind, id));
  std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(pendingMu_);
    pendingRecords_.erase(key);
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, openPrivateRoot());
  RootCloser closer{root};
  auto locked = lockEventLogFile(root, eventsRel(kind, id), /*create=*/false, eventLogLockTimeout);
  if (!locked) {
    // A deleted artifact has nothing left to write.
    if (base::Is(locked.error(), base::ErrNotExist)) return {};
    return locked.error();
  }
  // The record this process brought up to the log with its own appends is the answer while
  // neither file changed since: the log's tail need not be read back (a long conversation's last
  // line can be most of the file).
  if (auto info = locked->file.Stat()) {
    platform::FileInfo record_info;
    if (std::optional<Artifact> known = rememberedRecord(root, kind, id, *info, &record_info)) {
      return WriteArtifact(*known);
    }
  }
  return reconcileRecordWithLog(kind, id, locked->file);
}

Error Store::deferRecordWrite(std::string_view kind, std::string_view id, const Artifact& record) {
  std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(pendingMu_);
    pendingRecord& p = pendingRecords_[key];
    if (p.appends == 0) {
      p.kind = std::string(kind);
      p.id = std::string(id);
    }
    if (++p.appends < kRecordBatch) return {};
  }
  Error err = WriteArtifact(record);
  if (!err) {
    base::MutexLock hold(pendingMu_);
    pendingRecords_.erase(key);
  }
  return err;
}

Result<Artifact> Store::readArtifactFile(std::string_view kind, std::string_view id) const {
  return currentRecord(kind, id, nullptr, nullptr);
}

Result<platform::File> Store::openRead(std::string_view rel) const {
  constexpr int kAttempts = 16;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TV_ASSIGN_OR_RETURN(privatefs::Root root, openPrivateRoot());
    auto file = root.OpenReadRegular(rel);
    // A file that fails the private check is repaired when the user owns it; a missing one has
    // nothing to repair.
    if (!file && !RetryablePrivateRead(file.error()) &&
        !base::Is(file.error(), base::ErrNotExist)) {
      file = root.OpenReadRegularRepair(rel);
    }
    Error close_err = root.Close();
    if (file && !close_err) return std::move(*file);
    last = file ? close_err : file.error();
    if (file) (void)file->Close();
    if (!RetryablePrivateRead(last)) return std::unexpected(last);
  }
  return std::unexpected(last);
}

Result<std::string> Store::readPrivateRel(std::string_view rel, std::int64_t limit) const {
  TV_ASSIGN_OR_RETURN(platform::File file, openRead(rel));
  auto data = platform::ReadLimited(file, limit);
  Error close_err = file.Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (static_cast<std::int64_t>(data->size()) > limit) {
    return std::unexpected(base::NewError("tcf: private sidecar exceeds limit"));
  }
  return std::move(*data);
}

Error Store::writePrivateRel(std::string_view rel, std::string_view data) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, openPrivateRoot());
  RootCloser closer{root};
  TV_TRY_ERR(root.EnsureDir(RelParent(rel), StoreSubdirPolicy));
  return root.WriteFile(rel, data, privatefs::FilePolicy{.PreserveStricter = true});
}

Error Store::removePrivateRel(std::string_view rel) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, openPrivateRoot());
  RootCloser closer{root};
  Error err = root.RemoveRegular(rel);
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

Result<std::vector<platform::DirEntry>> Store::readPrivateDir(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, openPrivateRoot());
  RootCloser closer{root};
  platform::DirListing listing = root.ReadDir(rel);
  if (listing.err) {
    if (base::Is(listing.err, base::ErrNotExist)) return std::vector<platform::DirEntry>{};
    return std::unexpected(listing.err);
  }
  return std::move(listing.entries);
}

std::mutex& Store::appendLockFor(std::string_view kind, std::string_view id) const {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  base::MutexLock hold(appendLocksMu_);
  std::unique_ptr<std::mutex>& slot = appendLocks_[std::move(key)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<std::string> readFileBounded(platform::File file, std::int64_t bound) {
  auto info = file.Stat();
  if (info && info->IsRegular() && info->size > bound) {
    (void)file.Close();
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  auto data = platform::ReadLimited(file, bound);
  Error close_err = file.Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (static_cast<std::int64_t>(data->size()) > bound) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return data;
}

}  // namespace torvelin::tcf
