// remote initialize-existing-account: this device becomes the trust root of an account that
// already exists at the relay, from the account's 24-word recovery phrase. The account, user and
// device come only from the verified, pinned plug-in's own status; the confirmation and the
// phrase are read only from the local terminal, in raw mode with echo off; every buffer that held
// typed input is wiped.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "cmd/torvelin/entry.h"
#include "cmd/torvelin/hidden_tty.h"
#include "cmd/torvelin/remote_cmd.h"
#include "cmd/torvelin/state_dir.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/crypto/secret.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/daemon/remote_stack.h"
#include "internal/daemon/remote_web.h"
#include "internal/identity/genesis.h"
#include "internal/identity/genesis_installer.h"
#include "internal/keys/device_identity.h"
#include "internal/platform/terminal.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/oneshot/forms.h"
#include "internal/plugin/truststate/store.h"
#include "internal/remote/assembly/plugin_host_parts.h"
#include "internal/secrets/store.h"
#include "internal/securityepoch/coordinator.h"

// The process environment of the C library, declared at global scope because inside the namespace
// it would name a different variable. AuthenticatedPluginIdentity copies it for the plug-in's run.
extern char** environ;

namespace torvelin::cli {
namespace {

// One limit for preparing and running the plug-in's status together, as both use the same context.
constexpr base::Duration kStatusTimeout = std::chrono::seconds(35);
// Applies after the trust root is installed, so running out of time changes only the closing
// message, not the result.
constexpr base::Duration kActivationTimeout = std::chrono::seconds(5);
// The daemon's own bound on the relay call is 20 s.
constexpr base::Duration kAnchorTimeout = std::chrono::seconds(25);

const base::Error ErrNotInteractive =
    base::NewError("existing-account initialization requires an interactive local terminal");

// The device keys are made by the daemon's first run.
const base::Error ErrNoDeviceKeys = base::NewError(
    "this device has no device keys yet: start the daemon once (torvelin daemon start), which "
    "makes them, then run this command again; no identity state was written");

// An account has one trust root, made once: a device that finds the relay already holding the
// account's trust anchor joins that chain instead, and nothing here is written. The relay is
// reached through the running daemon's plug-in connection, so without it nothing is decided.
base::Error RefuseWhenRelayHoldsAnchor(const std::string& sock, const std::string& account) {
  // Success is returned only for a well-formed answer that says found is false. No connection, a
  // daemon error and a malformed answer all refuse, so not knowing is never taken as no anchor.
  // The account is used only in the error text; the request does not carry it.
  daemon::Request req;
  req.Command = "remote-trust-anchor";
  auto answer = daemon::SendCommandWithTimeout(sock, kAnchorTimeout, req);
  if (!answer) {
    return base::NewError(
        "the daemon is not running: start it (torvelin daemon start) so that this command can ask "
        "the relay whether the account already has a trust root; no identity state was written");
  }
  if (!answer->OK) {
    return base::Errorf(
        "ask the relay for the account's trust root: {}; no identity state was written",
        answer->Error);
  }
  const base::JsonValue* found = answer->Data.Find("found");
  // An absent or wrongly typed value must not count as false: an answer with the string "false" is
  // refused here instead of letting a second trust root be made.
  if (found == nullptr || !found->IsBool()) {
    return base::NewError(
        "ask the relay for the account's trust root: malformed answer; no identity state was "
        "written");
  }
  if (!found->AsBool()) return {};
  return base::Errorf(
      "account {} already has a trust root at the relay, made by another device; a second one is "
      "never made: this device joins the account's trust chain instead (torvelin remote join "
      "request, then approve it on a device of the account), or, when it was a device of the "
      "account before, recovers with the recovery phrase (torvelin remote recover); no identity "
      "state was written",
      account);
}

// All that RunExistingAccountGenesis needs besides the terminal, gathered beforehand so that it
// looks nothing up itself. One value serves one run, because Identity is moved out of it.
struct GenesisCommand {
  plugin::oneshot::ExistingGenesisStatus Status;
  keys::DeviceIdentity Identity;
  // Borrowed: the caller keeps the installer alive for the whole run. Null is refused before
  // anything is shown.
  const identity::ExistingAccountGenesisInstaller* Installer = nullptr;
  std::function<base::Error()> RequestActivation;  // may be empty
};

// The order is show the identity, take the confirmation, take the phrase, build, install, then ask
// for activation. Each step up to the install returns on failure, so nothing reaches the installer
// without a confirmed identity and a phrase that built a valid trust root.
base::Error RunExistingAccountGenesis(const base::Context& ctx, HiddenTTY& tty, GenesisCommand& g) {
  if (g.Installer == nullptr || !plugin::oneshot::ValidExistingGenesisStatus(g.Status)) {
    return base::NewError("existing-account initialization is unavailable");
  }
  // The text to type contains the account, so a confirmation for one account does not fit another:
  // for account a1 it is INITIALIZE ACCOUNT a1.
  const std::string expected = "INITIALIZE ACCOUNT " + g.Status.AccountID;
  TV_TRY_ERR(tty.Write(
      PairedIdentityLines("Existing paired cloud identity:", g.Status.AccountID, g.Status.DeviceID,
                          g.Identity) +
      "WARNING: This recovery phrase will become the account trust root for the exact paired "
      "identity above.\nType exactly " +
      base::Quote(expected) + " to continue. Input is hidden.\n"));

  // Comes before the phrase prompt, so a failed confirmation ends the command without the phrase
  // having been typed.
  TV_TRY_ERR(ConfirmTyped(ctx, tty, expected, "no identity state was written"));

  auto read = tty.ReadHidden(ctx, "24-word recovery phrase: ", kMaxTypedBytes);
  if (!read) return base::NewError("read recovery phrase: interactive input unavailable");
  // A reference into the buffer that read owns; read has to stay in scope until the phrase has
  // been cleared.
  SecretBuffer& phrase = **read;
  identity::ExistingAccountGenesisInput input;
  input.ServiceOrigin = g.Status.APIBaseURL;
  input.AccountID = g.Status.AccountID;
  input.UserID = g.Status.UserID;
  input.DeviceID = g.Status.DeviceID;
  // Can be set without a further test, since a failed ConfirmTyped has already returned.
  input.Confirmed = true;
  input.RecoveryPhrase = phrase.Bytes();
  input.Identity = std::move(g.Identity);
  auto genesis = identity::BuildExistingAccountGenesis(std::move(input));
  // Cleared after the build, which works from these bytes, and before its result is examined, so
  // success and failure both pass through the wipe.
  phrase.Clear();
  if (!genesis) {
    return base::Errorf("construct existing-account trust root: {}", base::W(genesis.error()));
  }
  if (auto installed = g.Installer->Install(ctx, *genesis); !installed) {
    return base::Errorf("install existing-account trust root: {}", base::W(installed.error()));
  }
  // From here the trust root is installed. A failed activation request is therefore reported as
  // pending and not returned as an error, which would suggest that the install had failed; only a
  // failing write to the terminal still returns one.
  TV_TRY_ERR(tty.Write("Existing-account trust root installed successfully.\n"));
  if (!g.RequestActivation) {
    return tty.Write("Generation activation will begin on the next daemon start.\n");
  }
  // An error tests true, so this branch is the one where the request did not succeed.
  if (g.RequestActivation()) {
    return tty.Write(
        "Generation activation is pending; start or restart the daemon to continue it.\n");
  }
  return tty.Write("Generation activation requested from the running daemon.\n");
}

// Everything that can refuse without the user's input runs first: the terminal check, settings,
// plug-in status, device keys and the relay's answer. The phrase is asked for only when all of
// them have passed.
base::Error RunRemoteInitializeExistingAccount(Invocation& inv) {
  // Redirected input or output is refused before anything is read.
  if (&inv.In != &std::cin || &inv.Out != &std::cout || ::isatty(STDIN_FILENO) != 1 ||
      ::isatty(STDOUT_FILENO) != 1) {
    // The stream comparison also refuses a caller that supplies its own streams while descriptors
    // 0 and 1 are terminals.
    return ErrNotInteractive;
  }
  // HiddenTTY is given the descriptor itself, so text still buffered in cout has to go out first
  // or it could appear after the prompts.
  std::cout.flush();
  HiddenTTY tty(STDIN_FILENO, STDOUT_FILENO);
  TV_ASSIGN_OR_RETURN_ERR(RemoteRuntimeConfig rc, LoadRemoteRuntimeConfig());
  const base::Context ctx = base::Background();
  TV_ASSIGN_OR_RETURN_ERR(plugin::oneshot::ExistingGenesisStatus status,
                          AuthenticatedPluginIdentity(ctx, rc));
  keys::DeviceIdentityStore device{keys::NewAtomicSecretsStore(secrets::Store(rc.SecretsRoot))};
  auto identity = device.LoadExisting();
  if (!identity) {
    // Missing keys have a remedy that can be named, so they get their own text; other load
    // failures keep their cause.
    if (base::Is(identity.error(), base::ErrNotExist)) return ErrNoDeviceKeys;
    return base::Errorf("load existing local device identity: {}", base::W(identity.error()));
  }
  const std::string sock = ControlSocketIn(rc.StateDir);
  TV_TRY_ERR(RefuseWhenRelayHoldsAnchor(sock, status.AccountID));
  const std::string identity_root =
      base::filepath::Join({rc.StateDir, std::string(daemon::kIdentityDirName)});
  // The installer points to this coordinator and g points to the installer. Both are locals
  // declared before g, so they outlive the run, and both use the same identity root.
  securityepoch::Coordinator coordinator(identity_root);
  identity::ExistingAccountGenesisInstaller installer;
  installer.IdentityRoot = identity_root;
  installer.Coordinator = &coordinator;
  // status and identity are moved from here, so later code must not read them; the relay check
  // above has already used the account.
  GenesisCommand g{.Status = std::move(status),
                   .Identity = std::move(*identity),
                   .Installer = &installer,
                   .RequestActivation = [sock]() -> base::Error {
                     // The closure holds its own copy of the socket path. It gives an empty error
                     // only when the daemon answered and agreed; the daemon's reason is dropped
                     // because the caller tests only for success or failure.
                     daemon::Request req;
                     req.Command = "generation-activation-request";
                     auto answer = daemon::SendCommandWithTimeout(sock, kActivationTimeout, req);
                     if (!answer) return answer.error();
                     if (!answer->OK) {
                       return base::NewError("generation activation request rejected");
                     }
                     return {};
                   }};
  return RunExistingAccountGenesis(ctx, tty, g);
}

}  // namespace

// heading comes without a line break, and the last line ends with one, so callers can append text
// directly. Only the key identifiers are printed, in hex.
std::string PairedIdentityLines(std::string_view heading, const std::string& account,
                                const std::string& device, const keys::DeviceIdentity& id) {
  return std::string(heading) + "\n  Account: " + account + "\n  Device:  " + device +
         "\n  Local signing fingerprint (SHA-256): " + base::HexEncode(id.SigningKeyID) +
         "\n  Local wrap fingerprint (SHA-256):    " + base::HexEncode(id.WrapKeyID) + "\n";
}

// The state folder is settled in two steps: the default one locates config.json, and a state
// folder named in that file then replaces it. With /a as default and /b in /a/config.json, the
// settings come from /a while the socket, trust and identity folders are looked up under /b.
base::Result<RemoteRuntimeConfig> LoadRemoteRuntimeConfig() {
  RemoteRuntimeConfig rc;
  TV_ASSIGN_OR_RETURN(std::string state, DefaultStateDir());
  TV_ASSIGN_OR_RETURN(rc.StateDir, base::filepath::Abs(state));
  auto cfg = daemon::LoadConfig(ConfigPathIn(rc.StateDir));
  if (!cfg)
    return std::unexpected(base::Errorf("load daemon configuration: {}", base::W(cfg.error())));
  rc.Settings = std::move(*cfg);
  if (!rc.Settings.StateDir.empty()) {
    TV_ASSIGN_OR_RETURN(rc.StateDir, base::filepath::Abs(rc.Settings.StateDir));
  }
  // The home folder is looked up only when no secrets root is set, so a configured one works even
  // where the home folder cannot be found. For home /home/u the fallback is
  // /home/u/.torvelin/secrets.
  std::string secrets = rc.Settings.SecretsRoot;
  if (secrets.empty()) {
    TV_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
    secrets = base::filepath::Join({home, ".torvelin", "secrets"});
  }
  TV_ASSIGN_OR_RETURN(rc.SecretsRoot, base::filepath::Abs(secrets));
  rc.StateDir = base::filepath::Clean(rc.StateDir);
  rc.SecretsRoot = base::filepath::Clean(rc.SecretsRoot);
  return rc;
}

// The executable is not started until its signature has been verified and the pinned release has
// accepted it, so the identity returned never comes from a program that failed either check.
base::Result<plugin::oneshot::ExistingGenesisStatus> AuthenticatedPluginIdentity(
    const base::Context& ctx, const RemoteRuntimeConfig& rc) {
  const std::string exe = rc.Settings.Remote.Executable;
  if (exe.empty()) return std::unexpected(base::NewError("no signed remote plugin is configured"));
  const auto& trust = plugin::compiledtrust::ProgramTrust();
  auto verified = plugin::compiledtrust::VerifyWithCompiledTrust(exe, trust);
  if (!verified) {
    return std::unexpected(
        base::Errorf("verify configured remote plugin: {}", base::W(verified.error())));
  }
  plugin::truststate::Store store(
      base::filepath::Join({rc.StateDir, std::string(daemon::kRemoteTrustDirName)}));
  // A valid signature alone is not enough: the release must also agree with what this device has
  // pinned in its trust folder.
  if (auto pinned = store.VerifyCurrent(exe, *verified, plugin::compiledtrust::TrustPolicy(trust));
      !pinned) {
    return std::unexpected(
        base::Errorf("authorize configured remote plugin: {}", base::W(pinned.error())));
  }
  auto [run_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kStatusTimeout);
  // The digest from the verified manifest goes with the path, because a path alone could name a
  // different file by the time of the launch.
  auto command = remote::assembly::PrepareRemotePluginLaunch(
      run_ctx, exe, {"--status"}, base::HexEncode(verified->Manifest.BinarySHA256));
  // A failed preparation and a null launch are treated alike, and the timeout is cancelled on this
  // early return too.
  if (!command || *command == nullptr) {
    cancel();
    return std::unexpected(base::NewError("prepare authenticated plugin status failed"));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // The callback uses command by reference, so command may be reset only after this call has
  // returned its result.
  daemon::RemotePluginRun run = daemon::RunRemoteCommandBounded(
      run_ctx, [&](const daemon::PluginStdio& io) { return (*command)->StartWith(io); }, "", env);
  command->reset();  // the launch's held descriptors go with it
  cancel();
  // The output holds the account's identifiers. The wipe runs when the function is left, both
  // after a failed run and after the parsed result has been built.
  crypto::ScopedWipe wipe_output(run.Output);
  if (run.Err) return std::unexpected(base::NewError("authenticated plugin status failed"));
  return plugin::oneshot::ParseExistingGenesisStatus(run.Output);
}

// The command takes no arguments and registers no flags, so the phrase cannot end up in the
// shell's history or the process list.
void AddRemoteInitializeExistingAccount(Command& remote) {
  Command& c = remote.Add("initialize-existing-account",
                          "Create this paired account's explicit local recovery trust root",
                          ArgRule::None(), RunRemoteInitializeExistingAccount);
  c.Long =
      "Initialize an already-paired cloud account's explicit local trust root.\n\n"
      "The recovery phrase and typed confirmation are accepted only from a local,\n"
      "interactive terminal with echo disabled. Account, user, and device identity\n"
      "come only from the configured signed plugin's private authenticated status;\n"
      "this command has no identity or recovery flags and reads none from the\n"
      "environment.";
}

}  // namespace torvelin::cli
