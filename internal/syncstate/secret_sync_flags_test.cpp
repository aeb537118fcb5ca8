/*
 * Exercises the flag store against real files in a temporary folder: the exact bytes and modes Set
 * leaves behind, its refusal to overwrite content it cannot parse, and its behaviour when another
 * process writes or holds the lock. The last two tests rely on helpers from sharedfile::testing
 * for the second process.
 */
#include "internal/syncstate/secret_sync_flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::syncstate {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(SecretSyncFlagsTest, SetCreatesTheFileAndKeepsExplicitFalse) {
  TempDir dir;
  Store store{DefaultPath(dir.Join("state/sub"))};
  EXPECT_EQ(store.Path, dir.Join("state/sub/tool-sync-secrets.json"));
  EXPECT_FALSE(store.Get("tool-b"));

  ASSERT_FALSE(store.Set("tool-b", true));
  EXPECT_EQ(ReadFileOrDie(store.Path), "{\n  \"tool-b\": true\n}");
  struct stat st;
  ASSERT_EQ(::stat(store.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // "state" is the parent of the file's own folder, so this shows that intermediate folders get
  // the mode too.
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ASSERT_FALSE(store.Set("tool-a", false));
  ASSERT_FALSE(store.Set("Tool-C", true));
  // Byte order puts "Tool-C" first, since 'T' (0x54) sorts before 't' (0x74).
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n  \"Tool-C\": true,\n  \"tool-a\": false,\n  \"tool-b\": true\n}");
  EXPECT_TRUE(store.Get("tool-b"));
  EXPECT_FALSE(store.Get("tool-a"));
  EXPECT_FALSE(store.Get("tool-c"));  // identifiers are exact
  EXPECT_TRUE(store.Get("Tool-C"));
}

TEST(SecretSyncFlagsTest, UnreadableContent) {
  TempDir dir;
  Store store{dir.Join("tool-sync-secrets.json")};
  WriteFileOrDie(store.Path, "");
  EXPECT_FALSE(store.Get("t"));
  ASSERT_FALSE(store.Set("t", true));
  EXPECT_TRUE(store.Get("t"));

  // Broken syntax, a wrong top-level type and two wrong value types: neither "yes" nor 1 is
  // converted to a boolean.
  for (const std::string bad : {"{not json", "[true]", "{\"t\": \"yes\"}", "{\"t\": 1}"}) {
    SCOPED_TRACE(bad);
    WriteFileOrDie(store.Path, bad);
    EXPECT_FALSE(store.Get("t"));
    base::Error err = store.Set("t", true);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("syncstate: parse " + store.Path + ": "))
        << err.Message();
    EXPECT_EQ(ReadFileOrDie(store.Path), bad);
  }

  Store unnamed{""};
  EXPECT_FALSE(unnamed.Get("t"));
  EXPECT_EQ(unnamed.Set("t", true).Message(), "syncstate: empty path");

  // A regular file stands where the folder should be. That is not a missing file, so Set fails in
  // its first Load, with a read error and not a mkdir one.
  WriteFileOrDie(dir.Join("file"), "");
  Store blocked{dir.Join("file/tool-sync-secrets.json")};
  base::Error err = blocked.Set("t", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "syncstate: read " + blocked.Path + ": open " + blocked.Path + ": not a directory");
}

// Two processes opt disjoint tools in at the same time: every flag set is in the file.
TEST(SecretSyncFlagsTest, SetFromTwoProcessesKeepsEveryFlag) {
  TempDir dir;
  const Store store{DefaultPath(dir.Join("state"))};
  constexpr int kChanges = 100;
  std::string failures =
      sharedfile::testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
        // Every third flag is false (i = 0, 3, 6, ...). Get could not tell such a flag from a lost
        // one, so the checks below look in the loaded map.
        return store.Set((side == 0 ? "parent-" : "child-") + std::to_string(i), i % 3 != 0);
      });
  ASSERT_EQ(failures, "");
  auto flags = store.Load();
  ASSERT_TRUE(flags.has_value()) << flags.error().Message();
  // The prefixes keep the two sides' keys apart, so 100 changes each must leave 200 entries.
  EXPECT_EQ(flags->size(), 2u * kChanges);
  for (const char* prefix : {"parent-", "child-"}) {
    for (int i = 0; i < kChanges; ++i) {
      auto it = flags->find(prefix + std::to_string(i));
      ASSERT_NE(it, flags->end()) << prefix << i;
      EXPECT_EQ(it->second, i % 3 != 0);
    }
  }
}

TEST(SecretSyncFlagsTest, SetGivesUpWhenAnotherProcessNeverLetsGo) {
  TempDir dir;
  Store store{dir.Join("tool-sync-secrets.json")};
  store.LockTimeout = std::chrono::milliseconds(30);
  // Written before the holder takes the lock, so the file has known content to compare after the
  // timeout.
  ASSERT_FALSE(store.Set("a", true));
  sharedfile::testing::LockHolder holder(store.Path);
  ASSERT_TRUE(holder.Holding());
  base::Error err = store.Set("b", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(store.Path), "{\n  \"a\": true\n}");
  EXPECT_TRUE(store.Get("a"));  // readers take no lock
}

}  // namespace
}  // namespace torvelin::syncstate
