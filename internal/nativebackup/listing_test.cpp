/*
 * Checks the kind lookup and List against real directories built under a testutil::DataDir, with
 * manifests written through WriteManifest and directory times set by hand. The listing tests
 * compare order, summed facts and the fallbacks for manifests that cannot be read. Two further
 * tests sample the process's read counter around a listing, to show that a manifest already read
 * by List or by the verification is not read again while it is unchanged. In those tests the first
 * read has to come before the counter is sampled, or its bytes would be charged to the listing
 * under test.
 */
#include "internal/nativebackup/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <string_view>

#include "internal/base/json.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {
namespace {

TEST(SnapshotKind, ByExactPrefix) {
  struct Case {
    const char* Name;
    const char* Kind;
  };
  // The hyphen belongs to the prefix: "manual-" has a kind with nothing after it, while "pre-sync"
  // without its hyphen has none.
  const Case cases[] = {
      {"pre-sync-20260101T000000Z", "pre-sync"},
      {"pre-restore-x", "pre-restore"},
      {"manual-", "manual"},
      {"scheduled-1", "scheduled"},
      {"Manual-1", ""},
      {"pre-sync", ""},
      {"backup-1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto [kind, found] = SnapshotKindFromID(c.Name);
    EXPECT_EQ(kind, c.Kind) << c.Name;
    // The first character of Kind doubles as the expected flag: a terminator there means that no
    // kind may be found.
    EXPECT_EQ(found, *c.Kind != '\0') << c.Name;
  }
}

// Call this after the last write into a directory, because creating or renaming an entry there
// moves its modification time to the present. A failed assertion leaves only this helper, not the
// calling test.
void SetMtime(const std::string& path, std::int64_t unix_seconds) {
  struct timeval tv[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// A base::Error tests true when it holds a failure, so ASSERT_FALSE demands a successful write.
void WriteManifestFile(const std::string& dir, const Manifest& m) {
  ASSERT_FALSE(WriteManifest(dir, m));
}

// Auth stays unset, which is enough here because the listing reads manifests without
// authenticating them.
Manifest At(std::int64_t unix_seconds, std::vector<AgentManifest> agents) {
  Manifest m;
  m.SchemaVersion = 2;
  m.CreatedAt = base::Time::Unix(unix_seconds, 0);
  m.Agents = std::move(agents);
  return m;
}

TEST(List, NewestFirstWithManifestFactsOrFallbacks) {
  testutil::DataDir data;
  const std::string b = data.Backups();
  auto mk = [&](const std::string& id) {
    testutil::MkdirAll(b + "/" + id);
    return b + "/" + id;
  };
  // Equal instants order by name, greater first.
  WriteManifestFile(mk("manual-a"), At(2000, {}));
  WriteManifestFile(mk("scheduled-a"), At(2000, {}));
  WriteManifestFile(mk("pre-sync-a"), At(2000, {}));
  // Facts: agents in manifest order, sizes and files summed, skipped files not counted.
  WriteManifestFile(
      mk("pre-restore-b"),
      At(3000,
         {AgentManifest{"zeta", {"/z"}, {{"zeta/z/a", 5, ""}}, {}},
          AgentManifest{
              "alpha", {"/a"}, {{"alpha/a/b", 7, ""}, {"alpha/a/c", 1, ""}}, {{"alpha/a/s", "r"}}},
          AgentManifest{"skips", {"/s"}, {}, {{"skips/s/x", "r"}}}}));
  // No manifest yet: listed at its directory's time.
  SetMtime(mk("manual-incomplete"), 2500);
  // Damaged manifests: not JSON, over the ceiling, sizes that overflow.
  const std::string broken = mk("manual-broken");
  testutil::WriteFile(broken + "/manifest.json", "{not json");
  SetMtime(broken, 1500);
  const std::string huge = mk("manual-huge");
  // Valid JSON padded with spaces to 16777217 bytes, one past the ceiling, so that size alone is
  // the ground for refusing it.
  std::string big = "{\"torvelinVersion\":\"v\"}";
  big.resize(kMaxManifestBytes + 1, ' ');
  testutil::WriteFile(huge + "/manifest.json", big);
  SetMtime(huge, 1400);
  const std::string overflow = mk("manual-overflow");
  // INT64_MAX + 1 does not fit the total. The manifest's own time of 9000 would put this snapshot
  // first, so its last place shows that the directory time 1300 was used instead.
  WriteManifestFile(
      overflow,
      At(9000, {AgentManifest{"a", {"/a"}, {{"a/a/1", INT64_MAX, ""}, {"a/a/2", 1, ""}}, {}}}));
  SetMtime(overflow, 1300);
  // Not snapshots: a file, a link, a directory without a kind, a kind in the wrong case.
  testutil::WriteFile(b + "/manual-x.txt", "x");
  // The link has a valid kind prefix and leads to a real snapshot, so only the refusal to follow
  // links keeps it out of the list.
  ASSERT_EQ(::symlink((b + "/manual-a").c_str(), (b + "/pre-sync-link").c_str()), 0);
  mk("cloud-staging");
  mk("Manual-x");

  auto list = List(b);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const BackupInfo& info : *list) ids.push_back(info.ID);
  // By time: 3000, 2500, three at 2000, then 1500, 1400 and 1300. The three equal ones were
  // created in another order than they are expected in, so the name must decide.
  EXPECT_EQ(ids, (std::vector<std::string>{"pre-restore-b", "manual-incomplete", "scheduled-a",
                                           "pre-sync-a", "manual-a", "manual-broken", "manual-huge",
                                           "manual-overflow"}));
  const BackupInfo& facts = (*list)[0];
  EXPECT_EQ(facts.Path, b + "/pre-restore-b");
  EXPECT_EQ(facts.Kind, "pre-restore");
  EXPECT_EQ(facts.Location, "local");
  EXPECT_EQ(facts.Agents, (std::vector<std::string>{"zeta", "alpha", "skips"}));
  // 5 + 7 + 1 = 13 bytes over three files. The agent with nothing but a skipped file adds to
  // neither sum, yet is still named.
  EXPECT_EQ(facts.TotalBytes, 13);
  EXPECT_EQ(facts.FileCount, 3);
  // The positions of the incomplete, broken, huge and overflowing snapshots in the order checked
  // above.
  for (size_t i : {1u, 5u, 6u, 7u}) {
    const BackupInfo& fallback = (*list)[i];
    SCOPED_TRACE(fallback.ID);
    EXPECT_TRUE(fallback.Agents.empty());
    EXPECT_EQ(fallback.TotalBytes, 0);
    EXPECT_EQ(fallback.FileCount, 0);
    EXPECT_EQ(fallback.CreatedAt.Offset(), 0);
  }
  EXPECT_EQ((*list)[1].CreatedAt.UnixSeconds(), 2500);
  EXPECT_EQ((*list)[7].CreatedAt.UnixSeconds(), 1300);

  auto json = base::EncodeJson(facts);
  ASSERT_TRUE(json);
  // 3000 seconds after the epoch is 00:50:00. The encryption, origin and upload members are left
  // out because they are empty or zero.
  EXPECT_EQ(*json, R"({"id":"pre-restore-b","path":")" + b +
                       R"(/pre-restore-b","kind":"pre-restore","createdAt":"1970-01-01T00:50:00Z",)"
                       R"("agents":["zeta","alpha","skips"],"totalBytes":13,"fileCount":3,)"
                       R"("location":"local"})");
}

// Bytes this process has read so far (rchar of /proc/self/io); -1 where it cannot be told.
std::int64_t BytesRead() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  long long v = -1;
  char key[64];
  long long n = 0;
  // The width 63 leaves room for the terminator in key. The loop stops at the first pair that does
  // not parse, which includes the end of the file.
  while (std::fscanf(f, "%63s %lld", key, &n) == 2) {
    if (std::string_view(key) == "rchar:") v = n;
  }
  std::fclose(f);
  return v;
}

