#pragma once
// The daemon's pull-side loops, besides the deliveries the relay pushes:
//   - the pull driver registers this device's wrap public key with the account, subscribes to
//     every namespace the relay lists and pulls every branch page by page into the sync engine's
//     import; a branch whose import cannot complete now (local state unavailable) is held at the
//     failing event and tried again after a back-off of 2 s, 4 s, ... 256 s, then 300 s; its
//     tenth failure on one event is reported on the event bus. An event whose parent is not in
//     (a fork listed before its base) is pulled again once the pass has pulled the other
//     branches; it holds its branch as above only while another branch of the pass was left
//     unfinished (its parent may still come from there), and is passed otherwise: a parent that
//     no listed branch brings is not coming by pull (a conversation both devices continued while
//     apart answers so on every attempt, and its branch carries every artifact's later events);
//   - the changed-head republisher (every 5 minutes) and the retained backfill ticker (every
//     10 minutes) run their sweep only while the runner reports "connected".
// The pull driver does not look at the connection state: while the plug-in is down its calls
// fail and it logs, once per run of failures, that it is not ready.
//
// Every relay call runs under a time limit of its own (registration 10 s; enumerate, subscribe
// and fetch 30 s each), so a plug-in that never answers holds one pass at most that long.
// The driver's state lives in memory for the daemon's run and is touched only by its task.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/inbound.h"
#include "internal/remote/bridge/providers.h"

namespace torvelin::remote::inbound {

namespace proto = plugin::proto;

using namespace std::chrono_literals;

inline constexpr base::Duration kSyncDriverStartDelay = 500ms;
inline constexpr base::Duration kSyncDriverInterval = 500ms;
inline constexpr base::Duration kRegisterWrapKeyTimeout = 10s;
// Enumerate, Subscribe and Fetch.
inline constexpr base::Duration kSyncRelayCallTimeout = 30s;
inline constexpr int64_t kSyncFetchLimit = 100;
inline constexpr int kSyncMaxPages = 1000;
inline constexpr base::Duration kBranchBackoffFirst = 2s;
inline constexpr base::Duration kBranchBackoffLongest = 5min;
inline constexpr int kBranchWedgedFailures = 10;
inline constexpr base::Duration kChangedHeadRepublishInterval = 5min;
inline constexpr base::Duration kRetainedBackfillInterval = 10min;
inline constexpr char kTopicBackfillWedged[] = "remote.backfill_wedged";
// The character between a branch key's namespace and branch.
inline constexpr char kBranchKeySeparator = '\x1f';

// The relay as the pull driver reaches it; the remote runner satisfies it.
class RemoteSyncDriverClient {
 public:
  virtual ~RemoteSyncDriverClient() = default;
  virtual base::Result<proto::RemoteEnumerateResult> Enumerate(
      const base::Context& ctx, const proto::RemoteEnumerateParams& params) = 0;
  virtual base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx,
                                                       const proto::RemoteFetchParams& params) = 0;
  [[nodiscard]] virtual base::Error RegisterWrapKey(const base::Context& ctx,
                                                    std::vector<uint8_t> key) = 0;
  // How often the plug-in was restarted so far.
  virtual uint64_t RestartCount() = 0;
  [[nodiscard]] virtual base::Error Subscribe(const base::Context& ctx,
                                              const std::string& namespace_id) = 0;
};

// This device's 32-byte wrap public key (the device key provider's Public).
using WrapPublicKeyLoader = std::function<base::Result<std::vector<uint8_t>>()>;
// The engine's materialising import: one outcome per event, in order.
using InboundEventImporter = std::function<std::vector<remote::bridge::ImportOutcome>(
    const std::vector<remote::bridge::RemoteEvent>& events)>;
// Publishes (topic, body) on the event bus without blocking.
using EventBusPublisher = std::function<void(const std::string& topic, const base::JsonValue&)>;

