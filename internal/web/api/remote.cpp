/*
 * Serves the remote-access HTTP routes: pairing, joining an account, transport mode and namespace
 * roles. Register ties method-and-path patterns to handler methods, which decode and check what
 * the request carries, call the accessor and turn its result into JSON or an error. Failures are
 * sorted by matching known errors with base::Is, and the match picks both the HTTP status and the
 * error code. An error branch returns right after writing, so a request gets one answer. The
 * handlers keep no request data between calls; lasting state sits behind the accessors.
 */
#include "internal/web/api/remote.h"

#include "internal/base/text.h"
#include "internal/web/api/conventions.h"

namespace torvelin::web::api {
namespace {

struct PairReq {
  std::string Token;
  std::string DeviceName;
  static constexpr auto Fields() {
    return std::tuple{base::Field("token", &PairReq::Token),
                      base::Field("device_name", &PairReq::DeviceName)};
  }
};

// Paired starts as true because this body is written only after a successful pairing; failures go
// out through WriteError instead.
struct PairedBody {
  bool Paired = true;
  std::string DeviceID;
  std::string AccountID;
  static constexpr auto Fields() {
    return std::tuple{base::Field("paired", &PairedBody::Paired),
                      base::Field("device_id", &PairedBody::DeviceID),
                      base::Field("account_id", &PairedBody::AccountID)};
  }
};

struct UnpairedBody {
  bool Unpaired = true;
  static constexpr auto Fields() {
    return std::tuple{base::Field("unpaired", &UnpairedBody::Unpaired)};
  }
};

struct SetReq {
  std::string Mode;
  static constexpr auto Fields() { return std::tuple{base::Field("mode", &SetReq::Mode)}; }
};

struct ApproveReq {
  std::string RequestID;
  static constexpr auto Fields() {
    return std::tuple{base::Field("request_id", &ApproveReq::RequestID)};
  }
};

// A failed join step: the refusals the user can act on, the missing plug-in, then the relay's.
void WriteJoinError(httpserver::ResponseWriter& w, const base::Error& err) {
  // Status by cause: 400 when the plug-in is not configured, 409 when the join is refused, 502 for
  // anything else. An unrecognised error is therefore reported as an upstream failure. Request and
  // Approve share this mapping, so a change here alters both routes.
  if (base::Is(err, ErrRemotePluginNotConfigured)) {
    WriteError(w, 400, kCodeRemoteNotConfigured, err.Message());
  } else if (base::Is(err, ErrJoinRefused)) {
    WriteError(w, 409, kCodeJoinRefused, err.Message());
  } else {
    WriteError(w, 502, kCodeJoinFailed, err.Message());
  }
}

// Carries only the role and its capabilities to the client; Get fills it by position, so the
// member order matters.
struct RoleBody {
  std::string Role;
  std::vector<std::string> Capabilities;
  static constexpr auto Fields() {
    return std::tuple{base::Field("role", &RoleBody::Role),
                      base::Field("capabilities", &RoleBody::Capabilities)};
  }
};

}  // namespace

// ---- remote ----

void RemoteHandler::Register(httpserver::Router& router) {
  router.Handle("POST /api/remote/pair", Bind(this, &RemoteHandler::Pair));
  router.Handle("GET /api/remote/status", Bind(this, &RemoteHandler::Status));
  router.Handle("POST /api/remote/verify", Bind(this, &RemoteHandler::Verify));
  router.Handle("POST /api/remote/unpair", Bind(this, &RemoteHandler::Unpair));
}

// The token is trimmed before the emptiness check, so a token of three spaces gets a 400 and the
// accessor is never called, while " abc " is passed on as "abc".
void RemoteHandler::Pair(httpserver::ResponseWriter& w, httpserver::Request& r) {
  PairReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  const std::string token(base::TrimSpace(req.Token));
  if (token.empty()) {
    WriteError(w, 400, kCodeValidation, "token is required");
    return;
  }
  // The device name is trimmed but not required, so the accessor must accept an empty one.
  auto paired = accessor_->Pair(r.Ctx, token, std::string(base::TrimSpace(req.DeviceName)));
  if (!paired) {
    // One flag drives both the status and the code, which keeps them in step: 400 with the
    // not-configured code, or 502 with the pairing failure code.
    const bool unconfigured = base::Is(paired.error(), ErrRemotePluginNotConfigured);
    WriteError(w, unconfigured ? 400 : 502,
               unconfigured ? kCodeRemoteNotConfigured : kCodePairFailed, paired.error().Message());
    return;
  }
  // Filled by position: DeviceID and AccountID are both strings, so swapping them in the struct
  // would still compile and send each under the other's key.
  WriteJSON(w, 200, PairedBody{true, paired->DeviceID, paired->AccountID});
}

void RemoteHandler::Status(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto status = accessor_->Status(r.Ctx);
  if (!status) {
    WriteError(w, 500, kCodeInternal, status.error().Message());
    return;
  }
  WriteJSON(w, 200, *status);
}

void RemoteHandler::Verify(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto verified = accessor_->Verify(r.Ctx);
  if (!verified) {
    const base::Error& err = verified.error();
    // Both of these states are ones the user can change, so they answer 400 with separate codes
    // that let a client tell a missing plug-in from an unpaired device. Other failures are 500.
    if (base::Is(err, ErrRemotePluginNotConfigured)) {
      WriteError(w, 400, kCodeRemoteNotConfigured, err.Message());
    } else if (base::Is(err, ErrDeviceNotPaired)) {
      WriteError(w, 400, kCodeNotPaired, err.Message());
    } else {
      WriteError(w, 500, kCodeInternal, err.Message());
    }
    return;
  }
  WriteJSON(w, 200, *verified);
}

void RemoteHandler::Unpair(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (base::Error err = accessor_->Unpair(r.Ctx)) {
    const bool unconfigured = base::Is(err, ErrRemotePluginNotConfigured);
    // Unlike Pair, a failure other than the missing plug-in is answered 500 here, not 502.
    WriteError(w, unconfigured ? 400 : 500, unconfigured ? kCodeRemoteNotConfigured : kCodeInternal,
               err.Message());
    return;
  }
  WriteJSON(w, 200, UnpairedBody{});
}

// ---- joining an account ----

void JoinHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/remote/join", Bind(this, &JoinHandler::Status));
  router.Handle("POST /api/remote/join/request", Bind(this, &JoinHandler::Request));
  router.Handle("POST /api/remote/join/approve", Bind(this, &JoinHandler::Approve));
}

