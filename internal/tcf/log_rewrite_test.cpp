/*
 * Exercises the locking and replacement of an event log against real files. One test blocks a
 * thread on the old log's lock, swaps the file beneath it and checks by inode number which file
 * ends up locked. The other shortens a log through the rewrite callback, then asks for a rewrite
 * of an artifact that has no log.
 */
#include "internal/tcf/log_rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "internal/tcf/store_test_util.h"

namespace torvelin::tcf {
namespace {

using testutil::StoreFixture;

class LogRewrite : public StoreFixture {
 protected:
  // Whether /proc/locks shows a process blocked on a lock of inode ino.
  static bool WaiterOn(ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The inode ends the major:minor:inode field, so the colon and the space keep 12 from matching
    // 312 or 123.
    const std::string tail = ":" + std::to_string(ino) + " ";
    while (std::getline(locks, line)) {
      // The kernel marks a blocked request with an arrow; the holder's own line has none.
      if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
};

// The race a rewrite opens: a holder waits for the lock of the old log while the log is replaced.
// The lock it finally gets must be on the file the path names, not on the replaced one.
TEST_F(LogRewrite, LockFollowsAReplacedLog) {
  for (bool create : {false, true}) {
    SCOPED_TRACE(create ? "create" : "existing");
    const std::string id = MakeArtifact();
    AppendChain(KindMemory, id, 1);
    const std::string path = LogPath(KindMemory, id);
    const ino_t old_ino = InodeOf(path);

    int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto root = store().openPrivateRoot();
    ASSERT_TRUE(root.has_value());
    // Starts as an error, so a result the thread never assigned cannot pass for a lock.
    base::Result<LockedEventLogFile> got = std::unexpected(base::NewError("not run"));
    std::thread waiter([&] { got = lockEventLogFile(*root, eventsRel(KindMemory, id), create); });
    bool waiting = false;
    // Polls for up to about 10 s (2000 × 5 ms), because the swap must come only once the waiter is
    // blocked on the old inode.
    for (int i = 0; i < 2000 && !(waiting = WaiterOn(old_ino)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(waiting);
    const std::string next = path + ".next";
    torvelin::testing::WriteFileOrDie(next, "replaced\n");
    // Renamed before the holder closes: the waiter then wakes with a lock on an inode the path no
    // longer names.
    ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    ::close(holder);
    waiter.join();

    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto info = got->file.Stat();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id.ino, InodeOf(path));
    EXPECT_NE(info->id.ino, old_ino);
    // The lock is really held on the new file.
    int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // An flock belongs to the open file description, so this second open conflicts even within one
    // process; LOCK_NB makes it fail instead of hanging.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    (void)root->Close();
  }
}

TEST_F(LogRewrite, RewriteReplacesPrivatelyAndRefusesAMissingLog) {
  const std::string id = MakeArtifact();
  AppendChain(KindMemory, id, 2);
  base::Error err = store().RewriteEventLog(KindMemory, id, [](Store::EventLogRewrite& rw) {
    auto old = platform::ReadAll(rw.Log());
    if (!old) return old.error();
    // Keeps the first line with its LF: for "a\nb\n" find gives 1 and substr takes 2 bytes.
    std::string first = old->substr(0, old->find('\n') + 1);
    platform::StringReader content(first);
    return rw.Replace(content);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Lines(LogPath(KindMemory, id)).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(LogPath(KindMemory, id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  bool called = false;
  err = store().RewriteEventLog(KindMemory, NewID(), [&](Store::EventLogRewrite&) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.Message();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace torvelin::tcf
