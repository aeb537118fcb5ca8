/*
 * Exercises the directory-relative file operations and the owner-only primitives against real
 * nodes in temporary directories. The fixture builds a tree with links that lead inside and
 * outside it, and its tests run once per path-resolution mode, chosen by the test parameter. The
 * other tests make their own directory, act through an open fd, and then check the result by path
 * with plain file calls or the ACL command-line tools, so the code under test does not vouch for
 * itself. Errors are compared by errno or by sentinel, and the untouched side of a refused
 * operation is read back as well.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/platform/dir_fd.h"
#include "internal/platform/dir_fd_internal.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/platform/file.h"
#include "internal/platform/owner_access.h"
#include "testing/privilege.h"
#include "testing/temp_dir.h"

namespace torvelin::platform {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Digs the errno out of an error and gives 0 when it carries none, so a success or an error
// without an errno fails a comparison with ELOOP or EXDEV instead of passing by accident.
int ErrnoOf(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e ? e->Value : 0;
}

// Uses lstat, so a dangling link counts as existing. Every lstat failure reads as absent, not just
// ENOENT.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A tree with a file, a directory, links to both and a directory outside the tree that the links
// could lead to.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  // The mode is set before the first open so that the whole test runs under it. The fd on "in" is
  // taken last and is the root for every relative path in the tests; "out" is its sibling and can
  // be reached only by leaving that root.
  void SetUp() override {
    testing::ForceOpenatWalk(GetParam());
    ASSERT_EQ(::mkdir(tmp_.Join("in").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("in/d").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("out").c_str(), 0700), 0);
    WriteFileOrDie(tmp_.Join("in/f"), "inside");
    WriteFileOrDie(tmp_.Join("in/d/g"), "nested");
    WriteFileOrDie(tmp_.Join("out/secret"), "outside");
    // The target is relative and stays inside the tree, so refusing this link shows that links are
    // refused as such, not only when they escape.
    ASSERT_EQ(::symlink("f", tmp_.Join("in/flink").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.Join("out").c_str(), tmp_.Join("in/dlink").c_str()), 0);
    auto fd = OpenDirPath(tmp_.Join("in"));
    ASSERT_TRUE(fd) << fd.error().Message();
    dir_ = std::move(*fd);
  }
  // Puts the switch back so that tests outside this fixture do not inherit the forced walk.
  void TearDown() override { testing::ForceOpenatWalk(false); }

  // Declared before dir_, so the fd is closed before the temporary directory is destroyed.
  TempDir tmp_;
  UniqueFd dir_;
};

TEST_P(BeneathTest, OpenStaysBelowAndFollowsNoLink) {
  struct Case {
    std::string Rel;
    int WantErrno;  // 0: opens
    std::string Content;
  };
  // Two rules show here. "." and doubled slashes are harmless, so "./d//g" opens d/g. ".." is
  // refused even where it would stay inside: "d/../f" names in/f, yet the result must be EXDEV,
  // the same as for an absolute path.
  const Case cases[] = {
      {"f", 0, "inside"},           {"d/g", 0, "nested"},
      {"./d//g", 0, "nested"},      {"flink", ELOOP, ""},
      {"dlink/secret", ELOOP, ""},  {"d/../f", EXDEV, ""},
      {"../out/secret", EXDEV, ""}, {tmp_.Join("out/secret"), EXDEV, ""},
      {"missing/x", ENOENT, ""},    {"f/x", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto fd = OpenBeneath(dir_.get(), c.Rel, O_RDONLY);
    if (c.WantErrno != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(ErrnoOf(fd.error()), c.WantErrno) << fd.error().Message();
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().Message();
    // The File takes over the fd, and reading through it proves that the right node was opened,
    // not merely that some open succeeded.
    File file(std::move(*fd), c.Rel);
    auto data = ReadAll(file);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, c.Content);
  }
}

TEST_P(BeneathTest, NameOperationsDoNotTraverseLinks) {
  // stat sees the link itself; through a linked directory nothing is reached.
  auto link = StatBeneath(dir_.get(), "flink");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Kind(), NodeKind::kSymlink);
  EXPECT_EQ(ErrnoOf(StatBeneath(dir_.get(), "dlink/secret").error()), ELOOP);
  // An O_PATH open does not hand out the link itself either.
  EXPECT_EQ(ErrnoOf(OpenBeneath(dir_.get(), "flink", O_PATH).error()), ELOOP);
  // ELOOP is wanted here too, although a plain open that combines O_DIRECTORY with O_NOFOLLOW may
  // report ENOTDIR for a link.
  EXPECT_EQ(ErrnoOf(OpenBeneath(dir_.get(), "dlink", O_PATH | O_DIRECTORY).error()), ELOOP);

  // The link is a middle component in these calls, so an operation that followed it would act in
  // "out". The checks there catch a side effect that the errno alone would not show.
  EXPECT_EQ(ErrnoOf(MkdirBeneath(dir_.get(), "dlink/new", 0700)), ELOOP);
  EXPECT_FALSE(Exists(tmp_.Join("out/new")));
  EXPECT_EQ(ErrnoOf(UnlinkBeneath(dir_.get(), "dlink/secret", false)), ELOOP);
  EXPECT_EQ(ErrnoOf(RenameBeneath(dir_.get(), "f", "dlink/stolen")), ELOOP);
  EXPECT_FALSE(Exists(tmp_.Join("out/stolen")));
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("out/secret")), "outside");

  // Removing a link removes the link, not its target.
  EXPECT_FALSE(UnlinkBeneath(dir_.get(), "flink", false));
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("in/f")), "inside");
}

// With O_CREAT and O_EXCL the taken name decides: the result is "exists", not ELOOP, and the file
// behind the link keeps its content.
TEST_P(BeneathTest, CreateRefusesExistingLinkName) {
  auto fd = OpenBeneath(dir_.get(), "flink", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(base::Is(fd.error(), base::ErrExist));
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("in/f")), "inside");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST(RenameNoReplace, RefusesExistingTargetAndKeepsBoth) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("a"), "A");
  WriteFileOrDie(tmp.Join("b"), "B");
  auto dir = OpenDirPath(tmp.path());
  ASSERT_TRUE(dir);
  // An Error tests true when it holds a failure, so ASSERT_TRUE expects the refusal and the
  // EXPECT_FALSE calls further down expect success.
  base::Error err = RenameNoReplaceBeneath(dir->get(), "a", "b");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
  EXPECT_EQ(ReadFileOrDie(tmp.Join("a")), "A");
  EXPECT_EQ(ReadFileOrDie(tmp.Join("b")), "B");

  EXPECT_FALSE(RenameNoReplaceBeneath(dir->get(), "a", "c"));
  EXPECT_FALSE(Exists(tmp.Join("a")));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("c")), "A");

  // The replacing rename does replace.
  EXPECT_FALSE(RenameBeneath(dir->get(), "c", "b"));
  EXPECT_EQ(ReadFileOrDie(tmp.Join("b")), "A");
}

// Where renameat2 does not know RENAME_NOREPLACE the move is link + unlink, which must still
// refuse an existing target and leave no second name behind; any other renameat2 failure is
// reported as it is, with nothing moved.
TEST(RenameNoReplace, FallsBackToLinkOnlyWhereTheFlagIsUnsupported) {
  // The first three values must lead to the fallback; EPERM stands for the failures that must be
  // passed on.
  for (int err_no : {EINVAL, ENOSYS, EOPNOTSUPP, EPERM}) {
    SCOPED_TRACE(err_no);
    TempDir tmp;
    WriteFileOrDie(tmp.Join("a"), "A");
    WriteFileOrDie(tmp.Join("b"), "B");
    auto dir = OpenDirPath(tmp.path());
    ASSERT_TRUE(dir);
    // A fresh object for each errno starts its call count anew, which the expected total of 2
    // relies on.
    auto calls = std::make_shared<testutil::FaultSysCalls>();
    calls->Rename2Errno = err_no;
    testutil::ScopedSysCalls installed(calls);

    base::Error err = RenameNoReplaceBeneath(dir->get(), "a", "b");
    ASSERT_TRUE(err);
    if (err_no != EPERM) {
      EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
    }
    EXPECT_EQ(ReadFileOrDie(tmp.Join("a")), "A");
    EXPECT_EQ(ReadFileOrDie(tmp.Join("b")), "B");

    err = RenameNoReplaceBeneath(dir->get(), "a", "c");
    // One call for a to b and one for a to c: renameat2 is tried on each move, and an earlier
    // "unsupported" answer is not remembered.
    EXPECT_EQ(calls->Rename2Calls, 2);
    if (err_no == EPERM) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, base::ErrPermission)) << err.Message();
      EXPECT_EQ(ReadFileOrDie(tmp.Join("a")), "A");
      EXPECT_FALSE(Exists(tmp.Join("c")));
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(Exists(tmp.Join("a")));
    EXPECT_EQ(ReadFileOrDie(tmp.Join("c")), "A");
  }
}

TEST(ReadDirFd, ListsEveryKindWithoutMovingTheFd) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("file"), "x");
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("file", tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  auto dir = OpenDirPath(tmp.path());
  ASSERT_TRUE(dir);
  // Both rounds use the same fd. If the first left the directory offset at the end, the second
  // would come back empty.
  for (int round = 0; round < 2; ++round) {  // a second listing sees everything again
    DirListing listing = ReadDirFd(dir->get());
    ASSERT_FALSE(listing.Err);
    std::map<std::string, NodeKind> got;
    for (const DirEntry& e : listing.Entries) got[e.Name] = e.Kind;
    // The whole map is compared, so an extra name such as "." or ".." fails the test as much as a
    // missing one.
    EXPECT_EQ(got, (std::map<std::string, NodeKind>{{"file", NodeKind::kRegular},
                                                    {"dir", NodeKind::kDirectory},
                                                    {"link", NodeKind::kSymlink},
                                                    {"fifo", NodeKind::kNamedPipe}}));
  }
}

// ---- Owner-only primitives ----------------------------------------------------------------------

bool HasNamedEntry(const std::string& path) {
  // The -c option drops the header, so a match can come only from an ACL entry. A getfacl that
  // fails prints nothing and reads as false, which is why the tests first assert true after
  // setting an ACL.
  std::string out;
  RunCommand("getfacl -p -c '" + path + "' 2>/dev/null", &out);
  return out.find("user:nobody") != std::string::npos || out.find("default:") != std::string::npos;
}

TEST(OwnerAccess, DetectsAndRemovesAccessAndDefaultACL) {
  TempDir tmp;
  const std::string file = tmp.Join("f");
  const std::string dir = tmp.Join("d");
  WriteFileOrDie(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(RunCommand("setfacl -m u:nobody:r '" + file + "'"), 0);
  // With -d only the default ACL is set, so the directory case depends on the second attribute
  // being checked and removed.
  ASSERT_EQ(RunCommand("setfacl -d -m u:nobody:rx '" + dir + "'"), 0);
  ASSERT_TRUE(HasNamedEntry(file));
  ASSERT_TRUE(HasNamedEntry(dir));

  struct Case {
    std::string Path;
    int Flags;
  };
  for (const Case& c : {Case{file, O_RDONLY}, Case{dir, O_RDONLY | O_DIRECTORY}}) {
    SCOPED_TRACE(c.Path);
    UniqueFd fd(::open(c.Path.c_str(), c.Flags | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    auto has = HasExtendedACL(fd.get());
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has);
    ASSERT_FALSE(RemoveExtendedACL(fd.get()));
    has = HasExtendedACL(fd.get());
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
    EXPECT_FALSE(HasNamedEntry(c.Path));
    // Removing what is not there is success.
    EXPECT_FALSE(RemoveExtendedACL(fd.get()));
  }
}

TEST(OwnerAccess, WorksOnPathFdOfASocket) {
  TempDir tmp;
  const std::string path = tmp.Join("s");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy is bounded by sun_path. A longer path would be cut, and the chmod on the full name
  // would then fail the test.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The mode after bind depends on the umask, so it is fixed here to start from a node open to
  // everyone.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(RunCommand("setfacl -m u:nobody:rw '" + path + "'"), 0);

  UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  auto owner_only = IsOwnerOnly(fd.get());
  ASSERT_TRUE(owner_only) << owner_only.error().Message();
  EXPECT_FALSE(*owner_only);
  ASSERT_FALSE(MakeOwnerOnly(fd.get(), 0600));
  owner_only = IsOwnerOnly(fd.get());
  ASSERT_TRUE(owner_only);
  EXPECT_TRUE(*owner_only);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(HasNamedEntry(path));
}

TEST(OwnerAccess, MakeOwnerOnlyRefusesForeignNodeUntouched) {
  if (!::torvelin::testing::CanChownToOtherUser()) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
  TempDir tmp;
  const std::string path = tmp.Join("f");
  WriteFileOrDie(path, "x");
  // 0644 differs from the 0600 requested below, so a chmod made before the owner check would show
  // in the final mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(MakeOwnerOnly(fd.get(), 0600), ErrForeignOwner);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(OwnerAccess, IdentityTracksNodeAndLinks) {
  TempDir tmp;
  WriteFileOrDie(tmp.Join("a"), "x");
  UniqueFd a(::open(tmp.Join("a").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::link(tmp.Join("a").c_str(), tmp.Join("b").c_str()), 0);
  UniqueFd b(::open(tmp.Join("b").c_str(), O_RDONLY | O_CLOEXEC));
  auto ia = FstatIdentity(a.get());
  auto ib = FstatIdentity(b.get());
  ASSERT_TRUE(ia && ib);
  EXPECT_TRUE(ia->SameNode(*ib));
  EXPECT_EQ(ib->Nlink, 2u);
  // With both names gone the inode lives on through the open fds, so the link count drops from 2
  // to 0. The identity is a snapshot and has to be read again to see it.
  ASSERT_EQ(::unlink(tmp.Join("a").c_str()), 0);
  ASSERT_EQ(::unlink(tmp.Join("b").c_str()), 0);
  ia = FstatIdentity(a.get());
  ASSERT_TRUE(ia);
  EXPECT_EQ(ia->Nlink, 0u);
}

}  // namespace
}  // namespace torvelin::platform
