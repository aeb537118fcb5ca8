#include "internal/adapter/codex/encode_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/adapter/codex/rollout.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::codex {
namespace {

std::string Msg(std::string_view role, std::string_view text) {
  return fmt::format(
             R"({{"timestamp":"2025-01-01T00:00:00Z","type":"response_item","payload":{{"type":"message","role":"{}","content":[{{"type":"input_text","text":"{}"}}]}}}})",
             role, text) +
         "\n";
}

void Append(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  ASSERT_EQ(std::fclose(f), 0);
}

std::vector<std::string> Texts(const std::vector<tcf::ConversationEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(ContentToText(e.Content));
  return out;
}

class EncodeCacheTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return tmp_.path() + "/" + name; }
  std::vector<std::string> Snap(const std::string& path, bool legacy = false) {
    auto s = cache_.SnapshotFileMode(path, legacy);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? Texts(s->Portable) : std::vector<std::string>{};
  }
  testing::TempDir tmp_;
  ConvEncodeCache cache_;
};

TEST_F(EncodeCacheTest, GrowingFileIsReadIncrementallyAndHalfRowsWait) {
  std::string p = Path("r.jsonl");
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += Msg("user", "u" + std::to_string(i));
  testing::WriteFileOrDie(p, ten);
  EXPECT_EQ(Snap(p).size(), 10u);
  EXPECT_EQ(cache_.Stats().FullBytes, ten.size());

  std::string three = Msg("user", "a") + Msg("user", "b");
  std::string row = Msg("user", "c");
  Append(p, three + row.substr(0, 20));
  std::vector<std::string> got = Snap(p);
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(cache_.Stats().IncParses, 1u);
  EXPECT_EQ(cache_.Stats().IncBytes, three.size() + 20);
  Append(p, row.substr(20));
  got = Snap(p);
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got.back(), "c");
  EXPECT_EQ(cache_.Stats().FullParses, 1u);
  // A complete row without its line feed is still being written.
  Append(p, Msg("user", "d").substr(0, Msg("user", "d").size() - 1));
  EXPECT_EQ(Snap(p).size(), 13u);
  Append(p, "\n");
  EXPECT_EQ(Snap(p).size(), 14u);
  EXPECT_EQ(cache_.Stats().FullParses, 1u);
}

TEST_F(EncodeCacheTest, ReplacedTruncatedOrRewrittenFilesAreReadWhole) {
  std::string p = Path("r.jsonl");
  std::string base = Msg("user", "one") + Msg("user", "two");
  struct Case {
    std::string Name;
    std::function<void()> Change;
    std::vector<std::string> Want;
  } cases[] = {
      {"replaced by another file",
       [&] {
         std::string other = Path("other");
         testing::WriteFileOrDie(other, Msg("user", "new") + base);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       },
       {"new", "one", "two"}},
      {"truncated", [&] { testing::WriteFileOrDie(p, Msg("user", "one")); }, {"one"}},
      {"head rewritten, size grown",
       [&] {
         std::string data = testing::ReadFileOrDie(p);
         data.replace(data.find("one"), 3, "ONE");
         testing::WriteFileOrDie(p, data + Msg("user", "three"));
       },
       {"ONE", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::WriteFileOrDie(p, base);
    Snap(p);
    uint64_t full = cache_.Stats().FullParses;
    c.Change();
    EXPECT_EQ(Snap(p), c.Want);
    EXPECT_EQ(cache_.Stats().FullParses, full + 1);
  }
  // The first legacy snapshot reads whole even when the file only grew.
  Append(p, Msg("user", "x"));
  uint64_t full = cache_.Stats().FullParses;
  auto s = cache_.SnapshotFileMode(p, true);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(cache_.Stats().FullParses, full + 1);
  EXPECT_EQ(s->Legacy.size(), s->Portable.size());
}

TEST_F(EncodeCacheTest, OversizedRowWaitsUntilComplete) {
  std::string p = Path("r.jsonl");
  std::string big = Msg("user", std::string(1400000, 'x'));
  testing::WriteFileOrDie(p, Msg("user", "a") + big.substr(0, 600000));
  EXPECT_EQ(Snap(p).size(), 1u);
  Append(p, big.substr(600000, 600000));
  EXPECT_EQ(Snap(p).size(), 1u);
  Append(p, big.substr(1200000, big.size() - 1 - 1200000));
  EXPECT_EQ(Snap(p).size(), 1u);
  Append(p, "\n" + Msg("user", "b"));
  std::vector<std::string> got = Snap(p);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].size(), 1400000u);
  EXPECT_EQ(got[2], "b");
  EXPECT_EQ(cache_.Stats().FullParses, 1u);
}

