#pragma once
// The `web` command group (one-time login links, the listener's port, session revocation, the
// listener switch) and the small client helpers through which commands talk to the running
// daemon.

#include <chrono>
#include <ostream>
#include <string>

#include "cmd/torvelin/command.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"

namespace torvelin::cli {

// One control request carrying only command, sent to the daemon's socket with a 5 s time-out.
// "daemon not reachable at <socket>: <cause>" on a transport failure; "daemon: <error>" when the
// daemon refused; otherwise the answer's data.
base::Result<base::JsonValue> SendControlCommand(const std::string& command);

// Hands a URL or a file to the user's default browser (xdg-open), without waiting for it. Never
// fails: when the start fails it prints target on out and the reason on err.
void OpenInBrowser(const std::string& target, std::ostream& out, std::ostream& err);

// Switches the local web server in the daemon's settings file and tells how to apply it.
[[nodiscard]] base::Error SetWebEnabled(bool enabled, std::ostream& out);

// How long a command waits for the daemon that took a materialization request to write it.
inline constexpr base::Duration kMaterializeTimeout = std::chrono::minutes(2);

// Asks a running daemon to write a conversation's newly chosen branch into agent now. Best
// effort: every failure is a warning on err; a written branch is reported on out. clock bounds
// the wait for the answer (kMaterializeTimeout).
void NotifyDaemonMaterializeConversation(std::ostream& out, std::ostream& err,
                                         const std::string& artifact_id, const std::string& agent,
                                         const std::string& branch,
                                         base::Clock& clock = base::RealClock());

void AddWebCommands(Command& root);

}  // namespace torvelin::cli
