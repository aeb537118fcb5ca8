/*
 * Checks the session rows by writing short threads with fixed inputs and parsing the resulting
 * lines again. Most checks go through Lines, Row and Str; where escaping, key order or number
 * spelling matters, the raw line is compared instead. The append test ties both writers together
 * by demanding identical lines, and the reader test feeds written text back with extra rows added.
 */
#include "internal/adapter/claudecode/session_rows.h"

#include <gtest/gtest.h>

#include "internal/base/json_value.h"
#include "internal/base/text.h"

namespace torvelin::adapter::claudecode {
namespace {

using tcf::TextTurn;

// Splits with the same helper the reader uses, so blank lines do not count as rows.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  ForEachSessionLine(text, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

base::JsonValue Row(const std::string& line) {
  auto v = base::ParseJson(line);
  EXPECT_TRUE(v) << line;
  // A line that fails to parse is reported above, and a default value is returned so that the test
  // does not dereference an error.
  return v ? *v : base::JsonValue();
}

std::string Str(const base::JsonValue& row, std::string_view key) {
  const auto* v = row.Find(key);
  // The marker keeps a missing member apart from one that holds an empty string.
  return v ? v->AsString() : "<absent>";
}

const base::Time kBase = base::Time::Unix(1767225600, 0);  // 2026-01-01T00:00:00Z

TEST(SessionRows, SessionIDsFollowTheNormalisedBranch) {
  EXPECT_EQ(ClaudeSyncedSessionID("art-1", "main"), "art-1");
  EXPECT_EQ(ClaudeSyncedSessionID("art-1", ""), "art-1");
  // A name that normalisation refuses ends up on main and so keeps the artifact ID.
  EXPECT_EQ(ClaudeSyncedSessionID("art-1", "??"), "art-1");
  const std::string feature = ClaudeSyncedSessionID("art-1", "feature/x");
  EXPECT_NE(feature, "art-1");
  EXPECT_EQ(feature, ClaudeSyncedSessionID("art-1", "Feature/X"))
      << "two spellings of one branch";
  EXPECT_NE(feature, ClaudeSyncedSessionID("art-2", "feature/x"));
  // 32 hex digits and four dashes; groups of 8, 4, 4, 4 and 12 put the dashes at 8, 13, 18 and 23.
  ASSERT_EQ(feature.size(), 36u);
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(feature[i], '-');
  EXPECT_EQ(DeterministicUUID("s", 3), DeterministicUUID("s", 3));
  EXPECT_NE(DeterministicUUID("s", 3), DeterministicUUID("s", 4));
  // The start of the well-known SHA-256 digest of "abc", which pins the algorithm and not just its
  // repeatability.
  EXPECT_EQ(ShortHashBytes("abc"), "ba7816bf8f01cfea");
}

TEST(SessionRows, CompleteSessionShapeAndDeterminism) {
  std::vector<TextTurn> one{{"user", "hello <there> & you"}};
  std::string a = TranscodeToClaudeSessionWithUUIDs(one, {}, {}, "sess", "art", "main", "/h",
                                                    "codex", "", kBase);
  EXPECT_EQ(a, TranscodeToClaudeSessionWithUUIDs(one, {}, {}, "sess", "art", "main", "/h", "codex",
                                                 "", kBase));
  auto rows = Lines(a);
  // Two title rows, one turn and the closing row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Str(Row(rows[0]), "type"), "custom-title");
  EXPECT_EQ(Str(Row(rows[1]), "type"), "ai-title");
  EXPECT_EQ(Str(Row(rows[0]), "customTitle"), "↪ Codex: hello <there> & you");
  // Searches the raw line, because parsing would turn the escapes back into the plain characters.
  EXPECT_NE(rows[2].find("\\u003cthere\\u003e \\u0026"), std::string::npos) << rows[2];
  auto user = Row(rows[2]);
  EXPECT_TRUE(user.Find("parentUuid")->IsNull());
  EXPECT_EQ(Str(user, "uuid"), DeterministicUUID("sess", 0));
  EXPECT_EQ(Str(user, "timestamp"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(Str(Row(rows[3]), "leafUuid"), Str(user, "uuid"));
  EXPECT_EQ(Str(Row(rows[3]), "lastPrompt"), "hello <there> & you");
  for (const auto& r : rows) {
    auto v = Row(r);
    EXPECT_EQ(Str(v, "torvelinThreadId"), "art");
    // Every row, title and closing rows included, carries the stamp with the count of the whole
    // list.
    EXPECT_EQ(v.Find("torvelinTurnCount")->NumberText(), "1");
  }

  std::vector<TextTurn> two{{"user", "q"}, {"assistant", "a"}};
  rows = Lines(TranscodeToClaudeSessionWithUUIDs(two, {}, {}, "sess", "art", "main", "/h", "", "",
                                                 kBase));
  ASSERT_EQ(rows.size(), 5u);
  auto reply = Row(rows[3]);
  EXPECT_EQ(Str(reply, "parentUuid"), Str(Row(rows[2]), "uuid"));
  // The second turn has index 1, one second after the base.
  EXPECT_EQ(Str(reply, "timestamp"), "2026-01-01T00:00:01Z");
  EXPECT_EQ(Str(*reply.Find("message"), "id"), "msg_" + ShortHashBytes(Str(reply, "uuid")));
  EXPECT_EQ(reply.Find("userType"), nullptr);
  EXPECT_EQ(Str(Row(rows[4]), "leafUuid"), Str(reply, "uuid"));
}

// Appended rows are the rows a complete write of the longer thread would hold.
TEST(SessionRows, AppendedRowsEqualTheCompleteWriteOfTheLongerThread) {
  std::vector<TextTurn> five{{"user", "1"}, {"assistant", "2"}, {"user", "3"}, {"assistant", "4"},
                             {"user", "5"}};
  auto full = Lines(TranscodeToClaudeSessionWithUUIDs(five, {}, {}, "sess", "art", "b1", "/h", "",
                                                      "", kBase));
  // The tail starts at index 3, so first_index is 3 and the parent is the uuid derived for index
  // 2. All five turns go in as the stamp's list, or hash and count would differ from the complete
  // write.
  std::vector<TextTurn> tail(five.begin() + 3, five.end());
  auto appended =
      Lines(TranscodeClaudeTurnAppend(tail, "sess", "art", "b1", true, five, 3, "/h", kBase,
                                      DeterministicUUID("sess", 2), LastUserTurnText(five)));
  ASSERT_EQ(appended.size(), 3u);
  // Behind the two title rows, turn k sits at full[2 + k]: indexes 3 and 4 are full[5] and
  // full[6], and full[7] is the closing row.
  EXPECT_EQ(appended[0], full[5]);
  EXPECT_EQ(appended[1], full[6]);
  EXPECT_EQ(appended[2], full[7]);
  EXPECT_EQ(Str(Row(appended[1]), "timestamp"), "2026-01-01T00:00:04Z");

  // Without the stamp the thread fields must be missing altogether, not present and empty.
  auto plain = Lines(TranscodeClaudeTurnAppend(tail, "sess", "", "", false, five, 3, "/h", kBase,
                                               "p", "x\ny"));
  for (const auto& r : plain) EXPECT_EQ(r.find("torvelinThreadId"), std::string::npos) << r;
  EXPECT_EQ(Str(Row(plain[2]), "lastPrompt"), "x y");
}

TEST(SessionRows, Titles) {
  std::vector<TextTurn> none{{"assistant", "only me"}};
  EXPECT_EQ(ClaudeConversationDisplayTitle(none, "", ""), "↪ Agent: Synced conversation");
  const std::string long_text(60, 'w');
  // The blank first turn must be skipped, and the 60 letters of the second cut to 56 plus the
  // ellipsis.
  std::vector<TextTurn> user{{"user", "  \n"}, {"user", long_text}};
  EXPECT_EQ(ClaudeConversationDisplayTitle(user, "codex", ""),
            "↪ Codex: " + std::string(56, 'w') + "…");
  EXPECT_EQ(ClaudeConversationDisplayTitle(user, "codex", "s.jsonl"),
            "↪ Codex: " + std::string(56, 'w') + "…")
      << "a session file name is no title";
  // One code point over the limit of 80, the shortest title that gets cut.
  const std::string t81 = std::string(80, 't') + "u";
  EXPECT_EQ(ClaudeConversationDisplayTitle(user, "codex", t81), std::string(80, 't') + "…");
  auto rows = Lines(
      TranscodeToClaudeSessionWithUUIDs(none, {}, {}, "s", "a", "topic", "/h", "", "Plan", kBase));
  // A branch other than main puts its name in front of the title.
  EXPECT_EQ(Str(Row(rows[0]), "customTitle"), "[topic] Plan");
  // The only turn is the assistant's, so there is no prompt to quote.
  EXPECT_EQ(Str(Row(rows[rows.size() - 1]), "lastPrompt"), "");
}

TEST(SessionRows, StampReader) {
  std::vector<TextTurn> turns{{"user", "q"}, {"assistant", "a"}};
  const std::string session =
      TranscodeToClaudeSessionWithUUIDs(turns, {}, {}, "s", "art", "main", "/h", "", "", kBase);
  // An unstamped mode row must leave the session counted as generated.
  auto ref = ClaudeSessionThreadRef(session + "{\"type\":\"mode\",\"mode\":\"plan\"}\n");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ArtifactID, "art");
  EXPECT_EQ(ref->BranchID, "main");
  EXPECT_EQ(ref->MaterializedTurnCount, 2);
  EXPECT_EQ(ref->MaterializedTurnsHash, ConversationTurnsHash(turns));
  EXPECT_TRUE(ref->GeneratedSnapshot);

  // An unstamped user row clears the flag, while the thread found earlier is still returned.
  ref = ClaudeSessionThreadRef(session + R"({"type":"user","uuid":"u9","sessionId":"s"})" + "\n");
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->GeneratedSnapshot);
  // A second thread in the same text clears the flag too, and the first stamp keeps its place as
  // the answer.
  ref = ClaudeSessionThreadRef(session + R"({"torvelinThreadId":"other","type":"user"})" + "\n");
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->GeneratedSnapshot);
  EXPECT_EQ(ref->ArtifactID, "art");

