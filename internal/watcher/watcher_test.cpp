#include "internal/watcher/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/watcher/debouncer.h"
#include "internal/watcher/source.h"
#include "testing/temp_dir.h"

namespace torvelin::watcher {
namespace {

using namespace std::chrono_literals;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// Collects settle callbacks; waits for them with a generous real deadline (never a window).
class Recorder {
 public:
  bool Settle(const std::string& path) {
    std::lock_guard lock(mu_);
    calls_.push_back(path);
    cv_.notify_all();
    return answer_;
  }
  // Waits until path has been called back (counting from index from).
  bool WaitFor(const std::string& path, size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (size_t i = from; i < calls_.size(); ++i)
        if (calls_[i] == path) return true;
      return false;
    });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void Answer(bool a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool answer_ = true;
};

// A debouncer with one evaluation slot: evaluations run in expiry order, so the callback of a
// "barrier" path notified last proves that every earlier evaluation has finished.
struct DebounceFixture {
  TempDir Dir;
  base::FakeClock Clock;
  Recorder Rec;
  Debouncer Deb{500ms, [this](const std::string& p) { return Rec.Settle(p); }, Clock, 1};
  int Barriers = 0;

  // Notifies a fresh barrier file last, lets the quiet period pass, waits for its callback and
  // returns the callbacks made before it (since index from).
  std::vector<std::string> Settle(size_t from) {
    std::string b = Dir.Join("barrier-" + std::to_string(++Barriers));
    WriteFileOrDie(b, std::to_string(Barriers));
    Deb.Notify(b);
    Clock.Advance(500ms);
    EXPECT_TRUE(Rec.WaitFor(b, from));
    auto calls = Rec.Calls();
    std::vector<std::string> out;
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i] != b) out.push_back(calls[i]);
    return out;
  }
};

TEST(DebouncerTest, BurstsSettleOnceAndUnchangedContentIsDropped) {
  DebounceFixture f;
  std::string p = f.Dir.Join("m.md");
  WriteFileOrDie(p, "one");
  for (int i = 0; i < 10; ++i) {
    f.Deb.Notify(p);
    f.Clock.Advance(100ms);
  }
  EXPECT_EQ(f.Deb.Pending(), 1u);
  EXPECT_EQ(f.Rec.Count(), 0u);  // 400 ms after the last event: still quiet
  EXPECT_EQ(f.Settle(0), std::vector<std::string>{p});

  struct Step {
    const char* Name;
    std::function<void()> Act;
    bool ExpectCall;
  };
  std::vector<Step> steps = {
      {"same bytes rewritten", [&] { WriteFileOrDie(p, "one"); }, false},
      {"changed", [&] { WriteFileOrDie(p, "two"); }, true},
      {"deleted", [&] { unlink(p.c_str()); }, false},
      {"re-created with the last accepted content", [&] { WriteFileOrDie(p, "two"); }, false},
      {"a folder",
       [&] {
         unlink(p.c_str());
         mkdir(p.c_str(), 0700);
       },
       false},
      // Handed on for the import to refuse, and forgotten: what comes back is news again.
      {"a FIFO",
       [&] {
         rmdir(p.c_str());
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       true},
      {"the last accepted content back",
       [&] {
         unlink(p.c_str());
         WriteFileOrDie(p, "two");
       },
       true},
      {"a link to a folder",
       [&] {
         unlink(p.c_str());
         ASSERT_EQ(symlink(f.Dir.path().c_str(), p.c_str()), 0);
       },
       false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.Name);
    size_t from = f.Rec.Count();
    s.Act();
    f.Deb.Notify(p);
    auto calls = f.Settle(from);
    EXPECT_EQ(calls.size(), s.ExpectCall ? 1u : 0u);
  }
}

// A folder no longer watched: what was noted in it and below it is dropped before it settles
// (read later, it would be whatever was saved there since); its neighbours settle as before.
TEST(DebouncerTest, ForgetDropsWhatAFolderNotedOnly) {
  DebounceFixture f;
  const std::string dir = f.Dir.Join("project");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "x").c_str(), 0700), 0);
  const std::string gone[] = {dir + "/CLAUDE.md", dir + "/sub/SKILL.md"};
  const std::string kept[] = {dir + "x/CLAUDE.md", f.Dir.Join("other.md")};
  for (const auto& p : gone) WriteFileOrDie(p, "noted");
  for (const auto& p : kept) WriteFileOrDie(p, "noted");
  for (const auto& p : gone) f.Deb.Notify(p);
  for (const auto& p : kept) f.Deb.Notify(p);
  f.Deb.Forget(dir);
  EXPECT_EQ(f.Deb.Pending(), 2u);
  for (const auto& p : gone) WriteFileOrDie(p, "saved after the folder was let go");
  auto calls = f.Settle(0);
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  std::sort(calls.begin(), calls.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls, want);
}

