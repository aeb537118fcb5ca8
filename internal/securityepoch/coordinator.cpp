/*
 * Guards the epoch of each scope with one lock, one cached record and one file in the scope's
 * directory. ScopeFor turns an id into a shared Scope, which the public operations then lock.
 * AcquirePublish moves its read lock into the returned Lease, while WithAdmission gives its own up
 * once admit has returned. Transition and Adopt hold the write lock over check, commit, save and
 * cache update, in that order, so a reader sees either the old epoch or the new one. VerifyCurrent
 * and CurrentForRecovery compare file and cache without looking at the transition journal.
 */
#include "internal/securityepoch/coordinator.h"

#include <limits>
#include <shared_mutex>
#include <utility>

#include "internal/base/paths.h"
#include "internal/base/rw_mutex.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::securityepoch {

namespace {

// The scope directory: opened (and created owner-only when missing) as a private root.
constexpr privatefs::DirPolicy kScopeDirPolicy{
    .Access = privatefs::kDirPrivate, .RepairOwned = false, .AllowExisting = true};

// Opening the root creates a missing directory, so even a load that finds no record leaves an
// empty scope directory behind.
base::Result<SecurityEpoch> LoadEpoch(const std::string& dir) {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, kScopeDirPolicy));
  // A missing file keeps its not-exist identity for the callers.
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(kCoordinatorFileName));
  auto data = platform::ReadLimited(f, kMaxCoordinatorRecordBytes);
  const base::Error close_err = f.Close();
  // A failed read, a failed close and a file over the limit all end in the same refusal, before
  // anything is decoded.
  if (!data || close_err || data->size() > kMaxCoordinatorRecordBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return DecodeSecurityEpoch(*data);
}

base::Error SaveEpoch(const std::string& dir, const SecurityEpoch& epoch) {
  // Validation comes first, so a malformed epoch is refused before the directory or the old record
  // is touched.
  TV_TRY_ERR(ValidateEpoch(epoch));
  TV_TRY_ERR(privatefs::EnsureDir(dir, kScopeDirPolicy));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::Root root, privatefs::OpenRoot(dir, kScopeDirPolicy));
  TV_ASSIGN_OR_RETURN_ERR(std::string data, EncodeSecurityEpoch(epoch));
  return root.WriteFile(kCoordinatorFileName, data, privatefs::FilePolicy{});
}

// Whether the scope's transition journal exists. Only its presence counts; it is never read here.
base::Result<bool> TransitionJournalPending(const std::string& dir) {
  TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, kScopeDirPolicy));
  const platform::DirListing listing = root.ReadDir(".");
  if (listing.Err) return std::unexpected(listing.Err);
  // The name alone decides, so an empty or malformed journal still counts as pending.
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Name == kTransitionJournalName) return true;
  }
  return false;
}

}  // namespace

// Shared between the scope map and the open leases. While Loaded is false, Current is a default
// epoch and not a record.
struct Coordinator::Scope {
  base::WriterPreferringMutex Lock;
  // Written only under the write lock.
  SecurityEpoch Current;
  bool Loaded = false;  // current was read from the file or set by a transition
  std::string Dir;      // absolute
};

// Holds the scope's read lock from AcquirePublish until Close.
class Coordinator::Lease final : public SecurityPublishLease {
 public:
  Lease(std::shared_ptr<Scope> scope, std::shared_lock<base::WriterPreferringMutex> held,
        SecurityEpoch want)
      : scope_(std::move(scope)), held_(std::move(held)), want_(std::move(want)) {}
  ~Lease() override { (void)Close(); }

  base::Error CheckCurrent() override {
    std::lock_guard lock(mu_);
    // The lock is tested first: once it is released a writer may be changing Current, which must
    // then not be read.
    if (!held_.owns_lock() || scope_->Current != want_) return securewire::ErrStaleRoster;
    return {};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (held_.owns_lock()) held_.unlock();
    return {};
  }

 private:
  std::mutex mu_;  // guards held_
  std::shared_ptr<Scope> scope_;
  // Declared after scope_ and so destroyed before it: the lock has to let go of its mutex while
  // the Scope containing that mutex still exists.
  std::shared_lock<base::WriterPreferringMutex> held_;
  const SecurityEpoch want_;
};

