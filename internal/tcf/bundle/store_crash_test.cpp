// Processes killed in the middle of appends: whatever moment the kill lands at, every event whose
// append returned is in the log, every log verifies as one chain, the next append from the record's
// head continues that chain, and the store exports a bundle that restores.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/tcf/annotate/orphans.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_open.h"
#include "internal/tcf/bundle/bundle_restore.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/fault_file_ops.h"
#include "internal/tcf/core/store.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using testutil::HashOf;
using testutil::NewEvent;

// One acknowledged append, as a child reports it through a pipe (one write of the whole record,
// atomic below PIPE_BUF). artifact < 0 reports a failure instead, with its text in hash.
struct Ack {
  int Artifact = 0;
  char EventID[64] = {};
  char Hash[192] = {};
};

bool ReadAck(int fd, Ack& ack) {
  char* p = reinterpret_cast<char*>(&ack);
  size_t got = 0;
  while (got < sizeof(Ack)) {
    ssize_t n = ::read(fd, p + got, sizeof(Ack) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void WriteAck(int fd, int artifact, std::string_view event_id, std::string_view hash) {
  Ack ack;
  ack.Artifact = artifact;
  std::memcpy(ack.EventID, event_id.data(), std::min(event_id.size(), sizeof(ack.EventID) - 1));
  std::memcpy(ack.Hash, hash.data(), std::min(hash.size(), sizeof(ack.Hash) - 1));
  (void)!::write(fd, &ack, sizeof(ack));
}

// The appender of a child process: one thread per artifact, each taking its parent from the
// artifact's record (as an importer does) and appending until the process is killed. A refused
// parent is read again; any other failure is reported and ends the child.
[[noreturn]] void AppendUntilKilled(const std::string& root, const std::vector<std::string>& ids,
                                    int ack_fd) {
  Store store(root);
  if (base::Error err = store.Init()) {
    WriteAck(ack_fd, -1, "", err.Message());
    ::_exit(2);
  }
  std::vector<std::thread> threads;
  for (size_t a = 0; a < ids.size(); ++a) {
    threads.emplace_back([&, a] {
      for (std::int64_t seq = 1;; ++seq) {
        auto rec = store.ReadArtifact(kKindMemory, ids[a]);
        if (!rec) {
          WriteAck(ack_fd, -1, "", rec.error().Message());
          ::_exit(3);
        }
        const std::string& parent = rec->HeadEventHash;
        Event ev =
            NewEvent(ids[a], parent.empty() ? kEventTypeCreate : kEventTypeUpdate, parent, "", seq);
        base::Error err = store.AppendEvent(kKindMemory, ev);
        if (!err) {
          WriteAck(ack_fd, static_cast<int>(a), ev.EventID, HashOf(ev));
        } else if (!base::Is(err, ErrParentHashMismatch)) {
          WriteAck(ack_fd, -1, "", err.Message());
          ::_exit(4);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ::_exit(5);
}

class StoreCrash : public testutil::StoreFixture {
 protected:
  // Exports the store and restores the bundle into a fresh store.
  base::Error ExportAndRestore() {
    platform::StringWriter bundle;
    TV_TRY_ERR(Bundle(GetStore(), bundle, BundleOpts{}));
    const std::string target_root = tmp_.Join("restored-" + std::to_string(restores_++));
    Store target(target_root);
    TV_TRY_ERR(target.Init());
    platform::StringReader reader(bundle.Str());
    RestoreOptions opts;
    opts.UnsignedOK = true;
    return RestoreWithOptions(target, reader, "", opts);
  }

  // Every acknowledged event is in its artifact's log with its hash, and every log verifies.
  void ExpectAcknowledgedAndChained(const std::vector<std::string>& ids,
                                    const std::vector<std::map<std::string, std::string>>& acked) {
    Store fresh(root_);
    for (size_t a = 0; a < ids.size(); ++a) {
      auto events = fresh.ReadEvents(kKindMemory, ids[a]);
      ASSERT_TRUE(events) << events.error().Message();
      base::Error chain = VerifyChain(*events);
      ASSERT_FALSE(chain) << "artifact " << a << ": " << chain.Message();
      std::map<std::string, std::string> in_log;
      for (const Event& ev : *events) in_log[ev.EventID] = ev.Hash;
      for (const auto& [event_id, hash] : acked[a]) {
        auto it = in_log.find(event_id);
        ASSERT_NE(it, in_log.end()) << "acknowledged event " << event_id << " is lost";
        EXPECT_EQ(it->second, hash);
      }
    }
  }

  // kills SIGKILLs, each at a random moment of a child appending to n artifacts.
  void KillDuringAppends(int n, int kills) {
    std::vector<std::string> ids;
    for (int a = 0; a < n; ++a) ids.push_back(MakeArtifact(kKindMemory));
    std::vector<std::map<std::string, std::string>> acked(ids.size());
    std::mt19937 rng(static_cast<unsigned>(n) * 7919u);
    for (int round = 0; round < kills; ++round) {
      SCOPED_TRACE("kill " + std::to_string(round));
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      pid_t pid = ::torvelin::testing::ForkAlone();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        AppendUntilKilled(root_, ids, fds[1]);
      }
      ::close(fds[1]);
      // The kill follows a random number of acknowledgements and a random spin, so that it lands
      // anywhere in the next appends: before, in or after the line, the record write, the locks.
      const int wait_for = 1 + static_cast<int>(rng() % 3);
      Ack ack;
      bool child_failed = false;
      auto take = [&] {
        if (ack.Artifact < 0) {
          ADD_FAILURE() << "the child failed: " << ack.Hash;
          child_failed = true;
        } else {
          acked[ack.Artifact][ack.EventID] = ack.Hash;
        }
      };
      for (int got = 0; got < wait_for && !child_failed && ReadAck(fds[0], ack); ++got) take();
      for (std::uint32_t spin = rng() % 200000; spin > 0; --spin) asm volatile("");
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      while (ReadAck(fds[0], ack)) take();
      ::close(fds[0]);
      if (child_failed) return;
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ExpectAcknowledgedAndChained(ids, acked);
      if (::testing::Test::HasFatalFailure()) return;
      if (round % 10 == 9) {
        base::Error restored = ExportAndRestore();
        ASSERT_FALSE(restored) << restored.Message();
      }
    }
    size_t total = 0;
    for (const auto& a : acked) total += a.size();
    EXPECT_GE(total, static_cast<size_t>(kills));
  }

  int restores_ = 0;
};

// The fault a kill most often leaves: the line is durable, the record file still names the old
// head. Its reader names the log's head; the next append from the old head is refused (the log
// already holds its child), and an export before any append repairs the file too.
TEST_F(StoreCrash, KillBetweenTheLineAndTheRecord) {
  TORVELIN_TEST_ALONE();
  for (bool export_first : {true, false}) {
    SCOPED_TRACE(export_first ? "export first" : "append first");
    const std::string id = MakeArtifact(kKindMemory);
    std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
    ASSERT_FALSE(GetStore().FlushRecords());
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store mine(root_);
      // Killed at the log's close: the line is written and synced, the record not read.
      auto kill = std::make_shared<testutil::FaultFileOps>();
      kill->FaultAt = "close";
      kill->Kill = true;
      mine.SetFileOps(kill);
      (void)mine.AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h[1], "", 3));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto events = GetStore().ReadEvents(kKindMemory, id);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    const std::string h3 = events->back().Hash;
    // The record file names the old head (written before the kill); its reader names the log's.
    Artifact on_disk;
    ASSERT_FALSE(base::DecodeJson(testing::ReadFileOrDie(RecordPath(kKindMemory, id)), &on_disk));
    ASSERT_EQ(on_disk.HeadEventHash, h[1]);
    ASSERT_EQ(Record(kKindMemory, id).HeadEventHash, h3);

    if (export_first) {
      base::Error restored = ExportAndRestore();
      ASSERT_FALSE(restored) << restored.Message();
      EXPECT_EQ(Record(kKindMemory, id).HeadEventHash, h3);
    }
    base::Error stale =
        GetStore().AppendEvent(kKindMemory, NewEvent(id, kEventTypeUpdate, h[1], "", 4));
    EXPECT_TRUE(base::Is(stale, ErrParentHashMismatch)) << stale.Message();
    Artifact rec = Record(kKindMemory, id);
    EXPECT_EQ(rec.HeadEventHash, h3);
    EXPECT_EQ(rec.EventCount, 3u);
    Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h3, "", 4));
    events = GetStore().ReadEvents(kKindMemory, id);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), 4u);
    base::Error chain = VerifyChain(*events);
    EXPECT_FALSE(chain) << chain.Message();
    EXPECT_EQ(Record(kKindMemory, id).EventCount, 4u);
    base::Error restored = ExportAndRestore();
    EXPECT_FALSE(restored) << restored.Message();
  }
}

// A kill can stop an append's write between two pages, leaving the start of a line with no line
// feed. It was never acknowledged: reads, the record's reader and an export leave it out, and the
// next append cuts it off.
TEST_F(StoreCrash, ALineCutShortIsNoEvent) {
  const std::string id = MakeArtifact(kKindMemory);
  std::vector<std::string> h = AppendChain(kKindMemory, id, 2);
  const std::string cut = "{\"eventId\":\"" + NewID() + "\",\"artifactId\":\"";
  {
    std::string log = testing::ReadFileOrDie(LogPath(kKindMemory, id));
    testing::WriteFileOrDie(LogPath(kKindMemory, id), log + cut);
  }
  Store fresh(root_);
  auto events = fresh.ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_EQ(events->size(), 2u);
  auto rec = fresh.ReadArtifact(kKindMemory, id);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->EventCount, 2u);
  EXPECT_EQ(rec->HeadEventHash, h[1]);
  base::Error restored = ExportAndRestore();
  ASSERT_FALSE(restored) << restored.Message();
  Append(kKindMemory, NewEvent(id, kEventTypeUpdate, h[1], "", 3));
  events = GetStore().ReadEvents(kKindMemory, id);
  ASSERT_TRUE(events) << events.error().Message();
  EXPECT_EQ(events->size(), 3u);
  EXPECT_FALSE(VerifyChain(*events));
}

