/*
 * Runs a child process behind two pipes, one for each direction, and passes raw bytes through
 * them. Start makes the pipes and the child, then gives the parent's ends to Adopt, which builds
 * the stream. in_mu_ covers the input descriptor and mu_ the exit state, so a writer blocked on a
 * full pipe cannot keep Close from killing the child.
 */
#include "internal/plugin/proxy/stream.h"

#include <errno.h>
#include <unistd.h>

namespace torvelin::plugin::proxy {

base::Result<std::shared_ptr<ChildStream>> ChildStream::Start(
    const std::string& path, const std::vector<std::string>& argv,
    const std::vector<std::string>& env, int stderr_fd, const platform::ChildOptions& options) {
  TV_ASSIGN_OR_RETURN(platform::Pipe in, platform::MakePipe());
  TV_ASSIGN_OR_RETURN(platform::Pipe out, platform::MakePipe());
  TV_ASSIGN_OR_RETURN(
      platform::ChildProcess child,
      platform::StartChild(path, argv, env, in.Read.get(), out.Write.get(), stderr_fd, options));
  // The child holds its own copies; ours would keep its output open after it died.
  out.Write.Reset();
  // While a read end stayed open here, a write after the child's death could fill the pipe and
  // block instead of failing with EPIPE.
  in.Read.Reset();
  return Adopt(std::move(child), std::move(out.Read), std::move(in.Write));
}

std::shared_ptr<ChildStream> ChildStream::Adopt(platform::ChildProcess child,
                                                platform::UniqueFd out_read,
                                                platform::UniqueFd in_write) {
  // make_shared cannot reach the private constructor.
  std::shared_ptr<ChildStream> s(new ChildStream());
  s->pid_ = child.PID();
  s->child_ = std::move(child);
  s->out_ = std::move(out_read);
  s->in_ = std::move(in_write);
  return s;
}

ChildStream::~ChildStream() { Close(); }

base::Result<size_t> ChildStream::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(out_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(base::SysError(errno));
  }
}

base::Error ChildStream::Write(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (!in_.Valid()) return base::SysError(EPIPE);
  return platform::WritePipe(in_.get(), data);
}

void ChildStream::CloseInput() {
  std::lock_guard lock(in_mu_);
  in_.Reset();
}

base::Result<platform::ChildExit> ChildStream::WaitExit(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (exit_) return *exit_;
  }
  // Not under mu_: the wait may be long, and Close must stay free to end the child meanwhile.
  auto exit = child_.Wait(ctx, base::Duration::zero());
  std::lock_guard lock(mu_);
  if (!exit) {
    // Close reaped the child between this wait's first look and its own.
    if (exit_) return *exit_;
    return exit;
  }
  // The child is reaped, so a later Close, the destructor's included, must not signal a group id
  // that the system may have reused.
  closed_ = true;
  exit_ = *exit;
  return exit;
}

void ChildStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The kill comes first, or Wait would last as long as the child chose to run.
  child_.KillGroup();
  auto exit = child_.Wait();
  if (exit) exit_ = *exit;
}

std::optional<platform::ChildExit> ChildStream::Exit() {
  std::lock_guard lock(mu_);
  return exit_;
}

}  // namespace torvelin::plugin::proxy
