/*
 * Tests the codec that turns transcript rows, JSON objects normally one to a line, into events and
 * back. EncodeCanonicalInto takes data, a start offset and a state, and returns the state with
 * events added and the offset where the last accepted row ends. ParseClaudeFile does the same from
 * a file descriptor, and DecodeCanonical writes events out as rows. Several tests check the events
 * together with that offset, because a later call continues from both. JoinRows supplies a shared
 * transcript whose seven events the first test spells out.
 */
#include "internal/adapter/claudecode/row_codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/json_record.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using tcf::ConversationEvent;

std::vector<ConversationEvent> ParseAll(std::string_view data) {
  return EncodeCanonicalInto(data, 0, {}).first.Events;
}

std::string EventsJSON(const std::vector<ConversationEvent>& evs) {
  auto s = base::EncodeJson(evs);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// testdata/real_shaped.jsonl: a transcript in the shapes Claude Code writes: summary,
// file-history-snapshot, system rows,
// a sidechain, tool use and results, a synthetic assistant row, a compact boundary and an image.
std::string JoinRows() {
  return testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/real_shaped.jsonl");
}

TEST(RowCodec, RealShapedTranscript) {
  auto [st, end] = EncodeCanonicalInto(JoinRows(), 0, {});
  // The end offset stands just after the last row's closing brace, so the final newline is not
  // counted: size minus one, not size.
  EXPECT_EQ(end, static_cast<int64_t>(JoinRows().size() - 1));
  EXPECT_EQ(st.SessionID, "s-1");
  EXPECT_EQ(st.LastCWD, "/home/u/proj/sub");
  EXPECT_FALSE(st.HasExplicitThreadStamp);
  const auto& ev = st.Events;
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0].Type, "turn");
  EXPECT_EQ(ev[0].Role, "user");
  EXPECT_EQ(ev[0].Content.at(0).Text, "please fix <b>it</b>");
  EXPECT_EQ(FmtTime(ev[0].Timestamp), "2026-01-02T10:00:00.123Z");
  // Empty thinking dropped; the turn precedes the tool call.
  EXPECT_EQ(ev[1].Role, "assistant");
  ASSERT_EQ(ev[1].Content.size(), 1u);
  EXPECT_EQ(ev[1].Content[0].Text, "Looking.");
  EXPECT_EQ(ev[2].Type, "tool_call");
  EXPECT_EQ(ev[2].CallID, "toolu_1");
  EXPECT_EQ(ev[2].ToolName, "Read");
  EXPECT_EQ(ev[2].Input.Bytes, R"({"file_path":"/home/u/proj/a.go"})");
  EXPECT_EQ(ev[3].Type, "tool_result");
  EXPECT_EQ(ev[3].CallID, "toolu_1");
  EXPECT_EQ(ev[3].Content.at(0).Text, "line1\nline2");
  EXPECT_EQ(ev[4].Type, "system_note");
  EXPECT_EQ(ev[4].Content.at(0).Text, "Conversation compacted");
  // The local command caveat and the synthetic row give nothing; the sidechain row is a turn.
  EXPECT_EQ(ev[5].Content.at(0).Text, "side task");
  EXPECT_EQ(ev[6].Type, "turn");
  ASSERT_EQ(ev[6].Content.size(), 2u);
  EXPECT_EQ(ev[6].Content[1].Type, "image");
  EXPECT_EQ(ev[6].Content[1].Data, "iVBORw0KGgo=");
  // The row carries a +02:00 time. Offset keeps the 7200 seconds while FmtTime prints UTC, so
  // 10:00:07 local comes out as 08:00:07Z.
  EXPECT_EQ(ev[6].Timestamp.Offset(), 7200);
  EXPECT_EQ(FmtTime(ev[6].Timestamp), "2026-01-02T08:00:07Z");
}

