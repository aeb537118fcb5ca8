/*
 * Tests the status feed from its parts up to the whole: DecodeLoop on a pipe filled by a thread,
 * RunStatus on a shell script that plays the child, and SuperviseStatus with a counting callback
 * and around RunStatus. Snapshots carry distinct conflict counts, so a test can tell which one is
 * left in the one-place channel. Back-off tests wait until the supervisor has armed its timer and
 * then move a fake clock. A supervisor has its own thread, and the context is cancelled before
 * that thread is joined.
 */
#include "cmd/torvelintray/status_feed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/platform/process.h"
#include "testing/temp_dir.h"

namespace torvelin::tray {
namespace {

using std::chrono::seconds;

// The text has no line feed, so the caller chooses the line ending, and no single quote, so a
// script can echo it between single quotes.
std::string Line(int conflicts) {
  return R"({"timestamp":"2026-08-26T10:11:13.5+02:00","daemonAvailable":true,)"
         R"("daemonInfo":{"pid":7,"watchedDir":"/w","pendingProjects":[{"id":"p","artifactCount":2,)"
         R"("samplePath":"x"}]},"conflicts":null,"conflictCount":)" +
         std::to_string(conflicts) + R"(,"agents":[{"name":"codex"}]})";
}

// Writes text into a pipe and closes it; gives the read end.
platform::UniqueFd Feed(const std::string& text) {
  auto p = platform::MakePipe();
  EXPECT_TRUE(p.has_value());
  // The writer needs its own thread: a pipe holds far less than a 4 MiB text, so writing it here
  // would block before DecodeLoop starts to read. The lambda owns the write end, which lets the
  // stream end once the write is done.
  std::thread([w = std::move(p->Write), text]() mutable {
    EXPECT_FALSE(platform::WritePipe(w.get(), text));
  }).detach();
  return std::move(p->Read);
}

std::vector<std::string> Messages(const base::CapturingLogger& log) {
  std::vector<std::string> out;
  for (const base::LogEntry& e : log.Entries()) out.push_back(e.Msg);
  return out;
}

TEST(DecodeLoop, TheNewestSnapshotWinsAndBadLinesAreLoggedAndSkipped) {
  base::CapturingLogger log;
  SnapshotChan ch(1);
  // 301 bytes, so the logged excerpt must stop after the brace and 199 of the z's.
  const std::string bad = "{" + std::string(300, 'z');
  // Line(3) has no line feed and must still count, Line(2) ends with a carriage return as well,
  // and the string "3" is valid JSON of the wrong type.
  platform::UniqueFd fd = Feed(Line(1) + "\n\n" + bad + "\n" + Line(2) + "\r\n" +
                               R"({"conflictCount":"3"})" + "\n" + Line(3));
  ASSERT_FALSE(DecodeLoop(base::Background(), fd.get(), ch, log));

  // Nobody took them while they came: only the third is left, whole.
  std::optional<StatusSnapshot> snap = ch.TryRecv();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->ConflictCount, 3);
  EXPECT_TRUE(snap->DaemonAvailable);
  EXPECT_EQ(snap->Info->WatchedDir, "/w");
  EXPECT_EQ(snap->Info->PendingProjects.at(0).at("id").AsString(), "p");
  EXPECT_EQ(base::FormatRFC3339Nano(snap->Timestamp), "2026-08-26T10:11:13.5+02:00");
  EXPECT_FALSE(ch.TryRecv().has_value());

