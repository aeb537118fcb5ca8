/*
 * Hands out a trust scope's current roster together with the key and barrier facts of its epoch
 * record. Current picks the scope's folder, has the chain store verify the roster at the clock's
 * time, reads the epoch record beside it and compares the two before building the snapshot. The
 * order matters: the record is judged against the roster, so a chain failure returns before the
 * epoch file is opened. The account's chain store and epoch path are set up once by the
 * constructor, while a namespace's are built on each call from its id.
 */
#include "internal/remote/trust/services/roster_provider.h"

#include <algorithm>
#include <utility>

#include "internal/base/paths.h"
#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::remote::trust::services {

namespace {

// One non-zero byte is enough. Matches uses this so that a record whose barrier id or tree head
// was left all zero is refused.
bool Nonzero(const std::array<uint8_t, 32>& v) {
  return std::any_of(v.begin(), v.end(), [](uint8_t b) { return b != 0; });
}

// The scope's epoch record, read strictly from path; the rules that tie it to a verified roster
// are checked by the caller.
base::Result<securityepoch::SecurityEpochState> ReadEpochState(const std::string& path) {
  // The absolute form lets Dir and Base split the path into a folder and a single file name, which
  // is then opened through the folder's root.
  TV_ASSIGN_OR_RETURN(const std::string abs, base::filepath::Abs(path));
  // The folder must exist already and is not repaired.
  TV_ASSIGN_OR_RETURN(privatefs::Root root,
                      privatefs::OpenRoot(base::filepath::Dir(abs),
                                          privatefs::DirPolicy{.Access = privatefs::kDirPrivate,
                                                               .RepairOwned = false,
                                                               .AllowExisting = false}));
  TV_ASSIGN_OR_RETURN(platform::File f, root.OpenReadRegular(base::filepath::Base(abs)));
  auto data = platform::ReadLimited(f, kMaxEpochRecordBytes);
  // The file is closed before the read's result is looked at, so it is closed on failure too, and
  // a failed close refuses the record. The size bound is inclusive: 65,535 bytes pass and 65,536
  // do not.
  const base::Error close_err = f.Close();
  if (!data || close_err || data->size() > kMaxEpochRecordBytes) {
    return std::unexpected(securewire::ErrResourceLimitExceeded);
  }
  return securityepoch::DecodeSecurityEpochState(*data);
}

// Whether state is a well-formed record of exactly this roster and scope.
bool Matches(const securityepoch::SecurityEpochState& state, const identity::VerifiedRoster& roster,
             const std::string& scope_type, const std::string& scope_id) {
  // The mode fixes the version: recipient wraps need version 0, a namespace key a non-zero one. A
  // namespace key at version 3 passes for a namespace and fails for the account.
  const bool key_mode_ok =
      (state.KeyMode == securityepoch::kKeyModeRecipientWrapV2 && state.KeyVersion == 0) ||
      (state.KeyMode == securityepoch::kKeyModeNamespaceKeyV1 && state.KeyVersion != 0 &&
       scope_type == identity::kScopeNamespace);
  const identity::RosterManifestUnsignedV1& m = roster.Manifest.Manifest;
  // An empty scope_id skips only the id comparison; the scope type and the roster fields must
  // still agree. Current refuses an empty id for a namespace, so this applies to the account.
  return key_mode_ok && state.Version == 1 && state.CoordinatorGeneration != 0 &&
         state.ScopeType == scope_type && (scope_id.empty() || state.ScopeID == scope_id) &&
         state.RosterHash == roster.Hash && state.AccessGeneration == m.AccessGeneration &&
         state.AccessSetHash == m.AccessSetHash && Nonzero(state.BarrierID) &&
         Nonzero(state.TreeHeadDigest);
}

}  // namespace

// Members are initialized in their declaration order, so base_dir_ and clock_ are ready, the null
// clock already replaced, when chain_ and epoch_path_ use them. Keep that order in the class.
VerifiedRosterProvider::VerifiedRosterProvider(std::string identity_dir, base::Clock* clock)
    : base_dir_(std::move(identity_dir)),
      clock_(clock != nullptr ? clock : &base::RealClock()),
      chain_(base::filepath::Join(
                 {base_dir_, securityepoch::kAccountScopeDir, identity::kChainFileName}),
             clock_),
      epoch_path_(base::filepath::Join(
          {base_dir_, securityepoch::kAccountScopeDir, securityepoch::kEpochFileName})) {}

base::Result<syncd::RosterSnapshot> VerifiedRosterProvider::Current(const base::Context& /*ctx*/,
                                                                    const std::string& scope_type,
                                                                    const std::string& scope_id) {
  // Holds an error until a branch below stores the chain's result.
  base::Result<identity::VerifiedRoster> roster = std::unexpected(base::Error());
  std::string epoch_path;
  if (scope_type == identity::kScopeNamespace) {
    // The id becomes a folder name below, so it must pass as a UUID before it is joined into a
    // path.
    if (base_dir_.empty() || tcf::ValidateWireUUIDv7(scope_id)) {
      return std::unexpected(securewire::ErrUntrustedRoster);
    }
    const std::string dir =
        base::filepath::Join({base_dir_, securityepoch::kNamespacesDir, scope_id});
    identity::ChainStore chain(base::filepath::Join({dir, identity::kChainFileName}), clock_);
    roster = chain.Current(clock_->Now());
    epoch_path = base::filepath::Join({dir, securityepoch::kEpochFileName});
  } else if (scope_type == identity::kScopeAccount) {
    roster = chain_.Current(clock_->Now());
    epoch_path = epoch_path_;
  } else {
    return std::unexpected(securewire::ErrUntrustedRoster);
  }
  if (!roster) return std::unexpected(roster.error());
  TV_ASSIGN_OR_RETURN(const securityepoch::SecurityEpochState state, ReadEpochState(epoch_path));
  if (!Matches(state, *roster, scope_type, scope_id)) {
    return std::unexpected(securewire::ErrMetadataMismatch);
  }
  // The roster is moved out only here, after Matches has finished with it.
  return syncd::RosterSnapshot{.Roster = std::move(*roster),
                               .BarrierID = state.BarrierID,
                               .TreeHeadDigest = state.TreeHeadDigest,
                               .KeyMode = state.KeyMode,
                               .KeyVersion = state.KeyVersion,
                               .CoordinatorGeneration = state.CoordinatorGeneration};
}

std::shared_ptr<VerifiedRosterProvider> NewVerifiedRosterProvider(const std::string& identity_dir) {
  return std::make_shared<VerifiedRosterProvider>(identity_dir);
}

}  // namespace torvelin::remote::trust::services