void JoinHandler::Status(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto status = accessor_->Status(r.Ctx);
  if (!status) {
    WriteError(w, 500, kCodeInternal, status.error().Message());
    return;
  }
  WriteJSON(w, 200, *status);
}

void JoinHandler::Request(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto sent = accessor_->Request(r.Ctx);
  if (!sent) {
    WriteJoinError(w, sent.error());
    return;
  }
  WriteJSON(w, 200, *sent);
}

void JoinHandler::Approve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  ApproveReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // Only the trimmed id reaches the accessor, and an id of nothing but spaces is refused as
  // missing.
  const std::string id(base::TrimSpace(req.RequestID));
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "request_id is required");
    return;
  }
  auto approved = accessor_->Approve(r.Ctx, id);
  if (!approved) {
    WriteJoinError(w, approved.error());
    return;
  }
  WriteJSON(w, 200, *approved);
}

// ---- transport ----

TransportInfo LocalTransportAccessor::Get() {
  // The local mode is both the current mode and the sole entry in the list, with the optional last
  // member left unset.
  return TransportInfo{std::string(kModeLocal), {std::string(kModeLocal)}, std::nullopt};
}

void TransportHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/transport", Bind(this, &TransportHandler::Get));
  router.Handle("PUT /api/transport", Bind(this, &TransportHandler::Set));
  router.Handle("POST /api/transport/byo", Bind(this, &TransportHandler::SetBYO));
}

void TransportHandler::Get(httpserver::ResponseWriter& w, httpserver::Request&) {
  WriteJSON(w, 200, accessor_->Get());
}

void TransportHandler::Set(httpserver::ResponseWriter& w, httpserver::Request& r) {
  SetReq req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  // Tested before the general mode check, which would otherwise answer 400 to this known mode
  // instead of 501.
  if (req.Mode == kModeBYORelay) {
    WriteError(w, 501, kCodeNotYetImplemented, "BYO relay is not yet implemented");
    return;
  }
  // The comparison is exact, with no trimming, so an empty mode or one with a stray space is
  // refused.
  if (req.Mode != kModeLocal && req.Mode != kModeLocalOnly) {
    WriteError(w, 400, kCodeValidation, "mode must be one of local, local-only, byo-relay");
    return;
  }
  // Both accepted names are stored as kModeLocal: a request for local-only calls Set with the same
  // value as one for local.
  if (base::Error err = accessor_->Set(std::string(kModeLocal))) {
    WriteError(w, 500, kCodeInternal, err.Message());
    return;
  }
  // Read back from the accessor after the change, so the client sees the resulting state, not an
  // echo of its request.
  WriteJSON(w, 200, accessor_->Get());
}

// Never calls the accessor: the body is still decoded and its url required, so a malformed request
// gets 400 and a well-formed one 501, with nothing stored.
void TransportHandler::SetBYO(httpserver::ResponseWriter& w, httpserver::Request& r) {
  BYORelayOpts req;
  if (base::Error err = DecodeBody(r, &req)) {
    WriteError(w, 400, kCodeValidation, err.Message());
    return;
  }
  if (req.URL.empty()) {
    WriteError(w, 400, kCodeValidation, "url is required");
    return;
  }
  WriteError(w, 501, kCodeNotYetImplemented, "BYO relay setup is not yet implemented");
}

// ---- namespace roles ----

void RBACHandler::Register(httpserver::Router& router) {
  router.Handle("GET /api/rbac/namespace/{id}", Bind(this, &RBACHandler::Get));
}

void RBACHandler::Get(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) {
    WriteError(w, 400, kCodeValidation, "namespace id is required");
    return;
  }
  auto role = accessor_->NamespaceRole(r.Ctx, id);
  if (!role) {
    // An unavailable role is answered 503 with its own code, which lets a client tell it from an
    // internal failure, answered 500.
    const bool unavailable = base::Is(role.error(), ErrNamespaceRoleUnavailable);
    WriteError(w, unavailable ? 503 : 500, unavailable ? kCodeRBACUnavailable : kCodeInternal,
               role.error().Message());
    return;
  }
  WriteJSON(w, 200, RoleBody{role->Role, role->Capabilities});
}

}  // namespace torvelin::web::api
