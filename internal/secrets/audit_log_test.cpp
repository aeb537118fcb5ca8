/*
 * Runs the audit log's append, rotate and maintain calls on real files in a temporary folder and
 * checks what is left there. The fixture pins the live log's modification time, so the name of a
 * correct archive can be worked out in advance from its content. Archives are made and unpacked
 * with the gzip, zcat and sha256sum commands, which keeps the expected results independent of the
 * code under test. The time is passed in as a value, so ages and record stamps don't depend on the
 * machine's clock.
 */
#include "internal/secrets/audit_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/hash.h"
#include "internal/base/json_record.h"
#include "testing/temp_dir.h"

namespace torvelin::secrets {
namespace {

using ::testing::HasSubstr;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// 2026-03-04T05:06:07.000000089Z
constexpr std::int64_t kLiveMtimeNs = 1772600767000000089LL;

class AuditLogTest : public ::testing::Test {
 protected:
  // Just the log folder is created, with mode 0700 set explicitly so that the umask has no say.
  // The store root itself is not needed, because the log lives beside it under the same parent.
  AuditLogTest() : root_(tmp_.Join("data/secrets")), dir_(tmp_.Join("data/logs")) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }

  std::string L(const std::string& name) const { return dir_ + "/" + name; }
  // Splits nanoseconds into the seconds and remainder that utimensat wants: 1772600767000000089
  // becomes 1772600767 s and 89 ns. A link is stamped itself, not its target.
  static void SetMtime(const std::string& path, std::int64_t ns) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static std::int64_t Mtime(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }
  void WriteLive(const std::string& data) {
    WriteFileOrDie(L("secrets-audit.jsonl"), data);
    SetMtime(L("secrets-audit.jsonl"), kLiveMtimeNs);
  }
  // Sorted, because directory order is unspecified. The prefix decides what is seen:
  // "secrets-audit" takes in the live log, "secrets-audit-" leaves it out, and ".secrets-audit-"
  // finds temporary files but not ".secrets-audit.lock".
  std::vector<std::string> Names(const char* prefix) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stamp is kLiveMtimeNs written out by hand, so the two must change together.
  static std::string ArchiveNameFor(const std::string& content) {
    return "secrets-audit-20260304T050607.000000089Z-" + base::Sha256Hex(content) + ".jsonl.gz";
  }
  // gzip -c of content into the log folder under name.
  void Gzip(const std::string& content, const std::string& name) {
    // The plain copy stays outside the log folder, where neither the code under test nor Names can
    // come across it.
    WriteFileOrDie(tmp_.Join("plain"), content);
    ASSERT_EQ(RunCommand("gzip -c '" + tmp_.Join("plain") + "' > '" + L(name) + "'"), 0);
  }
  base::Error Append(base::Time now = base::Time::Unix(1772600800, 0)) {
    return AppendAuditRecord(root_, "write", "per-artifact", "a/b", true, now);
  }
  // The fields repeat what Append passes, and the added byte is the newline. If Append's arguments
  // change, these must follow or the threshold test computes the wrong sizes.
  static size_t RecordLineSize(base::Time now) {
    SecretAuditEntry e{base::FormatRFC3339Nano(now), "write", "per-artifact", "a/b", "ok"};
    return base::EncodeJson(e).value().size() + 1;
  }

