/*
 * Installs a genesis into the locked account folder and resumes an install that stopped part-way.
 * Install encodes the genesis as a journal, settles what earlier runs left, makes the journal
 * durable and passes its decoded copy to Apply; Recover starts from a journal already on disk and
 * joins the same path there. Apply has the coordinator run a transition that puts the chain in
 * place and then the epoch file, checks the results, and removes the journal last. File contents
 * pass through ExactFiles, which compares whole contents, so steps can be repeated. OpenScope
 * holds the folder and the lock and must outlive the ExactFiles that borrows its folder.
 */
#include "internal/identity/genesis_installer.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::identity {

namespace {

constexpr auto kGenesisLockTimeout = std::chrono::seconds(30);
constexpr std::string_view kAccountScope = "account";

base::Error Conflict() { return ErrExistingAccountGenesisConflict; }

// The files of the open account folder, each holding one exact content.
class ExactFiles {
 public:
  // probe is kept by reference, so the function passed in must outlive this object; a temporary
  // would dangle. The callers pass Hooks.WriteProbe, a member of the installer.
  ExactFiles(privatefs::Root root, const std::function<void(std::string_view)>& probe)
      : root_(std::move(root)), probe_(probe) {}

  // The bytes of name (at most limit), or nothing when it is absent.
  base::Result<std::optional<std::string>> Read(std::string_view name, size_t limit) const {
    auto f = root_.OpenReadRegular(name);
    if (!f) {
      // Only absence becomes an empty optional. Any other failure to open stays an error, so an
      // unreadable file is never taken for a missing one.
      if (base::Is(f.error(), base::ErrNotExist)) return std::nullopt;
      return std::unexpected(f.error());
    }
    auto data = platform::ReadLimited(*f, static_cast<std::int64_t>(limit));
    const base::Error close_err = f->Close();
    // A read error takes precedence over a close error, but a failed close alone also discards the
    // data.
    if (!data) return std::unexpected(data.error());
    if (close_err) return std::unexpected(close_err);
    // Content longer than limit is refused, not cut, since a cut prefix could mislead the
    // comparisons; exactly limit bytes pass.
    if (data->size() > limit) return std::unexpected(securewire::ErrResourceLimitExceeded);
    return std::optional<std::string>(std::move(*data));
  }

  // name must hold exactly bytes: its absence is the not-exist error, other bytes a conflict.
  base::Error Require(std::string_view name, std::string_view bytes, size_t limit) const {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> got, Read(name, limit));
    if (!got) return base::Errorf("{}: {}", name, base::W(base::ErrNotExist));
    return *got == bytes ? base::Error() : Conflict();
  }

