/*
 * Builds the daemon's link to the relay in two phases around the sync engine's construction, then
 * answers the control server from it. Phase one recovers the identity state, checks the plug-in
 * and fills a heap-held RemoteStack with the runner, publisher, stores, keys and drivers. Phase
 * two needs that stack and the engine: it wires them together and sets the runner's callbacks.
 * From then on relay events arrive through those callbacks, and commits reach the publisher if the
 * signed-envelope cutover is active. Many of these wires are raw pointers or references into the
 * stack, so it must outlive their users.
 */
#include "internal/daemon/remote_stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/daemon/rules_wiring.h"
#include "internal/privatefs/root.h"
#include "internal/project/registry.h"
#include "internal/secrets/store.h"
#include "internal/sync/rules.h"

namespace torvelin::daemon {
namespace {

std::string Join(const std::string& dir, std::string_view name) {
  return base::filepath::Join({dir, name});
}

// Publishes the publisher's events on the event bus; without a bus nothing is published.
std::function<void(const std::string&, const base::JsonValue&)> EventNotifier(
    syncd::EventPublisher* bus) {
  // The bus is held as a plain pointer, so it has to live as long as the publisher that keeps this
  // function.
  return [bus](const std::string& kind, const base::JsonValue& body) {
    if (bus != nullptr) bus->Publish(kind, body);
  };
}

// The relay's checkpoint requests go to the publisher; a refusal is logged.
std::function<void(const CheckpointNeededNotification&)> CheckpointNeededCallback(
    RemotePublisher* publisher, base::Logger& lg) {
  return [publisher, &lg](const CheckpointNeededNotification& n) {
    if (publisher == nullptr) return;
    // A base::Error tests true when it holds a failure, so the body runs on a refusal and success
    // passes silently. The same form is used throughout this code.
    if (base::Error err = publisher->HandleCheckpointNeededV1(n)) {
      lg.Warn("remote: checkpoint request rejected", {{"request_id", n.RequestID}, {"err", err}});
    }
  };
}

}  // namespace

bool RemoteStackConfigured(const RemoteConfig& remote) {
  // An absent Enabled counts as on. With an executable named, absent or true gives true and false
  // gives false; with no executable the result is false whatever Enabled says.
  return !remote.Executable.empty() && (!remote.Enabled.has_value() || *remote.Enabled);
}

base::Result<std::array<uint8_t, 32>> LoadOrCreateRemoteSyncObservationSampleKey(
    const secrets::Store* secrets) {
  if (secrets == nullptr) {
    return std::unexpected(base::NewError("daemon: sync observation secret store unavailable"));
  }
  auto generate = []() -> base::Result<std::string> {
    auto bytes = base::RandomBytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    // The 32 bytes become 44 characters: ten full groups of three bytes, then a padded group for
    // the last two.
    return base::Base64StdEncode(*bytes);
  };
  // The canonical text of a valid key: strict standard base64 of 32 bytes, not all zero.
  auto validate = [](std::string_view value) -> base::Result<std::string> {
    auto raw = base::Base64Decode(value, base::Base64Kind::kStd, true);
    if (!raw || raw->size() != 32) {
      return std::unexpected(base::NewError("invalid sync observation sample key"));
    }
    bool zero = true;
    // The flag survives only while every byte so far is 0. For bytes 0, 0, 5, 0 it goes true,
    // true, false, false: one non-zero byte settles it.
    for (uint8_t b : *raw) zero = zero && b == 0;
    if (zero) return std::unexpected(base::NewError("invalid zero sync observation sample key"));
    // Encoding the decoded bytes again, instead of returning the input, gives one text form for
    // one key.
    return base::Base64StdEncode(*raw);
  };
  auto got = secrets->GetOrCreate(kSyncObservationSampleKeyArtifact, kSyncObservationSampleKeyName,
                                  generate, validate);
  // Failures of the store and refusals by the two functions above both arrive here, and the cause
  // is kept in the wrapped message.
  if (!got) {
    return std::unexpected(base::Errorf("daemon: load or create sync observation sample key: {}",
                                        base::W(got.error())));
  }
  auto raw = base::Base64Decode(got->Value, base::Base64Kind::kStd, true);
  std::array<uint8_t, 32> key{};
  // The length test protects the copy below, which reads exactly 32 bytes from raw and would run
  // past the end of a shorter value.
  if (!raw || raw->size() < key.size()) {
    return std::unexpected(base::NewError("invalid sync observation sample key"));
  }
  std::copy_n(raw->begin(), key.size(), key.begin());
  return key;
}

// The coordinator is made first because the recovery works through it, and the pending device
// transition is checked after the recovery has had its chance to change the identity state. The
// first failure ends the sequence, and the caller treats it as fatal.
base::Result<RecoveredIdentity> RecoverRemoteIdentityStartup(const base::Context& ctx,
                                                             const std::string& identity_root,
                                                             RemoteParts& parts) {
  RecoveredIdentity out;
  out.Security = parts.NewSecurityEpochCoordinator(identity_root);
  auto completed = parts.RecoverExistingAccountGenesis(ctx, identity_root, *out.Security);
  // This tests whether the call succeeded, not the bool inside. A result that holds false passes:
  // it means that no interrupted transition was applied, which is the ordinary start.
  if (!completed) {
    return std::unexpected(base::Errorf("recover existing-account identity transition: {}",
                                        base::W(completed.error())));
  }
  out.Completed = *completed;
  if (base::Error err = parts.ValidatePendingDeviceTransition(identity_root)) {
    return std::unexpected(
        base::Errorf("validate pending namespace device transition: {}", base::W(err)));
  }
  return out;
}

CommandPreparer NewRemoteCommandPreparer(std::string configured_executable, std::string trust_root,
                                         RemoteParts& parts) {
  // The two strings are moved into the function, but parts is held by reference, so the factory
  // must outlive every copy of the preparer, including the one the identity refresh callback
  // keeps. Both verifications run again at each launch; nothing is remembered from an earlier
  // check.
  return
      [configured = std::move(configured_executable), trust_root = std::move(trust_root), &parts](
          const base::Context& ctx, const std::string& executable,
          const std::vector<std::string>& args) -> base::Result<std::shared_ptr<PreparedCommand>> {
        // Exact text: a path that would verify but is not the configured one is still refused.
        if (executable != configured) {
          return std::unexpected(
              base::NewError("configured remote plugin path changed before launch"));
        }
        auto verified = parts.VerifyWithCompiledTrust(executable);
        if (!verified) return std::unexpected(verified.error());
        if (base::Error err = parts.VerifyPinned(trust_root, executable, *verified)) {
          return std::unexpected(err);
        }
        // The digest comes from the verification made in this same call, which ties the launch to
        // the binary just checked and not merely to its path.
        return parts.Prepare(ctx, executable, args, verified->BinarySHA256);
      };
}

// The numbered order follows what each part needs: the preparer comes before the status query, the
// identifier before the runner's options, the runner before the publisher and the drivers. A fatal
// return drops the half-built stack through its unique_ptr.
base::Result<std::unique_ptr<RemoteStack>> BuildRemoteStackPhaseOne(
    const RemotePhaseOneInputs& in) {
  base::Logger& lg = *in.Logger;
  RemoteParts& parts = *in.Parts;
  auto st = std::make_unique<RemoteStack>();
  st->Executable = in.Remote.Executable;
  st->SyncMode = in.Remote.SyncMode;
  st->IdentityRoot = Join(in.StateDir, kIdentityDirName);
  st->TrustRoot = Join(in.StateDir, kRemoteTrustDirName);
  const std::string& exe = st->Executable;

  // 1. The sample key; with none the runner gets an all-zero key and observes nothing.
  std::array<uint8_t, 32> sample_key{};
  // The variable stays in scope in the else branch, where it holds the error that is logged.
  if (auto key = LoadOrCreateRemoteSyncObservationSampleKey(in.Secrets)) {
    sample_key = *key;
  } else {
    lg.Warn("remote: durable sync observation sample key unavailable; client observations disabled",
            {{"err", key.error()}});
  }
  // 2. The identity root, owner-private.
  if (base::Error err = privatefs::EnsureDir(
          st->IdentityRoot, privatefs::DirPolicy{privatefs::kDirPrivate, true, true})) {
    return std::unexpected(base::Errorf("daemon: secure identity state: {}", base::W(err)));
  }
  // 3. An interrupted identity transition is finished before the plug-in is looked at.
  auto recovered = RecoverRemoteIdentityStartup(in.Ctx, st->IdentityRoot, parts);
  if (!recovered) {
    return std::unexpected(
        base::Errorf("daemon: remote identity startup: {}", base::W(recovered.error())));
  }
  st->Security = recovered->Security;
  st->PendingGate = parts.NewPendingGate(st->IdentityRoot);
  if (recovered->Completed) {
    lg.Info("remote: recovered existing-account identity transition before plugin startup");
  }
  // 4.
  st->Preparer = NewRemoteCommandPreparer(exe, st->TrustRoot, parts);
  // 5. Both verifications; a refusal leaves the device identifier empty, and the runner's own
  // verification keeps the plug-in from running.
  base::Error refused;
  // The pinned check takes the result of the compiled-trust check, so it runs only after that one
  // succeeds. If both pass, refused stays empty and the branch that queries the plug-in is taken.
  if (auto verified = parts.VerifyWithCompiledTrust(exe); !verified) {
    refused = verified.error();
  } else {
    refused = parts.VerifyPinned(st->TrustRoot, exe, *verified);
  }
  if (refused) {
    st->PluginRefusal = refused.Message();
    std::error_code ec;
    // This form of exists reports a filesystem error through ec instead of throwing and then
    // returns false, so a path that cannot be examined for want of permission also counts as
    // missing.
    st->PluginMissing = !std::filesystem::exists(exe, ec);
    lg.Warn("remote: configured plugin is not authorized; cloud sync disabled until reinstalled",
            {{"err", refused}});
  } else {
    // 6. The identifier counts whether or not the plug-in says it is paired. Every built-in
    // adapter stamps it, also those adapters.json switched off.
    st->DeviceID = parts.QueryPluginStatus(in.Ctx, exe, st->Preparer).DeviceID;
    // A failed status query gives an empty identifier too, so it takes the same branch as an
    // unpaired plug-in. The refresh callback of phase two can still supply the identifier later.
    if (!st->DeviceID.empty()) {
      for (const AdapterPtr& a : in.Builtins) {
        // An adapter without the setter extension gives null here and is skipped.
        if (auto* s = adapter::Extension<adapter::DeviceIDSetter>(*a)) s->SetDeviceID(st->DeviceID);
      }
      lg.Info("remote: seeded device identity from plugin", {{"device_id", st->DeviceID}});
    } else {
      lg.Info(
          "remote: device id not yet known (plugin unpaired); outbound origin will be empty until "
          "pairing");
    }
  }
  // 7. The runner; its callbacks and durable stores follow.
  RemoteRunnerOptions ro;
  ro.Executable = exe;
  ro.DeviceID = st->DeviceID;
  ro.Version = in.Version;
  ro.TrustRoot = st->TrustRoot;
  // For a state directory /s this is the folder kTransferDirName inside /s/outbox, the same outbox
  // folder that the publisher is given below.
  ro.TransferRoot = Join(Join(in.StateDir, kOutboxDirName), kTransferDirName);
  ro.ObservationSampleKey = sample_key;
  ro.Logger = &lg;
  ro.RetainedInboundInterval = kRetainedInboundInterval;
  st->Runner = parts.NewRunner(ro);
  // Callbacks stored in the runner capture this plain pointer. A shared_ptr to the runner held by
  // the runner itself would be a cycle that keeps it from being destroyed.
  RemoteRunner* runner = st->Runner.get();
  // 8. The publisher starts its tasks under the command's context.
  st->Publisher = parts.NewPublisher(in.Ctx, *runner, Join(in.StateDir, kOutboxDirName), lg);
  st->Stores =
      parts.NewDurableStores(Join(in.StateDir, kInboxDirName), Join(in.StateDir, kCursorDirName),
                             Join(in.StateDir, kGapDirName));
  // The runner gets plain pointers while st->Stores keeps ownership. The gap store is not passed
  // here; it reaches the inbound handlers in phase two with the whole Stores record.
  runner->SetDurableStores(st->Stores.Cursors.get(), st->Stores.Inbox.get());
  // 9.
  st->Publisher->SetSecurityEpochCoordinator(st->Security.get());
  st->Publisher->SetGenerationActivationGate(st->PendingGate.get());
  // Copied to a local so that the function below captures the pointer itself and not the inputs
  // record, which need not exist after this call returns.
  project::Registry* registry = in.Registry;
  st->Publisher->SetProjectAuthorizer([registry](const std::string& id, uint64_t generation) {
    // Without a registry the answer is false for every project, so a missing registry denies
    // instead of allowing.
    return registry != nullptr && registry->IsAuthorized(id, generation);
  });
  st->Events = in.Events;
  st->Publisher->SetEventNotifier(EventNotifier(in.Events));
  runner->SetOnCheckpointNeededV1(CheckpointNeededCallback(st->Publisher.get(), lg));
  // 10. A first run makes this device's key pairs here, before the daemon says it is ready: the
  // account commands read them and never make them, and nothing else may need them soon (a
  // device not yet in an account seals nothing).
  st->DeviceKeys = parts.NewDeviceKeyProvider(*in.Secrets);
  if (auto made = st->DeviceKeys->Identity(); !made) {
    lg.Warn("remote: device keys unavailable", {{"err", made.error()}});
  }
  // 11.
  RemoteDriverOptions driver;
  // One options record is reused and changed between factory calls, so the order of the
  // assignments matters. Activation gets 5 seconds and the trigger, roster renewal 60 seconds
  // without it, device transitions 5 seconds still without it, and the join service 5 seconds with
  // the trigger restored.
  driver.IdentityRoot = st->IdentityRoot;
  driver.Runner = runner;
  driver.Secrets = in.Secrets;
  driver.Security = st->Security.get();
  driver.Logger = &lg;
  driver.Interval = kActivationDriverInterval;
  // The address of a stack member stays valid when the unique_ptr is returned, because only the
  // pointer moves and not the RemoteStack it owns.
  driver.Trigger = &st->ActivationTrigger;
  st->ActivationDriver = parts.NewGenerationActivationDriver(driver);
  driver.Interval = kRosterRenewalInterval;
  driver.Trigger = nullptr;
  st->RosterRenewalDriver = parts.NewRosterRenewalDriver(driver);
  // 12. Decided once for the daemon's whole run.
  st->Rosters = parts.NewVerifiedRosterProvider(st->IdentityRoot);
  st->NamespaceKeys = std::make_shared<keyrotation::NamespaceKeyStore>(
      Join(st->IdentityRoot, keyrotation::kNamespaceKeysDir));
  // The roster provider has to exist before this question is asked. Phase two reads the answer to
  // decide whether the engine gets a publisher.
  st->RequireEnvelopeV2 = parts.EnvelopeV2CutoverRequired(in.Ctx, st->IdentityRoot, *st->Rosters);
  lg.Info(st->RequireEnvelopeV2
              ? "remote: signed envelope v2 cutover is active"
              : "remote: signed envelope v2 migration not established; using encrypted legacy "
                "overlap");
  // 13.
  std::shared_ptr<syncd::DeviceKeyProvider> keys = st->DeviceKeys;
  // The resolver gets functions and not values: the device identifier is asked of the runner when
  // needed, so one learnt after pairing is seen. The key provider is captured as a shared_ptr and
  // lives as long as the resolver keeps the function.
  st->Recipients = parts.NewRecipientResolver(
      in.Ctx, *runner, [runner] { return runner->CurrentDeviceID(); },
      [keys]() -> base::Result<std::vector<uint8_t>> { return keys->Public(); }, lg,
      kRecipientResolverTTL);
  // 14.
  driver.Interval = kTransitionServiceInterval;
  st->Transitions = parts.NewDeviceTransitionService(driver, *st->Publisher, *st->Recipients);
  // 15.
  driver.Trigger = &st->ActivationTrigger;
  // The factory may return null here, which is why the control hooks test Joins before using it.
  st->Joins = parts.NewJoinService(driver);
  return st;
}

// The inputs record may go once this returns, so the callbacks copy the fields they need from it.
// Some of them also capture the stack or its members by reference, so the stack must stay where it
// is while the runner can still call them.
void AssembleRemoteStackPhaseTwo(RemoteStack& st, const RemotePhaseTwoInputs& in) {
  base::Logger& lg = *in.Logger;
  syncd::Orchestrator* engine = in.Engine;
  RemoteRunner* runner = st.Runner.get();
  // 1. Outbound: the engine forwards its commits to the publisher, which recovers from the
  // engine. A device without the account's trust chain publishes nothing: what it would seal is
  // the encrypted legacy envelope, which the relay would keep on the account's durable stream,
  // where every device of the account (all seal and open signed envelopes once they joined)
  // answers it retryable for ever, so that stream would never move past it. Its changes stay in
  // its store; once it holds the chain and the daemon has restarted, the sweeps of local heads
  // seal them signed like any other head not yet sent.
  if (st.RequireEnvelopeV2) {
    engine->SetRemoteEventPublisher(st.Publisher.get());
  } else {
    lg.Warn(std::string(kOutboundHeldWithoutAccount));
  }
  // Set in both cases, so the publisher knows its engine even while the engine has been given no
  // publisher.
  st.Publisher->SetRecoverySource(engine);
  // 2.
  engine->SetRecipientResolver(st.Recipients.get());
  engine->SetDeviceKeyProvider(st.DeviceKeys.get());
  // The same object fills both provider roles, so the engine's two key paths draw on one provider.
  engine->SetV2IdentityProvider(st.DeviceKeys.get());
  engine->SetVerifiedRosterProvider(st.Rosters.get());
  engine->SetNamespaceKeyProvider(st.NamespaceKeys.get());
  // 3. Each time the plug-in becomes ready it is asked who this device is; a new identifier
  // reaches the runner, the engine, the adapters and the control server together.
  runner->SetRefreshIdentity([runner, engine, identity = in.Identity, adapters = in.Adapters,
                              control = in.Control, exe = st.Executable, preparer = st.Preparer,
                              parts = in.Parts](const base::Context& ctx) {
    // The lock is held across the query, the comparison and the update. Released in between,
    // another holder could change the identity after the comparison, and an outdated answer would
    // then be applied. ApplyLocked relies on the caller holding it.
    std::lock_guard lock(identity->lock());
    const std::string id = parts->QueryPluginStatus(ctx, exe, preparer).DeviceID;
    // With "a" as the current identifier, an answer of "" or "a" changes nothing and "b" is
    // applied. A failed query therefore cannot erase an identifier already known.
    if (id.empty() || id == runner->CurrentDeviceID()) return;
    // The holder function may itself be empty, and may return null before the control server has
    // started; both cases pass null on.
    DeviceIdentity::ApplyLocked(id, runner, engine, adapters, control ? control() : nullptr);
  });
  RemoteInboundDeps deps;
  deps.Ctx = in.Ctx;
  deps.PendingGate = st.PendingGate.get();
  deps.Logger = &lg;
  deps.Engine = engine;
  deps.Security = st.Security.get();
  deps.Runner = runner;
  // Copying the record copies its shared_ptrs, so the handlers' dependencies share ownership of
  // the three stores, unlike the plain pointers around them.
  deps.Stores = st.Stores;
  deps.DurableMu = &st.InboundMu;
  in.Parts->InstallInboundHandlers(deps);
  // 4. Cloud rules pushed by the relay, merged over the user's rules file.
  runner->SetOnRulesUpdate(
      [cloud = in.CloudRules, path = in.UserRulesPath, engine, &lg](
          const std::string& change_id, const std::vector<syncrules::Rule>& rules) {
        // The path was copied into the callback, but the rule store is a plain pointer and must
        // still exist whenever the relay pushes rules.
        ApplyCloudRulesUpdate(
            change_id, rules, *cloud, path,
            [engine](std::shared_ptr<syncrules::Engine> e) {
              engine->SetOwnedRulesEngine(std::make_shared<syncd::SyncRulesEngine>(std::move(e)));
            },
            lg);
      });
  // 5.
  lg.Info("remote: team namespace rotation gate closed pending signed-manifest cutover");
  // 6. The role service, the enumerate hints and the engine's write authoriser.
  st.Roles = in.Parts->NewRoleService(
      *runner,
      [runner] {
        // The user identifier is left empty. The device identifier is read at each call, so a
        // change made by the refresh callback shows the next time the role service asks.
        return RoleIdentity{runner->CurrentDeviceID(), ""};
      },
      lg, kRoleServiceTTL);
  // The handler already installed is fetched before it is replaced and is called at the end of the
  // new one. Without this step its work would be lost.
  std::function<void(const std::string&)> previous = runner->OnEnumerateHint();
  runner->SetOnEnumerateHint([&st, engine, ctx = in.Ctx, clock = in.Clock, parts = in.Parts, &lg,
                              previous](const std::string& hint) {
    if (hint == "membership_changed") {
      // Both caches are emptied before the republish is queued, so that it does not work from
      // roles or recipients remembered from before the membership change.
      st.Roles->InvalidateAll();
      if (st.Recipients) st.Recipients->InvalidateAll();
      // The hint handler returns at once; the republish waits a moment on a task of its own.
      (void)st.Tasks.Spawn([engine, ctx, clock, parts, &lg] {
        // Sleep returns an error when the context ends during the pause; the task then stops
        // without republishing.
        if (clock->Sleep(ctx, kMembershipRepublishDelay)) return;
        auto n = parts->RepublishLocalRemoteHeads(ctx, *engine);
        if (!n) {
          lg.Warn("remote: republish local heads after membership change failed",
                  {{"err", n.error()}});
        } else {
          lg.Info("remote: republished local heads after membership change", {{"count", *n}});
        }
      });
    }
    // Reached for each hint, membership changes included, so the earlier handler sees the full
    // stream.
    if (previous) previous(hint);
  });
  engine->SetWriteAuthorizer(st.Roles.get());
  // 7. The pull-side loops, started by the serve loop after the runner.
  st.SyncLoops = in.Parts->NewRemoteSyncLoops(
      RemoteSyncLoopDeps{runner, st.DeviceKeys.get(), engine, &lg, st.Events});
}

SyncEvidenceStatus RemoteSyncEvidence(RemotePublisher* publisher, RemoteRunner* runner,
                                      const base::Context& ctx, base::Time now) {
  SyncEvidenceStatus out;
  if (publisher != nullptr) out.Outbox = publisher->OutboxEvidence(now);
  if (runner != nullptr) {
    // A failed status call is not passed on as an error: RemoteAvailable stays false, and the
    // outbox figures gathered above are still returned.
    if (auto status = runner->Status(ctx)) {
      out.RemoteAvailable = true;
      out.Remote = std::move(*status);
    }
  }
  return out;
}

namespace {

constexpr std::string_view kInstallHint = "torvelin remote install <path-to-plugin>";

}  // namespace

// Gathers the facts first, then picks one state by a fixed precedence: plug-in refusal, no runner,
// no device identifier, no connection, connected. The first that applies wins, so a refused
// plug-in is reported as such even when the identifier is empty as well.
RemoteLinkStatus RemoteLink(const RemoteStack& st, base::Time now) {
  RemoteLinkStatus out;
  out.Configured = true;
  out.Running = st.Runner != nullptr;
  if (st.Publisher) {
    const OutboxEvidenceStatus box = st.Publisher->OutboxEvidence(now);
    out.Pending = box.Pending;
    out.DeadLetters = box.DeadLetters;
  }
  // The stack knows the driver only as a RemoteLoop, so the activation state is reached by a cast
  // across to a second interface. A null driver, or one without that interface, gives null and
  // leaves both activation fields empty.
  if (auto* source = dynamic_cast<ActivationStateSource*>(st.ActivationDriver.get())) {
    const RemoteActivation a = source->AccountActivation();
    out.Activation = a.State;
    out.ActivationReason = a.Reason;
  }
  if (st.Runner) {
    out.ConnState = st.Runner->ConnState();
    out.Authorized = !st.Runner->CurrentDeviceID().empty();
  }
  // Both conditions are needed: a runner that says "connected" while the identifier is empty gives
  // Connected false and the state "not-paired".
  out.Connected = out.Authorized && out.ConnState == "connected";
  if (!st.PluginRefusal.empty()) {
    out.State = st.PluginMissing ? "plugin-missing" : "plugin-refused";
    out.Reason = st.PluginMissing
                     ? fmt::format("the remote plugin {} is missing: install it again ({})",
                                   st.Executable, kInstallHint)
                     : fmt::format(
                           "the remote plugin {} failed its checks ({}): install a signed "
                           "release ({})",
                           st.Executable, st.PluginRefusal, kInstallHint);
  } else if (!st.Runner) {
    out.State = "not-built";
    out.Reason = "the remote stack has no runner";
  } else if (!out.Authorized) {
    out.State = "not-paired";
    out.Reason =
        "the remote plugin has not named this device: pair it on the dashboard's Pairing page "
        "(torvelin web open)";
  } else if (!out.Connected) {
    out.State = "reconnecting";
    out.Reason = "the relay is not reachable now; the daemon keeps reconnecting";
  } else {
    out.State = "connected";
  }
  return out;
}

RemoteLinkStatus RemoteLinkWithoutStack(const RemoteConfig& remote) {
  RemoteLinkStatus out;
  out.Configured = RemoteStackConfigured(remote);
  if (!out.Configured) {
    out.State = "not-configured";
    out.Reason = fmt::format("no remote plugin is configured ({})", kInstallHint);
    return out;
  }
  // Reached when the configuration asks for a stack but the daemon has none, which keeps it apart
  // from a user who configured nothing.
  out.State = "not-built";
  out.Reason = "sync with other devices is not part of this build";
  return out;
}

// TrySend does not wait, so a control command is not held up by a busy driver. The stack's channel
// has room for one value: three requests before the driver takes one leave a single wake-up, and
// its result is ignored for that reason.
void RequestGenerationActivation(base::Chan<bool>& trigger) { (void)trigger.TrySend(true); }

RelayTrustAnchorReader TrustAnchorReaderOf(std::shared_ptr<RemoteRunner> runner) {
  // The reader shares ownership of the runner, so it stays usable for as long as the control
  // server keeps it. A failure to fetch or to encode the anchor returns from the macros as the
  // error.
  return [runner = std::move(runner)](const base::Context& ctx) -> base::Result<base::RawJSON> {
    TV_ASSIGN_OR_RETURN(RelayTrustAnchor anchor, runner->TrustAnchor(ctx));
    TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(anchor));
    return base::RawJSON{std::move(text)};
  };
}

