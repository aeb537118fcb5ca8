/*
 * Drives the rotating logger against real temporary directories with a fake clock, then checks
 * what is left on disk: the live torvelind.log, the day archives and leftovers of interrupted
 * work. Archives are read back through the gzip and zcat commands and reduced to their msg values,
 * so most checks compare the order or number of messages rather than compressed bytes. Expected
 * archive names come from ArchiveLogName on the test's own clock readings, which keeps fixed dates
 * out of the expectations. Where the midnight thread is involved, a test must wait for its timer
 * to be armed before it moves the clock.
 */
#include "internal/daemon/rotating_log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using testing::ReadFileOrDie;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFileOrDie;

// 15:00 local time on some day, whatever the zone the tests run in.
base::Time AfternoonLocal() {
  // Anchoring on a local midnight is what fixes the hour; adding hours to the UTC instant would
  // give a different local hour in each zone. Midnight plus 15 hours leaves 9 hours to the next
  // one.
  base::Time midnight = NextLocalMidnight(base::Time::Unix(1717243200, 0));  // 2024-06-01
  return midnight.Add(std::chrono::hours(15));
}

// Names starting with a dot are kept, so staged and temporary files show up in an exact
// comparison. The set removes the dependence on readdir order.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

// The archive passes `gzip -t`; returns what `zcat` prints.
std::string CheckedZcat(const std::string& path) {
  // A file of several gzip members is valid gzip, and zcat prints their contents one after
  // another, so appended rotations read back as one text. EXPECT is used because the ASSERT macros
  // return void and cannot stand in a function that returns a string.
  EXPECT_EQ(RunCommand("gzip -t '" + path + "'"), 0) << path;
  std::string out;
  EXPECT_EQ(RunCommand("zcat '" + path + "'", &out), 0) << path;
  return out;
}

// The msg values of the JSON lines in text.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> msgs;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // When no newline is left, end is npos and the count is far too large, but substr cuts it to
    // the rest of the text. A last line without a newline is therefore parsed too.
    auto v = base::ParseJson(text.substr(start, end - start));
    EXPECT_TRUE(v.has_value());
    if (v && v->Find("msg")) msgs.push_back(v->Find("msg")->AsString());
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return msgs;
}

