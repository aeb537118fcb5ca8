#include "internal/tcf/bundle/bundle_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "internal/audit/event.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::tcf {
namespace {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;

constexpr std::string_view kJournalPrefix = ".restore-journal-";
constexpr std::string_view kJournalSuffix = ".json";
constexpr std::string_view kSecretsPrefix = "secrets/";
constexpr std::string_view kPreparedPrefix = ".restore-prepared-";
constexpr size_t kCopyBuffer = 64 * 1024;

const Error ErrRecorderUnavailable = base::NewError("tcf: restore audit recorder unavailable");
const Error ErrInvalidJournal = base::NewError("tcf: invalid restore recovery journal");

struct RootCloser {
  privatefs::Root& Root;
  ~RootCloser() { (void)Root.Close(); }
};

// The SHA-256 and length of f's content, streamed, read to its end or to limit + 1 bytes.
Result<HashedCopy> HashFile(platform::File& f,
                            std::int64_t limit = std::numeric_limits<std::int64_t>::max() - 1) {
  return CopyHashed(f, nullptr, limit);
}

// The digest of rel below root; nullopt when it does not exist.
Result<std::optional<base::Sha256Digest>> DigestIfPresent(const privatefs::Root& root,
                                                          std::string_view rel) {
  auto f = root.OpenReadRegular(rel);
  if (!f) {
    if (base::Is(f.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(f.error());
  }
  auto hashed = HashFile(*f);
  (void)f->Close();
  if (!hashed) return std::unexpected(hashed.error());
  return hashed->Digest;
}

bool PresentOrUnknown(const privatefs::Root& root, std::string_view rel) {
  auto f = root.OpenReadRegular(rel);
  if (f) {
    (void)f->Close();
    return true;
  }
  return !base::Is(f.error(), base::ErrNotExist);
}

Error RemoveIfPresent(const privatefs::Root& root, std::string_view rel) {
  Error err = root.RemoveRegular(rel);
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return {};
}

// One prepared file and the open root it goes into. stage is set for a file that was moved out
// of the bundle's work folder (relative to root, which is then the store root): a rollback moves
// it back there, so that another commit of the same bundle finds it again. held is false once
// the file has left the store again.
struct PreparedRestore {
  RestoreJournalEntry Entry;
  const privatefs::Root* Root = nullptr;
  std::string Stage;
  bool Held = true;
};

// Takes a file of a restore out of root: back to its staged place when it has one and that
// place is free, else removed. Failures are dropped (the caller is rolling back already).
void GiveBack(const privatefs::Root& root, std::string_view rel, std::string_view stage) {
  if (!stage.empty() && !root.InstallNoReplace(rel, stage, /*sync_dir=*/false)) return;
  (void)root.RemoveRegular(rel);
}

// Where a recovery puts the files it takes out of the store root: by default it removes them;
// a commit that settles the journal of its own failed try passes the work folder's stage
// (relative to the store root), and a file whose final path names a member goes back there.
struct ReclaimInto {
  std::string StageRel;  // "" : remove
};

// A prepared file's count and digest against the planned entry.
Error CheckPrepared(const HashedCopy& got, const PlannedBundleEntry& e) {
  if (got.Written < e.Size) return ErrUnexpectedEOF;
  if (got.Written != e.Size || got.Digest != e.SHA256) {
    return base::NewError("content differs from the staged member");
  }
  return {};
}

// Moves the staged member (staged, relative to the store root) to a fresh temporary name in
// parent and checks its content there; a failure puts it back (or removes it) and is "tcf:
// destination preparation mismatch: <cause>". The entry's root and final are the caller's.
Result<PreparedRestore> MoveStaged(const privatefs::Root& store_root, const std::string& staged,
                                   const std::string& parent, const PlannedBundleEntry& e) {
  PreparedRestore p;
  p.Stage = staged;
  Error err;
  for (int attempt = 0; attempt < 8; ++attempt) {
    TV_ASSIGN_OR_RETURN(std::string suffix, base::RandomHex(12));
    p.Entry.Temp = (parent == "." ? std::string() : parent + "/") + std::string(kPreparedPrefix) +
                   suffix;
    err = store_root.InstallNoReplace(staged, p.Entry.Temp, /*sync_dir=*/false);
    if (!base::Is(err, base::ErrExist)) break;
  }
  if (!err) {
    // The staged bytes were hashed as they were staged; they are checked once more where they
    // now lie, as a copy would be.
    auto f = store_root.OpenReadRegular(p.Entry.Temp);
    if (!f) {
      err = f.error();
    } else {
      auto hashed = HashFile(*f, e.Size);
      (void)f->Close();
      err = hashed ? CheckPrepared(*hashed, e) : hashed.error();
    }
    if (err) GiveBack(store_root, p.Entry.Temp, staged);
  }
  if (err) return std::unexpected(Errorf("tcf: destination preparation mismatch: {}", W(err)));
  p.Entry.Digest = e.SHA256;
  return p;
}

Error CompleteAudit(audit::Recorder& recorder, const std::string& id, const char* outcome) {
  return recorder.CompleteTransaction(base::Background(), id, outcome);
}

// Rolls one journal back or forward; see RecoverRestoreJournals.
Error RecoverJournal(const privatefs::Root& store_root, const std::string& store_clean,
                     const std::string& secrets_clean, const std::string& name,
                     audit::Recorder* recorder, const ReclaimInto& reclaim) {
  TV_ASSIGN_OR_RETURN_ERR(platform::File f, store_root.OpenReadRegular(name));
  RestoreJournal journal;
  {
    std::string data;
    std::vector<char> buf(kCopyBuffer);
    Error read_err;
    while (static_cast<std::int64_t>(data.size()) <= kMaxRestoreJournalBytes) {
      auto n = f.Read(buf);
      if (!n) {
        read_err = n.error();
        break;
      }
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    (void)f.Close();
    if (read_err) return read_err;
    base::JsonReadOptions ro;
    ro.RejectUnknownFields = true;
    if (static_cast<std::int64_t>(data.size()) > kMaxRestoreJournalBytes ||
        base::DecodeJson(data, &journal, ro) || journal.Version != 1 ||
        static_cast<std::int64_t>(journal.Entries.size()) > DefaultBundleLimits().MaxEntries) {
      return ErrInvalidJournal;
    }
  }

  // Removes rel below root; a reclaiming recovery first tries to move a file of the store root
  // back to the staged place of the member final.
  auto take_out = [&](const privatefs::Root& root, const std::string& rel,
                     const std::string& final_rel) -> Error {
    if (!reclaim.StageRel.empty() && &root == &store_root &&
        !store_root.InstallNoReplace(rel, reclaim.StageRel + "/" + final_rel, false)) {
      return {};
    }
    return RemoveIfPresent(root, rel);
  };
  std::map<std::string, privatefs::Root> extra_roots;
  auto close_extra = [&] {
    for (auto& [path, root] : extra_roots) (void)root.Close();
  };
  Error err = [&]() -> Error {
    for (auto it = journal.Entries.rbegin(); it != journal.Entries.rend(); ++it) {
      const RestoreJournalEntry& e = *it;
      const std::string clean = base::filepath::Clean(e.Root);
      const privatefs::Root* root = nullptr;
      if (clean == store_clean) {
        root = &store_root;
      } else if (!secrets_clean.empty() && clean == secrets_clean) {
        auto found = extra_roots.find(clean);
        if (found == extra_roots.end()) {
          TV_TRY_ERR(privatefs::EnsureDir(clean, kStoreRootPolicy));
          TV_ASSIGN_OR_RETURN_ERR(privatefs::Root opened,
                                  privatefs::OpenRoot(clean, kStoreRootPolicy));
          found = extra_roots.emplace(clean, std::move(opened)).first;
        }
        root = &found->second;
      } else {
        return Errorf("tcf: restore journal root mismatch: {}", W(securewire::ErrPathEscapesRoot));
      }
      if (!journal.Committed) {
        bool remove_final = e.Installed;
        if (!remove_final && !PresentOrUnknown(*root, e.Temp)) {
          // While a journal exists the commit removes no temporary file of an entry it has not
          // installed, so a missing one was renamed into place by an install whose mark never
          // reached the journal. The content check keeps a file someone else put there since.
          TV_ASSIGN_OR_RETURN_ERR(auto digest, DigestIfPresent(*root, e.Final));
          remove_final = digest && *digest == e.Digest;
        }
        if (remove_final) TV_TRY_ERR(take_out(*root, e.Final, e.Final));
      }
      TV_TRY_ERR(take_out(*root, e.Temp, e.Final));
    }
    return {};
  }();
  close_extra();
  TV_TRY_ERR(err);

  if (!journal.AuditTransactionID.empty() && !journal.AuditCommitted) {
    if (recorder == nullptr) return ErrRecorderUnavailable;
    TV_TRY_ERR(CompleteAudit(*recorder, journal.AuditTransactionID,
                             journal.Committed ? audit::kOutcomeSuccess : audit::kOutcomeRolledBack));
  }
  return store_root.RemoveRegular(name);
}

}  // namespace

std::string RandomBundleID() {
  auto hex = base::RandomHex(16);
  if (!hex) {
    fmt::print(stderr, "crypto/rand unavailable: {}\n", hex.error().Message());
    std::abort();
  }
  return *hex;
}

namespace {

// RecoverRestoreJournals; the journal named reclaim_journal (if any) is recovered reclaiming.
Error RecoverJournals(Store& store, const std::string& secrets_root, audit::Recorder* recorder,
                      std::string_view reclaim_journal, const ReclaimInto& reclaim) {
  TV_TRY_ERR(privatefs::EnsureDir(store.Root(), kStoreRootPolicy));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, privatefs::OpenRoot(store.Root(), kStoreRootPolicy));
  RootCloser closer{root};
  platform::DirListing listing = root.ReadDir(".");
  TV_TRY_ERR(listing.Err);
  const std::string store_clean = base::filepath::Clean(store.Root());
  const std::string secrets_clean =
      secrets_root.empty() ? std::string() : base::filepath::Clean(secrets_root);
  for (const platform::DirEntry& entry : listing.Entries) {
    if (entry.Kind == platform::NodeKind::kDirectory || !entry.Name.starts_with(kJournalPrefix) ||
        !entry.Name.ends_with(kJournalSuffix)) {
      continue;
    }
    TV_TRY_ERR(RecoverJournal(root, store_clean, secrets_clean, entry.Name, recorder,
                              entry.Name == reclaim_journal ? reclaim : ReclaimInto{}));
  }
  return {};
}

}  // namespace

Error RecoverRestoreJournals(Store& store, const std::string& secrets_root,
                             audit::Recorder* recorder) {
  return RecoverJournals(store, secrets_root, recorder, "", ReclaimInto{});
}

Error ValidatedBundle::Commit() {
  if (closed_ || !semantic_done_) {
    return base::NewError("tcf: bundle must pass semantic verification before commit");
  }
  if (committed_) return {};
  if (!left_journal_.empty()) {
    // An earlier attempt stopped after writing its journal. Settle it first: left for a later
    // recovery, it would roll that attempt back over the files this attempt installs. Files it
    // rolls back go back to their staged places, from where this attempt takes them again.
    TV_TRY_ERR(RecoverJournals(*target_.Store, target_.SecretsRoot, opts_.Audit.get(),
                               left_journal_, ReclaimInto{work_rel_to_store_ + "/stage"}));
    left_journal_.clear();
    if (left_committed_) {
      committed_ = true;  // the recovery finished that attempt
      return {};
    }
  }
  Store& store = *target_.Store;
  TV_TRY_ERR(store.Init());
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root store_root, store.OpenPrivateRoot());
  RootCloser store_closer{store_root};
  const std::string store_clean = base::filepath::Clean(store.Root());
  privatefs::Root secrets_root;
  std::string secrets_clean;
  if (!target_.SecretsRoot.empty()) {
    TV_TRY_ERR(privatefs::EnsureDir(target_.SecretsRoot, kStoreRootPolicy));
    TV_ASSIGN_OR_RETURN_ERR(secrets_root,
                            privatefs::OpenRoot(target_.SecretsRoot, kStoreRootPolicy));
    secrets_clean = base::filepath::Clean(target_.SecretsRoot);
  }
  RootCloser secrets_closer{secrets_root};

  std::vector<const PlannedBundleEntry*> plan;
  for (const PlannedBundleEntry& e : Entries) {
    if (!e.Dir && e.Path != kBundleMetaName) plan.push_back(&e);
  }
  std::sort(plan.begin(), plan.end(), [](const PlannedBundleEntry* a, const PlannedBundleEntry* b) {
    return a->Path < b->Path;
  });

  // ---- Preparation: every file next to its destination, checked, before anything is installed.
  // A file bound for the store root is the staged member itself, moved from the work folder (on
  // the same file system, below the same root) to its temporary name: its bytes are written
  // once, when the bundle is staged. A file bound for a secrets root of its own is copied there.
  std::vector<PreparedRestore> prepared;
  // Takes the temporary files of entries not installed out of the store again.
  auto remove_temps = [&] {
    for (PreparedRestore& p : prepared) {
      if (!p.Held || p.Entry.Installed) continue;
      GiveBack(*p.Root, p.Entry.Temp, p.Stage);
      p.Held = false;
    }
  };
  // Each destination folder is made (and its parents flushed) once, not once per file in it.
  std::set<std::pair<const privatefs::Root*, std::string>> ensured_dirs;
  for (const PlannedBundleEntry* e : plan) {
    const privatefs::Root* root = &store_root;
    std::string root_clean = store_clean;
    std::string rel = e->Path;
    if (!secrets_clean.empty() && rel.starts_with(kSecretsPrefix)) {
      root = &secrets_root;
      root_clean = secrets_clean;
      rel = rel.substr(kSecretsPrefix.size());
    }
    Result<std::optional<PreparedRestore>> one = [&]() -> Result<std::optional<PreparedRestore>> {
      const std::string parent = base::path::Dir(rel);
      if (parent != "." && !ensured_dirs.contains({root, parent})) {
        TV_TRY(root->EnsureDir(parent, kStoreSubdirPolicy));
        ensured_dirs.insert({root, parent});
      }
      if (e->Path.starts_with("blobs/")) {
        auto existing = root->OpenReadRegular(rel);
        if (existing) {
          auto hashed = HashFile(*existing);
          (void)existing->Close();
          if (hashed && hashed->Digest == e->SHA256) return std::nullopt;  // already there
          return std::unexpected(base::NewError("tcf: existing blob mismatch"));
        }
        if (!base::Is(existing.error(), base::ErrNotExist)) {
          return std::unexpected(existing.error());
        }
      }
      if (root == &store_root) {
        TV_ASSIGN_OR_RETURN(PreparedRestore p, MoveStaged(store_root, StageRelToStore(e->Path),
                                                          parent, *e));
        p.Entry.Root = root_clean;
        p.Entry.Final = rel;
        p.Root = root;
        return p;
      }
      TV_ASSIGN_OR_RETURN(privatefs::TempFile tmp, root->CreateTemp(parent, kPreparedPrefix));
      Error copy_err = [&]() -> Error {
        TV_ASSIGN_OR_RETURN_ERR(platform::File src, work_root_.OpenReadRegular(StageRel(e->Path)));
        auto copied = CopyHashed(src, &tmp.File, e->Size);
        (void)src.Close();
        // Made durable all at once before the journal is written (SyncFileSystem below).
        Error close_err = tmp.File.Close();
        if (!copied) return copied.error();
        if (close_err) return close_err;
        return CheckPrepared(*copied, *e);
      }();
      if (copy_err) {
        if (tmp.File.IsOpen()) (void)tmp.File.Close();
        (void)root->RemoveRegular(tmp.Rel);
        return std::unexpected(Errorf("tcf: destination preparation mismatch: {}", W(copy_err)));
      }
      return PreparedRestore{RestoreJournalEntry{root_clean, tmp.Rel, rel, e->SHA256, false}, root,
                             /*stage=*/"", /*held=*/true};
    }();
    if (!one) {
      remove_temps();
      return one.error();
    }
    if (*one) prepared.push_back(std::move(**one));
  }

  // Every prepared file durable with one flush of each file system, not one fsync per file.
  {
    Error err = store_root.SyncFileSystem();
    if (!err && !secrets_clean.empty()) err = secrets_root.SyncFileSystem();
    if (err) {
      remove_temps();
      return Errorf("tcf: destination preparation mismatch: {}", W(err));
    }
  }

  const std::string restore_id = NewID();
  RestoreJournal journal;
  journal.AuditTransactionID = restore_id;
  for (const PreparedRestore& p : prepared) journal.Entries.push_back(p.Entry);
  // The journal is largest in its first phase (false is longer than true); refuse a restore whose
  // journal the recovery could not read back.
  {
    auto encoded = base::EncodeJson(journal);
    if (!encoded) {
      remove_temps();
      return encoded.error();
    }
    if (static_cast<std::int64_t>(encoded->size()) > kMaxRestoreJournalBytes) {
      remove_temps();
      return Errorf("tcf: restore journal exceeds {} bytes: {}", kMaxRestoreJournalBytes,
                    W(securewire::ErrResourceLimitExceeded));
    }
  }

  audit::Recorder* recorder = opts_.Audit.get();
  if (recorder == nullptr) {
    remove_temps();
    return ErrRecorderUnavailable;
  }
  audit::Event event;
  event.Code = audit::kCodeBundleRestoreCompleted;
  event.FieldList = {audit::Count("artifact_count", static_cast<std::uint64_t>(artifact_n_)),
                     audit::Count("event_count", static_cast<std::uint64_t>(event_n_))};
  if (Error err = recorder->BeginTransaction(base::Background(), restore_id, event)) {
    remove_temps();
    return Errorf("tcf: begin restore audit: {}", W(err));
  }

  const std::string journal_name =
      std::string(kJournalPrefix) + RandomBundleID() + std::string(kJournalSuffix);
  auto write_journal = [&](std::string_view step) -> Error {
    TV_TRY_ERR(Hook(step));
    TV_ASSIGN_OR_RETURN_ERR(std::string data, base::EncodeJson(journal));
    return store_root.WriteFile(journal_name, data, kStoreNewFilePolicy);
  };
  if (Error err = write_journal("journal:prepared")) {
    remove_temps();
    (void)CompleteAudit(*recorder, restore_id, audit::kOutcomeRolledBack);
    return err;
  }
  left_journal_ = journal_name;
  left_committed_ = false;

  // Takes what this commit installed out of the store, newest first. Temporary files of entries
  // not installed stay while the journal does: the recovery tells a renamed temporary file by its
  // absence.
  auto remove_installed = [&] {
    for (auto it = prepared.rbegin(); it != prepared.rend(); ++it) {
      if (!it->Held || !it->Entry.Installed) continue;
      GiveBack(*it->Root, it->Entry.Final, it->Stage);
      it->Held = false;
    }
  };
  // The journal is written at its phases only (prepared, committed, audit committed), not per
  // file: an entry installed without its mark is told by its missing temporary file (see
  // RecoverJournal). Each folder is flushed once after the last install, before the committed
  // mark.
  std::map<std::pair<const privatefs::Root*, std::string>, bool> folders;
  for (size_t i = 0; i < prepared.size(); ++i) {
    PreparedRestore& p = prepared[i];
    Error err = Hook(fmt::format("install:{}", i));
    if (!err) err = p.Root->InstallNoReplace(p.Entry.Temp, p.Entry.Final, /*sync_dir=*/false);
    if (err) {
      remove_installed();
      (void)CompleteAudit(*recorder, restore_id, audit::kOutcomeRolledBack);
      if (!store_root.RemoveRegular(journal_name)) {
        left_journal_.clear();
        remove_temps();
      }
      return err;
    }
    p.Entry.Installed = true;
    journal.Entries[i].Installed = true;
    folders[{p.Root, base::path::Dir(p.Entry.Final)}] = true;
  }
  {
    Error err = Hook("sync:installed");
    for (auto it = folders.begin(); !err && it != folders.end(); ++it) {
      err = it->first.first->SyncDir(it->first.second);
    }
    if (err) {
      remove_installed();
      return err;
    }
  }

  journal.Committed = true;
  TV_TRY_ERR(write_journal("journal:committed"));
  left_committed_ = true;
  Error audit_err = Hook("audit:complete");
  if (!audit_err) audit_err = CompleteAudit(*recorder, restore_id, audit::kOutcomeSuccess);
  if (audit_err) return Errorf("tcf: complete restore audit: {}", W(audit_err));
  journal.AuditCommitted = true;
  TV_TRY_ERR(write_journal("journal:audit-committed"));
  committed_ = true;
  TV_TRY_ERR(Hook("journal:remove"));
  TV_TRY_ERR(store_root.RemoveRegular(journal_name));
  left_journal_.clear();
  return {};
}

Result<DryRunResult> ValidatedBundle::DryRun() {
  TV_TRY(VerifySemantic(false));
  DryRunResult result;
  for (const PlannedBundleEntry& e : Entries) {
    std::optional<ArtifactRef> ref = TCFArtifactRef(e.Path);
    if (!ref) continue;
    KindDryRun& k = result.ByKind[ref->Kind];
    auto existing = target_.Store->ReadArtifact(ref->Kind, ref->ID);
    if (existing) {
      k.CollisionIDs.push_back(ref->ID);
    } else if (base::Is(existing.error(), base::ErrNotExist)) {
      ++k.Adds;
    } else {
      return std::unexpected(existing.error());
    }
  }
  for (auto& [kind, k] : result.ByKind) std::sort(k.CollisionIDs.begin(), k.CollisionIDs.end());
  return result;
}

// ---- Store entry points ------------------------------------------------------------------------

Error RestoreWithOptions(Store& store, platform::Reader& bundle, const std::string& secrets_root,
                         const RestoreOptions& opts) {
  TV_ASSIGN_OR_RETURN_ERR(std::unique_ptr<ValidatedBundle> b,
                          OpenValidatedBundle(bundle, BundleTarget{&store, secrets_root}, opts));
  Error err = b->VerifySemantic(true);
  if (!err) err = b->Commit();
  (void)b->Close();
  return err;
}

Result<DryRunResult> RestoreDryRunWithOptions(Store& store, platform::Reader& bundle,
                                              const std::string& secrets_root,
                                              const RestoreOptions& opts) {
  TV_ASSIGN_OR_RETURN(std::unique_ptr<ValidatedBundle> b,
                      OpenValidatedBundle(bundle, BundleTarget{&store, secrets_root}, opts));
  auto result = b->DryRun();
  (void)b->Close();
  return result;
}

Error Restore(Store&, platform::Reader&, const std::string&) {
  return securewire::ErrUnsignedInput;
}

Result<DryRunResult> RestoreDryRun(Store&, platform::Reader&) {
  return std::unexpected(securewire::ErrUnsignedInput);
}

}  // namespace torvelin::tcf
