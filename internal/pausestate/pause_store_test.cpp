#include "internal/pausestate/pause_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::pausestate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

const base::Time kStart = base::Time::Unix(1704067200, 0);  // 2024-01-01T00:00:00Z

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PauseStoreTest, MissingOrEmptyFileMeansNothingPaused) {
  TempDir dir;
  base::FakeClock clock(kStart);
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    Store store(DefaultPath(dir.Join("state")), clock);
    EXPECT_EQ(store.Path, dir.Join("state/sync-pause.json"));
    if (empty_file) {
      ASSERT_EQ(::mkdir(dir.Join("state").c_str(), 0755), 0);
      WriteFileOrDie(store.Path, "");
    }
    auto s = store.Load();
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_FALSE(s->Global.Paused);
    EXPECT_TRUE(s->Global.Until.IsZero());
    EXPECT_FALSE(s->Adapters.has_value());
    EXPECT_FALSE(store.IsPaused("codex", kStart).Paused);
    EXPECT_FALSE(store.IsPaused("", kStart).Paused);
    ASSERT_FALSE(store.ResumeAdapter("codex"));
    EXPECT_EQ(Exists(store.Path), empty_file);
    if (empty_file) {
      EXPECT_EQ(ReadFileOrDie(store.Path), "");
    }
  }
}

TEST(PauseStoreTest, PauseGlobalUntilResumedWritesTheZeroTime) {
  TempDir dir;
  Store store(dir.Join("a/b/sync-pause.json"));
  ASSERT_FALSE(store.PauseGlobal(base::Duration(0)));
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n"
            "  \"global\": {\n"
            "    \"paused\": true,\n"
            "    \"until\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(Mode(store.Path), 0644u);
  EXPECT_EQ(Mode(dir.Join("a")), 0755u);
  EXPECT_EQ(Mode(dir.Join("a/b")), 0755u);
  Store::Status st = store.IsPaused("codex", base::Time::Unix(4102444800, 0));  // year 2100
  EXPECT_TRUE(st.Paused);
  EXPECT_EQ(st.Scope, "global");
}

TEST(PauseStoreTest, TimedPauseEndsAtItsEnd) {
  TempDir dir;
  base::FakeClock clock(base::Time::Unix(1704067200, 0, 3600));  // the local zone does not matter
  Store store(dir.Join("sync-pause.json"), clock);
  ASSERT_FALSE(store.PauseGlobal(minutes(90)));
  ASSERT_FALSE(store.PauseAdapter("codex", minutes(30)));
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n"
            "  \"global\": {\n"
            "    \"paused\": true,\n"
            "    \"until\": \"2024-01-01T01:30:00Z\"\n"
            "  },\n"
            "  \"adapters\": {\n"
            "    \"codex\": {\n"
            "      \"paused\": true,\n"
            "      \"until\": \"2024-01-01T00:30:00Z\"\n"
            "    }\n"
            "  }\n"
            "}");
  const base::Time end = kStart.Add(minutes(90));
  // The global pause wins over the agent's own.
  EXPECT_EQ(store.IsPaused("codex", kStart).Scope, "global");
  EXPECT_TRUE(store.IsPaused("kilo", end.Add(base::Duration(-1))).Paused);
  EXPECT_FALSE(store.IsPaused("kilo", end).Paused);  // equal counts as ended
  EXPECT_FALSE(store.IsPaused("codex", end).Paused);

  // Cleaning before the end changes nothing; at the end both entries go.
  ASSERT_FALSE(store.CleanExpired(kStart.Add(minutes(10))));
  EXPECT_TRUE(store.Load()->Global.Paused);
  ASSERT_FALSE(store.CleanExpired(end));
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n"
            "  \"global\": {\n"
            "    \"paused\": false,\n"
            "    \"until\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "}");
}

