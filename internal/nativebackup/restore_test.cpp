/*
 * Exercises restore, crash recovery and pruning on real files in a temporary folder, then reads
 * the agents' folders back to compare them. Scene lays out a small home, a backups folder and a
 * lock path; a typical test takes a snapshot, changes the live files, restores, and checks
 * content, modes and leftovers. Snapshots that must be refused are built by hand and sealed, while
 * failures part-way come from a callback, a lease that goes stale or a child process killed
 * between steps. Several expected counts rest on Scene holding four files, three for claude-code
 * and one for codex.
 */
#include "internal/nativebackup/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/restore_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::nativebackup {
namespace {

using testutil::MkdirAll;
using testutil::RunChild;
using testutil::WriteFile;
using torvelin::testing::ReadFileOrDie;

// One node below a tree: kind, mode and (for files) content.
struct Node {
  // Stays '?' for anything that is neither a folder nor a regular file, such as a symbolic link,
  // whose target is then not compared.
  char Kind = '?';
  mode_t Mode = 0;
  std::string Content;
  // Map equality in the tests goes through this, so two trees are equal when paths, kinds, modes
  // and file contents all agree; times and owners are not looked at.
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

// Walks everything below dir, dir itself excluded, into a map that can be compared with a later
// walk or with that of another Scene.
Tree TreeOf(const std::string& dir) {
  Tree out;
  // With an error code the iterator does not throw: a dir that is missing gives the end iterator
  // at once and so an empty tree.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st{};
    // lstat describes a link itself instead of what it points to, so a link put in place of a file
    // shows up as a difference.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    Node n;
    // The mask keeps the set-id and sticky bits along with the nine permission bits.
    n.Mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      n.Kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      n.Kind = 'f';
      n.Content = ReadFileOrDie(path);
    }
    // Keys drop the dir prefix, so /x/full/home/.claude and /x/kill0/home/.claude both become
    // "/.claude". The kill test needs this to compare trees of different scenes.
    out[path.substr(dir.size())] = n;
  }
  return out;
}

