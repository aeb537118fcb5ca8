#pragma once
// The byte streams a plug-in connection runs over: the plug-in's standard output to read and its
// standard input to write, and a way to end the connection from any task.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::plugin::proxy {

// One connection to a plug-in. Read is called by one task at a time and Write by one task at a
// time (the proxy serialises its writers); Close may be called from any task, also while another
// is inside Read or Write, and more than once.
class Stream : public platform::Reader, public platform::Writer {
 public:
  // Ends the connection: a Read blocked on another task returns (end of stream or an error) and
  // later writes fail. Never reads or writes through a descriptor that may have been reused.
  virtual void Close() = 0;
};

// The standard streams of a plug-in started as a child process (platform::StartChild: its own
// process group, standard error as given). Close sends SIGKILL to the child's group and reaps
// the child; with every writer of its output pipe gone, a blocked Read sees the end of the
// stream, and writes fail with EPIPE. The output descriptor is closed only by the destructor, and
// the input descriptor only under the lock its writers hold, so no task can reach a reused
// descriptor.
class ChildStream final : public Stream {
 public:
  // Starts path with argv and exactly env. stderr_fd -1 sends its standard error to /dev/null;
  // options.Dir is the child's working directory.
  static base::Result<std::shared_ptr<ChildStream>> Start(
      const std::string& path, const std::vector<std::string>& argv,
      const std::vector<std::string>& env, int stderr_fd = -1,
      const platform::ChildOptions& options = {});
  // The stream of a child started elsewhere (a verified launch): out_read reads its standard
  // output, in_write writes its standard input; the child's own copies are already closed.
  static std::shared_ptr<ChildStream> Adopt(platform::ChildProcess child,
                                            platform::UniqueFd out_read,
                                            platform::UniqueFd in_write);
  ~ChildStream() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  // After CloseInput fails with EPIPE.
  [[nodiscard]] base::Error Write(std::string_view data) override;
  void Close() override;

  // Closes the child's standard input, so that a child reading it sees its end, and leaves the
  // child running and its output readable. Waits for a write in progress on another task.
  void CloseInput();
  // Waits until the child exits by itself or ctx ends, and then kills its group; reaps it
  // either way. After Close, gives the exit Close recorded.
  base::Result<platform::ChildExit> WaitExit(const base::Context& ctx);

  pid_t PID() const { return pid_; }
  // How the child ended, once Close or WaitExit has reaped it.
  std::optional<platform::ChildExit> Exit();

 private:
  ChildStream() = default;

  platform::UniqueFd out_;  // the child's standard output, read end
  std::mutex in_mu_;        // held by each write and by CloseInput
  platform::UniqueFd in_;   // the child's standard input, write end; under in_mu_
  pid_t pid_ = 0;
  std::mutex mu_;                 // guards closed_ and exit_
  platform::ChildProcess child_;  // set once by Start; its own methods are safe across tasks
  bool closed_ = false;
  std::optional<platform::ChildExit> exit_;
};

}  // namespace torvelin::plugin::proxy
