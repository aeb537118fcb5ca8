/*
 * Runs the installer of an existing-account genesis against real files in temporary folders: first
 * installs, repeats, refusals, and recovery of runs that were stopped or killed. Two genesis
 * results are built once; in the conflict tests one is the state on disk and the other is the
 * state that must not be mixed with it. The fixture plants files before a run and afterwards
 * compares the account folder with one genesis. Installer hooks stop a run at a boundary, and a
 * later Recover on the same root must finish it or refuse without losing what is there.
 */
#include "internal/identity/genesis_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/genesis_journal_internal.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/coordinator.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

namespace fs = std::filesystem;

// Two different genesis results of one device (other random bytes), built once: a derivation
// costs about a second.
const ExistingAccountGenesisResult& Genesis(int which) {
  // A function-local static is filled on first use and then shared by the tests of this process,
  // so the cost of both derivations is paid once.
  static const std::vector<ExistingAccountGenesisResult> kBuilt = [] {
    std::vector<ExistingAccountGenesisResult> out;
    for (uint8_t variant : {0, 1}) {
      std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
      // The random source is handed over by pointer, so it has to stay alive until the build
      // returns.
      ScriptedRandom random(GenesisTestRandom(variant));
      out.push_back(
          TestMust(BuildExistingAccountGenesis(GenesisTestInput(phrase, &random)), "genesis"));
    }
    return out;
  }();
  // The index is not checked: only 0 and 1 are valid.
  return kBuilt[static_cast<size_t>(which)];
}

// The checksum is left unset because the encoder computes it. The encoder also validates the
// record first, so g must be a genesis that passes ValidateGenesisJournal.
std::string JournalBytes(const ExistingAccountGenesisResult& g) {
  ExistingAccountGenesisJournal j;
  j.Version = 1;
  j.Chain = g.Chain;
  j.SecurityEpoch = g.SecurityEpoch;
  return TestMust(EncodeGenesisJournal(base::RealClock(), j), "journal").Bytes;
}

// Hooks keep their defaults here; a test that wants to stop a run sets them on the returned
// object.
ExistingAccountGenesisInstaller MakeInstaller(std::string root,
                                              securityepoch::Coordinator* c = nullptr) {
  ExistingAccountGenesisInstaller installer;
  installer.IdentityRoot = std::move(root);
  installer.Coordinator = c;
  return installer;
}

// GoogleTest builds a new fixture for each test, so no test sees another's folder. The identity
// root below dir_ does not exist at first: either Write or the installer creates it.
class GenesisInstallerTest : public ::testing::Test {
 protected:
  std::string Account() const { return dir_.Join("identity/account"); }
  std::string File(std::string_view name) const { return Account() + "/" + std::string(name); }
  bool Exists(std::string_view name) const { return fs::exists(File(name)); }
  std::string Read(std::string_view name) const { return testing::ReadFileOrDie(File(name)); }
  // Folder and file modes are set explicitly, since the modes given at creation depend on the
  // umask of whoever runs the tests.
  void Write(std::string_view name, const std::string& data) const {
    fs::create_directories(Account());
    ::chmod(dir_.Join("identity").c_str(), 0700);
    ::chmod(Account().c_str(), 0700);
    testing::WriteFileOrDie(File(name), data);
    ::chmod(File(name).c_str(), 0600);
  }
  // A set makes the comparison independent of the order in which the directory is listed, which is
  // unspecified. Stages, temporaries and the lock file are listed too.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Account())) out.insert(e.path().filename());
    return out;
  }
  // Each call returns a new installer without a coordinator, so an Install followed by a Recover
  // here passes its state through the disk, not through the object.
  ExistingAccountGenesisInstaller Installer() const { return MakeInstaller(dir_.Join("identity")); }
  // The account folder holds exactly the installed genesis g (and the lock file).
  void ExpectInstalled(const ExistingAccountGenesisResult& g) const {
    // The comparison is exact: a journal, stage or temporary left behind fails it just as a
    // missing file does.
    EXPECT_EQ(Names(),
              (std::set<std::string>{"chain.cbor", "security-epoch.json",
                                     "security-coordinator.json", std::string(kGenesisLockName)}));
    // The chain is read back through its own store and compared by the roster hash that the
    // builder had verified.
    ChainStore chain(File("chain.cbor"));
    auto head = chain.Head();
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->Hash, g.Verified.Hash);
    EXPECT_EQ(Read("security-epoch.json"),
              securityepoch::EncodeSecurityEpochState(g.SecurityEpoch).value());
    // This coordinator took no part in the install, so what it reports has to come from the files.
    securityepoch::Coordinator c(dir_.Join("identity"));
    auto current = c.CurrentForRecovery("account");
    ASSERT_TRUE(current) << current.error().Message();
    // The first record has generation 1. After a repeated install the value must still be 1, so
    // committing the same genesis again may not count as a change.
    EXPECT_EQ(current->CoordinatorGeneration, 1u);
    EXPECT_EQ(current->BarrierID, g.SecurityEpoch.BarrierID);
  }

  testing::TempDir dir_;
};

