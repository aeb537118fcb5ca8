// remote join: a device joins an account whose trust chain already exists.
//   request  (the new device) builds its join request from its own keys and the identifiers its
//            verified plug-in reports, and sends it to the relay through the running daemon;
//            prints the request's ID and the comparison code to check on the other device;
//   list     (a device of the account) the requests the relay holds, each with its code;
//   approve  (an authority of the account) the running daemon adds the device to the account
//            roster, moves its security epoch with it and hands the approval to the relay;
//   finish   (the new device) installs the approved account state: the account's chain, never a
//            trust root of its own.
//   recover  (a device of the account whose state was lost) with the account's recovery phrase,
//            typed at the terminal: the recovery root makes this device, with its current keys,
//            an authority of the account again and the step goes to the relay; then the device
//            sends a join request, which a device of the account answers with the account's
//            state (approve), and installs it (finish), so that it takes the account's security
//            epoch rather than a new one.
// Every step goes through the running daemon, which holds the connection to the relay.

#include <unistd.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/hidden_tty.h"
#include "cmd/torvelin/remote_cmd.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/control.h"
#include "internal/daemon/remote_stack.h"
#include "internal/identity/chain_store.h"
#include "internal/identity/join.h"
#include "internal/identity/join_install.h"
#include "internal/identity/recovery.h"
#include "internal/keys/device_identity.h"
#include "internal/plugin/proto/remote_identity_messages.h"
#include "internal/secrets/store.h"
#include "internal/securityepoch/coordinator.h"

