#include "internal/daemon/remote_web.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/web_api.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/command_output.h"
#include "internal/rbac/policy.h"

extern char** environ;

namespace torvelin::daemon {

using web::api::ErrDeviceNotPaired;
using web::api::ErrRemotePairingFailed;
using web::api::ErrRemotePluginNotConfigured;

namespace {

// What VerifyRuntime reports when neither a hook nor the remote parts can do one of its two
// checks: without a verifier a plug-in is refused, not run unchecked.
const base::Error ErrNoVerifier =
    base::NewError("remote plugin verification is not part of this build");
const base::Error ErrNoPreparer =
    base::NewError("remote plugin verified launch is not part of this build");

// The remote parts' verified launch as a run of the plug-in.
class PartsCommand final : public PreparedRemotePluginCommand {
 public:
  explicit PartsCommand(std::shared_ptr<PreparedCommand> p) : p_(std::move(p)) {}
  base::Result<platform::ChildProcess> Start(const PluginStdio& io) override {
    // The pointer is empty after Close, so a late Start gets an error instead of dereferencing
    // null.
    if (!p_) return std::unexpected(base::NewError("remote plugin command is closed"));
    return p_->StartWith(io);
  }
  // Gives up this object's share of the prepared command; what it holds is released once no other
  // owner is left. Closing twice does no harm.
  void Close() override { p_.reset(); }

