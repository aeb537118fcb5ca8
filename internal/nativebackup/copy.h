#pragma once
// The throughput budget of scheduled snapshots. A budget rides in the context: every copy made
// under that context (snapshot files, verification hashing, cloud archives) is paced by it, and
// the per-file flush to stable storage is left out while it is attached.

#include <cstdint>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace torvelin::nativebackup {

// The budget of a scheduled snapshot: 1 MiB per second and 20 files per second on average.
inline constexpr std::int64_t kScheduledBytesPerSecond = 1024 * 1024;
inline constexpr std::int64_t kScheduledFilesPerSecond = 20;

// A child of ctx carrying a new budget measured on clock from now: bytes written under it are
// due no earlier than bytes / bytes_per_second seconds after now, and the n-th file started no
// earlier than n / files_per_second seconds (a rate of 0 or less sets no limit of that kind).
// When both rates are 0 or less, ctx itself comes back. The clock must outlive the context.
base::Context WithScheduledBackgroundBudget(const base::Context& ctx, base::Clock& clock,
                                            std::int64_t bytes_per_second,
                                            std::int64_t files_per_second);

}  // namespace torvelin::nativebackup
