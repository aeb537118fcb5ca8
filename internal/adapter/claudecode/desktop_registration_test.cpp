/*
 * Exercises the registration of sessions in the Claude Desktop catalog against real files in a
 * temporary directory. The fixture builds an Adapter whose home and single catalog root lie under
 * that directory; a test seeds records with Put, registers through Upsert and reads the resulting
 * JSON back from disk. The tests cover where a new record goes, which stored fields a refresh
 * keeps, which targets are refused and what happens when the record changes during an update. The
 * last two tests go through outer entry points: the best-effort wrapper and the materializing of a
 * conversation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/platform/sys_calls.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

namespace fs = std::filesystem;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// The accepted spelling: lowercase hex with hyphens. The refused ids in the first test are
// respellings of this same value.
const std::string kID = "0b8f3c2a-1d4e-4f5a-9b6c-7d8e9f0a1b2c";
// The 123 ms past the whole second make a loss of precision visible: a conversion by whole seconds
// would store 1700000000000.
constexpr std::int64_t kActivityMs = 1700000000123;

class DesktopRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real path keeps symlinks in the temporary directory's own location out of the catalog
    // root, since a target reached through a linked folder is refused.
    root_ = torvelin::testing::RealPath(tmp_.path());
    catalog_ = root_ + "/catalog";
    a_.HomeDir = root_ + "/home";
    a_.DesktopSessionRoots = std::vector<std::string>{catalog_};
    // A base::Error is true when it holds a failure, so ASSERT_FALSE means success here and
    // throughout the tests.
    ASSERT_FALSE(base::MkdirAll(catalog_, 0700));
  }
  std::string Put(const std::string& rel, const std::string& data) {
    // rel may name a folder that does not exist yet, as in "acct/local_old.json"; the folder is
    // created first because records live one level below the catalog root.
    const std::string path = catalog_ + "/" + rel;
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0700));
    WriteFileOrDie(path, data);
    return path;
  }
  base::Error Upsert(const std::string& id, const std::string& title = "T",
                     std::int64_t activity_ms = kActivityMs) {
    DesktopSessionUpsert req;
    req.SessionID = id;
    req.Title = title;
    req.CWD = "/work/p";
    // Splits milliseconds into seconds and nanoseconds: 1700000000123 becomes 1700000000 s and 123
    // * 1000000 = 123000000 ns.
    req.Activity = base::Time::Unix(activity_ms / 1000, (activity_ms % 1000) * 1000000);
    return a_.UpsertClaudeDesktopSession(base::Background(), req);
  }
  base::JsonValue Read(const std::string& path) {
    auto v = base::ParseJson(ReadFileOrDie(path));
    EXPECT_TRUE(v && v->IsObject());
    // The EXPECT above does not stop the test, so an unparseable file yields an empty value here
    // instead of dereferencing nothing.
    return v.value_or(base::JsonValue());
  }
  std::string Text(const base::JsonValue& v, const char* key) {
    const auto* m = v.Find(key);
    // Numbers are compared by their text, so a timestamp must match digit for digit. The marker
    // "<absent>" tells a key that is not there from one holding an empty string.
    return m ? (m->IsString() ? m->AsString() : m->NumberText()) : "<absent>";
  }
  torvelin::testing::TempDir tmp_;
  std::string root_, catalog_;
  Adapter a_;
};

TEST_F(DesktopRegistrationTest, RefusesIdsThatAreNotCanonical) {
  Put("acct/local_old.json", R"({"sessionId":"local_old","lastActivityAt":5})");
  // Uppercase, braces, dropped hyphens, a URN prefix and the empty string are each refused,
  // although the first four denote the same UUID as kID. The id becomes part of the file name, so
  // a second spelling would mean a second record.
  for (const std::string& id :
       {std::string("0B8F3C2A-1D4E-4F5A-9B6C-7D8E9F0A1B2C"), "{" + kID + "}",
        std::string("0b8f3c2a1d4e4f5a9b6c7d8e9f0a1b2c"), "urn:uuid:" + kID, std::string("")}) {
    SCOPED_TRACE(id);
    auto err = Upsert(id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "claudecode: invalid Desktop session ID");
  }
  // Only the seeded record is left in the folder, so a refused id creates no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(catalog_ + "/acct"), fs::directory_iterator()), 1);
}

TEST_F(DesktopRegistrationTest, EmptyCatalogHasNoFolderToRegisterInto) {
  // SetUp makes the catalog root but no record in it, and a new record takes its folder from an
  // existing one.
  auto err = Upsert(kID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "claudecode: Desktop catalog has no account/workspace record");
}

TEST_F(DesktopRegistrationTest, NewRecordBesideTheNewestRecord) {
  Put("a/local_old.json", R"({"sessionId":"local_old","lastActivityAt":5,"permissionMode":"x"})");
  Put("b/local_new.json",
      R"({"sessionId":"local_new","lastActivityAt":9,"permissionMode":"plan",)"
      R"("enabledMcpTools":{"t":true},"remoteMcpServersConfig":[1.50],"other":"no"})");
  // Activity 9 beats 5, so folder b is chosen. The title holds the three characters that the JSON
  // writer is expected to escape.
  ASSERT_FALSE(Upsert(kID, "Title <&>"));
  const std::string path = catalog_ + "/b/local_" + kID + ".json";
  const std::string raw = ReadFileOrDie(path);
  // The whole text is compared, which pins the byte order of the keys as well as the values. The
  // permission mode and the two MCP settings come from the newest record, "other" does not, and
  // 1.50 keeps its trailing zero because the number is copied as text.
  EXPECT_EQ(raw, "{\"cliSessionId\":\"" + kID +
                     "\",\"createdAt\":1700000000123,\"cwd\":\"/work/p\",\"enabledMcpTools\":{"
                     "\"t\":true},\"isArchived\":false,\"lastActivityAt\":1700000000123,"
                     "\"lastFocusedAt\":0,\"originCwd\":\"/work/p\",\"permissionMode\":\"plan\","
                     "\"remoteMcpServersConfig\":[1.50],\"sessionId\":\"local_" +
                     kID +
                     "\",\"title\":\"Title \\u003c\\u0026\\u003e\",\"titleSource\":\"auto\"}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A newly created record is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(catalog_ + "/a/local_" + kID + ".json"));

  // Registered again: the record is found and refreshed, not duplicated.
  ASSERT_FALSE(Upsert(kID, "Again", kActivityMs - 1000));
  auto v = Read(path);
  EXPECT_EQ(Text(v, "title"), "Again");
  // The second call passed an activity one second earlier, 1699999999123; the stored time stays at
  // the later value, so it does not move backwards.
  EXPECT_EQ(Text(v, "lastActivityAt"), "1700000000123");
}

TEST_F(DesktopRegistrationTest, EqualActivityGoesByFileTime) {
  const std::string a = Put("a/local_a.json", R"({"sessionId":"local_a","lastActivityAt":7})");
  const std::string b = Put("b/local_b.json", R"({"sessionId":"local_b","lastActivityAt":7})");
  // Dates b's file 1000 seconds after the epoch, far behind a's fresh write, so the tie on
  // lastActivityAt = 7 is settled for folder a without depending on clock resolution.
  timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), older, 0), 0);
  ASSERT_FALSE(Upsert(kID));
  EXPECT_TRUE(fs::exists(catalog_ + "/a/local_" + kID + ".json"));
  (void)a;
}

TEST_F(DesktopRegistrationTest, ExistingRecordKeepsWhatTheAppStored) {
  struct Case {
    const char* Name;
    std::string Fields;
    std::string Title, Source, Created, Last;
  } cases[] = {
      {"user title kept", R"("title":"Mine","titleSource":"user","createdAt":5)", "Mine", "user",
       "5", "1700000000123"},
      {"empty user title replaced", R"("title":"","titleSource":"user")", "New", "auto",
       "1700000000123", "1700000000123"},
      {"auto title replaced",
       R"("title":"Old","titleSource":"auto","lastActivityAt":1800000000000)", "New", "auto",
       "1700000000123", "1800000000000"},
  };
  // Each seeded record is recognised by its cliSessionId although its sessionId names another
  // session. A non-empty user title survives, while an empty one gives way to the new title and
  // turns the source back to "auto".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path =
        Put("acct/local_" + kID + ".json", R"({"sessionId":"local_other","cliSessionId":")" + kID +
                                               R"(","unknownKey":{"k":[1]},)" + c.Fields + "}");
    ::chmod(path.c_str(), 0640);
    auto err = Upsert(kID, "New");
    ASSERT_FALSE(err) << err.Message();
    auto v = Read(path);
    EXPECT_EQ(Text(v, "title"), c.Title);
    EXPECT_EQ(Text(v, "titleSource"), c.Source);
    EXPECT_EQ(Text(v, "createdAt"), c.Created);
    // The stored time is the larger of the two: 1800000000000 in the last case outlasts the passed
    // 1700000000123.
    EXPECT_EQ(Text(v, "lastActivityAt"), c.Last);
    // The sessionId is rewritten to agree with the file name.
    EXPECT_EQ(Text(v, "sessionId"), "local_" + kID);
    // A refresh does not add lastFocusedAt, which a new record starts at 0, and it carries unknown
    // keys over.
    EXPECT_EQ(Text(v, "lastFocusedAt"), "<absent>");
    EXPECT_NE(v.Find("unknownKey"), nullptr);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode set by chmod above is kept; the 0600 of a new record is not forced on an existing
    // file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

TEST_F(DesktopRegistrationTest, UnsafeOrForeignTargets) {
  Put("acct/local_newest.json", R"({"sessionId":"local_newest","lastActivityAt":9})");
  const std::string target = catalog_ + "/acct/local_" + kID + ".json";
  struct Case {
    const char* Name;
    std::function<void()> Make;
    const char* Error;
  } cases[] = {
      {"link", [&] { fs::create_symlink(root_ + "/elsewhere.json", target); },
       "claudecode: unsafe existing Desktop session target"},
      {"another session's record",
       [&] { WriteFileOrDie(target, R"({"sessionId":"local_x","cliSessionId":"x"})"); },
       "claudecode: Desktop session catalog identity changed"},
      {"not a JSON object", [&] { WriteFileOrDie(target, "[1]"); },
       "claudecode: invalid Desktop session catalog record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the previous case's target. On a symlink this removes the link itself, and on the
    // first round there is nothing to remove.
    fs::remove(target);
    c.Make();
    auto err = Upsert(kID);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.Error);
  }
  fs::remove(target);
  // The dangling link's destination was never created, so the refused write did not go through the
  // link.
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere.json"));
  // The root itself is no target, nor is a path outside it, nor one that passes through a linked
  // folder even when the link leads back into the catalog. The accepted path names a file that
  // does not exist, so existence is not required.
  EXPECT_FALSE(SafeClaudeDesktopCatalogTarget({catalog_}, catalog_, false));
  EXPECT_FALSE(SafeClaudeDesktopCatalogTarget({catalog_}, root_ + "/x.json", false));
  fs::create_directory_symlink(catalog_ + "/acct", catalog_ + "/via");
  EXPECT_FALSE(SafeClaudeDesktopCatalogTarget({catalog_}, catalog_ + "/via/local_1.json", false));
  EXPECT_TRUE(SafeClaudeDesktopCatalogTarget({catalog_}, catalog_ + "/acct/local_1.json", false));
}

// Rewrites the target record, as the app would, at a chosen fstat of it.
class EditAtFstat : public platform::SysCalls {
 public:
  // The count at is 1-based, because seen_ is incremented before it is compared.
  EditAtFstat(std::string path, int at) : path_(std::move(path)), at_(at) {}
  int Fstat(int fd, struct stat* st) override {
    struct stat probe, target;
    // The inode test comes before the increment, so descriptors on other files are not counted.
    // The base class is named explicitly, as a plain Fstat call would recurse into this override.
    // Once seen_ has passed at_ the edit cannot happen again.
    if (SysCalls::Fstat(fd, &probe) == 0 && ::stat(path_.c_str(), &target) == 0 &&
        probe.st_ino == target.st_ino && ++seen_ == at_) {
      WriteFileOrDie(path_, R"({"sessionId":"local_)" + kID + R"(","appEdit":"kept-by-the-app"})");
    }
    // Taken after the edit, so the caller sees the state the edit left behind.
    return SysCalls::Fstat(fd, st);
  }

 private:
  std::string path_;
  int at_;
  int seen_ = 0;
};

TEST_F(DesktopRegistrationTest, AnEditOfTheAppBetweenReadAndWriteIsNotOverwritten) {
  const std::string path =
      Put("acct/local_" + kID + ".json", R"({"sessionId":"local_)" + kID + R"(","title":"x"})");
  // The first fstat is the read, the second the look right before the replace.
  auto calls = std::make_shared<EditAtFstat>(path, 2);
  platform::testing::SetSysCalls(calls);
  auto err = Upsert(kID, "New");
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // hook installed for the tests after it.
  platform::testing::SetSysCalls(nullptr);
  ASSERT_FALSE(err) << err.Message();
  auto v = Read(path);
  // Both changes are present: the update was redone on the edited record, keeping appEdit and
  // setting the title, instead of writing out what it had read first.
  EXPECT_EQ(Text(v, "appEdit"), "kept-by-the-app");
  EXPECT_EQ(Text(v, "title"), "New");
}

TEST_F(DesktopRegistrationTest, BestEffortNormalizesTheTitleAndSkipsWithoutTheApp) {
  std::vector<DesktopSessionUpsert> calls;
  a_.UpsertDesktopSession = [&](const base::Context& ctx, const DesktopSessionUpsert& req) {
    EXPECT_FALSE(ctx.Err());
    calls.push_back(req);
    // The wrapper gives its caller no result, so this error must simply disappear.
    return base::NewError("dropped");
  };
  a_.BestEffortUpsertDesktopSession(kID, "  a   b\tc  ", "/w", base::Time());
  ASSERT_EQ(calls.size(), 1u);
  // Outer blanks are trimmed and each inner run of spaces or tabs becomes one space.
  EXPECT_EQ(calls[0].Title, "a b c");
  EXPECT_EQ(calls[0].CWD, "/w");
  // An empty id, and then a catalog root that does not exist together with an empty list of app
  // paths, both end before the hook; the count stays at 1.
  a_.BestEffortUpsertDesktopSession("", "t", "/w", base::Time());
  a_.DesktopSessionRoots = std::vector<std::string>{root_ + "/missing"};
  a_.DesktopAppPaths = std::vector<std::string>{};
  a_.BestEffortUpsertDesktopSession(kID, "t", "/w", base::Time());
  EXPECT_EQ(calls.size(), 1u);

  // A zero activity time is the current time.
  a_.DesktopSessionRoots = std::vector<std::string>{catalog_};
  Put("acct/local_newest.json", R"({"sessionId":"local_newest","lastActivityAt":9})");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // This calls the registration itself, not the hook. The empty working directory is expected to
  // fall back to the home directory.
  DesktopSessionUpsert req{kID, "t", "", base::Time()};
  ASSERT_FALSE(a_.UpsertClaudeDesktopSession(base::Background(), req));
  auto v = Read(catalog_ + "/acct/local_" + kID + ".json");
  EXPECT_GE(std::stoll(Text(v, "createdAt")), before);
  EXPECT_EQ(Text(v, "cwd"), a_.HomeDir);
}

TEST_F(DesktopRegistrationTest, AWrittenSessionIsRegistered) {
  // A new record needs a neighbour to take its folder from, so without this one there would be
  // nowhere to register.
  Put("acct/local_newest.json", R"({"sessionId":"local_newest","lastActivityAt":9})");
  tcf::Artifact art;
  art.ArtifactID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  art.Kind = tcf::kKindConversation;
  art.Name = "Plan   the\tmove";
  tcf::Event head;
  head.ArtifactID = art.ArtifactID;
  auto payload = std::make_shared<tcf::ConversationPayload>();
  payload->Format = tcf::kFormatConversationV1;
  for (int i = 0; i < 2; ++i) {
    tcf::ConversationEvent ev;
    ev.Type = "turn";
    ev.Role = i == 0 ? "user" : "assistant";
    ev.Timestamp = base::Time::Unix(1767225600 + i, 0);
    ev.Content = {tcf::ContentBlock{"text", i == 0 ? "question" : "answer", ""}};
    payload->Events.push_back(ev);
  }
  head.MaterializedConversation = payload;
  // No call to Upsert follows: the catalog record has to appear as part of writing the session,
  // under the artifact's id and with its name, blanks collapsed, as title.
  auto answer = a_.MaterializeConversationSessionReason(art, head, "");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(answer->OK) << answer->Reason;
  auto v = Read(catalog_ + "/acct/local_" + art.ArtifactID + ".json");
  EXPECT_EQ(Text(v, "cliSessionId"), art.ArtifactID);
  EXPECT_EQ(Text(v, "title"), "Plan the move");
  EXPECT_EQ(Text(v, "titleSource"), "auto");
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
