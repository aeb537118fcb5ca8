/*
 * Drives the branch endpoints through their HTTP handler against a real store in a temporary
 * directory, then compares the answers with the event log, the journal and the conversation
 * record. The fixture seeds one conversation with three events, and the tests cover the normal
 * flow, refusals, an engine that cannot write, and a missing store. The last test calls the
 * accessor directly from one thread while another appends to the same conversation, then checks
 * the record file against the log.
 */
#include "internal/daemon/conversation_branches_web.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/paths.h"
#include "internal/daemon/web_store_fixture_test_util.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "internal/web/api/handler_test_util.h"

namespace torvelin::daemon {
namespace {

using testutil::Turns;
using web::api::testutil::Answer;
using web::api::testutil::Do;
using web::api::testutil::Str;

// The accessor keeps a reference to deps_, not a copy, so a test can change Store or Orch after
// construction and the next request sees it. Orch is not set here, so a fork or checkout answers
// with the "not wired" warning unless a test supplies an engine.
class BranchesWebTest : public ::testing::Test {
 protected:
  BranchesWebTest() {
    deps_.Store = &ws_.Store;
    conv_ = ws_.Record(tcf::kKindConversation, 1, "Fix the login", "", 0);
    ws_.Write(conv_);
    // The first event creates the conversation and the other two update it. The middle one has no
    // source agent, which gives the tests a fork point of unknown origin.
    for (int i = 0; i < 3; ++i) {
      events_.push_back(ws_.Append(tcf::kKindConversation, conv_,
                                   i == 0 ? tcf::kEventTypeCreate : tcf::kEventTypeUpdate, i + 1,
                                   "dev-1", i == 1 ? "" : "claude-code",
                                   Turns({{"user", "turn " + std::to_string(i)}})));
    }
    id_ = conv_.ArtifactID;
  }

  // An empty id stands for the fixture's conversation. Any other is put into the path unescaped,
  // so a case can send "..%2Fmemories" just as a client would.
  Answer Fork(const std::string& body, const std::string& id = "") {
    return Do(handler_, "POST", "/api/conversations/" + (id.empty() ? id_ : id) + "/fork", body);
  }
  Answer Checkout(const std::string& body, const std::string& id = "") {
    return Do(handler_, "POST", "/api/conversations/" + (id.empty() ? id_ : id) + "/checkout",
              body);
  }
  // VerifyChain returns an error when the chain is broken, so each look at the log also checks its
  // hashes.
  std::vector<tcf::Event> Log() {
    auto events = ws_.Store.ReadEvents(tcf::kKindConversation, id_);
    EXPECT_TRUE(events.has_value());
    std::vector<tcf::Event> log = events.value_or(std::vector<tcf::Event>{});
    EXPECT_FALSE(tcf::VerifyChain(log));
    return log;
  }
  // A journal that does not exist yet reads as empty, so it can be compared before and after like
  // any other.
  std::string Journal() {
    const std::string path = ws_.Tmp.Join("logs/branch-ops.jsonl");
    return std::filesystem::exists(path) ? torvelin::testing::ReadFileOrDie(path) : "";
  }

