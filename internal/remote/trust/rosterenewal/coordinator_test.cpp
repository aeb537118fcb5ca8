#include "internal/remote/trust/rosterenewal/coordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/hash.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/journal_json_internal.h"
#include "internal/identity/renewal.h"
#include "internal/remote/trust/rosterenewal/renewal_test_util.h"
#include "internal/securewire/errors.h"
#include "testing/temp_dir.h"

namespace torvelin::remote::trust::rosterenewal {
namespace {

namespace fs = std::filesystem;
using identity::TestChain;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kNow = 1704067200;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A test chain of three devices (dev-000 and dev-001 the authorities, threshold 2) in the account
// scope, its genesis issued at T = now - 5,000 and valid to T + 86,400; the collector signs with
// both authorities.
class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(identity::MakeTestChain(3, kNow)); }
  // A fresh identity root for chain (each call its own).
  void Make(TestChain chain) {
    chain_ = std::move(chain);
    scope_ = TestScope::Of(dir_.Join("identity-" + std::to_string(++roots_)), chain_, kNow);
    collector_ = std::make_unique<SigningCollector>(
        std::vector<const identity::TestDevice*>{&chain_.Devices[0], &chain_.Devices[1]});
  }
  int64_t T() const { return chain_.Genesis.Manifest.IssuedAtUnix; }
  void At(int64_t seconds_after_t) {
    scope_->Clock.Set(base::Time::Unix(T() + seconds_after_t, 0));
  }
  base::Error Pass(RenewalOutcome* out = nullptr, FreshnessEndorsementCollector* with = nullptr) {
    Coordinator c = scope_->Renewal(with != nullptr ? with : collector_.get());
    return c.RunOnce(base::Background(), out);
  }
  identity::VerifiedRoster Head() { return identity::TestMust(scope_->Store->Head(), "head"); }
  securityepoch::SecurityEpochState EpochFile() {
    return identity::TestMust(DecodeEpochRecord(Slurp(scope_->EpochPath())), "epoch file");
  }

  testing::TempDir dir_;
  int roots_ = 0;
  TestChain chain_;
  std::unique_ptr<TestScope> scope_;
  std::unique_ptr<SigningCollector> collector_;
};

TEST_F(RenewalTest, ARenewalInstallsTheNextRosterAndItsEpoch) {
  At(6 * 3600);
  RenewalOutcome out;
  ASSERT_FALSE(Pass(&out)) << Pass().Message();
  const identity::VerifiedRoster head = Head();
  EXPECT_TRUE(out.Renewed);
  EXPECT_EQ(out.RosterHash, head.Hash);
  EXPECT_EQ(head.Manifest.Manifest.Epoch, 2u);
  EXPECT_EQ(head.Manifest.Manifest.IssuedAtUnix, T() + 6 * 3600);
  EXPECT_EQ(out.NextDue.UnixSeconds(), T() + 12 * 3600);
  const securityepoch::SecurityEpochState file = EpochFile();
  EXPECT_EQ(file.RosterHash, head.Hash);
  EXPECT_EQ(file.CoordinatorGeneration, 2u);
  EXPECT_EQ(file.BarrierID, scope_->Epoch.BarrierID);
  auto stored = scope_->Security.CurrentForRecovery(scope_->Key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CoordinatorGeneration, 2u);
  EXPECT_FALSE(fs::exists(scope_->JournalPath()));

  // Nothing due until six hours after the new issue time.
  RenewalOutcome again;
  ASSERT_FALSE(Pass(&again));
  EXPECT_FALSE(again.Renewed);
  EXPECT_EQ(again.NextDue.UnixSeconds(), T() + 12 * 3600);
  EXPECT_EQ(collector_->Calls, 1);
}

// When a pass is due, and what it does without the parts it needs.
TEST_F(RenewalTest, DueTimes) {
  At(6 * 3600 - 60);
  RenewalOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_FALSE(out.Renewed);
  EXPECT_EQ(out.RosterHash, Head().Hash);
  EXPECT_EQ(out.NextDue.UnixSeconds(), T() + 6 * 3600);

  At(6 * 3600);
  Coordinator alone = scope_->Renewal(nullptr);
  const base::Error err = alone.RunOnce(base::Background(), &out);
  EXPECT_EQ(err, identity::ErrActiveRosterAuthorityUnavailable);
  EXPECT_EQ(out.NextDue.UnixSeconds(), T() + 6 * 3600 + 60);
  EXPECT_EQ(out.RosterHash, Head().Hash);
  EXPECT_EQ(collector_->Calls, 0);
}

