/*
 * Checks that the handles unwrap to working stores in the given folders and that a foreign handle
 * unwraps to nothing.
 */
#include "internal/daemon/remote_durable_stores.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

TEST(RemoteDurableStores, HandlesLeadToStoresInTheirFolders) {
  torvelin::testing::TempDir tmp;
  RemoteDurableStores s = NewInboundDurableStores(tmp.Join("inbox-v2"), tmp.Join("durable-cursors"),
                                                  tmp.Join("durable-gaps"));
  ASSERT_NE(InboxOf(s.Inbox.get()), nullptr);
  ASSERT_NE(CursorStoreOf(s.Cursors.get()), nullptr);
  ASSERT_NE(GapStoreOf(s.Gaps.get()), nullptr);
  EXPECT_EQ(InboxOf(s.Inbox.get())->Root(), tmp.Join("inbox-v2"));
  EXPECT_EQ(GapStoreOf(s.Gaps.get())->Root(), tmp.Join("durable-gaps"));
  auto* cursors = CursorStoreOf(s.Cursors.get());
  const remote::inboundstore::DurableCursorKey key{"device-a", "stream-1", "epoch-1"};
  // Expecting nullopt says that the key has no cursor yet, so this first swap creates it and Load
  // then reads revision 1.
  ASSERT_TRUE(cursors->CompareAndSwap(key, std::nullopt, {"c1", base::Sha256Hex("c1"), 1, 0}));
  EXPECT_EQ(cursors->Load(key)->Revision, 1u);
  // A plain base object is no InboxHandle, so the checked cast fails instead of giving a wrong
  // pointer.
  InboundInbox foreign;
  EXPECT_EQ(InboxOf(&foreign), nullptr);
}

}  // namespace
}  // namespace torvelin::daemon
