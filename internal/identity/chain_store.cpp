/*
 * Loads, checks, extends and writes the file that holds an account's identity chain, and turns
 * that chain into objects for publication. Each public method of the store takes the store's lock,
 * loads the file through one shared path and then works on the loaded state and its verified head.
 * An append verifies the new step against that head, adds it to the state and saves; the save
 * verifies the whole chain again before the file is written. A process-wide cache, keyed by the
 * digest of the file's bytes, lets a load skip decoding and verification for a file that has
 * verified before.
 */
#include "internal/identity/chain_store.h"

#include <deque>
#include <optional>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/mutex.h"
#include "internal/base/paths.h"
#include "internal/identity/authority.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/roster.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {

namespace {

// A warning is logged for a chain written past this share of either bound, in percent.
constexpr size_t kBoundWarnPercent = 80;

// An absent list and an empty one count as the same here, because the file does not keep an empty
// list.
bool HasEnrollments(const RosterStep& step) {
  return step.Enrollments.has_value() && !step.Enrollments->empty();
}

// The chain file's folder, created owner-only when missing (owned nodes repaired), opened as a
// private root; and the file's name in it.
struct ChainRoot {
  privatefs::Root Root;
  std::string Name;
};

base::Result<ChainRoot> OpenChainRoot(const std::string& path) {
  // Made absolute first, so that a bare file name still yields a folder to open: "chain" used in
  // /var/x gives the folder /var/x and the name "chain".
  TV_ASSIGN_OR_RETURN(std::string abs, base::filepath::Abs(path));
  const std::string dir = base::filepath::Dir(abs);
  TV_TRY(privatefs::EnsureDir(
      dir, privatefs::DirPolicy{
               .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true}));
  TV_ASSIGN_OR_RETURN(
      privatefs::Root root,
      privatefs::OpenRoot(
          dir, privatefs::DirPolicy{
                   .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = false}));
  return ChainRoot{std::move(root), base::filepath::Base(abs)};
}

// Whether now lies in the roster's window [IssuedAtUnix, NotAfterUnix).
bool ValidAt(const VerifiedRoster& roster, base::Time now) {
  const RosterManifestUnsignedV1& m = roster.Manifest.Manifest;
  // With a window of 100 to 200, the times 100 and 199 pass while 99 and 200 do not.
  return !now.Before(base::Time::Unix(m.IssuedAtUnix, 0)) &&
         now.Before(base::Time::Unix(m.NotAfterUnix, 0));
}

// Wraps one record for publication. Hash is taken over the encoded blob itself, so it can be
// recomputed from the published bytes, and it is what the next object of the same line gives as
// its PreviousHash.
template <class T>
base::Result<PublicationObject> Object(std::string scope_type, std::string scope_id,
                                       std::string_view kind, uint64_t sequence,
                                       const Bytes32& previous, const T& record) {
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> blob, Encode(record));
  PublicationObject o;
  o.ScopeType = std::move(scope_type);
  o.ScopeID = std::move(scope_id);
  o.Kind = std::string(kind);
  o.Sequence = sequence;
  o.PreviousHash = previous;
  o.Hash = base::Sha256Sum(blob);
  o.Blob = std::move(blob);
  return o;
}

}  // namespace

