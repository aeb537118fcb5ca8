#include "internal/platform/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/text.h"
#include "internal/platform/done_pipe.h"
#include "internal/platform/look_path.h"
#include "internal/platform/unique_fd.h"

extern char** environ;

namespace torvelin::platform {

RunForOutputResult RunForOutput(const base::Context& ctx, const OutputChildStarter& start,
                                const RunForOutputOptions& opts) {
  RunForOutputResult res;
  if (ctx.Done()) {
    res.Err = ctx.Err();
    return res;
  }
  auto out = MakePipe();
  if (!out) {
    res.Err = out.error();
    return res;
  }
  std::optional<Pipe> in;
  if (opts.Input) {
    auto p = MakePipe();
    if (!p) {
      res.Err = p.error();
      return res;
    }
    in = std::move(*p);
  }
  auto child = start(in ? in->Read.get() : -1, out->Write.get(),
                     opts.Output.CombineStderr ? out->Write.get() : -1);
  if (in) in->Read.Reset();
  out->Write.Reset();
  if (!child) {
    res.Err = child.error();
    return res;
  }
  child->KillGroupWhenDone(ctx);
  if (in) {
    // A child that has gone, or closed its input, gets EPIPE here rather than SIGPIPE in this
    // process; the exit status tells what it made of its input.
    (void)WritePipe(in->Write.get(), *opts.Input);
    in->Write.Reset();
  }

  // The end of ctx wakes the poll below.
  std::optional<DonePipe> done(std::in_place, ctx);
  base::Error failure;
  const size_t limit = opts.Output.MaxOutput;
  for (;;) {
    pollfd fds[2] = {{out->Read.get(), POLLIN, 0}, {done->Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = base::SysError(errno);
      break;
    }
    if (fds[1].revents != 0 || ctx.Done()) {
      failure = ctx.Err();
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out->Read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or a read failure: the exit status decides)
    const size_t got = static_cast<size_t>(n);
    if (res.Output.size() + got > limit) {
      res.Output.append(buf, limit - res.Output.size());
      failure = opts.OutputLimit ? opts.OutputLimit : base::NewError("output exceeds limit");
      break;
    }
    res.Output.append(buf, got);
  }
  done.reset();
  if (failure) child->KillGroup();
  auto exit = child->Wait(opts.EndGroup);
  if (exit) res.Exit = *exit;
  if (failure) {
    res.Err = failure;
  } else if (!exit) {
    res.Err = base::Errorf("wait: {}", base::W(exit.error()));
  } else if (!exit->Success()) {
    res.Err = base::NewError(exit->Text());
  }
  return res;
}

CommandOutputResult CommandOutput(const base::Context& ctx, const std::string& program,
                                  const std::vector<std::string>& args,
                                  const CommandOutputOptions& opts) {
  CommandOutputResult res;
  if (ctx.Done()) {
    res.Err = ctx.Err();
    return res;
  }
  std::string path = LookPath(program);
  if (path.empty()) {
    res.Err = base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(program));
    return res;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  RunForOutputOptions run_opts{
      .Output = opts,
      .Input = std::nullopt,
      .OutputLimit = base::Errorf("{}: output exceeds {} bytes", program, opts.MaxOutput),
      // What a program that ended normally left running (a service it started) is its business.
      .EndGroup = false,
  };
  RunForOutputResult run = RunForOutput(
      ctx,
      [&](int in_fd, int out_fd, int err_fd) -> base::Result<ChildProcess> {
        // Its own process group, so that a cancelled run kills whatever the program started too.
        auto child = StartChild(path, argv, env, in_fd, out_fd, err_fd);
        if (!child) {
          const base::Errno* e = base::As<base::Errno>(child.error());
          return std::unexpected(
              base::Errorf("fork/exec {}: {}", path, base::W(base::SysError(e ? e->Value : EIO))));
        }
        return child;
      },
      run_opts);
  res.Output = std::move(run.Output);
  res.Err = std::move(run.Err);
  return res;
}

}  // namespace torvelin::platform
