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

extern char** environ;

namespace torvelin::cli {
namespace {

constexpr size_t kMaxTypedBytes = 512;
constexpr base::Duration kStatusTimeout = std::chrono::seconds(35);
constexpr base::Duration kActivationTimeout = std::chrono::seconds(5);
// The daemon's own bound on the relay call is 20 s.
constexpr base::Duration kAnchorTimeout = std::chrono::seconds(25);

const base::Error ErrNotInteractive =
    base::NewError("existing-account initialization requires an interactive local terminal");

// Typed secret bytes. Starts with room for 64 bytes (or the maximum when smaller); when it grows,
// the outgrown buffer is wiped, so no copy of the input is left behind. Wiped when it goes.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t max) : max_(max), cap_(std::min<size_t>(64, max)) {
    data_ = std::make_unique<uint8_t[]>(cap_);
  }
  ~SecretBuffer() { Clear(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  size_t Size() const { return size_; }
  bool Full() const { return size_ >= max_; }
  std::span<uint8_t> Bytes() { return {data_.get(), size_}; }
  void Push(uint8_t b) {
    if (size_ == cap_) {
      const size_t cap = std::min(max_, cap_ * 2);
      auto grown = std::make_unique<uint8_t[]>(cap);
      std::memcpy(grown.get(), data_.get(), size_);
      crypto::Wipe({data_.get(), cap_});
      data_ = std::move(grown);
      cap_ = cap;
    }
    data_[size_++] = b;
  }
  void Pop() {
    if (size_ == 0) return;
    data_[--size_] = 0;
  }
  void Clear() {
    if (data_) crypto::Wipe({data_.get(), cap_});
    size_ = 0;
  }

 private:
  size_t max_;
  size_t cap_;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

const base::Error ErrInputTooLong = base::NewError("input exceeds maximum length");
const base::Error ErrTerminalUnavailable = base::NewError("terminal unavailable");

// The local terminal the command talks to: its input and output descriptors.
class ExistingGenesisTTY {
 public:
  ExistingGenesisTTY(int in, int out) : in_(in), out_(out) {}

  // Switches to raw mode, writes prompt and reads bytes up to a line end: Ctrl+C or Ctrl+D cancels,
  // backspace or delete removes (and wipes) the last byte, more than max bytes fails. The mode
  // comes back and a line feed is written on every way out; a failure leaves no typed byte.
  base::Result<std::unique_ptr<SecretBuffer>> ReadHidden(const base::Context& ctx,
                                                         std::string_view prompt, size_t max) {
    if (in_ < 0 || out_ < 0 || max == 0) return std::unexpected(ErrTerminalUnavailable);
    if (ctx.Done()) return std::unexpected(ctx.Err());
    auto out = std::make_unique<SecretBuffer>(max);
    base::Error err;
    {
      // Raw mode comes before the prompt shows: a key pressed once the prompt is there is never
      // echoed nor taken by the line discipline (Ctrl+C as a signal, a half line held back).
      platform::TerminalModeGuard raw(in_, platform::TerminalMode::kRaw);
      if (raw.Err()) return std::unexpected(raw.Err());
      err = Write(prompt);
      if (!err) err = ReadLine(ctx, *out);
    }
    (void)Write("\n");
    if (err) return std::unexpected(err);  // out goes, wiped
    return out;
  }

  base::Error Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(out_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("write", "/dev/tty", errno);
      text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  base::Error ReadLine(const base::Context& ctx, SecretBuffer& out) {
    crypto::SecretArray<1> byte;
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      const ssize_t n = ::read(in_, byte.data(), 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", "/dev/tty", errno);
      if (n == 0) return base::ErrCanceled;  // the terminal went away
      const uint8_t b = byte[0];
      byte[0] = 0;
      switch (b) {
        case 3:
        case 4:
          return base::ErrCanceled;
        case 8:
        case 127:
          out.Pop();
          break;
        case 10:
        case 13:
          return {};
        default:
          if (out.Full()) return ErrInputTooLong;
          out.Push(b);
      }
    }
  }

  int in_;
  int out_;
};

// The device keys are made by the daemon's first run.
const base::Error ErrNoDeviceKeys = base::NewError(
    "this device has no device keys yet: start the daemon once (torvelin daemon start), which "
    "makes them, then run this command again; no identity state was written");

// An account has one trust root, made once: a device that finds the relay already holding the
// account's trust anchor joins that chain instead, and nothing here is written. The relay is
// reached through the running daemon's plug-in connection, so without it nothing is decided.
base::Error RefuseWhenRelayHoldsAnchor(const std::string& sock, const std::string& account) {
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
  if (found == nullptr || !found->IsBool()) {
    return base::NewError(
        "ask the relay for the account's trust root: malformed answer; no identity state was "
        "written");
  }
  if (!found->AsBool()) return {};
  return base::Errorf(
      "account {} already has a trust root at the relay, made by another device; a second one is "
      "never made: this device has to join the account's existing trust chain instead; no "
      "identity state was written",
      account);
}

struct GenesisCommand {
  plugin::oneshot::ExistingGenesisStatus Status;
  keys::DeviceIdentity Identity;
  const identity::ExistingAccountGenesisInstaller* Installer = nullptr;
  std::function<base::Error()> RequestActivation;  // may be empty
};

base::Error RunExistingAccountGenesis(const base::Context& ctx, ExistingGenesisTTY& tty,
                                      GenesisCommand& g) {
  if (g.Installer == nullptr || !plugin::oneshot::ValidExistingGenesisStatus(g.Status)) {
    return base::NewError("existing-account initialization is unavailable");
  }
  const std::string expected = "INITIALIZE ACCOUNT " + g.Status.AccountID;
  TV_TRY_ERR(tty.Write(
      "Existing paired cloud identity:\n  Account: " + g.Status.AccountID +
      "\n  Device:  " + g.Status.DeviceID +
      "\n  Local signing fingerprint (SHA-256): " + base::HexEncode(g.Identity.SigningKeyID) +
      "\n  Local wrap fingerprint (SHA-256):    " + base::HexEncode(g.Identity.WrapKeyID) +
      "\nWARNING: This recovery phrase will become the account trust root for the exact paired "
      "identity above.\nType exactly " +
      base::Quote(expected) + " to continue. Input is hidden.\n"));

  {
    auto typed = tty.ReadHidden(ctx, "Confirmation: ", kMaxTypedBytes);
    if (!typed) return base::NewError("read typed confirmation: interactive input unavailable");
    const std::span<const uint8_t> want(reinterpret_cast<const uint8_t*>(expected.data()),
                                        expected.size());
    // ConstantTimeEqual looks at every byte of equal-length inputs before it answers.
    if ((*typed)->Size() != want.size() || !base::ConstantTimeEqual((*typed)->Bytes(), want)) {
      return base::NewError("typed confirmation did not match; no identity state was written");
    }
  }

  auto read = tty.ReadHidden(ctx, "24-word recovery phrase: ", kMaxTypedBytes);
  if (!read) return base::NewError("read recovery phrase: interactive input unavailable");
  SecretBuffer& phrase = **read;
  identity::ExistingAccountGenesisInput input;
  input.ServiceOrigin = g.Status.APIBaseURL;
  input.AccountID = g.Status.AccountID;
  input.UserID = g.Status.UserID;
  input.DeviceID = g.Status.DeviceID;
  input.Confirmed = true;
  input.RecoveryPhrase = phrase.Bytes();
  input.Identity = std::move(g.Identity);
  auto genesis = identity::BuildExistingAccountGenesis(std::move(input));
  phrase.Clear();
  if (!genesis) {
    return base::Errorf("construct existing-account trust root: {}", base::W(genesis.error()));
  }
  if (auto installed = g.Installer->Install(ctx, *genesis); !installed) {
    return base::Errorf("install existing-account trust root: {}", base::W(installed.error()));
  }
  TV_TRY_ERR(tty.Write("Existing-account trust root installed successfully.\n"));
  if (!g.RequestActivation) {
    return tty.Write("Generation activation will begin on the next daemon start.\n");
  }
  if (g.RequestActivation()) {
    return tty.Write(
        "Generation activation is pending; start or restart the daemon to continue it.\n");
  }
  return tty.Write("Generation activation requested from the running daemon.\n");
}

base::Error RunRemoteInitializeExistingAccount(Invocation& inv) {
  // Redirected input or output is refused before anything is read.
  if (&inv.In != &std::cin || &inv.Out != &std::cout || ::isatty(STDIN_FILENO) != 1 ||
      ::isatty(STDOUT_FILENO) != 1) {
    return ErrNotInteractive;
  }
  std::cout.flush();
  ExistingGenesisTTY tty(STDIN_FILENO, STDOUT_FILENO);
  TV_ASSIGN_OR_RETURN_ERR(RemoteRuntimeConfig rc, LoadRemoteRuntimeConfig());
  const base::Context ctx = base::Background();
  TV_ASSIGN_OR_RETURN_ERR(plugin::oneshot::ExistingGenesisStatus status,
                          AuthenticatedPluginIdentity(ctx, rc));
  keys::DeviceIdentityStore device{keys::NewAtomicSecretsStore(secrets::Store(rc.SecretsRoot))};
  auto identity = device.LoadExisting();
  if (!identity) {
    if (base::Is(identity.error(), base::ErrNotExist)) return ErrNoDeviceKeys;
    return base::Errorf("load existing local device identity: {}", base::W(identity.error()));
  }
  const std::string sock = ControlSocketIn(rc.StateDir);
  TV_TRY_ERR(RefuseWhenRelayHoldsAnchor(sock, status.AccountID));
  const std::string identity_root =
      base::filepath::Join({rc.StateDir, std::string(daemon::kIdentityDirName)});
  securityepoch::Coordinator coordinator(identity_root);
  identity::ExistingAccountGenesisInstaller installer;
  installer.IdentityRoot = identity_root;
  installer.Coordinator = &coordinator;
  GenesisCommand g{.Status = std::move(status),
                   .Identity = std::move(*identity),
                   .Installer = &installer,
                   .RequestActivation = [sock]() -> base::Error {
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
  if (auto pinned = store.VerifyCurrent(exe, *verified, plugin::compiledtrust::TrustPolicy(trust));
      !pinned) {
    return std::unexpected(
        base::Errorf("authorize configured remote plugin: {}", base::W(pinned.error())));
  }
  auto [run_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), kStatusTimeout);
  auto command = remote::assembly::PrepareRemotePluginLaunch(
      run_ctx, exe, {"--status"}, base::HexEncode(verified->Manifest.BinarySHA256));
  if (!command || *command == nullptr) {
    cancel();
    return std::unexpected(base::NewError("prepare authenticated plugin status failed"));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  daemon::RemotePluginRun run = daemon::RunRemoteCommandBounded(
      run_ctx, [&](const daemon::PluginStdio& io) { return (*command)->StartWith(io); }, "", env);
  command->reset();  // the launch's held descriptors go with it
  cancel();
  crypto::ScopedWipe wipe_output(run.Output);
  if (run.Err) return std::unexpected(base::NewError("authenticated plugin status failed"));
  return plugin::oneshot::ParseExistingGenesisStatus(run.Output);
}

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
