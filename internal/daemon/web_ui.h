#pragma once
// The daemon's local web server: built after the control server unless the settings' web section
// turns it off, its three hooks set on the control server, run under the serve context.

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/daemon/config.h"
#include "internal/web/server.h"

namespace torvelin::daemon {

class ControlServer;

class WebUI {
 public:
  // Null when web.enabled is false, or when the server cannot be built ("web: construct server
  // failed; local web UI disabled this run" logged, the cause set as the control server's web
  // error): the control commands then answer "web UI not running".
  static std::unique_ptr<WebUI> Build(const WebConfig& cfg, const std::string& state_dir,
                                      ControlServer& control, base::Logger& log,
                                      base::Clock& clock);
  // Takes the hooks back from the control server.
  ~WebUI();
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // Serves until ctx ends; a failure is logged ("web: server exited unexpectedly"), given to the
  // control server as its web error (status's webError) with the hooks taken back, and the
  // daemon goes on without the web UI.
  void Run(const base::Context& ctx);
  web::Server& Server() { return *server_; }

 private:
  WebUI(std::unique_ptr<web::Server> server, ControlServer& control, base::Logger& log,
        std::string bind, int64_t port, std::string portinfo);

  std::unique_ptr<web::Server> server_;
  ControlServer& control_;
  base::Logger& log_;
  const std::string bind_;
  const int64_t port_;
  const std::string portinfo_;
};

}  // namespace torvelin::daemon