  testutil::WebStore ws_;
  WebAPIDeps deps_;
  tcf::Artifact conv_;
  std::vector<tcf::Event> events_;
  std::string id_;
  // Built before the constructor body sets deps_.Store; this works only because the accessor holds
  // a reference. deps_ must stay declared above the handler.
  web::api::ConversationBranchesHandler handler_{
      std::make_shared<ConversationBranchesWebAccessor>(deps_)};
};

// Runs one conversation through the whole flow, each step building on the last: two forks, a
// checkout to a fork and back to main, then a listing that must show the result of them all.
TEST_F(BranchesWebTest, ListForkAndCheckout) {
  Answer list = Do(handler_, "GET", "/api/conversations/" + id_ + "/branches");
  ASSERT_EQ(list.Status, 200) << list.Body;
  // The three seeded events name no branch and so count as one branch, main.
  ASSERT_EQ(list.JSON.Find("branches")->Items().size(), 1u) << list.Body;
  EXPECT_NE(list.Body.find(R"("name":"main")"), std::string::npos);
  EXPECT_NE(list.Body.find(R"("eventCount":3,"materializedAgents":[])"), std::string::npos)
      << list.Body;

  // A fork at an event whose agent is unknown, without a branch name, by the event's ID.
  Answer fork = Fork(R"({"fromEventId":")" + events_[1].EventID +
                     R"(","targetAgent":"codex","rationale":"  try cookies  ","extra":1})");
  ASSERT_EQ(fork.Status, 200) << fork.Body;
  // The default name: the first eight characters of the fork point's hash, then the target agent.
  const std::string branch = events_[1].Hash.substr(0, 8) + "-codex";
  // The whole body is compared, so field order, the final newline and the absence of a path are
  // fixed too. The unknown "extra" field in the request is ignored.
  EXPECT_EQ(fork.Body, R"({"artifactId":")" + id_ + R"(","branch":")" + branch +
                           R"(","agent":"codex","materialized":false,"warning":"daemon )"
                           R"(materializer is not wired; branch pointer was saved",)"
                           R"("operation":"fork","createdBranch":true})"
                           "\n");
  std::vector<tcf::Event> log = Log();
  // Three seeded events and the fork.
  ASSERT_EQ(log.size(), 4u);
  const tcf::Event& ev = log.back();
  EXPECT_EQ(ev.Type, "fork");
  EXPECT_FALSE(tcf::ValidateWireEventID(ev.EventID));
  EXPECT_EQ(ev.Branch, branch);
  // The parent is the chosen event, not the newest one, which is events_[2].
  EXPECT_EQ(ev.ParentHash, events_[1].Hash);
  EXPECT_EQ(ev.ForkFromEventID, events_[1].EventID);
  EXPECT_EQ(ev.ForkSourceBranch, "main");
  // events_[1] has no source agent, so the fallback name is recorded.
  EXPECT_EQ(ev.ForkOriginAgent, "torvelin");
  EXPECT_EQ(ev.ForkRationale, "try cookies");
  EXPECT_EQ(ev.Provenance.SourceAgent, "torvelin:web-fork");
  EXPECT_EQ(ev.Provenance.AdapterVersion, "torvelin:web");
  EXPECT_TRUE(ev.Provenance.DeviceID.empty());
  // The journal keeps the rationale as it was sent, spaces included, while the event above holds
  // it trimmed.
  EXPECT_NE(Journal().find(R"("op":"web-fork","rationale":"  try cookies  ")"), std::string::npos)
      << Journal();

  // By hash, with a name to normalise; the fork point's agent is its origin.
  Answer named = Fork(R"({"fromEventId":")" + events_[2].Hash +
                      R"(","targetAgent":"claude-code","branch":" Feature_X/Try-2 "})");
  ASSERT_EQ(named.Status, 200) << named.Body;
  // Spaces around the name are dropped, capitals lowered, and "_" and "/" turned into "-".
  EXPECT_EQ(Str(named.JSON, "branch"), "feature-x-try-2");
  EXPECT_EQ(Log().back().ForkOriginAgent, "claude-code");

  // The branch is spelt differently from the fork's request, yet normalises to the same name. This
  // agent had no pointer before, so the journal's previous branch is empty.
  Answer out = Checkout(R"({"agent":"hermes","branch":"Feature X Try 2"})");
  ASSERT_EQ(out.Status, 200) << out.Body;
  EXPECT_EQ(Str(out.JSON, "operation"), "checkout");
  // Only a fork creates a branch; a checkout leaves the field out of the JSON altogether.
  EXPECT_EQ(out.JSON.Find("createdBranch"), nullptr);
  // The match stops at "at" because the time that follows differs from run to run.
  EXPECT_NE(Journal().find(R"("agent":"hermes","artifactId":")" + id_ + R"(","at":)"),
            std::string::npos);
  EXPECT_NE(Journal().find(R"("op":"web-checkout","previous":"")"), std::string::npos);
  // Going back shows that the previous branch comes from the saved pointer: it is now the branch
  // of the first checkout.
  Answer back = Checkout(R"({"agent":"hermes","branch":"main"})");
  ASSERT_EQ(back.Status, 200) << back.Body;
  EXPECT_NE(Journal().find(R"("op":"web-checkout","previous":"feature-x-try-2")"),
            std::string::npos);

  list = Do(handler_, "GET", "/api/conversations/" + id_ + "/branches");
  ASSERT_EQ(list.Status, 200);
  const auto& branches = list.JSON.Find("branches")->Items();
  // Main and the two forks. The checkouts moved only the pointer of "hermes", so each branch ends
  // up with exactly one agent.
  ASSERT_EQ(branches.size(), 3u) << list.Body;
  EXPECT_EQ(Str(branches[0], "name"), "main");
  EXPECT_EQ(Str(branches[1], "name"), branch);
  EXPECT_EQ(Str(branches[1], "rationale"), "try cookies");
  EXPECT_EQ(Str(branches[1], "forkedFromHash"), events_[1].Hash);
  EXPECT_NE(list.Body.find(R"("materializedAgents":["hermes"])"), std::string::npos);
  EXPECT_NE(list.Body.find(R"("materializedAgents":["codex"])"), std::string::npos);
  EXPECT_NE(list.Body.find(R"("materializedAgents":["claude-code"])"), std::string::npos);
  auto record = ws_.Store.ReadArtifact(tcf::kKindConversation, id_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->MaterializedBranchByAgent.at("codex"), branch);
  // Three seeded events plus two forks; the two checkouts append nothing.
  EXPECT_EQ(record->EventCount, 5);
}

