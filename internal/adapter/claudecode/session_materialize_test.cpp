#include "internal/adapter/claudecode/session_materialize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/claudecode/session_graph.h"
#include "internal/adapter/conversation_test_fixtures.h"
#include "internal/base/file_util.h"
#include "internal/base/paths.h"
#include "internal/platform/sys_calls.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

using testutil::A;
using testutil::U;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// Rows of a session the user had with Claude Code itself.
std::string NativeUser(const std::string& sid, const std::string& uuid, const std::string& parent,
                       const std::string& text) {
  std::string p = parent.empty() ? "null" : "\"" + parent + "\"";
  return R"({"type":"user","uuid":")" + uuid + R"(","parentUuid":)" + p + R"(,"sessionId":")" +
         sid +
         R"(","cwd":"/work/proj","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":")" +
         text + "\"}}\n";
}
std::string NativeAsst(const std::string& sid, const std::string& uuid, const std::string& parent,
                       const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
         R"(","sessionId":")" + sid +
         R"(","cwd":"/work/proj","timestamp":"2026-01-01T00:00:01Z","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")" +
         text + "\"}]}}\n";
}

class SessionMaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so the paths the tests build and compare as
    // strings are real ones.
    root_ = torvelin::testing::RealPath(tmp_.path());
    // Dots, underscores and blanks in the home path exercise the folder-name rule.
    home_ = root_ + "/h.o_me dir";
    // MkdirAll returns an error value, which is why success is asserted as false here and below.
    ASSERT_FALSE(base::MkdirAll(home_, 0755));
    a_.HomeDir = home_;
    // On the main branch this id is also the generated session's id and file name, so many checks
    // use the two interchangeably.
    art_.ArtifactID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    art_.Kind = tcf::kKindConversation;
    art_.UpdatedAt = base::Time::Unix(1767225600, 0);
  }
  // Runs even when a test stopped at a failed ASSERT, so the system call replacement of the race
  // test does not reach the tests after it.
  void TearDown() override { platform::testing::SetSysCalls(nullptr); }

  tcf::Event Head(std::vector<tcf::ConversationEvent> events, std::string branch = "",
                  std::string format = tcf::kFormatConversationV1) {
    tcf::Event e;
    e.ArtifactID = art_.ArtifactID;
    e.Branch = std::move(branch);
    e.Provenance.SourceAgent = "codex";
    auto p = std::make_shared<tcf::ConversationPayload>();
    p->Format = std::move(format);
    p->Events = std::move(events);
    e.MaterializedConversation = p;
    return e;
  }
  std::vector<tcf::ConversationEvent> Thread(int n) {
    std::vector<tcf::ConversationEvent> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(i % 2 == 0 ? U("question " + std::to_string(i) + " <&>", i)
                               : A("answer " + std::to_string(i), i));
    }
    return out;
  }
  SessionAnswer Materialize(const tcf::Event& head) {
    auto r = a_.MaterializeConversationSessionReason(art_, head, head.Branch);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SessionAnswer{"<error>", false, "<error>"};
  }
  std::string ProjectFolder() { return home_ + "/.claude/projects/" + EncodeProjectDir(home_); }
  std::string GeneratedPath() { return ProjectFolder() + "/" + art_.ArtifactID + ".jsonl"; }
  void Check(const std::string& path, int turns) {
    std::string out;
    int rc = torvelin::testing::RunCommand(
        "/usr/bin/python3 " TV_TESTDATA_DIR "/check_session.py '" + path + "' '" + home_ + "' " +
            std::to_string(turns) + " 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
  }
  std::string OriginPath(const std::string& sid) {
    return home_ + "/.claude/projects/-work-proj/" + sid + ".jsonl";
  }
  std::string PutOrigin(const std::string& sid, const std::string& bytes) {
    const std::string p = OriginPath(sid);
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(p), 0755));
    WriteFileOrDie(p, bytes);
    art_.SourcePath = p;
    return p;
  }

  torvelin::testing::TempDir tmp_;
  std::string root_, home_;
  // One adapter serves a whole test, so repeated calls run against whatever its conversation cache
  // has kept from earlier ones.
  Adapter a_;
  tcf::Artifact art_;
};