// Full paths of the entries at any depth below dir whose own name, not path, starts with prefix.
// Used to show that no staged or rollback file stays behind.
std::vector<std::string> Named(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. On a
  // missing path the test is marked failed and the zeroed st gives mode 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A home with two agents' folders, a backups folder beside them and one snapshot of both.
class Scene {
 public:
  // The coordinator is built from Lock(), which reads backups_. Members are initialised in the
  // order they are declared, so backups_ must stay declared before coordinator_.
  explicit Scene(const std::string& base)
      : home_(base + "/home"), backups_(base + "/data/backups"), coordinator_(Lock()) {
    MkdirAll(backups_);
    // The modes are chosen for later checks: 0644 differs from the 0640 that Change sets, and 0755
    // carries the owner execute bit that a recreated file must get back.
    WriteFile(Claude() + "/settings.json", "{\"v\":1}\n", 0644);
    WriteFile(Claude() + "/hooks/run.sh", "#!/bin/sh\necho hi\n", 0755);
    WriteFile(Claude() + "/notes/a.md", "alpha\n");
    WriteFile(Codex() + "/config.toml", "model = \"one\"\n");
  }

  std::string Home() const { return home_; }
  std::string Claude() const { return home_ + "/.claude"; }
  std::string Codex() const { return home_ + "/.codex"; }
  std::string Backups() const { return backups_; }
  std::string Key() const { return ManifestKeyPathForBackupDir(backups_ + "/x"); }
  // For backups in <base>/data/backups the lock is <base>/data/state/native-restore.lock, outside
  // both the home and the backups folder, so it appears in none of the compared listings.
  std::string Lock() const { return RestoreLockPathForBackupsRoot(backups_); }
  std::string State() const { return backups_ + "/" + std::string(kRestoreStateDirName); }
  LocalRestoreCoordinator& Coordinator() { return coordinator_; }

  std::vector<AgentRoots> Roots() const {
    return {AgentRoots{"claude-code", {Claude()}, {}, {}}, AgentRoots{"codex", {Codex()}, {}, {}}};
  }

  // Takes a signed snapshot of the live files as they are now. A failure marks the test failed but
  // still returns the path, so the restore that follows fails as well.
  std::string Snapshot(const std::string& id) {
    const std::string dir = backups_ + "/" + id;
    auto m = SnapshotContextAuthenticated(base::Background(), Roots(), dir);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
    return dir;
  }

  // The changes a user makes after the snapshot: one file changed (and its mode), a folder
  // deleted, one file added, the other agent's file changed.
  void Change() {
    // New content and a new mode together let a test tell whether a restore takes the mode from
    // the live file or from the snapshot.
    WriteFile(Claude() + "/settings.json", "{\"v\":2}\n", 0640);
    std::filesystem::remove_all(Claude() + "/hooks");
    WriteFile(Claude() + "/new.md", "new\n");
    WriteFile(Codex() + "/config.toml", "model = \"two\"\n");
  }

  // Empty roots mean the scene's own two agents, so a test cannot ask for no agents this way. The
  // options point at this Scene's coordinator and must not outlive it.
  NativeRestoreOptions Options(std::vector<AgentRoots> roots = {}) {
    NativeRestoreOptions o;
    o.CurrentAgentRoots = roots.empty() ? Roots() : std::move(roots);
    o.Coordinator = &coordinator_;
    return o;
  }

  // Gives bare names, not paths. The restore state folder also lies in the backups folder but
  // begins with a dot, so it is not counted.
  std::vector<std::string> PreRestoreDirs() const {
    std::vector<std::string> out;
    for (const std::string& n : testutil::List(backups_)) {
      if (n.starts_with(kPreRestorePrefix)) out.push_back(n);
    }
    return out;
  }

 private:
  std::string home_;
  std::string backups_;
  LocalRestoreCoordinator coordinator_;
};

// gtest builds a new fixture object for each test, so the tests share no files.
class RestoreTest : public ::testing::Test {
 protected:
  torvelin::testing::TempDir tmp_;
};

TEST_F(RestoreTest, RestoresSnapshotFilesKeepsOthersAndIsReversible) {
  Scene s(tmp_.path());
  const std::string snap = s.Snapshot("manual-1");
  s.Change();
  auto r = RestoreWithOptions(base::Background(), snap, s.Options());
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  std::vector<std::string> paths;
  for (const FileResult& f : r->Files) {
    EXPECT_TRUE(f.OK);
    paths.push_back(f.Path);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{s.Claude() + "/hooks/run.sh", s.Claude() + "/notes/a.md",
                                      s.Claude() + "/settings.json", s.Codex() + "/config.toml"}));
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/settings.json"), "{\"v\":1}\n");
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/hooks/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ReadFileOrDie(s.Codex() + "/config.toml"), "model = \"one\"\n");
  // The snapshot never held new.md: a restore writes what the manifest lists and does not delete
  // other live files.
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/new.md"), "new\n");
  // A replaced file keeps the mode it had; a new one is owner-only with the copy's execute bit.
  EXPECT_EQ(ModeOf(s.Claude() + "/settings.json"), 0640u);
  EXPECT_EQ(ModeOf(s.Claude() + "/hooks/run.sh"), 0700u);
  EXPECT_TRUE(Named(s.Home(), ".torvelin-restore-").empty());
  // An empty state folder means the crash journal was removed once the restore was complete.
  EXPECT_TRUE(testutil::List(s.State()).empty());
  ASSERT_EQ(s.PreRestoreDirs().size(), 1u);

  // The pre-restore snapshot gives the changed state back.
  auto back = RestoreWithOptions(base::Background(), r->PreRestoreDir, s.Options());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The undo point was taken after Change, so it holds version 2 of the settings, the second model
  // and new.md.
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/settings.json"), "{\"v\":2}\n");
  EXPECT_EQ(ReadFileOrDie(s.Codex() + "/config.toml"), "model = \"two\"\n");
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/new.md"), "new\n");
}