// Sends a table of bad requests and checks status, code and message for each, then that together
// they changed neither the log, the journal nor the agents' pointers.
TEST_F(BranchesWebTest, RefusalsWriteNothing) {
  // Once forked onto "taken"; archived "old".
  ASSERT_EQ(Fork(R"({"fromEventId":")" + events_[0].EventID +
                 R"(","targetAgent":"codex","branch":"taken"})")
                .Status,
            200);
  ASSERT_EQ(Fork(R"({"fromEventId":")" + events_[0].EventID +
                 R"(","targetAgent":"codex","branch":"old"})")
                .Status,
            200);
  // The flag is set straight in the branch index. The fork above must come first, as at() throws
  // for a branch the index does not hold.
  tcf::BranchIndexRefresh archived =
      tcf::UpdateBranchIndex(ws_.Store, tcf::kKindConversation, id_,
                             [](tcf::BranchIndex& idx) { idx.Branches.at("old").Archived = true; });
  ASSERT_FALSE(archived.Err);
  // A well-formed ID with no record, so these cases get past the id check and fail at the read.
  const std::string missing = testutil::ArtifactID(99);
  const std::string e0 = events_[0].EventID;
  // An Error that ends in "*" is compared as a prefix; without it the whole message must match.
  struct Case {
    std::string Name;
    std::string Op;  // "fork", "checkout" or "list"
    std::string ID;  // empty: the conversation
    std::string Body;
    int Status;
    std::string Error;  // "*": any
  };
  // The start of a real event ID, to show that an abbreviated fork point is refused rather than
  // resolved.
  const std::string prefix = e0.substr(0, 20);
  const Case cases[] = {
      {"empty body", "fork", "", "", 400, "invalid JSON: *"},
      {"not JSON", "checkout", "", "{", 400, "invalid JSON: *"},
      {"wrong type", "fork", "", R"({"fromEventId":5})", 400, "invalid JSON: *"},
      {"no fork point", "fork", "", R"({"targetAgent":"codex"})", 400, "fromEventId is required"},
      {"no target", "fork", "", R"({"fromEventId":"x"})", 400, "targetAgent is required"},
      {"no agent", "checkout", "", R"({"branch":"main"})", 400, "agent is required"},
      {"no branch", "checkout", "", R"({"agent":"codex"})", 400, "branch is required"},
      {"prefix of an ID", "fork", "",
       R"({"fromEventId":")" + prefix + R"(","targetAgent":"codex"})", 404,
       "api: conversation branch not found: event \"" + prefix + "\" not found on conversation " +
           id_},
      {"prefix of a hash", "fork", "",
       R"({"fromEventId":")" + events_[0].Hash.substr(0, 8) + R"(","targetAgent":"codex"})", 404,
       "*"},
      {"onto main", "fork", "",
       R"({"fromEventId":")" + e0 + R"(","targetAgent":"codex","branch":"MAIN"})", 500,
       "tcf: fork rejected: cannot fork onto main branch"},
      {"onto a branch with events", "fork", "",
       R"({"fromEventId":")" + e0 + R"(","targetAgent":"codex","branch":"Taken"})", 500,
       "tcf: fork rejected: branch \"taken\" already has events"},
      {"name that normalises to nothing", "fork", "",
       R"({"fromEventId":")" + e0 + R"(","targetAgent":"codex","branch":"!!!"})", 500, "*"},
      {"checkout name that normalises to nothing", "checkout", "",
       R"({"agent":"codex","branch":"***"})", 500, "*"},
      {"unknown branch", "checkout", "", R"({"agent":"codex","branch":"nope"})", 404,
       "api: conversation branch not found: branch \"nope\" does not exist on conversation " + id_},
      {"archived", "checkout", "", R"({"agent":"codex","branch":"old"})", 500,
       "conversation branch \"old\" is archived"},
      {"unknown conversation", "fork", missing,
       R"({"fromEventId":")" + e0 + R"(","targetAgent":"codex"})", 404,
       "conversation not found: " + missing},
      {"unknown conversation", "checkout", missing, R"({"agent":"codex","branch":"main"})", 404,
       "conversation not found: " + missing},
      {"unknown conversation", "list", missing, "", 404, "conversation not found: " + missing},
      {"dot dot and a slash", "fork", "..%2Fmemories",
       R"({"fromEventId":")" + e0 + R"(","targetAgent":"codex"})", 404, "*"},
      {"encoded slash", "checkout", "a%2Fb", R"({"agent":"codex","branch":"main"})", 404, "*"},
      {"encoded dots", "list", "%2E%2E", "", 404, "*"},
  };
  // The snapshots are taken after the setup, whose two forks did write to the log, the journal and
  // the record.
  const size_t log_before = Log().size();
  const std::string journal_before = Journal();
  auto record_before = ws_.Store.ReadArtifact(tcf::kKindConversation, id_);
  ASSERT_TRUE(record_before.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name + " (" + c.Op + ")");
    Answer a = c.Op == "fork" ? Fork(c.Body, c.ID)
               : c.Op == "checkout"
                   ? Checkout(c.Body, c.ID)
                   : Do(handler_, "GET",
                        "/api/conversations/" + (c.ID.empty() ? id_ : c.ID) + "/branches");
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    // The code follows from the status, so the table need not repeat it: 400 is "validation", 404
    // "not_found" and the rest "internal".
    const std::string code = c.Status == 400   ? "validation"
                             : c.Status == 404 ? "not_found"
                                               : "internal";
    EXPECT_EQ(Str(a.JSON, "code"), code) << a.Body;
    const std::string error = Str(a.JSON, "error");
    // Dropping the star turns "invalid JSON: *" into the prefix "invalid JSON: ", and a lone "*"
    // into an empty prefix that fits any message.
    if (c.Error.ends_with("*")) {
      EXPECT_TRUE(error.starts_with(c.Error.substr(0, c.Error.size() - 1))) << error;
    } else {
      EXPECT_EQ(error, c.Error);
    }
  }
  // Compared once after the loop, so a mismatch here does not tell which case wrote.
  EXPECT_EQ(Log().size(), log_before);
  EXPECT_EQ(Journal(), journal_before);
  auto record_after = ws_.Store.ReadArtifact(tcf::kKindConversation, id_);
  ASSERT_TRUE(record_after.has_value());
  EXPECT_EQ(record_after->MaterializedBranchByAgent, record_before->MaterializedBranchByAgent);
}