namespace torvelin::cli {
namespace {

// The daemon bounds its own relay call at 20 s.
constexpr base::Duration kJoinTimeout = std::chrono::seconds(30);

// The running daemon's answer to req, or a refusal a user can act on.
base::Result<base::JsonValue> AskDaemon(const std::string& sock, daemon::Request req) {
  // A missing outer result means no answer came at all, and whatever error it holds, the user is
  // told to start the daemon. A daemon that answered but refused is handled below through OK, so
  // the two failures lead to different advice.
  auto answer = daemon::SendCommandWithTimeout(sock, kJoinTimeout, req);
  if (!answer) {
    return std::unexpected(base::NewError(
        "the daemon is not running: start it (torvelin daemon start); it reaches the relay for "
        "the join"));
  }
  // The daemon reports refusals as plain text, so the advice hangs on its wording: the first text
  // must match exactly, while the second may stand anywhere in a longer message. If the daemon's
  // wording changes, the refusal still reaches the user, but as the raw text returned at the end
  // and without the advice.
  if (!answer->OK) {
    const std::string& e = answer->Error;
    if (e == "remote plugin not configured") {
      return std::unexpected(base::NewError(
          "the daemon runs no remote plugin: install and pair it (torvelin remote install ...), "
          "then restart the daemon"));
    }
    if (e.find("remote plugin reconnecting") != std::string::npos) {
      return std::unexpected(base::NewError(
          "the relay is not reachable now (the daemon keeps reconnecting); try again once "
          "`torvelin status` shows the remote link connected"));
    }
    return std::unexpected(base::NewError(e));
  }
  return std::move(answer->Data);
}

// The daemon's answer arrives as an untyped JSON value, so it is encoded back to text and decoded
// into the plug-in's message type. This keeps a single decoder for the request fields that list
// and finish both read.
base::Result<std::vector<plugin::proto::RemoteJoinRequestV1>> ListRequests(
    const std::string& sock) {
  daemon::Request req;
  req.Command = "remote-join-list";
  TV_ASSIGN_OR_RETURN(base::JsonValue v, AskDaemon(sock, req));
  plugin::proto::RemoteListJoinRequestsV1Result r;
  TV_ASSIGN_OR_RETURN(std::string text, base::EncodeJson(v));
  // DecodeJson returns an error value, so a true condition here means that decoding failed.
  if (base::DecodeJson(text, &r)) {
    return std::unexpected(base::NewError("malformed join request list from the daemon"));
  }
  // The explicit move is needed because Requests is a member of a local, which a plain return
  // would copy.
  return std::move(r.Requests);
}

// The code is computed here from the request bytes the relay handed out, with the same function
// SendJoinRequest applies to its own request, so both screens can be compared. An absent request
// is decoded as empty bytes, and one that does not decode yields a placeholder, so a single bad
// entry does not stop the whole list.
std::string CodeOf(const plugin::proto::RemoteJoinRequestV1& r) {
  auto request = identity::DecodeJoinRequest(r.Request.value_or(std::vector<uint8_t>{}));
  return request ? identity::JoinComparisonCode(*request) : "(unreadable)";
}

// An absent approval and an empty one both count as pending. RunJoinFinish relies on this test
// before it dereferences Approval.
bool Approved(const plugin::proto::RemoteJoinRequestV1& r) {
  return r.Approval && !r.Approval->empty();
}

// This device's state: its settings, its keys (made by the daemon's first run), the identifiers
// its verified plug-in reports and the path of its account chain.
struct Device {
  RemoteRuntimeConfig Config;
  plugin::oneshot::ExistingGenesisStatus Status;
  keys::DeviceIdentity Identity;
  std::string IdentityRoot;
  std::string Sock;
  // Tests only that the chain file exists, not that its content is valid. The error code overload
  // keeps a file system error from throwing; such an error reads as no chain. RunJoinRequest and
  // RunRecover both refuse when this is true.
  bool HasChain() const {
    std::error_code ec;
    return std::filesystem::exists(
        base::filepath::Join({IdentityRoot, "account", std::string(identity::kChainFileName)}), ec);
  }
};

// The settings come first because the rest depends on them: the plug-in to ask, the secrets root
// that holds the keys, and the state directory from which the identity root and the socket path
// are built. A failure at any step returns no Device, so callers never see a half-filled one.
base::Result<Device> LoadDevice(const base::Context& ctx) {
  Device d;
  TV_ASSIGN_OR_RETURN(d.Config, LoadRemoteRuntimeConfig());
  TV_ASSIGN_OR_RETURN(d.Status, AuthenticatedPluginIdentity(ctx, d.Config));
  keys::DeviceIdentityStore store{
      keys::NewAtomicSecretsStore(secrets::Store(d.Config.SecretsRoot))};
  // Missing keys are told apart from other load errors because the user can cure them by starting
  // the daemon. This command makes no keys itself; any other error is passed on with its cause.
  auto id = store.LoadExisting();
  if (!id) {
    if (base::Is(id.error(), base::ErrNotExist)) {
      return std::unexpected(base::NewError(
          "this device has no device keys yet: start the daemon once (torvelin daemon start), "
          "which makes them, then run this command again"));
    }
    return std::unexpected(
        base::Errorf("load existing local device identity: {}", base::W(id.error())));
  }
  d.Identity = std::move(*id);
  // HasChain looks for the chain below this directory and RunJoinFinish installs into it, so both
  // must keep using this one value.
  d.IdentityRoot = base::filepath::Join({d.Config.StateDir, std::string(daemon::kIdentityDirName)});
  d.Sock = ControlSocketIn(d.Config.StateDir);
  return d;
}

// The ID comes from the relay's answer, while the code is computed on this device from the request
// it built.
struct SentRequest {
  std::string ID;
  std::string Code;
};

// Builds this device's join request from its keys and sends it to the relay.
base::Result<SentRequest> SendJoinRequest(const Device& d) {
  // Identity is passed as a pointer into d, so d must stay alive for the call. The account, user
  // and device identifiers are the ones the plug-in reported, not anything typed by the user.
  TV_ASSIGN_OR_RETURN(identity::DeviceCertificateUnsignedV1 request,
                      identity::BuildJoinRequest({.AccountID = d.Status.AccountID,
                                                  .UserID = d.Status.UserID,
                                                  .DeviceID = d.Status.DeviceID,
                                                  .Identity = &d.Identity}));
  // The encoded request travels in PlanBlob, the same field RunRecover uses for its publication;
  // Command tells the daemon which of the two it holds.
  daemon::Request req;
  req.Command = "remote-join-request";
  TV_ASSIGN_OR_RETURN(req.PlanBlob, identity::EncodeJoinRequest(request));
  TV_ASSIGN_OR_RETURN(base::JsonValue sent, AskDaemon(d.Sock, req));
  // By now the daemon has accepted the request, so an answer without a string ID is an error about
  // the reply. Without the ID the user could not name the request to the approve command.
  const base::JsonValue* id = sent.Find("request_id");
  if (id == nullptr || !id->IsString()) {
    return std::unexpected(base::NewError("the relay named no join request"));
  }
  // The code is taken from the local request and not from the relay's answer. Otherwise the check
  // on the other device would compare the relay's data with itself.
  return SentRequest{.ID = id->AsString(), .Code = identity::JoinComparisonCode(request)};
}

// Both refusals come before anything is sent: a device that already has a chain has nothing to
// join, and an account without a trust anchor has no device that could approve. The request ID is
// only printed and not stored, since RunJoinFinish finds the request again by device ID.
base::Error RunJoinRequest(Invocation& inv) {
  const base::Context ctx = base::Background();
  TV_ASSIGN_OR_RETURN_ERR(Device d, LoadDevice(ctx));
  if (d.HasChain()) return base::NewError(daemon::JoinRefusalAlreadyMember(d.Status.AccountID));
  daemon::Request anchor;
  anchor.Command = "remote-trust-anchor";
  TV_ASSIGN_OR_RETURN_ERR(base::JsonValue found, AskDaemon(d.Sock, anchor));
  const base::JsonValue* f = found.Find("found");
  // A missing field, a field that is not a boolean and false are all treated as no trust root, so
  // only an explicit true lets the request go out.
  if (f == nullptr || !f->IsBool() || !f->AsBool()) {
    return base::NewError(daemon::JoinRefusalNoTrustRoot(d.Status.AccountID));
  }
  TV_ASSIGN_OR_RETURN_ERR(SentRequest sent, SendJoinRequest(d));
  inv.Out << "Join request " << sent.ID << " sent for device " << d.Status.DeviceID
          << " of account " << d.Status.AccountID << ".\n"
          << "Comparison code: " << sent.Code << "\n"
          << "On a device of the account, check that `torvelin remote join list` shows this code "
             "for "
          << sent.ID << ", then approve it:\n"
          << "  torvelin remote join approve " << sent.ID << "\n"
          << "Then, on this device:\n"
          << "  torvelin remote join finish\n";
  return {};
}

// Needs only the daemon's socket. It does not call LoadDevice, so it neither reads the device keys
// nor queries the plug-in from this process.
base::Error RunJoinList(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string sock, DaemonControlSocket());
  TV_ASSIGN_OR_RETURN_ERR(auto requests, ListRequests(sock));
  if (requests.empty()) {
    inv.Out << "No join requests are waiting at the relay.\n";
    return {};
  }
  // A width set with setw holds for the next item only, so it is repeated for each column, while
  // left stays in force. The widths 12, 24 and 22 put STATE after 58 characters. They are
  // minimums: a longer value is printed whole and pushes the rest of its row to the right. The
  // rows below must use the same widths.
  inv.Out << std::left << std::setw(12) << "REQUEST" << std::setw(24) << "DEVICE" << std::setw(22)
          << "CODE" << "STATE\n";
  for (const auto& r : requests) {
    inv.Out << std::left << std::setw(12) << r.RequestID << std::setw(24) << r.DeviceID
            << std::setw(22) << CodeOf(r) << (Approved(r) ? "approved" : "pending") << "\n";
  }
  return {};
}

// Sends only the request ID; the comparison of codes is left to the person, who does it with the
// list command beforehand. Indexing Args[0] relies on the rule of exactly one argument set in
// AddRemoteJoinCommands.
base::Error RunJoinApprove(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string sock, DaemonControlSocket());
  daemon::Request req;
  req.Command = "remote-join-approve";
  req.JoinRequestID = inv.Args[0];
  auto approved = AskDaemon(sock, req);
  if (!approved) {
    return base::Errorf("approve join request {}: {}", inv.Args[0], base::W(approved.error()));
  }
  // The daemon has already reported success here, so a missing or non-string device_id does not
  // turn the approval into an error; the name is simply left empty in the output.
  const base::JsonValue* device = approved->Find("device_id");
  const std::string name = device != nullptr && device->IsString() ? device->AsString() : "";
  inv.Out << "Join request " << inv.Args[0] << " approved: device " << name
          << " is in the account roster now.\n"
          << "On " << name << ", run:\n"
          << "  torvelin remote join finish\n";
  return {};
}

