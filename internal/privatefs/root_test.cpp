/*
 * Runs the public methods of Root against a real directory on disk and checks both the returned
 * error and what the file system holds afterwards. A test typically builds its nodes with plain
 * system calls, outside Root, so that a wrong mode, owner, link or ACL exists before the call
 * under test. It then calls root_ and inspects names, modes, ACLs and contents directly, because a
 * refused operation must also leave the disk as it was. Checks that depend on giving a node to
 * another user run only where the process may do so, and tests that report such a gap as a skip do
 * it after their other checks. The last tests cover the lifetime of handles, including a close in
 * the middle of running operations.
 */
#include "internal/privatefs/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/platform/owner_access.h"
#include "internal/privatefs/test_util.h"
#include "internal/securewire/errors.h"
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

// Adds nothing to the shared fixture; the derived name only gives these tests their own suite.
class RootTest : public testutil::RootFixture {};

// The caller must have asserted that file holds a value, since it is dereferenced unchecked. A
// read error becomes part of the returned text, so a comparison with the expected content fails
// and shows the cause.
std::string ReadAllOf(base::Result<platform::File>& file) {
  auto data = platform::ReadAll(*file);
  return data ? *data : "<read error: " + data.error().Message() + ">";
}

// ---- Relative paths -----------------------------------------------------------------------------

