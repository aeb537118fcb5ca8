/*
 * Exercises the life of a staged checkpoint: whether an event qualifies by lane and size, whether
 * a negotiation permits the transfer, and how a session writes, reuses, completes and removes the
 * file. The first three tests call free functions on hand-built events. The rest open a session
 * over a temporary root and compare its answers with what lies on disk. One job holds a session at
 * a time, so a test must complete or remove it before staging another event. Errors convert to
 * true when set, so EXPECT_FALSE on a returned error means success.
 */
#include "internal/remote/assembly/remote_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/hash.h"
#include "internal/plugin/proto/replay_batch.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::assembly {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;

// A retained event carrying a JSON string of exactly size bytes; seed varies the content.
proto::RemoteEvent Retained(uint64_t size, char seed = 'a') {
  proto::RemoteEvent e;
  e.NamespaceID = "ns-1";
  e.BranchID = "main";
  e.ArtifactID = "conv-1";
  // The seed goes into both the event ID and the body, so events with different seeds get
  // different transfer files and jobs, though their EventHash is the same.
  e.EventID = std::string("ev-") + seed + "-r-0a1b2c3d";
  e.EventHash = std::string(64, 'e');
  e.CheckpointAlignmentHash = std::string(64, 'a');
  e.Kind = "conversation";
  e.EventType = "update";
  e.Origin = "0190b2f4-0000-7000-8000-000000000001";
  e.Lane = "retained";
  e.Seq = 7;
  // The two quotes count towards size, so size must be at least 2; below that the unsigned
  // subtraction wraps.
  e.Bytes.Bytes = "\"" + std::string(size - 2, seed) + "\"";
  return e;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of size bytes without writing them (the capacity check reads sizes only).
void Sparse(const std::string& path, uint64_t size) {
  // O_EXCL makes a leftover file of the same name fail here, so a case cannot start on another
  // case's file. A failed ASSERT leaves only this helper, and the calling test runs on.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Gives a stable 64-digit hex name, the form staged files have. The link and folder cases need it
// so that the kind of node, not its name, is what gets refused.
std::string HexName(int i) { return base::Sha256Hex("file-" + std::to_string(i)); }

class TransferSessionTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function with a result; a failed Prepare
  // yields a null pointer to the caller.
  std::shared_ptr<RemoteTransferSession> Open(RemoteTransferSession::BlockHook hook = {}) {
    auto s = RemoteTransferSession::Prepare(root_, std::move(hook));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Stream and epoch are fixed, so two calls differ in their job key only through the event.
  base::Result<StagedJob> Stage(RemoteTransferSession& s, const proto::RemoteEvent& e) {
    return s.StageOrReuse(base::Background(), "stream-1", "epoch-1", e);
  }

  torvelin::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. The folder does not exist yet:
  // Prepare creates it, with mode 0700 as the staging test checks.
  std::string root_ = dir_.Join("state/outbox/staged");
};

TEST(StagedCandidateTest, SizesLanesAndDescriptors) {
  struct Case {
    const char* Name;
    uint64_t Size;
    bool Want;
  };
  // The window is open below and closed above: 4194304 (4 MiB) still fits the lane and is no
  // candidate, 4194305 is, 268435456 (256 MiB) is the last that is, and one byte more is not.
  for (const Case& c : {Case{"at the lane cap", 4194304, false}, Case{"one over", 4194305, true},
                        Case{"256 MiB", 268435456, true}, Case{"one more", 268435457, false}}) {
    SCOPED_TRACE(c.Name);
    proto::RemoteEvent e;
    e.Lane = "retained";
    e.Bytes.Bytes.assign(c.Size, 'x');
    EXPECT_EQ(StagedRemoteCheckpointCandidate(e), c.Want);
    e.Lane = "live";
    EXPECT_FALSE(StagedRemoteCheckpointCandidate(e));
    // Puts the lane back, so that Clear alone causes the next refusal.
    e.Lane = "retained";
    e.Clear = true;
    EXPECT_FALSE(StagedRemoteCheckpointCandidate(e));
  }
  proto::RemoteEvent d;
  d.Lane = "retained";
  d.BodyDigest = std::string(64, 'b');
  // The body is empty here, so the size comes from the descriptor: 5 MiB, inside the window.
  d.DaemonStagedPayloadV1 =
      proto::RemoteDaemonStagedPayloadV1{std::string(64, 'f'), 5 * kMiB, std::string(64, 'b')};
  EXPECT_TRUE(StagedRemoteCheckpointCandidate(d));
  d.DaemonStagedPayloadV1->BodyDigest = std::string(64, 'c');  // not the event's
  EXPECT_FALSE(StagedRemoteCheckpointCandidate(d));
  // Restores the matching digest, leaving the file ID as the one fault: 64 upper-case digits are
  // refused where lower-case ones passed.
  d.DaemonStagedPayloadV1->BodyDigest = d.BodyDigest;
  d.DaemonStagedPayloadV1->FileID = std::string(64, 'F');
  EXPECT_FALSE(StagedRemoteCheckpointCandidate(d));
}

TEST(StagedAuthorityTest, ModesCapabilitiesAndStreams) {
  proto::RemoteEvent e = Retained(5 * kMiB);
  e.CheckpointCoverage = 3;
  e.CheckpointGeneration = std::string(64, 'c');
  TransferNegotiation n;
  n.StagedCheckpointSigned = true;
  n.Mode.SelectedProtocol = 1;
  n.Mode.FeatureGateEnabled = n.Mode.AllActiveDevicesCapable = true;
  n.Mode.ServerCapabilities = {"durable_delta_sync_v1", "staged_checkpoint_transfer_v1"};
  // The event is in ns-1, the second entry, so a lookup that merely took the first stream would
  // return s0 and fail the checks below.
  n.Mode.Streams = {{.NamespaceID = "ns-0", .StreamID = "s0", .StreamEpoch = "e0"},
                    {.NamespaceID = "ns-1", .StreamID = "s1", .StreamEpoch = "e1"}};
  proto::RemoteStagedFileV1 r{1, std::string(64, 'd'), e.Bytes.Bytes.size(), "", "s1", "e1", ""};
  // Builds the receiving side's view of the event: no bytes, only their digest, set alike in event
  // and record. The binding digest is computed last, over both as they are passed on, so a refusal
  // comes from the negotiation and not from a stale binding.
  auto inbound = [&](TransferNegotiation m) {
    proto::RemoteEvent in = e;
    in.Bytes.Bytes.clear();
    in.BodyDigest = r.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
    r.BindingDigest = proto::RemoteStagedBindingDigest(in, r);
    return InboundStagedCheckpointAuthority(m, &r, in);
  };
  struct Case {
    const char* Mode;
    bool Out, In;
  };
  // Shadow mode is where the directions part: it may send a staged checkpoint but not accept one.
  for (const Case& c : {Case{"legacy", false, false}, Case{"shadow", true, false},
                        Case{"durable_read", true, true}, Case{"delta_required", true, true}}) {
    SCOPED_TRACE(c.Mode);
    n.Mode.Mode = c.Mode;
    const StagedGrant g = StagedRemoteCheckpointAuthority(n, e);
    EXPECT_EQ(g.Granted, c.Out);
    if (c.Out) {
      EXPECT_EQ(g.StreamID, "s1");
      EXPECT_EQ(g.StreamEpoch, "e1");
    }
    EXPECT_EQ(inbound(n), c.In);
  }
  n.Mode.Mode = "durable_read";
  TransferNegotiation no_delta = n;
  // Without durable_delta_sync_v1 sending is refused while receiving still works, so the two
  // directions require different capabilities.
  no_delta.Mode.ServerCapabilities = {"staged_checkpoint_transfer_v1"};
  EXPECT_FALSE(StagedRemoteCheckpointAuthority(no_delta, e).Granted);
  EXPECT_TRUE(inbound(no_delta));
  TransferNegotiation unsigned_manifest = n;
  unsigned_manifest.StagedCheckpointSigned = false;
  EXPECT_FALSE(StagedRemoteCheckpointAuthority(unsigned_manifest, e).Granted);
  EXPECT_FALSE(inbound(unsigned_manifest));
  TransferNegotiation other_stream = n;
  // Drops the ns-1 entry and keeps ns-0; a stream of another namespace gives no authority.
  other_stream.Mode.Streams.pop_back();
  EXPECT_FALSE(StagedRemoteCheckpointAuthority(other_stream, e).Granted);
  EXPECT_FALSE(inbound(other_stream));
}

TEST(StagedAuthorityTest, JobKeyIsTheSameWithBytesOrDescriptor) {
  proto::RemoteEvent e = Retained(5 * kMiB);
  e.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
  // Copied after BodyDigest is set, so both forms carry the same digest and differ only in holding
  // the bytes or the descriptor.
  proto::RemoteEvent d = e;
  d.Bytes.Bytes.clear();
  d.DaemonStagedPayloadV1 = proto::RemoteDaemonStagedPayloadV1{
      RemoteTransferFileID(e, e.BodyDigest), e.Bytes.Bytes.size(), e.BodyDigest};
  EXPECT_EQ(RemoteTransferJobKey(e, "s", "e"), RemoteTransferJobKey(d, "s", "e"));
  // The epoch is part of the key, so the same event under a new epoch is a different job.
  EXPECT_NE(RemoteTransferJobKey(e, "s", "e"), RemoteTransferJobKey(e, "s", "e2"));
}

TEST_F(TransferSessionTest, StagesReusesAndRefusesASecondJob) {
  auto s = Open();
  const proto::RemoteEvent e = Retained(5 * kMiB);
  auto job = Stage(*s, e);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  const proto::RemoteStagedFileV1& t = job->Params.Transfer;
  EXPECT_EQ(t.TransferID, RemoteTransferFileID(e, base::Sha256Hex(e.Bytes.Bytes)));
  EXPECT_EQ(t.SealedBytes, e.Bytes.Bytes.size());
  EXPECT_EQ(t.BodyDigest, base::Sha256Hex(e.Bytes.Bytes));
  // The binding is recomputed over the returned event, whose bytes have been moved out to the
  // file, not over the event passed in.
  EXPECT_EQ(t.BindingDigest, proto::RemoteStagedBindingDigest(job->Params.Event, t));
  EXPECT_TRUE(job->Params.Event.Bytes.Bytes.empty());
  const std::string path = root_ + "/" + t.TransferID;
  EXPECT_EQ(ReadFile(path), e.Bytes.Bytes);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same event again is the same job; another one waits for it to end.
  auto again = Stage(*s, e);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Key, job->Key);
  const proto::RemoteEvent other = Retained(5 * kMiB, 'b');
  auto busy = Stage(*s, other);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrStagedCheckpointTransferBusy));
  // A completion naming the wrong file is refused and leaves the job open, which is why the
  // correct call after it can still succeed.
  EXPECT_EQ(s->Complete(job->Key, std::string(64, '0')).Message(),
            "daemon: staged checkpoint completion mismatch");
  ASSERT_FALSE(s->Complete(job->Key, t.TransferID));
  EXPECT_TRUE(fs::exists(path));  // the file stays after a completed publish
  EXPECT_TRUE(Stage(*s, other).has_value());
  // Removing a file drops its job, also when the file is already gone.
  fs::remove(root_ + "/" + RemoteTransferFileID(other, base::Sha256Hex(other.Bytes.Bytes)));
  ASSERT_FALSE(s->Remove(RemoteTransferFileID(other, base::Sha256Hex(other.Bytes.Bytes))));
  EXPECT_TRUE(Stage(*s, e).has_value());
}

