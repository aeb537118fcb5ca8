/*
 * Turns the `torvelin web` subcommands into a control request over the daemon's socket, a read of
 * portinfo.json or an edit of the settings file. AddWebCommands ties the names to the Run
 * functions; those that need a running daemon go through SendControlCommand and check the answer's
 * JSON themselves before printing. The port, enable and disable commands send no request, so they
 * work without a listening daemon. Failures travel back as base::Error, except in OpenInBrowser
 * and NotifyDaemonMaterializeConversation, which report on the streams they are given and let the
 * caller carry on.
 */
#include "cmd/torvelin/web_cmd.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "cmd/torvelin/state_dir.h"
#include "internal/base/file_util.h"
#include "internal/base/json.h"
#include "internal/base/json_kind.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/daemon/config.h"
#include "internal/daemon/control.h"
#include "internal/web/portinfo.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the opener
// inherits the user's environment, the desktop session's variables included.
extern char** environ;

namespace torvelin::cli {
namespace {

constexpr base::Duration kControlTimeout = std::chrono::seconds(5);

// The text member key of an object ("" when the data is no object or the member no text).
std::string TextMember(const base::JsonValue& data, std::string_view key) {
  // The kind is checked before Find, so an answer that is a list, a number or null gives "" here.
  if (!data.IsObject()) return "";
  const base::JsonValue* v = data.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : "";
}

base::Error RunIssueToken(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(base::JsonValue data, SendControlCommand("web-issue-token"));
  // Checked apart from the URL so that an answer of the wrong kind is reported by its kind, while
  // an object without a usable "url" gets the message below.
  if (!data.IsObject()) return base::Errorf("unexpected response shape: {}", base::KindWord(data));
  std::string url = TextMember(data, "url");
  if (url.empty()) return base::NewError("daemon returned empty URL");
  inv.Out << url << "\n";
  return {};
}

// The daemon answers with the path of a file, and that path rather than a URL goes to the browser.
// A failed launch still ends this command without an error, because OpenInBrowser only prints the
// target and the reason.
base::Error RunOpen(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(base::JsonValue data, SendControlCommand("web-issue-bootstrap-file"));
  std::string path = TextMember(data, "path");
  if (path.empty()) return base::NewError("daemon returned empty bootstrap path");
  OpenInBrowser(path, inv.Out, inv.Err);
  return {};
}

base::Error RunPort(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(std::string state, DefaultStateDir());
  auto info = web::ReadPortInfo(base::filepath::Join({state, std::string(web::kPortInfoFileName)}));
  if (!info) {
    return base::Errorf("read portinfo.json (is the daemon running?): {}", base::W(info.error()));
  }
  inv.Out << info->Port << "\n";
  return {};
}

base::Error RunRevokeSessions(Invocation& inv) {
  TV_ASSIGN_OR_RETURN_ERR(base::JsonValue data, SendControlCommand("web-revoke-sessions"));
  // Stays 0 when the answer is no object or "revoked" is absent or no number; the command then
  // still reports success.
  int64_t revoked = 0;
  if (data.IsObject()) {
    if (const base::JsonValue* v = data.Find("revoked"); v != nullptr && v->IsNumber()) {
      // JSON numbers are read as doubles here, and the fraction is cut towards zero: 3.0 prints as
      // 3.
      if (auto d = v->AsDouble()) revoked = static_cast<int64_t>(std::trunc(*d));
    }
  }
  inv.Out << "Revoked " << revoked << " session(s).\n";
  // Stream output fails silently, so the state is tested after the write; otherwise a closed pipe
  // or full disk could pass for success.
  if (!inv.Out) return base::NewError("write output: stream failed");
  return {};
}

}  // namespace

base::Result<base::JsonValue> SendControlCommand(const std::string& command) {
  TV_ASSIGN_OR_RETURN(std::string sock, DaemonControlSocket());
  daemon::Request req;
  req.Command = command;
  // An error here means that no usable answer came back; a refusal arrives as an answer whose OK
  // is false and is told apart below.
  auto res = daemon::SendCommandWithTimeout(sock, kControlTimeout, req);
  if (!res) {
    return std::unexpected(
        base::Errorf("daemon not reachable at {}: {}", sock, base::W(res.error())));
  }
  if (!res->OK) return std::unexpected(base::Errorf("daemon: {}", res->Error));
  return std::move(res->Data);
}

void OpenInBrowser(const std::string& target, std::ostream& out, std::ostream& err) {
  // Started as a child that is not waited for: the browser (or the opener) lives on its own.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()),
                          nullptr};
  pid_t pid = 0;
  // The target is passed as one argument with no shell between, so spaces and characters such as &
  // reach the opener unchanged. The call returns the error number itself instead of setting errno,
  // which is why rc is compared with ENOENT and given to strerror.
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  // Empty means that no failure was seen; the report at the end depends on this alone.
  std::string why;
  if (rc != 0) {
    why = rc == ENOENT ? "exec: \"xdg-open\": executable file not found in $PATH"
                       : std::string(std::strerror(rc));
  } else {
    // xdg-open hands the page to a browser and returns at once, or fails at once when the
    // desktop has none (exit status 3 or 4): a failure within a few seconds is told. An opener
    // still running after that has started a browser in its own place and is left to it.
    for (int i = 0; i < 150; ++i) {
      int status = 0;
      // WNOHANG makes this a poll: 0 while the child runs, its pid once it has ended, -1 on error.
      // With 150 rounds of 20 ms the caller is held for about 3 s at most, and less when the
      // opener ends sooner.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          why = "xdg-open exited with status " + std::to_string(WEXITSTATUS(status)) +
                " (no browser is set up for this desktop?)";
        } else if (WIFSIGNALED(status)) {
          why = "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
        }
        break;
      }
      // No exit status can be had, for example because SIGCHLD is ignored and the child was
      // already reaped, so nothing is reported.
      if (done < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!why.empty()) {
    out << target << "\n";
    err << "openInBrowser: launch failed; open the URL above manually: " << why << "\n";
  }
}