// Walks the chain from the anchor, replacing head with the outcome of each step, so every roster
// is judged only against the one directly before it. The first failure ends the walk and no roster
// is returned.
base::Result<VerifiedRoster> VerifyChain(base::Clock& clock, const ChainState& state,
                                         const StepVisitor& visit) {
  if (state.Version != 1 || state.Steps.empty()) {
    return std::unexpected(
        base::Errorf("{}: empty identity chain", base::W(securewire::ErrUntrustedRoster)));
  }
  TV_ASSIGN_OR_RETURN(const VerifiedAuthorityState authority,
                      VerifyTrustAnchor(state.ExpectedRecoveryRoot, state.Anchor));
  const RosterStep& first = state.Steps.front();
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, VerifyGenesis(clock, authority, first.Roster));
  // The first roster's authority comes from the anchor alone, so a transition or enrollments on
  // this step have nothing to act on and are refused.
  if (first.AuthorityTransition.has_value() || HasEnrollments(first)) {
    return std::unexpected(
        base::Errorf("{}: genesis has transition", base::W(securewire::ErrUntrustedRoster)));
  }
  // The visitor runs as each step verifies, so it may have seen rosters of a chain that fails at a
  // later step. What it collected counts only once VerifyChain has returned success.
  if (visit) visit(0, head);
  for (size_t i = 1; i < state.Steps.size(); ++i) {
    const RosterStep& step = state.Steps[i];
    // A result must hold something, so it starts as an error; the branches below either assign it
    // or return.
    base::Result<VerifiedRoster> next = std::unexpected(base::Error());
    if (step.AuthorityTransition.has_value()) {
      // Only a step that carries an authority transition may change the authority set. A plain
      // step is verified under the authority already in head.
      next = VerifyAtomicAuthorityRosterTransition(clock, head, *step.AuthorityTransition,
                                                   step.Enrollments, step.Roster);
    } else if (HasEnrollments(step)) {
      // Enrollments belong to an authority transition; on a plain step they are refused rather
      // than ignored.
      return std::unexpected(securewire::ErrMetadataMismatch);
    } else {
      next = VerifyTransition(clock, head, head.Authority, step.Roster);
    }
    if (!next) {
      // The index counts from zero with the genesis as step 0, so the roster right after the
      // genesis is reported as step 1.
      return std::unexpected(
          base::Errorf("identity: verify step {}: {}", i, base::W(next.error())));
    }
    head = std::move(*next);
    if (visit) visit(i, head);
  }
  return head;
}

// Decodes only. The state says nothing about its signatures or links until VerifyChain has
// accepted it.
base::Result<ChainState> DecodeChainState(std::span<const uint8_t> data) {
  ChainState state;
  if (base::Error err = Decode(data, &state)) {
    return std::unexpected(base::Errorf("identity: decode chain: {}", base::W(err)));
  }
  return state;
}

// The chain as read from the file together with the roster its verification ended on. An append
// adds its step to State, while Head stays the roster before that step.
struct ChainStore::Loaded {
  ChainState State;
  VerifiedRoster Head;
};

namespace {

// The chains this process has verified, by the SHA-256 of their file. Verifying a chain reads the
// clock only to refuse issue times too far ahead of it, so a chain that verified at one time
// verifies at every later time: a file seen before is taken without verifying it again unless the
// clock now reads earlier than its first verification. Every load of a chain store verifies the
// whole chain from its anchor, and the trust drivers load each scope's chain several times a pass
// every few seconds; the file's hash costs a small share of that. The oldest entries go first
// once the files held exceed kMaxBytes together.
class VerifiedChains {
 public:
  // Counts the sizes of the chain files, not the memory the decoded copies take.
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;

  // Returns copies made under the lock, so a caller may move from them or change them without
  // touching the entry.
  std::optional<std::pair<ChainState, VerifiedRoster>> Find(const Bytes32& digest, base::Time now) {
    base::MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.Digest == digest && !now.Before(e.VerifiedAt)) return std::pair{e.State, e.Head};
    }
    return std::nullopt;
  }

  void Put(const Bytes32& digest, size_t bytes, base::Time at, const ChainState& state,
           const VerifiedRoster& head) {
    base::MutexLock lock(mu_);
    for (Entry& e : entries_) {
      if (e.Digest != digest) continue;
      // Keeps the earliest time, which widens the range of clock readings the entry serves:
      // verified at 100 and again at 90, it then answers a lookup at 95.
      if (at.Before(e.VerifiedAt)) e.VerifiedAt = at;
      return;
    }
    // A file above the limit on its own would push out every entry, itself included, so it is not
    // stored.
    if (bytes > kMaxBytes) return;
    entries_.push_back(Entry{digest, bytes, at, state, head});
    bytes_ += bytes;
    // The newest entry survives this loop, since it fits by itself. With files of 10 and 10 MiB
    // held, adding 15 makes 35, so the oldest goes and 25 remain.
    while (bytes_ > kMaxBytes) {
      bytes_ -= entries_.front().Bytes;
      entries_.pop_front();
    }
  }

 private:
  struct Entry {
    Bytes32 Digest{};
    size_t Bytes = 0;
    base::Time VerifiedAt;
    ChainState State;
    VerifiedRoster Head;
  };
  base::Mutex mu_;
  std::deque<Entry> entries_ TV_GUARDED_BY(mu_);
  size_t bytes_ TV_GUARDED_BY(mu_) = 0;
};

