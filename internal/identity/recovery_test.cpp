// Recovery with the phrase: the step built from the relay's chain derives the account's own
// recovery root, verifies as an atomic recovery transition, is followed by another device of the
// account and lets the recovered device install that device's state; what is refused builds
// nothing.

#include "internal/identity/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/chain_store_internal.h"
#include "internal/identity/codec.h"
#include "internal/identity/genesis.h"
#include "internal/identity/genesis_installer.h"
#include "internal/identity/genesis_test_util.h"
#include "internal/identity/join.h"
#include "internal/identity/join_install.h"
#include "internal/securityepoch/coordinator.h"
#include "testing/temp_dir.h"

namespace torvelin::identity {
namespace {

// The fixture's times ascend: genesis at kGenesisTestNow, the join 600 seconds later and the
// recovery 1200 seconds after genesis. The clock used for installs and follows stands at the
// recovery time from the start, so B installs its join with a clock already 600 seconds past the
// approval.
constexpr int64_t kJoinAt = kGenesisTestNow + 600;
constexpr int64_t kRecoverAt = kGenesisTestNow + 1200;

struct Device {
  // Root is declared before Coordinator and so is initialised first. The coordinator must be given
  // the member, because the parameter has been moved from by then.
  explicit Device(std::string root) : Root(std::move(root)), Coordinator(Root) {}
  std::string Root;
  securityepoch::Coordinator Coordinator;
  std::string File(std::string_view name) const { return Root + "/account/" + std::string(name); }
  // Decodes the file again on each call, so a chain taken before a step stays as it was and can be
  // compared with a later one.
  ChainState Chain() const {
    const std::string bytes = testing::ReadFileOrDie(File("chain.cbor"));
    return TestMust(DecodeChainState(std::span<const uint8_t>(
                        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())),
                    "chain");
  }
  // Gives 0 when the current epoch cannot be read, so the tests compare plain numbers.
  uint64_t Generation() {
    auto e = Coordinator.CurrentForRecovery("account");
    return e ? e->CoordinatorGeneration : 0;
  }
};

// What the relay publishes of chain: the anchor and the roster line, a step that changed the
// authority set as its atomic record.
RelayAccountChain RelayChainOf(const ChainState& chain) {
  RelayAccountChain out;
  for (const PublicationObject& o : TestMust(PublicationObjects(chain), "publication")) {
    if (o.Kind == kObjectTrustAnchor) out.Anchor = o.Blob;
    // Relies on the publication order: the roster of a step comes before its atomic record, and
    // both carry the same sequence. The record then takes the roster's place, keeping one step per
    // epoch. After the recovery the line is epoch 1 (genesis), epoch 2 (join) and epoch 3, first
    // pushed as a roster and then overwritten by its atomic record. Objects of other kinds, such
    // as the authority transition, add no step.
    if (o.Kind == kObjectAtomicAuthorityRosterTransition && !out.Steps.empty() &&
        out.Steps.back().Epoch == o.Sequence) {
      out.Steps.back() = {.Kind = o.Kind, .Epoch = o.Sequence, .Blob = o.Blob};
    } else if (o.Kind == kObjectRoster) {
      out.Steps.push_back({.Kind = o.Kind, .Epoch = o.Sequence, .Blob = o.Blob});
    }
  }
  return out;
}

// The genesis device A and a device B that joined it; A's state is then lost and it comes back
// with new keys under the same device ID.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> phrase = PhraseBytes(GenesisTestPhrase());
    // Handed to the genesis input by address, so it has to outlive the build below.
    ScriptedRandom random(GenesisTestRandom());
    ExistingAccountGenesisInput in = GenesisTestInput(phrase, &random);
    const ExistingAccountGenesisResult genesis =
        TestMust(BuildExistingAccountGenesis(std::move(in)), "genesis");
    ExistingAccountGenesisInstaller installer{.IdentityRoot = a_.Root,
                                              .Coordinator = &a_.Coordinator};
    // The genesis must be on disk before the join, since the approval works from A's identity
    // root. A fatal failure here also keeps the test body from running.
    ASSERT_TRUE(installer.Install(base::Background(), genesis));
    const DeviceCertificateUnsignedV1 request =
        TestMust(BuildJoinRequest({.AccountID = "acct-genesis",
                                   .UserID = "user-genesis",
                                   .DeviceID = "dev-b",
                                   .Identity = &b_id_}),
                 "join request");
    // A's first keys exist only in this scope. Later code has just a_new_ for "dev-genesis", and
    // that is how the loss of the device is played.
    const keys::DeviceIdentity a_id = GenesisTestIdentity();
    JoinedAccount joined =
        TestMust(CommitJoinApproval(base::Background(),
                                    {.IdentityRoot = a_.Root,
                                     .Coordinator = &a_.Coordinator,
                                     .Approver = &a_id,
                                     .ApproverDeviceID = "dev-genesis",
                                     .Request = request,
                                     .Now = [] { return base::Time::Unix(kJoinAt, 0); }}),
                 "join");
    ASSERT_TRUE(Install(b_, b_id_, "dev-b", std::move(joined)));
  }

