#include "cmd/torvelin/signal_context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

namespace torvelin::cli {
namespace {

// The write end of the current holder's pipe; the handler only writes one byte to it, which is
// all an asynchronous signal handler may safely do.
std::atomic<int> g_signal_fd{-1};

void OnSignal(int) {
  const int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 's';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalContext::Impl {
  int fds[2] = {-1, -1};       // [0] read by the waiter, [1] written by the handler and ~
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::function<void()> cancel;
  std::thread waiter;
};

SignalContext::SignalContext(const base::Context& parent) : impl_(new Impl) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  impl_->cancel = cancel;
  if (::pipe2(impl_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // signals keep their default
  g_signal_fd.store(impl_->fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  impl_->waiter = std::thread([impl = impl_] {
    struct pollfd p {impl->fds[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    char b = 0;
    if (::read(impl->fds[0], &b, 1) == 1 && b == 's') impl->cancel();
  });
}

SignalContext::~SignalContext() {
  if (impl_->fds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_signal_fd.store(-1);
    const char b = 'q';  // wakes the waiter without cancelling
    [[maybe_unused]] ssize_t n = ::write(impl_->fds[1], &b, 1);
    if (impl_->waiter.joinable()) impl_->waiter.join();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
  }
  impl_->cancel();
  delete impl_;
}

}  // namespace torvelin::cli
