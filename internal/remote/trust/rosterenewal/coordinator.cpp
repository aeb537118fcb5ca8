/*
 * Renews the trust roster of one scope, at most once per RunOnce call. Each call runs a Pass,
 * which checks the policy, opens the scope's folder, takes its file lock and then either completes
 * the journal found on disk or decides whether a renewal is due. A new roster is written to a
 * journal and read back before Apply adds it to the chain, moves the epoch forward and removes the
 * journal last. A pass that stops in between leaves the journal, and the next one takes it through
 * the same Apply.
 */
#include "internal/remote/trust/rosterenewal/coordinator.h"

#include <limits>
#include <map>
#include <optional>

#include "internal/base/paths.h"
#include "internal/base/uuid.h"
#include "internal/filelock/lock.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/identity/roster.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"

namespace torvelin::remote::trust::rosterenewal {

namespace {

using identity::RosterManifestUnsignedV1;
using identity::RosterManifestV1;
using identity::VerifiedRoster;

base::Error Unresolved() { return ErrUnresolvedDurableRenewal; }

// Rounds toward zero to whole seconds, the unit of the roster's times: 1500 ms gives 1, and a
// positive duration below one second gives 0.
int64_t Seconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// At most limit bytes of name in root; nothing when it is absent. A read or close failure, or a
// longer file, is "security: resource limit exceeded".
base::Result<std::optional<std::string>> ReadBounded(const privatefs::Root& root,
                                                     std::string_view name, size_t limit) {
  auto f = root.OpenReadRegular(name);
  if (!f) {
    // Absence alone becomes nullopt. Other failures to open are passed on, so an unreadable
    // journal can't be mistaken for none.
    if (base::Is(f.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(f.error());
  }
  auto data = platform::ReadLimited(*f, static_cast<int64_t>(limit));
  // Closed before the checks, so the file is closed on the failing paths as well and an error from
  // closing counts as a failed read.
  const base::Error close_err = f->Close();
  if (!data || close_err || data->size() > limit) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return std::optional<std::string>(std::move(*data));
}

// Keeps the part of the epoch record that the epoch coordinator compares. The roster hash is not
// in it, so callers have to check that separately.
securityepoch::SecurityEpoch CoordinatorEpochOf(const securityepoch::SecurityEpochState& e) {
  return securityepoch::SecurityEpoch{.CoordinatorGeneration = e.CoordinatorGeneration,
                                      .AccessGeneration = e.AccessGeneration,
                                      .AccessSetHash = e.AccessSetHash,
                                      .BarrierID = e.BarrierID,
                                      .KeyMode = e.KeyMode,
                                      .KeyVersion = e.KeyVersion};
}

// One pass: the scope it opened and the outcome it reports.
class Pass {
 public:
  // The coordinator, context and outcome are held by reference and must outlive the pass. Without
  // a clock of its own, the coordinator gets the real one.
  Pass(Coordinator& c, const base::Context& ctx, RenewalOutcome& out)
      : c_(c), ctx_(ctx), out_(out), clock_(c.Clock != nullptr ? *c.Clock : base::RealClock()) {}

  base::Error Run();

 private:
  base::Error OpenScope(const VerifiedRoster& current);
  base::Error RemoveTemporaries() const;
  base::Error Boundary(const std::function<base::Error()>& hook) const;
  // The signed next roster, or the reason there is none (with out_ as the step leaves it); a
  // pass with nothing due gives nullopt.
  base::Result<std::optional<RosterManifestV1>> Decide(const VerifiedRoster& current);
  base::Result<RosterManifestV1> RenewCredentials(const VerifiedRoster& current,
                                                  const std::vector<std::string>& due);
  base::Result<RosterManifestV1> RenewFreshness(const VerifiedRoster& current);
  base::Result<std::string> NextJournal(const VerifiedRoster& current,
                                        const RosterManifestV1& next);
  base::Error CreateJournal(const std::string& bytes) const;
  base::Result<VerifiedRoster> Apply(const RenewalJournal& j);
  // Keeps the current roster in the outcome and asks for another try after the delay: at 1000 s
  // with a delay of 60 s, NextDue is 1060 s. It makes no error itself; the caller returns the
  // reason.
  void Retry(const VerifiedRoster& current) {
    out_.RosterHash = current.Hash;
    out_.NextDue = now_.Add(c_.RetryDelay);
  }

  Coordinator& c_;
  const base::Context& ctx_;
  RenewalOutcome& out_;
  base::Clock& clock_;
  // Set once by Run, so the due dates, the proposal and the retry time of a pass all rest on the
  // same moment.
  base::Time now_;
  // Filled when the caller supplies no epoch coordinator. security_ then points into this member,
  // so a pass must not be copied or moved once Run has begun.
  std::optional<securityepoch::Coordinator> own_security_;
  securityepoch::Coordinator* security_ = nullptr;
  std::string dir_;  // the scope folder, absolute
  std::string key_;  // the scope's id for the epoch coordinator
  privatefs::Root root_;
};

// The head is read before the lock because the lock's folder follows from the roster's scope.
// NextJournal later compares the head's hash with the epoch file under the lock, so a journal
// isn't built on a roster that the file no longer names.
base::Error Pass::Run() {
  const std::string& root = c_.IdentityRoot;
  // The root has to be absolute and already in its cleaned form, since OpenScope compares paths
  // built from it as plain text. Zero or negative durations are refused too: a zero retry delay,
  // for one, would make the next try due at once.
  if (!base::filepath::IsAbs(root) || base::filepath::Clean(root) != root || c_.Chain == nullptr ||
      c_.RenewalInterval <= base::Duration::zero() || c_.RetryDelay <= base::Duration::zero() ||
      c_.CredentialWindow <= base::Duration::zero()) {
    return ErrInvalidSchedulerPolicy;
  }
  // Cut to whole seconds, as the times in rosters and certificates are.
  now_ = base::Time::Unix(clock_.Now().UnixSeconds(), 0).UTC();
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster current, c_.Chain->Head());
  TV_TRY_ERR(OpenScope(current));
  TV_ASSIGN_OR_RETURN_ERR(filelock::Lock lock,
                          filelock::Acquire(dir_ + "/" + std::string(kLockName), kLockTimeout));
  if (c_.Security != nullptr) {
    security_ = c_.Security;
  } else {
    security_ = &own_security_.emplace(root);
  }
  // Has to come after the lock: temporaries are made under it too, so what is found here was left
  // by a pass that has ended.
  TV_TRY_ERR(RemoveTemporaries());

  TV_ASSIGN_OR_RETURN_ERR(
      const std::optional<std::string> pending,
      ReadBounded(root_, securityepoch::kTransitionJournalName, kMaxJournalBytes));
  if (pending) {
    // A renewal in flight, or a journal of another coordinator (which fails to read as ours).
    TV_ASSIGN_OR_RETURN_ERR(const RenewalJournal journal, DecodeRenewalJournal(*pending));
    TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster head, Apply(journal));
    // NextDue stays as RunOnce cleared it. Recovery doesn't look at what is due next; that is left
    // to a later pass, which no longer finds a journal.
    out_.Renewed = true;
    out_.RosterHash = head.Hash;
    return {};
  }

  // The end itself counts as lapsed: a roster with NotAfterUnix 1000 is valid at 999 and lapsed at
  // 1000.
  const bool lapsed = now_.UnixSeconds() >= current.Manifest.Manifest.NotAfterUnix;
  auto next = Decide(current);
  if (!next) {
    // While the roster has lapsed the scope's cloud sync is paused: the driver says so.
    if (lapsed) return base::Errorf("{}: {}", base::W(ErrRosterExpired), base::W(next.error()));
    return next.error();
  }
  // Nothing is due, and Decide has already put the current hash and the next due time in the
  // outcome.
  if (!next->has_value()) return {};

  TV_ASSIGN_OR_RETURN_ERR(const std::string bytes, NextJournal(current, **next));
  TV_TRY_ERR(CreateJournal(bytes));
  // From here on the renewal is on disk. A cancelled context or a failing hook ends this pass, and
  // the next one completes the journal.
  TV_TRY_ERR(Boundary(c_.Hooks.AfterJournalDurable));
  // What is applied is the journal as read back, not the roster in memory, so a first run and a
  // recovery work from the same data.
  TV_ASSIGN_OR_RETURN_ERR(
      const std::optional<std::string> durable,
      ReadBounded(root_, securityepoch::kTransitionJournalName, kMaxJournalBytes));
  if (!durable) return Unresolved();
  TV_ASSIGN_OR_RETURN_ERR(const RenewalJournal journal, DecodeRenewalJournal(*durable));
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster head, Apply(journal));
  out_.Renewed = true;
  out_.RosterHash = head.Hash;
  // Counted from the time the roster was issued and not from now: issued at 1000 s with an
  // interval of 600 s, it is due at 1600 s.
  out_.NextDue = base::Time::Unix(head.Manifest.Manifest.IssuedAtUnix, 0).Add(c_.RenewalInterval);
  return {};
}

// Derives the folder and the coordinator key from the scope that the roster names, then checks
// that the chain lies in that folder. Run needs dir_ for the lock and root_ for the files, so this
// comes before both.
base::Error Pass::OpenScope(const VerifiedRoster& current) {
  const RosterManifestUnsignedV1& m = current.Manifest.Manifest;
  if (m.ScopeType == identity::kScopeAccount) {
    dir_ = c_.IdentityRoot + "/" + std::string(securityepoch::kAccountScopeDir);
    key_ = std::string(identity::kScopeAccount);
  } else if (m.ScopeType == identity::kScopeNamespace && base::IsCanonicalUUIDv7(m.ScopeID)) {
    // The scope id becomes a path component, which is why just a canonical UUID gets this far; an
    // id with a slash or dots in it ends as unresolved.
    dir_ = c_.IdentityRoot + "/" + std::string(securityepoch::kNamespacesDir) + "/" + m.ScopeID;
    key_ = m.ScopeID;
  } else {
    return Unresolved();
  }
  // The roster names its scope; a chain kept in another scope's folder would renew that one's
  // files.
  TV_ASSIGN_OR_RETURN_ERR(const std::string chain_path, base::filepath::Abs(c_.Chain->Path()));
  if (base::filepath::Dir(chain_path) != dir_) return Unresolved();
  // The folder is made if it is absent, because both the root opened below and the lock file need
  // it.
  TV_TRY_ERR(privatefs::EnsureDir(
      dir_, privatefs::DirPolicy{
                .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true}));
  TV_ASSIGN_OR_RETURN_ERR(
      root_, privatefs::OpenRoot(dir_, privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                            .RepairOwned = true,
                                                            .AllowExisting = false}));
  return {};
}

