/*
 * Drives a scope's activation as one pass over a durable state record. RunOnce clears the outcome
 * and runs a Pass, which loads the state, settles an activation left pending, and works out the
 * binding digest of the scope's current statement. If that binding is already active the pass
 * ends; otherwise it publishes the chain and credential when their plan digest has changed, builds
 * an attestation, saves it as pending and sends it. The resumed and the fresh path both end in
 * AcceptReceipt, which turns pending into active. The order of saves carries the crash recovery:
 * pending is written before the relay call, and the journal is removed only after that.
 */
#include "internal/remote/trust/generationactivation/coordinator.h"

#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/identity/checks_internal.h"
#include "internal/identity/codec.h"
#include "internal/remote/trust/generationactivation/build.h"

namespace torvelin::remote::trust::generationactivation {

namespace {

// First input of the plan digest in MakePublicationPlan. Changing the text changes every plan
// digest, so no stored PublishedDigest matches any more and the next pass that reaches publication
// sends its whole plan again.
inline constexpr std::string_view kDomainPublication =
    "torvelin/durable-sync-identity-publication/v1";

using identity::Nonzero32;

}  // namespace

base::Error SubmitSignedObject(Transport& relay, const base::Context& ctx, const SignedObject& o) {
  if (o.Kind == identity::kObjectTrustAnchor) return relay.SubmitTrustAnchor(ctx, o);
  if (o.Kind == identity::kObjectAuthorityTransition) {
    return relay.SubmitAuthorityTransition(ctx, o);
  }
  if (o.Kind == identity::kObjectRoster) return relay.SubmitRosterTransition(ctx, o);
  if (o.Kind == identity::kObjectAtomicAuthorityRosterTransition) {
    return relay.SubmitAtomicAuthorityRosterTransition(ctx, o);
  }
  return ErrInvalidLocalState;
}

namespace {

// Every object in order, then the credential.
base::Error PublishPlan(remote::trust::generationactivation::Transport& relay,
                        const base::Context& ctx, const PublicationPlan& plan) {
  for (const SignedObject& o : plan.Objects) {
    // The first failure ends the plan, with earlier objects already sent. Run records the digest
    // only after the whole plan succeeds, so the next pass starts again from the first object.
    if (base::Error err = SubmitSignedObject(relay, ctx, o)) {
      // An unknown kind is refused before any relay call and returned bare. Other failures gain
      // the object's kind and sequence while the wrapped error stays matchable.
      if (err == ErrInvalidLocalState) return err;
      return base::Errorf("generation activation: publish {}/{}: {}", o.Kind, o.Sequence,
                          base::W(err));
    }
  }
  return relay.RegisterDeviceCredential(ctx, plan.Credential);
}

// A statement's endorsements with own in the place of an earlier one by the same signer, or
// appended.
void MergeEndorsement(std::vector<ActivationEndorsementV1>& list,
                      const ActivationEndorsementV1& own) {
  // With signers A and B in the list, an own endorsement by B overwrites the second entry and the
  // length stays 2; one by C is appended and makes it 3. A resumed round therefore does not add a
  // second entry for this device.
  for (ActivationEndorsementV1& e : list) {
    if (e.SignerKeyID == own.SignerKeyID) {
      e = own;
      return;
    }
  }
  list.push_back(own);
}

// One pass of the coordinator: the state as this pass changes it and the outcome it reports.
class Pass {
 public:
  // Keeps references only, so the coordinator, context and outcome must outlive the pass.
  Pass(Coordinator& c, const base::Context& ctx, ActivationOutcome& out)
      : c_(c), ctx_(ctx), out_(out) {}

  base::Error Run();

 private:
  base::Error ResumePending();
  base::Error Activate(const Bytes32& binding, const std::vector<uint8_t>& blob);
  base::Error AcceptReceipt(const Bytes32& binding, const std::vector<uint8_t>& blob,
                            const ActivationReceipt& receipt);
  base::Error RemoveJournal(const Bytes32& binding);
  base::Result<Finalized> ThresholdAttestation(const BuildInput& input, const Bytes32& binding);
  base::Result<Prepared> ReplaceJournal(const BuildInput& input, const Bytes32& binding,
                                        std::string_view reason);
  std::string ScopeKey() const {
    return c_.NamespaceID.empty() ? std::string(identity::kScopeAccount) : c_.NamespaceID;
  }

