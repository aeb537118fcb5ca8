// torvelintray: the notification-area indicator of the daemon's state.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/torvelintray/app.h"
#include "cmd/torvelintray/line_logger.h"
#include "cmd/torvelintray/locate.h"
#include "cmd/torvelintray/qt_facility.h"
#include "internal/version/version.h"

// Gathers what RunTray needs from the process and returns its result as the exit status. The Qt
// application is not built here but when MakeFacility is called; that lambda refers to argv and
// log in this frame, so it must not be called after main returns.
int main(int argc, char** argv) {
  using namespace torvelin;
  std::vector<std::string> args(argv + 1, argv + argc);
  tray::LineLogger log;
  tray::AppEnv env;
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.Logger = &log;
  env.Getenv = [](const char* name) { return std::getenv(name); };
  env.Self = tray::SelfExecutable();
  env.Version = std::string(version::kVersion);
  env.MakeFacility = [&]() -> std::unique_ptr<tray::TrayFacility> {
    return std::make_unique<tray::QtTrayFacility>(argv[0], log);
  };
  return tray::RunTray(args, env);
}
