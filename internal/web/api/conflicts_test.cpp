/*
 * Drives ConflictsHandler through whole requests against an in-memory accessor, checking statuses,
 * bodies and what reaches the accessor. The tests set the fake's records, analysis and errors
 * between requests, so later steps run on the state that earlier ones left. One test walks through
 * the list and detail routes in that way; the other runs a table of resolve bodies.
 */
#include "internal/web/api/conflicts.h"

#include <gtest/gtest.h>

#include "internal/web/api/handler_test_util.h"

namespace torvelin::web::api {
namespace {

using testutil::Answer;
using testutil::Do;
using testutil::Str;

// Both heads carry a preview and a full payload, so a test can tell which of the two an answer
// dropped.
conflicts::Conflict Recorded(const std::string& id) {
  return conflicts::Conflict{
      id,
      "memory",
      {conflicts::Head{"codex", "e1", "h1", 1, "prev 1", base::RawJSON{R"({"a":1})"}},
       conflicts::Head{"claude-code", "e2", "h2", 2, "prev 2", base::RawJSON{R"({"b":2})"}}},
      false};
}

// The handler shares this object with the test, which changes the public fields to steer the next
// answer. A default Error means success.
class FakeConflicts : public ConflictsAccessor {
 public:
  base::Result<std::vector<conflicts::Conflict>> List() override {
    if (ListErr) return std::unexpected(ListErr);
    return Records;
  }
  std::optional<ConflictDetail> Get(const std::string& id) override {
    for (const auto& c : Records) {
      // The same Analysis and AnalysisErr go out with whichever record matches; an unknown id
      // gives nullopt, which the handler turns into 404.
      if (c.ArtifactID == id) return ConflictDetail{c, Analysis, AnalysisErr};
    }
    return std::nullopt;
  }
  base::Error Resolve(const std::string& id, const std::string& action,
                      const std::string& manual_body) override {
    // Recorded before the preset error is returned, so a failing call still shows that the handler
    // got as far as the accessor.
    Resolved.push_back(id + "|" + action + "|" + manual_body);
    return ResolveErr;
  }
  std::optional<ConflictListSummary> ListSummary(const conflicts::Conflict& c) override {
    // The accessor is given the copy the list sends.
    EXPECT_TRUE(c.Heads.empty() || c.Heads[0].FullPayload.Bytes.empty());
    // Only the id "titled" gets a summary, which lets one list show an item with a title and an
    // item without.
    if (c.ArtifactID != "titled") return std::nullopt;
    return ConflictListSummary{"A title", "What it was about"};
  }

  std::vector<conflicts::Conflict> Records;
  base::Error ListErr, AnalysisErr, ResolveErr;
  std::optional<ConflictAnalysis> Analysis;
  std::vector<std::string> Resolved;
};

TEST(ConflictsHandlerTest, ListAndDetail) {
  auto acc = std::make_shared<FakeConflicts>();
  ConflictsHandler h(acc);
  Answer empty = Do(h, "GET", "/api/conflicts");
  EXPECT_EQ(empty.Status, 200);
  // With no records the list must be an empty array, not null, followed by the writer's line feed.
  EXPECT_EQ(empty.Body, "[]\n");

  acc->Records = {Recorded("plain"), Recorded("titled")};
  Answer list = Do(h, "GET", "/api/conflicts");
  ASSERT_EQ(list.Status, 200) << list.Body;
  // "prev 1" comes from the first head's preview, so its absence shows that the list clears
  // previews as well as full payloads.
  EXPECT_EQ(list.Body.find("prev 1"), std::string::npos) << list.Body;
  EXPECT_EQ(list.Body.find("fullPayload"), std::string::npos) << list.Body;
  ASSERT_EQ(list.JSON.Items().size(), 2u);
  // An empty title must be left out of the object, not sent as an empty string.
  EXPECT_EQ(list.JSON.Items()[0].Find("title"), nullptr);
  EXPECT_EQ(Str(list.JSON.Items()[1], "title"), "A title");
  EXPECT_EQ(Str(list.JSON.Items()[1], "description"), "What it was about");

  Answer missing = Do(h, "GET", "/api/conflicts/nope");
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Body, R"({"error":"conflict not found: nope","code":"not_found"})"
                          "\n");

  Answer bare = Do(h, "GET", "/api/conflicts/plain");
  ASSERT_EQ(bare.Status, 200) << bare.Body;
  // Analysis is still unset in the fake, so the key has to be missing altogether.
  EXPECT_EQ(bare.JSON.Find("analysis"), nullptr);
  EXPECT_EQ(bare.Body.find("fullPayload"), std::string::npos) << bare.Body;
  // The detail keeps the previews that the list drops; this one belongs to the second head.
  EXPECT_NE(bare.Body.find(R"("payloadPreview":"prev 2")"), std::string::npos) << bare.Body;

