/*
 * Runs SetKey and UnsetKey on real files in temporary folders and compares the complete text
 * afterwards, so a change to a line that should have stayed put shows up too. The table tests give
 * each case a path of its own, collect the paths in a list, and hand that list to Python's tomllib
 * at the end as a second opinion on the syntax. The remaining tests cover what text alone cannot
 * show: permission bits, links, inodes, refused edits, and the cross-process lock, both contended
 * by two writers and held past the deadline.
 */
#include "internal/config/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/filelock/lock.h"
#include "internal/sharedfile/race_testing.h"
#include "testing/temp_dir.h"

namespace torvelin::config {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Differs from an empty Before, which stands for a file that exists with no bytes in it. The hex
// escape ends at 'm', since that is not a hexadecimal digit.
constexpr const char* kMissing = "\x01missing";  // marker: the file does not exist beforehand

// An independent TOML reader must accept every file we wrote.
void ExpectPythonReadsToml(const std::vector<std::string>& paths) {
  // The script catches each load failure and prints it, so a refused file leaves the exit status
  // at 0 and shows only in the output. That is why both are checked below: a non-zero status means
  // Python or the script itself did not run.
  std::string cmd =
      "/usr/bin/python3 -c 'import tomllib,sys\n"
      "for p in sys.argv[1:]:\n"
      "  try: tomllib.load(open(p,\"rb\"))\n"
      "  except Exception as e: print(p, e)'";
  // Each path is wrapped in single quotes for the shell, so a path must not contain one.
  for (const std::string& p : paths) cmd += " '" + p + "'";
  std::string out;
  EXPECT_EQ(testing::RunCommand(cmd + " 2>&1", &out), 0);
  EXPECT_EQ(out, "") << "tomllib refused some files";
}

// Lists one level only, hidden names included. The directory iterator gives no fixed order, so the
// names are sorted to be comparable with a literal list; ".locks" comes before "config.toml"
// because '.' sorts before letters.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SetKeyTest, RewritesOnlyTheKeyLine) {
  struct Case {
    std::string Name;
    std::string Before;
    std::string Key, Value;
    std::string After;
  };
  // quiet_period_extra begins with the name of the key being edited, so a bare prefix match would
  // not be enough. The "# limits" comment counts as part of [daemon], because a section runs up to
  // the next header.
  const std::string daemon =
      "# my settings\n"
      "[daemon]\n"
      "  quiet_period = \"500ms\"   # fast\n"
      "quiet_period_extra = 1\n"
      "\n"
      "# limits\n"
      "[limits]\n"
      "max_artifact_size_mb = 64\n";
  // "5s" starts like a number but 's' rules that out, so it is quoted; "2024-01-01" passes the
  // same character check and parses as a date. The three spaces before "# fast" become one because
  // Upsert rebuilds the gap. For a new key in the last section, splitting text that ends in a
  // newline yields a final empty line; the key is inserted after that, hence the blank line before
  // it and no newline at the end.
  const Case cases[] = {
      {"new file", kMissing, "retention.prune_keep_tail", "20",
       "[retention]\nprune_keep_tail = 20\n"},
      {"new file, duration quoted", kMissing, "retention.prune_keep_tail", "5s",
       "[retention]\nprune_keep_tail = \"5s\"\n"},
      {"new file, date bare", kMissing, "retention.prune_keep_tail", "2024-01-01",
       "[retention]\nprune_keep_tail = 2024-01-01\n"},
      {"empty file", "", "log.rotate_at", "midnight-utc", "[log]\nrotate_at = \"midnight-utc\"\n"},
      {"replace keeps indentation and comment", daemon, "daemon.quiet_period", "1s",
       "# my settings\n"
       "[daemon]\n"
       "  quiet_period = \"1s\" # fast\n"
       "quiet_period_extra = 1\n"
       "\n"
       "# limits\n"
       "[limits]\n"
       "max_artifact_size_mb = 64\n"},
      {"new key after the section's last line, blank and comment lines included", daemon,
       "daemon.guard_window", "2s",
       "# my settings\n"
       "[daemon]\n"
       "  quiet_period = \"500ms\"   # fast\n"
       "quiet_period_extra = 1\n"
       "\n"
       "# limits\n"
       "guard_window = \"2s\"\n"
       "[limits]\n"
       "max_artifact_size_mb = 64\n"},
      {"new key in the last section goes after the final empty line", daemon,
       "limits.max_session_file_mb", "-1",
       "# my settings\n"
       "[daemon]\n"
       "  quiet_period = \"500ms\"   # fast\n"
       "quiet_period_extra = 1\n"
       "\n"
       "# limits\n"
       "[limits]\n"
       "max_artifact_size_mb = 64\n"
       "\n"
       "max_session_file_mb = -1"},
      {"new section appended after a blank line", "[daemon]\nquiet_period = \"1s\"",
       "log.rotate_keep", "4", "[daemon]\nquiet_period = \"1s\"\n\n[log]\nrotate_keep = 4\n"},
      {"hash inside a double-quoted value is not a comment",
       "[bundle]\ndefault_filename = \"a#b \\\" # c\"\n", "bundle.default_filename", "x.tgz",
       "[bundle]\ndefault_filename = \"x.tgz\"\n"},
      {"hash inside a single-quoted value is not a comment",
       "[bundle]\ndefault_filename = 'a#b' # keep\n", "bundle.default_filename", "x.tgz",
       "[bundle]\ndefault_filename = \"x.tgz\" # keep\n"},
      {"dotted field", "[retention]\nsnapshot_after_events.tool = 50\n",
       "retention.snapshot_after_events.tool", "70",
       "[retention]\nsnapshot_after_events.tool = 70\n"},
      {"same field in another section is left alone",
       "[tray]\nrefresh_interval = \"5s\"\n[daemon]\nrefresh_interval = 1\n",
       "daemon.refresh_interval", "2",
       "[tray]\nrefresh_interval = \"5s\"\n[daemon]\nrefresh_interval = 2\n"},
  };
  TempDir root;
  std::vector<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A folder per case keeps the listing below limited to what this one edit left behind. The
    // count of finished cases serves as the folder name.
    std::string dir = root.Join(std::to_string(written.size()));
    std::string path = dir + "/config.toml";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.Before != kMissing) WriteFileOrDie(path, c.Before);
    base::Error err = SetKey(path, c.Key, c.Value);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFileOrDie(path), c.After);
    // No temporary file is left; the lock file stays in its folder.
    EXPECT_EQ(DirEntries(dir), (std::vector<std::string>{".locks", "config.toml"}));
    written.push_back(path);
  }
  ExpectPythonReadsToml(written);
}