// A thread from a Codex rollout that ran in a project folder is filed under that folder, with
// the folder as the rows' cwd; one already written under the home folder stays there.
TEST_F(SessionMaterializeTest, CodexThreadIsFiledUnderItsProjectFolder) {
  const std::string repo = root_ + "/repo";
  ASSERT_FALSE(base::MkdirAll(repo, 0755));
  const std::string rollout = home_ + "/.codex/sessions/2026/01/01/rollout-a.jsonl";
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(rollout), 0755));
  WriteFileOrDie(rollout,
                 R"({"type":"session_meta","payload":{"id":"a","cwd":")" + repo + "\"}}\n");
  art_.SourcePath = rollout;
  auto filed = Materialize(Head(Thread(2)));
  ASSERT_TRUE(filed.OK) << filed.Reason;
  EXPECT_EQ(filed.Path, home_ + "/.claude/projects/" + EncodeProjectDir(repo) + "/" +
                            art_.ArtifactID + ".jsonl");
  EXPECT_NE(ReadFileOrDie(filed.Path).find("\"cwd\":\"" + repo + "\""), std::string::npos);
  auto grown = Materialize(Head(Thread(4)));
  ASSERT_TRUE(grown.OK) << grown.Reason;
  EXPECT_EQ(grown.Path, filed.Path);

  art_.ArtifactID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
  art_.SourcePath.clear();
  ASSERT_TRUE(Materialize(Head(Thread(2))).OK);
  art_.SourcePath = rollout;
  auto kept = Materialize(Head(Thread(4)));
  ASSERT_TRUE(kept.OK) << kept.Reason;
  EXPECT_EQ(kept.Path, GeneratedPath());
  Check(kept.Path, 4);
}

TEST_F(SessionMaterializeTest, GeneratedSessionIsCreatedThenExtended) {
  auto first = Materialize(Head(Thread(2)));
  ASSERT_TRUE(first.OK) << first.Reason;
  EXPECT_EQ(first.Path, GeneratedPath());
  Check(first.Path, 2);
  const std::string created = ReadFileOrDie(first.Path);
  struct stat st{};
  ASSERT_EQ(::stat(first.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same thread again: nothing to do.
  EXPECT_TRUE(Materialize(Head(Thread(2))).OK);
  EXPECT_EQ(ReadFileOrDie(first.Path), created);

  // Two more turns: two turn rows and one closing row appended, stamped with the new count.
  auto grown = Materialize(Head(Thread(4)));
  ASSERT_TRUE(grown.OK) << grown.Reason;
  const std::string extended = ReadFileOrDie(first.Path);
  ASSERT_TRUE(extended.starts_with(created));
  std::vector<std::string> added;
  ForEachSessionLine(std::string_view(extended).substr(created.size()),
                     [&](std::string_view l) { added.emplace_back(l); });
  ASSERT_EQ(added.size(), 3u);
  for (const auto& row : added) {
    EXPECT_NE(row.find("\"torvelinTurnCount\":4"), std::string::npos) << row;
  }
  Check(first.Path, 4);
  auto path = a_.ConversationSessionPathReason(art_, Head(Thread(4)), "");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->OK);
  EXPECT_EQ(path->Path, first.Path);

  // A branch gets its own generated session.
  auto branch = Materialize(Head(Thread(3), "topic"));
  ASSERT_TRUE(branch.OK) << branch.Reason;
  EXPECT_EQ(branch.Path,
            ProjectFolder() + "/" + ClaudeSyncedSessionID(art_.ArtifactID, "topic") + ".jsonl");
  Check(branch.Path, 3);
}

// A long thread's session written whole, then its next turns appended behind that write from
// what it left alone: the file is not read again (a few KiB beyond the rows written), and it ends
// byte for byte as the whole road (a fresh adapter reading the file and the whole thread) would
// leave it. Events without a turn append nothing but move the write on to their head.
TEST_F(SessionMaterializeTest, TurnsAppendedBehindTheLastWriteAreWhatTheWholeWriteGives) {
  using torvelin::testing::ProcessBytesRead;
  std::vector<tcf::ConversationEvent> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(i % 2 == 0 ? U("question " + std::to_string(i) + std::string(300000, 'q'), i)
                                : A("answer " + std::to_string(i) + std::string(300000, 'a'), i));
  }
  auto head = [&](const std::string& hash, size_t n) {
    tcf::Event e = Head(std::vector<tcf::ConversationEvent>(events.begin(), events.begin() + n));
    e.Hash = hash;
    return e;
  };
  ASSERT_TRUE(Materialize(head("h4", 4)).OK);
  const std::string path = GeneratedPath();
  struct Step {
    std::vector<tcf::ConversationEvent> Added;
    std::string Hash;
  };
  tcf::ConversationEvent tool;
  tool.Type = "tool_result";
  tool.Content.push_back({"text", "no turn of its own", ""});
  const std::vector<Step> steps = {
      {{U("question 4 <&>", 4), A("answer 5 \xe2\x80\xa8", 5)}, "h6"},
      {{tool}, "h7"},
      {{A("answer 7, after the tool", 7)}, "h8"},
  };
  std::string before_step = ReadFileOrDie(path);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Hash);
    auto at = a_.ConversationSessionBehindWrite(art_, "main");
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->Path, path);
    tcf::ConversationPayload delta;
    delta.Format = tcf::kFormatConversationDeltaV1;
    delta.Events = step.Added;
    events.insert(events.end(), step.Added.begin(), step.Added.end());
    tcf::Event next;
    next.ArtifactID = art_.ArtifactID;
    next.Hash = step.Hash;
    const int64_t read_before = ProcessBytesRead();
    auto wrote = a_.AppendConversationSessionTurns(art_, next, *at, {delta}, "codex");
    const int64_t read = ProcessBytesRead() - read_before;
    ASSERT_TRUE(wrote) << wrote.error().Message();
    ASSERT_TRUE(wrote->has_value());
    EXPECT_TRUE((*wrote)->OK) << (*wrote)->Reason;
    EXPECT_LT(read, 65536);
    const std::string appended = ReadFileOrDie(path);
    // The whole road, from the file as it stood before this step; the appended file is put aside
    // meanwhile and back as it was (its node and times kept).
    ASSERT_EQ(::rename(path.c_str(), (path + ".kept").c_str()), 0);
    WriteFileOrDie(path, before_step);
    Adapter fresh;
    fresh.HomeDir = home_;
    auto whole = fresh.MaterializeConversationSessionReason(art_, head("w", events.size()), "");
    ASSERT_TRUE(whole && whole->OK);
    EXPECT_EQ(ReadFileOrDie(path), appended);
    ASSERT_EQ(::rename((path + ".kept").c_str(), path.c_str()), 0);
    before_step = appended;
  }
  Check(path, 7);
}

