#include "cmd/torvelin/artifact_cmds.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/core/event_hash.h"
#include "internal/tcf/core/ids.h"
#include "testing/child.h"
#include "testing/scoped_env.h"

namespace torvelin::cli {
namespace {

using testutil::BrowseFixture;
using testutil::TempHome;

// One program per command, as the shell runs one process per command.
class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = home_.Join(".torvelin/store");
    fx_ = testutil::BuildBrowseFixture(store_);
    // No daemon listens here: checkout of a conversation warns and goes on.
    ASSERT_FALSE(base::MkdirAll(home_.Join("nodaemon"), 0700));
    ::setenv("TORVELIN_STATE_DIR", home_.Join("nodaemon").c_str(), 1);
  }

  test::RunOutcome Run(std::vector<std::string> args) {
    auto program = NewProgram(builders_);
    args.push_back("--store=" + store_);
    return test::RunProgram(*program, args);
  }

  std::vector<tcf::Event> Log(const std::string& kind, const std::string& id) {
    tcf::Store store(store_);
    auto events = store.ReadEvents(kind, id);
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<tcf::Event>{};
  }

  const tcf::Event& M(int i) const { return fx_.MemoryEvents[i]; }
  const tcf::Event& C(int i) const { return fx_.ConversationEvents[i]; }

  TempHome home_;
  AdapterBuilders builders_;
  std::string store_;
  BrowseFixture fx_;
};

// What a transcript line shows of values that differ between runs: the store's path, and the
// IDs, hashes and times of events the commands themselves wrote.
class Normalizer {
 public:
  Normalizer(std::string home, std::string store, std::set<std::string> known)
      : home_(std::move(home)), store_(std::move(store)), known_(std::move(known)) {}

  // Learns the events of the store that the fixture did not write.
  void Learn(const std::string& store_root) {
    tcf::Store store(store_root);
    for (std::string_view kind : tcf::kAllKinds) {
      auto all = store.ListArtifacts(kind);
      if (!all) continue;
      for (const tcf::Artifact& a : *all) {
        auto events = store.ReadEvents(kind, a.ArtifactID);
        if (!events) continue;
        for (const tcf::Event& ev : *events) {
          if (known_.contains(ev.EventID) || ids_.contains(ev.EventID)) continue;
          const std::string n = std::to_string(ids_.size() + 1);
          ids_[ev.EventID] = "<new-id-" + n + ">";
          hashes_[ev.Hash] = "<new-hash-" + n + ">";
        }
      }
    }
  }

  std::string Apply(std::string text) const {
    Replace(text, store_, "<store>");
    Replace(text, home_, "<home>");
    for (const auto& [id, token] : ids_) Replace(text, id, token);
    for (const auto& [hash, token] : hashes_) {
      Replace(text, hash, token);
      Replace(text, hash.substr(0, 16), token.substr(0, token.size() - 1) + "/16>");
      Replace(text, hash.substr(0, 8), token.substr(0, token.size() - 1) + "/8>");
    }
    // Times of now (the fixture's are all on 2025-03-01).
    Replace(text, "2025-03-01T", "\x01");
    RE2::GlobalReplace(
        &text, R"(20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}(\.[0-9]+)?(Z|[+-][0-9:]{5}))",
        "<now>");
    Replace(text, "\x01", "2025-03-01T");
    return text;
  }

 private:
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  std::string home_;
  std::string store_;
  std::set<std::string> known_;
  std::map<std::string, std::string> ids_, hashes_;
};

