// The durable join: the authority's commit moves its chain and security epoch one step, the
// candidate installs exactly that state, and what either side refuses leaves its files as they
// were.

#include "internal/identity/join_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/genesis.h"
#include "internal/identity/genesis_installer.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/identity/join.h"
#include "internal/securityepoch/coordinator.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

// The fixture keeps one authority, a_, and two candidates, b_ and c_, in separate directories, so
// that one process can play all the devices. SetUp gives a_ a genesis; tests then pass the
// JoinedAccount that Commit returns on a_ to Install on a candidate, and compare chain bytes and
// coordinator generations. The generation is 1 after the genesis and one higher after each
// committed join, so the numbers expected below depend on the order of the commits. Joins happen
// 600 seconds after the genesis test time, on a fixed clock.
constexpr int64_t kJoinAt = kGenesisTestNow + 600;

// One device's identity root with its coordinator.
struct Device {
  // Root is declared before Coordinator and so is initialised first; the coordinator can therefore
  // be built from the member after the parameter has been moved away. Swapping the two
  // declarations would hand it a string that is not yet constructed.
  explicit Device(std::string root) : Root(std::move(root)), Coordinator(Root) {}
  std::string Root;
  securityepoch::Coordinator Coordinator;
  std::string File(std::string_view name) const { return Root + "/account/" + std::string(name); }
  std::string Chain() const { return testing::ReadFileOrDie(File("chain.cbor")); }
  // A failed lookup reads as 0, which no installed account in these tests has, so the refusal
  // tests use 0 to mean that nothing was installed.
  uint64_t Generation() {
    auto e = Coordinator.CurrentForRecovery("account");
    return e ? e->CoordinatorGeneration : 0;
  }
};

class JoinInstallTest : public ::testing::Test {
 protected:
  // The genesis has to be installed before a test calls Commit, which needs a chain to append to.
  // The input holds the address of random, so random must live until the build returns. The result
  // is kept in genesis_ because later checks compare its barrier, tree head and roster hash with
  // those after a join.
  void SetUp() override {
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    ScriptedRandom random(GenesisTestRandom());
    ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
    genesis_ = TestMust(BuildExistingAccountGenesis(std::move(in)), "genesis");
    ExistingAccountGenesisInstaller installer{.IdentityRoot = a_.Root,
                                              .Coordinator = &a_.Coordinator};
    ASSERT_TRUE(installer.Install(base::Background(), genesis_));
  }

  // The account and user are fixed, while the device name and the key pair are separate arguments.
  // The request comes back by value, so a test can alter one field of an otherwise good request.
  DeviceCertificateUnsignedV1 Request(const keys::DeviceIdentity& id, std::string device) {
    return TestMust(BuildJoinRequest({.AccountID = "acct-genesis",
                                      .UserID = "user-genesis",
                                      .DeviceID = std::move(device),
                                      .Identity = &id}),
                    "join request");
  }

  base::Result<JoinedAccount> Commit(const DeviceCertificateUnsignedV1& request) {
    return CommitJoinApproval(base::Background(),
                              {.IdentityRoot = a_.Root,
                               .Coordinator = &a_.Coordinator,
                               .Approver = &approver_,
                               .ApproverDeviceID = "dev-genesis",
                               .Request = request,
                               .Now = [] { return base::Time::Unix(kJoinAt, 0); }});
  }

  // The package is taken by value, so one commit's result can be installed several times. The
  // account has a default because a single refusal case needs a different one.
  base::Result<VerifiedRoster> Install(Device& d, const keys::DeviceIdentity& id,
                                       std::string device, JoinedAccount joined,
                                       std::string account = "acct-genesis") {
    return InstallJoinedAccount(base::Background(), {.IdentityRoot = d.Root,
                                                     .Coordinator = &d.Coordinator,
                                                     .Identity = &id,
                                                     .DeviceID = std::move(device),
                                                     .AccountID = std::move(account),
                                                     .Joined = std::move(joined),
                                                     .Clock = &clock_});
  }