TEST_F(GenesisInstallerTest, InstallRerunAndNothingPending) {
  const auto& g = Genesis(0);
  auto got = Installer().Install(base::Context(), g);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Hash, g.Verified.Hash);
  ExpectInstalled(g);
  // The bytes are kept because an equal roster hash would not show whether the file itself had
  // been changed.
  const std::string chain = Read("chain.cbor");

  // The same genesis again re-runs the commit under the equal record and converges.
  auto again = Installer().Install(base::Context(), g);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Hash, g.Verified.Hash);
  ExpectInstalled(g);
  EXPECT_EQ(Read("chain.cbor"), chain);

  // With no journal waiting, Recover succeeds and reports Completed as false; having nothing to do
  // is not an error.
  auto recovered = Installer().Recover(base::Context());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_FALSE(recovered->Completed);
}

// A second, different genesis after a completed one is refused before its journal is written,
// so no journal is left that every later start would fail on.
TEST_F(GenesisInstallerTest, SecondGenesisRefusedBeforeItsJournal) {
  // This install has to succeed, or the refusal below would prove nothing about completed state.
  ASSERT_TRUE(Installer().Install(base::Context(), Genesis(0)));
  auto second = Installer().Install(base::Context(), Genesis(1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrExistingAccountGenesisConflict))
      << second.error().Message();
  // The exact file list shows that the refused attempt left no journal or stage, and the hashes
  // show that the first genesis is still the one installed.
  ExpectInstalled(Genesis(0));
  auto recovered = Installer().Recover(base::Context());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_FALSE(recovered->Completed);

  // Any one of the three files of another state is enough to refuse.
  for (const char* name : {"chain.cbor", "security-epoch.json", "security-coordinator.json"}) {
    SCOPED_TRACE(name);
    // A new folder for each name, because the install that prepares the case must start without
    // earlier state.
    testing::TempDir other;
    ExistingAccountGenesisInstaller installer = MakeInstaller(other.Join("identity"));
    ASSERT_TRUE(installer.Install(base::Context(), Genesis(0)));
    // The named file is kept and the other two are removed. For "security-epoch.json", for
    // example, chain.cbor and security-coordinator.json go, so the refusal can rest on the epoch
    // file alone.
    const std::string kept = testing::ReadFileOrDie(other.Join("identity/account/") + name);
    for (const char* n : {"chain.cbor", "security-epoch.json", "security-coordinator.json"}) {
      // The string_view makes this a comparison of text; two plain char pointers would be compared
      // by address.
      if (std::string_view(n) != name) fs::remove(other.Join("identity/account/") + n);
    }
    auto got = installer.Install(base::Context(), Genesis(1));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrExistingAccountGenesisConflict));
    // A journal here would mean that the conflict was noticed only after the second genesis had
    // been made durable.
    EXPECT_FALSE(fs::exists(other.Join("identity/account/security-transition.journal.json")));
    EXPECT_EQ(testing::ReadFileOrDie(other.Join("identity/account/") + name), kept);
  }
}