// Every browsing command in text and --json form on the fixture, in an order where each change
// shows in the commands after it, against testdata/browse_transcript.txt (TV_UPDATE_GOLDEN=1
// rewrites it). Every --json answer must parse with python3's json and hold no raw <, > or &;
// every line of branch-ops.jsonl must have sorted keys, text values and an RFC 3339 "at".
TEST_F(BrowseTest, GoldenTranscriptOfEveryCommand) {
  const std::string mem = fx_.Memory, conv = fx_.Conversation, skill = fx_.Skill;
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--kind", "conversation"},
      {"list", "--source-agent", "codex"},
      {"list", "--scope", "project"},
      {"list", "--kind", "bogus"},
      {"show", mem},
      {"show", "deploy"},
      {"show", fx_.Memory2},
      {"show", fx_.Memory2, "--full"},
      {"show", "nothing-here"},
      {"pending", "list"},
      {"pending", "list", "--json"},
      {"orphans", "list"},
      {"orphans", "list", "--json"},
      {"branch", "list", mem},
      {"branch", "list", mem, "--json"},
      {"branch", "list", conv},
      {"log", mem},
      {"log", mem, "--graph"},
      {"log", conv, "--format", "graph"},
      {"log", conv, "--include-compacted", "--graph"},
      {"log", conv, "--branch", "try-a"},
      {"log", mem, "--event-tag", "reviewed"},
      {"log", "AGENTS"},
      {"diff", mem, "--branch", "main", "--to", "alt"},
      {"diff", mem, "--branch", "main", "--to", "alt", "--json"},
      {"diff", mem, "--event", M(0).EventID, "--to", M(1).Hash},
      {"diff", mem, "--event", M(0).EventID, "--to", M(1).Hash, "--json"},
      {"diff", mem, "--to", "alt"},
      {"event", "tag", "add", M(2).EventID, "keep"},
      {"event", "tag", "add", M(2).Hash, "keep", "--json"},
      {"event", "tag", "add", M(2).EventID, "torvelin:mine"},
      {"event", "tag", "list", M(1).EventID},
      {"event", "tag", "list", M(1).EventID, "--json"},
      {"event", "tag", "list", M(0).EventID},
      {"event", "tag", "list", M(0).EventID, "--json"},
      {"event", "tag", "list-all", mem},
      {"event", "tag", "list-all", mem, "--json"},
      {"event", "tag", "remove", M(1).EventID, "reviewed"},
      {"event", "tag", "remove", M(2).EventID, "keep", "--json"},
      {"event", "tag", "remove", M(2).EventID, "keep"},
      {"log", mem, "--event-tag", "keep"},
      {"branch", "create", mem, "Feature_One", "--from", M(2).Hash},
      {"branch", "create", mem, "main", "--from", M(2).Hash},
      {"branch", "rename", mem, "feature-one", "shipped"},
      {"branch", "rename", mem, "main", "x"},
      {"branch", "archive", mem, "shipped"},
      {"checkout", mem, "--branch", "shipped", "--agent", "codex"},
      {"branch", "list", mem, "--include-archived"},
      {"branch", "list", mem, "--include-archived", "--json"},
      {"branch", "unarchive", mem, "shipped"},
      {"checkout", mem, "--branch", "shipped", "--agent", "codex"},
      {"checkout", mem, "--branch", "nope", "--agent", "codex"},
      {"fork", conv, "--from", C(2).EventID, "--to-agent", "codex", "--no-materialize"},
      {"fork", conv, "--from", C(2).EventID, "--to-agent", "codex", "--branch", "main"},
      {"checkout", conv, "--branch", "try-a", "--agent", "claude-code"},
      {"branch", "delete", conv, "try-b"},
      {"branch", "archive", conv, "try-b"},
      {"branch", "delete", conv, "try-b"},
      {"branch", "list", conv, "--include-archived"},
      {"branch", "list", conv, "--include-archived", "--json"},
      {"orphans", "clean", "claude-code"},
      {"orphans", "clean", "claude-code", "--json"},
      {"orphans", "list"},
  };
  std::set<std::string> known(fx_.FixtureIds.begin(), fx_.FixtureIds.end());
  Normalizer norm(home_.Path(), store_, known);
  const std::string json_dir = home_.Join("json");
  ASSERT_FALSE(base::MkdirAll(json_dir, 0700));
  std::string transcript;
  int json_files = 0;
  for (const auto& cmd : commands) {
    test::RunOutcome r = Run(cmd);
    norm.Learn(store_);
    std::string line = "$ torvelin";
    for (const std::string& a : cmd) line += " " + a;
    transcript += norm.Apply(line) + "\n" + norm.Apply(r.Out);
    if (!r.Err.empty()) transcript += "[stderr] " + norm.Apply(r.Err);
    transcript += "[exit " + std::to_string(r.Code) + "]\n\n";
    // orphans clean takes --json without effect: its answer is text.
    if (std::find(cmd.begin(), cmd.end(), "--json") != cmd.end() && r.Code == 0 &&
        cmd[0] != "orphans") {
      torvelin::testing::WriteFileOrDie(json_dir + "/" + std::to_string(++json_files) + ".json",
                                        r.Out);
    }
  }
  const std::string golden = std::string(TV_CLI_TESTDATA) + "/browse_transcript.txt";
  if (std::getenv("TV_UPDATE_GOLDEN") != nullptr) {
    torvelin::testing::WriteFileOrDie(golden, transcript);
  }
  EXPECT_EQ(transcript, torvelin::testing::ReadFileOrDie(golden));

  const std::string journal = home_.Join(".torvelin/logs/branch-ops.jsonl");
  const std::string check = std::string("/usr/bin/python3 ") + TV_CLI_TESTDATA +
                            "/check_json.py '" + json_dir + "' '" + journal + "'";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

