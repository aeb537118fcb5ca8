#pragma once
// The daemon's side of the remote and role endpoints: the remote plug-in run as a short command
// (pairing, status, connection check, unpairing) and this device's role in a namespace.
//
// A run of the plug-in: the configured executable, verified (compiled trust, then the pinned
// trust state) and prepared anew for every run; a session and process group of its own, no
// terminal; standard input a pipe that carries only the pairing token; standard output and error
// into one buffer of at most 65,536 bytes; SIGKILL to the group at the deadline (35 s); the child
// reaped before the run returns.
//
// Pairing and unpairing run under the serve context, not the request's: a client that leaves
// must not kill the plug-in after the relay may have registered the device (its new device ID
// would be lost with a spent one-time token).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/daemon/remote_stack.h"
#include "internal/platform/process.h"
#include "internal/plugin/oneshot/forms.h"
#include "internal/web/api/remote.h"

namespace torvelin::daemon {

struct WebAPIDeps;

inline constexpr base::Duration kRemotePluginRunTimeout = std::chrono::seconds(35);
inline constexpr size_t kRemotePluginOutputLimit = plugin::oneshot::kOutputLimit;

// The relay link's failure while it reconnects to the plug-in; the role service passes it on.
inline const base::Error ErrRemotePluginReconnecting =
    base::NewError("daemon: remote plugin reconnecting");

// The capabilities a verified manifest must list for the dashboard's pairing.
inline constexpr std::string_view kPairStdinCapability = "pair_stdin_v1";
inline constexpr std::string_view kTrustProtocolCapability = "trust_protocol_v1";
inline constexpr std::string_view kInboundAckCapability = "inbound_ack_v2";

// A run of the plug-in made ready but not started; what the preparation holds open stays open
// until Close.
class PreparedRemotePluginCommand {
 public:
  virtual ~PreparedRemotePluginCommand() = default;
  // Starts the run: a session and process group of its own, exactly io's environment.
  virtual base::Result<platform::ChildProcess> Start(const PluginStdio& io) = 0;
  virtual void Close() = 0;
};

// Prepares a run of executable with args, pinned to the verified binary's SHA-256 (hex).
using RemotePluginPrepareFn =
    std::function<base::Result<std::unique_ptr<PreparedRemotePluginCommand>>(
        const base::Context& ctx, const std::string& executable, const std::string& binary_sha256,
        const std::vector<std::string>& args)>;
using RemotePluginVerifyFn =
    std::function<base::Result<VerifiedRemotePlugin>(const std::string& executable)>;
using RemotePluginCheckpointFn =
    std::function<base::Error(const std::string& executable, const VerifiedRemotePlugin& plugin)>;

// What a run gave: its combined output (at most the limit) and why it failed.
struct RemotePluginRun {
  std::string Output;
  base::Error Err;  // start, wait, ErrPluginOutputLimit, the deadline or the exit status
};

inline const base::Error ErrPluginOutputLimit = base::NewError("plugin output exceeded limit");

// Starts one run of the plug-in with its standard streams and exactly its environment.
using RemotePluginStarter =
    std::function<base::Result<platform::ChildProcess>(const PluginStdio& io)>;

// The one run of the plug-in as a short command (see the file comment): started through start
// with exactly env, stdin_data alone on its standard input (none: /dev/null), its standard output
// and error into one buffer of at most limit bytes (more ends the run: ErrPluginOutputLimit, the
// first limit bytes kept), its group killed when ctx ends, reaped before this returns.
RemotePluginRun RunRemoteCommandBounded(const base::Context& ctx, const RemotePluginStarter& start,
                                        const std::string& stdin_data,
                                        const std::vector<std::string>& env,
                                        size_t limit = kRemotePluginOutputLimit);

// The text a failed run reports: the output limit's, else the trimmed output, else the run's
// error.
std::string RemotePluginFailureText(const RemotePluginRun& run);

// A run of a prepared command; env is added to this process's environment.
RemotePluginRun RunRemotePlugin(const base::Context& ctx, PreparedRemotePluginCommand& command,
                                const std::string& stdin_data, const std::vector<std::string>& env,
                                size_t limit = kRemotePluginOutputLimit);

// The role source of the relay link (the daemon's role service).
class NamespaceRoles {
 public:
  virtual ~NamespaceRoles() = default;
  virtual base::Result<std::string> ResolveRole(const base::Context& ctx,
                                                const std::string& namespace_id) = 0;
  virtual base::Result<std::vector<std::string>> Capabilities(const base::Context& ctx,
                                                              const std::string& namespace_id) = 0;
};

class RemoteWebAccessor final : public web::api::RemoteAccessor {
 public:
  explicit RemoteWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<web::api::PairResult> Pair(const base::Context& ctx, const std::string& token,
                                          const std::string& device_name) override;
  base::Result<web::api::RemoteStatus> Status(const base::Context& ctx) override;
  base::Error Unpair(const base::Context& ctx) override;
  base::Result<web::api::VerifyResult> Verify(const base::Context& ctx) override;

