/*
 * Builds small Claude session logs as JSON lines and checks which conversation is read back from
 * them. The string helpers render one row each, so a case reads as rows in file order, while the
 * parent ids inside them shape the graph. One test pins the visible turns, one holds a scan kept
 * across appends against a whole parse of the same bytes, and one pins the fault kinds. The last
 * extends a generated session and checks that unsuitable inputs are refused.
 */
#include "internal/adapter/claudecode/session_graph.h"

#include <gtest/gtest.h>

namespace torvelin::adapter::claudecode {
namespace {

using tcf::TextTurn;

// An empty parent becomes JSON null, which makes the row a root. The extra text lands after the
// message object and before the row's closing brace, so it has to begin with a comma. Nothing is
// escaped: a quote or backslash in an argument would break the row.
std::string User(const std::string& uuid, const std::string& parent, const std::string& text,
                 const std::string& extra = "") {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + p +
         R"(,"sessionId":"s","message":{"role":"user","content":")" + text + "\"}" + extra + "}\n";
}
// The parent is quoted even when empty, so unlike the user helper this one cannot make a root with
// a null parent. The model is a parameter because a case marks a reply as synthetic through it.
std::string Asst(const std::string& uuid, const std::string& parent, const std::string& text,
                 const std::string& model = "m") {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
         R"(","sessionId":"s","message":{"role":"assistant","model":")" + model +
         R"(","content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
// The marker has no uuid of its own; it only points at another row, so it adds nothing to the
// expected node counts.
std::string Leaf(const std::string& uuid) {
  return R"({"type":"last-prompt","leafUuid":")" + uuid + "\"}\n";
}

std::vector<std::string> Texts(const TextTurnList& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.Text);
  return out;
}

TEST(SessionGraph, VisibleChains) {
  using V = std::vector<std::string>;
  struct Case {
    const char* Name;
    std::string Bytes;
    V Turns;
    // Counts the rows that carry a turn anywhere in the graph, not just on the visible chain: the
    // rewound case shows four turns but expects 6.
    size_t Nodes;
    // True only when more than one branch leads to a turn. The sidechain row sits beside t1 under
    // u1, yet that case expects false because the sidechain carries none.
    bool Forked;
    // The uuid of the last visible turn, which need not be the marker's target: the stale marker
    // names u1, and u2 is expected because the chain runs on without branching.
    std::string LeafTurn;
  } cases[] = {
      {"linear with leaf marker", User("u1", "", "q1") + Asst("a1", "u1", "r1") + Leaf("a1"),
       V{"q1", "r1"}, 2, false, "a1"},
      {"rewound: the marker's branch is shown",
       User("u1", "", "q1") + Asst("a1", "u1", "r1") + User("u2", "a1", "first try") +
           Asst("a2", "u2", "r2") + User("u3", "a1", "second try") + Asst("a3", "u3", "r3") +
           Leaf("a2"),
       V{"q1", "r1", "first try", "r2"}, 6, true, "a2"},
      {"stale marker carried down an unbranched chain",
       User("u1", "", "q1") + Leaf("u1") + Asst("a1", "u1", "r1") + User("u2", "a1", "q2"),
       V{"q1", "r1", "q2"}, 3, false, "u2"},
      {"synthetic reply passed through",
       User("u1", "", "q1") + Asst("x", "u1", "No response", "<synthetic>") + Asst("a1", "x", "r1"),
       V{"q1", "r1"}, 2, false, "a1"},
      {"sidechain and tool-result rows carry no turn",
       User("u1", "", "q1") + User("sc", "u1", "side", R"(,"isSidechain":true)") +
           R"({"type":"user","uuid":"t1","parentUuid":"u1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"x","content":"ok"}]}})" +
           "\n" + Asst("a1", "t1", "r1"),
       V{"q1", "r1"}, 2, false, "a1"},
      {"summaries only", "{\"type\":\"summary\",\"summary\":\"s\"}\n", V{}, 0, false, ""},
      // Rows are chained by the keys Claude Code reads: exactly "uuid" and "parentUuid".
      {"uuid and uuId together", User("u1", "", "q1", R"(,"uuId":"zz")") + Asst("a1", "u1", "r1"),
       V{"q1", "r1"}, 2, false, "a1"},
      // The row y names x as its parent before x's row arrives: x still leads to a turn, so u1
      // has two branches that do.
      {"a parent row after its child",
       User("u1", "", "q1") + Asst("a1", "u1", "r1") + User("y", "x", "ry") + Asst("x", "u1", "rx"),
       V{"q1", "rx", "ry"}, 4, true, "y"},
      {"ParentUuid is no parent",
       User("u1", "", "q1") + Asst("a1", "u1", "r1") +
           R"({"type":"user","uuid":"u2","parentUuid":"a1","ParentUuid":"u1","message":{"role":"user","content":"q2"}})" +
           "\n",
       V{"q1", "r1", "q2"}, 3, false, "u2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto leaf = ParseClaudeVisibleLeaf(c.Bytes);
    // A fatal assertion leaves the whole test function, so a case that fails to parse also stops
    // the cases after it.
    ASSERT_TRUE(leaf) << leaf.error().Message();
    EXPECT_EQ(Texts(leaf->Turns), c.Turns);
    EXPECT_EQ(leaf->TurnNodes, c.Nodes);
    EXPECT_EQ(leaf->Forked, c.Forked);
    EXPECT_EQ(leaf->LeafTurnUUID, c.LeafTurn);
  }
}