// A journal stage of another attempt, left by a run that died before its journal was durable, is
// removed by the next attempt; a stage of the chain with other bytes is a conflict and stays.
TEST_F(GenesisInstallerTest, StaleStages) {
  // This stage holds a complete, valid journal of the other genesis, so the new attempt must
  // discard it even though its content could be read.
  Write(kGenesisJournalStageName, JournalBytes(Genesis(1)));
  // Beside it lies a temporary with the installer's prefix and unfinished content. The exact file
  // list in ExpectInstalled proves that both are gone.
  Write(std::string(kGenesisTempPrefix) + "0123456789abcdef01234567", "half a journal");
  auto got = Installer().Install(base::Context(), Genesis(0));
  ASSERT_TRUE(got) << got.error().Message();
  ExpectInstalled(Genesis(0));

  testing::TempDir other;
  ExistingAccountGenesisInstaller installer = MakeInstaller(other.Join("identity"));
  // The hook's error ends the install once its journal is durable, which leaves the state in which
  // Recover has work to do.
  installer.Hooks.AfterJournalDurable = [] { return base::NewError("stop"); };
  ASSERT_FALSE(installer.Install(base::Context(), Genesis(0)));
  testing::WriteFileOrDie(other.Join("identity/account/chain.cbor.genesis-stage"), "other");
  ::chmod(other.Join("identity/account/chain.cbor.genesis-stage").c_str(), 0600);
  // Hooks are cleared so that an error from Recover is caused by the planted stage and not by the
  // stop above.
  installer.Hooks = {};
  auto conflict = installer.Recover(base::Context());
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrExistingAccountGenesisConflict));
  // Refusal must not cost data: the foreign stage keeps its bytes and the journal stays for a
  // later attempt.
  EXPECT_EQ(testing::ReadFileOrDie(other.Join("identity/account/chain.cbor.genesis-stage")),
            "other");
  EXPECT_TRUE(fs::exists(other.Join("identity/account/security-transition.journal.json")));
}

// A roster renewal journal is its coordinator's: start-up leaves it alone, an install meets it
// as a conflict. A damaged genesis journal still fails the start.
TEST_F(GenesisInstallerTest, RenewalJournalLeftAloneDamagedGenesisJournalFails) {
  // Builds a renewal journal by hand with the five keys, in the order IsRosterRenewalJournal
  // expects. That function checks keys and checksum but not the records inside, so small
  // placeholder records are enough.
  auto renewal = [](bool good_checksum) {
    // The zero-length string adds nothing, so the previous roster hash is a 1 followed by 31
    // sevens, 32 numbers in all.
    const std::string head =
        R"({"version":1,"previousRosterHash":[)" + std::string("1") + std::string(",2", 0) +
        [] {
          std::string s;
          for (int i = 1; i < 32; ++i) s += ",7";
          return s;
        }() +
        R"(],"nextRoster":{"Manifest":null,"SignerKeyIDs":null,"Signatures":null},)" +
        R"("nextEpoch":{"version":1},"checksum":)";
    // The checksum is taken over the text with 32 zeros in its place, because it cannot cover
    // itself.
    base::JsonWriter zeros;
    zeros.BeginArray();
    for (int i = 0; i < 32; ++i) zeros.Uint(0);
    zeros.EndArray();
    base::Sha256 h;
    // Domain, one NUL byte, then the JSON text: the same order as in JournalChecksum. The NUL
    // needs an explicit length, since a view made from the bare literal would be empty.
    h.Update(std::string_view("torvelin/roster-renewal-journal/v1"));
    h.Update(std::string_view("\0", 1));
    h.Update(head + zeros.Str() + "}");
    Bytes32 sum = h.Finish();
    // Flipping one bit keeps 32 numbers in byte range, so the shape checks still pass and the
    // checksum comparison alone decides.
    if (!good_checksum) sum[0] ^= 1;
    base::JsonWriter w;
    w.BeginArray();
    for (uint8_t b : sum) w.Uint(b);
    w.EndArray();
    return head + w.Str() + "}";
  };
  // The file has the name the genesis journal uses too, so content is what tells the two kinds
  // apart.
  Write("security-transition.journal.json", renewal(true));
  auto recovered = Installer().Recover(base::Context());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  EXPECT_FALSE(recovered->Completed);
  EXPECT_EQ(Read("security-transition.journal.json"), renewal(true));
  auto install = Installer().Install(base::Context(), Genesis(0));
  ASSERT_FALSE(install);
  EXPECT_TRUE(base::Is(install.error(), ErrExistingAccountGenesisConflict));
  // The refused install must leave the renewal journal byte for byte, as its own coordinator still
  // needs it.
  EXPECT_EQ(Read("security-transition.journal.json"), renewal(true));

  // Damaged: no longer a renewal journal, so read (and refused) as a genesis journal.
  Write("security-transition.journal.json", renewal(false));
  EXPECT_FALSE(Installer().Recover(base::Context()));

  std::string damaged = JournalBytes(Genesis(0));
  // The checksum is the last array in the text, so the last bracket opens it. Its first digit
  // becomes 9, or 8 if it was 9 already: 27 turns into 97, and the length of the text does not
  // change.
  damaged.replace(damaged.rfind("[") + 1, 1, damaged[damaged.rfind("[") + 1] == '9' ? "8" : "9");
  Write("security-transition.journal.json", damaged);
  auto failed = Installer().Recover(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrExistingAccountGenesisConflict));
  // A journal that cannot be accepted is kept as it was, neither removed nor rewritten.
  EXPECT_EQ(Read("security-transition.journal.json"), damaged);
}