AccountJoiner AccountJoinerOf(std::shared_ptr<JoinService> joins) {
  return [joins = std::move(joins)](const base::Context& ctx,
                                    const Request& req) -> base::Result<base::RawJSON> {
    // PlanBlob carries different content by command: a join request here, a recovery publication
    // further down.
    if (req.Command == "remote-join-request") {
      TV_ASSIGN_OR_RETURN(std::string id, joins->Submit(ctx, req.PlanBlob));
      base::JsonWriter w;
      w.BeginObject();
      w.Key("request_id");
      w.String(id);
      w.EndObject();
      return base::RawJSON{w.Take()};
    }
    if (req.Command == "remote-join-list") return joins->List(ctx);
    if (req.Command == "remote-account-chain") return joins->AccountChain(ctx);
    if (req.Command == "remote-recovery-publish") return joins->PublishRecovery(ctx, req.PlanBlob);
    // Any command name not matched above ends here as an approval, so a new join command needs its
    // own test before this line.
    return joins->Approve(ctx, req.JoinRequestID);
  };
}

std::string JoinRefusalAlreadyMember(std::string_view account_id) {
  return fmt::format(
      "this device already holds the trust chain of account {}: it has nothing to join",
      account_id);
}

std::string JoinRefusalNoTrustRoot(std::string_view account_id) {
  return fmt::format(
      "account {} has no trust root at the relay yet: make it on the account's first device "
      "(torvelin remote initialize-existing-account), then ask to join again",
      account_id);
}

