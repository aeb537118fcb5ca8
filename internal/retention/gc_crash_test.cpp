// A forced garbage-collection run SIGKILLed at random moments: whatever the kill interrupts (the
// snapshot line, the archive, the record, the log replacement, a folder flush), no event is lost,
// every active log stays chained, every record names its log's head and counts every event once,
// and the next run finishes the work.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/retention/gc_run.h"
#include "internal/retention/gc_test_util.h"
#include "internal/retention/snapshots.h"
#include "testing/child.h"

namespace torvelin::retention {
namespace {

class GCCrash : public testutil::PassFixture {
 protected:
  static Config Forced() { return Settings(false, 2); }

  // Every event once in the merged history (an archive and its log may both hold the lines a
  // killed prune was moving), at most one new event and that a snapshot; the active log chained;
  // the record's head the log's and its count every distinct event.
  void ExpectWhole(const std::string& root, const std::vector<std::string>& ids,
                   const std::vector<std::set<std::string>>& before) {
    tcf::Store fresh(root);
    ASSERT_FALSE(fresh.Init());
    for (size_t a = 0; a < ids.size(); ++a) {
      SCOPED_TRACE(ids[a]);
      auto merged = fresh.ReadEventsIncludingCompacted(tcf::kKindMemory, ids[a]);
      ASSERT_TRUE(merged) << merged.error().Message();
      std::set<std::string> got;
      std::vector<std::string> added;
      for (const tcf::Event& ev : *merged) {
        if (got.insert(ev.Hash).second && !before[a].contains(ev.Hash)) {
          EXPECT_EQ(ev.Type, tcf::kEventTypeSnapshot);
          added.push_back(ev.Hash);
        }
      }
      for (const std::string& hash : before[a]) EXPECT_TRUE(got.contains(hash)) << hash;
      EXPECT_LE(added.size(), 1u);
      // The active log is one line of main (as built): each event's parent the one before it,
      // the first one's an archived event (or none).
      auto active = fresh.ReadEvents(tcf::kKindMemory, ids[a]);
      ASSERT_TRUE(active && !active->empty());
      for (size_t i = 0; i < active->size(); ++i) {
        const std::string& parent = (*active)[i].ParentHash;
        if (i > 0) {
          EXPECT_EQ(parent, (*active)[i - 1].Hash) << i;
        } else if (!parent.empty()) {
          EXPECT_TRUE(got.contains(parent));
        }
      }
      auto record = fresh.ReadArtifact(tcf::kKindMemory, ids[a]);
      ASSERT_TRUE(record) << record.error().Message();
      EXPECT_EQ(record->HeadEventHash, active->back().Hash);
      EXPECT_EQ(record->EventCount, got.size());
    }
  }
};

TEST_F(GCCrash, KillsDuringForcedRuns) {
  TORVELIN_TEST_ALONE();
  // Six memories; the first has an archive already, so that its count covers archived events.
  std::vector<std::string> ids;
  std::vector<std::set<std::string>> before;
  for (int a = 0; a < 6; ++a) {
    std::vector<std::string> h;
    ids.push_back(ArtifactWith(tcf::kKindMemory,
                               a == 0 ? std::vector<std::string>{"create", "update", "snapshot"}
                                      : std::vector<std::string>{"create", "update", "update"},
                               {}, &h));
    before.emplace_back(h.begin(), h.end());
  }
  {
    GCRunResult first = RunGC(base::Background(), GetStore(), Blobs(), false, true, nullptr,
                              Forced(), base::DiscardLogger(), clock_);
    ASSERT_FALSE(first.Err) << first.Err.Message();
  }
  // The first memory's snapshot is now its whole active log: give it history to prune again.
  for (int i = 0; i < 2; ++i) {
    tcf::Event ev =
        tcf::testutil::NewEvent(ids[0], "update", MainHead(tcf::kKindMemory, ids[0]), "", 10 + i);
    before[0].insert(Append(tcf::kKindMemory, ev));
  }
  for (size_t a = 1; a < ids.size(); ++a) {
    auto merged = GetStore().ReadEventsIncludingCompacted(tcf::kKindMemory, ids[a]);
    ASSERT_TRUE(merged);
    before[a].clear();
    for (const tcf::Event& ev : *merged) before[a].insert(ev.Hash);
    tcf::Event ev =
        tcf::testutil::NewEvent(ids[a], "update", MainHead(tcf::kKindMemory, ids[a]), "", 20);
    before[a].insert(Append(tcf::kKindMemory, ev));
  }
  {
    auto merged = GetStore().ReadEventsIncludingCompacted(tcf::kKindMemory, ids[0]);
    ASSERT_TRUE(merged);
    for (const tcf::Event& ev : *merged) before[0].insert(ev.Hash);
  }
  ASSERT_FALSE(GetStore().FlushRecords());

  std::mt19937 rng(20261218u);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const std::string root = tmp_.Join("round-" + std::to_string(round));
    std::filesystem::copy(root_, root, std::filesystem::copy_options::recursive);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      tcf::Store store(root);
      if (store.Init()) ::_exit(2);
      char go = 'g';
      if (::write(fds[1], &go, 1) != 1) ::_exit(3);
      GCRunResult r = RunGC(base::Background(), store, blobstore::Store{store.BlobsDir()}, false,
                            true, nullptr, Forced());
      ::_exit(r.Err ? 4 : 0);
    }
    ::close(fds[1]);
    char go = 0;
    ASSERT_EQ(::read(fds[0], &go, 1), 1);
    ::close(fds[0]);
    // A random spin, its length spread over several orders of magnitude, lands the kill anywhere
    // in the run (or after it, now and then).
    const std::uint32_t reach = 1u << (14 + rng() % 15);
    for (std::uint32_t spin = rng() % reach; spin > 0; --spin) asm volatile("");
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    ExpectWhole(root, ids, before);
    if (::testing::Test::HasFatalFailure()) return;

    // The next run finishes: every log is its snapshot alone, nothing lost.
    tcf::Store again(root);
    ASSERT_FALSE(again.Init());
    GCRunResult r = RunGC(base::Background(), again, blobstore::Store{again.BlobsDir()}, false,
                          true, nullptr, Forced());
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ExpectWhole(root, ids, before);
    for (const std::string& id : ids) {
      auto active = again.ReadEvents(tcf::kKindMemory, id);
      ASSERT_TRUE(active);
      ASSERT_EQ(active->size(), 1u);
      EXPECT_EQ(active->front().Type, tcf::kEventTypeSnapshot);
    }
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace torvelin::retention
