/*
 * Checks how project IDs are derived from remote URLs and directory paths, and how Detect finds
 * the repository around a directory. The RemoteID and PathID tests compare the text functions with
 * fixed tables, with part of the expected hashes computed by a separate Python run. The DetectTest
 * fixture builds directories, git repositories and hand-written config files under a resolved
 * temporary root and compares what Detect reports with them. HOME is process-wide state that
 * bounds Detect's upward walk, so the fixture saves it before each test and restores it
 * afterwards.
 */
#include "internal/project/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::project {
namespace {

using testing::RunCommand;
using testing::TempDir;
using testing::WriteFileOrDie;

TEST(RemoteID, WorkedExamples) {
  struct Case {
    const char* Remote;
    const char* VCS;
    const char* ID;      // expected ID, or null when refused
    const char* Reason;  // the refusal's reason
  } cases[] = {
      {"https://CodeHost/Team/App.git", "git", "codehost/team/app", nullptr},
      {"git@codehost:Team/App.git", "git", "codehost/team/app", nullptr},
      {"ssh://git@codehost:2222/team/app.git/", "git", "codehost:2222/team/app", nullptr},
      {"codehost:2222/team/app", "git", "codehost:2222/team/app", nullptr},
      {"codehost:team/app.git?ref=main#top", "git", "codehost/team/app", nullptr},
      {"https://build@codehost/team/app", "git", "codehost/team/app", nullptr},
      {"https://[2001:DB8::1]:8443/x/Y.git", "git", "[2001:db8::1]:8443/x/y", nullptr},
      {"https://codehost/team/my%20app.git", "git", "codehost/team/my app", nullptr},
      {"ssh://hg@codehost//srv/hg/Proj.hg", "hg", "codehost/srv/hg/proj", nullptr},
      {"https://codehost/x.git", "hg", "codehost/x.git", nullptr},
      {"C:/repos/app", "git", "c/repos/app", nullptr},
      {"https://codehost/team/app", "git", "codehost/team/app", nullptr},
      {"ssh://codehost:22/team/app", "git", "codehost:22/team/app", nullptr},
      {"  git@codehost:team/app.GIT  ", "git", "codehost/team/app", nullptr},
      {"https://codehost:0080/x", "git", "codehost:0080/x", nullptr},
      {"[::1]:22/a/b", "git", "[::1]:22/a/b", nullptr},
      {"https://codehost/a%40b", "git", "codehost/a@b", nullptr},
      {"C:\\repos\\app", "git", nullptr, "invalid path"},
      {"/srv/git/app.git", "git", nullptr, "missing remote path"},
      {"../app", "git", nullptr, "invalid host"},
      {"file:///C:/repos/app", "git", nullptr, "unsupported scheme"},
      {"https://codehost:0/x", "git", nullptr, "invalid port"},
      {"https://codehost:65536/x", "git", nullptr, "invalid port"},
      {"https://codehost/a/../b", "git", nullptr, "invalid path component"},
      {"https://codehost/a%2Fb", "git", nullptr, "ambiguous escaped path"},
      {"https://codehost/.git", "git", nullptr, "empty repository path"},
      {"a@b@codehost:x", "git", nullptr, "malformed user info"},
      {"@codehost:x", "git", nullptr, "malformed user info"},
      {"codehost/x@y", "git", nullptr, "malformed user info"},
      {"[::1:x", "git", nullptr, "malformed ipv6 host"},
      {"[::1]", "git", nullptr, "missing remote path"},
      {"https://[zz::1]/x", "git", nullptr, "invalid ipv6 host"},
      {"https:///x", "git", nullptr, "missing host"},
      {"https://code_host/x", "git", nullptr, "invalid host"},
      {"https://-codehost/x", "git", nullptr, "invalid host"},
      {"https://codehost./x", "git", nullptr, "invalid host"},
      {"https://codehost:abc/x", "git", nullptr, "malformed url"},
      {"https:/codehost/x://y", "git", nullptr, "malformed url"},
      {"https://codehost/a%zz", "git", nullptr, "malformed url"},
      {"https://codehost/a%c3", "git", nullptr, "invalid escaped path"},
      {"https://codehost/a%01", "git", nullptr, "invalid escaped path"},
      {"https://codehost", "git", nullptr, "invalid path"},
      {"https://codehost/a//b", "git", nullptr, "invalid path component"},
      {"codehost:a/...git", "git", nullptr, "invalid path component"},
      {"https://codehost/a/..hg", "hg", nullptr, "invalid path component"},
      {"https://codehost/...git", "git", nullptr, "invalid path component"},
      {"codehost:team/app", "none", nullptr, "unsupported vcs"},
      {"", "git", nullptr, "invalid input"},
      {"codehost:a\nb", "git", nullptr, "invalid input"},
      {"codehost:a\x7f", "git", nullptr, "invalid input"},
      {"codehost:\xff", "git", nullptr, "invalid input"},
      {"   ", "git", nullptr, "empty input"},
      {"///?x", "git", nullptr, "empty authority"},
  };
  for (const Case& c : cases) {
    // The trace names the failing row. An ASSERT in this loop ends the whole test, so the rows
    // after it do not run.
    SCOPED_TRACE(c.Remote);
    auto got = internal::NormalizeRemoteURL(c.Remote, c.VCS);
    if (c.ID != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.ID);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      // The table holds only the middle of the message: "missing host" is compared as "project:
      // remote missing host: security: unsafe identifier". A change to the fixed text around it
      // therefore fails every refusal row at once.
      EXPECT_EQ(got.error().Message(),
                std::string("project: remote ") + c.Reason + ": security: unsafe identifier");
      // The sentinel must be found in the error as well as in the text, so that callers can
      // recognise a refusal without comparing messages.
      EXPECT_TRUE(base::Is(got.error(), securewire::ErrUnsafeIdentifier));
    }
  }
}