// With an engine present but unable to serve the agent, the checkout must still answer 200, carry
// the engine's own message as its warning and keep the new pointer.
TEST_F(BranchesWebTest, EngineRefusalIsAWarningAndThePointerStays) {
  auto engine = testutil::NewEngine(ws_, "dev-1", {});
  ASSERT_TRUE(engine);
  // The handler already exists, but its accessor reads deps_ through a reference and so finds the
  // engine on the next request.
  deps_.Orch = engine.get();
  Answer a = Checkout(R"({"agent":"no-such-agent","branch":"main"})");
  ASSERT_EQ(a.Status, 200) << a.Body;
  EXPECT_NE(a.Body.find(R"("materialized":false)"), std::string::npos);
  EXPECT_FALSE(Str(a.JSON, "warning").empty());
  // Rules out the branch taken when there is no engine, which would also give a warning and the
  // same status.
  EXPECT_NE(Str(a.JSON, "warning"), "daemon materializer is not wired; branch pointer was saved");
  auto record = ws_.Store.ReadArtifact(tcf::kKindConversation, id_);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->MaterializedBranchByAgent.at("no-such-agent"), "main");
  // The engine is local to this test while deps_ belongs to the fixture and outlives it, so the
  // pointer is cleared before the engine goes.
  deps_.Orch = nullptr;
}

// Without a store even a listing is an internal error, not an empty list or an unknown
// conversation.
TEST_F(BranchesWebTest, NoStore) {
  deps_.Store = nullptr;
  Answer a = Do(handler_, "GET", "/api/conversations/" + id_ + "/branches");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(Str(a.JSON, "error"), "conversation branches: canonical store not wired");
  deps_.Store = &ws_.Store;
}

// Appends without the flushes: the race is about the record, not durability.
class NoSyncFileOps final : public tcf::FileOps {
 public:
  // An empty Error means success, so the store carries on as if the data had been flushed.
  base::Error SyncFile(platform::File& /*file*/) override { return {}; }
  base::Error SyncDir(const privatefs::Root& /*root*/, std::string_view /*rel*/) override {
    return {};
  }
};