TEST_F(TransferSessionTest, ADigestGivenWithTheEventIsCheckedWhileWriting) {
  auto s = Open();
  proto::RemoteEvent e = Retained(5 * kMiB);
  e.BodyDigest = base::Sha256Hex("other bytes");
  auto job = Stage(*s, e);
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().Message(),
            "daemon: persist staged checkpoint: daemon: staged checkpoint digest mismatch");
  // Covers the final name and the .staging name used during the copy. A failed write also leaves
  // no job behind, so the same session can stage the corrected event next.
  EXPECT_TRUE(fs::is_empty(root_)) << "nothing left, under either name";
  e.BodyDigest = base::Sha256Hex(e.Bytes.Bytes);
  job = Stage(*s, e);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_EQ(ReadFile(root_ + "/" + job->Params.Transfer.TransferID), e.Bytes.Bytes);
}

TEST_F(TransferSessionTest, AfterARestartTheFileIsFoundByNameAndAForeignOneIsKept) {
  const proto::RemoteEvent e = Retained(5 * kMiB);
  std::string id;
  {
    auto s = Open();
    auto job = Stage(*s, e);
    ASSERT_TRUE(job.has_value());
    id = job->Params.Transfer.TransferID;
    ASSERT_FALSE(s->Close());
  }
  struct stat before{};
  ASSERT_EQ(::stat((root_ + "/" + id).c_str(), &before), 0);
  auto s = Open();
  auto job = Stage(*s, e);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  struct stat after{};
  ASSERT_EQ(::stat((root_ + "/" + id).c_str(), &after), 0);
  // A rewrite would go through a new .staging file and so normally show another inode; an equal
  // one means the old file was taken over.
  EXPECT_EQ(before.st_ino, after.st_ino);  // reused, not written again
  // Frees the session's one job; otherwise staging f would fail as busy before its file was looked
  // at.
  ASSERT_FALSE(s->Complete(job->Key, id));

  // A file under the name with other content is reported and left.
  const proto::RemoteEvent f = Retained(5 * kMiB, 'c');
  const std::string f_id = RemoteTransferFileID(f, base::Sha256Hex(f.Bytes.Bytes));
  std::ofstream(root_ + "/" + f_id) << "\"other\"";
  fs::permissions(root_ + "/" + f_id, fs::perms::owner_read | fs::perms::owner_write);
  auto bad = Stage(*s, f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "daemon: existing staged checkpoint is invalid: daemon: staged checkpoint file size "
            "mismatch");
  EXPECT_EQ(ReadFile(root_ + "/" + f_id), "\"other\"");
}

