/*
 * Runs installs and recoveries in a temporary folder with a file-based audit recorder and judges
 * them by what remains: the folder listing, the file contents and the outcomes in the audit log.
 * Stage plays the caller's part, writing the staged files and opening the transaction that Install
 * or Recover later closes. The crash test kills a forked child from the step hook and lets the
 * parent recover what it left on disk. The journal tests skip Install and write their own
 * journals, so that a chosen field or file is at fault.
 */
#include "internal/backuppair/pair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/audit/recorder.h"
#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/base/text.h"
#include "internal/privatefs/test_util.h"
#include "internal/tcf/core/ids.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::backuppair {
namespace {

using privatefs::testutil::List;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

constexpr std::string_view kBundle = "b.tar.gz";

std::string HexSha(std::string_view data) { return base::Sha256Hex(data); }

audit::Event Intent() {
  audit::Event ev;
  ev.Code = "backup.created";
  ev.Outcome = "pending";
  return ev;
}

// The sealed text with its sequence changed, checksum left as it was.
std::string WithSequence2(std::string text) {
  // Counts on compact JSON with a sequence of 1. The searched text is 12 characters long, so
  // offset 11 is the digit; changing it keeps the record well formed and leaves only the checksum
  // wrong.
  const size_t at = text.find("\"sequence\":1");
  text[at + 11] = '2';
  return text;
}

// Gives each test its own destination folder, open root and recorder. The audit folder lies beside
// dest, not in it, so a listing of dest shows only what installs and recoveries leave there.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = tmp_.Join("dest");
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("audit").c_str(), 0700), 0);
    auto root = privatefs::OpenRoot(dest_, privatefs::DirPolicy{.Access = privatefs::kDirIntegrity,
                                                                .RepairOwned = false,
                                                                .AllowExisting = false});
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
    recorder_ = std::make_unique<audit::FileRecorder>(tmp_.Join("audit"));
  }
  void TearDown() override { (void)root_.Close(); }

  std::string P(std::string_view name) const { return dest_ + "/" + std::string(name); }

  // Stages a new pair (signed unless sig is empty) and opens its audit transaction.
  Staged Stage(const std::string& data, const std::string& sig) {
    Staged s;
    s.BundleName = std::string(kBundle);
    // Install takes these flags as given and does not look for itself, so they have to be read
    // from the folder before it runs.
    s.HadData = *RegularExists(root_, kBundle);
    s.HadSig = *RegularExists(root_, std::string(kBundle) + ".sig");
    // A fixed suffix is enough because one install runs at a time, and a finished one has renamed
    // its staged file away.
    s.DataTemp = std::string(kDataTempPrefix) + "0123456789abcdef01234567";
    WriteFileOrDie(P(s.DataTemp), data);
    s.DataDigest = HexSha(data);
    // An empty sig leaves both SigTemp and SigDigest empty, which is how Install knows the backup
    // is unsigned.
    if (!sig.empty()) {
      s.SigTemp = std::string(kSigTempPrefix) + "0123456789abcdef01234567";
      WriteFileOrDie(P(s.SigTemp), sig);
      s.SigDigest = HexSha(sig);
    }
    // A fresh id for each staging lets Outcomes tell installs apart in one shared log.
    s.AuditTransactionID = tcf::NewID();
    audit::Event ev = Intent();
    ev.FieldList.push_back(audit::Count("bytes", data.size()));
    base::Error err = recorder_->BeginTransaction(base::Background(), s.AuditTransactionID, ev);
    EXPECT_FALSE(err) << err.Message();
    return s;
  }

  // The contents differ from every staged text, so reading a file back tells which pair it belongs
  // to.
  void OldPair() {
    WriteFileOrDie(P(kBundle), "old bundle");
    WriteFileOrDie(P(std::string(kBundle) + ".sig"), "old sig");
  }

  // The outcomes the audit log holds for the transaction, in order.
  std::vector<std::string> Outcomes(const std::string& tx) {
    std::vector<std::string> out;
    const std::string log = ReadFileOrDie(tmp_.Join("audit") + "/events.jsonl");
    // A log that ends in a newline yields an empty last piece, which is not a record.
    for (std::string_view line : base::Split(log, '\n')) {
      if (line.empty()) continue;
      auto v = base::ParseJson(line);
      if (!v) continue;
      const base::JsonValue* id = v->Find("transactionId");
      const base::JsonValue* outcome = v->Find("outcome");
      if (id != nullptr && outcome != nullptr && id->AsString() == tx)
        out.push_back(outcome->AsString());
    }
    return out;
  }

  // Declared first and so destroyed last, after the recorder and the root that work inside it.
  torvelin::testing::TempDir tmp_;
  std::string dest_;
  privatefs::Root root_;
  std::unique_ptr<audit::FileRecorder> recorder_;
};

