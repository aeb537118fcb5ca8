/*
 * Holds the path and filepath functions to recorded results and to a few hand-written cases. Each
 * golden record names a function, which picks the branch that calls it and compares the value or
 * error text with the record. The Abs tests depend on the working directory, which belongs to the
 * whole process; the last one changes it and goes back.
 */
#include "internal/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/text.h"
#include "testing/golden.h"
#include "testing/temp_dir.h"

namespace torvelin::base {
namespace {

using testing::GoldenRecord;
using testing::LoadGolden;

// The text of a Match result as the vectors hold it: "" for no error.
std::string ErrText(const Result<bool>& r) { return r ? "" : r.error().Message(); }

TEST(PathsTest, MatchesReferenceVectors) {
  int n = 0;
  for (const GoldenRecord& r : LoadGolden("paths.jsonl")) {
    ++n;
    const std::string fn = r.Str("func");
    if (fn == "path.Clean" || fn == "filepath.Clean") {
      SCOPED_TRACE(fn + " " + Quote(r.Str("in")));
      EXPECT_EQ(fn == "path.Clean" ? path::Clean(r.Str("in")) : filepath::Clean(r.Str("in")),
                r.Str("out"));
    } else if (fn == "path.Join" || fn == "filepath.Join") {
      const std::vector<std::string> args = r.StrList("args");
      SCOPED_TRACE(fn + " " + FormatQ(args));
      EXPECT_EQ(fn == "path.Join" ? path::Join(args) : filepath::Join(args), r.Str("out"));
    } else if (fn == "filepath.Rel") {
      SCOPED_TRACE(Quote(r.Str("base")) + " -> " + Quote(r.Str("target")));
      const Result<std::string> rel = filepath::Rel(r.Str("base"), r.Str("target"));
      if (r.Has("err")) {
        // A failed ASSERT returns from the whole test, so the records after this one are not
        // checked; it also keeps the lines below from reading a value or error that is not there.
        ASSERT_FALSE(rel.has_value()) << *rel;
        EXPECT_EQ(rel.error().Message(), r.Str("err"));
      } else {
        ASSERT_TRUE(rel.has_value()) << rel.error().Message();
        EXPECT_EQ(*rel, r.Str("out"));
        // The result leads from base to target.
        EXPECT_EQ(filepath::Join({r.Str("base"), *rel}), filepath::Clean(r.Str("target")));
      }
    } else if (fn == "path.Match") {
      const std::string pattern = r.Str("pattern"), name = r.Str("name");
      SCOPED_TRACE(Quote(pattern) + " ~ " + Quote(name));
      const Result<bool> pm = path::Match(pattern, name);
      // An error counts as no match here, so a record with an error text must also hold false; the
      // next line tells the two apart.
      EXPECT_EQ(pm.value_or(false), r.Bool("match"));
      EXPECT_EQ(ErrText(pm), r.Str("err"));
      const Result<bool> fm = filepath::Match(pattern, name);
      EXPECT_EQ(fm.value_or(false), r.Bool("filepath_match"));
      EXPECT_EQ(ErrText(fm), r.Str("filepath_err"));
      if (!pm) {
        EXPECT_TRUE(Is(pm.error(), ErrBadPattern));
      }
    } else {
      // A record no branch handles fails the test instead of being passed over, and the loop goes
      // on.
      ADD_FAILURE() << "unknown func " << fn;
    }
  }
  // Without this, a vector file that yields no records would pass with nothing checked.
  EXPECT_GT(n, 0);
}

TEST(PathsTest, BaseDirExt) {
  struct Case {
    std::string In, Base, Dir, Ext;
  };
  // Only a dot in the last element starts an extension: "a.d/b" has none, while ".bashrc" is all
  // extension. Dir is cleaned after the cut: "a/../b" leaves "a/..", which becomes ".".
  const Case cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a/b.txt", "b.txt", "a", ".txt"},
      {"/a/b/", "b", "/a/b", ""},
      {"//a//b.tar.gz", "b.tar.gz", "/a", ".gz"},
      {"a.d/b", "b", "a.d", ""},
      {".bashrc", ".bashrc", ".", ".bashrc"},
      {"a/../b", "b", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(path::Base(c.In), c.Base);
    EXPECT_EQ(filepath::Dir(c.In), c.Dir);
    EXPECT_EQ(path::Ext(c.In), c.Ext);
  }
  EXPECT_TRUE(filepath::IsAbs("/x"));
  EXPECT_FALSE(filepath::IsAbs("x/y"));
  EXPECT_FALSE(path::IsAbs(""));
}

TEST(PathsTest, AbsJoinsTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
  const std::string wd = buf;
  EXPECT_EQ(filepath::Abs("/a/./b/../c").value_or(""), "/a/c");
  EXPECT_EQ(filepath::Abs("x/../y").value_or(""), filepath::Join({wd, "y"}));
  EXPECT_EQ(filepath::Abs("").value_or(""), wd);
}

TEST(PathsTest, AbsFailsWithoutAWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
  const std::string wd = buf;
  {
    testing::TempDir dir;
    const std::string gone = dir.Join("gone");
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // Linux lets a process remove its own empty working directory; getcwd then fails with ENOENT,
    // the error expected below.
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    const Result<std::string> abs = filepath::Abs("x");
    // Go back before looking at the result: a failed check would otherwise leave later tests in a
    // directory that is gone.
    ASSERT_EQ(chdir(wd.c_str()), 0);
    ASSERT_FALSE(abs.has_value());
    EXPECT_EQ(abs.error().Message(), "getwd: no such file or directory");
    EXPECT_TRUE(Is(abs.error(), ErrNotExist));
  }
}

}  // namespace
}  // namespace torvelin::base
