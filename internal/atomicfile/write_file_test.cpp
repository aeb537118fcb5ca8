/*
 * Runs WriteFile, WriteFileIfUnchanged and ReadWithIdentity against real files in temporary
 * directories and checks what is left on disk as well as the returned error. Inode and
 * modification time tell a replacement from a file kept in place, and a directory listing shows
 * whether a temporary file stayed behind. The first suite covers content, mode, ACL, link and
 * owner cases in a table, then error identity, relative paths and a write that fails part-way. The
 * second suite lets another writer save between the read and the replace, first between the two
 * calls and then, through the system-call seam, inside the final steps of the write itself.
 */
#include "internal/atomicfile/write_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/atomicfile/concurrent_writer_test_util.h"
#include "internal/base/error.h"
#include "internal/platform/fault_sys_calls.h"
#include "testing/child.h"
#include "testing/privilege.h"
#include "testing/temp_dir.h"

namespace torvelin::atomicfile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Serves both as the foreign owner in the chown rows and as the named user in the ACL. Those rows
// need it to differ from the effective uid the tests run under.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link reports itself and not its target; the symlink rows depend on
// that. A failure is recorded without stopping the test, and the caller then gets an all-zero
// struct.
struct stat StatOrDie(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A null buffer of size 0 asks only for the attribute's length. A negative result covers every
// failure, so a missing file also reads as having no ACL.
bool HasACL(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// An access ACL that gives uid 65534 read and write: what an owner-only file must not carry.
void AddForeignACL(const std::string& path) {
  // The struct is the raw attribute value: a 4-byte header and five 8-byte entries, 44 bytes
  // without padding. The kernel wants the entries in this order, and a mask whenever a named user
  // is present. The fields are written in host byte order while the attribute format is
  // little-endian.
  struct Entry {
    uint16_t Tag, Perm;
    uint32_t ID;
  };
  struct {
    uint32_t Version = 2;
    Entry E[5] = {{0x01, 6, UINT32_MAX},   // user::rw-
                  {0x02, 6, kNobody},      // user:65534:rw-
                  {0x04, 0, UINT32_MAX},   // group::---
                  {0x10, 6, UINT32_MAX},   // mask::rw-
                  {0x20, 0, UINT32_MAX}};  // other::---
  } acl;
  // A fatal assertion in a helper ends only the helper, so the calling row still runs on after the
  // failure is recorded.
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0), 0);
}

// Gives path an old modification time so that a rewrite would show.
void AgeFile(const std::string& path) {
  // Access and modification time both go to one billion seconds after the epoch, far enough back
  // that no coarse timestamp clock can hide a later rewrite.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Names in dir other than the ones listed: temporary leftovers show up here.
std::vector<std::string> Leftovers(const std::string& dir, std::vector<std::string> expected) {
  // Reports only surplus names: an expected name that is absent goes unnoticed, so callers check
  // the target's presence separately, by reading or stating it.
  std::vector<std::string> extra;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
  }
  return extra;
}

// The temporary name inside a failure text: target + ".tmp." + 16 lower-case hex digits.
void ExpectTempNameIn(const std::string& message, const std::string& target) {
  std::string prefix = target + ".tmp.";
  size_t at = message.find(prefix);
  ASSERT_NE(at, std::string::npos) << message;
  // Takes one character more than the 16 digits. A shorter suffix puts a delimiter among the
  // digits and fails the loop; a longer one puts a digit at index 16 and fails the last check. The
  // size assertion keeps those indexes in range.
  std::string suffix = message.substr(at + prefix.size(), 17);
  ASSERT_EQ(suffix.size(), 17u) << message;
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE((suffix[i] >= '0' && suffix[i] <= '9') || (suffix[i] >= 'a' && suffix[i] <= 'f'))
        << message;
  }
  EXPECT_TRUE(suffix[16] == ' ' || suffix[16] == ':') << message;  // the name ends there
}

