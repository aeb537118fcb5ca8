// The road of one settled native file: slots, the native-restore gate, the path lock, the size
// limit, the primary import, commit detection, conflicts, hand-over to the fan-out and the
// announcements.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/agentfile/agentfile.h"
#include "internal/base/paths.h"
#include "internal/retention/snapshots.h"
#include "internal/sync/importer.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::syncd {

using base::Error;
using base::JsonMember;
using base::JsonValue;

namespace {

// Takes a settled path from the watcher's callback to the store and on to other agents. OnSettled
// drops the engine's own writes and passes the rest to HandleEventWithDisposition, which leaves
// early for unwatched databases, linked skill folders, and unchanged or oversized files.
// ImportOnly then gives the records read and the IDs that really changed. IDs in conflict are kept
// from the fan-out and from forwarding, but are still announced and considered for a snapshot.
// Slots, gate and path lock are taken in that order and held until the road returns; mu_ and
// forward_mu_ are held here for table work alone.
constexpr base::Duration kOversizeReportEvery = std::chrono::hours(1);

// SQLite databases and their side files are left to their adapters' own pollers.
bool IgnoredNativePath(const std::string& path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  // A separator after the last dot means the dot belongs to a folder: "/a.db/notes" has no
  // extension and is not ignored.
  if (path.find_first_of("/\\", dot) != std::string::npos) return false;
  std::string ext = path.substr(dot);
  // The cast matters because tolower is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compared with everything after the last dot, so "x.db-wal" matches whole while "x.db.bak"
  // gives ".bak" and does not.
  static const char* const kIgnored[] = {".db",         ".db-shm",        ".db-wal",
                                         ".db-journal", ".sqlite",        ".sqlite-shm",
                                         ".sqlite-wal", ".sqlite-journal"};
  for (const char* e : kIgnored)
    if (ext == e) return true;
  return false;
}

// The database a side file belongs to: "x.db-wal" -> "x.db"; a database names itself.
std::string DatabaseOfSideFile(const std::string& path) {
  for (std::string_view side : {"-wal", "-shm", "-journal"}) {
    // Strictly longer, so a path that is nothing but the suffix is returned as it is, not as an
    // empty string.
    if (path.size() > side.size()) {
      std::string tail = path.substr(path.size() - side.size());
      for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Cut from the path as given, not from the lowered copy: "X.DB-WAL" becomes "X.DB", which
      // still names the file on a case-sensitive file system.
      if (tail == side) return path.substr(0, path.size() - side.size());
    }
  }
  return path;
}

// A database in write-ahead-log mode takes its commits into "-wal" and leaves the database file
// as it was until a checkpoint: both files together tell whether it changed. Nothing for a
// database that is no regular file.
std::optional<ScanFP> DatabaseFingerprint(const std::string& db_path) {
  std::optional<ScanFP> fp = FingerprintPath(db_path);
  if (!fp) return std::nullopt;
  if (std::optional<ScanFP> wal = FingerprintPath(db_path + "-wal")) {
    // A commit that touches the log alone must move the result. A database of 4096 bytes changed
    // at 10 with a log of 8192 bytes changed at 12 gives 12288 and 12; without a log the
    // database's own values stand.
    fp->Size += wal->Size;
    fp->ModNano = std::max(fp->ModNano, wal->ModNano);
  }
  return fp;
}

// Whether path is a symbolic link to a folder holding a SKILL.md. The tree walk and the watcher
// never enter a linked folder (it may lead anywhere: out of the home, into another user's
// files), so such a skill is refused in words instead of being passed over.
bool LinkedSkillFolder(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, and the stat calls after it follow the link. A dangling link
  // fails the second step and is no linked skill.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path + "/SKILL.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Members are initialised in the order the class declares them, so cfg_ must stay declared before
// snapshot_cadence_ and bases_, which both read it.
Importer::Importer(EngineCore& core, AgentNotes& notes, Discoveries& discoveries,
                   RecursionGuard* guard, DestFingerprints& fingerprints,
                   ImportScanCache* scan_cache)
    : core_(core),
      cfg_(core.Cfg()),
      clock_(&core.Clock()),
      bg_done_(core.Closing()),
      tasks_(core.Tasks()),
      notes_(notes),
      discoveries_(discoveries),
      guard_(guard),
      fingerprints_(fingerprints),
      scan_cache_(scan_cache),
      snapshot_cadence_(cfg_.SnapshotCadence),
      bases_(
          std::make_unique<SyncBases>(base::filepath::Join({cfg_.Store->Root(), kSyncBasesFile}))) {
  // Read when a reconcile first asks for a base: a start that passes over every artifact as its
  // last pass left it reads none.
  bases_->LoadOnFirstUse([logger = cfg_.Logger](const base::Error& err) {
    if (logger != nullptr) {
      logger->Warn("sync bases not read; every file counts as changed", {{"err", err}});
    }
  });
  // Captures the bare pointer that bases_ owns, so the record may be called only while this
  // Importer lives. An ID counts as held apart when its pair conflict carries that same ID.
  core_.SetHeldApartRecord(
      [bases = bases_.get()](const std::string& id) { return bases->PairConflict(id) == id; });
}

bool Orchestrator::OnSettled(const std::string& path) {
  // Suppression alone is not enough: a user's save may land on top of the engine's write, and a
  // destination whose fingerprint moved on must still be imported.
  if (guard_->Suppressed(path) && !fingerprints_.DestChangedUnderUs(path)) {
    if (cfg_.Logger != nullptr) {
      cfg_.Logger->Debug("settled file is our own write", {{"path", RedactHome(path)}});
    }
    return true;
  }
  ImportTrace trace;
  const Disposition d = importer_.HandleEventWithDisposition(path, false, &trace);
  if (cfg_.Logger != nullptr) {
    cfg_.Logger->Debug("settled file imported", {{"path", RedactHome(path)},
                                                 {"handled", d.Handled},
                                                 {"withheld", d.Withheld},
                                                 {"failed", d.Failed},
                                                 {"committed", trace.Committed},
                                                 {"read", trace.ReadDigest}});
  }
  return d.Handled;
}

// Acquire returns true when the wait ended because the engine is closing; then nothing stays held
// and release is left unset. A large import waits for its own slot first, so it holds no general
// slot meanwhile. With two general slots and one large one, large imports fill at most one general
// slot and leave the other to small files.
bool Importer::AcquireImportSlot(const std::string& path, std::function<void()>& release) {
  bool large = !core_.FastLaneImport(path);
  if (large && large_import_slots_.Acquire(bg_done_)) return false;
  if (import_slots_.Acquire(bg_done_)) {
    if (large) large_import_slots_.Release();
    return false;
  }
  release = [this, large] {
    import_slots_.Release();
    if (large) large_import_slots_.Release();
  };
  return true;
}

// Tests and stamps under one lock. After a report at 10:00, an event at 10:59 stays silent and one
// at 11:00 reports again; silent events do not move the stamp.
bool Importer::ShouldReportOversize(const std::string& path) {
  base::Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = oversize_reported_.find(path);
  if (it != oversize_reported_.end() && now.Sub(it->second) < kOversizeReportEvery) return false;
  oversize_reported_[path] = now;
  return true;
}

// Called once the file is within the limit again, so that growing past it later is reported at
// once instead of waiting out the hour.
void Importer::ClearOversizeReported(const std::string& path) {
  std::lock_guard lock(mu_);
  oversize_reported_.erase(path);
}

// The notes are kept even when no event sink is set; only the announcement depends on it.
void Importer::RecordOversizeArtifact(const std::string& path, int64_t size, int64_t limit) {
  const base::Error refusal = OversizeRefusal(path, size, limit);
  notes_.RecordAdapterError("max-artifact-size", refusal);
  notes_.RecordRefusedFile(core_.AgentForPath(path), path, refusal.Message());
  if (cfg_.Events == nullptr) return;
  cfg_.Events->Publish("artifact.refused",
                       JsonValue::Object({{"name", JsonValue::String(base::filepath::Base(path))},
                                          {"action", JsonValue::String("refused")},
                                          {"sourcePath", JsonValue::String(RedactHome(path))},
                                          {"size", JsonValue::Int(size)},
                                          {"limit", JsonValue::Int(limit)},
                                          {"reason", JsonValue::String("max-artifact-size")}}));
}

// Handled also covers having nothing to do: refused, unchanged and dropped paths return it, so
// callers do not take them for failures. It is false only when ImportOnly did not handle the file,
// and the other flags then say why.
Disposition Importer::HandleEventWithDisposition(const std::string& settled, bool absorb,
                                                 ImportTrace* trace) {
  // A settled database or side file of one stands for the database itself.
  std::string path = settled;
  std::optional<ScanFP> database_fp;
  if (IgnoredNativePath(settled)) {
    path = DatabaseOfSideFile(settled);
    // A configured callback takes over databases entirely. Otherwise only agents listed in
    // SettledDatabaseAgents have theirs imported here, under the database's path even when a side
    // file settled.
    if (cfg_.DatabaseSettled) {
      cfg_.DatabaseSettled(path);
      return {true, false};
    }
    if (!cfg_.SettledDatabaseAgents.contains(core_.AgentForPath(path))) return {true, false};
    database_fp = DatabaseFingerprint(path);
    if (!database_fp) return {true, false};  // gone, or no regular file: nothing to read
  }
  if (LinkedSkillFolder(path)) {
    notes_.RecordRefusedFile(
        core_.AgentForPath(path), path,
        agentfile::Refused(path,
                           "is a skill folder reached through a symbolic link, which is not "
                           "followed: copy or move the folder itself here to sync it")
            .Message());
    return {true, false};
  }
  std::function<void()> release_slots;
  if (!AcquireImportSlot(path, release_slots)) return {true, false};  // closing: dropped
  core_.GateLockRead();
  std::function<void()> unlock_path = source_path_locks_.Lock(path);
  // Undoes the three acquisitions in reverse on every way out, exceptions included. It refers to
  // the two locals above it, which therefore must be declared first so that they outlive it.
  struct Release {
    Importer* O;
    std::function<void()>& UnlockPath;
    std::function<void()>& ReleaseSlots;
    ~Release() {
      UnlockPath();
      O->core_.GateUnlockRead();
      ReleaseSlots();
    }
  } release{this, unlock_path, release_slots};

  // Asked under the path lock, so a second event that waited for a running import sees what that
  // import recorded. A database is compared by its combined fingerprint, since its own file may
  // not show a commit.
  if (database_fp ? scan_cache_->UnchangedAs(path, *database_fp) : scan_cache_->Unchanged(path)) {
    return {true, false};
  }

  // A database's sessions are read row by row: the size bound of one artifact's file is not its.
  int64_t limit = database_fp ? 0 : core_.IngestSizeLimit(path);
  if (limit > 0) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // The limit itself is allowed: with a limit of 1000, a file of 1000 bytes goes on and one of
      // 1001 is refused. Folders, and paths stat cannot read, skip the check.
      if (st.st_size > limit) {
        if (ShouldReportOversize(path)) RecordOversizeArtifact(path, st.st_size, limit);
        return {true, false};
      }
      ClearOversizeReported(path);
    }
  }