 private:
  std::shared_ptr<PreparedCommand> p_;
};

// The fallback when no preparer hook is set. Note that the parts take the digest last, after the
// arguments, while the hook takes it before them.
base::Result<std::unique_ptr<PreparedRemotePluginCommand>> PrepareThroughParts(
    RemoteParts* parts, const base::Context& ctx, const std::string& executable,
    const std::string& digest, const std::vector<std::string>& args) {
  if (parts == nullptr) return std::unexpected(ErrNoPreparer);
  TV_ASSIGN_OR_RETURN(std::shared_ptr<PreparedCommand> prepared,
                      parts->Prepare(ctx, executable, args, digest));
  // A null result is passed on as null, so that PrepareConfiguredRemotePluginCommand reports it as
  // "returned no command". Wrapped in a PartsCommand it would pass that check and fail only at
  // Start, with the misleading "is closed".
  if (!prepared) return std::unique_ptr<PreparedRemotePluginCommand>();
  return std::make_unique<PartsCommand>(std::move(prepared));
}

std::string FailureText(const RemotePluginRun& run) { return RemotePluginFailureText(run); }

}  // namespace

// A plug-in that talked past the limit is told by that.
std::string RemotePluginFailureText(const RemotePluginRun& run) {
  // Tested before the output, because a run over the limit keeps its first bytes and those would
  // otherwise become the message, up to 65,536 bytes of it at the default limit.
  if (base::Is(run.Err, ErrPluginOutputLimit)) return run.Err.Message();
  const std::string out(base::TrimSpace(run.Output));
  // A script that prints "bad token" and exits 3 is reported as "bad token"; one that exits 4 in
  // silence is reported as "exit status 4".
  return out.empty() ? run.Err.Message() : out;
}

RemotePluginRun RunRemoteCommandBounded(const base::Context& ctx, const RemotePluginStarter& start,
                                        const std::string& stdin_data,
                                        const std::vector<std::string>& env, size_t limit) {
  // Input only views stdin_data, which stays alive in the caller until the run has returned. An
  // empty string becomes nullopt, meaning no input at all, rather than a view of zero bytes.
  platform::RunForOutputOptions opts{
      .Output = {.CombineStderr = true, .MaxOutput = limit},
      .Input = stdin_data.empty() ? std::nullopt : std::optional<std::string_view>(stdin_data),
      .OutputLimit = ErrPluginOutputLimit,
      .EndGroup = true,
  };
  platform::RunForOutputResult r = platform::RunForOutput(
      ctx,
      [&](int in_fd, int out_fd, int err_fd) {
        return start(PluginStdio{.Env = env, .Stdin = in_fd, .Stdout = out_fd, .Stderr = err_fd});
      },
      opts);
  // The output is handed back beside the error, not instead of it: a failed run's own words are
  // what RemotePluginFailureText prefers.
  return RemotePluginRun{std::move(r.Output), std::move(r.Err)};
}

RemotePluginRun RunRemotePlugin(const base::Context& ctx, PreparedRemotePluginCommand& command,
                                const std::string& stdin_data, const std::vector<std::string>& env,
                                size_t limit) {
  std::vector<std::string> full;
  // The array ends with a null entry, and environ itself can be null when the environment has been
  // cleared, hence both tests.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) full.emplace_back(*e);
  full.insert(full.end(), env.begin(), env.end());
  return RunRemoteCommandBounded(
      ctx, [&](const PluginStdio& io) { return command.Start(io); }, stdin_data, full, limit);
}

// ---- the remote accessor --------------------------------------------------------------------

base::Result<VerifiedRemotePlugin> RemoteWebAccessor::VerifyRuntime(const std::string& executable) {
  // Starts out as the error, which stands unless one of the two branches replaces it. A hook in
  // the record takes precedence over the remote parts.
  base::Result<VerifiedRemotePlugin> verified = std::unexpected(ErrNoVerifier);
  if (d_.RemotePluginVerifier) {
    verified = d_.RemotePluginVerifier(executable);
  } else if (d_.Parts != nullptr) {
    verified = d_.Parts->VerifyWithCompiledTrust(executable);
  }
  if (!verified) return verified;
  base::Error pinned;
  // Chosen independently of the first check: a record with a verifier hook but neither a
  // checkpoint hook nor parts still ends in ErrNoVerifier. Passing the first check alone is never
  // enough.
  if (d_.RemotePluginCheckpointVerifier) {
    pinned = d_.RemotePluginCheckpointVerifier(executable, *verified);
  } else if (d_.Parts != nullptr) {
    pinned = d_.Parts->VerifyPinned(base::filepath::Join({d_.StateDir, kRemoteTrustDirName}),
                                    executable, *verified);
  } else {
    pinned = ErrNoVerifier;
  }
  // A default-constructed Error means success, so this is true only when the checkpoint was
  // refused.
  if (pinned) return std::unexpected(pinned);
  return verified;
}

base::Result<std::string> RemoteWebAccessor::RemoteExecPath() {
  // A copy, so the path returned at the end is the very one that was checked.
  const std::string exe = d_.RemoteCfg.Executable;
  if (exe.empty()) return std::unexpected(ErrRemotePluginNotConfigured);
  struct stat st{};
  // stat follows symbolic links, so a link to a directory is refused below just like the directory
  // itself.
  if (::stat(exe.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf("{}: stat {}: {}", base::W(ErrRemotePluginNotConfigured),
                                        exe, base::SysError(errno).Message()));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        base::Errorf("{}: {} is a directory", base::W(ErrRemotePluginNotConfigured), exe));
  }
  // Only ErrRemotePluginNotConfigured is wrapped; the verifier's error is added as text. Callers
  // can therefore match the former with base::Is, but not the cause.
  auto verified = VerifyRuntime(exe);
  if (!verified) {
    return std::unexpected(base::Errorf("{}: signed plugin verification failed: {}",
                                        base::W(ErrRemotePluginNotConfigured),
                                        verified.error().Message()));
  }
  const auto& caps = verified->Capabilities;
  // All three must be listed: a plug-in with only pair_stdin_v1 is refused at trust_protocol_v1.
  // Since status, connection check and unpairing also come through here, they need the same
  // capabilities as pairing.
  for (std::string_view need :
       {kPairStdinCapability, kTrustProtocolCapability, kInboundAckCapability}) {
    if (std::find(caps.begin(), caps.end(), need) == caps.end()) {
      return std::unexpected(base::Errorf("{}: plugin upgrade required for secure pairing",
                                          base::W(ErrRemotePluginNotConfigured)));
    }
  }
  return exe;
}