// An agent folder deleted since the snapshot is made again, owner-only, with every file and its
// mode; a restore that fails takes the folder it made away again.
TEST_F(RestoreTest, ADeletedAgentFolderIsMadeAgain) {
  Scene s(tmp_.path());
  const std::string snap = s.Snapshot("manual-1");
  std::filesystem::remove_all(s.Claude());
  std::filesystem::remove_all(s.Codex());

  NativeRestoreOptions failing = s.Options();
  // The pre-restore snapshot comes after staging, and staging needs the target folders. Failing
  // here therefore checks that folders already made for staging are removed again.
  failing.PreRestoreSnapshot = [](const base::Context&, const std::vector<AgentRoots>&,
                                  const std::string&, const std::string&) {
    return base::NewError("test: no room for the pre-restore snapshot");
  };
  ASSERT_FALSE(RestoreWithOptions(base::Background(), snap, failing).has_value());
  EXPECT_FALSE(std::filesystem::exists(s.Claude()));
  EXPECT_FALSE(std::filesystem::exists(s.Codex()));

  auto r = RestoreWithOptions(base::Background(), snap, s.Options());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Files.size(), 4u);
  EXPECT_EQ(ReadFileOrDie(s.Codex() + "/config.toml"), "model = \"one\"\n");
  EXPECT_EQ(ReadFileOrDie(s.Claude() + "/notes/a.md"), "alpha\n");
  EXPECT_EQ(ModeOf(s.Codex()), 0700u);
  // With no live file to copy a mode from, the file gets 0600; the execute bit is added for run.sh
  // alone, giving 0700 below.
  EXPECT_EQ(ModeOf(s.Codex() + "/config.toml"), 0600u);
  EXPECT_EQ(ModeOf(s.Claude() + "/hooks/run.sh"), 0700u);
  EXPECT_TRUE(Named(s.Home(), ".torvelin-restore-").empty());
  EXPECT_TRUE(testutil::List(s.State()).empty());
}

// A root that is one file (Claude Code's ~/.claude.json) is written through the folder holding
// it: replaced keeping its mode, or made again when it was deleted.
TEST_F(RestoreTest, ASingleFileRootIsPutBackThroughItsFolder) {
  Scene s(tmp_.path());
  const std::string cfg = s.Home() + "/.claude.json";
  WriteFile(cfg, "{\"mcpServers\":{}}\n", 0644);
  // The second root is a regular file, not a folder, so its staged copy has to lie in the home
  // folder beside it.
  const std::vector<AgentRoots> roots{AgentRoots{"claude-code", {s.Claude(), cfg}, {}, {}}};
  const std::string snap = s.Backups() + "/manual-1";
  ASSERT_TRUE(SnapshotContextAuthenticated(base::Background(), roots, snap).has_value());

  // The snapshot copy was 0644; the live 0640 set here is what must survive the replacement.
  WriteFile(cfg, "{}\n", 0640);
  auto r = RestoreWithOptions(base::Background(), snap, s.Options(roots));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFileOrDie(cfg), "{\"mcpServers\":{}}\n");
  EXPECT_EQ(ModeOf(cfg), 0640u);

  ASSERT_EQ(::unlink(cfg.c_str()), 0);
  // Both restores may start in the same second. The second pre-restore folder then gets the random
  // suffix of UniquePreRestoreDir in place of a clash.
  r = RestoreWithOptions(base::Background(), snap, s.Options(roots));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReadFileOrDie(cfg), "{\"mcpServers\":{}}\n");
  EXPECT_EQ(ModeOf(cfg), 0600u);
  EXPECT_TRUE(Named(s.Home(), ".torvelin-restore-").empty());
  EXPECT_TRUE(testutil::List(s.State()).empty());
}

