#pragma once
// A terminal's input mode changed for one read of something secret (echo off, or raw), and put
// back on every way out: when the guard goes, and when SIGINT, SIGTERM or SIGHUP arrive while it
// is held (the saved mode is restored, the signal's previous handling is put back, and the signal
// is raised again, so the program ends as it would have). One guard at a time per process.

#include <termios.h>

#include "internal/base/error.h"

namespace torvelin::platform {

enum class TerminalMode {
  kNoEcho,  // line editing stays; typed characters are not shown
  kRaw,     // no echo, no line editing, control keys arrive as bytes (Ctrl+C is byte 3)
};

class TerminalModeGuard {
 public:
  // Switches fd's terminal to mode; the guard is inactive (and changes nothing) when that fails.
  // Nothing typed ahead is discarded.
  TerminalModeGuard(int fd, TerminalMode mode);
  ~TerminalModeGuard();
  TerminalModeGuard(const TerminalModeGuard&) = delete;
  TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

  // Empty when the mode is in force; else why not ("tcgetattr"/"tcsetattr" path errors).
  const base::Error& Err() const { return err_; }

 private:
  int fd_;
  bool active_ = false;
  base::Error err_;
};

}  // namespace torvelin::platform