// The last write's tail is kept across a restart in the session memory: the first turns after it
// are appended behind that write without the file read whole, as before the stop, and give what
// the whole road gives; a file changed while the daemon was stopped, or a tail the memory holds
// garbled, leaves the session to the whole road.
TEST_F(SessionMaterializeTest, TheLastWriteIsAppendedBehindAfterARestart) {
  using torvelin::testing::ProcessBytesRead;
  const std::vector<tcf::ConversationEvent> shown = {U(std::string(700000, 'q'), 0),
                                                     A(std::string(700000, 'a'), 1)};
  const std::vector<tcf::ConversationEvent> added = {U("one more question <&>", 2)};
  const std::string memory = root_ + "/session-memory.json";
  struct Case {
    const char* Name;
    std::function<void(const std::string& path)> WhileStopped;
    bool Appended;
  };
  const std::vector<Case> cases = {
      {"the file as the write left it", [](const std::string&) {}, true},
      {"a row appended by Claude Code",
       [](const std::string& p) { WriteFileOrDie(p, ReadFileOrDie(p) + "{\"type\":\"x\"}\n"); },
       false},
      {"the turns' hash state garbled",
       [&](const std::string&) {
         std::string m = ReadFileOrDie(memory);
         const size_t at = m.find("sha256-state-1:");
         ASSERT_NE(at, std::string::npos);
         // A digit of a chaining word: a state of the same form that hashes otherwise.
         m[at + 20] = m[at + 20] == '0' ? '1' : '0';
         WriteFileOrDie(memory, m);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(home_ + "/.claude");
    std::filesystem::remove(memory);
    std::string path;
    {
      Adapter before;
      before.HomeDir = home_;
      before.KeepSessionWritesIn(memory);
      tcf::Event head = Head(shown);
      head.Hash = "h2";
      auto first = before.MaterializeConversationSessionReason(art_, head, "");
      ASSERT_TRUE(first && first->OK);
      path = first->Path;
      ASSERT_FALSE(before.SaveSessionWrites());
    }
    c.WhileStopped(path);
    const std::string at_start = ReadFileOrDie(path);
    Adapter restarted;
    restarted.HomeDir = home_;
    restarted.KeepSessionWritesIn(memory);
    auto at = restarted.ConversationSessionBehindWrite(art_, "main");
    tcf::ConversationPayload delta;
    delta.Format = tcf::kFormatConversationDeltaV1;
    delta.Events = added;
    tcf::Event next;
    next.ArtifactID = art_.ArtifactID;
    next.Hash = "h3";
    const int64_t read_before = ProcessBytesRead();
    auto wrote = restarted.AppendConversationSessionTurns(
        art_, next, at.value_or(SessionBehindWrite{path, "h2"}), {delta}, "codex");
    const int64_t read = ProcessBytesRead() - read_before;
    ASSERT_TRUE(wrote) << wrote.error().Message();
    EXPECT_EQ(wrote->has_value(), c.Appended);
    if (!c.Appended) {
      EXPECT_EQ(ReadFileOrDie(path), at_start);
      continue;
    }
    EXPECT_TRUE((*wrote)->OK) << (*wrote)->Reason;
    EXPECT_LT(read, 65536);
    const std::string appended = ReadFileOrDie(path);
    WriteFileOrDie(path, at_start);
    Adapter fresh;
    fresh.HomeDir = home_;
    std::vector<tcf::ConversationEvent> all = shown;
    all.insert(all.end(), added.begin(), added.end());
    tcf::Event whole_head = Head(all);
    whole_head.Hash = "w";
    auto whole = fresh.MaterializeConversationSessionReason(art_, whole_head, "");
    ASSERT_TRUE(whole && whole->OK);
    EXPECT_EQ(ReadFileOrDie(path), appended);
  }
}

// The road behind the last write is not taken (nothing written, the engine falls back to the
// whole road) when the file or the thread is not as that write left them. The stamps are trusted
// as the engine trusts them elsewhere: a change before the file's last 4 KiB that keeps its size
// and modification time is not seen.
TEST_F(SessionMaterializeTest, TheRoadBehindTheLastWriteNeedsTheFileAsItLeftIt) {
  const std::vector<tcf::ConversationEvent> long_turns = {U(std::string(700000, 'q'), 0),
                                                          A(std::string(700000, 'a'), 1)};
  tcf::ConversationPayload delta;
  delta.Format = tcf::kFormatConversationDeltaV1;
  delta.Events = {U("one more question", 2)};
  tcf::Event next;
  next.ArtifactID = art_.ArtifactID;
  next.Hash = "h3";
  struct Case {
    const char* Name;
    std::function<void(const std::string& path)> Change;
    bool Behind;  // ConversationSessionBehindWrite still names the write
  };
  auto keep_time = [](const std::string& path, const std::function<void()>& change) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    change();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"a row appended by Claude Code",
       [](const std::string& p) { WriteFileOrDie(p, ReadFileOrDie(p) + "{\"type\":\"x\"}\n"); },
       false},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }, false},
      {"its end changed, size and time kept",
       [&](const std::string& p) {
         keep_time(p, [&] {
           std::string b = ReadFileOrDie(p);
           b[b.size() - 3] = 'Z';
           WriteFileOrDie(p, b);
         });
       },
       true},
      {"another copy of the thread in the folder",
       [&](const std::string& p) {
         WriteFileOrDie(base::filepath::Dir(p) + "/" + art_.ArtifactID + "-copy.jsonl",
                        "{\"sessionId\":\"" + art_.ArtifactID + "-copy\",\"torvelinThreadId\":\"" +
                            art_.ArtifactID + "\",\"torvelinBranchId\":\"main\"}\n");
       },
       true},
      {"the thread renamed", [&](const std::string&) { art_.Name = "renamed"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(home_ + "/.claude");
    art_.Name.clear();
    Adapter a;
    a.HomeDir = home_;
    tcf::Event head = Head(long_turns);
    head.Hash = "h2";
    auto first = a.MaterializeConversationSessionReason(art_, head, "");
    ASSERT_TRUE(first && first->OK);
    const std::string path = first->Path;
    c.Change(path);
    const std::string changed = ReadFileOrDie(path);
    auto at = a.ConversationSessionBehindWrite(art_, "main");
    EXPECT_EQ(at.has_value(), c.Behind);
    auto wrote = a.AppendConversationSessionTurns(
        art_, next, at.value_or(SessionBehindWrite{path, "h2"}), {delta}, "codex");
    ASSERT_TRUE(wrote) << wrote.error().Message();
    EXPECT_FALSE(wrote->has_value());
    EXPECT_EQ(ReadFileOrDie(path), changed);
  }
  // A write behind another store event than the one the session holds is not this road's either.
  std::filesystem::remove_all(home_ + "/.claude");
  art_.Name.clear();
  tcf::Event head = Head(long_turns);
  head.Hash = "h2";
  ASSERT_TRUE(Materialize(head).OK);
  auto wrote = a_.AppendConversationSessionTurns(art_, next, {GeneratedPath(), "h1"}, {delta}, "");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(wrote->has_value());
}