// A credential whose end minus 30 days comes before the freshness renewal moves the next due time
// forward; one that ends in exactly 30 days makes the credentials due, which goes before
// freshness: without a credential renewer the pass fails.
TEST_F(RenewalTest, CredentialsDue) {
  TestChain chain = identity::MakeTestChain(3, kNow);
  const int64_t t = chain.Genesis.Manifest.IssuedAtUnix;
  identity::DeviceCertificateV1& cred = (*chain.Genesis.Manifest.Devices)[2];
  cred.Certificate.NotAfterUnix = t + 30 * 86'400 + 6 * 3600 - 30;
  identity::IssueCredential(cred, {&chain.Devices[0], &chain.Devices[1]});
  identity::SignRoster(chain.Genesis, {&chain.Devices[0], &chain.Devices[1]});
  Make(std::move(chain));

  At(6 * 3600 - 60);
  RenewalOutcome out;
  ASSERT_FALSE(Pass(&out));
  EXPECT_EQ(out.NextDue.UnixSeconds(), T() + 6 * 3600 - 30);

  At(6 * 3600 - 30);  // the credential ends in exactly 30 days; freshness is due soon after
  EXPECT_EQ(Pass(&out), ErrCredentialRenewalUnavailable);
  EXPECT_EQ(out.NextDue.UnixSeconds(), T() + 6 * 3600 + 30);
  At(7 * 3600);
  EXPECT_EQ(Pass(&out), ErrCredentialRenewalUnavailable);
  EXPECT_EQ(collector_->Calls, 0);
  EXPECT_EQ(Head().Manifest.Manifest.Epoch, 1u);
}

