/*
 * Checks the adapter's handling of the desktop app's session catalog against real files in a
 * temporary folder. The tests go from finding the catalog roots, through scanning for candidate
 * files and reading them into records, to what is built on those records: looking up a session,
 * finding and importing its transcript, and mirroring project skills into worktrees. The fixture
 * points one adapter at a private home and catalog, and each test writes just the files it needs.
 * Several tests rewrite a record between two calls on the same adapter, so they also rely on a
 * changed file being noticed.
 */
#include "internal/adapter/claudecode/desktop_catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/adapter/claudecode/claudecode.h"
#include "internal/adapter/executable_search_test_util.h"
#include "internal/base/file_util.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/tcf/core/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace torvelin::adapter::claudecode {
namespace {

namespace fs = std::filesystem;
using torvelin::testing::WriteFileOrDie;

class DesktopCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a symbolic link. Starting from the resolved path
    // keeps expected and returned paths equal as plain strings.
    root_ = torvelin::testing::RealPath(tmp_.path());
    home_ = root_ + "/home";
    catalog_ = root_ + "/catalog";
    a_.HomeDir = home_;
    // Roots set here replace the default that is derived from HomeDir, so the scans look in
    // catalog_ alone.
    a_.DesktopSessionRoots = std::vector<std::string>{catalog_};
  }
  std::string Put(const std::string& path, const std::string& data) {
    // MkdirAll returns an error value that is true on failure, so EXPECT_FALSE here means the
    // folder was made.
    EXPECT_FALSE(base::MkdirAll(base::filepath::Dir(path), 0755));
    WriteFileOrDie(path, data);
    return path;
  }
  // Takes the inside of a JSON object without its braces. Calling it again with the same rel
  // replaces the record, which is how tests archive or change one.
  std::string Record(const std::string& rel, const std::string& fields) {
    return Put(catalog_ + "/" + rel, "{" + fields + "}");
  }
  // A project with a linked worktree below .claude/worktrees (".git" is a pointer file).
  std::string Worktree(const std::string& project, const std::string& name) {
    std::string wt = project + "/.claude/worktrees/" + name;
    // The folder this pointer names is not created. The tests need only .git to be a plain file.
    Put(wt + "/.git", "gitdir: " + project + "/.git/worktrees/" + name + "\n");
    return wt;
  }
  torvelin::testing::TempDir tmp_;
  std::string root_, home_, catalog_;
  Adapter a_;
};

TEST_F(DesktopCatalogTest, Roots) {
  // With neither HomeDir nor explicit roots there is nothing to derive a catalog from.
  Adapter a;
  EXPECT_TRUE(a.DesktopSessionCatalogRoots().empty());
  a.HomeDir = home_;
  EXPECT_EQ(a.DesktopSessionCatalogRoots(),
            (std::vector<std::string>{home_ + "/.config/Claude/claude-code-sessions"}));
  {
    // XDG_CONFIG_HOME counts only for the current user's own home.
    ScopedAccountHomeForTest account(home_);
    torvelin::testing::ScopedEnv xdg("XDG_CONFIG_HOME", root_ + "/xdg");
    EXPECT_EQ(a.DesktopSessionCatalogRoots(),
              (std::vector<std::string>{root_ + "/xdg/Claude/claude-code-sessions"}));
    // A relative XDG_CONFIG_HOME is ignored, and the root falls back to .config below the home
    // folder.
    torvelin::testing::ScopedEnv relative("XDG_CONFIG_HOME", "xdg");
    EXPECT_EQ(a.DesktopSessionCatalogRoots(),
              (std::vector<std::string>{home_ + "/.config/Claude/claude-code-sessions"}));
  }
  // A root is named by now but its folder does not exist yet, and that alone does not count as
  // installed.
  EXPECT_FALSE(ClaudeDesktopSurfaceInstalled(a));
  ASSERT_FALSE(base::MkdirAll(home_ + "/.config/Claude/claude-code-sessions", 0700));
  EXPECT_TRUE(ClaudeDesktopSurfaceInstalled(a));
  // An empty list is not the same as an unset one: it switches the catalog off, even though the
  // default folder now exists.
  a.DesktopSessionRoots = std::vector<std::string>{};
  EXPECT_TRUE(a.DesktopSessionCatalogRoots().empty());
  EXPECT_FALSE(ClaudeDesktopSurfaceInstalled(a));
}

