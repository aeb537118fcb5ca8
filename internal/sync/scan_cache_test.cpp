// The import scan cache file (forms, upgrade invalidation, flush) and the runtime discovery
// cache file.

#include "internal/sync/scan_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/adapter/testkit/agents.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "testing/temp_dir.h"

namespace torvelin::syncd {
namespace {

// The two agents whose session files the upgrade of an older cache form looks at.
const SessionLayouts& Layouts() {
  static const auto kClaude = adapter::testkit::ClaudeCodeSessionLayout();
  static const auto kCodex = adapter::testkit::CodexSessionLayout();
  static const SessionLayouts kLayouts = {kClaude.get(), kCodex.get()};
  return kLayouts;
}

using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

void SetMTimeNs(const std::string& path, int64_t ns) {
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

std::string CacheJson(int version, const std::map<std::string, ScanFP>& fps) {
  std::string body;
  for (const auto& [p, f] : fps) {
    if (!body.empty()) body += ",";
    body += fmt::format(R"("{}":{{"size":{},"mod_nano":{}}})", p, f.Size, f.ModNano);
  }
  if (version < 0) return "{" + body + "}";  // the oldest, bare form
  return fmt::format(R"({{"version":{},"fingerprints":{{{}}}}})", version, body);
}

TEST(ScanCacheTest, UnchangedRecordInvalidateAndFlush) {
  TempDir tmp;
  std::string file = tmp.Join("a.md"), link = tmp.Join("l.md");
  WriteFileOrDie(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  auto c = ImportScanCache::Load(tmp.path());
  EXPECT_FALSE(c->Unchanged(file));
  auto fp = FingerprintPath(file);
  ASSERT_TRUE(fp);
  c->RecordFingerprint(file, *fp);
  EXPECT_TRUE(c->Unchanged(file));
  EXPECT_FALSE(FingerprintPath(link));  // a link has no fingerprint: never recorded or unchanged
  EXPECT_FALSE(FingerprintPath(tmp.path()));
  EXPECT_FALSE(c->Unchanged(link));

  // Touched without a change of content: no longer unchanged.
  SetMTimeNs(file, fp->ModNano + 1000);
  EXPECT_FALSE(c->Unchanged(file));

  EXPECT_FALSE(c->Flush());
  EXPECT_FALSE(c->Dirty());
  auto reloaded = ImportScanCache::Load(tmp.path());
  EXPECT_EQ(reloaded->Entry(file), fp);
  auto disk = base::ReadFile(base::filepath::Join({tmp.path(), kImportScanCacheFile}));
  ASSERT_TRUE(disk);
  EXPECT_TRUE(disk->starts_with(R"({"version":4,"fingerprints":{)")) << *disk;
  struct stat st{};
  ASSERT_EQ(stat(base::filepath::Join({tmp.path(), kImportScanCacheFile}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Recording the same fingerprint again changes nothing; invalidate removes the entry.
  reloaded->RecordFingerprint(file, *fp);
  EXPECT_FALSE(reloaded->Dirty());
  reloaded->Invalidate(file);
  EXPECT_TRUE(reloaded->Dirty());
  EXPECT_FALSE(reloaded->Entry(file));

  // Without a store root the cache lives in memory only.
  auto memory = ImportScanCache::Load("");
  memory->RecordFingerprint(file, *fp);
  EXPECT_FALSE(memory->Flush());
}

// The file is the table's own: a changed table is written without the file being read first,
// and a table changed back to what the file holds leaves the file alone.
TEST(ScanCacheTest, FlushWritesWithoutReadingTheFile) {
  TempDir tmp;
  const std::string cache_file = base::filepath::Join({tmp.path(), kImportScanCacheFile});
  auto c = ImportScanCache::Load(tmp.path());
  for (int i = 0; i < 2000; ++i) {
    c->RecordFingerprint(tmp.Join("f" + std::to_string(i) + ".md"), ScanFP{i, 1000 + i});
  }
  ASSERT_FALSE(c->Flush());
  const auto before = std::filesystem::file_size(cache_file);
  ASSERT_GT(before, 40000u);
  // Same length, another fingerprint: the whole file would be compared.
  c->RecordFingerprint(tmp.Join("f7.md"), ScanFP{8, 1007});
  const int64_t read0 = torvelin::testing::ProcessBytesRead();
  ASSERT_FALSE(c->Flush());
  EXPECT_LT(torvelin::testing::ProcessBytesRead() - read0, 4096);
  EXPECT_EQ(ImportScanCache::Load(tmp.path())->Entry(tmp.Join("f7.md")), (ScanFP{8, 1007}));

  // Back to what the file holds, from a table loaded from it: not rewritten. (A removal writes
  // the whole table, the change to f7 with it.)
  c->Invalidate(tmp.Join("f8.md"));
  ASSERT_FALSE(c->Flush());
  auto loaded = ImportScanCache::Load(tmp.path());
  loaded->Invalidate(tmp.Join("f9.md"));
  loaded->RecordFingerprint(tmp.Join("f9.md"), ScanFP{9, 1009});
  ASSERT_TRUE(loaded->Dirty());
  struct stat st0{}, st1{};
  ASSERT_EQ(stat(cache_file.c_str(), &st0), 0);
  ASSERT_FALSE(loaded->Flush());
  ASSERT_EQ(stat(cache_file.c_str(), &st1), 0);
  EXPECT_EQ(st0.st_ino, st1.st_ino);
}

// A flush writes what changed since the last one: a journal line per entry, and the whole table
// only once the journal has grown past the file. The table that the two files give a restart is
// the table as it was flushed, whichever way each change went.
TEST(ScanCacheTest, AFlushWritesWhatChangedAndTheTableOnceTheJournalOutgrowsIt) {
  TempDir tmp;
  const std::string cache_file = base::filepath::Join({tmp.path(), kImportScanCacheFile});
  const std::string journal = base::filepath::Join({tmp.path(), kImportScanCacheJournalFile});
  auto name = [&tmp](int i) { return tmp.Join("f" + std::to_string(i) + ".md"); };
  auto c = ImportScanCache::Load(tmp.path());
  for (int i = 0; i < 2000; ++i) c->RecordFingerprint(name(i), ScanFP{i, 1000 + i});
  ASSERT_FALSE(c->Flush());
  const auto table_bytes = std::filesystem::file_size(cache_file);
  EXPECT_FALSE(std::filesystem::exists(journal));
  auto same_as_flushed = [&] {
    auto r = ImportScanCache::Load(tmp.path());
    EXPECT_EQ(r->size(), c->size());
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(r->Entry(name(i)), c->Entry(name(i))) << i;
    EXPECT_EQ(r->SessionInStepOf("codex a main"), c->SessionInStepOf("codex a main"));
    EXPECT_FALSE(r->Dirty());
  };

  // One poll's change: the cache file is left as it is and the journal grows by about a line.
  struct stat st0{}, st1{};
  ASSERT_EQ(stat(cache_file.c_str(), &st0), 0);
  c->RecordFingerprint(name(7), ScanFP{8, 2007});
  const SessionInStep in_step{tmp.Join("s.jsonl"), ScanFP{10, 20}, ScanFP{30, 40}};
  c->RecordSessionInStep("codex a main", in_step);
  ASSERT_FALSE(c->Flush());
  ASSERT_EQ(stat(cache_file.c_str(), &st1), 0);
  EXPECT_EQ(st0.st_ino, st1.st_ino);
  const auto first_journal = std::filesystem::file_size(journal);
  EXPECT_LT(first_journal, 400u);
  same_as_flushed();

  // Each further change costs its line; a forgotten in-step entry is a line too. Both files are
  // owner-only, a journal left readable by an older version included.
  ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
  c->RecordFingerprint(name(8), ScanFP{9, 2008});
  c->ForgetSessionInStep("codex a main");
  ASSERT_FALSE(c->Flush());
  for (const std::string& f : {cache_file, journal}) {
    struct stat mode{};
    ASSERT_EQ(stat(f.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u) << f;
  }
  EXPECT_LT(std::filesystem::file_size(journal) - first_journal, 200u);
  ASSERT_EQ(stat(cache_file.c_str(), &st1), 0);
  EXPECT_EQ(st0.st_ino, st1.st_ino);
  same_as_flushed();

  // Changes of as many bytes as the table: the table is written whole, the journal starts again.
  uintmax_t journal_before = 0;
  for (int round = 0; std::filesystem::exists(journal) && round < 200; ++round) {
    for (int j = 0; j < 50; ++j) {
      c->RecordFingerprint(name((round * 50 + j) % 2000), ScanFP{j, 5000 + round});
    }
    journal_before = std::filesystem::file_size(journal);
    ASSERT_FALSE(c->Flush());
  }
  EXPECT_FALSE(std::filesystem::exists(journal));
  // Not before the journal would outgrow the table (a line is under 100 bytes).
  EXPECT_LE(journal_before, table_bytes);
  EXPECT_GT(journal_before + 50 * 100, table_bytes);
  ASSERT_EQ(stat(cache_file.c_str(), &st1), 0);
  EXPECT_NE(st0.st_ino, st1.st_ino);
  same_as_flushed();

  // A removal writes the whole table: the cache file alone never holds an invalidated entry.
  c->RecordFingerprint(name(1), ScanFP{1, 9001});
  ASSERT_FALSE(c->Flush());
  ASSERT_TRUE(std::filesystem::exists(journal));
  c->Invalidate(name(2));
  ASSERT_FALSE(c->Flush());
  EXPECT_FALSE(std::filesystem::exists(journal));
  same_as_flushed();
}

// What a restart takes from a journal: its lines up to the first that is not whole, and nothing
// from a journal that continues another content of the cache file (the table was written again
// and the journal's removal did not happen before a crash).
TEST(ScanCacheTest, ARestartTrustsTheJournalUpToItsFirstTornLine) {
  TempDir tmp;
  const std::string journal = base::filepath::Join({tmp.path(), kImportScanCacheJournalFile});
  const std::string a = tmp.Join("a.md"), b = tmp.Join("b.md");
  auto c = ImportScanCache::Load(tmp.path());
  c->RecordFingerprint(a, ScanFP{1, 1});
  ASSERT_FALSE(c->Flush());
  c->RecordFingerprint(a, ScanFP{2, 2});
  ASSERT_FALSE(c->Flush());
  c->RecordFingerprint(b, ScanFP{3, 3});
  ASSERT_FALSE(c->Flush());
  auto whole = base::ReadFile(journal);
  ASSERT_TRUE(whole);
  const std::string cache_file = base::filepath::Join({tmp.path(), kImportScanCacheFile});
  auto table = base::ReadFile(cache_file);
  ASSERT_TRUE(table);
  const size_t head_end = whole->find('\n') + 1;
  const size_t first_end = whole->find('\n', head_end) + 1;
  ASSERT_EQ(whole->size(), whole->find('\n', first_end) + 1) << *whole;
  std::string other_base = *whole;
  const size_t base_at = other_base.find("\"base\":\"") + 8;
  other_base[base_at] = other_base[base_at] == '0' ? '1' : '0';

  struct Case {
    const char* Name;
    std::string Journal;
    std::optional<ScanFP> A, B;
    bool Dirty;
  } cases[] = {
      {"whole", *whole, ScanFP{2, 2}, ScanFP{3, 3}, false},
      {"last line cut short", whole->substr(0, whole->size() - 5), ScanFP{2, 2}, std::nullopt,
       true},
      {"last line without its end", whole->substr(0, whole->size() - 1), ScanFP{2, 2}, std::nullopt,
       true},
      {"zeros after the first line",
       whole->substr(0, first_end) + std::string(20, '\0') + "\n" + whole->substr(first_end),
       ScanFP{2, 2}, std::nullopt, true},
      {"continues another file", other_base, ScanFP{1, 1}, std::nullopt, false},
      {"head only", whole->substr(0, head_end), ScanFP{1, 1}, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    WriteFileOrDie(cache_file, *table);
    WriteFileOrDie(journal, k.Journal);
    auto r = ImportScanCache::Load(tmp.path());
    EXPECT_EQ(r->Entry(a), k.A);
    EXPECT_EQ(r->Entry(b), k.B);
    EXPECT_EQ(r->Dirty(), k.Dirty);
    // A further change after a restart lands where the next restart reads it.
    r->RecordFingerprint(b, ScanFP{4, 4});
    ASSERT_FALSE(r->Flush());
    auto again = ImportScanCache::Load(tmp.path());
    EXPECT_EQ(again->Entry(a), k.A);
    EXPECT_EQ(again->Entry(b), (ScanFP{4, 4}));
  }
}

TEST(ScanCacheTest, FilesOfOtherFormsAndVersions) {
  TempDir tmp;
  const std::string path = base::filepath::Join({tmp.path(), kImportScanCacheFile});
  const std::map<std::string, ScanFP> one = {{"/x/a.md", {3, 7}}};
  struct Case {
    const char* Name;
    std::string Content;
    size_t Entries;
    bool Dirty;
  } cases[] = {
      {"version 4", CacheJson(4, one), 1, false},
      {"version 3 is upgraded", CacheJson(3, one), 1, true},
      {"bare object is the oldest form", CacheJson(-1, one), 1, true},
      {"version 5", CacheJson(5, one), 0, false},
      {"version 4 without fingerprints", R"({"version":4})", 0, false},
      {"null", "null", 0, false},
      {"truncated", CacheJson(4, one).substr(0, 20), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(path, c.Content);
    auto cache = ImportScanCache::Load(tmp.path());
    EXPECT_EQ(cache->size(), c.Entries);
    EXPECT_EQ(cache->Dirty(), c.Dirty);
  }
}

// A Codex sessions tree with native rollouts of the given sizes, newest first.
struct CodexTree {
  TempDir Tmp;
  std::string Day = Tmp.Join(".codex/sessions/2025/01/02");
  std::unordered_map<std::string, ScanFP> Fps;
  std::vector<std::string> Paths;  // newest first

  CodexTree() { std::filesystem::create_directories(Day); }
  std::string Add(const std::string& name, int64_t size, int64_t mod,
                  const std::string& payload = R"({"id":"s"})") {
    std::string p = Day + "/" + name;
    std::string line = R"({"type":"session_meta","payload":)" + payload + "}\n";
    WriteFileOrDie(p, line);
    if (size > static_cast<int64_t>(line.size())) {
      EXPECT_EQ(truncate(p.c_str(), size), 0);
    }
    SetMTimeNs(p, mod);
    Fps[p] = *FingerprintPath(p);
    Paths.push_back(p);
    return p;
  }
};

TEST(ScanCacheTest, UpgradeInvalidatesGeneratedAndNewestNativeCodexSessions) {
  constexpr int64_t kMiB = 1 << 20;
  {
    CodexTree t;  // 200, 100 and 10 MiB: the first is removed and the second would pass 256
    t.Add("rollout-1.jsonl", 200 * kMiB, 3000);
    t.Add("rollout-2.jsonl", 100 * kMiB, 2000);
    t.Add("rollout-3.jsonl", 10 * kMiB, 1000);
    InvalidateNewestNativeSessionFingerprints(t.Fps, Layouts(), 256 * kMiB, 16);
    EXPECT_FALSE(t.Fps.contains(t.Paths[0]));
    EXPECT_TRUE(t.Fps.contains(t.Paths[1]));
    EXPECT_TRUE(t.Fps.contains(t.Paths[2]));
  }
  {
    CodexTree t;  // twenty of 1 MiB: the sixteen newest go
    for (int i = 0; i < 20; ++i) t.Add(fmt::format("rollout-{:02}.jsonl", i), kMiB, 100000 - i);
    InvalidateNewestNativeSessionFingerprints(t.Fps, Layouts(), 256 * kMiB, 16);
    EXPECT_EQ(t.Fps.size(), 4u);
    EXPECT_TRUE(t.Fps.contains(t.Paths[16]));
  }
  {
    // Sub-agent sessions, generated sessions, moved files and other names stay.
    CodexTree t;
    std::string sub = t.Add("rollout-a.jsonl", 0, 9, R"({"id":"s","thread_source":"subagent"})");
    std::string sub2 = t.Add("rollout-b.jsonl", 0, 8, R"({"id":"s","source":{"subagent":{}}})");
    std::string ours = t.Add("rollout-c.jsonl", 0, 7, R"({"id":"t","torvelin_thread_id":"t"})");
    std::string other = t.Add("notes-d.jsonl", 0, 6);
    std::string moved = t.Add("rollout-e.jsonl", 0, 5);
    t.Fps[moved].ModNano = 4;  // the file no longer matches its entry
    std::string cli = t.Add("rollout-f.jsonl", 0, 3, R"({"id":"s","source":"cli"})");
    InvalidateNewestNativeSessionFingerprints(t.Fps, Layouts(), 256 * kMiB, 16);
    for (const auto& p : {sub, sub2, ours, other, moved}) EXPECT_TRUE(t.Fps.contains(p)) << p;
    EXPECT_FALSE(t.Fps.contains(cli));

    // The full upgrade also drops this system's own main-branch sessions of either agent.
    std::string cc = t.Tmp.Join("cc.jsonl");
    WriteFileOrDie(cc,
                   "\n"
                   R"({"sessionId":"t","torvelinThreadId":"t","torvelinBranchId":"main"})"
                   "\n");
    std::string cc_branch = t.Tmp.Join("cc2.jsonl");
    WriteFileOrDie(cc_branch, R"({"sessionId":"t","torvelinThreadId":"t","torvelinBranchId":"b"})");
    t.Fps[cc] = *FingerprintPath(cc);
    t.Fps[cc_branch] = *FingerprintPath(cc_branch);
    InvalidateConversationProjectionFingerprints(t.Fps, Layouts());
    EXPECT_FALSE(t.Fps.contains(ours));
    EXPECT_FALSE(t.Fps.contains(cc));
    EXPECT_TRUE(t.Fps.contains(cc_branch));
    EXPECT_TRUE(t.Fps.contains(sub));
  }
}

TEST(ScanCacheTest, RuntimeDiscoveryCacheFile) {
  TempDir tmp;
  EXPECT_FALSE(LoadRuntimeDiscoveryCache(tmp.path()));
  RuntimeDiscoveryTable table = {{"codex", {"installed=true;x", true}}, {"kilo", {"t", false}}};
  ASSERT_FALSE(WriteRuntimeDiscoveryCache(tmp.path(), table));
  EXPECT_EQ(LoadRuntimeDiscoveryCache(tmp.path()), table);
  const std::string path = base::filepath::Join({tmp.path(), kRuntimeDiscoveryCacheFile});
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* bad : {"null", "[1]", "{\"codex\":"}) {
    WriteFileOrDie(path, bad);
    EXPECT_FALSE(LoadRuntimeDiscoveryCache(tmp.path())) << bad;
  }
  EXPECT_FALSE(WriteRuntimeDiscoveryCache("", table));
  EXPECT_FALSE(LoadRuntimeDiscoveryCache(""));
}

}  // namespace
}  // namespace torvelin::syncd
