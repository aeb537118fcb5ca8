#pragma once
// Start-up guards of the daemon: the refusal of an elevated process and the test whether the
// tray program can be started from the current session.
//
// Elevated on Linux means an effective uid of 0 in a process started on behalf of another user:
// a set-uid start (real uid not 0) or sudo and pkexec (SUDO_UID or PKEXEC_UID naming a uid other
// than the effective one). A plain root login is an ordinary user: its files are root's own.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"

namespace torvelin::daemon {

inline constexpr char kRefuseElevatedText[] =
    "torvelin daemon: refusing to run elevated/as administrator; run as your normal user";
inline constexpr char kNonInteractiveTrayText[] =
    "current session is non-interactive; desktop daemon/logon startup will launch the tray";

// What the elevation test looks at.
struct ProcessIdentity {
  uid_t Real = 0;
  uid_t Effective = 0;
  std::optional<std::string> SudoUID;    // SUDO_UID when set
  std::optional<std::string> PkexecUID;  // PKEXEC_UID when set
};
ProcessIdentity CurrentProcessIdentity();
bool IsElevated(const ProcessIdentity& id);

// The check the program holds; tests replace it.
using ElevationCheck = std::function<bool()>;
ElevationCheck DefaultElevationCheck();

// kRefuseElevatedText when check says the process is elevated.
[[nodiscard]] base::Error RefusePrivilegedStartup(const ElevationCheck& check);

// Whether a graphical session is there to show the tray in (DISPLAY or WAYLAND_DISPLAY set and
// not empty); otherwise (false, kNonInteractiveTrayText). getenv is the environment's lookup.
std::pair<bool, std::string> CanLaunchTrayFromCurrentSession(
    const std::function<const char*(const char*)>& getenv_fn);

}  // namespace torvelin::daemon
