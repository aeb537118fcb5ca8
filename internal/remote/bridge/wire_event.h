#pragma once
// The relay's event record (the plug-in's RemoteEvent) as the inbound import reads it.

#include "internal/plugin/proto/remote_messages.h"
#include "internal/remote/bridge/providers.h"

namespace torvelin::remote::bridge {

// Every field copied; the envelope is its JSON text as received (empty when the record carries
// none).
RemoteEvent InboundEventFromWire(const plugin::proto::RemoteEvent& event);

}  // namespace torvelin::remote::bridge
