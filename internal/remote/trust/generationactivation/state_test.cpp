// The durable state, the endorsement journal, the security epoch reader, the relay digest parser
// and the pending gate.

#include "internal/remote/trust/generationactivation/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/remote/trust/generationactivation/activation_test_util.h"
#include "internal/remote/trust/generationactivation/gate.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::generationactivation {
namespace {

namespace fs = std::filesystem;

// Characters the writer must escape, in a stream epoch (which the opaque text rule lets through).
const std::string kEscapedEpoch = "epoch<1>&\xe2\x80\xa8\xe2\x80\xa9";

// The parent folders are made first, so a test can plant a file in a scope that no store has
// written to yet. The mode is set after the write and leaves read and write for the owner alone.
void WritePrivate(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFileOrDie(path, data);
  ::chmod(path.c_str(), 0600);
}

// Binary mode keeps the bytes as they are on disk, which the exact comparisons below depend on. A
// file that can't be opened gives an empty string and no error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops the value of a Result and keeps its error, so loaders of different types fit one table of
// functions. Success becomes a default Error, which tests as false.
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Runs the python3 script that writes the same content independently. A nonzero exit is recorded
// with EXPECT, so the caller still goes on with whatever output there is.
std::string Oracle(const std::string& args) {
  std::string out;
  const int rc = testing::RunCommand(
      "/usr/bin/python3 " TV_TESTDATA_DIR "/activation_oracle.py " + args, &out);
  EXPECT_EQ(rc, 0) << "activation_oracle.py failed: " << out;
  return out;
}

// Gives each test its own temporary folder with a scope inside it. dir_ is declared before scope_
// because scope_ is built from a path in it. built_ stays empty until PendingState runs, so a test
// that needs the statement, blob or binding has to call that first.
class StateTest : public ::testing::Test {
 protected:
  StateTest() : scope_(dir_.Join("identity")) {}

  // A threshold-1 attestation of the scope under stream_epoch, and a state with it pending.
  DurableState PendingState(const std::string& stream_epoch = std::string(kTestStreamEpoch)) {
    // The attestation is built under the same stream epoch as the state around it. If the two
    // differed, the state would break the rule that the case "pending of another stream epoch"
    // checks.
    BuildInput in = scope_.Input();
    in.StreamEpoch = stream_epoch;
    built_ = identity::TestMust(Build(in), "build");
    DurableState s;
    s.Version = 1;
    s.StreamEpoch = stream_epoch;
    // The three digests are nonzero and differ from each other, and the revision is nonzero too.
    // That makes this a valid starting point, from which the invariants test breaks one rule at a
    // time.
    s.PublishedDigest.fill(1);
    s.ActivatedBindingDigest.fill(2);
    s.AuthorityDigest.fill(3);
    s.AuthorityRevision = 7;
    s.Pending = PendingActivation{.BindingDigest = built_.Binding,
                                  .AttestationBlob = built_.Blob,
                                  .PreparedAt = base::Time::Unix(kTestNow, 123'450'000)};
    return s;
  }

  // State and Journal return a new store on each call, so a value read back in a test has come
  // through the file and not from an object kept since the Save.
  FileStateStore State() const { return FileStateStore{scope_.StatePath()}; }
  FileEndorsementJournal Journal() const { return FileEndorsementJournal{scope_.JournalPath()}; }

  testing::TempDir dir_;
  TestScope scope_;
  Finalized built_;
};

// Both files are exactly what python3's json writes from their content (compact, record order,
// HTML characters and the two separators escaped); the journal's checksum is python's too, and
// the same journal with white space added is refused although its checksum still holds.
TEST_F(StateTest, FilesArePythonsCompactJson) {
  const DurableState state = PendingState(kEscapedEpoch);
  ASSERT_FALSE(State().Save(state));
  const std::string state_bytes = ReadAll(scope_.StatePath());
  // The raw string looks for the escapes as written text, a backslash followed by u003c and so on,
  // and not for the characters they stand for.
  EXPECT_NE(state_bytes.find(R"("stream_epoch":"epoch\u003c1\u003e\u0026\u2028\u2029")"),
            std::string::npos)
      << state_bytes;
  // The 123,450,000 nanoseconds set by PendingState are written as .12345: trailing zeros of the
  // fraction are dropped.
  EXPECT_NE(state_bytes.find(R"("prepared_at":"2024-01-01T00:00:00.12345Z")"), std::string::npos)
      << state_bytes;
  EXPECT_EQ(Oracle("json " + scope_.StatePath() + " state"), "same\n");
  auto loaded = State().Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, state);