  // The configured executable once it exists, is a file and verifies; every failure is, or
  // wraps, web::api::ErrRemotePluginNotConfigured.
  base::Result<std::string> RemoteExecPath();
  // A run of exactly the configured executable with args, verified again and prepared under ctx
  // (its end kills the run). Errors: "configured remote plugin path changed before launch", the
  // verification's, the preparer's, "remote plugin command preparer returned no command".
  base::Result<std::unique_ptr<PreparedRemotePluginCommand>> PrepareConfiguredRemotePluginCommand(
      const base::Context& ctx, const std::string& executable,
      const std::vector<std::string>& args);
  // The plug-in's "--status" under the run time-out; any failure is not paired, no identifiers.
  PluginStatus QueryPluginStatus(const base::Context& ctx, const std::string& executable);
  // The same run read as the private status an account's trust records are built from (the
  // user ID too); a failed run: "authenticated plugin status failed".
  base::Result<plugin::oneshot::ExistingGenesisStatus> PluginIdentity(
      const base::Context& ctx, const std::string& executable);

 private:
  base::Result<VerifiedRemotePlugin> VerifyRuntime(const std::string& executable);
  // Prepares and runs; a preparation failure comes back as is in prepare_err.
  RemotePluginRun PrepareAndRun(const base::Context& ctx, const std::string& executable,
                                const std::vector<std::string>& args, const std::string& input,
                                const std::vector<std::string>& env, base::Error* prepare_err);
  std::vector<std::string> PairEnv();

  const WebAPIDeps& d_;
};

// The dashboard's join steps, over the same join commands as `torvelin remote join` (the
// control server's AccountJoiner) and the join road's own checks.
class JoinWebAccessor final : public web::api::JoinAccessor {
 public:
  explicit JoinWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<web::api::JoinStatus> Status(const base::Context& ctx) override;
  base::Result<web::api::JoinSent> Request(const base::Context& ctx) override;
  base::Result<web::api::JoinApproved> Approve(const base::Context& ctx,
                                               const std::string& request_id) override;

 private:
  // The relay's requests of the account, each with its comparison code.
  base::Result<std::vector<web::api::JoinRequestView>> List(const base::Context& ctx);
  base::Result<base::JsonValue> Ask(const base::Context& ctx, const daemon::Request& req);

  const WebAPIDeps& d_;
};

class RBACWebAccessor final : public web::api::RBACAccessor {
 public:
  explicit RBACWebAccessor(const WebAPIDeps& deps) : d_(deps) {}
  base::Result<web::api::NamespaceRoleAnswer> NamespaceRole(
      const base::Context& ctx, const std::string& namespace_id) override;

 private:
  const WebAPIDeps& d_;
};

}  // namespace torvelin::daemon
