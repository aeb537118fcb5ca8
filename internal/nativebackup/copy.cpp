/*
 * Paces copies of snapshot content against a shared budget that travels inside the context.
 * WithScheduledBackgroundBudget stores a limiter under a private key; WaitBytes, WaitFile and
 * SkipFileSync look it up on each call and do nothing special when there is none. CopyWithContext
 * is the central loop: read, write, count, then wait for the bytes to become due. The reader and
 * writer wrappers add hashing, a length limit or cancellation to that loop without changing it.
 * Contexts derived from the budgeted one share its counters, so parallel copies together stay
 * within one rate.
 */
#include "internal/nativebackup/copy.h"

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/nativebackup/copy_internal.h"

namespace torvelin::nativebackup {

namespace {

// The budget is measured from `started`, not from the last wait: time spent elsewhere (waiting
// for locks, hashing, walking) counts towards it, and work that fell behind runs unpaced until
// it is due again.
class ThroughputLimiter {
 public:
  ThroughputLimiter(base::Clock& clock, std::int64_t rate, std::int64_t file_rate)
      : clock_(clock), started_(clock.Now()), rate_(rate), file_rate_(file_rate) {}

  base::Error WaitBytes(const base::Context& ctx, std::int64_t n) {
    if (n <= 0 || rate_ <= 0) return {};
    return WaitUntil(ctx, Due(bytes_, n, rate_));
  }
  base::Error WaitFile(const base::Context& ctx) {
    if (file_rate_ <= 0) return {};
    return WaitUntil(ctx, Due(files_, 1, file_rate_));
  }

 private:
  // Adds n to counter and returns when the new total is due: started + counter / rate seconds,
  // truncated to whole nanoseconds.
  base::Time Due(std::int64_t& counter, std::int64_t n, std::int64_t rate) {
    // Covers only the counter and the arithmetic; the rates and the start time are const and need
    // no lock.
    std::lock_guard lock(mu_);
    // Saturates instead of overflowing. Callers pass n > 0, so the subtraction itself cannot
    // overflow.
    counter = counter > std::numeric_limits<std::int64_t>::max() - n
                  ? std::numeric_limits<std::int64_t>::max()
                  : counter + n;
    // With 20 files per second the first file gives 1 / 20 * 1e9 = 50,000,000 ns, so even the
    // first one waits 50 ms.
    const double ns = static_cast<double>(counter) / static_cast<double>(rate) * 1e9;
    // Converting a double beyond the int64 range is undefined, so the cut-off lies just below the
    // maximum of about 9.22e18.
    const std::int64_t offset =
        ns >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
    return started_.Add(base::Duration(offset));
  }

  // Sleeps outside the mutex, so that copies sharing the budget never wait for each other's
  // sleeps, only for their share of it.
  base::Error WaitUntil(const base::Context& ctx, const base::Time& due) {
    // When the work is late this returns without looking at the context; cancellation is then
    // noticed by the copy loop's own checks.
    const base::Duration left = due.Sub(clock_.Now());
    if (left <= base::Duration::zero()) return {};
    return clock_.Sleep(ctx, left);
  }

  base::Clock& clock_;
  const base::Time started_;
  const std::int64_t rate_;
  const std::int64_t file_rate_;
  std::mutex mu_;
  std::int64_t bytes_ = 0;  // guarded by mu_
  std::int64_t files_ = 0;  // guarded by mu_
};

const base::ContextKey<std::shared_ptr<ThroughputLimiter>> kLimiterKey{
    "nativebackup.throughput-limiter"};

// The pointer is borrowed from the shared_ptr held by the context, so use it only while ctx is
// alive.
ThroughputLimiter* LimiterOf(const base::Context& ctx) {
  const auto* limiter = ctx.Value(kLimiterKey);
  return limiter != nullptr ? limiter->get() : nullptr;
}

}  // namespace

base::Context WithScheduledBackgroundBudget(const base::Context& ctx, base::Clock& clock,
                                            std::int64_t bytes_per_second,
                                            std::int64_t files_per_second) {
  // One positive rate is enough to attach a limiter, and with it SkipFileSync becomes true.
  if (bytes_per_second <= 0 && files_per_second <= 0) return ctx;
  return base::WithValue(
      ctx, kLimiterKey,
      std::make_shared<ThroughputLimiter>(clock, bytes_per_second, files_per_second));
}

base::Error WaitBytes(const base::Context& ctx, std::int64_t n) {
  ThroughputLimiter* limiter = LimiterOf(ctx);
  return limiter != nullptr ? limiter->WaitBytes(ctx, n) : base::Error();
}

base::Error WaitFile(const base::Context& ctx) {
  ThroughputLimiter* limiter = LimiterOf(ctx);
  return limiter != nullptr ? limiter->WaitFile(ctx) : base::Error();
}

bool SkipFileSync(const base::Context& ctx) { return LimiterOf(ctx) != nullptr; }

CopyResult CopyWithContext(const base::Context& ctx, platform::Writer& writer,
                           platform::Reader& reader) {
  CopyResult out;
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    auto n = reader.Read(std::span<char>(buf));
    if (!n) {
      out.Err = n.error();
      return out;
    }
    if (*n == 0) return out;
    // The read may have blocked for long; a chunk that arrives after cancellation is dropped,
    // neither written nor counted.
    if (ctx.Done()) {
      out.Err = ctx.Err();
      return out;
    }
    if (base::Error err = writer.Write(std::string_view(buf.data(), *n))) {
      out.Err = err;
      return out;
    }
    // Counted before the wait, so that a wait cut short still reports the bytes already written.
    out.Written += static_cast<std::int64_t>(*n);
    if (base::Error err = WaitBytes(ctx, static_cast<std::int64_t>(*n))) {
      out.Err = err;
      return out;
    }
  }
}

base::Error HashingWriter::Write(std::string_view data) {
  // The inner writer goes first: if it fails, digest and count leave this chunk out.
  if (inner_ != nullptr) TV_TRY_ERR(inner_->Write(data));
  hash_.Update(data);
  written_ += static_cast<std::int64_t>(data.size());
  return {};
}

base::Result<size_t> HashingReader::Read(std::span<char> buf) {
  TV_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
  hash_.Update(std::string_view(buf.data(), n));
  read_ += static_cast<std::int64_t>(n);
  return n;
}

base::Result<size_t> LimitedReader::Read(std::span<char> buf) {
  if (left_ <= 0 || buf.empty()) return 0;
  // left_ is positive here, so the unsigned cast keeps its value. With 10 bytes left, a 128 KiB
  // buffer shrinks to 10.
  if (static_cast<std::uint64_t>(left_) < buf.size()) buf = buf.first(static_cast<size_t>(left_));
  TV_ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
  left_ -= static_cast<std::int64_t>(n);
  return n;
}

base::Result<size_t> ContextReader::Read(std::span<char> buf) {
  if (ctx_.Done()) return std::unexpected(ctx_.Err());
  return inner_.Read(buf);
}

// Takes no context, so cancellation has to come from the reader, for example a ContextReader.
base::Error Drain(platform::Reader& r) {
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    TV_ASSIGN_OR_RETURN_ERR(size_t n, r.Read(std::span<char>(buf)));
    if (n == 0) return {};
  }
}

}  // namespace torvelin::nativebackup