// A state whose first turns are those the session shows has the rest appended; one that begins
// otherwise leaves the session to the whole road.
TEST_F(SessionMaterializeTest, AStateIsAppendedBehindTheLastWriteOnlyWhenItContinuesIt) {
  const std::vector<tcf::ConversationEvent> shown = {U(std::string(700000, 'q'), 0),
                                                     A(std::string(700000, 'a'), 1)};
  tcf::Event head = Head(shown);
  head.Hash = "h2";
  ASSERT_TRUE(Materialize(head).OK);
  const std::string path = GeneratedPath();
  const std::string written = ReadFileOrDie(path);
  tcf::Event next;
  next.ArtifactID = art_.ArtifactID;
  next.Hash = "h3";
  auto pass_over = [](std::vector<tcf::ConversationEvent> evs) -> ConversationEventPass {
    return [evs](const std::function<base::Error(tcf::ConversationEvent&&)>& each) {
      for (tcf::ConversationEvent e : evs) {
        if (base::Error err = each(std::move(e))) return err;
      }
      return base::Error{};
    };
  };
  auto diverged = shown;
  diverged[0] = U("another first question", 0);
  diverged.push_back(U("more", 2));
  auto at = a_.ConversationSessionBehindWrite(art_, "main");
  ASSERT_TRUE(at.has_value());
  auto refused = a_.AppendConversationSessionStateTurns(art_, next, *at, pass_over(diverged), "");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(ReadFileOrDie(path), written);

  auto grown = shown;
  grown.push_back(U("a question behind them", 2));
  auto wrote = a_.AppendConversationSessionStateTurns(art_, next, *at, pass_over(grown), "");
  ASSERT_TRUE(wrote) << wrote.error().Message();
  ASSERT_TRUE(wrote->has_value());
  EXPECT_TRUE((*wrote)->OK);
  Check(path, 3);
  EXPECT_TRUE(ReadFileOrDie(path).starts_with(written));
}

