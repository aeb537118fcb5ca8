// Against the real Kilo command line, when one is on PATH (testing/interop/kilo_real.py installs
// Kilo's published package and runs these with it); skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/conversation_events.h"
#include "internal/adapter/kilo/kilo.h"
#include "internal/adapter/kilo/sessions.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/command_output.h"
#include "internal/platform/look_path.h"
#include "internal/tcf/annotate/branches.h"
#include "internal/tcf/conversation/text_turns.h"
#include "internal/tcf/core/ids.h"
#include "internal/tcf/core/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::kilo {
namespace {

using ::testing::ElementsAre;

// A home in which Kilo already holds a session of its own.
class RealKiloTest : public ::testing::Test {
 protected:
  // The order matters: HOME must point into the temp directory before Kilo first runs, because the
  // import at the end makes Kilo create its database there.
  void SetUp() override {
    kilo_bin_ = platform::LookPath("kilo");
    if (kilo_bin_.empty()) {
      // With the variable set, a missing program fails the test instead of skipping it, so a run
      // meant to cover Kilo cannot pass without it. Both macros return from SetUp.
      if (std::getenv("TORVELIN_REQUIRE_REAL_KILO") != nullptr) FAIL() << "no Kilo program on PATH";
      GTEST_SKIP() << "no Kilo program on PATH";
    }
    root_ = torvelin::testing::RealPath(tmp_.path());
    home_ = root_ + "/home";
    // An Error converts to true when something failed, hence ASSERT_FALSE for success.
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    ::setenv("HOME", home_.c_str(), 1);
    store_ = std::make_unique<tcf::Store>(root_ + "/store");
    ASSERT_FALSE(store_->Init());
    // The adapter gets the same home as the child process, so both work on one database.
    kilo_.HomeDir = home_;
    kilo_.SetDeviceID("dev-1");
    // Kilo's own session, made by Kilo's own import.
    torvelin::testing::WriteFileOrDie(
        root_ + "/native.json",
        R"({"info":{"id":"ses_nativeKilo0000000000001","slug":"calm-lake","projectID":"global",)"
        R"("directory":")" +
            home_ +
            R"(","title":"Kilo's own","version":"7.7.9",)"
            R"("time":{"created":1766000000000,"updated":1766000000001}},"messages":[{"info":)"
            R"({"id":"msg_native0000000000000001","sessionID":"ses_nativeKilo0000000000001",)"
            R"("role":"user","time":{"created":1766000000000},"agent":"code","model":)"
            R"({"providerID":"kilo","modelID":"kilo-auto/free"}},"parts":[{"id":)"
            R"("prt_native0000000000000001","sessionID":"ses_nativeKilo0000000000001",)"
            R"("messageID":"msg_native0000000000000001","type":"text","text":"native question"}]}]})");
    auto ran = Kilo({"import", root_ + "/native.json"});
    ASSERT_FALSE(ran.Err) << ran.Err.Message() << ran.Output;
  }

  // Standard error is kept out of Output, because ExportedTexts parses that output as JSON.
  platform::CommandOutputResult Kilo(const std::vector<std::string>& args) {
    return platform::CommandOutput(base::Background(), kilo_bin_, args, {.CombineStderr = false});
  }

  // A conversation as another agent's import leaves it: one event on main.
  tcf::Artifact Conversation(const std::vector<std::pair<std::string, std::string>>& turns) {
    tcf::Artifact a;
    a.TcfSchemaVersion = tcf::kArtifactSchemaVersion;
    a.ArtifactID = tcf::NewID();
    a.Kind = tcf::kKindConversation;
    a.Scope = tcf::kScopeGlobal;
    a.Name = "from codex";
    a.CreatedAt = a.UpdatedAt = base::Time::Unix(1766000100, 0);
    EXPECT_FALSE(store_->WriteArtifact(a));
    std::vector<tcf::ConversationEvent> events;
    for (const auto& [role, text] : turns) {
      tcf::ConversationEvent e;
      e.Type = "turn";
      e.Role = role;
      // The size is taken before the push, so turn i is stamped i seconds after creation: four
      // turns get 1766000100 to 1766000103.
      e.Timestamp = a.CreatedAt.Add(std::chrono::seconds(events.size()));
      e.Content = {tcf::ContentBlock{"text", text, ""}};
      events.push_back(std::move(e));
    }
    // The last argument is the parent event, empty because this is the conversation's first event.
    tcf::Event ev = NewAdapterEvent(a.ArtifactID, "create", a.CreatedAt, "dev-1", "codex", "1", "",
                                    *EncodeCanonicalConversationPayload(events), "");
    EXPECT_FALSE(store_->AppendEvent(tcf::kKindConversation, ev));
    // The record is read back so the caller gets it as the store holds it after the append, not
    // the local copy from before.
    return *store_->ReadArtifact(tcf::kKindConversation, a.ArtifactID);
  }

  // The texts of the session's messages as `kilo export` shows them, in order.
  std::vector<std::string> ExportedTexts(const std::string& session_id) {
    auto ran = Kilo({"export", session_id});
    EXPECT_FALSE(ran.Err) << ran.Err.Message();
    // Anything printed before the first brace is cut off. With no brace, find gives npos, and the
    // min turns that into the size, so substr yields an empty string instead of throwing.
    auto doc =
        base::ParseJson(ran.Output.substr(std::min(ran.Output.find('{'), ran.Output.size())));
    EXPECT_TRUE(doc.has_value()) << ran.Output;
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the function, so a failed parse must leave here before doc is
    // used.
    if (!doc) return out;
    const base::JsonValue* messages = doc->Find("messages");
    for (const auto& m : messages ? messages->Items() : std::vector<base::JsonValue>{}) {
      for (const auto& p : m.Find("parts")->Items()) {
        // Parts that carry no text member are passed over, so the result lists texts, not parts.
        if (p.Find("text") != nullptr) out.push_back(p.Find("text")->AsString());
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the adapter and the store are gone before the temp
  // directory they use.
  torvelin::testing::TempDir tmp_;
  testing::ScopedEnv home_env_{"HOME", std::nullopt};
  // Unset, so that Kilo falls back to .local/share under HOME, which is where the test later opens
  // kilo.db.
  testing::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  std::string kilo_bin_, root_, home_;
  std::unique_ptr<tcf::Store> store_;
  Adapter kilo_;
};

// Goes once round the loop: a stored conversation is written into Kilo, rewritten shorter,
// restored, continued by Kilo's own import, and read back into the store.
TEST_F(RealKiloTest, AWrittenBranchShowsInKiloAndATurnAddedThereMergesBack) {
  tcf::Artifact conv = Conversation({{"user", "How do I list files?"},
                                     {"assistant", "Run ls."},
                                     {"user", "And hidden ones?"},
                                     {"assistant", "Run ls -a."}});
  auto head = store_->LastEvent(tcf::kKindConversation, conv.ArtifactID);
  ASSERT_TRUE(head.has_value() && head->Found);
  auto wrote = kilo_.MaterializeConversationSessionReason(conv, head->Header, "codex");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  ASSERT_TRUE(wrote->OK);
  // The session ID follows from the artifact and the branch alone. The empty branch must give the
  // same ID as "main", since the import later finds this session through the map entry for main.
  const std::string sid = KiloSyncedSessionIDForBranch(conv.ArtifactID, "");
  EXPECT_THAT(ExportedTexts(sid),
              ElementsAre("How do I list files?", "Run ls.", "And hidden ones?", "Run ls -a."));

  // Written again shorter: the rows of the dropped turns go.
  tcf::Event shorter = head->Header;
  std::vector<tcf::ConversationEvent> two;
  for (const char* t : {"How do I list files?", "Run ls."}) {
    tcf::ConversationEvent e;
    e.Type = "turn";
    // The first turn is the user's and the second the assistant's, as in the stored conversation.
    e.Role = two.empty() ? "user" : "assistant";
    e.Content = {tcf::ContentBlock{"text", t, ""}};
    two.push_back(std::move(e));
  }
  // Only this copy of the event gets the short payload. Nothing is appended to the store, whose
  // main keeps its four turns.
  shorter.Payload = *EncodeCanonicalConversationPayload(two);
  ASSERT_TRUE(kilo_.MaterializeConversationSession(conv, shorter, "codex").has_value());
  EXPECT_THAT(ExportedTexts(sid), ElementsAre("How do I list files?", "Run ls."));
  // The full text goes back first, so that Kilo's session again holds all four turns and the added
  // message continues them. After only two turns it would not extend what the store has.
  ASSERT_TRUE(kilo_.MaterializeConversationSession(conv, head->Header, "codex").has_value());

  // The user goes on in Kilo: Kilo's own import adds a message of its own to the session.
  const std::string added =
      R"({"info":{"id":")" + sid + R"(","slug":"torvelin-x","projectID":"global","directory":")" +
      home_ +
      R"(","title":"t","version":"torvelin-sync","time":{"created":1766000200000,)"
      R"("updated":1766000200001}},"messages":[{"info":{"id":"msg_kiloUser00000000000001",)"
      R"("sessionID":")" +
      sid +
      R"(","role":"user","time":{"created":1766000200000},)"
      R"("agent":"code","model":{"providerID":"kilo","modelID":"kilo-auto/free"}},"parts":[)"
      R"({"id":"prt_kiloUser00000000000001","sessionID":")" +
      sid +
      R"(","messageID":)"
      R"("msg_kiloUser00000000000001","type":"text","text":"Thanks, asked in Kilo"}]}]})";
  // The document reuses the synced session's ID, so Kilo adds to that session. Its message time,
  // 1766000200000 ms, is later than the last turn's 1766000103 s, and the reader orders messages
  // by time, so it comes last.
  torvelin::testing::WriteFileOrDie(root_ + "/added.json", added);
  auto ran = Kilo({"import", root_ + "/added.json"});
  ASSERT_FALSE(ran.Err) << ran.Output;

  // A since of 0 lets through both sessions: Kilo's own and the synced one.
  auto ids = kilo_.ImportConversationsFromDB(base::Background(), *store_,
                                             home_ + "/.local/share/kilo/kilo.db", 0);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  auto merged = tcf::ProjectConversationPayloadForBranch(*store_, conv.ArtifactID, "main", {});
  ASSERT_TRUE(merged.OK);
  auto turns = tcf::ExtractTextTurns(merged.Payload.Events);
  std::string shown;
  for (const auto& t : turns) shown += t.Role + ": " + t.Text + "\n";
  // Four stored turns plus the one added in Kilo; the joined text is printed if the count differs.
  ASSERT_EQ(turns.size(), 5u) << shown;
  EXPECT_EQ(turns.back().Text, "Thanks, asked in Kilo");
  // Kilo's own session became a conversation of its own.
  auto listed = store_->ListArtifacts(tcf::kKindConversation);
  ASSERT_TRUE(listed.has_value());
  // One is the conversation made above and the other comes from the native session. A third would
  // mean that the synced session was imported as new instead of merged.
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace torvelin::adapter::kilo