TEST(List, AManifestIsReadAgainOnlyOnceItChanged) {
  testutil::DataDir data;
  const std::string dir = data.Backups() + "/pre-sync-a";
  testutil::MkdirAll(dir);
  AgentManifest one{"one", {"/o"}, {}, {}};
  // Many entries make the manifest large enough for a second read of it to stand out from
  // incidental reads.
  for (int i = 0; i < 2000; ++i) one.Roots.push_back({"one/o/file-" + std::to_string(i), 1, ""});
  WriteManifestFile(dir, At(1000, {one}));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/manifest.json").c_str(), &st), 0);

  auto first = List(data.Backups());
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ((*first)[0].FileCount, 2000);
  const std::int64_t before = BytesRead();
  if (before < 0) GTEST_SKIP() << "/proc/self/io cannot be read here";
  auto again = List(data.Backups());
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_EQ((*again)[0].Agents, std::vector<std::string>{"one"});
  EXPECT_EQ((*again)[0].FileCount, 2000);
  // A quarter of the manifest's size leaves room for small reads, such as that of /proc/self/io
  // itself, while a full second read would exceed it.
  EXPECT_LT(BytesRead() - before, st.st_size / 4) << "the unchanged manifest was read again";

  // A manifest written anew is another node: its facts are read.
  WriteManifestFile(dir, At(2000, {AgentManifest{"two", {"/t"}, {{"two/t/x", 3, ""}}, {}}}));
  auto changed = List(data.Backups());
  ASSERT_TRUE(changed && changed->size() == 1);
  EXPECT_EQ((*changed)[0].Agents, std::vector<std::string>{"two"});
  EXPECT_EQ((*changed)[0].FileCount, 1);
  EXPECT_EQ((*changed)[0].CreatedAt.UnixSeconds(), 2000);
}