TEST(DebouncerTest, RefusedCallbackIsAskedAgainAndLargeFilesUseMetadata) {
  DebounceFixture f;
  std::string p = f.Dir.Join("x.jsonl");
  WriteFileOrDie(p, "a");
  f.Rec.Answer(false);
  f.Deb.Notify(p);
  EXPECT_EQ(f.Settle(0).size(), 1u);
  f.Rec.Answer(true);
  size_t from = f.Rec.Count();
  f.Deb.Notify(p);  // same content, but not remembered: asked again
  EXPECT_EQ(f.Settle(from).size(), 1u);

  // Above 8 MiB only size and modification time count.
  std::string big = f.Dir.Join("big.jsonl");
  std::string data(kMaxHashedBytes + 1, 'x');
  WriteFileOrDie(big, data);
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  from = f.Rec.Count();
  f.Deb.Notify(big);
  EXPECT_EQ(f.Settle(from).size(), 1u);
  data[10] = 'y';
  WriteFileOrDie(big, data);
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  from = f.Rec.Count();
  f.Deb.Notify(big);
  EXPECT_EQ(f.Settle(from).size(), 0u) << "same size and time: not read";
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  from = f.Rec.Count();
  f.Deb.Notify(big);
  EXPECT_EQ(f.Settle(from).size(), 1u);

  f.Deb.Stop();
  f.Deb.Notify(p);
  EXPECT_EQ(f.Deb.Pending(), 0u);
}

// The program's own write of a file, undone by the user before it settled, leaves the file with
// the text last handed on: that is still a change (of the program's write) and is handed on. So
// is the next settle after an own write made while the file was being handed on.
TEST(DebouncerTest, AnOwnWriteUndoneBeforeItSettledIsHandedOn) {
  DebounceFixture f;
  std::string p = f.Dir.Join("AGENTS.md");
  WriteFileOrDie(p, "base\n");
  f.Deb.Notify(p);
  ASSERT_EQ(f.Settle(0).size(), 1u);

  WriteFileOrDie(p, "base\nadded\n");  // the program's write
  f.Deb.NoteOwnWrite(p);
  f.Deb.Notify(p);
  WriteFileOrDie(p, "base\n");  // the user's undo, within the quiet period
  f.Deb.Notify(p);
  size_t from = f.Rec.Count();
  EXPECT_EQ(f.Settle(from), std::vector<std::string>{p});
  from = f.Rec.Count();
  f.Deb.Notify(p);  // handed on since: an unchanged file is dropped again
  EXPECT_TRUE(f.Settle(from).empty());

  // An own write noted while the callback runs (a merge written back into the file it reads):
  // the digest taken before it is not remembered.
  std::string q = f.Dir.Join("CLAUDE.md");
  WriteFileOrDie(q, "one\n");
  Recorder rec;
  Debouncer* deb = nullptr;
  bool first = true;
  Debouncer writing(
      500ms,
      [&](const std::string& path) {
        if (path == q && std::exchange(first, false)) deb->NoteOwnWrite(path);
        return rec.Settle(path);
      },
      f.Clock, 1);
  deb = &writing;
  const std::string barrier = f.Dir.Join("barrier");
  // One slot: the barrier notified last is evaluated after q.
  auto settled = [&](int round) {
    const size_t from = rec.Count();
    WriteFileOrDie(barrier, std::to_string(round));
    writing.Notify(q);
    writing.Notify(barrier);
    f.Clock.Advance(500ms);
    EXPECT_TRUE(rec.WaitFor(barrier, from));
    auto calls = rec.Calls();
    return std::count(calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end(), q);
  };
  EXPECT_EQ(settled(1), 1);
  EXPECT_EQ(settled(2), 1) << "an own write was noted while it was handed on";
  EXPECT_EQ(settled(3), 0);
}