TEST(RemoteID, LengthBoundAndIdentity) {
  std::string prefix = "codehost:team/";
  // The prefix has 14 bytes, so 4082 letters fill the input to exactly 4096 bytes, the longest
  // accepted. One more letter makes 4097 and is refused.
  std::string ok = prefix + std::string(4096 - prefix.size(), 'a');
  EXPECT_TRUE(internal::NormalizeRemoteURL(ok, "git").has_value());
  auto too_long = internal::NormalizeRemoteURL(ok + "a", "git");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(),
            "project: remote invalid input: security: unsafe identifier");

  // A well-formed ID is still refused when the VCS is "none", as a remote is.
  EXPECT_FALSE(NormalizeRemoteIdentity("codehost/team/app", "none").has_value());
}

// The ID of a remote is its own remote identity, however its path reads: normalising it again as
// a remote would decode "%", cut at "?" or "#", take "a@" for a user, trim an edge blank or drop
// one more suffix. IDs themselves (stored in projects.json and artifact records) do not change.
TEST(RemoteID, EveryRemoteDerivedIDIsItsOwnRemoteIdentity) {
  struct Case {
    const char* Remote;
    const char* VCS;
    // These IDs still hold characters that mean something in a URL. "a%252541" is decoded once to
    // "a%2541"; a second decoding would give "a%41" and so name another project.
    const char* ID;
  } cases[] = {
      {"https://codehost:2222/team/app.git", "git", "codehost:2222/team/app"},
      {"https://codehost/team/a%252541", "git", "codehost/team/a%2541"},
      {"https://codehost/team/a%25", "git", "codehost/team/a%"},
      {"https://codehost/team/a%40b", "git", "codehost/team/a@b"},
      {"https://codehost/team/a@b", "git", "codehost/team/a@b"},
      {"https://codehost/team/a%3Fb", "git", "codehost/team/a?b"},
      {"https://codehost/team/a%23b", "git", "codehost/team/a#b"},
      {"https://codehost/team/a%20", "git", "codehost/team/a "},
      {"git@codehost:team/app.git.git", "git", "codehost/team/app.git"},
      {"ssh://codehost/repo.hg.hg", "hg", "codehost/repo.hg"},
      {"https://[::1]:8443/x.git", "git", "[::1]:8443/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Remote);
    auto id = internal::NormalizeRemoteURL(c.Remote, c.VCS);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, c.ID);
    // The ID itself is fed back, with the same VCS. For "app.git.git" the first pass cuts one
    // suffix, and this pass must leave the remaining ".git" alone.
    auto identity = NormalizeRemoteIdentity(*id, c.VCS);
    ASSERT_TRUE(identity.has_value()) << identity.error().Message();
    EXPECT_EQ(*identity, *id);
  }
  // A path-derived ID of a repository without a remote is normalised as a remote, once.
  auto local = NormalizeRemoteIdentity("local:2b72f9:notes-app", "git");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // The first colon is read as the separator between host and path and becomes a slash, while the
  // second stays in the path. The result has the form of a remote-derived ID, so the next call
  // returns it unchanged.
  EXPECT_EQ(*local, "local/2b72f9:notes-app");
  EXPECT_EQ(NormalizeRemoteIdentity(*local, "git").value(), *local);
}

