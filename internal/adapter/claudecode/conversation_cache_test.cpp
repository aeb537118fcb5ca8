#include "internal/adapter/claudecode/conversation_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/json_record.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

std::string Row(const std::string& text) {
  return R"({"type":"user","sessionId":"s-1","cwd":"/w","content":")" + text + "\"}";
}

std::vector<std::string> Texts(const std::vector<tcf::ConversationEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Content.empty() ? "" : e.Content[0].Text);
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return tmp_.Join(name); }
  torvelin::testing::TempDir tmp_;
  ConvEncodeCache cache_{kConvCacheEntries, kConvCacheBytes};
};

TEST_F(CacheTest, GrowsIncrementallyAndCompletesCutRows) {
  const std::string p = Path("s.jsonl");
  // A long first row keeps its middle outside both samples.
  const std::string first = Row("first " + std::string(6000, 'm'));
  WriteFileOrDie(p, first + "\n" + Row("two") + "\n" + R"({"type":"user","content":"thr)");
  auto r1 = cache_.InspectFile(p);
  ASSERT_TRUE(r1.has_value()) << r1.error().Message();
  EXPECT_EQ(r1->Events.size(), 2u);
  EXPECT_FALSE(r1->Complete);
  EXPECT_EQ(r1->SessionID, "s-1");
  EXPECT_EQ(r1->LastCWD, "/w");

  // Change a byte in the middle of the parsed prefix (outside the samples) and finish the cut
  // row: only the new bytes are parsed, so the stale middle is not seen.
  std::string data = ReadFileOrDie(p);
  data[5000] = 'Z';
  WriteFileOrDie(p, data + "ee\"}\n");
  auto r2 = cache_.InspectFile(p);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->Complete);
  ASSERT_EQ(r2->Events.size(), 3u);
  EXPECT_EQ(Texts(r2->Events)[2], "three");
  EXPECT_EQ(r2->Events[0].Content[0].Text.find('Z'), std::string::npos);

  // A fresh cache sees the whole file again and the same events but the changed byte.
  ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
  auto r3 = fresh.InspectFile(p);
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->Events.size(), 3u);
  EXPECT_NE(r3->Events[0].Content[0].Text.find('Z'), std::string::npos);
}

TEST_F(CacheTest, RewrittenOrTruncatedFilesParseInFull) {
  const std::string p = Path("s.jsonl");
  WriteFileOrDie(p, Row("a") + "\n" + Row("b") + "\n");
  ASSERT_EQ(cache_.InspectFile(p).value().Events.size(), 2u);
  // Same length, different first line.
  WriteFileOrDie(p, Row("x") + "\n" + Row("b") + "\n" + Row("c") + "\n");
  EXPECT_EQ(Texts(cache_.InspectFile(p).value().Events), (std::vector<std::string>{"x", "b", "c"}));
  // Shorter than the parsed prefix.
  WriteFileOrDie(p, Row("y") + "\n");
  EXPECT_EQ(Texts(cache_.InspectFile(p).value().Events), std::vector<std::string>{"y"});
  // The caller's copy is its own; a visitor sees the events without a copy.
  auto r = cache_.InspectFile(p).value();
  r.Events.clear();
  EXPECT_EQ(cache_.InspectFile(p).value().Events.size(), 1u);
  std::vector<std::string> seen;
  auto visited = cache_.InspectFile(
      p, [&](const std::vector<tcf::ConversationEvent>& evs) { seen = Texts(evs); });
  ASSERT_TRUE(visited.has_value());
  EXPECT_TRUE(visited->Events.empty());
  EXPECT_EQ(seen, std::vector<std::string>{"y"});
}

