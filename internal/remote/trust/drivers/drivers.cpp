/*
 * Repeats a trust pass over the scopes under IdentityRoot until the context ends, once for
 * generation activation and once for roster renewal. Activation is driven by a ticker thread and
 * an optional trigger thread that only raise flags, while the passes themselves stay on the
 * caller's thread; renewal needs just a ticker. A pass builds stores, collector and coordinator as
 * locals for one scope, makes one RunOnce call and hands its result to Record. Between passes a
 * driver keeps only what it has logged per scope and, for activation, the account state under its
 * own mutex. Activation settles missing preconditions through Wait before any coordinator is
 * built.
 */
#include "internal/remote/trust/drivers/drivers.h"

#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/mutex.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/drivers/activation_transport.h"
#include "internal/remote/trust/drivers/collectors.h"
#include "internal/remote/trust/drivers/credential_renewer.h"
#include "internal/remote/trust/generationactivation/state.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::drivers {

namespace {

namespace ga = remote::trust::generationactivation;

base::Clock& ClockOf(base::Clock* clock) { return clock != nullptr ? *clock : base::RealClock(); }

// The relay's stream epoch of a scope: only under protocol 1, from the first descriptor of the
// namespace that has one; for the account scope without one, the negotiation's own.
std::string StreamEpochOf(const proto::RemoteNegotiateSyncV1Result& sync,
                          const std::string& namespace_id) {
  if (sync.SelectedProtocol != 1) return {};
  for (const proto::RemoteStreamDescriptorV1& d : sync.Streams) {
    // A descriptor with an empty epoch is skipped, so a later one of the same namespace can still
    // supply it.
    if (d.NamespaceID == namespace_id && !d.StreamEpoch.empty()) return d.StreamEpoch;
  }
  // The negotiation's own epoch is never lent to a namespace. With no matching descriptor and
  // StreamEpoch "e1", the account gets "e1" and namespace "n" gets an empty string, which makes
  // RunPass skip it.
  return namespace_id.empty() ? sync.StreamEpoch : std::string();
}

std::string In(const TrustScope& scope, std::string_view name) {
  return scope.Dir + "/" + std::string(name);
}

// The wake-ups of the activation driver's loop: a tick and a signal, at most one of each kept
// while a pass runs.
class Wakeups {
 public:
  void Tick() { Set(&tick_); }
  void Signal() { Set(&signal_); }
  void Stop() { Set(&stopped_); }

  // Waits for a wake-up and takes it (a tick before a signal); false once stopped.
  bool Take() {
    base::MutexLock lock(mu_);
    while (!stopped_ && !tick_ && !signal_) cv_.Wait(lock);
    // Stopping wins over wake-ups still pending, and stopped_ is never reset, so a later call
    // returns false too.
    if (stopped_) return false;
    // Only one flag is taken per call. Three ticks and two signals during a pass leave both flags
    // set, so two more passes follow, the second without waiting.
    bool& taken = tick_ ? tick_ : signal_;
    taken = false;
    return true;
  }