// Covers the decoder directly, then the size bound through Recover. The decoder accepts one
// spelling of a journal, so both the key order and the lack of white space matter.
TEST_F(GenesisInstallerTest, JournalReader) {
  const std::string good = JournalBytes(Genesis(0));
  auto decoded = DecodeGenesisJournal(base::RealClock(), good);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->Roster.Hash, Genesis(0).Verified.Hash);
  // Pinning the start of the text catches a changed member order or added spacing, which would
  // make journals already on disk unreadable.
  EXPECT_TRUE(good.starts_with(R"({"version":1,"chain":{"Anchor":{"Anchor":{"Version":1,)"))
      << good.substr(0, 80);
  EXPECT_NE(good.find(R"("RecoveryKDFProfileID":"argon2id-256m-t3-p1-v1")"), std::string::npos);
  // The double bracket shows that a key ID inside the list is itself written as an array of
  // numbers.
  EXPECT_NE(good.find(R"("SignerKeyIDs":[[)"), std::string::npos);
  EXPECT_NE(good.find(R"("securityEpoch":{"version":1,"scopeType":"account",)"), std::string::npos);

  std::string other_sum = good;
  const size_t last = other_sum.rfind(',') + 1;  // the checksum's last number
  // Changes the first digit of that number to 1, or to 2 if it was 1, so 45 becomes 15 while the
  // JSON stays well formed.
  other_sum.replace(last, 1, other_sum[last] == '1' ? "2" : "1");
  std::string extra_key = good;
  // Position 1 is just after the opening brace, so the text remains valid JSON with one member too
  // many.
  extra_key.insert(1, R"("extra":1,)");
  struct Case {
    std::string Name, Data, Want;
  };
  const std::string conflict = "identity: existing-account genesis conflicts with durable state";
  // The cases fail at different steps. The changed number fails the checksum; the newline passes
  // the parser, which allows trailing data, and fails the comparison with the re-encoded text. The
  // extra key is refused while parsing, and that error comes out unchanged.
  for (const Case& c : {Case{"checksum number", other_sum, conflict},
                        Case{"trailing newline", good + "\n", conflict},
                        Case{"lower-case keys",
                             [&] {
                               std::string s = good;
                               // Eight characters are the key with both quotes. The reader's
                               // unknown-field error is not expected here: the altered key must
                               // end in a conflict instead.
                               s.replace(s.find("\"Anchor\""), 8, "\"anchor\"");
                               return s;
                             }(),
                             conflict},
                        Case{"extra key", extra_key, "json: unknown field \"extra\""}}) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeGenesisJournal(base::RealClock(), c.Data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.Want);
  }

  // The file bound: 2 MiB is read (and refused for what it holds), one byte more is not read.
  Write("security-transition.journal.json", std::string(kMaxGenesisJournalBytes, ' '));
  // Spaces hold no JSON value, so both sizes fail; the kind of error is what tells whether the
  // content was read.
  auto at_bound = Installer().Recover(base::Context());
  ASSERT_FALSE(at_bound);
  EXPECT_FALSE(base::Is(at_bound.error(), securewire::ErrResourceLimitExceeded));
  Write("security-transition.journal.json", std::string(kMaxGenesisJournalBytes + 1, ' '));
  auto over = Installer().Recover(base::Context());
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), securewire::ErrResourceLimitExceeded));
}