  std::vector<std::string> logged = Messages(log);
  ASSERT_EQ(logged.size(), 2u);  // the empty line is skipped silently
  EXPECT_TRUE(logged[0].starts_with("decode error (ignored): ")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(": " + bad.substr(0, 200))) << logged[0];
  EXPECT_NE(logged[1].find("cannot unmarshal string into field conflictCount of type int64"),
            std::string::npos)
      << logged[1];
}

TEST(DecodeLoop, ALineOverFourMebibytesEndsReading) {
  base::CapturingLogger log;
  SnapshotChan ch(1);
  // 4194305 x's are one byte over the limit, which does not count the line feed.
  platform::UniqueFd fd = Feed(Line(1) + "\n" + std::string(kMaxFeedLineBytes + 1, 'x') + "\n");
  base::Error err = DecodeLoop(base::Background(), fd.get(), ch, log);
  EXPECT_TRUE(base::Is(err, ErrFeedLineTooLong)) << err.Message();
  // The error does not take back a snapshot that was already delivered.
  EXPECT_EQ(ch.TryRecv()->ConflictCount, 1);
}

// A stand-in for the status program: a shell script in a temporary folder.
class StubProgram {
 public:
  explicit StubProgram(const std::string& body) : path_(dir_.Join("torvelin")) {
    testing::WriteFileOrDie(path_, "#!/bin/sh\n" + body);
    ::chmod(path_.c_str(), 0700);
  }
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  // Must stay above path_: members are initialised in declaration order, and path_ is built from
  // dir_.
  testing::TempDir dir_;
  std::string path_;
};

// Signal 0 only checks that the process exists. A child that has ended but was not waited for
// still exists, so false also shows that it was reaped.
bool Running(pid_t pid) { return ::kill(pid, 0) == 0; }

// The script saves its arguments in a file beside itself, prints three snapshots and exits with 3.
// RunStatus returns after the child has ended, so file and channel can be read without waiting.
TEST(RunStatus, RunsTheChildWithTheFeedArgumentsAndReportsHowItEnded) {
  StubProgram stub("echo \"$@\" > \"$(dirname \"$0\")/args\"\necho '" + Line(2) + "'\necho '" +
                   Line(3) + "'\necho '" + Line(4) + "'\nexit 3\n");
  base::CapturingLogger log;
  SnapshotChan ch(1);
  const std::vector<std::string> args = StatusArgs(std::chrono::milliseconds(1500), "/s", "/c");
  base::Error err = RunStatus(base::Background(), ch, stub.Path(), args, log);
  EXPECT_EQ(err.Message(), "torvelin status exited: exit status 3");
  EXPECT_EQ(ch.TryRecv()->ConflictCount, 4);  // nobody took the first two: the newest won
  EXPECT_EQ(testing::ReadFileOrDie(stub.Join("args")),
            "status --watch --json --interval 1.5s --state-dir /s --conflicts-root /c\n");
  ASSERT_FALSE(log.Entries().empty());
  EXPECT_TRUE(log.Entries()[0].Msg.starts_with(
      "spawned " + stub.Path() +
      " status --watch --json --interval 1.5s --state-dir /s --conflicts-root /c (pid "));

  err = RunStatus(base::Background(), ch, "/nonexistent/torvelin", args, log);
  EXPECT_EQ(err.Message(),
            "start /nonexistent/torvelin: fork/exec /nonexistent/torvelin: no such file or "
            "directory");
}

TEST(StatusArgs, OptionalFlagsOnlyWhenSet) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(StatusArgs(seconds(5), "", ""),
            (Args{"status", "--watch", "--json", "--interval", "5s"}));
  // 90 s is written 1m30s, and an empty state directory drops its flag together with the value.
  EXPECT_EQ(StatusArgs(seconds(90), "", "/c"),
            (Args{"status", "--watch", "--json", "--interval", "1m30s", "--conflicts-root", "/c"}));
}

