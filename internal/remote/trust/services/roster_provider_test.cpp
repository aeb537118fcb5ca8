/*
 * Checks the provider against real chain and epoch files in a temporary folder, with a fake clock.
 * The fixture writes a valid chain and a matching epoch record for both kinds of scope; a test
 * then changes a record, the chain or the clock and asks the provider again. The fixture's Head is
 * the roster from which Record fills in its fields, so it has to follow the chain whenever a
 * record is meant to match. Refusals are compared by error value or by message text, since callers
 * can tell the causes apart.
 */
#include "internal/remote/trust/services/roster_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/base/clock.h"
#include "internal/identity/chain_test_util.h"
#include "internal/securewire/errors.h"
#include "internal/securityepoch/epoch.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::services {
namespace {

using securityepoch::SecurityEpochState;

constexpr int64_t kNow = 1704067200;  // the fake clock's start
// In the canonical form: lower case, hyphens in place, and a third group that starts with the
// version digit 7. The refused ids below each break one of these points.
constexpr const char* kNamespace = "0190a0b1-2c3d-7e4f-8a5b-6c7d8e9f0a1b";

// Built on first use and shared by the tests in this process. It is const, so a test that needs
// another roster copies one and changes the copy.
const identity::TestChain& Chain() {
  static const identity::TestChain kChain = identity::MakeTestChain(3, kNow);
  return kChain;
}

// An identity folder whose account and namespace scopes hold the test chain (genesis and its
// renewal) and epoch records of the renewal.
struct Fixture {
  // The order of these members matters: Root is made from Tmp, and Provider takes Root and the
  // address of Clock. The provider is built before the files exist, which works because it opens
  // them only in Current.
  testing::TempDir Tmp;
  base::FakeClock Clock;
  std::string Root = Tmp.Join("identity");
  VerifiedRosterProvider Provider{Root, &Clock};
  identity::VerifiedRoster Head;

  Fixture() {
    // Each scope gets its own chain file: the genesis first, then the renewal on top. Head ends as
    // the renewal, which is the same roster in both scopes.
    for (const std::string& dir : {ScopeDir("account", ""), ScopeDir("namespace", kNamespace)}) {
      identity::ChainStore store(dir + "/chain.cbor", &Clock);
      EXPECT_TRUE(store.Initialize(Chain().RootPublic, Chain().Anchor, Chain().Genesis));
      auto renewed = store.AppendRosterExact(Chain().Renewal);
      EXPECT_TRUE(renewed);
      if (renewed) Head = *renewed;
    }
    // The records come after the loop because Record copies the hash and access fields from Head.
    WriteEpoch("account", "", Record("account", std::string(identity::kTestScope)));
    WriteEpoch("namespace", kNamespace, Record("namespace", kNamespace));
  }

  // The account has one fixed folder, so its id is ignored here.
  std::string ScopeDir(const std::string& type, const std::string& id) const {
    return type == "account" ? Root + "/account" : Root + "/namespaces/" + id;
  }
  // A record that passes every rule of the provider. The roster fields come from Head; the
  // barrier, the tree head and the generation are arbitrary non-zero values, so a test can break
  // one rule at a time.
  SecurityEpochState Record(const std::string& type, const std::string& id) const {
    SecurityEpochState s;
    s.Version = 1;
    s.ScopeType = type;
    s.ScopeID = id;
    s.RosterHash = Head.Hash;
    s.AccessGeneration = Head.Manifest.Manifest.AccessGeneration;
    s.AccessSetHash = Head.Manifest.Manifest.AccessSetHash;
    s.BarrierID.fill(0xb1);
    s.TreeHeadDigest.fill(0x7e);
    s.KeyMode = securityepoch::kKeyModeRecipientWrapV2;
    s.KeyVersion = 0;
    s.CoordinatorGeneration = 4;
    return s;
  }
  void WriteText(const std::string& type, const std::string& id, const std::string& text) {
    const std::string path = ScopeDir(type, id) + "/security-epoch.json";
    testing::WriteFileOrDie(path, text);
    // Sets the mode to owner read and write whatever the umask gave. A failed assertion leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  void WriteEpoch(const std::string& type, const std::string& id, const SecurityEpochState& s) {
    WriteText(type, id, *securityepoch::EncodeSecurityEpochState(s));
  }
};

// The account is asked for with an empty id although its record names one, so the id comparison is
// skipped. The namespace is asked for by its id, which must match.
TEST(VerifiedRosterProviderTest, SnapshotOfAMatchingRecord) {
  Fixture f;
  auto snap = f.Provider.Current(base::Background(), "account", "");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->Roster, f.Head);
  EXPECT_EQ(snap->BarrierID[0], 0xb1);
  EXPECT_EQ(snap->TreeHeadDigest[31], 0x7e);
  EXPECT_EQ(snap->KeyMode, "recipient-wrap-v2");
  EXPECT_EQ(snap->KeyVersion, 0u);
  EXPECT_EQ(snap->CoordinatorGeneration, 4u);

