/*
 * Exercises Store against real files in a temporary directory, then the preview and equivalence
 * functions on their own. Some tests write files directly into the store's directory to produce
 * states that Record would not, such as broken JSON or an oversized record. In assertions on a
 * returned base::Error, false means success, so ASSERT_FALSE around Record or Clear demands that
 * the call worked.
 */
#include "internal/conflicts/conflicts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace torvelin::conflicts {
namespace {

using torvelin::testing::TempDir;

// The payload is valid JSON by default, because Record refuses to encode a head whose payload is
// not.
Head H(std::string agent, std::string id, std::string hash, double t = 1) {
  return Head{std::move(agent), std::move(id), std::move(hash), t, "prev", {R"({"a":1})"}};
}

Conflict C(std::string id, std::vector<Head> heads) {
  return Conflict{std::move(id), "memory", std::move(heads), false};
}

// Follows records through their whole life in one directory, so later steps depend on the files
// written by earlier ones.
TEST(ConflictStore, RecordGetListClear) {
  TempDir tmp;
  Store s(tmp.Join("conflicts"));
  // Listing an absent directory creates it and lists nothing.
  auto empty = s.List();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::is_directory(s.Root));

  // Recorded as "b" before "a", so the listing below can only pass if it sorts.
  ASSERT_FALSE(s.Record(C("b", {H("codex", "e1", "h1"), H("claude-code", "e2", "h2")})));
  ASSERT_FALSE(s.Record(C("a", {H("codex", "e3", "h3")})));
  // Three strays: a record that does not parse, a file with another ending and a directory with
  // the record ending. Only the first may show up in a listing.
  torvelin::testing::WriteFileOrDie(tmp.Join("conflicts/x.json"), "{not json");
  torvelin::testing::WriteFileOrDie(tmp.Join("conflicts/note.txt"), "ignored");
  std::filesystem::create_directory(tmp.Join("conflicts/sub.json"));

  // The file is indented, owner-only and embeds the payload as JSON.
  std::string text = torvelin::testing::ReadFileOrDie(tmp.Join("conflicts/b.json"));
  EXPECT_NE(text.find("\n  \"kind\": \"memory\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"fullPayload\": {"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Join("conflicts/b.json").c_str(), &st), 0);
  // No permission bit for group or others may be set.
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto got = s.Get("b");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Heads.size(), 2u);
  EXPECT_EQ(got->Heads[1].SourceAgent, "claude-code");
  // The payload comes back as the JSON value it was (the record is indented as a whole).
  EXPECT_NE(got->Heads[0].FullPayload.Bytes.find("\"a\": 1"), std::string::npos);

  // Both listings must agree on the order and on the unreadable entry.
  for (bool summaries : {false, true}) {
    auto list = summaries ? s.ListSummaries() : s.List();
    ASSERT_TRUE(list.has_value());
    // The records a and b plus the broken x; note.txt and sub.json are skipped.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ArtifactID, "a");
    EXPECT_EQ((*list)[1].ArtifactID, "b");
    EXPECT_EQ((*list)[2].ArtifactID, "x");
    EXPECT_TRUE((*list)[2].Unreadable);
    // Summaries drop the preview, full listings keep it, so emptiness must equal the flag.
    EXPECT_EQ((*list)[1].Heads[0].PayloadPreview.empty(), summaries);
  }
  auto bad = s.Get("x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("conflicts: parse x: ")) << bad.error().Message();

  ASSERT_FALSE(s.Clear("b"));
  auto gone = s.Get("b");
  ASSERT_FALSE(gone.has_value());
  // The identity of the sentinel must survive the wrapping that adds the artifact ID to the
  // message.
  EXPECT_TRUE(base::Is(gone.error(), ErrNoConflictRecorded));
  EXPECT_EQ(gone.error().Message(), "conflicts: no conflict recorded for b");
  EXPECT_FALSE(s.Clear("b"));  // missing is success
  // A record that is already gone answers false, not an error.
  auto none = s.ClearIf(C("b", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

// Swapped heads leave the record in place; heads that differ only in time and preview still match
// and remove it.
TEST(ConflictStore, ClearIfComparesHeadsInOrder) {
  TempDir tmp;
  Store s(tmp.Join("c"));
  Head h1 = H("codex", "e1", "h1", 1), h2 = H("claude-code", "e2", "h2", 2);
  ASSERT_FALSE(s.Record(C("m", {h1, h2})));
  auto swapped = s.ClearIf(C("m", {h2, h1}));
  ASSERT_TRUE(swapped.has_value());
  EXPECT_FALSE(*swapped);
  EXPECT_TRUE(s.Get("m").has_value());
  Head t1 = h1, t2 = h2;
  // Neither of these two fields takes part in SameHead.
  t1.AbsTimestamp = 9;
  t2.PayloadPreview = "other";
  auto same = s.ClearIf(C("m", {t1, t2}));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  EXPECT_FALSE(s.Get("m").has_value());
}

// Covers both refusals that happen before the store touches a file: an unusable ID and a payload
// that cannot be encoded.
TEST(ConflictStore, RefusesBadIDsAndPayloads) {
  TempDir tmp;
  Store s(tmp.Join("c"));
  // A parent reference, both kinds of separator and a name reserved on Windows.
  for (std::string id : {"..", "a\\b", "a/b", "con"}) {
    auto g = s.Get(id);
    ASSERT_FALSE(g.has_value()) << id;
    EXPECT_TRUE(g.error().Message().starts_with("safepath: ")) << g.error().Message();
  }
  EXPECT_FALSE(std::filesystem::exists(s.Root));  // refused before any file was touched
  Conflict c = C("p", {H("codex", "e", "h")});
  c.Heads[0].FullPayload.Bytes = "{broken";
  base::Error err = s.Record(c);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("conflicts: marshal: ")) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("c/p.json")));
}

