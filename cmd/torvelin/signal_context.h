#pragma once
// A context that the interrupt (Ctrl-C) or the termination signal (SIGTERM) cancels, for the
// commands that run until the user stops them. While it is held the two signals no longer end the
// process; releasing it restores the handlers that were installed before.

#include "internal/base/context.h"

namespace torvelin::cli {

class SignalContext {
 public:
  // Only one may be held at a time in a process.
  explicit SignalContext(const base::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }

 private:
  struct Impl;
  base::Context ctx_;
  Impl* impl_;
};

}  // namespace torvelin::cli