  // Started after the slots and locks are held, so the observed latency leaves out the time spent
  // waiting for them.
  base::Time start = clock_->Now();
  auto [imp, fresh] = ImportOnly(path);
  // Taken before the read, so a commit made during it is read at the next settle.
  if (database_fp && imp.Handled && !imp.Unsettled) {
    scan_cache_->RecordFingerprint(path, *database_fp);
  }
  // Filled before the early returns below, so the debug log also shows what an unhandled import
  // read.
  if (trace != nullptr) *trace = {imp.ReadDigest, !fresh.empty()};
  if (!imp.Handled) return {false, imp.Withheld, imp.Failed, imp.Lasting};
  if (absorb) {
    DeferAbsorbedConversationFanOut(fresh);
    return {true, false};
  }
  // Nothing changed in the store, so there is nothing to check, send or announce; the agent's
  // deferred writes get a chance to drain instead.
  if (fresh.empty()) {
    if (imp.Ad != nullptr && cfg_.Deferred != nullptr) cfg_.Deferred->ScheduleDrain(imp.Ad->Name());
    return {true, false};
  }

  // The steps below use the records the import read after its commit; a record an automatic
  // conflict resolution moved on is dropped, and read again where it is needed.
  Records& records = imp.Imported;
  std::set<std::string> conflicted;
  std::vector<std::string> clean;
  for (const auto& id : fresh) {
    bool in_conflict = false;
    if (cfg_.Conflicts != nullptr) {
      auto rec = records.find(id);
      bool resolved = false;
      // An edit made on top of the text its file held is no second head, so it skips detection.
      // TakeEditOnTop answers once per edit, so it must not be asked again further down.
      in_conflict = rec != records.end() && !TakeEditOnTop(id) &&
                    MaybeRecordConflict(imp.Ad, rec->second, &resolved);
      // Must come after the last use of rec, which the erase invalidates. The resolution appended
      // an event, so the record in hand is out of date.
      if (resolved) records.erase(id);
      // An older conflict that is still open holds the artifact back even when this edit caused
      // none, or when its record could not be read.
      in_conflict = in_conflict || core_.InUnresolvedConflict(id);
    }
    if (in_conflict) {
      conflicted.insert(id);
    } else {
      clean.push_back(id);
    }
  }

