/*
 * Pulls remote branches into the local importer in repeated passes, and runs two periodic sweeps
 * that act only while connected. A pass goes from restart check to key registration, listing,
 * subscription and branch pulls; a failed registration or subscription does not stop it, while a
 * failed listing ends it. Pulling a branch turns import outcomes into a saved cursor and, when an
 * event cannot complete, a back-off entry; both are kept under one branch key. The pass combines
 * the pull results to decide whether an event with a missing parent is retried, held or passed.
 * Tasks block until their context ends.
 */
#include "internal/remote/inbound/sync_driver.h"

#include <algorithm>
#include <utility>

#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/remote/bridge/wire_event.h"

namespace torvelin::remote::inbound {
namespace {

constexpr std::string_view kTransientReason =
    "inbound import transiently failed; not advancing cursor past it";
constexpr std::string_view kMissingParentReason =
    "inbound event's parent not imported yet; not advancing cursor past it";

// Both since_ and retry_ are indexed by this key. The separator keeps pairs apart that plain
// joining would merge: "a" with "bc" and "ab" with "c" would both give "abc".
std::string BranchKey(const std::string& namespace_id, const std::string& branch_id) {
  std::string key = namespace_id;
  key.push_back(kBranchKeySeparator);
  key += branch_id;
  return key;
}

// Runs call under a time limit of its own below ctx.
template <class Fn>
auto WithTimeLimit(const base::Context& ctx, base::Clock& clock, base::Duration limit, Fn&& call) {
  // The call must use the bounded context it is handed, not ctx, or the limit has no effect on it.
  // Its result is taken out before cancel, which ends the bounded context as soon as the call is
  // over.
  auto [bounded, cancel] = base::WithTimeout(ctx, clock, limit);
  auto out = std::forward<Fn>(call)(bounded);
  cancel();
  return out;
}

// The sweep loop both connected-only tickers share.
void RunConnectedSweep(const base::Context& ctx, const ConnectionState& state,
                       const RemoteHeadSweep& sweep, base::Logger& log, base::Clock& clock,
                       base::Duration interval, std::string_view failed_msg,
                       std::string_view done_msg) {
  // The wait comes before the sweep, so nothing runs until one full interval has gone by. The
  // state is asked again at each tick, and an unset state function counts as not connected. A
  // sweep that hands over nothing logs nothing.
  base::Ticker ticker(clock, interval);
  while (ticker.Wait(ctx)) {
    if (!state || state() != "connected") continue;
    auto n = sweep(ctx);
    if (!n) {
      log.Warn(failed_msg, {{"err", n.error()}});
    } else if (*n > 0) {
      log.Info(done_msg, {{"count", *n}});
    }
  }
}

}  // namespace

// The clamp keeps the shift within 0 to 8 for any count, zero and very large ones included.
// Failure 1 gives 2 s, failure 4 gives 2 s * 8 = 16 s, failure 8 gives 256 s, and failure 9 would
// give 512 s but is cut to 300 s.
base::Duration BranchBackoff(int failures) {
  const int doublings = std::clamp(failures - 1, 0, 8);
  return std::min(kBranchBackoffLongest, kBranchBackoffFirst * (int64_t{1} << doublings));
}

RemoteSyncDriver::RemoteSyncDriver(RemoteSyncDriverDeps deps) : d_(std::move(deps)) {
  if (d_.Clock == nullptr) d_.Clock = &base::RealClock();
}

void RemoteSyncDriver::Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (d_.Logger != nullptr) d_.Logger->Warn(msg, attrs);
}

void RemoteSyncDriver::Info(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (d_.Logger != nullptr) d_.Logger->Info(msg, attrs);
}

void RemoteSyncDriver::Run(const base::Context& ctx) {
  if (d_.Clock->Sleep(ctx, kSyncDriverStartDelay)) return;
  restart_count_ = d_.Client->RestartCount();
  base::Ticker ticker(*d_.Clock, kSyncDriverInterval);
  do {
    Pass(ctx);
  } while (ticker.Wait(ctx));
}

