/*
 * Tests the cloud backup helpers at two levels. The first tests call the free functions directly
 * with tables of sizes, identifiers and JSON replies, comparing exact values and error messages.
 * The sweep tests build a manager over a temporary home, fill its staging or downloads folder, run
 * the sweep and then compare the names left on disk and the captured log entries. Changing an
 * error text or log message therefore breaks these tests even when the behaviour stays the same.
 */
#include "internal/nativemanager/cloud.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/nativemanager/manager.h"
#include "internal/nativemanager/test_util.h"

namespace torvelin::nativemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the sorted entry names, so comparisons do not depend on directory order. symlink_status
// looks at the path itself, and a missing folder yields an empty list instead of an exception.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The rows sit on the edges of the formula. 1200 blocks give 600 + 1200 = 1800 s, exactly the
// minimum, and 1201 give the first larger value. One byte past 4000 blocks starts another block,
// hence 4601. The upload limit is 10240 blocks, or 10840 s, and from 13800 blocks the result stays
// at 14400.
TEST(CloudTransferTimeout, GrowsOneSecondPerBlockBetweenHalfAnHourAndFourHours) {
  constexpr std::int64_t kBlock = 524288;
  const struct {
    std::int64_t Size;
    std::int64_t Seconds;
  } cases[] = {
      {-5, 1800},
      {0, 1800},
      {1, 1800},
      {1200 * kBlock, 1800},
      {1201 * kBlock, 1801},
      {4000 * kBlock, 4600},
      {4000 * kBlock + 1, 4601},
      {kCloudSingleUploadLimit, 10840},
      {13799 * kBlock, 14399},
      {13800 * kBlock - 1, 14400},
      {13800 * kBlock, 14400},
      {std::int64_t{1} << 50, 14400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    EXPECT_EQ(CloudTransferTimeout(c.Size), std::chrono::seconds(c.Seconds));
  }
}

// The NUL case is built with an explicit length of 3, since a plain literal would end at the NUL
// and leave the valid id "a". The 256-byte id is one over the limit, and its 255-byte partner
// below must pass.
TEST(CloudBackupID, RefusesWhatCouldChangeTheCommandOrTheFileName) {
  for (std::string bad :
       {std::string(), std::string("-x"), std::string("--status"), std::string("a/b"),
        std::string(".."), std::string("."), std::string("a\0b", 3), std::string("a\nb"),
        std::string("a\x7f"), std::string(256, 'a')}) {
    SCOPED_TRACE(bad);
    base::Error err = ValidateCloudBackupID(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid cloud backup id " + base::Quote(bad));
  }
  for (std::string good : {std::string("manual-2026-01-01T00-00-00Z"), std::string(255, 'a'),
                           std::string("a-b_c.d e")}) {
    EXPECT_FALSE(ValidateCloudBackupID(good)) << good;
  }
  // The plug-in's own replies go through the same rule.
  auto list = DecodeCloudBackupList(R"([{"id":"ok-1"},{"id":"--status"}])");
  // One bad id fails the whole list, although the entry before it is valid.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "invalid cloud backup id \"--status\"");
}

// The first record claims another location, which must be overwritten, and spells "Kind" with a
// capital, which must still match. The second carries nothing but an id and must come back marked
// encrypted.
TEST(CloudReplies, DecodeOneValueAndMarkTheListAsCloud) {
  auto list = DecodeCloudBackupList(
      R"([{"id":"b","encryptedBytes":7,"location":"elsewhere","Kind":"manual"},{"id":"a"}])");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "b");  // the plug-in's order
  EXPECT_EQ((*list)[0].Kind, "manual");
  EXPECT_EQ((*list)[0].Location, "cloud");
  EXPECT_TRUE((*list)[1].Encrypted);
  // Text before the object, text after it, an empty reply and an array in place of an object are
  // each refused.
  for (std::string_view bad : {R"(noise {"id":"a"})", R"({"id":"a"} trailing)", "", "[]"}) {
    EXPECT_FALSE(DecodeCloudBackupInfo(bad)) << bad;
  }
}

// Some rows break two rules at once to pin the order. With 10, 11 and 12 both sizes disagree with
// the file, and the preflight one is reported. With a reported size of 200 the limit error wins
// over the mismatch. The zeros in the first row count as unknown and pass.
TEST(CloudDownloadSizes, ChecksInTheirOrder) {
  constexpr std::int64_t kMax = 100;
  const struct {
    std::int64_t Actual, Expected, Reported;
    std::string Want;
  } cases[] = {
      {10, 0, 0, ""},
      {10, 10, 10, ""},
      {0, 0, 0, "cloud backup download: encrypted output is empty"},
      {101, 0, 0,
       "cloud backup exceeds single-upload limit: downloaded encrypted backup is 101 bytes; "
       "maximum is 100 bytes"},
      {10, 11, 12, "cloud backup download: preflight encrypted size mismatch: metadata=11 file=10"},
      {10, 0, 12, "cloud backup download: reported encrypted size mismatch: metadata=12 file=10"},
      {10, -1, 0, "cloud backup download: invalid preflight encrypted size -1"},
      {10, 0, 200,
       "cloud backup exceeds single-upload limit: reported encrypted backup is 200 bytes; maximum "
       "is 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    base::Error err = ValidateCloudBackupDownloadSizes(c.Actual, c.Expected, c.Reported, kMax);
    EXPECT_EQ(err ? err.Message() : "", c.Want);
    // Callers can recognise the limit by error identity, so the rows that mention it are checked
    // for that as well as for their text.
    if (c.Want.find("limit") != std::string::npos) {
      EXPECT_TRUE(base::Is(err, ErrCloudSingleUploadLimit));
    }
  }
}

// The two "b" entries carry the same size and are still refused, because a repeated id is an error
// in itself. An absent id gives 0, meaning unknown, and a maximum of 6 against 7 bytes trips the
// limit.
TEST(CloudDownloadPreflight, DuplicatesAndLimits) {
  std::vector<BackupInfo> list(3);
  list[0].ID = "a";
  list[0].EncryptedBytes = 7;
  list[1].ID = "b";
  list[2].ID = "b";
  EXPECT_EQ(CloudBackupDownloadPreflightSize(list, "a").value(), 7);
  EXPECT_EQ(CloudBackupDownloadPreflightSize(list, "missing").value(), 0);
  EXPECT_EQ(CloudBackupDownloadPreflightSize(list, "b").error().Message(),
            "cloud backup download: duplicate backup id \"b\"");
  auto over = CloudBackupDownloadPreflightSize(list, "a", 6);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrCloudSingleUploadLimit));
}

