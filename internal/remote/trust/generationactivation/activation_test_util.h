#pragma once
// Test support (tests, benchmarks and fuzz seeds; never the program): an identity folder whose
// account scope holds a verified chain and the matching security epoch on a fake clock, this
// device's key pairs, a recording relay, an identity source and a collector that answers with
// the other authority's endorsement.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/chain_test_util.h"
#include "internal/remote/trust/generationactivation/build.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/securityepoch/epoch.h"

namespace torvelin::remote::trust::generationactivation {

inline constexpr int64_t kTestNow = 1704067200;  // the fake clock's start
inline constexpr std::string_view kTestStreamEpoch = "epoch-1";

// Device i of a test chain as this device's key pairs (the wrap private key is not known).
inline keys::DeviceIdentity IdentityOf(const identity::TestDevice& d) {
  keys::DeviceIdentity id;
  id.SigningPrivate = d.Signing;
  id.SigningPublic = d.SigningPublicKey;
  id.SigningKeyID = d.SigningKeyID;
  id.WrapPublic = d.WrapPublicKey;
  id.WrapKeyID = d.WrapKeyID;
  return id;
}

// The account scope of an identity root: dev-000 and dev-001 (of three devices) are the
// authorities, dev-000 is this device. The chain holds the genesis and one renewal.
struct TestScope {
  explicit TestScope(const std::string& identity_root, uint16_t threshold = 1, size_t devices = 3)
      : Root(identity_root),
        Dir(identity_root + "/account"),
        Chain(identity::MakeTestChain(devices, kTestNow, threshold)) {
    std::filesystem::create_directories(Dir);
    std::filesystem::permissions(identity_root, std::filesystem::perms::owner_all);
    std::filesystem::permissions(Dir, std::filesystem::perms::owner_all);
    Store = std::make_unique<identity::ChainStore>(Dir + "/chain.cbor", &Clock);
    identity::TestMust(Store->Initialize(Chain.RootPublic, Chain.Anchor, Chain.Genesis),
                       "chain genesis");
    identity::TestMust(Store->AppendRoster(Chain.Renewal), "chain renewal");
    const identity::RosterManifestUnsignedV1& m = Chain.Renewal.Manifest;
    Epoch.Version = 1;
    Epoch.ScopeType = "account";
    Epoch.ScopeID = std::string(identity::kTestScope);
    Epoch.RosterHash = identity::TestMust(identity::HashRoster(Chain.Renewal), "roster hash");
    Epoch.AccessGeneration = m.AccessGeneration;
    Epoch.AccessSetHash = m.AccessSetHash;
    Epoch.BarrierID.fill(1);
    Epoch.TreeHeadDigest.fill(2);
    Epoch.KeyMode = "recipient-wrap-v2";
    Epoch.CoordinatorGeneration = 1;
    Head = Chain.Renewal;
  }

  std::string StatePath() const { return Dir + "/generation-activation.json"; }
  std::string JournalPath() const { return Dir + "/generation-activation-endorsements.json"; }
  const identity::TestDevice& Device(size_t i) const { return Chain.Devices[i]; }

  // The inputs of device i at the clock's time, with the chain's current roster.
  BuildInput Input(size_t device = 0) {
    BuildInput in;
    in.AccountID = std::string(identity::kTestAccount);
    in.StreamEpoch = std::string(kTestStreamEpoch);
    in.Roster = identity::TestMust(Store->Current(Clock.Now()), "current roster");
    in.SecurityEpoch = Epoch;
    in.DeviceID = Device(device).ID;
    in.DeviceIdentity = IdentityOf(Device(device));
    in.Now = Clock.Now();
    return in;
  }

  // A freshness renewal of the head issued now, and the security epoch that follows it.
  void Renew() {
    identity::RosterManifestV1 next = Head;
    next.Manifest.Epoch = Head.Manifest.Epoch + 1;
    next.Manifest.PreviousHash = identity::TestMust(identity::HashRoster(Head), "head hash");
    next.Manifest.IssuedAtUnix = Clock.Now().UnixSeconds();
    next.Manifest.NotAfterUnix = next.Manifest.IssuedAtUnix + identity::kMaxRosterValiditySeconds;
    identity::SignRoster(next, {&Chain.Devices[0], &Chain.Devices[1]});
    identity::TestMust(Store->AppendRoster(next), "renewal");
    Head = next;
    Epoch.RosterHash = identity::TestMust(identity::HashRoster(next), "roster hash");
  }

