#pragma once
// A local HTTPS server for tests (/usr/bin/python3 with http.server) on 127.0.0.1 and an
// ephemeral port, with a self-signed certificate made by openssl for this server alone. What it
// answers is set per path with SetRoute; every request is reported as a line that tests can wait
// for.

#include <sys/types.h>

#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace torvelin::testing {

class HTTPSServer {
 public:
  // Starts the server; failures fail the current test (check ok()).
  HTTPSServer();
  ~HTTPSServer();  // kills the server
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  // "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // The certificate that verifies this server (and nothing else).
  std::string CertFile() const { return dir_.Join("cert.pem"); }

  // The answer for path; route_json is one route object (see https_server.py).
  void SetRoute(const std::string& path, const std::string& route_json);
  // The next line of the server that begins with prefix (earlier lines are passed over); ""
  // when none comes within 20 s or the server has ended.
  std::string WaitForLine(const std::string& prefix);

 private:
  void WriteRoutes();

  TempDir dir_;
  std::map<std::string, std::string> routes_;  // path -> route JSON
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string pending_;  // read but not yet returned
};

}  // namespace torvelin::testing
