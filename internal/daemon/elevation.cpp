#include "internal/daemon/elevation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace torvelin::daemon {
namespace {

std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Whether an invoking-user variable names a user other than uid. A value that is not a number
// names nobody we can trust to be root, so it counts as another user.
bool NamesOtherUser(const std::optional<std::string>& value, uid_t uid) {
  if (!value || value->empty()) return false;
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return true;
  return n != static_cast<unsigned long long>(uid);
}

}  // namespace

ProcessIdentity CurrentProcessIdentity() {
  ProcessIdentity id;
  id.Real = getuid();
  id.Effective = geteuid();
  id.SudoUID = EnvValue("SUDO_UID");
  id.PkexecUID = EnvValue("PKEXEC_UID");
  return id;
}

bool IsElevated(const ProcessIdentity& id) {
  if (id.Effective != 0) return false;
  if (id.Real != 0) return true;
  return NamesOtherUser(id.SudoUID, id.Effective) || NamesOtherUser(id.PkexecUID, id.Effective);
}

ElevationCheck DefaultElevationCheck() {
  return [] { return IsElevated(CurrentProcessIdentity()); };
}

base::Error RefusePrivilegedStartup(const ElevationCheck& check) {
  if (check && check()) return base::NewError(kRefuseElevatedText);
  return {};
}

std::pair<bool, std::string> CanLaunchTrayFromCurrentSession(
    const std::function<const char*(const char*)>& getenv_fn) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = getenv_fn(name);
    if (v != nullptr && *v != '\0') return {true, ""};
  }
  return {false, kNonInteractiveTrayText};
}

}  // namespace torvelin::daemon