// The lanes of the conversation: main, then try-a and try-b where they fork off main.
TEST_F(BrowseTest, GraphDrawsOneLanePerBranch) {
  test::RunOutcome r = Run({"log", fx_.Conversation, "--graph"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  auto h = [&](int i) { return C(i).Hash.substr(0, 8); };
  const std::string t = "  2025-03-01T10:";
  // clang-format off
  const std::string want =
      "*     " + h(1) + t + "09:00Z  [update] " + C(1).EventID + "\n" +
      "*     " + h(2) + t + "10:00Z  [update] " + C(2).EventID + "\n" +
      "| *   " + h(3) + t + "11:00Z  [fork] try-a \u2190 main/" + h(1) + "\n" +
      "| |   \n" +
      "| *   " + h(4) + t + "12:00Z  [update] " + C(4).EventID + "\n" +
      "*     " + h(5) + t + "13:00Z  [update] " + C(5).EventID + "\n" +
      "| | * " + h(6) + t + "14:00Z  [fork] try-b \u2190 main/" + h(2) + "\n" +
      "| --| \n" +
      "| | * " + h(7) + t + "15:00Z  [update] " + C(7).EventID + "\n" +
      "\nBranches: main, try-a, try-b\n";
  // clang-format on
  EXPECT_EQ(r.Out, want);
}

// main against a branch forked at main's second event with one event of its own.
TEST_F(BrowseTest, DiffOfMainAgainstAForkAtItsSecondEvent) {
  test::RunOutcome r = Run({"diff", fx_.Memory, "--branch", "main", "--to", "alt"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  std::vector<std::string> markers;
  for (std::string_view line : base::Split(r.Out, '\n')) {
    if (line.size() > 2 && line[1] == ' ') markers.emplace_back(line.substr(0, 1));
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"=", "=", "<", "<", ">"}));
  EXPECT_NE(r.Out.find("; 2 events in common, 2 only in A, 1 only in B\n"), std::string::npos);
  EXPECT_NE(r.Out.find("[fork] fork from main/" + M(1).Hash.substr(0, 8) + "\n"),
            std::string::npos);
}

// branch create and fork append fork events whose IDs every append accepts.
TEST_F(BrowseTest, ForkEventsCarryValidIDs) {
  ASSERT_EQ(Run({"branch", "create", fx_.Memory, "b1", "--from", M(0).EventID}).Code, 0);
  test::RunOutcome f = Run({"fork", fx_.Conversation, "--from", C(1).Hash, "--to-agent", "codex",
                            "--rationale", "try <this>", "--no-materialize"});
  ASSERT_EQ(f.Code, 0) << f.Err;
  // Without --branch the name is the parent's hash prefix and the agent.
  const std::string branch = C(1).Hash.substr(0, 8) + "-codex";
  EXPECT_NE(f.Out.find(base::Quote(branch)), std::string::npos) << f.Out;
  for (const auto& [kind, id] : {std::pair<std::string, std::string>{"memory", fx_.Memory},
                                 {"conversation", fx_.Conversation}}) {
    std::vector<tcf::Event> events = Log(kind, id);
    ASSERT_FALSE(events.empty());
    const tcf::Event& last = events.back();
    EXPECT_EQ(last.Type, "fork");
    EXPECT_FALSE(tcf::ValidateWireEventID(last.EventID)) << last.EventID;
    EXPECT_EQ(last.Provenance.SourceAgent, "torvelin-cli");
  }
  const tcf::Event fork = Log("conversation", fx_.Conversation).back();
  EXPECT_EQ(fork.Branch, branch);
  EXPECT_EQ(fork.ForkOriginAgent, "claude-code");
  EXPECT_EQ(fork.ForkRationale, "try <this>");
  tcf::Store store(store_);
  auto record = store.ReadArtifact("conversation", fx_.Conversation);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->MaterializedBranchByAgent.at("codex"), branch);
  EXPECT_EQ(record->BranchHeads.at(branch), fork.Hash);
}

// A deleted branch stays hidden through every later refresh, and its name never returns.
TEST_F(BrowseTest, DeletedBranchStaysDeleted) {
  ASSERT_EQ(Run({"branch", "rename", fx_.Memory, "alt", "old-alt"}).Code, 0);
  ASSERT_EQ(Run({"branch", "archive", fx_.Memory, "old-alt"}).Code, 0);
  test::RunOutcome d = Run({"branch", "delete", fx_.Memory, "old-alt"});
  ASSERT_EQ(d.Code, 0) << d.Err;
  tcf::Store store(store_);
  tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store, "memory", fx_.Memory);
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(r.Index.Branches.contains("old-alt"));
  EXPECT_FALSE(r.Index.Branches.contains("alt"));
  EXPECT_EQ(r.Index.Deleted, std::vector<std::string>{"alt"});
  EXPECT_TRUE(r.Index.Renames.empty());
  test::RunOutcome list = Run({"branch", "list", fx_.Memory, "--include-archived"});
  EXPECT_EQ(list.Out.find("alt"), std::string::npos) << list.Out;
  // Its events stay in the log, and its name cannot open a branch again.
  EXPECT_EQ(Log("memory", fx_.Memory).size(), 5u);
  test::RunOutcome again = Run({"branch", "create", fx_.Memory, "alt", "--from", M(0).EventID});
  EXPECT_EQ(again.Err, "error: tcf: fork rejected: branch \"alt\" already has events\n");
  EXPECT_NE(Run({"checkout", fx_.Memory, "--branch", "alt", "--agent", "codex"}).Code, 0);
}

