/*
 * Runs the transfer commands end to end: each Run builds a new program with the built-in adapters,
 * feeds it arguments and input, and returns its exit code and output. Nothing but files below the
 * temporary home carries over between runs, so a test sets up state with one command, or by
 * writing to the store directly, and checks it with another. Two helpers, the passphrase reader
 * and the path segment cleaner, are tested by direct calls. Many checks are on what a refused
 * command must leave untouched.
 */
#include "cmd/torvelin/transfer_cmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "cmd/torvelin/browse_fixture_test_util.h"
#include "cmd/torvelin/cmd_test_util.h"
#include "cmd/torvelin/root.h"
#include "internal/backuppair/pair.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace torvelin::cli {
namespace {

using testutil::TempHome;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// The mask drops the file type bits and keeps the permission bits. A path that can't be read gives
// 0, so a missing file fails a comparison with 0600 instead of passing unseen.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class TransferTest : public ::testing::Test {
 protected:
  // A new program for every call means flag values can't leak from one run into the next.
  test::RunOutcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto program = NewProgram(BuiltinAdapterBuilders());
    return test::RunProgram(*program, args, input);
  }
  // The store the commands use when no flag names another, so tests can fill it directly and then
  // run a command on it.
  std::string Store() const { return home_.Join(".torvelin/store"); }

  TempHome home_;
};

TEST(TransferPassphraseTest, BoundsAndTrailingNewline) {
  struct Case {
    std::string Name, Input, Want, Err;
    bool Tty = false;
  };
  // The limit of 512 counts the bytes read, before the newline is dropped: 511 and a newline fit,
  // 512 without one fit, but 512 and a newline are 513 and are refused. No input at all and a lone
  // newline give different errors. The terminal case has valid input, so the refusal comes from
  // the flag alone.
  const std::vector<Case> cases = {
      {"511 and a newline", std::string(511, 'p') + "\n", std::string(511, 'p'), ""},
      {"512 bytes", std::string(512, 'p'), std::string(512, 'p'), ""},
      {"512 and a newline", std::string(512, 'p') + "\n", "",
       "backup passphrase must be 1..512 bytes"},
      {"nothing", "", "", "backup passphrase must be 1..512 bytes"},
      {"a lone newline", "\n", "", "passphrase can't be empty"},
      {"only one newline dropped", "pw\n\n", "pw\n", ""},
      {"a terminal", "pw\n", "", "--passphrase-stdin refuses a terminal; pipe the secret on stdin",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::istringstream in(c.Input);
    auto got = ReadBackupPassphrase(in, c.Tty);
    // An empty Err marks a case that must succeed; otherwise the whole message has to match.
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Err);
    }
  }
}

TEST(TransferConvertTest, SanitizedSegments) {
  // "://" becomes one underscore, not three, while every other listed character is replaced one
  // for one: in the second case the colon and the backslash give two. The empty string and the dot
  // names would otherwise not name a folder of their own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/a/b", "https_github.com_a_b"},
      {"C:\\x*y?\"<>|", "C__x_y_____"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"plain-id", "plain-id"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizePathSegment(in), want) << in;
}

