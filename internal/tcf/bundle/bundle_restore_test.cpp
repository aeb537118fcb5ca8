/*
 * Exercises the restore of a bundle end to end: a source store is turned into a signed bundle, the
 * bundle is opened, verified and committed into a target store, and the target's files are
 * compared with a snapshot taken before. The fixture keeps that earlier snapshot, so a test can
 * ask for exactly the old state or exactly the old state plus the bundle's members. Failures and
 * crashes are brought about through CommitHook, which Commit calls with the name of a step, and
 * are then settled by a recovery or by a retry. Calls follow the order open, semantic
 * verification, commit. The last tests write journals by hand to pin down what the recovery
 * accepts.
 */
#include "internal/tcf/bundle/bundle_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/securewire/errors.h"
#include "internal/tcf/bundle/bundle_export.h"
#include "internal/tcf/bundle/bundle_open_test_util.h"
#include "internal/tcf/core/store_test_util.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::tcf {
namespace {

using bundletest::MakeBundle;
using bundletest::Member;
using bundletest::Snapshot;
using torvelin::testing::ReadFileOrDie;
using torvelin::testing::WriteFileOrDie;

// A source store with two memories and a skill, a bundle of it with a blob and two secrets, and a
// target store that already holds one memory of its own.
class BundleRestoreTest : public testutil::StoreFixture {
 protected:
  // Builds the source side first and the target last. The members are collected from the source
  // store's folder, so the artifacts, their events and the flush of the record files must all come
  // before that step.
  void SetUp() override {
    StoreFixture::SetUp();
    mem_a_ = MakeArtifact(kKindMemory);
    AppendChain(kKindMemory, mem_a_, 2);
    mem_b_ = MakeArtifact(kKindMemory);
    AppendChain(kKindMemory, mem_b_, 1);
    skill_ = MakeArtifact(kKindSkill);
    AppendChain(kKindSkill, skill_, 1);
    const std::string blob = "attachment bytes";
    const std::string h = base::Sha256Hex(blob);
    // Blobs are stored by content: the first two and the next two hex digits of the digest become
    // folders. A digest starting with ab12 gives blobs/ab/12/ab12..., so the name is valid only
    // for exactly these bytes.
    blob_name_ = "blobs/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
    ASSERT_FALSE(GetStore().FlushRecords());  // the record files as the log says
    members_ = bundletest::StoreMembers(root_);
    members_.push_back(Member(blob_name_, blob));
    members_.push_back(Member("secrets/" + mem_a_ + "/token", "per-artifact"));
    members_.push_back(Member("secrets/github", "named"));
    bundle_ = MakeBundle(members_);
    target_root_ = tmp_.Join("target");
    SetUpTargetAgain();
  }

  // A fresh target store holding one memory of its own.
  void SetUpTargetAgain() {
    // The whole folder goes, audit log included, so a test that loops over cases starts each one
    // without the files or outcomes of the one before.
    std::filesystem::remove_all(target_root_);
    target_ = std::make_unique<Store>(target_root_);
    ASSERT_FALSE(target_->Init());
    Artifact own = testutil::NewRecord(kKindMemory);
    ASSERT_FALSE(target_->WriteArtifact(own));
    ASSERT_FALSE(target_->AppendEvent(
        kKindMemory, testutil::NewEvent(own.ArtifactID, kEventTypeCreate, "", "", 1)));
    // Taken last, so that the target's own memory and its create event count as old state that a
    // rollback has to preserve.
    old_ = Snapshot(target_root_);
  }