// The settle of the program's own write takes the digest the write recorded while the file is at
// the written size and time; the stamp given here holds another text's digest, so a later settle
// of the unchanged file tells whether the file was read (its digest remembered) or not.
TEST(DebouncerTest, AnOwnWriteStillAsWrittenIsNotReadAgain) {
  struct Case {
    const char* Name;
    bool StampMatches;  // the file is still at the stamp's size and time when it settles
    bool ReadAtSettle;
  };
  for (const Case& c : {Case{"as written", true, false}, Case{"changed since", false, true}}) {
    SCOPED_TRACE(c.Name);
    DebounceFixture f;
    std::string p = f.Dir.Join("rollout.jsonl");
    WriteFileOrDie(p, "written\n");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string other = f.Dir.Join("other");
    WriteFileOrDie(other, "another text\n");
    auto digest = HashFile(other);
    ASSERT_TRUE(digest.has_value());
    f.Deb.NoteOwnWrite(p, WrittenStamp{st.st_size, c.StampMatches ? mtime : mtime - 1, *digest});
    f.Deb.Notify(p);
    ASSERT_EQ(f.Settle(0), std::vector<std::string>{p});
    size_t from = f.Rec.Count();
    f.Deb.Notify(p);  // nothing changed
    EXPECT_EQ(f.Settle(from).size(), c.ReadAtSettle ? 0u : 1u);
  }
}

TEST(DebouncerTest, AtMostSlotsEvaluationsRunAtOnce) {
  TempDir dir;
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, done = 0;
  bool release = false;
  Debouncer deb(
      500ms,
      [&](const std::string&) {
        std::unique_lock lock(mu);
        peak = std::max(peak, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        --running;
        ++done;
        cv.notify_all();
        return true;
      },
      clock, 4);
  for (int i = 0; i < 5; ++i) {
    std::string p = dir.Join("f" + std::to_string(i));
    WriteFileOrDie(p, std::to_string(i));
    deb.Notify(p);
  }
  clock.Advance(500ms);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 5; }));
  }
  EXPECT_EQ(peak, 4);
}

// ---- sources -----------------------------------------------------------------------------------

// Reads a source on a thread of its own, noting every event in the debouncer and recording it.
class Pump {
 public:
  Pump(Source& src, Debouncer* deb) : src_(src), deb_(deb) {
    thread_ = std::jthread([this] {
      for (;;) {
        auto n = src_.Next(base::Background());
        if (!n) return;
        std::lock_guard lock(mu_);
        if (n->Err) {
          errors_.push_back(n->Err.Message());
        } else {
          events_.push_back(n->Change);
          if (deb_ != nullptr) deb_->Notify(n->Change.Path);
        }
        cv_.notify_all();
      }
    });
  }
  bool WaitEvent(const std::string& path, int op = kOpChanged) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (auto& e : events_)
        if (e.Path == path && e.Op == op) return true;
      return false;
    });
  }
  bool WaitError(const std::string& needle) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (auto& e : errors_)
        if (e.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  Source& src_;
  Debouncer* deb_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> errors_;
  std::jthread thread_;
};