  // Returned pointers stay valid while other records are added, because std::map does not move its
  // elements. An artifact that is not found is not remembered and is looked up again next time.
  auto record_of = [this, &records](const std::string& id) -> const tcf::Artifact* {
    auto it = records.find(id);
    if (it == records.end()) {
      auto a = core_.FindArtifact(id);
      if (!a) return nullptr;
      it = records.emplace(id, std::move(*a)).first;
    }
    return &it->second;
  };
  auto is_conversation = [&record_of](const std::string& id) {
    const tcf::Artifact* a = record_of(id);
    return a != nullptr && a->Kind == tcf::kKindConversation;
  };
  if (!clean.empty()) {
    bool conversations_only = true;
    // This loop has to visit every clean ID, since it also forwards the conversations; the one
    // without a publisher may stop at the first other kind.
    if (remote_ != nullptr && remote_->PublisherSet()) {
      for (const auto& id : clean) {
        if (is_conversation(id)) {
          (void)remote_->ForwardCommitted(id);
        } else {
          conversations_only = false;
        }
      }
    } else {
      for (const auto& id : clean) {
        if (!is_conversation(id)) {
          conversations_only = false;
          break;
        }
      }
    }
    FanOutOptions opts;
    opts.ContextDir = base::filepath::Dir(path);
    opts.SourcePath = path;
    for (const auto& id : clean) {
      // Copied rather than referenced, because a background fan-out can outlive this call and its
      // records.
      if (const tcf::Artifact* a = record_of(id)) opts.Records.emplace(id, *a);
    }
    if (imp.Ad != nullptr) {
      auto fan_out = [this](adapter::Adapter* ad, const std::vector<std::string>& ids,
                            const FanOutOptions& o) {
        (void)fan_out_->FanOutWithOptions(base::Background(), ad, ids, o);
      };
      // One other artifact puts the whole batch on this path: a memory and two conversations are
      // fanned out together before the import returns, with the path lock held.
      if (!conversations_only) {
        std::vector<std::string> now;
        {
          // During the start-up's first imports the memories, skills and tools wait until every
          // agent's files are in the store.
          std::lock_guard lock(held_mu_);
          for (const auto& id : clean) {
            // Only the other kinds are held back; a conversation in the same batch goes out now.
            if (holding_ && !is_conversation(id)) {
              held_.push_back({imp.Ad, id, path});
            } else {
              now.push_back(id);
            }
          }
        }
        if (!now.empty()) fan_out(imp.Ad, now, opts);
      } else if (core_.BeginBackground()) {
        // Conversation writes can be large: they go on after this import released its slots.
        adapter::Adapter* ad = imp.Ad;
        // The task captures copies because the locals are gone when it runs. Each successful
        // BeginBackground needs exactly one EndBackground: from the task at its end, or from the
        // branch below when Spawn returns true and the task does not run.
        if (tasks_.Spawn([this, fan_out, ad, ids = clean, opts] {
              fan_out(ad, ids, opts);
              core_.EndBackground();
            })) {
          core_.EndBackground();
        }
      }
    }
  }

