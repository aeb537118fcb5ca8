/*
 * Moves one namespace from its current roster, key and security epoch to the next ones named in a
 * plan, in steps that survive a crash. A journal file in the scope's folder records the phase;
 * Install and RecoverScope hand it to Run::Apply, which continues from that phase and removes the
 * journal at the end. StageForDistribution parks a plan in a phase that Apply refuses until
 * MarkDistributed moves it on. Calls that change a journal hold the scope's file lock, while
 * PendingDistribution and ValidatePending read without it. Disagreement between plan, chain, key,
 * coordinator and barrier generally ends in ErrDurableStateConflict.
 */
#include "internal/remote/trust/devicetransition/installer.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "internal/base/json_writer.h"
#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/filelock/lock.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/keyrotation/rotation.h"
#include "internal/platform/file.h"
#include "internal/platform/node.h"
#include "internal/privatefs/root.h"
#include "internal/remote/trust/devicetransition/journal.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::trust::devicetransition {

namespace {

using identity::VerifiedRoster;
using proto::RemoteSecurityEpoch;
using proto::RemoteSecurityEpochStatusResult;

constexpr std::string_view kJournalName = securityepoch::kTransitionJournalName;
// Leftovers of a journal creation that died start with this; only lock holders make them.
constexpr std::string_view kJournalTempPrefix = ".device-transition-write-";

base::Error Conflict() { return ErrDurableStateConflict; }

// The view borrows the vector's bytes, so the vector must outlive it.
std::string_view Text(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool SameEpoch(const RemoteSecurityEpoch& a, const RemoteSecurityEpoch& b) {
  return a.Generation == b.Generation && a.AccessGeneration == b.AccessGeneration &&
         a.AccessSetHash == b.AccessSetHash && a.BarrierID == b.BarrierID &&
         a.KeyMode == b.KeyMode && a.KeyVersion == b.KeyVersion;
}

// For the calls that only read: it asks for no repair of the folder, unlike the policies in Open.
privatefs::DirPolicy ExistingDir() {
  return privatefs::DirPolicy{
      .Access = privatefs::kDirPrivate, .RepairOwned = false, .AllowExisting = false};
}

// At most kMaxJournalBytes of name; absence is the file system's not-exist error.
base::Result<std::string> ReadRegular(const privatefs::Root& root, std::string_view name) {
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(name));
  // Reads one byte more than allowed, so an oversized file is told apart from one of exactly the
  // limit without reading all of it.
  auto data = platform::ReadLimited(f, static_cast<int64_t>(kMaxJournalBytes) + 1);
  const base::Error close_err = f.Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (data->size() > kMaxJournalBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return std::move(*data);
}

// The scope's journal as found: none, one of another coordinator, or this installer's.
struct FoundJournal {
  // kAbsent is the default, so a plain FoundJournal{} says that there is no journal.
  enum Kind { kAbsent, kForeign, kOwn } Owner = kAbsent;
  JournalStateV1 Journal;
};

// Absence is an answer here and not an error. Any other failure, a journal that does not decode
// included, is returned, so a damaged journal is not mistaken for none.
base::Result<FoundJournal> ReadJournal(const privatefs::Root& root) {
  auto bytes = ReadRegular(root, kJournalName);
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return FoundJournal{};
    return std::unexpected(bytes.error());
  }
  // Asked before decoding: a roster renewal journal uses the same file name, and DecodeJournal is
  // only for this installer's own format.
  if (identity::IsRosterRenewalJournal(*bytes))
    return FoundJournal{.Owner = FoundJournal::kForeign, .Journal = {}};
  TV_ASSIGN_OR_RETURN(JournalStateV1 journal, DecodeJournal(*bytes));
  return FoundJournal{.Owner = FoundJournal::kOwn, .Journal = std::move(journal)};
}

// The names of the folders below identity_root/namespaces, ascending; none when it is missing.
base::Result<std::vector<std::string>> ListNamespaceDirs(const std::string& identity_root) {
  auto root = privatefs::OpenRoot(identity_root + "/" + std::string(securityepoch::kNamespacesDir),
                                  ExistingDir());
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return std::vector<std::string>{};
    return std::unexpected(root.error());
  }
  // The listing is complete before the folder is closed, and the folder is closed before the error
  // check, so both outcomes release it.
  const platform::DirListing listing = root->ReadDir(".");
  (void)root->Close();
  if (listing.Err) return std::unexpected(listing.Err);
  std::vector<std::string> names;
  for (const platform::DirEntry& e : listing.Entries) {
    if (e.Kind == platform::NodeKind::kDirectory) names.push_back(e.Name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> ListNamespaceScopes(const std::string& identity_root) {
  TV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNamespaceDirs(identity_root));
  // Folders whose name is not a canonical UUIDv7 are no scopes and are dropped. ValidatePending
  // uses the unfiltered list and so also looks into those.
  std::erase_if(names, [](const std::string& n) { return !base::IsCanonicalUUIDv7(n); });
  return names;
}

namespace {

std::string ScopeDir(const std::string& identity_root, std::string_view ns) {
  return identity_root + "/" + std::string(securityepoch::kNamespacesDir) + "/" + std::string(ns);
}

base::Clock& ClockOf(const Installer& in) {
  return in.Clock != nullptr ? *in.Clock : base::RealClock();
}

// The scope one call works in.
struct Scope {
  std::string Ns;
  std::string Dir;
  privatefs::Root Root;
  // The Own members are filled only when the installer was given no coordinator or chain. Other
  // code uses the plain pointers, which refer either to the caller's object or to the one owned
  // here.
  std::unique_ptr<securityepoch::Coordinator> OwnCoordinator;
  securityepoch::Coordinator* Coordinator = nullptr;
  std::unique_ptr<identity::ChainStore> OwnChain;
  identity::ChainStore* ActiveChain = nullptr;

  // Declaring a destructor leaves the type without implicit moves, so a Scope is passed round in a
  // unique_ptr and its root is closed once.
  ~Scope() { (void)Root.Close(); }
};

// The checks of every entry point that changes a scope.
base::Error CheckParts(const Installer& in) {
  if (!ValidRoot(in.IdentityRoot) || in.Keys == nullptr || in.Barrier == nullptr ||
      in.Cutover == nullptr) {
    return Conflict();
  }
  // The key store must lie under the same identity root as the chain and the journal. Otherwise
  // the new key would go to one tree and the new roster to another.
  const auto keys = base::filepath::Abs(in.Keys->Root());
  if (!keys || base::filepath::Clean(*keys) !=
                   in.IdentityRoot + "/" + std::string(keyrotation::kNamespaceKeysDir)) {
    return Conflict();
  }
  if (in.Coordinator != nullptr) {
    const auto root = base::filepath::Abs(in.Coordinator->Root());
    if (!root || base::filepath::Clean(*root) != in.IdentityRoot) return Conflict();
  }
  return {};
}

base::Result<std::unique_ptr<Scope>> Open(const Installer& in, std::string_view ns) {
  // The parts and the namespace name are checked before the name becomes part of a path and before
  // a folder is created.
  TV_TRY(CheckParts(in));
  if (!base::IsCanonicalUUIDv7(ns)) return std::unexpected(Conflict());
  auto s = std::make_unique<Scope>();
  s->Ns = std::string(ns);
  s->Dir = ScopeDir(in.IdentityRoot, ns);
  const std::string chain_path = s->Dir + "/chain.cbor";
  // A chain store passed in must be the one of this very namespace; another scope's chain would
  // pass the plan's roster to the wrong file.
  if (in.Chain != nullptr) {
    const auto path = base::filepath::Abs(in.Chain->Path());
    if (!path || base::filepath::Clean(*path) != chain_path) return std::unexpected(Conflict());
    s->ActiveChain = in.Chain;
  } else {
    s->OwnChain = std::make_unique<identity::ChainStore>(chain_path, &ClockOf(in));
    s->ActiveChain = s->OwnChain.get();
  }
  if (in.Coordinator != nullptr) {
    s->Coordinator = in.Coordinator;
  } else {
    s->OwnCoordinator = std::make_unique<securityepoch::Coordinator>(in.IdentityRoot);
    s->Coordinator = s->OwnCoordinator.get();
  }
  // Creates the folder for a scope that is new here, which the open below and the lock file inside
  // it depend on.
  TV_TRY(privatefs::EnsureDir(
      s->Dir, privatefs::DirPolicy{
                  .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true}));
  TV_ASSIGN_OR_RETURN(
      s->Root, privatefs::OpenRoot(s->Dir, privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                                .RepairOwned = true,
                                                                .AllowExisting = false}));
  return s;
}

// The lock file lies in the scope's folder, so Open must have run first. The wait ends after
// kLockTimeout with an error.
base::Result<filelock::Lock> LockScope(const Scope& s) {
  return filelock::Acquire(s.Dir + "/" + std::string(kLockName), kLockTimeout);
}

// Removes what a journal creation that died left behind. Under the scope's lock only.
base::Error RemoveTemporaries(const privatefs::Root& root) {
  const platform::DirListing listing = root.ReadDir(".");
  if (listing.Err) return listing.Err;
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kJournalTempPrefix)) continue;
    // A leftover that has already gone is fine, as the aim was its absence.
    if (base::Error err = root.RemoveRegular(e.Name); err && !base::Is(err, base::ErrNotExist)) {
      return err;
    }
  }
  return {};
}