  // Declared first because the initializers of root_ and dir_ call Join on it, and members are
  // built in declaration order.
  TempDir tmp_;
  std::string root_;
  std::string dir_;
};

// The log is already at the limit, so the append must archive it first and then write its own
// record to the emptied file.
TEST_F(AuditLogTest, RotationArchivesTheLiveLogUnderItsDigest) {
  const std::string content(kAuditRotateBytes, 'x');
  WriteLive(content);
  struct stat before;
  ASSERT_EQ(::lstat(L("secrets-audit.jsonl").c_str(), &before), 0);
  ASSERT_FALSE(Append());

  auto archives = Names("secrets-audit-");
  ASSERT_EQ(archives.size(), 1u);
  const std::string archive = ArchiveNameFor(content);
  EXPECT_EQ(archives[0], archive);
  // zcat of the archive hashes to the digest in its name.
  std::string digest;
  ASSERT_EQ(RunCommand("zcat '" + L(archive) + "' | sha256sum | cut -c1-64", &digest), 0);
  EXPECT_EQ(digest, base::Sha256Hex(content) + "\n");
  EXPECT_EQ(Mtime(L(archive)), kLiveMtimeNs);
  struct stat arch;
  ASSERT_EQ(::lstat(L(archive).c_str(), &arch), 0);
  EXPECT_EQ(arch.st_mode & 0777, 0600u);

  // The live log kept its identity and holds only the new record.
  struct stat after;
  ASSERT_EQ(::lstat(L("secrets-audit.jsonl").c_str(), &after), 0);
  // An unchanged inode shows that the log was truncated in place and not replaced by a new file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFileOrDie(L("secrets-audit.jsonl")),
            R"({"at":"2026-03-04T05:06:40Z","op":"write","scope":"per-artifact","ref":"a/b",)"
            R"("result":"ok"})"
            "\n");
}

// The record here takes 92 bytes with its newline. A live log of 8388516 bytes ends at exactly
// 8388608 and stays, while 8388517 would end one byte over and is rotated first.
TEST_F(AuditLogTest, RotationThresholdCountsTheNewLine) {
  const base::Time now = base::Time::Unix(1772600800, 0);
  const auto line = static_cast<std::int64_t>(RecordLineSize(now));
  struct Case {
    std::int64_t LiveSize;
    bool Rotated;
  };
  for (const Case& c : {Case{kAuditRotateBytes - line, false},
                        Case{kAuditRotateBytes - line + 1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.LiveSize);
    // Clears the live log and any archive of the previous case, which would otherwise be counted
    // again.
    for (const auto& n : Names("secrets-audit")) std::filesystem::remove(L(n));
    WriteLive(std::string(c.LiveSize, 'y'));
    ASSERT_FALSE(Append(now));
    EXPECT_EQ(Names("secrets-audit-").size(), c.Rotated ? 1u : 0u);
  }
  // An empty live log is never rotated, not even by hand.
  WriteLive("");
  ASSERT_FALSE(RotateAuditLog(dir_));
  EXPECT_TRUE(Names("secrets-audit-").empty());
}

// A second rotation of the same content and time arrives at the same archive name. It may truncate
// the live log if that archive holds the same bytes, and must stop if it does not.
TEST_F(AuditLogTest, InterruptedRotationIsCompletedOrRefused) {
  // Large and very compressible, so that the archive's last bytes expand to much more output.
  const std::string content = std::string(3 << 20, 'x') + "line one\nline two\n";
  // An earlier rotation placed the archive and stopped before truncating.
  WriteLive(content);
  Gzip(content, ArchiveNameFor(content));
  ASSERT_FALSE(RotateAuditLog(dir_));
  EXPECT_EQ(ReadFileOrDie(L("secrets-audit.jsonl")), "");
  EXPECT_EQ(Names("secrets-audit-"), std::vector<std::string>{ArchiveNameFor(content)});
  EXPECT_TRUE(Names(".secrets-audit-").empty());

  // A same-named archive with other content fails the rotation and leaves the live log alone.
  WriteLive(content);
  Gzip("something else\n", ArchiveNameFor(content));
  auto err = RotateAuditLog(dir_);
  EXPECT_TRUE(base::Is(err, ErrAuditArchiveMismatch)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("secrets: validate existing audit archive: "));
  EXPECT_EQ(ReadFileOrDie(L("secrets-audit.jsonl")), content);
  EXPECT_TRUE(Names(".secrets-audit-").empty());
}

// Age is judged by modification time: both names carry a January stamp more than 30 days before
// now, yet one archive survives. A file dated exactly at the cutoff goes, and one dated a second
// later stays. The content "x" is no gzip data, so pruning can't depend on unpacking.
TEST_F(AuditLogTest, PruningRemovesOldArchivesAndLeftovers) {
  const base::Time now = base::Time::Unix(1772600800, 500);
  const std::int64_t cutoff = now.UnixNanos() - kAuditArchiveMaxAge * 1000000000LL;
  const std::string old_name =
      "secrets-audit-20260101T000000.000000000Z-" + std::string(64, 'a') + ".jsonl.gz";
  const std::string young_name =
      "secrets-audit-20260101T000001.000000000Z-" + std::string(64, 'b') + ".jsonl.gz";
  WriteFileOrDie(L(old_name), "x");
  WriteFileOrDie(L(young_name), "x");
  WriteFileOrDie(L(".secrets-audit-12345.jsonl.gz.tmp"), "partial");
  WriteFileOrDie(L("unrelated.gz"), "x");
  SetMtime(L(old_name), cutoff);
  SetMtime(L(young_name), cutoff + 1000000000);
  ASSERT_FALSE(Append(now));
  EXPECT_EQ(Names("secrets-audit"), (std::vector<std::string>{young_name, "secrets-audit.jsonl"}));
  EXPECT_TRUE(Names(".secrets-audit-").empty());
  EXPECT_EQ(Names("unrelated").size(), 1u);

  // An entry named like an archive that is a folder stops every pruning, so appends fail.
  std::filesystem::create_directory(L(old_name));
  auto err = Append(now);
  EXPECT_THAT(err.Message(), HasSubstr("secrets: unsafe non-regular audit path: " + old_name));
}

TEST_F(AuditLogTest, UnsafeLiveLogIsRefused) {
  WriteFileOrDie(tmp_.Join("target"), "");
  ASSERT_EQ(::symlink(tmp_.Join("target").c_str(), L("secrets-audit.jsonl").c_str()), 0);
  // An Error converts to true when it holds a failure, so this expects the append to be refused.
  // The next line proves that nothing was written through the link.
  EXPECT_TRUE(Append());
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("target")), "");
  auto err = MaintainAuditLogAt(root_, base::Time::Unix(1772600800, 0));
  EXPECT_EQ(err.Message(), "secrets: unsafe non-regular audit path: secrets-audit.jsonl");
}