TEST_F(DesktopCatalogTest, ScanOrderNamesAndLimit) {
  Put(catalog_ + "/local_a.json", "{}");
  Put(catalog_ + "/x/local_b.json", "{}");
  // This file and the next two must not be found: one has an upper-case extension, one lacks the
  // local_ prefix, and one can be reached only through a linked folder.
  Put(catalog_ + "/local_c.JSON", "{}");
  Put(catalog_ + "/other.json", "{}");
  Put(root_ + "/outside/local_z.json", "{}");
  fs::create_directory_symlink(root_ + "/outside", catalog_ + "/linked");
  // The empty root in the list must add no candidates and must not stop the scan.
  auto [cands, fingerprint] = ScanDesktopSessionCandidates({catalog_, ""}, kDesktopScanLimit);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].Path, catalog_ + "/local_a.json");
  EXPECT_EQ(cands[1].Path, catalog_ + "/x/local_b.json");
  EXPECT_TRUE(cands[0].RegularFile);
  EXPECT_EQ(cands[0].Size, 2);

  const std::string second = root_ + "/second";
  Put(second + "/local_s.json", "{}");
  Put(catalog_ + "/local_d.json", "{}");
  // catalog_ now holds three matching files, so a limit of 2 is used up before the second root can
  // add any.
  auto [limited, fp2] = ScanDesktopSessionCandidates({catalog_, second}, 2);
  ASSERT_EQ(limited.size(), 2u);
  for (const auto& c : limited) EXPECT_EQ(c.Path.find(second), std::string::npos);
  std::string text;
  AppendDesktopFingerprintField(text, "abc");
  // The length in front keeps neighbouring fields apart even when a field itself contains a colon
  // or semicolon.
  EXPECT_EQ(text, "3:abc;");
  // The fingerprint text ends with the count and the limit flag.
  EXPECT_EQ(fp2, DesktopSessionCandidateFingerprint({catalog_, second}, limited, 2, true));
  // The same two candidates without the limit flag must give another fingerprint, so a list that
  // was cut short is not taken for a complete one.
  EXPECT_NE(fp2, DesktopSessionCandidateFingerprint({catalog_, second}, limited, 2, false));
  EXPECT_TRUE(ScanDesktopSessionCandidates({catalog_}, 0).first.empty());
}

TEST_F(DesktopCatalogTest, RecordsAreCachedByFingerprint) {
  const std::string r1 = Record("local_1.json", R"("sessionId":"local_1","title":"one")");
  ASSERT_EQ(a_.DesktopSessions().size(), 1u);
  // Same size and time, other content: the cached records stand.
  struct stat st;
  ASSERT_EQ(::stat(r1.c_str(), &st), 0);
  // "two" is as long as "one", so the file size stays the same and only the times have to be put
  // back.
  WriteFileOrDie(r1, R"({"sessionId":"local_1","title":"two"})");
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, r1.c_str(), times, 0), 0);
  EXPECT_EQ(a_.DesktopSessions()[0].Title, "one");
  // A changed size reads every record again.
  WriteFileOrDie(r1, R"({"sessionId":"local_1","title":"three"})");
  // "three" is two bytes longer than "two", so the change shows in the size even if the clock is
  // too coarse to show it in the time.
  EXPECT_EQ(a_.DesktopSessions()[0].Title, "three");
}

TEST_F(DesktopCatalogTest, RecordsThatAreLeftOut) {
  Record("local_ok.json", R"("sessionId":"local_ok")");
  Record("local_noid.json", R"("cliSessionId":"c")");
  Record("local_emptyid.json", R"("sessionId":"")");
  // A wrong type in one field drops the whole record, not just that field.
  Record("local_badtype.json", R"("sessionId":"local_b","isArchived":"yes")");
  // The padding alone is kDesktopRecordMaxBytes long, so the quotes and keys around it push the
  // file over the limit.
  Record("local_big.json",
         R"("sessionId":"local_big","pad":")" + std::string(kDesktopRecordMaxBytes, 'x') + "\"");
  Put(catalog_ + "/local_broken.json", "{");
  auto records = a_.DesktopSessions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].SessionID, "local_ok");
}

