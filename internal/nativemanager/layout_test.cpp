/*
 * Pins the exact names, paths and error messages of the layout functions, so a change of wording
 * or format fails here. The pure functions are checked with literal values, while allocation and
 * resolution run against real files, directories and links in the backups folder of a
 * testutil::Home. The allocation test builds on its own earlier steps, each one occupying more
 * names, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"
#include "testing/scoped_env.h"

namespace torvelin::nativemanager {
namespace {

namespace fs = std::filesystem;

TEST(BackupIDs, SegmentsPrefixesAndTime) {
  // In "Claude Code!" the space and the '!' both become '-', and the last one is stripped. The
  // "ber" literal stands apart because 'b' and 'e' are hex digits and would otherwise be read as
  // part of the \x9c escape.
  const std::pair<const char*, const char*> segments[] = {
      {"claude-code", "claude-code"},
      {"Claude Code!", "claude-code"},
      {"!!!", "agent"},
      {"a..b", "a--b"},
      {"_x_", "x"},
      {"\xc3\x9c"
       "ber",
       "ber"},
      {"h\xc3\xa9"
       "llo",
       "h-llo"},
  };
  for (const auto& [in, want] : segments) EXPECT_EQ(SafeBackupIDSegment(in), want) << in;

  EXPECT_EQ(*BackupPrefixForKind(""), "manual-");
  EXPECT_EQ(*BackupPrefixForKind("scheduled"), "scheduled-");
  EXPECT_EQ(*BackupPrefixForKind("pre-sync"), "pre-sync-");
  EXPECT_EQ(BackupPrefixForKind("pre-restore").error().Message(),
            "unsupported backup kind \"pre-restore\"");
  // 1767225600 is 2026-01-01T00:00:00Z and 3723 seconds are 1 h 2 min 3 s. The nanoseconds are cut
  // off, not rounded up to second 04, and the third argument does not shift the UTC result.
  EXPECT_EQ(FormatBackupIDTime(base::Time::Unix(1767225600 + 3723, 999999999, 3600)),
            "2026-01-01T01-02-03Z");
}

TEST(BackupIDs, AllocationTakesTheFirstFreeCandidate) {
  testutil::Home h;
  const base::Time t = base::Time::Unix(1767225600, 0);
  const std::vector<AgentRoots> one = {{"claude-code", {"/r"}, {}, {}}};
  const std::vector<AgentRoots> two = {{"claude-code", {"/r"}, {}, {}}, {"codex", {"/s"}, {}, {}}};
  auto first = AllocateBackupDestinationIn(h.Backups(), "manual-", one, t);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "manual-claude-code-2026-01-01T00-00-00Z");
  EXPECT_EQ(first->second, h.Backups() + "/manual-claude-code-2026-01-01T00-00-00Z");
  // Two agents leave out the segment, so this name differs from the first even at the same time.
  EXPECT_EQ(AllocateBackupDestinationIn(h.Backups(), "manual-", two, t)->first,
            "manual-2026-01-01T00-00-00Z");
  // Writing a plain file at the first path shows that any entry blocks a name, not just a snapshot
  // directory.
  testutil::WriteFile(first->second, "a file takes the name too");
  EXPECT_EQ(AllocateBackupDestinationIn(h.Backups(), "manual-", one, t)->first,
            "manual-claude-code-2026-01-01T00-00-00Z-02");
  // Together with the file at the unnumbered name, directories -02 to -100 occupy all 100
  // candidates, so the next call has to fail.
  for (int n = 2; n <= 100; ++n) {
    fs::create_directory(first->second + fmt::format("-{:02d}", n));
  }
  EXPECT_EQ(AllocateBackupDestinationIn(h.Backups(), "manual-", one, t).error().Message(),
            "could not allocate unique native backup id under " + h.Backups());
}

TEST(BackupIDs, ResolveRefusesAnythingButOneRealDirectory) {
  testutil::Home h;
  fs::create_directory(h.Backups() + "/manual-a");
  testutil::WriteFile(h.Backups() + "/manual-file", "x");
  // The link leads to a valid directory and is still refused, because the check sees the link and
  // not its target.
  fs::create_directory_symlink(h.Backups() + "/manual-a", h.Backups() + "/manual-link");
  EXPECT_EQ(*ResolveBackupDir(h.Backups(), "manual-a"), h.Backups() + "/manual-a");
  const std::pair<const char*, std::string> refused[] = {
      {"", "backup id is required"},
      {"..", "invalid backup id \"..\""},
      {".", "invalid backup id \".\""},
      {"a/b", "invalid backup id \"a/b\""},
      {"manual-b", "no such backup \"manual-b\" under " + h.Backups()},
      {"manual-file", "backup \"manual-file\" is not a directory"},
      {"manual-link", "backup \"manual-link\" is not a directory"},
  };
  // "a/b" must report an invalid identifier rather than a missing backup, which shows that the
  // form is checked before the disk is consulted.
  for (const auto& [id, want] : refused) {
    EXPECT_EQ(ResolveBackupDir(h.Backups(), id).error().Message(), want) << id;
  }
}

TEST(AgentSelection, RequestedNamesAgainstCurrentRoots) {
  const std::vector<AgentRoots> roots = {{"claude-code", {"/a"}, {}, {}},
                                         {"codex", {"/b"}, {}, {}}};
  EXPECT_EQ(SelectAgentRoots(roots, {})->size(), 2u);
  // The repeated name yields one entry and the empty one is skipped without an error.
  auto some = SelectAgentRoots(roots, {"codex", "", "codex"});
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(some->front().Name, "codex");
  // Only claude-code has roots here, so both names are left over; they are listed alphabetically,
  // not in the order requested.
  EXPECT_EQ(SelectAgentRoots({roots[0]}, {"kilo", "codex"}).error().Message(),
            "unknown or rootless agents: codex, kilo");
  // Unlike the empty list above, a list with one empty name does not select all agents.
  EXPECT_EQ(SelectAgentRoots(roots, {""}).error().Message(), "no agents selected");
  EXPECT_EQ(SelectAgentRoots({}, {}).error().Message(), "no agents with backup roots");
}

TEST(Layout, KeyPathsFollowTheHome) {
  testutil::Home h;
  auto m = h.NewManager();
  EXPECT_EQ(m->ManifestKeyPath(), h.Data() + "/keys/native-manifest-hmac-v2");
  {
    // HOME is changed only for CloudKeyPath, which takes its folder from the environment at the
    // call; the manager's key path above follows the backups root it was built with.
    torvelin::testing::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(*CloudKeyPath(), "/home/u/.torvelin/keys/native-cloud-keyring-v2.cbor");
  }
}

}  // namespace
}  // namespace torvelin::nativemanager