// Makes the journal of blob exist: created whole (through a flushed temporary file and a rename
// that never replaces, so a crash leaves no journal or all of it) when there is none; an existing
// one keeps its phase and must be of the same plan.
base::Error EnsureJournal(const privatefs::Root& root, std::string_view blob,
                          JournalStateV1 fresh) {
  TV_ASSIGN_OR_RETURN_ERR(const FoundJournal found, ReadJournal(root));
  if (found.Owner == FoundJournal::kForeign) return Conflict();
  if (found.Owner == FoundJournal::kOwn) {
    // Plans are compared by their encoded bytes. A journal of the same plan counts as success
    // whatever its phase, which lets Install be called again after an interruption.
    const auto again = EncodePlan(found.Journal.Plan);
    return again && Text(*again) == blob ? base::Error() : Conflict();
  }
  TV_ASSIGN_OR_RETURN_ERR(const std::string bytes, EncodeJournal(fresh));
  TV_TRY_ERR(RemoveTemporaries(root));
  TV_ASSIGN_OR_RETURN_ERR(privatefs::TempFile temp, root.CreateTemp(".", kJournalTempPrefix));
  // For failures before the rename: closes and deletes the temporary file and passes the first
  // error on. Its own failures are ignored, since RemoveTemporaries clears leftovers at the next
  // creation.
  auto drop = [&](base::Error err) {
    (void)temp.File.Close();
    (void)root.RemoveRegular(temp.Rel);
    return err;
  };
  // The order carries the promise: contents are written, flushed and closed before the file gets
  // the journal's name, so a reader finds no half-written journal under it.
  if (base::Error err = temp.File.Write(bytes)) return drop(err);
  if (base::Error err = temp.File.Sync()) return drop(err);
  if (base::Error err = temp.File.Close()) return drop(err);
  if (base::Error err = root.InstallNoReplace(temp.Rel, kJournalName)) {
    (void)root.RemoveRegular(temp.Rel);
    // A journal has appeared since the read above, and it may be of another plan, so it is a
    // conflict and not a success.
    return base::Is(err, base::ErrExist) ? Conflict() : err;
  }
  return {};
}