  // Opens and signs exactly the bytes given, without the semantic verification. The reader is
  // local to this call, so the returned bundle must not depend on it afterwards.
  base::Result<std::unique_ptr<ValidatedBundle>> Open(const std::string& bundle,
                                                      const std::string& secrets = "") {
    platform::StringReader r(bundle);
    return OpenValidatedBundle(r, BundleTarget{target_.get(), secrets}, signer_.Sign(bundle));
  }
  // Opens and verifies the fixture's bundle.
  std::unique_ptr<ValidatedBundle> Verified(const std::string& secrets = "") {
    // Returns null only when the open fails. A failed verification is recorded as a test failure
    // but the bundle is still returned, so callers check the pointer and then go on to Commit.
    auto b = Open(bundle_, secrets);
    EXPECT_TRUE(b.has_value()) << b.error().Message();
    if (!b) return nullptr;
    base::Error err = (*b)->VerifySemantic(true);
    EXPECT_FALSE(err) << err.Message();
    return std::move(*b);
  }
  // The state a successful restore without secrets root gives.
  std::map<std::string, std::string> NewState() const {
    // Lays the members over old_ by their path in the bundle, which is also their path below the
    // store root. Where both hold the same path the member's body wins, so old_ must be current
    // when this is called.
    std::map<std::string, std::string> s = old_;
    for (const Member& m : members_) s[m.Name] = m.Body;
    return s;
  }
  // A log that does not exist yet reads as empty text, so a test looking for an outcome fails on
  // its own expectation and not inside ReadFileOrDie.
  std::string AuditLog() const {
    const std::string path = target_root_ + "/.audit/events.jsonl";
    return std::filesystem::exists(path) ? ReadFileOrDie(path) : std::string();
  }
  // Files a finished or recovered restore must not leave anywhere in the target.
  void ExpectNoRestoreLeftovers() {
    // The shared prefix catches both kinds of leftover: prepared files, which may lie in any
    // destination folder, and journals in the store root.
    for (const auto& [rel, body] : Snapshot(target_root_)) {
      EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
    }
  }
  // Uses a new recorder on the target's own audit folder, as a later process would, so the outcome
  // that the recovery writes lands in the log AuditLog reads.
  base::Error Recover(const std::string& secrets = "") {
    audit::FileRecorder recorder(target_root_ + "/.audit");
    return RecoverRestoreJournals(*target_, secrets, &recorder);
  }

  bundletest::Signer signer_;
  std::string mem_a_, mem_b_, skill_, blob_name_;
  // The members of bundle_, in the order they were added. Their number is also the number of
  // installs the crash test expects, which holds because the fresh target has none of these files.
  std::vector<Member> members_;
  std::string bundle_;
  std::string target_root_;
  std::unique_ptr<Store> target_;
  // The target as it was before the commit under test. A test that adds files to the target by
  // hand and expects them to survive has to take this snapshot again.
  std::map<std::string, std::string> old_;
};

TEST_F(BundleRestoreTest, CommitInstallsEveryFileAndRecordsTheAudit) {
  auto b = Verified();
  ASSERT_TRUE(b);
  // The store's files are the staged members themselves, moved, not copies of them.
  std::map<std::string, ino_t> staged;
  // The inode numbers must be read before the commit, while the files are still at their stage
  // paths. A rename within one file system keeps the inode, whereas a copy would get another one.
  for (const Member& m : members_) {
    struct stat st {};
    ASSERT_EQ(::stat(b->StagePath(m.Name).c_str(), &st), 0) << m.Name;
    staged[m.Name] = st.st_ino;
  }
  base::Error err = b->Commit();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Snapshot(target_root_), NewState());  // secrets/ under the store root
  ExpectNoRestoreLeftovers();
  for (const auto& [name, ino] : staged) {
    struct stat st {};
    ASSERT_EQ(::stat((target_root_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, ino) << name;
  }
  for (const auto& [kind, id] :
       {std::pair{kKindMemory, mem_a_}, {kKindMemory, mem_b_}, {kKindSkill, skill_}}) {
    auto want = GetStore().ReadEvents(kind, id);
    auto got = target_->ReadEvents(kind, id);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->size(), want->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].Hash, (*want)[i].Hash);
  }
  const std::string log = AuditLog();
  EXPECT_NE(log.find("\"code\":\"bundle.restore_completed\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"outcome\":\"success\""), std::string::npos) << log;
  // Three artifacts: two memories and one skill. The blob and the secrets are not counted.
  EXPECT_NE(log.find("{\"name\":\"artifact_count\",\"kind\":\"count\",\"number\":3}"),
            std::string::npos)
      << log;
  // Four events: two in the chain of mem_a_, one in that of mem_b_ and one in that of the skill.
  EXPECT_NE(log.find("{\"name\":\"event_count\",\"kind\":\"count\",\"number\":4}"),
            std::string::npos)
      << log;