TEST_F(AuditLogTest, MaintenanceRemovesArchivesThatAreStillTheLiveLogsStart) {
  const std::string live = "first record\nsecond record\nthird record\n";
  WriteLive(live);
  // Thirteen bytes are "first record" and its newline, so the archive holds exactly the first line
  // of the live log.
  const std::string prefix = live.substr(0, 13);
  const std::string redundant = ArchiveNameFor(prefix);
  Gzip(prefix, redundant);
  // Same length, wrong digest in the name.
  const std::string wrong =
      "secrets-audit-20260304T050607.000000089Z-" + std::string(64, 'c') + ".jsonl.gz";
  Gzip(prefix, wrong);
  // Longer than the live log.
  const std::string longer = ArchiveNameFor(live + "more");
  Gzip(live + "more", longer);
  SetMtime(L(longer), kLiveMtimeNs);

  ASSERT_FALSE(MaintainAuditLogAt(root_, base::Time::Unix(1772600800, 0)));
  // Names sorts by digest here since the stamps are equal. The order holds because the digest of
  // the longer content sorts before "ccc", so changing that text may swap the two.
  EXPECT_EQ(Names("secrets-audit-"), (std::vector<std::string>{longer, wrong}));
  EXPECT_EQ(ReadFileOrDie(L("secrets-audit.jsonl")), live);
}

// Maintenance has no new line to add, so the size alone counts: 8388607 bytes stay and 8388608
// rotate. The live log is then empty, as no record follows.
TEST_F(AuditLogTest, MaintenanceRotatesAFullLogOnly) {
  WriteLive(std::string(kAuditRotateBytes - 1, 'z'));
  ASSERT_FALSE(MaintainAuditLogAt(root_, base::Time::Unix(1772600800, 0)));
  EXPECT_TRUE(Names("secrets-audit-2").empty());
  WriteLive(std::string(kAuditRotateBytes, 'z'));
  ASSERT_FALSE(MaintainAuditLogAt(root_, base::Time::Unix(1772600800, 0)));
  EXPECT_EQ(Names("secrets-audit-2").size(), 1u);
  EXPECT_EQ(ReadFileOrDie(L("secrets-audit.jsonl")), "");
}

}  // namespace
}  // namespace torvelin::secrets