base::Result<std::unique_ptr<PreparedRemotePluginCommand>>
RemoteWebAccessor::PrepareConfiguredRemotePluginCommand(const base::Context& ctx,
                                                        const std::string& executable,
                                                        const std::vector<std::string>& args) {
  // The caller got its path from an earlier look at the configuration; if that has changed since,
  // the run is refused rather than started on the old path.
  if (executable != d_.RemoteCfg.Executable) {
    return std::unexpected(base::NewError("configured remote plugin path changed before launch"));
  }
  // Verified afresh although RemoteExecPath has just done so, because the digest handed to the
  // preparer must describe the file as it is now, not as it was at the earlier check.
  TV_ASSIGN_OR_RETURN(VerifiedRemotePlugin verified, VerifyRuntime(executable));
  base::Result<std::unique_ptr<PreparedRemotePluginCommand>> prepared =
      d_.RemotePluginCommandPreparer
          ? d_.RemotePluginCommandPreparer(ctx, executable, verified.BinarySHA256, args)
          : PrepareThroughParts(d_.Parts, ctx, executable, verified.BinarySHA256, args);
  if (!prepared) return prepared;
  // A preparer may succeed and still hand back null. PrepareAndRun dereferences the pointer
  // without a test of its own, so null has to stop here.
  if (*prepared == nullptr) {
    return std::unexpected(base::NewError("remote plugin command preparer returned no command"));
  }
  return prepared;
}

// Keeps two kinds of failure apart: preparation fails through prepare_err, the run through the
// result's Err. Callers must look at prepare_err first, because the empty run returned with it has
// no Err and would pass for a silent success.
RemotePluginRun RemoteWebAccessor::PrepareAndRun(
    const base::Context& ctx, const std::string& executable, const std::vector<std::string>& args,
    const std::string& input, const std::vector<std::string>& env, base::Error* prepare_err) {
  auto prepared = PrepareConfiguredRemotePluginCommand(ctx, executable, args);
  if (!prepared) {
    *prepare_err = prepared.error();
    return {};
  }
  // Returns only after the child has been reaped, so Close can then let go of what the preparation
  // held open.
  RemotePluginRun run = RunRemotePlugin(ctx, **prepared, input, env);
  (*prepared)->Close();
  return run;
}

// Adds at most two variables. Each is optional: if discovery, encoding, the directory or the key
// fails, that variable is left out and pairing goes on without it.
std::vector<std::string> RemoteWebAccessor::PairEnv() {
  std::vector<std::string> env;
  struct Agent {
    std::string Name;
    std::string Version;
    static constexpr auto Fields() {
      return std::tuple{base::Field("name", &Agent::Name),
                        base::Field("version", &Agent::Version, base::kOmitEmpty)};
    }
  };
  std::vector<Agent> installed;
  for (const AdapterPtr& a : d_.Adapters) {
    auto found = a->Discover();
    // The version is always empty here and so is omitted: one installed adapter named "x" gives
    // [{"name":"x"}].
    if (found && found->Installed) installed.push_back(Agent{a->Name(), ""});
  }
  if (!installed.empty()) {
    if (auto json = base::EncodeJson(installed)) env.push_back("TORVELIN_DEVICE_AGENTS=" + *json);
  }
  // MkdirAll returns an error, so the negation means the directory is there. Without a secrets
  // root no key is looked for. Only the public half of the pair goes into the environment.
  if (!d_.SecretsRoot.empty() && !base::MkdirAll(d_.SecretsRoot, 0700)) {
    auto store =
        keys::NewDeviceKeyStore(keys::NewAtomicSecretsStore(secrets::Store(d_.SecretsRoot)));
    if (auto pair = store.LoadOrCreate()) {
      env.push_back("TORVELIN_WRAP_PUBKEY=" + base::Base64StdEncode(pair->Public));
    }
  }
  return env;
}

