/*
 * Exercises the foreground `watch` and `sync` commands against real files, a real SQLite database
 * and a pseudo-terminal. The watch tests run the command on a second thread, change files until
 * the watch proves to be in place, make the change under test, then cancel the context and join
 * before reading the captured output. Most waits poll with a bounded number of tries, because
 * nothing announces the moment a directory is being watched. The sync tests cancel up front when
 * only the start and stop lines matter, and hold imports back when the waiting count must show.
 */
#include "cmd/torvelin/watch_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/sync_cmd.h"
#include "internal/agents/registry.h"
#include "internal/base/file_util.h"
#include "internal/sqlitedb/sqlitedb.h"
#include "internal/tcf/core/store.h"

namespace torvelin::cli {
namespace {

using testutil::RunTree;
using testutil::ShapedAdapter;
using torvelin::testing::WriteFileOrDie;

// A watch over a temporary folder with one test adapter, "codex". The adapter records its imports
// in a log shared with the test, and cancel_ plays the part of Ctrl-C.
class WatchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Join("agent");
    ASSERT_FALSE(base::MkdirAll(dir_ + "/sub", 0755));
    ShapedAdapter codex("codex");
    // The test waits on this same log while the command's threads fill it, so it must be the
    // shared object, not a second one.
    codex.Imports = imports_;
    builders_ = testutil::BuildersOf({{"codex", codex}});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Builds a new command tree and drops the previous one, so a reference from an earlier call no
  // longer holds. Only the two paths are set again here; flags_ otherwise keeps its values from
  // call to call.
  Command& Tree() {
    flags_.Store = home_.Join("store");
    flags_.SecretsRoot = home_.Join("secrets");
    root_ = std::make_unique<Command>("torvelin", "test");
    AddWatchCommand(*root_, flags_, builders_, ctx_);
    return *root_;
  }

