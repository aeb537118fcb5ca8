/*
 * Implements the `remote` command group, which verifies a signed transport plugin, records it in
 * the daemon's settings and reports on it. Install and verify both go through
 * PreflightRemotePlugin; install then pins the release in the trust store and, last, writes the
 * settings. The commands that change settings edit the daemon's config file and leave it to the
 * user to reload the daemon, so a change here does not itself start or stop the plugin. Status
 * reads the same file and adds the running daemon's view of the link when one answers. Transition
 * submit changes no settings: it reads a plan file under strict limits and hands the bytes to the
 * daemon over its control socket.
 */
#include "cmd/torvelin/remote_cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "cmd/torvelin/state_dir.h"
#include "cmd/torvelin/status_cmd.h"
#include "internal/base/encoding.h"
#include "internal/base/file_util.h"
#include "internal/base/json_record.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/daemon/remote_stack.h"
#include "internal/platform/unique_fd.h"
#include "internal/plugin/compiledtrust/compiled_trust.h"
#include "internal/plugin/remotemanifest/verify.h"
#include "internal/plugin/secureexec/secureexec.h"
#include "internal/plugin/truststate/store.h"

namespace torvelin::cli {
namespace {

using plugin::remotemanifest::VerifiedRemotePlugin;

// The longest RunTransitionSubmit waits on the control socket; past it the command fails with the
// submit error instead of hanging.
constexpr base::Duration kTransitionSubmitTimeout = std::chrono::seconds(70);
// Capabilities the manifest must list before a plugin is installed or reported as verified; a good
// signature alone is not enough. The order here is the order in which missing ones are named in
// the error.
constexpr std::string_view kRequiredCapabilities[] = {"inbound_ack_v2", "pair_stdin_v1",
                                                      "trust_protocol_v1"};

// What verify --json prints, keys in this order.
struct VerificationEvidence {
  // Nothing sets this to false: a failed verification returns an error before any evidence is
  // built, so JSON output always means success.
  bool Verified = true;
  std::string Executable;
  std::string ManifestPath;
  std::string PluginID;
  std::string PluginVersion;
  std::string BinarySHA256;
  std::string PublisherKeySHA256;
  uint16_t ManifestVersion = 0;
  uint64_t ReleaseSequence = 0;
  uint64_t RollbackFloor = 0;
  std::string ManifestSHA256;
  std::string InventorySHA256;
  std::vector<std::string> Capabilities;
  uint16_t ProtocolMin = 0;
  uint16_t ProtocolMax = 0;