  // PreferredHead, Heads and Differences stay empty here, so the expected text ends right after
  // autoResolvable.
  acc->Analysis = ConflictAnalysis{.Summary = "s", .Recommendation = "r", .AutoResolvable = true};
  Answer analysed = Do(h, "GET", "/api/conflicts/plain");
  EXPECT_NE(analysed.Body.find(
                R"("analysis":{"summary":"s","recommendation":"r","autoResolvable":true})"),
            std::string::npos)
      << analysed.Body;

  // Analysis is still set from the step before, so this also shows that the error wins over a
  // present analysis.
  acc->AnalysisErr = base::NewError("tcf: open events file: broken");
  Answer failed = Do(h, "GET", "/api/conflicts/plain");
  EXPECT_EQ(failed.Status, 500);
  EXPECT_EQ(Str(failed.JSON, "error"), "tcf: open events file: broken");

  acc->ListErr = base::NewError("conflicts: list broken");
  EXPECT_EQ(Do(h, "GET", "/api/conflicts").Status, 500);
}

// Each row gives a body and the accessor's preset error, then the expected status, text and
// recorded call. Rows with an empty Passed must be refused before the accessor is reached.
TEST(ConflictsHandlerTest, ResolveChecksTheBodyAndMapsErrors) {
  auto acc = std::make_shared<FakeConflicts>();
  ConflictsHandler h(acc);
  struct Case {
    const char* Name;
    std::string Body;
    base::Error Err;
    int Status;
    std::string Answer;  // the error text, or the success body
    std::string Passed;  // what reached the accessor ("" for nothing)
  };
  // "accept-ab" fails for its two letters, while "accept-c" passes though it names a third head,
  // as the handler doesn't count heads. The "ACTION" row covers keys matched without regard to
  // case and an unknown key ignored. The manual row keeps its outer spaces and line feed, so
  // trimming the body would break it.
  const Case cases[] = {
      {"not JSON", "accept-a", {}, 400, "invalid JSON: ", ""},
      {"manual without body",
       R"({"action":"manual"})",
       {},
       400,
       "manualBody is required when action=manual",
       ""},
      {"another action",
       R"({"action":"accept-ab"})",
       {},
       400,
       "action must be one of accept-a, accept-b, ... (a letter for each head), manual",
       ""},
      {"no action",
       R"({})",
       {},
       400,
       "action must be one of accept-a, accept-b, ... (a letter for each head), manual",
       ""},
      {"a third head",
       R"({"action":"accept-c"})",
       {},
       200,
       R"({"action":"accept-c","resolved":"m1"})"
       "\n",
       "m1|accept-c|"},
      {"accepted",
       R"({"ACTION":"accept-b","other":1})",
       {},
       200,
       R"({"action":"accept-b","resolved":"m1"})"
       "\n",
       "m1|accept-b|"},
      {"manual body exactly as typed",
       R"({"action":"manual","manualBody":"  two words \n"})",
       {},
       200,
       R"({"action":"manual","resolved":"m1"})"
       "\n",
       "m1|manual|  two words \n"},
      {"already settled", R"({"action":"accept-a"})", ErrConflictNotFound, 404,
       "conflict not found: m1", "m1|accept-a|"},
      {"a failed append", R"({"action":"accept-a"})",
       base::NewError("conflicts: head 1 not present"), 500, "conflicts: head 1 not present",
       "m1|accept-a|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // One fake serves all rows, so the calls of the row before must go, or a refused body would
    // seem to have reached the accessor.
    acc->Resolved.clear();
    acc->ResolveErr = c.Err;
    Answer a = Do(h, "POST", "/api/conflicts/m1/resolve", c.Body);
    EXPECT_EQ(a.Status, c.Status) << a.Body;
    if (c.Status == 200) {
      EXPECT_EQ(a.Body, c.Answer);
    } else {
      // Compared as a prefix because the "not JSON" row fixes only "invalid JSON: " and leaves the
      // parser's cause after it open.
      EXPECT_TRUE(Str(a.JSON, "error").starts_with(c.Answer)) << a.Body;
    }
    // The recorded form is id|action|body, so "m1|accept-b|" means that an empty manual body was
    // passed.
    EXPECT_EQ(acc->Resolved.empty() ? "" : acc->Resolved[0], c.Passed);
  }
}

}  // namespace
}  // namespace torvelin::web::api