TEST(SetKeyTest, EncodesValues) {
  struct Case {
    std::string Value, Written;
  };
  // A value stays bare only if it looks like a literal and a trial "v = ..." parses to exactly one
  // key. "1.2.3" has only number characters but fails the trial. "[1]\nx = [2]" begins and ends
  // with brackets and does parse, but into the two keys v and x, so it is quoted with its newline
  // escaped.
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"True", "\"True\""},
      {"-5", "-5"},
      {"+1_000", "+1_000"},
      {"0.5e-3", "0.5e-3"},
      {"  7  ", "7"},
      {"[1, 2]", "[1, 2]"},
      {"[\"pinned\", \"keep-forever\"]", "[\"pinned\", \"keep-forever\"]"},
      {"\"already quoted\"", "\"already quoted\""},
      {"'literal'", "'literal'"},
      {"hello world", "\"hello world\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"", "\"\""},
      {"all", "\"all\""},
      {"127.0.0.1:9090", "\"127.0.0.1:9090\""},
      // Texts that only look like TOML literals are written as strings, so that the file stays
      // readable: an array as `config show` prints it, a version number, a lone sign, quotes
      // that do not close where they seem to.
      {"[pinned, keep-forever]", "\"[pinned, keep-forever]\""},
      {"1.2.3", "\"1.2.3\""},
      {"-", "\"-\""},
      {"\"a\" \"b\"", "\"\\\"a\\\" \\\"b\\\"\""},
      {"[1]\nx = [2]", "\"[1]\\nx = [2]\""},
  };
  TempDir dir;
  std::vector<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    // Every value goes to a file that does not exist yet, so the expected text is just a header
    // and one line.
    std::string path = dir.Join(std::to_string(written.size()) + ".toml");
    ASSERT_FALSE(SetKey(path, "daemon.k", c.Value));
    EXPECT_EQ(ReadFileOrDie(path), "[daemon]\nk = " + c.Written + "\n");
    written.push_back(path);
  }
  ExpectPythonReadsToml(written);
}