  Coordinator& c_;
  const base::Context& ctx_;
  ActivationOutcome& out_;
  base::Time now_;
  DurableState state_;
  bool resumed_ = false;  // ResumePending ended the pass
  bool dropped_ = false;  // an absent pending activation was dropped in memory
};

base::Error Pass::Run() {
  // Collector, Journal and Logger are left out of this check because a scope with threshold 1
  // completes without them. ThresholdAttestation makes its own check for the first two.
  if (c_.Chain == nullptr || c_.Identity == nullptr || c_.State == nullptr ||
      c_.Transport == nullptr || !ValidOpaque(c_.StreamEpoch) || !ValidOpaque(c_.DeviceID)) {
    return ErrInvalidLocalState;
  }
  // The clock is read once. The expiry test, the chain snapshot, the build input and PreparedAt
  // all use this value, so they cannot disagree within a pass.
  now_ = (c_.Now ? c_.Now() : base::RealClock().Now()).UTC();
  out_.At = now_;

  DurableState fresh;
  fresh.Version = 1;
  fresh.StreamEpoch = c_.StreamEpoch;
  auto loaded = c_.State->Load();
  if (loaded) {
    state_ = std::move(*loaded);
  } else if (base::Is(loaded.error(), base::ErrNotExist)) {
    state_ = fresh;
  } else {
    return base::Errorf("generation activation: load durable state: {}", base::W(loaded.error()));
  }
  if (state_.StreamEpoch != c_.StreamEpoch) {
    // A new relay stream forgets earlier activations and publications.
    if (state_.Pending) return ErrUnresolvedPendingActivation;
    state_ = fresh;
  }
  if (state_.Pending) {
    // Settled before the chain is read: the old attestation may have been committed already, and
    // building another beside it would overwrite the record needed to find out. A pass that
    // resumes successfully stops here, and a later pass compares the current binding.
    TV_TRY_ERR(ResumePending());
    if (resumed_) return {};
  }

  auto snapshot = c_.Chain->PublicationSnapshot(now_);
  if (!snapshot) {
    return base::Errorf("generation activation: verified identity chain: {}",
                        base::W(snapshot.error()));
  }
  BuildInput input;
  input.AccountID = snapshot->AccountID;
  input.NamespaceID = c_.NamespaceID;
  input.StreamEpoch = c_.StreamEpoch;
  input.Roster = snapshot->Current;
  input.SecurityEpoch = c_.SecurityEpoch;
  input.DeviceID = c_.DeviceID;
  input.PreviousAuthorityDigest = state_.AuthorityDigest;
  input.Now = now_;
  TV_ASSIGN_OR_RETURN_ERR(const GenerationActivationUnsignedV1 unsigned_statement,
                          PrepareUnsigned(input));
  TV_ASSIGN_OR_RETURN_ERR(const Bytes32 binding, BindingDigest(unsigned_statement));

  // Decided before the key pairs are loaded, so a scope that is already active reports success
  // even when the identity source would fail.
  if (state_.ActivatedBindingDigest == binding && !state_.Pending) {
    // An absent attestation dropped above leaves the file only through a save: without it the
    // pending gate would keep refusing a scope that is active.
    if (dropped_) {
      if (base::Error err = c_.State->Save(state_)) {
        return base::Errorf("generation activation: persist receipt: {}", base::W(err));
      }
    }
    out_ = ActivationOutcome{};
    out_.AlreadyActive = true;
    out_.AuthorityDigest = base::HexEncode(state_.AuthorityDigest);
    out_.AuthorityRevision = state_.AuthorityRevision;
    out_.BindingDigest = binding;
    out_.At = now_;
    return {};
  }

  auto identity = c_.Identity->LoadExisting();
  if (!identity) {
    // Only the sentinel is wrapped; the source's own error survives as text. Callers match
    // ErrSigningAuthorityUnavailable whatever the reason the keys could not be loaded.
    return base::Errorf("{}: {}", base::W(ErrSigningAuthorityUnavailable),
                        identity.error().Message());
  }
  input.DeviceIdentity = std::move(*identity);

  TV_ASSIGN_OR_RETURN_ERR(const PublicationPlan plan,
                          MakePublicationPlan(*snapshot, c_.DeviceID, input.DeviceIdentity));
  if (plan.Digest != state_.PublishedDigest) {
    TV_TRY_ERR(PublishPlan(*c_.Transport, ctx_, plan));
    // Recorded after the relay took everything. A crash before the save repeats the plan, whereas
    // recording first could skip objects that were never sent. This save also writes out the drop
    // of an expired pending activation.
    state_.PublishedDigest = plan.Digest;
    if (base::Error err = c_.State->Save(state_)) {
      return base::Errorf("generation activation: persist publication receipt: {}", base::W(err));
    }
  }

  base::Result<Finalized> built =
      input.Roster.Authority.Threshold == 1 ? Build(input) : ThresholdAttestation(input, binding);
  if (!built) return built.error();
  // The binding was computed before the keys were added to the input. The built attestation must
  // still carry it, since the pending record and the journal are both filed under that value.
  if (built->Binding != binding) return ErrInvalidLocalState;

  state_.Pending = PendingActivation{
      .BindingDigest = binding, .AttestationBlob = built->Blob, .PreparedAt = now_};
  // Must precede Activate. If the process dies after the relay commits, the saved blob is what
  // lets the next pass send it again or ask for its status.
  if (base::Error err = c_.State->Save(state_)) {
    return base::Errorf("generation activation: persist pending attestation: {}", base::W(err));
  }
  // Comes after the pending save, so the gathered endorsements exist in at least one file at any
  // moment. A crash in between leaves both, and ResumePending repeats the removal.
  TV_TRY_ERR(RemoveJournal(binding));
  return Activate(binding, built->Blob);
}

base::Error Pass::ResumePending() {
  // A copy is needed: AcceptReceipt resets state_.Pending and afterwards still reads the binding
  // and blob it was given by reference.
  const PendingActivation pending = *state_.Pending;
  auto attestation = DecodeCanonical(pending.AttestationBlob);
  if (!attestation) return ErrInvalidLocalState;
  // Filled before the journal removal and the relay calls, so the caller sees which activation is
  // pending when one of them fails.
  out_.BindingDigest = pending.BindingDigest;
  out_.AttestationBlob = pending.AttestationBlob;
  TV_TRY_ERR(RemoveJournal(pending.BindingDigest));
  // The bound is exclusive. With NotAfterUnix at 1000, a pass at 999 sends the blob again, while a
  // pass at 1000 only asks the relay what became of it.
  if (now_.UnixSeconds() < attestation->Attestation.NotAfterUnix) {
    // Still valid: the same blob again; the relay may answer with a duplicate receipt.
    resumed_ = true;
    return Activate(pending.BindingDigest, pending.AttestationBlob);
  }
  TV_ASSIGN_OR_RETURN_ERR(const ActivationStatus status,
                          c_.Transport->GetActivationStatus(ctx_, pending.AttestationBlob));
  if (status.Committed && !status.Absent) {
    resumed_ = true;
    return AcceptReceipt(pending.BindingDigest, pending.AttestationBlob, status.Receipt);
  }
  // Only a consistent answer drops the attestation. Both flags set, neither set, or an absent
  // answer with a receipt reaches the error below, and the pending record stays for the next pass.
  if (status.Absent && !status.Committed && status.Receipt == ActivationReceipt{}) {
    // Expired and never committed: a fresh attestation replaces it in this pass. The drop
    // reaches the file with this pass's next save.
    state_.Pending.reset();
    dropped_ = true;
    out_ = ActivationOutcome{};
    out_.At = now_;
    return {};
  }
  return ErrInvalidLocalState;
}

base::Error Pass::Activate(const Bytes32& binding, const std::vector<uint8_t>& blob) {
  out_.BindingDigest = binding;
  out_.AttestationBlob = blob;
  TV_ASSIGN_OR_RETURN_ERR(const ActivationReceipt receipt,
                          c_.Transport->ActivateGeneration(ctx_, blob));
  return AcceptReceipt(binding, blob, receipt);
}

base::Error Pass::AcceptReceipt(const Bytes32& binding, const std::vector<uint8_t>& blob,
                                const ActivationReceipt& receipt) {
  TV_ASSIGN_OR_RETURN_ERR(const Bytes32 digest, ParseAuthorityDigest(receipt.AuthorityDigest));
  // The revision must grow. With 4 stored, a receipt of 5 passes while 4 and 3 are refused; with 0
  // stored, any nonzero revision passes. A duplicate receipt can pass too, because a pass that
  // died before saving the first one left the old revision in the file.
  const bool revision_moves =
      receipt.Revision != 0 &&
      (state_.AuthorityRevision == 0 || receipt.Revision > state_.AuthorityRevision);
  const bool digest_moves = !Nonzero32(state_.AuthorityDigest) || digest != state_.AuthorityDigest;
  // Both values must move together. The refusal comes before any field changes, so the activation
  // stays pending.
  if (!revision_moves || !digest_moves) return ErrInvalidLocalState;
  state_.ActivatedBindingDigest = binding;
  state_.AuthorityDigest = digest;
  state_.AuthorityRevision = receipt.Revision;
  state_.Pending.reset();
  // One save stores the new values and clears pending. If it fails, the file still holds the
  // pending blob for the next pass, and out_ keeps the binding and blob because it is rewritten
  // only afterwards.
  if (base::Error err = c_.State->Save(state_)) {
    return base::Errorf("generation activation: persist receipt: {}", base::W(err));
  }
  out_ = ActivationOutcome{.AuthorityDigest = receipt.AuthorityDigest,
                           .AuthorityRevision = receipt.Revision,
                           .Duplicate = receipt.Duplicate,
                           .BindingDigest = binding,
                           .AttestationBlob = blob,
                           .At = now_};
  return {};
}

// The journal of binding is gone once its attestation is pending. A journal of another binding
// is no part of this activation and stays for the round that replaces it.
base::Error Pass::RemoveJournal(const Bytes32& binding) {
  if (c_.Journal == nullptr) return {};
  const base::Error err = c_.Journal->Remove(binding);
  // Not-exist counts as success, which makes the removal repeatable after a crash.
  if (!err || base::Is(err, base::ErrNotExist) || base::Is(err, ErrJournalOfAnotherBinding)) {
    return {};
  }
  return base::Errorf("generation activation: remove endorsement journal: {}", base::W(err));
}

// A journal that can no longer be finished (expired, or of an earlier binding) is only a
// proposal: nothing of it reached the relay. It gives way to a fresh statement, logged.
base::Result<Prepared> Pass::ReplaceJournal(const BuildInput& input, const Bytes32& binding,
                                            std::string_view reason) {
  TV_ASSIGN_OR_RETURN(Prepared fresh, Prepare(input));
  // Starts with an empty endorsement list, since those gathered earlier belong to the statement
  // being replaced.
  if (base::Error err = c_.Journal->Replace(binding, fresh.Statement, {})) {
    return std::unexpected(base::Errorf(
        "generation activation: persist tentative endorsement proposal: {}", base::W(err)));
  }
  if (c_.Logger != nullptr) {
    c_.Logger->Info("generation activation: endorsement journal replaced",
                    {{"scope", ScopeKey()}, {"reason", reason}});
  }
  return fresh;
}

base::Result<Finalized> Pass::ThresholdAttestation(const BuildInput& input,
                                                   const Bytes32& binding) {
  if (c_.Collector == nullptr || c_.Journal == nullptr) {
    return std::unexpected(ErrSigningAuthorityUnavailable);
  }
  GenerationActivationUnsignedV1 statement;
  std::vector<ActivationEndorsementV1> endorsements;
  bool endorsed_before = false;
  auto stored = c_.Journal->Load(binding);
  if (!stored && base::Is(stored.error(), base::ErrNotExist)) {
    TV_ASSIGN_OR_RETURN(Prepared fresh, Prepare(input));
    // The proposal is stored before anyone endorses it, so a pass that resumes the round offers
    // the same statement instead of a new one.
    if (base::Error err = c_.Journal->Save(binding, fresh.Statement, {})) {
      return std::unexpected(base::Errorf(
          "generation activation: persist tentative endorsement proposal: {}", base::W(err)));
    }
    statement = std::move(fresh.Statement);
  } else if (!stored && base::Is(stored.error(), ErrJournalOfAnotherBinding)) {
    TV_ASSIGN_OR_RETURN(Prepared fresh, ReplaceJournal(input, binding, "another binding"));
    statement = std::move(fresh.Statement);
  } else if (!stored) {
    return std::unexpected(base::Errorf("generation activation: load endorsement proposal: {}",
                                        base::W(stored.error())));
  } else {
    auto stored_binding = BindingDigest(stored->Statement);
    // The order matters: the digest result is tested before it is dereferenced, and
    // ValidatePrepared yields an error, hence true, for a statement that no longer fits the input.
    if (!stored_binding || *stored_binding != binding ||
        ValidatePrepared(input, stored->Statement)) {
      TV_ASSIGN_OR_RETURN(Prepared fresh, ReplaceJournal(input, binding, "expired"));
      statement = std::move(fresh.Statement);
    } else {
      statement = std::move(stored->Statement);
      endorsements = std::move(stored->Endorsements);
      // Taken before the own endorsement is merged, so it tells only of endorsements from an
      // earlier pass.
      endorsed_before = !endorsements.empty();
    }
  }

  auto own = Endorse(input, statement);
  if (own) {
    // A device without an authority key skips this step and still collects from the others; any
    // other endorsement error ends the round.
    MergeEndorsement(endorsements, *own);
  } else if (own.error() != ErrSigningAuthorityUnavailable) {
    return std::unexpected(own.error());
  }
  TV_ASSIGN_OR_RETURN(JournalEntry collected,
                      c_.Collector->CollectActivationEndorsements(ctx_, statement, endorsements));
  // The collector may return a different statement, but it must have the same binding and be valid
  // now. Once the journal held endorsements, the statement itself must also be unchanged, or those
  // would no longer apply. A refusal leaves the journal as it was.
  auto collected_binding = BindingDigest(collected.Statement);
  if (!collected_binding || *collected_binding != binding ||
      ValidatePrepared(input, collected.Statement) ||
      (endorsed_before && collected.Statement != statement)) {
    return std::unexpected(ErrUnresolvedPendingActivation);
  }
  // Saved before Finalize, so endorsements gathered in a round that cannot be finalized yet are
  // there for the next pass.
  if (base::Error err = c_.Journal->Save(binding, collected.Statement, collected.Endorsements)) {
    return std::unexpected(
        base::Errorf("generation activation: persist endorsements: {}", base::W(err)));
  }
  return Finalize(input, collected.Statement, collected.Endorsements);
}

}  // namespace

base::Result<PublicationPlan> MakePublicationPlan(const identity::PublicationSnapshot& snapshot,
                                                  const std::string& device_id,
                                                  const keys::DeviceIdentity& identity) {
  PublicationPlan plan;
  using Entry = std::tuple<std::string, std::string, std::string, uint64_t, Bytes32, Bytes32>;
  std::vector<Entry> entries;
  entries.reserve(snapshot.Objects.size());
  plan.Objects.reserve(snapshot.Objects.size());
  for (const identity::PublicationObject& o : snapshot.Objects) {
    plan.Objects.push_back(SignedObject{.ScopeType = o.ScopeType,
                                        .ScopeID = o.ScopeID,
                                        .Kind = o.Kind,
                                        .Sequence = o.Sequence,
                                        .PreviousHash = o.PreviousHash,
                                        .Hash = o.Hash,
                                        .Blob = o.Blob,
                                        .ProofBlob = {}});
    // Entries follow the snapshot's order and leave out the blob, so the digest sees an object's
    // content through its hash.
    entries.emplace_back(o.ScopeType, o.ScopeID, o.Kind, o.Sequence, o.PreviousHash, o.Hash);
  }
  const identity::RosterManifestUnsignedV1& m = snapshot.Current.Manifest.Manifest;
  const identity::DeviceCertificateV1* own = nullptr;
  for (const identity::DeviceCertificateV1& cred : identity::Items(m.Devices)) {
    const identity::DeviceCertificateUnsignedV1& c = cred.Certificate;
    // The device ID alone is not enough: a certificate listing the same device with other signing
    // keys is passed over.
    if (c.DeviceID == device_id && c.SigningKeyID == identity.SigningKeyID &&
        c.SigningPublicKey == identity.SigningPublic) {
      own = &cred;
      break;
    }
  }
  if (own == nullptr) return std::unexpected(ErrSigningAuthorityUnavailable);
  TV_ASSIGN_OR_RETURN(plan.Credential.CredentialBlob,
                      identity::CanonicalDeviceCredentialBytes(*own));
  plan.Credential.SigningKeyID = own->Certificate.SigningKeyID;
  plan.Credential.WrapKeyID = own->Certificate.WrapKeyID;
  const auto versions = identity::Items(own->Certificate.EnvelopeVersions);
  plan.Credential.EnvelopeVersions.assign(versions.begin(), versions.end());
  plan.Credential.RosterEpoch = m.Epoch;
  // Covers the roster epoch as well as the credential. If the epoch goes from 2 to 3 with the same
  // objects and credential, the digest still changes and the plan is sent again.
  TV_ASSIGN_OR_RETURN(plan.Digest, identity::Digest(kDomainPublication, entries, device_id,
                                                    base::Sha256Sum(plan.Credential.CredentialBlob),
                                                    plan.Credential.RosterEpoch));
  return plan;
}

base::Error Coordinator::RunOnce(const base::Context& ctx, ActivationOutcome* outcome) {
  ActivationOutcome local;
  ActivationOutcome& out = outcome != nullptr ? *outcome : local;
  // Clears whatever an earlier pass left in a reused outcome, since an early error return fills in
  // little or nothing.
  out = {};
  return Pass(*this, ctx, out).Run();
}

}  // namespace torvelin::remote::trust::generationactivation