TEST_F(RootTest, RelativePathsAreCleanSlashSeparatedSafeComponents) {
  // The targets exist, so spellings such as "a//b", "a/./b" and "a/../top" would open a file if
  // they reached the kernel. Their refusal therefore comes from the path rules and not from a
  // missing name.
  MakeDir(P("a"), 0700);
  MakeFile(P("a/b"), "ab", 0600);
  MakeFile(P("top"), "top", 0600);
  const std::string kUnsafe = "privatefs: unsafe path component: ";
  struct Case {
    std::string Rel;
    // An empty string marks a path that must open, so a refused row has to give some message text.
    std::string Want;  // "" opens; else the message prefix
  };
  // Two stages refuse names. "a/../top" cleans to "top", differs from its cleaned form and is an
  // invalid relative path. "..", "." and "../x" are already in cleaned form, so they get past that
  // comparison and are refused as components instead.
  const Case cases[] = {
      {"top", ""},
      {"a/b", ""},
      {"", "privatefs: invalid relative path"},
      {"/a/b", "privatefs: invalid relative path"},
      {"a//b", "privatefs: invalid relative path"},
      {"a/b/", "privatefs: invalid relative path"},
      {"./a/b", "privatefs: invalid relative path"},
      {"a/./b", "privatefs: invalid relative path"},
      {"a/../top", "privatefs: invalid relative path"},
      {".", kUnsafe + "safepath: dot component: security: path escapes root"},
      {"..", kUnsafe + "safepath: dot component: security: path escapes root"},
      {"../x", kUnsafe + "safepath: dot component: security: path escapes root"},
      {"\\top", kUnsafe + "safepath: separator or volume component"},
      {"a\\b", kUnsafe + "safepath: separator or volume component"},
      {"a/con", kUnsafe + "safepath: windows reserved name"},
      {"top ", kUnsafe + "safepath: windows trailing alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Rel);
    auto file = root_.OpenReadRegular(c.Rel);
    if (c.Want.empty()) {
      ASSERT_TRUE(file) << file.error().Message();
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().Message().starts_with(c.Want)) << file.error().Message();
    // Component refusals must also be recognisable through the error chain, so that callers can
    // classify them without parsing the message.
    if (c.Want.starts_with(kUnsafe)) {
      EXPECT_TRUE(base::Is(file.error(), securewire::ErrPathEscapesRoot) ||
                  base::Is(file.error(), securewire::ErrUnsafeIdentifier));
    }
  }
  // "." is the root itself only where a method allows it.
  EXPECT_FALSE(root_.SyncDir("."));
  EXPECT_TRUE(root_.Mkdir(".", {}).Message().starts_with(kUnsafe));
}

TEST_F(RootTest, LinksAndFilesOnThePathAreRefused) {
  MakeDir(P("d"), 0700);
  MakeFile(P("d/f"), "f", 0600);
  // The directory and its file have private modes and lie outside the root. An operation that
  // followed dlink would find nothing else to object to, so each refusal is due to the link.
  MakeDir(tmp_.Join("outside"), 0700);
  MakeFile(tmp_.Join("outside/f"), "secret", 0600);
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), P("dlink").c_str()), 0);
  ASSERT_EQ(::symlink("d/f", P("flink").c_str()), 0);

  using Op = std::function<base::Error(const Root&)>;
  struct Case {
    std::string Name;
    Op Action;
  };
  // Reduces any open result to its error. A successful open becomes the empty error, which the
  // assertion in the loop then reports as a failure.
  auto open_err = [](auto r) { return r ? base::Error() : r.error(); };
  const Case cases[] = {
      {"read through dir link",
       [&](const Root& r) { return open_err(r.OpenReadRegular("dlink/f")); }},
      {"read a file link", [&](const Root& r) { return open_err(r.OpenReadRegular("flink")); }},
      {"file as directory", [&](const Root& r) { return open_err(r.OpenReadRegular("d/f/x")); }},
      {"append through link",
       [&](const Root& r) { return open_err(r.OpenAppendRegular("dlink/new")); }},
      {"create through link",
       [&](const Root& r) { return open_err(r.CreateExclusive("dlink/new")); }},
      {"mkdir through link", [&](const Root& r) { return r.Mkdir("dlink/new", {}); }},
      {"ensure through link", [&](const Root& r) { return r.EnsureDir("dlink/new", {}); }},
      {"remove link", [&](const Root& r) { return r.RemoveRegular("flink"); }},
      {"remove through link", [&](const Root& r) { return r.RemoveRegular("dlink/f"); }},
      {"rename from link", [&](const Root& r) { return r.Rename("flink", "x"); }},
      {"rename into link", [&](const Root& r) { return r.Rename("d/f", "dlink/f2"); }},
      {"sync link", [&](const Root& r) { return r.SyncDir("dlink"); }},
      {"list link", [&](const Root& r) { return r.ReadDir("dlink").Err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err = c.Action(root_);
    ASSERT_TRUE(err);
    if (c.Name == "ensure through link") {
      // An existing component is opened without a walk; the open itself refuses the link.
      ASSERT_NE(base::As<base::Errno>(err), nullptr) << err.Message();
      EXPECT_EQ(base::As<base::Errno>(err)->Value, ELOOP);
    } else {
      EXPECT_EQ(err, ErrLinkOrNonDirectory) << err.Message();
    }
  }
  // One listing covers the whole table: a followed link would have left "new" or "f2" here, or
  // taken "f" away.
  EXPECT_EQ(List(tmp_.Join("outside")), std::vector<std::string>{"f"});
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside/f")), "secret");
  EXPECT_EQ(ReadFileOrDie(P("d/f")), "f");
  EXPECT_TRUE(Exists(P("flink")));
}

// ---- Opening files ------------------------------------------------------------------------------

TEST_F(RootTest, OpensCheckEveryFileOnItsHandle) {
  // The states a node can be in before it is opened; each one except kPrivate breaks at least one
  // of the private file rules.
  enum Setup { kPrivate, kReadable, kOtherWritable, kWithACL, kForeign, kHardLinked, kFifo, kDir };
  auto make = [&](Setup s, const std::string& rel) {
    switch (s) {
      case kPrivate:
        MakeFile(P(rel), "data", 0600);
        break;
      case kReadable:
        MakeFile(P(rel), "data", 0644);
        break;
      case kOtherWritable:
        // Differs from the readable case only in the write bit for others: 0646 & 002 is 002,
        // while 0644 & 002 is 0.
        MakeFile(P(rel), "data", 0646);
        break;
      case kWithACL:
        MakeFile(P(rel), "data", 0600);
        AddACL(P(rel));
        break;
      case kForeign:
        MakeFile(P(rel), "data", 0600);
        ASSERT_EQ(::chown(P(rel).c_str(), kNobody, kNobody), 0);
        break;
      case kHardLinked:
        MakeFile(P(rel), "data", 0600);
        // The second name raises the link count to 2. Mode and owner stay right, so only the
        // single-link rule can refuse the file.
        ASSERT_EQ(::link(P(rel).c_str(), P(rel + ".other").c_str()), 0);
        break;
      case kFifo:
        // Nothing opens the writing end, so an ordinary blocking read-only open would wait here
        // forever. The fifo rows thus also show that the open returns at all.
        ASSERT_EQ(::mkfifo(P(rel).c_str(), 0600), 0);
        break;
      case kDir:
        MakeDir(P(rel), 0700);
        break;
    }
  };
  enum Method { kRead, kIntegrity, kRepair, kReadWriteRepair, kAppend, kAppendRepair };
  auto open = [&](Method m, const std::string& rel) {
    switch (m) {
      case kRead:
        return root_.OpenReadRegular(rel);
      case kIntegrity:
        return root_.OpenReadRegularIntegrity(rel);
      case kRepair:
        return root_.OpenReadRegularRepair(rel);
      case kReadWriteRepair:
        return root_.OpenReadWriteRegularRepair(rel);
      case kAppend:
        return root_.OpenAppendRegular(rel);
      case kAppendRepair:
        // The last method leaves the switch, so the lambda ends in a return whatever value it is
        // given.
        break;
    }
    return root_.OpenAppendRegularRepair(rel);
  };
  const base::Error kOk;
  struct Case {
    Setup Prepare;
    Method Call;
    base::Error Want;  // kOk opens
    // Not compared for kWithACL rows, which look at the presence of the ACL instead.
    mode_t ModeAfter;
  };
  // Each setup meets several methods to show where the rules differ. Mode 0644 fails the private
  // check (0644 & 077 is 044) but passes the integrity check, as nobody else may write. A plain
  // open leaves a refused mode alone, while a repairing open turns it into 0600. A foreign file
  // gives a different error when repair is asked for, and its mode must not change.
  const Case cases[] = {
      {kPrivate, kRead, kOk, 0600},
      {kPrivate, kAppend, kOk, 0600},
      {kReadable, kRead, ErrUntrustedPrincipal, 0644},
      {kReadable, kIntegrity, kOk, 0644},
      {kReadable, kAppend, ErrUntrustedPrincipal, 0644},
      {kReadable, kRepair, kOk, 0600},
      {kReadable, kReadWriteRepair, kOk, 0600},
      {kReadable, kAppendRepair, kOk, 0600},
      {kOtherWritable, kIntegrity, ErrUntrustedWriter, 0646},
      {kWithACL, kRead, ErrUntrustedPrincipal, 0},
      {kWithACL, kRepair, kOk, 0},
      {kForeign, kRead, ErrOwnerMismatch, 0600},
      {kForeign, kIntegrity, ErrOwnerMismatch, 0600},
      {kForeign, kRepair, ErrNodeOwnerMismatch, 0600},
      {kHardLinked, kRead, ErrUnsafeFileIdentity, 0600},
      {kHardLinked, kRepair, ErrUnsafeFileIdentity, 0600},
      {kFifo, kRead, ErrExpectedRegularFile, 0600},
      {kFifo, kRepair, ErrExpectedRegularFile, 0600},
      {kDir, kRead, ErrExpectedRegularFile, 0700},
  };
  int n = 0;
  bool needs_root = false;
  for (const Case& c : cases) {
    const std::string rel = "f" + std::to_string(n++);
    // Only this row is passed over. The counter has already advanced, so the later rows keep the
    // same file names with or without the privilege.
    if (c.Prepare == kForeign && !::torvelin::testing::CanChownToOtherUser()) {
      needs_root = true;
      continue;
    }
    SCOPED_TRACE(rel + " setup " + std::to_string(c.Prepare) + " method " + std::to_string(c.Call));
    make(c.Prepare, rel);
    auto file = open(c.Call, rel);
    if (c.Want == kOk) {
      ASSERT_TRUE(file) << file.error().Message();
      if (c.Call == kRead || c.Call == kIntegrity || c.Call == kRepair) {
        EXPECT_EQ(ReadAllOf(file), "data");
      }
    } else {
      ASSERT_FALSE(file);
      EXPECT_TRUE(base::Is(file.error(), c.Want)) << file.error().Message();
      // The complete message is fixed here: the reason first, then the absolute path of the file,
      // even though the caller passed a relative one.
      EXPECT_EQ(file.error().Message(), c.Want.Message() + " (file " + P(rel) + ")");
    }
    // With an extended ACL the group bits of the mode show the ACL mask, so the mode says little.
    // The ACL must survive a refusal and be gone after a repair.
    if (c.Prepare == kWithACL) {
      EXPECT_EQ(HasACL(P(rel)), c.Want != kOk);
    } else {
      EXPECT_EQ(ModeOf(P(rel)), c.ModeAfter);
    }
  }
  // Skipping inside the loop would end the test at the first foreign row; here all the other rows
  // have been checked.
  if (needs_root) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

// Under umask 002 the user's folders and files are group-writable. That grants nobody else a
// right when the group is the user's own private group, so the integrity rules accept it then;
// another group, or an ACL whose mask carries the group write bit to someone else, stays refused.
TEST_F(RootTest, GroupWriteIsAcceptedOnlyForTheUsersPrivateGroup) {
  MakeDir(P("g"), 0775);
  MakeFile(P("g/f"), "data", 0664);
  MakeFile(P("g/acl"), "data", 0644);
  // setfacl widens the mask to the union of the group's r and the named user's rw, so mode 0644
  // becomes 0664. The group write bit now stands for a right of another user, not of the owning
  // group.
  ASSERT_EQ(torvelin::testing::RunCommand("setfacl -m u:nobody:rw '" + P("g/acl") + "'"), 0);
  ASSERT_EQ(ModeOf(P("g/acl")) & 020, 020u);  // the mask shows as the group bits
  // Whether the user has a private group depends on the host, so the expected result is worked out
  // at run time: acceptance if so, ErrUntrustedWriter if not.
  const bool upg = platform::GroupIsUserPrivate(::getegid());
  auto want = [&](const base::Error& err) {
    if (upg) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrUntrustedWriter)) << err.Message();
    }
  };
  // DirIntegrity is essential here: under DirPrivate this call would repair the directory to 0700
  // and the group bit would never be judged.
  want(root_.EnsureDir("g", DirPolicy{kDirIntegrity}));
  auto f = root_.OpenReadRegularIntegrity("g/f");
  want(f ? base::Error() : f.error());
  auto acl = root_.OpenReadRegularIntegrity("g/acl");
  ASSERT_FALSE(acl);
  EXPECT_TRUE(base::Is(acl.error(), ErrUntrustedWriter)) << acl.error().Message();
  // The private DirPrivate rules never take group bits, private group or not.
  EXPECT_FALSE(root_.OpenReadRegular("g/f"));

  if (::torvelin::testing::CanChownToOtherUser()) {
    // An owner of -1 tells chown to leave the owner alone. The file still passes the owner check,
    // so only its new group can cause the refusal.
    ASSERT_EQ(::chown(P("g/f").c_str(), static_cast<uid_t>(-1), kNobody), 0);
    auto other = root_.OpenReadRegularIntegrity("g/f");
    ASSERT_FALSE(other);
    EXPECT_TRUE(base::Is(other.error(), ErrUntrustedWriter)) << other.error().Message();
  }
}