// Moves the journal to phase: the same rank or the next one only.
base::Error WriteJournalPhase(const privatefs::Root& root, JournalStateV1& journal,
                              std::string_view phase) {
  const int to = PhaseRank(phase);
  const int from = PhaseRank(journal.Phase);
  // A negative rank is an unknown phase. From rank 2, for example, 2 and 3 are allowed, while 1
  // and 4 are refused, so a step can be repeated but not undone or skipped.
  if (to < 0 || from < 0 || (to != from && to != from + 1)) return Conflict();
  // The caller's copy changes before the file does. If the write fails, the copy is ahead of the
  // disk, so the caller must stop and read the journal again before going on.
  journal.Phase = std::string(phase);
  TV_ASSIGN_OR_RETURN_ERR(const std::string bytes, EncodeJournal(journal));
  return root.WriteFile(kJournalName, bytes, privatefs::FilePolicy{});
}

// Gives an object with version 1 and the plan's rescan obligation ID. Apply writes it before the
// cutover and removes it only once the new epoch is active.
std::string RescanMarker(const PlanV1& plan) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("version");
  w.Uint(1);
  w.Key("id");
  identity::WriteJournalRecord(w, plan.RescanObligationID);
  w.EndObject();
  return w.Take();
}

// One call of an entry point on one open scope.
class Run {
 public:
  // Keeps references to the installer, context and scope, so it must not outlive the call that
  // made it.
  Run(const Installer& in, const base::Context& ctx, Scope& s)
      : in_(in), ctx_(ctx), s_(s), clock_(ClockOf(in)) {}

  base::Result<VerifiedPlan> Verify(const PlanV1& plan) {
    return VerifyPlan(clock_, *s_.ActiveChain, plan);
  }
  // Whether the plan is installed here; false when the chain is still at its previous roster.
  base::Result<bool> Completed(const PlanV1& plan, const VerifiedPlan& v);
  // The chain at the next roster, coordinator and key at the next epoch.
  base::Error InstalledHere(const PlanV1& plan, const VerifiedPlan& v);
  base::Error VerifyEpoch(const SecurityEpochRecordV1& e) {
    return s_.Coordinator->VerifyCurrent(s_.Ns, CoordinatorEpoch(e));
  }
  base::Error Apply(JournalStateV1& journal);

