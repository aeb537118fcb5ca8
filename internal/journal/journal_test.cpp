/*
 * Exercises the write side of the journal: plan validation, the phase moves of a live journal, the
 * exact bytes on disk and the strictness of reading them back. The cases start from one valid
 * three-entry plan and change one aspect of it, so a refusal can be tied to that change. The
 * fixture-based tests begin a journal in a real control directory, then compare the record held in
 * memory with the file, or tamper with the file between calls. Recovery itself is not run here.
 */
#include "internal/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/journal/test_util.h"

namespace torvelin::journal {
namespace {

using namespace testutil;

// The base plan that the cases edit by index: 0 replaces an existing file, 1 creates a directory,
// 2 installs a new file inside that directory. Reordering these entries would silently change what
// the edits below test. It names no audit transaction and leaves NativePaths false.
JournalPlan ValidPlan() {
  JournalPlan p;
  p.Kind = "native-restore";
  p.TransactionID = TxN(1);
  p.Entries = {ReplaceEntry("data", "a.txt", "a.txt.tmp", "a.txt.old", "old", "new"),
               DirectoryEntry("data", "d"), InstallEntry("data", "d/b.txt", "b.tmp", "b")};
  return p;
}

TEST(ValidateJournalPlanTest, RefusesBadPlansFirstFailureWins) {
  struct Case {
    const char* Name;
    std::function<void(JournalPlan&)> Edit;
    base::Error Want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](JournalPlan&) {}, {}},
      {"kind with capital", [](JournalPlan& p) { p.Kind = "Native"; }, ErrInvalidIdentity},
      {"kind of 65", [](JournalPlan& p) { p.Kind = std::string(65, 'k'); }, ErrInvalidIdentity},
      {"uuid v4", [](JournalPlan& p) { p.TransactionID = "0190a1b2-c3d4-4e5f-8a6b-7c8d9e0f1a2b"; },
       ErrInvalidIdentity},
      {"upper-case uuid",
       [](JournalPlan& p) { p.TransactionID = "0190A1B2-C3D4-7E5F-8A6B-7C8D9E0F1A2B"; },
       ErrInvalidIdentity},
      {"audit id not v7", [](JournalPlan& p) { p.AuditTransactionID = "x"; },
       ErrInvalidAuditIdentity},
      {"no entries", [](JournalPlan& p) { p.Entries.clear(); }, ErrInvalidEntryCount},
      {"identity before count",
       [](JournalPlan& p) {
         // Two faults at once: clearing the entries alone gives ErrInvalidEntryCount, so getting
         // ErrInvalidIdentity proves that the identity is checked before the count.
         p.Kind = "";
         p.Entries.clear();
       },
       ErrInvalidIdentity},
      {"root id with capital", [](JournalPlan& p) { p.Entries[1].RootID = "Data"; },
       ErrInvalidEntryType},
      {"object kind link", [](JournalPlan& p) { p.Entries[0].ObjectKind = "link"; },
       ErrInvalidEntryType},
      {"operation move", [](JournalPlan& p) { p.Entries[0].Operation = "move"; },
       ErrInvalidOperation},
      {"empty final", [](JournalPlan& p) { p.Entries[0].FinalRel = ""; }, ErrUnsafeFinal},
      {"absolute final", [](JournalPlan& p) { p.Entries[0].FinalRel = "/a.txt"; }, ErrUnsafeFinal},
      {"uncleaned final", [](JournalPlan& p) { p.Entries[2].FinalRel = "d/../d/b.txt"; },
       ErrUnsafeFinal},
      {"dot-dot final", [](JournalPlan& p) { p.Entries[2].FinalRel = "../b.txt"; }, ErrUnsafeFinal},
      {"device name", [](JournalPlan& p) { p.Entries[2].FinalRel = "d/con.txt"; }, ErrUnsafeFinal},
      {"temp equals final", [](JournalPlan& p) { p.Entries[0].TempRel = "a.txt"; },
       ErrUnsafeOrDuplicatePath},
      {"same final twice in a root", [](JournalPlan& p) { p.Entries[2].FinalRel = "a.txt"; },
       ErrUnsafeOrDuplicatePath},
      {"temp of one entry is rollback of another",
       [](JournalPlan& p) { p.Entries[2].TempRel = "a.txt.old"; }, ErrUnsafeOrDuplicatePath},
      {"unsafe rollback path", [](JournalPlan& p) { p.Entries[0].RollbackRel = "a.txt.old/"; },
       ErrUnsafeOrDuplicatePath},
      {"same path in another root",
       [](JournalPlan& p) {
         // Repeats all three paths of entry 0 under another root. The plan is still accepted,
         // because paths must be unique within a root, not across the whole plan.
         p.Entries.push_back(ReplaceEntry("other", "a.txt", "a.txt.tmp", "a.txt.old", "o", "n"));
       },
       {}},
      {"file with create-dir", [](JournalPlan& p) { p.Entries[0].Operation = "create-dir"; },
       ErrInvalidFileEntry},
      {"file without temp", [](JournalPlan& p) { p.Entries[2].TempRel = ""; }, ErrInvalidFileEntry},
      {"file with zero digest", [](JournalPlan& p) { p.Entries[2].ExpectedFinalSHA256 = {}; },
       ErrInvalidFileEntry},
      {"existed without rollback path", [](JournalPlan& p) { p.Entries[0].RollbackRel = ""; },
       ErrInconsistentRollbackEntry},
      {"existed without rollback digest",
       [](JournalPlan& p) { p.Entries[0].ExpectedRollbackSHA256 = {}; },
       ErrInconsistentRollbackEntry},
      {"rollback path for a new file", [](JournalPlan& p) { p.Entries[2].RollbackRel = "b.old"; },
       ErrInconsistentRollbackEntry},
      {"operation not checked against existence",
       [](JournalPlan& p) { p.Entries[0].Operation = "install"; },
       {}},
      {"directory with temp", [](JournalPlan& p) { p.Entries[1].TempRel = "d.tmp"; },
       ErrInvalidDirectoryEntry},
      {"directory installed", [](JournalPlan& p) { p.Entries[1].Operation = "install"; },
       ErrInvalidDirectoryEntry},
      {"directory with digest",
       [](JournalPlan& p) { p.Entries[1].ExpectedFinalSHA256 = Digest("x"); },
       ErrInvalidDirectoryEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh plan for each case keeps one edit from leaking into the next.
    JournalPlan p = ValidPlan();
    c.Edit(p);
    base::Error got = ValidateJournalPlan(p);
    // An empty Error converts to false, so a case with no wanted error takes the branch that
    // demands acceptance.
    if (c.Want) {
      EXPECT_ERR(got, c.Want);
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
  }
}

// Checks both sides of the limit: 100,000 entries pass and 100,001 do not.
TEST(ValidateJournalPlanTest, EntryCountBounds) {
  JournalPlan p = ValidPlan();
  p.Entries.clear();
  for (size_t i = 0; i < kMaxJournalEntries; ++i) {
    // Distinct names d0 to d99999 keep the duplicate-path rule from refusing the plan before the
    // count can be judged.
    p.Entries.push_back(DirectoryEntry("data", "d" + std::to_string(i)));
  }
  EXPECT_FALSE(ValidateJournalPlan(p));
  // This entry is valid and unique by itself, so the count is the only reason left for a refusal.
  p.Entries.push_back(DirectoryEntry("data", "extra"));
  EXPECT_ERR(ValidateJournalPlan(p), ErrInvalidEntryCount);
}

class JournalTest : public JournalFixture {
 protected:
  base::Result<Journal> Begin(const JournalPlan& p) {
    // The entries are copied into the call, so the caller's plan stays whole and can still be used
    // afterwards to work out the file name.
    return BeginJournal(control_, p.Kind, p.TransactionID, p.AuditTransactionID, p.NativePaths,
                        p.Entries);
  }
  std::string JournalPath(const JournalPlan& p) const {
    // Built from the plan and not from Rel(), so it also works before a journal exists or when
    // beginning one failed.
    return C(JournalFileName(p.Kind, p.TransactionID));
  }
};

// Walks a plan without an audit transaction through its whole life. Calls refused by a phase or
// entry check return before Persist, so they use up no sequence number.
TEST_F(JournalTest, PhasesMoveForwardWithRisingSequence) {
  JournalPlan plan = ValidPlan();
  auto j = Begin(plan);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  EXPECT_EQ(j->Rel(), ".journal-native-restore-" + TxN(1) + ".json");
  struct stat st;
  ASSERT_EQ(::stat(JournalPath(plan).c_str(), &st), 0);
  // The mask 077 selects the group and other permission bits: mode 0600 leaves 0, while 0640 would
  // leave 040 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Reads the file back through ReadJournal, which also validates it, and holds the result against
  // the in-memory record, so the two cannot drift apart unnoticed.
  auto expect_on_disk = [&](const char* phase, uint64_t seq) {
    auto rec = ReadJournal(control_, j->Rel());
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_EQ(rec->Phase, phase);
    EXPECT_EQ(rec->RecordSequence, seq);
    EXPECT_EQ(j->Record().RecordSequence, seq);
    EXPECT_EQ(j->Record().Phase, phase);
  };
  expect_on_disk(kJournalPrepared, 1);

  EXPECT_ERR(j->MarkStateCommitted(), ErrInvalidStateCommitTransition);
  // The plan has entries 0 to 2, so 3 is the first index past the end.
  EXPECT_ERR(j->MarkApplied(3), ErrInvalidEntryTransition);
  // Entries may be marked in any order; here it is 1, 0, 2.
  ASSERT_OK(j->MarkApplied(1));
  expect_on_disk(kJournalApplying, 2);
  EXPECT_ERR(j->MarkApplied(1), ErrInvalidEntryTransition);
  // The phase is now "applying", so the phase check passes and it is the scan of the entries that
  // stops at entry 0.
  EXPECT_ERR(j->MarkStateCommitted(), ErrUnappliedEntry);
  EXPECT_ERR(j->CloseAndRemove(), ErrStateNotCommitted);
  EXPECT_ERR(j->MarkAuditCommitted(), ErrInvalidAuditCommitTransition);
  ASSERT_OK(j->MarkApplied(0));
  ASSERT_OK(j->MarkApplied(2));
  ASSERT_OK(j->MarkStateCommitted());
  // One write to begin, three for the entries and one for the commit make sequence 5.
  expect_on_disk(kJournalStateCommitted, 5);
  // Entry 0 is already applied too, but the phase is checked first and decides which error is
  // returned.
  EXPECT_ERR(j->MarkApplied(0), ErrInvalidApplyTransition);
  // Without an audit transaction there is nothing to move to "audit-committed".
  EXPECT_ERR(j->MarkAuditCommitted(), ErrInvalidAuditCommitTransition);

  ASSERT_OK(j->CloseAndRemove());
  EXPECT_FALSE(Exists(JournalPath(plan)));
  EXPECT_TRUE(j->Closed());
  ASSERT_OK(j->CloseAndRemove());
  // Closing drops the control root but keeps the last record, so the phase "state-committed"
  // refuses the call before Persist could report ErrClosedJournal.
  EXPECT_ERR(j->MarkApplied(0), ErrInvalidApplyTransition);
  // The caller's control root stays open.
  EXPECT_TRUE(control_.StatRoot().has_value());
}

TEST_F(JournalTest, AuditTransactionMustBeCommittedBeforeRemoval) {
  JournalPlan plan = ValidPlan();
  plan.AuditTransactionID = TxN(2);
  // Keeps only the replace entry, so a single MarkApplied is enough to allow the commit.
  plan.Entries.resize(1);
  auto j = Begin(plan);
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  ASSERT_OK(j->MarkApplied(0));
  ASSERT_OK(j->MarkStateCommitted());
  EXPECT_ERR(j->CloseAndRemove(), ErrAuditNotCommitted);
  ASSERT_OK(j->MarkAuditCommitted());
  // Prepared is 1, the applied entry 2, the state commit 3 and the audit commit 4.
  EXPECT_EQ(j->Record().RecordSequence, 4u);
  ASSERT_OK(j->CloseAndRemove());
  EXPECT_FALSE(Exists(JournalPath(plan)));
}

TEST_F(JournalTest, BeginRefusesWithoutRootOrOverAnExistingJournal) {
  JournalPlan plan = ValidPlan();
  auto none =
      BeginJournal(privatefs::Root(), plan.Kind, plan.TransactionID, "", false, plan.Entries);
  ASSERT_FALSE(none.has_value());
  EXPECT_ERR(none.error(), ErrControlRootRequired);

  // The content need not be a valid journal: beginning never reads an existing file, it only fails
  // to rename over it.
  WritePrivate(JournalPath(plan), "someone else's");
  auto again = Begin(plan);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrExist)) << again.error().Message();
  EXPECT_EQ(Content(JournalPath(plan)), "someone else's");
  // Only the journal file is left: the attempt leaves no temporary file behind.
  auto listing = control_.ReadDir(".");
  ASSERT_FALSE(listing.Err);
  EXPECT_EQ(listing.Entries.size(), 1u);
}