  // A second commit does nothing.
  EXPECT_FALSE(b->Commit());
  // An unchanged log shows that the repeated call opened no further audit transaction, not merely
  // that it returned no error.
  EXPECT_EQ(AuditLog(), log);
}

TEST_F(BundleRestoreTest, SecretsGoToTheSecretsRoot) {
  const std::string secrets = tmp_.Join("secrets");
  auto b = Verified(secrets);
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->Commit());
  // With a separate secrets root the leading secrets/ is dropped: the member secrets/github ends
  // up as github directly below that root.
  EXPECT_EQ(ReadFileOrDie(secrets + "/github"), "named");
  EXPECT_EQ(ReadFileOrDie(secrets + "/" + mem_a_ + "/token"), "per-artifact");
  EXPECT_FALSE(std::filesystem::exists(target_root_ + "/secrets"));
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  // The test did not create this folder, so its mode is the one the restore gave it: access for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BundleRestoreTest, CommitNeedsTheSemanticVerification) {
  auto b = Open(bundle_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*b)->Commit().Message(), "tcf: bundle must pass semantic verification before commit");
  EXPECT_TRUE((*b)->VerifySemantic(false).Ok());
  // The passed verification does not outlast the Close: the Commit after it is refused with the
  // same message as the one made before any verification.
  ASSERT_FALSE((*b)->Close());
  EXPECT_EQ((*b)->Commit().Message(), "tcf: bundle must pass semantic verification before commit");
  EXPECT_EQ(Snapshot(target_root_), old_);
}

TEST_F(BundleRestoreTest, StaleDestinationRollsBackEveryInstall) {
  // A log left behind by a deleted artifact: its record is gone, so the verification passes and
  // the install of the log fails after the files sorted before it went in.
  const std::string stale = EventsRel(kKindMemory, mem_b_);
  WriteFileOrDie(target_root_ + "/" + stale, "stale\n");
  ASSERT_EQ(::chmod((target_root_ + "/" + stale).c_str(), 0600), 0);
  // The stale log now belongs to the old state, so the rollback must leave it in place while it
  // removes the files installed before it.
  old_ = Snapshot(target_root_);
  auto b = Verified();
  ASSERT_TRUE(b);
  base::Error err = b->Commit();
  ASSERT_TRUE(err);
  // The install refuses an occupied path instead of replacing the file, and the caller can
  // recognise that cause through the error chain.
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
  EXPECT_EQ(Snapshot(target_root_), old_);
  ExpectNoRestoreLeftovers();
  EXPECT_NE(AuditLog().find("\"outcome\":\"rolled-back\""), std::string::npos);

  // The rollback gave the moved files back to the bundle: with the stale file gone, the same
  // bundle commits.
  ASSERT_TRUE(std::filesystem::remove(target_root_ + "/" + stale));
  err = b->Commit();
  ASSERT_FALSE(err) << err.Message();
  // old_ still contains the stale text, but the bundle has a member at that same path, so NewState
  // holds the member's body there and the comparison is valid.
  EXPECT_EQ(Snapshot(target_root_), NewState());
  ExpectNoRestoreLeftovers();
}

