/*
 * Checks the denied list against real files in a temporary directory: the exact bytes and mode
 * that a save leaves, what loading drops or tolerates, and the refusal to replace an unreadable
 * file. An error object tests true when something failed, so ASSERT_FALSE around a call means that
 * it succeeded. The last test needs a user whom file modes bind, and so forks and changes user
 * when it runs as root.
 */
#include "internal/pending/denied.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::pending {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Uses lstat so that a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(DeniedStore, AddRemoveAndFileFormat) {
  TempDir tmp;
  std::string path = tmp.Join("denied.json");
  auto loaded = LoadDenied(path);
  ASSERT_FALSE(loaded.Err);
  DeniedStore& store = *loaded.Store;

  ASSERT_FALSE(store.Add("", "/p"));
  ASSERT_FALSE(store.Add("x", "/"));
  ASSERT_FALSE(store.Add("x", "//."));
  EXPECT_FALSE(Exists(path)) << "nothing stored, nothing written";

  ASSERT_FALSE(store.Add("b/id", "/a/path"));
  ASSERT_FALSE(store.Add("a/id", "/z/path"));
  ASSERT_FALSE(store.Add("c/id", ""));  // dismissed suggestions have no path
  // The second Add for b/id replaces its path, so the file below holds three entries and not four.
  ASSERT_FALSE(store.Add("b/id", "/b/path"));
  EXPECT_EQ(ReadFileOrDie(path),
            "{\n  \"version\": \"1\",\n  \"denied\": [\n    {\n      \"id\": \"a/id\",\n"
            "      \"path\": \"/z/path\"\n    },\n    {\n      \"id\": \"b/id\",\n"
            "      \"path\": \"/b/path\"\n    },\n    {\n      \"id\": \"c/id\",\n"
            "      \"path\": \"\"\n    }\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.List(),
            (std::vector<DeniedEntry>{{"c/id", ""}, {"b/id", "/b/path"}, {"a/id", "/z/path"}}));
  EXPECT_TRUE(store.Has("a/id"));

  // With the file gone, a write by the next Remove would show as a new file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_FALSE(store.Remove("nope"));
  EXPECT_FALSE(Exists(path)) << "removing an absent ID writes nothing";
  ASSERT_FALSE(store.Remove("a/id"));
  EXPECT_FALSE(store.Has("a/id"));
  // Removing a/id wrote the file anew from memory, so the two entries left are found although the
  // file had been deleted.
  auto again = LoadDenied(path);
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Store->List().size(), 2u);
}

TEST(DeniedStore, LoadKeepsOneEntryPerIDAndIgnoresJunk) {
  TempDir tmp;
  std::string path = tmp.Join("denied.json");
  // Of the four entries the one without an ID and the one on the root are dropped, and the second
  // d wins over the first. The version "7" does not stop the load.
  WriteFileOrDie(path, R"({"version":"7","denied":[{"id":"","path":"/a"},{"id":"r","path":"/"},
      {"id":"d","path":"/first"},{"id":"d","path":"/second"}]})");
  auto loaded = LoadDenied(path);
  ASSERT_FALSE(loaded.Err);
  EXPECT_EQ(loaded.Store->List(), (std::vector<DeniedEntry>{{"d", "/second"}}));

  WriteFileOrDie(path, "{not json");
  auto junk = LoadDenied(path);
  ASSERT_FALSE(junk.Err);
  EXPECT_TRUE(junk.Store->List().empty());
  // Junk counts as an empty list and not as unreadable, so this save may replace it.
  ASSERT_FALSE(junk.Store->Add("n", "/n"));
  EXPECT_NE(ReadFileOrDie(path).find("\"id\": \"n\""), std::string::npos);
}

// A denied list that exists but cannot be read is never overwritten by the next save.
TEST(DeniedStore, UnreadableFileIsNeverReplaced) {
  TORVELIN_TEST_ALONE();
  TempDir tmp;
  std::string dir = tmp.Join("state");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::string path = dir + "/denied.json";
  const std::string original = R"({"version":"1","denied":[{"id":"keep","path":"/k"}]})";
  WriteFileOrDie(path, original);
  ASSERT_EQ(::chmod(path.c_str(), 0000), 0);

  // Root reads every file: the load and the save then run as another user in a child.
  bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The child can now create files in the directory, so the file survives because of the refusal
    // and not for want of directory permission.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  // Returns a distinct code for each failed check, because the result may have to cross a process
  // boundary as an exit status.
  auto attempt = [](const std::string& p) -> int {
    auto loaded = LoadDenied(p);
    if (!loaded.Err) return 2;
    if (!loaded.Store->List().empty()) return 3;
    base::Error err = loaded.Store->Add("new", "/n");
    if (!err || err.Message().find("refusing to replace") == std::string::npos) return 4;
    return 0;
  };
  int rc;
  if (as_root) {
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: after setuid has given up root, setgid would no longer be permitted.
      // Using _exit skips the exit handlers inherited from the parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
      ::_exit(attempt(path));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    rc = WEXITSTATUS(status);
  } else {
    rc = attempt(path);
  }
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileOrDie(path), original);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

}  // namespace
}  // namespace torvelin::pending