  // flags_ and builders_ are declared before root_, so the tree that refers to them is destroyed
  // first.
  testutil::TempHome home_;
  std::string dir_;
  std::shared_ptr<testutil::ImportLog> imports_ = std::make_shared<testutil::ImportLog>();
  AdapterBuilders builders_;
  WatchFlags flags_;
  std::unique_ptr<Command> root_;
  base::Context ctx_;
  std::function<void()> cancel_;
};

TEST_F(WatchCommandTest, ImportsEachSettledChangeOnce) {
  Command& tree = Tree();
  testutil::RunResult result;
  // The command blocks until it is cancelled, hence the thread. It writes result, which may be
  // read only after the join.
  std::thread run([&] { result = RunTree(tree, {"watch", "codex", dir_, "--quiet", "500ms"}); });

  // The watch is in place once a probe file comes through.
  const std::string probe = dir_ + "/probe.md";
  bool started = false;
  // Each probe waits out more than the quiet period, so that it can settle.
  for (int i = 0; i < 30 && !started; ++i) {
    // The number makes the content new each time; the same bytes again would be suppressed by the
    // digest.
    WriteFileOrDie(probe, "probe " + std::to_string(i));
    // The log's mutex guards Paths. No other file exists yet, so any recorded path must be the
    // probe.
    std::unique_lock lock(imports_->Mu);
    started = imports_->Cv.wait_for(lock, std::chrono::milliseconds(1500),
                                    [&] { return !imports_->Paths.empty(); });
  }
  ASSERT_TRUE(started);

  const std::string a = dir_ + "/a.md";
  // Five quick writes fall within one quiet period of 500 ms and should come through as one
  // import, of "version 4".
  for (int i = 0; i < 5; ++i) WriteFileOrDie(a, "version " + std::to_string(i));
  ASSERT_TRUE(imports_->WaitFor(a));
  WriteFileOrDie(a, "version 4");  // the same bytes again
  WriteFileOrDie(dir_ + "/bad.md", "refused");
  WriteFileOrDie(dir_ + "/sub/deep.md", "not watched without --recursive");
  // Written after all the others, so its import shows that the watch was still at work after
  // deep.md appeared; the zero count for deep.md then means something.
  const std::string marker = dir_ + "/z.md";
  WriteFileOrDie(marker, "marker");
  // Both are awaited, since the order in which different files settle isn't fixed.
  ASSERT_TRUE(imports_->WaitFor(dir_ + "/bad.md"));
  ASSERT_TRUE(imports_->WaitFor(marker));
  // The log can show z.md before its output line is printed. Cancelling right here therefore tests
  // that the command finishes such an import before it returns.
  cancel_();
  run.join();

  EXPECT_EQ(result.Code, 0) << result.Err;
  // One import covers the five quick writes and the later rewrite with the same bytes.
  EXPECT_EQ(imports_->Count(a), 1u);
  EXPECT_EQ(imports_->Count(dir_ + "/sub/deep.md"), 0u);
  const std::string& out = result.Out;
  EXPECT_TRUE(out.starts_with("watch: monitoring " + dir_ +
                              " for codex (non-recursive, quiet=500ms); Ctrl-C to stop\n"))
      << out;
  EXPECT_NE(out.find("watch: imported a.md (codex) \u2192 id-a.md\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watch: skip bad.md: refused by the test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watch: stopped\n"), std::string::npos) << out;
  // An import in flight at the interrupt finishes before the command returns.
  EXPECT_NE(out.find("watch: imported z.md (codex) \u2192 id-z.md\n"), std::string::npos) << out;
}

// Kilo's database in the watched folder: each session is imported once, and a session Kilo
// changes later (in its write-ahead log) is imported again, alone.
TEST_F(WatchCommandTest, KiloDatabaseImportsEachSessionOnce) {
  const std::string db_path = dir_ + "/kilo.db";
  // An empty file is a valid empty SQLite database, so it can be opened and given its tables.
  WriteFileOrDie(db_path, "");
  // The watch reads this database while the test writes it, so a statement may wait up to a second
  // for a lock.
  auto db = sqlitedb::DB::Open(db_path, {.ReadOnly = false, .BusyTimeoutMs = 1000});
  ASSERT_TRUE(db.has_value());
  // In WAL mode commits go to the write-ahead log first, so later changes reach the watch through
  // that file, not only through kilo.db. Each of the two sessions starts with one message.
  ASSERT_FALSE(db->Exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE session (id text PRIMARY KEY, project_id text NOT NULL, workspace_id text, "
      "parent_id text, slug text NOT NULL, directory text NOT NULL, path text, title text NOT "
      "NULL, version text NOT NULL, share_url text, revert text, permission text, agent text, "
      "model text, time_created integer NOT NULL, time_updated integer NOT NULL, time_compacting "
      "integer, time_archived integer);"
      "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer "
      "NOT NULL, time_updated integer NOT NULL, data text NOT NULL);"
      "CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT "
      "NULL, time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);"
      "INSERT INTO session (id, project_id, slug, directory, title, version, time_created, "
      "time_updated) VALUES ('ses_a', 'global', 'a', '', 'first', '7.7.9', 1, 1), ('ses_b', "
      "'global', 'b', '', 'second', '7.7.9', 2, 2);"
      "INSERT INTO message VALUES ('m1', 'ses_a', 1, 1, '{\"role\":\"user\"}'),"
      "('m2', 'ses_b', 2, 2, '{\"role\":\"user\"}');"
      "INSERT INTO part VALUES ('p1', 'm1', 'ses_a', 1, 1, '{\"type\":\"text\",\"text\":\"a\"}'),"
      "('p2', 'm2', 'ses_b', 2, 2, '{\"type\":\"text\",\"text\":\"b\"}');"));
  // The real Kilo adapter takes part here, pointed at a temporary home so that it doesn't touch
  // the user's own. It must be in builders_ before the command runs.
  builders_["kilo"] =
      [this](const std::string&) -> base::Result<std::unique_ptr<adapter::Adapter>> {
    auto k = agents::Build("kilo", {});
    if (k) agents::Find("kilo")->PointAtHome(**k, home_.Join("kilohome"));
    return k;
  };
  Command& tree = Tree();
  testutil::RunResult result;
  std::thread run([&] { result = RunTree(tree, {"watch", "kilo", dir_, "--quiet", "100ms"}); });
  // A store of the test's own, opened afresh for each look (the watch makes the store's folders).
  auto listed = [&] {
    tcf::Store store(flags_.Store);
    auto all = store.ListArtifacts(tcf::kKindConversation);
    // A store that can't be listed yet counts as empty, so polling may begin before the watch has
    // created its folders.
    return all ? std::move(*all) : std::vector<tcf::Artifact>{};
  };
  // Finds a conversation by its session title and returns its number of events, or 0 while it
  // isn't there, which lets the loop below simply keep asking.
  auto events_of = [&](const std::string& name) {
    for (const tcf::Artifact& a : listed()) {
      if (a.Name != name) continue;
      tcf::Store store(flags_.Store);
      auto events = store.ReadEvents(tcf::kKindConversation, a.ArtifactID);
      return events ? events->size() : size_t{0};
    }
    return size_t{0};
  };
  auto conversations = [&] { return listed().size(); };
  // Touching the database until the watch is in place.
  for (int i = 0; i < 100 && conversations() < 2; ++i) {
    // share_url is not part of the conversation: a change of it appends nothing.
    ASSERT_FALSE(db->Exec("UPDATE session SET share_url = '" + std::to_string(i) + "'"));
    // Longer than the quiet period of 100 ms, so one update can settle before the next restarts
    // the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The thread is joined before FAIL leaves the function, because destroying a joinable
  // std::thread ends the process.
  if (conversations() < 2u) {
    cancel_();
    run.join();
    FAIL() << "the watch imported no session: " << result.Out << result.Err;
  }
  // Only ses_b gains a message. The database is imported whole again, so ses_a passes through the
  // adapter too and must keep its single event.
  ASSERT_FALSE(
      db->Exec("INSERT INTO message VALUES ('m3', 'ses_b', 3, 3, "
               "'{\"role\":\"assistant\",\"time\":{\"completed\":3}}');"
               "INSERT INTO part VALUES ('p3', 'm3', 'ses_b', 3, 3, "
               "'{\"type\":\"text\",\"text\":\"b2\"}');"
               "UPDATE session SET time_updated = 3 WHERE id = 'ses_b'"));
  for (int i = 0; i < 100 && events_of("second") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  cancel_();
  run.join();
  EXPECT_EQ(result.Code, 0) << result.Err;
  EXPECT_EQ(events_of("second"), 2u);
  EXPECT_EQ(events_of("first"), 1u);
  // One line per session and change: the first session once, the second twice.
  size_t lines = 0;
  // Counts occurrences by searching again one character past each match.
  for (size_t at = 0;
       (at = result.Out.find("watch: imported kilo.db (kilo)", at)) != std::string::npos; ++at) {
    ++lines;
  }
  // First once plus second twice makes three. The repeated share_url updates may import the
  // database many times, but without new events they must add no line.
  EXPECT_EQ(lines, 3u) << result.Out;
}

// The folders are created while the watch is running, so the file is seen only if new subfolders
// are registered at every level.
TEST_F(WatchCommandTest, RecursiveWatchesNewSubfolders) {
  Command& tree = Tree();
  testutil::RunResult result;
  std::thread run(
      [&] { result = RunTree(tree, {"watch", "-r", "codex", dir_, "--quiet", "20ms"}); });
  const std::string deep = dir_ + "/new/deeper/x.md";
  bool seen = false;
  // A file written before its folder is registered can be missed, so each round writes new content
  // and waits 100 ms, well beyond the quiet period of 20 ms.
  for (int i = 0; i < 200 && !seen; ++i) {
    // Creating the folders again is harmless when they exist; a real failure ends the loop and
    // leaves seen false.
    if (base::MkdirAll(dir_ + "/new/deeper", 0755)) break;
    WriteFileOrDie(deep, "x " + std::to_string(i));
    std::unique_lock lock(imports_->Mu);
    seen = imports_->Cv.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return std::find(imports_->Paths.begin(), imports_->Paths.end(), deep) !=
             imports_->Paths.end();
    });
  }
  cancel_();
  run.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(result.Code, 0) << result.Err;
  EXPECT_NE(result.Out.find("watch: imported new/deeper/x.md (codex) \u2192 id-x.md\n"),
            std::string::npos)
      << result.Out;
}

TEST_F(WatchCommandTest, FailuresBeforeWatching) {
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  // "nope" is no known agent, while "kilo" is known but absent from the fixture's builders, so the
  // two messages differ. The "*" accepts any error text for the missing folder.
  const Case cases[] = {
      {{"watch", "nope", "."}, "error: unknown adapter \"nope\"\n"},
      {{"watch", "kilo", "."}, "error: adapter \"kilo\" is not part of this build\n"},
      {{"watch", "codex", "/nonexistent/folder"}, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[1] + " " + c.Args[2]);
    auto r = RunTree(Tree(), c.Args);
    EXPECT_EQ(r.Code, 1);
    // The folder must be refused while the engine is being set up, before the command claims to
    // monitor it.
    EXPECT_EQ(r.Out, "");  // no monitoring line
    if (c.Err != "*") {
      EXPECT_EQ(r.Err, c.Err);
    }
  }
}

TEST(SyncDirTest, RunsTheEngineUntilCancelled) {
  testutil::TempHome home;
  ASSERT_FALSE(base::MkdirAll(home.Join("work"), 0755));
  std::map<std::string, ShapedAdapter> protos;
  for (const char* name : {"claude-code", "codex", "kilo", "hermes"}) {
    protos.emplace(name, ShapedAdapter(name));
  }
  AdapterBuilders builders = testutil::BuildersOf(protos);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();  // stops the engine as soon as it runs
  SyncFlags flags;
  flags.Store = home.Join("store");
  flags.SecretsRoot = home.Join("secrets");
  Command root("torvelin", "test");
  AddSyncCommands(root, flags, builders, base::RealClock(), ctx);
  auto r = RunTree(root, {"sync", home.Join("work")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  // The adapters aren't listed in the order of the protos map, which would sort hermes before
  // kilo.
  EXPECT_EQ(r.Out, "sync: watching " + home.Join("work") +
                       " (non-recursive, 4 adapters: claude-code, codex, kilo, hermes); Ctrl-C "
                       "to stop\nsync: stopped\n");

  // A known agent whose adapter is not in this build is left out, not a failure of the command.
  builders.erase("hermes");
  // The same command tree runs again: it looks at builders when it runs, so the erased entry is
  // noticed without registering the command anew.
  r = RunTree(root, {"sync", home.Join("work")});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, "sync: watching " + home.Join("work") +
                       " (non-recursive, 3 adapters: claude-code, codex, kilo); Ctrl-C to stop\n"
                       "sync: stopped\n");
}

// While imports wait, a terminal on standard error shows how many; the line is cleared at the end.
TEST(SyncDirTest, ProgressOnATerminal) {
  testutil::TempHome home;
  const std::string work = home.Join("work");
  ASSERT_FALSE(base::MkdirAll(work, 0755));
  auto imports = std::make_shared<testutil::ImportLog>();
  // Imports block until Release is called, so files pile up behind them and there is something to
  // count.
  imports->Hold = true;
  std::map<std::string, ShapedAdapter> protos;
  for (const char* name : {"claude-code", "codex", "kilo", "hermes"}) {
    protos.emplace(name, ShapedAdapter(name));
  }
  // Only this adapter is held back; the other three keep no log.
  protos.at("claude-code").Imports = imports;
  AdapterBuilders builders = testutil::BuildersOf(protos);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  SyncFlags flags;
  flags.Store = home.Join("store");
  flags.SecretsRoot = home.Join("secrets");
  flags.Quiet = std::chrono::milliseconds(20);
  Command root("torvelin", "test");
  AddSyncCommands(root, flags, builders, base::RealClock(), ctx);

  // The slave end replaces standard error, so the command finds a terminal there, and the test
  // reads what was shown from the master end. The master is non-blocking, so the read loops stop
  // once it is drained.
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty here";
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // Flushed before the switch, so that text buffered earlier goes to the real standard error and
  // not into the captured output.
  std::cerr.flush();
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  int code = -1;
  // Input and output are private streams, but std::cerr is shared by the whole process, so the
  // test must not write to it until the thread is joined.
  std::thread run([&] {
    std::istringstream in;
    std::ostringstream out;
    code = Main(root, {"sync", work}, in, out, std::cerr);
  });
  // Files keep arriving: once the held imports fill every evaluation slot, later files wait and
  // the line must appear.
  std::string shown;
  // Stops as soon as the text appears. At most 400 files and 50 ms of waiting for each bound the
  // loop to about 20 seconds if it never does.
  for (int i = 0; i < 400 && shown.find("waiting to be imported") == std::string::npos; ++i) {
    WriteFileOrDie(work + "/f" + std::to_string(i) + ".md", "x");
    struct pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {  // waits for the terminal's output, at most 50 ms per file
      char buf[4096];
      ssize_t n;
      while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
    }
  }
  // The held imports must be let go before the join, which could otherwise wait on them for ever.
  imports->Release();
  cancel();
  run.join();
  // Flushed while descriptor 2 is still the terminal, so the last output lands in the capture;
  // only then is the saved descriptor put back.
  std::cerr.flush();
  ::dup2(saved, 2);
  ::close(saved);
  // Collects what was written after the loop ended, including the final clearing of the line,
  // before either end is closed.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<size_t>(n));
  ::close(slave);
  ::close(master);
  EXPECT_EQ(code, 0);
  // The sequence \x1b[K erases from the cursor to the end of the line, so a shorter count leaves
  // no remains of a longer one.
  EXPECT_NE(shown.find(" waiting to be imported\x1b[K"), std::string::npos) << shown;
  // A return to the first column followed by an erase must come last, leaving an empty line for
  // whatever the terminal shows next.
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
}

}  // namespace
}  // namespace torvelin::cli