  // Recorded before the import is announced, so whoever sees the announcement also sees the
  // activity time.
  notes_.SetLastActivity(clock_->Now());
  if (cfg_.LatencyObserver != nullptr) {
    double secs = std::chrono::duration<double>(clock_->Now().Sub(start)).count();
    // One sample per changed artifact, each with the duration of the whole import: three IDs add
    // three equal samples. A background fan-out is not waited for.
    for (size_t i = 0; i < fresh.size(); ++i) cfg_.LatencyObserver->Observe(secs);
  }
  for (const auto& id : fresh) {
    auto known = records.find(id);
    PublishArtifactSyncedEvent(imp.Ad, id, path,
                               known != records.end() ? known->second.Kind : std::string());
  }
  if (remote_ != nullptr && remote_->PublisherSet()) {
    for (const auto& id : fresh) {
      if (conflicted.contains(id)) continue;
      if (is_conversation(id)) continue;  // forwarded above
      // Runs after the fan-out on this thread, so a merge committed there is already the newest
      // event and is the one that goes out.
      ForwardUnsent(id);
    }
  }
  for (const auto& id : fresh) {
    const tcf::Artifact* a = record_of(id);
    if (a != nullptr) MaybeSnapshot(*a);
  }
  return {true, false};
}

// Keeps one forwarding call per artifact at a time. A second caller leaves a mark and returns, and
// the running call makes another pass for it, so two threads do not publish the same head.
void Importer::ForwardUnsent(const std::string& artifact_id) {
  if (remote_ == nullptr || !remote_->PublisherSet()) return;
  {
    std::lock_guard lock(forward_mu_);
    if (!forwarding_.insert(artifact_id).second) {
      forward_again_.insert(artifact_id);  // the running call looks at the head again
      return;
    }
  }
  // Evaluated afresh on each pass, because the head or the conflict state may have changed during
  // the last forward.
  auto unsent = [&] {
    if (core_.InUnresolvedConflict(artifact_id)) return false;
    auto art = core_.FindArtifact(artifact_id);
    if (!art) return false;
    auto last = cfg_.Store->LastEventSummary(art->Kind, artifact_id);
    return last && last->Found &&
           remote_->Heads().ShouldRepublishLocalRemoteHead(artifact_id, last->Header.Branch,
                                                           last->Header.Hash, "");
  };
  for (;;) {
    if (unsent()) (void)remote_->ForwardCommitted(artifact_id);
    // Reading the mark and leaving forwarding_ happen under one lock. A caller either leaves its
    // mark in time for another pass, or finds the ID gone and starts its own; otherwise a request
    // in between would be lost. The lock is not held while forwarding.
    std::lock_guard lock(forward_mu_);
    if (forward_again_.erase(artifact_id) == 0) {
      forwarding_.erase(artifact_id);
      return;
    }
  }
}

