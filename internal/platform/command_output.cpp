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
#include "internal/platform/process.h"
#include "internal/platform/unique_fd.h"

extern char** environ;

namespace torvelin::platform {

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
  auto out = MakePipe();
  if (!out) {
    res.Err = out.error();
    return res;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Its own process group, so that a cancelled run kills whatever the program started too.
  auto child =
      StartChild(path, argv, env, -1, out->write.get(), opts.CombineStderr ? out->write.get() : -1);
  out->write.Reset();
  if (!child) {
    const base::Errno* e = base::As<base::Errno>(child.error());
    res.Err = base::Errorf("fork/exec {}: {}", path, base::W(base::SysError(e ? e->value : EIO)));
    return res;
  }

  // The end of ctx wakes the poll below.
  std::optional<DonePipe> done(std::in_place, ctx);
  base::Error failure;
  for (;;) {
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {done->Fd(), POLLIN, 0}};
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
    ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or a read failure: the exit status decides)
    if (res.Output.size() + static_cast<size_t>(n) > opts.MaxOutput) {
      failure = base::Errorf("{}: output exceeds {} bytes", program, opts.MaxOutput);
      break;
    }
    res.Output.append(buf, static_cast<size_t>(n));
  }
  done.reset();
  if (failure) child->KillGroup();
  // What a program that ended normally left running (a service it started) is its business.
  auto exit = child->Wait(/*end_group=*/false);
  if (failure) {
    res.Err = failure;
  } else if (!exit) {
    res.Err = base::Errorf("wait: {}", base::W(exit.error()));
  } else if (!exit->Success()) {
    res.Err = base::NewError(exit->Text());
  }
  return res;
}

}  // namespace torvelin::platform