// The inbound folder of earlier builds: its files move up into the root (a name the root holds
// already keeps the root's copy) and the folder goes, so staging goes on; a folder that still
// holds something else stays and stops staging.
TEST_F(TransferSessionTest, OldInboundFolderIsLiftedIntoTheRoot) {
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  fs::create_directories(root_ + "/inbound");
  write(root_ + "/inbound/" + HexName(1), "\"pending\"");
  write(root_ + "/inbound/" + HexName(2), "\"old\"");
  write(root_ + "/" + HexName(2), "\"kept\"");
  auto s = Open();
  EXPECT_FALSE(fs::exists(root_ + "/inbound"));
  EXPECT_EQ(ReadFile(root_ + "/" + HexName(1)), "\"pending\"");
  EXPECT_EQ(ReadFile(root_ + "/" + HexName(2)), "\"kept\"");
  EXPECT_FALSE(s->EnsureCapacity(1));
  ASSERT_FALSE(s->Close());

  fs::create_directories(root_ + "/inbound");
  write(root_ + "/inbound/notes.tmp", "x");
  // Opening still succeeds with the leftover folder in place; the refusal comes only when capacity
  // is asked for.
  s = Open();
  EXPECT_EQ(s->EnsureCapacity(1).Message(), "daemon: unsafe node in remote transfer root");
}