  base::Result<VerifiedRoster> Install(Device& d, const keys::DeviceIdentity& id,
                                       std::string device, JoinedAccount joined) {
    return InstallJoinedAccount(base::Background(), {.IdentityRoot = d.Root,
                                                     .Coordinator = &d.Coordinator,
                                                     .Identity = &id,
                                                     .DeviceID = std::move(device),
                                                     .AccountID = "acct-genesis",
                                                     .Joined = std::move(joined),
                                                     .Clock = &clock_});
  }

  // The recovery of device (with keys id) from relay, with phrase; *typed is what was left of
  // the caller's phrase buffer.
  base::Result<AccountRecovery> Recover(RelayAccountChain relay, const std::string& phrase,
                                        const keys::DeviceIdentity& id,
                                        std::string device = "dev-genesis",
                                        std::vector<uint8_t>* typed = nullptr) {
    // A fresh buffer for each call: the build zeroes it through the span, while the caller's
    // string stays usable for the next recovery.
    std::vector<uint8_t> bytes = PhraseBytes(phrase);
    auto out = BuildAccountRecovery({.RecoveryPhrase = bytes,
                                     .AccountID = "acct-genesis",
                                     .UserID = "user-genesis",
                                     .DeviceID = std::move(device),
                                     .Identity = &id,
                                     .Chain = std::move(relay),
                                     .Now = [] { return base::Time::Unix(kRecoverAt, 0); }});
    // Copied whether the build succeeded or refused, so a test can check the wiping on both ways
    // out. A span cannot shrink the vector, so typed keeps the length of the phrase.
    if (typed != nullptr) *typed = bytes;
    return out;
  }

  // Declared ahead of the devices because their roots are made from it. Members are destroyed in
  // reverse, so the directory also outlives their coordinators.
  testing::TempDir tmp_;
  base::FakeClock clock_{base::Time::Unix(kRecoverAt, 0)};
  const keys::DeviceIdentity b_id_ = GenesisTestIdentity("device-b");
  // Another label than A's first identity, giving the new keys that are recovered under the old
  // device ID.
  const keys::DeviceIdentity a_new_ = GenesisTestIdentity("device-a-again");
  Device a_{tmp_.Join("a")};
  Device b_{tmp_.Join("b")};
  // The returning device gets a root of its own, so nothing of a_'s state can help it.
  Device a_again_{tmp_.Join("a-again")};
};

