#pragma once
// The verified roster and security epoch of a trust scope, for the sync engine's sealing paths.
// Every call verifies the scope's chain (chain.cbor) up to its current roster and reads the
// scope's security-epoch.json strictly, and hands out the two together only when the epoch record
// belongs to exactly that roster. Nothing is cached and no lock is held between the two reads: a
// record that does not match the roster just verified is refused rather than combined with it.
//
// Scopes: "account" (files in "account" under the identity folder; the scope id may be empty) and
// "namespace" (files in "namespaces/<id>"; the id a canonical version-7 UUID).

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/chain_store.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::remote::trust::services {

// The largest security-epoch.json the provider accepts, in bytes.
inline constexpr size_t kMaxEpochRecordBytes = 65535;

class VerifiedRosterProvider : public syncd::VerifiedRosterProvider {
 public:
  // identity_dir: the identity folder of the state directory. Nothing is opened or checked here.
  // clock: the chain's verification time and the roster's window (the real clock when null).
  explicit VerifiedRosterProvider(std::string identity_dir, base::Clock* clock = nullptr);

  // Refusals: an unknown scope type or an invalid namespace id ("security: untrusted roster"); the
  // chain store's failures (a missing chain, a roster outside its window) and the failure to open
  // the epoch file unchanged; an epoch file that cannot be read or holds 65,536 bytes or more
  // ("security: resource limit exceeded"); its decoder's failure unchanged; and a record that
  // breaks a rule or names another roster or scope ("security: metadata mismatch"). The context
  // is not consulted.
  base::Result<syncd::RosterSnapshot> Current(const base::Context& ctx,
                                              const std::string& scope_type,
                                              const std::string& scope_id) override;

 private:
  std::string base_dir_;
  base::Clock* clock_;
  identity::ChainStore chain_;  // the account's
  std::string epoch_path_;      // the account's
};

std::shared_ptr<VerifiedRosterProvider> NewVerifiedRosterProvider(const std::string& identity_dir);

}  // namespace torvelin::remote::trust::services
