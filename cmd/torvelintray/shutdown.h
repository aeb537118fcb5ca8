#pragma once
// Why the tray is ending: the first recorded cause wins, and the log names it once the menu loop
// sees the program context end.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/platform/signal_watch.h"

namespace torvelin::tray {

// The causes of an orderly end.
inline constexpr std::string_view kCauseQuitItem = "user clicked the Quit menu item";
inline constexpr std::string_view kCauseQuitForUpdate = "traycontrol quit-for-update";
inline constexpr std::string_view kCauseEventLoopExited = "systray event loop exited (onExit)";

class ShutdownRecorder {
 public:
  // Keeps reason unless a cause was recorded before.
  void Record(std::string_view reason);
  // The recorded cause, or "cancel source not recorded".
  std::string Cause() const;

 private:
  mutable std::mutex mu_;
  std::string recorded_;
};

// Logs "tray shutdown: <reason>".
void LogShutdown(base::Logger& log, std::string_view reason);

// Subscribes to the interrupt and termination signals: the first records "signal interrupt" or
// "signal terminated" and calls cancel. The watch ends when the returned object is destroyed (or
// its Stop is called).
std::unique_ptr<platform::SignalWatch> WatchShutdownSignals(std::function<void()> cancel,
                                                            ShutdownRecorder& recorder);

}  // namespace torvelin::tray
