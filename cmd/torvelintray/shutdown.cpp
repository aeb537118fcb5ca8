/*
 * Keeps the first non-empty reason for ending, under a mutex, and writes the shutdown log line.
 */
#include "cmd/torvelintray/shutdown.h"

namespace torvelin::tray {

void ShutdownRecorder::Record(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (recorded_.empty()) recorded_ = reason;
}

std::string ShutdownRecorder::Cause() const {
  std::lock_guard lock(mu_);
  return recorded_.empty() ? "cancel source not recorded" : recorded_;
}

void LogShutdown(base::Logger& log, std::string_view reason) {
  log.Info("tray shutdown: " + std::string(reason));
}

std::unique_ptr<platform::SignalWatch> WatchShutdownSignals(std::function<void()> cancel,
                                                            ShutdownRecorder& recorder) {
  // The cause is recorded before cancel runs, so code woken by the cancel finds it. The handler
  // refers to recorder, which must outlive the watch.
  return std::make_unique<platform::SignalWatch>(
      [cancel = std::move(cancel), &recorder](int signo) {
        recorder.Record("signal " + platform::SignalName(signo));
        cancel();
      });
}

}  // namespace torvelin::tray
