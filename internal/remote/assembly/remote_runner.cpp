/*
 * Keeps a remote plug-in process running and carries the daemon's relay calls to it. Start
 * launches a supervisor thread that repeats RunOnce with a growing delay; one run verifies the
 * plug-in, spawns it, negotiates a sync mode and then publishes its proxy. Callers reach that
 * proxy through counted leases, and get a reconnecting error while there is none. A run ends by
 * withdrawing the proxy, waiting for the leases to drain and then destroying it, in that order.
 * The negotiated mode is shared state under its own mutex, and it gates the durable calls before
 * they go out.
 */
#include "internal/remote/assembly/remote_runner.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/daemon/remote_durable_stores.h"
#include "internal/platform/process.h"
#include "internal/remote/assembly/plugin_host_parts.h"

namespace torvelin::remote::assembly {
namespace {

namespace proxy = plugin::proxy;
using plugin::remotemanifest::RemotePluginManifestUnsignedV1;

// The modes in which DurableGate lets FetchV2, FetchParentV1 and AckV2 through. Any other mode,
// legacy included, is refused there.
bool DurableMode(std::string_view mode) {
  return mode == proto::kSyncModeDurableRead || mode == proto::kSyncModeDeltaPreferred ||
         mode == proto::kSyncModeDeltaRequired;
}

// Turns one error into whichever return type a relay call has, so that WithProxy can serve calls
// returning base::Error and calls returning a Result. The choice is made at compile time, so just
// the conversion that fits R is instantiated.
template <class R>
R Fail(const base::Error& err) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return err;
  } else {
    return std::unexpected(err);
  }
}

// The fallback whenever no usable negotiation exists: before one, after a failed one and after a
// disconnect. Fields other than the mode and the reason keep their defaults, so the stream list is
// empty.
proto::RemoteNegotiateSyncV1Result LegacyMode(std::string reason) {
  proto::RemoteNegotiateSyncV1Result r;
  r.Mode = std::string(proto::kSyncModeLegacy);
  r.Reason = std::move(reason);
  return r;
}

// One matching event is enough, so a delivery that mixes lanes counts as belonging to each of
// them.
bool HasLane(const proto::RemoteInboundDeliveryV2& d, std::string_view lane) {
  return std::ranges::any_of(d.Events, [&](const proto::RemoteEvent& e) { return e.Lane == lane; });
}

// Refuses a whole delivery for now. Outcomes refer to events by index, so three events give
// outcomes 0, 1 and 2 with the same reason, and an empty delivery gives an acknowledgement without
// outcomes.
proto::RemoteInboundAckV2 RetryableAck(std::string_view reason,
                                       const proto::RemoteInboundDeliveryV2& d) {
  proto::RemoteInboundAckV2 ack;
  ack.DeliveryID = d.DeliveryID;
  for (size_t i = 0; i < d.Events.size(); ++i) {
    ack.Outcomes.push_back({static_cast<uint32_t>(i), "retryable", std::string(reason)});
  }
  return ack;
}

// Waits for the plug-in's exit, reported by a task of its own, or the end of a context.
class ExitWatch {
 public:
  ExitWatch(std::shared_ptr<proxy::ChildStream> stream, const base::Context& ctx) {
    // The end of the context just sets a flag and wakes the waiters. It does not stop the wait for
    // the process, whose exit still has to be collected.
    cancelled_cb_ = ctx.OnDone([this] {
      base::MutexLock lock(mu_);
      cancelled_ = true;
      cv_.NotifyAll();
    });
    waiter_ = std::thread([this, stream = std::move(stream)] {
      // Waits on the background context so that the exit is still seen after the run's context has
      // ended, which is what the shutdown path of RunOnce relies on.
      auto exit = stream->WaitExit(base::Background());
      base::MutexLock lock(mu_);
      // A failed wait is recorded as a default exit. exited_ is set either way, so nobody blocks
      // in WaitExit for a report that will not come.
      exit_ = exit ? *exit : platform::ChildExit{};
      exited_ = true;
      cv_.NotifyAll();
    });
  }
  // The join lasts until the child has exited. RunOnce calls WaitExit on both of its branches
  // before the watch goes out of scope, so by then the thread is at its end.
  ~ExitWatch() {
    cancelled_cb_.Reset();
    if (waiter_.joinable()) waiter_.join();
  }
  // True when the process exited; false when the context ended first.
  bool WaitExitOrCancel() {
    base::MutexLock lock(mu_);
    while (!exited_ && !cancelled_) cv_.Wait(lock);
    // If the exit and the cancellation have both happened, the exit wins and the run is treated as
    // a plug-in failure.
    return exited_;
  }
  platform::ChildExit WaitExit() {
    base::MutexLock lock(mu_);
    while (!exited_) cv_.Wait(lock);
    return exit_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool exited_ TV_GUARDED_BY(mu_) = false;
  bool cancelled_ TV_GUARDED_BY(mu_) = false;
  platform::ChildExit exit_ TV_GUARDED_BY(mu_);
  base::DoneCallback cancelled_cb_;
  std::thread waiter_;
};

}  // namespace

// Gives null when the verification is not a HostVerification. The result points into the plugin's
// verification object and is good only while that object lives.
const RemotePluginManifestUnsignedV1* ManifestOf(const daemon::VerifiedRemotePlugin& plugin) {
  const auto* host = dynamic_cast<const HostVerification*>(plugin.Verification.get());
  return host == nullptr ? nullptr : &host->Verified().Manifest;
}

// Builds the child's environment so that the transfer root is either the one given here or absent.
// An inherited entry of that name is dropped in any letter case, and an empty transfer_root adds
// nothing in its place.
std::vector<std::string> RemoteTransferEnvironment(const std::vector<std::string>& env,
                                                   const std::string& transfer_root) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // For an entry without '=', find returns npos and the whole entry is taken as the name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    const bool same = name.size() == kTransferRootEnv.size() &&
                      std::ranges::equal(name, kTransferRootEnv, [](char a, char b) {
                        // toupper is undefined for negative values other than EOF, hence the casts
                        // to unsigned char.
                        return std::toupper(static_cast<unsigned char>(a)) ==
                               std::toupper(static_cast<unsigned char>(b));
                      });
    if (!same) out.push_back(e);
  }
  if (!transfer_root.empty()) out.push_back(std::string(kTransferRootEnv) + "=" + transfer_root);
  return out;
}

RemoteRunner::RemoteRunner(RemoteRunnerSettings settings)
    : s_(std::move(settings)), stderr_writer_(s_.Logger) {
  device_id_ = s_.DeviceID;
  sync_.Mode = LegacyMode("plugin not negotiated");
  signed_envelopes_.store(s_.SignedEnvelopes);
}

// Stop waits for the supervisor's done flag, which is set just before that thread returns, so the
// thread still has to be joined. For a runner that was never started Stop returns early, and the
// task group is closed here instead.
RemoteRunner::~RemoteRunner() {
  (void)Stop(base::Background());
  if (supervisor_.joinable()) supervisor_.join();
  tasks_.Close();
  tasks_.Wait();
}