  // Makes name hold exactly bytes, through stage: never replaces a file, and a file or stage with
  // other bytes stops it with the conflict error.
  base::Error Ensure(std::string_view name, std::string_view stage, std::string_view bytes,
                     size_t limit) const {
    // Empty content is refused with the same error as over-long content, before any file is
    // touched.
    if (bytes.empty() || bytes.size() > limit) return securewire::ErrResourceLimitExceeded;
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> current, Read(name, limit));
    if (current) {
      if (*current != bytes) return Conflict();
      // The target is already right, so at most a stage is left from a run that stopped between
      // installing the file and removing its stage.
      return RemoveStage(name, stage, bytes, limit);
    }
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> staged, Read(stage, limit));
    // A stage that already holds the right bytes is used as it is: a run that stopped after making
    // the stage continues from here without writing the content again.
    if (!staged) {
      TV_TRY_ERR(CreateStage(name, stage, bytes, limit));
    } else if (*staged != bytes) {
      return Conflict();
    }
    if (base::Error err = root_.InstallNoReplace(stage, name)) {
      // Installed meanwhile by another run: it must be the same content.
      if (!base::Is(err, base::ErrExist)) return err;
    }
    Probe(name, "installed");
    // Read back in both cases, after this call's own install and after finding that the name had
    // been taken, so success rests on what the folder holds.
    TV_TRY_ERR(Require(name, bytes, limit));
    return RemoveStage(name, stage, bytes, limit);
  }

  // Removes every temporary file a stage was to be made from. Only holders of the genesis lock
  // make them, so while it is held every one found is a leftover of a run that died.
  base::Error RemoveTemporaries() const {
    const platform::DirListing listing = root_.ReadDir(".");
    if (listing.Err) return listing.Err;
    for (const platform::DirEntry& e : listing.Entries) {
      // The lock file held at this moment also begins with ".existing-genesis", but goes on with
      // ".lock" instead of "-write-", so the prefix does not match it.
      if (!e.Name.starts_with(kGenesisTempPrefix)) continue;
      if (base::Error err = root_.RemoveRegular(e.Name); err && !base::Is(err, base::ErrNotExist)) {
        return err;
      }
    }
    return {};
  }

  // Absence counts as success, which lets a clean-up be repeated after a stop; other errors are
  // passed on.
  base::Error RemoveIfPresent(std::string_view name) const {
    base::Error err = root_.RemoveRegular(name);
    return err && !base::Is(err, base::ErrNotExist) ? err : base::Error();
  }

 private:
  // Reports a step as, for example, "chain.cbor: installed". The probe returns nothing, so unlike
  // the boundary hooks it cannot end the run with an error.
  void Probe(std::string_view name, std::string_view step) const {
    if (probe_) probe_(std::string(name) + ": " + std::string(step));
  }

  // Writes the content under a temporary name, flushes and closes it, and only then gives it the
  // stage name. A run that stops during the write therefore leaves a temporary, which the next run
  // deletes, and not a partial stage, which Ensure would refuse as a conflict.
  base::Error CreateStage(std::string_view name, std::string_view stage, std::string_view bytes,
                          size_t limit) const {
    TV_ASSIGN_OR_RETURN_ERR(privatefs::TempFile temp, root_.CreateTemp(".", kGenesisTempPrefix));
    Probe(name, "temporary created");
    // Clean-up errors are dropped so that the caller sees the first failure. A temporary that
    // could not be removed is picked up by RemoveTemporaries in a later run.
    auto fail = [&](base::Error err) {
      (void)temp.File.Close();
      (void)RemoveIfPresent(temp.Rel);
      return err;
    };
    if (base::Error err = temp.File.Write(bytes)) return fail(err);
    Probe(name, "temporary written");
    // The flush has to come before the stage name is given: otherwise a power loss could keep the
    // name but lose the bytes, and later runs would stop at that stage with a conflict.
    if (base::Error err = temp.File.Sync()) return fail(err);
    if (base::Error err = temp.File.Close()) return fail(err);
    Probe(name, "temporary flushed");
    if (base::Error err = root_.InstallNoReplace(temp.Rel, stage)) {
      if (!base::Is(err, base::ErrExist)) return fail(err);
      // Another run made the stage meanwhile: it must hold the same bytes.
      (void)RemoveIfPresent(temp.Rel);
      return Require(stage, bytes, limit);
    }
    Probe(name, "stage installed");
    return {};
  }

  // Removes the stage only when it holds the expected bytes. Other bytes give a conflict and stay
  // in place, even though the target itself is already correct.
  base::Error RemoveStage(std::string_view name, std::string_view stage, std::string_view bytes,
                          size_t limit) const {
    TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> staged, Read(stage, limit));
    if (!staged) return {};
    if (*staged != bytes) return Conflict();
    TV_TRY_ERR(RemoveIfPresent(stage));
    Probe(name, "stage removed");
    return {};
  }

  privatefs::Root root_;
  const std::function<void(std::string_view)>& probe_;
};

// The open account folder, its lock and the coordinator to use.
struct OpenScope {
  // The declared destructor rules out an implicit move and Owned rules out a copy, which is why
  // Open hands the scope out through a unique_ptr.
  privatefs::Root Root;
  filelock::Lock Lock;
  std::unique_ptr<securityepoch::Coordinator> Owned;
  securityepoch::Coordinator* Coordinator = nullptr;

