#include "internal/agentfile/agentfile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "internal/base/file_util.h"
#include "testing/temp_dir.h"

namespace torvelin::agentfile {
namespace {

using testing::WriteFileOrDie;

// A home with a dotfiles folder and a project, and a file outside both.
class AgentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::RealPath(tmp_.path());
    home_ = root_ + "/home";
    project_ = home_ + "/work/repo";
    ASSERT_FALSE(base::MkdirAll(home_ + "/.claude", 0700));
    ASSERT_FALSE(base::MkdirAll(home_ + "/dotfiles", 0700));
    ASSERT_FALSE(base::MkdirAll(project_ + "/docs", 0700));
    Plant(home_ + "/dotfiles/CLAUDE.md", "from dotfiles\n", 0644);
    Plant(project_ + "/docs/notes.md", "project notes\n", 0644);
    WriteFileOrDie(root_ + "/outside.txt", "secret\n");
  }

  // A file of the given mode (whatever the umask).
  void Plant(const std::string& path, const std::string& data, mode_t mode) {
    WriteFileOrDie(path, data);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  testing::TempDir tmp_;
  std::string root_, home_, project_;
};

TEST_F(AgentFileTest, ReadsOnlyWhatThePlaceAllows) {
  const Place global{home_ + "/.claude", {home_}};
  const Place project = Confined(project_);
  struct Case {
    const char* Name;
    std::function<void()> Make;
    std::string Path;
    Place Where;              // the place the read is confined to
    std::string WantData;     // when read
    std::string WantPath;     // the file read
    std::string WantRefusal;  // part of the refusal text; empty when read
  } cases[] = {
      {"a plain file", [&] { WriteFileOrDie(home_ + "/.claude/a.md", "plain\n"); },
       home_ + "/.claude/a.md", global, "plain\n", home_ + "/.claude/a.md", ""},
      {"a global link into the dotfiles folder",
       [&] { Link(home_ + "/dotfiles/CLAUDE.md", home_ + "/.claude/b.md"); },
       home_ + "/.claude/b.md", global, "from dotfiles\n", home_ + "/dotfiles/CLAUDE.md", ""},
      {"a relative project link inside the project",
       [&] { Link("docs/notes.md", project_ + "/CLAUDE.md"); }, project_ + "/CLAUDE.md", project,
       "project notes\n", project_ + "/docs/notes.md", ""},
      {"a folder link on the way inside the project", [&] { Link("docs", project_ + "/linked"); },
       project_ + "/linked/notes.md", project, "project notes\n", project_ + "/docs/notes.md", ""},
      {"a global link outside the home",
       [&] { Link(root_ + "/outside.txt", home_ + "/.claude/c.md"); }, home_ + "/.claude/c.md",
       global, "", "", "is a symbolic link to a file outside " + home_},
      {"a project link escaping the project",
       [&] { Link("../../dotfiles/CLAUDE.md", project_ + "/AGENTS.md"); }, project_ + "/AGENTS.md",
       project, "", "", "is a symbolic link to a file outside " + project_},
      {"a cloned repository's link to its owner-only .env",
       [&] {
         Plant(project_ + "/.env", "API_KEY=1\n", 0600);
         Link(".env", project_ + "/GEMINI.md");
       },
       project_ + "/GEMINI.md", project, "", "",
       "is a symbolic link to a secret file " + project_ + "/.env"},
      {"a link to a .env file others may read",
       [&] {
         Plant(project_ + "/.env.local", "API_KEY=1\n", 0644);
         Link(".env.local", project_ + "/env.md");
       },
       project_ + "/env.md", project, "", "",
       "is a symbolic link to a secret file " + project_ + "/.env.local"},
      {"a global link to a key in ~/.ssh",
       [&] {
         ASSERT_FALSE(base::MkdirAll(home_ + "/.ssh", 0700));
         Plant(home_ + "/.ssh/deploy", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0644);
         Link(home_ + "/.ssh/deploy", home_ + "/.claude/key.md");
       },
       home_ + "/.claude/key.md", global, "", "",
       "is a symbolic link to a secret file " + home_ + "/.ssh/deploy"},
      {"a global link to an owner-only file",
       [&] {
         Plant(home_ + "/dotfiles/private.md", "mine\n", 0600);
         Link(home_ + "/dotfiles/private.md", home_ + "/.claude/private.md");
       },
       home_ + "/.claude/private.md", global, "", "",
       "is a symbolic link to an owner-only file " + home_ + "/dotfiles/private.md"},
      {"a global link to a group-readable file",
       [&] {
         Plant(home_ + "/dotfiles/shared.md", "ours\n", 0640);
         Link(home_ + "/dotfiles/shared.md", home_ + "/.claude/shared.md");
       },
       home_ + "/.claude/shared.md", global, "ours\n", home_ + "/dotfiles/shared.md", ""},
      {"a link where none is followed", [&] { Link("docs/notes.md", project_ + "/strict.md"); },
       project_ + "/strict.md", Strict(project_), "", "", "is a symbolic link"},
      {"a dangling link", [&] { Link("gone.md", project_ + "/dangling.md"); },
       project_ + "/dangling.md", project, "", "", "is a symbolic link to a missing file"},
      {"a link to a named pipe",
       [&] {
         ASSERT_EQ(::mkfifo((project_ + "/docs/pipe").c_str(), 0600), 0);
         Link("docs/pipe", project_ + "/piped.md");
       },
       project_ + "/piped.md", project, "", "", "is a symbolic link to a named pipe"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo((home_ + "/.claude/fifo").c_str(), 0600), 0); },
       home_ + "/.claude/fifo", global, "", "", "is not a regular file (named pipe)"},
      {"a socket",
       [&] {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = home_ + "/.claude/sock";
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::copy(p.begin(), p.end(), addr.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       home_ + "/.claude/sock", global, "", "", "is not a regular file (socket)"},
      {"a folder", [&] { ASSERT_FALSE(base::MkdirAll(home_ + "/.claude/dir.md", 0700)); },
       home_ + "/.claude/dir.md", global, "", "", "is not a regular file (directory)"},
      {"a path outside its place", [] {}, root_ + "/outside.txt", global, "", "",
       "lies outside " + home_ + "/.claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    auto got = Read(c.Path, c.Where);
    if (c.WantRefusal.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Data, c.WantData);
      EXPECT_EQ(got->Path, c.WantPath);
      EXPECT_TRUE(got->Identity.Exists);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrRefused)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), "agentfile: refused " + c.Path + ": " + c.WantRefusal);
  }
  // A reader whose copies stay owner-only may follow the link to an owner-only file; a secret
  // file stays refused to it too.
  auto settings = Read(home_ + "/.claude/private.md", global, {.PrivateUse = true});
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->Data, "mine\n");
  EXPECT_FALSE(Read(project_ + "/GEMINI.md", project, {.PrivateUse = true}));
}

