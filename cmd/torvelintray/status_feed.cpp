/*
 * Runs the status program, splits its output into lines and hands each decoded snapshot to a
 * channel, starting the program again when the feed ends. SuperviseStatus repeats a run function
 * with growing pauses; RunStatus does one such run, starting the child and leaving its output pipe
 * to DecodeLoop. A line that does not decode is logged and skipped, while an overlong line or a
 * read error ends the run. The end of the context stops each stage without an error.
 */
#include "cmd/torvelintray/status_feed.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/platform/done_pipe.h"
#include "internal/platform/process.h"

extern char** environ;

namespace torvelin::tray {

const base::Error ErrFeedLineTooLong =
    base::NewError(fmt::format("status feed: line longer than {} bytes", kMaxFeedLineBytes));

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kLoggedLineBytes = 200;

// At most max bytes of s, not splitting a UTF-8 sequence.
std::string_view Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Steps back while the first byte cut off is a continuation byte. If a three-byte character
  // fills bytes 198 to 200, a max of 200 gives a prefix of 198 bytes.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Hands snap over, newest wins: false when ctx ended meanwhile.
bool HandOver(const base::Context& ctx, SnapshotChan& ch, StatusSnapshot snap) {
  if (ch.TrySend(snap)) return true;
  if (ctx.Done()) return false;
  (void)ch.TryRecv();  // the waiting one is older: drop it
  // An error from Send becomes false, on which DecodeLoop returns quietly.
  return !ch.Send(ctx, std::move(snap));
}

}  // namespace

std::vector<std::string> StatusArgs(base::Duration interval, const std::string& state_dir_flag,
                                    const std::string& conflicts_root_flag) {
  std::vector<std::string> args{"status", "--watch", "--json", "--interval",
                                base::FormatDuration(interval)};
  if (!state_dir_flag.empty()) args.insert(args.end(), {"--state-dir", state_dir_flag});
  if (!conflicts_root_flag.empty()) {
    args.insert(args.end(), {"--conflicts-root", conflicts_root_flag});
  }
  return args;
}

base::Error DecodeLoop(const base::Context& ctx, int fd, SnapshotChan ch, base::Logger& log) {
  platform::DonePipe done(ctx);
  std::string pending;  // bytes read and not yet handed over as lines
  pending.reserve(kReadChunk);
  size_t searched = 0;  // pending[0, searched) holds no line feed
  bool eof = false;
  for (;;) {
    // Every complete line first (and, at the end of the stream, the last one without a feed).
    size_t start = 0;
    for (;;) {
      // Bytes searched on an earlier pass are skipped. With "ab" pending and "c\nd\n" arriving,
      // the search starts at 2 and finds the feed at 3, then starts at 4 and finds the one at 5.
      size_t lf = pending.find('\n', std::max(start, searched));
      if (lf == std::string::npos && !(eof && start < pending.size())) break;
      size_t end = lf == std::string::npos ? pending.size() : lf;
      if (end - start > kMaxFeedLineBytes) return ErrFeedLineTooLong;
      std::string_view line(pending.data() + start, end - start);
      start = lf == std::string::npos ? pending.size() : lf + 1;
      if (ctx.Done()) return {};
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      base::Result<StatusSnapshot> snap = DecodeSnapshot(line);
      if (!snap) {
        log.Info(fmt::format("decode error (ignored): {}: {}", snap.error(),
                             Prefix(line, kLoggedLineBytes)));
        continue;
      }
      if (!HandOver(ctx, ch, std::move(*snap))) return {};
    }
    // Done once per pass, after the last use of line, which points into pending.
    pending.erase(0, start);
    searched = pending.size();
    // Limits an unfinished line as well, so a stream without line feeds cannot grow the buffer
    // without end.
    if (pending.size() > kMaxFeedLineBytes) return ErrFeedLineTooLong;
    if (eof) return {};

    // There is no timeout: the second descriptor wakes the wait when the context ends.
    pollfd fds[2] = {{fd, POLLIN, 0}, {done.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::SysError(errno);
    }
    if (ctx.Done()) return {};
    // A hang-up also sets revents, and the read then returns 0 and marks the end of the stream.
    if (fds[0].revents == 0) continue;
    const size_t old = pending.size();
    pending.resize(old + kReadChunk);
    ssize_t n = ::read(fd, pending.data() + old, kReadChunk);
    if (n < 0) {
      // Drops the space added for the read, or its zero bytes would become part of the next line.
      pending.resize(old);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errorf("read status feed: {}", base::W(base::SysError(errno)));
    }
    pending.resize(old + static_cast<size_t>(n));
    if (n == 0) eof = true;
  }
}

base::Error RunStatus(const base::Context& ctx, SnapshotChan ch, const std::string& program,
                      const std::vector<std::string>& args, base::Logger& log) {
  base::Result<platform::Pipe> out = platform::MakePipe();
  if (!out) return base::Errorf("stdout pipe: {}", base::W(out.error()));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  base::Result<platform::ChildProcess> child =
      platform::StartChild(program, argv, env, -1, out->Write.get(), -1);
  // The parent's copy of the write end must be closed, or the read end would never report end of
  // file after the child exits.
  out->Write.Reset();
  if (!child) {
    const base::Errno* e = base::As<base::Errno>(child.error());
    return base::Errorf("start {}: fork/exec {}: {}", program, program,
                        base::W(base::SysError(e ? e->Value : EIO)));
  }
  log.Info(fmt::format("spawned {} {} (pid {})", program, fmt::join(args, " "), child->PID()));

  base::Error read_err = DecodeLoop(ctx, out->Read.get(), ch, log);
  // The child may still be running and nobody reads its output any more, so it is stopped here. An
  // ended context hides the read error.
  if (ctx.Done() || read_err) {
    (void)child->Terminate(kFeedStopGrace);
    return ctx.Done() ? base::Error() : read_err;
  }
  base::Result<platform::ChildExit> exit = child->Wait(ctx, kFeedStopGrace);
  if (ctx.Done()) return {};
  if (!exit) return base::Errorf("wait: {}", base::W(exit.error()));
  if (!exit->Success()) {
    return base::Errorf("{} status exited: {}", base::filepath::Base(program),
                        base::W(base::NewError(exit->Text())));
  }
  return {};
}

void SuperviseStatus(const base::Context& ctx,
                     const std::function<base::Error(const base::Context&)>& run,
                     base::Duration min_delay, base::Duration max_delay, base::Clock& clock,
                     base::Logger& log) {
  // A zero delay would stay zero when doubled and restart the program without pause.
  if (min_delay <= base::Duration::zero()) min_delay = std::chrono::seconds(1);
  max_delay = std::max(max_delay, min_delay);
  base::Duration delay = min_delay;
  while (!ctx.Done()) {
    const base::Time started = clock.Now();
    base::Error err = run(ctx);
    if (ctx.Done()) return;
    // A run that lasted at least max_delay resets the pause. With limits of 1 s and 30 s, short
    // runs are followed by pauses of 1, 2, 4, 8, 16 and then 30 s.
    if (clock.Since(started) >= max_delay) delay = min_delay;
    if (err) {
      log.Info(fmt::format("tray: status feed ended ({}); reconnecting in {}", err,
                           base::FormatDuration(delay)));
    } else {
      log.Info(
          fmt::format("tray: status feed ended; reconnecting in {}", base::FormatDuration(delay)));
    }
    if (clock.Sleep(ctx, delay)) return;
    if (delay < max_delay) delay = std::min(delay * 2, max_delay);
  }
}

}  // namespace torvelin::tray