TEST_F(StoreCrash, KillsDuringAppendsToOneArtifact) {
  TORVELIN_TEST_ALONE();
  KillDuringAppends(1, 100);
}

TEST_F(StoreCrash, KillsDuringAppendsToEightArtifacts) {
  TORVELIN_TEST_ALONE();
  KillDuringAppends(8, 100);
}

// Temporary files of atomic writes that a kill left behind are removed by the next Init, in the
// folders the store writes; one that is recent may belong to a write in progress and stays.
TEST_F(StoreCrash, InitRemovesWriteTemporariesLeftBehind) {
  const std::string id = MakeArtifact(kKindMemory);
  AppendChain(kKindMemory, id, 1);
  ASSERT_FALSE(MarkOrphan(GetStore(), kKindMemory, id, "codex", ""));
  const std::vector<std::string> stale = {
      ".torvelin-write-0123456789abcdef01234567",
      "tcf/memories/.torvelin-write-1123456789abcdef01234567",
      "events/memories/.torvelin-write-2123456789abcdef01234567",
      "orphans/.torvelin-write-3123456789abcdef01234567",
  };
  const std::string fresh = "tcf/memories/.torvelin-write-4123456789abcdef01234567";
  const std::string unrelated = "tcf/memories/notes-backup";
  for (const std::string& rel : stale) testing::WriteFileOrDie(Path(rel), "partial");
  for (const std::string& rel : {fresh, unrelated}) testing::WriteFileOrDie(Path(rel), "x");
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const std::string& rel : stale) {
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(rel).c_str(), two_hours_ago, 0), 0) << rel;
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, Path(unrelated).c_str(), two_hours_ago, 0), 0);

  ASSERT_FALSE(GetStore().Init());
  struct stat st;
  for (const std::string& rel : stale) EXPECT_NE(::stat(Path(rel).c_str(), &st), 0) << rel;
  EXPECT_EQ(::stat(Path(fresh).c_str(), &st), 0);
  EXPECT_EQ(::stat(Path(unrelated).c_str(), &st), 0);
}

}  // namespace
}  // namespace torvelin::tcf