TEST(WriteFileTest, Cases) {
  // One row is one WriteFile call in a directory of its own. A null Setup leaves the target
  // missing, and Check then receives a zeroed before, so such rows must not compare against it.
  struct Case {
    std::string Name;
    // Prepares the directory; target is the path handed to WriteFile.
    std::function<void(const std::string& dir, const std::string& target)> Setup;
    mode_t Perm;
    std::string Data;
    std::string WantErr;  // empty: success; else the exact prefix of the failure text
    // Extra names the directory holds after the call besides "target".
    std::vector<std::string> OtherNames;
    std::function<void(const std::string& target, const struct stat& before,
                       const std::string& message)>
        Check;
  };
  const std::vector<Case> cases = {
      {"new file 0600",
       nullptr,
       0600,
       "hello",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), "hello");
         // Masking with 07777 instead of 0777 also catches a stray set-user-ID, set-group-ID or
         // sticky bit.
         EXPECT_EQ(StatOrDie(t).st_mode & 07777, 0600u);
         EXPECT_EQ(StatOrDie(t).st_nlink, 1u);
       }},
      {"new file 0644 regardless of the umask",
       nullptr,
       0644,
       "{}",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         // The test runs under umask 077, which cuts the 0644 given to open down to 0600. Only the
         // fchmod that follows brings the group and other read bits back.
         EXPECT_EQ(StatOrDie(t).st_mode & 07777, 0644u);
       }},
      {"empty data",
       nullptr,
       0600,
       "",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         // The target does not exist here, so empty data must still create a file; a missing file
         // does not count as already holding nothing.
         EXPECT_EQ(ReadFileOrDie(t), "");
       }},
      {"changed content replaces the file and sets the mode",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "old and longer");
         ::chmod(t.c_str(), 0600);
       },
       0644,
       "new",
       "",
       {},
       [](const std::string& t, const struct stat& before, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), "new");
         struct stat st = StatOrDie(t);
         EXPECT_EQ(st.st_mode & 07777, 0644u);
         // The old file still exists while the temporary one is created, so the two cannot share
         // an inode number; a different number therefore proves replacement by rename.
         EXPECT_NE(st.st_ino, before.st_ino);
       }},
      // Equal sizes: the content alone decides, also past the first block of the compare.
      {"same size, last byte of a long file differs: replaced",
       [](const std::string&, const std::string& t) {
         // The file has 204801 bytes. With a 64 KiB buffer filled on each read, the compare passes
         // three equal blocks (196608 bytes) and meets the difference at the end of the remaining
         // 8193.
         WriteFileOrDie(t, std::string(200 * 1024, 'a') + "x");
         AgeFile(t);
       },
       0600,
       std::string(200 * 1024, 'a') + "y",
       "",
       {},
       [](const std::string& t, const struct stat& before, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), std::string(200 * 1024, 'a') + "y");
         EXPECT_NE(StatOrDie(t).st_ino, before.st_ino);
       }},
      {"same long content: kept in place",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, std::string(200 * 1024, 'a'));
         ::chmod(t.c_str(), 0600);
         AgeFile(t);
       },
       0600,
       std::string(200 * 1024, 'a'),
       "",
       {},
       [](const std::string& t, const struct stat& before, const std::string&) {
         struct stat st = StatOrDie(t);
         // Both checks are needed: an equal inode rules out a rename over the target, and an equal
         // mtime rules out a rewrite in place.
         EXPECT_EQ(st.st_ino, before.st_ino);
         EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
       }},
      {"data a prefix of the file: replaced",
       [](const std::string&, const std::string& t) { WriteFileOrDie(t, "same and more"); },
       0600,
       "same",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         // The file's 13 bytes start with the 4 bytes of data. The size check rejects the match
         // before any read; a compare of the common part alone would leave the longer text in
         // place.
         EXPECT_EQ(ReadFileOrDie(t), "same");
       }},
      {"changed content onto a file with an ACL gives a private file",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "old");
         AddForeignACL(t);
       },
       0600,
       "new",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), "new");
         EXPECT_FALSE(HasACL(t));
         EXPECT_EQ(StatOrDie(t).st_mode & 07777, 0600u);
       }},
      {"unchanged 0600: content and mtime kept, mode and ACL fixed in place",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "same");
         // With an ACL present, the group bits of the mode are its mask, so the chmod to 0640 only
         // narrows the mask to r-- and the entry for the other user stays. Correcting the mode to
         // 0600 would likewise leave the ACL there, which is why it has to be removed separately.
         AddForeignACL(t);
         ::chmod(t.c_str(), 0640);
         AgeFile(t);
       },
       0600,
       "same",
       "",
       {},
       [](const std::string& t, const struct stat& before, const std::string&) {
         struct stat st = StatOrDie(t);
         EXPECT_EQ(ReadFileOrDie(t), "same");
         EXPECT_EQ(st.st_ino, before.st_ino);
         EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_FALSE(HasACL(t));
       }},
      {"unchanged 0644: only the mode changes, the ACL is left alone",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "same");
         // The chmod to 0600 empties the ACL's mask but keeps its entries. WriteFile's own chmod
         // to 0644 reopens the mask to r--, and since 0644 is not owner-only, the step that
         // removes ACLs is not taken.
         AddForeignACL(t);
         ::chmod(t.c_str(), 0600);
         AgeFile(t);
       },
       0644,
       "same",
       "",
       {},
       [](const std::string& t, const struct stat& before, const std::string&) {
         struct stat st = StatOrDie(t);
         EXPECT_EQ(st.st_ino, before.st_ino);
         EXPECT_EQ(st.st_mtim.tv_sec, before.st_mtim.tv_sec);
         EXPECT_EQ(st.st_mode & 07777, 0644u);
         EXPECT_TRUE(HasACL(t));
       }},
      {"missing directory",
       [](const std::string& dir, const std::string&) {
         // With the parent gone, the temporary file cannot be created beside the target, so the
         // failure comes from the open and there is nothing to clean up.
         std::filesystem::remove_all(dir + "/sub");
       },
       0600,
       "x",
       "atomicfile: open tmp ",
       {},
       [](const std::string& t, const struct stat&, const std::string& msg) {
         ExpectTempNameIn(msg, t);
         EXPECT_THAT(msg, HasSubstr("no such file or directory"));
       }},
      {"rename onto a directory leaves no temporary file",
       [](const std::string&, const std::string& t) {
         // A directory is never equal content, so the temporary file is fully written and flushed
         // before the rename fails. This row therefore exercises the cleanup at the latest failing
         // step.
         std::filesystem::create_directory(t);
         WriteFileOrDie(t + "/inside", "kept");
       },
       0600,
       "x",
       "atomicfile: rename ",
       {},
       [](const std::string& t, const struct stat&, const std::string& msg) {
         ExpectTempNameIn(msg, t);
         EXPECT_THAT(msg, HasSubstr(" -> " + t + ": rename "));
         EXPECT_EQ(ReadFileOrDie(t + "/inside"), "kept");
       }},
      {"hard-linked target, changed: new single-link file, other name keeps old content",
       [](const std::string& dir, const std::string& t) {
         WriteFileOrDie(t, "old");
         ASSERT_EQ(::link(t.c_str(), (dir + "/sub/other").c_str()), 0);
       },
       0600,
       "new",
       "",
       {"other"},
       [](const std::string& t, const struct stat&, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), "new");
         EXPECT_EQ(StatOrDie(t).st_nlink, 1u);
         std::string other = t.substr(0, t.rfind('/')) + "/other";
         EXPECT_EQ(ReadFileOrDie(other), "old");
         // The rename took the target's name away from the old inode, so its link count drops from
         // 2 to 1 while its content stays.
         EXPECT_EQ(StatOrDie(other).st_nlink, 1u);
       }},
      {"hard-linked target, unchanged 0600: refused",
       [](const std::string& dir, const std::string& t) {
         WriteFileOrDie(t, "same");
         ASSERT_EQ(::link(t.c_str(), (dir + "/sub/other").c_str()), 0);
       },
       0600,
       "same",
       "atomicfile: protect unchanged ",
       {"other"},
       [](const std::string& t, const struct stat& before, const std::string& msg) {
         EXPECT_EQ(msg, "atomicfile: protect unchanged " + t +
                            ": atomicfile: unsafe private file identity");
         EXPECT_EQ(StatOrDie(t).st_nlink, 2u);
         EXPECT_EQ(StatOrDie(t).st_ino, before.st_ino);
       }},
      {"symlinked target, unchanged 0600: refused, link kept",
       [](const std::string& dir, const std::string& t) {
         // The content compare follows the link and finds equal bytes, which leads to the
         // unchanged branch. There the open with O_NOFOLLOW fails on the link and becomes the
         // identity refusal. Mode 0600 is set beforehand so that no mode correction reaches the
         // real file through the link.
         WriteFileOrDie(dir + "/sub/real", "same");
         ::chmod((dir + "/sub/real").c_str(), 0600);
         ASSERT_EQ(::symlink("real", t.c_str()), 0);
       },
       0600,
       "same",
       "atomicfile: protect unchanged ",
       {"real"},
       [](const std::string& t, const struct stat&, const std::string& msg) {
         EXPECT_THAT(msg, HasSubstr("atomicfile: unsafe private file identity"));
         EXPECT_TRUE(S_ISLNK(StatOrDie(t).st_mode));
       }},
      {"symlinked target, changed: the link is replaced, its target untouched",
       [](const std::string& dir, const std::string& t) {
         // Rename acts on the link's own name and does not follow it, so the new file takes the
         // link's place and "real" is never opened for writing.
         WriteFileOrDie(dir + "/sub/real", "old");
         ASSERT_EQ(::symlink("real", t.c_str()), 0);
       },
       0600,
       "new",
       "",
       {"real"},
       [](const std::string& t, const struct stat&, const std::string&) {
         EXPECT_TRUE(S_ISREG(StatOrDie(t).st_mode));
         EXPECT_EQ(ReadFileOrDie(t), "new");
         EXPECT_EQ(ReadFileOrDie(t.substr(0, t.rfind('/')) + "/real"), "old");
       }},
      {"foreign owner, unchanged 0600: owner mismatch, nothing written",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "same");
         ASSERT_EQ(::chown(t.c_str(), kNobody, kNobody), 0);
         AddForeignACL(t);
       },
       0600,
       "same",
       "atomicfile: protect unchanged ",
       {},
       [](const std::string& t, const struct stat& before, const std::string& msg) {
         EXPECT_EQ(msg, "atomicfile: protect unchanged " + t +
                            ": atomicfile: private file owner mismatch");
         EXPECT_EQ(StatOrDie(t).st_uid, kNobody);
         EXPECT_EQ(StatOrDie(t).st_ino, before.st_ino);
         EXPECT_TRUE(HasACL(t));  // a foreign node is refused before anything is written to it
       }},
      {"foreign owner, changed: replaced by a file of our own",
       [](const std::string&, const std::string& t) {
         WriteFileOrDie(t, "old");
         // Replacing needs write access to the directory, not to the old file, so the former owner
         // does not matter and the new file belongs to the effective uid.
         ASSERT_EQ(::chown(t.c_str(), kNobody, kNobody), 0);
       },
       0600,
       "new",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         EXPECT_EQ(ReadFileOrDie(t), "new");
         EXPECT_EQ(StatOrDie(t).st_uid, ::geteuid());
       }},
      {"FIFO at the target is replaced, not read",
       [](const std::string&, const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
       0600,
       "x",
       "",
       {},
       [](const std::string& t, const struct stat&, const std::string&) {
         // A read-only open of a FIFO without a writer would block; O_NONBLOCK makes it return at
         // once, and the file-type check then sends it to the rewrite. Without that flag this row
         // would hang.
         EXPECT_EQ(ReadFileOrDie(t), "x");
       }},
  };

  // Set before the rows run, so it also narrows the modes of files their Setup creates.
  const mode_t old_umask = ::umask(077);
  bool needs_root = false;
  for (const Case& c : cases) {
    // Rows are selected by the start of their name, so a new row that changes the owner must begin
    // with "foreign owner" to be left out where chown is not permitted.
    if (std::string_view(c.Name).starts_with("foreign owner") && !::torvelin::testing::CanChownToOtherUser()) {
      needs_root = true;
      continue;
    }
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::filesystem::create_directory(dir.Join("sub"));
    const std::string target = dir.Join("sub/target");
    if (c.Setup) c.Setup(dir.path(), target);
    struct stat before {};
    ::lstat(target.c_str(), &before);
    // Only a regular file is read here: reading a FIFO would block, and a missing target leaves
    // before zeroed, which is not a regular file either.
    const std::string old_content = S_ISREG(before.st_mode) ? ReadFileOrDie(target) : std::string();

    base::Error err = WriteFile(target, c.Data, c.Perm);

    if (c.WantErr.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.WantErr));
      // A failure leaves the old target as it was.
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(ReadFileOrDie(target), old_content);
      }
    }
    if (std::filesystem::exists(dir.Join("sub"))) {
      std::vector<std::string> expected = c.OtherNames;
      expected.push_back("target");
      EXPECT_THAT(Leftovers(dir.Join("sub"), expected), ::testing::IsEmpty());
    }
    c.Check(target, before, err.Message());
  }
  ::umask(old_umask);
  // The skip is reported after the loop because GTEST_SKIP returns from the test; raised earlier
  // it would drop the rows that need no privilege.
  if (needs_root) {
    GTEST_SKIP() << ::torvelin::testing::kNeedsRootToChown;
  }
}