// SetKey creates the parent folder before it splits the key, so the folder exists afterwards even
// though every edit was refused. UnsetKey splits the key first and creates nothing.
TEST(SetKeyTest, RefusesMalformedKeysAfterCreatingTheFolder) {
  TempDir dir;
  std::string path = dir.Join("a/b/config.toml");
  // These reach each way a split can fail: no dot at all, a dot at position 0, and a dot as the
  // last character. The empty key counts as having no dot.
  for (const char* key : {"nodot", ".field", "section.", ""}) {
    SCOPED_TRACE(key);
    base::Error err = SetKey(path, key, "1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), fmt::format("config: key must be <section>.<field>, got \"{}\"", key));
    err = UnsetKey(path, key);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), fmt::format("config: key must be <section>.<field>, got \"{}\"", key));
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(SetKeyTest, ReplacesTheFileAtomicallyKeepingModeAndLink) {
  TempDir dir;
  std::string real = dir.Join("dotfiles/config.toml");
  ASSERT_EQ(::mkdir(dir.Join("dotfiles").c_str(), 0700), 0);
  WriteFileOrDie(real, "[daemon]\nquiet_period = \"1s\"\n");
  // 0600 is chosen to differ from the 0644 given to new files, so a replacement that lost the old
  // mode would be noticed.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  std::string link = dir.Join("config.toml");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  ASSERT_FALSE(SetKey(link, "daemon.quiet_period", "2s"));
  struct stat st;
  // lstat examines the link itself; the stat further down follows it to the target.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOrDie(real), "[daemon]\nquiet_period = \"2s\"\n");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock is taken for the path as passed, the link, and only the write goes to the resolved
  // target. The target's folder therefore gains neither a lock folder nor a leftover temporary
  // file.
  EXPECT_EQ(DirEntries(dir.Join("dotfiles")), std::vector<std::string>{"config.toml"});

  ASSERT_FALSE(UnsetKey(link, "daemon.quiet_period"));
  EXPECT_EQ(ReadFileOrDie(real), "[daemon]\n");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SetKeyTest, ReadFailureLeavesNothingWritten) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  // A folder in the file's place makes the read fail with something other than "not exist", which
  // must not be treated as an empty file. SetKey meets the error under the lock, UnsetKey already
  // in its first read without it.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  base::Error err = SetKey(path, "daemon.quiet_period", "1s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "config: read " + path + ": read " + path + ": is a directory");
  err = UnsetKey(path, "daemon.quiet_period");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "config: read " + path + ": read " + path + ": is a directory");
}

// The line editor sees one line of a multi-line value; an edit that would cut such a value apart
// is refused instead of leaving a file the daemon cannot load.
TEST(SetKeyTest, RefusesAnEditThatWouldBreakAReadableFile) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  const std::string before =
      "[daemon]\nproject_scan_roots = [\n  \"/home/u/src\",\n]\nquiet_period = \"1s\"\n";
  WriteFileOrDie(path, before);
  // Only the line "project_scan_roots = [" would be replaced, leaving the path line and the
  // closing bracket behind as stray text. Removing the key strands the same two lines.
  base::Error err = SetKey(path, "daemon.project_scan_roots", "[\"/srv\"]");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("config: refusing to write " + path)) << err.Message();
  err = UnsetKey(path, "daemon.project_scan_roots");
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFileOrDie(path), before);

  // A file that was already unreadable is still edited as asked.
  WriteFileOrDie(path, "[daemon]\nquiet_period = \n");
  // The parse check applies only if the old text parsed, so a broken file can be repaired through
  // SetKey.
  ASSERT_FALSE(SetKey(path, "daemon.quiet_period", "1s"));
  EXPECT_EQ(ReadFileOrDie(path), "[daemon]\nquiet_period = \"1s\"\n");
}