TEST_F(RootTest, MissingFileIsReturnedUndecorated) {
  // A missing name gives no node to judge, so the error comes back without the "(file ...)" suffix
  // that a refused file gets.
  auto file = root_.OpenReadRegular("missing");
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), base::ErrNotExist));
  EXPECT_EQ(file.error().Message().find("(file "), std::string::npos);
}

TEST_F(RootTest, AppendCreatesMissingFilePrivateAndInAppendMode) {
  auto created = root_.OpenAppendRegular("log");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(ModeOf(P("log")), 0600u);
  // A second appender writes first; the creator's write must land after it, not over it.
  auto other = root_.OpenAppendRegular("log");
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->Write("first\n"));
  // Without append mode this handle would still be at offset 0, and the 7 bytes of "second\n"
  // would cover the 6 bytes of "first\n".
  ASSERT_FALSE(created->Write("second\n"));
  EXPECT_EQ(ReadFileOrDie(P("log")), "first\nsecond\n");

  // Append creates the final file only; a missing folder above it stays an error.
  auto missing_dir = root_.OpenAppendRegular("nodir/log");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(base::Is(missing_dir.error(), base::ErrNotExist));
}

TEST_F(RootTest, CreateExclusiveMakesPrivateFilesWhateverUmaskAndParentACL) {
  MakeDir(P("inherit"), 0700);
  AddACL(P("inherit"), /*default_acl=*/true);
  // This umask would cut a requested 0600 down to 0400, so the right mode cannot come from the
  // open call alone. The umask belongs to the whole process and is put back before the assertions,
  // which may leave the test early.
  mode_t old = ::umask(0277);
  auto a = root_.CreateExclusive("new");
  auto b = root_.CreateExclusive("inherit/new");
  ::umask(old);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(ModeOf(P("new")), 0600u);
  EXPECT_EQ(ModeOf(P("inherit/new")), 0600u);
  EXPECT_FALSE(HasACL(P("inherit/new")));

  MakeFile(P("taken"), "keep", 0600);
  auto taken = root_.CreateExclusive("taken");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), base::ErrExist));
  EXPECT_EQ(ReadFileOrDie(P("taken")), "keep");
}

