/*
 * Runs EnsureDir, ValidateDir, OpenRoot and the directory locks against real directories. Most
 * tests build a small tree in a TempDir, make a call, then compare the returned error and also
 * what is left on disk, so a refusal that still changed something is caught. The lock tests read
 * the process-wide registry through the holder and key counts. The umask is process-wide as well,
 * so the test that changes it puts it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/privatefs/dir_locks.h"
#include "internal/privatefs/root.h"
#include "internal/privatefs/test_util.h"
#include "testing/privilege.h"

namespace torvelin::privatefs {
namespace {

using testutil::AddACL;
using testutil::Exists;
using testutil::HasACL;
using testutil::kNobody;
using testutil::MakeDir;
using testutil::MakeFile;
using testutil::ModeOf;
using torvelin::testing::TempDir;

TEST(EnsureDir, ArgumentsAndMissingPaths) {
  TempDir tmp;
  // The path is checked before the policy, so this result does not depend on what an empty policy
  // holds.
  EXPECT_EQ(EnsureDir("relative/dir", {}), ErrRootMustBeAbsolute);
  EXPECT_EQ(EnsureDir(tmp.path(), DirPolicy{static_cast<DirAccess>(3)}), ErrInvalidDirectoryPolicy);
  EXPECT_EQ(OpenRoot(tmp.path(), DirPolicy{static_cast<DirAccess>(0)}).error(),
            ErrInvalidDirectoryPolicy);

  // The last field, AllowExisting, is what permits creation. With it false, the failed Lstat goes
  // straight to check_existing, which wraps the not-exist error, and not even the parent "a" is
  // made.
  base::Error missing = EnsureDir(tmp.Join("a/b"), DirPolicy{kDirPrivate, true, false});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.Message().starts_with("privatefs: inspect root: "));
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
  EXPECT_FALSE(Exists(tmp.Join("a")));
}

TEST(EnsureDir, CreatesTheMissingChainPrivate) {
  TempDir tmp;
  // Neither the umask nor a default ACL of the existing parent decides the new modes.
  AddACL(tmp.path(), /*default_acl=*/true);
  for (DirAccess access : {kDirPrivate, kDirIntegrity}) {
    SCOPED_TRACE(static_cast<int>(access));
    const std::string top = tmp.Join(access == kDirPrivate ? "p" : "i");
    // Restored before the ASSERT below, which leaves the test on failure and would otherwise leak
    // the zero umask into later tests.
    mode_t old = ::umask(0);
    // The missing chain is c, b, top. It is created in reverse, top first, because mkdir needs the
    // parent to exist.
    base::Error err = EnsureDir(top + "/b/c", DirPolicy{access, false, true});
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    for (const std::string& dir : {top, top + "/b", top + "/b/c"}) {
      EXPECT_EQ(ModeOf(dir), 0700u) << dir;
      // RepairOwned is false here, and EnsureDir turns repair on by itself only for kDirPrivate.
      // Nothing is therefore asserted about an inherited ACL under kDirIntegrity.
      if (access == kDirPrivate) {
        EXPECT_FALSE(HasACL(dir)) << dir;
      }
    }
  }
}

TEST(EnsureDir, ExistingDirectories) {
  TempDir tmp;
  struct Case {
    std::string Name;
    mode_t Mode;
    bool Foreign;
    bool Acl;
    DirPolicy Policy;
    base::Error Want;
    // Not compared for rows with Acl set, which is why those hold 0.
    mode_t ModeAfter;
  };
  // An empty error converts to false, so it marks the rows that must succeed.
  const base::Error kOk;
  const Case cases[] = {
      {"private", 0700, false, false, {kDirPrivate}, kOk, 0700},
      {"readable, no repair", 0755, false, false, {kDirPrivate}, ErrUntrustedPrincipal, 0755},
      {"readable, repair", 0755, false, false, {kDirPrivate, true}, kOk, 0700},
      {"acl, no repair", 0700, false, true, {kDirPrivate}, ErrUntrustedPrincipal, 0},
      {"acl, repair", 0700, false, true, {kDirPrivate, true}, kOk, 0},
      {"readable, integrity", 0755, false, false, {kDirIntegrity, true}, kOk, 0755},
      {"writable, integrity", 0757, false, false, {kDirIntegrity, true}, ErrUntrustedWriter, 0757},
      {"foreign, repair", 0755, true, false, {kDirPrivate, true, true}, ErrOwnerMismatch, 0755},
      {"foreign, integrity", 0755, true, false, {kDirIntegrity}, ErrOwnerMismatch, 0755},
  };
  int n = 0;
  bool needs_root = false;
  for (const Case& c : cases) {
    // Only the rows that need a chown are passed over. The skip is reported after the loop because
    // GTEST_SKIP returns from the test, and the remaining rows must run first.
    if (c.Foreign && !::torvelin::testing::CanChownToOtherUser()) {
      needs_root = true;
      continue;
    }
    SCOPED_TRACE(c.Name);
    // A new directory for each row keeps one row's repair from affecting the next.
    const std::string dir = tmp.Join("d" + std::to_string(n++));
    MakeDir(dir, c.Mode);
    if (c.Acl) AddACL(dir);
    if (c.Foreign) {
      ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    }
    base::Error err = EnsureDir(dir, c.Policy);
    if (c.Want) {
      // AtNode appends the directory to the message, yet base::Is must still find the original
      // error underneath.
      EXPECT_EQ(err.Message(), c.Want.Message() + " (dir " + dir + ")");
      EXPECT_TRUE(base::Is(err, c.Want));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    if (c.Acl) {
      // A refusal must leave the ACL in place, and a successful repair must have removed it.
      EXPECT_EQ(HasACL(dir), static_cast<bool>(c.Want));
    } else {
      EXPECT_EQ(ModeOf(dir), c.ModeAfter);
    }
  }
  if (needs_root) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

TEST(EnsureDir, LinksAndFilesOnThePath) {
  TempDir tmp;
  MakeDir(tmp.Join("real"), 0700);
  MakeFile(tmp.Join("file"), "x", 0600);
  ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("link").c_str()), 0);
  const DirPolicy create{kDirPrivate, true, true};

  // The path itself a link or a file: refused, not followed.
  EXPECT_EQ(EnsureDir(tmp.Join("link"), create), ErrRootAncestorNotRealDir);
  EXPECT_EQ(EnsureDir(tmp.Join("file"), create), ErrRootAncestorNotRealDir);
  // The first existing ancestor of a missing chain a link or a file: nothing is created.
  EXPECT_EQ(EnsureDir(tmp.Join("link/new/x"), create), ErrRootAncestorNotRealDir);
  // The link points at "real", so a creation that followed it would show up here.
  EXPECT_FALSE(Exists(tmp.Join("real/new")));
  base::Error under_file = EnsureDir(tmp.Join("file/new"), create);
  EXPECT_TRUE(under_file.Message().starts_with("privatefs: inspect root ancestor: "))
      << under_file.Message();
  // Lstat below a regular file fails with ENOTDIR, not with not-exist, so the upward walk stops at
  // its first step and the errno survives the wrapping.
  EXPECT_EQ(base::As<base::Errno>(under_file)->Value, ENOTDIR);

  EXPECT_EQ(OpenRoot(tmp.Join("link"), create).error(), ErrRootAncestorNotRealDir);
  EXPECT_TRUE(OpenRoot(tmp.Join("real"), create));
}