// inotifywait -m -r on the same tree: the independent record of what the kernel reported.
class Oracle {
 public:
  explicit Oracle(const std::string& root) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      execlp("inotifywait", "inotifywait", "-m", "-r", "--format", "%e|%w%f", "-e",
             "create,modify,close_write,moved_to,moved_from,delete,attrib", root.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    pipe_ = fdopen(fds[0], "r");
    thread_ = std::jthread([this] {
      char line[4096];
      while (fgets(line, sizeof line, pipe_) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lock(mu_);
        lines_.push_back(s);
        cv_.notify_all();
      }
    });
  }
  ~Oracle() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);  // the child started above, by its id
      waitpid(pid_, nullptr, 0);
    }
    if (thread_.joinable()) thread_.join();
    if (pipe_ != nullptr) fclose(pipe_);
  }
  bool Ok() const { return pipe_ != nullptr; }
  bool WaitReady() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (auto& l : lines_)
        if (l.find("Watches established") != std::string::npos) return true;
      return false;
    });
  }
  bool WaitPath(const std::string& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (auto& l : lines_)
        if (l.size() > path.size() && l.compare(l.size() - path.size(), path.size(), path) == 0 &&
            l[l.size() - path.size() - 1] == '|')
          return true;
      return false;
    });
  }
  // Files (not folders) that the kernel reported as created, written or moved in, since from.
  std::set<std::string> ChangedFiles(size_t from) {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (size_t i = from; i < lines_.size(); ++i) {
      auto bar = lines_[i].find('|');
      if (bar == std::string::npos) continue;
      std::string ev = lines_[i].substr(0, bar), path = lines_[i].substr(bar + 1);
      if (ev.find("ISDIR") != std::string::npos) continue;
      if (ev.find("CREATE") != std::string::npos || ev.find("MODIFY") != std::string::npos ||
          ev.find("MOVED_TO") != std::string::npos || ev.find("CLOSE_WRITE") != std::string::npos)
        out.insert(path);
    }
    return out;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

TEST(RecursiveSourceTest, OneSettledCallbackPerContentChangeMatchesInotifywait) {
  if (system("command -v inotifywait >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "inotifywait (inotify-tools) is not installed";
  }
  TempDir home;
  std::string root = home.Join("tree"), outside = home.Join("outside");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  base::FakeClock clock;
  Recorder rec;
  Debouncer deb(500ms, [&](const std::string& p) { return rec.Settle(p); }, clock, 1);
  auto src = NewRecursiveSource(root);
  ASSERT_TRUE(src) << src.error().Message();
  Pump pump(**src, &deb);
  Oracle oracle(root);
  ASSERT_TRUE(oracle.Ok());
  ASSERT_TRUE(oracle.WaitReady());
  WriteFileOrDie(root + "/.ready", "r");
  ASSERT_TRUE(oracle.WaitPath(root + "/.ready"));
  ASSERT_TRUE(pump.WaitEvent(root + "/.ready"));
  clock.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor(root + "/.ready"));

  auto r = [&](const std::string& rel) { return root + "/" + rel; };
  struct Step {
    const char* Name;
    std::string Shell;
    std::set<std::string> Expect;  // paths settled by this step
  };
  std::vector<Step> steps = {
      {"create", "echo a > f1", {r("f1")}},
      {"modify", "echo b >> f1", {r("f1")}},
      {"rewrite with the same bytes", "printf 'a\\nb\\n' > f1", {}},
      {"rename in", "echo in > '" + outside + "/f2' && mv '" + outside + "/f2' f2", {r("f2")}},
      {"rename out", "mv f2 '" + outside + "/f2b'", {}},
      {"rename inside", "mv f1 f1b", {r("f1b")}},
      {"mkdir -p with files",
       "mkdir -p d1/d2/d3 && echo x > d1/d2/d3/g1 && echo y > d1/g2",
       {r("d1/d2/d3/g1"), r("d1/g2")}},
      {"write in a new deep folder", "echo z >> d1/d2/d3/g1", {r("d1/d2/d3/g1")}},
      {"folder renamed inside the tree", "mv d1 e1", {r("e1/d2/d3/g1"), r("e1/g2")}},
      {"write below the renamed folder", "echo w >> e1/d2/d3/g1", {r("e1/d2/d3/g1")}},
      {"rm -r", "rm -r e1", {}},
      {"node_modules is not watched", "mkdir node_modules && echo n > node_modules/n", {}},
  };
  int mark = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(s.Name);
    size_t from = rec.Count(), oracle_from = oracle.Size();
    ASSERT_EQ(system(("cd '" + root + "' && " + s.Shell).c_str()), 0);
    // A marker moved in after the step (one event only): both inotify queues keep order, so
    // once both have reported it they have reported the whole step.
    std::string marker = r(".mark-" + std::to_string(++mark));
    WriteFileOrDie(outside + "/mark", std::to_string(mark));
    ASSERT_EQ(rename((outside + "/mark").c_str(), marker.c_str()), 0);
    ASSERT_TRUE(oracle.WaitPath(marker));
    ASSERT_TRUE(pump.WaitEvent(marker));
    clock.Advance(500ms);
    ASSERT_TRUE(rec.WaitFor(marker, from)) << deb.Pending() << " " << pump.Events().size();
    auto calls = rec.Calls();
    std::multiset<std::string> got;
    for (size_t i = from; i < calls.size(); ++i)
      if (calls[i] != marker) got.insert(calls[i]);
    EXPECT_EQ(got, std::multiset<std::string>(s.Expect.begin(), s.Expect.end()));
    // Every file the kernel reported as changed and that still exists was settled (files under
    // node_modules are not watched by design).
    for (const auto& p : oracle.ChangedFiles(oracle_from)) {
      // Markers and the readiness file are the test's own.
      if (p.find("/.") != std::string::npos || p.find("/node_modules/") != std::string::npos)
        continue;
      if (access(p.c_str(), F_OK) != 0) continue;
      EXPECT_TRUE(got.contains(p) || s.Expect.empty()) << p;
    }
  }
  EXPECT_TRUE(pump.Errors().empty());
  deb.Stop();
  EXPECT_FALSE((*src)->Close());
}

