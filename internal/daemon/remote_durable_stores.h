#pragma once
// The concrete inbound durable stores behind the remote stack's store handles: the inbox under
// the state directory's inbox-v2, the cursor store under durable-cursors and the gap spool under
// durable-gaps. RemoteParts::NewDurableStores returns what NewInboundDurableStores makes; the
// runner and the inbound handlers reach the stores through the three accessors.

#include <string>

#include "internal/daemon/remote_stack.h"
#include "internal/remote/inboundstore/cursor_store.h"
#include "internal/remote/inboundstore/gap_store.h"
#include "internal/remote/inboundstore/inbox.h"

namespace torvelin::daemon {

RemoteDurableStores NewInboundDurableStores(const std::string& inbox_dir,
                                            const std::string& cursors_dir,
                                            const std::string& gaps_dir);

// The store behind a handle that NewInboundDurableStores made; nullptr for any other handle.
remote::inboundstore::InboundInbox* InboxOf(InboundInbox* handle);
remote::inboundstore::DurableCursorStore* CursorStoreOf(DurableCursorStore* handle);
remote::inboundstore::DurableGapStore* GapStoreOf(DurableGapStore* handle);

}  // namespace torvelin::daemon