TEST_F(RestoreTest, OneAgentIgnoresOtherAgentsUnusableRoots) {
  Scene s(tmp_.path());
  const std::string snap = s.Snapshot("manual-1");
  s.Change();
  const std::string open_root = s.Home() + "/.hermes";
  MkdirAll(open_root);
  // The umask could have narrowed the mode at creation; chmod is not subject to it, so the root
  // really is writable by everyone.
  ASSERT_EQ(::chmod(open_root.c_str(), 0777), 0);
  std::vector<AgentRoots> roots = s.Roots();
  roots.push_back(AgentRoots{"hermes", {open_root}, {}, {}});
  roots.push_back(AgentRoots{"kilo", {s.Home() + "/.missing-kilo"}, {}, {}});
  NativeRestoreOptions o = s.Options(roots);
  // The filter must take effect before roots are opened or checked, or the world-writable root and
  // the missing one would fail a restore that does not touch them.
  o.Agent = "claude-code";
  auto r = RestoreWithOptions(base::Background(), snap, o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(ReadFileOrDie(s.Codex() + "/config.toml"), "model = \"two\"\n");
}

TEST_F(RestoreTest, RedactedConfigKeepsTheLiveSecrets) {
  Scene s(tmp_.path());
  const std::string oc = s.Home() + "/.openclaw";
  WriteFile(oc + "/openclaw.json", R"({"apiKey":"old-secret","model":"a"})");
  const std::vector<AgentRoots> roots{
      AgentRoots{"openclaw", {oc}, {}, {FileRedaction{oc + "/openclaw.json", "openclaw-config"}}}};
  const std::string dir = s.Backups() + "/manual-oc";
  ASSERT_TRUE(SnapshotContextAuthenticated(base::Background(), roots, dir).has_value());
  // Secret and setting both change after the snapshot, so the result shows where each came from:
  // the key from the live file, the model "a" from the snapshot.
  WriteFile(oc + "/openclaw.json", R"({"apiKey":"new-secret","model":"b"})");
  auto r = RestoreWithOptions(base::Background(), dir, s.Options(roots));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::string now = ReadFileOrDie(oc + "/openclaw.json");
  EXPECT_NE(now.find("\"new-secret\""), std::string::npos) << now;
  EXPECT_NE(now.find("\"a\""), std::string::npos) << now;
  ASSERT_EQ(r->Files.size(), 1u);
  // The reported size is that of the merged file as written, not the size the manifest gives for
  // the redacted copy.
  EXPECT_EQ(r->Files[0].Bytes, static_cast<std::int64_t>(now.size()));
}

// Signed manifests that name what they may not, and snapshots that no longer match: refused
// before any live file changes, with nothing left behind.
TEST_F(RestoreTest, HostileOrDamagedSnapshotsAreRefusedWithNothingWritten) {
  // Build shapes the manifest and its files before Seal, so a wrong entry is covered by a valid
  // signature and must be caught by the later checks. Want is the whole error message. Nested also
  // makes .claude/notes a current root.
  struct Case {
    std::string Name;
    std::function<void(Scene&, testutil::SnapshotBuilder&)> Build;
    std::string Want;
    bool Nested = false;
  };
  const std::vector<Case> cases = {
      {"escape",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Claude(), "ok.md", "x");
         // Two levels up from <base>/home/.claude is <base>, so the entry would land at
         // <base>/escaped.
         b.GetManifest().Agents[0].Roots[0].Path =
             b.ManifestPath("claude-code", s.Claude(), "../../escaped");
       },
       "nativebackup: path escapes current root"},
      {"unauthorised root",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Home() + "/.other", "x", "x");
       },
       "nativebackup: manifest source root is not currently authorized"},
      {"case variant root",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         // Roots must match in case too: .Claude is not accepted for .claude, even on a file
         // system that treats them as one.
         b.AddFile("claude-code", s.Home() + "/.Claude", "x", "x");
       },
       "nativebackup: manifest source root is not currently authorized"},
      {"nested roots",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         // notes/b.md lies below both .claude and .claude/notes. With both authorised the target
         // is ambiguous, hence the two matches in the message.
         b.AddFile("claude-code", s.Claude() + "/notes", "b.md", "inner");
         b.GetManifest().Agents[0].SourceRoots = {s.Claude(), s.Claude() + "/notes"};
       },
       "nativebackup: manifest path has 2 authorized root matches", true},
      {"the root itself",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Claude(), "x", "x");
         // An empty relative path names the root folder itself, which is no file that could be
         // replaced.
         b.GetManifest().Agents[0].Roots[0].Path = b.ManifestPath("claude-code", s.Claude(), "");
       },
       "nativebackup: restore target root unavailable"},
      {"unsafe agent",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Claude(), "x", "x");
         b.GetManifest().Agents[0].Name = "claude/code";
       },
       "nativebackup: unsafe agent name"},
      {"duplicate target",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Claude(), "x", "x");
         // The same entry twice yields the same target twice.
         b.GetManifest().Agents[0].Roots.push_back(b.GetManifest().Agents[0].Roots[0]);
       },
       "nativebackup: duplicate restore target"},
      {"copy altered after the snapshot",
       [](Scene& s, testutil::SnapshotBuilder& b) {
         b.AddFile("claude-code", s.Claude(), "deep/new/x.md", "aaaa");
         b.AddFile("claude-code", s.Claude(), "settings.json", "bbbb");
         // The new content has the same four bytes in length, so the size check passes and the
         // digest has to find it. By then deep/new/x.md can be staged already, so its new folders
         // must be cleaned up as well.
         WriteFile(b.Dir() + "/" + b.ManifestPath("claude-code", s.Claude(), "settings.json"),
                   "cccc");
       },
       "nativebackup: source digest mismatch"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    Scene s(tmp_.Join("case" + std::to_string(i)));
    testutil::SnapshotBuilder b(s.Backups(), "manual-1");
    c.Build(s, b);
    b.Seal();
    std::vector<AgentRoots> roots = s.Roots();
    if (c.Nested) roots[0].Roots.push_back(s.Claude() + "/notes");
    const Tree before = TreeOf(s.Home());
    auto r = RestoreWithOptions(base::Background(), b.Dir(), s.Options(roots));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.Want);
    EXPECT_EQ(TreeOf(s.Home()), before);
    // The refusal comes before the undo point is taken, so failed attempts do not fill the backups
    // folder.
    EXPECT_TRUE(s.PreRestoreDirs().empty());
  }
}

