#include "internal/remote/bridge/retained_state.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/remote/wire/envelope_test_util.h"
#include "internal/remote/wire/envelope_v2.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_cache.h"
#include "internal/tcf/conversation/conversation_test_util.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::remote::bridge {
namespace {

using tcf::Event;
using tcf::testutil::Delta;
using tcf::testutil::Full;

class RetainedStateTest : public tcf::testutil::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    id_ = MakeArtifact(tcf::kKindConversation);
  }

  // Appends an event of type after the head of branch ("" = main) and returns it as stored.
  Event Add(std::string_view type, std::string payload, std::string branch = "") {
    Event ev = tcf::testutil::NewEvent(id_, type, heads_[branch], branch, ++seq_);
    ev.Provenance.DeviceID = "dev-a";
    ev.Payload = payload.empty() ? base::RawJSON{} : base::RawJSON{std::move(payload)};
    return Append(std::move(ev), branch);
  }
  // Opens branch with a fork from main's head.
  Event Fork(const std::string& branch) {
    Event ev = tcf::testutil::NewEvent(id_, tcf::kEventTypeFork, heads_[""], branch, ++seq_);
    ev.Provenance.DeviceID = "dev-a";
    ev.ForkOriginAgent = "codex";
    return Append(std::move(ev), branch);
  }
  Event Append(Event ev, const std::string& branch) {
    ev.Hash = tcf::testutil::HashOf(ev);
    base::Error err = GetStore().AppendEvent(tcf::kKindConversation, ev);
    EXPECT_FALSE(err) << err.Message();
    heads_[branch] = ev.Hash;
    return ev;
  }

  base::Result<RetainedConversation> Retained(const Event& ev) {
    return RetainedConversationEvent(GetStore(), Record(tcf::kKindConversation, id_), ev);
  }

  // The state a full read of the branch folds to, encoded.
  std::string BranchState(std::string_view branch) {
    auto view = tcf::MaterializedConversationPayloadForBranch(GetStore(), id_, branch);
    EXPECT_TRUE(view.OK) << view.Err.Message();
    return view.Payload.Bytes;
  }

  std::string id_;
  std::map<std::string, std::string> heads_;
  int64_t seq_ = 0;
};

// The retained event is the committed event with the full state in place of its delta, aligned
// to it and hashed again; sealed for the retained lane and opened by another device, it carries
// exactly that.
TEST_F(RetainedStateTest, MainBranchStateAlignedToTheCommittedEvent) {
  Add(tcf::kEventTypeCreate, Full({"one", "two"}));
  const Event committed = Add(tcf::kEventTypeUpdate, Delta({"three"}));

  auto got = Retained(committed);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->OK);
  const Event& r = got->Event;
  auto head = tcf::MaterializedConversationHeadFromStore(GetStore(), id_);
  ASSERT_TRUE(head && head->Found);
  EXPECT_EQ(r.Payload.Bytes, tcf::EncodePayload(head->Payload)->Bytes);
  EXPECT_EQ(head->Payload.Events.size(), 3u);
  EXPECT_EQ(r.AlignedHead, committed.Hash);
  EXPECT_EQ(r.AlignedEventID, committed.EventID);
  EXPECT_EQ(r.Hash, *tcf::ComputeHash(r));
  EXPECT_NE(r.Hash, committed.Hash);
  EXPECT_EQ(r.EventID, committed.EventID);
  EXPECT_EQ(r.Type, committed.Type);
  EXPECT_EQ(r.ParentHash, committed.ParentHash);
  EXPECT_EQ(r.Branch, committed.Branch);
  EXPECT_TRUE(r.Timestamp.Equal(committed.Timestamp));
  EXPECT_EQ(r.Provenance, committed.Provenance);

  using namespace remote::wire::testutil;
  const Account account = NewAccount({"dev-a", "dev-b"});
  remote::wire::EventHeaderV2 header = remote::wire::NewEventHeaderV2(
      tcf::kKindConversation, "", committed.EventID + "-r-2db7df59", remote::wire::kLaneRetained, 2,
      r, account.Roster, account.Barrier);
  header.TreeHeadDigest = account.TreeHead;
  auto sealed = remote::wire::SealEnvelopeV2(tcf::kScopeGlobal, nullptr, nullptr, r, header,
                                             account.Roster, account.Sender());
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  auto opened = remote::wire::OpenEnvelopeV2(*sealed, "dev-b", nullptr, account.Roster,
                                             account.Device("dev-b").WrapPrivate, nullptr);
  ASSERT_FALSE(opened.Err) << opened.Err.Message();
  EXPECT_EQ(opened.Body.Event.AlignedHead, committed.Hash);
  EXPECT_EQ(opened.Body.Event.Hash, r.Hash);
  auto state = tcf::DecodeConversationPayload(opened.Body.Event);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*base::EncodeJson(state->Events), *base::EncodeJson(head->Payload.Events));
}

TEST_F(RetainedStateTest, MainBranchWithoutState) {
  struct Case {
    const char* Name;
    std::vector<std::string> Types;  // appended in order on main
    bool Redacted;
  };
  const std::vector<Case> cases = {
      {"ends in a redaction", {tcf::kEventTypeCreate, tcf::kEventTypeRedaction}, true},
      // A fork is no state-bearing event: the redaction before it still decides.
      {"a redaction, then a fork", {tcf::kEventTypeCreate, tcf::kEventTypeRedaction, "fork"}, true},
      {"no events", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    id_ = MakeArtifact(tcf::kKindConversation);
    heads_.clear();
    Event last;
    for (const std::string& type : c.Types) {
      if (type == "fork") {
        last = Fork("side");
        last.Branch.clear();  // asked for main
      } else {
        last = Add(type, type == tcf::kEventTypeRedaction ? "" : Full({"secret"}));
      }
    }
    last.ArtifactID = id_;
    auto got = Retained(last);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_FALSE(got->OK);
    EXPECT_EQ(got->Redacted, c.Redacted);
  }
}

TEST_F(RetainedStateTest, SideBranches) {
  Add(tcf::kEventTypeCreate, Full({"one"}));
  Fork("try-b");
  const Event on_b = Add(tcf::kEventTypeUpdate, Full({"one", "b two"}), "try-b");
  Add(tcf::kEventTypeUpdate, Delta({"main two"}));

  // The branch's own state, not main's.
  auto got = Retained(on_b);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->OK);
  EXPECT_EQ(got->Event.Payload.Bytes, BranchState("try-b"));
  EXPECT_NE(got->Event.Payload.Bytes, BranchState("main"));
  EXPECT_EQ(got->Event.AlignedHead, on_b.Hash);

  // A name the store cannot normalise is main.
  Event odd = on_b;
  odd.Branch = "///";
  got = Retained(odd);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Event.Payload.Bytes, BranchState("main"));

  // A branch whose view ends in a redaction is a clear.
  const Event redacted = Add(tcf::kEventTypeRedaction, "", "try-b");
  got = Retained(redacted);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->OK);
  EXPECT_TRUE(got->Redacted);

  // A branch the log does not hold is the store's error.
  Event unknown = on_b;
  unknown.Branch = "never-made";
  got = Retained(unknown);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), tcf::ErrBranchNotFound)) << got.error().Message();
}

}  // namespace
}  // namespace torvelin::remote::bridge