TEST(WriteFileTest, RefusalsAreTestableByIdentity) {
  TempDir dir;
  std::string target = dir.Join("f");
  WriteFileOrDie(target, "same");
  ASSERT_EQ(::link(target.c_str(), dir.Join("g").c_str()), 0);
  EXPECT_TRUE(base::Is(WriteFile(target, "same", 0600), ErrUnsafePrivateFileIdentity));

  std::string missing = dir.Join("no/such/f");
  // The errno of the failed open must stay reachable through two layers of wrapping, the path
  // error and the "open tmp" text.
  EXPECT_TRUE(base::Is(WriteFile(missing, "x", 0600), base::ErrNotExist));
}

TEST(WriteFileTest, RelativePathIsUsedAsGiven) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is restored before any result is
  // checked. Both errors are stored first and examined afterwards.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  base::Error err = WriteFile("plain.json", "{}", 0600);
  // "[]" has the same length as "{}", so the bytes must be compared; the second call then replaces
  // an existing file through a bare name, whose directory is ".".
  base::Error again = WriteFile("plain.json", "[]", 0600);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(again) << again.Message();
  EXPECT_EQ(ReadFileOrDie(dir.Join("plain.json")), "[]");
  EXPECT_THAT(Leftovers(dir.path(), {"plain.json"}), ::testing::IsEmpty());
}