TEST_F(RecoveryTest, RecoveredDeviceTakesTheAccountsStateFromAnotherDevice) {
  // Taken before B follows the recovery; it serves both as what the relay holds and as the
  // reference for the root and the links.
  const ChainState before = b_.Chain();
  std::vector<uint8_t> typed;
  // Through the transport form, as the daemon hands the relay's chain to the command.
  auto relay = DecodeRelayAccountChain(EncodeRelayAccountChain(RelayChainOf(before)).value());
  ASSERT_TRUE(relay) << relay.error().Message();
  auto recovery = Recover(*relay, GenesisTestPhrase(), a_new_, "dev-genesis", &typed);
  ASSERT_TRUE(recovery) << recovery.error().Message();
  EXPECT_TRUE(std::all_of(typed.begin(), typed.end(), [](uint8_t c) { return c == 0; }));

  // The account's own root, from the anchor's salt; the new keys an authority alone.
  EXPECT_EQ(recovery->RecoveryRoot, before.ExpectedRecoveryRoot);
  const VerifiedAuthorityState& authority = recovery->Verified.Authority;
  // The authority and roster lines count separately. The join added a roster but left the
  // authorities alone, so the recovery is authority epoch 2 while its roster is epoch 3.
  EXPECT_EQ(authority.AuthorityEpoch, 2u);
  EXPECT_EQ(authority.Threshold, 1);
  // B never was an authority, and A's old key loses its credential to the new one, so no previous
  // authority is carried over.
  ASSERT_EQ(authority.Authorities.size(), 1u);
  EXPECT_EQ(authority.Authorities.begin()->first, a_new_.SigningKeyID);
  const auto& devices = *recovery->Verified.Manifest.Manifest.Devices;
  // Two entries and not three: the recovered credential replaces the one the roster had for
  // "dev-genesis".
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Certificate.SigningKeyID, b_id_.SigningKeyID);  // carried over
  EXPECT_EQ(devices[1].Certificate.DeviceID, "dev-genesis");
  EXPECT_EQ(devices[1].Certificate.SigningKeyID, a_new_.SigningKeyID);
  // The genesis credential had key epoch 1, and recovery issues the next.
  EXPECT_EQ(devices[1].Certificate.KeyEpoch, 2u);

  // The publication continues the relay's lines: the transition, the roster, the atomic record.
  const auto held = TestMust(PublicationObjects(before), "held");
  const auto& objects = recovery->Publication.Objects;
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].Kind, kObjectAuthorityTransition);
  // The two lines link to different places: the first authority transition continues from the
  // first object held, the roster from the last one, which is the join's roster.
  EXPECT_EQ(objects[0].PreviousHash, held.front().Hash);
  EXPECT_EQ(objects[1].Kind, kObjectRoster);
  EXPECT_EQ(objects[1].PreviousHash, held.back().Hash);
  EXPECT_EQ(objects[2].Kind, kObjectAtomicAuthorityRosterTransition);
  EXPECT_EQ(objects[2].Sequence, 3u);

  // B follows the step, its epoch one generation on; then it hands over its state to the
  // recovered device (which it lists now, so no authority is needed), which installs it.
  AtomicAuthorityRosterTransitionV1 step;
  // Decode returns an error, which tests false when there is none.
  ASSERT_FALSE(Decode(objects[2].Blob, &step));
  // Read before the follow, which advances it.
  const uint64_t generation = b_.Generation();
  auto followed = FollowAccountRoster(base::Background(), {.IdentityRoot = b_.Root,
                                                           .Coordinator = &b_.Coordinator,
                                                           .Next = std::nullopt,
                                                           .NextAtomic = step,
                                                           .Clock = &clock_});
  // Two things can go wrong: the follow may fail, or succeed without finding anything to follow.
  // The message tells them apart.
  ASSERT_TRUE(followed && *followed) << (followed ? "nothing" : followed.error().Message());
  EXPECT_EQ(b_.Generation(), generation + 1);
  const DeviceCertificateUnsignedV1 request =
      TestMust(BuildJoinRequest({.AccountID = "acct-genesis",
                                 .UserID = "user-genesis",
                                 .DeviceID = "dev-genesis",
                                 .Identity = &a_new_}),
               "join request");
  // This has to come after B's follow: only then does B's roster list the new keys, and B, being
  // no authority, could not admit a device that is not listed.
  auto handed = CommitJoinApproval(base::Background(),
                                   {.IdentityRoot = b_.Root,
                                    .Coordinator = &b_.Coordinator,
                                    .Approver = &b_id_,
                                    .ApproverDeviceID = "dev-b",
                                    .Request = request,
                                    .Now = [] { return base::Time::Unix(kRecoverAt, 0); }});
  ASSERT_TRUE(handed) << handed.error().Message();
  auto head = Install(a_again_, a_new_, "dev-genesis", *handed);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(a_again_.Chain(), b_.Chain());
  EXPECT_EQ(a_again_.Chain().ExpectedRecoveryRoot, before.ExpectedRecoveryRoot);
  EXPECT_EQ(a_again_.Generation(), b_.Generation());

  // The command repeated once the relay holds the step: nothing more to build.
  EXPECT_EQ(Recover(RelayChainOf(b_.Chain()), GenesisTestPhrase(), a_new_).error(),
            ErrAlreadyRecovered);
}