TEST_F(CacheTest, EvictsLeastRecentlyUsed) {
  ConvEncodeCache small(2, kConvCacheBytes);
  for (const char* n : {"a.jsonl", "b.jsonl", "c.jsonl"}) WriteFileOrDie(Path(n), Row(n) + "\n");
  ASSERT_TRUE(small.InspectFile(Path("a.jsonl")));
  ASSERT_TRUE(small.InspectFile(Path("b.jsonl")));
  ASSERT_TRUE(small.InspectFile(Path("a.jsonl")));
  ASSERT_TRUE(small.InspectFile(Path("c.jsonl")));
  EXPECT_EQ(small.EntryCount(), 2u);
  EXPECT_TRUE(small.HasEntry(Path("a.jsonl")));
  EXPECT_FALSE(small.HasEntry(Path("b.jsonl")));
  // The byte bound keeps at least one entry.
  ConvEncodeCache tiny(32, 10);
  ASSERT_TRUE(tiny.InspectFile(Path("a.jsonl")));
  ASSERT_TRUE(tiny.InspectFile(Path("b.jsonl")));
  EXPECT_EQ(tiny.EntryCount(), 1u);
  EXPECT_TRUE(tiny.HasEntry(Path("b.jsonl")));

  // Transcripts read once share the cold budget (here two of them) beside those of the last few
  // uses; one that grew since it was read (the agent is writing it) is held to the whole budget
  // only.
  const int64_t row = static_cast<int64_t>(Row("t00.jsonl").size() + 1);
  ConvEncodeCache cold(32, kConvCacheBytes, row * 5 / 2);
  WriteFileOrDie(Path("live.jsonl"), Row("live") + "\n");
  ASSERT_TRUE(cold.InspectFile(Path("live.jsonl")));
  WriteFileOrDie(Path("live.jsonl"), Row("live") + "\n" + Row("more") + "\n");
  ASSERT_TRUE(cold.InspectFile(Path("live.jsonl")));
  const int n = static_cast<int>(kColdKeptUses) + 4;
  for (int i = 0; i < n; ++i) {
    const std::string name = fmt::format("t{:02}.jsonl", i);
    WriteFileOrDie(Path(name), Row(name) + "\n");
    ASSERT_TRUE(cold.InspectFile(Path(name)));
  }
  EXPECT_LT(cold.EntryCount(), static_cast<size_t>(n));
  EXPECT_TRUE(cold.HasEntry(Path("live.jsonl")));
  EXPECT_FALSE(cold.HasEntry(Path("t00.jsonl")));
  EXPECT_TRUE(cold.HasEntry(Path(fmt::format("t{:02}.jsonl", n - 1))));
}

// An idle daemon lets go of the transcripts its imports parsed once: the second release after
// their use (not used in between) drops every cold entry, whatever the budgets would keep, and
// only those; a transcript let go reads its next rows from its position with its store match,
// and a reader of its whole list gets every event again.
TEST_F(CacheTest, AQuietCacheLetsGoOfTranscriptsReadOnce) {
  ConvEncodeCache cache(kConvCacheEntries, kConvCacheBytes, kConvCacheColdBytes);
  const std::string live = Path("live.jsonl");
  WriteFileOrDie(live, Row("live") + "\n");
  ASSERT_TRUE(cache.InspectFile(live));
  WriteFileOrDie(live, Row("live") + "\n" + Row("more") + "\n");
  ASSERT_TRUE(cache.InspectFile(live));
  const int64_t live_bytes = cache.HeldBytes();
  std::vector<std::string> read_once;
  for (int i = 0; i < 12; ++i) {
    const std::string path = Path(fmt::format("t{:02}.jsonl", i));
    WriteFileOrDie(path, Row("one") + "\n" + Row(std::string(20000, 'a' + i)) + "\n");
    auto got = cache.InspectFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    cache.RecordStoreMatch(path, got->Generation, 2, ConvStoreMatch{"head", 10, 20});
    read_once.push_back(path);
  }
  // Within the budgets all of them stay: the cold budget holds these 12.
  ASSERT_EQ(cache.EntryCount(), 13u);

  // The first release after their use finds every entry used since the one before.
  adapter::ReleaseQuietCaches();
  EXPECT_EQ(cache.EntryCount(), 13u);
  // One of them used again meanwhile stays for one more release.
  ASSERT_TRUE(cache.InspectFile(read_once[0]));
  adapter::ReleaseQuietCaches();
  EXPECT_EQ(cache.EntryCount(), 2u);
  EXPECT_TRUE(cache.HasEntry(live));
  EXPECT_TRUE(cache.HasEntry(read_once[0]));
  adapter::ReleaseQuietCaches();
  EXPECT_EQ(cache.EntryCount(), 1u);
  EXPECT_EQ(cache.HeldBytes(), live_bytes);

  // What was let go is read again, not lost: the next row from the position kept, the whole list
  // from the file.
  const std::string& p = read_once[5];
  WriteFileOrDie(p, ReadFileOrDie(p) + Row("three") + "\n");
  std::vector<std::string> tail;
  const int64_t read_before = torvelin::testing::ProcessBytesRead();
  auto inspected = cache.InspectTail(p, [&](const ConvTail& t) {
    tail = Texts({t.Events.begin(), t.Events.end()});
    EXPECT_EQ(t.Total, 3u);
    EXPECT_EQ(t.Match.StoreHead, "head");
  });
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - read_before, 16384);
  EXPECT_EQ(tail, std::vector<std::string>{"three"});
  EXPECT_EQ(Texts(cache.InspectFile(read_once[7]).value().Events),
            (std::vector<std::string>{"one", std::string(20000, 'a' + 7)}));
}