// A fork's pointer update and an engine append race on one conversation, 1,000 rounds over 20
// conversations (so that no log grows long): each record's head, count, branch heads and
// pointers agree with its log.
TEST_F(BranchesWebTest, ForkRacingAnAppendLosesNothing) {
  ws_.Store.SetFileOps(std::make_shared<NoSyncFileOps>());
  // Called directly, without the handler, so the race is between the two writers alone.
  ConversationBranchesWebAccessor acc(deps_);
  constexpr int kConversations = 20;
  constexpr int kRounds = 50;  // per conversation
  for (int c = 0; c < kConversations; ++c) {
    SCOPED_TRACE(c);
    // Numbers from 100 up keep these conversations apart from the fixture's, which is number 1.
    tcf::Artifact conv = ws_.Record(tcf::kKindConversation, 100 + c, "race", "", 0);
    ws_.Write(conv);
    const std::string id = conv.ArtifactID;
    tcf::Event first = ws_.Append(tcf::kKindConversation, conv, tcf::kEventTypeCreate, 1, "dev-1",
                                  "claude-code", Turns({{"user", "start"}}));
    // Both threads count their failures here, hence the atomic. Only the one that raises it from
    // zero reports a message, so a broken run gives one failure per conversation instead of up to
    // a hundred.
    std::atomic<int> failures{0};
    // Until join() below, this thread uses locals of the loop body by reference. No ASSERT may
    // come in between: its early return would destroy a joinable thread, which ends the process.
    std::thread appender([&] {
      for (int i = 0; i < kRounds; ++i) {
        tcf::Event ev;
        ev.EventID = tcf::NewID();
        ev.ArtifactID = id;
        ev.Type = tcf::kEventTypeUpdate;
        ev.Timestamp = testutil::At(100 + i);
        ev.Provenance = tcf::Provenance{"dev-1", "claude-code", "unknown", "1", ""};
        ev.Payload = Turns({{"user", "more " + std::to_string(i)}});
        // The engine's road: the head it last saw, refreshed by the store when it moved.
        ev.ParentHash = ws_.Store.HeadHashByBranch(tcf::kKindConversation, id, "main").value_or("");
        if (base::Error err =
                ws_.Store.AppendEventWithRefreshedParent(tcf::kKindConversation, ev)) {
          if (failures++ == 0) ADD_FAILURE() << "append: " << err.Message();
        }
      }
    });
    // Every fork starts at the same first event but has its own branch and agent. None should
    // therefore be refused, and each must leave a pointer of its own in the record.
    for (int i = 0; i < kRounds; ++i) {
      web::api::ConversationForkRequest req{first.EventID, "agent-" + std::to_string(i),
                                            "race-" + std::to_string(i), ""};
      auto forked = acc.ForkConversation(id, req);
      if (!forked && failures++ == 0) ADD_FAILURE() << "fork: " << forked.error().Message();
    }
    appender.join();
    ASSERT_EQ(failures.load(), 0);
    // The record file is read straight from disk further down, so pending records are written out
    // first.
    ASSERT_FALSE(ws_.Store.FlushRecords());

    auto log = ws_.Store.ReadEvents(tcf::kKindConversation, id);
    ASSERT_TRUE(log.has_value());
    // The first event, 50 appends and 50 forks: 101.
    ASSERT_EQ(log->size(), 1u + 2 * kRounds);
    EXPECT_FALSE(tcf::VerifyChain(*log));
    std::map<std::string, std::string> heads;
    // Later events overwrite earlier ones, so each branch ends with the hash of its last event in
    // log order. An event without a branch belongs to main.
    for (const tcf::Event& ev : *log) heads[ev.Branch.empty() ? "main" : ev.Branch] = ev.Hash;
    // The record file itself, as another process would read it.
    tcf::Artifact file;
    ASSERT_FALSE(base::DecodeJson(
        torvelin::testing::ReadFileOrDie(ws_.Store.Root() + "/" +
                                         tcf::ArtifactRel(tcf::kKindConversation, id)),
        &file));
    EXPECT_EQ(file.EventCount, log->size());
    EXPECT_EQ(file.HeadEventHash, heads.at("main"));
    // Main's head was compared through HeadEventHash above, so only the forks are looked up in
    // BranchHeads.
    for (const auto& [branch, head] : heads) {
      if (branch != "main") {
        EXPECT_EQ(file.BranchHeads[branch], head) << branch;
      }
    }
    // If one writer had overwritten the other's record, pointers would be missing here. The size
    // is checked before the loop because operator[] adds an empty entry for an absent agent.
    ASSERT_EQ(file.MaterializedBranchByAgent.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(file.MaterializedBranchByAgent["agent-" + std::to_string(i)],
                "race-" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace torvelin::daemon
