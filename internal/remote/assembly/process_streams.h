#pragma once
// The remote plug-in's standard error, as the runner logs it: each write of the plug-in is one
// entry "remote plugin stderr" (one trailing newline removed), except for the two classes of
// retry chatter, which share one suppression window: the first line of a window is logged, the
// rest are counted, and the count is logged as "remote plugin stderr messages suppressed" just
// before the first line of the next window.

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::remote::assembly {

inline constexpr base::Duration kStderrRetryWindow = std::chrono::seconds(60);

// "inbound-delivery-retry", "inbound-event" or empty.
std::string_view RemoteStderrDiagnosticClass(std::string_view line);
bool IsRemoteInboundRetryDiagnostic(std::string_view line);

class StderrLogWriter {
 public:
  // logger null: nothing is logged. window not positive: 60 s.
  explicit StderrLogWriter(base::Logger* logger, base::Clock& clock = base::RealClock(),
                           base::Duration window = kStderrRetryWindow)
      : logger_(logger),
        clock_(clock),
        window_(window > base::Duration::zero() ? window : kStderrRetryWindow) {}
  // One write of the plug-in; never fails, never blocks beyond one lock and one log write.
  void Write(std::string_view data);

 private:
  base::Logger* logger_;
  base::Clock& clock_;
  base::Duration window_;
  base::Mutex mu_;
  bool window_open_ TV_GUARDED_BY(mu_) = false;
  base::Time window_started_ TV_GUARDED_BY(mu_);
  uint64_t suppressed_ TV_GUARDED_BY(mu_) = 0;
};

// Copies the read end of the plug-in's standard-error pipe into a writer, one Write per read, on
// a thread of its own, until the pipe's last writer has gone; the destructor waits for that.
class StderrCopier {
 public:
  StderrCopier(platform::UniqueFd read_end, StderrLogWriter& writer);
  ~StderrCopier();
  StderrCopier(const StderrCopier&) = delete;
  StderrCopier& operator=(const StderrCopier&) = delete;

 private:
  platform::UniqueFd fd_;
  std::thread thread_;
};

}  // namespace torvelin::remote::assembly
