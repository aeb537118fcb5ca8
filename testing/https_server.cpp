/*
 * Runs a Python HTTPS server as a child process, with a routes file that the parent rewrites and a
 * pipe that carries the child's standard output back. The constructor makes the key and
 * certificate, writes the routes, spawns the script and waits for its port line. A failed step
 * returns early and leaves pid_ or port_ unset, which ok() reports. WaitForLine consumes the
 * output, so lines it passes over are gone for later calls.
 */
#include "testing/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

extern char** environ;

namespace torvelin::testing {
namespace {

// Escapes only quotes and backslashes, so s must hold no control characters.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

HTTPSServer::HTTPSServer() {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                    " -keyout '" + dir_.Join("key.pem") + "' -out '" + CertFile() +
                    "' >/dev/null 2>&1";
  if (RunCommand(cmd) != 0) {
    ADD_FAILURE() << "openssl could not make a certificate";
    return;
  }
  WriteRoutes();
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy that dup2 puts on
  // descriptor 1 does not carry the flag. Closing the parent's write end after the spawn lets read
  // see end of file once the child is gone.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string script = std::string(TV_TESTING_DIR) + "/https_server.py";
  std::string key = dir_.Join("key.pem"), cert = CertFile(), routes = dir_.Join("routes.json");
  const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(),
                        routes.c_str(), nullptr};
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_fd_ = out[0];
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure, and the destructor kills any positive
    // pid_.
    pid_ = -1;
    ADD_FAILURE() << "cannot start /usr/bin/python3";
    return;
  }
  std::string line = WaitForLine("port ");
  if (line.empty()) {
    ADD_FAILURE() << "the HTTPS server did not start";
    return;
  }
  // Skips the five characters of "port ", so "port 8443" gives 8443.
  port_ = std::atoi(line.c_str() + 5);
}

HTTPSServer::~HTTPSServer() {
  // The child is reaped before dir_, a member, is destroyed and removes the files the child was
  // given.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string HTTPSServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HTTPSServer::SetRoute(const std::string& path, const std::string& route_json) {
  routes_[path] = route_json;
  WriteRoutes();
}

void HTTPSServer::WriteRoutes() {
  std::string json = "{";
  for (const auto& [path, route] : routes_) {
    if (json.size() > 1) json += ",";
    json += JsonString(path) + ":" + route;
  }
  WriteFileOrDie(dir_.Join("routes.json"), json + "}");
}

std::string HTTPSServer::WaitForLine(const std::string& prefix) {
  // One deadline covers the whole call, so output that does not match never restarts the 20
  // seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t nl;
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace torvelin::testing
