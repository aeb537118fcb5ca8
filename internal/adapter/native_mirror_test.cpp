/*
 * Exercises the first-contact decision with a real store and real files under the fixture's root
 * folder. The fixture builds an artifact whose history holds "v1\n" and "v2\n", and the tests
 * place files at mirror paths and ask whether each may be replaced. They cover content, links and
 * special files, the size bound, and a linked working tree made with the git command, where the
 * repository's settings must not cause commands to run.
 */
#include "internal/adapter/native_mirror.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/adapter/adapter_test_util.h"
#include "internal/adapter/skill.h"

namespace torvelin::adapter {
namespace {

using testutil::DecodeMemory;
using testutil::EncodeMemory;
using testutil::TestProvenance;

class NativeMirrorTest : public testutil::StoreFixture {
 protected:
  // A memory artifact with two versions.
  tcf::Artifact TwoVersions() {
    // Both imports name the same source path, so the second appends an update to the first one's
    // artifact and ids still names it.
    const std::string src = Put("src/MEMORY.md", "v1\n");
    auto ids = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, src, EncodeMemory,
                            TestProvenance());
    EXPECT_TRUE(ids.has_value());
    testing::WriteFileOrDie(src, "v2\n");
    EXPECT_TRUE(ImportOpaque(base::Background(), *store_, tcf::kKindMemory, src, EncodeMemory,
                             TestProvenance())
                    .has_value());
    auto record = store_->ReadArtifact(tcf::kKindMemory, ids->front());
    EXPECT_TRUE(record.has_value());
    return *record;
  }
  // An error from the history fails the test and then reads as false, so callers can treat the
  // answer as a plain bool.
  bool Safe(const tcf::Artifact& a, const std::string& path, bool skill) {
    auto got = SafeNativeMirrorFirstContact(*store_, a, path, DecodeMemory, skill);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(false);
  }
  bool HaveGit() { return ::access("/usr/bin/git", X_OK) == 0; }
  int Sh(const std::string& cmd) {
    // The parentheses make the redirection cover the whole command chain; callers judge it by the
    // returned status alone.
    return testing::RunCommand("cd '" + root_ + "' && (" + cmd + ") >/dev/null 2>&1");
  }
};

TEST_F(NativeMirrorTest, ContentComparison) {
  const tcf::Artifact a = TwoVersions();
  EXPECT_TRUE(Safe(a, root_ + "/nothing/here.md", false));
  // "v1\n" is the older of the two versions, which shows that a match need not be with the newest.
  EXPECT_TRUE(Safe(a, Put("m/old.md", "v1\n"), false));
  EXPECT_FALSE(Safe(a, Put("m/local.md", "v1\nlocal edit\n"), false));
  // As a skill, only the marked form is what this system wrote.
  EXPECT_TRUE(Safe(a, Put("m/marked.md", AppendSkillMarker("v1\n", a.ArtifactID)), true));
  EXPECT_FALSE(Safe(a, root_ + "/m/old.md", true));

  // The link leads to a file accepted above, so the refusal can only come from its being a link.
  ASSERT_EQ(::symlink((root_ + "/m/old.md").c_str(), (root_ + "/m/link.md").c_str()), 0);
  EXPECT_FALSE(Safe(a, root_ + "/m/link.md", false));
  // Nothing writes to this FIFO, so a blocking open would hang the test; the type check refuses it
  // before any open.
  ASSERT_EQ(::mkfifo((root_ + "/m/fifo.md").c_str(), 0600), 0);
  EXPECT_FALSE(Safe(a, root_ + "/m/fifo.md", false));

  // A main working tree (".git" folder) is judged by content alone.
  Put("main/.git/HEAD", "ref: refs/heads/main\n");
  // Because ".git" is a folder here, git is not asked, and "local\n" matches neither version.
  EXPECT_FALSE(LinkedWorktreePath(Put("main/x.md", "local\n")).has_value());
  EXPECT_FALSE(Safe(a, root_ + "/main/x.md", false));
}

TEST_F(NativeMirrorTest, SizeBound) {
  // A history whose content is exactly 16 MiB: compared at 16 MiB, refused one byte above.
  const std::string big(kMaxNativeMirrorBytes, 'x');
  auto ids = ImportOpaque(base::Background(), *store_, tcf::kKindMemory, Put("big.md", big),
                          EncodeMemory, TestProvenance());
  ASSERT_TRUE(ids.has_value());
  auto a = store_->ReadArtifact(tcf::kKindMemory, ids->front());
  ASSERT_TRUE(a.has_value());
  // The imported source also serves as the mirror: its 16777216 bytes equal the bound, which is
  // still allowed.
  EXPECT_TRUE(Safe(*a, root_ + "/big.md", false));
  EXPECT_FALSE(Safe(*a, Put("bigger.md", big + "x"), false));
}

TEST_F(NativeMirrorTest, LinkedWorktreeAskedSafelyOfGit) {
  if (!HaveGit()) GTEST_SKIP() << "git is not installed";
  const std::string git = "git -c user.name=t -c user.email=t@e -c init.defaultBranch=main";
  // The commit must come before "worktree add", which checks a.md out into wt beside the
  // repository.
  ASSERT_EQ(Sh(git + " init -q repo && cd repo && printf 'tracked\\n' > a.md && " + git +
               " add a.md && " + git + " commit -qm one && " + git + " worktree add -q ../wt"),
            0);
  // Repository settings that would run commands if git honoured them.
  const std::string pwned = root_ + "/pwned";
  // The script creates a file named after its first argument, so the loop at the end can tell
  // which setting ran it. The linked tree shares the repository's configuration, and its
  // .gitattributes ties every file to the text conversion.
  ASSERT_EQ(Sh("cd repo && printf '#!/bin/sh\\ntouch " + pwned + "-$1\\n' > ../run.sh && " +
               "chmod +x ../run.sh && git config core.fsmonitor '" + root_ +
               "/run.sh fsmonitor' && " + "git config diff.external '" + root_ +
               "/run.sh external' && " + "git config diff.x.textconv '" + root_ +
               "/run.sh textconv' && " + "printf '* diff=x\\n' > ../wt/.gitattributes"),
            0);

  const std::string wt = root_ + "/wt";
  // The folder "sub" is not created: the path is cleaned before the search for ".git" begins.
  auto found = LinkedWorktreePath(wt + "/sub/../a.md");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Root, wt);
  EXPECT_EQ(found->Rel, "a.md");

  const tcf::Artifact a = TwoVersions();
  // Tracked and unchanged: safe although this system never wrote that content.
  EXPECT_TRUE(Safe(a, wt + "/a.md", false));
  testing::WriteFileOrDie(wt + "/a.md", "edited\n");
  // The edit differs from HEAD and is in no version of the history, so both ways to a yes are
  // closed.
  EXPECT_FALSE(Safe(a, wt + "/a.md", false));
  testing::WriteFileOrDie(wt + "/new.md", "v2\n");
  EXPECT_TRUE(Safe(a, wt + "/new.md", false));  // untracked, but a version from the history
  // Shows that the yes just above came from the history and not from git.
  EXPECT_FALSE(NativeMirrorTrackedAndUnmodified(wt + "/new.md"));

  // Must stay last, after the calls that run git, or the absence of the marker files would prove
  // nothing.
  for (const char* what : {"fsmonitor", "external", "textconv"}) {
    struct stat st;
    EXPECT_NE(::stat((pwned + "-" + what).c_str(), &st), 0) << what << " ran";
  }
}

}  // namespace
}  // namespace torvelin::adapter