void Importer::RepackSettledTables() {
  std::lock_guard lock(mu_);
  // Each pair of tables is repacked together, on the size of one of them.
  if (source_path_repack_.Due(source_path_of_.size())) {
    base::RepackTable(source_path_heads_);
    base::RepackTable(source_path_of_);
  }
  if (last_seen_repack_.Due(last_seen_.size())) {
    base::RepackTable(last_seen_);
    base::RepackTable(last_seen_artifact_);
  }
}

// Returns a copy, so callers can use it without mu_ while a settings reload replaces the map.
std::map<std::string, uint64_t> Importer::SnapshotCadence() {
  std::lock_guard lock(mu_);
  return snapshot_cadence_;
}

void Importer::SetSnapshotCadence(std::map<std::string, uint64_t> cadence) {
  std::lock_guard lock(mu_);
  snapshot_cadence_ = std::move(cadence);
}

void Importer::MaybeSnapshot(const tcf::Artifact& a) {
  const std::map<std::string, uint64_t> cadence = SnapshotCadence();
  auto it = cadence.find(a.Kind);
  // Zero turns the cadence off and must be caught before the modulo below divides by it.
  if (it == cadence.end() || it->second == 0) return;
  // With a cadence of 50, a count of 100 passes and 120 does not. Zero events are excluded by
  // name, since 0 is a multiple of everything.
  if (a.EventCount == 0 || a.EventCount % it->second != 0) return;
  if (!retention::AutomaticSnapshotAllowed(*cfg_.Store, a)) return;
  (void)retention::CreateSnapshot(base::Background(), *cfg_.Store, a.Kind, a.ArtifactID, *clock_);
}