// Shared by all chain stores of the process, whose own locks do not exclude one another; the cache
// therefore has its own mutex.
VerifiedChains& ProcessVerifiedChains() {
  static VerifiedChains* chains = new VerifiedChains;  // never destroyed: used until exit
  return *chains;
}

}  // namespace

// A null clock means the real one. A null logger is allowed and silences the warning about a chain
// near its bounds.
ChainStore::ChainStore(std::string path, base::Clock* clock, base::Logger* logger)
    : path_(std::move(path)),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      logger_(logger) {}

// Called with mu_ held. Yields a state and head that have passed verification, either now or in an
// earlier load or save of identical bytes.
base::Result<ChainStore::Loaded> ChainStore::LoadLocked() {
  TV_ASSIGN_OR_RETURN(ChainRoot r, OpenChainRoot(path_));
  // A missing file keeps its not-exist identity: callers take it for "no chain yet".
  TV_ASSIGN_OR_RETURN(platform::File f, r.Root.OpenReadRegular(r.Name));
  auto data = platform::ReadLimited(f, kMaxChainFileBytes);
  // Closed before either result is looked at, so the file is closed on a failed read too; the
  // read's error is then reported ahead of the close's.
  const base::Error close_err = f.Close();
  if (!data)
    return std::unexpected(base::Errorf("identity: read chain: {}", base::W(data.error())));
  if (close_err)
    return std::unexpected(base::Errorf("identity: read chain: {}", base::W(close_err)));
  if (data->size() > kMaxChainFileBytes) {
    return std::unexpected(
        base::Errorf("identity: read chain: {}", base::W(securewire::ErrResourceLimitExceeded)));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  // Taken over the raw bytes, so a file that differs in one byte misses the cache and is decoded
  // and verified in full.
  const Bytes32 digest = base::Sha256Sum(std::span<const uint8_t>(bytes, data->size()));
  if (auto known = ProcessVerifiedChains().Find(digest, clock_->Now())) {
    return Loaded{std::move(known->first), std::move(known->second)};
  }
  TV_ASSIGN_OR_RETURN(ChainState state, DecodeChainState({bytes, data->size()}));
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, VerifyChain(*clock_, state));
  // Read after the verification, which read the clock at this time or earlier.
  ProcessVerifiedChains().Put(digest, data->size(), clock_->Now(), state, head);
  return Loaded{std::move(state), std::move(head)};
}

// Shared by SaveLocked and CheckAppendRoster, so that the trial run refuses the same sizes as the
// real append. A chain exactly at a bound still passes, and the steps are counted first so that
// one with too many is not encoded at all.
base::Result<std::vector<uint8_t>> ChainStore::EncodeWithinBounds(const ChainState& state) {
  // The loader reads at most kMaxChainSteps steps and kMaxChainFileBytes bytes: a chain beyond
  // either would be written and then refused by every later load.
  if (state.Steps.size() > kMaxChainSteps) {
    return std::unexpected(base::Errorf("{}: identity chain of {} steps exceeds {}",
                                        base::W(securewire::ErrResourceLimitExceeded),
                                        state.Steps.size(), kMaxChainSteps));
  }
  TV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, Encode(state));
  if (bytes.size() > kMaxChainFileBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return bytes;
}

