#pragma once
// The concrete inbound durable stores behind the remote stack's store handles: the inbox under
// the state directory's inbox-v2, the cursor store under durable-cursors and the gap spool under
// durable-gaps. RemoteParts::NewDurableStores returns what NewInboundDurableStores makes; the
// runner and the inbound handlers reach the stores through the three accessors.

#include <string>

#include "internal/daemon/remote_stack.h"
#include "internal/inbound/cursor_store.h"
#include "internal/inbound/gap_store.h"
#include "internal/inbound/inbox.h"

namespace torvelin::daemon {

RemoteDurableStores NewInboundDurableStores(const std::string& inbox_dir,
                                            const std::string& cursors_dir,
                                            const std::string& gaps_dir);

// The store behind a handle that NewInboundDurableStores made; nullptr for any other handle.
inbound::InboundInbox* InboxOf(InboundInbox* handle);
inbound::DurableCursorStore* CursorStoreOf(DurableCursorStore* handle);
inbound::DurableGapStore* GapStoreOf(DurableGapStore* handle);

}  // namespace torvelin::daemon
