#pragma once
// The inbound handlers the remote parts set on the runner. The legacy pushed batch
// ("remote.inbound") is imported by the sync engine with the agents written at once; its outcomes
// are not reported back (the legacy call has no acknowledgement of its own).

#include <vector>

#include "internal/plugin/proxy/remote_proxy.h"
#include "internal/sync/orchestrator.h"

namespace torvelin::remoteparts {

// The handler of the legacy pushed batch: every event imported by engine, in order.
plugin::proxy::InboundHandler LegacyInboundHandler(syncd::Orchestrator& engine);

}  // namespace torvelin::remoteparts