TEST_F(JournalTest, FailedWriteKeepsThePreviousRecord) {
  JournalPlan plan = ValidPlan();
  auto j = Begin(plan);
  ASSERT_TRUE(j.has_value());
  const std::string before = Content(JournalPath(plan));
  // A directory in place of the journal file makes the atomic replacement fail.
  ASSERT_EQ(::rename(JournalPath(plan).c_str(), C("saved").c_str()), 0);
  ASSERT_EQ(::mkdir(JournalPath(plan).c_str(), 0700), 0);
  // MarkApplied edits a copy of the record, and Persist adopts that copy only after the write and
  // the directory sync succeed. The checks below would fail if the live record were changed first.
  EXPECT_TRUE(j->MarkApplied(0));
  EXPECT_EQ(j->Record().Phase, kJournalPrepared);
  EXPECT_EQ(j->Record().RecordSequence, 1u);
  EXPECT_FALSE(j->Record().Plan.Entries[0].Applied);

  ASSERT_EQ(::rmdir(JournalPath(plan).c_str()), 0);
  ASSERT_EQ(::rename(C("saved").c_str(), JournalPath(plan).c_str()), 0);
  ASSERT_OK(j->MarkApplied(0));
  // The failed attempt did not consume a number, so the retry gets 2, not 3.
  EXPECT_EQ(j->Record().RecordSequence, 2u);
}

