#pragma once
// The coordinator carries one scope (the account or one namespace) from no activation to an
// activation of its current binding that the relay has committed, one pass at a time. A pass
// resolves an attestation left pending by an earlier pass, makes sure the relay holds the scope's
// published trust chain and this device's credential, builds an attestation (alone for a
// threshold of 1, else through an endorsement round with the other authority devices), records
// it durably as pending and sends it. Every relay step can be repeated after a crash: the durable
// state (state.h) says where to resume.
//
// Per scope, as the durable state shows it:
//   fresh      no state, or another stream epoch and nothing pending;
//   published  the plan digest set, nothing pending (again whenever the chain, the roster epoch or
//              this device's credential change the plan);
//   endorsing  threshold above 1: the journal holds the proposal and what was gathered;
//   pending    the attestation is durable and awaits the relay; the journal is gone;
//   active     activated binding, authority digest and revision set, nothing pending.
//
// A pass never retries; the caller repeats it. Errors keep their identity through the wrapping:
// ErrSigningAuthorityUnavailable (no authority key here, or too few endorsements yet) and
// ErrUnresolvedPendingActivation (a pending activation that cannot be resolved automatically)
// tell the driver what the scope waits for. A pass holds no lock and runs on one task; the
// relay calls and the collector block it as long as the context lets them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/identity/chain_store.h"
#include "internal/remote/trust/generationactivation/records.h"
#include "internal/remote/trust/generationactivation/state.h"

namespace torvelin::remote::trust::generationactivation {

// ---- what the coordinator consumes ----

// This device's existing key pairs; never created here.
class ExistingIdentitySource {
 public:
  virtual ~ExistingIdentitySource() = default;
  virtual base::Result<keys::DeviceIdentity> LoadExisting() = 0;
};

// The device identity store as an ExistingIdentitySource.
class DeviceIdentityStoreSource final : public ExistingIdentitySource {
 public:
  explicit DeviceIdentityStoreSource(keys::DeviceIdentityStore store) : store_(std::move(store)) {}
  base::Result<keys::DeviceIdentity> LoadExisting() override { return store_.LoadExisting(); }

 private:
  keys::DeviceIdentityStore store_;
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The not-exist error when there is no state yet.
  virtual base::Result<DurableState> Load() = 0;
  [[nodiscard]] virtual base::Error Save(const DurableState& state) = 0;
};

class EndorsementJournal {
 public:
  virtual ~EndorsementJournal() = default;
  // The not-exist error when there is no journal; ErrJournalOfAnotherBinding for a journal that
  // reads well but belongs to another binding.
  virtual base::Result<JournalEntry> Load(const Bytes32& binding) = 0;
  [[nodiscard]] virtual base::Error Remove(const Bytes32& binding) = 0;
  [[nodiscard]] virtual base::Error Save(
      const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
      const std::vector<ActivationEndorsementV1>& endorsements) = 0;
  // Writes over a journal that reads well, whatever it holds; refuses a damaged one.
  [[nodiscard]] virtual base::Error Replace(
      const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
      const std::vector<ActivationEndorsementV1>& endorsements) = 0;
};

// The other authorities' endorsements of a statement; the answer may carry another statement of
// the same binding.
class ActivationEndorsementCollector {
 public:
  virtual ~ActivationEndorsementCollector() = default;
  virtual base::Result<JournalEntry> CollectActivationEndorsements(
      const base::Context& ctx, const GenerationActivationUnsignedV1& statement,
      std::vector<ActivationEndorsementV1> endorsements) = 0;
};

// The relay. The relay accepts objects and credentials it already holds again: a crash before
// the publication is recorded repeats the whole plan.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<ActivationReceipt> ActivateGeneration(
      const base::Context& ctx, const std::vector<uint8_t>& attestation_blob) = 0;
  // Exactly one of Committed and Absent set; an absent answer has an empty receipt.
  virtual base::Result<ActivationStatus> GetActivationStatus(
      const base::Context& ctx, const std::vector<uint8_t>& attestation_blob) = 0;
  [[nodiscard]] virtual base::Error RegisterDeviceCredential(
      const base::Context& ctx, const CredentialRegistration& credential) = 0;
  [[nodiscard]] virtual base::Error SubmitAtomicAuthorityRosterTransition(
      const base::Context& ctx, const SignedObject& object) = 0;
  [[nodiscard]] virtual base::Error SubmitAuthorityTransition(const base::Context& ctx,
                                                              const SignedObject& object) = 0;
  [[nodiscard]] virtual base::Error SubmitRosterTransition(const base::Context& ctx,
                                                           const SignedObject& object) = 0;
  [[nodiscard]] virtual base::Error SubmitTrustAnchor(const base::Context& ctx,
                                                      const SignedObject& object) = 0;
};

