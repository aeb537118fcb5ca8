#include "internal/blobstore/blob_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/file.h"
#include "internal/privatefs/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::blobstore {
namespace {

using torvelin::testing::ReadFileOrDie;
using torvelin::testing::RunCommand;
using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;
using namespace std::chrono_literals;

const std::string kHashA(64, 'a');
const std::string kHashB = std::string(62, '0') + "b1";
const std::string kHashC = "c2" + std::string(62, '3');

// Creates a file (and its folders) at path with the given age relative to now.
void MakeFileAged(const std::string& path, const std::string& data, base::Time now,
                  base::Duration age) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileOrDie(path, data);
  base::Time t = now.Add(-age);
  struct timespec times[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> Hashes(const std::vector<PlanGCEntry>& plan) {
  std::vector<std::string> out;
  for (const PlanGCEntry& e : plan) out.push_back(e.Hash);
  return out;
}

TEST(BlobStorePath, TwoLevelLayoutForLongNamesFlatForShort) {
  Store s{"/store/blobs"};
  struct Case {
    std::string Hash, Want;
  } cases[] = {
      {kHashA, "/store/blobs/aa/aa/" + kHashA},
      {"abcd", "/store/blobs/ab/cd/abcd"},
      {"abc", "/store/blobs/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hash);
    EXPECT_EQ(s.Path(c.Hash), c.Want);
  }
}

TEST(BlobStoreOpen, ReadsExistingBlobAndReportsMissingOnesAsNotExist) {
  TempDir tmp;
  Store s{tmp.Join("blobs")};
  MakeFileAged(s.Path(kHashA), "attachment bytes", base::Time::Unix(2000000000, 0), 0s);

  auto file = s.Open(kHashA);
  ASSERT_TRUE(file) << file.error().Message();
  auto data = platform::ReadAll(*file);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "attachment bytes");
  EXPECT_FALSE(file->Close());

  auto missing = s.Open(kHashB);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_TRUE(missing.error().Message().starts_with("blobstore: open blob " + kHashB + ": "))
      << missing.error().Message();

  Store none{tmp.Join("no-blobs")};
  auto no_folder = none.Open(kHashA);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(base::Is(no_folder.error(), base::ErrNotExist)) << no_folder.error().Message();
}

// Only a regular file reached without a link is a blob: a link to a file outside the store, a
// folder on the way swapped for a link, a pipe (which would block a reader) and a folder are
// refused, and nothing outside is read. A blob the user owns that others may read is made
// private and read.
TEST(BlobStoreOpen, RefusesLinksPipesAndFoldersAndReadsNothingOutside) {
  TempDir tmp;
  const base::Time now = base::Time::Unix(2000000000, 0);
  Store s{tmp.Join("blobs")};
  MakeFileAged(tmp.Join("outside/secret"), "outside bytes", now, 0s);
  MakeFileAged(tmp.Join("outside/tree/" + kHashA), "outside bytes", now, 0s);
  std::filesystem::create_directories(tmp.Join("blobs/aa"));
  std::filesystem::create_directories(tmp.Join("blobs/c2/33"));
  std::filesystem::create_directories(tmp.Join("blobs/00/00"));
  ASSERT_EQ(::symlink(tmp.Join("outside/tree").c_str(), tmp.Join("blobs/aa/aa").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("outside/secret").c_str(), s.Path(kHashC).c_str()), 0);
  ASSERT_EQ(::mkfifo(s.Path(kHashB).c_str(), 0600), 0);
  // A writer keeps the pipe open, so that a reader that got past the open would block.
  int writer = ::open(s.Path(kHashB).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string folder = std::string(62, 'd') + "e1";
  std::filesystem::create_directories(s.Path(folder));

  for (const std::string& hash : {kHashA, kHashB, kHashC, folder}) {
    SCOPED_TRACE(hash);
    auto file = s.Open(hash);
    ASSERT_FALSE(file) << "opened " << file->Name();
    EXPECT_TRUE(file.error().Message().starts_with("blobstore: open blob " + hash + ": "))
        << file.error().Message();
    EXPECT_FALSE(base::Is(file.error(), base::ErrNotExist)) << file.error().Message();
  }
  ::close(writer);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("outside/secret")), "outside bytes");

  const std::string shared = "abcd";
  MakeFileAged(s.Path(shared), "shared bytes", now, 0s);
  ASSERT_EQ(::chmod(s.Path(shared).c_str(), 0644), 0);
  auto file = s.Open(shared);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*platform::ReadAll(*file), "shared bytes");
  struct stat st;
  ASSERT_EQ(::stat(s.Path(shared).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Texts that are not blob names never reach a file, even when a file sits where joining them
// would lead.
TEST(BlobStoreOpen, NonBlobNamesOpenAsMissing) {
  TempDir tmp;
  Store s{tmp.Join("store/blobs")};
  MakeFileAged(tmp.Join("store/secret"), "outside", base::Time::Unix(2000000000, 0), 0s);
  MakeFileAged(s.Path("ABCDEF"), "upper", base::Time::Unix(2000000000, 0), 0s);
  MakeFileAged(tmp.Join("store/blobs/ab.c"), "dotted", base::Time::Unix(2000000000, 0), 0s);
  for (const std::string hash : {"", "../secret", "..", ".", "ABCDEF", "ab.c", "aa/bb", "g0"}) {
    SCOPED_TRACE(hash);
    auto file = s.Open(hash);
    ASSERT_FALSE(file);
    EXPECT_TRUE(base::Is(file.error(), base::ErrNotExist)) << file.error().Message();
    EXPECT_EQ(file.error().Message(), "blobstore: open blob " + hash + ": file does not exist");
  }
}

TEST(BlobStoreGC, MissingRootIsAnEmptyPlan) {
  TempDir tmp;
  Store s{tmp.Join("blobs")};
  auto plan = s.PlanGC({}, base::Time::Unix(2000000000, 0));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_TRUE(plan->empty());
  GCResult r = s.GC({}, base::Time::Unix(2000000000, 0));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Removed, 0);
}

// The grace boundary, the live test by base name, stray files anywhere under the root, folders
// never planned, and the lexical walk order.
TEST(BlobStoreGC, PlansDeadFilesOlderThanCutoffInWalkOrder) {
  TempDir tmp;
  Store s{tmp.Join("blobs")};
  const base::Time now = base::Time::Unix(2000000000, 0);
  const base::Time cutoff = now.Add(-1h);
  MakeFileAged(s.Path(kHashC), "young", now, 59min);           // dead but inside the grace period
  MakeFileAged(s.Path(kHashB), "old", now, 61min);             // dead and old: planned
  MakeFileAged(s.Path(kHashA), "live", now, 48h);              // old but live
  MakeFileAged(s.Path("abc"), "short", now, 2h);               // flat name
  MakeFileAged(tmp.Join("blobs/zz/stray.tmp"), "x", now, 2h);  // any name, any place
  MakeFileAged(tmp.Join("blobs/aa/aa/notlive"), "y", now, 2h);
  std::filesystem::create_directories(tmp.Join("blobs/empty/dir"));  // mtime long before cutoff
  LiveSet live{{kHashA, true}, {"abc", false}};  // false does not make a hash live

  auto plan = s.PlanGC(live, cutoff);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(Hashes(*plan), (std::vector<std::string>{kHashB, "notlive", "abc", "stray.tmp"}));
  ASSERT_FALSE(plan->empty());
  EXPECT_EQ((*plan)[0].Path, s.Path(kHashB));
  EXPECT_EQ((*plan)[0].Bytes, 3);

  GCResult r = s.GC(live, cutoff);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 4);
  EXPECT_FALSE(std::filesystem::exists(s.Path(kHashB)));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("blobs/zz/stray.tmp")));
  EXPECT_TRUE(std::filesystem::exists(s.Path(kHashA)));
  EXPECT_TRUE(std::filesystem::exists(s.Path(kHashC)));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.Join("blobs/empty/dir")));

  // Once the grace period of the young file has passed, it goes too.
  r = s.GC(live, now.Add(2min));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 1);
  EXPECT_FALSE(std::filesystem::exists(s.Path(kHashC)));
}