TEST(RotatingLogTest, WritesJsonLinesAtTheCurrentLevel) {
  TempDir dir;
  base::FakeClock clock(base::Time::Unix(1717243200, 123400000));
  // The directory does not exist yet, so the open has to create it, and the mode read below is the
  // one the logger gave it.
  const std::string log_dir = dir.Join("logs");
  auto opened = NewLoggerWithOptions(log_dir, /*harden=*/true, clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  RotatingLogger& log = **opened;
  EXPECT_EQ(ListDir(log_dir), std::set<std::string>{"torvelind.log"});
  struct stat st;
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One value of each kind: the duration is written as nanoseconds (1500 ms becomes 1500000000),
  // the error as its message with the quotes escaped, and the angle brackets in the message stay
  // as they are.
  log.Info("started <ok>", {{"took", std::chrono::milliseconds(1500)},
                            {"count", 3},
                            {"ok", true},
                            {"err", base::NewError("boom \"x\"")},
                            {"ratio", 0.5}});
  log.Debug("hidden");
  log.SetLevel(base::LogLevel::kWarn);
  log.Info("hidden too");
  log.Warn("shown");
  log.SetLevel(base::LogLevel::kDebug);
  log.Debug("debug now");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(log.Close());
  log.Error("after close");  // dropped

  // The clock is not moved in this test, so one formatted time serves for the three expected
  // lines.
  const std::string want_time = base::FormatRFC3339Nano(clock.Now().Local());
  EXPECT_EQ(ReadFileOrDie(log_dir + "/torvelind.log"),
            "{\"time\":\"" + want_time +
                "\",\"level\":\"INFO\",\"msg\":\"started <ok>\",\"took\":1500000000,\"count\":3,"
                "\"ok\":true,\"err\":\"boom \\\"x\\\"\",\"ratio\":0.5}\n"
                "{\"time\":\"" +
                want_time + "\",\"level\":\"WARN\",\"msg\":\"shown\"}\n" + "{\"time\":\"" +
                want_time + "\",\"level\":\"DEBUG\",\"msg\":\"debug now\"}\n");
  EXPECT_TRUE(want_time.find(".1234") != std::string::npos) << want_time;
}

// By the time the timer fires, the clock already reads the next day. The archive must still bear
// the day of the start, so the name cannot be taken from the moment of rotation.
TEST(RotatingLogTest, MidnightRotationArchivesTheDayTheFileWasOpened) {
  TempDir dir;
  const base::Time start = AfternoonLocal();
  base::FakeClock clock(start);
  const std::string log_dir = dir.Join("logs");
  auto opened = NewLoggerWithOptions(log_dir, true, clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  RotatingLogger& log = **opened;
  log.Info("monday one");
  log.Info("monday two");

  base::Context ctx;
  log.StartMidnightRotation(ctx);
  // Rotation runs in the background. If the clock jumped before the first timer was armed, the
  // timer would be set for the midnight after, and the awaited rotation would not happen.
  clock.BlockUntilTimers(1);
  clock.Set(NextLocalMidnight(start));  // fires the midnight timer
  clock.BlockUntilTimers(1);            // the next midnight is armed: the rotation is done

  const std::string day1 = log_dir + "/" + ArchiveLogName(start) + ".gz";
  EXPECT_EQ(ListDir(log_dir),
            (std::set<std::string>{"torvelind.log", ArchiveLogName(start) + ".gz"}));
  EXPECT_EQ(Messages(CheckedZcat(day1)), (std::vector<std::string>{"monday one", "monday two"}));
  // Rotation leaves a fresh, empty live file in place, not a missing one.
  EXPECT_EQ(ReadFileOrDie(log_dir + "/torvelind.log"), "");
  struct stat st;
  ASSERT_EQ(::stat(day1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two rotations on the next day append two members to that day's archive, in order.
  clock.Advance(std::chrono::hours(1));
  // The clock now reads an hour past midnight. The live file was reopened at that midnight, so the
  // rotations below go to the second day's archive.
  log.Info("tuesday one");
  ASSERT_FALSE(log.Rotate());
  log.Info("tuesday two");
  ASSERT_FALSE(log.Rotate());
  // A live file of zero bytes adds no member.
  ASSERT_FALSE(log.Rotate());
  const base::Time tuesday = clock.Now();
  EXPECT_EQ(Messages(CheckedZcat(log_dir + "/" + ArchiveLogName(tuesday) + ".gz")),
            (std::vector<std::string>{"tuesday one", "tuesday two"}));
  EXPECT_EQ(ListDir(log_dir).size(), 3u);  // live file and two archives, nothing staged left
  EXPECT_EQ(Messages(CheckedZcat(day1)), (std::vector<std::string>{"monday one", "monday two"}));
}

// Fills the directory with what crashes and older runs can leave, then expects a single open to
// settle it before returning: staged and closed logs are archived, the temporary file and outdated
// logs go, and the rest stays.
TEST(RotatingLogTest, OpeningFinishesInterruptedWorkAndPurges) {
  TempDir dir;
  const base::Time now = AfternoonLocal();
  base::FakeClock clock(now);
  const std::string log_dir = dir.Join("logs");
  ASSERT_EQ(::mkdir(log_dir.c_str(), 0700), 0);

  // A first run leaves an archive with one member; its staged source is put back as if the
  // crash came between the archive's replacement and the removal of the staged file.
  const base::Time yesterday = now.Add(-std::chrono::hours(24));
  std::string staged_name;
  {
    // The first run has its own clock, 24 hours back, so its archive bears yesterday's date while
    // the outer clock stays at now.
    base::FakeClock first_clock(yesterday);
    auto first = NewLoggerWithOptions(log_dir, true, first_clock);
    ASSERT_TRUE(first.has_value());
    (*first)->Info("from yesterday");
    // The bytes must be read before Rotate empties the live file; they are written back below
    // under the staged name.
    const std::string live = ReadFileOrDie(log_dir + "/torvelind.log");
    first_clock.Advance(std::chrono::hours(1));
    ASSERT_FALSE((*first)->Rotate());
    ASSERT_FALSE((*first)->Close());
    // The staged name, as the archive's member header records it.
    std::string out;
    // With -N, gzip lists the name stored in the member's header instead of one derived from the
    // archive's name. The second output row describes the member and its last field is that name;
    // Base drops a directory in front of it.
    ASSERT_EQ(RunCommand("gzip -lvN '" + log_dir + "/" + ArchiveLogName(yesterday) +
                             ".gz' | awk 'NR==2{print $NF}'",
                         &out),
              0);
    staged_name = base::filepath::Base(std::string(base::TrimSpace(out)));
    WriteFileOrDie(log_dir + "/" + staged_name, live);
  }
  const std::string legacy = ArchiveLogName(yesterday);  // an earlier version's closed log
  WriteFileOrDie(log_dir + "/" + legacy, "{\"msg\":\"legacy\"}\n");
  WriteFileOrDie(log_dir + "/.torvelin-log-gzip-00112233445566778899aabb", "partial");
  const base::Time old_day = now.Add(-std::chrono::hours(24 * 32));
  // The 32-day and 29-day files lie on either side of the age limit. They are written just now, so
  // their age can come only from the date in their names.
  WriteFileOrDie(log_dir + "/" + ArchiveLogName(old_day) + ".gz", "old");
  WriteFileOrDie(log_dir + "/" + ArchiveLogName(old_day), "old legacy");
  const base::Time recent_day = now.Add(-std::chrono::hours(24 * 29));
  WriteFileOrDie(log_dir + "/" + ArchiveLogName(recent_day) + ".gz", "");
  WriteFileOrDie(log_dir + "/unrelated.txt", "x");
  // For one day both a staged log and an earlier version's closed log: the legacy one goes first.
  const base::Time two_days = now.Add(-std::chrono::hours(48));
  // The first ten characters of the archive name are the prefix "torvelind-" and the next ten are
  // the date.
  const std::string two_days_date = ArchiveLogName(two_days).substr(10, 10);
  WriteFileOrDie(log_dir + "/.torvelind-" + two_days_date +
                     "-pending-00000000000000000001-0123456789abcdef01234567",
                 "{\"msg\":\"staged\"}\n");
  WriteFileOrDie(log_dir + "/" + ArchiveLogName(two_days), "{\"msg\":\"older version\"}\n");

  auto opened = NewLoggerWithOptions(log_dir, true, clock);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(ListDir(log_dir),
            (std::set<std::string>{"torvelind.log", ArchiveLogName(yesterday) + ".gz",
                                   ArchiveLogName(two_days) + ".gz",
                                   ArchiveLogName(recent_day) + ".gz", "unrelated.txt"}));
  // The closed log was written to disk after the staged one, yet it has to come first in the
  // archive, so the order does not follow the order of creation.
  EXPECT_EQ(Messages(CheckedZcat(log_dir + "/" + ArchiveLogName(two_days) + ".gz")),
            (std::vector<std::string>{"older version", "staged"}));
  // The staged file was recognised as the member already there (one copy only); the legacy log
  // was appended.
  EXPECT_EQ(Messages(CheckedZcat(log_dir + "/" + ArchiveLogName(yesterday) + ".gz")),
            (std::vector<std::string>{"from yesterday", "legacy"}));
}

TEST(RotatingLogTest, DamagedArchiveKeepsItsStagedFile) {
  TempDir dir;
  const base::Time now = AfternoonLocal();
  base::FakeClock clock(now);
  const std::string log_dir = dir.Join("logs");
  auto opened = NewLoggerWithOptions(log_dir, true, clock);
  ASSERT_TRUE(opened.has_value());
  RotatingLogger& log = **opened;
  // Placed after the open, so that Rotate is the first to meet the damaged archive and not the
  // opening pass.
  WriteFileOrDie(log_dir + "/" + ArchiveLogName(now) + ".gz", "not gzip at all");
  log.Info("kept");
  base::Error err = log.Rotate();
  ASSERT_TRUE(err);
  // Calling rfind with position 0 tests for a prefix. The rest of the staged name varies between
  // runs, so it is left out of the comparison.
  EXPECT_EQ(err.Message().rfind("daemon: compress rotated log .torvelind-", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("validate existing gzip archive: "), std::string::npos);
  // Logging goes on, and the staged file waits for a later pass.
  log.Info("still logging");
  // The line "kept" is no longer in the live file: the swap to a new file came before the
  // compression that failed.
  EXPECT_EQ(Messages(ReadFileOrDie(log_dir + "/torvelind.log")),
            std::vector<std::string>{"still logging"});
  int staged = 0;
  for (const std::string& n : ListDir(log_dir)) staged += n.starts_with(".torvelind-") ? 1 : 0;
  EXPECT_EQ(staged, 1);
}

TEST(RotatingLogTest, NoLineIsLostToARotation) {
  TempDir dir;
  base::FakeClock clock(AfternoonLocal());
  const std::string log_dir = dir.Join("logs");
  auto opened = NewLoggerWithOptions(log_dir, true, clock);
  ASSERT_TRUE(opened.has_value());
  RotatingLogger& log = **opened;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; log is
    // shared by reference.
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Info("line", {{"t", t}, {"i", i}});
    });
  }
  for (int r = 0; r < 20; ++r) EXPECT_FALSE(log.Rotate());
  for (auto& w : writers) w.join();
  // Read after the joins, when nothing writes or rotates any more. A rotation between the two
  // reads could make lines count twice or not at all.
  std::string all = ReadFileOrDie(log_dir + "/torvelind.log");
  const std::string archive = log_dir + "/" + ArchiveLogName(clock.Now()) + ".gz";
  // If the rotations ran before the writers had logged anything, there is no archive and the live
  // file holds the whole output.
  if (::access(archive.c_str(), F_OK) == 0) all = CheckedZcat(archive) + all;
  // 4 threads times 300 lines make 1200. A lost line lowers the count, a doubled one raises it,
  // and a torn one fails to parse in Messages.
  EXPECT_EQ(Messages(all).size(), size_t{kThreads * kLines});
}

// A flood of lines, from several threads, never grows the live file past its cap by more than a
// line; every line is kept, in the day's archive or the live file. A live file left by an earlier
// run counts towards the cap.
TEST(RotatingLogTest, TheLiveFileRotatesAtItsSizeCap) {
  TempDir dir;
  base::FakeClock clock(AfternoonLocal());
  const std::string log_dir = dir.Join("logs");
  constexpr int64_t kCap = 4096;
  ASSERT_EQ(RunCommand("mkdir -m 700 '" + log_dir + "'"), 0);
  // The text around the padding takes 27 bytes, so the file has 4056 + 27 = 4083 bytes, 13 short
  // of the cap. It survives the open, and the next line pushes it over.
  WriteFileOrDie(log_dir + "/torvelind.log",
                 R"({"msg":"earlier","pad":")" + std::string(kCap - 40, 'x') + "\"}\n");
  auto opened = NewLoggerWithOptions(log_dir, true, clock, kCap);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  RotatingLogger& log = **opened;
  log.Info("first");  // takes the earlier file past the cap
  const std::string archive = log_dir + "/" + ArchiveLogName(clock.Now()) + ".gz";
  // The line is written first and the size acted on afterwards, within the same call, so "first"
  // is archived together with "earlier".
  EXPECT_EQ(ReadFileOrDie(log_dir + "/torvelind.log"), "");
  EXPECT_EQ(Messages(CheckedZcat(archive)), (std::vector<std::string>{"earlier", "first"}));

  constexpr int kThreads = 3;
  constexpr int kLines = 400;
  const std::string pad(100, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, &pad, t] {
      // 1200 lines with 100 bytes of padding come to more than 120000 bytes, enough to reach the
      // 4096-byte cap dozens of times.
      for (int i = 0; i < kLines; ++i) log.Info("line", {{"t", t}, {"i", i}, {"pad", pad}});
    });
  }
  for (auto& w : writers) w.join();
  const std::string live = ReadFileOrDie(log_dir + "/torvelind.log");
  // Strictly less, because a line that takes the file past the cap also rotates it before the call
  // returns.
  EXPECT_LT(static_cast<int64_t>(live.size()), kCap);
  const std::string archived = CheckedZcat(archive);
  // The 2 stands for "earlier" and "first", archived before the flood: 2 + 1200 = 1202.
  EXPECT_EQ(Messages(archived).size() + Messages(live).size(), size_t{2 + kThreads * kLines});
  EXPECT_EQ(ListDir(log_dir),
            (std::set<std::string>{"torvelind.log", ArchiveLogName(clock.Now()) + ".gz"}));
}

TEST(RotatingLogTest, NextLocalMidnight) {
  const base::Time start = AfternoonLocal();
  base::Time next = NextLocalMidnight(start);
  EXPECT_EQ(next.Sub(start), std::chrono::hours(9));
  base::Time l = next.Local();
  EXPECT_EQ(l.Hour(), 0);
  EXPECT_EQ(l.Minute(), 0);
  // Given a midnight, the function must return the following one; returning its own argument would
  // make a timer armed at midnight fire again at once.
  EXPECT_TRUE(NextLocalMidnight(next).After(next));
  // The name changes exactly at local midnight: 23 hours later it is still the same, one
  // nanosecond earlier it is the previous day's.
  EXPECT_EQ(ArchiveLogName(next), ArchiveLogName(next.Add(std::chrono::hours(23))));
  EXPECT_NE(ArchiveLogName(next), ArchiveLogName(next.Add(-std::chrono::nanoseconds(1))));
}

}  // namespace
}  // namespace torvelin::daemon