  // Maps JSON keys to members for base::EncodeJson. The tuple's order is the output order, so
  // moving an entry changes what scripts that compare the text will see. The fields marked
  // kOmitEmpty are those that a manifest may leave without a value.
  static constexpr auto Fields() {
    using base::Field;
    using base::kOmitEmpty;
    using R = VerificationEvidence;
    return std::tuple{Field("verified", &R::Verified),
                      Field("executable", &R::Executable),
                      Field("manifestPath", &R::ManifestPath),
                      Field("pluginId", &R::PluginID),
                      Field("pluginVersion", &R::PluginVersion),
                      Field("binarySha256", &R::BinarySHA256),
                      Field("publisherKeySha256", &R::PublisherKeySHA256),
                      Field("manifestVersion", &R::ManifestVersion),
                      Field("releaseSequence", &R::ReleaseSequence, kOmitEmpty),
                      Field("rollbackFloor", &R::RollbackFloor, kOmitEmpty),
                      Field("manifestSha256", &R::ManifestSHA256),
                      Field("inventorySha256", &R::InventorySHA256, kOmitEmpty),
                      Field("capabilities", &R::Capabilities),
                      Field("protocolMin", &R::ProtocolMin),
                      Field("protocolMax", &R::ProtocolMax)};
  }
};

// Ties the verified manifest to the exact path it was checked at, so later steps use this path and
// not the user's argument.
struct Preflighted {
  std::string Executable;  // absolute and clean
  VerifiedRemotePlugin Plugin;
};

// Checks the signature first and the capabilities second, because the capability list can be
// relied on only once the manifest that carries it has been verified. It changes no settings and
// no trust state, which lets verify share it with install.
base::Result<Preflighted> PreflightRemotePlugin(const std::string& path) {
  auto abs = base::filepath::Abs(path);
  if (!abs) {
    return std::unexpected(base::Errorf("resolve executable path: {}", base::W(abs.error())));
  }
  // The same string goes to verification, the layout check, the pin and the settings. A relative
  // path would depend on the directory the command was run from, which the daemon need not share.
  const std::string exe = base::filepath::Clean(*abs);
  auto verified =
      plugin::compiledtrust::VerifyWithCompiledTrust(exe, plugin::compiledtrust::ProgramTrust());
  if (!verified) {
    return std::unexpected(
        base::Errorf("verify signed remote plugin: {}", base::W(verified.error())));
  }
  // Gathers every missing capability before failing, so the user sees them all at once. A plugin
  // with only pair_stdin_v1 is refused with "inbound_ack_v2, trust_protocol_v1".
  std::vector<std::string> missing;
  for (std::string_view cap : kRequiredCapabilities) {
    if (!verified->Manifest.HasCapability(cap)) missing.emplace_back(cap);
  }
  if (!missing.empty()) {
    return std::unexpected(
        base::Errorf("remote plugin lacks required capabilities: {}", fmt::join(missing, ", ")));
  }
  return Preflighted{exe, std::move(*verified)};
}

// Reads a plain decimal number and accepts nothing else. std::from_chars takes no sign or leading
// space for an unsigned value and reports overflow, so "-1" and "18446744073709551616" fail
// through ec. "12x" parses as 12 but leaves ptr before end, and "0x10" stops after the 0, so both
// are refused too.
base::Result<uint64_t> ParseUint64Flag(const std::string& name, const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::unexpected(
        base::Errorf("invalid argument {} for \"--{}\" flag: want an unsigned "
                     "64-bit number",
                     base::Quote(text), name));
  }
  return v;
}

// The two numbers stay text until RemoteInstallBootstrap parses them, so a bad value gets the
// error of ParseUint64Flag. The default "0" parses cleanly when a flag is not given.
struct InstallFlags {
  std::string Sequence = "0";
  std::string RollbackFloor = "0";
  std::string InventorySHA256;
  bool AllowLegacyOverlap = false;
};

// Turns the flags into the trust values for Store::Accept. It touches no file, so a mistyped flag
// is reported before the plugin is even looked at.
base::Result<plugin::truststate::Bootstrap> RemoteInstallBootstrap(const InstallFlags& f) {
  plugin::truststate::Bootstrap b;
  b.LegacyMigration = f.AllowLegacyOverlap;
  TV_ASSIGN_OR_RETURN(b.Sequence, ParseUint64Flag("initial-sequence", f.Sequence));
  TV_ASSIGN_OR_RETURN(b.RollbackFloor, ParseUint64Flag("initial-rollback-floor", f.RollbackFloor));
  if (!f.InventorySHA256.empty()) {
    auto bytes = base::HexDecode(f.InventorySHA256);
    // Encoding the bytes again and comparing with the input enforces the lowercase form: "AB" in
    // the text would come back as "ab" and not match. The size test also guards the copy below,
    // which writes 32 bytes into the bootstrap's digest.
    if (!bytes || bytes->size() != 32 || base::HexEncode(*bytes) != f.InventorySHA256) {
      return std::unexpected(
          base::NewError("initial inventory SHA-256 must be exactly 64 lowercase hex characters"));
    }
    std::copy(bytes->begin(), bytes->end(), b.InventorySHA256.begin());
  }
  return b;
}

// Supplies the error prefixes for UpdateSettingsIn, so a failed load or write names the config
// file, whichever command made the change.
SettingsUpdateTexts ConfigTexts(const std::string& state_dir) {
  const std::string path = ConfigPathIn(state_dir);
  return {.Mkdir = "ensure state dir", .Load = "load " + path, .Write = "write " + path};
}

// The order matters: flags, preflight and layout are checked before anything is written, then the
// release is pinned, and the settings change comes last. A failure at any step before the last
// leaves the daemon's settings as they were.
base::Error RunRemoteInstall(Invocation& inv, const InstallFlags& flags) {
  TV_ASSIGN_OR_RETURN_ERR(plugin::truststate::Bootstrap bootstrap, RemoteInstallBootstrap(flags));
  auto pre = PreflightRemotePlugin(inv.Args[0]);
  if (!pre) return base::Errorf("remote plugin preflight failed: {}", base::W(pre.error()));
  const auto& m = pre->Plugin.Manifest;
  // Runs after the preflight because it compares the install location with the plugin ID and
  // version, and those must come from a verified manifest.
  if (base::Error err = plugin::secureexec::ValidateInstalledRemotePlugin(
          pre->Executable, m.PluginID, m.PluginVersion)) {
    return base::Errorf("remote plugin install layout rejected: {}", base::W(err));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string state_dir, DefaultStateDir());
  // The trust directory lies inside the state directory, so this comes before the store is used.
  // Mode 0700 keeps a newly created directory private to its owner.
  if (base::Error err = base::MkdirAll(state_dir, 0700)) {
    return base::Errorf("ensure state dir: {}", base::W(err));
  }
  // The pin comes first and stays when a later step fails: the settings name only a release the
  // trust state accepted.
  plugin::truststate::Store store(
      base::filepath::Join({state_dir, std::string(daemon::kRemoteTrustDirName)}));
  // Decides whether this release may be used, given the compiled trust policy and the bootstrap
  // values from the flags. On an error the function returns before the settings can name the
  // refused executable.
  auto checkpoint = store.Accept(
      pre->Executable, pre->Plugin,
      plugin::compiledtrust::TrustPolicy(plugin::compiledtrust::ProgramTrust()), bootstrap);
  if (!checkpoint) {
    return base::Errorf("authorize remote plugin release: {}", base::W(checkpoint.error()));
  }
  // Filled inside the update callback, the only place where the loaded settings are at hand, and
  // printed after the write has succeeded.
  std::string mode;
  TV_TRY_ERR(UpdateSettingsIn(
      state_dir,
      [&](daemon::Config& c) {
        c.Remote.Executable = pre->Executable;
        c.Remote.Enabled = true;
        // Keeps a cadence the user chose earlier: with "manual" in the settings an install leaves
        // it at "manual", and only an empty mode becomes "scheduled".
        if (c.Remote.SyncMode.empty()) c.Remote.SyncMode = "scheduled";
        mode = c.Remote.SyncMode;
      },
      ConfigTexts(state_dir)));
  inv.Out << "Remote plugin installed: " << pre->Executable << "\n";
  // Sequence and rollback floor are printed for a version 2 manifest only; any other version
  // accepted here is reported as legacy overlap.
  if (checkpoint->ManifestVersion == 2) {
    inv.Out << "Accepted release: " << checkpoint->PluginVersion << " (sequence "
            << checkpoint->Sequence << ", rollback floor " << checkpoint->RollbackFloor << ")\n";
  } else {
    inv.Out << "Accepted release: " << checkpoint->PluginVersion
            << " (legacy overlap; upgrade to manifest v2 before retirement)\n";
  }
  inv.Out << "Sync mode: " << mode << "\n"
          << "Restart or reload the daemon to start the plugin:\n"
          << "  torvelin daemon reload\n";
  return {};
}

// Runs the preflight alone. It neither checks the install layout nor consults the pinned releases,
// so a plugin that passes here can still be refused by install.
base::Error RunRemoteVerify(Invocation& inv, bool json) {
  auto pre = PreflightRemotePlugin(inv.Args[0]);
  if (!pre) return base::Errorf("remote plugin preflight failed: {}", base::W(pre.error()));
  const VerifiedRemotePlugin& v = pre->Plugin;
  VerificationEvidence e;
  e.Executable = pre->Executable;
  e.ManifestPath = pre->Executable + std::string(plugin::remotemanifest::kManifestSuffix);
  e.PluginID = v.Manifest.PluginID;
  e.PluginVersion = v.Manifest.PluginVersion;
  e.BinarySHA256 = base::HexEncode(v.Manifest.BinarySHA256);
  e.PublisherKeySHA256 = base::HexEncode(v.PublisherKeySHA256);
  e.ManifestVersion = v.Manifest.Version;
  e.ReleaseSequence = v.Manifest.Sequence;
  e.RollbackFloor = v.Manifest.RollbackFloor;
  e.ManifestSHA256 = base::HexEncode(v.ManifestSHA256);
  // A zero digest means the verified plugin has no inventory digest to show. The string then stays
  // empty, and the JSON omits the key instead of printing 64 zeros.
  if (!plugin::remotemanifest::IsZero(v.InventorySHA256)) {
    e.InventorySHA256 = base::HexEncode(v.InventorySHA256);
  }
  e.Capabilities = v.Manifest.Capabilities;
  e.ProtocolMin = v.Manifest.ProtocolMin;
  e.ProtocolMax = v.Manifest.ProtocolMax;
  // Prints the JSON text and a newline and returns at once, so no human-readable line mixes into
  // output that a script parses.
  if (json) {
    TV_ASSIGN_OR_RETURN_ERR(std::string text, base::EncodeJson(e));
    inv.Out << text << "\n";
    return {};
  }
  inv.Out << "Remote plugin verification: OK\n"
          << "Executable: " << e.Executable << "\n"
          << "Manifest: " << e.ManifestPath << "\n"
          << "Plugin: " << e.PluginID << " " << e.PluginVersion << "\n"
          << "Binary SHA-256: " << e.BinarySHA256 << "\n"
          << "Publisher key SHA-256: " << e.PublisherKeySHA256 << "\n"
          << "Manifest SHA-256: " << e.ManifestSHA256 << "\n";
  if (e.ManifestVersion == 2) {
    inv.Out << "Release sequence: " << e.ReleaseSequence << " (rollback floor " << e.RollbackFloor
            << ")\n"
            << "Inventory SHA-256: " << e.InventorySHA256 << "\n";
  }
  inv.Out << "Capabilities: " << fmt::format("{}", fmt::join(e.Capabilities, ",")) << "\n"
          << "Protocol: " << e.ProtocolMin << "-" << e.ProtocolMax << "\n";
  return {};
}

// Resets the whole remote section, so the sync mode, the interval and the enabled flag go along
// with the path. The trust directory is not touched, so releases pinned by earlier installs stay
// recorded. Use disable to keep the settings.
base::Error RunRemoteUninstall(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string state_dir, DefaultStateDir());
  TV_TRY_ERR(UpdateSettingsIn(
      state_dir, [](daemon::Config& c) { c.Remote = daemon::RemoteConfig{}; },
      ConfigTexts(state_dir)));
  inv.Out << "Remote plugin uninstalled.\n"
          << "Note: canonical store + pairing state are untouched.\n"
          << "Restart or reload the daemon:\n"
          << "  torvelin daemon reload\n";
  return {};
}