 private:
  // Stands between two steps: a cancelled context stops the work here, after the previous step has
  // been recorded, and an unset hook does nothing.
  base::Error Boundary(const std::function<base::Error()>& hook) const {
    if (ctx_.Done()) return ctx_.Err();
    return hook ? hook() : base::Error();
  }
  base::Error KeyIsNext(const PlanV1& plan, const Bytes32* manifest_hash);
  base::Error Cutover(const PlanV1& plan, const VerifiedPlan& v, const Bytes32& manifest_hash);

  // A barrier call under its own deadline, its answer checked against what the step expects.
  template <class Call>
  base::Error Barrier(const PlanV1& plan, Call&& call, std::string_view phase, bool activated) {
    // The deadline covers this one call and is released as soon as the answer is there, so a slow
    // step does not use up the time of the next.
    auto [bounded, cancel] = base::WithTimeout(ctx_, clock_, kBarrierCallTimeout);
    auto answer = call(bounded);
    cancel();
    if (!answer) return answer.error();
    const RemoteSecurityEpoch current = RemoteEpoch(plan.CurrentSecurityEpoch);
    const RemoteSecurityEpoch next = RemoteEpoch(plan.SecurityEpoch);
    const RemoteSecurityEpochStatusResult& a = *answer;
    // The answer has to name this scope, the expected phase, both epochs and the staged package.
    // Until activation the barrier's current epoch must still be the old one, even after commit;
    // afterwards it must equal the next one.
    if (a.ScopeID != plan.NamespaceID || a.Phase != phase ||
        !SameEpoch(a.Current, activated ? next : current) || !SameEpoch(a.Next, next) ||
        a.StagedPackageHash != plan.StagedPackageHash) {
      return Conflict();
    }
    return {};
  }
  base::Error Status(const PlanV1& plan, std::string_view phase, bool activated) {
    const auto params = CommandParams(plan);
    return Barrier(
        plan, [&](const base::Context& c) { return in_.Barrier->SecurityEpochStatus(c, params); },
        phase, activated);
  }

  const Installer& in_;
  const base::Context& ctx_;
  Scope& s_;
  base::Clock& clock_;
};

// A null manifest_hash leaves the manifest out of the comparison; version and access set hash are
// compared either way.
base::Error Run::KeyIsNext(const PlanV1& plan, const Bytes32* manifest_hash) {
  TV_ASSIGN_OR_RETURN_ERR(const keyrotation::NamespaceKeySnapshot key,
                          in_.Keys->Current(ctx_, s_.Ns));
  if (key.Version != plan.SecurityEpoch.KeyVersion ||
      key.AccessSetHash != plan.SecurityEpoch.AccessSetHash ||
      (manifest_hash != nullptr && key.ManifestHash != *manifest_hash)) {
    return Conflict();
  }
  return {};
}

base::Error Run::InstalledHere(const PlanV1& plan, const VerifiedPlan& v) {
  auto head = s_.ActiveChain->Head();
  // Read errors and mismatches both come back as a conflict. The barrier is not asked and the
  // key's manifest hash not compared, so this proves less than Completed does.
  if (!head || head->Hash != v.Next.Hash || VerifyEpoch(plan.SecurityEpoch) ||
      KeyIsNext(plan, nullptr)) {
    return Conflict();
  }
  return {};
}

base::Result<bool> Run::Completed(const PlanV1& plan, const VerifiedPlan& v) {
  TV_ASSIGN_OR_RETURN(const VerifiedRoster head, s_.ActiveChain->Head());
  // Still at the previous roster, so the plan has yet to be installed. A head that is neither the
  // previous nor the next roster belongs to some other change and is a conflict.
  if (head.Hash == v.Previous.Hash) return false;
  if (head.Hash != v.Next.Hash) return std::unexpected(Conflict());
  // The roster alone does not prove a finished install, because the chain moves before the barrier
  // is activated. Key, coordinator and barrier must all confirm the next epoch before the answer
  // is true.
  TV_ASSIGN_OR_RETURN(const Bytes32 manifest_hash, keyrotation::ManifestHash(plan.KeyManifest));
  TV_TRY(KeyIsNext(plan, &manifest_hash));
  TV_TRY(VerifyEpoch(plan.SecurityEpoch));
  TV_TRY(Status(plan, kBarrierActive, true));
  return true;
}

