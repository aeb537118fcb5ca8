/*
 * Serves the account's join requests through the relay and keeps this device's copy of the account
 * roster in step with it. A background loop and each approval share one catch-up routine, which
 * fetches the roster after the local head, appends it and repeats until the relay has no later
 * one. An approval first catches up, then checks the relay's request, commits the new member
 * locally and sends the result back. Recovery takes two calls: one collects the relay's anchor and
 * roster steps as JSON, the other submits a finished publication object by object. Roster changes
 * made here wake the daemon through the shared trigger channel.
 */
#include "internal/remote/assembly/join_parts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/codec.h"
#include "internal/identity/join.h"
#include "internal/identity/join_install.h"
#include "internal/identity/recovery.h"
#include "internal/keys/device_identity.h"
#include "internal/remote/assembly/identity_parts.h"
#include "internal/remote/assembly/remote_runner.h"
#include "internal/remote/trust/drivers/activation_transport.h"
#include "internal/remote/trust/generationactivation/coordinator.h"
#include "internal/secrets/store.h"

namespace torvelin::remote::assembly {

namespace {

// How often the follower asks the relay for the account roster after this device's head.
constexpr base::Duration kFollowInterval = std::chrono::seconds(5);
// Bounds one roster fetch, not a whole catch-up pass: a pass that appends three rosters makes four
// fetches, each with its own 20 seconds.
constexpr base::Duration kFollowCallTimeout = std::chrono::seconds(20);

// Owns only its copy of the identity root and the warning flag. The runner, secret store,
// coordinator, trigger and logger are borrowed, so they must outlive the service.
class AccountJoinService final : public daemon::JoinService {
 public:
  AccountJoinService(const daemon::RemoteDriverOptions& o, RemoteRunner& runner,
                     securityepoch::Coordinator& coordinator)
      : identity_root_(o.IdentityRoot),
        runner_(runner),
        secrets_(*o.Secrets),
        coordinator_(coordinator),
        trigger_(*o.Trigger),
        log_(o.Logger) {}

  // Follows first and sleeps after, so a fresh start catches up at once. An error from the sleep
  // ends the loop, while a failed pass does not: the next one comes 5 seconds later.
  void Run(const base::Context& ctx) override {
    while (!ctx.Done()) {
      FollowOnce(ctx);
      if (base::RealClock().Sleep(ctx, kFollowInterval)) return;
    }
  }

  base::Result<std::string> Submit(const base::Context& ctx,
                                   std::vector<uint8_t> request) override {
    proto::RemoteSubmitJoinRequestV1Params q;
    q.Request = std::move(request);
    TV_ASSIGN_OR_RETURN(proto::RemoteSubmitJoinRequestV1Result r,
                        runner_.SubmitJoinRequest(ctx, q));
    // The ID is what the caller gets to name the request by later, so an answer without one counts
    // as a failure even though the call succeeded.
    if (r.RequestID.empty()) {
      return std::unexpected(base::NewError("the relay named no join request"));
    }
    return std::move(r.RequestID);
  }

  // The relay's answer is passed on as JSON without filtering or checking; the checks on a single
  // request happen in Approve.
  base::Result<base::RawJSON> List(const base::Context& ctx) override {
    TV_ASSIGN_OR_RETURN(proto::RemoteListJoinRequestsV1Result r, runner_.ListJoinRequests(ctx));
    TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(r));
    return base::RawJSON{std::move(text)};
  }