// Shows the effective values, with defaults filled in, not the raw contents of the file. Nothing
// is written, and no daemon is needed.
base::Error RunRemoteStatus(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string path, DaemonConfigPath());
  TV_ASSIGN_OR_RETURN_ERR(daemon::Config cfg, daemon::LoadConfig(path));
  const daemon::RemoteConfig& r = cfg.Remote;
  // Enabled is optional: a configured executable with no explicit value counts as enabled, while
  // without an executable the result is false whatever the flag says.
  const bool enabled = !r.Executable.empty() && r.Enabled.value_or(true);
  // An unset, zero or negative interval is shown as 15 minutes; a positive one is shown as it is.
  const base::Duration cadence =
      r.ScheduledInterval >= base::Duration(1) ? r.ScheduledInterval : std::chrono::minutes(15);
  inv.Out << "=== Remote plugin configuration ===\n"
          << "Executable:        " << (r.Executable.empty() ? "(not configured)" : r.Executable)
          << "\n"
          << "Enabled:           " << (enabled ? "true" : "false") << "\n"
          << "Sync mode:         " << (r.SyncMode.empty() ? "scheduled" : r.SyncMode) << "\n"
          << "Scheduled cadence: " << base::FormatDuration(cadence) << "\n"
          << "\n"
          << "=== Remote link ===\n";
  // The running daemon's own record of the link; without one, what the settings say.
  std::optional<daemon::RemoteLinkStatus> link;
  // Failing to find the socket or to get an answer is not an error here. The link stays empty, and
  // the section below is rendered from the settings instead.
  if (auto sock = DaemonControlSocket()) {
    if (auto info = QueryDaemonStatus(*sock, false)) link = info->Remote;
  }
  RenderRemoteLinkStatus(inv.Out, link ? *link : RemoteLinkWithoutDaemon(r));
  return {};
}