// The blob folder itself is never collected: a Root that is a link (to the real folder) or a
// stray file is not walked and not removed, however old it is.
TEST(BlobStoreGC, RootThatIsNotADirectoryIsNeverRemoved) {
  TempDir tmp;
  const base::Time now = base::Time::Unix(2000000000, 0);
  MakeFileAged(tmp.Join("elsewhere/aa/aa/" + kHashA), "dead", now, 2h);
  struct Case {
    const char* Name;
    std::string Root;
  } cases[] = {{"link to the folder", tmp.Join("linked")}, {"plain file", tmp.Join("file")}};
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), cases[0].Root.c_str()), 0);
  MakeFileAged(cases[1].Root, "x", now, 2h);
  struct timespec old[2] = {{now.UnixSeconds() - 7200, 0}, {now.UnixSeconds() - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cases[0].Root.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Store s{c.Root};
    auto plan = s.PlanGC({}, now.Add(-1h));
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_TRUE(plan->empty()) << Hashes(*plan)[0];
    GCResult r = s.GC({}, now.Add(-1h));
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Removed, 0);
    struct stat st;
    EXPECT_EQ(::lstat(c.Root.c_str(), &st), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("elsewhere/aa/aa/" + kHashA)));
}

// Links and special nodes under the blob folder are never blobs: the walk neither follows nor
// plans them, so old dead files behind a linked folder or a linked blob stay where they are.
TEST(BlobStoreGC, NeverFollowsOrRemovesLinksAndSpecialNodes) {
  TempDir tmp;
  const base::Time now = base::Time::Unix(2000000000, 0);
  Store s{tmp.Join("blobs")};
  MakeFileAged(tmp.Join("outside/aa/" + kHashA), "outside", now, 2h);
  MakeFileAged(tmp.Join("outside/file"), "outside", now, 2h);
  MakeFileAged(s.Path(kHashB), "dead", now, 2h);
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("blobs/aa").c_str()), 0);
  std::filesystem::create_directories(tmp.Join("blobs/c2/33"));
  ASSERT_EQ(::symlink(tmp.Join("outside/file").c_str(), s.Path(kHashC).c_str()), 0);
  ASSERT_EQ(::mkfifo(tmp.Join("blobs/00/pipe").c_str(), 0600), 0);

  GCResult r = s.GC({}, now.Add(-1h));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Removed, 1);
  EXPECT_FALSE(std::filesystem::exists(s.Path(kHashB)));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("outside/aa/" + kHashA)));
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("outside/file")));
  EXPECT_TRUE(std::filesystem::is_symlink(s.Path(kHashC)));
  EXPECT_TRUE(std::filesystem::is_fifo(tmp.Join("blobs/00/pipe")));
}

