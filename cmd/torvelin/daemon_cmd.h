#pragma once
// The `daemon` command group and its `serve` command: the background sync daemon in the
// foreground (a service manager or `daemon start` runs it detached).

#include <functional>
#include <ostream>
#include <string>

#include "cmd/torvelin/command.h"
#include "internal/daemon/startup.h"

namespace torvelin::cli {

struct DaemonFlags {
  daemon::ServeFlags Serve;
  std::string StoreHighWatermarkGb = "0";  // parsed into serve.StoreHighWatermarkGB
  bool Tray = true;     // install: the tray's autostart entry too
  bool Follow = false;  // logs: stream new lines
};

// The daemon's built-in adapters: those compiled into this program, in the fixed order, with the
// daemon's settings.
daemon::BuiltinAdapterFactory DaemonBuiltinAdapters();

// Attaches `daemon` to root. flags must outlive the program; their path fields hold the defaults.
void AddDaemonCommands(Command& root, DaemonFlags& flags);

// The options that `start`, `serve` and `install` share (one storage place each).
void AddServeOptions(FlagSet& f, DaemonFlags& flags);

// Makes the directory to watch when it does not exist yet (its parents too), printing
// "daemon: created watched directory <dir>" on out; a path that is there but no directory, or
// that cannot be made, is the error. An empty dir is left to the daemon's settings.
[[nodiscard]] base::Error EnsureWatchedDir(const std::string& dir, std::ostream& out);

// The group's commands other than `serve` (start, status, stop, reload, restart, logs, install,
// uninstall), attached in their order; add_serve attaches `serve` in its place and
// add_options gives a command the shared options.
void AddDaemonLifecycleCommands(Command& group, DaemonFlags& flags,
                                const std::function<void(Command&)>& add_options,
                                const std::function<void(Command&)>& add_serve);

}  // namespace torvelin::cli