  base::Result<base::RawJSON> Approve(const base::Context& ctx,
                                      const std::string& request_id) override {
    // From the roster the account's authorities published last: a device recovered with the
    // phrase is listed only from its recovery step on.
    if (base::Error err = FollowAll(ctx); err && log_ != nullptr) {
      log_->Warn("remote: following the account roster failed (will retry)", {{"err", err}});
    }
    TV_ASSIGN_OR_RETURN(proto::RemoteListJoinRequestsV1Result listed,
                        runner_.ListJoinRequests(ctx));
    // Points into listed.Requests, so listed must stay alive and unchanged for as long as found is
    // used. Should the relay list an ID twice, the later entry wins.
    const proto::RemoteJoinRequestV1* found = nullptr;
    for (const proto::RemoteJoinRequestV1& r : listed.Requests) {
      if (r.RequestID == request_id) found = &r;
    }
    if (found == nullptr) {
      return std::unexpected(base::Errorf(
          "the relay holds no join request {}: `torvelin remote join list` shows the pending ones",
          request_id));
    }
    // An approval that is present but empty counts as not approved yet.
    if (found->Approval && !found->Approval->empty()) {
      return std::unexpected(base::Errorf("join request {} is already approved", request_id));
    }
    TV_ASSIGN_OR_RETURN(
        identity::DeviceCertificateUnsignedV1 request,
        identity::DecodeJoinRequest(found->Request.value_or(std::vector<uint8_t>{})));
    // The relay vouches for which paired device sent the request; its body must name the same.
    if (request.DeviceID != found->DeviceID) {
      return std::unexpected(base::Errorf("join request {} names device {} but came from device {}",
                                          request_id, request.DeviceID, found->DeviceID));
    }
    // The approver is named by the ID the runner currently reports, which is empty until the
    // plug-in has named this device; without it there is no approver to record.
    const std::string self = runner_.CurrentDeviceID();
    if (self.empty()) {
      return std::unexpected(
          base::NewError("the remote plugin has not named this device: pair it first"));
    }
    keys::DeviceIdentityStore keys{keys::NewAtomicSecretsStore(secrets_)};
    TV_ASSIGN_OR_RETURN(keys::DeviceIdentity approver, keys.LoadExisting());
    // The commit goes before the submission because the blob the relay receives is encoded from
    // its result. It uses the daemon's shared coordinator, not one of its own, so that the epoch
    // has a single owner.
    TV_ASSIGN_OR_RETURN(identity::JoinedAccount joined,
                        identity::CommitJoinApproval(ctx, {.IdentityRoot = identity_root_,
                                                           .Coordinator = &coordinator_,
                                                           .Approver = &approver,
                                                           .ApproverDeviceID = self,
                                                           .Request = request,
                                                           .Now = nullptr}));
    TV_ASSIGN_OR_RETURN(std::vector<uint8_t> blob, identity::EncodeJoinedAccount(joined));
    proto::RemoteSubmitJoinApprovalV1Params q;
    q.RequestID = request_id;
    q.Approval = std::move(blob);
    // An error here returns before the trigger is sent, so this method wakes the driver only for
    // an approval the relay has taken.
    TV_TRY(runner_.SubmitJoinApproval(ctx, q));
    (void)trigger_.TrySend(true);
    if (log_ != nullptr) {
      log_->Info("remote: join request approved",
                 {{"request_id", request_id}, {"device_id", request.DeviceID}});
    }
    base::JsonWriter w;
    w.BeginObject();
    w.Key("request_id");
    w.String(request_id);
    w.Key("device_id");
    w.String(request.DeviceID);
    w.EndObject();
    return base::RawJSON{w.Take()};
  }

  // Uses the device identity already in the secret store and fails if it cannot be loaded. Bytes
  // and comparison code are both made from the same request, so the code shown here belongs to
  // exactly what is submitted.
  base::Result<daemon::JoinDraft> Draft(const daemon::JoinCandidate& who) override {
    keys::DeviceIdentityStore keys{keys::NewAtomicSecretsStore(secrets_)};
    auto id = keys.LoadExisting();
    if (!id) {
      return std::unexpected(
          base::Errorf("load existing local device identity: {}", base::W(id.error())));
    }
    TV_ASSIGN_OR_RETURN(identity::DeviceCertificateUnsignedV1 request,
                        identity::BuildJoinRequest({.AccountID = who.AccountID,
                                                    .UserID = who.UserID,
                                                    .DeviceID = who.DeviceID,
                                                    .Identity = &*id}));
    daemon::JoinDraft out;
    TV_ASSIGN_OR_RETURN(out.Request, identity::EncodeJoinRequest(request));
    out.Code = identity::JoinComparisonCode(request);
    return out;
  }

  // A request that does not decode gives the text "(unreadable)" rather than an error, so a caller
  // can show the result as it is.
  std::string ComparisonCode(const std::vector<uint8_t>& request) override {
    auto decoded = identity::DecodeJoinRequest(request);
    return decoded ? identity::JoinComparisonCode(*decoded) : "(unreadable)";
  }