// The mode is checked before the state directory is looked up, so a typo changes nothing. No
// installed plugin is required: a mode set beforehand is kept by a later install, which fills in
// only an empty one.
base::Error RunRemoteMode(Invocation& inv) {
  const std::string& mode = inv.Args[0];
  if (mode != "manual" && mode != "scheduled") {
    return base::Errorf("unknown mode {} (want manual|scheduled)", base::Quote(mode));
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string state_dir, DefaultStateDir());
  TV_TRY_ERR(UpdateSettingsIn(
      state_dir, [&](daemon::Config& c) { c.Remote.SyncMode = mode; }, ConfigTexts(state_dir)));
  inv.Out << "Sync mode set to " << base::Quote(mode) << ".\n"
          << "Reload the daemon:\n"
          << "  torvelin daemon reload\n";
  return {};
}

// Returned by both checks in SetRemoteEnabled, so the user reads the same message whether the
// plugin was missing from the start or vanished before the lock was taken.
const base::Error ErrNoRemotePlugin =
    base::NewError("no remote plugin configured; run `torvelin remote install <path>` first");

// Flips only the enabled flag and keeps path, mode and interval. It calls daemon::UpdateConfig
// directly, because its callback must be able to abort the change with an error.
base::Error SetRemoteEnabled(Invocation& inv, bool enabled) {
  TV_ASSIGN_OR_RETURN_ERR(std::string state_dir, DefaultStateDir());
  const std::string path = ConfigPathIn(state_dir);
  // Nothing installed: nothing is touched (not even the state directory or the lock file).
  TV_ASSIGN_OR_RETURN_ERR(daemon::Config current, daemon::LoadConfig(path));
  // This early check exists to avoid side effects; the check inside the callback below is the one
  // that decides.
  if (current.Remote.Executable.empty()) return ErrNoRemotePlugin;
  // Checked again under the lock of the change, so an uninstall in between is seen.
  bool configured = false;
  base::Error err = daemon::UpdateConfig(path, [&](daemon::Config& c) {
    if (c.Remote.Executable.empty()) return ErrNoRemotePlugin;
    configured = true;
    c.Remote.Enabled = enabled;
    return base::Error();
  });
  // The flag tells the failures apart. Once the callback has accepted the change, an error can
  // only come from saving it and gets the "write" prefix; an earlier one, such as
  // ErrNoRemotePlugin, is returned unchanged.
  if (err) return configured ? base::Errorf("write {}: {}", path, base::W(err)) : err;
  inv.Out << "Remote plugin " << (enabled ? "enabled" : "disabled") << ".\n"
          << "Reload the daemon:\n"
          << "  torvelin daemon reload\n";
  return {};
}