base::Error RunJoinFinish(Invocation& inv) {
  const base::Context ctx = base::Background();
  TV_ASSIGN_OR_RETURN_ERR(Device d, LoadDevice(ctx));
  TV_ASSIGN_OR_RETURN_ERR(auto requests, ListRequests(d.Sock));
  // Points into requests, so that vector must stay alive and unchanged until the approval has been
  // decoded.
  const plugin::proto::RemoteJoinRequestV1* mine = nullptr;
  for (const auto& r : requests) {
    // The loop does not stop at the first match, so the last entry for this device wins. With r1
    // and r4 both from this device, in that order, r4 is used.
    if (r.DeviceID == d.Status.DeviceID) mine = &r;
  }
  if (mine == nullptr) {
    return base::NewError(
        "the relay holds no join request of this device: send one first (torvelin remote join "
        "request)");
  }
  if (!Approved(*mine)) {
    return base::Errorf(
        "join request {} is not approved yet: approve it on a device of the account (torvelin "
        "remote join approve {})",
        mine->RequestID, mine->RequestID);
  }
  // Dereferencing Approval depends on the Approved check above, which has ruled out an absent or
  // empty value.
  TV_ASSIGN_OR_RETURN_ERR(identity::JoinedAccount joined,
                          identity::DecodeJoinedAccount(*mine->Approval));
  // Opened on the same identity root as the installation and lent to it by address, so it must
  // outlive the call below.
  securityepoch::Coordinator coordinator(d.IdentityRoot);
  // The expected account and device come from this device's own plug-in status, not from the
  // approval, and are handed over beside the decoded state. That state is moved in, so joined must
  // not be read afterwards.
  auto head = identity::InstallJoinedAccount(ctx, {.IdentityRoot = d.IdentityRoot,
                                                   .Coordinator = &coordinator,
                                                   .Identity = &d.Identity,
                                                   .DeviceID = d.Status.DeviceID,
                                                   .AccountID = d.Status.AccountID,
                                                   .Joined = std::move(joined),
                                                   .Clock = nullptr});
  if (!head) {
    // This command does not call HasChain first; the installation itself detects an existing
    // chain. That case gets its own message so the user knows the chain on disk was kept.
    if (base::Is(head.error(), identity::ErrChainAlreadyInitialized)) {
      return base::Errorf(
          "this device already holds another trust chain; it was left as it is and the "
          "account's was not installed");
    }
    return base::Errorf("install the account's trust chain: {}", base::W(head.error()));
  }
  // The roster's device list may be absent, which is counted as 0 instead of being dereferenced.
  const size_t devices =
      head->Manifest.Manifest.Devices ? head->Manifest.Manifest.Devices->size() : 0;
  inv.Out << "Joined account " << d.Status.AccountID << " as device " << d.Status.DeviceID << " ("
          << devices << " devices in the account roster).\n"
          << "Restart the daemon so that it syncs under the account:\n"
          << "  torvelin daemon restart\n";
  return {};
}