// The file is compact JSON with 32-byte values as arrays of numbers, and its checksum is the
// domain-tagged SHA-256 of the same text with the checksum array zeroed.
TEST_F(JournalTest, FileFormatAndChecksum) {
  JournalPlan plan = ValidPlan();
  plan.Entries.resize(1);
  auto j = Begin(plan);
  ASSERT_TRUE(j.has_value());
  const std::string text = Content(JournalPath(plan));

  std::string digest_array = "[";
  for (uint8_t b : Digest("new")) digest_array += std::to_string(b) + ",";
  // Overwrites the last comma: bytes 7 and 200 give "[7,200," and then "[7,200]".
  digest_array.back() = ']';
  const std::string expected_prefix =
      R"({"version":1,"plan":{"kind":"native-restore","transactionId":")" + TxN(1) +
      R"(","entries":[{"rootId":"data","objectKind":"file","operation":"replace",)"
      R"("finalRel":"a.txt","tempRel":"a.txt.tmp","rollbackRel":"a.txt.old",)"
      R"("finalExisted":true,"createdByTransaction":false,"expectedFinalSha256":)" +
      digest_array;
  // The expected text has no "auditTransactionId" or "nativePaths", since those fields are omitted
  // when empty, while "createdByTransaction" is written even when false.
  EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix);

  const std::string key = R"(,"checksum":[)";
  size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find(R"("phase":"prepared","recordSequence":1,"checksum":[)"), std::string::npos);
  // The array holds only numbers, so the first "]" after the key closes it.
  size_t end = text.find(']', at);
  ASSERT_EQ(end + 2, text.size());  // "]}" ends the file, no line feed
  std::string zeroed = text.substr(0, at + key.size());
  for (int i = 0; i < 32; ++i) zeroed += i ? ",0" : "0";
  zeroed += "]}";
  std::string tagged = "torvelin/privatefs-journal/v1";
  // Appended as a single character because a zero byte inside the literal would end the C string
  // there and be lost.
  tagged += '\0';
  tagged += zeroed;
  base::Sha256Digest want = base::Sha256Sum(tagged);
  // Cuts out the array with both brackets. The key is 13 characters long, so with at = 100 and end
  // = 200 the slice starts at 112 and is 89 long, ending on the "]".
  std::string stored = text.substr(at + key.size() - 1, end - at - key.size() + 2);
  std::string want_array = "[";
  for (uint8_t b : want) want_array += std::to_string(b) + ",";
  want_array.back() = ']';
  EXPECT_EQ(stored, want_array);
}

