// The store root: initialisation, artifact records, relative paths and the private file helpers
// the other store topics use for their small files.

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/filelock/lock.h"
#include "internal/privatefs/errors.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/changes.h"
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
  for (std::string_view kind : kAllKinds) {
    const std::string kinds = KindDir(kind);
    for (std::string_view tree :
         {"tcf/", "events/", "events/.compacted/", "branches/", "eventTags/"}) {
      dirs.push_back(std::string(tree) + kinds);
    }
  }
  const base::Time now = base::RealClock().Now();
  for (const std::string& dir : dirs) {
    platform::DirListing listing = root.ReadDir(dir);
    for (const platform::DirEntry& entry : listing.Entries) {
      if (entry.Kind != platform::NodeKind::kRegular || !entry.Name.starts_with(kWriteTempPrefix)) {
        continue;
      }
      const std::string rel = dir == "." ? entry.Name : dir + "/" + entry.Name;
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
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

}  // namespace

std::string ArtifactRel(std::string_view kind, std::string_view id) {
  return "tcf/" + KindDir(kind) + "/" + std::string(id) + ".json";
}

std::string EventsRel(std::string_view kind, std::string_view id) {
  return "events/" + KindDir(kind) + "/" + std::string(id) + ".jsonl";
}

std::string CompactedRel(std::string_view kind, std::string_view id) {
  return "events/.compacted/" + KindDir(kind) + "/" + std::string(id) + ".jsonl.gz";
}

Store::Store(std::string root) : root_(std::move(root)) {}

Store::~Store() {
  (void)FlushRecords();
  base::MutexLock hold(root_mu_);
  (void)open_root_.Close();
}

void Store::SetFileOps(std::shared_ptr<FileOps> ops) {
  file_ops_ = ops ? std::move(ops) : std::make_shared<FileOps>();
}

std::string Store::BlobsDir() const { return base::filepath::Join({root_, "blobs"}); }

Result<privatefs::Root> Store::OpenPrivateRoot() const {
  // One lstat of the path tells whether it still names the directory that was opened and checked
  // (same node, owner and mode); anything else opens and checks it again, repairing as before.
  auto now = platform::Lstat(root_);
  base::MutexLock hold(root_mu_);
  if (now && open_root_id_.SameNode(now->ID) && open_root_id_.Mode == now->ID.Mode &&
      open_root_id_.UID == now->ID.UID) {
    return open_root_.Borrow();
  }
  TV_ASSIGN_OR_RETURN(privatefs::Root opened, privatefs::OpenRoot(root_, kStoreRootPolicy));
  auto checked = opened.StatRoot();
  (void)open_root_.Close();
  open_root_ = privatefs::Root();
  open_root_id_ = platform::NodeIdentity{};
  if (checked) {
    open_root_ = opened;
    open_root_id_ = checked->ID;
    return opened.Borrow();
  }
  return opened;
}

Error Store::EnsureEventsDir(const privatefs::Root& root, const std::string& rel) {
  {
    base::MutexLock hold(events_dirs_mu_);
    if (events_dirs_.contains(rel)) return {};
  }
  TV_TRY_ERR(root.EnsureDir(rel, kStoreSubdirPolicy));
  base::MutexLock hold(events_dirs_mu_);
  events_dirs_.insert(rel);
  return {};
}

Error Store::Init() {
  if (Error err = privatefs::EnsureDir(root_, kStoreRootPolicy)) {
    return Errorf("tcf: secure root: {}", W(err));
  }
  auto opened = privatefs::OpenRoot(root_, kStoreRootPolicy);
  if (!opened) return Errorf("tcf: open private root: {}", W(opened.error()));
  privatefs::Root root = std::move(*opened);
  RootCloser closer{root};

  if (Error err = root.HardenPrivateTree()) {
    return Errorf("tcf: validate private store: {}", W(err));
  }
  RemoveStaleWriteTemps(root);
  for (std::string_view rel : {"tcf/memories", "events/memories", "blobs"}) {
    if (Error err = root.EnsureDir(rel, kStoreSubdirPolicy)) {
      return Errorf("tcf: mkdir {}: {}", rel, W(err));
    }
  }

  const privatefs::FilePolicy policy = kStoreNewFilePolicy;
  const std::string version_line = std::string(kStoreSchemaVersion) + "\n";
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
    } else if (found != kStoreSchemaVersion) {
      return Errorf("tcf: store schema version mismatch: file says {}, this build expects {}",
                    base::Quote(found), base::Quote(kStoreSchemaVersion));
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
  return WriteArtifactFlushing(artifact, /*flush_folder=*/true);
}

Error Store::WriteArtifactFlushing(const Artifact& artifact, bool flush_folder) {
  TV_TRY_ERR(ValidateKind(artifact.Kind));
  if (artifact.Scope == kScopeNamespace) {
    if (Error err = ValidateWireUUIDv7(artifact.NamespaceID)) {
      return Errorf("tcf: namespace artifact identity: {}", W(err));
    }
  } else if (!artifact.NamespaceID.empty()) {
    return base::NewError("tcf: namespaceId is valid only for namespace scope");
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  RootCloser closer{root};
  return WriteRecordFile(root, artifact, flush_folder);
}

Error Store::WriteRecordFile(const privatefs::Root& root, const Artifact& artifact,
                             bool flush_folder) {
  // Shared: record writes exclude a restore (which holds it exclusively), not each other (two
  // writes of one record are ordered by the artifact's log lock).
  auto lock =
      filelock::AcquireShared(base::filepath::Join({root_, ".restore.lock"}),
                              std::chrono::duration_cast<base::Duration>(kRestoreLockTimeout));
  if (!lock) return Errorf("tcf: restore coordination lock: {}", W(lock.error()));

  Error result = [&]() -> Error {
    auto data = base::EncodeJson(artifact, base::JsonWriteOptions{.Indent = true});
    if (!data) return Errorf("tcf: marshal artifact: {}", W(data.error()));
    // The folder is made and checked once per store; when it has gone since, again.
    const std::string dir_rel = "tcf/" + KindDir(artifact.Kind);
    const std::string rel = ArtifactRel(artifact.Kind, artifact.ArtifactID);
    const privatefs::FilePolicy policy{.PreserveStricter = true, .FolderUnflushed = !flush_folder};
    Error err;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) {
        base::MutexLock hold(events_dirs_mu_);
        events_dirs_.erase(dir_rel);
      }
      if (Error dir_err = EnsureEventsDir(root, dir_rel)) {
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
  Attached<ChangeLog>().Note(artifact.Kind, artifact.ArtifactID);
  return result;
}

bool LooksPrivateSingleFile(const platform::FileInfo& info) {
  return info.IsRegular() && info.ID.Nlink == 1 && (info.ID.Mode & 077) == 0 &&
         privatefs::OwnerIsCurrent(info.ID);
}

Result<Artifact> Store::ReadArtifact(std::string_view kind, std::string_view id) const {
  if (read_observer_) read_observer_(kind, id);
  TV_TRY(ValidateKind(kind));
  // The record this process remembers serves while one look at each file shows both unchanged;
  // otherwise both are opened, checked and read.
  bool remembered = false;
  {
    base::MutexLock hold(record_memo_mu_);
    remembered = record_memo_.contains(std::string(kind) + '\0' + std::string(id));
  }
  if (remembered) {
    std::optional<Artifact> known;
    if (auto root = OpenPrivateRoot()) {
      auto log_now = root->IdentityAt(EventsRel(kind, id));
      if (log_now && LooksPrivateSingleFile(*log_now)) {
        platform::FileInfo record_info;
        known = RememberedRecord(*root, kind, id, *log_now, &record_info);
      }
      (void)root->Close();
    }
    if (known) return std::move(*known);
  }
  auto log = OpenRead(EventsRel(kind, id));
  if (!log) return CurrentRecord(kind, id, nullptr, nullptr);
  auto info = log->Stat();
  auto record =
      info ? CurrentRecord(kind, id, &*log, &*info) : CurrentRecord(kind, id, nullptr, nullptr);
  (void)log->Close();
  return record;
}

Result<Artifact> Store::CurrentRecord(std::string_view kind, std::string_view id,
                                      const platform::File* log, const platform::FileInfo* log_info,
                                      Error* log_err, platform::FileInfo* record_info_out) const {
  TV_TRY(ValidateKind(kind));
  if (record_info_out != nullptr) record_info_out->Size = -1;
  auto file = OpenRead(ArtifactRel(kind, id));
  if (!file)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(file.error())));
  auto record_info = file->Stat();
  if (record_info && record_info_out != nullptr) *record_info_out = *record_info;
  const std::string key = std::string(kind) + '\0' + std::string(id);
  if (record_info && log_info != nullptr) {
    base::MutexLock hold(record_memo_mu_);
    auto it = record_memo_.find(key);
    if (it != record_memo_.end() && it->second.Record == StampOf(*record_info) &&
        it->second.Log == StampOf(*log_info)) {
      Artifact out = it->second.Value;
      (void)file->Close();
      return out;
    }
  }
  TV_ASSIGN_OR_RETURN(Artifact artifact, ReadRecordFrom(*file, kind, id));
  if (log == nullptr || log_info == nullptr) return artifact;
  if (log_info->Size > 0 && !(record_info && RecordInStep(key, *record_info, *log_info))) {
    Artifact current = artifact;
    auto moved = BringRecordUpToLog(current, *log, log_info->Size);
    if (!moved) {
      if (log_err != nullptr) *log_err = moved.error();
      return artifact;  // a log being written meanwhile: the record file's values
    }
    if (*moved) {
      artifact = std::move(current);
    } else if (record_info) {
      NoteRecordInStep(key, *record_info, *log_info);
    }
  }
  if (record_info) RememberRecord(kind, id, artifact, *record_info, *log_info);
  return artifact;
}

Result<Artifact> ReadRecordFrom(platform::File& file, std::string_view kind, std::string_view id) {
  auto data = platform::ReadLimited(file, kMaxArtifactRecordBytes);
  Error close_err = file.Close();
  if (!data)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(data.error())));
  if (close_err)
    return std::unexpected(Errorf("tcf: read artifact {}/{}: {}", kind, id, W(close_err)));
  if (static_cast<std::int64_t>(data->size()) > kMaxArtifactRecordBytes) {
    return std::unexpected(base::NewError("tcf: artifact exceeds read limit"));
  }
  Artifact artifact;
  if (Error err = base::DecodeJson(*data, &artifact)) {
    return std::unexpected(Errorf("tcf: unmarshal artifact {}/{}: {}", kind, id, W(err)));
  }
  return artifact;
}