TEST_F(RootTest, CreateTempNamesAndRefusals) {
  MakeDir(P("sub"), 0700);
  for (std::string dir : {".", "sub"}) {
    SCOPED_TRACE(dir);
    auto tmp = root_.CreateTemp(dir, ".pre-");
    ASSERT_TRUE(tmp) << tmp.error().Message();
    // In the root itself the returned path has no "./" in front, as that would not be in cleaned
    // form and other methods would refuse it.
    std::string prefix = dir == "." ? ".pre-" : "sub/.pre-";
    ASSERT_TRUE(tmp->Rel.starts_with(prefix));
    std::string suffix = tmp->Rel.substr(prefix.size());
    EXPECT_EQ(suffix.size(), 24u);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ModeOf(P(tmp->Rel)), 0600u);
  }
  // A separator in the pattern would place the file in a directory other than the one named by
  // dir. The backslash is refused as well, as it is in path components.
  EXPECT_EQ(root_.CreateTemp(".", "a/b").error(), ErrInvalidTempPattern);
  EXPECT_EQ(root_.CreateTemp(".", "a\\b").error(), ErrInvalidTempPattern);
}

// ---- Replacing files ----------------------------------------------------------------------------

// A reader that hands out `data` in small pieces and then fails, or ends.
class PieceReader : public platform::Reader {
 public:
  PieceReader(std::string data, bool fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  // Returns 0 at the end of the data. The failing variant delivers all its bytes first, so the
  // writer has already taken in content when the error arrives.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (fail_) return std::unexpected(base::NewError("reader broke"));
      return 0;
    }
    // At most 7 bytes a call, however large the buffer: "abcdefghij" arrives as 7 bytes, then 3,
    // then the end. A writer that took a short read for the end of input would lose data.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{7}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  bool fail_;
  size_t pos_ = 0;
};