// Runs as the callback of the coordinator's Transition. The order is rescan, purge of old sealing
// material, roster, epoch file: a failure at one step returns before the later ones, so the epoch
// file does not announce an epoch whose roster was not appended.
base::Error Run::Cutover(const PlanV1& plan, const VerifiedPlan& v, const Bytes32& manifest_hash) {
  TV_TRY_ERR(in_.Cutover->RescanCanonical(ctx_, plan));
  TV_TRY_ERR(Boundary(in_.Hooks.AfterRescan));
  TV_TRY_ERR(in_.Cutover->PurgeOldSealingMaterial(ctx_, plan));
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster appended,
                          s_.ActiveChain->AppendRosterExact(plan.NextRoster));
  if (appended.Hash != v.Next.Hash) return Conflict();
  TV_TRY_ERR(Boundary(in_.Hooks.AfterChain));
  // Checks the key once more right before the epoch file is written, this time including the
  // manifest hash of the key just installed.
  TV_TRY_ERR(KeyIsNext(plan, &manifest_hash));
  TV_ASSIGN_OR_RETURN_ERR(const std::string epoch,
                          securityepoch::EncodeSecurityEpochState(plan.SecurityEpoch));
  return s_.Root.WriteFile(securityepoch::kEpochFileName, epoch, privatefs::FilePolicy{});
}

// The conditions are separate and not an else chain: each step writes the next phase into the
// journal, so one call runs from the stored phase to the end. A step acts first and records its
// phase afterwards, so a crash in between repeats the action, which must therefore bear
// repetition. A journal that still awaits distribution matches no step and ends in a conflict.
base::Error Run::Apply(JournalStateV1& journal) {
  const PlanV1& plan = journal.Plan;
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedPlan v, Verify(plan));
  const auto command = CommandParams(plan);
  if (journal.Phase == kPhaseStaged) {
    // Checked only in this phase: later the coordinator may already be at the next epoch.
    TV_TRY_ERR(VerifyEpoch(plan.CurrentSecurityEpoch));
    const auto prepare = PrepareParams(plan);
    TV_TRY_ERR(Barrier(
        plan, [&](const base::Context& c) { return in_.Barrier->SecurityEpochPrepare(c, prepare); },
        kBarrierPrepared, false));
    TV_TRY_ERR(WriteJournalPhase(s_.Root, journal, kPhasePluginPrepared));
    TV_TRY_ERR(Boundary(in_.Hooks.AfterPluginPrepare));
  }
  if (journal.Phase == kPhasePluginPrepared) {
    // Asks the barrier again, since a resumed call did not see the answer to the prepare request.
    TV_TRY_ERR(Status(plan, kBarrierPrepared, false));
    // Checked before the key is installed, so an installer without a usable recipient changes
    // nothing in this step.
    if ((in_.RecipientType != keyrotation::kRecipientDevice &&
         in_.RecipientType != keyrotation::kRecipientRecovery) ||
        in_.RecipientID.empty()) {
      return Conflict();
    }
    // Uses the plan's authorisation time instead of the clock, so a retry hours later passes the
    // same arguments.
    TV_ASSIGN_OR_RETURN_ERR(
        const keyrotation::NamespaceKeySnapshot key,
        in_.Keys->InstallVerifiedAt(ctx_, in_.RecipientType, in_.RecipientID, v.Previous, v.Next,
                                    plan.Statement, plan.KeyManifest, in_.RecipientPrivate,
                                    base::Time::Unix(plan.AuthorizedAtUnix, 0)));
    TV_TRY_ERR(Boundary(in_.Hooks.AfterKey));
    // Written before the transition starts, so a crash during the cutover leaves a trace that the
    // rescan is still owed.
    TV_TRY_ERR(s_.Root.WriteFile(kRescanMarkerName, RescanMarker(plan), privatefs::FilePolicy{}));
    // The callback captures local variables by reference, so it may only run while Transition has
    // not yet returned.
    TV_TRY_ERR(s_.Coordinator->Transition(ctx_, s_.Ns, CoordinatorEpoch(plan.SecurityEpoch),
                                          [&] { return Cutover(plan, v, key.ManifestHash); }));
    TV_TRY_ERR(Boundary(in_.Hooks.AfterEpoch));
    TV_TRY_ERR(WriteJournalPhase(s_.Root, journal, kPhaseLocalCommitted));
  }
  if (journal.Phase == kPhaseLocalCommitted) {
    TV_TRY_ERR(Barrier(
        plan, [&](const base::Context& c) { return in_.Barrier->SecurityEpochCommit(c, command); },
        kBarrierCommitted, false));
    TV_TRY_ERR(WriteJournalPhase(s_.Root, journal, kPhasePluginCommitted));
    TV_TRY_ERR(Boundary(in_.Hooks.AfterPluginCommit));
  }
  if (journal.Phase != kPhasePluginCommitted) return Conflict();
  // Activation has no phase of its own. After a crash here the journal still says plugin
  // committed, and the next run sends the request again.
  TV_TRY_ERR(Barrier(
      plan, [&](const base::Context& c) { return in_.Barrier->SecurityEpochActivate(c, command); },
      kBarrierActive, true));
  TV_TRY_ERR(Status(plan, kBarrierActive, true));
  TV_TRY_ERR(Boundary(in_.Hooks.AfterPluginActivate));
  // Last look at the local state before the journal goes, because after its removal nothing would
  // lead a recovery back to this scope.
  auto head = s_.ActiveChain->Head();
  if (!head || head->Hash != v.Next.Hash || VerifyEpoch(plan.SecurityEpoch)) return Conflict();
  // The marker goes first and the journal last. A crash between the two leaves the journal, so the
  // work is resumed, and the missing marker is then accepted.
  if (base::Error err = s_.Root.RemoveRegular(kRescanMarkerName);
      err && !base::Is(err, base::ErrNotExist)) {
    return err;
  }
  return s_.Root.RemoveRegular(kJournalName);
}