// The rows have no newline: a complete JSON object counts as a row without one. An expected value
// of [] means that the row gave no event, which this table can't tell apart from a row that
// stopped the parse; StopsAtBadRows checks that through the offset.
TEST(RowCodec, RowRules) {
  struct Case {
    const char* Name;
    const char* Row;
    const char* Want;  // compact JSON of the events, timestamps zero
  };
  // A few cases fix choices that are easy to alter by accident. Tool results come out before the
  // turn that held them, and the texts around them join with a blank line, a and b giving a\n\nb,
  // while texts inside one tool result join with nothing, x and y giving xy. An image's url is
  // taken ahead of its data. A content key at the top of the row is used ahead of message.content
  // even when it is null, so that case gives nothing.
  const Case cases[] = {
      {"message content string", R"({"type":"user","message":{"content":"hello"}})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"hello"}],"role":"user"}])"},
      {"tool result between texts",
       R"({"type":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"b"}]})",
       R"([{"type":"tool_result","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"ok"}],"call_id":"t1"},{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"a\n\nb"}],"role":"user"}])"},
      {"only a tool result",
       R"({"type":"user","content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}]}]})",
       R"([{"type":"tool_result","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"xy"}],"call_id":"t2","is_error":true}])"},
      {"synthetic", R"({"type":"assistant","message":{"model":"<synthetic>","content":"x"}})",
       "[]"},
      {"assistant string kept raw", R"({"type":"assistant","content":"  hi  "})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"  hi  "}],"role":"assistant"}])"},
      {"thinking kept", R"({"type":"assistant","content":[{"type":"thinking","thinking":"hmm"}]})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"thinking","text":"hmm"}],"role":"assistant"}])"},
      {"system array", R"({"type":"system","content":["x"]})", "[]"},
      {"null content", R"({"type":"user","content":null,"message":{"content":"m"}})", "[]"},
      {"image url",
       R"({"type":"user","content":[{"type":"image","source":{"url":"https://x/y.png","data":"d"}}]})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"image","data":"https://x/y.png"}],"role":"user"}])"},
      {"image source not an object",
       R"({"type":"user","content":[{"type":"image","source":"abc"}]})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"image","data":"\"abc\""}],"role":"user"}])"},
      {"blank user text dropped", R"({"type":"user","content":[{"type":"text","text":"  "}]})",
       "[]"},
      {"other row types", R"({"type":"last-prompt","content":"x"})", "[]"},
      // Keys count by their exact names, as Claude Code reads them.
      {"Type", R"({"Type":"user","message":{"content":"hi"}})", "[]"},
      {"Message", R"({"type":"user","Message":{"content":"hi"}})", "[]"},
      {"Content", R"({"type":"user","message":{"Content":"hi"}})", "[]"},
      {"block Text",
       R"({"type":"assistant","content":[{"type":"text","Text":"x"},{"type":"text","text":"a"}]})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text"},{"type":"text","text":"a"}],"role":"assistant"}])"},
      {"block of the wrong type spoils the content",
       R"({"type":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":5}]})",
       "[]"},
      {"element not an object spoils the content",
       R"({"type":"assistant","content":[{"type":"text","text":"a"},"b"]})", "[]"},
      {"null element is an empty block",
       R"({"type":"assistant","content":[null,{"type":"text","text":"a"}]})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"a"}],"role":"assistant"}])"},
      {"message null, then content", R"({"type":"user","message":null,"content":"c"})",
       R"([{"type":"turn","timestamp":"0001-01-01T00:00:00Z","content":[{"type":"text","text":"c"}],"role":"user"}])"},
      {"last duplicate wins", R"({"type":"system","content":"a","content":["x"]})", "[]"},
      {"tool input kept as written",
       R"({"type":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{ "a" : [1, "x"] }}]})",
       R"([{"type":"tool_call","timestamp":"0001-01-01T00:00:00Z","call_id":"t","tool_name":"n","input":{"a":[1,"x"]}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EventsJSON(ParseAll(c.Row)), c.Want);
  }
}

// A row that can't be accepted ends the parse without an error. Rows before it keep their events,
// the end offset stays at the last good row, and good rows after it are not read.
TEST(RowCodec, StopsAtBadRows) {
  const std::string good = R"({"type":"user","content":"one"})";
  struct Case {
    const char* Name;
    std::string Data;
    size_t Events;
    // Offset just past the last accepted row. The good row is 31 bytes, so the cases with one
    // event expect 31, while two rows parted by a space expect 2 * 31 + 1 = 63 of the 64 bytes,
    // the newline being left out.
    size_t End;
  };
  const Case cases[] = {
      {"number type", good + "\n" + R"({"type":5})" + "\n" + good + "\n", 1, good.size()},
      {"not an object", good + "\n[1]\n" + good, 1, good.size()},
      {"syntax error", good + "\n{\"type\":\"user\",}\n" + good, 1, good.size()},
      {"cut last line", good + "\n" + R"({"type":"user","con)", 1, good.size()},
      {"two values on a line", good + " " + good + "\n", 2, 2 * good.size() + 1},
      {"message of the wrong type", good + "\n" + R"({"type":"user","message":"m"})" + "\n" + good,
       1, good.size()},
      {"cut inside a literal", good + "\n" + R"({"type":"user","x":tr)", 1, good.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [st, end] = EncodeCanonicalInto(c.Data, 0, {});
    EXPECT_EQ(st.Events.size(), c.Events);
    EXPECT_EQ(end, static_cast<int64_t>(c.End));
  }
}

TEST(RowCodec, ResumesAtEveryCut) {
  std::string all = JoinRows();
  std::string want = EventsJSON(ParseAll(all));
  // Feed the transcript in two steps, the first cut anywhere (rows half written included).
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    auto [st, end] = EncodeCanonicalInto(std::string_view(all).substr(0, cut), 0, {});
    ASSERT_LE(end, static_cast<int64_t>(cut));
    // The second call gets the whole transcript again, with end as an offset into it, and takes
    // over the state with the events found so far. A row cut in half must therefore be read again
    // from its start.
    auto [st2, end2] = EncodeCanonicalInto(all, end, std::move(st));
    ASSERT_EQ(EventsJSON(st2.Events), want) << "cut at " << cut;
    ASSERT_EQ(end2, static_cast<int64_t>(all.size() - 1));
    EXPECT_EQ(st2.SessionID, "s-1");
  }
  // An offset out of range starts over with an empty state.
  ClaudeCanonicalState junk;
  junk.Events.resize(3);
  // The offset is one past the size. The three blank events in junk must be gone from the result,
  // which the match with want proves.
  auto [st3, end3] = EncodeCanonicalInto(all, static_cast<int64_t>(all.size()) + 1, junk);
  EXPECT_EQ(EventsJSON(st3.Events), want);
}

