// The runner's side of sync observations (sync_observation.h): taking a sample, the inbound
// barrier and the delivery call.

#include "internal/remote/assembly/remote_runner.h"

namespace torvelin::remote::assembly {

namespace proxy = plugin::proxy;

// Returns a shared copy taken under observation_mu_, so a caller can go on using the queue after
// the lock is released, even if observations_ is replaced meanwhile.
std::shared_ptr<SyncObservationQueue> RemoteRunner::CurrentSyncObservationQueue() {
  base::MutexLock lock(observation_mu_);
  return observations_;
}

bool RemoteRunner::SignedSyncObservationReady() {
  base::MutexLock lock(proxy_mu_);
  return proxy_ != nullptr && sync_observation_signed_;
}

// False means the sample was not queued: the runner is stopped, no proxy with the signed flag is
// present, the values make no observation, or the queue is absent or refuses it. The flag may
// change once its lock is released, so SendSyncObservationV1 reads it again.
bool RemoteRunner::ObserveSyncV1Async(std::string_view metric, double value, std::string_view unit,
                                      std::string_view subject) {
  if (stopped_.load() || !SignedSyncObservationReady()) return false;
  auto observation =
      proto::NewRemoteSyncObservationV1(s_.ObservationSampleKey, metric, unit, subject, value);
  if (!observation) return false;
  std::shared_ptr<SyncObservationQueue> queue = CurrentSyncObservationQueue();
  return queue != nullptr && queue->Enqueue(*observation);
}

base::Result<bool> RemoteRunner::SendSyncObservationV1(
    const base::Context& ctx, const proto::RemoteSyncObservationV1Params& params) {
  TV_TRY(params.Validate());
  proxy::RemoteProxy* live = nullptr;
  bool signed_flag = false;
  {
    // The lease count, the proxy pointer and the flag are taken under one lock, so the flag
    // belongs to the proxy that is then called.
    base::MutexLock lock(proxy_mu_);
    if (proxy_ != nullptr) {
      ++leases_;
      live = proxy_;
      signed_flag = sync_observation_signed_;
    }
  }
  if (live == nullptr) return std::unexpected(ErrRemotePluginReconnecting);
  // Built before the flag check, so that the early return below also leaves the counted lease with
  // an owner.
  Lease p(this, live);
  if (!signed_flag) return std::unexpected(ErrRemotePluginNotConfigured);
  return p->ObserveSyncV1(ctx, params);
}

void RemoteRunner::BeginSyncObservationInboundBarrier() {
  if (auto q = CurrentSyncObservationQueue()) q->BeginInbound();
}

void RemoteRunner::EndSyncObservationInboundBarrier() {
  if (auto q = CurrentSyncObservationQueue()) q->EndInbound();
}

void RemoteRunner::ResetSyncObservationInboundBarrier() {
  if (auto q = CurrentSyncObservationQueue()) q->ResetInbound();
}

}  // namespace torvelin::remote::assembly