TEST_F(EncodeCacheTest, EmptyAndMissingFilesAndEviction) {
  std::string empty = Path("empty.jsonl");
  testing::WriteFileOrDie(empty, "");
  EXPECT_TRUE(Snap(empty).empty());
  auto missing = cache_.SnapshotFileMode(Path("none"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("codex: open conversation: "));

  ConvEncodeCache small(3, 0);
  for (int i = 0; i < 5; ++i) {
    std::string p = Path("e" + std::to_string(i));
    testing::WriteFileOrDie(p, Msg("user", "x"));
    ASSERT_TRUE(small.SnapshotFileMode(p, false).has_value());
  }
  EXPECT_EQ(small.Stats().Entries, 3u);
  // e0 was evicted (read whole again); e4 is still cached (read incrementally).
  ASSERT_TRUE(small.SnapshotFileMode(Path("e4"), false).has_value());
  EXPECT_EQ(small.Stats().IncParses, 1u);
  ASSERT_TRUE(small.SnapshotFileMode(Path("e0"), false).has_value());
  EXPECT_EQ(small.Stats().FullParses, 6u);

  // A byte budget keeps a single oversized entry but evicts down to it.
  ConvEncodeCache tight(32, 1);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tight.SnapshotFileMode(Path("e" + std::to_string(i)), false).has_value());
  EXPECT_EQ(tight.Stats().Entries, 1u);
}

TEST_F(EncodeCacheTest, RolloutsReadOnceShareTheColdBudgetAndAGrowingOneStays) {
  auto snap = [](ConvEncodeCache& c, const std::string& p) {
    ASSERT_TRUE(c.SnapshotFileMode(p, false).has_value());
  };
  // One entry's estimate, from a cache of its own.
  std::string live = Path("live.jsonl");
  testing::WriteFileOrDie(live, Msg("user", "first"));
  int64_t one = 0;
  {
    ConvEncodeCache probe;
    snap(probe, live);
    one = probe.Stats().TotalBytes;
  }
  ASSERT_GT(one, 0);

  // Room for two rollouts read once, beside those of the last kColdKeptUses uses.
  ConvEncodeCache cache(32, 0, one * 5 / 2);
  snap(cache, live);
  Append(live, Msg("assistant", "second"));
  snap(cache, live);  // grew: Codex is writing it
  const int old = static_cast<int>(ConvEncodeCache::kColdKeptUses) + 4;
  for (int i = 0; i < old; ++i) {
    std::string p = Path("old" + std::to_string(i));
    testing::WriteFileOrDie(p, Msg("user", "x"));
    snap(cache, p);
  }
  // The live one and those of the last uses.
  EXPECT_EQ(cache.Stats().Entries, 1 + ConvEncodeCache::kColdKeptUses);
  const uint64_t full = cache.Stats().FullParses;
  Append(live, Msg("user", "third"));
  snap(cache, live);
  snap(cache, Path("old" + std::to_string(old - 1)));
  EXPECT_EQ(cache.Stats().FullParses, full);  // both still cached
  snap(cache, Path("old0"));
  EXPECT_EQ(cache.Stats().FullParses, full + 1);  // evicted: read whole again
}