// The chain kept across appends, walked only below its old end, equals the chain of a whole
// parse after every row, whatever the rows do to it.
TEST(SessionGraph, KeptChainMatchesAWholeParseAfterEachRow) {
  struct Case {
    const char* Name;
    std::vector<std::string> Rows;
  } cases[] = {
      {"grows",
       {User("u1", "", "q1"), Asst("a1", "u1", "r1"), User("u2", "a1", "q2"),
        Asst("x", "u2", "none", "<synthetic>"), Asst("a2", "x", "r2")}},
      {"rewound and marked back",
       {User("u1", "", "q1"), Asst("a1", "u1", "r1"), User("u2", "a1", "q2"),
        User("u3", "a1", "again"), Leaf("u2"), Asst("a3", "u3", "r3"), Leaf("a3")}},
      {"parent after child, then a cycle",
       {User("u1", "", "q1"), User("y", "x", "ry"), Asst("x", "u1", "rx"), User("p", "q", "loop"),
        User("q", "p", "loop"), Leaf("p"), Leaf("y"), User("z", "y", "more")}},
      {"marker names no row yet", {User("u1", "", "q1"), Leaf("a1"), Asst("a1", "u1", "r1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // One scan lives through all rows of a case and starts fresh for the next, so no state leaks
    // between cases.
    ClaudeGraphScan kept;
    std::string bytes;
    for (size_t i = 0; i < c.Rows.size(); ++i) {
      SCOPED_TRACE(i);
      bytes += c.Rows[i];
      // The scan is given only the new row, while the whole parse below rereads all bytes so far;
      // any difference therefore comes from what the scan kept.
      ASSERT_FALSE(ScanClaudeGraphRows(c.Rows[i], kept));
      auto got = RefreshClaudeVisibleLeaf(kept);
      auto want = ParseClaudeVisibleLeaf(bytes);
      // Some prefixes are expected to fail, such as a marker naming a1 before a1 arrives. Both
      // sides must then fail with the same message, and the loop goes on to check that they still
      // agree once the missing row is there.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      const ClaudeVisibleLeaf& g = **got;
      EXPECT_EQ(g.Turns, want->Turns);
      EXPECT_EQ(g.Chain, want->Chain);
      EXPECT_EQ(g.TurnUUIDs, want->TurnUUIDs);
      EXPECT_EQ(g.LeafTurnUUID, want->LeafTurnUUID);
      EXPECT_EQ(g.TurnNodes, want->TurnNodes);
      EXPECT_EQ(g.Forked, want->Forked);
    }
  }
}

TEST(SessionGraph, MalformedGraphs) {
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Fault;
    // Left empty where only the fault kind is pinned, as for the row that does not decode; the
    // comparison below is then skipped.
    std::string Message;
  } cases[] = {
      {"leaf names no row", User("u1", "", "q") + Leaf("zz"), "missing_parent",
       "missing Claude parentUuid node \"zz\""},
      {"repeated uuid", User("u1", "", "q") + "{\"type\":\"summary\",\"uuid\":\"u1\"}\n",
       "duplicate_uuid", "duplicate Claude graph uuid \"u1\""},
      {"sidechain user row without uuid",
       "{\"type\":\"user\",\"isSidechain\":true,\"message\":{\"role\":\"user\",\"content\":\"x\"}}"
       "\n",
       "conversational_row_without_uuid", "Claude conversational row has no uuid"},
      {"cycle", User("u1", "u2", "a") + User("u2", "u1", "b") + Leaf("u1"), "cycle",
       "cycle in Claude parentUuid graph at \"u2\""},
      {"not a row", "{\"type\":\"user\",\"uuid\":7}\n", "row_decode", ""},
      {"uuid spelled Uuid",
       "{\"type\":\"user\",\"Uuid\":\"u1\",\"message\":{\"role\":\"user\",\"content\":\"x\"}}\n",
       "conversational_row_without_uuid", "Claude conversational row has no uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto leaf = ParseClaudeVisibleLeaf(c.Bytes);
    ASSERT_FALSE(leaf);
    const auto* g = base::As<ClaudeGraphError>(leaf.error());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Fault, c.Fault);
    if (!c.Message.empty()) {
      EXPECT_EQ(leaf.error().Message(), c.Message);
    }
  }
}

TEST(SessionGraph, AppendixOfAGeneratedSession) {
  // A fixed base time keeps the generated rows reproducible, which the byte comparison of the
  // appendix below depends on.
  const base::Time base = base::Time::Unix(1767225600, 0);
  TextTurnList four{{"user", "1"}, {"assistant", "2"}, {"user", "3"}, {"assistant", "4"}};
  TextTurnList six = four;
  six.push_back({"user", "5"});
  six.push_back({"assistant", "6"});
  const std::string session =
      TranscodeToClaudeSessionWithUUIDs(four, {}, {}, "s", "art", "main", "/h", "", "", base);

  auto same = ClaudeSessionAppendix(session, four, "s", "art", "main", "/h", base);
  ASSERT_TRUE(same);
  // Nothing to add is a success holding an empty string, which callers can tell apart from a
  // refusal.
  EXPECT_EQ(*same, "");

  auto grown = ClaudeSessionAppendix(session, six, "s", "art", "main", "/h", base);
  ASSERT_TRUE(grown);
  // The session already holds turns 0 to 3, so the appendix must consist of turns 4 and 5 alone.
  TextTurnList tail(six.begin() + 4, six.end());
  // The first new turn has index 4 and hangs below the row of turn 3, hence that turn's
  // deterministic uuid as the parent. The closing "5" is the last user text of the full thread.
  EXPECT_EQ(*grown, TranscodeClaudeTurnAppend(tail, "s", "art", "main", true, six, 4, "/h", base,
                                              DeterministicUUID("s", 3), "5"));
  auto extended = ParseClaudeVisibleLeaf(session + *grown);
  ASSERT_TRUE(extended);
  EXPECT_EQ(extended->Turns, six);

  struct Refused {
    const char* Name;
    std::string Bytes;
    TextTurnList Turns;
    std::string SessionID;
  } refused[] = {
      {"last row incomplete", session.substr(0, session.size() - 1), six, "s"},
      {"another session ID", session, six, "t"},
      {"canonical turn changed", session, TextTurnList{{"user", "1"}, {"assistant", "X"}}, "s"},
      {"thread shorter than the session", session, TextTurnList(four.begin(), four.begin() + 2),
       "s"},
      {"unstamped session", User("u1", "", "1"), six, "s"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    EXPECT_FALSE(ClaudeSessionAppendix(r.Bytes, r.Turns, r.SessionID, "art", "main", "/h", base));
  }
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