// Gives the proxy back. The last lease wakes DrainLeases, which is holding up the destruction of
// the proxy; an empty lease has no runner and counts for nothing.
RemoteRunner::Lease::~Lease() {
  if (runner_ == nullptr) return;
  base::MutexLock lock(runner_->proxy_mu_);
  if (--runner_->leases_ == 0) runner_->leases_cv_.NotifyAll();
}

// Checking the pointer and raising the count happen under one lock. TearDownProxy therefore either
// comes first, and the caller gets an empty lease, or comes later, and DrainLeases sees the count.
RemoteRunner::Lease RemoteRunner::TakeProxy() {
  base::MutexLock lock(proxy_mu_);
  if (proxy_ == nullptr) return {};
  ++leases_;
  return Lease(this, proxy_);
}

// Runs one call on the current proxy. The lease lives until the call has returned, which keeps the
// proxy alive, while proxy_mu_ is not held, so calls can overlap. With no proxy the call fails at
// once instead of waiting for a reconnect.
template <class R, class Fn>
R RemoteRunner::WithProxy(Fn&& call) {
  Lease p = TakeProxy();
  if (!p) return Fail<R>(ErrRemotePluginReconnecting);
  return call(*p.operator->());
}

void RemoteRunner::LogInfo(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (s_.Logger != nullptr) s_.Logger->Info(msg, attrs);
}
void RemoteRunner::LogWarn(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
  if (s_.Logger != nullptr) s_.Logger->Warn(msg, attrs);
}

// ---- lifecycle ----

void RemoteRunner::Start(const base::Context& ctx) {
  // The exchange makes a second Start do nothing, so there is one supervisor thread per runner.
  if (started_.exchange(true)) return;
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  SetState("starting");
  // Covers a Stop that came before Start: it found no cancel_ to call, so the context is ended
  // here. Supervise then skips its loop and goes straight to marking itself done.
  if (stopped_.load()) cancel_();
  // The observation worker lives as long as the runner's context, across plug-in restarts.
  auto queue = std::make_shared<SyncObservationQueue>(
      [this](const base::Context& c, const proto::RemoteSyncObservationV1Params& p) {
        return SendSyncObservationV1(c, p);
      },
      [this](std::string_view msg, const std::string& metric) {
        LogWarn(msg, {{"metric", metric}});
      },
      *s_.Clock);
  {
    // The task below holds its own reference to the queue, so the queue lives on for as long as it
    // is being run.
    base::MutexLock lock(observation_mu_);
    observations_ = queue;
  }
  (void)tasks_.Spawn([queue, run_ctx = run_ctx] { queue->Run(run_ctx); });
  supervisor_ = std::thread([this, run_ctx = run_ctx] { Supervise(run_ctx); });
}

// Cancels once, then waits for the supervisor as long as ctx allows. When ctx ends first its error
// is returned and the shutdown goes on; a later call skips the cancellation and waits again.
base::Error RemoteRunner::Stop(const base::Context& ctx) {
  stop_once_.Do([this] {
    stopped_.store(true);
    if (cancel_) cancel_();
  });
  // Without a supervisor thread done_ would never be set and the wait below could not end.
  if (!started_.load()) return {};
  // A condition variable knows nothing of contexts. Taking done_mu_ in the callback keeps the
  // wake-up from falling between the check of ctx.Done() and the wait.
  base::DoneCallback woken = ctx.OnDone([this] {
    base::MutexLock lock(done_mu_);
    done_cv_.NotifyAll();
  });
  {
    base::MutexLock lock(done_mu_);
    while (!done_ && !ctx.Done()) done_cv_.Wait(lock);
    if (!done_) return ctx.Err();
  }
  woken.Reset();
  // The group is closed after the supervisor has finished, because a run spawns tasks of its own
  // until then.
  tasks_.Close();
  tasks_.Wait();
  return {};
}

// Closes the current child and returns without waiting. RunOnce sees the exit and returns an
// error, and Supervise starts the next run after its usual delay. After Stop, or before a first
// spawn, there is nothing to do.
base::Error RemoteRunner::Restart(const base::Context&) {
  if (stopped_.load()) return {};
  std::shared_ptr<proxy::ChildStream> cmd;
  {
    base::MutexLock lock(cmd_mu_);
    // Copied under the lock so that Close runs without it; the shared pointer keeps the stream
    // alive meanwhile.
    cmd = cmd_;
  }
  if (cmd == nullptr) return {};
  LogInfo("remote plugin restart requested", {{"pid", static_cast<int64_t>(cmd->PID())}});
  cmd->Close();  // an exited process is left as it is
  return {};
}

// Repeats RunOnce until it returns no error, which it does when the context ended, or until the
// context ends during the pause. The delay doubles with each failed run up to the limit: a first
// delay of d is followed by 2d and then 4d.
void RemoteRunner::Supervise(base::Context ctx) {
  base::Duration delay = kFirstRestartDelay;
  while (!ctx.Done()) {
    base::Error err = RunOnce(ctx);
    if (!err) break;
    LogWarn("remote plugin exited", {{"err", err}, {"backoff", delay}});
    restart_count_.fetch_add(1);
    SetState("disconnected");
    // Sleep reports an error when the context ends before the time is up, and the loop is then
    // left without another launch.
    const bool ended = static_cast<bool>(s_.Clock->Sleep(ctx, delay));
    delay = std::min(delay * 2, kLongestRestartDelay);
    if (ended) break;
  }
  // Done even if the last run already did it, since a run that failed early leaves the mode at
  // "plugin not negotiated". done_ is set afterwards, so when Stop succeeds no caller can take a
  // proxy any more.
  TearDownProxy();
  base::MutexLock lock(done_mu_);
  done_ = true;
  done_cv_.NotifyAll();
}

base::Result<daemon::VerifiedRemotePlugin> RemoteRunner::VerifyPlugin() {
  // A missing verifier is an error, so nothing is launched unverified.
  if (!s_.PluginVerifier) return std::unexpected(base::NewError("no remote plugin verifier"));
  return s_.PluginVerifier(s_.Executable);
}

