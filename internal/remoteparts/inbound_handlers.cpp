/*
 * Converts each pushed wire event, in order, and hands the whole batch to the sync engine in one
 * call.
 */
#include "internal/remoteparts/inbound_handlers.h"

#include <utility>

#include "internal/remotesync/wire_event.h"

namespace torvelin::remoteparts {

plugin::proxy::InboundHandler LegacyInboundHandler(syncd::Orchestrator& engine) {
  // The handler holds a reference, so engine must outlive it.
  return [&engine](std::vector<plugin::proto::RemoteEvent> events) {
    std::vector<remotesync::RemoteEvent> batch;
    batch.reserve(events.size());
    for (const auto& e : events) batch.push_back(remotesync::InboundEventFromWire(e));
    engine.ImportInbound(batch);
  };
}

}  // namespace torvelin::remoteparts
