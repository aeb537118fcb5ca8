#pragma once
// The interrupt (SIGINT) and termination (SIGTERM) signals turned into one ordinary call on a
// thread of its own, for programs that end in an orderly way when they are asked to stop. The
// handler only writes the signal's number to a pipe (all that an asynchronous handler may safely
// do); a waiting thread reads it and makes the call.

#include <functional>
#include <memory>
#include <string>

namespace torvelin::platform {

class SignalWatch {
 public:
  // Installs the handlers and starts waiting. on_signal runs once, with the number of the first
  // signal that arrives, on the watch's thread; later signals are absorbed while the watch is
  // held; on_signal must not call Stop. Only one watch may be held at a time in a process. When the
  // pipe cannot be made the signals keep their previous handling.
  explicit SignalWatch(std::function<void(int signo)> on_signal);
  // Stop().
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Restores the handlers installed before and ends the waiting thread without calling
  // on_signal (unless a signal already did). A second call does nothing.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The name of a signal as logs give it: "interrupt" for SIGINT, "terminated" for SIGTERM, else
// "signal N".
std::string SignalName(int signo);

}  // namespace torvelin::platform