TEST_F(CacheTest, RefusesWhatIsNotARegularFile) {
  std::filesystem::create_directories(Path("dir.jsonl"));
  WriteFileOrDie(Path("real.jsonl"), Row("a") + "\n");
  std::filesystem::create_symlink(Path("real.jsonl"), Path("link.jsonl"));
  ASSERT_EQ(::mkfifo(Path("fifo.jsonl").c_str(), 0600), 0);
  for (const char* n : {"dir.jsonl", "link.jsonl", "fifo.jsonl"}) {
    auto r = cache_.InspectFile(Path(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().Message(), "claude-code: conversation is not a regular file") << n;
  }
  auto missing = cache_.InspectFile(Path("missing.jsonl"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("claude-code: open conversation: "));
}

// A graph row: a user turn with its uuid and parent.
std::string GraphRow(const std::string& uuid, const std::string& parent, const std::string& text) {
  return R"({"type":"user","sessionId":"s-1","uuid":")" + uuid + R"(","parentUuid":)" +
         (parent.empty() ? "null" : "\"" + parent + "\"") +
         R"(,"message":{"role":"user","content":")" + text + "\"}}";
}

// The incremental graph equals the graph of the whole file after each change, reading only what
// was appended; a rewritten file is read whole again.
TEST_F(CacheTest, GraphGrowsWithAppendsAndMatchesAWholeRead) {
  const std::string p = Path("g.jsonl");
  const std::string first = GraphRow("u1", "", "first " + std::string(6000, 'm'));
  WriteFileOrDie(p, first + "\n" + GraphRow("u2", "u1", "two") + "\n");
  auto check = [&](const char* step, size_t turns, bool spans) {
    SCOPED_TRACE(step);
    auto got = cache_.InspectGraph(p);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto whole = ParseClaudeVisibleLeaf(ReadFileOrDie(p));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(got->Leaf.Turns.size(), turns);
    EXPECT_EQ(got->Leaf.Spans(), spans);
    EXPECT_EQ(got->Leaf.Chain, whole->Chain);
    EXPECT_EQ(got->Leaf.Forked, whole->Forked);
    EXPECT_TRUE(got->Complete);
  };
  check("start", 2, true);
  WriteFileOrDie(p, ReadFileOrDie(p) + GraphRow("u3", "u2", "three") + "\n");
  check("appended", 3, true);
  // A rewind: a new turn under u1 leaves u2 and u3 off the visible chain.
  WriteFileOrDie(p, ReadFileOrDie(p) + GraphRow("u4", "u1", "again") + "\n");
  check("rewound", 2, false);

  // A cut last row is not scanned yet and makes the file incomplete.
  WriteFileOrDie(p, ReadFileOrDie(p) + R"({"type":"user","uu)");
  auto cut = cache_.InspectGraph(p);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->Complete);

  // A duplicate uuid appended is the graph's error; the next read starts over and fails alike.
  std::string data = ReadFileOrDie(p);
  data.resize(data.rfind('\n') + 1);
  WriteFileOrDie(p, data + GraphRow("u2", "u4", "dup") + "\n");
  for (int i = 0; i < 2; ++i) {
    auto dup = cache_.InspectGraph(p);
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(base::As<ClaudeGraphError>(dup.error()), nullptr);
  }

  // A rewritten file is read whole again.
  WriteFileOrDie(p, GraphRow("v1", "", "new") + "\n");
  check("rewritten", 1, true);
  // So is a link or a missing file refused as not regular.
  std::filesystem::create_symlink(p, Path("link.jsonl"));
  for (const char* n : {"link.jsonl", "missing.jsonl"}) {
    auto r = cache_.InspectGraph(Path(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrConversationNotRegular)) << n;
  }
}