base::Result<web::api::PairResult> RemoteWebAccessor::Pair(const base::Context&,
                                                           const std::string& token,
                                                           const std::string& device_name) {
  // Done before the time-out starts, so this first verification does not use up the plug-in's
  // time; the second one, inside PrepareAndRun, does.
  TV_ASSIGN_OR_RETURN(std::string exe, RemoteExecPath());
  // Not the request's context: see the file comment.
  auto [ctx, cancel] = base::WithTimeout(ServeContextOf(d_), *d_.Clock, d_.RemotePluginTimeout);
  std::vector<std::string> args{"--pair-stdin"};
  if (!device_name.empty()) {
    args.push_back("--device-name");
    args.push_back(device_name);
  }
  base::Error prepare_err;
  // The token is passed as standard input and not in args, since other processes on the machine
  // can often read a process's arguments.
  RemotePluginRun run = PrepareAndRun(ctx, exe, args, token, PairEnv(), &prepare_err);
  cancel();
  if (prepare_err) {
    return std::unexpected(base::Errorf("{}: plugin identity changed before launch: {}",
                                        base::W(ErrRemotePairingFailed), prepare_err.Message()));
  }
  // Redacted once, here: every later use sees only this form (a second pass would redact inside
  // "[redacted]" again for a token that occurs in it). The run's own error texts never hold it.
  run.Output = plugin::oneshot::Redact(std::move(run.Output), token);
  // Checked before the identifiers are looked for: a plug-in that prints them but exits with a
  // failure has not paired.
  if (run.Err) {
    return std::unexpected(
        base::Errorf("{}: {}", base::W(ErrRemotePairingFailed), FailureText(run)));
  }
  std::optional<plugin::oneshot::PairedIDs> ids = plugin::oneshot::FindPairedIDs(run.Output);
  if (!ids) {
    return std::unexpected(
        base::Errorf("{}: could not parse device_id/account_id from plugin output: {}",
                     base::W(ErrRemotePairingFailed), base::TrimSpace(run.Output)));
  }
  // The identifiers go into file names, URLs and signed records: one outside the identifier rule
  // never reaches the daemon.
  if (!plugin::oneshot::ValidRemoteID(ids->DeviceID) ||
      !plugin::oneshot::ValidRemoteID(ids->AccountID)) {
    return std::unexpected(
        base::Errorf("{}: plugin output names an invalid device_id or account_id",
                     base::W(ErrRemotePairingFailed)));
  }
  web::api::PairResult paired{ids->DeviceID, ids->AccountID};
  // The new ID is applied before the restart, so that whatever restarts does so with the ID
  // already handed over. Nothing above this point changes the daemon's state, and either hook may
  // be unset.
  if (d_.ApplyDeviceID) d_.ApplyDeviceID(paired.DeviceID);
  if (d_.RestartRemotePlugin) d_.RestartRemotePlugin();
  return paired;
}

base::Result<web::api::RemoteStatus> RemoteWebAccessor::Status(const base::Context& request) {
  web::api::RemoteStatus s;
  s.Configured = !d_.RemoteCfg.Executable.empty();
  // An unset Enabled counts as true, but only with an executable: no path gives false whatever the
  // setting says.
  s.Enabled = s.Configured && d_.RemoteCfg.Enabled.value_or(true);
  if (s.Configured) {
    // A plug-in that cannot be used is not an error here; the answer just stays unpaired and
    // without identifiers.
    if (auto exe = RemoteExecPath()) {
      PluginStatus st = QueryPluginStatus(request, *exe);
      s.Paired = st.Paired;
      s.DeviceID = std::move(st.DeviceID);
      s.AccountID = std::move(st.AccountID);
    }
  }
  // No relay link and a link with an empty state both end up as "unknown".
  std::string state = d_.Remote != nullptr ? d_.Remote->ConnState() : "";
  s.ConnState = state.empty() ? "unknown" : state;
  s.RestartCount = 0;  // the relay link of this build keeps no restart count
  return s;
}