  const GenerationActivationUnsignedV1& statement = built_.Attestation.Attestation;
  BuildInput in = scope_.Input();
  in.StreamEpoch = kEscapedEpoch;
  BuildInput other = scope_.Input(1);
  other.StreamEpoch = kEscapedEpoch;
  // Two endorsements of one statement, made from different inputs, so the order of the list is
  // covered by the comparison after loading too.
  const std::vector<ActivationEndorsementV1> two = {*Endorse(in, statement),
                                                    *Endorse(other, statement)};
  ASSERT_FALSE(Journal().Save(built_.Binding, statement, two));
  // The script answers with five words separated by white space. The checksum and the word before
  // the hex are read just to reach the fields after them.
  std::istringstream out(Oracle("json " + scope_.JournalPath() + " journal"));
  std::string same, checksum, ok, spaced_word, spaced_hex;
  out >> same >> checksum >> ok >> spaced_word >> spaced_hex;
  EXPECT_EQ(same, "same");
  EXPECT_EQ(ok, "ok");
  auto entry = Journal().Load(built_.Binding);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->Statement, statement);
  EXPECT_EQ(entry->Endorsements, two);

  // The spaced journal travels as hex because its own white space would be split by the stream
  // reads above.
  const auto spaced = base::HexDecode(spaced_hex);
  ASSERT_TRUE(spaced);
  const std::string spaced_text(spaced->begin(), spaced->end());
  // The decoder is tried on the text directly and then, below, through a file, so the refusal is
  // shown for both ways in.
  EXPECT_EQ(DecodeEndorsementJournal(spaced_text, built_.Binding).error(),
            ErrUnresolvedPendingActivation);
  WritePrivate(scope_.JournalPath(), spaced_text);
  EXPECT_EQ(Journal().Load(built_.Binding).error(), ErrUnresolvedPendingActivation);
}

// Each case starts from a valid pending state, breaks one rule and expects the same refusal from
// Save, ValidateDurableState, Load and the gate. Load needs its own check because a file may hold
// content that Save would not have written.
TEST_F(StateTest, InvariantsOfTheDurableState) {
  struct Case {
    const char* Name;
    std::function<void(DurableState&)> Change;
  };
  const Case cases[] = {
      {"version 2", [](DurableState& s) { s.Version = 2; }},
      {"empty stream epoch", [](DurableState& s) { s.StreamEpoch.clear(); }},
      {"activated binding but zero revision", [](DurableState& s) { s.AuthorityRevision = 0; }},
      {"revision but zero authority digest", [](DurableState& s) { s.AuthorityDigest = {}; }},
      {"pending but zero published digest", [](DurableState& s) { s.PublishedDigest = {}; }},
      {"pending with zero binding", [](DurableState& s) { s.Pending->BindingDigest = {}; }},
      {"pending with another binding", [](DurableState& s) { s.Pending->BindingDigest[0] ^= 1; }},
      {"pending without preparation time", [](DurableState& s) { s.Pending->PreparedAt = {}; }},
      {"pending of another stream epoch", [](DurableState& s) { s.StreamEpoch = "epoch-2"; }},
      {"pending blob that is not canonical",
       [](DurableState& s) { s.Pending->AttestationBlob.push_back(0); }},
      {"pending without blob", [](DurableState& s) { s.Pending->AttestationBlob.clear(); }},
  };
  // One gate serves all the cases and the passing state at the end, so its answer has to follow
  // the file as it is now and not an earlier check.
  PendingGate gate{scope_.Root};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DurableState s = PendingState();
    c.Change(s);
    EXPECT_EQ(State().Save(s), ErrInvalidLocalState);
    EXPECT_EQ(ValidateDurableState(s), ErrInvalidLocalState);
    // The same content written by another hand: Load refuses it and the gate with it.
    WritePrivate(scope_.StatePath(), *base::EncodeJson(s));
    EXPECT_EQ(State().Load().error(), ErrInvalidLocalState);
    const base::Error refused = gate.Check("account");
    // The gate adds text around the error, so it is matched with Is and not by equality. The
    // message begins with the sentinel's text and a line break, and ends with the step that
    // failed.
    EXPECT_TRUE(base::Is(refused, ErrInvalidLocalState));
    EXPECT_TRUE(refused.Message().starts_with("generation activation: invalid local state\n"))
        << refused.Message();
    EXPECT_TRUE(refused.Message().ends_with(": load activation state")) << refused.Message();
  }
  // Nothing pending: no "pending" key, and the gate lets the scope pass.
  DurableState fresh;
  // The digests and the revision stay zero together, which is valid: the revision and authority
  // digest are demanded once there is an activated binding.
  fresh.Version = 1;
  fresh.StreamEpoch = "epoch-1";
  ASSERT_FALSE(State().Save(fresh));
  EXPECT_EQ(ReadAll(scope_.StatePath()).find("pending"), std::string::npos);
  // A zero revision is still written out, unlike an absent pending activation, whose key is left
  // out altogether.
  EXPECT_TRUE(ReadAll(scope_.StatePath()).ends_with(R"("authority_revision":0})"));
  EXPECT_FALSE(gate.Check("account"));
}