// Blobs are named by their content, so one that is already present need not be a collision. What
// decides is whether its bytes match the name, and that is found out at the commit: the
// verification passes in both halves.
TEST_F(BundleRestoreTest, PresentBlobs) {
  const std::string blob_path = target_root_ + "/" + blob_name_;
  std::filesystem::create_directories(std::filesystem::path(blob_path).parent_path());
  {
    // Same content: kept as it is, not journaled.
    WriteFileOrDie(blob_path, "attachment bytes");
    ASSERT_EQ(::chmod(blob_path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(blob_path.c_str(), &before), 0);
    auto b = Verified();
    ASSERT_TRUE(b);
    base::Error err = b->Commit();
    ASSERT_FALSE(err) << err.Message();
    struct stat after {};
    ASSERT_EQ(::stat(blob_path.c_str(), &after), 0);
    // The same inode before and after means the file was left alone, not replaced by an identical
    // one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(Snapshot(target_root_), NewState());
  }
  {
    // Other content under the same name: refused before anything is installed.
    SetUpTargetAgain();
    // SetUpTargetAgain removed the whole target, so the folders for the blob have to be made a
    // second time.
    std::filesystem::create_directories(std::filesystem::path(blob_path).parent_path());
    WriteFileOrDie(blob_path, "other bytes");
    ASSERT_EQ(::chmod(blob_path.c_str(), 0600), 0);
    // Here the mismatching blob is part of the state that must survive, so the snapshot is
    // retaken. The first half could skip this because its bytes equal the member's.
    old_ = Snapshot(target_root_);
    auto b = Verified();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Commit().Message(), "tcf: existing blob mismatch");
    EXPECT_EQ(Snapshot(target_root_), old_);
    ExpectNoRestoreLeftovers();
  }
}

