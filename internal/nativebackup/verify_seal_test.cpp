/*
 * Checks that the seal from one full verification lets a later verification skip reading the
 * snapshot's files, and that a change on disk brings the full reading back. Sealed builds a
 * snapshot with one large file and gets its seal by verifying once with an empty one. The tests
 * pass that seal back through Verify and tell the short path from the full one by how many bytes
 * the process read meanwhile. The counter comes from /proc, so the measurements need Linux.
 */
#include "internal/nativebackup/verify_seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/nativebackup/manifest_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"

namespace torvelin::nativebackup {
namespace {

namespace fs = std::filesystem;

// Bytes this process has read through read calls so far.
std::int64_t BytesRead() {
  // rchar counts bytes returned by read calls even when the page cache supplies them, so a file
  // read twice counts twice. Without the entry the result is -1 both before and after a call, and
  // the difference of 0 fails the lower bounds below.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// 1 MiB, sixteen times the 64 KiB allowed for a sealed run, so manifest and key reads cannot blur
// the two paths.
constexpr size_t kBig = 1 << 20;

// Data must stay declared before S, whose initializer calls Data.Backups().
struct Sealed {
  testutil::DataDir Data;
  testutil::SnapshotBuilder S{Data.Backups(), "pre-sync-codex-x"};
  std::string Seal;

  Sealed() {
    S.AddFile("codex", "/home/u/.codex", "sessions/big.jsonl", std::string(kBig, 'r'));
    S.AddFile("codex", "/home/u/.codex", "AGENTS.md", "agents");
    S.Seal();
    std::string renewed;
    // An empty seal asks for the full verification, which puts the new seal in renewed. EXPECT is
    // used because ASSERT cannot return from a constructor.
    auto first = VerifyAuthenticatedSnapshotSealed(base::Background(), S.Dir(), Data.KeyPath(), "",
                                                   &renewed);
    EXPECT_TRUE(first) << first.error().Message();
    Seal = renewed;
  }
  std::string P(const std::string& rel) const { return S.Dir() + "/codex/home/u/.codex/" + rel; }
  // The verification under seal and the bytes it read.
  std::pair<base::Result<Manifest>, std::int64_t> Verify(const std::string& seal,
                                                         std::string* renewed) {
    const std::int64_t before = BytesRead();
    auto out = VerifyAuthenticatedSnapshotSealed(base::Background(), S.Dir(), Data.KeyPath(), seal,
                                                 renewed);
    return {std::move(out), BytesRead() - before};
  }
};

TEST(VerificationSeal, AnUnchangedSnapshotIsTrustedWithoutReadingItsFiles) {
  Sealed f;
  ASSERT_EQ(f.Seal.size(), 64u);
  auto key = LoadManifestKey(f.Data.KeyPath(), false);
  ASSERT_TRUE(key);
  EXPECT_EQ(*SnapshotSeal(base::Background(), f.S.Dir(), f.S.GetManifest(), *key), f.Seal);

  // Starting from a non-empty value shows that a matching seal clears the output instead of
  // leaving it untouched.
  std::string renewed = "stale";
  auto [trusted, read] = f.Verify(f.Seal, &renewed);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(*trusted, f.S.GetManifest());
  EXPECT_LT(read, 64 << 10);
  EXPECT_TRUE(renewed.empty());

  // Without a seal, or with the seal of an identical copy, every file is read again and the
  // verification hands back the seal to keep.
  const std::string copy = f.Data.Backups() + "/pre-sync-codex-copy";
  fs::copy(f.S.Dir(), copy, fs::copy_options::recursive);
  for (const std::string& seal : {std::string(), std::string(64, '0')}) {
    auto [full, full_read] = f.Verify(seal, &renewed);
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_GE(full_read, static_cast<std::int64_t>(kBig));
    // Nothing on disk changed since the constructor ran, so both runs must arrive at the same seal
    // again.
    EXPECT_EQ(renewed, f.Seal);
  }
  std::string copy_seal;
  const std::int64_t before = BytesRead();
  ASSERT_TRUE(VerifyAuthenticatedSnapshotSealed(base::Background(), copy, f.Data.KeyPath(), f.Seal,
                                                &copy_seal));
  EXPECT_GE(BytesRead() - before, static_cast<std::int64_t>(kBig));
  EXPECT_EQ(copy_seal.size(), 64u);
  // The copy has the same bytes and key but another seal, so a seal does not carry over between
  // directories.
  EXPECT_NE(copy_seal, f.Seal);
}

TEST(VerificationSeal, AnyChangeAfterSealingMeansAFullVerification) {
  struct Case {
    const char* Name;
    std::function<void(Sealed&)> Change;
    const char* Error;  // the full verification's refusal; empty when the snapshot still passes
  };
  const Case cases[] = {
      {"same size, other bytes, modification time put back",
       [](Sealed& f) {
         struct stat st;
         ASSERT_EQ(::stat(f.P("AGENTS.md").c_str(), &st), 0);
         testutil::WriteFile(f.P("AGENTS.md"), "AGENTS");
         // Both texts are six bytes long and the old times are restored, so size and modification
         // time give nothing away. utimensat cannot set the inode's change time, which still
         // moves.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.P("AGENTS.md").c_str(), times, 0), 0);
       },
       "digest mismatch"},
      {"a file added", [](Sealed& f) { testutil::WriteFile(f.P("extra"), "x"); },
       "unmanifested file"},
      {"a file removed", [](Sealed& f) { fs::remove(f.P("AGENTS.md")); }, "AGENTS.md"},
      {"a file replaced by an identical one",
       [](Sealed& f) {
         // Renaming a copy over the original keeps name and bytes but gives the file a new inode.
         // The full check passes, yet the seal must differ.
         fs::copy_file(f.P("AGENTS.md"), f.P("tmp"));
         fs::rename(f.P("tmp"), f.P("AGENTS.md"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The changes damage the snapshot, so each case seals a fresh one.
    Sealed f;
    c.Change(f);
    std::string renewed;
    auto [out, read] = f.Verify(f.Seal, &renewed);
    if (*c.Error == '\0') {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_GE(read, static_cast<std::int64_t>(kBig));
      EXPECT_EQ(renewed.size(), 64u);
      EXPECT_NE(renewed, f.Seal);
    } else {
      ASSERT_FALSE(out);
      EXPECT_NE(out.error().Message().find(c.Error), std::string::npos) << out.error().Message();
      // A refused snapshot must not hand back a seal that a caller could store.
      EXPECT_TRUE(renewed.empty());
    }
  }
}

}  // namespace
}  // namespace torvelin::nativebackup
