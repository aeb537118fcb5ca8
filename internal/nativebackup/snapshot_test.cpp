/*
 * Builds small source trees on the real file system, snapshots them, and checks both the manifest
 * returned and the bytes and modes on disk. A fixture supplies the source and backup folders, and
 * helpers turn an agent's manifest into a path list and a map of skip reasons. Successful runs end
 * with ExpectVerifies, which passes the finished directory to the verifier, so engine and verifier
 * are held to the same rules. The cases separate three outcomes that must not blur: a file left
 * out silently, a file skipped with a reason, and a snapshot that fails as a whole. Races are
 * forced through CopyHooks, or by a live writer process where the exact moment does not matter.
 */
#include "internal/nativebackup/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/redaction.h"
#include "internal/nativebackup/snapshot_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"
#include "internal/platform/owner_access.h"

namespace torvelin::nativebackup {
namespace {

using testutil::DataDir;
using testutil::MkdirAll;
using testutil::WriteFile;
using torvelin::testing::ReadFileOrDie;

mode_t ModeOf(const std::string& path) {
  // lstat reports on the name itself and not on a link's target, and the 07777 mask drops the file
  // type bits: a regular file of mode 0100600 comes back as 0600.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every name below dir (relative, "/"-separated) that a copy may have left behind.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  // With an error_code the iterator turns into the end iterator instead of throwing, so a dir that
  // is absent or cannot be read yields an empty list.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".nativebackup-")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Keyed by manifest path, so two skip entries for one path would collapse into the later one.
// Tests that check size() therefore count distinct paths, not entries.
std::map<std::string, std::string> Reasons(const AgentManifest& agent) {
  std::map<std::string, std::string> out;
  for (const SkippedFile& s : agent.Skipped) out[s.Path] = s.Reason;
  return out;
}

// Keeps the manifest's own order, and callers compare whole vectors, so an expected list must be
// written in that order.
std::vector<std::string> Paths(const AgentManifest& agent) {
  std::vector<std::string> out;
  for (const FileEntry& e : agent.Roots) out.push_back(e.Path);
  return out;
}

// gtest builds a new fixture, and with it a new data_, for each test. That is why several tests
// can use the same id such as "s" although a snapshot directory must not exist beforehand.
class SnapshotTest : public ::testing::Test {
 protected:
  std::string Src(const std::string& rel) const { return data_.Tmp().Join("src/" + rel); }
  std::string Snap(const std::string& id) const { return data_.Backups() + "/" + id; }
  // The manifest path of rel below the root src/<root> of agent.
  std::string In(const std::string& agent, const std::string& root, const std::string& rel) const {
    // Src returns an absolute path, so its leading "/" is the separator after the agent name:
    // codex plus /t/src/.codex plus a.txt gives codex/t/src/.codex/a.txt. An empty rel gives the
    // root itself, which is the path of a single-file root and also the key under which a root's
    // uncarriable names are reported.
    return agent + Src(root) + (rel.empty() ? "" : "/" + rel);
  }

  void ExpectVerifies(const std::string& dir) {
    // Reads the signature with the fixture's key, so this suits signed snapshots below Backups().
    // The error text is evaluated only when the check fails, which keeps error() from being called
    // on a good result.
    auto verified = VerifyAuthenticatedSnapshot(base::Background(), dir, data_.KeyPath(), true);
    EXPECT_TRUE(verified) << verified.error().Message();
    EXPECT_EQ(TempLeftovers(dir), std::vector<std::string>{});
  }

  DataDir data_;
};

// What a walk copies, leaves out silently and names as skipped, and that the result verifies.
TEST_F(SnapshotTest, CopiesWhatItMaySafelyAndTheResultVerifies) {
  const std::string root = Src(".codex");
  WriteFile(root + "/a.txt", "alpha", 0644);
  WriteFile(root + "/hooks/run.sh", "#!/bin/sh\n", 0755);
  MkdirAll(root + "/empty");
  WriteFile(root + "/node_modules/x.js", "x");
  // A regular file, not a folder, yet it is left out by name like a folder would be; the copy then
  // holds an empty sub, which is checked further down.
  WriteFile(root + "/sub/venv", "a file named venv");
  WriteFile(root + "/Node_Modules/y.js", "kept: names compare exactly");
  WriteFile(root + "/.torvelin-restore-verified-1", "r");
  WriteFile(root + "/excluded/z", "z");
  WriteFile(root + "/cfg.json", R"({"model":"m","apiKey":"secret-value"})");
  // The link's target is a file that is itself copied, so a copy of the link would show up as an
  // extra path. It is left out without a reason because this agent lists no WrittenNames.
  ASSERT_EQ(::symlink("a.txt", (root + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  WriteFile(root + "/hard1", "h");
  // After this call both names have a link count of 2, so neither counts as the original and both
  // must be skipped.
  ASSERT_EQ(::link((root + "/hard1").c_str(), (root + "/hard2").c_str()), 0);
  // Names a manifest cannot carry: a folder in invalid UTF-8, a file with a backslash.
  WriteFile(root + "/bad\xff/inner", "i");
  WriteFile(root + "/back\\slash", "b");
  WriteFile(Src(".claude.json"), "{}");

  // The agents cover a folder root, a single-file root and a root that does not exist. The missing
  // root is no error: it stays in SourceRoots and adds no file.
  std::vector<AgentRoots> agents = {
      {"codex", {root}, {root + "/excluded"}, {{root + "/cfg.json", "openclaw-config"}}},
      {"claude-code", {Src(".claude.json"), Src("missing")}, {}, {}},
  };
  auto m = SnapshotContextAuthenticated(base::Background(), agents, Snap("s1"));
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->Agents.size(), 2u);
  const AgentManifest& codex = m->Agents[0];
  const AgentManifest& claude = m->Agents[1];
  // The order is by byte value, so "Node_Modules" (N is 0x4E) comes before "a.txt" (a is 0x61).
  // The index 2 used for cfg.json below depends on it.
  EXPECT_EQ(Paths(codex),
            (std::vector<std::string>{
                In("codex", ".codex", "Node_Modules/y.js"), In("codex", ".codex", "a.txt"),
                In("codex", ".codex", "cfg.json"), In("codex", ".codex", "hooks/run.sh")}));
  const auto reasons = Reasons(codex);
  // Three keys: hard1, hard2 and the root. The two names a manifest cannot carry have no path of
  // their own, so both are quoted in the one reason stored under the root. The silent exclusions
  // must not appear here.
  ASSERT_EQ(reasons.size(), 3u) << m->Agents[0].Skipped.size();
  for (const char* hard : {"hard1", "hard2"}) {
    const std::string reason = reasons.at(In("codex", ".codex", hard));
    EXPECT_TRUE(reason.starts_with(root + "/" + hard + ": open: ")) << reason;
  }
  const std::string names = reasons.at(In("codex", ".codex", ""));
  EXPECT_NE(names.find(base::Quote(root + "/bad\xff") + ": open: "), std::string::npos) << names;
  EXPECT_NE(names.find(base::Quote(root + "/back\\slash") + ": open: "), std::string::npos)
      << names;
  EXPECT_EQ(claude.SourceRoots, (std::vector<std::string>{Src(".claude.json"), Src("missing")}));
  EXPECT_EQ(Paths(claude), std::vector<std::string>{In("claude-code", ".claude.json", "")});

  const std::string copy = Snap("s1") + "/codex" + root;
  EXPECT_EQ(ReadFileOrDie(copy + "/a.txt"), "alpha");
  // The redacted copy is encoded afresh: the secret becomes an empty string, the key stays, and
  // apiKey now precedes model although the source has them the other way round.
  EXPECT_EQ(ReadFileOrDie(copy + "/cfg.json"), "{\n  \"apiKey\": \"\",\n  \"model\": \"m\"\n}\n");
  // The manifest's digest is that of the redacted bytes in the snapshot, not of the source;
  // otherwise verification would fail for a redacted file.
  EXPECT_EQ(codex.Roots[2].SHA256, base::Sha256Hex(ReadFileOrDie(copy + "/cfg.json")));
  EXPECT_EQ(ModeOf(copy + "/a.txt"), 0600u);
  EXPECT_EQ(ModeOf(copy + "/hooks/run.sh"), 0700u);  // owner-execute survives
  EXPECT_EQ(ModeOf(copy + "/empty"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(copy + "/sub"));
  ExpectVerifies(Snap("s1"));
  auto read = ReadManifestStrict(Snap("s1"));
  ASSERT_TRUE(read) << read.error().Message();
  // The manifest returned in memory must equal the one read back from disk.
  EXPECT_EQ(*read, *m);
}

// A link or special file in place of a file sync writes cannot be held: the manifest names it as
// left out, so that the snapshot never passes for complete. Links of other names stay unnamed.
TEST_F(SnapshotTest, ALinkWhereSyncWritesAFileIsNamedAsLeftOut) {
  const std::string root = Src(".codex");
  WriteFile(Src("elsewhere/AGENTS.md"), "linked");
  // symlink and mkfifo do not create parent folders, so the folders have to exist first.
  MkdirAll(root);
  ASSERT_EQ(::symlink(Src("elsewhere/AGENTS.md").c_str(), (root + "/AGENTS.md").c_str()), 0);
  MkdirAll(root + "/skills/s");
  ASSERT_EQ(::mkfifo((root + "/skills/s/SKILL.md").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("AGENTS.md", (root + "/notes.md").c_str()), 0);
  WriteFile(root + "/config.toml", "model = \"m\"\n");

  AgentRoots agent{"codex", {root}, {}, {}};
  // Matching is by base name at any depth, as skills/s/SKILL.md shows. config.toml is listed too
  // but is a regular file, so it is copied as usual; notes.md is a link of an unlisted name and
  // adds no reason, which keeps the count at two.
  agent.WrittenNames = {"SKILL.md", "AGENTS.md", "config.toml"};
  auto m = SnapshotContextAuthenticated(base::Background(), {agent}, Snap("s1"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(Paths(m->Agents[0]), std::vector<std::string>{In("codex", ".codex", "config.toml")});
  const auto reasons = Reasons(m->Agents[0]);
  ASSERT_EQ(reasons.size(), 2u);
  for (const char* rel : {"AGENTS.md", "skills/s/SKILL.md"}) {
    EXPECT_EQ(reasons.at(In("codex", ".codex", rel)),
              root + "/" + rel +
                  ": not a regular file (a link or special file is never followed or copied)");
  }
  ExpectVerifies(Snap("s1"));
}

// A source that changes between the listing, the open and the end of the copy is skipped with the
// matching reason, and its temporary copy is gone.
TEST_F(SnapshotTest, ASourceChangedMeanwhileIsSkipped) {
  const std::string root = Src(".kilo");
  WriteFile(root + "/opening", "1");
  WriteFile(root + "/reading", "2");
  WriteFile(root + "/cfg/openclaw.json", R"({"token":"t"})");
  // The context refers to these hooks, so they must stay alive until the snapshot call has
  // returned.
  CopyHooks hooks;
  // Adds four bytes, so "opening" grows from 1 to 5. The size alone gives the change away,
  // whatever the resolution of the file system's timestamps. The ASSERTs leave only this lambda,
  // not the test.
  auto append = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  };
  // Runs between taking the source's information and opening it, so the open file no longer
  // matches what was recorded.
  hooks.AfterSourceInfo = [&](const std::string& source) {
    if (source.ends_with("/opening")) append(source);
  };
  // Runs once the open file has passed its test, so the change can be noticed only by the check
  // after reading. The redacted file takes another path through the engine and gets a reason with
  // its own wording.
  hooks.AfterSourceOpen = [&](const std::string& source, platform::File&) {
    if (source.ends_with("/reading") || source.ends_with("/openclaw.json")) append(source);
  };
  const std::string cfg = root + "/cfg/openclaw.json";
  auto m =
      SnapshotContextAuthenticated(WithCopyHooks(base::Background(), hooks),
                                   {{"kilo", {root}, {}, {{cfg, "openclaw-config"}}}}, Snap("s"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(Paths(m->Agents[0]), std::vector<std::string>{});
  const auto reasons = Reasons(m->Agents[0]);
  EXPECT_EQ(reasons.at(In("kilo", ".kilo", "opening")),
            root +
                "/opening: source changed identity, type, size, or modification time while "
                "opening");
  EXPECT_EQ(reasons.at(In("kilo", ".kilo", "reading")),
            root +
                "/reading: source changed identity, type, size, or modification time while "
                "reading");
  EXPECT_EQ(reasons.at(In("kilo", ".kilo", "cfg/openclaw.json")),
            cfg + ": redaction source changed while reading");
  // A manifest that lists no files must still verify.
  ExpectVerifies(Snap("s"));
}

// A configuration that cannot be redacted never enters the snapshot unredacted: it is named in
// the skip list with the refusal.
TEST_F(SnapshotTest, AConfigurationThatCannotBeRedactedIsSkipped) {
  // 600 nested objects around one more: valid JSON, refused for its depth.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "{\"token\":\"t\"}" + std::string(600, '}');
  // One byte over the limit. The replacement is exactly 16 bytes, 13 of JSON and 3 spaces, so the
  // length does not change, and the trailing spaces keep the text valid JSON. Size is then the one
  // ground for refusal.
  std::string oversized(kRedactionLimitBytes + 1, ' ');
  oversized.replace(0, 16, R"({"token":"t"}   )");
  struct Case {
    std::string Name;
    std::string Data;
    std::string Reason;
  };
  // Reasons are compared as prefixes, so an entry ending in "config: " leaves the parser's own
  // detail open.
  const Case cases[] = {
      {"repeated", R"({"a":{"token":"t","token":"u"}})",
       "nativebackup: parse OpenClaw config: nativebackup: duplicate manifest key"},
      {"comments", "{\"token\":\"t\" // c\n}", "nativebackup: parse OpenClaw config: "},
      {"array", R"([{"token":"t"}])", "nativebackup: OpenClaw config root is not an object"},
      {"oversized", oversized, "unsafe or oversized redaction source"},
      {"deep", deep, "nativebackup: parse OpenClaw config: "},
  };
  // All cases become roots of one agent, each with its own MEMORY.md. One refused configuration
  // must not cost its neighbours or the other roots.
  AgentRoots agent{"openclaw", {}, {}, {}};
  for (const Case& c : cases) {
    const std::string root = Src(c.Name + "/.openclaw");
    WriteFile(root + "/openclaw.json", c.Data);
    WriteFile(root + "/workspace/MEMORY.md", "m");
    agent.Roots.push_back(root);
    agent.RedactFiles.push_back({root + "/openclaw.json", "openclaw-config"});
  }
  auto m = SnapshotContextAuthenticated(base::Background(), {agent}, Snap("s"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Agents[0].Roots.size(), std::size(cases));  // the memories only
  const auto reasons = Reasons(m->Agents[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string source = Src(c.Name + "/.openclaw/openclaw.json");
    const std::string reason = reasons.at("openclaw" + source);
    EXPECT_TRUE(reason.starts_with(source + ": " + c.Reason)) << reason;
    EXPECT_FALSE(std::filesystem::exists(Snap("s") + "/openclaw" + source));
  }
  ExpectVerifies(Snap("s"));
}

// An agent writing while it is snapshotted: a python3 writer appends to a log for the whole run.
TEST_F(SnapshotTest, AFileAppendedToMeanwhileIsSkippedAsChanged) {
  const std::string root = Src(".hermes");
  // 8 MiB, so that the copy takes long enough to overlap with the writer. The wait below compares
  // with this same size to see the first append.
  WriteFile(root + "/busy.log", std::string(8 << 20, 'x'));
  WriteFile(root + "/quiet.md", "q");
  const std::string log = root + "/busy.log";
  const std::string stop = data_.Tmp().Join("stop");
  // Buffering is off, so each 512-byte write reaches the file at once. The writer's output goes to
  // /dev/null, leaving the process id from echo as the captured text.
  const std::string cmd = "/usr/bin/python3 -c \"import os\nf=open('" + log +
                          "','ab',0)\nwhile not os.path.exists('" + stop +
                          "'): f.write(b'y'*512)\" >/dev/null 2>&1 & echo $!";
  std::string pid;
  ASSERT_EQ(torvelin::testing::RunCommand(cmd, &pid), 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  // Wait until the writer runs.
  for (int i = 0; i < 500 && std::filesystem::file_size(log) == (8u << 20); ++i) ::usleep(10000);
  auto m =
      SnapshotContextAuthenticated(base::Background(), {{"hermes", {root}, {}, {}}}, Snap("s"));
  // The writer is stopped and waited for before the first ASSERT on the result, because a failed
  // ASSERT returns at once and would leave it running and appending.
  torvelin::testing::WriteFileOrDie(stop, "");
  torvelin::testing::RunCommand("while kill -0 " + pid + " 2>/dev/null; do sleep 0.01; done");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(Paths(m->Agents[0]), std::vector<std::string>{In("hermes", ".hermes", "quiet.md")});
  const std::string reason = Reasons(m->Agents[0]).at(In("hermes", ".hermes", "busy.log"));
  // The prefix ends at "while " because an append may land during the open or during the read, and
  // either wording is right.
  EXPECT_TRUE(reason.starts_with(log + ": source changed identity, type, size, or modification "
                                       "time while "))
      << reason;
  ExpectVerifies(Snap("s"));
}

// A copy that cannot be written (here: a full disk) fails the snapshot: a snapshot that lost
// files must never be recorded as complete.
TEST_F(SnapshotTest, AFullDestinationFailsTheSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a 4 MiB tmpfs";
  const std::string mnt = data_.Tmp().Join("small");
  MkdirAll(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  }
  const std::string root = Src(".openclaw");
  WriteFile(root + "/small", "s");
  // 6 MiB cannot fit the 4 MiB mount, so writing the copy has to fail. A source that cannot be
  // read would be skipped; a destination that cannot be written ends the snapshot.
  WriteFile(root + "/zbig", std::string(6 << 20, 'z'));
  auto m = SnapshotContext(base::Background(), {{"openclaw", {root}, {}, {}}}, mnt + "/b/s", false);
  // Collected before unmounting, since the tree is gone afterwards. The checks on the result
  // follow the unmount, so a failing one does not leave the mount behind.
  const std::vector<std::string> left = TempLeftovers(mnt);
  ASSERT_EQ(::umount(mnt.c_str()), 0);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("write temp for "), std::string::npos) << m.error().Message();
  EXPECT_TRUE(m.error().Message().starts_with("nativebackup: snapshot agent \"openclaw\" root "))
      << m.error().Message();
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A second snapshot of the same name never writes into the first.
TEST_F(SnapshotTest, TheSnapshotDirectoryIsCreatedExclusively) {
  const std::string root = Src(".claude");
  WriteFile(root + "/CLAUDE.md", "one");
  ASSERT_TRUE(SnapshotAuthenticated({{"claude-code", {root}, {}, {}}}, Snap("pre-sync")));
  // The source is changed and extended before the second attempt, so any write into the first
  // snapshot would show as "two" or as an unlisted new.md.
  WriteFile(root + "/CLAUDE.md", "two");
  WriteFile(root + "/new.md", "n");
  auto again = SnapshotAuthenticated({{"claude-code", {root}, {}, {}}}, Snap("pre-sync"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("nativebackup: create dest " + Snap("pre-sync")))
      << again.error().Message();
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist)) << again.error().Message();
  ExpectVerifies(Snap("pre-sync"));
  EXPECT_EQ(ReadFileOrDie(Snap("pre-sync") + "/claude-code" + root + "/CLAUDE.md"), "one");
}

// Refusals that come before anything is copied.
TEST_F(SnapshotTest, BadInputFailsBeforeAnythingIsWritten) {
  const std::string root = Src(".codex");
  WriteFile(root + "/dir/f", "f");
  struct Case {
    std::string Name;
    AgentRoots Agent;
    std::string Want;
    bool Created;  // whether the snapshot directory exists afterwards
  };
  // Exclusions and redaction kinds are checked before the snapshot directory is made, so nothing
  // exists after those refusals. That a redaction target is a folder shows only while its root is
  // processed, so the directory is there by then and its removal is left to the caller.
  const Case cases[] = {
      {"relative exclusion",
       {"codex", {root}, {"rel/x"}, {}},
       "nativebackup: snapshot agent \"codex\" exclusions: exclude path \"rel/x\" is not absolute",
       false},
      {"unknown redaction",
       {"codex", {root}, {}, {{root + "/f", "ini"}}},
       "nativebackup: snapshot agent \"codex\" redactions: ",
       false},
      {"redaction of a folder",
       {"codex", {root}, {}, {{root + "/dir", "openclaw-config"}}},
       "nativebackup: snapshot agent \"codex\" root \"" + root +
           "\": nativebackup: redaction target \"" + root + "/dir\" is a directory",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = Snap("bad" + std::to_string(n++));
    auto m = SnapshotContextAuthenticated(base::Background(), {c.Agent}, dir);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with(c.Want)) << m.error().Message();
    EXPECT_EQ(std::filesystem::exists(dir), c.Created);
  }
  auto empty = SnapshotAuthenticated({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "nativebackup: empty destDir");
}

// The engine refuses to write what the verifier would refuse to read.
TEST_F(SnapshotTest, LimitsTheVerifierEnforcesFailTheSnapshot) {
  // One file over 64 GiB (sparse, never read): refused before it is copied.
  const std::string root = Src(".kilo");
  WriteFile(root + "/huge", "");
  // Extending an empty file by truncate leaves a hole, so a size one byte over the limit takes up
  // almost no disk space.
  ASSERT_EQ(::truncate((root + "/huge").c_str(), static_cast<off_t>(kMaxManifestFileBytes) + 1), 0);
  auto m = SnapshotContextAuthenticated(base::Background(), {{"kilo", {root}, {}, {}}}, Snap("h"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), ErrManifestFileLimits);

  // Too many files, and a manifest past 16 MiB with Linux-length session paths.
  auto manifest = [](size_t files, size_t path_bytes) {
    Manifest out;
    AgentManifest a{"codex", {"/home/user/.codex"}, {}, {}};
    const std::string prefix = "codex/home/user/.codex/sessions/";
    for (size_t i = 0; i < files; ++i) {
      std::string p = prefix + std::to_string(i);
      // Pads and never shortens: the prefix is 32 bytes, so file 0 at path_bytes 110 gets 77 times
      // "r". Paths stay distinct, because the number ends where the padding starts.
      p.resize(std::max(p.size(), path_bytes), 'r');
      a.Roots.push_back(FileEntry{p, 1, std::string(64, 'a')});
    }
    out.Agents.push_back(std::move(a));
    return out;
  };
  // An Error that tests false means no error, so this is the accepted case.
  EXPECT_FALSE(CheckManifestWritable(manifest(1000, 110)));
  EXPECT_EQ(CheckManifestWritable(manifest(kMaxManifestFiles + 1, 40)), ErrManifestFileLimits);
  // Exactly the permitted number of files passes the count, so the refusal comes from the encoded
  // size. The line above uses one file more with short paths to hit the count instead.
  EXPECT_EQ(CheckManifestWritable(manifest(kMaxManifestFiles, 110)), ErrManifestLimitExceeded);
}

// Under umask 002 the agents' folders and files are group-writable; that is the user's own when
// the group is the user's private group, and then the snapshot copies them.
TEST_F(SnapshotTest, GroupWritableFoldersOfTheUsersPrivateGroup) {
  const std::string root = Src(".openclaw");
  WriteFile(root + "/workspace/MEMORY.md", "m", 0664);
  // chmod sets the bits exactly, whereas a mode given at creation is reduced by the umask of
  // whoever runs the test.
  ASSERT_EQ(::chmod(root.c_str(), 0775), 0);
  ASSERT_EQ(::chmod((root + "/workspace").c_str(), 0775), 0);
  auto m =
      SnapshotContextAuthenticated(base::Background(), {{"openclaw", {root}, {}, {}}}, Snap("g"));
  // The outcome depends on the account running the test. If its group is shared, others could
  // change the folders, and the root is refused outright instead of being listed as skipped.
  if (!platform::GroupIsUserPrivate(::getegid())) {
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Message().find("retain native root"), std::string::npos);
    return;
  }
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(Paths(m->Agents[0]),
            std::vector<std::string>{In("openclaw", ".openclaw", "workspace/MEMORY.md")});
  ExpectVerifies(Snap("g"));
}

}  // namespace
}  // namespace torvelin::nativebackup
