#pragma once
// The status feed: `status --watch --json` of the main program (or of the status helper) as a
// hidden child process, one snapshot per line, handed to the menu loop newest-first through a
// channel with room for one; a supervisor starts the child again, with a short back-off, whenever
// it ends, for as long as the program context lives.

#include <functional>
#include <string>
#include <vector>

#include "cmd/torvelintray/snapshot.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace torvelin::tray {

// The status channel: the line reader is its only writer, the menu loop its only reader.
using SnapshotChan = base::Chan<StatusSnapshot>;

// The longest feed line read, without its line feed.
inline constexpr size_t kMaxFeedLineBytes = 4 << 20;
// A line longer than that: "status feed: line longer than 4194304 bytes".
extern const base::Error ErrFeedLineTooLong;
// How long a stopped child gets between SIGTERM and SIGKILL.
inline constexpr base::Duration kFeedStopGrace = std::chrono::seconds(2);

// The child's arguments: "status", "--watch", "--json", "--interval" and the interval, then
// "--state-dir" and "--conflicts-root" with their values, each only when the value is not empty.
std::vector<std::string> StatusArgs(base::Duration interval, const std::string& state_dir_flag,
                                    const std::string& conflicts_root_flag);

// Reads snapshot lines from fd until the stream ends (no error), reading fails, a line is longer
// than kMaxFeedLineBytes (ErrFeedLineTooLong) or ctx ends (no error). A carriage return before
// the line feed is dropped, a last line without one counts, empty lines are skipped, and a line
// that does not decode is logged "decode error (ignored): <err>: <at most its first 200 bytes>"
// and skipped. Each snapshot replaces one still waiting in ch.
[[nodiscard]] base::Error DecodeLoop(const base::Context& ctx, int fd, SnapshotChan ch,
                                     base::Logger& log);

// One run of the child: started with standard input and error on /dev/null in a process group of
// its own, logged "spawned <program> <args> (pid N)", read by DecodeLoop, and waited for. When
// ctx ends, or reading fails, the group gets SIGTERM and, after kFeedStopGrace, SIGKILL.
// No error when ctx has ended; else the reading error; else "<name> status exited: <how>" for a
// child that failed. A child that cannot start: "start <program>: fork/exec <program>: <cause>".
[[nodiscard]] base::Error RunStatus(const base::Context& ctx, SnapshotChan ch,
                                    const std::string& program,
                                    const std::vector<std::string>& args, base::Logger& log);

// Calls run again and again until ctx ends, waiting between runs: min_delay (1 s when not
// positive) after the first end, doubling up to max_delay after runs shorter than max_delay, back
// to min_delay after a run that lasted max_delay or longer. Logs each end "tray: status feed
// ended (<err>); reconnecting in <delay>" (without the parenthesis when run gave no error);
// nothing once ctx has ended.
void SuperviseStatus(const base::Context& ctx,
                     const std::function<base::Error(const base::Context&)>& run,
                     base::Duration min_delay, base::Duration max_delay, base::Clock& clock,
                     base::Logger& log);

}  // namespace torvelin::tray