TEST_F(RestoreTest, UnsignedOrEditedManifestsAreRefused) {
  Scene s(tmp_.path());
  testutil::SnapshotBuilder b(s.Backups(), "manual-1");
  b.AddFile("claude-code", s.Claude(), "settings.json", "{}");
  b.GetManifest().SchemaVersion = 0;
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE here means the write
  // succeeded.
  ASSERT_FALSE(WriteManifest(b.Dir(), b.GetManifest()));
  auto r = RestoreWithOptions(base::Background(), b.Dir(), s.Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "nativebackup: legacy unsigned manifest refused");

  b.GetManifest().SchemaVersion = kManifestSchemaVersion;
  b.Seal();
  // The content "{}" is 2 bytes. Changed to 3 after sealing and written without a new seal, the
  // manifest fails as a whole, before any entry is compared with its file.
  b.GetManifest().Agents[0].Roots[0].Bytes = 3;
  ASSERT_FALSE(WriteManifest(b.Dir(), b.GetManifest()));
  r = RestoreWithOptions(base::Background(), b.Dir(), s.Options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "nativebackup: manifest authentication failed");
}

// A lease that goes stale after a number of checks.
class FlakyCoordinator final : public NativeRestoreCoordinator {
 public:
  explicit FlakyCoordinator(int good) : good_(good) {}
  base::Result<std::unique_ptr<NativeRestoreLease>> AcquireRestoreLease(
      const base::Context&, const std::vector<NativeTarget>&) override {
    struct Lease final : NativeRestoreLease {
      int Left;
      explicit Lease(int n) : Left(n) {}
      base::Error CheckCurrent() override {
        // With n = 7 the first seven checks pass and the eighth and all later ones fail; the lease
        // never recovers.
        return Left-- > 0 ? base::Error() : base::NewError("test: lease stale");
      }
      base::Error Close() override { return {}; }
    };
    // Each acquisition starts with the full count, so checks under one lease do not use up those
    // of another.
    return std::make_unique<Lease>(good_);
  }