// Carries one plug-in process from verification to its end. An empty error means that ctx ended
// while the plug-in was up; every other way out returns an error and leads to a restart. The local
// guards are released in reverse order of declaration, so a thread or handler that uses the proxy
// must be declared after it.
base::Error RemoteRunner::RunOnce(const base::Context& ctx) {
  // 1. Nothing reads a previous run's mode.
  SetSync(SyncState{LegacyMode("plugin not negotiated")});
  // 2-6. Two verifications, each checked against the pin, that must agree.
  auto first = VerifyPlugin();
  if (!first) return base::Errorf("verify remote plugin before spawn: {}", base::W(first.error()));
  if (base::Error err = s_.VerifyPinned(s_.Executable, *first)) {
    return base::Errorf("verify remote plugin rollback checkpoint before spawn: {}", base::W(err));
  }
  // Points into *first, which lives until the run returns. The refresher thread reads the manifest
  // through this pointer and is joined before that.
  const RemotePluginManifestUnsignedV1* manifest = ManifestOf(*first);
  if (manifest == nullptr || !manifest->HasCapability("trust_protocol_v1") ||
      !manifest->HasCapability(proto::kCapabilityInboundAckV2)) {
    return base::NewError(
        "remote plugin lacks required trust or inbound acknowledgement capability");
  }
  auto second = VerifyPlugin();
  if (!second) {
    return base::Errorf("remote plugin identity changed before launch: {}",
                        base::W(second.error()));
  }
  // All four digests must match. A change in any one between the two passes means that the files
  // being launched are not the ones first checked.
  if (second->ManifestSHA256 != first->ManifestSHA256 ||
      second->InventorySHA256 != first->InventorySHA256 ||
      second->PublisherKeySHA256 != first->PublisherKeySHA256 ||
      second->BinarySHA256 != first->BinarySHA256) {
    return base::NewError("remote plugin identity changed before launch");
  }
  if (base::Error err = s_.VerifyPinned(s_.Executable, *second)) {
    return base::Errorf("remote plugin checkpoint changed before launch: {}", base::W(err));
  }
  // 7. From here on every way out closes the launch's held descriptors. The launch is not bound
  // to ctx: a verified launch kills its process when its context ends, and at the end of ctx the
  // plug-in is first asked to shut down (step 22).
  auto prepared = s_.Prepare(base::Background(), s_.Executable, {}, first->BinarySHA256);
  if (!prepared) {
    return base::Errorf("prepare authenticated remote plugin launch: {}",
                        base::W(prepared.error()));
  }
  // Borrowed from prepared, which is declared before the guard below and so is still there when
  // the guard closes the command.
  auto* launch = dynamic_cast<PreparedLaunch*>(prepared->get());
  if (launch == nullptr || launch->Command().Cmd() == nullptr) {
    return base::NewError("prepare authenticated remote plugin launch: not a verified launch");
  }
  // Covers the early returns. On a full run the command has already been closed at step 12, where
  // a failure matters, and the result of this further Close is ignored.
  struct CloseLaunch {
    PreparedLaunch* L;
    ~CloseLaunch() { (void)L->Command().Close(); }
  } close_launch{launch};
  // 8-9. The staged-file area and the environment that names it; the session is closed when the
  // run ends, after it was taken off the runner.
  std::shared_ptr<RemoteTransferSession> transfer;
  if (manifest->HasCapability(proto::kCapabilityStagedCheckpointTransferV1)) {
    auto prepared_transfer = RemoteTransferSession::Prepare(s_.TransferRoot);
    if (!prepared_transfer) {
      return base::Errorf("prepare private remote checkpoint transfer: {}",
                          base::W(prepared_transfer.error()));
    }
    transfer = std::move(*prepared_transfer);
  }
  // Refers to the local pointer and not to the runner's copy, so the session is closed even when
  // the run fails before SwapProxy. It stays null if the manifest lacks the capability.
  struct CloseTransfer {
    std::shared_ptr<RemoteTransferSession>& T;
    ~CloseTransfer() {
      if (T) (void)T->Close();
    }
  } close_transfer{transfer};
  // Empty without a session, in which case the environment helper removes the variable and sets
  // none.
  const std::string transfer_root = transfer ? transfer->Path() : std::string();
  plugin::secureexec::ProcessCommand* cmd = launch->Command().Cmd();
  cmd->Env = RemoteTransferEnvironment(s_.Environment, transfer_root);
  cmd->KillWithStartingThread = true;  // this thread is the supervisor
  // 10. The three pipes; standard error goes to the log writer.
  auto in = platform::MakePipe();
  if (!in) return base::Errorf("stdin pipe: {}", base::W(in.error()));
  auto out = platform::MakePipe();
  if (!out) return base::Errorf("stdout pipe: {}", base::W(out.error()));
  auto err_pipe = platform::MakePipe();
  if (!err_pipe) return base::Errorf("stderr pipe: {}", base::W(err_pipe.error()));
  cmd->Stdin = in->Read.get();
  cmd->Stdout = out->Write.get();
  cmd->Stderr = err_pipe->Write.get();
  // 11.
  auto child = cmd->Start();
  // The parent drops its copies of the child's ends whether or not the start worked. If it kept
  // the write ends, reading standard output or standard error would not reach end of file after
  // the child exits.
  in->Read.Reset();
  out->Write.Reset();
  err_pipe->Write.Reset();
  if (!child) return base::Errorf("start plugin: {}", base::W(child.error()));
  // Read before the child is moved into the stream on the next line.
  const pid_t pid = child->PID();
  std::shared_ptr<proxy::ChildStream> stream =
      proxy::ChildStream::Adopt(std::move(*child), std::move(out->Read), std::move(in->Write));
  StderrCopier stderr_copier(std::move(err_pipe->Read), stderr_writer_);
  // 12.
  if (base::Error err = launch->Command().Close()) {
    stream->Close();
    return base::Errorf("release authenticated launch resources: {}", base::W(err));
  }
  // 13.
  LogInfo("remote plugin spawned",
          {{"executable", s_.Executable}, {"pid", static_cast<int64_t>(pid)}});
  {
    // Published before the proxy is opened, so that Restart can also end a plug-in that hangs
    // during the opening.
    base::MutexLock lock(cmd_mu_);
    cmd_ = stream;
  }
  SetState("connecting");
  // 14. The pipe shim: closing the stream kills the process.
  std::unique_ptr<proxy::RemoteProxy> proxy;
  {
    // The opening is given up after the timeout or when the run's context ends, whichever is
    // first. Either one closes the stream below, and with it the process.
    auto [open_ctx, cancel_open] = base::WithTimeout(ctx, *s_.Clock, kOpenRemoteTimeout);
    auto opened = proxy::OpenRemote(open_ctx, stream, CurrentDeviceID(), s_.Version);
    cancel_open();
    if (!opened) {
      stream->Close();
      return base::Errorf("open remote proxy: {}", base::W(opened.error()));
    }
    proxy = std::move(*opened);
  }
  // 15. Inbound requests wait for the negotiation of step 16 to be stored.
  auto [stored_ctx, mark_stored] = base::WithCancel(ctx);
  // Releases handlers that wait for the negotiation if the run leaves before step 16 is over.
  // Being declared after the proxy, it fires before the proxy is destroyed.
  struct MarkStored {
    std::function<void()> Mark;
    ~MarkStored() { Mark(); }
  } mark_on_exit{mark_stored};
  // Comes before the negotiation, because the plug-in may push as soon as it has answered; a
  // handler registered later could miss that delivery.
  RegisterHandlers(*proxy, ctx, stored_ctx);
  // 16. A failed negotiation does not end the run.
  const ManifestFlags flags = ManifestFlags::Of(*manifest);
  Negotiated negotiated = NegotiateRun(ctx, *proxy, *manifest);
  if (negotiated.Err) {
    LogWarn("remote durable sync negotiation constrained; using safe selected mode",
            {{"sync_mode", negotiated.Result.Mode}, {"err", negotiated.Err}});
  }
  // Copied for the log line further down, since the result is moved away next.
  const std::string mode = negotiated.Result.Mode;
  StoreNegotiation(std::move(negotiated.Result), flags);
  mark_stored();
  // A new plug-in process follows none of the account's streams: this run subscribes them.
  std::set<std::string> followed;
  // Must follow StoreNegotiation: the namespaces to subscribe are read back from the stored
  // result.
  SubscribeStreams(ctx, *proxy, followed);
  // 17. The refresher is the only negotiator from here on; it is stopped and awaited before the
  // run is torn down, so that no refresh overwrites "plugin disconnected".
  struct Refresher {
    std::function<void()> Cancel;
    std::thread Thread;
    void Stop() {
      if (Cancel) Cancel();
      if (Thread.joinable()) Thread.join();
    }
    ~Refresher() { Stop(); }
  } refresher;
  // Without this capability in the manifest the first negotiation holds for the whole run.
  if (flags.DurableDeltaSync) {
    auto [refresh_ctx, cancel_refresh] = base::WithCancel(ctx);
    refresher.Cancel = cancel_refresh;
    refresher.Thread =
        std::thread([this, refresh_ctx, p = proxy.get(), manifest, f = std::move(followed)] {
          // The lambda is not mutable, so its captured set is const. RefreshNegotiation adds to
          // this copy, and no other thread touches it.
          std::set<std::string> subscribed = f;
          RefreshNegotiation(refresh_ctx, *p, *manifest, subscribed);
        });
  }
  // 18-19.
  SwapProxy(proxy.get(), transfer, manifest->HasCapability(kCapabilityDurableSyncObservationV1));
  SetState("connected");
  LogInfo("remote plugin ready",
          {{"name", proxy->Name()}, {"version", proxy->Version()}, {"sync_mode", mode}});
  // 20.
  std::function<void(const base::Context&)> refresh;
  {
    base::MutexLock lock(callback_mu_);
    // Copied under the lock and run on a task, so a slow refresh keeps neither the setter nor the
    // exit watch below waiting.
    refresh = refresh_identity_;
  }
  if (refresh) (void)tasks_.Spawn([refresh, ctx] { refresh(ctx); });
  // 21-22.
  base::Error result;
  {
    ExitWatch watch(stream, ctx);
    if (watch.WaitExitOrCancel()) {
      // Returned errors below make Supervise restart the plug-in, an orderly exit included,
      // because nobody asked this process to end.
      refresher.Stop();
      TearDownProxy();
      const platform::ChildExit exit = watch.WaitExit();
      result = exit.Success() ? base::NewError("plugin process exited cleanly without shutdown")
                              : base::Errorf("plugin process exited: {}",
                                             base::W(base::NewError(exit.Text())));
    } else {
      // Bounded: a plug-in that no longer answers must not hold the daemon's shutdown.
      auto [down_ctx, cancel_down] =
          base::WithTimeout(base::Background(), base::RealClock(), kShutdownAnswerTimeout);
      // ctx has already ended at this point, which is why the shutdown call has a background
      // context with a limit of its own. Stopping the refresher first leaves no negotiation
      // running beside it.
      refresher.Stop();
      (void)proxy->Shutdown(down_ctx);
      cancel_down();
      (void)watch.WaitExit();
      TearDownProxy();
      // Supervise sets this state just for runs that failed, so the orderly end has to set it
      // here.
      SetState("disconnected");
    }
  }
  // TearDownProxy has run on both branches, so no new lease can be taken and the count can only
  // fall. Destroying the proxy earlier would pull it from under a call still in progress.
  DrainLeases();
  proxy.reset();
  stream->Close();
  return result;
}