  // Also runs when Open returns early, when the lock or the folder may not have been opened yet.
  // The lock is given up before the folder is closed.
  ~OpenScope() {
    (void)Lock.Close();
    (void)Root.Close();
  }
};

// Checks the context and the paths before touching the disk, then opens the folder and takes the
// lock. The folder comes first because the lock file lies inside it.
base::Result<std::unique_ptr<OpenScope>> Open(const base::Context& ctx, const std::string& root,
                                              securityepoch::Coordinator* coordinator) {
  TV_TRY(ctx.Err());
  // The root must already be in its clean form: one that Clean would change, such as a path with a
  // ".." element, is refused and not corrected.
  if (root.empty() || !base::filepath::IsAbs(root) || base::filepath::Clean(root) != root) {
    return std::unexpected(ErrAbsoluteCleanIdentityRoot);
  }
  auto scope = std::make_unique<OpenScope>();
  if (coordinator != nullptr) {
    // The coordinator's root is made absolute and clean before the comparison, so it may be
    // spelled differently as long as it comes out as the same text as root.
    auto abs = base::filepath::Abs(coordinator->Root());
    if (!abs || base::filepath::Clean(*abs) != root) {
      return std::unexpected(ErrGenesisCoordinatorRootMismatch);
    }
    scope->Coordinator = coordinator;
  } else {
    scope->Owned = std::make_unique<securityepoch::Coordinator>(root);
    scope->Coordinator = scope->Owned.get();
  }
  const std::string dir = base::filepath::Join({root, securityepoch::kAccountScopeDir});
  TV_ASSIGN_OR_RETURN(
      scope->Root, privatefs::OpenRoot(dir, privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                                 .RepairOwned = true,
                                                                 .AllowExisting = true}));
  TV_ASSIGN_OR_RETURN(scope->Lock, filelock::Acquire(base::filepath::Join({dir, kGenesisLockName}),
                                                     kGenesisLockTimeout));
  return scope;
}

// The context is checked first, so a cancelled run ends here without calling the hook. An empty
// hook counts as success.
base::Error Boundary(const base::Context& ctx, const std::function<base::Error()>& hook) {
  TV_TRY_ERR(ctx.Err());
  return hook ? hook() : base::Error();
}

// The one mapping from the stored epoch state to the coordinator's value. Transition,
// VerifyCurrent and the check of an existing record all use it, so they compare the same fields.
securityepoch::SecurityEpoch CoordinatorEpoch(const GenesisSecurityEpochV1& e) {
  return {.CoordinatorGeneration = e.CoordinatorGeneration,
          .AccessGeneration = e.AccessGeneration,
          .AccessSetHash = e.AccessSetHash,
          .BarrierID = e.BarrierID,
          .KeyMode = e.KeyMode,
          .KeyVersion = e.KeyVersion};
}