// Injects a queue overflow into the next read, or a watch limit after a number of watches.
class FaultyInotify : public InotifyOps {
 public:
  std::atomic<bool> OverflowNext{false};
  std::atomic<int> WatchBudget{1 << 30};

  int AddWatch(int fd, const std::string& path, uint32_t mask) override {
    if (WatchBudget.fetch_sub(1) <= 0) return -ENOSPC;
    return InotifyOps::AddWatch(fd, path, mask);
  }
  long Read(int fd, void* buf, size_t n) override {
    long got = InotifyOps::Read(fd, buf, n);
    if (got > 0 && OverflowNext.exchange(false)) {
      inotify_event ev{};
      ev.wd = -1;
      ev.mask = IN_Q_OVERFLOW;
      memcpy(buf, &ev, sizeof ev);
      return sizeof ev;  // the kernel dropped what was queued
    }
    return got;
  }
};

TEST(RecursiveSourceTest, QueueOverflowRescansTheWholeTree) {
  TempDir home;
  ASSERT_EQ(mkdir(home.Join("sub").c_str(), 0700), 0);
  WriteFileOrDie(home.Join("a.md"), "a");
  WriteFileOrDie(home.Join("sub/b.md"), "b");
  FaultyInotify ops;
  SourceOptions opts;
  opts.Ops = &ops;
  auto src = NewRecursiveSource(home.path(), opts);
  ASSERT_TRUE(src);
  Pump pump(**src, nullptr);
  ops.OverflowNext = true;
  WriteFileOrDie(home.Join("sub/c.md"), "c");  // its own events are lost in the overflow
  ASSERT_TRUE(pump.WaitError("inotify queue overflow; re-scanning " + home.path()));
  for (const char* rel : {"a.md", "sub/b.md", "sub/c.md"}) {
    EXPECT_TRUE(pump.WaitEvent(home.Join(rel))) << rel;
  }
  EXPECT_FALSE((*src)->Close());
}