 private:
  int good_;
};

TEST_F(RestoreTest, LeaseLostWhileApplyingPutsEveryFileBack) {
  Scene s(tmp_.path());
  const std::string snap = s.Snapshot("manual-1");
  s.Change();
  const Tree before = TreeOf(s.Home());
  // Four staging checks, one after staging, two files applied, then stale.
  FlakyCoordinator flaky(7);
  NativeRestoreOptions o = s.Options();
  o.Coordinator = &flaky;
  // The budget depends on the four files of Scene: with a fifth, staging would use five checks and
  // the count would have to be 8 to fail at the same point.
  auto r = RestoreWithOptions(base::Background(), snap, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "test: lease stale");
  // Putting the files back has to work although the lease is stale by now, since CheckCurrent
  // keeps failing.
  EXPECT_EQ(TreeOf(s.Home()), before);
  // The undo point was complete before the first rename and is kept even though the restore was
  // rolled back.
  EXPECT_EQ(s.PreRestoreDirs().size(), 1u);
  EXPECT_TRUE(testutil::List(s.State()).empty());
}

// A restore killed after each durable step: the next recovery, or the next restore, leaves the
// folders exactly as before or exactly as after, with no staged or rollback file. The recovery
// sees one more agent whose folder sorts first, installed after the crash.
TEST_F(RestoreTest, KilledAtEveryDurableStepRecoversToBeforeOrAfter) {
  Tree after;
  std::vector<std::string> steps;
  {
    // An undisturbed run first, to learn the step names and the finished tree that the killed runs
    // are held against.
    Scene s(tmp_.Join("full"));
    const std::string snap = s.Snapshot("manual-1");
    s.Change();
    NativeRestoreOptions o = s.Options();
    o.AfterStep = [&](std::string_view step) { steps.emplace_back(step); };
    ASSERT_TRUE(RestoreWithOptions(base::Background(), snap, o).has_value());
    after = TreeOf(s.Home());
  }
  // Guards the loop below: if AfterStep were no longer called, there would be no steps and the
  // test would pass without killing anything.
  ASSERT_GE(steps.size(), 10u);
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("killed after step " + std::to_string(k) + " " + steps[k]);
    Scene s(tmp_.Join("kill" + std::to_string(k)));
    const std::string snap = s.Snapshot("manual-1");
    s.Change();
    const Tree before = TreeOf(s.Home());
    testutil::ChildEnd end = RunChild([&] {
      NativeRestoreOptions o = s.Options();
      size_t n = 0;
      o.AfterStep = [&](std::string_view) {
        // k counts from 0, so k = 0 kills after the first step. SIGKILL cannot be caught, so no
        // destructor or rollback code runs in the child.
        if (n++ == k) ::raise(SIGKILL);
      };
      (void)RestoreWithOptions(base::Background(), snap, o);
      // Reached when the step was never hit; the child then ends without a signal and the check
      // below fails.
      return 3;
    });
    ASSERT_EQ(end.Signal, SIGKILL);
    // What a kill inside one of the state folder's own writes leaves.
    WriteFile(s.State() + "/.torvelin-write-1a2b3c", "half a journal");
    WriteFile(s.State() + "/.torvelin-journal-4d5e6f", "half a journal");
    std::vector<AgentRoots> later = s.Roots();
    const std::string early = tmp_.Join("kill" + std::to_string(k) + "/early/.aaa");
    MkdirAll(early);
    // Going in at the front shifts the position of every other root. Journals name roots by a hash
    // of their path, so recovery must still find the right ones.
    later.insert(later.begin(), AgentRoots{"aaa", {early}, {}, {}});
    // Even steps go through recovery alone, odd ones through a new restore, which has to recover
    // first.
    if (k % 2 == 0) {
      ASSERT_FALSE(
          RecoverNativeRestoreJournals(base::Background(), s.Backups(), later, s.Coordinator()));
      const Tree now = TreeOf(s.Home());
      // Both outcomes are right, depending on whether the kill fell before or after the point from
      // which the restore can be finished.
      EXPECT_TRUE(now == before || now == after);
    } else {
      NativeRestoreOptions o = s.Options(later);
      o.Agent.clear();
      auto r = RestoreWithOptions(base::Background(), snap, o);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // A full restore must end in the finished tree whatever recovery did first. If recovery had
      // already put run.sh in place, replacing it keeps its 0700.
      EXPECT_EQ(TreeOf(s.Home()), after);
    }
    EXPECT_TRUE(Named(s.Home(), ".torvelin-restore-").empty());
    EXPECT_TRUE(testutil::List(s.State()).empty());
  }
}

