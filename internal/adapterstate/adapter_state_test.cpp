/*
 * Exercises the store of disabled adapter names against real files, in a fresh temporary folder
 * per test. A test puts a file in place or lets the store create it, switches names with Disable
 * and Enable, and compares what Load, DisabledSet or the raw bytes then show. An error object is
 * true on failure, so ASSERT_FALSE around a switch asserts success. The last two tests add a
 * second party: another process changing the same file, and a holder of the file's lock.
 */
#include "internal/adapterstate/adapter_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::adapterstate {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

using Names = std::vector<std::string>;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(AdapterStateTest, MissingFileDisableCreatesFolderAndFile) {
  TempDir dir;
  Store store(DefaultPath(dir.Join("a/state")));
  EXPECT_EQ(store.Path, dir.Join("a/state/adapters.json"));
  auto set = store.DisabledSet();
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_TRUE(set->empty());
  // Reading a missing file gives an empty set and must not create the file as a side effect.
  EXPECT_FALSE(Exists(store.Path));

  ASSERT_FALSE(store.Disable("codex"));
  // Pins the exact bytes: two-space indent and no newline after the closing brace.
  EXPECT_EQ(ReadFileOrDie(store.Path), "{\n  \"disabled\": [\n    \"codex\"\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(store.Path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.Join("a/state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(AdapterStateTest, DisableSortsAndWritesOnlyOnChange) {
  TempDir dir;
  Store store(DefaultPath(dir.path()));
  ASSERT_FALSE(store.Disable("kilo"));
  ASSERT_FALSE(store.Disable("codex"));
  EXPECT_EQ(*store.Load(), (Names{"codex", "kilo"}));
  struct stat before;
  ASSERT_EQ(::stat(store.Path.c_str(), &before), 0);
  ASSERT_FALSE(store.Disable("kilo"));
  struct stat after;
  ASSERT_EQ(::stat(store.Path.c_str(), &after), 0);
  // An unchanged inode shows that no new file was put in place of the old one.
  EXPECT_EQ(before.st_ino, after.st_ino) << "a listed name must not rewrite the file";
  EXPECT_EQ(*store.DisabledSet(), (std::set<std::string>{"codex", "kilo"}));
}

TEST(AdapterStateTest, HandEditedListIsReadAsItStandsAndNormalisedOnSave) {
  TempDir dir;
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable ? "Enable" : "Disable");
    Store store(dir.Join("adapters.json"));
    // The list is unsorted, holds a duplicate and sits beside an unrelated key, none of which may
    // make Load fail or tidy up what it returns.
    WriteFileOrDie(store.Path, R"({"disabled":["codex","codex","claude-code"],"other":1})");
    EXPECT_EQ(*store.Load(), (Names{"codex", "codex", "claude-code"}));
    // Disable of a listed name writes nothing; Enable of an unlisted one rewrites the list.
    ASSERT_FALSE(enable ? store.Enable("kilo") : store.Disable("hermes"));
    // Saving sorts and removes duplicates: codex, codex, claude-code becomes claude-code, codex,
    // and Disable adds hermes behind them.
    EXPECT_EQ(*store.Load(),
              enable ? (Names{"claude-code", "codex"}) : (Names{"claude-code", "codex", "hermes"}));
  }
}

TEST(AdapterStateTest, EnableRemovesEveryOccurrenceAndLeavesAnEmptyObject) {
  TempDir dir;
  Store store(dir.Join("adapters.json"));
  WriteFileOrDie(store.Path, R"({"disabled":["codex","hermes","codex"]})");
  ASSERT_FALSE(store.Enable("codex"));
  EXPECT_EQ(*store.Load(), (Names{"hermes"}));
  ASSERT_FALSE(store.Enable("hermes"));
  EXPECT_EQ(ReadFileOrDie(store.Path), "{}");

  // Enable on a missing file has nothing to remove, yet it still creates the folders and writes
  // the empty object.
  Store fresh(dir.Join("new/state/adapters.json"));
  ASSERT_FALSE(fresh.Enable("codex"));
  EXPECT_EQ(ReadFileOrDie(fresh.Path), "{}");
}