TEST_F(PairTest, InstallsFirstAndReplacingPairs) {
  // First backup: nothing to move aside; only the pair remains.
  Staged first = Stage("bundle one", "sig one");
  ASSERT_FALSE(Install(root_, first, recorder_.get()));
  // An exact listing also shows that the journal, the staged files and the rollback copies are
  // gone.
  EXPECT_EQ(List(dest_), (std::vector<std::string>{"b.tar.gz", "b.tar.gz.sig"}));
  EXPECT_EQ(Outcomes(first.AuditTransactionID), std::vector<std::string>{"success"});

  // Over a signed pair: the old one is gone, rollback copies included.
  Staged second = Stage("bundle two", "sig two");
  ASSERT_TRUE(second.HadData && second.HadSig);
  ASSERT_FALSE(Install(root_, second, recorder_.get()));
  EXPECT_EQ(List(dest_), (std::vector<std::string>{"b.tar.gz", "b.tar.gz.sig"}));
  EXPECT_EQ(ReadFileOrDie(P("b.tar.gz")), "bundle two");
  EXPECT_EQ(ReadFileOrDie(P("b.tar.gz.sig")), "sig two");

  // Unsigned over a signed pair: no stale signature stays beside the new bundle.
  Staged third = Stage("bundle three", "");
  // HadSig is true and SigTemp empty here: the old signature is moved aside, no new one arrives,
  // and the final recovery deletes the rollback copy.
  ASSERT_FALSE(Install(root_, third, recorder_.get()));
  EXPECT_EQ(List(dest_), std::vector<std::string>{"b.tar.gz"});
  EXPECT_EQ(ReadFileOrDie(P("b.tar.gz")), "bundle three");
  EXPECT_EQ(Outcomes(third.AuditTransactionID), std::vector<std::string>{"success"});
}

// A child killed after each install step: the next recovery restores the old pair (before the
// commit) or keeps the new one, and the transaction ends with exactly one outcome.
TEST_F(PairTest, KilledAfterEachStepRecoversOnePair) {
  TORVELIN_TEST_ALONE();
  // Steps 2, 3 and 5 are conditional in Install. The old pair and the signed staging make them all
  // happen, so each value from 1 to 7 has a step to stop at.
  for (int kill_after = 1; kill_after <= 7; ++kill_after) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    // Clears the previous round's files. The audit log is kept, and the new transaction id keeps
    // the rounds apart.
    for (const std::string& name : List(dest_)) ASSERT_EQ(::unlink(P(name).c_str()), 0);
    OldPair();
    Staged s = Stage("new bundle", "new sig");
    const pid_t child = ::torvelin::testing::ForkAlone();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)Install(root_, s, recorder_.get(), [kill_after](int step) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the parent
        // meets the folder just as the step left it.
        if (step == kill_after) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got past the hook exits with 3 and fails here, so a kill that did not happen is
    // not taken for a crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    ASSERT_FALSE(Recover(root_, JournalName(kBundle), recorder_.get()));
    // Step 6 is reported once the state-committed journal is written. After step 5 both new files
    // are already in place, but the journal still says prepared, so the old pair comes back.
    const bool committed = kill_after >= 6;
    EXPECT_EQ(List(dest_), (std::vector<std::string>{"b.tar.gz", "b.tar.gz.sig"}));
    EXPECT_EQ(ReadFileOrDie(P("b.tar.gz")), committed ? "new bundle" : "old bundle");
    EXPECT_EQ(ReadFileOrDie(P("b.tar.gz.sig")), committed ? "new sig" : "old sig");
    EXPECT_EQ(Outcomes(s.AuditTransactionID),
              std::vector<std::string>{committed ? "success" : "rolled-back"});
    // A second recovery finds nothing more to do.
    ASSERT_FALSE(Recover(root_, JournalName(kBundle), recorder_.get()));
    // Had the second recovery recorded the transaction again, there would be two entries.
    EXPECT_EQ(Outcomes(s.AuditTransactionID).size(), 1u);
  }
}