TEST(RecursiveSourceTest, WatchLimitFallsBackToPeriodicScanningAndLogsOnce) {
  TempDir home;
  ASSERT_EQ(mkdir(home.Join("sub").c_str(), 0700), 0);
  WriteFileOrDie(home.Join("sub/b.md"), "b");
  FaultyInotify ops;
  ops.WatchBudget = 1;  // the root gets its watch, the sub-folder hits the limit
  base::FakeClock clock;
  base::CapturingLogger log;
  SourceOptions opts{&clock, &log, &ops, std::chrono::seconds(10)};
  auto src = NewRecursiveSource(home.path(), opts);
  ASSERT_TRUE(src) << src.error().Message();
  Pump pump(**src, nullptr);
  ASSERT_TRUE(pump.WaitEvent(home.Join("sub/b.md")));  // announced when falling back

  struct Step {
    const char* Name;
    std::function<void()> Act;
    std::string Path;
    int Op;
  };
  std::vector<Step> steps = {
      {"changed", [&] { WriteFileOrDie(home.Join("sub/b.md"), "bigger"); }, "sub/b.md", kOpChanged},
      {"new folder with a file",
       [&] {
         mkdir(home.Join("n").c_str(), 0700);
         WriteFileOrDie(home.Join("n/x.md"), "x");
       },
       "n/x.md", kOpChanged},
      {"removed", [&] { unlink(home.Join("sub/b.md").c_str()); }, "sub/b.md", kOpRemoved},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.Name);
    pump.Clear();
    s.Act();
    clock.BlockUntilTimers(1);
    clock.Advance(10s);
    EXPECT_TRUE(pump.WaitEvent(home.Join(s.Path), s.Op));
  }
  EXPECT_EQ(log.Entries().size(), 1u);
  EXPECT_FALSE((*src)->Close());
}

TEST(SourceTest, SingleFolderFilteredAndAddTexts) {
  TempDir home;
  ASSERT_EQ(mkdir(home.Join("sub").c_str(), 0700), 0);
  auto dir = NewDirSource(home.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ((*dir)->Add("x").Message(),
            "watcher: Source supports only the directory passed to New");
  std::string wanted = home.Join("keep.json");
  auto filtered =
      NewFilteredSource(std::move(*dir), [&](const std::string& p) { return p == wanted; });
  Pump pump(*filtered, nullptr);
  WriteFileOrDie(home.Join("sub/deep.json"), "d");  // below the folder: not reported
  WriteFileOrDie(home.Join("Keep.json"), "k");      // another file: filtered out
  WriteFileOrDie(wanted, "w");
  ASSERT_TRUE(pump.WaitEvent(wanted));
  for (auto& e : pump.Events()) EXPECT_EQ(e.Path, wanted);
  EXPECT_FALSE(filtered->Close());

  auto tree = NewRecursiveSource(home.path());
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)->Add("x").Message(),
            "watcher/recursive: Add not supported (recursive watching auto-discovers via the "
            "root passed to NewRecursiveSource)");
  auto missing = NewRecursiveSource(home.Join("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("watcher/recursive: open "));
}

TEST(WatcherTest, RunFeedsTheDebouncerAndCloseRespectsOwnership) {
  TempDir home;
  base::FakeClock clock;
  Recorder rec;
  Debouncer deb(500ms, [&](const std::string& p) { return rec.Settle(p); }, clock, 1);
  auto src = NewDirSource(home.path());
  ASSERT_TRUE(src);
  std::shared_ptr<Source> shared(std::move(*src));
  Watcher w(shared, &deb, false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread run([&, ctx = ctx] { w.Run(ctx); });
  std::string p = home.Join("m.md");
  WriteFileOrDie(p, "m");
  // Wait until the watcher has noted the event (a timer is armed), then settle it.
  clock.BlockUntilTimers(1);
  clock.Advance(500ms);
  EXPECT_TRUE(rec.WaitFor(p));
  EXPECT_FALSE(w.Close());  // does not own the source: it stays open
  WriteFileOrDie(home.Join("n.md"), "n");
  clock.BlockUntilTimers(1);
  cancel();
  run.join();
  EXPECT_FALSE(shared->Close());
}

// A root that appears after the watch began carries its next change at once: the change reaches
// the source's queue from inotify (no scan runs here), so with the debouncer it settles one quiet
// period after the write. This holds for the first appearance (files written before the watch was
// placed are announced), for every later change, and again after the root is removed and made
// anew. On an idle machine each event arrives within a few milliseconds; the bound below is wide
// so that a loaded test machine does not fail it, and still far below any scan interval.
TEST(LateRootSourceTest, RootMadeAfterStartCarriesItsNextChangeAtOnce) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "tree" : "folder");
    TempDir home;
    const std::string root = home.Join("a/b/root");
    auto src = NewLateRootSource(root, recursive);
    ASSERT_TRUE(src) << src.error().Message();
    Pump pump(**src, nullptr);
    // Makes the folders (when given), then writes path, whose event must come at once.
    auto change = [&](const std::string& folders, const std::string& path, bool append) {
      if (!folders.empty()) std::filesystem::create_directories(folders);
      auto t0 = std::chrono::steady_clock::now();
      std::FILE* f = std::fopen(path.c_str(), append ? "a" : "w");
      ASSERT_NE(f, nullptr) << path;
      std::fputs("text\n", f);
      std::fclose(f);
      EXPECT_TRUE(pump.WaitEvent(path)) << path;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << path;
      pump.Clear();
    };

    // Made with a file inside at once: the file is announced once the watch is placed.
    change(root, root + "/early.md", false);
    change("", root + "/next.md", false);
    change("", root + "/early.md", true);
    if (recursive) {
      change(root + "/x", root + "/x/SKILL.md", false);
      change("", root + "/x/SKILL.md", true);
    }
    // Removed and made again: waited for, then watched again.
    std::filesystem::remove_all(home.Join("a/b"));
    change(root, root + "/again.md", false);
    change("", root + "/again.md", true);
    EXPECT_TRUE(pump.Errors().empty()) << pump.Errors().front();
    EXPECT_FALSE((*src)->Close());
  }
}