base::Error SetWebEnabled(bool enabled, std::ostream& out) {
  TV_ASSIGN_OR_RETURN_ERR(std::string path, DaemonConfigPath());
  // The callback changes one field of the loaded settings, so the other values in the file, such
  // as the port, survive the switch.
  TV_TRY_ERR(UpdateSettingsIn(base::filepath::Dir(path),
                              [enabled](daemon::Config& c) { c.Web.Enabled = enabled; },
                              {"ensure state dir", "load " + path, "write " + path}));
  out << "web UI " << (enabled ? "enabled" : "disabled") << " in " << path << ".\n"
      << "Reload or restart the daemon for the change to take effect:\n"
      << "  torvelin daemon reload\n";
  return {};
}

void NotifyDaemonMaterializeConversation(std::ostream& out, std::ostream& err,
                                         const std::string& artifact_id, const std::string& agent,
                                         const std::string& branch, base::Clock& clock) {
  // Returns nothing by design of the messages below: the branch pointer is already saved, so a
  // missing socket path or a failing daemon must not turn the caller's command into a failure.
  auto sock = DaemonControlSocket();
  if (!sock) {
    err << "warning: branch pointer saved, but daemon materialization was not requested: "
        << sock.error().Message() << "\n";
    return;
  }
  daemon::Request req;
  req.Command = "materialize";
  req.ArtifactID = artifact_id;
  req.Agent = agent;
  req.Branch = branch;
  // The daemon answers once the branch is written into the agent, which for a large conversation
  // (an agent's own import of it included) takes longer than the usual control wait: a daemon that
  // took the request is given kMaterializeTimeout, and one still at it then is not called
  // unreachable.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), clock, kMaterializeTimeout);
  daemon::CommandExchange ex = daemon::SendCommandContext(ctx, *sock, req);
  cancel();
  auto& res = ex.Result;
  // Must come before the plain !res test, which is also true here. Connected separates a daemon
  // that took the request from one that could not be reached.
  if (!res && ex.Connected) {
    err << "warning: branch pointer saved; the daemon took the request but had not finished "
           "writing it after "
        << base::FormatDuration(kMaterializeTimeout)
        << " (it goes on in the background; see `torvelin daemon logs`): " << res.error().Message()
        << "\n";
    return;
  }
  if (!res) {
    err << "warning: branch pointer saved, but daemon is not reachable for immediate "
           "materialization: "
        << res.error().Message() << "\n";
    return;
  }
  if (!res->OK) {
    err << "warning: branch pointer saved, but immediate materialization failed: " << res->Error
        << "\n";
    return;
  }
  // Null when the data is no object or lacks the member; both cases end without output.
  const base::JsonValue* done = res->Data.IsObject() ? res->Data.Find("materialized") : nullptr;
  std::string path = TextMember(res->Data, "path");
  // Success is printed only for a true "materialized" together with a path. An accepted request
  // answered with false, for instance, leaves both streams untouched.
  if (done != nullptr && done->IsBool() && done->AsBool() && !path.empty()) {
    out << "materialized branch " << base::Quote(branch) << " for agent " << base::Quote(agent)
        << " at " << path << "\n";
  }
}

void AddWebCommands(Command& root) {
  Command& group = root.Add("web", "Manage the local web UI listener");
  group.Long =
      "Manage the local web UI listener.\n\n"
      "  issue-token      mint a one-time bootstrap URL from the running daemon\n"
      "  open             mint one and open the default browser at it\n"
      "  port             print the listener port from portinfo.json\n"
      "  revoke-sessions  invalidate every active web session\n"
      "  enable, disable  toggle the listener through the config file";
  Command& issue = group.Add(
      "issue-token", "Issue a one-time bootstrap URL for the local web UI (prints URL to stdout)",
      ArgRule::None(), RunIssueToken);
  issue.Long =
      "Issue a one-time bootstrap URL for the local web UI and print it.\n\n"
      "The URL is valid for 60 seconds and can be used exactly once. Opening it starts an\n"
      "authenticated session: the daemon sets the session cookies during the exchange.\n\n"
      "Usual failures: the daemon is not reachable (start it with `torvelin daemon start`), or\n"
      "\"web UI not running\" (the daemon runs but its listener is disabled or failed to bind).";
  group.Add("open", "Issue a bootstrap URL and open it in the default browser", ArgRule::None(),
            RunOpen);
  group.Add("port", "Print the current local web UI listener port (reads portinfo.json)",
            ArgRule::None(), RunPort);
  group.Add("revoke-sessions", "Invalidate every active local web UI session", ArgRule::None(),
            RunRevokeSessions);
  // enable and disable share SetWebEnabled and differ only in the flag that each lambda fixes.
  group.Add("enable",
            "Enable the local web UI in the daemon's config (takes effect on next start/reload)",
            ArgRule::None(), [](Invocation& inv) { return SetWebEnabled(true, inv.Out); });
  group.Add("disable",
            "Disable the local web UI in the daemon's config (takes effect on next start/reload)",
            ArgRule::None(), [](Invocation& inv) { return SetWebEnabled(false, inv.Out); });
}

}  // namespace torvelin::cli