TEST(AdapterStateTest, EmptyFileMeansNothingDisabled) {
  TempDir dir;
  Store store(dir.Join("adapters.json"));
  WriteFileOrDie(store.Path, "");
  // Zero bytes are not valid JSON, so this case has to be told apart from the corrupt bodies
  // below.
  EXPECT_TRUE(store.Load()->empty());
  EXPECT_TRUE(store.DisabledSet()->empty());
}

// A corrupt file fails every operation and is left as it was: the user's choice is unknown, so
// it is never read as "nothing disabled".
TEST(AdapterStateTest, CorruptFileFailsAndIsKept) {
  TempDir dir;
  for (std::string body :
       {"[]", "{\"disabled\":", "{\"disabled\":[1]}", "{\"disabled\":\"codex\"}"}) {
    SCOPED_TRACE(body);
    Store store(dir.Join("adapters.json"));
    WriteFileOrDie(store.Path, body);
    const std::string prefix = "adapterstate: parse " + store.Path + ": ";
    auto set = store.DisabledSet();
    ASSERT_FALSE(set.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the parser's
    // own wording after the prefix stays open.
    EXPECT_EQ(set.error().Message().rfind(prefix, 0), 0u) << set.error().Message();
    base::Error err = store.Disable("codex");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
    ASSERT_TRUE(store.Enable("codex"));
    EXPECT_EQ(ReadFileOrDie(store.Path), body);
  }
}

TEST(AdapterStateTest, UnreadableFileAndEmptyPath) {
  TempDir dir;
  // The path exists but cannot be read as a file, so this must be a read error and not the empty
  // set of a missing file.
  Store folder(dir.path());  // a directory where the file should be
  auto set = folder.DisabledSet();
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message().rfind("adapterstate: read " + dir.path() + ": ", 0), 0u)
      << set.error().Message();

  Store empty("");
  EXPECT_EQ(empty.Disable("codex").Message(), "adapterstate: empty path");
  EXPECT_FALSE(empty.DisabledSet().has_value());
}

TEST(AdapterStateTest, TwoProcessesSwitchingKeepEveryChange) {
  TempDir dir;
  const std::string path = DefaultPath(dir.path());
  constexpr int kChanges = 40;
  const std::string failures =
      sharedfile::testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
        Store store(path);
        const std::string name = (side == 0 ? "p" : "c") + std::to_string(i);
        if (base::Error err = store.Disable(name)) return err;
        // Each side also switches one of its earlier names back on.
        if (i % 4 == 3) return store.Enable((side == 0 ? "p" : "c") + std::to_string(i - 1));
        return base::Error();
      });
  ASSERT_EQ(failures, "");
  auto names = Store(path).Load();
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  // Each side disables 40 names and enables 10 of them again (i = 3 switches 2 back on, i = 7
  // switches 6), so 2 * (40 - 10) = 60 remain. A lost Disable would lower the count and a lost
  // Enable would raise it.
  EXPECT_EQ(names->size(), 2u * (kChanges - kChanges / 4));
}

TEST(AdapterStateTest, HeldLockTimesOutAndLeavesFileAlone) {
  TempDir dir;
  Store store(DefaultPath(dir.path()));
  ASSERT_FALSE(store.Disable("kilo"));
  const std::string before = ReadFileOrDie(store.Path);
  store.LockTimeout = std::chrono::milliseconds(50);
  sharedfile::testing::LockHolder holder(store.Path);
  ASSERT_TRUE(holder.Holding());
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    // Both switches would change the list, as kilo is on it and codex is not, so neither can
    // succeed without a write.
    base::Error err = enable ? store.Enable("kilo") : store.Disable("codex");
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
    EXPECT_EQ(ReadFileOrDie(store.Path), before);
  }
}

}  // namespace
}  // namespace torvelin::adapterstate
