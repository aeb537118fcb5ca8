/*
 * Checks the pure functions that compare conversation event lists and decide what an import may
 * append, together with the payload writer, the turns hash and the echo proofs that build on them.
 * Most tests are tables: a row names a relation between a current and an incoming list, and a loop
 * runs it under a trace of its name. Events come from small fixture builders whose last argument
 * sets the time, so rows can differ in time alone. Expected encodings and digests come from a
 * second route, the payload record or a Python script, so that the code is not compared with
 * itself.
 */
#include "internal/adapter/conversation_events.h"

#include <gtest/gtest.h>

#include "internal/adapter/conversation_echo.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/adapter/conversation_thread_ref.h"
#include "internal/base/hash.h"
#include "internal/tcf/conversation/text_turns.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter {
namespace {

using namespace testutil;

// Two paths lead to true: identical bytes, which need no parsing, and equal parsed trees. The pair
// of truncated objects shows the order: the same broken text matches itself, but one added space
// forces a parse, which fails, and the answer turns false.
TEST(RawJSONEquivalentTest, ComparesTreesNotBytes) {
  struct Case {
    const char* A;
    const char* B;
    bool Want;
  } cases[] = {
      {"", "", true},
      {R"({"a":1,"b":[1,2]})", R"({ "b" : [1, 2], "a" : 1 })", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":100})", R"({"a":1e2})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},  // the later duplicate wins
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":"x"})", R"({"a":"\u0078"})", true},
      {R"({"a":1})", "", false},
      {R"({"a":1)", R"({"a":1)", true},  // byte-identical, even when invalid
      {R"({"a":1)", R"({"a": 1)", false},
      {"null", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
    EXPECT_EQ(RawJSONEquivalent({c.A}, {c.B}), c.Want);
  }
}

// The payload written a batch at a time is the record's own encoding, whatever the batches.
TEST(CanonicalPayloadWriterTest, IsTheEncodingOfThePayloadRecord) {
  // The first text mixes characters that a JSON encoder may escape in different ways: quotes,
  // angle brackets, an ampersand, a newline and U+2028. The other events vary the kind, so that
  // optional fields are present in some and absent in others.
  EventList events{U("<b>\"fix\" & run</b>\n\u2028", 1),
                   ToolCall("c1", R"({"cmd":"ls"})", 2),
                   ToolResult("c1", "out\t\u00e9", 3),
                   AThinking("hm", 4),
                   A("done", 5),
                   UImage("look", 6)};
  struct Case {
    const char* Format;
    size_t Events;
    // The sizes of a row must add up to Events, because the expected payload holds exactly that
    // many: 0 + 1 + 0 + 2 + 3 is 6. Zero sizes check that an empty batch leaves no stray separator
    // and does not open the list twice.
    std::vector<size_t> Batches;  // sizes of the batches added, in order
  } cases[] = {
      {tcf::kFormatConversationV1, 0, {}},
      {tcf::kFormatConversationV1, 0, {0, 0}},
      {tcf::kFormatConversationV1, 1, {1}},
      {tcf::kFormatConversationV1, 6, {6}},
      {tcf::kFormatConversationV1, 6, {0, 1, 0, 2, 3}},
      {tcf::kFormatConversationDeltaV1, 6, {5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} events in {} batches of {}", c.Events, c.Batches.size(), c.Format));
    tcf::ConversationPayload record;
    record.Format = c.Format;
    // The record holds only the first Events events, so the expected encoding and the batches
    // below are cut from the same list.
    record.Events.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(c.Events));
    auto want = tcf::EncodePayload(record);
    ASSERT_TRUE(want.has_value());
    CanonicalPayloadWriter w(c.Format);
    size_t at = 0;
    for (size_t n : c.Batches) {
      // Each batch is a view into record.Events, starting where the last one ended. An Add that
      // returns an error ends the test here, before a partial payload is compared.
      ASSERT_FALSE(w.Add(ConversationEvents(record.Events).subspan(at, n)));
      at += n;
    }
    // Finish closes the list itself and gives the whole payload, which holds only because Take was
    // not called before it.
    EXPECT_EQ(w.Finish().Bytes, want->Bytes);
  }
}

TEST(ConversationEventEquivalentTest, IdentityAndContent) {
  // Three spellings of one call: reordered changes member order and white space, respelled writes
  // the number 1 as 1.0. Only the second change counts as a difference.
  auto call = ToolCall("c", R"({"command":"ls","timeout":1})", 1);
  auto reordered = ToolCall("c", R"({"timeout":1, "command":"ls"})", 1);
  auto respelled = ToolCall("c", R"({"command":"ls","timeout":1.0})", 1);
  EXPECT_TRUE(ConversationEventEquivalent(call, reordered));
  // Identity does not look at Input, so the respelled call passes here and fails the full
  // comparison on the next line.
  EXPECT_TRUE(ConversationEventIdentityEqual(call, respelled));
  EXPECT_FALSE(ConversationEventEquivalent(call, respelled));
  // The same instant in another zone is the same timestamp.
  auto zoned = U("hi", 5);
  // The zone offset is in seconds, here two hours; it changes how the time is written and leaves
  // the instant alone.
  zoned.Timestamp = zoned.Timestamp.In(2 * 3600);
  EXPECT_TRUE(ConversationEventEquivalent(U("hi", 5), zoned));
  EXPECT_FALSE(ConversationEventEquivalent(U("hi", 5), U("hi!", 5)));
  // Identity compares the number of content blocks, so it can tell a message with an image from
  // its text alone before any block is compared.
  EXPECT_FALSE(ConversationEventIdentityEqual(UImage("hi", 5), U("hi", 5)));
}

// The appending rules over the debugging session (6 events, 4 visible turns).
TEST(AppendRulesTest, RelationToResult) {
  // The visible turns sit at indexes 0, 3, 4 and 5; 1 and 2 are tool events. Rows that leave out 1
  // or 2 therefore keep all the turns while breaking the event prefix.
  const EventList c = Session();
  struct Case {
    const char* Name;
    EventList Current;
    EventList Incoming;
    bool Decided;
    // The count is of events, not turns. In rows that are not decided the 0 is a filler that is
    // never compared. With no current turns the shared turn prefix is empty, so the cut falls at
    // index 0 and all 6 incoming events are new.
    int Tail;  // -1: nothing new
    std::string FirstTailText;
  } cases[] = {
      {"equal", c, c, true, -1, ""},
      {"equal with key order changed in a tool input",
       {c[0], ToolCall("call-1", R"({"timeout":120,"command":"make test"})", 1), c[2], c[3], c[4],
        c[5]},
       c,
       true,
       -1,
       ""},
      {"extra events", c, Concat(c, {U("Thanks, it works", 20), A("Glad to help.", 21)}), true, 2,
       "Thanks, it works"},
      {"more turns, a tool event dropped natively", c,
       Concat({c[0], c[2], c[3], c[4], c[5]}, {U("Next question", 20)}), true, 1, "Next question"},
      {"equal turns, a trailing tool event", c,
       Concat(c, {ToolCall("call-2", R"({"command":"rm -rf build"})", 12)}), true, 1, ""},
      {"equal turns, a tool event dropped", c, {c[0], c[3], c[4], c[5]}, true, -1, ""},
      {"fewer turns, a prefix", c, {c[0], c[1], c[2], c[3]}, true, -1, ""},
      {"resumed: overlap of the last two turns",
       c,
       {U("Still failing, see the screenshot", 30), A(c[5].Content[0].Text, 31), U("And now?", 32)},
       true,
       1,
       "And now?"},
      {"resumed with the last turn only",
       c,
       {A(c[5].Content[0].Text, 31), U("And now?", 32)},
       false,
       0,
       ""},
      {"no current turns", {Note("session started", 0)}, c, true, 6, ""},
      {"diverged", c, {c[0], c[3], U("A different follow-up", 40)}, false, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // The first rule that applies wins. In the resumed row the last two current turns open the
    // incoming list, an overlap of 2, so only "And now?" is left; with one shared turn the overlap
    // is below the minimum of 2 and nothing is decided.
    AppendDecision d = CanonicalConversationAppendPayloadWithTail(tc.Current, tc.Incoming);
    ASSERT_FALSE(d.Err);
    EXPECT_EQ(d.Decided, tc.Decided);
    if (!tc.Decided) continue;
    if (tc.Tail < 0) {
      // Decided with an empty payload is how the rules say there is nothing new, which the caller
      // must keep apart from not decided.
      EXPECT_TRUE(d.Payload.empty());
      continue;
    }
    ASSERT_EQ(static_cast<int>(d.Tail.size()), tc.Tail);
    EXPECT_NE(d.Payload.Bytes.find(R"("format":"tcf.conversation.delta.v1")"), std::string::npos);
    // An empty expectation skips the text check, so Content[0] is not read for a tail such as a
    // lone tool call.
    if (!tc.FirstTailText.empty()) {
      EXPECT_EQ(d.Tail[0].Content[0].Text, tc.FirstTailText);
    }
  }
}

// The current list has its newest turn at time 3. In the first row two turns are shared and the
// rest comes at 10 and 11, so both events are kept; stamped 2 and 3 they are refused, since each
// must be strictly later than 3.
TEST(RegressionTest, DivergentNativeTailNeedsNewLaterTurns) {
  const EventList c = {U("q1", 0), A("a1", 1), U("q2", 2), A("a2", 3)};
  struct Case {
    const char* Name;
    EventList Incoming;
    // Regress and Tail are separate answers: the first row would roll the conversation back as a
    // plain import and still has a tail worth keeping.
    bool Regress;
    int Tail;  // -1: no divergent tail
  } cases[] = {
      {"later continuation after the first exchange",
       {U("q1", 0), A("a1", 1), U("other q2", 10), A("other a2", 11)},
       true,
       2},
      {"continuation stamped before the canonical turns",
       {U("q1", 0), A("a1", 1), U("other q2", 2), A("other a2", 3)},
       true,
       -1},
      {"a zero timestamp in the continuation",
       {U("q1", 0), A("a1", 1), U("other q2", -1), A("other a2", 11)},
       true,
       -1},
      {"continuation repeating a canonical turn",
       {U("q1", 0), A("a1", 1), U("other", 10), A("a2", 11)},
       true,
       -1},
      {"nothing shared", {U("x", 10), A("y", 11)}, true, -1},
      {"missing the last turn", {U("q1", 0), A("a1", 1), U("q2", 2)}, true, -1},
      {"replays only current turns", Concat(c, {U("q1", 9)}), true, -1},
      {"adds a new turn", Concat(c, {U("q3", 9)}), false, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    EXPECT_EQ(ConversationImportWouldRegress(c, tc.Incoming), tc.Regress);
    auto tail = ConversationDivergentNativeTail(c, tc.Incoming);
    // A missing tail becomes -1, so it cannot be mistaken for a tail that is present but empty,
    // which would give 0.
    EXPECT_EQ(tail ? static_cast<int>(tail->size()) : -1, tc.Tail);
  }
}

TEST(EventSequenceTest, TailAfterLastOccurrence) {
  const EventList run = {U("again", 5), A("ok", 6)};
  // The run occurs at indexes 0 and 3. Counting from the last one, the tail starts at 3 + 2 = 5
  // and holds only "y"; from the first it would hold four events. The repeats carry the run's own
  // times, because events are compared by instant too.
  const EventList incoming = {U("again", 5), A("ok", 6), U("x", 7),
                              U("again", 5), A("ok", 6), U("y", 8)};
  auto tail = ConversationTailAfterEventSequence(run, incoming);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ((*tail)[0].Content[0].Text, "y");
  // The first event matches and the last does not, so a match on the start alone is not enough.
  EXPECT_FALSE(ConversationTailAfterEventSequence(run, EventList{U("again", 5), A("other", 6)}));
  EXPECT_FALSE(ConversationTailAfterEventSequence({}, incoming));
}

TEST(TextTurnOverlapTest, LargestSuffixPrefix) {
  // All turns get the same role, so the text alone decides whether two are equal.
  auto turns = [](std::vector<std::string> texts) {
    std::vector<tcf::TextTurn> out;
    for (auto& t : texts) out.push_back({"user", t});
    return out;
  };
  // At length 3 "b a b" does not match "a b c"; at length 2 "a b" does, so the answer is 2.
  EXPECT_EQ(LargestTextTurnSuffixPrefixOverlap(turns({"a", "b", "a", "b"}), turns({"a", "b", "c"})),
            2u);
  // The overlap cannot exceed the shorter list: three equal turns against two give 2.
  EXPECT_EQ(LargestTextTurnSuffixPrefixOverlap(turns({"a", "a", "a"}), turns({"a", "a"})), 2u);
  EXPECT_EQ(LargestTextTurnSuffixPrefixOverlap(turns({"a", "b"}), turns({"c"})), 0u);
  EXPECT_EQ(LargestTextTurnSuffixPrefixOverlap(turns({"x", "a", "b"}), turns({"a", "b"})), 2u);
}

// The stamp hash must match an independent encoder: Python's json plus our HTML and line-separator
// escapes (<, >, &, U+2028, U+2029 as \u003c \u003e \u0026 \u2028 \u2029).
TEST(ConversationTurnsHashTest, AgreesWithPython) {
  // The texts cover each escape the script rewrites, a control character, a tab, a backslash and
  // characters of two and four UTF-8 bytes that must stay unescaped.
  const std::vector<tcf::TextTurn> turns = {
      {"user", "Use <b>bold</b> & \"quotes\"\nplease\ttab \x01 ctl"},
      {"assistant", "Sure \xe2\x80\xa8 sep \xe2\x80\xa9 caf\xc3\xa9 \xf0\x9f\x98\x80 back\\slash"},
  };
  const std::string want_empty = "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";
  EXPECT_EQ(ConversationTurnsHash({}), want_empty);  // sha256("null")

  testing::TempDir tmp;
  const std::string input = tmp.Join("turns.bin");
  std::string raw;  // role NUL text NUL ... for the script
  // The zero bytes are added as single characters, since a C string would end at them. Zero works
  // as a separator because no role or text here contains it; the last one leaves an empty final
  // piece, which the script drops.
  for (const auto& t : turns) raw += t.Role + '\0' + t.Text + '\0';
  testing::WriteFileOrDie(input, raw);
  // Replacing after the dump is correct because these five characters are not JSON syntax and so
  // occur only inside strings. ensure_ascii=False keeps other non-ASCII text as raw UTF-8, and the
  // separators remove the spaces Python would add.
  const std::string script =
      "import hashlib,json,sys\n"
      "p=open(sys.argv[1],'rb').read().decode('utf-8').split('\\0')[:-1]\n"
      "t=[{'role':p[i],'text':p[i+1]} for i in range(0,len(p),2)]\n"
      "s=json.dumps(t,separators=(',',':'),ensure_ascii=False)\n"
      "for a,b in (('<','\\\\u003c'),('>','\\\\u003e'),('&','\\\\u0026'),"
      "('\\u2028','\\\\u2028'),('\\u2029','\\\\u2029')): s=s.replace(a,b)\n"
      "print(hashlib.sha256(s.encode('utf-8')).hexdigest())\n";
  testing::WriteFileOrDie(tmp.Join("hash.py"), script);
  std::string out;
  ASSERT_EQ(testing::RunCommand("/usr/bin/python3 " + tmp.Join("hash.py") + " " + input, &out), 0);
  // The script's print ends its line, hence the added newline.
  EXPECT_EQ(ConversationTurnsHash(turns) + "\n", out);
  // Turns handed one at a time: a copy taken part-way goes on to the hash of the whole list.
  ConversationTurnsHasher part;
  ASSERT_FALSE(part.Add(turns[0]));
  // The copy is made before part is asked for its hash, so both start from the state after one
  // turn, and finishing one must not disturb the other.
  ConversationTurnsHasher rest = part;
  EXPECT_EQ(part.Hash(), ConversationTurnsHash(std::span(turns).first(1)));
  ASSERT_FALSE(rest.Add(turns[1]));
  EXPECT_EQ(rest.Hash() + "\n", out);
  // Bytes that are not UTF-8 are hashed as U+FFFD.
  EXPECT_EQ(ConversationTurnsHash(std::vector<tcf::TextTurn>{{"user", "bad \xff byte"}}),
            base::Sha256Hex("[{\"role\":\"user\",\"text\":\"bad \\ufffd byte\"}]"));
  // "<" is escaped: the digest differs from that of the unescaped bytes.
  EXPECT_NE(ConversationTurnsHash(std::vector<tcf::TextTurn>{{"user", "<"}}),
            base::Sha256Hex(R"([{"role":"user","text":"<"}])"));
}

// Builds a stamp that agrees with nt in both count and hash. The authentication and legacy-turn
// fields keep their defaults, so a codex case must set them itself.
ThreadRef Snapshot(const std::vector<tcf::TextTurn>& nt) {
  ThreadRef ref;
  ref.ArtifactID = "thread";
  ref.GeneratedSnapshot = true;
  ref.MaterializedTurnCount = static_cast<int>(nt.size());
  ref.MaterializedTurnsHash = ConversationTurnsHash(nt);
  return ref;
}

TEST(EchoProofTest, Proofs) {
  // The native snapshot u0 a1 u2 a3; the canonical branch carries an older writer's echoes of
  // the first assistant reply in front and of the last event at the end, under one re-stamped
  // time (the legacy signature).
  const EventList native = {U("u0", 0), A("a1", 0), U("u2", 0), A("a3", 0)};
  // Six turns against four native ones: a1 is added in front and a3 again at the end, and the
  // middle four are the native turns in order.
  const EventList edge = {A("a1", 0), U("u0", 0), A("a1", 0), U("u2", 0), A("a3", 0), A("a3", 0)};
  const EventList adjacent = {U("u0", 1), A("a1", 2), A("a1", 2), U("u2", 3), A("a3", 4)};
  const EventList adj_native = {U("u0", 1), A("a1", 2), U("u2", 3), A("a3", 4)};
  auto turns = [](const EventList& e) { return VisibleTurnsOf(e).Turns; };

  ThreadRef claude = Snapshot(turns(native));
  // The codex stamps start as copies of the plain one and add what codex needs. The turn count of
  // 4 is carried along unchanged, so adj_native must keep four turns too.
  ThreadRef codex = claude;
  codex.AuthenticatedGeneratedPath = true;
  codex.SanitizedPortableProjection = true;
  codex.SanitizedLegacyTurns = turns(native);
  ThreadRef codex_adj = codex;
  codex_adj.SanitizedLegacyTurns = turns(adj_native);
  codex_adj.MaterializedTurnsHash = ConversationTurnsHash(turns(adj_native));
  // Differs from codex_adj in one flag only, so the row that uses it shows that the missing
  // authentication alone is enough to refuse the proof.
  ThreadRef unauthenticated = codex_adj;
  unauthenticated.AuthenticatedGeneratedPath = false;

  const EventList odd = {U("u0", 0), A("a1", 0), U("u2", 0)};
  const EventList from_assistant = {A("a1", 0), U("u0", 0), A("a1", 0), U("u2", 0)};
  // Has the same four visible turns as native; the tool call between them is the only thing that
  // makes the list unfit.
  const EventList with_tool = {U("u0", 0), ToolCall("c", "{}", 0), A("a1", 0), U("u2", 0),
                               A("a3", 0)};

  // Both proofs run on every row, so a case made for one also checks that the other does not
  // accept it. The malformed native lists get stamps of their own turns, so a wrong hash is not
  // what refuses them.
  struct Case {
    const char* Name;
    const char* Agent;
    EventList Canonical, Native;
    ThreadRef Ref;
    bool Edge, Adjacent;
  } cases[] = {
      {"claude-code edge echoes", "claude-code", edge, native, claude, true, false},
      {"codex edge echoes", "codex", edge, native, codex, true, false},
      {"unknown agent", "kilo", edge, native, claude, false, false},
      {"odd native turns", "claude-code", edge, odd, Snapshot(turns(odd)), false, false},
      {"native starts with an assistant", "claude-code", edge, from_assistant,
       Snapshot(turns(from_assistant)), false, false},
      {"tool call is not portable", "claude-code", edge, with_tool, Snapshot(turns(with_tool)),
       false, false},
      {"codex adjacent echo", "codex", adjacent, adj_native, codex_adj, false, true},
      {"codex adjacent echo unauthenticated", "codex", adjacent, adj_native, unauthenticated, false,
       false},
      {"adjacent echo for claude-code", "claude-code", adjacent, adj_native, codex_adj, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto ht = turns(c.Canonical);
    const auto nt = turns(c.Native);
    EXPECT_EQ(ProvenGeneratedLegacyEdgeEchoes(c.Agent, c.Canonical, c.Native, c.Ref, ht, nt),
              c.Edge);
    EXPECT_EQ(
        ProvenGeneratedLegacyAdjacentAssistantEcho(c.Agent, c.Canonical, c.Native, c.Ref, ht, nt),
        c.Adjacent);
  }

  // Echo-only repair: the canonical branch holds the native turns plus echoes of them, and the
  // writer's legacy turns (more than the native ones) lie in it in order.
  const EventList echoed = {U("u0", 1), A("a1", 2), A("a1", 2), U("u2", 3), A("a3", 4), A("a3", 4)};
  ThreadRef echo_ref = codex_adj;
  echo_ref.SanitizedLegacyTurns = turns(echoed);
  // Removing the last echo leaves five legacy turns, u0 a1 a1 u2 a3: more than the four native
  // turns, fewer than the six canonical ones, and still in order within them.
  echo_ref.SanitizedLegacyTurns.pop_back();
  EXPECT_TRUE(ProvenGeneratedEchoOnlyProjectionRepair("codex", echoed, adj_native, echo_ref,
                                                      turns(echoed), turns(adj_native)));
  EventList extra = echoed;
  // This turn repeats nothing in the proven prefix, so replacing the canonical branch with the
  // native one would lose it; the repair has to be refused.
  extra.push_back(U("a turn the session lacks", 5));
  EXPECT_FALSE(ProvenGeneratedEchoOnlyProjectionRepair("codex", extra, adj_native, echo_ref,
                                                       turns(extra), turns(adj_native)));
  ThreadRef no_auth = echo_ref;
  no_auth.AuthenticatedGeneratedPath = false;
  EXPECT_FALSE(ProvenGeneratedEchoOnlyProjectionRepair("codex", echoed, adj_native, no_auth,
                                                       turns(echoed), turns(adj_native)));
  // Hidden user context is no visible turn, so such a list is not portable.
  EXPECT_FALSE(PortableConversationEvents(
      EventList{U("<local-command-stdout>ok</local-command-stdout>", 0)}));
  // An empty list is refused outright, so a proof cannot succeed merely because there was no event
  // to object to.
  EXPECT_FALSE(PortableConversationEvents({}));
}

}  // namespace
}  // namespace torvelin::adapter