 private:
  void Set(bool* flag) {
    // The flag changes under the mutex that Take holds while it tests the flags, so a wake-up
    // cannot slip in between that test and the wait.
    base::MutexLock lock(mu_);
    *flag = true;
    cv_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool tick_ TV_GUARDED_BY(mu_) = false;
  bool signal_ TV_GUARDED_BY(mu_) = false;
  bool stopped_ TV_GUARDED_BY(mu_) = false;
};

}  // namespace

// ---- generation activation -----------------------------------------------------------------

void GenerationActivationDriver::Run(const base::Context& ctx) {
  if (Runner == nullptr || Identity == nullptr || IdentityRoot.empty()) return;
  base::Clock& clock = ClockOf(Clock);
  const base::Duration interval =
      Interval > base::Duration::zero() ? Interval : kActivationInterval;
  // This pass runs before the helper threads exist, so nothing receives from Trigger until it is
  // over.
  RunPass(ctx);
  auto [loop_ctx, stop] = base::WithCancel(ctx);
  // Declared before the callback, the ticker and both threads, because they refer to it: locals
  // are destroyed in reverse order, so the threads are joined while wake still lives.
  Wakeups wake;
  const base::DoneCallback on_done = loop_ctx.OnDone([&wake] { wake.Stop(); });
  base::Ticker ticker(clock, interval);
  // The lambdas take no stop token, so the jthread destructors can only join them; it is the end
  // of loop_ctx that makes both loops return. Each holds its own copy of that context.
  std::jthread ticks([&, loop = loop_ctx] {
    while (ticker.Wait(loop)) wake.Tick();
  });
  std::jthread signals;
  if (Trigger != nullptr) {
    signals = std::jthread([&, loop = loop_ctx] {
      // A closed channel ends this wait for good; the ticker goes on alone.
      while (Trigger->Recv(loop)) wake.Signal();
    });
  }
  while (wake.Take()) RunPass(ctx);
  stop();
  ticker.Stop();
}

void GenerationActivationDriver::RunPass(const base::Context& ctx) {
  const std::string device = Runner->CurrentDeviceID();
  if (device.empty()) {
    // Not paired yet: nothing is read or logged (status shows the link unauthorized).
    SetState(TrustScope{}, "waiting-for-pairing",
             "the remote plugin has not named this device yet");
    return;
  }
  // Read once, so that every scope of this pass is judged by the same negotiation.
  const proto::RemoteNegotiateSyncV1Result sync = Runner->SyncNegotiation();
  base::Clock& clock = ClockOf(Clock);
  RemoteGenerationActivationTransport transport(*Runner);
  for (const TrustScope& scope : ListScopes(IdentityRoot)) {
    const std::string stream = StreamEpochOf(sync, scope.NamespaceID);
    if (stream.empty()) {
      // Before the negotiation after each connect too: not worth a line of its own.
      Wait(scope, "waiting-for-sync-negotiation",
           "the relay has offered this device no durable sync stream yet", false);
      continue;
    }
    const std::string epoch_path = In(scope, securityepoch::kEpochFileName);
    const std::string chain_path = In(scope, identity::kChainFileName);
    const std::string state_path = In(scope, ga::kStateFileName);
    const bool has_state = RegularFileExists(state_path);
    // A state file is enough to go on, since it may hold a pending activation. Without one both
    // other files are needed: a chain alone still waits.
    if (!has_state && !(RegularFileExists(chain_path) && RegularFileExists(epoch_path))) {
      Wait(scope, "waiting-for-trust-root",
           "this device holds no trust chain of the account yet: on the account's first device "
           "run `torvelin remote initialize-existing-account`, on a further device `torvelin "
           "remote join request`",
           true);
      continue;
    }
    // A pending activation is resolved even when the epoch cannot be read.
    ga::SecurityEpochState epoch;
    // If loading fails but a state file exists, the error is dropped and the coordinator runs with
    // the default epoch. Without a state file there is nothing to resolve, so the error is the
    // scope's result.
    if (auto loaded = ga::LoadSecurityEpoch(epoch_path)) {
      epoch = std::move(*loaded);
    } else if (!has_state) {
      Record(scope, loaded.error());
      continue;
    }

    identity::ChainStore chain(chain_path, &clock, Logger);
    ga::FileStateStoreAdapter state(state_path);
    ga::FileEndorsementJournalAdapter journal(In(scope, ga::kJournalFileName));
    GenerationActivationEndorsementCollector collector;
    // Holds plain pointers to the locals above, so those must stay declared before it and live
    // through RunOnce.
    ga::Coordinator c;
    c.Chain = &chain;
    c.SecurityEpoch = epoch;
    c.StreamEpoch = stream;
    c.NamespaceID = scope.NamespaceID;
    c.DeviceID = device;
    c.Identity = Identity;
    c.State = &state;
    c.Transport = &transport;
    c.Logger = Logger;
    if (Clock != nullptr) c.Now = [&clock] { return clock.Now(); };
    // The endorsement round needs the current roster and this device's keys; without them the
    // pass meets the same failure itself.
    const base::Time now = clock.Now();
    auto snapshot = chain.PublicationSnapshot(now);
    auto id = Identity->LoadExisting();
    // Collector and Journal are set together or not at all.
    if (snapshot && id) {
      collector.Exchange = Runner;
      collector.Clock = Clock;
      collector.Input.AccountID = snapshot->AccountID;
      collector.Input.NamespaceID = scope.NamespaceID;
      collector.Input.StreamEpoch = stream;
      collector.Input.Roster = std::move(snapshot->Current);
      collector.Input.SecurityEpoch = epoch;
      collector.Input.DeviceID = device;
      collector.Input.DeviceIdentity = std::move(*id);
      collector.Input.Now = now;
      c.Collector = &collector;
      c.Journal = &journal;
    }
    Record(scope, c.RunOnce(ctx));
  }
}

void GenerationActivationDriver::Record(const TrustScope& scope, const base::Error& err) {
  const std::string label = scope.Label();
  if (!err) {
    SetState(scope, "active", "");
    // Clear is called before the logger is tested, so the remembered trouble is forgotten even
    // when nobody logs the recovery.
    if (troubles_.Clear(label) && Logger != nullptr) {
      Logger->Info("remote: durable generation activation recovered", {{"scope", label}});
    }
    return;
  }
  const char* status =
      base::Is(err, ga::ErrSigningAuthorityUnavailable)   ? "waiting-for-existing-authority-key"
      : base::Is(err, ga::ErrUnresolvedPendingActivation) ? "pending-exact-recovery"
                                                          : "retrying";
  // Updated on every failed pass, even when the log line below is held back: AccountState shows
  // the latest reason while a repeated text stays silent.
  SetState(scope, status, err.Message());
  if (!troubles_.Changed(label, err) || Logger == nullptr) return;
  // Sync with other devices waits for this: said once per cause, where a user looks first.
  Logger->Warn("remote: durable generation activation unavailable",
               {{"scope", label}, {"status", status}, {"err", err}});
}

void GenerationActivationDriver::Wait(const TrustScope& scope, std::string_view state,
                                      std::string_view reason, bool logged) {
  // Namespace scopes wait for the account's; only the account's wait is the user's to act on.
  if (!scope.NamespaceID.empty()) return;
  SetState(scope, state, std::string(reason));
  // Made into an error so that a wait shares the memory Record uses: the same reason is logged
  // once, and the next successful pass reports a recovery.
  const base::Error err = base::NewError(std::string(reason));
  // An unlogged wait stops before Changed and leaves the memory alone. Error X, a wait for
  // negotiation, then X again therefore logs X once.
  if (!logged || !troubles_.Changed(scope.Label(), err) || Logger == nullptr) return;
  Logger->Warn("remote: durable generation activation unavailable",
               {{"scope", scope.Label()}, {"status", std::string(state)}, {"err", err}});
}

void GenerationActivationDriver::SetState(const TrustScope& scope, std::string_view state,
                                          std::string reason) {
  // Record calls this for namespace scopes too; without this test their results would overwrite
  // the account's.
  if (!scope.NamespaceID.empty()) return;
  // Both fields change under one lock, so a reader never sees a state paired with another state's
  // reason.
  base::MutexLock lock(state_mu_);
  account_.State = std::string(state);
  account_.Reason = std::move(reason);
}

ActivationState GenerationActivationDriver::AccountState() {
  base::MutexLock lock(state_mu_);
  return account_;
}

// ---- roster renewal ------------------------------------------------------------------------

void RosterRenewalDriver::Run(const base::Context& ctx) {
  if (Runner == nullptr || Identity == nullptr || IdentityRoot.empty()) return;
  const base::Duration interval =
      Interval > base::Duration::zero() ? Interval : kRenewalDriverInterval;
  RunPass(ctx);
  base::Ticker ticker(ClockOf(Clock), interval);
  while (ticker.Wait(ctx)) RunPass(ctx);
  ticker.Stop();
}

void RosterRenewalDriver::RunPass(const base::Context& ctx) {
  base::Clock& clock = ClockOf(Clock);
  for (const TrustScope& scope : ListScopes(IdentityRoot)) {
    const std::string chain_path = In(scope, identity::kChainFileName);
    // Such a scope is passed over without Record, so a trouble remembered for it stays as it was.
    // A chain file that is a symbolic link does not count as a regular file here.
    if (!RegularFileExists(chain_path) ||
        !RegularFileExists(In(scope, securityepoch::kEpochFileName))) {
      continue;
    }
    identity::ChainStore chain(chain_path, &clock, Logger);
    FreshnessEndorsementCollector collector;
    collector.Exchange = Runner;
    collector.Identity = Identity;
    collector.Clock = Clock;
    SoleAuthorityCredentialRenewer renewer;
    renewer.Identity = Identity;
    // The same constant goes to the coordinator below, so both work with 30 days: a credential
    // with 29 days left is already due for renewal.
    renewer.Window = kCredentialWindow;
    renewer.Clock = Clock;
    remote::trust::rosterenewal::Coordinator c;
    c.IdentityRoot = IdentityRoot;
    c.Chain = &chain;
    c.Security = Security;
    c.Endorsements = &collector;
    c.CredentialRenewer = &renewer;
    // Far longer than the driver's own interval. At the defaults of 6 h and 60 s about 360 passes
    // fall into one renewal period, and most find nothing due.
    c.RenewalInterval = kRenewalInterval;
    c.RetryDelay = kRenewalRetryDelay;
    c.CredentialWindow = kCredentialWindow;
    c.Clock = Clock;
    remote::trust::rosterenewal::RenewalOutcome outcome;
    const base::Error err = c.RunOnce(ctx, &outcome);
    Record(scope, err, outcome);
  }
}

void RosterRenewalDriver::Record(const TrustScope& scope, const base::Error& err,
                                 const remote::trust::rosterenewal::RenewalOutcome& outcome) {
  const std::string label = scope.Label();
  if (err) {
    // A scope without its chain or epoch file yet is no trouble.
    if (base::Is(err, base::ErrNotExist) || !troubles_.Changed(label, err) || Logger == nullptr) {
      return;
    }
    const char* status = base::Is(err, remote::trust::rosterenewal::ErrRosterExpired)
                             ? "expired-cloud-sync-paused"
                         : base::Is(err, identity::ErrActiveRosterAuthorityUnavailable)
                             ? "waiting-for-authority-threshold"
                         : base::Is(err, remote::trust::rosterenewal::ErrUnresolvedDurableRenewal)
                             ? "recovering-durable-renewal"
                             : "retrying";
    Logger->Info("remote: signed roster renewal unavailable",
                 {{"scope", label}, {"status", status}, {"err", err}});
    return;
  }
  // Logged for each renewal, with no check for repeats. A renewal that ends a trouble gives two
  // lines, this one and then the recovery.
  if (outcome.Renewed && Logger != nullptr) {
    Logger->Info("remote: signed roster freshness renewed",
                 {{"scope", label}, {"roster_hash", base::HexEncode(outcome.RosterHash)}});
  }
  // Any pass without an error counts as recovery, even one that had nothing to renew.
  if (troubles_.Clear(label) && Logger != nullptr) {
    Logger->Info("remote: roster renewal recovered", {{"scope", label}});
  }
}

}  // namespace torvelin::remote::trust::drivers