// Connects the plug-in's requests and notifications to the runner's callbacks for one run. The
// context named negotiated is done once the sync mode is stored or the run ends, so waiting on it
// does not outlast the run.
void RemoteRunner::RegisterHandlers(proxy::RemoteProxy& p, const base::Context& ctx,
                                    const base::Context& negotiated) {
  p.OnInbound(OnInbound);
  // Observations wait while an inbound request is answered: the barrier opens on entry and
  // closes once the answer has been written.
  if (OnInboundV2) {
    // Copied, so that the pacing wrapper can take its place below. Pacing is used for a positive
    // interval alone.
    plugin::proxy::InboundV2Handler handler = OnInboundV2;
    if (s_.RetainedInboundInterval > base::Duration::zero()) {
      struct Pacing {
        base::Mutex Mu;
        base::Time NextFree;
      };
      // Shared by the handler's copies and made anew for each run, so a reconnect starts with a
      // free slot.
      auto pacing = std::make_shared<Pacing>();
      handler = [this, ctx, pacing](const proto::RemoteInboundDeliveryV2& d) {
        return PaceRetained(ctx, pacing->Mu, pacing->NextFree, d);
      };
    }
    p.OnInboundV2([this, handler, negotiated](const proto::RemoteInboundDeliveryV2& d) {
      // The plug-in may push as soon as it has answered the negotiation, before the run has
      // stored what it answered.
      negotiated.Wait();
      // Paired with the response-written callback below. A request whose answer is never written
      // leaves the barrier open, and TearDownProxy resets it for that case.
      BeginSyncObservationInboundBarrier();
      return handler(d);
    });
    p.OnInboundV2ResponseWritten(
        [this](const proto::RemoteInboundAckV2&) { EndSyncObservationInboundBarrier(); });
  }
  // The same waiting and barrier as for deliveries, with its own response-written callback to
  // close it.
  if (OnInboundFinalizeV1) {
    p.OnInboundFinalizeV1([this, negotiated](const proto::RemoteInboundFinalizeV1Params& q) {
      negotiated.Wait();
      BeginSyncObservationInboundBarrier();
      return OnInboundFinalizeV1(q);
    });
    p.OnInboundFinalizeV1ResponseWritten([this](const proto::RemoteInboundFinalizeV1Params&,
                                                const proto::RemoteInboundFinalizeV1Result&) {
      EndSyncObservationInboundBarrier();
    });
  }
  // The plug-in's reports overwrite the state set by RunOnce, so ConnState shows whichever came
  // last. The state is stored before the callback, which can therefore read it back.
  p.OnConnState([this](const std::string& state, const std::string& human) {
    SetState(state);
    if (OnConnState) OnConnState(state, human);
  });
  p.OnEnumerateHint([this](const std::string& reason) {
    std::function<void(const std::string&)> fn = OnEnumerateHint();
    if (fn) fn(reason);
  });
  // A checkpoint request is judged by the run's sync session, as a delivery is. It comes on the
  // proxy's reader, which must stay free to read the negotiation's answer: one that comes before
  // the negotiation is stored waits on a task. The requests are handed on one at a time.
  auto order = std::make_shared<base::Mutex>();
  p.OnCheckpointNeededV1(
      [this, negotiated, order](const proto::RemoteCheckpointNeededV1Notification& n) {
        std::function<void(const daemon::CheckpointNeededNotification&)> fn;
        {
          base::MutexLock lock(callback_mu_);
          fn = on_checkpoint_needed_;
        }
        // Without a listener the request is dropped here, before anything is encoded or queued.
        if (!fn) return;
        daemon::CheckpointNeededNotification out;
        out.RequestID = n.RequestID;
        if (auto body = base::EncodeJson(n)) out.Body.Bytes = *body;
        auto hand_on = [negotiated, order, fn = std::move(fn), out = std::move(out)] {
          negotiated.Wait();
          // The mutex keeps hand-overs apart but does not keep them in order: a request that
          // arrives after the negotiation is stored may overtake one still waiting on a task.
          base::MutexLock lock(*order);
          fn(out);
        };
        if (negotiated.Done()) {
          hand_on();
          return;
        }
        // Closing: the run is ending and the relay asks again.
        (void)tasks_.Spawn(std::move(hand_on));
      });
  p.OnRulesUpdate([this](const std::string& change_id, const std::vector<syncrules::Rule>& rules) {
    std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> fn;
    {
      // Looked up at each update, so a callback set during the run takes effect, and called
      // outside the lock so that it may use the runner's setters itself.
      base::MutexLock lock(callback_mu_);
      fn = on_rules_update_;
    }
    if (fn) fn(change_id, rules);
  });
  p.OnNamespaceKeyRotated([this](const proto::RemoteNamespaceKeyRotatedNotification& n) {
    if (OnNamespaceKeyRotated) OnNamespaceKeyRotated(n);
  });
  p.OnNamespaceKeyBroadcast([this](const proto::RemoteNamespaceKeyBroadcastNotification& n) {
    if (OnNamespaceKeyBroadcast) OnNamespaceKeyBroadcast(n);
  });
}

