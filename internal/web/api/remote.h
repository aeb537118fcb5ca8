#pragma once
// The remote, transport and role families.
//
//   POST /api/remote/pair               {"token","device_name"}: 200 {"paired":true,"device_id",
//                                       "account_id"}; 400 validation, remote_not_configured;
//                                       502 pair_failed
//   GET  /api/remote/status             200 the seven keys of the link and the pairing
//   POST /api/remote/verify             200 {"connected","message"}; 400 remote_not_configured,
//                                       not_paired; 500 internal
//   POST /api/remote/unpair             200 {"unpaired":true}; 400 remote_not_configured; 500
//   GET  /api/transport                 200 the transport information
//   PUT  /api/transport                 {"mode"}: 200; 400 validation; 501 not_yet_implemented
//   POST /api/transport/byo             400 validation or 501 not_yet_implemented
//   GET  /api/rbac/namespace/{id}       200 {"role","capabilities"}; 400; 503 rbac_unavailable
//
// A further device's join, through the daemon's join commands (the same as `torvelin remote
// join`):
//   GET  /api/remote/join               200 this device's join state and the account's requests
//   POST /api/remote/join/request       200 {"request_id","code"}; 400 remote_not_configured;
//                                       409 join_refused; 502 join_failed
//   POST /api/remote/join/approve       {"request_id"}: 200 {"request_id","device_id"};
//                                       400 validation; 409 join_refused; 502 join_failed
//
// The pairing token reaches the accessor only; no answer and no log line carries it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/httpserver/router.h"
#include "internal/web/server.h"

namespace torvelin::web::api {

inline constexpr std::string_view kCodeRBACUnavailable = "rbac_unavailable";
inline constexpr std::string_view kCodeRemoteNotConfigured = "remote_not_configured";
inline constexpr std::string_view kCodePairFailed = "pair_failed";
inline constexpr std::string_view kCodeNotPaired = "not_paired";
inline constexpr std::string_view kCodeNotYetImplemented = "not_yet_implemented";
inline constexpr std::string_view kCodeJoinRefused = "join_refused";
inline constexpr std::string_view kCodeJoinFailed = "join_failed";

// Recognised by identity, also when wrapped.
inline const base::Error ErrRemotePluginNotConfigured =
    base::NewError("api: remote plugin not configured");
inline const base::Error ErrRemotePairingFailed = base::NewError("api: remote pairing failed");
inline const base::Error ErrDeviceNotPaired = base::NewError("api: device not paired");
inline const base::Error ErrNamespaceRoleUnavailable =
    base::NewError("api: namespace role temporarily unavailable");
// A join step this device's state does not allow (it is not paired, already holds the account's
// chain, the account has no trust root yet, the request is not there): the text says what to do.
inline const base::Error ErrJoinRefused = base::NewError("api: join refused");

// Has no Fields() list, unlike the status and verify types: the pairing answer carries a "paired"
// key that is not a member here, so its JSON is not simply this struct.
struct PairResult {
  std::string DeviceID;
  std::string AccountID;
};

// The defaults describe a link that is not configured, not enabled and not paired, with no
// restarts, so an accessor needs to fill in only what differs from that.
struct RemoteStatus {
  bool Configured = false;
  bool Enabled = false;
  bool Paired = false;
  std::string DeviceID;
  std::string AccountID;
  std::string ConnState;
  uint64_t RestartCount = 0;

  // A new member stays out of the JSON until it is also listed here. The list holds pointers to
  // members, so it can be built at compile time without an object.
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field("configured", &RemoteStatus::Configured),
                      Field("enabled", &RemoteStatus::Enabled),
                      Field("paired", &RemoteStatus::Paired),
                      Field("device_id", &RemoteStatus::DeviceID),
                      Field("account_id", &RemoteStatus::AccountID),
                      Field("conn_state", &RemoteStatus::ConnState),
                      Field("restart_count", &RemoteStatus::RestartCount)};
  }
};

