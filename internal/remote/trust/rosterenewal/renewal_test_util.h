#pragma once
// Test support (tests and benchmarks; never the program): an identity root whose scope folder
// holds a verified chain, the matching security-epoch.json and the epoch coordinator's record at
// generation 1 on a fake clock, and a collector that endorses a proposal with the authorities'
// own keys.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/chain_test_util.h"
#include "internal/identity/codec.h"
#include "internal/identity/renewal.h"
#include "internal/privatefs/root.h"
#include "internal/remote/trust/rosterenewal/coordinator.h"
#include "internal/securityepoch/coordinator.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::rosterenewal {

inline constexpr std::string_view kTestNamespace = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

// A genesis roster of chain moved into namespace scope ns (signed again by its authorities).
inline identity::RosterManifestV1 NamespaceGenesis(
    const identity::TestChain& chain, std::string_view ns,
    const std::vector<const identity::TestDevice*>& authorities) {
  identity::RosterManifestV1 r = chain.Genesis;
  r.Manifest.ScopeType = std::string(identity::kScopeNamespace);
  r.Manifest.ScopeID = std::string(ns);
  identity::SignRoster(r, authorities);
  return r;
}

// The scope of a chain's genesis roster under identity_root: "account", or "namespaces/<id>" for
// a namespace roster. The clock starts at now.
struct TestScope {
  TestScope(std::string identity_root, const identity::Bytes32& root_public,
            const identity::AccountTrustAnchorV1& anchor, const identity::RosterManifestV1& genesis,
            base::Time now)
      : Root(std::move(identity_root)), Clock(now), Security(Root) {
    const identity::RosterManifestUnsignedV1& m = genesis.Manifest;
    const bool account = m.ScopeType == identity::kScopeAccount;
    Key = account ? std::string(identity::kScopeAccount) : m.ScopeID;
    Dir = account ? Root + "/account" : Root + "/namespaces/" + m.ScopeID;
    std::filesystem::create_directories(Dir);
    for (std::string d = Dir; d.size() >= Root.size(); d = std::filesystem::path(d).parent_path()) {
      std::filesystem::permissions(d, std::filesystem::perms::owner_all);
    }
    Store = std::make_unique<identity::ChainStore>(Dir + "/chain.cbor", &Clock);
    const identity::VerifiedRoster head =
        identity::TestMust(Store->Initialize(root_public, anchor, genesis), "chain genesis");
    Epoch.Version = 1;
    Epoch.ScopeType = m.ScopeType;
    Epoch.ScopeID = m.ScopeID;
    Epoch.RosterHash = head.Hash;
    Epoch.AccessGeneration = m.AccessGeneration;
    Epoch.AccessSetHash = m.AccessSetHash;
    Epoch.BarrierID.fill(1);
    Epoch.TreeHeadDigest.fill(2);
    Epoch.KeyMode = std::string(securityepoch::kKeyModeRecipientWrapV2);
    Epoch.CoordinatorGeneration = 1;
    const std::string json =
        identity::TestMust(securityepoch::EncodeSecurityEpochState(Epoch), "epoch json");
    const base::Error err =
        Security.Transition(base::Background(), Key, CoordinatorEpoch(), [&]() -> base::Error {
          TV_ASSIGN_OR_RETURN_ERR(privatefs::Root r,
                                  privatefs::OpenRoot(Dir, privatefs::DirPolicy{}));
          return r.WriteFile(securityepoch::kEpochFileName, json, privatefs::FilePolicy{});
        });
    if (err) identity::TestMust(base::Result<int>(std::unexpected(err)), "genesis epoch");
  }

  // The test chain's account (or namespace ns) scope.
  static std::unique_ptr<TestScope> Of(const std::string& identity_root,
                                       const identity::TestChain& chain, int64_t now,
                                       std::string_view ns = {}) {
    std::vector<const identity::TestDevice*> authorities;
    for (const auto& [id, a] : chain.Authority.Authorities) {
      for (const identity::TestDevice& d : chain.Devices) {
        if (d.SigningKeyID == id) authorities.push_back(&d);
      }
    }
    const identity::RosterManifestV1 genesis =
        ns.empty() ? chain.Genesis : NamespaceGenesis(chain, ns, authorities);
    return std::make_unique<TestScope>(identity_root, chain.RootPublic, chain.Anchor, genesis,
                                       base::Time::Unix(now, 0));
  }

  securityepoch::SecurityEpoch CoordinatorEpoch() const {
    return securityepoch::SecurityEpoch{.CoordinatorGeneration = Epoch.CoordinatorGeneration,
                                        .AccessGeneration = Epoch.AccessGeneration,
                                        .AccessSetHash = Epoch.AccessSetHash,
                                        .BarrierID = Epoch.BarrierID,
                                        .KeyMode = Epoch.KeyMode,
                                        .KeyVersion = Epoch.KeyVersion};
  }
  std::string JournalPath() const { return Dir + "/security-transition.journal.json"; }
  std::string EpochPath() const { return Dir + "/security-epoch.json"; }

  // A coordinator for the scope with the daemon's durations and the given parts.
  Coordinator Renewal(FreshnessEndorsementCollector* endorsements,
                      CredentialRenewer* renewer = nullptr) {
    Coordinator c;
    c.IdentityRoot = Root;
    c.Chain = Store.get();
    c.Security = &Security;
    c.Endorsements = endorsements;
    c.CredentialRenewer = renewer;
    c.RenewalInterval = std::chrono::hours(6);
    c.RetryDelay = std::chrono::seconds(60);
    c.CredentialWindow = std::chrono::hours(24 * 30);
    c.Clock = &Clock;
    return c;
  }

  std::string Root;
  std::string Dir;
  std::string Key;
  base::FakeClock Clock;
  securityepoch::Coordinator Security;
  std::unique_ptr<identity::ChainStore> Store;
  securityepoch::SecurityEpochState Epoch;
};

// Endorses every proposal with the given devices' keys (those that are authorities of the
// roster), answering with the proposal it was given; counts its calls.
class SigningCollector final : public FreshnessEndorsementCollector {
 public:
  explicit SigningCollector(std::vector<const identity::TestDevice*> signers)
      : signers_(std::move(signers)) {}
  int Calls = 0;
  base::Error Fail;

  base::Result<CollectedEndorsements> CollectFreshnessEndorsements(
      const base::Context&, const identity::VerifiedRoster& current,
      const identity::RosterManifestUnsignedV1& proposal) override {
    ++Calls;
    if (Fail) return std::unexpected(Fail);
    CollectedEndorsements out{proposal, {}};
    for (const identity::TestDevice* d : signers_) {
      TV_ASSIGN_OR_RETURN(
          const identity::RosterFreshnessEndorsementV1 e,
          identity::SignFreshnessRenewal(d->Signing.Span(), current, proposal, d->SigningKeyID));
      out.Endorsements.push_back(e);
    }
    return out;
  }

 private:
  std::vector<const identity::TestDevice*> signers_;
};

}  // namespace torvelin::remote::trust::rosterenewal