// Covers the free functions that open, verify and commit in one call. Each call gets a new reader,
// since reading a bundle uses the reader up.
TEST_F(BundleRestoreTest, StoreEntryPoints) {
  platform::StringReader r1(bundle_);
  EXPECT_TRUE(base::Is(Restore(*target_, r1, ""), securewire::ErrUnsignedInput));
  platform::StringReader r2(bundle_);
  auto dry = RestoreDryRun(*target_, r2);
  ASSERT_FALSE(dry.has_value());
  EXPECT_TRUE(base::Is(dry.error(), securewire::ErrUnsignedInput));

  platform::StringReader r3(bundle_);
  base::Error err = RestoreWithOptions(*target_, r3, "", signer_.Sign(bundle_));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Snapshot(target_root_), NewState());
  // The same bundle again collides at once.
  platform::StringReader r4(bundle_);
  err = RestoreWithOptions(*target_, r4, "", signer_.Sign(bundle_));
  // Only the fixed start and end of the message are compared, because the artifact reported in
  // between has an ID made anew in each run.
  EXPECT_TRUE(err.Message().starts_with("tcf: artifact ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" already exists")) << err.Message();
}

TEST_F(BundleRestoreTest, DryRunCountsAddsAndCollisions) {
  const std::string mem_c = MakeArtifact(kKindMemory);
  AppendChain(kKindMemory, mem_c, 1);
  // Puts a record with the source skill's ID into the target. The record alone, without any
  // events, is enough to count as a collision.
  ASSERT_FALSE(target_->WriteArtifact(Record(kKindSkill, skill_)));
  old_ = Snapshot(target_root_);
  ASSERT_FALSE(GetStore().FlushRecords());  // the record files as the log says
  const std::string bundle = MakeBundle(bundletest::StoreMembers(root_));

  platform::StringReader r(bundle);
  auto result = RestoreDryRunWithOptions(*target_, r, "", signer_.Sign(bundle));
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  ASSERT_EQ(result->ByKind.size(), 2u);
  // The three memories are mem_a_, mem_b_ and mem_c. The target's own memory has a different ID,
  // so it is neither an add nor a collision.
  EXPECT_EQ(result->ByKind.at(kKindMemory).Adds, 3);
  EXPECT_TRUE(result->ByKind.at(kKindMemory).CollisionIDs.empty());
  EXPECT_EQ(result->ByKind.at(kKindSkill).Adds, 0);
  EXPECT_EQ(result->ByKind.at(kKindSkill).CollisionIDs, std::vector<std::string>{skill_});
  EXPECT_EQ(Snapshot(target_root_), old_);
}

// Runs the whole path through real files and the external age and age-keygen programs, which must
// be installed for this test to pass.
TEST_F(BundleRestoreTest, ExportEncryptSignVerifyRestoreRoundTrip) {
  const std::string tool = MakeArtifact(kKindTool);
  AppendChain(kKindTool, tool, 3);
  const std::string dir = tmp_.Join("backup");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string plain = dir + "/b.tgz", enc = dir + "/b.tgz.age", sig = enc + ".sig";
  {
    platform::StringWriter sink;
    BundleOpts opts;
    opts.TorvelinVersion = "test";
    base::Error err = Bundle(GetStore(), sink, opts);
    ASSERT_FALSE(err) << err.Message();
    WriteFileOrDie(plain, sink.Str());
  }
  // Encrypt with the age program, sign what is stored, check it as the verify command would.
  const std::string ids = dir + "/id.txt";
  std::string recipient;
  ASSERT_EQ(torvelin::testing::RunCommand("age-keygen -o " + ids + " 2>/dev/null"), 0);
  ASSERT_EQ(torvelin::testing::RunCommand("age-keygen -y " + ids, &recipient), 0);
  // The printed recipient ends in a newline, which would cut the shell command in two, so it is
  // trimmed before being put into the command line.
  ASSERT_EQ(torvelin::testing::RunCommand("age -r " + std::string(base::TrimSpace(recipient)) +
                                          " -o " + enc + " " + plain),
            0);
  const std::string encrypted = ReadFileOrDie(enc);
  // The signature covers the encrypted bytes, so it can be checked without the decryption
  // identity. Signing the plain archive instead would not match the file that is opened later.
  RestoreOptions opts = signer_.Sign(encrypted);
  WriteFileOrDie(sig, opts.Signature);
  const std::string pub = dir + "/backup.pub";
  WriteFileOrDie(pub, MarshalPubKeyRecord(signer_.Pub()));
  ASSERT_FALSE(VerifyBundle(pub, enc, opts.Signature));
  auto trusted = LoadTrustedPublicKey(pub, KeyID(signer_.Pub()), {});
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Message();
  ASSERT_EQ(::chmod(ids.c_str(), 0600), 0);
  auto identities = LoadAgeIdentitiesBounded(ids, {});
  ASSERT_TRUE(identities.has_value()) << identities.error().Message();

  // Built only from what was loaded back from disk, not from the signer's own options. The
  // signature is left out here because OpenValidatedBundleFile is given the path of the signature
  // file.
  RestoreOptions file_opts;
  file_opts.TrustedPubKey.assign(trusted->Key.begin(), trusted->Key.end());
  file_opts.ExpectedKeyID = trusted->KeyID;
  file_opts.DecryptIdentities = *identities;
  Store empty(tmp_.Join("empty"));
  auto b = OpenValidatedBundleFile(enc, sig, BundleTarget{&empty, ""}, file_opts);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  base::Error err = (*b)->VerifySemantic(true);
  ASSERT_FALSE(err) << err.Message();
  err = (*b)->Commit();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE((*b)->Close());

  for (std::string_view kind : kAllKinds) {
    auto want = GetStore().ListArtifacts(kind);
    ASSERT_TRUE(want.has_value());
    for (const Artifact& a : *want) {
      SCOPED_TRACE(a.ArtifactID);
      auto src = GetStore().ReadEvents(kind, a.ArtifactID);
      auto dst = empty.ReadEvents(kind, a.ArtifactID);
      ASSERT_TRUE(src && dst) << (dst ? "" : dst.error().Message());
      ASSERT_EQ(dst->size(), src->size());
      for (size_t i = 0; i < src->size(); ++i) {
        // Comparing the encoded events covers all encoded fields, where comparing hashes alone
        // would not show a field that the hash leaves out.
        EXPECT_EQ(*MarshalEvent((*dst)[i]), *MarshalEvent((*src)[i]));
      }
      EXPECT_EQ(ReadFileOrDie(empty.Root() + "/" + ArtifactRel(kind, a.ArtifactID)),
                ReadFileOrDie(root_ + "/" + ArtifactRel(kind, a.ArtifactID)));
    }
  }
}

// ---- Crashes and failed steps ------------------------------------------------------------------

// Every step of a commit of a bundle of that many files, in order.
std::vector<std::string> CommitSteps(size_t files) {
  // These names must match the ones Commit passes to its hook. Two files give eight steps:
  // journal:prepared, install:0, install:1 and the five closing ones.
  std::vector<std::string> steps{"journal:prepared"};
  for (size_t i = 0; i < files; ++i) steps.push_back("install:" + std::to_string(i));
  for (const char* s :
       {"sync:installed", "journal:committed", "audit:complete", "journal:audit-committed", "journal:remove"}) {
    steps.push_back(s);
  }
  return steps;
}

TEST_F(BundleRestoreTest, CrashAtAnyStepRecoversToTheOldOrTheNewState) {
  TORVELIN_TEST_ALONE();
  const auto steps = CommitSteps(members_.size());
  const std::string base_dir = tmp_.Join("crash");
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string& step = steps[k];
    SCOPED_TRACE(step);
    SetUpTargetAgain();
    // The commit runs in a forked child, so that it can die in the middle while the parent lives
    // on to inspect what was left on disk.
    pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child commits and dies at the step, leaving whatever it wrote.
      auto b = Open(bundle_);
      // The exit codes tell the parent what happened: 2 means the bundle did not open or verify, 3
      // that Commit returned without reaching the step, and 0 that the child died where intended.
      // A misspelled step name therefore shows up as 3.
      if (!b || (*b)->VerifySemantic(true)) ::_exit(2);
      (*b)->CommitHook = [&](std::string_view at) -> base::Error {
        // _exit runs no destructors, so neither the bundle nor the store can tidy up and the files
        // stay as a killed process would leave them.
        if (at == step) ::_exit(0);
        return {};
      };
      (void)(*b)->Commit();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The next opening on the store recovers, whatever the bundle.
    auto b = Open(MakeBundle({}));
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    // This call runs the journal recovery. The empty bundle adds nothing itself, so any change in
    // the target comes from recovering the child's restore.
    base::Error err = (*b)->VerifySemantic(false);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE((*b)->Close());
    // The dead child's work folder went with that opening, and the opening's own with its Close.
    EXPECT_TRUE(bundletest::WorkDirs(target_root_).empty());

    // The hook is called before its step is carried out, so dying at journal:committed still means
    // the old state. The first step with the mark on disk is audit:complete, third from the end:
    // for two files that is index 5 of 8 steps.
    const bool done = k >= steps.size() - 3;  // the committed mark is on disk
    const auto snapshot = Snapshot(target_root_);
    if (step == "journal:prepared") {
      // Died before the journal: only the prepared temporary files are left, none installed.
      for (const auto& [rel, body] : snapshot) {
        if (!old_.contains(rel)) {
          EXPECT_NE(rel.find(".restore-prepared-"), std::string::npos) << rel;
        }
      }
      // Without a journal the recovery cannot know of the prepared files, so neither the exact
      // comparison nor the check for leftovers applies to this step.
      continue;
    }
    EXPECT_EQ(snapshot, done ? NewState() : old_);
    ExpectNoRestoreLeftovers();
    const std::string log = AuditLog();
    EXPECT_NE(log.find(done ? "\"outcome\":\"success\"" : "\"outcome\":\"rolled-back\""),
              std::string::npos)
        << log;
  }
}