// Hands object to the relay call of its kind; ErrInvalidLocalState for an unknown kind.
[[nodiscard]] base::Error SubmitSignedObject(Transport& relay, const base::Context& ctx,
                                             const SignedObject& object);

// The FileStateStore and FileEndorsementJournal as the coordinator's interfaces.
class FileStateStoreAdapter final : public StateStore {
 public:
  explicit FileStateStoreAdapter(std::string path) : store_{std::move(path)} {}
  base::Result<DurableState> Load() override { return store_.Load(); }
  base::Error Save(const DurableState& state) override { return store_.Save(state); }

 private:
  FileStateStore store_;
};

class FileEndorsementJournalAdapter final : public EndorsementJournal {
 public:
  explicit FileEndorsementJournalAdapter(std::string path) : journal_{std::move(path)} {}
  base::Result<JournalEntry> Load(const Bytes32& binding) override {
    return journal_.Load(binding);
  }
  base::Error Remove(const Bytes32& binding) override { return journal_.Remove(binding); }
  base::Error Save(const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
                   const std::vector<ActivationEndorsementV1>& endorsements) override {
    return journal_.Save(binding, statement, endorsements);
  }
  base::Error Replace(const Bytes32& binding, const GenerationActivationUnsignedV1& statement,
                      const std::vector<ActivationEndorsementV1>& endorsements) override {
    return journal_.Replace(binding, statement, endorsements);
  }

 private:
  FileEndorsementJournal journal_;
};

// ---- the coordinator ----

// The pass's result besides its error.
struct ActivationOutcome {
  bool AlreadyActive = false;
  std::string AuthorityDigest;  // 64 lower-case hexadecimal digits
  uint64_t AuthorityRevision = 0;
  bool Duplicate = false;
  Bytes32 BindingDigest{};
  std::vector<uint8_t> AttestationBlob;
  base::Time At;  // the pass's clock reading
};

// What a plan sends: the chain's objects and this device's credential, and its digest.
struct PublicationPlan {
  std::vector<SignedObject> Objects;
  CredentialRegistration Credential;
  Bytes32 Digest{};
};

// The plan of a publication snapshot for this device (ErrSigningAuthorityUnavailable when its
// keys have no credential in the current roster).
base::Result<PublicationPlan> MakePublicationPlan(const identity::PublicationSnapshot& snapshot,
                                                  const std::string& device_id,
                                                  const keys::DeviceIdentity& identity);

// Built by its caller as a plain record, one per scope and pass; it keeps nothing between passes.
// The pointers are not owned.
struct Coordinator {
  identity::ChainStore* Chain = nullptr;
  SecurityEpochState SecurityEpoch;  // zero when it could not be read
  std::string StreamEpoch;
  std::string NamespaceID;  // empty for the account scope
  std::string DeviceID;
  ExistingIdentitySource* Identity = nullptr;
  StateStore* State = nullptr;
  remote::trust::generationactivation::Transport* Transport = nullptr;
  ActivationEndorsementCollector* Collector = nullptr;  // may be absent
  EndorsementJournal* Journal = nullptr;                // may be absent
  std::function<base::Time()> Now;                      // empty: the system clock
  // Receives the replacement of a journal that can no longer be finished; may be absent.
  base::Logger* Logger = nullptr;

  // One pass. The outcome, when given, is filled on every way out: after a failed activation, a
  // failed journal removal or status query it carries the pending binding digest and blob.
  [[nodiscard]] base::Error RunOnce(const base::Context& ctx, ActivationOutcome* outcome = nullptr);
};

}  // namespace torvelin::remote::trust::generationactivation