  auto ns = f.Provider.Current(base::Background(), "namespace", kNamespace);
  ASSERT_TRUE(ns) << ns.error().Message();
  EXPECT_EQ(ns->Roster.Hash, f.Head.Hash);
}

TEST(VerifiedRosterProviderTest, RefusesUnknownScopes) {
  Fixture f;
  // Scope types are compared exactly, so a capital letter makes "Account" unknown. The namespace
  // ids are in upper case, without hyphens, of version 4 instead of 7, and empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Account", ""},
      {"project", ""},
      {"namespace", "0190A0B1-2C3D-7E4F-8A5B-6C7D8E9F0A1B"},
      {"namespace", "0190a0b12c3d7e4f8a5b6c7d8e9f0a1b"},
      {"namespace", "0190a0b1-2c3d-4e4f-8a5b-6c7d8e9f0a1b"},
      {"namespace", ""},
  };
  for (const auto& [type, id] : cases) {
    SCOPED_TRACE(std::string(type) + " " + id);
    auto got = f.Provider.Current(base::Background(), type, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), securewire::ErrUntrustedRoster);
  }
  // With no identity folder, even a well-formed namespace id is refused before a path is built.
  VerifiedRosterProvider no_base("", &f.Clock);
  EXPECT_EQ(no_base.Current(base::Background(), "namespace", kNamespace).error(),
            securewire::ErrUntrustedRoster);
}