// Called with mu_ held. Verification and encoding come before the file is touched, so a chain
// refused by either leaves the earlier file as it was.
base::Error ChainStore::SaveLocked(const ChainState& state) {
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster head, VerifyChain(*clock_, state));
  TV_ASSIGN_OR_RETURN_ERR(std::vector<uint8_t> bytes, EncodeWithinBounds(state));
  // Both sides are multiplied rather than divided, which keeps the integer comparison exact: for a
  // bound of 1000 steps, 800 stays quiet and 801 warns.
  if (logger_ != nullptr && (bytes.size() * 100 > kMaxChainFileBytes * kBoundWarnPercent ||
                             state.Steps.size() * 100 > kMaxChainSteps * kBoundWarnPercent)) {
    logger_->Warn("identity: chain nears its bounds", {{"path", path_},
                                                       {"bytes", bytes.size()},
                                                       {"max_bytes", kMaxChainFileBytes},
                                                       {"steps", state.Steps.size()},
                                                       {"max_steps", kMaxChainSteps}});
  }
  TV_ASSIGN_OR_RETURN_ERR(ChainRoot r, OpenChainRoot(path_));
  TV_TRY_ERR(r.Root.WriteFile(
      r.Name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      privatefs::FilePolicy{}));
  // The file just written is verified: the next load takes it as read back from these bytes.
  if (auto written = DecodeChainState(bytes)) {
    // Stores the decoded copy instead of state, which may hold an empty enrollment list that the
    // bytes leave out. If decoding fails the save still succeeds, only without a cache entry.
    ProcessVerifiedChains().Put(base::Sha256Sum(bytes), bytes.size(), clock_->Now(), *written,
                                head);
  }
  return {};
}

// Creates the chain from its anchor and genesis roster, once: it refuses when a chain is already
// there.
base::Result<VerifiedRoster> ChainStore::Initialize(std::span<const uint8_t> expected_root,
                                                    const AccountTrustAnchorV1& anchor,
                                                    const RosterManifestV1& genesis) {
  // Checked before the copy below, which writes as many bytes as it is given into a 32-byte field.
  if (expected_root.size() != 32) return std::unexpected(securewire::ErrUntrustedRoster);
  std::lock_guard lock(mu_);
  auto existing = LoadLocked();
  if (existing) return std::unexpected(ErrChainAlreadyInitialized);
  // Only a missing file lets the set-up go on. A chain that exists but cannot be read or verified
  // returns its error, so it is not overwritten by a new genesis.
  if (!base::Is(existing.error(), base::ErrNotExist)) return std::unexpected(existing.error());
  ChainState state;
  state.Version = 1;
  std::copy(expected_root.begin(), expected_root.end(), state.ExpectedRecoveryRoot.begin());
  state.Anchor = anchor;
  state.Steps.push_back(RosterStep::Plain(genesis));
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, VerifyChain(*clock_, state));
  TV_TRY(SaveLocked(state));
  return head;
}

// Does not look at the head's validity window, so the roster may have expired; Current is the
// variant that checks.
base::Result<VerifiedRoster> ChainStore::Head() {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  return std::move(loaded.Head);
}

base::Result<VerifiedRoster> ChainStore::Current(base::Time now) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  // Judged by the caller's now, not the store's clock. A roster whose issue time is still ahead is
  // reported as stale as well.
  if (!ValidAt(loaded.Head, now)) return std::unexpected(securewire::ErrStaleRoster);
  return std::move(loaded.Head);
}

// A load yields just the last roster, so finding an earlier one means verifying every step again,
// even when the load came from the cache.
base::Result<VerifiedRoster> ChainStore::VerifiedByHash(const RosterHash& hash) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  // Walked once more from the anchor; the first roster with that hash wins.
  std::optional<VerifiedRoster> found;
  TV_ASSIGN_OR_RETURN(const VerifiedRoster head,
                      VerifyChain(*clock_, loaded.State, [&](size_t, const VerifiedRoster& r) {
                        // Copied, because r refers to the walk's running head, which the next step
                        // overwrites.
                        if (!found && r.Hash == hash) found = r;
                      }));
  (void)head;
  if (!found) return std::unexpected(ErrRosterNotPinned);
  return std::move(*found);
}

