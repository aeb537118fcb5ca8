/*
 * Tests how the adapter moves conversations between the store and OpenClaw's sessions, in both
 * forms these take: JSONL files beside a sessions.json index, and rows in an agent database. The
 * first tests call the codec, the identifier rules and the index upsert directly. The fixture
 * tests then build a home folder under the fixture's root, write a thread out through the adapter,
 * look at the result with Python or SQL, and import it again. The database fixture adds an agent
 * database to that same home, and with it there the adapter writes rows and leaves the sessions
 * folder empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/openclaw/agent_db.h"
#include "internal/adapter/openclaw/openclaw.h"
#include "internal/adapter/openclaw/session_codec.h"
#include "internal/adapter/openclaw/session_writer.h"
#include "internal/atomicfile/concurrent_writer_test_util.h"
#include "internal/base/json.h"
#include "internal/platform/fault_sys_calls.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/text_turns.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::openclaw {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;

// A session as OpenClaw writes one: the header, then message rows (user text, an assistant turn
// with thinking, text and a tool call, the tool's result), and rows of other types between them.
// Tool calls and their results are OpenClaw's own blocks and rows, which the canonical reading
// leaves out (the opaque copy keeps them).
const char kNativeSession[] =
    R"({"type":"session","version":3,"id":"5f0c9a2e-1d3b-4c8e-9f7a-2b6d4e8c0a1f","timestamp":"2026-12-18T10:00:00.000Z","cwd":"/home/u/app"})"
    "\n"
    R"({"type":"model_change","id":"m1","parentId":null,"timestamp":"2026-12-18T10:00:00.001Z","provider":"anthropic","modelId":"claude-sonnet"})"
    "\n"
    R"({"type":"message","id":"a1","parentId":"m1","timestamp":"2026-12-18T10:00:01.000Z","message":{"role":"user","content":[{"type":"text","text":"Where is the deploy script?"}],"timestamp":1797588001000}})"
    "\n"
    R"({"type":"message","id":"a2","parentId":"a1","timestamp":"2026-12-18T10:00:02.000Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"Look in scripts.","thinkingSignature":"sig"},{"type":"text","text":"In scripts/deploy.sh."},{"type":"toolCall","id":"t1","name":"read","arguments":{"path":"scripts/deploy.sh"}}],"api":"anthropic-messages","provider":"anthropic","model":"claude-sonnet","stopReason":"toolUse","timestamp":1797588002000}})"
    "\n"
    R"({"type":"message","id":"a3","parentId":"a2","timestamp":"2026-12-18T10:00:03.000Z","message":{"role":"toolResult","toolCallId":"t1","toolName":"read","content":[{"type":"text","text":"#!/bin/sh"}],"isError":false,"timestamp":1797588003000}})"
    "\n"
    R"({"type":"message","id":"a4","parentId":"a3","timestamp":"2026-12-18T10:00:04.000Z","message":{"role":"assistant","content":"It runs rsync.","timestamp":1797588004000}})"
    "\n"
    R"({"type":"custom","customType":"note","data":{}})"
    "\n";

// Flattens events to one line each, such as "turn/assistant [thinking:Look in scripts.] [text:In
// scripts/deploy.sh.]", so that a whole conversation compares as one string and a mismatch prints
// readably. Role and call id show only when set, so a tool event that slipped into the reading
// would change the text. Timestamps are left out and need a check of their own.
std::string Describe(const std::vector<tcf::ConversationEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.Type;
    if (!e.Role.empty()) out += "/" + e.Role;
    if (!e.CallID.empty()) out += "#" + e.CallID;
    for (const auto& b : e.Content) out += " [" + b.Type + ":" + b.Text + "]";
    out += "\n";
  }
  return out;
}

// Seven rows come down to three turns: the header, the model change, the tool result and the
// custom row yield nothing, and the tool call is dropped from its turn while the thinking and text
// beside it stay. The last assistant row has a plain string as its content, which reads as a
// single text block.
TEST(OpenClawCodec, ReadsMessageRowsAsTheClaudeCodecsRows) {
  auto events = EncodeCanonical(kNativeSession);
  EXPECT_EQ(Describe(events),
            "turn/user [text:Where is the deploy script?]\n"
            "turn/assistant [thinking:Look in scripts.] [text:In scripts/deploy.sh.]\n"
            "turn/assistant [text:It runs rsync.]\n");
  // An assertion and not an expectation, because the next line indexes into the vector and must
  // not run when it is too short.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(base::FormatRFC3339(events[1].Timestamp), "2026-12-18T10:00:02Z");
}

// Reading goes value by value and ends at the first one that is broken or no object. What came
// before is kept, and what follows is not looked at, even when it is a good message row.
TEST(OpenClawCodec, StopsAtTheFirstRowThatIsNoObject) {
  const std::string user = R"({"type":"message","message":{"role":"user","content":"one"}})";
  const std::string assistant =
      R"({"type":"message","message":{"role":"assistant","content":"two"}})";
  struct Case {
    const char* Name;
    std::string Text;
    std::string Want;
  };
  // The first case puts a good user row after the bad line, and the second an assistant row after
  // the array; neither may show up in the wanted text. The case with a value across two lines
  // shows that line ends do not delimit rows, only complete JSON values do.
  const Case cases[] = {
      {"third line not JSON", user + "\n" + assistant + "\nnot json\n" + user + "\n",
       "turn/user [text:one]\nturn/assistant [text:two]\n"},
      {"a value that is no object", user + "\n[1]\n" + assistant + "\n", "turn/user [text:one]\n"},
      // A last line still being written yields nothing until it is complete.
      {"last line cut", user + "\n" + assistant.substr(0, 30), "turn/user [text:one]\n"},
      {"last line complete", user + "\n" + assistant,
       "turn/user [text:one]\nturn/assistant [text:two]\n"},
      {"values across lines",
       "{\"type\":\"message\",\n\"message\":{\"role\":\"user\",\"content\":\"one\"}}",
       "turn/user [text:one]\n"},
      // Keys are read by their exact names, as OpenClaw reads them.
      {"Type", R"({"Type":"message","message":{"role":"user","content":"x"}})", ""},
      {"Role", R"({"type":"message","message":{"Role":"user","content":"x"}})", ""},
      {"Message", R"({"type":"message","Message":{"role":"user","content":"x"}})", ""},
      {"Content", R"({"type":"message","message":{"role":"user","Content":"x"}})", ""},
      {"repeated role: the last counts",
       R"({"type":"message","message":{"role":"user","role":"assistant","content":"x"}})",
       "turn/assistant [text:x]\n"},
      {"other role", R"({"type":"message","message":{"role":"toolResult","content":"x"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Describe(EncodeCanonical(c.Text)), c.Want);
  }
}

// Two values separated by a space come out as two lines, with keys sorted at the nested level too.
// The repeated "type" keeps its last value, "x". Rewriting the result once more must change
// nothing, so text that has been through the function can be compared byte for byte.
TEST(OpenClawCodec, RewriteKeepsEveryRowAsOneSortedLine) {
  const std::string out = RewriteOpenClawTranscript(
      R"({"z":1,"type":"message","message":{"role":"user","b":2,"a":1},"type":"x"} {"type":"message","message":{"role":""}})");
  EXPECT_EQ(out, R"({"message":{"a":1,"b":2,"role":"user"},"type":"x","z":1})"
                 "\n"
                 R"({"message":{"role":""},"type":"message"})"
                 "\n");
  EXPECT_EQ(RewriteOpenClawTranscript(out), out);
}

// A header counts only when the first line is a session object under the exact key "type" and
// stays within the size limit. Every case overwrites the same path, so no case depends on files
// left by another.
TEST(OpenClawCodec, HeaderReadIsBounded) {
  testing::TempDir tmp;
  struct Case {
    const char* Name;
    std::string Text;
    bool OK;
  };
  const std::string header =
      R"({"type":"session","id":"s1","cwd":"/w","_torvelin":"canonical-import"})";
  // The long case holds 8 << 20 = 8388608 filler characters plus the JSON around them, so it
  // passes 8 MiB by only a few bytes. It is otherwise a well-formed session header, which leaves
  // its length as the reason to refuse it.
  const Case cases[] = {
      {"header", header + "\n{\"type\":\"message\"}\n", true},
      {"last line without line feed", header, true},
      {"not a session", R"({"type":"message"})", false},
      {"Type", R"({"Type":"session"})", false},
      {"longer than 8 MiB", "{\"type\":\"session\",\"x\":\"" + std::string(8u << 20, 'a') + "\"}\n",
       false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = tmp.Join("s.jsonl");
    testing::WriteFileOrDie(path, c.Text);
    auto h = ReadOpenclawSessionHeader(path);
    EXPECT_EQ(h.has_value(), c.OK);
    // Both accepted cases use the header that carries the "_torvelin" mark, and that mark is what
    // makes a session count as one of this system's own.
    if (h) {
      EXPECT_TRUE(h->Own());
    }
  }
  // A FIFO in a session's place is not waited on.
  const std::string fifo = tmp.Join("fifo.jsonl");
  // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here, so
  // a reader that waited would hang the whole test run instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadOpenclawSessionHeader(fifo).has_value());
}

// Pins the exact identifiers, since a session is found again by deriving the same name from the
// artifact id and the branch. A change in any of these forms would make the next write miss the
// sessions already there and create second ones.
TEST(OpenClawIDs, SeedsIdentifiersAndKeyNames) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The 32 hex digits of the id, without its hyphens, are the seed. The session id takes the first
  // 28 of them, cut 4-4-4-4-12 behind "tvln", so 0190a1b2... becomes tvln0190-a1b2-..., and the
  // last four digits, 4a5b, do not appear.
  EXPECT_EQ(OpenclawSyncedSessionIDForBranch(id, ""), "tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f");
  EXPECT_EQ(OpenclawSyncedSessionIDForBranch(id, "main"), "tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f");
  const std::string seed = OpenclawSessionSeed32(id, "");
  // A message id is the first twelve digits of the seed and the message's number padded to six
  // digits, so it stays the same from one write to the next as long as the turn keeps its place.
  EXPECT_EQ(OpenclawMessageID(seed, 1), "tvln-0190a1b2c3d4-000001");
  // Another branch: the hash seed.
  const std::string hash = base::Sha256Hex(id + ":feature-login");
  // The hash input holds the normalised branch, "feature-login", not the name as given. Spellings
  // that normalise alike therefore share one session.
  EXPECT_EQ(OpenclawSessionSeed32(id, "Feature/Login"), hash.substr(0, 32));
  EXPECT_EQ(OpenclawSyncedSessionIDForBranch(id, "Feature/Login"),
            "tvln" + hash.substr(0, 4) + "-" + hash.substr(4, 4) + "-" + hash.substr(8, 4) + "-" +
                hash.substr(12, 4) + "-" + hash.substr(16, 12));
  EXPECT_EQ(NormalizeOpenClawBranchID("Feature/Login"), "feature-login");
  // Nothing of this name survives normalising, and it then falls back to main instead of giving an
  // unusable branch id.
  EXPECT_EQ(NormalizeOpenClawBranchID("///"), "main");

  struct Slug {
    const char* In;
    size_t Limit;
    const char* Want;
  };
  // A run of other characters becomes one hyphen, and hyphens at either end go. The bytes of "üß"
  // form one such run, so "Grüße" gives "gr-e". With a limit of 7, "abcdef ghij" is cut to
  // "abcdef-" and then loses the hyphen the cut left behind.
  const Slug slugs[] = {{"Claude-Code  Fix the BUILD!", 48, "claude-code-fix-the-build"},
                        {"  --leading", 48, "leading"},
                        {"Grüße aus Köln", 48, "gr-e-aus-k-ln"},
                        {"abcdef ghij", 7, "abcdef"},
                        {"", 48, ""}};
  for (const Slug& s : slugs) EXPECT_EQ(Slugify(s.In, s.Limit), s.Want) << s.In;

  // The name is built from the first user turn that is not hidden context: "Hello" comes from the
  // assistant and the next turn is an environment block, so "Fix it" is taken. The assistant's
  // text serves only when there is no user turn. The suffix is the last eight digits of the seed,
  // 2e3f4a5b, which keeps conversations with the same opening words apart.
  const std::vector<tcf::TextTurn> turns{{"assistant", "Hello"},
                                         {"user", "<environment_context>x</environment_context>"},
                                         {"user", "Fix it"}};
  EXPECT_EQ(SessionKeyName("codex", turns, "main", seed), "tvln-codex-fix-it-2e3f4a5b");
  EXPECT_EQ(SessionKeyName("codex", turns, "Feature/Login", seed),
            "tvln-feature-login-codex-fix-it-2e3f4a5b");
  EXPECT_EQ(SessionKeyName("codex", {{"assistant", "Hello"}}, "", seed),
            "tvln-codex-hello-2e3f4a5b");
}

// The index belongs to OpenClaw as well, so an upsert may touch only the entry under its own key
// and entries for the same session id. Anything it cannot read as one object is an error and not a
// reason to start afresh, which would lose the other sessions.
TEST(OpenClawIndex, UpsertKeepsOtherEntriesAndRefusesWhatIsNoObject) {
  SessionIndexEntry e;
  e.SessionID = "s";
  e.SessionFile = "/f";
  // No value stands for an index that does not exist yet, and then a new document is made. This
  // differs from a file that is there but holds no object, which the loop at the end expects to be
  // refused.
  auto fresh = UpsertedSessionIndex(std::nullopt, "agent:main:k", e);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh,
            "{\n  \"agent:main:k\": {\n    \"sessionId\": \"s\",\n    \"updatedAt\": 0,\n"
            "    \"sessionStartedAt\": 0,\n    \"lastInteractionAt\": 0,\n"
            "    \"sessionFile\": \"/f\",\n    \"modelProvider\": \"\",\n    \"model\": \"\",\n"
            "    \"abortedLastRun\": false,\n    \"inputTokens\": 0,\n    \"outputTokens\": 0,\n"
            "    \"totalTokens\": 0\n  }\n}");
  // The same session under the key it had when another agent's turn came last goes.
  auto kept = UpsertedSessionIndex(
      R"({"z":{"b":1,"a":[1.50,"x"]},"agent:main:k":{"old":true},"agent:main:was":{"sessionId":"s"}})",
      "agent:main:k", e);
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(*kept, HasSubstr("\"z\": {\n    \"b\": 1,\n    \"a\": [\n      1.50,"));
  EXPECT_THAT(*kept, ::testing::Not(HasSubstr("old")));
  EXPECT_THAT(*kept, ::testing::Not(HasSubstr("agent:main:was")));
  // The input has "z" first and the output has the new key first. Order among the top-level keys
  // is thus not kept, while order inside another entry is.
  EXPECT_LT(kept->find("agent:main:k"), kept->find("\"z\""));
  // "null", "[]" and a bare string are valid JSON and still refused, as is a second value after
  // the first: rewriting "{} {}" could keep only one of the two objects.
  for (const char* bad : {"", "null", "[]", "\"x\"", "{\"a\":", "{} {}"}) {
    auto r = UpsertedSessionIndex(std::string(bad), "k", e);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().Message(),
                HasSubstr("openclaw: sessions.json unparseable, refusing to rewrite: "));
  }
}

// Gives each test a home folder with an existing main agent, an adapter pointed at it and the
// store of the base fixture. The sessions folder has to exist beforehand, because the adapter
// writes only where it finds an agent and otherwise declines with "opt_out".
class OpenClawSessionsTest : public testutil::StoreFixture {
 protected:
  void SetUp() override {
    // The base comes first, since the home path below is built from the root_ it sets up.
    StoreFixture::SetUp();
    home_ = root_ + "/home";
    claw_.HomeDir = home_;
    claw_.SetDeviceID("dev-1");
    sessions_ = home_ + "/.openclaw/agents/main/sessions";
    // The call returns an error value that is true on failure, so ASSERT_FALSE means success here
    // and wherever else a call that reports only an error is checked.
    ASSERT_FALSE(base::MkdirAll(sessions_, 0700));
  }

  // A conversation artifact with its canonical events, as the engine hands it to a session
  // writer: the head event carries the full conversation.
  struct Thread {
    tcf::Artifact Artifact;
    tcf::Event Head;
  };
  // Builds a thread in memory only; nothing goes into the store. The text of each pair becomes a
  // turn event with one text block, in the order given.
  static Thread MakeThread(const std::string& id, const std::string& branch,
                           const std::vector<std::pair<std::string, std::string>>& turns) {
    Thread t;
    t.Artifact.ArtifactID = id;
    t.Artifact.Kind = tcf::kKindConversation;
    t.Artifact.Scope = tcf::kScopeGlobal;
    // A fixed time, because the times in a written session derive from it: with two turns the
    // messages get 1714555800000 and 1714555800001 ms and the index entry 1714555800002. The
    // expected strings in the tests below rely on these numbers.
    t.Artifact.UpdatedAt = base::Time::Unix(1714555800, 0);
    tcf::ConversationPayload p;
    p.Format = tcf::kFormatConversationV1;
    for (const auto& [role, text] : turns) {
      tcf::ConversationEvent e;
      e.Type = "turn";
      e.Role = role;
      tcf::ContentBlock b;
      b.Type = "text";
      b.Text = text;
      e.Content.push_back(b);
      p.Events.push_back(e);
    }
    t.Head.Payload = *tcf::EncodePayload(p);
    t.Head.Branch = branch;
    return t;
  }

  // Reads a result with a JSON parser that is not the one that wrote it. The script and the path
  // stand in single quotes on the shell line, so neither may contain one; that is why the scripts
  // quote with double quotes throughout. The exit status is checked with EXPECT, as ASSERT cannot
  // be used in a function that returns a value.
  std::string Py(const std::string& script, const std::string& path) {
    std::string out;
    EXPECT_EQ(RunCommand("/usr/bin/python3 -c '" + script + "' '" + path + "'", &out), 0) << out;
    return out;
  }

  std::string home_, sessions_;
  Adapter claw_;
  base::Context ctx_ = base::Background();
};

// Follows one thread through the file form: the answer, the session file, its index entry, a
// second write without changes, and a branch of the same artifact. The index starts out with a
// foreign entry so that its survival can be checked.
TEST_F(OpenClawSessionsTest, MaterializesTheBranchAsASessionWithItsIndexEntry) {
  const std::string other =
      "{\n  \"agent:main:mine\": {\"sessionId\": \"x\", \"zeta\": 1, \"alpha\": [1.50, null]}\n}\n";
  testing::WriteFileOrDie(sessions_ + "/sessions.json", other);
  Thread t = MakeThread("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "",
                        {{"user", "Fix the <build>"}, {"assistant", "Done."}});
  auto answer = claw_.MaterializeConversationSessionReason(t.Artifact, t.Head, "claude-code");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  const std::string path = sessions_ + "/tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f.jsonl";
  EXPECT_TRUE(answer->OK);
  EXPECT_EQ(answer->Path, path);
  EXPECT_EQ(answer->Reason, "");
  // Planning must name the same path that writing used, so a caller can learn the target before
  // any file is touched.
  auto planned = claw_.ConversationSessionPath(t.Artifact, t.Head, "claude-code");
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->Path, path);

  // Every line parses, with its keys in OpenClaw's order.
  EXPECT_EQ(Py("import json,sys\n"
               "for l in open(sys.argv[1]):\n"
               "  d=json.loads(l); m=d.get(\"message\")\n"
               "  print(list(d), d.get(\"id\"), d.get(\"parentId\"), list(m) if m else \"\")",
               path),
            "['type', 'version', 'id', 'timestamp', 'cwd', '_torvelin', 'torvelinThreadId', "
            "'torvelinBranchId'] tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f None \n"
            "['type', 'id', 'parentId', 'timestamp', 'message'] tvln-0190a1b2c3d4-000000 None "
            "['content', 'role', 'sourceChannel', 'timestamp']\n"
            "['type', 'id', 'parentId', 'timestamp', 'message'] tvln-0190a1b2c3d4-000001 "
            "tvln-0190a1b2c3d4-000000 ['content', 'model', 'provider', 'role', 'stopReason', "
            "'timestamp']\n");
  EXPECT_THAT(
      ReadFileOrDie(path),
      HasSubstr(
          R"("timestamp":"2024-05-01T09:30:00.001Z","message":{"content":[{"text":"Done.","type":"text"}],"model":"claude-code","provider":"torvelin","role":"assistant","stopReason":"stop","timestamp":1714555800001})"));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The index holds the new entry and the other one as it was.
  const std::string index = sessions_ + "/sessions.json";
  // Python prints 1.50 as 1.5, so this compares the values and key order of the foreign entry, not
  // its exact text.
  EXPECT_EQ(Py("import json,sys; d=json.load(open(sys.argv[1])); print(sorted(d)); "
               "print(json.dumps(d[\"agent:main:mine\"]))",
               index),
            "['agent:main:mine', 'agent:main:tvln-claude-code-fix-the-build-2e3f4a5b']\n"
            "{\"sessionId\": \"x\", \"zeta\": 1, \"alpha\": [1.5, null]}\n");
  EXPECT_EQ(Py("import json,sys; d=json.load(open(sys.argv[1])); "
               "print(json.dumps(d[\"agent:main:tvln-claude-code-fix-the-build-2e3f4a5b\"]))",
               index),
            "{\"sessionId\": \"tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f\", \"updatedAt\": "
            "1714555800002, \"sessionStartedAt\": 1714555800000, \"lastInteractionAt\": "
            "1714555800002, \"sessionFile\": \"" +
                path +
                "\", \"modelProvider\": \"torvelin\", \"model\": \"claude-code\", "
                "\"abortedLastRun\": false, \"inputTokens\": 0, \"outputTokens\": 0, "
                "\"totalTokens\": 0}\n");

  // Writing again without a change leaves both files untouched.
  struct stat before_file{}, before_index{};
  ASSERT_EQ(stat(path.c_str(), &before_file), 0);
  ASSERT_EQ(stat(index.c_str(), &before_index), 0);
  ASSERT_TRUE(claw_.MaterializeConversationSession(t.Artifact, t.Head, "claude-code").has_value());
  struct stat after_file{}, after_index{};
  ASSERT_EQ(stat(path.c_str(), &after_file), 0);
  ASSERT_EQ(stat(index.c_str(), &after_index), 0);
  EXPECT_EQ(before_file.st_ino, after_file.st_ino);
  EXPECT_EQ(before_file.st_mtim.tv_nsec, after_file.st_mtim.tv_nsec);
  EXPECT_EQ(before_index.st_ino, after_index.st_ino);

  // A branch: its own session, stamped with the normalised branch name.
  Thread b = MakeThread(t.Artifact.ArtifactID, "Feature/Login", {{"user", "Fix the <build>"}});
  auto branch = claw_.MaterializeConversationSession(b.Artifact, b.Head, "claude-code");
  ASSERT_TRUE(branch.has_value() && branch->OK);
  EXPECT_NE(branch->Path, path);
  EXPECT_THAT(ReadFileOrDie(branch->Path), HasSubstr(R"("torvelinBranchId":"feature-login"})"));
}

// An agent called main is preferred; without one the first by name is taken. "beta" is created
// before its rival in both cases, so the order of creation does not decide. With no agent at all
// the adapter declines, which is an answer with a reason and not an error.
TEST_F(OpenClawSessionsTest, ChoosesTheAgentFolderOrDeclines) {
  Thread t = MakeThread("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "", {{"user", "hi"}});
  struct Case {
    std::vector<std::string> Agents;
    std::string Want;  // "" declines
  };
  const Case cases[] = {{{"beta", "main"}, "main"}, {{"beta", "alpha"}, "alpha"}, {{}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    // Clears the main agent made by SetUp as well as those of the case before, so that only the
    // folders listed in the case can be chosen.
    std::filesystem::remove_all(home_ + "/.openclaw/agents");
    // Only the agent's own folder is made. The session and its index are then expected under
    // "sessions" inside it, so the write has to create that folder itself.
    for (const auto& a : c.Agents)
      ASSERT_FALSE(base::MkdirAll(home_ + "/.openclaw/agents/" + a, 0700));
    auto answer = claw_.MaterializeConversationSessionReason(t.Artifact, t.Head, "codex");
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    if (c.Want.empty()) {
      EXPECT_FALSE(answer->OK);
      EXPECT_EQ(answer->Reason, "opt_out");
      continue;
    }
    EXPECT_TRUE(answer->OK);
    EXPECT_THAT(answer->Path,
                ::testing::StartsWith(home_ + "/.openclaw/agents/" + c.Want + "/sessions/tvln"));
    EXPECT_THAT(ReadFileOrDie(home_ + "/.openclaw/agents/" + c.Want + "/sessions/sessions.json"),
                HasSubstr("\"agent:" + c.Want + ":tvln-codex-hi-"));
  }
  // Only hidden context: nothing to write.
  ASSERT_FALSE(base::MkdirAll(sessions_, 0700));
  Thread hidden = MakeThread(t.Artifact.ArtifactID, "",
                             {{"user", "<environment_context>x</environment_context>"}});
  auto declined = claw_.ConversationSessionPathReason(hidden.Artifact, hidden.Head, "codex");
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->OK);
  EXPECT_EQ(declined->Reason, "opt_out");
}

// One text is cut off and the other is valid JSON but no object. In both cases the write must fail
// with an error and leave each byte of the index in place, since the entries in it may be
// recoverable by hand.
TEST_F(OpenClawSessionsTest, AnIndexThatDoesNotParseIsLeftUntouched) {
  Thread t = MakeThread("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "", {{"user", "hi"}});
  for (const char* bad : {"{\"agent:main:x\": {", "null"}) {
    testing::WriteFileOrDie(sessions_ + "/sessions.json", bad);
    auto answer = claw_.MaterializeConversationSession(t.Artifact, t.Head, "codex");
    ASSERT_FALSE(answer.has_value()) << bad;
    EXPECT_THAT(answer.error().Message(),
                HasSubstr("openclaw: sessions.json unparseable, refusing to rewrite: "));
    EXPECT_EQ(ReadFileOrDie(sessions_ + "/sessions.json"), bad);
  }
}

// Another writer (OpenClaw, say) saves the index between our read and our replacement: the
// upsert reads it again, and both entries end up present.
TEST_F(OpenClawSessionsTest, AnIndexSavedMeanwhileKeepsBothEntries) {
  const std::string index = sessions_ + "/sessions.json";
  testing::WriteFileOrDie(index, "{}");
  // The callback runs just before the upsert puts its new file in place, which is the moment when
  // an entry saved by someone else could be lost. It saves through a second name and a rename, so
  // the index is at each instant either the old document or the complete new one.
  auto calls = std::make_shared<atomicfile::testutil::SaveBeforeReplace>(index, [&] {
    testing::WriteFileOrDie(index + ".new", R"({"agent:main:theirs":{"sessionId":"t"}})");
    ASSERT_EQ(rename((index + ".new").c_str(), index.c_str()), 0);
  });
  SessionIndexEntry e;
  e.SessionID = "ours";
  {
    platform::testutil::ScopedSysCalls seam(calls);
    ASSERT_FALSE(UpsertSessionIndex(index, "agent:main:ours", e));
  }
  // Without this a pass would not show that the other save really fell between the read and the
  // replacement.
  EXPECT_TRUE(calls->Fired());
  EXPECT_EQ(Py("import json,sys; print(sorted(json.load(open(sys.argv[1]))))", index),
            "['agent:main:ours', 'agent:main:theirs']\n");
}

// Two processes materialising 50 branches each into one index: every entry is kept.
TEST_F(OpenClawSessionsTest, TwoProcessesWritingBranchesKeepEveryEntry) {
  TORVELIN_TEST_ALONE();
  // All writes use one artifact id, and the branch name alone sets them apart: b-0 to b-49 in one
  // process and b-50 to b-99 in the other. That gives 100 different keys in one index, so a lost
  // update shows as a smaller count.
  auto writer = [&](int first) {
    for (int i = first; i < first + 50; ++i) {
      Thread t = MakeThread("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "b-" + std::to_string(i),
                            {{"user", "hi"}});
      auto answer = claw_.MaterializeConversationSession(t.Artifact, t.Head, "codex");
      if (!answer || !answer->OK) return 1;
    }
    return 0;
  };
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pids[p], 0);
    // The child leaves through _exit, so it neither goes on with the test as a second copy of the
    // runner nor runs the parent's exit handlers. Its exit status is the only news the parent
    // gets: 0 if all fifty writes succeeded, 1 at the first that did not.
    if (pids[p] == 0) _exit(writer(p * 50));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(
      Py("import json,sys; print(len(json.load(open(sys.argv[1]))))", sessions_ + "/sessions.json"),
      "100\n");
}

// The same transcript is imported in both modes. The opaque event holds the file's text unchanged,
// with tool rows and all, while the canonical one holds the events the codec reads from it.
TEST_F(OpenClawSessionsTest, ImportsNativeSessionsCanonicallyAndOpaquely) {
  const std::string path = sessions_ + "/5f0c9a2e-1d3b-4c8e-9f7a-2b6d4e8c0a1f.jsonl";
  testing::WriteFileOrDie(path, kNativeSession);
  auto opaque = claw_.Import(ctx_, *store_, path);
  ASSERT_TRUE(opaque.has_value()) << opaque.error().Message();
  ASSERT_EQ(opaque->size(), 1u);
  auto first = Events(tcf::kKindConversation, (*opaque)[0]);
  ASSERT_EQ(first.size(), 1u);
  auto p = tcf::DecodeConversationPayload(first[0]);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Format, "openclaw.session.jsonl");
  EXPECT_EQ(p->Content, kNativeSession);

  claw_.CanonicalConversations = true;
  // The second file name gives the canonical import an artifact whose single event is already in
  // the new format.
  const std::string other = sessions_ + "/other.jsonl";
  testing::WriteFileOrDie(other, kNativeSession);
  auto canonical = claw_.Import(ctx_, *store_, other);
  ASSERT_TRUE(canonical.has_value()) << canonical.error().Message();
  ASSERT_EQ(canonical->size(), 1u);
  auto events = Events(tcf::kKindConversation, (*canonical)[0]);
  ASSERT_EQ(events.size(), 1u);
  auto c = tcf::DecodeConversationPayload(events[0]);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Format, "tcf.conversation.v1");
  EXPECT_EQ(Describe(c->Events), Describe(EncodeCanonical(kNativeSession)));

  // The export writes the conversation back as rows.
  const std::string out = root_ + "/out/s.jsonl";
  ASSERT_FALSE(claw_.Export(ctx_, *store_, (*canonical)[0], out));
  EXPECT_THAT(ReadFileOrDie(out), HasSubstr("In scripts/deploy.sh."));
}

// A session this system wrote, continued in OpenClaw, merges into the branch it came from.
TEST_F(OpenClawSessionsTest, AnOwnSessionContinuedInOpenClawMergesIntoItsBranch) {
  claw_.CanonicalConversations = true;
  const std::string native = sessions_ + "/5f0c9a2e-1d3b-4c8e-9f7a-2b6d4e8c0a1f.jsonl";
  testing::WriteFileOrDie(native, kNativeSession);
  auto ids = claw_.Import(ctx_, *store_, native);
  ASSERT_TRUE(ids.has_value() && ids->size() == 1u);
  const std::string id = (*ids)[0];
  auto artifact = store_->ReadArtifact(tcf::kKindConversation, id);
  ASSERT_TRUE(artifact.has_value());
  auto events = Events(tcf::kKindConversation, id);
  auto written = claw_.MaterializeConversationSession(*artifact, events.back(), "openclaw");
  ASSERT_TRUE(written.has_value() && written->OK) << (written ? "" : written.error().Message());

  std::string text = ReadFileOrDie(written->Path);
  // The parent "tvln-x" names no row in the file, so the merge is shown to take the added rows
  // without following the parent chain.
  text +=
      R"({"type":"message","id":"n1","parentId":"tvln-x","timestamp":"2026-12-19T10:00:00.000Z","message":{"role":"user","content":[{"type":"text","text":"And the tests?"}]}})"
      "\n"
      R"({"type":"message","id":"n2","parentId":"n1","timestamp":"2026-12-19T10:00:01.000Z","message":{"role":"assistant","content":[{"type":"text","text":"In tests/."}]}})"
      "\n";
  testing::WriteFileOrDie(written->Path, text);
  auto merged = claw_.Import(ctx_, *store_, written->Path);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(*merged, std::vector<std::string>{id});
  auto all = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
  auto folded = tcf::ProjectConversationPayloadForBranch(*store_, id, "main", {});
  ASSERT_TRUE(folded.OK) << folded.Err.Message();
  auto turns = tcf::ExtractTextTurns(folded.Payload.Events);
  // Guards the index below: with fewer than two turns, size() - 2 would wrap around to a huge
  // unsigned number.
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(turns[turns.size() - 2].Text, "And the tests?");
  EXPECT_EQ(turns.back().Text, "In tests/.");

  // Importing it again appends nothing; a stamped session whose thread is unknown yields nothing.
  auto again = claw_.Import(ctx_, *store_, written->Path);
  ASSERT_TRUE(again.has_value());
  // Both new rows went into a single event, and the second import found nothing to add, hence
  // exactly one more than before.
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), events.size() + 1);
  const std::string stray = sessions_ + "/tvln0000-0000-0000-0000-000000000000.jsonl";
  testing::WriteFileOrDie(stray, R"({"type":"session","id":"","_torvelin":"canonical-import"})"
                                 "\n");
  auto none = claw_.Import(ctx_, *store_, stray);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST_F(OpenClawSessionsTest, ProjectDirsReportsEachFolderOnceWithItsLatestTime) {
  // The extra text goes in raw after the cwd value, so it has to start with its own comma.
  auto header = [](const std::string& cwd, const std::string& ts, const std::string& extra = "") {
    return R"({"type":"session","id":"x","timestamp":")" + ts + R"(","cwd":")" + cwd + "\"" +
           extra + "}\n";
  };
  // Two sessions in one folder must give a single result, with the later of their header times.
  testing::WriteFileOrDie(sessions_ + "/a.jsonl", header("/w/app", "2026-12-01T10:00:00.000Z"));
  testing::WriteFileOrDie(sessions_ + "/b.jsonl", header("/w/app", "2026-12-02T10:00:00.000Z"));
  // The mark makes this a session written by this system, and its folder must not be reported;
  // otherwise /w/own would make a third entry.
  testing::WriteFileOrDie(sessions_ + "/c.jsonl", header("/w/own", "2026-12-03T10:00:00.000Z",
                                                         R"(,"_torvelin":"canonical-import")"));
  testing::WriteFileOrDie(sessions_ + "/d.jsonl", header("", "2026-12-03T10:00:00.000Z"));
  testing::WriteFileOrDie(sessions_ + "/sessions.json", "{}");
  // A second agent, because the folders are collected across all agents and not just from main.
  ASSERT_FALSE(base::MkdirAll(home_ + "/.openclaw/agents/beta/sessions", 0700));
  testing::WriteFileOrDie(home_ + "/.openclaw/agents/beta/sessions/e.jsonl", header("/w/lib", ""));
  auto dirs = claw_.ProjectDirs();
  ASSERT_TRUE(dirs.has_value());
  std::map<std::string, std::string> got;
  for (const auto& d : *dirs) got[d.Path] = base::FormatRFC3339(d.LastActive);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["/w/app"], "2026-12-02T10:00:00Z");
  EXPECT_FALSE(got["/w/lib"].empty());  // no time in the header: the file's modification time
}

// Today's OpenClaw keeps its sessions in the agent database; the fixture's schema is the one the
// 2026.9.6 release made (testdata/agent_schema.sql).
class OpenClawAgentDBTest : public OpenClawSessionsTest {
 protected:
  // Creates the database before the adapter runs, since the adapter uses the form it finds. The
  // base SetUp has already made the sessions folder, which lets a test check that nothing was
  // written there.
  void SetUp() override {
    OpenClawSessionsTest::SetUp();
    db_path_ = home_ + "/.openclaw/agents/main/agent/" + kAgentDBName;
    ASSERT_FALSE(base::MkdirAll(home_ + "/.openclaw/agents/main/agent", 0700));
    testing::WriteFileOrDie(db_path_, "");  // an empty file is an empty database
    auto db = sqlitedb::DB::Open(db_path_, {.ReadOnly = false});
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    // SQLite keeps application-defined functions per connection, so this has to come before the
    // schema runs, and Exec repeats it on each connection it opens.
    ASSERT_FALSE(AddMissingSqlFunctions(*db));
    const std::string schema = ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/agent_schema.sql");
    ASSERT_FALSE(db->Exec(schema));
  }

  // The rows of a query, "|" between columns, one line each.
  std::string Query(const std::string& sql) {
    // A fresh read-only connection for each query sees what has been committed and cannot alter
    // the rows under test.
    auto db = sqlitedb::DB::Open(db_path_, {.ReadOnly = true});
    EXPECT_TRUE(db.has_value());
    if (!db) return "";
    auto stmt = db->Prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return "";
    std::string out;
    // Two conditions end the loop: the step itself failing, and a step that succeeds but has no
    // further row.
    while (auto row = stmt->Step()) {
      if (!*row) break;
      for (int i = 0; i < stmt->ColumnCount(); ++i) {
        out += (i ? "|" : "") + (stmt->ColumnIsNull(i) ? "NULL" : stmt->ColumnText(i));
      }
      out += "\n";
    }
    return out;
  }

  void Exec(const std::string& sql) {
    auto db = sqlitedb::DB::Open(db_path_, {.ReadOnly = false});
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(AddMissingSqlFunctions(*db));
    ASSERT_FALSE(db->Exec(sql));
  }

  std::string db_path_;
};

// Takes the same thread as the file test into the database and checks each table a session spans:
// its node, window, event identities, active events and full-text rows. They have to agree with
// each other, because each is read by its own query.
TEST_F(OpenClawAgentDBTest, WritesTheSessionIntoTheDatabaseInTheFormOpenClawOpens) {
  Thread t = MakeThread("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "",
                        {{"user", "Fix the <build>"}, {"assistant", "Done."}});
  auto answer = claw_.MaterializeConversationSessionReason(t.Artifact, t.Head, "claude-code");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_TRUE(answer->OK);
  EXPECT_EQ(answer->Path, "");  // no file of its own to guard
  auto planned = claw_.ConversationSessionPathReason(t.Artifact, t.Head, "claude-code");
  ASSERT_TRUE(planned.has_value() && planned->OK);
  EXPECT_EQ(planned->Path, "");
  EXPECT_FALSE(std::filesystem::exists(sessions_ + "/sessions.json"));
  EXPECT_TRUE(std::filesystem::is_empty(sessions_));

  const std::string sid = "tvln0190-a1b2-c3d4-7e5f-8a9b0c1d2e3f";
  const std::string key = "agent:main:tvln-claude-code-fix-the-build-2e3f4a5b";
  // Validated, so OpenClaw opens it without `doctor --fix`; the index entry names no file.
  EXPECT_EQ(Query("SELECT session_key, current_session_id, entry_valid, updated_at FROM "
                  "session_nodes"),
            key + "|" + sid + "|1|1714555800002\n");
  EXPECT_EQ(Query("SELECT count(*) FROM session_canonical_validation_pending"), "0\n");
  EXPECT_EQ(Query("SELECT entry_json FROM session_nodes"),
            "{\"sessionId\":\"" + sid +
                "\",\"updatedAt\":1714555800002,\"sessionStartedAt\":1714555800000,"
                "\"lastInteractionAt\":1714555800002,\"modelProvider\":\"torvelin\",\"model\":"
                "\"claude-code\",\"abortedLastRun\":false,\"inputTokens\":0,\"outputTokens\":0,"
                "\"totalTokens\":0}\n");
  EXPECT_EQ(Query("SELECT session_key, model_provider, model FROM session_windows"),
            key + "|torvelin|claude-code\n");
  // Sequence numbers start at 0 with the header, whose event id is the session id. The messages
  // follow from 1, the first with no parent and the next with the one before it.
  EXPECT_EQ(Query("SELECT seq, event_id, event_type, parent_id FROM transcript_event_identities "
                  "ORDER BY seq"),
            "0|" + sid +
                "|session|NULL\n1|tvln-0190a1b2c3d4-000000|message|NULL\n"
                "2|tvln-0190a1b2c3d4-000001|message|tvln-0190a1b2c3d4-000000\n");
  // The events are the lines of the session file an earlier release kept, in order.
  auto listed = ListAgentDBSessions(db_path_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SessionKey, key);
  auto plan = claw_.ConversationSessionPlan(t.Artifact, t.Head, "claude-code");
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  EXPECT_EQ((*listed)[0].Transcript, (*plan)->Session.Transcript);

  // OpenClaw reads a session through its projection only: it is written with the rows, current
  // up to the last one, as OpenClaw's own append leaves it.
  const std::string projection =
      "SELECT indexed_seq, leaf_event_id, needs_rebuild, active_event_count, "
      "active_message_count FROM session_transcript_index_state";
  const std::string active =
      "SELECT active_position, event_seq, message_position, context_eligible FROM "
      "session_transcript_active_events ORDER BY active_position";
  const std::string search =
      "SELECT f.text, f.message_id, f.role, f.timestamp FROM session_transcript_fts AS f JOIN "
      "session_transcript_fts_rows AS r ON r.id = f.rowid ORDER BY f.rowid";
  // The last indexed row is 2 and the leaf is the message there. The header at 0 is no active
  // event, which leaves two active events, both messages, at positions 0 and 1.
  EXPECT_EQ(Query(projection), "2|tvln-0190a1b2c3d4-000001|0|2|2\n");
  EXPECT_EQ(Query(active), "0|1|0|1\n1|2|1|1\n");
  EXPECT_EQ(Query(search),
            "Fix the <build>|tvln-0190a1b2c3d4-000000|user|1714555800000.0\n"
            "Done.|tvln-0190a1b2c3d4-000001|assistant|1714555800001.0\n");

  // Unchanged, the session is left as it is (a row OpenClaw derived from it stays); changed,
  // its events are replaced and the projection with them.
  Exec("UPDATE session_transcript_index_state SET updated_at = 1");
  ASSERT_TRUE(claw_.MaterializeConversationSession(t.Artifact, t.Head, "claude-code").has_value());
  EXPECT_EQ(Query("SELECT updated_at FROM session_transcript_index_state"), "1\n");
  Thread more =
      MakeThread(t.Artifact.ArtifactID, "",
                 {{"user", "Fix the <build>"}, {"assistant", "Done."}, {"user", "Next?"}});
  ASSERT_TRUE(claw_.MaterializeConversationSession(more.Artifact, more.Head, "claude-code"));
  // One header and three messages make four rows ending at 3. Had the new rows been added to the
  // old, the count would be seven.
  EXPECT_EQ(Query("SELECT count(*), max(seq) FROM transcript_events"), "4|3\n");
  EXPECT_EQ(Query("SELECT count(*) FROM session_nodes"), "1\n");
  EXPECT_EQ(Query(projection), "3|tvln-0190a1b2c3d4-000002|0|3|3\n");
  // The text and the table that maps to it are joined by row id, so both must lose the old rows
  // together; leftovers would give five in either.
  EXPECT_EQ(Query("SELECT count(*) FROM session_transcript_fts"), "3\n");
  EXPECT_EQ(Query("SELECT count(*) FROM session_transcript_fts_rows"), "3\n");
}

// Covers the ways a conversation and a database session can meet: OpenClaw's own session imported,
// continued elsewhere and written back into it, a head that diverges, a side branch, and a session
// of this system continued by OpenClaw. The steps build on one another, so the counts further down
// depend on the rows written above.
TEST_F(OpenClawAgentDBTest, ImportsOpenClawsSessionsAndMergesBackItsOwn) {
  claw_.CanonicalConversations = true;
  SessionIndexEntry native;
  native.SessionID = "5f0c9a2e-1d3b-4c8e-9f7a-2b6d4e8c0a1f";
  native.UpdatedAt = 1797588004000;
  // OpenClaw's rows as its database holds them: each with its id (the fixture's last row has none).
  std::string rows = kNativeSession;
  // Cuts the text at the custom row, which leaves six rows: the header, the model change m1 and
  // the messages a1 to a4, with sequence numbers 0 to 5.
  rows.resize(rows.rfind(R"({"type":"custom")"));
  ASSERT_EQ(WriteAgentDBSession(db_path_, "agent:main:main", native, rows), AgentDBWrite::kWritten);
  // One chain of OpenClaw's own entries: its projection goes with it, a message position for each
  // message and a full-text row for each user or assistant text.
  EXPECT_EQ(Query("SELECT indexed_seq, leaf_event_id, active_event_count, active_message_count "
                  "FROM session_transcript_index_state"),
            "5|a4|5|4\n");
  // The model change at 1 is active but has no message position. The tool result at 4 does have
  // one, 2, though the full-text query after this shows no row for it.
  EXPECT_EQ(Query("SELECT event_seq, message_position FROM session_transcript_active_events "
                  "ORDER BY active_position"),
            "1|NULL\n2|0\n3|1\n4|2\n5|3\n");
  EXPECT_EQ(Query("SELECT message_id, role, text FROM session_transcript_fts ORDER BY rowid"),
            "a1|user|Where is the deploy script?\na2|assistant|In scripts/deploy.sh.\n"
            "a4|assistant|It runs rsync.\n");
  auto ids = claw_.Import(ctx_, *store_, db_path_);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  const std::string id = (*ids)[0];
  auto events = Events(tcf::kKindConversation, id);
  ASSERT_EQ(events.size(), 1u);
  auto payload = tcf::DecodeConversationPayload(events[0]);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(Describe(payload->Events), Describe(EncodeCanonical(rows)));
  auto again = claw_.Import(ctx_, *store_, db_path_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<std::string>{id});
  EXPECT_EQ(Events(tcf::kKindConversation, id).size(), 1u);

  // Written back, the conversation is OpenClaw's own session again: no session of its own.
  auto artifact = store_->ReadArtifact(tcf::kKindConversation, id);
  ASSERT_TRUE(artifact.has_value());
  const tcf::Event head = Events(tcf::kKindConversation, id).back();
  const std::string nodes = "SELECT session_key, current_session_id FROM session_nodes";
  const std::string native_node = "agent:main:main|" + native.SessionID + "\n";
  auto written = claw_.MaterializeConversationSession(*artifact, head, "openclaw");
  ASSERT_TRUE(written.has_value() && written->OK) << (written ? "" : written.error().Message());
  EXPECT_EQ(Query(nodes), native_node);
  EXPECT_EQ(Query("SELECT count(*) FROM transcript_events"), "6\n");

  // Continued in another agent, it goes on in that session: OpenClaw's rows as they were, the
  // new turns after its last entry, its projection current and its entry's own fields kept.
  // (OpenClaw's claim, validated as OpenClaw leaves its own entries.)
  Exec(
      "UPDATE session_nodes SET entry_json = json_set(entry_json, '$.activeWriterRunId', 'r1'); "
      "UPDATE session_nodes SET entry_valid = 1; DELETE FROM session_canonical_validation_pending");
  // The head must begin with exactly the turns the session already holds, so these are taken from
  // its own rows before two new ones are added.
  std::vector<std::pair<std::string, std::string>> turns;
  for (const auto& t : tcf::ExtractTextTurns(EncodeCanonical(rows)))
    turns.emplace_back(t.Role, t.Text);
  turns.emplace_back("user", "And the tests?");
  turns.emplace_back("assistant", "Run ctest.");
  Thread continued = MakeThread(id, "", turns);
  auto extended =
      claw_.MaterializeConversationSessionReason(*artifact, continued.Head, "claude-code");
  ASSERT_TRUE(extended.has_value() && extended->OK) << (extended ? extended->Reason : "");
  EXPECT_EQ(Query(nodes), native_node);
  auto listed = ListAgentDBSessions(db_path_);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1u);
  const std::string& transcript = (*listed)[0].Transcript;
  ASSERT_TRUE(transcript.starts_with(rows)) << transcript;
  EXPECT_EQ(tcf::ExtractTextTurns(EncodeCanonical(transcript)).back().Text, "Run ctest.");
  // The first new row hangs on OpenClaw's last entry, a4. The session has three text turns,
  // numbered 0 to 2, so the new row gets the id ending in 000003, and that is the parent of row 7.
  // The two substr calls skip the hyphen to take the first twelve digits of the id.
  EXPECT_EQ(Query("SELECT seq, parent_id FROM transcript_event_identities WHERE seq > 5 ORDER BY "
                  "seq"),
            "6|a4\n7|tvln-" + id.substr(0, 8) + id.substr(9, 4) + "-000003\n");
  EXPECT_EQ(Query("SELECT indexed_seq, needs_rebuild, active_event_count, active_message_count "
                  "FROM session_transcript_index_state"),
            "7|0|7|6\n");
  // Rows 1 to 3 are the texts indexed with the original session; the new ones must come after
  // them.
  EXPECT_EQ(Query("SELECT role, text FROM session_transcript_fts WHERE rowid > 3 ORDER BY rowid"),
            "user|And the tests?\nassistant|Run ctest.\n");
  EXPECT_EQ(Query("SELECT json_extract(entry_json, '$.activeWriterRunId'), entry_valid FROM "
                  "session_nodes"),
            "r1|1\n");
  EXPECT_EQ(Query("SELECT count(*) FROM session_canonical_validation_pending"), "0\n");

  // Read back, the session holds the conversation's turns once; written again, it is left as is.
  auto merged = claw_.Import(ctx_, *store_, db_path_);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  auto all = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
  auto folded = tcf::ProjectConversationPayloadForBranch(*store_, id, "main", {});
  ASSERT_TRUE(folded.OK) << folded.Err.Message();
  EXPECT_EQ(tcf::ExtractTextTurns(folded.Payload.Events),
            tcf::ExtractTextTurns(EncodeCanonical(transcript)));
  ASSERT_TRUE(claw_.MaterializeConversationSession(*artifact, continued.Head, "claude-code"));
  EXPECT_EQ(Query("SELECT count(*) FROM transcript_events"), "8\n");

  // A head whose turns are no continuation of the session's waits for OpenClaw's to be read; a
  // side branch gets a session of its own.
  turns.back().second = "Run make test.";
  Thread diverged = MakeThread(id, "", turns);
  auto ahead = claw_.MaterializeConversationSessionReason(*artifact, diverged.Head, "claude-code");
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->Reason, kDeclineNativeAhead);
  // The same diverging turns are accepted on a branch, since they go into a second session. The
  // native one must still have its eight rows.
  Thread side = MakeThread(id, "side", turns);
  ASSERT_TRUE(claw_.MaterializeConversationSession(*artifact, side.Head, "claude-code"));
  EXPECT_EQ(Query("SELECT count(*) FROM session_nodes"), "2\n");
  EXPECT_EQ(
      Query("SELECT count(*) FROM transcript_events WHERE session_id = '" + native.SessionID + "'"),
      "8\n");

  // A conversation from elsewhere gets a session of its own; what OpenClaw adds to it reaches the
  // conversation's branch and makes no new conversation.
  tcf::Artifact elsewhere = *artifact;
  // The source path ties the conversation to the native session. With it cleared, the plan makes a
  // session under this system's own key.
  elsewhere.SourcePath.clear();
  auto plan = claw_.ConversationSessionPlan(elsewhere, continued.Head, "claude-code");
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  const std::string own =
      (*plan)->Session.Transcript +
      R"({"type":"message","id":"n1","parentId":"tvln-x","timestamp":"2026-12-19T10:00:00.000Z","message":{"role":"user","content":"And CI?"}})"
      "\n";
  ASSERT_EQ(WriteAgentDBSession(db_path_, (*plan)->SessionKey, (*plan)->Session.Entry, own),
            AgentDBWrite::kWritten);
  auto back = claw_.Import(ctx_, *store_, db_path_);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The import goes through all sessions of the database, so the list may hold more than this id;
  // the artifact count below shows that no new conversation came of it.
  EXPECT_THAT(*back, ::testing::Contains(id));
  all = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
  folded = tcf::ProjectConversationPayloadForBranch(*store_, id, "main", {});
  ASSERT_TRUE(folded.OK) << folded.Err.Message();
  EXPECT_EQ(tcf::ExtractTextTurns(folded.Payload.Events).back().Text, "And CI?");
}

// OpenClaw keeps its writer claim (activeWriterRunId, lifecycleRevision) in the entry and checks
// it before each row a turn appends: a write that replaced the entry failed a running turn, and
// one from a head older than the session lost OpenClaw's rows.
TEST_F(OpenClawAgentDBTest, AWriteKeepsOpenClawsClaimAndRows) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  Thread two = MakeThread(id, "", {{"user", "Fix the build"}, {"assistant", "Done."}});
  Thread three =
      MakeThread(id, "", {{"user", "Fix the build"}, {"assistant", "Done."}, {"user", "Next?"}});
  ASSERT_TRUE(claw_.MaterializeConversationSession(two.Artifact, two.Head, "claude-code"));
  const std::string rows = "SELECT count(*) FROM transcript_events";
  // The claim fields are unknown to this system and must survive the next write, while the changed
  // model is a field it sets and must return to "claude-code".
  Exec(
      "UPDATE session_nodes SET entry_json = json_set(entry_json, '$.activeWriterRunId', "
      "'run-1', '$.lifecycleRevision', 3, '$.model', 'stand-in')");
  auto wrote =
      claw_.MaterializeConversationSessionReason(three.Artifact, three.Head, "claude-code");
  ASSERT_TRUE(wrote.has_value() && wrote->OK);
  EXPECT_EQ(Query(rows), "4\n");
  // Its own fields stay, the ones this system sets are set.
  EXPECT_EQ(Query("SELECT json_extract(entry_json, '$.activeWriterRunId'), "
                  "json_extract(entry_json, '$.lifecycleRevision'), "
                  "json_extract(entry_json, '$.model') FROM session_nodes"),
            "run-1|3|claude-code\n");

  // OpenClaw answered in its own form (a row with more than its text); an older head leaves that
  // row, and a head with the same turns leaves the rows as OpenClaw wrote them.
  auto plan = claw_.ConversationSessionPlan(three.Artifact, three.Head, "claude-code");
  ASSERT_TRUE(plan.has_value() && plan->has_value());
  // The "usage" field is something a write from canonical turns would not reproduce, so a
  // rewritten row would differ from this one even with the same text.
  const std::string answered =
      (*plan)->Session.Transcript +
      R"({"type":"message","id":"n1","parentId":"tvln-0190a1b2c3d4-000002","timestamp":"2026-12-19T10:00:00.000Z","message":{"role":"assistant","content":[{"type":"text","text":"All green."}],"usage":{"input":3}}})"
      "\n";
  ASSERT_EQ(WriteAgentDBSession(db_path_, (*plan)->SessionKey, (*plan)->Session.Entry, answered),
            AgentDBWrite::kWritten);
  // The head has three turns and the session now four, so writing it would cut off the answer.
  auto older =
      claw_.MaterializeConversationSessionReason(three.Artifact, three.Head, "claude-code");
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->OK);
  EXPECT_EQ(older->Reason, kDeclineNativeAhead);
  Thread four = MakeThread(id, "",
                           {{"user", "Fix the build"},
                            {"assistant", "Done."},
                            {"user", "Next?"},
                            {"assistant", "All green."}});
  auto same = claw_.MaterializeConversationSessionReason(four.Artifact, four.Head, "claude-code");
  ASSERT_TRUE(same.has_value() && same->OK);
  // The id "n1" tells whose row it is: written by this system, the fourth message would have an id
  // ending in 000003. Together with the count of five, this shows the rows were neither rewritten
  // nor doubled.
  EXPECT_EQ(Query("SELECT count(*) FROM transcript_event_identities WHERE event_id = 'n1'"), "1\n");
  EXPECT_EQ(Query(rows), "5\n");
}

// Swaps the prepared database for an empty file at the same path. SQLite opens that without
// complaint, so the refusal has to come from looking for OpenClaw's tables, and listing, writing
// and importing must each report it as an error.
TEST_F(OpenClawAgentDBTest, AFileThatIsNoAgentDatabaseIsRefused) {
  const std::string other = home_ + "/.openclaw/agents/main/agent/" + kAgentDBName;
  ASSERT_EQ(::unlink(other.c_str()), 0);
  testing::WriteFileOrDie(other, "");
  auto listed = ListAgentDBSessions(other);
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Message(), HasSubstr("no OpenClaw agent database"));
  SessionIndexEntry e;
  e.SessionID = "s";
  EXPECT_FALSE(
      WriteAgentDBSession(other, "agent:main:s", e, R"({"type":"session","id":"s"})").has_value());
  EXPECT_FALSE(claw_.Import(ctx_, *store_, other).has_value());
}

}  // namespace
}  // namespace torvelin::adapter::openclaw