const base::Error ErrRecoverNotInteractive =
    base::NewError("recovery with the phrase requires an interactive local terminal");

// Works in two steps: publish the recovery, then send a join request. The local chain is not
// written here; RunJoinFinish does that after approval. A run that stopped between the steps can
// be repeated, because an account already recovered by this device skips the publishing and goes
// on to the join request.
base::Error RunRecover(Invocation& inv) {
  // Redirected input or output is refused before anything is read.
  if (&inv.In != &std::cin || &inv.Out != &std::cout || ::isatty(STDIN_FILENO) != 1 ||
      ::isatty(STDOUT_FILENO) != 1) {
    // The stream comparison catches an Invocation given other streams while the process still has
    // a terminal; the isatty calls catch redirection by the shell, where the streams are still
    // std::cin and std::cout.
    return ErrRecoverNotInteractive;
  }
  // The terminal is written through its file descriptor from here on, bypassing the buffer of
  // std::cout. Without the flush, earlier output could appear after the prompts.
  std::cout.flush();
  const base::Context ctx = base::Background();
  TV_ASSIGN_OR_RETURN_ERR(Device d, LoadDevice(ctx));
  const std::string& account = d.Status.AccountID;
  if (d.HasChain()) {
    return base::Errorf(
        "this device already holds the trust chain of account {}: it has nothing to recover",
        account);
  }
  // The account's chain is fetched and decoded before the phrase is asked for, so a stopped daemon
  // or an unreachable relay ends the command before the user types a secret.
  daemon::Request chain_req;
  chain_req.Command = "remote-account-chain";
  TV_ASSIGN_OR_RETURN_ERR(base::JsonValue chain_json, AskDaemon(d.Sock, chain_req));
  TV_ASSIGN_OR_RETURN_ERR(std::string chain_text, base::EncodeJson(chain_json));
  TV_ASSIGN_OR_RETURN_ERR(
      identity::RelayAccountChain chain,
      identity::DecodeRelayAccountChain(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(chain_text.data()), chain_text.size())));

  HiddenTTY tty(STDIN_FILENO, STDOUT_FILENO);
  // Including the account makes the user confirm the particular account: for an account acct-7 the
  // text is RECOVER ACCOUNT acct-7.
  const std::string expected = "RECOVER ACCOUNT " + account;
  TV_TRY_ERR(tty.Write(
      PairedIdentityLines("Recover this paired device as a member of its account:", account,
                          d.Status.DeviceID, d.Identity) +
      "The account's recovery phrase makes this device an authority of the account again; "
      "its earlier keys leave the account roster.\nType exactly " +
      base::Quote(expected) + " to continue. Input is hidden.\n"));
  // The confirmation must precede the phrase prompt, so that a refusal here ends the command with
  // no phrase read and nothing sent.
  TV_TRY_ERR(ConfirmTyped(ctx, tty, expected, "nothing was changed"));
  auto read = tty.ReadHidden(ctx, "24-word recovery phrase: ", kMaxTypedBytes);
  if (!read) return base::NewError("read recovery phrase: interactive input unavailable");
  // A reference to the buffer that read owns, so no second copy of the phrase is made here and the
  // Clear below acts on the one that was typed into.
  SecretBuffer& phrase = **read;
  // The phrase is lent as bytes for this call only. The chain is moved in and must not be used
  // afterwards.
  auto recovery = identity::BuildAccountRecovery({.RecoveryPhrase = phrase.Bytes(),
                                                  .AccountID = account,
                                                  .UserID = d.Status.UserID,
                                                  .DeviceID = d.Status.DeviceID,
                                                  .Identity = &d.Identity,
                                                  .Chain = std::move(chain),
                                                  .Now = nullptr});
  // Cleared before the result is looked at, so each return below, on failure as on success,
  // happens with the phrase already wiped. Keep it directly after the call.
  phrase.Clear();
  if (!recovery) {
    if (base::Is(recovery.error(), identity::ErrRecoveryPhraseMismatch)) {
      return base::Errorf(
          "this recovery phrase is not the one of account {} (it derives another recovery "
          "root); nothing was changed",
          account);
    }
    // Being recovered already is not a failure: there is nothing to publish, and control falls
    // through to the join request, which this device still needs.
    if (!base::Is(recovery.error(), identity::ErrAlreadyRecovered)) {
      return base::Errorf("recover account {}: {}; nothing was changed", account,
                          base::W(recovery.error()));
    }
  } else {
    // Only this branch may read recovery's value; in the already recovered case it holds an error.
    daemon::Request publish;
    publish.Command = "remote-recovery-publish";
    TV_ASSIGN_OR_RETURN_ERR(publish.PlanBlob,
                            identity::EncodeRecoveryPublication(recovery->Publication));
    auto published = AskDaemon(d.Sock, publish);
    // Unlike the refusals above, this message does not say that nothing was changed, because a
    // failed answer does not show whether the relay took the step.
    if (!published) {
      return base::Errorf("hand the recovery to the relay: {}", base::W(published.error()));
    }
  }
  TV_TRY_ERR(tty.Write("Account " + account + " recovered with its recovery phrase: device " +
                       d.Status.DeviceID + " is an authority of the account again.\n"));
  // Authority alone does not give this device the account's state, so the ordinary join path
  // follows. If this fails, the recovery published above stands, and running the command again
  // resumes from here.
  TV_ASSIGN_OR_RETURN_ERR(SentRequest sent, SendJoinRequest(d));
  return tty.Write("Join request " + sent.ID +
                   " sent so that a device of the account hands over the account's state.\n"
                   "On another device of the account, run:\n"
                   "  torvelin remote join approve " +
                   sent.ID +
                   "\n"
                   "Then, on this device:\n"
                   "  torvelin remote join finish\n");
}

}  // namespace

