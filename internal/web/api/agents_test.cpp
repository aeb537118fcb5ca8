/*
 * Runs AgentsHandler and ConversationsHandler against in-memory accessors and compares status
 * codes and whole bodies, so key order and left-out fields count too. The fakes also record what
 * the handler passed down, which lets a case check the decoded path or query next to the answer.
 * Test and handler share one fake through a shared_ptr, so a change made between two requests
 * shows in the second.
 */
#include "internal/web/api/agents.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/web/api/conversations.h"
#include "internal/web/api/handler_test_util.h"

namespace torvelin::web::api {
namespace {

using testutil::Answer;
using testutil::Do;

class FakeAgents : public AgentsAccessor {
 public:
  std::optional<AgentDetail> Get(const std::string& name) override {
    // Recorded before the match, so the name of a lookup that ends in 404 can be checked as well.
    Asked.push_back(name);
    if (name != "codex") return std::nullopt;
    AgentDetail d;
    d.Name = "codex";
    d.Version = "2";
    d.SyncState = "idle";
    return d;
  }
  std::vector<AgentSummary> List() override { return Agents; }
  std::vector<AgentSummary> Agents;
  std::vector<std::string> Asked;
};

TEST(AgentsHandlerTest, ListDetailAndNamesThatMatchNoAgent) {
  auto acc = std::make_shared<FakeAgents>();
  AgentsHandler h(acc);
  EXPECT_EQ(Do(h, "GET", "/api/agents").Body, "[]\n");
  Answer a = Do(h, "GET", "/api/agents/codex");
  EXPECT_EQ(a.Status, 200);
  // Empty surfaces and roots and a zero lastActivity are left out, while namespaces and
  // recentEvents carry no omit flag and appear as [].
  EXPECT_EQ(a.Body, R"({"name":"codex","version":"2","syncState":"idle","installed":false,)"
                    R"("artifactCount":0,"syncEnabled":false,"namespaces":[],"recentEvents":[]})"
                    "\n");
  struct Case {
    std::string Path, Name;
  };
  // Each name differs from codex in one way: case, an escaped slash that stays inside one path
  // segment, or a trailing NUL. The explicit length 6 keeps that NUL; without it the string would
  // end at "codex" and the check would compare the wrong name.
  for (const Case& c : std::vector<Case>{{"/api/agents/Codex", "Codex"},
                                         {"/api/agents/co%2Fdex", "co/dex"},
                                         {"/api/agents/codex%00", std::string("codex\0", 6)}}) {
    SCOPED_TRACE(c.Path);
    a = Do(h, "GET", c.Path);
    EXPECT_EQ(a.Status, 404);
    EXPECT_EQ(a.ContentType, "application/json; charset=utf-8");
    EXPECT_EQ(testutil::Str(a.JSON, "error"), "agent not found: " + c.Name);
    EXPECT_EQ(testutil::Str(a.JSON, "code"), "not_found");
    EXPECT_EQ(acc->Asked.back(), c.Name);
  }
}

class FakeSearch : public ConversationsAccessor {
 public:
  base::Result<ConversationSearchResponse> SearchConversations(
      const ConversationSearchQuery& q) override {
    Seen = q;
    if (Fail) return std::unexpected(base::NewError("tcf: list conversation: permission denied"));
    ConversationSearchResponse r;
    r.Query = std::string(base::TrimSpace(q.Query));
    return r;
  }
  ConversationSearchQuery Seen;
  bool Fail = false;
};

TEST(ConversationsHandlerTest, LimitQueryAndFailures) {
  auto acc = std::make_shared<FakeSearch>();
  ConversationsHandler h(acc);
  // A plus sign in a query decodes to a space, so "+-5" arrives as " -5"; the twenty nines do not
  // fit an int64.
  for (std::string bad : {"0", "-3", "2.5", "ten", "99999999999999999999", "+-5", " 5", "5%20"}) {
    SCOPED_TRACE(bad);
    Answer a = Do(h, "GET", "/api/conversations?limit=" + bad);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body, "{\"error\":\"limit must be a positive integer\",\"code\":\"validation\"}\n");
  }
  for (std::string bad : {"-1", "1.5", "next", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    Answer a = Do(h, "GET", "/api/conversations?offset=" + bad);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body,
              "{\"error\":\"offset must be a non-negative integer\",\"code\":\"validation\"}\n");
  }
  struct Case {
    std::string Query;
    int64_t Limit, Offset;
    std::string Q, Body;
  };
  // An empty limit or offset counts as absent (25 and 0), %2B7 is "+7" and reads as 7, and the
  // first of two q values wins. The accessor gets q untrimmed; the fake trims it, so two spaces
  // leave no query in the body.
  for (const Case& c : std::vector<Case>{
           {"", 25, 0, "", "{\"conversations\":[],\"total\":0,\"searched\":0}\n"},
           {"?limit=&q=%20%20&offset=", 25, 0, "  ",
            "{\"conversations\":[],\"total\":0,\"searched\":0}\n"},
           {"?limit=%2B7&q=R%C3%A9sum%C3%A9+plan&offset=0", 7, 0, "Résumé plan",
            "{\"query\":\"Résumé plan\",\"conversations\":[],\"total\":0,\"searched\":0}\n"},
           {"?limit=1000&q=a&q=b&offset=500", 1000, 500, "a",
            "{\"query\":\"a\",\"conversations\":[],\"total\":0,\"searched\":0}\n"},
       }) {
    SCOPED_TRACE(c.Query);
    Answer a = Do(h, "GET", "/api/conversations" + c.Query);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, c.Body);
    EXPECT_EQ(acc->Seen.Limit, c.Limit);
    EXPECT_EQ(acc->Seen.Offset, c.Offset);
    EXPECT_EQ(acc->Seen.Query, c.Q);
  }
  acc->Fail = true;
  Answer a = Do(h, "GET", "/api/conversations");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Body,
            "{\"error\":\"tcf: list conversation: permission denied\",\"code\":\"internal\"}\n");
}

}  // namespace
}  // namespace torvelin::web::api
