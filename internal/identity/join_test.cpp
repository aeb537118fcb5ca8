// Pairing joins built here pass the roster verifier and the chain store: a second and a third
// device join an account made by the existing-account genesis; what the approval must refuse.

#include "internal/identity/join.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/identity/chain_store.h"
#include "internal/identity/genesis.h"
#include "internal/identity/genesis_test_util.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

// Every approval and the store's clock stand at this one second, ten minutes after the genesis
// time.
constexpr int64_t kJoinAt = kGenesisTestNow + 600;

// Each test starts from a chain whose only device is dev-genesis. The genesis gets the keys of
// "device-a" and a_ is made again from that label, so the tests rely on GenesisTestIdentity giving
// equal keys for equal labels: otherwise a_ could not approve as dev-genesis.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    // The input takes this by address, so it has to outlive the build below.
    ScriptedRandom random(GenesisTestRandom());
    ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
    in.Identity = GenesisTestIdentity("device-a");
    genesis_ = TestMust(BuildExistingAccountGenesis(std::move(in)), "genesis");
  }

  // The account and user are those of the genesis; only keys and device ID vary. The request comes
  // back by value, so a case can alter a field after the request has been built.
  DeviceCertificateUnsignedV1 Request(const keys::DeviceIdentity& id, std::string device) {
    return TestMust(BuildJoinRequest({.AccountID = "acct-genesis",
                                      .UserID = "user-genesis",
                                      .DeviceID = std::move(device),
                                      .Identity = &id}),
                    "join request");
  }

  // Keys and device ID of the approver are separate arguments so that a case can pair them
  // wrongly. The result is returned unopened, since a refusal is an expected outcome here.
  base::Result<JoinApproval> Approve(const VerifiedRoster& current,
                                     const keys::DeviceIdentity& approver, std::string approver_id,
                                     DeviceCertificateUnsignedV1 request) {
    return ApproveJoin({.Current = &current,
                        .Approver = &approver,
                        .ApproverDeviceID = std::move(approver_id),
                        .Request = std::move(request),
                        .Now = [] { return base::Time::Unix(kJoinAt, 0); }});
  }

  ExistingAccountGenesisResult genesis_;
  const keys::DeviceIdentity a_ = GenesisTestIdentity("device-a");
  const keys::DeviceIdentity b_ = GenesisTestIdentity("device-b");
  const keys::DeviceIdentity c_ = GenesisTestIdentity("device-c");
};

TEST_F(JoinTest, SecondAndThirdDeviceJoinTheChain) {
  auto second = Approve(genesis_.Verified, a_, "dev-genesis", Request(b_, "dev-b"));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // Builds on the second roster, not the genesis: a roster names its predecessor's hash, so the
  // two joins must form one line.
  auto third = Approve(second->Verified, a_, "dev-genesis", Request(c_, "dev-c"));
  ASSERT_TRUE(third.has_value()) << third.error().Message();

  // The store verifies each step from the anchor again before it writes it.
  testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(kJoinAt, 0));
  ChainStore store(dir.Join("chain.cbor"), &clock);
  ASSERT_TRUE(store.Initialize(genesis_.Chain.ExpectedRecoveryRoot, genesis_.Chain.Anchor,
                               genesis_.Chain.Roster));
  // Appends follow the order of the joins, after Initialize has set the anchor and first roster.
  ASSERT_TRUE(store.AppendRoster(second->Roster));
  auto head = store.AppendRoster(third->Roster);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->Hash, third->Verified.Hash);

  const auto& m = third->Roster.Manifest;
  // Genesis is epoch 1 and each join adds one. The access generation keeps pace because each join
  // also changes the set of devices.
  EXPECT_EQ(m.Epoch, 3u);
  EXPECT_EQ(m.AccessGeneration, 3u);
  ASSERT_EQ(m.Devices->size(), 3u);
  std::vector<std::string> ids;
  for (const auto& d : *m.Devices) ids.push_back(d.Certificate.DeviceID);
  // Sorted by device ID, not by time of joining: dev-c came last but stands before dev-genesis.
  // The index 0 used next depends on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"dev-b", "dev-c", "dev-genesis"}));
  const DeviceCertificateUnsignedV1& b = (*m.Devices)[0].Certificate;
  EXPECT_EQ(b.IssuanceMode, kIssuancePairing);
  EXPECT_EQ(b.ApproverDeviceID, "dev-genesis");
  EXPECT_EQ(b.WrapKeyID, b_.WrapKeyID);
  // The authority is unchanged: device A alone.
  EXPECT_EQ(third->Verified.Authority.StateHash, genesis_.Verified.Authority.StateHash);
}

TEST_F(JoinTest, ApprovalRefusals) {
  // A roster of dev-genesis and dev-b, for the cases that need a device already joined.
  auto second = TestMust(Approve(genesis_.Verified, a_, "dev-genesis", Request(b_, "dev-b")),
                         "second device");
  struct Case {
    std::string Name;
    std::function<base::Result<JoinApproval>()> Run;
    std::string Want;
  };
  // The two duplicate cases each repeat one thing: dev-b with new keys, then the keys of b_ under
  // a new ID. In the authority case b_ is a listed device, but joining did not make it an
  // authority.
  const std::vector<Case> cases = {
      {"another account",
       [&] {
         auto r = Request(c_, "dev-c");
         r.AccountID = "acct-other";
         return Approve(genesis_.Verified, a_, "dev-genesis", r);
       },
       "identity: invalid join: request of another account"},
      {"device already listed",
       [&] { return Approve(second.Verified, a_, "dev-genesis", Request(c_, "dev-b")); },
       "identity: invalid join: device is already in the roster"},
      {"keys already listed",
       [&] { return Approve(second.Verified, a_, "dev-genesis", Request(b_, "dev-c")); },
       "identity: invalid join: device keys are already in the roster"},
      {"approver is no authority",
       [&] { return Approve(second.Verified, b_, "dev-b", Request(c_, "dev-c")); },
       "identity: invalid join: this device is not an authority of the account"},
      {"approver under another device id",
       [&] { return Approve(genesis_.Verified, a_, "dev-b", Request(c_, "dev-c")); },
       "identity: invalid join: this device is not in the current roster"},
      {"recovery mode request",
       [&] {
         auto r = Request(c_, "dev-c");
         r.IssuanceMode = std::string(kIssuanceRecovery);
         return Approve(genesis_.Verified, a_, "dev-genesis", r);
       },
       "identity: invalid join: request is not a first pairing"},
      // A possession proof that does not cover the keys sent: the verifier refuses the roster.
      {"keys swapped after the proof",
       [&] {
         auto r = Request(c_, "dev-c");
         // Key and key ID change together, so the ID still names the key sent. The genesis roster
         // does not list b_ either, so the duplicate check stays quiet and the stale proof is what
         // fails.
         r.WrapPublicKey = b_.WrapPublic;
         r.WrapKeyID = b_.WrapKeyID;
         return Approve(genesis_.Verified, a_, "dev-genesis", r);
       },
       "security: invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = c.Run();
    ASSERT_FALSE(got.has_value());
    // The exact text shows which check refused, not merely that one did.
    EXPECT_EQ(got.error().Message(), c.Want);
  }
}

}  // namespace
}  // namespace torvelin::identity
