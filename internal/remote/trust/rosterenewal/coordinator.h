#pragma once
// Keeps one trust scope (the account or one namespace) supplied with a fresh signed roster. Each
// pass (RunOnce) decides whether a renewal is due, obtains the next roster (a credential renewal
// when a credential of the roster ends within CredentialWindow, else a freshness renewal endorsed
// by a threshold of the scope's authorities) and installs it crash-safely:
//   1. the journal (journal.h) is made durable: from here on the renewal only rolls forward;
//   2. inside one security-epoch transition the chain gets the next roster, then the scope's
//      security-epoch.json its next record, and the epoch coordinator stores the next generation;
//   3. the journal is removed.
// A pass that finds a journal finishes that renewal instead of starting another. What each crash
// point leaves, and what the next pass does with it:
//   nothing yet                        decides afresh (a new proposal may differ);
//   the journal                        applies it;
//   the chain holds the next roster    applies it: the append accepts the identical head and
//                                      security-epoch.json is written again;
//   security-epoch.json written        the same;
//   the coordinator generation stored  the transition's exact retry runs the commit again (it is
//                                      idempotent), then the checks and the removal.
// A journal that can never apply (or one of another coordinator) stops every pass with
// ErrUnresolvedDurableRenewal; nothing removes it automatically.
//
// A roster that has lapsed is renewed like any other (see internal/identity/renewal.h); while
// it is lapsed, a pass that cannot renew it fails wrapping ErrRosterExpired, which tells the
// driver that the scope's cloud sync is paused.
//
// Before a journal is written the pass makes sure the chain store will take the next roster, so
// that a chain at its bounds stops the renewal with the store's error and leaves no journal that
// could never apply.
//
// Locks, in the order taken: the scope's lock file ".roster-renewal.lock" (30 s), which orders
// renewals of one scope between passes and processes; the epoch coordinator's scope lock (inside
// CurrentForRecovery, Transition and VerifyCurrent); the chain store's own lock.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/records.h"
#include "internal/remote/trust/rosterenewal/journal.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::remote::trust::rosterenewal {

inline constexpr std::string_view kLockName = ".roster-renewal.lock";
inline constexpr base::Duration kLockTimeout = std::chrono::seconds(30);
// Leftovers of a journal write that died start with this; only lock holders make them.
inline constexpr std::string_view kJournalTempPrefix = ".roster-renewal-write-";

// The endorsements of the scope's authorities for a proposal; the answer may carry another
// authority's proposal of the same round.
struct CollectedEndorsements {
  identity::RosterManifestUnsignedV1 Proposal;
  std::vector<identity::RosterFreshnessEndorsementV1> Endorsements;
};

class FreshnessEndorsementCollector {
 public:
  virtual ~FreshnessEndorsementCollector() = default;
  virtual base::Result<CollectedEndorsements> CollectFreshnessEndorsements(
      const base::Context& ctx, const identity::VerifiedRoster& current,
      const identity::RosterManifestUnsignedV1& proposal) = 0;
};

// Renews the device credentials of a roster: the signed next roster.
class CredentialRenewer {
 public:
  virtual ~CredentialRenewer() = default;
  virtual base::Result<identity::RosterManifestV1> RenewCredentials(
      const base::Context& ctx, base::Time now, const identity::VerifiedRoster& current) = 0;
};

struct RenewalOutcome {
  bool Renewed = false;  // a renewal was installed or finished in this pass
  identity::RosterHash RosterHash{};
  base::Time NextDue;  // zero where the pass does not say
};

// Boundaries of a renewal, for tests that stop it there; each may return an error that ends the
// pass. None is set in the program.
struct RenewalHooks {
  std::function<base::Error()> AfterJournalDurable;
  std::function<base::Error()> AfterChainAppended;  // inside the commit
  std::function<base::Error()> AfterEpochTransition;
};

// Built by its caller as a plain record, one per scope and pass; it keeps nothing between passes.
// The pointers are not owned.
struct Coordinator {
  std::string IdentityRoot;  // absolute and clean
  identity::ChainStore* Chain = nullptr;
  // The daemon's shared one; null: one over IdentityRoot made for the pass.
  securityepoch::Coordinator* Security = nullptr;
  FreshnessEndorsementCollector* Endorsements = nullptr;
  remote::trust::rosterenewal::CredentialRenewer* CredentialRenewer = nullptr;
  base::Duration RenewalInterval{};   // a roster is due this long after its issue time
  base::Duration RetryDelay{};        // the next try after a missing collaborator or collection
  base::Duration CredentialWindow{};  // a credential is due this long before it ends
  base::Clock* Clock = nullptr;       // null: the real clock
  RenewalHooks Hooks;

  // One pass for the scope of Chain. The outcome, when given, is filled on every way out.
  [[nodiscard]] base::Error RunOnce(const base::Context& ctx, RenewalOutcome* outcome = nullptr);
};

}  // namespace torvelin::remote::trust::rosterenewal