void Store::RememberRecord(std::string_view kind, std::string_view id, const Artifact& record,
                           const platform::FileInfo& record_info,
                           const platform::FileInfo& log_info) const {
  base::MutexLock hold(record_memo_mu_);
  if (record_memo_.size() >= kRecordMemoSize) record_memo_.clear();
  record_memo_[std::string(kind) + '\0' + std::string(id)] =
      MemoRecord{StampOf(record_info), StampOf(log_info), record};
}

void Store::RepackSettledTables() const {
  {
    base::MutexLock hold(record_memo_mu_);
    if (record_memo_repack_.Due(record_memo_.size())) base::RepackTable(record_memo_);
  }
  {
    base::MutexLock hold(last_event_memo_mu_);
    if (last_event_memo_repack_.Due(last_event_memo_.size())) base::RepackTable(last_event_memo_);
  }
  {
    base::MutexLock hold(in_step_mu_);
    if (in_step_repack_.Due(in_step_.size())) base::RepackTable(in_step_);
  }
  {
    base::MutexLock hold(append_locks_mu_);
    if (append_locks_repack_.Due(append_locks_.size())) base::RepackTable(append_locks_);
  }
  Attached<SourcePathIndex>().RepackSettled();
}

Error Store::FlushRecords() {
  std::vector<std::pair<std::string, std::string>> due;
  {
    base::MutexLock hold(pending_mu_);
    for (auto& [key, p] : pending_records_) due.emplace_back(p.ArtifactKind, p.ID);
  }
  Error first;
  std::set<std::string> folders;
  for (const auto& [kind, id] : due) {
    Error err = FlushRecord(kind, id);
    if (err && !first) first = err;
    folders.insert("tcf/" + KindDir(kind));
  }
  // Each record written replaced one that was in place (its data flushed before its rename):
  // until its folder is flushed a crash leaves the one before, which lags its log and is read as
  // brought up to it. One flush of each folder serves every record written into it.
  if (!folders.empty()) {
    if (auto root = OpenPrivateRoot()) {
      for (const std::string& rel : folders) {
        Error err = file_ops_->SyncRecordDir(*root, rel);
        if (err && !base::Is(err, base::ErrNotExist) && !first) first = err;
      }
      (void)root->Close();
    } else if (!first) {
      first = root.error();
    }
  }
  kept_logs_.Clear();
  SaveRecordsInStep();
  SaveNewestEvents();
  return first;
}

