/*
 * Runs the tree hardening, the socket hardening, the trusted read and the identity checks against
 * real nodes in temporary directories, so owners, modes, links and access lists come from the
 * kernel. The tree tests share the fixture's root_ and build their nodes through P(), while the
 * others make their own TempDir. A base::Error converts to true when it holds an error, so
 * ASSERT_FALSE around a call means that it succeeded. Cases that need a node of another user are
 * skipped where chown is not possible. The last two tests form a pair: the first starts this
 * binary again as uid 65534 to run the second.
 */
#include "internal/privatefs/harden.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/platform/fault_sys_calls.h"
#include "internal/platform/unique_fd.h"
#include "internal/privatefs/owner_rules.h"
#include "internal/privatefs/test_util.h"
#include "testing/privilege.h"

namespace torvelin::privatefs {
namespace {

using testutil::AddACL;
using testutil::Exists;
using testutil::HasACL;
using testutil::kNobody;
using testutil::List;
using testutil::MakeDir;
using testutil::MakeFile;
using testutil::ModeOf;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;

// ---- Tree hardening -----------------------------------------------------------------------------

class HardenTreeTest : public testutil::RootFixture {
 protected:
  // An owned tree whose nodes all need repair.
  void MakeLooseTree() {
    MakeDir(P("a"), 0755);
    MakeDir(P("a/b"), 0775);
    MakeFile(P("top"), "t", 0644);
    MakeFile(P("a/file"), "f", 0664);
    MakeFile(P("a/b/acl"), "x", 0600);
    // The mode given to this file admits the owner alone, so the access list is what makes it need
    // repair. A hardening that looked at mode bits only would miss it.
    AddACL(P("a/b/acl"));
    // The repair takes rights away and adds none: 0444 becomes 0400, not 0600.
    MakeFile(P("a/b/readonly"), "r", 0444);
  }
  // These numbers repeat the ones in MakeLooseTree, so a mode changed there must be changed here
  // too.
  void ExpectTreeUntouched() {
    EXPECT_EQ(ModeOf(P("a")), 0755u);
    EXPECT_EQ(ModeOf(P("a/b")), 0775u);
    EXPECT_EQ(ModeOf(P("top")), 0644u);
    EXPECT_EQ(ModeOf(P("a/file")), 0664u);
    EXPECT_TRUE(HasACL(P("a/b/acl")));
  }
};

// Files that another writer creates, renames away and removes while the walk runs (the
// temporary files of atomic replacements) are passed over, never a failure of the walk.
TEST_F(HardenTreeTest, FilesVanishingDuringTheWalkAreNoFailure) {
  MakeDir(P("d"), 0700);
  // The many lasting entries stretch each walk, giving the writer time to change the directory
  // between the listing and the look at a single entry.
  for (int i = 0; i < 200; ++i) MakeFile(P("d/keep-" + std::to_string(i)), "k", 0600);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Fifty names are reused, and as 50 is even each name keeps its fate: i = 7 and i = 57 both
      // make .tmp-7 and unlink it, while .tmp-8 is always renamed to target.
      const std::string tmp = P("d/.tmp-" + std::to_string(i % 50));
      MakeFile(tmp, "x", 0600);
      if (i % 2 == 0) {
        // Replaces d/target atomically: the walk may stat one node and open the next.
        ::rename(tmp.c_str(), P("d/target").c_str());
      } else {
        ::unlink(tmp.c_str());
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    base::Error err = root_.HardenPrivateTree();
    if (err) {
      // ADD_FAILURE with break is used instead of an ASSERT, which would return from the test
      // while the writer is still joinable, and destroying a joinable std::thread ends the
      // process.
      ADD_FAILURE() << "walk " << i << ": " << err.Message();
      break;
    }
  }
  stop = true;
  // The writer uses stop and the fixture by reference, so it must have ended before the test body
  // returns and the fixture is torn down.
  writer.join();
}

// The loose tree gets through the check pass because wrong modes and access lists are repairable
// there, unlike links, special nodes or foreign owners. The second pass then works from the top
// down, tightening each directory before listing it.
TEST_F(HardenTreeTest, RepairsEveryNode) {
  MakeLooseTree();
  ASSERT_FALSE(root_.HardenPrivateTree());
  EXPECT_EQ(ModeOf(P("a")), 0700u);
  EXPECT_EQ(ModeOf(P("a/b")), 0700u);
  EXPECT_EQ(ModeOf(P("top")), 0600u);
  EXPECT_EQ(ModeOf(P("a/file")), 0600u);
  EXPECT_FALSE(HasACL(P("a/b/acl")));
  EXPECT_EQ(ModeOf(P("a/b/readonly")), 0400u);  // stays read-only
  EXPECT_EQ(ReadFileOrDie(P("a/file")), "f");
  // A second run finds nothing to do.
  EXPECT_FALSE(root_.HardenPrivateTree());
}

// Plants one fault at a time in the loose tree and expects its own error with no mode changed.
// Every planted node lies below a, so a single pass that repaired as it went would already have
// tightened a before meeting the fault.
TEST_F(HardenTreeTest, AnyFaultStopsBeforeAnythingChanges) {
  struct Case {
    std::string Name;
    std::function<void()> Plant;
    base::Error Want;
  };
  // The hard link case does not depend on listing order: top and a/b/second are one node with a
  // link count of 2, so whichever name is reached first is refused.
  const Case cases[] = {
      {"link", [&] { ASSERT_EQ(::symlink("/etc", P("a/b/link").c_str()), 0); },
       ErrLinkRejectedDuringMigration},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(P("a/b/fifo").c_str(), 0600), 0); },
       ErrSpecialNodeRejectedDuringMigration},
      {"socket",
       [&] {
         // The descriptor closes when the lambda returns, but the name made by bind stays in the
         // directory, and that is what the walk finds.
         platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", P("a/sock").c_str());
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       ErrSpecialNodeRejectedDuringMigration},
      {"foreign file",
       [&] {
         // The node is made first and given away afterwards, which needs the right to chown. The
         // walk uses the repair-handle check, so the error is ErrNodeOwnerMismatch and not
         // ErrOwnerMismatch.
         MakeFile(P("a/b/theirs"), "x", 0600);
         ASSERT_EQ(::chown(P("a/b/theirs").c_str(), kNobody, kNobody), 0);
       },
       ErrNodeOwnerMismatch},
      {"foreign dir",
       [&] {
         MakeDir(P("a/theirs"), 0700);
         ASSERT_EQ(::chown(P("a/theirs").c_str(), kNobody, kNobody), 0);
       },
       ErrNodeOwnerMismatch},
      {"hard link", [&] { ASSERT_EQ(::link(P("top").c_str(), P("a/b/second").c_str()), 0); },
       ErrUnsafeFileIdentity},
  };
  bool needs_root = false;
  for (const Case& c : cases) {
    if (std::string_view(c.Name).starts_with("foreign") &&
        !::torvelin::testing::CanChownToOtherUser()) {
      needs_root = true;
      continue;
    }
    SCOPED_TRACE(c.Name);
    // The glob stands outside the quotes so that the shell expands it, and it removes the contents
    // but keeps base_ itself, the directory root_ was opened on.
    ASSERT_EQ(RunCommand("rm -rf '" + base_ + "'/*"), 0);
    MakeLooseTree();
    // An ASSERT that fails inside Plant leaves only the lambda, so the loop still goes on to the
    // hardening call.
    c.Plant();
    base::Error err = root_.HardenPrivateTree();
    EXPECT_TRUE(base::Is(err, c.Want)) << err.Message();
    ExpectTreeUntouched();
  }
  // The skip waits until the loop is done, so the cases that need no chown have run by then.
  if (needs_root) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

// ---- Socket node --------------------------------------------------------------------------------

TEST(HardenOwnedPrivateSocket, MakesOwnedSocketPrivateAndRefusesTheRest) {
  TempDir tmp;
  const std::string sock = tmp.Join("s");
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Both the mode and the access list are loosened, so the two removals are each seen to work.
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);
  AddACL(sock);
  ASSERT_FALSE(HardenOwnedPrivateSocket(sock));
  EXPECT_EQ(ModeOf(sock), 0600u);
  EXPECT_FALSE(HasACL(sock));