// The group join gets no handler of its own, only help text and four subcommands. The argument
// rules given here are what the handlers count on.
void AddRemoteJoinCommands(Command& remote) {
  Command& join = remote.Add("join", "Add this device to an account, or approve another device");
  join.Long =
      "Add a device to an account whose trust root already exists, through the relay.\n\n"
      "  On the new device (paired, its daemon running):\n"
      "    torvelin remote join request       ask to join; prints a request ID and a code\n"
      "  On a device of the account (an authority):\n"
      "    torvelin remote join list          the waiting requests and their codes\n"
      "    torvelin remote join approve ID    approve the request whose code you checked\n"
      "  On the new device again:\n"
      "    torvelin remote join finish        install the account's trust chain\n";
  join.Add("request", "Ask the account's devices to let this device join", ArgRule::None(),
           RunJoinRequest);
  join.Add("list", "List the join requests waiting at the relay", ArgRule::None(), RunJoinList);
  // The rule of exactly one argument is what lets RunJoinApprove read Args[0] without checking the
  // count.
  join.Add("approve <request-id>", "Approve a device's join request (an authority of the account)",
           ArgRule::Exactly(1), RunJoinApprove);
  join.Add("finish", "Install the account's trust chain once this device's request is approved",
           ArgRule::None(), RunJoinFinish);

  // Attached to remote and not to join, so it is called as torvelin remote recover, although it
  // ends by sending a join request. It takes no arguments: the phrase is read at the terminal and
  // so does not appear on the command line.
  Command& recover = remote.Add("recover",
                                "Make this device a member of its account again with the "
                                "account's recovery phrase",
                                ArgRule::None(), RunRecover);
  recover.Long =
      "Recover a device of an account whose local state was lost (a wiped or new\n"
      "installation, paired again as the same device).\n\n"
      "The account's 24-word recovery phrase and a typed confirmation are read only\n"
      "from a local, interactive terminal with echo disabled. The phrase derives the\n"
      "account's recovery root from the salt of the account's own trust anchor at the\n"
      "relay; it makes this device, with its current keys, an authority of the account\n"
      "again. Then another device of the account approves this device's join request\n"
      "(torvelin remote join approve ID) and this device installs the account's state\n"
      "(torvelin remote join finish).";
}

}  // namespace torvelin::cli