TEST_F(TransferSessionTest, CapacityCountsFilesAndBytesAndRefusesForeignNodes) {
  auto s = Open();
  const proto::RemoteEvent e = Retained(5 * kMiB);
  struct Case {
    const char* Name;
    std::function<void()> Fill;
    const char* Want;
  };
  const Case cases[] = {
      {"eight files",
       [&] {
         // Eight one-byte files use almost no space, so the file count alone causes the refusal.
         for (int i = 0; i < 7; ++i) Sparse(root_ + "/" + HexName(i), 1);
         Sparse(root_ + "/" + HexName(7), 1);
       },
       "daemon: staged checkpoint capacity reached"},
      {"seven of 64 MiB and 100 MiB more",
       [&] {
         for (int i = 0; i < 7; ++i) Sparse(root_ + "/" + HexName(i), 64 * kMiB);
       },
       nullptr},
      {"512 MiB", [&] { Sparse(root_ + "/" + HexName(0), 512 * kMiB); },
       "daemon: staged checkpoint capacity reached"},
      {"a foreign file", [&] { Sparse(root_ + "/notes.tmp", 1); },
       "daemon: unsafe node in remote transfer root"},
      {"a link", [&] { fs::create_symlink("/etc/hostname", root_ + "/" + HexName(1)); },
       "daemon: unsafe node in remote transfer root"},
      {"a folder", [&] { fs::create_directory(root_ + "/" + HexName(2)); },
       "daemon: unsafe node in remote transfer root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Empties the root between cases; remove_all on a symlink deletes the link and not its target.
    // No job carries over either, since the staging attempts here all fail.
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    c.Fill();
    if (c.Want == nullptr) {
      // Seven files of 64 MiB make 448 MiB. Another 100 gives 548, over the 512 MiB limit, while
      // another 64 gives exactly 512 and is allowed, as is the eighth file.
      EXPECT_EQ(s->EnsureCapacity(100 * kMiB).Message(),
                "daemon: staged checkpoint capacity reached");
      EXPECT_FALSE(s->EnsureCapacity(64 * kMiB));
      continue;
    }
    auto job = Stage(*s, e);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().Message(), c.Want);
    EXPECT_FALSE(fs::exists(root_ + "/" + RemoteTransferFileID(e, base::Sha256Hex(e.Bytes.Bytes))));
  }
}

