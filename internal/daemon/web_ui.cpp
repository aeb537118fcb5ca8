/*
 * Builds the local web server from the settings, ties it to the control server and runs it. Build
 * sets three hooks through which control commands reach the server; they are cleared when Run
 * fails or the object is destroyed. A failure while building or serving is stored as the control
 * server's web error and does not stop the daemon.
 */
#include "internal/daemon/web_ui.h"

#include "internal/base/paths.h"
#include "internal/daemon/control.h"
#include "internal/version/version.h"

namespace torvelin::daemon {

std::unique_ptr<WebUI> WebUI::Build(const WebConfig& cfg, const std::string& state_dir,
                                    ControlServer& control, base::Logger& log, base::Clock& clock) {
  // An unset value counts as on; only an explicit false turns the UI off, and that sets no web
  // error.
  if (cfg.Enabled.has_value() && !*cfg.Enabled) return nullptr;
  web::Options o;
  o.Bind = cfg.Bind.empty() ? "127.0.0.1" : cfg.Bind;
  o.Port = cfg.Port;
  o.PortInfoDir = state_dir;
  o.Version = std::string(version::kVersion);
  o.SessionTTL = std::chrono::hours(24);
  o.Clock = &clock;
  o.Logger = &log;
  auto server = web::NewServer(o);
  if (!server) {
    log.Warn("web: construct server failed; local web UI disabled this run",
             {{"err", server.error()}});
    control.SetWebError(server.error().Message());
    return nullptr;
  }
  std::unique_ptr<WebUI> ui(
      new WebUI(std::move(*server), control, log, o.Bind, o.Port,
                base::filepath::Join({state_dir, std::string(web::kPortInfoFileName)})));
  // The hooks hold this raw pointer. It stays valid when ui is moved to the caller, since the
  // server lives on the heap.
  web::Server* s = ui->server_.get();
  control.SetWebTokenIssuer([s] { return s->IssueTokenURL(); });
  control.SetWebBootstrapFileIssuer([s] { return s->IssueBootstrapFile(); });
  control.SetWebSessionRevoker([s] { return s->Sessions().RevokeAll(); });
  return ui;
}

WebUI::WebUI(std::unique_ptr<web::Server> server, ControlServer& control, base::Logger& log,
             std::string bind, int64_t port, std::string portinfo)
    : server_(std::move(server)),
      control_(control),
      log_(log),
      bind_(std::move(bind)),
      port_(port),
      portinfo_(std::move(portinfo)) {}

WebUI::~WebUI() {
  // Runs before server_ is destroyed, so no hook is left with a dangling pointer; control must
  // outlive this object.
  control_.SetWebTokenIssuer(nullptr);
  control_.SetWebBootstrapFileIssuer(nullptr);
  control_.SetWebSessionRevoker(nullptr);
}

void WebUI::Run(const base::Context& ctx) {
  log_.Info("web: local UI listener starting",
            {{"bind", bind_}, {"configured_port", port_}, {"portinfo", portinfo_}});
  if (base::Error err = server_->Start(ctx)) {
    log_.Warn("web: server exited unexpectedly", {{"err", err}});
    // The hooks go, so that the web commands answer "web UI not running: <cause>" rather than
    // the server's "before listener binds".
    control_.SetWebTokenIssuer(nullptr);
    control_.SetWebBootstrapFileIssuer(nullptr);
    control_.SetWebSessionRevoker(nullptr);
    control_.SetWebError(err.Message());
  }
}

}  // namespace torvelin::daemon