// Run one finds no term file, sets the trap and writes 5242880 bytes, past the 4194304-byte limit.
// The trap leaves the term file, which makes run two print a snapshot instead. Sleep runs in the
// background because a shell runs a trap at once during wait, but has to finish a foreground
// command first.
TEST(RunStatus, AnOverlongLineEndsTheChildFirstAskingItToStopAndTheFeedStartsAgain) {
  // The first child writes 5 MiB without a line feed and would then wait for good; a SIGTERM it
  // receives is noted in a file. The next one writes a snapshot.
  StubProgram stub(
      "dir=$(dirname \"$0\")\n"
      "if [ -e \"$dir/term\" ]; then echo '" +
      Line(5) +
      "'; sleep 300 & wait; fi\n"
      "trap 'echo term > \"$dir/term\"; exit 0' TERM\n"
      "head -c 5242880 /dev/zero | tr '\\0' x\nsleep 300 & wait\n");
  base::FakeClock clock;
  base::CapturingLogger log;
  SnapshotChan ch(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread supervisor([&, ctx = ctx] {
    SuperviseStatus(
        ctx, [&](const base::Context& c) { return RunStatus(c, ch, stub.Path(), {}, log); },
        seconds(1), seconds(5), clock, log);
  });
  clock.BlockUntilTimers(1);  // the first run has ended; the supervisor waits
  EXPECT_EQ(testing::ReadFileOrDie(stub.Join("term")), "term\n");
  clock.Advance(seconds(1));
  base::Result<StatusSnapshot> snap = ch.Recv(base::Background());
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->ConflictCount, 5);
  // The second child would sleep on for up to 300 s; ending ctx stops it so that join returns.
  cancel();
  supervisor.join();
  std::vector<std::string> logged = Messages(log);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1],
            "tray: status feed ended (" + ErrFeedLineTooLong.Message() + "); reconnecting in 1s");
  EXPECT_TRUE(logged[2].starts_with("spawned ")) << logged[2];
}

// Runs one to five fail at once, so the delay goes 1, 2, 4 and then stays at 5 instead of 8. Run
// six lasts 60 s, more than the 5 s maximum, and sets the delay back to 1 s; run seven fails at
// once, which gives 2 s.
TEST(SuperviseStatus, BacksOffOneTwoFourFiveFiveAndStartsOverAfterALongRun) {
  base::FakeClock clock;
  base::CapturingLogger log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int runs = 0;
  auto run = [&](const base::Context&) -> base::Error {
    ++runs;
    if (runs == 6) clock.Advance(std::chrono::minutes(1));  // this one runs a minute
    if (runs == 6) return base::Error();
    return base::NewError("start torvelin: boom");
  };
  std::thread supervisor(
      [&, ctx = ctx] { SuperviseStatus(ctx, run, seconds(1), seconds(5), clock, log); });
  for (int wait : {1, 2, 4, 5, 5, 1}) {
    // Time may move only once the timer is armed: an earlier Advance would find nothing to fire,
    // and the timer would then count from the later time and not come due.
    clock.BlockUntilTimers(1);
    clock.Advance(seconds(wait));
  }
  // Run seven has ended once this timer exists; cancelling sooner could cost its message.
  clock.BlockUntilTimers(1);
  cancel();
  supervisor.join();
  EXPECT_EQ(Messages(log), (std::vector<std::string>{
                               "tray: status feed ended (start torvelin: boom); reconnecting in 1s",
                               "tray: status feed ended (start torvelin: boom); reconnecting in 2s",
                               "tray: status feed ended (start torvelin: boom); reconnecting in 4s",
                               "tray: status feed ended (start torvelin: boom); reconnecting in 5s",
                               "tray: status feed ended (start torvelin: boom); reconnecting in 5s",
                               "tray: status feed ended; reconnecting in 1s",
                               "tray: status feed ended (start torvelin: boom); reconnecting in 2s",
                           }));
}

TEST(SuperviseStatus, CancellingEndsTheChildWithoutALogLine) {
  StubProgram stub("echo $$ > \"$(dirname \"$0\")/pid\"\necho '" + Line(1) +
                   "'\nsleep 300 & wait\n");
  base::CapturingLogger log;
  SnapshotChan ch(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread supervisor([&, ctx = ctx] {
    SuperviseStatus(
        ctx, [&](const base::Context& c) { return RunStatus(c, ch, stub.Path(), {}, log); },
        seconds(1), seconds(5), base::RealClock(), log);
  });
  base::Result<StatusSnapshot> first = ch.Recv(base::Background());
  ASSERT_TRUE(first.has_value());
  // The script writes its pid before it prints the snapshot, so the file is complete once Recv has
  // returned.
  const pid_t child = std::stoi(testing::ReadFileOrDie(stub.Join("pid")));
  EXPECT_TRUE(Running(child));
  cancel();
  supervisor.join();
  EXPECT_FALSE(Running(child));
  std::vector<std::string> logged = Messages(log);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("spawned ")) << logged[0];
}

}  // namespace
}  // namespace torvelin::tray