// A renewer's roster must follow the current one, keep its access set, end later and extend
// every due credential: one that leaves a due credential as it was is refused.
TEST_F(RenewalTest, ACredentialRenewalIsChecked) {
  Make(identity::MakeTestChain(3, kNow, 1, 1));
  class Renewer final : public CredentialRenewer {
   public:
    explicit Renewer(const identity::TestDevice& d) : d_(d) {}
    bool LeaveOne = false;
    base::Result<identity::RosterManifestV1> RenewCredentials(
        const base::Context&, base::Time now, const identity::VerifiedRoster& current) override {
      base::FakeClock clock(now);
      TV_ASSIGN_OR_RETURN(
          identity::FinalizedRenewal r,
          identity::RenewCredentialsAsSoleAuthority(clock, d_.Signing.Span(), d_.SigningKeyID,
                                                    current, now, hours(24 * 30)));
      if (LeaveOne) {
        (*r.Signed.Manifest.Devices)[2] = (*current.Manifest.Manifest.Devices)[2];
        identity::SignRoster(r.Signed, {&d_});
      }
      return r.Signed;
    }

   private:
    const identity::TestDevice& d_;
  } renewer(chain_.Devices[0]);
  // Every credential ends a year after T - 100: at T + 336 days they are all due.
  At(336 * 86'400);
  SigningCollector unused({});
  Coordinator c = scope_->Renewal(&unused, &renewer);
  renewer.LeaveOne = true;
  EXPECT_TRUE(base::Is(c.RunOnce(base::Background()), ErrCredentialRenewalUnavailable));
  EXPECT_FALSE(fs::exists(scope_->JournalPath()));
  renewer.LeaveOne = false;
  RenewalOutcome out;
  ASSERT_FALSE(c.RunOnce(base::Background(), &out));
  EXPECT_TRUE(out.Renewed);
  // Held here: a range over a member of Head()'s temporary outlives it.
  const auto head = Head();
  for (const identity::DeviceCertificateV1& d : identity::Items(head.Manifest.Manifest.Devices)) {
    EXPECT_EQ(d.Certificate.NotAfterUnix,
              T() + 336 * 86'400 + identity::kMaxCredentialValiditySeconds);
  }
  EXPECT_EQ(unused.Calls, 0);
}

// A roster renewed at the exact second it ends, or two days later, is renewed (authorities with
// active credentials may renew a lapsed roster); while it cannot be, the pass says the scope's
// cloud sync is paused.
TEST_F(RenewalTest, ALapsedRosterIsRenewed) {
  At(86'400);
  collector_->Fail = base::NewError("relay unreachable");
  RenewalOutcome out;
  const base::Error err = Pass(&out);
  EXPECT_TRUE(base::Is(err, ErrRosterExpired));
  EXPECT_TRUE(base::Is(err, collector_->Fail));
  EXPECT_EQ(err.Message(),
            "roster renewal: roster expired; cloud sync remains paused: relay unreachable");
  EXPECT_EQ(out.RosterHash, Head().Hash);

  collector_->Fail = {};
  At(3 * 86'400);
  ASSERT_FALSE(Pass(&out));
  EXPECT_TRUE(out.Renewed);
  EXPECT_EQ(Head().Manifest.Manifest.NotAfterUnix, T() + 4 * 86'400);
  EXPECT_TRUE(scope_->Store->Current(scope_->Clock.Now()));
}

// Endorses through inner, then cancels the pass's context.
class CancelAfter final : public FreshnessEndorsementCollector {
 public:
  CancelAfter(FreshnessEndorsementCollector& inner, std::function<void()> cancel)
      : inner_(inner), cancel_(std::move(cancel)) {}
  base::Result<CollectedEndorsements> CollectFreshnessEndorsements(
      const base::Context& ctx, const identity::VerifiedRoster& current,
      const identity::RosterManifestUnsignedV1& proposal) override {
    auto r = inner_.CollectFreshnessEndorsements(ctx, current, proposal);
    cancel_();
    return r;
  }

 private:
  FreshnessEndorsementCollector& inner_;
  std::function<void()> cancel_;
};

// A pass stopped right after its journal became durable (by its hook, or by a context cancelled
// on the way) is finished by the next one with the journal's roster, not a new proposal.
TEST_F(RenewalTest, AJournalIsFinishedByTheNextPass) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "hook");
    Make(identity::MakeTestChain(3, kNow));
    At(6 * 3600);
    auto [ctx, stop] = base::WithCancel(base::Background());
    CancelAfter cancelling(*collector_, stop);
    Coordinator c = scope_->Renewal(
        cancel ? static_cast<FreshnessEndorsementCollector*>(&cancelling) : collector_.get());
    const base::Error stopped = base::NewError("stopped");
    if (!cancel) c.Hooks.AfterJournalDurable = [&] { return stopped; };
    const base::Error err = c.RunOnce(ctx);
    EXPECT_EQ(err, cancel ? base::ErrCanceled : stopped);
    ASSERT_TRUE(fs::exists(scope_->JournalPath()));
    const RenewalJournal journal =
        identity::TestMust(DecodeRenewalJournal(Slurp(scope_->JournalPath())), "journal");
    EXPECT_EQ(JournalLabel(journal), "renewal " + base::HexEncode(Head().Hash));
    EXPECT_EQ(Head().Manifest.Manifest.Epoch, 1u);

    At(7 * 3600);
    RenewalOutcome out;
    ASSERT_FALSE(Pass(&out));
    EXPECT_TRUE(out.Renewed);
    EXPECT_EQ(Head().Manifest, journal.NextRoster);
    EXPECT_EQ(collector_->Calls, 1);
    EXPECT_FALSE(fs::exists(scope_->JournalPath()));
    EXPECT_EQ(EpochFile(), journal.NextEpoch);
  }
}

// Only the exact bytes of a journal are one: white space, another key order or a changed byte
// are refused even with the checksum made right again, and such a journal stays where it is.
TEST_F(RenewalTest, JournalsAreReadExactly) {
  At(6 * 3600);
  Coordinator c = scope_->Renewal(collector_.get());
  c.Hooks.AfterJournalDurable = [] { return base::NewError("stopped"); };
  ASSERT_TRUE(c.RunOnce(base::Background()));
  const std::string good = Slurp(scope_->JournalPath());
  ASSERT_TRUE(DecodeRenewalJournal(good));

  // Sets the checksum of a changed journal as the writer would compute it.
  auto resum = [](std::string json) {
    const size_t at = json.rfind(",\"checksum\":[");
    std::string zeroed = json.substr(0, at) + ",\"checksum\":[";
    for (int i = 0; i < 32; ++i) zeroed += i == 0 ? "0" : ",0";
    zeroed += "]}";
    const identity::Bytes32 sum =
        identity::JournalChecksum(identity::kRosterRenewalJournalDomain, zeroed);
    std::string out = json.substr(0, at) + ",\"checksum\":[";
    for (int i = 0; i < 32; ++i) out += (i == 0 ? "" : ",") + std::to_string(sum[i]);
    return out + "]}";
  };
  // {"version":1,"previousRosterHash":[...],...} with its first two members swapped.
  const size_t hash_at = good.find("\"previousRosterHash\"");
  const size_t hash_end = good.find(']', hash_at) + 1;
  const std::string reordered = resum("{" + good.substr(hash_at, hash_end - hash_at) +
                                      ",\"version\":1" + good.substr(hash_end));
  const size_t roster_at = good.find("\"nextRoster\"");
  std::string flipped = good;
  flipped[roster_at + 40] ^= 1;
  const std::pair<std::string, std::string> cases[] = {
      {"a space", resum("{ " + good.substr(1))},
      {"keys reordered", reordered},
      {"a byte changed", flipped},
      {"a trailing newline", good + "\n"},
      {"another coordinator's", "{\"version\":1,\"chain\":{}}"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeRenewalJournal(bytes).error(), ErrUnresolvedDurableRenewal);
    Spit(scope_->JournalPath(), bytes);
    EXPECT_EQ(Pass(), ErrUnresolvedDurableRenewal);
    EXPECT_EQ(Slurp(scope_->JournalPath()), bytes);
  }
  EXPECT_EQ(Head().Manifest.Manifest.Epoch, 1u);
}

TEST_F(RenewalTest, WhatStopsAPassBeforeItsJournal) {
  At(6 * 3600);
  // The epoch file must describe the head.
  securityepoch::SecurityEpochState other = scope_->Epoch;
  other.RosterHash[0] ^= 1;
  const std::string saved = Slurp(scope_->EpochPath());
  Spit(scope_->EpochPath(), identity::TestMust(securityepoch::EncodeSecurityEpochState(other), ""));
  EXPECT_EQ(Pass(), securewire::ErrMetadataMismatch);
  EXPECT_FALSE(fs::exists(scope_->JournalPath()));
  Spit(scope_->EpochPath(), saved);

  // The scheduler policy.
  using Edit = std::function<void(Coordinator&)>;
  const std::pair<std::string, Edit> policies[] = {
      {"relative root", [](Coordinator& c) { c.IdentityRoot = "identity"; }},
      {"unclean root", [](Coordinator& c) { c.IdentityRoot += "/"; }},
      {"no chain", [](Coordinator& c) { c.Chain = nullptr; }},
      {"zero interval", [](Coordinator& c) { c.RenewalInterval = {}; }},
      {"negative retry", [](Coordinator& c) { c.RetryDelay = -seconds(1); }},
      {"zero window", [](Coordinator& c) { c.CredentialWindow = {}; }},
  };
  for (const auto& [name, edit] : policies) {
    SCOPED_TRACE(name);
    Coordinator c = scope_->Renewal(collector_.get());
    edit(c);
    EXPECT_EQ(c.RunOnce(base::Background()), ErrInvalidSchedulerPolicy);
  }

  // A chain kept in another scope's folder.
  const std::string folder = scope_->Root + "/namespaces/" + std::string(kTestNamespace);
  fs::create_directories(folder);
  fs::copy_file(scope_->Dir + "/chain.cbor", folder + "/chain.cbor");
  identity::ChainStore elsewhere(folder + "/chain.cbor", &scope_->Clock);
  Coordinator c = scope_->Renewal(collector_.get());
  c.Chain = &elsewhere;
  const int calls = collector_->Calls;
  EXPECT_EQ(c.RunOnce(base::Background()), ErrUnresolvedDurableRenewal);
  EXPECT_EQ(collector_->Calls, calls);
  EXPECT_FALSE(fs::exists(folder + "/.roster-renewal.lock"));
}

// A chain that the store could not take one more step of stops the renewal before its journal.
TEST_F(RenewalTest, AFullChainLeavesNoJournal) {
  identity::ChainState file = identity::TestChainFile(chain_, identity::kMaxChainSteps);
  const identity::VerifiedRoster head =
      identity::TestMust(identity::VerifyChain(scope_->Clock, file), "full chain");
  const std::vector<uint8_t> bytes = identity::TestMust(identity::Encode(file), "chain bytes");
  Spit(scope_->Dir + "/chain.cbor",
       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  securityepoch::SecurityEpochState e = scope_->Epoch;
  e.RosterHash = head.Hash;
  Spit(scope_->EpochPath(), identity::TestMust(securityepoch::EncodeSecurityEpochState(e), ""));
  scope_->Clock.Set(base::Time::Unix(head.Manifest.Manifest.IssuedAtUnix + 6 * 3600, 0));
  const base::Error err = Pass();
  EXPECT_TRUE(base::Is(err, securewire::ErrResourceLimitExceeded)) << err.Message();
  EXPECT_FALSE(fs::exists(scope_->JournalPath()));
  EXPECT_EQ(Head().Hash, head.Hash);
}

// A namespace scope renews in its own folder.
TEST(NamespaceRenewalTest, RenewsInTheNamespaceFolder) {
  testing::TempDir dir;
  const TestChain chain = identity::MakeTestChain(3, kNow);
  auto scope = TestScope::Of(dir.Join("identity"), chain, kNow, kTestNamespace);
  scope->Clock.Set(base::Time::Unix(chain.Genesis.Manifest.IssuedAtUnix + 6 * 3600, 0));
  SigningCollector collector({&chain.Devices[0], &chain.Devices[1]});
  Coordinator c = scope->Renewal(&collector);
  RenewalOutcome out;
  ASSERT_FALSE(c.RunOnce(base::Background(), &out));
  EXPECT_TRUE(out.Renewed);
  EXPECT_EQ(scope->Dir, dir.Join("identity/namespaces/") + std::string(kTestNamespace));
  EXPECT_TRUE(fs::exists(scope->Dir + "/.roster-renewal.lock"));
  EXPECT_FALSE(fs::exists(dir.Join("identity/account")));
}

}  // namespace
}  // namespace torvelin::remote::trust::rosterenewal
