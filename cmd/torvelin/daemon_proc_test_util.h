#pragma once
// Test support for tests that start the built program as a daemon: polling for a condition,
// reading a file the daemon wrote, and the started process, killed and reaped when it goes.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/file_util.h"

namespace torvelin::cli {

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string ReadOr(const std::string& path) {
  auto data = base::ReadFile(path);
  return data ? *data : std::string();
}

// A started daemon; killed and reaped when it goes, unless reaped already.
struct DaemonProc {
  pid_t PID = -1;
  std::string ErrPath;
  int Status = 0;
  bool Reaped = false;

  // Waits (with a deadline) for the process to end; false when it did not.
  bool Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return Eventually(
        [&] {
          if (Reaped) return true;
          if (waitpid(PID, &Status, WNOHANG) == PID) Reaped = true;
          return Reaped;
        },
        deadline);
  }
  // SIGTERM, then true for a clean exit.
  bool Stop() {
    if (kill(PID, SIGTERM) != 0 || !Wait(std::chrono::seconds(30))) return false;
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
  }
  std::string Err() const { return ReadOr(ErrPath); }
  ~DaemonProc() {
    if (PID > 0 && !Reaped) {
      kill(PID, SIGKILL);
      waitpid(PID, &Status, 0);
    }
  }
};

}  // namespace torvelin::cli