// SHA-256 of each text computed by python's hashlib: an oracle independent of our hash code.
std::vector<std::string> PythonSha256(const std::vector<std::string>& texts) {
  TempDir dir;
  std::string list;
  // Each text becomes one line, so a text must not contain a newline. The script reads bytes and
  // splits on newlines, which lets invalid UTF-8 such as "\xff\xfe" through unaltered, and it
  // drops the empty piece after the last newline.
  for (const auto& t : texts) list += t + "\n";
  WriteFileOrDie(dir.Join("in"), list);
  std::string out;
  std::string cmd =
      "/usr/bin/python3 -c 'import hashlib,sys\n"
      "for l in open(sys.argv[1],\"rb\").read().split(b\"\\n\")[:-1]:\n"
      "  print(hashlib.sha256(l).hexdigest())' " +
      dir.Join("in");
  // A failed run is recorded but does not stop here. The caller's check on the number of hashes
  // stops the test if output is lacking.
  EXPECT_EQ(RunCommand(cmd, &out), 0);
  std::vector<std::string> lines;
  size_t start = 0;
  // Takes only lines ended by a newline, which print writes after each hash; an unterminated tail
  // would be ignored.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

TEST(PathID, WorkedExamplesAndOracle) {
  // The hash part depends only on the text; the slug on the last element.
  struct Case {
    const char* Path;
    const char* ID;
  } cases[] = {
      {"/home/dev/src/Notes App", nullptr}, {"/home/dev/src/--my_tool.beta--", nullptr},
      {"/work/Café Été", nullptr},          {"/", nullptr},
      {"/srv/\xff\xfe", nullptr},           {"/srv/ÄÖ12", nullptr},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.Path);
  std::vector<std::string> hex = PythonSha256(paths);
  // Must stop the test on a mismatch, because the loop below indexes hex by the position of the
  // path.
  ASSERT_EQ(hex.size(), paths.size());
  // Expected slugs, in the order of the table. In "Café Été" the run "é É" becomes one hyphen and
  // the final "é" is trimmed, which leaves "caf-t". The root path and the name made of invalid
  // bytes leave nothing usable and fall back to "root".
  const char* slugs[] = {"notes-app", "my-tool-beta", "caf-t", "root", "root", "12"};
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(PathDerivedID(paths[i]), "local:" + hex[i].substr(0, 6) + ":" + slugs[i]);
  }
  // The hash of the Windows texts of the worked examples (the text is hashed exactly as given).
  EXPECT_EQ(PathDerivedID("C:\\Users\\dev\\src\\Notes App").substr(0, 13), "local:2b72f9:");
  // Thirteen characters cover "local:", six hash digits and the second colon, so these lines check
  // the hash and leave the slug out.
  EXPECT_EQ(PathDerivedID("C:\\Users\\dev\\src\\--my_tool.beta--").substr(0, 13), "local:6ea40b:");
  EXPECT_EQ(PathDerivedID("D:\\Work\\Café Été").substr(0, 13), "local:d0ebed:");
  EXPECT_EQ(PathDerivedID("C:\\").substr(0, 13), "local:28f709:");
  EXPECT_EQ(internal::SanitizeDirname("Café Été"), "caf-t");
  EXPECT_EQ(internal::SanitizeDirname("--my_tool.beta--"), "my-tool-beta");
}