TEST_F(SessionMaterializeTest, NothingToWriteIsOptOut) {
  // The first head has no turns; the second has two, but in a format the plan does not turn into a
  // session. Both end without a plan, hence the empty path.
  for (const auto& head : {Head({}), Head(Thread(2), "", tcf::kFormatConversationDeltaV1)}) {
    auto r = Materialize(head);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Reason, kDeclineOptOut);
    EXPECT_EQ(r.Path, "");
  }
  // Not even the folders may appear, since the decline comes before anything is written.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.claude"));
}

// Sessions that appending cannot bring in step are declined and left exactly as they are.
TEST_F(SessionMaterializeTest, DeclinesLeaveTheFileUntouched) {
  const std::string path = GeneratedPath();
  const std::string written = [&] {
    EXPECT_TRUE(Materialize(Head(Thread(2))).OK);
    return ReadFileOrDie(path);
  }();
  auto leaf = ParseClaudeVisibleLeaf(written);
  ASSERT_TRUE(leaf);
  const std::string sid = art_.ArtifactID;
  const std::string continued =
      written + NativeUser(sid, "c1", leaf->LeafTurnUUID, "more from claude") +
      R"({"type":"last-prompt","lastPrompt":"more","leafUuid":"c1","sessionId":")" + sid + "\"}\n";
  auto changed = Thread(2);
  changed[1].Content[0].Text = "another answer";
  auto foreign = written;
  for (size_t at;
       (at = foreign.find(art_.ArtifactID + "\",\"torvelinTurn")) != std::string::npos;) {
    foreign.replace(at, art_.ArtifactID.size(), "other-thread");
  }
  struct Case {
    const char* Name;
    std::string Bytes;
    tcf::Event Head;
    std::string Reason;
  } cases[] = {
      {"user continued the session", continued, Head(Thread(2)), kDeclineNativeAhead},
      {"last row still being written", written.substr(0, written.size() - 1), Head(Thread(4)),
       kDeclineRace},
      {"a row of Claude Code's half written", written + R"({"type":"user","uu)", Head(Thread(4)),
       kDeclineRace},
      {"a canonical turn changed", written, Head(changed), kDeclineMirrorDiverged},
      {"stamp names another thread", foreign, Head(Thread(2)), kDeclineGraphMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileOrDie(path, c.Bytes);
    auto r = Materialize(c.Head);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Reason, c.Reason);
    EXPECT_EQ(r.Path, path);
    EXPECT_EQ(ReadFileOrDie(path), c.Bytes);
  }
}

// Claude Code appends a row after the snapshot, just as the guarded append opens the file: the
// append is refused, the call declines "race" and the file keeps Claude Code's row and nothing
// of ours.
TEST_F(SessionMaterializeTest, AnAppendRacingClaudeCodeDeclinesRace) {
  ASSERT_TRUE(Materialize(Head(Thread(2))).OK);
  const std::string path = GeneratedPath();
  const std::string before = ReadFileOrDie(path);
  const std::string claude_row =
      R"({"type":"summary","summary":"written by claude","leafUuid":"x"})"
      "\n";
  struct ClaudeWritesOnAppendOpen : platform::SysCalls {
    std::string Path, Row;
    int Fstat(int fd, struct stat* st) override {
      const int flags = ::fcntl(fd, F_GETFL);
      if (!Path.empty() && flags >= 0 && (flags & O_APPEND) != 0) {
        int w = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (w >= 0) {
          (void)!::write(w, Row.data(), Row.size());
          ::close(w);
        }
        Path.clear();
      }
      return SysCalls::Fstat(fd, st);
    }
  };
  auto sys = std::make_shared<ClaudeWritesOnAppendOpen>();
  sys->Path = path;
  sys->Row = claude_row;
  platform::testing::SetSysCalls(sys);
  auto r = Materialize(Head(Thread(4)));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Reason, kDeclineRace);
  EXPECT_EQ(ReadFileOrDie(path), before + claude_row);
}