// The records inside "chain" carry their field names as keys, as other devices' journals do.
TEST(GenesisJournalTest, ChainKeysAreTheFieldNames) {
  auto value = base::ParseJson(JournalBytes(Genesis(0)));
  ASSERT_TRUE(value);
  // Keys are returned in the order of the text. A null value gives an empty list, so a missing
  // record shows up as a failed comparison.
  auto keys = [](const base::JsonValue* v) {
    std::vector<std::string> out;
    if (v != nullptr) {
      for (const auto& m : v->Members()) out.push_back(m.Key);
    }
    return out;
  };
  const base::JsonValue* chain = value->Find("chain");
  ASSERT_NE(chain, nullptr);
  using V = std::vector<std::string>;
  // Order is compared as well as spelling, because the decoder requires its own re-encoding to
  // match the input byte for byte.
  EXPECT_EQ(keys(chain), (V{"Anchor", "ExpectedRecoveryRoot", "Roster"}));
  const base::JsonValue* anchor = chain->Find("Anchor");
  EXPECT_EQ(keys(anchor), (V{"Anchor", "RecoverySignature"}));
  EXPECT_EQ(keys(anchor->Find("Anchor")),
            (V{"Version", "ServiceOrigin", "AccountID", "PersonalScopeID", "RecoveryKDFProfileID",
               "RecoverySalt", "RecoveryRootPublicKey", "RecoveryWrapKeyID",
               "RecoveryWrapPublicKey", "AuthorityEpoch", "Authorities", "AuthorityThreshold"}));
  // Item 0 exists because a valid genesis journal has exactly one authority, and likewise one
  // device further down.
  EXPECT_EQ(keys(&anchor->Find("Anchor")->Find("Authorities")->Items().at(0)),
            (V{"DeviceID", "SigningKeyID", "SigningPublicKey"}));
  const base::JsonValue* roster = chain->Find("Roster");
  EXPECT_EQ(keys(roster), (V{"Manifest", "SignerKeyIDs", "Signatures"}));
  EXPECT_EQ(keys(roster->Find("Manifest")),
            (V{"Version", "ScopeType", "ScopeID", "Epoch", "PreviousHash", "TrustAnchorHash",
               "AuthorityStateHash", "AuthorityEpoch", "AccessGeneration", "AccessSetHash",
               "IssuedAtUnix", "NotAfterUnix", "MinEnvelopeVersion", "Devices"}));
  // The reference points into the parsed value, which has to outlive it.
  const base::JsonValue& device = roster->Find("Manifest")->Find("Devices")->Items().at(0);
  EXPECT_EQ(keys(&device), (V{"Certificate", "IssuerKeyIDs", "IssuanceSignatures"}));
  EXPECT_EQ(keys(device.Find("Certificate")), (V{"Version",
                                                 "AccountID",
                                                 "UserID",
                                                 "DeviceID",
                                                 "KeyEpoch",
                                                 "SigningKeyID",
                                                 "SigningPublicKey",
                                                 "WrapKeyID",
                                                 "WrapPublicKey",
                                                 "EnvelopeVersions",
                                                 "NotBeforeUnix",
                                                 "NotAfterUnix",
                                                 "IssuanceMode",
                                                 "IssuedUnderAuthorityEpoch",
                                                 "JoinNonce",
                                                 "EnrollmentContextHash",
                                                 "ApproverDeviceID",
                                                 "ApproverSigningKeyID",
                                                 "CandidateProof",
                                                 "ApproverProof",
                                                 "IssuingAuthorityStateHash"}));
  EXPECT_TRUE(chain->Find("ExpectedRecoveryRoot")->IsString());  // padded standard base64
}

TEST_F(GenesisInstallerTest, RootsAndCoordinator) {
  const std::string root = dir_.Join("identity");
  // A relative path, a trailing slash, a parent step and an empty path. The third resolves to the
  // very folder used below, yet it is refused for how it is written.
  for (const std::string& bad :
       {std::string("identity"), root + "/", root + "/../identity", std::string()}) {
    SCOPED_TRACE(bad);
    ExistingAccountGenesisInstaller installer = MakeInstaller(bad);
    auto got = installer.Recover(base::Context());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrAbsoluteCleanIdentityRoot);
    EXPECT_FALSE(installer.Install(base::Context(), Genesis(0)));
  }
  // The refusals come before anything is created, so the root does not exist yet.
  EXPECT_FALSE(fs::exists(root));

  // A coordinator on another root would keep its record apart from the chain and epoch files, so
  // the installer refuses the pair.
  securityepoch::Coordinator elsewhere(dir_.Join("other"));
  ExistingAccountGenesisInstaller mismatch = MakeInstaller(root, &elsewhere);
  auto got = mismatch.Recover(base::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrGenesisCoordinatorRootMismatch);

  // Nothing pending: the account folder is made, nothing else.
  securityepoch::Coordinator shared(root);
  ExistingAccountGenesisInstaller installer = MakeInstaller(root, &shared);
  auto none = installer.Recover(base::Context());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Completed);
  // The lock file remains after a run, which is why the file lists in these tests include it.
  EXPECT_EQ(Names(), std::set<std::string>{std::string(kGenesisLockName)});
  // The shared coordinator sees the install's epoch at once.
  ASSERT_TRUE(installer.Install(base::Context(), Genesis(0)));
  // Both generations are 1 and the key version is 0, as ValidateGenesisJournal requires of a first
  // epoch; the access set hash and barrier come from the installed genesis.
  EXPECT_FALSE(shared.VerifyCurrent(
      "account",
      securityepoch::SecurityEpoch{.CoordinatorGeneration = 1,
                                   .AccessGeneration = 1,
                                   .AccessSetHash = Genesis(0).SecurityEpoch.AccessSetHash,
                                   .BarrierID = Genesis(0).SecurityEpoch.BarrierID,
                                   .KeyMode = "recipient-wrap-v2",
                                   .KeyVersion = 0}));
}