Error Store::FlushRecord(std::string_view kind, std::string_view id) {
  std::lock_guard append_lock(AppendLockFor(kind, id));
  std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(pending_mu_);
    pending_records_.erase(key);
  }
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  RootCloser closer{root};
  auto locked = LockEventLogFile(root, EventsRel(kind, id), /*create=*/false, EventLogLockTimeout);
  if (!locked) {
    // A deleted artifact has nothing left to write.
    if (base::Is(locked.error(), base::ErrNotExist)) return {};
    return locked.error();
  }
  // The record this process brought up to the log with its own appends is the answer while
  // neither file changed since: the log's tail need not be read back (a long conversation's last
  // line can be most of the file).
  if (auto info = locked->File.Stat()) {
    platform::FileInfo record_info;
    if (std::optional<Artifact> known = RememberedRecord(root, kind, id, *info, &record_info)) {
      Error err = WriteArtifactFlushing(*known, /*flush_folder=*/false);
      if (!err) NoteWrittenRecordInStep(root, kind, id, *info);
      return err;
    }
  }
  return ReconcileRecordWithLog(kind, id, locked->File, /*flush_folder=*/false);
}

Error Store::DeferRecordWrite(std::string_view kind, std::string_view id, const Artifact& record,
                              const platform::FileInfo* log_after) {
  std::string key = std::string(kind) + '\0' + std::string(id);
  {
    base::MutexLock hold(pending_mu_);
    PendingRecord& p = pending_records_[key];
    if (p.Appends == 0) {
      p.ArtifactKind = std::string(kind);
      p.ID = std::string(id);
    }
    if (++p.Appends < kRecordBatch) return {};
  }
  Error err = WriteArtifact(record);
  if (!err) {
    base::MutexLock hold(pending_mu_);
    pending_records_.erase(key);
  }
  if (!err && log_after != nullptr) {
    if (auto root = OpenPrivateRoot()) {
      NoteWrittenRecordInStep(*root, kind, id, *log_after);
      (void)root->Close();
    }
  }
  return err;
}

