// Two engines on two stores, one account: what A forwards B imports and writes into its agents,
// once; B never sends A's events back.

#include "internal/sync/inbound_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sync/inbound_bridge_test_util.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/ids.h"

namespace torvelin::syncd {
namespace {

using remote::bridge::ImportOutcome;
using testutil::Device;
using torvelin::testing::TempDir;

TEST(RemoteInboundTest, EveryKindReachesTheOtherDevicesAgentsOnce) {
  TempDir tmp;
  const auto account = remote::wire::testutil::NewAccount({"dev-a", "dev-b"});
  Device a(tmp, "dev-a", account);
  Device b(tmp, "dev-b", account);
  ASSERT_TRUE(a.Engine && b.Engine);

  const std::string memory = tcf::NewID(), skill = tcf::NewID(), tool = tcf::NewID(),
                    chat = tcf::NewID();
  std::vector<remote::bridge::RemoteEvent> relay;
  auto carry = [&](std::vector<remote::bridge::RemoteEvent> events) {
    relay.insert(relay.end(), events.begin(), events.end());
  };
  carry(a.Change(tcf::kKindMemory, memory,
                 *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, "milk"})));
  carry(a.Change(tcf::kKindSkill, skill,
                 *tcf::EncodePayload(tcf::SkillPayload{tcf::kFormatSkillMD, "# Skill"})));
  carry(a.Change(tcf::kKindTool, tool,
                 *tcf::EncodePayload(tcf::ToolPayload{"mcp.json", R"({"command":"ls"})"})));
  carry(a.Change(tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Full({"hello"})}));
  carry(a.Change(tcf::kKindConversation, chat, base::RawJSON{tcf::testutil::Delta({"again"})}));
  ASSERT_EQ(relay.size(), 7u);  // three whole versions, two conversation events on both lanes

  std::vector<ImportOutcome> outcomes = b.Engine->ImportInboundResults(relay);
  EXPECT_EQ(outcomes, (std::vector<ImportOutcome>{
                          ImportOutcome::kApplied, ImportOutcome::kApplied, ImportOutcome::kApplied,
                          ImportOutcome::kApplied, ImportOutcome::kAlreadyPresent,
                          ImportOutcome::kApplied, ImportOutcome::kAlreadyPresent}));
  for (const std::string& id : {memory, skill, tool}) {
    EXPECT_EQ(b.Agent->Writes(id), 1) << id;
  }
  EXPECT_EQ(b.Agent->Writes(chat), 2);  // the first state and the delta, each once
  auto head = b.Store->LastEvent(tcf::kKindConversation, chat);
  ASSERT_TRUE(head && head->Found);
  EXPECT_EQ(head->Header.Provenance.DeviceID, "dev-a");

  // Delivered again: nothing new, nothing written (the first retained state is now behind the
  // local one and skipped as stale).
  outcomes = b.Engine->ImportInboundResults(relay);
  EXPECT_EQ(outcomes, (std::vector<ImportOutcome>{
                          ImportOutcome::kAlreadyPresent, ImportOutcome::kAlreadyPresent,
                          ImportOutcome::kAlreadyPresent, ImportOutcome::kAlreadyPresent,
                          ImportOutcome::kApplied, ImportOutcome::kAlreadyPresent,
                          ImportOutcome::kAlreadyPresent}));
  for (const std::string& id : {memory, skill, tool}) EXPECT_EQ(b.Agent->Writes(id), 1) << id;
  EXPECT_EQ(b.Agent->Writes(chat), 2);

  // B's forwarding drops A's echo.
  for (const std::string& id : {memory, skill, tool, chat}) {
    EXPECT_FALSE(b.Engine->ForwardCommitted(id)) << id;
  }
  EXPECT_EQ(b.Published.Count(), 0u);
  // The canonical-only import writes no agent.
  const std::string durable = tcf::NewID();
  auto sent = a.Change(tcf::kKindMemory, durable,
                       *tcf::EncodePayload(tcf::MemoryPayload{tcf::kFormatMarkdown, "later"}));
  EXPECT_EQ(b.Engine->ImportInboundCanonicalResults(sent),
            std::vector<ImportOutcome>{ImportOutcome::kApplied});
  EXPECT_EQ(b.Agent->Writes(durable), 0);
  b.Engine->MaterializeInboundArtifacts({durable, durable, ""});
  EXPECT_EQ(b.Agent->Writes(durable), 1);
}

}  // namespace
}  // namespace torvelin::syncd
