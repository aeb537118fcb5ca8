#pragma once
// The tray program's private control socket: a Unix-domain stream socket, mode 0600 in a folder
// of mode 0700, on which a process of the same user sends one request line and reads one answer
// (protocol.h). A peer of another uid (SO_PEERCRED) is closed without an answer. Each connection
// lives at most 3 s and is read for at most 4,097 bytes, so no client can hold the server long
// or make it read much; connections are served concurrently, each on a task of its own.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/platform/unique_fd.h"

namespace torvelin::traycontrol {

// The time one connection may take, reading and writing together.
inline constexpr base::Duration kConnectionDeadline = std::chrono::seconds(3);

class Server {
 public:
  struct Options {
    base::Clock* Clock = &base::RealClock();  // runs each connection's deadline
    base::Logger* Log = &base::DiscardLogger();
    int64_t PID = ::getpid();  // reported in every successful answer
  };

  // quit may be empty; it runs on a task of its own after a quit-for-update answer was written.
  Server(std::string socket, std::string version, std::function<void()> quit);
  Server(std::string socket, std::string version, std::function<void()> quit, Options options);
  // Close(), then waits for the connections still being served (each ends by its deadline).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the socket's folder private (created when missing, repaired when the user owns it),
  // replaces whatever lies at the socket path (a socket left by an earlier run), listens, makes
  // the socket node owner-only and starts serving. A failure leaves no socket file behind.
  [[nodiscard]] base::Error Start();
  // Stops listening and removes the socket file; connections already accepted run to their end.
  // Safe when not started or already closed.
  [[nodiscard]] base::Error Close();

 private:
  void Serve(int listen_fd, int wake_fd);
  void Handle(platform::UniqueFd conn);

  const std::string socket_;
  const std::string version_;
  const std::function<void()> quit_;
  const Options options_;

  std::mutex mu_;                // guards the three below
  platform::UniqueFd listener_;  // set by Start, taken away by Close
  platform::UniqueFd wake_;      // written by Close to end the accept loop
  std::thread accept_thread_;
  base::TaskGroup tasks_;  // one per connection, and the quit calls
};

}  // namespace torvelin::traycontrol