TEST_F(TransferTest, BackupLeavesTheDestinationFolderAsItWas) {
  const std::string dest = home_.Join("shared");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // mkdir's mode is cut by the process umask, so chmod sets the exact mode the test compares
  // later.
  ASSERT_EQ(::chmod(dest.c_str(), 0755), 0);
  auto r = Run({"backup", dest + "/b.tar.gz", "--json"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The key folder and files are private, but a destination the user already had must keep its own
  // mode.
  EXPECT_EQ(ModeOf(dest), 0755u);
  EXPECT_EQ(r.Err, "");
  auto result = base::ParseJson(r.Out);
  ASSERT_TRUE(result) << r.Out;
  // Neither --sign nor --unsigned was given, so this also shows that signing is the default.
  EXPECT_EQ(result->Find("signaturePath")->AsString(), dest + "/b.tar.gz.sig");
  // A SHA-256 digest written as 64 hex digits.
  EXPECT_EQ(result->Find("signingKeyId")->AsString().size(), 64u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dest)) {
    names.push_back(e.path().filename());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The lock file stays beside the pair after a successful run, and nothing else may remain, such
  // as a temporary file.
  EXPECT_EQ(names, (std::vector<std::string>{backuppair::LockName("b.tar.gz"), "b.tar.gz",
                                             "b.tar.gz.sig"}));
  // The default signing key was made on first use.
  EXPECT_EQ(ModeOf(home_.Join(".torvelin/keys/backup-signing.ed25519")), 0600u);
}

TEST_F(TransferTest, BackupRefusesBadOptionsBeforeWritingAnything) {
  const std::string dest = home_.Join("out");
  // The folder exists and is empty, so the cases that use it are refused for their options and
  // anything left behind would show.
  ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
  const std::string b = dest + "/b.tar.gz";
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  // Several cases leave signing on, which would create the default key on first use; the options
  // must be checked before that. The last case has good options but a missing parent folder, and
  // is unsigned so that no key is involved.
  const std::vector<Case> cases = {
      {{"backup"}, "backup requires exactly one bundle-path argument"},
      {{"backup", b, "--unsigned", "--sign"}, "--unsigned and --sign are mutually exclusive"},
      {{"backup", b, "--encrypt", "--passphrase-from-env", "X"},
       "--passphrase-from-env is disabled because environment variables expose secrets; use "
       "--passphrase-stdin"},
      {{"backup", b, "--encrypt"},
       "--encrypt requires exactly one of --recipient or --passphrase-stdin"},
      {{"backup", b, "--encrypt", "--recipient", "r", "--passphrase-stdin"},
       "--encrypt requires exactly one of --recipient or --passphrase-stdin"},
      {{"backup", b, "--passphrase-stdin"}, "--recipient/--passphrase-stdin require --encrypt"},
      {{"backup", home_.Join("missing/b.tar.gz"), "--unsigned"}, "backup destination parent: "},
  };
  for (const Case& c : cases) {
    auto r = Run(c.Args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
  }
  // Checked once after all the cases: not even a lock file may be there, and no key folder was
  // made.
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".torvelin/keys")));
}

TEST_F(TransferTest, KeygenNeverReplacesAPrivateKey) {
  for (const std::string cmd : {"keygen", "keygen-age"}) {
    SCOPED_TRACE(cmd);
    // The test doesn't create `k`, so the command has to make the parent folder itself.
    const std::string priv = home_.Join("k/" + cmd + ".priv");
    const std::string pub = home_.Join("k/" + cmd + ".pub");
    auto first = Run({cmd, "--out-priv", priv, "--out-pub", pub});
    ASSERT_EQ(first.Code, 0) << first.Err;
    EXPECT_EQ(ModeOf(priv), 0600u);
    const std::string key = ReadFileOrDie(priv);
    auto second = Run({cmd, "--out-priv", priv, "--out-pub", pub});
    EXPECT_EQ(second.Code, 1);
    EXPECT_NE(second.Err.find("choose another path with --out-priv"), std::string::npos)
        << second.Err;
    // The exit code alone wouldn't show a key that was overwritten before the refusal, so the
    // bytes are compared. Losing them would make the old key unrecoverable.
    EXPECT_EQ(ReadFileOrDie(priv), key);
  }
  auto split =
      Run({"keygen", "--out-priv", home_.Join("a/x.key"), "--out-pub", home_.Join("b/x.pub")});
  EXPECT_NE(split.Err.find("tcf: keypair files must share one directory"), std::string::npos);
  // is_empty throws for a missing path, so this expects folder `a` to have been made and to hold
  // no private key after the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Join("a")));
}