// An install stopped at a boundary (by a hook's error or an ended context) keeps its journal;
// Recover finishes it. A chain of other bytes beside the journal stops Recover and keeps both.
TEST_F(GenesisInstallerTest, StoppedInstallsAndConflictingFiles) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ExistingAccountGenesisInstaller stopped = Installer();
  // The hook reports no error itself, so the stop can come only from the context it ends.
  stopped.Hooks.AfterChainInstalled = [&cancel] {
    cancel();
    return base::Error();
  };
  auto got = stopped.Install(ctx, Genesis(0));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  EXPECT_TRUE(Exists("security-transition.journal.json"));
  // The hook ended the context after the chain; the next boundary stopped the commit, so the
  // coordinator record was never saved.
  EXPECT_TRUE(Exists("chain.cbor"));
  // The epoch file is expected as well: the ended context is noticed after this file has been
  // stored.
  EXPECT_TRUE(Exists("security-epoch.json"));
  EXPECT_FALSE(Exists("security-coordinator.json"));
  // Recovery gets a new context, as the one above is already canceled.
  auto recovered = Installer().Recover(base::Context());
  ASSERT_TRUE(recovered) << recovered.error().Message();
  // Completed is true here because a journal was waiting, and the result then carries the roster
  // of the finished genesis.
  EXPECT_TRUE(recovered->Completed);
  EXPECT_EQ(recovered->Roster.Hash, Genesis(0).Verified.Hash);
  ExpectInstalled(Genesis(0));

  testing::TempDir other;
  ExistingAccountGenesisInstaller journal_only = MakeInstaller(other.Join("identity"));
  journal_only.Hooks.AfterJournalDurable = [] { return base::NewError("stop"); };
  auto stop = journal_only.Install(base::Context(), Genesis(0));
  ASSERT_FALSE(stop);
  // The hook's own error is returned with its text unchanged.
  EXPECT_EQ(stop.error().Message(), "stop");
  // Another genesis's chain beside the journal.
  ExistingAccountGenesisJournal j;
  j.Version = 1;
  j.Chain = Genesis(1).Chain;
  // A complete, verified chain of the other genesis is used, so the conflict comes from the
  // difference between the two and not from unreadable bytes. Only the chain inputs of j are
  // needed for it.
  const auto other_chain =
      TestMust(BuildCanonicalGenesisChain(base::RealClock(), j.Chain), "chain");
  testing::WriteFileOrDie(other.Join("identity/account/chain.cbor"),
                          std::string(other_chain.Bytes.begin(), other_chain.Bytes.end()));
  ::chmod(other.Join("identity/account/chain.cbor").c_str(), 0600);
  journal_only.Hooks = {};
  auto conflict = journal_only.Recover(base::Context());
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(base::Is(conflict.error(), ErrExistingAccountGenesisConflict));
  EXPECT_TRUE(fs::exists(other.Join("identity/account/security-transition.journal.json")));
  // Recovery must stop before the coordinator record, or the record would vouch for a chain that
  // is not on disk.
  EXPECT_FALSE(fs::exists(other.Join("identity/account/security-coordinator.json")));
}

