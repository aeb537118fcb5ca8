#pragma once
// The inbound handlers the remote parts set on the runner, built once per daemon run over the
// daemon's held values: the pending gate, the security-epoch coordinator, the inbox, cursor and gap
// stores, the sync engine, the runner and the one durable inbound lock. One admission gate and one
// restart repair live in the handlers; the v2 and finalize handlers share the lock.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/daemon/remote_stack.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/inbound/delivery_handler.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::remote::assembly {

// The sync engine's import, evidence and finalisation as the handlers call them.
remote::inbound::InboundEngineCalls InboundEngineCallsOf(syncd::Orchestrator& engine);

// Builds the handlers over deps and sets the runner's OnInbound, OnInboundV2 and
// OnInboundFinalizeV1 to them; the handlers stay with the runner. A missing engine leaves the
// runner's handlers unset (the proxy answers "handler-unavailable"). after_step observes the
// handler's steps (tests); unset in the daemon.
std::shared_ptr<remote::inbound::InboundHandlers> InstallInboundHandlers(
    RemoteRunner& runner, const daemon::RemoteInboundDeps& deps,
    std::function<void(std::string_view step)> after_step = nullptr);

}  // namespace torvelin::remote::assembly