// Removes temporary journals that were left before their rename. Names without the prefix are
// passed over, so the journal itself and the epoch file stay.
base::Error Pass::RemoveTemporaries() const {
  const platform::DirListing listing = root_.ReadDir(".");
  if (listing.Err) return listing.Err;
  for (const platform::DirEntry& e : listing.Entries) {
    if (!e.Name.starts_with(kJournalTempPrefix)) continue;
    // A file that is gone by the time it is removed is fine, since its absence is the goal.
    if (base::Error err = root_.RemoveRegular(e.Name); err && !base::Is(err, base::ErrNotExist)) {
      return err;
    }
  }
  return {};
}

// Stands between the durable steps. Cancellation is checked before the hook runs, and an empty
// hook counts as success.
base::Error Pass::Boundary(const std::function<base::Error()>& hook) const {
  if (ctx_.Done()) return ctx_.Err();
  return hook ? hook() : base::Error();
}

// Chooses between doing nothing, renewing credentials and renewing freshness. Credentials come
// first when both are due, and one pass does just one of the two.
base::Result<std::optional<RosterManifestV1>> Pass::Decide(const VerifiedRoster& current) {
  const RosterManifestUnsignedV1& m = current.Manifest.Manifest;
  const int64_t now = now_.UnixSeconds();
  const int64_t window = Seconds(c_.CredentialWindow);
  std::vector<std::string> due;
  int64_t earliest = m.NotAfterUnix;
  for (const identity::DeviceCertificateV1& d : identity::Items(m.Devices)) {
    // A credential is due from the start of its window: ending at 10000 with a window of 1000, it
    // is due from 9000 on. earliest starts as the roster's own end, so it is defined for a roster
    // without devices too.
    const int64_t from = d.Certificate.NotAfterUnix - window;
    if (now >= from) due.push_back(d.Certificate.DeviceID);
    earliest = std::min(earliest, from);
  }
  const int64_t fresh_due = m.IssuedAtUnix + Seconds(c_.RenewalInterval);
  const bool lapsed = now >= m.NotAfterUnix;
  if (due.empty() && now < fresh_due && !lapsed) {
    out_.RosterHash = current.Hash;
    // The nearer date wins: with freshness due at 500 and the first credential at 400, the next
    // pass is due at 400.
    out_.NextDue = base::Time::Unix(std::min(fresh_due, earliest), 0);
    return std::nullopt;
  }
  if (!due.empty()) return RenewCredentials(current, due);  // before freshness
  return RenewFreshness(current);
}