TEST(List, AManifestTheVerificationReadIsNotReadAgain) {
  testutil::DataDir data;
  testutil::SnapshotBuilder s{data.Backups(), "pre-sync-1"};
  for (int i = 0; i < 300; ++i) {
    s.AddFile("codex", "/home/u/.codex", "notes/n-" + std::to_string(i) + ".md", "n");
  }
  s.Seal();
  struct stat st{};
  ASSERT_EQ(::stat((s.Dir() + "/manifest.json").c_str(), &st), 0);
  // No listing has run yet, so the facts checked below can be had without a read only if the
  // verification kept them.
  ASSERT_TRUE(VerifyAuthenticatedSnapshot(base::Context(), s.Dir(), data.KeyPath(), false));

  const std::int64_t before = BytesRead();
  if (before < 0) GTEST_SKIP() << "/proc/self/io cannot be read here";
  auto list = List(data.Backups());
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Agents, std::vector<std::string>{"codex"});
  EXPECT_EQ((*list)[0].FileCount, 300);
  EXPECT_LT(BytesRead() - before, st.st_size / 4) << "the verified manifest was read again";
}

TEST(List, MissingOrEmptyBackupsFolderIsAnEmptyList) {
  testutil::DataDir data;
  for (const std::string& dir : {data.Backups(), data.Backups() + "/absent"}) {
    auto list = List(dir);
    ASSERT_TRUE(list) << list.error().Message();
    // Both cases must encode as an empty array, not as null.
    EXPECT_EQ(base::EncodeJson(*list).value(), "[]");
  }
  // A path that exists but is no directory is an error, unlike a missing one.
  testutil::WriteFile(data.Backups() + "/file", "x");
  auto list = List(data.Backups() + "/file");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("nativebackup: read backups root "))
      << list.error().Message();
}

}  // namespace
}  // namespace torvelin::nativebackup