// Checks both sides of the size limit, then trailing data, then absent files. The journal has just
// the case above its limit, since added white space makes it invalid at any size.
TEST_F(StateTest, FilesAreReadWithinTheirBounds) {
  const std::string state = *EncodeDurableState(PendingState());
  const std::string epoch_path = scope_.Dir + "/security-epoch.json";
  struct Case {
    std::string Path;
    size_t Limit;
    std::string Content;  // valid; padded with white space to the limit
    std::function<base::Error()> Load;
  };
  const Case cases[] = {
      {scope_.StatePath(), kMaxStateBytes, state, [&] { return ErrorOf(State().Load()); }},
      {epoch_path, kMaxSecurityEpochBytes, *securityepoch::EncodeSecurityEpochState(scope_.Epoch),
       [&] { return ErrorOf(LoadSecurityEpoch(epoch_path)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // White space after valid content changes the size and nothing else. With a limit of 100 and
    // 40 bytes of content, 60 spaces are accepted here and 61 are refused below. The content must
    // be no longer than the limit, or the unsigned subtraction would wrap.
    WritePrivate(c.Path, c.Content + std::string(c.Limit - c.Content.size(), ' '));
    EXPECT_FALSE(c.Load());
    WritePrivate(c.Path, c.Content + std::string(c.Limit + 1 - c.Content.size(), ' '));
    EXPECT_EQ(c.Load(), ErrInvalidLocalState);
    WritePrivate(c.Path, c.Content + "x");
    EXPECT_EQ(c.Load(), ErrInvalidLocalState);  // trailing data
  }
  // The size is refused as invalid local state, not as an unresolved activation, which tells this
  // apart from a journal that was read and failed to decode.
  WritePrivate(scope_.JournalPath(), std::string(kMaxJournalBytes + 1, ' '));
  EXPECT_EQ(Journal().Load({}).error(), ErrInvalidLocalState);
  fs::remove(scope_.StatePath());
  fs::remove(scope_.JournalPath());
  // An absent file has its own error, so a caller can tell a scope with no state from one whose
  // state is damaged.
  EXPECT_TRUE(base::Is(State().Load().error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(Journal().Load({}).error(), base::ErrNotExist));
  // A relative path is refused as such: the error is not ErrNotExist, although no such file was
  // made.
  EXPECT_EQ(FileEndorsementJournal{"relative/journal.json"}.Load({}).error(), ErrInvalidLocalState);
}

TEST_F(StateTest, TheJournalNeverLosesEndorsementsOrChangesAnEndorsedStatement) {
  (void)PendingState();
  const GenerationActivationUnsignedV1& statement = built_.Attestation.Attestation;
  const Bytes32 binding = built_.Binding;
  const auto a = *Endorse(scope_.Input(), statement);
  const auto b = *Endorse(scope_.Input(1), statement);
  GenerationActivationUnsignedV1 other_statement = statement;
  // One flipped bit in the nonce is enough to make a different statement, while the binding passed
  // to Save stays the same.
  other_statement.Nonce[0] ^= 1;

  // Without endorsements the proposal may change.
  ASSERT_FALSE(Journal().Save(binding, statement, {}));
  ASSERT_FALSE(Journal().Save(binding, other_statement, {}));
  ASSERT_FALSE(Journal().Save(binding, statement, {a}));
  // From the first stored endorsement on, the statement is fixed: a was given for statement, so it
  // must not end up beside another one.
  EXPECT_EQ(Journal().Save(binding, other_statement, {a}), ErrUnresolvedPendingActivation);
  ASSERT_FALSE(Journal().Save(binding, statement, {a, b}));
  // The list may grow from {a} to {a, b} but not shrink back. The refused save leaves the file
  // alone, so the load below still finds two.
  EXPECT_EQ(Journal().Save(binding, statement, {a}), ErrUnresolvedPendingActivation);
  EXPECT_EQ(Journal().Load(binding)->Endorsements.size(), 2u);

  // Another binding's journal: refused by Load, Save and Remove, and left where it is...
  Bytes32 other = binding;
  other[0] ^= 1;
  // Load reports the more exact error, which still counts as an unresolved activation for callers
  // that check for that alone.
  EXPECT_EQ(Journal().Load(other).error(), ErrJournalOfAnotherBinding);
  EXPECT_TRUE(base::Is(Journal().Load(other).error(), ErrUnresolvedPendingActivation));
  EXPECT_TRUE(base::Is(Journal().Save(other, statement, {}), ErrUnresolvedPendingActivation));
  EXPECT_TRUE(base::Is(Journal().Remove(other), ErrUnresolvedPendingActivation));
  EXPECT_TRUE(fs::exists(scope_.JournalPath()));
  // ... but replaced as the superseded proposal it is.
  ASSERT_FALSE(Journal().Replace(other, other_statement, {}));
  EXPECT_EQ(Journal().Load(other)->Statement, other_statement);
  ASSERT_FALSE(Journal().Remove(other));
  EXPECT_FALSE(fs::exists(scope_.JournalPath()));
  // Removing a journal that is already gone is reported as ErrNotExist and not passed over as
  // success.
  EXPECT_TRUE(base::Is(Journal().Remove(other), base::ErrNotExist));

  // One byte changed inside a string fails the checksum; a damaged journal is never replaced.
  ASSERT_FALSE(Journal().Save(binding, statement, {a}));
  std::string bytes = ReadAll(scope_.JournalPath());
  // The second character of the text is replaced, giving "axct-test". The length and the JSON
  // syntax stay as they were, so the checksum is what notices the change.
  bytes[bytes.find("acct-test") + 1] = 'x';
  WritePrivate(scope_.JournalPath(), bytes);
  EXPECT_EQ(Journal().Load(binding).error(), ErrUnresolvedPendingActivation);
  // Replace may supersede a sound journal of another binding, but it refuses this one even under
  // its own binding. The file is compared afterwards to show that none of the refused calls
  // touched it.
  EXPECT_EQ(Journal().Replace(binding, statement, {}), ErrUnresolvedPendingActivation);
  EXPECT_EQ(Journal().Remove(binding), ErrUnresolvedPendingActivation);
  EXPECT_EQ(ReadAll(scope_.JournalPath()), bytes);
}

TEST(ParseAuthorityDigestTest, SixtyFourLowerCaseDigits) {
  EXPECT_TRUE(ParseAuthorityDigest(std::string(64, 'a')));
  // Each bad value fails for one reason: upper case is valid hex but not the accepted form, 62 and
  // 66 digits are whole bytes (31 and 33) of the wrong number, and the last has the right length
  // with a digit outside hex.
  for (const std::string& bad : {std::string(64, 'A'), std::string(62, 'a'), std::string(66, 'a'),
                                 std::string(), std::string(63, 'a') + "g"}) {
    auto r = ParseAuthorityDigest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              "generation activation: invalid local state: invalid authority digest");
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidLocalState));
  }
}

TEST_F(StateTest, SecurityEpochRules) {
  const std::string path = scope_.Dir + "/security-epoch.json";
  EXPECT_TRUE(base::Is(LoadSecurityEpoch(path).error(), base::ErrNotExist));
  WritePrivate(path, *securityepoch::EncodeSecurityEpochState(scope_.Epoch));
  EXPECT_EQ(*LoadSecurityEpoch(path), scope_.Epoch);
  struct Case {
    const char* Name;
    std::function<void(SecurityEpochState&)> Change;
  };
  // Each change breaks one rule of an epoch that has just loaded well. The namespace case sets the
  // key mode and version together, so the pair is tried in a scope that does not allow it.
  const Case cases[] = {
      {"version 0", [](auto& e) { e.Version = 0; }},
      {"scope type Account", [](auto& e) { e.ScopeType = "Account"; }},
      {"empty scope ID", [](auto& e) { e.ScopeID.clear(); }},
      {"zero tree head", [](auto& e) { e.TreeHeadDigest = {}; }},
      {"zero access generation", [](auto& e) { e.AccessGeneration = 0; }},
      {"namespace key in the account scope",
       [](auto& e) {
         e.KeyMode = "namespace-key-v1";
         e.KeyVersion = 2;
       }},
      {"recipient wraps with a key version", [](auto& e) { e.KeyVersion = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SecurityEpochState e = scope_.Epoch;
    c.Change(e);
    // The encoder writes these values without refusing them, so it is the reader that has to
    // enforce the rules.
    WritePrivate(path, *securityepoch::EncodeSecurityEpochState(e));
    EXPECT_EQ(LoadSecurityEpoch(path).error(), ErrInvalidLocalState);
  }
  // The folder must exist: nothing is made for a reader.
  EXPECT_TRUE(base::Is(LoadSecurityEpoch(scope_.Root + "/namespaces/x/security-epoch.json").error(),
                       base::ErrNotExist));
  EXPECT_FALSE(fs::exists(scope_.Root + "/namespaces"));
}

TEST_F(StateTest, PendingGate) {
  const std::string ns = "0190a0b0-0000-7000-8000-000000000001";
  const std::string ns_dir = scope_.Root + "/namespaces/" + ns;
  PendingGate gate{scope_.Root};
  // Nothing there: every scope passes, and nothing is made.
  EXPECT_FALSE(gate.Check("account"));
  EXPECT_FALSE(gate.Check(ns));
  // A trailing slash on the root is accepted, while the relative root below is not.
  EXPECT_FALSE(PendingGate{scope_.Root + "/"}.Check("account"));
  EXPECT_FALSE(fs::exists(scope_.Root + "/namespaces"));
  // Several refusals of the gate share the same invalid state prefix, so the tests compare whole
  // messages to tell which check answered.
  auto text = [](const base::Error& e) { return e.Message(); };
  const std::string prefix = "generation activation: invalid local state: ";
  EXPECT_EQ(text(PendingGate{"identity"}.Check("account")), prefix + "invalid identity root");
  // The scope has to be "account" or a lower case version 7 UUID. The list tries wrong case in
  // both forms, a version 4 UUID, a path that climbs out of the root, and an empty name.
  for (const std::string& bad :
       {std::string("Account"), std::string("0190A0B0-0000-7000-8000-000000000001"),
        std::string("0190a0b0-0000-4000-8000-000000000001"), std::string("../account"),
        std::string()}) {
    EXPECT_EQ(text(gate.Check(bad)), prefix + "invalid activation scope") << bad;
  }

  // A pending activation of the scope is the bare value; the same state in another namespace's
  // folder, or one whose pending binding is the activated one, is not scope-bound.
  DurableState pending = PendingState();
  ASSERT_FALSE(State().Save(pending));
  EXPECT_EQ(gate.Check("account"), ErrUnresolvedPendingActivation);
  // The copied state is valid in itself, but its attestation was built for the account scope. The
  // gate therefore has to compare the scope in the attestation with the folder it reads.
  WritePrivate(ns_dir + "/generation-activation.json", ReadAll(scope_.StatePath()));
  EXPECT_EQ(text(gate.Check(ns)), prefix + "pending activation is not uniquely scope-bound");
  pending.ActivatedBindingDigest = pending.Pending->BindingDigest;
  // Save accepts a state whose pending binding equals the activated one, so this refusal comes
  // from the gate's own stricter check and not from the durable state's rules.
  ASSERT_FALSE(State().Save(pending));
  EXPECT_EQ(text(gate.Check("account")), prefix + "pending activation is not uniquely scope-bound");
  // With the pending part gone, the activated binding alone does not hold the scope back.
  pending.Pending.reset();
  ASSERT_FALSE(State().Save(pending));
  EXPECT_FALSE(gate.Check("account"));

  // A state file that is a directory or a link.
  fs::remove(ns_dir + "/generation-activation.json");
  fs::create_directory(ns_dir + "/generation-activation.json");
  EXPECT_EQ(text(gate.Check(ns)), prefix + "activation state is not a regular file");
  fs::remove(ns_dir + "/generation-activation.json");
  // The link points to the account state, which has nothing pending and passes the gate on its
  // own. The refusal is thus for the link and not for what it leads to.
  fs::create_symlink(scope_.StatePath(), ns_dir + "/generation-activation.json");
  EXPECT_EQ(text(gate.Check(ns)), prefix + "activation state is not a regular file");
}

}  // namespace
}  // namespace torvelin::remote::trust::generationactivation