// The callback takes events away as they arrive, so a long transcript need not gather in memory.
// The session ID and the returned offset must come out right even though Events is emptied along
// the way.
TEST(RowCodec, StreamsFileInChunks) {
  auto dir = std::filesystem::temp_directory_path() /
             ("rowcodec-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr)));
  std::filesystem::create_directories(dir);
  auto path = dir / "s.jsonl";
  // A row larger than the read chunk, then ordinary rows, then a half-written row.
  std::string big(9 << 20, 'x');
  std::string data = R"({"type":"user","content":")" + big + "\"}\n" + JoinRows();
  std::string cut = R"({"type":"user","content":"unfinish)";
  {
    std::ofstream f(path, std::ios::binary);
    f << data << cut;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ClaudeCanonicalState st;
  size_t drained = 0;
  auto res = ParseClaudeFile(fd, 0, static_cast<int64_t>(data.size() + cut.size()), st,
                             [&](ClaudeCanonicalState& s) {
                               drained += s.Events.size();
                               s.Events.clear();
                             });
  ::close(fd);
  ASSERT_TRUE(res.has_value());
  // The offset stops before the newline that precedes the half-written row, and Complete is false
  // because that row is still unfinished.
  EXPECT_EQ(res->End, static_cast<int64_t>(data.size() - 1));
  EXPECT_FALSE(res->Complete);
  // One event for the big row and seven for the shared transcript, eight in all.
  EXPECT_EQ(drained, 1 + ParseAll(JoinRows()).size());
  EXPECT_EQ(st.SessionID, "s-1");
  std::filesystem::remove_all(dir);
}

