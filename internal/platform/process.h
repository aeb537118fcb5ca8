#pragma once
// Running a helper program (git, an agent's server) as a child process: no shell, a fixed
// argument vector and environment, standard error on /dev/null, its own process group, and a
// deadline after which the whole group is killed.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::platform {

// The first of dirs holding an executable regular file named name ("" when none does).
std::string FindExecutable(const std::string& name, const std::vector<std::string>& dirs);

// Runs path with argv (argv[0] included) and exactly the environment env ("NAME=value" items) and
// waits at most timeout for it. Gives the exit code; a child killed by a signal, or one still
// running at the deadline (then killed with its group), fails.
base::Result<int> RunDiscarded(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, base::Duration timeout);

extern const base::Error ErrChildTimeout;  // "platform: child process timed out"

// Both ends of a pipe, close-on-exec.
struct Pipe {
  UniqueFd Read;
  UniqueFd Write;
};
base::Result<Pipe> MakePipe();

// What StartChild sets up besides the program and its streams.
struct ChildOptions {
  // The child's working directory; empty keeps this process's. A folder that cannot be entered
  // fails the start.
  std::string Dir;
  // The child is sent SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG follows the
  // starting thread, not the process): start it from a thread that lives as long as the child
  // should, so that a daemon killed outright leaves no child behind. Descriptor form only.
  bool KillWithStartingThread = false;
  // A session of its own (so also a process group of its own), without a controlling terminal.
  bool NewSession = false;
};

// How a child ended.
struct ChildExit {
  bool Exited = false;  // exited on its own with code; otherwise ended by signal
  int Code = 0;
  int Signal = 0;
  bool Success() const { return Exited && Code == 0; }
  // "exit status N" for an exit, "signal: <strsignal text, first letter lower-case>" for a
  // signal ("signal: killed").
  std::string Text() const;
};

// A started child that leads a process group of its own (its pgid is its pid). Killing reaches
// the whole group; the group id cannot be reused before Wait has reaped the leader, so a kill
// after the leader exited but before Wait reaps it still names the right group. KillGroup may be
// called from any thread (a deadline callback) while another thread is in Wait.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  // A child still unreaped is killed with its group and reaped.
  ~ChildProcess();

  pid_t PID() const;
  // SIGKILL to the group; nothing once the leader is reaped.
  void KillGroup() const;
  // Waits for the leader to end and reaps it. With end_group, whatever is left in its group is
  // killed first, so that nothing the child started outlives the wait. A second call gives the
  // first answer.
  base::Result<ChildExit> Wait(bool end_group = true);
  // Asks the whole group to end (SIGTERM), waits at most grace for the leader to exit, then kills
  // whatever is left of the group (SIGKILL) and reaps the leader. A leader already reaped gives
  // its recorded exit.
  base::Result<ChildExit> Terminate(base::Duration grace);
  // Waits for the leader to exit, ending the group as Wait does; when ctx ends first, the group
  // is ended with Terminate(grace) instead.
  base::Result<ChildExit> Wait(const base::Context& ctx, base::Duration grace);
  // From now on the end of ctx sends SIGKILL to the group, unless the leader has been reaped by
  // then (a ctx already done kills it at once). Replaces an earlier binding.
  void KillGroupWhenDone(const base::Context& ctx);

  struct State;

 private:
  friend struct ChildStarter;
  std::shared_ptr<State> state_;
};

// Starts path with argv and exactly env in a new process group, all signals at their defaults
// and none blocked. Its standard input reads stdin_fd, its standard output and error write
// stdout_fd and stderr_fd (each -1: /dev/null). The caller keeps (and closes) its own copies of
// the fds. A failure to start is PathError("spawn", path, errno).
base::Result<ChildProcess> StartChild(const std::string& path, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int stdin_fd,
                                      int stdout_fd, int stderr_fd,
                                      const ChildOptions& options = {});

// An executable named by a descriptor open on it (read-only, close-on-exec), and the name that
// error texts give it.
struct OpenExecutable {
  int Fd = -1;
  std::string Name;
};

// Starts exactly the file open at exe.fd (execveat with AT_EMPTY_PATH: renaming or replacing its
// path afterwards changes nothing) with argv and exactly env, in a session of its own (so also a
// process group of its own), all signals at their defaults and none blocked; the standard streams
// as in the path form. A file the kernel cannot run from a descriptor fails to start: an
// interpreter script ("#!") gives ENOENT, since its close-on-exec descriptor is gone by the time
// the interpreter would open it. A failure to start is PathError("execveat", exe.name, errno);
// no child is left behind. options.Dir is not used by this form.
base::Result<ChildProcess> StartChild(const OpenExecutable& exe,
                                      const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, int stdin_fd,
                                      int stdout_fd, int stderr_fd,
                                      const ChildOptions& options = {});

// Writes all of data to a pipe without letting a reader that has gone raise SIGPIPE in this
// process: the write fails with EPIPE instead.
[[nodiscard]] base::Error WritePipe(int fd, std::string_view data);

// Starts path with args (after argv[0] = path) detached: a session of its own, standard streams on
// /dev/null, not our child (the intermediate child exits at once and is reaped here), so no zombie
// is left and no terminal reaches it. Gives the started program's pid; an exec failure is
// reported ("exec <path>: <cause>").
base::Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace torvelin::platform