// A temporary tree with HOME pointed inside or outside it for the duration of a test.
class DetectTest : public ::testing::Test {
 protected:
  // The saved value stays empty when HOME is not set, so TearDown can tell an unset variable from
  // one set to empty text. The root is resolved because the tests compare paths as text, and a
  // temporary directory reached through a link would not match.
  void SetUp() override {
    const char* h = std::getenv("HOME");
    if (h) old_home_ = h;
    root_ = Real(tmp_.path());
  }
  // Tests here change HOME for the whole process; without this step the value would leak into the
  // tests that follow.
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  static std::string Real(const std::string& p) {
    // With a null buffer realpath allocates the result, which has to be freed here. On failure it
    // returns null, the input path is used as it is, and free accepts the null.
    char* r = realpath(p.c_str(), nullptr);
    std::string s = r ? r : p;
    free(r);
    return s;
  }
  // Takes a path relative to root_ and returns the absolute one. Parents are created too, and a
  // directory that already exists is no error. The path is placed in single quotes for the shell,
  // so it must not contain one.
  std::string Mk(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    EXPECT_EQ(RunCommand("mkdir -p '" + p + "'"), 0);
    return p;
  }
  // Shields the commands from the machine they run on: inherited GIT_DIR and GIT_WORK_TREE would
  // point git at another repository, and system or global settings could change its behaviour. The
  // name and email are given because a commit needs them.
  static void Git(const std::string& args) {
    std::string cmd =
        "env -u GIT_DIR -u GIT_WORK_TREE GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
        "git -c init.defaultBranch=main -c user.name=t -c user.email=t@example.invalid " +
        args + " >/dev/null 2>&1";
    // ASSERT leaves only this helper, so the calling test goes on after a failure. Since git's
    // output is discarded, the message carries the command.
    ASSERT_EQ(RunCommand(cmd), 0) << cmd;
  }
  // A failed detection is recorded and yields an empty ProjectInfo, so the caller's comparison can
  // still run without reading a missing value.
  static ProjectInfo MustDetect(const std::string& dir) {
    auto r = Detect(dir);
    EXPECT_TRUE(r.has_value());
    return r.value_or(ProjectInfo{});
  }

  TempDir tmp_;
  std::string root_;
  std::optional<std::string> old_home_;
};