TEST_F(RootTest, WriteReaderReplacesWholeOrNothing) {
  const base::Sha256Digest kZero{};
  struct Case {
    std::string Name;
    std::string Input;
    std::int64_t Limit;
    bool ReaderFails;
    // Empty both for success and for a failing reader, whose own error is not compared;
    // ReaderFails tells the two apart.
    base::Error Want;
  };
  const std::string big(200000, 'z');  // more than one copy buffer
  const Case cases[] = {
      {"exact limit", "abcdefghij", 10, false, {}},
      {"under limit", "abc", 10, false, {}},
      {"empty", "", 0, false, {}},
      {"streamed", big, static_cast<std::int64_t>(big.size()), false, {}},
      {"one over", "abcdefghijk", 10, false, ErrInputExceedsLimit},
      {"reader fails", "abc", 10, true, base::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row starts from the same old content, so a failed write can be seen to have left it in
    // place.
    MakeFile(P("target"), "old", 0600);
    PieceReader reader(c.Input, c.ReaderFails);
    WriteResult res = root_.WriteReader("target", reader, c.Limit, {});
    bool want_ok = !c.ReaderFails && !c.Want;
    if (want_ok) {
      ASSERT_FALSE(res.Err) << res.Err.Message();
      EXPECT_EQ(ReadFileOrDie(P("target")), c.Input);
      EXPECT_EQ(res.Written, static_cast<std::int64_t>(c.Input.size()));
      EXPECT_EQ(res.Digest, base::Sha256Sum(c.Input));
      EXPECT_EQ(ModeOf(P("target")), 0600u);
    } else {
      ASSERT_TRUE(res.Err);
      if (c.Want) {
        EXPECT_EQ(res.Err, c.Want);
      }
      EXPECT_EQ(ReadFileOrDie(P("target")), "old");
      EXPECT_EQ(res.Digest, kZero);
      // At most limit + 1 bytes are read.
      EXPECT_LE(reader.Consumed(), static_cast<size_t>(c.Limit + 1));
    }
    // No temporary file may remain, whether the write succeeded or failed.
    EXPECT_EQ(List(base_), std::vector<std::string>{"target"});
  }
}

TEST_F(RootTest, WriteFileTargetsAndModes) {
  MakeDir(P("dir"), 0700);
  // The link's target does not exist, so the refusal must come from looking at the link itself.
  ASSERT_EQ(::symlink("elsewhere", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  for (std::string rel : {"dir", "link", "fifo"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(root_.WriteFile(rel, "x", {}), ErrUnsafeReplacementTarget);
    EXPECT_EQ(root_.WriteFile(rel, "x", FilePolicy{.Unflushed = true}), ErrUnsafeReplacementTarget);
  }
  // An unflushed write replaces the file all the same, leaving no temporary file.
  ASSERT_FALSE(root_.WriteFile("scratch", "one", FilePolicy{.Unflushed = true}));
  ASSERT_FALSE(root_.WriteFile("scratch", "two", FilePolicy{.Unflushed = true}));
  EXPECT_EQ(ReadFileOrDie(P("scratch")), "two");
  EXPECT_EQ(ModeOf(P("scratch")), 0600u);
  ::unlink(P("scratch").c_str());
  struct Case {
    bool Exists;
    mode_t Before;
    bool Preserve;
    mode_t After;
  };
  // With preserve, the result is the old mode & 0600: 0644 gives 0600, 0400 stays 0400, and 0200
  // stays 0200. Mode 0000 leaves neither bit and becomes 0400. Without preserve, or with no old
  // file, the result is 0600.
  const Case cases[] = {
      {false, 0, false, 0600},  {false, 0, true, 0600},    {true, 0644, false, 0600},
      {true, 0644, true, 0600}, {true, 0400, false, 0600}, {true, 0400, true, 0400},
      {true, 0000, true, 0400}, {true, 0200, true, 0200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Before) + (c.Exists ? "" : " missing") +
                 (c.Preserve ? " preserve" : ""));
    ::unlink(P("f").c_str());
    if (c.Exists) MakeFile(P("f"), "old", c.Before);
    // An old mode of 0400 or 0000 does not stand in the way, because the new content goes to a
    // temporary file and a rename needs rights on the folder, not on the file it replaces.
    ASSERT_FALSE(root_.WriteFile("f", "new", FilePolicy{.PreserveStricter = c.Preserve}));
    EXPECT_EQ(ModeOf(P("f")), c.After);
    // A write-only result (0200) is unreadable to an ordinary user: read it as its owner may.
    if ((c.After & 0400) == 0) {
      ASSERT_EQ(::chmod(P("f").c_str(), c.After | 0400), 0);
    }
    EXPECT_EQ(ReadFileOrDie(P("f")), "new");
  }
  // The refused targets are still there under their names, and no write has left a temporary file.
  EXPECT_EQ(List(base_), (std::vector<std::string>{"dir", "f", "fifo", "link"}));
}

// ---- Directories --------------------------------------------------------------------------------

TEST_F(RootTest, MkdirAndEnsureDir) {
  ASSERT_FALSE(root_.Mkdir("one", {}));
  EXPECT_EQ(ModeOf(P("one")), 0700u);
  base::Error again = root_.Mkdir("one", {});
  EXPECT_TRUE(base::Is(again, base::ErrExist)) << again.Message();

  // A new directory that inherits a default ACL is made private even under DirIntegrity.
  MakeDir(P("inherit"), 0700);
  AddACL(P("inherit"), true);
  // A umask of 0 removes no bits, so it cannot be what makes the child private.
  mode_t old = ::umask(0);
  ASSERT_FALSE(root_.Mkdir("inherit/child", DirPolicy{kDirIntegrity}));
  ::umask(old);
  EXPECT_EQ(ModeOf(P("inherit/child")), 0700u);
  EXPECT_FALSE(HasACL(P("inherit/child")));

  // The empty policy leaves AllowExisting clear, yet the missing components are created: that flag
  // governs the free EnsureDir, not this method. Each created level must be private, not just the
  // last.
  ASSERT_FALSE(root_.EnsureDir("a/b/c", {}));
  for (std::string rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(P(rel)), 0700u) << rel;
  EXPECT_FALSE(root_.EnsureDir(".", {}));

  // Existing components: repaired under DirPrivate, only checked under DirIntegrity.
  MakeDir(P("open"), 0755);
  MakeDir(P("open/sub"), 0755);
  ASSERT_FALSE(root_.EnsureDir("open/sub", DirPolicy{kDirIntegrity}));
  EXPECT_EQ(ModeOf(P("open")), 0755u);
  // Mode 0755 fails the private rule (0755 & 077 is 055) and is repaired on every component of the
  // path. RepairOwned is not set, as it too concerns only the free EnsureDir.
  ASSERT_FALSE(root_.EnsureDir("open/sub", DirPolicy{kDirPrivate}));
  EXPECT_EQ(ModeOf(P("open")), 0700u);
  EXPECT_EQ(ModeOf(P("open/sub")), 0700u);

  MakeDir(P("writable"), 0777);
  // Under DirIntegrity a directory that others may write to is reported, not repaired.
  EXPECT_EQ(root_.EnsureDir("writable", DirPolicy{kDirIntegrity}).Message(),
            ErrUntrustedWriter.Message() + " (dir " + P("writable") + ")");

  if (::torvelin::testing::CanChownToOtherUser()) {
    MakeDir(P("foreign"), 0755);
    ASSERT_EQ(::chown(P("foreign").c_str(), kNobody, kNobody), 0);
    // The walk must stop at the foreign directory: nothing is created below it and its mode stays
    // as it was.
    base::Error foreign = root_.EnsureDir("foreign/x", {});
    EXPECT_TRUE(base::Is(foreign, ErrNodeOwnerMismatch)) << foreign.Message();
    EXPECT_FALSE(Exists(P("foreign/x")));
    EXPECT_EQ(ModeOf(P("foreign")), 0755u);
  }

  MakeFile(P("file"), "x", 0600);
  EXPECT_TRUE(base::Is(root_.EnsureDir("file/x", {}), ErrExpectedDirectory));
  // The checks above that need no privilege have run by now; the skip only records that the
  // foreign directory was left out.
  if (!::torvelin::testing::CanChownToOtherUser()) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

// ---- Removing, renaming, syncing, listing -------------------------------------------------------

TEST_F(RootTest, RemoveChecksTheKind) {
  MakeFile(P("f"), "x", 0600);
  MakeDir(P("d"), 0700);
  MakeDir(P("full"), 0700);
  MakeFile(P("full/x"), "x", 0600);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  EXPECT_EQ(root_.RemoveRegular("d"), ErrUnexpectedObjectType);
  EXPECT_EQ(root_.RemoveEmptyDir("f"), ErrUnexpectedObjectType);
  // A fifo is neither of the two kinds that can be removed, and it has an error of its own.
  EXPECT_EQ(root_.RemoveRegular("fifo"), ErrNonRegularFile);
  base::Error full = root_.RemoveEmptyDir("full");
  ASSERT_TRUE(full);
  // The system's ENOTEMPTY must stay reachable in the error, so a caller can tell a directory
  // still in use from other failures.
  EXPECT_EQ(base::As<base::Errno>(full)->Value, ENOTEMPTY);
  EXPECT_TRUE(base::Is(root_.RemoveRegular("missing"), base::ErrNotExist));
  // Every refused removal has left its node in place.
  EXPECT_EQ(List(base_), (std::vector<std::string>{"d", "f", "fifo", "full"}));

  EXPECT_FALSE(root_.RemoveRegular("f"));
  EXPECT_FALSE(root_.RemoveEmptyDir("d"));
  EXPECT_EQ(List(base_), (std::vector<std::string>{"fifo", "full"}));
}

TEST_F(RootTest, RenameReplaceAndInstallNoReplace) {
  // Empties the root between rows. unlink is enough because this test creates only regular files
  // there.
  auto reset = [&] {
    for (auto name : List(base_)) ::unlink(P(name).c_str());
  };
  struct Case {
    std::string Name;
    bool FinalExists;
    std::string Backup;
    bool TmpExists;
    bool WantOk;
    std::vector<std::string> NamesAfter;
    std::string FinalAfter, BackupAfter;
  };
  // In the last row tmp is missing: final is first moved to bak, the rename of tmp then fails, and
  // bak is moved back. Only final remains, with its old content. When there is no old target, no
  // backup appears even though a name was given.
  const Case cases[] = {
      {"plain", true, "", true, true, {"final"}, "new", ""},
      {"backup kept", true, "bak", true, true, {"bak", "final"}, "new", "old"},
      {"backup, no old target", false, "bak", true, true, {"final"}, "new", ""},
      {"failed rename restores backup", true, "bak", false, false, {"final"}, "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    reset();
    if (c.TmpExists) MakeFile(P("tmp"), "new", 0600);
    if (c.FinalExists) MakeFile(P("final"), "old", 0600);
    base::Error err = root_.Replace("tmp", "final", c.Backup);
    EXPECT_EQ(!err, c.WantOk) << err.Message();
    EXPECT_EQ(List(base_), c.NamesAfter);
    if (Exists(P("final"))) {
      EXPECT_EQ(ReadFileOrDie(P("final")), c.FinalAfter);
    }
    if (!c.BackupAfter.empty()) {
      EXPECT_EQ(ReadFileOrDie(P("bak")), c.BackupAfter);
    }
  }

  reset();
  MakeFile(P("tmp"), "new", 0600);
  MakeFile(P("final"), "old", 0600);
  base::Error exists = root_.InstallNoReplace("tmp", "final");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(base::Is(exists, base::ErrExist));
  EXPECT_TRUE(exists.Message().starts_with("privatefs: install destination exists: "));
  // A refused install uses up neither file, so the caller can still install tmp under another
  // name.
  EXPECT_EQ(ReadFileOrDie(P("tmp")), "new");
  EXPECT_EQ(ReadFileOrDie(P("final")), "old");
  ASSERT_FALSE(root_.InstallNoReplace("tmp", "fresh"));
  EXPECT_EQ(ReadFileOrDie(P("fresh")), "new");
  EXPECT_FALSE(Exists(P("tmp")));

  // Unlike InstallNoReplace, Rename replaces the existing target.
  ASSERT_FALSE(root_.Rename("fresh", "final"));
  EXPECT_EQ(ReadFileOrDie(P("final")), "new");
}

// IdentityAt answers whether a name still leads to a node opened before: it sees a rename over
// the name and a final link as what they are, and never climbs out of the root.
TEST_F(RootTest, IdentityAtTellsWhetherANameStillNamesANode) {
  MakeDir(P("d"), 0700);
  MakeFile(P("d/f"), "one", 0600);
  auto opened = root_.OpenReadRegular("d/f");
  ASSERT_TRUE(opened);
  // Taken from the open fd, so it describes the opened node whatever later happens to its name.
  auto held = opened->Stat();
  ASSERT_TRUE(held);
  auto same = root_.IdentityAt("d/f");
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->SameNode(*held));
  EXPECT_EQ(same->ID.Nlink, 1u);

  MakeFile(P("d/g"), "two", 0600);
  // The name now leads to another inode. The old one is still held open, so its number cannot be
  // given to a new file and make the two look alike.
  ASSERT_EQ(::rename(P("d/g").c_str(), P("d/f").c_str()), 0);
  auto replaced = root_.IdentityAt("d/f");
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->SameNode(*held));

  // The link points at an existing file, so an answer that followed it would report a regular
  // file.
  ASSERT_EQ(::symlink(P("d/f").c_str(), P("d/link").c_str()), 0);
  auto link = root_.IdentityAt("d/link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsSymlink());

  auto gone = root_.IdentityAt("d/missing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist));
  for (const char* bad : {"", "/etc/passwd", "../x", "d/../../x"}) {
    SCOPED_TRACE(bad);
    auto refused = root_.IdentityAt(bad);
    ASSERT_FALSE(refused);
    // "../x" is refused here as an invalid path, while OpenReadRegular reports it as an unsafe
    // component. There is no walk in this method to catch a path that climbs, so the path itself
    // has to be refused.
    EXPECT_EQ(refused.error(), ErrInvalidRelativePath);
  }
}

TEST_F(RootTest, SyncDirAndReadDir) {
  MakeDir(P("d"), 0700);
  MakeFile(P("d/x"), "x", 0600);
  MakeFile(P("f"), "x", 0600);
  EXPECT_FALSE(root_.SyncDir("."));
  EXPECT_FALSE(root_.SyncDir("d"));
  EXPECT_EQ(root_.SyncDir("f"), ErrSyncTargetNotRealDir);

  platform::DirListing top = root_.ReadDir(".");
  ASSERT_FALSE(top.Err);
  std::vector<std::string> names;
  for (const auto& e : top.Entries) names.push_back(e.Name);
  // Entries come in directory order, which differs between file systems. The comparison below also
  // shows that "." and ".." are not listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
  platform::DirListing sub = root_.ReadDir("d");
  ASSERT_FALSE(sub.Err);
  ASSERT_EQ(sub.Entries.size(), 1u);
  EXPECT_EQ(sub.Entries[0].Name, "x");
  EXPECT_EQ(sub.Entries[0].Kind, platform::NodeKind::kRegular);

  auto info = root_.StatRoot();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsDir());
}

// ---- Lifecycle ----------------------------------------------------------------------------------

TEST_F(RootTest, CloseOnceThenEveryOperationFails) {
  MakeFile(P("f"), "data", 0600);
  auto kept = root_.OpenReadRegular("f");
  ASSERT_TRUE(kept);
  // A copy shares the open directory, so closing through root_ closes this handle too.
  Root copy = root_;
  ASSERT_FALSE(root_.Close());
  // A repeated close is a success, so several holders may each close without coordinating.
  EXPECT_FALSE(root_.Close());
  EXPECT_EQ(copy.OpenReadRegular("f").error(), ErrRootClosed);
  EXPECT_EQ(copy.WriteFile("g", "x", {}), ErrRootClosed);
  EXPECT_EQ(copy.StatRoot().error(), ErrRootClosed);
  EXPECT_EQ(copy.ReadDir(".").Err, ErrRootClosed);
  EXPECT_EQ(copy.HardenPrivateTree(), ErrRootClosed);
  EXPECT_EQ(ReadAllOf(kept), "data");  // files handed out stay usable

  Root nil;
  EXPECT_EQ(nil.OpenReadRegular("f").error(), ErrNilRoot);
  EXPECT_EQ(nil.SyncDir("."), ErrNilRoot);
  // Closing is the exception for the absent root: it succeeds where the other calls here give
  // ErrNilRoot.
  EXPECT_FALSE(nil.Close());
}

TEST_F(RootTest, ABorrowedHandleClosesOnlyItself) {
  MakeFile(P("f"), "data", 0600);
  // Unlike the plain copy in the test above, a borrowed handle has its own closed state and shares
  // only the fds.
  Root lent = root_.Borrow();
  ASSERT_FALSE(lent.Close());
  EXPECT_EQ(lent.OpenReadRegular("f").error(), ErrRootClosed);
  auto still = root_.OpenReadRegular("f");  // the owner's fds stay open
  ASSERT_TRUE(still);
  EXPECT_EQ(ReadAllOf(still), "data");

  // The owner closing first leaves a handle lent earlier working until it lets go.
  Root early = root_.Borrow();
  ASSERT_FALSE(root_.Close());
  auto via_lent = early.OpenReadRegular("f");
  ASSERT_TRUE(via_lent);
  EXPECT_EQ(ReadAllOf(via_lent), "data");
  EXPECT_FALSE(early.Close());
  // Borrowing keeps the state of the source: a closed root lends a closed handle and the absent
  // root lends an absent one.
  EXPECT_EQ(root_.Borrow().OpenReadRegular("f").error(), ErrRootClosed);
  EXPECT_EQ(Root().Borrow().OpenReadRegular("f").error(), ErrNilRoot);
}

TEST_F(RootTest, CloseWhileOperationsRunNeverHitsAReusedFd) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      // Each worker has a file of its own, so the workers never replace each other's target and
      // the close is the one event that may make a call fail.
      std::string rel = "w" + std::to_string(t);
      while (!stop.load()) {
        base::Error err = root_.WriteFile(rel, "payload", {});
        if (!err) {
          auto f = root_.OpenReadRegular(rel);
          if (!f) err = f.error();
        }
        // Once the root is closed, ErrRootClosed is the only acceptable failure. An operation that
        // used a closed or reused fd number would show up here with some other error.
        if (err && !base::Is(err, ErrRootClosed)) {
          ++unexpected;
          ADD_FAILURE() << err.Message();
        }
        if (err) return;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Churn fd numbers so that a closed root fd would quickly be reused by something else.
  ASSERT_FALSE(root_.Close());
  // open returns the lowest free number, so fds released by the close are among the first to be
  // taken again.
  for (int i = 0; i < 200; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
  }
  // Workers normally leave through ErrRootClosed; the flag also ends any that has not met the
  // closed root yet. They must be joined before the locals they capture go away.
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(unexpected.load(), 0);
  for (const std::string& name : List(base_)) {
    // A write that was under way at the close keeps its fds until it is done, so it can still
    // rename or remove its temporary file.
    EXPECT_FALSE(name.starts_with(".torvelin-write-")) << name;
  }
}

}  // namespace
}  // namespace torvelin::privatefs
