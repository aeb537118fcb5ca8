/*
 * Turns the concrete runner and the engine into loops the daemon can run. NewRemoteSyncLoops
 * checks its dependencies, builds the driver's callbacks and wraps each inbound routine in an
 * FnLoop, which hands the serve context straight on. The closures hold raw pointers to the runner,
 * engine, logger, keys and bus, so those objects must outlive the returned loops; the relay client
 * alone is owned by them.
 */
#include "internal/remote/assembly/sync_loops.h"

#include <utility>

namespace torvelin::remote::assembly {
namespace {

// A loop the serve loop runs: fn over the serve context.
class FnLoop final : public daemon::RemoteLoop {
 public:
  explicit FnLoop(std::function<void(const base::Context&)> fn) : fn_(std::move(fn)) {}
  void Run(const base::Context& ctx) override { fn_(ctx); }

 private:
  std::function<void(const base::Context&)> fn_;
};

// Sweeps report failure inside the outcome, so a set Err wins and Count is dropped.
base::Result<int64_t> SweepResult(const remote::bridge::SweepOutcome& out) {
  if (out.Err) return std::unexpected(out.Err);
  return out.Count;
}

}  // namespace

base::Result<proto::RemoteEnumerateResult> RunnerSyncClient::Enumerate(
    const base::Context& ctx, const proto::RemoteEnumerateParams& params) {
  auto listed = runner_.Enumerate(ctx, params);
  if (!listed) return std::unexpected(listed.error());
  proto::RemoteEnumerateResult r;
  r.Namespaces = std::move(*listed);
  return r;
}

std::vector<std::shared_ptr<daemon::RemoteLoop>> NewRemoteSyncLoops(
    const daemon::RemoteSyncLoopDeps& deps) {
  // The cast gives null both for an absent runner and for one of another class, so the single test
  // below covers both.
  auto* runner = dynamic_cast<RemoteRunner*>(deps.Runner);
  syncd::Orchestrator* engine = deps.Engine;
  if (runner == nullptr || engine == nullptr) return {};
  base::Logger* log = deps.Logger != nullptr ? deps.Logger : &base::DiscardLogger();
  syncd::DeviceKeyProvider* keys = deps.DeviceKeys;
  syncd::EventPublisher* bus = deps.Events;
  auto client = std::make_shared<RunnerSyncClient>(*runner);

  remote::inbound::RemoteSyncDriverDeps driver;
  // The driver keeps a bare pointer; the first loop also captures the shared client, which keeps
  // it alive as long as that loop.
  driver.Client = client.get();
  driver.WrapPublicKey = [keys]() -> base::Result<std::vector<uint8_t>> {
    // Missing keys fail the call, not the construction, so the loops are still built.
    if (keys == nullptr) return std::unexpected(base::NewError("remote: no device key provider"));
    return keys->Public();
  };
  driver.Import = [engine](const std::vector<remote::bridge::RemoteEvent>& events) {
    return engine->ImportInboundResults(events);
  };
  driver.Logger = log;
  if (bus != nullptr) {
    driver.Publish = [bus](const std::string& topic, const base::JsonValue& body) {
      bus->Publish(topic, body);
    };
  }
  auto state = [runner] { return runner->ConnState(); };
  return {
      std::make_shared<FnLoop>([client, driver](const base::Context& ctx) {
        remote::inbound::RunRemoteSyncDriver(ctx, driver);
      }),
      std::make_shared<FnLoop>([state, engine, log](const base::Context& ctx) {
        remote::inbound::RunRemoteChangedHeadRepublisher(
            ctx, state,
            [engine](const base::Context& c) {
              return SweepResult(engine->RepublishLocalRemoteHeads(c));
            },
            *log);
      }),
      std::make_shared<FnLoop>([state, engine, log](const base::Context& ctx) {
        remote::inbound::RunRemoteRetainedBackfillTicker(
            ctx, state,
            [engine](const base::Context& c) {
              return SweepResult(engine->BackfillLocalRemoteHeads(c));
            },
            *log);
      }),
  };
}

}  // namespace torvelin::remote::assembly