void RemoteSyncDriver::Pass(const base::Context& ctx) {
  // 1. A new plug-in process knows nothing of this device's registration or subscriptions.
  const uint64_t restarts = d_.Client->RestartCount();
  // Only what the plug-in process held is forgotten. The loaded wrap key, the branch cursors and
  // the back-off entries describe this side and stay, so a restart does not pull the branches
  // again from their beginning. Clearing the warned flags lets the new process's first failures be
  // logged.
  if (restarts != restart_count_) {
    restart_count_ = restarts;
    registered_ = false;
    warned_register_ = false;
    subscribed_.clear();
    warned_subscribe_ = false;
    warned_enumerate_ = false;
  }
  // 2.
  if (!registered_) RegisterWrapKey(ctx);
  // 3.
  auto listed = WithTimeLimit(ctx, *d_.Clock, kSyncRelayCallTimeout,
                              [&](const base::Context& c) { return d_.Client->Enumerate(c, {}); });
  if (!listed) {
    if (!warned_enumerate_) {
      Info("remote: enumerate not ready (will retry)", {{"err", listed.error()}});
      warned_enumerate_ = true;
    }
    // Without a listing there is nothing to subscribe to or pull, so the rest of the pass is
    // skipped and the next tick asks again.
    return;
  }
  warned_enumerate_ = false;
  // 4.
  SubscribeNew(ctx, listed->Namespaces);
  // 5. Branches stopped before an event whose parent is not in are pulled again after the
  // others, as long as a round brings something in; what is still missing then is passed, unless
  // a branch of the pass was left unfinished.
  struct Deferred {
    // Both pointers refer into listed, which therefore has to stay alive and unchanged until the
    // last loop of the pass is over.
    const std::string* NamespaceID;
    const proto::RemoteBranchManifest* Branch;
  };
  std::vector<Deferred> deferred;
  bool unfinished = false;
  for (const proto::RemoteNamespaceManifest& ns : listed->Namespaces) {
    for (const proto::RemoteBranchManifest& branch : ns.Branches) {
      if (ctx.Done()) return;
      const Pulled p = PullBranch(ctx, ns.NamespaceID, branch, OnMissingParent::kDefer);
      if (p == Pulled::kMissingParent) deferred.push_back({&ns.NamespaceID, &branch});
      // Once set, this stays set for the whole pass, later rounds included: one unfinished branch
      // is enough to make the branches still deferred at the end hold instead of pass.
      unfinished = unfinished || p == Pulled::kUnfinished;
    }
  }
  // Returns a copy, because the pull that follows may change the stored cursor it is compared
  // with.
  auto since_of = [this](const Deferred& d) {
    auto it = since_.find(BranchKey(*d.NamespaceID, d.Branch->BranchID));
    return it != since_.end() ? it->second : std::string();
  };
  // Say C needs an event of B and B one of A, listed as C, B, A. The first walk defers C and B and
  // brings A in. Round one leaves C waiting but moves B, so round two runs and completes C. A
  // round in which no cursor moves ends the loop, so parents that never arrive cannot keep it
  // going.
  for (bool progressed = true; progressed && !deferred.empty();) {
    progressed = false;
    std::vector<Deferred> still;
    for (const Deferred& d : deferred) {
      if (ctx.Done()) return;
      const std::string before = since_of(d);
      const Pulled p = PullBranch(ctx, *d.NamespaceID, *d.Branch, OnMissingParent::kDefer);
      progressed = progressed || since_of(d) != before;
      if (p == Pulled::kMissingParent) still.push_back(d);
      unfinished = unfinished || p == Pulled::kUnfinished;
    }
    deferred = std::move(still);
  }
  for (const Deferred& d : deferred) {
    if (ctx.Done()) return;
    PullBranch(ctx, *d.NamespaceID, *d.Branch,
               unfinished ? OnMissingParent::kHold : OnMissingParent::kPass);
  }
}

