/*
 * Checks how an agent's session is merged back into the stored conversation it was written from.
 * The fixture seeds a conversation, Stamp builds the ThreadRef describing what the agent was
 * given, and Merge hands both, with the agent's events, to the code under test. The first test
 * walks a table of stamps and sessions and inspects the result, the event log, the artifact record
 * and the fold. The second covers a side branch, a missing branch and the revert check. Seeding
 * comes before stamping, because a stamp needs the conversation's ID.
 */
#include "internal/adapter/conversation_merge.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/tcf/core/branch_name.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/conversation_fold.h"
#include "internal/tcf/conversation/conversation_cache.h"

namespace torvelin::adapter {
namespace {

using namespace testutil;

class ConversationMergeTest : public StoreFixture {
 public:
  // A thread whose main holds events as one full state.
  std::string NewThread(const EventList& events) {
    // The new ID in the source path keeps threads apart: all rows of the table share one store, so
    // a fixed path would give several records the same origin.
    const std::string id = NewConversationRecord(*store_, root_ + "/origin-" + tcf::NewID());
    Append(id, tcf::kEventTypeCreate, events);
    return id;
  }

  void Append(const std::string& id, const char* type, const EventList& events,
              const std::string& branch = "") {
    // Building a std::string makes this a comparison of characters, not of pointers. A fork
    // carries no events of its own, so whatever the caller passes in events is dropped for it.
    const bool fork = std::string(type) == tcf::kEventTypeFork;
    AppendConversationEvent(*store_, id, type, fork ? base::RawJSON{} : FullPayload(events),
                            branch);
  }