// Gets a roster from the renewer and accepts it once it verifies as a successor of the current
// one, leaves access as it was and extends both the roster and each due credential.
base::Result<RosterManifestV1> Pass::RenewCredentials(const VerifiedRoster& current,
                                                      const std::vector<std::string>& due) {
  if (c_.CredentialRenewer == nullptr) {
    Retry(current);
    return std::unexpected(ErrCredentialRenewalUnavailable);
  }
  auto next = c_.CredentialRenewer->RenewCredentials(ctx_, now_, current);
  if (!next) {
    Retry(current);
    return std::unexpected(next.error());
  }
  const RosterManifestUnsignedV1& c = current.Manifest.Manifest;
  const RosterManifestUnsignedV1& n = next->Manifest;
  const auto verified = identity::VerifyTransition(clock_, current, current.Authority, *next);
  // A renewal may prolong access but not change it, so the generation and the set hash must be
  // equal. The end must be strictly later: 1000 to 1000 is no extension.
  bool extended = verified && n.AccessGeneration == c.AccessGeneration &&
                  n.AccessSetHash == c.AccessSetHash && n.NotAfterUnix > c.NotAfterUnix;
  // Every due credential has a later end in next (a later entry of a device replaces an earlier).
  std::map<std::string_view, int64_t> ends;
  // The keys are views of the DeviceID strings and not copies, so those strings have to stay in
  // place until the last lookup below.
  for (const identity::DeviceCertificateV1& d : identity::Items(n.Devices)) {
    ends[d.Certificate.DeviceID] = d.Certificate.NotAfterUnix;
  }
  for (const identity::DeviceCertificateV1& d : identity::Items(c.Devices)) {
    // Devices that are not due are skipped: their credentials may keep the same end.
    if (std::find(due.begin(), due.end(), d.Certificate.DeviceID) == due.end()) continue;
    const auto it = ends.find(d.Certificate.DeviceID);
    // A due device that is missing from the new roster fails as well, so a renewal can't succeed
    // by dropping it. One failure keeps extended false for the rest of the loop.
    extended = extended && it != ends.end() && it->second > d.Certificate.NotAfterUnix;
  }
  if (!extended) return std::unexpected(ErrCredentialRenewalUnavailable);
  return std::move(*next);
}