// The encode parse carries the graph along: InspectGraph after InspectFile reads nothing the
// parse read (a byte changed in the middle meanwhile stays unseen, as in the encode entry), and
// after appends parsed from where the parse stopped the graph still matches a whole read.
TEST_F(CacheTest, EncodeParseFeedsTheGraph) {
  const std::string p = Path("g.jsonl");
  WriteFileOrDie(p, GraphRow("u1", "", "first " + std::string(6000, 'm')) + "\n" +
                        GraphRow("u2", "u1", "two") + "\n");
  cache_.WantGraphs({p});
  ASSERT_TRUE(cache_.InspectFile(p).has_value());
  std::string data = ReadFileOrDie(p);
  data[5000] = 'Z';
  WriteFileOrDie(p, data);
  auto fed = cache_.InspectGraph(p);
  ASSERT_TRUE(fed.has_value()) << fed.error().Message();
  ASSERT_EQ(fed->Leaf.Turns.size(), 2u);
  EXPECT_EQ(fed->Leaf.Turns[0].Text.find('Z'), std::string::npos);
  ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
  auto whole = fresh.InspectGraph(p);
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->Leaf.Turns[0].Text.find('Z'), std::string::npos);

  // Appends parsed from the encode entry's offset, one with a cut last row, then a rewind.
  for (const std::string& more :
       {GraphRow("u3", "u2", "three") + "\n" + R"({"type":"user","uu)",
        std::string(R"(id":"u5","parentUuid":"u3","message":{"role":"user","content":"x"}})") +
            "\n" + GraphRow("u4", "u1", "again") + "\n"}) {
    WriteFileOrDie(p, ReadFileOrDie(p) + more);
    ASSERT_TRUE(cache_.InspectFile(p).has_value());
    auto got = cache_.InspectGraph(p);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ConvEncodeCache other(kConvCacheEntries, kConvCacheBytes);
    auto want = other.InspectGraph(p);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    EXPECT_EQ(got->Leaf.Chain, want->Leaf.Chain);
    EXPECT_EQ(got->Leaf.TurnNodes, want->Leaf.TurnNodes);
    EXPECT_EQ(got->Complete, want->Complete);
  }
}

// The row graphs go as the entries do: the graph of a transcript read once (by the origin check,
// or built by a first start's streamed parse) and not used since the release before is let go,
// to be read whole by its next reader, still wanted; one that grew by appended rows stays.
TEST_F(CacheTest, AQuietCacheLetsGoOfGraphsReadOnce) {
  const std::string once = Path("once.jsonl"), streamed = Path("streamed.jsonl"),
                    live = Path("live.jsonl");
  WriteFileOrDie(once, GraphRow("u1", "", "first") + "\n" + GraphRow("u2", "u1", "two") + "\n");
  WriteFileOrDie(streamed, GraphRow("s1", "", "only") + "\n");
  WriteFileOrDie(live, GraphRow("v1", "", "one") + "\n");
  ASSERT_TRUE(cache_.InspectGraph(once).has_value());
  ASSERT_TRUE(cache_
                  .StreamFile(
                      streamed, [](std::vector<tcf::ConversationEvent>) { return base::Error(); },
                      /*whole_graph=*/true)
                  .has_value());
  ASSERT_TRUE(cache_.InspectGraph(live).has_value());
  WriteFileOrDie(live, ReadFileOrDie(live) + GraphRow("v2", "v1", "two") + "\n");
  ASSERT_TRUE(cache_.InspectGraph(live).has_value());
  const auto size = [](const std::string& p) {
    return static_cast<int64_t>(std::filesystem::file_size(p));
  };
  ASSERT_EQ(cache_.HeldGraphBytes(), size(once) + size(streamed) + size(live));

  // Every graph was used since the release before the first.
  adapter::ReleaseQuietCaches();
  EXPECT_EQ(cache_.HeldGraphBytes(), size(once) + size(streamed) + size(live));
  adapter::ReleaseQuietCaches();
  EXPECT_EQ(cache_.HeldGraphBytes(), size(live));
  EXPECT_EQ(cache_.GraphPaths(), (std::vector<std::string>{live, once}));

  auto again = cache_.InspectGraph(once);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Leaf.Turns.size(), 2u);
  EXPECT_TRUE(again->Leaf.Spans());
  EXPECT_EQ(cache_.HeldGraphBytes(), size(once) + size(live));
}

// The text turns kept beside the events are those of the events after every change: a cut last
// row completed later, an append, a rewrite.
TEST_F(CacheTest, KeptTextTurnsFollowTheEvents) {
  const std::string p = Path("t.jsonl");
  auto check = [&](const char* step, size_t n) {
    SCOPED_TRACE(step);
    TextTurnList kept;
    auto got = cache_.InspectFileTurns(p, [&](const TextTurnList& turns) { kept = turns; });
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
    auto whole = fresh.EncodeFile(p);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(kept, tcf::ExtractTextTurns(*whole));
    EXPECT_EQ(kept.size(), n);
  };
  const std::string two = GraphRow("u2", "u1", "two") + "\n";
  WriteFileOrDie(p, GraphRow("u1", "", "one") + "\n" + two.substr(0, 20));
  check("cut", 1);
  WriteFileOrDie(p, ReadFileOrDie(p) + two.substr(20) + GraphRow("u3", "u2", "three") + "\n");
  check("appended", 3);
  WriteFileOrDie(p, GraphRow("v1", "", "other") + "\n");
  check("rewritten", 1);
}

