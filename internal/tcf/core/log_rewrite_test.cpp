/*
 * Drives LockEventLogFile and Store::RewriteEventLog on real files, with the lock contended from
 * inside one process. A flock belongs to an open file description, so a descriptor that the test
 * opens itself shuts the store out just as another process would. One test renames a new log into
 * place while a waiter is blocked, one rewrites a log and then tries an id that has none, and one
 * runs six operations against a lock that is let go after they have all timed out.
 */
#include "internal/tcf/core/log_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/filelock/lock.h"
#include "internal/tcf/annotate/event_tags.h"
#include "internal/tcf/core/store_test_util.h"

namespace torvelin::tcf {
namespace {

using testutil::StoreFixture;

class LogRewrite : public StoreFixture {
 protected:
  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

// The race a rewrite opens: a holder waits for the lock of the old log while the log is replaced.
// The lock it finally gets must be on the file the path names, not on the replaced one.
TEST_F(LogRewrite, LockFollowsAReplacedLog) {
  // With create false the log is opened read-only through OpenExisting, with create true for
  // appending; both must go through the same check of the path once the lock is granted.
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "existing");
    const std::string id = MakeArtifact();
    AppendChain(kKindMemory, id, 1);
    const std::string path = LogPath(kKindMemory, id);
    const ino_t old_ino = InodeOf(path);

    int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto root = GetStore().OpenPrivateRoot();
    ASSERT_TRUE(root.has_value());
    base::Result<LockedEventLogFile> got = std::unexpected(base::NewError("not run"));
    std::thread waiter([&] {
      got = LockEventLogFile(*root, EventsRel(kKindMemory, id), create, kDefaultEventLogLockTimeout);
    });
    bool waiting = false;
    // The rename must come after the waiter has opened the old log and blocked on it: any sooner,
    // and it would open the new file at once and have nothing to retry. The poll allows 2000 steps
    // of 5 ms, about 10 s.
    for (int i = 0; i < 2000 && !(waiting = testutil::FlockWaiterOn(old_ino)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting);
    const std::string next = path + ".next";
    torvelin::testing::WriteFileOrDie(next, "replaced\n");
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    ::close(holder);
    waiter.join();

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto info = got->File.Stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ID.Ino, InodeOf(path));
    // The new file was created while the old one was still held open, so the two cannot share an
    // inode number.
    EXPECT_NE(info->ID.Ino, old_ino);
    // The lock is really held on the new file.
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    (void)root->Close();
  }
}

TEST_F(LogRewrite, RewriteReplacesPrivatelyAndRefusesAMissingLog) {
  const std::string id = MakeArtifact();
  AppendChain(kKindMemory, id, 2);
  base::Error err = GetStore().RewriteEventLog(kKindMemory, id, [](Store::EventLogRewrite& rw) {
    auto old = platform::ReadAll(rw.Log());
    if (!old) return old.error();
    // Keeps the first line with its line feed: in "a\nb\n" the first line feed is at 1, so
    // substr(0, 2) gives "a\n".
    std::string first = old->substr(0, old->find('\n') + 1);
    platform::StringReader content(first);
    return rw.Replace(content);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Lines(LogPath(kKindMemory, id)).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(LogPath(kKindMemory, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  bool called = false;
  // A new id has no log, and a rewrite locks with create false, so it fails before it reaches the
  // callback.
  err = GetStore().RewriteEventLog(kKindMemory, NewID(), [&](Store::EventLogRewrite&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_FALSE(called);
}

// A log lock held by a process that does not let go: every holder of the log's lock gives up at
// its deadline with the lock-file time-out, instead of stalling that artifact's appends and
// its own shutdown for ever. Nothing is written.
TEST_F(LogRewrite, LogLockHoldersGiveUpAtTheirDeadline) {
  const std::string id = MakeArtifact();
  const std::string h1 = AppendChain(kKindMemory, id, 1)[0];
  const std::string e1 = GetStore().ReadEvents(kKindMemory, id).value().at(0).EventID;
  const std::string log = LogPath(kKindMemory, id);
  const std::string before = torvelin::testing::ReadFileOrDie(log);
  int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // Shortened after the set-up, so that each case below waits about 20 ms for the lock.
  GetStore().EventLogLockTimeout = std::chrono::milliseconds(20);

  const std::string timeout = "filelock: timeout";
  struct Case {
    const char* Name;
    std::function<base::Error()> Run;
    std::string Message;
  } cases[] = {
      {"append",
       [&] {
         return GetStore().AppendEvent(kKindMemory, testutil::NewEvent(id, kEventTypeUpdate, h1, "", 2));
       },
       "tcf: lock events file: " + timeout},
      {"durable confirmation",
       [&] {
         auto got = GetStore().ConfirmEventDurableAndRepairMetadata(kKindMemory, id, e1, h1);
         return got ? base::Error() : got.error();
       },
       "tcf: lock events for durable confirmation: " + timeout},
      {"record update",
       [&] {
         auto got = GetStore().UpdateArtifactRecord(kKindMemory, id, [](Artifact&) { return true; });
         return got ? base::Error() : got.error();
       },
       "tcf: lock events file: " + timeout},
      {"event tag",
       [&] {
         auto got = AddEventTag(GetStore(), kKindMemory, id, h1, "t");
         return got ? base::Error() : got.error();
       },
       "tcf: lock events file: " + timeout},
      {"rewrite",
       [&] {
         return GetStore().RewriteEventLog(kKindMemory, id,
                                        [](Store::EventLogRewrite&) { return base::Error(); });
       },
       "tcf: lock events file: " + timeout},
      {"delete", [&] { return GetStore().DeleteArtifact(kKindMemory, id); },
       "tcf: delete artifact memory/" + id + ": tcf: lock events file: " + timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err = c.Run();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
    // FlockExclusive passes ErrTimeout on without its "flock" prefix and file name, so the whole
    // message can be compared without the log's path.
    EXPECT_EQ(err.Message(), c.Message);
  }
  EXPECT_EQ(torvelin::testing::ReadFileOrDie(log), before);
  ::close(holder);
  // The append refused in the first case, with the same arguments: it succeeds once the lock is
  // gone, so the lock alone stood in its way.
  EXPECT_FALSE(GetStore().AppendEvent(kKindMemory, testutil::NewEvent(id, kEventTypeUpdate, h1, "", 2)));
}

}  // namespace
}  // namespace torvelin::tcf