// ---- Records in step with their logs, across a restart -----------------------------------------

namespace {

constexpr char kRecordsInStepFile[] = ".records-in-step.json";
constexpr int kRecordsInStepVersion = 1;
constexpr std::int64_t kMaxRecordsInStepBytes = 64 << 20;

struct InStepDisk {
  std::string ArtifactKind, ID;
  std::uint64_t RecordDev = 0, RecordIno = 0;
  std::int64_t RecordSize = 0, RecordModNano = 0;
  std::uint64_t LogDev = 0, LogIno = 0;
  std::int64_t LogSize = 0, LogModNano = 0;
  static constexpr auto Fields() {
    using base::Field;
    using R = InStepDisk;
    return std::tuple{
        Field("kind", &R::ArtifactKind),      Field("id", &R::ID),
        Field("record_dev", &R::RecordDev),   Field("record_ino", &R::RecordIno),
        Field("record_size", &R::RecordSize), Field("record_mod_nano", &R::RecordModNano),
        Field("log_dev", &R::LogDev),         Field("log_ino", &R::LogIno),
        Field("log_size", &R::LogSize),       Field("log_mod_nano", &R::LogModNano)};
  }
};

struct InStepsDisk {
  int Version = 0;
  std::vector<InStepDisk> Records;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &InStepsDisk::Version),
                      Field("records", &InStepsDisk::Records)};
  }
};