// The shared first half of the plain appends: verifies next against the loaded head and adds it to
// loaded.State, leaving the save to the caller. With exact set, a roster equal to the head sets
// unchanged instead; the state then gains no step and loaded.Head is moved out.
base::Result<VerifiedRoster> ChainStore::NextPlainLocked(Loaded& loaded,
                                                         const RosterManifestV1& next, bool exact,
                                                         bool* unchanged) {
  *unchanged = false;
  if (exact) {
    TV_ASSIGN_OR_RETURN(const RosterHash hash, HashRoster(next));
    if (hash == loaded.Head.Hash) {
      auto head_bytes = Encode(loaded.Head.Manifest);
      auto next_bytes = Encode(next);
      // An equal hash is not enough to call it the same roster: the full encodings must match too,
      // and a failure to encode either one counts as a mismatch.
      if (!head_bytes || !next_bytes || *head_bytes != *next_bytes) {
        return std::unexpected(ErrSameHashRosterMismatch);
      }
      *unchanged = true;
      return std::move(loaded.Head);
    }
  }
  TV_ASSIGN_OR_RETURN(VerifiedRoster head,
                      VerifyTransition(*clock_, loaded.Head, loaded.Head.Authority, next));
  loaded.State.Steps.push_back(RosterStep::Plain(next));
  return head;
}

// Sending the current head again succeeds without writing, so a repeated call is harmless. Only
// the head is recognised this way; an older roster goes through the transition check like any
// other.
base::Result<VerifiedRoster> ChainStore::AppendRosterExact(const RosterManifestV1& next) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  bool unchanged = false;
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, NextPlainLocked(loaded, next, true, &unchanged));
  if (!unchanged) TV_TRY(SaveLocked(loaded.State));
  return head;
}

// A trial run of AppendRosterExact with the same checks, size bounds included, that does not write
// the chain file. The load may still create the file's folder. The lock ends with the call, so
// another append can change the outcome before the real one.
base::Error ChainStore::CheckAppendRoster(const RosterManifestV1& next) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN_ERR(Loaded loaded, LoadLocked());
  bool unchanged = false;
  TV_ASSIGN_OR_RETURN_ERR(const VerifiedRoster head,
                          NextPlainLocked(loaded, next, true, &unchanged));
  (void)head;
  if (unchanged) return {};
  TV_ASSIGN_OR_RETURN_ERR(const std::vector<uint8_t> bytes, EncodeWithinBounds(loaded.State));
  (void)bytes;
  return {};
}

// Passes exact as false, so unchanged stays false and a roster equal to the head must pass as a
// transition like any other.
base::Result<VerifiedRoster> ChainStore::AppendRoster(const RosterManifestV1& next) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  bool unchanged = false;
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, NextPlainLocked(loaded, next, false, &unchanged));
  TV_TRY(SaveLocked(loaded.State));
  return head;
}

// Adds a roster together with the authority transition it depends on as one step, so the file
// never holds one without the other.
base::Result<VerifiedRoster> ChainStore::AppendAtomic(
    const AtomicAuthorityRosterTransitionV1& atomic) {
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  TV_ASSIGN_OR_RETURN(VerifiedRoster head, VerifyAtomicAuthorityRosterTransition(
                                               *clock_, loaded.Head, atomic.AuthorityTransition,
                                               atomic.RecoveryEnrollments, atomic.NextRoster));
  // An empty enrollment list is left out of the file like an absent one.
  loaded.State.Steps.push_back(RosterStep{.Roster = atomic.NextRoster,
                                          .AuthorityTransition = atomic.AuthorityTransition,
                                          .Enrollments = atomic.RecoveryEnrollments});
  TV_TRY(SaveLocked(loaded.State));
  return head;
}