TEST_F(SessionMaterializeTest, RebuildsFillsAndRefusals) {
  const std::string path = GeneratedPath();
  ASSERT_TRUE(Materialize(Head(Thread(4))).OK);

  // A turn inserted in the middle: the old turns are a subsequence, the file is rewritten whole.
  auto inserted = Thread(4);
  inserted.insert(inserted.begin() + 2, {U("inserted", 9), A("reply", 10)});
  auto r = Materialize(Head(inserted));
  ASSERT_TRUE(r.OK) << r.Reason;
  Check(path, 6);
  auto leaf = ParseClaudeVisibleLeaf(ReadFileOrDie(path));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Turns.size(), 6u);

  // An existing empty file is filled through the guarded rewrite.
  WriteFileOrDie(path, "");
  r = Materialize(Head(Thread(2)));
  ASSERT_TRUE(r.OK) << r.Reason;
  Check(path, 2);

  // A link at the session's name is refused, not followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const std::string elsewhere = root_ + "/elsewhere.jsonl";
  WriteFileOrDie(elsewhere, "");
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  auto err = a_.MaterializeConversationSessionReason(art_, Head(Thread(2)), "");
  ASSERT_FALSE(err);
  EXPECT_EQ(
      err.error().Message(),
      "claudecode: write session: claudecode: refusing non-regular session path \"" + path + "\"");
  EXPECT_EQ(ReadFileOrDie(elsewhere), "");
}

// A generated session forked by a turn row hung from the wrong parent (through a row Claude Code
// added) is left alone unless session repairs are on; then it is rebuilt as one chain keeping its
// uuids and that row, after its old bytes were kept as a preimage.
TEST_F(SessionMaterializeTest, ForkedMirrorIsRepairedOnlyWhenEnabled) {
  const std::string path = GeneratedPath();
  ASSERT_TRUE(Materialize(Head(Thread(4))).OK);
  const std::string sid = art_.ArtifactID;
  const std::string u1 = DeterministicUUID(sid, 1), u2 = DeterministicUUID(sid, 2),
                    u3 = DeterministicUUID(sid, 3);
  std::string forked;
  ForEachSessionLine(ReadFileOrDie(path), [&](std::string_view l) {
    std::string line(l);
    if (line.find("\"uuid\":\"" + u3 + "\"") != std::string::npos) {
      forked += R"({"content":"note","parentUuid":")" + u1 + R"(","sessionId":")" + sid +
                R"(","type":"system","uuid":"sys1"})" + "\n";
      line.replace(line.find(u2), u2.size(), "sys1");
    }
    forked += line + "\n";
  });
  WriteFileOrDie(path, forked);
  auto leaf = ParseClaudeVisibleLeaf(forked);
  ASSERT_TRUE(leaf);
  ASSERT_TRUE(leaf->Forked);
  ASSERT_FALSE(leaf->Spans());

  auto r = Materialize(Head(Thread(4)));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Reason, kDeclineForkedMirror);
  EXPECT_EQ(ReadFileOrDie(path), forked);

  a_.RepairForkedMirrors = true;
  r = Materialize(Head(Thread(4)));
  ASSERT_TRUE(r.OK) << r.Reason;
  Check(path, 4);
  const std::string repaired = ReadFileOrDie(path);
  EXPECT_NE(repaired.find(R"("type":"system","uuid":"sys1")"), std::string::npos);
  leaf = ParseClaudeVisibleLeaf(repaired);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->Spans());
  EXPECT_EQ(leaf->LeafTurnUUID, u3);
  const std::string preimage = home_ + "/.torvelin/quarantine/claude-conversations/" +
                               ShortHashBytes(sid) + "/" + sid + "-" + ShortHashBytes(forked) +
                               ".forked.jsonl";
  EXPECT_EQ(ReadFileOrDie(preimage), forked);
}