TEST_F(DetectTest, RealGitFixtures) {
  if (RunCommand("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  std::string repo = Mk("repo");
  Mk("repo/src/deep");
  Git("init -q '" + repo + "'");
  Git("-C '" + repo + "' remote add origin git@codehost:Team/App.git");
  // The search starts two levels below the repository, and the reported path is its top directory.
  EXPECT_EQ(MustDetect(repo + "/src/deep"), (ProjectInfo{"codehost/team/app", repo, "git"}));

  // A linked worktree: its .git is a file naming .git/worktrees/<name>, which has no config.
  Git("-C '" + repo + "' commit -q --allow-empty -m first");
  std::string wt = root_ + "/wt";
  // The commit made just before gives the worktree something to check out. Its ID comes from the
  // main repository's config, but its path is its own.
  Git("-C '" + repo + "' worktree add -q '" + wt + "'");
  EXPECT_EQ(MustDetect(wt), (ProjectInfo{"codehost/team/app", wt, "git"}));

  // A bare clone has no .git entry; a clone of it names a local path as its origin, which is no
  // usable remote, so the clone is known by its own path.
  std::string bare = root_ + "/bare.git";
  Git("clone -q --bare '" + repo + "' '" + bare + "'");
  std::string clone = root_ + "/clone";
  Git("clone -q '" + bare + "' '" + clone + "'");
  EXPECT_EQ(MustDetect(clone), (ProjectInfo{PathDerivedID(clone), clone, "git"}));
  // The directory is unchanged, yet its ID switches from the path-derived form to the remote once
  // origin becomes usable.
  Git("-C '" + clone + "' remote set-url origin https://codehost/team/app");
  EXPECT_EQ(MustDetect(clone).ID, "codehost/team/app");

  // A repository without a remote.
  std::string plain = Mk("plain");
  Git("init -q '" + plain + "'");
  // Only the ID falls back to the path; the VCS is still reported as "git".
  EXPECT_EQ(MustDetect(plain), (ProjectInfo{PathDerivedID(plain), plain, "git"}));
}

TEST_F(DetectTest, GitFileAndConfigRules) {
  // A submodule-style .git file with a relative gitdir.
  std::string lib = Mk("super/lib");
  Mk("super/.git/modules/lib");
  // The relative path counts from the directory that holds the .git file: from super/lib it leads
  // to super/.git/modules/lib, where the config is written.
  WriteFileOrDie(lib + "/.git", "gitdir: ../.git/modules/lib\n");
  WriteFileOrDie(root_ + "/super/.git/modules/lib/config",
                 "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://codehost/t/lib\n");
  EXPECT_EQ(MustDetect(lib), (ProjectInfo{"codehost/t/lib", lib, "git"}));

  // The first url key in the origin section decides, so an empty one hides a valid one after it.
  // Section and key names must be lowercase here, other remotes are passed over, and a last line
  // without a newline is still read.
  struct Case {
    const char* Config;  // null: .git without config
    bool Remote;
  } cases[] = {
      {nullptr, false},
      {"[remote \"origin\"]\n  url =\n  url = https://codehost/t/x\n", false},
      {"[Remote \"origin\"]\n  url = https://codehost/t/x\n", false},
      {"[remote \"origin\"]\n  URL = https://codehost/t/x\n", false},
      {"[remote \"origin\"]\n# comment\n  fetch = +refs\n  url\t= https://codehost/t/x\n", true},
      {"[remote \"upstream\"]\n  url = https://codehost/t/y\n[remote \"origin\"]\n"
       "  url=https://codehost/t/x",
       true},
      {"[remote \"origin\"]\n  url = /local/path\n", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    // A fresh directory for each row keeps one row's config from affecting the next. The counter
    // is raised only after the trace has taken its value.
    std::string dir = Mk("cfg" + std::to_string(i++));
    // Mk expects a path relative to root_, so the root and the slash after it are cut from the
    // absolute path.
    Mk(dir.substr(root_.size() + 1) + "/.git");
    if (c.Config) WriteFileOrDie(dir + "/.git/config", c.Config);
    ProjectInfo got = MustDetect(dir);
    EXPECT_EQ(got.ID, c.Remote ? "codehost/t/x" : PathDerivedID(dir));
    EXPECT_EQ(got.VCS, "git");
    EXPECT_EQ(got.Path, dir);
  }

  // A line beyond the reader's limit is an error, not a silent miss.
  std::string big = Mk("big");
  Mk("big/.git");
  WriteFileOrDie(big + "/.git/config", std::string(1 << 20, 'x') + "\n");
  // The line holds 1,048,576 characters before its newline. The reader reports an error, while
  // Detect carries on and uses the path-derived ID.
  EXPECT_FALSE(internal::ReadGitOriginURL(big).has_value());
  EXPECT_EQ(MustDetect(big).ID, PathDerivedID(big));
}

TEST_F(DetectTest, MercurialAndHomeBoundary) {
  std::string hg = Mk("hgrepo/sub");
  Mk("hgrepo/.hg");
  // Unlike the git rules above, section and key names match in any case, and an empty value gives
  // way to a later one. The "default" under [ui] must not count, since it stands outside the paths
  // section.
  WriteFileOrDie(
      root_ + "/hgrepo/.hg/hgrc",
      "# c\n[ui]\ndefault = nope\n[PATHS]\nDEFAULT =\nDefault = ssh://hg@codehost//srv/P.hg\n");
  EXPECT_EQ(MustDetect(hg), (ProjectInfo{"codehost/srv/p", root_ + "/hgrepo", "hg"}));
  // The root has no .hg/hgrc, and that is reported as an error rather than as an empty URL.
  auto none = internal::ReadHgDefaultURL(root_);
  ASSERT_FALSE(none.has_value());

  // Home stops the walk: a repository above home is not found from inside it.
  Mk("above/.git");
  std::string home = Mk("above/home");
  std::string inside = Mk("above/home/work");
  setenv("HOME", home.c_str(), 1);
  // With no repository found, the starting directory itself becomes the project, with the VCS
  // "none".
  EXPECT_EQ(MustDetect(inside), (ProjectInfo{PathDerivedID(inside), inside, "none"}));
  EXPECT_EQ(MustDetect(home).VCS, "none");
  // Outside home the walk continues up, even from a directory that does not exist.
  setenv("HOME", (root_ + "/elsewhere").c_str(), 1);
  // The new HOME is no ancestor of the start, so nothing stops the walk before it reaches "above",
  // which has a .git directory.
  EXPECT_EQ(MustDetect(inside + "/missing/x"),
            (ProjectInfo{PathDerivedID(root_ + "/above"), root_ + "/above", "git"}));
  setenv("HOME", home.c_str(), 1);
  std::string missing = inside + "/missing/./x";
  // The "." element is removed before hashing, so both spellings of the missing directory give one
  // ID.
  EXPECT_EQ(MustDetect(missing).ID, PathDerivedID(inside + "/missing/x"));

  // A link and the real path give the same project.
  ASSERT_EQ(symlink(inside.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_EQ(MustDetect(root_ + "/link"), MustDetect(inside));
}

}  // namespace
}  // namespace torvelin::project