// A child killed at each boundary and at each step inside each exact-file write, 20 runs each:
// afterwards there is either nothing of the genesis or its journal, and Recover (then, when
// nothing was pending, a new Install) leaves exactly the installed genesis.
TEST_F(GenesisInstallerTest, KilledAtEveryStep) {
  TORVELIN_TEST_ALONE();
  // Built before the first fork, so the children inherit the finished result and need not derive
  // it again.
  const auto& g = Genesis(0);
  const std::vector<std::string> boundaries = {"journal durable", "chain installed",
                                               "security epoch stored", "coordinator stored"};
  const std::vector<std::string> files = {"security-transition.journal.json", "chain.cbor",
                                          "security-epoch.json"};
  // These texts, joined to a file name, must equal what the write probe reports; a differing word
  // would mean that the point is not reached.
  const std::vector<std::string> steps = {"temporary created", "temporary written",
                                          "temporary flushed", "stage installed", "installed"};
  std::vector<std::string> points;
  for (const auto& b : boundaries) {
    for (int run = 0; run < 20; ++run) points.push_back("boundary " + b);
  }
  for (const auto& f : files) {
    // Twenty runs over five steps give each step four runs per file. Run 7, for example, takes
    // step 2, "temporary flushed". With the 80 boundary runs this makes 140 points.
    for (int run = 0; run < 20; ++run) points.push_back(f + ": " + steps[run % steps.size()]);
  }
  for (size_t i = 0; i < points.size(); ++i) {
    const std::string& point = points[i];
    SCOPED_TRACE(point + " #" + std::to_string(i));
    testing::TempDir run_dir;
    // Made before the fork, so parent and child hold separate copies and the hooks set in the
    // child do not reach the parent.
    ExistingAccountGenesisInstaller installer = MakeInstaller(run_dir.Join("identity"));
    const pid_t pid = ::torvelin::testing::ForkAlone();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto die_at = [&point](const std::string& here) {
        // SIGKILL cannot be caught, so no destructor or clean-up code runs and the folder stays as
        // it was at that instant.
        if (here == point) ::kill(::getpid(), SIGKILL);
      };
      auto boundary = [&die_at](std::string name) {
        // The name is captured by value because the parameter ends with this call; die_at may be
        // captured by reference, as it lives until the child ends.
        return [&die_at, name] {
          die_at("boundary " + name);
          return base::Error();
        };
      };
      installer.Hooks.AfterJournalDurable = boundary("journal durable");
      installer.Hooks.AfterChainInstalled = boundary("chain installed");
      installer.Hooks.AfterSecurityEpochStored = boundary("security epoch stored");
      installer.Hooks.AfterCoordinatorStored = boundary("coordinator stored");
      installer.Hooks.WriteProbe = [&die_at](std::string_view step) { die_at(std::string(step)); };
      (void)installer.Install(base::Context(), g);
      ::_exit(3);  // not killed: the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Insisting on SIGKILL turns an unreached point, which exits with 3, into a failure instead of
    // an uneventful pass.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const std::string account = run_dir.Join("identity/account/");
    // Looked up before Recover runs, because a successful recovery removes the journal.
    const bool journal = fs::exists(account + "security-transition.journal.json");
    // The journal must be in place before the first of the three files appears and must outlast
    // the last one. A child killed at "coordinator stored" therefore still has to leave its
    // journal.
    if (!journal) {
      for (const char* n : {"chain.cbor", "security-epoch.json", "security-coordinator.json"}) {
        EXPECT_FALSE(fs::exists(account + n)) << n << " without a journal";
      }
    }
    ExistingAccountGenesisInstaller next = MakeInstaller(run_dir.Join("identity"));
    auto recovered = next.Recover(base::Context());
    ASSERT_TRUE(recovered) << recovered.error().Message();
    // Completed must agree with what was found: true if a journal was there, false if the child
    // died before it had its final name.
    EXPECT_EQ(recovered->Completed, journal);
    if (!recovered->Completed) {
      auto installed = next.Install(base::Context(), g);
      ASSERT_TRUE(installed) << installed.error().Message();
    }
    // ExpectInstalled looks at the fixture's own folder, so the file list and chain head are
    // checked here again for this run's folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(account)) names.insert(e.path().filename());
    EXPECT_EQ(names,
              (std::set<std::string>{"chain.cbor", "security-epoch.json",
                                     "security-coordinator.json", std::string(kGenesisLockName)}));
    ChainStore chain(account + "chain.cbor");
    auto head = chain.Head();
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(head->Hash, g.Verified.Hash);
  }
}

}  // namespace
}  // namespace torvelin::identity