TEST(UnsetKeyTest, RemovesTheFirstKeyLineOfTheSection) {
  struct Case {
    std::string Name, Before, Key, After;
  };
  // The comment on the removed line goes with it, while "# note" above stays. The second text has
  // no final newline, and none is added.
  const Case cases[] = {
      {"only the section's line",
       "[tray]\nrefresh_interval = \"5s\"\n[daemon]\n# note\nrefresh_interval = 1 # x\n"
       "refresh_interval_more = 2\n",
       "daemon.refresh_interval",
       "[tray]\nrefresh_interval = \"5s\"\n[daemon]\n# note\nrefresh_interval_more = 2\n"},
      {"dotted field", "[retention]\nsnapshot_after_time.tool = \"2d\"\nprune_keep_tail = 3",
       "retention.snapshot_after_time.tool", "[retention]\nprune_keep_tail = 3"},
  };
  TempDir dir;
  std::vector<std::string> written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = dir.Join(std::to_string(written.size()) + ".toml");
    WriteFileOrDie(path, c.Before);
    ASSERT_FALSE(UnsetKey(path, c.Key));
    EXPECT_EQ(ReadFileOrDie(path), c.After);
    written.push_back(path);
  }
  ExpectPythonReadsToml(written);
}

TEST(UnsetKeyTest, AbsentKeyOrFileWritesNothing) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  ASSERT_FALSE(UnsetKey(path, "daemon.quiet_period"));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // quiet_period exists here, but under [tray], so it must not count as the key of [daemon].
  const std::string before = "[tray]\nquiet_period = 1\n[daemon]\nguard_window = \"5s\"\n";
  WriteFileOrDie(path, before);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat st_before;
  ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
  ASSERT_FALSE(UnsetKey(path, "daemon.quiet_period"));
  struct stat st_after;
  ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
  // An atomic replacement puts a new file under the name, so an unchanged inode shows that no
  // rewrite took place, even one with identical bytes.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_mode, st_before.st_mode);
  EXPECT_EQ(ReadFileOrDie(path), before);
}

// Two commands edit disjoint keys of one file at the same time: every edit is in the file.
TEST(SetKeyTest, EditsFromTwoProcessesAreAllKept) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  WriteFileOrDie(path, "[parent]\ngone = 1\n[child]\ngone = 1\n");
  constexpr int kChanges = 60;
  std::string failures =
      sharedfile::testing::ChangeFromTwoProcesses(kChanges, [&](int side, int i) {
        const std::string section = side == 0 ? "parent" : "child";
        // Halfway through, each side also removes its own seeded key, so removals compete with the
        // other side's writes. An edit based on a stale read would drop a line the other process
        // had just added, or bring back a removed one.
        if (i == kChanges / 2) {
          if (base::Error err = UnsetKey(path, section + ".gone")) return err;
        }
        return SetKey(path, section + ".k" + std::to_string(i), std::to_string(i));
      });
  ASSERT_EQ(failures, "");
  const std::string text = ReadFileOrDie(path);
  for (const char* section : {"parent", "child"}) {
    const size_t at = text.find(std::string("[") + section + "]\n");
    ASSERT_NE(at, std::string::npos) << section;
    const size_t end = text.find("\n[", at + 1);
    // The body stops before the newline that precedes the next header, or runs to the end of the
    // text for the last section.
    const std::string body = text.substr(at, end == std::string::npos ? end : end - at);
    EXPECT_EQ(body.find("gone"), std::string::npos) << section;
    for (int i = 0; i < kChanges; ++i) {
      // The newlines on both sides make this a whole-line match: "k1 = 1" cannot be found inside
      // "k11 = 11". The body gets a newline appended below because its last line may lack one.
      const std::string line = "\nk" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      EXPECT_NE((body + "\n").find(line), std::string::npos) << section << " k" << i;
    }
  }
  ExpectPythonReadsToml({path});
}

TEST(SetKeyTest, EditsGiveUpWhenAnotherProcessNeverLetsGo) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  const std::string before = "[daemon]\nquiet_period = \"1s\"\n";
  WriteFileOrDie(path, before);
  sharedfile::testing::LockHolder holder(path);
  ASSERT_TRUE(holder.Holding());
  const auto deadline = std::chrono::milliseconds(30);
  // Both calls run, in this order, while the list is built, before the first check. The key is
  // present, so UnsetKey gets past its lock-free read and has to wait for the lock as well.
  for (base::Error err : {SetKey(path, "daemon.quiet_period", "2s", deadline),
                          UnsetKey(path, "daemon.quiet_period", deadline)}) {
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, filelock::ErrTimeout)) << err.Message();
  }
  EXPECT_EQ(ReadFileOrDie(path), before);
  // Removing an absent key needs no lock.
  EXPECT_FALSE(UnsetKey(path, "daemon.other", deadline));
}

}  // namespace
}  // namespace torvelin::config