// Prepares a fresh proposal, has it endorsed by the collector and finalizes it into a signed
// roster. With no collector, or when collecting fails, the outcome asks for a retry.
base::Result<RosterManifestV1> Pass::RenewFreshness(const VerifiedRoster& current) {
  if (c_.Endorsements == nullptr) {
    Retry(current);
    return std::unexpected(identity::ErrActiveRosterAuthorityUnavailable);
  }
  TV_ASSIGN_OR_RETURN(const RosterManifestUnsignedV1 proposal,
                      identity::PrepareFreshnessRenewal(current, now_));
  auto collected = c_.Endorsements->CollectFreshnessEndorsements(ctx_, current, proposal);
  if (!collected) {
    Retry(current);
    return std::unexpected(collected.error());
  }
  // Uses the proposal that came back with the endorsements and not the local one, because the
  // endorsements belong to that proposal.
  TV_ASSIGN_OR_RETURN(identity::FinalizedRenewal done,
                      identity::FinalizeFreshnessRenewal(clock_, collected->Endorsements, current,
                                                         collected->Proposal));
  return std::move(done.Signed);
}

// Builds the journal after checking that the epoch coordinator, the epoch file and the current
// roster agree. A journal made from records that differ would carry one side's stale values into
// the next epoch.
base::Result<std::string> Pass::NextJournal(const VerifiedRoster& current,
                                            const RosterManifestV1& next) {
  TV_ASSIGN_OR_RETURN(const securityepoch::SecurityEpoch stored,
                      security_->CurrentForRecovery(key_));
  auto data = ReadBounded(root_, securityepoch::kEpochFileName, kMaxEpochFileBytes);
  // A missing epoch file is a mismatch like an unreadable one; the renewal does not make a first
  // record.
  if (!data || !data->has_value()) return std::unexpected(securewire::ErrMetadataMismatch);
  TV_ASSIGN_OR_RETURN(const securityepoch::SecurityEpochState file, DecodeEpochRecord(**data));
  const RosterManifestUnsignedV1& m = current.Manifest.Manifest;
  if (file.RosterHash != current.Hash || file.AccessGeneration != m.AccessGeneration ||
      file.AccessSetHash != m.AccessSetHash || CoordinatorEpochOf(file) != stored) {
    return std::unexpected(securewire::ErrMetadataMismatch);
  }
  const auto next_hash = identity::HashRoster(next);
  // At the largest generation, adding 1 would wrap to 0 and turn the count back, so the renewal
  // stops here.
  if (!next_hash || file.CoordinatorGeneration == std::numeric_limits<uint64_t>::max()) {
    return std::unexpected(Unresolved());
  }
  // A chain at its bounds refuses the next roster: found out now, before a journal exists that
  // could never apply.
  TV_TRY(c_.Chain->CheckAppendRoster(next));
  RenewalJournal j;
  j.Version = 1;
  j.PreviousRosterHash = current.Hash;
  j.NextRoster = next;
  // The next epoch starts as a copy of the present one, so the barrier and the key carry over.
  // Just the roster hash changes and the generation goes up by one, for example from 4 to 5.
  j.NextEpoch = file;
  j.NextEpoch.RosterHash = *next_hash;
  j.NextEpoch.CoordinatorGeneration = file.CoordinatorGeneration + 1;
  return EncodeRenewalJournal(std::move(j));
}