  // Members are built in order of declaration and destroyed in reverse: the directory must come
  // before the three devices, whose paths are made from it, and it outlives their coordinators.
  testing::TempDir tmp_;
  base::FakeClock clock_{base::Time::Unix(kJoinAt, 0)};
  ExistingAccountGenesisResult genesis_;
  const keys::DeviceIdentity approver_ = GenesisTestIdentity();
  const keys::DeviceIdentity b_id_ = GenesisTestIdentity("device-b");
  const keys::DeviceIdentity c_id_ = GenesisTestIdentity("device-c");
  Device a_{tmp_.Join("a")};
  Device b_{tmp_.Join("b")};
  Device c_{tmp_.Join("c")};
};

TEST_F(JoinInstallTest, CandidatesInstallTheAuthoritysStateExactly) {
  auto joined = Commit(Request(b_id_, "dev-b"));
  ASSERT_TRUE(joined) << joined.error().Message();
  // The genesis left a_ at generation 1, so one join gives 2.
  EXPECT_EQ(a_.Generation(), 2u);
  // Through its transport form, as the relay carries it.
  auto carried = DecodeJoinedAccount(EncodeJoinedAccount(*joined).value());
  ASSERT_TRUE(carried) << carried.error().Message();
  auto head = Install(b_, b_id_, "dev-b", *carried);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(b_.Chain(), a_.Chain());
  EXPECT_EQ(testing::ReadFileOrDie(b_.File("security-epoch.json")),
            testing::ReadFileOrDie(a_.File("security-epoch.json")));
  EXPECT_EQ(b_.Generation(), 2u);
  // The genesis device and dev-b.
  EXPECT_EQ(head->Manifest.Manifest.Devices->size(), 2u);
  // The barrier and tree head of the account stay; the roster's values move.
  EXPECT_EQ(carried->SecurityEpoch.BarrierID, genesis_.SecurityEpoch.BarrierID);
  EXPECT_EQ(carried->SecurityEpoch.TreeHeadDigest, genesis_.SecurityEpoch.TreeHeadDigest);
  EXPECT_EQ(carried->SecurityEpoch.RosterHash, head->Hash);
  EXPECT_EQ(carried->SecurityEpoch.AccessGeneration, 2u);

  // Repeats converge: the same approval changes nothing, the same install succeeds.
  auto again = Commit(Request(b_id_, "dev-b"));
  // The head already lists dev-b with these keys, so the commit answers with the current state.
  // Appending again would change the chain and move the generation to 3.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Chain, joined->Chain);
  EXPECT_EQ(a_.Generation(), 2u);
  EXPECT_TRUE(Install(b_, b_id_, "dev-b", *carried));

  // A third device joins on top; the second device's state is another account state for it.
  auto third = Commit(Request(c_id_, "dev-c"));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(a_.Generation(), 3u);
  auto c_head = Install(c_, c_id_, "dev-c", *third);
  ASSERT_TRUE(c_head) << c_head.error().Message();
  EXPECT_EQ(c_head->Manifest.Manifest.Devices->size(), 3u);
  // b_ holds generation 2 and the package carries generation 3, so this is neither an empty device
  // nor a repeat. Installing is not a way to update; a device that has joined moves on through
  // FollowAccountRoster.
  EXPECT_EQ(Install(b_, b_id_, "dev-b", *third).error(), ErrChainAlreadyInitialized);

  // The second device follows the authority's step: the same chain and epoch as the others.
  ChainStore a_chain(a_.File("chain.cbor"));
  const RosterManifestV1 step3 = a_chain.Head().value().Manifest;
  auto follow = [&](std::optional<RosterManifestV1> next) {
    return FollowAccountRoster(base::Background(), {.IdentityRoot = b_.Root,
                                                    .Coordinator = &b_.Coordinator,
                                                    .Next = std::move(next),
                                                    .NextAtomic = std::nullopt,
                                                    .Clock = &clock_});
  };
  auto followed = follow(step3);
  // Two levels are tested: the result itself may be an error, and a successful result may hold
  // nullopt when nothing was appended.
  ASSERT_TRUE(followed && *followed)
      << (followed ? "nothing appended" : followed.error().Message());
  EXPECT_EQ(b_.Chain(), a_.Chain());
  EXPECT_EQ(testing::ReadFileOrDie(b_.File("security-epoch.json")),
            testing::ReadFileOrDie(a_.File("security-epoch.json")));
  EXPECT_EQ(b_.Generation(), 3u);
  auto repeated = follow(step3);
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(*repeated);
  // A roster that is not the head's next (the earlier step 2) is refused and changes nothing.
  const std::string before = b_.Chain();
  // This manifest was b_'s head at generation 2 and now lies below the head, so it counts as
  // neither the current head, which would give nullopt, nor the next step.
  EXPECT_FALSE(follow(head->Manifest));
  EXPECT_EQ(b_.Chain(), before);
  EXPECT_EQ(b_.Generation(), 3u);
}