// Loads the key at most once successfully, then reuses it for later attempts and after plug-in
// restarts. A failed load or call leaves registered_ false, so the next pass tries again; each
// kind of failure has its own flag to log once per run of failures.
void RemoteSyncDriver::RegisterWrapKey(const base::Context& ctx) {
  if (!wrap_key_loaded_) {
    base::Result<std::vector<uint8_t>> key =
        d_.WrapPublicKey ? d_.WrapPublicKey()
                         : std::unexpected(base::NewError("remote: no wrap public key loader"));
    // A key of the wrong size is turned into a load failure, so it is neither kept nor sent and
    // the loader is asked again on the next pass.
    if (key && key->size() != 32) {
      key = std::unexpected(base::Errorf("remote: wrap public key has {} bytes", key->size()));
    }
    if (!key) {
      if (!warned_load_) {
        Warn("remote: load wrap pubkey for registration failed (will retry)",
             {{"err", key.error()}});
        warned_load_ = true;
      }
      return;
    }
    wrap_key_ = std::move(*key);
    wrap_key_loaded_ = true;
    warned_load_ = false;
  }
  base::Error err = WithTimeLimit(
      ctx, *d_.Clock, kRegisterWrapKeyTimeout,
      [&](const base::Context& c) { return d_.Client->RegisterWrapKey(c, wrap_key_); });
  if (err) {
    if (!warned_register_) {
      Info("remote: register wrap key not ready (will retry)", {{"err", err}});
      warned_register_ = true;
    }
    return;
  }
  registered_ = true;
  warned_register_ = false;
  Info("remote: registered device wrap pubkey with the account", {});
}

void RemoteSyncDriver::SubscribeNew(const base::Context& ctx,
                                    const std::vector<proto::RemoteNamespaceManifest>& listed) {
  // Collects the ids to subscribe to, dropping empty ones, those already subscribed and repeats
  // within the listing, so that one id is not sent twice in a pass.
  std::vector<std::string> tried;
  for (const proto::RemoteNamespaceManifest& ns : listed) {
    if (ns.NamespaceID.empty() || subscribed_.contains(ns.NamespaceID)) continue;
    if (std::find(tried.begin(), tried.end(), ns.NamespaceID) != tried.end()) continue;
    tried.push_back(ns.NamespaceID);
  }
  if (tried.empty()) return;
  base::Error first;
  int64_t succeeded = 0;
  for (const std::string& id : tried) {
    base::Error err =
        WithTimeLimit(ctx, *d_.Clock, kSyncRelayCallTimeout,
                      [&](const base::Context& c) { return d_.Client->Subscribe(c, id); });
    if (err) {
      if (!first) first = err;
      // One failure does not keep the other namespaces waiting. The id stays out of subscribed_,
      // which is what makes the next pass try it again.
      continue;
    }
    subscribed_.insert(id);
    ++succeeded;
  }
  if (!first) {
    warned_subscribe_ = false;
  } else if (!warned_subscribe_) {
    Warn("remote: subscribe to one or more namespaces failed", {{"err", first}});
    warned_subscribe_ = true;
  }
  if (succeeded > 0) {
    Info("remote: subscribed to namespaces",
         {{"count", succeeded}, {"namespaces", base::QuotedList(tried)}});
  }
}

