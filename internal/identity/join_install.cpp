/*
 * Carries a pairing join to disk and keeps the account folder's chain file, epoch file and
 * coordinator record in step. On the approving device CommitJoinApproval appends the new roster
 * and returns the resulting state as a JoinedAccount; the joining device checks that state and
 * stores it with InstallJoinedAccount; FollowAccountRoster appends rosters that come later. Each
 * of these writers takes the append lock before it reads the state it builds on, and writes both
 * files inside a callback of the coordinator (Transition or Adopt). Within the callback the chain
 * is written before the epoch record that names its head.
 */
#include "internal/identity/join_install.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/paths.h"
#include "internal/filelock/lock.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/join.h"
#include "internal/identity/roster.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"

namespace torvelin::identity {

namespace {

// Every appender of the account chain takes this lock file of the account folder (the roster
// renewal coordinator's), so a join and a renewal never append on top of the same head.
constexpr std::string_view kAppendLockName = ".roster-renewal.lock";
// Longest wait for another appender. The lock is taken before either file is written, so a
// time-out leaves both as they were.
constexpr base::Duration kAppendLockTimeout = std::chrono::seconds(30);
// The same 64 KiB that the genesis installer allows this file (kMaxGenesisEpochBytes).
constexpr size_t kMaxEpochFileBytes = 65536;
// Bound on an encoded approval, which carries the chain and the epoch record as JSON. The chain
// bound is doubled because raw bytes take more room in JSON text than in the chain file.
constexpr size_t kMaxJoinedAccountBytes = kMaxChainFileBytes * 2 + kMaxEpochFileBytes;
constexpr std::string_view kAccountScope = "account";

base::Error Invalid(std::string_view reason) {
  return base::Errorf("{}: {}", base::W(ErrInvalidJoin), reason);
}

// The part of the epoch record that the coordinator keeps. Version, scope and roster hash are not
// in it, so CheckEpochOfHead has to compare those itself.
securityepoch::SecurityEpoch CoordinatorEpochOf(const securityepoch::SecurityEpochState& e) {
  return {.CoordinatorGeneration = e.CoordinatorGeneration,
          .AccessGeneration = e.AccessGeneration,
          .AccessSetHash = e.AccessSetHash,
          .BarrierID = e.BarrierID,
          .KeyMode = e.KeyMode,
          .KeyVersion = e.KeyVersion};
}

// The account folder, created owner-only when missing, as a private root.
base::Result<privatefs::Root> AccountRoot(const std::string& identity_root) {
  const std::string dir = base::filepath::Join({identity_root, std::string(kAccountScope)});
  // AllowExisting makes this pass on every call after the first. The folder has to exist before
  // the lock is taken, as the lock file lives in it.
  TV_TRY(privatefs::EnsureDir(
      dir, privatefs::DirPolicy{
               .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true}));
  return privatefs::OpenRoot(
      dir, privatefs::DirPolicy{.Access = privatefs::kDirPrivate, .RepairOwned = true});
}

// A file of the account folder; nullopt when it is missing.
base::Result<std::optional<std::string>> ReadBounded(const privatefs::Root& root,
                                                     std::string_view name, size_t limit) {
  auto f = root.OpenReadRegular(name);
  if (!f) {
    // A missing file is an ordinary answer that callers decide on; any other failure to open stays
    // an error.
    if (base::Is(f.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(f.error());
  }
  // Reads one byte past the limit to tell a full file from an over-long one: with a limit of
  // 65536, a file of 65536 bytes passes, while a longer one yields 65537 bytes and is refused
  // below.
  auto data = platform::ReadLimited(*f, static_cast<int64_t>(limit) + 1);
  // Closed before the results are looked at, so the handle is released on the error path too. A
  // read error takes precedence over a close error.
  const base::Error close_err = f->Close();
  if (!data) return std::unexpected(data.error());
  if (close_err) return std::unexpected(close_err);
  if (data->size() > limit) return std::unexpected(securewire::ErrResourceLimitExceeded);
  return std::optional<std::string>(std::move(*data));
}

// The epoch record must be the one of head: the account scope, its roster hash, access
// generation and access set, and a well-formed coordinator projection.
base::Error CheckEpochOfHead(const securityepoch::SecurityEpochState& e,
                             const VerifiedRoster& head) {
  const RosterManifestUnsignedV1& m = head.Manifest.Manifest;
  // The last term is an error value that counts as true when validation fails, so a malformed
  // projection is refused like a mismatch.
  if (e.Version != 1 || e.ScopeType != kScopeAccount || e.ScopeID != m.ScopeID ||
      e.RosterHash != head.Hash || e.AccessGeneration != m.AccessGeneration ||
      e.AccessSetHash != m.AccessSetHash || securityepoch::ValidateEpoch(CoordinatorEpochOf(e))) {
    return Invalid("security epoch record is not the account roster's");
  }
  return {};
}

// ID, signing key and wrap key must all match within one entry. A known ID with other keys gives
// false, which in CommitJoinApproval leads on to ApproveJoin and its refusal. An absent device
// list gives false.
bool ListsDevice(const VerifiedRoster& roster, std::string_view device_id,
                 const Bytes32& signing_key_id, const Bytes32& wrap_key_id) {
  const auto& devices = roster.Manifest.Manifest.Devices;
  if (!devices) return false;
  return std::any_of(devices->begin(), devices->end(), [&](const DeviceCertificateV1& d) {
    return d.Certificate.DeviceID == device_id && d.Certificate.SigningKeyID == signing_key_id &&
           d.Certificate.WrapKeyID == wrap_key_id;
  });
}

// Reads the state back from the folder instead of assembling it from memory, so a first approval
// and a repeated one answer from the same source. The caller holds the append lock; without it the
// chain and the epoch record could come from either side of another append.
base::Result<JoinedAccount> CurrentState(const privatefs::Root& root) {
  JoinedAccount out;
  TV_ASSIGN_OR_RETURN(auto chain, ReadBounded(root, kChainFileName, kMaxChainFileBytes));
  TV_ASSIGN_OR_RETURN(auto epoch,
                      ReadBounded(root, securityepoch::kEpochFileName, kMaxEpochFileBytes));
  if (!chain || !epoch) return std::unexpected(Invalid("this device holds no account trust chain"));
  // The chain travels as the raw file bytes, not decoded here; InstallJoinedAccount decodes and
  // verifies them on the other device.
  out.Chain.assign(chain->begin(), chain->end());
  TV_ASSIGN_OR_RETURN(out.SecurityEpoch, securityepoch::DecodeSecurityEpochState(*epoch));
  return out;
}

// Appends next on top of head (a plain roster, or the atomic step whose roster it is) and moves
// the account's security epoch one generation with it (the new roster's hash, access generation
// and access set; the barrier and tree head stay), in one transition of the coordinator. The
// caller holds the append lock.
base::Result<VerifiedRoster> AppendLocked(const base::Context& ctx, const privatefs::Root& root,
                                          ChainStore& chain,
                                          securityepoch::Coordinator& coordinator,
                                          const VerifiedRoster& head,
                                          const RosterManifestV1& next_roster,
                                          const AtomicAuthorityRosterTransitionV1* atomic,
                                          base::Clock& clock) {
  TV_ASSIGN_OR_RETURN(auto epoch_text,
                      ReadBounded(root, securityepoch::kEpochFileName, kMaxEpochFileBytes));
  if (!epoch_text) return std::unexpected(Invalid("the account has no security epoch record"));
  TV_ASSIGN_OR_RETURN(securityepoch::SecurityEpochState current,
                      securityepoch::DecodeSecurityEpochState(*epoch_text));
  // The new epoch is derived from the stored one, so that one has to belong to the head first. A
  // record left at another roster stops the append here, before anything is written.
  TV_TRY(CheckEpochOfHead(current, head));
  // Both branches try the step before the transition starts, so a roster that does not verify is
  // refused while the files and the coordinator are still unchanged. The checked roster is dropped
  // because the append in the callback returns its own.
  if (atomic != nullptr) {
    TV_ASSIGN_OR_RETURN(
        const VerifiedRoster checked,
        VerifyAtomicAuthorityRosterTransition(clock, head, atomic->AuthorityTransition,
                                              atomic->RecoveryEnrollments, atomic->NextRoster));
    (void)checked;
  } else {
    TV_TRY(chain.CheckAppendRoster(next_roster));
  }
  TV_ASSIGN_OR_RETURN(RosterHash next_hash, HashRoster(next_roster));
  // Copied whole, so the fields not set below, among them the barrier and the key mode and
  // version, stay as they are.
  securityepoch::SecurityEpochState next = current;
  const RosterManifestUnsignedV1& m = next_roster.Manifest;
  next.RosterHash = next_hash;
  next.AccessGeneration = m.AccessGeneration;
  next.AccessSetHash = m.AccessSetHash;
  // The coordinator's generation counts appends by one, for example from 7 to 8, whereas the
  // access generation is taken from the roster as it stands.
  next.CoordinatorGeneration = current.CoordinatorGeneration + 1;
  // Encoded ahead of the transition, so an encoding failure cannot strike between the chain append
  // and the epoch write.
  TV_ASSIGN_OR_RETURN(std::string next_text, securityepoch::EncodeSecurityEpochState(next));
  VerifiedRoster appended;
  // The callback's error is handed to the coordinator. The variable appended is filled through the
  // reference capture and is returned only when the whole transition has succeeded.
  TV_TRY(coordinator.Transition(ctx, kAccountScope, CoordinatorEpochOf(next), [&]() -> base::Error {
    if (atomic != nullptr) {
      TV_ASSIGN_OR_RETURN_ERR(appended, chain.AppendAtomic(*atomic));
    } else {
      TV_ASSIGN_OR_RETURN_ERR(appended, chain.AppendRosterExact(next_roster));
    }
    return root.WriteFile(securityepoch::kEpochFileName, next_text, privatefs::FilePolicy{});
  }));
  return appended;
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeJoinedAccount(const JoinedAccount& joined) {
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(joined));
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Checks form only: size, JSON and version. Whether the chain verifies and belongs to this device
// is decided in InstallJoinedAccount.
base::Result<JoinedAccount> DecodeJoinedAccount(std::span<const uint8_t> data) {
  // Tested before parsing, so an oversized input never reaches the decoder.
  if (data.size() > kMaxJoinedAccountBytes) return std::unexpected(Invalid("approval too large"));
  JoinedAccount out;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // A decoding error and a version other than 1 get the same reason; the decoder's own message is
  // not passed on.
  if (base::DecodeJson(text, &out) || out.Version != 1) {
    return std::unexpected(Invalid("approval does not decode"));
  }
  return out;
}

base::Result<std::vector<uint8_t>> EncodeJoinRequest(const DeviceCertificateUnsignedV1& request) {
  return Encode(request);
}

// A request that decodes is only well-formed. Its account, mode and keys are judged in ApproveJoin
// against the current roster.
base::Result<DeviceCertificateUnsignedV1> DecodeJoinRequest(std::span<const uint8_t> data) {
  DeviceCertificateUnsignedV1 out;
  if (Decode(data, &out)) return std::unexpected(Invalid("request does not decode"));
  return out;
}

// A short text by which the request's signing key can be compared: the first 8 bytes of its key ID
// as 16 hex digits in groups of four. Bytes 01 23 45 67 89 10 11 12 give 0123-4567-8910-1112. The
// nonce takes no part, so a device that asks again with the same keys shows the same code.
std::string JoinComparisonCode(const DeviceCertificateUnsignedV1& request) {
  const std::string hex = base::HexEncode(std::span<const uint8_t>(request.SigningKeyID.data(), 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" +
         hex.substr(12, 4);
}

// Approves and appends under one hold of the append lock. ApproveJoin signs over the hash of the
// head read here, so an append by another process between the read and the write would leave the
// approval standing on an old roster.
base::Result<JoinedAccount> CommitJoinApproval(const base::Context& ctx,
                                               const JoinCommitInput& input) {
  if (input.Coordinator == nullptr || input.Approver == nullptr) {
    return std::unexpected(Invalid("approval is unavailable"));
  }
  TV_ASSIGN_OR_RETURN(privatefs::Root root, AccountRoot(input.IdentityRoot));
  const std::string dir = base::filepath::Join({input.IdentityRoot, std::string(kAccountScope)});
  TV_ASSIGN_OR_RETURN(filelock::Lock lock,
                      filelock::Acquire(base::filepath::Join({dir, std::string(kAppendLockName)}),
                                        kAppendLockTimeout));
  ChainStore chain(base::filepath::Join({dir, std::string(kChainFileName)}));
  auto head = chain.Head();
  if (!head) {
    if (base::Is(head.error(), base::ErrNotExist)) {
      return std::unexpected(Invalid("this device holds no account trust chain"));
    }
    return std::unexpected(head.error());
  }
  const DeviceCertificateUnsignedV1& r = input.Request;
  // Asked before ApproveJoin, which refuses any device already listed. A repeated command thus
  // succeeds without a second roster, and returns the state as it is now, including rosters
  // appended since the approval.
  if (ListsDevice(*head, r.DeviceID, r.SigningKeyID, r.WrapKeyID)) {
    return CurrentState(root);  // approved before: the same state again
  }
  TV_ASSIGN_OR_RETURN(JoinApproval approval,
                      ApproveJoin(JoinApprovalInput{.Current = &*head,
                                                    .Approver = input.Approver,
                                                    .ApproverDeviceID = input.ApproverDeviceID,
                                                    .Request = input.Request,
                                                    .Now = input.Now}));
  // A plain roster, so no atomic step is passed, and AppendLocked uses its clock argument for
  // atomic steps only. The issue times come from input.Now by way of ApproveJoin.
  TV_ASSIGN_OR_RETURN(const VerifiedRoster appended,
                      AppendLocked(ctx, root, chain, *input.Coordinator, *head, approval.Roster,
                                   nullptr, base::RealClock()));
  (void)appended;
  return CurrentState(root);
}

// Returns the new head when a roster was appended. An empty result without an error means there
// was nothing to do: no chain on this device, no roster offered, or the offered one is already the
// head.
base::Result<std::optional<VerifiedRoster>> FollowAccountRoster(
    const base::Context& ctx, const AccountRosterFollowInput& input) {
  if (input.Coordinator == nullptr) return std::unexpected(Invalid("follow is unavailable"));
  const std::string dir = base::filepath::Join({input.IdentityRoot, std::string(kAccountScope)});
  ChainStore chain(base::filepath::Join({dir, std::string(kChainFileName)}), input.Clock);
  // A first look without the lock. A device without a chain leaves here, before the account folder
  // would be created or the lock waited for.
  auto head = chain.Head();
  if (!head) {
    if (base::Is(head.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(head.error());
  }
  if (!input.Next && !input.NextAtomic) return std::nullopt;
  // When both are set the atomic step wins and the plain roster is ignored.
  const RosterManifestV1& next = input.NextAtomic ? input.NextAtomic->NextRoster : *input.Next;
  TV_ASSIGN_OR_RETURN(privatefs::Root root, AccountRoot(input.IdentityRoot));
  TV_ASSIGN_OR_RETURN(filelock::Lock lock,
                      filelock::Acquire(base::filepath::Join({dir, std::string(kAppendLockName)}),
                                        kAppendLockTimeout));
  // Read again under the lock: another appender may have moved the head meanwhile.
  TV_ASSIGN_OR_RETURN(VerifiedRoster locked, chain.Head());
  TV_ASSIGN_OR_RETURN(RosterHash next_hash, HashRoster(next));
  // Only the present head counts as already followed. Any other roster, an older one included, has
  // to pass the checks in AppendLocked.
  if (next_hash == locked.Hash) return std::nullopt;
  base::Clock& clock = input.Clock != nullptr ? *input.Clock : base::RealClock();
  TV_ASSIGN_OR_RETURN(VerifiedRoster appended,
                      AppendLocked(ctx, root, chain, *input.Coordinator, locked, next,
                                   input.NextAtomic ? &*input.NextAtomic : nullptr, clock));
  return std::optional<VerifiedRoster>(std::move(appended));
}

// Reads without the lock, so another process may have moved the head by the time the caller uses
// the number. scope_id is written only when a chain was read; on an empty result or an error it
// keeps its old value.
base::Result<std::optional<uint64_t>> AccountRosterEpoch(const std::string& identity_root,
                                                         std::string* scope_id) {
  ChainStore chain(base::filepath::Join(
      {identity_root, std::string(kAccountScope), std::string(kChainFileName)}));
  auto head = chain.Head();
  if (!head) {
    if (base::Is(head.error(), base::ErrNotExist)) return std::nullopt;
    return std::unexpected(head.error());
  }
  if (scope_id != nullptr) *scope_id = head->Manifest.Manifest.ScopeID;
  return std::optional<uint64_t>(head->Manifest.Manifest.Epoch);
}

// Works in two halves: everything about the received account is checked in memory, and only then
// is the folder opened, locked and written. A refused account therefore leaves no trace on disk.
base::Result<VerifiedRoster> InstallJoinedAccount(const base::Context& ctx,
                                                  const JoinInstallInput& input) {
  if (input.Coordinator == nullptr || input.Identity == nullptr) {
    return std::unexpected(Invalid("install is unavailable"));
  }
  const JoinedAccount& joined = input.Joined;
  TV_ASSIGN_OR_RETURN(ChainState state, DecodeChainState(joined.Chain));
  base::Clock& clock = input.Clock != nullptr ? *input.Clock : base::RealClock();
  auto head = VerifyChain(clock, state);
  if (!head) {
    return std::unexpected(
        Invalid("the account's trust chain does not verify: " + head.error().Message()));
  }
  // VerifyChain is given only the clock and the chain, so it cannot know which account was meant;
  // that is compared here.
  if (state.Anchor.Anchor.AccountID != input.AccountID) {
    return std::unexpected(Invalid("the trust chain is of another account"));
  }
  // Ties the received roster to the key pairs held here. A chain that verifies but lists this
  // device ID with other keys is refused.
  if (!ListsDevice(*head, input.DeviceID, input.Identity->SigningKeyID,
                   input.Identity->WrapKeyID)) {
    return std::unexpected(Invalid("the account roster does not list this device's keys"));
  }
  TV_TRY(CheckEpochOfHead(joined.SecurityEpoch, *head));
  // One text serves both uses below: the comparison with a file already present and the write of a
  // new one.
  TV_ASSIGN_OR_RETURN(std::string epoch_text,
                      securityepoch::EncodeSecurityEpochState(joined.SecurityEpoch));

  TV_ASSIGN_OR_RETURN(privatefs::Root root, AccountRoot(input.IdentityRoot));
  const std::string dir = base::filepath::Join({input.IdentityRoot, std::string(kAccountScope)});
  TV_ASSIGN_OR_RETURN(filelock::Lock lock,
                      filelock::Acquire(base::filepath::Join({dir, std::string(kAppendLockName)}),
                                        kAppendLockTimeout));
  TV_ASSIGN_OR_RETURN(auto have_chain, ReadBounded(root, kChainFileName, kMaxChainFileBytes));
  if (have_chain) {
    // Installed before (a repeated command) is success; any other chain stays as it is.
    auto have_epoch = ReadBounded(root, securityepoch::kEpochFileName, kMaxEpochFileBytes);
    const std::string_view want(reinterpret_cast<const char*>(joined.Chain.data()),
                                joined.Chain.size());
    // All three parts must agree: chain bytes, epoch text and the coordinator's record, where
    // VerifyCurrent returning no error means a match. An epoch file that is missing or cannot be
    // read counts as different. If the stored chain has grown since the first install, its bytes
    // differ from the received ones and the repeat is refused.
    if (*have_chain == want && have_epoch && *have_epoch && **have_epoch == epoch_text &&
        !input.Coordinator->VerifyCurrent(kAccountScope,
                                          CoordinatorEpochOf(joined.SecurityEpoch))) {
      return std::move(*head);
    }
    return std::unexpected(ErrChainAlreadyInitialized);
  }
  // The received generation is adopted unchanged, so an account at generation 5 starts at 5 here,
  // unlike AppendLocked, which adds one to the stored value.
  TV_TRY(input.Coordinator->Adopt(
      ctx, kAccountScope, CoordinatorEpochOf(joined.SecurityEpoch), [&]() -> base::Error {
        // A failed chain write ends the callback before the epoch record is written, so that
        // record never names a chain this call did not store.
        TV_TRY_ERR(
            root.WriteFile(kChainFileName,
                           std::string_view(reinterpret_cast<const char*>(joined.Chain.data()),
                                            joined.Chain.size()),
                           privatefs::FilePolicy{}));
        return root.WriteFile(securityepoch::kEpochFileName, epoch_text, privatefs::FilePolicy{});
      }));
  ChainStore store(base::filepath::Join({dir, std::string(kChainFileName)}), input.Clock);
  auto installed = store.Head();
  // The chain is read again from disk through a new store, and its head must have the hash
  // verified in memory at the start. A read error and a different head give the same refusal.
  if (!installed || installed->Hash != head->Hash) {
    return std::unexpected(Invalid("the installed chain does not read back"));
  }
  return std::move(*installed);
}

}  // namespace torvelin::identity