TEST(ValidateDir, ChecksWithoutRepairing) {
  TempDir tmp;
  MakeDir(tmp.Join("ok"), 0700);
  MakeDir(tmp.Join("open"), 0750);
  EXPECT_FALSE(ValidateDir(tmp.Join("ok")));
  EXPECT_EQ(ValidateDir(tmp.Join("open")).Message(),
            ErrUntrustedPrincipal.Message() + " (dir " + tmp.Join("open") + ")");
  // ValidateDir passes repair as false, so the mode it refuses stays as it was.
  EXPECT_EQ(ModeOf(tmp.Join("open")), 0750u);
  base::Error missing = ValidateDir(tmp.Join("missing"));
  EXPECT_TRUE(missing.Message().starts_with("privatefs: inspect root: "));
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist));
}

TEST(DirLocks, KeyIsTheCleanedPathAndCaseMatters) {
  EXPECT_EQ(PrivateDirKey("/a//b/./c/"), "/a/b/c");
  {
    DirLockGuard a = RLockPrivateDir("/x/y/");
    DirLockGuard b = RLockPrivateDir("/x//y");
    DirLockGuard c = RLockPrivateDir("/x/Y");
    // "/x/y/" and "/x//y" both clean to "/x/y", giving 2, while "/x/Y" has its own entry.
    EXPECT_EQ(testing::DirLockHolders("/x/y"), 2u);
    EXPECT_EQ(testing::DirLockHolders("/x/Y"), 1u);
  }
  EXPECT_EQ(testing::DirLockHolders("/x/y"), 0u);

  // The exclusive side excludes the shared side of the same key. The reader counts as a holder
  // from before its wait, so its key stays while it waits.
  DirLockGuard held = LockEnsureDirPath("/locks/test");
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    DirLockGuard shared = RLockPrivateDir("/locks//test");
    reader_in = true;
  });
  while (testing::DirLockHolders("/locks/test") < 2) std::this_thread::yield();
  // A count of 2 shows that the reader has joined the entry. Whether or not it has reached the
  // wait yet, the exclusive side still held here keeps it out.
  EXPECT_FALSE(reader_in);
  // Must come before the join, since the reader cannot finish while this guard is held.
  held.Release();
  reader.join();
  EXPECT_TRUE(reader_in);
  EXPECT_EQ(testing::DirLockHolders("/locks/test"), 0u);
}

// Every directory a root creates or checks takes registry keys; once the work is done none of
// them stays behind, however many distinct folders were touched.
TEST(DirLocks, KeysAreDroppedWhenTheLastHolderLetsGo) {
  TempDir tmp;
  // The registry is shared by the process, so the test compares with a starting count instead of
  // assuming zero.
  const size_t before = testing::DirLockKeyCount();
  for (int i = 0; i < 20; ++i) {
    const std::string dir = tmp.Join("stage-" + std::to_string(i));
    // Each round locks four keys here: the temp directory shared, then the stage folder, "a" and
    // "b" exclusively. Over 20 rounds that is 61 distinct keys, so entries left behind would show
    // in the final count.
    ASSERT_FALSE(EnsureDir(dir + "/a/b", DirPolicy{kDirPrivate, true, true}));
    auto root = OpenRoot(dir, DirPolicy{kDirPrivate, true, false});
    ASSERT_TRUE(root) << root.error().Message();
    ASSERT_FALSE(root->EnsureDir("c/d", DirPolicy{kDirPrivate, false, true}));
    ASSERT_FALSE(root->WriteFile("c/d/f", "x", FilePolicy{}));
    ASSERT_FALSE(root->Close());
  }
  EXPECT_EQ(testing::DirLockKeyCount(), before);
}

}  // namespace
}  // namespace torvelin::privatefs