TEST_F(TransferTest, SecretValuesStayHidden) {
  const std::string root = home_.Join("sec");
  const std::vector<std::string> at = {"--secrets-root", root};
  // Puts the secrets root at the end of each argument list, so all runs in this test work on the
  // same folder, apart from the default one.
  const auto run = [&](std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.end(), at.begin(), at.end());
    return Run(args, in);
  };
  auto empty = run({"secret", "list", "--json"});
  ASSERT_EQ(empty.Code, 0) << empty.Err;
  // With nothing stored, both lists are null and not empty arrays; scripts that read this output
  // depend on the difference.
  EXPECT_EQ(empty.Out, "{\n  \"global\": null,\n  \"perArtifact\": null\n}\n");
  EXPECT_EQ(run({"secret", "list"}).Out, "(no secrets)\n");

  // The input is four bytes, but one trailing newline is dropped, so the value is the three bytes
  // `abc`.
  ASSERT_EQ(run({"secret", "set", "api-token"}, "abc\n").Out, "wrote global api-token (3 bytes)\n");
  auto hidden = run({"secret", "get", "api-token"});
  // Without --reveal, just the size is told.
  EXPECT_EQ(hidden.Out, "(present; 3 bytes — pass --reveal to print)\n");
  EXPECT_EQ(run({"secret", "get", "api-token", "--reveal"}).Out, "abc\n");
  // The global name's sidecar (.meta/api-token.json) is listed as nothing but that name.
  auto only_global = base::ParseJson(run({"secret", "list", "--json"}).Out);
  ASSERT_TRUE(only_global);
  EXPECT_TRUE(only_global->Find("perArtifact")->IsNull());
  EXPECT_EQ(run({"secret", "list"}).Out,
            "Global-name secrets:\n  NAME       SYNC  USED BY (#)\n  api-token  off   0\n\n");

  const std::string art = testutil::FixtureID(7);
  // Rotate replaces an existing value and never creates one, so a mistyped name is an error and
  // not a second secret.
  auto rot = run({"secret", "rotate", art, "key"}, "new\n");
  EXPECT_EQ(rot.Code, 1);
  EXPECT_NE(rot.Err.find("does not exist (use 'set' to create)"), std::string::npos) << rot.Err;
  ASSERT_EQ(run({"secret", "set", art, "key", "--value", "v1"}).Code, 0);
  EXPECT_EQ(run({"list-secrets", art}).Out,
            "Secret key names for artifact " + art + " (1):\n  key\n");
  const std::string both = run({"secret", "list"}).Out;
  // The header cell ARTIFACT-ID is 11 characters and is padded to the width of the id, so the
  // subtraction needs an id of at least 11 characters. ends_with is used because the global
  // section comes first.
  EXPECT_TRUE(both.ends_with("Per-artifact secrets:\n  ARTIFACT-ID" +
                             std::string(art.size() - 11, ' ') + "  NAME\n  " + art + "  key\n"))
      << both;
  EXPECT_EQ(both.find(".meta"), std::string::npos) << both;
  auto listed = run({"secret", "list", "--json", "--artifact", "other"});
  auto doc = base::ParseJson(listed.Out);
  ASSERT_TRUE(doc) << listed.Out;
  // A per-artifact secret exists now but the filter matches none, and the result is an array
  // rather than the null seen earlier. The filter doesn't touch the global list.
  EXPECT_TRUE(doc->Find("perArtifact")->IsArray());
  EXPECT_EQ(doc->Find("global")->Items().at(0).Find("name")->AsString(), "api-token");
  // Walks the tree instead of naming the path, so the test doesn't depend on where below the root
  // the value file is kept.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == "api-token") {
      EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
    }
  }
}

// A value larger than a bundle restore accepts for one secret is refused at set and rotate, with
// the limit named, and the secret stays as it was.
TEST_F(TransferTest, SecretSetAndRotateRefuseAValueAboveTheBundleLimit) {
  const std::string root = home_.Join("sec");
  const std::string big = home_.Join("big");
  // 16 << 20 is 16777216, the limit itself; one more byte is the smallest value that must be
  // refused.
  WriteFileOrDie(big, std::string((16u << 20) + 1, 'x'));
  const std::string refusal =
      "error: secret value is larger than 16 MiB (16777216 bytes), the most a bundle restore "
      "accepts for one secret\n";
  // The global and the per-artifact form of set must both apply the limit.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"secret", "set", "huge"},
        std::vector<std::string>{"secret", "set", testutil::FixtureID(3), "huge"}}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--from-file", big, "--secrets-root", root});
    auto r = Run(a);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err, refusal);
  }
  // The size is checked before the store is opened for writing, so not even the root folder
  // exists.
  EXPECT_FALSE(std::filesystem::exists(root));

  ASSERT_EQ(Run({"secret", "set", "kept", "--value", "old", "--secrets-root", root}).Code, 0);
  // This value comes through standard input. Its final newline is dropped, and what remains is
  // still one byte over the limit.
  auto rot = Run({"secret", "rotate", "kept", "--secrets-root", root},
                 std::string((16u << 20) + 1, 'y') + "\n");
  EXPECT_EQ(rot.Code, 1);
  EXPECT_EQ(rot.Err, refusal);
  // The old value can still be read, so the refused rotate wrote nothing.
  EXPECT_EQ(Run({"secret", "get", "kept", "--reveal", "--secrets-root", root}).Out, "old\n");
}