// Checks only the kind and size of the file locally and sends its bytes unparsed; whether the plan
// is acceptable is the daemon's decision. The plan is read before the socket is looked up, so an
// unusable file is reported even when no daemon is running.
base::Error RunTransitionSubmit(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::vector<uint8_t> plan, ReadSignedDeviceTransitionPlan(inv.Args[0]));
  TV_ASSIGN_OR_RETURN_ERR(std::string sock, DaemonControlSocket());
  daemon::Request req;
  req.Command = "device-transition-submit";
  req.PlanBlob = std::move(plan);
  auto answer = daemon::SendCommandWithTimeout(sock, kTransitionSubmitTimeout, req);
  if (!answer) {
    return base::Errorf("submit signed device transition to daemon: {}", base::W(answer.error()));
  }
  // A separate case from the one above: the daemon did answer, but refused the plan, and its own
  // reason is passed on.
  if (!answer->OK) return base::Errorf("device transition rejected: {}", answer->Error);
  inv.Out << "Signed device transition plan accepted.\n";
  return {};
}

}  // namespace

// Returns the raw bytes of the plan without looking into them. The limit is checked twice, once on
// the size fstat reports and once on what was actually read, since the file can grow in between.
base::Result<std::vector<uint8_t>> ReadSignedDeviceTransitionPlan(const std::string& path) {
  const base::Error not_regular = base::Errorf(
      "signed device transition plan must be a non-empty regular file no larger than {} bytes",
      kMaxSignedPlanBytes);
  // No link is followed and a FIFO does not block the open; fstat then decides on what was
  // opened, not on what the name shows.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Saved at once, because later calls may overwrite errno before the error is built.
  const int open_errno = errno;
  platform::UniqueFd fd(raw);
  if (!fd.Valid()) {
    // With O_NOFOLLOW, opening a symbolic link fails with ELOOP. It gets the same message as a
    // directory or a FIFO, since all of them break the regular-file rule.
    if (open_errno == ELOOP) return std::unexpected(not_regular);
    return std::unexpected(base::Errorf("open signed device transition plan: {}",
                                        base::W(base::PathError("open", path, open_errno))));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(base::Errorf("stat signed device transition plan: {}",
                                        base::W(base::PathError("stat", path, errno))));
  }
  // Both bounds are inclusive: 1 byte and exactly kMaxSignedPlanBytes pass, while an empty file or
  // one byte more is refused before any buffer is reserved.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxSignedPlanBytes) {
    return std::unexpected(not_regular);
  }
  std::vector<uint8_t> plan;
  plan.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  // The condition uses <= so that a file of exactly the limit gets one more read, which either
  // finds the end or brings in the excess. The buffer therefore never holds more than the limit
  // plus 65536 bytes, however fast the file grows.
  while (plan.size() <= static_cast<size_t>(kMaxSignedPlanBytes)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(base::Errorf("read signed device transition plan: {}",
                                          base::W(base::PathError("read", path, errno))));
    }
    if (n == 0) break;
    plan.insert(plan.end(), buf, buf + n);
  }
  // Reached with too many bytes only when the file grew after fstat. The plan is refused whole, as
  // a cut-off one would no longer be what was signed.
  if (plan.size() > static_cast<size_t>(kMaxSignedPlanBytes)) {
    return std::unexpected(
        base::Errorf("signed device transition plan exceeds {} bytes", kMaxSignedPlanBytes));
  }
  return plan;
}