// The plan's blob, its scope opened and locked.
struct Locked {
  // Members are destroyed in reverse order, so the lock goes before the scope's folder is closed.
  std::vector<uint8_t> PlanBlob;
  std::unique_ptr<Scope> Opened;
  filelock::Lock Lock;
};

base::Result<Locked> OpenLocked(const Installer& in, const PlanV1& plan) {
  Locked l;
  // Encoded first, so a plan that cannot be encoded fails before a folder or lock file is made for
  // it.
  TV_ASSIGN_OR_RETURN(l.PlanBlob, EncodePlan(plan));
  TV_ASSIGN_OR_RETURN(l.Opened, Open(in, plan.NamespaceID));
  TV_ASSIGN_OR_RETURN(l.Lock, LockScope(*l.Opened));
  return l;
}

// A journal found beside a plan: success when it is this installer's journal of the same plan.
base::Error SamePlan(const FoundJournal& found, std::string_view blob) {
  if (found.Owner != FoundJournal::kOwn) return Conflict();
  const auto again = EncodePlan(found.Journal.Plan);
  return again && Text(*again) == blob ? base::Error() : Conflict();
}

}  // namespace

// The same six values as in RemoteEpoch, here in the coordinator's type. A field added to the
// record has to be carried over in both, and in SameEpoch too.
securityepoch::SecurityEpoch CoordinatorEpoch(const SecurityEpochRecordV1& e) {
  return securityepoch::SecurityEpoch{.CoordinatorGeneration = e.CoordinatorGeneration,
                                      .AccessGeneration = e.AccessGeneration,
                                      .AccessSetHash = e.AccessSetHash,
                                      .BarrierID = e.BarrierID,
                                      .KeyMode = e.KeyMode,
                                      .KeyVersion = e.KeyVersion};
}

proto::RemoteSecurityEpoch RemoteEpoch(const SecurityEpochRecordV1& e) {
  return proto::RemoteSecurityEpoch{.Generation = e.CoordinatorGeneration,
                                    .AccessGeneration = e.AccessGeneration,
                                    .AccessSetHash = e.AccessSetHash,
                                    .BarrierID = e.BarrierID,
                                    .KeyMode = e.KeyMode,
                                    .KeyVersion = e.KeyVersion};
}

proto::RemoteSecurityEpochPrepareParams PrepareParams(const PlanV1& plan) {
  // BarrierID is that of the next epoch, the one being prepared, not of the current one.
  return proto::RemoteSecurityEpochPrepareParams{.ScopeID = plan.NamespaceID,
                                                 .BarrierID = plan.SecurityEpoch.BarrierID,
                                                 .Current = RemoteEpoch(plan.CurrentSecurityEpoch),
                                                 .Next = RemoteEpoch(plan.SecurityEpoch),
                                                 .StagedPackageHash = plan.StagedPackageHash};
}

proto::RemoteSecurityEpochCommandParams CommandParams(const PlanV1& plan) {
  return proto::RemoteSecurityEpochCommandParams{.ScopeID = plan.NamespaceID,
                                                 .BarrierID = plan.SecurityEpoch.BarrierID};
}