// Five entries must go: the folder named like a snapshot, the archive, the metadata file, the
// archive temporary and the link. "manual-file" stays because a regular file is matched by its
// suffix or temporary prefix, not by a snapshot-like start.
TEST(CloudStagingSweep, RemovesStagedSnapshotsAndArchivesOnly) {
  testutil::Home home;
  auto m = home.NewManager();
  const std::string staging = m->CloudStagingDir();
  for (const char* dir : {"manual-2026-01-01T00-00-00Z", "unrelated-dir"}) {
    fs::create_directories(staging + "/" + dir + "/x");
  }
  for (const char* file :
       {"a.trvbk", "a.metadata.json", ".torvelin-cloud-archive-1", "notes.txt", "manual-file"}) {
    testutil::WriteFile(staging + "/" + file, "x");
  }
  // The link points nowhere, so it is found and removed only if the sweep looks at the link itself
  // and not at its target.
  fs::create_symlink("/nonexistent", staging + "/link.trvbk");
  base::CapturingLogger log;
  m->SweepCloudStaging(&log);
  EXPECT_EQ(Names(staging),
            (std::vector<std::string>{"manual-file", "notes.txt", "unrelated-dir"}));
  // A sweep with work to do logs twice, once before removing and once after.
  ASSERT_EQ(log.Entries().size(), 2u);
  EXPECT_EQ(log.Entries()[1].Msg, "cloud-staging sweep: reclaimed orphaned staged backups");
  // Nothing left to do: nothing logged; no folder at all: the same.
  m->SweepCloudStaging(&log);
  fs::remove_all(staging);
  m->SweepCloudStaging(&log);
  EXPECT_EQ(log.Entries().size(), 2u);
}

// The downloads sweep logs only its result, so one entry is expected here where the staging sweep
// gives two.
TEST(CloudDownloadsSweep, EmptiesTheFolderAndRefusesALink) {
  testutil::Home home;
  auto m = home.NewManager();
  const std::string downloads = m->CloudDownloadsDir();
  fs::create_directories(downloads + "/id-restore-1/deep");
  testutil::WriteFile(downloads + "/id-1.trvbk", "x");
  base::CapturingLogger log;
  m->SweepCloudDownloads(&log);
  EXPECT_TRUE(Names(downloads).empty());
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].Msg, "cloud-download sweep: reclaimed orphaned restore data");
  m->SweepCloudDownloads(&log);
  EXPECT_EQ(log.Entries().size(), 1u);

  fs::remove_all(downloads);
  const std::string elsewhere = home.Root("elsewhere");
  testutil::WriteFile(elsewhere + "/keep", "x");
  // The downloads folder is now a link to a real folder with a file in it. A sweep that followed
  // the link would delete that file.
  fs::create_directory_symlink(elsewhere, downloads);
  // The Locked method does not take this mutex itself, so the test holds it, as
  // SweepCloudDownloads does.
  base::MutexLock cloud(m->CloudMu());
  EXPECT_EQ(m->SweepCloudDownloadsLocked().Err.Message(),
            "cloud download cleanup: root is not a real directory");
  EXPECT_EQ(EnsureCloudDownloadsRoot(downloads).Message(),
            "cloud download: staging root is not a real directory");
  // The file behind the link survived, which shows that the refusal came before any removal.
  EXPECT_EQ(Names(elsewhere), std::vector<std::string>{"keep"});
}

}  // namespace
}  // namespace torvelin::nativemanager