// A daemon killed while it copies leaves only its partial file, which the next staging of the
// event (after the restart) removes before it writes the file again.
TEST_F(TransferSessionTest, AKillDuringTheCopyDoesNotBlockTheEventAfterARestart) {
  TORVELIN_TEST_ALONE();
  const proto::RemoteEvent e = Retained(16 * kMiB);
  const std::string id = RemoteTransferFileID(e, base::Sha256Hex(e.Bytes.Bytes));
  ASSERT_TRUE(Open() != nullptr);  // the folders exist before the child runs
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::torvelin::testing::ForkAlone();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto s = RemoteTransferSession::Prepare(root_, [&](uint64_t written) {
      // Lets the copy pass 4 of its 16 MiB, then signals the parent and sleeps, so the kill lands
      // with the file partly written.
      if (written < 4 * kMiB) return;
      (void)!::write(ready[1], "k", 1);
      for (;;) ::pause();
    });
    if (s) (void)(*s)->StageOrReuse(base::Background(), "stream-1", "epoch-1", e);
    ::_exit(3);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so a child that exits early gives end of file and a
  // failed assertion instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaps the child first, so it is certainly gone when the folder is inspected.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(root_ + "/" + id));
  EXPECT_TRUE(fs::exists(root_ + "/" + id + ".staging"));

  auto s = Open();
  auto job = Stage(*s, e);
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_EQ(ReadFile(root_ + "/" + id), e.Bytes.Bytes);
  EXPECT_FALSE(fs::exists(root_ + "/" + id + ".staging"));
}

TEST_F(TransferSessionTest, CloseWaitsForACopyAndRefusesLaterOperations) {
  std::atomic<bool> hold{true};
  std::atomic<bool> in_copy{false};
  // Holds the stager inside the copy until hold is cleared. The hook refers to both flags, so they
  // are declared before the session and outlive it.
  auto s = Open([&](uint64_t) {
    in_copy = true;
    while (hold.load()) std::this_thread::yield();
  });
  const proto::RemoteEvent e = Retained(5 * kMiB);
  // Starts as an error, so a stager that never got to staging cannot look like a success.
  base::Result<StagedJob> job = std::unexpected(base::NewError("not run"));
  std::thread stager([&] {
    ASSERT_TRUE(s->Acquire());
    job = Stage(*s, e);
    s->Release();
  });
  while (!in_copy.load()) std::this_thread::yield();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(s->Close());
    closed = true;
  });
  // Close has begun once acquisitions fail; it cannot end while the copy holds the session.
  while (s->Acquire()) s->Release();
  // The stager releases its hold only after the copy, which is still spinning, so a finished Close
  // here would mean it had not waited.
  EXPECT_FALSE(closed.load());
  hold = false;
  stager.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  // Close lets the running copy finish properly rather than cancel it. Reading job is free of a
  // race because the stager has been joined.
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  EXPECT_FALSE(s->Acquire());
}

}  // namespace
}  // namespace torvelin::remote::assembly
