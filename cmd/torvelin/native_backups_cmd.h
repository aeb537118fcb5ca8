#pragma once
// `backups list` and `restore-native`: the native snapshots of this machine, and a restore of one
// of them over the live agent folders, done by the running daemon when one answers and by the
// command itself otherwise.

#include <string>

#include "cmd/torvelin/adapter_builders.h"
#include "cmd/torvelin/command.h"
#include "internal/base/context.h"

namespace torvelin::cli {

struct NativeBackupsFlags {
  bool ListJSON = false;
  std::string Agent;
  std::string From;
  bool Yes = false;
  bool JSON = false;
  // The daemon's state directory (its control socket and PID lock) and the secret store the
  // adapters of a local restore are built with.
  std::string StateDir;
  std::string SecretsRoot;
};

// parent: the context the restore's signal context derives from. builders must outlive the
// program.
void AddNativeBackupCommands(Command& root, NativeBackupsFlags& flags,
                             const AdapterBuilders& builders,
                             base::Context parent = base::Background());

}  // namespace torvelin::cli