// The document a side file of the store root holds (its bytes as ReadPrivateRel read them)
// decoded into *disk; false when the file is missing, unreadable or over its limit, or the
// document is not of version.
template <typename Disk>
bool ReadSideDocument(const Result<std::string>& data, int version, Disk* disk) {
  return data && !base::DecodeJson(*data, disk) && disk->Version == version;
}

// Writes a side file of the store root (only a memory: its folder is not flushed); whether it was
// written.
bool WriteSideDocument(Result<privatefs::Root> root, std::string_view rel, std::string_view data) {
  if (!root) return false;
  const privatefs::FilePolicy policy{.PreserveStricter = true, .FolderUnflushed = true};
  const bool written = !root->WriteFile(rel, data, policy);
  (void)root->Close();
  return written;
}

}  // namespace

void Store::KeepRecordsInStep() {
  base::MutexLock hold(in_step_mu_);
  keep_in_step_ = true;
}

void Store::ForgetRecordInStep(const std::string& key) {
  base::MutexLock hold(in_step_mu_);
  LoadRecordsInStep();
  if (in_step_.erase(key) > 0) in_step_changed_ = true;
}

void Store::LoadRecordsInStep() const {
  if (in_step_loaded_ || !keep_in_step_) return;
  in_step_loaded_ = true;
  InStepsDisk disk;
  if (!ReadSideDocument(ReadPrivateRel(kRecordsInStepFile, kMaxRecordsInStepBytes),
                        kRecordsInStepVersion, &disk)) {
    return;
  }
  for (const InStepDisk& d : disk.Records) {
    if (in_step_.size() >= kRecordsInStepSize) break;
    // What this process saw already knows better than the file.
    in_step_.try_emplace(d.ArtifactKind + '\0' + d.ID,
                         InStep{FileStamp{d.RecordDev, d.RecordIno, d.RecordSize, d.RecordModNano},
                                FileStamp{d.LogDev, d.LogIno, d.LogSize, d.LogModNano}});
  }
}

bool Store::RecordInStep(const std::string& key, const platform::FileInfo& record_info,
                         const platform::FileInfo& log_info) const {
  base::MutexLock hold(in_step_mu_);
  LoadRecordsInStep();
  auto it = in_step_.find(key);
  return it != in_step_.end() && it->second.Record == StampOf(record_info) &&
         it->second.Log == StampOf(log_info);
}

void Store::NoteRecordInStep(const std::string& key, const platform::FileInfo& record_info,
                             const platform::FileInfo& log_info) const {
  base::MutexLock hold(in_step_mu_);
  LoadRecordsInStep();
  const InStep now{StampOf(record_info), StampOf(log_info)};
  auto it = in_step_.find(key);
  if (it != in_step_.end() && it->second.Record == now.Record && it->second.Log == now.Log) return;
  if (it == in_step_.end() && in_step_.size() >= kRecordsInStepSize) in_step_.clear();
  in_step_[key] = now;
  in_step_changed_ = true;
}

void Store::NoteWrittenRecordInStep(const privatefs::Root& root, std::string_view kind,
                                    std::string_view id, const platform::FileInfo& log_info) const {
  auto now = root.IdentityAt(ArtifactRel(kind, id));
  if (!now || !LooksPrivateSingleFile(*now)) return;
  NoteRecordInStep(std::string(kind) + '\0' + std::string(id), *now, log_info);
}