// Builds the command tree under root. The argument rules given here are what allow the handlers to
// use inv.Args[0] without a check of their own.
void AddRemoteCommands(Command& root) {
  Command& remote = root.Add(
      "remote", "Manage the remote-transport plugin (Torvelin Cloud, self-hosted relay, BYO)");
  remote.Long =
      "Manage the remote-transport plugin (Torvelin Cloud, self-hosted relay, BYO).\n\n"
      "  install     verify a signed plugin, pin its release and enable it\n"
      "  verify      verify a plugin without changing anything\n"
      "  uninstall   disable and forget the plugin\n"
      "  status      show the configured plugin and the link to the relay\n"
      "  mode        manual | scheduled sync cadence\n"
      "  enable / disable  toggle the plugin, keeping its configured path\n"
      "  join        add this device to an account, or approve another device\n\n"
      "The Torvelin Cloud plugin ships separately as torvelin-cloud-plugin. A first install\n"
      "takes the release's out-of-band trust values (verify the inventory digest\n"
      "independently of the download):\n\n"
      "  torvelin remote install /opt/torvelin/remote-plugins/torvelin-cloud-plugin \\\n"
      "      --initial-sequence N --initial-rollback-floor N --initial-inventory-sha256 HEX\n\n"
      "On macOS a plugin release must sit in a root-owned, ACL-free, read-only, versioned tree\n"
      "under /Library/Application Support/Torvelin/RemotePlugins; user-owned, Homebrew,\n"
      "symbolic-link, mutable and unversioned paths are refused. No hosted Git service serves\n"
      "as runtime trust, and there is never a silent fall-back to another plugin path.";

  // The flag parser writes through raw pointers into this object after this function has returned.
  // The handler's captured copy of the shared_ptr keeps it alive until then, so a plain local
  // would leave the pointers dangling.
  auto install_flags = std::make_shared<InstallFlags>();
  Command& install = remote.Add(
      "install <path-to-remote-plugin-executable>",
      "Verify, configure, and enable a signed remote-transport plugin", ArgRule::Exactly(1),
      [install_flags](Invocation& inv) { return RunRemoteInstall(inv, *install_flags); });
  install.Flags().String("initial-sequence", &install_flags->Sequence,
                         "exact out-of-band sequence for the first v2 install");
  install.Flags().String("initial-rollback-floor", &install_flags->RollbackFloor,
                         "exact out-of-band rollback floor for the first v2 install");
  install.Flags().String("initial-inventory-sha256", &install_flags->InventorySHA256,
                         "exact out-of-band signed inventory SHA-256 for the first v2 install");
  install.Flags().Bool("allow-legacy-overlap", &install_flags->AllowLegacyOverlap,
                       "explicitly checkpoint the compiled exact v1 overlap artifact");

  // Shared for the same reason as install_flags: the flag's target must live as long as the
  // handler that reads it.
  auto json = std::make_shared<bool>(false);
  Command& verify = remote.Add("verify <path-to-remote-plugin-executable>",
                               "Verify a remote plugin without changing daemon configuration",
                               ArgRule::Exactly(1),
                               [json](Invocation& inv) { return RunRemoteVerify(inv, *json); });
  verify.Flags().Bool("json", json.get(), "emit deterministic JSON verification evidence");

  remote.Add("uninstall",
             "Disable and forget the remote plugin (leaves canonical store + pairing intact)",
             ArgRule::None(), RunRemoteUninstall);
  remote.Add("status", "Show the remote plugin's settings and the daemon's link to the relay",
             ArgRule::None(), RunRemoteStatus);
  remote.Add("mode <manual|scheduled>",
             "Switch sync cadence (manual fires only on explicit command; scheduled fires every "
             "interval)",
             ArgRule::Exactly(1), RunRemoteMode);
  remote.Add("enable", "Enable the configured remote plugin (no-op if not installed)",
             ArgRule::None(), [](Invocation& inv) { return SetRemoteEnabled(inv, true); });
  remote.Add("disable", "Disable the configured remote plugin without losing its install path",
             ArgRule::None(), [](Invocation& inv) { return SetRemoteEnabled(inv, false); });
  Command& transition =
      remote.Add("transition", "Manage signed device-access and namespace-rekey transitions");
  transition.Add("submit <signed-plan.json>",
                 "Authenticate, relay, and install an authorized device transition",
                 ArgRule::Exactly(1), RunTransitionSubmit);
  // These add their subcommands to the same parent, so they appear beside install and status in
  // the help.
  AddRemoteInitializeExistingAccount(remote);
  AddRemoteJoinCommands(remote);
}

}  // namespace torvelin::cli