TEST_F(DesktopCatalogTest, RecordOfACLISessionAndTimes) {
  // Three records share the CLI session "c": this one counts as active at 5 through createdAt, the
  // next two at 9 through lastFocusedAt.
  Record("local_1.json", R"("sessionId":"local_1","cliSessionId":"c","createdAt":5,"title":"old")");
  Record("local_2.json",
         R"("sessionId":"local_2","cliSessionId":"c","lastFocusedAt":9,"title":"new")");
  Record("local_3.json",
         R"("sessionId":"local_3","cliSessionId":"c","lastFocusedAt":9,"title":"tie")");
  Record("local_4.json",
         R"("sessionId":"local_4","cliSessionId":"z","createdAt":0,"lastActivityAt":-5)");
  auto rec = a_.DesktopSessionForCLI("c");
  ASSERT_TRUE(rec);
  // 9 beats 5, and of the two records tied at 9 the one that comes first by name, local_2, is
  // returned.
  EXPECT_EQ(rec->Title, "new");
  EXPECT_FALSE(a_.DesktopSessionForCLI(""));
  // Session IDs are compared with their case.
  EXPECT_FALSE(a_.DesktopSessionForCLI("C"));
  DesktopSessionRecord neg;
  // Zero and negative times count as not set, so a record with nothing else has no activity time.
  neg.LastActivityAt = -5;
  EXPECT_TRUE(neg.LastActive().IsZero());
  neg.CreatedAt = 1500;
  // CreatedAt is in milliseconds: 1500 is 1 second and 500000000 nanoseconds. The negative
  // LastActivityAt is still there and is passed over.
  EXPECT_TRUE(neg.LastActive().Equal(base::Time::Unix(1, 500000000)));
}

TEST_F(DesktopCatalogTest, TranscriptOfARecordAndImport) {
  const std::string wt = root_ + "/proj/.claude/worktrees/w";
  const std::string enc_wt = EncodeProjectDir(wt);
  // The transcript lies in the folder encoded from the worktree path without a trailing slash,
  // while the record below has one. The lookup must clean the path before encoding it, and must
  // get past the relative Cwd.
  const std::string transcript = Put(home_ + "/.claude/projects/" + enc_wt + "/c1.jsonl", "");
  DesktopSessionRecord rec;
  rec.CLISessionID = "c1";
  rec.Cwd = "relative";
  rec.WorktreePath = wt + "/";
  rec.OriginCwd = root_ + "/proj";
  EXPECT_EQ(a_.DesktopTranscriptPath(rec), transcript);
  // The ID becomes part of a file name, so both kinds of slash are refused, whatever the
  // platform's own separator is.
  rec.CLISessionID = "..\\c1";
  EXPECT_FALSE(a_.DesktopTranscriptPath(rec));
  rec.CLISessionID = "x/c1";
  EXPECT_FALSE(a_.DesktopTranscriptPath(rec));
  // This ID is well formed, but no transcript file exists for it.
  rec.CLISessionID = "c2";
  EXPECT_FALSE(a_.DesktopTranscriptPath(rec));

  const std::string r = Record("deep/local_x.json", R"("sessionId":"local_x")");
  EXPECT_TRUE(a_.IsDesktopSessionRecordPath(r));
  EXPECT_FALSE(a_.IsDesktopSessionRecordPath(Put(root_ + "/local_y.json", "{}")));
  EXPECT_FALSE(a_.IsDesktopSessionRecordPath(Put(catalog_ + "/local_y.JSON", "{}")));
  fs::create_symlink(r, catalog_ + "/local_link.json");
  // The link lies in the catalog under a fitting name and leads to a valid record, yet it is
  // refused because it is not a plain file.
  EXPECT_FALSE(a_.IsDesktopSessionRecordPath(catalog_ + "/local_link.json"));
}