void Store::SaveRecordsInStep() {
  InStepsDisk disk{kRecordsInStepVersion, {}};
  {
    base::MutexLock hold(in_step_mu_);
    if (!keep_in_step_ || !in_step_changed_) return;
    in_step_changed_ = false;
    disk.Records.reserve(in_step_.size());
    for (const auto& [key, e] : in_step_) {
      const size_t nul = key.find('\0');
      disk.Records.push_back(InStepDisk{key.substr(0, nul), key.substr(nul + 1), e.Record.Dev,
                                        e.Record.Ino, e.Record.Size, e.Record.MtimeNs, e.Log.Dev,
                                        e.Log.Ino, e.Log.Size, e.Log.MtimeNs});
    }
  }
  std::sort(disk.Records.begin(), disk.Records.end(), [](const InStepDisk& a, const InStepDisk& b) {
    return std::tie(a.ArtifactKind, a.ID) < std::tie(b.ArtifactKind, b.ID);
  });
  // Only a memory: a save that fails costs the next start one read of each log's tail.
  auto data = base::EncodeJson(disk);
  if (!data) return;
  if (!WriteSideDocument(OpenPrivateRoot(), kRecordsInStepFile, *data)) {
    base::MutexLock hold(in_step_mu_);
    in_step_changed_ = true;
  }
}

// ---- The newest events of long logs, across a restart -------------------------------------------

namespace {

constexpr char kNewestEventsFile[] = ".newest-events.json";
constexpr int kNewestEventsVersion = 1;
constexpr std::int64_t kMaxNewestEventsBytes = 16 << 20;

struct NewestEventDisk {
  std::string ArtifactKind, ID;
  std::uint64_t LogDev = 0, LogIno = 0;
  std::int64_t LogSize = 0, LogModNano = 0;
  Event Header;  // without its payload
  bool PayloadBearing = false, FullState = false;
  std::optional<std::string> Format;
  std::int64_t PayloadBytes = 0;
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = NewestEventDisk;
    return std::tuple{Field("kind", &R::ArtifactKind),
                      Field("id", &R::ID),
                      Field("log_dev", &R::LogDev),
                      Field("log_ino", &R::LogIno),
                      Field("log_size", &R::LogSize),
                      Field("log_mod_nano", &R::LogModNano),
                      Field("event", &R::Header),
                      Field("payload_bearing", &R::PayloadBearing, kOmitEmpty),
                      Field("full_state", &R::FullState, kOmitEmpty),
                      Field("format", &R::Format, kOmitEmpty),
                      Field("payload_bytes", &R::PayloadBytes)};
  }
};

struct NewestEventsDisk {
  int Version = 0;
  std::vector<NewestEventDisk> Logs;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("version", &NewestEventsDisk::Version),
                      Field("logs", &NewestEventsDisk::Logs)};
  }
};

}  // namespace

void Store::LoadNewestEventsLocked() const {
  newest_loaded_ = true;
  NewestEventsDisk disk;
  if (!ReadSideDocument(ReadPrivateRel(kNewestEventsFile, kMaxNewestEventsBytes),
                        kNewestEventsVersion, &disk)) {
    return;
  }
  for (NewestEventDisk& d : disk.Logs) {
    if (last_event_memo_.size() >= kLastEventMemoSize) break;
    LastEventMemo m;
    m.Log = FileStamp{d.LogDev, d.LogIno, d.LogSize, d.LogModNano};
    m.Summary.Found = true;
    m.Summary.PayloadBearing = d.PayloadBearing;
    m.Summary.FullState = d.FullState;
    m.Summary.Format = std::move(d.Format);
    m.Summary.PayloadBytes = d.PayloadBytes;
    m.Summary.Header = std::move(d.Header);
    m.Summary.Header.Payload = base::RawJSON{};
    // What this process saw already knows better than the file.
    last_event_memo_.try_emplace(d.ArtifactKind + '\0' + d.ID, std::move(m));
  }
}