namespace {

// The lazy first load under a read lock: gives the read lock up, loads under the write lock when
// nobody loaded meanwhile, and takes the read lock again. The load's failure, if this call made
// one; the scope may still have been loaded by another caller in between.
template <class ScopeT>
base::Error LazyLoad(ScopeT& scope, std::shared_lock<base::WriterPreferringMutex>& read) {
  if (scope.Loaded) return {};
  base::Error err;
  // A shared lock cannot be upgraded, and waiting for the write lock while still holding the read
  // lock would block on itself.
  read.unlock();
  {
    std::unique_lock write(scope.Lock);
    if (!scope.Loaded) {
      auto got = LoadEpoch(scope.Dir);
      if (got) {
        scope.Current = std::move(*got);
        scope.Loaded = true;
      } else {
        // AcquirePublish compares a zero want with this default epoch. Loaded stays false, so the
        // next caller tries the file again.
        scope.Current = SecurityEpoch{};
        err = got.error();
      }
    }
  }
  // Another writer may run before this lock is granted, so callers have to judge the scope's state
  // afresh afterwards.
  read.lock();
  return err;
}

}  // namespace

Coordinator::Coordinator(std::string root) : root_(std::move(root)) {}
Coordinator::~Coordinator() = default;

base::Result<std::shared_ptr<Coordinator::Scope>> Coordinator::ScopeFor(std::string_view scope_id) {
  std::string name;
  std::string rel;
  if (scope_id.empty() || scope_id == kAccountScopeDir) {
    // Both spellings map to one key, and therefore to one lock and one cached record.
    name = kAccountScopeDir;
    rel = kAccountScopeDir;
  } else {
    TV_TRY(tcf::ValidateWireUUIDv7(scope_id));
    name = "namespace-" + std::string(scope_id);
    rel = base::filepath::Join({kNamespacesDir, scope_id});
  }
  std::lock_guard lock(mu_);
  auto it = scopes_.find(name);
  if (it != scopes_.end()) return it->second;
  // Resolved before the entry is stored: a failure leaves no entry behind, and a later change of
  // working directory does not move an existing scope.
  TV_ASSIGN_OR_RETURN(std::string dir, base::filepath::Abs(base::filepath::Join({root_, rel})));
  auto scope = std::make_shared<Scope>();
  scope->Dir = std::move(dir);
  scopes_.emplace(std::move(name), scope);
  return scope;
}

