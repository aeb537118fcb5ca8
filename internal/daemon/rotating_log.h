#pragma once
// The daemon's log: JSON lines in torvelind.log in the log directory. At each local midnight the
// live file is staged under a hidden name and appended, as one gzip member, to the archive of the
// day the live file was opened ("torvelind-YYYY-MM-DD.log.gz"); archives dated more than 30 days
// back are removed at every open and rotation. The live file is also rotated, the same way, as soon
// as it reaches its size cap (kMaxLiveLogBytes), so a flood of lines never grows it past the cap
// by more than a line: the day's archive then holds one member per full file.
//
// Compression is crash-safe: the archive is rewritten through a temporary copy that replaces it
// atomically, and a member is recognised by its header name and content digest, so a pass that
// was interrupted after the replace does not append the same closed log twice.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/privatefs/root.h"

namespace torvelin::daemon {

inline constexpr std::string_view kLiveLogName = "torvelind.log";
// The size at which the live file is rotated (10 MiB).
inline constexpr int64_t kMaxLiveLogBytes = 10LL * 1024 * 1024;

// "torvelind-YYYY-MM-DD.log" for the local calendar day of t; the archive is this plus ".gz".
std::string ArchiveLogName(const base::Time& t);

// The start of the local calendar day after t's.
base::Time NextLocalMidnight(const base::Time& t);

class RotatingLogger : public base::Logger {
 public:
  ~RotatingLogger() override;
  RotatingLogger(const RotatingLogger&) = delete;
  RotatingLogger& operator=(const RotatingLogger&) = delete;

  bool Enabled(base::LogLevel level) const override;
  void Log(base::LogLevel level, std::string_view msg,
           std::span<const base::LogAttr> attrs) override;

  // Changes the level for every following line. The level starts at info.
  void SetLevel(base::LogLevel level);

  // Closes the live file, stages it as a log of the day it was opened, opens a fresh live file
  // and compresses the closed logs.
  [[nodiscard]] base::Error Rotate();

  // Closes the live file and the directory; returns the first failure. A second call does
  // nothing. Lines logged afterwards are dropped.
  [[nodiscard]] base::Error Close();

  // Starts the task that rotates at every local midnight until ctx ends (or the logger is
  // destroyed). A failed rotation is logged as "midnight log rotation failed". Later calls do
  // nothing.
  void StartMidnightRotation(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<RotatingLogger>> NewLoggerWithOptions(const std::string&,
                                                                            bool, base::Clock&,
                                                                            int64_t);
  struct Sink;

  RotatingLogger(std::string dir, privatefs::Root root, base::Clock& clock, int64_t max_live_bytes);

  base::Error OpenLiveLocked();
  base::Error RotateLocked();
  // Rotates the sink that reached the cap, unless it was rotated meanwhile.
  void RotateFull(const std::shared_ptr<Sink>& full);
  std::shared_ptr<Sink> CurrentSink() const;

  const std::string dir_;
  base::Clock& clock_;
  const int64_t max_live_bytes_;
  std::atomic<int> level_{static_cast<int>(base::LogLevel::kInfo)};

  std::mutex mu_;  // serialises Rotate, Close and the reopen
  privatefs::Root root_;
  base::Time open_day_;
  bool ever_opened_ = false;
  bool closed_ = false;

  mutable std::mutex sink_mu_;  // guards the pointer only; each sink orders its own writes
  std::shared_ptr<Sink> sink_;

  std::function<void()> stop_midnight_;
  std::jthread midnight_;
};

// Opens the log in dir. With harden, a missing directory is created, an owned one repaired and
// the whole tree under it validated and repaired; without, dir must exist and be private. Closed
// logs left by earlier runs are compressed and old archives purged on the way. The live file is
// rotated whenever it reaches max_live_bytes.
base::Result<std::unique_ptr<RotatingLogger>> NewLoggerWithOptions(
    const std::string& dir, bool harden, base::Clock& clock = base::RealClock(),
    int64_t max_live_bytes = kMaxLiveLogBytes);

}  // namespace torvelin::daemon
