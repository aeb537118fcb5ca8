#pragma once
// The tray program's start-up and orderly end: flags, version, log, the programs it runs, the
// settings check, the single-instance lock, the control socket, the status feed and the menu on
// the tray facility's event loop, and the end steps in reverse order of setting up. Every orderly
// end exits with status 0; only a command-line error gives 2.

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/torvelintray/facility.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace torvelin::tray {

struct AppEnv {
  std::ostream* Out = nullptr;     // the --version line
  std::ostream* Err = nullptr;     // the usage
  base::Logger* Logger = nullptr;  // the tray's log (LineLogger in the program)
  base::Clock* Clock = &base::RealClock();
  std::function<const char*(const char*)> Getenv;  // HOME
  std::string Self;                                // this program's executable, links resolved
  std::string Version;                             // the build's version string
  // Builds the tray facility on the calling (main) thread once start-up reaches the event loop.
  std::function<std::unique_ptr<TrayFacility>()> MakeFacility;
  // Whether SIGINT and SIGTERM end the program in order.
  bool WatchSignals = true;
};

// Runs the tray with the arguments after the program name; gives the exit status.
int RunTray(const std::vector<std::string>& args, AppEnv& env);

}  // namespace torvelin::tray