// Resumes after the stored cursor, fetches page by page and imports each page whole, then reads
// the outcomes in order to find how far the cursor may move. Only a hold adds to the failure
// count; a failed fetch is simply tried on the next pass.
RemoteSyncDriver::Pulled RemoteSyncDriver::PullBranch(const base::Context& ctx,
                                                      const std::string& namespace_id,
                                                      const proto::RemoteBranchManifest& branch,
                                                      OnMissingParent on_missing) {
  const std::string key = BranchKey(namespace_id, branch.BranchID);
  const base::Time now = d_.Clock->Now();
  auto held = retry_.find(key);
  // A branch still in its back-off reports unfinished without a relay call, so that other branches
  // lacking a parent hold too: the parent may be in this one.
  if (held != retry_.end() && now.Before(held->second.NextAttempt)) return Pulled::kUnfinished;
  auto known = since_.find(key);
  std::string since = known != since_.end() ? known->second : std::string();
  // At the tip already, so no fetch is needed. The empty check keeps a never-pulled branch from
  // matching an empty tip.
  if (!since.empty() && since == branch.TipEventID) return Pulled::kDone;

  bool fetch_failed = false;
  bool deferred = false;
  std::optional<std::string> stopped_at;
  std::string_view stop_reason;
  // Two cursors run side by side: page_since asks for the next page, while since names the last
  // event that was let through and is the one that gets saved.
  std::string page_since = since;
  // At 100 events asked for per page, 1000 pages bound one pull to about 100,000 events; a later
  // pass goes on from the saved cursor.
  for (int page = 0; page < kSyncMaxPages && !stopped_at && !deferred; ++page) {
    proto::RemoteFetchParams q{namespace_id, branch.BranchID, page_since, kSyncFetchLimit};
    auto got = WithTimeLimit(ctx, *d_.Clock, kSyncRelayCallTimeout,
                             [&](const base::Context& c) { return d_.Client->Fetch(c, q); });
    if (!got) {
      Info("remote: fetch not ready (will retry)",
           {{"namespace", namespace_id}, {"branch", branch.BranchID}, {"err", got.error()}});
      fetch_failed = true;
      break;
    }
    if (!got->Events.empty()) {
      std::vector<remote::bridge::RemoteEvent> events;
      events.reserve(got->Events.size());
      for (const proto::RemoteEvent& e : got->Events) {
        events.push_back(remote::bridge::InboundEventFromWire(e));
      }
      const std::vector<remote::bridge::ImportOutcome> outcomes =
          d_.Import ? d_.Import(events) : std::vector<remote::bridge::ImportOutcome>{};
      // If e1 applies, e2 finds local state unavailable and e3 applies, the cursor stays at e1
      // although e3 was imported. The next pull fetches e2 and e3 again, so the importer has to
      // cope with events it has already seen.
      for (size_t i = 0; i < got->Events.size(); ++i) {
        // An importer that answers fewer outcomes than events leaves the rest unimported.
        const remote::bridge::ImportOutcome o =
            i < outcomes.size() ? outcomes[i]
                                : remote::bridge::ImportOutcome::kLocalStateUnavailable;
        const bool missing = o == remote::bridge::ImportOutcome::kMissingParent;
        if (missing && on_missing == OnMissingParent::kDefer) {
          deferred = true;
          break;
        }
        if (o == remote::bridge::ImportOutcome::kLocalStateUnavailable ||
            (missing && on_missing == OnMissingParent::kHold)) {
          stopped_at = got->Events[i].EventID;
          stop_reason = missing ? kMissingParentReason : kTransientReason;
          // An existing entry means this branch was already held, so the message is not repeated
          // at each attempt.
          if (retry_.find(key) == retry_.end()) {
            Warn("remote: stopping backfill at failed inbound import", {{"namespace", namespace_id},
                                                                        {"branch", branch.BranchID},
                                                                        {"event_id", *stopped_at},
                                                                        {"reason", stop_reason}});
          }
          break;
        }
        // Reached for every outcome that neither defers nor holds, including a missing parent
        // under kPass.
        since = got->Events[i].EventID;
      }
      if (stopped_at || deferred) break;
    }
    // A relay that answers the cursor it was asked with has nothing further.
    if (got->NextCursor.empty() || got->NextCursor == page_since) break;
    page_since = got->NextCursor;
  }

  // Saved ahead of the returns below, so progress made before a stop or a failed fetch on a later
  // page is kept.
  if (!since.empty()) since_[key] = since;
  // The back-off entry is left alone here. The pass may pull this branch again with kHold, and the
  // failure count must then continue from earlier passes.
  if (deferred) return Pulled::kMissingParent;
  if (stopped_at) {
    BranchRetryState& r = retry_[key];
    // The count belongs to one event. After three failures at one event, a stop at a different one
    // starts over with failure 1 and a 2 s delay.
    if (r.LastEventID != *stopped_at) r = BranchRetryState{0, *stopped_at, {}};
    r.Failures += 1;
    const base::Duration delay = BranchBackoff(r.Failures);
    r.NextAttempt = now.Add(delay);
    if (r.Failures == 1 || r.Failures == kBranchWedgedFailures) {
      Warn("remote: inbound import failing; backing off branch", {{"namespace", namespace_id},
                                                                  {"branch", branch.BranchID},
                                                                  {"event_id", *stopped_at},
                                                                  {"failures", r.Failures},
                                                                  {"retry_in", delay},
                                                                  {"reason", stop_reason}});
    }
    // Equality, not a minimum, makes this fire once per run of failures on an event; the eleventh
    // and later ones stay silent.
    if (r.Failures == kBranchWedgedFailures && d_.Publish) {
      d_.Publish(kTopicBackfillWedged,
                 base::JsonValue::Object({{"namespace", base::JsonValue::String(namespace_id)},
                                          {"branch", base::JsonValue::String(branch.BranchID)},
                                          {"event_id", base::JsonValue::String(*stopped_at)},
                                          {"failures", base::JsonValue::Int(r.Failures)}}));
    }
    return Pulled::kUnfinished;
  }
  if (fetch_failed) return Pulled::kUnfinished;
  // A pull without a stop or failed fetch ends the hold, so a later failure counts from 1 again.
  retry_.erase(key);
  return Pulled::kDone;
}