void Store::SaveNewestEvents() {
  {
    base::MutexLock hold(in_step_mu_);
    if (!keep_in_step_) return;
  }
  NewestEventsDisk disk{kNewestEventsVersion, {}};
  {
    base::MutexLock lock(last_event_memo_mu_);
    // A save before any lookup keeps what the file held: it is not written again.
    if (!newest_loaded_) LoadNewestEventsLocked();
    if (!newest_changed_) return;
    newest_changed_ = false;
    for (const auto& [key, m] : last_event_memo_) {
      // A short log's newest line costs little to read again.
      if (m.Log.Size <= kLastEventPayloadMemoBytes || !m.Summary.Found) continue;
      const size_t nul = key.find('\0');
      NewestEventDisk d{key.substr(0, nul),
                        key.substr(nul + 1),
                        m.Log.Dev,
                        m.Log.Ino,
                        m.Log.Size,
                        m.Log.MtimeNs,
                        m.Summary.Header,
                        m.Summary.PayloadBearing,
                        m.Summary.FullState,
                        m.Summary.Format,
                        m.Summary.PayloadBytes};
      d.Header.Payload = base::RawJSON{};
      disk.Logs.push_back(std::move(d));
    }
  }
  std::sort(disk.Logs.begin(), disk.Logs.end(),
            [](const NewestEventDisk& a, const NewestEventDisk& b) {
              return std::tie(a.ArtifactKind, a.ID) < std::tie(b.ArtifactKind, b.ID);
            });
  // Only a memory: a save that fails costs the next start one read of each long log's tail.
  auto data = base::EncodeJson(disk);
  if (!data) return;
  {
    base::MutexLock lock(last_event_memo_mu_);
    if (*data == newest_saved_) return;
  }
  if (!WriteSideDocument(OpenPrivateRoot(), kNewestEventsFile, *data)) {
    base::MutexLock lock(last_event_memo_mu_);
    newest_changed_ = true;  // tried again at the next save
    return;
  }
  base::MutexLock lock(last_event_memo_mu_);
  newest_saved_ = std::move(*data);
}

Result<Artifact> Store::ReadArtifactFile(std::string_view kind, std::string_view id) const {
  return CurrentRecord(kind, id, nullptr, nullptr);
}

Result<platform::File> Store::OpenRead(std::string_view rel) const {
  constexpr int kAttempts = 16;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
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

Result<std::string> Store::ReadPrivateRel(std::string_view rel, std::int64_t limit) const {
  TV_ASSIGN_OR_RETURN(platform::File file, OpenRead(rel));
  auto data = platform::ReadLimited(file, limit);
  Error close_err = file.Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (static_cast<std::int64_t>(data->size()) > limit) {
    return std::unexpected(base::NewError("tcf: private sidecar exceeds limit"));
  }
  return std::move(*data);
}

Error Store::WritePrivateRel(std::string_view rel, std::string_view data) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  RootCloser closer{root};
  TV_TRY_ERR(root.EnsureDir(RelParent(rel), kStoreSubdirPolicy));
  return root.WriteFile(rel, data, privatefs::FilePolicy{.PreserveStricter = true});
}

Error Store::RemovePrivateRel(std::string_view rel) {
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, OpenPrivateRoot());
  RootCloser closer{root};
  Error err = root.RemoveRegular(rel);
  if (err && base::Is(err, base::ErrNotExist)) return {};
  return err;
}

Result<std::vector<platform::DirEntry>> Store::ReadPrivateDir(std::string_view rel) const {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, OpenPrivateRoot());
  RootCloser closer{root};
  platform::DirListing listing = root.ReadDir(rel);
  if (listing.Err) {
    if (base::Is(listing.Err, base::ErrNotExist)) return std::vector<platform::DirEntry>{};
    return std::unexpected(listing.Err);
  }
  return std::move(listing.Entries);
}

std::mutex& Store::AppendLockFor(std::string_view kind, std::string_view id) const {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  base::MutexLock hold(append_locks_mu_);
  std::mutex*& slot = append_locks_[std::move(key)];
  if (slot == nullptr) {
    if (append_locks_in_last_block_ == kAppendLockBlock) {
      append_lock_blocks_.push_back(std::make_unique<std::mutex[]>(kAppendLockBlock));
      append_locks_in_last_block_ = 0;
    }
    slot = &append_lock_blocks_.back()[append_locks_in_last_block_++];
  }
  return *slot;
}

Result<std::string> ReadFileBounded(platform::File file, std::int64_t bound) {
  auto info = file.Stat();
  if (info && info->IsRegular() && info->Size > bound) {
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