TEST_F(JournalTest, ReadingIsStrict) {
  JournalPlan plan = ValidPlan();
  auto j = Begin(plan);
  ASSERT_TRUE(j.has_value());
  const std::string good = Content(JournalPath(plan));
  // Replaces the first match only and leaves the stored checksum as it was, so a changed value no
  // longer agrees with it.
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // A record whose checksum is recomputed after an edit.
  auto resealed = [&](const std::function<void(JournalRecord&)>& edit) {
    // Resealing gives the edited record a matching checksum, so the refusal has to come from the
    // rule under test and not from ErrChecksumMismatch.
    JournalRecord r = j->Record();
    edit(r);
    r.Checksum = *JournalChecksum(r);
    return *base::EncodeJson(r);
  };
  struct Case {
    const char* Name;
    std::string Content;
    // Kept apart from Want because the extra key must be refused without the test fixing which
    // error is returned.
    bool Fails;
    base::Error Want;  // when set, the failure is or wraps it
  };
  const Case cases[] = {
      {"extra key", rewrite(R"({"version":1,)", R"({"version":1,"note":"x",)"), true, {}},
      {"second value", good + " {}", true, ErrTrailingData},
      {"white space after", good + " \n", false, {}},
      {"changed value", rewrite(R"("finalRel":"a.txt")", R"("finalRel":"a.txu")"), true,
       ErrChecksumMismatch},
      {"sequence zero", resealed([](JournalRecord& r) { r.RecordSequence = 0; }), true,
       ErrUnsupportedRecord},
      {"version 2", resealed([](JournalRecord& r) { r.Version = 2; }), true, ErrUnsupportedRecord},
      {"unknown phase", resealed([](JournalRecord& r) { r.Phase = "done"; }), true,
       ErrInvalidPhase},
      {"bad plan", resealed([](JournalRecord& r) { r.Plan.Entries[0].TempRel = "a.txt"; }), true,
       ErrUnsafeOrDuplicatePath},
      {"over 32 MiB", std::string(kMaxJournalBytes + 1, ' '), true, ErrJournalExceedsLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WritePrivate(JournalPath(plan), c.Content);
    auto got = ReadJournal(control_, j->Rel());
    if (!c.Fails) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.Want) EXPECT_ERR(got.error(), c.Want);
  }
}

