/*
 * Checks how turns become titles and how the search accessor lists, matches, caches and pages,
 * using a store that the fixture fills with records and events. The title test calls TitleOfTurns
 * directly; the others go through SearchConversations. SearchFixture::Titles builds a new accessor
 * for each call, so its answers never come from an earlier query's index. The tests about caching
 * and paging keep one accessor across queries instead, and the first-event hook lets them count
 * reads, make one fail or leave out the logs.
 */
#include "internal/daemon/conversations_web.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/base/json.h"
#include "internal/daemon/web_store_fixture_test_util.h"
#include "testing/scoped_env.h"

namespace torvelin::daemon {
namespace {

using testutil::Turns;
using TurnList = std::vector<std::pair<std::string, std::string>>;

std::vector<tcf::TextTurn> TextTurns(const TurnList& turns) {
  std::vector<tcf::TextTurn> out;
  for (const auto& [role, text] : turns) out.push_back({role, text});
  return out;
}

TEST(ConversationTitleTest, TitleAndDescriptionFromCompactedTurns) {
  struct Case {
    std::string What;
    TurnList Turns;
    std::string Name, Title, Description;
  };
  // The file list before the marker, its own "## a.go" heading included, must vanish from the
  // title.
  const std::string task = "# Files mentioned by the user:\n\n## a.go\n\n";
  // In the media case the image block spans lines and is still removed, while "<imagery>" stays
  // because no word boundary follows "<image". In the two cases with only images the turns exist
  // but compact to nothing, so the trimmed name, or else the fixed title, is used. In the last
  // case the system turn is passed over for the title, and the description stays empty because
  // there is no user text.
  const std::vector<Case> cases = {
      {"one question, one answer",
       {{"user", "Fix the parser"}, {"assistant", "Looking."}},
       "n",
       "Fix the parser",
       "Looking."},
      {"the last question describes",
       {{"user", "Fix it"}, {"assistant", "Done."}, {"user", "  now\n\n ship   it "}},
       "",
       "Fix it",
       "now ship it"},
      {"a repeated question falls back to the answer",
       {{"user", "again"}, {"assistant", "ok"}, {"user", "again"}},
       "",
       "again",
       "ok"},
      {"the marker of a pasted task",
       {{"user", task + "My request for Codex:\nrename the flag"}},
       "",
       "rename the flag",
       ""},
      {"the heading marker first",
       {{"user", "My request for Codex: a\n## My request for Codex: b"}},
       "",
       "b",
       ""},
      {"image and video blocks are one space",
       {{"user", "look<image src=\"x\">\nAAAA\n</image>here <video>v</video>now <imagery>"}},
       "",
       "look here now <imagery>",
       ""},
      {"only images: the name",
       {{"user", "<image>x</image>"}, {"assistant", " "}},
       " notes ",
       "notes",
       ""},
      {"only images, no name", {{"user", "<image>x</image>"}}, "  ", "Conversation", ""},
      {"only an answer", {{"system", "hidden"}, {"assistant", "Hello"}}, "", "Hello", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ConversationTitle t = TitleOfTurns(TextTurns(c.Turns), c.Name);
    EXPECT_EQ(t.Title, c.Title);
    EXPECT_EQ(t.Description, c.Description);
  }
}

// A store with its dependencies for one test. Deps points into Web and the accessors keep a
// reference to Deps, so the fixture must stay in place and outlive every accessor made from it.
struct SearchFixture {
  // The summaries show paths under this directory with "~", so "/home/a/.codex/sessions/r1.jsonl"
  // is expected as "~/.codex/sessions/r1.jsonl". "/srv/home/a/long.jsonl" only contains the same
  // words further in and stays as it is.
  testing::ScopedEnv Home{"HOME", "/home/a"};
  testutil::WebStore Web;
  WebAPIDeps Deps;

  SearchFixture() { Deps.Store = &Web.Store; }

  // A conversation record with one event per payload (the first on main at `at`).
  tcf::Artifact Add(int id, const std::string& name, const std::string& path, int at,
                    const std::vector<base::RawJSON>& payloads, std::string agent = "codex") {
    tcf::Artifact a = Web.Record("conversation", id, name, path, at);
    Web.Write(a);
    int n = 0;
    for (const base::RawJSON& p : payloads) {
      // Each further event is one second later, so a record added at 80 with two payloads is
      // created at 10:01:20 and updated at 10:01:21. The walk order follows the later time.
      Web.Append("conversation", a, n == 0 ? "create" : "update", at + n, "dev", agent, p);
      ++n;
    }
    return a;
  }

  // The conversation folders last changed long ago: a change within the clock tick of a look at
  // them cannot hide from the next look.
  void AgeFolders() {
    // Both folders have to be aged, because the listing compares the stamps of records and of logs
    // and calls them young if either is.
    for (const char* dir : {"/tcf/conversations", "/events/conversations"}) {
      struct timespec times[2] = {{.tv_sec = 1600000000, .tv_nsec = 0},
                                  {.tv_sec = 1600000000, .tv_nsec = 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, (Web.Store.Root() + dir).c_str(), times, 0), 0) << dir;
    }
  }

  std::vector<std::string> Titles(const std::string& q, int64_t limit = 0,
                                  ConversationsWebAccessor::ReadFirstEventFn read = {}) {
    // The new accessor has listed nothing yet, so each call goes through the full listing and
    // builds its summaries anew.
    ConversationsWebAccessor acc(Deps, std::move(read));
    auto r = acc.SearchConversations({q, limit});
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& s : r->Conversations) out.push_back(s.Title);
    }
    return out;
  }
};

TEST(ConversationsWebAccessorTest, SummariesNewestFirstOnePerNativeFile) {
  SearchFixture f;
  const std::string rollout = "/home/a/.codex/sessions/r1.jsonl";
  tcf::Artifact plan = f.Add(
      1, "plan", rollout, 100,
      {Turns({{"user", "Fix the Über parser"}, {"assistant", "Looking."}, {"user", "ship"}})});
  // Two heads besides main make the branchCount of 3 expected below. The agents are given out of
  // order and one has no name: the answer must sort them and drop the nameless one.
  ASSERT_TRUE(
      f.Web.Store.UpdateArtifactRecord("conversation", plan.ArtifactID, [](tcf::Artifact& a) {
        a.BranchHeads["try-a"] = "h1";
        a.BranchHeads["try-b"] = "h2";
        a.MaterializedBranchByAgent = {{"kilo", "main"}, {"claude-code", "try-a"}, {"", "main"}};
        return base::Result<bool>(true);
      }));
  // Trimmed, this path equals the one of record 1, which is newer (100 against 90). Six records
  // are added, and the total is therefore 5.
  f.Add(2, "older copy", " " + rollout + " ", 90, {Turns({{"user", "old"}})});
  // No text turns in either event: the base title (the ID, as the name is blank).
  f.Add(3, " ", "", 80, {Turns({}), Turns({})});
  // Unlike record 3 this one has text turns, though they compact to nothing. It is therefore
  // titled "Conversation" with a turnCount of 2, where record 3 keeps its ID as title and counts
  // 0.
  f.Add(4, "  ", "", 70,
        {Turns({{"user", "<image>1</image>"}, {"assistant", "<video>2</video>"}})});
  // A first event without a payload: the summary comes from the last.
  f.Add(5, "late", "", 60, {base::RawJSON{}, Turns({{"user", "Second try"}})}, "claude-code");
  TurnList eight;
  // The word at the seventh turn is in neither the six search texts nor the description, which is
  // the eighth turn. A search for it must find nothing.
  for (int i = 1; i <= 8; ++i)
    eight.emplace_back("user", i == 7 ? "zebra" : "turn " + std::to_string(i));
  f.Add(6, "long", "/srv/home/a/long.jsonl", 50, {Turns(eight)});

  ConversationsWebAccessor acc(f.Deps);
  auto all = acc.SearchConversations({"", 0});
  ASSERT_TRUE(all);
  auto json = base::EncodeJson(*all);
  ASSERT_TRUE(json);
  const std::string id3 = testutil::ArtifactID(3);
  // The whole text is compared, so it also fixes which fields are left out: an empty query,
  // description or source path, and the next offset when nothing follows. Zero counts and empty
  // agent lists are written.
  EXPECT_EQ(
      *json,
      R"({"conversations":[)"
      R"({"artifactId":")" +
          plan.ArtifactID +
          R"(","title":"Fix the Über parser",)"
          R"("description":"ship","sourceAgent":"codex","sourcePath":"~/.codex/sessions/r1.jsonl",)"
          R"("createdAt":"2026-03-01T10:01:40Z","updatedAt":"2026-03-01T10:01:40Z",)"
          R"("turnCount":3,"branchCount":3,"materializedIn":["claude-code","kilo"]},)"
          R"({"artifactId":")" +
          id3 + R"(","title":")" + id3 +
          R"(","sourceAgent":"codex",)"
          R"("createdAt":"2026-03-01T10:01:20Z","updatedAt":"2026-03-01T10:01:21Z",)"
          R"("turnCount":0,"branchCount":1,"materializedIn":[]},)"
          R"({"artifactId":")" +
          testutil::ArtifactID(4) +
          R"(","title":"Conversation",)"
          R"("sourceAgent":"codex","createdAt":"2026-03-01T10:01:10Z",)"
          R"("updatedAt":"2026-03-01T10:01:10Z","turnCount":2,"branchCount":1,"materializedIn":[]},)"
          R"({"artifactId":")" +
          testutil::ArtifactID(5) +
          R"(","title":"Second try",)"
          R"("sourceAgent":"claude-code","createdAt":"2026-03-01T10:01:00Z",)"
          R"("updatedAt":"2026-03-01T10:01:01Z","turnCount":1,"branchCount":1,"materializedIn":[]},)"
          R"({"artifactId":")" +
          testutil::ArtifactID(6) +
          R"(","title":"turn 1",)"
          R"("description":"turn 8","sourceAgent":"codex","sourcePath":"/srv/home/a/long.jsonl",)"
          R"("createdAt":"2026-03-01T10:00:50Z","updatedAt":"2026-03-01T10:00:50Z",)"
          R"("turnCount":8,"branchCount":1,"materializedIn":[]}],"total":5,"searched":5})");

  struct Case {
    std::string Q;
    std::vector<std::string> Titles;
  };
  const std::vector<Case> cases = {
      {"  über ", {"Fix the Über parser"}},            // title, Unicode lower-casing, trimmed query
      {"SHIP", {"Fix the Über parser"}},               // description
      {"KILO", {"Fix the Über parser"}},               // materialized in
      {"~/.codex/sessions", {"Fix the Über parser"}},  // display path
      {"claude-code", {"Fix the Über parser", "Second try"}},  // agent names, source agent
      {"turn 6", {"turn 1"}},                                  // the sixth turn is searched
      {"zebra", {}},                                           // the seventh is not
      {"old", {}},  // the older record of the same file is not shown
      {testutil::ArtifactID(4), {"Conversation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Q);
    // Each query gets an accessor of its own, so no case depends on what an earlier one left in
    // the index.
    EXPECT_EQ(f.Titles(c.Q), c.Titles);
  }
  // A query of blanks is trimmed to an empty one and lists everything.
  auto r = acc.SearchConversations({"  ", 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Query, "");
  EXPECT_EQ(r->Conversations.size(), 5u);

  // A conversation whose first event cannot be read is left out.
  auto failing = [&](std::string_view kind, std::string_view id) -> base::Result<tcf::FoundEvent> {
    if (id == plan.ArtifactID) return std::unexpected(base::NewError("tcf: torn line"));
    return f.Web.Store.ReadFirstEvent(kind, id);
  };
  // The unreadable conversation is the newest and uses one of the two places a limit of 2 allows.
  // Only the second, record 3, comes back, and the walk does not go on to fill the page.
  EXPECT_EQ(f.Titles("", 2, failing), (std::vector<std::string>{id3}));

  WebAPIDeps bare;
  // Without a store the answer is empty but not an error, and the query still comes back trimmed.
  auto none = ConversationsWebAccessor(bare).SearchConversations({" x ", 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(*base::EncodeJson(*none), R"({"query":"x","conversations":[],"total":0,"searched":0})");
}

// Answers come from the index while a conversation's record is unchanged (its events are not
// decoded again); an appended or renamed conversation is summarised anew, a deleted one is gone.
TEST(ConversationsWebAccessorTest, IndexFollowsTheStore) {
  SearchFixture f;
  tcf::Artifact late = f.Add(1, "late", "", 60, {base::RawJSON{}, Turns({{"user", "Second try"}})});
  tcf::Artifact kept = f.Add(2, "kept", "", 50, {Turns({{"user", "Steady"}})});
  tcf::Artifact named = f.Add(3, "before", "", 45, {Turns({})});
  tcf::Artifact gone = f.Add(4, "gone", "", 40, {Turns({{"user", "Doomed try"}})});
  // First-event reads by artifact ID. Summarize makes exactly one for each summary it builds, so
  // the counts show which conversations were summarised anew.
  std::map<std::string, int> reads;
  ConversationsWebAccessor acc(
      f.Deps, [&](std::string_view kind, std::string_view id) -> base::Result<tcf::FoundEvent> {
        ++reads[std::string(id)];
        return f.Web.Store.ReadFirstEvent(kind, id);
      });
  auto titles = [&](const std::string& q) {
    std::vector<std::string> out;
    auto r = acc.SearchConversations({q, 0});
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& s : r->Conversations) out.push_back(s.Title);
    }
    return out;
  };
  // With old folder stamps the following requests rely on the store's change log and on folder
  // changes, not on the extra pass made for young stamps.
  f.AgeFolders();
  // The first query builds a summary for all four conversations, also for the two that do not
  // match, since matching needs their text.
  EXPECT_EQ(titles("try"), (std::vector<std::string>{"Second try", "Doomed try"}));
  EXPECT_EQ(titles("no such words"), std::vector<std::string>{});
  // The second query matched nothing and so walked all four again; counts of one prove that it was
  // served from the index.
  EXPECT_EQ(reads, (std::map<std::string, int>{{late.ArtifactID, 1},
                                               {kept.ArtifactID, 1},
                                               {named.ArtifactID, 1},
                                               {gone.ArtifactID, 1}}));

  // An append leaves the folders as they were: the store tells of it.
  f.Web.Append("conversation", late, "update", 70, "dev", "codex", Turns({{"user", "Third try"}}));
  // The first event of this conversation has no payload, so the title follows the last event and
  // changes with the append. Its time of 70 still puts it before the one at 40.
  EXPECT_EQ(titles("try"), (std::vector<std::string>{"Third try", "Doomed try"}));
  // This conversation has no text turns, so its name is its title and the renaming shows in the
  // answer.
  ASSERT_TRUE(
      f.Web.Store.UpdateArtifactRecord("conversation", named.ArtifactID, [](tcf::Artifact& a) {
        a.Name = "after";
        return base::Result<bool>(true);
      }));
  // The call returns an error value, so false means that the deletion succeeded.
  ASSERT_FALSE(f.Web.Store.DeleteArtifact("conversation", gone.ArtifactID));
  f.Add(5, "new", "", 80, {Turns({{"user", "Fresh try"}})});
  EXPECT_EQ(titles("try"), (std::vector<std::string>{"Fresh try", "Third try"}));
  EXPECT_EQ(titles("after"), (std::vector<std::string>{"after"}));
  EXPECT_EQ(titles("before"), std::vector<std::string>{});
  // None of the changes touched this conversation, and its summary lasted through all the queries.
  EXPECT_EQ(reads[kept.ArtifactID], 1);
  // One read for the first summary and one after the append; the later queries found that second
  // summary in the index. The renamed conversation below has two reads for the same reason.
  EXPECT_EQ(reads[late.ArtifactID], 2);
  EXPECT_EQ(reads[named.ArtifactID], 2);
}

// Another process's changes are not told by this store: they are found through the folders
// once that process writes the record (here as its store is destroyed, a record left behind its
// appends written then).
TEST(ConversationsWebAccessorTest, IndexFindsAnotherWritersChanges) {
  SearchFixture f;
  tcf::Artifact first =
      f.Add(1, "first", "", 50, {base::RawJSON{}, Turns({{"user", "Old words"}})});
  // Gives the first listing old stamps to remember, so that the other store's write of the record
  // shows as a moved folder stamp.
  f.AgeFolders();
  ConversationsWebAccessor acc(f.Deps);
  auto titles = [&](const std::string& q) {
    std::vector<std::string> out;
    auto r = acc.SearchConversations({q, 0});
    EXPECT_TRUE(r);
    if (r) {
      for (const auto& s : r->Conversations) out.push_back(s.Title);
    }
    return out;
  };
  // Fills the listing and the index, so the last check can pass only if both notice the change.
  EXPECT_EQ(titles("words"), std::vector<std::string>{"Old words"});
  {
    // Lives only in this block: its destruction at the closing brace writes the record, and that
    // has to happen before the final search.
    tcf::Store other(f.Web.Store.Root());
    tcf::Event ev;
    ev.EventID = "01954b00-0000-7000-8000-00000000ffff";
    ev.ArtifactID = first.ArtifactID;
    ev.Type = "update";
    ev.Timestamp = base::Time::Unix(1700000100, 0);
    ev.Provenance = {"dev", "codex", "1", "1", ""};
    ev.Payload = Turns({{"user", "New words"}});
    auto head = other.HeadHash("conversation", first.ArtifactID);
    ASSERT_TRUE(head);
    // The new event continues the log from its present head, which is asked for before the append.
    ev.ParentHash = *head;
    ASSERT_FALSE(other.AppendEvent("conversation", ev));
  }
  // The changed folder leads to a look at every record's stamps; the record read again has a new
  // identity, and the old summary is replaced.
  EXPECT_EQ(titles("words"), std::vector<std::string>{"New words"});
}

TEST(ConversationsWebAccessorTest, LimitsAndTheScanBudget) {
  SearchFixture f;
  // 503 records without logs, newest first: the second shares the first one's file, so it is
  // skipped and not counted; the 500th counted candidate is found, the 501st is not.
  for (int i = 0; i < 503; ++i) {
    // Record 1 is hidden behind record 0, so every later record stands one position earlier: i =
    // 500 is the 500th in the walk and i = 501 the 501st, just beyond a budget of 500.
    std::string name = i == 500 ? "alpha-found" : i == 501 ? "beta-lost" : "c" + std::to_string(i);
    std::string path = i <= 1 ? "/home/a/same.jsonl" : "";
    // Falling times make the walk order the order of i.
    f.Web.WriteQuickly(f.Web.Record("conversation", 1000 + i, name, path, 10000 - i));
  }
  // With no first event found and no logs to give a last one, every title is the record's name.
  auto no_log = [](std::string_view, std::string_view) -> base::Result<tcf::FoundEvent> {
    return tcf::FoundEvent{};
  };
  EXPECT_EQ(f.Titles("alpha-found", 0, no_log), (std::vector<std::string>{"alpha-found"}));
  EXPECT_EQ(f.Titles("beta-lost", 0, no_log), (std::vector<std::string>{}));
  // A limit of 0 means the default of 25, and 1000 is cut to the maximum of 100.
  EXPECT_EQ(f.Titles("", 0, no_log).size(), 25u);
  EXPECT_EQ(f.Titles("", 1000, no_log).size(), 100u);
  // c1 is missing because it shares its file with the newer c0.
  EXPECT_EQ(f.Titles("c", 3, no_log), (std::vector<std::string>{"c0", "c2", "c3"}));

  // Every answer that did not reach the walk's end says where the next starts: pages go through
  // every conversation, and a query cut off by the budget says so and goes on from there.
  ConversationsWebAccessor acc(f.Deps, no_log);
  // "beta-lost" stands at position 500. From offset 0 the budget ends the walk after positions 0
  // to 499, with nothing found and 500 as the next offset. From there the second query looks at
  // positions 500 and 501, finds it and reaches the end, so the next offset is 0. An empty query
  // that fills its page at 25 has a next offset too but is not marked truncated, and an offset of
  // 900 lies past the end and searches nothing.
  struct Case {
    std::string Q;
    int64_t Limit, Offset;
    size_t Found;
    int64_t Searched, Next;
    bool Truncated;
  } cases[] = {
      {"", 0, 0, 25, 25, 25, false},
      {"", 25, 25, 25, 25, 50, false},
      {"", 100, 500, 2, 2, 0, false},
      {"", 0, 900, 0, 0, 0, false},
      {"beta-lost", 0, 0, 0, 500, 500, true},
      {"beta-lost", 0, 500, 1, 2, 0, false},
      {"c", 3, 0, 3, 3, 3, false},
      {"c", 3, 3, 3, 3, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Q + " " + std::to_string(c.Offset));
    // The fields are given in the order query, limit, offset. One accessor serves all rows, so
    // pages after the first also run against a partly filled index.
    auto r = acc.SearchConversations({c.Q, c.Limit, c.Offset});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Conversations.size(), c.Found);
    // 503 records less the hidden one; the total is the same for every query and offset, as it
    // counts the walk and not the matches.
    EXPECT_EQ(r->Total, 502);
    EXPECT_EQ(r->Searched, c.Searched);
    EXPECT_EQ(r->NextOffset, c.Next);
    EXPECT_EQ(r->Truncated, c.Truncated);
  }
}

}  // namespace
}  // namespace torvelin::daemon
