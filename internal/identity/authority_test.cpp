/*
 * Runs both verifiers on a chain made by the Python builder and on variants of its records signed
 * here with the same keys. The table cases change one thing at a time and compare the exact error
 * text as well as the shared error behind it. Successful results are also compared with hashes the
 * builder computed on its own, which would show a change of encoding or signing domain that
 * signing and verifying here would both follow. The fixture's chain is shared and constant, so the
 * tests copy records before they change them.
 */
#include "internal/identity/authority.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/identity/builder_oracle_test_util.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"

namespace torvelin::identity {
namespace {

constexpr const char* kUntrusted = "security: untrusted roster: ";

class AuthorityTest : public ::testing::Test {
 protected:
  // When the builder fails, PythonChain returns a chain without fields, keys or devices. Stopping
  // here keeps the tests from looking up devices that are not there.
  void SetUp() override { ASSERT_TRUE(chain_.Fields.contains("anchor")); }

  const BuiltChain& chain_ = PythonChain();
  // The clock stands still at the builder's own now, so the limits on issue times can be tested to
  // the second.
  base::FakeClock clock_{base::Time::Unix(kBuilderNow, 0)};
};

TEST_F(AuthorityTest, TrustAnchor) {
  // Signs again after the change, so a refusal comes from the changed field and not from a
  // signature that no longer fits the body.
  const auto resigned = [&](std::function<void(AccountTrustAnchorUnsignedV1&)> change) {
    AccountTrustAnchorV1 anchor = chain_.Anchor;
    change(anchor.Anchor);
    anchor.RecoverySignature = TestSign(chain_.Root, kDomainTrustAnchor, anchor.Anchor);
    return anchor;
  };
  const Bytes32 root = chain_.RootPublic;
  Bytes32 other_root = root;
  // One flipped bit gives a root of the right length, which gets past the size test and fails in
  // the byte comparison.
  other_root[0] ^= 1;
  AccountTrustAnchorV1 bad_signature = chain_.Anchor;
  // The body stays untouched, so this anchor passes the field and root checks and is refused at
  // the signature.
  bad_signature.RecoverySignature[5] ^= 1;
  const std::string invalid = std::string(kUntrusted) + "invalid trust anchor";
  // An empty Want means success, and Shared is then not looked at. Otherwise Want is the whole
  // message and Shared the error it must be or wrap. The line feed case also passes a wrong root,
  // to show that the field checks are the ones to report.
  struct Case {
    const char* Name;
    AccountTrustAnchorV1 Anchor;
    std::vector<uint8_t> ExpectedRoot;
    std::string Want;
    base::Error Shared;
  } cases[] = {
      {"valid", chain_.Anchor, {root.begin(), root.end()}, "", {}},
      {"31-byte expected root",
       chain_.Anchor,
       {root.begin(), root.end() - 1},
       std::string(kUntrusted) + "recovery root mismatch",
       securewire::ErrUntrustedRoster},
      {"other expected root",
       chain_.Anchor,
       {other_root.begin(), other_root.end()},
       std::string(kUntrusted) + "recovery root mismatch",
       securewire::ErrUntrustedRoster},
      {"line feed in the origin, other root checked later",
       resigned([](auto& a) { a.ServiceOrigin = "https://relay\n.example"; }),
       {other_root.begin(), other_root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"authority epoch 2",
       resigned([](auto& a) { a.AuthorityEpoch = 2; }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"version 2",
       resigned([](auto& a) { a.Version = 2; }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"other KDF profile",
       resigned([](auto& a) { a.RecoveryKDFProfileID = "argon2id-v2"; }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"wrap key ID not its key's hash",
       resigned([](auto& a) { a.RecoveryWrapKeyID[0] ^= 1; }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"129-byte personal scope ID",
       resigned([](auto& a) { a.PersonalScopeID = std::string(129, 's'); }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"threshold above the authorities",
       resigned([](auto& a) { a.AuthorityThreshold = 3; }),
       {root.begin(), root.end()},
       invalid,
       securewire::ErrUntrustedRoster},
      {"any salt",
       resigned([](auto& a) { a.RecoverySalt = {}; }),
       {root.begin(), root.end()},
       "",
       {}},
      {"bad signature",
       bad_signature,
       {root.begin(), root.end()},
       "security: invalid signature",
       securewire::ErrInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(VerifyTrustAnchor(c.ExpectedRoot, c.Anchor), c.Want, c.Shared);
  }

  const auto state = VerifyTrustAnchor(root, chain_.Anchor);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->AnchorHash, chain_.Hash("anchor_hash"));
  EXPECT_EQ(state->StateHash, chain_.Hash("genesis_state_hash"));
  EXPECT_EQ(state->AuthorityEpoch, 1u);
  EXPECT_EQ(state->Threshold, 2);
  EXPECT_EQ(state->Authorities.size(), 2u);
  // The map is keyed by signing key ID, so this also shows that the ID computed from the test key
  // agrees with the one in the anchor.
  EXPECT_EQ(state->Authorities.at(chain_.Device("dev-a").SigningKeyID).DeviceID, "dev-a");
  // A bad signature is the shared value itself, not a wrapping of it.
  EXPECT_EQ(VerifyTrustAnchor(root, bad_signature).error(), securewire::ErrInvalidSignature);
}

// The previous state has dev-a and dev-b with threshold 2, and the base transition leads to dev-a
// and dev-c with threshold 1. The two sets differ in one device each way, so a mix-up of old and
// new authorities shows both in who may sign and in the resulting state.
TEST_F(AuthorityTest, AuthorityTransition) {
  const VerifiedAuthorityState previous = *VerifyTrustAnchor(chain_.RootPublic, chain_.Anchor);
  const TestDevice& a = chain_.Device("dev-a");
  const TestDevice& b = chain_.Device("dev-b");
  const TestDevice& c = chain_.Device("dev-c");
  AuthorityTransitionV1 base;
  base.Transition = TestTransitionBody(previous, {a.Authority(), c.Authority()}, 1,
                                       kAuthorizationOperational, kBuilderNow - 100);

  using Signers = std::vector<const TestDevice*>;
  // The change is made before signing, so the signatures fit the changed body and a refusal must
  // come from the field checks, the mode or the choice of signers.
  const auto operational = [&](std::function<void(AuthorityTransitionUnsignedV1&)> change,
                               Signers signers) {
    AuthorityTransitionV1 tr = base;
    change(tr.Transition);
    TestThresholdSign(signers, kDomainAuthorityTransition, tr.Transition, &tr.SignerKeyIDs,
                      &tr.Signatures);
    return tr;
  };
  const DeviceKeyID root_id = base::Sha256Sum(chain_.RootPublic);
  // Here the change comes after signing, unlike in operational, because these cases spoil the
  // signer list or the signature itself. A change to the body would make the signature stale.
  const auto recovery = [&](std::function<void(AuthorityTransitionV1&)> change) {
    AuthorityTransitionV1 tr = base;
    tr.Transition.AuthorizationMode = kAuthorizationRecovery;
    tr.SignerKeyIDs = std::vector{root_id};
    tr.Signatures = std::vector{TestSign(chain_.Root, kDomainAuthorityRecovery, tr.Transition)};
    change(tr);
    return tr;
  };
  const auto none = [](auto&) {};
  const std::string invalid = std::string(kUntrusted) + "invalid authority transition";
  const std::string bad_sig = "security: invalid signature";
  // The issue time cases mark the bound: with the clock at 1704067200, a transition issued at
  // 1704067500 passes and one at 1704067501 is refused. Age alone is no reason for refusal, but an
  // issue time of 0 is.
  struct Case {
    const char* Name;
    AuthorityTransitionV1 Transition;
    std::string Want;
    base::Error Shared;
  } cases[] = {
      {"operational, exactly the threshold", operational(none, {&a, &b}), "", {}},
      {"operational, a signer of the new set only", operational(none, {&a, &c}), bad_sig,
       securewire::ErrInvalidSignature},
      {"operational, below the threshold", operational(none, {&a}), bad_sig,
       securewire::ErrInvalidSignature},
      {"recovery", recovery(none), "", {}},
      {"recovery with two signer entries", recovery([&](auto& tr) {
         // The second signature repeats the good first one, so the entry count alone is enough to
         // refuse the record.
         tr.SignerKeyIDs->push_back(a.SigningKeyID);
         tr.Signatures->push_back((*tr.Signatures)[0]);
       }),
       bad_sig, securewire::ErrInvalidSignature},
      {"recovery signer not the root's key ID",
       recovery([&](auto& tr) { (*tr.SignerKeyIDs)[0] = a.SigningKeyID; }), bad_sig,
       securewire::ErrInvalidSignature},
      {"recovery signed under the operational domain", recovery([&](auto& tr) {
         (*tr.Signatures)[0] = TestSign(chain_.Root, kDomainAuthorityTransition, tr.Transition);
       }),
       bad_sig, securewire::ErrInvalidSignature},
      {"issued 300 s ahead",
       operational([](auto& x) { x.IssuedAtUnix = kBuilderNow + 300; }, {&a, &b}),
       "",
       {}},
      {"issued 301 s ahead",
       operational([](auto& x) { x.IssuedAtUnix = kBuilderNow + 301; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"issued years ago",
       operational([](auto& x) { x.IssuedAtUnix = kBuilderNow - 5 * 31'536'000; }, {&a, &b}),
       "",
       {}},
      {"issued at 0", operational([](auto& x) { x.IssuedAtUnix = 0; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"epoch 1 to 3", operational([](auto& x) { x.NewAuthorityEpoch = 3; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"previous epoch 0", operational([](auto& x) { x.PreviousAuthorityEpoch = 0; }, {&a, &b}),
       invalid, securewire::ErrUntrustedRoster},
      {"other previous state", operational([](auto& x) { x.PreviousStateHash[0] ^= 1; }, {&a, &b}),
       invalid, securewire::ErrUntrustedRoster},
      {"other anchor", operational([](auto& x) { x.TrustAnchorHash[0] ^= 1; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"other account", operational([](auto& x) { x.AccountID = "acct-other"; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"version 2", operational([](auto& x) { x.Version = 2; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"zero nonce", operational([](auto& x) { x.Nonce = {}; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"threshold 0", operational([](auto& x) { x.NewThreshold = 0; }, {&a, &b}), invalid,
       securewire::ErrUntrustedRoster},
      {"mode in other letter case",
       operational([](auto& x) { x.AuthorizationMode = "Operational"; }, {&a, &b}),
       std::string(kUntrusted) + "invalid authorization mode", securewire::ErrUntrustedRoster},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    const auto got = VerifyAuthorityTransition(clock_, previous, k.Transition);
    ExpectOutcome(got, k.Want, k.Shared);
    // The accepted cases differ from the base at most in issue time, mode and signers, so they
    // share the expectations below: dev-c has come in and dev-b has gone out.
    if (!got) continue;
    EXPECT_EQ(got->AuthorityEpoch, 2u);
    EXPECT_EQ(got->Threshold, 1);
    EXPECT_EQ(got->AnchorHash, previous.AnchorHash);
    EXPECT_TRUE(got->Authorities.contains(c.SigningKeyID));
    EXPECT_FALSE(got->Authorities.contains(b.SigningKeyID));
  }
  // The builder's recovery transition gives the builder's hashes.
  const AuthorityTransitionV1 built = chain_.Atomic.AuthorityTransition;
  const auto next = VerifyAuthorityTransition(clock_, previous, built);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  // Comparing the transition hash as well tells a wrong record hash from a wrong state digest,
  // since the state hash is computed from it.
  EXPECT_EQ(*AuthorityTransitionHash(built), chain_.Hash("transition_hash"));
  EXPECT_EQ(next->StateHash, chain_.Hash("next_state_hash"));
}

TEST_F(AuthorityTest, TransitionsDifferingOnlyInSignaturesLeadToDifferentStates) {
  // An anchor with threshold 1, so that dev-a alone and dev-b alone each authorise a transition.
  AccountTrustAnchorV1 anchor = chain_.Anchor;
  anchor.Anchor.AuthorityThreshold = 1;
  // The threshold is part of the signed body, so the builder's signature no longer fits and the
  // root key must sign again.
  anchor.RecoverySignature = TestSign(chain_.Root, kDomainTrustAnchor, anchor.Anchor);
  const auto previous = VerifyTrustAnchor(chain_.RootPublic, anchor);
  ASSERT_TRUE(previous.has_value());
  AuthorityTransitionV1 by_a;
  // t refers to the body inside by_a. Signing fills only the signer and signature lists, so t
  // still reads the same body when dev-b signs.
  const AuthorityTransitionUnsignedV1& t = by_a.Transition = TestTransitionBody(
      *previous, *anchor.Anchor.Authorities, 2, kAuthorizationOperational, kBuilderNow);
  // Copied before either is signed, so the two records have equal bodies and differ only in their
  // signer and signature lists.
  AuthorityTransitionV1 by_b = by_a;
  TestThresholdSign({&chain_.Device("dev-a")}, kDomainAuthorityTransition, t, &by_a.SignerKeyIDs,
                    &by_a.Signatures);
  TestThresholdSign({&chain_.Device("dev-b")}, kDomainAuthorityTransition, t, &by_b.SignerKeyIDs,
                    &by_b.Signatures);
  const auto state_a = VerifyAuthorityTransition(clock_, *previous, by_a);
  const auto state_b = VerifyAuthorityTransition(clock_, *previous, by_b);
  ASSERT_TRUE(state_a.has_value() && state_b.has_value());
  // Both are valid successors of the same state, yet a later record that names one resulting state
  // hash does not fit the other.
  EXPECT_NE(*AuthorityTransitionHash(by_a), *AuthorityTransitionHash(by_b));
  EXPECT_NE(state_a->StateHash, state_b->StateHash);
}

}  // namespace
}  // namespace torvelin::identity
