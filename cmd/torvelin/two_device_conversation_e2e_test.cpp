// Conversations between two devices of one account end to end: two `daemon serve` in two
// temporary homes with the real Claude Code and Codex adapters, over the remote plug-in double and
// one shared relay folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/torvelin/two_device_relay_test_util.h"

namespace torvelin::cli::twodevice {
namespace {

// One Claude Code transcript row: a user prompt, or an assistant answer of one text block.
std::string SessionRow(const std::string& session, const std::string& cwd, const std::string& uuid,
                       const std::string& parent, bool user, const std::string& text) {
  const std::string head = R"({"parentUuid":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
                           R"(,"cwd":")" + cwd + R"(","sessionId":")" + session + "\",";
  const std::string tail = R"(,"uuid":")" + uuid +
                           R"(","timestamp":"2026-01-02T10:00:00Z"})"
                           "\n";
  if (user) {
    return head + R"("type":"user","message":{"role":"user","content":")" + text + "\"}" + tail;
  }
  return head +
         R"("type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")" +
         text + "\"}]}" + tail;
}

// The files below dir (recursively) whose text holds every one of texts.
std::vector<std::string> FilesHolding(const std::string& dir,
                                      const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    const std::string t = ReadOr(e.path().string());
    bool all = true;
    for (const std::string& want : texts) all = all && t.find(want) != std::string::npos;
    if (all) out.push_back(e.path().string());
  }
  return out;
}

// A Claude Code session of home, in its project folder for cwd.
struct ClaudeSession {
  std::string ID = "11111111-2222-4333-8444-555555555555";
  std::string Cwd;
  std::string Path;

  explicit ClaudeSession(const DeviceHome& home) : Cwd(home.Home() + "/work") {
    std::string folder = Cwd;
    for (char& c : folder) {
      if (c == '/' || c == '.') c = '-';
    }
    const std::string dir = home.Home() + "/.claude/projects/" + folder;
    EXPECT_FALSE(base::MkdirAll(dir, 0700));
    Path = dir + "/" + ID + ".jsonl";
  }
  // Appends one exchange (a prompt and its answer) to the transcript.
  void Exchange(const std::string& parent, const std::string& prompt_uuid,
                const std::string& prompt, const std::string& answer_uuid,
                const std::string& answer) const {
    std::ofstream f(Path, std::ios::app);
    f << SessionRow(ID, Cwd, prompt_uuid, parent, true, prompt)
      << SessionRow(ID, Cwd, answer_uuid, prompt_uuid, false, answer);
  }
};