// Renames: a to b and back leaves no alias; a to b to c leaves the one alias a to c.
TEST_F(BrowseTest, RenameChainsKeepOneAlias) {
  auto renames = [&] {
    tcf::Store store(store_);
    return tcf::RefreshBranchIndex(store, "memory", fx_.Memory).Index.Renames;
  };
  ASSERT_EQ(Run({"branch", "rename", fx_.Memory, "alt", "b"}).Code, 0);
  ASSERT_EQ(Run({"branch", "rename", fx_.Memory, "b", "alt"}).Code, 0);
  EXPECT_TRUE(renames().empty());
  ASSERT_EQ(Run({"branch", "rename", fx_.Memory, "alt", "b"}).Code, 0);
  ASSERT_EQ(Run({"branch", "rename", fx_.Memory, "b", "c"}).Code, 0);
  EXPECT_EQ(renames(), (std::map<std::string, std::string>{{"alt", "c"}}));
}

}  // namespace
}  // namespace torvelin::cli

namespace torvelin::cli {
namespace {

// A python3 stand-in for the daemon, listening on <state>/torvelind.sock.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& state, const std::string& answer)
      : requests_(state + "/requests.jsonl") {
    // A socket left by an earlier fake would end the wait below before this one listens.
    ::unlink((state + "/torvelind.sock").c_str());
    const std::string cmd = std::string("/usr/bin/python3 ") + TV_CLI_TESTDATA +
                            "/fake_daemon.py '" + state + "/torvelind.sock' '" + requests_ + "' '" +
                            answer + "' >/dev/null 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[32] = {};
    if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) pid_ = std::atoi(buf);
    if (p != nullptr) ::pclose(p);
    for (int i = 0; i < 200 && ::access((state + "/torvelind.sock").c_str(), F_OK) != 0; ++i) {
      ::usleep(25000);
    }
  }
  ~FakeDaemon() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  std::vector<base::JsonValue> Requests() const {
    std::vector<base::JsonValue> out;
    auto text = base::ReadFile(requests_);
    if (!text) return out;
    for (std::string_view line : base::Split(*text, '\n')) {
      if (line.empty()) continue;
      auto v = base::ParseJson(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  std::string requests_;
  int pid_ = -1;
};

std::string Member(const base::JsonValue& v, std::string_view key) {
  const base::JsonValue* m = v.Find(key);
  return m != nullptr && m->IsString() ? m->AsString() : "";
}

TEST_F(BrowseTest, CheckoutAsksTheDaemonOnceAndPrintsItsAnswer) {
  const std::string state = home_.Join("fake");
  ASSERT_FALSE(base::MkdirAll(state, 0700));
  ::setenv("TORVELIN_STATE_DIR", state.c_str(), 1);
  {
    FakeDaemon d(
        state,
        R"({"ok":true,"data":{"path":"/home/u/.codex/sessions/s.jsonl","materialized":true}})");
    test::RunOutcome r =
        Run({"checkout", fx_.Conversation, "--branch", "try-a", "--agent", "codex"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Out, "agent \"codex\" now materializes branch \"try-a\" for artifact " +
                         fx_.Conversation +
                         " (was \"\")\nmaterialized branch \"try-a\" for agent \"codex\" at "
                         "/home/u/.codex/sessions/s.jsonl\n");
    std::vector<base::JsonValue> reqs = d.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Member(reqs[0], "command"), "materialize");
    EXPECT_EQ(Member(reqs[0], "artifactId"), fx_.Conversation);
    EXPECT_EQ(Member(reqs[0], "agent"), "codex");
    EXPECT_EQ(Member(reqs[0], "branch"), "try-a");
    // Memories are never materialised through the daemon, nor anything with --no-materialize.
    ASSERT_EQ(Run({"checkout", fx_.Memory, "--branch", "alt", "--agent", "codex"}).Code, 0);
    ASSERT_EQ(Run({"fork", fx_.Conversation, "--from", C(5).EventID, "--to-agent", "codex",
                   "--no-materialize"})
                  .Code,
              0);
    EXPECT_EQ(d.Requests().size(), 1u);
  }
  {
    ::unlink((state + "/requests.jsonl").c_str());
    FakeDaemon d(state, R"({"ok":false,"error":"materialize: agent \"codex\" is blocked"})");
    test::RunOutcome r =
        Run({"checkout", fx_.Conversation, "--branch", "main", "--agent", "codex"});
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Err,
              "warning: branch pointer saved, but immediate materialization failed: materialize: "
              "agent \"codex\" is blocked\n");
    EXPECT_EQ(d.Requests().size(), 1u);
  }
  // No daemon: a warning, and the pointer is saved all the same.
  ::unlink((state + "/torvelind.sock").c_str());
  test::RunOutcome r = Run({"checkout", fx_.Conversation, "--branch", "try-b", "--agent", "codex"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(
      r.Err.starts_with("warning: branch pointer saved, but daemon is not reachable for immediate "
                        "materialization: "))
      << r.Err;
  tcf::Store store(store_);
  EXPECT_EQ(
      store.ReadArtifact("conversation", fx_.Conversation)->MaterializedBranchByAgent.at("codex"),
      "try-b");
}

}  // namespace
}  // namespace torvelin::cli

namespace torvelin::cli {
namespace {

// A child process that appends n events to main of an artifact (each on the head it finds) and,
// when refresh is set, refreshes the artifact's branch index after each one.
pid_t SpawnAppender(const std::string& root, const std::string& kind, const std::string& id, int n,
                    bool refresh) {
  pid_t pid = ::torvelin::testing::ForkAlone();
  if (pid != 0) return pid;
  int failures = 0;
  {
    tcf::Store store(root);
    for (int i = 0; i < n; ++i) {
      tcf::Event ev;
      ev.EventID = tcf::NewID();
      ev.ArtifactID = id;
      ev.Type = tcf::kEventTypeUpdate;
      ev.Timestamp = base::RealClock().Now().UTC();
      ev.Provenance = tcf::Provenance{"device-child", "codex", "unknown", "1.0.0", ""};
      ev.Payload = testutil::Memory("child " + std::to_string(i));
      // A stale head (another process appended since) is refreshed by the append itself.
      ev.ParentHash = store.HeadHashByBranch(kind, id, "main").value_or("");
      if (base::Error err = store.AppendEventWithRefreshedParent(kind, ev)) {
        std::fprintf(stderr, "append: %s\n", err.Message().c_str());
        ++failures;
      }
      if (refresh) {
        if (base::Error err = tcf::RefreshBranchIndex(store, kind, id).Err) {
          std::fprintf(stderr, "refresh: %s\n", err.Message().c_str());
          ++failures;
        }
      }
    }
    if (base::Error err = store.FlushRecords()) {
      std::fprintf(stderr, "flush: %s\n", err.Message().c_str());
      ++failures;
    }
  }
  ::_exit(failures == 0 ? 0 : 1);
}

bool Exited(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }

// Kills and reaps a child that a failed test left running, before its store goes away.
struct ChildGuard {
  pid_t PID;
  bool Reaped = false;
  ~ChildGuard() {
    if (!Reaped && PID > 0) {
      ::kill(PID, SIGKILL);
      ::waitpid(PID, nullptr, 0);
    }
  }
};

// The record file of a memory as written, not brought up to the log by a reader, once the log's
// chain verifies and the file's head, count and branch heads are found to be the log's.
tcf::Artifact ExpectRecordFileMatchesLog(const std::string& root, const std::string& id) {
  tcf::Store store(root);
  std::vector<tcf::Event> events = store.ReadEvents(tcf::kKindMemory, id).value();
  EXPECT_FALSE(tcf::VerifyChain(events));
  std::map<std::string, std::string> heads;  // branch -> newest hash
  for (const tcf::Event& ev : events) heads[ev.Branch.empty() ? "main" : ev.Branch] = ev.Hash;
  tcf::Artifact file;
  EXPECT_FALSE(base::DecodeJson(
      torvelin::testing::ReadFileOrDie(root + "/" + tcf::ArtifactRel(tcf::kKindMemory, id)),
      &file));
  EXPECT_EQ(file.HeadEventHash, heads["main"]);
  EXPECT_EQ(file.EventCount, events.size());
  for (const auto& [branch, hash] : heads) {
    if (branch == "main" && !file.BranchHeads.contains(branch)) continue;  // the head above
    EXPECT_EQ(file.BranchHeads[branch], hash) << branch;
  }
  return file;
}

// checkout and fork in a loop while another process appends 500 events: the chain verifies, the
// record file's heads and count are the log's, and every pointer set is still there.
TEST_F(BrowseTest, CheckoutAndForkRaceAChildsAppends) {
  TORVELIN_TEST_ALONE();
  const std::string& id = fx_.Memory;
  pid_t child = SpawnAppender(store_, tcf::kKindMemory, id, 500, false);
  ASSERT_GT(child, 0);
  ChildGuard guard{child};
  std::map<std::string, std::string> pointers;
  int status = 0;
  bool done = false;
  for (int i = 0; !done || i < 4; ++i) {
    const std::string agent = "agent-" + std::to_string(i);
    const std::string branch = i % 2 == 0 ? "alt" : "main";
    test::RunOutcome c = Run({"checkout", id, "--branch", branch, "--agent", agent});
    ASSERT_EQ(c.Code, 0) << c.Err;
    pointers[agent] = branch;
    const std::string fork_branch = "race-" + std::to_string(i);
    test::RunOutcome f = Run({"fork", id, "--from", M(0).EventID, "--to-agent",
                              "forker-" + std::to_string(i), "--branch", fork_branch});
    ASSERT_EQ(f.Code, 0) << f.Err;
    pointers["forker-" + std::to_string(i)] = fork_branch;
    if (!done) done = guard.Reaped = Exited(child, &status);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  tcf::Artifact file = ExpectRecordFileMatchesLog(store_, id);
  for (const auto& [agent, branch] : pointers) {
    EXPECT_EQ(file.MaterializedBranchByAgent[agent], branch) << agent;
  }
}

// pin and unpin, 1,000 rounds, while another process appends 1,000 events: no append is undone
// in the record file (head, count, branch heads are the log's), and no pin or unpin is undone by
// an append (each round finds the tag as the round before left it).
TEST_F(BrowseTest, PinAndUnpinRaceAChildsAppends) {
  TORVELIN_TEST_ALONE();
  const std::string& id = fx_.Memory;
  pid_t child = SpawnAppender(store_, tcf::kKindMemory, id, 1000, false);
  ASSERT_GT(child, 0);
  ChildGuard guard{child};
  int status = 0;
  int rounds_while_appending = 0;
  for (int i = 0; i < 1000; ++i) {
    const bool pin = i % 2 == 0;
    test::RunOutcome r = Run({pin ? "pin" : "unpin", id});
    ASSERT_EQ(r.Out,
              std::string(pin ? "pinned " : "unpinned ") + id + " (kind memory, tag \"pinned\")\n")
        << "round " << i << ": " << r.Err;
    if (!guard.Reaped) {
      ++rounds_while_appending;
      guard.Reaped = Exited(child, &status);
    }
  }
  if (!guard.Reaped) guard.Reaped = ::waitpid(child, &status, 0) == child;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(rounds_while_appending, 1);

  EXPECT_EQ(Log(tcf::kKindMemory, id).size(), fx_.MemoryEvents.size() + 1000);
  EXPECT_TRUE(ExpectRecordFileMatchesLog(store_, id).Tags.empty());
}

// Renames in a loop while another process appends and refreshes the index after each append:
// the last rename holds, with its alias.
TEST_F(BrowseTest, BranchRenameRacesARefreshLoop) {
  TORVELIN_TEST_ALONE();
  const std::string& id = fx_.Memory;
  pid_t child = SpawnAppender(store_, tcf::kKindMemory, id, 300, true);
  ASSERT_GT(child, 0);
  ChildGuard guard{child};
  int status = 0;
  std::string name = "alt";
  bool done = false;
  for (int i = 0; !done || i < 4; ++i) {
    const std::string next = "renamed-" + std::to_string(i);
    test::RunOutcome r = Run({"branch", "rename", id, name, next});
    ASSERT_EQ(r.Code, 0) << r.Err;
    name = next;
    if (!done) done = guard.Reaped = Exited(child, &status);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  tcf::Store store(store_);
  tcf::BranchIndexRefresh r = tcf::RefreshBranchIndex(store, tcf::kKindMemory, id);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Index.Renames, (std::map<std::string, std::string>{{"alt", name}}));
  ASSERT_TRUE(r.Index.Branches.contains(name));
  EXPECT_EQ(r.Index.Branches.at(name).EventCount, 1);
  EXPECT_FALSE(r.Index.Branches.contains("alt"));
  EXPECT_EQ(r.Index.Branches.at("main").EventCount, 4 + 300);
}

}  // namespace
}  // namespace torvelin::cli