  // The broken line is passed over and the session ID comes from the next one; with no stamp, that
  // ID stands as the thread on main.
  ref = ClaudeSessionThreadRef("not json\n{\"type\":\"user\",\"sessionId\":\"X\"}\n");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->ArtifactID, "X");
  EXPECT_EQ(ref->BranchID, "main");
  EXPECT_EQ(ref->MaterializedTurnCount, 0);
  EXPECT_FALSE(ref->GeneratedSnapshot);
  EXPECT_FALSE(ClaudeSessionThreadRef("{\"type\":\"summary\"}\n"));
}

TEST(SessionRows, BridgeRowsKeepTheirFieldsAndJoinTheChain) {
  std::vector<TextTurn> turns{{"user", "q"}, {"assistant", "a"}};
  std::vector<ClaudeBridgeRow> bridges{
      {R"({"uuid":"b1","type":"system","z":1.50,"parentUuid":"old","a":{"y":1,"x":2}})", "b1", 0}};
  // The empty first entry falls back to the derived uuid, the second replaces it.
  auto rows = Lines(TranscodeToClaudeSessionWithUUIDs(turns, {"", "mine"}, bridges, "s", "art",
                                                      "main", "/h", "", "", kBase));
  // Two titles, the question, the bridge row, the answer and the closing row.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3], R"({"a":{"x":2,"y":1},"parentUuid":")" + DeterministicUUID("s", 0) +
                         R"(","type":"system","uuid":"b1","z":1.50})");
  auto reply = Row(rows[4]);
  EXPECT_EQ(Str(reply, "uuid"), "mine");
  EXPECT_EQ(Str(reply, "parentUuid"), "b1");
  // Valid JSON but an array, which is enough to reject the whole session.
  EXPECT_EQ(TranscodeToClaudeSessionWithUUIDs(turns, {}, {{"[1]", "x", 0}}, "s", "art", "main",
                                              "/h", "", "", kBase),
            "");
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