// Connected is part of the 200 answer, so a link that is down can be reported as an ordinary
// result with a message. The error side of base::Result is left for a check that could not be
// carried out.
struct VerifyResult {
  bool Connected = false;
  std::string Message;

  static constexpr auto Fields() {
    return std::tuple{base::Field("connected", &VerifyResult::Connected),
                      base::Field("message", &VerifyResult::Message)};
  }
};

class RemoteAccessor {
 public:
  virtual ~RemoteAccessor() = default;
  // ctx is the request's.
  virtual base::Result<PairResult> Pair(const base::Context& ctx, const std::string& token,
                                        const std::string& device_name) = 0;
  virtual base::Result<RemoteStatus> Status(const base::Context& ctx) = 0;
  // An empty base::Error means success and a set one tests as true. Since the error is the only
  // thing returned, [[nodiscard]] makes the compiler warn when a caller drops it.
  [[nodiscard]] virtual base::Error Unpair(const base::Context& ctx) = 0;
  virtual base::Result<VerifyResult> Verify(const base::Context& ctx) = 0;
};

class RemoteHandler final : public HandlerRegistrar {
 public:
  // The pointer is taken by value and moved on, so a caller that passes a temporary pays for no
  // extra reference count change.
  explicit RemoteHandler(std::shared_ptr<RemoteAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Pair(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Status(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Verify(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Unpair(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // Shared ownership keeps the accessor alive for as long as the handler exists, whoever else lets
  // go of it.
  std::shared_ptr<RemoteAccessor> accessor_;
};

// ---- joining an account ----

// A join request as the relay holds it, with the comparison code both devices show.
struct JoinRequestView {
  std::string RequestID;
  std::string DeviceID;
  std::string Code;
  bool Approved = false;

  static constexpr auto Fields() {
    using base::Field;
    using V = JoinRequestView;
    return std::tuple{Field("request_id", &V::RequestID), Field("device_id", &V::DeviceID),
                      Field("code", &V::Code), Field("approved", &V::Approved)};
  }
};

// This device's part in the account. State:
//   "not-configured"  no usable remote plug-in
//   "not-paired"      the plug-in has not paired this device
//   "member"          this device holds the account's trust chain (it may approve others)
//   "approved"        its request is approved: `torvelin remote join finish` installs the chain
//   "requested"       its request waits for an approval
//   "not-joined"      paired, no chain and no request
struct JoinStatus {
  std::string State;
  std::string DeviceID;
  std::string AccountID;
  std::string RequestID;  // this device's request, when the relay holds one
  std::string Code;
  std::vector<JoinRequestView> Requests;  // every request the relay holds for the account
  std::string ListError;                  // why the relay's requests could not be read

  static constexpr auto Fields() {
    using base::Field;
    using S = JoinStatus;
    return std::tuple{Field("state", &S::State),
                      Field("device_id", &S::DeviceID),
                      Field("account_id", &S::AccountID),
                      Field("request_id", &S::RequestID),
                      Field("code", &S::Code),
                      Field("requests", &S::Requests),
                      Field("list_error", &S::ListError, base::kOmitEmpty)};
  }
};

struct JoinSent {
  std::string RequestID;
  std::string Code;
  static constexpr auto Fields() {
    return std::tuple{base::Field("request_id", &JoinSent::RequestID),
                      base::Field("code", &JoinSent::Code)};
  }
};

struct JoinApproved {
  std::string RequestID;
  std::string DeviceID;
  static constexpr auto Fields() {
    return std::tuple{base::Field("request_id", &JoinApproved::RequestID),
                      base::Field("device_id", &JoinApproved::DeviceID)};
  }
};

class JoinAccessor {
 public:
  virtual ~JoinAccessor() = default;
  // ctx is the request's.
  virtual base::Result<JoinStatus> Status(const base::Context& ctx) = 0;
  virtual base::Result<JoinSent> Request(const base::Context& ctx) = 0;
  virtual base::Result<JoinApproved> Approve(const base::Context& ctx,
                                             const std::string& request_id) = 0;
};

class JoinHandler final : public HandlerRegistrar {
 public:
  explicit JoinHandler(std::shared_ptr<JoinAccessor> accessor) : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Status(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Request(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Approve(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<JoinAccessor> accessor_;
};

// ---- transport ----

inline constexpr std::string_view kModeLocal = "local";
// A different string from kModeLocal, so a comparison that means both has to name both.
inline constexpr std::string_view kModeLocalOnly = "local-only";
inline constexpr std::string_view kModeBYORelay = "byo-relay";

struct BYORelayOpts {
  std::string URL;
  std::string MTLSCertPath;
  std::string MTLSKeyPath;
  std::string CACertPath;
  std::vector<std::string> Namespaces;

  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    // Options with only URL set encode as an object with the single key "url", because the other
    // four carry kOmitEmpty. The URL has no such mark and is written even when it is empty.
    return std::tuple{Field("url", &BYORelayOpts::URL),
                      Field("mtlsCertPath", &BYORelayOpts::MTLSCertPath, kOmitEmpty),
                      Field("mtlsKeyPath", &BYORelayOpts::MTLSKeyPath, kOmitEmpty),
                      Field("caCertPath", &BYORelayOpts::CACertPath, kOmitEmpty),
                      Field("namespaces", &BYORelayOpts::Namespaces, kOmitEmpty)};
  }
};

struct TransportInfo {
  std::string Mode;
  std::vector<std::string> Available;
  // Left unset, the value drops the "byo" key from the answer altogether, through kOmitEmpty in
  // Fields().
  std::optional<BYORelayOpts> BYO;

  static constexpr auto Fields() {
    using base::Field;
    // The list of available modes is not marked kOmitEmpty, so a client finds the key even when
    // the list is empty.
    return std::tuple{Field("mode", &TransportInfo::Mode),
                      Field("available", &TransportInfo::Available),
                      Field("byo", &TransportInfo::BYO, base::kOmitEmpty)};
  }
};

class TransportAccessor {
 public:
  virtual ~TransportAccessor() = default;
  // Returns a plain value, so an implementation has no error to hand back and must always have
  // some mode to report.
  virtual TransportInfo Get() = 0;
  [[nodiscard]] virtual base::Error Set(const std::string& mode) = 0;
};

// The one transport of this system: events travel through the relay link, or stay on the device.
class LocalTransportAccessor final : public TransportAccessor {
 public:
  TransportInfo Get() override;
  // Succeeds for every mode and changes nothing, as there is just one transport. A caller
  // therefore can't learn from this result whether a mode is known.
  base::Error Set(const std::string&) override { return {}; }
};

class TransportHandler final : public HandlerRegistrar {
 public:
  explicit TransportHandler(std::shared_ptr<TransportAccessor> accessor)
      : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);
  void Set(httpserver::ResponseWriter& w, httpserver::Request& r);
  void SetBYO(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<TransportAccessor> accessor_;
};

// ---- namespace roles ----

struct NamespaceRoleAnswer {
  std::string Role;  // empty without a membership
  std::vector<std::string> Capabilities;
};

class RBACAccessor {
 public:
  virtual ~RBACAccessor() = default;
  // No membership is a successful answer with an empty Role, while a failed lookup is the error
  // side of the Result. Test the Result first, or an outage can't be told from a user without a
  // role.
  virtual base::Result<NamespaceRoleAnswer> NamespaceRole(const base::Context& ctx,
                                                          const std::string& namespace_id) = 0;
};

class RBACHandler final : public HandlerRegistrar {
 public:
  explicit RBACHandler(std::shared_ptr<RBACAccessor> accessor) : accessor_(std::move(accessor)) {}
  void Register(httpserver::Router& router) override;
  void Get(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<RBACAccessor> accessor_;
};

}  // namespace torvelin::web::api