// Spaces deliveries that hold a retained event by at least the configured interval; all others
// pass at once. The slot is reserved under the lock and the sleep happens outside it, so several
// deliveries can queue for successive slots.
proto::RemoteInboundAckV2 RemoteRunner::PaceRetained(const base::Context& ctx, base::Mutex& mu,
                                                     base::Time& next_free,
                                                     const proto::RemoteInboundDeliveryV2& d) {
  if (!HasLane(d, "retained")) return OnInboundV2(d);
  const base::Time now = s_.Clock->Now();
  base::Time slot;
  {
    base::MutexLock lock(mu);
    // With an interval of 10 s, now at 100 s and next_free at 105 s, this delivery gets the slot
    // at 105 s and waits 5 s, and next_free becomes 115 s. If next_free had passed, the slot would
    // be now.
    slot = next_free.After(now) ? next_free : now;
    next_free = slot.Add(s_.RetainedInboundInterval);
  }
  // A sleep cut short by the end of the run answers each event as retryable, so none is taken as
  // processed.
  if (slot.After(now) && s_.Clock->Sleep(ctx, slot.Sub(now))) {
    return RetryableAck("daemon-shutdown", d);
  }
  return OnInboundV2(d);
}

// Gives a mode to store even on failure, with the error beside it, so the caller can log the error
// and carry on. A Negotiate function in the settings replaces the built-in negotiation completely.
Negotiated RemoteRunner::NegotiateRun(const base::Context& ctx, proxy::RemoteProxy& p,
                                      const RemotePluginManifestUnsignedV1& manifest) {
  if (s_.Negotiate) {
    auto got = s_.Negotiate(ctx, p, manifest);
    if (!got) return {LegacyMode(std::string(kReasonNotNegotiated)), got.error()};
    return {std::move(*got), {}};
  }
  DurableSide side;
  {
    // The stores are read afresh each time, so those set after the run began count from the next
    // refresh.
    base::MutexLock lock(callback_mu_);
    side.Inbox = daemon::InboxOf(inbox_);
    side.Cursors = daemon::CursorStoreOf(cursors_);
  }
  side.DeviceID = CurrentDeviceID();
  side.SignedEnvelopes = signed_envelopes_.load();
  ProxyNegotiationPeer peer(p);
  return NegotiateRemoteSyncV1(ctx, *s_.Clock, peer, ManifestFlags::Of(manifest), side);
}

// Stores the relay's answer and the manifest's flags as one state, so a reader such as
// SignedInboundFinalizeReady cannot combine the mode of one negotiation with the flags of another.
void RemoteRunner::StoreNegotiation(NegotiationResult result, const ManifestFlags& flags) {
  SyncState sync;
  sync.Mode = std::move(result);
  sync.FinalizeSigned = flags.Finalize;
  sync.StagedCheckpointSigned = flags.StagedCheckpoint;
  sync.RedactionBatchSigned = flags.RedactionBatch;
  SetSync(std::move(sync));
}

// Runs on the refresher thread until its context ends the sleep. A failed round is stored too, so
// a mode that can no longer be confirmed is replaced by the one the negotiation fell back to.
void RemoteRunner::RefreshNegotiation(const base::Context& ctx, proxy::RemoteProxy& p,
                                      const RemotePluginManifestUnsignedV1& manifest,
                                      std::set<std::string>& followed) {
  const ManifestFlags flags = ManifestFlags::Of(manifest);
  while (!s_.Clock->Sleep(ctx, kSyncNegotiationRefreshInterval)) {
    Negotiated again = NegotiateRun(ctx, p, manifest);
    // A refresh cut short by the end of the run is not stored: the run is being torn down.
    if (ctx.Done()) return;
    if (again.Err) {
      LogWarn("remote durable sync refresh constrained; using safe selected mode",
              {{"sync_mode", again.Result.Mode}, {"err", again.Err}});
    }
    StoreNegotiation(std::move(again.Result), flags);
    // Picks up namespaces that the new answer added, and tries again those whose subscription
    // failed before.
    SubscribeStreams(ctx, p, followed);
  }
}

// The empty name stands first and means the account's own stream. Repeats are dropped and the
// order is kept: streams in "a", "a" and "b" give "", "a" and "b".
std::vector<std::string> FollowedNamespaces(const proto::RemoteNegotiateSyncV1Result& result) {
  std::vector<std::string> out{""};
  for (const proto::RemoteStreamDescriptorV1& d : result.Streams) {
    if (std::find(out.begin(), out.end(), d.NamespaceID) == out.end()) {
      out.push_back(d.NamespaceID);
    }
  }
  return out;
}

// Subscribes what the stored negotiation names and this run does not follow yet. One failure does
// not stop the others, and just the first error is logged.
void RemoteRunner::SubscribeStreams(const base::Context& ctx, proxy::RemoteProxy& p,
                                    std::set<std::string>& followed) {
  bool account = false;
  std::string names;  // the other namespaces subscribed, comma-separated
  size_t subscribed = 0;
  base::Error first;
  for (const std::string& ns : FollowedNamespaces(SyncNegotiation())) {
    if (followed.contains(ns)) continue;
    // Bounded on the real clock: a plug-in that does not answer must not hold the run.
    auto [call_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kSubscribeStreamTimeout);
    base::Error err = p.Subscribe(call_ctx, ns);
    cancel();
    if (err) {
      if (!first) first = err;
      continue;
    }
    // Recorded after success alone; a failed name stays out of the set and so remains due.
    followed.insert(ns);
    ++subscribed;
    if (ns.empty()) {
      account = true;
    } else {
      names += (names.empty() ? "" : ",") + ns;
    }
  }
  // A subscription cut off by the end of the run is expected and gives no warning.
  if (first && !ctx.Done()) {
    LogWarn("remote: subscribe to the account's streams failed (will retry at the next connection)",
            {{"err", first}});
  }
  if (subscribed > 0) {
    LogInfo("remote: subscribed to the account's streams",
            {{"count", static_cast<int64_t>(subscribed)},
             {"account_stream", account},
             {"namespaces", names}});
  }
}

void RemoteRunner::SetSync(SyncState s) {
  base::MutexLock lock(sync_mu_);
  sync_ = std::move(s);
}