// Lists the chain's objects in order, linked in two lines: the anchor and authority transitions
// form one, the rosters the other. For a plain genesis, an atomic step and a plain step the result
// is anchor, roster 1, transition, roster 2, atomic 2, roster 3.
base::Result<std::vector<PublicationObject>> PublicationObjects(const ChainState& state) {
  const std::string account_id = state.Anchor.Anchor.AccountID;
  std::vector<PublicationObject> out;
  auto anchor = Object(std::string(kScopeAccount), account_id, kObjectTrustAnchor, 1, Bytes32{},
                       state.Anchor);
  if (!anchor) {
    return std::unexpected(
        base::Errorf("identity: encode trust anchor: {}", base::W(anchor.error())));
  }
  // The authority line starts at the anchor, so the first transition names the anchor's hash as
  // its predecessor. The roster line starts from a zero hash instead.
  Bytes32 authority_previous = anchor->Hash;
  out.push_back(std::move(*anchor));
  Bytes32 roster_previous{};
  for (size_t i = 0; i < state.Steps.size(); ++i) {
    const RosterStep& step = state.Steps[i];
    const RosterManifestUnsignedV1& m = step.Roster.Manifest;
    if (step.AuthorityTransition.has_value()) {
      auto t = Object(std::string(kScopeAccount), account_id, kObjectAuthorityTransition,
                      step.AuthorityTransition->Transition.NewAuthorityEpoch, authority_previous,
                      *step.AuthorityTransition);
      if (!t) {
        return std::unexpected(
            base::Errorf("identity: encode authority transition: {}", base::W(t.error())));
      }
      authority_previous = t->Hash;
      out.push_back(std::move(*t));
    }
    auto roster =
        Object(m.ScopeType, m.ScopeID, kObjectRoster, m.Epoch, roster_previous, step.Roster);
    if (!roster) {
      return std::unexpected(base::Errorf("identity: encode roster: {}", base::W(roster.error())));
    }
    // Epochs must run 1, 2, 3 with the steps, since they become the sequence numbers. A gap or
    // repeat fails the whole call and the objects gathered so far are dropped.
    if (m.Epoch != i + 1) return std::unexpected(ErrNonContiguousPublication);
    if (step.AuthorityTransition.has_value()) {
      AtomicAuthorityRosterTransitionV1 atomic{.AuthorityTransition = *step.AuthorityTransition,
                                               .RecoveryEnrollments = std::nullopt,
                                               .NextRoster = step.Roster};
      // An empty list is left as absent, so the published record is the same whether the state
      // came from memory or from the file.
      if (HasEnrollments(step)) atomic.RecoveryEnrollments = step.Enrollments;
      auto a = Object(m.ScopeType, m.ScopeID, kObjectAtomicAuthorityRosterTransition, m.Epoch,
                      roster_previous, atomic);
      if (!a) {
        return std::unexpected(base::Errorf(
            "identity: encode atomic authority roster transition: {}", base::W(a.error())));
      }
      // The atomic object shares its roster's sequence and predecessor, but the line goes on from
      // the roster: the next roster names this roster's hash, not the atomic object's.
      roster_previous = roster->Hash;
      out.push_back(std::move(*roster));
      out.push_back(std::move(*a));
    } else {
      roster_previous = roster->Hash;
      out.push_back(std::move(*roster));
    }
  }
  return out;
}

// Gives the whole chain as objects along with its head, both from a single load under the lock, so
// they belong to the same chain. Nothing is given out unless the head is valid at now.
base::Result<identity::PublicationSnapshot> ChainStore::PublicationSnapshot(base::Time now) {
  // An unset time is refused before the file is read.
  if (now.IsZero()) return std::unexpected(ErrPublicationUnavailable);
  std::lock_guard lock(mu_);
  TV_ASSIGN_OR_RETURN(Loaded loaded, LoadLocked());
  if (!ValidAt(loaded.Head, now)) return std::unexpected(ErrPublicationNotCurrent);
  // The namespace is needed because inside this method the plain name means the method, not the
  // type.
  identity::PublicationSnapshot out;
  out.AccountID = loaded.State.Anchor.Anchor.AccountID;
  TV_ASSIGN_OR_RETURN(out.Objects, PublicationObjects(loaded.State));
  out.Current = std::move(loaded.Head);
  return out;
}

}  // namespace torvelin::identity