TEST_F(DesktopCatalogTest, ImportOfARecordImportsItsTranscriptWithTheAppTitle) {
  tcf::Store store(root_ + "/store");
  ASSERT_FALSE(store.Init());
  // The transcript holds one user message and no title, so the name checked below can come only
  // from the desktop record.
  const std::string transcript =
      Put(home_ + "/.claude/projects/-work-p/c1.jsonl",
          "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"c1\",\"cwd\":\"/work/p\","
          "\"timestamp\":\"2026-01-01T00:00:00Z\",\"message\":{\"role\":\"user\",\"content\":"
          "\"hi\"}}\n");
  const std::string record =
      Record("acct/local_1.json",
             R"("sessionId":"local_1","cliSessionId":"c1","cwd":"/work/p","title":"Desk title")");
  auto ids = a_.Import(base::Background(), store, record);
  ASSERT_TRUE(ids) << ids.error().Message();
  ASSERT_EQ(ids->size(), 1u);
  auto art = store.ReadArtifact(tcf::kKindConversation, (*ids)[0]);
  ASSERT_TRUE(art);
  EXPECT_EQ(art->Name, "Desk title");
  auto again = a_.Import(base::Background(), store, transcript);
  ASSERT_TRUE(again);
  // Importing the transcript directly gives the same ID as going through its record, so the two
  // routes do not create two conversations.
  EXPECT_EQ(*again, *ids);
  // A record naming no transcript is handled with nothing imported.
  const std::string lone =
      Record("acct/local_2.json", R"("sessionId":"local_2","cliSessionId":"zz")");
  auto none = a_.Import(base::Background(), store, lone);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(DesktopCatalogTest, WorktreeMirrorsOfProjectFiles) {
  const std::string project = root_ + "/p";
  const std::string wt = Worktree(project, "w");
  Put(project + "/.claude/skills/x/SKILL.md", "skill");
  // originCwd ends in a slash here and must still match the project path, which has none.
  Record("local_w.json",
         R"("sessionId":"local_w","originCwd":")" + project + R"(/","worktreePath":")" + wt + "\"");
  tcf::Artifact skill;
  skill.Kind = tcf::kKindSkill;
  skill.Scope = tcf::kScopeProject;
  const std::string native = project + "/.claude/skills/x/SKILL.md";
  const std::vector<std::string> want = {wt + "/.claude/skills/x/SKILL.md"};
  EXPECT_EQ(*a_.NativeMirrorPaths(skill, project, native), want);

  // Each variant fails one condition: a kind that is not mirrored, a scope other than project, and
  // a native file outside the project.
  tcf::Artifact tool = skill;
  tool.Kind = tcf::kKindTool;
  tcf::Artifact global = skill;
  global.Scope = tcf::kScopeGlobal;
  EXPECT_TRUE(a_.NativeMirrorPaths(tool, project, native)->empty());
  EXPECT_TRUE(a_.NativeMirrorPaths(global, project, native)->empty());
  EXPECT_TRUE(a_.NativeMirrorPaths(skill, project, root_ + "/elsewhere/SKILL.md")->empty());

  // Each case breaks one condition that a mirror needs and then repairs it. Mend has to restore
  // the worktree fully, because the next case starts from what it leaves.
  struct Case {
    const char* Name;
    std::function<void()> BreakIt;
    std::function<void()> Mend;
  } cases[] = {
      {".git is a folder",
       [&] {
         fs::remove(wt + "/.git");
         fs::create_directory(wt + "/.git");
       },
       [&] {
         fs::remove(wt + "/.git");
         Put(wt + "/.git", "gitdir: x\n");
       }},
      {"worktree is a link",
       [&] {
         fs::rename(wt, root_ + "/moved");
         fs::create_directory_symlink(root_ + "/moved", wt);
       },
       [&] {
         fs::remove(wt);
         fs::rename(root_ + "/moved", wt);
       }},
      {"record archived",
       [&] {
         Record("local_w.json", R"("sessionId":"local_w","isArchived":true,"originCwd":")" +
                                    project + R"(","worktreePath":")" + wt + "\"");
       },
       [&] {
         Record("local_w.json", R"("sessionId":"local_w","originCwd":")" + project +
                                    R"(","worktreePath":")" + wt + "\"");
       }},
      {".claude of the worktree is a file", [&] { Put(wt + "/.claude", "file"); },
       [&] { fs::remove(wt + "/.claude"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.BreakIt();
    EXPECT_TRUE(a_.NativeMirrorPaths(skill, project, native)->empty());
    c.Mend();
    // Getting the mirror back shows that the empty result came from the broken condition, and that
    // no stale answer is kept on the adapter.
    EXPECT_EQ(*a_.NativeMirrorPaths(skill, project, native), want);
  }
}

TEST_F(DesktopCatalogTest, TopologyToken) {
  const std::string empty = a_.NativeMirrorTopologyToken();
  EXPECT_EQ(empty, base::Sha256Hex(""));
  const std::string project = root_ + "/p";
  const std::string wt = Worktree(project, "w");
  // This record has no worktreePath, so its cwd is used as the worktree.
  Record("local_w.json",
         R"("sessionId":"local_w","originCwd":")" + project + R"(","cwd":")" + wt + "\"");
  const std::string with = a_.NativeMirrorTopologyToken();
  EXPECT_NE(with, empty);
  Record("local_w.json", R"("sessionId":"local_w","isArchived":true,"originCwd":")" + project +
                             R"(","cwd":")" + wt + "\"");
  // Archiving the only record takes its worktree out of the token, which returns to the value it
  // had before any record existed.
  EXPECT_EQ(a_.NativeMirrorTopologyToken(), empty);
}

}  // namespace
}  // namespace torvelin::adapter::claudecode