// An appended row costs the row and the samples that vouch for what was read before: the head
// sample once per look, not again after the parse. A head rewritten in place
// under the same length is still found, and the file read afresh.
TEST_F(CacheTest, AnAppendedRowIsReadWithItsSamplesOnly) {
  const std::string p = Path("g.jsonl");
  const std::string first = GraphRow("u1", "", "first " + std::string(6000, 'm'));
  WriteFileOrDie(p, first + "\n");
  ASSERT_TRUE(cache_.EncodeFile(p).has_value());
  ASSERT_TRUE(cache_.InspectGraph(p).has_value());
  const std::string row = GraphRow("u2", "u1", "two " + std::string(6000, 't')) + "\n";
  WriteFileOrDie(p, ReadFileOrDie(p) + row);
  const int64_t before = torvelin::testing::ProcessBytesRead();
  auto events = cache_.EncodeFile(p);
  auto graph = cache_.InspectGraph(p);
  const int64_t read = torvelin::testing::ProcessBytesRead() - before;
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  ASSERT_TRUE(graph.has_value()) << graph.error().Message();
  EXPECT_EQ(graph->Leaf.Turns.size(), 2u);
  // The graph takes the row from the parse, one line feed past it: the row is read once.
  EXPECT_LT(read, static_cast<int64_t>(row.size()) + 2 * 4096 + 2048);

  std::string rewritten = ReadFileOrDie(p);
  rewritten.replace(rewritten.find("first mmm"), 9, "first MMM");
  WriteFileOrDie(p, rewritten + GraphRow("u3", "u2", "three") + "\n");
  ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
  auto want = fresh.EncodeFile(p);
  auto got = cache_.EncodeFile(p);
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(tcf::ExtractTextTurns(*got), tcf::ExtractTextTurns(*want));
  EXPECT_NE(tcf::ExtractTextTurns(*got).front().Text.find("MMM"), std::string::npos);
}

// A first parse reads the file in chunks that end at a row's closing brace, its line feed in the
// next chunk: the graph fed by it still holds every row, so InspectGraph reads nothing again. The
// graph is fed only for a transcript whose graph was asked for, here by the last run (as a
// restart hands GraphPaths back). A line feed the graph counted that is gone when the parse goes
// on is noticed.
TEST_F(CacheTest, TheGraphIsFedAcrossTheParsesChunks) {
  const std::string p = Path("big.jsonl");
  std::string data;
  for (int i = 0; data.size() < (size_t{5} << 20); ++i) {
    // Rows of uneven length, so that no chunk ends at a line feed by chance.
    data += GraphRow("u" + std::to_string(i), i == 0 ? "" : "u" + std::to_string(i - 1),
                     "turn " + std::to_string(i) + " " + std::string(1000 + i % 977, 'x')) +
            "\n";
  }
  WriteFileOrDie(p, data);
  const std::string other = Path("other.jsonl");
  WriteFileOrDie(other, GraphRow("o1", "", "nobody asks for this graph") + "\n");
  {
    ConvEncodeCache last_run(kConvCacheEntries, kConvCacheBytes);
    ASSERT_TRUE(last_run.InspectGraph(p).has_value());
    ASSERT_TRUE(last_run.EncodeFile(other).has_value());
    EXPECT_EQ(last_run.GraphPaths(), std::vector<std::string>{p});
    cache_.WantGraphs(last_run.GraphPaths());
  }
  const int64_t before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(cache_.EncodeFile(p).has_value());
  auto graph = cache_.InspectGraph(p);
  const int64_t read = torvelin::testing::ProcessBytesRead() - before;
  ASSERT_TRUE(graph.has_value()) << graph.error().Message();
  ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
  auto want = fresh.InspectGraph(p);
  ASSERT_TRUE(want.has_value()) << want.error().Message();
  EXPECT_EQ(graph->Leaf.Turns, want->Leaf.Turns);
  EXPECT_LT(read, static_cast<int64_t>(data.size()) + 4 * 4096);

  // The line feed after the last row, which the graph holds and the parse has not read, becomes a
  // blank before the next row: a fresh graph sees one line of two rows, and so must this one.
  data.back() = ' ';
  WriteFileOrDie(p, data + GraphRow("v1", "", "next") + "\n");
  ASSERT_TRUE(cache_.EncodeFile(p).has_value());
  auto after = cache_.InspectGraph(p);
  ConvEncodeCache fresh_after(kConvCacheEntries, kConvCacheBytes);
  auto want_after = fresh_after.InspectGraph(p);
  ASSERT_EQ(after.has_value(), want_after.has_value());
  if (after)
    EXPECT_EQ(after->Leaf.Turns, want_after->Leaf.Turns);
  else
    EXPECT_EQ(after.error().Message(), want_after.error().Message());
}