PluginStatus RemoteWebAccessor::QueryPluginStatus(const base::Context& request,
                                                  const std::string& executable) {
  if (executable.empty()) return {};
  // Bound to the request, unlike pairing: when the request's context ends, the run is killed.
  auto [ctx, cancel] = base::WithTimeout(request, *d_.Clock, d_.RemotePluginTimeout);
  base::Error prepare_err;
  RemotePluginRun run = PrepareAndRun(ctx, executable, {"--status"}, "", {}, &prepare_err);
  cancel();
  if (prepare_err || run.Err) return {};
  auto lines = plugin::oneshot::ParsePairingStatus(run.Output);
  if (!lines) return {};
  return PluginStatus{lines->Paired, std::move(lines->DeviceID), std::move(lines->AccountID)};
}

base::Result<plugin::oneshot::ExistingGenesisStatus> RemoteWebAccessor::PluginIdentity(
    const base::Context& request, const std::string& executable) {
  auto [ctx, cancel] = base::WithTimeout(request, *d_.Clock, d_.RemotePluginTimeout);
  base::Error prepare_err;
  RemotePluginRun run = PrepareAndRun(ctx, executable, {"--status"}, "", {}, &prepare_err);
  cancel();
  if (prepare_err) return std::unexpected(prepare_err);
  if (run.Err) return std::unexpected(base::NewError("authenticated plugin status failed"));
  return plugin::oneshot::ParseExistingGenesisStatus(run.Output);
}

base::Result<web::api::VerifyResult> RemoteWebAccessor::Verify(const base::Context& request) {
  TV_ASSIGN_OR_RETURN(std::string exe, RemoteExecPath());
  auto [ctx, cancel] = base::WithTimeout(request, *d_.Clock, d_.RemotePluginTimeout);
  base::Error prepare_err;
  RemotePluginRun run = PrepareAndRun(ctx, exe, {"--connect-check"}, "", {}, &prepare_err);
  cancel();
  if (prepare_err) {
    return std::unexpected(base::Errorf(
        "api: remote plugin identity changed before connection check: {}", base::W(prepare_err)));
  }
  const std::string out(base::TrimSpace(run.Output));
  // Looked for before the run's error, so this answer does not depend on the exit status.
  // Lower-casing makes "Device NOT PAIRED yet" match.
  if (base::ToLower(out).find("not paired") != std::string::npos) {
    return std::unexpected(ErrDeviceNotPaired);
  }
  // A failed check is a result, not an error: the caller gets connected=false with the reason as
  // its message.
  if (run.Err) return web::api::VerifyResult{false, FailureText(run)};
  // Exit status 0 is not enough: the output must also contain "OK" in capitals. "relay OK" is
  // connected, "fine" is not.
  return web::api::VerifyResult{out.find("OK") != std::string::npos, out};
}

base::Error RemoteWebAccessor::Unpair(const base::Context&) {
  TV_ASSIGN_OR_RETURN_ERR(std::string exe, RemoteExecPath());
  // Not the request's context: a plug-in killed half-way leaves the relay and this device
  // disagreeing about the pairing.
  auto [ctx, cancel] = base::WithTimeout(ServeContextOf(d_), *d_.Clock, d_.RemotePluginTimeout);
  base::Error prepare_err;
  RemotePluginRun run = PrepareAndRun(ctx, exe, {"--unpair"}, "", {}, &prepare_err);
  cancel();
  if (prepare_err) {
    return base::Errorf("api: remote plugin identity changed before unpair: {}",
                        base::W(prepare_err));
  }
  // Returns before the restart hook, so a failed unpairing leaves the running plug-in alone.
  if (run.Err) return base::Errorf("api: remote unpair failed: {}", FailureText(run));
  if (d_.RestartRemotePlugin) d_.RestartRemotePlugin();
  return {};
}

