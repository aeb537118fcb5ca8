// Recovery from the states a crashed transaction can leave, and its refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/journal/journal.h"
#include "internal/journal/test_util.h"

namespace torvelin::journal {
namespace {

using namespace testutil;

// Drives RecoverJournals against real files arranged to look like the aftermath of a crash. Most
// tests put final, temporary and rollback files in place by hand, begin a journal with
// BeginReplace at a chosen phase, run Recover and then check file contents, the journal's presence
// and the recorded audit completions. The files and the journal are set up separately, so each
// test must make the two agree, or disagree on purpose.
constexpr char kKind[] = "native-restore";

struct Completion {
  std::string ID;
  std::string Outcome;
};

class RecoverTest : public JournalFixture {
 protected:
  // Begins a journal of one replace entry for data/a.txt ("old" -> "new") and marks it as far as
  // phase says.
  Journal BeginReplace(std::string_view phase, std::string audit_id = "") {
    // The entry's digests stand for the contents "old" and "new", so tests that write those exact
    // strings match the plan and other text does not.
    auto j = BeginJournal(control_, kKind, TxN(1), audit_id, false,
                          {ReplaceEntry("data", "a.txt", "a.tmp", "a.old", "old", "new")});
    EXPECT_TRUE(j.has_value()) << j.error().Message();
    // Phases build on one another: audit-committed passes through all three marks, state-committed
    // through two and applying through one.
    if (phase != kJournalPrepared) {
      EXPECT_FALSE(j->MarkApplied(0));
    }
    if (phase == kJournalStateCommitted || phase == kJournalAuditCommitted) {
      EXPECT_FALSE(j->MarkStateCommitted());
    }
    if (phase == kJournalAuditCommitted) {
      EXPECT_FALSE(j->MarkAuditCommitted());
    }
    return std::move(*j);
  }
  base::Error Recover(bool with_completer = true) {
    // Left empty when with_completer is false, which is how the tests reach
    // ErrAuditCompleterRequired.
    AuditCompleter completer;
    if (with_completer) {
      completer = [this](const base::Context&, const std::string& id, const std::string& outcome) {
        // Recording each call lets tests check how often the completer ran as well as what it was
        // told.
        completions_.push_back({id, outcome});
        return base::Error();
      };
    }
    return RecoverJournals(ctx_, control_, roots_, kKind, completer);
  }
  std::string JournalPath() const { return C(JournalFileName(kKind, TxN(1))); }