struct RemoteSyncDriverDeps {
  RemoteSyncDriverClient* Client = nullptr;
  WrapPublicKeyLoader WrapPublicKey;
  InboundEventImporter Import;
  base::Logger* Logger = nullptr;  // null: nothing is logged
  EventBusPublisher Publish;       // unset: nothing is published
  base::Clock* Clock = &base::RealClock();
};

// A branch held at a failing event.
struct BranchRetryState {
  int Failures = 0;
  std::string LastEventID;
  base::Time NextAttempt;
};

// The delay after a branch's failure number failures (1 for the first): 2 s doubled per earlier
// failure, at most 300 s.
base::Duration BranchBackoff(int failures);

// The pull driver; one per daemon run.
class RemoteSyncDriver {
 public:
  explicit RemoteSyncDriver(RemoteSyncDriverDeps deps);

  // Waits 500 ms, takes the restart count, then runs a pass at once and one per 500 ms tick
  // (ticks that fall due during a pass collapse into one) until ctx ends.
  void Run(const base::Context& ctx);
  // One pass (Run's unit of work).
  void Pass(const base::Context& ctx);

  // What the driver holds, for tests.
  std::optional<std::string> SinceCursor(const std::string& namespace_id,
                                         const std::string& branch_id) const;
  std::optional<BranchRetryState> RetryState(const std::string& namespace_id,
                                             const std::string& branch_id) const;
  bool Registered() const { return registered_; }

 private:
  void RegisterWrapKey(const base::Context& ctx);
  void SubscribeNew(const base::Context& ctx,
                    const std::vector<proto::RemoteNamespaceManifest>& ns);
  // What a branch's pull came to.
  enum class Pulled {
    kDone,           // at its tip, or its events went past as the outcomes allow
    kUnfinished,     // a failed fetch, or held at an event that cannot complete now
    kMissingParent,  // stopped before an event whose parent is not in, with no hold yet
  };
  // What a missing parent does to the branch: stop before it and leave the branch as it is (to
  // be pulled again in this pass), hold the branch with the back-off, or move past the event.
  enum class OnMissingParent { kDefer, kHold, kPass };
  Pulled PullBranch(const base::Context& ctx, const std::string& namespace_id,
                    const proto::RemoteBranchManifest& branch, OnMissingParent on_missing);
  void Warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs);
  void Info(std::string_view msg, std::initializer_list<base::LogAttr> attrs);

  RemoteSyncDriverDeps d_;
  uint64_t restart_count_ = 0;
  std::vector<uint8_t> wrap_key_;
  bool wrap_key_loaded_ = false;
  bool registered_ = false;
  std::set<std::string> subscribed_;
  std::map<std::string, std::string> since_;
  std::map<std::string, BranchRetryState> retry_;
  bool warned_load_ = false;
  bool warned_register_ = false;
  bool warned_enumerate_ = false;
  bool warned_subscribe_ = false;
};

// Runs a RemoteSyncDriver over deps until ctx ends.
void RunRemoteSyncDriver(const base::Context& ctx, RemoteSyncDriverDeps deps);

// A sweep of the engine over the serve context: how many heads it handed over.
using RemoteHeadSweep = std::function<base::Result<int64_t>(const base::Context& ctx)>;
// The runner's connection state ("connected" while the plug-in is connected).
using ConnectionState = std::function<std::string()>;

// Every 5 minutes (the first run after 5 minutes) while the state is "connected": republish the
// local heads that changed. Returns when ctx ends.
void RunRemoteChangedHeadRepublisher(const base::Context& ctx, const ConnectionState& state,
                                     const RemoteHeadSweep& republish, base::Logger& log,
                                     base::Clock& clock = base::RealClock());
// The same every 10 minutes with the backfill of retained baselines for heads never published.
void RunRemoteRetainedBackfillTicker(const base::Context& ctx, const ConnectionState& state,
                                     const RemoteHeadSweep& backfill, base::Logger& log,
                                     base::Clock& clock = base::RealClock());

}  // namespace torvelin::remote::inbound