// The three fields change under one lock, so a reader holding it cannot see a new proxy beside an
// old transfer session.
void RemoteRunner::SwapProxy(proxy::RemoteProxy* p, std::shared_ptr<RemoteTransferSession> t,
                             bool observations_signed) {
  base::MutexLock lock(proxy_mu_);
  proxy_ = p;
  transfer_ = std::move(t);
  sync_observation_signed_ = observations_signed;
}

// Withdraws the proxy and returns the sync mode to legacy, so the durable calls are refused from
// now on. It neither waits for running calls nor destroys the proxy, and it may be called again
// without harm.
void RemoteRunner::TearDownProxy() {
  {
    base::MutexLock lock(proxy_mu_);
    proxy_ = nullptr;
    transfer_.reset();
    sync_observation_signed_ = false;
  }
  SetSync(SyncState{LegacyMode("plugin disconnected")});
  // Requests of the ended connection will never be answered.
  ResetSyncObservationInboundBarrier();
}

// To be called after TearDownProxy. While proxy_ is still set new leases could be taken, and a
// count of zero would prove nothing.
void RemoteRunner::DrainLeases() {
  base::MutexLock lock(proxy_mu_);
  while (leases_ > 0) leases_cv_.Wait(lock);
}

void RemoteRunner::SetState(std::string state) {
  base::MutexLock lock(state_mu_);
  conn_state_ = std::move(state);
}

// ---- read-outs and settings ----

std::string RemoteRunner::ConnState() {
  base::MutexLock lock(state_mu_);
  // "unknown" is the answer until the first SetState, which Start makes.
  return conn_state_.value_or("unknown");
}

std::string RemoteRunner::CurrentDeviceID() {
  base::MutexLock lock(device_mu_);
  return device_id_;
}

void RemoteRunner::SetDeviceID(const std::string& id) {
  base::MutexLock lock(device_mu_);
  device_id_ = id;
}

// Returns a copy, so callers can examine it without the lock while a refresh replaces the
// original. An empty mode reads as legacy.
proto::RemoteNegotiateSyncV1Result RemoteRunner::SyncNegotiation() {
  base::MutexLock lock(sync_mu_);
  if (sync_.Mode.Mode.empty()) return LegacyMode(std::string(kReasonNotNegotiated));
  return sync_.Mode;
}

namespace {

// Needs agreement from both sides: the flag from the plug-in's manifest, and from the relay
// protocol 1, an open feature gate and the capability in its list. One missing part makes the
// feature unavailable.
bool SignedReady(const proto::RemoteNegotiateSyncV1Result& n, bool signed_flag,
                 std::string_view capability) {
  return signed_flag && n.SelectedProtocol == 1 && n.FeatureGateEnabled &&
         std::ranges::find(n.ServerCapabilities, capability) != n.ServerCapabilities.end();
}

}  // namespace

// Narrower than DurableMode: the durable-read mode permits the durable reads but does not call for
// receipts when publishing.
bool RemoteRunner::DurableReceiptRequired() {
  const std::string mode = SyncNegotiation().Mode;
  return mode == proto::kSyncModeDeltaPreferred || mode == proto::kSyncModeDeltaRequired;
}

bool RemoteRunner::SignedInboundFinalizeReady() {
  base::MutexLock lock(sync_mu_);
  return SignedReady(sync_.Mode, sync_.FinalizeSigned, proto::kCapabilityInboundFinalizeV1);
}

bool RemoteRunner::SignedRedactionSafeBatchReady() {
  base::MutexLock lock(sync_mu_);
  return SignedReady(sync_.Mode, sync_.RedactionBatchSigned,
                     proto::kCapabilityRedactionSafeReplayBatchV1);
}

pid_t RemoteRunner::PluginPID() {
  base::MutexLock lock(cmd_mu_);
  // 0 as long as no child has been spawned.
  return cmd_ ? cmd_->PID() : 0;
}

// Keeps plain pointers, so the stores have to outlive their use by the runner. They are looked at
// when a negotiation begins.
void RemoteRunner::SetDurableStores(daemon::DurableCursorStore* cursors,
                                    daemon::InboundInbox* inbox) {
  base::MutexLock lock(callback_mu_);
  cursors_ = cursors;
  inbox_ = inbox;
}

void RemoteRunner::SetOnCheckpointNeededV1(
    std::function<void(const daemon::CheckpointNeededNotification&)> fn) {
  base::MutexLock lock(callback_mu_);
  on_checkpoint_needed_ = std::move(fn);
}

// Read once in each run, when the plug-in is connected; a function set later is first used by the
// next run.
void RemoteRunner::SetRefreshIdentity(std::function<void(const base::Context&)> fn) {
  base::MutexLock lock(callback_mu_);
  refresh_identity_ = std::move(fn);
}

void RemoteRunner::SetOnRulesUpdate(
    std::function<void(const std::string&, const std::vector<syncrules::Rule>&)> fn) {
  base::MutexLock lock(callback_mu_);
  on_rules_update_ = std::move(fn);
}

// Returns a copy, so the caller invokes it without holding callback_mu_.
std::function<void(const std::string&)> RemoteRunner::OnEnumerateHint() {
  base::MutexLock lock(callback_mu_);
  return on_enumerate_hint_;
}

void RemoteRunner::SetOnEnumerateHint(std::function<void(const std::string&)> fn) {
  base::MutexLock lock(callback_mu_);
  on_enumerate_hint_ = std::move(fn);
}

// ---- relay calls ----

base::Error RemoteRunner::DurableGate(bool any_mode, const std::string& stream_id,
                                      const std::string& stream_epoch,
                                      const std::string* namespace_id) {
  // Refuses a durable call locally when the stored mode or the stream does not fit it. With
  // any_mode each mode but legacy will do; otherwise it has to be one of DurableMode's.
  const proto::RemoteNegotiateSyncV1Result n = SyncNegotiation();
  if (any_mode ? n.Mode == proto::kSyncModeLegacy : !DurableMode(n.Mode)) {
    return ErrRemotePluginNotConfigured;
  }
  // An answer without a stream list describes a single stream, so both its ID and its epoch must
  // match. The namespace is not compared here.
  if (n.Streams.empty()) {
    if (stream_id != n.StreamID || stream_epoch != n.StreamEpoch) {
      return ErrRemotePluginNotConfigured;
    }
    return {};
  }
  // ID, epoch and, if given, namespace must match within the same descriptor. An old epoch is
  // refused even if the ID is right; a null namespace_id leaves the namespace open.
  for (const proto::RemoteStreamDescriptorV1& d : n.Streams) {
    if (d.StreamID == stream_id && d.StreamEpoch == stream_epoch &&
        (namespace_id == nullptr || d.NamespaceID == *namespace_id)) {
      return {};
    }
  }
  return ErrRemotePluginNotConfigured;
}

RelayStatusAnswer RemoteRunner::RelayStatus(const base::Context& ctx) {
  RelayStatusAnswer out;
  Lease p = TakeProxy();
  // Without a proxy the answer still carries the last known state along with the error. Here a
  // state that was never set reads as empty, not as "unknown".
  if (!p) {
    base::MutexLock lock(state_mu_);
    out.Record.ConnState = conn_state_.value_or("");
    out.Err = ErrRemotePluginReconnecting;
    return out;
  }
  auto got = p->Status(ctx);
  if (got) {
    out.Record = std::move(*got);
  } else {
    out.Err = got.error();
  }
  return out;
}