// A comparison starts where the last one of the same thread left off, and at the first turn
// once either list was rebuilt.
TEST_F(CacheTest, ComparisonsGoOnWhereTheyAgreed) {
  const std::string p = Path("t.jsonl");
  auto thread = std::make_shared<TextTurnList>();
  // The agreement the cache starts from and the turns compared, per step.
  auto compare = [&](const std::shared_ptr<const TextTurnList>& with) {
    size_t from = SIZE_MAX, origin_turns = 0;
    auto got = cache_.CompareFileTurns(p, with, [&](const TextTurnList& origin, size_t agreed) {
      from = agreed;
      origin_turns = origin.size();
      size_t i = agreed;
      while (i < origin.size() && i < with->size() && origin[i] == (*with)[i]) ++i;
      return i;
    });
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return std::pair{from, origin_turns};
  };
  WriteFileOrDie(p, GraphRow("u1", "", "one") + "\n" + GraphRow("u2", "u1", "two") + "\n");
  *thread = tcf::ExtractTextTurns(*cache_.EncodeFile(p));
  EXPECT_EQ(compare(thread), std::pair(size_t{0}, size_t{2}));
  EXPECT_EQ(compare(thread), std::pair(size_t{2}, size_t{2}));
  // Both grew: the new turn is the only one compared.
  WriteFileOrDie(p, ReadFileOrDie(p) + GraphRow("u3", "u2", "three") + "\n");
  thread->push_back(tcf::ExtractTextTurns(*cache_.EncodeFile(p)).back());
  EXPECT_EQ(compare(thread), std::pair(size_t{2}, size_t{3}));
  // An equal list that is another list: compared from the start.
  auto copy = std::make_shared<TextTurnList>(*thread);
  EXPECT_EQ(compare(copy), std::pair(size_t{0}, size_t{3}));
  EXPECT_EQ(compare(thread), std::pair(size_t{0}, size_t{3}));
  // The file rewritten under the same thread: the cache's turns are new, so is the agreement.
  WriteFileOrDie(p, GraphRow("v1", "", "other") + "\n" + GraphRow("v2", "v1", "two") + "\n" +
                        GraphRow("v3", "v2", "three") + "\n");
  EXPECT_EQ(compare(thread), std::pair(size_t{0}, size_t{3}));
}

// A parse position outlives its entry (saved for a restart, here through its JSON form): the next
// inspection goes on from it and holds only the new rows' events. While the store match covers
// every event parsed, a comparison with that head's turns takes them as the file's without a
// whole parse; with any other head the file is parsed whole and compared as it is.
// A store match answers for the whole file only at the log it was made at and while no row
// lies beyond it, also from a position a restart kept; a transcript without one is not opened.
TEST_F(CacheTest, AMatchTellsTheFileIsInTheConversationOnlyAtItsLog) {
  const std::string p = Path("m.jsonl");
  WriteFileOrDie(p, Row("one") + "\n" + Row("two " + std::string(100000, 'w')) + "\n");
  auto first = cache_.InspectFile(p);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  cache_.RecordStoreMatch(p, first->Generation, 2, ConvStoreMatch{"head-1", 10, 20});
  EXPECT_TRUE(cache_.MatchesLog(p, 10, 20).value_or(false));
  EXPECT_FALSE(cache_.MatchesLog(p, 10, 21).value_or(true));
  EXPECT_FALSE(cache_.MatchesLog(p, 11, 20).value_or(true));

  ConvEncodeCache restarted(kConvCacheEntries, kConvCacheBytes);
  restarted.RestoreParsePositions(cache_.ParsePositions());
  int64_t before = torvelin::testing::ProcessBytesRead();
  EXPECT_TRUE(restarted.MatchesLog(p, 10, 20).value_or(false));
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, 16384);

  // A row the conversation does not hold yet.
  WriteFileOrDie(p, ReadFileOrDie(p) + Row("three") + "\n");
  EXPECT_FALSE(cache_.MatchesLog(p, 10, 20).value_or(true));
  EXPECT_FALSE(restarted.MatchesLog(p, 10, 20).value_or(true));

  const std::string unmatched = Path("u.jsonl");
  WriteFileOrDie(unmatched, Row("alone " + std::string(100000, 'x')) + "\n");
  ASSERT_TRUE(cache_.InspectFile(unmatched).has_value());
  before = torvelin::testing::ProcessBytesRead();
  EXPECT_FALSE(cache_.MatchesLog(unmatched, 10, 20).value_or(true));
  EXPECT_FALSE(restarted.MatchesLog(unmatched, 10, 20).value_or(true));
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - before, 1024);  // its samples are 4 KiB
}

