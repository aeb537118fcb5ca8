#pragma once
// The remote stack's pull-side loops over the concrete runner: the pull driver (the runner as its
// relay client, the device keys' wrap public key, the engine's materialising import, the daemon
// log and the event bus) and the two sweeps that run only while the runner is connected (the
// engine's changed-head republish and retained backfill).

#include <memory>
#include <vector>

#include "internal/daemon/remote_stack.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/inbound/sync_driver.h"

namespace torvelin::remote::assembly {

// The runner as the pull driver's relay client.
class RunnerSyncClient final : public remote::inbound::RemoteSyncDriverClient {
 public:
  explicit RunnerSyncClient(RemoteRunner& runner) : runner_(runner) {}
  base::Result<proto::RemoteEnumerateResult> Enumerate(
      const base::Context& ctx, const proto::RemoteEnumerateParams& params) override;
  base::Result<proto::RemoteFetchResult> Fetch(const base::Context& ctx,
                                               const proto::RemoteFetchParams& params) override {
    return runner_.Fetch(ctx, params);
  }
  base::Error RegisterWrapKey(const base::Context& ctx, std::vector<uint8_t> key) override {
    return runner_.RegisterWrapKey(ctx, std::move(key));
  }
  uint64_t RestartCount() override { return runner_.RestartCount(); }
  base::Error Subscribe(const base::Context& ctx, const std::string& namespace_id) override {
    return runner_.Subscribe(ctx, namespace_id);
  }

 private:
  RemoteRunner& runner_;
};

// The three loops; none when deps name no runner of this package or no engine.
std::vector<std::shared_ptr<daemon::RemoteLoop>> NewRemoteSyncLoops(
    const daemon::RemoteSyncLoopDeps& deps);

}  // namespace torvelin::remote::assembly