  std::vector<Completion> completions_;
};

TEST_F(RecoverTest, RollbackRestoresMovedOriginalAndCanRunAgain) {
  WritePrivate(D("a.txt"), "old");
  WritePrivate(D("a.tmp"), "new");
  Journal j = BeginReplace(kJournalPrepared);
  // The caller moved the original aside and installed the new content, then crashed.
  ASSERT_EQ(::rename(D("a.txt").c_str(), D("a.old").c_str()), 0);
  ASSERT_EQ(::rename(D("a.tmp").c_str(), D("a.txt").c_str()), 0);

  // Keep a copy of the journal: a crash during recovery leaves it on disk.
  const std::string journal = Content(JournalPath());
  ASSERT_OK(Recover());
  EXPECT_EQ(Content(D("a.txt")), "old");
  EXPECT_FALSE(Exists(D("a.old")));
  EXPECT_FALSE(Exists(JournalPath()));

  // Putting the journal back imitates a crash after the original was restored but before the
  // journal was removed. The second run finds no "a.old" and "old" already at "a.txt", so it
  // accepts the state and changes no content.
  WritePrivate(JournalPath(), journal);
  ASSERT_OK(Recover());
  EXPECT_EQ(Content(D("a.txt")), "old");
  EXPECT_FALSE(Exists(JournalPath()));
}

TEST_F(RecoverTest, RollbackBeforeAnyMoveOnlyRemovesTheTemporaryFile) {
  WritePrivate(D("a.txt"), "old");
  WritePrivate(D("a.tmp"), "new");
  // "a.old" does not exist, so rollback takes the branch for an original that never moved: the
  // digest of "a.txt" must match "old", and only "a.tmp" is removed.
  Journal j = BeginReplace(kJournalPrepared);
  ASSERT_OK(Recover());
  EXPECT_EQ(Content(D("a.txt")), "old");
  EXPECT_FALSE(Exists(D("a.tmp")));
  EXPECT_TRUE(completions_.empty());
}

// Rollback refuses to touch files whose digests do not match what the plan says, and leaves the
// journal for a person to look at.
TEST_F(RecoverTest, RollbackRefusesUnexpectedContent) {
  // In the first row the kept copy is refused before the final's digest is compared. The second
  // has a good copy but a foreign final. The last two have no copy, so "a.txt" itself would have
  // to be the original, and it is absent or different.
  struct Case {
    const char* Name;
    const char* FinalContent;     // nullptr: absent
    const char* RollbackContent;  // nullptr: absent
    base::Error Want;
  };
  const Case cases[] = {
      {"rollback copy changed", "new", "other", ErrRollbackDigestMismatch},
      {"final changed after install", "other", "old", ErrUnexpectedFinalDuringRollback},
      {"original gone", nullptr, nullptr, ErrOriginalFinalUnavailable},
      {"original changed in place", "other", nullptr, ErrOriginalFinalUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    (void)::unlink(D("a.txt").c_str());
    (void)::unlink(D("a.old").c_str());
    // Files left by the previous row are unlinked above, so a null pointer here really means an
    // absent file.
    if (c.FinalContent) WritePrivate(D("a.txt"), c.FinalContent);
    if (c.RollbackContent) WritePrivate(D("a.old"), c.RollbackContent);
    Journal j = BeginReplace(kJournalApplying);
    EXPECT_ERR(Recover(), c.Want);
    EXPECT_TRUE(Exists(JournalPath()));
    // The final must be exactly as the row set it up: a refusal may not remove or replace it.
    EXPECT_EQ(Content(D("a.txt")), c.FinalContent ? c.FinalContent : "<absent>");
    // Each row uses the same transaction ID and so the same journal name; the refused journal has
    // to go before the next row begins.
    ASSERT_EQ(::unlink(JournalPath().c_str()), 0);
  }
}

TEST_F(RecoverTest, RollbackOfInstallsAndDirectories) {
  // The directory is listed before the file inside it. Rollback runs backwards, so "d/b.txt" is
  // gone by the time "d" has to be empty.
  std::vector<JournalEntry> entries = {DirectoryEntry("data", "d"),
                                       InstallEntry("data", "d/b.txt", "b.tmp", "b"),
                                       InstallEntry("data", "c.txt", "c.tmp", "c")};
  auto j = BeginJournal(control_, kKind, TxN(1), "", false, entries);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  ASSERT_EQ(::mkdir(D("d").c_str(), 0700), 0);
  WritePrivate(D("d/b.txt"), "b");  // installed
  WritePrivate(D("c.tmp"), "c");    // not yet installed
  // "c.txt" was never installed, so for that entry only "c.tmp" is removed; "d/b.txt" matches the
  // digest of "b" and is deleted as this change's own file.
  ASSERT_OK(Recover());
  EXPECT_FALSE(Exists(D("d")));
  EXPECT_FALSE(Exists(D("c.tmp")));

  // A file at an install's final path that the change did not write stays, and stops recovery.
  WritePrivate(D("c.txt"), "someone else's");
  // The transaction ID can be used again because the successful recovery above removed the first
  // journal.
  auto k = BeginJournal(control_, kKind, TxN(1), "", false, {entries[2]});
  ASSERT_TRUE(k.has_value());
  EXPECT_ERR(Recover(), ErrUnexpectedInstalledFinal);
  EXPECT_EQ(Content(D("c.txt")), "someone else's");
}

TEST_F(RecoverTest, CommittedChangeIsVerifiedAndFinished) {
  WritePrivate(D("a.txt"), "new");
  WritePrivate(D("a.old"), "old");
  Journal j = BeginReplace(kJournalStateCommitted, TxN(9));
  // The final matches "new", so recovery goes forward: it reports success, deletes the kept
  // original and removes the journal.
  ASSERT_OK(Recover());
  EXPECT_EQ(Content(D("a.txt")), "new");
  EXPECT_FALSE(Exists(D("a.old")));
  EXPECT_FALSE(Exists(JournalPath()));
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].ID, TxN(9));
  EXPECT_EQ(completions_[0].Outcome, "success");

  // Once the audit is committed, recovery does not complete it again.
  completions_.clear();
  // Cleanup removed this file in the first half. Writing it again shows that cleanup still runs
  // when the audit step is skipped; "a.txt" still holds "new", so verification passes.
  WritePrivate(D("a.old"), "old");
  Journal k = BeginReplace(kJournalAuditCommitted, TxN(9));
  ASSERT_OK(Recover());
  EXPECT_TRUE(completions_.empty());
  EXPECT_FALSE(Exists(D("a.old")));
}

TEST_F(RecoverTest, CommittedChangeWithAlteredFinalStaysForInspection) {
  WritePrivate(D("a.txt"), "changed later");
  WritePrivate(D("a.old"), "old");
  Journal j = BeginReplace(kJournalStateCommitted);
  // Verification fails before cleanup starts, which is why "a.old" is still there to check below.
  EXPECT_ERR(Recover(), ErrCommittedDigestMismatch);
  EXPECT_TRUE(Exists(JournalPath()));
  EXPECT_TRUE(Exists(D("a.old")));
}

TEST_F(RecoverTest, UncommittedAuditNeedsACompleter) {
  WritePrivate(D("a.txt"), "new");
  WritePrivate(D("a.old"), "old");
  Journal j = BeginReplace(kJournalApplying, TxN(9));
  // The completer is looked for only after the rollback, so the call fails with the files already
  // restored.
  EXPECT_ERR(Recover(/*with_completer=*/false), ErrAuditCompleterRequired);
  EXPECT_EQ(Content(D("a.txt")), "old");  // rolled back all the same
  EXPECT_TRUE(Exists(JournalPath()));

  // The second run starts from the restored state: "a.old" is gone and "a.txt" holds "old".
  // Rollback accepts that, and the audit is now completed once.
  ASSERT_OK(Recover());
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].Outcome, "rolled-back");
  EXPECT_FALSE(Exists(JournalPath()));
}