TEST_F(PairTest, NamesFollowTheBundleName) {
  const std::string j = JournalName("b.tar.gz");
  // The first 16 digits of the full hex digest are its first 8 bytes, the part JournalName
  // encodes.
  EXPECT_EQ(j, ".torvelin-backup-journal-" + HexSha("b.tar.gz").substr(0, 16) + ".json");
  EXPECT_EQ(LockName("b.tar.gz"), j + ".lock");
  EXPECT_NE(JournalName("c.tar.gz"), j);
  const std::string id = RandomLocalID();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A journal recovery cannot trust stops the backup and touches nothing.
TEST_F(PairTest, DamagedJournalsStopWithoutTouchingAnything) {
  // Describes an unsigned install stopped before its first move. The digests stay empty because a
  // prepared journal is rolled back without reading them.
  Journal good;
  good.DataFinal = "b.tar.gz";
  good.SigFinal = "b.tar.gz.sig";
  good.DataTemp = ".torvelin-backup-data-x";
  good.DataRollback = ".torvelin-backup-old-data-x";
  good.SigRollback = ".torvelin-backup-old-sig-x";
  good.HadData = true;  // the pair below was there before: a rollback keeps it
  good.HadSig = true;
  good.AuditTransactionID = tcf::NewID();
  good.Phase = "prepared";
  good.Sequence = 1;
  // Reseals after an edit, so the edited field is the only thing wrong with the journal.
  const auto sealed = [](Journal j) {
    j.Checksum = *ChecksumJournal(j);
    return *base::EncodeJson(j);
  };
  const std::string valid = sealed(good);
  const std::string kInvalid = "backup: invalid recovery journal";
  const std::string kMismatch = "backup: recovery journal checksum mismatch";
  struct Case {
    std::string Name, Text, Want;
  };
  // Each text has one fault. Dropping the opening brace of the valid text lets an extra key lead
  // the same object, and trailing spaces are legal JSON whitespace, so the padded journal fails
  // for its size alone.
  std::vector<Case> cases = {
      {"unknown key", "{\"extra\":1," + valid.substr(1), kInvalid},
      {"not json", "{\"version\":", kInvalid},
      {"over 64 KiB", valid + std::string(kMaxJournalBytes, ' '), kInvalid},
      {"wrong checksum", WithSequence2(valid), kMismatch},
  };
  for (auto [field, edit] : std::vector<std::pair<std::string, std::function<void(Journal&)>>>{
           {"version 1", [](Journal& j) { j.Version = 1; }},
           {"sequence 0", [](Journal& j) { j.Sequence = 0; }},
           {"no transaction", [](Journal& j) { j.AuditTransactionID.clear(); }},
           {"unknown phase", [](Journal& j) { j.Phase = "done"; }}}) {
    Journal j = good;
    edit(j);
    cases.push_back({field, sealed(j), kInvalid});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const std::string& name : List(dest_)) ASSERT_EQ(::unlink(P(name).c_str()), 0);
    OldPair();
    WriteFileOrDie(P(".torvelin-backup-data-x"), "staged");
    WriteFileOrDie(P(JournalName(kBundle)), c.Text);
    // Taken after the journal and the staged file are written, so both must still be there when
    // recovery refuses.
    const std::vector<std::string> before = List(dest_);
    base::Error err = Recover(root_, JournalName(kBundle), recorder_.get());
    EXPECT_EQ(err.Message(), c.Want);
    EXPECT_EQ(List(dest_), before);
    EXPECT_EQ(ReadFileOrDie(P("b.tar.gz")), "old bundle");
  }
  // The sealed journal itself recovers: the staged file goes, the pair stays.
  WriteFileOrDie(P(JournalName(kBundle)), valid);
  // The refused journals did not get as far as the recorder. This one does, and its transaction
  // must be open for the rollback to close it.
  ASSERT_FALSE(recorder_->BeginTransaction(base::Background(), good.AuditTransactionID, Intent()));
  ASSERT_FALSE(Recover(root_, JournalName(kBundle), recorder_.get()));
  EXPECT_EQ(List(dest_), (std::vector<std::string>{"b.tar.gz", "b.tar.gz.sig"}));
}