// A home of more short transcripts than the positions kept for them, and of more long ones, the
// longest read first: the short kind keeps its most recently used, the long kind those sparing
// the most bytes, through the saved list and a restart, so that the longest one's next row is read
// alone.
TEST_F(CacheTest, TheLongestTranscriptsPositionOutlivesAHomeOfManyOthers) {
  const ConvKeptPositions kept{4, 2, 65536};
  ConvEncodeCache before(2, kConvCacheBytes, 0, kept);
  auto write_read_matched = [&](const std::string& name, size_t bytes) {
    const std::string path = Path(name);
    std::string text;
    do {
      text += Row(name + " " + std::string(std::min<size_t>(bytes, 16384), 'x')) + "\n";
    } while (text.size() < bytes);
    WriteFileOrDie(path, text);
    auto got = before.InspectFile(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    before.RecordStoreMatch(path, got->Generation, got->Events.size(),
                            ConvStoreMatch{name + "-head", 10, 20});
  };
  write_read_matched("longest", 400000);
  write_read_matched("long", 200000);
  write_read_matched("shortest-long", 70000);  // the most recent long one, sparing the fewest
  for (int i = 0; i < 7; ++i) write_read_matched("s" + std::to_string(i), 100);
  auto saved = base::EncodeJson(before.ParsePositions());
  ASSERT_TRUE(saved.has_value());
  std::vector<ConvParsePosition> positions;
  ASSERT_FALSE(base::DecodeJson(*saved, &positions));
  std::set<std::string> names;
  for (const auto& pos : positions) names.insert(std::filesystem::path(pos.Path).filename());
  EXPECT_EQ(names, (std::set<std::string>{"longest", "long", "s3", "s4", "s5", "s6"}));

  ConvEncodeCache restarted(kConvCacheEntries, kConvCacheBytes, 0, kept);
  restarted.RestoreParsePositions(positions);
  const std::string longest = Path("longest");
  WriteFileOrDie(longest, ReadFileOrDie(longest) + Row("next") + "\n");
  std::vector<std::string> tail;
  const int64_t read_before = torvelin::testing::ProcessBytesRead();
  auto inspected = restarted.InspectTail(longest, [&](const ConvTail& t) {
    tail = Texts({t.Events.begin(), t.Events.end()});
    EXPECT_EQ(t.Match.StoreHead, "longest-head");
  });
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - read_before, 65536);
  EXPECT_EQ(tail, std::vector<std::string>{"next"});
}

TEST_F(CacheTest, AKeptPositionGoesOnWithoutTheEarlierRows) {
  const std::string p = Path("k.jsonl");
  WriteFileOrDie(p, Row("one") + "\n" + Row("two " + std::string(100000, 'w')) + "\n");
  // A cache of one entry: another transcript's inspection lets this one's entry go before its
  // import records the match, which still reaches the position kept.
  ConvEncodeCache before(1, kConvCacheBytes);
  auto first = before.InspectFile(p);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  WriteFileOrDie(Path("other.jsonl"), Row("other") + "\n");
  ASSERT_TRUE(before.InspectFile(Path("other.jsonl")).has_value());
  ASSERT_FALSE(before.HasEntry(p));
  before.RecordStoreMatch(p, first->Generation, 2, ConvStoreMatch{"head-1", 10, 20});
  auto saved = base::EncodeJson(before.ParsePositions());
  ASSERT_TRUE(saved.has_value());
  std::vector<ConvParsePosition> positions;
  ASSERT_FALSE(base::DecodeJson(*saved, &positions));
  ASSERT_EQ(positions.size(), 1u);  // the other transcript has no store match
  EXPECT_EQ(positions[0].Path, p);
  EXPECT_EQ(positions[0].Events, 2);
  EXPECT_EQ(positions[0].StoreHead, "head-1");

  cache_.RestoreParsePositions(positions);
  WriteFileOrDie(p, ReadFileOrDie(p) + Row("three") + "\n");
  std::vector<std::string> tail;
  uint64_t generation = 0;
  auto inspected = cache_.InspectTail(p, [&](const ConvTail& t) {
    tail = Texts({t.Events.begin(), t.Events.end()});
    EXPECT_EQ(t.Total, 3u);
    EXPECT_EQ(t.Match.StoreHead, "head-1");
    generation = t.Generation;
  });
  ASSERT_TRUE(inspected.has_value()) << inspected.error().Message();
  EXPECT_EQ(tail, std::vector<std::string>{"three"});
  cache_.RecordStoreMatch(p, generation, 3, ConvStoreMatch{"head-2", 30, 40});
  EXPECT_EQ(inspected->SessionID, "s-1");

  auto thread = std::make_shared<const TextTurnList>(
      TextTurnList{{"user", "one"}, {"user", "two"}, {"user", "three"}});
  for (const char* head : {"head-2", "head-1"}) {
    SCOPED_TRACE(head);
    const bool known = std::string(head) == "head-2";
    size_t origin_turns = 0, agreed_given = 0;
    const int64_t read_before = torvelin::testing::ProcessBytesRead();
    auto got = cache_.CompareFileTurns(
        p, thread,
        [&](const TextTurnList& origin, size_t agreed) {
          origin_turns = origin.size();
          agreed_given = agreed;
          if (known) {
            EXPECT_EQ(&origin, thread.get());
          }
          return agreed;
        },
        head);
    const int64_t read = torvelin::testing::ProcessBytesRead() - read_before;
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(origin_turns, 3u);
    EXPECT_EQ(agreed_given, known ? 3u : 0u);
    if (known) {
      EXPECT_LT(read, 16384);
    } else {
      EXPECT_GT(read, 100000);
    }
  }
}