TEST_F(RestoreTest, PruningKeepsTheNewestThePreservedAndTheUnreadable) {
  Scene s(tmp_.path());
  const std::string key = s.Key();
  // Complete snapshots made one minute apart, a the oldest.
  int minute = 0;
  for (const char* name : {"a", "b", "c", "d"}) {
    const std::string dir = s.Backups() + "/pre-restore-" + name;
    ASSERT_FALSE(CreateAuthenticatedPreRestoreSnapshot(base::Background(), s.Roots(), dir, key));
    auto m = ReadManifest(dir);
    ASSERT_TRUE(m.has_value());
    // Gives a, b, c and d times 0, 60, 120 and 180 seconds after the base, since snapshots made in
    // quick succession might not differ in time.
    m->CreatedAt = base::Time::Unix(1767225600 + 60 * minute++, 0);
    // An edited manifest needs a new signature before it is written, or the snapshot would no
    // longer verify and would be kept as unreadable.
    ASSERT_FALSE(SignManifestWithKeyPath(*m, key));
    ASSERT_FALSE(WriteManifest(dir, *m));
  }
  // Crashed before the signed rewrite, and before any manifest.
  ASSERT_TRUE(SnapshotContext(base::Background(), s.Roots(), s.Backups() + "/pre-restore-e",
                              /*sign=*/false)
                  .has_value());
  MkdirAll(s.Backups() + "/pre-restore-f/claude-code");
  // Signed, but a file went missing: kept and reported, never counted.
  std::filesystem::remove(s.Backups() + "/pre-restore-d/codex" + s.Codex() + "/config.toml");
  // With keep = 2, a is preserved and takes one place although it is the oldest, and c takes the
  // other as the newest complete one. Gone are b as surplus and e and f as incomplete, which makes
  // three; d cannot be verified and stays outside the count.
  base::CapturingLogger log;
  PreRestorePruneResult r = PrunePreRestoreHistory(base::Background(), s.Backups(), 2,
                                                   s.Backups() + "/pre-restore-a", &log);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 3);
  EXPECT_EQ(s.PreRestoreDirs(),
            (std::vector<std::string>{"pre-restore-a", "pre-restore-c", "pre-restore-d"}));
  // One message, for d: incomplete snapshots are removed and not reported as unreadable.
  EXPECT_EQ(log.Find("native restore: kept unreadable pre-restore snapshot").size(), 1u);

  // The first run already removed pre-restore-e. A preserved path that does not exist takes no
  // place, so c fills the single one, a goes, and d stays as before, this time with no logger.
  r = PrunePreRestoreHistory(base::Background(), s.Backups(), 1, s.Backups() + "/pre-restore-e",
                             nullptr);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(s.PreRestoreDirs(), (std::vector<std::string>{"pre-restore-c", "pre-restore-d"}));
  // A negative count is refused with an error and not treated as zero, which would ask for
  // removal.
  EXPECT_EQ(PrunePreRestoreHistory(base::Background(), s.Backups(), -1, "", nullptr).Err.Message(),
            "nativebackup: invalid pre-restore retention -1");
}

}  // namespace
}  // namespace torvelin::nativebackup