// tool show and tool list count and name the secret references of the newest payload, sorted;
// no value of the secret store is printed.
TEST_F(TransferTest, ToolShowListsSecretNamesSortedAndNoValue) {
  tcf::Store store(Store());
  ASSERT_FALSE(store.Init());
  const std::string id = testutil::FixtureID(0x700);
  ASSERT_FALSE(store.WriteArtifact(testutil::FixtureRecord(id, tcf::kKindTool, "github", 1)));
  // Three references but two names, with zeta first and repeated: the output must remove
  // duplicates and sort, giving a count of 2 with alpha before zeta.
  const std::string body =
      R"({"mcpServers":{"gh":{"env":{"T":"${secret:zeta}","U":"${secret:alpha}","V":"${secret:zeta}"}}}})";
  testutil::FixtureAppend(
      store, tcf::kKindTool,
      testutil::FixtureEvent(id, 0x701, tcf::kEventTypeCreate, 2, "claude-code",
                             *tcf::EncodePayload(tcf::ToolPayload{tcf::kFormatMCPV1, body}), ""));
  // The commands below open the store folder on their own and can't see what this object still
  // holds in memory.
  ASSERT_FALSE(store.FlushRecords());
  for (const std::string name : {"alpha", "zeta"}) {
    // The common prefix lets one search find a leak of either value.
    ASSERT_EQ(Run({"secret", "set", name, "--value", "VALUE-OF-" + name}).Code, 0);
  }
  auto show = Run({"tool", "show", id});
  ASSERT_EQ(show.Code, 0) << show.Err;
  EXPECT_NE(show.Out.find("  format:      tcf.mcp.v1\n  secretsRefs: 2\n    - alpha\n    - zeta\n"),
            std::string::npos)
      << show.Out;
  auto list = Run({"tool", "list"});
  ASSERT_EQ(list.Code, 0) << list.Err;
  // The 2 is the count of distinct names again, so list and show agree.
  EXPECT_NE(list.Out.find(id + "  github  global  2        off   claude-code\n"), std::string::npos)
      << list.Out;
  // Error output is searched along with standard output, since a value could leak through a
  // message as well.
  for (const auto* r : {&show, &list}) {
    EXPECT_EQ((r->Out + r->Err).find("VALUE-OF-"), std::string::npos) << r->Out;
  }
}

// Every regular file below dir with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Made for comparing a folder before and after a run: two maps are equal when the same files
  // hold the same bytes. Folders are not recorded, so a new empty one would go unnoticed.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path()] = ReadFileOrDie(e.path());
  }
  return out;
}

