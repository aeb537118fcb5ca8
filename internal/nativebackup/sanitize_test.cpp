/*
 * Runs the whole sanitize operation on a signed snapshot that holds a secret file, an unredacted
 * config and an outdated skip record. The first test checks the rebuilt result, a repeated run and
 * an unsigned snapshot. The second stops the swap at each checkpoint and lets the two kinds of
 * recovery finish it, which ties this code to the recovery sweep. The last one checks that a
 * refused run leaves the backups folder as it was. Whether auth.json is still there tells the old
 * snapshot from the sanitized one.
 */
#include "internal/nativebackup/sanitize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/nativebackup/sanitize_internal.h"
#include "internal/nativebackup/sanitize_recovery.h"
#include "internal/nativebackup/snapshot_test_util.h"
#include "internal/nativebackup/verify_internal.h"

namespace torvelin::nativebackup {
namespace {

namespace fs = std::filesystem;
using testutil::DataDir;
using testutil::SnapshotBuilder;
using torvelin::testing::ReadFileOrDie;

constexpr std::string_view kID = "manual-2026-01-01T00-00-00Z";
const std::string kCodex = "/home/u/.codex";
const std::string kClaw = "/home/u/.openclaw";
const std::string kAuth = R"({"token":"sk-live"})";
const std::string kClawConfig = R"({"apiKey":"k","model":"m"})";
// The nanosecond part is not zero, so a time restored only to the second would fail the
// comparison.
constexpr std::int64_t kOldMtimeNs = 1700000000123456789;

// Nanoseconds since the epoch, read with lstat so that a link would give its own time. Today's
// values, about 1.7e18, fit in 64 signed bits.
std::int64_t MtimeNs(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// A signed snapshot holding a Codex auth.json (put in by hand), an unredacted openclaw.json and a
// skip record below node_modules; its folder dated kOldMtimeNs. The agent folders themselves do
// not exist, so nothing can be read from them.
std::string OldSnapshot(const DataDir& d) {
  SnapshotBuilder b(d.Backups(), std::string(kID));
  b.AddFile("codex", kCodex, "AGENTS.md", "agents");
  b.AddFile("codex", kCodex, "auth.json", kAuth);
  b.AddSkip("codex", kCodex, "node_modules/x", "/home/u/.codex/node_modules/x: too large");
  b.AddFile("openclaw", kClaw, "openclaw.json", kClawConfig);
  b.AddFile("codex", kCodex, "hooks/run.sh", "#!/bin/sh\n");
  // The mode is changed before Seal, so the snapshot is sealed with the executable hook already in
  // place.
  EXPECT_EQ(::chmod((b.Dir() + "/codex" + kCodex + "/hooks/run.sh").c_str(), 0700), 0);
  b.Seal();
  struct timespec t[2];
  // Splits the constant into 1700000000 seconds and 123456789 nanoseconds. This has to follow
  // Seal, because creating entries in the folder would change its time again.
  t[0].tv_sec = kOldMtimeNs / 1'000'000'000;
  t[0].tv_nsec = kOldMtimeNs % 1'000'000'000;
  t[1] = t[0];
  EXPECT_EQ(::utimensat(AT_FDCWD, b.Dir().c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  return b.Dir();
}

// The rules to apply: auth.json is excluded from the Codex root and openclaw.json is redacted. The
// roots match those OldSnapshot used, which is how the stored files come under them.
SanitizeOptions Rules(const DataDir& d) {
  SanitizeOptions o;
  o.CurrentAgentRoots = {AgentRoots{"codex", {kCodex}, {kCodex + "/auth.json"}, {}},
                         AgentRoots{"openclaw",
                                    {kClaw},
                                    {},
                                    {FileRedaction{kClaw + "/openclaw.json",
                                                   std::string(kFileRedactionOpenClawConfig)}}}};
  o.ManifestKeyPath = d.KeyPath();
  return o;
}

bool HoldsAuth(const std::string& dir) {
  return fs::exists(dir + "/codex/home/u/.codex/auth.json");
}

TEST(Sanitize, RebuildsUnderTheCurrentRulesAndKeepsTimes) {
  DataDir d;
  const std::string dir = OldSnapshot(d);
  // Read before the run, because the same path holds the rebuilt manifest afterwards.
  const Manifest before = *ReadManifest(dir);
  auto got = SanitizeSnapshotContext(base::Background(), dir, Rules(d));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, "sanitized");
  // The one removed file is auth.json, and the removed bytes are its length. The removed skip
  // record is the one below node_modules.
  EXPECT_EQ(got->RemovedFiles, 1);
  EXPECT_EQ(got->RemovedBytes, static_cast<std::int64_t>(kAuth.size()));
  EXPECT_EQ(got->RemovedSkipped, 1);
  EXPECT_EQ(got->RedactedFiles, 1);

  auto after = VerifyAuthenticatedSnapshot(base::Background(), dir, d.KeyPath(), /*full=*/true);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_TRUE(after->CreatedAt.Equal(before.CreatedAt));
  EXPECT_EQ(after->TorvelinVersion, before.TorvelinVersion);
  // The manifest's contents changed, so it had to be signed again, while its creation time and
  // version were carried over.
  EXPECT_NE(after->Auth.MAC, before.Auth.MAC);
  EXPECT_EQ(MtimeNs(dir), kOldMtimeNs);
  EXPECT_FALSE(HoldsAuth(dir));
  // Looks for the quoted value "k". The key name "apiKey" does not contain that text, so only a
  // key left unredacted can match.
  EXPECT_EQ(ReadFileOrDie(dir + "/openclaw/home/u/.openclaw/openclaw.json").find("\"k\""),
            std::string::npos);
  // The snapshot is the only entry, so the transaction directory is gone as well.
  EXPECT_EQ(testutil::List(d.Backups()), std::vector<std::string>{std::string(kID)});
  // Each copy keeps its mode: an executable hook stays 0700.
  struct stat st{};
  ASSERT_EQ(::lstat((dir + "/codex" + kCodex + "/hooks/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir + "/codex" + kCodex + "/AGENTS.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The rebuilt snapshot already follows the rules, and a redacted config is not counted as
  // redacted again.
  auto again = SanitizeSnapshotContext(base::Background(), dir, Rules(d));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Status, "unchanged");
  EXPECT_EQ(again->RemovedFiles + again->RedactedFiles, 0);

  // An unsigned snapshot is never rewritten, whatever it holds.
  SnapshotBuilder legacy(d.Backups(), "manual-2025-01-01T00-00-00Z");
  legacy.AddFile("codex", kCodex, "auth.json", kAuth);
  // Schema version 0, written with WriteManifest in place of Seal, gives a manifest without a
  // signature.
  legacy.GetManifest().SchemaVersion = 0;
  ASSERT_FALSE(WriteManifest(legacy.Dir(), legacy.GetManifest()));
  auto skipped = SanitizeSnapshotContext(base::Background(), legacy.Dir(), Rules(d));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().Message();
  EXPECT_EQ(skipped->Status, "legacy-skipped");
  EXPECT_TRUE(HoldsAuth(legacy.Dir()));
}

// At every checkpoint the transaction is stopped three ways: a hook error left for recovery, a
// SIGKILL of the process, and a hook error rolled back at once. Fast and then finalizing recovery
// must leave the old snapshot (or, once committed, the sanitized one) verified in full and no
// transaction folder.
TEST(Sanitize, EveryCheckpointEndsInTheOldOrTheSanitizedSnapshot) {
  enum class Stop { kLeave, kKill, kRollBack };
  for (std::string_view at : kSanitizeCheckpoints) {
    for (Stop stop : {Stop::kLeave, Stop::kKill, Stop::kRollBack}) {
      SCOPED_TRACE(std::string(at) + " / " + std::to_string(static_cast<int>(stop)));
      DataDir d;
      const std::string dir = OldSnapshot(d);
      SanitizeHooks hooks;
      hooks.LeaveForRecovery = stop == Stop::kLeave;
      hooks.Checkpoint = [&](std::string_view reached) -> base::Error {
        // An empty error lets the transaction go on, so it stops at the one checkpoint under test.
        if (reached != at) return {};
        // SIGKILL cannot be caught, so no rollback code runs and the disk stays as it was at that
        // moment. The return below serves the other two ways.
        if (stop == Stop::kKill) ::raise(SIGKILL);
        return base::NewError("stopped here");
      };
      if (stop == Stop::kKill) {
        // Runs in a child process, since the signal would otherwise end the test program itself.
        testutil::ChildEnd end = testutil::RunChild([&] {
          (void)SanitizeSnapshotWithHooks(base::Background(), dir, &hooks, Rules(d));
          return 0;
        });
        // Also proves that the checkpoint was reached; a run that passed it by would have returned
        // 0.
        ASSERT_EQ(end.Signal, SIGKILL);
      } else {
        auto got = SanitizeSnapshotWithHooks(base::Background(), dir, &hooks, Rules(d));
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Message().starts_with("stopped here")) << got.error().Message();
      }
      SanitizeRecoveryReport fast =
          RecoverSanitizeTransactionsContext(base::Background(), d.Backups(), d.KeyPath(), false);
      EXPECT_FALSE(fast.Err) << fast.Err.Message();
      // The fast pass alone must already leave an authentic snapshot under its name, before any
      // finalizing.
      EXPECT_TRUE(VerifyAuthenticatedSnapshot(base::Background(), dir, d.KeyPath(), false));
      SanitizeRecoveryReport final =
          RecoverSanitizeTransactionsContext(base::Background(), d.Backups(), d.KeyPath(), true);
      EXPECT_FALSE(final.Err) << final.Err.Message();
      EXPECT_EQ(final.Counts.Pending, 0);
      auto m = VerifyAuthenticatedSnapshot(base::Background(), dir, d.KeyPath(), /*full=*/true);
      EXPECT_TRUE(m.has_value()) << m.error().Message();
      // "committed" is the point of no return: stopped there in any of the three ways, the
      // sanitized tree stays. At every other checkpoint the old one, with auth.json, must be back.
      EXPECT_EQ(HoldsAuth(dir), at != "committed");
      EXPECT_EQ(testutil::List(d.Backups()), std::vector<std::string>{std::string(kID)});
    }
  }
}

TEST(Sanitize, RefusalsWriteNothing) {
  DataDir d;
  const std::string dir = OldSnapshot(d);
  // A redaction source whose stored bytes no longer match the manifest.
  testutil::WriteFile(dir + "/openclaw/home/u/.openclaw/openclaw.json",
                      R"({"apiKey":"x","model":"m"})");
  // One letter of the key differs from what was sealed and the length is the same, so the stored
  // contents must be compared with the manifest before they are redacted.
  auto got = SanitizeSnapshotContext(base::Background(), dir, Rules(d));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "nativebackup: redaction source "
            "\"openclaw/home/u/.openclaw/openclaw.json\" does not match authenticated manifest");
  // auth.json would have been removed by these rules, so its presence shows the run stopped before
  // the swap.
  EXPECT_TRUE(HoldsAuth(dir));
  EXPECT_EQ(testutil::List(d.Backups()), std::vector<std::string>{std::string(kID)});

  // A link in the snapshot's place.
  fs::create_directory_symlink(dir, d.Backups() + "/manual-2024-01-01T00-00-00Z");
  // The link leads to a real snapshot directory, yet the target is refused because the path itself
  // is a link.
  auto link = SanitizeSnapshotContext(base::Background(),
                                      d.Backups() + "/manual-2024-01-01T00-00-00Z", Rules(d));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message(),
            "nativebackup: sanitize target is not a real snapshot directory");
}

}  // namespace
}  // namespace torvelin::nativebackup