std::optional<std::string> RemoteSyncDriver::SinceCursor(const std::string& namespace_id,
                                                         const std::string& branch_id) const {
  auto it = since_.find(BranchKey(namespace_id, branch_id));
  if (it == since_.end()) return std::nullopt;
  return it->second;
}

std::optional<BranchRetryState> RemoteSyncDriver::RetryState(const std::string& namespace_id,
                                                             const std::string& branch_id) const {
  auto it = retry_.find(BranchKey(namespace_id, branch_id));
  if (it == retry_.end()) return std::nullopt;
  return it->second;
}

void RunRemoteSyncDriver(const base::Context& ctx, RemoteSyncDriverDeps deps) {
  // The driver is a temporary that lives as long as Run, so cursors, subscriptions and back-offs
  // end with it and a new run starts each branch from its beginning.
  RemoteSyncDriver(std::move(deps)).Run(ctx);
}

// A tick that finds the state not connected is skipped, not made up: after a reconnection the
// sweep waits for the next 5-minute tick.
void RunRemoteChangedHeadRepublisher(const base::Context& ctx, const ConnectionState& state,
                                     const RemoteHeadSweep& republish, base::Logger& log,
                                     base::Clock& clock) {
  RunConnectedSweep(ctx, state, republish, log, clock, kChangedHeadRepublishInterval,
                    "remote: changed-head republish failed (will retry)",
                    "remote: republished changed local heads");
}

void RunRemoteRetainedBackfillTicker(const base::Context& ctx, const ConnectionState& state,
                                     const RemoteHeadSweep& backfill, base::Logger& log,
                                     base::Clock& clock) {
  RunConnectedSweep(ctx, state, backfill, log, clock, kRetainedBackfillInterval,
                    "remote: retained baseline backfill failed (will retry)",
                    "remote: backfilled retained baselines for never-published heads");
}

}  // namespace torvelin::remote::inbound