// A plan whose journal could grow past the read ceiling is refused before anything is written,
// so that recovery can always read what was begun.
TEST_F(JournalTest, PlanTooLargeToReadBackIsRefused) {
  JournalPlan plan = ValidPlan();
  plan.Entries.clear();
  // 1,200 entries of three 10 KB paths: about 36 MB of JSON.
  std::string deep;
  // Each round adds 251 bytes, so the prefix is 10,040 bytes long. It is split into components of
  // 250 because the plan must pass validation before its size is judged.
  for (int i = 0; i < 40; ++i) deep += std::string(250, 'n') + "/";
  for (int i = 0; i < 1200; ++i) {
    std::string dir = deep + std::to_string(i);
    // The numbered directory keeps paths distinct between entries, and f, t and r keep them
    // distinct within one.
    plan.Entries.push_back(ReplaceEntry("data", dir + "/f", dir + "/t", dir + "/r", "old", "new"));
  }
  auto j = Begin(plan);
  ASSERT_FALSE(j.has_value());
  EXPECT_ERR(j.error(), ErrJournalExceedsLimit);
  auto listing = control_.ReadDir(".");
  // The size is checked before the temporary file is created, so not even that is left behind.
  EXPECT_TRUE(listing.Entries.empty());
}

}  // namespace
}  // namespace torvelin::journal
