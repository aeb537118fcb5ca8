#pragma once
// A descriptor that becomes readable when a context ends, so that a poll(2) loop over file
// descriptors also wakes on cancellation.

#include "internal/base/context.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::platform {

class DonePipe {
 public:
  // Watches ctx from now until destruction. When the pipe cannot be made, fd() is -1 (poll
  // ignores it) and only Done() tells.
  explicit DonePipe(const base::Context& ctx);
  DonePipe(const DonePipe&) = delete;
  DonePipe& operator=(const DonePipe&) = delete;

  // Readable (POLLIN) once the context has ended.
  int Fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
  base::DoneCallback on_done_;  // reset first on destruction, before the fds close
};

}  // namespace torvelin::platform
