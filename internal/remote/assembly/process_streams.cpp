/*
 * Moves a child's standard error into the log and thins out repeated retry messages. The copier's
 * thread passes each chunk it reads to the writer, which logs ordinary text at once and puts
 * classified text through one window guarded by the mutex. The writer must outlive the copier,
 * whose thread uses it until joined.
 */
#include "internal/remote/assembly/process_streams.h"

#include <errno.h>
#include <unistd.h>

namespace torvelin::remote::assembly {

std::string_view RemoteStderrDiagnosticClass(std::string_view line) {
  if (IsRemoteInboundRetryDiagnostic(line)) return "inbound-delivery-retry";
  if (line.starts_with("relay: scheduler: realtime inbound ")) return "inbound-event";
  return {};
}

bool IsRemoteInboundRetryDiagnostic(std::string_view line) {
  return line.starts_with("relay: inbound push failed ") &&
         line.find("err=remote: daemon requested delivery retry") != std::string_view::npos;
}

void StderrLogWriter::Write(std::string_view data) {
  std::string_view line = data;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty() || logger_ == nullptr) return;
  const std::string_view cls = RemoteStderrDiagnosticClass(line);
  if (cls.empty()) {
    logger_->Info("remote plugin stderr", {{"line", std::string(line)}});
    return;
  }
  const base::Time now = clock_.Now();
  uint64_t swallowed = 0;
  {
    base::MutexLock lock(mu_);
    // With a 60 s window opened at 0 s, a line at 59 s is counted and one at exactly 60 s opens
    // the next window.
    const bool opens =
        !window_open_ || now.Before(window_started_) || now.Sub(window_started_) >= window_;
    if (!opens) {
      ++suppressed_;
      return;
    }
    window_open_ = true;
    window_started_ = now;
    // The count is taken and cleared under the lock, so one caller reports it, and logging happens
    // after the lock is released.
    swallowed = suppressed_;
    suppressed_ = 0;
  }
  if (swallowed > 0) {
    logger_->Info("remote plugin stderr messages suppressed",
                  {{"class", std::string(cls)}, {"count", swallowed}});
  }
  logger_->Info("remote plugin stderr", {{"line", std::string(line)}});
}

StderrCopier::StderrCopier(platform::UniqueFd read_end, StderrLogWriter& writer)
    : fd_(std::move(read_end)) {
  const int fd = fd_.get();
  thread_ = std::thread([fd, &writer] {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      writer.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
}

StderrCopier::~StderrCopier() {
  // Members are destroyed after this body, so the descriptor stays open until the thread has
  // stopped reading it.
  if (thread_.joinable()) thread_.join();
}

}  // namespace torvelin::remote::assembly