// Through a complete, flushed temporary file and a rename that never replaces: a crash leaves no
// journal or the whole one, and a journal of any kind already there stops the renewal.
base::Error Pass::CreateJournal(const std::string& bytes) const {
  // The temporary is made in the folder of the journal, so installing it is a rename in place. Its
  // prefix is what RemoveTemporaries looks for after a crash.
  auto temp = root_.CreateTemp(".", kJournalTempPrefix);
  if (!temp) return Unresolved();
  // Removes the temporary and passes the error through. A failed removal is ignored, since the
  // next pass clears what is left.
  auto drop = [&](base::Error err) {
    (void)root_.RemoveRegular(temp->Rel);
    return err;
  };
  // Write, flush and close come before the rename in this order, so the journal's name can't
  // appear on content that is not yet flushed.
  if (base::Error err = temp->File.Write(bytes)) return drop(err);
  if (base::Error err = temp->File.Sync()) return drop(err);
  if (base::Error err = temp->File.Close()) return drop(err);
  if (root_.InstallNoReplace(temp->Rel, securityepoch::kTransitionJournalName)) {
    return drop(Unresolved());
  }
  return {};
}

// Carries out a journal, whether just written or found after an interruption. Any step may
// therefore be a repeat, and the whole journal is checked again before anything changes.
base::Result<VerifiedRoster> Pass::Apply(const RenewalJournal& j) {
  // Looked up by hash and not taken from the head, because after an interruption the chain may
  // already end in the next roster.
  TV_ASSIGN_OR_RETURN(const VerifiedRoster previous,
                      c_.Chain->VerifiedByHash(j.PreviousRosterHash));
  const auto next = identity::VerifyTransition(clock_, previous, previous.Authority, j.NextRoster);
  const RosterManifestUnsignedV1& p = previous.Manifest.Manifest;
  // The epoch in the journal must describe the roster beside it, and access must be the same as
  // before; otherwise the chain and the epoch file would be moved to records that disagree.
  if (!next || next->Manifest.Manifest.AccessGeneration != p.AccessGeneration ||
      next->Manifest.Manifest.AccessSetHash != p.AccessSetHash ||
      j.NextEpoch.RosterHash != next->Hash ||
      j.NextEpoch.AccessGeneration != next->Manifest.Manifest.AccessGeneration ||
      j.NextEpoch.AccessSetHash != next->Manifest.Manifest.AccessSetHash) {
    return std::unexpected(Unresolved());
  }
  const securityepoch::SecurityEpoch wanted = CoordinatorEpochOf(j.NextEpoch);
  // Encoded before the transition starts, so a failure to encode leaves the chain and the epoch as
  // they were.
  auto epoch_json = securityepoch::EncodeSecurityEpochState(j.NextEpoch);
  if (!epoch_json) return std::unexpected(Unresolved());
  // The callback appends to the chain first and writes the epoch file second, so the file does not
  // name a roster that the chain lacks. On a repeat the append may meet a roster that is already
  // there.
  TV_TRY(security_->Transition(ctx_, key_, wanted, [&]() -> base::Error {
    TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster appended,
                            c_.Chain->AppendRosterExact(j.NextRoster));
    (void)appended;
    TV_TRY_ERR(Boundary(c_.Hooks.AfterChainAppended));
    return root_.WriteFile(securityepoch::kEpochFileName, *epoch_json, privatefs::FilePolicy{});
  }));
  TV_TRY(Boundary(c_.Hooks.AfterEpochTransition));
  // Chain and coordinator are both read again, and the journal is kept if either shows something
  // other than what it asked for. A true result of VerifyCurrent is an error.
  auto head = c_.Chain->Head();
  if (!head || head->Hash != next->Hash) return std::unexpected(Unresolved());
  if (security_->VerifyCurrent(key_, wanted)) return std::unexpected(Unresolved());
  // Removed last: as long as the journal exists, a pass goes to recovery and starts no new
  // renewal.
  TV_TRY(root_.RemoveRegular(securityepoch::kTransitionJournalName));
  return std::move(*head);
}

}  // namespace

// The outcome may be null, and a local one then takes its place. It is cleared first, so a pass
// that fails early doesn't leave values from an earlier call.
base::Error Coordinator::RunOnce(const base::Context& ctx, RenewalOutcome* outcome) {
  RenewalOutcome local;
  RenewalOutcome& out = outcome != nullptr ? *outcome : local;
  out = {};
  return Pass(*this, ctx, out).Run();
}

}  // namespace torvelin::remote::trust::rosterenewal
