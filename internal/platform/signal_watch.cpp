/*
 * Carries SIGINT and SIGTERM from an asynchronous handler to a waiting thread through a pipe. The
 * constructor makes the pipe, publishes its write end in a global, installs the handlers and
 * starts the thread, which takes a single byte and ends. A signal's number makes it call
 * on_signal; the zero byte that Stop writes ends it silently.
 */
#include "internal/platform/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace torvelin::platform {
namespace {

// The write end of the held watch's pipe.
std::atomic<int> g_signal_fd{-1};

// A byte that no signal number takes: the waiter ends without calling anyone.
constexpr unsigned char kStopByte = 0;

void OnSignal(int signo) {
  // The interrupted code may be about to look at errno, so the write must not change it.
  const int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::State {
  int Fds[2] = {-1, -1};  // [0] read by the waiter, [1] written by the handler and by Stop
  struct sigaction OldInt {};
  struct sigaction OldTerm {};
  std::thread Waiter;
  std::once_flag Stopped;
};

SignalWatch::SignalWatch(std::function<void(int)> on_signal) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Non-blocking, so that a handler facing a full pipe drops its byte instead of stalling the
  // interrupted thread.
  if (::pipe2(s.Fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    s.Fds[0] = s.Fds[1] = -1;
    return;
  }
  // Stored before the handlers go in: a signal caught earlier would find -1 and be lost.
  g_signal_fd.store(s.Fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s.OldInt);
  ::sigaction(SIGTERM, &sa, &s.OldTerm);
  s.Waiter = std::thread([fd = s.Fds[0], on_signal = std::move(on_signal)] {
    struct pollfd p {
      fd, POLLIN, 0
    };
    unsigned char b = kStopByte;
    for (;;) {
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
    if (b != kStopByte) on_signal(b);
  });
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  State& s = *state_;
  std::call_once(s.Stopped, [&s] {
    if (s.Fds[1] < 0) return;
    ::sigaction(SIGINT, &s.OldInt, nullptr);
    ::sigaction(SIGTERM, &s.OldTerm, nullptr);
    g_signal_fd.store(-1);
    const unsigned char b = kStopByte;
    // A signal byte already in the pipe is read before this one, so on_signal still runs and the
    // join waits for it.
    [[maybe_unused]] ssize_t n = ::write(s.Fds[1], &b, 1);
    if (s.Waiter.joinable()) s.Waiter.join();
    ::close(s.Fds[0]);
    ::close(s.Fds[1]);
  });
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace torvelin::platform