  // Tests only that the chain file exists and does not read it. A file system error also answers
  // false, because the error code is discarded.
  bool HoldsAccountChain() override {
    std::error_code ec;
    return std::filesystem::exists(
        base::filepath::Join({identity_root_, std::string(identity::kScopeAccount),
                              std::string(identity::kChainFileName)}),
        ec);
  }

  // Collects what a recovery needs from the relay alone, without reading the local chain: the
  // anchor first, since it names the scope under which the rosters are asked for.
  base::Result<base::RawJSON> AccountChain(const base::Context& ctx) override {
    TV_ASSIGN_OR_RETURN(daemon::RelayTrustAnchor anchor, runner_.TrustAnchor(ctx));
    if (!anchor.Found || anchor.Blob.empty()) {
      return std::unexpected(base::NewError(
          "the relay holds no trust root of this account: there is nothing to recover; make it "
          "with torvelin remote initialize-existing-account"));
    }
    identity::AccountTrustAnchorV1 decoded;
    if (identity::Decode(anchor.Blob, &decoded)) {
      return std::unexpected(base::NewError("the relay's trust anchor does not decode"));
    }
    identity::RelayAccountChain out;
    out.Anchor = std::move(anchor.Blob);
    const std::string scope = decoded.Anchor.PersonalScopeID;
    // Epochs start at 1 and are read without gaps: if 1 and 2 are found and 3 is not, the result
    // holds two steps. The limit keeps a relay that always finds another epoch from growing the
    // list forever.
    for (uint64_t epoch = 1;; ++epoch) {
      if (epoch > identity::kMaxChainSteps) {
        return std::unexpected(base::NewError("the relay's roster line is too long"));
      }
      TV_ASSIGN_OR_RETURN(
          proto::RemoteGetSignedRosterResult got,
          runner_.GetSignedRoster(ctx, std::string(identity::kScopeAccount), scope, epoch));
      if (!got.Found || !got.Object.Blob) break;
      // Kind travels with each blob because a step may be a plain roster or an atomic authority
      // change, and the two decode as different types.
      out.Steps.push_back(identity::RelayChainStep{
          .Kind = got.Object.Kind, .Epoch = epoch, .Blob = std::move(*got.Object.Blob)});
    }
    TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(out));
    return base::RawJSON{std::move(text)};
  }

  // Submits the objects in the order the publication lists them and stops at the first error. If
  // the second of three fails, the first has been submitted and the third is not sent; a repeated
  // call starts again from the first.
  base::Result<base::RawJSON> PublishRecovery(const base::Context& ctx,
                                              std::vector<uint8_t> blob) override {
    TV_ASSIGN_OR_RETURN(identity::RecoveryPublication publication,
                        identity::DecodeRecoveryPublication(blob));
    trust::drivers::RemoteGenerationActivationTransport relay(runner_);
    for (const identity::PublicationObject& o : publication.Objects) {
      const trust::generationactivation::SignedObject object{.ScopeType = o.ScopeType,
                                                             .ScopeID = o.ScopeID,
                                                             .Kind = o.Kind,
                                                             .Sequence = o.Sequence,
                                                             .PreviousHash = o.PreviousHash,
                                                             .Hash = o.Hash,
                                                             .Blob = o.Blob,
                                                             .ProofBlob = {}};
      if (base::Error err = trust::generationactivation::SubmitSignedObject(relay, ctx, object)) {
        return std::unexpected(
            base::Errorf("publish the recovery's {} {}: {}", o.Kind, o.Sequence, base::W(err)));
      }
    }
    if (log_ != nullptr) {
      log_->Info("remote: account recovery published",
                 {{"objects", static_cast<int64_t>(publication.Objects.size())}});
    }
    base::JsonWriter w;
    w.BeginObject();
    w.Key("published");
    w.Int(static_cast<int64_t>(publication.Objects.size()));
    w.EndObject();
    return base::RawJSON{w.Take()};
  }