base::Error Installer::StageForDistribution(const base::Context& ctx, const PlanV1& plan) const {
  TV_ASSIGN_OR_RETURN_ERR(Locked l, OpenLocked(*this, plan));
  Run run(*this, ctx, *l.Opened);
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedPlan v, run.Verify(plan));
  TV_ASSIGN_OR_RETURN_ERR(const FoundJournal found, ReadJournal(l.Opened->Root));
  // Any phase will do: staging a plan that has already moved on succeeds and does not set it back
  // to awaiting distribution.
  if (found.Owner != FoundJournal::kAbsent) return SamePlan(found, Text(l.PlanBlob));
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster head, l.Opened->ActiveChain->Head());
  // The next roster is already at the head and no journal is left, so staging succeeds without
  // writing one, provided that key and coordinator agree.
  if (head.Hash == v.Next.Hash) {
    TV_TRY_ERR(run.VerifyEpoch(plan.SecurityEpoch));
    return run.InstalledHere(plan, v);
  }
  if (head.Hash != v.Previous.Hash) return Conflict();
  // Only a scope that stands exactly at the plan's starting point, in chain and coordinator, gets
  // a new journal.
  TV_TRY_ERR(run.VerifyEpoch(plan.CurrentSecurityEpoch));
  return EnsureJournal(
      l.Opened->Root, Text(l.PlanBlob),
      {.Version = 1, .Phase = std::string(kPhaseAwaitingDistribution), .Plan = plan});
}

base::Error Installer::MarkDistributed(const PlanV1& plan) const {
  TV_ASSIGN_OR_RETURN_ERR(Locked l, OpenLocked(*this, plan));
  const base::Context ctx = base::Background();
  Run run(*this, ctx, *l.Opened);
  TV_ASSIGN_OR_RETURN_ERR(FoundJournal found, ReadJournal(l.Opened->Root));
  if (found.Owner != FoundJournal::kAbsent) {
    TV_TRY_ERR(SamePlan(found, Text(l.PlanBlob)));
    // A later phase means that an earlier call has already recorded the distribution, so repeating
    // it changes nothing.
    if (found.Journal.Phase != kPhaseAwaitingDistribution) return {};
    return WriteJournalPhase(l.Opened->Root, found.Journal, kPhaseStaged);
  }
  // No journal remains, which is right only if the install has finished. For a plan that was not
  // staged this ends in an error.
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedPlan v, run.Verify(plan));
  return run.InstalledHere(plan, v);
}

// A scope that cannot be read or verified goes into Failed under its name and the others are still
// looked at, so callers must check Failed as well as Plans.
base::Result<PendingPlans> Installer::PendingDistribution() const {
  if (!ValidRoot(IdentityRoot)) return std::unexpected(Conflict());
  TV_ASSIGN_OR_RETURN(const std::vector<std::string> names, ListNamespaceScopes(IdentityRoot));
  PendingPlans out;
  for (const std::string& ns : names) {
    const std::string dir = ScopeDir(IdentityRoot, ns);
    const auto found = [&]() -> base::Result<FoundJournal> {
      TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, ExistingDir()));
      auto read = ReadJournal(root);
      (void)root.Close();
      return read;
    }();
    if (!found) {
      out.Failed[ns] = found.error();
      continue;
    }
    if (found->Owner != FoundJournal::kOwn) continue;
    const PlanV1& plan = found->Journal.Plan;
    // The journal must lie in the folder of its own namespace; one copied from another scope is
    // reported, not offered.
    if (plan.NamespaceID != ns) {
      out.Failed[ns] = Conflict();
      continue;
    }
    identity::ChainStore chain(dir + "/chain.cbor", &ClockOf(*this));
    if (const auto v = VerifyPlan(ClockOf(*this), chain, plan); !v) {
      out.Failed[ns] = v.error();
      continue;
    }
    // Journals in later phases are verified as well, and so can appear in Failed, but only those
    // awaiting distribution are listed as plans.
    if (found->Journal.Phase == kPhaseAwaitingDistribution) out.Plans.push_back(plan);
  }
  return out;
}