void Importer::PublishArtifactSyncedEvent(adapter::Adapter* ad, const std::string& id,
                                          const std::string& path, std::string_view kind) {
  if (cfg_.Events == nullptr) return;
  std::string agent = ad != nullptr ? ad->Name() : "";
  std::vector<JsonMember> body = {{"source", JsonValue::String(agent)},
                                  {"agent", JsonValue::String(agent)},
                                  {"artifactId", JsonValue::String(id)},
                                  {"name", JsonValue::String(base::filepath::Base(path))},
                                  {"action", JsonValue::String("synced")},
                                  {"origin", JsonValue::String("local")}};
  std::string source_path = path;
  std::optional<tcf::Artifact> a;
  // Reading under the known kind spares a search; if that read fails, the artifact is still looked
  // for under every kind.
  if (!kind.empty()) {
    if (auto read = cfg_.Store->ReadArtifact(kind, id)) a = std::move(*read);
  }
  if (!a) a = core_.FindArtifact(id);
  if (a) {
    // Index 3 is the "name" entry of the list above, so the order of those first entries must not
    // change without this line. The file's base name stands when the record has no name.
    if (!a->Name.empty()) body[3].Value = JsonValue::String(a->Name);
    body.push_back({"kind", JsonValue::String(a->Kind)});
    body.push_back({"scope", JsonValue::String(a->Scope)});
    // The set drops duplicate agents and gives the list a stable order.
    std::set<std::string> targets;
    for (const auto& t : a->SyncedAgents)
      if (!t.empty()) targets.insert(t);
    if (!targets.empty()) {
      std::vector<JsonValue> list;
      for (const auto& t : targets) list.push_back(JsonValue::String(t));
      body.push_back({"targetAgents", JsonValue::Array(std::move(list))});
    }
    if (a->Project) {
      body.push_back({"projectId", JsonValue::String(a->Project->ID)});
      if (!a->Project->Path.empty()) {
        body.push_back({"projectPath", JsonValue::String(RedactHome(a->Project->Path))});
      }
    }
    // The artifact's own source file wins over the path just imported, which may be another file
    // that feeds it.
    if (!a->SourcePath.empty()) source_path = a->SourcePath;
  }
  if (!source_path.empty())
    body.push_back({"sourcePath", JsonValue::String(RedactHome(source_path))});
  cfg_.Events->Publish("artifact.synced", JsonValue::Object(std::move(body)));
}

}  // namespace torvelin::syncd
