#include "internal/platform/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"
#include "internal/platform/look_path.h"
#include "internal/platform/unique_fd.h"

extern char** environ;

namespace torvelin::platform {
namespace {

base::Error WaitText(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait: {}", base::W(base::SysError(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  return base::NewError("child ended in an unknown state");
}

}  // namespace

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
  int out[2];
  int done[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.Err = base::SysError(errno);
    return res;
  }
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.Err = base::SysError(errno);
    return res;
  }
  UniqueFd done_r(done[0]), done_w(done[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  if (opts.CombineStderr) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Its own process group, so that a cancelled run kills whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Reset();
  if (rc != 0) {
    res.Err = base::Errorf("fork/exec {}: {}", path, base::W(base::SysError(rc)));
    return res;
  }

  // The end of ctx writes one byte to the done pipe, which wakes the poll below.
  int wake_fd = done_w.get();
  base::DoneCallback on_done = ctx.OnDone([wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });
  base::Error failure;
  for (;;) {
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {done_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = base::SysError(errno);
      break;
    }
    if (fds[1].revents != 0) {
      failure = ctx.Err();
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out_r.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output (or a read failure: the exit status decides)
    if (res.Output.size() + static_cast<size_t>(n) > opts.MaxOutput) {
      failure = base::Errorf("{}: output exceeds {} bytes", program, opts.MaxOutput);
      break;
    }
    res.Output.append(buf, static_cast<size_t>(n));
  }
  on_done.Reset();
  if (failure) ::kill(-pid, SIGKILL);
  base::Error exit = WaitText(pid);
  res.Err = failure ? failure : exit;
  return res;
}

}  // namespace torvelin::platform