// Takes one journal through a changed bundle, an absent signature and a matching pair, then turns
// it back to prepared. The order matters, as each stage starts from the files and journal the one
// before left.
TEST_F(PairTest, CommittedPairIsVerifiedBeforeItIsKept) {
  Journal j;
  j.DataFinal = "b.tar.gz";
  j.SigFinal = "b.tar.gz.sig";
  j.DataTemp = ".torvelin-backup-data-x";
  j.DataRollback = ".torvelin-backup-old-data-x";
  j.SigRollback = ".torvelin-backup-old-sig-x";
  j.DataDigest = HexSha("new bundle");
  j.SigDigest = HexSha("new sig");
  j.AuditTransactionID = tcf::NewID();
  j.Sequence = 3;
  j.Phase = "audit-committed";
  // The name is right but the content does not hash to DataDigest, so only the digest comparison
  // can notice.
  WriteFileOrDie(P("b.tar.gz"), "changed after the crash");
  WriteFileOrDie(P("b.tar.gz.sig"), "new sig");
  ASSERT_FALSE(WriteJournal(root_, JournalName(kBundle), j));
  EXPECT_EQ(Recover(root_, JournalName(kBundle), recorder_.get()).Message(),
            "backup: committed pair digest mismatch");
  // The journal outlives the refusal, which lets the next two recoveries run on it without writing
  // it again.
  EXPECT_TRUE(*RegularExists(root_, JournalName(kBundle)));

  ASSERT_EQ(::unlink(P("b.tar.gz.sig").c_str()), 0);
  // The bundle is checked first, so it has to match again before the absent signature can be the
  // reported cause.
  WriteFileOrDie(P("b.tar.gz"), "new bundle");
  EXPECT_TRUE(Recover(root_, JournalName(kBundle), recorder_.get())
                  .Message()
                  .starts_with("backup: committed pair incomplete: "));

  // Audit already committed: verified, nothing recorded, leftovers and journal removed.
  WriteFileOrDie(P("b.tar.gz.sig"), "new sig");
  WriteFileOrDie(P(".torvelin-backup-old-data-x"), "old bundle");
  // The null recorder is part of the check: an attempt to record an outcome would end in an error.
  ASSERT_FALSE(Recover(root_, JournalName(kBundle), nullptr));
  EXPECT_EQ(List(dest_), (std::vector<std::string>{"b.tar.gz", "b.tar.gz.sig"}));

  // A prepared journal needs the recorder to close its transaction.
  j.Phase = "prepared";
  j.Sequence = 1;
  // Writing through WriteJournal renews the checksum after the edits. Both Had flags are false, so
  // the rollback clears the two final names before the recorder is found to be absent.
  ASSERT_FALSE(WriteJournal(root_, JournalName(kBundle), j));
  EXPECT_EQ(Recover(root_, JournalName(kBundle), nullptr).Message(),
            "backup: audit recorder unavailable during recovery");
}

}  // namespace
}  // namespace torvelin::backuppair
