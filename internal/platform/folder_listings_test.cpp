/*
 * Checks that a folder listing is reused while the folder stands still and dropped as soon as its
 * entries change. One FolderListings object lives through the whole test, so each walk starts from
 * what the walk before it kept. The modification time is put back an hour after every change,
 * which makes the folder count as settled and leaves only the change time or the inode to give the
 * change away.
 */
#include "internal/platform/folder_listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace torvelin::platform {
namespace {

using torvelin::testing::TempDir;
using torvelin::testing::WriteFileOrDie;

// A null listing gives an empty vector; no expected list here is empty, so a failed listing shows
// as a mismatch.
std::vector<std::string> Names(const FolderListings::Entries& entries) {
  std::vector<std::string> out;
  if (entries) {
    for (const DirEntry& e : *entries) out.push_back(e.Name);
  }
  return out;
}

// A folder still for an hour (its modification time put back) is listed once and then served
// from the listing while nothing changes; every change of its entries shows at the next walk,
// although the folder's modification time is put back to the same value each time.
TEST(FolderListingsTest, AKeptListingShowsEveryChangeOfTheFolder) {
  TempDir tmp;
  const std::string dir = tmp.Join("day");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFileOrDie(dir + "/a", "a");
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  auto settle = [&](const std::string& path) {
    const timespec times[2] = {hour_ago, hour_ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  settle(dir);
  FolderListings listings;
  auto walk = [&] {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    FolderListings::Entries entries = listings.List(fd, dir);
    ::close(fd);
    // List looks only among the listings of the walk before, so without this call the next walk
    // would read the folder again.
    listings.EndWalk();
    return entries;
  };
  const FolderListings::Entries first = walk();
  EXPECT_EQ(Names(first), std::vector<std::string>{"a"});
  // This compares the shared pointers, not the names: a second reading of the folder would give an
  // equal list at another address.
  EXPECT_EQ(walk(), first) << "an unchanged, settled folder is not listed again";

  struct Case {
    const char* What;
    std::function<void()> Change;
    std::vector<std::string> Now;
  };
  const Case cases[] = {
      {"a file added", [&] { WriteFileOrDie(dir + "/b", "b"); }, {"a", "b"}},
      {"a file renamed",
       [&] { ASSERT_EQ(std::rename((dir + "/b").c_str(), (dir + "/c").c_str()), 0); },
       {"a", "c"}},
      {"a file removed", [&] { ASSERT_EQ(::unlink((dir + "/c").c_str()), 0); }, {"a"}},
      {"a folder made in it",
       [&] { ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0); },
       {"a", "d"}},
      {"the folder replaced by another with the same time",
       [&] {
         const std::string other = tmp.Join("other");
         ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
         WriteFileOrDie(other + "/e", "e");
         settle(other);
         // The old folder is moved aside, not removed: its inode stays in use, so the new folder
         // must have a different one.
         ASSERT_EQ(std::rename(dir.c_str(), tmp.Join("old").c_str()), 0);
         ASSERT_EQ(std::rename(other.c_str(), dir.c_str()), 0);
       },
       {"e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Change();
    settle(dir);
    EXPECT_EQ(Names(walk()), c.Now);
    // The second walk is served from the listing the first one stored, which shows that the stale
    // entry was replaced and not just bypassed.
    EXPECT_EQ(Names(walk()), c.Now);
  }
}

}  // namespace
}  // namespace torvelin::platform
