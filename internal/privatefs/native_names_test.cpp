// Names in the agents' own folders are Linux names: a native root lists, reads and writes them,
// while a store root and the bundle archive rule keep refusing the Windows-unsafe ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "internal/privatefs/root.h"
#include "internal/privatefs/test_util.h"
#include "internal/safepath/safepath.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::privatefs {
namespace {

using testutil::MakeDir;
using testutil::MakeFile;

// Ordinary Linux names that the store's cross-device rules refuse.
std::vector<std::string> NativeOnlyNames() {
  return {"aux",
          "con.md",
          "v1.",
          "a:b",
          "notes:2026-05-29",
          "x ",
          std::string(254, 'n') + "."};  // 255 bytes, the longest Linux name
}

TEST(NativeNamesTest, ListedAndReadThroughANativeRootRefusedByAStoreRoot) {
  torvelin::testing::TempDir tmp;
  const std::string dir = tmp.Join("agent");
  MakeDir(dir, 0755);
  MakeDir(dir + "/v2.", 0755);  // a folder with a trailing dot, too
  for (const std::string& name : NativeOnlyNames()) {
    MakeFile(dir + "/" + name, "top " + name, 0644);
    MakeFile(dir + "/v2./" + name, "sub " + name, 0644);
  }

  auto native = OpenNativeRoot(dir, DirPolicy{kDirIntegrity});
  ASSERT_TRUE(native) << native.error().Message();
  auto store = OpenRoot(dir, DirPolicy{kDirIntegrity});
  ASSERT_TRUE(store) << store.error().Message();

  for (const std::string& folder : {std::string("."), std::string("v2.")}) {
    platform::DirListing listing = native->ReadDir(folder);
    ASSERT_FALSE(listing.Err) << folder << ": " << listing.Err.Message();
    std::vector<std::string> names;
    for (const auto& e : listing.Entries) names.push_back(e.Name);
    for (const std::string& name : NativeOnlyNames()) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << folder << "/" << name;
    }
  }
  EXPECT_TRUE(base::Is(store->ReadDir("v2.").Err, securewire::ErrUnsafeIdentifier));

  for (const std::string& name : NativeOnlyNames()) {
    SCOPED_TRACE(name);
    for (const std::string& rel : {name, "v2./" + name}) {
      auto f = native->OpenReadRegularIntegrity(rel);
      ASSERT_TRUE(f) << f.error().Message();
      auto data = platform::ReadAll(*f);
      ASSERT_TRUE(data) << data.error().Message();
      EXPECT_EQ(*data, (rel == name ? "top " : "sub ") + name);

      auto refused = store->OpenReadRegularIntegrity(rel);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Message().starts_with("privatefs: unsafe path component: "))
          << refused.error().Message();
    }
    // The same names stay refused as bundle member names; native backups' archives, unpacked only
    // on this device, carry them.
    EXPECT_TRUE(safepath::ValidateArchiveName(name));
    EXPECT_FALSE(safepath::ValidateNativeArchiveName("dir/" + name));
  }

  // A native root also writes such names, and still refuses what would leave the folder.
  ASSERT_FALSE(native->WriteFile("v2./new:1", "n", FilePolicy{}));
  EXPECT_EQ(testutil::ModeOf(dir + "/v2./new:1") & 0777, 0600u);
  for (const std::string& bad : {std::string(".."), std::string("../x"), std::string("a/../b"),
                                 std::string(256, 'n'), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(native->OpenReadRegularIntegrity(bad));
  }
}

}  // namespace
}  // namespace torvelin::privatefs