// A folder swapped for a link between planning and removal: the removal does not go through the
// link, stops at that entry with the refusal, and leaves the file outside the store in place.
TEST(BlobStoreGC, FolderSwappedForALinkAfterPlanningTouchesNothingOutside) {
  TempDir tmp;
  const base::Time now = base::Time::Unix(2000000000, 0);
  Store s{tmp.Join("blobs")};
  MakeFileAged(s.Path(kHashB), "dead", now, 2h);  // 00/00/...: removed before the swap matters
  MakeFileAged(s.Path(kHashA), "dead", now, 2h);  // aa/aa/...
  auto plan = s.PlanGC({}, now.Add(-1h));
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(Hashes(*plan), (std::vector<std::string>{kHashB, kHashA}));

  MakeFileAged(tmp.Join("outside/aa/" + kHashA), "outside", now, 2h);
  std::filesystem::rename(tmp.Join("blobs/aa"), tmp.Join("moved"));
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), tmp.Join("blobs/aa").c_str()), 0);

  GCResult r = s.RemovePlanned(*plan);
  EXPECT_EQ(r.Removed, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(base::Is(r.Err, privatefs::ErrLinkOrNonDirectory)) << r.Err.Message();
  EXPECT_TRUE(r.Err.Message().starts_with("blobstore: gc remove " + kHashA + ": "))
      << r.Err.Message();
  EXPECT_EQ(ReadFileOrDie(tmp.Join("outside/aa/" + kHashA)), "outside");
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("moved/aa/" + kHashA)));
}

// ---- As an ordinary user ------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// Root may unlink anything, so the removal failure runs in a child as uid 65534: the middle blob
// sits in a folder owned by root, which the child may read but not change.
TEST(BlobStoreGCNonRoot, StopsAtFirstRemovalFailureWithCountSoFar) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string root = tmp.Join("blobs");
  const base::Time now = base::Time::Unix(1700000000, 0);
  Store s{root};
  for (const std::string& h : {kHashB, kHashA, kHashC}) MakeFileAged(s.Path(h), "x", now, 2h);
  for (const char* rel : {"", "/00", "/00/00", "/c2", "/c2/33"}) {
    ASSERT_EQ(::chown((root + rel).c_str(), kNobody, kNobody), 0);
  }
  for (const char* rel : {"", "/00", "/00/00", "/aa", "/aa/aa", "/c2", "/c2/33"}) {
    ASSERT_EQ(::chmod((root + rel).c_str(), 0755), 0);
  }
  std::string cmd = "TV_BLOBS_DIR='" + root +
                    "' setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" +
                    std::to_string(::getpid()) +
                    "/exe --gtest_filter=BlobStoreGCChild.* --gtest_also_run_disabled_tests 2>&1";
  std::string out;
  EXPECT_EQ(RunCommand(cmd, &out), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(s.Path(kHashB)));
  EXPECT_TRUE(std::filesystem::exists(s.Path(kHashA)));
  EXPECT_TRUE(std::filesystem::exists(s.Path(kHashC)));  // after the failure: not attempted
}

TEST(BlobStoreGCChild, DISABLED_Run) {
  const char* dir = std::getenv("TV_BLOBS_DIR");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(::geteuid(), 0u);
  Store s{dir};
  GCResult r = s.GC({}, base::Time::Unix(1700000000, 0));
  EXPECT_EQ(r.Removed, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(base::Is(r.Err, base::ErrPermission));
  EXPECT_EQ(r.Err.Message(),
            "blobstore: gc remove " + kHashA + ": remove aa/aa/" + kHashA + ": permission denied");
}

}  // namespace
}  // namespace torvelin::blobstore