// ---- joining an account -----------------------------------------------------------------------

namespace {

// A join request as the join commands list it (remote-join-list): the blobs in the JSON codec's
// byte form.
struct ListedJoinRequest {
  std::string RequestID;
  std::string DeviceID;
  std::optional<std::vector<uint8_t>> Request;
  std::optional<std::vector<uint8_t>> Approval;
  static constexpr auto Fields() {
    using base::Field;
    using L = ListedJoinRequest;
    return std::tuple{Field("request_id", &L::RequestID), Field("device_id", &L::DeviceID),
                      Field("request", &L::Request),
                      Field("approval", &L::Approval, base::kOmitEmpty)};
  }
};

struct ListedJoinRequests {
  std::vector<ListedJoinRequest> Requests;
  static constexpr auto Fields() {
    return std::tuple{base::Field("requests", &ListedJoinRequests::Requests)};
  }
};

base::Error Refused(std::string_view why) {
  return base::Errorf("{}: {}", base::W(web::api::ErrJoinRefused), why);
}

}  // namespace

base::Result<base::JsonValue> JoinWebAccessor::Ask(const base::Context& ctx,
                                                   const daemon::Request& req) {
  if (!d_.Joiner) {
    return std::unexpected(base::Errorf("{}: the daemon runs no remote plugin",
                                        base::W(web::api::ErrRemotePluginNotConfigured)));
  }
  TV_ASSIGN_OR_RETURN(base::RawJSON raw, d_.Joiner(ctx, req));
  return base::ParseJson(raw.Bytes);
}

base::Result<std::vector<web::api::JoinRequestView>> JoinWebAccessor::List(
    const base::Context& ctx) {
  daemon::Request req;
  req.Command = "remote-join-list";
  TV_ASSIGN_OR_RETURN(base::JsonValue answer, Ask(ctx, req));
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(answer));
  ListedJoinRequests listed;
  if (base::Error err = base::DecodeJson(text, &listed)) {
    return std::unexpected(base::Errorf("malformed join request list: {}", base::W(err)));
  }
  std::vector<web::api::JoinRequestView> out;
  for (ListedJoinRequest& r : listed.Requests) {
    out.push_back({.RequestID = std::move(r.RequestID),
                   .DeviceID = std::move(r.DeviceID),
                   .Code = d_.Joins->ComparisonCode(r.Request.value_or(std::vector<uint8_t>{})),
                   .Approved = r.Approval && !r.Approval->empty()});
  }
  return out;
}

base::Result<web::api::JoinStatus> JoinWebAccessor::Status(const base::Context& ctx) {
  web::api::JoinStatus s;
  RemoteWebAccessor remote(d_);
  auto exe = remote.RemoteExecPath();
  if (!exe || !d_.Joins) {
    s.State = "not-configured";
    return s;
  }
  auto who = remote.PluginIdentity(ctx, *exe);
  if (!who) {
    s.State = "not-paired";
    return s;
  }
  s.DeviceID = who->DeviceID;
  s.AccountID = who->AccountID;
  const bool member = d_.Joins->HoldsAccountChain();
  if (auto listed = List(ctx)) {
    s.Requests = std::move(*listed);
  } else {
    s.ListError = listed.error().Message();
  }
  const web::api::JoinRequestView* mine = nullptr;
  for (const web::api::JoinRequestView& r : s.Requests) {
    if (r.DeviceID == s.DeviceID) mine = &r;
  }
  if (mine != nullptr) {
    s.RequestID = mine->RequestID;
    s.Code = mine->Code;
  }
  s.State = member                              ? "member"
            : mine != nullptr && mine->Approved ? "approved"
            : mine != nullptr                   ? "requested"
                                                : "not-joined";
  return s;
}

