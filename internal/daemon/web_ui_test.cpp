#include "internal/daemon/web_ui.h"

#include <gtest/gtest.h>

#include "internal/daemon/control.h"
#include "testing/temp_dir.h"

namespace torvelin::daemon {
namespace {

using namespace std::chrono_literals;

// A web server that could not start says why: in status (webError) and in the answer of every
// web command, not the server's own "before listener binds".
TEST(WebUITest, AServerThatDidNotStartSaysWhyInStatusAndTheWebCommands) {
  testing::TempDir dir;
  const std::string sock = dir.Join("state/torvelind.sock");
  base::FakeClock clock;
  base::CapturingLogger log;
  ControlServerOptions opts;
  opts.Clock = &clock;
  opts.Logger = &log;
  ControlServer control(sock, StatusInfo{}, nullptr, opts);
  ASSERT_FALSE(control.Start());
  auto send = [&](const std::string& cmd) {
    Request req;
    req.Command = cmd;
    base::Result<CommandResult> r = SendCommandWithTimeout(sock, 20s, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : CommandResult{};
  };
  const std::string cause =
      "web: bind \"0.0.0.0\": only loopback (127.0.0.1 or ::1) is supported in V1; LAN access "
      "deferred to V2 with mDNS + passkey + cert provisioning";
  {
    WebConfig cfg;
    cfg.Bind = "0.0.0.0";
    std::unique_ptr<WebUI> ui = WebUI::Build(cfg, dir.Join("state"), control, log, clock);
    ASSERT_NE(ui, nullptr);
    CommandResult status = send("status");
    ASSERT_TRUE(status.OK);
    EXPECT_EQ(status.Data.Find("webError"), nullptr);  // not failed (yet)
    ui->Run(base::Background());                       // returns at once: the bind is refused
    status = send("status");
    ASSERT_TRUE(status.OK);
    const base::JsonValue* err = status.Data.Find("webError");
    ASSERT_NE(err, nullptr) << base::EncodeJson(status.Data).value_or("");
    EXPECT_EQ(err->AsString(), cause);
    for (const char* cmd : {"web-issue-bootstrap-file", "web-issue-token", "web-revoke-sessions"}) {
      CommandResult r = send(cmd);
      EXPECT_FALSE(r.OK) << cmd;
      EXPECT_EQ(r.Error, "web UI not running: " + cause) << cmd;
    }
  }
  control.Stop();
}

}  // namespace
}  // namespace torvelin::daemon
