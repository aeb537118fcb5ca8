/*
 * Wraps the concrete inbound stores in handles the remote stack can own without knowing their
 * types, and unwraps them again. Each handle holds its store as a member, so the store lives as
 * long as the last shared pointer to the handle. The accessors use a checked cast and give a
 * borrowed pointer, which must not be used after the handle is gone.
 */
#include "internal/daemon/remote_durable_stores.h"

#include <memory>

namespace torvelin::daemon {
namespace {

class InboxHandle final : public InboundInbox {
 public:
  explicit InboxHandle(const std::string& dir) : Store(dir) {}
  remote::inboundstore::InboundInbox Store;
};

class CursorStoreHandle final : public DurableCursorStore {
 public:
  explicit CursorStoreHandle(const std::string& dir) : Store(dir) {}
  remote::inboundstore::DurableCursorStore Store;
};

class GapStoreHandle final : public DurableGapStore {
 public:
  explicit GapStoreHandle(const std::string& dir) : Store(dir) {}
  remote::inboundstore::DurableGapStore Store;
};

}  // namespace

RemoteDurableStores NewInboundDurableStores(const std::string& inbox_dir,
                                            const std::string& cursors_dir,
                                            const std::string& gaps_dir) {
  return RemoteDurableStores{std::make_shared<InboxHandle>(inbox_dir),
                             std::make_shared<CursorStoreHandle>(cursors_dir),
                             std::make_shared<GapStoreHandle>(gaps_dir)};
}

// A null handle gives nullptr as well, since dynamic_cast passes null through.
remote::inboundstore::InboundInbox* InboxOf(InboundInbox* handle) {
  auto* h = dynamic_cast<InboxHandle*>(handle);
  return h ? &h->Store : nullptr;
}

remote::inboundstore::DurableCursorStore* CursorStoreOf(DurableCursorStore* handle) {
  auto* h = dynamic_cast<CursorStoreHandle*>(handle);
  return h ? &h->Store : nullptr;
}

remote::inboundstore::DurableGapStore* GapStoreOf(DurableGapStore* handle) {
  auto* h = dynamic_cast<GapStoreHandle*>(handle);
  return h ? &h->Store : nullptr;
}

}  // namespace torvelin::daemon