// A write that fails half-way (file size limit) removes the temporary file and keeps the target.
// Runs in a child: the limit applies to the whole process.
TEST(WriteFileTest, FailedWriteRemovesTemporaryFile) {
  TORVELIN_TEST_ALONE();
  TempDir dir;
  std::string target = dir.Join("f");
  WriteFileOrDie(target, "old");
  int fds[2];
  // Assertions made in the child would not reach the parent's test result, so the child sends only
  // the error text through this pipe and the parent does the checking.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // The temporary file can take 16 of the 4096 bytes before writing fails with EFBIG. SIGXFSZ is
    // ignored because its default action would kill the child first. The limit applies to files
    // and not to pipes, so the longer message still gets through.
    struct rlimit lim = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string msg = WriteFile(target, std::string(4096, 'x'), 0600).Message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so the read loop ends when the child exits; with that
  // end still open it would wait forever.
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_THAT(msg, StartsWith("atomicfile: write tmp " + target + ".tmp."));
  EXPECT_THAT(msg, HasSubstr("file too large"));
  EXPECT_EQ(ReadFileOrDie(target), "old");
  EXPECT_THAT(Leftovers(dir.path(), {"f"}), ::testing::IsEmpty());
}

// Another writer saving the target between the caller's read and the replace: the save is kept
// and the write fails with ErrFileChanged; without one, the write goes through.
TEST(WriteFileIfUnchangedTest, ReplacesOnlyWhatWasRead) {
  struct Case {
    const char* Name;
    const char* Initial;  // nullptr: absent when read
    std::function<void(const std::string&)> Save;  // after the read; nullptr: nobody
    const char* Want;                              // the target's content afterwards
    bool Changed;
  };
  // The lambda keeps only the pointer, which is enough because the rows pass string literals.
  auto rewrite = [](const char* text) {
    return [text](const std::string& p) { WriteFileOrDie(p, text); };
  };
  // The save arrives as a new inode, as from an editor that writes a side file and renames it over
  // the original.
  auto replace_by_rename = [](const std::string& p) {
    WriteFileOrDie(p + ".editor", "theirs");
    ASSERT_EQ(::rename((p + ".editor").c_str(), p.c_str()), 0);
  };
  // Node and size stay the same and only MtimeNsec moves, from 1000000000000000000 to
  // 1234567890000000005. The content is not consulted, so a mere touch counts as a change.
  auto touch_only = [](const std::string& p) {
    struct timespec times[2] = {{1234567890, 5}, {1234567890, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // "removed" expects a refusal and not a new file: an identity that existed differs from an
  // absent one. "appeared" is the reverse, where the no-replace rename finds the name taken.
  const Case cases[] = {
      {"unchanged", "old", nullptr, "ours", false},
      {"absent stays absent", nullptr, nullptr, "ours", false},
      {"rewritten in place", "old", rewrite("old and theirs"), "old and theirs", true},
      {"replaced by rename", "old", replace_by_rename, "theirs", true},
      {"same bytes, new mtime", "old", touch_only, "old", true},
      {"removed", "old", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       nullptr, true},
      {"appeared", nullptr, rewrite("theirs"), "theirs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::string target = dir.Join("MEMORY.md");
    if (c.Initial) {
      WriteFileOrDie(target, c.Initial);
      AgeFile(target);  // a rewrite within one timestamp tick would otherwise look the same
    }
    base::Result<ReadSnapshot> snap = ReadWithIdentity(target);
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_EQ(snap->Identity.Exists, c.Initial != nullptr);
    EXPECT_EQ(snap->Content, c.Initial ? c.Initial : "");
    if (c.Save) c.Save(target);
    // Equal content is checked before the identity, so a target already holding "ours" would
    // succeed whatever was expected. That is why no row saves that text.
    base::Error err = WriteFileIfUnchanged(target, "ours", 0644, snap->Identity);
    EXPECT_EQ(base::Is(err, ErrFileChanged), c.Changed) << err.Message();
    if (!c.Changed) {
      EXPECT_FALSE(err) << err.Message();
    }
    if (c.Want) {
      EXPECT_EQ(ReadFileOrDie(target), c.Want);
      EXPECT_THAT(Leftovers(dir.path(), {"MEMORY.md"}), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(Leftovers(dir.path(), {}), ::testing::IsEmpty());
    }
  }
}

// The last moment: the other writer saves inside the writer's own final steps (after the
// temporary file is written): the recheck before the rename, or the no-replace rename when the
// target was absent, refuses.
TEST(WriteFileIfUnchangedTest, SaveAtTheLastMomentIsKept) {
  // The two values reach different final steps: an existing target is caught by the identity
  // recheck, an absent one by the no-replace rename.
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "existed" : "absent");
    TempDir dir;
    std::string target = dir.Join("AGENTS.md");
    if (existed) WriteFileOrDie(target, "old");
    base::Result<ReadSnapshot> snap = ReadWithIdentity(target);
    ASSERT_TRUE(snap) << snap.error().Message();
    auto calls = std::make_shared<testutil::SaveBeforeReplace>(target, [&] {
      // The temporary file is complete by now.
      EXPECT_EQ(Leftovers(dir.path(), {"AGENTS.md"}).size(), 1u);
      // The side file is created after the count above, which would otherwise see two extra names.
      // Its rename changes the inode, so the recheck notices the save without an aged timestamp.
      WriteFileOrDie(target + ".editor", "saved by the user\n");
      ASSERT_EQ(::rename((target + ".editor").c_str(), target.c_str()), 0);
    });
    // Installed only after the read: for an absent target ReadWithIdentity itself stats the path
    // through the seam, which would use up the single save too early.
    platform::testutil::ScopedSysCalls seam(calls);
    base::Error err = WriteFileIfUnchanged(target, "ours", 0644, snap->Identity);
    EXPECT_TRUE(calls->Fired());
    EXPECT_TRUE(base::Is(err, ErrFileChanged)) << err.Message();
    EXPECT_EQ(ReadFileOrDie(target), "saved by the user\n");
    EXPECT_THAT(Leftovers(dir.path(), {"AGENTS.md"}), ::testing::IsEmpty());
  }
}

TEST(WriteFileIfUnchangedTest, ReadWithIdentityRefusesWhatItCannotRead) {
  TempDir dir;
  // Opening a directory read-only succeeds, so the refusal comes from the file-type check on the
  // open handle. Unlike a missing file, it is an error and not an empty snapshot.
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0755), 0);
  EXPECT_FALSE(ReadWithIdentity(dir.Join("d")));
}

}  // namespace
}  // namespace torvelin::atomicfile