// Unlike a crash, an error from the hook returns control to Commit, which may roll back by itself.
// Each case therefore has two expectations, one right after the failed Commit and one after the
// recovery.
TEST_F(BundleRestoreTest, FailedStepsLeaveTheJournalToTheRecovery) {
  struct Case {
    std::string Step;
    std::string Message;  // prefix of Commit's error
    // Whether the members are in place when Commit returns its error. Only the failure at
    // sync:installed is undone inside Commit; from journal:committed on the files stay.
    bool InstalledAfterCommit;
    // Whether the recovery rolls forward. A failure at journal:committed leaves the files
    // installed but no mark, so the recovery takes them out again, while the later steps find the
    // mark and keep them.
    bool DoneAfterRecovery;
  };
  const std::vector<Case> cases = {
      {"sync:installed", "injected", false, false},
      {"journal:committed", "injected", true, false},
      {"audit:complete", "tcf: complete restore audit: injected", true, true},
      {"journal:audit-committed", "injected", true, true},
      {"journal:remove", "injected", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    SetUpTargetAgain();
    {
      auto b = Verified();
      ASSERT_TRUE(b);
      b->CommitHook = [&](std::string_view at) -> base::Error {
        return at == c.Step ? base::NewError("injected") : base::Error();
      };
      base::Error err = b->Commit();
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.Message)) << err.Message();
      std::map<std::string, std::string> now;
      for (const auto& [rel, body] : Snapshot(target_root_)) {
        // A journal or prepared files may still lie around until Recover runs, so they are left
        // out of this comparison. The full check follows after the recovery.
        if (rel.find(".restore-") == std::string::npos) now[rel] = body;
      }
      EXPECT_EQ(now, c.InstalledAfterCommit ? NewState() : old_);
    }
    ASSERT_FALSE(Recover());
    EXPECT_EQ(Snapshot(target_root_), c.DoneAfterRecovery ? NewState() : old_);
    ExpectNoRestoreLeftovers();
    // A second recovery finds nothing to do.
    EXPECT_FALSE(Recover());
  }
}

