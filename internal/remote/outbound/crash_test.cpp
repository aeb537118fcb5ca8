// Kills: a child process runs mutations, requirements and watermark advances on four scopes and
// is SIGKILLed at 200 moments drawn from a fixed seed, and once exactly between the extension of
// a new marker and its first slot write (through the file-operation seam). After every kill each
// marker loads, the dirty listing succeeds, a scope whose last Begin had no Complete is dirty
// with the mutation bit, and the watermark holds the old or the new record.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "internal/remote/outbound/mutation_coordinator.h"
#include "internal/remote/outbound/test_util.h"
#include "internal/remote/outbound/watermark_store.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::outbound {
namespace {

const char* const kScopes[] = {"", "ns-a", "ns-b", "ns-c"};

plugin::proto::RemoteEvent Event(int i) {
  plugin::proto::RemoteEvent ev;
  ev.ArtifactID = "artifact";
  ev.EventID = "event-" + std::to_string(i);
  ev.EventHash = std::string(64, 'a');
  return ev;
}

// Appends one line to the child's log; each line is one write(2), so it is whole or absent.
void Note(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// The child's endless work; it only ends by the kill. Lines: "b S" after Begin returned, "k S"
// right before Complete, "c S" after it, "r S" before a recovery may clean it, "w N" before Advance
// to position N, "W N" after.
[[noreturn]] void Work(const std::string& root, const std::string& log, uint64_t start) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  RemoteMutationCoordinator c;
  c.Root = root + "/rescan-markers";
  DurablePublishWatermarkStore w;
  w.Root = root + "/publish-watermarks";
  if (w.Init()) ::_exit(3);
  // Positions go on from what the last child left (the old or the new record of its last write).
  uint64_t position = 0;
  if (auto last = w.Load(testutil::ValidWatermark().Key)) position = last->Position;
  for (uint64_t i = start;; ++i) {
    const std::string scope = kScopes[i % 4];
    const std::string name = scope.empty() ? "account" : scope;
    switch ((i / 4) % 4) {
      case 0:
      case 1: {
        auto m = c.Begin(scope, Event(static_cast<int>(i)));
        if (!m) ::_exit(4);
        Note(fd, "b " + name);
        if ((i / 4) % 4 == 0) {
          Note(fd, "k " + name);
          if (m->Complete()) ::_exit(5);
          Note(fd, "c " + name);
        } else if (m->Close()) {
          ::_exit(6);
        }
        break;
      }
      case 2:
        if (c.RequireCheckpoint(scope)) ::_exit(7);
        break;
      case 3: {
        auto dirty = c.Snapshot(scope);
        if (!dirty) ::_exit(8);
        if (dirty->Found) (void)c.SatisfyCheckpoint(scope, dirty->Marker.MutationGeneration);
        Note(fd, "r " + name);
        if (dirty->Found) (void)c.CompleteRecovery(scope, dirty->Marker.MutationGeneration);
        DurablePublishWatermark next = testutil::ValidWatermark();
        next.Position = ++position;
        next.CanonicalEventID = "event-" + std::to_string(i);
        Note(fd, "w " + std::to_string(next.Position));
        if (!w.Advance(next)) ::_exit(9);
        Note(fd, "W " + std::to_string(next.Position));
        break;
      }
    }
  }
}

struct Seen {
  std::map<std::string, char> LastMutation;  // per scope: 'b', 'k', 'c' or 'r'
  uint64_t Attempted = 0, Returned = 0;      // watermark positions
};

void ReadLog(const std::string& log, Seen& seen) {
  std::ifstream in(log);
  std::string kind, arg;
  while (in >> kind >> arg) {
    if (kind == "w") seen.Attempted = std::stoull(arg);
    if (kind == "W") seen.Returned = std::stoull(arg);
    if (kind == "b" || kind == "k" || kind == "c" || kind == "r") seen.LastMutation[arg] = kind[0];
  }
}

void CheckAfterKill(const std::string& root, const Seen& seen) {
  RemoteMutationCoordinator c;
  c.Root = root + "/rescan-markers";
  auto dirty = c.ListDirty();
  ASSERT_TRUE(dirty.has_value()) << dirty.error().Message();
  for (const char* s : kScopes) {
    const std::string name = *s == '\0' ? "account" : s;
    auto snap = c.Snapshot(s);
    ASSERT_TRUE(snap.has_value()) << name << ": " << snap.error().Message();
    auto it = seen.LastMutation.find(name);
    if (it != seen.LastMutation.end() && it->second == 'b') {
      ASSERT_TRUE(snap->Found) << name;
      EXPECT_TRUE(snap->Marker.Dirty()) << name;
      EXPECT_NE(snap->Marker.ReasonFlags & kRescanReasonMutation, 0u) << name;
    }
  }
  DurablePublishWatermarkStore w;
  w.Root = root + "/publish-watermarks";
  auto got = w.Load(testutil::ValidWatermark().Key);
  if (seen.Attempted == 0) return;
  if (!got) {
    ASSERT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().Message();
    EXPECT_EQ(seen.Returned, 0u);
    return;
  }
  // Positions rise by one per advance, so the record before the last attempt held Attempted - 1.
  EXPECT_TRUE(got->Position + 1 == seen.Attempted || got->Position == seen.Attempted)
      << got->Position << " for an advance to " << seen.Attempted;
  EXPECT_GE(got->Position, seen.Returned);
}

TEST(CrashTest, RandomKillsLeaveEveryMarkerAndWatermarkReadable) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir dir;
  const std::string log = dir.Join("child.log");
  std::mt19937_64 rng(0x5eed95);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  Seen seen;
  uint64_t start = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int wait = delay_us(rng);
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) Work(dir.path(), log, start);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ended by itself failed one of its own steps.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    ReadLog(log, seen);
    CheckAfterKill(dir.path(), seen);
    if (HasFatalFailure()) return;
    start += 7;  // the next child starts elsewhere in the cycle of steps
  }
}

// The seam stops the process right after a new marker's file has its full size and before its
// first slot is written: what a crash at that moment leaves.
class KillAfterExtend : public MarkerFileOps {
 public:
  base::Error Extend(int fd, size_t size) override {
    base::Error err = MarkerFileOps::Extend(fd, size);
    ::kill(::getpid(), SIGKILL);
    return err;
  }
};

TEST(CrashTest, AKillBetweenExtensionAndFirstSlotLeavesNoMarkerThatBlocks) {
  TORVELIN_TEST_ALONE();
  torvelin::testing::TempDir dir;
  RemoteMutationCoordinator c;
  c.Root = dir.Join("rescan-markers");
  pid_t pid = ::torvelin::testing::ForkAlone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::SetMarkerFileOps(std::make_shared<KillAfterExtend>());
    (void)c.Begin("ns-a", Event(1));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string build = c.Root + "/" + MarkerFileName("ns-a") + std::string(kMarkerBuildSuffix);
  ASSERT_EQ(torvelin::testing::ReadFileOrDie(build), std::string(kMarkerFileBytes, '\0'));

  auto dirty = c.ListDirty();
  ASSERT_TRUE(dirty.has_value()) << dirty.error().Message();
  EXPECT_TRUE(dirty->empty());
  EXPECT_FALSE(*c.IsDirty("ns-a"));
  auto m = c.Begin("ns-a", Event(2));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_FALSE(m->Close());
  EXPECT_NE(::access(build.c_str(), F_OK), 0);
  EXPECT_TRUE(*c.IsDirty("ns-a"));
  EXPECT_EQ(c.ListDirty()->size(), 1u);
}

}  // namespace
}  // namespace torvelin::remote::outbound
