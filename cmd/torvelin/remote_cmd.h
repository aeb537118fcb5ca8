#pragma once
// The remote command group: installs, verifies, configures and removes the remote-transport
// plug-in, submits signed device transitions to the running daemon, and creates an existing
// account's trust root on this device (remote_init_cmd.cpp). Every change of config.json goes
// through the settings file's locked read-modify-write (UpdateSettingsIn), so the daemon's own
// writes and every other key are kept.

#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/error.h"

namespace torvelin::cli {

inline constexpr int64_t kMaxSignedPlanBytes = 8388608;

void AddRemoteCommands(Command& root);

// The signed plan's bytes: a regular file (opened without following a link and without
// blocking on a FIFO) of 1 to 8 MiB; the texts of the transition submit command.
base::Result<std::vector<uint8_t>> ReadSignedDeviceTransitionPlan(const std::string& path);

// Adds "initialize-existing-account" below remote (remote_init_cmd.cpp).
void AddRemoteInitializeExistingAccount(Command& remote);

}  // namespace torvelin::cli