base::Result<base::RawJSON> RemoteRunner::Status(const base::Context& ctx) {
  RelayStatusAnswer a = RelayStatus(ctx);
  // This form has no room for a record beside an error, so the connection state that RelayStatus
  // filled in is lost.
  if (a.Err) return std::unexpected(a.Err);
  TV_ASSIGN_OR_RETURN(std::string json, base::EncodeJson(a.Record));
  return base::RawJSON{json};
}

base::Result<proto::RemoteFetchResult> RemoteRunner::Fetch(const base::Context& ctx,
                                                           const proto::RemoteFetchParams& q) {
  using R = base::Result<proto::RemoteFetchResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) {
    return p.Fetch(ctx, q.NamespaceID, q.BranchID, q.Since, q.Limit);
  });
}

base::Result<proto::RemoteFetchV2Result> RemoteRunner::FetchV2(
    const base::Context& ctx, const proto::RemoteFetchV2Params& q) {
  using R = base::Result<proto::RemoteFetchV2Result>;
  // The gate is passed before a lease is taken, so a plug-in lost in between shows up as the
  // reconnecting error and not as a refused stream.
  if (base::Error err = DurableGate(false, q.StreamID, q.StreamEpoch, nullptr)) return Fail<R>(err);
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.FetchV2(ctx, q); });
}

base::Result<proto::RemoteFetchParentV1Result> RemoteRunner::FetchParentV1(
    const base::Context& ctx, const proto::RemoteFetchParentV1Params& q) {
  using R = base::Result<proto::RemoteFetchParentV1Result>;
  // The request names a namespace, so the stream must also belong to it if the negotiation listed
  // streams.
  if (base::Error err = DurableGate(false, q.StreamID, q.StreamEpoch, &q.NamespaceID)) {
    return Fail<R>(err);
  }
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.FetchParentV1(ctx, q); });
}

base::Result<proto::RemoteAckV2Result> RemoteRunner::AckV2(const base::Context& ctx,
                                                           const proto::RemoteAckV2Params& q) {
  using R = base::Result<proto::RemoteAckV2Result>;
  if (base::Error err = DurableGate(false, q.StreamID, q.StreamEpoch, nullptr)) return Fail<R>(err);
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.AckV2(ctx, q); });
}

base::Result<proto::RemoteRequestCheckpointV1Result> RemoteRunner::RequestCheckpointV1(
    const base::Context& ctx, const proto::RemoteRequestCheckpointV1Params& q) {
  using R = base::Result<proto::RemoteRequestCheckpointV1Result>;
  // Passes any_mode, so a checkpoint can be asked for in modes that do not allow the durable
  // reads.
  if (base::Error err = DurableGate(true, q.StreamID, q.StreamEpoch, &q.NamespaceID)) {
    return Fail<R>(err);
  }
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.RequestCheckpointV1(ctx, q); });
}

base::Result<std::vector<proto::RemoteNamespaceManifest>> RemoteRunner::Enumerate(
    const base::Context& ctx, const proto::RemoteEnumerateParams& q) {
  using R = base::Result<std::vector<proto::RemoteNamespaceManifest>>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.Enumerate(ctx, q.NamespaceID); });
}

// Not entered in the run's set of followed namespaces. After a restart the new run subscribes what
// its negotiation names and does not repeat this call.
base::Error RemoteRunner::Subscribe(const base::Context& ctx, const std::string& ns) {
  return WithProxy<base::Error>([&](proxy::RemoteProxy& p) { return p.Subscribe(ctx, ns); });
}

base::Error RemoteRunner::Unsubscribe(const base::Context& ctx, const std::string& ns) {
  return WithProxy<base::Error>([&](proxy::RemoteProxy& p) { return p.Unsubscribe(ctx, ns); });
}

base::Result<std::vector<proto::RemoteDevice>> RemoteRunner::ListNamespaceDevices(
    const base::Context& ctx, const std::string& ns) {
  using R = base::Result<std::vector<proto::RemoteDevice>>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.ListNamespaceDevices(ctx, ns); });
}

base::Error RemoteRunner::RegisterWrapKey(const base::Context& ctx, std::vector<uint8_t> key) {
  // Moving the key out of the capture is sound because WithProxy runs the lambda at most once.
  // Without a proxy it is not run at all.
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.RegisterWrapKey(ctx, std::move(key)); });
}

base::Result<std::vector<proto::RemoteAccountDevice>> RemoteRunner::ListAccountDevices(
    const base::Context& ctx) {
  using R = base::Result<std::vector<proto::RemoteAccountDevice>>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.ListAccountDevices(ctx); });
}

base::Result<bool> RemoteRunner::PutNamespaceKey(const base::Context& ctx, const std::string& ns,
                                                 int64_t version,
                                                 std::vector<proto::RemoteWrappedKey> wrapped) {
  return WithProxy<base::Result<bool>>([&](proxy::RemoteProxy& p) {
    return p.PutNamespaceKey(ctx, ns, version, std::move(wrapped));
  });
}

base::Result<proto::RemoteGetNamespaceKeyResult> RemoteRunner::GetNamespaceKey(
    const base::Context& ctx, const std::string& ns, int64_t version) {
  using R = base::Result<proto::RemoteGetNamespaceKeyResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.GetNamespaceKey(ctx, ns, version); });
}

base::Error RemoteRunner::BroadcastNamespaceKey(const base::Context& ctx, const std::string& ns,
                                                int64_t version,
                                                std::vector<proto::RemoteWrappedKey> wrapped) {
  return WithProxy<base::Error>([&](proxy::RemoteProxy& p) {
    return p.BroadcastNamespaceKey(ctx, ns, version, std::move(wrapped));
  });
}

base::Result<proto::RemoteGetNamespaceRoleResult> RemoteRunner::GetNamespaceRole(
    const base::Context& ctx, const proto::RemoteGetNamespaceRoleParams& q) {
  using R = base::Result<proto::RemoteGetNamespaceRoleResult>;
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.GetNamespaceRole(ctx, q.NamespaceID); });
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteRunner::SecurityEpochPrepare(
    const base::Context& ctx, const proto::RemoteSecurityEpochPrepareParams& q) {
  using R = base::Result<proto::RemoteSecurityEpochStatusResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.SecurityEpochPrepare(ctx, q); });
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteRunner::SecurityEpochCommit(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& q) {
  using R = base::Result<proto::RemoteSecurityEpochStatusResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.SecurityEpochCommit(ctx, q); });
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteRunner::SecurityEpochActivate(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& q) {
  using R = base::Result<proto::RemoteSecurityEpochStatusResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.SecurityEpochActivate(ctx, q); });
}

base::Result<proto::RemoteSecurityEpochStatusResult> RemoteRunner::SecurityEpochStatus(
    const base::Context& ctx, const proto::RemoteSecurityEpochCommandParams& q) {
  using R = base::Result<proto::RemoteSecurityEpochStatusResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.SecurityEpochStatus(ctx, q); });
}

base::Error RemoteRunner::SubmitDeviceTransitionPlan(
    const base::Context& ctx, const proto::RemoteSubmitDeviceTransitionPlanParams& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.SubmitDeviceTransitionPlan(ctx, q); });
}

