/*
 * Checks how a conversation branch becomes a Kilo session: first the pure steps, building the
 * export document and judging what the import printed, then the whole write against a database in
 * a temporary home. For the whole write a stub kilo stands first on PATH, acts by KILO_STUB_MODE
 * and leaves its arguments, working folder and document in the log folder for the tests to read.
 * Each fixture test calls Env before its first Write, so that the child sees the right home and
 * mode. Rows are compared by identifiers, which derive from the artifact ID and the turn's
 * position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/kilo_db_test_util.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/base/clock.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/filelock/lock.h"
#include "internal/platform/process.h"
#include "internal/tcf/core/ids.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::kilo {
namespace {

using ::testing::HasSubstr;
using testutil::ExecKiloDB;
using testutil::MakeKiloDB;
using testutil::QueryKiloDB;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

std::vector<tcf::TextTurn> Turns(const std::vector<std::pair<std::string, std::string>>& rt) {
  std::vector<tcf::TextTurn> out;
  for (const auto& [role, text] : rt) out.push_back(tcf::TextTurn{role, text});
  return out;
}

// The ID and creation time are fixed because the tests spell out identifiers and times derived
// from them. No update time is set, which makes the export fall back to CreatedAt.
tcf::Artifact Record() {
  tcf::Artifact a;
  a.ArtifactID = "0190a1b2-c3d4-7e5f-a6b7-c8d9e0f1a2b3";
  a.Kind = tcf::kKindConversation;
  a.CreatedAt = base::Time::Unix(1766000000, 0);
  return a;
}

// The head event of a branch holding these turns.
tcf::Event Head(const std::vector<tcf::TextTurn>& turns, std::string branch = "") {
  std::vector<tcf::ConversationEvent> events;
  for (const auto& t : turns) {
    tcf::ConversationEvent e;
    e.Type = "turn";
    e.Role = t.Role;
    e.Content = {tcf::ContentBlock{"text", t.Text, ""}};
    events.push_back(std::move(e));
  }
  tcf::Event ev;
  // The event ID is new on each call while the artifact ID stays the same, so a second write finds
  // the rows of the first only because they are named after the artifact, not the event.
  ev.EventID = tcf::NewID();
  ev.Type = "update";
  ev.Branch = std::move(branch);
  ev.Payload = *EncodeCanonicalConversationPayload(events);
  return ev;
}

TEST(KiloExport, IdentifiersRootMessageAndParents) {
  tcf::Artifact a = Record();
  auto doc = BuildKiloExportForBranch(
      Turns({{"assistant", "hello"}, {"assistant", "again"}, {"tool", "x"}, {"assistant", "y"}}),
      "", "/home/u", "", a);
  // The artifact ID loses its dashes and is cut to a length per use: 24 hex digits for the
  // session, 10 for the slug, 16 for messages and parts.
  EXPECT_EQ(doc.SessionID, "ses_tvln0190a1b2c3d47e5fa6b7c8d9");
  EXPECT_EQ(doc.Slug, "torvelin-0190a1b2c3");
  EXPECT_EQ(doc.TimeCreated, 1766000000000);  // updatedAt is zero: createdAt
  // Each turn is one millisecond after the one before, starting at the creation time: four turns
  // take 000 to 003, and the session counts as updated at 004.
  EXPECT_EQ(doc.TimeUpdated, 1766000000004);
  EXPECT_EQ(doc.Title, "↪ Agent: hello");
  // Four turns give five messages: the branch opens with an assistant turn, which needs a parent,
  // so an empty root message is put in front.
  ASSERT_EQ(doc.Messages.size(), 5u);
  const std::string root = "msg_0000tvlnroot0190a1b2c3d47e5f";
  EXPECT_EQ(doc.Messages[0].ID, root);
  EXPECT_EQ(doc.Messages[0].PartID, "prt_tvlnroot0190a1b2c3d47e5f");
  EXPECT_EQ(doc.Messages[0].Text, "");
  EXPECT_EQ(doc.Messages[1].ID, "msg_0000tvln0190a1b2c3d47e5f000000");
  EXPECT_EQ(doc.Messages[1].ParentID, root);
  // The parent is the latest user message, not the previous message: both assistant turns in a row
  // hang on the root. The last turn hangs on number 000002, the tool turn that was turned into a
  // user message.
  EXPECT_EQ(doc.Messages[2].ParentID, root);
  EXPECT_EQ(doc.Messages[3].Role, "user");  // neither user nor assistant
  EXPECT_EQ(doc.Messages[4].ParentID, "msg_0000tvln0190a1b2c3d47e5f000002");
  EXPECT_EQ(doc.Messages[4].Time, 1766000000003);

  auto side = BuildKiloExportForBranch(Turns({{"user", std::string(60, 'q')}}), "claude-code",
                                       "/home/u", "Feature X", a);
  // A side branch hashes the artifact ID with the normalised branch name, "Feature X" becoming
  // "feature-x". The first 8 characters skipped here are the "ses_tvln" prefix.
  EXPECT_EQ(side.SessionID.substr(8), base::Sha256Hex(a.ArtifactID + ":feature-x").substr(0, 24));
  EXPECT_EQ(side.Title, "[feature-x] ↪ Claude-code: " + std::string(56, 'q') + "…");
  // A branch name of slashes alone normalises to nothing usable and lands on the same session as
  // main.
  EXPECT_EQ(KiloSyncedSessionIDForBranch(a.ArtifactID, "//"),
            KiloSyncedSessionIDForBranch(a.ArtifactID, "main"));
}

// What Kilo prints decides: the line naming the session after exit status 0.
TEST(KiloExport, ImportOutputIsJudgedByKilosOwnForm) {
  const std::string sid = "ses_tvln0190a1b2c3d47e5fa6b7c8d9";
  // The result is an error value, so false means that the run was accepted.
  EXPECT_FALSE(JudgeKiloImportRun({}, "Imported session: " + sid + "\n", sid));
  EXPECT_FALSE(JudgeKiloImportRun(
      {}, "WARN error-reporting off\nImported session: " + sid + "\nINFO errors=0\n", sid));
  // Exit status 0 is not enough: output that names another session is refused, and the message
  // quotes that output.
  base::Error silent = JudgeKiloImportRun({}, "Imported session: ses_other\n", sid);
  EXPECT_EQ(silent.Message(),
            "kilo: import validation rejected content: Imported session: ses_other");
  // Colour escapes and the final line feed are removed before the output goes into the message;
  // the line breaks inside it stay.
  base::Error refused = JudgeKiloImportRun(
      base::NewError("exit status 1"),
      "\x1b[91m\x1b[1mError: \x1b[0mUnexpected error\n\nMissing key\n  at [\"id\"]\n", sid);
  EXPECT_EQ(refused.Message(),
            "kilo: import CLI failed: exit status 1 (output: Error: Unexpected error\n\nMissing "
            "key\n  at [\"id\"])");
  // Quoted output is cut at 300 characters with an ellipsis. The second check, for 301, is what
  // proves the cut, since the first would also hold for longer text.
  base::Error long_one = JudgeKiloImportRun({}, std::string(400, 'x'), sid);
  EXPECT_THAT(long_one.Message(), HasSubstr(std::string(300, 'x') + "…"));
  EXPECT_THAT(long_one.Message(), ::testing::Not(HasSubstr(std::string(301, 'x'))));
}

// A home where Kilo's database exists and a stand-in `kilo` on PATH.
class KiloWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links are resolved first because a test compares home_ as a string with the working folder
    // that the stub recorded.
    root_ = torvelin::testing::RealPath(tmp_.path());
    home_ = root_ + "/home";
    log_ = root_ + "/log";
    db_ = home_ + "/.local/share/kilo/kilo.db";
    ASSERT_FALSE(base::MkdirAll(log_, 0700));
    ASSERT_FALSE(base::MkdirAll(root_ + "/bin", 0700));
    torvelin::testing::WriteFileOrDie(root_ + "/bin/kilo", testutil::Testdata("kilo_stub.py"));
    ASSERT_EQ(::chmod((root_ + "/bin/kilo").c_str(), 0700), 0);
    MakeKiloDB(db_,
               "INSERT INTO project VALUES ('global', '/', NULL, NULL, NULL, NULL, NULL, 1, "
               "1, NULL, '[]', NULL)");
    kilo_.HomeDir = home_;
  }

  // Every call uses the same artifact, so writes to one branch within a test rewrite one session
  // instead of adding more.
  base::Result<SessionAnswer> Write(const std::vector<tcf::TextTurn>& turns,
                                    const std::string& branch = "") {
    return kilo_.MaterializeConversationSessionReason(Record(), Head(turns, branch), "codex");
  }

  // All identifiers in one string, one per line and sorted, so a single comparison shows missing,
  // extra and misplaced rows.
  std::string Rows(const std::string& table) {
    return QueryKiloDB(db_, "SELECT id FROM " + table + " ORDER BY id");
  }

  // Must stay declared before path_, whose initialiser calls tmp_.path(): members are initialised
  // in the order of their declaration.
  torvelin::testing::TempDir tmp_;
  std::string root_, home_, log_, db_;
  testing::ScopedEnv path_{"PATH", tmp_.path() + "/bin:/usr/bin:/bin"};
  testing::ScopedEnv home_env_{"HOME", std::nullopt};
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  testing::ScopedEnv stub_log_{"KILO_STUB_LOG", std::nullopt};
  testing::ScopedEnv mode_{"KILO_STUB_MODE", std::nullopt};
  Adapter kilo_;

  // HOME here and HomeDir on the adapter must name the same folder: the adapter uses the one, the
  // child process inherits the other.
  void Env(const std::string& mode) {
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("KILO_STUB_LOG", log_.c_str(), 1);
    ::setenv("KILO_STUB_MODE", mode.c_str(), 1);
  }
};

// The document Kilo is handed: compact, members in their order, integers only; a rewrite that
// is shorter loses the stale rows of this system and keeps the ones Kilo or the user made.
TEST_F(KiloWriteTest, WritesTheBranchAndCleansUpStaleOwnRows) {
  Env("ok");
  auto four = Turns({{"user", "q0"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a3"}});
  auto wrote = Write(four);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_TRUE(wrote->OK);
  struct stat st;
  EXPECT_NE(::stat(wrote->Path.c_str(), &st), 0) << "the document is removed";

  auto argv = ReadFileOrDie(log_ + "/argv.json");
  // Only the first five characters of the path are compared, enough to show that the document's
  // path follows the import command.
  EXPECT_THAT(argv, ::testing::StartsWith("[\"import\", \"" + wrote->Path.substr(0, 5)));
  // Run from the home folder, whatever folder the daemon runs in: Kilo files the session there.
  EXPECT_EQ(ReadFileOrDie(log_ + "/cwd.txt"), home_);
  std::string shape;
  // The script dumps the parsed document again with compact separators and unescaped non-ASCII
  // text and requires the same bytes. It then prints the member names in document order and the
  // set of leaf types, so a float, boolean or null anywhere would show up in the last list.
  ASSERT_EQ(
      RunCommand("/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1]).read(); "
                 "d=json.loads(t); "
                 "assert t==json.dumps(d,separators=(\",\",\":\"),ensure_ascii=False); "
                 "ints=[]; "
                 "walk=lambda v: [walk(x) for x in (v.values() if isinstance(v,dict) else v)] "
                 "if isinstance(v,(dict,list)) else ints.append(type(v).__name__); "
                 "walk(d); "
                 "print(list(d), list(d[\"info\"]), list(d[\"messages\"][1][\"info\"]), "
                 "list(d[\"messages\"][1][\"parts\"][0]), sorted(set(ints)))' " +
                     log_ + "/doc.json",
                 &shape),
      0);
  // This branch opens with a user turn and gets no root, so message 1 is the assistant's a1, with
  // the cost, tokens and parentID members of a reply.
  EXPECT_EQ(shape,
            "['info', 'messages'] ['id', 'slug', 'projectID', 'directory', 'path', 'title', "
            "'agent', 'model', 'version', 'summary', 'permission', 'time'] ['agent', 'cost', "
            "'finish', 'id', 'mode', 'modelID', 'parentID', 'path', 'providerID', 'role', "
            "'sessionID', 'time', 'tokens'] ['id', 'sessionID', 'messageID', 'type', 'text'] "
            "['int', 'str']\n");

  // A message the user wrote in Kilo, with a part of Kilo's own, and one an earlier release of
  // this system wrote (its identifier sorted after Kilo's own).
  const std::string sid = KiloSyncedSessionIDForBranch(Record().ArtifactID, "");
  ExecKiloDB(db_, "INSERT INTO message VALUES ('msg_native', '" + sid +
                      "', 9, 9, '{\"role\":\"user\"}'); INSERT INTO part VALUES ('prt_native', "
                      "'msg_native', '" +
                      sid +
                      "', 9, 9, '{\"type\":\"text\",\"text\":\"mine\"}'); INSERT INTO message "
                      "VALUES ('msg_tvln0190a1b2c3d47e5f000009', '" +
                      sid + "', 9, 9, '{\"role\":\"user\"}')");
  // Two turns rewrite numbers 000000 and 000001. Numbers 000002 and 000003 of the longer write are
  // now stale, and so is the older-style 000009 inserted above; msg_native is not of this system's
  // making and stays.
  ASSERT_TRUE(Write(Turns({{"user", "q0"}, {"assistant", "a1"}})).has_value());
  // Sorted as Kilo sorts them: the written ones before any Kilo makes.
  EXPECT_EQ(Rows("message"),
            "msg_0000tvln0190a1b2c3d47e5f000000\nmsg_0000tvln0190a1b2c3d47e5f000001\nmsg_native");
  // Part identifiers carry no 0000 before tvln, so the native part sorts first here, unlike the
  // native message.
  EXPECT_EQ(Rows("part"),
            "prt_native\nprt_tvln0190a1b2c3d47e5f000000\nprt_tvln0190a1b2c3d47e5f000001");

  // Starting with a user turn now, the root message of an earlier write is stale too.
  ASSERT_TRUE(Write(Turns({{"assistant", "a"}, {"user", "b"}})).has_value());
  EXPECT_THAT(Rows("message"), HasSubstr("msg_0000tvlnroot"));
  ASSERT_TRUE(Write(Turns({{"user", "b"}})).has_value());
  // The write before this one left the root, 000000 and 000001; a single user turn needs 000000
  // alone.
  EXPECT_EQ(Rows("message"), "msg_0000tvln0190a1b2c3d47e5f000000\nmsg_native");
}

// Whatever contradicts this system's ownership is refused and the database stays as the import
// left it; so does a refused document.
TEST_F(KiloWriteTest, RefusalsChangeNothing) {
  Env("ok");
  ASSERT_TRUE(Write(Turns({{"user", "q0"}, {"assistant", "a1"}, {"user", "q2"}})).has_value());
  const std::string sid = KiloSyncedSessionIDForBranch(Record().ArtifactID, "");
  const std::string before = Rows("message") + "/" + Rows("part");
  // SQL tampers with the database before the write, Mode drives the stub, and Want is a piece of
  // the expected error.
  struct Case {
    std::string SQL, Mode, Want;
  };
  const Case cases[] = {
      {"INSERT INTO part VALUES ('prt_kilo1', 'msg_0000tvln0190a1b2c3d47e5f000002', '" + sid +
           "', 9, 9, '{\"type\":\"step-start\"}')",
       "ok",
       "kilo: exact imported-session cleanup failed: " + db_ +
           ": refusing cleanup: stale generated message msg_0000tvln0190a1b2c3d47e5f000002 has "
           "native part prt_kilo1"},
      {"UPDATE session SET version = '7.7.9'", "ok",
       "refusing cleanup of session without exact Torvelin ownership metadata"},
      {"", "refuse", "kilo: import CLI failed: exit status 1 (output: Error: Unexpected error"},
      {"", "silent", "kilo: import validation rejected content: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    // Each case works on the state that the first write left, so the tampering of one case cannot
    // reach the next.
    ASSERT_EQ(RunCommand("cp '" + db_ + "' '" + root_ + "/saved.db'"), 0);
    if (!c.SQL.empty()) ExecKiloDB(db_, c.SQL);
    // Taken after the tampering, because a row inserted by the case itself must also survive the
    // refusal.
    const std::string prepared = Rows("message") + "/" + Rows("part");
    ::setenv("KILO_STUB_MODE", c.Mode.c_str(), 1);
    // Going from three turns to one makes 000001 and 000002 stale, which gives the cleanup
    // something to remove.
    auto wrote = Write(Turns({{"user", "q0"}}));
    ASSERT_FALSE(wrote.has_value());
    EXPECT_THAT(wrote.error().Message(), HasSubstr(c.Want));
    // In the first case 000001 is stale and has no native part, yet it stays as well: one refusal
    // stops the whole cleanup.
    EXPECT_EQ(Rows("message") + "/" + Rows("part"), prepared);
    ASSERT_EQ(RunCommand("cp '" + root_ + "/saved.db' '" + db_ + "'"), 0);
  }
  EXPECT_EQ(Rows("message") + "/" + Rows("part"), before);
}

// A decline is a value with OK false, not an error; each of the three cases asserts has_value
// first.
TEST_F(KiloWriteTest, NoKiloOrNoTurnsIsADecline) {
  Env("ok");
  auto none = Write({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->OK);
  EXPECT_EQ(none->Reason, "opt_out");
  // A head Kilo recorded is in Kilo already: no second session.
  tcf::Event own = Head(Turns({{"user", "asked in kilo"}}));
  own.Provenance.SourceAgent = "kilo";
  auto kilos_own = kilo_.MaterializeConversationSessionReason(Record(), own, "kilo");
  ASSERT_TRUE(kilos_own.has_value());
  EXPECT_FALSE(kilos_own->OK);
  // The stub records its arguments when it runs, so the missing file covers the empty write above
  // as well.
  EXPECT_FALSE(std::filesystem::exists(log_ + "/argv.json")) << "kilo import ran";
  ::setenv("PATH", "/nonexistent", 1);
  // With no kilo to be found on PATH the write declines in the same way instead of failing.
  auto no_kilo = Write(Turns({{"user", "q"}}));
  ASSERT_TRUE(no_kilo.has_value());
  EXPECT_FALSE(no_kilo->OK);
  EXPECT_EQ(QueryKiloDB(db_, "SELECT count(*) FROM session"), "0");
}

// A Kilo that hangs, with a child of its own, is ended at the deadline with everything it
// started.
TEST_F(KiloWriteTest, AHungImportIsKilledAtTheDeadline) {
  Env("hang");
  // The deadline runs on this clock, so the minute passes without real waiting.
  base::FakeClock clock;
  kilo_.Clock = &clock;
  base::Result<SessionAnswer> wrote = SessionAnswer{};
  std::thread writer([&] { wrote = Write(Turns({{"user", "q"}})); });
  const std::string pid_file = log_ + "/child.pid";
  // Waits in real time, at most 500 times 10 ms or 5 seconds, for the stub to have started its
  // child.
  for (int i = 0; i < 500 && !base::ReadFile(pid_file).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto pid_text = base::ReadFile(pid_file);
  ASSERT_TRUE(pid_text.has_value()) << "the stub never started its child";
  const pid_t child = std::stoi(*pid_text);
  // The writer must have set its timer before the clock moves; a timer set after the 59 seconds
  // would count from there and not fire one second later.
  clock.BlockUntilTimers(1);
  clock.Advance(std::chrono::seconds(59));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(child, 0), 0) << "still running before the deadline";
  clock.Advance(std::chrono::seconds(1));
  // The writer thread assigns wrote, so it may be read only after the join.
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_THAT(wrote.error().Message(),
              HasSubstr("kilo: import CLI failed: platform: child process timed out"));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::string stat_line;
    // A killed child that nobody has reaped yet still answers signal 0, so state Z (zombie) in its
    // stat file counts as gone too.
    gone =
        ::kill(child, 0) != 0 ||
        (RunCommand("grep -q '^[0-9]* ([^)]*) Z' /proc/" + std::to_string(child) + "/stat") == 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the stub's child " << child << " outlived the deadline";
}

// Another process holding the import lock (flock(1) here) makes the write fail once the wait is
// over; nothing was run.
TEST_F(KiloWriteTest, TheImportLockHeldElsewhereFailsTheWrite) {
  Env("ok");
  const std::string lock_path = home_ + "/.torvelin/state/.kilo-session-import.lock";
  {
    // Taking and releasing the lock once creates the file and its folders, which flock(1) needs in
    // place before it can open the path.
    auto made = filelock::Acquire(lock_path, std::chrono::seconds(1));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_FALSE(made->Close());
  }
  auto holder =
      platform::StartChild("/usr/bin/flock", {"flock", lock_path, "sleep", "30"}, {}, -1, -1, -1);
  ASSERT_TRUE(holder.has_value());
  // The holder takes the lock some time after it starts. The probe fails once the lock is held,
  // which ends the loop; until then it gets the lock and gives it back at once.
  for (int i = 0; i < 300; ++i) {
    if (RunCommand("/usr/bin/flock -n '" + lock_path + "' true") != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kilo_.ImportLockTimeout = std::chrono::milliseconds(200);
  auto wrote = Write(Turns({{"user", "q"}}));
  // The whole group is ended because sleep inherits the locked descriptor and would keep the lock
  // without flock. This comes before the assertions, so a failed one leaves no holder behind.
  holder->KillGroup();
  (void)holder->Wait();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().Message(), "kilo: acquire import lock: filelock: timeout");
  struct stat st;
  EXPECT_NE(::stat((log_ + "/argv.json").c_str(), &st), 0);
}

}  // namespace
}  // namespace torvelin::adapter::kilo
