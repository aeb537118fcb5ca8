#pragma once
// The remote command group: installs, verifies, configures and removes the remote-transport
// plug-in, submits signed device transitions to the running daemon, and creates an existing
// account's trust root on this device (remote_init_cmd.cpp). Every change of config.json goes
// through the settings file's locked read-modify-write (UpdateSettingsIn), so the daemon's own
// writes and every other key are kept.

#include <string>
#include <string_view>

#include "cmd/torvelin/command.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/config.h"
#include "internal/keys/device_identity.h"
#include "internal/plugin/oneshot/forms.h"

namespace torvelin::cli {

inline constexpr int64_t kMaxSignedPlanBytes = 8388608;

void AddRemoteCommands(Command& root);

// The signed plan's bytes: a regular file (opened without following a link and without
// blocking on a FIFO) of 1 to 8 MiB; the texts of the transition submit command.
base::Result<std::vector<uint8_t>> ReadSignedDeviceTransitionPlan(const std::string& path);

// Adds "initialize-existing-account" below remote (remote_init_cmd.cpp).
void AddRemoteInitializeExistingAccount(Command& remote);

// Adds the "join" group and "recover" below remote (remote_join_cmd.cpp).
void AddRemoteJoinCommands(Command& remote);

// Where this device's state and secrets are, and its daemon settings.
struct RemoteRuntimeConfig {
  std::string StateDir;     // absolute and clean
  std::string SecretsRoot;  // absolute and clean
  daemon::Config Settings;
};
base::Result<RemoteRuntimeConfig> LoadRemoteRuntimeConfig();

// The paired identity a terminal command shows before it asks for the phrase: the account, the
// device and this device's key fingerprints, one indented line each after heading
// (remote_init_cmd.cpp).
std::string PairedIdentityLines(std::string_view heading, const std::string& account,
                                const std::string& device, const keys::DeviceIdentity& id);

// The account, user and device identifiers and the relay's address from the configured plug-in's
// own status, after the compiled trust and the pinned release accepted it. The texts of the run
// carry no cause and no output.
base::Result<plugin::oneshot::ExistingGenesisStatus> AuthenticatedPluginIdentity(
    const base::Context& ctx, const RemoteRuntimeConfig& rc);

}  // namespace torvelin::cli