// The view borrows the vector's memory, so the vector must outlive it; callers pass the bytes of a
// named chain.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The chain and epoch files of journal, written under the account scope's transition, then
// verified, and the journal removed.
base::Result<VerifiedRoster> Apply(const base::Context& ctx, OpenScope& scope,
                                   const ExactFiles& files,
                                   const ExistingAccountGenesisInstallHooks& hooks,
                                   const ExistingAccountGenesisJournal& journal,
                                   const VerifiedRoster& roster) {
  base::Clock& clock = base::RealClock();
  const securityepoch::SecurityEpoch epoch = CoordinatorEpoch(journal.SecurityEpoch);
  TV_ASSIGN_OR_RETURN(const std::string epoch_json,
                      securityepoch::EncodeSecurityEpochState(journal.SecurityEpoch));
  // An error returned by the callback ends Apply with the journal still in place, so Recover can
  // run the same steps again. Files already installed then match in Ensure and are left alone.
  TV_TRY(scope.Coordinator->Transition(ctx, kAccountScope, epoch, [&]() -> base::Error {
    TV_TRY_ERR(ctx.Err());
    TV_ASSIGN_OR_RETURN_ERR(const CanonicalGenesisChain chain,
                            BuildCanonicalGenesisChain(clock, journal.Chain));
    if (chain.Roster.Hash != roster.Hash) return Conflict();
    // The chain goes in before the epoch file. A stop between the two leaves a chain without its
    // epoch, which the remaining journal completes.
    TV_TRY_ERR(files.Ensure(kChainFileName, kGenesisChainStageName, AsText(chain.Bytes),
                            kMaxGenesisChainBytes));
    TV_TRY_ERR(Boundary(ctx, hooks.AfterChainInstalled));
    TV_TRY_ERR(files.Ensure(securityepoch::kEpochFileName, kGenesisEpochStageName, epoch_json,
                            kMaxGenesisEpochBytes));
    return Boundary(ctx, hooks.AfterSecurityEpochStored);
  }));
  TV_TRY(Boundary(ctx, hooks.AfterCoordinatorStored));
  // Everything the journal stands for is in place before the journal goes.
  TV_ASSIGN_OR_RETURN(const CanonicalGenesisChain chain,
                      BuildCanonicalGenesisChain(clock, journal.Chain));
  if (chain.Roster.Hash != roster.Hash) return std::unexpected(Conflict());
  // Require, not Ensure: at this point a missing file is an error and must not be quietly written
  // again, because the journal is about to go.
  TV_TRY(files.Require(kChainFileName, AsText(chain.Bytes), kMaxGenesisChainBytes));
  TV_TRY(files.Require(securityepoch::kEpochFileName, epoch_json, kMaxGenesisEpochBytes));
  TV_TRY(scope.Coordinator->VerifyCurrent(kAccountScope, epoch));
  // Unlike the removal of stages, a journal that is already absent is an error here.
  TV_TRY(scope.Root.RemoveRegular(securityepoch::kTransitionJournalName));
  return chain.Roster;
}

// Refuses a folder whose chain, epoch file or coordinator record belongs to another genesis (or
// to a later state of the account) before a journal is written.
base::Error RequireNoOtherState(const ExactFiles& files, std::string_view chain_bytes,
                                std::string_view epoch_json,
                                const securityepoch::SecurityEpoch& epoch) {
  TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> chain,
                          files.Read(kChainFileName, kMaxGenesisChainBytes));
  if (chain && *chain != chain_bytes) return Conflict();
  TV_ASSIGN_OR_RETURN_ERR(std::optional<std::string> stored_epoch,
                          files.Read(securityepoch::kEpochFileName, kMaxGenesisEpochBytes));
  if (stored_epoch && *stored_epoch != epoch_json) return Conflict();
  TV_ASSIGN_OR_RETURN_ERR(
      std::optional<std::string> record,
      files.Read(securityepoch::kCoordinatorFileName, securityepoch::kMaxCoordinatorRecordBytes));
  if (record) {
    // The record is compared as a decoded value, since the coordinator and not this code chooses
    // its bytes. One that cannot be decoded is a conflict too.
    auto decoded = securityepoch::DecodeSecurityEpoch(*record);
    if (!decoded || *decoded != epoch) return Conflict();
  }
  return {};
}

}  // namespace

