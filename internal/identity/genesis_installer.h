#pragma once
// Makes an existing-account genesis (genesis.h) durable on this device, crash-safely. The account
// scope folder ("account" under the identity root) ends up holding exactly the genesis chain
// (chain.cbor), the genesis security epoch (security-epoch.json) and the scope's coordinator
// record (security-coordinator.json, written by the security-epoch Coordinator), or, if the
// process stops part-way, the checksummed journal security-transition.journal.json from which
// Recover finishes the install at the next daemon start.
//
// The journal is the point of no return: once it is durable the install only rolls forward. Every
// file is written through a stage file and a rename that never replaces, then compared byte for
// byte, so a repeated or resumed run finds exactly the expected bytes or stops with
// ErrExistingAccountGenesisConflict; a file holding other bytes is never overwritten or removed.
//
// Install and Recover hold the lock file .existing-genesis.lock of the account folder (30 s
// time-out) for their whole run, so the initialise command and a starting daemon take turns.
// Under it, leftovers of a run that died are cleared: the temporary files from which stages are
// made (only holders of the lock make them) and, while no journal exists, a journal stage of
// another genesis attempt, which would otherwise refuse every later attempt. Before any journal is
// written, Install refuses a folder that already holds a chain, an epoch file or a coordinator
// record other than this genesis's: a completed genesis is never followed by a second one whose
// journal no start could finish. An identical re-run still converges.
//
// The folder's journal name is shared with the roster renewal coordinator. Recover tells the two
// apart by their keys and checksum domains: a journal that is a valid renewal journal is left to
// its coordinator (nothing pending here); any other journal must be a valid genesis journal, and a
// damaged one stops the start with its error.

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/genesis.h"
#include "internal/identity/records.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::identity {

inline const base::Error ErrAbsoluteCleanIdentityRoot =
    base::NewError("identity: absolute clean identity root required");
inline const base::Error ErrGenesisCoordinatorRootMismatch =
    base::NewError("identity: genesis coordinator root mismatch");

inline constexpr std::string_view kGenesisLockName = ".existing-genesis.lock";
inline constexpr std::string_view kGenesisJournalStageName =
    "security-transition.journal.json.stage";
inline constexpr std::string_view kGenesisChainStageName = "chain.cbor.genesis-stage";
inline constexpr std::string_view kGenesisEpochStageName = "security-epoch.json.genesis-stage";
inline constexpr std::string_view kGenesisTempPrefix = ".existing-genesis-write-";

// Boundaries of an install, for tests that stop it there (each may return an error that ends the
// run); and a probe called at every step inside each exact-file write ("<file>: <step>").
struct ExistingAccountGenesisInstallHooks {
  std::function<base::Error()> AfterJournalDurable;
  std::function<base::Error()> AfterChainInstalled;
  std::function<base::Error()> AfterSecurityEpochStored;
  std::function<base::Error()> AfterCoordinatorStored;
  std::function<void(std::string_view step)> WriteProbe;
};

struct ExistingAccountGenesisRecovery {
  VerifiedRoster Roster;   // the verified genesis roster when Completed
  bool Completed = false;  // a journal was found, finished, verified and removed
};

struct ExistingAccountGenesisInstaller {
  std::string IdentityRoot;  // absolute and clean: the state directory's "identity" folder
  // Its Root must name IdentityRoot; null: a coordinator over IdentityRoot made for the call.
  securityepoch::Coordinator* Coordinator = nullptr;
  ExistingAccountGenesisInstallHooks Hooks;  // none in the program

  // Installs genesis (its Chain and SecurityEpoch) and returns the roster verified from the
  // durable journal. Errors: ErrAbsoluteCleanIdentityRoot, ErrGenesisCoordinatorRootMismatch,
  // ErrExistingAccountGenesisConflict (any mismatch between the genesis, the journal and the
  // files), "security: resource limit exceeded" (an over-long journal, chain or epoch file), and
  // those of the context, the lock, the coordinator, the chain verifier and the file layer.
  base::Result<VerifiedRoster> Install(const base::Context& ctx,
                                       const ExistingAccountGenesisResult& genesis) const;

  // Finishes an interrupted install. Not Completed and no error: no genesis install is pending.
  // An error: a genesis journal exists that could not be read, validated or completed (it stays)
  // or the folder could not be opened. Creates the account folder when missing.
  base::Result<ExistingAccountGenesisRecovery> Recover(const base::Context& ctx) const;
};

}  // namespace torvelin::identity