base::Result<std::unique_ptr<SecurityPublishLease>> Coordinator::AcquirePublish(
    const base::Context& /*ctx*/, std::string_view scope_id, const SecurityEpoch& want) {
  // A zero want has generation 0 and would fail validation, yet here it is a proper request.
  if (!want.IsZero()) TV_TRY(ValidateEpoch(want));
  TV_ASSIGN_OR_RETURN(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  std::shared_lock read(scope->Lock);
  if (base::Error err = LazyLoad(*scope, read)) {
    // A missing record is what a zero want asks for.
    if (!(want.IsZero() && base::Is(err, base::ErrNotExist))) return std::unexpected(err);
  }
  TV_ASSIGN_OR_RETURN(const bool pending, TransitionJournalPending(scope->Dir));
  // For a zero want without a record, Current is the default epoch and the last test passes. If
  // another caller made the first transition while LazyLoad held no lock, Loaded is true and the
  // zero want is refused.
  if (pending || (want.IsZero() && scope->Loaded) || scope->Current != want) {
    return std::unexpected(securewire::ErrStaleRoster);
  }
  // The held lock itself moves into the lease, so no writer can get in between the checks above
  // and the lease's use.
  return std::make_unique<Lease>(std::move(scope), std::move(read), want);
}

base::Error Coordinator::WithAdmission(std::string_view scope_id, const AdmitFunc& admit) {
  if (!admit) return ErrAdmissionPersistenceRequired;
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  std::shared_lock read(scope->Lock);
  // Checked ahead of the load, so a pending journal is what gets reported even when the record is
  // missing or malformed.
  TV_ASSIGN_OR_RETURN_ERR(bool pending, TransitionJournalPending(scope->Dir));
  if (pending) return securewire::ErrStaleRoster;
  if (!scope->Loaded) {
    TV_TRY_ERR(LazyLoad(*scope, read));
    // The lock was given up for the load: look again under the one taken back.
    TV_ASSIGN_OR_RETURN_ERR(pending, TransitionJournalPending(scope->Dir));
    if (pending) return securewire::ErrStaleRoster;
  }
  return admit(scope->Current);
}

base::Error Coordinator::Transition(const base::Context& /*ctx*/, std::string_view scope_id,
                                    const SecurityEpoch& next, const CommitFunc& commit) {
  TV_TRY_ERR(ValidateEpoch(next));
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  std::unique_lock write(scope->Lock);
  // LazyLoad starts from a read lock, so the load is done directly here. Only a missing file leads
  // on to the first generation; any other failure stops the call, so a damaged record is not
  // replaced.
  if (!scope->Loaded) {
    auto got = LoadEpoch(scope->Dir);
    if (got) {
      scope->Current = std::move(*got);
      scope->Loaded = true;
    } else if (!base::Is(got.error(), base::ErrNotExist)) {
      return got.error();
    }
  }
  if (!commit) return ErrTransitionCommitRequired;
  if (scope->Loaded) {
    if (next == scope->Current) {
      TV_ASSIGN_OR_RETURN_ERR(const bool pending, TransitionJournalPending(scope->Dir));
      if (!pending) return ErrExactRetryRequiresJournal;
      return commit();
    }
    // With 3 recorded, 4 is the one generation accepted. The maximum is refused first because
    // adding 1 to it would wrap to 0.
    if (scope->Current.CoordinatorGeneration == std::numeric_limits<uint64_t>::max() ||
        next.CoordinatorGeneration != scope->Current.CoordinatorGeneration + 1) {
      return ErrGenerationIncrement;
    }
  } else if (next.CoordinatorGeneration != 1) {
    return ErrGenesisGeneration;
  }
  // If the save fails, the cache still holds the old epoch, so a repeated call with the same next
  // passes the generation check and runs commit again.
  TV_TRY_ERR(commit());
  TV_TRY_ERR(SaveEpoch(scope->Dir, next));
  scope->Current = next;
  scope->Loaded = true;
  return {};
}

base::Error Coordinator::Adopt(const base::Context& /*ctx*/, std::string_view scope_id,
                               const SecurityEpoch& next, const CommitFunc& commit) {
  TV_TRY_ERR(ValidateEpoch(next));
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  std::unique_lock write(scope->Lock);
  if (scope->Loaded) return ErrScopeHasEpoch;
  // An unloaded cache does not prove that there is no record, so the file is asked as well.
  auto got = LoadEpoch(scope->Dir);
  if (got) return ErrScopeHasEpoch;
  if (!base::Is(got.error(), base::ErrNotExist)) return got.error();
  if (!commit) return ErrTransitionCommitRequired;
  TV_TRY_ERR(commit());
  TV_TRY_ERR(SaveEpoch(scope->Dir, next));
  scope->Current = next;
  scope->Loaded = true;
  return {};
}

base::Error Coordinator::VerifyCurrent(std::string_view scope_id, const SecurityEpoch& expected) {
  TV_TRY_ERR(ValidateEpoch(expected));
  TV_ASSIGN_OR_RETURN_ERR(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  // Takes the write lock because it may fill the cache, and so waits until open leases are closed.
  std::unique_lock write(scope->Lock);
  TV_ASSIGN_OR_RETURN_ERR(SecurityEpoch stored, LoadEpoch(scope->Dir));
  if (stored != expected || (scope->Loaded && scope->Current != expected)) {
    return securewire::ErrStaleRoster;
  }
  scope->Current = std::move(stored);
  scope->Loaded = true;
  return {};
}

base::Result<SecurityEpoch> Coordinator::CurrentForRecovery(std::string_view scope_id) {
  TV_ASSIGN_OR_RETURN(std::shared_ptr<Scope> scope, ScopeFor(scope_id));
  std::unique_lock write(scope->Lock);
  TV_ASSIGN_OR_RETURN(SecurityEpoch stored, LoadEpoch(scope->Dir));
  if (scope->Loaded && scope->Current != stored) {
    return std::unexpected(securewire::ErrStaleRoster);
  }
  scope->Current = stored;
  scope->Loaded = true;
  return stored;
}

}  // namespace torvelin::securityepoch