 private:
  // Appends every roster the relay published after this device's head, in epoch order. A
  // failure is logged at WARN once until a pass succeeds again.
  void FollowOnce(const base::Context& ctx) {
    // The flag silences repeats: failures in passes 1, 2 and 3 log one warning, and after a good
    // pass 4 a failure in pass 5 is logged again. Approve logs its own failures without touching
    // the flag.
    base::Error err = FollowAll(ctx);
    if (!err) {
      warned_ = false;
      return;
    }
    if (!warned_ && log_ != nullptr) {
      log_->Warn("remote: following the account roster failed (will retry)", {{"err", err}});
    }
    warned_ = true;
  }

  // Reads the local epoch anew on each turn, so progress rests on what was stored. With the head
  // at 3 it asks for 4, appends it, then asks for 5 and ends without error when the relay has
  // none.
  base::Error FollowAll(const base::Context& ctx) {
    for (;;) {
      std::string scope;
      TV_ASSIGN_OR_RETURN_ERR(std::optional<uint64_t> epoch,
                              identity::AccountRosterEpoch(identity_root_, &scope));
      // Having no account roster yet, or no connection, is not a failure: both end the pass
      // quietly, so neither causes a warning while the device is unpaired or offline.
      if (!epoch) return {};
      if (runner_.ConnState() != "connected") return {};
      auto [call_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kFollowCallTimeout);
      auto got = runner_.GetSignedRoster(call_ctx, std::string(identity::kScopeAccount), scope,
                                         *epoch + 1);
      cancel();
      if (!got) return got.error();
      if (!got->Found || !got->Object.Blob) return {};
      // Exactly one of Next and NextAtomic is filled below, chosen by the kind the relay reports
      // for the object.
      identity::AccountRosterFollowInput follow{.IdentityRoot = identity_root_,
                                                .Coordinator = &coordinator_,
                                                .Next = std::nullopt,
                                                .NextAtomic = std::nullopt,
                                                .Clock = nullptr};
      // A step that changed the authority set (a recovery) is its atomic record.
      if (got->Object.Kind == identity::kObjectAtomicAuthorityRosterTransition) {
        identity::AtomicAuthorityRosterTransitionV1 atomic;
        TV_TRY_ERR(identity::Decode(*got->Object.Blob, &atomic));
        follow.NextAtomic = std::move(atomic);
      } else {
        identity::RosterManifestV1 next;
        TV_TRY_ERR(identity::Decode(*got->Object.Blob, &next));
        follow.Next = std::move(next);
      }
      TV_ASSIGN_OR_RETURN_ERR(std::optional<identity::VerifiedRoster> appended,
                              identity::FollowAccountRoster(ctx, follow));
      // Nothing appended must end the loop: the local head would be the same on the next turn and
      // the same epoch would be fetched again.
      if (!appended) return {};
      if (log_ != nullptr) {
        log_->Info("remote: account roster followed",
                   {{"epoch", static_cast<int64_t>(appended->Manifest.Manifest.Epoch)}});
      }
      (void)trigger_.TrySend(true);
    }
  }

  std::string identity_root_;
  RemoteRunner& runner_;
  secrets::Store& secrets_;
  securityepoch::Coordinator& coordinator_;
  base::Chan<bool>& trigger_;
  // May be null, so each use checks it first.
  base::Logger* log_;
  bool warned_ = false;
};

}  // namespace

std::shared_ptr<daemon::JoinService> NewAccountJoinService(const daemon::RemoteDriverOptions& o) {
  // A cast of a null pointer gives null, so the test below covers both an absent runner or
  // coordinator and one of another kind. It must come before the constructor, which dereferences
  // the secret store and the trigger.
  auto* runner = dynamic_cast<RemoteRunner*>(o.Runner);
  auto* security = dynamic_cast<SecurityEpochHandle*>(o.Security);
  if (o.IdentityRoot.empty() || o.Secrets == nullptr || o.Trigger == nullptr || runner == nullptr ||
      security == nullptr) {
    return nullptr;
  }
  // The reference passed on lives inside the security handle, so that handle has to outlive the
  // returned service; sharing the service does not keep it alive.
  return std::make_shared<AccountJoinService>(o, *runner, security->Coordinator());
}

}  // namespace torvelin::remote::assembly