// The same file must fail in Get and succeed in ListSummaries, since only the full read enforces
// the size limit.
TEST(ConflictStore, OversizedRecordIsRefusedButSummarised) {
  TempDir tmp;
  Store s(tmp.Join("c"));
  ASSERT_FALSE(s.Init());
  std::string body = R"({"artifactId":"big","kind":"memory","heads":[]})";
  // Pads with spaces to exactly kRecordLimit, the smallest size refused. The JSON value itself
  // stays short and complete, so the summary can read it.
  body.resize(kRecordLimit, ' ');
  torvelin::testing::WriteFileOrDie(tmp.Join("c/big.json"), body);
  auto g = s.Get("big");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Message(), "conflicts: record exceeds limit");
  auto sum = s.ListSummaries();
  ASSERT_TRUE(sum.has_value());
  ASSERT_EQ(sum->size(), 1u);
  EXPECT_FALSE((*sum)[0].Unreadable);
  EXPECT_EQ((*sum)[0].Kind, "memory");
}

// 200 bytes is the last length kept whole; at 201 the text is cut to 200 and gains the ellipsis.
TEST(ConflictPreview, CutsOnACharacterBoundary) {
  EXPECT_EQ(PayloadPreview(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(PayloadPreview(std::string(201, 'a')), std::string(200, 'a') + "…");
  // 199 ASCII bytes then a 3-byte character: the character does not fit and is left out whole.
  std::string s = std::string(199, 'a') + "€" + "tail";
  std::string p = PayloadPreview(s);
  EXPECT_EQ(p, std::string(199, 'a') + "…");
  EXPECT_TRUE(base::ValidUTF8(p));
}

tcf::Event Ev(std::string payload) {
  tcf::Event e;
  e.Payload.Bytes = std::move(payload);
  return e;
}

// Rows vary one thing at a time: the format, the content, an extra tool call, an unknown kind and
// an undecodable payload.
TEST(ConflictEquivalence, ByKind) {
  struct Case {
    std::string Kind, A, B;
    bool Want;
  };
  // Left open after the second turn, so a row can either close the list with "]}" or append
  // another event first.
  const std::string turns =
      R"("events":[{"type":"turn","timestamp":"2026-01-01T00:00:00Z","role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"type":"turn","timestamp":"2026-01-01T00:00:01Z","role":"assistant","content":[{"type":"text","text":"yo"}]})";
  const Case cases[] = {
      {"memory", R"({"format":"markdown","content":"x"})", R"({"format":"other","content":"x"})",
       true},
      {"memory", R"({"format":"markdown","content":"x"})", R"({"format":"markdown","content":"y"})",
       false},
      {"skill", R"({"format":"skill.md","content":"s"})", R"({"format":"skill.md","content":"s"})",
       true},
      {"conversation", R"({"format":"tcf.conversation.v1",)" + turns + "]}",
       R"({"format":"tcf.conversation.v1",)" + turns +
           R"(,{"type":"tool_call","timestamp":"2026-01-01T00:00:02Z","call_id":"c","tool_name":"t"}]})",
       true},
      {"conversation", R"({"format":"claude-code.session.jsonl","content":"same"})",
       R"({"format":"claude-code.session.jsonl","content":"same"})", false},
      {"other", "{}", "{}", false},
      {"memory", "not json", "not json", false},
  };
  // The kind and the first payload are printed on failure, as the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(SemanticallyEquivalent(c.Kind, Ev(c.A), Ev(c.B)), c.Want) << c.Kind << " " << c.A;
  }
}

}  // namespace
}  // namespace torvelin::conflicts