  MakeDir(tmp.Join("dir"), 0700);
  // The link leads to a socket that was just accepted, so the refusal below can only be about the
  // link itself.
  ASSERT_EQ(::symlink(sock.c_str(), tmp.Join("link").c_str()), 0);
  EXPECT_EQ(HardenOwnedPrivateSocket(tmp.Join("dir")), ErrExpectedSocketNode);
  EXPECT_EQ(HardenOwnedPrivateSocket(tmp.Join("link")), ErrExpectedSocketNode);
  EXPECT_TRUE(base::Is(HardenOwnedPrivateSocket(tmp.Join("missing")), base::ErrNotExist));

  if (!::torvelin::testing::CanChownToOtherUser()) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  ASSERT_EQ(::chown(sock.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(HardenOwnedPrivateSocket(sock), ErrSocketOwnerMismatch);
  // The owner is checked before the chmod. Root could have changed this node, so the unchanged
  // 0666 shows that the refusal came first.
  EXPECT_EQ(ModeOf(sock), 0666u);
}

// ---- Trusted input ------------------------------------------------------------------------------

TEST(OpenTrustedInput, ReadsBoundedFilesAlongARealPath) {
  TempDir tmp;
  MakeDir(tmp.Join("d"), 0755);
  MakeFile(tmp.Join("d/ten"), "0123456789", 0644);
  MakeFile(tmp.Join("d/private"), "p", 0600);
  MakeFile(tmp.Join("d/otherw"), "o", 0646);
  MakeFile(tmp.Join("d/theirs"), "t", 0644);
  const bool chowned = ::torvelin::testing::CanChownToOtherUser();
  if (chowned) {
    ASSERT_EQ(::chown(tmp.Join("d/theirs").c_str(), kNobody, kNobody), 0);
  }
  // With chunks of 65536 bytes the file takes reads of 65536, 65536 and 18928. At a limit of
  // 149999 the first two fit and the third is refused, so the limit is applied to the running
  // total.
  std::string big(150000, 'b');  // several read chunks
  MakeFile(tmp.Join("d/big"), big, 0644);
  ASSERT_EQ(::mkfifo(tmp.Join("d/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(tmp.Join("d").c_str(), tmp.Join("dlink").c_str()), 0);
  ASSERT_EQ(::symlink("ten", tmp.Join("d/flink").c_str()), 0);

  struct Case {
    std::string Path;
    std::int64_t Limit;
    bool RequirePrivate;
    base::Error Want;  // empty: reads
    std::string Data;
  };
  const base::Error kOk;
  // A limit equal to the size is accepted, because only a total above it is refused. A trailing
  // slash or a ".." makes the path differ from its cleaned form and fails before anything is
  // opened. The path "/" is absolute and clean, so it passes that check and fails for naming no
  // file.
  const Case cases[] = {
      {tmp.Join("d/ten"), 10, false, kOk, "0123456789"},
      {tmp.Join("d/ten"), 9, false, ErrTrustedInputExceedsLimit, ""},
      {tmp.Join("d/big"), 150000, false, kOk, big},
      {tmp.Join("d/big"), 149999, false, ErrTrustedInputExceedsLimit, ""},
      {tmp.Join("d/private"), 10, true, kOk, "p"},
      {tmp.Join("d/ten"), 10, true, ErrUntrustedPrincipal, ""},
      {tmp.Join("d/otherw"), 10, false, ErrUntrustedWriter, ""},
      {tmp.Join("d/theirs"), 10, false, ErrOwnerMismatch, ""},
      {tmp.Join("d/fifo"), 10, false, ErrTrustedInputLinkOrType, ""},
      {tmp.Join("d"), 10, false, ErrTrustedInputLinkOrType, ""},
      {tmp.Join("dlink/ten"), 10, false, ErrTrustedInputLinkOrType, ""},
      {tmp.Join("d/flink"), 10, false, ErrTrustedInputLinkOrType, ""},
      {"relative/file", 10, false, ErrInvalidTrustedInputRequest, ""},
      {tmp.Join("d/ten") + "/", 10, false, ErrInvalidTrustedInputRequest, ""},
      {tmp.Join("d/../d/ten"), 10, false, ErrInvalidTrustedInputRequest, ""},
      {tmp.Join("d/ten"), 0, false, ErrInvalidTrustedInputRequest, ""},
      {"/", 10, false, ErrTrustedInputMustBeFile, ""},
  };
  for (const Case& c : cases) {
    // Without the chown this file still belongs to the current user and would be read normally.
    if (c.Path == tmp.Join("d/theirs") && !chowned) continue;
    SCOPED_TRACE(c.Path + " limit " + std::to_string(c.Limit));
    auto got = OpenTrustedInput(c.Path, c.Limit, TrustedInputOptions{c.RequirePrivate});
    if (c.Want) {
      // The assertion must come before got.error(), which is undefined on a result that holds a
      // value.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.Want) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Data, c.Data);
    EXPECT_EQ(got->Info.Size, static_cast<std::int64_t>(c.Data.size()));
  }
  if (!chowned) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

// A node swapped while the file is read: the second look at the open file, or at any name on
// the way to it, sees another node, and the bytes read must not be returned. The swap is the
// last look at that node in a clean run, so it lands on the re-check after the read.
TEST(OpenTrustedInput, RefusesANodeSwappedDuringTheRead) {
  using platform::testutil::FaultSysCalls;
  TempDir tmp;
  MakeDir(tmp.Join("d"), 0755);
  MakeFile(tmp.Join("d/ten"), "0123456789", 0644);
  const std::string path = tmp.Join("d/ten");
  struct Case {
    FaultSysCalls::Stat Call;
    std::string Node;
    base::Error Want;
  };
  // The same file is watched through two calls: fstat answers for the open descriptor, fstatat for
  // the names walked from "/". The directory d is met only in the walk, so its swap shows up as a
  // changed chain.
  const Case cases[] = {
      {FaultSysCalls::Stat::kFstat, "d/ten", ErrTrustedInputIdentityChanged},
      {FaultSysCalls::Stat::kFstatat, "d/ten", ErrTrustedInputChainChanged},
      {FaultSysCalls::Stat::kFstatat, "d", ErrTrustedInputChainChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Node);
    struct stat st;
    // Device and inode number together identify the node to watch, whatever path or descriptor
    // leads to it.
    ASSERT_EQ(::lstat(tmp.Join(c.Node).c_str(), &st), 0);
    auto calls = std::make_shared<FaultSysCalls>();
    calls->Watch = c.Call;
    calls->Dev = st.st_dev;
    calls->Ino = st.st_ino;
    platform::testutil::ScopedSysCalls installed(calls);

    // The clean run shows that the read succeeds with the watcher in place, and it also counts the
    // looks at the node.
    auto clean = OpenTrustedInput(path, 10, TrustedInputOptions{false});
    ASSERT_TRUE(clean) << clean.error().Message();
    ASSERT_GE(calls->Seen, 2);  // looked at before and after the read

    // If the clean run looked twice, the change is set for look 2, and the count must go back to 0
    // so that the next run reaches it at its own last look.
    calls->ChangeAt = calls->Seen;
    calls->Seen = 0;
    auto got = OpenTrustedInput(path, 10, TrustedInputOptions{false});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.Want) << got.error().Message();
  }
}

// ---- Identity checks ----------------------------------------------------------------------------

TEST(OwnerRules, IdentityRaces) {
  TempDir tmp;
  MakeFile(tmp.Join("a"), "a", 0600);
  MakeFile(tmp.Join("b"), "b", 0600);
  platform::UniqueFd a(::open(tmp.Join("a").c_str(), O_RDONLY | O_CLOEXEC));
  // A separate open of the same name gives another descriptor on the same node, which must count
  // as equal.
  platform::UniqueFd a2(::open(tmp.Join("a").c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd b(::open(tmp.Join("b").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(SameNodeIdentity(a.get(), a2.get(), false));
  // The name now leads to another node: the repair must not touch it.
  EXPECT_EQ(SameNodeIdentity(a.get(), b.get(), false), ErrNodeIdentityChanged);
  // The flag asks for a directory, so two descriptors on one regular file are refused even though
  // they match.
  EXPECT_EQ(SameNodeIdentity(a.get(), a2.get(), true), ErrUnsafeNodeIdentityDuringRepair);
  // The link count belongs to the node, so descriptors opened earlier see it rise to 2.
  ASSERT_EQ(::link(tmp.Join("a").c_str(), tmp.Join("a-again").c_str()), 0);
  base::Error linked = SameNodeIdentity(a.get(), a2.get(), false);
  EXPECT_EQ(linked.Message(), "privatefs: unsafe file identity");
  EXPECT_FALSE(base::Is(linked, ErrUnsafeFileIdentity));  // a fresh error, by design
  EXPECT_EQ(ValidateRegularFile(a.get()), ErrUnsafeFileIdentity);
  // Unlinked while open.
  ASSERT_EQ(::unlink(tmp.Join("a").c_str()), 0);
  // Both names have to go: after the first unlink the count is 1 and the file is still linked. At
  // 0 only the open descriptors keep the node alive.
  ASSERT_EQ(::unlink(tmp.Join("a-again").c_str()), 0);
  EXPECT_EQ(ValidateRegularFile(a.get()), ErrOpenedFileUnlinked);
}

// ---- As an ordinary user ------------------------------------------------------------------------

// Runs the NonRootChild test in a child process as uid/gid 65534 on a directory that user owns.
// Everything above runs as root (CI), where permission checks are bypassed; this shows that the
// creation, repair and replacement paths work with an ordinary user's rights.
TEST(NonRoot, PrivateRootWorksForAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir tmp;
  // The child must be able to pass through this directory to reach home, so others get search
  // rights on it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp.Join("home");
  MakeDir(home, 0755);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  MakeFile(home + "/roots-file", "root's", 0644);  // owned by uid 0: foreign to the child
  // The pid is written into the path because /proc/self would stand for the process that looks it
  // up. The DISABLED_ prefix keeps the child test out of ordinary runs, so the flag for disabled
  // tests is needed here.
  std::string cmd = "TV_NONROOT_DIR='" + home +
                    "' setpriv --reuid=65534 --regid=65534 --clear-groups "
                    "/proc/" +
                    std::to_string(::getpid()) +
                    "/exe --gtest_filter=NonRootChild.* --gtest_also_run_disabled_tests 2>&1";
  std::string out;
  int rc = RunCommand(cmd, &out);
  EXPECT_EQ(rc, 0) << out;
  // The exit code alone could also be 0 if the filter matched nothing, so the output must show
  // that one test passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(NonRootChild, DISABLED_Flow) {
  const char* dir = std::getenv("TV_NONROOT_DIR");
  ASSERT_NE(dir, nullptr);
  // Run as root, the steps below would not be held to the mode bits and would show nothing about
  // an ordinary user's rights.
  ASSERT_NE(::geteuid(), 0u);
  const std::string home = dir;
  // The home directory itself is 0755: repaired only when asked to.
  EXPECT_TRUE(base::Is(EnsureDir(home, {kDirPrivate}), ErrUntrustedPrincipal));
  // Neither state nor store exists yet. The open succeeds although home itself was just refused as
  // 0755, so the private rules are not applied to that existing ancestor.
  auto root = OpenRoot(home + "/state/store", DirPolicy{kDirPrivate, false, true});
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(ModeOf(home + "/state"), 0700u);

  ASSERT_FALSE(root->EnsureDir("logs/2024", {}));
  ASSERT_FALSE(root->WriteFile("logs/2024/a.json", "{}", {}));
  EXPECT_EQ(ReadFileOrDie(home + "/state/store/logs/2024/a.json"), "{}");
  ASSERT_FALSE(root->WriteFile("ro", "1", {}));
  ASSERT_EQ(::chmod((home + "/state/store/ro").c_str(), 0400), 0);
  // This user could not open a 0400 file for writing, a limit root would not notice. The write
  // must succeed all the same and leave the stricter mode in place.
  ASSERT_FALSE(root->WriteFile("ro", "2", FilePolicy{.PreserveStricter = true}));
  EXPECT_EQ(ModeOf(home + "/state/store/ro"), 0400u);

  MakeFile(home + "/state/store/loose", "l", 0644);
  AddACL(home + "/state/store/loose");
  auto repaired = root->OpenAppendRegularRepair("loose");
  ASSERT_TRUE(repaired) << repaired.error().Message();
  EXPECT_EQ(ModeOf(home + "/state/store/loose"), 0600u);
  EXPECT_FALSE(HasACL(home + "/state/store/loose"));
  // Made directly rather than through the root, so it starts at 0755 and leaves the hardening
  // something to repair.
  MakeDir(home + "/state/store/logs/open", 0755);
  ASSERT_FALSE(root->HardenPrivateTree());
  EXPECT_EQ(ModeOf(home + "/state/store/logs/open"), 0700u);

  // The 0755 home that failed the private rules is accepted here, since the integrity rules let
  // others read but not write.
  auto outer = OpenRoot(home, DirPolicy{kDirIntegrity});
  ASSERT_TRUE(outer) << outer.error().Message();
  // At 0644 the kernel would let this user read the file, so the refusal comes from the owner rule
  // and not from a failed open.
  auto foreign = outer->OpenReadRegularIntegrity("roots-file");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), ErrOwnerMismatch));
  EXPECT_TRUE(base::Is(outer->OpenReadRegularRepair("roots-file").error(), ErrNodeOwnerMismatch));
}

}  // namespace
}  // namespace torvelin::privatefs
