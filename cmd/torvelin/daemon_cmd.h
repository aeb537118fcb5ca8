#pragma once
// The `daemon` command group and its `serve` command: the background sync daemon in the
// foreground (a service manager or `daemon start` runs it detached).

#include <string>

#include "cmd/torvelin/command.h"
#include "internal/daemon/startup.h"

namespace torvelin::cli {

struct DaemonFlags {
  daemon::ServeFlags serve;
  std::string store_high_watermark_gb = "0";  // parsed into serve.StoreHighWatermarkGB
};

// The daemon's built-in adapters: those compiled into this program, in the fixed order, with the
// daemon's settings.
daemon::BuiltinAdapterFactory DaemonBuiltinAdapters();

// Attaches `daemon` to root. flags must outlive the program; their path fields hold the defaults.
void AddDaemonCommands(Command& root, DaemonFlags& flags);

}  // namespace torvelin::cli