TEST_F(SessionMaterializeTest, OriginSessionIsExtendedUnstampedAndDuplicatesQuarantined) {
  const std::string sid = "5f3c1c52-1111-4222-8333-944455556666";
  const std::string origin = PutOrigin(
      sid, NativeUser(sid, "n1", "", "question 0 <&>") + NativeAsst(sid, "n2", "n1", "answer 1"));
  // A generated copy of the thread from before it was shown in its origin (a prefix: stale), and
  // one holding a turn the thread lacks (kept).
  const std::string stale = ProjectFolder() + "/" + art_.ArtifactID + ".jsonl";
  const std::string other_id = "6a6a6a6a-0000-4000-8000-000000000001";
  ASSERT_FALSE(base::MkdirAll(ProjectFolder(), 0755));
  WriteFileOrDie(stale, TranscodeToClaudeSessionWithUUIDs({{"user", "question 0 <&>"}}, {}, {},
                                                          art_.ArtifactID, art_.ArtifactID, "main",
                                                          home_, "", "", art_.UpdatedAt));
  const std::string keep = ProjectFolder() + "/" + other_id + ".jsonl";
  WriteFileOrDie(keep, TranscodeToClaudeSessionWithUUIDs({{"user", "something else"}}, {}, {},
                                                         other_id, art_.ArtifactID, "main", home_,
                                                         "", "", art_.UpdatedAt));

  // A name clash in the quarantine folder: the move takes a time-prefixed name.
  const std::string quarantine =
      home_ + "/.torvelin/quarantine/claude-conversations/" + ShortHashBytes(art_.ArtifactID);
  ASSERT_FALSE(base::MkdirAll(quarantine, 0700));
  WriteFileOrDie(quarantine + "/" + art_.ArtifactID + ".jsonl", "earlier\n");

  auto inspect = a_.InspectConversationSessionSource(art_, Head(Thread(4)));
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->Inspected);
  EXPECT_TRUE(inspect->Presents);

  auto r = Materialize(Head(Thread(4)));
  ASSERT_TRUE(r.OK) << r.Reason;
  EXPECT_EQ(r.Path, origin);
  const std::string bytes = ReadFileOrDie(origin);
  EXPECT_EQ(bytes.find("torvelinThreadId"), std::string::npos);
  std::vector<base::JsonValue> rows;
  ForEachSessionLine(bytes, [&](std::string_view l) { rows.push_back(*base::ParseJson(l)); });
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].Find("uuid")->AsString(), DeterministicUUID(sid, 2));
  EXPECT_EQ(rows[2].Find("parentUuid")->AsString(), "n2");
  EXPECT_EQ(rows[2].Find("cwd")->AsString(), "/work/proj");
  EXPECT_EQ(rows[3].Find("uuid")->AsString(), DeterministicUUID(sid, 3));
  EXPECT_EQ(rows[4].Find("leafUuid")->AsString(), DeterministicUUID(sid, 3));
  auto leaf = ParseClaudeVisibleLeaf(bytes);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Turns.size(), 4u);

  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(ReadFileOrDie(quarantine + "/" + art_.ArtifactID + ".jsonl"), "earlier\n");
  int moved = 0;
  for (const auto& e : std::filesystem::directory_iterator(quarantine)) {
    const std::string name = e.path().filename();
    if (name.ends_with("-" + art_.ArtifactID + ".jsonl")) {
      ++moved;
      EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - art_.ArtifactID.size() - 7)
          << name;
    }
  }
  EXPECT_EQ(moved, 1);
  EXPECT_TRUE(std::filesystem::exists(keep));
}