TEST_F(BundleRestoreTest, RetriedCommitIsNotUndoneByTheJournalOfTheFailedTry) {
  // The first try fails after its journal is written, before or after the committed mark; the
  // retry must settle that journal, or a later recovery rolls the first try back over the files
  // the retry installed.
  for (const std::string step :
       {"sync:installed", "journal:committed", "audit:complete", "journal:audit-committed"}) {
    SCOPED_TRACE(step);
    SetUpTargetAgain();
    {
      auto b = Verified();
      ASSERT_TRUE(b);
      b->CommitHook = [&](std::string_view at) -> base::Error {
        return at == step ? base::NewError("injected") : base::Error();
      };
      ASSERT_TRUE(b->Commit());
      // Clearing the hook lets the second try run through all its steps; the bundle itself stays
      // open and verified.
      b->CommitHook = nullptr;
      base::Error err = b->Commit();
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(b->Close());
    }
    // Checked before and after the recovery: the first comparison shows that the retry installed
    // the files, the second that no journal of the failed try was left to remove them.
    EXPECT_EQ(Snapshot(target_root_), NewState());
    ASSERT_FALSE(Recover());
    EXPECT_EQ(Snapshot(target_root_), NewState());
    ExpectNoRestoreLeftovers();
    const std::string log = AuditLog();
    EXPECT_NE(log.find("\"outcome\":\"success\""), std::string::npos) << log;
  }
}

// ---- Journals
// ---------------------------------------------------------------------------------------