base::Result<proto::RemoteGetDeviceTransitionPlansResult> RemoteRunner::GetDeviceTransitionPlans(
    const base::Context& ctx, const proto::RemoteGetDeviceTransitionPlansParams& q) {
  using R = base::Result<proto::RemoteGetDeviceTransitionPlansResult>;
  // The return type is spelled out because the lambda leaves either with an error from the macro
  // or with a plain result, and both have to become R.
  return WithProxy<R>([&](proxy::RemoteProxy& p) -> R {
    TV_ASSIGN_OR_RETURN(auto objects, p.GetDeviceTransitionPlans(ctx, q.ScopeID, q.FromExclusive));
    proto::RemoteGetDeviceTransitionPlansResult r;
    r.Objects = std::move(objects);
    return r;
  });
}

// ---- trust calls ----

base::Result<daemon::RelayTrustAnchor> RemoteRunner::TrustAnchor(const base::Context& ctx) {
  using R = base::Result<proto::RemoteGetTrustAnchorResult>;
  // An anchor the relay does not have is a successful answer with Found false, which callers must
  // tell apart from a failed call. The account comes from the object's scope, and a found object
  // without a blob leaves Blob at its default.
  TV_ASSIGN_OR_RETURN(proto::RemoteGetTrustAnchorResult got,
                      WithProxy<R>([&](proxy::RemoteProxy& p) { return p.GetTrustAnchor(ctx); }));
  daemon::RelayTrustAnchor out;
  out.Found = got.Found;
  if (got.Found) {
    out.AccountID = std::move(got.Object.ScopeID);
    if (got.Object.Blob) out.Blob = std::move(*got.Object.Blob);
  }
  return out;
}

base::Result<proto::RemoteGetSignedRosterResult> RemoteRunner::GetSignedRoster(
    const base::Context& ctx, const std::string& scope_type, const std::string& scope_id,
    uint64_t epoch) {
  using R = base::Result<proto::RemoteGetSignedRosterResult>;
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.GetSignedRoster(ctx, scope_type, scope_id, epoch); });
}

base::Result<proto::RemoteSubmitJoinRequestV1Result> RemoteRunner::SubmitJoinRequest(
    const base::Context& ctx, const proto::RemoteSubmitJoinRequestV1Params& q) {
  using R = base::Result<proto::RemoteSubmitJoinRequestV1Result>;
  // Goes through the proxy's generic Call with a method name, as the other join-request calls do,
  // so the method constant and the parameter type have to match.
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.Call(ctx, proto::kRemoteSubmitJoinRequestV1, q); });
}

base::Result<proto::RemoteListJoinRequestsV1Result> RemoteRunner::ListJoinRequests(
    const base::Context& ctx) {
  using R = base::Result<proto::RemoteListJoinRequestsV1Result>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) {
    // The method takes no arguments, but the generic Call still needs a parameter object.
    return p.Call(ctx, proto::kRemoteListJoinRequestsV1, proto::EmptyParams{});
  });
}

base::Error RemoteRunner::SubmitJoinApproval(const base::Context& ctx,
                                             const proto::RemoteSubmitJoinApprovalV1Params& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.Call(ctx, proto::kRemoteSubmitJoinApprovalV1, q); });
}

base::Result<proto::RemoteSubmitTrustAnchorResult> RemoteRunner::SubmitTrustAnchor(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& q) {
  using R = base::Result<proto::RemoteSubmitTrustAnchorResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.SubmitTrustAnchor(ctx, q); });
}

base::Error RemoteRunner::SubmitAuthorityTransition(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.SubmitAuthorityTransition(ctx, q); });
}

base::Error RemoteRunner::SubmitRosterTransition(const base::Context& ctx,
                                                 const proto::RemoteSubmitSignedObjectParams& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.SubmitRosterTransition(ctx, q); });
}

base::Error RemoteRunner::SubmitAtomicAuthorityRosterTransition(
    const base::Context& ctx, const proto::RemoteSubmitSignedObjectParams& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.SubmitAtomicAuthorityRosterTransition(ctx, q); });
}

base::Error RemoteRunner::RegisterDeviceCredential(
    const base::Context& ctx, const proto::RemoteRegisterDeviceCredentialParams& q) {
  return WithProxy<base::Error>(
      [&](proxy::RemoteProxy& p) { return p.RegisterDeviceCredential(ctx, q); });
}

base::Result<proto::RemoteActivateSyncGenerationResult> RemoteRunner::ActivateSyncGeneration(
    const base::Context& ctx, std::vector<uint8_t> blob) {
  using R = base::Result<proto::RemoteActivateSyncGenerationResult>;
  // The blob is moved into the one call that is made; a caller that wants to try again needs a
  // copy of its own.
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.ActivateSyncGeneration(ctx, std::move(blob)); });
}

base::Result<proto::RemoteGetSyncGenerationStatusResult> RemoteRunner::GetSyncGenerationStatus(
    const base::Context& ctx, std::vector<uint8_t> blob) {
  using R = base::Result<proto::RemoteGetSyncGenerationStatusResult>;
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.GetSyncGenerationStatus(ctx, std::move(blob)); });
}

base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result>
RemoteRunner::ExchangeAuthorityEndorsementsV1(
    const base::Context& ctx, const proto::RemoteExchangeAuthorityEndorsementsV1Params& q) {
  using R = base::Result<proto::RemoteExchangeAuthorityEndorsementsV1Result>;
  return WithProxy<R>(
      [&](proxy::RemoteProxy& p) { return p.ExchangeAuthorityEndorsementsV1(ctx, q); });
}

// ---- envelope capabilities ----

base::Result<proto::RemoteEnvelopeCapsResult> RemoteRunner::EnvelopeCaps(const base::Context& ctx) {
  using R = base::Result<proto::RemoteEnvelopeCapsResult>;
  return WithProxy<R>([&](proxy::RemoteProxy& p) { return p.EnvelopeCaps(ctx); });
}

// Answers from a cache while it is fresh and otherwise asks the plug-in. caps_mu_ is not held
// during that call, so callers arriving together may each ask, and the last to finish sets the
// cache.
bool RemoteRunner::EnvelopeV3Enabled(const base::Context& ctx) {
  {
    base::MutexLock lock(caps_mu_);
    // caps_set_ keeps the first call from trusting the initial values of the other fields.
    if (caps_set_ && s_.Clock->Since(caps_at_) < caps_ttl_) return caps_enabled_;
  }
  auto [call_ctx, cancel] = base::WithTimeout(ctx, *s_.Clock, kEnvelopeCapsTimeout);
  auto caps = EnvelopeCaps(call_ctx);
  cancel();
  // A failed or timed-out query counts as not enabled, even if an earlier answer said otherwise.
  const bool enabled = caps.has_value() && caps->V3Enabled;
  base::MutexLock lock(caps_mu_);
  caps_set_ = true;
  // The lifetime is counted from the arrival of the answer, not from the start of the query. A
  // failure has a lifetime of its own, so repeated calls during an outage do not each wait for the
  // timeout.
  caps_at_ = s_.Clock->Now();
  caps_ttl_ = caps ? kEnvelopeCapsTTL : kEnvelopeCapsFailureTTL;
  caps_enabled_ = enabled;
  return enabled;
}

}  // namespace torvelin::remote::assembly
