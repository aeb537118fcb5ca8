/*
 * Runs the journal reader and writer and the recovery sweep against real directories in a
 * temporary data folder. The journal test writes one valid record, then edits its bytes to see
 * which refusal each change brings. The recovery tests lay out trees and a journal by hand, as an
 * interruption would leave them, run a pass and compare the report, the tree in place and the
 * journal. Each tree holds one file whose text names the tree, so reading that file shows which
 * one ended up where. Recovery needs an existing manifest key, so the layout helper creates it
 * first.
 */
#include "internal/nativebackup/sanitize_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/hash.h"
#include "internal/base/text.h"
#include "internal/nativebackup/errors.h"
#include "internal/nativebackup/sanitize_journal_internal.h"
#include "internal/nativebackup/snapshot_test_util.h"

namespace torvelin::nativebackup {
namespace {

namespace fs = std::filesystem;
using testutil::DataDir;
using testutil::SnapshotBuilder;
using torvelin::testing::ReadFileOrDie;

// 32 lower-case hexadecimal digits. The tests below show that a name with upper-case letters or
// with one more digit is refused.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
const std::string kTxn = std::string(kSanitizeTransactionPrefix) + std::string(kToken);
constexpr std::string_view kID = "manual-2026-01-01T00-00-00Z";
// Where the builder puts the file inside a snapshot: the agent "codex", then the absolute root
// "/home/u/.codex", then the file name. It must match the AddFile call in PlaceTree.
constexpr std::string_view kFileRel = "codex/home/u/.codex/AGENTS.md";

// Returns a value, so it cannot use a fatal assertion. A failure is recorded and a default root
// handed back, and the caller's next step will then fail too.
privatefs::Root OpenBackups(const DataDir& d) {
  auto root = privatefs::OpenRoot(d.Backups(), privatefs::DirPolicy{privatefs::kDirPrivate});
  EXPECT_TRUE(root.has_value());
  return root ? *root : privatefs::Root();
}

// The time 1767225600 is 2026-01-01 00:00:00 UTC, the same moment as in kID. Checksum stays unset
// because the writer fills it in. The phase is not checked here, which lets a test pass a bad one
// to the writer.
SanitizeJournalRecord Record(std::string_view phase) {
  SanitizeJournalRecord r;
  r.Version = 1;
  r.Token = std::string(kToken);
  r.SnapshotID = std::string(kID);
  r.Phase = std::string(phase);
  r.CreatedAt = base::Time::Unix(1767225600, 5000);
  r.OriginalModTimeUnixNano = 42;
  return r;
}

// A sealed snapshot whose one file says which tree it is ("original" or "sanitized"), built in
// the backups folder under a scratch name and moved to rel.
void PlaceTree(const DataDir& d, std::string_view marker, const std::string& rel) {
  const std::string scratch = "manual-scratch";
  // The manifest is sealed while the tree has its scratch name, and the finished tree is then
  // moved as a whole.
  SnapshotBuilder b(d.Backups(), scratch);
  b.AddFile("codex", "/home/u/.codex", "AGENTS.md", std::string(marker));
  b.Seal();
  fs::create_directories(fs::path(d.Backups() + "/" + rel).parent_path());
  // The move also frees the scratch name, so one test can place several trees in turn.
  fs::rename(b.Dir(), d.Backups() + "/" + rel);
}

// Gives the marker text of the tree at rel, or "" if there is none. A case that expects no
// snapshot in place therefore compares with "".
std::string TreeAt(const DataDir& d, const std::string& rel) {
  const std::string p = d.Backups() + "/" + rel + "/" + std::string(kFileRel);
  return fs::exists(p) ? ReadFileOrDie(p) : "";
}

// ---- The journal ------------------------------------------------------------------------------

TEST(SanitizeJournal, WrittenRecordReadsBackAndRefusalsKeepTheirTexts) {
  DataDir d;
  testutil::MkdirAll(d.Backups() + "/" + kTxn);
  privatefs::Root root = OpenBackups(d);
  SanitizeJournalRecord r = Record(kPhasePrepared);
  r.SnapshotID = "manual-<&>";
  // An error object is true when it holds a failure, so a false value here means the write
  // succeeded.
  ASSERT_FALSE(WriteSanitizeJournal(root, kTxn, r));
  const std::string written = ReadFileOrDie(d.Backups() + "/" + kTxn + "/transaction.json");
  EXPECT_EQ(written.find('<'), std::string::npos) << written;
  EXPECT_TRUE(written.starts_with(R"({"version":1,"token":")")) << written;
  EXPECT_EQ(written.back(), '}');
  auto back = ReadSanitizeJournal(root, kTxn);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The writer stored the checksum in r itself, which is why r can be compared with what was read
  // back.
  EXPECT_EQ(back->Checksum, r.Checksum);

  // The checksum as an oracle computes it: domain tag, zero byte, the JSON with checksum "".
  std::string unsummed = written;
  // Cuts out only the hexadecimal digits and leaves an empty checksum string, which is the form
  // the sum is taken over.
  unsummed.replace(unsummed.find(r.Checksum), r.Checksum.size(), "");
  EXPECT_EQ(r.Checksum,
            base::Sha256Hex(std::string(kSanitizeJournalDomain) + std::string(1, '\0') + unsummed));

  // Replaces the first match only. The text to replace must occur in the journal: otherwise find
  // gives npos and replace throws out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string s = written;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A sum over the same bytes but without the separator. Its refusal proves that the zero byte is
  // part of what is hashed.
  const std::string no_zero_sum = base::Sha256Hex(std::string(kSanitizeJournalDomain) + unsummed);
  struct Case {
    const char* Name;
    std::string Data;
    std::string Want;
  };
  // The edited journals keep their old checksum, so the wanted texts also fix the order of the
  // checks. A changed version, token or snapshot id gets its own error, which means those are
  // tested before the checksum. The edited phase is a valid one and is caught by the checksum
  // alone.
  const Case cases[] = {
      {"phase edited", with("prepared", "committed"), ErrSanitizeJournalChecksum.Message()},
      {"checksum without the zero byte", with(r.Checksum, no_zero_sum),
       ErrSanitizeJournalChecksum.Message()},
      {"version 2", with(R"("version":1)", R"("version":2)"),
       ErrUnsupportedSanitizeJournal.Message()},
      {"other token", with(std::string(kToken), std::string(32, 'a')),
       ErrUnsupportedSanitizeJournal.Message()},
      {"unknown key", with(R"({"version":1)", R"({"extra":0,"version":1)"),
       "json: unknown field \"extra\""},
      {"repeated key", with(R"({"version":1)", R"({"version":1,"version":1)"),
       ErrDuplicateManifestKey.Message()},
      {"trailing data", written + " {}", ErrTrailingSanitizeJournalData.Message()},
      {"parent id", with("manual-\\u003c\\u0026\\u003e", "../x"),
       "nativebackup: invalid sanitize snapshot id \"../x\""},
      {"dot dot", with("manual-\\u003c\\u0026\\u003e", ".."),
       "nativebackup: invalid sanitize snapshot id \"..\""},
      {"backslash", with("manual-\\u003c\\u0026\\u003e", "manual-x\\\\y"),
       "nativebackup: invalid sanitize snapshot id \"manual-x\\\\y\""},
      {"not a snapshot", with("manual-\\u003c\\u0026\\u003e", "notes"),
       ErrSanitizeTargetNotSnapshot.Message()},
      {"over 64 KiB", written + std::string(65537 - written.size(), ' '),
       ErrSanitizeJournalLimit.Message()},
  };
  for (const Case& c : cases) {
    auto got = ParseSanitizeJournal(kTxn, c.Data);
    // Fatal, because calling error() on a result that holds a value is not allowed.
    ASSERT_FALSE(got.has_value()) << c.Name;
    EXPECT_EQ(got.error().Message(), c.Want) << c.Name;
  }
  // White space up to exactly 64 KiB still reads.
  EXPECT_TRUE(ParseSanitizeJournal(kTxn, written + std::string(65536 - written.size(), ' ')));
  // The JSON is the valid one, so the refusal comes from the 32 upper-case letters in the
  // directory name.
  EXPECT_EQ(ParseSanitizeJournal(kSanitizeTransactionPrefix.data() + std::string(32, 'A'), written)
                .error()
                .Message(),
            ErrInvalidSanitizeTransactionName.Message());

  // The writer refuses what the reader would.
  SanitizeJournalRecord bad = Record("done");
  EXPECT_TRUE(base::Is(WriteSanitizeJournal(root, kTxn, bad), ErrInvalidSanitizeJournal));
  bad = Record(kPhasePrepared);
  // The added digit makes the token part of the name 33 characters long, and the name no longer
  // matches the record.
  EXPECT_TRUE(base::Is(WriteSanitizeJournal(root, kTxn + "0", bad), ErrInvalidSanitizeJournal));
  bad.SnapshotID = "../x";
  EXPECT_EQ(WriteSanitizeJournal(root, kTxn, bad).Message(),
            "nativebackup: invalid sanitize snapshot id \"../x\"");
  // None of the three refused writes touched the journal written at the start.
  EXPECT_EQ(ReadFileOrDie(d.Backups() + "/" + kTxn + "/transaction.json"), written);
}

// ---- Recovery ---------------------------------------------------------------------------------

enum class Tree { kNone, kOriginal, kSanitized, kTampered };

// What one interruption left on disk. Snapshot is the tree under the snapshot's own name, and the
// other two are slots in the transaction directory. Original is a plain bool because that slot is
// only filled with the original tree here.
struct Layout {
  std::string_view Phase;  // "" for no journal
  Tree Snapshot;
  bool Original;
  Tree Rebuilt;
};

// Creates the key first, since recovery loads it with create off. The journal is written last, and
// an empty phase leaves it out.
void Build(const DataDir& d, const Layout& l) {
  ASSERT_TRUE(LoadManifestKey(d.KeyPath(), /*create=*/true).has_value());
  testutil::MkdirAll(d.Backups() + "/" + kTxn);
  auto place = [&](Tree t, const std::string& rel) {
    if (t == Tree::kNone) return;
    PlaceTree(d, t == Tree::kOriginal ? "original" : "sanitized", rel);
    // Overwrites the file after sealing. "tampered!" has nine bytes, as has "sanitized", so the
    // size still fits and only a check of the contents can notice. The manifest itself still
    // authenticates.
    if (t == Tree::kTampered) {
      testutil::WriteFile(d.Backups() + "/" + rel + "/" + std::string(kFileRel), "tampered!");
    }
  };
  place(l.Snapshot, std::string(kID));
  if (l.Original) place(Tree::kOriginal, kTxn + "/original");
  place(l.Rebuilt, kTxn + "/rebuilt");
  if (!l.Phase.empty()) {
    privatefs::Root root = OpenBackups(d);
    SanitizeJournalRecord r = Record(l.Phase);
    ASSERT_FALSE(WriteSanitizeJournal(root, kTxn, r));
  }
}

// Builds every layout in a fresh data folder, runs one pass and compares all visible results.
// Where the pass succeeded and kept the transaction, a finalizing pass follows.
TEST(SanitizeRecovery, EachInterruptedStateEndsWhereTheTableSays) {
  struct Case {
    const char* Name;
    Layout L;
    bool Finalize;
    std::string WantErr;  // "" for success
    // The order is recovered, finalized, pending, so {0, 0, 1} is one transaction left for a
    // finalizing pass and {} is a failed one that counts nowhere.
    SanitizeRecoveryResult Want;
    std::string WantInPlace;  // "original", "sanitized", "tampered!" or ""
    bool WantTxnKept;
    std::string WantPhase;  // the journal afterwards when kept ("" unchanged/not checked)
  };
  const std::string committed(kPhaseCommitted);
  // Two rows traced. "prepared" with an original and a rebuilt tree but no snapshot: the original
  // is renamed back, "rolled-back" is written, and the fast pass counts {1, 0, 0}. "committed"
  // with a tampered installed tree, finalizing: the full check fails, the original passes, the bad
  // tree goes to "rebuilt", the original takes its place and the directory is removed, giving {0,
  // 1, 0}.
  const Case cases[] = {
      {"committed, fast",
       {kPhaseCommitted, Tree::kSanitized, true, Tree::kNone},
       false,
       "",
       {0, 0, 1},
       "sanitized",
       true,
       "committed"},
      {"committed, finalizing",
       {kPhaseCommitted, Tree::kSanitized, true, Tree::kNone},
       true,
       "",
       {0, 1, 0},
       "sanitized",
       false,
       ""},
      {"committed, installed tree missing, fast",
       {kPhaseCommitted, Tree::kNone, true, Tree::kNone},
       false,
       "",
       {0, 0, 1},
       "original",
       true,
       "rolled-back"},
      {"committed, installed tree missing, finalizing",
       {kPhaseCommitted, Tree::kNone, true, Tree::kNone},
       true,
       "",
       {0, 1, 0},
       "original",
       false,
       ""},
      {"committed, nothing left",
       {kPhaseCommitted, Tree::kNone, false, Tree::kNone},
       false,
       "committed transaction has neither installed nor rollback snapshot",
       {},
       "",
       true,
       ""},
      {"committed, installed tree tampered, finalizing",
       {kPhaseCommitted, Tree::kTampered, true, Tree::kNone},
       true,
       "",
       {0, 1, 0},
       "original",
       false,
       ""},
      {"committed, tampered, rebuilt occupied",
       {kPhaseCommitted, Tree::kTampered, true, Tree::kSanitized},
       true,
       "cannot preserve invalid installed tree: rebuilt slot occupied",
       {},
       "tampered!",
       true,
       "committed"},
      {"prepared, crash after the snapshot moved out",
       {kPhasePrepared, Tree::kNone, true, Tree::kSanitized},
       false,
       "",
       {1, 0, 0},
       "original",
       true,
       "rolled-back"},
      {"original-moved, crash after the install",
       {kPhaseOriginalMoved, Tree::kSanitized, true, Tree::kNone},
       false,
       "",
       {1, 0, 0},
       "original",
       true,
       "rolled-back"},
      {"original-moved, crash after the install, finalizing",
       {kPhaseOriginalMoved, Tree::kSanitized, true, Tree::kNone},
       true,
       "",
       {1, 0, 0},
       "original",
       false,
       ""},
      {"both installed and rebuilt",
       {kPhaseReplacementInstalled, Tree::kSanitized, true, Tree::kSanitized},
       false,
       "sanitize recovery has both installed and rebuilt trees",
       {},
       "sanitized",
       true,
       ""},
      {"building, fast",
       {kPhaseBuilding, Tree::kOriginal, false, Tree::kNone},
       false,
       "",
       {0, 0, 1},
       "original",
       true,
       "building"},
      {"prepared, finalizing",
       {kPhasePrepared, Tree::kOriginal, false, Tree::kSanitized},
       true,
       "",
       {1, 0, 0},
       "original",
       false,
       ""},
      {"rolled-back",
       {kPhaseRolledBack, Tree::kOriginal, false, Tree::kSanitized},
       false,
       "",
       {1, 0, 0},
       "original",
       true,
       "rolled-back"},
      {"replacement-installed, already swapped back",
       {kPhaseReplacementInstalled, Tree::kOriginal, false, Tree::kSanitized},
       false,
       "",
       {1, 0, 0},
       "original",
       true,
       "rolled-back"},
      {"rolled-back, snapshot tampered, finalizing",
       {kPhaseRolledBack, Tree::kTampered, false, Tree::kNone},
       true,
       "verify rolled-back snapshot",
       {},
       "tampered!",
       true,
       ""},
      {"original-moved, identity ambiguous",
       {kPhaseOriginalMoved, Tree::kSanitized, false, Tree::kNone},
       true,
       "sanitize rollback identity is ambiguous",
       {},
       "sanitized",
       true,
       "original-moved"},
      {"prepared, nothing found",
       {kPhasePrepared, Tree::kNone, false, Tree::kNone},
       false,
       "sanitize recovery cannot find original snapshot",
       {},
       "",
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DataDir d;
    Build(d, c.L);
    // The empty key path makes recovery derive the default location from the backups folder.
    SanitizeRecoveryReport got =
        RecoverSanitizeTransactionsContext(base::Background(), d.Backups(), "", c.Finalize);
    if (c.WantErr.empty()) {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    } else {
      // Searches for a part of the text, because the sweep puts the transaction's name in front of
      // the error.
      EXPECT_NE(got.Err.Message().find(c.WantErr), std::string::npos) << got.Err.Message();
      EXPECT_NE(got.Err.Message().find("nativebackup: recover sanitize transaction \"" + kTxn),
                std::string::npos);
    }
    EXPECT_EQ(got.Counts.Recovered, c.Want.Recovered);
    EXPECT_EQ(got.Counts.Finalized, c.Want.Finalized);
    EXPECT_EQ(got.Counts.Pending, c.Want.Pending);
    EXPECT_EQ(TreeAt(d, std::string(kID)), c.WantInPlace);
    EXPECT_EQ(fs::exists(d.Backups() + "/" + kTxn), c.WantTxnKept);
    if (c.WantTxnKept && !c.WantPhase.empty()) {
      privatefs::Root root = OpenBackups(d);
      auto j = ReadSanitizeJournal(root, kTxn);
      ASSERT_TRUE(j.has_value());
      EXPECT_EQ(j->Phase, c.WantPhase);
    }
    // A second pass over what the first left never loses the snapshot.
    if (!got.Err && c.WantTxnKept) {
      // For example, a committed transaction whose installed tree was missing is now "rolled-back"
      // with the original in place. This pass verifies it in full, removes the directory and must
      // leave the same tree there.
      SanitizeRecoveryReport again =
          RecoverSanitizeTransactionsContext(base::Background(), d.Backups(), "", true);
      EXPECT_FALSE(again.Err) << again.Err.Message();
      EXPECT_EQ(TreeAt(d, std::string(kID)), c.WantInPlace);
      EXPECT_FALSE(fs::exists(d.Backups() + "/" + kTxn));
    }
  }
}

TEST(SanitizeRecovery, JournalLessDirectoriesUnsafeObjectsAndOtherTransactions) {
  DataDir d;
  // Only small journal temporaries: removed and counted finalized.
  const std::string empty = std::string(kSanitizeTransactionPrefix) + std::string(32, '1');
  // 65537 bytes is one more than the 64 KiB a journal may have and is still accepted for removal.
  // The next directory, with 65538, is just past the bound.
  testutil::WriteFile(d.Backups() + "/" + empty + "/.torvelin-write-abc", std::string(65537, 'x'));
  // A larger temporary: kept and reported.
  const std::string big = std::string(kSanitizeTransactionPrefix) + std::string(32, '2');
  testutil::WriteFile(d.Backups() + "/" + big + "/.torvelin-write-abc", std::string(65538, 'x'));
  // An upper-case token and a regular file with the prefix: reported, left alone.
  const std::string upper = std::string(kSanitizeTransactionPrefix) + std::string(32, 'A');
  // The directory is empty, but it is not removed as journal-less: its name is refused first, and
  // that is not a "not found" error.
  testutil::MkdirAll(d.Backups() + "/" + upper);
  const std::string file = std::string(kSanitizeTransactionPrefix) + "file";
  // Has the prefix but is no directory, so the sweep reports it without trying to recover it.
  testutil::WriteFile(d.Backups() + "/" + file, "x");
  // A good one.
  Build(d, {kPhaseRolledBack, Tree::kOriginal, false, Tree::kNone});

  SanitizeRecoveryReport got =
      RecoverSanitizeTransactionsContext(base::Background(), d.Backups(), "", true);
  // The one recovered is the rolled-back transaction, and the one finalized is the directory that
  // held only a small temporary. The other three count nowhere and appear only in the error text.
  EXPECT_EQ(got.Counts.Recovered, 1);
  EXPECT_EQ(got.Counts.Finalized, 1);
  const std::string text = got.Err.Message();
  EXPECT_NE(text.find("nativebackup: recover sanitize transaction \"" + big + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("nativebackup: recover sanitize transaction \"" + upper +
                      "\": nativebackup: invalid sanitize transaction name"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("nativebackup: unsafe sanitize transaction object \"" + file + "\""),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(d.Backups() + "/" + empty));
  EXPECT_TRUE(fs::exists(d.Backups() + "/" + big + "/.torvelin-write-abc"));
  EXPECT_TRUE(fs::exists(d.Backups() + "/" + upper));
  EXPECT_TRUE(fs::exists(d.Backups() + "/" + file));

  // A missing backups root is nothing to do.
  SanitizeRecoveryReport none =
      RecoverSanitizeTransactionsContext(base::Background(), d.Backups() + "/nope", "", false);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Counts.Recovered + none.Counts.Finalized + none.Counts.Pending, 0);
}

}  // namespace
}  // namespace torvelin::nativebackup
