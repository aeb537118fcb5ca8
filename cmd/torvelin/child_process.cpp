/*
 * Starts a program with posix_spawn, blocks until it ends and turns the raw wait status into a
 * base::Error. A nonzero exit or a death by signal carries a ChildExit detail with the code, which
 * a failure to find or start the program does not, so a caller can tell the two apart.
 */
#include "cmd/torvelin/child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cmd/torvelin/entry.h"
#include "internal/base/text.h"
#include "internal/platform/look_path.h"

extern char** environ;

namespace torvelin::cli {
base::Error RunChild(const std::vector<std::string>& argv) {
  // argv must hold at least one element, as its first is read unchecked.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    program = platform::LookPath(argv[0]);
    if (program.empty()) {
      return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(argv[0]));
    }
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets translated.
  if (rc != 0) return base::Errorf("fork/exec {}: {}", program, base::W(base::SysError(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait: {}", base::W(base::SysError(errno)));
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return base::WithDetail("exit status " + std::to_string(code),
                            std::make_shared<ChildExit>(code));
  }
  if (WIFSIGNALED(status)) {
    // A child killed by a signal has no exit status of its own; the shell's convention.
    int sig = WTERMSIG(status);
    // SIGKILL, number 9, gives code 137.
    return base::WithDetail(std::string("signal: ") + ::strsignal(sig),
                            std::make_shared<ChildExit>(128 + sig));
  }
  return base::NewError("child ended in an unknown state");
}

}  // namespace torvelin::cli