  base::Result<ThreadMerge> Merge(const EventList& native, const ThreadRef& ref,
                                  std::string agent = "claude-code") {
    // The agent name travels in the provenance. It comes back as the event's SourceAgent and as
    // the key into the record's MaterializedBranchByAgent, which the table test checks.
    ProvenanceArgs prov = TestProvenance();
    prov.AgentName = std::move(agent);
    return MergeConversationByThreadRef(base::Background(), *store_, native,
                                        EncodeCanonicalConversationPayload, prov, ref);
  }
};

std::vector<tcf::TextTurn> TurnsOf(const EventList& events) { return VisibleTurnsOf(events).Turns; }

// Describes written as the state last given to the agent: the count and the hash are both taken
// from its visible turns, not its raw events. Session() has six events but stamps as 4 turns. The
// branch is stored as given, so a test can pass a spelling the merge must normalise or refuse.
ThreadRef Stamp(const std::string& id, const EventList& written, std::string branch = "") {
  ThreadRef ref;
  ref.ArtifactID = id;
  ref.BranchID = std::move(branch);
  ref.MaterializedTurnCount = static_cast<int>(TurnsOf(written).size());
  ref.MaterializedTurnsHash = ConversationTurnsHash(TurnsOf(written));
  return ref;
}

TEST_F(ConversationMergeTest, EdgeCases) {
  const EventList thread = Session();  // 4 visible turns
  const EventList more = {U("Can you also update the docs?", 30), A("Done: README updated.", 31)};
  const EventList six = Concat(thread, more);
  // Echoes at the edges: canonical has an extra a1 before u0 and a second a3 at the end, 6 events
  // against the native 4. Timestamps are equal, so the lists differ just in the repeated events.
  const EventList echo_native = {U("u0", 0), A("a1", 0), U("u2", 0), A("a3", 0)};
  const EventList edge_canonical = {A("a1", 0), U("u0", 0), A("a1", 0),
                                    U("u2", 0), A("a3", 0), A("a3", 0)};
  // Here the echo sits in the middle: a1 stands twice in a row with the same second, 5 events
  // against the native 4.
  const EventList adj_canonical = {U("u0", 1), A("a1", 2), A("a1", 2), U("u2", 3), A("a3", 4)};
  const EventList adj_native = {U("u0", 1), A("a1", 2), U("u2", 3), A("a3", 4)};

  // The possible outcomes. kNotHandled and kNothing both leave the log unchanged, but kNothing
  // still reports Handled. kDelta and kFull each expect one new event and differ in the payload
  // format.
  enum Want { kNotHandled, kNothing, kError, kDelta, kFull };
  struct Case {
    const char* Name;
    EventList Canonical;
    EventList Native;
    // A function rather than a value, because the conversation ID exists only once the loop has
    // seeded the row's thread.
    std::function<ThreadRef(const std::string& id)> Ref;
    Want Expect;
    size_t Events = 0;  // events in the appended payload
    const char* Agent = "claude-code";
    // Null stands for an event without tags.
    const char* Tag = nullptr;
  };
  const Case cases[] = {
      {"untouched session still hashes to its stamp", thread, thread,
       [&](const std::string& id) { return Stamp(id, thread); }, kNothing},
      {"no stamp", thread, six, [](const std::string&) { return ThreadRef{}; }, kNotHandled},
      {"a thread this store does not have", thread, six,
       [&](const std::string&) { return Stamp(tcf::NewID(), thread); }, kNotHandled},
      {"an invalid branch name", thread, six,
       [&](const std::string& id) { return Stamp(id, thread, "!!!"); }, kError},
      {"two new turns behind the thread", thread, six,
       [&](const std::string& id) { return Stamp(id, thread); }, kDelta, 2},
      {"only turns the thread already has", thread,
       Concat(thread, {U(thread[0].Content[0].Text, 40)}),
       [&](const std::string& id) { return Stamp(id, thread); }, kNothing},
      {"fewer turns without a proof",
       thread,
       {thread[0], thread[1], thread[2], thread[3]},
       [&](const std::string& id) { return Stamp(id, thread); },
       kNothing},
      // Written at 4 turns; the thread reached 6; the agent continued the session with a new turn.
      {"stale continuation", six, Concat(thread, {U("Meanwhile: what about tests?", 50)}),
       [&](const std::string& id) { return Stamp(id, thread); }, kDelta, 1},
      {"stale continuation without a matching stamp", six,
       Concat(thread, {U("Meanwhile: what about tests?", 50)}),
       [&](const std::string& id) {
         // The count says 4 turns but the hash covers 6, so the stamp does not prove what the
         // agent started from. The same session with a matching stamp is a delta of 1 event; here
         // nothing may be appended.
         ThreadRef r = Stamp(id, thread);
         r.MaterializedTurnsHash = ConversationTurnsHash(TurnsOf(six));
         return r;
       },
       kNothing},
      {"proven edge echoes of a generated snapshot", edge_canonical, echo_native,
       [&](const std::string& id) {
         // The stamp matches the native events, not the stored ones, and GeneratedSnapshot marks
         // it as such. With both, the merge may replace 6 stored events by the 4 native ones.
         ThreadRef r = Stamp(id, echo_native);
         r.GeneratedSnapshot = true;
         return r;
       },
       kFull, 4},
      {"proven adjacent assistant echo", adj_canonical, adj_native,
       [&](const std::string& id) {
         // Count and hash are narrowed to the first two turns, u0 and a1, while
         // SanitizedLegacyTurns holds all four. Together with the two flags this lets the merge
         // drop the doubled a1 and tag the event as a repair.
         ThreadRef r = Stamp(id, adj_native);
         r.MaterializedTurnCount = 2;
         // The span views a temporary vector, which lives until the end of this full expression,
         // so the hash must be computed within the same statement.
         r.MaterializedTurnsHash = ConversationTurnsHash(
             std::span<const tcf::TextTurn>(TurnsOf(adj_native)).subspan(0, 2));
         r.AuthenticatedGeneratedPath = true;
         r.SanitizedPortableProjection = true;
         r.SanitizedLegacyTurns = TurnsOf(adj_native);
         return r;
       },
       kFull, 4, "codex", kTagLegacyAdjacentAssistantEchoRepair},
      {"unproven adjacent echo cleanup", adj_canonical, adj_native,
       [&](const std::string& id) {
         // The same two-turn stamp as in the row before, but without the flags and the sanitised
         // turns: the echo then stays in the log.
         return Stamp(id, {adj_native[0], adj_native[1]});
       },
       kNothing, 0, "codex"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    const std::string id = NewThread(tc.Canonical);
    // Counted after seeding, so the later comparisons measure just what the merge appended.
    const size_t before = Events(tcf::kKindConversation, id).size();
    auto merged = Merge(tc.Native, tc.Ref(id), tc.Agent);
    if (tc.Expect == kError) {
      EXPECT_FALSE(merged.has_value());
      continue;
    }
    ASSERT_TRUE(merged.has_value()) << merged.error().Message();
    // Handled is false for kNotHandled alone; a merge that finds nothing to add still counts as
    // handled.
    EXPECT_EQ(merged->Handled, tc.Expect != kNotHandled);
    auto log = Events(tcf::kKindConversation, id);
    if (tc.Expect == kNotHandled || tc.Expect == kNothing) {
      EXPECT_TRUE(merged->IDs.empty());
      EXPECT_EQ(log.size(), before);
      continue;
    }
    ASSERT_EQ(merged->IDs, std::vector<std::string>{id});
    // Exactly one event per merge, which also makes log.back() the event to inspect.
    ASSERT_EQ(log.size(), before + 1);
    const tcf::Event& ev = log.back();
    EXPECT_EQ(ev.Type, "update");
    EXPECT_EQ(ev.Branch, "main");
    EXPECT_EQ(ev.Provenance.SourceAgent, tc.Agent);
    EXPECT_EQ(ev.EventTags, tc.Tag ? std::vector<std::string>{tc.Tag} : std::vector<std::string>{});
    auto payload = tcf::DecodeConversationPayload(ev);
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(payload->Format,
              tc.Expect == kDelta ? tcf::kFormatConversationDeltaV1 : tcf::kFormatConversationV1);
    // For a delta this counts the new events alone: "two new turns" gives 2 although the thread
    // then holds 6 turns. For a full state it counts the whole conversation.
    EXPECT_EQ(payload->Events.size(), tc.Events);
    auto record = store_->ReadArtifact(tcf::kKindConversation, id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->MaterializedBranchByAgent[tc.Agent], "main");
    // The primed fold and a fold from the log agree.
    tcf::Store fresh(store_->Root());
    auto cached = tcf::MaterializedConversationPayloadFromStore(*store_, id);
    auto folded = tcf::MaterializedConversationPayloadFromStore(fresh, id);
    ASSERT_TRUE(cached.has_value() && folded.has_value());
    EXPECT_TRUE(ConversationEventsEqual(cached->Payload.Events, folded->Payload.Events));
  }
}

TEST_F(ConversationMergeTest, SideBranchAndRevert) {
  const EventList thread = Session();
  const std::string id = NewThread(thread);
  const EventList feature = Concat(thread, {U("Try the other approach", 20)});
  // The fork must come first: the update below is parented on the head of "feature", which the
  // fork creates from main's head.
  Append(id, tcf::kEventTypeFork, {}, "feature");
  Append(id, tcf::kEventTypeUpdate, feature, "feature");

  // A session written from "Feature" (normalised to "feature") and continued in the agent.
  auto merged = Merge(Concat(feature, {A("Switched to the other approach.", 21)}),
                      Stamp(id, feature, "Feature"));
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_TRUE(merged->Handled);
  auto log = Events(tcf::kKindConversation, id);
  EXPECT_EQ(log.back().Branch, "feature");
  // The continuation went to the side branch, so main must still project to the original session.
  tcf::BranchConversation main =
      tcf::ProjectConversationPayloadForBranch(*store_, id, "main", tcf::BranchProjectionOpts{});
  EXPECT_TRUE(ConversationEventsEqual(main.Payload.Events, thread));

  // A stamp naming a branch that does not exist is handled with the store's error.
  auto missing = Merge(feature, Stamp(id, thread, "nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), tcf::ErrBranchNotFound));

  const auto ht = TurnsOf(thread);
  ThreadRef ref = Stamp(id, thread);
  // Three of the four stamped turns: taking this session over would lose the last one.
  EXPECT_TRUE(WouldRevertThreadRef(*store_, std::span(ht).subspan(0, 3), ref));
  auto grown = ht;
  grown.push_back({"user", "a new question"});
  // Four known turns plus one the thread lacks is a continuation, not a revert.
  EXPECT_FALSE(WouldRevertThreadRef(*store_, grown, ref));
  auto replayed = ht;
  replayed.push_back(ht[0]);
  // Five turns, more than the stamp's 4, yet the fifth repeats the first question. The length
  // alone therefore does not decide; the session must bring something new.
  EXPECT_TRUE(WouldRevertThreadRef(*store_, replayed, ref));
  EXPECT_FALSE(WouldRevertThreadRef(*store_, grown, ThreadRef{}));

  // MergeConversationByThread: a bare thread ID on main; none is not handled.
  auto bare = MergeConversationByThread(base::Background(), *store_, "", thread,
                                        EncodeCanonicalConversationPayload, TestProvenance());
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Handled);
}

}  // namespace
}  // namespace torvelin::adapter
