/*
 * Turns off terminal echo, and in raw mode line editing too, until the guard ends or SIGINT,
 * SIGTERM or SIGHUP arrives. The constructor saves the old settings and installs the handlers
 * before it changes the mode, so that a signal in between can already restore it. The handler can
 * only reach globals, which hold the state of one guard.
 */
#include "internal/platform/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace torvelin::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: set before the handlers go in, cleared after they are out.
int g_fd = -1;
termios g_saved{};
struct sigaction g_previous[3]{};

void PutBack() {
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

void RestoreAndReraise(int sig) {
  const int saved_errno = errno;
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
  // The earlier handling must be back before the raise; the signal is blocked while this handler
  // runs, so it takes effect on return.
  PutBack();
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

TerminalModeGuard::TerminalModeGuard(int fd, TerminalMode mode) : fd_(fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) {
    err_ = base::PathError("tcgetattr", "/dev/tty", errno);
    return;
  }
  termios changed = old;
  changed.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (mode == TerminalMode::kRaw) {
    // Without ISIG, Ctrl-C reaches the reader as a byte instead of raising SIGINT.
    changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
    changed.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    // A read waits, without a time limit, for at least one byte.
    changed.c_cc[VMIN] = 1;
    changed.c_cc[VTIME] = 0;
  }
  g_fd = fd;
  g_saved = old;
  struct sigaction sa{};
  sa.sa_handler = RestoreAndReraise;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  // TCSANOW, not TCSAFLUSH: what was typed ahead stays to be read.
  if (::tcsetattr(fd, TCSANOW, &changed) != 0) {
    err_ = base::PathError("tcsetattr", "/dev/tty", errno);
    PutBack();
    return;
  }
  active_ = true;
}

TerminalModeGuard::~TerminalModeGuard() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &g_saved);
  PutBack();
}

}  // namespace torvelin::platform
