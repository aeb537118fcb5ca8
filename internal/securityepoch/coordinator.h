#pragma once
// The single in-process authority over the security epoch of every trust scope (the account, and
// each namespace). The remote publisher holds a publish lease while it sends a batch sealed under
// an epoch, inbound admission runs under the current epoch, and the trust coordinators move an
// epoch exactly one generation forward together with their commit of the new trust state. While
// a scope's transition journal exists (a transition is half done) no lease is given and nothing is
// admitted for that scope ("security: stale roster").
//
// Scope ids: "" and "account" name the account scope, whose files lie in "account" under the
// root; any other id must be a canonical version-7 UUID and names "namespaces/<id>" (its refusal
// is returned unchanged).
//
// Each scope has a writer-preferring read-write lock. Readers: an open lease (until Close) and a
// running admission; writers: Transition (for the whole call, commit included), VerifyCurrent,
// CurrentForRecovery and the short first load. A waiting writer goes ahead of new readers, so a
// stream of leases cannot starve a transition. The coordinator never holds two scope locks at
// once; a caller holding leases on several scopes takes them in ascending order of scope id and
// closes them in reverse order. Commit operations run under the write lock and must not take a
// lease or run an admission on their own scope.
//
// The record of a scope is read once and then trusted by AcquirePublish and WithAdmission; only
// Transition, VerifyCurrent and CurrentForRecovery change the cached record, and the last two
// always read the file again and refuse when it and a loaded cache disagree, so a record changed
// by another process is refused until this one restarts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::securityepoch {

inline const base::Error ErrAdmissionPersistenceRequired =
    base::NewError("securityepoch: admission persistence required");
inline const base::Error ErrTransitionCommitRequired =
    base::NewError("securityepoch: transition commit required");
inline const base::Error ErrExactRetryRequiresJournal =
    base::NewError("securityepoch: exact retry requires transition journal");
inline const base::Error ErrGenerationIncrement =
    base::NewError("securityepoch: generation must increment exactly once");
inline const base::Error ErrGenesisGeneration =
    base::NewError("securityepoch: genesis generation must be one");
inline const base::Error ErrScopeHasEpoch =
    base::NewError("securityepoch: scope already has an epoch");

// A lease that a scope's epoch does not change while it is open: it holds the scope's read lock
// until Close. Closed by the task that acquired it, on every way out of the work it guards; the
// destructor closes a lease that is still open.
class SecurityPublishLease {
 public:
  virtual ~SecurityPublishLease() = default;
  // Success while the lease is open and the scope's epoch is still the leased one; else
  // "security: stale roster".
  [[nodiscard]] virtual base::Error CheckCurrent() = 0;
  // Releases the read lock on the first call; later calls do nothing. Never fails.
  [[nodiscard]] virtual base::Error Close() = 0;
};

using AdmitFunc = std::function<base::Error(const SecurityEpoch& current)>;
using CommitFunc = std::function<base::Error()>;

class Coordinator {
 public:
  // root: the identity root (the "identity" folder of the state directory).
  explicit Coordinator(std::string root);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  const std::string& Root() const { return root_; }

  // A lease on scope_id's epoch, which must equal want; the all-zero want asks for a scope that
  // has no epoch recorded yet. Refusals, the first that applies: a malformed want ("security:
  // metadata mismatch"), the scope id's, a failure to load the record (a missing record only with
  // a non-zero want), a failure to list the scope directory, a transition journal, a recorded
  // epoch for a zero want, and a recorded epoch other than want ("security: stale roster"). The
  // context is not consulted.
  base::Result<std::unique_ptr<SecurityPublishLease>> AcquirePublish(const base::Context& ctx,
                                                                     std::string_view scope_id,
                                                                     const SecurityEpoch& want);

  // Runs admit with the scope's current epoch under its read lock and returns admit's result.
  // Refusals: no admit (ErrAdmissionPersistenceRequired), the scope id's, a listing failure, a
  // transition journal ("security: stale roster"), and any failure to load the record, a missing
  // one included.
  [[nodiscard]] base::Error WithAdmission(std::string_view scope_id, const AdmitFunc& admit);

  // Moves the scope to next, which must be well formed and exactly one generation ahead (1 for a
  // scope without a record): under the write lock runs commit and then saves next as
  // security-coordinator.json. A next equal to the current record is the exact retry of a
  // transition interrupted after its save: commit runs again, nothing is saved, and it is allowed
  // only while the scope's transition journal exists. A failing commit saves nothing; a failing
  // save leaves commit's effects and the cached record as they were. The context is not
  // consulted; commit checks what it needs.
  [[nodiscard]] base::Error Transition(const base::Context& ctx, std::string_view scope_id,
                                       const SecurityEpoch& next, const CommitFunc& commit);

  // Gives a scope that has no record yet the epoch another device of the account already moved to
  // (a device joining an existing account takes the account's current generation, whatever it
  // is): under the write lock runs commit and then saves next. A scope with a record is refused
  // with ErrScopeHasEpoch and commit does not run; otherwise as Transition.
  [[nodiscard]] base::Error Adopt(const base::Context& ctx, std::string_view scope_id,
                                  const SecurityEpoch& next, const CommitFunc& commit);

  // Reads the scope's record again and succeeds when it, and the cached record if one is loaded,
  // equal expected ("security: stale roster" otherwise, the cache unchanged); a read failure, a
  // missing file included, is returned.
  [[nodiscard]] base::Error VerifyCurrent(std::string_view scope_id, const SecurityEpoch& expected);

  // The stored record, read again, for an owner deciding how to finish an interrupted transition;
  // "security: stale roster" when a loaded cache differs from it, and the read failure (a missing
  // file included) as is.
  base::Result<SecurityEpoch> CurrentForRecovery(std::string_view scope_id);

 private:
  struct Scope;
  class Lease;

  // The entry of scope_id, created on first use; the scope id's refusal otherwise.
  base::Result<std::shared_ptr<Scope>> ScopeFor(std::string_view scope_id);

  std::string root_;
  std::mutex mu_;  // guards scopes_ only; never held while a scope lock is taken or a file touched
  std::map<std::string, std::shared_ptr<Scope>> scopes_;
};

}  // namespace torvelin::securityepoch