base::Result<web::api::JoinSent> JoinWebAccessor::Request(const base::Context& ctx) {
  RemoteWebAccessor remote(d_);
  TV_ASSIGN_OR_RETURN(std::string exe, remote.RemoteExecPath());
  if (!d_.Joins || !d_.TrustAnchor) {
    return std::unexpected(base::Errorf("{}: the daemon runs no remote plugin",
                                        base::W(web::api::ErrRemotePluginNotConfigured)));
  }
  auto who = remote.PluginIdentity(ctx, exe);
  if (!who) return std::unexpected(Refused(who.error().Message()));
  if (d_.Joins->HoldsAccountChain()) {
    return std::unexpected(Refused(JoinRefusalAlreadyMember(who->AccountID)));
  }
  TV_ASSIGN_OR_RETURN(base::RawJSON anchor_raw, d_.TrustAnchor(ctx));
  TV_ASSIGN_OR_RETURN(base::JsonValue anchor, base::ParseJson(anchor_raw.Bytes));
  const base::JsonValue* found = anchor.Find("found");
  if (found == nullptr || !found->IsBool() || !found->AsBool()) {
    return std::unexpected(Refused(JoinRefusalNoTrustRoot(who->AccountID)));
  }
  TV_ASSIGN_OR_RETURN(JoinDraft draft, d_.Joins->Draft({.AccountID = who->AccountID,
                                                        .UserID = who->UserID,
                                                        .DeviceID = who->DeviceID}));
  daemon::Request req;
  req.Command = "remote-join-request";
  req.PlanBlob = std::move(draft.Request);
  TV_ASSIGN_OR_RETURN(base::JsonValue sent, Ask(ctx, req));
  const base::JsonValue* id = sent.Find("request_id");
  if (id == nullptr || !id->IsString()) {
    return std::unexpected(base::NewError("the relay named no join request"));
  }
  return web::api::JoinSent{id->AsString(), std::move(draft.Code)};
}

base::Result<web::api::JoinApproved> JoinWebAccessor::Approve(const base::Context& ctx,
                                                              const std::string& request_id) {
  if (d_.Joins && !d_.Joins->HoldsAccountChain()) {
    return std::unexpected(Refused(
        "this device holds no trust chain of the account: approve the request on a device of "
        "the account"));
  }
  daemon::Request req;
  req.Command = "remote-join-approve";
  req.JoinRequestID = request_id;
  TV_ASSIGN_OR_RETURN(base::JsonValue approved, Ask(ctx, req));
  const base::JsonValue* device = approved.Find("device_id");
  return web::api::JoinApproved{
      request_id, device != nullptr && device->IsString() ? device->AsString() : std::string()};
}

// ---- roles ------------------------------------------------------------------------------------

base::Result<web::api::NamespaceRoleAnswer> RBACWebAccessor::NamespaceRole(
    const base::Context& ctx, const std::string& namespace_id) {
  // Without a role source the answer is an empty role with no capabilities, not an error.
  if (d_.Roles == nullptr) return web::api::NamespaceRoleAnswer{};
  // Turns the link's reconnecting error, wrapped or not, into the API's "temporarily unavailable"
  // one; other errors pass unchanged.
  auto unavailable = [](const base::Error& err) {
    return base::Is(err, ErrRemotePluginReconnecting) ? web::api::ErrNamespaceRoleUnavailable : err;
  };
  // Asked before the role, and an ErrNoMembership from here is passed on as an error. A role
  // source must therefore answer a non-member with an empty list and leave the refusal to
  // ResolveRole.
  auto caps = d_.Roles->Capabilities(ctx, namespace_id);
  if (!caps) return std::unexpected(unavailable(caps.error()));
  auto role = d_.Roles->ResolveRole(ctx, namespace_id);
  if (!role) {
    if (base::Is(role.error(), rbac::ErrNoMembership)) return web::api::NamespaceRoleAnswer{};
    return std::unexpected(unavailable(role.error()));
  }
  return web::api::NamespaceRoleAnswer{*role, *caps};
}

}  // namespace torvelin::daemon