base::Result<VerifiedRoster> ExistingAccountGenesisInstaller::Install(
    const base::Context& ctx, const ExistingAccountGenesisResult& genesis) const {
  base::Clock& clock = base::RealClock();
  ExistingAccountGenesisJournal journal;
  journal.Version = 1;
  journal.Chain = genesis.Chain;
  journal.SecurityEpoch = genesis.SecurityEpoch;
  // Encoding comes before Open, so a genesis that cannot be encoded fails without creating the
  // folder or waiting for the lock.
  TV_ASSIGN_OR_RETURN(const EncodedGenesisJournal encoded, EncodeGenesisJournal(clock, journal));

  TV_ASSIGN_OR_RETURN(std::unique_ptr<OpenScope> scope, Open(ctx, IdentityRoot, Coordinator));
  const ExactFiles files(scope->Root.Borrow(), Hooks.WriteProbe);
  TV_TRY(files.RemoveTemporaries());
  TV_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                      files.Read(securityepoch::kTransitionJournalName, kMaxGenesisJournalBytes));
  // With a journal present these checks are skipped: Ensure below accepts only the identical
  // journal, and a different one, a renewal journal included, ends in a conflict with nothing
  // replaced.
  if (!existing) {
    // Before the point of no return: a journal stage of another attempt is a leftover of a run
    // that died (every attempt has its own salt, nonces and time), so it goes.
    TV_ASSIGN_OR_RETURN(std::optional<std::string> stage,
                        files.Read(kGenesisJournalStageName, kMaxGenesisJournalBytes));
    // A stage with this attempt's own bytes is kept, and Ensure installs it directly.
    if (stage && *stage != encoded.Bytes) TV_TRY(files.RemoveIfPresent(kGenesisJournalStageName));
    TV_ASSIGN_OR_RETURN(const CanonicalGenesisChain chain,
                        BuildCanonicalGenesisChain(clock, journal.Chain));
    TV_ASSIGN_OR_RETURN(const std::string epoch_json,
                        securityepoch::EncodeSecurityEpochState(journal.SecurityEpoch));
    TV_TRY(RequireNoOtherState(files, AsText(chain.Bytes), epoch_json,
                               CoordinatorEpoch(journal.SecurityEpoch)));
  }

  TV_TRY(files.Ensure(securityepoch::kTransitionJournalName, kGenesisJournalStageName,
                      encoded.Bytes, kMaxGenesisJournalBytes));
  TV_TRY(Boundary(ctx, Hooks.AfterJournalDurable));
  // From here on the work uses the journal as read back from disk, not the caller's copy, so
  // Install applies just what Recover would after a stop.
  TV_ASSIGN_OR_RETURN(std::optional<std::string> durable,
                      files.Read(securityepoch::kTransitionJournalName, kMaxGenesisJournalBytes));
  if (!durable || *durable != encoded.Bytes) return std::unexpected(Conflict());
  TV_ASSIGN_OR_RETURN(const DecodedGenesisJournal read, DecodeGenesisJournal(clock, *durable));
  if (read.Roster.Hash != encoded.Roster.Hash) return std::unexpected(Conflict());
  return Apply(ctx, *scope, files, Hooks, read.Journal, read.Roster);
}

base::Result<ExistingAccountGenesisRecovery> ExistingAccountGenesisInstaller::Recover(
    const base::Context& ctx) const {
  TV_ASSIGN_OR_RETURN(std::unique_ptr<OpenScope> scope, Open(ctx, IdentityRoot, Coordinator));
  const ExactFiles files(scope->Root.Borrow(), Hooks.WriteProbe);
  TV_TRY(files.RemoveTemporaries());
  TV_ASSIGN_OR_RETURN(std::optional<std::string> data,
                      files.Read(securityepoch::kTransitionJournalName, kMaxGenesisJournalBytes));
  // The renewal test must come before decoding, because a renewal journal is not a valid genesis
  // journal and its decoding error would be returned as a failed recovery.
  if (!data || IsRosterRenewalJournal(*data)) return ExistingAccountGenesisRecovery{};
  TV_ASSIGN_OR_RETURN(const DecodedGenesisJournal read,
                      DecodeGenesisJournal(base::RealClock(), *data));
  TV_ASSIGN_OR_RETURN(VerifiedRoster roster,
                      Apply(ctx, *scope, files, Hooks, read.Journal, read.Roster));
  return ExistingAccountGenesisRecovery{std::move(roster), true};
}

}  // namespace torvelin::identity
