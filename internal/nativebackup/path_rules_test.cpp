/*
 * Pins the path rules on literal paths, mostly through tables of inputs and expected answers. The
 * first three tests touch no files; the last also writes files into a temporary directory and
 * reads them back through a native root, to show that names the manifest check accepts work on a
 * real file system. Refused exclude and redaction lists are compared by full message, which ties
 * the tests to the wording and to the order of the checks.
 */
#include "internal/nativebackup/path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/path_rules_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/privatefs/root.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

TEST(PathRules, Relations) {
  struct Case {
    const char* Path;
    const char* Base;
    bool Within;
  };
  // The rows lie on the edges of the rule: "..cache" begins with two dots yet is inside, ".codexx"
  // shares a text prefix yet is outside, and a ".." in the middle of a path is resolved before the
  // comparison. The base "/" contains itself and "/etc/x".
  const Case cases[] = {
      {"/home/u/.codex", "/home/u/.codex", true},
      {"/home/u/.codex/a/b", "/home/u/.codex", true},
      {"/home/u/.codex/..cache", "/home/u/.codex", true},
      {"/home/u/.codex/../x", "/home/u/.codex", false},
      {"/home/u", "/home/u/.codex", false},
      {"/home/u/.codexx", "/home/u/.codex", false},
      {"/home/u/.Codex/a", "/home/u/.codex", false},  // Linux names differ by case
      {"relative/a", "/home", false},
      {"/", "/", true},
      {"/etc/x", "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Path) + " in " + c.Base);
    EXPECT_EQ(PathWithinOrEqual(c.Path, c.Base), c.Within);
  }
  // Matches the second exclusion once the doubled and trailing slashes are cleaned away, leaving
  // "/r/cache/x".
  EXPECT_TRUE(PathExcluded("/r/cache//x/", {"/a", "/r/cache"}));
  EXPECT_FALSE(PathExcluded("/r/Cache/x", {"/r/cache"}));
  EXPECT_EQ(RedactionPathKey("/h/.openclaw//openclaw.json"), "/h/.openclaw/openclaw.json");
  EXPECT_EQ(Relativize("/home/u/.codex/"), "home/u/.codex");
  EXPECT_EQ(Relativize("/"), "");
  EXPECT_EQ(Relativize("a/./b"), "a/b");

  for (const char* name : {"venv", ".venv", ".DS_Store", "__pycache__", "node_modules"}) {
    EXPECT_TRUE(GenericRebuildablePath(name)) << name;
  }
  for (const char* name : {"Node_Modules", "venv2", "", "pycache"}) {
    EXPECT_FALSE(GenericRebuildablePath(name)) << name;
  }
  const std::vector<std::string> excludes = {"/r/cache"};
  // Here the exclusion list decides; in the next line that list is empty and the component
  // node_modules decides.
  EXPECT_TRUE(RestoreTargetExcluded("/r/cache/f", {"a", "/r", "cache/f"}, excludes));
  EXPECT_TRUE(RestoreTargetExcluded("/r/p/node_modules/x", {"a", "/r", "p/node_modules/x"}, {}));
  EXPECT_FALSE(RestoreTargetExcluded("/r/p/Node_Modules/x", {"a", "/r", "p/Node_Modules/x"}, {}));
  // Only the part below the root counts: a root named node_modules is restored.
  EXPECT_FALSE(RestoreTargetExcluded("/node_modules/x", {"a", "/node_modules", "x"}, {}));
}

TEST(PathRules, ExclusionAndRedactionValidation) {
  const std::vector<std::string> roots = {"/home/u/.openclaw", "/home/u/.codex/"};
  // Four paths go in and three come out: the two spellings of the cache folder fall together, and
  // a root itself is a valid exclusion. The second root carries a trailing slash, which must not
  // put the paths below it outside.
  auto ex = ValidateExcludePaths(roots, {"/home/u/.codex/cache/", "/home/u/.codex",
                                         "/home/u/.codex/cache", "/home/u/.openclaw/x"});
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_EQ(*ex, (std::vector<std::string>{"/home/u/.codex", "/home/u/.codex/cache",
                                           "/home/u/.openclaw/x"}));
  EXPECT_EQ(ValidateExcludePaths({}, {}).value(), std::vector<std::string>{});

  struct Case {
    std::vector<std::string> Excludes;
    const char* Want;
  };
  // A parent of the roots, "/home/u", is refused as well, because it would exclude more than the
  // roots declare.
  const Case bad_excludes[] = {
      {{"cache"}, "exclude path \"cache\" is not absolute"},
      {{""}, "exclude path \"\" is not absolute"},
      {{"/home/u/.Codex/cache"}, "exclude path \"/home/u/.Codex/cache\" is outside declared roots"},
      {{"/home/u"}, "exclude path \"/home/u\" is outside declared roots"},
  };
  for (const Case& c : bad_excludes) {
    auto r = ValidateExcludePaths(roots, c.Excludes);
    // ASSERT leaves the test here, because error() may be read only from a result that holds an
    // error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Want);
  }

  const std::string cfg = "/home/u/.openclaw/openclaw.json";
  // Two spellings of one file with the same kind become a single entry under the cleaned path.
  auto red = ValidateRedactionPaths(
      roots, {{cfg, "openclaw-config"}, {"/home/u/.openclaw//openclaw.json", "openclaw-config"}});
  ASSERT_TRUE(red) << red.error().Message();
  EXPECT_EQ(*red, (std::map<std::string, FileRedactionKind>{{cfg, "openclaw-config"}}));
  // Names that differ by case are two files on Linux, each with its own kind.
  red = ValidateRedactionPaths(
      roots, {{cfg, "openclaw-config"}, {"/home/u/.openclaw/OpenClaw.json", "openclaw-config"}});
  ASSERT_TRUE(red);
  EXPECT_EQ(red->size(), 2u);

  struct RedactionCase {
    std::vector<FileRedaction> Redactions;
    const char* Want;
  };
  // Each row passes the checks that come before the one it fails: the second path is absolute but
  // its kind is only part of "toml-settings", and the third has a valid kind but lies in no root.
  const RedactionCase bad_redactions[] = {
      {{{"openclaw.json", "openclaw-config"}}, "redaction path \"openclaw.json\" is not absolute"},
      {{{cfg, "toml"}},
       "redaction path \"/home/u/.openclaw/openclaw.json\" has unsupported kind \"toml\""},
      {{{"/etc/openclaw.json", "openclaw-config"}},
       "redaction path \"/etc/openclaw.json\" is outside declared roots"},
  };
  for (const RedactionCase& c : bad_redactions) {
    auto r = ValidateRedactionPaths(roots, c.Redactions);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Want);
  }
}