// A streamed parse hands the transcript's events on a read chunk at a time and keeps none of
// them: the batches are a few of the file's events each, together exactly what a whole parse
// gives; the entry afterwards holds no events, and the rows appended later are parsed from where
// the stream ended, as behind a kept position.
TEST_F(CacheTest, AStreamedParseHoldsOneChunkOfEventsAtATime) {
  const std::string p = Path("long.jsonl");
  std::string data;
  for (int i = 0; data.size() < (size_t{13} << 20); ++i) {
    data += Row("row " + std::to_string(i) + " " + std::string(2000, 'x')) + "\n";
  }
  WriteFileOrDie(p, data);
  std::vector<size_t> batches;
  std::vector<std::string> streamed;
  auto out = cache_.StreamFile(p, [&](std::vector<tcf::ConversationEvent> batch) {
    batches.push_back(batch.size());
    for (const auto& t : Texts(batch)) streamed.push_back(t);
    return base::Error();
  });
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->Complete);
  EXPECT_EQ(out->End, static_cast<int64_t>(data.size()) - 1);

  ConvEncodeCache fresh(kConvCacheEntries, kConvCacheBytes);
  auto whole = fresh.InspectFile(p);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(streamed, Texts(whole->Events));
  EXPECT_EQ(out->TotalEvents, whole->Events.size());
  ASSERT_GE(batches.size(), 3u);
  for (size_t n : batches) EXPECT_LE(n, whole->Events.size() / 3 + 1);
  EXPECT_EQ(cache_.HeldBytes(), 0);
  EXPECT_GT(fresh.HeldBytes(), static_cast<int64_t>(data.size()) / 2);

  // A store match recorded for the stream: the appended row is the tail behind it.
  cache_.RecordStoreMatch(p, out->Generation, out->TotalEvents, ConvStoreMatch{"head", 1, 2});
  WriteFileOrDie(p, data + Row("appended") + "\n");
  std::vector<std::string> tail;
  const int64_t read_before = torvelin::testing::ProcessBytesRead();
  ASSERT_TRUE(cache_
                  .InspectTail(p,
                               [&](const ConvTail& t) {
                                 tail = Texts({t.Events.begin(), t.Events.end()});
                                 EXPECT_EQ(t.Total, whole->Events.size() + 1);
                               })
                  .has_value());
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - read_before, 65536);
  EXPECT_EQ(tail, std::vector<std::string>{"appended"});

  // A sink that fails stops the stream; the entry is left as it was.
  int calls = 0;
  auto failed = cache_.StreamFile(p, [&](std::vector<tcf::ConversationEvent>) {
    ++calls;
    return base::NewError("disk full");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
  tail.clear();
  ASSERT_TRUE(
      cache_
          .InspectTail(p,
                       [&](const ConvTail& t) { tail = Texts({t.Events.begin(), t.Events.end()}); })
          .has_value());
  EXPECT_EQ(tail, std::vector<std::string>{"appended"});
}

TEST(ConvSample, ReadsZerosPastTheEnd) {
  torvelin::testing::TempDir tmp;
  WriteFileOrDie(tmp.Join("f"), "abc");
  int fd = ::open(tmp.Join("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadConvSampleAt(fd, 1, 4).value(), std::string("bc\0\0", 4));
  ::close(fd);
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
