#pragma once
// What the tests of the web accessors share: one request through a handler family's routes, and
// a real loopback HTTP server over them for clients that go away mid-request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/json_value.h"
#include "internal/daemon/remote_web.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/web/server.h"

namespace torvelin::daemon::testutil {

// A prepared run of a plug-in script by its path, in a session of its own.
class ScriptCommand final : public PreparedRemotePluginCommand {
 public:
  explicit ScriptCommand(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  base::Result<platform::ChildProcess> Start(const PluginStdio& io) override {
    return platform::StartChild(argv_[0], argv_, io.Env, io.Stdin, io.Stdout, io.Stderr,
                                platform::ChildOptions{.NewSession = true});
  }
  void Close() override {}

 private:
  std::vector<std::string> argv_;
};

struct Answer {
  int Status = 0;
  std::string Body;
  base::JsonValue JSON;

  // The text of a string member, "<absent>" when there is none.
  std::string Str(std::string_view key) const {
    const base::JsonValue* m = JSON.Find(key);
    return m == nullptr ? "<absent>" : m->AsString();
  }
};

inline Answer Do(web::HandlerRegistrar& h, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  httpserver::Router router;
  h.Register(router);
  httpserver::Request r;
  r.Method = method;
  r.Path = path;
  r.RawPath = path;
  r.Ctx = base::Background();
  r.SetBody(body);
  httpserver::Recorder w;
  router.ServeHTTP(w, r);
  Answer a{w.Status(), w.Body(), {}};
  if (auto v = base::ParseJson(w.Body())) a.JSON = *v;
  return a;
}

// A family's routes served on a loopback port until destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(web::HandlerRegistrar& h) {
    h.Register(router_);
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::ResponseWriter& w, httpserver::Request& r) { router_.ServeHTTP(w, r); });
    auto l = httpserver::TCPListener::Listen("127.0.0.1", 0);
    if (l) listener_ = std::move(*l);
    if (listener_) serve_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~LoopbackServer() {
    server_->Shutdown(std::chrono::seconds(5));
    if (serve_.joinable()) serve_.join();
  }
  bool Ok() const { return listener_ != nullptr; }
  int Port() const { return listener_->Port(); }

  // Sends one request without reading the answer; Leave(fd) then closes the connection.
  int Send(const std::string& method, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = method + " " + path +
                              " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, req.data(), req.size());
    }
    return fd;
  }
  static void Leave(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

 private:
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<httpserver::TCPListener> listener_;
  std::thread serve_;
};

}  // namespace torvelin::daemon::testutil