TEST_F(JoinInstallTest, RefusalsLeaveTheCandidateEmpty) {
  const JoinedAccount joined = Commit(Request(b_id_, "dev-b")).value();
  JoinedAccount other_epoch = joined;
  // The record stays well formed but names the genesis roster, while the chain's head is the
  // roster that added dev-b.
  other_epoch.SecurityEpoch.RosterHash = genesis_.Verified.Hash;
  JoinedAccount damaged = joined;
  // Flipping one bit of the last byte keeps the length, so only the content is damaged.
  damaged.Chain.back() ^= 1;
  // Each case departs from the successful install in one respect, so a refusal can be traced to
  // that check alone.
  struct Case {
    const char* Name;
    const keys::DeviceIdentity* Identity;
    std::string Device;
    std::string Account;
    const JoinedAccount* Joined;
  } cases[] = {
      {"another account", &b_id_, "dev-b", "acct-other", &joined},
      {"another device's keys", &c_id_, "dev-b", "acct-genesis", &joined},
      {"this device not listed", &b_id_, "dev-x", "acct-genesis", &joined},
      {"epoch of another roster", &b_id_, "dev-b", "acct-genesis", &other_epoch},
      {"chain damaged", &b_id_, "dev-b", "acct-genesis", &damaged},
  };
  // The cases share b_, so state left by one of them would also show in the generation check of
  // those after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Install(b_, *c.Identity, c.Device, *c.Joined, c.Account);
    ASSERT_FALSE(got);
    // Is is used here because the error carries a reason on top of ErrInvalidJoin.
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidJoin)) << got.error().Message();
    EXPECT_EQ(b_.Generation(), 0u);
  }
  // A device holding a genesis of its own never takes the account's chain.
  std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
  // Another argument to the random source and dev-b's own keys give b_ a genesis different from
  // a_'s. Its install also shows that the five refusals left nothing in the way.
  ScriptedRandom random(GenesisTestRandom(1));
  ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
  in.DeviceID = "dev-b";
  in.Identity = GenesisTestIdentity("device-b");
  const auto own = TestMust(BuildExistingAccountGenesis(std::move(in)), "own genesis");
  ExistingAccountGenesisInstaller installer{.IdentityRoot = b_.Root,
                                            .Coordinator = &b_.Coordinator};
  ASSERT_TRUE(installer.Install(base::Background(), own));
  const std::string before = b_.Chain();
  // The package is the unaltered one, so the state b_ already holds is the reason for the refusal.
  EXPECT_EQ(Install(b_, b_id_, "dev-b", joined).error(), ErrChainAlreadyInitialized);
  EXPECT_EQ(b_.Chain(), before);
}

TEST_F(JoinInstallTest, CommitNeedsTheChainAndLeavesItOnRefusal) {
  Device empty(tmp_.Join("empty"));
  // Now is left empty, which selects the system clock; the expected error does not depend on the
  // time.
  auto none = CommitJoinApproval(base::Background(), {.IdentityRoot = empty.Root,
                                                      .Coordinator = &empty.Coordinator,
                                                      .Approver = &approver_,
                                                      .ApproverDeviceID = "dev-genesis",
                                                      .Request = Request(b_id_, "dev-b")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "identity: invalid join: this device holds no account trust chain");
  const std::string before = a_.Chain();
  DeviceCertificateUnsignedV1 foreign = Request(b_id_, "dev-b");
  // The account is changed after the request was built, so the rest still describes dev-b and its
  // keys.
  foreign.AccountID = "acct-other";
  auto refused = Commit(foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidJoin));
  EXPECT_EQ(a_.Chain(), before);
  // Still the genesis generation: the refused commit moved neither the chain nor the epoch.
  EXPECT_EQ(a_.Generation(), 1u);
}

}  // namespace
}  // namespace torvelin::identity