// A root removed and made again at once, over and over: each time the source may look while the
// root is half made, and a root that appears between its look at the root and its look for the
// folder above must still be watched as the root, not waited for as a folder that never comes.
TEST(LateRootSourceTest, RootMadeAgainAtOnceIsWatchedEveryTime) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "tree" : "folder");
    TempDir home;
    const std::string root = home.Join("a/b/root");
    auto src = NewLateRootSource(root, recursive);
    ASSERT_TRUE(src) << src.error().Message();
    Pump pump(**src, nullptr);
    for (int round = 0; round < 300; ++round) {
      std::filesystem::remove_all(home.Join("a/b"));
      std::filesystem::create_directories(root);
      const std::string path = root + "/r" + std::to_string(round) + ".md";
      WriteFileOrDie(path, "text");
      if (!pump.WaitEvent(path)) {
        ADD_FAILURE() << "round " << round << ": no event for " << path;
        break;
      }
    }
    EXPECT_TRUE(pump.Errors().empty()) << pump.Errors().front();
    EXPECT_FALSE((*src)->Close());
  }
}

TEST(LateRootSourceTest, RootPresentFromTheStartAnnouncesNothingItHolds) {
  TempDir home;
  const std::string root = home.Join("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  WriteFileOrDie(root + "/old.md", "old");
  auto src = NewLateRootSource(root, true);
  ASSERT_TRUE(src);
  Pump pump(**src, nullptr);
  WriteFileOrDie(root + "/new.md", "new");
  EXPECT_TRUE(pump.WaitEvent(root + "/new.md"));
  for (const Event& e : pump.Events()) EXPECT_NE(e.Path, root + "/old.md");
  EXPECT_TRUE((*src)->Add(root));
  EXPECT_FALSE((*src)->Close());
}

// A settled file is read once: hashed again while its node, size and times are as they were, it
// is not read. A write that keeps the size and puts the modification time back moves the status
// change time, and the file is read again.
TEST(HashFileTest, ASettledFileIsReadOnceUntilItIsWrittenAgain) {
  using torvelin::testing::ProcessBytesRead;
  TempDir dir;
  const std::string settled = dir.Join("settled.md");
  const std::string first(100000, 'a');
  WriteFileOrDie(settled, first);
  // The file's times must lie before the read for its digest to be kept: they are the kernel's
  // clock, which no test clock advances.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(HashFile(settled).value_or(""), base::Sha256Hex(first));
  int64_t before = ProcessBytesRead();
  ASSERT_EQ(HashFile(settled).value_or(""), base::Sha256Hex(first));
  EXPECT_LT(ProcessBytesRead() - before, 10000);

  struct stat st{};
  ASSERT_EQ(::stat(settled.c_str(), &st), 0);
  const std::string second(100000, 'b');
  WriteFileOrDie(settled, second);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, settled.c_str(), times, 0), 0);
  EXPECT_EQ(HashFile(settled).value_or(""), base::Sha256Hex(second));
}

}  // namespace
}  // namespace torvelin::watcher
