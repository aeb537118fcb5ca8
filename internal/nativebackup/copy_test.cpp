/*
 * Checks the copy loop and the throughput budget on fake clocks, so no test really waits for a
 * rate. Small failing readers and writers show which bytes count as written when a copy breaks
 * off. The pacing test uses a clock that jumps forward by each sleep and compares the total with
 * hand-computed times. The cancellation test keeps the clock still and ends a real blocked wait
 * from another thread.
 */
#include "internal/nativebackup/copy.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/hash.h"
#include "internal/nativebackup/copy_internal.h"

namespace torvelin::nativebackup {
namespace {

// A fake clock on which sleeping is instant: a sleep moves the clock forward by its length, so
// the time a single-threaded run would have waited is Now() minus its start.
class SteppingClock : public base::FakeClock {
 public:
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    // The clock moves before the timer is set, and the timer then gets a zero delay, so no one has
    // to advance the clock from outside. A negative d does not turn it back.
    if (d > base::Duration::zero()) Advance(d);
    return FakeClock::AfterFunc(base::Duration::zero(), std::move(fn));
  }
};

class DiscardWriter : public platform::Writer {
 public:
  base::Error Write(std::string_view data) override {
    Written += data.size();
    return {};
  }
  size_t Written = 0;
};

// Hands out `good` bytes, then fails.
class FailingReader : public platform::Reader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (good_ == 0) return std::unexpected(base::NewError("disk gone"));
    // Hands out the remaining good bytes first; the error comes with the following read, as a
    // separate step.
    size_t n = std::min(good_, buf.size());
    std::fill_n(buf.begin(), n, 'x');
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

class FailingWriter : public platform::Writer {
 public:
  base::Error Write(std::string_view) override { return base::NewError("no space left"); }
};

constexpr base::Duration kSecond = std::chrono::seconds(1);

TEST(CopyWithContext, CopiesHashesAndReportsPartialProgress) {
  // 307,207 bytes: two full chunks of 131,072 and a last one of 45,063, so a partly filled buffer
  // is covered too.
  const std::string data(300 * 1024 + 7, 'd');  // three chunks
  platform::StringReader in(data);
  platform::StringWriter sink;
  HashingWriter tee(&sink);
  CopyResult r = CopyWithContext(base::Background(), tee, in);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Written, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(sink.Str(), data);
  EXPECT_EQ(tee.Finish(), base::Sha256Sum(data));

  // One full chunk and then 10 bytes succeed before the third read fails, so 131,082 bytes must be
  // reported beside the error.
  FailingReader bad_reader(kCopyBufferBytes + 10);
  DiscardWriter discard;
  r = CopyWithContext(base::Background(), discard, bad_reader);
  EXPECT_EQ(r.Err.Message(), "disk gone");
  EXPECT_EQ(r.Written, static_cast<std::int64_t>(kCopyBufferBytes + 10));

  // The first write fails before its chunk is counted, hence zero although data was read.
  platform::StringReader in2(data);
  FailingWriter bad_writer;
  r = CopyWithContext(base::Background(), bad_writer, in2);
  EXPECT_EQ(r.Err.Message(), "no space left");
  EXPECT_EQ(r.Written, 0);

  // Cancelled before the copy starts: the check ahead of the first read ends it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  platform::StringReader in3(data);
  r = CopyWithContext(ctx, discard, in3);
  EXPECT_EQ(r.Err, base::ErrCanceled);
  EXPECT_EQ(r.Written, 0);
}

TEST(ThroughputBudget, PacesBytesAndFilesFromTheMomentItWasAttached) {
  struct Case {
    const char* Name;
    int Files;
    size_t BytesPerFile;
    base::Duration Elsewhere;  // time spent before copying, counted against the budget
    base::Duration Want;
  };
  // The later of the two due times wins. Ten files are due at 10 / 20 = 0.5 s but their 10 MiB at
  // 10 s. Empty files wait only for the file rate: 100 / 20 = 5 s. After 3 s elsewhere, 2 MiB due
  // at 2 s need no wait at all.
  const Case cases[] = {
      {"10 MiB in 10 files", 10, 1 << 20, base::Duration::zero(), 10 * kSecond},
      {"100 empty files", 100, 0, base::Duration::zero(), 5 * kSecond},
      {"2 MiB after 3 s elsewhere", 2, 1 << 20, 3 * kSecond, 3 * kSecond},
      {"one empty file", 1, 0, base::Duration::zero(), std::chrono::milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SteppingClock clock;
    const base::Time start = clock.Now();
    const base::Context ctx = WithScheduledBackgroundBudget(
        base::Background(), clock, kScheduledBytesPerSecond, kScheduledFilesPerSecond);
    EXPECT_TRUE(SkipFileSync(ctx));
    // Comes after the budget is attached, so this time counts as already elapsed.
    clock.Advance(c.Elsewhere);
    const std::string data(c.BytesPerFile, 'b');
    for (int i = 0; i < c.Files; ++i) {
      ASSERT_FALSE(WaitFile(ctx));
      platform::StringReader in(data);
      DiscardWriter out;
      CopyResult r = CopyWithContext(ctx, out, in);
      ASSERT_FALSE(r.Err);
    }
    EXPECT_EQ(clock.Now().Sub(start), c.Want);
  }

  // No rate, no budget: the context comes back as it was.
  base::FakeClock clock;
  const base::Context plain = WithScheduledBackgroundBudget(base::Background(), clock, 0, -1);
  EXPECT_FALSE(SkipFileSync(plain));
  // This fake clock is never advanced, so a wait for 1 GiB could not finish; returning shows that
  // no limit applies.
  EXPECT_FALSE(WaitBytes(plain, 1 << 30));
}

TEST(ThroughputBudget, CancellingAWaitReturnsAtOnce) {
  base::FakeClock clock;
  auto [parent, cancel] = base::WithCancel(base::Background());
  const base::Context ctx =
      WithScheduledBackgroundBudget(parent, clock, kScheduledBytesPerSecond, 0);
  base::Error got;
  // 100 MiB at 1 MiB per second are due after 100 s, far from over when the cancel comes.
  std::thread waiter([&] { got = WaitBytes(ctx, 100 << 20); });
  // Makes sure the thread is already asleep on its timer; otherwise the cancel could come before
  // the wait began.
  clock.BlockUntilTimers(1);
  const base::Time before = clock.Now();
  cancel();
  // The join also makes reading got safe, as the other thread writes it.
  waiter.join();
  EXPECT_EQ(got, base::ErrCanceled);
  EXPECT_TRUE(clock.Now().Equal(before));
}

}  // namespace
}  // namespace torvelin::nativebackup