TEST_F(RecoveryTest, RefusalsBuildNothing) {
  const RelayAccountChain good = RelayChainOf(b_.Chain());
  // A well-formed phrase of 24 words with a valid checksum, so it passes the phrase's own checks
  // and is refused for the root it derives.
  const std::string other =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon art";
  RelayAccountChain gap = good;
  // The line now begins at epoch 2.
  gap.Steps.erase(gap.Steps.begin());
  RelayAccountChain unknown = good;
  unknown.Steps.back().Kind = "device-transition-plan";
  RelayAccountChain forged = good;
  // Flipping one bit keeps the length and the encoding intact, so the roster still decodes and
  // fails at verification.
  forged.Steps.back().Blob.back() ^= 1;  // a signature byte of the last roster
  RelayAccountChain none = good;
  // The anchor stays in place; an anchor without steps is refused all the same.
  none.Steps.clear();
  struct Case {
    const char* Name;
    RelayAccountChain Relay;
    std::string Phrase;
    std::string Device;
    base::Error Want;
    // Text the message must contain, or null where the error alone identifies the refusal. Most
    // cases share ErrInvalidRecovery, and only the reason shows that the intended check fired.
    const char* Reason;
  };
  const Case cases[] = {
      {"another phrase", good, other, "dev-genesis", ErrRecoveryPhraseMismatch, nullptr},
      {"the relay holds no roster", none, GenesisTestPhrase(), "dev-genesis", ErrInvalidRecovery,
       "no trust chain"},
      {"a gap in the roster line", gap, GenesisTestPhrase(), "dev-genesis", ErrInvalidRecovery,
       "has a gap"},
      {"an unknown kind", unknown, GenesisTestPhrase(), "dev-genesis", ErrInvalidRecovery,
       "unknown kind"},
      {"a forged roster", forged, GenesisTestPhrase(), "dev-genesis", ErrInvalidRecovery,
       "does not verify"},
      {"keys another device holds", good, GenesisTestPhrase(), "dev-c", ErrInvalidRecovery,
       "another device's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The "dev-c" case presents B's keys, which the roster lists under "dev-b"; the other cases
    // use A's new keys.
    const keys::DeviceIdentity& id = std::string(c.Device) == "dev-c" ? b_id_ : a_new_;
    std::vector<uint8_t> typed;
    auto got = Recover(c.Relay, c.Phrase, id, c.Device, &typed);
    ASSERT_FALSE(got);
    // Matched with Is and not by equality, since a refusal carries its reason on top of the base
    // error.
    EXPECT_TRUE(base::Is(got.error(), c.Want)) << got.error().Message();
    if (c.Reason != nullptr) {
      EXPECT_NE(got.error().Message().find(c.Reason), std::string::npos) << got.error().Message();
    }
    // The phrase must be wiped even when the fault lies in the relay's chain and not in the
    // phrase.
    EXPECT_TRUE(std::all_of(typed.begin(), typed.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace torvelin::identity