TEST(PathRules, StabilityAndSkipRecords) {
  platform::FileInfo a;
  a.Size = 10;
  a.MtimeNs = 5;
  a.ID.Dev = 1;
  a.ID.Ino = 2;
  a.ID.Mode = S_IFREG | 0600;
  platform::FileInfo b = a;
  b.ID.Mode = S_IFREG | 0644;  // permissions are not compared
  EXPECT_TRUE(SameStableSnapshotFile(&a, &b));
  EXPECT_FALSE(SameStableSnapshotFile(&a, nullptr));
  struct Change {
    const char* Name;
    void (*Apply)(platform::FileInfo&);
  };
  // Each entry changes one property. The directory and link entries leave size, time and inode
  // alone, so the file type has to make the difference.
  const Change changes[] = {
      {"size", [](platform::FileInfo& i) { i.Size = 11; }},
      {"time", [](platform::FileInfo& i) { i.MtimeNs = 6; }},
      {"inode", [](platform::FileInfo& i) { i.ID.Ino = 3; }},
      {"device", [](platform::FileInfo& i) { i.ID.Dev = 3; }},
      {"directory", [](platform::FileInfo& i) { i.ID.Mode = S_IFDIR | 0700; }},
      {"link", [](platform::FileInfo& i) { i.ID.Mode = S_IFLNK | 0777; }},
  };
  for (const Change& c : changes) {
    platform::FileInfo changed = a;
    c.Apply(changed);
    EXPECT_FALSE(SameStableSnapshotFile(&a, &changed)) << c.Name;
  }

  SkippedFile s = SkipReason("/home/u/.codex/x", "/b/manual-1/codex/home/u/.codex/x", "/b/manual-1",
                             "open: denied");
  EXPECT_EQ(s.Path, "codex/home/u/.codex/x");
  EXPECT_EQ(s.Reason, "/home/u/.codex/x: open: denied");
  // No relative path leads from the absolute snapshot directory to a relative destination, so the
  // record keeps the destination as given.
  EXPECT_EQ(SkipReason("/s", "relative/x", "/b/manual-1", "r").Path, "relative/x");
}

// Linux names that Windows would refuse are ordinary native names: they are listed through a
// native root and carried by manifests. Names a manifest path cannot carry unchanged are refused
// here (the snapshot engine skips such files), never by the native name check.
TEST(PathRules, ManifestNames) {
  const std::vector<std::string> linux_names = {"notes:2026-05-29", "aux",       "v1.",
                                                "con.md",           "trailing ", "caf\xc3\xa9"};
  for (const std::string& name : linux_names) {
    EXPECT_FALSE(ValidateManifestName(name)) << name;
  }
  // The first four hold a backslash or a control byte. The other four (a byte that is not UTF-8,
  // "..", the empty name, and 256 bytes, one above the Linux limit of 255) hold neither, so the
  // native name check has to refuse them. Both routes must report ErrUnrecordableName.
  for (const std::string& name :
       {std::string("a\\b"), std::string("a\x01"), std::string("tab\there"), std::string("del\x7f"),
        std::string("\xff"), std::string(".."), std::string(""), std::string(256, 'a')}) {
    base::Error err = ValidateManifestName(name);
    EXPECT_TRUE(base::Is(err, ErrUnrecordableName)) << base::Quote(name) << ": " << err.Message();
  }

  torvelin::testing::TempDir tmp;
  const std::string root = tmp.Join("agent");
  for (const std::string& name : linux_names) testutil::WriteFile(root + "/" + name, name);
  auto r = privatefs::OpenNativeRoot(root, privatefs::DirPolicy{privatefs::kDirIntegrity});
  ASSERT_TRUE(r) << r.error().Message();
  platform::DirListing listing = r->ReadDir(".");
  ASSERT_FALSE(listing.Err);
  std::vector<std::string> listed;
  for (const platform::DirEntry& e : listing.Entries) {
    EXPECT_FALSE(ValidateManifestName(e.Name)) << e.Name;
    auto f = r->OpenReadRegularIntegrity(e.Name);
    EXPECT_TRUE(f) << e.Name;
    listed.push_back(e.Name);
  }
  (void)r->Close();
  // Directory order is not fixed, so both lists are sorted; comparing them whole catches a name
  // that is missing, altered or extra.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = linux_names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace torvelin::nativebackup