TEST(PauseStoreTest, GlobalAndAgentPausesAreIndependent) {
  TempDir dir;
  base::FakeClock clock(kStart);
  Store store(dir.Join("sync-pause.json"), clock);
  ASSERT_FALSE(store.PauseGlobal(hours(1)));
  ASSERT_FALSE(store.PauseAdapter("kilo", base::Duration(0)));
  ASSERT_FALSE(store.PauseAdapter("codex", base::Duration(0)));
  auto s = store.Load();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Global.Paused);
  ASSERT_TRUE(s->Adapters.has_value());
  EXPECT_EQ(s->Adapters->size(), 2u);

  ASSERT_FALSE(store.ResumeGlobal());
  EXPECT_EQ(store.IsPaused("codex", kStart).Scope, "adapter");
  EXPECT_FALSE(store.IsPaused("claude-code", kStart).Paused);
  EXPECT_FALSE(store.IsPaused("", kStart).Paused);  // the global pause only

  ASSERT_FALSE(store.ResumeAdapter("codex"));
  ASSERT_FALSE(store.ResumeAdapter("absent"));
  EXPECT_FALSE(store.IsPaused("codex", kStart).Paused);
  EXPECT_TRUE(store.IsPaused("kilo", kStart).Paused);
  ASSERT_FALSE(store.ResumeAdapter("kilo"));
  // The last entry gone, the member goes too.
  EXPECT_EQ(ReadFileOrDie(store.Path).find("adapters"), std::string::npos);
}

// The pauses in force name the global pause "" and each agent by its name; a timed pause is in
// force up to its end only, also one not yet cleared from the file.
TEST(PauseStoreTest, InForcePausesAtATime) {
  TempDir dir;
  base::FakeClock clock(kStart);
  Store store(dir.Join("sync-pause.json"), clock);
  ASSERT_FALSE(store.PauseGlobal(hours(1)));
  ASSERT_FALSE(store.PauseAdapter("codex", base::Duration(0)));
  ASSERT_FALSE(store.PauseAdapter("kilo", minutes(5)));
  auto s = store.Load();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(InForcePauses(*s, kStart), (std::set<std::string>{"", "codex", "kilo"}));
  EXPECT_EQ(InForcePauses(*s, kStart.Add(minutes(5))), (std::set<std::string>{"", "codex"}));
  EXPECT_EQ(InForcePauses(*s, kStart.Add(hours(1))), std::set<std::string>{"codex"});
  EXPECT_TRUE(InForcePauses(State{}, kStart).empty());
}

TEST(PauseStoreTest, HandWrittenFiles) {
  TempDir dir;
  Store store(dir.Join("sync-pause.json"));
  // Unknown keys ignored, a missing "until" is the zero time, an entry that is not paused never
  // counts and is never cleaned, and an empty "adapters" member still counts as present.
  WriteFileOrDie(store.Path, R"({"extra": 1, "global": {"paused": true},
      "adapters": {"codex": {"paused": false, "until": "2020-01-01T00:00:00Z"},
                   "kilo": {"paused": true, "until": "2030-01-01T02:00:00+02:00"}}})");
  EXPECT_EQ(store.IsPaused("x", kStart).Scope, "global");
  ASSERT_FALSE(store.ResumeGlobal());
  EXPECT_FALSE(store.IsPaused("codex", kStart).Paused);
  EXPECT_TRUE(store.IsPaused("kilo", kStart).Paused);
  ASSERT_FALSE(store.CleanExpired(base::Time::Unix(1893456000, 0)));  // 2030-01-01T00:00:00Z
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n"
            "  \"global\": {\n"
            "    \"paused\": false,\n"
            "    \"until\": \"0001-01-01T00:00:00Z\"\n"
            "  },\n"
            "  \"adapters\": {\n"
            "    \"codex\": {\n"
            "      \"paused\": false,\n"
            "      \"until\": \"2020-01-01T00:00:00Z\"\n"
            "    }\n"
            "  }\n"
            "}");

  WriteFileOrDie(store.Path, R"({"global": {"paused": false}, "adapters": {}})");
  ASSERT_FALSE(store.ResumeAdapter("codex"));
  EXPECT_EQ(ReadFileOrDie(store.Path),
            "{\n  \"global\": {\n    \"paused\": false,\n"
            "    \"until\": \"0001-01-01T00:00:00Z\"\n  }\n}");
}