// Each case changes the account's or the namespace's record; want is the error text (empty:
// the snapshot is handed out).
TEST(VerifiedRosterProviderTest, EpochRecordMustBelongToTheRoster) {
  // RequestID is the id passed to Current, which may differ from the one in the record. Change
  // edits a record that was valid until then.
  struct Case {
    const char* Name;
    const char* Type;
    const char* RequestID;
    std::function<void(SecurityEpochState&)> Change;
    std::string Want;
  };
  const std::string mismatch = "security: metadata mismatch";
  // The first two cases make the same change and differ only in the request: a record id of
  // "anything" goes unnoticed when no id is asked for and is refused when one is. The two
  // namespace-key cases likewise differ only in the scope.
  const Case cases[] = {
      {"account id not asked", "account", "", [](auto& s) { s.ScopeID = "anything"; }, ""},
      {"account id asked", "account", identity::kTestScope.data(),
       [](auto& s) { s.ScopeID = "anything"; }, mismatch},
      {"namespace key for a namespace", "namespace", kNamespace,
       [](auto& s) {
         s.KeyMode = "namespace-key-v1";
         s.KeyVersion = 3;
       },
       ""},
      {"namespace key for the account", "account", "",
       [](auto& s) {
         s.KeyMode = "namespace-key-v1";
         s.KeyVersion = 3;
       },
       mismatch},
      {"recipient wraps with a version", "account", "", [](auto& s) { s.KeyVersion = 1; },
       mismatch},
      {"version 2", "account", "", [](auto& s) { s.Version = 2; }, mismatch},
      {"zero generation", "account", "", [](auto& s) { s.CoordinatorGeneration = 0; }, mismatch},
      {"other scope type", "account", "", [](auto& s) { s.ScopeType = "namespace"; }, mismatch},
      {"older roster", "account", "", [](auto& s) { s.RosterHash = Chain().GenesisHash; },
       mismatch},
      {"access generation", "account", "", [](auto& s) { ++s.AccessGeneration; }, mismatch},
      {"access-set hash", "account", "", [](auto& s) { s.AccessSetHash[0] ^= 1; }, mismatch},
      {"zero barrier", "account", "", [](auto& s) { s.BarrierID = {}; }, mismatch},
      {"zero tree head", "account", "", [](auto& s) { s.TreeHeadDigest = {}; }, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new fixture for each case keeps one case's altered record from reaching the next.
    Fixture f;
    // This id picks the folder and is empty for the account; the record itself still carries the
    // test scope's id.
    const std::string id = std::string(c.Type) == "account" ? "" : kNamespace;
    SecurityEpochState s =
        f.Record(c.Type, std::string(c.Type) == "account" ? std::string(identity::kTestScope)
                                                          : std::string(kNamespace));
    c.Change(s);
    f.WriteEpoch(c.Type, id, s);
    auto got = f.Provider.Current(base::Background(), c.Type, c.RequestID);
    if (c.Want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
}

TEST(VerifiedRosterProviderTest, EpochFileIsReadStrictlyAndBounded) {
  Fixture f;
  const std::string good = *securityepoch::EncodeSecurityEpochState(
      f.Record("account", std::string(identity::kTestScope)));
  // Trailing spaces pad a valid record to the exact size, so only the length differs between the
  // first two cases: one fills the bound, the next is a byte over. In the last case substr(1)
  // drops the opening brace, which the new text supplies together with the extra key.
  const struct {
    const char* Name;
    std::string Text;
    std::string Want;
  } cases[] = {
      {"65,535 bytes", good + std::string(kMaxEpochRecordBytes - good.size(), ' '), ""},
      {"65,536 bytes", good + std::string(kMaxEpochRecordBytes + 1 - good.size(), ' '),
       "security: resource limit exceeded"},
      {"second object", good + good, "security: metadata mismatch"},
      {"extra key", "{\"extra\":1," + good.substr(1), "json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    f.WriteText("account", "", c.Text);
    auto got = f.Provider.Current(base::Background(), "account", "");
    if (c.Want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Want);
    }
  }
  // A missing file fails at the open, whose error passes through unchanged, so it can be told from
  // a file that is too large or unreadable.
  ASSERT_EQ(::unlink((f.ScopeDir("account", "") + "/security-epoch.json").c_str()), 0);
  auto missing = f.Provider.Current(base::Background(), "account", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
}

// A chain that moved past the roster the record names is refused until the record follows.
TEST(VerifiedRosterProviderTest, NewerChainWaitsForItsRecord) {
  Fixture f;
  // A third roster that links to the renewal by its hash. It is issued ten seconds before the
  // clock's time, so it is already in its window, and the fields are set before signing because
  // the signatures must cover them.
  identity::RosterManifestV1 next = Chain().Renewal;
  next.Manifest.Epoch = 3;
  next.Manifest.PreviousHash = f.Head.Hash;
  next.Manifest.IssuedAtUnix = kNow - 10;
  next.Manifest.NotAfterUnix = next.Manifest.IssuedAtUnix + identity::kMaxRosterValiditySeconds;
  identity::SignRoster(next, {&Chain().Devices[0], &Chain().Devices[1]});
  // A second store on the same file the provider reads. The provider sees the new roster at its
  // next call, while the record still names the renewal.
  identity::ChainStore store(f.ScopeDir("account", "") + "/chain.cbor", &f.Clock);
  auto newer = store.AppendRosterExact(next);
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_EQ(f.Provider.Current(base::Background(), "account", "").error(),
            securewire::ErrMetadataMismatch);
  // Record reads Head, so Head must move to the new roster before the record is rewritten.
  f.Head = *newer;
  f.WriteEpoch("account", "", f.Record("account", std::string(identity::kTestScope)));
  auto got = f.Provider.Current(base::Background(), "account", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Roster.Hash, newer->Hash);
}

TEST(VerifiedRosterProviderTest, ChainFailuresPassThrough) {
  Fixture f;
  // The end of the window is exclusive: at exactly NotAfterUnix the roster is already stale. The
  // epoch record still matches, so the refusal comes from the chain.
  f.Clock.Set(base::Time::Unix(f.Head.Manifest.Manifest.NotAfterUnix, 0));
  EXPECT_EQ(f.Provider.Current(base::Background(), "account", "").error(),
            securewire::ErrStaleRoster);
  testing::TempDir empty;
  VerifiedRosterProvider none(empty.Join("identity"), &f.Clock);
  auto got = none.Current(base::Background(), "account", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << got.error().Message();
}

}  // namespace
}  // namespace torvelin::remote::trust::services