TEST_F(BundleRestoreTest, RecoveryRefusesJournalsItCannotTrust) {
  // The name needs the exact form with 32 hex digits, or the recovery would not take the file for
  // a journal at all.
  const std::string journal = target_root_ + "/.restore-journal-" + std::string(32, 'a') + ".json";
  RestoreJournal j;
  // The root is neither the store root nor the secrets root passed to Recover, so acting on this
  // entry would touch files outside the restore's own roots.
  j.Entries.push_back(RestoreJournalEntry{tmp_.Join("other-secrets"), "x", "y", {}, false});
  auto encoded = base::EncodeJson(j);
  ASSERT_TRUE(encoded.has_value());

  struct Case {
    std::string What;
    std::string Content;
    std::string Secrets;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"root of another secrets store", *encoded, tmp_.Join("secrets"),
       "tcf: restore journal root mismatch: security: path escapes root"},
      {"version 2", "{\"version\":2,\"committed\":false,\"auditCommitted\":false,\"entries\":[]}",
       "", "tcf: invalid restore recovery journal"},
      {"unknown key",
       "{\"version\":1,\"committed\":false,\"auditCommitted\":false,\"entries\":[],\"x\":1}", "",
       "tcf: invalid restore recovery journal"},
      {"two values", "{\"version\":1,\"entries\":[]} {}", "",
       "tcf: invalid restore recovery journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case overwrites the same path, so only one journal is present at a time and the message
    // can come from no other.
    WriteFileOrDie(journal, c.Content);
    ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    EXPECT_EQ(Recover(c.Secrets).Message(), c.Message);
    // The journal stays and blocks every later verification on the store.
    EXPECT_TRUE(std::filesystem::exists(journal));
    // Opening succeeds despite the bad journal. The refusal comes from VerifySemantic, which
    // recovers first, so no commit can be reached while the journal is there.
    auto b = Open(bundle_, c.Secrets);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ((*b)->VerifySemantic(false).Message(), c.Message);
  }
}

TEST_F(BundleRestoreTest, JournalOfAManyFileRestoreIsReadBack) {
  // A restore of 40000 files writes a journal of several MiB; the recovery must read it.
  RestoreJournal j;
  j.AuditTransactionID.clear();
  for (int i = 0; i < 40000; ++i) {
    const std::string n = std::to_string(i);
    // The index is padded with zeros to 24 characters, so 7 becomes 23 zeros and a 7. Decimal
    // digits are also hex digits, which keeps the name in the form of a real prepared file.
    j.Entries.push_back(RestoreJournalEntry{
        target_root_, "events/memories/.restore-prepared-" + std::string(24 - n.size(), '0') + n,
        "events/memories/" + NewID() + ".jsonl", base::Sha256Sum(n), false});
  }
  auto encoded = base::EncodeJson(j);
  ASSERT_TRUE(encoded.has_value());
  // Proves that the journal is large enough to matter: 4 MiB over 40000 entries needs only about
  // 105 bytes for each. The next check keeps it below the limit for reading.
  ASSERT_GT(encoded->size(), 4u << 20);
  ASSERT_LT(static_cast<std::int64_t>(encoded->size()), kMaxRestoreJournalBytes);
  // One prepared file that really exists is removed with the journal.
  const std::string temp = target_root_ + "/" + j.Entries[7].Temp;
  WriteFileOrDie(temp, "x");
  ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
  const std::string journal = target_root_ + "/.restore-journal-" + RandomBundleID() + ".json";
  WriteFileOrDie(journal, *encoded);
  ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);

  base::Error err = Recover();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(RandomBundleID, IsThirtyTwoLowerHexDigits) {
  const std::string a = RandomBundleID();
  EXPECT_TRUE(IsLowerHex(a, 32)) << a;
  // Two equal values from 16 random bytes have a chance of 1 in 2^128, so a match would mean that
  // the source repeats itself.
  EXPECT_NE(a, RandomBundleID());
}

}  // namespace
}  // namespace torvelin::tcf