TEST_F(AgentFileTest, LimitsSizeAndText) {
  const std::string path = home_ + "/.claude/CLAUDE.md";
  WriteFileOrDie(path, "caf\xe9\n");
  auto bytes = Read(path, Strict(home_));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->Data, "caf\xe9\n");
  auto text = Read(path, Strict(home_), Limits{.Text = true});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "agentfile: refused " + path + ": is not valid UTF-8 text");

  auto big = Read(path, Strict(home_), Limits{.MaxBytes = 4});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "agentfile: refused " + path + ": is larger than 4 bytes");
  EXPECT_TRUE(Read(path, Strict(home_), Limits{.MaxBytes = 5}));
}

TEST_F(AgentFileTest, MissingFiles) {
  const std::string path = home_ + "/.claude/none/CLAUDE.md";
  auto read = Read(path, Strict(home_));
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), base::ErrNotExist)) << read.error().Message();
  EXPECT_FALSE(base::Is(read.error(), ErrRefused));

  auto replace = ReadForReplace(path, Strict(home_));
  ASSERT_TRUE(replace) << replace.error().Message();
  EXPECT_FALSE(replace->Identity.Exists);
  EXPECT_EQ(replace->Path, path);
  // A link is never "missing": a writer would replace the link.
  Link(home_ + "/gone", home_ + "/.claude/link.md");
  auto dangling = ReadForReplace(home_ + "/.claude/link.md", Confined(home_));
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(base::Is(dangling.error(), ErrRefused));
}

TEST_F(AgentFileTest, LinkToAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string theirs = home_ + "/dotfiles/theirs.md";
  WriteFileOrDie(theirs, "not yours\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Link(theirs, home_ + "/.claude/CLAUDE.md");
  auto got = Read(home_ + "/.claude/CLAUDE.md", Confined(home_));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "agentfile: refused " + home_ +
                                       "/.claude/CLAUDE.md: is a symbolic link to a file owned "
                                       "by another user");
  // The same file read where it lies is the user's to decide on: the owner rule is about links.
  EXPECT_TRUE(Read(theirs, Strict(home_ + "/dotfiles")));
}

TEST_F(AgentFileTest, OpenKeepsTheIdentityOfTheNodeRead) {
  const std::string path = home_ + "/.claude/CLAUDE.md";
  WriteFileOrDie(path, "one\n");
  auto got = Read(path, Strict(home_));
  ASSERT_TRUE(got);
  auto now = atomicfile::IdentityOf(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(got->Identity, *now);
}

}  // namespace
}  // namespace torvelin::agentfile
