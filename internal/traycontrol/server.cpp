#include "internal/traycontrol/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/privatefs/harden.h"
#include "internal/privatefs/root.h"
#include "internal/traycontrol/protocol.h"

namespace torvelin::traycontrol {

namespace {

// "listen unix <path>: <op>: <errno text>".
base::Error ListenError(const std::string& path, std::string_view op, int errnum) {
  return base::Errorf("listen unix {}: {}: {}", path, op, base::W(base::SysError(errnum)));
}

// One accepted connection. The deadline timer may fire while the connection's task reads: it shuts
// the socket down for reading, which ends the blocked read, but never touches a closed fd. The
// answer is written without waiting (it is far smaller than a socket's buffer), so the deadline
// need not guard the write.
struct Conn {
  std::mutex Mu;
  platform::UniqueFd Fd;

  void Cut() {
    std::lock_guard lock(Mu);
    if (Fd.Valid()) ::shutdown(Fd.get(), SHUT_RD);
  }
  void Close() {
    std::lock_guard lock(Mu);
    Fd.Reset();
  }
};

// Reads up to and including the first line feed, at most one byte past the longest line. Empty
// when the peer closed, stopped sending or the deadline cut the connection before a line feed
// came, or when the line is too long.
std::string ReadRequestLine(int fd) {
  std::string line;
  char buf[kMaxRequestBytes + 1];
  while (line.size() <= kMaxRequestBytes) {
    ssize_t n = ::recv(fd, buf, kMaxRequestBytes + 1 - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      return line.size() <= kMaxRequestBytes ? line : "";
    }
    line.append(chunk);
  }
  return "";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failure to answer is ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Server::Server(std::string socket, std::string version, std::function<void()> quit)
    : Server(std::move(socket), std::move(version), std::move(quit), Options{}) {}

Server::Server(std::string socket, std::string version, std::function<void()> quit, Options options)
    : socket_(std::move(socket)),
      version_(std::move(version)),
      quit_(std::move(quit)),
      options_(options) {}

Server::~Server() {
  (void)Close();
  tasks_.Close();
  tasks_.Wait();
}

base::Error Server::Start() {
  std::lock_guard lock(mu_);
  if (listener_.Valid() || accept_thread_.joinable()) {
    return base::NewError("traycontrol: server already started");
  }
  TV_ASSIGN_OR_RETURN_ERR(std::string dir, base::filepath::Abs(base::filepath::Dir(socket_)));
  TV_TRY_ERR(privatefs::EnsureDir(
      dir, privatefs::DirPolicy{
               .Access = privatefs::kDirPrivate, .RepairOwned = true, .AllowExisting = true}));
  ::unlink(socket_.c_str());  // a socket left by a tray that did not end in order

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (socket_.empty() || socket_.size() >= sizeof sun.sun_path) {
    return ListenError(socket_, "bind", EINVAL);
  }
  std::memcpy(sun.sun_path, socket_.data(), socket_.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return ListenError(socket_, "socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    return ListenError(socket_, "bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(socket_.c_str());
    return ListenError(socket_, "listen", e);
  }
  if (base::Error err = privatefs::HardenOwnedPrivateSocket(socket_)) {
    fd.Reset();
    ::unlink(socket_.c_str());
    return err;
  }
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    int e = errno;
    fd.Reset();
    ::unlink(socket_.c_str());
    return base::SysError(e);
  }
  accept_thread_ = std::thread([this, l = fd.get(), w = wake.get()] { Serve(l, w); });
  listener_ = std::move(fd);
  wake_ = std::move(wake);
  return {};
}

base::Error Server::Close() {
  platform::UniqueFd listener;
  platform::UniqueFd wake;
  std::thread accept_thread;
  {
    std::lock_guard lock(mu_);
    if (!listener_.Valid()) return {};
    listener = std::move(listener_);
    wake = std::move(wake_);
    accept_thread = std::move(accept_thread_);
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  accept_thread.join();
  base::Error err = listener.Close();
  ::unlink(socket_.c_str());
  return err;
}

void Server::Serve(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents != 0) return;
    platform::UniqueFd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) continue;  // the client gave up, or a passing shortage; poll again
    auto shared = std::make_shared<platform::UniqueFd>(std::move(conn));
    (void)tasks_.Spawn([this, shared] { Handle(std::move(*shared)); });
  }
}

void Server::Handle(platform::UniqueFd fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != ::geteuid()) {
    options_.Log->Warn("traycontrol: refused connection from another user",
                       {{"peer_uid", static_cast<int64_t>(cred.uid)},
                        {"peer_pid", static_cast<int64_t>(cred.pid)}});
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->Fd = std::move(fd);
  const int raw = conn->Fd.get();
  std::unique_ptr<base::Timer> deadline =
      options_.Clock->AfterFunc(kConnectionDeadline, [conn] { conn->Cut(); });

  const std::string line = ReadRequestLine(raw);
  deadline->Stop();
  Reply reply = line.empty() ? Refusal(kInvalidRequest) : Answer(line, version_, options_.PID);
  base::Result<std::string> text = base::EncodeJson(reply.Body);
  if (text) WriteAll(raw, *text + "\n");
  conn->Close();

  if (reply.Quit && quit_) {
    if (tasks_.Spawn(quit_)) quit_();  // the group is closing: the server is going away anyway
  }
}

}  // namespace torvelin::traycontrol
