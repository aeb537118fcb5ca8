/*
 * Runs ReadFile and MkdirAll against a real temporary directory and compares the exact error texts
 * as well as the results. Expected messages are built from the directory's path, which is known
 * only at run time.
 */
#include "internal/base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/temp_dir.h"

namespace torvelin::base {
namespace {

using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(FileUtilTest, ReadFileContentAndGoErrors) {
  TempDir tmp;
  // Larger than one read, with a NUL inside.
  std::string big(40000, 'x');
  // At 40000 bytes the file needs three 16384-byte reads, and the NUL would cut the content short
  // if it were handled as a C string.
  big[12345] = '\0';
  WriteFileOrDie(tmp.Join("big"), big);
  WriteFileOrDie(tmp.Join("empty"), "");
  auto got = ReadFile(tmp.Join("big"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, big);
  got = ReadFile(tmp.Join("empty"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");

  auto missing = ReadFile(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + tmp.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // Opening a directory read-only succeeds, so the failure comes from the read and the message
  // names that step.
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tmp.path() + ": is a directory");
}

TEST(FileUtilTest, MkdirAllCreatesParentsAndRefusesFiles) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("file"), "f");
  ASSERT_EQ(::mkdir(tmp.Join("exists").c_str(), 0755), 0);
  struct Case {
    std::string Rel;
    std::string WantErr;  // "" succeeds; else the message with <tmp> for the directory
    std::string Made;     // the directory that must exist afterwards
  };
  const Case cases[] = {
      {"a/b/c", "", "a/b/c"},
      {"trail/ing//", "", "trail/ing"},
      {"double//slash", "", "double/slash"},
      {"exists", "", "exists"},
      {"dot/.", "", "dot"},
      {"file", "mkdir <tmp>/file: not a directory", ""},
      {"file/x/y", "mkdir <tmp>/file: not a directory", ""},
  };
  // The cases share one directory and run in order. For "file/x/y" the recursion climbs to "file",
  // finds a non-directory there and reports that path, not the one requested.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    Error err = MkdirAll(tmp.Join(c.Rel), 0700);
    if (c.WantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(IsDir(tmp.Join(c.Made)));
    } else {
      std::string want = c.WantErr;
      want.replace(want.find("<tmp>"), 5, tmp.path());
      EXPECT_EQ(err.Message(), want);
      auto* e = As<Errno>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Value, ENOTDIR);
    }
  }
  // New directories get perm (the umask can only take bits away from 0700).
  struct stat st;
  // "a/b" was made only as a parent of "a/b/c", so this shows that perm reaches intermediate
  // directories too.
  ASSERT_EQ(::stat(tmp.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace torvelin::base