base::Error Installer::Install(const base::Context& ctx, const PlanV1& plan) const {
  TV_ASSIGN_OR_RETURN_ERR(Locked l, OpenLocked(*this, plan));
  Run run(*this, ctx, *l.Opened);
  TV_ASSIGN_OR_RETURN_ERR(const FoundJournal found, ReadJournal(l.Opened->Root));
  if (found.Owner == FoundJournal::kForeign) return Conflict();
  if (found.Owner == FoundJournal::kAbsent) {
    TV_ASSIGN_OR_RETURN_ERR(const VerifiedPlan v, run.Verify(plan));
    // Makes a repeated install of a finished plan succeed without a new journal.
    TV_ASSIGN_OR_RETURN_ERR(const bool installed, run.Completed(plan, v));
    if (installed) return {};
    TV_TRY_ERR(run.VerifyEpoch(plan.CurrentSecurityEpoch));
  }
  // Writes the staged phase only when there is no journal. An interrupted install keeps its later
  // phase and goes on from there.
  TV_TRY_ERR(EnsureJournal(l.Opened->Root, Text(l.PlanBlob),
                           {.Version = 1, .Phase = std::string(kPhaseStaged), .Plan = plan}));
  // From here on the journal is on disk, so a cancelled call can be finished later by
  // RecoverScope.
  if (ctx.Done()) return ctx.Err();
  if (Hooks.AfterJournal) TV_TRY_ERR(Hooks.AfterJournal());
  // Reads the journal back so that Apply starts from the phase on disk, which may be later than
  // staged.
  TV_ASSIGN_OR_RETURN_ERR(FoundJournal durable, ReadJournal(l.Opened->Root));
  if (durable.Owner != FoundJournal::kOwn) return Conflict();
  return run.Apply(durable.Journal);
}

base::Result<bool> Installer::RecoverScope(const base::Context& ctx,
                                           std::string_view namespace_id) const {
  TV_ASSIGN_OR_RETURN(const std::unique_ptr<Scope> scope, Open(*this, namespace_id));
  // Looks first without the lock, so scopes with nothing to recover do not wait for another
  // holder.
  TV_ASSIGN_OR_RETURN(const FoundJournal peek, ReadJournal(scope->Root));
  if (peek.Owner != FoundJournal::kOwn) return false;  // none, or left to its coordinator
  // Held until the function returns; declared after scope, it is released before the scope's
  // folder is closed.
  TV_ASSIGN_OR_RETURN(const filelock::Lock lock, LockScope(*scope));
  // Read again under the lock: another process may have finished it meanwhile.
  TV_ASSIGN_OR_RETURN(FoundJournal found, ReadJournal(scope->Root));
  if (found.Owner != FoundJournal::kOwn) return false;
  if (found.Journal.Plan.NamespaceID != namespace_id) return std::unexpected(Conflict());
  Run run(*this, ctx, *scope);
  TV_TRY(run.Apply(found.Journal));
  return true;
}

base::Result<Recovery> Installer::Recover(const base::Context& ctx) const {
  // Open checks the same again for each scope. Doing it here makes wrongly set up parts fail the
  // call as a whole instead of showing up as a failure of every scope.
  TV_TRY(CheckParts(*this));
  TV_ASSIGN_OR_RETURN(const std::vector<std::string> names, ListNamespaceScopes(IdentityRoot));
  Recovery out;
  for (const std::string& ns : names) {
    auto handled = RecoverScope(ctx, ns);
    if (!handled) {
      // A failed scope also counts as handled, so Handled alone does not mean success and Failed
      // has to be read with it.
      out.Handled = true;
      out.Failed[ns] = handled.error();
    } else if (*handled) {
      out.Handled = true;
    }
  }
  return out;
}

// Answers whether at least one scope has a valid journal of this installer. Unlike
// PendingDistribution it stops at the first error, so one bad scope hides the state of those after
// it.
base::Result<bool> ValidatePending(std::string_view identity_root) {
  if (!ValidRoot(identity_root)) return std::unexpected(Conflict());
  const std::string root_dir(identity_root);
  TV_ASSIGN_OR_RETURN(const std::vector<std::string> names, ListNamespaceDirs(root_dir));
  bool pending = false;
  for (const std::string& name : names) {
    const std::string dir = ScopeDir(root_dir, name);
    // Lstat does not follow links, so a dangling link under the journal's name counts as present
    // and goes on to ReadJournal instead of being skipped.
    auto info = platform::Lstat(dir + "/" + std::string(kJournalName));
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) continue;
      return std::unexpected(info.error());
    }
    TV_ASSIGN_OR_RETURN(privatefs::Root root, privatefs::OpenRoot(dir, ExistingDir()));
    auto found = ReadJournal(root);
    (void)root.Close();
    if (!found) return std::unexpected(found.error());
    if (found->Owner != FoundJournal::kOwn) continue;  // a renewal journal: its owner's
    const PlanV1& plan = found->Journal.Plan;
    if (plan.NamespaceID != name) return std::unexpected(Conflict());
    identity::ChainStore chain(dir + "/chain.cbor");
    if (auto v = VerifyPlan(base::RealClock(), chain, plan); !v) return std::unexpected(v.error());
    pending = true;
  }
  return pending;
}

}  // namespace torvelin::remote::trust::devicetransition