TEST_F(RecoverTest, RefusalsLeaveEveryJournalInPlace) {
  WritePrivate(D("a.txt"), "old");
  Journal j = BeginReplace(kJournalPrepared);

  // The capital letter breaks the journal name rule, so the request is refused before the control
  // directory is listed.
  EXPECT_ERR(RecoverJournals(ctx_, control_, roots_, "Native", {}), ErrInvalidRecoveryRequest);
  // A default-constructed root has an empty path, which is refused in the same check.
  EXPECT_ERR(RecoverJournals(ctx_, privatefs::Root(), roots_, kKind, {}),
             ErrInvalidRecoveryRequest);
  // The journal itself reads well, but its entry names root "data", which an empty map lacks; the
  // refusal comes before any rollback.
  EXPECT_ERR(RecoverJournals(ctx_, control_, {}, kKind, {}), ErrUnknownRoot);

  // A longer kind that shares the file-name prefix (and whose name sorts first).
  auto other = BeginJournal(control_, "native-restore-0", TxN(2), "", false,
                            {InstallEntry("data", "z.txt", "z.tmp", "z")});
  ASSERT_TRUE(other.has_value());
  // The other journal sorts first because the "-" after its "0" comes before digits and letters,
  // so the run stops there and the valid journal is not reached.
  EXPECT_ERR(Recover(), ErrKindMismatch);
  ASSERT_EQ(::unlink(C(other->Rel()).c_str()), 0);

  // A directory named like a journal of the kind.
  ASSERT_EQ(::mkdir(C(JournalFileName(kKind, TxN(3))).c_str(), 0700), 0);
  // The directory matches both prefix and suffix, so it is refused for its type and not skipped as
  // unrelated.
  EXPECT_ERR(Recover(), ErrUnsafeJournalObject);
  ASSERT_EQ(::rmdir(C(JournalFileName(kKind, TxN(3))).c_str()), 0);

  // An unreadable journal is named by a digest of its file name, not by the name.
  const std::string good = Content(JournalPath());
  // The record is still intact, so decoding succeeds and only the check of the whole text fails.
  WritePrivate(JournalPath(), good + "{}");
  base::Error err = Recover();
  EXPECT_ERR(err, ErrTrailingData);
  base::Sha256Digest name_sum = base::Sha256Sum(JournalFileName(kKind, TxN(1)));
  // The message carries the first 8 digest bytes as 16 hex digits, followed by the text of the
  // wrapped error, which EXPECT_ERR above can still match.
  EXPECT_EQ(err.Message(), "privatefs: recover " +
                               base::HexEncode(std::span<const uint8_t>(name_sum.data(), 8)) +
                               ": privatefs: trailing journal data");
  EXPECT_TRUE(Exists(JournalPath()));
  EXPECT_EQ(Content(D("a.txt")), "old");
}

TEST_F(RecoverTest, JournalsOfAnIntegrityRootAreDigestedThere) {
  ASSERT_EQ(::mkdir(tmp_.Join("agent").c_str(), 0755), 0);
  WritePrivate(tmp_.Join("agent/x.md"), "new");
  // Both files are made readable by others, and the root below is opened with the integrity
  // policy, so HashRegular takes its integrity branch for them.
  ASSERT_EQ(::chmod(tmp_.Join("agent/x.md").c_str(), 0644), 0);
  WritePrivate(tmp_.Join("agent/x.old"), "old");
  ASSERT_EQ(::chmod(tmp_.Join("agent/x.old").c_str(), 0644), 0);
  auto agent = privatefs::OpenNativeRoot(
      tmp_.Join("agent"), privatefs::DirPolicy{privatefs::kDirIntegrity, false, false});
  ASSERT_TRUE(agent.has_value()) << agent.error().Message();
  roots_["agent"] = *agent;
  auto j = BeginJournal(control_, kKind, TxN(1), "", true,
                        {ReplaceEntry("agent", "x.md", "x.tmp", "x.old", "old", "new")});
  ASSERT_TRUE(j.has_value());
  ASSERT_OK(j->MarkApplied(0));
  // "x.md" holds "new" and "x.old" holds "old", so this is the ordinary restore by removal and
  // rename, with digests read through the integrity open call.
  ASSERT_OK(Recover());
  EXPECT_EQ(Content(tmp_.Join("agent/x.md")), "old");
  (void)agent->Close();
}

}  // namespace
}  // namespace torvelin::journal