  std::string Root;
  std::string Dir;
  base::FakeClock Clock;
  identity::TestChain Chain;
  identity::RosterManifestV1 Head;
  std::unique_ptr<identity::ChainStore> Store;
  SecurityEpochState Epoch;
};

class FixedIdentity final : public ExistingIdentitySource {
 public:
  explicit FixedIdentity(keys::DeviceIdentity id) : id_(std::move(id)) {}
  base::Result<keys::DeviceIdentity> LoadExisting() override {
    if (Fail) return std::unexpected(Fail);
    return id_;
  }
  base::Error Fail;

 private:
  keys::DeviceIdentity id_;
};

// A relay that records every call ("trust-anchor/1", "roster/2", "credential", "activate",
// "status") and answers as told: by default every blob is committed once, with a new revision and
// the blob's SHA-256 as its authority digest; a blob seen before is a duplicate.
class RecordingTransport final : public Transport {
 public:
  std::vector<std::string> Calls;
  std::vector<SignedObject> Objects;
  std::vector<CredentialRegistration> Credentials;
  std::vector<std::vector<uint8_t>> Activated;  // every blob handed to ActivateGeneration
  std::map<std::vector<uint8_t>, ActivationReceipt> Committed;
  uint64_t Revision = 0;
  // Overrides; empty: the default answers.
  std::function<base::Result<ActivationReceipt>(const std::vector<uint8_t>&)> OnActivate;
  std::function<base::Result<ActivationStatus>(const std::vector<uint8_t>&)> OnStatus;
  base::Error FailSubmit;

  base::Result<ActivationReceipt> ActivateGeneration(const base::Context&,
                                                     const std::vector<uint8_t>& blob) override {
    Calls.push_back("activate");
    Activated.push_back(blob);
    if (OnActivate) return OnActivate(blob);
    return Commit(blob);
  }
  base::Result<ActivationStatus> GetActivationStatus(const base::Context&,
                                                     const std::vector<uint8_t>& blob) override {
    Calls.push_back("status");
    if (OnStatus) return OnStatus(blob);
    ActivationStatus st;
    auto it = Committed.find(blob);
    st.Committed = it != Committed.end();
    st.Absent = !st.Committed;
    if (st.Committed) st.Receipt = it->second;
    return st;
  }
  base::Error RegisterDeviceCredential(const base::Context&,
                                       const CredentialRegistration& c) override {
    Calls.push_back("credential");
    Credentials.push_back(c);
    return {};
  }
  base::Error SubmitAtomicAuthorityRosterTransition(const base::Context&,
                                                    const SignedObject& o) override {
    return Record(o);
  }
  base::Error SubmitAuthorityTransition(const base::Context&, const SignedObject& o) override {
    return Record(o);
  }
  base::Error SubmitRosterTransition(const base::Context&, const SignedObject& o) override {
    return Record(o);
  }
  base::Error SubmitTrustAnchor(const base::Context&, const SignedObject& o) override {
    return Record(o);
  }

  base::Result<ActivationReceipt> Commit(const std::vector<uint8_t>& blob) {
    auto it = Committed.find(blob);
    if (it != Committed.end()) {
      ActivationReceipt again = it->second;
      again.Duplicate = true;
      return again;
    }
    ActivationReceipt r{base::Sha256Hex(blob), ++Revision, false};
    Committed[blob] = r;
    return r;
  }

 private:
  base::Error Record(const SignedObject& o) {
    Calls.push_back(fmt::format("{}/{}", o.Kind, o.Sequence));
    if (FailSubmit) return FailSubmit;
    Objects.push_back(o);
    return {};
  }
};

// Answers with the statement it was given and the endorsements plus the other authority's
// (dev-001's, once), unless told otherwise.
class OtherAuthorityCollector final : public ActivationEndorsementCollector {
 public:
  explicit OtherAuthorityCollector(TestScope& scope) : scope_(scope) {}
  int Calls = 0;
  std::function<base::Result<JournalEntry>(const GenerationActivationUnsignedV1&,
                                           std::vector<ActivationEndorsementV1>)>
      Answer;

  base::Result<JournalEntry> CollectActivationEndorsements(
      const base::Context&, const GenerationActivationUnsignedV1& statement,
      std::vector<ActivationEndorsementV1> endorsements) override {
    ++Calls;
    if (Answer) return Answer(statement, std::move(endorsements));
    TV_ASSIGN_OR_RETURN(const ActivationEndorsementV1 other, Endorse(Other(statement), statement));
    std::erase(endorsements, other);  // a journal that already holds it
    endorsements.push_back(other);
    return JournalEntry{statement, std::move(endorsements)};
  }
  // dev-001's inputs for statement.
  BuildInput Other(const GenerationActivationUnsignedV1& statement) {
    BuildInput in = scope_.Input(1);
    in.PreviousAuthorityDigest = statement.PreviousAuthorityDigest;
    return in;
  }

 private:
  TestScope& scope_;
};

}  // namespace torvelin::remote::trust::generationactivation