TEST_F(SessionMaterializeTest, OriginDeclines) {
  const std::string sid = "5f3c1c52-1111-4222-8333-944455556666";
  const std::string three = NativeUser(sid, "n1", "", "question 0 <&>") +
                            NativeAsst(sid, "n2", "n1", "answer 1") +
                            NativeUser(sid, "n3", "n2", "more");
  struct Case {
    const char* Name;
    std::string FileSid;
    std::string Bytes;
    std::string Reason;
  } cases[] = {
      {"origin has a turn the thread lacks", sid, three, kDeclineNativeAhead},
      {"origin named differently from its sessionId", "7a7a7a7a-0000-4000-8000-000000000002", three,
       kDeclineGraphMalformed},
      {"origin's last row still being written", sid, three.substr(0, three.size() - 3),
       kDeclineRace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string p = PutOrigin(c.FileSid, c.Bytes);
    auto path = a_.ConversationSessionPathReason(art_, Head(Thread(2)), "");
    ASSERT_TRUE(path);
    EXPECT_FALSE(path->OK);
    EXPECT_EQ(path->Reason, c.Reason);
    auto r = Materialize(Head(Thread(2)));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Reason, c.Reason);
    EXPECT_EQ(ReadFileOrDie(p), c.Bytes);
    ASSERT_EQ(::unlink(p.c_str()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(GeneratedPath()));
}

// The user's own session went another way than the thread: declined "diverged" and untouched,
// unless session repairs are on; then the rows up to where the two part stay (their uuids and a
// tool row included), the thread's turns follow unstamped, and the old bytes are kept.
TEST_F(SessionMaterializeTest, DivergedOriginIsRepairedOnlyWhenEnabled) {
  const std::string sid = "5f3c1c52-1111-4222-8333-944455556666";
  // Holds a tool call and no text, so it adds no turn: the origin's turns are question 0 and the
  // different answer.
  const std::string tool =
      R"({"type":"assistant","uuid":"tool1","parentUuid":"n1","sessionId":")" + sid +
      R"(","message":{"role":"assistant","model":"m","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{}}]}})" +
      "\n";
  // Question 0 agrees and the second turn does not, so neither side is a prefix of the other and
  // the comparison ends in diverged after one common turn.
  const std::string bytes = NativeUser(sid, "n1", "", "question 0 <&>") + tool +
                            NativeAsst(sid, "n2", "tool1", "a different answer");
  const std::string origin = PutOrigin(sid, bytes);

  auto path = a_.ConversationSessionPathReason(art_, Head(Thread(4)), "");
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->OK);
  EXPECT_EQ(path->Reason, kDeclineDiverged);
  auto r = Materialize(Head(Thread(4)));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Reason, kDeclineDiverged);
  EXPECT_EQ(ReadFileOrDie(origin), bytes);

  a_.RepairForkedMirrors = true;
  // With repairs on, the path is already reported as usable although the file still holds the
  // diverged rows; only the write that follows changes it.
  path = a_.ConversationSessionPathReason(art_, Head(Thread(4)), "");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->OK);
  r = Materialize(Head(Thread(4)));
  ASSERT_TRUE(r.OK) << r.Reason;
  EXPECT_EQ(r.Path, origin);
  const std::string repaired = ReadFileOrDie(origin);
  // The kept part is compared byte for byte and ends after the tool row, just before the first
  // turn that differs.
  EXPECT_TRUE(repaired.starts_with(NativeUser(sid, "n1", "", "question 0 <&>") + tool));
  EXPECT_EQ(repaired.find("a different answer"), std::string::npos);
  EXPECT_EQ(repaired.find("torvelinThreadId"), std::string::npos);
  auto leaf = ParseClaudeVisibleLeaf(repaired);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->Spans());
  EXPECT_FALSE(leaf->Forked);
  ASSERT_EQ(leaf->Turns.size(), 4u);
  EXPECT_EQ(leaf->Turns[1].Text, "answer 1");
  // The replaced answer gets the uuid derived for turn 1 and does not take over n2 from the row
  // that was dropped.
  EXPECT_EQ(leaf->TurnUUIDs[1], DeterministicUUID(sid, 1));
  // The folder is named after the thread and the file after the origin session, two different ids
  // here.
  const std::string preimage = home_ + "/.torvelin/quarantine/claude-conversations/" +
                               ShortHashBytes(art_.ArtifactID) + "/" + sid + "-" +
                               ShortHashBytes(bytes) + ".diverged.jsonl";
  EXPECT_EQ(ReadFileOrDie(preimage), bytes);
  // Now current: a further call changes nothing.
  EXPECT_TRUE(Materialize(Head(Thread(4))).OK);
  EXPECT_EQ(ReadFileOrDie(origin), repaired);
}

TEST_F(SessionMaterializeTest, OnlyLocalRegularSessionsBelowProjectsAreOrigins) {
  const std::string sid = "5f3c1c52-1111-4222-8333-944455556666";
  const std::string bytes = NativeUser(sid, "n1", "", "question 0 <&>");
  const std::string origin = PutOrigin(sid, bytes);
  EXPECT_EQ(LocalConversationSourcePath(a_, origin), origin);

  // A folder link below projects, a file outside it, a file reached through a link.
  const std::string outside = root_ + "/outside/" + sid + ".jsonl";
  ASSERT_FALSE(base::MkdirAll(root_ + "/outside", 0755));
  WriteFileOrDie(outside, bytes);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (home_ + "/.claude/projects/-linked").c_str()),
            0);
  ASSERT_EQ(::symlink(outside.c_str(), (home_ + "/.claude/projects/-work-proj/l.jsonl").c_str()),
            0);
  for (const std::string& p :
       {outside, home_ + "/.claude/projects/-linked/" + sid + ".jsonl",
        home_ + "/.claude/projects/-work-proj/l.jsonl", home_ + "/.claude/projects/x.json"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(LocalConversationSourcePath(a_, p));
  }
  // A thread from another device is written to a generated session whatever its source path.
  art_.RemoteOriginDeviceID = "dev-2";
  auto path = a_.ConversationSessionPathReason(art_, Head(Thread(2)), "");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Path, GeneratedPath());
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