// Optional parts are tested once, at installation, so this has to run after phase one has filled
// the stack. The evidence and link hooks are set regardless, because they cope with missing parts
// themselves. The stack and the clock are captured by reference and must outlive the hooks.
void InstallRemoteControlHooks(RemoteStack& st, ControlServer& control, base::Clock& clock) {
  control.SetSyncEvidenceProvider([&st, &clock](const base::Context& ctx) {
    return RemoteSyncEvidence(st.Publisher.get(), st.Runner.get(), ctx, clock.Now());
  });
  if (st.ActivationDriver) {
    control.SetGenerationActivationRequester(
        [&st] { RequestGenerationActivation(st.ActivationTrigger); });
  }
  control.SetRemoteLinkProvider([&st](base::Time now) { return RemoteLink(st, now); });
  if (st.Runner) control.SetRelayTrustAnchorReader(TrustAnchorReaderOf(st.Runner));
  if (st.Joins) control.SetAccountJoiner(AccountJoinerOf(st.Joins));
  if (st.Transitions) {
    // The service is captured as a shared_ptr and not through the stack, so this hook keeps it
    // alive by itself.
    control.SetDeviceTransitionSubmitter(
        [svc = st.Transitions](const base::Context& ctx, std::vector<uint8_t> plan) {
          return svc->SubmitPlan(ctx, std::move(plan));
        });
  }
}

}  // namespace torvelin::daemon