// The file is read in chunks of 4 MiB; a chunk that ends inside a literal or an escape of a row
// must not stop the parse.
TEST(RowCodec, ChunkBoundaryInsideARow) {
  torvelin::testing::TempDir tmp;
  const size_t kChunk = size_t{4} << 20;
  const std::string second_head = R"({"isSidechain":)";
  for (const std::string& second : {second_head + R"(true,"type":"user","content":"x"})",
                                    second_head + R"(false,"type":"user","content":"a\nb"})"}) {
    // With 1 and 2 the chunk ends inside true or false, after t or tr, f or fa. With 33 it ends
    // just after the closing brace of the first row variant, and between the backslash and the n
    // of the escape in the second.
    for (size_t into : {size_t{1}, size_t{2}, size_t{33}}) {
      SCOPED_TRACE(second + " cut after " + std::to_string(into));
      const std::string open = R"({"type":"user","content":")";
      // Padding makes the boundary fall into bytes after the 15-byte second_head; the 3 stands for
      // the closing quote, brace and newline. With into = 1, 4194304 - 15 - 1 - 26 - 3 = 4194259
      // letters give a first row of 4194288 bytes, and 4194288 + 15 + 1 = 4194304, one chunk.
      std::string first =
          open + std::string(kChunk - second_head.size() - into - open.size() - 3, 'p') + "\"}\n";
      ASSERT_EQ(first.size() + second_head.size() + into, kChunk);
      std::string data = first + second + "\n";
      torvelin::testing::WriteFileOrDie(tmp.Join("s.jsonl"), data);
      int fd = ::open(tmp.Join("s.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ClaudeCanonicalState st;
      auto res = ParseClaudeFile(fd, 0, static_cast<int64_t>(data.size()), st);
      ::close(fd);
      ASSERT_TRUE(res.has_value());
      EXPECT_TRUE(res->Complete);
      EXPECT_EQ(res->End, static_cast<int64_t>(data.size() - 1));
      EXPECT_EQ(st.Events.size(), 2u);
    }
  }
}

// Rows that are not UTF-8 text are refused, not carried on with their bytes replaced; a row still
// being written may end inside a character.
TEST(RowCodec, RowsMustBeUTF8Text) {
  torvelin::testing::TempDir tmp;
  const std::string good = "{\"type\":\"user\",\"content\":\"caf\xc3\xa9\"}\n";
  // The lone byte e9 is no character in UTF-8, as a quote follows where a continuation byte is
  // needed, so the first case must fail as a whole even though a good row comes before it. In the
  // second, c3 properly starts a two-byte character whose other byte has not come yet; the parse
  // succeeds and ends after the good row.
  struct Case {
    std::string Data;
    bool Refused;
  } cases[] = {
      {good + "{\"type\":\"user\",\"content\":\"caf\xe9\"}\n", true},
      {good + "{\"type\":\"user\",\"content\":\"half \xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Data);
    torvelin::testing::WriteFileOrDie(tmp.Join("s.jsonl"), c.Data);
    int fd = ::open(tmp.Join("s.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ClaudeCanonicalState st;
    auto res = ParseClaudeFile(fd, 0, static_cast<int64_t>(c.Data.size()), st);
    ::close(fd);
    if (c.Refused) {
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(base::Is(res.error(), ErrRowsNotText));
    } else {
      ASSERT_TRUE(res.has_value()) << res.error().Message();
      EXPECT_EQ(res->End, static_cast<int64_t>(good.size() - 1));
    }
  }
}

TEST(RowCodec, DecodeCanonical) {
  base::Time t = ParseClaudeTime("2026-03-04T12:00:00.500+02:00");
  // The time is turned to UTC and loses trailing zeros in the fraction, 12:00:00.500 at +02:00
  // giving 10:00:00.5Z. A zero time gives an empty string, which is why the rows below without a
  // time carry an empty timestamp.
  EXPECT_EQ(FmtTime(t), "2026-03-04T10:00:00.5Z");
  EXPECT_EQ(FmtTime(base::Time()), "");
  std::vector<ConversationEvent> evs(6);
  evs[0].Type = "turn";
  evs[0].Role = "user";
  evs[0].Timestamp = t;
  evs[0].Content = {{"text", "a<b", ""}};
  evs[1].Type = "turn";
  evs[1].Role = "assistant";
  evs[1].Content = {{"text", "x", ""}, {"image", "", "DATA"}, {"thinking", "th", ""}};
  evs[2].Type = "tool_call";
  evs[2].CallID = "c1";
  evs[2].ToolName = "Bash";
  evs[2].Input.Bytes = "{ \"cmd\": \"ls\" }";
  evs[3].Type = "tool_call";
  evs[3].CallID = "c2";
  evs[4].Type = "tool_result";
  evs[4].CallID = "c1";
  evs[4].Content = {{"text", "out", ""}};
  evs[5].Type = "system_note";
  auto out = DecodeCanonical(evs);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(
      *out,
      "{\"content\":\"a\\u003cb\",\"timestamp\":\"2026-03-04T10:00:00.5Z\",\"type\":\"user\"}\n"
      "{\"content\":[{\"text\":\"x\",\"type\":\"text\"},{\"source\":{\"data\":\"DATA\"},"
      "\"type\":\"image\"},{\"thinking\":\"th\",\"type\":\"thinking\"}],\"timestamp\":\"\","
      "\"type\":\"assistant\"}\n"
      "{\"content\":[{\"id\":\"c1\",\"input\":{\"cmd\":\"ls\"},\"name\":\"Bash\",\"type\":"
      "\"tool_use\"}],\"timestamp\":\"\",\"type\":\"assistant\"}\n"
      "{\"content\":[{\"id\":\"c2\",\"name\":\"\",\"type\":\"tool_use\"}],\"timestamp\":\"\","
      "\"type\":\"assistant\"}\n"
      "{\"content\":[{\"content\":\"out\",\"is_error\":false,\"tool_use_id\":\"c1\",\"type\":"
      "\"tool_result\"}],\"timestamp\":\"\",\"type\":\"user\"}\n"
      "{\"content\":\"\",\"timestamp\":\"\",\"type\":\"system\"}\n");
  // Reading the rows back gives the same visible content.
  auto back = ParseAll(*out);
  ASSERT_EQ(back.size(), 6u);
  EXPECT_EQ(back[0].Content.at(0).Text, "a<b");
  EXPECT_EQ(back[2].Input.Bytes, R"({"cmd":"ls"})");

  // The fallback x tells a failure apart from a success with no rows.
  EXPECT_EQ(DecodeCanonical({}).value_or("x"), "");
  std::vector<ConversationEvent> bad(1);
  bad[0].Type = "tool_call";
  bad[0].Input.Bytes = "{nope";
  auto err = DecodeCanonical(bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Message().starts_with("claudecode: marshal canonical row: "));
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