TEST(PauseStoreTest, Failures) {
  TempDir dir;
  Store store(dir.Join("sync-pause.json"));
  const std::string garbage = "{\"global\": ";
  WriteFileOrDie(store.Path, garbage);
  const std::string prefix = "pausestate: parse " + store.Path + ": ";
  auto s = store.Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), prefix + "unexpected end of JSON input");
  for (base::Error err :
       {store.PauseGlobal(hours(1)), store.ResumeGlobal(), store.PauseAdapter("codex", hours(1)),
        store.ResumeAdapter("codex"), store.CleanExpired(kStart)}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  }
  EXPECT_EQ(ReadFileOrDie(store.Path), garbage);
  EXPECT_FALSE(store.IsPaused("codex", kStart).Paused);

  WriteFileOrDie(store.Path, R"({"global": {"paused": "yes"}})");
  EXPECT_FALSE(store.Load().has_value());

  Store unnamed("");
  EXPECT_EQ(unnamed.Load().error().Message(), "pausestate: empty path");
  EXPECT_EQ(unnamed.PauseGlobal(hours(1)).Message(), "pausestate: empty path");

  // A read failure other than a missing file is reported, and nothing is written.
  WriteFileOrDie(dir.Join("file"), "");
  Store unreadable(dir.Join("file/sync-pause.json"));
  base::Error err = unreadable.PauseGlobal(hours(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pausestate: read " + unreadable.Path + ": open " + unreadable.Path +
                               ": not a directory");
  EXPECT_FALSE(unreadable.IsPaused("", kStart).Paused);

  // The file is missing, but its directory cannot be made (a dangling link stands there).
  ASSERT_EQ(::symlink(dir.Join("nowhere/deeper").c_str(), dir.Join("link").c_str()), 0);
  Store blocked(dir.Join("link/sync-pause.json"));
  err = blocked.PauseGlobal(hours(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pausestate: mkdir " + dir.Join("link") + ": mkdir " + dir.Join("link") +
                               ": file exists");
}

// Two processes pause disjoint agents at the same time, each through its own Store: every pause
// reported as done is in the file.
TEST(PauseStoreTest, ChangesFromTwoProcessesAreAllKept) {
  TempDir dir;
  const std::string path = DefaultPath(dir.Join("state"));
  constexpr int kChanges = 100;
  std::string failures =
      sharedfile::testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
        Store store(path);
        const std::string agent = (side == 0 ? "parent-" : "child-") + std::to_string(i);
        if (base::Error err = store.PauseAdapter(agent, hours(1))) return err;
        // The parent also flips the global pause, as the tray does while the command line works.
        if (side == 0)
          return i % 2 == 0 ? store.PauseGlobal(base::Duration(0)) : store.ResumeGlobal();
        return base::Error();
      });
  ASSERT_EQ(failures, "");
  auto s = Store(path).Load();
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(s->Adapters.has_value());
  EXPECT_EQ(s->Adapters->size(), 2u * kChanges);
  for (const char* prefix : {"parent-", "child-"}) {
    for (int i = 0; i < kChanges; ++i) {
      EXPECT_TRUE(s->Adapters->contains(prefix + std::to_string(i))) << prefix << i;
    }
  }
  EXPECT_FALSE(s->Global.Paused);  // the parent's last change was a resume
}

// Every change (pause, resume, expiry clean-up) holds the file's lock: while another process
// holds it and never lets go, each gives up after its deadline and the file is left alone.
TEST(PauseStoreTest, EveryChangeWaitsForTheLockAndGivesUpAtItsDeadline) {
  TempDir dir;
  base::FakeClock clock(kStart);
  Store store(dir.Join("sync-pause.json"), clock);
  store.LockTimeout = std::chrono::milliseconds(30);
  ASSERT_FALSE(store.PauseGlobal(minutes(-1)));  // until resumed
  ASSERT_FALSE(store.PauseAdapter("codex", minutes(1)));
  const std::string before = ReadFileOrDie(store.Path);

  sharedfile::testing::LockHolder holder(store.Path);
  ASSERT_TRUE(holder.Holding());
  struct Case {
    const char* Name;
    std::function<base::Error()> Change;
  };
  const Case cases[] = {
      {"PauseGlobal", [&] { return store.PauseGlobal(hours(1)); }},
      {"ResumeGlobal", [&] { return store.ResumeGlobal(); }},
      {"PauseAdapter", [&] { return store.PauseAdapter("kilo", hours(1)); }},
      {"ResumeAdapter", [&] { return store.ResumeAdapter("codex"); }},
      {"CleanExpired", [&] { return store.CleanExpired(kStart.Add(hours(1))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Error err = c.Change();
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
    EXPECT_EQ(err.Message(), "sharedfile: " + store.Path +
                                 " is being changed by another process: gave up after 30ms: "
                                 "filelock: timeout");
    EXPECT_EQ(ReadFileOrDie(store.Path), before);
  }
  // Readers take no lock.
  EXPECT_TRUE(store.Load().has_value());
  EXPECT_EQ(store.IsPaused("codex", kStart).Scope, "global");
}

}  // namespace
}  // namespace torvelin::pausestate