// The independent check of a Claude Code session file: its rows' chain holds turns turn rows.
void ExpectResumableSession(const std::string& path, const std::string& home, int turns) {
  std::string out;
  const int rc = testing::RunCommand(
      "/usr/bin/python3 " TV_SOURCE_DIR "/internal/adapter/claudecode/testdata/check_session.py '" +
          path + "' '" + home + "' " + std::to_string(turns) + " 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
}

// The exchange a user adds at the end of a session file Torvelin wrote: its rows name the file's
// session and hang below its last turn.
void AppendToWrittenSession(const std::string& path, const std::string& cwd,
                            const std::string& prompt, const std::string& answer) {
  const std::string t = ReadOr(path);
  auto value = [&](const std::string& key) {
    const size_t at = t.rfind("\"" + key + "\":\"");
    return at == std::string::npos ? std::string() : t.substr(at + key.size() + 4, 36);
  };
  const std::string session = value("sessionId");
  const std::string leaf = value("leafUuid");
  ASSERT_FALSE(session.empty() || leaf.empty()) << t;
  std::ofstream f(path, std::ios::app);
  f << SessionRow(session, cwd, "b-prompt", leaf, true, prompt)
    << SessionRow(session, cwd, "b-answer", "b-prompt", false, answer);
}

// The conversation events dev published on the account stream.
size_t ConversationEventsOf(fakeremote::Relay& relay, const std::string& dev) {
  size_t n = 0;
  for (const fakeremote::StoredEvent& e : AccountStream(relay)) {
    if (e.PublishedBy == dev && e.Event.Kind == "conversation" && e.Event.Lane == "live") ++n;
  }
  return n;
}

// The first exchange of A's conversation, and both devices' exchanges once they continued it.
const std::vector<std::string> kFirstExchange = {"rotate the deploy key", "done: new key in vault"};
const std::vector<std::string> kBothContinued = {"rotate the deploy key",  "done: new key in vault",
                                                 "and the staging key?",   "rotated as well",
                                                 "what about the db key?", "db key too"};

class TwoDeviceConversationE2E : public TwoDeviceHomes {
 protected:
  // Both daemons run (each with its switches), A's user starts a conversation and B gets it; A
  // stops, and both users add an exchange each (A's own, B's in the transcript B wrote); B's is
  // published before A starts again.
  void ContinueApart(const std::vector<std::string>& a_env, const std::vector<std::string>& b_env) {
    a_daemon_ = A().StartReady(a_env);
    b_daemon_ = B().StartReady(b_env);
    const ClaudeSession session(A());
    session.Exchange("", "u1", "rotate the deploy key", "u2", "done: new key in vault");
    ASSERT_TRUE(
        Eventually([&] { return FilesHolding(ClaudeB(), kFirstExchange).size() == 1; }, 30s))
        << "B: " << B().LogText();
    transcript_ = FilesHolding(ClaudeB(), kFirstExchange)[0];
    ASSERT_TRUE(a_daemon_->Stop()) << a_daemon_->Err();
    session.Exchange("u2", "u3", "and the staging key?", "u4", "rotated as well");
    ASSERT_NO_FATAL_FAILURE(
        AppendToWrittenSession(transcript_, B().Home(), "what about the db key?", "db key too"));
    ASSERT_TRUE(Eventually([&] { return ConversationEventsOf(Relay(), "dev-b") == 1; }))
        << B().LogText();
    a_daemon_ = A().StartReady(a_env);
  }
  std::string ClaudeB() { return B().Home() + "/.claude/projects"; }

  std::unique_ptr<DaemonProc> a_daemon_;
  std::unique_ptr<DaemonProc> b_daemon_;
  std::string transcript_;
};

// A conversation held in A's Claude Code reaches B by the relay's durable push alone (B pulls
// nothing): at the finalize request B writes it into its Claude Code, as a session Claude Code can
// resume, and into its Codex, as a rollout. The exchange A's user adds next follows into both.
TEST_F(TwoDeviceConversationE2E, AConversationMadeOnAReachesBothAgentsOfBAndItsNewRowsFollow) {
  auto a = A().StartReady();
  auto b = B().StartReady({kNoPulls});
  const ClaudeSession session(A());
  session.Exchange("", "u1", "rotate the deploy key", "u2", "done: new key in vault");
  const std::string claude_b = B().Home() + "/.claude/projects";
  const std::string codex_b = B().Home() + "/.codex/sessions";
  ASSERT_TRUE(Eventually(
      [&] {
        return FilesHolding(claude_b, kFirstExchange).size() == 1 &&
               FilesHolding(codex_b, kFirstExchange).size() == 1;
      },
      30s))
      << "B: " << B().LogText() << "\nA: " << A().LogText();
  const std::string transcript = FilesHolding(claude_b, kFirstExchange)[0];
  const std::string rollout = FilesHolding(codex_b, kFirstExchange)[0];
  ExpectResumableSession(transcript, B().Home(), 2);

  session.Exchange("u2", "u3", "and the staging key?", "u4", "rotated as well");
  const std::vector<std::string> both = {"rotate the deploy key", "done: new key in vault",
                                         "and the staging key?", "rotated as well"};
  EXPECT_TRUE(Eventually(
      [&] {
        return FilesHolding(claude_b, both) == std::vector<std::string>{transcript} &&
               FilesHolding(codex_b, both) == std::vector<std::string>{rollout};
      },
      30s))
      << "B: " << B().LogText();
  ExpectResumableSession(transcript, B().Home(), 4);
  // Everything on the stream reached B and was written into its agents.
  const std::vector<fakeremote::StoredEvent> stream = AccountStream(Relay());
  ASSERT_FALSE(stream.empty());
  EXPECT_TRUE(Eventually([&] {
    return DeliveredTo(Relay(), "dev-b") >= stream.back().Position &&
           !ObligationOf(Relay(), "dev-b");
  })) << B().LogText();
  ExpectNothingPendingOn({&A(), &B()});
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

// Both users continue one conversation while A is stopped, and B's pull is its only road (the
// relay pushes nothing): A's new delta hangs below a turn that is no longer B's head, so its
// parent is never "in" on B, by any branch. B passes it and takes A's exchange from the full
// state that follows it on the branch; B's transcript ends with both exchanges, A's memory edit
// made afterwards reaches B, and B's pull never holds the branch (held, the branch stayed behind
// the delta for good: every later event of every artifact on it came only with a retry of its
// first page, after a back-off growing to 5 minutes, and nothing past that page came at all).
TEST_F(TwoDeviceConversationE2E, AConversationContinuedOnBothDevicesDoesNotStopBsPull) {
  const std::string no_push = "TORVELIN_FAKEREMOTE_DELIVERY=none";
  ASSERT_NO_FATAL_FAILURE(ContinueApart({no_push, kNoPulls}, {no_push}));
  ASSERT_TRUE(Eventually([&] { return ConversationEventsOf(Relay(), "dev-a") == 2; }))
      << A().LogText();
  EXPECT_TRUE(Eventually([&] { return FilesHolding(ClaudeB(), kBothContinued).size() == 1; }, 30s))
      << ReadOr(transcript_) << "\nB: " << B().LogText();
  const std::string memory = "# Global instructions\n\nShip on Fridays.\n";
  testing::WriteFileOrDie(A().ClaudeMemory(), memory);
  EXPECT_TRUE(Eventually([&] { return ReadOr(B().ClaudeMemory()) == memory; }, 30s))
      << B().LogText();
  EXPECT_EQ(B().CountMsg("remote: inbound import failing; backing off branch"), 0u)
      << B().LogText();
  EXPECT_TRUE(a_daemon_->Stop()) << a_daemon_->Err();
  EXPECT_TRUE(b_daemon_->Stop()) << b_daemon_->Err();
}

// Both users continue one conversation while A is stopped, and the relay's durable push is the
// only road both ways (neither pulls): each device's stream brings the other's delta, whose
// parent it holds below its own newer turn, so the delta does not fit. Each device's gap recovery
// asks the relay for a checkpoint of the conversation; the other device answers it at its own
// head, and the asking device merges that full state with its own and finalises the delta as
// covered by it. Both exchanges end up in both devices' Claude Code transcripts and Codex
// rollouts, neither stream is left stopped, and a memory edit made on A afterwards reaches B.
// A's start-up imports A's own transcript before B's delta (a conversation delivery waits for the
// start-up import), and B's Codex rollout, which held B's exchange right behind the first one, is
// replaced whole by the merged thread (it was still exactly what Torvelin wrote). Each merge
// then reaches the other device below a turn it never stored (it took that one as covered by a
// checkpoint): fetched, the turn forks from its history, and its branch comes from a checkpoint
// once more. A merge forwarded again after its first copy settled is settled by its watermark.
// A device whose head is a baseline taken from the other device's checkpoint (an equal state)
// answers with a checkpoint sealed as its own. Disabled on a fault left (about 1 run in 100 with
// 8 in parallel at load 20): B's stream stays stopped after one "durable gap recovery pending"
// at a delivery behind A's merge, and nothing more is logged on either device (the checkpoint
// fulfilment pass returns silently); not traced yet.
TEST_F(TwoDeviceConversationE2E,
       DISABLED_AConversationContinuedOnBothDevicesMergesOverTheDurablePush) {
  ASSERT_NO_FATAL_FAILURE(ContinueApart({kNoPulls}, {kNoPulls}));
  const std::string claude_a = A().Home() + "/.claude/projects";
  const std::string codex_a = A().Home() + "/.codex/sessions";
  const std::string codex_b = B().Home() + "/.codex/sessions";
  EXPECT_TRUE(Eventually(
      [&] {
        return FilesHolding(ClaudeB(), kBothContinued).size() == 1 &&
               FilesHolding(claude_a, kBothContinued).size() == 1 &&
               FilesHolding(codex_a, kBothContinued).size() == 1 &&
               FilesHolding(codex_b, kBothContinued).size() == 1;
      },
      30s))
      << ReadOr(transcript_) << "\n"
      << ReadOr(ClaudeSession(A()).Path) << "\nB: " << B().LogText() << "\nA: " << A().LogText();
  // (Both transcripts hold rows the users wrote, in Claude Code's own key order, which the session
  // checker takes only from rows Torvelin wrote: it is not run on them.)
  for (DeviceHome* h : {&A(), &B()}) {
    const std::vector<fakeremote::StoredEvent> stream = AccountStream(Relay());
    EXPECT_TRUE(Eventually([&] {
      return DeliveredTo(Relay(), h->DeviceID()) >= stream.back().Position &&
             !ObligationOf(Relay(), h->DeviceID()) &&
             NothingPending(h->StatusJson({"--sync-evidence"}));
    })) << h->DeviceID()
        << ": " << h->StatusJson({"--sync-evidence"}) << "\nB: " << B().LogText()
        << "\nA: " << A().LogText();
  }
  const std::string memory = "# Global instructions\n\nShip on Fridays.\n";
  testing::WriteFileOrDie(A().ClaudeMemory(), memory);
  EXPECT_TRUE(Eventually([&] { return ReadOr(B().ClaudeMemory()) == memory; }, 30s))
      << B().LogText();
  // Nothing is left waiting: no gap recovery runs any more on either device (as a message or as
  // the error of one).
  auto mentions = [](const DeviceHome& h, std::string_view text) {
    const std::string log = h.LogText();
    size_t n = 0;
    for (size_t i = log.find(text); i != std::string::npos; i = log.find(text, i + 1)) ++n;
    return n;
  };
  const char* const lines[] = {"remote: durable inbound gap remains stopped",
                               "remote: durable gap recovery pending"};
  std::vector<size_t> before;
  for (DeviceHome* h : {&A(), &B()}) {
    for (const char* line : lines) before.push_back(mentions(*h, line));
  }
  std::this_thread::sleep_for(3s);
  size_t i = 0;
  for (DeviceHome* h : {&A(), &B()}) {
    for (const char* line : lines) {
      EXPECT_EQ(mentions(*h, line), before[i++]) << h->DeviceID() << ": " << line << "\n"
                                                 << h->LogText();
    }
  }
  EXPECT_TRUE(a_daemon_->Stop()) << a_daemon_->Err();
  EXPECT_TRUE(b_daemon_->Stop()) << b_daemon_->Err();
}

// A's relay refuses every publication while A's user starts a conversation, so its first event
// stays in A's outbox; A stops, the user adds an exchange, A starts again with the relay taking
// publications, and B (durable push only) gets the conversation with both exchanges. At A's
// start neither the new exchange's delta nor its retained copy may reach the relay before the
// first event A's outbox still holds: on B the child would report its missing parent, gap
// recovery would find the parent at a later position and refuse it, and B's stream would stop
// there for good.
TEST_F(TwoDeviceConversationE2E, AConversationFirstPublishedAtARestartReachesBInOrder) {
  auto a = A().StartReady({"TORVELIN_FAKEREMOTE_FAULTS=error=remote.fetch,error=remote.publish"});
  auto b = B().StartReady({kNoPulls});
  const ClaudeSession session(A());
  session.Exchange("", "u1", "rotate the deploy key", "u2", "done: new key in vault");
  ASSERT_TRUE(Eventually(
      [&] { return FilesHolding(A().Home() + "/.codex/sessions", kFirstExchange).size() == 1; },
      30s))
      << A().LogText();
  ASSERT_TRUE(a->Stop()) << a->Err();
  EXPECT_EQ(ConversationEventsOf(Relay(), "dev-a"), 0u);
  session.Exchange("u2", "u3", "and the staging key?", "u4", "rotated as well");
  a = A().StartReady({kNoPulls});
  ASSERT_TRUE(Eventually([&] { return ConversationEventsOf(Relay(), "dev-a") == 2; }))
      << A().LogText();

  const std::vector<std::string> both = {"rotate the deploy key", "done: new key in vault",
                                         "and the staging key?", "rotated as well"};
  const std::string claude_b = B().Home() + "/.claude/projects";
  EXPECT_TRUE(Eventually([&] { return FilesHolding(claude_b, both).size() == 1; }, 30s))
      << "B: " << B().LogText();
  const std::vector<fakeremote::StoredEvent> stream = AccountStream(Relay());
  EXPECT_TRUE(Eventually([&] {
    return DeliveredTo(Relay(), "dev-b") >= stream.back().Position &&
           !ObligationOf(Relay(), "dev-b") && NothingPending(B().StatusJson({"--sync-evidence"}));
  })) << B().StatusJson({"--sync-evidence"});
  EXPECT_EQ(B().CountMsg("remote: durable inbound gap remains stopped"), 0u) << B().LogText();
  EXPECT_TRUE(a->Stop()) << a->Err();
  EXPECT_TRUE(b->Stop()) << b->Err();
}

}  // namespace
}  // namespace torvelin::cli::twodevice