// Lists not used since the release before go at the next one, keeping the entry; a rollout read
// in between keeps its list. The list let go is read whole again when asked for, with what was
// appended meanwhile.
TEST_F(EncodeCacheTest, AQuietReleaseLetsGoOfListsNotReadSinceTheLastOne) {
  const std::string quiet = Path("quiet.jsonl"), read = Path("read.jsonl");
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += Msg("user", "u" + std::to_string(i));
  testing::WriteFileOrDie(quiet, ten);
  testing::WriteFileOrDie(read, Msg("user", "r"));
  ASSERT_EQ(Snap(quiet).size(), 10u);
  ASSERT_EQ(Snap(read).size(), 1u);
  const int64_t held = cache_.Stats().TotalBytes;
  cache_.ReleaseQuiet();  // both read since the start: kept
  EXPECT_EQ(cache_.Stats().TotalBytes, held);
  ASSERT_EQ(Snap(read).size(), 1u);
  cache_.ReleaseQuiet();
  EXPECT_LT(cache_.Stats().TotalBytes, held);
  EXPECT_EQ(cache_.Stats().Entries, 2u);

  const uint64_t full = cache_.Stats().FullParses;
  ASSERT_EQ(Snap(read).size(), 1u);
  EXPECT_EQ(cache_.Stats().FullParses, full);  // still held
  Append(quiet, Msg("assistant", "a"));
  const std::vector<std::string> got = Snap(quiet);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got.front(), "u0");
  EXPECT_EQ(got.back(), "a");
  EXPECT_EQ(cache_.Stats().FullParses, full + 1);
}

// More short rollouts than the positions kept for them, and more long ones, the longest read
// first: the short kind keeps its most recently used, the long kind those sparing the most bytes,
// through the saved list and a restart, so that the longest one's next row is read alone.
TEST_F(EncodeCacheTest, TheLongestRolloutsPositionOutlivesManyOthers) {
  const RolloutKeptPositions kept{4, 2, 65536};
  ConvEncodeCache before(ConvEncodeCache::kDefaultMaxEntries, ConvEncodeCache::kDefaultMaxBytes,
                         ConvEncodeCache::kDefaultMaxColdBytes, kept);
  auto write_read_matched = [&](const std::string& name, size_t bytes) {
    const std::string path = Path(name);
    std::string text;
    do {
      text += Msg("user", name + " " + std::string(std::min<size_t>(bytes, 16384), 'x'));
    } while (text.size() < bytes);
    testing::WriteFileOrDie(path, text);
    uint64_t reading = 0;
    ASSERT_FALSE(before.VisitFile(path, [](const auto&) {}, &reading));
    before.RecordStoreMatch(path, reading, ConversationStoreMatch{name + "-head", 10, 20});
  };
  write_read_matched("longest", 400000);
  write_read_matched("long", 200000);
  write_read_matched("shortest-long", 70000);  // the most recent long one, sparing the fewest
  for (int i = 0; i < 7; ++i) write_read_matched("s" + std::to_string(i), 100);
  const std::vector<RolloutPosition> positions = before.Positions();
  std::set<std::string> names;
  for (const auto& pos : positions) names.insert(std::filesystem::path(pos.Path).filename());
  EXPECT_EQ(names, (std::set<std::string>{"longest", "long", "s3", "s4", "s5", "s6"}));

  ConvEncodeCache restarted(ConvEncodeCache::kDefaultMaxEntries, ConvEncodeCache::kDefaultMaxBytes,
                            ConvEncodeCache::kDefaultMaxColdBytes, kept);
  restarted.RestorePositions(positions);
  const std::string longest = Path("longest");
  Append(longest, Msg("user", "next"));
  std::vector<std::string> tail;
  const int64_t read_before = testing::ProcessBytesRead();
  auto tailed = restarted.TailFile(longest, [&](const RolloutTail& t) {
    tail = Texts({t.Events.begin(), t.Events.end()});
    EXPECT_EQ(t.Match.StoreHead, "longest-head");
  });
  ASSERT_TRUE(tailed.has_value()) << tailed.error().Message();
  EXPECT_TRUE(*tailed);
  EXPECT_LT(testing::ProcessBytesRead() - read_before, 65536);
  EXPECT_EQ(tail, std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace torvelin::adapter::codex