// A native memory file of each agent goes into the store and comes back out through the same
// adapter.
TEST_F(TransferTest, ImportAndExportRoundTripThroughEachAdapter) {
  // The path at which each adapter expects its own memory file, relative to home. CODEX_HOME is
  // cleared before the loop, as it would lead the codex adapter away from the temporary home.
  const std::vector<std::pair<std::string, std::string>> natives = {
      {"claude-code", ".claude/CLAUDE.md"},
      {"codex", ".codex/AGENTS.md"},
      {"kilo", ".config/kilo/AGENTS.md"},
      {"hermes", ".hermes/memories/USER.md"},
      {"openclaw", ".openclaw/workspace/MEMORY.md"},
  };
  ::unsetenv("CODEX_HOME");
  for (const auto& [agent, rel] : natives) {
    SCOPED_TRACE(agent);
    const std::string path = home_.Join(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The agent's name makes each text different, so an export can't pass with the notes of
    // another agent in the shared store.
    const std::string text = "# Notes of " + agent + "\n\n- round trip\n";
    WriteFileOrDie(path, text);
    auto imported = Run({"import", agent, path});
    ASSERT_EQ(imported.Code, 0) << imported.Err;
    const std::string id = std::string(base::TrimSpace(imported.Out));
    ASSERT_FALSE(id.empty());
    const std::string dest =
        home_.Join("out/" + agent + "/" + std::filesystem::path(rel).filename().string());
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
    // Import may print several ids, one to a line; the first is exported. With a single line, find
    // returns npos and substr keeps the whole string.
    auto exported = Run({"export", agent, id.substr(0, id.find('\n')), dest});
    ASSERT_EQ(exported.Code, 0) << exported.Err;
    EXPECT_EQ(exported.Out, "wrote: " + dest + "\n");
    EXPECT_NE(ReadFileOrDie(dest).find("- round trip"), std::string::npos) << ReadFileOrDie(dest);
  }
}

// A bundle of every kind converts for each agent; the skipped rows say why, and a $CODEX_HOME
// naming the user's live Codex folder is never touched.
TEST_F(TransferTest, ConvertBundleForEveryAgent) {
  // A memory, a skill and a tool through the claude-code adapter; a conversation and a
  // project-scoped memory whose project id needs a safe folder name written directly.
  const std::string conversation = testutil::FixtureID(0x900);
  {
    // The inner block closes this store before the commands below open the same folder.
    tcf::Store store(Store());
    ASSERT_FALSE(store.Init());
    ASSERT_FALSE(store.WriteArtifact(
        testutil::FixtureRecord(conversation, tcf::kKindConversation, "chat", 0)));
    tcf::Event c1 = testutil::FixtureAppend(
        store, tcf::kKindConversation,
        testutil::FixtureEvent(conversation, 0x901, tcf::kEventTypeCreate, 1, "claude-code",
                               testutil::Turn("user", "hello", 1), ""));
    // The first event's hash is passed as the parent of the second, so the two form one chain; the
    // first event has an empty parent.
    testutil::FixtureAppend(
        store, tcf::kKindConversation,
        testutil::FixtureEvent(conversation, 0x902, tcf::kEventTypeUpdate, 2, "claude-code",
                               testutil::Turn("assistant", "hi", 2), c1.Hash));
    tcf::Artifact scoped =
        testutil::FixtureRecord(testutil::FixtureID(0xa00), tcf::kKindMemory, "AGENTS.md", 3);
    // The project id contains characters that aren't allowed in one folder name, so converting
    // this record goes through the path cleaning tested above.
    scoped.Scope = tcf::kScopeProject;
    scoped.Project.emplace();
    scoped.Project->ID = "https://github.com/a/b";
    ASSERT_FALSE(store.WriteArtifact(scoped));
    testutil::FixtureAppend(
        store, tcf::kKindMemory,
        testutil::FixtureEvent(scoped.ArtifactID, 0xa01, tcf::kEventTypeCreate, 4, "codex",
                               testutil::Memory("# Project\n"), ""));
  }
  for (const auto& [rel, text] : std::vector<std::pair<std::string, std::string>>{
           {".claude/CLAUDE.md", "# Global notes\n"},
           {".claude/skills/lint/SKILL.md",
            "---\nname: lint\ndescription: lint it\n---\nRun.\n"}}) {
    std::filesystem::create_directories(std::filesystem::path(home_.Join(rel)).parent_path());
    WriteFileOrDie(home_.Join(rel), text);
    auto r = Run({"import", "claude-code", home_.Join(rel)});
    ASSERT_EQ(r.Code, 0) << rel << ": " << r.Err;
  }
  const std::string mcp = home_.Join("proj/.mcp.json");
  std::filesystem::create_directories(home_.Join("proj"));
  WriteFileOrDie(mcp, R"({"mcpServers":{"fs":{"command":"npx","args":["fs"]}}})");
  auto tool = Run({"import", "claude-code", mcp});
  ASSERT_EQ(tool.Code, 0) << tool.Err;
  const std::string tool_id = std::string(base::TrimSpace(tool.Out));
  auto listed = Run({"tool", "list"});
  EXPECT_TRUE(listed.Out.starts_with("ID")) << listed.Out;
  EXPECT_NE(listed.Out.find(tool_id), std::string::npos) << listed.Out;
  EXPECT_NE(listed.Out.find("claude-code"), std::string::npos) << listed.Out;
  auto caps = Run({"tool", "capabilities", tool_id});
  ASSERT_EQ(caps.Code, 0) << caps.Err;
  // All five agents must appear, including those the tool was not imported from. Names are padded
  // to 13 characters.
  for (const std::string agent : {"claude-code", "codex", "kilo", "hermes", "openclaw"}) {
    EXPECT_NE(caps.Out.find("    " + base::PadRight(agent, 13) + " "), std::string::npos)
        << caps.Out;
  }
  const std::string bundle = home_.Join("b.tar.gz");
  // Unsigned, so the test needs no key; the conversions below have to accept that with
  // --unsigned-ok, and the first run shows the refusal without it.
  auto backup = Run({"backup", bundle, "--unsigned"});
  ASSERT_EQ(backup.Code, 0) << backup.Err;

  auto unsigned_refused = Run({"convert", bundle, "--to", "codex", "--out", home_.Join("x")});
  EXPECT_EQ(unsigned_refused.Code, 1);
  EXPECT_NE(unsigned_refused.Err.find("restore bundle: "), std::string::npos);

  // Stands in for the user's real Codex folder. CODEX_HOME points to it during the conversions,
  // and the snapshot taken here is compared afterwards.
  const std::string canary = home_.Join("live-codex");
  std::filesystem::create_directories(canary + "/memories");
  WriteFileOrDie(canary + "/AGENTS.md", "# live\n");
  const auto before = Tree(canary);
  ::setenv("CODEX_HOME", canary.c_str(), 1);
  for (const std::string agent : {"claude-code", "codex", "kilo", "hermes", "openclaw"}) {
    SCOPED_TRACE(agent);
    const std::string out = home_.Join("conv-" + agent);
    auto r = Run({"convert", bundle, "--to", agent, "--unsigned-ok", "--out", out, "--verbose"});
    ASSERT_EQ(r.Code, 0) << r.Err << r.Out;
    EXPECT_TRUE(r.Out.starts_with("convert: " + agent + " adapter → " + out + "\n")) << r.Out;
    EXPECT_NE(r.Out.find("  skipped:  "), std::string::npos);
    // The kilo and hermes conversions list the conversation as skipped; the other three write it
    // as a canonical file named after its artifact id.
    if (agent == "kilo" || agent == "hermes") {
      EXPECT_NE(r.Out.find("  - conversation "), std::string::npos) << r.Out;
    } else {
      EXPECT_TRUE(std::filesystem::exists(out + "/conversations/" + conversation + ".jsonl"))
          << r.Out;
    }
  }
  ::unsetenv("CODEX_HOME");
  EXPECT_EQ(Tree(canary), before);
  // The codex files did get written, but below the output tree, so the untouched folder isn't just
  // the result of a run that did nothing.
  EXPECT_TRUE(std::filesystem::exists(home_.Join("conv-codex/global/.codex")));
}

// A bundle made without --include-secrets holds a server's references but not their values: the
// converted file has the server with those values left empty, and the report says so. A signed
// bundle is asked for its key, not called unsigned; a refused run leaves no tree.
TEST_F(TransferTest, ConvertWritesServersWithoutTheSecretsTheBundleLacks) {
  const std::string mcp = home_.Join(".claude.json");
  // One secret in env and one in headers, so both places must be replaced by references at import.
  // The planted texts are easy to search for later.
  WriteFileOrDie(mcp, R"({"mcpServers":{"gh":{"command":"gh-mcp","env":{"GH_TOKEN":"PLANTED-1"},)"
                      R"("headers":{"Authorization":"PLANTED-2"}}}})");
  auto tool = Run({"import", "claude-code", mcp});
  ASSERT_EQ(tool.Code, 0) << tool.Err;
  const std::string tool_id = std::string(base::TrimSpace(tool.Out));
  const std::string bundle = home_.Join("b.tar.gz");
  auto backup = Run({"backup", bundle, "--unsigned"});
  ASSERT_EQ(backup.Code, 0) << backup.Err;

  const std::string out = home_.Join("conv");
  auto r = Run({"convert", bundle, "--to", "codex", "--unsigned-ok", "--out", out});
  ASSERT_EQ(r.Code, 0) << r.Err << r.Out;
  // The report names each missing value by server and field, so the user knows what to fill in by
  // hand.
  EXPECT_NE(r.Out.find("  ! tool " + tool_id +
                       ": written without the secrets the bundle does not hold (left empty: "
                       "gh.GH_TOKEN gh.headers.Authorization)"),
            std::string::npos)
      << r.Out;
  const std::string toml = ReadFileOrDie(out + "/global/.codex/config.toml");
  EXPECT_NE(toml.find("gh-mcp"), std::string::npos) << toml;
  // The key stays with an empty value, which keeps the server entry complete in shape. Neither a
  // value nor an unresolved `${secret:` reference may reach the file.
  EXPECT_NE(toml.find("GH_TOKEN = ''"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("PLANTED"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("${secret:"), std::string::npos) << toml;
  // A second run into the same tree is refused before anything is written.
  auto again = Run({"convert", bundle, "--to", "codex", "--unsigned-ok", "--out", out});
  EXPECT_EQ(again.Code, 1);
  EXPECT_NE(again.Err.find("already holds files"), std::string::npos) << again.Err;
  // A bundle that holds the values gives them to the converted tree, whatever their sync.
  const std::string with = home_.Join("with.tar.gz");
  // The counterpart of the first run: with the values in the bundle the warning is gone and both
  // planted texts arrive, which shows that the searches above can find them.
  ASSERT_EQ(Run({"backup", with, "--unsigned", "--include-secrets"}).Code, 0);
  auto full = Run({"convert", with, "--to", "codex", "--unsigned-ok", "--out", home_.Join("full")});
  ASSERT_EQ(full.Code, 0) << full.Err << full.Out;
  EXPECT_EQ(full.Out.find("written without"), std::string::npos) << full.Out;
  const std::string full_toml = ReadFileOrDie(home_.Join("full/global/.codex/config.toml"));
  EXPECT_NE(full_toml.find("PLANTED-1"), std::string::npos) << full_toml;
  EXPECT_NE(full_toml.find("PLANTED-2"), std::string::npos) << full_toml;

  // The mere presence of a .sig file makes the bundle count as signed. Its content is no valid
  // signature, but the run stops earlier, at the missing key options.
  WriteFileOrDie(bundle + ".sig", "signature record\n");
  auto signed_run = Run({"convert", bundle, "--to", "codex", "--out", home_.Join("signed")});
  EXPECT_EQ(signed_run.Code, 1);
  EXPECT_NE(signed_run.Err.find("signed bundles require --pubkey PATH and --key-id SHA256"),
            std::string::npos)
      << signed_run.Err;
  EXPECT_EQ(signed_run.Err.find("unsigned"), std::string::npos) << signed_run.Err;
  EXPECT_FALSE(std::filesystem::exists(home_.Join("signed")));
  // The output trees were all to be placed directly in home, so a working folder left over from
  // any of the runs would be found here.
  for (const auto& e : std::filesystem::directory_iterator(home_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".converting-"), std::string::npos) << e.path();
  }
}

TEST_F(TransferTest, ToolSyncSecretsNeedsExactlyOneFlag) {
  auto none = Run({"tool", "sync-secrets", testutil::FixtureID(1)});
  EXPECT_EQ(none.Code, 1);
  EXPECT_NE(none.Err.find("sync-secrets: pass exactly one of --enable or --disable"),
            std::string::npos);
  // The flags are checked before the store is touched: no artifact with this id exists, yet the
  // error is about the flags and no store folder was made.
  EXPECT_FALSE(std::filesystem::exists(Store()));
  // Listing without any stored tool is a normal result with a message, not an error.
  EXPECT_EQ(Run({"tool", "list"}).Out, "(no tool artifacts)\n");
}

}  // namespace
}  // namespace torvelin::cli
